// The Processes page, headless, over real stand-in sessions in a platform
// root of the test's own: its rows against the sessions' entries, the
// selection across refreshes, and the Process menu's commands on the
// sessions they name.
#include "tools/hostconsole/processes/processes_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/logon/plat_account.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/bytes.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/panic/panicfile.h"
#include "tools/common/panic/tests/session_entries.h"
#include "tools/common/signal/sigsend.h"
#include "tools/common/tests/standin/standin_driver.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/processes/columns_dialog.h"
#include "tools/hostconsole/processes/page_host.h"
#include "tools/hostconsole/window/settings.h"

namespace vorn {
namespace {

// Every attach in these tests passes this same size. Eight partitions leave room for the at most
// three entries a test here has at once.
constexpr int kProcessPartitions = 8;

// Holds only the last path handed over, since each open overwrites it. Tests clear it before a
// command, so an empty string afterwards means that nothing was opened.
std::string g_processes_opened;
std::string g_panic_dir;
// Reads g_panic_dir at each call, so a test can move the page to another folder after SetUp. An
// empty folder name is reported as 0, for no directory.
int processes_host_panic_dir(char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", g_panic_dir.c_str());
  return g_panic_dir.empty() ? 0 : 1;
}
void processes_host_open(HWND, const char* path, UINT) { g_processes_opened = path; }

class ProcessesPage : public ::testing::Test {
 protected:
  // The columns and the page host are state of the whole process, so both are set afresh here. The
  // log is started last and records the message boxes that boxes() picks out.
  void SetUp() override {
    ASSERT_EQ(test::test_segment_attach(kProcessPartitions), 0);
    process_columns_reset();
    std::filesystem::create_directories(root_.file("panic"));
    g_processes_opened.clear();
    // The platform's path of the folder just made under the test's root: the page is told "/panic"
    // while the test itself reaches it through file("panic").
    g_panic_dir = "/panic";
    const PageHost host{nullptr, nullptr, processes_host_panic_dir, processes_host_open, nullptr};
    page_host_set(&host);
    plat::ui_log_start();
  }
  // The page goes before its parent, while its handle is still good, and both go before the host
  // and the segment they work with are taken away. Either handle is null when a test skipped or
  // failed before opening the page.
  void TearDown() override {
    if (page_ != nullptr) (void)plat::plat_destroy_window(page_);
    if (parent_ != nullptr) (void)plat::plat_destroy_window(parent_);
    plat::ui_log_stop();
    plat::plat_dialog_script_reset();
    page_host_set(nullptr);
    test::test_segment_detach();
  }

  // An ASSERT that fails in here leaves only this helper, as gtest's fatal checks return from the
  // function they stand in; the calling test goes on.
  void open_page() {
    parent_ = plat::plat_window_create(nullptr, RECT{0, 0, 900, 500}, RECT{0, 0, 0, 0});
    ASSERT_NE(parent_, nullptr);
    page_ = processes_page_create(parent_, 0);
    ASSERT_NE(page_, nullptr);
    list_ = plat::plat_get_dlg_item(page_, kProcessesList);
  }
  void refresh() {
    (void)plat::plat_send_message(page_, kPageRefresh, 0, 0);
    ASSERT_NE(pstat_header(), nullptr);  // the page keeps this process's own attachment
  }
  // A copy of the list at this moment. Later refreshes do not alter it, so a test can hold a state
  // from before a command against one from after it.
  plat::UiListViewState rows() {
    plat::UiListViewState s;
    EXPECT_TRUE(plat::ui_listview_state(list_, s));
    return s;
  }
  // Finds the row by the partition kept in its param, since positions shift when sessions come and
  // go. Returns -1 when no row has it; cast to size_t for at(), that becomes an index out of range
  // and throws.
  int row_of(int partition) {
    const auto s = rows();
    for (size_t r = 0; r < s.items.size(); ++r)
      if (s.items[r].param == partition) return static_cast<int>(r);
    return -1;
  }
  // Item -1 addresses every row of a list view, and a zero state under the LVIS_SELECTED mask
  // clears only the selection bit. Without this step a row selected earlier would be acted on as
  // well.
  void select_only(int partition) {
    LVITEMA none{};
    none.stateMask = LVIS_SELECTED;
    (void)plat::plat_send_message(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    ASSERT_TRUE(plat::ui_drive_select(list_, row_of(partition)));
  }
  // Sent rather than posted, so the page has handled the command when this returns and the test
  // can check its effect at once.
  void command(int id) { (void)plat::plat_send_message(page_, WM_COMMAND, static_cast<WPARAM>(id), 0); }
  // Reads the entry through this process's own attachment, so a segment has to be attached when it
  // is called.
  uint8_t mark(int partition) { return pstat_entry(partition)[kPeMark]; }
  // Takes the log and keeps only its message boxes. Tests take the log once just before a command,
  // so that the boxes counted afterwards are that command's own.
  std::vector<plat::UiEvent> boxes() {
    std::vector<plat::UiEvent> out;
    for (const plat::UiEvent& e : plat::ui_log_take())
      if (e.kind == plat::UiEvent::Kind::MessageBox) out.push_back(e);
    return out;
  }
  // Leaves an entry naming pid at partition, as a session that died without
  // clearing it leaves one for a process that later took the id.
  void plant(int partition, uint32_t pid) {
    // The table is shared with running sessions, so the entry is written under the lock. If the
    // lock is not obtained, the helper returns before it touches anything.
    ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
    uint8_t* e = pstat_entry(partition);
    // The whole entry is zeroed first, so nothing an earlier session left in its other fields
    // shows up in the planted row.
    std::memset(e, 0, pstat_layout().entry_size);
    e[kPeMark] = kPeMarkOwned;
    e[kPeVersion] = 'T';
    e[kPeState] = kPeStateAttached;
    // The id is stored as four bytes, lowest first: 4321, which is 0x10E1, becomes E1 10 00 00.
    put_le(e + kPePid, pid, 4);
    (void)pstat_unlock();
  }
  std::string file(const std::string& name) const { return root_.file(name); }
  // The tooltip window the page keeps over its list's header.
  plat::UiTooltipState tips() {
    // Looks through at most 64 top-level windows for a tooltip owned by the page or its parent.
    // With no match the state comes back as constructed; with several, the last one read is
    // returned.
    HWND tops[64];
    const size_t n = plat::plat_top_windows(tops, 64);
    plat::UiTooltipState state;
    for (size_t i = 0; i < n; ++i) {
      plat::UiWindowInfo info;
      if (plat::ui_window_info(tops[i], info) && info.class_name == "tooltips_class32" &&
          (info.owner == page_ || info.owner == parent_)) {
        EXPECT_TRUE(plat::ui_tooltip_state(tops[i], state));
      }
    }
    return state;
  }

  test::TempDir root_{true};
  HWND parent_ = nullptr;
  HWND page_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ProcessesPage, RowsAreTheSessionsEntriesInEveryColumn) {
  test::StandIn a({"-w", "-u", "alice", "-s", "D", "-t", "7", "-h", "11"}, file("a.out"));
  test::StandIn b({"-w", "-u", "bob", "-g", "GLOB1", "-v", "S", "-c", "3"}, file("b.out"));
  test::StandIn c({"-w", "-u", "carol", "-t", "9", "-h", "12"}, file("c.out"));
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  // With every column shown, a cell's position in a row equals its index in process_columns(),
  // which the comparisons below rely on.
  columns_preset_all(true);
  open_page();
  refresh();

  std::vector<int> parts{a.partition(), b.partition(), c.partition()};
  // Rows are expected in ascending order of partition, whatever order the sessions got their
  // partitions in, so row r must carry parts[r].
  std::sort(parts.begin(), parts.end());
  const auto s = rows();
  ASSERT_EQ(s.columns.size(), kProcessColumns);
  ASSERT_EQ(s.items.size(), 3u);
  process_columns_groups_rebuild();
  for (size_t r = 0; r < s.items.size(); ++r) {
    const int p = static_cast<int>(s.items[r].param);
    EXPECT_EQ(p, parts[r]);
    // The expected text is made from the entry as it is now, the row's from the refresh above. The
    // two agree only while the sessions leave their entries unchanged in between.
    const uint8_t* entry = pstat_entry(p);
    for (size_t col = 0; col < kProcessColumns; ++col) {
      char cell[kColumnCellSize];
      (void)process_column_cell(process_columns()[col], cell, sizeof cell, entry, p);
      EXPECT_EQ(s.items[r].texts.at(col), cell) << "partition " << p << " column " << process_columns()[col].title;
      EXPECT_EQ(s.columns[col].text, process_columns()[col].title);
    }
  }
  // What each session put into its entry, read back from the rows.
  const struct {
    const test::StandIn& who;
    const char* user;
    const char* state;
    const char* term;
    // The version byte in hexadecimal: 'T' is 0x54 and shows as 54, while the session started with
    // -v S has 'S', 0x53, and shows as 53.
    const char* version;
  } expect[] = {{a, "alice", "D", "7", "54"}, {b, "bob", "A", "1", "53"}, {c, "carol", "A", "9", "54"}};
  // Options left out are checked too: the second session gives neither -s nor -t and must show
  // state A and term 1, and the third gives only -t and must show A beside its 9.
  for (const auto& e : expect) {
    const auto& row = s.items.at(static_cast<size_t>(row_of(e.who.partition())));
    EXPECT_EQ(row.texts[1], std::to_string(e.who.partition()));
    EXPECT_EQ(row.texts[2], e.term);
    EXPECT_EQ(row.texts[4], e.user);
    EXPECT_EQ(row.texts[6], e.version);
    EXPECT_EQ(row.texts[9], std::to_string(e.who.pid()));
    EXPECT_EQ(row.texts[17], e.state);
  }
  // Only this session was started with -c 3, and the last column but one names its connection type
  // in words.
  EXPECT_EQ(s.items.at(static_cast<size_t>(row_of(b.partition()))).texts[25], "Conn Mgr");
}

// A session of another account (a member of the object group, as every
// session's account is) writes escape sequences and other controls into the
// texts of its entry: the page's cells show each control byte as '?'.
class ProcessesPageWithAnotherAccountsSession : public ProcessesPage {
 protected:
  // As a member it is built with the fixture, before gtest calls SetUp, so the group is already in
  // the environment when SetUp attaches the segment.
  test::EnvVar group_{"VORN_OBJECT_GROUP", plat::kTestObjectGroup};
};

TEST_F(ProcessesPageWithAnotherAccountsSession, CellsShowTheControlsASessionWroteAsQuestionMarks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  ASSERT_TRUE(plat::test_open_to_others(root_.path()));
  test::OtherAccountStandIn session(plat::kTestObjectGroup, test::kStandInControlArgs, file("session.out"));
  ASSERT_TRUE(session.ready()) << test::read_file(file("session.out"));
  columns_preset_all(true);
  open_page();
  refresh();
  const auto s = rows();
  ASSERT_EQ(s.items.size(), 1u);
  const std::vector<std::string>& cells = s.items[0].texts;
  ASSERT_EQ(cells.size(), kProcessColumns);
  for (size_t col = 0; col < kProcessColumns; ++col) {
    for (const char ch : cells[col]) {
      // The bytes must be compared unsigned. As a signed char, 0xE9 would be -23 and count as
      // below 0x20, though it is outside the ranges tested here: 0x00 to 0x1F and 0x7F to 0x9F.
      const auto c = static_cast<unsigned char>(ch);
      EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << "column " << process_columns()[col].title;
    }
  }
  EXPECT_EQ(cells[1], std::to_string(session.partition()));
  EXPECT_EQ(cells[4], test::kStandInControlUserShown);
  EXPECT_EQ(cells[5], test::kStandInControlNameShown);
  EXPECT_EQ(cells[17], "?");
}

TEST_F(ProcessesPage, SelectionFollowsThePartitionAcrossRefreshes) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w"}, file("b.out"));
  test::StandIn c({"-w"}, file("c.out"));
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  open_page();
  refresh();
  ASSERT_EQ(rows().items.size(), 3u);
  const int lowest = std::min({a.partition(), b.partition(), c.partition()});
  // The sum less the lowest and the highest leaves the middle one: for partitions 1, 2 and 3 that
  // is 6 - 1 - 3 = 2.
  const int middle = a.partition() + b.partition() + c.partition() - lowest -
                     std::max({a.partition(), b.partition(), c.partition()});
  select_only(middle);
  const int before = row_of(middle);
  // The session of the lowest partition ends: every row below it moves up.
  const test::StandIn& gone = lowest == a.partition() ? a : (lowest == b.partition() ? b : c);
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  // Called directly and not through the page's menu, so the selection is not used and stays on the
  // middle session.
  EXPECT_EQ(partition_terminate(lowest), 1);
  (void)pstat_unlock();
  EXPECT_EQ(gone.wait_exit(), 0);
  refresh();
  const auto s = rows();
  ASSERT_EQ(s.items.size(), 2u);
  // The middle session moves from row 1 to row 0. A selection kept by row number would now sit on
  // the highest partition instead, which the loop below would catch.
  EXPECT_EQ(row_of(middle), before - 1);
  for (const auto& row : s.items)
    EXPECT_EQ((row.state & LVIS_SELECTED) != 0, row.param == middle) << "partition " << row.param;
}

TEST_F(ProcessesPage, SignalKillAndClearActOnTheSelectedSession) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w"}, file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  open_page();
  refresh();

  select_only(a.partition());
  command(kCmdKill);
  EXPECT_EQ(a.wait_exit(), 9);  // ended at once, as a killed session: its entry stays
  EXPECT_TRUE(b.running());
  // The mark is read through this process's attachment, so the segment is attached again after the
  // command and before the entry is looked at.
  ASSERT_EQ(test::test_segment_attach(kProcessPartitions), 0);
  EXPECT_EQ(mark(a.partition()), kPeMarkOwned);
  refresh();
  const auto dead = rows().items.at(static_cast<size_t>(row_of(a.partition())));
  // The row of a session that ended without clearing its entry is marked by a star in the first
  // column and by its process id in parentheses, so id 4321 reads (4321).
  EXPECT_EQ(dead.texts[0], "*");
  EXPECT_EQ(dead.texts[9], "(" + std::to_string(a.pid()) + ")");

  select_only(a.partition());
  command(kCmdClear);
  ASSERT_EQ(test::test_segment_attach(kProcessPartitions), 0);
  EXPECT_EQ(mark(a.partition()), 0);
  // No refresh is asked for here: the row has to be gone through the command's own work.
  EXPECT_EQ(row_of(a.partition()), -1);
  EXPECT_EQ(mark(b.partition()), kPeMarkOwned);

  select_only(b.partition());
  command(kCmdBroadcast);
  EXPECT_TRUE(b.wait_output("ACTIONS 8"));
  // The row is not selected again, so this also relies on the selection outlasting the broadcast.
  command(kCmdTerminate);
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_TRUE(b.wait_output("STOP terminate"));
  refresh();
  EXPECT_TRUE(rows().items.empty());
}

TEST_F(ProcessesPage, MurderEndsTheSessionAndRefusesAReusedId) {
  test::StandIn s({"-w"}, file("s.out"));
  test::StandIn other({"-n", "-w"}, file("other.out"));  // the session's image, but no segment: not the entry's
  ASSERT_TRUE(s.ready() && other.ready());
  // Picks a partition the session does not hold: 2 if it sits in 1, otherwise 1. Planting over the
  // session's own entry would leave only one row.
  const int reused = s.partition() == 1 ? 2 : 1;
  plant(reused, other.pid());
  open_page();
  refresh();
  ASSERT_EQ(rows().items.size(), 2u);

  // No: nothing happens.
  plat::plat_dialog_script_set(std::to_string(IDNO));
  select_only(s.partition());
  command(kCmdMurder);
  EXPECT_TRUE(s.running());

  // Yes on the process that took the recorded id: refused with the error box.
  plat::plat_dialog_script_set(std::to_string(IDYES) + "," + std::to_string(IDOK));
  select_only(reused);
  (void)plat::ui_log_take();
  command(kCmdMurder);
  const auto refused = boxes();
  ASSERT_EQ(refused.size(), 2u);
  // rfind with position 0 can match only at the start, so this checks how the text begins and
  // leaves the rest of the message free.
  EXPECT_EQ(refused[1].text.rfind("Error: Unable to kill process.", 0), 0u) << refused[1].text;
  EXPECT_TRUE(other.running());
  ASSERT_EQ(test::test_segment_attach(kProcessPartitions), 0);
  EXPECT_EQ(mark(reused), kPeMarkOwned);

  // Yes on the session: ended with -1, its entry zero-filled.
  plat::plat_dialog_script_set(std::to_string(IDYES));
  select_only(s.partition());
  command(kCmdMurder);
  // An exit code of -1 is 0xFFFFFFFF in 32 bits. The cast makes the comparison hold whichever sign
  // the code is returned with.
  EXPECT_EQ(static_cast<uint32_t>(s.wait_exit()), 0xFFFFFFFFu);
  EXPECT_FALSE(s.running());
  ASSERT_EQ(test::test_segment_attach(kProcessPartitions), 0);
  EXPECT_EQ(mark(s.partition()), 0);
  EXPECT_TRUE(other.running());
}

TEST_F(ProcessesPage, MurderAllEndsEveryLiveSessionButNoReusedId) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w"}, file("b.out"));
  test::StandIn other({"-n", "-w"}, file("other.out"));
  ASSERT_TRUE(a.ready() && b.ready() && other.ready());
  // Takes partition 1 for the planted entry, so the test rests on neither session holding it.
  plant(1, other.pid());
  open_page();
  (void)plat::ui_log_take();
  // One Yes answers for all the sessions together. The OK is for the one refusal, which must not
  // stop the others from being ended.
  plat::plat_dialog_script_set(std::to_string(IDYES) + "," + std::to_string(IDOK));
  command(kCmdMurderAll);
  EXPECT_EQ(static_cast<uint32_t>(a.wait_exit()), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(b.wait_exit()), 0xFFFFFFFFu);
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(b.running());
  EXPECT_TRUE(other.running());
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);  // the question, and the refusal of partition 1
  EXPECT_EQ(shown[1].text.rfind("Error: Unable to kill process.", 0), 0u) << shown[1].text;
  EXPECT_EQ(mark(1), kPeMarkOwned);
  const auto s = rows();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].param, 1);
}

TEST_F(ProcessesPage, PanicOpensTheSessionsNewestPanicFile) {
  // A fatal panic ends the session, whose entry is cleared before the file
  // is looked up: the file is still found for the process it named.
  const struct {
    int command;
    bool goes_on;
  } cases[] = {{kCmdPanicContinue, true}, {kCmdPanicFatal, false}};
  // Declared outside the loop because the part after it removes the last case's file by this name.
  std::string name;
  open_page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The -p option gives the session the folder to write its panic file to. The later session
    // without it leaves no file, which is what brings up the error box.
    test::StandIn s({"-w", "-p", "/panic"}, file(std::to_string(c.command) + ".out"));
    ASSERT_TRUE(s.ready());
    refresh();
    select_only(s.partition());
    g_processes_opened.clear();
    (void)plat::ui_log_take();
    command(c.command);
    EXPECT_TRUE(s.wait_output("PANIC "));
    name = "panic" + std::to_string(s.pid()) + ".xml";
    // The directory has no separator at its end, so the page adds a backslash before the file
    // name.
    EXPECT_EQ(g_processes_opened, "/panic\\" + name);
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(s.running(), c.goes_on);
  }

  // Without a panic file: string 188 with the directory.
  g_processes_opened.clear();
  // Nothing here removes the first case's file. It belongs to another process id, so the page must
  // report no file for the new session and not fall back on that one.
  std::filesystem::remove(file("panic/" + name));
  test::StandIn quiet({"-w"}, file("q.out"));
  ASSERT_TRUE(quiet.ready());
  refresh();
  select_only(quiet.partition());
  (void)plat::ui_log_take();
  command(kCmdPanicContinue);
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Cannot find panic file in /panic");
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_TRUE(g_processes_opened.empty());
}

// A session's account leaves, newer than its own panic file, an entry named
// like one that leads out of the folder: the view opens the session's own
// file.
TEST_F(ProcessesPage, PanicViewOpensOnlyARegularFileOfThePanicFolderItself) {
  if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to act as a session's account";
  ASSERT_TRUE(plat::test_open_to_others(root_.path()));
  {
    // Set only for this block, in which the folder is created.
    test::EnvVar group("VORN_OBJECT_GROUP", test::kSessionGroup);
    ASSERT_EQ(panic_dir_create("/spool"), 1);
  }
  test::make_victims(root_.path());
  // The host callback reads this at each call, so setting it before the page is opened is enough
  // to point the page at the other folder.
  g_panic_dir = "/spool";
  open_page();
  for (const char* kind : {"climb", "link"}) {
    SCOPED_TRACE(kind);
    test::StandIn s({"-w"}, file(std::string(kind) + ".out"));
    ASSERT_TRUE(s.ready());
    // The entries carry the session's process id in their names, so they can be left only once the
    // session is running. The session itself has no -p and writes no panic file.
    ASSERT_EQ(test::leave_panic_entries(root_.file("spool"), kind, static_cast<uint32_t>(s.pid()), ".xml"), 0);
    refresh();
    select_only(s.partition());
    g_processes_opened.clear();
    command(kCmdPanicContinue);
    EXPECT_EQ(g_processes_opened, "/spool\\panic" + std::to_string(s.pid()) + ".xml");
  }
  EXPECT_TRUE(test::victims_intact(root_.path()));
}

TEST_F(ProcessesPage, TooltipsDescribeTheShownColumnsAndTheColumnsDialogChoosesThem) {
  test::StandIn s({"-w"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  open_page();
  refresh();
  plat::UiListViewState before = rows();
  ASSERT_EQ(before.columns.size(), 25u);  // ConnType and UUID start hidden
  EXPECT_EQ(before.columns[3].text, "USERMSG");
  // One tip per shown column over the header, with its description.
  plat::UiTooltipState tools = tips();
  ASSERT_EQ(tools.tools.size(), 25u);
  EXPECT_EQ(tools.tools[0].text, "Partition number");
  EXPECT_EQ(tools.tools[9].text, "Process ID number");
  EXPECT_EQ(tools.tools[0].window, before.header);
  EXPECT_EQ(tools.tools[1].rect.left, tools.tools[0].rect.right);
  // A divider dragged: the tips span the columns' widths as they are then (a
  // refresh in between sizes the columns to their texts again).
  ASSERT_TRUE(plat::ui_drive_header_drag(list_, 1, 90));
  plat::ui_drive_pump();
  tools = tips();
  const auto now = rows();
  ASSERT_EQ(tools.tools.size(), now.columns.size());
  // Running left edge: each tip must begin where the one before ended and be as wide as its
  // column. With widths of 40 and 60, the second tip spans 40 to 100.
  int32_t left = 0;
  for (size_t c = 0; c < now.columns.size(); ++c) {
    EXPECT_EQ(tools.tools[c].rect.left, left) << c;
    EXPECT_EQ(tools.tools[c].rect.right - tools.tools[c].rect.left, now.columns[c].width) << c;
    left += now.columns[c].width;
  }

  // The dialog: the USERMSG line clicked off, the UUID line on, then OK.
  plat::plat_dialog_script_set("select:1014:3;select:1014:26;click:1");
  command(kCmdSelectColumns);
  EXPECT_FALSE(process_columns()[3].shown);
  EXPECT_TRUE(process_columns()[26].shown);
  const auto after = rows();
  // One column off and one on keeps the count at 25. The indexes of process_columns() stay fixed,
  // but the list holds only shown columns, so USERID moves from position 4 to 3.
  ASSERT_EQ(after.columns.size(), 25u);
  EXPECT_EQ(after.columns[3].text, "USERID");
  EXPECT_EQ(after.columns.back().text, "UUID");
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].texts.size(), 25u);

  // Cancel changes nothing.
  plat::plat_dialog_script_set("select:1014:3;click:2");
  command(kCmdSelectColumns);
  EXPECT_FALSE(process_columns()[3].shown);
}

// The page's watcher, with and without a system id (the library names its
// change event with it): the page's own reading of the table brings no
// refresh before its interval (ten seconds), so a column's tip, shown once
// the mouse rests on the header, stays; a change another process makes
// shows within about a second.
class ProcessesPageWatch : public ProcessesPage, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // The base fixture comes first. The interval is then set before the test opens the page.
    ProcessesPage::SetUp();
    refresh_ms_set(kRefreshNormal);  // what another test chose stays for the process
  }
  void TearDown() override {
    // The page is destroyed here, before the system id is put back to 0, so it never runs under a
    // changed id.
    ProcessesPage::TearDown();
    sysid_set(0);  // SYSTEMID leaves the id read for the process
  }
  // Stands for how often the list has changed: two equal readings mean that no refresh touched it
  // in between.
  uint64_t generation() const {
    plat::UiWindowInfo info;
    EXPECT_TRUE(plat::ui_window_info(list_, info));
    return info.generation;
  }

  // Built before SetUp runs, so the variable is in place when the segment is attached. The
  // parameter is null in the case without an id.
  test::EnvVar sysid_{"SYSTEMID", GetParam()};
};

TEST_P(ProcessesPageWatch, OnlyAChangeOfTheTableRefreshesThePageBeforeItsInterval) {
  test::StandIn a({"-w"}, file("a.out"));
  ASSERT_TRUE(a.ready());
  open_page();
  refresh();
  plat::ui_drive_pump_for(1500);  // what the opening brought has come
  const uint64_t quiet = generation();
  ASSERT_TRUE(plat::ui_drive_mouse_move(rows().header, POINT{10, kHeaderHeight / 2}));
  // With the 1.5 seconds above, about 4.5 seconds have passed since the refresh, well inside the
  // ten-second interval. A changed generation would therefore come from a change wrongly noticed,
  // not from the timer.
  plat::ui_drive_pump_for(3000);
  EXPECT_EQ(generation(), quiet) << "refreshed with nothing changed";
  EXPECT_EQ(tips().shown, 0) << "the first column's tip shows";

  test::StandIn b({"-w"}, file("b.out"));
  ASSERT_TRUE(b.ready());
  bool seen = false;
  // At most 25 turns of 100 ms, 2.5 seconds in all, ending early once the row is there. The test
  // sends no refresh itself, so the row has to come from the page's watcher.
  for (int i = 0; i < 25 && !seen; ++i) {
    plat::ui_drive_pump_for(100);
    seen = row_of(b.partition()) >= 0;
  }
  EXPECT_TRUE(seen) << "the new session's row";
}

INSTANTIATE_TEST_SUITE_P(SystemIds, ProcessesPageWatch, ::testing::Values(nullptr, "12"),
                         [](const ::testing::TestParamInfo<const char*>& id) {
                           // A string cannot be built from a null pointer, so that case gets a
                           // name of its own. The tests end in None and Sysid12, as gtest wants
                           // plain letters and digits.
                           return id.param == nullptr ? std::string("None") : std::string("Sysid") + id.param;
                         });

TEST_F(ProcessesPage, TheProcessMenuFollowsTheSelectionAndTheAccess) {
  test::StandIn s({"-w"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  console_probe_platform();
  console_probe_access();
  const int per_row[] = {kCmdTerminate, kCmdKill, kCmdMurder, kCmdClear, kCmdPanicContinue, kCmdPanicFatal,
                         kCmdBroadcast};
  const int all[] = {kCmdTerminateAll, kCmdKillAll, kCmdMurderAll, kCmdClearAll, kCmdBroadcastAll};
  HMENU bar = plat::plat_create_menu();
  HMENU popup = plat::plat_create_popup_menu();
  for (int id : per_row) ASSERT_TRUE(plat::plat_append_menu(popup, MF_STRING, static_cast<UINT_PTR>(id), "x"));
  for (int id : all) ASSERT_TRUE(plat::plat_append_menu(popup, MF_STRING, static_cast<UINT_PTR>(id), "x"));
  ASSERT_TRUE(plat::plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), "&Process"));
  // Made here and not by open_page(), because the parent must own the menu bar: the page grays the
  // commands of its parent's menu as it is created.
  parent_ = plat::plat_create_window(0, "#32770", "main", WS_OVERLAPPEDWINDOW, 0, 0, 900, 500, nullptr, bar, nullptr,
                                     nullptr);
  ASSERT_NE(parent_, nullptr);
  page_ = processes_page_create(parent_, 0);
  ASSERT_NE(page_, nullptr);
  list_ = plat::plat_get_dlg_item(page_, kProcessesList);
  const auto grayed = [&](int id) { return (plat::plat_menu_state(popup, static_cast<UINT>(id), MF_BYCOMMAND) & MF_GRAYED) != 0; };
  // Nothing is selected yet and process_menu_enable has not been called by the test, so creating
  // the page alone must have grayed these.
  for (int id : per_row) EXPECT_TRUE(grayed(id)) << id;
  // The commands for all sessions depend on access alone, not on a selection. Comparing with
  // scm_full_access() lets the test hold under accounts with and without full access.
  for (int id : all) EXPECT_EQ(grayed(id), !scm_full_access()) << id;
  refresh();
  select_only(s.partition());
  process_menu_enable(popup, page_);
  for (int id : per_row) EXPECT_EQ(grayed(id), !scm_full_access()) << id;
  LVITEMA none{};
  none.stateMask = LVIS_SELECTED;
  (void)plat::plat_send_message(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
  process_menu_enable(popup, page_);
  for (int id : per_row) EXPECT_TRUE(grayed(id)) << id;
}

TEST(ColumnPresets, EachShowsItsColumnsAndSetsItsFormats) {
  // Joins the titles of the shown columns in table order, a comma after each. Blanks within a
  // title are kept, which is why the expected text has ", PID".
  const auto shown = [] {
    std::string out;
    for (size_t c = 0; c < kProcessColumns; ++c)
      if (process_columns()[c].shown) out += std::string(process_columns()[c].title) + ",";
    return out;
  };
  // The column table outlives a test, so it is reset before the presets are tried and again at the
  // end.
  process_columns_reset();
  columns_preset_network();
  EXPECT_EQ(shown(), "PART,TERM,USERID,DEV, PID,CHILD,CHAIN,Memory/kb,Last Access,IPADDR,SERIAL,MAC Address,VID,");
  // The network preset pads the user id column to 17 characters, and the classic one below must
  // bring it back to 8: a preset sets formats as well as which columns are shown.
  EXPECT_STREQ(process_columns()[4].console_format, "%-17s");
  EXPECT_STREQ(process_columns()[1].console_format, "%-6s");
  columns_preset_classic();
  EXPECT_EQ(shown(), "PART,TERM,USERMSG,USERID,@NAME,VER, ERR,DEV, PID,GLOB,TEXT,DATA,S,P,T,F,");
  EXPECT_STREQ(process_columns()[4].console_format, "%-8s");
  EXPECT_STREQ(process_columns()[22].console_format, "%-1s");
  columns_preset_all(false);
  EXPECT_FALSE(process_columns()[0].shown);
  EXPECT_FALSE(process_columns()[26].shown);  // no segment attached: no UUID
  EXPECT_TRUE(process_columns()[25].shown);
  process_columns_reset();
}

}  // namespace
}  // namespace vorn
