// Proof that the process a partition entry names is the session that wrote
// the entry, and the kills that need it.
//
// An entry records a process id and no start time, and a session that dies
// without clearing its entry leaves an id that the system may give to any
// later process. So before anything is done to "the entry's process", that
// process is proven to be a session:
//   1. a process handle (a pidfd) is taken for the id;
//   2. the process maps the process-status segment (its mapping list names
//      the segment's file): only a session or tool holding the segment does;
//   3. its program's file name is the session image: "vorn..." (the first
//      four characters, case-blind), or "vclien..." (six) for an entry of
//      connection type 2;
//   4. the handle's process still runs, so the readings of 2 and 3 were of
//      the process behind the handle and not of a later one with the id.
// Whatever is then done to the process goes through that handle, which can
// never reach another process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kobj/plat_kobj.h"

namespace vorn {

// The answer of session_process_check.
enum class SessionCheck {
  kSession,     // proven: the handle is the session's
  kGone,        // no process runs with the entry's id (or the entry holds none)
  kNotSession,  // another program holds the id: it does not map the segment, or its image differs
  kUnreadable,  // its image or mappings cannot be read (another account's, without privilege), or this
                // process is not attached to the segment
};

inline constexpr size_t kSessionImageSize = 260;

// A checked process: the handle (null unless the check answered kSession) and
// what was read of it.
struct SessionProcess {
  plat::PlatObjectHandle process = nullptr;
  char image[kSessionImageSize] = {};  // the program's file name, empty when not read
  bool maps_segment = false;
  SessionProcess() = default;
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;
  ~SessionProcess();
};

// 1 when image is the session image for an entry of this connection type.
int image_name_is_session(const char* image, uint8_t connection_type);

// Checks the process that entry names (steps 1-4 above). The caller is
// attached to the segment. out receives the handle (kSession only; it closes
// with out) and the image name whenever it was read.
SessionCheck session_process_check(const uint8_t* entry, SessionProcess* out);

// Ends partition's process at once, with exit code -1 (255 as Linux reads
// it), and zero-fills its entry; the caller holds the process-status lock and
// is attached. 1 when the process was ended (or had already ended after being
// proven); 0 with the last error set when the partition does not exist or
// holds no process (ERROR_INVALID_PARAMETER), the process is not the
// entry's session (ERROR_INVALID_PARAMETER; it is left alone), or may not be
// ended (ERROR_ACCESS_DENIED).
int session_murder(int partition);

}  // namespace vorn
