// Passing values once through a DISTINCT value set (the set behind
// COUNT(DISTINCT), SUM(DISTINCT) and AVG(DISTINCT)) against std::set over
// the same value bytes, both in memory, nothing written: each side answers
// for every value whether it was held already and keeps it when not. The
// values are 4-byte big-endian integers arriving in ascending order, the
// order an index or a table read in key order hands them over, and in a
// shuffled order. 1,000,000 values per iteration (10,000 under
// VORN_BENCH_SMOKE).
#include "bench/bench_ratio.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/rowset.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"

namespace {

int64_t value_count() { return vorn::bench::smoke_run() ? 10000 : 1000000; }

// Argument 0: ascending; 1: shuffled.
std::vector<uint32_t> values_in_order(int64_t count, int64_t shuffled) {
  std::vector<uint32_t> values(static_cast<size_t>(count));
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i);
  if (shuffled != 0) {
    std::mt19937 random(20261214);
    std::shuffle(values.begin(), values.end(), random);
  }
  return values;
}

void BM_DistinctSet(benchmark::State& state) {
  const std::vector<uint32_t> values = values_in_order(state.range(0), state.range(1));
  for (auto _ : state) {
    vorn::SqlStatement statement{};
    vorn::sql_lex_init(&statement.parse, "");
    int64_t added = 0;
    const int number = vorn::sql_protected(&statement, [&] {
      vorn::sql_lex_begin(&statement.parse, &statement);
      vorn::ParseNode* node = vorn::node_new_op(&statement.parse, vorn::NODE_COUNT_DISTINCT, nullptr, nullptr, 0);
      vorn::RowSet argument{};
      uint8_t value[4] = {};
      argument.row = value;
      argument.row_length = 4;
      vorn::distinct_set_init(node, &argument);
      for (uint32_t v : values) {
        vorn::put_be(value, v, 4);
        if (vorn::distinct_set_insert(node, &argument) == 0) ++added;
      }
    });
    vorn::xfree(statement.error_text);
    vorn::sql_lex_end(&statement.parse, 1);
    if (number != 0 || added != static_cast<int64_t>(values.size())) {
      state.SkipWithError("distinct set failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdSet(benchmark::State& state) {
  const std::vector<uint32_t> values = values_in_order(state.range(0), state.range(1));
  for (auto _ : state) {
    std::set<std::array<uint8_t, 4>> set;
    int64_t added = 0;
    for (uint32_t v : values) {
      std::array<uint8_t, 4> bytes{};
      vorn::put_be(bytes.data(), v, 4);
      if (set.insert(bytes).second) ++added;
    }
    if (added != static_cast<int64_t>(values.size())) {
      state.SkipWithError("std::set failed");
      break;
    }
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_DistinctSet)->Args({value_count(), 0})->Args({value_count(), 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet)->Args({value_count(), 0})->Args({value_count(), 1})->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_DistinctSet", "BM_StdSet",
                       "each value passed once, in memory, nothing written: ours (DISTINCT value set, "
                       "values kept in its blocks) vs std::set of the same value bytes"})
