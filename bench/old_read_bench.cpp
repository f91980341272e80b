// Sequential read of every record of a version-6 old-format table through the
// engine's record slot, against reading the same bytes with raw read(2), one
// record a call. One million 32-byte records by default; 10,000 when
// VORN_BENCH_SMOKE=1. The file is made from an empty version-6 header and
// grown to its row count by the engine's own growth (slot 12).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/chan/channel.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_lock.h"
#include "storage/old/vdb_old.h"

namespace {

using namespace vorn;

constexpr uint16_t kRecordLength = 32;

uint32_t rows() {
  const char* smoke = getenv("VORN_BENCH_SMOKE");
  return (smoke != nullptr && std::strcmp(smoke, "1") == 0) ? 10000u : 1000000u;
}

// The table, in the run's platform root: its library path, and its native
// path for the reference.
const std::string kTable = "/t.vdb";

// A handle opened as the table open does it for the old formats.
VdbTable* open_table(const std::string& path, char mode) {
  VdbTable* t = new VdbTable{};
  vdb_old_set_ops(t);
  t->mode = mode;
  t->partition = 1;
  t->state = kVdbStateFresh;
  t->header_length = static_cast<int16_t>(kOld6HeaderLength);
  t->old_header = static_cast<uint8_t*>(heap_alloc(kOld6HeaderLength + kOldHeaderReadExtra));
  t->channel = chan_open(path.c_str(), (mode == 'R' ? CHAN_O_RDONLY : CHAN_O_RDWR) | CHAN_O_BINARY, 0, nullptr);
  if (t->old_header == nullptr || t->channel == nullptr) std::abort();
  if (mode != 'R' && vdb_old_lock_header(t) != kStatusOk) std::abort();
  if (vdb_old_read_header(t, true) != kStatusOk || vdb_old_parse_header(t) != kStatusOk) std::abort();
  return t;
}

void close_table(VdbTable* t) {
  vdb_old_partition_leave(t);
  chan_close(t->channel);
  heap_free(t->old_header);
  heap_free(t->extents);
  heap_free(t->rowid_bytes);
  delete t;
}

// An empty version-6 table (no indexes, no records), grown to n rows by the
// engine, its records filled with a pattern. Returns the data area's offset.
uint64_t make_table(const std::string& path, uint32_t n) {
  VdbOldHeader h;
  h.magic = kOldMagicLetter;
  h.version = kOldVersionLarge;
  h.record_length = kRecordLength;
  h.block_size_byte = 2;
  h.fill_percent = 50;
  h.index_extent_count = 1;
  h.data_extent_count = 1;
  h.next_record = 1;
  std::vector<uint8_t> control(kOld6ControlSize + 512, 0);
  if (vdb_old_header_encode(h, control.data(), kOld6HeaderLength) != kStatusOk) std::abort();
  VdbOldExtentSet x;
  x.items[0] = {1, 0, kOld6ControlSize};
  x.items[1] = {1, 0, kOld6ControlSize + 512};
  x.index_count = x.data_count = 1;
  if (vdb_old_extents_encode(x, control.data() + kOld6ExtentTables, 2 * kOldExtentEntrySize) != kStatusOk) {
    std::abort();
  }
  int fd = open(vorn::bench::native_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, control.data(), control.size()) != static_cast<ssize_t>(control.size())) std::abort();
  close(fd);

  VdbTable* t = open_table(path, 'W');
  if (t->ops->vdb_op_grow_rows(t, n, kOldGrowInPlace) != kStatusOk) std::abort();
  const uint64_t base = t->extents->data()[0].base;
  std::vector<uint8_t> records(size_t{n} * kRecordLength);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>('A' + i % 26);
  if (chan_pwrite(t->channel, base, records.data(), records.size()) != static_cast<long>(records.size())) std::abort();
  close_table(t);
  return base;
}

uint64_t table(uint32_t n) {
  static uint64_t base = make_table(kTable, n);
  return base;
}

void BM_OldRecordRead(benchmark::State& state) {
  const uint32_t n = rows();
  table(n);
  uint8_t record[kRecordLength];
  for (auto _ : state) {
    VdbTable* t = open_table(kTable, 'R');
    uint64_t sum = 0;
    for (uint32_t r = 1; r <= n; ++r) {
      if (t->ops->vdb_op_read_record(t, RowId{0, r}, record, kRecordLength, 0, 0, nullptr, 0) != kStatusOk) {
        std::abort();
      }
      sum += record[0];
    }
    benchmark::DoNotOptimize(sum);
    close_table(t);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_RawRecordRead(benchmark::State& state) {
  const uint32_t n = rows();
  const uint64_t base = table(n);
  uint8_t record[kRecordLength];
  for (auto _ : state) {
    int fd = open(vorn::bench::native_path(kTable).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || lseek(fd, static_cast<off_t>(base), SEEK_SET) < 0) std::abort();
    uint64_t sum = 0;
    for (uint32_t r = 1; r <= n; ++r) {
      if (read(fd, record, kRecordLength) != kRecordLength) std::abort();
      sum += record[0];
    }
    benchmark::DoNotOptimize(sum);
    close(fd);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(BM_OldRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRecordRead)->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_OldRecordRead", "BM_RawRecordRead"})
