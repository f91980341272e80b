// Combo boxes: a list of items (text and data), the selected item, the text
// of the selection field, and whether the list is dropped down.
//
// A drop-down list (CBS_DROPDOWNLIST) shows the selected item's text; the
// other kinds have an editable field whose typing reports CBN_EDITUPDATE and
// CBN_EDITCHANGE. CB_SETCURSEL sends nothing; a user's choice sends
// CBN_SELCHANGE, and closing the list CBN_SELENDOK (a choice) or
// CBN_SELENDCANCEL, then CBN_CLOSEUP; opening it CBN_DROPDOWN.

#include <algorithm>

#include "platform/ui/ui_controls_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Keeps a combo box's items, selection and field text, and turns messages into changes of them and
// notifications to the parent. combobox_proc sends user input through set_dropped, user_choose and
// edit_typed, which change the state under the model lock and leave the notifying until it is
// released. The CB_ messages in the second switch work directly on the state with the lock held
// and notify nobody. The field's text lives in the PlatWindow, not in ComboState, so code that
// changes the selection has to keep both in step.
struct CbItem {
  std::string text;
  LPARAM data = 0;
};

// cur is the index of the selected item, or -1 for none, and list_top is the first item shown in
// the open list. sel_start and sel_end are byte offsets into the window's text and may be in
// either order. limit caps the length of typed text only.
struct ComboState : ControlState {
  static constexpr ControlKind kKind = ControlKind::ComboBox;
  ComboState() : ControlState(kKind) {}
  std::vector<CbItem> items;
  int cur = -1;
  int list_top = 0;
  bool dropped = false;
  uint32_t limit = kEditMaxLimit;
  uint32_t sel_start = 0;
  uint32_t sel_end = 0;
};

// The kind is a two-bit number, so the whole field is compared. CBS_DROPDOWNLIST is 3 and contains
// the bits of both CBS_SIMPLE (1) and CBS_DROPDOWN (2), which a test of single bits would confuse.
bool is_list_only(uint32_t style) { return (style & 0x3) == CBS_DROPDOWNLIST; }
bool has_drop(uint32_t style) { return (style & 0x3) != CBS_SIMPLE; }
int count_of(const ComboState& s) { return static_cast<int>(s.items.size()); }

// The selection becomes index (lock held); the field shows its text.
void select_locked(PlatWindow* w, ComboState& s, int index) {
  s.cur = index;
  // An index outside the list, such as -1, empties the field. The new text is then marked as
  // selected from end to end.
  w->text = index >= 0 && index < count_of(s) ? s.items[static_cast<size_t>(index)].text : std::string();
  s.sel_start = 0;
  s.sel_end = static_cast<uint32_t>(w->text.size());
  touch_locked(w);
}

// The number of items the dropped list shows at once (lock held).
int list_rows_locked(PlatWindow* w) {
  // The window's rectangle covers the field and the open list together, so the field is taken off
  // first. At least one row is reported, because with 0 rows show_index_locked would scroll to one
  // past the wanted item.
  int h = (w->rect.bottom - w->rect.top) - kComboFieldHeight;
  return std::max(1, h / kListBoxItemHeight);
}

// Scrolls as little as needed to bring index into view. With 3 rows and list_top 0, index 5 gives
// list_top 5 - 3 + 1 = 3, showing items 3 to 5, and going back to index 1 sets list_top to 1.
void show_index_locked(PlatWindow* w, ComboState& s, int index) {
  int rows = list_rows_locked(w);
  if (index < s.list_top) s.list_top = index;
  if (index >= s.list_top + rows) s.list_top = index - rows + 1;
  s.list_top = std::max(0, s.list_top);
}

// Opens or closes the list; the notifications it makes.
void set_dropped(HWND h, bool open, bool chosen) {
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ComboState* s = state_locked<ComboState>(h);
    // Nothing is sent when the list is already in the wanted state, so callers such as
    // WM_KILLFOCUS may ask for closing without checking first. A simple combo box has no list to
    // drop and stops here too.
    if (w == nullptr || s == nullptr || s->dropped == open || !has_drop(w->style)) return;
    s->dropped = open;
    if (open && s->cur >= 0) show_index_locked(w, *s, s->cur);
    touch_locked(w);
  }
  // The lock has been released by now, because the notifications run the parent's procedure, which
  // may well send messages back to this control.
  if (open) {
    notify_command(h, CBN_DROPDOWN);
  } else {
    notify_command(h, chosen ? CBN_SELENDOK : CBN_SELENDCANCEL);
    notify_command(h, CBN_CLOSEUP);
  }
}

// The user's choice of index; true when the selection changed.
bool user_choose(HWND h, int index) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ComboState* s = state_locked<ComboState>(h);
  // Choosing the current item again counts as no change, which keeps CBN_SELCHANGE from being sent
  // for it.
  if (w == nullptr || s == nullptr || index < 0 || index >= count_of(*s) || index == s->cur) return false;
  select_locked(w, *s, index);
  show_index_locked(w, *s, index);
  return true;
}

// Applies one typed character to the field. The selected range is replaced, or the character goes
// in at the caret: in "abcd" with 1 to 3 selected, typing x gives "axd" with the caret at 2. Input
// that changes nothing returns early and sends no notification.
void edit_typed(HWND h, unsigned char ch) {
  bool changed = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ComboState* s = state_locked<ComboState>(h);
    if (w == nullptr || s == nullptr) return;
    uint32_t len = static_cast<uint32_t>(w->text.size());
    // The two ends may be reversed, so they are sorted, and both are held within the text before
    // being used as offsets.
    uint32_t lo = std::min({s->sel_start, s->sel_end, len});
    uint32_t hi = std::min(std::max(s->sel_start, s->sel_end), len);
    if (ch == 8) {
      // Backspace without a selection takes in the character before the caret. At the start of the
      // text the range stays empty and nothing happens.
      if (lo == hi && lo > 0) --lo;
      if (lo == hi) return;
      w->text.erase(lo, hi - lo);
    } else {
      // The limit applies to the length after replacement: 4 characters with 2 selected become 4 -
      // 2 + 1 = 3. Control characters are dropped.
      if (ch < 0x20 || len - (hi - lo) + 1 > s->limit) return;
      w->text.replace(lo, hi - lo, 1, static_cast<char>(ch));
      ++lo;
    }
    s->sel_start = s->sel_end = lo;
    // The selected item follows the typed text: it is the item that matches it in full, or none
    // when the search finds nothing.
    s->cur = find_item_text(s->items, static_cast<WPARAM>(-1), w->text, true);
    changed = true;
    touch_locked(w);
  }
  if (changed) {
    notify_command(h, CBN_EDITUPDATE);
    notify_command(h, CBN_EDITCHANGE);
  }
}

}  // namespace

namespace ui {

// Takes a copy of the style first, then handles what may notify or move the focus, locking only
// around each access to the state. The remaining CB_ messages share one lock in the second switch.
LRESULT combobox_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  uint32_t style = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    if (w == nullptr) return 0;
    style = w->style;
  }
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      state_locked<ComboState>(h);
      break;
    }
    case WM_GETDLGCODE: {
      auto g = lock();
      ComboState* s = state_locked<ComboState>(h);
      LRESULT code = DLGC_WANTCHARS | DLGC_WANTARROWS;
      // While the list is open, the control claims the message itself, so that a dialog does not
      // use Return and Escape for its default and cancel buttons before WM_KEYDOWN can close the
      // list.
      if (s != nullptr && s->dropped) code |= DLGC_WANTMESSAGE;
      return code;
    }
    case WM_SETTEXT: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      ComboState* s = state_locked<ComboState>(h);
      if (w == nullptr || s == nullptr) return CB_ERR;
      std::string text = text_arg(lp);
      // The field of a drop-down list can show only an item's text, so the text must match an item
      // in full. Otherwise nothing changes and CB_ERR is returned.
      if (is_list_only(style)) {
        int i = find_item_text(s->items, static_cast<WPARAM>(-1), text, true);
        if (i < 0) return CB_ERR;
        select_locked(w, *s, i);
        return 1;
      }
      w->text = text;
      s->sel_start = s->sel_end = 0;
      touch_locked(w);
      return 1;
    }
    case WM_LBUTTONDOWN: {
      plat_set_focus(h);
      POINT p = mouse_point(lp);
      bool dropped = false;
      {
        auto g = lock();
        ComboState* s = state_locked<ComboState>(h);
        if (s == nullptr) return 0;
        dropped = s->dropped;
      }
      if (p.y < kComboFieldHeight) {
        // A click on the field toggles the list. Closing it this way reports a cancel, not a
        // choice.
        if (has_drop(style)) set_dropped(h, !dropped, false);
        return 0;
      }
      if (!dropped) return 0;
      int index = -1;
      {
        auto g = lock();
        ComboState* s = state_locked<ComboState>(h);
        if (s == nullptr) return 0;
        // Rows are counted from the bottom of the field and shifted by the scroll position, the
        // reverse of combo_item_point. A click below the last item leaves the list open.
        index = s->list_top + (p.y - kComboFieldHeight) / kListBoxItemHeight;
        if (index >= count_of(*s)) return 0;
      }
      bool changed = user_choose(h, index);
      if (changed) notify_command(h, CBN_SELCHANGE);
      // Picking the item that is already selected still closes the list as a choice: CBN_SELENDOK
      // is sent, but no CBN_SELCHANGE before it.
      set_dropped(h, false, true);
      return 0;
    }
    case WM_LBUTTONDBLCLK:
      if ((style & 0x3) == CBS_SIMPLE) notify_command(h, CBN_DBLCLK);
      return 0;
    case WM_KEYDOWN: {
      bool dropped = false;
      int next = -1;
      {
        auto g = lock();
        ComboState* s = state_locked<ComboState>(h);
        if (s == nullptr) return 0;
        dropped = s->dropped;
        int n = count_of(*s);
        switch (wp) {
          case VK_UP:
            next = s->cur > 0 ? s->cur - 1 : 0;
            break;
          case VK_DOWN:
            // With nothing selected, cur is -1 and Down goes to item 0. On the last item next
            // equals cur, so user_choose reports no change.
            next = std::min(n - 1, s->cur + 1);
            break;
          case VK_HOME:
            next = 0;
            break;
          case VK_END:
            next = n - 1;
            break;
          default:
            break;
        }
        // In an empty list Up and Home would still give 0, so the target is withdrawn here.
        if (n == 0) next = -1;
      }
      if (wp == VK_F4) {
        set_dropped(h, !dropped, false);
      } else if (dropped && (wp == VK_RETURN || wp == VK_ESCAPE)) {
        set_dropped(h, false, wp == VK_RETURN);
      } else if (next >= 0 && user_choose(h, next)) {
        notify_command(h, CBN_SELCHANGE);
      }
      return 0;
    }
    case WM_CHAR: {
      if (!is_list_only(style)) {
        edit_typed(h, static_cast<unsigned char>(wp));
        return 0;
      }
      int next = -1;
      {
        auto g = lock();
        ComboState* s = state_locked<ComboState>(h);
        if (s == nullptr || wp < 0x20) return 0;
        // A typed character looks for an item beginning with it, with the current item as the
        // starting position of the search.
        next = find_item_text(s->items, static_cast<WPARAM>(s->cur), std::string(1, static_cast<char>(wp)), false);
      }
      if (next >= 0 && user_choose(h, next)) notify_command(h, CBN_SELCHANGE);
      return 0;
    }
    case WM_SETFOCUS:
      notify_command(h, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      // The open list is closed as cancelled before the loss of focus is reported, so the parent
      // gets CBN_CLOSEUP ahead of CBN_KILLFOCUS.
      set_dropped(h, false, false);
      notify_command(h, CBN_KILLFOCUS);
      return 0;
    case CB_SHOWDROPDOWN:
      set_dropped(h, wp != 0, false);
      return 1;
    default:
      break;
  }
  // Everything below runs with the lock held to the end, so a message that notifies does not
  // belong there. CB_SHOWDROPDOWN lies in this range but is handled above for that reason.
  if (m < CB_GETEDITSEL || m > CB_FINDSTRINGEXACT) return plat_def_window_proc(h, m, wp, lp);
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ComboState* s = state_locked<ComboState>(h);
  if (w == nullptr || s == nullptr) return CB_ERR;
  switch (m) {
    case CB_ADDSTRING: {
      std::string text = text_arg(lp);
      int at = (style & CBS_SORT) != 0 ? sorted_item_position(s->items, text) : count_of(*s);
      s->items.insert(s->items.begin() + at, CbItem{std::move(text), 0});
      // Keeps the same item selected when one is put in at or before it: with item 1 selected, an
      // insertion at 1 makes cur 2. A cur of -1 is below any position and stays.
      if (s->cur >= at) ++s->cur;
      touch_locked(w);
      return at;
    }
    case CB_INSERTSTRING: {
      auto at = static_cast<intptr_t>(wp);
      if (at == -1) at = count_of(*s);
      if (at < 0 || at > count_of(*s)) return CB_ERR;
      s->items.insert(s->items.begin() + at, CbItem{text_arg(lp), 0});
      if (s->cur >= at) ++s->cur;
      touch_locked(w);
      return at;
    }
    case CB_DELETESTRING: {
      if (wp >= s->items.size()) return CB_ERR;
      int i = static_cast<int>(wp);
      s->items.erase(s->items.begin() + i);
      if (s->cur == i) {
        // A drop-down list cannot show text without an item, so its field is cleared. The editable
        // kinds keep their text and lose only the selected index.
        if (is_list_only(style)) {
          select_locked(w, *s, -1);
        } else {
          s->cur = -1;
        }
      } else if (s->cur > i) {
        --s->cur;
      }
      touch_locked(w);
      return count_of(*s);
    }
    case CB_RESETCONTENT:
      s->items.clear();
      s->cur = -1;
      s->list_top = 0;
      w->text.clear();
      s->sel_start = s->sel_end = 0;
      touch_locked(w);
      return CB_OKAY;
    case CB_SETCURSEL:
      // wp is unsigned, so -1 arrives as a huge number and lands here. That is how a caller clears
      // the selection, and CB_ERR is then the normal answer.
      if (wp >= s->items.size()) {
        select_locked(w, *s, -1);
        return CB_ERR;
      }
      select_locked(w, *s, static_cast<int>(wp));
      return s->cur;
    case CB_GETCURSEL:
      return s->cur >= 0 ? s->cur : CB_ERR;
    case CB_GETLBTEXT:
      return wp < s->items.size() ? copy_whole_text(s->items[wp].text, lp) : CB_ERR;
    case CB_GETLBTEXTLEN:
      return wp < s->items.size() ? static_cast<LRESULT>(s->items[wp].text.size()) : CB_ERR;
    case CB_GETCOUNT:
      return count_of(*s);
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT: {
      int i = find_item_text(s->items, wp, text_arg(lp), m == CB_FINDSTRINGEXACT);
      return i >= 0 ? i : CB_ERR;
    }
    case CB_SELECTSTRING: {
      int i = find_item_text(s->items, wp, text_arg(lp), false);
      if (i < 0) return CB_ERR;
      select_locked(w, *s, i);
      return i;
    }
    case CB_SETITEMDATA:
      if (wp >= s->items.size()) return CB_ERR;
      s->items[wp].data = lp;
      return CB_OKAY;
    case CB_GETITEMDATA:
      return wp < s->items.size() ? s->items[wp].data : CB_ERR;
    case CB_GETDROPPEDSTATE:
      return s->dropped ? 1 : 0;
    case CB_GETITEMHEIGHT:
      return static_cast<intptr_t>(wp) == -1 ? kComboFieldHeight - 6 : kListBoxItemHeight;
    case CB_LIMITTEXT:
      if (is_list_only(style)) return CB_ERR;
      // Zero asks for the largest limit, and larger requests are cut to it. Text already in the
      // field is not shortened.
      s->limit = wp == 0 ? kEditMaxLimit : static_cast<uint32_t>(std::min<WPARAM>(wp, kEditMaxLimit));
      return 1;
    case CB_GETEDITSEL: {
      if (is_list_only(style)) return CB_ERR;
      uint32_t lo = std::min(s->sel_start, s->sel_end);
      uint32_t hi = std::max(s->sel_start, s->sel_end);
      if (wp != 0) *reinterpret_cast<uint32_t*>(wp) = lo;
      if (lp != 0) *reinterpret_cast<uint32_t*>(lp) = hi;
      // The result has 16 bits for each end: 2 and 5 give 0x00050002. The optional pointers
      // receive the full 32-bit values.
      return static_cast<LRESULT>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
    }
    case CB_SETEDITSEL: {
      if (is_list_only(style)) return CB_ERR;
      uint32_t len = static_cast<uint32_t>(w->text.size());
      int16_t lo = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lp)));
      int16_t hi = static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lp)));
      // The halves are read as signed, so 0xFFFF is -1 and stands for the end of the text. An lp
      // of 0xFFFF0000 thus selects everything, from 0 to len.
      s->sel_start = lo < 0 ? len : std::min<uint32_t>(static_cast<uint32_t>(lo), len);
      s->sel_end = hi < 0 ? len : std::min<uint32_t>(static_cast<uint32_t>(hi), len);
      touch_locked(w);
      return 1;
    }
    default:
      return CB_ERR;
  }
}

// Gives the client point at the middle of an item's row, for a caller that wants to click it. It
// scrolls the list if needed, so it changes list_top. With list_top 2, item 4 lies two whole rows
// and a half below the field. It does not open the list.
bool combo_item_point(HWND combo, int index, POINT& out) {
  auto g = lock();
  PlatWindow* w = live_locked(combo);
  ComboState* s = state_locked<ComboState>(combo);
  if (w == nullptr || s == nullptr || index < 0 || index >= count_of(*s)) return false;
  show_index_locked(w, *s, index);
  touch_locked(w);
  out = POINT{std::max(1, client_size_locked(w).cx / 2),
              kComboFieldHeight + (index - s->list_top) * kListBoxItemHeight + kListBoxItemHeight / 2};
  return true;
}

}  // namespace ui

// Copies the state out under the lock, so the result stays valid when the combo changes later. For
// a window without combo state it returns false and leaves out as it was.
bool ui_combo_state(HWND combo, UiComboState& out) {
  auto g = lock();
  ComboState* s = existing_state_locked<ComboState>(combo);
  if (s == nullptr) return false;
  PlatWindow* w = live_locked(combo);
  out = UiComboState{};
  for (const CbItem& it : s->items) out.items.push_back(it.text);
  out.cur_sel = s->cur;
  out.text = w->text;
  out.dropped = s->dropped;
  out.list_top = s->list_top;
  return true;
}

}  // namespace vorn::plat
