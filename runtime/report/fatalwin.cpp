// The fatal-error window of the headless model (see fatalwin.h).
//
// The window is a record owned by its thread: texts, the progress line, and a
// queue of posted messages. States: SHOWN -> DONE [kFatalMsgDone: the closing
// text shows and the script answers] -> CLOSED [an answer, kFatalMsgClose];
// SHOWN -> CLOSED [kFatalMsgClose]. The thread sets the done event when the
// window exists, after each status, and when it has closed.
//
// A window on a real display waits for ever for its user. Here every wait for
// it is bounded: when the limit runs out, fatal_window_finish closes the
// window itself, so a crash report never hangs a process nobody looks at.
#include "runtime/report/fatalwin.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/ui/plat_dialog.h"
#include "platform/plat_kobj.h"
#include "platform/plat_wait.h"
#include "runtime/base/diag.h"
#include "runtime/base/text.h"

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

std::atomic<uint32_t> g_wait_limit{60000};
std::atomic<FatalWindowObserver> g_observer{nullptr};

struct FatalWindow {
  FatalWindowView view;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint32_t, std::string>> posted;  // message, text or argument ("1" set)
};

void post(FatalWindow* w, uint32_t message, std::string arg) {
  std::lock_guard<std::mutex> g(w->mu);
  w->posted.emplace_back(message, std::move(arg));
  w->cv.notify_one();
}

// The window thread: makes the window, answers the posted messages, and
// closes it on an answer or a close message.
void window_main(DumpProgress* dp, FatalWindow* w) {
  auto* done = static_cast<plat::PlatObjectHandle>(dp->done_event);
  dp->window = w;
  plat::plat_event_set(done);
  int answer = 0;
  for (bool open = true; open;) {
    std::pair<uint32_t, std::string> m;
    {
      std::unique_lock<std::mutex> g(w->mu);
      w->cv.wait(g, [w] { return !w->posted.empty(); });
      m = std::move(w->posted.front());
      w->posted.pop_front();
    }
    switch (m.first) {
      case kFatalMsgStatus:
        if (!m.second.empty()) w->view.progress = m.second;
        plat::plat_event_set(done);
        break;
      case kFatalMsgDone: {
        if (m.second == "1") w->view.progress = kFatalProgressSaved;
        w->view.closing_shown = true;
        int a = plat::plat_dialog_answer(kFatalCmdOk);
        if (a == kFatalCmdOk || a == kFatalCmdCancel || a == kFatalCmdDebug) {
          answer = a;
          open = false;
        }
        break;
      }
      case kFatalMsgClose:
        open = false;
        break;
      default:
        break;
    }
  }
  w->view.answer = answer;
  if (FatalWindowObserver obs = g_observer.load()) obs(w->view);
  dp->window = nullptr;
  if (answer == kFatalCmdDebug) debugger_launch();
  plat::plat_event_set(done);
}

struct WindowThread {
  std::thread thread;
  FatalWindow* window;
};

bool wait_done(DumpProgress* dp) {
  return plat::plat_wait(static_cast<plat::PlatObjectHandle>(dp->done_event), g_wait_limit.load()) == WAIT_OBJECT_0;
}

int show_formatted(CrashFrame* frame, const char* first, const char* closing, const char* format, va_list ap) {
  char status[kStatusSize];
  vsnprintf_bounded(status, sizeof status, format, ap);
  return fatal_window_show(frame, status, first, closing);
}

}  // namespace

uint32_t fatal_window_wait_limit(uint32_t ms) { return g_wait_limit.exchange(ms); }

FatalWindowObserver fatal_window_set_observer(FatalWindowObserver observer) { return g_observer.exchange(observer); }

int fatal_window_show(CrashFrame* frame, const char* status, const char* first, const char* closing) {
  DumpProgress* dp = frame != nullptr ? frame->progress_state : nullptr;
  if (dp == nullptr) return 0;
  if (status == nullptr) status = "";
  if (auto* t = static_cast<WindowThread*>(dp->window_thread)) {
    post(t->window, kFatalMsgStatus, status);
    return wait_done(dp) ? 1 : 0;
  }
  auto* done = plat::plat_event_create(nullptr, false, false, false);
  if (done == nullptr) return 0;
  auto* t = new (std::nothrow) WindowThread;
  auto* w = t != nullptr ? new (std::nothrow) FatalWindow : nullptr;
  if (w == nullptr) {
    delete t;
    plat::plat_close_handle(done);
    return 0;
  }
  w->view = FatalWindowView{
      kWindowTitle, first != nullptr ? first : "", status, kFatalProgressPreparing, closing != nullptr ? closing : "",
      false,        debugger_available(),          0};
  t->window = w;
  dp->done_event = done;
  try {
    t->thread = std::thread(window_main, dp, w);
  } catch (...) {
    // The window cannot be shown: the report goes on without it.
    delete w;
    delete t;
    dp->done_event = nullptr;
    plat::plat_close_handle(done);
    return 0;
  }
  dp->window_thread = t;
  return wait_done(dp) ? 1 : 0;
}

void fatal_window_finish(CrashFrame* frame) {
  DumpProgress* dp = frame != nullptr ? frame->progress_state : nullptr;
  auto* t = dp != nullptr ? static_cast<WindowThread*>(dp->window_thread) : nullptr;
  if (t == nullptr) return;
  post(t->window, kFatalMsgDone, dp->failed == 0 ? "1" : "0");
  // The window closes when its user answers; one nobody answers is closed
  // once the limit has run out.
  if (!wait_done(dp)) post(t->window, kFatalMsgClose, "");
  t->thread.join();
  delete t->window;
  delete t;
  dp->window_thread = nullptr;
  plat::plat_close_handle(static_cast<plat::PlatObjectHandle>(dp->done_event));
  dp->done_event = nullptr;
}

int fatal_window_progress(CrashFrame* frame, const char* format, ...) {
  if (env_get("VORN_VTEST_RUNNING") != nullptr) return 0;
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
