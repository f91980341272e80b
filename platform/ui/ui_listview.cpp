// List views in report view and their header controls.
//
// The header (class "SysHeader32") holds the columns: text, width, format.
// A list view makes one as its child at creation and keeps its columns
// there; its items hold one text per column, a state (LVIS_* bits), an
// lParam. Column i of the header is sub-item i of every item: inserting or
// deleting a column moves the items' texts with it.
//
// Notifications, as Windows sends them:
// - a change of an item's state, text or lParam through LVM_SETITEM,
//   LVM_SETITEMTEXT (sub-item 0) or LVM_SETITEMSTATE: LVN_ITEMCHANGING (a
//   non-zero answer refuses the change), then LVN_ITEMCHANGED, with uChanged
//   the LVIF_* bits that changed; sub-item texts change silently;
// - selecting an item in a LVS_SINGLESEL list first deselects the others,
//   and focusing an item takes the focus from the one that had it, each with
//   its own pair of notifications;
// - LVN_INSERTITEM after an insertion, LVN_DELETEITEM before a deletion,
//   LVN_DELETEALLITEMS before LVM_DELETEALLITEMS (a non-zero answer spares
//   the LVN_DELETEITEM of each item);
// - a click selects (Ctrl: toggles, Shift: a range) and sends NM_CLICK; a
//   double click NM_DBLCLK and LVN_ITEMACTIVATE; a right click selects an
//   unselected item and sends NM_RCLICK; keys send LVN_KEYDOWN first;
// - a click on a column header sends LVN_COLUMNCLICK unless the list has
//   LVS_NOSORTHEADER; the header's own notifications (HDN_*) are passed on
//   to the list view's parent as they come, with hwndFrom the header.
// LVS_OWNERDATA (items kept by the parent) is not supported: such a list
// view is not created.
//
// Scrolling: the list shows its scroll bars while its rows or columns do not
// fit (update_scroll works them out after every change of the items, the
// columns or the size). Down it scrolls by rows (top), across by pixels
// (left); the header window is moved left by the pixels scrolled across, so
// its columns stay above the cells.

#include <algorithm>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_scroll.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Pixels on either side of a column's right edge that count as its divider: for an edge at 100, x
// from 97 to 103.
constexpr int32_t kDividerSlack = 3;

struct HdItem {
  std::string text;
  // In pixels. The code that stores a width raises a negative one to 0 first, so the sums in
  // column_left do not run backwards.
  int32_t width = 0;
  int32_t fmt = HDF_LEFT | HDF_STRING;
  LPARAM param = 0;
};

// WM_LBUTTONDOWN sets either tracking or pressed, depending on where the press landed, and
// WM_LBUTTONUP clears both. track_width is the width during a drag; the column itself keeps its
// old width until the button is released.
struct HeaderState : ControlState {
  static constexpr ControlKind kKind = ControlKind::Header;
  HeaderState() : ControlState(kKind) {}
  std::vector<HdItem> items;
  int tracking = -1;  // the column whose divider is dragged
  int pressed = -1;   // the column pressed with the mouse
  int32_t track_width = 0;
};

// texts and callback have the same length and are resized, inserted into and erased from together.
// There is at least one entry once fit_texts has run, so entry 0 may be read without a check.
// There can be fewer entries than columns, so other sub-items need a size check.
struct LvItem {
  std::vector<std::string> texts;
  std::vector<bool> callback;  // text asked with LVN_GETDISPINFOA
  UINT state = 0;
  LPARAM param = 0;
  int32_t image = 0;
  int32_t indent = 0;
};

// The columns are not here but in the HeaderState of the header window, reached through its
// handle. top is a row index, left is in pixels, and mark is the fixed end of a Shift range, -1
// for none.
struct ListViewState : ControlState {
  static constexpr ControlKind kKind = ControlKind::ListView;
  ListViewState() : ControlState(kKind) {}
  HWND header = nullptr;
  std::vector<LvItem> items;
  uint32_t ex_style = 0;
  int top = 0;
  int32_t left = 0;        // pixels scrolled across
  bool scrolling = false;  // update_scroll is setting the bars
  int mark = -1;
};

int32_t header_height(uint32_t style) { return (style & LVS_NOCOLUMNHEADER) != 0 ? 0 : kHeaderHeight; }
int count_of(const ListViewState& s) { return static_cast<int>(s.items.size()); }

// The header is looked up by handle at each use. A header not yet made or already gone gives null,
// which the callers treat as having no columns.
HeaderState* header_of_locked(ListViewState& s) {
  return s.header != nullptr ? state_locked<HeaderState>(s.header) : nullptr;
}

int column_count_locked(ListViewState& s) {
  HeaderState* hs = header_of_locked(s);
  return hs != nullptr ? static_cast<int>(hs->items.size()) : 0;
}

// Adds up the widths before col, without the scrolling: widths 50, 80 and 30 put column 2 at 130.
// A col past the end gives the whole width, which total_width relies on.
int32_t column_left(const HeaderState& hs, int col) {
  int32_t x = 0;
  for (int i = 0; i < col && i < static_cast<int>(hs.items.size()); ++i) x += hs.items[static_cast<size_t>(i)].width;
  return x;
}

int32_t total_width(const HeaderState& hs) { return column_left(hs, static_cast<int>(hs.items.size())); }

int rows_per_page_locked(PlatWindow* w) {
  // Whole rows under the header, at least one so that paging still moves: a client height of 200
  // with a header of 20 and rows of 18 would give 10.
  return std::max(1, (client_size_locked(w).cy - header_height(w->style)) / kListViewRowHeight);
}

void ensure_visible_locked(PlatWindow* w, ListViewState& s, int index) {
  if (index < 0 || index >= count_of(s)) return;
  int page = rows_per_page_locked(w);
  if (index < s.top) s.top = index;
  // Puts the row last on the page: with 10 rows per page and top 0, index 14 gives top 5. An index
  // already in view changes nothing.
  if (index >= s.top + page) s.top = index - page + 1;
}

// Fixes up the item's text vector to the column count (lock held).
void fit_texts(LvItem& it, size_t columns) {
  // The vectors grow here and do not shrink, and even a list without columns keeps one entry for
  // the item's own text, which sorting and searching read directly.
  if (it.texts.size() < std::max<size_t>(columns, 1)) {
    it.texts.resize(std::max<size_t>(columns, 1));
    it.callback.resize(it.texts.size());
  }
}

// Takes the widest text plus padding; col must be a valid column. Callback texts are stored as
// empty strings, so they add nothing to the width.
int32_t autosize_width_locked(ListViewState& s, PlatWindow* w, HeaderState& hs, int col, bool use_header) {
  int32_t need = kListViewCellPadding;
  for (const LvItem& it : s.items)
    if (static_cast<size_t>(col) < it.texts.size())
      need = std::max(need, text_width(it.texts[static_cast<size_t>(col)]) + kListViewCellPadding);
  if (use_header) {
    need = std::max(need, text_width(hs.items[static_cast<size_t>(col)].text) + kListViewCellPadding);
    if (col == static_cast<int>(hs.items.size()) - 1) {
      // The last column, when sized with its header, also takes up the room left: a client width
      // of 300 with the column starting at 220 makes it at least 80 wide.
      int32_t rest = client_size_locked(w).cx - column_left(hs, col);
      need = std::max(need, rest);
    }
  }
  return need;
}

// --- Item changes with their notifications ---------------------------------------------

struct Change {
  int index = -1;
  UINT changed = 0;  // LVIF_* bits
  UINT old_state = 0;
  UINT new_state = 0;
  LPARAM old_param = 0;
  LPARAM new_param = 0;
  bool set_text = false;
  std::string text;
  bool text_callback = false;
};

// The lParam is passed separately because LVN_ITEMCHANGING shows the old value while
// LVN_ITEMCHANGED shows the new one.
NMLISTVIEW make_nmlv(const Change& c, LPARAM param) {
  NMLISTVIEW nm{};
  nm.iItem = c.index;
  nm.iSubItem = 0;
  nm.uNewState = c.new_state;
  nm.uOldState = c.old_state;
  nm.uChanged = c.changed;
  nm.lParam = param;
  return nm;
}

// Applies one change to item index with LVN_ITEMCHANGING / LVN_ITEMCHANGED.
// False when the parent refused it or the item is gone.
bool apply_change(HWND h, Change c) {
  // Nothing to change counts as success without a notification. set_item relies on this when the
  // values it is given equal the stored ones.
  if (c.changed == 0) return true;
  NMLISTVIEW nm = make_nmlv(c, c.old_param);
  NotifyInfo info{c.index, 0, c.new_state, c.old_state, c.changed};
  // Called without the lock, since the parent's handler may send messages back to this list.
  // Whatever was known about the window and its item has to be checked again afterwards.
  if (notify_parent(h, &nm.hdr, LVN_ITEMCHANGING, info) != 0) return false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr || c.index >= count_of(*s)) return false;
    LvItem& it = s->items[static_cast<size_t>(c.index)];
    if ((c.changed & LVIF_STATE) != 0) it.state = c.new_state;
    if ((c.changed & LVIF_PARAM) != 0) it.param = c.new_param;
    // The text has its own flag and is stored together with its callback mark, so a callback text
    // and a plain empty text stay distinct.
    if (c.set_text) {
      fit_texts(it, 1);
      it.texts[0] = c.text;
      it.callback[0] = c.text_callback;
    }
    touch_locked(w);
  }
  nm = make_nmlv(c, (c.changed & LVIF_PARAM) != 0 ? c.new_param : c.old_param);
  notify_parent(h, &nm.hdr, LVN_ITEMCHANGED, info);
  return true;
}

// Sets the bits of mask in item index's state to state, keeping the rules of
// single selection and one focused item.
bool set_item_state(HWND h, int index, UINT state, UINT mask) {
  std::vector<int> deselect;
  int old_focus = -1;
  Change c;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr || index < 0 || index >= count_of(*s)) return false;
    const LvItem& it = s->items[static_cast<size_t>(index)];
    c.index = index;
    c.old_state = it.state;
    // Bits outside mask are kept: an item both focused and selected, with state 0 and mask
    // LVIS_SELECTED, stays focused.
    c.new_state = (it.state & ~mask) | (state & mask);
    c.old_param = c.new_param = it.param;
    if (c.new_state == c.old_state) return true;
    c.changed = LVIF_STATE;
    // Only a bit that goes from clear to set counts, so setting the focus on an item that is
    // already selected does not deselect others.
    bool selecting = (c.new_state & LVIS_SELECTED) != 0 && (c.old_state & LVIS_SELECTED) == 0;
    bool focusing = (c.new_state & LVIS_FOCUSED) != 0 && (c.old_state & LVIS_FOCUSED) == 0;
    for (int i = 0; i < count_of(*s); ++i) {
      if (i == index) continue;
      UINT st = s->items[static_cast<size_t>(i)].state;
      // The items are gathered here and changed after the lock is released, because each change
      // notifies the parent.
      if (selecting && (w->style & LVS_SINGLESEL) != 0 && (st & LVIS_SELECTED) != 0) deselect.push_back(i);
      if (focusing && (st & LVIS_FOCUSED) != 0) old_focus = i;
    }
  }
  // These calls only clear bits, so in them selecting and focusing are false and they go no
  // deeper. Their results are ignored: if the parent refuses to have an item deselected, the new
  // one is still tried.
  for (int i : deselect) set_item_state(h, i, 0, LVIS_SELECTED);
  if (old_focus >= 0) set_item_state(h, old_focus, 0, LVIS_FOCUSED);
  {
    // The state may have moved while the others were told.
    auto g = lock();
    ListViewState* s = state_locked<ListViewState>(h);
    if (s == nullptr || index >= count_of(*s)) return false;
    c.old_state = s->items[static_cast<size_t>(index)].state;
    c.new_state = (c.old_state & ~mask) | (state & mask);
    if (c.new_state == c.old_state) return true;
  }
  return apply_change(h, c);
}

// The user's choice of item index with the mouse or keys (ctrl: toggle,
// shift: a range from the mark).
void user_select(HWND h, int index, bool ctrl, bool shift) {
  std::vector<int> others;
  int mark = -1;
  uint32_t style = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr) return;
    style = w->style;
    mark = s->mark;
    if (index >= count_of(*s)) return;
    // The chosen item is left out of the list, so an item that is already selected is not cleared
    // and set again with needless notifications.
    for (int i = 0; i < count_of(*s); ++i)
      if (i != index && (s->items[static_cast<size_t>(i)].state & LVIS_SELECTED) != 0) others.push_back(i);
    if (index >= 0) ensure_visible_locked(w, *s, index);
  }
  bool single = (style & LVS_SINGLESEL) != 0;
  if (index < 0) {
    // A click on empty space clears the selection, but with Ctrl held it is kept. The mark stays
    // as it was in both cases.
    if (!ctrl)
      for (int i : others) set_item_state(h, i, 0, LVIS_SELECTED);
    return;
  }
  if (ctrl && !single) {
    UINT now = static_cast<UINT>(plat_send_message(h, LVM_GETITEMSTATE, static_cast<WPARAM>(index), LVIS_SELECTED));
    // Both bits are in the mask, so the item takes the focus whichever way it is toggled: a
    // selected item ends focused alone, another one focused and selected.
    set_item_state(h, index, (now & LVIS_SELECTED) != 0 ? LVIS_FOCUSED : LVIS_SELECTED | LVIS_FOCUSED,
                   LVIS_SELECTED | LVIS_FOCUSED);
  } else if (shift && !single && mark >= 0) {
    // With the mark at 5 and a click on 2, items 2 to 5 become selected and those outside are
    // cleared. The focus goes to 2, the end that was clicked.
    int lo = std::min(mark, index);
    int hi = std::max(mark, index);
    for (int i : others)
      if (i < lo || i > hi) set_item_state(h, i, 0, LVIS_SELECTED);
    for (int i = lo; i <= hi; ++i) set_item_state(h, i, LVIS_SELECTED, LVIS_SELECTED);
    set_item_state(h, index, LVIS_FOCUSED, LVIS_FOCUSED);
  } else {
    for (int i : others) set_item_state(h, i, 0, LVIS_SELECTED);
    set_item_state(h, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  }
  // A Shift selection leaves the mark where it was, so the next Shift+click stretches or shrinks
  // the range from the same end.
  if (!shift) {
    auto g = lock();
    ListViewState* s = state_locked<ListViewState>(h);
    if (s != nullptr) s->mark = index;
  }
}

// The item at a client point: its index (-1 for none) and column.
int hit_item_locked(PlatWindow* w, ListViewState& s, POINT p, int* column, UINT* flags) {
  HeaderState* hs = header_of_locked(s);
  int32_t hh = header_height(w->style);
  if (column != nullptr) *column = -1;
  if (flags != nullptr) *flags = LVHT_NOWHERE;
  if (p.y < hh) return -1;
  int index = s.top + (p.y - hh) / kListViewRowHeight;
  if (index >= count_of(s) || hs == nullptr) return -1;
  int col = -1;
  // The columns start at -left because the cells are scrolled across: with widths 50 and 80 and
  // left 20, column 0 covers -20 to 29 and column 1 covers 30 to 109.
  for (int c = 0, x = -s.left; c < static_cast<int>(hs->items.size()); ++c) {
    int32_t wdt = hs->items[static_cast<size_t>(c)].width;
    if (p.x >= x && p.x < x + wdt) col = c;
    x += wdt;
  }
  bool full_row = (s.ex_style & LVS_EX_FULLROWSELECT) != 0;
  // Without LVS_EX_FULLROWSELECT an item is hit in column 0 alone. With it, another column counts
  // too, but not the space to the right of the last one.
  bool on_label = col == 0 || (full_row && col >= 0);
  if (column != nullptr) *column = col;
  if (!on_label) return -1;
  if (flags != nullptr) *flags = LVHT_ONITEMLABEL;
  return index;
}

// The text of a cell, asking the parent for a callback text.
std::string cell_text(HWND h, int index, int sub) {
  bool callback = false;
  {
    auto g = lock();
    ListViewState* s = state_locked<ListViewState>(h);
    if (s == nullptr || index < 0 || index >= count_of(*s)) return std::string();
    const LvItem& it = s->items[static_cast<size_t>(index)];
    if (sub < 0 || static_cast<size_t>(sub) >= it.texts.size()) return std::string();
    if (!it.callback[static_cast<size_t>(sub)]) return it.texts[static_cast<size_t>(sub)];
    callback = true;
  }
  if (!callback) return std::string();
  char buf[1024] = {};
  NMLVDISPINFOA di{};
  di.item.mask = LVIF_TEXT;
  di.item.iItem = index;
  di.item.iSubItem = sub;
  di.item.pszText = buf;
  di.item.cchTextMax = sizeof buf;
  notify_parent(h, &di.hdr, LVN_GETDISPINFOA, NotifyInfo{index, sub});
  const char* t = di.item.pszText;
  // The parent may write into buf or point pszText at a string of its own. A null pointer and the
  // callback marker, which is not a real address, both give an empty text.
  if (t == nullptr || t == LPSTR_TEXTCALLBACKA) return std::string();
  // The bounded length copes with a parent that filled buf to the end without a terminator. A
  // string of the parent's own must be terminated.
  return t == buf ? std::string(buf, strnlen(buf, sizeof buf)) : std::string(t);
}

// Sorts the items with a comparison the parent gives (called without the
// lock, any number of times, whatever it answers).
bool sort_items(HWND h, PFNLVCOMPARE compare, LPARAM sort_param, bool by_index) {
  if (compare == nullptr) return false;
  std::vector<LPARAM> keys;
  {
    auto g = lock();
    ListViewState* s = state_locked<ListViewState>(h);
    if (s == nullptr) return false;
    // The comparison gets the items' lParams for LVM_SORTITEMS, or their indices before the sort
    // for LVM_SORTITEMSEX.
    for (int i = 0; i < count_of(*s); ++i) keys.push_back(by_index ? i : s->items[static_cast<size_t>(i)].param);
  }
  size_t n = keys.size();
  std::vector<size_t> order(n);
  std::vector<size_t> tmp(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // A merge sort: stable, and sound with a comparison that is not.
  for (size_t width = 1; width < n; width *= 2) {
    // Merges neighbouring runs of width entries. With 5 items and width 1 the pairs are 0-1 and
    // 2-3; for lo 4 both mid and hi are cut to 5, so item 4 is simply copied over.
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi)
        tmp[k++] = compare(keys[order[a]], keys[order[b]], sort_param) <= 0 ? order[a++] : order[b++];
      while (a < mid) tmp[k++] = order[a++];
      while (b < hi) tmp[k++] = order[b++];
    }
    order.swap(tmp);
  }
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ListViewState* s = state_locked<ListViewState>(h);
  // The comparison may have sent messages that added or removed items. The order would then name
  // wrong or absent positions, so the sort is given up and the items stay as they are.
  if (w == nullptr || s == nullptr || s->items.size() != n) return false;
  std::vector<LvItem> sorted;
  sorted.reserve(n);
  // An item moves as a whole, state included, so selection and focus follow it to its new row.
  for (size_t i : order) sorted.push_back(std::move(s->items[i]));
  s->items.swap(sorted);
  touch_locked(w);
  return true;
}

// Adds the item under the lock and sends LVN_INSERTITEM after releasing it. The answer is the
// index actually used, which may differ from the one asked for, or -1 on failure.
LRESULT insert_item(HWND h, const LVITEMA* in) {
  if (in == nullptr || in->iSubItem != 0) return -1;
  int index = -1;
  LPARAM param = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr) return -1;
    LvItem it;
    fit_texts(it, static_cast<size_t>(column_count_locked(*s)));
    if ((in->mask & LVIF_TEXT) != 0) {
      // The callback marker must be recognised before pszText is read as a string, since it is not
      // a real address.
      it.callback[0] = in->pszText == LPSTR_TEXTCALLBACKA;
      if (!it.callback[0] && in->pszText != nullptr) it.texts[0] = in->pszText;
    }
    // Bits outside stateMask are dropped, so an insertion with LVIF_STATE but an empty mask
    // neither selects nor focuses.
    if ((in->mask & LVIF_STATE) != 0) it.state = in->state & in->stateMask;
    if ((in->mask & LVIF_PARAM) != 0) it.param = in->lParam;
    if ((in->mask & LVIF_IMAGE) != 0) it.image = in->iImage;
    if ((in->mask & LVIF_INDENT) != 0) it.indent = in->iIndent;
    // An index past the end appends and a negative one inserts at the front. A sorted list
    // discards this and finds its own place.
    index = std::clamp(in->iItem, 0, count_of(*s));
    if ((w->style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) != 0) {
      bool down = (w->style & LVS_SORTDESCENDING) != 0;
      // Scans for the first item that must come after the new one, ignoring case, so equal texts
      // keep their order of insertion: "b" added to "a" and "c" in ascending order stops at index
      // 1. With both sort styles set, descending wins.
      index = 0;
      while (index < count_of(*s)) {
        int c = compare_nocase(s->items[static_cast<size_t>(index)].texts[0], it.texts[0]);
        if (down ? c < 0 : c > 0) break;
        ++index;
      }
    }
    // Keeps the one-focus and single-selection rules by clearing the bits directly. Unlike
    // set_item_state, this sends no item-change notifications for the items that lose them.
    if ((it.state & LVIS_FOCUSED) != 0)
      for (LvItem& o : s->items) o.state &= ~LVIS_FOCUSED;
    if ((it.state & LVIS_SELECTED) != 0 && (w->style & LVS_SINGLESEL) != 0)
      for (LvItem& o : s->items) o.state &= ~LVIS_SELECTED;
    // Copied now for the notification, because the item is moved into the list on the next line.
    param = it.param;
    s->items.insert(s->items.begin() + index, std::move(it));
    if (s->mark >= index) ++s->mark;
    touch_locked(w);
  }
  NMLISTVIEW nm{};
  nm.iItem = index;
  nm.lParam = param;
  notify_parent(h, &nm.hdr, LVN_INSERTITEM, NotifyInfo{index});
  return index;
}

// Works out under the lock what really changes, then applies text and lParam through apply_change
// and the state through set_item_state, both without the lock. The parent can therefore see two
// pairs of notifications for one message.
bool set_item(HWND h, const LVITEMA* in) {
  if (in == nullptr) return false;
  Change c;
  UINT state_mask = 0;
  UINT state_value = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr || in->iItem < 0 || in->iItem >= count_of(*s)) return false;
    LvItem& it = s->items[static_cast<size_t>(in->iItem)];
    if (in->iSubItem != 0) {
      // Sub-items hold nothing but a text of their own: other mask bits are ignored, and a call
      // without LVIF_TEXT succeeds without doing anything.
      if (in->iSubItem < 0 || in->iSubItem >= column_count_locked(*s)) return false;
      if ((in->mask & LVIF_TEXT) == 0) return true;
      fit_texts(it, static_cast<size_t>(in->iSubItem) + 1);
      bool cb = in->pszText == LPSTR_TEXTCALLBACKA;
      it.callback[static_cast<size_t>(in->iSubItem)] = cb;
      it.texts[static_cast<size_t>(in->iSubItem)] =
          cb || in->pszText == nullptr ? std::string() : std::string(in->pszText);
      touch_locked(w);
      return true;
    }
    fit_texts(it, 1);
    c.index = in->iItem;
    c.old_state = c.new_state = it.state;
    c.old_param = c.new_param = it.param;
    if ((in->mask & LVIF_TEXT) != 0) {
      bool cb = in->pszText == LPSTR_TEXTCALLBACKA;
      std::string t = cb || in->pszText == nullptr ? std::string() : std::string(in->pszText);
      // A text equal to the stored one is not a change, so setting it again notifies nobody.
      // Turning an empty text into a callback text is one, though the stored string is empty both
      // times.
      if (cb != it.callback[0] || t != it.texts[0]) {
        c.changed |= LVIF_TEXT;
        c.set_text = true;
        c.text = std::move(t);
        c.text_callback = cb;
      }
    }
    if ((in->mask & LVIF_PARAM) != 0 && in->lParam != it.param) {
      c.changed |= LVIF_PARAM;
      c.new_param = in->lParam;
    }
    // Image and indent are stored at once and are not part of the change offered to the parent, so
    // a refusal below does not take them back.
    if ((in->mask & LVIF_IMAGE) != 0) it.image = in->iImage;
    if ((in->mask & LVIF_INDENT) != 0) it.indent = in->iIndent;
    if ((in->mask & LVIF_STATE) != 0) {
      // The state is kept for set_item_state, which knows the rules of single selection and focus
      // that apply_change does not enforce.
      state_mask = in->stateMask;
      state_value = in->state;
    }
  }
  // When the parent refuses the text or lParam, the state that came with it is not applied either.
  if (!apply_change(h, c)) return false;
  if (state_mask != 0) return set_item_state(h, in->iItem, state_value, state_mask);
  return true;
}

// LVN_DELETEITEM goes out while the item is still in the list, so the parent can read it and free
// what its lParam refers to. The lock is released for this, hence the second look at window and
// index before erasing.
bool delete_item(HWND h, int index) {
  LPARAM param = 0;
  {
    auto g = lock();
    ListViewState* s = state_locked<ListViewState>(h);
    if (s == nullptr || index < 0 || index >= count_of(*s)) return false;
    param = s->items[static_cast<size_t>(index)].param;
  }
  NMLISTVIEW nm{};
  nm.iItem = index;
  nm.lParam = param;
  notify_parent(h, &nm.hdr, LVN_DELETEITEM, NotifyInfo{index});
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ListViewState* s = state_locked<ListViewState>(h);
  if (w == nullptr || s == nullptr || index >= count_of(*s)) return false;
  s->items.erase(s->items.begin() + index);
  // The mark is dropped when its own item goes and moves up by one when an earlier item goes: mark
  // 5 becomes 4 after item 2 is deleted.
  if (s->mark == index) s->mark = -1;
  if (s->mark > index) --s->mark;
  // Leaves a valid row, or 0 for an empty list, until update_scroll works out the proper limit.
  s->top = std::max(0, std::min(s->top, count_of(*s) - 1));
  touch_locked(w);
  return true;
}

bool delete_all(HWND h) {
  NMLISTVIEW nm{};
  nm.iItem = -1;
  bool quiet = notify_parent(h, &nm.hdr, LVN_DELETEALLITEMS, NotifyInfo{-1}) != 0;
  if (!quiet) {
    // Deletes from the end, so the remaining items keep their indices. The count is asked again in
    // each round because the parent may add or remove items while it is told, and a failed
    // deletion ends the loop.
    for (;;) {
      int n = static_cast<int>(plat_send_message(h, LVM_GETITEMCOUNT, 0, 0));
      if (n <= 0 || !delete_item(h, n - 1)) break;
    }
  }
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ListViewState* s = state_locked<ListViewState>(h);
  if (w == nullptr || s == nullptr) return false;
  // Empties the list when the parent chose to be spared the single notifications, and removes
  // anything still left after the loop.
  s->items.clear();
  s->top = 0;
  s->mark = -1;
  touch_locked(w);
  return true;
}

// Copies a column's fields out (lock held).
bool get_column_locked(ListViewState& s, int col, LVCOLUMNA* out) {
  HeaderState* hs = header_of_locked(s);
  if (hs == nullptr || out == nullptr || col < 0 || col >= static_cast<int>(hs->items.size())) return false;
  const HdItem& c = hs->items[static_cast<size_t>(col)];
  // HDF_STRING, which the header stores along with the alignment, is masked off, so the caller
  // sees the alignment bits alone.
  if ((out->mask & LVCF_FMT) != 0) out->fmt = c.fmt & LVCFMT_JUSTIFYMASK;
  if ((out->mask & LVCF_WIDTH) != 0) out->cx = c.width;
  if ((out->mask & LVCF_TEXT) != 0) copy_text_out(c.text, out->pszText, out->cchTextMax);
  // Columns are not reordered, so sub-item and display order are both the column's index.
  if ((out->mask & LVCF_SUBITEM) != 0) out->iSubItem = col;
  if ((out->mask & LVCF_ORDER) != 0) out->iOrder = col;
  return true;
}

// The first switch holds the messages that may call the parent and so must run without the lock.
// The rest are answered below under one lock, and none of those cases may notify or send messages.
// A new message belongs in the half that fits it.
LRESULT list_message(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case LVM_INSERTITEMA:
      return insert_item(h, reinterpret_cast<const LVITEMA*>(lp));
    case LVM_SETITEMA:
      return set_item(h, reinterpret_cast<const LVITEMA*>(lp)) ? 1 : 0;
    case LVM_SETITEMTEXTA: {
      const auto* in = reinterpret_cast<const LVITEMA*>(lp);
      if (in == nullptr) return 0;
      // The item index comes in wp and not in the caller's structure, so a fresh one is built with
      // LVIF_TEXT alone in its mask; stray mask bits of the caller have no effect.
      LVITEMA it{};
      it.mask = LVIF_TEXT;
      it.iItem = static_cast<int32_t>(wp);
      it.iSubItem = in->iSubItem;
      it.pszText = in->pszText;
      return set_item(h, &it) ? 1 : 0;
    }
    case LVM_SETITEMSTATE: {
      const auto* in = reinterpret_cast<const LVITEMA*>(lp);
      if (in == nullptr) return 0;
      // An index of -1 means all items. The answer is then 1 even if the parent refused some of
      // the changes.
      if (static_cast<intptr_t>(wp) == -1) {
        int n = static_cast<int>(plat_send_message(h, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) set_item_state(h, i, in->state, in->stateMask);
        return 1;
      }
      return set_item_state(h, static_cast<int>(wp), in->state, in->stateMask) ? 1 : 0;
    }
    case LVM_GETITEMA: {
      auto* out = reinterpret_cast<LVITEMA*>(lp);
      if (out == nullptr) return 0;
      bool want_text = (out->mask & LVIF_TEXT) != 0;
      {
        auto g = lock();
        ListViewState* s = state_locked<ListViewState>(h);
        if (s == nullptr || out->iItem < 0 || out->iItem >= count_of(*s)) return 0;
        const LvItem& it = s->items[static_cast<size_t>(out->iItem)];
        // Sub-item 0 is accepted even when there are no columns; others must have a column.
        if (out->iSubItem != 0 && (out->iSubItem < 0 || out->iSubItem >= column_count_locked(*s))) return 0;
        if ((out->mask & LVIF_STATE) != 0) out->state = it.state & out->stateMask;
        if ((out->mask & LVIF_PARAM) != 0) out->lParam = it.param;
        if ((out->mask & LVIF_IMAGE) != 0) out->iImage = it.image;
        if ((out->mask & LVIF_INDENT) != 0) out->iIndent = it.indent;
      }
      // The text is fetched after the lock is released, because cell_text may have to ask the
      // parent for it.
      if (want_text) copy_text_out(cell_text(h, out->iItem, out->iSubItem), out->pszText, out->cchTextMax);
      return 1;
    }
    case LVM_GETITEMTEXTA: {
      auto* out = reinterpret_cast<LVITEMA*>(lp);
      if (out == nullptr) return 0;
      return copy_text_out(cell_text(h, static_cast<int>(wp), out->iSubItem), out->pszText, out->cchTextMax);
    }
    case LVM_DELETEITEM:
      return delete_item(h, static_cast<int>(wp)) ? 1 : 0;
    case LVM_DELETEALLITEMS:
      return delete_all(h) ? 1 : 0;
    case LVM_SORTITEMS:
      return sort_items(h, reinterpret_cast<PFNLVCOMPARE>(lp), static_cast<LPARAM>(wp), false) ? 1 : 0;
    case LVM_SORTITEMSEX:
      return sort_items(h, reinterpret_cast<PFNLVCOMPARE>(lp), static_cast<LPARAM>(wp), true) ? 1 : 0;
    default:
      break;
  }
  auto g = lock();
  PlatWindow* w = live_locked(h);
  ListViewState* s = state_locked<ListViewState>(h);
  if (w == nullptr || s == nullptr) return 0;
  HeaderState* hs = header_of_locked(*s);
  int ncols = hs != nullptr ? static_cast<int>(hs->items.size()) : 0;
  switch (m) {
    case LVM_GETITEMCOUNT:
      return count_of(*s);
    case LVM_GETSELECTEDCOUNT:
      return std::count_if(s->items.begin(), s->items.end(),
                           [](const LvItem& it) { return (it.state & LVIS_SELECTED) != 0; });
    case LVM_GETITEMSTATE:
      if (wp >= s->items.size()) return 0;
      return s->items[wp].state & static_cast<UINT>(lp);
    case LVM_GETNEXTITEM: {
      auto start = static_cast<intptr_t>(wp);
      UINT flags = static_cast<UINT>(lp);
      int step = (flags & LVNI_ABOVE) != 0 ? -1 : 1;
      // The search leaves out the start item; -1 starts at the first item, or at the last with
      // LVNI_ABOVE. With items 1 and 4 selected, start 1 and LVNI_SELECTED give 4.
      int i = start < 0 ? ((flags & LVNI_ABOVE) != 0 ? count_of(*s) - 1 : 0) : static_cast<int>(start) + step;
      UINT want = flags & (LVNI_SELECTED | LVNI_FOCUSED);
      for (; i >= 0 && i < count_of(*s); i += step) {
        UINT st = s->items[static_cast<size_t>(i)].state;
        if (((want & LVNI_SELECTED) == 0 || (st & LVIS_SELECTED) != 0) &&
            ((want & LVNI_FOCUSED) == 0 || (st & LVIS_FOCUSED) != 0))
          return i;
      }
      return -1;
    }
    case LVM_FINDITEMA: {
      const auto* fi = reinterpret_cast<const LVFINDINFOA*>(lp);
      if (fi == nullptr || count_of(*s) == 0) return -1;
      auto start = static_cast<intptr_t>(wp);
      int first = start < 0 ? 0 : static_cast<int>(start) + 1;
      int n = count_of(*s);
      // Without LVFI_WRAP the search covers the items after the start; with it, all n, the start
      // item last. For n 5 and start 3, the first form looks at item 4, the second at 4, 0, 1, 2
      // and 3.
      int limit = (fi->flags & LVFI_WRAP) != 0 ? n : n - std::min(first, n);
      for (int k = 0; k < limit; ++k) {
        int i = (first + k) % n;
        const LvItem& it = s->items[static_cast<size_t>(i)];
        // A search by lParam takes precedence over one by text. Texts are compared without regard
        // to case, as a prefix with LVFI_PARTIAL and whole otherwise; a callback text counts as
        // empty.
        if ((fi->flags & LVFI_PARAM) != 0) {
          if (it.param == fi->lParam) return i;
        } else if ((fi->flags & (LVFI_STRING | LVFI_PARTIAL)) != 0 && fi->psz != nullptr) {
          bool match = (fi->flags & LVFI_PARTIAL) != 0 ? starts_nocase(it.texts[0], fi->psz)
                                                       : compare_nocase(it.texts[0], fi->psz) == 0;
          if (match) return i;
        }
      }
      return -1;
    }
    case LVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (r == nullptr || wp >= s->items.size()) return 0;
      // On entry left holds the LVIR_* code for the part wanted, so it must be read before the
      // rectangle is written.
      int code = r->left;
      int32_t y = header_height(w->style) + (static_cast<int>(wp) - s->top) * kListViewRowHeight;
      int32_t right = hs != nullptr ? total_width(*hs) : 0;
      // The label is as wide as the first column; other codes get the width of all columns.
      // Without a header the width is 0.
      if (code == LVIR_LABEL && hs != nullptr && !hs->items.empty()) right = hs->items[0].width;
      *r = {-s->left, y, right - s->left, y + kListViewRowHeight};
      return 1;
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
      auto* hi = reinterpret_cast<LVHITTESTINFO*>(lp);
      if (hi == nullptr) return -1;
      int col = -1;
      UINT flags = 0;
      int i = hit_item_locked(w, *s, hi->pt, &col, &flags);
      // hit_item_locked accepts column 0, or the full row with that style. A sub-item test takes
      // any column, so the row is worked out again here from the column already found.
      if (m == LVM_SUBITEMHITTEST && i < 0) {
        int32_t hh = header_height(w->style);
        int row = hi->pt.y >= hh ? s->top + (hi->pt.y - hh) / kListViewRowHeight : -1;
        if (row >= 0 && row < count_of(*s) && col >= 0) {
          i = row;
          flags = LVHT_ONITEMLABEL;
        }
      }
      hi->flags = flags;
      hi->iItem = i;
      // A miss reports sub-item 0; the caller has to look at iItem to tell it from a hit on the
      // first column.
      hi->iSubItem = std::max(0, col);
      return i;
    }
    case LVM_ENSUREVISIBLE:
      if (wp >= s->items.size()) return 0;
      ensure_visible_locked(w, *s, static_cast<int>(wp));
      touch_locked(w);
      return 1;
    case LVM_SCROLL: {
      // Across by pixels, down by whole rows.
      s->left = std::max<int32_t>(0, s->left + static_cast<int32_t>(static_cast<intptr_t>(wp)));
      // The pixel distance is cut to whole rows: with rows of 18, a distance of 40 scrolls 2 rows
      // and 10 scrolls none. Only the start is guarded here; update_scroll applies the limit at
      // the end.
      s->top = std::max(0, s->top + static_cast<int>(lp / kListViewRowHeight));
      touch_locked(w);
      return 1;
    }
    case LVM_GETTOPINDEX:
      return s->top;
    case LVM_GETCOUNTPERPAGE:
      return rows_per_page_locked(w);
    case LVM_SETITEMCOUNT:
      // Merely a hint that reserves memory; no items are made. The limit of 1,048,576 keeps a huge
      // count from asking for that much at once.
      s->items.reserve(std::min<WPARAM>(wp, 1u << 20));
      return 1;
    case LVM_REDRAWITEMS:
    case LVM_UPDATE:
      touch_locked(w);
      return 1;
    case LVM_GETSELECTIONMARK:
      return s->mark;
    case LVM_SETSELECTIONMARK: {
      int old = s->mark;
      s->mark = static_cast<int>(lp);
      return old;
    }
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      uint32_t old = s->ex_style;
      // A mask of 0 replaces all extended styles. Otherwise bits outside the mask keep their
      // value, so one style can be switched without knowing the others.
      uint32_t mask = wp == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(wp);
      s->ex_style = (s->ex_style & ~mask) | (static_cast<uint32_t>(lp) & mask);
      touch_locked(w);
      return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return s->ex_style;
    case LVM_GETSTRINGWIDTHA:
      return lp != 0 ? text_width(reinterpret_cast<const char*>(lp)) : 0;
    case LVM_GETHEADER:
      return reinterpret_cast<LRESULT>(s->header);
    case LVM_INSERTCOLUMNA: {
      const auto* in = reinterpret_cast<const LVCOLUMNA*>(lp);
      if (in == nullptr || hs == nullptr) return -1;
      int col = static_cast<int>(std::min<WPARAM>(wp, static_cast<WPARAM>(ncols)));
      HdItem c;
      if ((in->mask & LVCF_TEXT) != 0 && in->pszText != nullptr) c.text = in->pszText;
      if ((in->mask & LVCF_WIDTH) != 0) c.width = std::max(0, in->cx);
      // The first column is always left-aligned.
      if ((in->mask & LVCF_FMT) != 0 && col != 0) c.fmt = (in->fmt & LVCFMT_JUSTIFYMASK) | HDF_STRING;
      hs->items.insert(hs->items.begin() + col, std::move(c));
      // The texts must move with the columns, or the cells right of the new column would show
      // their neighbour's text.
      for (LvItem& it : s->items) {
        fit_texts(it, static_cast<size_t>(ncols));
        // The first column of a list adopts entry 0, which items already have. Texts added before
        // there were columns thus appear in it instead of being pushed to column 1.
        if (ncols > 0 || col > 0) {
          it.texts.insert(it.texts.begin() + std::min<size_t>(col, it.texts.size()), std::string());
          it.callback.insert(it.callback.begin() + std::min<size_t>(col, it.callback.size()), false);
        }
      }
      touch_locked(w);
      // Both windows are marked: the header shows the column's title and the list its cells.
      touch_locked(live_locked(s->header));
      return col;
    }
    case LVM_DELETECOLUMN: {
      if (hs == nullptr || wp >= static_cast<WPARAM>(ncols)) return 0;
      hs->items.erase(hs->items.begin() + static_cast<int>(wp));
      for (LvItem& it : s->items) {
        if (wp < it.texts.size()) {
          it.texts.erase(it.texts.begin() + static_cast<int>(wp));
          it.callback.erase(it.callback.begin() + static_cast<int>(wp));
        }
        // Deleting the last remaining column erases entry 0 as well; this puts back an empty one,
        // so the item keeps the entry other code reads unchecked.
        fit_texts(it, 1);
      }
      touch_locked(w);
      touch_locked(live_locked(s->header));
      return 1;
    }
    case LVM_GETCOLUMNA:
      return get_column_locked(*s, static_cast<int>(wp), reinterpret_cast<LVCOLUMNA*>(lp)) ? 1 : 0;
    case LVM_SETCOLUMNA: {
      const auto* in = reinterpret_cast<const LVCOLUMNA*>(lp);
      if (in == nullptr || hs == nullptr || wp >= static_cast<WPARAM>(ncols)) return 0;
      HdItem& c = hs->items[wp];
      if ((in->mask & LVCF_TEXT) != 0) c.text = in->pszText != nullptr ? in->pszText : "";
      if ((in->mask & LVCF_WIDTH) != 0) c.width = std::max(0, in->cx);
      if ((in->mask & LVCF_FMT) != 0 && wp != 0) c.fmt = (in->fmt & LVCFMT_JUSTIFYMASK) | HDF_STRING;
      touch_locked(w);
      touch_locked(live_locked(s->header));
      return 1;
    }
    case LVM_GETCOLUMNWIDTH:
      if (hs == nullptr || wp >= static_cast<WPARAM>(ncols)) return 0;
      return hs->items[wp].width;
    case LVM_SETCOLUMNWIDTH: {
      if (hs == nullptr || wp >= static_cast<WPARAM>(ncols)) return 0;
      int col = static_cast<int>(wp);
      // The width is a signed 16-bit value in the low word. Without the sign the negative LVSCW_*
      // codes would look like widths of about 65,000 pixels.
      auto cx = static_cast<int32_t>(static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lp))));
      if (cx == LVSCW_AUTOSIZE || cx == LVSCW_AUTOSIZE_USEHEADER) {
        cx = autosize_width_locked(*s, w, *hs, col, cx == LVSCW_AUTOSIZE_USEHEADER);
      }
      hs->items[static_cast<size_t>(col)].width = std::max(0, cx);
      touch_locked(w);
      touch_locked(live_locked(s->header));
      return 1;
    }
    default:
      return 0;
  }
}

// Moves the header left by the pixels scrolled across and makes it wider by as much, so that it
// still reaches the right edge: a client width of 300 with left 40 gives x -40 and width 340. The
// lock is released before the window is moved.
void place_header(HWND h) {
  HWND header = nullptr;
  int32_t left = 0;
  int32_t width = 0;
  int32_t height = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr) return;
    header = s->header;
    left = s->left;
    width = client_size_locked(w).cx + left;
    height = header_height(w->style);
  }
  // The handle is null until WM_CREATE has stored it, and a WM_SIZE may come before that.
  if (header != nullptr) plat_move_window(header, -left, 0, width, height, false);
}

// Shows the scroll bars the rows and columns need and keeps the top row and
// the pixels scrolled across inside what can be scrolled; then places the
// header. The bars' WM_SIZE comes back here while it sets them and is let
// pass.
void update_scroll(HWND h) {
  SCROLLINFO down{static_cast<UINT>(sizeof(SCROLLINFO)), SIF_ALL, 0, 0, 0, 0, 0};
  SCROLLINFO across = down;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr || s->scrolling) return;
    HeaderState* hs = header_of_locked(*s);
    const int32_t bar_w = plat_system_metric(SM_CXVSCROLL);
    const int32_t bar_h = plat_system_metric(SM_CYHSCROLL);
    const SIZE c = client_size_locked(w);
    // The client area without the bars shown now.
    const int32_t full_w = c.cx + (w->bars[SB_VERT].shown ? bar_w : 0);
    // Adding back the bars shown now makes the result independent of them. Otherwise a bar could
    // take the very room whose lack is the reason for showing it.
    const int32_t full_h = c.cy + (w->bars[SB_HORZ].shown ? bar_h : 0);
    const int32_t hh = header_height(w->style);
    const int32_t total = hs != nullptr ? total_width(*hs) : 0;
    const int n = count_of(*s);
    // Worked out in 64 bits, so that a very long list does not overflow the product.
    const int64_t rows_h = static_cast<int64_t>(n) * kListViewRowHeight;
    // Each bar takes room from the other direction. With 200 by 100 pixels, bars of 16, a header
    // of 20, rows 80 high in all and columns 210 wide, the rows just fit, but the bar across
    // leaves 64 for them, so both bars are needed. No third test is required: a narrower client
    // still needs the bar across.
    bool need_down = rows_h > full_h - hh;
    const bool need_across = total > full_w - (need_down ? bar_w : 0);
    if (need_across && !need_down) need_down = rows_h > full_h - hh - bar_h;
    // Taken from the bars decided on above and not from the present client size, which changes
    // only once the bars are set below.
    const int32_t width = std::max(0, full_w - (need_down ? bar_w : 0));
    const int32_t height = full_h - (need_across ? bar_h : 0);
    const int page = std::max(1, (height - hh) / kListViewRowHeight);
    const int top = std::clamp(s->top, 0, std::max(0, n - page));
    // For columns 500 wide in all and a width of 300, left can be at most 200; when the columns
    // fit it goes back to 0.
    const int32_t left = std::clamp<int32_t>(s->left, 0, std::max(0, total - width));
    if (top != s->top || left != s->left) touch_locked(w);
    s->top = top;
    s->left = left;
    down.nMax = std::max(0, n - 1);
    down.nPage = static_cast<UINT>(page);
    down.nPos = s->top;
    // In pixels with the last value included: a total of 500 gives 0 to 499, and with a page of
    // 300 the furthest position is 200, in agreement with the clamp above.
    across.nMax = std::max(0, total - 1);
    across.nPage = static_cast<UINT>(width);
    across.nPos = s->left;
    s->scrolling = true;
  }
  plat_set_scroll_info(h, SB_VERT, down);
  plat_set_scroll_info(h, SB_HORZ, across);
  {
    auto g = lock();
    // Cleared before place_header runs and through a fresh lookup, as the window may have gone
    // while the bars were set.
    if (ListViewState* s = state_locked<ListViewState>(h)) s->scrolling = false;
  }
  place_header(h);
}

// An action on a scroll bar, or a turn of the wheel (in rows down, in
// scroll steps across).
void scroll_by_user(HWND h, UINT m, WPARAM wp) {
  const bool across = m == WM_HSCROLL || m == WM_MOUSEHWHEEL;
  SCROLLINFO si{static_cast<UINT>(sizeof(SCROLLINFO)), SIF_ALL, 0, 0, 0, 0, 0};
  // Starts from what the bar holds, which update_scroll has kept in step with the rows and
  // columns. If it cannot be read, nothing scrolls.
  if (!plat_get_scroll_info(h, across ? SB_HORZ : SB_VERT, si)) return;
  const int32_t to = plat_scroll_message_target(si, m, wp, across ? kListViewScrollStep : 1);
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr) return;
    (across ? s->left : s->top) = to;
    touch_locked(w);
  }
  // Puts the new position inside the limits, moves the bar and shifts the header along when the
  // list was scrolled across.
  update_scroll(h);
}

void notify_click(HWND h, UINT code, int index, int col, POINT p) {
  NMITEMACTIVATE nm{};
  nm.iItem = index;
  // A column of -1, for a click beside the columns, is reported as sub-item 0; iItem stays -1 when
  // no item was hit.
  nm.iSubItem = std::max(0, col);
  nm.ptAction = p;
  notify_parent(h, &nm.hdr, code, NotifyInfo{index, std::max(0, col)});
}

// Calls the parent at several points, so it holds the lock just for the hit test and gets the rest
// through messages. update_scroll is left to listview_proc.
LRESULT mouse_or_key(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  bool ctrl = (plat_key_state(VK_CONTROL) & kKeyDown) != 0;
  bool shift = (plat_key_state(VK_SHIFT) & kKeyDown) != 0;
  if (m == WM_KEYDOWN) {
    NMLVKEYDOWN kd{};
    kd.wVKey = static_cast<uint16_t>(wp);
    // The parent is told first and its answer is not used. Focus, count and page are read
    // afterwards, so changes its handler makes to the list are taken into account.
    notify_parent(h, &kd.hdr, LVN_KEYDOWN);
    int focus = static_cast<int>(plat_send_message(h, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    int n = static_cast<int>(plat_send_message(h, LVM_GETITEMCOUNT, 0, 0));
    int page = static_cast<int>(plat_send_message(h, LVM_GETCOUNTPERPAGE, 0, 0));
    int next = -1;
    switch (wp) {
      // With no focused item focus is -1, and both VK_UP and VK_DOWN lead to item 0. Paging stops
      // at the ends: focus 3 with a page of 10 and 8 items gives 7.
      case VK_UP:
        next = std::max(0, focus - 1);
        break;
      case VK_DOWN:
        next = std::min(n - 1, focus + 1);
        break;
      case VK_HOME:
        next = 0;
        break;
      case VK_END:
        next = n - 1;
        break;
      case VK_PRIOR:
        next = std::max(0, focus - page);
        break;
      case VK_NEXT:
        next = std::min(n - 1, focus + page);
        break;
      case VK_SPACE:
        if (ctrl && focus >= 0) user_select(h, focus, true, false);
        return 0;
      case VK_RETURN: {
        NMHDR hdr{};
        notify_parent(h, &hdr, NM_RETURN);
        // Return activates the focused item after NM_RETURN. There is no mouse position, so the
        // point is 0, 0.
        if (focus >= 0) notify_click(h, LVN_ITEMACTIVATE, focus, 0, POINT{0, 0});
        return 0;
      }
      default:
        return 0;
    }
    // In an empty list the keys give -1 or 0; both are dropped here.
    if (n > 0 && next >= 0) {
      if (ctrl) {
        // With Ctrl the keys move the focus and leave the selection alone, so that Ctrl+Space can
        // then toggle single items.
        set_item_state(h, next, LVIS_FOCUSED, LVIS_FOCUSED);
      } else {
        user_select(h, next, false, shift);
      }
    }
    return 0;
  }
  POINT p = mouse_point(lp);
  int index = -1;
  int col = -1;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    if (w == nullptr || s == nullptr) return 0;
    index = hit_item_locked(w, *s, p, &col, nullptr);
  }
  switch (m) {
    case WM_LBUTTONDOWN:
      plat_set_focus(h);
      user_select(h, index, ctrl, shift);
      return 0;
    case WM_LBUTTONUP:
      // The click is reported on release with the item under the pointer at that moment, which
      // need not be the one that was pressed.
      notify_click(h, NM_CLICK, index, col, p);
      return 0;
    case WM_LBUTTONDBLCLK:
      notify_click(h, NM_DBLCLK, index, col, p);
      if (index >= 0) notify_click(h, LVN_ITEMACTIVATE, index, col, p);
      return 0;
    case WM_RBUTTONDOWN: {
      plat_set_focus(h);
      // A right press on a selected item leaves the whole selection in place, so a menu can act on
      // all of it. On empty space the call below clears the selection.
      bool selected = index >= 0 && (plat_send_message(h, LVM_GETITEMSTATE, static_cast<WPARAM>(index), LVIS_SELECTED) &
                                     LVIS_SELECTED) != 0;
      if (!selected) user_select(h, index, false, false);
      return 0;
    }
    case WM_RBUTTONUP:
      notify_click(h, NM_RCLICK, index, col, p);
      // The default procedure gets this message too, since on Windows that is what turns a
      // right-button release into WM_CONTEXTMENU.
      return plat_def_window_proc(h, m, wp, lp);
    case WM_RBUTTONDBLCLK:
      notify_click(h, NM_RDBLCLK, index, col, p);
      return 0;
    default:
      return 0;
  }
}

// The header's notifications reach the list view, which acts on them and
// passes them on to its parent.
LRESULT header_notified(HWND h, NMHDR* hdr) {
  if (hdr == nullptr) return 0;
  uint32_t style = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ListViewState* s = state_locked<ListViewState>(h);
    // Notifications from another window are answered with 0 and not passed on. This check comes
    // before the cast below, which holds for the header's own notifications.
    if (w == nullptr || s == nullptr || hdr->hwndFrom != s->header) return 0;
    style = w->style;
  }
  auto* nh = reinterpret_cast<NMHEADERA*>(hdr);
  HWND parent = nullptr;
  {
    auto g = lock();
    parent = parent_of_locked(h);
  }
  if (parent == nullptr) return 0;
  int column = nh->iItem;
  UINT code = hdr->code;
  LRESULT r = notify_from(hdr->hwndFrom, parent, hdr, code, NotifyInfo{column, column});
  // The header's own click has been passed on by now, so the parent sees HDN_ITEMCLICK first and
  // LVN_COLUMNCLICK second. No item is involved, hence iItem -1.
  if (code == HDN_ITEMCLICKA && (style & LVS_NOSORTHEADER) == 0) {
    NMLISTVIEW nm{};
    nm.iItem = -1;
    nm.iSubItem = column;
    notify_parent(h, &nm.hdr, LVN_COLUMNCLICK, NotifyInfo{-1, column});
  }
  return r;
}

// --- Header control -----------------------------------------------------------------------

// The column under x and whether x is on its right divider (lock held).
int header_hit_locked(const HeaderState& hs, int32_t x, bool* divider);

// The same for the point of a mouse message; -1 for a header that is gone.
int header_hit(HWND h, LPARAM lp, bool* divider) {
  auto g = lock();
  HeaderState* hs = state_locked<HeaderState>(h);
  *divider = false;
  // x needs no correction for scrolling, because the header window itself is moved left by the
  // pixels scrolled across.
  return hs != nullptr ? header_hit_locked(*hs, mouse_point(lp).x, divider) : -1;
}

int header_hit_locked(const HeaderState& hs, int32_t x, bool* divider) {
  *divider = false;
  int32_t left = 0;
  for (int i = 0; i < static_cast<int>(hs.items.size()); ++i) {
    int32_t right = left + hs.items[static_cast<size_t>(i)].width;
    // The divider is tested before the column's body and the columns from left to right, so the
    // first pixels of a column belong to the divider on its left. For widths 100 and 50, x 102 is
    // the divider of column 0 and x 104 the body of column 1.
    if (x >= right - kDividerSlack && x <= right + kDividerSlack) {
      *divider = true;
      return i;
    }
    if (x >= left && x < right) return i;
    left = right;
  }
  return -1;
}

// A header notification to the header's parent. Inside a list view it is a
// hop the log leaves out: the list view passes it on, and that is logged.
LRESULT header_notify(HWND h, UINT code, int item, int button, HDITEMA* pitem) {
  // The button and pitem go out as given; pitem is not const, so what the parent writes into it is
  // seen by the caller. The lock is held just to look at the parent.
  NMHEADERA nm{};
  nm.iItem = item;
  nm.iButton = button;
  nm.pitem = pitem;
  NotifyInfo info{item, item};
  {
    auto g = lock();
    PlatWindow* p = live_locked(parent_of_locked(h));
    info.logged = p == nullptr || !p->control || p->control->kind != ControlKind::ListView;
  }
  return notify_parent(h, &nm.hdr, code, info);
}

// A width set by the user, with HDN_ITEMCHANGING / HDN_ITEMCHANGED.
void header_set_width(HWND h, int item, int32_t width) {
  HDITEMA hi{};
  hi.mask = HDI_WIDTH;
  hi.cxy = width;
  // The parent is asked before anything is stored, and a non-zero answer leaves the old width. The
  // column is looked up again afterwards because the handler may have removed it.
  if (header_notify(h, HDN_ITEMCHANGINGA, item, 0, &hi) != 0) return;
  {
    auto g = lock();
    HeaderState* hs = state_locked<HeaderState>(h);
    if (hs == nullptr || item >= static_cast<int>(hs->items.size())) return;
    hs->items[static_cast<size_t>(item)].width = std::max(0, width);
    touch_locked(live_locked(h));
    HWND parent = parent_of_locked(h);
    // The parent is marked as well, as a list view draws its cells by these widths. Its scroll
    // bars follow from the HDN_ITEMCHANGED below, on which listview_proc calls update_scroll.
    touch_locked(live_locked(parent));
  }
  header_notify(h, HDN_ITEMCHANGEDA, item, 0, &hi);
}

}  // namespace

namespace ui {

LRESULT header_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      state_locked<HeaderState>(h);
      break;
    }
    case WM_LBUTTONDOWN: {
      bool divider = false;
      int item = -1;
      {
        auto g = lock();
        HeaderState* hs = state_locked<HeaderState>(h);
        if (hs == nullptr) return 0;
        item = header_hit_locked(*hs, mouse_point(lp).x, &divider);
        if (item < 0) return 0;
        // The drag starts from the present width, which HDN_BEGINTRACK reports to the parent.
        if (divider) hs->track_width = hs->items[static_cast<size_t>(item)].width;
      }
      if (divider) {
        HDITEMA hi{};
        hi.mask = HDI_WIDTH;
        hi.cxy = 0;
        {
          auto g = lock();
          HeaderState* hs = state_locked<HeaderState>(h);
          if (hs != nullptr) hi.cxy = hs->track_width;
        }
        // A refused drag ends here, before the mouse is captured or tracking is set, so later
        // moves are ignored.
        if (header_notify(h, HDN_BEGINTRACKA, item, 0, &hi) != 0) return 0;
      }
      // The capture lets the header follow the mouse outside its window. It is also taken for a
      // plain press, so that the release arrives wherever it happens.
      plat_set_capture(h);
      auto g = lock();
      HeaderState* hs = state_locked<HeaderState>(h);
      if (hs == nullptr) return 0;
      if (divider) {
        hs->tracking = item;
      } else {
        hs->pressed = item;
      }
      return 0;
    }
    case WM_MOUSEMOVE: {
      int item = -1;
      HDITEMA hi{};
      hi.mask = HDI_WIDTH;
      {
        auto g = lock();
        HeaderState* hs = state_locked<HeaderState>(h);
        if (hs == nullptr || hs->tracking < 0) return 0;
        item = hs->tracking;
        // The width is the distance from the column's left edge: a column starting at 120 with the
        // pointer at 200 would be 80 wide, and with the pointer at 95 it is 0. The parent is told
        // through HDN_TRACK, but the column is not changed yet.
        hs->track_width = std::max(0, mouse_point(lp).x - column_left(*hs, item));
        hi.cxy = hs->track_width;
      }
      header_notify(h, HDN_TRACKA, item, 0, &hi);
      return 0;
    }
    case WM_LBUTTONUP: {
      int tracking = -1;
      int pressed = -1;
      int32_t width = 0;
      bool divider = false;
      int under = -1;
      {
        auto g = lock();
        HeaderState* hs = state_locked<HeaderState>(h);
        if (hs == nullptr) return 0;
        tracking = hs->tracking;
        pressed = hs->pressed;
        // The drag is ended in the state before anybody is notified, so a mouse message handled
        // meanwhile does not go on with it.
        hs->tracking = hs->pressed = -1;
        if (tracking >= 0) width = std::max(0, mouse_point(lp).x - column_left(*hs, tracking));
        under = header_hit_locked(*hs, mouse_point(lp).x, &divider);
      }
      plat_release_capture();
      if (tracking >= 0) {
        HDITEMA hi{};
        hi.mask = HDI_WIDTH;
        hi.cxy = width;
        header_notify(h, HDN_ENDTRACKA, tracking, 0, &hi);
        // The width is read back from hi, so a value the parent wrote there during HDN_ENDTRACK is
        // the one applied. header_set_width then asks once more with HDN_ITEMCHANGING.
        header_set_width(h, tracking, hi.cxy);
      } else if (pressed >= 0 && under == pressed && !divider) {
        // A click counts only when the button is released over the column it was pressed on and
        // off its divider; dragging away cancels it.
        header_notify(h, HDN_ITEMCLICKA, pressed, 0, nullptr);
      }
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      bool divider = false;
      int item = header_hit(h, lp, &divider);
      if (item >= 0) header_notify(h, divider ? HDN_DIVIDERDBLCLICKA : HDN_ITEMDBLCLICKA, item, 0, nullptr);
      return 0;
    }
    default:
      break;
  }
  if (m < HDM_GETITEMCOUNT || m > HDM_GETITEMRECT) return plat_def_window_proc(h, m, wp, lp);
  // Handled apart from the other header messages, because it notifies the parent before and after
  // the change and so cannot run under the lock taken below.
  if (m == HDM_SETITEMA) {
    auto* in = reinterpret_cast<HDITEMA*>(lp);
    if (in == nullptr) return 0;
    if (header_notify(h, HDN_ITEMCHANGINGA, static_cast<int>(wp), 0, in) != 0) return 0;
    {
      auto g = lock();
      HeaderState* hs = state_locked<HeaderState>(h);
      // Checked after the parent has answered, since its handler may have removed the column or
      // the header.
      if (hs == nullptr || wp >= hs->items.size()) return 0;
      HdItem& it = hs->items[wp];
      if ((in->mask & HDI_WIDTH) != 0) it.width = std::max(0, in->cxy);
      if ((in->mask & HDI_TEXT) != 0) it.text = in->pszText != nullptr ? in->pszText : "";
      if ((in->mask & HDI_FORMAT) != 0) it.fmt = in->fmt;
      if ((in->mask & HDI_LPARAM) != 0) it.param = in->lParam;
      touch_locked(live_locked(h));
      touch_locked(live_locked(parent_of_locked(h)));
    }
    header_notify(h, HDN_ITEMCHANGEDA, static_cast<int>(wp), 0, in);
    return 1;
  }
  auto g = lock();
  PlatWindow* w = live_locked(h);
  HeaderState* hs = state_locked<HeaderState>(h);
  if (w == nullptr || hs == nullptr) return 0;
  int n = static_cast<int>(hs->items.size());
  switch (m) {
    case HDM_GETITEMCOUNT:
      return n;
    case HDM_INSERTITEMA: {
      const auto* in = reinterpret_cast<const HDITEMA*>(lp);
      if (in == nullptr) return -1;
      // An index past the end appends. Fields not named in the mask keep the defaults of HdItem:
      // no text, width 0, left-aligned.
      int at = static_cast<int>(std::min<WPARAM>(wp, static_cast<WPARAM>(n)));
      HdItem it;
      if ((in->mask & HDI_WIDTH) != 0) it.width = std::max(0, in->cxy);
      if ((in->mask & HDI_TEXT) != 0 && in->pszText != nullptr) it.text = in->pszText;
      if ((in->mask & HDI_FORMAT) != 0) it.fmt = in->fmt;
      if ((in->mask & HDI_LPARAM) != 0) it.param = in->lParam;
      hs->items.insert(hs->items.begin() + at, std::move(it));
      touch_locked(w);
      return at;
    }
    case HDM_DELETEITEM:
      if (wp >= static_cast<WPARAM>(n)) return 0;
      hs->items.erase(hs->items.begin() + static_cast<int>(wp));
      touch_locked(w);
      return 1;
    case HDM_GETITEMA: {
      auto* out = reinterpret_cast<HDITEMA*>(lp);
      if (out == nullptr || wp >= static_cast<WPARAM>(n)) return 0;
      const HdItem& it = hs->items[wp];
      if ((out->mask & HDI_WIDTH) != 0) out->cxy = it.width;
      if ((out->mask & HDI_TEXT) != 0) copy_text_out(it.text, out->pszText, out->cchTextMax);
      if ((out->mask & HDI_FORMAT) != 0) out->fmt = it.fmt;
      if ((out->mask & HDI_LPARAM) != 0) out->lParam = it.param;
      if ((out->mask & HDI_ORDER) != 0) out->iOrder = static_cast<int32_t>(wp);
      return 1;
    }
    case HDM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (r == nullptr || wp >= static_cast<WPARAM>(n)) return 0;
      int32_t left = column_left(*hs, static_cast<int>(wp));
      *r = {left, 0, left + hs->items[wp].width, client_size_locked(w).cy};
      return 1;
    }
    case HDM_HITTEST: {
      auto* hi = reinterpret_cast<HDHITTESTINFO*>(lp);
      if (hi == nullptr) return -1;
      bool divider = false;
      int i = header_hit_locked(*hs, hi->pt.x, &divider);
      hi->iItem = i;
      // Only x counts in this test. The divider belongs to the column on its left, so the index
      // returned is the one a drag would resize.
      hi->flags = i < 0 ? HHT_NOWHERE : (divider ? HHT_ONDIVIDER : HHT_ONHEADER);
      return i;
    }
    default:
      return 0;
  }
}

LRESULT listview_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  // Messages from LVM_FIRST to LVM_FIRST + 0xFF stay here; those that list_message does not know
  // answer 0 and do not reach the default procedure.
  if (m >= LVM_FIRST && m < LVM_FIRST + 0x100) {
    const LRESULT r = list_message(h, m, wp, lp);
    // These messages can change the number of rows, the width of the columns or the scroll
    // position. list_message has released the lock by now, which update_scroll needs for setting
    // the bars.
    switch (m) {
      case LVM_INSERTITEMA:
      case LVM_DELETEITEM:
      case LVM_DELETEALLITEMS:
      case LVM_INSERTCOLUMNA:
      case LVM_DELETECOLUMN:
      case LVM_SETCOLUMNA:
      case LVM_SETCOLUMNWIDTH:
      case LVM_ENSUREVISIBLE:
      case LVM_SCROLL:
        update_scroll(h);
        break;
      default:
        break;
    }
    return r;
  }
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      // Answering 0 to WM_NCCREATE makes the creation fail.
      if (w == nullptr || (w->style & LVS_OWNERDATA) != 0) return 0;
      state_locked<ListViewState>(h);
      break;
    }
    case WM_CREATE: {
      uint32_t style = 0;
      int32_t width = 0;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        if (w == nullptr) return -1;
        style = w->style;
        width = client_size_locked(w).cx;
      }
      // The header is made even with LVS_NOCOLUMNHEADER, because it stores the columns. It is then
      // not visible and has height 0.
      uint32_t hstyle = WS_CHILD | ((style & LVS_NOCOLUMNHEADER) != 0 ? 0 : WS_VISIBLE);
      HWND header = plat_create_window(0, "SysHeader32", "", hstyle, 0, 0, width, header_height(style), h, nullptr,
                                       nullptr, nullptr);
      // Answering -1 to WM_CREATE gives up the creation, as a list view without its header would
      // have nowhere to keep columns.
      if (header == nullptr) return -1;
      auto g = lock();
      ListViewState* s = state_locked<ListViewState>(h);
      if (s != nullptr) s->header = header;
      return 0;
    }
    case WM_SIZE:
      update_scroll(h);
      // update_scroll places the header itself but returns early while it is setting the bars.
      // This call fits the header to the new width in that case too.
      place_header(h);
      return 0;
    case WM_NOTIFY: {
      const LRESULT r = header_notified(h, reinterpret_cast<NMHDR*>(lp));
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      // A column's new width changes the total, so the bars and the limit for scrolling across
      // must be worked out again. This waits until the parent has been told.
      if (hdr != nullptr && hdr->code == HDN_ITEMCHANGEDA) update_scroll(h);
      return r;
    }
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      scroll_by_user(h, m, wp);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_KEYDOWN: {
      const LRESULT r = mouse_or_key(h, m, wp, lp);
      update_scroll(h);  // the row chosen is brought into view
      return r;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      NMHDR hdr{};
      notify_parent(h, &hdr, m == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS);
      return 0;
    }
    default:
      break;
  }
  return plat_def_window_proc(h, m, wp, lp);
}

}  // namespace ui

// Takes a copy of columns, items and scroll position under one lock. When the window has no list
// view state the result is false and out is left as it was.
bool ui_listview_state(HWND list, UiListViewState& out) {
  auto g = lock();
  ListViewState* s = existing_state_locked<ListViewState>(list);
  if (s == nullptr) return false;
  out = UiListViewState{};
  if (HeaderState* hs = header_of_locked(*s)) {
    for (const HdItem& c : hs->items) out.columns.push_back(UiColumn{c.text, c.width, c.fmt & LVCFMT_JUSTIFYMASK});
  }
  for (const LvItem& it : s->items) {
    UiListViewItem v;
    v.texts = it.texts;
    // Rows are brought to the column count, at least 1, so a reader can index them by column.
    // Callback texts show as empty, because the parent is not asked here.
    v.texts.resize(std::max(out.columns.size(), size_t{1}));
    v.state = it.state;
    v.param = it.param;
    out.items.push_back(std::move(v));
  }
  out.ex_style = s->ex_style;
  out.top = s->top;
  out.left = s->left;
  out.selection_mark = s->mark;
  out.header = s->header;
  return true;
}

}  // namespace vorn::plat
