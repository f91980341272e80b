// Minidumps of crashing children (read back by a small reader of the public
// format and by lldb), the dump name, the diagnostic-server setting and the
// notice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_bytes.h"
#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/net/plat_tls.h"
#include "platform/proc/plat_crash.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/crash/crash.h"
#include "runtime/crash/minidump.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// --- a reader of the dump, written from the format's documentation -------

struct Dump {
  std::string bytes;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;  // type -> (rva, size)

  uint32_t u32(uint32_t at) const {
    return at + 4 <= bytes.size() ? plat::plat_get_le32(bytes.data() + at) : 0;
  }
  uint64_t u64(uint32_t at) const {
    return at + 8 <= bytes.size() ? plat::plat_get_le(bytes.data() + at, 8) : 0;
  }
  bool has(uint32_t type) const { return streams.count(type) != 0; }
  uint32_t rva(uint32_t type) const { return streams.at(type).first; }
  std::string utf16(uint32_t at) const {
    std::string s;
    const uint32_t n = u32(at);
    for (uint32_t i = 0; i + 1 < n && at + 4 + i + 1 < bytes.size(); i += 2) s += bytes[at + 4 + i];
    return s;
  }
};

bool load_dump(const std::string& path, Dump* d) {
  d->bytes = test::read_file(path);
  if (d->bytes.size() < 32 || d->u32(0) != 0x504D444D) return false;
  const uint32_t count = d->u32(8);
  const uint32_t dir = d->u32(12);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t e = dir + i * 12;
    d->streams[d->u32(e)] = {d->u32(e + 8), d->u32(e + 4)};
  }
  return true;
}

std::vector<std::string> dumps_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : test::files_under(dir))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".mdmp") found.push_back(dir + name);
  return found;
}

void set_core_dir(const std::string& dir) {
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_CURRENT_USER, "SOFTWARE\\Wendmoor\\VORN", 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "Core", 0, REG_SZ, dir.c_str(),
                                        static_cast<uint32_t>(dir.size() + 1)),
            ERROR_SUCCESS);
  plat::plat_reg_close_key(key);
}

std::string run_lldb(const std::string& dump,
                     const std::vector<std::string>& commands = {"thread list", "image list", "register read rip",
                                                                 "bt"}) {
  std::string cmd = "lldb --batch --core '" + dump + "'";
  for (const std::string& c : commands) cmd += " -o '" + c + "'";
  cmd += " < /dev/null 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool lldb_present() { return std::system("command -v lldb > /dev/null 2>&1") == 0; }

// Enters a crash frame titled title that ends the process at the crash (its
// owner's comment set to comment) and reads address 0. Returns 4 should the
// read not fault.
[[gnu::noinline]] int crash_in_frame(const char* title, const char* comment = nullptr) {
  CrashFrame frame{};
  crash_frame_push(nullptr, nullptr, nullptr, &frame, title, nullptr, kCrashModeExit);
  frame.comment = comment;
  asm volatile("movl (%0), %%eax" : : "r"(0ul) : "eax", "memory");
  return 4;
}

// A child run in a platform root of its own with a dump directory
// configured: its pid, its exit code and the dumps it left there.
struct ChildWithDumps {
  test::TempDir root{true};
  test::TempDir cores;
  int pid = 0;
  int exit_code = -1;
  std::vector<std::string> dumps;
  explicit ChildWithDumps(const std::string& name, const std::vector<std::string>& args = {}) {
    set_core_dir(cores.path());
    test::Child child = test::spawn_child(name, args);
    pid = child.pid();
    exit_code = child.wait();
    dumps = dumps_in(cores.path());
  }
};

// Each crashing child of the report tests, with a dump directory configured,
// writes one dump whose streams describe it, and in which lldb finds the
// registers and unwinds the crashing thread from the faulting function to
// main (through the C library's frames for abort).
TEST(LongMinidumpChild, EachFaultLeavesADumpOfTheCrashingProcessThatADebuggerOpens) {
  const struct {
    const char* child;
    uint32_t code;
    uint32_t signal;
    const char* signal_name;
    const char* faulting;  // the function lldb names in frame 0 or above
  } cases[] = {
      {"crash_null", 0xC0000005, 11, "SIGSEGV", "::read_null("},
      {"crash_divide", 0xC0000094, 8, "SIGFPE", "::divide_by_zero("},
      {"crash_abort", 0x40000015, 6, "SIGABRT", "abort at "},  // in the C library
      {"crash_overflow", 0xC00000FD, 11, "SIGSEGV", "::recurse("},
  };
  test::TempDir root(true);
  test::TempDir cores;
  set_core_dir(cores.path());
  const bool lldb = lldb_present();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    for (const std::string& old : dumps_in(cores.path())) std::remove(old.c_str());
    const std::string report = root.file(std::string(c.child) + ".txt");
    test::Child child = test::spawn_child(c.child, {report});
    const int pid = child.pid();
    EXPECT_EQ(child.wait(), kCrashExitCode);
    const std::vector<std::string> dumps = dumps_in(cores.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0].substr(dumps[0].rfind('/') + 1);
    EXPECT_EQ(name.rfind("R_runtime_crash_test14250_0712_", 0), 0u) << name;
    EXPECT_NE(test::read_file(report).find("Core dump generated: <7> CRASHCHILD 1.0 Exception, core written to " +
                                           name + "\n"),
              std::string::npos);

    Dump d;
    ASSERT_TRUE(load_dump(dumps[0], &d));
    for (uint32_t type : {3u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(d.has(type)) << type;
    // Exception: the crashing thread (the main thread: its id is the pid).
    const uint32_t e = d.rva(6);
    EXPECT_EQ(d.u32(e), static_cast<uint32_t>(pid));
    EXPECT_EQ(d.u32(e + 8), c.signal);
    EXPECT_GE(d.u32(e + 32), 1u);
    EXPECT_EQ(d.u64(e + 40), c.code);  // the first parameter: the Windows exception code
    const uint32_t ctx = d.u32(e + 164);
    EXPECT_EQ(d.u64(ctx + 248), d.u64(e + 24));  // the context's rip is the fault address
    // Thread list: one thread, the crashing one, with its stack.
    const uint32_t t = d.rva(3);
    ASSERT_EQ(d.u32(t), 1u);
    EXPECT_EQ(d.u32(t + 4), static_cast<uint32_t>(pid));
    EXPECT_GT(d.u32(t + 4 + 32), 0u);
    // Module list: this program among the modules.
    const uint32_t m = d.rva(4);
    bool self = false;
    for (uint32_t i = 0; i < d.u32(m); ++i)
      self = self || d.utf16(d.u32(m + 4 + i * 108 + 20)).find("runtime_crash_test") != std::string::npos;
    EXPECT_TRUE(self);

    if (!lldb) continue;
    const std::string out = run_lldb(dumps[0]);
    EXPECT_NE(out.find("Process " + std::to_string(pid) + " stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("thread #1: tid = " + std::to_string(pid) + ","), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("stop reason = signal ") + c.signal_name), std::string::npos) << out;
    EXPECT_NE(out.find("runtime_crash_test"), std::string::npos) << out;
    char rip[40];
    std::snprintf(rip, sizeof rip, "rip = 0x%016llx", static_cast<unsigned long long>(d.u64(ctx + 248)));
    EXPECT_NE(out.find(rip), std::string::npos) << out;
    // The frames, innermost first: the faulting function, the child's, main
    // (after a stack overflow the dump keeps the innermost frames only).
    const size_t bt = out.find("frame #0");
    ASSERT_NE(bt, std::string::npos) << out;
    const size_t faulting = out.find(c.faulting, bt);
    EXPECT_NE(faulting, std::string::npos) << out;
    if (std::string(c.child) == "crash_overflow") continue;
    const size_t child_fn = out.find(std::string("vorn_child_") + c.child, bt);
    const size_t main_fn = out.find("`main", bt);
    EXPECT_NE(main_fn, std::string::npos) << out;
    EXPECT_LT(faulting, child_fn) << out;
    EXPECT_LT(child_fn, main_fn) << out;
  }
  if (!lldb) GTEST_SKIP() << "lldb is not installed: the dumps were not opened by a debugger";
}

VORN_TEST_CHILD(kill_dump) {
  CrashFrame frame{};
  crash_frame_push(nullptr, nullptr, nullptr, &frame, "t", nullptr, kCrashModeExit);
  CrashKillThread threads[2] = {};
  threads[0].handle = crash_thread_handle() + 1;
  threads[0].context.rip = 0x1111;
  threads[1].handle = args.at(0) == "own" ? crash_thread_handle() : crash_thread_handle() + 2;
  threads[1].context.rip = 0x2222;
  threads[1].context.rsp = reinterpret_cast<uint64_t>(&frame);
  crash_kill_dump(2, threads);
}

TEST(MinidumpKill, TheKillDumpTakesTheFirstFrameThreadsSavedRegistersAndEndsWithZero) {
  const struct {
    const char* which;
    size_t dumps;
  } cases[] = {{"own", 1}, {"none", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    const ChildWithDumps child("kill_dump", {c.which});
    EXPECT_EQ(child.exit_code, 0);
    const std::vector<std::string>& dumps = child.dumps;
    ASSERT_EQ(dumps.size(), c.dumps);
    if (c.dumps == 0) continue;
    Dump d;
    ASSERT_TRUE(load_dump(dumps[0], &d));
    const uint32_t e = d.rva(6);
    EXPECT_EQ(d.u32(e + 8), 0u);   // no signal
    EXPECT_EQ(d.u64(e + 40), 0u);  // exception code 0
    EXPECT_EQ(d.u64(e + 24), 0x2222u);
  }
}

// --- every thread -------------------------------------------------------------

// Threads of a crashing child beside the crashing one, each parked in a
// function of its own: asleep, blocked in a read, spinning.
std::atomic<int> g_parked{0};
int g_parked_fds[2] = {-1, -1};

[[gnu::noinline]] void parked_sleeping() {
  ++g_parked;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[gnu::noinline]] void parked_reading() {
  ++g_parked;
  char c;
  for (;;) plat::plat_calls().read(g_parked_fds[0], &c, 1);
}

[[gnu::noinline]] void parked_spinning() {
  ++g_parked;
  volatile uint64_t turns = 0;
  for (;;) turns = turns + 1;
}

// Writes the ids of its threads into args[0], one a line, then crashes on
// the main thread.
VORN_TEST_CHILD(crash_with_threads) {
  if (!plat::plat_crash_pipe(g_parked_fds)) return 3;
  for (void (*fn)() : {parked_sleeping, parked_reading, parked_spinning}) std::thread(fn).detach();
  while (g_parked.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids += entry.path().filename().string() + "\n";
  test::write_file(args.at(0), ids);
  return crash_in_frame("t");
}

// A dump carries every thread: the crashing one first (the exception's
// thread), then the others with their registers and the tops of their
// stacks, and lldb lists them all and unwinds each to its own function.
TEST(LongMinidumpChild, ADumpCarriesEveryThreadWithItsContextAndStack) {
  test::TempDir dir;
  const std::string ids_file = dir.file("threads.txt");
  const ChildWithDumps child("crash_with_threads", {ids_file});
  const int pid = child.pid;
  EXPECT_EQ(child.exit_code, kCrashExitCode);
  const std::vector<std::string>& dumps = child.dumps;
  std::set<uint32_t> ids;
  {
    std::istringstream lines(test::read_file(ids_file));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.insert(static_cast<uint32_t>(std::stoul(line)));
  }
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_EQ(dumps.size(), 1u);
  Dump d;
  ASSERT_TRUE(load_dump(dumps[0], &d));
  const uint32_t t = d.rva(3);
  const uint32_t count = d.u32(t);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(d.u32(t + 4), static_cast<uint32_t>(pid)) << "the crashing thread comes first";
  std::set<uint32_t> dumped;
  std::set<uint64_t> stacks;
  for (uint32_t i = 0; i < count && i < 4; ++i) {
    const uint32_t th = t + 4 + i * 48;
    dumped.insert(d.u32(th));
    EXPECT_GT(d.u32(th + 32), 0u) << "a stack for thread " << d.u32(th);
    stacks.insert(d.u64(th + 24));
    const uint32_t ctx = d.u32(th + 44);
    EXPECT_NE(d.u64(ctx + 248), 0u) << "rip of thread " << d.u32(th);
    EXPECT_NE(d.u64(ctx + 120 + 4 * 8), 0u) << "rsp of thread " << d.u32(th);
  }
  EXPECT_EQ(dumped, ids);
  EXPECT_EQ(stacks.size(), count) << "each thread its own stack";
  EXPECT_GE(d.u32(d.rva(5)), 4u) << "every stack in the memory list";

  if (!lldb_present()) GTEST_SKIP() << "lldb is not installed: the dump was not opened by a debugger";
  const std::string out = run_lldb(dumps[0], {"thread list", "bt all"});
  for (uint32_t id : ids) EXPECT_NE(out.find("tid = " + std::to_string(id) + ","), std::string::npos) << out;
  for (const char* fn : {"parked_sleeping", "parked_reading", "parked_spinning", "vorn_child_crash_with_threads"})
    EXPECT_NE(out.find(fn), std::string::npos) << fn << "\n" << out;
}

// --- threads crashing at once ---------------------------------------------------

// The report lines of crash_threads_at_once, one a line.
int g_together_fd = -1;
int together_line(char*, int, const char* line, int*) {
  plat::plat_write_full(g_together_fd, line, std::strlen(line));
  plat::plat_write_full(g_together_fd, "\n", 1);
  return 0;
}

[[gnu::noinline]] void crash_together() { asm volatile("movl (%0), %%eax" : : "r"(0ul) : "eax", "memory"); }

// args: the number of threads, the report file, a file for the crashing
// threads' ids. Each thread enters a crash frame that ends the process and
// reports into the file; all wait until every one is ready, then read
// address 0 at once.
VORN_TEST_CHILD(crash_threads_at_once) {
  const int n = std::stoi(args.at(0));
  g_together_fd = plat::plat_open_fd(args.at(1).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (g_together_fd < 0) return 3;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::atomic<uint64_t>> ids(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      CrashFrame frame{};
      crash_frame_push(together_line, nullptr, nullptr, &frame, "CRASHCHILD 1.0", nullptr, kCrashModeExit);
      ids[static_cast<size_t>(i)] = plat::plat_crash_thread_id();
      ++ready;
      while (!go.load()) {
      }
      crash_together();
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  std::string text;
  for (const auto& id : ids) text += std::to_string(id.load()) + "\n";
  test::write_file(args.at(2), text);
  go = true;
  for (std::thread& t : threads) t.join();
  return 4;
}

// The report lines, the dump and the crashing threads' ids of a child that
// ran crash_threads_at_once with n threads.
struct CrashedTogether {
  std::string report;
  std::set<uint32_t> crashing;
};
CrashedTogether crash_threads(int n, const test::TempDir& dir, int* exit_code) {
  const std::string report = dir.file("report-" + std::to_string(n) + ".txt");
  const std::string ids = dir.file("ids-" + std::to_string(n) + ".txt");
  test::Child child = test::spawn_child("crash_threads_at_once", {std::to_string(n), report, ids});
  *exit_code = child.wait_for(std::chrono::seconds(300));
  CrashedTogether out;
  out.report = test::read_file(report);
  std::istringstream lines(test::read_file(ids));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.crashing.insert(static_cast<uint32_t>(std::stoul(line)));
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Several threads that crash at once make one crash: the first to crash
// writes the one report and the one dump, the others wait and write
// nothing; the dump holds every thread, and lldb reads it.
TEST(LongMinidumpChild, ThreadsCrashingAtOnceLeaveOneReportAndOneDumpThatADebuggerOpens) {
  const bool lldb = lldb_present();
  for (const int n : {2, 8}) {
    SCOPED_TRACE(n);
    test::TempDir root(true);
    test::TempDir cores;
    test::TempDir dir;
    set_core_dir(cores.path());
    int exit_code = -1;
    const CrashedTogether crashed = crash_threads(n, dir, &exit_code);
    EXPECT_EQ(exit_code, kCrashExitCode);
    ASSERT_EQ(crashed.crashing.size(), static_cast<size_t>(n));
    EXPECT_EQ(count_of(crashed.report, "\nEND\n"), 1u) << crashed.report;
    EXPECT_EQ(count_of(crashed.report, "Core dump generated: "), 1u) << crashed.report;
    const std::vector<std::string> dumps = dumps_in(cores.path() + "/");
    ASSERT_EQ(dumps.size(), 1u);
    Dump d;
    ASSERT_TRUE(load_dump(dumps[0], &d));
    const uint32_t e = d.rva(6);
    EXPECT_EQ(crashed.crashing.count(d.u32(e)), 1u) << "the exception is one crashing thread's";
    const uint32_t t = d.rva(3);
    ASSERT_EQ(d.u32(t), static_cast<uint32_t>(n + 1)) << "every crashing thread and the main thread";
    EXPECT_EQ(d.u32(t + 4), d.u32(e)) << "the crashing thread first";
    if (!lldb) continue;
    const std::string out = run_lldb(dumps[0], {"thread list", "bt all"});
    for (uint32_t id : crashed.crashing)
      EXPECT_NE(out.find("tid = " + std::to_string(id) + ","), std::string::npos) << out;
    EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("crash_together"), std::string::npos) << out;
  }
  if (!lldb) GTEST_SKIP() << "lldb is not installed: the dumps were not opened by a debugger";
}

// --- registered streams and regions ----------------------------------------

int provider(MinidumpStream* entry, void* buf, uint32_t size, uint32_t type) {
  const char text[] = "provided";
  if (size < sizeof text) return 0;
  std::memcpy(buf, text, sizeof text);
  entry->type = type;
  entry->size = sizeof text;
  entry->buffer = buf;
  return 1;
}
int provider_a(MinidumpStream* e, void* b, uint32_t s) { return provider(e, b, s, 0x20001); }
int provider_b(MinidumpStream* e, void* b, uint32_t s) { return provider(e, b, s, 0x20002); }
int provider_none(MinidumpStream*, void*, uint32_t) { return 0; }
int provider_c(MinidumpStream* e, void* b, uint32_t s) { return provider(e, b, s, 0x20003); }
int provider_fifth(MinidumpStream* e, void* b, uint32_t s) { return provider(e, b, s, 0x20005); }

const char g_region[] = "a region registered for dumps";
const char g_fifth_region[] = "a fifth region";

VORN_TEST_CHILD(crash_with_streams) {
  for (MinidumpStreamFn fn : {provider_a, provider_b, provider_none, provider_c, provider_fifth})
    minidump_add_stream(fn);
  minidump_add_region(g_region, sizeof g_region);
  for (int i = 0; i < 3; ++i) minidump_add_region(g_region, 4);
  minidump_add_region(g_fifth_region, sizeof g_fifth_region);
  return crash_in_frame("t", "the owner's comment");
}

TEST(MinidumpChild, TheCommentProvidersAndRegionsReachTheDumpAndAFifthIsIgnored) {
  const ChildWithDumps child("crash_with_streams");
  EXPECT_EQ(child.exit_code, kCrashExitCode);
  const std::vector<std::string>& dumps = child.dumps;
  ASSERT_EQ(dumps.size(), 1u);
  Dump d;
  ASSERT_TRUE(load_dump(dumps[0], &d));
  ASSERT_TRUE(d.has(0x10002));
  EXPECT_EQ(d.bytes.substr(d.rva(0x10002), d.streams[0x10002].second), "the owner's comment");
  for (uint32_t type : {0x20001u, 0x20002u, 0x20003u}) {
    ASSERT_TRUE(d.has(type)) << std::hex << type;
    EXPECT_EQ(d.bytes.substr(d.rva(type), 9), std::string("provided", 9));
  }
  EXPECT_FALSE(d.has(0x20005));
  // Memory list: the stack and the four regions; the fifth is not there.
  const uint32_t ml = d.rva(5);
  ASSERT_EQ(d.u32(ml), 5u);
  EXPECT_EQ(d.bytes.substr(d.u32(ml + 4 + 16 + 12), sizeof g_region - 1), g_region);
  EXPECT_EQ(d.bytes.find(g_fifth_region), std::string::npos);
}

std::string g_panic;
void record_panic(const char* title, const char* text) { g_panic = std::string(title) + "|" + text; }

TEST(PanicCore, OnlyANonZeroDwordTurnsTheSwitchOn) {
  const struct {
    uint32_t type;
    uint32_t value;
    bool present;
    int expected;
  } cases[] = {{REG_DWORD, 1, true, 1}, {REG_DWORD, 0, true, 0}, {REG_SZ, 1, true, 0}, {REG_DWORD, 0, false, 0}};
  crash_set_panic_report_fn(record_panic);
  for (const auto& c : cases) {
    test::TempDir root(true);
    if (c.present) {
      HKEY key = nullptr;
      ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\VORN", 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr),
                ERROR_SUCCESS);
      uint8_t bytes[4];
      plat::plat_put_le32(bytes, c.value);
      ASSERT_EQ(plat::plat_reg_set_value_ex(key, "PanicCore", 0, c.type, bytes, sizeof bytes), ERROR_SUCCESS);
      plat::plat_reg_close_key(key);
    }
    g_panic.clear();
    EXPECT_EQ(panic_core_check(), c.expected) << c.type << " " << c.value << " " << c.present;
    EXPECT_EQ(g_panic, c.expected == 1 ? "PANIC|A panic condition has arisen" : "");
  }
  crash_set_panic_report_fn(nullptr);
}

// --- the setting, the name and the notice -----------------------------------

TEST(DiagServer, TheSettingSplitsIntoFourFieldsAndEmptyFieldsAreAbsent) {
  const struct {
    const char* text;
    const char* fields[4];
  } cases[] = {
      {"dumps,10.1.2.3,jsm,secret,extra", {"dumps", "10.1.2.3", "jsm", "secret"}},
      {",host.example,,", {nullptr, "host.example", nullptr, nullptr}},
      {"only", {"only", nullptr, nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    diag_server_set(c.text);
    DiagServer s;
    ASSERT_EQ(diag_server_parse(&s), 1);
    const char* got[4] = {s.directory, s.server, s.user, s.password};
    for (int i = 0; i < 4; ++i) {
      if (c.fields[i] == nullptr) EXPECT_EQ(got[i], nullptr) << c.text << " " << i;
      else EXPECT_STREQ(got[i], c.fields[i]) << c.text << " " << i;
    }
  }
  diag_server_clear();
}

TEST(DiagServer, OnlyADottedAddressIsANoticeTarget) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {{"127.0.0.1", true},  {"10.1.2.3", true},  {"256.1.1.1", false}, {"1.2.3", false},
               {"1.2.3.4.5", false}, {"host", false},     {"", false},          {"1.2.3.4 ", false},
               {"0001.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(diag_ipv4(c.text) != 0, c.valid) << c.text;
  EXPECT_EQ(diag_ipv4("127.0.0.1"), plat::plat_get_le32("\x7f\x00\x00\x01"));
}

// The child holds the setting in its initial environment block, which
// /proc/self/environ shows: the password leaves that too.
VORN_TEST_CHILD(read_setting) {
  minidump_prepare();
  if (std::getenv("VORN_CORE_FTP") != nullptr) return 1;
  const char* s = diag_server_get();
  if (s == nullptr || std::strcmp(s, "d,1.2.3.4,u,pw-x7q") != 0) return 2;
  const std::string block = test::read_file("/proc/self/environ");
  return block.find("pw-x7q") == std::string::npos ? 0 : 3;
}

TEST(DiagServer, TheUserAndPasswordLeaveTheEnvironmentOnceRead) {
  test::EnvVar ftp("VORN_CORE_FTP", "d,1.2.3.4,u,pw-x7q");
  test::Child child = test::spawn_child("read_setting");
  EXPECT_EQ(child.wait(), 0);
}

TEST(MinidumpName, TheNameCarriesTheProgramStemTheBuildAndTheDate) {
  const struct {
    const char* module;
    const char* prefix;
  } cases[] = {{"/opt/x/tblupgrade.exe", "R_tblupgrade14250_0712_"},
               {"C:\\app\\prog.v2.exe", "R_prog14250_0712_"},
               {"/opt/x/.hidden", "R_V14250_0712_"},
               {"plain", "R_plain14250_0712_"}};
  for (const auto& c : cases) {
    char name[kCrashNoticeSize];
    const size_t n = minidump_file_name(c.module, name);
    EXPECT_EQ(std::string(name).rfind(c.prefix, 0), 0u) << name;
    EXPECT_EQ(n, std::strlen(name));
    // ..._YYYY-MM-DD_HHMMSS.mdmp
    ASSERT_GT(n, 23u);
    const std::string tail(name + n - 23);
    EXPECT_EQ(tail[0], '_');
    EXPECT_EQ(tail[5], '-');
    EXPECT_EQ(tail[8], '-');
    EXPECT_EQ(tail[11], '_');
    EXPECT_EQ(tail.substr(18), ".mdmp");
  }
}

// Dumps are named to the second: a dump whose name is taken (another crash
// of the program in the same second) takes the next sequence number, and
// the dump already there stays as it was.
TEST(MinidumpName, ADumpWhoseNameIsTakenGetsASequenceNumber) {
  test::TempDir root(true);
  test::TempDir cores;
  set_core_dir(cores.path());
  minidump_prepare();
  char name[kCrashNoticeSize];
  const size_t n = minidump_file_name("/x/runtime_crash_test", name);
  ASSERT_GT(n, 22u);
  const std::string prefix(name, n - 22);  // before "YYYY-MM-DD_HHMMSS.mdmp"
  // Every name the next half minute gives is taken, and so is its first
  // sequence number.
  const time_t now = ::time(nullptr);
  for (time_t t = now - 2; t <= now + 30; ++t) {
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    test::write_file(cores.file(prefix + stamp + ".mdmp"), "");
    test::write_file(cores.file(prefix + stamp + "_2.mdmp"), "");
  }
  const std::string report = cores.file("report.txt");
  test::Child child = test::spawn_child("crash_null", {report});
  EXPECT_EQ(child.wait(), kCrashExitCode);
  std::vector<std::string> written;
  for (const std::string& d : dumps_in(cores.path() + "/"))
    if (test::read_file(d).size() > 0) written.push_back(d);
  ASSERT_EQ(written.size(), 1u) << "the dumps already there stay empty";
  EXPECT_EQ(written[0].substr(written[0].size() - 7), "_3.mdmp") << written[0];
  Dump d;
  EXPECT_TRUE(load_dump(written[0], &d));
  const std::string name3 = written[0].substr(written[0].rfind('/') + 1);
  EXPECT_NE(test::read_file(report).find("core written to " + name3), std::string::npos);
}

TEST(MinidumpName, TheComputerNameIsCutTo15AndItsUnsafeCharactersReplaced) {
  const struct {
    const char* host;
    const char* expected;
  } cases[] = {{"a:b/c", "a_b_c"},
               {"back\\slash", "back_slash"},
               {"with space\x01\xE9", "with_space__"},
               {"a-very-long-host-name", "a-very-long-hos"},
               {"", ""}};
  for (const auto& c : cases) {
    char out[16];
    minidump_computer_name(c.host, out);
    EXPECT_STREQ(out, c.expected) << c.host;
  }
}

// A UDP socket on a loopback address of this test's own; null address when
// port 514 cannot be bound here (it needs the privilege to bind low ports).
struct NoticeReceiver {
  int fd = -1;
  uint32_t address = 0;
  NoticeReceiver() {
    fd = plat::plat_calls().socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const uint32_t pid = plat::plat_calls().getpid();
    const uint8_t octets[4] = {127, static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 8),
                               static_cast<uint8_t>(pid | 1)};
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kDiagNoticePort);
    std::memcpy(&at.sin_addr.s_addr, octets, 4);
    if (plat::plat_calls().bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
      address = at.sin_addr.s_addr;
  }
  ~NoticeReceiver() { plat::plat_calls().close(fd); }
  std::string take() {
    char buf[8192];
    const ssize_t n = plat::plat_calls().recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

TEST(DiagNotice, TheNoticeArrivesAsOneDatagramAndTheReportGetsAtMost259Characters) {
  NoticeReceiver rx;
  if (rx.address == 0) GTEST_SKIP() << "port 514 cannot be bound here (no privilege for low ports)";
  const std::string title(300, 'T');
  CrashFrame frame{};
  frame.title = title.c_str();
  frame.notice_address = rx.address;
  char out[kCrashNoticeSize];
  diag_notice(&frame, out, "Exception, core written to ", "R_x.mdmp");
  const std::string expected = "<7> " + title + " Exception, core written to R_x.mdmp";
  std::string got;
  test::wait_until([&] { return !(got = rx.take()).empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(std::string(out), expected.substr(0, kCrashNoticeSize - 1));
}

// --- the upload -----------------------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

bool pyftpdlib_present() {
  return std::system("/usr/bin/python3 -c 'import pyftpdlib, OpenSSL' > /dev/null 2>&1") == 0;
}

// The FTP server of ftp_peer.py on a free loopback port, serving dir (with
// the folder up/ made in it) for one user, in mode "tls" (explicit FTPS required: its CA then goes into the
// Root store of the platform root at root, which the caller makes the
// process's root once the servers run), "tls-full" (the same on a full
// disk) or "plain" (no TLS); every command it gets is logged in log.
struct FtpServer {
  plat::PlatObjectHandle process = nullptr;
  int port = 0;
  std::string log;
  FtpServer(const test::TempDir& root, const std::string& dir, const char* user, const char* password,
            const std::string& mode)
      : log(root.file("commands-" + mode + ".txt")) {
    // The interpreter and the files are native paths, whatever platform root
    // the caller's environment names.
    test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);
    const std::string trusted = root.path() + "/" + plat::plat_tls_store_folder("Root");
    EXPECT_EQ(std::system(("mkdir -p '" + trusted + "' '" + dir + "/up'").c_str()), 0);
    const std::string out = root.file("ftp-" + mode + ".out");
    const int fd = plat::plat_open_fd(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    plat::PlatSpawnOptions options;
    options.std_fds[1] = options.std_fds[2] = fd;
    process = plat::plat_process_spawn(
        kPython,
        {kPython, VORN_CRASH_TESTS "/ftp_peer.py", dir, user, password, mode, trusted + "/ftp-ca-" + mode + ".pem",
         log},
        &options, nullptr);
    plat::plat_calls().close(fd);
    test::wait_until(
        [&] {
          const std::string text = test::read_file(out);
          if (text.find('\n') == std::string::npos) return false;
          port = std::atoi(text.c_str());
          return true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
  }
  ~FtpServer() {
    if (process != nullptr) {
      plat::plat_process_terminate(process, 1);
      plat::plat_close_handle(process);
    }
  }
};

// Uploads by explicit FTPS to a server that takes it; a refused login, and
// a server that offers no TLS (which then never sees the user name or the
// password), leave the dump where it was written; a transfer that fails
// after the server made the file (a full disk there) leaves nothing on the
// server. The sender prints nothing on its standard output (the crashed
// program's, which may be a client's connection).
TEST(LongDiagUpload, ADumpReachesTheServerOnlyOverTlsAndARefusedUploadKeepsTheLocalFile) {
  if (!pyftpdlib_present()) GTEST_SKIP() << "python3-pyftpdlib or python3-openssl is not installed: no FTP server";
  test::TempDir root;
  test::TempDir served_tls;
  test::TempDir served_plain;
  test::TempDir served_full;
  test::TempDir temp;
  FtpServer tls(root, served_tls.path(), "vorn", "s3cret", "tls");
  FtpServer plain(root, served_plain.path(), "vorn", "s3cret", "plain");
  FtpServer full(root, served_full.path(), "vorn", "s3cret", "tls-full");
  ASSERT_NE(tls.port, 0);
  ASSERT_NE(plain.port, 0);
  ASSERT_NE(full.port, 0);
  // The sender itself, twice to one remote name: the second upload takes a
  // sequence number, the first stays. (The program's path is a native one,
  // whatever platform root the caller's environment names.)
  std::optional<test::EnvVar> native_paths(std::in_place, "VORN_PLATFORM_ROOT", nullptr);
  const std::vector<std::string> env = {"VORN_PLATFORM_ROOT=" + root.path()};
  const std::string input = temp.file("login.txt");
  const std::string output = temp.file("sender.out");
  test::write_file(input, "vorn\ns3cret\n");
  for (const char* content : {"first dump", "second dump"}) {
    const std::string local = temp.file("local.mdmp");
    test::write_file(local, content);
    const int in = plat::plat_open_fd(input.c_str(), O_RDONLY, 0);
    const int out = plat::plat_open_fd(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    plat::PlatSpawnOptions options;
    options.std_fds[0] = in;
    options.std_fds[1] = out;
    options.env = &env;
    plat::PlatObjectHandle h = plat::plat_process_spawn(
        VORN_DIAGSEND_EXE, {VORN_DIAGSEND_EXE, local, "127.0.0.1:" + std::to_string(tls.port), "up/same.mdmp"},
        &options, nullptr);
    plat::plat_calls().close(in);
    plat::plat_calls().close(out);
    ASSERT_NE(h, nullptr);
    plat::plat_wait(h, 60000);
    uint32_t code = STILL_ACTIVE;
    plat::plat_process_exit_code(h, &code);
    plat::plat_close_handle(h);
    EXPECT_EQ(code, 0u) << content;
    EXPECT_EQ(test::read_file(output), "") << content << ": the probe of the taken name printed its answers";
  }
  EXPECT_EQ(test::read_file(served_tls.file("up/same.mdmp")), "first dump");
  EXPECT_EQ(test::read_file(served_tls.file("up/same_2.mdmp")), "second dump");
  for (const std::string& f : {served_tls.file("up/same.mdmp"), served_tls.file("up/same_2.mdmp"),
                               temp.file("local.mdmp")})
    std::remove(f.c_str());

  native_paths.reset();
  test::EnvVar platform_root("VORN_PLATFORM_ROOT", root.path().c_str());
  test::EnvVar sender("VORN_DIAG_SENDER", VORN_DIAGSEND_EXE);
  test::EnvVar tmp("TMPDIR", temp.path().c_str());
  const struct {
    const char* label;
    const FtpServer* server;
    const test::TempDir* served;
    const char* password;
    bool uploaded;
  } cases[] = {
      {"FTPS, the right password", &tls, &served_tls, "s3cret", true},
      {"FTPS, a wrong password", &tls, &served_tls, "wrong", false},
      {"no TLS offered", &plain, &served_plain, "s3cret", false},
      {"FTPS, a full disk on the server", &full, &served_full, "s3cret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& old : dumps_in(temp.path())) std::remove(old.c_str());
    const std::string setting = "up,127.0.0.1:" + std::to_string(c.server->port) + ",vorn," + c.password;
    test::EnvVar ftp("VORN_CORE_FTP", setting.c_str());
    const std::string report = temp.file("report.txt");
    test::Child child = test::spawn_child("crash_null", {report});
    EXPECT_EQ(child.wait(), kCrashExitCode);
    const std::vector<std::string> uploaded = dumps_in(c.served->path() + "/");
    const std::vector<std::string> local = dumps_in(temp.path());
    const std::string text = test::read_file(report);
    if (c.uploaded) {
      ASSERT_EQ(uploaded.size(), 1u);
      EXPECT_NE(uploaded[0].find("/up/R_runtime_crash_test14250_0712_"), std::string::npos) << uploaded[0];
      Dump d;
      EXPECT_TRUE(load_dump(uploaded[0], &d));
      EXPECT_TRUE(local.empty());  // the temporary file is gone
      EXPECT_NE(text.find("Core dump generated: <7> CRASHCHILD 1.0 Exception, core written to R_"),
                std::string::npos) << text;
      std::remove(uploaded[0].c_str());
    } else {
      EXPECT_TRUE(uploaded.empty()) << "left on the server: " << uploaded[0];
      ASSERT_EQ(local.size(), 1u);  // kept where it was written
      Dump d;
      EXPECT_TRUE(load_dump(local[0], &d));
      EXPECT_EQ(text.find("Core dump generated"), std::string::npos) << text;
    }
  }
  const std::string stored = test::read_file(full.log);
  ASSERT_NE(stored.find("DELE"), std::string::npos) << "the failed transfer's file is removed: " << stored;
  EXPECT_LT(stored.find("STOR"), stored.find("DELE")) << stored;
  const std::string seen = test::read_file(plain.log);
  EXPECT_NE(seen.find("AUTH"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("USER"), std::string::npos) << "the server without TLS got a user name: " << seen;
  EXPECT_EQ(seen.find("PASS"), std::string::npos) << "the server without TLS got a password: " << seen;
}

// Several threads crashing at once upload one dump, and the temporary
// folder keeps nothing: the one dump written there goes once the server has
// it.
TEST(LongDiagUpload, ThreadsCrashingAtOnceUploadOneDumpAndLeaveNothingBehind) {
  if (!pyftpdlib_present()) GTEST_SKIP() << "python3-pyftpdlib or python3-openssl is not installed: no FTP server";
  test::TempDir root;
  test::TempDir served;
  test::TempDir temp;
  test::TempDir dir;
  FtpServer tls(root, served.path(), "vorn", "s3cret", "tls");
  ASSERT_NE(tls.port, 0);
  test::EnvVar platform_root("VORN_PLATFORM_ROOT", root.path().c_str());
  test::EnvVar sender("VORN_DIAG_SENDER", VORN_DIAGSEND_EXE);
  test::EnvVar tmp("TMPDIR", temp.path().c_str());
  const std::string setting = "up,127.0.0.1:" + std::to_string(tls.port) + ",vorn,s3cret";
  test::EnvVar ftp("VORN_CORE_FTP", setting.c_str());
  for (const int n : {2, 8}) {
    SCOPED_TRACE(n);
    int exit_code = -1;
    const CrashedTogether crashed = crash_threads(n, dir, &exit_code);
    EXPECT_EQ(exit_code, kCrashExitCode);
    EXPECT_EQ(count_of(crashed.report, "\nEND\n"), 1u) << crashed.report;
    EXPECT_EQ(count_of(crashed.report, "Core dump generated: <7> CRASHCHILD 1.0 Exception, core written to R_"), 1u)
        << crashed.report;
    const std::vector<std::string> uploaded = dumps_in(served.path() + "/");
    ASSERT_EQ(uploaded.size(), 1u);
    Dump d;
    EXPECT_TRUE(load_dump(uploaded[0], &d));
    EXPECT_EQ(d.u32(d.rva(3)), static_cast<uint32_t>(n + 1));
    EXPECT_TRUE(test::files_under(temp.path()).empty()) << "left in the temporary folder";
    std::remove(uploaded[0].c_str());
  }
}

// A sender that never ends does not hold the crash up: it is killed when
// the limit runs out, the process ends with 255, the dump stays local.
VORN_TEST_CHILD(crash_with_upload_limit) {
  diag_upload_limit(500);
  return crash_in_frame("CRASHCHILD 1.0");
}

TEST(DiagUpload, ASenderThatNeverEndsIsKilledAtTheLimit) {
  test::TempDir temp;
  const std::string script = temp.file("sender.sh");
  const std::string pid_file = temp.file("sender.pid");
  test::write_file(script, "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 600\n");
  ASSERT_EQ(plat::plat_calls().chmod(script.c_str(), 0700), 0);
  test::EnvVar sender("VORN_DIAG_SENDER", script.c_str());
  test::EnvVar tmp("TMPDIR", temp.path().c_str());
  test::EnvVar ftp("VORN_CORE_FTP", "up,127.0.0.1:9,vorn,pw");
  const auto started = std::chrono::steady_clock::now();
  test::Child child = test::spawn_child("crash_with_upload_limit");
  EXPECT_EQ(child.wait(), kCrashExitCode);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(dumps_in(temp.path()).size(), 1u) << "the dump stays where it was written";
  const int pid = std::atoi(test::read_file(pid_file).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::wait_until([&] { return plat::plat_calls().kill(pid, 0) != 0; }, std::chrono::seconds(5)))
      << "the sender was left running";
}

}  // namespace
}  // namespace vorn
