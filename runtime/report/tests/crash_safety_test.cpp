// The crash handler of the library's frame entries in a process that is not
// sound: a child that faults inside the C library's free, while the
// allocator's lock is held and a second thread runs, still ends with 255
// within a time limit, and its report reaches the event log. Under the
// sanitizers the reporting thread is also watched for any heap use after the
// fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/proc/plat_crash.h"
#include "runtime/report/crashframe.h"
#include "runtime/report/fatalwin.h"
#include "testsupport/testsupport.h"

// The C library's own allocator, under the sanitizers' one.
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* p);
// The sanitizers' allocation hooks (absent without them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace vorn {
namespace {

constexpr int kHeapInHandler = 3;

std::atomic<bool> g_faulting{false};
std::atomic<uint64_t> g_faulting_thread{0};

// Any heap use on the faulting thread once it faults ends the child with
// its own code.
void watch_heap() {
  if (g_faulting.load() && plat::plat_crash_thread_id() == g_faulting_thread.load()) {
    static const char kText[] = "heap used in the crash handler\n";
    plat::plat_write_full(2, kText, sizeof kText - 1);
    plat::plat_crash_exit(kHeapInHandler);
  }
}
void on_malloc(const volatile void*, size_t) { watch_heap(); }
void on_free(const volatile void*) { watch_heap(); }

// Frees a block of the C library's allocator twice: the second free finds
// the corruption while it holds the arena's lock and aborts there.
[[gnu::noinline]] void double_free() {
  void* p = __libc_malloc(4096);
  void* keep = __libc_malloc(64);  // so that p does not join the top chunk
  __libc_free(p);
  __libc_free(p);
  __libc_free(keep);
}

// args: "log" (the entry that writes the report to the event log) or
// "window" (the entry with the fatal-error window).
VORN_TEST_CHILD(crash_in_free) {
  std::atomic<bool> stop{false};
  std::thread second([&stop] {
    while (!stop.load()) {
      void* q = std::malloc(100);
      std::free(q);
      std::this_thread::yield();
    }
  });
  CrashFrame frame{};
  if (args.at(0) == "log")
    crash_frame_enter(&frame, "CRASHFREE 1.0", "crashfree", nullptr, kCrashModeExit);
  else
    crash_frame_enter_window(0, &frame, "crashfree", "CRASHFREE 1.0", nullptr, kCrashModeExit);
  if (__sanitizer_install_malloc_and_free_hooks != nullptr)
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  g_faulting_thread.store(plat::plat_crash_thread_id());
  g_faulting.store(true);
  double_free();
  stop.store(true);
  second.join();
  return 4;
}

// The child's exit code, or -1 when it had not ended after limit (it is
// killed then).
int wait_with_limit(test::Child& child, std::chrono::seconds limit) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!test::wait_until([&] { return done.load(); }, limit, std::chrono::milliseconds(20))) child.kill();
  });
  const auto started = std::chrono::steady_clock::now();
  const int code = child.wait();
  done.store(true);
  watchdog.join();
  return std::chrono::steady_clock::now() - started < limit ? code : -1;
}

// The last record of the event log, whose source is the program's.
std::string last_report() {
  plat::EventLog* log = plat::plat_eventlog_open(nullptr, "Application");
  if (log == nullptr) return "";
  std::vector<uint8_t> buf(1 << 16);
  uint32_t read = 0, needed = 0;
  std::string text;
  if (plat::plat_eventlog_read(log, plat::kEventReadSequential | plat::kEventReadBackwards, 0, buf.data(), buf.size(),
                               &read, &needed)) {
    plat::EventRecord r;
    if (plat::plat_eventlog_parse(buf.data(), read, r) && r.strings.size() == 3)
      text = r.source + "|" + r.strings[1] + "|" + r.strings[2];
  }
  plat::plat_eventlog_close(log);
  return text;
}

TEST(LongCrashSafety, AFaultInsideFreeWithASecondThreadEndsTheProcessWithinALimit) {
  test::TempDir root(true);
  test::EnvVar vtest("VORN_VTEST_RUNNING", nullptr);
  constexpr int kRounds = 12;
  for (const char* entry : {"log", "window"}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(entry) + " " + std::to_string(round));
      test::Child child = test::spawn_child("crash_in_free", {entry});
      ASSERT_EQ(wait_with_limit(child, std::chrono::seconds(30)), 255) << "-1: the handler hung";
      if (std::string(entry) != "log") continue;
      const std::string report = last_report();
      EXPECT_EQ(report.rfind("crashfree|CRASHFREE 1.0|CRASHFREE 1.0, ", 0), 0u) << report;
      EXPECT_NE(report.find("\r\nEND\r\n"), std::string::npos) << report;
    }
  }
}

}  // namespace
}  // namespace vorn
