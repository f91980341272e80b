// BLOB values of 64 bytes, 2 KB and 1 MB written and read back through the
// type-7 BLOB storage against SQLite holding the same values in a BLOB
// column (synchronous=OFF, one statement per value). A write is one complete
// changing operation: the header loaded under its lock, the value stored,
// the header written, the update ended; SQLite's is one autocommitted
// INSERT. A read hands the whole value to a copy; SQLite's is one SELECT by
// row id with a copy of the column. Written values are deleted, outside the
// timing, whenever they reach 64 MB, on both sides.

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

constexpr size_t kSpill = 64u << 20;  // written bytes kept before a delete round

std::vector<uint8_t> value_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

size_t values_kept(size_t n) { return std::max<size_t>(1, std::min<size_t>(64, kSpill / n)); }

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
  explicit Lite(const char* name) {
    const std::string path = vorn::bench::native_path(name);
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA synchronous=OFF");
    exec("CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB)");
    if (sqlite3_prepare_v2(db, "INSERT INTO b(v) VALUES(?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
    if (sqlite3_prepare_v2(db, "SELECT v FROM b WHERE id=?", -1, &select, nullptr) != SQLITE_OK) std::abort();
  }
  ~Lite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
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
  void read(sqlite3_int64 id, uint8_t* out) {
    sqlite3_bind_int64(select, 1, id);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    std::memcpy(out, sqlite3_column_blob(select, 0), static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    sqlite3_reset(select);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
};

void BM_SqliteBlobWrite(benchmark::State& state) {
  const std::vector<uint8_t> v = value_of(static_cast<size_t>(state.range(0)));
  Lite lite("/w.sqlite");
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

void BM_SqliteBlobRead(benchmark::State& state) {
  const std::vector<uint8_t> v = value_of(static_cast<size_t>(state.range(0)));
  Lite lite("/r.sqlite");
  std::vector<sqlite3_int64> ids;
  for (size_t i = 0; i < values_kept(v.size()); ++i) ids.push_back(lite.write(v));
  std::vector<uint8_t> out(v.size());
  size_t k = 0;
  for (auto _ : state) {
    lite.read(ids[k++ % ids.size()], out.data());
    benchmark::DoNotOptimize(out.data());
  }
  if (out != v) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each benchmark makes its files afresh under the run's root.
void clean(const benchmark::State&) {
  for (const char* f : {"/w.vdb", "/r.vdb", "/w.sqlite", "/r.sqlite"}) std::remove(vorn::bench::native_path(f).c_str());
}

BENCHMARK(BM_BlobWrite)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_SqliteBlobWrite)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_BlobRead)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);
BENCHMARK(BM_SqliteBlobRead)->Arg(64)->Arg(2048)->Arg(1 << 20)->Setup(clean)->Teardown(clean);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_BlobWrite", "BM_SqliteBlobWrite"}, {"BM_BlobRead", "BM_SqliteBlobRead"})
