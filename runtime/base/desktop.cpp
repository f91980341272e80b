// Desktop helpers (see desktop.h).

#include "runtime/base/desktop.h"

#include <cstring>
#include <string>

namespace vorn {
namespace {

// Converts rectangles between client, screen, parent and frame coordinates, puts text on the
// clipboard, merges key states into a flag word and measures a window's font. Points pass through
// screen coordinates on their way from one window to another. The shared corner helpers work on
// copies and hand back a result once both corners are converted. Some functions map both corners,
// others map one and add the client size. Nothing is kept between calls, so they need no order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetLength = sizeof kAlphabet - 1;
constexpr uint32_t kModifierBits = 7;

POINT top_left(const RECT& r) { return {r.left, r.top}; }
POINT bottom_right(const RECT& r) { return {r.right, r.bottom}; }

// A point from one window's client coordinates to another's.
bool map_point(HWND from, HWND to, POINT& p) {
  // The first conversion may succeed and the second fail; working on q keeps p from being left in
  // screen coordinates.
  POINT q = p;
  if (!plat::plat_client_to_screen(from, q) || !plat::plat_screen_to_client(to, q)) return false;
  p = q;
  return true;
}

// Both corners of r through convert; r changes only when both succeed.
template <typename Convert>
bool convert_corners(RECT& r, Convert convert) {
  POINT a = top_left(r);
  POINT b = bottom_right(r);
  if (!convert(a) || !convert(b)) return false;
  r = {a.x, a.y, b.x, b.y};
  return true;
}

// A screen rectangle into window's client coordinates, written to out only on
// success.
void screen_rect_to_client(HWND window, RECT r, RECT* out) {
  if (convert_corners(r, [&](POINT& p) { return plat::plat_screen_to_client(window, p); })) *out = r;
}

}  // namespace

int rect_client_to_screen(HWND window, RECT* rect) {
  return convert_corners(*rect, [&](POINT& p) { return plat::plat_client_to_screen(window, p); }) ? 1 : 0;
}

int rect_screen_to_client(HWND window, RECT* rect) {
  return convert_corners(*rect, [&](POINT& p) { return plat::plat_screen_to_client(window, p); }) ? 1 : 0;
}

void rect_client_to_parent(HWND window, RECT* rect) {
  if (rect_client_to_screen(window, rect) == 0) return;
  rect_screen_to_client(plat::plat_window_parent(window), rect);
}

void rect_map_client(HWND window, HWND other, const RECT* rect, RECT* out) {
  // The copy leaves rect as it was and lets out point to the same rectangle.
  RECT r = *rect;
  if (convert_corners(r, [&](POINT& p) { return map_point(window, other, p); })) *out = r;
}

void client_rect_in(HWND window, HWND other, RECT* out) {
  RECT client;
  if (!plat::plat_client_rect(window, client)) return;
  // A client rectangle starts at (0, 0), so right and bottom are its width and height. A corner
  // mapped to (10, 20) with a 300 by 200 client gives (10, 20, 310, 220).
  POINT corner{0, 0};
  if (!map_point(window, other, corner)) return;
  *out = {corner.x, corner.y, corner.x + client.right, corner.y + client.bottom};
}

void client_rect_in_parent(HWND window, RECT* out) {
  RECT client;
  if (!plat::plat_client_rect(window, client)) return;
  rect_map_client(window, plat::plat_window_parent(window), &client, out);
}

void client_rect_in_frame(HWND window, RECT* out) {
  RECT client;
  RECT outer;
  if (!plat::plat_client_rect(window, client) || !plat::plat_window_rect(window, outer)) return;
  // Both rectangles must be in screen coordinates before the subtraction: a client left of 108 and
  // an outer left of 100 give 8.
  if (rect_client_to_screen(window, &client) == 0) return;
  *out = {client.left - outer.left, client.top - outer.top, client.right - outer.left, client.bottom - outer.top};
}

void parent_client_rect_in(HWND window, RECT* out) {
  HWND parent = plat::plat_window_parent(window);
  RECT client;
  if (!plat::plat_client_rect(parent, client)) return;
  POINT corner{0, 0};
  if (!map_point(parent, window, corner)) return;
  *out = {corner.x, corner.y, corner.x + client.right, corner.y + client.bottom};
}

void window_rect_in(HWND window, HWND other, RECT* out) {
  RECT outer;
  if (plat::plat_window_rect(window, outer)) screen_rect_to_client(other, outer, out);
}

void window_rect_in_own_client(HWND window, RECT* out) { window_rect_in(window, window, out); }

void window_rect_in_parent(HWND window, RECT* out) { window_rect_in(window, plat::plat_window_parent(window), out); }

void window_rect_at_origin(HWND window, RECT* rect) {
  RECT outer;
  if (!plat::plat_window_rect(window, outer)) return;
  *rect = {0, 0, outer.right - outer.left, outer.bottom - outer.top};
}

int rect_add_window_rect(HWND window, RECT* rect) {
  RECT outer;
  if (plat::plat_window_rect(window, outer)) {
    rect->left += outer.left;
    rect->top += outer.top;
    rect->right += outer.right;
    rect->bottom += outer.bottom;
  }
  return 1;
}

bool clipboard_set_text(HWND window, const char* text, size_t n) {
  if (!plat::plat_clipboard_open(window)) return false;
  plat::plat_clipboard_empty();
  // Null text gives an empty block whatever n says. The terminator pushed next is counted in the
  // size, so "abc" with n = 3 hands over 4 bytes.
  std::string block(text != nullptr ? text : "", text != nullptr ? n : 0);
  block.push_back('\0');
  plat::plat_clipboard_set(CF_TEXT, block.data(), block.size());
  return plat::plat_clipboard_close();
}

uint32_t modifier_keys(uint32_t flags) {
  auto down = [](int key) { return (plat::plat_key_state(key) & kKeyDown) != 0; };
  uint32_t keys = 0;
  if (down(VK_SHIFT)) keys |= 1;
  if (down(VK_CONTROL)) keys |= 2;
  if (down(VK_MENU)) keys |= 4;
  // Bits above the low three pass through, while the caller's low three are dropped: 0x1D with
  // only Ctrl down becomes 0x18 | 2 = 0x1A.
  return (flags & ~kModifierBits) | keys;
}

int window_font_metrics(HWND window, int32_t* average_width, int32_t* height) {
  HDC dc = plat::plat_get_dc(window);
  if (dc == nullptr) return 0;
  HFONT before = plat::plat_select_font(dc, plat::plat_window_font(window));
  if (average_width != nullptr) {
    SIZE extent{0, 0};
    // Extent / 26 is twice the average letter width, so adding 1 before halving rounds to nearest:
    // 390 gives 15, then 16 / 2 = 8.
    plat::plat_text_extent(dc, kAlphabet, kAlphabetLength, extent);
    *average_width = (extent.cx / 26 + 1) / 2;
  }
  if (height != nullptr) {
    plat::PlatTextMetrics metrics{0, 0, 0};
    plat::plat_text_metrics(dc, metrics);
    *height = metrics.height;
  }
  // The earlier font goes back while the device context is still held; a null means there is none
  // to restore.
  if (before != nullptr) plat::plat_select_font(dc, before);
  plat::plat_release_dc(window, dc);
  return 1;
}

}  // namespace vorn
