// Crash frames as the library's entries see them: the two ordinary entries
// (one that sends the finished report to the event log, one that shows the
// fatal-error window while the diagnostics are prepared) and the report-line
// output. The frame record, the dump's progress record, linking a frame into
// the thread's crash handling and writing minidumps belong to the crash
// module (runtime/crash/), which these entries call directly.
#pragma once

#include <cstdint>

#include "runtime/crash/crash.h"
#include "runtime/crash/minidump.h"

namespace vorn {

// The exception code an assertion or panic reports itself with.
inline constexpr uint32_t kExceptionAccessViolation = plat::kExcAccessViolation;

// Remembers title and name for the event log, then pushes the frame with the
// output report_line_crlf, a finish that writes the report to the event log
// as an error, and no progress function. Returns crash_frame_push's result.
int crash_frame_enter(CrashFrame* frame, const char* title, const char* program_name, CrashPanicDumpFn panic_dump,
                      intptr_t mode);

// Stores owner_word in the frame, remembers the name for the event log, then
// pushes the frame with the output report_line_crlf, a finish that does
// nothing and the progress function fatal_window_progress.
int crash_frame_enter_window(uint32_t owner_word, CrashFrame* frame, const char* program_name, const char* title,
                             CrashPanicDumpFn panic_dump, intptr_t mode);

// Appends line and CR LF at *count, within size (the text stays terminated),
// and advances *count. Returns the characters added.
int report_line_crlf(char* buffer, int size, const char* line, int* count);

}  // namespace vorn
