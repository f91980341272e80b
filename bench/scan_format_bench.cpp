// A scan of every row of a table in the order the rows lie in the file,
// through the sequential read a SQL table scan makes (slot 7, restarted at
// the first record, then read until it ends), of the same rows stored in a
// type-7 table and in an old-format (version 6) table: the type-7 scan is
// measured against the old-format one.
//
// The rows: 100,000 (VORN_SCAN_BENCH_ROWS sets another number, as 1,000,000;
// 10,000 with VORN_BENCH_SMOKE=1) records of 33 bytes, the SQL benchmark's:
// the live mark, then ID, GRP and VAL (4-byte integers) and a 20-character
// label. Each table has an index on ID and receives the same records in the
// same order, one at a time (slot 11), so that both hold them in that order.
//
// The guarantee both sides give: each handle is opened once for shared
// writing, as a database connection keeps a table open across its
// statements, and every scan reads the file as it is now (other processes'
// writes are seen); every record is copied into the caller's buffer and one
// of its values summed; caches are warm (each scan runs once before it is
// timed; both read through the operating system's cache: the type-7 table
// through its mapping, the old format through its read-ahead).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/bench_table.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"

namespace {

using namespace vorn;

constexpr int32_t kRecord = 33;
constexpr uint32_t kIdAt = 1;

uint32_t rows() {
  if (bench::smoke_run()) return 10000;
  const char* n = std::getenv("VORN_SCAN_BENCH_ROWS");
  const long v = n != nullptr ? std::strtol(n, nullptr, 10) : 0;
  return v >= 1000 && v <= 10000000 ? static_cast<uint32_t>(v) : 100000;
}

// Record i: IDs in a scattered order (7919 is prime to every size here),
// GRP and VAL spread by multiplicative hashes.
void record_of(uint32_t i, uint32_t n, uint8_t* out) {
  const uint32_t id = static_cast<uint32_t>((uint64_t{i} * 7919 + 13) % n);
  out[0] = 0;
  put_be(out + kIdAt, id, 4);
  put_be(out + 5, static_cast<uint32_t>((uint64_t{id} * 2654435761u >> 7) % 1000), 4);
  put_be(out + 9, static_cast<uint32_t>((uint64_t{id} * 40503u + 7) % 100000), 4);
  std::memset(out + 13, ' ', 20);
  char label[21];
  const int length = std::snprintf(label, sizeof label, "N%08u", id);
  std::memcpy(out + 13, label, static_cast<size_t>(length));
}

bool fill(VdbTable* t, uint32_t n) {
  uint8_t record[kRecord];
  for (uint32_t i = 0; i < n; ++i) {
    record_of(i, n, record);
    RowId id{};
    if (t->ops->vdb_op_add_record(t, ByteSpan{record, kRecord}, 0, &id) != kStatusOk) return false;
  }
  return true;
}

// The old-format table: version 6, its index on ID made at the creation.
bool old_create(const std::string& path, uint32_t n) {
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return false;
  uint8_t spec[kOldSpecSize] = {'N'};
  put_be(spec + kOldSpecParts, kIdAt + 1, 2);
  spec[kOldSpecParts + 2] = 4;
  const bool ok = table_file_create(t, path.c_str(), static_cast<int32_t>(n), kRecord, spec, kOldSpecSize, 8, 50, 1,
                                    kOldCreateVersionLarge, nullptr, 0, 1, 0) == kStatusOk &&
                  fill(t, n);
  bench::table_close(t);
  return ok;
}

bool t7_create(const std::string& path, uint32_t n) {
  if (!bench::table7_create(path, n, kRecord, kIdAt, 4)) return false;
  VdbTable* t = bench::table_open_writing(path);
  if (t == nullptr) return false;
  const bool ok = fill(t, n);
  bench::table_close(t);
  return ok;
}

// The table of a format, made at its first use and opened for the run.
VdbTable* table(bool old_format) {
  static VdbTable* tables[2] = {};
  VdbTable*& t = tables[old_format ? 1 : 0];
  if (t != nullptr) return t;
  const std::string path = old_format ? "/old.vdb" : "/t7.vdb";
  if (!(old_format ? old_create(path, rows()) : t7_create(path, rows()))) {
    std::fprintf(stderr, "%s: the table cannot be made\n", path.c_str());
    std::abort();
  }
  t = bench::table_open_writing(path);
  if (t == nullptr) std::abort();
  return t;
}

// One scan: the rows it read and the sum of their VAL.
uint64_t scan(VdbTable* t, uint64_t* sum) {
  uint8_t record[kRecord];
  uint64_t n = 0;
  for (int32_t restart = 1;; restart = 0) {
    if (t->ops->vdb_op_read_sequential(t, restart, record, nullptr) != kStatusOk) break;
    *sum += get_be(record + 9, 4);
    ++n;
  }
  return n;
}

void scan_bench(benchmark::State& state, bool old_format) {
  VdbTable* t = table(old_format);
  uint64_t sum = 0;
  if (scan(t, &sum) != rows()) {
    state.SkipWithError("the scan did not read every row");
    return;
  }
  for (auto _ : state) {
    uint64_t s = 0;
    benchmark::DoNotOptimize(scan(t, &s));
    if (s != sum) state.SkipWithError("the scans differ");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows());
}

void BM_Type7Scan(benchmark::State& s) { scan_bench(s, false); }
void BM_OldScan(benchmark::State& s) { scan_bench(s, true); }

BENCHMARK(BM_Type7Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OldScan)->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({{"BM_Type7Scan", "BM_OldScan",
                       "every row in file order through the sequential read (slot 7) a SQL scan makes: type-7 vs "
                       "old format (version 6), the same rows; both: handle open for shared writing, kept across "
                       "scans, every record copied out; warm caches"}})
