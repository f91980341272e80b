// The vocabulary of the window model: handles, message parameters, the
// message record, callbacks, and the numbers of the window messages, window
// styles and flags that the model and its users share. The numbers are the
// published values of the Windows user interface, so code written against
// that interface keeps its meaning; the names live in namespace vorn.
//
// Text is narrow ("A" flavour): window texts, item texts and messages carry
// bytes in the ANSI code page (plat_codepage.h). Records that carry pointers
// (MSG, CREATESTRUCTA, the control records of ui_controls.h) live only in
// memory and use the 64-bit widths of their fields.
#pragma once

#include <cstdint>

#include "platform/base/plat_error.h"  // the general numbers (ERROR_RESOURCE_NAME_NOT_FOUND ...)
#include "platform/ui/plat_window.h"

namespace vorn {

using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using ATOM = uint16_t;
using COLORREF = uint32_t;

// A module instance: opaque to the model, compared for equality only.
using HINSTANCE = void*;
// Opaque picture handles the model only stores and hands back.
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HBITMAP = void*;

// Declared but not defined here, so other code can hold and pass a menu handle without seeing the
// record behind it. The same holds for the two records below.
struct PlatMenu;
using HMENU = PlatMenu*;
struct PlatAccel;
using HACCEL = PlatAccel*;
struct PlatHook;
using HHOOK = PlatHook*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, uint32_t);
using HOOKPROC = LRESULT (*)(int, WPARAM, LPARAM);
using SUBCLASSPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR, uintptr_t);

// One message as a queue hands it out.
struct MSG {
  // Window the message is for. When that window is destroyed, its entries are erased from the
  // queue by comparing this handle.
  HWND hwnd;
  UINT message;
  // Meaning depends on the message; often two 16-bit halves, packed with MAKEWPARAM and taken
  // apart with LOWORD and HIWORD.
  WPARAM wParam;
  LPARAM lParam;
  // Milliseconds in 32 bits wrap around after about 49.7 days, so compare two times by unsigned
  // subtraction, not with less-than.
  uint32_t time;  // milliseconds of the model's clock when it was queued
  POINT pt;       // cursor position (screen) when it was queued
};

// Drops everything above bit 15, so a negative value must go through a signed 16-bit cast to come
// back: -10 packs as 0xFFF6 and reads here as 65526.
constexpr uint16_t LOWORD(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
// Takes bits 16 to 31; the upper 32 bits of a 64-bit parameter are ignored. For 0x03E80001 the
// result is 0x03E8, which is 1000.
constexpr uint16_t HIWORD(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFF); }
// Widens both halves before the shift, because a uint16_t would be promoted to int and a high half
// of 0x8000 or more would reach its sign bit. MAKEWPARAM(1, 1000) gives 0x03E80001.
constexpr WPARAM MAKEWPARAM(uint16_t lo, uint16_t hi) {
  return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16);
}
// Built in 32 unsigned bits and then widened, so the upper half stays zero: two halves of 0xFFFF
// give 0x00000000FFFFFFFF, a positive number and not -1.
constexpr LPARAM MAKELPARAM(uint16_t lo, uint16_t hi) {
  return static_cast<LPARAM>(static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16));
}
constexpr LRESULT MAKELRESULT(uint16_t lo, uint16_t hi) { return MAKELPARAM(lo, hi); }
// Signed coordinates packed in an LPARAM (GET_X_LPARAM / GET_Y_LPARAM).
constexpr int32_t GET_X_LPARAM(LPARAM v) { return static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(v))); }
// The cast to int16_t restores the sign: a high half of 0xFFF6 becomes -10. Windows left of or
// above the screen origin depend on this.
constexpr int32_t GET_Y_LPARAM(LPARAM v) { return static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(v))); }
// Packs two signed coordinates so that GET_X_LPARAM and GET_Y_LPARAM give them back. (-10, 20)
// becomes 0x0014FFF6. The round trip holds from -32768 to 32767; beyond that it wraps, so 40000
// comes back as -25536.
constexpr LPARAM POINT_LPARAM(int32_t x, int32_t y) {
  return MAKELPARAM(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
}
// A resource number standing where a text pointer goes (MAKEINTRESOURCE).
inline bool IS_INTRESOURCE(const void* p) { return reinterpret_cast<uintptr_t>(p) >> 16 == 0; }

// Windows error numbers of the user interface.
inline constexpr uint32_t ERROR_INVALID_MENU_HANDLE = 1401;
inline constexpr uint32_t ERROR_INVALID_ACCEL_HANDLE = 1403;
inline constexpr uint32_t ERROR_INVALID_HOOK_HANDLE = 1404;
// Set by create_window when no class is found for the given instance and name.
inline constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
// Set when an access to a window's extra bytes would start before them or reach past their end.
inline constexpr uint32_t ERROR_INVALID_INDEX = 1413;
// Set by create_window when a window has the WS_CHILD style but no parent.
inline constexpr uint32_t ERROR_TLW_WITH_WSCHILD = 1406;
inline constexpr uint32_t ERROR_CONTROL_ID_NOT_FOUND = 1421;
inline constexpr uint32_t ERROR_MENU_ITEM_NOT_FOUND = 1456;
inline constexpr uint32_t ERROR_NOT_CHILD_WINDOW = 1442;
inline constexpr uint32_t ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr uint32_t ERROR_INVALID_FILTER_PROC = 1427;
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;

// --- Window messages -------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
// Second message of creation, with a CREATESTRUCTA in lParam. An answer of -1 makes create_window
// destroy the window and return null.
inline constexpr UINT WM_CREATE = 0x0001;
// Sent to a parent before its children during destruction, while the records of the whole subtree
// still exist.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
// Low word of wParam is one of the WA_ values; lParam is the other window of the change, or null.
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETREDRAW = 0x000B;
inline constexpr UINT WM_SETTEXT = 0x000C;
// wParam is the size of the buffer that lParam points to. A size of 0 makes the default procedure
// return 0 without touching the buffer.
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
// Sent while a window is marked as needing paint. plat_begin_paint removes the mark, so a handler
// has to reach it, directly or through the default procedure.
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
// A nonzero answer says the background is done; after 0, plat_begin_paint leaves fErase set for
// the painter.
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_MOUSEACTIVATE = 0x0021;
// lParam points to a MINMAXINFO already filled with defaults; the handler changes the limits in
// place.
inline constexpr UINT WM_GETMINMAXINFO = 0x0024;
inline constexpr UINT WM_NEXTDLGCTL = 0x0028;
// wParam is the font; a nonzero low word of lParam asks for a repaint at once.
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_GETFONT = 0x0031;
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_CONTEXTMENU = 0x007B;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
// First message of creation. An answer of 0 refuses the window, so a procedure that handles it
// itself must return nonzero.
inline constexpr UINT WM_NCCREATE = 0x0081;
// Sent to children before their parents, just before the records are removed, so it is the place
// to release data tied to the window.
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_GETDLGCODE = 0x0087;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_SYSCHAR = 0x0106;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_VSCROLL = 0x0115;
inline constexpr UINT WM_INITMENU = 0x0116;
inline constexpr UINT WM_INITMENUPOPUP = 0x0117;
inline constexpr UINT WM_MENUSELECT = 0x011F;
inline constexpr UINT WM_ENTERIDLE = 0x0121;
inline constexpr UINT WM_CTLCOLORMSGBOX = 0x0132;
inline constexpr UINT WM_CTLCOLOREDIT = 0x0133;
inline constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
inline constexpr UINT WM_CTLCOLORBTN = 0x0135;
inline constexpr UINT WM_CTLCOLORDLG = 0x0136;
inline constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
inline constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_MOUSEHWHEEL = 0x020E;
// Tells a parent about a new child: low word WM_CREATE, high word the child's identifier cut to 16
// bits, lParam the child's handle.
inline constexpr UINT WM_PARENTNOTIFY = 0x0210;
// lParam points to the wanted rectangle, which the handler may change; frame_drag applies what it
// finds there afterwards.
inline constexpr UINT WM_SIZING = 0x0214;
// Goes to the window that loses the mouse capture; lParam is the window that takes it, or null.
inline constexpr UINT WM_CAPTURECHANGED = 0x0215;
inline constexpr UINT WM_MOUSELEAVE = 0x02A3;
inline constexpr UINT WM_CUT = 0x0300;
inline constexpr UINT WM_COPY = 0x0301;
inline constexpr UINT WM_PASTE = 0x0302;
inline constexpr UINT WM_CLEAR = 0x0303;
inline constexpr UINT WM_UNDO = 0x0304;
inline constexpr UINT WM_QUERYNEWPALETTE = 0x030F;
inline constexpr UINT WM_PALETTECHANGED = 0x0311;
// Base of a range of private numbers and not a message itself: private messages are written
// WM_USER + n.
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// WM_ACTIVATE
inline constexpr WPARAM WA_INACTIVE = 0;
inline constexpr WPARAM WA_ACTIVE = 1;
inline constexpr WPARAM WA_CLICKACTIVE = 2;
// WM_SIZE
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;
// WM_SYSCOMMAND
inline constexpr WPARAM SC_SIZE = 0xF000;
// The default procedure masks a command with 0xFFF0 before comparing, so the low four bits of
// these values must stay zero. 0xF023 is still recognised as SC_MINIMIZE.
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;
// WM_NCHITTEST
inline constexpr LRESULT HTTRANSPARENT = -1;
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
// WM_SETICON / WM_GETICON
inline constexpr WPARAM ICON_SMALL = 0;
// The default procedure compares with this value alone; other wParam values select the small
// icon's slot.
inline constexpr WPARAM ICON_BIG = 1;
// Mouse message key flags (wParam)
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;

// WM_GETDLGCODE answers
inline constexpr LRESULT DLGC_WANTARROWS = 0x0001;
inline constexpr LRESULT DLGC_WANTTAB = 0x0002;
inline constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
// Same bit as DLGC_WANTALLKEYS, so an answer cannot show which of the two names was meant, and a
// switch cannot have a case for both.
inline constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
inline constexpr LRESULT DLGC_HASSETSEL = 0x0008;
inline constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
inline constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
inline constexpr LRESULT DLGC_RADIOBUTTON = 0x0040;
inline constexpr LRESULT DLGC_WANTCHARS = 0x0080;
inline constexpr LRESULT DLGC_STATIC = 0x0100;
inline constexpr LRESULT DLGC_BUTTON = 0x2000;

// --- Virtual keys ------------------------------------------------------------
inline constexpr int VK_LBUTTON = 0x01;
inline constexpr int VK_RBUTTON = 0x02;
inline constexpr int VK_BACK = 0x08;
inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;
inline constexpr int VK_PRIOR = 0x21;
inline constexpr int VK_NEXT = 0x22;
inline constexpr int VK_END = 0x23;
inline constexpr int VK_HOME = 0x24;
inline constexpr int VK_LEFT = 0x25;
inline constexpr int VK_UP = 0x26;
inline constexpr int VK_RIGHT = 0x27;
inline constexpr int VK_DOWN = 0x28;
inline constexpr int VK_INSERT = 0x2D;
inline constexpr int VK_DELETE = 0x2E;
inline constexpr int VK_F1 = 0x70;
inline constexpr int VK_F4 = 0x73;
inline constexpr int VK_F5 = 0x74;
inline constexpr int VK_F10 = 0x79;

// --- Window styles -------------------------------------------------------------
inline constexpr uint32_t WS_OVERLAPPED = 0x00000000;
// Bit 31, so the value is negative wherever a style travels as int32_t, as in
// CREATESTRUCTA::style. Test styles with masks and not by sign or size.
inline constexpr uint32_t WS_POPUP = 0x80000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;
// create_window keeps this bit out of the new record and lets plat_show_window set it, so that
// showing runs through its usual messages.
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_MAXIMIZE = 0x01000000;
// Two bits, WS_BORDER | WS_DLGFRAME. A test for a caption must compare (style & WS_CAPTION) ==
// WS_CAPTION, since a nonzero result may come from a plain border.
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_DLGFRAME = 0x00400000;
// Both scroll bar bits are removed from the stored style at creation, though the creation record
// still shows them.
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_HSCROLL = 0x00100000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_GROUP = 0x00020000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
// Shares its bit with WS_GROUP, as WS_MAXIMIZEBOX does with WS_TABSTOP. Which meaning holds
// depends on the kind of window: a box in the caption, or a mark for moving between controls.
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
// The sum of WS_CAPTION (C), WS_SYSMENU (8), WS_THICKFRAME (4), WS_MINIMIZEBOX (2) and
// WS_MAXIMIZEBOX (1): C0 + 0F gives the CF.
inline constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
// WS_POPUP | WS_BORDER | WS_SYSMENU. It holds one of the two caption bits, so it gives no caption
// by itself.
inline constexpr uint32_t WS_POPUPWINDOW = 0x80880000;

inline constexpr uint32_t WS_EX_DLGMODALFRAME = 0x00000001;
inline constexpr uint32_t WS_EX_NOPARENTNOTIFY = 0x00000004;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008;
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x00000020;
inline constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr uint32_t WS_EX_WINDOWEDGE = 0x00000100;
inline constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr uint32_t WS_EX_CONTEXTHELP = 0x00000400;
inline constexpr uint32_t WS_EX_STATICEDGE = 0x00020000;
inline constexpr uint32_t WS_EX_CONTROLPARENT = 0x00010000;

// Class styles
inline constexpr uint32_t CS_VREDRAW = 0x0001;
inline constexpr uint32_t CS_HREDRAW = 0x0002;
inline constexpr uint32_t CS_DBLCLKS = 0x0008;
inline constexpr uint32_t CS_GLOBALCLASS = 0x4000;

// Default position and size (CreateWindowEx)
inline constexpr int32_t CW_USEDEFAULT = static_cast<int32_t>(0x80000000);

// --- Window data indexes ---------------------------------------------------------
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
// Reads the parent of a child or the owner of a top-level window; writing changes the owner and
// leaves a child's parent alone.
inline constexpr int GWLP_HWNDPARENT = -8;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWLP_ID = -12;
// Dialog window data: offsets in the window's extra bytes (64-bit layout).
inline constexpr int DWLP_MSGRESULT = 0;
// Follows the 8 bytes of DWLP_MSGRESULT. These offsets are not negative, so they cannot collide
// with the GWLP_ indexes and go to the extra bytes.
inline constexpr int DWLP_DLGPROC = 8;
inline constexpr int DWLP_USER = 16;
inline constexpr int DLGWINDOWEXTRA = 48;
// Class data indexes
inline constexpr int GCLP_WNDPROC = -24;
inline constexpr int GCL_STYLE = -26;
inline constexpr int GCL_CBWNDEXTRA = -18;

// GetWindow
inline constexpr UINT GW_HWNDFIRST = 0;
inline constexpr UINT GW_HWNDLAST = 1;
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GW_CHILD = 5;

// ShowWindow
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_NORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
inline constexpr int SW_SHOWDEFAULT = 10;

// SetWindowPos
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;
inline const HWND HWND_TOP = nullptr;

// --- Records of window creation, placement and painting ---------------------
struct CREATESTRUCTA {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  // The sizes and positions stand in reverse order, height before width and y before x.
  // create_window fills the record by position, so the order of the members must not change.
  int32_t cy;
  int32_t cx;
  int32_t y;
  int32_t x;
  // The style as the caller gave it, including WS_VISIBLE and the scroll bar bits that the
  // window's record does not have yet.
  int32_t style;
  // May be a resource number instead of text; check with IS_INTRESOURCE before reading it as a
  // string.
  const char* lpszName;
  const char* lpszClass;
  uint32_t dwExStyle;
};

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
  HICON hIconSm;
};

struct WINDOWPLACEMENT {
  // Must be sizeof(WINDOWPLACEMENT) on input, otherwise plat_set_window_placement refuses the
  // record.
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  // The rectangle to return to after a maximised or minimised state, not necessarily the current
  // one.
  RECT rcNormalPosition;
};

struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  // Smallest size a drag may give. If a handler sets it above ptMaxTrackSize, the minimum wins in
  // frame_drag.
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

struct PAINTSTRUCT {
  HDC hdc;
  // Nonzero when the painter still has to erase the background itself.
  int32_t fErase;
  // Filled from the window's whole client area, since the model does not record partial update
  // areas.
  RECT rcPaint;
  int32_t fRestore;
  int32_t fIncUpdate;
  uint8_t rgbReserved[32];
};

// The header every WM_NOTIFY record begins with.
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

// --- Message queue ---------------------------------------------------------------
// PeekMessage
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;
// Queue status bits (GetQueueStatus, MsgWaitForMultipleObjects)
inline constexpr UINT QS_KEY = 0x0001;
inline constexpr UINT QS_MOUSEMOVE = 0x0002;
inline constexpr UINT QS_MOUSEBUTTON = 0x0004;
inline constexpr UINT QS_POSTMESSAGE = 0x0008;
inline constexpr UINT QS_TIMER = 0x0010;
inline constexpr UINT QS_PAINT = 0x0020;
inline constexpr UINT QS_SENDMESSAGE = 0x0040;
inline constexpr UINT QS_HOTKEY = 0x0080;
inline constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr UINT QS_RAWINPUT = 0x0400;
inline constexpr UINT QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
// Combines to 0x0407: key 1, mouse 2 and 4, raw input 0x0400.
inline constexpr UINT QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
inline constexpr UINT QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
// Adds sent messages to QS_ALLEVENTS, 0x04BF | 0x0040 = 0x04FF. QS_ALLPOSTMESSAGE is not part of
// it.
inline constexpr UINT QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;
// MsgWaitForMultipleObjectsEx flags
inline constexpr uint32_t MWMO_WAITALL = 0x0001;
inline constexpr uint32_t MWMO_ALERTABLE = 0x0002;
inline constexpr uint32_t MWMO_INPUTAVAILABLE = 0x0004;

// Timers
inline constexpr uint32_t USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr uint32_t USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Hooks
inline constexpr int WH_KEYBOARD = 2;
inline constexpr int HC_ACTION = 0;
inline constexpr int HC_NOREMOVE = 3;

// --- Message boxes -------------------------------------------------------------------
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_RETRYCANCEL = 0x00000005;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
// The button sets are numbers and not flags: MB_YESNOCANCEL (3) equals MB_OKCANCEL |
// MB_ABORTRETRYIGNORE. Mask first, then compare. For 0x134 this mask gives 4, MB_YESNO.
inline constexpr UINT MB_TYPEMASK = 0x0000000F;
inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
// Icons are numbers within this field too: 0x134 gives 0x30, MB_ICONWARNING, which contains the
// bits of both the hand and the question mark.
inline constexpr UINT MB_ICONMASK = 0x000000F0;
inline constexpr UINT MB_DEFBUTTON1 = 0x00000000;
inline constexpr UINT MB_DEFBUTTON2 = 0x00000100;
inline constexpr UINT MB_DEFBUTTON3 = 0x00000200;
inline constexpr UINT MB_DEFBUTTON4 = 0x00000300;
// Shifted right by 8, this field is the zero-based number of the default button: 0x134 gives 1,
// the second button.
inline constexpr UINT MB_DEFMASK = 0x00000F00;
inline constexpr UINT MB_APPLMODAL = 0x00000000;
inline constexpr UINT MB_SYSTEMMODAL = 0x00001000;
inline constexpr UINT MB_TASKMODAL = 0x00002000;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;
inline constexpr UINT MB_SERVICE_NOTIFICATION = 0x00200000;

// Command identifiers of the standard buttons.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDCLOSE = 8;
inline constexpr int IDHELP = 9;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

}  // namespace vorn
