// The headless window model, in the Win32 shape: windows with their outer and
// client rectangles in a parent chain, device contexts with one font, the
// keyboard's key states and the clipboard. Windows here are the windows of
// the whole model (ui_window.h: classes, procedures, messages); this header
// holds what plain geometry users need.
//
// There is no display: a window is a record, and what a user would do (hold
// a key, click) is fed by the process itself (plat_key_set_down, the drivers
// of ui_driver.h, the per-process answer script of plat_dialog.h). One font
// with fixed metrics stands for every font: each character is
// kPlatFontCharWidth pixels wide and kPlatFontHeight high, unless a renderer
// measures texts in the font it draws with (plat_text_measure_set).
//
// Coordinates: a top-level window's rectangle is given in screen coordinates,
// a child's in its parent's client coordinates. The client area lies inside
// the window's rectangle, inset by the frame widths given at creation.
//
// The model is per process; every call is safe from several threads. A
// handle that is not a live window is refused (false or null) with
// ERROR_INVALID_WINDOW_HANDLE. A window belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

struct PlatWindow;
using HWND = PlatWindow*;
struct PlatDc;
using HDC = PlatDc*;
struct PlatFont;
using HFONT = PlatFont*;

struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
struct POINT {
  int32_t x;
  int32_t y;
};
struct SIZE {
  int32_t cx;
  int32_t cy;
};

inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_CLIPBOARD_NOT_OPEN = 1418;

inline constexpr uint32_t CF_TEXT = 1;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;                               // Alt
inline constexpr int16_t kKeyDown = static_cast<int16_t>(0x8000);  // GetKeyState's high bit

namespace plat {

inline constexpr int32_t kPlatFontCharWidth = 7;
inline constexpr int32_t kPlatFontHeight = 16;

// What GetTextMetrics tells of the selected font (the fields the library reads).
struct PlatTextMetrics {
  int32_t height;
  int32_t ave_char_width;
  int32_t max_char_width;
};

// Makes a visible window of a plain class (its procedure is the default
// one): parent null for a top-level window; rect in the parent's client
// coordinates (screen for a top-level window); frame the widths of the
// border on each side (left, top, right, bottom). Null when the parent is
// not a window or the rectangle is inverted.
HWND plat_window_create(HWND parent, const RECT& rect, const RECT& frame);
// Destroys the window and its children.
bool plat_window_destroy(HWND window);
// GetParent: the parent, null for a top-level window or a bad handle.
HWND plat_window_parent(HWND window);
// GetWindowRect: the outer rectangle in screen coordinates.
bool plat_window_rect(HWND window, RECT& out);
// GetClientRect: (0, 0, client width, client height).
bool plat_client_rect(HWND window, RECT& out);
// ClientToScreen and ScreenToClient of one point.
bool plat_client_to_screen(HWND window, POINT& point);
bool plat_screen_to_client(HWND window, POINT& point);
// WM_GETFONT and WM_SETFONT: the window's font (null: the system font).
HFONT plat_window_font(HWND window);
void plat_window_set_font(HWND window, HFONT font);

// The one font.
HFONT plat_font_default();

// How a renderer (ui_observer.h) measures the text it draws: width answers
// the pixels text (size bytes of the ANSI code page) takes on one line in
// the font it draws with. While one is set, the model measures every text
// with it (GetTextExtentPoint32, LVM_GETSTRINGWIDTH, column autosizing, tab
// widths, tooltips, the caret a click puts in an edit field) instead of
// kPlatFontCharWidth a character, so what it sizes holds what is drawn;
// line heights and dialog units keep the fixed metrics. It is called on any
// thread, possibly with the model's lock held: it must not call into the
// model. Null goes back to the fixed metrics; once this returns, the
// measure set before is no longer called, and it must stay valid until
// then.
struct PlatTextMeasure {
  int32_t (*width)(void* context, const char* text, size_t size);
  void* context;
};
void plat_text_measure_set(const PlatTextMeasure* measure);

// GetDC: a device context for the window's client area (window null: the
// screen), with the system font selected; null for a bad handle. Release it
// with plat_release_dc.
HDC plat_get_dc(HWND window);
bool plat_release_dc(HWND window, HDC dc);
// SelectObject of a font: the font selected before, or null when dc or font
// is not one.
HFONT plat_select_font(HDC dc, HFONT font);
// GetTextExtentPoint32A and GetTextMetricsA of the selected font.
bool plat_text_extent(HDC dc, const char* text, int n, SIZE& out);
bool plat_text_metrics(HDC dc, PlatTextMetrics& out);

// GetKeyState: kKeyDown set while the key is held.
int16_t plat_key_state(int virtual_key);
// Holds or releases a key (what the user would do).
void plat_key_set_down(int virtual_key, bool down);

// The clipboard (per process). Open it for a window (null allowed), empty it,
// put data of a format (copied), close it. Opening fails while it is open.
bool plat_clipboard_open(HWND window);
bool plat_clipboard_empty();
bool plat_clipboard_set(uint32_t format, const void* data, size_t size);
bool plat_clipboard_close();
// The data of a format (no need to open the clipboard); false when there is
// none.
bool plat_clipboard_get(uint32_t format, std::string& out);

}  // namespace plat
}  // namespace vorn
