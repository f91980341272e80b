/*
 * Evaluates the date and time functions, DATABASE and IFNULL one call at a time and compares the
 * outcome with expected values. The table-driven tests turn a row into a call node, pass it to
 * eval, and read the Out value only when eval returned 0; an error row checks just the returned
 * code. Dates are day numbers, times are seconds of the day, and timestamps are milliseconds held
 * in six big-endian bytes. Some inputs are not arguments: the interval of the TIMESTAMP functions
 * and the result type of IFNULL are stored in fields of the node before eval runs.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "sql/func/tests/scalar_harness.h"
#include "storage/catalog/vdb_database.h"
#include "storage/field/vdb_dates.h"

namespace vorn {
namespace {

// The engine's day 0 and the length of a day in milliseconds.
constexpr int32_t kDayZero = 1721425;
// Being 64-bit, it makes stamp multiply in 64 bits. 1 January 2000 is 730120 days after day 0,
// which gives 63082368000000 ms, far beyond 32 bits.
constexpr int64_t kDay = 86400000;
// As a count of days this is about 1.9e17 ms, more than the 48 bits of a stored timestamp can
// hold, so the rows that add it expect null.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Arguments run day, month, year. The time of day is added unchecked, so a caller keeps it below
// kDay: stamp(1, 1, 2000, 3723000) is 01:02:03 on 1 January 2000.
int64_t stamp(int32_t day, int32_t month, int32_t year, int64_t ms_of_day = 0) {
  return (int64_t{julian_day(day, month, year)} - kDayZero) * kDay + ms_of_day;
}
// Date values carry the full Julian day number, whereas stamp subtracts kDayZero first; the two
// scales must not be mixed.
int32_t jdn(int32_t day, int32_t month, int32_t year) { return julian_day(day, month, year); }

class ScalarDateTime : public ScalarTest {
 protected:
  // The two values form the argument group, while the interval travels beside them as a keyword
  // token in aux. It must be set before the node is evaluated.
  ParseNode* interval_call(const char* keyword, const char* interval, const Val& a, const Val& b) {
    ParseNode* node = fn(keyword, nullptr, two(val(a), val(b)));
    node->aux = keyword_token_of(interval);
    return node;
  }
};

TEST_F(ScalarDateTime, DatePartsNamesAndTheirErrors) {
  // 10 March 2024 is day 31 + 29 + 10 = 70 of a leap year. As a Sunday it is weekday 1, so sunday
  // + 6 is a Saturday, weekday 7.
  const int32_t sunday = jdn(10, 3, 2024);
  // The time rows use 3723 seconds, 1 h 2 min 3 s, and the HOUR timestamp row uses the same moment
  // in milliseconds. DAYNAME rejects day numbers 0 and -7, yet a null date with number 0 gives
  // null, so null takes precedence over the range check. A day number divisible by 7 is a Monday.
  const struct {
    const char* keyword;
    Val arg;
    Want want;
    int32_t number;  // the integer, or the engine error
    // Day and month names come back blank-padded to 16 characters, so the blanks belong to the
    // comparison.
    const char* text;
  } cases[] = {
      {"DAYOFWEEK", D(sunday), Want::kInt, 1, nullptr},
      {"DAYOFWEEK", D(sunday + 6), Want::kInt, 7, nullptr},
      {"DAYOFMONTH", D(sunday), Want::kInt, 10, nullptr},
      {"DAYOFYEAR", D(sunday), Want::kInt, 70, nullptr},
      {"MONTH", D(sunday), Want::kInt, 3, nullptr},
      {"QUARTER", D(sunday), Want::kInt, 1, nullptr},
      {"QUARTER", D(jdn(1, 10, 2024)), Want::kInt, 4, nullptr},
      {"YEAR", D(sunday), Want::kInt, 2024, nullptr},
      {"YEAR", Ts(stamp(31, 12, 1999, 5000)), Want::kInt, 1999, nullptr},
      {"WEEK", D(jdn(1, 1, 2024)), Want::kInt, 1, nullptr},
      {"YEAR", Null(D(0)), Want::kNull, 0, nullptr},
      {"YEAR", Tm(5), Want::kError, kSqlErrDatePartType, nullptr},
      {"YEAR", Bit('1'), Want::kError, kSqlErrDatePartType, nullptr},
      {"HOUR", Tm(3723), Want::kInt, 1, nullptr},
      {"MINUTE", Tm(3723), Want::kInt, 2, nullptr},
      {"SECOND", Tm(3723), Want::kInt, 3, nullptr},
      {"HOUR", Ts(stamp(1, 1, 2000, 3723000)), Want::kInt, 1, nullptr},
      {"HOUR", Null(Tm(0)), Want::kNull, 0, nullptr},
      {"SECOND", Bit('1'), Want::kError, kSqlErrDatePartType, nullptr},
      {"DAYNAME", D(7 * 351483), Want::kText, 0, "Monday          "},
      {"DAYNAME", D(sunday), Want::kText, 0, "Sunday          "},
      {"DAYNAME", D(0), Want::kError, kSqlErrDaynameRange, nullptr},
      {"DAYNAME", D(-7), Want::kError, kSqlErrDaynameRange, nullptr},
      {"DAYNAME", Null(D(0)), Want::kNull, 0, nullptr},
      {"DAYNAME", Tm(1), Want::kError, kSqlErrDaynameType, nullptr},
      {"MONTHNAME", D(sunday), Want::kText, 0, "March           "},
      {"MONTHNAME", Ts(stamp(5, 9, 2001)), Want::kText, 0, "September       "},
      {"MONTHNAME", Tm(1), Want::kError, kSqlErrMonthnameType, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + std::to_string(c.number));
    Out out;
    const int error = eval(call1(c.keyword, c.arg), &out);
    if (c.want == Want::kError) {
      EXPECT_EQ(error, c.number);
      continue;
    }
    ASSERT_EQ(error, 0);
    // The null flag is compared for value rows too, so an unexpected null fails here; the number
    // in a null row is not looked at.
    EXPECT_EQ(out.null, c.want == Want::kNull);
    if (c.want == Want::kInt) {
      EXPECT_EQ(out.integer(), c.number);
    }
    if (c.want == Want::kText) {
      EXPECT_EQ(out.bytes, c.text);
    }
  }
}

// Adding months keeps the time of day and cuts the day to the length of the target month: 31
// January plus one month is 28 February in 2023 and 29 February in 2024. A quarter is three
// months, so 30 November 2023 plus one lands on 29 February 2024. TIMESTAMPDIFF is second minus
// first. Years, quarters and months count calendar boundaries, so 31 December to 1 January is one
// year; smaller units count whole elapsed units, so 2500 ms is 2 seconds and 59999 ms back is 0
// minutes.
TEST_F(ScalarDateTime, TimestampArithmeticByInterval) {
  const int64_t ten = 10 * 3600000;
  const struct {
    const char* keyword;
    const char* interval;
    Val a;
    Val b;
    // A result out of range is expected as kNull with error 0, not as an error; kError is for a
    // wrong interval keyword or argument type.
    Want want;
    int64_t answer;  // the timestamp, the integer or the engine error
  } cases[] = {
      {"TIMESTAMPADD", "SQL_TSI_MONTH", I(1), Ts(stamp(31, 1, 2023, ten)), Want::kReal, stamp(28, 2, 2023, ten)},
      {"TIMESTAMPADD", "SQL_TSI_MONTH", I(1), Ts(stamp(31, 1, 2024, ten)), Want::kReal, stamp(29, 2, 2024, ten)},
      {"TIMESTAMPADD", "SQL_TSI_MONTH", I(-13), Ts(stamp(15, 3, 2024)), Want::kReal, stamp(15, 2, 2023)},
      {"TIMESTAMPADD", "SQL_TSI_MONTH", I(-3), Ts(stamp(15, 3, 2024)), Want::kReal, stamp(15, 12, 2023)},
      {"TIMESTAMPADD", "SQL_TSI_MONTH", I(10), Ts(stamp(15, 3, 2024)), Want::kReal, stamp(15, 1, 2025)},
      {"TIMESTAMPADD", "SQL_TSI_QUARTER", I(1), Ts(stamp(30, 11, 2023)), Want::kReal, stamp(29, 2, 2024)},
      {"TIMESTAMPADD", "SQL_TSI_YEAR", I(1), Ts(stamp(29, 2, 2024)), Want::kReal, stamp(28, 2, 2025)},
      {"TIMESTAMPADD", "SQL_TSI_YEAR", I(1), D(jdn(1, 5, 2020)), Want::kReal, stamp(1, 5, 2021)},
      {"TIMESTAMPADD", "SQL_TSI_FRAC_SECOND", I(7), Ts(stamp(1, 1, 2000)), Want::kReal, stamp(1, 1, 2000, 7)},
      {"TIMESTAMPADD", "SQL_TSI_SECOND", I(-1), Ts(stamp(1, 1, 2000)), Want::kReal, stamp(31, 12, 1999, kDay - 1000)},
      {"TIMESTAMPADD", "SQL_TSI_MINUTE", I(2), Ts(stamp(1, 1, 2000)), Want::kReal, stamp(1, 1, 2000, 120000)},
      {"TIMESTAMPADD", "SQL_TSI_HOUR", I(25), Ts(stamp(1, 1, 2000)), Want::kReal, stamp(2, 1, 2000, 3600000)},
      {"TIMESTAMPADD", "SQL_TSI_DAY", I(kMax), Ts(stamp(1, 1, 2000)), Want::kNull, 0},
      {"TIMESTAMPADD", "SQL_TSI_WEEK", I(-2), Ts(stamp(15, 1, 2000)), Want::kReal, stamp(1, 1, 2000)},
      {"TIMESTAMPADD", "SQL_TSI_YEAR", I(kMax), Ts(stamp(1, 1, 2000)), Want::kNull, 0},
      {"TIMESTAMPADD", "SQL_TSI_MONTH", I(-kMax), Ts(stamp(1, 1, 2000)), Want::kNull, 0},
      {"TIMESTAMPADD", "SQL_TSI_DAY", NullI(), Ts(stamp(1, 1, 2000)), Want::kNull, 0},
      {"TIMESTAMPADD", "SQL_TSI_DAY", I(1), Null(Ts(0)), Want::kNull, 0},
      {"TIMESTAMPADD", "YEAR", I(1), Ts(stamp(1, 1, 2000)), Want::kError, kSqlErrTimestampAddInterval},
      {"TIMESTAMPADD", "SQL_TSI_DAY", Tm(1), Ts(stamp(1, 1, 2000)), Want::kError, kSqlErrTimestampAddType1},
      {"TIMESTAMPADD", "SQL_TSI_DAY", I(1), Bit('1'), Want::kError, kSqlErrTimestampAddType2},
      {"TIMESTAMPDIFF", "SQL_TSI_QUARTER", Ts(stamp(31, 3, 2024)), Ts(stamp(1, 4, 2024)), Want::kInt, 1},
      {"TIMESTAMPDIFF", "SQL_TSI_MONTH", D(jdn(31, 1, 2023)), D(jdn(1, 3, 2024)), Want::kInt, 14},
      {"TIMESTAMPDIFF", "SQL_TSI_YEAR", D(jdn(31, 12, 2023)), D(jdn(1, 1, 2024)), Want::kInt, 1},
      {"TIMESTAMPDIFF", "SQL_TSI_DAY", D(jdn(1, 3, 2024)), D(jdn(1, 2, 2024)), Want::kInt, -29},
      {"TIMESTAMPDIFF", "SQL_TSI_WEEK", D(jdn(1, 1, 2024)), D(jdn(16, 1, 2024)), Want::kInt, 2},
      {"TIMESTAMPDIFF", "SQL_TSI_HOUR", Ts(stamp(1, 1, 2000)), Ts(stamp(2, 1, 2000, 1)), Want::kInt, 24},
      {"TIMESTAMPDIFF", "SQL_TSI_MINUTE", Ts(stamp(1, 1, 2000, 59999)), Ts(stamp(1, 1, 2000)), Want::kInt, 0},
      {"TIMESTAMPDIFF", "SQL_TSI_SECOND", Ts(stamp(1, 1, 2000)), Ts(stamp(1, 1, 2000, 2500)), Want::kInt, 2},
      {"TIMESTAMPDIFF", "SQL_TSI_FRAC_SECOND", Ts(stamp(1, 1, 2000)), Ts(stamp(1, 1, 2000, 2500)), Want::kInt, 2500},
      {"TIMESTAMPDIFF", "SQL_TSI_DAY", Null(Ts(0)), Ts(stamp(1, 1, 2000)), Want::kNull, 0},
      {"TIMESTAMPDIFF", "MONTH", Ts(0), Ts(0), Want::kError, kSqlErrTimestampDiffInterval},
      {"TIMESTAMPDIFF", "SQL_TSI_DAY", Bit('1'), Ts(0), Want::kError, kSqlErrTimestampDiffType1},
      {"TIMESTAMPDIFF", "SQL_TSI_DAY", Ts(0), Bit('1'), Want::kError, kSqlErrTimestampDiffType2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.interval + " " + std::to_string(c.answer));
    Out out;
    const int error = eval(interval_call(c.keyword, c.interval, c.a, c.b), &out);
    if (c.want == Want::kError) {
      EXPECT_EQ(error, c.answer);
      continue;
    }
    ASSERT_EQ(error, 0);
    EXPECT_EQ(out.null, c.want == Want::kNull);
    if (c.want == Want::kInt) {
      // TIMESTAMPDIFF yields an internal integer, negative when the second moment is earlier: 1
      // March to 1 February 2024 is -29 days.
      EXPECT_EQ(out.type, kSqlTypeInternalInt);
      EXPECT_EQ(out.integer(), c.answer);
    }
    if (c.want == Want::kReal) {  // a timestamp
      EXPECT_EQ(out.type, kColumnTimestamp);
      uint64_t ms = 0;
      // Stops the test on a wrong size, because the conversion below reads six bytes.
      ASSERT_EQ(out.bytes.size(), 6u);
      be48_to_int(out.bytes.data(), &ms);
      EXPECT_EQ(static_cast<int64_t>(ms), c.answer);
    }
  }
}

TEST_F(ScalarDateTime, TimestampFunctionsCheckTheirArgumentGroup) {
  // A single expression stands where a pair is required; the two functions report this with
  // different codes. No Out is passed since there is no result to read.
  EXPECT_EQ(eval(fn("TIMESTAMPADD", nullptr, val(I(1))), nullptr), kSqlErrTwoExpr3);
  EXPECT_EQ(eval(fn("TIMESTAMPDIFF", nullptr, val(I(1))), nullptr), kSqlErrTwoExpr4);
}

TEST_F(ScalarDateTime, CurrentDateTimeAndTheDatabaseName) {
  Out out;
  ASSERT_EQ(eval(fn("CURDATE", nullptr, nullptr), &out), 0);
  EXPECT_EQ(out.type, kSqlTypeInternalDate);
  // The date is read twice, once by the function and once here, so one day of tolerance covers
  // midnight passing in between.
  EXPECT_NEAR(out.integer(), current_date_jdn(), 1);
  ASSERT_EQ(eval(fn("CURTIME", nullptr, nullptr), &out), 0);
  EXPECT_EQ(out.type, kColumnTime);
  EXPECT_EQ(out.bytes.size(), 3u);
  // Three big-endian bytes hold the seconds of the day, whose largest value is 86399.
  EXPECT_LT(get_be(out.bytes.data(), 3), 86400u);
  ASSERT_EQ(eval(fn("NOW", nullptr, nullptr), &out), 0);
  EXPECT_EQ(out.type, kColumnTimestamp);
  uint64_t ms = 0;
  be48_to_int(out.bytes.data(), &ms);
  // The clock moves on between the two readings, hence the tolerance of one minute. Values of this
  // size are still exact in a double.
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(now_timestamp_ms()), 60000.0);

  ASSERT_EQ(eval(fn("DATABASE", nullptr, nullptr), &out), 0);
  EXPECT_EQ(out.bytes, "");
  VdbDatabase db{};
  // A writable array, because db.spec points at it and the test changes its first letter in place
  // below.
  char name[] = "sales";
  db.spec = name;
  statement_.database = &db;
  // One node is kept for both evaluations, as the second must show that the value from the first
  // is reused.
  ParseNode* database = fn("DATABASE", nullptr, nullptr);
  ASSERT_EQ(eval(database, &out), 0);
  EXPECT_EQ(out.bytes, "sales");
  name[0] = 'x';  // set once: a later call keeps the first value
  ASSERT_EQ(eval(database, &out), 0);
  EXPECT_EQ(out.bytes, "sales");
  // db is local to this test while the statement belongs to the fixture, so the pointer is dropped
  // before db goes out of scope.
  statement_.database = nullptr;
}

// The first value is taken unless it is null, then the second, and the choice is converted to the
// given type and length: 258 as a 2-byte integer is the bytes 1 and 2, "ab" in 4 characters gains
// two blanks, "abcd" in 2 is cut. Type mismatch is an error even when the first value is not null
// and the odd one is the second.
TEST_F(ScalarDateTime, IfnullTakesThePlannersTypeAndConvertsTheChosenValue) {
  const struct {
    int32_t type;
    int32_t length;
    Val a;
    Val b;
    Want want;
    // Integer rows give an explicit length, since their bytes contain zeros that would otherwise
    // end the string early.
    std::string bytes;  // the result's bytes
    int error;
  } cases[] = {
      {kSqlTypeInternalInt, 4, NullI(), I(5), Want::kInt, std::string("\0\0\0\5", 4), 0},
      {kSqlTypeInternalInt, 4, I(3), I(5), Want::kInt, std::string("\0\0\0\3", 4), 0},
      {kColumnInteger, 2, NullI(), I(258), Want::kInt, std::string("\1\2", 2), 0},
      {kSqlTypeInternalInt, 4, NullI(), NullI(), Want::kNull, "", 0},
      {kColumnChar, 4, NullT(), T("ab"), Want::kText, "ab  ", 0},
      {kColumnChar, 2, T("abcd"), T("x"), Want::kText, "ab", 0},
      {kColumnReal, 8, NullR(), R(2.5), Want::kReal, R(2.5).bytes, 0},
      {kSqlTypeInternalDate, 4, Null(D(0)), D(2460000), Want::kInt, D(2460000).bytes, 0},
      {kColumnBit, 1, Null(Bit(' ')), Bit('1'), Want::kText, "1", 0},
      {kColumnBit, 1, Null(Bit(' ')), Bit(' '), Want::kNull, "\xff", 0},
      {kColumnBit, 1, Bit(' '), Bit('1'), Want::kError, "", kSqlErrIfnull4},
      {kColumnBlob, 4, Null(Val{kColumnBlob, "zzzz", false}), Val{kColumnBlob, "wxyz", false}, Want::kText, "wxyz", 0},
      {kSqlTypeNoValue, 0, Val{kSqlTypeNoValue, "", false}, Val{kSqlTypeNoValue, "", false}, Want::kError, "",
       kSqlErrIfnullUnsupported2},
      {kSqlTypeNoValue, 0, Val{kSqlTypeNoValue, "", true}, Val{kSqlTypeNoValue, "", false}, Want::kError, "",
       kSqlErrIfnullUnsupported1},
      {kSqlTypeInternalInt, 4, I(1), Tm(1), Want::kError, "", kSqlErrIfnullType1},
      {kSqlTypeInternalInt, 4, Tm(1), I(1), Want::kError, "", kSqlErrIfnullType2},
      {-1, 4, I(1), I(1), Want::kError, "", kSqlErrIfnull1},
      {kSqlTypeInternalInt, -1, I(1), I(1), Want::kError, "", kSqlErrIfnull1},
      {kSqlTypeInternalInt, kScalarResultMax + 1, I(1), I(1), Want::kError, "", kSqlErrIfnull1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.length) + " -> " + std::to_string(c.error));
    ParseNode* node = call2("IFNULL", c.a, c.b);
    // Type and length are stored plus one in pointer fields, so 0 stays distinct from a null
    // pointer. A row with -1 therefore leaves the field null, which IFNULL reports as
    // kSqlErrIfnull1; a length above kScalarResultMax gets the same code.
    node->binding = reinterpret_cast<void*>(static_cast<intptr_t>(c.type + 1));
    node->work = reinterpret_cast<void*>(static_cast<intptr_t>(c.length + 1));
    Out out;
    const int error = eval(node, &out);
    if (c.want == Want::kError) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_EQ(error, 0);
    // A successful evaluation consumes the planted type and length and leaves both fields null, so
    // a node needs them set again before it can be used like this once more.
    EXPECT_EQ(node->binding, nullptr);
    EXPECT_EQ(node->work, nullptr);
    EXPECT_EQ(out.null, c.want == Want::kNull);
    EXPECT_EQ(out.type, c.type);
    // Bytes of a null result are compared only if the row names some: the null bit row expects
    // 0xff, while the null integer row leaves its bytes unchecked.
    if (c.want != Want::kNull || !c.bytes.empty()) {
      EXPECT_EQ(out.bytes, c.bytes);
    }
  }
}

}  // namespace
}  // namespace vorn
