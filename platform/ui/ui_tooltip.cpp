// Tooltips: a list of tools (a window, or a rectangle of a window, with a
// text), whether the control is active, and the tool whose tip shows.
//
// A tool added with TTF_SUBCLASS has its window subclassed, so the tooltip
// sees the mouse moving over it (others pass their mouse messages in with
// TTM_RELAYEVENT). When the cursor comes to rest on a tool the tooltip waits
// the initial delay (a timer of its own), then asks for a callback text
// (TTN_GETDISPINFOA to the tool's window), tells its owner (TTN_SHOW) and
// shows itself below the cursor, sized to the text; it hides again (TTN_POP)
// when the cursor leaves the tool, a button goes down, the auto-pop delay
// passes, or the tool goes. An inactive tooltip shows nothing.
// Texts given as string resource numbers are not supported (the model has
// no string resources): TTM_ADDTOOLA refuses them.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/ui/ui_controls_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Runs the tooltip control: mouse messages, from subclassed windows or relayed by hand, reach
// watch_mouse, which finds the tool under the cursor and starts a timer. When the timer fires,
// show_tip gets the text, tells the owner and shows the window; hide_tip undoes this from any
// stage. The shared state is the tool list with two indexes into it, the tool shown and the tool
// waiting. Notifications, timers and window calls are made with the lock released, so state is
// fetched again after them.
constexpr UINT_PTR kTimerInitial = 1;
constexpr UINT_PTR kTimerAutopop = 2;

// window and id together identify a tool. With TTF_IDISHWND the id is itself the handle of the
// window watched, and rect is not used for hit tests. A callback tool keeps no text of its own.
struct Tool {
  UINT flags = 0;
  HWND window = nullptr;
  UINT_PTR id = 0;
  RECT rect{};
  std::string text;
  bool callback = false;
  LPARAM param = 0;
};

// shown and pending are indexes into tools, or -1. A tool is pending from the first mouse move
// onto it until its tip shows or hide_tip cancels it. shown_text is the text actually displayed,
// which for a callback tool is found nowhere else.
struct TooltipState : ControlState {
  static constexpr ControlKind kKind = ControlKind::Tooltip;
  TooltipState() : ControlState(kKind) {}
  std::vector<Tool> tools;
  bool active = true;
  int shown = -1;
  int pending = -1;
  std::string shown_text;
  uint32_t initial = kTooltipInitialMs;
  uint32_t autopop = kTooltipAutopopMs;
  uint32_t reshow = kTooltipInitialMs / 5;
  int32_t max_width = -1;
};

// The sizes TOOLINFOA has had: up to lpszText, up to lParam, and whole.
constexpr UINT kToolInfoV1 = offsetof(TOOLINFOA, lParam);
constexpr UINT kToolInfoV2 = offsetof(TOOLINFOA, lpReserved);
constexpr UINT kToolInfoV3 = sizeof(TOOLINFOA);

// Only the three known sizes pass. A caller with the smallest one has no lParam in its structure,
// so code that touches that field must first compare cbSize with kToolInfoV2.
bool size_ok(const TOOLINFOA* ti) {
  return ti != nullptr && (ti->cbSize == kToolInfoV1 || ti->cbSize == kToolInfoV2 || ti->cbSize == kToolInfoV3);
}

// The window a tool watches.
HWND tool_window(const Tool& t) { return (t.flags & TTF_IDISHWND) != 0 ? reinterpret_cast<HWND>(t.id) : t.window; }

// Both the window and the id must match. Adding does not refuse duplicates, and the first one
// added is found.
int find_tool(const TooltipState& s, HWND window, UINT_PTR id) {
  for (size_t i = 0; i < s.tools.size(); ++i)
    if (s.tools[i].window == window && s.tools[i].id == id) return static_cast<int>(i);
  return -1;
}

// The caller's lpszText decides whether the text is copied: null, the callback marker and a
// resource number are no buffers and are left alone. text_room is the size of that buffer.
void fill_info(const Tool& t, TOOLINFOA* out, size_t text_room) {
  out->uFlags = t.flags;
  out->hwnd = t.window;
  out->uId = t.id;
  out->rect = t.rect;
  if (out->lpszText != nullptr && out->lpszText != LPSTR_TEXTCALLBACKA && !IS_INTRESOURCE(out->lpszText))
    copy_text_out(t.text, out->lpszText, static_cast<int>(std::min<size_t>(text_room, INT32_MAX)));
  if (out->cbSize >= kToolInfoV2) out->lParam = t.param;
}

LRESULT relay_proc(HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR id, uintptr_t ref);

// Clears the state first and calls out afterwards, so a parent that handles TTN_POP already finds
// no tip shown. A tip that was only waiting is cancelled without a notification.
void hide_tip(HWND tip) {
  bool was_shown = false;
  {
    auto g = lock();
    TooltipState* s = state_locked<TooltipState>(tip);
    if (s == nullptr) return;
    was_shown = s->shown >= 0;
    s->shown = -1;
    s->pending = -1;
    s->shown_text.clear();
    touch_locked(live_locked(tip));
  }
  // Both timers go, since either may be running: the initial one while a tool waits, the auto-pop
  // one while a tip shows.
  plat_kill_timer(tip, kTimerInitial);
  plat_kill_timer(tip, kTimerAutopop);
  if (!was_shown) return;
  plat_show_window(tip, SW_HIDE);
  NMHDR hdr{};
  notify_parent(tip, &hdr, TTN_POP);
}

// Works in steps around two notifications: copy the tool, ask for a callback text, record the tip
// as shown, tell the owner, then place the window. It gives up quietly if the tooltip is inactive
// or the index is out of range.
void show_tip(HWND tip, int index) {
  Tool tool;
  uint32_t autopop = 0;
  {
    auto g = lock();
    TooltipState* s = state_locked<TooltipState>(tip);
    if (s == nullptr || !s->active || index < 0 || index >= static_cast<int>(s->tools.size())) return;
    // A copy, because the list may change while the owner handles the notification below without
    // the lock.
    tool = s->tools[static_cast<size_t>(index)];
    autopop = s->autopop;
  }
  std::string text = tool.text;
  if (tool.callback) {
    NMTTDISPINFOA di{};
    // The owner may write into szText or point lpszText at a string of its own; comparing the two
    // pointers afterwards tells which it did.
    di.lpszText = di.szText;
    di.uFlags = tool.flags;
    di.lParam = tool.param;
    notify_from(tip, tool.window, &di.hdr, TTN_GETDISPINFOA, NotifyInfo{static_cast<int>(tool.id)});
    if (di.lpszText == di.szText) {
      // Bounded, so a buffer the owner filled to the last byte without a terminator is not read
      // past its end.
      text.assign(di.szText, strnlen(di.szText, sizeof di.szText));
    } else if (di.lpszText != nullptr && !IS_INTRESOURCE(di.lpszText)) {
      text = di.lpszText;
    } else {
      text.clear();
    }
  }
  // A tool without text shows no window and sends no TTN_SHOW.
  if (text.empty()) return;
  {
    auto g = lock();
    TooltipState* s = state_locked<TooltipState>(tip);
    if (s == nullptr) return;
    s->shown = index;
    s->pending = -1;
    s->shown_text = text;
    touch_locked(live_locked(tip));
  }
  NMHDR hdr{};
  notify_parent(tip, &hdr, TTN_SHOW, NotifyInfo{static_cast<int>(tool.id)});
  POINT at{};
  plat_cursor_pos(at);
  // Twenty below the cursor, so the tip does not lie under it: a cursor at 50, 60 puts the tip at
  // 50, 80. A text 100 wide gives a window 108 wide. SWP_NOACTIVATE leaves the user's active
  // window as it is.
  plat_set_window_pos(tip, nullptr, at.x, at.y + 20, text_width(text) + 8, font_height() + 6,
                      SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  plat_set_timer(tip, kTimerAutopop, autopop, nullptr);
}

// The mouse message m of window w, as the tooltip tip watches it.
void watch_mouse(HWND tip, HWND w, UINT m, LPARAM lp) {
  // Cancels a waiting tip as well as a visible one.
  if (m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_MOUSELEAVE) {
    hide_tip(tip);
    return;
  }
  if (m != WM_MOUSEMOVE) return;
  POINT p = mouse_point(lp);
  int found = -1;
  int shown = -1;
  int pending = -1;
  uint32_t delay = 0;
  {
    auto g = lock();
    TooltipState* s = state_locked<TooltipState>(tip);
    if (s == nullptr) return;
    // The first matching tool wins, so of overlapping rectangles the one added earlier shows. A
    // tool with TTF_IDISHWND covers its whole window.
    for (size_t i = 0; i < s->tools.size() && found < 0; ++i) {
      const Tool& t = s->tools[i];
      if (tool_window(t) != w) continue;
      bool inside = (t.flags & TTF_IDISHWND) != 0 ||
                    (p.x >= t.rect.left && p.x < t.rect.right && p.y >= t.rect.top && p.y < t.rect.bottom);
      if (inside) found = static_cast<int>(i);
    }
    shown = s->shown;
    pending = s->pending;
    // Moving from a tool whose tip shows to another uses the reshow delay. It must be read here,
    // because hide_tip below resets shown.
    delay = shown >= 0 ? s->reshow : s->initial;
    // An inactive tooltip finds no tool, so a move can still cancel a tip but starts none.
    if (!s->active) found = -1;
  }
  if (found == shown && found >= 0) return;
  // The running timer is left alone, so the delay counts from the first move onto the tool and
  // further moves over it do not prolong it.
  if (found == pending && found >= 0) return;
  // The old tip or wait must end before the new one is recorded, since hide_tip clears pending and
  // kills the timer.
  if (shown >= 0 || pending >= 0) hide_tip(tip);
  if (found < 0) return;
  if (delay == 0) {
    show_tip(tip, found);
    return;
  }
  {
    auto g = lock();
    TooltipState* s = state_locked<TooltipState>(tip);
    if (s == nullptr) return;
    // Recorded before the timer starts, because the WM_TIMER handler shows whatever pending names.
    s->pending = found;
  }
  plat_set_timer(tip, kTimerInitial, delay, nullptr);
}

// Installed on the windows of TTF_SUBCLASS tools, with the tooltip's handle as ref. The message is
// passed on in every case, so the window behaves as it would without a tooltip.
LRESULT relay_proc(HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR /*id*/, uintptr_t ref) {
  if ((m >= WM_MOUSEMOVE && m <= WM_RBUTTONDBLCLK) || m == WM_MOUSELEAVE)
    watch_mouse(reinterpret_cast<HWND>(ref), w, m, lp);
  return plat_def_subclass_proc(w, m, wp, lp);
}

// Removes the tooltip's subclass from window when no tool of it watches it.
void release_window(HWND tip, HWND window) {
  // Tools of one tooltip that watch the same window share a single subclass, so it may go only
  // with the last of them. Callers must therefore erase their tool first, or it would be found
  // here.
  bool still = false;
  {
    auto g = lock();
    TooltipState* s = state_locked<TooltipState>(tip);
    if (s != nullptr)
      for (const Tool& t : s->tools)
        if ((t.flags & TTF_SUBCLASS) != 0 && tool_window(t) == window) still = true;
  }
  if (!still && plat_is_window(window))
    plat_remove_window_subclass(window, relay_proc, reinterpret_cast<UINT_PTR>(tip));
}

// Checks the structure, subclasses the window if asked and only then stores the tool, so a failure
// on the way adds nothing to the list.
bool add_tool(HWND tip, const TOOLINFOA* ti) {
  if (!size_ok(ti)) return plat_fail(ERROR_INVALID_PARAMETER);
  Tool t;
  t.flags = ti->uFlags;
  t.window = ti->hwnd;
  t.id = ti->uId;
  t.rect = ti->rect;
  // The marker is tested first because it is not a readable string. Null also passes
  // IS_INTRESOURCE, hence the separate null check; a null text is accepted and gives a tool with
  // an empty text.
  if (ti->lpszText == LPSTR_TEXTCALLBACKA) {
    t.callback = true;
  } else if (ti->lpszText != nullptr && IS_INTRESOURCE(ti->lpszText)) {
    return plat_fail(ERROR_RESOURCE_NAME_NOT_FOUND);
  } else if (ti->lpszText != nullptr) {
    t.text = ti->lpszText;
  }
  if (ti->cbSize >= kToolInfoV2) t.param = ti->lParam;
  HWND watched = tool_window(t);
  if ((t.flags & TTF_SUBCLASS) != 0 &&
      !plat_set_window_subclass(watched, relay_proc, reinterpret_cast<UINT_PTR>(tip), reinterpret_cast<uintptr_t>(tip)))
    return false;
  auto g = lock();
  TooltipState* s = state_locked<TooltipState>(tip);
  if (s == nullptr) return false;
  s->tools.push_back(std::move(t));
  touch_locked(live_locked(tip));
  return true;
}

}  // namespace

namespace ui {

// The first switch takes the messages that call out of the control and so lock in short stretches.
// The second takes those that only read or change the state, under one lock to the end.
LRESULT tooltip_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      state_locked<TooltipState>(h);
      break;
    }
    case WM_TIMER:
      if (wp == kTimerInitial) {
        int pending = -1;
        {
          auto g = lock();
          TooltipState* s = state_locked<TooltipState>(h);
          if (s != nullptr) pending = s->pending;
        }
        // Timers repeat until killed, and this one is meant to fire once per wait.
        plat_kill_timer(h, kTimerInitial);
        if (pending >= 0) show_tip(h, pending);
      } else if (wp == kTimerAutopop) {
        hide_tip(h);
      }
      return 0;
    case WM_DESTROY: {
      // The windows are gathered under the lock and released after it. Without this, windows that
      // outlive the tooltip would keep passing their mouse messages to a destroyed handle.
      std::vector<HWND> watched;
      {
        auto g = lock();
        TooltipState* s = state_locked<TooltipState>(h);
        if (s != nullptr) {
          for (const Tool& t : s->tools)
            if ((t.flags & TTF_SUBCLASS) != 0) watched.push_back(tool_window(t));
          s->tools.clear();
        }
      }
      for (HWND w : watched)
        if (plat_is_window(w)) plat_remove_window_subclass(w, relay_proc, reinterpret_cast<UINT_PTR>(h));
      return 0;
    }
    case TTM_ADDTOOLA:
      return add_tool(h, reinterpret_cast<const TOOLINFOA*>(lp)) ? 1 : 0;
    case TTM_DELTOOLA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!size_ok(ti)) return 0;
      HWND watched = nullptr;
      bool was_shown = false;
      {
        auto g = lock();
        TooltipState* s = state_locked<TooltipState>(h);
        if (s == nullptr) return 0;
        int i = find_tool(*s, ti->hwnd, ti->uId);
        if (i < 0) return 0;
        watched = tool_window(s->tools[static_cast<size_t>(i)]);
        // A waiting tip counts too, or its timer would fire for a tool that is gone.
        was_shown = s->shown == i || s->pending == i;
      }
      if (was_shown) hide_tip(h);
      {
        auto g = lock();
        TooltipState* s = state_locked<TooltipState>(h);
        // Looked up again by window and id, because hide_tip notifies the owner without the lock
        // and the index found above may no longer hold.
        int i = s != nullptr ? find_tool(*s, ti->hwnd, ti->uId) : -1;
        if (i < 0) return 0;
        s->tools.erase(s->tools.begin() + i);
        // Keeps the index on the same tool: shown 3 becomes 2 when tool 1 is erased.
        if (s->shown > i) --s->shown;
        touch_locked(live_locked(h));
      }
      release_window(h, watched);
      return 0;
    }
    case TTM_ACTIVATE: {
      {
        auto g = lock();
        TooltipState* s = state_locked<TooltipState>(h);
        if (s == nullptr) return 0;
        // Cleared before hide_tip runs, so a mouse move in between cannot start a new tip.
        s->active = wp != 0;
        touch_locked(live_locked(h));
      }
      if (wp == 0) hide_tip(h);
      return 0;
    }
    case TTM_POP:
      hide_tip(h);
      return 0;
    case TTM_RELAYEVENT: {
      const auto* msg = reinterpret_cast<const MSG*>(lp);
      // Uses the window named in the relayed message, which must be the one the tool watches for a
      // tip to come up.
      if (msg != nullptr) watch_mouse(h, msg->hwnd, msg->message, msg->lParam);
      return 0;
    }
    default:
      break;
  }
  if (m < TTM_ACTIVATE || m > TTM_POP) return plat_def_window_proc(h, m, wp, lp);
  auto g = lock();
  TooltipState* s = state_locked<TooltipState>(h);
  if (s == nullptr) return 0;
  switch (m) {
    case TTM_SETDELAYTIME: {
      // Only the low word counts and it is signed: 0xFFFF is -1, which restores the default, and
      // 32767 is the longest delay.
      auto ms = static_cast<int32_t>(static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lp))));
      bool reset = ms < 0;
      uint32_t v = reset ? 0 : static_cast<uint32_t>(ms);
      switch (wp) {
        // Derives all three delays from one: 500 gives an initial delay of 500, an auto-pop delay
        // of 5000 and a reshow delay of 100.
        case TTDT_AUTOMATIC:
          s->initial = reset ? kTooltipInitialMs : v;
          s->autopop = reset ? kTooltipAutopopMs : v * 10;
          s->reshow = reset ? kTooltipInitialMs / 5 : v / 5;
          break;
        case TTDT_INITIAL:
          s->initial = reset ? kTooltipInitialMs : v;
          break;
        case TTDT_AUTOPOP:
          s->autopop = reset ? kTooltipAutopopMs : v;
          break;
        case TTDT_RESHOW:
          s->reshow = reset ? kTooltipInitialMs / 5 : v;
          break;
        default:
          break;
      }
      return 0;
    }
    case TTM_GETDELAYTIME:
      switch (wp) {
        case TTDT_INITIAL:
          return s->initial;
        case TTDT_AUTOPOP:
          return s->autopop;
        case TTDT_RESHOW:
          return s->reshow;
        default:
          return 0;
      }
    case TTM_NEWTOOLRECTA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!size_ok(ti)) return 0;
      int i = find_tool(*s, ti->hwnd, ti->uId);
      // Only the rectangle changes; a tool that is not in the list is ignored.
      if (i >= 0) s->tools[static_cast<size_t>(i)].rect = ti->rect;
      touch_locked(live_locked(h));
      return 0;
    }
    case TTM_GETTOOLINFOA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lp);
      if (!size_ok(ti)) return 0;
      int i = find_tool(*s, ti->hwnd, ti->uId);
      if (i < 0) return 0;
      // The message carries no buffer size, so 80 is taken as the room in the caller's text
      // buffer.
      fill_info(s->tools[static_cast<size_t>(i)], ti, 80);
      return 1;
    }
    case TTM_SETTOOLINFOA:
    // Both messages replace the text, but only TTM_SETTOOLINFOA also takes the rectangle and
    // lParam. Neither changes the tool's flags. A null text clears it, and a resource number
    // leaves text and callback as they were.
    case TTM_UPDATETIPTEXTA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!size_ok(ti)) return 0;
      int i = find_tool(*s, ti->hwnd, ti->uId);
      if (i < 0) return 0;
      Tool& t = s->tools[static_cast<size_t>(i)];
      if (ti->lpszText == LPSTR_TEXTCALLBACKA) {
        t.callback = true;
        t.text.clear();
      } else if (ti->lpszText == nullptr || !IS_INTRESOURCE(ti->lpszText)) {
        t.callback = false;
        t.text = ti->lpszText != nullptr ? ti->lpszText : "";
      }
      if (m == TTM_SETTOOLINFOA) {
        t.rect = ti->rect;
        if (ti->cbSize >= kToolInfoV2) t.param = ti->lParam;
      }
      // Updates a tip already on display. A callback tool keeps showing the text it fetched until
      // it is shown again.
      if (s->shown == i && !t.callback) s->shown_text = t.text;
      touch_locked(live_locked(h));
      return 0;
    }
    case TTM_GETTEXTA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lp);
      if (!size_ok(ti) || ti->lpszText == nullptr) return 0;
      int i = find_tool(*s, ti->hwnd, ti->uId);
      if (i < 0) return 0;
      // wParam is the buffer size, and zero means 80. A callback tool yields an empty text, since
      // its text is fetched only for showing.
      copy_text_out(s->tools[static_cast<size_t>(i)].text, ti->lpszText,
                    wp != 0 ? static_cast<int>(std::min<WPARAM>(wp, INT32_MAX)) : 80);
      return 0;
    }
    case TTM_GETTOOLCOUNT:
      return static_cast<LRESULT>(s->tools.size());
    case TTM_ENUMTOOLSA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lp);
      // wParam is a position in the list, so a caller can count up from 0 until it gets 0 back.
      if (!size_ok(ti) || wp >= s->tools.size()) return 0;
      fill_info(s->tools[wp], ti, 80);
      return 1;
    }
    case TTM_GETCURRENTTOOLA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lp);
      if (s->shown < 0) return 0;
      // With a null pointer the message only tells whether a tip is showing.
      if (ti != nullptr && size_ok(ti)) fill_info(s->tools[static_cast<size_t>(s->shown)], ti, 80);
      return 1;
    }
    case TTM_HITTESTA: {
      auto* hi = reinterpret_cast<TTHITTESTINFOA*>(lp);
      if (hi == nullptr) return 0;
      for (const Tool& t : s->tools) {
        if (tool_window(t) != hi->hwnd) continue;
        POINT p = hi->pt;
        // The same test as in watch_mouse, except that an inactive tooltip still reports its
        // tools.
        if ((t.flags & TTF_IDISHWND) != 0 ||
            (p.x >= t.rect.left && p.x < t.rect.right && p.y >= t.rect.top && p.y < t.rect.bottom)) {
          // A wrong cbSize in the inner structure leaves it unfilled, yet the hit is still
          // reported.
          if (size_ok(&hi->ti)) fill_info(t, &hi->ti, 80);
          return 1;
        }
      }
      return 0;
    }
    case TTM_SETMAXTIPWIDTH: {
      int32_t old = s->max_width;
      s->max_width = static_cast<int32_t>(lp);
      return old;
    }
    case TTM_GETMAXTIPWIDTH:
      return s->max_width;
    default:
      return 0;
  }
}

}  // namespace ui

// Copies the state under one lock and fails when tip has no tooltip state. A callback tool is
// listed with an empty text; what it displays is in shown_text.
bool ui_tooltip_state(HWND tip, UiTooltipState& out) {
  auto g = lock();
  TooltipState* s = existing_state_locked<TooltipState>(tip);
  if (s == nullptr) return false;
  out = UiTooltipState{};
  for (const Tool& t : s->tools) out.tools.push_back(UiTooltipTool{t.window, t.id, t.flags, t.rect, t.text});
  out.active = s->active;
  out.shown = s->shown;
  out.shown_text = s->shown_text;
  return true;
}

}  // namespace vorn::plat
