// The fatal-error window of the headless model (see fatalwin.h).
//
// The window belongs to a window thread that is started while the process is
// sound (fatal_window_prepare, called by the window frame entry and by the
// reports of assertions and panics) and lives as long as the process; a
// crash report talks to it from the fault handler. So everything the
// reporting thread does is async-signal-safe: a message record written whole
// into a pipe, the window thread's answer read from another pipe with a time
// limit, texts formatted into fixed buffers. The window thread may allocate;
// it never touches the reporting thread's records (a report that stopped
// waiting may have left them).
//
// One window at a time: States of the window: CLOSED -> SHOWN [show] -> DONE
// [kFatalMsgDone: the closing text shows and the script answers] -> CLOSED
// [an answer, kFatalMsgClose]; SHOWN -> CLOSED [kFatalMsgClose]. The window
// thread answers each message once it has taken it, except a kFatalMsgDone
// that nobody answers: that one is answered when the window closes.
//
// A window on a real display waits for ever for its user. Here every wait for
// it is bounded: when the limit runs out, fatal_window_finish closes the
// window itself, so a crash report never hangs a process nobody looks at.
#include "runtime/report/fatalwin.h"

#include <atomic>
#include <cstdarg>
#include <new>
#include <string>
#include <thread>

#include "platform/proc/plat_crash.h"
#include "platform/ui/plat_dialog.h"
#include "runtime/base/diag.h"
#include "runtime/base/text.h"
#include "runtime/crash/safe_text.h"

namespace vorn {

const char* const kFatalFirstText =
    "An unexpected error condition has occurred. Unfortunately this means that the application is unable to "
    "continue. Information is currently being prepared to help diagnose the problem.";
const char* const kFatalClosingTerminate = "Press OK to terminate application";
const char* const kFatalClosingResume = "Press OK to resume the application";
const char* const kFatalProgressPreparing = "Preparing information";
const char* const kFatalProgressSaved = "Diagnostic information saved";

namespace {

constexpr const char* kWindowTitle = "Unexpected Error";
constexpr size_t kStatusSize = 256;  // 255 characters and the terminator
constexpr uint32_t kMsgShow = 0x4FF;  // open the window with its texts

std::atomic<uint32_t> g_wait_limit{60000};
std::atomic<FatalWindowObserver> g_observer{nullptr};
// VORN_VTEST_RUNNING as the last frame entry found it (the fault handler
// does not read the environment).
std::atomic<bool> g_vtest_running{false};

// One message to the window thread, written into the pipe whole, texts
// and all.
struct Message {
  uint32_t kind;  // kMsgShow, kFatalMsgStatus, kFatalMsgDone, kFatalMsgClose
  uint32_t seq;
  uint32_t argument;  // kFatalMsgDone: 1 when a dump was saved
  char status[kStatusSize];
  char first[2048];   // kMsgShow
  char closing[128];  // kMsgShow
};
static_assert(sizeof(Message) <= 4096, "a message goes through the pipe in one write");

// The window thread and the pipes to and from it.
struct WindowThread {
  int requests[2] = {-1, -1};
  int answers[2] = {-1, -1};
  bool debug_offered = false;
  std::atomic<uint32_t> seq{0};
  std::atomic<DumpProgress*> owner{nullptr};  // the report whose window is open
  FatalWindowView view;                       // the window thread's own
};

std::atomic<WindowThread*> g_window{nullptr};

// The window closes: the observer sees what it showed; Debug launches the
// debugger.
void close_window(WindowThread* w, int answer) {
  w->view.answer = answer;
  if (FatalWindowObserver obs = g_observer.load()) obs(w->view);
  if (answer == kFatalCmdDebug) debugger_launch();
}

void answer(WindowThread* w, uint32_t seq) { plat::plat_crash_pipe_send(w->answers[1], &seq, sizeof seq); }

// The window thread: takes the messages one by one for as long as the
// process lives.
void window_main(WindowThread* w) {
  bool open = false;
  uint32_t done_seq = 0;  // a kFatalMsgDone not answered yet
  for (;;) {
    Message m;
    if (!plat::plat_crash_pipe_receive(w->requests[0], &m, sizeof m, plat::kPlatCrashNoLimit)) return;
    m.status[sizeof m.status - 1] = '\0';
    m.first[sizeof m.first - 1] = '\0';
    m.closing[sizeof m.closing - 1] = '\0';
    switch (m.kind) {
      case kMsgShow:
        w->view = FatalWindowView{
            kWindowTitle, m.first, m.status, kFatalProgressPreparing, m.closing, false, w->debug_offered, 0};
        open = true;
        answer(w, m.seq);
        break;
      case kFatalMsgStatus:
        if (open && m.status[0] != '\0') w->view.progress = m.status;
        answer(w, m.seq);
        break;
      case kFatalMsgDone: {
        if (!open) {
          answer(w, m.seq);
          break;
        }
        if (m.argument != 0) w->view.progress = kFatalProgressSaved;
        w->view.closing_shown = true;
        const int a = plat::plat_dialog_answer(kFatalCmdOk);
        if (a == kFatalCmdOk || a == kFatalCmdCancel || a == kFatalCmdDebug) {
          open = false;
          close_window(w, a);
          answer(w, m.seq);
        } else {
          done_seq = m.seq;  // answered when the window closes
        }
        break;
      }
      case kFatalMsgClose:
        if (open) {
          open = false;
          close_window(w, 0);
          if (done_seq != 0) answer(w, done_seq);
        }
        done_seq = 0;
        answer(w, m.seq);
        break;
      default:
        break;
    }
  }
}

// Sends a message and waits, at most the limit, for the window thread to
// answer it (earlier answers that came too late are passed over).
// Async-signal-safe.
bool send_and_wait(WindowThread* w, Message* m) {
  m->seq = w->seq.fetch_add(1) + 1;
  if (!plat::plat_crash_pipe_send(w->requests[1], m, sizeof *m)) return false;
  for (;;) {
    uint32_t seq = 0;
    if (!plat::plat_crash_pipe_receive(w->answers[0], &seq, sizeof seq, g_wait_limit.load())) return false;
    if (seq == m->seq) return true;
  }
}

Message message(uint32_t kind) {
  Message m{};
  m.kind = kind;
  return m;
}

int show_formatted(CrashFrame* frame, const char* first, const char* closing, const char* format, va_list ap) {
  char status[kStatusSize];
  SafeText(status, sizeof status).format(format, ap);
  return fatal_window_show(frame, status, first, closing);
}

}  // namespace

void fatal_window_prepare() {
  g_vtest_running.store(env_get("VORN_VTEST_RUNNING") != nullptr);
  if (g_window.load() != nullptr) return;
  static std::atomic<bool> starting{false};
  if (starting.exchange(true)) return;  // another thread starts it
  auto* w = new (std::nothrow) WindowThread;
  if (w == nullptr || !plat::plat_crash_pipe(w->requests) || !plat::plat_crash_pipe(w->answers)) {
    starting.store(false);
    return;  // no window: reports go on without one
  }
  w->debug_offered = debugger_available();
  try {
    std::thread(window_main, w).detach();
  } catch (...) {
    starting.store(false);
    return;
  }
  g_window.store(w);
}

uint32_t fatal_window_wait_limit(uint32_t ms) { return g_wait_limit.exchange(ms); }

FatalWindowObserver fatal_window_set_observer(FatalWindowObserver observer) { return g_observer.exchange(observer); }

int fatal_window_show(CrashFrame* frame, const char* status, const char* first, const char* closing) {
  DumpProgress* dp = frame != nullptr ? frame->progress_state : nullptr;
  WindowThread* w = g_window.load();
  if (dp == nullptr || w == nullptr) return 0;
  Message m = message(kFatalMsgStatus);
  SafeText(m.status, sizeof m.status).str(status);
  if (dp->window_thread == w) return send_and_wait(w, &m) ? 1 : 0;
  DumpProgress* none = nullptr;
  if (!w->owner.compare_exchange_strong(none, dp)) return 0;  // another report's window is open
  m.kind = kMsgShow;
  SafeText(m.first, sizeof m.first).str(first);
  SafeText(m.closing, sizeof m.closing).str(closing);
  dp->window_thread = w;
  dp->done_event = w->answers;
  if (!send_and_wait(w, &m)) return 0;
  dp->window = &w->view;
  return 1;
}

void fatal_window_finish(CrashFrame* frame) {
  DumpProgress* dp = frame != nullptr ? frame->progress_state : nullptr;
  auto* w = dp != nullptr ? static_cast<WindowThread*>(dp->window_thread) : nullptr;
  if (w == nullptr) return;
  Message done = message(kFatalMsgDone);
  done.argument = dp->failed == 0 ? 1 : 0;
  // The window closes when its user answers; one nobody answers is closed
  // once the limit has run out.
  if (!send_and_wait(w, &done)) {
    Message close = message(kFatalMsgClose);
    send_and_wait(w, &close);
  }
  dp->window = nullptr;
  dp->window_thread = nullptr;
  dp->done_event = nullptr;
  w->owner.store(nullptr);
}

int fatal_window_progress(CrashFrame* frame, const char* format, ...) {
  if (g_vtest_running.load()) return 0;
  if (format == nullptr) {
    fatal_window_finish(frame);
    return 0;
  }
  va_list ap;
  va_start(ap, format);
  int r = show_formatted(frame, kFatalFirstText, kFatalClosingTerminate, format, ap);
  va_end(ap);
  return r;
}

int fatal_window_progress_resume(CrashFrame* frame, const char* format, ...) {
  if (format == nullptr) {
    fatal_window_finish(frame);
    return 0;
  }
  va_list ap;
  va_start(ap, format);
  const char* first = frame != nullptr && frame->comment != nullptr ? frame->comment : "";
  int r = show_formatted(frame, first, kFatalClosingResume, format, ap);
  va_end(ap);
  return r;
}

int fatal_window_quiet(CrashFrame* /*frame*/, const char* format, ...) { return format != nullptr ? 1 : 0; }

}  // namespace vorn
