// Signal events in one process: which events the table makes and under which
// names and access, where each kind of signal runs its callback, the
// interrupt hand-off of the interruptible wait, and the one-shot time-out.

#include "runtime/signal/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Callbacks may run on the event thread while the test thread polls these, so they are atomic.
std::atomic<int> g_calls{0};
std::atomic<int> g_last_signal{0};
std::atomic<std::thread::id> g_caller{};

// The count is raised last. A test that has seen g_calls reach 1 can therefore read the signal
// number and thread id of that same call, even when the callback ran on another thread.
void count_call(int signal) {
  g_last_signal.store(signal);
  g_caller.store(std::this_thread::get_id());
  g_calls.fetch_add(1);
}

// A private platform root per test, and no registrations left behind.
class SignalEvents : public ::testing::Test {
 protected:
  // The counters are globals shared by the tests of this process, so each test starts them from
  // zero.
  void SetUp() override {
    g_calls = 0;
    g_last_signal = 0;
    g_caller = std::thread::id{};
  }
  // The registrations go first: while they exist, the event thread could store another pending
  // interrupt after the clearing, and the next test's wait would run it.
  void TearDown() override {
    events_drop_all();
    set_pending_interrupt(nullptr);
  }
  // As a member, it is built before SetUp and destroyed after TearDown, so the events are dropped
  // while the root still exists.
  test::TempDir root_{true};
};

// Closes its handle at once, so that probing does not itself hold open an event whose
// disappearance a test waits for.
bool event_exists(const std::string& name) {
  plat::PlatObjectHandle h = plat::plat_event_open(name.c_str());
  if (h == nullptr) return false;
  plat::plat_close_handle(h);
  return true;
}

// The process id is written in hexadecimal and without the "Global\" prefix: process 4660 gives
// CONNHOST_TERMINATE_1234.
std::string process_event_name() {
  char name[64];
  std::snprintf(name, sizeof name, "CONNHOST_TERMINATE_%x", plat::plat_process_current_id());
  return name;
}

TEST_F(SignalEvents, InitMakesTheProcessEventAndPartitionsReplaceTheirOwnSet) {
  events_init();
  EXPECT_TRUE(event_exists(process_event_name()));
  // Any answer other than the no-match value proves that a registration exists, which also covers
  // signal 100, whose row has no event to open.
  EXPECT_NE(event_set_callback(kSignalTerminate, count_call, 0), event_callback_no_match());
  EXPECT_NE(event_set_callback(kSignalTimeout, count_call, 0), event_callback_no_match());
  EXPECT_NE(event_set_callback(kSignalReaderEnd, count_call, 0), event_callback_no_match());
  EXPECT_EQ(event_set_callback(kSignalAlert, count_call, 0), event_callback_no_match()) << "no partition yet";

  events_for_partition(7);
  for (const char* name : {"Global\\VORN_PART_EVENT_7", "Global\\VORN_KILL_PART_7", "Global\\VORN_ALERT_7",
                           "Global\\VORN_EVENT_MUX_7", "Global\\VORN_HALT_PART_7", "Global\\VORN_RESET_PART_7"})
    EXPECT_TRUE(event_exists(name)) << name;

  events_for_partition(9);
  EXPECT_TRUE(event_exists("Global\\VORN_ALERT_9"));
  // Polled, because the old event may vanish a little after events_for_partition returns.
  EXPECT_TRUE(test::wait_until([] { return !event_exists("Global\\VORN_ALERT_7"); }, std::chrono::seconds(5)))
      << "the events of partition 7 are closed once dropped";
  EXPECT_TRUE(event_exists(process_event_name())) << "the initial set stays";
}

TEST_F(SignalEvents, NamedEventsGetTheSharedObjectAccess) {
  // With no object group set, the objects are every account's.
  test::EnvVar no_group("VORN_OBJECT_GROUP", nullptr);
  events_for_partition(3);
  plat::PlatObjectHandle h = plat::plat_event_open("Global\\VORN_ALERT_3");
  ASSERT_NE(h, nullptr);
  uint32_t mode = 0, group = 0;
  ASSERT_TRUE(plat::plat_object_access(h, &mode, &group));
  // Only the nine permission bits are compared; 0666 is read and write for owner, group and
  // others.
  EXPECT_EQ(mode & 0777, 0666u);
  plat::plat_close_handle(h);
}

TEST_F(SignalEvents, SignalsWithoutANamedRowOrATargetFail) {
  events_for_partition(7);
  EXPECT_EQ(signal_partition(7, kSignalTimeout), -1) << "signal 100 has no event";
  EXPECT_EQ(signal_partition(8, kSignalAlert), -1) << "no such partition";
  // The process exists, but the row of signal 16 is of the partition kind, so the lookup by
  // process kind finds nothing.
  EXPECT_EQ(signal_process(plat::plat_process_current_id(), kSignalAlert), -1) << "no process-named row";
  EXPECT_EQ(signal_partition(7, kSignalAlert), 0);
}

TEST_F(SignalEvents, APartitionSignalRunsOnTheWaitingThreadAndEndsTheWait) {
  events_for_partition(7);
  event_set_callback(kSignalAlert, count_call, 0);
  // The delay lets the main thread enter its wait first. An earlier signal would stay pending and
  // give the same result.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal_partition(7, kSignalAlert);
  });
  EXPECT_EQ(wait_interruptible(nullptr, 0, 10000), kWaitInterrupted);
  sender.join();
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_last_signal.load(), kSignalAlert);
  EXPECT_EQ(g_caller.load(), std::this_thread::get_id());
}

TEST_F(SignalEvents, TheRestartFlagRunsTheCallbackAndKeepsWaiting) {
  events_for_partition(7);
  event_set_callback(kSignalAlert, count_call, kEventRestart);
  plat::PlatObjectHandle own = plat::plat_event_create(nullptr, false, false, false);
  ASSERT_NE(own, nullptr);
  // The caller's event is set only after the callback has been counted, so WAIT_OBJECT_0 below
  // shows that the wait went on after the interrupt; without the restart flag it would return
  // kWaitInterrupted.
  std::thread sender([own] {
    signal_partition(7, kSignalAlert);
    test::wait_until([] { return g_calls.load() == 1; }, std::chrono::seconds(10));
    plat::plat_event_set(own);
  });
  EXPECT_EQ(wait_interruptible(&own, 1, 10000), WAIT_OBJECT_0);
  sender.join();
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_caller.load(), std::this_thread::get_id());
  plat::plat_close_handle(own);
}

TEST_F(SignalEvents, KillAndMuxRunAtOnceOnTheEventThread) {
  events_for_partition(5);
  for (int signal : {kSignalKill, kSignalEventMux}) {
    // Zeroed for each signal, so that a count of 1 belongs to this round.
    g_calls = 0;
    event_set_callback(signal, count_call, 0);
    ASSERT_EQ(signal_partition(5, signal), 0);
    // This thread polls without entering wait_interruptible, so only the event thread can run the
    // callback.
    ASSERT_TRUE(test::wait_until([] { return g_calls.load() == 1; }, std::chrono::seconds(10))) << signal;
    EXPECT_EQ(g_last_signal.load(), signal);
    EXPECT_NE(g_caller.load(), std::this_thread::get_id()) << "not the waiting thread";
  }
}

TEST_F(SignalEvents, TheIgnoreMarkerDropsTheFiring) {
  events_for_partition(4);
  event_set_callback(kSignalAlert, event_callback_ignore(), 0);
  // Sending still succeeds, since the ignored event exists; the firing is dropped on the receiving
  // side and never becomes pending, so the wait below runs its full 300 ms.
  ASSERT_EQ(signal_partition(4, kSignalAlert), 0);
  EXPECT_EQ(wait_interruptible(nullptr, 0, 300), WAIT_TIMEOUT);
  EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(SignalEvents, ASignalThatArrivesBetweenWaitsIsHandledByTheNextWait) {
  events_for_partition(6);
  event_set_callback(kSignalAlert, count_call, 0);
  ASSERT_EQ(signal_partition(6, kSignalAlert), 0);
  // Nobody waits yet; the event thread has made it pending meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(wait_interruptible(nullptr, 0, 5000), kWaitInterrupted);
  EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(SignalEvents, TheTimeOutRunsItsCallbackOnceOnTheInterruptedThread) {
  // The initial set is enough here: the signal 100 row belongs to no partition.
  events_init();
  event_set_callback(kSignalTimeout, count_call, 0);
  ASSERT_EQ(event_thread_set_timeout(100), 0);
  EXPECT_EQ(wait_interruptible(nullptr, 0, 10000), kWaitInterrupted);
  EXPECT_EQ(g_last_signal.load(), kSignalTimeout);
  EXPECT_EQ(g_caller.load(), std::this_thread::get_id());
  // 400 ms is four times the time-out set above, so a repeating timer would interrupt this wait.
  EXPECT_EQ(wait_interruptible(nullptr, 0, 400), WAIT_TIMEOUT) << "one shot";
  EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(SignalEvents, RaiseRunsTheNewestRegistrationOnTheCaller) {
  // With no event object, nothing can fire this registration from outside; event_raise finds it by
  // its number.
  plat::PlatObjectHandle none = nullptr;
  event_register(none, 42, count_call, 0);
  event_raise(42);
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_caller.load(), std::this_thread::get_id());
  event_raise(43);  // no registration: nothing happens
  EXPECT_EQ(g_calls.load(), 1);
}

}  // namespace
}  // namespace vorn
