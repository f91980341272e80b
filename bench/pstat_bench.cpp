// The process-status segment: the cost of pstat_lock / pstat_unlock (a named
// kernel mutex plus the change event set at every outermost unlock) against a
// bare robust process-shared pthread mutex, and the cost of claiming the last
// free entry of a full table (each owner's process is asked about once per
// scan; here one process owns them all) against claiming the first.
//
// N is 32767 entries; VORN_BENCH_SMOKE=1 makes it 64.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_ratio.h"
#include "platform/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"

namespace {

using namespace vorn;

uint32_t partitions() {
  const char* smoke = std::getenv("VORN_BENCH_SMOKE");
  return smoke != nullptr && smoke[0] == '1' ? 64 : 32767;
}

void detach() {
  pstat_detach();
  pstat_close_objects();
}

// Attaches once, in the run's platform root, a segment of N entries.
bool attach_once() {
  static bool ok = [] {
    std::atexit(detach);
    PstatOptions opts{};
    put_le(opts.bytes + kPstatHdrEntryCount, partitions(), 4);
    return pstat_attach(&opts) == 0 && pstat_layout().partitions == partitions();
  }();
  return ok;
}

void BM_PstatLockUnlock(benchmark::State& state) {
  if (!attach_once()) {
    state.SkipWithError("no segment");
    return;
  }
  const uint32_t self = plat::plat_process_current_id();
  for (auto _ : state) {
    pstat_lock(self);
    pstat_unlock();
  }
}

void BM_RawRobustMutex(benchmark::State& state) {
  void* mem = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  auto* m = static_cast<pthread_mutex_t*>(mem);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  for (auto _ : state) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
    pthread_mutex_unlock(m);
  }
  pthread_mutex_destroy(m);
  ::munmap(mem, sizeof(pthread_mutex_t));
}

// Marks entries from..to as owned by this (running) process.
void own_entries(uint32_t from, uint32_t to) {
  const uint32_t self = plat::plat_process_current_id();
  for (uint32_t n = from; n <= to; ++n) {
    uint8_t* e = pstat_entry(static_cast<int>(n));
    e[kPeMark] = kPeMarkOwned;
    put_le(e + kPePid, self, 4);
  }
}

void clear_entries() {
  std::memset(pstat_entry(1), 0, uint64_t{pstat_layout().partitions} * pstat_layout().entry_size);
}

void claim_loop(benchmark::State& state, int expected) {
  const uint32_t self = plat::plat_process_current_id();
  pstat_lock(self);
  for (auto _ : state) {
    int n = pstat_claim_partition_for(self);
    if (n != expected) {
      state.SkipWithError("unexpected entry");
      break;
    }
    pstat_entry(n)[kPeMark] = 0;
  }
  pstat_unlock();
}

void BM_ClaimFirstFree(benchmark::State& state) {
  if (!attach_once()) {
    state.SkipWithError("no segment");
    return;
  }
  clear_entries();
  claim_loop(state, static_cast<int>(partitions()));
}

void BM_ClaimLastFree(benchmark::State& state) {
  if (!attach_once()) {
    state.SkipWithError("no segment");
    return;
  }
  clear_entries();
  own_entries(2, partitions());
  claim_loop(state, 1);
  clear_entries();
}

BENCHMARK(BM_PstatLockUnlock);
BENCHMARK(BM_RawRobustMutex);
BENCHMARK(BM_ClaimFirstFree);
BENCHMARK(BM_ClaimLastFree);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_PstatLockUnlock", "BM_RawRobustMutex"}, {"BM_ClaimLastFree", "BM_ClaimFirstFree"})
