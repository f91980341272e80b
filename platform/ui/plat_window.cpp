// The headless window model (see plat_window.h).
//
// Windows, device contexts and the clipboard are records in one process-wide
// table under one mutex; a handle is the record's address and is checked
// against the table before use, so a stale handle is refused, never read.

#include "platform/plat_window.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/plat_error.h"

namespace vorn {

struct PlatWindow {
  PlatWindow* parent;
  RECT rect;   // in the parent's client coordinates, or the screen's
  RECT frame;  // border widths
  PlatFont* font;
};

struct PlatDc {
  PlatWindow* window;
  PlatFont* font;
};

struct PlatFont {
  int32_t char_width;
  int32_t height;
};

namespace plat {
namespace {

PlatFont g_font{kPlatFontCharWidth, kPlatFontHeight};

struct Model {
  std::mutex mu;
  std::map<PlatWindow*, std::unique_ptr<PlatWindow>> windows;
  std::map<PlatDc*, std::unique_ptr<PlatDc>> dcs;
  std::set<int> keys_down;
  bool clipboard_open = false;
  std::map<uint32_t, std::string> clipboard;
};

Model& model() {
  static Model* m = new Model;  // outlives every thread's last call
  return *m;
}

bool live(Model& m, HWND w) { return w != nullptr && m.windows.count(w) != 0; }

// The screen position of the window's client origin.
POINT client_origin(const PlatWindow* w) {
  POINT p{w->rect.left + w->frame.left, w->rect.top + w->frame.top};
  for (const PlatWindow* up = w->parent; up != nullptr; up = up->parent) {
    p.x += up->rect.left + up->frame.left;
    p.y += up->rect.top + up->frame.top;
  }
  return p;
}

bool bad_window() { return plat_fail(ERROR_INVALID_WINDOW_HANDLE); }

}  // namespace

HWND plat_window_create(HWND parent, const RECT& rect, const RECT& frame) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (parent != nullptr && !live(m, parent)) {
    bad_window();
    return nullptr;
  }
  if (rect.right < rect.left || rect.bottom < rect.top || frame.left < 0 || frame.top < 0 || frame.right < 0 ||
      frame.bottom < 0 || frame.left + frame.right > rect.right - rect.left ||
      frame.top + frame.bottom > rect.bottom - rect.top) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto w = std::make_unique<PlatWindow>(PlatWindow{parent, rect, frame, nullptr});
  HWND h = w.get();
  m.windows.emplace(h, std::move(w));
  return h;
}

bool plat_window_destroy(HWND window) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!live(m, window)) return bad_window();
  // The window and every window below it.
  std::vector<HWND> doomed{window};
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [h, rec] : m.windows) {
      if (rec->parent == doomed[i]) doomed.push_back(h);
    }
  }
  for (HWND h : doomed) m.windows.erase(h);
  return true;
}

HWND plat_window_parent(HWND window) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!live(m, window)) {
    bad_window();
    return nullptr;
  }
  return window->parent;
}

bool plat_window_rect(HWND window, RECT& out) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!live(m, window)) return bad_window();
  POINT origin{0, 0};
  if (window->parent != nullptr) origin = client_origin(window->parent);
  out = {origin.x + window->rect.left, origin.y + window->rect.top, origin.x + window->rect.right,
         origin.y + window->rect.bottom};
  return true;
}

bool plat_client_rect(HWND window, RECT& out) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!live(m, window)) return bad_window();
  const RECT& r = window->rect;
  const RECT& f = window->frame;
  out = {0, 0, r.right - r.left - f.left - f.right, r.bottom - r.top - f.top - f.bottom};
  return true;
}

bool plat_client_to_screen(HWND window, POINT& point) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!live(m, window)) return bad_window();
  const POINT o = client_origin(window);
  point.x += o.x;
  point.y += o.y;
  return true;
}

bool plat_screen_to_client(HWND window, POINT& point) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!live(m, window)) return bad_window();
  const POINT o = client_origin(window);
  point.x -= o.x;
  point.y -= o.y;
  return true;
}

HFONT plat_window_font(HWND window) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  return live(m, window) ? window->font : nullptr;
}

void plat_window_set_font(HWND window, HFONT font) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (live(m, window)) window->font = font;
}

HFONT plat_font_default() { return &g_font; }

HDC plat_get_dc(HWND window) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (window != nullptr && !live(m, window)) {
    bad_window();
    return nullptr;
  }
  auto dc = std::make_unique<PlatDc>(PlatDc{window, &g_font});
  HDC h = dc.get();
  m.dcs.emplace(h, std::move(dc));
  return h;
}

bool plat_release_dc(HWND /*window*/, HDC dc) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  return m.dcs.erase(dc) != 0 ? true : plat_fail(ERROR_INVALID_HANDLE);
}

HFONT plat_select_font(HDC dc, HFONT font) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.dcs.count(dc) == 0 || font != &g_font) return nullptr;
  HFONT before = dc->font;
  dc->font = font;
  return before;
}

bool plat_text_extent(HDC dc, const char* text, int n, SIZE& out) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.dcs.count(dc) == 0 || n < 0 || (n > 0 && text == nullptr)) return plat_fail(ERROR_INVALID_PARAMETER);
  out = {n * dc->font->char_width, dc->font->height};
  return true;
}

bool plat_text_metrics(HDC dc, PlatTextMetrics& out) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.dcs.count(dc) == 0) return plat_fail(ERROR_INVALID_HANDLE);
  out = {dc->font->height, dc->font->char_width, dc->font->char_width};
  return true;
}

int16_t plat_key_state(int virtual_key) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  return m.keys_down.count(virtual_key) != 0 ? kKeyDown : int16_t{0};
}

void plat_key_set_down(int virtual_key, bool down) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (down) {
    m.keys_down.insert(virtual_key);
  } else {
    m.keys_down.erase(virtual_key);
  }
}

bool plat_clipboard_open(HWND window) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (window != nullptr && !live(m, window)) return bad_window();
  if (m.clipboard_open) return plat_fail(ERROR_ACCESS_DENIED);
  m.clipboard_open = true;
  return true;
}

bool plat_clipboard_empty() {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.clipboard_open) return plat_fail(ERROR_CLIPBOARD_NOT_OPEN);
  m.clipboard.clear();
  return true;
}

bool plat_clipboard_set(uint32_t format, const void* data, size_t size) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.clipboard_open) return plat_fail(ERROR_CLIPBOARD_NOT_OPEN);
  if (data == nullptr && size > 0) return plat_fail(ERROR_INVALID_PARAMETER);
  m.clipboard[format].assign(static_cast<const char*>(data), size);
  return true;
}

bool plat_clipboard_close() {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.clipboard_open) return plat_fail(ERROR_CLIPBOARD_NOT_OPEN);
  m.clipboard_open = false;
  return true;
}

bool plat_clipboard_get(uint32_t format, std::string& out) {
  Model& m = model();
  std::lock_guard<std::mutex> lk(m.mu);
  auto it = m.clipboard.find(format);
  if (it == m.clipboard.end()) return plat_fail(ERROR_FILE_NOT_FOUND);
  out = it->second;
  return true;
}

}  // namespace plat
}  // namespace vorn
