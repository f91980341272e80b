// A window's standard scroll bars, in the shape of the Windows user
// interface: one horizontal and one vertical bar per window, each with a
// range, a page and a position (SetScrollInfo / GetScrollInfo), shown in the
// window's frame beside its client area.
//
// What stays true:
// - A bar is shown exactly while its range holds more than a page (or while
//   SIF_DISABLENOSCROLL keeps it): showing or hiding it takes its width
//   (SM_CXVSCROLL) or height (SM_CYHSCROLL) from the client area or gives it
//   back, sets or clears the style bit (WS_VSCROLL, WS_HSCROLL) and sends
//   WM_SIZE, as Windows does. A window starts with both bars hidden, whatever
//   its style asked: the controls that scroll (list boxes, list views) set
//   their bars from what they hold.
// - The position lies in [min, max - page + 1] (a page of 0 counts as 1).
// - The user's actions on a bar reach its window as WM_HSCROLL / WM_VSCROLL
//   (LOWORD(wParam): the SB_* code, HIWORD: the position of SB_THUMBTRACK
//   and SB_THUMBPOSITION); the mouse wheel as WM_MOUSEWHEEL /
//   WM_MOUSEHWHEEL (HIWORD(wParam): the signed turn, WHEEL_DELTA a notch),
//   which a window that does not take it passes to its parent.
// The bars' states are read with the window's (ui_window_info); a renderer
// draws them and feeds the user's actions back (ui_input_post).
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn::plat {

// The bars.
inline constexpr int SB_HORZ = 0;
inline constexpr int SB_VERT = 1;

// The actions on a bar (LOWORD of WM_HSCROLL / WM_VSCROLL's wParam).
inline constexpr uint16_t SB_LINEUP = 0;
inline constexpr uint16_t SB_LINELEFT = 0;
inline constexpr uint16_t SB_LINEDOWN = 1;
inline constexpr uint16_t SB_LINERIGHT = 1;
inline constexpr uint16_t SB_PAGEUP = 2;
inline constexpr uint16_t SB_PAGELEFT = 2;
inline constexpr uint16_t SB_PAGEDOWN = 3;
inline constexpr uint16_t SB_PAGERIGHT = 3;
inline constexpr uint16_t SB_THUMBPOSITION = 4;
inline constexpr uint16_t SB_THUMBTRACK = 5;
inline constexpr uint16_t SB_TOP = 6;
inline constexpr uint16_t SB_LEFT = 6;
inline constexpr uint16_t SB_BOTTOM = 7;
inline constexpr uint16_t SB_RIGHT = 7;
inline constexpr uint16_t SB_ENDSCROLL = 8;

// One notch of the mouse wheel, and the lines it scrolls.
inline constexpr int WHEEL_DELTA = 120;
inline constexpr int kWheelLines = 3;

// SetScrollInfo / GetScrollInfo.
inline constexpr UINT SIF_RANGE = 0x0001;
inline constexpr UINT SIF_PAGE = 0x0002;
inline constexpr UINT SIF_POS = 0x0004;
inline constexpr UINT SIF_DISABLENOSCROLL = 0x0008;
inline constexpr UINT SIF_TRACKPOS = 0x0010;
inline constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

struct SCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int32_t nMin;
  int32_t nMax;
  UINT nPage;
  int32_t nPos;
  int32_t nTrackPos;
};

// SetScrollInfo: sets the fields of bar (SB_HORZ, SB_VERT) that in.fMask
// names, keeps the position inside the range and shows or hides the bar
// (above). The position now; 0 for a bad window or bar.
int32_t plat_set_scroll_info(HWND window, int bar, const SCROLLINFO& in);
// GetScrollInfo: the fields out.fMask names (the track position is the
// position); false for a bad window or bar.
bool plat_get_scroll_info(HWND window, int bar, SCROLLINFO& out);

// Where a scroll message takes a bar's position: an action on the bar
// (WM_HSCROLL / WM_VSCROLL: the page steps by the bar's page, a line by
// line, the thumb goes to its position) or a turn of the wheel
// (WM_MOUSEWHEEL: kWheelLines lines a notch, away from the user up;
// WM_MOUSEHWHEEL: tilted right, across to the right). The result lies inside
// the range; SB_ENDSCROLL, an unknown action or another message keep the
// position.
int32_t plat_scroll_message_target(const SCROLLINFO& bar, UINT message, WPARAM wparam, int32_t line);

}  // namespace vorn::plat
