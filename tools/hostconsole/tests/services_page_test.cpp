// The Services page driven as a user drives it: a service added, edited,
// installed under the local service manager, started, stopped and
// uninstalled, with the list's rows and the buttons' and menu items' states
// compared after each step.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/logon/plat_account.h"
#include "platform/registry/tests/hive_opens.h"
#include "tools/hostconsole/console/admin.h"
#include "tools/hostconsole/services/services_page.h"
#include "tools/hostconsole/tests/window_fixture.h"

namespace vorn {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class ServicesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::console_registry_make(root_.path());
    if (plat::plat_current_user_id() != 0) {
      admin_group_ = std::make_unique<test::EnvVar>("VORN_ADMIN_GROUP",
                                                    std::to_string(plat::plat_current_group_id()).c_str());
    }
    main_ = test::main_window_open();
    ASSERT_NE(main_, nullptr);
    page_ = page_window(kPageServices);
    ASSERT_NE(page_, nullptr);
    list_ = plat::plat_get_dlg_item(page_, kServicesList);
  }
  void TearDown() override {
    // A service a failed case left installed.
    if (ServiceConfig* s = service_find(console_services(), "Svc One"); s != nullptr && service_installed(s)) {
      (void)service_stop(s, 1);
    }
    test::main_window_close(main_);
    plat::plat_dialog_script_reset();
  }

  // Start, Stop, Install, Uninstall buttons.
  std::string buttons() const {
    return test::enabled(page_, {kServicesStart, kServicesStop, kServicesInstall, kServicesUninstall});
  }
  std::string service_menu() const { return test::menu_text(plat::plat_sub_menu(plat::plat_get_menu(main_), 2)); }
  std::string status_part2() const {
    plat::UiStatusBarState bar;
    (void)plat::ui_statusbar_state(plat::plat_get_dlg_item(main_, kMainStatus), bar);
    return bar.texts.size() > 2 ? bar.texts[2] : "?";
  }
  // F5, and the page's refresh that it asks for (within half a second).
  void settle() const {
    ASSERT_TRUE(plat::ui_drive_key(list_, VK_F5));
    plat::ui_drive_pump_for(800);
  }

  test::TempDir root_{true};
  test::EnvVar report_{"VORN_STAND_IN_REPORT", root_.path().c_str()};
  test::EnvVar pass_{"VORN_SERVICE_PASSENV", "VORN_STAND_IN_REPORT"};
  std::unique_ptr<test::EnvVar> admin_group_;
  HWND main_ = nullptr;
  HWND page_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ServicesPage, StartsEmptyWithEveryCommandOff) {
  EXPECT_EQ(test::list_rows(list_), Rows{});
  plat::UiListViewState state;
  ASSERT_TRUE(plat::ui_listview_state(list_, state));
  std::vector<std::string> titles;
  for (const plat::UiColumn& c : state.columns) titles.push_back(c.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"Name", "Status", "Port", "Service Provider", "Service Path",
                                              "Command Line"}));
  EXPECT_EQ(buttons(), "0000");
  EXPECT_EQ(service_menu(), "&Add...|&Remove*|&Edit...*|-|&Start*|S&top*|-|&Install*|&Uninstall*");
}

TEST_F(ServicesPage, ADuplicateNameKeepsTheAddDialogOpen) {
  plat::plat_dialog_script_set("text:1002:Twin;click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  plat::ui_log_start();
  // The second OK is refused with the box; Cancel then ends the dialog.
  plat::plat_dialog_script_set("text:1002:TWIN;click:1;click:2");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  plat::ui_log_stop();
  bool refused = false;
  for (const plat::UiEvent& e : plat::ui_log_take()) {
    if (e.kind == plat::UiEvent::Kind::MessageBox) {
      EXPECT_EQ(e.text, "A service called 'TWIN' already exists");
      EXPECT_EQ(e.caption, "Error");
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(test::list_rows(list_), (Rows{{"Twin", "Not Installed", "", "Telnet Server", "/session", ""}}));
}

TEST_F(ServicesPage, TheProviderChosenIsTheOneWhoseNameIsShown) {
  // Two more providers, whose names the providers' list and the dialog's
  // sorted list order differently ("\\" compares as "/" in the first).
  for (const auto& [key, name, path] : {std::tuple{"One", "Svc\\B", "alpha"}, std::tuple{"Two", "Svc0", "beta"}}) {
    const std::string at = std::string("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\") + key;
    ASSERT_TRUE(test::write_file(root_.file(path), "session program\n"));
    ASSERT_EQ(test::set_sz(at, "Path", std::string("/") + path), ERROR_SUCCESS);
    ASSERT_EQ(test::set_sz(at, "ServiceName", name), ERROR_SUCCESS);
    ASSERT_EQ(test::set_dword(at, "Direct", 1), ERROR_SUCCESS);
  }
  const struct {
    const char* name;
    int entry;
    const char* provider;
    const char* path;
  } cases[] = {{"First", 0, "Svc0", "/beta"}, {"Second", 1, "Svc\\B", "/alpha"}, {"Third", 2, "Telnet Server", "/session"}};
  Rows expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::plat_dialog_script_set(std::string("text:1002:") + c.name + ";select:1004:" + std::to_string(c.entry) +
                                 ";click:1");
    ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
    expected.push_back({c.name, "Not Installed", "", c.provider, c.path, ""});
    EXPECT_EQ(test::list_rows(list_), expected);
  }
  // The Edit dialog opens on each service's own provider: OK keeps it.
  for (int row = 0; row < 3; ++row) {
    ASSERT_TRUE(plat::ui_drive_select(list_, row));
    plat::plat_dialog_script_set("click:1");
    ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceEdit));
    EXPECT_EQ(test::list_rows(list_), expected) << "row " << row;
  }
}

// With a dozen services, a refresh of the page at rest and the -e listing
// each open the administrators' hive (where the service manager keeps the
// services) a few times at most, not once for each read of each service.
TEST_F(ServicesPage, ARefreshAndTheListingOpenTheAdministratorsHiveAFewTimes) {
  constexpr int kServiceCount = 12;
  for (int i = 0; i < kServiceCount; ++i) {
    plat::plat_dialog_script_set("text:1002:Svc " + std::to_string(i) + ";click:1");
    ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  }
  ASSERT_EQ(test::list_rows(list_).size(), static_cast<size_t>(kServiceCount));
  plat::HiveOpenCount opens("/admin.hive");
  settle();
  EXPECT_LE(opens.count(), 3) << "a refresh";
  opens.reset();
  switch_services_list();
  EXPECT_LE(opens.count(), 3) << "the -e listing";
}

class LongServicesPage : public ServicesPage {};

TEST_F(LongServicesPage, AddEditInstallStartStopUninstallRemove) {
  // Add: the provider's entry 0, Direct (no port).
  plat::plat_dialog_script_set("text:1002:Svc One;click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  EXPECT_EQ(test::list_rows(list_), (Rows{{"Svc One", "Not Installed", "", "Telnet Server", "/session", ""}}));
  EXPECT_EQ(buttons(), "0000") << "nothing selected";
  ASSERT_TRUE(plat::ui_drive_select(list_, 0));
  EXPECT_EQ(buttons(), "0010");
  EXPECT_EQ(service_menu(), "&Add...|&Remove|&Edit...|-|&Start*|S&top*|-|&Install|&Uninstall*");
  EXPECT_EQ(status_part2(), "The service is not installed");

  // Edit: a command, and Listen on port 8000.
  plat::plat_dialog_script_set("text:1006:-x y;click:1009;text:1011:8000;click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceEdit));
  EXPECT_EQ(test::list_rows(list_),
            (Rows{{"Svc One", "Not Installed", "8000", "Telnet Server", "/session", "-x y"}}));
  EXPECT_EQ(test::get_value("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Svc One", "Port").dword(), 8000u);
  EXPECT_EQ(buttons(), "0010") << "the edited row stays selected";

  const struct {
    int button;
    const char* status;
    const char* buttons;
    const char* menu;
  } steps[] = {
      {kServicesInstall, "Listening", "0101", "&Add...|&Remove*|&Edit...*|-|&Start*|S&top|-|&Install*|&Uninstall"},
      {kServicesStop, "Not Running", "1001", "&Add...|&Remove*|&Edit...*|-|&Start|S&top*|-|&Install*|&Uninstall"},
      {kServicesStart, "Listening", "0101", "&Add...|&Remove*|&Edit...*|-|&Start*|S&top|-|&Install*|&Uninstall"},
      {kServicesUninstall, "Not Installed", "0010",
       "&Add...|&Remove|&Edit...|-|&Start*|S&top*|-|&Install|&Uninstall*"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.button);
    ASSERT_TRUE(plat::ui_drive_click(plat::plat_get_dlg_item(page_, step.button)));
    EXPECT_EQ(buttons(), step.buttons) << "at once, before the next refresh";
    settle();
    EXPECT_EQ(test::list_rows(list_),
              (Rows{{"Svc One", step.status, "8000", "Telnet Server", "/session", "-x y"}}));
    EXPECT_EQ(buttons(), step.buttons);
    EXPECT_EQ(service_menu(), step.menu);
  }

  // Remove: the configuration and the row are gone.
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceRemove));
  EXPECT_EQ(test::list_rows(list_), Rows{});
  EXPECT_FALSE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Svc One"));
  EXPECT_EQ(buttons(), "0000");
}

// A display name as long as a service's name may be (255 characters)
// installs and runs from the page, its Parameters key included.
TEST_F(LongServicesPage, TheLongestNameInstallsAndRuns) {
  const std::string name(kServiceTextSize - 1, 'L');
  plat::plat_dialog_script_set("text:1002:" + name + ";click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  ASSERT_EQ(test::list_rows(list_).size(), 1u);
  ASSERT_EQ(test::list_rows(list_)[0][0], name);
  ASSERT_TRUE(plat::ui_drive_select(list_, 0));
  ASSERT_TRUE(plat::ui_drive_click(plat::plat_get_dlg_item(page_, kServicesInstall)));
  settle();
  EXPECT_EQ(test::list_rows(list_)[0][1], "Running");
  EXPECT_TRUE(test::key_exists("System\\CurrentControlSet\\Services\\" + name + "\\Parameters"));
  ServiceConfig* s = service_find(console_services(), name.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(service_stop(s, 1), 0);
}

TEST_F(LongServicesPage, AnInstalledServiceOpensReadOnlyInTheEditDialog) {
  plat::plat_dialog_script_set("text:1002:Kept;click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  ASSERT_TRUE(plat::ui_drive_select(list_, 0));
  ASSERT_TRUE(plat::ui_drive_click(plat::plat_get_dlg_item(page_, kServicesInstall)));
  settle();
  ASSERT_EQ(test::list_rows(list_)[0][1], "Running");
  // A double click opens the dialog; the name field no longer takes typing,
  // and OK writes the service as it was.
  plat::plat_dialog_script_set("text:1002:Renamed;click:1");
  ASSERT_TRUE(plat::ui_drive_double_click_at(list_, POINT{20, 28}));
  std::string unused;
  EXPECT_FALSE(plat::plat_dialog_next_entry(unused)) << "the dialog took its entry";
  EXPECT_EQ(test::list_rows(list_)[0][0], "Kept");
  EXPECT_TRUE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Kept"));
  ServiceConfig* s = service_find(console_services(), "Kept");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(service_stop(s, 1), 0);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Without a service manager: the console writes the RunServices value and
// runs the connection service itself (console mode); a listening port is
// not offered.
class LongServicesPageConsoleMode : public ::testing::Test {
 protected:
  void SetUp() override {
    test::console_registry_make(root_.path());
    main_ = test::main_window_open();
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(plat::ui_drive_select(plat::plat_get_dlg_item(main_, kMainTab), kPageServices));
    page_ = page_window(kPageServices);
    ASSERT_NE(page_, nullptr);
    list_ = plat::plat_get_dlg_item(page_, kServicesList);
  }
  void TearDown() override {
    if (ServiceConfig* s = service_find(console_services(), "Console Svc"); s != nullptr && service_installed(s)) {
      (void)service_stop(s, 1);
    }
    test::main_window_close(main_);
    plat::plat_dialog_script_reset();
  }
  std::string buttons() const {
    return test::enabled(page_, {kServicesStart, kServicesStop, kServicesInstall, kServicesUninstall});
  }

  test::TempDir root_{true};
  test::EnvVar pre_nt_{"VORN_WINDOWS_PRE_NT", "1"};
  test::EnvVar report_{"VORN_STAND_IN_REPORT", root_.path().c_str()};
  HWND main_ = nullptr;
  HWND page_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(LongServicesPageConsoleMode, InstallStartStopUninstall) {
  plat::plat_dialog_script_set("text:1002:Console Svc;click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdServiceAdd));
  ASSERT_TRUE(plat::ui_drive_select(list_, 0));
  EXPECT_EQ(buttons(), "0010");
  const struct {
    int button;
    const char* status;
    const char* buttons;
  } steps[] = {
      {kServicesInstall, "Running", "0101"},
      {kServicesStop, "Not Running", "1001"},
      {kServicesStart, "Running", "0101"},
      {kServicesUninstall, "Not Installed", "0010"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.button);
    ASSERT_TRUE(plat::ui_drive_click(plat::plat_get_dlg_item(page_, step.button)));
    EXPECT_EQ(buttons(), step.buttons) << "at once, before the next refresh";
    ASSERT_TRUE(plat::ui_drive_key(list_, VK_F5));
    plat::ui_drive_pump_for(800);
    EXPECT_EQ(test::list_rows(list_),
              (Rows{{"Console Svc", step.status, "", "Telnet Server", "/session", ""}}));
    EXPECT_EQ(buttons(), step.buttons);
  }
  EXPECT_EQ(test::get_value("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", "Console Svc").type,
            REG_NONE);
}

}  // namespace
}  // namespace vorn
