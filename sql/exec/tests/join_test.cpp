// The joins and UNION over hand-built inputs: sources that deliver given
// rows (exec_harness.h), conditions of real comparison nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/exec/exec.h"
#include "sql/exec/join.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/predicates.h"
#include "sql/exec/tests/exec_harness.h"
#include "sql/exec/union.h"
#include "sql/exec/values.h"

namespace vorn {
namespace {

// A key "NULL" is stored as the text NULL pattern (0xFF bytes).
constexpr const char* kNull = "NULL";

class Joins : public ExecStatement {
 protected:
  void TearDown() override {
    // The statement's nodes are freed one by one, without the tree release
    // that frees what a merge join or a UNION keeps.
    for (ParseNode* node : kept_) {
      if (node->kind == NODE_JOIN) merge_join_release(node);
      if (node->kind == NODE_UNION) union_state_release(node);
    }
    ExecStatement::TearDown();
  }
  // A source of two CHAR columns <prefix>K (2 bytes) and <prefix>V (3
  // bytes): one row per key, its V the prefix and the row's number.
  ParseNode* source(const std::string& prefix, const std::vector<std::string>& keys) {
    ParseNode* node = make(NODE_JOIN, test_rows_eval);
    auto& t = sources_.emplace_back(std::make_unique<TestRows>());
    node->work = t.get();
    names_.push_back(prefix + "K");
    names_.push_back(prefix + "V");
    const char* k = names_[names_.size() - 2].c_str();
    const char* v = names_.back().c_str();
    EXPECT_EQ(run([&] { t->rs = test_rowset(node, {{k, kColumnChar, 2}, {v, kColumnChar, 3}}); }), 0);
    node->result = t->rs;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<uint8_t> row(5, ' ');
      if (keys[i] == kNull)
        std::memset(row.data(), 0xFF, 2);
      else
        std::memcpy(row.data(), keys[i].data(), std::min<size_t>(2, keys[i].size()));
      const std::string value = prefix + std::to_string(i + 1);
      std::memcpy(row.data() + 2, value.data(), std::min<size_t>(3, value.size()));
      t->rows.push_back(row);
    }
    return node;
  }
  TestRows& rows_of(const ParseNode* node) { return *static_cast<TestRows*>(node->work); }
  ParseNode* column(const std::string& name, ParseNode* input) {
    ParseNode* node = text_leaf(NODE_COLUMN, execColumn, name.c_str());
    node->binding = input->result;
    return node;
  }
  // left.<l>K = right.<r>K, compared as the join asks (value: the operator).
  ParseNode* key_equal(ParseNode* left, const std::string& l, ParseNode* right, const std::string& r,
                       int32_t op = kSqlOpEqual) {
    return make(NODE_COMPARE, execCompare, column(l + "K", left), column(r + "K", right), op);
  }
  ParseNode* keep(ParseNode* node) {
    kept_.push_back(node);
    return node;
  }
  // The V values of a row of node's result, right input's first:
  // "R1+L2"; a NULL value reads "-".
  std::string pair_text(const ParseNode* node) {
    const auto* rs = static_cast<const RowSet*>(node->result);
    std::string out;
    for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
      const RowSetColumn& c = rs->columns[i];
      const char* name = column_name(&c.desc);
      if (name == nullptr || name[std::strlen(name) - 1] != 'V') continue;
      if (!out.empty()) out += "+";
      if (c.null_flag != 0) {
        out += "-";
        continue;
      }
      std::string v(reinterpret_cast<const char*>(rs->row + c.desc.position), static_cast<size_t>(c.desc.length));
      while (!v.empty() && v.back() == ' ') v.pop_back();
      out += v;
    }
    return out;
  }
  // Every row of node until a status; the rows' texts, the end in *end.
  std::vector<std::string> drain(ParseNode* node, StatusCode* end = nullptr) {
    std::vector<std::string> out;
    StatusCode status = 0;
    const int raised = run([&] {
      for (int guard = 0; guard < 1000; ++guard) {
        status = node->evaluate(node);
        if (status != 0) return;
        out.push_back(pair_text(node));
      }
    });
    EXPECT_EQ(raised, 0);
    if (end != nullptr) *end = status;
    return out;
  }
  std::vector<std::unique_ptr<TestRows>> sources_;
  std::vector<std::string> names_;
  std::vector<ParseNode*> kept_;
};

using Rows = std::vector<std::string>;

// ---- Nested loop ----------------------------------------------------------------------------

TEST_F(Joins, ANestedLoopGivesEveryOuterRowWithEveryInnerRowInOrder) {
  ParseNode* outer = source("L", {"a", "b", "c"});
  ParseNode* inner = source("R", {"x", "y"});
  ParseNode* join = make(NODE_JOIN, execJoin, outer, inner);
  StatusCode end = 0;
  EXPECT_EQ(drain(join, &end), (Rows{"R1+L1", "R2+L1", "R1+L2", "R2+L2", "R1+L3", "R2+L3"}));
  EXPECT_EQ(end, 0x20005) << "the outer input's end ends the join";
  const auto* rs = static_cast<const RowSet*>(join->result);
  ASSERT_EQ(rowset_column_count(rs), 4);
  EXPECT_STREQ(column_name(&rs->columns[0].desc), "RK") << "the right input's columns come first";
  EXPECT_EQ(rs->columns[0].side, kJoinSideRight);
  EXPECT_EQ(rs->columns[2].side, kJoinSideLeft);
  EXPECT_EQ(rs->columns[2].desc.position, 5);
  EXPECT_EQ(rs->columns[3].source_column, 1);
  EXPECT_EQ(rs->row_length, 10);
}

TEST_F(Joins, ANestedLoopOverAnEmptyInputEndsAtOnce) {
  struct Case {
    std::vector<std::string> outer, inner;
  };
  for (const Case& c : {Case{{"a", "b"}, {}}, Case{{}, {"x"}}, Case{{}, {}}}) {
    ParseNode* join = make(NODE_JOIN, execJoin, source("L", c.outer), source("R", c.inner));
    StatusCode end = 0;
    EXPECT_EQ(drain(join, &end), Rows{});
    EXPECT_EQ(end, 0x20005);
  }
}

TEST_F(Joins, ANestedLoopStartsAgainWhenItsBindingIsCleared) {
  ParseNode* join = make(NODE_JOIN, execJoin, source("L", {"a", "b"}), source("R", {"x"}));
  EXPECT_EQ(drain(join), (Rows{"R1+L1", "R1+L2"}));
  join->binding = nullptr;
  EXPECT_EQ(drain(join), (Rows{"R1+L1", "R1+L2"}));
}

// ---- Merge join ------------------------------------------------------------------------------

struct MergeCase {
  const char* what;
  std::vector<std::string> left, right;
  Rows rows;  // "R<n>+L<m>" in delivery order
};

TEST_F(Joins, AMergeJoinGivesEveryPairOfEqualKeysAndNoNullPair) {
  const MergeCase cases[] = {
      {"one common key", {"1", "2"}, {"2", "3"}, {"R1+L2"}},
      {"two by two", {"1", "1"}, {"1", "1"}, {"R1+L1", "R1+L2", "R2+L1", "R2+L2"}},
      {"two by three, the left row varying fastest",
       {"0", "5", "5", "9"},
       {"5", "5", "5"},
       {"R1+L2", "R1+L3", "R2+L2", "R2+L3", "R3+L2", "R3+L3"}},
      {"groups one after another", {"1", "2", "2", "3"}, {"1", "1", "2", "3", "3"},
       {"R1+L1", "R2+L1", "R3+L2", "R3+L3", "R4+L4", "R5+L4"}},
      {"NULL keys before the others on both sides", {kNull, kNull, "1", "2"}, {kNull, "1", "2"},
       {"R2+L3", "R3+L4"}},
      {"NULL keys after the others on both sides", {"1", "2", kNull}, {"1", "2", kNull, kNull},
       {"R1+L1", "R2+L2"}},
      {"a NULL key right after a group", {"1", "1", kNull}, {"1", kNull}, {"R1+L1", "R1+L2"}},
      {"only NULL keys", {kNull, kNull}, {kNull}, {}},
      {"the left input ends inside a group", {"1", "4"}, {"4", "4", "7"}, {"R1+L2", "R2+L2"}},
      {"the right input ends inside a group", {"4", "4", "6"}, {"2", "4"}, {"R2+L1", "R2+L2"}},
      {"no common key", {"1", "3"}, {"2", "4"}, {}},
      {"an empty right input", {"1"}, {}, {}},
      {"an empty left input", {}, {"1"}, {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ParseNode* left = source("L", c.left);
    ParseNode* right = source("R", c.right);
    ParseNode* join = keep(make(NODE_JOIN, merge_join_eval, left, right));
    join->work = key_equal(left, "L", right, "R", kSqlOpThreeWay);
    StatusCode end = 0;
    EXPECT_EQ(drain(join, &end), c.rows);
    EXPECT_EQ(status_module(end), 2u) << std::hex << end;
    StatusCode again = 0;
    EXPECT_EQ(drain(join, &again), Rows{}) << "an ended join stays ended";
    EXPECT_EQ(again, end);
  }
}

TEST_F(Joins, AMergeJoinOfTwoEmptyInputsReturnsTheLeftInputsEnd) {
  ParseNode* left = source("L", {});
  ParseNode* right = source("R", {});
  ParseNode* join = keep(make(NODE_JOIN, merge_join_eval, left, right));
  join->work = key_equal(left, "L", right, "R", kSqlOpThreeWay);
  StatusCode end = 0;
  EXPECT_EQ(drain(join, &end), Rows{});
  EXPECT_EQ(end, 0x20005);
  EXPECT_EQ(rows_of(right).reads, 0) << "the right input is not read after the left one ended";
}

TEST_F(Joins, AMergeJoinReadsTheSmallerKeyWhenTheRightOperandGoverns) {
  // An internal integer governs a text: the operands are exchanged and the
  // comparison's "smaller" is seen from the right operand.
  ParseNode* left = source("L", {"1", "2", "3"});
  ParseNode* right = make(NODE_JOIN, test_rows_eval);
  auto& t = sources_.emplace_back(std::make_unique<TestRows>());
  right->work = t.get();
  ASSERT_EQ(run([&] { t->rs = test_rowset(right, {{"RK", kSqlTypeInternalInt, 4}, {"RV", kColumnChar, 3}}); }), 0);
  right->result = t->rs;
  for (uint32_t k : {2u, 3u, 4u}) {
    std::vector<uint8_t> row(7, ' ');
    put_be(row.data(), k, 4);
    row[4] = 'R';
    row[5] = static_cast<uint8_t>('0' + k);
    t->rows.push_back(row);
  }
  ParseNode* join = keep(make(NODE_JOIN, merge_join_eval, left, right));
  join->work = key_equal(left, "L", right, "R", kSqlOpThreeWay);
  EXPECT_EQ(drain(join), (Rows{"R2+L2", "R3+L3"}));
  EXPECT_NE(node_truth(static_cast<ParseNode*>(join->work))->order, 0) << "the right operand governed";
}

TEST_F(Joins, AMergeJoinStartsAgainWhenItsBindingIsCleared) {
  ParseNode* left = source("L", {"1", "1", "2"});
  ParseNode* right = source("R", {"1", "2", "2"});
  ParseNode* join = keep(make(NODE_JOIN, merge_join_eval, left, right));
  join->work = key_equal(left, "L", right, "R", kSqlOpThreeWay);
  const Rows all{"R1+L1", "R1+L2", "R2+L3", "R3+L3"};
  EXPECT_EQ(drain(join), all);
  join->binding = nullptr;
  EXPECT_EQ(drain(join), all);
}

// ---- Index join ------------------------------------------------------------------------------

TEST_F(Joins, AnIndexJoinGivesEveryMatchingInnerRowNotOnlyTheFirstRun) {
  struct Case {
    const char* what;
    int32_t value;
    std::vector<std::string> left, right;
    Rows rows;
  };
  const Case cases[] = {
      {"right inner, matches after a non-matching row", kIndexJoinRightInner, {"1", "2"}, {"2", "1", "9", "1"},
       {"R2+L1", "R4+L1", "R1+L2"}},
      {"left inner", kIndexJoinLeftInner, {"1", "7", "1"}, {"1", "2"}, {"R1+L1", "R1+L3"}},
      {"NULL keys on both sides", kIndexJoinRightInner, {kNull, "1"}, {kNull, "1", kNull}, {"R2+L2"}},
      {"no inner row for the first driving row", kIndexJoinRightInner, {"5", "1"}, {"1"}, {"R1+L2"}},
      {"duplicates on both sides", kIndexJoinRightInner, {"3", "3"}, {"3", "3"},
       {"R1+L1", "R2+L1", "R1+L2", "R2+L2"}},
      {"an empty inner input", kIndexJoinRightInner, {"1", "2"}, {}, {}},
      {"an empty driving input", kIndexJoinRightInner, {}, {"1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseNode* left = source("L", c.left);
    ParseNode* right = source("R", c.right);
    ParseNode* join = make(NODE_JOIN, execIndexJoin, left, right, c.value);
    join->work = key_equal(left, "L", right, "R");
    StatusCode end = 0;
    EXPECT_EQ(drain(join, &end), c.rows);
    EXPECT_EQ(end, 0x20005);
  }
}

TEST_F(Joins, AnIndexJoinWithoutItsInnerSideIsRefused) {
  ParseNode* left = source("L", {"1"});
  ParseNode* right = source("R", {"1"});
  ParseNode* join = make(NODE_JOIN, execIndexJoin, left, right, 0);
  join->work = key_equal(left, "L", right, "R");
  EXPECT_EQ(run([&] { join->evaluate(join); }), kJoinErrIndexJoinFirst);
  join->binding = join;
  EXPECT_EQ(run([&] { join->evaluate(join); }), kJoinErrIndexJoinLater);
}

// ---- Outer join ------------------------------------------------------------------------------

TEST_F(Joins, AnOuterJoinGivesAnUnmatchedPreservedRowOnceWithNulls) {
  struct Case {
    const char* what;
    std::vector<std::string> preserved, other;
    Rows rows;
  };
  const Case cases[] = {
      {"matched and unmatched rows", {"1", "2", "3"}, {"3", "1", "1"}, {"R2+L1", "R3+L1", "-+L2", "R1+L3"}},
      {"an empty other input", {"1", "2"}, {}, {"-+L1", "-+L2"}},
      {"NULL keys match nothing", {kNull, "1"}, {kNull, "1"}, {"-+L1", "R2+L2"}},
      {"an empty preserved input", {}, {"1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseNode* preserved = source("L", c.preserved);
    ParseNode* other = source("R", c.other);
    ParseNode* pair = make(NODE_JOIN, execJoin, preserved, other);
    ParseNode* outer = make(NODE_OUTER_JOIN, execOuterJoin, pair, key_equal(preserved, "L", other, "R"));
    StatusCode end = 0;
    EXPECT_EQ(drain(outer, &end), c.rows);
    EXPECT_EQ(end, 0x20005);
  }
}

TEST_F(Joins, AWhereAboveAnOuterJoinSeesTheNullColumns) {
  // L LEFT OUTER JOIN R ON LK = RK WHERE RV IS NULL: the preserved rows
  // without a match, as the standard gives them (the ON condition tested at
  // the join, WHERE after it).
  ParseNode* preserved = source("L", {"1", "2", "3"});
  ParseNode* other = source("R", {"2"});
  ParseNode* pair = make(NODE_JOIN, execJoin, preserved, other);
  ParseNode* outer = make(NODE_OUTER_JOIN, execOuterJoin, pair, key_equal(preserved, "L", other, "R"));
  ParseNode* is_null = make(NODE_IS_NULL, execIsNull, nullptr, text_leaf(NODE_COLUMN, execColumn, "RV"));
  ParseNode* where = make(NODE_WHERE, execWhere, outer, is_null);
  EXPECT_EQ(drain(where), (Rows{"-+L1", "-+L3"}));
  const auto* rs = static_cast<const RowSet*>(outer->result);
  EXPECT_EQ(rs->row[rs->columns[1].desc.position], 0xFF) << "a NULL value is written as its pattern";
}

// ---- UNION -----------------------------------------------------------------------------------

class Unions : public Joins {
 protected:
  // A source of one column of the given type: one row per value (bytes as
  // given; an empty value is NULL by its flag).
  ParseNode* typed(const char* name, uint8_t type, int16_t length, const std::vector<std::vector<uint8_t>>& values) {
    ParseNode* node = make(NODE_JOIN, test_rows_eval);
    auto& t = sources_.emplace_back(std::make_unique<TestRows>());
    node->work = t.get();
    EXPECT_EQ(run([&] { t->rs = test_rowset(node, {{name, type, length}}); }), 0);
    node->result = t->rs;
    for (const auto& v : values) {
      std::vector<uint8_t> row(static_cast<size_t>(length), 0);
      if (!v.empty()) std::memcpy(row.data(), v.data(), std::min(v.size(), row.size()));
      t->rows.push_back(row);
      t->nulls.push_back({v.empty() ? 1 : 0});
    }
    return node;
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  static std::vector<uint8_t> int4(int32_t v) {
    std::vector<uint8_t> b(4);
    put_be(b.data(), static_cast<uint32_t>(v), 4);
    return b;
  }
  // The union's rows as texts of its first column: text as stored (the
  // blanks kept), an integer in decimal, "NULL" for a NULL flag.
  std::vector<std::string> union_rows(ParseNode* node, StatusCode* end = nullptr, int* raised = nullptr) {
    std::vector<std::string> out;
    StatusCode status = 0;
    const int number = run([&] {
      for (int guard = 0; guard < 100; ++guard) {
        status = node->evaluate(node);
        if (status != 0) return;
        const auto* rs = static_cast<const RowSet*>(node->result);
        const RowSetColumn& c = rs->columns[0];
        if (c.null_flag != 0) {
          out.push_back("NULL");
        } else if (c.desc.type == kColumnChar) {
          out.emplace_back(reinterpret_cast<const char*>(rs->row + c.desc.position), static_cast<size_t>(c.desc.length));
        } else {
          out.push_back(std::to_string(static_cast<int32_t>(get_be(rs->row + c.desc.position, 4))));
        }
      }
    });
    if (end != nullptr) *end = status;
    if (raised != nullptr)
      *raised = number;
    else
      EXPECT_EQ(number, 0);
    return out;
  }
};

TEST_F(Unions, UnionAllGivesTheFirstQuerysRowsThenTheSeconds) {
  ParseNode* node = keep(make(NODE_UNION_ALL, execUnion, typed("A", kColumnChar, 2, {bytes("a1"), bytes("a2")}),
                              typed("B", kColumnChar, 2, {bytes("b1"), bytes("a1"), bytes("b1")})));
  StatusCode end = 0;
  EXPECT_EQ(union_rows(node, &end), (Rows{"a1", "a2", "b1", "a1", "b1"}));
  EXPECT_EQ(end, 0x20005);
  EXPECT_EQ(node->value, kUnionEnded);
  EXPECT_EQ(union_rows(node, &end), Rows{}) << "an ended union does not read its queries again";
  EXPECT_EQ(end, 0x20005);
}

TEST_F(Unions, UnionGivesEachDistinctRowOnceWithNullsEqual) {
  ParseNode* node = keep(make(NODE_UNION, execUnion,
                              typed("A", kColumnInteger, 4, {int4(1), {}, int4(1), int4(2)}),
                              typed("B", kColumnInteger, 4, {int4(2), {}, int4(3), int4(3)})));
  EXPECT_EQ(union_rows(node), (Rows{"1", "NULL", "2", "3"}));
}

TEST_F(Unions, RowsOfBothQueriesKeepTheirNullFlags) {
  ParseNode* node = keep(make(NODE_UNION_ALL, execUnion, typed("A", kColumnInteger, 4, {{}, int4(4)}),
                              typed("B", kSqlTypeInternalInt, 4, {int4(5), {}})));
  EXPECT_EQ(union_rows(node), (Rows{"NULL", "4", "5", "NULL"}));
}

TEST_F(Unions, AUnionUnderAUnionAllIsStillDistinct) {
  ParseNode* inner = keep(make(NODE_UNION, execUnion, typed("B", kColumnChar, 1, {bytes("x"), bytes("y")}),
                               typed("C", kColumnChar, 1, {bytes("y"), bytes("x")})));
  ParseNode* node = keep(make(NODE_UNION_ALL, execUnion, typed("A", kColumnChar, 1, {bytes("x")}), inner));
  EXPECT_EQ(union_rows(node), (Rows{"x", "x", "y"}));
}

TEST_F(Unions, SecondQueryValuesAreConvertedToTheFirstQuerysColumns) {
  double half = 1.5;
  std::vector<uint8_t> real(8);
  std::memcpy(real.data(), &half, 8);
  struct Case {
    const char* what;
    int16_t length;
    uint8_t type;
    std::vector<uint8_t> value;
    std::string text;
  };
  const Case cases[] = {
      {"an integer in CHAR(5), right-aligned", 5, kSqlTypeInternalInt, int4(42), "   42"},
      {"a real in CHAR(2), its text cut", 2, kColumnReal, real, "1."},
      {"a longer text in CHAR(2), cut", 2, kColumnChar, bytes("abc"), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseNode* second = typed("B", c.type, static_cast<int16_t>(c.value.size()), {c.value});
    // The first query's row makes the union's layout: CHAR of the length.
    ParseNode* first = typed("A", kColumnChar, c.length, {bytes("zzzzz")});
    ParseNode* node = keep(make(NODE_UNION_ALL, execUnion, first, second));
    EXPECT_EQ(union_rows(node), (Rows{std::string(static_cast<size_t>(c.length), 'z'), c.text}));
  }
}

TEST_F(Unions, QueriesThatDoNotFitAreRefusedAtTheSecondQuerysFirstRow) {
  struct Case {
    const char* what;
    ParseNode* first;
    ParseNode* second;
    int error;
  };
  ParseNode* two = make(NODE_JOIN, test_rows_eval);
  TestRows* t = sources_.emplace_back(std::make_unique<TestRows>()).get();
  two->work = t;
  ASSERT_EQ(run([&] { t->rs = test_rowset(two, {{"B", kColumnChar, 1}, {"C", kColumnChar, 1}}); }), 0);
  two->result = t->rs;
  t->rows.push_back({'b', 'c'});
  const Case cases[] = {
      {"another number of columns", typed("A", kColumnChar, 1, {bytes("a")}), two, kUnionErrColumnCount},
      {"a CLOB column", typed("A", kColumnClob, 8, {bytes("12345678")}),
       typed("B", kColumnClob, 8, {bytes("12345678")}), kUnionErrType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t->next = 0;
    two->binding = nullptr;
    ParseNode* node = keep(make(NODE_UNION_ALL, execUnion, c.first, c.second));
    int raised = 0;
    union_rows(node, nullptr, &raised);
    EXPECT_EQ(raised, c.error);
  }
}

}  // namespace
}  // namespace vorn
