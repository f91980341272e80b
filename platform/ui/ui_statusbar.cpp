// Status bars: parts given by their right edges (-1: to the end), a text
// and drawing type per part, and a simple mode with one text of its own.
//
// Unless CCS_NOPARENTALIGN or CCS_NORESIZE says otherwise, the bar places
// itself across the bottom of its parent's client area (the top with
// CCS_TOP) whenever it is made or gets WM_SIZE, as a parent that passes its
// own WM_SIZE on expects.

#include <algorithm>

#include "platform/ui/ui_controls_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Runs the status bar control: it places the bar along an edge of its parent, stores a text, type
// and icon per part, and reports clicks with the part they hit. Messages that move the bar or
// notify the parent come first in statusbar_proc and release the lock before calling out; the SB_
// messages after them share one lock to the end. The edges and the parts are parallel lists that
// must keep the same length. A renderer or test reads a copy of the state through
// ui_statusbar_state.
struct SbPart {
  std::string text;
  UINT type = 0;
  HICON icon = nullptr;
};

// edges and parts start with one entry and SB_SETPARTS refuses zero, so part 0 exists at all
// times. simple_part is kept apart from them, so switching the simple mode on and off loses no
// text.
struct StatusState : ControlState {
  static constexpr ControlKind kKind = ControlKind::StatusBar;
  StatusState() : ControlState(kKind) {}
  std::vector<int32_t> edges{-1};
  std::vector<SbPart> parts{SbPart{}};
  bool simple = false;
  SbPart simple_part;
  int32_t height = kStatusBarHeight;
};

// Moves the bar to its place in the parent.
void place(HWND h) {
  HWND parent = nullptr;
  int32_t height = kStatusBarHeight;
  uint32_t style = 0;
  {
    // Copies what it needs and lets the lock go before the calls below, which take a window handle
    // and may send messages.
    auto g = lock();
    PlatWindow* w = live_locked(h);
    StatusState* s = state_locked<StatusState>(h);
    if (w == nullptr || s == nullptr || w->parent == nullptr) return;
    style = w->style;
    if ((style & (CCS_NOPARENTALIGN | CCS_NORESIZE)) != 0) return;
    parent = w->parent;
    height = s->height;
  }
  RECT pc{};
  if (!plat_client_rect(parent, pc)) return;
  // The low two bits are compared as one value, because CCS_BOTTOM also contains the CCS_TOP bit.
  // A bar 20 high in a client area 200 high goes to y 180.
  int32_t y = (style & 0x3) == CCS_TOP ? 0 : pc.bottom - height;
  plat_set_window_pos(h, nullptr, 0, y, pc.right, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The first part whose right edge lies beyond x wins, and a negative edge stands for the bar's
// width. With edges 100, 200, -1 and a width of 300, x 99 is part 0 and x 100 is part 1. Past the
// last edge the result is -1; in simple mode it is SB_SIMPLEID wherever x lies.
int part_at_locked(PlatWindow* w, const StatusState& s, int32_t x) {
  if (s.simple) return SB_SIMPLEID;
  int32_t width = client_size_locked(w).cx;
  for (size_t i = 0; i < s.edges.size(); ++i) {
    int32_t right = s.edges[i] < 0 ? width : s.edges[i];
    if (x < right) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

namespace ui {

LRESULT statusbar_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      state_locked<StatusState>(h);
      break;
    }
    case WM_CREATE:
    case WM_SIZE:
      place(h);
      return 0;
    case WM_SETTEXT: {
      // Called before the lock is taken here, so the window's own text is handled as for other
      // windows; part 0 then gets the same text.
      plat_def_window_proc(h, m, wp, lp);
      auto g = lock();
      StatusState* s = state_locked<StatusState>(h);
      if (s == nullptr) return 0;
      s->parts[0].text = text_arg(lp);
      touch_locked(live_locked(h));
      return 1;
    }
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONUP: {
      int part = -1;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        StatusState* s = state_locked<StatusState>(h);
        if (w == nullptr || s == nullptr) return 0;
        part = part_at_locked(w, *s, mouse_point(lp).x);
      }
      NMMOUSE nm{};
      // A click outside the parts (-1) becomes the largest uintptr_t value.
      nm.dwItemSpec = static_cast<uintptr_t>(part);
      nm.pt = mouse_point(lp);
      UINT code = m == WM_LBUTTONUP ? NM_CLICK : (m == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_RCLICK);
      // Sent with the lock released, since the parent may send messages back to the bar from its
      // handler.
      notify_parent(h, &nm.hdr, code, NotifyInfo{part});
      if (m == WM_RBUTTONUP) return plat_def_window_proc(h, m, wp, lp);
      return 0;
    }
    case SB_SETMINHEIGHT: {
      {
        auto g = lock();
        StatusState* s = state_locked<StatusState>(h);
        if (s == nullptr) return 0;
        // The request is capped before it is narrowed, so a huge wParam cannot turn negative: 5000
        // gives 4100. Small requests end at kStatusBarHeight.
        s->height = std::max<int32_t>(kStatusBarHeight, static_cast<int32_t>(std::min<WPARAM>(wp, 4096)) + 4);
      }
      place(h);
      return 0;
    }
    default:
      break;
  }
  if (m < SB_SETTEXTA || m > SB_GETICON) return plat_def_window_proc(h, m, wp, lp);
  auto g = lock();
  PlatWindow* w = live_locked(h);
  StatusState* s = state_locked<StatusState>(h);
  if (w == nullptr || s == nullptr) return 0;
  // The low byte of wParam is the part and the next byte the drawing type: 0x0102 is part 2 with
  // type 0x0100.
  UINT part = static_cast<UINT>(wp & 0xFF);
  // SB_SIMPLEID reaches the simple text even while the simple mode is off; a part that does not
  // exist gives null.
  auto part_ref = [&](UINT p) -> SbPart* {
    if (p == SB_SIMPLEID) return &s->simple_part;
    return p < s->parts.size() ? &s->parts[p] : nullptr;
  };
  switch (m) {
    case SB_SETTEXTA: {
      SbPart* p = part_ref(part);
      if (p == nullptr) return 0;
      p->text = text_arg(lp);
      p->type = static_cast<UINT>(wp & 0xFF00);
      touch_locked(w);
      return 1;
    }
    case SB_GETTEXTA:
    case SB_GETTEXTLENGTHA: {
      SbPart* p = part_ref(part);
      if (p == nullptr) return 0;
      // No buffer size is passed along, so the caller must have made room, using the length from
      // SB_GETTEXTLENGTHA.
      if (m == SB_GETTEXTA) copy_whole_text(p->text, lp);
      return MAKELRESULT(static_cast<uint16_t>(std::min<size_t>(p->text.size(), 0xFFFF)),
                         static_cast<uint16_t>(p->type));
    }
    case SB_SETPARTS: {
      const auto* edges = reinterpret_cast<const int32_t*>(lp);
      if (wp == 0 || wp > kStatusBarMaxParts || edges == nullptr) return 0;
      s->edges.assign(edges, edges + wp);
      // Parts that remain keep their text, type and icon; added ones start empty.
      s->parts.resize(wp);
      touch_locked(w);
      return 1;
    }
    case SB_GETPARTS: {
      auto* out = reinterpret_cast<int32_t*>(lp);
      // The return value is the full count even when fewer edges are copied, so a null pointer
      // just asks for the number of parts.
      if (out != nullptr)
        for (size_t i = 0; i < std::min<size_t>(wp, s->edges.size()); ++i) out[i] = s->edges[i];
      return static_cast<LRESULT>(s->edges.size());
    }
    case SB_SIMPLE:
      s->simple = wp != 0;
      touch_locked(w);
      return 0;
    case SB_ISSIMPLE:
      return s->simple ? 1 : 0;
    case SB_GETRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (r == nullptr || wp >= s->edges.size()) return 0;
      SIZE cs = client_size_locked(w);
      // A part begins where the one before it ends: with edges 100, -1 and a width of 300, part 1
      // runs from 100 to 300. If the edges run backwards, the rectangle gets zero width instead of
      // a negative one.
      int32_t left = wp == 0 ? 0 : (s->edges[wp - 1] < 0 ? cs.cx : s->edges[wp - 1]);
      int32_t right = s->edges[wp] < 0 ? cs.cx : s->edges[wp];
      *r = {left, 0, std::max(left, right), cs.cy};
      return 1;
    }
    case SB_SETICON: {
      SbPart* p = part_ref(static_cast<UINT>(wp == static_cast<WPARAM>(-1) ? SB_SIMPLEID : part));
      if (p == nullptr) return 0;
      p->icon = reinterpret_cast<HICON>(lp);
      touch_locked(w);
      return 1;
    }
    case SB_GETICON: {
      SbPart* p = part_ref(part);
      return p != nullptr ? reinterpret_cast<LRESULT>(p->icon) : 0;
    }
    default:
      return 0;
  }
}

}  // namespace ui

// Fails when bar has no status bar state. The copy is made under one lock, so edges and texts
// belong together; icons and drawing types are not part of it.
bool ui_statusbar_state(HWND bar, UiStatusBarState& out) {
  auto g = lock();
  StatusState* s = existing_state_locked<StatusState>(bar);
  if (s == nullptr) return false;
  out = UiStatusBarState{};
  out.edges = s->edges;
  for (const SbPart& p : s->parts) out.texts.push_back(p.text);
  out.simple = s->simple;
  out.simple_text = s->simple_part.text;
  return true;
}

}  // namespace vorn::plat
