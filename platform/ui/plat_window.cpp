// The headless window model's geometry, device contexts, key states and
// clipboard (see plat_window.h). The records live in the model of ui_int.h,
// under its one lock; a handle is checked against the table of live windows
// before use, so a stale handle is refused, never read.

#include "platform/ui/plat_window.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/ui/ui_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// The single font object; its address is the handle that plat_select_font compares against.
PlatFont g_font{kPlatFontCharWidth, kPlatFontHeight};

}  // namespace

namespace ui {

// The caller holds the model lock. Sums position and frame offset up the parent chain: a child at
// (10, 10) with frame 1, 1 in a parent at (100, 50) with frame 4, 20 has its client origin at
// (115, 81).
POINT client_origin_locked(const PlatWindow* w) {
  POINT p{w->rect.left + w->frame.left, w->rect.top + w->frame.top};
  for (const PlatWindow* up = w->parent; up != nullptr; up = up->parent) {
    p.x += up->rect.left + up->frame.left;
    p.y += up->rect.top + up->frame.top;
  }
  return p;
}

PlatWindow* top_level_of_locked(PlatWindow* w) {
  while (w != nullptr && w->parent != nullptr) w = w->parent;
  return w;
}

}  // namespace ui

HWND plat_window_create(HWND parent, const RECT& rect, const RECT& frame) {
  // Empty rectangles pass, and the frame may fill the whole rectangle, which leaves a client area
  // of size 0.
  if (rect.right < rect.left || rect.bottom < rect.top || frame.left < 0 || frame.top < 0 || frame.right < 0 ||
      frame.bottom < 0 || frame.left + frame.right > rect.right - rect.left ||
      frame.top + frame.bottom > rect.bottom - rect.top) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t style = WS_VISIBLE | (parent != nullptr ? WS_CHILD : 0);
  return create_window(0, "VornPlain", "", style, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                       parent, nullptr, nullptr, nullptr, &frame);
}

bool plat_window_destroy(HWND window) { return plat_destroy_window(window); }

HWND plat_window_parent(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  // A top-level window also yields null below, but only a bad handle goes through bad_window().
  if (w == nullptr) {
    bad_window();
    return nullptr;
  }
  return w->parent;
}

bool plat_window_rect(HWND window, RECT& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  POINT origin{0, 0};
  // The parent's client origin is used, not the window's own, because rect is relative to it and
  // the window's own frame belongs to the outer rectangle. With that origin at (104, 70), a left
  // of 10 becomes 114.
  if (w->parent != nullptr) origin = client_origin_locked(w->parent);
  out = {origin.x + w->rect.left, origin.y + w->rect.top, origin.x + w->rect.right, origin.y + w->rect.bottom};
  return true;
}

bool plat_client_rect(HWND window, RECT& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  const RECT& r = w->rect;
  const RECT& f = w->frame;
  // A rectangle smaller than its frame gives 0, not a negative size: width 10 with side frames of
  // 6 and 6 would otherwise be -2.
  out = {0, 0, std::max(0, r.right - r.left - f.left - f.right), std::max(0, r.bottom - r.top - f.top - f.bottom)};
  return true;
}

bool plat_client_to_screen(HWND window, POINT& point) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  const POINT o = client_origin_locked(w);
  point.x += o.x;
  point.y += o.y;
  return true;
}

bool plat_screen_to_client(HWND window, POINT& point) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  const POINT o = client_origin_locked(w);
  point.x -= o.x;
  point.y -= o.y;
  return true;
}

HFONT plat_window_font(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  // A bad handle gives null without setting an error, so it looks the same as a window with no
  // font set.
  return w != nullptr ? w->font : nullptr;
}

void plat_window_set_font(HWND window, HFONT font) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w != nullptr) {
    w->font = font;
    touch_locked(w);
  }
}

HFONT plat_font_default() { return &g_font; }

HDC plat_get_dc(HWND window) {
  auto g = lock();
  if (window != nullptr && live_locked(window) == nullptr) {
    bad_window();
    return nullptr;
  }
  auto dc = std::make_unique<PlatDc>(PlatDc{window, &g_font});
  // The handle is taken before the move, which empties dc. The object itself stays in place on the
  // heap, owned by the table, so h is valid until plat_release_dc erases it.
  HDC h = dc.get();
  model().dcs.emplace(h, std::move(dc));
  return h;
}

bool plat_release_dc(HWND /*window*/, HDC dc) {
  auto g = lock();
  // The context is found by dc alone. Erasing the entry frees it, so the handle must not be used
  // afterwards.
  return model().dcs.erase(dc) != 0 ? true : plat_fail(ERROR_INVALID_HANDLE);
}

bool plat_draw_picture(HDC dc, const RECT& dest, const uint8_t* png, size_t size) {
  if (png == nullptr || size == 0) return plat_fail(ERROR_INVALID_PARAMETER);
  // The bytes are copied before the lock is taken, so the lock is not held for the copy, and the
  // caller may free png on return.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(png, png + size);
  auto g = lock();
  // Must come before dc->window is read: a released context is no longer in the table and its
  // memory is gone.
  if (model().dcs.count(dc) == 0) return plat_fail(ERROR_INVALID_HANDLE);
  PlatWindow* w = live_locked(dc->window);
  if (w == nullptr) return bad_window();
  // Pictures are added after those already there, so a second draw to the same place does not
  // replace the first.
  w->pictures.push_back(UiPicture{dest, std::move(bytes)});
  touch_locked(w);
  return true;
}

HFONT plat_select_font(HDC dc, HFONT font) {
  auto g = lock();
  // Refusing every font but g_font keeps dc->font non-null, which the text extent and metrics
  // calls rely on when they read it unchecked.
  if (model().dcs.count(dc) == 0 || font != &g_font) return nullptr;
  HFONT before = dc->font;
  dc->font = font;
  return before;
}

bool plat_text_extent(HDC dc, const char* text, int n, SIZE& out) {
  auto g = lock();
  if (model().dcs.count(dc) == 0 || n < 0 || (n > 0 && text == nullptr)) return plat_fail(ERROR_INVALID_PARAMETER);
  // n counts bytes and text needs no terminator. A null text gets here only with n of 0, and the
  // empty string stands in for it.
  out = {text_width(std::string_view(text != nullptr ? text : "", static_cast<size_t>(n))), dc->font->height};
  return true;
}

bool plat_text_metrics(HDC dc, PlatTextMetrics& out) {
  auto g = lock();
  if (model().dcs.count(dc) == 0) return plat_fail(ERROR_INVALID_HANDLE);
  out = {dc->font->height, dc->font->char_width, dc->font->char_width};
  return true;
}

int16_t plat_key_state(int virtual_key) {
  auto g = lock();
  return model().keys_down.count(virtual_key) != 0 ? kKeyDown : int16_t{0};
}

void plat_key_set_down(int virtual_key, bool down) {
  auto g = lock();
  if (down) {
    // The keys form a set, so holding a key twice still takes one release to clear it.
    model().keys_down.insert(virtual_key);
  } else {
    model().keys_down.erase(virtual_key);
  }
}

bool plat_clipboard_open(HWND window) {
  auto g = lock();
  Model& m = model();
  if (window != nullptr && live_locked(window) == nullptr) return bad_window();
  if (m.clipboard_open) return plat_fail(ERROR_ACCESS_DENIED);
  // One flag serves the whole process; window is checked but not recorded, so a second open fails
  // until a close, whichever window asked.
  m.clipboard_open = true;
  return true;
}

bool plat_clipboard_empty() {
  auto g = lock();
  Model& m = model();
  if (!m.clipboard_open) return plat_fail(ERROR_CLIPBOARD_NOT_OPEN);
  m.clipboard.clear();
  return true;
}

bool plat_clipboard_set(uint32_t format, const void* data, size_t size) {
  auto g = lock();
  Model& m = model();
  if (!m.clipboard_open) return plat_fail(ERROR_CLIPBOARD_NOT_OPEN);
  if (data == nullptr && size > 0) return plat_fail(ERROR_INVALID_PARAMETER);
  // Replaces this format only; data in other formats stays unless plat_clipboard_empty was called
  // first. A size of 0 stores an empty entry, which plat_clipboard_get still finds.
  m.clipboard[format].assign(static_cast<const char*>(data), size);
  return true;
}

bool plat_clipboard_close() {
  auto g = lock();
  Model& m = model();
  if (!m.clipboard_open) return plat_fail(ERROR_CLIPBOARD_NOT_OPEN);
  // Only the flag changes; the data stays readable after closing.
  m.clipboard_open = false;
  return true;
}

bool plat_clipboard_get(uint32_t format, std::string& out) {
  auto g = lock();
  Model& m = model();
  auto it = m.clipboard.find(format);
  // out keeps its old content when the format is absent.
  if (it == m.clipboard.end()) return plat_fail(ERROR_FILE_NOT_FOUND);
  out = it->second;
  return true;
}

}  // namespace vorn::plat
