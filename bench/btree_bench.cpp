// A type-7 B+-tree of 16-byte random keys against SQLite (a WITHOUT ROWID
// table, 8 KB pages) and LMDB, with the same keys in the same run: inserting
// every key, looking every key up in another random order, and one in-order
// scan of all keys. Each key carries a 6-byte RowId as its value. One million
// keys by default; 2,000 when VORN_BENCH_SMOKE=1. A reference whose
// development package was missing at build time is left out.
//
// Our side works on a table made with 8 KB pages and one index on its 16-byte
// record, through its creating handle (never reopened): insertion by
// vdb7_key_insert (the header written at the end, as a changing slot does:
// one batch), lookups by slot 0 (vdb_op_find_key, which reloads the header
// each call: each lookup stands alone) and by the tree search alone (no
// header reload: as inside one read transaction), the scan by the cursor
// (slot 2). The lookups and the tree search run once more each through a
// shared handle: a copy of the filled file opened in mode 'W', beside which
// other processes may write, so that each read made without the header lock
// counts only once proved (no other process held the lock after it, and a
// second descent agreed); the creating handle is exclusive (mode 'X': no
// writer beside it, each page read once). Ours never forces data to the
// disk (no fsync): a write survives the process, not the machine; it keeps
// no page cache of its own (the operating system's) and no journal.
//
// The references get the same durability and the work shaped as ours, and
// the same company: the exclusive handle's lookups are compared with SQLite
// holding its file alone (locking_mode=EXCLUSIVE), the shared handle's with
// SQLite and LMDB beside which other processes may read and write. SQLite
// runs with synchronous=OFF and a page cache that holds the whole table
// (cache_size), LMDB with MDB_NOSYNC. The batch (insertion) is one
// transaction on both (SQLite with its rollback journal); each lookup that
// stands alone is its own transaction (SQLite in autocommit, with the
// rollback journal, in WAL mode and in exclusive locking mode; LMDB one read transaction per
// lookup, reset and renewed as its documentation advises); the tree search
// alone compares with all lookups in one read transaction; the scan is one
// statement (SQLite) or one read transaction (LMDB).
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
#if VORN_BENCH_LMDB
#include <lmdb.h>
#endif

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_maint.h"

namespace {

using namespace vorn;

constexpr uint32_t kKey = 16;
constexpr uint32_t kValue = 6;

uint32_t count() { return bench::smoke_run() ? 2000 : 1000000; }

// The keys in insertion order (random bytes), and the order of the lookups.
const std::vector<uint8_t>& keys() {
  static const std::vector<uint8_t> k = [] {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> b(static_cast<size_t>(count()) * kKey);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return k;
}
const uint8_t* key(uint32_t i) { return keys().data() + size_t{i} * kKey; }
const std::vector<uint32_t>& lookup_order() {
  static const std::vector<uint32_t> o = [] {
    std::vector<uint32_t> v(count());
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = i;
    std::shuffle(v.begin(), v.end(), std::mt19937(11));
    return v;
  }();
  return o;
}
RowId rowid(uint32_t i) { return RowId{3 + i / 500, i % 500}; }
void value(uint32_t i, uint8_t* out) {
  put_be(out, rowid(i).page, 4);
  put_be(out + 4, rowid(i).slot, 2);
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// ---- Ours ------------------------------------------------------------------------------

// A new table at path with one 16-byte index, open in mode 'X'; null on failure.
VdbTable* vdb7_make(const std::string& path) {
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return nullptr;
  std::vector<uint8_t> spec(kV7SpecSize, 0);
  spec[kV7SpecKind] = kV7SpecUnique;
  put_be(&spec[kV7SpecParts], 1, 2);
  spec[kV7SpecParts + 2] = kKey;
  if (table_file_create(t, path.c_str(), static_cast<int32_t>(count()), kKey, spec.data(),
                        static_cast<int32_t>(spec.size()), 8, 100, 1, kCreateFormat7, nullptr, 0, 0, 0) != kStatusOk) {
    vdb_table_free(t);
    return nullptr;
  }
  t->header[kV7AutoExtend] = 0x40 | 20;
  return t;
}
void vdb7_drop(VdbTable* t, const std::string& path) {
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  std::filesystem::remove(bench::native_path(path));
}
bool vdb7_fill(VdbTable* t) {
  for (uint32_t i = 0; i < count(); ++i)
    if (vdb7_key_insert(t, key(i), rowid(i), 0) != kStatusOk) return false;
  return vdb7_write_header(t, true) == kStatusOk;
}
// The filled table the lookups and the scan use, made on first use.
VdbTable* vdb7_filled() {
  static VdbTable* t = [] {
    VdbTable* made = vdb7_make("/filled.vdb");
    return made != nullptr && vdb7_fill(made) ? made : nullptr;
  }();
  return t;
}

// The filled table again, opened in mode 'W' (shared): other processes may
// open it for writing beside this handle, so every read made without the
// header lock is proved against a writer's change in progress. A copy of the
// filled file, so the exclusive benchmarks keep their creating handle.
VdbTable* vdb7_shared() {
  static VdbTable* t = [] {
    VdbTable* filled = vdb7_filled();
    std::error_code e;
    if (filled == nullptr ||
        !std::filesystem::copy_file(bench::native_path("/filled.vdb"), bench::native_path("/shared.vdb"),
                                    std::filesystem::copy_options::overwrite_existing, e))
      return static_cast<VdbTable*>(nullptr);
    VdbTable* opened = nullptr;
    if (vdb_table_new(nullptr, &opened) != kStatusOk) return static_cast<VdbTable*>(nullptr);
    if (vdb_table_open(opened, 'W', "/shared.vdb", 7, 0, 0) != kStatusOk ||
        vdb7_buffer_attach(opened, &opened->page_buffer_b, kVdb7PoolPage1) != kStatusOk) {
      vdb_table_free(opened);
      return static_cast<VdbTable*>(nullptr);
    }
    return opened;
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
    if (t != nullptr) vdb7_drop(t, "/insert.vdb");
    state.ResumeTiming();
    if (!ok) return fail(state, "insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
}

// Every key looked up by slot 0 through t.
void vdb7_lookups(benchmark::State& state, VdbTable* t) {
  if (t == nullptr) return fail(state, "no table");
  for (auto _ : state) {
    for (uint32_t i : lookup_order()) {
      RowId id{};
      if (t->ops->vdb_op_find_key(t, 1, key(i), kKey, 0, &id) != kStatusOk || !(id == rowid(i)))
        return fail(state, "key not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * count());
}

void BM_Vdb7Lookup(benchmark::State& state) { vdb7_lookups(state, vdb7_filled()); }
void BM_Vdb7LookupShared(benchmark::State& state) { vdb7_lookups(state, vdb7_shared()); }

// Every key found by the tree search alone through t.
void vdb7_tree_searches(benchmark::State& state, VdbTable* t) {
  if (t == nullptr) return fail(state, "no table");
  for (auto _ : state) {
    for (uint32_t i : lookup_order()) {
      RowId id{};
      if (vdb7_tree_find(t, key(i), t->page_buffer_b, &id, 0) != kStatusOk || !(id == rowid(i)))
        return fail(state, "key not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * count());
}

void BM_Vdb7TreeSearch(benchmark::State& state) { vdb7_tree_searches(state, vdb7_filled()); }
void BM_Vdb7TreeSearchShared(benchmark::State& state) {
  VdbTable* t = vdb7_shared();
  // The header as a lookup finds it (the tree search alone reads no header).
  if (t != nullptr && vdb7_load_header(t, 0, 0) != kStatusOk) return fail(state, "no header");
  vdb7_tree_searches(state, t);
}

void BM_Vdb7Scan(benchmark::State& state) {
  VdbTable* t = vdb7_filled();
  if (t == nullptr) return fail(state, "no table");
  for (auto _ : state) {
    if (vdb7_cursor_start(t, 1) != kStatusOk) return fail(state, "no cursor");
    uint8_t k[kKey];
    RowId id{};
    uint32_t n = 0;
    StatusCode s;
    while ((s = t->ops->vdb_op_read_next(t, 0, k, kKey, 0, &id)) == kStatusOk) ++n;
    if (s != kV7StatusEndAscending || n != count()) return fail(state, "scan incomplete");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations() * count());
}

BENCHMARK(BM_Vdb7Insert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Vdb7Lookup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Vdb7LookupShared)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Vdb7TreeSearch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Vdb7TreeSearchShared)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Vdb7Scan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- SQLite ------------------------------------------------------------------------------
#if VORN_BENCH_SQLITE

// A page cache (in KiB, as a negative cache_size) that holds every table here.
constexpr const char* kSqliteSetup =
    "PRAGMA page_size=8192; PRAGMA synchronous=OFF; PRAGMA cache_size=-524288;";

// A new database at path, journal_mode as given ("DELETE": the rollback
// journal; "WAL").
sqlite3* sqlite_make(const std::string& path, const char* journal_mode) {
  std::filesystem::remove(bench::native_path(path));
  std::filesystem::remove(bench::native_path(path + "-wal"));
  std::filesystem::remove(bench::native_path(path + "-shm"));
  sqlite3* db = nullptr;
  if (sqlite3_open(bench::native_path(path).c_str(), &db) != SQLITE_OK) return nullptr;
  const std::string setup = std::string(kSqliteSetup) + "PRAGMA journal_mode=" + journal_mode +
                            "; CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}
// Every key in one transaction.
bool sqlite_fill(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &st, nullptr) != SQLITE_OK)
    return false;
  bool ok = true;
  for (uint32_t i = 0; i < count() && ok; ++i) {
    uint8_t v[kValue];
    value(i, v);
    sqlite3_bind_blob(st, 1, key(i), kKey, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, v, kValue, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}
// The filled databases the lookups and the scan use, made on first use.
sqlite3* sqlite_filled() {
  static sqlite3* db = [] {
    sqlite3* made = sqlite_make("/filled.sqlite", "DELETE");
    return made != nullptr && sqlite_fill(made) ? made : nullptr;
  }();
  return db;
}
sqlite3* sqlite_filled_wal() {
  static sqlite3* db = [] {
    sqlite3* made = sqlite_make("/filled-wal.sqlite", "WAL");
    return made != nullptr && sqlite_fill(made) ? made : nullptr;
  }();
  return db;
}

// The filled table held by this connection alone (locking_mode=EXCLUSIVE:
// the first read takes the lock and keeps it), as our exclusive handle holds
// its file: no other process reads or writes beside it.
sqlite3* sqlite_filled_exclusive() {
  static sqlite3* db = [] {
    sqlite3* made = sqlite_make("/filled-exclusive.sqlite", "DELETE");
    if (made == nullptr || !sqlite_fill(made) ||
        sqlite3_exec(made, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return static_cast<sqlite3*>(nullptr);
    return made;
  }();
  return db;
}

void BM_SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = sqlite_make("/insert.sqlite", "DELETE");
    state.ResumeTiming();
    const bool ok = db != nullptr && sqlite_fill(db);
    state.PauseTiming();
    if (db != nullptr) sqlite3_close(db);
    std::filesystem::remove(bench::native_path("/insert.sqlite"));
    state.ResumeTiming();
    if (!ok) return fail(state, "insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
}

// Every key looked up through one prepared statement; with one_transaction
// all lookups share one read transaction, else each is its own (autocommit).
void sqlite_lookups(benchmark::State& state, sqlite3* db, bool one_transaction) {
  sqlite3_stmt* st = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr) != SQLITE_OK)
    return fail(state, "no table");
  for (auto _ : state) {
    if (one_transaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t i : lookup_order()) {
      sqlite3_bind_blob(st, 1, key(i), kKey, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW) {
        sqlite3_finalize(st);
        if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return fail(state, "key not found");
      }
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
      sqlite3_reset(st);
    }
    if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * count());
}

void BM_SqliteLookupAutocommit(benchmark::State& state) { sqlite_lookups(state, sqlite_filled(), false); }
void BM_SqliteLookupWal(benchmark::State& state) { sqlite_lookups(state, sqlite_filled_wal(), false); }
void BM_SqliteLookupOneTransaction(benchmark::State& state) { sqlite_lookups(state, sqlite_filled(), true); }
void BM_SqliteLookupExclusive(benchmark::State& state) { sqlite_lookups(state, sqlite_filled_exclusive(), false); }

void BM_SqliteScan(benchmark::State& state) {
  sqlite3* db = sqlite_filled();
  sqlite3_stmt* st = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr) != SQLITE_OK)
    return fail(state, "no table");
  for (auto _ : state) {
    uint32_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 1));
      ++n;
    }
    sqlite3_reset(st);
    if (n != count()) {
      sqlite3_finalize(st);
      return fail(state, "scan incomplete");
    }
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * count());
}

BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteLookupAutocommit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteLookupWal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteLookupOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteLookupExclusive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#endif

// ---- LMDB ----------------------------------------------------------------------------------
#if VORN_BENCH_LMDB

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

bool lmdb_make(const std::string& dir, Lmdb* out) {
  const std::string native = bench::native_path(dir);
  std::filesystem::remove_all(native);
  std::filesystem::create_directories(native);
  if (mdb_env_create(&out->env) != 0) return false;
  mdb_env_set_mapsize(out->env, size_t{count()} * 256 + (size_t{64} << 20));
  if (mdb_env_open(out->env, native.c_str(), MDB_NOSYNC, 0644) != 0) return false;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(out->env, nullptr, 0, &txn) != 0) return false;
  if (mdb_dbi_open(txn, nullptr, 0, &out->dbi) != 0) return false;
  return mdb_txn_commit(txn) == 0;
}
bool lmdb_fill(Lmdb& db) {
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(db.env, nullptr, 0, &txn) != 0) return false;
  for (uint32_t i = 0; i < count(); ++i) {
    uint8_t v[kValue];
    value(i, v);
    MDB_val k{kKey, const_cast<uint8_t*>(key(i))};
    MDB_val d{kValue, v};
    if (mdb_put(txn, db.dbi, &k, &d, 0) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
  }
  return mdb_txn_commit(txn) == 0;
}
Lmdb* lmdb_filled() {
  static Lmdb db;
  static const bool ok = lmdb_make("/filled.lmdb", &db) && lmdb_fill(db);
  return ok ? &db : nullptr;
}

void BM_LmdbInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Lmdb db;
    const bool made = lmdb_make("/insert.lmdb", &db);
    state.ResumeTiming();
    const bool ok = made && lmdb_fill(db);
    state.PauseTiming();
    if (db.env != nullptr) mdb_env_close(db.env);
    std::filesystem::remove_all(bench::native_path("/insert.lmdb"));
    state.ResumeTiming();
    if (!ok) return fail(state, "insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
}

// Every key looked up; with one_transaction in one read transaction, else
// each in its own (one read transaction reset and renewed per lookup, the
// cheap way LMDB offers for many short read transactions).
void lmdb_lookups(benchmark::State& state, bool one_transaction) {
  Lmdb* db = lmdb_filled();
  if (db == nullptr) return fail(state, "no table");
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(db->env, nullptr, MDB_RDONLY, &txn) != 0) return fail(state, "no transaction");
  if (!one_transaction) mdb_txn_reset(txn);  // each lookup renews it
  for (auto _ : state) {
    for (uint32_t i : lookup_order()) {
      if (!one_transaction && mdb_txn_renew(txn) != 0) {
        mdb_txn_abort(txn);
        return fail(state, "no transaction");
      }
      MDB_val k{kKey, const_cast<uint8_t*>(key(i))};
      MDB_val d;
      if (mdb_get(txn, db->dbi, &k, &d) != 0) {
        mdb_txn_abort(txn);
        return fail(state, "key not found");
      }
      benchmark::DoNotOptimize(d.mv_data);
      if (!one_transaction) mdb_txn_reset(txn);
    }
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations() * count());
}

void BM_LmdbLookupEach(benchmark::State& state) { lmdb_lookups(state, false); }
void BM_LmdbLookupOneTransaction(benchmark::State& state) { lmdb_lookups(state, true); }

void BM_LmdbScan(benchmark::State& state) {
  Lmdb* db = lmdb_filled();
  if (db == nullptr) return fail(state, "no table");
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    MDB_cursor* cur = nullptr;
    mdb_txn_begin(db->env, nullptr, MDB_RDONLY, &txn);
    mdb_cursor_open(txn, db->dbi, &cur);
    MDB_val k, d;
    uint32_t n = 0;
    for (int op = MDB_FIRST; mdb_cursor_get(cur, &k, &d, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) ++n;
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (n != count()) return fail(state, "scan incomplete");
  }
  state.SetItemsProcessed(state.iterations() * count());
}

BENCHMARK(BM_LmdbInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LmdbLookupEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LmdbLookupOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LmdbScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#endif

}  // namespace

VORN_BENCH_RATIO_MAIN(
    {"BM_Vdb7Insert", "BM_SqliteInsert",
     "every key inserted as one batch, no fsync: ours (header written once at the end) vs SQLite in one "
     "transaction (rollback journal, synchronous=OFF, cache holding the table)"},
    {"BM_Vdb7Insert", "BM_LmdbInsert",
     "every key inserted as one batch, no fsync: ours vs LMDB in one write transaction (MDB_NOSYNC)"},
    {"BM_Vdb7Lookup", "BM_SqliteLookupExclusive",
     "lookup, one per call, no other process reading or writing beside the file's holder: ours through the "
     "exclusive creating handle (mode 'X', header reloaded each call) vs SQLite autocommit with "
     "locking_mode=EXCLUSIVE (rollback journal, cache holding the table)"},
    {"BM_Vdb7LookupShared", "BM_Vdb7Lookup",
     "lookup, one per call, header reloaded each call: ours through a shared handle (mode 'W': each read made "
     "without the header lock proved against other processes' writers) vs ours through the exclusive creating "
     "handle (mode 'X': no writer beside it, each page read once)"},
    {"BM_Vdb7LookupShared", "BM_SqliteLookupAutocommit",
     "lookup, one per call, no transaction kept open, readers and writers of other processes allowed: ours "
     "through a shared handle (mode 'W', each unlocked read proved) vs SQLite autocommit (rollback journal, "
     "cache holding the table)"},
    {"BM_Vdb7LookupShared", "BM_SqliteLookupWal",
     "lookup, one per call, no transaction kept open, readers and writers of other processes allowed: ours "
     "through a shared handle (mode 'W') vs SQLite autocommit in WAL mode (cache holding the table)"},
    {"BM_Vdb7LookupShared", "BM_SqliteLookupOneTransaction",
     "lookup, readers and writers of other processes allowed: ours through a shared handle, one per call "
     "(mode 'W', header reloaded and each unlocked read proved per call) vs SQLite, all lookups in one read "
     "transaction (cache holding the table)"},
    {"BM_Vdb7LookupShared", "BM_LmdbLookupEach",
     "lookup, one per call, no transaction kept open, readers and writers of other processes allowed: ours "
     "through a shared handle (mode 'W') vs LMDB, one read transaction per lookup"},
    {"BM_Vdb7TreeSearchShared", "BM_Vdb7TreeSearch",
     "tree search alone, no header reload: ours through a shared handle (mode 'W', each descent proved) vs "
     "ours through the exclusive creating handle (mode 'X')"},
    {"BM_Vdb7TreeSearchShared", "BM_SqliteLookupOneTransaction",
     "lookup of every key, readers and writers of other processes allowed: ours through a shared handle (tree "
     "search alone, mode 'W', each descent proved on its own) vs SQLite, all lookups in one read transaction "
     "(cache holding the table)"},
    {"BM_Vdb7TreeSearch", "BM_SqliteLookupOneTransaction",
     "lookup of every key in one read view: ours (tree search alone, no header reload) vs SQLite, all lookups "
     "in one read transaction (cache holding the table)"},
    {"BM_Vdb7TreeSearch", "BM_LmdbLookupOneTransaction",
     "lookup of every key in one read view: ours (tree search alone) vs LMDB, all lookups in one read "
     "transaction"},
    {"BM_Vdb7Scan", "BM_SqliteScan",
     "one in-order scan of every key: ours (cursor) vs one SQLite SELECT ... ORDER BY k (autocommit)"},
    {"BM_Vdb7Scan", "BM_LmdbScan", "one in-order scan of every key: ours (cursor) vs LMDB cursor in one read transaction"})
