// Driving and observing the headless window model: input as a user gives it
// (clicks, keys, typing, choosing items and menu commands), the log of what
// the controls told their parents, and the state of every window and control
// read without sending messages. Tests drive the console's pages through
// this; a renderer shows the model from the same reads and feeds its input
// through the same calls.
//
// Input is queued, as the hardware's would be, into the queue of the thread
// that owns the target (keys: to that thread's focus window, else the
// target), with the mouse coordinates of the control's layout
// (ui_controls.h). Called on that thread, each input call then runs the
// thread's messages (ui_drive_pump) so its effects are in place when it
// returns; called from another thread, it only queues and the owner's loop
// does the rest.
//
// Every read takes the model lock and copies: it is safe from any thread and
// sees each window whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_types.h"

namespace vorn::plat {

// --- Input -------------------------------------------------------------------------------
// A left click (down, up) in the middle of the control, or at a point of its
// client area; a double click; a right click.
bool ui_drive_click(HWND control);
bool ui_drive_click_at(HWND control, POINT client);
bool ui_drive_double_click_at(HWND control, POINT client);
bool ui_drive_right_click_at(HWND control, POINT client);
// The mouse moved to a point of the control's client area.
bool ui_drive_mouse_move(HWND control, POINT client);
// A key pressed and released, with Shift and Ctrl held as asked (their own
// key messages are queued around it).
bool ui_drive_key(HWND window, int virtual_key, bool shift = false, bool ctrl = false);
// Typing: the focus to the control, all of its text selected (EM_SETSEL or
// CB_SETEDITSEL), then one WM_CHAR per byte of text (an empty text deletes
// the selection with Backspace).
bool ui_drive_type(HWND control, std::string_view text);
// Choosing item index of a list box, combo box (dropped down, then the item
// clicked), list view (its row clicked) or tab control (its tab clicked),
// scrolled into view first. False for another class or a bad index.
bool ui_drive_select(HWND control, int index);
// Choosing command from window's menu bar: WM_INITMENU and WM_INITMENUPOPUP
// down to the item, then WM_COMMAND when it is still enabled. False when
// the bar has no such command or it is grayed or disabled.
bool ui_drive_menu(HWND window, UINT command);
// Opening popup, a menu of window's menu bar or one of their submenus, as
// the user opens it: WM_INITMENU for a title of the bar, then
// WM_INITMENUPOPUP with the popup's position in the menu that holds it. The
// messages are sent, so the owner has set the menu up when this returns;
// from another thread it waits for the owner (a renderer opens menus so).
// False when popup is not on window's bar.
bool ui_drive_menu_open(HWND window, HMENU popup);
// Answering the pop-up menu that the window's thread is tracking: command
// (0: dismissed). False when none is open.
bool ui_drive_popup_choose(HWND window, UINT command);
// A top-level window's frame dragged to width x height: WM_GETMINMAXINFO
// first (the window may raise the smallest size or lower the largest), then
// WM_SIZING and the move (WM_SIZE). False for a bad window.
bool ui_drive_resize(HWND window, int32_t width, int32_t height);
// A list view's column divider dragged so that the column has width pixels
// (HDN_BEGINTRACK, HDN_TRACK, HDN_ENDTRACK, HDN_ITEMCHANGING/CHANGED).
bool ui_drive_header_drag(HWND list_view, int column, int width);
// An action on a window's scroll bar (ui_scroll.h): bar SB_HORZ or SB_VERT,
// code the SB_* action, pos the thumb's position of SB_THUMBTRACK and
// SB_THUMBPOSITION (WM_HSCROLL / WM_VSCROLL).
bool ui_drive_scroll(HWND window, int bar, uint16_t code, int32_t pos = 0);
// The mouse wheel turned over a window by delta (WHEEL_DELTA a notch away
// from the user; negative: towards), across with horizontal.
bool ui_drive_wheel(HWND window, int delta, bool horizontal = false);
// Raw input as a renderer receives it from a display, from any thread:
// message is a mouse message (WM_MOUSEMOVE .. WM_RBUTTONDBLCLK, lParam in
// window's client coordinates), a key message (WM_KEYDOWN .. WM_SYSCHAR,
// queued for the focus window of window's thread when it has one), an
// action on a scroll bar (WM_HSCROLL, WM_VSCROLL) or a turn of the wheel
// (WM_MOUSEWHEEL, WM_MOUSEHWHEEL; lParam the cursor on the screen). It is
// queued for window's thread and never run here, so the owner's own message
// loop takes it. False for a bad window or another message.
bool ui_input_post(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// What the user made of a top-level window's frame on a display, from any
// thread: show SW_SHOWNORMAL moved or sized it to rect (its outer rectangle
// on the screen), SW_SHOWMAXIMIZED maximised it to rect, SW_SHOWMINIMIZED
// minimised it. The window's thread applies it from its queue as Windows
// does: a normal size within what WM_GETMINMAXINFO allows (after
// WM_SIZING), a restore to the normal rectangle, then WM_SIZE
// (SIZE_RESTORED, SIZE_MAXIMIZED, SIZE_MINIMIZED) and WM_MOVE. A change
// queued before the window's thread took the last one replaces it. False
// for a bad window or a child window.
bool ui_input_frame(HWND window, const RECT& rect, int show);
// Runs the calling thread's queued messages until none is left: sent ones,
// posted ones, input (each through IsDialogMessage of the dialog it belongs
// to, else translated and dispatched), paints and due timers.
void ui_drive_pump();
// Runs the calling thread's messages for ms milliseconds (timers included).
void ui_drive_pump_for(uint32_t ms);

// --- The log of notifications ---------------------------------------------------------
struct UiEvent {
  enum class Kind { Command, Notify, MessageBox, Popup } kind = Kind::Command;
  HWND from = nullptr;  // the control (Command, Notify), the owner (MessageBox, Popup)
  HWND to = nullptr;    // the window told
  int id = 0;           // the control's id
  UINT code = 0;        // notification code (Notify: the NMHDR code, Command: the high word)
  int item = -1;        // list view / header / tab / status bar: the item or part
  int subitem = -1;     // list view: sub-item or column
  UINT new_state = 0;   // list view state changes
  UINT old_state = 0;
  UINT changed = 0;
  std::string text;     // message box: text; popup: nothing
  std::string caption;  // message box: caption
  UINT type = 0;        // message box: MB_* type
  int answer = 0;       // message box: the button; popup: the command
};

// Starts (clearing) and stops the process-wide log; takes what it holds.
void ui_log_start();
void ui_log_stop();
std::vector<UiEvent> ui_log_take();

// --- Reads -------------------------------------------------------------------------------
// A scroll bar of a window (ui_scroll.h) as it is now.
struct UiScrollBar {
  bool shown = false;
  int32_t min = 0;
  int32_t max = 0;
  uint32_t page = 0;
  int32_t pos = 0;
};

struct UiWindowInfo {
  std::string class_name;
  std::string text;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  intptr_t id = 0;
  RECT rect{};           // screen coordinates
  RECT client{};         // the client area in screen coordinates
  bool visible = false;  // itself and every parent
  bool enabled = false;
  bool focused = false;  // the focus of its thread
  HWND parent = nullptr;
  HWND owner = nullptr;
  HMENU menu = nullptr;
  bool maximized = false;  // a top-level window's placement
  bool minimized = false;
  UiScrollBar hscroll;     // beside the client area, inside rect
  UiScrollBar vscroll;
  uint64_t generation = 0;  // moves on with every change of the window
};
bool ui_window_info(HWND window, UiWindowInfo& out);
// A picture the window's last paint drew (plat_draw_picture): where, in its
// client coordinates, and the picture's PNG bytes.
struct UiPicture {
  RECT dest{};
  std::shared_ptr<const std::vector<uint8_t>> png;
};
bool ui_window_pictures(HWND window, std::vector<UiPicture>& out);
// The children of a window in creation (tab) order.
std::vector<HWND> ui_children(HWND window);
// Moves on with every change anywhere in the model.
uint64_t ui_model_generation();

struct UiButtonState {
  uint32_t type = 0;  // BS_* type
  UINT check = 0;     // BST_UNCHECKED / CHECKED / INDETERMINATE
  bool pushed = false;
  bool is_default = false;
};
bool ui_button_state(HWND button, UiButtonState& out);

struct UiStaticState {
  uint32_t type = 0;  // SS_* type
  void* image = nullptr;
  uint16_t image_resource = 0;  // an icon named by resource number in a template
};
bool ui_static_state(HWND control, UiStaticState& out);

struct UiEditState {
  std::string text;
  uint32_t sel_start = 0;
  uint32_t sel_end = 0;
  bool read_only = false;
  bool modified = false;
  uint32_t limit = 0;
  char password_char = 0;
};
bool ui_edit_state(HWND edit, UiEditState& out);

struct UiListBoxState {
  std::vector<std::string> items;
  std::vector<bool> selected;
  int cur_sel = -1;
  int caret = -1;
  int top = 0;
  int item_height = 0;
  std::vector<int> tab_stops;  // dialog units
};
bool ui_listbox_state(HWND list, UiListBoxState& out);

struct UiComboState {
  std::vector<std::string> items;
  int cur_sel = -1;
  std::string text;
  bool dropped = false;
  int list_top = 0;  // the first item the dropped list shows
};
bool ui_combo_state(HWND combo, UiComboState& out);

struct UiColumn {
  std::string text;
  int width = 0;
  int fmt = 0;
};
struct UiListViewItem {
  std::vector<std::string> texts;  // one per column
  UINT state = 0;
  LPARAM param = 0;
};
struct UiListViewState {
  std::vector<UiColumn> columns;
  std::vector<UiListViewItem> items;
  uint32_t ex_style = 0;
  int top = 0;   // the first row shown
  int left = 0;  // the pixels scrolled across (the header is moved with them)
  int selection_mark = -1;
  HWND header = nullptr;
};
bool ui_listview_state(HWND list, UiListViewState& out);

struct UiTabState {
  std::vector<std::string> items;
  std::vector<RECT> rects;  // each tab's, in the control's client coordinates
  int cur_sel = -1;
  int cur_focus = -1;
};
bool ui_tab_state(HWND tab, UiTabState& out);

struct UiStatusBarState {
  std::vector<int> edges;          // right edge of each part (-1: to the end)
  std::vector<std::string> texts;  // one per part
  bool simple = false;
  std::string simple_text;
};
bool ui_statusbar_state(HWND bar, UiStatusBarState& out);

struct UiTooltipTool {
  HWND window = nullptr;
  UINT_PTR id = 0;
  UINT flags = 0;
  RECT rect{};
  std::string text;
};
struct UiTooltipState {
  std::vector<UiTooltipTool> tools;
  bool active = true;
  int shown = -1;  // index of the tool whose tip shows, -1 for none
  std::string shown_text;
};
bool ui_tooltip_state(HWND tip, UiTooltipState& out);

struct UiMenuItem {
  UINT id = 0;
  UINT type = 0;   // MFT_* bits
  UINT state = 0;  // MFS_* bits
  std::string text;
  HMENU submenu = nullptr;
};
bool ui_menu_items(HMENU menu, std::vector<UiMenuItem>& out);

// The pop-up menu a thread is tracking (the thread of window).
struct UiPopupState {
  HMENU menu = nullptr;
  HWND owner = nullptr;
  POINT pt{};
};
bool ui_open_popup(HWND window, UiPopupState& out);

}  // namespace vorn::plat
