// The main window: its menu bar on both kinds of system, the pages its tabs
// show and the page menu that follows them, the update speed and the other
// per-user settings, F5, the status bar, and the commands that belong to no
// page (event-source cleanup, the event log, the error box).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_sys.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/tests/other_account.h"
#include "platform/registry/plat_registry.h"
#include "platform/ui/ui_filedlg.h"
#include "tools/common/panic/panicfile.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/tests/window_fixture.h"
#include "tools/hostconsole/window/evsources.h"
#include "tools/hostconsole/window/settings.h"
#include "tools/hostconsole/window/viewers.h"

namespace vorn {
namespace {

// The page messages a stand-in VORN Processes page receives.
std::vector<UINT> g_processes_messages;

INT_PTR counting_page_proc(HWND page, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    page_fit_tab(page, main_window());
    return 1;
  }
  if (message >= kPageRefresh && message <= kPageServicesChanged) g_processes_messages.push_back(message);
  return 0;
}

uint32_t user_dword(const char* name, uint32_t missing) {
  HKEY key = nullptr;
  uint32_t value = missing;
  if (plat::plat_reg_open_key_ex(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  uint32_t size = sizeof value;
  if (plat::plat_reg_query_value_ex(key, name, nullptr, nullptr, &value, &size) != ERROR_SUCCESS) value = missing;
  (void)plat::plat_reg_close_key(key);
  return value;
}

void user_dword_set(const char* name, uint32_t value) {
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_ALL_ACCESS, nullptr, &key,
                                         nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, name, 0, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  (void)plat::plat_reg_close_key(key);
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::console_registry_make(root_.path());
    main_page_register(kPageProcesses, counting_page_proc);
    g_processes_messages.clear();
  }
  void TearDown() override {
    test::main_window_close(main_);
    plat::plat_dialog_script_reset();
    process_columns_reset();
  }
  void open() {
    main_ = test::main_window_open();
    ASSERT_NE(main_, nullptr);
    tab_ = plat::plat_get_dlg_item(main_, kMainTab);
  }
  HMENU bar() const { return plat::plat_get_menu(main_); }
  std::string popup(int position) const { return test::menu_text(plat::plat_sub_menu(bar(), position)); }
  std::string speed() const { return test::menu_text(plat::plat_sub_menu(plat::plat_sub_menu(bar(), 3), 5)); }
  int current_tab() const {
    plat::UiTabState state;
    (void)plat::ui_tab_state(tab_, state);
    return state.cur_sel;
  }
  std::vector<std::string> status() const {
    plat::UiStatusBarState state;
    (void)plat::ui_statusbar_state(plat::plat_get_dlg_item(main_, kMainStatus), state);
    return state.texts;
  }

  test::TempDir root_{true};
  HWND main_ = nullptr;
  HWND tab_ = nullptr;
};

TEST_F(MainWindow, WithAServiceManagerTheServicesPageComesFirst) {
  open();
  EXPECT_EQ(test::menu_text(bar()), "&File|&Options|&Service|&View|&Help");
  EXPECT_EQ(popup(0), "&View Events|-|E&xit Administrator");
  EXPECT_EQ(popup(1), "&Change Server...|P&anic Directory...|-|Clear &Panic Files|C&lear Event Registry Entries");
  EXPECT_EQ(popup(3), "&Services|&VORN processes|&Panic files|-|&Refresh Now (F5)|&Update Speed");
  EXPECT_EQ(popup(4), "&Help|-|&About");
  EXPECT_EQ(speed(), "&High|&Normal+|&Low") << "no settings: the Normal speed";
  EXPECT_EQ(refresh_ms(), kRefreshNormal);
  plat::UiTabState tabs;
  ASSERT_TRUE(plat::ui_tab_state(tab_, tabs));
  EXPECT_EQ(tabs.items, (std::vector<std::string>{"Services", "VORN Processes", "Panic Files"}));
  EXPECT_EQ(tabs.cur_sel, 0);
  EXPECT_NE(page_window(kPageServices), nullptr);
  EXPECT_EQ(page_window(kPageProcesses), nullptr) << "made when first chosen";
  EXPECT_EQ(status()[0], "Server: Local Machine");
  EXPECT_EQ(status()[1], "None Specified");
}

TEST_F(MainWindow, WithoutAServiceManagerTheProcessesPageComesFirstWithTheLoggingItems) {
  test::EnvVar pre_nt("VORN_WINDOWS_PRE_NT", "1");
  ASSERT_EQ(test::set_sz(kLoggingKeyPath, "LogFile", "/tmp/Event.log"), ERROR_SUCCESS);
  ASSERT_EQ(test::set_dword(kLoggingKeyPath, "Enabled", 1), ERROR_SUCCESS);
  open();
  EXPECT_EQ(test::menu_text(bar()), "&File|&Options|&Process|&View|&Help");
  EXPECT_EQ(popup(1), "&Logging+|L&og File...|&Delete Log File|P&anic Directory...|-|Clear &Panic Files");
  EXPECT_EQ(current_tab(), 1);
  EXPECT_NE(page_window(kPageProcesses), nullptr);
  // Logging off is written back.
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdLogging));
  EXPECT_EQ(popup(1), "&Logging|L&og File...|&Delete Log File|P&anic Directory...*|-|Clear &Panic Files*");
  EXPECT_EQ(test::get_value(kLoggingKeyPath, "Enabled").dword(), 0u);
}

TEST_F(MainWindow, ThePageMenuFollowsTheTab) {
  open();
  ASSERT_TRUE(plat::ui_drive_select(tab_, 1));
  EXPECT_EQ(test::menu_text(bar()), "&File|&Options|&Process|&View|&Help");
  EXPECT_EQ(popup(2),
            "&Terminate|Terminate &All|-|&Kill|K&ill All|-|&Murder|M&urder All|-|&Clear|C&lear All|-|Panic "
            "Continue|Panic Fatal|-|Send &Broadcast|Send B&roadcast to All");
  // The View menu offers the column choice on this page only.
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdRefreshNow));
  EXPECT_EQ(popup(3), "&Services|&VORN processes|&Panic files|-|&Refresh Now (F5)|&Update Speed|-|&Select Columns...");
  ASSERT_TRUE(plat::ui_drive_select(tab_, 2));
  EXPECT_EQ(test::menu_text(bar()), "&File|&Options|&View|&Help") << "Panic Files has no page menu";
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdSpeedLow));
  EXPECT_EQ(test::menu_text(plat::plat_sub_menu(plat::plat_sub_menu(bar(), 2), 5)), "&High|&Normal|&Low+");
  EXPECT_EQ(refresh_ms(), kRefreshLow);
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdRefreshNow));
  EXPECT_EQ(popup(2), "&Services|&VORN processes|&Panic files|-|&Refresh Now (F5)|&Update Speed");
  // The View menu's items choose the tabs.
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdViewServices));
  EXPECT_EQ(current_tab(), 0);
  EXPECT_EQ(test::menu_text(bar()), "&File|&Options|&Service|&View|&Help");
}

// The VORN Processes page is refreshed each time its tab shows it, the
// first time too, whatever the update speed.
TEST_F(MainWindow, TheProcessesPageIsRefreshedWhenItsTabShowsIt) {
  user_dword_set("Refresh", kRefreshLow);
  open();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    g_processes_messages.clear();
    ASSERT_TRUE(plat::ui_drive_select(tab_, kPageProcesses));
    EXPECT_EQ(g_processes_messages, std::vector<UINT>{kPageRefresh});
    ASSERT_TRUE(plat::ui_drive_select(tab_, kPageServices));
  }
}

TEST_F(MainWindow, F5RefreshesOnPressAndOnRelease) {
  open();
  ASSERT_TRUE(plat::ui_drive_select(tab_, 1));
  g_processes_messages.clear();
  ASSERT_TRUE(plat::ui_drive_key(tab_, VK_F5));
  EXPECT_EQ(g_processes_messages, (std::vector<UINT>{kPageRefreshSoon, kPageRefreshSoon}));
}

TEST_F(MainWindow, TheUpdateSpeedIsReadAndAnUnusualOneBecomesNormal) {
  const struct {
    uint32_t stored;
    const char* menu;
    uint32_t ms;
  } cases[] = {
      {1000, "&High+|&Normal|&Low", kRefreshHigh},
      {60000, "&High|&Normal|&Low+", kRefreshLow},
      {5000, "&High|&Normal+|&Low", kRefreshNormal},
  };
  for (const auto& c : cases) {
    user_dword_set("Refresh", c.stored);
    open();
    EXPECT_EQ(speed(), c.menu) << c.stored;
    EXPECT_EQ(refresh_ms(), c.ms);
    test::main_window_close(main_);
  }
  main_ = nullptr;
}

TEST_F(MainWindow, ExitSavesTheSettingsThatTheNextStartReads) {
  open();
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdSpeedHigh));
  process_columns()[2].shown = false;  // "TERM"
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  ASSERT_TRUE(plat::plat_get_window_placement(main_, placement));
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdExit));
  EXPECT_FALSE(plat::plat_is_window_visible(main_)) << "the dialog ended";
  EXPECT_EQ(user_dword("Refresh", 0), kRefreshHigh);
  EXPECT_EQ(user_dword("Max", 7), 0u);
  EXPECT_EQ(user_dword("TERM", 7), 0u);
  EXPECT_EQ(user_dword("PART", 7), 7u) << "a shown column has no value";
  test::main_window_close(main_);
  process_columns_reset();
  open();
  EXPECT_EQ(refresh_ms(), kRefreshHigh);
  EXPECT_FALSE(process_columns()[2].shown);
  EXPECT_TRUE(process_columns()[1].shown);
  WINDOWPLACEMENT again{};
  again.length = sizeof again;
  ASSERT_TRUE(plat::plat_get_window_placement(main_, again));
  EXPECT_EQ(again.rcNormalPosition.right - again.rcNormalPosition.left,
            placement.rcNormalPosition.right - placement.rcNormalPosition.left);
}

TEST_F(MainWindow, ThePanicDirectoryItemsNeedTheProductKey) {
  open();
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdRefreshNow));
  ASSERT_FALSE(plat::ui_drive_menu(main_, kCmdPanicDirectory)) << "grayed without the product key";
  EXPECT_EQ(popup(1), "&Change Server...|P&anic Directory...*|-|Clear &Panic Files*|C&lear Event Registry Entries");
  test::main_window_close(main_);
  ASSERT_EQ(test::set_sz(kProductKeyPath, "PanicDir", "/"), ERROR_SUCCESS);
  open();
  EXPECT_EQ(status()[1], "Panic Directory: /");
  // Clearing them asks first; Cancel keeps the files.
  ASSERT_TRUE(test::write_file(root_.file("panic12.txt"), "x"));
  ASSERT_TRUE(test::write_file(root_.file("panic13.XML"), "x"));
  ASSERT_TRUE(test::write_file(root_.file("panic14.log"), "x"));
  plat::plat_dialog_script_set("2");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdClearPanicFiles));
  EXPECT_TRUE(std::filesystem::exists(root_.file("panic12.txt")));
  plat::plat_dialog_script_set("1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdClearPanicFiles));
  EXPECT_FALSE(std::filesystem::exists(root_.file("panic12.txt")));
  EXPECT_FALSE(std::filesystem::exists(root_.file("panic13.XML")));
  EXPECT_TRUE(std::filesystem::exists(root_.file("panic14.log")));
}

// On a fresh installation (the registration made the product key) the
// panic directory is chosen in a dialog that opens at the platform root when
// the current directory lies outside it; a new folder is made for the
// sessions' group alone.
TEST_F(MainWindow, ThePanicDirectoryIsChosenUnderTheRootAndMadeForTheSessions) {
  ASSERT_EQ(panic_dir_key_create(), 1);
  ASSERT_EQ(plat::plat_path_from_native(std::filesystem::current_path().string()),
            std::filesystem::current_path().string())
      << "the test runs in a folder outside the root";
  open();
  // The name typed is taken in the folder the dialog opened; Yes makes it.
  plat::plat_dialog_script_set("text:" + std::to_string(edt1) + ":panics;1,6");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdPanicDirectory)) << "enabled with the product key";
  EXPECT_EQ(test::get_value(kProductKeyPath, "PanicDir").text(), "/panics");
  struct stat st {};
  ASSERT_EQ(::stat(root_.file("panics").c_str(), &st), 0) << "made at the root";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(status()[1], "Panic Directory: /panics");
}

TEST(ConsoleEventSources, OnlyOurSourcesOfNoServiceAreClearedAndLoggedOnesAreKeptInMode1) {
  test::TempDir root(true);
  const std::string sources = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
  for (const char* name : {"Old", "Telnet", "Svc", "Logged"}) {
    ASSERT_EQ(test::set_sz(sources + name, "", "Wendmoor Event Source"), ERROR_SUCCESS);
  }
  ASSERT_EQ(test::set_sz(sources + "Foreign", "", "Another Source"), ERROR_SUCCESS);
  ASSERT_EQ(test::set_sz("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet", "Path", "/session"), ERROR_SUCCESS);
  ASSERT_EQ(test::set_sz("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Svc", "ServiceName", "Svc"), ERROR_SUCCESS);
  plat::EventLog* source = plat::plat_eventlog_register_source(nullptr, "Logged");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"x"};
  ASSERT_TRUE(plat::plat_eventlog_report(source, plat::kEventWarning, 0, 1, nullptr, 0, strings, 1, nullptr, 0));
  ASSERT_TRUE(plat::plat_eventlog_close(source));

  EXPECT_EQ(event_sources_clear_redundant(1), 1);
  EXPECT_FALSE(test::key_exists(sources + "Old"));
  for (const char* kept : {"Telnet", "Svc", "Logged", "Foreign"}) EXPECT_TRUE(test::key_exists(sources + kept)) << kept;
  EXPECT_EQ(event_sources_clear_redundant(0), 1);
  EXPECT_FALSE(test::key_exists(sources + "Logged"));
  for (const char* kept : {"Telnet", "Svc", "Foreign"}) EXPECT_TRUE(test::key_exists(sources + kept)) << kept;
  std::vector<std::string> none;
  EXPECT_EQ(event_sources_prune(none, 2), 0) << "an unknown mode";
}

// Any session may report events: the controls of a record's source name and
// strings are shown as '?', so the viewer's file acts on no terminal.
TEST(ConsoleViewers, TheEventLogShowsTheControlsOfASourceNameAndItsStringsAsQuestionMarks) {
  test::TempDir root(true);
  plat::EventLog* source = plat::plat_eventlog_register_source(nullptr, "Svc\x1b[1A");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"\x1b[2Kerased\x07", "tab\there\x9b"};
  ASSERT_TRUE(plat::plat_eventlog_report(source, plat::kEventError, 0, 7, nullptr, 0, strings, 2, nullptr, 0));
  ASSERT_TRUE(plat::plat_eventlog_close(source));
  std::string text;
  ASSERT_TRUE(events_text(text));
  EXPECT_NE(text.find("\tError\tSvc?[1A\t7\t?[2Kerased? tab?here?\n"), std::string::npos) << text;
}

TEST(ConsoleViewers, TheEventLogReadsNewestFirstAndWithoutADesktopTheViewerFails) {
  test::TempDir root(true);
  test::EnvVar display("DISPLAY", nullptr);
  test::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  plat::EventLog* source = plat::plat_eventlog_register_source(nullptr, "Svc");
  ASSERT_NE(source, nullptr);
  for (const char* text : {"first", "second"}) {
    const char* strings[] = {text};
    ASSERT_TRUE(plat::plat_eventlog_report(source, plat::kEventError, 0, 7, nullptr, 0, strings, 1, nullptr, 0));
  }
  ASSERT_TRUE(plat::plat_eventlog_close(source));
  std::string text;
  ASSERT_TRUE(events_text(text));
  const size_t second = text.find("\tError\tSvc\t7\tsecond\n");
  const size_t first = text.find("\tError\tSvc\t7\tfirst\n");
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(second, first) << "newest first";

  plat::ui_log_start();
  events_view(nullptr);
  text_file_open(nullptr, "/no/such.log");
  ASSERT_TRUE(test::write_file(root.file("there.log"), "x"));
  text_file_open(nullptr, "/there.log");  // no desktop to show it
  plat::plat_set_last_error(5);
  error_box_last_error(5);
  plat::ui_log_stop();
  std::vector<std::pair<std::string, std::string>> boxes;
  for (const plat::UiEvent& e : plat::ui_log_take()) {
    if (e.kind == plat::UiEvent::Kind::MessageBox) boxes.emplace_back(e.caption, e.text);
  }
  const std::string denied = plat::plat_error_message(5);
  EXPECT_EQ(boxes, (std::vector<std::pair<std::string, std::string>>{
                       {"Hostconsole", "Unable to start event viewer"},
                       {"Unable To Open Event Log", "Unable to open event log file: /no/such.log"},
                       {"Unable To Open Event Log", "Unable to open event log file: /there.log"},
                       {"VORN Service Administrator", "Error: Failure to open service manager.\r\n(5) " + denied},
                   }));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The program itself: without a display its windows run only for a dialog
// script, headless; with a display it needs a renderer to show them.
TEST(ConsoleProgram, TheWindowsRunHeadlessForADialogScript) {
  test::TempDir root(true);
  test::console_registry_make(root.path());
  const std::string dir = root.file("out");
  std::filesystem::create_directories(dir);
  const std::string base = "VORN_PLATFORM_ROOT=" + root.path();
  // The script: the High speed from the menu, then Exit.
  test::ProgramRun r = test::run_program(VORN_HOSTCONSOLE, {}, {base, "VORN_DIALOG_SCRIPT=menu:1061;menu:8"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_open_key_ex(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &key), ERROR_SUCCESS)
      << "Exit saved the settings";
  uint32_t refresh = 0;
  uint32_t size = sizeof refresh;
  EXPECT_EQ(plat::plat_reg_query_value_ex(key, "Refresh", nullptr, nullptr, &refresh, &size), ERROR_SUCCESS);
  EXPECT_EQ(refresh, kRefreshHigh);
  (void)plat::plat_reg_close_key(key);

  // A display no X server serves: the first number from 99 without a socket.
  int display = 99;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
         std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock"))
    ++display;
  r = test::run_program(VORN_HOSTCONSOLE, {}, {base, "DISPLAY=:" + std::to_string(display)}, dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "hostconsole: cannot show its windows on this display; give a command-line switch (-? lists them)\n");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST_F(MainWindow, TheSelectServerDialogChangesTheMachineAndLocalMachineReturns) {
  open();
  char name[256] = "";
  plat::plat_computer_name(name, sizeof name);
  // This machine reached by its name is administered as another machine is;
  // the name field takes capitals only.
  std::string host = name;
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  plat::plat_dialog_script_set("text:1023:" + host + ";click:1");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdChangeServer));
  EXPECT_EQ(admin_machine_name(), "\\\\" + host);
  EXPECT_EQ(status()[0], "Server: \\\\" + host);
  // The dialog shows the name as stored; LocalMachine returns.
  plat::plat_dialog_script_set("click:1025");
  ASSERT_TRUE(plat::ui_drive_menu(main_, kCmdChangeServer));
  EXPECT_EQ(admin_machine_name(), nullptr);
  EXPECT_EQ(status()[0], "Server: Local Machine");
  EXPECT_EQ(admin_root_key(), HKEY_LOCAL_MACHINE);
}

// A stand-in for the desktop's opener, put first along PATH for the life of
// the object: a shell script in the root's bin folder.
class StandInOpener {
 public:
  StandInOpener(const test::TempDir& root, const std::string& script) {
    (void)::mkdir(root.file("bin").c_str(), 0755);
    EXPECT_TRUE(test::write_file(root.file("bin/xdg-open"), "#!/bin/sh\n" + script));
    EXPECT_EQ(::chmod(root.file("bin/xdg-open").c_str(), 0755), 0);
    const char* old_path = std::getenv("PATH");
    path_.set((root.file("bin") + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin")).c_str());
  }

 private:
  test::EnvVar path_{"PATH", std::getenv("PATH")};
};

// The children of this process, ended ones (zombies) included, each as
// "<pid> <state>".
std::string children_of_this_process() {
  std::string out;
  for (const uint32_t pid : test::child_processes(static_cast<uint32_t>(::getpid()), true)) {
    const std::vector<std::string> fields = test::process_stat_fields(pid);
    out += std::to_string(pid) + " " + (fields.empty() ? "?" : fields[0]) + "\n";
  }
  return out;
}

// The viewer's opener is reaped as soon as it ends, while the console runs
// on: no child of the console is left a zombie.
TEST(ConsoleViewers, AnOpenerThatEndedIsReapedWhileTheConsoleRuns) {
  test::TempDir root(true);
  test::EnvVar display("DISPLAY", ":97");
  test::EnvVar tmpdir("TMPDIR", nullptr);
  const std::string record = root.file("opened");
  StandInOpener opener(root, "echo \"$1\" >> '" + record + "'\n");
  ASSERT_TRUE(test::write_file(root.file("notes.txt"), "notes"));
  constexpr int kOpens = 3;
  for (int i = 0; i < kOpens; ++i) ASSERT_TRUE(desktop_open("/notes.txt"));
  EXPECT_TRUE(test::wait_until(
      [&] {
        const std::string lines = test::read_file(record);
        return std::count(lines.begin(), lines.end(), '\n') == kOpens;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(test::wait_until([] { return children_of_this_process().empty(); }, std::chrono::seconds(20)))
      << children_of_this_process();
  viewers_end();
}

// The names in the temporary folder (native) that begin with prefix.
std::vector<std::string> names_from(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string copy_prefix(int pid) { return "hostconsole-" + std::to_string(pid) + "-"; }

// A stand-in opener that records the name it is given in the root's "seen"
// folder, then holds the file until the root's "release" file is there
// (30 seconds at most).
std::string holding_opener(const test::TempDir& root) {
  (void)::mkdir(root.file("seen").c_str(), 0777);
  return "echo \"$1\" > '" + root.file("seen") + "'/\"$(basename \"$1\")\"\n" +
         "i=0\n"
         "while [ ! -e '" +
         root.file("release") + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n";
}

// As a console that shows the event log with the opener of holding_opener
// (args[1]: the root's "seen" folder), then: args[0] "ends" once its opener
// has ended, "leaves" while its opener still holds the copy, "waits" to be
// killed. Exit 0; 2 when the opener never got the file, 3 when it was not
// reaped within the wait.
VORN_TEST_CHILD(viewer_console) {
  events_view(nullptr);
  const std::string seen = args.at(1) + "/" + copy_prefix(::getpid()) + "events.txt";
  if (!test::wait_until([&] { return ::access(seen.c_str(), F_OK) == 0; }, std::chrono::seconds(20))) return 2;
  if (args.at(0) == "ends" &&
      !test::wait_until([] { return children_of_this_process().empty(); }, std::chrono::seconds(20))) {
    return 3;
  }
  if (args.at(0) == "waits") {
    (void)test::wait_until([] { return false; }, std::chrono::seconds(60));
    return 2;
  }
  viewers_end();
  return 0;
}

// Every console's copies for the viewer go: its own when it ends, unless the
// opener still holds one then; those, and the copies of a console that was
// killed, at the next start of a console (never while their console runs).
TEST(ConsoleViewers, TheCopiesOfAConsoleGoWhenItEndsOrAtTheNextStartWhenItCouldNotRemoveThem) {
  test::TempDir root(true);
  test::EnvVar display("DISPLAY", ":97");
  test::EnvVar tmpdir("TMPDIR", nullptr);
  StandInOpener opener(root, holding_opener(root));
  plat::EventLog* source = plat::plat_eventlog_register_source(nullptr, "Svc");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"an event"};
  ASSERT_TRUE(plat::plat_eventlog_report(source, plat::kEventError, 0, 7, nullptr, 0, strings, 1, nullptr, 0));
  ASSERT_TRUE(plat::plat_eventlog_close(source));
  std::string tmp;
  ASSERT_TRUE(plat::plat_native_path(plat::plat_temp_dir(), tmp));
  const std::vector<std::string> none;

  ASSERT_TRUE(test::write_file(root.file("release"), ""));
  test::Child ends = test::spawn_child("viewer_console", {"ends", root.file("seen")});
  const int ended = ends.pid();
  ASSERT_EQ(ends.wait_for(std::chrono::seconds(60)), 0);
  EXPECT_EQ(names_from(tmp, copy_prefix(ended)), none) << "removed as the console ended";

  ASSERT_EQ(::unlink(root.file("release").c_str()), 0);
  test::Child leaves = test::spawn_child("viewer_console", {"leaves", root.file("seen")});
  const int left = leaves.pid();
  ASSERT_EQ(leaves.wait_for(std::chrono::seconds(60)), 0);
  EXPECT_EQ(names_from(tmp, copy_prefix(left)), std::vector<std::string>{copy_prefix(left) + "events.txt"})
      << "kept while its opener holds it";
  ASSERT_TRUE(test::write_file(root.file("release"), ""));

  test::Child waits = test::spawn_child("viewer_console", {"waits", root.file("seen")});
  const std::string waiting = copy_prefix(waits.pid()) + "events.txt";
  ASSERT_TRUE(test::wait_until([&] { return ::access((root.file("seen") + "/" + waiting).c_str(), F_OK) == 0; },
                               std::chrono::seconds(20)));
  viewer_copies_sweep();
  EXPECT_EQ(names_from(tmp, copy_prefix(waits.pid())), std::vector<std::string>{waiting}) << "its console runs";
  EXPECT_EQ(names_from(tmp, copy_prefix(left)), none) << "its console has ended";
  const int killed = waits.pid();
  waits.kill();
  EXPECT_EQ(waits.wait(), 128 + 9);
  EXPECT_EQ(names_from(tmp, copy_prefix(killed)), std::vector<std::string>{waiting});
  viewer_copies_sweep();
  EXPECT_EQ(names_from(tmp, copy_prefix(killed)), none);
}

// The temporary folder is every account's: what another account put at the
// name of an ended console's copy (its own file, a link to root's file, a
// FIFO) is neither removed nor followed, nor is a file of root's with a
// second name.
TEST(ConsoleViewers, TheSweepLeavesWhatAnotherAccountPutAtACopysName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  test::EnvVar tmpdir("TMPDIR", nullptr);
  test::TempDir root(true);
  ASSERT_TRUE(plat::test_open_to_others(root.path()));
  std::string tmp;
  ASSERT_TRUE(plat::plat_native_path(plat::plat_temp_dir(), tmp));
  test::Child ended = test::fork_child([] { return 0; });
  const int dead = ended.pid();
  ASSERT_EQ(ended.wait(), 0);
  ASSERT_TRUE(test::write_file(root.file("victim"), "root's secret"));
  ASSERT_EQ(::chmod(root.file("victim").c_str(), 0600), 0);
  const plat::TestPlant plants[] = {
      {"its own file",
       [](const std::string& at, const std::string&) { return test::write_file(at, "theirs") ? 0 : 1; }},
      plat::kTestPlantLink,
      plat::kTestPlantFifo,
  };
  std::vector<std::string> kept;
  for (const plat::TestOtherAccount& account : plat::kTestOtherAccounts) {
    for (const plat::TestPlant& plant : plants) {
      SCOPED_TRACE(std::string(account.label) + " puts " + plant.label);
      const std::string name = copy_prefix(dead) + std::to_string(kept.size()) + ".txt";
      bool planted = false;
      (void)plat::test_plant_as(account, plant, tmp + "/" + name, root.file("victim"), false, &planted);
      ASSERT_TRUE(planted);
      kept.push_back(name);
    }
  }
  const std::string second = copy_prefix(dead) + "second.txt";
  ASSERT_TRUE(test::write_file(root.file("first"), "root's file with two names"));
  ASSERT_EQ(::link(root.file("first").c_str(), (tmp + "/" + second).c_str()), 0);
  kept.push_back(second);
  std::sort(kept.begin(), kept.end());
  viewer_copies_sweep();
  EXPECT_EQ(names_from(tmp, copy_prefix(dead)), kept);
  EXPECT_EQ(test::read_file(root.file("victim")), "root's secret");
  struct stat st;
  ASSERT_EQ(::lstat((tmp + "/" + copy_prefix(dead) + "1.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The events' file goes to the temporary folder, which every account may
// add to: another account that made a file first at the name the console
// would take (its process id is no secret) gets nothing written to it; the
// console writes a new file of its own.
TEST(ConsoleViewers, TheEventsFileIsANewFileOfTheConsolesOwnNeverOneAnotherAccountMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  test::EnvVar display("DISPLAY", nullptr);
  test::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  test::EnvVar tmpdir("TMPDIR", nullptr);
  for (const plat::TestOtherAccount& account : plat::kTestOtherAccounts) {
    SCOPED_TRACE(account.label);
    test::TempDir root(true);
    ASSERT_TRUE(plat::test_open_to_others(root.path()));
    plat::EventLog* source = plat::plat_eventlog_register_source(nullptr, "Svc");
    ASSERT_NE(source, nullptr);
    const char* strings[] = {"the service's secret"};
    ASSERT_TRUE(plat::plat_eventlog_report(source, plat::kEventError, 0, 7, nullptr, 0, strings, 1, nullptr, 0));
    ASSERT_TRUE(plat::plat_eventlog_close(source));
    std::string tmp;
    ASSERT_TRUE(plat::plat_native_path(plat::plat_temp_dir(), tmp));
    char name[64];
    std::snprintf(name, sizeof name, "hostconsole-%u-events.txt", plat::plat_process_current_id());
    const std::string taken = tmp + "/" + name;
    const int made = test::fork_child([&] {
                       if (!plat::test_become_other_account(account.groups)) return 3;
                       return test::write_file(taken, "") && ::chmod(taken.c_str(), 0666) == 0 ? 0 : 1;
                     }).wait();
    ASSERT_EQ(made, 0);
    plat::ui_log_start();
    events_view(nullptr);  // no desktop to show it: the file is written all the same
    plat::ui_log_stop();
    (void)plat::ui_log_take();
    EXPECT_EQ(test::read_file(taken), "");
    std::snprintf(name, sizeof name, "hostconsole-%u-events-1.txt", plat::plat_process_current_id());
    EXPECT_NE(test::read_file(tmp + "/" + name).find("the service's secret"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((tmp + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// The desktop's viewer runs as the console's account (root) and reads a
// file by its path: a file in a folder the sessions may change (a panic
// file) is shown as a copy of root's alone, read as a regular file of the
// folder; a link or a FIFO a session put there is not shown at all. A file of
// a folder only root and the administrators change is shown as it is. A
// stand-in opener records what it is given.
TEST(ConsoleViewers, TheDesktopIsShownACopyOfRootsOwnOfAFileOtherAccountsMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  test::TempDir root(true);
  ASSERT_TRUE(plat::test_open_to_others(root.path()));
  test::EnvVar group("VORN_OBJECT_GROUP", plat::kTestObjectGroup);
  test::EnvVar display("DISPLAY", ":97");
  test::EnvVar tmpdir("TMPDIR", nullptr);
  const std::string record = root.file("opened");
  ASSERT_EQ(::mkdir(root.file("bin").c_str(), 0755), 0);
  const std::string opener = "#!/bin/sh\n"
                             "stat -c '%u %a' \"$1\" > '" + record + ".who'\n" +
                             "timeout 2 cat \"$1\" > '" + record + ".bytes'\n" +
                             "echo \"$1\" > '" + record + ".path.new'\n" +
                             "mv '" + record + ".path.new' '" + record + ".path'\n";
  ASSERT_TRUE(test::write_file(root.file("bin/xdg-open"), opener));
  ASSERT_EQ(::chmod(root.file("bin/xdg-open").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  test::EnvVar path("PATH", (root.file("bin") + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin")).c_str());
  ASSERT_TRUE(plat::plat_dir_create_group("/panic"));  // the sessions' folder
  ASSERT_EQ(::mkdir(root.file("docs").c_str(), 0755), 0);
  ASSERT_TRUE(test::write_file(root.file("docs/notes.txt"), "root's notes"));
  ASSERT_EQ(::chmod(root.file("docs/notes.txt").c_str(), 0644), 0);
  ASSERT_TRUE(test::write_file(root.file("victim"), "root's secret"));
  ASSERT_EQ(::chmod(root.file("victim").c_str(), 0600), 0);
  const std::string panic = root.file("panic/panic1.txt");

  // What the opener was given and read, once it has run (its record of the
  // path is put in place whole, last); empty when it did not run within the
  // wait.
  auto opened = [&](std::chrono::milliseconds wait) {
    std::string seen;
    if (test::wait_until([&] { return ::access((record + ".path").c_str(), F_OK) == 0; }, wait))
      seen = test::read_file(record + ".path") + test::read_file(record + ".who") + test::read_file(record + ".bytes");
    for (const char* part : {".path", ".who", ".bytes"}) (void)::unlink((record + part).c_str());
    return seen;
  };
  EXPECT_TRUE(desktop_open("/docs/notes.txt"));
  EXPECT_EQ(opened(std::chrono::seconds(20)), root.file("docs/notes.txt") + "\n0 644\nroot's notes");

  const plat::TestPlant plants[] = {
      {"a panic file",
       [](const std::string& at, const std::string&) { return test::write_file(at, "Panic!") ? 0 : 1; }},
      plat::kTestPlantLink,
      plat::kTestPlantFifo,
  };
  for (const plat::TestOtherAccount& account : plat::kTestOtherAccounts) {
    for (const plat::TestPlant& plant : plants) {
      SCOPED_TRACE(std::string(account.label) + " puts " + plant.label);
      bool planted = false;
      (void)plat::test_plant_as(account, plant, panic, root.file("victim"), true, &planted);
      if (!account.member) {
        EXPECT_FALSE(planted) << "the sessions' folder is closed to it";
        continue;
      }
      ASSERT_TRUE(planted);
      const bool shown = &plant == &plants[0];
      EXPECT_EQ(desktop_open("/panic\\panic1.txt"), shown);
      const std::string seen = opened(std::chrono::seconds(shown ? 20 : 2));
      if (!shown) {
        EXPECT_EQ(seen, "");
        continue;
      }
      const size_t line = seen.find('\n');
      ASSERT_NE(line, std::string::npos) << seen;
      const std::string copy = seen.substr(0, line);
      EXPECT_NE(copy, panic);
      EXPECT_EQ(copy.find(root.file("tmp/hostconsole-")), 0u) << copy;
      EXPECT_TRUE(copy.ends_with("-panic1.txt")) << copy;
      EXPECT_EQ(seen.substr(line + 1), "0 600\nPanic!");
    }
  }
}

}  // namespace
}  // namespace vorn
