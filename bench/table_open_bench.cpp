// Opening and closing a type-7 table through vdb_table_open and slot 23 (the
// header read, the stored columns and default record loaded, a reader's
// bookkeeping) against opening, fstat-ing and closing the same file with raw
// system calls. The table is the generator's 8 KB-page table with the wide
// schema (171 columns).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_ratio.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace {

using namespace vorn;

const std::string kTable = "/t.vdb";

void put_table() {
  static const bool done = [] {
    std::filesystem::copy_file(std::string(VORN_STORAGE_FIXTURES) + "/t7_wide_8k.vdb",
                               vorn::bench::native_path(kTable), std::filesystem::copy_options::overwrite_existing);
    return true;
  }();
  (void)done;
}

void BM_TableOpenClose(benchmark::State& state) {
  put_table();
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) std::abort();
  for (auto _ : state) {
    if (vdb_table_open(t, 'R', kTable.c_str(), 32766, 0, 0) != kStatusOk) std::abort();
    benchmark::DoNotOptimize(t->column_count);
    if (t->ops->vdb_op_close(t) != kStatusOk) std::abort();
  }
  vdb_table_free(t);
}

void BM_RawOpenClose(benchmark::State& state) {
  put_table();
  const std::string path = vorn::bench::native_path(kTable);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    benchmark::DoNotOptimize(st.st_size);
    close(fd);
  }
}

BENCHMARK(BM_TableOpenClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawOpenClose)->Unit(benchmark::kMicrosecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_TableOpenClose", "BM_RawOpenClose"})
