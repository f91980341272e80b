// The access-path steps, as the planner runs them on bound queries over the
// query databases: which condition becomes a table's index filter, which
// equality a join's condition, and how the join is then read; and the rows
// the chosen paths give.
#include "sql/bind/access_paths.h"

#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/access.h"
#include "sql/exec/join.h"
#include "sql/exec/merge_join.h"

namespace vorn::test {

namespace {

class AccessPaths : public QueryTest {
 protected:
  // Prepares text through the planner; the FROM clause. The join cases name
  // their statements ORDERED, so their tables keep the written order.
  ParseNode* planned(const std::string& text) {
    EXPECT_EQ(prepare(text), 0) << error_text();
    if (cursor.statement == nullptr) return nullptr;
    return clause_find(tree(), NODE_FROM);
  }
  static std::string text_of(const ParseNode* node) {
    const char* text = node != nullptr ? node_text(node) : nullptr;
    return text != nullptr ? text : "";
  }
};

}  // namespace

TEST_F(AccessPaths, AnEqualityOnAnIndexedColumnBecomesTheTablesFilter) {
  struct Case {
    const char* query;
    bool filtered;  // the WHERE node is gone and the table reads through an index
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"SELECT PNO FROM PARTS WHERE QTY = 5", true, {"P00003"}},
      {"SELECT PNO FROM PARTS WHERE 7 = QTY", true, {"P00002"}},
      {"SELECT PNO FROM PARTS WHERE PDESC = 'nut'", false, {"P00002"}},  // no index leads PDESC
      {"SELECT PNO FROM PARTS WHERE QTY = 5 OR QTY = 7", false, {"P00003", "P00002"}},  // literals never equal
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ParseNode* from = planned(c.query);
    ASSERT_NE(from, nullptr);
    ParseNode* table = table_node();
    EXPECT_EQ(from->right == table, c.filtered);
    if (c.filtered) {
      auto* filter = static_cast<ParseNode*>(table->work);
      ASSERT_NE(filter, nullptr);
      EXPECT_EQ(filter->left->kind, NODE_COLUMN) << "the column is moved to the left";
      EXPECT_EQ(filter->left->value, 1) << "its value is its position";
      EXPECT_EQ(table->evaluate, execTableRange);
    } else {
      EXPECT_EQ(table->work, nullptr);
    }
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(AccessPaths, AnOrOfParametersOnOneColumnBecomesTheFilter) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ParseNode* from = planned("SELECT PNO FROM PARTS WHERE QTY = ? OR QTY = ?");
  ASSERT_NE(from, nullptr);
  ParseNode* table = table_node();
  EXPECT_EQ(from->right, table) << "the WHERE node is gone";
  auto* filter = static_cast<ParseNode*>(table->work);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->kind, NODE_OR);
  EXPECT_EQ(filter->right->kind, NODE_COMPARE) << "the chain grows through left, as the access walks it";
  EXPECT_EQ(table->evaluate, execTableOrKeys);
}

TEST_F(AccessPaths, AnAndOfTheKeyPartsOfAnIndexBecomesTheFilterInKeyOrder) {
  // ORDERS' second index keys PNO, then ONO (type 7 keeps its keys unique).
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ParseNode* from = planned("SELECT ONO, PNO, AMT FROM ORDERS WHERE (ONO = 5 AND PNO = 'P00001') AND AMT = -20");
  ASSERT_NE(from, nullptr);
  ParseNode* table = table_node();
  auto* filter = static_cast<ParseNode*>(table->work);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->kind, NODE_AND);
  EXPECT_EQ(filter->value, 1) << "the index's number";
  EXPECT_EQ(text_of(filter->right->left), "PNO") << "the first key part in the top AND's right";
  EXPECT_EQ(text_of(filter->left->left), "ONO");
  ASSERT_EQ(from->right->kind, NODE_WHERE) << "the WHERE node keeps the rest";
  EXPECT_EQ(text_of(from->right->right->left), "AMT");
  EXPECT_EQ(table->evaluate, execTableAndRange);
  EXPECT_EQ(rows(), (std::vector<std::string>{"5|P00001|-20"}));
}

TEST_F(AccessPaths, AColumnEqualityAboveAJoinBecomesAnIndexJoin) {
  struct Case {
    const char* service;
    const char* query;
    int32_t value;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      // Both inputs lead an index with PNO; every type-7 index counts as
      // unique, and the left one wins on equal lengths.
      {"q7", "SELECT /* ORDERED */ o.ONO, p.QTY FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", kIndexJoinLeftInner,
       {"2|5", "7|5", "12|5", "1|3", "5|3", "10|3", "3|7", "9|7", "13|7"}},
      // The operands are put in the inputs' order first.
      {"q7", "SELECT /* ORDERED */ o.ONO, p.QTY FROM ORDERS o, PARTS p WHERE p.QTY = o.AMT", kIndexJoinRightInner,
       {"12|3", "6|7"}},
      // Old format: only PARTS_OLD's index is unique.
      {"qold", "SELECT /* ORDERED */ o.ONO FROM ORDERS_OLD o, PARTS_OLD p WHERE o.PNO = p.PNO", kIndexJoinRightInner,
       {"3", "7", "1", "10", "5", "12", "2", "9", "13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_NO_FATAL_FAILURE(open(c.service));
    ParseNode* from = planned(c.query);
    ASSERT_NE(from, nullptr);
    ParseNode* join = from->right;
    ASSERT_EQ(join->kind, NODE_JOIN) << "the WHERE node is gone";
    ASSERT_NE(join->work, nullptr);
    EXPECT_EQ(join->value, c.value);
    EXPECT_EQ(join->evaluate, execIndexJoin);
    ParseNode* inner = table_node(c.value == kIndexJoinLeftInner ? 0 : 1);
    auto* filter = static_cast<ParseNode*>(inner->work);
    ASSERT_NE(filter, nullptr) << "the inner table is keyed on the driving row";
    EXPECT_EQ(filter->left->binding, inner->result) << "its own column on the left";
    EXPECT_EQ(inner->evaluate, execTableLookup);
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(AccessPaths, AnEqualityNoIndexServesMakesAMergeJoinOverSortedInputs) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ParseNode* from = planned("SELECT /* ORDERED */ o.ONO FROM ORDERS o, EMPTY7 e WHERE e.AMT = o.AMT");
  ASSERT_NE(from, nullptr);
  ParseNode* join = from->right;
  ASSERT_EQ(join->kind, NODE_JOIN);
  EXPECT_EQ(join->value, 0);
  auto* condition = static_cast<ParseNode*>(join->work);
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(condition->left->binding, table_node(0)->result) << "the left operand reads the left input";
  for (ParseNode* side : {join->left, join->right}) {
    ASSERT_EQ(side->kind, NODE_ORDER_BY);
    ASSERT_NE(side->right, nullptr);
    EXPECT_EQ(side->right->kind, NODE_ORDER_NAME);
    EXPECT_EQ(side->right->value, keyword_token_of("ASC"));
    EXPECT_EQ(text_of(side->right->right), "AMT");
  }
  EXPECT_EQ(static_cast<RowSet*>(table_node(0)->result)->sort_node, join->left);
  EXPECT_EQ(static_cast<RowSet*>(table_node(1)->result)->sort_node, join->right);
}

TEST_F(AccessPaths, OfTwoEqualitiesAboveAJoinTheLongerLeftColumnIsTaken) {
  struct Case {
    const char* query;
    const char* taken;  // the join condition's left column
    const char* kept;   // the WHERE node's
  };
  const Case cases[] = {
      {"SELECT /* ORDERED */ o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND o.AMT = p.QTY", "PNO", "AMT"},
      {"SELECT /* ORDERED */ o.ONO FROM ORDERS o, PARTS p WHERE o.AMT = p.QTY AND o.PNO = p.PNO", "PNO", "AMT"},
      // Equal lengths: the right operand.
      {"SELECT /* ORDERED */ o.ONO FROM ORDERS o, PARTS p WHERE o.ONO = p.QTY AND o.AMT = p.QTY", "AMT", "ONO"},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ParseNode* from = planned(c.query);
    ASSERT_NE(from, nullptr);
    ParseNode* where = from->right;
    ASSERT_EQ(where->kind, NODE_WHERE);
    EXPECT_EQ(text_of(where->right->left), c.kept);
    ParseNode* join = where->left;
    ASSERT_EQ(join->kind, NODE_JOIN);
    auto* condition = static_cast<ParseNode*>(join->work);
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(text_of(condition->left), c.taken);
  }
}

TEST_F(AccessPaths, AColumnWithoutATableIsRefused) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ASSERT_EQ(prepare_as_written("SELECT PNO FROM PARTS WHERE QTY = 5"), 0) << error_text();
  ParseNode* comparison = clause_find(tree(), NODE_WHERE)->right;
  comparison->left->binding = nullptr;
  EXPECT_EQ(run([&] { index_eq_usable(comparison); }), kPathErrNoTable);
}

}  // namespace vorn::test

namespace vorn::test {

// Not an access path, but a layout the outer join takes from the query it
// stands in: with one "t.*" item naming the preserved table, that table's
// columns come first in the join row.
class OuterJoinLayout : public QueryTest {};

TEST_F(OuterJoinLayout, UnderThePreservedTablesStarThatTableComesFirst) {
  struct Case {
    const char* query;
    int32_t first_side;
  };
  const Case cases[] = {
      {"SELECT PARTS.* FROM PARTS LEFT OUTER JOIN ORDERS ON PARTS.PNO = ORDERS.PNO", kJoinSideLeft},
      {"SELECT ORDERS.* FROM PARTS LEFT OUTER JOIN ORDERS ON PARTS.PNO = ORDERS.PNO", kJoinSideRight},
      {"SELECT PARTS.PNO FROM PARTS LEFT OUTER JOIN ORDERS ON PARTS.PNO = ORDERS.PNO", kJoinSideRight},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(prepare(c.query), 0) << error_text();
    ASSERT_FALSE(rows().empty());
    ParseNode* outer = clause_find(tree(), NODE_FROM)->right;
    ASSERT_EQ(outer->kind, NODE_OUTER_JOIN);
    const auto* rs = static_cast<const RowSet*>(outer->result);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->columns[0].side, c.first_side);
  }
}

}  // namespace vorn::test
