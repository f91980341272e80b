// Fuzz target: the service manager's records. The input is read as a status
// record, a control request and a control reply; what decodes is encoded
// again and must decode to the same values. It is then put in place as a
// service's status record file and read as a caller reads a service's status
// (the record's process id and start time checked against /proc).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_support.h"
#include "platform/svc/plat_svc_int.h"
#include "platform/svc/plat_svc_record.h"

namespace vorn {
namespace {

bool same(const SERVICE_STATUS& a, const SERVICE_STATUS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void decode_all(std::span<const uint8_t> bytes) {
  plat::SvcRecord r;
  if (plat::svc_record_decode(bytes, r)) {
    uint8_t again[plat::kSvcStatusSize];
    plat::svc_record_encode(r, again);
    plat::SvcRecord back;
    if (!plat::svc_record_decode(again, back) || !same(back.status, r.status) || back.pid != r.pid ||
        back.start != r.start || back.flags != r.flags)
      __builtin_trap();
  }
  uint32_t control = 0;
  if (plat::svc_request_decode(bytes, control)) {
    uint8_t again[plat::kSvcRequestSize];
    plat::svc_request_encode(control, again);
    uint32_t back = 0;
    if (!plat::svc_request_decode(again, back) || back != control) __builtin_trap();
  }
  plat::SvcReply reply;
  if (plat::svc_reply_decode(bytes, reply)) {
    uint8_t again[plat::kSvcReplySize];
    plat::svc_reply_encode(reply, again);
    plat::SvcReply back;
    if (!plat::svc_reply_decode(again, back) || back.result != reply.result || !same(back.status, reply.status) ||
        back.pid != reply.pid)
      __builtin_trap();
  }
}

void read_as_status(const uint8_t* data, size_t size) {
  fuzz::fuzz_root();
  const std::string path = plat::svc_path("Fuzzed", ".status");
  fuzz::fuzz_put_file(path.substr(fuzz::fuzz_root().size()), data, size);
  SERVICE_STATUS_PROCESS s;
  plat::SvcRecord r;
  bool live = false;
  plat::svc_status_now("Fuzzed", s, &r, &live);
  if (!plat::svc_state_valid(s.dwCurrentState) || (s.dwCurrentState == SERVICE_STOPPED && s.dwProcessId != 0) ||
      (!live && s.dwCurrentState != SERVICE_STOPPED))
    __builtin_trap();
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::decode_all({data, size});
  vorn::read_as_status(data, size);
  return 0;
}
