// Type-7 records with one unique index against SQLite (a rowid table with a
// UNIQUE column), the same records in the same run: single-row inserts, then
// point reads by key in random order, every one an operation of its own.
// 100,000 rows; 2,000 when VORN_BENCH_SMOKE=1.
//
// Ours: a table of 64-byte records with a unique index on an 8-byte column,
// through the operation slots of one handle opened for writing (never
// reopened): each insert is slot 11 (header loaded under its lock, record,
// key, header written, update ended); each read is slot 0 (find the key) and
// slot 1 (read the record). Ours never forces data to the disk (no fsync): a
// write survives the process, not the machine; it keeps no journal and no
// page cache of its own (the operating system's).
//
// SQLite gets the same durability (synchronous=OFF), on one connection kept
// open with its statements prepared once; every insert and every read is its
// own transaction (autocommit): the inserts with the rollback journal, in
// WAL mode and with no journal (journal_mode=OFF, as ours keeps none), the
// reads with the rollback journal and in WAL mode. The reads run with a page cache that holds the whole table
// (cache_size); the inserts with SQLite's default cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#if VORN_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "bench/bench_ratio.h"
#include "bench/bench_table.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"

namespace {

using namespace vorn;

constexpr uint32_t kRecord = 64;
constexpr uint32_t kKeyAt = 1;  // 0-based; the key is 8 bytes
constexpr uint32_t kKey = 8;

uint32_t count() { return bench::smoke_run() ? 2000 : 100000; }

// Distinct random keys in insertion order, and the order of the reads.
const std::vector<uint64_t>& keys() {
  static const std::vector<uint64_t> k = [] {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> v(count());
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = (rng() << 20) | i;  // the low bits keep them distinct
    return v;
  }();
  return k;
}
const std::vector<uint32_t>& read_order() {
  static const std::vector<uint32_t> o = [] {
    std::vector<uint32_t> v(count());
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = i;
    std::shuffle(v.begin(), v.end(), std::mt19937(11));
    return v;
  }();
  return o;
}
void record(uint32_t i, uint8_t* out) {
  std::memset(out, 0, kRecord);
  put_be(out + kKeyAt, keys()[i] >> 32, 4);
  put_be(out + kKeyAt + 4, keys()[i] & 0xFFFFFFFFu, 4);
  for (uint32_t b = kKeyAt + kKey; b < kRecord; ++b) out[b] = static_cast<uint8_t>(i + b);
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// ---- Ours ---------------------------------------------------------------------------------

// A new table at path, closed again and opened for writing; null on failure.
VdbTable* vdb7_make(const std::string& path) {
  return bench::table7_create(path, count(), static_cast<int32_t>(kRecord), kKeyAt, kKey)
             ? bench::table_open_writing(path)
             : nullptr;
}
void vdb7_drop(VdbTable* t) { bench::table_close(t); }
bool vdb7_fill(VdbTable* t) {
  uint8_t r[kRecord];
  for (uint32_t i = 0; i < count(); ++i) {
    record(i, r);
    RowId id{};
    if (t->ops->vdb_op_add_record(t, ByteSpan{r, kRecord}, 0, &id) != kStatusOk) return false;
  }
  return true;
}
VdbTable* vdb7_filled() {
  static VdbTable* t = [] {
    VdbTable* made = vdb7_make("/filled.vdb");
    return made != nullptr && vdb7_fill(made) ? made : nullptr;
  }();
  return t;
}

void BM_Vdb7Insert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    VdbTable* t = vdb7_make("/insert.vdb");
    state.ResumeTiming();
    const bool ok = t != nullptr && vdb7_fill(t);
    state.PauseTiming();
    if (t != nullptr) vdb7_drop(t);
    std::filesystem::remove(bench::native_path("/insert.vdb"));
    state.ResumeTiming();
    if (!ok) return fail(state, "insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
}

void BM_Vdb7Read(benchmark::State& state) {
  VdbTable* t = vdb7_filled();
  if (t == nullptr) return fail(state, "no table");
  uint8_t r[kRecord];
  for (auto _ : state) {
    for (uint32_t i : read_order()) {
      uint8_t k[kKey];
      put_be(k, keys()[i] >> 32, 4);
      put_be(k + 4, keys()[i] & 0xFFFFFFFFu, 4);
      RowId id{};
      if (t->ops->vdb_op_find_key(t, 1, k, kKey, 0, &id) != kStatusOk ||
          t->ops->vdb_op_read_record(t, id, r, kRecord, 0, 0, nullptr, 0) != kStatusOk)
        return fail(state, "key not found");
      benchmark::DoNotOptimize(r[kRecord - 1]);
    }
  }
  state.SetItemsProcessed(state.iterations() * count());
}

BENCHMARK(BM_Vdb7Insert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Vdb7Read)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- SQLite -----------------------------------------------------------------------------------
#if VORN_BENCH_SQLITE

// A new database at path, journal_mode as given ("DELETE": the rollback
// journal; "WAL").
sqlite3* sqlite_make(const std::string& path, const char* journal_mode) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(bench::native_path(path + suffix));
  sqlite3* db = nullptr;
  if (sqlite3_open(bench::native_path(path).c_str(), &db) != SQLITE_OK) return nullptr;
  const std::string setup = std::string("PRAGMA page_size=8192; PRAGMA synchronous=OFF;") +
                            "PRAGMA journal_mode=" + journal_mode + "; CREATE TABLE t(k BLOB UNIQUE, rest BLOB);";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}
void sqlite_drop(sqlite3* db, const std::string& path) {
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(bench::native_path(path + suffix));
}
// Every record by its own INSERT (autocommit).
bool sqlite_fill(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(k, rest) VALUES(?, ?)", -1, &st, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  uint8_t r[kRecord];
  for (uint32_t i = 0; i < count() && ok; ++i) {
    record(i, r);
    sqlite3_bind_blob(st, 1, r + kKeyAt, kKey, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, r + kKeyAt + kKey, kRecord - kKeyAt - kKey, SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok;
}
// The filled databases the reads use, made on first use, each with a page
// cache (in KiB) that holds the table.
sqlite3* sqlite_filled(bool wal) {
  static sqlite3* rollback = nullptr;
  static sqlite3* in_wal = nullptr;
  sqlite3*& db = wal ? in_wal : rollback;
  if (db == nullptr) {
    sqlite3* made = sqlite_make(wal ? "/filled-wal.sqlite" : "/filled.sqlite", wal ? "WAL" : "DELETE");
    db = made != nullptr && sqlite_fill(made) &&
                 sqlite3_exec(made, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr) == SQLITE_OK
             ? made
             : nullptr;
  }
  return db;
}

// Every record inserted into a new database whose journal_mode is as given
// ("DELETE", "WAL", "OFF").
void sqlite_inserts(benchmark::State& state, const char* journal_mode) {
  const std::string path = std::string("/insert-") + journal_mode + ".sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = sqlite_make(path, journal_mode);
    state.ResumeTiming();
    const bool ok = db != nullptr && sqlite_fill(db);
    state.PauseTiming();
    if (db != nullptr) sqlite_drop(db, path);
    state.ResumeTiming();
    if (!ok) return fail(state, "insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
}

void sqlite_reads(benchmark::State& state, bool wal) {
  sqlite3* db = sqlite_filled(wal);
  sqlite3_stmt* st = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, "SELECT k, rest FROM t WHERE k = ?", -1, &st, nullptr) != SQLITE_OK)
    return fail(state, "no table");
  for (auto _ : state) {
    for (uint32_t i : read_order()) {
      uint8_t k[kKey];
      put_be(k, keys()[i] >> 32, 4);
      put_be(k + 4, keys()[i] & 0xFFFFFFFFu, 4);
      sqlite3_bind_blob(st, 1, k, kKey, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_ROW) {
        sqlite3_finalize(st);
        return fail(state, "key not found");
      }
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 1));
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * count());
}

void BM_SqliteInsertAutocommit(benchmark::State& state) { sqlite_inserts(state, "DELETE"); }
void BM_SqliteInsertWal(benchmark::State& state) { sqlite_inserts(state, "WAL"); }
void BM_SqliteInsertJournalOff(benchmark::State& state) { sqlite_inserts(state, "OFF"); }
void BM_SqliteReadAutocommit(benchmark::State& state) { sqlite_reads(state, false); }
void BM_SqliteReadWal(benchmark::State& state) { sqlite_reads(state, true); }

BENCHMARK(BM_SqliteInsertAutocommit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteInsertWal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteInsertJournalOff)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteReadAutocommit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteReadWal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#endif

}  // namespace

VORN_BENCH_RATIO_MAIN(
    {"BM_Vdb7Insert", "BM_SqliteInsertAutocommit",
     "insert, one row per operation, no fsync, handle kept open: ours (slot 11) vs SQLite autocommit (rollback "
     "journal, synchronous=OFF)"},
    {"BM_Vdb7Insert", "BM_SqliteInsertJournalOff",
     "insert, one row per operation, no fsync, no journal, handle kept open: ours (slot 11) vs SQLite autocommit "
     "with journal_mode=OFF (synchronous=OFF)"},
    {"BM_Vdb7Insert", "BM_SqliteInsertWal",
     "insert, one row per operation, no fsync, handle kept open: ours (slot 11) vs SQLite autocommit in WAL mode "
     "(synchronous=OFF)"},
    {"BM_Vdb7Read", "BM_SqliteReadAutocommit",
     "read by key, one row per operation, no transaction kept open: ours (slots 0 and 1) vs SQLite autocommit "
     "(rollback journal, cache holding the table)"},
    {"BM_Vdb7Read", "BM_SqliteReadWal",
     "read by key, one row per operation, no transaction kept open: ours (slots 0 and 1) vs SQLite autocommit in "
     "WAL mode (cache holding the table)"})
