#include "sql/exec/predicates.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/exec/exec.h"
#include "sql/exec/tests/exec_harness.h"
#include "sql/exec/values.h"
#include "sql/lex/lexer.h"
#include "storage/field/vdb_dates.h"

namespace vorn {
namespace {

constexpr int32_t T = kSqlTruthTrue;
constexpr int32_t F = kSqlTruthFalse;
constexpr int32_t U = kSqlTruthUnknown;

// ---- Test-local operands ----------------------------------------------------------------

// A value as a producing node publishes it: type code, field bytes, NULL flag.
struct Val {
  uint8_t type = kSqlTypeInternalInt;
  std::vector<uint8_t> bytes;
  bool null = false;
};
Val Int(int32_t v) {
  Val x{kSqlTypeInternalInt, std::vector<uint8_t>(4), false};
  put_be(x.bytes.data(), static_cast<uint32_t>(v), 4);
  return x;
}
Val NullInt() {
  Val x = Int(0);
  x.null = true;
  return x;
}
Val Real(double d) {
  Val x{kColumnReal, std::vector<uint8_t>(8), false};
  std::memcpy(x.bytes.data(), &d, 8);
  return x;
}
Val Text(const std::string& s, uint8_t type = kColumnChar) {
  return {type, std::vector<uint8_t>(s.begin(), s.end()), false};
}
Val NullText(size_t length) { return {kColumnChar, std::vector<uint8_t>(length, 0xFF), true}; }
// Big-endian number of n bytes in a field of the given type.
Val Binary(uint8_t type, uint32_t v, int n) {
  Val x{type, std::vector<uint8_t>(static_cast<size_t>(n)), false};
  put_be(x.bytes.data(), v, n);
  return x;
}
Val StoredDate(int32_t jdn) { return Binary(kColumnDate, static_cast<uint32_t>(jdn), 4); }
Val DayNumber(int32_t jdn) { return Binary(kSqlTypeInternalDate, static_cast<uint32_t>(jdn), 4); }
Val TimeOfDay(int32_t seconds) { return Binary(kColumnTime, static_cast<uint32_t>(seconds), 3); }
Val Bit(char c) { return {kColumnBit, {static_cast<uint8_t>(c)}, false}; }

// A value node: publishes the Val its work field points at, on every call.
StatusCode value_eval(ParseNode* node) {
  const Val& v = *static_cast<const Val*>(node->work);
  RowSet* rs = static_cast<RowSet*>(node->result);
  if (rs == nullptr) rs = value_rowset_new(node, v.type, static_cast<int32_t>(v.bytes.size()));
  if (!v.bytes.empty()) std::memcpy(rs->row, v.bytes.data(), v.bytes.size());
  rs->columns[0].null_flag = v.null ? 1 : 0;
  return 0;
}

// A condition node: publishes the truth word its work field points at and
// counts its evaluations.
struct Condition {
  int32_t truth;
  int evaluations = 0;
};
StatusCode condition_eval(ParseNode* node) {
  auto* c = static_cast<Condition*>(node->work);
  ++c->evaluations;
  if (node->result == nullptr) {
    auto* record = static_cast<TruthRecord*>(xmalloc(sizeof(TruthRecord)));
    std::memset(static_cast<void*>(record), 0, sizeof(TruthRecord));
    node->result = record;
  }
  node_truth(node)->truth = c->truth;
  return 0;
}

// A sub-query: gives its rows one by one, then the end of the pass
// (kSqlEndSubqueryFirstPass the first time, kSqlEndSubqueryReplay after),
// with an end marker without columns as its result; the next call starts a
// new pass. All rows share the first row's type and length.
struct Query {
  std::vector<Val> rows;
  Val shape = Int(0);
  size_t next = 0;
  bool replaying = false;
  int evaluations = 0;
  RowSet* row = nullptr;
  RowSet* end = nullptr;
};
StatusCode query_eval(ParseNode* node) {
  auto* q = static_cast<Query*>(node->work);
  ++q->evaluations;
  if (q->row == nullptr) {
    const Val& shape = q->rows.empty() ? q->shape : q->rows.front();
    q->row = value_rowset_new(node, shape.type, static_cast<int32_t>(shape.bytes.size()));
    q->end = sql_colset_new(node);
  }
  if (q->next < q->rows.size()) {
    const Val& v = q->rows[q->next++];
    if (!v.bytes.empty()) std::memcpy(q->row->row, v.bytes.data(), v.bytes.size());
    q->row->columns[0].null_flag = v.null ? 1 : 0;
    node->result = q->row;
    return 0;
  }
  q->next = 0;
  node->result = q->end;
  const StatusCode status = q->replaying ? kSqlEndSubqueryReplay : kSqlEndSubqueryFirstPass;
  q->replaying = true;
  return status;
}

// What SQLite answers for "SELECT <expression>": 0 TRUE, 1 FALSE, 2 NULL.
std::optional<int32_t> sqlite_truth(const std::string& expression) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return std::nullopt;
  sqlite3_exec(db, "PRAGMA case_sensitive_like=ON", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  std::optional<int32_t> answer;
  const std::string sql = "SELECT " + expression;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    if (sqlite3_column_type(st, 0) == SQLITE_NULL)
      answer = U;
    else
      answer = sqlite3_column_int(st, 0) != 0 ? T : F;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return answer;
}

const char* truth_name(int32_t t) {
  switch (t) {
    case T:
      return "TRUE";
    case F:
      return "FALSE";
    case U:
      return "UNKNOWN";
    case kSqlOrderLess:
      return "LESS";
    case kSqlOrderGreater:
      return "GREATER";
    case kSqlOrderEqual:
      return "EQUAL";
    default:
      return "?";
  }
}

class ExecPredicates : public ExecStatement {
 protected:
  ParseNode* value(const Val& v) {
    values_.push_back(v);
    ParseNode* node = make(NODE_JOIN, value_eval);
    node->work = &values_.back();
    return node;
  }
  ParseNode* condition(int32_t truth) {
    conditions_.push_back({truth});
    ParseNode* node = make(NODE_TRUE, condition_eval);
    node->work = &conditions_.back();
    return node;
  }
  Condition& condition_of(ParseNode* node) { return *static_cast<Condition*>(node->work); }
  ParseNode* query(const std::vector<Val>& rows) {
    queries_.push_back({rows});
    ParseNode* node = make(NODE_QUERY, query_eval);
    node->work = &queries_.back();
    return node;
  }
  Query& query_of(ParseNode* node) { return *static_cast<Query*>(node->work); }
  // An IN list of items in written order: the chain holds them from the last
  // written to the first.
  ParseNode* item_list(const std::vector<Val>& items) {
    ParseNode* chain = nullptr;
    for (const Val& item : items) chain = make(NODE_VALUE_LIST, nullptr, chain, value(item));
    return chain;
  }
  // Evaluates node; returns its truth word, or -1000 - the engine error it
  // raised, or -1 when it returned a non-zero status.
  int32_t truth_of(ParseNode* node) {
    StatusCode status = 0;
    const int error = run([&] { status = node->evaluate(node); });
    if (error != 0) return -1000 - error;
    if (status != 0) return -1;
    return node_truth(node)->truth;
  }
  static int32_t raised(int error) { return -1000 - error; }

  std::deque<Val> values_;
  std::deque<Condition> conditions_;
  std::deque<Query> queries_;
};

// ---- Three-valued logic -------------------------------------------------------------------

// The standard answers, which SQLite gives for each case: FALSE AND anything
// is FALSE and TRUE OR anything TRUE, on whichever side it stands; otherwise
// an UNKNOWN on either side leaves the connective UNKNOWN, and NOT UNKNOWN
// is UNKNOWN. Taking the right operand's truth whenever it is FALSE or
// UNKNOWN (TRUE for OR) would answer FALSE AND UNKNOWN with UNKNOWN and
// FALSE OR UNKNOWN with FALSE, so a row would pass or fail by the order its
// conditions were written in.
TEST_F(ExecPredicates, ConnectivesFollowThreeValuedLogic) {
  struct Case {
    int32_t kind;  // NODE_AND, NODE_OR or NODE_NOT
    int32_t left;  // unused for NOT
    int32_t right;
    int32_t expect;
  };
  std::vector<Case> cases;
  const int32_t truths[] = {T, F, U};
  const auto sql_and = [](int32_t l, int32_t r) { return l == F || r == F ? F : l == U || r == U ? U : T; };
  const auto sql_or = [](int32_t l, int32_t r) { return l == T || r == T ? T : l == U || r == U ? U : F; };
  for (int32_t l : truths)
    for (int32_t r : truths) {
      cases.push_back({NODE_AND, l, r, sql_and(l, r)});
      cases.push_back({NODE_OR, l, r, sql_or(l, r)});
    }
  cases.push_back({NODE_NOT, 0, T, F});
  cases.push_back({NODE_NOT, 0, F, T});
  cases.push_back({NODE_NOT, 0, U, U});
  const auto sql_literal = [](int32_t t) -> std::string { return t == T ? "1" : t == F ? "0" : "NULL"; };
  for (const Case& c : cases) {
    ParseNode* node = nullptr;
    std::string sql;
    if (c.kind == NODE_NOT) {
      node = make(NODE_NOT, execNot, nullptr, condition(c.right), kSqlNotToken);
      sql = "NOT " + sql_literal(c.right);
    } else {
      node = make(c.kind, c.kind == NODE_AND ? execAnd : execOr, condition(c.left), condition(c.right));
      sql = sql_literal(c.left) + (c.kind == NODE_AND ? " AND " : " OR ") + sql_literal(c.right);
    }
    const int32_t got = truth_of(node);
    EXPECT_EQ(got, c.expect) << sql << " gave " << truth_name(got);
    EXPECT_EQ(sqlite_truth(sql), c.expect) << sql;
  }
}

TEST_F(ExecPredicates, ADecisiveRightOperandSparesTheLeftAfterTheFirstEvaluation) {
  ParseNode* left = condition(F);
  ParseNode* right = condition(T);
  ParseNode* node = make(NODE_OR, execOr, left, right);
  EXPECT_EQ(truth_of(node), T);
  const int before = condition_of(left).evaluations;
  EXPECT_EQ(truth_of(node), T);
  EXPECT_EQ(condition_of(left).evaluations, before);
  // A right operand that no longer decides brings the left one in again,
  // and the operands' current truths decide.
  condition_of(right).truth = U;
  EXPECT_EQ(truth_of(node), U);
  condition_of(left).truth = T;
  EXPECT_EQ(truth_of(node), T);
  EXPECT_EQ(condition_of(left).evaluations, before + 2);
}

TEST_F(ExecPredicates, NotOfAWordThatIsNoTruthIsAnError) {
  ParseNode* node = make(NODE_NOT, execNot, nullptr, condition(kSqlOrderLess), kSqlNotToken);
  EXPECT_EQ(truth_of(node), raised(kSqlErrNotUnknownResult));
  ParseNode* both = make(NODE_AND, execAnd, condition(T), condition(7));
  EXPECT_EQ(truth_of(both), raised(kSqlErrNotUnknownResult));
}

TEST_F(ExecPredicates, AnOperandsErrorStatusIsReturnedAndLeavesTheTruthAsItWas) {
  Val v = Int(1);
  ParseNode* x = value(v);
  ParseNode* node = make(NODE_COMPARE, execCompare, x, value(Int(1)), '=');
  EXPECT_EQ(truth_of(node), T);
  x->evaluate = [](ParseNode*) -> StatusCode { return 0x50007; };
  StatusCode status = 0;
  EXPECT_EQ(run([&] { status = node->evaluate(node); }), 0);
  EXPECT_EQ(status, 0x50007u);
  EXPECT_EQ(node_truth(node)->truth, T);
}

// ---- Comparisons ------------------------------------------------------------------------

TEST_F(ExecPredicates, ComparisonsCompareInTheGoverningOperandsType) {
  const int32_t jan5 = parse_date_text("2024-01-05");
  ASSERT_GT(jan5, 0);
  struct Case {
    const char* what;
    Val left;
    int32_t op;
    Val right;
    int32_t expect;      // the truth word, or raised(error)
    int order;           // the operand-order byte (-1: not checked)
    int32_t stored_op;   // the operator kept in the record (0: not checked)
    const char* sqlite;  // the same comparison in SQLite, where both agree
  };
  const Case cases[] = {
      {"blank padding", Text("abc"), '=', Text("abc   "), T, 0, '=', nullptr},
      {"text order", Text("abc"), kTokLess, Text("abd"), T, 0, kTokLess, "'abc' < 'abd'"},
      {"bytes unsigned", Text("\xE9"), kTokGreater, Text("z"), T, 0, 0, nullptr},
      {"text not equal", Text("abc"), kTokNotEqual, Text("abd"), T, 0, 0, "'abc' <> 'abd'"},
      {"stored NULL text", NullText(3), '=', Text("abc"), U, 0, 0, "NULL = 'abc'"},
      {"all-0xFF text without flag", Text("\xFF\xFF"), '=', Text("ab"), U, 0, 0, nullptr},
      {"integers signed", Int(-1), kTokLess, Int(1), T, 0, kTokLess, "-1 < 1"},
      {"minus one is no NULL", Int(-1), '=', Int(-1), T, 0, '=', "-1 = -1"},
      {"stored NULL time", Binary(kColumnTime, 0xFFFFFF, 3), '=', TimeOfDay(1), U, 0, 0, nullptr},
      {"integer >= integer", Int(7), kTokGreaterEqual, Int(7), T, 0, 0, "7 >= 7"},
      {"integer <= integer", Int(8), kTokLessEqual, Int(7), F, 0, 0, "8 <= 7"},
      {"integer governs a text", Text("5"), kTokLess, Int(7), T, 1, kTokGreater, nullptr},
      {"text read as an integer", Int(5), '=', Text("5"), T, 0, '=', nullptr},
      {"real governs an integer", Int(3), kTokLess, Real(3.5), T, 1, kTokGreater, "3 < 3.5"},
      {"real on the left", Real(2.5), kTokGreater, Int(2), T, 0, kTokGreater, "2.5 > 2"},
      {"real equals integer", Real(2.0), '=', Int(2), T, 0, '=', "2.0 = 2"},
      {"NULL integer", NullInt(), '=', Int(1), U, -1, 0, "NULL = 1"},
      {"NULL right", Int(1), kTokNotEqual, NullInt(), U, -1, 0, "1 <> NULL"},
      {"stored date and date text", StoredDate(jan5), '=', Text("2024-01-05"), T, 0, 0, nullptr},
      {"stored date and later text", StoredDate(jan5), kTokLess, Text("2024-02-01"), T, 0, 0, nullptr},
      {"date and a text that is no date", StoredDate(jan5), '=', Text("garbage"), U, 0, 0, nullptr},
      {"day number governs a stored date", StoredDate(jan5), '=', DayNumber(jan5), T, 1, '=', nullptr},
      {"day number and date text", DayNumber(jan5), '=', Text("2024-01-05"), T, 0, 0, nullptr},
      {"day number and a text that is no date", DayNumber(jan5), '=', Text("nonsense"), U, 0, 0, nullptr},
      {"time and time text", TimeOfDay(10 * 3600 + 30 * 60), '=', Text("10:30:00"), T, 0, 0, nullptr},
      {"time and a text that is no time", TimeOfDay(3600), kTokGreater, Text("25:00:00"), U, 0, 0, nullptr},
      {"bits", Bit('1'), '=', Bit('Y'), T, 0, 0, nullptr},
      {"bits differ", Bit('1'), kTokNotEqual, Bit('0'), T, 0, 0, nullptr},
      {"bit order relation", Bit('1'), kTokLess, Bit('0'), raised(kSqlErrBitOperator), -1, 0, nullptr},
      {"two HEX values", Text("ab", kColumnHex), '=', Text("ab", kColumnHex), raised(kSqlErrCompareChar), -1, 0,
       nullptr},
      {"values with no order", Text("ab", kColumnBlob), '=', Text("ab", kColumnBlob), raised(kSqlErrCompareType3), -1,
       0, nullptr},
      {"unknown operator", Int(1), '+', Int(1), raised(kSqlErrCompareOperator), -1, 0, nullptr},
      {"mismatched types", Text("a"), '=', TimeOfDay(1), raised(kSqlErrOperandTypes), -1, 0, nullptr},
      {"three-way less", Int(3), kSqlOpThreeWay, Int(5), kSqlOrderLess, 0, kSqlOpThreeWay, nullptr},
      {"three-way greater", Int(5), kSqlOpThreeWay, Int(3), kSqlOrderGreater, 0, kSqlOpThreeWay, nullptr},
      {"three-way equal", Text("x"), kSqlOpThreeWay, Text("x  "), kSqlOrderEqual, 0, kSqlOpThreeWay, nullptr},
      // Seen from the governing operand, the right one here: 5 against '7'.
      {"three-way from the governing side", Text("7"), kSqlOpThreeWay, Int(5), kSqlOrderLess, 1, kSqlOpThreeWay,
       nullptr},
      {"three-way with NULL", NullInt(), kSqlOpThreeWay, Int(5), U, -1, 0, nullptr},
      {"three-way bits equal", Bit('0'), kSqlOpThreeWay, Bit('N'), kSqlOrderEqual, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    ParseNode* node = make(NODE_COMPARE, execCompare, value(c.left), value(c.right), c.op);
    const int32_t got = truth_of(node);
    EXPECT_EQ(got, c.expect) << c.what << " gave " << got;
    if (got < 0) continue;
    if (c.order >= 0) {
      EXPECT_EQ(node_truth(node)->order, c.order) << c.what;
    }
    if (c.stored_op != 0) {
      EXPECT_EQ(node_truth(node)->op, c.stored_op) << c.what;
    }
    if (c.sqlite != nullptr) {
      EXPECT_EQ(sqlite_truth(c.sqlite), c.expect) << c.sqlite;
    }
  }
}

TEST_F(ExecPredicates, OperatorsMirrorAndOthersAreRefused) {
  EXPECT_EQ(operator_mirror(kTokLess), kTokGreater);
  EXPECT_EQ(operator_mirror(kTokGreater), kTokLess);
  EXPECT_EQ(operator_mirror(kTokLessEqual), kTokGreaterEqual);
  EXPECT_EQ(operator_mirror(kTokGreaterEqual), kTokLessEqual);
  EXPECT_EQ(operator_mirror('='), '=');
  EXPECT_EQ(operator_mirror(kTokNotEqual), kTokNotEqual);
  EXPECT_EQ(operator_mirror(kSqlOpThreeWay), kSqlOpThreeWay);
  EXPECT_EQ(run([] { operator_mirror('+'); }), kSqlErrMirrorOperator);
}

// ---- BETWEEN ----------------------------------------------------------------------------

TEST_F(ExecPredicates, BetweenIsBothBoundTestsUnderThreeValuedAnd) {
  struct Case {
    Val x, low, high;
    bool negated;
    int32_t expect;
    const char* sqlite;
  };
  const Case cases[] = {
      {Int(5), Int(1), Int(10), false, T, "5 BETWEEN 1 AND 10"},
      {Int(1), Int(1), Int(10), false, T, "1 BETWEEN 1 AND 10"},
      {Int(11), Int(1), Int(10), false, F, "11 BETWEEN 1 AND 10"},
      {Int(5), Int(10), Int(1), false, F, "5 BETWEEN 10 AND 1"},
      {Int(5), Int(10), Int(1), true, T, "5 NOT BETWEEN 10 AND 1"},
      {NullInt(), Int(1), Int(2), false, U, "NULL BETWEEN 1 AND 2"},
      {Int(7), Int(5), NullInt(), false, U, "7 BETWEEN 5 AND NULL"},
      {Int(7), Int(5), NullInt(), true, U, "7 NOT BETWEEN 5 AND NULL"},
      // A bound test that is FALSE decides, whatever the NULL bound: x BETWEEN
      // low AND high is x >= low AND x <= high, so 1 NOT BETWEEN 5 AND NULL is
      // TRUE, as SQLite answers (a NULL bound making every test UNKNOWN would
      // drop rows the other bound already excludes).
      {Int(1), Int(5), NullInt(), false, F, "1 BETWEEN 5 AND NULL"},
      {Int(1), Int(5), NullInt(), true, T, "1 NOT BETWEEN 5 AND NULL"},
      {Int(3), NullInt(), Int(2), false, F, "3 BETWEEN NULL AND 2"},
      {Int(1), NullInt(), Int(2), false, U, "1 BETWEEN NULL AND 2"},
      {Int(2), Real(1.5), Real(2.5), false, T, "2 BETWEEN 1.5 AND 2.5"},
      {Real(2.5), Int(1), Int(2), false, F, "2.5 BETWEEN 1 AND 2"},
      {Text("b"), Text("a"), Text("c"), false, T, "'b' BETWEEN 'a' AND 'c'"},
  };
  for (const Case& c : cases) {
    ParseNode* range = make(NODE_RANGE, execRange, value(c.low), value(c.high));
    ParseNode* node = make(NODE_BETWEEN, execBetween, range, value(c.x), c.negated ? kSqlNotToken : 0);
    EXPECT_EQ(truth_of(node), c.expect) << c.sqlite;
    EXPECT_EQ(sqlite_truth(c.sqlite), c.expect) << c.sqlite;
  }
}

TEST_F(ExecPredicates, BetweenRecordsEachBoundsGoverningOperand) {
  ParseNode* range = make(NODE_RANGE, execRange, value(Real(1.5)), value(Int(3)));
  ParseNode* node = make(NODE_BETWEEN, execBetween, range, value(Int(2)));
  EXPECT_EQ(truth_of(node), T);
  // The real low bound governs the lower test (low <= x); x governs the upper.
  EXPECT_EQ(node_truth(node)->op, kTokLessEqual);
  EXPECT_EQ(node_truth(node)->order, 1);
  EXPECT_EQ(node_truth(range)->op, kTokLessEqual);
  EXPECT_EQ(node_truth(range)->order, 0);
}

TEST_F(ExecPredicates, BetweenRefusesAMissingRangeAndUnlikeTypes) {
  ParseNode* not_range = make(NODE_AND, execAnd, condition(T), condition(T));
  EXPECT_EQ(truth_of(make(NODE_BETWEEN, execBetween, not_range, value(Int(1)))), raised(kSqlErrBetweenNoRange));
  ParseNode* range = make(NODE_RANGE, execRange, value(Text("a")), value(Text("b")));
  EXPECT_EQ(truth_of(make(NODE_BETWEEN, execBetween, range, value(TimeOfDay(1)))), raised(kSqlErrBetweenTypes));
}

// ---- IN ----------------------------------------------------------------------------------

std::string sql_value(const Val& v) {
  if (v.null) return "NULL";
  if (v.type == kColumnChar) return "'" + std::string(v.bytes.begin(), v.bytes.end()) + "'";
  if (v.type == kColumnReal) {
    double d = 0;
    std::memcpy(&d, v.bytes.data(), 8);
    return std::to_string(d);
  }
  return std::to_string(static_cast<int32_t>(get_be(v.bytes.data(), 4)));
}
std::string sql_list(const std::vector<Val>& items) {
  std::string s;
  for (const Val& v : items) s += (s.empty() ? "" : ", ") + sql_value(v);
  return s;
}
// The rows as a sub-query SQLite reads.
std::string sql_rows(const std::vector<Val>& rows) {
  if (rows.empty()) return "SELECT 1 WHERE 0";
  std::string s;
  for (const Val& v : rows) s += (s.empty() ? "SELECT " : " UNION ALL SELECT ") + sql_value(v);
  return s;
}

TEST_F(ExecPredicates, InListFollowsThreeValuedLogicWithNullItems) {
  struct Case {
    Val x;
    std::vector<Val> items;
    bool negated;
    int32_t expect;
  };
  const Case cases[] = {
      {Int(2), {Int(1), Int(2), Int(3)}, false, T},
      {Int(1), {Int(1), Int(2), Int(3)}, false, T},  // the first written item
      {Int(4), {Int(1), Int(2), Int(3)}, false, F},
      {NullInt(), {Int(1), Int(2), Int(3)}, false, U},
      {Int(4), {Int(1), NullInt(), Int(3)}, false, U},
      {Int(4), {NullInt(), Int(1)}, false, U},
      {Int(0), {NullInt()}, false, U},
      {Int(1), {Int(1), NullInt()}, false, T},
      {Int(3), {Int(1), Int(2)}, true, T},
      {Int(3), {Int(1), NullInt()}, true, U},
      {Int(1), {Int(1), NullInt()}, true, F},
      {NullInt(), {Int(1)}, true, U},
      {Int(2), {Real(1.5), Real(2.0)}, false, T},
      {Text("b"), {Text("a"), Text("b")}, false, T},
      {Text("c"), {Text("a"), Text("b")}, true, T},
  };
  for (const Case& c : cases) {
    const std::string sql = sql_value(c.x) + (c.negated ? " NOT IN (" : " IN (") + sql_list(c.items) + ")";
    ParseNode* node = make(NODE_IN_LIST, execInList, item_list(c.items), value(c.x), c.negated ? kSqlNotToken : 0);
    EXPECT_EQ(truth_of(node), c.expect) << sql;
    // A second evaluation compares with the items it evaluated once.
    EXPECT_EQ(truth_of(node), c.expect) << sql;
    EXPECT_EQ(sqlite_truth(sql), c.expect) << sql;
  }
}

TEST_F(ExecPredicates, InListRecordsEachItemsGoverningOperandAndRefusesUnlikeTypes) {
  ParseNode* list = item_list({Int(1), Real(2.0)});  // the chain: 2.0, then 1
  ParseNode* node = make(NODE_IN_LIST, execInList, list, value(Int(2)));
  EXPECT_EQ(truth_of(node), T);
  EXPECT_EQ(node_truth(list)->order, 1);        // the real item governs
  EXPECT_EQ(node_truth(list->left)->order, 1);  // a tie goes to the item
  EXPECT_EQ(node_truth(node)->order, 1);        // the first written item's choice
  ParseNode* x_governs = make(NODE_IN_LIST, execInList, item_list({Int(2)}), value(Real(2.0)));
  EXPECT_EQ(truth_of(x_governs), T);
  EXPECT_EQ(node_truth(x_governs)->order, 0);
  EXPECT_EQ(truth_of(make(NODE_IN_LIST, execInList, item_list({TimeOfDay(1)}), value(Text("a")))),
            raised(kSqlErrInListTypes));
}

// ---- Sub-query predicates -----------------------------------------------------------------

// The standard answers: x IN (query) is TRUE when a row equals x, else
// UNKNOWN when x or a row is NULL, else FALSE; NOT IN is its negation, so a
// NULL row leaves x NOT IN UNKNOWN unless a row equals x (skipping the NULL
// rows would answer TRUE where the NULL might have been x). x op ALL is FALSE
// at a row that compares FALSE, else UNKNOWN when a comparison was UNKNOWN,
// else TRUE; ANY likewise with TRUE; over no rows ALL is TRUE and ANY FALSE
// whatever x is (a NULL x included). Making ALL FALSE at its first NULL would
// make NOT (x op ALL ...) TRUE where it is UNKNOWN. SQLite, which has no ALL or
// ANY, is asked the IN and EXISTS cases.
TEST_F(ExecPredicates, SubqueryPredicatesFollowThreeValuedLogicOverRowsNullsAndEmptySets) {
  struct Case {
    int32_t kind;  // NODE_IN_QUERY, NODE_COMPARE_ALL, NODE_COMPARE_ANY, NODE_EXISTS
    int32_t op;    // the comparison (ALL, ANY), or kSqlNotToken for NOT IN
    Val x;
    std::vector<Val> rows;
    int32_t expect;
    bool oracle;  // SQLite has the same predicate
  };
  const Case cases[] = {
      {NODE_IN_QUERY, 0, Int(2), {Int(1), Int(2)}, T, true},
      {NODE_IN_QUERY, 0, Int(3), {Int(1), Int(2)}, F, true},
      {NODE_IN_QUERY, 0, Int(3), {Int(1), NullInt()}, U, true},
      {NODE_IN_QUERY, 0, Int(1), {NullInt(), Int(1)}, T, true},
      {NODE_IN_QUERY, 0, NullInt(), {Int(1)}, U, true},
      {NODE_IN_QUERY, 0, NullInt(), {}, F, true},
      {NODE_IN_QUERY, 0, Int(3), {}, F, true},
      {NODE_IN_QUERY, kSqlNotToken, Int(3), {}, T, true},
      {NODE_IN_QUERY, kSqlNotToken, Int(3), {Int(1), Int(2)}, T, true},
      {NODE_IN_QUERY, kSqlNotToken, Int(3), {Int(1), NullInt()}, U, true},
      {NODE_IN_QUERY, kSqlNotToken, Int(1), {Int(1), NullInt()}, F, true},
      {NODE_IN_QUERY, kSqlNotToken, NullInt(), {Int(1)}, U, true},
      {NODE_IN_QUERY, 0, Int(2), {Real(1.5), Real(2.0)}, T, true},
      {NODE_COMPARE_ALL, kTokGreater, Int(5), {}, T, false},
      {NODE_COMPARE_ALL, kTokGreater, NullInt(), {}, T, false},
      {NODE_COMPARE_ALL, kTokGreater, Int(5), {Int(1), Int(2)}, T, false},
      {NODE_COMPARE_ALL, kTokGreater, Int(5), {Int(1), Int(7)}, F, false},
      {NODE_COMPARE_ALL, kTokGreater, Int(5), {Int(1), NullInt()}, U, false},
      {NODE_COMPARE_ALL, kTokGreater, Int(0), {NullInt(), Int(1)}, F, false},
      {NODE_COMPARE_ALL, kTokGreater, NullInt(), {Int(1)}, U, false},
      {NODE_COMPARE_ALL, kTokLess, Int(2), {Real(2.5), Real(3.5)}, T, false},
      {NODE_COMPARE_ANY, kTokGreater, Int(5), {}, F, false},
      {NODE_COMPARE_ANY, kTokGreater, NullInt(), {}, F, false},
      {NODE_COMPARE_ANY, kTokGreater, Int(5), {Int(7), Int(1)}, T, false},
      {NODE_COMPARE_ANY, kTokGreater, Int(0), {Int(1), NullInt()}, U, false},
      {NODE_COMPARE_ANY, kTokGreater, Int(5), {NullInt(), Int(1)}, T, false},
      {NODE_COMPARE_ANY, '=', NullInt(), {Int(1)}, U, false},
      {NODE_COMPARE_ANY, kTokLess, Int(2), {Real(1.5), Real(2.5)}, T, false},
      {NODE_EXISTS, 0, Int(0), {Int(1), Int(2)}, T, true},
      {NODE_EXISTS, 0, Int(0), {}, F, true},
      {NODE_EXISTS, 0, Int(0), {NullInt()}, T, true},
  };
  for (const Case& c : cases) {
    ParseNode* q = query(c.rows);
    ParseNode* node = nullptr;
    std::string sql;
    switch (c.kind) {
      case NODE_IN_QUERY:
        node = make(NODE_IN_QUERY, execInQuery, q, value(c.x), c.op);
        sql = sql_value(c.x) + (c.op == kSqlNotToken ? " NOT IN (" : " IN (") + sql_rows(c.rows) + ")";
        break;
      case NODE_EXISTS:
        node = make(NODE_EXISTS, execExists, q);
        sql = "EXISTS (" + sql_rows(c.rows) + ")";
        break;
      default:
        node = make(c.kind, c.kind == NODE_COMPARE_ALL ? execCompareAll : execCompareAny, q, value(c.x), c.op);
        sql = sql_value(c.x) + " op " + std::to_string(c.op) + (c.kind == NODE_COMPARE_ALL ? " ALL " : " ANY ") + "(" +
              sql_list(c.rows) + ")";
        break;
    }
    // Every evaluation reads a whole pass, so the next begins a new one and
    // gives the same answer.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(truth_of(node), c.expect) << sql << " (evaluation " << pass + 1 << ")";
      EXPECT_EQ(query_of(q).next, 0u) << sql;
      EXPECT_EQ(query_of(q).evaluations, static_cast<int>(c.rows.size() + 1) * (pass + 1)) << sql;
    }
    if (c.oracle) {
      EXPECT_EQ(sqlite_truth(sql), c.expect) << sql;
    }
  }
}

TEST_F(ExecPredicates, TheExecutorsSubqueryServesEveryEvaluationAWholePass) {
  // The executor's own sub-query over a row source of 1, NULL, 3: it reads
  // the source once and replays its copies on every later pass.
  std::deque<TestRows> sources;
  const auto subquery = [&] {
    TestRows& rows = sources.emplace_back();
    ParseNode* source = make(NODE_JOIN, test_rows_eval);
    source->work = &rows;
    EXPECT_EQ(run([&] { rows.rs = test_rowset(source, {{"N", kSqlTypeInternalInt, 4}}); }), 0);
    for (int32_t v : {1, 0, 3}) rows.rows.push_back(Int(v).bytes);
    rows.nulls = {{0}, {1}, {0}};
    return make(NODE_QUERY, execQuery, source);
  };
  ParseNode* in = make(NODE_IN_QUERY, execInQuery, subquery(), value(Int(0)));
  Val& x = values_.back();
  ParseNode* all = make(NODE_COMPARE_ALL, execCompareAll, subquery(), value(Int(0)), kTokGreater);
  Val& y = values_.back();
  struct Step {
    Val x;
    int32_t in;   // x IN (1, NULL, 3)
    int32_t all;  // x > ALL (1, NULL, 3)
  };
  const Step steps[] = {{Int(3), T, F}, {Int(2), U, F}, {Int(1), T, F}, {Int(5), U, U}, {NullInt(), U, U}};
  for (const Step& step : steps) {
    x = step.x;
    y = step.x;
    const std::string what = sql_value(step.x);
    EXPECT_EQ(truth_of(in), step.in) << what;
    EXPECT_EQ(truth_of(all), step.all) << what;
    EXPECT_EQ(sqlite_truth(what + " IN (SELECT 1 UNION ALL SELECT NULL UNION ALL SELECT 3)"), step.in) << what;
  }
  for (const TestRows& rows : sources) EXPECT_EQ(rows.reads, 4);
}

// IN over the executor's own sub-query, which reads nothing of an enclosing
// query, reads the sub-query once into a set of its values; every answer is
// the one the comparison with each row gives (the stand-in sub-query above,
// which the row-by-row comparison reads): integers, texts blank-padded,
// reals (a NaN compares equal to every value, -0 to 0), NULLs, duplicates,
// no rows, and pairs of types that the comparison converts, for IN and NOT
// IN, evaluated twice.
TEST_F(ExecPredicates, ASubqueryReadOnceIntoAValueSetAnswersAsEveryRowDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto padded = [](const std::string& s, size_t n, uint8_t type = kColumnChar) {
    return Text(s + std::string(n - s.size(), ' '), type);
  };
  const auto null_real = [] {
    Val v = Real(0);
    v.null = true;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<Val> rows;
    Val shape;  // the rows' type and length (for no rows)
    std::vector<Val> xs;
    bool row_by_row = false;  // no key stands for the values: compared row by row
  };
  const Case cases[] = {
      {"integers", {Int(1), Int(2), Int(2), NullInt(), Int(7)}, Int(0), {Int(2), Int(3), NullInt(), Int(7), Int(-1)}},
      {"integers, no NULL", {Int(5), Int(5)}, Int(0), {Int(5), Int(6), NullInt()}},
      {"no rows", {}, Int(0), {Int(1), NullInt()}},
      {"NULL rows only", {NullInt(), NullInt()}, Int(0), {Int(1), NullInt()}},
      {"texts",
       {padded("ab", 6), padded("cd", 6), NullText(6)},
       padded("", 6),
       {Text("ab"), Text("ab  "), Text("zz"), padded("cd", 6), Text("a"), NullText(2)}},
      {"texts of another type", {padded("ab", 4, kColumnVarchar)}, padded("", 4), {Text("ab"), Text("abc")}},
      {"reals",
       {Real(1.5), Real(2.0), Real(-0.0)},
       Real(0),
       {Int(2), Real(0.0), Real(1.5), Int(3), Real(nan), NullInt()}},
      {"reals with a NaN", {Real(nan), Real(1.0)}, Real(0), {Int(5), NullInt(), Real(nan)}},
      {"reals with a NULL", {Real(1.0), null_real()}, Real(0), {Int(1), Int(2), Real(nan)}},
      {"integers against texts", {Text("2"), Text("x")}, Text("0"), {Int(2), Int(3)}, true},
      {"texts against integers", {Int(1), Int(2)}, Int(0), {Text("2"), Text("5")}, true},
      {"a short integer against integers",
       {Int(5), Int(7)},
       Int(0),
       {Binary(kColumnInteger, 5, 2), Binary(kColumnInteger, 6, 2)},
       true},
  };
  std::deque<TestRows> sources;
  for (const Case& c : cases) {
    for (size_t k = 0; k < c.xs.size(); ++k) {
      const Val& x = c.xs[k];
      for (const int32_t op : {0, static_cast<int32_t>(kSqlNotToken)}) {
        SCOPED_TRACE(std::string(c.what) + ", x number " + std::to_string(k) + (op != 0 ? " NOT IN" : " IN"));
        // The executor's sub-query over a source of the rows (a node that a
        // release of the sub-query's state starts again from its first row
        // and otherwise leaves alone).
        TestRows& rows = sources.emplace_back();
        ParseNode* source = make(NODE_CORRELATION, test_rows_eval);
        source->work = &rows;
        const Val& shape = c.rows.empty() ? c.shape : c.rows.front();
        ASSERT_EQ(run([&] {
                    rows.rs = test_rowset(source, {{"V", shape.type, static_cast<int16_t>(shape.bytes.size())}});
                  }),
                  0);
        for (const Val& v : c.rows) {
          rows.rows.push_back(v.bytes);
          rows.nulls.push_back({v.null ? 1 : 0});
        }
        ParseNode* once = make(NODE_IN_QUERY, execInQuery, make(NODE_QUERY, execQuery, source), value(x), op);
        ParseNode* q = query(c.rows);
        query_of(q).shape = c.shape;
        ParseNode* each = make(NODE_IN_QUERY, execInQuery, q, value(x), op);
        const int32_t expected = truth_of(each);
        EXPECT_EQ(truth_of(once), expected) << truth_name(expected);
        EXPECT_EQ(truth_of(once), expected);
        // Its source read once: every row, then the end; compared row by
        // row, the first row before that, which showed the values' type.
        EXPECT_EQ(rows.reads, static_cast<int>(c.rows.size()) + (c.row_by_row ? 2 : 1));
      }
    }
  }
}

TEST_F(ExecPredicates, AQueryGivingItsFirstRowLaterStillChoosesTheGoverningOperand) {
  // A text x against integer rows: the rows' type governs (an integer read of
  // the text), whichever evaluation first sees a row.
  ParseNode* q = query({});
  query_of(q).shape = Int(0);
  ParseNode* node = make(NODE_IN_QUERY, execInQuery, q, value(Text("2")));
  EXPECT_EQ(truth_of(node), F);
  query_of(q).rows = {Int(1), Int(2)};
  EXPECT_EQ(truth_of(node), T);
  EXPECT_EQ(node_truth(node)->order, 1);
}

TEST_F(ExecPredicates, AComparisonWithASubqueryReadsItsOneRowOnce) {
  ParseNode* q = query({Int(4)});
  ParseNode* node = make(NODE_COMPARE_QUERY, execCompareQuery, q, value(Int(5)), kTokGreater);
  EXPECT_EQ(truth_of(node), T);
  const int reads = query_of(q).evaluations;
  EXPECT_EQ(reads, 3);  // the row, the end of the pass, the row again
  EXPECT_EQ(truth_of(node), T);
  EXPECT_EQ(query_of(q).evaluations, reads);
  EXPECT_EQ(node_truth(node)->order, 1);  // x governs
  EXPECT_EQ(node_truth(node)->op, kTokGreater);

  ParseNode* empty = query({});
  ParseNode* never = make(NODE_COMPARE_QUERY, execCompareQuery, empty, value(Int(5)), '=');
  EXPECT_EQ(truth_of(never), U);
  EXPECT_EQ(truth_of(never), U);
  EXPECT_EQ(query_of(empty).evaluations, 1);

  ParseNode* null_row = make(NODE_COMPARE_QUERY, execCompareQuery, query({NullInt()}), value(Int(5)), '=');
  EXPECT_EQ(truth_of(null_row), U);
  EXPECT_EQ(sqlite_truth("5 = (SELECT NULL)"), U);

  // A real row governs an integer x: the operator is kept mirrored.
  ParseNode* mirrored = make(NODE_COMPARE_QUERY, execCompareQuery, query({Real(4.5)}), value(Int(5)), kTokGreater);
  EXPECT_EQ(truth_of(mirrored), T);
  EXPECT_EQ(node_truth(mirrored)->order, 0);
  EXPECT_EQ(node_truth(mirrored)->op, kTokLess);
}

TEST_F(ExecPredicates, ASubqueryOfTwoRowsIsAnErrorEvenAfterItsPredicateWasBound) {
  ParseNode* q = query({Int(1), Int(2)});
  ParseNode* node = make(NODE_COMPARE_QUERY, execCompareQuery, q, integer(1), '=');
  // Binding the condition to a row source sets the binding of its nodes.
  ParseNode* source = make(NODE_JOIN, nullptr);
  RowSet* rs = nullptr;
  EXPECT_EQ(run([&] { rs = value_rowset_new(source, kSqlTypeInternalInt, 4); }), 0);
  EXPECT_EQ(run([&] { expr_bind_source(node, rs); }), 0);
  EXPECT_EQ(truth_of(node), raised(kSqlErrSubqueryRows));
}

// ---- LIKE ----------------------------------------------------------------------------------

TEST_F(ExecPredicates, LikeMatchesWildcardsSetsAndEscapes) {
  struct Case {
    const char* x;
    const char* pattern;
    char escape;  // 0: none
    bool negated;
    int32_t expect;
    bool oracle;  // SQLite (case-exact LIKE) agrees on this one
  };
  const Case cases[] = {
      {"abc  ", "a%", 0, false, T, false},  // blanks after the match
      {"ab", "ab  ", 0, false, T, false},   // the pattern's trailing blanks are cut
      {"ABC", "a%", 0, false, F, true},
      {"abc", "%c", 0, false, T, true},
      {"abc", "a%c", 0, false, T, true},
      {"abc", "ab%", 0, false, T, true},
      {"abc", "%b%", 0, false, T, true},
      {"abc", "_b_", 0, false, T, true},
      {"abc", "__", 0, false, F, true},
      {"abc", "%d", 0, false, F, true},
      {"", "%", 0, false, T, true},
      {"b", "[a-c]", 0, false, T, false},
      {"b", "[^a-c]", 0, false, F, false},
      {"abc", "a%", 0, true, F, true},
      {"xyz", "a%", 0, true, T, true},
      {"10%", "10\\%", '\\', false, T, true},
      {"100", "10\\%", '\\', false, F, true},
      {"a_c", "a\\_c", '\\', false, T, true},
      {"abc", "a\\_c", '\\', false, F, true},
      {"50%off", "%\\%%", '\\', false, T, true},
      {"50off", "%\\%%", '\\', false, F, true},
      {"a\\b", "a\\\\b", '\\', false, T, true},
      {"x%", "x!%", '!', false, T, true},
      {"xy", "x!%", '!', false, F, true},
      {"a[b", "a\\[b", '\\', false, T, true},
      {"%", "!%", '!', true, F, true},
      {"ab", "ab\\", '\\', false, F, true},     // an escape that escapes nothing
      {"ab ", "ab\\ ", '\\', false, T, false},  // an escaped trailing blank stays
      {"ab", "a\\b", '\\', false, T, true},     // an escaped ordinary character
  };
  for (const Case& c : cases) {
    ParseNode* node = make(NODE_LIKE, execLike, value(Text(c.pattern)), value(Text(c.x)), c.negated ? kSqlNotToken : 0);
    const char escape[2] = {c.escape, '\0'};
    like_escape_set(node, c.escape != 0 ? escape : nullptr);
    std::string sql = "'" + std::string(c.x) + "'" + (c.negated ? " NOT LIKE '" : " LIKE '") + c.pattern + "'";
    if (c.escape != 0) sql += std::string(" ESCAPE '") + c.escape + "'";
    EXPECT_EQ(truth_of(node), c.expect) << sql;
    if (c.oracle) {
      EXPECT_EQ(sqlite_truth(sql), c.expect) << sql;
    }
  }
}

TEST_F(ExecPredicates, LikeWithANullOperandIsUnknownEvenNegated) {
  for (int32_t negated : {0, static_cast<int32_t>(kSqlNotToken)}) {
    ParseNode* x_null = make(NODE_LIKE, execLike, value(Text("a%")), value(NullText(3)), negated);
    EXPECT_EQ(truth_of(x_null), U);
    ParseNode* pattern_null = make(NODE_LIKE, execLike, value(NullText(2)), value(Text("abc")), negated);
    EXPECT_EQ(truth_of(pattern_null), U);
  }
  EXPECT_EQ(sqlite_truth("NULL NOT LIKE 'a%'"), U);
}

TEST_F(ExecPredicates, LikeRefusesValuesThatAreNoText) {
  EXPECT_EQ(truth_of(make(NODE_LIKE, execLike, value(Int(1)), value(Text("1")))), raised(kSqlErrLikePatternType));
  EXPECT_EQ(truth_of(make(NODE_LIKE, execLike, value(Text("1")), value(Int(1)))), raised(kSqlErrLikeValueType));
}

TEST_F(ExecPredicates, ManyRunsInAPatternAreAnsweredWithoutBacktrackingBlowUp) {
  // Tried split by split this pattern would take time exponential in its
  // runs; the match keeps only its latest run.
  std::string pattern;
  for (int i = 0; i < 24; ++i) pattern += "%a";
  pattern += "%b";
  ParseNode* node = make(NODE_LIKE, execLike, value(Text(pattern)), value(Text(std::string(4000, 'a'))));
  EXPECT_EQ(truth_of(node), F);
}

TEST_F(ExecPredicates, LikeReadsNoFurtherThanTheValuesField) {
  // The value is the first 3 bytes of a longer row: what follows is not
  // part of it.
  ParseNode* x = value(Text("abcdef"));
  ParseNode* node = make(NODE_LIKE, execLike, value(Text("abc")), x);
  EXPECT_EQ(truth_of(node), F);
  static_cast<RowSet*>(x->result)->columns[0].desc.length = 3;
  EXPECT_EQ(truth_of(node), T);
  // A field that claims more than its row holds is refused.
  static_cast<RowSet*>(x->result)->columns[0].desc.length = 64;
  EXPECT_EQ(truth_of(node), raised(kSqlErrCompareColumns));
}

// ---- IS NULL -------------------------------------------------------------------------------

TEST_F(ExecPredicates, IsNullReadsTheFlagAndTheStoredPattern) {
  struct Case {
    Val v;
    bool negated;
    int32_t expect;
  };
  const Case cases[] = {
      {NullInt(), false, T},        {Int(0), false, F},
      {Text("\xFF\xFF"), false, T},  // the stored NULL pattern, flag clear
      {Text("ab"), false, F},       {NullInt(), true, F},
      {Text("ab"), true, T},
  };
  for (const Case& c : cases) {
    ParseNode* node = make(NODE_IS_NULL, execIsNull, nullptr, value(c.v), c.negated ? kSqlNotToken : 0);
    EXPECT_EQ(truth_of(node), c.expect);
  }
  ParseNode* bad = make(NODE_IS_NULL, execIsNull, nullptr, value(Int(1)), '=');
  EXPECT_EQ(truth_of(bad), raised(kSqlErrIsNullOperator));
}

}  // namespace
}  // namespace vorn
