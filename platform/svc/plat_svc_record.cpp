// The service manager's byte layouts (see plat_svc_record.h).

#include "platform/svc/plat_svc_record.h"

#include <cstring>

#include "platform/base/plat_bytes.h"

namespace vorn::plat {
namespace {

// Turns the status record, the control request and the control reply into fixed-size buffers and
// back. Each encoder calls put_head before it stores a field, because put_head clears the whole
// buffer. Each decoder has head_ok check the length, magic and version before it writes to its
// output. The record and the reply share put_words and get_words, whose two lists must keep the
// same order.
void put_head(uint8_t* out, uint32_t magic, size_t size) {
  // Zeroes the bytes no field covers, such as 48 to 63 of a status record.
  std::memset(out, 0, size);
  plat_put_le32(out, magic);
  plat_put_le16(out + 4, kSvcLayoutVersion);
}

bool head_ok(std::span<const uint8_t> bytes, uint32_t magic, size_t size) {
  // The length test comes first, so a short or empty span is refused before its bytes are read.
  return bytes.size() == size && plat_get_le32(bytes.data()) == magic &&
         plat_get_le16(bytes.data() + 4) == kSvcLayoutVersion;
}

// The seven numbers of a SERVICE_STATUS, in their order.
void put_words(uint8_t* at, const SERVICE_STATUS& s) {
  const uint32_t w[7] = {
      s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
      s.dwCheckPoint,  s.dwWaitHint};
  for (int i = 0; i < 7; ++i) plat_put_le32(at + 4 * i, w[i]);
}

void get_words(const uint8_t* at, SERVICE_STATUS& s) {
  uint32_t* w[7] = {
      &s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted, &s.dwWin32ExitCode, &s.dwServiceSpecificExitCode,
      &s.dwCheckPoint,  &s.dwWaitHint};
  // The last number, i = 6, comes from at + 24: offset 32 in a record, 36 in a reply.
  for (int i = 0; i < 7; ++i) *w[i] = plat_get_le32(at + 4 * i);
}

}  // namespace

void svc_record_encode(const SvcRecord& r, uint8_t* out) {
  put_head(out, kSvcStatusMagic, kSvcStatusSize);
  plat_put_le16(out + kSvcStatusFlags, r.flags);
  put_words(out + kSvcStatusWords, r.status);
  plat_put_le32(out + kSvcStatusPid, r.pid);
  plat_put_le(out + kSvcStatusStart, r.start, 8);
}

bool svc_record_decode(std::span<const uint8_t> bytes, SvcRecord& r) {
  if (!head_ok(bytes, kSvcStatusMagic, kSvcStatusSize)) return false;
  r.flags = plat_get_le16(bytes.data() + kSvcStatusFlags);
  get_words(bytes.data() + kSvcStatusWords, r.status);
  r.pid = plat_get_le32(bytes.data() + kSvcStatusPid);
  r.start = plat_get_le(bytes.data() + kSvcStatusStart, 8);
  // Checked after the fields are stored, so a state of 0 or 8 returns false with r already
  // overwritten.
  return svc_state_valid(r.status.dwCurrentState);
}

void svc_request_encode(uint32_t control, uint8_t* out) {
  put_head(out, kSvcRequestMagic, kSvcRequestSize);
  plat_put_le32(out + kSvcRequestControl, control);
}

bool svc_request_decode(std::span<const uint8_t> bytes, uint32_t& control) {
  if (!head_ok(bytes, kSvcRequestMagic, kSvcRequestSize)) return false;
  // Any control code decodes; admit in the dispatcher decides whether it is acceptable.
  control = plat_get_le32(bytes.data() + kSvcRequestControl);
  return true;
}

void svc_reply_encode(const SvcReply& r, uint8_t* out) {
  put_head(out, kSvcReplyMagic, kSvcReplySize);
  plat_put_le32(out + kSvcReplyResult, r.result);
  put_words(out + kSvcReplyWords, r.status);
  plat_put_le32(out + kSvcReplyPid, r.pid);
}

bool svc_reply_decode(std::span<const uint8_t> bytes, SvcReply& r) {
  if (!head_ok(bytes, kSvcReplyMagic, kSvcReplySize)) return false;
  r.result = plat_get_le32(bytes.data() + kSvcReplyResult);
  get_words(bytes.data() + kSvcReplyWords, r.status);
  r.pid = plat_get_le32(bytes.data() + kSvcReplyPid);
  // The state must be valid even when result reports an error, so answer fills in the status for
  // refused controls too.
  return svc_state_valid(r.status.dwCurrentState);
}

}  // namespace vorn::plat
