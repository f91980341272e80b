// Tab controls: a row of tabs (text, lParam), the selected tab and the tab
// with the focus.
//
// TCM_SETCURSEL changes the selection silently. A click on another tab, an
// arrow key, and TCM_SETCURFOCUS (without TCS_BUTTONS) change it as the
// user does: TCN_SELCHANGING first (a non-zero answer keeps the old tab),
// then TCN_SELCHANGE. The first tab inserted into an empty control becomes
// the selected one.

#include <algorithm>

#include "platform/ui/ui_controls_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Runs the tab control: it keeps the list of tabs with the selected and the focused index, lays
// the tabs out in one row, and turns clicks and keys into selection changes. User input goes
// through user_select, which asks the parent, changes the selection and reports it, taking the
// lock only between the notifications. The TCM_ messages in the second half of tab_proc work on
// the list under one lock and send no notifications. Painting, clicks and hit tests agree because
// they share the rectangles of tab_rect.
constexpr int32_t kTabBorder = 2;

struct TabItem {
  std::string text;
  LPARAM param = 0;
  int32_t image = -1;
  uint32_t state = 0;
};

// cur and focus are indexes into items, or -1 for none. Whatever inserts or erases a tab must
// shift both so that they still name the same tabs.
struct TabState : ControlState {
  static constexpr ControlKind kKind = ControlKind::Tab;
  TabState() : ControlState(kKind) {}
  std::vector<TabItem> items;
  int cur = -1;
  int focus = -1;
};

int count_of(const TabState& s) { return static_cast<int>(s.items.size()); }

// With TCS_FIXEDWIDTH each tab is as wide as the widest text needs, so i plays no part and one
// long text widens the whole row. Otherwise i must be a valid index.
int32_t tab_width(const PlatWindow* w, const TabState& s, int i) {
  if ((w->style & TCS_FIXEDWIDTH) != 0) {
    int32_t widest = 0;
    for (const TabItem& it : s.items) widest = std::max(widest, text_width(it.text));
    return widest + 2 * kTabPadding;
  }
  return text_width(s.items[static_cast<size_t>(i)].text) + 2 * kTabPadding;
}

// Adds up the widths of the tabs before i. With widths 50 and 70, tab 1 runs from kTabMargin + 50
// to kTabMargin + 120. Callers treat the right and bottom edges as outside.
RECT tab_rect(const PlatWindow* w, const TabState& s, int i) {
  int32_t x = kTabMargin;
  for (int k = 0; k < i; ++k) x += tab_width(w, s, k);
  return RECT{x, 0, x + tab_width(w, s, i), kTabStripHeight};
}

// The user's choice of tab index: TCN_SELCHANGING, then TCN_SELCHANGE.
void user_select(HWND h, int index) {
  {
    auto g = lock();
    TabState* s = state_locked<TabState>(h);
    // Callers may pass an index just outside the row, as an arrow key at either end does; it is
    // dropped here, so the selection does not wrap round.
    if (s == nullptr || index < 0 || index >= count_of(*s) || index == s->cur) return;
  }
  NMHDR hdr{};
  if (notify_parent(h, &hdr, TCN_SELCHANGING, NotifyInfo{index}) != 0) return;
  {
    auto g = lock();
    // Fetched and checked again, because the parent ran without the lock during TCN_SELCHANGING
    // and may have deleted tabs.
    TabState* s = state_locked<TabState>(h);
    if (s == nullptr || index >= count_of(*s)) return;
    s->cur = s->focus = index;
    touch_locked(live_locked(h));
  }
  // Sent after the change, so a parent that asks TCM_GETCURSEL now gets the new tab, while during
  // TCN_SELCHANGING it still got the old one.
  notify_parent(h, &hdr, TCN_SELCHANGE, NotifyInfo{index});
}

}  // namespace

namespace ui {

LRESULT tab_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      state_locked<TabState>(h);
      break;
    }
    case WM_GETDLGCODE:
      // Asks a dialog to leave the arrow keys and characters to the control instead of moving the
      // focus with them.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN: {
      int index = -1;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        TabState* s = state_locked<TabState>(h);
        if (w == nullptr || s == nullptr) return 0;
        POINT p = mouse_point(lp);
        for (int i = 0; i < count_of(*s); ++i) {
          RECT r = tab_rect(w, *s, i);
          if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) index = i;
        }
      }
      // Outside the lock, since user_select notifies the parent.
      if (index >= 0) user_select(h, index);
      return 0;
    }
    case WM_LBUTTONUP: {
      NMHDR hdr{};
      notify_parent(h, &hdr, NM_CLICK);
      return 0;
    }
    case WM_RBUTTONUP: {
      NMHDR hdr{};
      notify_parent(h, &hdr, NM_RCLICK);
      return plat_def_window_proc(h, m, wp, lp);
    }
    case WM_KEYDOWN: {
      NMTCKEYDOWN kd{};
      kd.wVKey = static_cast<uint16_t>(wp);
      // The parent hears of each key before an arrow acts on it; the answer is not used.
      notify_parent(h, &kd.hdr, TCN_KEYDOWN);
      // Stays -1 for keys other than the arrows, which user_select then ignores. With no tab
      // selected, the right arrow gives 0 and picks the first.
      int next = -1;
      {
        auto g = lock();
        TabState* s = state_locked<TabState>(h);
        if (s == nullptr) return 0;
        if (wp == VK_LEFT) next = s->cur - 1;
        if (wp == VK_RIGHT) next = s->cur + 1;
      }
      user_select(h, next);
      return 0;
    }
    case TCM_SETCURFOCUS: {
      bool buttons = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        TabState* s = state_locked<TabState>(h);
        if (w == nullptr || s == nullptr) return 0;
        buttons = (w->style & TCS_BUTTONS) != 0;
        // With TCS_BUTTONS only the focus moves. The selected tab is also handled here, because
        // user_select returns without doing anything for it and the focus would stay elsewhere.
        if (buttons || static_cast<int>(wp) == s->cur) {
          s->focus = static_cast<intptr_t>(wp) < 0 || static_cast<int>(wp) >= count_of(*s) ? -1 : static_cast<int>(wp);
          touch_locked(w);
        }
      }
      if (buttons) {
        NMHDR hdr{};
        notify_parent(h, &hdr, TCN_FOCUSCHANGE, NotifyInfo{static_cast<int>(wp)});
      } else {
        user_select(h, static_cast<int>(wp));
      }
      return 0;
    }
    default:
      break;
  }
  if (m < TCM_FIRST || m >= TCM_FIRST + 0x100) return plat_def_window_proc(h, m, wp, lp);
  auto g = lock();
  PlatWindow* w = live_locked(h);
  TabState* s = state_locked<TabState>(h);
  if (w == nullptr || s == nullptr) return 0;
  switch (m) {
    case TCM_INSERTITEMA: {
      const auto* in = reinterpret_cast<const TCITEMA*>(lp);
      if (in == nullptr || static_cast<intptr_t>(wp) < 0) return -1;
      // An index past the end appends: 10 with three tabs inserts at 3, and 3 is returned.
      int at = static_cast<int>(std::min<WPARAM>(wp, static_cast<WPARAM>(count_of(*s))));
      TabItem it;
      if ((in->mask & TCIF_TEXT) != 0 && in->pszText != nullptr) it.text = in->pszText;
      if ((in->mask & TCIF_PARAM) != 0) it.param = in->lParam;
      if ((in->mask & TCIF_IMAGE) != 0) it.image = in->iImage;
      if ((in->mask & TCIF_STATE) != 0) it.state = in->dwState & in->dwStateMask;
      s->items.insert(s->items.begin() + at, std::move(it));
      if (s->items.size() == 1) {
        s->cur = s->focus = 0;
      } else {
        // The same tab stays selected: inserting at 1 while tab 1 is selected moves cur to 2. With
        // no selection, -1 is below any insertion point and stays.
        if (s->cur >= at) ++s->cur;
        if (s->focus >= at) ++s->focus;
      }
      touch_locked(w);
      return at;
    }
    case TCM_DELETEITEM: {
      if (wp >= s->items.size()) return 0;
      int i = static_cast<int>(wp);
      s->items.erase(s->items.begin() + i);
      // Deleting the selected tab leaves none selected and picks no neighbour. A selection further
      // right follows its tab: cur 3 becomes 2 when tab 1 goes.
      if (s->cur == i)
        s->cur = -1;
      else if (s->cur > i)
        --s->cur;
      if (s->focus == i)
        s->focus = -1;
      else if (s->focus > i)
        --s->focus;
      touch_locked(w);
      return 1;
    }
    case TCM_DELETEALLITEMS:
      s->items.clear();
      s->cur = s->focus = -1;
      touch_locked(w);
      return 1;
    case TCM_GETITEMCOUNT:
      return count_of(*s);
    case TCM_GETITEMA: {
      auto* out = reinterpret_cast<TCITEMA*>(lp);
      if (out == nullptr || wp >= s->items.size()) return 0;
      const TabItem& it = s->items[wp];
      // Bounded by the caller's cchTextMax. Fields the mask does not name keep what the caller had
      // in them.
      if ((out->mask & TCIF_TEXT) != 0) copy_text_out(it.text, out->pszText, out->cchTextMax);
      if ((out->mask & TCIF_PARAM) != 0) out->lParam = it.param;
      if ((out->mask & TCIF_IMAGE) != 0) out->iImage = it.image;
      if ((out->mask & TCIF_STATE) != 0) out->dwState = it.state & out->dwStateMask;
      return 1;
    }
    case TCM_SETITEMA: {
      const auto* in = reinterpret_cast<const TCITEMA*>(lp);
      if (in == nullptr || wp >= s->items.size()) return 0;
      TabItem& it = s->items[wp];
      // A null text with TCIF_TEXT set clears the tab's text.
      if ((in->mask & TCIF_TEXT) != 0) it.text = in->pszText != nullptr ? in->pszText : "";
      if ((in->mask & TCIF_PARAM) != 0) it.param = in->lParam;
      if ((in->mask & TCIF_IMAGE) != 0) it.image = in->iImage;
      // Bits outside dwStateMask survive: state 5 with mask 3 and new bits 2 becomes 6.
      if ((in->mask & TCIF_STATE) != 0) it.state = (it.state & ~in->dwStateMask) | (in->dwState & in->dwStateMask);
      touch_locked(w);
      return 1;
    }
    case TCM_GETCURSEL:
      return s->cur;
    case TCM_SETCURSEL: {
      // A wParam of -1 is a huge unsigned value and fails here too, so this message cannot clear
      // the selection. The -1 returned below can also mean that no tab was selected before.
      if (wp >= s->items.size()) return -1;
      int old = s->cur;
      s->cur = s->focus = static_cast<int>(wp);
      touch_locked(w);
      return old;
    }
    case TCM_GETCURFOCUS:
      return s->focus;
    case TCM_GETROWCOUNT:
      // The tabs are laid out in a single row however many there are.
      return 1;
    case TCM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (r == nullptr || wp >= s->items.size()) return 0;
      *r = tab_rect(w, *s, static_cast<int>(wp));
      return 1;
    }
    case TCM_HITTEST: {
      auto* hi = reinterpret_cast<TCHITTESTINFO*>(lp);
      if (hi == nullptr) return -1;
      hi->flags = TCHT_NOWHERE;
      for (int i = 0; i < count_of(*s); ++i) {
        RECT r = tab_rect(w, *s, i);
        if (hi->pt.x >= r.left && hi->pt.x < r.right && hi->pt.y >= r.top && hi->pt.y < r.bottom) {
          hi->flags = TCHT_ONITEM;
          return i;
        }
      }
      return -1;
    }
    case TCM_ADJUSTRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (r == nullptr) return 0;
      // Zero turns the control's rectangle into the area inside it, non-zero does the exact
      // reverse. From 0, 0, 200, 100, zero gives left 2, right 198, bottom 98 and a top of
      // kTabStripHeight + 2.
      int32_t sign = wp != 0 ? -1 : 1;
      r->left += sign * kTabBorder;
      r->right -= sign * kTabBorder;
      r->bottom -= sign * kTabBorder;
      r->top += sign * (kTabStripHeight + kTabBorder);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace ui

// items and rects have one entry per tab in the same order, both taken under one lock. Fails when
// tab has no tab control state.
bool ui_tab_state(HWND tab, UiTabState& out) {
  auto g = lock();
  TabState* s = existing_state_locked<TabState>(tab);
  if (s == nullptr) return false;
  out = UiTabState{};
  PlatWindow* w = live_locked(tab);
  for (const TabItem& it : s->items) out.items.push_back(it.text);
  for (int i = 0; i < count_of(*s); ++i) out.rects.push_back(tab_rect(w, *s, i));
  out.cur_sel = s->cur;
  out.cur_focus = s->focus;
  return true;
}

}  // namespace vorn::plat
