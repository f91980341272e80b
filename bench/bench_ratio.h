// A benchmark main that, after the usual console report, prints the ratio of
// each of our benchmarks to its reference: for every pair (ours, reference)
// and every argument both ran with, "ratio ours/reference [args]: r".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints ours/reference for every name "ours/args" with a matching "reference/args".
  void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    for (const auto& [ours, ref] : pairs) {
      for (const auto& [name, t] : times_) {
        if (name.rfind(ours, 0) != 0) continue;
        std::string args = name.substr(ours.size());
        if (!args.empty() && args[0] != '/') continue;
        auto it = times_.find(ref + args);
        if (it == times_.end() || it->second <= 0) continue;
        std::printf("ratio %s/%s%s: %.3f\n", ours.c_str(), ref.c_str(), args.c_str(), t / it->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vorn::bench

// Defines main() reporting the given {ours, reference} pairs as ratios.
#define VORN_BENCH_RATIO_MAIN(...)                                     \
  int main(int argc, char** argv) {                                    \
    return ::vorn::bench::run_with_ratios(argc, argv, {__VA_ARGS__});  \
  }
