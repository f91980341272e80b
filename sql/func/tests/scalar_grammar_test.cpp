// Calls as the grammar builds them: each function finds its operands where
// the grammar puts them (first argument in right, argument groups, REPEAT's
// string in left, TRIM's side and character).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/base/bytes.h"
#include "sql/exec/rowset.h"
#include "sql/exec/values.h"
#include "sql/func/scalar.h"
#include "sql/lex/lexer.h"
#include "sql/parse/parser.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {
namespace {

// The first scalar function node of a tree (argument groups are not one).
ParseNode* find_function(ParseNode* node) {
  // An empty child slot ends the recursion here, so callers may pass any child without checking
  // it.
  if (node == nullptr) return nullptr;
  // A group has the same node kind as a real call and differs only in its token, so a group is
  // walked through and never returned.
  if (node->kind == NODE_FUNCTION && node->value != kTokTwoExpr && node->value != kTokThreeExpr) return node;
  // The kind's flags tell which of left and right hold child nodes; an unflagged slot is not
  // followed.
  const uint32_t flags = node_kind_info(node->kind).flags;
  ParseNode* found = (flags & kNodeLeftChild) != 0 ? find_function(node->left) : nullptr;
  // The right side is searched only when the left gave nothing, so the outermost call wins and,
  // among siblings, the leftmost.
  if (found == nullptr && (flags & kNodeRightChild) != 0) found = find_function(node->right);
  return found;
}

// Gives the function, its argument groups and its literal operands their
// evaluation functions, as the evaluation binding does.
void bind(ParseNode* node) {
  if (node == nullptr) return;
  switch (node->kind) {
    case NODE_FUNCTION:
      // Group tokens have no evaluation, so a group gets null here and the function above it reads
      // the group's members itself.
      node->evaluate = scalar_eval_for_token(node->value);
      // Going down both sides reaches literals inside groups, such as the start and length of
      // SUBSTRING.
      bind(node->left);
      bind(node->right);
      return;
    case NODE_STRING:
      node->evaluate = execString;
      return;
    case NODE_INTEGER:
      node->evaluate = execInteger;
      return;
    case NODE_REAL:
      node->evaluate = execReal;
      return;
    case NODE_TIMESTAMP:
      node->evaluate = execTimestamp;
      return;
    default:
      // Other kinds keep what the parser left in them; a new case with another operand kind needs
      // its own branch above.
      return;
  }
}

TEST(ScalarGrammar, ParsedCallsFindTheirOperandsWhereTheGrammarPutsThem) {
  const struct {
    const char* call;
    const char* text;  // a text result, whole
    double number;     // else the integer or real result
  } cases[] = {
      {"{fn CONCAT('ab  ', 'cd')}", "abcd  ", 0},
      {"{fn REPEAT('xyz', 3)}", "xxx", 0},
      {"{fn SPACE(2)}", "  ", 0},
      {"{fn LEFT('abcdef', 2)}", "ab    ", 0},
      {"{fn RIGHT('abc   ', 2)}", "bc    ", 0},
      {"{fn LOCATE('b', 'abc')}", nullptr, 2},
      {"{fn LOCATE('bcb', 'abcbcb', 2)}", nullptr, 1},
      {"{fn SUBSTRING('abcdef', 2, 3)}", "bcd   ", 0},
      {"{fn REPLACE('abcabc', 'b', 'xy')}", "axycaxyc    ", 0},
      {"{fn INSERT('abcdef', 3, 2, 'X')}", "abXef  ", 0},
      {"{fn TRIM(LEADING 'x' FROM 'xxabx')}", "abx  ", 0},
      {"{fn TRIM(TRAILING 'x' FROM 'xxabx')}", "xxab ", 0},
      {"{fn TRIM(BOTH FROM '  ab ')}", "ab   ", 0},
      {"{fn LTRIM('  ab ')}", "ab   ", 0},
      {"{fn MOD(7, 3)}", nullptr, 1},
      {"{fn POWER(2, 10)}", nullptr, 1024},
      {"{fn ATAN2(1, 0)}", nullptr, std::atan2(1.0, 0.0)},
      {"{fn ROUND(1.234, 2)}", nullptr, 1.23},
      {"{fn TRUNCATE(1.99, 0)}", nullptr, 1},
      {"{fn BIT('A', 6)}", "1", 0},
      {"{fn DIFFERENCE('A', 'B')}", nullptr, 2600},
      {"{fn TIMESTAMPDIFF(SQL_TSI_DAY, {ts '2024-01-01 00:00:00'}, {ts '2024-01-31 00:00:00'})}", nullptr, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The parser entry takes a condition, so the call becomes the right side of a comparison. Only
    // the call is evaluated, never x.
    const std::string text = std::string("x = ") + c.call;
    char message[128] = "";
    ConditionRequest request{text.c_str(), 0, 0, 1, message, sizeof message};
    SqlStatement* statement = nullptr;
    ASSERT_EQ(sql_parse_condition(&request, &statement), 1) << message;
    // Ownership is taken before the next assertion, because a failing ASSERT returns from the test
    // and would otherwise leak the statement.
    std::unique_ptr<SqlStatement, void (*)(SqlStatement*)> owned(statement, sql_condition_free);
    // The root's clause chain holds the WHERE clause, whose content is the
    // comparison.
    const ParseNode* where = statement->parse.root->left;
    ASSERT_NE(where, nullptr);
    ParseNode* fn = find_function(where->right);
    ASSERT_NE(fn, nullptr);
    bind(fn);
    // Root and scope are globals; they are put back after the evaluation so that they do not point
    // into this tree once it is freed at the end of the iteration.
    ParseNode* saved_root = sql_current_root;
    ParseNode* saved_scope = sql_current_scope;
    sql_current_root = statement->parse.root;
    sql_current_scope = statement->parse.root;
    // Starts nonzero, so the later check for 0 also proves that the evaluation ran to its return.
    StatusCode status = 1;
    const int error = sql_protected(statement, [&] { status = fn->evaluate(fn); });
    sql_current_root = saved_root;
    sql_current_scope = saved_scope;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(status, 0u);
    const auto* rs = static_cast<const RowSet*>(fn->result);
    // EXPECT does not stop the case, so the row is read only after an evaluation that raised
    // nothing and published a row set.
    if (error == 0 && rs != nullptr) {
      const RowSetColumn& column = rs->columns[0];
      EXPECT_EQ(column.null_flag, 0);
      if (c.text != nullptr) {
        // The column length bounds the text, so padding is compared too: LEFT of 'abcdef' by 2
        // must give 'ab' and four blanks.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rs->row), static_cast<size_t>(column.desc.length)), c.text);
      } else if (column.desc.type == kColumnReal) {
        double v = 0;
        // A real lies in the row in host byte order, while the integer below is four big-endian
        // bytes.
        std::memcpy(&v, rs->row, sizeof v);
        EXPECT_DOUBLE_EQ(v, c.number);
      } else {
        EXPECT_EQ(static_cast<int32_t>(get_be(rs->row, 4)), static_cast<int32_t>(c.number));
      }
    }
  }
}

}  // namespace
}  // namespace vorn
