// Select-list projection over the parts tables of both formats.
#include "sql/bind/tests/query_fixture.h"

#include "runtime/base/bytes.h"
#include "sql/exec/project.h"

namespace vorn::test {

namespace {

// Runs select lists against a parts table in each of two databases and checks the delivered rows,
// the layout of the output row and which evaluator the list node was given. Each test first calls
// prepare_list, which opens the database named by the test parameter and prepares the statement;
// only then can select_list find the list node in the tree. Reading rows() drives the evaluation,
// so the result row set inspected afterwards still holds the last row.
class Projection : public QueryTest, public testing::WithParamInterface<const char*> {
 protected:
  std::string table() const { return std::string(GetParam()) == "q7" ? "PARTS" : "PARTS_OLD"; }
  void prepare_list(const std::string& list) {
    // A fatal assertion returns only from the function it is in, so this wrapper, like the one the
    // tests put around prepare_list, is needed to stop the caller too.
    ASSERT_NO_FATAL_FAILURE(open(GetParam()));
    ASSERT_EQ(prepare("SELECT " + list + " FROM " + table()), 0) << error_text() << last_message;
  }
  ParseNode* select_list() {
    ParseNode* list = tree()->left;
    while (list != nullptr && list->kind != NODE_SELECT_LIST) list = list->left;
    return list;
  }
};

// A stand-in expression: the number of rows it has been evaluated for, as
// an internal integer.
StatusCode count_calls(ParseNode* node) {
  // The row set is created on the first call and reused later, while the running count stays in
  // node->value.
  if (node->result == nullptr) value_rowset_new(node, kSqlTypeInternalInt, 4);
  RowSet* rs = static_cast<RowSet*>(node->result);
  ++node->value;
  put_be(rs->row, static_cast<uint32_t>(node->value), 4);
  return 0;
}

}  // namespace

TEST_P(Projection, ColumnsFollowTheWrittenOrderPackedWithoutGaps) {
  ASSERT_NO_FATAL_FAILURE(prepare_list("PDESC, PNO"));
  EXPECT_EQ(select_list()->evaluate, &execSelectColumns);
  EXPECT_EQ(rows(), (std::vector<std::string>{"washer|P00003", "bolt|P00001", "nut|P00002", "|NULL"}));
  const RowSet* out = static_cast<const RowSet*>(select_list()->result);
  ASSERT_EQ(rowset_column_count(out), 2);
  EXPECT_EQ(out->columns[0].desc.position, 0);
  // PNO starts right where the 10 bytes of PDESC end, and its own 6 bytes bring the row to 16.
  EXPECT_EQ(out->columns[1].desc.position, 10);
  EXPECT_EQ(out->row_length, 16);
  // The last row's number is NULL: its pattern is in the row.
  EXPECT_EQ(std::vector<uint8_t>(out->row + 10, out->row + 16), std::vector<uint8_t>(6, 0xFF));
}

TEST_P(Projection, ExpressionsAreEvaluatedAndColumnsCopiedBesideThem) {
  ASSERT_NO_FATAL_FAILURE(prepare_list("QTY + 1, PNO, QTY * 2"));
  EXPECT_EQ(select_list()->evaluate, &execSelectExpressions);
  // The first row has QTY 5, giving 5 + 1 = 6 and 5 * 2 = 10.
  EXPECT_EQ(rows(), (std::vector<std::string>{"6|P00003|10", "4|P00001|6", "8|P00002|14", "10|NULL|18"}));
  const RowSet* out = static_cast<const RowSet*>(select_list()->result);
  EXPECT_EQ(out->columns[1].null_flag, 1) << "a stored NULL sets the flag";
}

TEST_P(Projection, OneExpressionDeliversItsOwnResult) {
  ASSERT_NO_FATAL_FAILURE(prepare_list("QTY - 1"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"4", "2", "6", "8"}));
  ParseNode* list = select_list();
  // Compares pointers: the list shares the expression's row set instead of copying it.
  EXPECT_EQ(list->result, list->right->result);
}

TEST_P(Projection, OnlyTheValueItemsAreEvaluatedOnEveryRow) {
  ASSERT_NO_FATAL_FAILURE(prepare_list("PNO, QTY + 1"));
  ParseNode* list = select_list();
  ParseNode* expression = list->right->kind == NODE_LIST ? list->right->right : list->right;
  ASSERT_EQ(expression->kind, NODE_ADD);
  // Swapped in after preparing and before rows(), so the counter replaces the real addition during
  // the fetch.
  expression->evaluate = count_calls;
  expression->value = 0;
  // Counts 1 to 4 over four rows show one evaluation per row; an extra call would leave a gap.
  EXPECT_EQ(rows(), (std::vector<std::string>{"P00003|1", "P00001|2", "P00002|3", "NULL|4"}));
}

TEST_P(Projection, TheWidthOfAnItemIsItsColumnCount) {
  ASSERT_NO_FATAL_FAILURE(prepare_list("PNO"));
  EXPECT_EQ(item_width(select_list()->right), 1);
  ParseNode* bad = node_new_detached(NODE_WHERE, nullptr, nullptr, 0);
  EXPECT_EQ(run([&] { item_width(bad); }), kProjectErrExprBadType);
  // The node was made detached from any tree, so the test releases it itself.
  node_release(bad, 0);
  for (int32_t kind : {NODE_FUNCTION, NODE_ADD, NODE_ALIAS, NODE_STRING, NODE_DATE}) EXPECT_TRUE(is_value_kind(kind));
  for (int32_t kind : {NODE_COLUMN, NODE_TABLE_STAR, NODE_PARAMETER}) EXPECT_FALSE(is_value_kind(kind));
}

// The parameter doubles as the test name suffix, so it must stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(BothFormats, Projection, testing::Values("q7", "qold"),
                         [](const testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace vorn::test
