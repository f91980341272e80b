// Parsing a mix of statements with the engine's parser (sql_prepare, no
// dispatcher: the text becomes a statement tree; no name is resolved, no plan
// is made) against two SQLite references that bracket that work, on the same
// statements in SQLite's spelling, all in memory, nothing written:
// - sqlite3_prepare_v2 on an in-memory database that holds the tables they
//   name: it parses, and also resolves every name against the schema and
//   generates the statement's program: more work than ours;
// - sqlite3_complete: it only tokenises the text to find whether a statement
//   ends there: less work than ours.
// SQLite offers no parse alone. Each iteration parses the whole mix, 100,000
// statements (1,000 under VORN_BENCH_SMOKE).
#include "bench/bench_ratio.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "sql/stmt/statement.h"

namespace {

// Each pair: our dialect, then SQLite's text of the same statement.
const char* const kMix[][2] = {
    {"SELECT a, b FROM t WHERE a = 1", "SELECT a, b FROM t WHERE a = 1"},
    {"SELECT t.a, u.b FROM t, u WHERE t.k = u.k AND t.a > 10 ORDER BY 1",
     "SELECT t.a, u.b FROM t, u WHERE t.k = u.k AND t.a > 10 ORDER BY 1"},
    {"SELECT * FROM t x LEFT OUTER JOIN u y ON x.k = y.k WHERE x.a BETWEEN 1 AND 5",
     "SELECT * FROM t x LEFT OUTER JOIN u y ON x.k = y.k WHERE x.a BETWEEN 1 AND 5"},
    {"SELECT a, COUNT(*), SUM(b) FROM t GROUP BY a HAVING COUNT(*) > 1",
     "SELECT a, COUNT(*), SUM(b) FROM t GROUP BY a HAVING COUNT(*) > 1"},
    {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE u.c LIKE 'x%') UNION SELECT c FROM v",
     "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE u.c LIKE 'x%') UNION SELECT c FROM v"},
    {"INSERT INTO t (a, b, c) VALUES (1, 'two', ?)", "INSERT INTO t (a, b, c) VALUES (1, 'two', ?)"},
    {"UPDATE t SET a = a + 1, b = NULL WHERE c <> 'z'", "UPDATE t SET a = a + 1, b = NULL WHERE c <> 'z'"},
    {"DELETE FROM u WHERE k = 3 OR b IS NULL", "DELETE FROM u WHERE k = 3 OR b IS NULL"},
    {"CREATE TABLE w (a CHAR(10), b NUMERIC(8,2), c INTEGER(4))",
     "CREATE TABLE w (a CHAR(10), b NUMERIC(8,2), c INTEGER)"},
    {"SELECT UPPER(a), LENGTH(b), ABS(c) FROM v WHERE NOT c = 0", "SELECT UPPER(a), LENGTH(b), ABS(c) FROM v WHERE NOT c = 0"},
};
constexpr size_t kMixSize = std::size(kMix);

int64_t statement_count() { return vorn::bench::smoke_run() ? 1000 : 100000; }

void BM_SqlParse(benchmark::State& state) {
  const int64_t count = state.range(0);
  vorn::SqlCursor cursor{};
  std::vector<std::string> texts;
  for (const auto& pair : kMix) texts.emplace_back(pair[0]);
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      const std::string& text = texts[static_cast<size_t>(i) % kMixSize];
      char* message = nullptr;
      const vorn::StatusCode status = vorn::sql_prepare(&cursor, text.data(), text.size(), nullptr, &message);
      if (status != 0) {
        state.SkipWithError(message != nullptr ? message : "parse failed");
        vorn::heap_free(message);
        break;
      }
    }
  }
  vorn::sql_close_statement(&cursor, 1);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_SqlitePrepare(benchmark::State& state) {
  const int64_t count = state.range(0);
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE TABLE t (a, b, c, k); CREATE TABLE u (a, b, c, k); CREATE TABLE v (a, b, c, k);", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite set-up failed");
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, kMix[static_cast<size_t>(i) % kMixSize][1], -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_SqliteComplete(benchmark::State& state) {
  const int64_t count = state.range(0);
  // sqlite3_complete wants the statement's terminating semicolon.
  std::vector<std::string> texts;
  for (const auto& pair : kMix) texts.emplace_back(std::string(pair[1]) + ";");
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      if (sqlite3_complete(texts[static_cast<size_t>(i) % kMixSize].c_str()) != 1) {
        state.SkipWithError("incomplete statement");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_SqlParse)->Arg(statement_count())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteComplete)->Arg(statement_count())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePrepare)->Arg(statement_count())->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_SqlParse", "BM_SqlitePrepare",
                       "statement text to a prepared form, in memory: ours (parse to a tree, no names resolved, "
                       "no plan) vs sqlite3_prepare_v2 (parse, names resolved, program generated: more work)"},
                      {"BM_SqlParse", "BM_SqliteComplete",
                       "statement text scanned, in memory: ours (parse to a tree) vs sqlite3_complete "
                       "(tokenised only, to find the statement's end: less work)"})
