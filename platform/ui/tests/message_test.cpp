// The message queue: the order in which the retrieval hands messages out, the
// wait on kernel objects and messages together, sending between threads,
// timers, keyboard hooks and accelerators.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/base/plat_procid.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

// A window of the calling thread whose procedure records what it gets.
struct Recorder {
  static std::vector<std::pair<UINT, WPARAM>>& seen() {
    static thread_local std::vector<std::pair<UINT, WPARAM>> v;
    return v;
  }
  static LRESULT proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m >= WM_APP || m == WM_TIMER || m == WM_USER || (m >= WM_KEYDOWN && m <= WM_CHAR)) seen().emplace_back(m, wp);
    if (m == WM_USER + 1) return static_cast<LRESULT>(wp * 2);
    return plat_def_window_proc(w, m, wp, lp);
  }
  Recorder() {
    static const ATOM atom = [] {
      WNDCLASSEXA c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = proc;
      c.lpszClassName = "RecorderWindow";
      return plat_register_class(c);
    }();
    EXPECT_NE(atom, 0);
    seen().clear();
    window = plat_create_window(0, "RecorderWindow", "", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  }
  ~Recorder() { plat_destroy_window(window); }
  HWND window = nullptr;
};

int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

void drain() {
  MSG m;
  while (plat_peek_message(m, nullptr, 0, 0, PM_REMOVE)) plat_dispatch_message(m);
}

TEST(MessageQueue, RetrievalTakesPostedThenInputThenQuitThenPaintThenTimers) {
  Recorder r;
  drain();
  plat_set_timer(r.window, 7, USER_TIMER_MINIMUM, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the timer is due
  plat_invalidate_rect(r.window, nullptr, false);
  plat_show_window(r.window, SW_SHOWNA);
  plat_post_quit_message(3);
  plat_post_message(r.window, WM_APP + 1, 0, 0);
  plat_post_message(r.window, WM_APP + 2, 0, 0);
  std::vector<UINT> order;
  MSG m{};
  for (int i = 0; i < 6 && plat_peek_message(m, nullptr, 0, 0, PM_REMOVE); ++i) {
    order.push_back(m.message);
    if (m.message == WM_PAINT) plat_validate_rect(r.window, nullptr);
    if (m.message == WM_QUIT) {
      EXPECT_EQ(m.wParam, 3u);
    }
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_APP + 1, WM_APP + 2, WM_QUIT, WM_PAINT, WM_TIMER}));
  plat_kill_timer(r.window, 7);
}

TEST(MessageQueue, FiltersTakeOnlyTheirWindowAndRange) {
  Recorder a;
  Recorder b;
  drain();
  plat_post_message(a.window, WM_APP + 1, 0, 0);
  plat_post_message(b.window, WM_APP + 2, 0, 0);
  plat_post_message(nullptr, WM_APP + 3, 0, 0);
  MSG m{};
  ASSERT_TRUE(plat_peek_message(m, b.window, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_APP + 2);
  ASSERT_TRUE(plat_peek_message(m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_APP + 3);
  EXPECT_FALSE(plat_peek_message(m, nullptr, WM_APP + 2, WM_APP + 3, PM_REMOVE));
  ASSERT_TRUE(plat_peek_message(m, nullptr, WM_APP + 1, WM_APP + 1, PM_NOREMOVE));
  ASSERT_TRUE(plat_peek_message(m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_APP + 1);
}

// The wait on a kernel object and the message queue together: a post from
// another thread, at any moment before or during the wait, ends it; a set
// of the object ends it with the object's index; nothing ends it early.
TEST(MessageWait, PostFromAnotherThreadWakesAWaitOnAnObjectAndMessages) {
  PlatObjectHandle ev = plat_event_create(nullptr, false, false, false);
  ASSERT_NE(ev, nullptr);
  drain();
  int32_t me = self_tid();
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    bool by_post = round % 2 == 0;
    int delay_us = static_cast<int>(rng() % 3000);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      if (by_post) {
        plat_post_thread_message(me, WM_APP + 5, static_cast<WPARAM>(round), 0);
      } else {
        plat_event_set(ev);
      }
    });
    auto start = std::chrono::steady_clock::now();
    uint32_t r = plat_msg_wait_multiple(1, &ev, false, 10000, QS_ALLINPUT);
    EXPECT_LT(ms_since(start), 5000) << "round " << round;
    other.join();
    if (by_post) {
      ASSERT_EQ(r, WAIT_OBJECT_0 + 1) << "round " << round;
      MSG m{};
      ASSERT_TRUE(plat_peek_message(m, nullptr, 0, 0, PM_REMOVE));
      EXPECT_EQ(m.message, WM_APP + 5);
      EXPECT_EQ(m.wParam, static_cast<WPARAM>(round));
    } else {
      ASSERT_EQ(r, WAIT_OBJECT_0) << "round " << round;
    }
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat_msg_wait_multiple(1, &ev, false, 100, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_GE(ms_since(start), 99);
  plat_close_handle(ev);
}

// Many threads post while the receiver sleeps in GetMessage between
// messages: every post arrives, none is left behind in the queue unseen.
TEST(MessageWait, PostsFromManyThreadsAllArrive) {
  drain();
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  int32_t me = self_tid();
  std::vector<std::thread> posters;
  std::atomic<int> go{0};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      while (go.load() == 0) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        plat_post_thread_message(me, WM_APP + 7, static_cast<WPARAM>(t), i);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int got = 0;
  go = 1;
  // GetMessage sleeps whenever the queue is empty: a lost wake-up would
  // leave it asleep for good (and the test to its time limit).
  while (got < kThreads * kEach) {
    MSG m{};
    ASSERT_EQ(plat_get_message(m, nullptr, 0, 0), 1);
    ASSERT_EQ(m.message, WM_APP + 7);
    // Each thread's posts arrive in the order it made them.
    EXPECT_EQ(m.lParam, next[m.wParam]++);
    ++got;
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(got, kThreads * kEach);
}

TEST(MessageWait, OnlyNewInputCountsUnlessInputAvailableIsAsked) {
  drain();
  plat_post_message(nullptr, WM_APP + 1, 0, 0);
  // Not looked at yet: it is new.
  EXPECT_EQ(plat_msg_wait(0, nullptr, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  MSG m{};
  ASSERT_TRUE(plat_peek_message(m, nullptr, 0, 0, PM_NOREMOVE));
  // Looked at and left in the queue: no longer new.
  EXPECT_EQ(plat_msg_wait(0, nullptr, 20, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  EXPECT_EQ(plat_msg_wait(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  // A mask without posted messages does not see it.
  EXPECT_EQ(plat_msg_wait(0, nullptr, 0, QS_KEY, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  uint32_t status = plat_queue_status(QS_ALLINPUT);
  EXPECT_NE(status >> 16 & QS_POSTMESSAGE, 0u);
  drain();
}

TEST(MessageWait, WaitAllNeedsTheObjectsAndInput) {
  PlatObjectHandle ev = plat_event_create(nullptr, true, true, false);
  drain();
  EXPECT_EQ(plat_msg_wait(1, &ev, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_TIMEOUT);
  plat_post_message(nullptr, WM_APP, 0, 0);
  EXPECT_EQ(plat_msg_wait(1, &ev, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_OBJECT_0);
  plat_event_reset(ev);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plat_event_set(ev);
  });
  EXPECT_EQ(plat_msg_wait(1, &ev, 5000, QS_ALLINPUT, MWMO_WAITALL | MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  setter.join();
  drain();
  plat_close_handle(ev);
}

TEST(SendMessage, CrossesThreadsAndAnswersWhileBothSend) {
  Recorder r;
  drain();
  std::atomic<bool> done{false};
  HWND other_window = nullptr;
  std::atomic<bool> ready{false};
  std::thread other([&] {
    Recorder o;
    other_window = o.window;
    ready = true;
    // The other thread sends to ours while we send to it: both get answers.
    EXPECT_EQ(plat_send_message(r.window, WM_USER + 1, 21, 0), 42);
    while (!done) {
      MSG m;
      if (plat_get_message(m, nullptr, 0, 0) <= 0) break;
      plat_dispatch_message(m);
    }
  });
  while (!ready) std::this_thread::yield();
  EXPECT_EQ(plat_send_message(other_window, WM_USER + 1, 5, 0), 10);
  done = true;
  plat_post_message(other_window, WM_NULL, 0, 0);
  other.join();
  // A window whose thread has ended is gone, and a send to it answers 0.
  EXPECT_FALSE(plat_is_window(other_window));
  EXPECT_EQ(plat_send_message(other_window, WM_USER + 1, 5, 0), 0);
}

// Timers: each falls due once a period; the retrieval hands out the one due
// first; none comes before its time, none more than a period late while the
// thread waits for messages.
TEST(Timers, FireInOrderWithinTheirPeriods) {
  Recorder r;
  drain();
  const std::map<UINT_PTR, uint32_t> periods{{1, 100}, {2, 150}, {3, 250}};
  auto start = std::chrono::steady_clock::now();
  // A message's own time (the milliseconds of the clock the timers run on
  // when it was handed out), from the start: a thread held up between the
  // retrieval and a reading of the clock afterwards cannot make a timer look
  // early.
  const auto start_ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
  for (auto [id, p] : periods) plat_set_timer(r.window, id, p, nullptr);
  std::vector<std::pair<UINT_PTR, int64_t>> fired;
  while (ms_since(start) < 1600) {
    MSG m{};
    if (!plat_peek_message(m, nullptr, 0, 0, PM_REMOVE)) {
      plat_msg_wait(0, nullptr, 50, QS_ALLINPUT, 0);
      continue;
    }
    if (m.message == WM_TIMER) fired.emplace_back(m.wParam, static_cast<int32_t>(m.time - start_ms));
  }
  for (auto [id, p] : periods) plat_kill_timer(r.window, id);
  std::map<UINT_PTR, int64_t> last;
  std::map<UINT_PTR, int> count;
  for (auto [id, at] : fired) {
    int64_t since = last.count(id) ? at - last[id] : at;
    EXPECT_GE(since, periods.at(id) - 1) << "timer " << id << " early at " << at;
    EXPECT_LT(since, 2 * periods.at(id)) << "timer " << id << " late at " << at;
    last[id] = at;
    ++count[id];
  }
  for (auto [id, p] : periods) EXPECT_GE(count[id], static_cast<int>(1600 / (2 * p))) << "timer " << id;
  // Due at 100, 150, 200 and 250 ms: handed out in that order.
  ASSERT_GE(fired.size(), 4u);
  std::vector<UINT_PTR> first_four{fired[0].first, fired[1].first, fired[2].first, fired[3].first};
  EXPECT_EQ(first_four, (std::vector<UINT_PTR>{1, 2, 1, 3}));
  for (size_t i = 1; i < fired.size(); ++i) EXPECT_GE(fired[i].second, fired[i - 1].second);
}

TEST(Timers, TimersOfOnePeriodComeInTheOrderTheyWereSetAndKillTimerStopsOne) {
  Recorder r;
  drain();
  for (UINT_PTR id : {30, 10, 20}) plat_set_timer(r.window, id, 40, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::vector<UINT_PTR> got;
  MSG m{};
  while (plat_peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) got.push_back(m.wParam);
  EXPECT_EQ(got, (std::vector<UINT_PTR>{30, 10, 20}));
  EXPECT_TRUE(plat_kill_timer(r.window, 10));
  EXPECT_FALSE(plat_kill_timer(r.window, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  got.clear();
  while (plat_peek_message(m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) got.push_back(m.wParam);
  EXPECT_EQ(got, (std::vector<UINT_PTR>{30, 20}));
  plat_kill_timer(r.window, 30);
  plat_kill_timer(r.window, 20);
}

std::atomic<int> g_timer_calls{0};
void count_timer(HWND, UINT, UINT_PTR, uint32_t) { ++g_timer_calls; }

TEST(Timers, ThreadTimerWithProcedureIsCalledByDispatch) {
  drain();
  g_timer_calls = 0;
  UINT_PTR id = plat_set_timer(nullptr, 0, USER_TIMER_MINIMUM, count_timer);
  ASSERT_NE(id, 0u);
  MSG m{};
  ASSERT_EQ(plat_get_message(m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, id);
  plat_dispatch_message(m);
  EXPECT_EQ(g_timer_calls.load(), 1);
  // A forged WM_TIMER naming a procedure that is no timer's is not called.
  MSG forged = m;
  forged.lParam = reinterpret_cast<LPARAM>(&count_timer) + 1;
  plat_dispatch_message(forged);
  EXPECT_EQ(g_timer_calls.load(), 1);
  plat_kill_timer(nullptr, id);
}

std::vector<std::pair<WPARAM, bool>>& hooked() {
  static std::vector<std::pair<WPARAM, bool>> v;
  return v;
}
HHOOK g_hook = nullptr;
LRESULT f5_hook(int code, WPARAM wp, LPARAM lp) {
  if (code < 0) return plat_call_next_hook(g_hook, code, wp, lp);
  hooked().emplace_back(wp, (static_cast<uint32_t>(lp) & 0x80000000u) != 0);
  return wp == VK_F5 ? 1 : 0;
}

TEST(KeyboardHook, SeesPressAndReleaseAndSwallowsWhatItAnswers) {
  Recorder r;
  drain();
  hooked().clear();
  g_hook = plat_set_windows_hook(WH_KEYBOARD, f5_hook, nullptr, self_tid());
  ASSERT_NE(g_hook, nullptr);
  plat_set_focus(r.window);
  Recorder::seen().clear();
  ASSERT_TRUE(ui_drive_key(r.window, VK_F5));
  ASSERT_TRUE(ui_drive_key(r.window, 'A'));
  EXPECT_EQ(hooked(), (std::vector<std::pair<WPARAM, bool>>{{VK_F5, false}, {VK_F5, true}, {'A', false}, {'A', true}}));
  // F5 never reaches the window; A does, and is translated into a character.
  EXPECT_EQ(Recorder::seen(),
            (std::vector<std::pair<UINT, WPARAM>>{{WM_KEYDOWN, 'A'}, {WM_CHAR, 'a'}, {WM_KEYUP, 'A'}}));
  EXPECT_TRUE(plat_unhook_windows_hook(g_hook));
  EXPECT_FALSE(plat_unhook_windows_hook(g_hook));
  EXPECT_EQ(plat_set_windows_hook(99, f5_hook, nullptr, 0), nullptr);
}

}  // namespace
}  // namespace vorn::plat
