// The Select Columns dialog (template 3) and the column presets.
//
// The dialog lists one line "title<TAB>description" per row of the process
// column table, selected when the column is shown; OK sets every column's
// shown flag from its line and ends with 1, Cancel ends with 0 and changes
// nothing.
#pragma once

#include "platform/ui/ui_types.h"

namespace vorn {

inline constexpr int kColumnsListBox = 1014;
inline constexpr int kColumnsPrompt = 1015;

// The dialog procedure of template 3.
INT_PTR columns_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Runs the dialog modally over owner's top-level window: 1 for OK, 0 for
// Cancel, -1 when it could not be made.
INT_PTR columns_dialog_run(HWND owner);

// The presets: each sets the shown flags and some console formats at once.
// network: PART, TERM, USERID, DEV, PID, CHILD, CHAIN, Memory/kb, Last
// Access, IPADDR, SERIAL, MAC Address, VID, and UUID when the attached
// segment's entries hold one; all: every column (the first only with
// first_column), UUID as above; classic: PART, TERM, USERMSG, USERID, @NAME,
// VER, ERR, DEV, PID, GLOB, TEXT, DATA, S, P, T, F.
void columns_preset_network();
void columns_preset_all(bool first_column);
void columns_preset_classic();

}  // namespace vorn
