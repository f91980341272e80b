// The main window, its menus, its commands and the refresh protocol.
#include "tools/hostconsole/window/mainwin.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/proc/plat_process.h"
#include "platform/ui/plat_window.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_filedlg.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_observer.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/files/makedirs.h"
#include "tools/common/panic/panicfile.h"
#include "tools/common/service/service.h"
#include "tools/hostconsole/about/about.h"
#include "tools/hostconsole/about/help.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/panicfiles/panic_page.h"
#include "tools/hostconsole/processes/page_host.h"
#include "tools/hostconsole/processes/processes_page.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/resources/uitext.h"
#include "tools/hostconsole/services/services_page.h"
#include "tools/hostconsole/window/controls.h"
#include "tools/hostconsole/window/evsources.h"
#include "tools/hostconsole/window/pages.h"
#include "tools/hostconsole/window/settings.h"
#include "tools/hostconsole/window/viewers.h"

namespace vorn {
namespace {

// String ids.
enum : int {
  // Runs the console's main window, a dialog whose tab control picks one of three child pages.
  // main_window_run starts the UI, main_window_ui registers the page procedures and the keyboard
  // hook, and main_dialog_proc hands messages to on_init, on_command, on_tab_changed and on_size.
  // They share g_main, the window's state, and g_pages, the table of page procedures and windows.
  // Commands are carried out here or forwarded to the page that owns them, and refreshes are
  // posted to the pages. Procedures must be registered before the dialog opens, because page_show
  // creates each page from the table when it is first shown.
  kStrAbout = 30,
  kStrLocalMachine = 32,
  kStrError = 33,
  kStrLogFilter = 73,
  kStrLogExtension = 74,
  kStrLogTitle = 75,
  kStrPanicDirTitle = 76,
  kStrDirectoryLabel = 90,
  kStrSelect = 91,
  kStrCreateDirectory = 92,
  kStrCreateDirectoryCaption = 93,
  kStrCreateDirectoryFailed = 94,
  kStrFile = 95,
  kStrOptions = 96,
  kStrView = 97,
  kStrHelp = 98,
  kStrExit = 99,
  kStrChangeServer = 100,
  kStrUpdateSpeed = 101,
  kStrViewEvents = 102,
  kStrLogging = 103,
  kStrLogFile = 104,
  kStrDeleteLogFile = 105,
  kStrPanicDirectory = 106,
  kStrServiceMenu = 114,
  kStrServer = 116,
  kStrPanicDirStatus = 117,
  kStrNoneSpecified = 118,
  kStrSelectColumns = 119,
  kStrHigh = 120,
  kStrNormal = 121,
  kStrLow = 122,
  kStrRefreshNow = 123,
  kStrViewServices = 124,
  kStrViewProcesses = 125,
  kStrViewPanicFiles = 126,
  kStrProcessMenu = 139,
  kStrClearEventSources = 143,
  kStrClearPanicFiles = 144,
  kStrClearEventSourcesCaption = 145,
  kStrClearEventSourcesText = 146,
  kStrClearPanicFilesCaption = 147,
  kStrClearPanicFilesText = 148,
  kStrDeleteLogCaption = 149,
  kStrDeleteLogText = 150,
};

// The pages' menus: {command, string id}; a command of 0 is a separator.
struct MenuItem {
  UINT command;
  int text;
};
// popup_of walks these rows in order: {kCmdServiceAdd, 107} becomes an item that sends
// kCmdServiceAdd and shows string 107, and {0, 0} becomes a separator.
constexpr MenuItem kServiceMenu[] = {
    {kCmdServiceAdd, 107},   {kCmdServiceRemove, 108}, {kCmdServiceEdit, 109},    {0, 0},
    {kCmdServiceStart, 112}, {kCmdServiceStop, 113},   {0, 0},                    {kCmdServiceInstall, 110},
    {kCmdServiceUninstall, 111},
};
constexpr MenuItem kProcessMenu[] = {
    {kCmdTerminate, 128},      {kCmdTerminateAll, 127}, {0, 0},         {kCmdKill, 129},
    {kCmdKillAll, 130},        {0, 0},                  {kCmdMurder, 131}, {kCmdMurderAll, 132},
    {0, 0},                    {kCmdClear, 133},        {kCmdClearAll, 134}, {0, 0},
    {kCmdPanicContinue, 135},  {kCmdPanicFatal, 136},   {0, 0},         {kCmdBroadcast, 137},
    {kCmdBroadcastAll, 138},
};

// Menu bar positions.
constexpr int kMenuOptions = 1;
// The slot whose popup belongs to the current page. page_menu_set takes it out for the panic files
// page, and the menus to its right then move one position left.
constexpr int kMenuPage = 2;
// Counted with the page slot in place; on_init_menu_popup corrects for a bar without it.
constexpr int kMenuView = 3;
// The View menu's fixed items end before this position.
constexpr int kViewFixedItems = 6;

// Control ids of the file dialog that the panic-directory hook changes.
constexpr int kFileNameLabel = 1090;
constexpr int kFileTypeLabel = 1089;
constexpr int kFileTypeList = 1136;
constexpr int kFileNameField = 1152;

// The main window's state (one main window per process).
struct MainState {
  HWND window = nullptr;
  HWND tab = nullptr;
  HWND status = nullptr;
  // The tab control's place in client coordinates when the dialog opened. Its left and top stay
  // fixed in on_size.
  RECT tab_rect{};
  // The client size when the dialog opened, handed out as the smallest tracking size.
  POINT min_track{};
  // The gap between the tab control and the client's right edge, kept when the window is resized;
  // margin_bottom does the same below.
  int32_t margin_right = 0;
  int32_t margin_bottom = 0;
  // True while the menu bar has no page slot. It must agree with the real bar, since menu
  // positions are worked out from it.
  bool slot_removed = false;
  int current = kPageServices;
  // A submenu of the View menu, kept to move its radio mark. The bar owns it, so it is not
  // destroyed separately.
  HMENU speed_menu = nullptr;
  // The folder as last read or chosen; the status bar shows it and the clear command works on it.
  char panic_dir[kPanicDirSize] = "";
  LoggingSettings logging{};
};
MainState g_main;

// Serves a page for which no procedure is registered: it fits the page into the tab and leaves
// other messages to the dialog's default handling.
INT_PTR empty_page_proc(HWND page, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    page_fit_tab(page, g_main.window);
    return 1;
  }
  return 0;
}

// The starting rows, and the source from which main_page_register restores a procedure. Their
// order is that of the page indexes and of the tabs.
constexpr PageRow kPagesUnregistered[kPageCount] = {
    {services_page_proc, kTemplateServicesPage, nullptr, 80, 0},
    {empty_page_proc, kTemplateProcessesPage, nullptr, 82, 0},
    {empty_page_proc, kTemplatePanicFilesPage, nullptr, 83, 0},
};
// page_show fills in the windows and WM_DESTROY clears them, so a row's window is null before the
// page's first showing.
PageRow g_pages[kPageCount] = {kPagesUnregistered[0], kPagesUnregistered[1], kPagesUnregistered[2]};

// Null until main_window_hosts sets it; the menu command then does nothing.
void (*g_help)(HWND) = nullptr;
void (*g_about)(HWND) = nullptr;

// A token standing for the program's icon (the model keeps icons as handles).
char g_program_icon;


// Posts, so the caller goes on before the page has handled the message. A page that has no window
// yet misses it.
void post_page(int page, UINT message, WPARAM wparam) {
  if (g_pages[page].window != nullptr) (void)plat::plat_post_message(g_pages[page].window, message, wparam, 0);
}

// Sends, so the page has finished when this returns. An answer of 0 can also mean that the page
// has no window.
LRESULT send_page(int page, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_pages[page].window == nullptr) return 0;
  return plat::plat_send_message(g_pages[page].window, message, wparam, lparam);
}

void status_text(int part, const char* text) {
  (void)plat::plat_send_message(g_main.status, SB_SETTEXTA, static_cast<WPARAM>(part),
                                reinterpret_cast<LPARAM>(text == nullptr ? "" : text));
}

// The popup belongs to the caller until it is attached to a bar, which then destroys it along with
// itself.
HMENU popup_of(const MenuItem* items, size_t count) {
  HMENU popup = plat::plat_create_popup_menu();
  for (size_t i = 0; i < count; ++i) {
    if (items[i].command == 0) {
      (void)plat::plat_append_menu(popup, MF_SEPARATOR, 0, nullptr);
    } else {
      (void)menu_append_text(popup, MF_STRING, items[i].command, items[i].text);
    }
  }
  return popup;
}

bool has_log_file() { return g_main.logging.log_file[0] != '\0'; }

// Options: the items that need the product key.
void options_popup_init(HMENU popup) {
  // Asked each time the menu opens, so the items follow the product key while the window is up.
  const UINT state = product_key_exists() ? MF_ENABLED : MF_GRAYED;
  for (const MenuItem& item : {MenuItem{kCmdPanicDirectory, kStrPanicDirectory},
                               MenuItem{kCmdClearPanicFiles, kStrClearPanicFiles}}) {
    (void)plat::plat_modify_menu(popup, item.command, MF_BYCOMMAND | MF_STRING | state, item.command,
                                 string_text(item.text));
  }
}

// View: the fixed items, and "Select Columns..." on the VORN Processes page.
void view_popup_init(HMENU popup) {
  // Takes away what an earlier opening added, or the column item would pile up. Deleting at
  // position 6 moves the rest up: with 8 items the loop runs for n = 8 and 7 and leaves the 6
  // fixed ones.
  for (int n = plat::plat_menu_item_count(popup); n > kViewFixedItems; --n) {
    (void)plat::plat_delete_menu(popup, kViewFixedItems, MF_BYPOSITION);
  }
  if (g_main.current == kPageProcesses) {
    (void)plat::plat_append_menu(popup, MF_SEPARATOR, 0, nullptr);
    (void)menu_append_text(popup, MF_STRING, kCmdSelectColumns, kStrSelectColumns);
  }
}

void on_init_menu_popup(HMENU popup, LPARAM lparam) {
  if (HIWORD(static_cast<uintptr_t>(lparam)) != 0) return;  // the system menu
  int position = LOWORD(static_cast<uintptr_t>(lparam));
  // Without the page slot the View menu sits at position 2 and is raised to 3, which is kMenuView.
  // Options at 1 lies left of the slot and needs no change.
  if (g_main.slot_removed && position > 1) ++position;
  switch (position) {
    case kMenuOptions:
      options_popup_init(popup);
      break;
    // Sent rather than posted, because the page has to set its items before the menu is drawn.
    case kMenuPage:
      (void)send_page(g_main.current, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup), lparam);
      break;
    case kMenuView:
      view_popup_init(popup);
      break;
    default:
      break;
  }
}

void on_tab_changed() {
  const int page = static_cast<int>(plat::plat_send_message(g_main.tab, TCM_GETCURSEL, 0, 0));
  // The tab control answers -1 when no tab is selected.
  if (page < 0 || page >= kPageCount) return;
  g_main.current = page;
  page_menu_set(plat::plat_get_menu(g_main.window), page);
  switch (page) {
    case kPageServices:
      post_page(kPageServices, kPageRefreshSoon, 0);
      status_bar_update(g_main.status, false);
      break;
    case kPageProcesses:
      // Part 2 holds the text a page sets through status_set_text; it is cleared so that the text
      // of the page just left does not stay.
      status_text(2, nullptr);
      // With true the status bar names the local machine, whichever server is being administered.
      status_bar_update(g_main.status, true);
      break;
    default:
      status_text(2, nullptr);
      status_bar_update(g_main.status, false);
      // On the first visit the page has no window, so nothing is posted here and page_show creates
      // it below.
      post_page(kPagePanicFiles, kPageRefresh, 1);
      break;
  }
  (void)plat::plat_draw_menu_bar(g_main.window);
  page_show(g_main.window, page);
}

void on_size() {
  RECT client{};
  (void)plat::plat_client_rect(g_main.window, client);
  // The top left corner stays and the opening margins are kept: with left 10, a right margin of 10
  // and a client width of 800 the tab becomes 780 wide. A window smaller than its margins would
  // give a negative size, which is raised to 0 in the call.
  const int32_t width = client.right - g_main.tab_rect.left - g_main.margin_right;
  const int32_t height = client.bottom - g_main.tab_rect.top - g_main.margin_bottom;
  (void)plat::plat_move_window(g_main.tab, g_main.tab_rect.left, g_main.tab_rect.top, width > 0 ? width : 0,
                               height > 0 ? height : 0, true);
  // Only the page in view is fitted; a hidden one is fitted by page_show when its turn comes.
  if (HWND page = g_pages[g_main.current].window; page != nullptr) page_fit_tab(page, g_main.window);
  RECT bar{};
  (void)plat::plat_window_rect(g_main.status, bar);
  // The rectangle is in screen coordinates, but only the difference is used, so it needs no
  // mapping.
  const int32_t bar_height = bar.bottom - bar.top;
  (void)plat::plat_move_window(g_main.status, 0, client.bottom - bar_height, client.right, bar_height, true);
  // The edges of the parts are absolute, so they are worked out again for the new width.
  status_bar_parts(g_main.status);
}

void on_init(HWND window) {
  // Starts from the defaults even when an earlier main window ran in this process. g_pages is not
  // part of this state and is cleared in WM_DESTROY.
  g_main = MainState{};
  g_main.window = window;
  (void)plat::plat_send_message(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(&g_program_icon));
  g_main.tab = plat::plat_get_dlg_item(window, kMainTab);
  g_main.status = plat::plat_get_dlg_item(window, kMainStatus);
  RECT client{};
  (void)plat::plat_client_rect(window, client);
  (void)dialog_item_rect(window, kMainTab, g_main.tab_rect);
  // Size and margins are taken before settings_load gets the window, so they describe the layout
  // as the template made it. A client right of 600 and a tab right of 590 give a margin of 10.
  g_main.min_track = {client.right, client.bottom};
  g_main.margin_right = client.right - g_main.tab_rect.right;
  g_main.margin_bottom = client.bottom - g_main.tab_rect.bottom;

  settings_load(window);
  status_bar_parts(g_main.status);
  (void)panic_dir_read(g_main.panic_dir, sizeof g_main.panic_dir);
  // Prints g_main.panic_dir, so it has to follow panic_dir_read.
  status_bar_update(g_main.status, false);

  (void)logging_settings_read(&g_main.logging);
  // Needs the logging settings read just before, for the check mark of the logging item.
  main_menu_build(window, g_main.logging.enabled != 0);
  const uint32_t ms = refresh_ms();
  // Turns the stored interval back into a menu command; a value that is neither high nor low
  // becomes normal, and update_speed_set stores it as such. It comes after main_menu_build, which
  // makes the submenu to be marked.
  update_speed_set(window, ms == kRefreshHigh ? kCmdSpeedHigh : ms == kRefreshLow ? kCmdSpeedLow : kCmdSpeedNormal);
  // These two items are built only when scm_absent holds, and they stay gray until a log file is
  // chosen.
  if (scm_absent()) {
    const UINT state = MF_BYCOMMAND | (has_log_file() ? MF_ENABLED : MF_GRAYED);
    (void)plat::plat_enable_menu_item(plat::plat_get_menu(window), kCmdLogging, state);
    (void)plat::plat_enable_menu_item(plat::plat_get_menu(window), kCmdDeleteLogFile, state);
  }
  const int first = scm_absent() ? kPageProcesses : kPageServices;
  g_main.current = first;
  // Puts the first page's menu into the empty slot that main_menu_build left.
  page_menu_set(plat::plat_get_menu(window), first);
  (void)plat::plat_draw_menu_bar(window);

  // One tab per row in table order, which is why on_tab_changed can use the tab's index as the
  // page's index.
  for (int page = 0; page < kPageCount; ++page) {
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    // The structure serves reading and writing alike and so takes a non-const pointer; inserting a
    // tab only reads the text.
    item.pszText = const_cast<char*>(string_text(g_pages[page].title));
    (void)plat::plat_send_message(g_main.tab, TCM_INSERTITEMA, static_cast<WPARAM>(page),
                                  reinterpret_cast<LPARAM>(&item));
  }
  (void)plat::plat_send_message(g_main.tab, TCM_SETCURSEL, static_cast<WPARAM>(first), 0);
  // TCM_SETCURSEL sends no change notification, so on_tab_changed does not run and the first page
  // has to be shown here.
  page_show(window, first);
}

// The settings are saved first, while the window still exists to be asked.
void end_main(HWND window) {
  (void)settings_save(window);
  (void)plat::plat_end_dialog(window, 1);
}

// Log File: the file chosen becomes the log file.
void choose_log_file(HWND window) {
  std::string filter = string_text(kStrLogFilter);
  // The resource text ends with its own separator character, and each occurrence becomes a NUL. A
  // text like "Logs|*.log|" turns into two NUL-ended strings, and the NUL of c_str() adds the
  // second one that closes the list. An empty text skips the loop.
  const char separator = filter.empty() ? '\0' : filter.back();
  for (char& c : filter) {
    if (c == separator) c = '\0';
  }
  char file[kLogFileSize];
  // The dialog opens on the present file and writes its choice into this copy, so a cancel leaves
  // the settings untouched.
  std::snprintf(file, sizeof file, "%s", g_main.logging.log_file);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = window;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrTitle = string_text(kStrLogTitle);
  ofn.Flags = OFN_HIDEREADONLY | OFN_SHAREAWARE;
  ofn.lpstrDefExt = string_text(kStrLogExtension);
  if (!plat::plat_get_open_file_name(ofn)) return;
  std::snprintf(g_main.logging.log_file, sizeof g_main.logging.log_file, "%s", file);
  (void)plat::plat_enable_menu_item(plat::plat_get_menu(window), kCmdLogging, MF_BYCOMMAND | MF_ENABLED);
  (void)plat::plat_enable_menu_item(plat::plat_get_menu(window), kCmdDeleteLogFile, MF_BYCOMMAND | MF_ENABLED);
  (void)logging_settings_write(&g_main.logging);
}

// The panic-directory dialog's hook: a folder is chosen, not a file.
UINT_PTR panic_dir_browse_hook(HWND hook, UINT message, WPARAM, LPARAM lparam) {
  // An Explorer-style hook is given a child dialog; the controls to change belong to its parent.
  HWND dialog = plat::plat_get_parent(hook);
  if (message == WM_INITDIALOG) {
    (void)plat::plat_send_message(dialog, CDM_SETCONTROLTEXT, kFileNameLabel,
                                  reinterpret_cast<LPARAM>(string_text(kStrDirectoryLabel)));
    (void)plat::plat_send_message(dialog, CDM_SETCONTROLTEXT, IDOK,
                                  reinterpret_cast<LPARAM>(string_text(kStrSelect)));
    (void)plat::plat_send_message(dialog, CDM_HIDECONTROL, kFileTypeLabel, 0);
    (void)plat::plat_send_message(dialog, CDM_HIDECONTROL, kFileTypeList, 0);
    return 0;
  }
  if (message != WM_NOTIFY) return 0;
  const auto* notify = reinterpret_cast<const OFNOTIFYA*>(lparam);
  char path[kPanicDirSize] = "";
  switch (notify->hdr.code) {
    // Moving through folders writes the folder's path into the name field, so confirming without
    // typing picks the folder shown.
    case CDN_FOLDERCHANGE:
    case CDN_SELCHANGE:
      (void)plat::plat_send_message(dialog, CDM_GETFOLDERPATH, sizeof path, reinterpret_cast<LPARAM>(path));
      (void)plat::plat_send_message(dialog, CDM_SETCONTROLTEXT, kFileNameField, reinterpret_cast<LPARAM>(path));
      (void)plat::plat_set_window_long(hook, DWLP_MSGRESULT, 1);
      return 1;
    case CDN_FILEOK: {
      (void)plat::plat_send_message(dialog, CDM_GETFILEPATH, sizeof path, reinterpret_cast<LPARAM>(path));
      // A nonzero DWLP_MSGRESULT, with 1 returned from the hook, refuses the choice and keeps the
      // dialog open.
      bool keep_open = false;
      // An existing folder is accepted at once. For any other path the user is asked: No, or a
      // folder that cannot be made, returns to the dialog, and a folder made now is accepted.
      if (plat::plat_file_is_directory(path) != 1) {
        const int answer = message_box_format(hook, kStrCreateDirectory, kStrCreateDirectoryCaption,
                                              {plat::MsgArg::of_text(path)}, MB_YESNO);
        // The folders leading to it are made as any folder; the panic
        // folder itself for its creator and the sessions' group alone
        // (02770).
        if (answer != IDYES) {
          keep_open = true;
        } else if (make_dirs(path) != 1 || panic_dir_create(path) != 1) {
          (void)message_box_format(hook, kStrCreateDirectoryFailed, kStrError, {plat::MsgArg::of_text(path)}, MB_OK);
          keep_open = true;
        }
      }
      if (!keep_open) {
        // Writes the path into the caller's buffer, from which choose_panic_dir takes the folder
        // once the dialog has closed.
        OPENFILENAMEA* ofn = notify->lpOFN;
        std::snprintf(ofn->lpstrFile, ofn->nMaxFile, "%s", path);
      }
      (void)plat::plat_set_window_long(hook, DWLP_MSGRESULT, keep_open ? 1 : 0);
      return 1;
    }
    default:
      return 0;
  }
}

// Panic Directory: the folder chosen becomes the panic directory.
void choose_panic_dir(HWND window) {
  char folder[kPanicDirSize] = "";
  // The current directory as the platform sees it: one outside the platform
  // root names no folder there, and the dialog then opens at the root.
  char current[kPanicDirSize] = "";
  std::snprintf(current, sizeof current, "%s", plat::plat_file_current_dir_in_root().c_str());
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = window;
  ofn.lpstrFile = folder;
  ofn.nMaxFile = sizeof folder;
  ofn.lpstrInitialDir = current;
  ofn.lpstrTitle = string_text(kStrPanicDirTitle);
  // OFN_EXPLORER makes the hook receive the CDN notifications it works with, and OFN_NOVALIDATE
  // lets through a name that the dialog would otherwise turn down.
  ofn.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_NOVALIDATE | OFN_HIDEREADONLY | OFN_SHAREAWARE;
  ofn.lpfnHook = panic_dir_browse_hook;
  // On a cancel neither the stored directory nor the pages are touched.
  if (!plat::plat_get_open_file_name(ofn)) return;
  std::snprintf(g_main.panic_dir, sizeof g_main.panic_dir, "%s", folder);
  (void)panic_dir_set(g_main.panic_dir);
  // The second argument repeats the rule of on_tab_changed: local machine on the processes page,
  // administered machine elsewhere.
  status_bar_update(g_main.status, g_main.current == kPageProcesses);
  post_page(kPagePanicFiles, kPageRefresh, 1);
}

void on_command(HWND window, UINT command) {
  switch (command) {
    case kCmdExit:
      end_main(window);
      break;
    case kCmdHelp:
      if (g_help != nullptr) g_help(window);
      break;
    case kCmdAbout:
      if (g_about != nullptr) g_about(window);
      break;
    // The dialog gets the page table as its parameter. Its answer is not looked at, so the panic
    // directory and the status bar are brought up to date after a cancel too.
    case kCmdChangeServer:
      (void)dialog_run_param(nullptr, kTemplateSelectServer, window, server_dialog_proc,
                             reinterpret_cast<LPARAM>(g_pages));
      (void)panic_dir_read(g_main.panic_dir, sizeof g_main.panic_dir);
      status_bar_update(g_main.status, g_main.current == kPageProcesses);
      break;
    // The page carries these out itself. If it has not been shown yet it has no window, and
    // send_page drops the command.
    case kCmdServiceStart:
    case kCmdServiceStop:
    case kCmdServiceInstall:
    case kCmdServiceUninstall:
    case kCmdServiceEdit:
    case kCmdServiceRemove:
    case kCmdServiceAdd:
      (void)send_page(kPageServices, WM_COMMAND, command, 0);
      break;
    case kCmdSelectColumns:
    case kCmdTerminateAll:
    case kCmdKillAll:
    case kCmdTerminate:
    case kCmdMurder:
    case kCmdMurderAll:
    case kCmdClear:
    case kCmdClearAll:
    case kCmdPanicContinue:
    case kCmdPanicFatal:
    case kCmdKill:
    case kCmdBroadcast:
    case kCmdBroadcastAll:
      (void)send_page(kPageProcesses, WM_COMMAND, command, 0);
      break;
    case kCmdLogFile:
      choose_log_file(window);
      break;
    case kCmdViewEvents:
      // Without a service manager the log is a text file; otherwise the events viewer is opened.
      if (scm_absent()) {
        text_file_open(window, g_main.logging.log_file);
      } else {
        events_view(window);
      }
      break;
    case kCmdLogging:
      g_main.logging.enabled = g_main.logging.enabled != 0 ? 0 : 1;
      if (has_log_file()) {
        (void)plat::plat_check_menu_item(plat::plat_get_menu(window), kCmdLogging,
                                         MF_BYCOMMAND | (g_main.logging.enabled != 0 ? MF_CHECKED : MF_UNCHECKED));
        (void)logging_settings_write(&g_main.logging);
      }
      break;
    case kCmdSpeedHigh:
    case kCmdSpeedNormal:
    case kCmdSpeedLow:
      update_speed_set(window, command);
      break;
    case kCmdRefreshNow:
      // The panic files page is refreshed alone. From either other page both are refreshed, and
      // one without a window is skipped.
      if (g_main.current == kPagePanicFiles) {
        post_page(kPagePanicFiles, kPageRefresh, 1);
      } else {
        post_page(kPageServices, kPageRefreshSoon, 0);
        post_page(kPageProcesses, kPageRefreshSoon, 0);
      }
      break;
    case kCmdPanicDirectory:
      choose_panic_dir(window);
      break;
    // Runs in mode 0 once the user agrees: a redundant source goes even if records in the log
    // still name it.
    case kCmdClearEventSources:
      if (message_box_text(window, kStrClearEventSourcesText, kStrClearEventSourcesCaption,
                           MB_ICONWARNING | MB_OKCANCEL) == IDOK) {
        (void)event_sources_clear_redundant(0);
      }
      break;
    case kCmdClearPanicFiles:
      if (message_box_format(window, kStrClearPanicFilesText, kStrClearPanicFilesCaption,
                             {plat::MsgArg::of_text(g_main.panic_dir)}, MB_ICONWARNING | MB_OKCANCEL) == IDOK) {
        panic_files_clear(g_main.panic_dir);
        // Posted after the deletions, so the page lists what is left.
        post_page(kPagePanicFiles, kPageRefresh, 1);
      }
      break;
    case kCmdDeleteLogFile: {
      // Read afresh, so the file named in the question is the very one deleted. g_main.logging
      // keeps its file name, and logging itself is not switched off.
      LoggingSettings logging{};
      if (logging_settings_read(&logging) == 1 &&
          message_box_format(window, kStrDeleteLogText, kStrDeleteLogCaption, {plat::MsgArg::of_text(logging.log_file)},
                             MB_ICONWARNING | MB_OKCANCEL) == IDOK) {
        (void)plat::plat_file_delete(logging.log_file);
      }
      break;
    }
    // The three commands must be consecutive and in page order, since the subtraction yields the
    // tab index: 0 for services, 1 for processes. TCM_SETCURFOCUS, unlike TCM_SETCURSEL, makes the
    // tab control send its change notifications, so the switch runs through main_dialog_proc like
    // a click on the tab.
    case kCmdViewServices:
    case kCmdViewProcesses:
    case kCmdViewPanicFiles:
      (void)plat::plat_set_focus(g_main.tab);
      (void)plat::plat_send_message(g_main.tab, TCM_SETCURFOCUS, command - kCmdViewServices, 0);
      break;
    default:
      break;
  }
}

// Fits about_show_program, whose result is dropped, to the signature that main_about_set takes.
void about_box_show(HWND owner) { (void)about_show_program(owner); }

}  // namespace

// Registers the hosts before the dialog, because its first page is created during WM_INITDIALOG,
// and withdraws them only after the dialog has ended.
int main_window_ui(void*) {
  main_window_hosts(true);
  // If the hook cannot be set, only the F5 key is lost; Refresh Now in the menu still works.
  HHOOK hook = plat::plat_set_windows_hook(WH_KEYBOARD, keyboard_hook_proc, nullptr, 0);
  (void)dialog_run(nullptr, kTemplateMainWindow, nullptr, main_dialog_proc);
  if (hook != nullptr) (void)plat::plat_unhook_windows_hook(hook);
  main_window_hosts(false);
  return 0;
}

// --- the page table ---------------------------------------------------------------------

PageRow* page_table() { return g_pages; }

// Null for an index out of range and for a page that has not been created yet.
HWND page_window(int page) { return page >= 0 && page < kPageCount ? g_pages[page].window : nullptr; }

void main_page_register(int page, DLGPROC procedure) {
  if (page >= 0 && page < kPageCount) {
    // Takes effect when the page is next created; a page window that already exists keeps its
    // procedure.
    g_pages[page].procedure = procedure != nullptr ? procedure : kPagesUnregistered[page].procedure;
  }
}

// Calls come in pairs, on before the window and off after it. Switching on covers the control
// classes, the page host, two page procedures and the About and Help functions.
void main_window_hosts(bool on) {
  if (on) {
    (void)RegisterVornAboutControl(nullptr, 1);
    (void)RegisterVornDlgControl(nullptr, 1);
    page_host_set(&kMainPageHost);
    main_page_register(kPageProcesses, processes_page_proc);
    main_page_register(kPagePanicFiles, panic_page_proc);
    main_about_set(about_box_show);
    main_help_set(help_contents);
    return;
  }
  // Undone in the reverse order, so the control classes go last, after everything registered on
  // top of them.
  main_help_set(nullptr);
  main_about_set(nullptr);
  main_page_register(kPagePanicFiles, nullptr);
  main_page_register(kPageProcesses, nullptr);
  page_host_set(nullptr);
  (void)RegisterVornDlgControl(nullptr, 0);
  (void)RegisterVornAboutControl(nullptr, 0);
}

// Null before the window is initialised and again after WM_DESTROY.
HWND main_window() { return g_main.window; }

void main_help_set(void (*show)(HWND)) { g_help = show; }
void main_about_set(void (*show)(HWND)) { g_about = show; }

void page_fit_tab(HWND page, HWND main) {
  HWND tab = plat::plat_get_dlg_item(main, kMainTab);
  RECT display{};
  // The tab's rectangle in the main window's client coordinates also suits the page, since both
  // are children of that window. TCM_ADJUSTRECT with 0 then shrinks it to the area below the tab
  // labels.
  if (tab == nullptr || !dialog_item_rect(main, kMainTab, display)) return;
  (void)plat::plat_send_message(tab, TCM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&display));
  (void)plat::plat_set_window_pos(page, nullptr, display.left, display.top, display.right - display.left,
                                  display.bottom - display.top, SWP_NOZORDER | SWP_SHOWWINDOW);
}

void status_set_text(HWND page, const char* text) {
  HWND main = plat::plat_get_parent(page);
  // A page finds the bar through its parent; a window without a parent is taken for the main
  // window itself.
  HWND status = plat::plat_get_dlg_item(main == nullptr ? page : main, kMainStatus);
  if (status == nullptr) return;
  (void)plat::plat_send_message(status, SB_SETTEXTA, 2, reinterpret_cast<LPARAM>(text == nullptr ? "" : text));
}

// --- the window ---------------------------------------------------------------------------

void page_show(HWND main, int page) {
  if (page < 0 || page >= kPageCount) return;
  PageRow& row = g_pages[page];
  // A page is created once and afterwards only shown again, so it keeps its contents between
  // visits.
  if (row.window != nullptr) {
    (void)plat::plat_enable_window(row.window, true);
    (void)plat::plat_show_window(row.window, SW_SHOW);
    page_fit_tab(row.window, main);
  } else {
    // The page handles WM_INITDIALOG before this assignment, so a message posted to it through the
    // table during that time is dropped. If creation fails the row stays null and the next showing
    // tries again.
    row.window = dialog_create_param(nullptr, row.template_number, main, row.procedure, row.parameter);
  }
  // The VORN Processes page shows the sessions as they are when it is
  // shown, its first time too, not only at its next timed refresh.
  if (page == kPageProcesses) post_page(page, kPageRefresh, 0);
}

void status_bar_parts(HWND status) {
  RECT client{};
  (void)plat::plat_client_rect(g_main.window != nullptr ? g_main.window : plat::plat_get_parent(status), client);
  // Right edges of the three parts: a client width of 800 gives 200 and 600, and -1 stretches the
  // last part to the end of the bar.
  const int32_t quarter = client.right / 4;
  int32_t edges[3] = {quarter, quarter + client.right / 2, -1};
  (void)plat::plat_send_message(status, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges));
}

void status_bar_update(HWND status, bool local_only) {
  const char* machine = admin_machine_name();
  std::string target;
  // A null or empty machine name means the local machine, just as local_only does.
  if (machine == nullptr || machine[0] == '\0' || local_only) {
    target = string_text(kStrLocalMachine);
  } else {
    target = machine;
  }
  const std::string server = text_format(kStrServer, {plat::MsgArg::of_text(target)});
  (void)plat::plat_send_message(status, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>(server.c_str()));
  // A copy, so that the backslash added for display does not get into g_main.panic_dir.
  std::string dir = g_main.panic_dir;
  std::string part;
  if (dir.empty()) {
    part = string_text(kStrNoneSpecified);
  } else {
    // A bare drive, or an administrative share, gets its root's backslash.
    const size_t n = dir.size();
    // "C:" is shown as "C:\" and "\\host\c$" as "\\host\c$\". The share test looks for a backslash
    // two places before the final "$", so it matches one-letter shares and leaves "\\host\admin$"
    // alone. The length checks come first because they guard the indexing.
    if ((n == 2 && dir[1] == ':') || (n >= 3 && dir[n - 1] == '$' && dir[n - 3] == '\\')) dir += '\\';
    part = text_format(kStrPanicDirStatus, {plat::MsgArg::of_text(dir)});
  }
  (void)plat::plat_send_message(status, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>(part.c_str()));
}

void main_menu_build(HWND window, bool logging_enabled) {
  HMENU bar = plat::plat_create_menu();
  HMENU file = plat::plat_create_popup_menu();
  (void)menu_append_text(file, MF_STRING, kCmdViewEvents, kStrViewEvents);
  (void)plat::plat_append_menu(file, MF_SEPARATOR, 0, nullptr);
  (void)menu_append_text(file, MF_STRING, kCmdExit, kStrExit);
  (void)menu_append_text(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), kStrFile);

  HMENU options = plat::plat_create_popup_menu();
  // A machine with a service manager gets the server choice; one without it gets the logging items
  // that on_init enables or grays.
  if (!scm_absent()) {
    (void)menu_append_text(options, MF_STRING, kCmdChangeServer, kStrChangeServer);
  } else {
    (void)menu_append_text(options, MF_STRING | (logging_enabled ? MF_CHECKED : MF_UNCHECKED), kCmdLogging,
                           kStrLogging);
    (void)menu_append_text(options, MF_STRING, kCmdLogFile, kStrLogFile);
    (void)menu_append_text(options, MF_STRING, kCmdDeleteLogFile, kStrDeleteLogFile);
  }
  (void)menu_append_text(options, MF_STRING, kCmdPanicDirectory, kStrPanicDirectory);
  (void)plat::plat_append_menu(options, MF_SEPARATOR, 0, nullptr);
  (void)menu_append_text(options, MF_STRING, kCmdClearPanicFiles, kStrClearPanicFiles);
  if (!scm_absent()) (void)menu_append_text(options, MF_STRING, kCmdClearEventSources, kStrClearEventSources);
  (void)menu_append_text(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(options), kStrOptions);

  (void)plat::plat_append_menu(bar, MF_STRING, kCmdPageSlot, "");
  // The slot just appended is the third entry, position 2, and stays empty until page_menu_set
  // fills it. The flag is reset because it describes the new bar.
  g_main.slot_removed = false;

  HMENU view = plat::plat_create_popup_menu();
  (void)menu_append_text(view, MF_STRING, kCmdViewServices, kStrViewServices);
  (void)menu_append_text(view, MF_STRING, kCmdViewProcesses, kStrViewProcesses);
  (void)menu_append_text(view, MF_STRING, kCmdViewPanicFiles, kStrViewPanicFiles);
  (void)plat::plat_append_menu(view, MF_SEPARATOR, 0, nullptr);
  (void)menu_append_text(view, MF_STRING, kCmdRefreshNow, kStrRefreshNow);
  HMENU speed = plat::plat_create_popup_menu();
  (void)menu_append_text(speed, MF_STRING, kCmdSpeedHigh, kStrHigh);
  (void)menu_append_text(speed, MF_STRING, kCmdSpeedNormal, kStrNormal);
  (void)menu_append_text(speed, MF_STRING, kCmdSpeedLow, kStrLow);
  (void)menu_append_text(view, MF_POPUP, reinterpret_cast<UINT_PTR>(speed), kStrUpdateSpeed);
  // Replaced with every new bar, as the earlier handle goes away with the earlier bar.
  g_main.speed_menu = speed;
  (void)menu_append_text(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), kStrView);

  HMENU help = plat::plat_create_popup_menu();
  (void)menu_append_text(help, MF_STRING, kCmdHelp, kStrHelp);
  (void)plat::plat_append_menu(help, MF_SEPARATOR, 0, nullptr);
  (void)menu_append_text(help, MF_STRING, kCmdAbout, kStrAbout);
  (void)menu_append_text(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(help), kStrHelp);

  // Fetched before the new bar is set and destroyed after it, so the window does not refer to a
  // destroyed menu. Its submenus go with it.
  HMENU old = plat::plat_get_menu(window);
  (void)plat::plat_set_menu(window, bar);
  if (old != nullptr) (void)plat::plat_destroy_menu(old);
}

void page_menu_set(HMENU bar, int page) {
  if (page == kPagePanicFiles) {
    // Without this check a second call would delete whatever has moved into position 2, the View
    // menu.
    if (!g_main.slot_removed) {
      (void)plat::plat_delete_menu(bar, kMenuPage, MF_BYPOSITION);
      g_main.slot_removed = true;
    }
    return;
  }
  const bool services = page == kPageServices;
  HMENU popup = services ? popup_of(kServiceMenu, std::size(kServiceMenu))
                         : popup_of(kProcessMenu, std::size(kProcessMenu));
  const int title = services ? kStrServiceMenu : kStrProcessMenu;
  // A removed slot is inserted again, while an existing one is replaced in place; replacing also
  // destroys the popup that was there. Either way the bar then owns the new popup.
  if (g_main.slot_removed) {
    (void)menu_insert_text(bar, kMenuPage, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(popup), title);
    g_main.slot_removed = false;
  } else {
    (void)plat::plat_modify_menu(bar, kMenuPage, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(popup),
                                 string_text(title));
  }
}

void update_speed_set(HWND window, UINT command) {
  if (g_main.speed_menu != nullptr) {
    (void)plat::plat_check_menu_radio_item(g_main.speed_menu, kCmdSpeedHigh, kCmdSpeedLow, command, MF_BYCOMMAND);
  }
  // Stored before the two posts below, so a page that asks for the interval while handling them
  // gets the new one. A command other than high or low sets the normal interval.
  refresh_ms_set(command == kCmdSpeedHigh ? kRefreshHigh : command == kCmdSpeedLow ? kRefreshLow : kRefreshNormal);
  (void)plat::plat_draw_menu_bar(window);
  post_page(kPageServices, kPageRefreshSoon, 0);
  post_page(kPageProcesses, kPageRefreshSoon, 0);
}

INT_PTR main_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      on_init(window);
      return 1;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lparam);
      // Notifications of controls other than the tab control are ignored here.
      if (hdr == nullptr || hdr->idFrom != static_cast<UINT_PTR>(kMainTab)) return 0;
      // Comes before the selection moves, so g_main.current is still the page being left.
      // Returning 0 allows the change.
      if (hdr->code == TCN_SELCHANGING) {
        if (HWND page = g_pages[g_main.current].window; page != nullptr) (void)plat::plat_show_window(page, SW_HIDE);
      } else if (hdr->code == TCN_SELCHANGE) {
        on_tab_changed();
      }
      return 0;
    }
    case WM_INITMENUPOPUP:
      on_init_menu_popup(reinterpret_cast<HMENU>(wparam), lparam);
      return 0;
    case WM_COMMAND:
      // The low word is the command; the high word only tells whether a menu, an accelerator or a
      // control sent it.
      on_command(window, LOWORD(wparam));
      return 1;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of a system command itself, so they are masked off
      // before comparing.
      if ((wparam & 0xFFF0) == SC_CLOSE) {
        end_main(window);
        return 1;
      }
      return 0;
    case WM_SIZE:
      on_size();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      if (info != nullptr) info->ptMinTrackSize = g_main.min_track;
      return 1;
    }
    case WM_DESTROY:
      // The pages are children and are destroyed with the window. Clearing their handles makes
      // page_show create them anew for a later window, and the null main window stops the keyboard
      // hook from sending to it.
      for (PageRow& row : g_pages) row.window = nullptr;
      g_main.window = nullptr;
      return 0;
    default:
      return 0;
  }
}

LRESULT keyboard_hook_proc(int code, WPARAM key, LPARAM flags) {
  // A negative code must be passed on without being looked at; that is the rule for hook
  // procedures.
  if (code < 0) return plat::plat_call_next_hook(nullptr, code, key, flags);
  if (key != static_cast<WPARAM>(VK_F5)) return 0;
  if (g_main.window != nullptr) (void)plat::plat_send_message(g_main.window, WM_COMMAND, kCmdRefreshNow, 0);
  // A nonzero answer swallows F5, so the focused control does not see it; the 0 above lets other
  // keys through.
  return 1;
}

void panic_files_clear(const char* directory) {
  if (directory == nullptr) return;
  std::string dir = directory;
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // The root folder is "" once its separator is dropped. Sessions write the
  // folder: only its regular files go, each by its name in the folder.
  plat::PlatFolder folder;
  std::vector<std::string> names;
  // The names are collected before anything is deleted, so the deletions cannot disturb the
  // listing. A folder that cannot be opened or listed is left as it is.
  if (!plat::plat_folder_open(dir.empty() ? "\\" : dir, folder) || !plat::plat_folder_names(folder, names)) return;
  for (const std::string& name : names) {
    // Only names that panic_name_listed accepts are deleted, so other files in the folder stay.
    // One that cannot be deleted does not stop the rest.
    if (panic_name_listed(name.c_str()) != 0) (void)plat::plat_folder_file_delete(folder, name);
  }
}

int main_window_run() {
  // Without a renderer for the display the windows run headless, which only
  // a dialog script can answer.
  if (!plat::plat_ui_display_ready() && env_get("VORN_DIALOG_SCRIPT") == nullptr) {
    static const char kNoRenderer[] =
        "hostconsole: cannot show its windows on this display; give a command-line switch (-? lists them)\n";
    (void)chan_init_std();
    (void)chan_write(chan_stderr(), kNoRenderer, sizeof kNoRenderer - 1);
    // Ends before the sweep and before any window is made, with the reason on standard error.
    return 1;
  }
  // Copies the viewers were shown by consoles that have ended go first; this
  // console's own go with its windows.
  viewer_copies_sweep();
  // Returns when main_window_ui has ended, so the viewers are closed after the main window, and
  // its code becomes the console's answer.
  const int code = plat::plat_ui_run(main_window_ui, nullptr);
  viewers_end();
  return code;
}

}  // namespace vorn
