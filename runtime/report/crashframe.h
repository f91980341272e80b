// Crash frames as the library's entries see them: the frame record a thread
// enters, the progress record of a dump, the two ordinary entries (one that
// sends the finished report to the event log, one that shows the fatal-error
// window while the diagnostics are prepared), and the report-line output.
//
// Linking a frame into the thread's crash handling and writing minidumps
// belong to the crash-report module; it plugs in through crash_set_frame_ops.
// Until it does, the defaults give the answer of a process without crash
// handling: a pushed frame is filled but handles nothing, and no dump is
// written (the progress function still hears of it, as it does when no dump
// folder is configured).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

struct CrashFrame;

// Appends one line to the report text at *count (bounded by size) and
// advances *count; returns the characters added.
using CrashOutputFn = int (*)(char* buffer, int size, const char* line, int* count);
// Called once the report is complete.
using CrashFinishFn = int (*)(const void* frame, const char* text);
// Shows a progress text while a dump is written (printf-style); non-zero
// means go on. Called with a null format to close the display.
using CrashProgressFn = int (*)(CrashFrame* frame, const char* format, ...);
using CrashPanicFn = void (*)(CrashFrame* frame);

// The progress of one dump, zeroed by the dump writer and filled by the
// frame's progress function.
struct DumpProgress {
  void* window;         // the fatal-error window while it exists
  void* window_thread;  // the window's thread while it runs
  void* done_event;     // set when the window exists, has taken a status, or has closed
  uint32_t failed;      // nonzero when the dump failed
};

// A crash frame, on the stack of the thread that enters it.
struct CrashFrame {
  CrashFrame* previous;
  void* handler;
  const char* title;
  const char* comment;  // an assertion or panic text, added to dumps
  CrashOutputFn output;
  CrashFinishFn finish;
  CrashProgressFn progress;
  uintptr_t walk_limit;
  CrashPanicFn panic_dump;
  uint32_t owner_word;
  char* report_buffer;
  int32_t report_size;
  int* report_count;
  uintptr_t mode;
  uint32_t notice_address;
  DumpProgress* progress_state;
  void* vectored;
};

// The exception code an assertion or panic reports itself with.
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;

// What the crash-report module provides. push fills and links the frame and
// returns the result of the debugging switch; pop unlinks it again (the
// thread leaves its frames last-in first-out); minidump_write writes a dump
// for the exception code (context may be null), copies its notice text into
// notice (size bytes) and returns 1 when a dump was written.
struct CrashFrameOps {
  int (*push)(CrashOutputFn output, CrashFinishFn finish, CrashProgressFn progress, CrashFrame* frame,
              const char* title, CrashPanicFn panic_dump, uintptr_t mode);
  void (*pop)(CrashFrame* frame);
  int (*minidump_write)(uint32_t code, const void* context, char* notice, size_t size, CrashFrame* frame);
};
// Registers ops (null restores the defaults); returns the table replaced.
const CrashFrameOps* crash_set_frame_ops(const CrashFrameOps* ops);

int crash_frame_push(CrashOutputFn output, CrashFinishFn finish, CrashProgressFn progress, CrashFrame* frame,
                     const char* title, CrashPanicFn panic_dump, uintptr_t mode);
int minidump_write(uint32_t code, const void* context, char* notice, size_t size, CrashFrame* frame);
// Unlinks a frame entered by crash_frame_push or the entries below.
void crash_frame_pop(CrashFrame* frame);

// The progress function a frame gets when none is given: answers 1.
int crash_progress_default(CrashFrame* frame, const char* format, ...);

// Remembers title and name for the event log, then pushes the frame with the
// output report_line_crlf, the finish event_log_error and no progress
// function. Returns crash_frame_push's result.
int crash_frame_enter(CrashFrame* frame, const char* title, const char* program_name, CrashPanicFn panic_dump,
                      uintptr_t mode);

// Stores owner_word in the frame, remembers the name for the event log, then
// pushes the frame with the output report_line_crlf, a finish that does
// nothing and the progress function fatal_window_progress.
int crash_frame_enter_window(uint32_t owner_word, CrashFrame* frame, const char* program_name, const char* title,
                             CrashPanicFn panic_dump, uintptr_t mode);

// Appends line and CR LF at *count, within size (the text stays terminated),
// and advances *count. Returns the characters added.
int report_line_crlf(char* buffer, int size, const char* line, int* count);

}  // namespace vorn
