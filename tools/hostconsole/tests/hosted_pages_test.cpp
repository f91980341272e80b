// The main window as the program runs it, with the pages, the About box and
// help it hosts: the VORN Processes page over real stand-in sessions, the
// Panic Files page over the panic directory, About from the Help menu (the
// test carries the program's resources), and a Process menu command that
// reaches the session it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/panic/panicfile.h"
#include "tools/hostconsole/about/about.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/panicfiles/panic_page.h"
#include "tools/hostconsole/processes/processes_page.h"
#include "tools/hostconsole/tests/window_fixture.h"

namespace vorn {
namespace {

constexpr int kPartitions = 8;

// The text of the About box, read while it is open (a key pressed in it
// passes this keyboard hook).
std::string g_about_text;

LRESULT about_reading_hook(int code, WPARAM key, LPARAM flags) {
  if (code < 0) return plat::plat_call_next_hook(nullptr, code, key, flags);
  HWND tops[64];
  const size_t n = plat::plat_top_windows(tops, std::size(tops));
  for (size_t i = 0; i < n; ++i) {
    if (HWND text = plat::plat_get_dlg_item(tops[i], kAboutText); text != nullptr) {
      g_about_text = plat::plat_window_text(text);
    }
  }
  return 0;
}

class HostedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    test::console_registry_make(root_.path());
    ASSERT_EQ(test::test_segment_attach(kPartitions), 0);
    process_columns_reset();
    std::filesystem::create_directories(root_.file("panic"));
    ASSERT_EQ(panic_dir_set("/panic"), 1);
    main_window_hosts(true);
  }
  void TearDown() override {
    test::main_window_close(main_);
    main_window_hosts(false);
    plat::plat_dialog_script_reset();
    process_columns_reset();
    test::test_segment_detach();
  }
  void open() {
    main_ = test::main_window_open();
    ASSERT_NE(main_, nullptr);
    tab_ = plat::plat_get_dlg_item(main_, kMainTab);
  }
  // The partitions of the Processes page's rows, once "Refresh Now" (F5)
  // has shown want (the page's watcher refreshes it from its own thread).
  std::vector<int> processes_rows(const std::vector<int>& want) {
    HWND list = plat::plat_get_dlg_item(page_window(kPageProcesses), kProcessesList);
    std::vector<int> rows;
    for (int i = 0; i < 100; ++i) {
      (void)plat::ui_drive_menu(main_, kCmdRefreshNow);
      plat::ui_drive_pump_for(50);
      plat::UiListViewState state;
      rows.clear();
      if (plat::ui_listview_state(list, state)) {
        for (const plat::UiListViewItem& item : state.items) rows.push_back(static_cast<int>(item.param));
      }
      std::sort(rows.begin(), rows.end());
      if (rows == want) break;
    }
    return rows;
  }

  test::TempDir root_{true};
  HWND main_ = nullptr;
  HWND tab_ = nullptr;
};

TEST_F(HostedPages, TheTabsShowTheSessionsAndPanicFilesAboutOpensAndKillReachesTheSession) {
  test::StandIn a({"-w"}, root_.file("a.out"));
  test::StandIn b({"-w"}, root_.file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  ASSERT_TRUE(test::write_file(root_.file("panic/panic7.txt"),
                               "#TERM=7\r\nProcess 4242\r\nPanic due to stack overflow\r\n\r\nOut of memory\r\n"));
  open();

  // VORN Processes: one row per session.
  ASSERT_TRUE(plat::ui_drive_select(tab_, kPageProcesses));
  ASSERT_NE(page_window(kPageProcesses), nullptr);
  std::vector<int> want = {a.partition(), b.partition()};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(processes_rows(want), want);

  // Kill from the Process menu on the selected session reaches it alone.
  HWND list = plat::plat_get_dlg_item(page_window(kPageProcesses), kProcessesList);
  plat::UiListViewState state;
  ASSERT_TRUE(plat::ui_listview_state(list, state));
  int row = -1;
  for (size_t r = 0; r < state.items.size(); ++r) {
    if (state.items[r].param == a.partition()) row = static_cast<int>(r);
  }
  ASSERT_GE(row, 0);
  ASSERT_TRUE(plat::ui_drive_select(list, row));
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdKill));
  EXPECT_EQ(a.wait_exit(), 9);
  EXPECT_TRUE(b.running());

  // Panic Files: the file of the panic directory.
  ASSERT_TRUE(plat::ui_drive_select(tab_, kPagePanicFiles));
  plat::ui_drive_pump();
  ASSERT_NE(page_window(kPagePanicFiles), nullptr);
  const auto files = test::list_rows(plat::plat_get_dlg_item(page_window(kPagePanicFiles), kPanicList));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].at(0), "panic7.txt");

  // About, from the Help menu: the box with the program's version.
  HHOOK hook = plat::plat_set_windows_hook(WH_KEYBOARD, about_reading_hook, nullptr, 0);
  ASSERT_NE(hook, nullptr);
  g_about_text.clear();
  plat::plat_dialog_script_set("key:f2");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdAbout));
  (void)plat::plat_unhook_windows_hook(hook);
  EXPECT_EQ(g_about_text.rfind("VORN Service Administrator\r\n\r\nVersion: 4.2.0 (build 1)\r\n", 0), 0u)
      << g_about_text;
}

}  // namespace
}  // namespace vorn
