// List boxes: items (text and data), the selection (one item, or a set with
// LBS_MULTIPLESEL / LBS_EXTENDEDSEL), the caret item, the top item and tab
// stops.
//
// The top item never leaves empty rows below the last item that more items
// above could fill; a box made with WS_VSCROLL shows its scroll bar
// (ui_scroll.h) while its items do not fit.
//
// LBS_SORT places added strings in case-blind order (after equal ones);
// LB_INSERTSTRING places them where asked. Selecting by message sends no
// notification; a click or a key that changes the selection sends
// LBN_SELCHANGE (with LBS_NOTIFY), a double click LBN_DBLCLK.

#include <algorithm>

#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_scroll.h"

namespace vorn::plat {

using namespace ui;

namespace {

// The selected flag is used by multiple-selection boxes alone. A single-selection box keeps its
// choice in ListBoxState::cur and leaves the flag false.
struct LbItem {
  std::string text;
  LPARAM data = 0;
  bool selected = false;
};

// Indices here refer to items, with -1 for none. The state is read and written with the platform
// lock held, and looked up again after each stretch without it, because the window may be gone by
// then.
struct ListBoxState : ControlState {
  static constexpr ControlKind kKind = ControlKind::ListBox;
  ListBoxState() : ControlState(kKind) {}
  std::vector<LbItem> items;
  int cur = -1;     // the selection of a single-selection box, the caret of a multiple one
  int anchor = -1;  // where a Shift+click range starts
  int top = 0;
  int item_height = kListBoxItemHeight;
  std::vector<int> tabs;
  bool bar = false;        // made with WS_VSCROLL: shows its bar when the items do not fit
  bool scrolling = false;  // update_scroll is setting the bar
};

bool multiple(uint32_t style) { return (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }

int count_of(const ListBoxState& s) { return static_cast<int>(s.items.size()); }

// WPARAM is unsigned, so an index of -1 sent by a caller arrives as a huge number and fails this
// one comparison.
bool valid(const ListBoxState& s, WPARAM i) { return i < s.items.size(); }

// The items the client area shows whole (at least one) (lock held).
int visible_items_locked(PlatWindow* w, const ListBoxState& s) {
  // A row cut off at the bottom does not count: a client height of 100 with items 16 high gives 6.
  // The inner max keeps the divisor from being zero, and the outer one gives a very low box a page
  // of one item.
  return std::max(1, client_size_locked(w).cy / std::max(1, s.item_height));
}

// Moves the top item by the least amount that shows index. With 5 rows visible and top 0, index 7
// gives top 3, so that items 3 to 7 show. The scroll bar is not touched here; update_scroll
// follows once the lock is released.
void ensure_visible_locked(PlatWindow* w, ListBoxState& s, int index) {
  if (index < 0) return;
  int visible = visible_items_locked(w, s);
  if (index < s.top) s.top = index;
  if (index >= s.top + visible) s.top = index - visible + 1;
}

LRESULT insert_locked(PlatWindow* w, ListBoxState& s, int index, std::string text) {
  // An index out of range means the end, which is how the -1 of LB_INSERTSTRING appends.
  if (index < 0 || index > count_of(s)) index = count_of(s);
  s.items.insert(s.items.begin() + index, LbItem{std::move(text), 0, false});
  // The item that stood at index moves one down, so a caret on it moves along: cur 2 with an
  // insertion at 2 becomes 3 and still names the same item. Since index is at least 0 by now, a
  // cur of -1 stays -1.
  if (s.cur >= index) ++s.cur;
  if (s.anchor >= index) ++s.anchor;
  touch_locked(w);
  return index;
}

// The user's selection of index (lock held); true when it changed.
bool user_select_locked(PlatWindow* w, ListBoxState& s, int index, bool ctrl, bool shift) {
  if ((w->style & LBS_NOSEL) != 0 || index < 0 || index >= count_of(s)) return false;
  bool changed = false;
  // LBS_MULTIPLESEL is tested first and so wins when both styles are set. There a plain click
  // toggles the item and leaves the others alone.
  if ((w->style & LBS_MULTIPLESEL) != 0) {
    s.items[static_cast<size_t>(index)].selected = !s.items[static_cast<size_t>(index)].selected;
    changed = true;
  } else if ((w->style & LBS_EXTENDEDSEL) != 0) {
    if (ctrl) {
      s.items[static_cast<size_t>(index)].selected = !s.items[static_cast<size_t>(index)].selected;
      s.anchor = index;
    } else {
      // Without Shift, or with no anchor yet, the range is the one item, and the loop deselects
      // the rest. With anchor 2, a Shift+click on 5 selects 2 to 5; the anchor stays at 2, so a
      // Shift+click on 1 next selects 1 and 2.
      int a = shift && s.anchor >= 0 ? s.anchor : index;
      for (int i = 0; i < count_of(s); ++i)
        s.items[static_cast<size_t>(i)].selected = i >= std::min(a, index) && i <= std::max(a, index);
      if (!shift) s.anchor = index;
    }
    changed = true;
  } else {
    // This has to be compared before cur is overwritten below. Choosing the selected item again is
    // no change and leads to no LBN_SELCHANGE.
    changed = s.cur != index;
  }
  s.cur = index;
  ensure_visible_locked(w, s, index);
  touch_locked(w);
  return changed;
}

// Keeps the top item where the items fill the box (a box that grew shows
// more items above rather than empty space below, as Windows does) and sets
// the scroll bar from the items.
void update_scroll(HWND h) {
  SCROLLINFO si{static_cast<UINT>(sizeof(SCROLLINFO)), SIF_ALL, 0, 0, 0, 0, 0};
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListBoxState* s = state_locked<ListBoxState>(h);
    // While the flag is set, a nested call, such as one from a WM_SIZE raised by setting the bar,
    // returns at once instead of setting the bar again.
    if (w == nullptr || s == nullptr || s->scrolling) return;
    const int n = count_of(*s);
    const int visible = visible_items_locked(w, *s);
    // With 10 items and 4 visible the top item can be at most 6. When the items fit, the upper
    // limit is 0 and the list goes back to its start.
    const int top = std::clamp(s->top, 0, std::max(0, n - visible));
    if (top != s->top) {
      s->top = top;
      touch_locked(w);
    }
    if (!s->bar) return;
    // The range includes its last value: 10 items give 0 to 9, and with a page of 4 the bar's
    // furthest position is 6, the same limit as the clamp above.
    si.nMax = std::max(0, n - 1);
    si.nPage = static_cast<UINT>(visible);
    si.nPos = top;
    s->scrolling = true;
  }
  plat_set_scroll_info(h, SB_VERT, si);
  auto g = lock();
  // The state is looked up again because the window may have been destroyed while the bar was set
  // without the lock.
  if (ListBoxState* s = state_locked<ListBoxState>(h)) s->scrolling = false;
}

// An action on the scroll bar or a turn of the wheel: the top item moves.
void scroll_by_user(HWND h, UINT m, WPARAM wp) {
  SCROLLINFO si{static_cast<UINT>(sizeof(SCROLLINFO)), SIF_ALL, 0, 0, 0, 0, 0};
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListBoxState* s = state_locked<ListBoxState>(h);
    if (w == nullptr || s == nullptr) return;
    si.nMax = std::max(0, count_of(*s) - 1);
    si.nPage = static_cast<UINT>(visible_items_locked(w, *s));
    si.nPos = s->top;
  }
  const int to = plat_scroll_message_target(si, m, wp, 1);
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListBoxState* s = state_locked<ListBoxState>(h);
    if (w == nullptr || s == nullptr) return;
    if (s->top != to) {
      s->top = to;
      touch_locked(w);
    }
  }
  // Brings the new top item back into range if needed and moves the bar to match.
  update_scroll(h);
}

// The answer is fetched under the lock and the lock dropped before the caller notifies, so the
// parent's handler runs without it. A window that is gone gives false.
bool notifies(HWND h) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  return w != nullptr && (w->style & LBS_NOTIFY) != 0;
}

// Runs with the lock held from start to end, so it must not call the parent; that is why selecting
// by message is silent. For the messages that move or resize the content, listbox_proc calls
// update_scroll afterwards.
LRESULT list_message(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ListBoxState* s = state_locked<ListBoxState>(h);
  if (w == nullptr || s == nullptr) return LB_ERR;
  bool multi = multiple(w->style);
  switch (m) {
    case LB_ADDSTRING: {
      std::string text = text_arg(lp);
      int at = (w->style & LBS_SORT) != 0 ? sorted_item_position(s->items, text) : count_of(*s);
      return insert_locked(w, *s, at, std::move(text));
    }
    case LB_INSERTSTRING: {
      // Read as a signed number so that -1 can be told from a bad index. The place asked for is
      // used even when the box has LBS_SORT.
      auto index = static_cast<intptr_t>(wp);
      if (index != -1 && (index < 0 || index > count_of(*s))) return LB_ERR;
      return insert_locked(w, *s, static_cast<int>(index), text_arg(lp));
    }
    case LB_DELETESTRING: {
      if (!valid(*s, wp)) return LB_ERR;
      int i = static_cast<int>(wp);
      s->items.erase(s->items.begin() + i);
      // A multiple box moves its caret to the item that took the place, or to the last one:
      // deleting item 4 of 5 leaves the caret on 3, and deleting the sole item gives -1. A
      // single-selection box loses its selection instead.
      if (s->cur == i)
        s->cur = multi ? std::min(i, count_of(*s) - 1) : -1;
      else if (s->cur > i)
        --s->cur;
      if (s->anchor >= count_of(*s)) s->anchor = count_of(*s) - 1;
      // Keeps the top item a valid index, or 0 for an empty box, until update_scroll fills up the
      // rows.
      s->top = std::max(0, std::min(s->top, count_of(*s) - 1));
      touch_locked(w);
      return count_of(*s);
    }
    case LB_RESETCONTENT:
      s->items.clear();
      s->cur = s->anchor = -1;
      s->top = 0;
      touch_locked(w);
      return 0;
    case LB_SETCURSEL: {
      if (multi) return LB_ERR;
      // Clearing the selection answers LB_ERR although it succeeded, as Windows does, so a caller
      // cannot take that answer as a failure here.
      if (static_cast<intptr_t>(wp) == -1) {
        s->cur = -1;
        touch_locked(w);
        return LB_ERR;
      }
      if (!valid(*s, wp)) return LB_ERR;
      s->cur = static_cast<int>(wp);
      ensure_visible_locked(w, *s, s->cur);
      touch_locked(w);
      return s->cur;
    }
    case LB_GETCURSEL:
      return s->cur >= 0 ? s->cur : LB_ERR;
    case LB_SETSEL: {
      if (!multi) return LB_ERR;
      auto index = static_cast<intptr_t>(lp);
      // An index of -1 sets or clears the whole box and leaves the caret where it is; a single
      // index also takes the caret and is scrolled into view.
      if (index == -1) {
        for (LbItem& it : s->items) it.selected = wp != 0;
      } else {
        if (index < 0 || index >= count_of(*s)) return LB_ERR;
        s->items[static_cast<size_t>(index)].selected = wp != 0;
        s->cur = static_cast<int>(index);
        ensure_visible_locked(w, *s, s->cur);
      }
      touch_locked(w);
      return 0;
    }
    case LB_GETSEL:
      if (!valid(*s, wp)) return LB_ERR;
      return multi ? (s->items[wp].selected ? 1 : 0) : (static_cast<int>(wp) == s->cur ? 1 : 0);
    case LB_GETSELCOUNT:
      if (!multi) return LB_ERR;
      return std::count_if(s->items.begin(), s->items.end(), [](const LbItem& it) { return it.selected; });
    case LB_GETSELITEMS: {
      if (!multi) return LB_ERR;
      auto* out = reinterpret_cast<int32_t*>(lp);
      LRESULT n = 0;
      // wp is the number of 32-bit entries the caller's buffer holds. Copying stops when it is
      // full, so the answer can be smaller than LB_GETSELCOUNT.
      for (int i = 0; i < count_of(*s) && static_cast<WPARAM>(n) < wp && out != nullptr; ++i)
        if (s->items[static_cast<size_t>(i)].selected) out[n++] = i;
      return n;
    }
    case LB_GETTEXT:
      return valid(*s, wp) ? copy_whole_text(s->items[wp].text, lp) : LB_ERR;
    case LB_GETTEXTLEN:
      // The length leaves out the terminator, so a caller sizing a buffer for LB_GETTEXT, which
      // carries no buffer size, has to add one.
      return valid(*s, wp) ? static_cast<LRESULT>(s->items[wp].text.size()) : LB_ERR;
    case LB_GETCOUNT:
      return count_of(*s);
    case LB_FINDSTRING:
      return find_item_text(s->items, wp, text_arg(lp), false);
    case LB_FINDSTRINGEXACT:
      return find_item_text(s->items, wp, text_arg(lp), true);
    case LB_SELECTSTRING: {
      LRESULT i = find_item_text(s->items, wp, text_arg(lp), false);
      if (i < 0) return LB_ERR;
      s->cur = static_cast<int>(i);
      // In a multiple box the found item joins the selection; items selected before stay so.
      if (multi) s->items[static_cast<size_t>(i)].selected = true;
      ensure_visible_locked(w, *s, s->cur);
      touch_locked(w);
      return i;
    }
    case LB_SETITEMDATA:
      if (!valid(*s, wp)) return LB_ERR;
      s->items[wp].data = lp;
      return 0;
    case LB_GETITEMDATA:
      return valid(*s, wp) ? s->items[wp].data : LB_ERR;
    case LB_SETTABSTOPS: {
      const auto* stops = reinterpret_cast<const int32_t*>(lp);
      s->tabs.clear();
      // The new stops replace the old ones. A count of 0, a null pointer or more than 1024 stops
      // leave the list empty, and the answer is 1 all the same.
      if (wp > 0 && stops != nullptr && wp <= 1024) s->tabs.assign(stops, stops + wp);
      touch_locked(w);
      return 1;
    }
    case LB_GETTOPINDEX:
      return s->top;
    case LB_SETTOPINDEX:
      // Index 0 is accepted for an empty box as well. A valid index too near the end is corrected
      // afterwards by update_scroll: asking for 9 with 10 items and 4 visible ends at 6.
      if (!valid(*s, wp) && !(wp == 0 && s->items.empty())) return LB_ERR;
      s->top = static_cast<int>(wp);
      touch_locked(w);
      return 0;
    case LB_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!valid(*s, wp) || r == nullptr) return LB_ERR;
      // Items above the top one get a negative y: item 1 with top 3 and height 16 starts at -32.
      int y = (static_cast<int>(wp) - s->top) * s->item_height;
      *r = {0, y, client_size_locked(w).cx, y + s->item_height};
      return 1;
    }
    case LB_SETITEMHEIGHT:
      // The height lies in the low word, must be 1 to 255 and applies to the whole box.
      if (LOWORD(static_cast<uintptr_t>(lp)) == 0 || LOWORD(static_cast<uintptr_t>(lp)) > 255) return LB_ERR;
      s->item_height = LOWORD(static_cast<uintptr_t>(lp));
      touch_locked(w);
      return 0;
    case LB_GETITEMHEIGHT:
      return s->item_height;
    case LB_SETCARETINDEX:
      if (!valid(*s, wp)) return LB_ERR;
      s->cur = static_cast<int>(wp);
      ensure_visible_locked(w, *s, s->cur);
      touch_locked(w);
      return 0;
    case LB_GETCARETINDEX:
      return s->cur >= 0 ? s->cur : 0;
    case LB_ITEMFROMPOINT: {
      int y = GET_Y_LPARAM(lp);
      int x = GET_X_LPARAM(lp);
      SIZE cs = client_size_locked(w);
      bool outside = x < 0 || y < 0 || x >= cs.cx || y >= cs.cy;
      // A point above the client area counts as the top row. Below the last item the index falls
      // back to that item and bit 16 marks the miss: 5 items 16 high, top 0 and y 100 inside the
      // client area give row 6, answered as 0x10004.
      int i = s->top + std::max(0, y) / std::max(1, s->item_height);
      if (i >= count_of(*s)) {
        i = std::max(0, count_of(*s) - 1);
        outside = true;
      }
      return static_cast<LRESULT>(static_cast<uint32_t>(i) | (outside ? 0x10000u : 0u));
    }
    default:
      return LB_ERR;
  }
}

}  // namespace

namespace ui {

LRESULT listbox_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lp);
      auto g = lock();
      ListBoxState* s = state_locked<ListBoxState>(h);
      // This is the one place where bar is set, so a WS_VSCROLL given or removed after creation
      // does not change it.
      if (s != nullptr && cs != nullptr) s->bar = (static_cast<uint32_t>(cs->style) & WS_VSCROLL) != 0;
      break;
    }
    case WM_SIZE:
      update_scroll(h);
      return 0;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      scroll_by_user(h, m, wp);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_KEYDOWN: {
      // Done before the lock is taken, since WM_SETFOCUS is handled below and takes the lock
      // itself.
      if (m != WM_KEYDOWN) plat_set_focus(h);
      bool changed = false;
      bool dbl = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        ListBoxState* s = state_locked<ListBoxState>(h);
        if (w == nullptr || s == nullptr) return 0;
        bool ctrl = (model().keys_down.count(VK_CONTROL) != 0);
        bool shift = (model().keys_down.count(VK_SHIFT) != 0);
        if (m == WM_KEYDOWN) {
          int n = count_of(*s);
          int i = s->cur;
          int page = visible_items_locked(w, *s);
          switch (wp) {
            // With no caret (-1) both VK_UP and VK_DOWN arrive at item 0. In an empty box the
            // results are -1 or 0, and the n > 0 test below drops them.
            case VK_UP:
              i = std::max(0, i - 1);
              break;
            case VK_DOWN:
              i = std::min(n - 1, i + 1);
              break;
            case VK_HOME:
              i = 0;
              break;
            case VK_END:
              i = n - 1;
              break;
            case VK_PRIOR:
              i = std::max(0, i - page);
              break;
            case VK_NEXT:
              i = std::min(n - 1, i + page);
              break;
            case VK_SPACE:
              if ((w->style & LBS_MULTIPLESEL) != 0) changed = user_select_locked(w, *s, s->cur, ctrl, shift);
              // A negative value skips the move below, so the space bar toggles the caret item
              // without moving the caret.
              i = -2;
              break;
            default:
              return 0;
          }
          if (i >= 0 && n > 0) {
            // With LBS_MULTIPLESEL the keys move the caret alone and nothing is selected or
            // notified. In other boxes moving is selecting, and Ctrl is passed as false so that it
            // does not toggle.
            if ((w->style & LBS_MULTIPLESEL) != 0) {
              s->cur = i;
              ensure_visible_locked(w, *s, i);
              touch_locked(w);
            } else {
              changed = user_select_locked(w, *s, i, false, shift);
            }
          }
        } else {
          int y = mouse_point(lp).y;
          // With top 3 and height 16, y 40 is item 5. A point above the box becomes -1, which
          // user_select_locked refuses.
          int index = y < 0 ? -1 : s->top + y / std::max(1, s->item_height);
          if (index >= count_of(*s)) return 0;
          // The first press already selected the item. Selecting again would toggle it back in an
          // LBS_MULTIPLESEL box.
          if (m == WM_LBUTTONDBLCLK) {
            dbl = index >= 0;
          } else {
            changed = user_select_locked(w, *s, index, ctrl, shift);
          }
        }
      }
      // The bar is brought up to date before the parent hears of the change. notifies is asked
      // again for each notification because a handler may destroy the box.
      update_scroll(h);
      if (changed && notifies(h)) notify_command(h, LBN_SELCHANGE);
      if (dbl && notifies(h)) notify_command(h, LBN_DBLCLK);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (notifies(h)) notify_command(h, m == WM_SETFOCUS ? LBN_SETFOCUS : LBN_KILLFOCUS);
      return 0;
    default:
      break;
  }
  // A message inside this range that list_message does not know answers LB_ERR and does not reach
  // the default procedure.
  if (m < LB_ADDSTRING || m > LB_ITEMFROMPOINT) return plat_def_window_proc(h, m, wp, lp);
  const LRESULT r = list_message(h, m, wp, lp);
  switch (m) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_DELETESTRING:
    case LB_RESETCONTENT:
    case LB_SETCURSEL:
    case LB_SETSEL:
    case LB_SELECTSTRING:
    case LB_SETTOPINDEX:
    case LB_SETCARETINDEX:
    case LB_SETITEMHEIGHT:
      update_scroll(h);
      break;
    default:
      break;
  }
  return r;
}

}  // namespace ui

// Takes a copy under one lock, so its fields agree with each other. When the window has no list
// box state the result is false and out is left as it was.
bool ui_listbox_state(HWND list, UiListBoxState& out) {
  auto g = lock();
  ListBoxState* s = existing_state_locked<ListBoxState>(list);
  if (s == nullptr) return false;
  PlatWindow* w = live_locked(list);
  out = UiListBoxState{};
  bool multi = multiple(w->style);
  for (size_t i = 0; i < s->items.size(); ++i) {
    out.items.push_back(s->items[i].text);
    // Both kinds of box report their selection in the same form; for a single-selection box it is
    // worked out from cur.
    out.selected.push_back(multi ? s->items[i].selected : static_cast<int>(i) == s->cur);
  }
  out.cur_sel = multi ? -1 : s->cur;
  out.caret = s->cur;
  out.top = s->top;
  out.item_height = s->item_height;
  out.tab_stops = s->tabs;
  return true;
}

}  // namespace vorn::plat
