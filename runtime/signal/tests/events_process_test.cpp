// Signals between real processes: a target process that waits in event_pause
// receives signals sent by partition number and by process id from another
// process, also while a storm of other senders is killed mid-send, and runs
// every callback on its waiting thread (signal 103 on its event thread).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_sys.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/signal/events.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

constexpr const char* kCountsName = "Global\\signal_test_counts";
constexpr int32_t kPartition = 11;
constexpr auto kDeadline = std::chrono::seconds(20);

// What the target reports, in a section the test maps.
struct Counts {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> terminate;  // signal 15, sent by process id
  std::atomic<uint32_t> alert;      // signal 16, by partition
  std::atomic<uint32_t> reset;      // signal 102, by partition
  std::atomic<uint32_t> kill;       // signal 103, on the event thread
  std::atomic<uint32_t> wrong_thread;
};

Counts* g_counts = nullptr;
std::thread::id g_main;
std::atomic<bool> g_halted{false};

void on_main(int signal) {
  if (std::this_thread::get_id() != g_main) g_counts->wrong_thread.fetch_add(1);
  switch (signal) {
    case kSignalTerminate:
      g_counts->terminate.fetch_add(1);
      break;
    case kSignalAlert:
      g_counts->alert.fetch_add(1);
      break;
    case kSignalReset:
      g_counts->reset.fetch_add(1);
      break;
    case kSignalHalt:
      g_halted.store(true);
      break;
    default:
      break;
  }
}

void on_event_thread(int) {
  if (std::this_thread::get_id() == g_main) g_counts->wrong_thread.fetch_add(1);
  g_counts->kill.fetch_add(1);
}

Counts* map_counts(plat::PlatObjectHandle& section, bool create) {
  section =
      create ? plat::plat_section_create(kCountsName, sizeof(Counts), false) : plat::plat_section_open(kCountsName);
  return section != nullptr ? static_cast<Counts*>(plat::plat_section_map(section, nullptr)) : nullptr;
}

// Waits for signals until halted. Exit 0 when every callback ran where it
// should; 2 set-up; 3 a callback on the wrong thread.
VORN_TEST_CHILD(signal_target) {
  plat::PlatObjectHandle section = nullptr;
  g_counts = map_counts(section, false);
  if (g_counts == nullptr) return 2;
  g_main = std::this_thread::get_id();
  events_init();
  events_for_partition(kPartition);
  for (int s : {kSignalTerminate, kSignalAlert, kSignalReset, kSignalHalt}) event_set_callback(s, on_main, 0);
  event_set_callback(kSignalKill, on_event_thread, 0);
  g_counts->ready.store(1);
  while (!g_halted.load()) event_pause();
  events_drop_all();  // no callback runs once this returns
  int rc = g_counts->wrong_thread.load() == 0 ? 0 : 3;
  plat::plat_section_unmap(g_counts);
  plat::plat_close_handle(section);
  return rc;
}

// A process that ends while its event thread runs a callback: the callback
// writes down, after a while, whether the process's teardown had begun (a
// static object's destructor, which runs after the exit's handlers, marks
// it). Exit 2 when the callback never began.
constexpr int32_t kExitPartition = 12;
char g_exit_record[512];
std::atomic<bool> g_callback_began{false};
std::atomic<bool> g_torn_down{false};
struct TeardownMark {
  ~TeardownMark() { g_torn_down.store(true); }
};
TeardownMark g_teardown_mark;

void record_after_a_while(int) {
  g_callback_began.store(true);
  plat::plat_sleep_ms(300);
  const char* text = g_torn_down.load() ? "torn down" : "whole";
  const int fd = ::open(g_exit_record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text, std::strlen(text));
  ::close(fd);
}

VORN_TEST_CHILD(exit_during_callback) {
  std::snprintf(g_exit_record, sizeof g_exit_record, "%s", args.at(0).c_str());
  events_init();
  events_for_partition(kExitPartition);
  event_set_callback(kSignalKill, record_after_a_while, 0);
  if (!test::wait_until(
          [] {
            signal_partition(kExitPartition, kSignalKill);
            return g_callback_began.load();
          },
          kDeadline, std::chrono::milliseconds(20)))
    return 2;
  return 0;  // ends while the callback runs
}

// Senders that signal the target as fast as they can until killed.
int sender_main(uint32_t target) {
  for (;;) {
    signal_partition(kPartition, kSignalAlert);
    signal_partition(kPartition, kSignalKill);
    signal_process(target, kSignalTerminate);
    plat::plat_sleep_ms(1);
  }
}

// Rounds of senders, each round killed at once mid-send. Holds no kernel
// objects of its own, so the forked senders share none.
VORN_TEST_CHILD(signal_storm) {
  uint32_t target = static_cast<uint32_t>(std::stoul(args.at(0)));
  for (int round = 0; round < 15; ++round) {
    std::vector<test::Child> senders;
    for (int i = 0; i < 8; ++i) senders.push_back(test::fork_child([target] { return sender_main(target); }));
    plat::plat_sleep_ms(60 + 10 * (round % 4));
    for (auto& s : senders) s.kill();
    for (auto& s : senders) s.wait();
  }
  return 0;
}

// Sends until count moves past its value at the start; whether it did.
template <typename Send>
bool sent_and_seen(std::atomic<uint32_t>& count, Send send) {
  uint32_t before = count.load();
  return test::wait_until(
      [&] {
        send();
        return count.load() > before;
      },
      kDeadline, std::chrono::milliseconds(20));
}

// Halts the target (resending until it ends) and returns its exit code, or -1
// when it did not end.
int halt(test::Child& target) {
  plat::PlatObjectHandle h = plat::plat_process_open(static_cast<uint32_t>(target.pid()));
  bool ended = h != nullptr && test::wait_until(
                                   [&] {
                                     signal_partition(kPartition, kSignalHalt);
                                     return plat::plat_wait(h, 20) == WAIT_OBJECT_0;
                                   },
                                   kDeadline, std::chrono::milliseconds(1));
  if (h != nullptr) plat::plat_close_handle(h);
  return ended ? target.wait() : -1;
}

struct SignalProcesses : ::testing::Test {
  void SetUp() override {
    counts = map_counts(section, true);
    ASSERT_NE(counts, nullptr);
    target = test::spawn_child("signal_target");
    ASSERT_TRUE(test::wait_until([&] { return counts->ready.load() == 1; }, kDeadline));
  }
  void TearDown() override {
    if (counts != nullptr) plat::plat_section_unmap(counts);
    if (section != nullptr) plat::plat_close_handle(section);
  }
  test::TempDir root{true};
  plat::PlatObjectHandle section = nullptr;
  Counts* counts = nullptr;
  test::Child target;
};

TEST_F(SignalProcesses, ASignalByPartitionAndByProcessIdRunsItsCallback) {
  uint32_t pid = static_cast<uint32_t>(target.pid());
  EXPECT_TRUE(sent_and_seen(counts->alert, [] { signal_partition(kPartition, kSignalAlert); }));
  EXPECT_TRUE(sent_and_seen(counts->terminate, [pid] { signal_process(pid, kSignalTerminate); }));
  EXPECT_TRUE(sent_and_seen(counts->kill, [] { signal_partition(kPartition, kSignalKill); }));
  EXPECT_EQ(halt(target), 0);
  EXPECT_EQ(signal_process(pid, kSignalTerminate), -1) << "the ended process's event is gone";
}

// A process that ends while its event thread works lets the work end first:
// the thread never runs on into the teardown of what it uses.
TEST(SignalProcessEnd, AProcessEndingWhileItsEventThreadWorksWaitsForItsStep) {
  test::TempDir root(true);
  const std::string record = root.file("record");
  test::Child child = test::spawn_child("exit_during_callback", {record});
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(test::read_file(record), "whole");
}

using LongSignalProcesses = SignalProcesses;

TEST_F(LongSignalProcesses, SignalsGetThroughWhileSendersAreKilledMidSend) {
  uint32_t pid = static_cast<uint32_t>(target.pid());
  test::Child storm = test::spawn_child("signal_storm", {std::to_string(pid)});
  ASSERT_TRUE(test::wait_until([&] { return counts->kill.load() > 0; }, kDeadline)) << "the storm reaches it";
  // During the storm the test's own signal (one the senders never send)
  // still arrives.
  EXPECT_TRUE(sent_and_seen(counts->reset, [] { signal_partition(kPartition, kSignalReset); }));
  EXPECT_EQ(storm.wait(), 0);
  // And after it, every road still works: nothing a killed sender left
  // behind stands in the way.
  EXPECT_TRUE(sent_and_seen(counts->reset, [] { signal_partition(kPartition, kSignalReset); }));
  EXPECT_TRUE(sent_and_seen(counts->terminate, [pid] { signal_process(pid, kSignalTerminate); }));
  EXPECT_TRUE(sent_and_seen(counts->alert, [] { signal_partition(kPartition, kSignalAlert); }));
  EXPECT_TRUE(sent_and_seen(counts->kill, [] { signal_partition(kPartition, kSignalKill); }));
  EXPECT_EQ(halt(target), 0);
}

}  // namespace
}  // namespace vorn
