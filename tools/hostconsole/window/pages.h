// The pages of the main window and what a page must provide.
//
// The main window's tab control carries three pages, in tab order:
// Services, VORN Processes and Panic Files. A page is a modeless child
// dialog of the main window, made from its template (resources/templates.h)
// with its own dialog procedure when its tab is first chosen, and kept,
// hidden, while another tab is shown; it lives until the main window ends.
//
// A page's dialog procedure:
// - on WM_INITDIALOG fits itself into the tab (page_fit_tab with the main
//   window) and starts its own refresh (timer kPageTimer armed with
//   refresh_ms(), or a watcher thread that only posts to it);
// - handles the page messages below (kPageRefresh, kPageRefreshSoon,
//   kPageTargetChanged, kPageServicesChanged) as its own work needs; the
//   main window posts kPageRefreshSoon on F5, "Refresh Now" and a change of
//   the update speed, kPageRefresh (wParam 1) to the Panic Files page when
//   its tab is chosen or the panic directory changes;
// - handles the commands of its menu, which the main window sends on to it
//   as WM_COMMAND (Services: 1016-1019, 1053-1055; VORN Processes: 1027,
//   1038, 1044, 1065, 1074-1080, 1085, 1086);
// - sets the states of its menu's items when the main window forwards it
//   WM_INITMENUPOPUP for the page menu (wParam: that popup menu);
// - shows transient texts in status bar part 2 with status_set_text;
// - on WM_DESTROY stops its timers and its threads.
// A page that is not registered (main_page_register) shows its template
// empty.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// Page messages (posted or sent to a page window).
inline constexpr UINT kPageRefresh = 0x401;          // refresh now (wParam 1: from the main window)
inline constexpr UINT kPageRefreshSoon = 0x402;      // refresh within half a second
inline constexpr UINT kPageTargetChanged = 0x403;    // administer another machine (lParam: name or null)
inline constexpr UINT kPageServicesChanged = 0x404;  // the configured services changed
// The periodic timer of the Services and Panic Files pages.
inline constexpr UINT_PTR kPageTimer = 2007;

// The pages, in tab order.
enum MainPage : int { kPageServices = 0, kPageProcesses = 1, kPagePanicFiles = 2 };
inline constexpr int kPageCount = 3;

// One row of the page table.
struct PageRow {
  DLGPROC procedure;
  int template_number;
  HWND window;  // null until first shown
  int title;    // string id of the tab's title
  LPARAM parameter;
};

// The page table (kPageCount rows).
PageRow* page_table();
// The window of a page (null until first shown).
HWND page_window(int page);
// Sets the dialog procedure of a page (before the main window starts); null:
// the page as it is without one.
void main_page_register(int page, DLGPROC procedure);

// The main window (null while none runs).
HWND main_window();

// The refresh interval in milliseconds: 1000, 10000 or 60000.
uint32_t refresh_ms();

// Moves a page into the display area of the main window's tab control and
// shows it.
void page_fit_tab(HWND page, HWND main);
// Puts text into part 2 of the main window's status bar (null: clears it).
void status_set_text(HWND page, const char* text);

}  // namespace vorn
