// Writers into one type-7 table: one writer process against four writer
// processes sharing the work, and one row insert against SQLite.
//
// - BM_OneWriter / BM_FourWriters: a table of 64-byte records with a unique
//   index on an 8-byte column; one peer process inserts N records, or four
//   peer processes insert N/4 each into the same table at the same time
//   (every insert takes the table's header lock, so the writers take turns).
//   The time runs from the moment every writer has the table open until the
//   last one is done. Counters: inserts_per_s of all writers together,
//   max_insert_ms, the longest single insert any writer saw, p999_insert_ms,
//   the 99.9th percentile of the time of one insert over every writer's
//   inserts (the wait for the header lock included: what a turn-taking
//   writer waits shows there), and cpu_us_per_insert, the processor time of
//   all writers (user and system) over the rows they inserted. The ratio
//   four/one of the times is the inverse of the ratio of the rates; the run
//   ends with four writers' p99.9 and CPU per insert against one writer's,
//   from the same run (a fixed bound on the longest insert would measure the
//   machine, whose lone writer's longest insert varies from run to run).
// - BM_Vdb7Insert / BM_SqliteInsert: the same N inserts in this process, one
//   row per operation: ours through slot 11 (header loaded under its lock,
//   record, key, header written, update ended); SQLite one INSERT statement
//   each in autocommit with journal_mode=OFF and synchronous=OFF.
//
// Guarantee, the same on both sides: no durability beyond the operating
// system's cache (neither side syncs or keeps a journal), one row per
// operation, visible to the other processes once the operation returns.
// N = 100,000; 400 when VORN_BENCH_SMOKE=1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if VORN_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "bench/bench_ratio.h"
#include "bench/bench_table.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRecord = 64;
constexpr uint32_t kKeyAt = 1;  // 0-based; the key is 8 bytes
constexpr uint32_t kKey = 8;
constexpr const char* kTable = "/writers.vdb";

uint32_t count() {
  const char* smoke = std::getenv("VORN_BENCH_SMOKE");
  return (smoke != nullptr && std::strcmp(smoke, "1") == 0) ? 400 : 100000;
}

// Record i: a distinct key from a multiplicative hash (so inserts land all
// over the index), the rest filler.
void record(uint32_t i, uint8_t* out) {
  std::memset(out, 0, kRecord);
  const uint64_t key = (uint64_t{i} * 0x9E3779B97F4A7C15ull) ^ i;
  const uint64_t k = (key & ~uint64_t{0xFFFFFFFF}) | i;  // the low word keeps them distinct
  put_be(out + kKeyAt, k >> 32, 4);
  put_be(out + kKeyAt + 4, k & 0xFFFFFFFFu, 4);
  for (uint32_t b = kKeyAt + kKey; b < kRecord; ++b) out[b] = static_cast<uint8_t>(i + b);
}

// A new, empty table at path with room for count() records; false on failure.
bool table_make(const std::string& path) {
  return bench::table7_create(path, count(), static_cast<int32_t>(kRecord), kKeyAt, kKey);
}

// Inserts records [first, first + n); the longest single insert in *max_ns
// and, when times is given, every insert's time in nanoseconds.
bool insert_range(VdbTable* t, uint32_t first, uint32_t n, int64_t* max_ns, std::vector<int64_t>* times = nullptr) {
  uint8_t r[kRecord];
  *max_ns = 0;
  if (times != nullptr) times->reserve(n);
  for (uint32_t i = first; i < first + n; ++i) {
    record(i, r);
    RowId id{};
    const Clock::time_point start = Clock::now();
    if (t->ops->vdb_op_add_record(t, ByteSpan{r, kRecord}, 0, &id) != kStatusOk) return false;
    const int64_t took = (Clock::now() - start).count();
    *max_ns = std::max<int64_t>(*max_ns, took);
    if (times != nullptr) times->push_back(took);
  }
  return true;
}

// What the writer runs measured: four writers' and one writer's 99.9th
// percentile of one insert's time and processor time per insert, for the
// comparison printed at the end (0 until measured).
struct WriterFigures {
  double p999_ms = 0;
  double cpu_us_per_insert = 0;
};
WriterFigures g_writer_figures[2];  // [0] one writer, [1] four

// The processor time this process has used, in seconds.
double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

bool file_exists(const std::string& path) { return std::filesystem::exists(bench::native_path(path)); }

// ---- Writer peers ---------------------------------------------------------------------

// The peer: argv[2] first record, argv[3] count, argv[4] its marker name
// (root-relative). Opens the table, says so with <marker>.ready, waits for
// /writers.go, inserts, and writes to <marker>.result the longest insert
// and the processor time of the inserts in nanoseconds, then every insert's
// time in nanoseconds, one a line.
int writer_peer(char** argv) {
  const char* root = std::getenv("VORN_PLATFORM_ROOT");  // the parent's run root
  if (root == nullptr) return 2;
  bench::run_root() = root;
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string marker = argv[4];
  VdbTable* t = bench::table_open_writing(kTable);
  if (t == nullptr) return 2;
  std::ofstream(bench::native_path(marker + ".ready")).close();
  while (!file_exists("/writers.go")) std::this_thread::sleep_for(std::chrono::microseconds(100));
  int64_t max_ns = 0;
  std::vector<int64_t> times;
  const double cpu_start = process_cpu_seconds();
  const bool ok = insert_range(t, first, n, &max_ns, &times);
  const auto cpu_ns = static_cast<int64_t>((process_cpu_seconds() - cpu_start) * 1e9);
  bench::table_close(t);
  if (!ok) return 3;
  std::ofstream out(bench::native_path(marker + ".result"));
  out << max_ns << "\n" << cpu_ns << "\n";
  for (int64_t v : times) out << v << "\n";
  return 0;
}

// Runs `writers` peers over count() records; the time of the inserts is set
// by hand; the longest insert in *max_ns, every insert's time in *times and
// the writers' processor time in *cpu_ns. False on failure.
bool run_writers(benchmark::State& state, int writers, int64_t* max_ns, std::vector<int64_t>* times, int64_t* cpu_ns) {
  if (!table_make(kTable)) return false;
  std::filesystem::remove(bench::native_path("/writers.go"));
  const std::string exe = plat::plat_process_program_path();
  const uint32_t each = count() / static_cast<uint32_t>(writers);
  std::vector<plat::PlatObjectHandle> peers;
  std::vector<std::string> markers;
  for (int w = 0; w < writers; ++w) {
    const std::string marker = "/writer" + std::to_string(w);
    std::filesystem::remove(bench::native_path(marker + ".ready"));
    std::filesystem::remove(bench::native_path(marker + ".result"));
    plat::PlatObjectHandle h = plat::plat_process_spawn(
        exe, {exe, "--writer", std::to_string(each * static_cast<uint32_t>(w)), std::to_string(each), marker},
        nullptr, nullptr);
    if (h == nullptr) break;
    peers.push_back(h);
    markers.push_back(marker);
  }
  bool ok = static_cast<int>(peers.size()) == writers;
  for (const std::string& m : markers) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (ok && !file_exists(m + ".ready")) {
      if (Clock::now() > until) ok = false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const Clock::time_point start = Clock::now();
  std::ofstream(bench::native_path("/writers.go")).close();
  for (plat::PlatObjectHandle h : peers) {
    plat::plat_wait(h, INFINITE);
    uint32_t code = 1;
    ok = plat::plat_process_exit_code(h, &code) && code == 0 && ok;
    plat::plat_close_handle(h);
  }
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  *max_ns = 0;
  *cpu_ns = 0;
  times->clear();
  for (const std::string& m : markers) {
    std::ifstream in(bench::native_path(m + ".result"));
    int64_t longest = -1;
    int64_t cpu = -1;
    in >> longest >> cpu;
    if (longest < 0 || cpu < 0) ok = false;
    *max_ns = std::max(*max_ns, longest);
    *cpu_ns += std::max<int64_t>(cpu, 0);
    for (int64_t v = 0; in >> v;) times->push_back(v);
  }
  return ok && times->size() == size_t{each} * static_cast<size_t>(writers);
}

void writers_bench(benchmark::State& state, int writers) {
  int64_t max_ns = 0;
  int64_t cpu_ns = 0;
  std::vector<int64_t> times;
  for (auto _ : state) {
    if (!run_writers(state, writers, &max_ns, &times, &cpu_ns)) return state.SkipWithError("a writer failed");
  }
  const uint32_t done = count() / static_cast<uint32_t>(writers) * static_cast<uint32_t>(writers);
  state.SetItemsProcessed(state.iterations() * done);
  state.counters["inserts_per_s"] = benchmark::Counter(static_cast<double>(done) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  state.counters["max_insert_ms"] = static_cast<double>(max_ns) / 1e6;
  std::sort(times.begin(), times.end());
  WriterFigures& f = g_writer_figures[writers == 1 ? 0 : 1];
  f.p999_ms = times.empty() ? 0 : static_cast<double>(times[times.size() * 999 / 1000]) / 1e6;
  f.cpu_us_per_insert = done > 0 ? static_cast<double>(cpu_ns) / 1e3 / done : 0;
  state.counters["p999_insert_ms"] = f.p999_ms;
  state.counters["cpu_us_per_insert"] = f.cpu_us_per_insert;
}

void BM_OneWriter(benchmark::State& state) { writers_bench(state, 1); }
void BM_FourWriters(benchmark::State& state) { writers_bench(state, 4); }

BENCHMARK(BM_OneWriter)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FourWriters)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// ---- One process: ours against SQLite ---------------------------------------------------

void BM_Vdb7Insert(benchmark::State& state) {
  int64_t max_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VdbTable* t = table_make(kTable) ? bench::table_open_writing(kTable) : nullptr;
    state.ResumeTiming();
    const bool ok = t != nullptr && insert_range(t, 0, count(), &max_ns);
    state.PauseTiming();
    if (t != nullptr) bench::table_close(t);
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
  state.counters["max_insert_ms"] = static_cast<double>(max_ns) / 1e6;
}

BENCHMARK(BM_Vdb7Insert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#if VORN_BENCH_SQLITE

// A new database with the same table shape: the key unique, the rest a blob.
sqlite3* sqlite_make(const std::string& path) {
  std::filesystem::remove(bench::native_path(path));
  sqlite3* db = nullptr;
  if (sqlite3_open(bench::native_path(path).c_str(), &db) != SQLITE_OK) return nullptr;
  const char* setup =
      "PRAGMA page_size=8192; PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;"
      "CREATE TABLE t(k BLOB UNIQUE, rest BLOB);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

void BM_SqliteInsert(benchmark::State& state) {
  int64_t max_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = sqlite_make("/writers.sqlite");
    sqlite3_stmt* st = nullptr;
    bool ok = db != nullptr &&
              sqlite3_prepare_v2(db, "INSERT INTO t(k, rest) VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK;
    state.ResumeTiming();
    uint8_t r[kRecord];
    for (uint32_t i = 0; i < count() && ok; ++i) {
      record(i, r);
      const Clock::time_point start = Clock::now();
      sqlite3_bind_blob(st, 1, r + kKeyAt, kKey, SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, r + kKeyAt + kKey, kRecord - kKeyAt - kKey, SQLITE_STATIC);
      ok = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
      max_ns = std::max<int64_t>(max_ns, (Clock::now() - start).count());
    }
    state.PauseTiming();
    sqlite3_finalize(st);
    if (db != nullptr) sqlite3_close(db);
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("insertion failed");
  }
  state.SetItemsProcessed(state.iterations() * count());
  state.counters["max_insert_ms"] = static_cast<double>(max_ns) / 1e6;
}

BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::strcmp(argv[1], "--writer") == 0) return writer_peer(argv);
  std::printf(
      "Guarantee on both sides: no durability beyond the OS cache (no sync, no journal), one row per "
      "operation.\nFour writers / one writer: the ratio of the times is one writer's rate over four writers' "
      "rate.\n");
  const int status = vorn::bench::run_with_ratios(
      argc, argv, {{"BM_FourWriters", "BM_OneWriter"}, {"BM_Vdb7Insert", "BM_SqliteInsert"}});
  const WriterFigures& one = g_writer_figures[0];
  const WriterFigures& four = g_writer_figures[1];
  if (one.p999_ms > 0 && four.p999_ms > 0)
    std::printf("four writers / one writer, 99.9th percentile of one insert (header-lock wait included): %.3f "
                "(%.3f ms / %.3f ms)\n",
                four.p999_ms / one.p999_ms, four.p999_ms, one.p999_ms);
  if (one.cpu_us_per_insert > 0 && four.cpu_us_per_insert > 0)
    std::printf("four writers / one writer, processor time per insert of all writers: %.3f (%.2f us / %.2f us)\n",
                four.cpu_us_per_insert / one.cpu_us_per_insert, four.cpu_us_per_insert, one.cpu_us_per_insert);
  return status;
}
