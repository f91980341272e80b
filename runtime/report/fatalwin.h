// The fatal-error window: shown while the diagnostics of a crash, an
// assertion or a panic are prepared, with a progress line, and closed by the
// user (OK, or Debug when a debugger can be launched).
//
// The window belongs to the headless window model: nothing is drawn, and the
// user's answer comes from the process's dialog script (plat_dialog.h; by
// default the OK button), so a process without a display never blocks. Every
// wait for the window is bounded (fatal_window_wait_limit): a window that gets
// no answer is closed when the limit runs out, and the crashing thread goes
// on.
//
// The window runs on its own thread, so the crashing thread can keep writing
// the dump; the two meet through posted messages and the answers to them.
// That thread is started beforehand (fatal_window_prepare), while the
// process is sound, and lives as long as the process: what the reporting
// thread does is async-signal-safe, as it runs in the fault handler. One
// window is shown at a time; a second report meanwhile shows none.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/report/crashframe.h"

namespace vorn {

// Window messages.
inline constexpr uint32_t kFatalMsgStatus = 0x500;  // a new status text
inline constexpr uint32_t kFatalMsgDone = 0x501;    // the diagnostics are done (argument: a dump was saved)
inline constexpr uint32_t kFatalMsgClose = 0x502;   // close the window
// Commands of the window's buttons.
inline constexpr int kFatalCmdOk = 1;
inline constexpr int kFatalCmdCancel = 2;
inline constexpr int kFatalCmdDebug = 0x400;

// The texts of the window.
extern const char* const kFatalFirstText;
extern const char* const kFatalClosingTerminate;
extern const char* const kFatalClosingResume;
extern const char* const kFatalProgressPreparing;
extern const char* const kFatalProgressSaved;

// Starts the window thread when it does not run yet, and takes note of
// VORN_VTEST_RUNNING. The window frame entry and the reports of assertions
// and panics call it; without it no window is shown.
void fatal_window_prepare();

// Progress function of the window entry: with a format (the conversions of
// SafeText::format), formats the status (at most 255 characters) and shows
// the window (or updates its status) with kFatalFirstText and
// kFatalClosingTerminate; returns fatal_window_show's result. With a null
// format, fatal_window_finish and 0. With the environment variable
// VORN_VTEST_RUNNING set when the frame was entered, does nothing and
// returns 0. Async-signal-safe.
int fatal_window_progress(CrashFrame* frame, const char* format, ...);
// The same without the VORN_VTEST_RUNNING test, with the frame's comment as
// the first text and kFatalClosingResume.
int fatal_window_progress_resume(CrashFrame* frame, const char* format, ...);
// The progress function when no window is wanted: whether format is set.
int fatal_window_quiet(CrashFrame* frame, const char* format, ...);

// Shows the window for the frame's dump progress record, or posts the status
// to the window already shown. Returns 1 once the window has it; 0 when the
// frame has no progress record, the window thread was not started, another
// report's window is open, or the window did not answer within the wait
// limit. Async-signal-safe.
int fatal_window_show(CrashFrame* frame, const char* status, const char* first, const char* closing);

// Tells the window the diagnostics are done and waits until the user has
// closed it, at most the wait limit; a window still open then is closed. The
// progress record no longer names the window when this returns.
// Async-signal-safe.
void fatal_window_finish(CrashFrame* frame);

// The longest any wait for the window lasts, in milliseconds (default 60000).
// Returns the previous limit.
uint32_t fatal_window_wait_limit(uint32_t ms);

// What a window showed when it closed, for whoever watches (tests, the
// renderer of the window model).
struct FatalWindowView {
  std::string title;
  std::string first;
  std::string status;
  std::string progress;
  std::string closing;
  bool closing_shown;
  bool debug_offered;
  int answer;  // the command that closed it; 0 when it was closed unanswered
};
using FatalWindowObserver = void (*)(const FatalWindowView& view);
// Sets the observer (null: none); returns the previous one.
FatalWindowObserver fatal_window_set_observer(FatalWindowObserver observer);

}  // namespace vorn
