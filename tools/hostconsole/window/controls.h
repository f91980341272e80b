// Small helpers on menus, dialog items and list views that the main window
// and its pages share.
#pragma once

#include <cstddef>

#include "platform/ui/ui_types.h"

namespace vorn {

// Sets the state (MFS_*) of the item command of window's menu bar.
void menu_item_state_set(HWND window, UINT command, UINT state);
// Enables the item only when scm_full_access and enable are both set, else
// grays it.
void menu_item_enable_admin(HWND window, UINT command, bool enable);
// Enables or disables a dialog item.
void dialog_item_enable(HWND dialog, int id, bool enable);
// A dialog item's rectangle in the dialog's client coordinates; false when
// there is no such item.
bool dialog_item_rect(HWND dialog, int id, RECT& out);

// Inserts one left-aligned column per string id, in order.
void list_view_add_columns(HWND list, const int* ids, size_t count);
// Every column LVSCW_AUTOSIZE_USEHEADER until one fails; skip: a column left
// alone (-1: none).
void list_view_autosize(HWND list, int skip = -1);
// The last column as wide as the widest of its header and its cells plus
// twice the width of "X".
void list_view_fit_last_column(HWND list);
// The number of columns of a list view.
int list_view_column_count(HWND list);
// The text of a cell (empty when there is none).
void list_view_cell(HWND list, int row, int column, char* buffer, size_t size);
// The next row from after (-1: the first) with the flags (LVNI_*), or -1.
int list_view_next(HWND list, int after, UINT flags);
// Selects and focuses one row (the others keep their state).
void list_view_select(HWND list, int row, bool focus);

}  // namespace vorn
