// A main dialog in the shape of the console's main window, run modally to its
// end by the script: a tab control whose tabs show modeless child dialogs
// (pages), a status bar, a menu bar built in code, page timers that run
// inside the modal loop, and page messages posted between them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/tests/ui_fixtures.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

// A private message, in the range that starts at WM_USER (0x400). main_proc posts it to the first
// page and page_proc counts it.
constexpr UINT kRefreshSoon = 0x402;
// Both pages use this same timer id. Timers belong to a window, so they stay apart, and page_proc
// tells the pages' ticks apart by DWLP_USER.
constexpr UINT_PTR kTimer = 2007;

// Packs the main dialog into template bytes for plat_dialog_box_indirect. The tab control and the
// status bar are later found by the ids given here, 1021 and 1022, so main_proc and the scripts
// must use the same numbers.
std::vector<uint8_t> main_template() {
  DlgTemplate t;
  t.style = 0x80CF0040;
  t.cx = 412;
  t.cy = 206;
  t.title = "VORN Service Administrator";
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Shell Dlg";
  t.items.push_back(ui_fixture_control(1021, "SysTabControl32", "", 5, 4, 403, 187, 0x50010008));
  t.items.push_back(ui_fixture_control(1022, "msctls_statusbar32", "", 205, 194, 0, 0, 0x50000000));
  return dlg_template_build(t);
}

std::vector<uint8_t> page_template(const char* title) {
  DlgTemplate t;
  t.style = 0x40000440;
  t.ex_style = 0x10000;
  t.x = 20;
  t.y = 60;
  t.cx = 349;
  t.cy = 179;
  t.title = title;
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Shell Dlg";
  t.items.push_back(ui_fixture_control(1014, "SysListView32", "", 8, 8, 333, 141, 0x50A18009));
  t.items.push_back(ui_fixture_control(1016, "button", "&Start", 8, 154, 40, 14, 0x50010000));
  return dlg_template_build(t);
}

// State of one run, shared by both dialog procedures. The index into each array is the page's
// number, which is also its tab's index.
struct Console {
  HWND pages[2] = {nullptr, nullptr};
  int ticks[2] = {0, 0};
  int refreshes = 0;
  std::vector<uint8_t> page_bytes[2] = {page_template("Services"), page_template("Panic Files")};
};
// Must point to a live Console before the dialog is started, as WM_INITDIALOG already reads it
// inside that call.
Console* g_console = nullptr;

INT_PTR page_proc(HWND page, UINT m, WPARAM wp, LPARAM lp) {
  Console& c = *g_console;
  // Still 0 while WM_INITDIALOG runs, since the page number is stored only there. Only WM_TIMER
  // uses it, and the timer is started after the store.
  int which = static_cast<int>(plat_window_long(page, DWLP_USER));
  switch (m) {
    case WM_INITDIALOG: {
      // lp is the creation parameter, which show_page sets to the page number.
      plat_set_window_long(page, DWLP_USER, lp);
      LVCOLUMNA col{};
      col.mask = LVCF_TEXT | LVCF_WIDTH;
      col.pszText = const_cast<char*>("Name");
      col.cx = 80;
      plat_send_dlg_item_message(page, 1014, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col));
      plat_set_timer(page, kTimer, 20, nullptr);
      return 1;
    }
    case WM_TIMER:
      if (wp == kTimer) ++c.ticks[which];
      return 1;
    case kRefreshSoon:
      ++c.refreshes;
      return 1;
    case WM_DESTROY:
      plat_kill_timer(page, kTimer);
      return 1;
    default:
      return 0;
  }
}

// Makes the page on its first showing and reuses it afterwards. A page that was hidden keeps its
// window and its timer, so it goes on counting ticks.
void show_page(HWND main, int which) {
  Console& c = *g_console;
  if (c.pages[which] == nullptr) {
    std::vector<uint8_t>& b = c.page_bytes[which];
    c.pages[which] = plat_create_dialog_indirect(nullptr, b.data(), b.size(), main, page_proc, which);
  }
  // Fit the page into the tab's display area.
  HWND tab = plat_get_dlg_item(main, 1021);
  RECT r{};
  plat_window_rect(tab, r);
  // The tab's rectangle is in screen coordinates, but the page is a child of the main dialog and
  // is placed in that dialog's client coordinates.
  POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
  plat_map_window_points(nullptr, main, corners, 2);
  r = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  // With 0 as wParam the message shrinks the tab's whole rectangle to its display area, below the
  // tab strip and inside the border.
  plat_send_message(tab, TCM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&r));
  plat_move_window(c.pages[which], r.left, r.top, r.right - r.left, r.bottom - r.top, false);
  plat_show_window(c.pages[which], SW_SHOW);
}

INT_PTR main_proc(HWND main, UINT m, WPARAM wp, LPARAM lp) {
  Console& c = *g_console;
  switch (m) {
    case WM_INITDIALOG: {
      HMENU bar = plat_create_menu();
      HMENU file = plat_create_popup_menu();
      plat_append_menu(file, MF_STRING, 8, "E&xit Administrator");
      HMENU view = plat_create_popup_menu();
      plat_append_menu(view, MF_STRING, 1064, "&Refresh Now (F5)");
      plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
      plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), "&View");
      plat_set_menu(main, bar);
      HWND bar_ctl = plat_get_dlg_item(main, 1022);
      RECT cr{};
      plat_client_rect(main, cr);
      // Right edges of the parts, not widths; -1 runs to the end of the bar. A client width of 400
      // gives 100, 300 and -1, so parts of 100, 200 and 100.
      int32_t edges[3] = {cr.right / 4, cr.right / 4 + cr.right / 2, -1};
      plat_send_message(bar_ctl, WM_SIZE, 0, 0);
      plat_send_message(bar_ctl, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges));
      plat_send_message(bar_ctl, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>("Server: Local Machine"));
      for (const char* title : {"Services", "Panic Files"}) {
        TCITEMA it{};
        it.mask = TCIF_TEXT;
        it.pszText = const_cast<char*>(title);
        HWND tab = plat_get_dlg_item(main, 1021);
        // The current count as the index appends the tab: Services gets 0 and Panic Files 1,
        // matching the page numbers.
        plat_send_message(tab, TCM_INSERTITEMA, static_cast<WPARAM>(plat_send_message(tab, TCM_GETITEMCOUNT, 0, 0)),
                          reinterpret_cast<LPARAM>(&it));
      }
      // WM_NOTIFY shows a page only on a change of selection, so the first one has to be shown
      // here.
      show_page(main, 0);
      return 1;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (hdr->idFrom != 1021) return 0;
      int cur = static_cast<int>(plat_send_message(hdr->hwndFrom, TCM_GETCURSEL, 0, 0));
      // During TCN_SELCHANGING the current tab is still the old one, so its page is hidden; by
      // TCN_SELCHANGE it is the new one.
      if (hdr->code == TCN_SELCHANGING && c.pages[cur] != nullptr) plat_show_window(c.pages[cur], SW_HIDE);
      if (hdr->code == TCN_SELCHANGE) show_page(main, cur);
      return 1;
    }
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = {300, 200};
      return 1;
    case WM_SIZE: {
      // The status bar keeps to the bottom as the window changes size.
      plat_send_message(plat_get_dlg_item(main, 1022), WM_SIZE, 0, 0);
      return 1;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == 8) plat_end_dialog(main, 1);
      // Posted, not sent: the page counts it only when the loop fetches it, after this command has
      // returned.
      if (LOWORD(wp) == 1064 && c.pages[0] != nullptr) plat_post_message(c.pages[0], kRefreshSoon, 0, 0);
      return 1;
    default:
      return 0;
  }
}

TEST(MainWindow, PagesTimersAndMenusRunInsideTheModalLoop) {
  Console c;
  g_console = &c;
  std::vector<uint8_t> bytes = main_template();
  // Shows the second page, lets timers run for 120 ms against their 20 ms period, goes back, and
  // refreshes. The wait of 40 gives the posted refresh time to arrive before menu item 8 ends the
  // dialog.
  plat_dialog_script_set("select:1021:1;wait:120;select:1021:0;menu:1064;wait:40;menu:8");
  ui_log_start();
  INT_PTR r = plat_dialog_box_indirect(nullptr, bytes.data(), bytes.size(), nullptr, main_proc, 0);
  std::vector<UiEvent> log = ui_log_take();
  ui_log_stop();
  plat_dialog_script_reset();
  EXPECT_EQ(r, 1);
  // Both pages were shown and ticked while the loop ran; the menu's refresh
  // reached the first page.
  EXPECT_GE(c.ticks[0], 2);
  EXPECT_GE(c.ticks[1], 2);
  EXPECT_EQ(c.refreshes, 1);
  // The pages went with their main window.
  EXPECT_FALSE(plat_is_window(c.pages[0]));
  EXPECT_FALSE(plat_is_window(c.pages[1]));
  std::vector<UINT> tab_codes;
  for (const UiEvent& e : log)
    if (e.kind == UiEvent::Kind::Notify && e.id == 1021) tab_codes.push_back(e.code);
  // Each of the two selections gives the same three codes. The exact match also shows that
  // inserting the tabs during WM_INITDIALOG notifies nothing.
  EXPECT_EQ(tab_codes,
            (std::vector<UINT>{TCN_SELCHANGING, TCN_SELCHANGE, NM_CLICK, TCN_SELCHANGING, TCN_SELCHANGE, NM_CLICK}));
}

TEST(MainWindow, PagesSitInTheTabAndTheStatusBarAtTheBottom) {
  Console c;
  g_console = &c;
  std::vector<uint8_t> bytes = main_template();
  // Wraps main_proc so that the layout is checked once WM_INITDIALOG has built it. Other messages
  // pass through unchanged.
  struct Probe {
    static INT_PTR proc(HWND main, UINT m, WPARAM wp, LPARAM lp) {
      INT_PTR r = main_proc(main, m, wp, lp);
      if (m != WM_INITDIALOG) return r;
      UiWindowInfo page, tab, bar, win;
      ui_window_info(g_console->pages[0], page);
      ui_window_info(plat_get_dlg_item(main, 1021), tab);
      ui_window_info(plat_get_dlg_item(main, 1022), bar);
      ui_window_info(main, win);
      EXPECT_EQ(page.rect.left, tab.rect.left + 2);
      EXPECT_EQ(page.rect.top, tab.rect.top + kTabStripHeight + 2);
      EXPECT_EQ(page.rect.right, tab.rect.right - 2);
      EXPECT_EQ(bar.rect.bottom, win.client.bottom);
      EXPECT_EQ(bar.rect.left, win.client.left);
      EXPECT_EQ(bar.rect.right, win.client.right);
      EXPECT_NE(win.menu, nullptr);
      // The page's own controls take the page's place.
      UiWindowInfo list;
      ui_window_info(plat_get_dlg_item(g_console->pages[0], 1014), list);
      // Horizontal units are quarters of the base width and vertical ones eighths of the base
      // height: 8 * 7 / 4 = 14 and 8 * 16 / 8 = 16.
      EXPECT_EQ(list.rect.left, page.client.left + 14);  // 8 dialog units across
      EXPECT_EQ(list.rect.top, page.client.top + 16);    // 8 dialog units down
      // A drag of the frame keeps the window's smallest size, and the bar follows.
      EXPECT_TRUE(ui_drive_resize(main, 100, 700));
      // The earlier infos hold the old rectangles, so both are read again after the resize.
      ui_window_info(main, win);
      ui_window_info(plat_get_dlg_item(main, 1022), bar);
      // The width asked for, 100, is raised to the 300 set in WM_GETMINMAXINFO; the height of 700
      // is above its minimum of 200 and stays.
      EXPECT_EQ(win.rect.right - win.rect.left, 300);
      EXPECT_EQ(win.rect.bottom - win.rect.top, 700);
      EXPECT_EQ(bar.rect.bottom, win.client.bottom);
      EXPECT_EQ(bar.rect.right, win.client.right);
      // Ends the dialog from within its initialization, so no script is needed. main_proc itself
      // ends with 1, so a result of 5 shows that this path ran.
      plat_end_dialog(main, 5);
      return r;
    }
  };
  EXPECT_EQ(plat_dialog_box_indirect(nullptr, bytes.data(), bytes.size(), nullptr, Probe::proc, 0), 5);
}

}  // namespace
}  // namespace vorn::plat
