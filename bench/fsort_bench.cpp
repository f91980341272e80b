// The external sort of a work file of 16-byte records with a budget of an
// eighth of the file (eight runs and a merge), against reading the same file
// whole, sorting it in memory with qsort and writing it back. Two million
// records by default; 20,000 when VORN_BENCH_SMOKE=1.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/chan/channel.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_fsort.h"

namespace {

using namespace vorn;

constexpr int32_t kLength = 16;

// Only the exact value "1" selects the small run; any other setting keeps the full two million
// records.
int32_t records() {
  const char* smoke = std::getenv("VORN_BENCH_SMOKE");
  return (smoke != nullptr && std::strcmp(smoke, "1") == 0) ? 20000 : 2000000;
}

// Built on the first call and then shared, so both benchmarks sort the same bytes; the fixed seed
// repeats them from run to run.
const std::string& input() {
  static const std::string bytes = [] {
    std::mt19937_64 rng(42);
    std::string b(static_cast<size_t>(records()) * kLength, '\0');
    // Two 8-byte draws fill one record, and the length is a multiple of 16, so no tail stays zero.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return bytes;
}

// The caller must close the returned channel. On null the error is already recorded in state, so
// callers just return.
Channel* fresh_work_file(benchmark::State& state) {
  Channel* work = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT, 0666, nullptr);
  if (work == nullptr) {
    state.SkipWithError("no temporary file");
    return nullptr;
  }
  const std::string& b = input();
  chan_pwrite(work, 0, b.data(), b.size());
  return work;
}

int compare(const void* a, const void* b, void*) { return std::memcmp(a, b, kLength); }

void BM_Fsort(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Channel* work = fresh_work_file(state);
    if (work == nullptr) return;
    state.ResumeTiming();
    Channel* merge = nullptr;
    void* memory = nullptr;
    // Dividing first keeps the budget a whole number of records: 2,000,000 / 8 * 16 = 4,000,000
    // bytes for a 32,000,000-byte file.
    StatusCode st = fsort_records(kLength, 0, work, &merge, &memory, records() / 8 * kLength);
    chan_close(merge);
    vm_free_accounted(memory);
    // Releasing the merge channel and memory was timed; closing the input is not.
    state.PauseTiming();
    chan_close(work);
    if (st != kStatusOk) state.SkipWithError("sort failed");
    state.ResumeTiming();
  }
}

void BM_InMemorySort(benchmark::State& state) {
  std::string buffer(input().size(), '\0');
  for (auto _ : state) {
    state.PauseTiming();
    // The write-back below leaves the file sorted, so each iteration needs a new unsorted one.
    Channel* work = fresh_work_file(state);
    if (work == nullptr) return;
    state.ResumeTiming();
    chan_pread(work, 0, buffer.data(), buffer.size());
    qsort_r(buffer.data(), buffer.size() / kLength, kLength, compare, nullptr);
    chan_pwrite(work, 0, buffer.data(), buffer.size());
    state.PauseTiming();
    chan_close(work);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Fsort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InMemorySort)->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_Fsort", "BM_InMemorySort"})
