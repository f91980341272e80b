// Opening and closing a type-7 table through vdb_table_open and slot 23 (the
// header read, the stored columns and default record loaded, a reader's
// bookkeeping) against opening, fstat-ing and closing the same file with raw
// system calls; and opening the table, reading its first record in physical
// order and closing it, through a handle for one operation (which reads with
// pread) against one that maps the file. The table is the generator's 8
// KB-page table with the wide schema (171 columns); the file is in the
// operating system's cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Open, one record read, close; `once` makes the handle one for one
// operation.
void open_read_close(benchmark::State& state, bool once) {
  put_table();
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) std::abort();
  if (once) vdb_table_read_once(t);
  std::vector<uint8_t> record;
  for (auto _ : state) {
    if (vdb_table_open(t, 'R', kTable.c_str(), 32766, 0, 0) != kStatusOk) std::abort();
    record.resize(static_cast<size_t>(t->record_length));
    t->read_length = static_cast<int16_t>(t->record_length);
    RowId id{};
    if (t->ops->vdb_op_read_sequential(t, 1, record.data(), &id) != kStatusOk) std::abort();
    benchmark::DoNotOptimize(record.data());
    if (t->ops->vdb_op_close(t) != kStatusOk) std::abort();
  }
  vdb_table_free(t);
}

void BM_TableOpenReadOnceClose(benchmark::State& state) { open_read_close(state, true); }
void BM_TableOpenReadMappedClose(benchmark::State& state) { open_read_close(state, false); }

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
BENCHMARK(BM_TableOpenReadOnceClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableOpenReadMappedClose)->Unit(benchmark::kMicrosecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_TableOpenClose", "BM_RawOpenClose"},
                      {"BM_TableOpenReadOnceClose", "BM_TableOpenReadMappedClose",
                       "open, first record, close: pread against the file's mapping; file cached"})
