// A named mutex under a storm of SIGKILLs: eight processes contend for it,
// and every 3 ms one of them, chosen at random, is killed wherever it is (as
// holder, as waiter, inside the section the mutex guards) and replaced by a
// fresh one (the next kill waits for the replacement's fork, which in a
// sanitizer build takes longer than 3 ms). The mutex must never wedge, and
// the count kept under it must stay exact.
//
// The guarded state carries a journal: before a section changes the counter
// and its own tally it records their old values; whoever takes the mutex as
// abandoned rolls an unfinished section back. So the counter must always equal
// the sum of the tallies (the sections that finished), and a section entered
// normally must never find a journal open or another holder inside.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

constexpr int kWorkers = 8;
constexpr auto kStormLength = std::chrono::seconds(30);
constexpr auto kKillInterval = std::chrono::milliseconds(3);
// No finished section for this long while workers run: the mutex is wedged.
constexpr auto kWedged = std::chrono::seconds(5);
constexpr const char* kMutexName = "Global\\storm_mutex";
constexpr const char* kSectionName = "Global\\storm_state";

// The guarded state, in a shared section.
struct Guarded {
  std::atomic<uint64_t> counter;
  std::atomic<uint64_t> tally[kWorkers];
  std::atomic<int32_t> holder;  // process inside the section; 0: none
  std::atomic<uint32_t> journal_open;
  std::atomic<uint32_t> journal_worker;
  std::atomic<uint64_t> journal_counter;
  std::atomic<uint64_t> journal_tally;
  std::atomic<uint64_t> violations;  // sections that found the state broken
  std::atomic<uint64_t> abandoned;   // takes that reported WAIT_ABANDONED
};

uint64_t tally_sum(const Guarded& g) {
  uint64_t sum = 0;
  for (const auto& t : g.tally) sum += t.load();
  return sum;
}

// After taking the mutex (result r): undoes a section cut short by a kill and
// checks that nothing else is wrong. Returns false on a broken state.
bool enter(Guarded& g, uint32_t r) {
  bool ok = true;
  if (r == WAIT_ABANDONED) {
    g.abandoned.fetch_add(1);
    if (g.journal_open.load() != 0) {
      g.counter.store(g.journal_counter.load());
      g.tally[g.journal_worker.load()].store(g.journal_tally.load());
      g.journal_open.store(0);
    }
    g.holder.store(0);
  } else if (g.journal_open.load() != 0 || g.holder.load() != 0) {
    ok = false;  // someone else is (or was left) inside without abandoning
  }
  if (g.counter.load() != tally_sum(g)) ok = false;
  if (!ok) g.violations.fetch_add(1);
  return ok;
}

// One section: counter and own tally go up by one, under the journal.
void section(Guarded& g, int worker) {
  g.holder.store(static_cast<int32_t>(::getpid()));
  g.journal_worker.store(static_cast<uint32_t>(worker));
  g.journal_counter.store(g.counter.load());
  g.journal_tally.store(g.tally[worker].load());
  g.journal_open.store(1);
  uint64_t c = g.counter.load();  // a separate read and write: overlapping sections would lose updates
  g.counter.store(c + 1);
  g.tally[worker].fetch_add(1);
  g.journal_open.store(0);
  g.holder.store(0);
}

// A worker: takes the mutex (opened anew, so it holds its own handle) and runs
// sections until it is killed.
int worker_main(Guarded* g, int worker) {
  PlatObjectHandle m = plat_mutex_create(kMutexName, false, false);
  if (m == nullptr) return 2;
  for (;;) {
    uint32_t r = plat_wait(m, 20000);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return 3;
    enter(*g, r);
    section(*g, worker);
    if (!plat_mutex_release(m)) return 4;
  }
}

uint64_t seed_from_environment() {
  const char* s = std::getenv("VORN_TEST_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : static_cast<uint64_t>(::time(nullptr));
}

// Runs the storm in a fresh process (so that no handle or doorbell of the
// test process is shared with the forked workers). Exit 0 when the mutex
// never wedged and the count is exact; 10 wedged, 11 broken sections seen, 12
// final count wrong, 13 the final take failed, 2 set-up failed.
VORN_TEST_CHILD(kobj_storm_driver) {
  const uint64_t seed = seed_from_environment();
  std::fprintf(stderr, "kill storm: VORN_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  PlatObjectHandle s = plat_section_create(kSectionName, sizeof(Guarded), false);
  PlatObjectHandle m = plat_mutex_create(kMutexName, false, false);
  if (s == nullptr || m == nullptr) return 2;
  auto* g = static_cast<Guarded*>(plat_section_map(s, nullptr));
  if (g == nullptr) return 2;
  std::vector<test::Child> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(test::fork_child([g, i] { return worker_main(g, i); }));

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + kStormLength;
  auto last_progress = Clock::now();
  uint64_t last_counter = g->counter.load();
  uint64_t kills = 0;
  int rc = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(kKillInterval);
    int victim = static_cast<int>(rng() % kWorkers);
    workers[victim].kill();
    workers[victim].wait();
    ++kills;
    workers[victim] = test::fork_child([g, victim] { return worker_main(g, victim); });
    uint64_t c = g->counter.load();
    if (c != last_counter) {
      last_counter = c;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kWedged) {
      std::fprintf(stderr, "wedged at counter %llu after %llu kills\n", static_cast<unsigned long long>(c),
                   static_cast<unsigned long long>(kills));
      rc = 10;
      break;
    }
  }
  for (auto& w : workers) w.kill();  // all at once, wherever they are
  for (auto& w : workers) w.wait();
  uint32_t r = plat_wait(m, 5000);
  bool taken = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  if (taken) enter(*g, r);
  std::fprintf(stderr, "%llu kills, %llu sections, %llu abandoned takes, %llu broken\n",
               static_cast<unsigned long long>(kills), static_cast<unsigned long long>(g->counter.load()),
               static_cast<unsigned long long>(g->abandoned.load()),
               static_cast<unsigned long long>(g->violations.load()));
  if (rc == 0 && !taken) rc = 13;
  if (rc == 0 && g->violations.load() != 0) rc = 11;
  if (rc == 0 && g->counter.load() != tally_sum(*g)) rc = 12;
  if (taken) plat_mutex_release(m);
  plat_section_unmap(g);
  plat_close_handle(m);
  plat_close_handle(s);
  return rc;
}

TEST(LongKernelObjectStorm, MutexUnderAKillEveryFewMillisecondsNeverWedgesAndItsCountStaysExact) {
  test::TempDir root(true);
  EXPECT_EQ(test::spawn_child("kobj_storm_driver").wait(), 0);
}

}  // namespace
}  // namespace vorn::plat
