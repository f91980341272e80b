// What the console's pages share beyond window/controls.h: keeping a
// control at its margins, and the menu bar of the window a page sits in.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// The gaps between a control's right and bottom edges and its page's
// client area's, kept while the page is resized.
struct PageMargins {
  int32_t right = 0;
  int32_t bottom = 0;
};

// The control's margins in page as they are now (zero when it is not there).
PageMargins page_margins(HWND page, HWND control);

// Moves control's right and bottom edges to margins from page's client
// edges (WM_SIZE); its top-left corner stays.
void page_keep_margins(HWND page, HWND control, const PageMargins& margins);

// The menu bar of the top-level window that holds window (null when it has
// none).
HMENU page_menu_bar(HWND window);

// The top-level window that holds window.
HWND page_top_window(HWND window);

}  // namespace vorn
