// Windows of the headless model: window classes and procedures, creation and
// destruction, window data, visibility, enabling, focus, geometry and
// painting, in the shape of the Windows user interface.
//
// What stays true:
// - A window belongs to the thread that created it. Its procedure runs on
//   that thread only: plat_send_message from another thread hands the
//   message over and waits (ui_message.h). Destroying a window is its
//   owner's act (other threads get ERROR_WINDOW_OF_OTHER_THREAD).
// - A handle that names no live window is refused: false, null or 0, with
//   ERROR_INVALID_WINDOW_HANDLE. A window stays readable by the code running
//   inside its procedure until that call returns, even when the procedure
//   destroyed it.
// - Every state a window has (class, styles, text, rectangle, visibility,
//   enabled, the controls' own states of ui_controls.h) can be read from any
//   thread without sending it a message (ui_driver.h), so a renderer can show
//   the model and feed it input as messages.
// - Classes are looked up by name, case-blind: first the caller's module's own
//   classes, then global ones (CS_GLOBALCLASS), then the system classes (the
//   controls of ui_controls.h and the dialog class "#32770").
//
// Geometry follows plat_window.h: a child's rectangle is in its parent's
// client coordinates, a top-level window's in screen coordinates; the client
// area is the window less a frame that its styles give: a border, a dialog
// or sizing frame, a client edge, a caption and a menu bar, in the sizes
// plat_system_metric answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/ui_types.h"

namespace vorn::plat {

// --- Metrics of the model ---------------------------------------------------------
// GetSystemMetrics for the values the model uses to lay windows out.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXVSCROLL = 2;
inline constexpr int SM_CYHSCROLL = 3;
inline constexpr int SM_CYCAPTION = 4;
inline constexpr int SM_CXBORDER = 5;
inline constexpr int SM_CYBORDER = 6;
inline constexpr int SM_CXDLGFRAME = 7;
inline constexpr int SM_CYDLGFRAME = 8;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CYMENU = 15;
inline constexpr int SM_CXFRAME = 32;
inline constexpr int SM_CYFRAME = 33;
inline constexpr int SM_CXEDGE = 45;
inline constexpr int SM_CYEDGE = 46;
inline constexpr int SM_CXSMICON = 49;
inline constexpr int SM_CYSMICON = 50;
// The value of a metric; 0 for one the model does not know.
int plat_system_metric(int index);

// --- Window classes --------------------------------------------------------------
// RegisterClassExA: registers a class for the module cls.hInstance (cbSize
// must be sizeof(WNDCLASSEXA); cbWndExtra and cbClsExtra 0 to 40000). Returns
// its atom, or 0 with ERROR_CLASS_ALREADY_EXISTS when that module (or, for a
// global class, any module) has a class of that name, ERROR_INVALID_PARAMETER
// for a bad record.
ATOM plat_register_class(const WNDCLASSEXA& cls);
// UnregisterClassA: false with ERROR_CLASS_DOES_NOT_EXIST, or
// ERROR_CLASS_HAS_WINDOWS while windows of the class exist. System classes
// cannot be unregistered (ERROR_ACCESS_DENIED).
bool plat_unregister_class(const char* name, HINSTANCE instance);
// GetClassInfoExA: the class the name finds for instance (see the lookup
// order above); false with ERROR_CLASS_DOES_NOT_EXIST. out.lpszClassName
// points at the class's own copy of its name, valid while it is registered.
bool plat_class_info(HINSTANCE instance, const char* name, WNDCLASSEXA& out);
// GetClassNameA: the window's class name (copied, terminated, cut to size);
// the characters copied, 0 on failure.
int plat_class_name(HWND window, char* out, int size);

// --- Creation and destruction ------------------------------------------------------
// CreateWindowExA. A window with WS_CHILD needs parent (ERROR_TLW_WITH_WSCHILD
// otherwise) and takes menu_or_id as its control id; a top-level window takes
// parent as its owner and menu_or_id as its menu bar. CW_USEDEFAULT in x
// places a top-level window at (0, 0) with the screen's half as size.
// Sends WM_NCCREATE and WM_CREATE (either refusing destroys the window and
// fails), then WM_SIZE and WM_MOVE, and shows the window when the style has
// WS_VISIBLE. Returns null with ERROR_CANNOT_FIND_WND_CLASS, an invalid
// parent, or the refusal.
HWND plat_create_window(uint32_t ex_style, const char* class_name, const char* title, uint32_t style, int32_t x,
                        int32_t y, int32_t width, int32_t height, HWND parent, HMENU menu_or_id, HINSTANCE instance,
                        void* param);
// DestroyWindow: hides the window, destroys the windows it owns, sends
// WM_DESTROY to it and then to each child (parents first), WM_NCDESTROY to
// the children and then to it (children first), drops its timers and its
// queued messages, and frees its menu bar. False for a window of another
// thread.
bool plat_destroy_window(HWND window);
// IsWindow.
bool plat_is_window(HWND window);

// --- Window data ----------------------------------------------------------------------
// GetWindowLongPtrA / SetWindowLongPtrA: the indexes GWL_*/GWLP_* of
// ui_types.h, or a byte offset into the window's extra bytes (8 bytes read
// there; offsets past cbWndExtra - 8 fail with ERROR_INVALID_INDEX). Set
// returns the previous value. Setting GWLP_WNDPROC subclasses the window (the
// new procedure calls the old one with plat_call_window_proc). Setting
// GWL_STYLE does not send messages, as in Windows.
intptr_t plat_window_long(HWND window, int index);
intptr_t plat_set_window_long(HWND window, int index, intptr_t value);
// 32-bit reads and writes of the extra bytes (GetWindowLong with an offset).
int32_t plat_window_long32(HWND window, int offset);
int32_t plat_set_window_long32(HWND window, int offset, int32_t value);
// GetWindowThreadProcessId: the owning thread's id (0 for a bad handle).
int32_t plat_window_thread(HWND window);

// GetParent (the parent of a child, the owner of a top-level window),
// GetAncestor(GA_PARENT)-style parent of a child only, and GetWindow.
HWND plat_get_parent(HWND window);
HWND plat_get_window(HWND window, UINT relation);
// IsChild: whether window is a descendant of parent.
bool plat_is_child(HWND parent, HWND window);
// The top-level windows of the process, oldest first (for a renderer).
size_t plat_top_windows(HWND* out, size_t max);

// SetWindowTextA / GetWindowTextA / GetWindowTextLengthA (through WM_SETTEXT,
// WM_GETTEXT and WM_GETTEXTLENGTH; a window of another thread gets them
// sent).
bool plat_set_window_text(HWND window, const char* text);
int plat_get_window_text(HWND window, char* out, int size);
int plat_get_window_text_length(HWND window);
// The window's text as a string (for the model's own callers).
std::string plat_window_text(HWND window);

// --- Visibility, enabling, activation, focus --------------------------------------
// ShowWindow: returns whether the window was visible before. Sends
// WM_SHOWWINDOW when visibility changes; SW_MAXIMIZE, SW_MINIMIZE and
// SW_RESTORE change the window's placement (WM_SIZE). Showing a top-level
// window with an activating command makes it the active window.
bool plat_show_window(HWND window, int command);
// IsWindowVisible: the window and every parent carry WS_VISIBLE.
bool plat_is_window_visible(HWND window);
// EnableWindow: returns whether the window was disabled before; sends
// WM_ENABLE on a change. Disabling the window that has the focus takes the
// focus away.
bool plat_enable_window(HWND window, bool enable);
bool plat_is_window_enabled(HWND window);
// IsZoomed / IsIconic.
bool plat_is_zoomed(HWND window);
bool plat_is_iconic(HWND window);

// SetFocus: the previous focus window of the calling thread; sends
// WM_KILLFOCUS to it and WM_SETFOCUS to the new one. A disabled window or a
// window of another thread is refused (null). Null removes the focus.
HWND plat_set_focus(HWND window);
// GetFocus: the calling thread's focus window.
HWND plat_get_focus();
// SetActiveWindow / GetActiveWindow (per thread; WM_ACTIVATE to the old and
// the new window), SetForegroundWindow (activates; always true for a
// top-level window of this process).
HWND plat_set_active_window(HWND window);
HWND plat_get_active_window();
bool plat_set_foreground_window(HWND window);
// SetCapture / ReleaseCapture / GetCapture: mouse input of the thread goes to
// the capture window.
HWND plat_set_capture(HWND window);
bool plat_release_capture();
HWND plat_get_capture();
// GetCursorPos / SetCursorPos: the model's cursor in screen coordinates (moved
// by mouse input that a driver feeds).
bool plat_cursor_pos(POINT& out);
void plat_set_cursor_pos(int32_t x, int32_t y);

// --- Geometry ------------------------------------------------------------------------
// SetWindowPos (z-order is not modelled; hwnd_after is ignored): moves and
// sizes, sends WM_MOVE and WM_SIZE when they change, shows or hides with
// SWP_SHOWWINDOW / SWP_HIDEWINDOW.
bool plat_set_window_pos(HWND window, HWND hwnd_after, int32_t x, int32_t y, int32_t width, int32_t height, UINT flags);
// MoveWindow.
bool plat_move_window(HWND window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
// GetWindowPlacement / SetWindowPlacement (length must be set to the record's
// size).
bool plat_get_window_placement(HWND window, WINDOWPLACEMENT& out);
bool plat_set_window_placement(HWND window, const WINDOWPLACEMENT& in);
// MapWindowPoints: converts count points from from's client coordinates to
// to's (null: the screen).
bool plat_map_window_points(HWND from, HWND to, POINT* points, size_t count);
// ChildWindowFromPoint in parent's client coordinates (visible children
// only); parent itself when no child is there, null outside parent.
HWND plat_child_window_from_point(HWND parent, POINT point);
// WindowFromPoint over the screen: the deepest visible window there.
HWND plat_window_from_point(POINT screen);

// --- Painting --------------------------------------------------------------------------
// InvalidateRect (rect null: the whole client area) marks the window for a
// WM_PAINT; ValidateRect clears it; UpdateWindow sends WM_PAINT at once when
// the window needs one. BeginPaint / EndPaint give a device context for the
// client area and validate it.
bool plat_invalidate_rect(HWND window, const RECT* rect, bool erase);
bool plat_validate_rect(HWND window, const RECT* rect);
bool plat_update_window(HWND window);
HDC plat_begin_paint(HWND window, PAINTSTRUCT& ps);
bool plat_end_paint(HWND window, const PAINTSTRUCT& ps);
// GetUpdateRect: whether the window needs painting; out receives the area.
bool plat_get_update_rect(HWND window, RECT* out);
// StretchDIBits / StretchBlt of a picture the model keeps as PNG bytes (it
// keeps no pixels): records that dc's window shows the picture drawn into
// dest (its client coordinates, stretched to it) until its next paint
// begins; a renderer shows what is recorded (ui_window_pictures). False for
// a dc of no window or no bytes.
bool plat_draw_picture(HDC dc, const RECT& dest, const uint8_t* png, size_t size);

// --- Procedures ----------------------------------------------------------------------------
// DefWindowProcA: the default answers (text, font, icons, show, enable,
// WM_CLOSE destroys, WM_RBUTTONUP sends WM_CONTEXTMENU to the parent chain,
// WM_SYSCOMMAND SC_CLOSE sends WM_CLOSE, WM_NCHITTEST answers HTCLIENT ...).
LRESULT plat_def_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// CallWindowProcA: calls proc with the message.
LRESULT plat_call_window_proc(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// SetWindowSubclass / RemoveWindowSubclass / DefSubclassProc: a chain of
// subclass procedures in front of the window's procedure, each identified by
// (procedure, id) and removable in any order. The newest runs first;
// plat_def_subclass_proc passes the message to the next one (at the end, the
// window's procedure). Only the owning thread may change the chain.
bool plat_set_window_subclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, uintptr_t ref_data);
bool plat_remove_window_subclass(HWND window, SUBCLASSPROC proc, UINT_PTR id);
LRESULT plat_def_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace vorn::plat
