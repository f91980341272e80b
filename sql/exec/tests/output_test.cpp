// The output format of a query: names, types, lengths and offsets of the
// result columns, decided from the select list alone.
#include "sql/exec/output.h"

#include <string>
#include <vector>

#include "sql/exec/tests/exec_harness.h"

namespace vorn {
namespace {

// Hand-built parse trees are given to output_format_build, and the format it leaves in
// root()->result is compared with the expected columns; no row is ever read. A test first makes
// its table nodes, then hangs a select list or a star over a FROM under root(), then calls
// build(), which flattens the result into a list of this struct. expect_columns compares that list
// with the wanted one, field by field. All of a test's steps share root(), so the order table,
// query, build matters.
struct Expected {
  std::string name;
  uint8_t type;
  int16_t length;
  uint16_t offset;
};

class OutputFormatTest : public ExecStatement {
 protected:
  // A table reference whose row set has the given columns.
  ParseNode* table(const std::vector<ColumnSpec>& columns) {
    // The row set hangs on the table node itself, so columns and FROM clauses reach the table's
    // description through this one node.
    ParseNode* t = make(NODE_TABLE_NAME, nullptr);
    EXPECT_EQ(run([&] { t->result = test_rowset(t, columns); }), 0);
    return t;
  }
  // root -> clause -> FROM table.
  void query(ParseNode* clause, ParseNode* table_node) {
    ParseNode* from = make(NODE_FROM, nullptr, nullptr, table_node);
    clause->left = from;
    root()->left = clause;
  }
  // root -> SELECT_LIST(items) -> FROM table.
  void select(const std::vector<ParseNode*>& items, ParseNode* table_node) {
    // A single item stands alone without a list node; more items chain to the left, so three
    // become LIST(LIST(i0, i1), i2). The items must not be empty.
    ParseNode* list = items[0];
    for (size_t i = 1; i < items.size(); ++i) list = make(NODE_LIST, nullptr, list, items[i]);
    query(make(NODE_SELECT_LIST, nullptr, nullptr, list), table_node);
  }
  ParseNode* column(const char* name, ParseNode* table_node) {
    ParseNode* c = text_leaf(NODE_COLUMN, nullptr, name);
    // The binding is the table's row set, so table() must have run before a column of it is made.
    c->binding = table_node->result;
    return c;
  }
  // Without the argument, an engine error fails the test; with it, the error number is handed to
  // the caller, who must check it.
  std::vector<Expected> build(int* raised = nullptr) {
    const int number = run([&] { output_format_build(root()); });
    if (raised != nullptr) *raised = number;
    EXPECT_TRUE(raised != nullptr || number == 0) << number;
    std::vector<Expected> out;
    const auto* rs = static_cast<const RowSet*>(root()->result);
    // The error is checked first because a result from an earlier build may still hang on the root
    // and would otherwise be read as this one's.
    if (number != 0 || rs == nullptr) return out;
    int32_t sum = 0;
    for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
      const ColumnDesc& c = rs->columns[i].desc;
      // A column may have no name; a std::string must not be made from a null pointer, so it
      // becomes empty text.
      const char* name = column_name(&c);
      out.push_back(Expected{name != nullptr ? name : "", c.type, c.length, c.position});
      sum += c.length;
    }
    EXPECT_EQ(rs->row_length, sum) << "the row is as long as its columns";
    return out;
  }
};

void expect_columns(const std::vector<Expected>& got, const std::vector<Expected>& want) {
  // A size mismatch ends the helper here, which keeps the loop from indexing past the shorter
  // list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("column " + std::to_string(i));
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].length, want[i].length);
    EXPECT_EQ(got[i].offset, want[i].offset);
  }
}

TEST_F(OutputFormatTest, AStarGivesEveryStoredColumnTypeInOrderWithoutTheRowIdentifier) {
  const std::vector<ColumnSpec> columns = {
      {"C_CHAR", kColumnChar, 5},     {"C_NUMBER", kColumnNumber, 6},   {"C_INTEGER", kColumnInteger, 4},
      {"C_DATE", kColumnDate, 4},     {"C_BIT", kColumnBit, 1},         {"C_BCDDATE", kColumnBcdDate, 4},
      {"C_DECIMAL", kColumnDecimal, 5}, {"C_HEX", kColumnHex, 3},       {"C_LONG", kColumnLongChar, 300},
      {"C_TIME", kColumnTime, 3},     {"C_REAL", kColumnReal, 8},       {"C_CLOB", kColumnClob, 12},
      {"C_CBLOB", kColumnCblob, 12},  {"C_BCD3", kColumnBcdDate3, 3},   {"C_BOOL", kColumnBool, 1},
      {"C_STAMP", kColumnTimestamp, 6}, {"C_BLOB", kColumnBlob, 12},    {"C_VARCHAR", kColumnVarchar, 20},
      {"ROWID", kColumnHex, 6},
  };
  ParseNode* t = table(columns);
  query(make(NODE_STAR, nullptr), t);
  std::vector<Expected> want;
  uint16_t offset = 0;
  // The bound stops before the last column, ROWID. Each offset is the sum of the lengths before
  // it: C_CHAR at 0, C_NUMBER at 5, C_INTEGER at 5 + 6 = 11.
  for (size_t i = 0; i + 1 < columns.size(); ++i) {
    want.push_back(Expected{columns[i].name, columns[i].type, columns[i].length, offset});
    offset = static_cast<uint16_t>(offset + columns[i].length);
  }
  expect_columns(build(), want);
}

TEST_F(OutputFormatTest, AStarOverAJoinListsTheTablesInTheOrderTheFromClauseNamesThem) {
  struct Case {
    const char* what;
    int32_t kind;
    int64_t aux;
    bool a_first;
  };
  const Case cases[] = {
      {"a, b", NODE_JOIN, 0, true},
      {"a LEFT OUTER JOIN b", NODE_OUTER_JOIN, 0, true},
      {"b RIGHT OUTER JOIN a", NODE_OUTER_JOIN, kOuterJoinWrittenRight, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The root serves all three cases, and a second build over an existing format is refused, so
    // the previous one is dropped first.
    root()->result = nullptr;
    ParseNode* a = table({{"A1", kColumnChar, 2}, {"A2", kColumnInteger, 4}, {"ROWID", kColumnHex, 6}});
    ParseNode* b = table({{"B1", kColumnChar, 3}, {"ROWID", kColumnHex, 6}});
    ParseNode* content = make(NODE_JOIN, nullptr, a, b);
    if (c.kind == NODE_OUTER_JOIN) {
      // The pair's first child is the preserved input: a, both times.
      content = make(NODE_OUTER_JOIN, nullptr, content, make(NODE_TRUE, nullptr));
      content->aux = c.aux;
    }
    query(make(NODE_STAR, nullptr), content);
    if (c.a_first) {
      // Both ROWID columns are left out, also the one between the tables: B1 follows A2 directly
      // at 2 + 4 = 6.
      expect_columns(build(), {{"A1", kColumnChar, 2, 0}, {"A2", kColumnInteger, 4, 2}, {"B1", kColumnChar, 3, 6}});
    } else {
      // The written order wins over the tree's order: b comes first although a is the pair's first
      // child, so A1 starts at 3 and A2 at 3 + 2 = 5.
      expect_columns(build(), {{"B1", kColumnChar, 3, 0}, {"A1", kColumnChar, 2, 3}, {"A2", kColumnInteger, 4, 5}});
    }
  }
}

TEST_F(OutputFormatTest, EachLiteralAndCountTakesItsTypeAndTheInternalTypesBecomeStoredOnes) {
  ParseNode* t = table({{"A", kColumnInteger, 4}, {"ROWID", kColumnHex, 6}});
  ParseNode* date = text_leaf(NODE_DATE, nullptr, "2024-02-29");
  ParseNode* time = text_leaf(NODE_TIME, nullptr, "12:00:00");
  ParseNode* stamp = text_leaf(NODE_TIMESTAMP, nullptr, "2024-02-29 12:00:00");
  select({text_leaf(NODE_STRING, nullptr, "abc"), integer(7), real(1.5), date, time, stamp,
          make(NODE_BOOLEAN, nullptr), make(NODE_COUNT_STAR, nullptr)},
         t);
  // The string's length is its text's, 3 for "abc"; the other lengths follow from the type. The
  // boolean becomes a one-byte BIT column.
  expect_columns(build(), {
                              {"EXPR_1", kColumnChar, 3, 0},
                              {"EXPR_2", kColumnInteger, 4, 3},
                              {"EXPR_3", kColumnReal, 8, 7},
                              {"EXPR_4", kColumnDate, 4, 15},
                              {"EXPR_5", kColumnTime, 3, 19},
                              {"EXPR_6", kColumnTimestamp, 6, 22},
                              {"EXPR_7", kColumnBit, 1, 28},
                              {"EXPR_8", kColumnInteger, 4, 29},
                          });
}

TEST_F(OutputFormatTest, AnExpressionTakesTheTypeOfItsHighestRankedOperand) {
  ParseNode* t = table({{"A", kColumnInteger, 4}, {"N", kColumnNumber, 6}, {"ROWID", kColumnHex, 6}});
  // a + 1.5: the column made under the name A is taken over by the real.
  ParseNode* sum = make(NODE_ADD, nullptr, column("A", t), real(1.5), '+');
  // n * 2: a NUMBER operand makes a real column.
  ParseNode* product = make(NODE_MULTIPLY, nullptr, column("N", t), integer(2), '*');
  select({column("A", t), sum, product}, t);
  // The number in EXPR_n counts only the items without a name of their own: A takes none, so the
  // second column is EXPR_1.
  expect_columns(build(), {
                              {"A", kColumnInteger, 4, 0},
                              {"EXPR_1", kColumnReal, 8, 4},
                              {"EXPR_2", kColumnReal, 8, 12},
                          });
}

TEST_F(OutputFormatTest, ALabelNamesItsColumnCutToTwentyCharacters) {
  ParseNode* t = table({{"A", kColumnChar, 2}, {"ROWID", kColumnHex, 6}});
  ParseNode* label = text_leaf(NODE_LABEL, nullptr, "a_label_that_is_much_longer");
  // The alias holds the label on its left and the labelled expression on its right; the type and
  // length still come from column A.
  ParseNode* alias = make(NODE_ALIAS, nullptr, label, column("A", t));
  select({alias}, t);
  expect_columns(build(), {{"a_label_that_is_much", kColumnChar, 2, 0}});
}

TEST_F(OutputFormatTest, HiddenSortColumnsAreNoPartOfTheFormat) {
  ParseNode* t = table({{"A", kColumnChar, 2}, {"B", kColumnInteger, 4}, {"ROWID", kColumnHex, 6}});
  select({column("A", t), column("B", t)}, t);
  // The sort node goes between the root and the select list. Its 1 is the count of hidden columns
  // at the end of the list, so B is dropped and A remains.
  ParseNode* order = make(NODE_ORDER_BY, nullptr, root()->left, nullptr, 1);
  root()->left = order;
  expect_columns(build(), {{"A", kColumnChar, 2, 0}});
}

TEST_F(OutputFormatTest, MoreItemsThanTheFormatHoldsAreRefused) {
  ParseNode* t = table({{"A", kColumnChar, 1}, {"ROWID", kColumnHex, 6}});
  std::vector<ParseNode*> items;
  // One item more than the capacity is the smallest list that must be refused.
  for (int i = 0; i < kOutputCapacity + 1; ++i) items.push_back(integer(i));
  select(items, t);
  int raised = 0;
  build(&raised);
  EXPECT_EQ(raised, kOutputErrTooManyColumns);
}

TEST_F(OutputFormatTest, AFormatIsBuiltOnce) {
  ParseNode* t = table({{"A", kColumnChar, 1}, {"ROWID", kColumnHex, 6}});
  select({column("A", t)}, t);
  // This first build must succeed, since an error without an argument fails the test; only the
  // repeat on the same root may raise.
  build();
  int raised = 0;
  build(&raised);
  EXPECT_EQ(raised, kOutputErrNotInit);
}

}  // namespace
}  // namespace vorn
