// The margins and menu bars of the pages.
#include "tools/hostconsole/processes/page_lists.h"

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn {

// Keeps a control's distance from its page's lower right edges through resizing, and finds the
// top-level window and menu bar above a page. page_margins is taken once at the original size and
// its result handed to page_keep_margins after each resize: a client width of 450 with the control
// ending at 441 gives a right margin of 9.
PageMargins page_margins(HWND page, HWND control) {
  PageMargins m;
  RECT client{};
  RECT r{};
  if (control == nullptr || !plat::plat_client_rect(page, client) || !plat::plat_window_rect(control, r)) return m;
  POINT corner{r.right, r.bottom};
  (void)plat::plat_screen_to_client(page, corner);
  m.right = client.right - corner.x;
  m.bottom = client.bottom - corner.y;
  return m;
}

void page_keep_margins(HWND page, HWND control, const PageMargins& margins) {
  RECT client{};
  RECT r{};
  if (control == nullptr || !plat::plat_client_rect(page, client) || !plat::plat_window_rect(control, r)) return;
  POINT corner{r.left, r.top};
  (void)plat::plat_screen_to_client(page, corner);
  const int32_t width = client.right - margins.right - corner.x;
  const int32_t height = client.bottom - margins.bottom - corner.y;
  // A page too small for its margins leaves the control at its last size.
  if (width > 0 && height > 0) (void)plat::plat_move_window(control, corner.x, corner.y, width, height, true);
}

HWND page_top_window(HWND window) {
  HWND w = window;
  // The style is tested because the parent call returns the owner for an owned popup; the climb
  // must stop at the popup itself.
  while (w != nullptr && (static_cast<uint32_t>(plat::plat_window_long(w, GWL_STYLE)) & WS_CHILD) != 0) {
    HWND parent = plat::plat_get_parent(w);
    if (parent == nullptr) break;
    w = parent;
  }
  return w;
}

HMENU page_menu_bar(HWND window) {
  HWND top = page_top_window(window);
  return top == nullptr ? nullptr : plat::plat_get_menu(top);
}

}  // namespace vorn
