// The process-status lock when every process contending for it dies at once:
// claimers that hold or wait for the lock are all killed together, and the
// next claim must still get the lock (the dead owner's lock is abandoned to
// it, and the dead waiters stand in nobody's way).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/plat_kobj.h"
#include "platform/plat_process.h"
#include "platform/plat_wait.h"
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

}  // namespace
}  // namespace vorn
