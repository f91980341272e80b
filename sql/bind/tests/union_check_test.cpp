// The column compatibility of the two queries of a UNION.
#include "sql/bind/binder.h"
#include "sql/exec/tests/exec_harness.h"

namespace vorn {

// Runs union_columns_check on a union node and its left query, with made-up row sets in place of
// parsed ones. A matching or pairing layout gives 2, a differing length gives 3, and the result
// also has to land in the node's value. Incompatible types or unequal column counts must raise an
// engine error instead of returning.
class UnionColumns : public ExecStatement {};

TEST_F(UnionColumns, TypesMustMatchOrPairAndLengthsChooseTheLayout) {
  struct Case {
    const char* what;
    std::vector<ColumnSpec> own;
    std::vector<ColumnSpec> left;
    int expected;  // result, or the engine error raised
    bool raises;
  };
  const Case cases[] = {
      {"same layout", {{"A", kColumnChar, 4}, {"B", kColumnInteger, 4}}, {{"A", kColumnChar, 4}, {"B", kColumnInteger, 4}}, 2, false},
      {"a length differs", {{"A", kColumnChar, 4}}, {{"A", kColumnChar, 6}}, 3, false},
      {"date and day number pair", {{"A", kColumnDate, 4}}, {{"A", kSqlTypeInternalDate, 4}}, 2, false},
      {"integer and internal integer pair", {{"A", kSqlTypeInternalInt, 4}}, {{"A", kColumnInteger, 4}}, 2, false},
      {"text against number", {{"A", kColumnChar, 4}}, {{"A", kColumnInteger, 4}}, kBindErrOutputFormat, true},
      {"column counts differ", {{"A", kColumnChar, 4}}, {{"A", kColumnChar, 4}, {"B", kColumnChar, 4}},
       kBindErrOutputCount, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseNode* left = make(NODE_QUERY, nullptr);
    ParseNode* node = make(NODE_UNION, nullptr, left);
    // Starts at a value that no case expects, so a check that never assigned its result cannot
    // pass as a good one.
    int result = -1;
    const int raised = run([&] {
      node->result = test_rowset(node, c.own);
      left->result = test_rowset(left, c.left);
      result = union_columns_check(node);
    });
    // A raise leaves result unassigned, so only the error number is compared here.
    if (c.raises) {
      EXPECT_EQ(raised, c.expected);
    } else {
      EXPECT_EQ(raised, 0);
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(node->value, c.expected);
    }
  }
}

}  // namespace vorn
