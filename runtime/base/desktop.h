// Desktop helpers over the window model (platform/ui/plat_window.h): rectangle
// conversions between windows, the clipboard, the modifier keys and a
// window's font metrics.
//
// To map a point from one window's client coordinates to another's is
// ClientToScreen with the first window followed by ScreenToClient with the
// second; the rectangle helpers do that for both corners. A helper that
// writes into a rectangle writes only when every conversion succeeded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/plat_window.h"

namespace vorn {

// Both corners from the window's client to screen coordinates (or back); 1,
// or 0 with the rectangle unchanged.
int rect_client_to_screen(HWND window, RECT* rect);
int rect_screen_to_client(HWND window, RECT* rect);
// From the window's client to its parent's client coordinates.
void rect_client_to_parent(HWND window, RECT* rect);
// Both corners from the window's client to the other window's client
// coordinates, into out.
void rect_map_client(HWND window, HWND other, const RECT* rect, RECT* out);
// The window's client rectangle, its top-left corner mapped to the other
// window's client coordinates; right and bottom that corner plus the client
// width and height.
void client_rect_in(HWND window, HWND other, RECT* out);
// The client corners (0, 0) and (width, height) in the parent's client
// coordinates.
void client_rect_in_parent(HWND window, RECT* out);
// Where the client area lies inside the window's outer rectangle.
void client_rect_in_frame(HWND window, RECT* out);
// The parent's client rectangle, its top-left corner mapped to the window's
// client coordinates, width and height kept.
void parent_client_rect_in(HWND window, RECT* out);
// The window rectangle in the other window's client coordinates, in its own
// client coordinates, or in its parent's.
void window_rect_in(HWND window, HWND other, RECT* out);
void window_rect_in_own_client(HWND window, RECT* out);
void window_rect_in_parent(HWND window, RECT* out);
// The window rectangle moved to left = top = 0.
void window_rect_at_origin(HWND window, RECT* rect);
// Adds the window rectangle's members to the rectangle's; 1.
int rect_add_window_rect(HWND window, RECT* rect);

// Puts n bytes of text (and a terminator) on the clipboard as CF_TEXT for the
// window. The result is that of closing the clipboard; false at once when
// the clipboard cannot be opened (it is not closed for its holder).
bool clipboard_set_text(HWND window, const char* text, size_t n);

// flags with its three low bits replaced by the key states: bit 0 Shift,
// bit 1 Ctrl, bit 2 Alt.
uint32_t modifier_keys(uint32_t flags);

// The window font's average character width ((extent of the 52 letters / 26
// + 1) / 2) and height, each into its out argument when given. 1, or 0 when
// the window has no device context.
int window_font_metrics(HWND window, int32_t* average_width, int32_t* height);

}  // namespace vorn
