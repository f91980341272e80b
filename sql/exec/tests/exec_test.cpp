/*
 * Runs the executor's row operators over small node trees built by hand and checks what each
 * evaluation gives. A source node delivers rows from a TestRows kept by the fixture; an operator
 * above it is evaluated once for each row wanted, where status 0 means a row is in its result and
 * another status means an end. The number of source reads shows how far an operator went, and run
 * turns a raise into its error number. Further tests cover the binding of expressions to a row
 * set, the scope a sub-query runs in, integer keys and cloned row sets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/exec/access.h"
#include "sql/exec/exec.h"
#include "sql/exec/tests/exec_harness.h"
#include "sql/exec/values.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"

namespace vorn {
namespace {

class ExecCore : public ExecStatement {
 protected:
  // A source of one CHAR(2) column A and one INTEGER(4) column B over rows
  // "r0", "r1", ... holding 0, 1, ... in B.
  ParseNode* source(int rows, std::vector<ColumnSpec> columns = {{"A", kColumnChar, 2}, {"B", kColumnInteger, 4}}) {
    ParseNode* node = make(NODE_JOIN, test_rows_eval);
    auto& t = sources_.emplace_back(std::make_unique<TestRows>());
    node->work = t.get();
    EXPECT_EQ(run([&] { t->rs = test_rowset(node, columns); }), 0);
    for (int i = 0; i < rows; ++i) {
      std::vector<uint8_t> row(static_cast<size_t>(t->rs->row_length), 0);
      row[0] = 'r';
      row[1] = static_cast<uint8_t>('0' + i);
      // Offset 2 is where B starts behind a CHAR(2). With another second column these bytes land
      // in that column, and a test must write its own value over them, as the root's fixture does.
      // The digit in A reads as one for ten rows at most, r0 to r9.
      if (columns.size() > 1) put_be(row.data() + 2, static_cast<uint32_t>(i), 4);
      t->rows.push_back(row);
    }
    return node;
  }
  TestRows& rows_of(const ParseNode* node) { return *static_cast<TestRows*>(node->work); }
  // Evaluates node n times; the statuses.
  std::vector<StatusCode> pull(ParseNode* node, int n) {
    std::vector<StatusCode> statuses;
    // A raise leaves its evaluation without a status, so the list then comes back shorter than n,
    // besides failing the check here.
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(run([&] { statuses.push_back(node->evaluate(node)); }), 0);
    return statuses;
  }
  std::string first_text(const ParseNode* node) {
    const auto* rs = static_cast<const RowSet*>(node->result);
    return std::string(reinterpret_cast<const char*>(rs->row + rs->columns[0].desc.position),
                       static_cast<size_t>(rs->columns[0].desc.length));
  }
  // A node's work holds the plain address of a TestRows, so the entries are held by pointer:
  // growing the vector moves the pointers, not the rows.
  std::vector<std::unique_ptr<TestRows>> sources_;
};

TEST_F(ExecCore, TopTwoOverFiveRowsReadsAThirdRowBeforeItStops) {
  ParseNode* rows = source(5);
  ParseNode* top = make(NODE_TOP, execTop, rows);
  static_cast<TopArea*>(node_extra(top))->limit = 2;
  EXPECT_EQ(pull(top, 3), (std::vector<StatusCode>{0, 0, kSqlEndTopLimit}));
  // The limit is noticed on the third evaluation, after its row has been read; hence three reads
  // for two rows delivered.
  EXPECT_EQ(rows_of(rows).reads, 3);
  EXPECT_EQ(top->result, rows_of(rows).rs);
}

TEST_F(ExecCore, SelectStarLeavesOutTheRowIdentifierInAnyCase) {
  ParseNode* rows = source(2, {{"A", kColumnChar, 2}, {"B", kColumnInteger, 4}, {"RowId", kColumnInteger, 4}});
  // One list for each row and one flag for each column: B is NULL in r0 and set in r1, which shows
  // whether the flag is renewed with each row.
  rows_of(rows).nulls = {{0, 1, 0}, {0, 0, 0}};
  ParseNode* star = make(NODE_STAR, execStar, rows);
  ASSERT_EQ(pull(star, 1), (std::vector<StatusCode>{0}));
  const auto* rs = static_cast<const RowSet*>(star->result);
  ASSERT_EQ(rowset_column_count(rs), 2);
  EXPECT_STREQ(column_name(&rs->columns[0].desc), "A");
  EXPECT_STREQ(column_name(&rs->columns[1].desc), "B");
  EXPECT_EQ(rs->columns[1].desc.position, 2);
  EXPECT_EQ(rs->columns[1].source_column, 1);
  // Two bytes of A and four of B: the identifier's four bytes are left out of the row, not just of
  // the column list.
  EXPECT_EQ(rs->row_length, 6);
  EXPECT_EQ(rs->columns[1].null_flag, 1);
  EXPECT_EQ(first_text(star), "r0");
  // The pointer rs is still the one from the first row; the star fills the same row set again, so
  // the checks below see the second row through it.
  ASSERT_EQ(pull(star, 1), (std::vector<StatusCode>{0}));
  EXPECT_EQ(rs->columns[1].null_flag, 0);
  EXPECT_EQ(get_be(rs->row + 2, 4), 1u);
  EXPECT_EQ(pull(star, 1), (std::vector<StatusCode>{0x20005})) << "the source's end passes up";
}

TEST_F(ExecCore, ASubQueryKeepsItsRowsAndReplaysThem) {
  ParseNode* rows = source(2);
  ParseNode* query = make(NODE_QUERY, execQuery, nullptr, nullptr, 0);
  query->left = rows;
  std::vector<std::string> seen;
  std::vector<StatusCode> statuses;
  // Nine evaluations are three passes of two rows and an end. The first pass ends with a status of
  // its own; the replays share another.
  for (int i = 0; i < 9; ++i) {
    StatusCode status = 0;
    ASSERT_EQ(run([&] { status = query->evaluate(query); }), 0);
    statuses.push_back(status);
    if (status == 0) seen.push_back(first_text(query));
  }
  EXPECT_EQ(statuses, (std::vector<StatusCode>{0, 0, kSqlEndSubqueryFirstPass, 0, 0, kSqlEndSubqueryReplay, 0, 0,
                                               kSqlEndSubqueryReplay}));
  EXPECT_EQ(seen, (std::vector<std::string>{"r0", "r1", "r0", "r1", "r0", "r1"}));
  EXPECT_EQ(rows_of(rows).reads, 3) << "the source is read in the first pass only";
  EXPECT_EQ(sql_current_scope, root()) << "the scope is given back";
  // The copies were made in the sub-query's own scope.
  EXPECT_NE(query->right, nullptr);
  // The root's list still holds the source's row set and nothing after it, so the kept rows hang
  // under the query node instead.
  EXPECT_EQ(root()->right, reinterpret_cast<ParseNode*>(rows_of(rows).rs));
  EXPECT_EQ(rows_of(rows).rs->next, nullptr);
}

TEST_F(ExecCore, ASubQueryWithoutRowsEndsEveryPass) {
  ParseNode* query = make(NODE_QUERY, execQuery, nullptr, nullptr, 0);
  query->left = source(0);
  EXPECT_EQ(pull(query, 3),
            (std::vector<StatusCode>{kSqlEndSubqueryFirstPass, kSqlEndSubqueryReplay, kSqlEndSubqueryReplay}));
  // With value 1 and no child to read, the query ends at once with the empty status, which differs
  // from the end of a first pass without rows.
  ParseNode* empty = make(NODE_QUERY, execQuery, nullptr, nullptr, 1);
  EXPECT_EQ(pull(empty, 1), (std::vector<StatusCode>{kSqlEndSubqueryEmpty}));
}

// A condition whose truth follows a list, one entry per call.
struct Truths {
  std::vector<int32_t> values;
  size_t next = 0;
};
StatusCode truth_eval(ParseNode* node) {
  auto* t = static_cast<Truths*>(node->work);
  // The record is made on the first call and kept as the node's result; later calls change its
  // truth in place.
  if (node->result == nullptr) {
    auto* record = static_cast<TruthRecord*>(xmalloc(sizeof(TruthRecord)));
    std::memset(static_cast<void*>(record), 0, sizeof(TruthRecord));
    node->result = record;
  }
  // The list starts over at its end, so a single entry serves a source of any length.
  node_truth(node)->truth = t->values[t->next++ % t->values.size()];
  return 0;
}

TEST_F(ExecCore, WhereKeepsTrueRowsAndUnknownRejectsLikeFalse) {
  ParseNode* rows = source(4);
  ParseNode* condition = make(NODE_TRUE, truth_eval);  // TRUE owns its truth record
  Truths truths{{kSqlTruthFalse, kSqlTruthTrue, kSqlTruthUnknown, kSqlTruthTrue}};
  condition->work = &truths;
  ParseNode* where = make(NODE_WHERE, execWhere, rows, condition);
  std::vector<std::string> kept;
  StatusCode status = 0;
  while (status == 0) {
    ASSERT_EQ(run([&] { status = where->evaluate(where); }), 0);
    if (status == 0) kept.push_back(first_text(where));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(status, 0x20005u);
  EXPECT_EQ(where->result, rows_of(rows).rs);
}

TEST_F(ExecCore, AWhereThatIsNeverTrueEndsWithItsSourcesEnd) {
  ParseNode* rows = source(3);
  ParseNode* condition = make(NODE_TRUE, truth_eval);
  Truths truths{{kSqlTruthUnknown}};
  condition->work = &truths;
  ParseNode* where = make(NODE_WHERE, execWhere, rows, condition);
  // One evaluation reads on through the rejected rows: three rows and then the end, four reads in
  // all.
  EXPECT_EQ(pull(where, 1), (std::vector<StatusCode>{0x20005}));
  EXPECT_EQ(rows_of(rows).reads, 4);
}

TEST_F(ExecCore, TheWhereBindsItsConditionToItsSource) {
  ParseNode* rows = source(2);
  ParseNode* column = text_leaf(NODE_COLUMN, execColumn, "B");
  ParseNode* condition = make(NODE_COMPARE, nullptr, column, integer(1), '=');
  // The comparison itself is not this module's: this one passes every row
  // once it sees its operand bound.
  condition->evaluate = [](ParseNode* n) -> StatusCode {
    if (n->result == nullptr) {
      auto* record = static_cast<TruthRecord*>(xmalloc(sizeof(TruthRecord)));
      std::memset(static_cast<void*>(record), 0, sizeof(TruthRecord));
      n->result = record;
    }
    // If the column were unbound when the condition ran, each row would be false and the pull
    // below would give the end 0x20005 instead of 0.
    node_truth(n)->truth = n->left->binding != nullptr ? kSqlTruthTrue : kSqlTruthFalse;
    return 0;
  };
  ParseNode* where = make(NODE_WHERE, execWhere, rows, condition);
  EXPECT_EQ(pull(where, 1), (std::vector<StatusCode>{0}));
  EXPECT_EQ(column->binding, rows_of(rows).rs);
  EXPECT_EQ(condition->binding, rows_of(rows).rs);
  EXPECT_EQ(condition->right->binding, nullptr) << "a literal reads no column";
}

TEST_F(ExecCore, BindingAnExpressionFollowsItsKinds) {
  RowSet target{};
  ParseNode* a = text_leaf(NODE_COLUMN, nullptr, "A");
  ParseNode* b = text_leaf(NODE_COLUMN, nullptr, "B");
  ParseNode* c = text_leaf(NODE_COLUMN, nullptr, "C");
  // Three arguments fit a node of two children by grouping: b and c under a kTokTwoExpr node on
  // the left, a on the right.
  ParseNode* group = make(NODE_FUNCTION, nullptr, b, c, kTokTwoExpr);
  ParseNode* fn = make(NODE_FUNCTION, nullptr, group, a, keyword_token_of("SUBSTRING"));
  ParseNode* sign = make(NODE_SIGN, nullptr, nullptr, fn, '-');
  ParseNode* literal = integer(4);
  ParseNode* sum = make(NODE_ADD, nullptr, sign, literal, '+');
  ASSERT_EQ(run([&] { expr_bind_source(sum, &target); }), 0);
  for (ParseNode* n : {sum, sign, fn, a, b, c}) EXPECT_EQ(n->binding, &target) << n->kind;
  EXPECT_EQ(group->binding, nullptr) << "an argument group is walked, not bound";
  EXPECT_EQ(literal->binding, nullptr);
  // TIMESTAMPADD's left is its interval, not an expression.
  ParseNode* interval = text_leaf(NODE_COLUMN, nullptr, "I");
  ParseNode* add = make(NODE_FUNCTION, nullptr, interval, text_leaf(NODE_COLUMN, nullptr, "T"),
                        keyword_token_of("TIMESTAMPADD"));
  ASSERT_EQ(run([&] { expr_bind_source(add, &target); }), 0);
  EXPECT_EQ(interval->binding, nullptr);
  EXPECT_EQ(add->right->binding, &target);
  // Kinds no expression holds, and function tokens that name no function.
  EXPECT_EQ(run([&] { expr_bind_source(make(NODE_ORDER_BY, nullptr), &target); }), 546);
  EXPECT_EQ(run([&] { expr_bind_source(make(NODE_LABEL, nullptr), &target); }), 546);
  EXPECT_EQ(run([&] { expr_bind_source(make(NODE_FUNCTION, nullptr, nullptr, nullptr, keyword_token_of("SELECT")), &target); }),
            547);
}

// The root over a child whose one row is given.
class ExecRootFormats : public ExecCore {
 protected:
  void SetUp() override {
    ExecCore::SetUp();
    // In the child's row A takes bytes 0 to 1, R 2 to 9 and B 10 to 13. In the root's row the
    // wider A moves R to 5 and B to 13, so a plain copy of the whole row would put R in the wrong
    // place.
    child_ = source(1, {{"A", kColumnChar, 2}, {"R", kColumnReal, 8}, {"B", kColumnInteger, 4}});
    const double value = 1.5;
    std::memcpy(rows_of(child_).rows[0].data() + 2, &value, sizeof value);
    root_node_ = make(NODE_ROOT, execRoot, child_);
    sql_current_scope = root();
    ASSERT_EQ(run([&] {
                out_ = test_rowset(root_node_, {{"A", kColumnChar, 5}, {"R", kColumnReal, 8}, {"B", kColumnInteger, 4}});
              }),
              0);
    // The root must find its output row set in place: without one the first row raises 21, as
    // AFirstRowWithoutAResultIsAnError checks.
    root_node_->result = out_;
  }
  ParseNode* child_ = nullptr;
  ParseNode* root_node_ = nullptr;
  RowSet* out_ = nullptr;
};

TEST_F(ExecRootFormats, FormatThreePadsTextWithBlanks) {
  root_node_->value = kSqlFormatPadded;
  rows_of(child_).nulls = {{0, 0, 1}};
  ASSERT_EQ(pull(root_node_, 1), (std::vector<StatusCode>{0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_->row), 5), "r0   ");
  double value = 0;
  std::memcpy(&value, out_->row + 5, sizeof value);
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(out_->columns[2].null_flag, 1);
}

TEST_F(ExecRootFormats, FormatFourReversesARealsBytes) {
  root_node_->value = kSqlFormatPaddedSwapped;
  ASSERT_EQ(pull(root_node_, 1), (std::vector<StatusCode>{0}));
  const double value = 1.5;
  uint8_t bytes[8];
  std::memcpy(bytes, &value, sizeof bytes);
  for (int b = 0; b < 8; ++b) EXPECT_EQ(out_->row[5 + b], bytes[7 - b]) << b;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_->row), 5), "r0   ");
}

TEST_F(ExecRootFormats, TheFormatIsChosenByTheColumnsLengthsAndOthersAreRefused) {
  ASSERT_EQ(pull(root_node_, 1), (std::vector<StatusCode>{0}));
  EXPECT_EQ(root_node_->value, kSqlFormatPadded) << "a CHAR(2) under a CHAR(5)";
  root_node_->value = 9;
  // The child's one row went with the first evaluation, so it gets a second; otherwise the source
  // would be at its end when the unknown format 9 is tried.
  rows_of(child_).rows.push_back(rows_of(child_).rows[0]);
  EXPECT_EQ(run([&] { root_node_->evaluate(root_node_); }), 310);
  root_node_->value = kSqlFormatNoRows;
  EXPECT_EQ(pull(root_node_, 1), (std::vector<StatusCode>{kSqlEndRootEmpty}));
}

TEST_F(ExecRootFormats, FormatTwoCopiesEachValueWhereTheRootHoldsIt) {
  root_node_->value = kSqlFormatSameLayout;
  ASSERT_EQ(pull(root_node_, 1), (std::vector<StatusCode>{0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_->row), 2), "r0");
  // The column's length shrinks from 5 to the source's 2, while the positions stay, so R is still
  // read at offset 5.
  EXPECT_EQ(out_->columns[0].desc.length, 2);
  double value = 0;
  std::memcpy(&value, out_->row + 5, sizeof value);
  EXPECT_EQ(value, 1.5);
}

TEST_F(ExecCore, AFirstRowWithoutAResultIsAnError) {
  // Reports a row but leaves the node's result null. Each operator must notice that on its first
  // row and raise, with 18 for FROM, 119 for ALL and TOP, and 22 for the star.
  const NodeEvaluate no_result = [](ParseNode*) -> StatusCode { return 0; };
  ParseNode* from = make(NODE_FROM, execFrom, nullptr, make(NODE_JOIN, no_result));
  EXPECT_EQ(run([&] { from->evaluate(from); }), 18);
  ParseNode* all = make(NODE_ALL, execSelectAll, make(NODE_JOIN, no_result));
  EXPECT_EQ(run([&] { all->evaluate(all); }), 119);
  ParseNode* top = make(NODE_TOP, execTop, make(NODE_JOIN, no_result));
  EXPECT_EQ(run([&] { top->evaluate(top); }), 119);
  ParseNode* star = make(NODE_STAR, execStar, make(NODE_JOIN, no_result));
  EXPECT_EQ(run([&] { star->evaluate(star); }), 22);
  ParseNode* bare_root = make(NODE_ROOT, execRoot, source(1));
  EXPECT_EQ(run([&] { bare_root->evaluate(bare_root); }), 21);
  // A source that ends before its first row made no result: that is an
  // empty answer, passed up as its end.
  ParseNode* empty_all = make(NODE_ALL, execSelectAll, source(0));
  EXPECT_EQ(pull(empty_all, 1), (std::vector<StatusCode>{0x20005}));
}

TEST_F(ExecCore, ADerivedTableRunsInItsOwnScope) {
  ParseNode* derived = make(NODE_DERIVED_TABLE, execDerivedTable);
  ParseNode* seen = nullptr;
  // The evaluate pointer is a plain function pointer, so the lambda cannot capture; it stores the
  // scope it sees through the node's work pointer.
  ParseNode* inner = make(NODE_JOIN, [](ParseNode* n) -> StatusCode {
    *static_cast<ParseNode**>(n->work) = sql_current_scope;
    return 0x20005;
  });
  inner->work = &seen;
  derived->left = inner;
  EXPECT_EQ(pull(derived, 1), (std::vector<StatusCode>{0x20005}));
  EXPECT_EQ(seen, derived);
  EXPECT_EQ(sql_current_scope, root());
}

// An integer column's lookup key reads an integer value straight from its
// row; the bytes are those of the general conversion (convertToInt, -1 when
// it finds no value) over the key column's length, for every value type and
// length, at the ends of each key length, with the value's NULL flag set,
// and for fields the general conversion refuses.
TEST_F(ExecCore, AnIntegerKeyHasTheBytesOfTheGeneralConversion) {
  struct Case {
    uint8_t type;
    int16_t length;  // the value's
    uint32_t stored;  // its low `length` bytes are the field
    int32_t null_flag;
    bool outside = false;  // the field passes the row's end
  };
  std::vector<Case> cases;
  // Values on both sides of the limits of one, two, three and four bytes, signed and unsigned:
  // 0x7F and 0x80, 0xFF and 0x100, and so on. Shorter fields take just the low bytes, so 0x100 in
  // one byte is 0.
  const uint32_t edges[] = {0,          1,          0x7F,       0x80,       0xFF,      0x100,     0x7FFF,
                            0x8000,     0xFFFF,     0x10000,    0x7FFFFF,   0x800000,  0xFFFFFF,  0x1000000,
                            0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  for (const uint8_t type : {kColumnInteger, kColumnComputed1, kColumnComputed2, kColumnDate, kColumnTime})
    for (const int16_t length : {1, 2, 3, 4})
      for (const uint32_t stored : edges) cases.push_back({type, length, stored, 0});
  for (const uint32_t stored : edges) cases.push_back({kColumnInteger, 4, stored, 1});
  // A value wider than 4 bytes, one of a type the conversion refuses, one
  // whose field passes its row's end.
  cases.push_back({kColumnInteger, 6, 0x12345678, 0});
  cases.push_back({kColumnHex, 4, 7, 0});
  cases.push_back({kColumnInteger, 4, 7, 0, true});
  for (const Case& c : cases) {
    for (const int16_t key_length : {1, 2, 3, 4}) {
      SCOPED_TRACE(::testing::Message() << "type " << int{c.type} << " length " << c.length << " value " << c.stored
                                        << " null " << c.null_flag << " key " << key_length);
      ParseNode* value = make(NODE_JOIN, nullptr);
      RowSet* rs = nullptr;
      ASSERT_EQ(run([&] { rs = test_rowset(value, {{"V", c.type, c.length}}); }), 0);
      rs->columns[0].null_flag = c.null_flag;
      // A value of six bytes gets its number in the last four; the two before them stay 0 from
      // test_rowset.
      put_be(rs->row + (c.length > 4 ? c.length - 4 : 0), c.stored, c.length > 4 ? 4 : c.length);
      // The row is no longer than the field, so a position of 1 puts the field's last byte one
      // past the row's end.
      if (c.outside) rs->columns[0].desc.position = 1;
      value->result = rs;
      RowSetColumn column{};
      column.desc.type = kColumnInteger;
      column.desc.length = key_length;
      // Both buffers start alike and all four bytes are compared, so a write past key_length
      // shows, and so does a key written in part before a raise.
      uint8_t expected[4] = {0xAA, 0xAA, 0xAA, 0xAA};
      uint8_t key[4] = {0xAA, 0xAA, 0xAA, 0xAA};
      int32_t v = 0;
      const int general = run([&] {
        // When the conversion finds no value the key is that of -1, which is 0xFF bytes at any key
        // length.
        if (convertToInt(value, 0, &v) == 0) v = -1;
        put_be(expected, static_cast<uint32_t>(v), key_length);
      });
      const int direct = run([&] { number_key_write(value, column, key); });
      EXPECT_EQ(direct, general);
      EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0);
    }
  }
}

TEST_F(ExecCore, AClonedRowSetOwnsItsCopies) {
  ParseNode* rows = source(1);
  ASSERT_EQ(pull(rows, 1), (std::vector<StatusCode>{0}));
  RowSet* original = rows_of(rows).rs;
  // The original is linked to itself so that a clone which merely copied the fields would carry a
  // link that is not null.
  original->next_materialised = original;
  RowSet* copy = nullptr;
  ParseNode* owner = make(NODE_QUERY, nullptr);
  ASSERT_EQ(run([&] { copy = rowset_clone(owner, original); }), 0);
  EXPECT_EQ(copy->owner, owner);
  EXPECT_EQ(copy->next_materialised, nullptr);
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_NE(copy->columns, original->columns);
  // The pointers are compared, not the texts: the copy must have name storage of its own, or it
  // would depend on the original's lifetime.
  EXPECT_NE(column_name(&copy->columns[0].desc), column_name(&original->columns[0].desc));
  EXPECT_STREQ(column_name(&copy->columns[0].desc), "A");
  EXPECT_NE(copy->row, original->row);
  EXPECT_EQ(std::memcmp(copy->row, original->row, static_cast<size_t>(original->row_length)), 0);
  EXPECT_EQ(copy->row_length, original->row_length);
  // The link is undone before the teardown, which frees the row sets.
  original->next_materialised = nullptr;
}

}  // namespace
}  // namespace vorn
