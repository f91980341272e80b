// Waits on several kinds of handles, their time-outs and failures, and
// process handles, with real child processes.

#include "platform/kobj/plat_wait.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_kobj_int.h"
#include "platform/kobj/tests/kobj_waiters.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

using test::spawn_child;
using test::TempDir;

// Ends with exit code 7 when the event "quit" is set.
VORN_TEST_CHILD(wait_until_quit) {
  PlatObjectHandle quit = plat_event_open("quit");
  if (quit == nullptr) return 2;
  uint32_t r = plat_wait(quit, 10000);
  plat_close_handle(quit);
  return r == WAIT_OBJECT_0 ? 7 : 3;
}

// An event, one end of a socket pair and a running child, waited on together.
struct Trio {
  TempDir root{true};
  PlatObjectHandle event = plat_event_create(nullptr, false, false, false);
  PlatObjectHandle quit = plat_event_create("quit", true, false, false);
  int sock[2] = {-1, -1};
  PlatObjectHandle sock_h = nullptr;
  PlatObjectHandle proc = nullptr;
  test::Child child;

  Trio() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    sock_h = plat_descriptor_handle(sock[0], PLAT_WAIT_READ);
    child = spawn_child("wait_until_quit");
    proc = plat_process_open(static_cast<uint32_t>(child.pid()));
  }
  ~Trio() {
    plat_event_set(quit);
    child.wait();
    for (PlatObjectHandle h : {event, quit, sock_h, proc}) plat_close_handle(h);
    ::close(sock[0]);
    ::close(sock[1]);
  }
  std::vector<PlatObjectHandle> handles() const { return {event, sock_h, proc}; }
};

TEST(Wait, AnyReturnsTheIndexOfWhatWasSignalled) {
  struct Case {
    const char* label;
    std::function<void(Trio&)> signal;
    uint32_t index;
  } cases[] = {
      {"event", [](Trio& t) { plat_event_set(t.event); }, 0},
      {"socket", [](Trio& t) { EXPECT_EQ(::write(t.sock[1], "x", 1), 1); }, 1},
      {"process", [](Trio& t) { plat_event_set(t.quit); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Trio t;
    ASSERT_NE(t.proc, nullptr);
    auto hs = t.handles();
    EXPECT_EQ(plat_wait_multiple(3, hs.data(), false, 0), WAIT_TIMEOUT);
    // Signal from another thread while the wait is asleep.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      c.signal(t);
    });
    EXPECT_EQ(plat_wait_multiple(3, hs.data(), false, 5000), WAIT_OBJECT_0 + c.index);
    later.join();
  }
}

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

TEST(Wait, TimeOutsOnUnsignalledHandles) {
  Trio t;
  PlatObjectHandle sem = plat_semaphore_create(nullptr, 0, 1, false);
  PlatObjectHandle mutex = plat_mutex_create(nullptr, false, false);
  std::thread owner([mutex] { EXPECT_EQ(plat_wait(mutex, 0), WAIT_OBJECT_0); });
  owner.join();  // an ended owner abandons: take and keep it on this thread instead
  EXPECT_EQ(plat_wait(mutex, 0), WAIT_ABANDONED);
  std::vector<PlatObjectHandle> items = {t.event, t.sock_h, t.proc, sem};
  for (uint32_t timeout : {0u, 40u}) {
    for (PlatObjectHandle h : items) EXPECT_EQ(plat_wait(h, timeout), WAIT_TIMEOUT) << timeout;
    EXPECT_EQ(plat_wait_multiple(static_cast<uint32_t>(items.size()), items.data(), false, timeout), WAIT_TIMEOUT);
  }
  uint32_t result = WAIT_FAILED;
  std::thread other([&] { result = plat_wait(mutex, 40); });  // owned by this thread
  other.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);
  EXPECT_TRUE(plat_mutex_release(mutex));
  plat_close_handle(sem);
  plat_close_handle(mutex);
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

// --- processes ------------------------------------------------------------

// Exits with args[0] as its code; with "args" first, exits 0 only when the
// remaining arguments arrived exactly as expected.
VORN_TEST_CHILD(proc_exit_with) {
  if (args.at(0) == "args")
    return args.size() == 4 && args[1] == "two words" && args[2] == "$HOME;|*" && args[3].empty() ? 0 : 1;
  if (args.at(0) == "hang") {
    PlatObjectHandle never = plat_event_create(nullptr, true, false, false);
    plat_wait(never, 10000);
    plat_close_handle(never);
    return 4;
  }
  return std::stoi(args[0]);
}

PlatObjectHandle spawn_self(const std::vector<std::string>& args, uint32_t* pid) {
  std::vector<std::string> argv = {"/proc/self/exe", "--vorn-child", "proc_exit_with"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string exe = "/proc/self/exe";
  return plat_process_spawn(exe, argv, nullptr, pid);
}

// Program paths are taken from the platform root: these tests keep the
// default root so that the test program itself can be started.
TEST(Process, ExitCodesStillActiveAndTermination) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool terminate;
    uint32_t code;
  } cases[] = {
      {"exit 42", {"42"}, false, 42},
      {"exit -1 reads 255", {"-1"}, false, 255},
      {"argument vector passes unchanged", {"args", "two words", "$HOME;|*", ""}, false, 0},
      {"terminated with 3", {"hang"}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint32_t pid = 0;
    PlatObjectHandle h = spawn_self(c.args, &pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plat_process_id(h), pid);
    if (c.terminate) {
      uint32_t code = 0;
      EXPECT_TRUE(plat_process_exit_code(h, &code));
      EXPECT_EQ(code, STILL_ACTIVE);
      EXPECT_TRUE(plat_process_exists(pid));
      EXPECT_TRUE(plat_process_terminate(h, c.code));
    }
    EXPECT_EQ(plat_wait(h, 5000), WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_TRUE(plat_process_exit_code(h, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(plat_process_exists(pid));  // ended, though not yet reaped
    EXPECT_TRUE(plat_close_handle(h));
  }
}

TEST(Process, FailuresAndLiveness) {
  EXPECT_EQ(plat_process_spawn("/no/such/program", {}, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_process_spawn("no-such-program-anywhere", {}, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(plat_process_exists(0));
  EXPECT_TRUE(plat_process_exists(plat_process_current_id()));
  EXPECT_TRUE(plat_process_exists(1));  // another account's process counts
  EXPECT_EQ(plat_process_open(0), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  uint32_t code = 0;
  EXPECT_FALSE(plat_process_exit_code(nullptr, &code));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

// The process calls go through the platform's call table: a failure put in
// there reaches the caller, and liveness falls back to /proc/<pid>/stat when
// the executable link cannot be read.
TEST(Process, FailuresInjectedThroughTheCallTableReachTheCaller) {
  PlatCalls calls = plat_calls_real();
  calls.pidfd_open = [](pid_t, unsigned) { return errno = EMFILE, -1; };
  calls.readlink = [](const char*, char*, size_t) -> ssize_t { return errno = EACCES, -1; };
  const PlatCalls* before = plat_calls_replace(&calls);
  PlatObjectHandle h = plat_process_open(plat_process_current_id());
  uint32_t error = plat_last_error();
  bool self_running = plat_process_exists(plat_process_current_id());
  plat_calls_replace(before);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_TRUE(self_running);
}

TEST(Process, StandardHandlesAreTheOnesGiven) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  PlatSpawnOptions opt;
  opt.std_fds[1] = out[1];
  std::vector<std::string> argv = {"echo", "hello there"};
  PlatObjectHandle h = plat_process_spawn("echo", argv, &opt, nullptr);  // found along PATH
  ASSERT_NE(h, nullptr);
  ::close(out[1]);
  char buf[64] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello there\n");
  EXPECT_EQ(plat_wait(h, 5000), WAIT_OBJECT_0);
  ::close(out[0]);
  plat_close_handle(h);
}

TEST(Process, InheritableDescriptorsOfTheCallerStayBehind) {
  // A descriptor without close-on-exec, as a process may get one from its
  // own parent.
  const int stray = ::fcntl(0, F_DUPFD, 20);
  ASSERT_GE(stray, 20);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  PlatSpawnOptions opt;
  opt.std_fds[1] = out[1];
  std::vector<std::string> argv = {"ls", "/proc/self/fd"};
  PlatObjectHandle h = plat_process_spawn("ls", argv, &opt, nullptr);
  ASSERT_NE(h, nullptr);
  ::close(out[1]);
  std::string listed;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(plat_wait(h, 5000), WAIT_OBJECT_0);
  ::close(out[0]);
  ::close(stray);
  plat_close_handle(h);
  // ls itself lists the folder through one descriptor of its own (3).
  EXPECT_EQ(listed, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace vorn::plat
