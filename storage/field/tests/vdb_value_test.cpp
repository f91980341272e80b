// Value access: each conversion over a table of fields of every type it
// takes (bytes written in their stored forms by hand), the NULL form of
// each, and the engine error raised for the types it refuses; the parts of a
// date; the date and time texts; the current date and time fixed by VDBDATE
// and VDBTIME, each decided once per process (so checked in child
// processes); the comparison of blank-padded texts.
#include "storage/field/vdb_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/sqlsvc.h"
#include "runtime/time/clock.h"
#include "storage/field/vdb_dates.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// One column of `type` over `bytes` (NUMBER columns are NUMBER(5,2)), placed at offset 3 of a row whose other
// bytes are 0xEE, so that a read outside the field shows. The row stands for a node's row set: the conversions
// find its one column through the field source the fixture registers.
class Row {
 public:
  // The field length is taken from the bytes given, so a case picks its column length simply by
  // how many bytes it supplies. The three bytes on each side match the position of 3 set below.
  Row(uint8_t type, const Bytes& bytes) : row_(3 + bytes.size() + 3, 0xEE) {
    std::memcpy(row_.data() + 3, bytes.data(), bytes.size());
    col_ = ColumnDesc{};
    col_.type = type;
    col_.position = 3;
    col_.length = static_cast<int16_t>(bytes.size());
    col_.occurs = 1;
    if (type == kColumnNumber) {  // NUMBER(5,2), signed: every packed field below
      col_.precision = 5;
      col_.scale = 2;
    }
    // The source is one process-wide setting. Registering a static function, not something bound
    // to this object, keeps it valid after the row is gone, and the node pointer tells it which
    // row is meant.
    value_set_field_source(&Row::field);
  }
  // The pointer is a Row in disguise, not a real ParseNode. It works as long as the conversions
  // just hand it on to the field source; reading any node member through it would be undefined
  // behaviour.
  const ParseNode* node() const { return reinterpret_cast<const ParseNode*>(this); }

 private:
  static bool field(const ParseNode* node, int32_t column, ValueField* out) {
    // Column 0 is the one column a row has. Returning false for others is what the test of a
    // column not held by the node relies on.
    if (column != 0) return false;
    const auto* r = reinterpret_cast<const Row*>(node);
    // Both pointers lead into the Row itself, so the object must outlive any conversion that uses
    // them.
    out->row = r->row_.data();
    out->desc = &r->col_;
    return true;
  }
  Bytes row_;
  ColumnDesc col_{};
};

// Writes from the last byte backwards, taking the low 8 bits each time, so the high byte comes
// first and bits beyond n bytes are dropped. be_bytes(2451545, 4) gives 00 25 68 59.
Bytes be_bytes(uint64_t v, int n) {
  Bytes b(static_cast<size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return b;
}
// No terminator is added: a stored text ends where its column length ends.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes real_bytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);  // the stored form is little-endian, as the machine's
  return b;
}
Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// The raise of the current statement: throws the error number.
struct Raised {
  int number;
};
// Throwing leaves the conversion at the point of the raise, so no code after it runs and the test
// can catch the number.
void throw_raise(int number, const char*) { throw Raised{number}; }
// Installs the throwing handler for one scope. The destructor puts the previous one back on each
// way out, including a failed assertion, so later tests do not inherit it. Most tests create it
// after their tables, where no raise is expected.
class Raises {
 public:
  Raises() : old_(sql_set_raise_handler(throw_raise)) {}
  ~Raises() { sql_set_raise_handler(old_); }

 private:
  SqlRaiseHandler old_;
};

// Runs f and gives the number it raised, or 0 when it returned normally. Exceptions of another
// type pass through to the test framework.
template <typename F>
int raised(F f) {
  try {
    f();
  } catch (const Raised& r) {
    return r.number;
  }
  return 0;
}

// Packed NUMBER(5,2) signed, 123.45: sign nibble 0, digits 12345 -> 01 23 45.
const Bytes kNumber12345 = {0x01, 0x23, 0x45};
// BCDDATE 2024-05-07: CC YY MM DD.
const Bytes kBcd20240507 = {0x20, 0x24, 0x05, 0x07};
// 2000-01-01 is 2451545; 24 years add 8766 days and 7 May 2024 is 127 days into its year, which
// makes 2460438.
const int32_t kJdn20240507 = 2460438;

// The result has three states: 0 false, 1 true and 2 for neither. Numbers other than 0 and 1, such
// as 5 or 0.5, give 2, as do a NULL number and an unrecognised letter, so a caller must not treat
// any nonzero result as true.
TEST(ValueConvert, TruthValues) {
  const struct {
    const char* name;
    uint8_t type;
    Bytes bytes;
    int want;
  } cases[] = {
      {"char Y", kColumnChar, text("Y"), 1},
      {"char n", kColumnChar, text("n"), 0},
      {"char 1", kColumnVarchar, text("1"), 1},
      {"char x", kColumnChar, text("x"), 2},
      {"bit 0", kColumnBit, text("0"), 0},
      {"bool y", kColumnBool, text("y"), 1},
      {"integer 0", kColumnInteger, be_bytes(0, 4), 0},
      {"integer 1", kColumnInteger, be_bytes(1, 2), 1},
      {"integer 5", kColumnInteger, be_bytes(5, 4), 2},
      {"computed 1", kColumnComputed2, be_bytes(1, 4), 1},
      {"real 1", kColumnReal, real_bytes(1.0), 1},
      {"real 0.5", kColumnReal, real_bytes(0.5), 2},
      {"real 0", kColumnReal, real_bytes(0.0), 0},
      {"number NULL", kColumnNumber, fill(3, 0xFF), 2},
      {"number 123.45", kColumnNumber, kNumber12345, 2},
  };
  for (const auto& c : cases) {
    Row r(c.type, c.bytes);
    EXPECT_EQ(converttobit(r.node(), 0), c.want) << c.name;
  }
  Raises guard;
  // A text of two characters is an error and not merely an unknown truth value, even though both
  // are 'Y'.
  Row wide(kColumnChar, text("YY"));
  EXPECT_EQ(raised([&] { converttobit(wide.node(), 0); }), kErrBitLength2);
  // A date is refused for its type, with a different error number from the one for length.
  Row date(kColumnDate, be_bytes(5, 4));
  EXPECT_EQ(raised([&] { converttobit(date.node(), 0); }), kErrConvertBitType);
}

// A text is read as leading white space, an optional sign and digits up to the first other
// character. Without digits it still succeeds with 0, whereas a number outside 32 bits has no
// value: 4294967297 is 2^32 + 1 and would wrap to 1. Reals and packed numbers lose their fraction
// toward zero, so -2.9 gives -2.
TEST(ValueConvert, Integers) {
  const struct {
    const char* name;
    uint8_t type;
    Bytes bytes;
    // 1 when a value was stored, 0 when the field is NULL or has none. value_get_real uses a
    // different convention, 0 and -1.
    int ret;
    int32_t want;
  } cases[] = {
      {"text  -42x", kColumnChar, text("  -42x"), 1, -42},
      {"text +7 in the field only", kColumnChar, text("\t+7"), 1, 7},
      {"text no digits", kColumnLongChar, text("abc"), 1, 0},
      {"text at the top of the range", kColumnVarchar, text("2147483647"), 1, 2147483647},
      {"text at the bottom of the range", kColumnVarchar, text("-2147483648"), 1, INT32_MIN},
      {"text past the top has no value", kColumnVarchar, text("2147483648"), 0, 0},
      {"text past the bottom has no value", kColumnVarchar, text("-2147483649"), 0, 0},
      {"text that a 32-bit wrap makes 1", kColumnVarchar, text("4294967297"), 0, 0},
      {"number 123.45", kColumnNumber, kNumber12345, 1, 123},
      {"number NULL", kColumnNumber, fill(3, 0xFF), 0, 0},
      {"integer", kColumnInteger, be_bytes(0x01020304, 4), 1, 0x01020304},
      {"computed date", kColumnComputed1, be_bytes(2451545, 4), 1, 2451545},
      {"date", kColumnDate, be_bytes(2451545, 4), 1, 2451545},
      {"date NULL", kColumnDate, fill(4, ' '), 0, 0},
      {"bit Y", kColumnBit, text("Y"), 1, 1},
      {"bit other", kColumnBool, text("?"), 0, 0},
      {"bcd date", kColumnBcdDate, kBcd20240507, 1, kJdn20240507},
      {"bcd NULL", kColumnBcdDate, fill(4, 0), 0, 0},
      {"time", kColumnTime, be_bytes(45000, 4), 1, 45000},
      {"time blank", kColumnTime, fill(4, ' '), 0, 0},
      {"time 0xFF", kColumnTime, fill(4, 0xFF), 0, 0},
      {"real -2.9", kColumnReal, real_bytes(-2.9), 1, -2},
  };
  for (const auto& c : cases) {
    Row r(c.type, c.bytes);
    // A recognisable start value, so a conversion that reports success without storing anything
    // fails the comparison.
    int32_t v = 0x5A5A;
    EXPECT_EQ(convertToInt(r.node(), 0, &v), c.ret) << c.name;
    if (c.ret == 1) {
      EXPECT_EQ(v, c.want) << c.name;
    }
  }
  Raises guard;
  // The length error raised here has its own number, distinct from the one converttobit raises for
  // a two-character field.
  Row wide(kColumnBit, text("YN"));
  int32_t v = 0;
  EXPECT_EQ(raised([&] { convertToInt(wide.node(), 0, &v); }), kErrBitLength1);
  // Six zero bytes are the NULL form of a blob, yet the error is still raised: for this type a
  // NULL does not escape the refusal.
  Row blob(kColumnBlob, fill(6, 0));
  EXPECT_EQ(raised([&] { convertToInt(blob.node(), 0, &v); }), kErrConvertIntType);
}

// Whether an integer is signed depends on its width: four bytes FF FF FF FD are -3, while two
// bytes FF FF are 65535. In texts, "inf" has no digits and gives 0, not infinity, and an exponent
// without digits is dropped, so "2e+" is 2.
TEST(ValueConvert, Reals) {
  const struct {
    const char* name;
    uint8_t type;
    Bytes bytes;
    // 0 for a value, including 0.0 from a text without digits, and -1 for NULL.
    int ret;
    double want;
  } cases[] = {
      {"text", kColumnChar, text(" -1.5e2xyz"), 0, -150.0},
      {"text no digits", kColumnChar, text("inf"), 0, 0.0},
      {"text exponent without digits", kColumnChar, text("2e+"), 0, 2.0},
      {"number", kColumnNumber, kNumber12345, 0, 123.45},
      {"number NULL", kColumnNumber, fill(3, 0xFF), -1, 0},
      {"integer", kColumnInteger, be_bytes(70000, 4), 0, 70000.0},
      // A signed binary integer keeps its sign, as convertToInt reads it.
      {"integer below 0", kColumnInteger, be_bytes(0xFFFFFFFDu, 4), 0, -3.0},
      {"2-byte integer", kColumnInteger, be_bytes(0xFFFF, 2), 0, 65535.0},
      {"time", kColumnTime, be_bytes(61, 4), 0, 61.0},
      {"real", kColumnReal, real_bytes(2.25), 0, 2.25},
      // The engine's own integers are signed, as convertToInt reads them.
      {"computed integer below 0", kColumnComputed2, be_bytes(0xFFFFFFFCu, 4), 0, -4.0},
      {"computed integer", kColumnComputed2, be_bytes(40, 4), 0, 40.0},
      {"timestamp", kColumnTimestamp, be_bytes(86400000, 6), 0, 86400000.0},
      {"timestamp NULL", kColumnTimestamp, fill(6, 0), -1, 0},
  };
  for (const auto& c : cases) {
    Row r(c.type, c.bytes);
    double v = -99;
    EXPECT_EQ(value_get_real(r.node(), 0, &v), c.ret) << c.name;
    if (c.ret == 0) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.name;
    }
  }
  Raises guard;
  // Dates are refused here although convertToInt accepts them, while times are taken by both.
  Row date(kColumnDate, be_bytes(5, 4));
  double v = 0;
  EXPECT_EQ(raised([&] { value_get_real(date.node(), 0, &v); }), kErrRealCompareType);
}

// A timestamp counts milliseconds with 86400000 at 0001-01-01 00:00, which is day number 1721426.
// The day is therefore the timestamp divided by 86400000, plus 1721425; 2 x 86400000 + 86399999
// still falls on day 1721427.
TEST(ValueConvert, DatesTimesAndTimestamps) {
  const struct {
    const char* name;
    uint8_t type;
    Bytes bytes;
    // A NULL of any form tested here gives -1, which cannot be confused with the day numbers in
    // the table.
    int32_t date;
  } dates[] = {
      {"integer", kColumnInteger, be_bytes(2451545, 4), 2451545},
      {"computed", kColumnComputed2, be_bytes(12, 4), 12},
      {"date", kColumnDate, be_bytes(2451545, 4), 2451545},
      {"date NULL", kColumnDate, fill(4, 0xFF), -1},
      {"bcd", kColumnBcdDate, kBcd20240507, kJdn20240507},
      {"bcd 3 bytes", kColumnBcdDate3, {0x24, 0x05, 0x07}, kJdn20240507},
      {"bcd NULL", kColumnBcdDate, fill(4, 0), -1},
      {"timestamp 0001-01-01 00:00", kColumnTimestamp, be_bytes(86400000, 6), 1721426},
      {"timestamp late in a day", kColumnTimestamp, be_bytes(86400000LL * 2 + 86399999, 6), 1721427},
      {"timestamp NULL", kColumnTimestamp, fill(6, 0), -1},
  };
  for (const auto& c : dates) {
    Row r(c.type, c.bytes);
    EXPECT_EQ(converttodate(r.node(), 0), c.date) << c.name;
  }
  const struct {
    const char* name;
    uint8_t type;
    Bytes bytes;
    // A NULL timestamp yields 0 seconds, the same as midnight, so a caller that must tell them
    // apart has to test for NULL first. Milliseconds are cut off: 3723999 past midnight gives
    // 3723.
    int32_t seconds;
  } times[] = {
      {"time", kColumnTime, be_bytes(45000, 4), 45000},
      {"integer", kColumnInteger, be_bytes(7, 2), 7},
      {"timestamp", kColumnTimestamp, be_bytes(86400000LL * 5 + 3723000 + 999, 6), 3723},
      {"timestamp NULL", kColumnTimestamp, fill(6, 0), 0},
  };
  for (const auto& c : times) {
    Row r(c.type, c.bytes);
    EXPECT_EQ(converttotime(r.node(), 0), c.seconds) << c.name;
  }
  const struct {
    const char* name;
    uint8_t type;
    Bytes bytes;
    // NULL gives 0 here. The date column for 0001-01-01 already gives 86400000, so the two stay
    // distinct.
    int64_t ms;
  } stamps[] = {
      {"date", kColumnDate, be_bytes(1721426, 4), 86400000},
      {"date NULL", kColumnDate, fill(4, ' '), 0},
      {"integer", kColumnInteger, be_bytes(1721427, 4), 2 * 86400000LL},
      {"bcd", kColumnBcdDate, kBcd20240507, (kJdn20240507 - 1721425) * 86400000LL},
      {"bcd NULL", kColumnBcdDate3, fill(3, 0), 0},
      {"timestamp", kColumnTimestamp, be_bytes(0x010203040506, 6), 0x010203040506},
      {"timestamp NULL", kColumnTimestamp, fill(6, 0), 0},
  };
  for (const auto& c : stamps) {
    Row r(c.type, c.bytes);
    EXPECT_EQ(value_get_timestamp(r.node(), 0), c.ms) << c.name;
  }
  Raises guard;
  // Refused for its type even though the text looks like a valid date; neither conversion parses
  // texts.
  Row ch(kColumnChar, text("2024-01-01"));
  EXPECT_EQ(raised([&] { converttodate(ch.node(), 0); }), kErrConvertDateType);
  EXPECT_EQ(raised([&] { converttotime(ch.node(), 0); }), kErrConvertTimeType);
}

// When the field source returns false, the conversions behave as for an unsupported type and raise
// their own type error.
TEST(ValueConvert, AColumnTheNodeDoesNotHoldIsAFieldOfNoKnownType) {
  Raises raises;
  const Row r(kColumnInteger, be_bytes(5, 4));
  int32_t i = 0;
  double d = 0;
  EXPECT_EQ(raised([&] { convertToInt(r.node(), 1, &i); }), kErrConvertIntType);
  EXPECT_EQ(raised([&] { value_get_real(r.node(), 1, &d); }), kErrRealCompareType);
  EXPECT_EQ(raised([&] { converttobit(r.node(), 1); }), kErrConvertBitType);
  // The timestamp conversion is the exception: it raises nothing and gives 0, the same result as
  // for NULL.
  EXPECT_EQ(value_get_timestamp(r.node(), 1), 0);
  // The same column read through the source is the value.
  EXPECT_EQ(convertToInt(r.node(), 0, &i), 1);
  EXPECT_EQ(i, 5);
}

// Trailing blanks do not count, so "AB" equals "AB  ". A tail holding anything else makes the
// longer text the greater one, even a tab, whose code is below that of a blank. Bytes compare as
// unsigned, which puts 0xE9 after 'e'.
TEST(ValueCompare, BlankPaddedTexts) {
  const struct {
    std::string left, right;
    int want;
  } cases[] = {
      {"AB", "AB  ", 0},  {"AB  ", "AB", 0}, {"AB", "ABC", -1}, {"ABC", "AB", 1}, {"AB\t", "AB", 1},
      {"AB", "AB\t", -1}, {"", "", 0},       {"", "  ", 0},     {"B", "A", 1},    {"\xE9", "e", 1},
  };
  for (const auto& c : cases) {
    // The lengths are passed separately because the bytes carry no terminator that the comparison
    // could use.
    EXPECT_EQ(compare_blank_padded(reinterpret_cast<const uint8_t*>(c.left.data()),
                                   reinterpret_cast<const uint8_t*>(c.right.data()),
                                   static_cast<int32_t>(c.left.size()), static_cast<int32_t>(c.right.size())),
              c.want)
        << "'" << c.left << "' '" << c.right << "'";
  }
}

// text_read_int reports on which side of the range a number falls, while text_to_int folds that
// into 0. The range is judged on the leading digits, so a letter after 2147483648 does not rescue
// it. Texts without digits, and "+-1" with its second sign, count as inside with the value 0.
TEST(ValueText, IntegerTextsBeyondThe32BitRangeAreRefusedNotWrapped) {
  const struct {
    std::string text;
    DecimalRange range;
    int32_t want;  // text_read_int's number when inside; text_to_int's result
  } cases[] = {
      {"2147483647", DecimalRange::kInside, 2147483647},
      {"+2147483647", DecimalRange::kInside, 2147483647},
      {"2147483648", DecimalRange::kAbove, 0},
      {" -2147483648", DecimalRange::kInside, INT32_MIN},
      {"-2147483649", DecimalRange::kBelow, 0},
      {"99999999999", DecimalRange::kAbove, 0},
      {"-99999999999", DecimalRange::kBelow, 0},
      {"999999999999999999999999999999", DecimalRange::kAbove, 0},
      {"4294967301", DecimalRange::kAbove, 0},  // 5 after a 32-bit wrap
      {"2147483648z", DecimalRange::kAbove, 0},
      {"", DecimalRange::kInside, 0},
      {"   ", DecimalRange::kInside, 0},
      {"-", DecimalRange::kInside, 0},
      {"+-1", DecimalRange::kInside, 0},
      {"12 34", DecimalRange::kInside, 12},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
    const auto length = static_cast<int32_t>(c.text.size());
    int32_t v = 0x5A5A;
    EXPECT_EQ(text_read_int(bytes, length, &v), c.range) << c.text;
    // Outside the range the output must keep its start value, so a caller cannot pick up a wrapped
    // number by ignoring the result.
    EXPECT_EQ(v, c.range == DecimalRange::kInside ? c.want : 0x5A5A) << c.text;
    EXPECT_EQ(text_to_int(bytes, length), c.want) << c.text;
  }
}

TEST(ValueText, NumbersFromTexts) {
  const Bytes t = text(" \t-12z");
  // The length counts from the first byte, blank and tab included: five bytes reach the 2, four
  // stop after the 1.
  EXPECT_EQ(text_to_int(t.data(), 5), -12);
  EXPECT_EQ(text_to_int(t.data(), 4), -1);  // the length ends the digits
  double d = 0;
  const Bytes r = text("3.5e1 rest");
  // Returns 1 on success, unlike value_get_real, which returns 0.
  EXPECT_EQ(text_to_real(r.data(), static_cast<int32_t>(r.size()), &d), 1);
  EXPECT_DOUBLE_EQ(d, 35.0);
  const double stored = 6.5;
  const int32_t i = -7;
  EXPECT_DOUBLE_EQ(read_real_at(&stored), 6.5);
  EXPECT_EQ(read_int_at(&i), -7);
}

// ---- Dates --------------------------------------------------------------------------------

TEST(DateParts, DaysWeeksAndYears) {
  // Monday counts as 0, so Saturday is 5.
  EXPECT_EQ(date_day_of_week(2451545), 5);  // 2000-01-01, a Saturday
  // Day 0 is no date to these functions and gives -1, not a weekday or a day of the month.
  EXPECT_EQ(date_day_of_week(0), -1);
  EXPECT_EQ(date_day_of_month(0), -1);
  EXPECT_EQ(date_day_of_month(kJdn20240507), 7);
  EXPECT_EQ(date_month(kJdn20240507), 5);
  EXPECT_EQ(date_year(kJdn20240507), 2024);
  // Weeks begin on Monday, and the days before the first Monday form week 1. In 2023 that is 1
  // January alone, so 2 January is already in week 2 and 1 March, day 60, is in week 10. This
  // differs from ISO weeks, where 31 December 2024 belongs to week 1 of 2025.
  const struct {
    int d, m, y, day_of_year, week;
  } cases[] = {
      {31, 12, 2024, 366, 53}, {1, 3, 2023, 60, 10}, {29, 2, 2024, 60, 9}, {1, 1, 2024, 1, 1}, {8, 1, 2024, 8, 2},
      {7, 1, 2024, 7, 1},      {1, 1, 2023, 1, 1},   {2, 1, 2023, 2, 2},  // 2023 begins on a Sunday
  };
  for (const auto& c : cases) {
    // julian_day takes day, month, year, the reverse of the order in which the texts are written.
    const int32_t jdn = julian_day(c.d, c.m, c.y);
    EXPECT_EQ(date_day_of_year(jdn), c.day_of_year) << c.d << "." << c.m << "." << c.y;
    EXPECT_EQ(date_week_of_year(jdn), c.week) << c.d << "." << c.m << "." << c.y;
  }
  // A day past the end of the month moves back to its last day, with leap years respected, and
  // does not run on into the next month. A day that exists is left as it is.
  EXPECT_EQ(julian_day_clamped(31, 2, 2023), julian_day(28, 2, 2023));
  EXPECT_EQ(julian_day_clamped(31, 2, 2024), julian_day(29, 2, 2024));
  EXPECT_EQ(julian_day_clamped(15, 2, 2024), julian_day(15, 2, 2024));
  EXPECT_EQ(time_hour(86399), 23);
  EXPECT_EQ(time_minute(86399), 59);
  EXPECT_EQ(time_second(86399), 59);
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds; the minute is the one within the hour, not
  // the total of 62.
  EXPECT_EQ(time_minute(3723), 2);
}

TEST(DateTexts, FormattedDatesAndTimes) {
  // Ten and eight characters plus the terminator, the exact size of the two texts.
  char date[11], time[9];
  format_date_text(kJdn20240507, date);
  EXPECT_STREQ(date, "2024-05-07");
  // Year 12 is taken literally and padded to four digits; no century is added.
  format_date_text(julian_day(3, 4, 12), date);
  EXPECT_STREQ(date, "0012-04-03");
  format_time_text(3723, time);
  EXPECT_STREQ(time, "01:02:03");
  format_time_text(86399, time);
  EXPECT_STREQ(time, "23:59:59");
  format_date_text(2451545, date);
  // Parsing the formatted text must give back the day it came from.
  EXPECT_EQ(parse_date_text(date), 2451545);
}

// ---- Current date and time: each child decides its caches once -------------------------------

// Exit 0 when current_date_jdn gives args[0] twice (after the variable is
// changed too), and the timestamp and Unix seconds agree with it.
VORN_TEST_CHILD(fixed_date) {
  const int32_t want = std::stoi(args.at(0));
  // Each check has its own exit code, so the parent's failure message shows which one went wrong.
  if (current_date_jdn() != want) return 1;
  // Changed after the first call on purpose: a function that read the variable again would now
  // return the 1999 date.
  test::EnvVar later("VDBDATE", "1999-01-01");
  if (current_date_jdn() != want) return 2;
  // The fixed date must reach the other clocks too. The timestamp's day count lies 1721425 below
  // the day number and the Unix one 2440588, so both are brought to the same day before comparing.
  if (now_timestamp_ms() / 86400000 != want - 1721425) return 3;
  if (now_unix_seconds() / 86400 != want - 2440588) return 4;
  return 0;
}

// Exit 0 when current_time_ms gives args[0] (-1: the clock's time, checked
// against the UTC clock read around it).
VORN_TEST_CHILD(fixed_time) {
  const int32_t want = std::stoi(args.at(0));
  // A fixed time is compared exactly, with no allowance for time passing between the calls.
  if (want >= 0) return current_time_ms() == want ? 0 : 1;
  DateTimeFields f{};
  if (time_now_fields(&f, 0) == 0) return 2;
  // Built from whole seconds, so it is never later than the instant it was taken and the later
  // reading can be required to be at least as large. The 60-second margin allows for a slow
  // machine.
  const int32_t before = (f.second + f.minute * 60 + f.hour * 3600) * 1000;
  const int32_t now = current_time_ms();
  // Midnight may pass between the two reads.
  return (now >= before && now < before + 60000) || now < 60000 ? 0 : 3;
}

// Dates before 1970 and texts that are no date both end at 2440588, which is 1970-01-01. A time of
// 00:00:00 does not fix midnight: it leaves the clock in charge, as an invalid or unset value
// does.
TEST(CurrentDate, VdbDateFixesTheDateOnceAndVdbTimeTheTime) {
  const struct {
    const char* value;  // null: unset
    int32_t want;       // 0: today
  } dates[] = {{"2030-06-15", 2462668}, {"1960-01-01", 2440588}, {"not a date", 2440588}, {nullptr, 0}};
  for (const auto& c : dates) {
    // The variable is set in this process and passed on to the child, which starts with nothing
    // decided yet.
    test::EnvVar v("VDBDATE", c.value);
    int32_t want = c.want;
    // With the variable unset the expected date is not known in advance, so it is taken from the
    // same UTC clock just before the child starts.
    if (want == 0) {
      DateTimeFields f{};
      ASSERT_EQ(time_now_fields(&f, 0), 1);
      want = julian_day(f.day, f.month, f.year);
    }
    EXPECT_EQ(test::spawn_child("fixed_date", {std::to_string(want)}).wait(), 0) << (c.value ? c.value : "unset");
  }
  // 12:30:05 is 45005 seconds into the day, hence 45005000 milliseconds.
  const struct {
    const char* value;
    int32_t want;  // -1: the clock
  } times[] = {{"12:30:05", 45005000}, {"00:00:00", -1}, {"25:00", -1}, {nullptr, -1}};
  for (const auto& c : times) {
    test::EnvVar v("VDBTIME", c.value);
    EXPECT_EQ(test::spawn_child("fixed_time", {std::to_string(c.want)}).wait(), 0) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace vorn
