// A seeded random mutator over the statement table: every mutated text is
// prepared and closed; under the sanitizers a read outside a buffer, a loop
// that does not end or a node left behind after an error fails the run.
// VORN_SQL_FUZZ_SEED sets the seed (printed either way) and
// VORN_SQL_FUZZ_SECONDS the running time (default 3); with
// VORN_SQL_FUZZ_LEAK_EACH set, a leak check after every text names the text
// that leaked (slow).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VORN_FUZZ_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define VORN_FUZZ_LEAK_CHECK() 0
#endif

#include "sql/parse/parser.h"
#include "sql/parse/tests/parse_harness.h"
#include "sql/parse/tests/statement_table.h"

namespace vorn {
namespace {

using testing_sql::kStatements;

// Fragments spliced in: token starts and ends that exercise the lexer's branches.
const char* const kFragments[] = {".f<2>", "?N", ":3X","'",  "\"", "[",  "#",   "/*", "*/", "{fn ", "{d ", "{ts ", "{oj ", "}",     "--",
                               "(",  ")",  ")B", "<<",  ">>", ",",  ".",    "@",   "?",    ":1",   "SELECT", "FROM",
                               "TYPE", "\\x4", "*)--", "--(*vendor(Microsoft),product(ODBC) d ", "UNION", "ORDER BY 1",
                               "2024-01-31", "12:00:00", "1.5E-", "\n#", "\0", "\xff"};

std::string mutate(std::mt19937_64& rng, std::string text) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % (n == 0 ? 1 : n)); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t at = pick(text.size() + 1);
    switch (rng() % 6) {
      case 0:  // drop a stretch
        if (!text.empty()) text.erase(pick(text.size()), 1 + pick(8));
        break;
      case 1:  // splice a fragment
        text.insert(at, kFragments[pick(std::size(kFragments))]);
        break;
      case 2:  // a random byte
        text.insert(at, 1, static_cast<char>(rng() & 0xff));
        break;
      case 3: {  // a stretch of another statement
        const std::string other = kStatements[pick(std::size(kStatements))].text;
        const size_t from = pick(other.size());
        text.insert(at, other.substr(from, 1 + pick(40)));
        break;
      }
      case 4:  // repeat a stretch (deep nesting, long lists)
        if (!text.empty()) {
          const size_t from = pick(text.size());
          const std::string part = text.substr(from, 1 + pick(6));
          std::string run;
          for (size_t k = 0, n = 1 + pick(300); k < n; ++k) run += part;
          text.insert(at, run);
        }
        break;
      default:  // swap two bytes
        if (text.size() > 1) std::swap(text[pick(text.size())], text[pick(text.size())]);
        break;
    }
  }
  return text;
}

TEST(SqlParseFuzz, MutatedStatementsNeverCrashOrLeak) {
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("VORN_SQL_FUZZ_SEED")) seed = std::strtoull(env, nullptr, 0);
  double seconds = 3.0;
  if (const char* env = std::getenv("VORN_SQL_FUZZ_SECONDS")) seconds = std::strtod(env, nullptr);
  std::printf("SqlParseFuzz seed %llu (VORN_SQL_FUZZ_SEED), %.1f s\n", static_cast<unsigned long long>(seed), seconds);
  const bool leak_each = std::getenv("VORN_SQL_FUZZ_LEAK_EACH") != nullptr;
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = 0;
  size_t accepted = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = mutate(rng, kStatements[rng() % std::size(kStatements)].text);
    const auto outcome = testing_sql::parse_text(text);
    if (outcome.status == 0) {
      ++accepted;
      const size_t first = text.find_first_not_of(" \t\r\n");
      const bool pass_through = first != std::string::npos && text[first] == '!';
      if (!pass_through) {
        ASSERT_FALSE(outcome.tree.empty()) << text;  // an accepted statement has its tree
      }
    }
    // The same text as a condition alone (condition mode: field references,
    // subscripts, parameter types), with and without keeping the tree.
    if (runs % 4 == 0) {
      const size_t where = text.find("WHERE ");
      const std::string condition = where != std::string::npos ? text.substr(where + 6) : text;
      char message[64];
      ConditionRequest request{condition.c_str(), 0, 0, 1, message, sizeof message};
      SqlStatement* kept = nullptr;
      sql_parse_condition(&request, (runs / 4) % 2 == 0 ? &kept : nullptr);
      sql_condition_free(kept);
    }
    if (leak_each) {
      ASSERT_EQ(VORN_FUZZ_LEAK_CHECK(), 0) << "leaked after: " << text;
    }
    ++runs;
  }
  std::printf("SqlParseFuzz %zu texts, %zu accepted\n", runs, accepted);
  EXPECT_GT(runs, 0u);
}

}  // namespace
}  // namespace vorn
