// Dialog boxes of the headless window model: modeless and modal dialogs
// built from in-memory templates (ui_dlgtemplate.h), the dialog procedure
// protocol (DefDlgProc), the dialog keyboard interface (IsDialogMessage),
// the helpers on dialog items, and message boxes.
//
// A dialog is a window (class "#32770", or the template's own class, whose
// procedure must pass what it does not handle to plat_def_dlg_proc) with
// DLGWINDOWEXTRA bytes of window data: DWLP_MSGRESULT, DWLP_DLGPROC,
// DWLP_USER. Its dialog procedure returns non-zero for a message it handled;
// the answer to the message is then the DWLP_MSGRESULT value (for
// WM_INITDIALOG and the WM_CTLCOLOR* messages, the procedure's own value).
//
// Creation, in this order: the dialog window (hidden; its client area the
// template's size in dialog units, with the one font: a unit across is a
// quarter of kPlatFontCharWidth, a unit down an eighth of kPlatFontHeight;
// placed relative to the owner's client area, centred with DS_CENTER);
// WM_SETFONT to it when the template names a font; each control, in template
// order, with WS_CHILD and WS_EX_NOPARENTNOTIFY added and the font; then
// WM_INITDIALOG (wParam: the first control with WS_TABSTOP, lParam: the
// caller's parameter), whose non-zero answer gives that control the focus;
// then the dialog is shown when the template has WS_VISIBLE. A control the
// template names that cannot be made fails the dialog unless DS_NOFAILCREATE.
//
// Modal dialogs run their own message loop until plat_end_dialog; the owner
// is disabled meanwhile. Where a person would answer, the loop asks the
// process's dialog script (plat_dialog.h) for the dialog's entry when the
// dialog starts and plays its steps whenever the queue is empty:
//
//   entry  := step (';' step)*
//   step   := "click:" ID          a mouse click on the control ID
//           | "dblclick:" ID       a double click
//           | "text:" ID ":" TEXT  the focus to control ID, all its text
//                                  selected, then TEXT typed (empty TEXT:
//                                  the selection deleted)
//           | "select:" ID ":" N   item N of a list box, combo box, list view
//                                  or tab control chosen with the mouse
//           | "key:" VK            a key pressed and released (a number, or
//                                  tab, enter, escape, space, up, down, left,
//                                  right, home, end, delete, back, f1-f12)
//           | "menu:" ID           command ID chosen from the dialog's menu bar
//           | "command:" ID        WM_COMMAND ID sent to the dialog
//           | "wait:" MS           the loop runs its messages for MS ms
//           | "folder:" PATH       (file dialogs) the folder changed to PATH
//           | NUMBER               a click on the control of that id when
//                                  there is one, else WM_COMMAND NUMBER
//           | "none"               no further answers: the loop waits for real
//                                  input (another thread, a renderer)
//   In TEXT and PATH, "%2C", "%3B", "%3A" and "%25" stand for ',', ';', ':'
//   and '%'.
//
// When the steps are used up and the dialog is still open, it gets its
// default answer: a click on its default button (DM_GETDEFID); if it is
// still open once that has been handled, WM_COMMAND IDCANCEL; if it refuses
// that too, it is ended with 0. So a process without a display never blocks.
// In interactive mode (plat_dialog.h) or after "none" the loop only waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/ui_dlgtemplate.h"
#include "platform/ui/ui_types.h"

namespace vorn {

// Dialog messages.
inline constexpr UINT DM_GETDEFID = WM_USER + 0;
inline constexpr UINT DM_SETDEFID = WM_USER + 1;
inline constexpr UINT DM_REPOSITION = WM_USER + 2;
inline constexpr uint16_t DC_HASDEFID = 0x534B;

// WM_ENTERIDLE wParam of a dialog's modal loop.
inline constexpr WPARAM MSGF_DIALOGBOX = 0;

namespace plat {

// CreateDialogIndirectParamA: a modeless dialog from the template of size
// bytes (see the creation order above). owner: for a child dialog
// (WS_CHILD) its parent, else its owner. Null on failure, with the last
// error set: ERROR_INVALID_PARAMETER for a template that does not read
// (plat_dialog_template_error tells why), ERROR_RESOURCE_NAME_NOT_FOUND for
// one that names a menu resource (the model has none), or the failure of a
// window's creation.
HWND plat_create_dialog_indirect(HINSTANCE instance, const void* tmpl, size_t size, HWND owner, DLGPROC proc,
                                 LPARAM param);
// DialogBoxIndirectParamA: a modal dialog; its plat_end_dialog result, or
// -1 when it could not be made.
INT_PTR plat_dialog_box_indirect(HINSTANCE instance, const void* tmpl, size_t size, HWND owner, DLGPROC proc,
                                 LPARAM param);
// Why the last template of this thread did not read (DlgStatus::Ok when it did).
DlgStatus plat_dialog_template_error();

// EndDialog: ends a modal dialog's loop with result (the owner is enabled
// again and the dialog hidden at once; it is destroyed when the loop ends).
// For a modeless dialog it hides it. False for a window that is no dialog.
bool plat_end_dialog(HWND dialog, INT_PTR result);
// DefDlgProcA (see the header comment).
LRESULT plat_def_dlg_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// IsDialogMessageA: when msg is for dialog or one of its controls, handles
// the dialog keys (Tab and Shift+Tab between WS_TABSTOP controls, arrows in
// a WS_GROUP group, Enter for the default button, Escape for IDCANCEL,
// Alt+letter and letters for the "&" mnemonics) or translates and dispatches
// it, and returns true; false for other messages.
bool plat_is_dialog_message(HWND dialog, MSG& msg);

// GetDlgItem (a direct child with that id), GetDlgCtrlID.
HWND plat_get_dlg_item(HWND dialog, int id);
int plat_get_dlg_ctrl_id(HWND control);
// SendDlgItemMessageA.
LRESULT plat_send_dlg_item_message(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
// SetDlgItemTextA / GetDlgItemTextA.
bool plat_set_dlg_item_text(HWND dialog, int id, const char* text);
int plat_get_dlg_item_text(HWND dialog, int id, char* out, int size);
// SetDlgItemInt / GetDlgItemInt: GetDlgItemInt reads optional blanks, an
// optional '-' (signed only) and decimal digits; anything else, or a number
// out of range, sets *ok false and answers 0.
bool plat_set_dlg_item_int(HWND dialog, int id, UINT value, bool is_signed);
UINT plat_get_dlg_item_int(HWND dialog, int id, bool* ok, bool is_signed);
// CheckDlgButton / IsDlgButtonChecked / CheckRadioButton.
bool plat_check_dlg_button(HWND dialog, int id, UINT check);
UINT plat_is_dlg_button_checked(HWND dialog, int id);
bool plat_check_radio_button(HWND dialog, int first, int last, int check);
// GetNextDlgTabItem / GetNextDlgGroupItem: the next (or previous) enabled,
// visible control with WS_TABSTOP (descending into WS_EX_CONTROLPARENT
// children), or in the WS_GROUP group of control.
HWND plat_next_dlg_tab_item(HWND dialog, HWND control, bool previous);
HWND plat_next_dlg_group_item(HWND dialog, HWND control, bool previous);
// MapDialogRect (dialog units to pixels) and GetDialogBaseUnits (low word
// across, high word down).
bool plat_map_dialog_rect(HWND dialog, RECT& rect);
int32_t plat_dialog_base_units();

// MessageBoxA: a modal dialog with text, caption (null: "Error") and the
// buttons of type's low bits; its answer is the command of the button
// pressed (IDOK ...). The default button is the MB_DEFBUTTONn one. A script
// entry that is a number answers with that button when the box has it (else
// the default); the box is logged for drivers (ui_driver.h).
int plat_message_box(HWND owner, const char* text, const char* caption, UINT type);

}  // namespace plat
}  // namespace vorn
