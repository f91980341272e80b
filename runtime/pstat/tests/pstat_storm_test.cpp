// The process-status lock when every process contending for it dies at once:
// claimers that hold or wait for the lock are all killed together, and the
// next claim must still get the lock (the dead owner's lock is abandoned to
// it, and the dead waiters stand in nobody's way); and a burst of processes
// that all claim an entry at the same moment.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

constexpr int kTrials = 20;
constexpr int kClaimers = 24;
constexpr uint32_t kClaimDeadlineMs = 5000;
constexpr const char* kStartedName = "Global\\pstat_storm_started";

// Claims an entry, counts itself as started, then takes and leaves the lock
// until it is killed.
int claimer_main(std::atomic<uint32_t>* started) {
  const uint32_t self = plat::plat_process_current_id();
  if (pstat_claim_partition() < 1) return 2;
  started->fetch_add(1);
  for (;;) {
    if (pstat_lock(self) != 1) return 3;
    pstat_unlock();
  }
}

// One more claim after the storm: exit 0 when it got an entry.
int last_claim_main() { return pstat_claim_partition() >= 1 ? 0 : 2; }

// Runs the trials in a fresh process that keeps the lock object open (as a
// long-lived process does) and forks the claimers. Exit 0 when every last
// claim came through; 10 when one hung; 11 claimers did not start; 2 set-up.
VORN_TEST_CHILD(pstat_storm_driver) {
  char name[kPstatNameSize];
  if (object_name(name, sizeof name, kPstatMutexName, "Global\\", 7) == 0) return 2;
  plat::PlatObjectHandle lock_object = plat::plat_mutex_create(name, false, false);
  plat::PlatObjectHandle s = plat::plat_section_create(kStartedName, sizeof(std::atomic<uint32_t>), false);
  if (lock_object == nullptr || s == nullptr) return 2;
  auto* started = static_cast<std::atomic<uint32_t>*>(plat::plat_section_map(s, nullptr));
  if (started == nullptr) return 2;
  int rc = 0;
  for (int trial = 0; trial < kTrials && rc == 0; ++trial) {
    started->store(0);
    std::vector<test::Child> claimers;
    for (int i = 0; i < kClaimers; ++i) claimers.push_back(test::fork_child([started] { return claimer_main(started); }));
    if (!test::wait_until([&] { return started->load() == kClaimers; }, std::chrono::seconds(20))) rc = 11;
    for (auto& c : claimers) c.kill();  // all at once
    for (auto& c : claimers) c.wait();
    if (rc != 0) break;
    test::Child last = test::fork_child(last_claim_main);
    plat::PlatObjectHandle h = plat::plat_process_open(static_cast<uint32_t>(last.pid()));
    if (h == nullptr || plat::plat_wait(h, kClaimDeadlineMs) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "trial %d: the claim after the storm hung\n", trial);
      rc = 10;
    } else if (last.wait() != 0) {
      rc = 12;
    }
    plat::plat_close_handle(h);
  }
  plat::plat_section_unmap(started);
  plat::plat_close_handle(s);
  plat::plat_close_handle(lock_object);
  return rc;
}

TEST(LongPstatLockStorm, AClaimAfterEveryContenderWasKilledAtOnceGetsTheLock) {
  test::TempDir root(true);
  test::EnvVar size("VORN_PSTAT_SIZE", "64");
  EXPECT_EQ(test::spawn_child("pstat_storm_driver").wait(), 0);
}

constexpr int kBurst = 200;
// The accounts of the burst: kBurst user ids from here, each a member of
// the object group alone.
constexpr uid_t kFirstAccount = 41000;
constexpr gid_t kObjectGroup = 4343;
constexpr int kAccessDelayMs = 500;

// Forks kBurst claimers, each of an account of its own in the object group
// (as the sessions of many users are), that attach to the segment, wait
// together at a gate (a pipe whose writing end closes), then all take the
// lock and claim an entry at once, report their numbers and stay alive
// until the second gate opens. The lock's object is made by the first of
// them (a watcher holds the segment, as a console does, but not the lock).
// Exit 0 when every claimer got an entry of its own; 10 when one got none
// (the numbers on the standard error); 11 when they did not all report; 2
// set-up.
VORN_TEST_CHILD(pstat_burst_driver) {
  // The platform's run folder, as the system's start leaves it.
  plat::PlatObjectHandle folder_maker = plat::plat_event_create("Global\\pstat_burst_folder", true, false, true);
  if (folder_maker == nullptr) return 2;
  plat::plat_close_handle(folder_maker);
  int start[2];
  int leave[2];
  int ready[2];
  if (::pipe(start) != 0 || ::pipe(leave) != 0 || ::pipe(ready) != 0) return 2;
  // A watcher holds the segment (as a console does) but not the lock's
  // object, which the first claimer of the burst then makes anew.
  test::Child watcher = test::fork_child([&] {
    ::close(start[1]);
    ::close(leave[1]);
    ::close(ready[0]);
    const bool attached = pstat_attach(nullptr) == 0;
    pstat_close_objects();
    ::close(ready[1]);
    char c;
    while (::read(leave[0], &c, 1) > 0) {
    }
    return attached ? 0 : 2;
  });
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) > 0) {
  }
  test::Pipe results;
  std::vector<test::Child> claimers;
  for (int i = 0; i < kBurst; ++i) {
    claimers.push_back(test::fork_child([&, i] {
      ::close(start[1]);
      ::close(leave[1]);
      const gid_t groups[] = {kObjectGroup};
      if (::setgroups(1, groups) != 0 || ::setgid(kObjectGroup) != 0 ||
          ::setuid(kFirstAccount + static_cast<uid_t>(i)) != 0)
        return 2;
      pstat_read_ids();
      if (pstat_attach(nullptr) != 0) return 3;
      // Setting a new file's access takes a while, as on a loaded machine:
      // the claimers meet the lock's object while its maker gives it its
      // group and mode.
      static plat::PlatCalls slow_access = plat::plat_calls_real();
      slow_access.fchmod = [](int fd, mode_t mode) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAccessDelayMs));
        return plat::plat_calls_real().fchmod(fd, mode);
      };
      const plat::PlatCalls* before = plat::plat_calls_replace(&slow_access);
      char byte;
      while (::read(start[0], &byte, 1) > 0) {
      }
      // The claim itself, under the lock, as pstat_claim_partition makes it;
      // only the lock's object is slow to make (a claim slowed as well would
      // hold the others past the lock's time limit).
      const uint32_t self = plat::plat_process_current_id();
      int n = -1;
      const int locked = pstat_lock(self);
      plat::plat_calls_replace(before);
      if (locked == 1) {
        n = pstat_claim_partition_for(self);
        pstat_unlock();
      }
      if (n < 1) std::fprintf(stderr, "claim: locked %d, error %u\n", locked, plat::plat_last_error());
      results.send(std::to_string(n) + "\n");
      while (::read(leave[0], &byte, 1) > 0) {
      }
      return 0;
    }));
  }
  ::close(start[0]);
  ::close(leave[0]);
  ::close(start[1]);  // the gate opens: every claimer claims at once
  std::string got;
  const bool all = test::wait_until(
      [&] {
        got += results.take();
        return std::count(got.begin(), got.end(), '\n') == kBurst;
      },
      std::chrono::seconds(120));
  ::close(leave[1]);
  for (test::Child& claimer : claimers) claimer.wait();
  if (watcher.wait() != 0) return 2;
  if (!all) return 11;
  std::set<int> numbers;
  int failed = 0;
  for (size_t at = 0; at < got.size();) {
    const size_t end = got.find('\n', at);
    const int n = std::atoi(got.substr(at, end - at).c_str());
    if (n < 1 || !numbers.insert(n).second) ++failed;
    at = end + 1;
  }
  if (failed != 0) std::fprintf(stderr, "%d of %d claims got no entry of their own: %s\n", failed, kBurst, got.c_str());
  return failed == 0 ? 0 : 10;
}

// 200 processes of 200 accounts, all in the object group, claiming at once
// an entry of a table of 512: every one gets the lock and an entry of its
// own. (The lock's object, made by one of them, must be open to the others
// from the moment it has its name.)
TEST(LongPstatBurst, TwoHundredProcessesOfManyAccountsClaimingAtOnceEachGetAnEntryOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting processes of other accounts needs root";
  test::TempDir root(true);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  test::EnvVar size("VORN_PSTAT_SIZE", "512");
  test::EnvVar group("VORN_OBJECT_GROUP", std::to_string(kObjectGroup).c_str());
  EXPECT_EQ(test::spawn_child("pstat_burst_driver").wait(), 0);
}

}  // namespace
}  // namespace vorn
