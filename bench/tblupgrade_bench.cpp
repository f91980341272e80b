// The table conversion against copying the table's file with cp: tblupgrade
// in file mode converts a version-6 table of 1,000,000 live 200-byte records
// without indexes (BM_Tblupgrade), and with -i and one unique index
// (BM_TblupgradeIndexed); the reference copies the same file with cp
// (BM_CopyFile). All three run as processes, each on a fresh copy of the
// input made outside the timing; 20,000 records when VORN_BENCH_SMOKE=1. The
// input comes from the fixture generator (sample_database.py --bench-table).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/plat_process.h"
#include "platform/plat_wait.h"

namespace {

namespace fs = std::filesystem;

int64_t record_count() { return std::getenv("VORN_BENCH_SMOKE") != nullptr ? 20000 : 1000000; }

// The generated table and its schema text, made once per run.
const std::string& input_table() {
  static std::string path;
  if (path.empty()) {
    path = vorn::bench::native_path("/bench_input");
    const std::string command = std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN +
                                "/sample_database.py --bench-table " + path + " " + std::to_string(record_count());
    if (std::system(command.c_str()) != 0) std::abort();
    // The program is started by its path, which the platform reads inside
    // the run's root: a link there leads to it.
    const fs::path link = vorn::bench::native_path(VORN_TBLUPGRADE_EXE);
    fs::create_directories(link.parent_path());
    if (!fs::exists(link)) fs::create_symlink(VORN_TBLUPGRADE_EXE, link);
  }
  return path;
}

// Runs argv as a process and waits for it; aborts unless it ends with 0.
void run_process(const std::vector<std::string>& argv) {
  vorn::plat::PlatObjectHandle h = vorn::plat::plat_process_spawn(argv[0], argv, nullptr, nullptr);
  if (h == nullptr) {
    std::fprintf(stderr, "%s did not start\n", argv[0].c_str());
    std::abort();
  }
  vorn::plat::plat_wait(h, 0xFFFFFFFF);
  uint32_t code = 1;
  vorn::plat::plat_process_exit_code(h, &code);
  vorn::plat::plat_close_handle(h);
  if (code != 0) {
    std::fprintf(stderr, "%s ended with exit code %u\n", argv[0].c_str(), code);
    if (FILE* log = std::fopen(vorn::bench::native_path("/bench.log").c_str(), "rb"); log != nullptr) {
      char buffer[4096];
      std::fwrite(buffer, 1, std::fread(buffer, 1, sizeof buffer, log), stderr);
      std::fclose(log);
    }
    std::abort();
  }
}

// A fresh copy of the input at /conv (not timed) and the outputs of the
// last iteration removed.
void fresh_input() {
  for (const char* name : {"/conv", "/conv.bak", "/conv.vdb", "/conv.copy"}) fs::remove(vorn::bench::native_path(name));
  fs::copy_file(input_table(), vorn::bench::native_path("/conv"));
}

void convert(benchmark::State& state, bool indexed) {
  const std::string schema = indexed ? "/bench_input.sq" : "/bench_table.sq";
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
  std::vector<std::string> argv = {VORN_TBLUPGRADE_EXE, "-l", "/bench.log", "-f", "/conv", "-s", schema};
  if (indexed) argv.insert(argv.begin() + 1, "-i");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_input();
    state.ResumeTiming();
    run_process(argv);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * record_count());
}

void BM_Tblupgrade(benchmark::State& state) { convert(state, false); }
void BM_TblupgradeIndexed(benchmark::State& state) { convert(state, true); }

void BM_CopyFile(benchmark::State& state) {
  const std::vector<std::string> argv = {"cp", vorn::bench::native_path("/conv"),
                                         vorn::bench::native_path("/conv.copy")};
  for (auto _ : state) {
    state.PauseTiming();
    fresh_input();
    state.ResumeTiming();
    run_process(argv);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * record_count());
}

BENCHMARK(BM_Tblupgrade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TblupgradeIndexed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_Tblupgrade", "BM_CopyFile"}, {"BM_TblupgradeIndexed", "BM_CopyFile"})
