// The fault-handling services: dump files that never follow a link, reads
// that never fault, the module table, and threads faulting at once.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/proc/plat_crash.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(PlatCrashCreate, ADumpFileIsNewPrivateAndNeverALink) {
  test::TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_TRUE(test::write_file(target, "keep"));
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_EQ(plat_crash_create(link.c_str()), -1);
  EXPECT_EQ(plat_crash_create(dangling.c_str()), -1);
  EXPECT_EQ(plat_crash_create(target.c_str()), -1);
  EXPECT_EQ(test::read_file(target), "keep");
  struct stat st{};
  EXPECT_NE(::lstat(dir.file("nowhere").c_str(), &st), 0);

  const std::string fresh = dir.file("fresh.mdmp");
  const int fd = plat_crash_create(fresh.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(plat_crash_write_at(fd, 4, "dump", 4));
  plat_crash_close(fd);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(fresh), std::string("\0\0\0\0dump", 8));
}

TEST(PlatMemRead, AReadStopsAtTheFirstUnreadableByte) {
  const long page = ::sysconf(_SC_PAGESIZE);
  char* two = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(two, MAP_FAILED);
  ASSERT_EQ(::mprotect(two + page, page, PROT_NONE), 0);
  std::memset(two, 'x', page);
  char buf[64];
  EXPECT_EQ(plat_mem_read(reinterpret_cast<uint64_t>(two + page - 10), buf, sizeof buf), 10u);
  EXPECT_EQ(plat_mem_read(0, buf, sizeof buf), 0u);
  EXPECT_EQ(plat_mem_read(~0ull - 4, buf, sizeof buf), 0u);
  ::munmap(two, 2 * page);
}

TEST(PlatModuleAt, TheModuleOfAnAddressIsItsFileAndLoadAddress) {
  char scratch[8192];
  uint64_t base = 0;
  const char* name = nullptr;
  ASSERT_TRUE(plat_module_at(reinterpret_cast<uint64_t>(&plat_mem_read), &base, &name, scratch,
                             sizeof scratch));
  EXPECT_NE(std::strstr(name, "platform_proc_test"), nullptr) << name;
  EXPECT_LE(base, reinterpret_cast<uint64_t>(&plat_mem_read));
  EXPECT_FALSE(plat_module_at(8, &base, &name, scratch, sizeof scratch));
}

// --- threads faulting at once ------------------------------------------------

constexpr int kNestedExit = 70;

// Reads address 0: the two-byte instruction 8B 00 (movl (%rax), %eax), which
// a dispatcher can step over to resume the thread.
constexpr uint64_t kFaultLength = 2;
[[gnu::noinline]] void fault_here() {
  uint64_t zero = 0;
  asm volatile("movl (%%rax), %%eax" : "+a"(zero) : : "memory");
}

// Starts n threads that each give themselves an alternate stack, wait until
// all are ready and then fault at once; returns when all have ended.
void fault_at_once(int n) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&ready, n] {
      plat_crash_altstack_ensure();
      ++ready;
      while (ready.load() < n) {
      }
      fault_here();
    });
  }
  for (std::thread& t : threads) t.join();
}

// The dispatcher of dispatched_in_turn: counts the threads inside it at
// once and those dispatched, and resumes each thread past its fault. The
// first one, while it is dispatched, stops the other threads again and again
// until every other faulting thread shows the registers of its fault: they
// wait for their turn at the faulting instruction.
int g_threads = 0;
std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};
std::atomic<int> g_dispatched{0};
std::atomic<int> g_waiting_seen{0};

PlatCrashAction dispatch_in_turn(PlatExceptionRecord* record, PlatRegisters* regs) {
  const int inside = ++g_inside;
  for (int most = g_most_inside.load(); inside > most && !g_most_inside.compare_exchange_weak(most, inside);) {
  }
  if (g_dispatched.load() == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int waiting = 0;
    while (waiting < g_threads - 1 && std::chrono::steady_clock::now() < until) {
      PlatThreadRegisters others[kPlatCrashMaxThreads];
      const size_t n = plat_crash_threads_stop(others, kPlatCrashMaxThreads, 1000);
      waiting = 0;
      for (size_t i = 0; i < n; ++i) waiting += others[i].regs.rip == record->address ? 1 : 0;
      plat_crash_threads_resume();
    }
    g_waiting_seen = waiting;
  }
  ++g_dispatched;
  --g_inside;
  regs->rip += kFaultLength;
  return PlatCrashAction::kResume;
}

// args: the number of threads. Exit 0 when each thread was dispatched alone,
// every one, and the others were seen waiting at their faults; else the
// counts on the standard error.
VORN_TEST_CHILD(dispatched_in_turn) {
  g_threads = std::stoi(args.at(0));
  if (!plat_crash_install(dispatch_in_turn, kNestedExit)) return 3;
  fault_at_once(g_threads);
  const bool ok = g_most_inside.load() == 1 && g_dispatched.load() == g_threads &&
                  g_waiting_seen.load() == g_threads - 1;
  if (!ok)
    std::fprintf(stderr, "at most %d inside at once, %d dispatched, %d seen waiting\n", g_most_inside.load(),
                 g_dispatched.load(), g_waiting_seen.load());
  return ok ? 0 : 1;
}

// Threads that fault at once are dispatched one at a time, each in its turn
// when the one before resumes its thread; while one is dispatched, the
// others wait at their faults (a thread stop sees them there).
TEST(PlatCrashDispatch, ThreadsFaultingAtOnceAreDispatchedOneAtATime) {
  for (const int n : {2, 8}) {
    SCOPED_TRACE(n);
    test::Child child = test::spawn_child("dispatched_in_turn", {std::to_string(n)});
    EXPECT_EQ(child.wait_for(std::chrono::seconds(120)), 0);
  }
}

// The dispatcher of a hung dispatch: says so and never returns.
int g_hung_fd = -1;
std::atomic<bool> g_hung{false};

PlatCrashAction dispatch_and_hang(PlatExceptionRecord*, PlatRegisters*) {
  plat_write_full(g_hung_fd, "dispatched\n", 11);
  g_hung = true;
  for (;;) {
    timespec step{1, 0};
    plat_calls().nanosleep(&step, nullptr);
  }
}

// args: a file for the dispatcher's lines. A thread faults and its dispatch
// hangs; then the main thread faults, waits at most 200 ms and ends the
// process.
VORN_TEST_CHILD(dispatch_hangs) {
  g_hung_fd = plat_open_fd(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (g_hung_fd < 0 || !plat_crash_install(dispatch_and_hang, kNestedExit)) return 3;
  plat_crash_set_wait_limit(200);
  std::thread first([] {
    plat_crash_altstack_ensure();
    fault_here();
  });
  first.detach();
  while (!g_hung.load()) std::this_thread::yield();
  fault_here();
  return 4;
}

// The wait for another thread's dispatch is bounded: a thread that faults
// while a dispatch hangs ends the process once the limit is out, with the
// dispatcher's exit code, and is never dispatched itself.
TEST(PlatCrashDispatch, AThreadWaitingForAHungDispatchEndsTheProcessAtTheLimit) {
  test::TempDir dir;
  const std::string lines = dir.file("dispatched.txt");
  test::Child child = test::spawn_child("dispatch_hangs", {lines});
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), kNestedExit);
  EXPECT_EQ(test::read_file(lines), "dispatched\n");
}

}  // namespace
}  // namespace vorn::plat
