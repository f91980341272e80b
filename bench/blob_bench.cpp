// BLOB values of 64 bytes, 2 KB and 1 MB written and read back through the
// type-7 BLOB storage against SQLite holding the same values in a BLOB
// column, the same values in the same run. Written values are deleted,
// outside the timing, whenever they reach 64 MB (4 MB when
// VORN_BENCH_SMOKE=1), on both sides.
//
// A write is one complete changing operation of ours: the header loaded
// under its lock, the value stored, the header written, the update ended; no
// fsync (a write survives the process, not the machine), no journal. SQLite's
// is one INSERT in autocommit with the same durability (synchronous=OFF) and
// its default page cache, with the rollback journal, in WAL mode and with
// no journal (journal_mode=OFF, as ours keeps none).
//
// A read hands the whole value to a copy, with nothing loaded per read (no
// header, no lock: as inside one read transaction); SQLite's reads all run
// inside one read transaction, each copying the value with the incremental
// BLOB reader (sqlite3_blob_reopen, sqlite3_blob_read). Ours keeps no cache
// of its own (the operating system's page cache); SQLite's page cache holds
// every value kept (cache_size).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"

namespace {

using namespace vorn;

// Written bytes kept before a delete round (4 MB in the smoke run).
size_t spill() { return vorn::bench::smoke_run() ? size_t{4} << 20 : size_t{64} << 20; }

std::vector<uint8_t> value_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

size_t values_kept(size_t n) { return std::max<size_t>(1, std::min<size_t>(64, spill() / n)); }

// ---- Ours -------------------------------------------------------------------------------

class Table {
 public:
  explicit Table(const char* name) {
    if (vdb_table_new(nullptr, &t) != kStatusOk) std::abort();
    if (table_file_create_t7(t, name, 1000, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0) != kStatusOk) std::abort();
    t->header[kV7AutoExtend] = 0x40 | 10;  // grow by half the file when full
    if (vdb7_write_header(t, false) != kStatusOk) std::abort();
  }
  ~Table() {
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
  BlobId write(const std::vector<uint8_t>& v) {
    BlobColumn col{};
    col.value = v.data();
    col.value_length = static_cast<int32_t>(v.size());
    col.record_offset = 8;
    BlobId id;
    StatusCode s = vdb7_load_header(t, 1, 0);
    if (s == kStatusOk) s = blob_write(t, RowId{3, 0}, &col, &id);
    if (s == kStatusOk) s = vdb7_write_header(t, false);
    vdb7_end_update(t, s);
    if (s != kStatusOk) std::abort();
    return id;
  }
  void remove(const std::vector<BlobId>& ids) {
    if (vdb7_load_header(t, 1, 0) != kStatusOk) std::abort();
    for (const BlobId& id : ids)
      if (blob_delete(t, id) != kStatusOk) std::abort();
    vdb7_write_header(t, false);
    vdb7_end_update(t, kStatusOk);
  }
  VdbTable* t = nullptr;
};

struct Into {
  uint8_t* at;
};
int copy_piece(const uint8_t* bytes, uint32_t n, void* user) {
  auto* into = static_cast<Into*>(user);
  std::memcpy(into->at, bytes, n);
  into->at += n;
  return 1;
}

void BM_BlobWrite(benchmark::State& state) {
  const std::vector<uint8_t> v = value_of(static_cast<size_t>(state.range(0)));
  Table table("/w.vdb");
  std::vector<BlobId> ids;
  for (auto _ : state) {
    ids.push_back(table.write(v));
    if (ids.size() >= values_kept(v.size())) {
      state.PauseTiming();
      table.remove(ids);
      ids.clear();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BlobRead(benchmark::State& state) {
  const std::vector<uint8_t> v = value_of(static_cast<size_t>(state.range(0)));
  Table table("/r.vdb");
  std::vector<BlobId> ids;
  for (size_t i = 0; i < values_kept(v.size()); ++i) ids.push_back(table.write(v));
  std::vector<uint8_t> out(v.size());
  size_t k = 0;
  for (auto _ : state) {
    Into into{out.data()};
    uint32_t total = 0;
    if (blob_read_cb(table.t, ids[k++ % ids.size()], copy_piece, &into, &total) != kStatusOk) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  if (out != v) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- SQLite -------------------------------------------------------------------------------

class Lite {
 public:
  // A new database at name; journal_mode "DELETE" (the rollback journal),
  // "WAL" or "OFF"; with cache_all a page cache that holds every value kept, else
  // SQLite's default cache (a large cache makes its first writes of large
  // values slower, so no competent writer would set one).
  Lite(const char* name, const char* journal_mode, bool cache_all) {
    const std::string path = vorn::bench::native_path(name);
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA synchronous=OFF");
    if (cache_all) exec("PRAGMA cache_size=-262144");  // KiB: more than the values kept
    exec((std::string("PRAGMA journal_mode=") + journal_mode).c_str());
    exec("CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB)");
    if (sqlite3_prepare_v2(db, "INSERT INTO b(v) VALUES(?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
  }
  ~Lite() {
    if (blob != nullptr) sqlite3_blob_close(blob);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_int64 write(const std::vector<uint8_t>& v) {
    sqlite3_bind_blob(insert, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    return sqlite3_last_insert_rowid(db);
  }
  // Copies value id into out (n bytes), reusing one BLOB reader.
  void read(sqlite3_int64 id, uint8_t* out, int n) {
    const int rc = blob == nullptr ? sqlite3_blob_open(db, "main", "b", "v", id, 0, &blob) : sqlite3_blob_reopen(blob, id);
    if (rc != SQLITE_OK || sqlite3_blob_read(blob, out, n, 0) != SQLITE_OK) std::abort();
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_blob* blob = nullptr;
};

void sqlite_writes(benchmark::State& state, const char* name, const char* journal_mode) {
  const std::vector<uint8_t> v = value_of(static_cast<size_t>(state.range(0)));
  Lite lite(name, journal_mode, false);
  size_t kept = 0;
  for (auto _ : state) {
    lite.write(v);
    if (++kept >= values_kept(v.size())) {
      state.PauseTiming();
      lite.exec("DELETE FROM b");
      kept = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SqliteBlobWrite(benchmark::State& state) { sqlite_writes(state, "/w.sqlite", "DELETE"); }
void BM_SqliteBlobWriteWal(benchmark::State& state) { sqlite_writes(state, "/w-wal.sqlite", "WAL"); }
void BM_SqliteBlobWriteJournalOff(benchmark::State& state) { sqlite_writes(state, "/w-off.sqlite", "OFF"); }

void BM_SqliteBlobRead(benchmark::State& state) {
  const std::vector<uint8_t> v = value_of(static_cast<size_t>(state.range(0)));
  Lite lite("/r.sqlite", "DELETE", true);
  std::vector<sqlite3_int64> ids;
  for (size_t i = 0; i < values_kept(v.size()); ++i) ids.push_back(lite.write(v));
  std::vector<uint8_t> out(v.size());
  lite.exec("BEGIN");
  size_t k = 0;
  for (auto _ : state) {
    lite.read(ids[k++ % ids.size()], out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  lite.exec("COMMIT");
  if (out != v) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each benchmark makes its files afresh under the run's root.
void clean(const benchmark::State&) {
  for (const char* f : {"/w.vdb", "/r.vdb", "/w.sqlite", "/w-wal.sqlite", "/w-wal.sqlite-wal", "/w-wal.sqlite-shm",
                        "/w-off.sqlite", "/r.sqlite"})
    std::remove(vorn::bench::native_path(f).c_str());
}

BENCHMARK(BM_BlobWrite)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_SqliteBlobWrite)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_SqliteBlobWriteWal)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_SqliteBlobWriteJournalOff)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_BlobRead)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_SqliteBlobRead)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);

}  // namespace

VORN_BENCH_RATIO_MAIN(
    {"BM_BlobWrite", "BM_SqliteBlobWrite",
     "write one value, one operation each, no fsync: ours (header loaded and written, update ended) vs SQLite "
     "INSERT in autocommit (rollback journal, synchronous=OFF)"},
    {"BM_BlobWrite", "BM_SqliteBlobWriteJournalOff",
     "write one value, one operation each, no fsync, no journal: ours vs SQLite INSERT in autocommit with "
     "journal_mode=OFF (synchronous=OFF)"},
    {"BM_BlobWrite", "BM_SqliteBlobWriteWal",
     "write one value, one operation each, no fsync: ours vs SQLite INSERT in autocommit in WAL mode "
     "(synchronous=OFF)"},
    {"BM_BlobRead", "BM_SqliteBlobRead",
     "read one whole value into a buffer, nothing loaded per read: ours (blob_read_cb) vs SQLite's incremental "
     "BLOB reader inside one read transaction (cache holding every value)"})
