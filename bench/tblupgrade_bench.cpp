// The table conversion against copying the table's file with cp and against
// loading the same records into SQLite: tblupgrade in file mode converts a
// version-6 table of 1,000,000 live 200-byte records without indexes
// (BM_Tblupgrade), and with -i and one unique index (BM_TblupgradeIndexed:
// the records in key order; BM_TblupgradeIndexedShuffled: the same records
// in an order that is not, fixed by the record count);
// cp copies the same file and sync then flushes the copy, as one makes a
// copy that survives a power loss (BM_CopyFileSynced: two processes, "cp
// src dst" then "sync dst"); cp alone (BM_CopyFile) is there for the record;
// SQLite loads the records, read from the same file with the engine's batch
// read as the conversion reads them, into a new database of the same page
// size (8 KB) in one transaction (BM_SqliteLoad), and then adds the same
// unique index in that transaction (BM_SqliteLoadIndexed). A run with
// nothing to convert (BM_TblupgradeNothingToDo: the file given is type 7
// already) is set against cp copying the schema text (BM_CopySmallFile): the
// cost of starting each program. Each iteration starts from a fresh copy of
// the input made, and written out to the disk, outside the timing; 20,000
// records when VORN_BENCH_SMOKE=1. The input comes from the fixture
// generator (sample_database.py --bench-table). VORN_BENCH_TBLUPGRADE, when
// set, names another tblupgrade program to run (an absolute path), so that
// two builds are compared in one session.
//
// The guarantee of each side (printed with its ratios):
// - tblupgrade: when it ends with 0 the new file, its name and the old
//   file's ".bak" name are on the disk (the new file and its folder flushed
//   before the journal records the finished copy and before the old file is
//   renamed); a run killed or cut off by a power loss before that is finished
//   or undone by the next run.
// - cp then sync: the copy's bytes on the disk (fsync of the file; its name
//   not flushed); a power loss before the end leaves a partial file.
// - cp alone: nothing on the disk, only in the operating system's cache.
// - SQLite: one transaction, journal_mode=OFF, synchronous=OFF: nothing on
//   the disk at the end.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_program.h"
#include "bench/bench_ratio.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace {

namespace fs = std::filesystem;

// A smoke run (VORN_BENCH_SMOKE) shows only that each side works.
bool smoke_run() { return std::getenv("VORN_BENCH_SMOKE") != nullptr; }

int64_t record_count() { return smoke_run() ? 20000 : 1000000; }

using vorn::bench::tblupgrade_exe;

// The generated table and its schema text, made once per run: the records
// in key order, or shuffled.
const std::string& input_table(bool shuffled = false) {
  static std::string paths[2];
  std::string& path = paths[shuffled ? 1 : 0];
  if (path.empty()) {
    path = vorn::bench::native_path(shuffled ? "/bench_shuffled" : "/bench_input");
    const std::string command = std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN +
                                "/sample_database.py --bench-table " + path + " " + std::to_string(record_count()) +
                                (shuffled ? " --shuffled" : "");
    if (std::system(command.c_str()) != 0) std::abort();
  }
  return path;
}

// Runs argv as a process and waits for it; aborts unless it ends with 0.
void run_process(const std::vector<std::string>& argv) {
  std::string error;
  if (vorn::bench::run_program(argv, &error)) return;
  std::fprintf(stderr, "%s\n", error.c_str());
  if (FILE* log = std::fopen(vorn::bench::native_path("/bench.log").c_str(), "rb"); log != nullptr) {
    char buffer[4096];
    std::fwrite(buffer, 1, std::fread(buffer, 1, sizeof buffer, log), stderr);
    std::fclose(log);
  }
  std::abort();
}

// A fresh copy of the input at /conv (not timed) and the outputs of the
// last iteration removed; the copy and the removals are written out to the
// disk before the timing starts, so that no side pays for the set-up's
// writes.
void fresh_input(bool shuffled = false) {
  for (const char* name : {"/conv", "/conv.bak", "/conv.vdb", "/conv.copy", "/conv.db"})
    fs::remove(vorn::bench::native_path(name));
  fs::copy_file(input_table(shuffled), vorn::bench::native_path("/conv"));
  ::sync();
}

void convert(benchmark::State& state, bool indexed, bool shuffled = false) {
  const std::string schema = !indexed ? "/bench_table.sq" : shuffled ? "/bench_shuffled.sq" : "/bench_input.sq";
  if (!indexed) {
    // The schema text without its index statement.
    std::string text;
    if (FILE* f = std::fopen((input_table() + ".sq").c_str(), "rb"); f != nullptr) {
      char buffer[4096];
      text.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
      std::fclose(f);
    }
    text = text.substr(0, text.find("CREATE UNIQUE INDEX"));
    if (FILE* f = std::fopen(vorn::bench::native_path(schema).c_str(), "wb"); f != nullptr) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  std::vector<std::string> argv = {tblupgrade_exe(), "-l", "/bench.log", "-f", "/conv", "-s", schema};
  if (indexed) argv.insert(argv.begin() + 1, "-i");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_input(shuffled);
    state.ResumeTiming();
    run_process(argv);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * record_count());
}

void BM_Tblupgrade(benchmark::State& state) { convert(state, false); }
void BM_TblupgradeIndexed(benchmark::State& state) { convert(state, true); }
void BM_TblupgradeIndexedShuffled(benchmark::State& state) { convert(state, true, true); }

// Runs each command in turn on a fresh input (the copy made outside the
// timing), timing the whole.
void copy_file(benchmark::State& state, const std::vector<std::vector<std::string>>& commands) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh_input();
    state.ResumeTiming();
    for (const auto& argv : commands) run_process(argv);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * record_count());
}

void BM_CopyFile(benchmark::State& state) {
  copy_file(state, {{"cp", vorn::bench::native_path("/conv"), vorn::bench::native_path("/conv.copy")}});
}

void BM_CopyFileSynced(benchmark::State& state) {
  copy_file(state, {{"cp", vorn::bench::native_path("/conv"), vorn::bench::native_path("/conv.copy")},
                    {"sync", vorn::bench::native_path("/conv.copy")}});
}

// A run that finds nothing to convert: the file it is given is type 7
// already (the output of one conversion, made once outside the timing).
void BM_TblupgradeNothingToDo(benchmark::State& state) {
  static bool made = false;
  if (!made) {
    fresh_input();
    run_process({tblupgrade_exe(), "-l", "/bench.log", "-f", "/conv", "-s", "/bench_input.sq"});
    fs::rename(vorn::bench::native_path("/conv.vdb"), vorn::bench::native_path("/done.vdb"));
    made = true;
  }
  const std::vector<std::string> argv = {tblupgrade_exe(), "-l", "/bench.log", "-f", "/done.vdb", "-s",
                                         "/bench_input.sq"};
  for (auto _ : state) run_process(argv);
}

void BM_CopySmallFile(benchmark::State& state) {
  input_table();
  const std::vector<std::string> argv = {"cp", vorn::bench::native_path("/bench_input.sq"),
                                         vorn::bench::native_path("/small.copy")};
  for (auto _ : state) run_process(argv);
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "no database");
  std::abort();
}

// Loads every live record of the old table at /conv into a new SQLite
// database at /conv.db (the columns of the schema: KEY, positions 2-11, and
// the rest of the record), with the unique index on KEY when indexed.
void sqlite_load(bool indexed) {
  using namespace vorn;
  VdbTable* old_table = nullptr;
  if (vdb_table_new(nullptr, &old_table) != kStatusOk ||
      vdb_table_open(old_table, 'R', "/conv", 32766, 0, 0) != kStatusOk) {
    std::fprintf(stderr, "the input table does not open\n");
    std::abort();
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(vorn::bench::native_path("/conv.db").c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                     "PRAGMA cache_size=-65536; CREATE TABLE bench(key TEXT, fill BLOB); BEGIN",
                     nullptr, nullptr, nullptr),
        db, "set-up");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO bench(key, fill) VALUES(?, ?)", -1, &insert, nullptr), db, "prepare");
  const int32_t length = old_table->record_length;
  constexpr int32_t kBatch = 4000;  // the conversion's batch of 100 pages of 40 records
  std::vector<uint8_t> batch(static_cast<size_t>(kBatch) * static_cast<size_t>(length));
  for (uint32_t position = 1;;) {
    int32_t count = kBatch;
    RowId last{};
    if (old_table->ops->vdb_op_read_batch(old_table, RowId{0, position}, &count, batch.data(),
                                          static_cast<int32_t>(batch.size()), nullptr, &last) != kStatusOk) {
      break;
    }
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* r = batch.data() + static_cast<size_t>(i) * static_cast<size_t>(length);
      if (r[0] == 0xFF) continue;
      sqlite3_bind_text(insert, 1, reinterpret_cast<const char*>(r + 1), 10, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, r + 11, length - 11, SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    position += static_cast<uint32_t>(count);
  }
  sqlite3_finalize(insert);
  if (indexed) check(sqlite3_exec(db, "CREATE UNIQUE INDEX bench_a01 ON bench(key)", nullptr, nullptr, nullptr), db, "index");
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  check(sqlite3_close(db), nullptr, "close");
  old_table->ops->vdb_op_close(old_table);
  vdb_table_free(old_table);
}

void load(benchmark::State& state, bool indexed) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh_input();
    state.ResumeTiming();
    sqlite_load(indexed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * record_count());
}

void BM_SqliteLoad(benchmark::State& state) { load(state, false); }
void BM_SqliteLoadIndexed(benchmark::State& state) { load(state, true); }

// Three iterations each, five times over, the ratios from the fastest
// repetition of each side: one run of a process that writes 200 MB is at the
// mercy of the disk's write-back and of the machine's other work. A smoke run
// shows only that each side works: one iteration, once.
#define VORN_TBLUPGRADE_BENCH(fn)                                        \
  BENCHMARK(fn)                                                          \
      ->Unit(benchmark::kMillisecond)                                    \
      ->UseRealTime()                                                    \
      ->Iterations(smoke_run() ? 1 : 3)                                  \
      ->Repetitions(smoke_run() ? 1 : 5)
VORN_TBLUPGRADE_BENCH(BM_Tblupgrade);
VORN_TBLUPGRADE_BENCH(BM_TblupgradeIndexed);
VORN_TBLUPGRADE_BENCH(BM_TblupgradeIndexedShuffled);
VORN_TBLUPGRADE_BENCH(BM_CopyFile);
VORN_TBLUPGRADE_BENCH(BM_CopyFileSynced);
VORN_TBLUPGRADE_BENCH(BM_SqliteLoad);
VORN_TBLUPGRADE_BENCH(BM_SqliteLoadIndexed);

// Start-up: many short runs, the fastest repetition counting.
BENCHMARK(BM_TblupgradeNothingToDo)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(smoke_run() ? 1 : 20)
    ->Repetitions(smoke_run() ? 1 : 5);
BENCHMARK(BM_CopySmallFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(smoke_run() ? 1 : 20)
    ->Repetitions(smoke_run() ? 1 : 5);

constexpr char kDurable[] =
    "both durable at the end: tblupgrade flushes the new file and its folder before it records the copy done and "
    "renames the old file to .bak; cp then sync flushes the copy";
constexpr char kDurableSorted[] =
    "the records in key order; both durable at the end: tblupgrade flushes the new file and its folder before it "
    "records the copy done and renames the old file to .bak; cp then sync flushes the copy";
constexpr char kDurableShuffled[] =
    "the same records shuffled (keys out of order); both durable at the end: tblupgrade flushes the new file and its "
    "folder before it records the copy done and renames the old file to .bak; cp then sync flushes the copy";
constexpr char kCacheOnly[] =
    "for the record: tblupgrade durable as above, cp flushes nothing (the copy only in the OS cache)";
constexpr char kSqlite[] =
    "tblupgrade durable as above; SQLite: one transaction, journal_mode=OFF, synchronous=OFF, page size 8 KB, "
    "nothing flushed";
constexpr char kStartUp[] =
    "start-up: tblupgrade finds the file type 7 and changes nothing; cp copies the schema text (about 130 bytes), nothing flushed";

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_Tblupgrade", "BM_CopyFileSynced", kDurable}, {"BM_TblupgradeIndexed", "BM_CopyFileSynced", kDurableSorted},
                      {"BM_TblupgradeIndexedShuffled", "BM_CopyFileSynced", kDurableShuffled},
                      {"BM_Tblupgrade", "BM_CopyFile", kCacheOnly}, {"BM_TblupgradeIndexed", "BM_CopyFile", kCacheOnly},
                      {"BM_Tblupgrade", "BM_SqliteLoad", kSqlite},
                      {"BM_TblupgradeIndexed", "BM_SqliteLoadIndexed", kSqlite},
                      {"BM_TblupgradeNothingToDo", "BM_CopySmallFile", kStartUp})
