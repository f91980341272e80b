// Every statement form of the grammar parses to its tree (the statement
// table), and malformed statements give their status and message.
#include <gtest/gtest.h>

#include <string>

#include "sql/tree/node.h"

#include "sql/parse/tests/parse_harness.h"
#include "sql/parse/tests/statement_table.h"

namespace vorn {
namespace {

using testing_sql::kStatements;
using testing_sql::parse_text;
using testing_sql::StatementCase;

TEST(SqlGrammar, EveryStatementFormBuildsItsTree) {
  for (const StatementCase& c : kStatements) {
    const auto outcome = parse_text(c.text);
    EXPECT_EQ(outcome.status, 0u) << c.text << "\n" << outcome.message;
    EXPECT_EQ(outcome.kind, c.kind) << c.text;
    EXPECT_EQ(outcome.tree, c.tree) << c.text;
  }
}

struct MalformedCase {
  const char* text;
  StatusCode status;
  const char* message;
};

const MalformedCase kMalformed[] = {
    // Syntax errors: the text around the scan position and its offset.
    {"SELECT a FROM t; x", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near ' FROM t; x><          , at offset 18"},
    {"DROP DATABASE d;", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'ATABASE d;><          , at offset 16"},
    {"ALTER TABLESPACE s RESIZE 10 X", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'ESIZE 10 X><          , at offset 30"},
    {"INSERT INTO t SELECT * FROM u;", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near ' * FROM u;><          , at offset 30"},
    {"SELECT a FROM t WHERE x LIKE 'a%' ESCAPE '!!'", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'SCAPE '!!'><          , at offset 45"},
    {"SELECT ? x FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'SELECT ? x><    FROM t, at offset 10"},
    {"SELECT a FROM t WHERE a = ?N", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'ERE a = ?N><          , at offset 28"},
    {"SELECT a FROM", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'ECT a FROM><          , at offset 13"},
    {"SELECT a, FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'CT a, FROM><         t, at offset 14"},
    {"CREATE TABLE t (a CHAR(10)", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'a CHAR(10)><          , at offset 26"},
    {"SELECT a FROM t WHERE a = 'unterminated", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'terminated><          , at offset 39"},
    {"SELECT a FROM t WHERE b = 1 2", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'RE b = 1 2><          , at offset 29"},
    {"UPDATE t SET a = 1 WHERE", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near ' = 1 WHERE><          , at offset 24"},
    {"SELECT a b c FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'LECT a b c><    FROM t, at offset 12"},
    {"SELECT DATE FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near ' DATE FROM><         t, at offset 16"},
    {"SELECT a FROM t x y z", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'FROM t x y><         z, at offset 19"},
    // The parser stops with an engine error number.
    {"CREATE INDEX i ON t (k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, k16, k17)",
     kSqlPrepareParseError, "VDB SQL parse error 459 'too many index segments' at offset 91"},
    // Engine errors raised by the builders.
    {"DROP INDEX T_X1", kSqlPrepareRaised, "VDB SQL parse error 493 'Bad index name format'"},
    {"DROP INDEX TA1", kSqlPrepareRaised, "VDB SQL parse error 493 'Bad index name format'"},
    {"DROP INDEX ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_A1", kSqlPrepareRaised, "VDB SQL parse error 493 'Bad index name format'"},
    {"DROP INDEX T_A19", kSqlPrepareRaised, "VDB SQL parse error 494 'Bad index name range'"},
    {"DROP WORD INDEX T_W5", kSqlPrepareRaised, "VDB SQL parse error 494 'Bad index name range'"},
    {"SELECT a AS y, b FROM t, u ORDER BY COUNT(*)", kSqlPrepareRaised,
     "VDB SQL parse error 241 'illegal ORDER BY-set fn combination'"},
    {"SELECT COUNT(*) FROM t ORDER BY a + 1", kSqlPrepareRaised,
     "VDB SQL parse error 242 'illegal ORDER BY-expression combination'"},
    {"SELECT t.*, a AS y FROM t ORDER BY y", kSqlPrepareRaised,
     "VDB SQL parse error 238 'illegal star and column not in SELECT one'"},
    // Nothing to parse.
    {"", kSqlPrepareEmpty, ""},
    {"   \t\r\n ", kSqlPrepareEmpty, ""},
};

TEST(SqlGrammar, MalformedStatementsGiveTheirErrorsAndPositions) {
  for (const MalformedCase& c : kMalformed) {
    const auto outcome = parse_text(c.text);
    EXPECT_EQ(outcome.status, c.status) << c.text;
    EXPECT_EQ(outcome.message, c.message) << c.text;
  }
}

// An integer literal above the 4-byte range is held as a real, which holds
// every integer up to 2^53 exactly; one beyond that is refused as it is read,
// as incorrect syntax whose text names the literal (its first 40 digits).
TEST(SqlGrammar, IntegerLiteralsBeyondWhatARealHoldsExactlyAreRefusedAsTheyAreRead) {
  const std::string nines(30, '9');
  const std::string beyond_real = " is beyond 9007199254740992 (2^53), the largest held exactly";
  const std::string beyond_word = " is beyond the largest integer, 9223372036854775807";
  const struct {
    std::string text;
    int offset;  // where the parse stood at the refusal; -1: accepted
    std::string named;  // the refusal's text after "the integer "
  } cases[] = {
      {"SELECT a FROM t WHERE a = 3000000000", -1, ""},
      {"SELECT a FROM t WHERE a = -3000000000", -1, ""},
      {"SELECT a FROM t WHERE a = 9007199254740992", -1, ""},
      {"SELECT a FROM t WHERE a = -9007199254740992", -1, ""},
      {"SELECT a FROM t WHERE a = 9007199254740993", 42, "9007199254740993" + beyond_real},
      {"SELECT a FROM t WHERE a = -9007199254740993", 43, "9007199254740993" + beyond_real},
      {"SELECT a FROM t WHERE a = 9223372036854775807", 45, "9223372036854775807" + beyond_real},
      {"SELECT a FROM t WHERE a = 9223372036854775808", 45, "9223372036854775808" + beyond_word},
      {"SELECT a FROM t WHERE a = -9223372036854775809", 46, "9223372036854775809" + beyond_word},
      // 5 after a 64-bit wrap
      {"SELECT a FROM t WHERE a = 18446744073709551621", 46, "18446744073709551621" + beyond_word},
      {"SELECT a FROM t WHERE a = " + nines, 56, nines + beyond_word},
      {"SELECT a FROM t WHERE a = 000000000000000000000000000005", -1, ""},
      {"SELECT TOP " + nines + " a FROM t", 41, nines + beyond_word},
      {"SELECT BLOBDATA(a, " + nines + ") FROM t", 50, nines + beyond_word},
      {"SELECT a FROM t ORDER BY " + nines, 55, nines + beyond_word},
      {"SELECT a FROM t WHERE a = " + nines + nines, 86, nines + nines.substr(0, 10) + "..." + beyond_word},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_text(c.text);
    EXPECT_EQ(outcome.status, c.offset < 0 ? 0u : kSqlPrepareRaised) << c.text;
    EXPECT_EQ(outcome.message, c.offset < 0 ? std::string()
                                            : "VDB SQL parse error 62 'incorrect syntax' at offset " +
                                                  std::to_string(c.offset) + ": the integer " + c.named)
        << c.text;
  }
}

TEST(SqlGrammar, SixteenIndexKeysParseAndTheSeventeenthStops) {
  std::string keys;
  for (int i = 1; i <= 16; ++i) keys += (i > 1 ? ", k" : "k") + std::to_string(i);
  EXPECT_EQ(parse_text("CREATE INDEX t_a1 ON t (" + keys + ")").status, 0u);
  EXPECT_EQ(parse_text("CREATE INDEX t_a1 ON t (" + keys + ", k17)").status, kSqlPrepareParseError);
}

TEST(SqlGrammar, NestingBeyondTheStackEndsAsASyntaxError) {
  // Each parenthesis stacks states; far beyond 1024 entries the parse stops
  // with a syntax error and frees what it made.
  const std::string deep = "SELECT a FROM t WHERE a = " + std::string(2000, '(') + "1" + std::string(2000, ')');
  EXPECT_EQ(parse_text(deep).status, kSqlPrepareSyntaxError);
  const std::string shallow = "SELECT a FROM t WHERE a = " + std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_EQ(parse_text(shallow).status, 0u);
}

TEST(SqlGrammar, ALongLeftDeepExpressionParsesAndMatchesItsOrderByItem) {
  // A left-deep expression of 1,000 terms parses, resolves its ORDER BY
  // against the select list and is released.
  std::string sum = "a";
  for (int i = 0; i < 1000; ++i) sum += "+1";
  const std::string text = "SELECT " + sum + " FROM t ORDER BY " + sum;
  SqlCursor cursor{};
  char* message = nullptr;
  EXPECT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, &message), 0u);
  heap_free(message);
  ASSERT_NE(cursor.statement, nullptr);
  ParseNode* order_by = cursor.statement->parse.root->left;
  ASSERT_EQ(order_by->kind, NODE_ORDER_BY);
  EXPECT_EQ(order_by->value, 0) << "the expression matched the select item";
  EXPECT_EQ(order_by->right->kind, NODE_ORDER_POSITION);
  sql_close_statement(&cursor, 1);
}

TEST(SqlGrammar, ATreeDeeperThanTheLimitIsRefusedWhileAValueListMayBeLong) {
  // The grammar's left-recursive rules build chains as deep as they are
  // long: past kSqlParseDepthMax nodes the statement is refused with 62 and
  // a text that says why (its nodes freed), since every walk over the tree
  // would recurse that deep. A value list's cells are walked in a loop: an
  // IN list or an INSERT's values may be as long as written.
  auto repeat = [](const std::string& item, const std::string& separator, int n) {
    std::string out = item;
    for (int i = 1; i < n; ++i) out += separator + item;
    return out;
  };
  const std::string refused = "the statement nests more than 2000 levels deep";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"SELECT " + repeat("1", " + ", 100000) + " FROM t", false},
      {"SELECT " + repeat("2", " * ", 16000) + " FROM t", false},
      {"SELECT " + repeat("a", ", ", 100000) + " FROM t", false},
      {"SELECT a FROM " + repeat("t", ", ", 5000), false},
      {"SELECT a FROM t ORDER BY " + repeat("a", ", ", 5000), false},
      {"UPDATE t SET " + repeat("a = 1", ", ", 5000), false},
      {"SELECT a FROM t WHERE b = " + repeat("1", " - ", 2100) + " AND c = 1", false},
      {"SELECT a FROM t WHERE b IN (" + repeat("1", ", ", 100000) + ")", true},
      {"SELECT a FROM t WHERE b NOT IN (" + repeat("'x'", ", ", 100000) + ")", true},
      {"DELETE FROM t WHERE b IN (" + repeat("USER", ", ", 100000) + ")", true},
      {"INSERT INTO t VALUES (" + repeat("NULL", ", ", 100000) + ")", true},
      {"SELECT " + repeat("1", " + ", 1000) + " FROM t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto outcome = parse_text(c.text);
    if (c.accepted) {
      EXPECT_EQ(outcome.status, 0u) << outcome.message;
      EXPECT_FALSE(outcome.tree.empty());
    } else {
      EXPECT_EQ(outcome.status, kSqlPrepareRaised);
      EXPECT_EQ(outcome.message, "VDB SQL parse error 62 'incorrect syntax': " + refused);
    }
  }
}

TEST(SqlGrammar, ParameterLimits) {
  std::string many = "INSERT INTO t VALUES (?";
  for (int i = 1; i < 1024; ++i) many += ", ?";
  EXPECT_EQ(parse_text(many + ")").status, 0u);
  EXPECT_EQ(parse_text(many + ", ?)").message, "VDB SQL parse error 109 'too many dynamic parameters' at offset 3096");
  EXPECT_EQ(parse_text("SELECT a FROM t WHERE a = :0").status, kSqlPrepareRaised);
  EXPECT_EQ(parse_text("SELECT a FROM t WHERE a = :1024").status, 0u);
  EXPECT_EQ(parse_text("SELECT a FROM t WHERE a = :1025").status, kSqlPrepareRaised);
}

}  // namespace
}  // namespace vorn
