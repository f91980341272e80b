// List-view helpers of the pages.
#include "tools/hostconsole/processes/page_lists.h"

#include <algorithm>
#include <string>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn {
namespace {

constexpr int kCellTextSize = 260;

int string_width(HWND list, const char* text) {
  return static_cast<int>(plat::plat_send_message(list, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>(text)));
}

}  // namespace

void list_view_autosize(HWND list) {
  for (WPARAM i = 0;; ++i) {
    if (plat::plat_send_message(list, LVM_SETCOLUMNWIDTH, i, LVSCW_AUTOSIZE_USEHEADER) == 0) break;
  }
}

void list_view_fit_last_column(HWND list) {
  HWND header = reinterpret_cast<HWND>(plat::plat_send_message(list, LVM_GETHEADER, 0, 0));
  const int columns = static_cast<int>(plat::plat_send_message(header, HDM_GETITEMCOUNT, 0, 0));
  if (columns <= 0) return;
  const int last = columns - 1;
  char text[kCellTextSize];
  LVCOLUMNA col{};
  col.mask = LVCF_TEXT;
  col.pszText = text;
  col.cchTextMax = sizeof text;
  text[0] = '\0';
  int widest = 0;
  if (plat::plat_send_message(list, LVM_GETCOLUMNA, static_cast<WPARAM>(last), reinterpret_cast<LPARAM>(&col)) != 0)
    widest = string_width(list, text);
  const int rows = static_cast<int>(plat::plat_send_message(list, LVM_GETITEMCOUNT, 0, 0));
  for (int r = 0; r < rows; ++r) {
    LVITEMA item{};
    item.iSubItem = last;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    text[0] = '\0';
    (void)plat::plat_send_message(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(&item));
    widest = std::max(widest, string_width(list, text));
  }
  widest += 2 * string_width(list, "X");
  (void)plat::plat_send_message(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(last), widest);
}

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
  if (width > 0 && height > 0) (void)plat::plat_move_window(control, corner.x, corner.y, width, height, true);
}

HWND page_top_window(HWND window) {
  HWND w = window;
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
