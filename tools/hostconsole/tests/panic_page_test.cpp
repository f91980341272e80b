// The Panic Files page, headless, over a panic directory of the test's own
// platform root: which files it lists, what it reads from both forms, its
// sort, its reload and its deletion.
#include "tools/hostconsole/panicfiles/panic_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/logon/plat_account.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "testsupport/testsupport.h"
#include "tools/common/panic/tests/session_entries.h"
#include "tools/hostconsole/processes/page_host.h"
#include "tools/hostconsole/window/mainwin.h"

namespace vorn {
namespace {

int host_panic_dir(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", "/panic/");
  return 1;
}

const char kTxt[] = "#TERM=12\r\nProcess 4242\r\nPanic due to stack overflow\r\n\r\nOut of memory\r\n======\r\n";
const char kXml[] =
    "<?xml version=\"1.0\"?>\r\n<panic>\r\n<basics>\r\n<term>3</term>\r\n<cause>Console &lt;request&gt;</cause>\r\n"
    "<panicmsg>first line\r\nsecond line\r\nthird</panicmsg>\r\n<program>ledger</program>\r\n</basics>\r\n</panic>\r\n";

class PanicPage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.file("panic");
    std::filesystem::create_directories(dir_);
    const PageHost host{nullptr, nullptr, host_panic_dir, nullptr, nullptr};
    page_host_set(&host);
  }
  void TearDown() override {
    if (page_ != nullptr) (void)plat::plat_destroy_window(page_);
    if (parent_ != nullptr) (void)plat::plat_destroy_window(parent_);
    page_host_set(nullptr);
  }
  // A file of the panic directory, last changed age_s seconds ago.
  void put(const std::string& name, const std::string& text, int age_s) {
    const std::string path = dir_ + "/" + name;
    ASSERT_TRUE(test::write_file(path, text));
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  void open_page() {
    parent_ = plat::plat_window_create(nullptr, RECT{0, 0, 900, 500}, RECT{0, 0, 0, 0});
    ASSERT_NE(parent_, nullptr);
    page_ = panic_page_create(parent_, 0);
    ASSERT_NE(page_, nullptr);
    list_ = plat::plat_get_dlg_item(page_, kPanicList);
  }
  std::vector<std::string> names() {
    plat::UiListViewState s;
    EXPECT_TRUE(plat::ui_listview_state(list_, s));
    std::vector<std::string> out;
    for (const auto& row : s.items) out.push_back(row.texts.at(0));
    return out;
  }
  std::vector<std::string> row(const std::string& name) {
    plat::UiListViewState s;
    EXPECT_TRUE(plat::ui_listview_state(list_, s));
    for (const auto& r : s.items)
      if (r.texts.at(0) == name) return r.texts;
    return {};
  }
  void click_column(int column) {
    NMLISTVIEW nm{};
    nm.hdr.hwndFrom = list_;
    nm.hdr.idFrom = kPanicList;
    nm.hdr.code = LVN_COLUMNCLICK;
    nm.iItem = -1;
    nm.iSubItem = column;
    (void)plat::plat_send_message(page_, WM_NOTIFY, kPanicList, reinterpret_cast<LPARAM>(&nm));
  }
  void select(const std::vector<std::string>& which) {
    const auto all = names();
    for (size_t r = 0; r < all.size(); ++r) {
      LVITEMA state{};
      state.stateMask = LVIS_SELECTED;
      for (const auto& w : which)
        if (w == all[r]) state.state = LVIS_SELECTED;
      (void)plat::plat_send_message(list_, LVM_SETITEMSTATE, r, reinterpret_cast<LPARAM>(&state));
    }
  }

  test::TempDir root_{true};
  std::string dir_;
  HWND parent_ = nullptr;
  HWND page_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(PanicPage, ListsPanicFilesOfBothFormsNewestFirst) {
  put("panic12.txt", kTxt, 300);
  put("panic34.xml", kXml, 100);
  put("PANIC56.TXT", "no facts here\r\n", 200);
  put("panic78.log", kTxt, 50);  // another extension
  put("report.txt", kTxt, 50);   // another name
  std::filesystem::create_directories(dir_ + "/panic90.txt");
  std::filesystem::create_symlink(dir_ + "/panic12.txt", dir_ + "/panic91.txt");
  open_page();
  EXPECT_EQ(names(), (std::vector<std::string>{"panic34.xml", "PANIC56.TXT", "panic12.txt"}));
  const auto txt = row("panic12.txt");
  ASSERT_EQ(txt.size(), 6u);
  EXPECT_FALSE(txt[1].empty());
  EXPECT_EQ(txt[2], "12");
  EXPECT_EQ(txt[4], "stack overflow");
  EXPECT_EQ(txt[5], "Out of memory");
  const auto xml = row("panic34.xml");
  EXPECT_EQ(xml[2], "3");
  EXPECT_EQ(xml[3], "ledger");
  EXPECT_EQ(xml[4], "Console <request>");
  EXPECT_EQ(xml[5], "first linesecond linethird");
  EXPECT_EQ(row("PANIC56.TXT")[4], "");
}

TEST_F(PanicPage, SortsByAClickedColumnAndReversesOnTheSecondClick) {
  put("panic1.txt", kTxt, 300);
  put("panic2.xml", kXml, 100);
  put("panic3.txt", "#TERM=7\r\n", 200);
  open_page();
  const std::vector<std::string> newest{"panic2.xml", "panic3.txt", "panic1.txt"};
  EXPECT_EQ(names(), newest);
  click_column(kPanicColName);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic1.txt", "panic2.xml", "panic3.txt"}));
  click_column(kPanicColName);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic3.txt", "panic2.xml", "panic1.txt"}));
  click_column(kPanicColTerm);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic2.xml", "panic3.txt", "panic1.txt"}));
  click_column(kPanicColDate);
  EXPECT_EQ(names(), newest);
  click_column(kPanicColDate);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic1.txt", "panic3.txt", "panic2.xml"}));
}

TEST_F(PanicPage, ReloadAddsNewFilesAndDropsGoneOnes) {
  put("panic1.txt", kTxt, 300);
  put("panic2.xml", kXml, 100);
  open_page();
  ASSERT_EQ(names().size(), 2u);
  std::filesystem::remove(dir_ + "/panic1.txt");
  put("panic3.xml", kXml, 10);
  (void)plat::plat_send_message(page_, kPageRefresh, 0, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic2.xml", "panic3.xml"}));
  (void)plat::plat_send_message(page_, kPageTargetChanged, 0, 0);
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(PanicPage, DeletesTheSelectedFilesOfBothForms) {
  put("panic1.txt", kTxt, 300);
  put("panic2.xml", kXml, 100);
  put("panic3.txt", kTxt, 200);
  open_page();
  select({"panic1.txt", "panic2.xml"});
  (void)plat::plat_send_message(page_, WM_COMMAND, kCmdPanicDelete, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic3.txt"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/panic1.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/panic2.xml"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/panic3.txt"));
}

std::string g_opened;
void host_open(HWND, const char* path, UINT command) { g_opened += std::to_string(command) + " " + path + "\n"; }

// The pop-up of a right click offers Open only with one row selected; its
// Delete deletes every selected row. The script names the command chosen.
TEST_F(PanicPage, TheRightClickMenuOffersOpenForOneRowAndDeleteForAll) {
  const PageHost host{nullptr, nullptr, host_panic_dir, host_open, nullptr};
  page_host_set(&host);
  g_opened.clear();
  put("panic1.txt", kTxt, 300);
  put("panic2.xml", kXml, 100);
  put("panic3.txt", "binary\x01\x02", 100);
  open_page();
  const auto right_click = [&](const std::vector<std::string>& rows, int choice) {
    select(rows);
    plat::plat_dialog_script_set(std::to_string(choice));
    NMHDR hdr{list_, kPanicList, NM_RCLICK};
    (void)plat::plat_send_message(page_, WM_NOTIFY, kPanicList, reinterpret_cast<LPARAM>(&hdr));
    plat::ui_drive_pump();
  };
  right_click({"panic1.txt", "panic2.xml"}, kFileOpen);  // not offered
  EXPECT_EQ(g_opened, "");
  right_click({"panic1.txt"}, kFileOpen);
  EXPECT_EQ(g_opened, "1066 /panic\\panic1.txt\n");
  right_click({"panic1.txt", "panic2.xml"}, kCmdPanicDelete);
  plat::plat_dialog_script_reset();
  EXPECT_EQ(names(), (std::vector<std::string>{"panic3.txt"}));
}

// A session writes its panic file's name and facts: a row shows each control
// byte of them as '?', and opening and deleting act on the file by its own
// name all the same.
TEST_F(PanicPage, ControlsOfANameAndItsFactsAreShownAsQuestionMarksAndTheFileIsStillTheOneActedOn) {
  const PageHost host{nullptr, nullptr, host_panic_dir, host_open, nullptr};
  page_host_set(&host);
  g_opened.clear();
  const std::string name = "panic7\x1b[2J\x9b" "1A.txt";
  put(name, "#TERM=12\r\nProcess 4242\r\nPanic due to \x1b]0;owned\x07\r\n\r\nOut of \x1b[31mmemory\x7f\r\n======\r\n", 100);
  put("panic8.txt", kTxt, 200);
  open_page();
  const std::string shown = "panic7?[2J?1A.txt";
  EXPECT_EQ(names(), (std::vector<std::string>{shown, "panic8.txt"}));
  const auto facts = row(shown);
  ASSERT_EQ(facts.size(), 6u);
  EXPECT_EQ(facts[4], "?]0;owned?");
  EXPECT_EQ(facts[5], "Out of ?[31mmemory?");
  // A reload finds the row of the file by its own name: no second row.
  (void)plat::plat_send_message(page_, kPageRefresh, 0, 0);
  EXPECT_EQ(names().size(), 2u);
  select({shown});
  (void)plat::plat_send_message(page_, WM_COMMAND, kFileOpen, 0);
  EXPECT_EQ(g_opened, "1066 /panic\\" + name + "\n");
  (void)plat::plat_send_message(page_, WM_COMMAND, kCmdPanicDelete, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"panic8.txt"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name));
}

// --- A session's account against the page ------------------------------------

int console_panic_dir(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", "/spool/");
  return 1;
}

// As the console over the panic folder "/spool": opens the page, deletes
// every row, then clears the panic files. args[0]: the name of the
// session's own file. Exit bits: 1 a listed name holds a separator, 2 a row
// shows the victim's facts, 4 a row shows a fact past what is read, 8 the
// session's own file is not listed.
VORN_TEST_CHILD(panic_page_as_console) {
  const PageHost host{nullptr, nullptr, console_panic_dir, nullptr, nullptr};
  page_host_set(&host);
  HWND parent = plat::plat_window_create(nullptr, RECT{0, 0, 900, 500}, RECT{0, 0, 0, 0});
  HWND page = panic_page_create(parent, 0);
  if (page == nullptr) return 64;
  HWND list = plat::plat_get_dlg_item(page, kPanicList);
  plat::UiListViewState state;
  if (!plat::ui_listview_state(list, state)) return 64;
  int found = 8;
  for (size_t r = 0; r < state.items.size(); ++r) {
    const std::vector<std::string>& texts = state.items[r].texts;
    if (texts.at(0).find_first_of("/\\") != std::string::npos) found |= 1;
    if (texts.at(0) == args.at(0)) found &= ~8;
    for (const std::string& t : texts) {
      if (t == test::kVictimCause || t == "66") found |= 2;
      if (t == test::kBeyondCause) found |= 4;
    }
    LVITEMA selected{};
    selected.stateMask = LVIS_SELECTED;
    selected.state = LVIS_SELECTED;
    (void)plat::plat_send_message(list, LVM_SETITEMSTATE, r, reinterpret_cast<LPARAM>(&selected));
  }
  (void)plat::plat_send_message(page, WM_COMMAND, kCmdPanicDelete, 0);
  panic_files_clear("/spool");
  (void)plat::plat_destroy_window(page);
  (void)plat::plat_destroy_window(parent);
  page_host_set(nullptr);
  return found;
}

// Each hostile entry in turn, with the session's own file beside it: the
// page, run as a child with a time limit (a read that waits on a FIFO never
// ends), lists and reads only the folder's own regular files, and its
// Delete and Clear Panic Files remove them and nothing outside.
TEST(PanicPageOfSessions, ListsReadsAndDeletesOnlyTheFolderOwnRegularFiles) {
  if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to act as a session's account";
  const struct {
    const char* kind;
    const char* ext;
  } cases[] = {{"climb", ".txt"}, {"link", ".txt"}, {"fifo", ".xml"}, {"sparse", ".xml"}};
  constexpr uint32_t kPid = 4321;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    test::TempDir root(true);
    ASSERT_TRUE(plat::test_open_to_others(root.path()));
    {
      test::EnvVar group("VORN_OBJECT_GROUP", test::kSessionGroup);
      ASSERT_EQ(panic_dir_create("/spool"), 1);
    }
    test::make_victims(root.path());
    ASSERT_EQ(test::leave_panic_entries(root.file("spool"), c.kind, kPid, c.ext), 0);
    const std::string own = "panic" + std::to_string(kPid) + c.ext;
    EXPECT_EQ(test::spawn_child("panic_page_as_console", {own}).wait_for(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(test::victims_intact(root.path()));
    EXPECT_FALSE(std::filesystem::exists(root.file("spool/" + own)));
  }
}

}  // namespace
}  // namespace vorn
