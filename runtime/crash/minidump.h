// Minidumps of a crashing process, the dump directory and name, the
// diagnostic-server setting and the one-line notice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/crash/crash.h"

namespace vorn {

// Prepares, while the process is sound, everything the dump writer needs at
// a crash (the dump place and name parts, the diagnostic-server setting), so
// that minidump_write itself allocates nothing. Called by crash_frame_push.
void minidump_prepare();

// Writes a minidump of the calling process for record and context and copies
// the notice text (at most kCrashNoticeSize - 1 characters) into notice.
// Returns 1 when a dump was written, else 0. Async-signal-safe.
int minidump_write(CrashException* record, CrashContext* context, char* notice, CrashFrame* frame);

}  // namespace vorn
