// A window's standard scroll bars (see ui_scroll.h). A bar's record lives
// in the window's (ui_int.h); showing a bar widens the window's frame on its
// side, so the client area, the controls' hit tests and a renderer's
// drawing all leave the bar's strip alone.

#include "platform/ui/ui_scroll.h"

#include <algorithm>

#include "platform/base/plat_error.h"
#include "platform/ui/ui_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Keeps the two scroll bars of a window and computes where a scroll action leads. Setting a bar's
// range, page or position changes its record under the model lock, pulls the position back into
// range and, if range or page was named, decides whether the bar shows. Showing or hiding changes
// the window's frame and style, and the window is told its new client size only after the lock is
// released. plat_scroll_message_target touches no window: it turns a message into a position that
// the caller then sets.
bool bar_valid(int bar) { return bar == SB_HORZ || bar == SB_VERT; }

// The last position the range allows with its page.
int32_t last_pos(const ScrollBar& b) {
  // 64-bit, because the unsigned page can exceed int32_t. With range 0 to 99, a page of 10 gives
  // 90 and a page of 0 gives 99.
  const int64_t page = std::max<int64_t>(1, b.page);
  return static_cast<int32_t>(std::max<int64_t>(b.min, static_cast<int64_t>(b.max) - page + 1));
}

// The range includes both ends, so 0 to 9 holds 10 positions: a page of 10 needs no bar, a page of
// 9 does.
bool needed(const ScrollBar& b) {
  if (b.max <= b.min) return false;
  return b.page == 0 || static_cast<int64_t>(b.max) - b.min + 1 > static_cast<int64_t>(b.page);
}

// Shows or hides the bar in the window's frame (lock held); whether the
// client area changed.
bool show_locked(PlatWindow* w, int bar, bool show) {
  ScrollBar& b = w->bars[bar];
  // Without this early return a repeated show would widen the frame a second time.
  if (b.shown == show) return false;
  b.shown = show;
  const int32_t size = plat_system_metric(bar == SB_VERT ? SM_CXVSCROLL : SM_CYHSCROLL);
  int32_t& side = bar == SB_VERT ? w->frame.right : w->frame.bottom;
  side = std::max(0, side + (show ? size : -size));
  const uint32_t bit = bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL;
  w->style = show ? (w->style | bit) : (w->style & ~bit);
  touch_locked(w);
  return true;
}

}  // namespace

int32_t plat_set_scroll_info(HWND window, int bar, const SCROLLINFO& in) {
  bool resized = false;
  int32_t pos = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) {
      bad_window();
      return 0;
    }
    if (!bar_valid(bar)) {
      plat_set_last_error(ERROR_INVALID_PARAMETER);
      return 0;
    }
    ScrollBar& b = w->bars[bar];
    const ScrollBar before = b;
    if ((in.fMask & SIF_RANGE) != 0) {
      b.min = in.nMin;
      b.max = std::max(in.nMin, in.nMax);
    }
    if ((in.fMask & SIF_PAGE) != 0) b.page = in.nPage;
    if ((in.fMask & SIF_POS) != 0) b.pos = in.nPos;
    // Runs whatever the mask names, since a new range or page can strand the old position: 95 in 0
    // to 99 becomes 90 once the page is 10.
    b.pos = std::clamp(b.pos, b.min, last_pos(b));
    if (b.min != before.min || b.max != before.max || b.page != before.page || b.pos != before.pos) touch_locked(w);
    // SIF_DISABLENOSCROLL is not remembered, so a later range or page call without it hides a bar
    // that is not needed.
    if ((in.fMask & (SIF_RANGE | SIF_PAGE)) != 0) {
      resized = show_locked(w, bar, needed(b) || (in.fMask & SIF_DISABLENOSCROLL) != 0);
    }
    pos = b.pos;
  }
  if (resized) send_client_size(window);
  return pos;
}

bool plat_get_scroll_info(HWND window, int bar, SCROLLINFO& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  if (!bar_valid(bar)) return plat_fail(ERROR_INVALID_PARAMETER);
  const ScrollBar& b = w->bars[bar];
  if ((out.fMask & SIF_RANGE) != 0) {
    out.nMin = b.min;
    out.nMax = b.max;
  }
  if ((out.fMask & SIF_PAGE) != 0) out.nPage = b.page;
  if ((out.fMask & SIF_POS) != 0) out.nPos = b.pos;
  if ((out.fMask & SIF_TRACKPOS) != 0) out.nTrackPos = b.pos;
  return true;
}

int32_t plat_scroll_message_target(const SCROLLINFO& bar, UINT message, WPARAM wparam, int32_t line) {
  ScrollBar b;
  b.min = bar.nMin;
  b.max = std::max(bar.nMin, bar.nMax);
  b.page = bar.nPage;
  const int64_t page = std::max<int64_t>(1, bar.nPage);
  int64_t to = bar.nPos;
  if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
    const int delta = static_cast<int16_t>(HIWORD(wparam));
    // Multiplies before dividing so that part of a notch still counts: a delta of 40 is one line,
    // a full 120 is three.
    to += static_cast<int64_t>(message == WM_MOUSEWHEEL ? -delta : delta) * kWheelLines / WHEEL_DELTA * line;
  } else if (message == WM_HSCROLL || message == WM_VSCROLL) {
    switch (LOWORD(wparam)) {
      case SB_LINEUP:
        to -= line;
        break;
      case SB_LINEDOWN:
        to += line;
        break;
      case SB_PAGEUP:
        to -= page;
        break;
      case SB_PAGEDOWN:
        to += page;
        break;
      case SB_THUMBPOSITION:
      case SB_THUMBTRACK:
        to = HIWORD(wparam);
        break;
      case SB_TOP:
        to = b.min;
        break;
      case SB_BOTTOM:
        // The clamp below takes this back by the page, for example from 99 to 90.
        to = b.max;
        break;
      default:
        break;
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(to, b.min, last_pos(b)));
}

}  // namespace vorn::plat
