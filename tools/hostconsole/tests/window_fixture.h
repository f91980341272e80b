// The console's main window run in the test's own process, headless, in a
// platform root of the test's own: the registry holds the stand-in
// connection service as ServicePath and the provider "Telnet"; the window is
// made from its template and driven as a user would (ui_driver.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/logon/plat_account.h"
#include "platform/registry/plat_registry.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "testsupport/testsupport.h"
#include "tools/common/service/service.h"
#include "tools/common/service/svcadmin.h"
#include "tools/common/tests/registry_driver.h"
#include "tools/common/tests/standin/standin_driver.h"
#include "tools/hostconsole/console/admin.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/window/mainwin.h"
#include "tools/hostconsole/window/pages.h"

namespace vorn::test {

inline constexpr char kTelnetKey[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet";

// The registry of a console: ServicePath (the stand-in connection service),
// Path, and the provider Telnet ("Telnet Server", program /session, Listen,
// Direct, port 23).
inline void console_registry_make(const std::string& root) {
  const std::string connhost = link_into_root("connhost", VORN_CONNHOST_STAND_IN);
  ASSERT_TRUE(write_file(root + "/session", "session program\n"));
  ASSERT_EQ(set_sz("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath", connhost), ERROR_SUCCESS);
  ASSERT_EQ(set_sz("SOFTWARE\\Wendmoor\\HostConsole", "Path", "/bin/hostconsole"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(kTelnetKey, "Path", "/session"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(kTelnetKey, "ServiceName", "Telnet Server"), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(kTelnetKey, "Port", 23), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(kTelnetKey, "Listen", 1), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(kTelnetKey, "Direct", 1), ERROR_SUCCESS);
}

// Makes and shows the main window (modeless, so the test drives it from its
// own thread) after the console's start-up probes.
// The F5 hook is installed for the calling thread, as the program installs it.
inline HWND main_window_open() {
  static HHOOK hook = plat::plat_set_windows_hook(WH_KEYBOARD, keyboard_hook_proc, nullptr, 0);
  (void)hook;
  console_probe_platform();
  console_probe_access();
  HWND main = dialog_create(nullptr, kTemplateMainWindow, nullptr, main_dialog_proc);
  // Shown as the modal loop shows it.
  if (main != nullptr) (void)plat::plat_show_window(main, SW_SHOWNORMAL);
  plat::ui_drive_pump();
  return main;
}

inline void main_window_close(HWND main) {
  if (main != nullptr && plat::plat_is_window(main)) (void)plat::plat_destroy_window(main);
  plat::ui_drive_pump();
  console_services_free();
}

// The rows of a list view, each its cells' texts.
inline std::vector<std::vector<std::string>> list_rows(HWND list) {
  plat::UiListViewState state;
  std::vector<std::vector<std::string>> rows;
  if (!plat::ui_listview_state(list, state)) return rows;
  for (const plat::UiListViewItem& item : state.items) rows.push_back(item.texts);
  return rows;
}

// Whether each of the ids is enabled, as a string of '1' and '0'.
inline std::string enabled(HWND dialog, std::initializer_list<int> ids) {
  std::string out;
  for (int id : ids) out += plat::plat_is_window_enabled(plat::plat_get_dlg_item(dialog, id)) ? '1' : '0';
  return out;
}

// The items of a menu: "text" per item ("-" for a separator), with "*" after
// a grayed one and "+" after a checked one, joined by "|".
inline std::string menu_text(HMENU menu) {
  std::vector<plat::UiMenuItem> items;
  std::string out;
  if (!plat::ui_menu_items(menu, items)) return "?";
  for (const plat::UiMenuItem& item : items) {
    if (!out.empty()) out += "|";
    if ((item.type & MFT_SEPARATOR) != 0) {
      out += "-";
      continue;
    }
    out += item.text;
    if ((item.state & MFS_GRAYED) != 0) out += "*";
    if ((item.state & MFS_CHECKED) != 0) out += "+";
  }
  return out;
}

}  // namespace vorn::test
