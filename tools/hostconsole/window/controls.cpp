// Helpers on menus, dialog items and list views.
#include "tools/hostconsole/window/controls.h"

#include <algorithm>
#include <string>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/resources/uitext.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// Wraps the messages and calls behind menus, dialog items and list views as plain functions. They
// hold no state: each asks the control itself and passes the answer on. Column work starts from
// the count in the list's header, and fitting the last column reads its cells through
// list_view_cell and measures them with string_width. A menu state or column width that cannot be
// set is not reported to the caller.
constexpr size_t kCellSize = 512;

int string_width(HWND list, const char* text) {
  return static_cast<int>(plat::plat_send_message(list, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>(text)));
}

}  // namespace

void menu_item_state_set(HWND window, UINT command, UINT state) {
  MENUITEMINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STATE;
  info.fState = state;
  (void)plat::plat_set_menu_item_info(plat::plat_get_menu(window), command, false, info);
}

void menu_item_enable_admin(HWND window, UINT command, bool enable) {
  // The condition of the conditional is the whole of enable && scm_full_access(), so the access is
  // not asked for when enable is false.
  menu_item_state_set(window, command, enable && scm_full_access() ? MFS_ENABLED : MFS_GRAYED);
}

void dialog_item_enable(HWND dialog, int id, bool enable) {
  (void)plat::plat_enable_window(plat::plat_get_dlg_item(dialog, id), enable);
}

bool dialog_item_rect(HWND dialog, int id, RECT& out) {
  HWND item = plat::plat_get_dlg_item(dialog, id);
  if (item == nullptr || !plat::plat_window_rect(item, out)) return false;
  // plat_window_rect answers in screen coordinates; mapping from nullptr, the screen, moves both
  // corners into the dialog's client area. Until that succeeds out holds screen values, so out
  // counts only when the answer is true.
  POINT corners[2] = {{out.left, out.top}, {out.right, out.bottom}};
  if (!plat::plat_map_window_points(nullptr, dialog, corners, 2)) return false;
  out = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  return true;
}

void list_view_add_columns(HWND list, const int* ids, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    (void)list_view_insert_column(list, static_cast<int>(i), string_get(ids[i]));
  }
}

int list_view_column_count(HWND list) {
  HWND header = reinterpret_cast<HWND>(plat::plat_send_message(list, LVM_GETHEADER, 0, 0));
  // Without a header the count is 0, which makes the loops and fits built on it do nothing.
  return header == nullptr ? 0 : static_cast<int>(plat::plat_send_message(header, HDM_GETITEMCOUNT, 0, 0));
}

void list_view_autosize(HWND list, int skip) {
  const int columns = list_view_column_count(list);
  for (int c = 0; c < columns; ++c) {
    if (c == skip) continue;
    if (plat::plat_send_message(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(c), LVSCW_AUTOSIZE_USEHEADER) == 0) {
      break;
    }
  }
}

void list_view_fit_last_column(HWND list) {
  const int last = list_view_column_count(list) - 1;
  if (last < 0) return;
  char text[kCellSize] = "";
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT;
  column.pszText = text;
  column.cchTextMax = static_cast<int32_t>(sizeof text);
  int width = 0;
  // The title is measured first, so a list without rows still gets a column wide enough for it.
  if (plat::plat_send_message(list, LVM_GETCOLUMNA, static_cast<WPARAM>(last), reinterpret_cast<LPARAM>(&column))) {
    width = string_width(list, text);
  }
  const int rows = static_cast<int>(plat::plat_send_message(list, LVM_GETITEMCOUNT, 0, 0));
  for (int r = 0; r < rows; ++r) {
    list_view_cell(list, r, last, text, sizeof text);
    width = std::max(width, string_width(list, text));
  }
  // With a widest text of 100 and an "X" of 7 the column becomes 114 wide.
  width += 2 * string_width(list, "X");
  (void)plat::plat_send_message(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(last), width);
}

void list_view_cell(HWND list, int row, int column, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // Emptied before the call, so a cell that yields no text does not leave the previous cell's text
  // in a reused buffer.
  buffer[0] = '\0';
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = buffer;
  item.cchTextMax = static_cast<int32_t>(size);
  (void)plat::plat_send_message(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

int list_view_next(HWND list, int after, UINT flags) {
  // An after of -1 is passed with all bits set, which the control reads as "before the first row".
  return static_cast<int>(plat::plat_send_message(list, LVM_GETNEXTITEM, static_cast<WPARAM>(after), flags));
}

void list_view_select(HWND list, int row, bool focus) {
  LVITEMA item{};
  item.stateMask = LVIS_SELECTED | (focus ? LVIS_FOCUSED : 0);
  // Only bits in the mask change, so with focus false the row's focus bit stays as it was.
  item.state = item.stateMask;
  (void)plat::plat_send_message(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

}  // namespace vorn
