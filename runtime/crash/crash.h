// Crash frames and crash reports.
//
// A thread that wants crash handling enters a crash frame: a record on its own
// stack linked into the thread's chain of exception registrations (a
// thread-local chain; the innermost registration is its head). When a fault
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) reaches the thread, the chain is
// walked from the head: each registration's handler answers "continue
// execution" (0) or "continue search" (1); when every handler searched on, the
// fault takes the course it would have taken without us.
//
// The crash handler of every frame (crash_frame_handler) writes a report line
// by line through the frame's output function:
//   1  "<title>, <system line> (<pid>)"      (the system line ends in LF)
//   2  "Core dump generated: <notice>\n"     or "\n" when no dump was written
//   3  "Exception <name> at address 0x<ip> [reading|writing 0x<addr>]"
//   4-19 the registers, "<label padded to 6>0x<value>"
//   20-21 "Bytes at EIP:" and up to 32 code bytes "%02X "
//   22-  "ebp = 0x.., address 0x.. (relative ..) <module>" (not for a stack overflow)
//   last "END"
// then lets the frame's owner finish and passes the fault on, ends the process
// (exit code 255) or long-jumps, as the frame's mode says.
//
// Invariants: the report path allocates no heap memory and calls only
// async-signal-safe functions; its text buffer is on the handler's (alternate)
// stack; what it reads of the crashed memory is read without faulting. A fault
// inside the report outside a guard ends the process with exit code 255.
// Frames nest last-in first-out; the chain needs no locks (it is per thread).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "platform/proc/plat_crash.h"

namespace vorn {

using CrashException = plat::PlatExceptionRecord;
using CrashContext = plat::PlatRegisters;

struct CrashFrame;
struct CrashRegistration;

// Dispositions a handler returns.
inline constexpr int kCrashContinueExecution = 0;
inline constexpr int kCrashContinueSearch = 1;

// What the frame's mode asks for after a report (any other value is the
// address of a std::jmp_buf to long-jump to with the exception code).
inline constexpr intptr_t kCrashModePassOn = 0;
inline constexpr intptr_t kCrashModeExit = 1;
inline constexpr intptr_t kCrashModePassOnToo = 2;
inline constexpr int kCrashExitCode = 255;

// The report's text buffer and the one kept for a stack overflow.
inline constexpr int kCrashReportBufferSize = 8192;
inline constexpr int kCrashReportOverflowBufferSize = 1;
// The minidump notice handed back for line 2.
inline constexpr size_t kCrashNoticeSize = 260;
// Lines of the stack trace and code bytes shown.
inline constexpr int kCrashStackLines = 19;
inline constexpr int kCrashCodeBytes = 32;
// The low bits set in a frame's address to make its walk limit.
inline constexpr uint64_t kCrashWalkLimitBits = 0x3FFF;

using CrashHandlerFn = int (*)(CrashException* record, CrashRegistration* frame,
                               CrashContext* context, void* dispatcher_context);
// Appends one line to the report text (buffer of size bytes, *count used so
// far); returns the characters added.
using CrashOutputFn = int (*)(char* buffer, int size, const char* line, int* count);
using CrashFinishFn = void (*)(CrashFrame* frame, const char* text);
// Shows a progress text while a minidump is written (format null: close the
// display); non-zero means go on.
using CrashProgressFn = int (*)(CrashFrame* frame, const char* format, ...);
using CrashPanicDumpFn = void (*)(CrashFrame* frame);
using CrashVectoredFn = int (*)(CrashException* record, CrashContext* context);

// The progress of one dump: four words, zeroed by the dump writer, which sets
// failed when no dump was produced; the frame's progress function keeps the
// fatal-error window's handles in the other three.
struct DumpProgress {
  void* window;         // the fatal-error window while it exists
  void* window_thread;  // the window's thread while it runs
  void* done_event;     // set when the window exists, has taken a status, or has closed
  uintptr_t failed;
};

// The two words of an exception registration.
struct CrashRegistration {
  CrashRegistration* previous;
  CrashHandlerFn handler;
};

// A crash frame: on the entering thread's stack until it is left.
struct CrashFrame : CrashRegistration {
  const char* title;
  const char* comment;
  CrashOutputFn output;
  CrashFinishFn finish;
  CrashProgressFn progress;
  uint64_t walk_limit;
  CrashPanicDumpFn panic_dump;
  uint32_t owner_word;
  char* report_buffer;
  int32_t report_size;
  int* report_count;
  intptr_t mode;
  uint32_t notice_address;  // IPv4, network byte order; 0: the diagnostic server's
  DumpProgress* progress_state;
  CrashVectoredFn vectored;
};

// Fills and links frame as the thread's innermost registration, installs the
// crash handler (and the thread's alternate stack), then applies the
// VORN_DEBUG_CMD switch and returns its result. progress null gets the default
// (answers 1). mode: kCrashModePassOn, kCrashModeExit, kCrashModePassOnToo or
// the address of a std::jmp_buf.
int crash_frame_push(CrashOutputFn output, CrashFinishFn finish, CrashProgressFn progress,
                     CrashFrame* frame, const char* title, CrashPanicDumpFn panic_dump,
                     intptr_t mode);

// Unlinks the thread's innermost registration, whatever it is.
void crash_frame_leave();
void crash_frame_unlink();
// Leaves frame: a frame linked as a registration (it has a handler) is
// unlinked as crash_frame_leave does; a frame never linked is left alone.
void crash_frame_pop(CrashFrame* frame);
// Links a bare registration with handler as the innermost one.
void crash_frame_link(CrashRegistration* registration, CrashHandlerFn handler);
// The calling thread's innermost registration (null when none).
CrashRegistration* crash_thread_block();

// The handler of every crash frame: beeps (nothing on Linux), lets an attached
// debugger have the fault (1), ignores guard-page faults (1), otherwise writes
// the report (8192-byte buffer, 1 byte for a stack overflow) and returns what
// crash_report_write returns.
int crash_frame_handler(CrashException* record, CrashRegistration* frame, CrashContext* context,
                        void* dispatcher_context);

// Writes the report into buffer (size bytes) through the frame's output
// function, runs panic_dump under a guard and finish, then: 1 with a debugger
// attached or mode 0/2; ends the process (255) for mode 1; long-jumps for
// any other mode.
int crash_report_write(CrashException* record, CrashFrame* frame, CrashContext* context,
                       void* dispatcher_context, char* buffer, int size);
int crash_report_to_stack(CrashException* record, CrashFrame* frame, CrashContext* context,
                          void* dispatcher_context);

// The exception's name, "Unknown exception" for a code not in the table.
const char* crash_exception_name(const CrashException* record);

void crash_report_registers(CrashFrame* frame, char* buffer, int size, int* count,
                            const CrashContext* context);
void crash_report_stack(CrashFrame* frame, char* buffer, int size, int* count,
                        const CrashContext* context);
void crash_report_line(CrashFrame* frame, char* buffer, int size, int* count, const char* label,
                       uint64_t value);

// 1 when one byte can be read at address, else 0 (never faults).
int crash_byte_readable(uint64_t address);

// The VORN_DEBUG_CMD step alone: 0 when unset or nothing was started.
int crash_debug_cmd();

// Sets the innermost registration's notice address when it is a crash frame.
void crash_frame_set_notice_addr(uint32_t value);

// The thread identity saved by the first frame entered (0 before).
uint64_t crash_thread_handle();
int crash_build_word();

// The operating-system description line (with its own line feed) written
// into line 1: by default the system-queries module's description line
// (os_description_line). The function runs when a frame is entered, not in
// the handler. A null fn restores the default.
using CrashOsLineFn = void (*)(char* buffer, size_t size);
void crash_set_os_line_fn(CrashOsLineFn fn);

// Starting a debugger or profiler (kind 0 debugger, 1 profiler): by default
// debugger_launch, or profiler_attach answering 1 when it was asked for. A
// null fn restores the default.
using CrashDebuggerStartFn = int (*)(int kind);
void crash_set_debugger_start_fn(CrashDebuggerStartFn fn);

}  // namespace vorn
