// The benchmark main shared by every program here. It runs the benchmarks
// under a platform root of the run's own, as the tests do, then prints the
// ratio of each of our benchmarks to its reference: for every pair (ours,
// reference) and every argument both ran with, "ratio ours/reference [args]:
// r" (of the fastest repetition of each, when they repeat) under a heading that says what a ratio means, followed on the same line
// by what the pair compares under ("(lookup, one per call: ours vs SQLite
// autocommit ...)") when the pair names it: the guarantee both sides give.
//
// The run's root: a fresh folder under the system's temporary folder (TMPDIR
// when it is absolute), given to VORN_PLATFORM_ROOT for the run and removed
// with its contents at the end. It holds a link to the running program at the
// program's own path, so a benchmark can start its program again (a peer)
// through the platform's process calls; a peer inherits the root. Nothing is
// written outside this folder.
//
// Colour: the console report is coloured as --benchmark_color asks; with
// "auto" (the default) only when the standard output is a terminal.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>  // isatty: the benchmarks call the system directly for their references

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/base/text.h"

namespace vorn::bench {

// One comparison: our benchmark, its reference, and the guarantee both sides
// give in it (durability, isolation, what is cached), printed with its ratios.
struct RatioPair {
  RatioPair(std::string o, std::string r, std::string g = {})
      : ours(std::move(o)), ref(std::move(r)), guarantee(std::move(g)) {}
  std::string ours, ref, guarantee;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  // A benchmark run with repetitions counts with its fastest: on a shared
  // machine the others measure the neighbours as well.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double t = run.GetAdjustedRealTime();
      auto [it, added] = times_.emplace(run.benchmark_name(), t);
      if (!added && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints ours/reference for every name "ours/args" with a matching
  // "reference/args", each with its pair's guarantee.
  void print_ratios(const std::vector<RatioPair>& pairs) const {
    std::printf("\nRatios\n");
    std::printf("Each ratio is our time divided by the reference's for the same work: below 1 we are faster.\n");
    for (const auto& [ours, ref, guarantee] : pairs) {
      for (const auto& [name, t] : times_) {
        if (name.rfind(ours, 0) != 0) continue;
        std::string args = name.substr(ours.size());
        if (!args.empty() && args[0] != '/') continue;
        auto it = times_.find(ref + args);
        if (it == times_.end() || it->second <= 0) continue;
        std::printf("ratio %s/%s%s: %.3f", ours.c_str(), ref.c_str(), args.c_str(), t / it->second);
        if (guarantee.empty())
          std::printf("\n");
        else
          std::printf("  (%s)\n", guarantee.c_str());
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// The run's platform root (native path); empty before run_with_ratios made it.
inline std::string& run_root() {
  static std::string root;
  return root;
}

// The native path of a root-relative path ("/name") inside the run's root,
// for references that call the system directly.
inline std::string native_path(const std::string& path) { return run_root() + path; }

// Makes the run's root and enters it; false (with a line on the standard
// error) when it cannot be made.
inline bool enter_run_root() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  std::random_device random;
  fs::path root;
  for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
    fs::path candidate = base / ("vorn-bench-" + std::to_string(random()));
    if (fs::create_directory(candidate, ec)) root = candidate;
  }
  if (root.empty()) {
    std::fprintf(stderr, "cannot make a platform root under %s\n", base.c_str());
    return false;
  }
  run_root() = root.string();
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path link = root / program.relative_path();
    fs::create_directories(link.parent_path(), ec);
    fs::create_symlink(program, link, ec);
  }
  const std::string& r = run_root();
  env_put("VORN_PLATFORM_ROOT", std::strlen("VORN_PLATFORM_ROOT"), r.c_str(), r.size());
  return true;
}

inline void leave_run_root() {
  std::error_code ec;
  if (!run_root().empty()) std::filesystem::remove_all(run_root(), ec);
}

// Whether the console report is coloured: --benchmark_color (or the
// BENCHMARK_COLOR environment variable) as the library reads it, where
// "auto" (the default) means only when the standard output is a terminal.
// Read from the command line before benchmark::Initialize takes the flag
// away; the library keeps its own reading to itself.
inline bool colour_wanted(int argc, char** argv) {
  std::string value = "auto";
  if (const char* env = std::getenv("BENCHMARK_COLOR")) value = env;
  const std::string flag = "--benchmark_color";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == flag) value = "true";
    if (arg.rfind(flag + "=", 0) == 0) value = arg.substr(flag.size() + 1);
  }
  std::string v;
  for (char c : value) v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (v == "auto") return ::isatty(1) == 1;
  return !(v.empty() || v == "0" || v == "f" || v == "false" || v == "n" || v == "no" || v == "off");
}

// Whether this run is the smoke run (VORN_BENCH_SMOKE=1): tiny sizes.
inline bool smoke_run() {
  const char* smoke = std::getenv("VORN_BENCH_SMOKE");
  return smoke != nullptr && std::strcmp(smoke, "1") == 0;
}

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  const bool colour = colour_wanted(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!enter_run_root()) return 1;
  RatioReporter reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  leave_run_root();
  return 0;
}

}  // namespace vorn::bench

// Defines main() reporting the given {ours, reference[, guarantee]} pairs as
// ratios.
#define VORN_BENCH_RATIO_MAIN(...)                                     \
  int main(int argc, char** argv) {                                    \
    return ::vorn::bench::run_with_ratios(argc, argv, {__VA_ARGS__});  \
  }
