// Building a unique index over one million records of a version-6 old-format
// table three ways: the bulk build (slot 13, the full rebuild: one pass over
// the records, the key records sorted, full leaves written left to right),
// the same index built key by key (each record's key inserted into the tree,
// as additions do), and SQLite's CREATE INDEX over a table of the same rows.
//
// Records of 32 bytes with an 8-byte key at positions 2-9 in a scattered
// order; 20,000 records when VORN_BENCH_SMOKE=1. The records are written
// once before the runs; each run builds the index from an empty one.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_layout.h"

namespace {

using namespace vorn;

constexpr int32_t kRecordLength = 32;
constexpr int32_t kKeyLength = 8;
constexpr uint32_t kKeyAt = 1;  // position 2

bool smoke() {
  const char* s = std::getenv("VORN_BENCH_SMOKE");
  return s != nullptr && std::strcmp(s, "1") == 0;
}
uint32_t records() { return smoke() ? 20000u : 1000000u; }

void key_of(uint32_t i, uint8_t* out) {
  char k[16];
  std::snprintf(k, sizeof k, "%08u", (i * 2654435761u) % 100000000u);
  std::memcpy(out, k, kKeyLength);
}

void hput(VdbTable* t, int entry, int width, uint32_t v) { put_be(t->old_header + (*t->old_layout)[entry], v, width); }

// The open table (mode 'X', left open for the run) holding every record.
struct Table {
  VdbTable* t = nullptr;
  ~Table() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    heap_free(t->rowid_bytes);
    delete t;
  }
};

Table& table() {
  static Table made;
  if (made.t != nullptr) return made;
  made.t = new VdbTable{};
  VdbTable* t = made.t;
  t->state = kVdbStateFresh;
  uint8_t spec[kOldSpecSize] = {'N'};
  put_be(spec + kOldSpecParts, kKeyAt + 1, 2);
  spec[kOldSpecParts + 2] = kKeyLength;
  const uint32_t n = records();
  if (table_file_create(t, "/bulk.vdb", static_cast<int32_t>(n), kRecordLength, spec, kOldSpecSize, 8, 50, 1,
                        kOldCreateVersionLarge, nullptr, 0, 1, 0) != kStatusOk) {
    std::abort();
  }
  constexpr uint32_t kBatch = 4096;
  std::vector<uint8_t> batch(size_t{kBatch} * kRecordLength, 'x');
  for (uint32_t first = 1; first <= n; first += kBatch) {
    const uint32_t count = std::min(kBatch, n - first + 1);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* r = batch.data() + size_t{i} * kRecordLength;
      r[0] = 0;
      key_of(first + i, r + kKeyAt);
    }
    int32_t done = static_cast<int32_t>(count);
    if (t->ops->vdb_op_write_batch(t, RowId{0, first}, &done, batch.data(),
                                   static_cast<int32_t>(count * kRecordLength)) != kStatusOk) {
      std::abort();
    }
  }
  return made;
}

// Leaves the table with every record and an empty index (one empty leaf),
// through a rebuild over no records.
void empty_index(VdbTable* t) {
  const int rw = t->file_rowid_width;
  if (t->ops->vdb_op_load_header(t, 1, 0) != kStatusOk) std::abort();
  const uint32_t next = records() + 1;
  hput(t, kOldLayNextRecord, rw, 1);
  if (vdb_old_write_header(t) != kStatusOk) std::abort();
  if (t->ops->vdb_op_rebuild_indexes(t, 1, 0, 0, 0) != kStatusOk) std::abort();
  hput(t, kOldLayNextRecord, rw, next);
  hput(t, kOldLayLiveRecords, rw, records());
  hput(t, kOldLayFreeRecordHead, rw, 0);
  if (vdb_old_write_header(t) != kStatusOk) std::abort();
  t->ops->vdb_op_end_update(t, 0);
}

void BM_OldBulkBuild(benchmark::State& state) {
  VdbTable* t = table().t;
  for (auto _ : state) {
    state.PauseTiming();
    empty_index(t);
    state.ResumeTiming();
    if (t->ops->vdb_op_rebuild_indexes(t, 1, 0, 64, 0) != kStatusOk) std::abort();
    t->ops->vdb_op_end_update(t, 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records());
}

void BM_OldKeyByKeyBuild(benchmark::State& state) {
  VdbTable* t = table().t;
  for (auto _ : state) {
    state.PauseTiming();
    empty_index(t);
    state.ResumeTiming();
    if (t->ops->vdb_op_load_header(t, 1, 0) != kStatusOk) std::abort();
    t->index_desc = t->old_header + kOldDescriptors;
    uint8_t record[kRecordLength];
    uint8_t key[kKeyLength];
    for (uint32_t d = 1; d <= records(); ++d) {
      if (vdb_old_read_record(t, RowId{0, d}, record, kRecordLength, 1, 0, nullptr, 0) != kStatusOk) std::abort();
      const RowId id{0, d};
      if (vdb_old_key_build(t, key, record, kRecordLength, 0, &id) != kStatusOk) std::abort();
      if (vdb_old_key_insert(t, key, d) != kStatusOk) std::abort();
    }
    if (vdb_old_write_header(t) != kStatusOk) std::abort();
    t->ops->vdb_op_end_update(t, 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records());
}

// The same rows in SQLite: CREATE INDEX on the key column, the index dropped
// again between runs.
void BM_SqliteCreateIndex(benchmark::State& state) {
  sqlite3* db = nullptr;
  const std::string path = bench::native_path("/bulk.db");
  std::remove(path.c_str());
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "CREATE TABLE r(k BLOB, v BLOB); BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO r(k, v) VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
  uint8_t filler[kRecordLength - kKeyLength - 1];
  std::memset(filler, 'x', sizeof filler);
  for (uint32_t d = 1; d <= records(); ++d) {
    uint8_t key[kKeyLength];
    key_of(d, key);
    sqlite3_bind_blob(insert, 1, key, kKeyLength, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, filler, sizeof filler, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DROP INDEX IF EXISTS rk", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    if (sqlite3_exec(db, "CREATE UNIQUE INDEX rk ON r(k)", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records());
}

BENCHMARK(BM_OldBulkBuild)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OldKeyByKeyBuild)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

VORN_BENCH_RATIO_MAIN(
    {"BM_OldBulkBuild", "BM_OldKeyByKeyBuild",
     "unique index over every record, no fsync: the bulk build vs the same index key by key (each key's "
     "insertion as additions make it)"},
    {"BM_OldBulkBuild", "BM_SqliteCreateIndex",
     "unique index over every record of a table in a file, no fsync, no journal: ours (the bulk build) vs SQLite "
     "CREATE UNIQUE INDEX (synchronous=OFF, journal_mode=OFF, default page cache)"})
