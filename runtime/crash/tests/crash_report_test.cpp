// The crash report: its lines for a given exception and context, the stack
// trace's bounds, and real crashing children.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "runtime/crash/crash.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Lines handed to the output function, in order (in-process cases only).
std::vector<std::string> g_lines;
std::string g_finished;

int capture_line(char* buffer, int size, const char* line, int* count) {
  g_lines.emplace_back(line);
  const int n = static_cast<int>(std::strlen(line));
  int added = 0;
  for (int i = 0; i < n + 2 && *count + 1 < size; ++i, ++added)
    buffer[(*count)++] = i < n ? line[i] : (i == n ? '\r' : '\n');
  if (size > 0) buffer[*count < size ? *count : size - 1] = '\0';
  return added;
}

void capture_finish(CrashFrame*, const char* text) { g_finished = text; }

struct Captured {
  Captured() {
    g_lines.clear();
    g_finished.clear();
  }
  ~Captured() { crash_frame_leave(); }
};

CrashException make_record(uint32_t code, uint64_t address) {
  CrashException r{};
  r.code = code;
  r.address = address;
  return r;
}

TEST(CrashExceptionName, NamesFollowTheTableAndOtherCodesAreUnknown) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x80000003, "BREAKPOINT"},
      {0xC0000005, "ACCESS_VIOLATION"},
      {0xC00000FD, "STACK_OVERFLOW"},
      {0xC0000094, "INTEGER_DIVIDE_BY_ZERO"},
      {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
      {0xE06D7363, "Unknown exception"},
      {0x40000015, "Unknown exception"},
  };
  for (const auto& c : cases) {
    const CrashException r = make_record(c.code, 0);
    EXPECT_STREQ(crash_exception_name(&r), c.name) << std::hex << c.code;
  }
}

TEST(CrashReport, AnAccessViolationNamesTheAccessAndTheAddressAccessed) {
  Captured cap;
  CrashFrame frame{};
  crash_frame_push(capture_line, capture_finish, nullptr, &frame, "prog 1.0", nullptr,
                   kCrashModePassOn);
  CrashException r = make_record(0xC0000005, 0x12345678);
  r.param_count = 2;
  r.params[0] = 1;
  r.params[1] = 0x10;
  CrashContext ctx{};
  ctx.rbp = ~0ull;  // above the frame's walk limit: no frames
  char buffer[kCrashReportBufferSize];
  EXPECT_EQ(crash_report_write(&r, &frame, &ctx, nullptr, buffer, sizeof buffer),
            kCrashContinueSearch);
  ASSERT_GE(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].rfind("prog 1.0, ", 0), 0u) << g_lines[0];
  EXPECT_EQ(g_lines[1], "\n");  // no dump place configured
  EXPECT_EQ(g_lines[2], "Exception ACCESS_VIOLATION at address 0x12345678 writing 0x00000010");
  // 16 registers, no code bytes (the instruction pointer is 0), no frames,
  // END.
  ASSERT_EQ(g_lines.size(), 3u + 16u + 1u);
  EXPECT_EQ(g_lines[3], "EAX   0x00000000");
  EXPECT_EQ(g_lines[12], "FLAGS 0x00000000");
  EXPECT_EQ(g_lines.back(), "END");
  EXPECT_NE(g_finished.find("ACCESS_VIOLATION"), std::string::npos);
  EXPECT_EQ(g_finished.substr(g_finished.size() - 5), "END\r\n");
}

TEST(CrashReport, OtherExceptionsGiveOnlyTheNameAndTheAddress) {
  Captured cap;
  CrashFrame frame{};
  crash_frame_push(capture_line, nullptr, nullptr, &frame, "t", nullptr, kCrashModePassOn);
  CrashException r = make_record(0xC0000094, 0xABC);
  CrashContext ctx{};
  char buffer[kCrashReportBufferSize];
  crash_report_write(&r, &frame, &ctx, nullptr, buffer, sizeof buffer);
  ASSERT_GE(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[2], "Exception INTEGER_DIVIDE_BY_ZERO at address 0x00000ABC");
}

// A stack of frame records laid out in one array: each record's first word
// is the next (higher) record's address, its second a return address.
struct FakeStack {
  alignas(16) uint64_t words[64 * 2];
  uint64_t at(int i) const { return reinterpret_cast<uint64_t>(&words[i * 2]); }
  explicit FakeStack(int links) {
    for (int i = 0; i < 64; ++i) {
      words[i * 2] = i + 1 < links ? at(i + 1) : 0;
      words[i * 2 + 1] = 0x1000 + static_cast<uint64_t>(i);
    }
  }
};

TEST(CrashReport, TheStackTraceStopsAtNineteenLinesAndAtTheWalkLimit) {
  Captured cap;
  FakeStack stack(40);
  const struct {
    int limit_record;  // walk limit at this record's address; -1: far above
    size_t expected;
  } cases[] = {{-1, 19}, {5, 5}, {0, 0}};
  for (const auto& c : cases) {
    g_lines.clear();
    CrashFrame frame{};
    frame.output = capture_line;
    frame.walk_limit = c.limit_record < 0 ? ~0ull : stack.at(c.limit_record);
    CrashContext ctx{};
    ctx.rbp = stack.at(0);
    ctx.rip = 0x999;
    char buffer[kCrashReportBufferSize];
    int count = 0;
    crash_report_stack(&frame, buffer, sizeof buffer, &count, &ctx);
    EXPECT_EQ(g_lines.size(), c.expected) << c.limit_record;
    for (const std::string& l : g_lines) EXPECT_EQ(l.rfind("ebp = 0x", 0), 0u) << l;
  }
}

TEST(CrashReport, AnUnreadableFramePointerEndsTheTraceWithItsMessage) {
  Captured cap;
  CrashFrame frame{};
  frame.output = capture_line;
  frame.walk_limit = ~0ull;
  CrashContext ctx{};
  ctx.rbp = 0x10;  // unmapped
  ctx.rip = 0x999;
  char buffer[kCrashReportBufferSize];
  int count = 0;
  crash_report_stack(&frame, buffer, sizeof buffer, &count, &ctx);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].rfind("ebp = 0x00000010, address 0x00000999", 0), 0u) << g_lines[0];
  EXPECT_EQ(g_lines[1], "Stack trace back generated exception");
}

TEST(CrashReport, AStackOverflowKeepsNoTextAndWritesNoTraceButEveryLine) {
  Captured cap;
  CrashFrame frame{};
  crash_frame_push(capture_line, capture_finish, nullptr, &frame, "t", nullptr, kCrashModePassOn);
  CrashException r = make_record(0xC00000FD, 0x1234);
  CrashContext ctx{};
  ctx.rip = reinterpret_cast<uint64_t>(&capture_line);
  ctx.rbp = reinterpret_cast<uint64_t>(&r);
  EXPECT_EQ(crash_frame_handler(&r, &frame, &ctx, nullptr), kCrashContinueSearch);
  // Header, notice, exception, 16 registers, code bytes (2 lines), END.
  ASSERT_EQ(g_lines.size(), 3u + 16u + 2u + 1u);
  EXPECT_EQ(g_lines[2], "Exception STACK_OVERFLOW at address 0x00001234");
  EXPECT_EQ(g_lines[19], "Bytes at EIP:");
  EXPECT_EQ(g_lines[20].size(), 32u * 3u);
  EXPECT_EQ(g_lines.back(), "END");
  EXPECT_EQ(g_finished, "");
}

void panic_dump_that_faults(CrashFrame*) {
  volatile int* p = reinterpret_cast<int*>(crash_build_word() - 1);
  asm volatile("movl (%0), %%eax" : : "r"(p) : "eax", "memory");
}

TEST(CrashReport, APanicDumpThatFaultsIsReportedAndTheReportGoesOn) {
  Captured cap;
  CrashFrame frame{};
  crash_frame_push(capture_line, capture_finish, nullptr, &frame, "t", panic_dump_that_faults,
                   kCrashModePassOn);
  CrashException r = make_record(0xC0000094, 0x1);
  CrashContext ctx{};
  char buffer[kCrashReportBufferSize];
  crash_report_write(&r, &frame, &ctx, nullptr, buffer, sizeof buffer);
  ASSERT_GE(g_lines.size(), 2u);
  EXPECT_EQ(g_lines.back(), "Panic dump generated exception");
  EXPECT_EQ(g_lines[g_lines.size() - 2], "END");
}

TEST(CrashReport, AJumpBufferModeResumesTheProgramWithTheExceptionCode) {
  Captured cap;
  std::jmp_buf jump;
  CrashFrame frame{};
  volatile int value = 0;
  value = setjmp(jump);
  if (value == 0) {
    crash_frame_push(capture_line, nullptr, nullptr, &frame, "t", nullptr,
                     reinterpret_cast<intptr_t>(&jump));
    asm volatile("movl (%0), %%eax" : : "r"(0ul) : "eax", "memory");
    FAIL() << "the fault did not happen";
  }
  EXPECT_EQ(static_cast<uint32_t>(value), 0xC0000005u);
  EXPECT_EQ(g_lines.back(), "END");
}

// The number of mappings of this process.
size_t mapping_count() {
  const std::string maps = test::read_file("/proc/self/maps");
  return static_cast<size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

// Threads that enter a crash frame (each gets an alternate signal stack)
// and end: a thousand of them leave no mapping behind.
TEST(LongCrashFrameThreads, AThreadThatEnteredAFrameLeavesNoMappingBehind) {
  const auto batch = [](int n) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([] {
        CrashFrame frame{};
        crash_frame_push(nullptr, nullptr, nullptr, &frame, "t", nullptr, kCrashModePassOn);
        crash_frame_leave();
      });
    }
    for (std::thread& t : threads) t.join();
  };
  batch(50);  // the C library keeps the stacks of ended threads for new ones
  const size_t before = mapping_count();
  for (int i = 0; i < 20; ++i) batch(50);
  EXPECT_LT(mapping_count(), before + 40) << "was " << before;
}

int g_debugger_starts = 0;
int g_start_calls = 0;
int count_start(int kind) {
  g_debugger_starts += kind == 0 ? 1 : 100;
  ++g_start_calls;
  return 1;
}

// Enters frames with VORN_DEBUG_CMD set; the exit code is how often the
// debugger was started (a profiler start counts 100).
VORN_TEST_CHILD(debug_cmd) {
  crash_set_debugger_start_fn(count_start);
  int results = 0;
  for (int i = 0; i < 3; ++i) {
    CrashFrame frame{};
    results += crash_frame_push(nullptr, nullptr, nullptr, &frame, "t", nullptr, kCrashModePassOn);
    crash_frame_leave();
  }
  return results == g_start_calls ? g_debugger_starts : 99;  // the push returns the start's result
}

TEST(CrashDebugCmd, TheDebuggerStartsOnceWhenTheCommandLineHoldsTheText) {
  const struct {
    const char* value;
    int starts;
  } cases[] = {
      {"debug_cmd", 1},           // in the command line
      {"not-in-the-line", 0},     // elsewhere
      {"DEBUG_CMD", 0},           // the command line match is case-sensitive
      {"*RUNTIME_CRASH", 100},    // the profiler: the program path, case-blind
      {"*elsewhere", 0},
  };
  for (const auto& c : cases) {
    test::EnvVar cmd("VORN_DEBUG_CMD", c.value);
    test::Child child = test::spawn_child("debug_cmd");
    EXPECT_EQ(child.wait(), c.starts) << c.value;
  }
}

// Children that crash. Each writes every report line to the file named by
// its argument (opened before the crash) and ends through the frame's mode.

int g_report_fd = -1;

int file_line(char* buffer, int size, const char* line, int* count) {
  plat::plat_write_full(g_report_fd, line, std::strlen(line));
  plat::plat_write_full(g_report_fd, "\n", 1);
  (void)buffer;
  (void)size;
  (void)count;
  return 0;
}

void file_finish(CrashFrame*, const char*) { plat::plat_write_full(g_report_fd, "FINISHED\n", 9); }

int enter_crash_frame(const std::vector<std::string>& args, CrashFrame* frame) {
  g_report_fd = plat::plat_open_fd(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (g_report_fd < 0) return 3;
  crash_frame_push(file_line, file_finish, nullptr, frame, "CRASHCHILD 1.0", nullptr,
                   kCrashModeExit);
  return 0;
}

volatile bool g_go_deeper = true;

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return (g_go_deeper ? recurse(depth + 1) : 0) + pad[0];
}

// The faults happen one call below the function that entered the frame, as
// they would in a program (the trace walks the frames below the crash frame).
[[gnu::noinline]] void read_null() { asm volatile("movl (%0), %%eax" : : "r"(0ul) : "eax", "memory"); }

[[gnu::noinline]] void divide_by_zero() {
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" : : : "eax", "ecx", "edx");
}

VORN_TEST_CHILD(crash_null) {
  CrashFrame frame{};
  if (enter_crash_frame(args, &frame) != 0) return 3;
  read_null();
  return 4;
}

VORN_TEST_CHILD(crash_divide) {
  CrashFrame frame{};
  if (enter_crash_frame(args, &frame) != 0) return 3;
  divide_by_zero();
  return 4;
}

VORN_TEST_CHILD(crash_passed_on) {
  CrashFrame frame{};
  if (enter_crash_frame(args, &frame) != 0) return 3;
  frame.mode = kCrashModePassOn;
  read_null();
  return 4;
}

VORN_TEST_CHILD(crash_abort) {
  CrashFrame frame{};
  if (enter_crash_frame(args, &frame) != 0) return 3;
  std::abort();
}

VORN_TEST_CHILD(crash_overflow) {
  CrashFrame frame{};
  if (enter_crash_frame(args, &frame) != 0) return 3;
  return recurse(0);
}

// A thread's stack ends in a guard page the C library maps without access.
VORN_TEST_CHILD(crash_overflow_thread) {
  int result = 0;
  std::thread t([&] {
    CrashFrame frame{};
    result = enter_crash_frame(args, &frame) != 0 ? 3 : recurse(0);
  });
  t.join();
  return result;
}

int faulting_line(char*, int, const char*, int*) {
  read_null();
  return 0;
}

// Mode "pass on": without the fault in the output function the child would
// end by SIGSEGV itself.
VORN_TEST_CHILD(crash_inside_report) {
  CrashFrame frame{};
  crash_frame_push(faulting_line, nullptr, nullptr, &frame, "t", nullptr, kCrashModePassOn);
  read_null();
  return 4;
}

TEST(CrashChild, AFaultInsideTheReportEndsTheProcessWithExitCode255) {
  test::Child child = test::spawn_child("crash_inside_report");
  EXPECT_EQ(child.wait(), kCrashExitCode);
}

TEST(CrashChild, PassingTheFaultOnLetsTheSignalEndTheProcess) {
  test::TempDir dir;
  // The fault goes to whatever handled it before the frame was entered: keep
  // the address sanitizer's handler out of it, so that the system's applies.
  test::EnvVar asan("ASAN_OPTIONS", "handle_segv=0");
  test::Child child = test::spawn_child("crash_passed_on", {dir.file("report.txt")});
  EXPECT_EQ(child.wait(), 128 + 11);  // SIGSEGV
  EXPECT_NE(test::read_file(dir.file("report.txt")).find("FINISHED"), std::string::npos);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(CrashChild, EachFaultWritesTheReportAndEndsWithExitCode255) {
  const struct {
    const char* child;
    const char* exception;  // line 3's beginning
    bool trace;
  } cases[] = {
      {"crash_null", "Exception ACCESS_VIOLATION at address 0x", true},
      {"crash_divide", "Exception INTEGER_DIVIDE_BY_ZERO at address 0x", true},
      {"crash_abort", "Exception Unknown exception at address 0x", false},
      {"crash_overflow", "Exception STACK_OVERFLOW at address 0x", false},
      {"crash_overflow_thread", "Exception STACK_OVERFLOW at address 0x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    test::TempDir dir;
    const std::string report = dir.file("report.txt");
    test::Child child = test::spawn_child(c.child, {report});
    const int pid_of_child = child.pid();
    EXPECT_EQ(child.wait(), kCrashExitCode);
    const std::vector<std::string> lines = split_lines(test::read_file(report));
    ASSERT_GE(lines.size(), 22u);
    // Line 1 may carry the system line's own line feed: join what precedes
    // the notice line (empty: no dump place is configured).
    size_t at = 0;
    std::string first;
    while (at < lines.size() && !lines[at].empty()) first += lines[at++];
    ASSERT_LT(at, lines.size());
    // The notice line "\n" (no dump place is configured), followed by the
    // line end this output function adds.
    EXPECT_EQ(lines.at(at), "");
    EXPECT_EQ(lines.at(at + 1), "");
    at += 2;
    EXPECT_EQ(first.rfind("CRASHCHILD 1.0, ", 0), 0u) << first;
    const std::string pid = " (" + std::to_string(pid_of_child) + ")";
    EXPECT_EQ(first.substr(first.size() - pid.size()), pid) << first;
    ASSERT_GE(lines.size(), at + 18);
    EXPECT_EQ(lines[at].rfind(c.exception, 0), 0u) << lines[at];
    if (std::strcmp(c.child, "crash_null") == 0) {
      EXPECT_NE(lines[at].find(" reading 0x00000000"), std::string::npos) << lines[at];
    }
    EXPECT_EQ(lines[at + 1].rfind("EAX   0x", 0), 0u);
    EXPECT_EQ(lines[at + 16].rfind("SS    0x", 0), 0u);
    EXPECT_EQ(lines[at + 17], "Bytes at EIP:");
    size_t frames = 0;
    for (const std::string& l : lines) frames += l.rfind("ebp = 0x", 0) == 0 ? 1 : 0;
    if (c.trace) {
      EXPECT_GE(frames, 1u);
      // The first frame names the module that crashed: this test program.
      bool named = false;
      for (const std::string& l : lines)
        named = named || (l.rfind("ebp = 0x", 0) == 0 && l.find("runtime_crash_test") != std::string::npos);
      EXPECT_TRUE(named);
    }
    if (std::strncmp(c.child, "crash_overflow", 14) == 0) {
      EXPECT_EQ(frames, 0u);
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "END");
    EXPECT_EQ(lines.back(), "FINISHED");
  }
}

}  // namespace
}  // namespace vorn
