// Waits on kernel objects, their time-outs and failures, with threads and
// with real child processes.

#include "platform/kobj/plat_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_kobj_int.h"
#include "platform/kobj/tests/kobj_waiters.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

using test::spawn_child;
using test::TempDir;

TEST(Wait, LowestSignalledIndexWinsAndOnlyItIsTaken) {
  TempDir root(true);
  PlatObjectHandle a = plat_event_create(nullptr, false, true, false);
  PlatObjectHandle b = plat_event_create(nullptr, false, true, false);
  PlatObjectHandle hs[] = {a, b};
  EXPECT_EQ(plat_wait_multiple(2, hs, false, 0), WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_multiple(2, hs, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(plat_wait_multiple(2, hs, false, 0), WAIT_TIMEOUT);
  plat_close_handle(a);
  plat_close_handle(b);
}

TEST(Wait, AllTakesEverythingAtOnceOrNothing) {
  TempDir root(true);
  PlatObjectHandle ev = plat_event_create(nullptr, false, true, false);
  PlatObjectHandle sem = plat_semaphore_create(nullptr, 0, 2, false);
  PlatObjectHandle hs[] = {ev, sem};
  EXPECT_EQ(plat_wait_multiple(2, hs, true, 30), WAIT_TIMEOUT);
  EXPECT_EQ(plat_wait(ev, 0), WAIT_OBJECT_0);  // the event was not taken by the failed wait
  plat_event_set(ev);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plat_semaphore_release(sem, 1, nullptr);
  });
  EXPECT_EQ(plat_wait_multiple(2, hs, true, 5000), WAIT_OBJECT_0);
  later.join();
  EXPECT_EQ(plat_wait(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(plat_wait(sem, 0), WAIT_TIMEOUT);
  plat_close_handle(ev);
  plat_close_handle(sem);
}

TEST(Wait, BadCallsFail) {
  TempDir root(true);
  PlatObjectHandle ev = plat_event_create("same", true, false, false);
  PlatObjectHandle ev2 = plat_event_open("same");
  PlatObjectHandle sec = plat_section_create(nullptr, 16, false);
  PlatObjectHandle null_h = nullptr;
  PlatObjectHandle twice[] = {ev, ev2};
  std::vector<PlatObjectHandle> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
  struct Case {
    const char* label;
    std::function<uint32_t()> call;
    uint32_t error;
  } cases[] = {
      {"no handles", [&] { return plat_wait_multiple(0, &ev, false, 0); }, ERROR_INVALID_PARAMETER},
      {"too many", [&] { return plat_wait_multiple(static_cast<uint32_t>(many.size()), many.data(), false, 0); },
       ERROR_INVALID_PARAMETER},
      {"null handle", [&] { return plat_wait(null_h, 0); }, ERROR_INVALID_HANDLE},
      {"section", [&] { return plat_wait(sec, 0); }, ERROR_INVALID_HANDLE},
      {"one object twice in a wait for all", [&] { return plat_wait_multiple(2, twice, true, 0); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    plat_set_last_error(0);
    EXPECT_EQ(c.call(), WAIT_FAILED);
    EXPECT_EQ(plat_last_error(), c.error);
  }
  EXPECT_EQ(plat_wait_multiple(2, twice, false, 0), WAIT_TIMEOUT);  // fine when waiting for any
  EXPECT_EQ(plat_descriptor_handle(-1, PLAT_WAIT_READ), nullptr);
  for (PlatObjectHandle h : {ev, ev2, sec}) plat_close_handle(h);
}

TEST(Wait, SemaphoreCountsAndMutexRecursion) {
  TempDir root(true);
  PlatObjectHandle sem = plat_semaphore_create(nullptr, 1, 3, false);
  int32_t prev = -1;
  EXPECT_TRUE(plat_semaphore_release(sem, 2, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(plat_semaphore_release(sem, 1, &prev));
  EXPECT_EQ(plat_last_error(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(plat_semaphore_release(sem, 0, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plat_wait(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait(sem, 0), WAIT_TIMEOUT);

  PlatObjectHandle m = plat_mutex_create(nullptr, true, false);
  EXPECT_EQ(plat_wait(m, 0), WAIT_OBJECT_0);  // taken again by its owner
  EXPECT_TRUE(plat_mutex_release(m));
  uint32_t other = WAIT_FAILED;
  std::thread t([&] { other = plat_wait(m, 0); });
  t.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(plat_mutex_release(m));
  EXPECT_FALSE(plat_mutex_release(m));
  EXPECT_EQ(plat_last_error(), ERROR_NOT_OWNER);
  plat_close_handle(sem);
  plat_close_handle(m);
}

TEST(Wait, EventSetBeforeTheWaitIsLatchedAndPulseReleasesOnlyCurrentWaiters) {
  TempDir root(true);
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    PlatObjectHandle ev = plat_event_create(nullptr, manual, false, false);
    plat_event_set(ev);
    EXPECT_EQ(plat_wait(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(plat_wait(ev, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    plat_event_reset(ev);
    plat_event_pulse(ev);  // nobody waits: nothing is kept
    EXPECT_EQ(plat_wait(ev, 0), WAIT_TIMEOUT);
    // Two waiters, one on the event alone and one on it with something else.
    PlatObjectHandle other = plat_event_create(nullptr, true, false, false);
    uint32_t r1 = WAIT_FAILED, r2 = WAIT_FAILED;
    std::thread w1([&] { r1 = plat_wait(ev, 300); });
    std::thread w2([&] {
      PlatObjectHandle hs[] = {other, ev};
      r2 = plat_wait_multiple(2, hs, false, 300);
    });
    ASSERT_TRUE(until_waiting(ev, 2));
    plat_event_pulse(ev);
    w1.join();
    w2.join();
    int released = (r1 == WAIT_OBJECT_0) + (r2 == WAIT_OBJECT_0 + 1);
    EXPECT_EQ(released, manual ? 2 : 1);
    EXPECT_EQ(plat_wait(ev, 0), WAIT_TIMEOUT);
    plat_close_handle(other);
    plat_close_handle(ev);
  }
}

// A manual-reset event set and at once reset releases every thread that
// waited on it when it was set, whether it waits on the event alone or on it
// with something else: the reset comes before the woken threads run.
TEST(Wait, ManualEventSetThenResetReleasesEveryoneWaitingAtTheSet) {
  TempDir root(true);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PlatObjectHandle ev = plat_event_create(nullptr, true, false, false);
    PlatObjectHandle other = plat_event_create(nullptr, true, false, false);
    uint32_t alone = WAIT_FAILED, with_other = WAIT_FAILED;
    std::thread w1([&] { alone = plat_wait(ev, 2000); });
    std::thread w2([&] {
      const PlatObjectHandle hs[] = {other, ev};
      with_other = plat_wait_multiple(2, hs, false, 2000);
    });
    ASSERT_TRUE(until_waiting(ev, 2));
    plat_event_set(ev);
    plat_event_reset(ev);
    w1.join();
    w2.join();
    EXPECT_EQ(alone, WAIT_OBJECT_0);
    EXPECT_EQ(with_other, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(plat_wait(ev, 0), WAIT_TIMEOUT);  // the reset holds for later waits
    plat_close_handle(other);
    plat_close_handle(ev);
  }
}

// Two processes take turns through two auto-reset events; a lost wake-up
// would hang one of them (and fail the time-out).
VORN_TEST_CHILD(wait_pong) {
  PlatObjectHandle ping = plat_event_open("ping");
  PlatObjectHandle pong = plat_event_open("pong");
  if (ping == nullptr || pong == nullptr) return 2;
  int n = std::stoi(args[0]);
  for (int i = 0; i < n; ++i) {
    if (plat_wait(ping, 5000) != WAIT_OBJECT_0) return 3;
    plat_event_set(pong);
  }
  plat_close_handle(ping);
  plat_close_handle(pong);
  return 0;
}

// A thread waits on an event beside a descriptor (the doorbell road); the
// event is set while the process has no descriptor free for its first ring,
// which is lost; once descriptors are free again a second set must wake the
// waiter. Exit 0 when it woke, 1 when it did not within the limit, else the step
// that failed.
VORN_TEST_CHILD(wait_ring_after_descriptors_ran_out) {
  PlatObjectHandle ev = plat_event_create(nullptr, false, false, false);
  int never[2];
  if (ev == nullptr || ::pipe2(never, O_CLOEXEC) != 0) return 2;
  PlatObjectHandle quiet = plat_descriptor_handle(never[0], PLAT_WAIT_READ);
  std::atomic<pid_t> tid{0};
  std::atomic<uint32_t> result{WAIT_FAILED};
  std::thread waiter([&] {
    tid = ::gettid();
    PlatObjectHandle hs[] = {ev, quiet};
    result = plat_wait_multiple(2, hs, false, 120000);
  });
  // Asleep in its wait: its doorbell is open and it sleeps.
  const bool asleep = test::wait_until(
      [&] {
        if (tid == 0) return false;
        const std::string stat = test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5));
  struct rlimit was {};
  if (!asleep || ::getrlimit(RLIMIT_NOFILE, &was) != 0) return 3;
  struct rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(test::lowest_free_descriptor(static_cast<uint32_t>(::getpid())));
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 4;
  plat_event_set(ev);  // its ring finds no descriptor
  if (::setrlimit(RLIMIT_NOFILE, &was) != 0) return 5;
  plat_event_set(ev);
  // Woken at once, long before its own time limit (at which it would find
  // the event set all the same).
  if (!test::wait_until([&] { return result != WAIT_FAILED; }, std::chrono::seconds(20))) ::_exit(1);
  waiter.join();
  plat_close_handle(quiet);
  plat_close_handle(ev);
  ::close(never[0]);
  ::close(never[1]);
  return result == WAIT_OBJECT_0 ? 0 : 1;
}

TEST(Wait, ARingThatFoundNoDescriptorFreeDoesNotSilenceTheLaterOnes) {
  TempDir root(true);
  EXPECT_EQ(spawn_child("wait_ring_after_descriptors_ran_out").wait(), 0);
}

TEST(WaitAcrossProcesses, PingPongLosesNoWakeUp) {
  TempDir root(true);
  PlatObjectHandle ping = plat_event_create("ping", false, false, false);
  PlatObjectHandle pong = plat_event_create("pong", false, false, false);
  constexpr int kRounds = 3000;
  test::Child kid = spawn_child("wait_pong", {std::to_string(kRounds)});
  for (int i = 0; i < kRounds; ++i) {
    plat_event_set(ping);
    ASSERT_EQ(plat_wait(pong, 5000), WAIT_OBJECT_0) << "round " << i;
  }
  EXPECT_EQ(kid.wait(), 0);
  plat_close_handle(ping);
  plat_close_handle(pong);
}

// More threads wait on one mutex than the object has waiting places: those
// without a place wait too (in short sleeps) and take it in turn once it is
// released, or time out at their deadline; none fails. Half wait on the mutex
// alone, half on it and an event that is never set.
TEST(Wait, MoreWaitersThanAnObjectHasPlacesAllGetThroughOrTimeOut) {
  struct Case {
    const char* name;
    bool release;
    uint32_t timeout_ms;
    uint32_t expected;
  };
  const Case cases[] = {
      {"released once every place is taken", true, 30000, WAIT_OBJECT_0},
      {"held past every deadline", false, 3000, WAIT_TIMEOUT},
  };
  constexpr int kWaiters = kobj::kSlots + 36;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root(true);
    PlatObjectHandle mutex = plat_mutex_create("crowded", true, false);
    PlatObjectHandle never = plat_event_create(nullptr, true, false, false);
    ASSERT_NE(mutex, nullptr);
    std::vector<uint32_t> results(kWaiters, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        const PlatObjectHandle both[2] = {mutex, never};
        const uint32_t r = i % 2 == 0 ? plat_wait(mutex, c.timeout_ms) : plat_wait_multiple(2, both, false, c.timeout_ms);
        results[i] = r == WAIT_FAILED ? 0x10000 + plat_last_error() : r;
        if (r == WAIT_OBJECT_0) plat_mutex_release(mutex);
      });
    }
    EXPECT_TRUE(until_waiting(mutex, kobj::kSlots));
    if (c.release) plat_mutex_release(mutex);
    for (std::thread& t : waiters) t.join();
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(results[i], c.expected) << "waiter " << i;
    if (!c.release) plat_mutex_release(mutex);
    plat_close_handle(never);
    plat_close_handle(mutex);
  }
}

}  // namespace
}  // namespace vorn::plat
