// The message queue of each thread, sending and posting, retrieval, the wait
// on objects and messages, timers, keyboard hooks and accelerators (see
// ui_message.h).
//
// Windows keeps the queue in the kernel and wakes a waiting thread itself;
// here the queue is a record under the model lock and each queue has a
// doorbell (a datagram socket, plat_handover.h) that every post, send, input
// and invalidation rings. A wait first drains the doorbell, then looks at the
// queue under the lock, and only then sleeps in plat_wait_multiple on the
// objects and the doorbell: whatever arrives after the look rings the
// doorbell, so the sleep ends at once and nothing is lost.

#include <algorithm>
#include <climits>

#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/kobj/plat_wait.h"
#include "platform/ui/ui_int.h"
#include "platform/ui/ui_menu.h"

namespace vorn::plat {

using namespace ui;

namespace {

bool is_key_message(UINT m) { return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP; }
// The range runs from 0x200 to 0x206, so it takes moves and the left and right buttons but stops
// before the middle button and the wheel. post_input reads client coordinates out of lParam for
// exactly these messages.
bool is_mouse_message(UINT m) { return m >= WM_MOUSEMOVE && m <= WM_RBUTTONDBLCLK; }

// Whether a queued message passes a retrieval filter (lock held). A window
// filter also takes the messages of its descendants.
bool passes(const MSG& msg, HWND filter, UINT min, UINT max) {
  if (filter == reinterpret_cast<HWND>(-1)) {
    if (msg.hwnd != nullptr) return false;
  } else if (filter != nullptr && msg.hwnd != filter) {
    PlatWindow* w = live_locked(msg.hwnd);
    bool below = false;
    for (PlatWindow* up = w != nullptr ? w->parent : nullptr; up != nullptr && !below; up = up->parent)
      below = up == filter;
    if (!below) return false;
  }
  if (min == 0 && max == 0) return true;
  return msg.message >= min && msg.message <= max;
}

// Needs the lock, because it reads the shared cursor. The time is the 64-bit clock cut to 32 bits,
// so it wraps after about 49.7 days.
MSG make_msg(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  MSG m{window, message, wparam, lparam, static_cast<uint32_t>(now_ms()), model().cursor};
  return m;
}

// The window of this thread that needs painting, in creation order (lock held).
HWND paint_candidate_locked(int32_t tid, HWND filter) {
  Model& m = model();
  // The list is a copy that grows during the walk: children go to its end, so all top-level
  // windows are tried before any child. The loop uses an index because the insert may move the
  // storage.
  std::vector<HWND> walk(m.top_level.begin(), m.top_level.end());
  for (size_t i = 0; i < walk.size(); ++i) {
    PlatWindow* w = live_locked(walk[i]);
    // Skipping here also skips the children, so a visible child of a hidden parent gets no
    // WM_PAINT. A window of another thread is still descended into, as its children may belong to
    // this one.
    if (w == nullptr || (w->style & WS_VISIBLE) == 0) continue;
    if (w->tid == tid && w->needs_paint) {
      MSG probe{walk[i], WM_PAINT, 0, 0, 0, {0, 0}};
      // Only the window filter is applied here; peek_impl checks WM_PAINT against the number range
      // itself.
      if (passes(probe, filter, 0, 0)) return walk[i];
    }
    walk.insert(walk.end(), w->children.begin(), w->children.end());
  }
  return nullptr;
}

// What is in the queue, as QS_* bits (lock held).
UINT available_locked(ThreadQueue* q, int64_t now) {
  UINT bits = 0;
  if (!q->posted.empty() || q->quit) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  for (const MSG& m : q->input) {
    // Buttons, the wheel, scroll bars and the frame are the pointer's.
    if (m.message >= WM_KEYDOWN && m.message <= WM_SYSCHAR) {
      bits |= QS_KEY;
    } else {
      bits |= m.message == WM_MOUSEMOVE ? QS_MOUSEMOVE : QS_MOUSEBUTTON;
    }
  }
  if (!q->sent.empty()) bits |= QS_SENDMESSAGE;
  for (const Timer& t : q->timers)
    if (t.due <= now) bits |= QS_TIMER;
  if (paint_candidate_locked(q->tid, nullptr) != nullptr) bits |= QS_PAINT;
  return bits;
}

// What arrived since the last look (lock held).
UINT fresh_locked(ThreadQueue* q, int64_t now) {
  UINT bits = q->fresh;
  if (!q->sent.empty()) bits |= QS_SENDMESSAGE;
  for (const Timer& t : q->timers)
    if (t.due > q->last_look && t.due <= now) bits |= QS_TIMER;
  return bits;
}

// The earliest due time after now of the thread's timers, or -1.
int64_t next_due_locked(ThreadQueue* q, int64_t now) {
  int64_t next = -1;
  for (const Timer& t : q->timers)
    if (t.due > now && (next < 0 || t.due < next)) next = t.due;
  return next;
}

// Flags and time must change together under the lock. Whatever arrives afterwards sets its bit
// again and counts as new.
void look_locked(ThreadQueue* q) {
  q->fresh = 0;
  q->last_look = now_ms();
}

// The keyboard hooks that see this thread's keys, newest first (lock held).
std::vector<PlatHook*> keyboard_chain_locked(int32_t tid) {
  std::vector<PlatHook*> chain;
  auto& hooks = model().hooks;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
    if ((*it)->kind == WH_KEYBOARD && ((*it)->tid == 0 || (*it)->tid == tid)) chain.push_back(it->get());
  return chain;
}

// Runs the keyboard hooks on a key message; true when one swallowed it.
bool keyboard_hooks_swallow(const MSG& msg, bool remove) {
  HOOKPROC first = nullptr;
  {
    auto g = lock();
    auto chain = keyboard_chain_locked(self_tid());
    if (chain.empty()) return false;
    first = chain.front()->proc;
  }
  return first(remove ? HC_ACTION : HC_NOREMOVE, msg.wParam, msg.lParam) != 0;
}

// Key and button states follow the input the thread takes (lock held).
void note_input_locked(const MSG& msg) {
  Model& m = model();
  switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      m.keys_down.insert(static_cast<int>(msg.wParam));
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      m.keys_down.erase(static_cast<int>(msg.wParam));
      break;
    // A double click arrives in place of the second press, so it has to mark the button as down
    // too.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      m.keys_down.insert(VK_LBUTTON);
      break;
    case WM_LBUTTONUP:
      m.keys_down.erase(VK_LBUTTON);
      break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      m.keys_down.insert(VK_RBUTTON);
      break;
    case WM_RBUTTONUP:
      m.keys_down.erase(VK_RBUTTON);
      break;
    default:
      break;
  }
}

// Tries the sources in a fixed order under one hold of the lock, then runs the hooks without it. A
// swallowed key starts the whole search again, including the delivery of messages sent meanwhile.
bool peek_impl(MSG& out, HWND filter, UINT min, UINT max, bool remove) {
  for (;;) {
    deliver_sent();
    MSG found{};
    bool have = false;
    bool key = false;
    {
      auto g = lock();
      ThreadQueue* q = self_queue_locked();
      if (q == nullptr) return false;
      // The look is noted even when nothing matches the filter. This is what lets plat_get_message
      // sleep with unwanted messages still queued, as they no longer count as new.
      look_locked(q);
      int64_t now = q->last_look;
      for (auto it = q->posted.begin(); it != q->posted.end() && !have; ++it) {
        if (!passes(*it, filter, min, max)) continue;
        found = *it;
        have = true;
        // The erase invalidates the iterator, so the loop has to end before its increment runs.
        if (remove) q->posted.erase(it);
        break;
      }
      for (auto it = q->input.begin(); it != q->input.end() && !have; ++it) {
        if (!passes(*it, filter, min, max)) continue;
        found = *it;
        have = true;
        key = is_key_message(found.message);
        if (remove) {
          q->input.erase(it);
          // The state changes before the hooks run, so a hook finds the key already down or up,
          // and a swallowed key has still changed it.
          note_input_locked(found);
        }
        break;
      }
      // WM_QUIT exists only as a flag and is built on demand. Posted or input messages that fail
      // the filter do not hold it back, and a filter on one window does not see it.
      if (!have && q->quit && (filter == nullptr || filter == reinterpret_cast<HWND>(-1)) &&
          ((min == 0 && max == 0) || (WM_QUIT >= min && WM_QUIT <= max))) {
        found = make_msg(nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0);
        have = true;
        if (remove) q->quit = false;
      }
      if (!have) {
        HWND p = paint_candidate_locked(q->tid, filter);
        // Taking WM_PAINT changes nothing here: the same window is offered again on each retrieval
        // until its needs_paint is cleared.
        if (p != nullptr && ((min == 0 && max == 0) || (WM_PAINT >= min && WM_PAINT <= max))) {
          found = make_msg(p, WM_PAINT, 0, 0);
          have = true;
        }
      }
      if (!have) {
        Timer* best = nullptr;
        for (Timer& t : q->timers) {
          if (t.due > now) continue;
          MSG probe{t.window, WM_TIMER, 0, 0, 0, {0, 0}};
          if (!passes(probe, filter, min, max)) continue;
          // The strict comparison leaves a tie to the timer that stands first in the list.
          if (best == nullptr || t.due < best->due) best = &t;
        }
        if (best != nullptr) {
          found = make_msg(best->window, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc));
          have = true;
          // The next due time counts from now, not from the missed one. A timer of 100 ms due at
          // 1000 but taken at 1350 is next due at 1450, with no burst to catch up. A mere look
          // leaves it due.
          if (remove) best->due = now + best->period;
        }
      }
    }
    if (!have) return false;
    if (key && keyboard_hooks_swallow(found, remove)) {
      // When only looking, the key is still queued and must go, or the retry would find it again
      // forever. The hook ran without the lock and may have changed the queue, so the message is
      // searched for anew by its fields; if it is gone, nothing is erased.
      if (!remove) {
        auto g = lock();
        ThreadQueue* q = self_queue_locked();
        auto it = std::find_if(q->input.begin(), q->input.end(), [&](const MSG& m) {
          return m.hwnd == found.hwnd && m.message == found.message && m.wParam == found.wParam &&
                 m.lParam == found.lParam && m.time == found.time;
        });
        if (it != q->input.end()) {
          note_input_locked(*it);
          q->input.erase(it);
        }
      }
      continue;
    }
    out = found;
    return true;
  }
}

// Turns a timeout into a fixed end time, so that a wait which wakes and sleeps several times does
// not start its timeout afresh. An end time of -1 stands for no limit.
struct Deadline {
  int64_t at = -1;
  explicit Deadline(uint32_t timeout_ms) {
    if (timeout_ms != INFINITE) at = now_ms() + timeout_ms;
  }
  // Milliseconds left (INFINITE for none).
  uint32_t left() const {
    if (at < 0) return INFINITE;
    int64_t l = at - now_ms();
    // The cap keeps a finite wait from being read as INFINITE.
    return l <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(l, INFINITE - 1));
  }
  bool expired() const { return at >= 0 && now_ms() >= at; }
};

// With a count of 2, the results 0 and 1 (signaled) and 128 and 129 (abandoned) are objects, while
// 2 is the doorbell that plat_msg_wait appends.
bool is_object_result(uint32_t r, uint32_t count) {
  return (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count);
}

}  // namespace

namespace ui {

// Takes one message per round and calls the window procedure without the lock, so the procedure
// can itself send, post or retrieve. The list is read afresh each round, which also picks up
// messages that arrived during the call.
void deliver_sent() {
  for (;;) {
    std::shared_ptr<SentMessage> s;
    ThreadQueue* q = nullptr;
    bool deliverable = false;
    {
      auto g = lock();
      q = self_queue_locked();
      if (q == nullptr || q->sent.empty()) return;
      s = q->sent.front();
      q->sent.pop_front();
      PlatWindow* w = live_locked(s->window);
      // The window may have been destroyed since the send. The message is then answered with 0 but
      // still completed below, as the sender would otherwise wait without end.
      deliverable = w != nullptr && w->tid == q->tid;
      // A counter rather than a flag, because a procedure that retrieves messages can enter this
      // function again.
      ++q->in_send;
    }
    LRESULT r = deliverable ? call_window(s->window, s->message, s->wparam, s->lparam) : 0;
    uint64_t token = 0;
    {
      auto g = lock();
      --q->in_send;
      s->result = r;
      // The result and the done mark are set under the lock before the sender's doorbell rings, so
      // a sender that wakes finds both.
      s->done = true;
      token = s->sender_token;
    }
    kobj::bell_ring(token);
  }
}

bool post_input(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  if (is_mouse_message(message) || message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL || message == WM_HSCROLL ||
      message == WM_VSCROLL) {
    // A disabled window (or one in a disabled window) takes no mouse input.
    for (PlatWindow* up = w; up != nullptr; up = up->parent)
      if ((up->style & WS_DISABLED) != 0) return true;
  }
  ThreadQueue* q = queue_of_locked(w->tid);
  if (q == nullptr) return plat_fail(ERROR_INVALID_THREAD_ID);
  MSG m = make_msg(window, message, wparam, lparam);
  // lParam is relative to the client area and becomes a screen point: (10, 20) in a window whose
  // client origin is (100, 50) gives (110, 70). The cursor moves at queueing time, unlike the key
  // states, so later messages of any kind carry the new point.
  if (is_mouse_message(message)) {
    POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    POINT o = client_origin_locked(w);
    m.pt = {p.x + o.x, p.y + o.y};
    model().cursor = m.pt;
  }
  q->input.push_back(m);
  q->fresh |= (message >= WM_KEYDOWN && message <= WM_SYSCHAR)
                  ? QS_KEY
                  : (message == WM_MOUSEMOVE ? QS_MOUSEMOVE : QS_MOUSEBUTTON);
  ring_locked(q);
  return true;
}

}  // namespace ui

LRESULT plat_send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  int32_t tid = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) {
      bad_window();
      return 0;
    }
    tid = w->tid;
  }
  // A message to a window of the same thread goes straight to the procedure, past the queue, and
  // does not count for plat_in_send_message.
  if (tid == self_tid()) return call_window(window, message, wparam, lparam);
  // The record is shared by the sender and the target's list, so it lives until both are finished
  // with it.
  auto s = std::make_shared<SentMessage>();
  s->window = window;
  s->message = message;
  s->wparam = wparam;
  s->lparam = lparam;
  ThreadQueue* me = nullptr;
  {
    auto g = lock();
    me = self_queue_locked();
    ThreadQueue* target = queue_of_locked(tid);
    // The lock was released after the window lookup, so the target thread may have ended since;
    // the queue is checked again.
    if (me == nullptr || target == nullptr || !target->alive) return 0;
    s->sender_token = me->bell.token;
    target->sent.push_back(s);
    target->fresh |= QS_SENDMESSAGE;
    ring_locked(target);
  }
  for (;;) {
    // Draining comes before the check of done, so an answer that arrives after the check leaves a
    // ring and ends the sleep. The drain may also eat the ring of a post, but its fresh bit stays
    // and plat_msg_wait reads that before it sleeps.
    kobj::bell_drain(me->bell.fd);
    deliver_sent();
    {
      auto g = lock();
      if (s->done) return s->result;
    }
    plat_wait(me->bell_handle, INFINITE);
  }
}

bool plat_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto g = lock();
  ThreadQueue* q = nullptr;
  if (window == nullptr) {
    q = self_queue_locked();
  } else {
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    q = queue_of_locked(w->tid);
  }
  if (q == nullptr) return plat_fail(ERROR_INVALID_THREAD_ID);
  q->posted.push_back(make_msg(window, message, wparam, lparam));
  q->fresh |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  ring_locked(q);
  return true;
}

bool plat_post_thread_message(int32_t thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  auto g = lock();
  ThreadQueue* q = queue_of_locked(thread_id);
  if (q == nullptr || !q->alive) return plat_fail(ERROR_INVALID_THREAD_ID);
  q->posted.push_back(make_msg(nullptr, message, wparam, lparam));
  q->fresh |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  ring_locked(q);
  return true;
}

void plat_post_quit_message(int exit_code) {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  if (q == nullptr) return;
  // The flag stays apart from the posted list, so messages posted after this call are still taken
  // before WM_QUIT. A second call before it is taken replaces the exit code.
  q->quit = true;
  q->quit_code = exit_code;
  q->fresh |= QS_POSTMESSAGE;
  ring_locked(q);
}

bool plat_in_send_message() {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  return q != nullptr && q->in_send > 0;
}

bool plat_peek_message(MSG& out, HWND window, UINT min, UINT max, UINT remove) {
  return peek_impl(out, window, min, max, (remove & PM_REMOVE) != 0);
}

int plat_get_message(MSG& out, HWND window, UINT min, UINT max) {
  if (window != nullptr && window != reinterpret_cast<HWND>(-1)) {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr || w->tid != self_tid()) {
      bad_window();
      return -1;
    }
  }
  for (;;) {
    if (peek_impl(out, window, min, max, true)) return out.message == WM_QUIT ? 0 : 1;
    // Only new input ends this wait, so messages the filter rejected do not make the loop spin. A
    // wake-up without a match, such as after a sent message, just leads to another round.
    if (plat_msg_wait(0, nullptr, INFINITE, QS_ALLINPUT, 0) == WAIT_FAILED) return -1;
  }
}

bool plat_translate_message(const MSG& msg) {
  if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
  bool shift = (plat_key_state(VK_SHIFT) & kKeyDown) != 0;
  bool ctrl = (plat_key_state(VK_CONTROL) & kKeyDown) != 0;
  int vk = static_cast<int>(msg.wParam);
  int ch = -1;
  if (vk >= 'A' && vk <= 'Z') {
    // Ctrl gives the control codes and wins over Shift: Ctrl+C is 67 - 65 + 1 = 3. Without either,
    // 'C' becomes 67 - 65 + 97 = 99, which is 'c'.
    ch = ctrl ? vk - 'A' + 1 : (shift ? vk : vk - 'A' + 'a');
  } else if (vk >= '0' && vk <= '9') {
    static const char kShifted[] = ")!@#$%^&*(";
    // The table is indexed by the digit, so Shift+2 reads entry 2, '@'.
    ch = shift ? kShifted[vk - '0'] : vk;
  } else if (vk == VK_SPACE) {
    ch = ' ';
  } else if (vk == VK_RETURN) {
    ch = '\r';
  } else if (vk == VK_BACK) {
    ch = 8;
  } else if (vk == VK_TAB) {
    ch = '\t';
  } else if (vk == VK_ESCAPE) {
    ch = 27;
  }
  if (ch < 0) return false;
  UINT char_msg = msg.message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  // Posted messages are taken before input, so the character comes out ahead of the next queued
  // key. It keeps the key's lParam, and with it the Alt bit that plat_translate_accelerator reads.
  return plat_post_message(msg.hwnd, char_msg, static_cast<WPARAM>(ch), msg.lParam);
}

LRESULT plat_dispatch_message(const MSG& msg) {
  if (msg.message == WM_TIMER && msg.lParam != 0) {
    // The procedure is looked up among the thread's present timers instead of being called from
    // lParam, so a timer killed between retrieval and dispatch is not called.
    TIMERPROC proc = nullptr;
    {
      auto g = lock();
      ThreadQueue* q = self_queue_locked();
      if (q != nullptr)
        for (const Timer& t : q->timers)
          if (t.window == msg.hwnd && t.id == msg.wParam && reinterpret_cast<LPARAM>(t.proc) == msg.lParam)
            proc = t.proc;
    }
    if (proc == nullptr) return 0;  // only a timer's own procedure is called
    proc(msg.hwnd, WM_TIMER, msg.wParam, plat_tick_count());
    return 0;
  }
  if (msg.hwnd == nullptr) return 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(msg.hwnd);
    if (w == nullptr) return bad_window();
    if (w->tid != self_tid()) {
      plat_set_last_error(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  // This message is handled by the model itself; the window's procedure does not get it from here.
  if (msg.message == kMsgFrameInput) {
    frame_input_apply(msg.hwnd);
    return 0;
  }
  return call_window(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

uint32_t plat_queue_status(UINT flags) {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  if (q == nullptr) return 0;
  int64_t now = now_ms();
  UINT in_queue = available_locked(q, now) & flags;
  // Both sets are computed before the look below clears the new bits. A new key with QS_KEY in
  // flags gives 0x00010001, and a second call 0x00010000. The new bits are masked with what is
  // present because a sent message delivered inside plat_send_message leaves its bit behind.
  UINT fresh = fresh_locked(q, now) & flags;
  look_locked(q);
  return (in_queue << 16) | (fresh & in_queue);
}

bool plat_wait_message() { return plat_msg_wait(0, nullptr, INFINITE, QS_ALLINPUT, 0) != WAIT_FAILED; }

uint32_t plat_msg_wait(uint32_t count, const PlatObjectHandle* handles, uint32_t timeout_ms, UINT wake_mask,
                       uint32_t flags) {
  // One place of the wait is kept for the doorbell, hence the limit of one less than the maximum.
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && handles == nullptr)) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // With no objects, waiting for all is the same as waiting for input, so the flag is dropped.
  bool wait_all = (flags & MWMO_WAITALL) != 0 && count > 0;
  bool any_input = (flags & MWMO_INPUTAVAILABLE) != 0;
  ThreadQueue* q = nullptr;
  PlatObjectHandle bell = nullptr;
  {
    auto g = lock();
    q = self_queue_locked();
    if (q == nullptr) return WAIT_FAILED;
    bell = q->bell_handle;
  }
  std::vector<PlatObjectHandle> all(handles, handles + count);
  all.push_back(bell);
  Deadline dl(timeout_ms);
  for (;;) {
    // Draining must come before the look at the queue. The other way round, the ring of a message
    // that arrived in between would be lost and the sleep would not end.
    kobj::bell_drain(q->bell.fd);
    if (!wait_all && count > 0) {
      // The objects come first (lowest index wins), as the input's place is
      // after them.
      uint32_t r = plat_wait_multiple(count, handles, false, 0);
      if (r != WAIT_TIMEOUT) return r;
    }
    bool input = false;
    uint32_t bound = dl.left();
    {
      auto g = lock();
      int64_t now = now_ms();
      // Nothing here marks the input as seen, so a second wait returns at once until the thread
      // retrieves or asks for the queue status.
      UINT bits = any_input ? available_locked(q, now) : fresh_locked(q, now);
      input = (bits & wake_mask) != 0;
      // No one rings the doorbell when a timer falls due, so the sleep is cut short instead. With
      // 500 ms left and a timer due in 120, it lasts 120 and the next round finds the timer.
      if (!input && (wake_mask & QS_TIMER) != 0) {
        int64_t due = next_due_locked(q, now);
        if (due >= 0) bound = std::min<uint32_t>(bound, static_cast<uint32_t>(std::min<int64_t>(due - now, INT32_MAX)));
      }
    }
    if (input) {
      if (!wait_all) return WAIT_OBJECT_0 + count;
      // Input is here and stays (only this thread takes it): wait for the objects.
      return plat_wait_multiple(count, handles, true, dl.left());
    }
    // Only this test reports a timeout. A timeout from the sleep below may just be a timer's due
    // time, so it leads to another round.
    if (dl.expired()) return WAIT_TIMEOUT;
    // When all are required, the objects do not matter until input is there, so only the doorbell
    // is waited on.
    uint32_t r = wait_all ? plat_wait(bell, bound)
                          : plat_wait_multiple(static_cast<uint32_t>(all.size()), all.data(), false, bound);
    if (r == WAIT_FAILED) return r;
    // A result for the doorbell is no answer yet; the loop looks at the queue to see whether the
    // ring brought input of a wanted kind.
    if (!wait_all && is_object_result(r, count)) return r;
  }
}

// Leaves out MWMO_INPUTAVAILABLE, so a message already seen by a look without removal does not end
// this wait.
uint32_t plat_msg_wait_multiple(uint32_t count, const PlatObjectHandle* handles, bool wait_all, uint32_t timeout_ms,
                                UINT wake_mask) {
  return plat_msg_wait(count, handles, timeout_ms, wake_mask, wait_all ? MWMO_WAITALL : 0);
}

UINT_PTR plat_set_timer(HWND window, UINT_PTR id, uint32_t elapse_ms, TIMERPROC proc) {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  if (q == nullptr) return 0;
  if (window != nullptr) {
    PlatWindow* w = live_locked(window);
    if (w == nullptr) {
      bad_window();
      return 0;
    }
    if (w->tid != q->tid) {
      plat_set_last_error(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  elapse_ms = std::clamp(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  int64_t due = now_ms() + elapse_ms;
  auto existing = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer& t) { return t.window == window && t.id == id; });
  // The passed id is used only to find a thread timer to restart; otherwise it is replaced. The
  // counter skips numbers in use and steps over 0 when it wraps, as 0 is the failure answer.
  if (window == nullptr && existing == q->timers.end()) {
    // A new thread timer gets a number of its own.
    do {
      id = q->next_thread_timer++;
      if (q->next_thread_timer == 0) q->next_thread_timer = 1;
    } while (std::any_of(q->timers.begin(), q->timers.end(),
                         [&](const Timer& t) { return t.window == nullptr && t.id == id; }));
  }
  if (existing != q->timers.end()) {
    existing->period = elapse_ms;
    existing->proc = proc;
    existing->due = due;
  } else {
    q->timers.push_back({window, id, elapse_ms, proc, due});
  }
  ring_locked(q);
  // A window timer with id 0 is answered with 1, since 0 would mean failure. The timer itself
  // keeps 0, which is what WM_TIMER carries and plat_kill_timer expects.
  return window == nullptr ? id : (id != 0 ? id : 1);
}

bool plat_kill_timer(HWND window, UINT_PTR id) {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  if (q == nullptr) return false;
  // WM_TIMER is built at retrieval from this list, so a killed timer leaves no message of its own
  // waiting in the queue.
  auto n = std::erase_if(q->timers, [&](const Timer& t) { return t.window == window && t.id == id; });
  return n > 0 ? true : plat_fail(ERROR_INVALID_PARAMETER);
}

HHOOK plat_set_windows_hook(int kind, HOOKPROC proc, HINSTANCE /*module*/, int32_t thread_id) {
  if (kind != WH_KEYBOARD) {
    plat_set_last_error(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (proc == nullptr) {
    plat_set_last_error(ERROR_INVALID_FILTER_PROC);
    return nullptr;
  }
  auto g = lock();
  if (thread_id != 0 && thread_id != self_tid() && queue_of_locked(thread_id) == nullptr) {
    plat_set_last_error(ERROR_INVALID_THREAD_ID);
    return nullptr;
  }
  auto h = std::make_unique<PlatHook>(PlatHook{kind, proc, thread_id});
  // The handle is the address of the record, which stays put however the list of owners changes.
  HHOOK handle = h.get();
  model().hooks.push_back(std::move(h));
  return handle;
}

bool plat_unhook_windows_hook(HHOOK hook) {
  auto g = lock();
  // The handle is only compared, not dereferenced, so an unknown or already removed one simply
  // fails.
  auto n = std::erase_if(model().hooks, [&](const std::unique_ptr<PlatHook>& h) { return h.get() == hook; });
  return n > 0 ? true : plat_fail(ERROR_INVALID_HOOK_HANDLE);
}

LRESULT plat_call_next_hook(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  HOOKPROC next = nullptr;
  {
    auto g = lock();
    // The chain is built again on each call, so hooks added or removed while one runs are taken
    // into account. A hook no longer in the chain ends it with 0, which lets the key through.
    auto chain = keyboard_chain_locked(self_tid());
    auto it = std::find(chain.begin(), chain.end(), hook);
    if (it != chain.end() && it + 1 != chain.end()) next = (*(it + 1))->proc;
  }
  return next != nullptr ? next(code, wparam, lparam) : 0;
}

// A press gives 0x00000001, with Alt 0x20000001; a release gives 0xC0000001, with Alt 0xE0000001.
LPARAM plat_key_flags(bool release, bool alt) {
  uint32_t v = 1;
  if (alt) v |= 1u << 29;
  if (release) v |= (1u << 30) | (1u << 31);
  return static_cast<LPARAM>(v);
}

HACCEL plat_create_accelerator_table(const ACCEL* entries, int count) {
  if (entries == nullptr || count < 1 || count > 32767) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto t = std::make_unique<PlatAccel>();
  t->entries.assign(entries, entries + count);
  HACCEL h = t.get();
  // The table is filled before the lock is taken; only its registration needs the model.
  auto g = lock();
  model().accels.emplace(h, std::move(t));
  return h;
}

bool plat_destroy_accelerator_table(HACCEL table) {
  auto g = lock();
  return model().accels.erase(table) != 0 ? true : plat_fail(ERROR_INVALID_ACCEL_HANDLE);
}

bool plat_translate_accelerator(HWND window, HACCEL table, const MSG& msg) {
  bool virt = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
  bool chr = msg.message == WM_CHAR || msg.message == WM_SYSCHAR;
  if (!virt && !chr) return false;
  bool shift = (plat_key_state(VK_SHIFT) & kKeyDown) != 0;
  bool ctrl = (plat_key_state(VK_CONTROL) & kKeyDown) != 0;
  // Alt is also taken from the message, because the key may have been released by the time the
  // message is translated.
  bool alt = (plat_key_state(VK_MENU) & kKeyDown) != 0 || msg.message == WM_SYSKEYDOWN || msg.message == WM_SYSCHAR ||
             (static_cast<uint32_t>(msg.lParam) & (1u << 29)) != 0;
  // Starts at -1 because 0 is a valid command number in an entry.
  int command = -1;
  {
    auto g = lock();
    if (live_locked(window) == nullptr) return bad_window();
    auto it = model().accels.find(table);
    if (it == model().accels.end()) return plat_fail(ERROR_INVALID_ACCEL_HANDLE);
    for (const ACCEL& a : it->second->entries) {
      bool entry_virt = (a.fVirt & FVIRTKEY) != 0;
      if (entry_virt != virt || a.key != msg.wParam) continue;
      if (((a.fVirt & FALT) != 0) != alt) continue;
      // Modifiers must match exactly: an entry for Ctrl+S does not fire on Ctrl+Shift+S. Character
      // entries skip this test, as Shift and Ctrl already shaped the character.
      if (virt && (((a.fVirt & FSHIFT) != 0) != shift || ((a.fVirt & FCONTROL) != 0) != ctrl)) continue;
      command = a.cmd;
      break;
    }
  }
  if (command < 0) return false;
  // A command that is not available still uses up the key, so the caller does not go on to
  // dispatch it as typing.
  if (!menu_command_available(window, static_cast<UINT>(command))) return true;
  // Sent after the lock is released, as the window procedure runs inside this call. The high word
  // 1 marks an accelerator: command 100 gives 0x00010064.
  plat_send_message(window, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(command), 1), 0);
  return true;
}

}  // namespace vorn::plat
