// Waits that take a process handle among others, and a mutex whose owner and
// first waiter in line are processes that die.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/kobj/tests/kobj_children.h"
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

TEST(WaitWithAProcess, AnyReturnsTheIndexOfWhatWasSignalled) {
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

TEST(WaitWithAProcess, TimeOutsOnUnsignalledHandles) {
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

// Waits up to args[1] ms for the mutex args[0] and ends at once (holding it
// when it came): exit 0 for WAIT_OBJECT_0, 1 for WAIT_ABANDONED, 2 for
// WAIT_TIMEOUT, 3 otherwise.
VORN_TEST_CHILD(kobj_wait_mutex) {
  PlatObjectHandle m = plat_mutex_open(args[0].c_str());
  if (m == nullptr) return 4;
  uint32_t r = plat_wait(m, static_cast<uint32_t>(std::stoul(args[1])));
  _exit(r == WAIT_OBJECT_0 ? 0 : r == WAIT_ABANDONED ? 1 : r == WAIT_TIMEOUT ? 2 : 3);
}

// The owner and the first waiter in line both die (the waiter is not reaped,
// so its process id stays taken): the second waiter still finds the dead
// owner and takes the mutex as abandoned.
TEST(MutexOfDeadProcesses, AWaiterBehindADeadWaiterTakesTheMutexOfADeadOwner) {
  TempDir root(true);
  PlatObjectHandle held = plat_event_create("held", false, false, false);
  PlatObjectHandle m = plat_mutex_create("Global\\line", false, false);
  test::Child owner = spawn_child("kobj_hold_mutex", {"Global\\line", "hang"});
  ASSERT_EQ(plat_wait(held, 5000), WAIT_OBJECT_0);
  test::Child w1 = spawn_child("kobj_wait_mutex", {"Global\\line", "60000"});
  ASSERT_TRUE(until_waiting(m, 1));
  test::Child w2 = spawn_child("kobj_wait_mutex", {"Global\\line", "60000"});
  ASSERT_TRUE(until_waiting(m, 2));
  PlatObjectHandle w2_process = plat_process_open(static_cast<uint32_t>(w2.pid()));
  ASSERT_NE(w2_process, nullptr);
  w1.kill();
  owner.kill();
  EXPECT_EQ(plat_wait(w2_process, 10000), WAIT_OBJECT_0) << "the second waiter did not get the mutex";
  w2.kill();
  EXPECT_EQ(w2.wait(), 1);  // abandoned
  EXPECT_EQ(w1.wait(), 128 + 9);
  EXPECT_EQ(owner.wait(), 128 + 9);
  plat_close_handle(w2_process);
  plat_close_handle(m);
  plat_close_handle(held);
}

}  // namespace
}  // namespace vorn::plat
