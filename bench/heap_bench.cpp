// heap_alloc / heap_free through the run-time table against plain malloc/free.
// The ratio of the two timings is the cost of the dispatch.
#include "bench/bench_ratio.h"

#include <cstdlib>

#include "runtime/base/heap.h"

namespace {

void BM_HeapAllocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = vorn::heap_alloc(size);
    benchmark::DoNotOptimize(p);
    vorn::heap_free(p);
  }
}

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(BM_HeapAllocFree)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_HeapAllocFree", "BM_MallocFree"})
