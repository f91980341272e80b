// The fatal-error window, assertions and panics without a display: every road
// returns, the window shows what it should, the script's answer closes it, a
// window nobody answers is closed once the wait limit runs out, and the
// crash-frame entries set what the event log and the report use.

#include "runtime/report/fatalwin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"
#include "platform/ui/plat_dialog.h"
#include "runtime/report/assertion.h"
#include "runtime/report/crashframe.h"
#include "runtime/report/eventlog.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

std::mutex g_mu;
std::vector<FatalWindowView> g_views;

void observe(const FatalWindowView& v) {
  std::lock_guard<std::mutex> g(g_mu);
  g_views.push_back(v);
}

// Watches the windows that close, with the given dialog script and no
// VORN_VTEST_RUNNING.
class FatalWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::plat_dialog_script_reset();
    g_views.clear();
    fatal_window_set_observer(observe);
  }
  void TearDown() override {
    fatal_window_set_observer(nullptr);
    plat::plat_dialog_script_reset();
  }
  std::vector<FatalWindowView> views() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_views;
  }
  test::EnvVar vtest_{"VORN_VTEST_RUNNING", nullptr};
  test::EnvVar script_{"VORN_DIALOG_SCRIPT", nullptr};
};

// Runs the window road of a crash report on frame: a status, a second status,
// then the end.
void run_window(CrashFrame* frame, uint32_t failed) {
  DumpProgress dp{};
  frame->progress_state = &dp;
  EXPECT_EQ(frame->progress(frame, "Saving %d", 1), 1);
  EXPECT_EQ(frame->progress(frame, "Saving %d", 2), 1);
  dp.failed = failed;
  EXPECT_EQ(frame->progress(frame, nullptr), 0);
  EXPECT_EQ(dp.window_thread, nullptr) << "the window's thread has ended";
  EXPECT_EQ(dp.window, nullptr);
  frame->progress_state = nullptr;
}

TEST_F(FatalWindow, TheDefaultButtonClosesTheWindowWithItsTexts) {
  CrashFrame frame{};
  crash_frame_enter_window(7, &frame, "prog", "prog 1.0", nullptr, 0);
  EXPECT_EQ(frame.owner_word, 7u);
  run_window(&frame, 0);
  crash_frame_pop(&frame);
  auto v = views();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].title, "Unexpected Error");
  EXPECT_EQ(v[0].first, kFatalFirstText);
  EXPECT_EQ(v[0].status, "Saving 1");
  EXPECT_EQ(v[0].progress, kFatalProgressSaved);
  EXPECT_EQ(v[0].closing, kFatalClosingTerminate);
  EXPECT_TRUE(v[0].closing_shown);
  EXPECT_EQ(v[0].answer, kFatalCmdOk);
}

TEST_F(FatalWindow, AFailedDumpKeepsTheLastStatus) {
  CrashFrame frame{};
  crash_frame_enter_window(0, &frame, "prog", "prog 1.0", nullptr, 0);
  run_window(&frame, 1);
  crash_frame_pop(&frame);
  auto v = views();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].progress, "Saving 2");
}

TEST_F(FatalWindow, WithTheTestVariableSetNoWindowIsShown) {
  test::EnvVar vtest("VORN_VTEST_RUNNING", "1");
  CrashFrame frame{};
  crash_frame_enter_window(0, &frame, "prog", "prog 1.0", nullptr, 0);
  DumpProgress dp{};
  frame.progress_state = &dp;
  EXPECT_EQ(frame.progress(&frame, "Saving"), 0);
  EXPECT_EQ(frame.progress(&frame, nullptr), 0);
  EXPECT_EQ(dp.window_thread, nullptr);
  crash_frame_pop(&frame);
  EXPECT_TRUE(views().empty());
}

TEST_F(FatalWindow, AFrameWithoutProgressRecordShowsNothing) {
  CrashFrame frame{};
  EXPECT_EQ(fatal_window_show(&frame, "s", "f", "c"), 0);
  fatal_window_finish(&frame);
  EXPECT_TRUE(views().empty());
}

TEST(FatalWindowScript, TheScriptsAnswerClosesTheWindowAndTheCallReturns) {
  struct Row {
    const char* script;
    int answer;  // what closed the window
  } rows[] = {
      {"", kFatalCmdOk},  // the default button
      {"2", kFatalCmdCancel},
      {"1024", kFatalCmdDebug},  // no debugger to launch: it only closes
      {"none", 0},               // nobody answers: closed at the limit
  };
  test::EnvVar vtest("VORN_VTEST_RUNNING", nullptr);
  uint32_t old = fatal_window_wait_limit(200);
  fatal_window_set_observer(observe);
  for (const Row& r : rows) {
    test::EnvVar script("VORN_DIALOG_SCRIPT", r.script);
    plat::plat_dialog_script_reset();
    g_views.clear();
    CrashFrame frame{};
    crash_frame_enter_window(0, &frame, "prog", "prog 1.0", nullptr, 0);
    run_window(&frame, 0);
    crash_frame_pop(&frame);
    auto v = g_views;
    ASSERT_EQ(v.size(), 1u) << r.script;
    EXPECT_EQ(v[0].answer, r.answer) << r.script;
  }
  fatal_window_set_observer(nullptr);
  fatal_window_wait_limit(old);
  plat::plat_dialog_script_reset();
}

// Points the dump place (the current user's "Core" value) at dir.
void set_core_dir(const std::string& dir) {
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_CURRENT_USER, "SOFTWARE\\Wendmoor\\VORN", 0, KEY_ALL_ACCESS, nullptr,
                                         &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "Core", 0, REG_SZ, dir.c_str(), static_cast<uint32_t>(dir.size() + 1)),
            ERROR_SUCCESS);
  plat::plat_reg_close_key(key);
}

// The bytes of each dump written under dir.
std::vector<std::string> dumps_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : test::files_under(dir))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".mdmp") found.push_back(bytes);
  return found;
}

TEST_F(FatalWindow, AssertionsReportThreeTimesWithoutAWindow) {
  test::TempDir root(true);
  // A dump folder per assertion: dumps are named to the second and a dump
  // never replaces a file, so each report shows up in its own folder.
  std::vector<std::unique_ptr<test::TempDir>> cores;
  for (int i = 0; i < 4; ++i) {
    cores.push_back(std::make_unique<test::TempDir>());
    set_core_dir(cores.back()->path());
    assert_failed("x > 0", "a.cpp", 12);
  }
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> dumps = dumps_in(cores[i]->path());
    ASSERT_EQ(dumps.size(), 1u) << i;
    EXPECT_NE(dumps[0].find("\nASSERT: 'x > 0'\non line 12 of a.cpp\n"), std::string::npos) << "the comment is in the dump";
  }
  EXPECT_TRUE(dumps_in(cores[3]->path()).empty()) << "the fourth reports nothing";
  EXPECT_TRUE(views().empty());
}

bool has_foreground() { return true; }

TEST_F(FatalWindow, APanicWithAForegroundWindowOffersToResume) {
  test::TempDir root(true);
  test::TempDir cores;
  set_core_dir(cores.path());
  ForegroundProbe old_probe = diagnostic_set_foreground_probe(has_foreground);
  panic_message("PANIC", "bad %s", "thing");
  diagnostic_set_foreground_probe(old_probe);
  const std::string comment = "bad thing\nVORN build 07.12.03.14250";
  const std::vector<std::string> dumps = dumps_in(cores.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find(comment), std::string::npos);
  auto v = views();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, comment);
  EXPECT_EQ(v[0].closing, kFatalClosingResume);
  EXPECT_EQ(v[0].answer, kFatalCmdOk);
}

TEST_F(FatalWindow, APanicWithoutForegroundWindowOrDumpPlaceReturnsQuietly) {
  test::TempDir root(true);
  panic_message("PANIC", "nothing to show");
  EXPECT_TRUE(views().empty());
}

TEST(CrashFrameEntry, TheEventLogEntryRemembersTitleAndName) {
  test::TempDir root(true);  // entering a frame opens the event log of the platform root
  CrashFrame frame{};
  crash_frame_enter(&frame, "VORN_XX 1.0", "xprog", nullptr, 1);
  EXPECT_EQ(event_log_title(), "VORN_XX 1.0");
  EXPECT_EQ(event_log_program_name(), "xprog");
  EXPECT_EQ(frame.title, std::string("VORN_XX 1.0"));
  EXPECT_EQ(frame.output, report_line_crlf);
  EXPECT_EQ(frame.mode, 1);
  EXPECT_EQ(frame.walk_limit, reinterpret_cast<uintptr_t>(&frame) | 0x3FFF);
  EXPECT_EQ(frame.progress(&frame, "anything"), 1) << "the default progress goes on";
  EXPECT_EQ(crash_thread_block(), &frame) << "the frame is the thread's innermost registration";
  crash_frame_pop(&frame);
  EXPECT_EQ(crash_thread_block(), nullptr);
}

TEST(ReportLine, LinesEndInCrLfWithinTheBuffer) {
  struct Row {
    int size;
    int count_before;
    const char* line;
    std::string text;  // the buffer's text after the call
    int added;
  } rows[] = {
      {16, 0, "abc", "abc\r\n", 5},
      {6, 0, "abcd", "abcd\r", 5},  // room for five characters and the terminator
      {4, 0, "abcdef", "abc", 3},
      {8, 8, "x", "", 0},  // the count is at the end already
  };
  for (const Row& r : rows) {
    char buf[32] = {};
    int count = r.count_before;
    EXPECT_EQ(report_line_crlf(buf, r.size, r.line, &count), r.added) << r.line;
    EXPECT_EQ(std::string(buf), r.text) << r.line;
    EXPECT_EQ(count, r.count_before + r.added);
  }
}

}  // namespace
}  // namespace vorn
