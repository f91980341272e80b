/*
 * Checks sql_parse_condition through its results alone: the tree as a dump, the parameter count,
 * the error position and the message. The cases go through parse_condition, except the last, which
 * passes no place for a statement. The checks for a null current statement confirm that a parse
 * leaves none behind when none was current before it.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/parse/parser.h"
#include "sql/stmt/statement.h"
#include "sql/tree/dump.h"

namespace vorn {
namespace {

struct ConditionOutcome {
  int result;
  uint16_t offset;
  uint16_t parameters;
  std::string message;
  std::string tree;
};

ConditionOutcome parse_condition(const char* text, int mode = 1) {
  char message[128] = "";
  ConditionRequest request{text, 0, 0, mode, message, sizeof message};
  SqlStatement* statement = nullptr;
  ConditionOutcome outcome{};
  outcome.result = sql_parse_condition(&request, &statement);
  outcome.offset = request.result_offset;
  outcome.parameters = request.parameter_count;
  outcome.message = message;
  // The dump is taken before the statement is freed. A failed parse leaves statement null, which
  // sql_condition_free accepts.
  if (statement != nullptr) outcome.tree = node_dump(statement->parse.root);
  sql_condition_free(statement);
  return outcome;
}

TEST(SqlCondition, ConditionsParseAlone) {
  const struct {
    const char* text;
    const char* tree;
    int parameters;
  } cases[] = {
      {"a = 1", "ROOT{WHERE(COMPARE:=(COLUMN'A', INTEGER 1))}", 0},
      {"a = ?N AND b > ?s", "ROOT<params 2>{WHERE(AND:AND(COMPARE:=(COLUMN'A', PARAMETER type 3), COMPARE:>(COLUMN'B', PARAMETER:1 type 1)))}", 2},
      {".f<2> = 'x' OR .g IS NULL", "ROOT{WHERE(OR:OR(COMPARE:=(COLUMN'.F'<2>, STRING'x'), IS_NULL(-, COLUMN'.G')))}", 0},
      {"d = --(*vendor(Microsoft),product(ODBC) d 2024-01-31 *)--", "ROOT{WHERE(COMPARE:=(COLUMN'D', DATE'2024-01-31'))}", 0},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_condition(c.text);
    EXPECT_EQ(outcome.result, 1) << c.text << " " << outcome.message;
    EXPECT_EQ(outcome.tree, c.tree) << c.text;
    EXPECT_EQ(outcome.parameters, c.parameters) << c.text;
  }
  EXPECT_EQ(sql_current_statement(), nullptr);
}

TEST(SqlCondition, FailuresReportTheirPositionOrError) {
  auto outcome = parse_condition("a = = 1");
  EXPECT_EQ(outcome.result, 0);
  // The second equals sign is at offset 4; the reported position is 5 because scan has already
  // passed it.
  EXPECT_EQ(outcome.offset, 5);
  EXPECT_EQ(outcome.message, "Syntax Error");
  outcome = parse_condition("a = ?Q");
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.message, "Syntax Error");
  outcome = parse_condition("a = :0");
  EXPECT_EQ(outcome.result, 0);
  // This error is raised by the engine, so its text is followed by the separating blank and an
  // empty detail.
  EXPECT_EQ(outcome.message, "too many dynamic parameters ");
  // A mode other than 1 returns 0 before any parsing starts.
  EXPECT_EQ(parse_condition("a = 1", 2).result, 0);
  EXPECT_EQ(sql_current_statement(), nullptr);
}

TEST(SqlCondition, WithoutAResultThePassedTreeIsReleased) {
  ConditionRequest request{"a = 1", 0, 0, 1, nullptr, 0};
  EXPECT_EQ(sql_parse_condition(&request, nullptr), 1);
}

}  // namespace
}  // namespace vorn
