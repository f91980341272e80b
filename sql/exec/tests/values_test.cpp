/*
 * Exercises the evaluators behind value nodes: arithmetic, sign, literals, user name, alias,
 * parameter and column references. A test builds nodes by hand, calls their evaluate inside run,
 * which hands back the engine error raised or 0, and then reads the row set left in node->result.
 * Arithmetic cases are table-driven, and some of them are also put to SQLite as a second opinion.
 * Column nodes hold no data of their own: they copy from the row set they are bound to, so the
 * source node must be evaluated first to load a row.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/time/clock.h"
#include "sql/exec/exec.h"
#include "sql/exec/tests/exec_harness.h"
#include "sql/exec/values.h"
#include "sql/lex/keywords.h"
#include "storage/catalog/vdb_database.h"

namespace vorn {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
// A double holds both limits exactly, so they lose nothing when they pass through Operand::number
// or an answer field.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// A value node whose result is a NULL of the given type (as a table column
// with no stored pattern would give it).
StatusCode null_int_eval(ParseNode* node) {
  // The row set is made on the first call and reused afterwards; only the flag is set again each
  // time. The length 4 is that of an integer value, and the value bytes mean nothing while the
  // flag is 1.
  if (node->result == nullptr) value_rowset_new(node, kSqlTypeInternalInt, 4);
  static_cast<RowSet*>(node->result)->columns[0].null_flag = 1;
  return 0;
}
StatusCode null_real_eval(ParseNode* node) {
  // Same scheme with an 8-byte real, so that a test can tell which type a NULL result carries.
  if (node->result == nullptr) value_rowset_new(node, kColumnReal, 8);
  static_cast<RowSet*>(node->result)->columns[0].null_flag = 1;
  return 0;
}

// An operand of a test case.
struct Operand {
  enum Kind { kInt, kReal, kNullInt, kNullReal, kText, kDate, kTime } kind;
  // Holds the integer, real, day number or seconds, depending on kind. The NULL and text kinds
  // leave it 0, and operand() does not read it for them.
  double number;
  const char* text = nullptr;
};
Operand I(int64_t v) { return {Operand::kInt, static_cast<double>(v)}; }
Operand R(double v) { return {Operand::kReal, v}; }
Operand NullI() { return {Operand::kNullInt, 0}; }
Operand NullR() { return {Operand::kNullReal, 0}; }
Operand T(const char* text) { return {Operand::kText, 0, text}; }
Operand D(int32_t day) { return {Operand::kDate, static_cast<double>(day)}; }
Operand Tm(int32_t seconds) { return {Operand::kTime, static_cast<double>(seconds)}; }

class ExecValues : public ExecStatement {
 protected:
  // Each call builds a new leaf, so an operand listed in a case table is plain data until the loop
  // turns it into a node.
  ParseNode* operand(const Operand& o) {
    switch (o.kind) {
      case Operand::kInt: return integer(static_cast<int64_t>(o.number));
      case Operand::kReal: return real(o.number);
      case Operand::kNullInt: return make(NODE_INTEGER, null_int_eval);
      case Operand::kNullReal: return make(NODE_REAL, null_real_eval);
      case Operand::kText: return text_leaf(NODE_STRING, execString, o.text);
      case Operand::kDate: {
        ParseNode* node = text_leaf(NODE_DATE, execDate, "d");
        // The day number is set separately from the literal's text, so a case can name a day
        // directly without spelling out a date.
        literal_number_set(node, static_cast<int32_t>(o.number));
        return node;
      }
      case Operand::kTime: {
        ParseNode* node = text_leaf(NODE_TIME, execTime, "t");
        literal_number_set(node, static_cast<int32_t>(o.number));
        return node;
      }
    }
    // Every enumerator returns inside the switch; this line serves only a kind outside the enum.
    return nullptr;
  }
  ParseNode* term(const Operand& a, char op, const Operand& b) {
    // Plus and minus share one node kind, and any other operator gets the multiply kind. The
    // operator character itself goes along as the last argument of make, which is how term_expr
    // tells '+' from '-' and '*' from '/'.
    const int32_t kind = op == '+' || op == '-' ? NODE_ADD : NODE_MULTIPLY;
    return make(kind, term_expr, operand(a), operand(b), op);
  }
};

// The value of a one-column result.
struct Value {
  // Read this first: when it is true, integer and real hold whatever bytes the row happened to
  // contain.
  bool null = false;
  uint8_t type = 0;
  int32_t integer = 0;
  double real = 0;
};
// Needs a node whose evaluate has succeeded, since node->result is dereferenced unchecked. Only
// one of integer and real is filled, and the other stays 0.
Value value_of(const ParseNode* node) {
  const auto* rs = static_cast<const RowSet*>(node->result);
  Value v;
  v.null = rs->columns[0].null_flag != 0;
  v.type = rs->columns[0].desc.type;
  // The type is tested before the length because the two forms are stored differently. A real is
  // copied in the machine's own double layout, while an integer is four big-endian bytes: FF FF FF
  // FD becomes -3 after the cast.
  if (v.type == kColumnReal)
    std::memcpy(&v.real, rs->row, sizeof v.real);
  else if (rs->columns[0].desc.length == 4)
    v.integer = static_cast<int32_t>(get_be(rs->row, 4));
  return v;
}

TEST_F(ExecValues, ArithmeticFollowsTypesAndNullsAndRefusesResultsOutsideFourBytes) {
  enum Expect { kInteger, kReal, kNull, kError };
  // Integer division truncates toward zero, so -7/2 and 7/-2 both give -3. The squares sit on
  // either side of 2147483647: 46340 gives 2147395600, 46341 gives 2147488281. 65536*65536 is
  // exactly 2^32, whose low 32 bits are 0, so a wrapped product would pass for a plain zero. A
  // text is read up to the first character that is no part of a number: " -4x" counts as -4, and 1
  // + -4 is -3.
  const struct {
    Operand a;
    char op;
    Operand b;
    Expect expect;
    double answer;  // the value, or the engine error
    const char* sqlite;  // the same sum in SQLite, where both agree on it
  } cases[] = {
      {I(7), '/', I(2), kInteger, 3, "7/2"},
      {I(-7), '/', I(2), kInteger, -3, "-7/2"},
      {I(7), '/', I(-2), kInteger, -3, "7/-2"},
      {I(7), '-', I(10), kInteger, -3, "7-10"},
      {I(6), '*', I(7), kInteger, 42, "6*7"},
      {I(-6), '*', I(7), kInteger, -42, "-6*7"},
      {I(kMax), '-', I(kMax), kInteger, 0, "2147483647-2147483647"},
      {R(7), '/', I(2), kReal, 3.5, "7.0/2"},
      {I(7), '/', R(2), kReal, 3.5, "7/2.0"},
      {R(1.5), '+', R(2.25), kReal, 3.75, "1.5+2.25"},
      {R(1.5), '*', I(-4), kReal, -6, "1.5*-4"},
      {I(1), '-', R(0.5), kReal, 0.5, "1-0.5"},
      // Integer results at the limits of the 4-byte form are kept; one step
      // beyond them is refused (312), never wrapped: a result kept modulo 2^32
      // would be a wrong value handed out as the answer.
      {I(kMax), '+', I(0), kInteger, kMax, "2147483647+0"},
      {I(kMin), '+', I(kMax), kInteger, -1, "-2147483648+2147483647"},
      {I(kMin), '-', I(0), kInteger, kMin, "-2147483648-0"},
      {I(kMax), '*', I(-1), kInteger, -kMax, "2147483647*-1"},
      {I(46340), '*', I(46340), kInteger, 2147395600, "46340*46340"},
      {I(kMin), '/', I(1), kInteger, kMin, "-2147483648/1"},
      {I(kMax), '+', I(1), kError, 312, nullptr},
      {I(1), '+', I(kMax), kError, 312, nullptr},
      {I(kMin), '+', I(-1), kError, 312, nullptr},
      {I(kMin), '-', I(1), kError, 312, nullptr},
      {I(kMax), '-', I(-1), kError, 312, nullptr},
      {I(0), '-', I(kMin), kError, 312, nullptr},
      {I(65536), '*', I(65536), kError, 312, nullptr},
      {I(46341), '*', I(46341), kError, 312, nullptr},
      {I(kMin), '*', I(-1), kError, 312, nullptr},
      {I(-1), '*', I(kMin), kError, 312, nullptr},
      {I(kMin), '/', I(-1), kError, 312, nullptr},
      // Division by zero is an error for both forms.
      {I(5), '/', I(0), kError, 234, nullptr},
      {R(5), '/', I(0), kError, 235, nullptr},
      {I(5), '/', R(0), kError, 235, nullptr},
      // NULL on either side is NULL, before any division is tried.
      {NullI(), '+', I(1), kNull, 0, nullptr},
      {I(1), '*', NullI(), kNull, 0, nullptr},
      {NullI(), '/', I(0), kNull, 0, nullptr},
      {NullR(), '-', R(1), kNull, 0, nullptr},
      {I(3), '/', NullR(), kNull, 0, nullptr},
      // Texts stand for numbers where the number's type decides.
      {T("12"), '+', I(1), kInteger, 13, nullptr},
      {I(1), '+', T(" -4x"), kInteger, -3, nullptr},
      {T("2.5"), '*', R(2), kReal, 5, nullptr},
      // A day number or a time is no operand of arithmetic.
      {D(2451545), '+', I(1), kError, 65, nullptr},
      {Tm(60), '+', I(1), kError, 63, nullptr},
      {I(1), '+', D(2451545), kError, 65, nullptr},
      {I(1), '+', Tm(60), kError, 45, nullptr},  // a time may not stand where an integer is expected
  };
  for (const auto& c : cases) {
    ParseNode* node = term(c.a, c.op, c.b);
    // Starts as something other than success, so the check for 0 below passes only if evaluate
    // really returned 0.
    StatusCode status = 0xFFFF;
    const int raised = run([&] { status = node->evaluate(node); });
    // The subtraction gives the case's index and works because c is a reference into the array;
    // with a copy it would be meaningless.
    const std::string what = std::string(1, c.op) + " case " + std::to_string(&c - cases);
    // For these cases answer is the error number expected from run. There is no value to look at
    // afterwards, so the loop moves on.
    if (c.expect == kError) {
      EXPECT_EQ(raised, static_cast<int>(c.answer)) << what;
      continue;
    }
    ASSERT_EQ(raised, 0) << what;
    ASSERT_EQ(status, 0u) << what;
    const Value v = value_of(node);
    if (c.expect == kNull) {
      EXPECT_TRUE(v.null) << what;
      continue;
    }
    EXPECT_FALSE(v.null) << what;
    if (c.expect == kInteger) {
      EXPECT_EQ(v.integer, static_cast<int32_t>(c.answer)) << what;
      // Needed beside the value check: value_of leaves integer at 0 for a real, so a case
      // expecting 0, such as kMax - kMax, would otherwise pass with a result of the wrong type.
      EXPECT_NE(v.type, kColumnReal) << what;
    } else {
      EXPECT_EQ(v.type, kColumnReal) << what;
      EXPECT_DOUBLE_EQ(v.real, c.answer) << what;
    }
    // Overflow and zero-divisor cases carry no SQL because SQLite answers them differently: its
    // integers are 64 bits wide, so 2147483647+1 is simply 2147483648, and division by zero yields
    // NULL.
    if (c.sqlite != nullptr) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      const std::string sql = std::string("SELECT ") + c.sqlite;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      if (c.expect == kInteger) {
        // The type is compared before the value is fetched, because SQLite's column functions
        // convert on request and would hide an integer result where a real is expected, or the
        // reverse.
        EXPECT_EQ(sqlite3_column_type(st, 0), SQLITE_INTEGER) << sql;
        EXPECT_EQ(sqlite3_column_int64(st, 0), v.integer) << sql;
      } else {
        EXPECT_EQ(sqlite3_column_type(st, 0), SQLITE_FLOAT) << sql;
        EXPECT_DOUBLE_EQ(sqlite3_column_double(st, 0), v.real) << sql;
      }
      // The statement goes first: sqlite3_close refuses to close a connection that still has an
      // unfinalized statement.
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
  }
}

TEST_F(ExecValues, RealOverflowGivesInfinity) {
  // 1e309 lies beyond the largest double, about 1.8e308. Unlike an integer overflow, which raises
  // 312, this raises nothing and the infinity is the result.
  ParseNode* node = term(R(1e308), '*', I(10));
  ASSERT_EQ(run([&] { node->evaluate(node); }), 0);
  EXPECT_TRUE(std::isinf(value_of(node).real));
}

TEST_F(ExecValues, OperatorsOtherThanTheFourAreRefused) {
  // Built with make directly, since term() would turn '%' into a multiply node. Here the kind is a
  // valid one and only the operator character is wrong.
  ParseNode* node = make(NODE_ADD, term_expr, integer(1), integer(2), '%');
  EXPECT_EQ(run([&] { node->evaluate(node); }), 64);
}

// One sum node is evaluated over three source rows, which would expose an evaluator that kept its
// first operand value or its first result.
TEST_F(ExecValues, EveryCallComputesFromTheOperandsCurrentValues) {
  ParseNode* source = make(NODE_JOIN, test_rows_eval);
  TestRows rows;
  source->work = &rows;
  ASSERT_EQ(run([&] { rows.rs = test_rowset(source, {{"A", kColumnInteger, 4}}); }), 0);
  rows.rows = {{0, 0, 0, 5}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}};
  // Marks the source column unsigned so that the last check can show the flag is not carried over
  // to the sum.
  rows.rs->columns[0].desc.flags = kColumnFlagUnsigned;
  ParseNode* column = text_leaf(NODE_COLUMN, execColumn, "A");
  column->binding = rows.rs;
  ParseNode* node = make(NODE_ADD, term_expr, column, integer(1), '+');
  std::vector<int32_t> sums;
  for (int i = 0; i < 3; ++i) {
    // The source must be evaluated before the sum: that call puts the next entry of rows into the
    // row set the column reads. The rows hold 5, FFFFFFFF and 0; the second is read as -1, so its
    // sum is 0.
    ASSERT_EQ(run([&] { ASSERT_EQ(source->evaluate(source), 0u); ASSERT_EQ(node->evaluate(node), 0u); }), 0);
    ASSERT_FALSE(value_of(node).null) << "a stored INTEGER is never NULL, -1 and 0 included";
    sums.push_back(value_of(node).integer);
  }
  // The stored INTEGER(4) is unsigned; its 32 bits read as a signed number.
  EXPECT_EQ(sums, (std::vector<int32_t>{6, 0, 1}));
  const auto* sum = static_cast<const RowSet*>(node->result);
  EXPECT_EQ(sum->columns[0].desc.flags & kColumnFlagUnsigned, 0) << "a computed number carries its own sign";
}

TEST_F(ExecValues, TheSignNegatesIntegersAndRealsAndKeepsNull) {
  const struct {
    Operand a;
    char sign;
    bool null;
    double answer;
    uint8_t type;
  } cases[] = {
      {I(5), '-', false, -5, kSqlTypeInternalInt},
      {I(kMax), '-', false, -kMax, kSqlTypeInternalInt},
      {R(2.5), '-', false, -2.5, kColumnReal},
      {R(0), '-', false, -0.0, kColumnReal},
      {NullI(), '-', true, 0, kSqlTypeInternalInt},
      {NullR(), '-', true, 0, kColumnReal},
      {I(5), '+', false, 5, kSqlTypeInternalInt},
  };
  for (const auto& c : cases) {
    // The operand is the right child and the left one stays empty; the sign character is passed as
    // make's last argument.
    ParseNode* node = make(NODE_SIGN, execFactor, nullptr, operand(c.a), c.sign);
    ASSERT_EQ(run([&] { ASSERT_EQ(node->evaluate(node), 0u); }), 0);
    const Value v = value_of(node);
    EXPECT_EQ(v.null, c.null);
    EXPECT_EQ(v.type, c.type);
    // A NULL still has its type checked above, so negating a NULL real must give a real NULL. Its
    // bytes are not compared.
    if (c.null) continue;
    if (c.type == kColumnReal) {
      EXPECT_EQ(v.real, c.answer);
      // 0.0 and -0.0 compare equal, so the check above cannot tell them apart. Only the sign bit
      // shows that negating 0 gave -0.0.
      EXPECT_EQ(std::signbit(v.real), std::signbit(c.answer));
    } else {
      EXPECT_EQ(v.integer, static_cast<int32_t>(c.answer));
    }
  }
  // The negation of the smallest integer lies outside the 4-byte form.
  ParseNode* smallest = make(NODE_SIGN, execFactor, nullptr, operand(I(kMin)), '-');
  EXPECT_EQ(run([&] { smallest->evaluate(smallest); }), 312);
  ParseNode* text = make(NODE_SIGN, execFactor, nullptr, operand(T("x")), '-');
  // The text "x" and the day number raise different codes, and neither code is the one that
  // arithmetic raises for a day (65).
  EXPECT_EQ(run([&] { text->evaluate(text); }), 26);
  ParseNode* day = make(NODE_SIGN, execFactor, nullptr, operand(D(5)), '-');
  EXPECT_EQ(run([&] { day->evaluate(day); }), 27);
}

TEST_F(ExecValues, LiteralsHoldTheirValuesInTheirInternalForms) {
  // YES and NO share one node kind and evaluator; the keyword token passed last decides between
  // the stored characters '1' and '0'.
  ParseNode* yes = make(NODE_BOOLEAN, execBoolean, nullptr, nullptr, keyword_token_of("YES"));
  ParseNode* no = make(NODE_BOOLEAN, execBoolean, nullptr, nullptr, keyword_token_of("NO"));
  ParseNode* text = text_leaf(NODE_STRING, execString, "abc");
  ParseNode* date = text_leaf(NODE_DATE, execDate, "2000-01-01");
  literal_number_set(date, 2451545);
  ParseNode* time = text_leaf(NODE_TIME, execTime, "23:59:59");
  literal_number_set(time, 86399);
  // No number is set here, unlike for the date and time: the milliseconds have to come from the
  // text, and below they are compared with parse_timestamp on the same 19 characters.
  ParseNode* stamp = text_leaf(NODE_TIMESTAMP, execTimestamp, "2000-01-01 00:00:01");
  ParseNode* no_stamp = text_leaf(NODE_TIMESTAMP, execTimestamp, "not a time");
  ParseNode* truth = make(NODE_TRUE, execTrue);
  ParseNode* falsity = make(NODE_FALSE, execFalse);
  for (ParseNode* n : {yes, no, text, date, time, stamp, no_stamp, truth, falsity})
    ASSERT_EQ(run([&] { ASSERT_EQ(n->evaluate(n), 0u); }), 0);
  auto row = [](const ParseNode* n) { return static_cast<const RowSet*>(n->result)->row; };
  EXPECT_EQ(row(yes)[0], '1');
  EXPECT_EQ(row(no)[0], '0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row(text)), 3), "abc");
  // A string literal also binds itself to its own result.
  EXPECT_EQ(text->binding, text->result);
  EXPECT_EQ(get_be(row(date), 4), 2451545u);
  // A time takes three bytes, one fewer than a date. The last second of a day, 86399, is 01517F in
  // hex and fits.
  EXPECT_EQ(get_be(row(time), 3), 86399u);
  const auto* rs = static_cast<const RowSet*>(time->result);
  EXPECT_EQ(rs->columns[0].desc.length, 3);
  EXPECT_EQ(static_cast<const RowSet*>(stamp->result)->columns[0].null_flag, 0);
  uint64_t ms = 0;
  be48_to_int(row(stamp), &ms);
  EXPECT_EQ(static_cast<int64_t>(ms), parse_timestamp("2000-01-01 00:00:01", 19));
  EXPECT_EQ(static_cast<const RowSet*>(no_stamp->result)->columns[0].null_flag, 1) << "a timestamp reading 0 is NULL";
  // The truth constants give their answer through node_truth, not through a row of bytes as YES
  // and NO do.
  EXPECT_EQ(node_truth(truth)->truth, kSqlTruthTrue);
  EXPECT_EQ(node_truth(falsity)->truth, kSqlTruthFalse);
  // The value is made once: a second call leaves it as it is.
  RowSet* before = static_cast<RowSet*>(text->result);
  ASSERT_EQ(run([&] { text->evaluate(text); }), 0);
  EXPECT_EQ(text->result, before);
}

TEST_F(ExecValues, AnIntegerLiteralWiderThanFourBytesIsRefused) {
  // 2^32 has 32 zero bits at the bottom, so cutting it to four bytes would quietly give 0. The
  // smallest 4-byte integer, tried next, must still be accepted.
  ParseNode* wide = integer(int64_t{1} << 32);
  EXPECT_EQ(run([&] { wide->evaluate(wide); }), 312);
  ParseNode* lowest = integer(kMin);
  ASSERT_EQ(run([&] { lowest->evaluate(lowest); }), 0);
  EXPECT_EQ(value_of(lowest).integer, kMin);
}

TEST_F(ExecValues, UserAndLabelsComeFromTheDatabase) {
  VdbDatabase db{};
  db.user_name = "alice";
  statement_.database = &db;
  ParseNode* user = make(NODE_USER, execUser);
  ASSERT_EQ(run([&] { user->evaluate(user); }), 0);
  const auto* rs = static_cast<const RowSet*>(user->result);
  // The length comes from row_length, so the comparison does not depend on a terminating zero in
  // the row.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rs->row), static_cast<size_t>(rs->row_length)), "alice");

  const char* label = "a_label_of_twenty_five_ch";
  // The label is the left child and the labelled value the right. The label has no evaluator of
  // its own; execAlias takes its text. With long_labels still 0 from db{}, the 25 characters are
  // cut to the first 20.
  ParseNode* short_alias = make(NODE_ALIAS, execAlias, text_leaf(NODE_LABEL, nullptr, label), integer(1));
  ASSERT_EQ(run([&] { short_alias->evaluate(short_alias); }), 0);
  EXPECT_STREQ(column_name(&static_cast<const RowSet*>(short_alias->result)->columns[0].desc), "a_label_of_twenty_fi");
  db.long_labels = 1;
  // Uses a new alias node, so the name is built after long_labels was switched on and keeps all 25
  // characters.
  ParseNode* long_alias = make(NODE_ALIAS, execAlias, text_leaf(NODE_LABEL, nullptr, label), integer(2));
  ASSERT_EQ(run([&] { long_alias->evaluate(long_alias); }), 0);
  EXPECT_STREQ(column_name(&static_cast<const RowSet*>(long_alias->result)->columns[0].desc), label);
  // The label must be a label.
  ParseNode* bad = make(NODE_ALIAS, execAlias, text_leaf(NODE_STRING, nullptr, "x"), integer(3));
  EXPECT_EQ(run([&] { bad->evaluate(bad); }), 206);
  // db is local to this test while statement_ belongs to the fixture, so the pointer is cleared
  // before db goes out of scope.
  statement_.database = nullptr;
}

TEST_F(ExecValues, AParameterWithoutAValueIsRefused) {
  ParseNode* parameter = make(NODE_PARAMETER, execParameter);
  parameter->value = 3;
  EXPECT_EQ(run([&] { parameter->evaluate(parameter); }), 126);
}

// Gives its tests a source row with two columns of the same name but different owners, already
// loaded, so that a test can evaluate a column node straight away.
class ExecColumns : public ExecStatement {
 protected:
  // Two tables' columns side by side, as a join's row set holds them.
  void SetUp() override {
    // The base fixture is set up first because make and run are used right after it.
    ExecStatement::SetUp();
    source_ = make(NODE_JOIN, test_rows_eval);
    source_->work = &rows_;
    ASSERT_EQ(run([&] {
                rows_.rs = test_rowset(source_, {{"C", kColumnChar, 2}, {"C", kColumnChar, 2}, {"D", kColumnNumber, 3}});
              }),
              0);
    // The first C belongs to table T, the second to table U.
    ASSERT_EQ(run([&] {
                // These row sets have zero-length values and stand for the tables only: their
                // names are what a column's qualifier is matched against, by way of the owner
                // pointers set below.
                t_ = value_rowset_new(make(NODE_TABLE_NAME, nullptr), kColumnChar, 0);
                u_ = value_rowset_new(make(NODE_TABLE_NAME, nullptr), kColumnChar, 0);
              }),
              0);
    t_->name = static_cast<char*>(xmalloc(2));
    std::strcpy(t_->name, "T");
    u_->name = static_cast<char*>(xmalloc(2));
    std::strcpy(u_->name, "U");
    rows_.rs->columns[0].owner = t_;
    rows_.rs->columns[1].owner = u_;
    // Seven bytes laid out as 2 + 2 + 3: "t1" for T's C, "u1" for U's C, and FF FF FF, the stored
    // NULL pattern, for D.
    rows_.rows = {{'t', '1', 'u', '1', 0xFF, 0xFF, 0xFF}};
    // Loads the first row. A test that evaluates source_ again moves on to the next entry of
    // rows_.rows, which it must add beforehand.
    ASSERT_EQ(run([&] { source_->evaluate(source_); }), 0);
  }
  ParseNode* column(const char* name, const char* qualifier) {
    ParseNode* node = text_leaf(NODE_COLUMN, execColumn, name);
    // A qualifier hangs as a left child on the column node; without one the name is bare and the
    // left side stays empty.
    if (qualifier != nullptr) node_link_left(text_leaf(NODE_TABLE_NAME, nullptr, qualifier), node);
    node->binding = rows_.rs;
    return node;
  }
  std::string text_of(const ParseNode* node) {
    const auto* rs = static_cast<const RowSet*>(node->result);
    return std::string(reinterpret_cast<const char*>(rs->row), static_cast<size_t>(rs->row_length));
  }
  ParseNode* source_ = nullptr;
  // source_->work points here, so changes a test makes to rows_.rows are seen by the next evaluate
  // of source_.
  TestRows rows_;
  RowSet* t_ = nullptr;
  RowSet* u_ = nullptr;
};

TEST_F(ExecColumns, AQualifiedNameFindsItsTablesColumnAndABareNameTheLast) {
  // Lower-case "c" and "t" must find C of T, so both the name and the qualifier match regardless
  // of case.
  ParseNode* tc = column("c", "t");
  ParseNode* uc = column("C", "U");
  ParseNode* bare = column("C", nullptr);
  ParseNode* other = column("C", "V");
  for (ParseNode* n : {tc, uc, bare, other}) ASSERT_EQ(run([&] { ASSERT_EQ(n->evaluate(n), 0u); }), 0);
  EXPECT_EQ(text_of(tc), "t1");
  EXPECT_EQ(text_of(uc), "u1");
  EXPECT_EQ(text_of(bare), "u1");
  EXPECT_EQ(text_of(other), "u1") << "a qualifier no table bears falls back to the last candidate";
  EXPECT_EQ(static_cast<const RowSet*>(tc->result)->columns[0].source_column, 0);
  EXPECT_EQ(static_cast<const RowSet*>(tc->result)->columns[0].desc.position, 0);
}

TEST_F(ExecColumns, AStoredNullGivesTheFlagAndThePattern) {
  ParseNode* d = column("D", nullptr);
  ASSERT_EQ(run([&] { d->evaluate(d); }), 0);
  const auto* rs = static_cast<const RowSet*>(d->result);
  EXPECT_EQ(rs->columns[0].null_flag, 1);
  EXPECT_EQ(rs->row[0], 0xFF);
  // The next row has a value; the same node follows it.
  rows_.rows.push_back({'a', 'b', 'c', 'd', 0x00, 0x12, 0x3C});
  // rs was fetched before this second evaluation and is read again after it, so the column node
  // has to refill its existing row set rather than replace it.
  ASSERT_EQ(run([&] { ASSERT_EQ(source_->evaluate(source_), 0u); d->evaluate(d); }), 0);
  EXPECT_EQ(rs->columns[0].null_flag, 0);
  EXPECT_EQ(rs->row[1], 0x12);
}

TEST_F(ExecColumns, AValueItsRowSetMarksNullIsNullWhateverItsBytes) {
  // A join's NULL-supplied side: the flag says NULL where the bytes (here
  // a text's, and an integer has no NULL bytes at all) do not.
  ParseNode* c = column("C", "T");
  // Only the flag changes; the bytes "t1" loaded by SetUp stay in the row. Once the flag is
  // cleared below, the same node must read "t1" again without the source being evaluated anew.
  rows_.rs->columns[0].null_flag = 1;
  ASSERT_EQ(run([&] { c->evaluate(c); }), 0);
  const auto* rs = static_cast<const RowSet*>(c->result);
  EXPECT_EQ(rs->columns[0].null_flag, 1);
  EXPECT_EQ(rs->row[0], 0xFF) << "the value reads as the NULL pattern";
  EXPECT_EQ(rows_.rs->columns[0].null_flag, 1) << "the row set's mark stays for its other readers";
  rows_.rs->columns[0].null_flag = 0;
  ASSERT_EQ(run([&] { c->evaluate(c); }), 0);
  EXPECT_EQ(rs->columns[0].null_flag, 0);
  EXPECT_EQ(text_of(c), "t1");
}

TEST_F(ExecColumns, ANameNoColumnBearsIsAnEmptyValueAndNoSlotsIsAnError) {
  ParseNode* missing = column("Z", nullptr);
  ASSERT_EQ(run([&] { ASSERT_EQ(missing->evaluate(missing), 0u); }), 0);
  const auto* rs = static_cast<const RowSet*>(missing->result);
  // A missing name is not an error as long as the row set has columns: the status is 0 and the
  // value is a CHAR of length 0.
  EXPECT_EQ(rs->row_length, 0);
  EXPECT_EQ(rs->columns[0].desc.type, kColumnChar);
  RowSet empty{};
  // Built without column(), which would bind the node to rows_.rs. A row set with no columns and
  // no binding at all both raise 7.
  ParseNode* nowhere = text_leaf(NODE_COLUMN, execColumn, "C");
  nowhere->binding = &empty;
  EXPECT_EQ(run([&] { nowhere->evaluate(nowhere); }), 7);
  ParseNode* unbound = text_leaf(NODE_COLUMN, execColumn, "C");
  EXPECT_EQ(run([&] { unbound->evaluate(unbound); }), 7);
}

TEST_F(ExecColumns, ATableSortedForAMergeJoinIsReadThroughItsSort) {
  ParseNode* sort = make(NODE_ORDER_BY, nullptr);
  RowSet* sorted = nullptr;
  ASSERT_EQ(run([&] { sorted = test_rowset(sort, {{"C", kColumnChar, 2}}); }), 0);
  std::memcpy(sorted->row, "ss", 2);
  ParseNode* before = column("C", nullptr);  // the sort has no result yet: the table itself is read
  rows_.rs->sort_node = sort;
  ASSERT_EQ(run([&] { before->evaluate(before); }), 0);
  EXPECT_EQ(text_of(before), "u1");
  // From here on the sort has a result, and a column bound to the table is redirected to it:
  // binding changes from rows_.rs to sorted, and "ss" is read in place of "u1".
  sort->result = sorted;
  ParseNode* after = column("C", nullptr);
  ASSERT_EQ(run([&] { after->evaluate(after); }), 0);
  EXPECT_EQ(after->binding, sorted);
  EXPECT_EQ(text_of(after), "ss");
  // Undoes both links made by this test, so rows_.rs no longer refers to the sort node and the
  // sort node no longer refers to sorted.
  rows_.rs->sort_node = nullptr;
  sort->result = nullptr;
}

TEST_F(ExecColumns, UnderASetFunctionTheGroupingRowSetIsRead) {
  RowSet* grouping = nullptr;
  ASSERT_EQ(run([&] { grouping = test_rowset(make(NODE_GROUP_BY, nullptr), {{"C", kColumnChar, 2}}); }), 0);
  std::memcpy(grouping->row, "gg", 2);
  // This and the flag below are globals, not fixture members. While the flag is 1, the column
  // reads the grouping row set although column() bound it to rows_.rs.
  sql_grouping_rowset = grouping;
  sql_set_function_flag = 1;
  ParseNode* c = column("C", nullptr);
  const int raised = run([&] { c->evaluate(c); });
  // The globals are reset before raised is checked, because a failing ASSERT leaves the test at
  // once and would let them leak into later tests.
  sql_set_function_flag = 0;
  sql_grouping_rowset = nullptr;
  ASSERT_EQ(raised, 0);
  EXPECT_EQ(c->binding, grouping);
  EXPECT_EQ(text_of(c), "gg");
}

}  // namespace
}  // namespace vorn
