// glob_match against fnmatch(3) on ordinary table-name patterns and on
// adversarial ones (many any-runs that cannot match).
#include <fnmatch.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/files/options.h"

namespace {

struct Pair {
  std::string text;
  std::string pattern;
};

std::vector<Pair> ordinary() {
  return {{"customer", "cust*"},     {"customer_orders", "*orders"}, {"pstat_1024", "pstat_[0-9]*"},
          {"INVOICE_LINE", "INV?ICE_*"}, {"stock_movements_2023", "stock_*_20[0-9][0-9]"},
          {"supplier", "s*p*r"},     {"nomatch_here", "cust*"}};
}

// Runs of "a*" that each could start anywhere, ending in a letter that the
// text lacks. fnmatch explores the splits; the size is kept small enough for
// it to finish.
std::vector<Pair> adversarial() {
  bool smoke = std::getenv("VORN_BENCH_SMOKE") != nullptr;
  int runs = smoke ? 4 : 7;
  std::string pattern;
  for (int i = 0; i < runs; ++i) pattern += "a*";
  pattern += "b";
  return {{std::string(smoke ? 20 : 40, 'a'), pattern}};
}

void run_ours(benchmark::State& state, const std::vector<Pair>& pairs) {
  for (auto _ : state)
    for (const auto& p : pairs)
      benchmark::DoNotOptimize(vorn::glob_match(p.text.data(), p.text.data() + p.text.size(), p.pattern.data(),
                                                p.pattern.data() + p.pattern.size(), 0, "*?!"));
}

void run_fnmatch(benchmark::State& state, const std::vector<Pair>& pairs) {
  for (auto _ : state)
    for (const auto& p : pairs) benchmark::DoNotOptimize(::fnmatch(p.pattern.c_str(), p.text.c_str(), 0));
}

void BM_GlobOrdinary(benchmark::State& s) { run_ours(s, ordinary()); }
void BM_FnmatchOrdinary(benchmark::State& s) { run_fnmatch(s, ordinary()); }
void BM_GlobAdversarial(benchmark::State& s) { run_ours(s, adversarial()); }
void BM_FnmatchAdversarial(benchmark::State& s) { run_fnmatch(s, adversarial()); }

BENCHMARK(BM_GlobOrdinary);
BENCHMARK(BM_FnmatchOrdinary);
BENCHMARK(BM_GlobAdversarial);
BENCHMARK(BM_FnmatchAdversarial);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_GlobOrdinary", "BM_FnmatchOrdinary"}, {"BM_GlobAdversarial", "BM_FnmatchAdversarial"})
