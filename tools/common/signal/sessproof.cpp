// Proof of a session process, and the kill that goes through it (see
// sessproof.h).
#include "tools/common/signal/sessproof.h"

#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_procinfo.h"
#include "runtime/base/bytes.h"
#include "runtime/base/pathcmp.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "tools/common/procinfo/procinfo.h"

namespace vorn {

namespace {

constexpr const char* kSessionImage = "vorn";
constexpr size_t kSessionImageChars = 4;
constexpr const char* kLegacyClientImage = "vclient";
constexpr size_t kLegacyClientImageChars = 6;

// The exit code a murdered session ends with; Linux reads it back as 255.
constexpr uint32_t kMurderExitCode = 0xFFFFFFFF;

bool still_running(plat::PlatObjectHandle process) {
  uint32_t code = 0;
  return plat::plat_process_exit_code(process, &code) && code == STILL_ACTIVE;
}

}  // namespace

SessionProcess::~SessionProcess() {
  if (process != nullptr) plat::plat_close_handle(process);
}

int image_name_is_session(const char* image, uint8_t connection_type) {
  if (image == nullptr) return 0;
  if (connection_type == kPeConnTypeLegacyClient)
    return text_ncasecmp(image, kLegacyClientImage, kLegacyClientImageChars) == 0 ? 1 : 0;
  return text_ncasecmp(image, kSessionImage, kSessionImageChars) == 0 ? 1 : 0;
}

SessionCheck session_process_check(const uint8_t* entry, SessionProcess* out) {
  const uint32_t pid = entry == nullptr ? 0 : static_cast<uint32_t>(get_le(entry + kPePid, 4));
  if (pid == 0) return SessionCheck::kGone;
  // 1. The handle first: whatever the id names later, the handle names this
  // process.
  plat::PlatObjectHandle h = plat::plat_process_open(pid);
  if (h == nullptr) return SessionCheck::kGone;
  // 3. Its program's file name.
  char path[kSessionImageSize];
  if (process_handle_image_path(h, path, sizeof path) == 0) {
    const bool gone = !still_running(h);
    plat::plat_close_handle(h);
    return gone ? SessionCheck::kGone : SessionCheck::kUnreadable;
  }
  const char* sep = path_last_sep(path);
  strlcpy_len(out->image, sizeof out->image, sep != nullptr ? sep + 1 : path);
  // 2. Its mappings: a holder of the segment maps the segment's file.
  plat::PlatFileId segment;
  int maps = -1;
  if (pstat_section() != nullptr && plat::plat_object_file_id(pstat_section(), &segment))
    maps = plat::plat_proc_maps_file(pid, segment);
  out->maps_segment = maps == 1;
  // 4. Both readings were of the handle's process only if it still runs now.
  if (!still_running(h)) {
    plat::plat_close_handle(h);
    return SessionCheck::kGone;
  }
  if (!image_name_is_session(out->image, entry[kPeConnType]) || maps == 0) {
    plat::plat_close_handle(h);
    return SessionCheck::kNotSession;
  }
  if (maps < 0) {
    plat::plat_close_handle(h);
    return SessionCheck::kUnreadable;
  }
  out->process = h;
  return SessionCheck::kSession;
}

int session_murder(int partition) {
  uint8_t* entry = pstat_entry(partition);
  if (entry == nullptr || entry[kPeMark] != kPeMarkOwned) {
    plat::plat_set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SessionProcess proc;
  switch (session_process_check(entry, &proc)) {
    case SessionCheck::kSession:
      break;
    case SessionCheck::kUnreadable:
      plat::plat_set_last_error(ERROR_ACCESS_DENIED);
      return 0;
    default:
      plat::plat_set_last_error(ERROR_INVALID_PARAMETER);
      return 0;
  }
  if (!plat::plat_process_terminate(proc.process, kMurderExitCode)) return 0;
  std::memset(entry, 0, pstat_layout().entry_size);
  return 1;
}

}  // namespace vorn
