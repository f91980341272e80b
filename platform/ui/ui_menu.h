// Menus of the headless window model: menu bars and pop-up menus built in
// code, their items' texts, checks and enabling, the menu bar of a window,
// and pop-up menus tracked at a point (TrackPopupMenu), in the shape of the
// Windows user interface.
//
// A menu is a list of items; an item has a type (string, separator, radio
// check), a state (grayed or disabled, checked, highlighted, default), a
// command id or a submenu, a text and data. An item is found by position, or
// by command, searching the submenus too (as Windows does). A submenu
// belongs to the item that holds it: deleting the item, destroying the menu
// or destroying the window whose menu bar it is destroys it too; removing the
// item does not.
//
// Choosing from a menu is input: a driver or renderer chooses a command of a
// window's menu bar (ui_driver.h), which sends WM_INITMENU and
// WM_INITMENUPOPUP down the way to the item, as opening the menus would, and
// then posts WM_COMMAND when the item is still enabled. A tracked pop-up
// menu asks the process's dialog script for its choice (plat_dialog.h): an
// entry naming one of its enabled commands chooses it; anything else, or no
// entry, dismisses it. While answers come from the user (plat_dialog.h
// interactive mode, or a "none" entry), the pop-up waits, running the
// thread's messages, until a driver or renderer chooses or dismisses it.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// AppendMenu / InsertMenu / ModifyMenu / CheckMenuItem / EnableMenuItem flags.
inline constexpr UINT MF_BYCOMMAND = 0x00000000;
inline constexpr UINT MF_BYPOSITION = 0x00000400;
inline constexpr UINT MF_STRING = 0x00000000;
inline constexpr UINT MF_ENABLED = 0x00000000;
inline constexpr UINT MF_GRAYED = 0x00000001;
inline constexpr UINT MF_DISABLED = 0x00000002;
inline constexpr UINT MF_BITMAP = 0x00000004;
inline constexpr UINT MF_UNCHECKED = 0x00000000;
inline constexpr UINT MF_CHECKED = 0x00000008;
inline constexpr UINT MF_POPUP = 0x00000010;
inline constexpr UINT MF_MENUBARBREAK = 0x00000020;
inline constexpr UINT MF_MENUBREAK = 0x00000040;
inline constexpr UINT MF_HILITE = 0x00000080;
inline constexpr UINT MF_OWNERDRAW = 0x00000100;
inline constexpr UINT MF_SEPARATOR = 0x00000800;
inline constexpr UINT MF_DEFAULT = 0x00001000;
inline constexpr UINT MF_RIGHTJUSTIFY = 0x00004000;

inline constexpr UINT MFT_STRING = 0x00000000;
inline constexpr UINT MFT_BITMAP = 0x00000004;
inline constexpr UINT MFT_MENUBARBREAK = 0x00000020;
inline constexpr UINT MFT_MENUBREAK = 0x00000040;
inline constexpr UINT MFT_OWNERDRAW = 0x00000100;
inline constexpr UINT MFT_RADIOCHECK = 0x00000200;
inline constexpr UINT MFT_SEPARATOR = 0x00000800;
inline constexpr UINT MFT_RIGHTJUSTIFY = 0x00004000;

inline constexpr UINT MFS_ENABLED = 0x00000000;
inline constexpr UINT MFS_GRAYED = 0x00000003;
inline constexpr UINT MFS_DISABLED = 0x00000003;
inline constexpr UINT MFS_CHECKED = 0x00000008;
inline constexpr UINT MFS_HILITE = 0x00000080;
inline constexpr UINT MFS_DEFAULT = 0x00001000;

inline constexpr UINT MIIM_STATE = 0x00000001;
inline constexpr UINT MIIM_ID = 0x00000002;
inline constexpr UINT MIIM_SUBMENU = 0x00000004;
inline constexpr UINT MIIM_CHECKMARKS = 0x00000008;
inline constexpr UINT MIIM_TYPE = 0x00000010;
inline constexpr UINT MIIM_DATA = 0x00000020;
inline constexpr UINT MIIM_STRING = 0x00000040;
inline constexpr UINT MIIM_BITMAP = 0x00000080;
inline constexpr UINT MIIM_FTYPE = 0x00000100;

inline constexpr UINT TPM_LEFTBUTTON = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_CENTERALIGN = 0x0004;
inline constexpr UINT TPM_RIGHTALIGN = 0x0008;
inline constexpr UINT TPM_VCENTERALIGN = 0x0010;
inline constexpr UINT TPM_BOTTOMALIGN = 0x0020;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

struct MENUITEMINFOA {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  uintptr_t dwItemData;
  char* dwTypeData;
  UINT cch;
  HBITMAP hbmpItem;
};

namespace plat {

// CreateMenu (a menu bar) / CreatePopupMenu / DestroyMenu (with its
// submenus) / IsMenu.
HMENU plat_create_menu();
HMENU plat_create_popup_menu();
bool plat_destroy_menu(HMENU menu);
bool plat_is_menu(HMENU menu);

// AppendMenuA / InsertMenuA / ModifyMenuA: flags as above; with MF_POPUP,
// id_or_popup is the submenu's handle. A string item copies text; a bitmap
// or owner-drawn item keeps the pointer as its data. InsertMenu by position
// inserts before that position (past the end: at the end); by command,
// before the item with that command. ModifyMenu replaces the item and
// destroys the submenu it held (unless the new item holds the same one).
// False with ERROR_INVALID_MENU_HANDLE, or ERROR_MENU_ITEM_NOT_FOUND (1456).
bool plat_append_menu(HMENU menu, UINT flags, UINT_PTR id_or_popup, const char* text);
bool plat_insert_menu(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_popup, const char* text);
bool plat_modify_menu(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_popup, const char* text);
// DeleteMenu (destroys the item's submenu) / RemoveMenu (does not).
bool plat_delete_menu(HMENU menu, UINT position, UINT flags);
bool plat_remove_menu(HMENU menu, UINT position, UINT flags);

// GetMenuItemCount (-1 for a bad menu), GetMenuItemID (-1 for a submenu or
// a bad position, as UINT), GetSubMenu (null when none).
int plat_menu_item_count(HMENU menu);
UINT plat_menu_item_id(HMENU menu, int position);
HMENU plat_sub_menu(HMENU menu, int position);
// GetMenuState: the item's MF_* flags; for a submenu item also the count of
// its items in the high byte. (UINT)-1 when there is no such item.
UINT plat_menu_state(HMENU menu, UINT item, UINT flags);
// GetMenuStringA: the item's text (copied, cut to size); its length.
int plat_menu_string(HMENU menu, UINT item, char* out, int size, UINT flags);
// CheckMenuItem / EnableMenuItem: the previous MF_CHECKED / MF_GRAYED |
// MF_DISABLED bits, or (UINT)-1 (as DWORD) when there is no such item.
uint32_t plat_check_menu_item(HMENU menu, UINT item, UINT flags);
uint32_t plat_enable_menu_item(HMENU menu, UINT item, UINT flags);
// CheckMenuRadioItem: checks item check (a radio check) and unchecks the
// others from first to last (positions or commands, as flags say).
bool plat_check_menu_radio_item(HMENU menu, UINT first, UINT last, UINT check, UINT flags);
// GetMenuItemInfoA / SetMenuItemInfoA / InsertMenuItemA (cbSize must be
// sizeof(MENUITEMINFOA)). Get with MIIM_STRING or MIIM_TYPE copies the text
// into dwTypeData (cch bytes, set to the text's length).
bool plat_get_menu_item_info(HMENU menu, UINT item, bool by_position, MENUITEMINFOA& info);
bool plat_set_menu_item_info(HMENU menu, UINT item, bool by_position, const MENUITEMINFOA& info);
bool plat_insert_menu_item(HMENU menu, UINT item, bool by_position, const MENUITEMINFOA& info);

// SetMenu: makes menu the menu bar of a top-level window (null: none; the
// previous one is not destroyed); the client area shrinks or grows by the
// bar (WM_SIZE). GetMenu: the window's menu bar. DrawMenuBar: marks the bar
// changed for a renderer.
bool plat_set_menu(HWND window, HMENU menu);
HMENU plat_get_menu(HWND window);
bool plat_draw_menu_bar(HWND window);

// TrackPopupMenuEx: sends WM_INITMENUPOPUP to window (unless TPM_NONOTIFY),
// takes the choice as the header says, and then, with TPM_RETURNCMD, answers
// the chosen command (0: none); otherwise posts WM_COMMAND (command, 0) to
// window and answers non-zero, or answers 0 when nothing was chosen.
int plat_track_popup_menu(HMENU menu, UINT flags, int32_t x, int32_t y, HWND window);

}  // namespace plat
}  // namespace vorn
