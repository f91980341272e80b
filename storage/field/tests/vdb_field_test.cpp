// Stored field forms: NULL forms per type, the packed-decimal, BCD-date and
// binary decoders, the writers with their exact bytes, the BCD real and the
// small text helpers; the packed-decimal encoder of default values.

#include "storage/field/vdb_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/time/clock.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// A column at record offset 2 (so a decoder that ignores the position reads
// the wrong bytes) of the given type and length.
ColumnDesc col(uint8_t type, int16_t length, uint8_t precision = 0, uint8_t scale = 0, uint16_t flags = 0) {
  // Value-initialised, so members not set here start at zero. The position of 2 must match the two
  // leading bytes that record_with puts before the field; changing one without the other would
  // make the tests read the wrong bytes.
  ColumnDesc c{};
  c.type = type;
  c.length = length;
  c.position = 2;
  c.occurs = 1;
  c.precision = precision;
  c.scale = scale;
  c.flags = flags;
  return c;
}

// The record: two 0xEE bytes, the field, two 0xEE bytes.
Bytes record_with(const Bytes& field) {
  // Four extra bytes, two on each side. The writer tests compare whole records, so a write that
  // strays just outside the field changes an 0xEE and fails the comparison.
  Bytes r(field.size() + 4, 0xEE);
  std::copy(field.begin(), field.end(), r.begin() + 2);
  return r;
}

// Shortens the case tables. The flag changes the layout as well as the range: an unsigned NUMBER
// has no leading sign nibble and an unsigned DECIMAL no trailing one, so 12 34 holds four digits.
constexpr uint16_t U = kColumnFlagUnsigned;

// Expected day numbers are computed here from year, month and day. The BCD table also gives
// 1970-01-01 and 2000-01-01 as plain numbers, so a wrong offset in this helper could not agree
// with the decoder unnoticed.
int32_t jdn(int y, int m, int d) { return static_cast<int32_t>(date_day_number(y, m, d) + kJdnOffset); }

// The NULL form depends on the type, not on one common pattern. Three zero bytes are NULL for a
// date but midnight for a time, and 0xFF bytes are NULL for text but an ordinary value for an
// integer. Packed columns also read as NULL when their length does not suit the precision: a
// signed NUMBER(6,0) needs seven nibbles, and three bytes hold six.
TEST(FieldNull, NullFormOfEveryType) {
  struct Case {
    const char* what;
    ColumnDesc c;
    Bytes field;
    int null;
  } cases[] = {
      {"char all 0xFF", col(kColumnChar, 3), {0xFF, 0xFF, 0xFF}, 1},
      {"char all blank is empty text", col(kColumnChar, 3), {' ', ' ', ' '}, 0},
      {"varchar all 0xFF", col(kColumnVarchar, 2), {0xFF, 0xFF}, 1},
      {"long char text", col(kColumnLongChar, 2), {'a', 0xFF}, 0},
      {"integer all 0xFF", col(kColumnInteger, 2), {0xFF, 0xFF}, 0},
      {"date three 0 bytes", col(kColumnDate, 3), {0, 0, 0}, 1},
      {"date all blank", col(kColumnDate, 3), {' ', ' ', ' '}, 1},
      {"date value", col(kColumnDate, 3), {0x25, 0x3D, 0x8C}, 0},
      {"time three 0 bytes is midnight", col(kColumnTime, 3), {0, 0, 0}, 0},
      {"time all 0xFF", col(kColumnTime, 3), {0xFF, 0xFF, 0xFF}, 1},
      {"timestamp six 0 bytes", col(kColumnTimestamp, 6), {0, 0, 0, 0, 0, 0}, 1},
      {"timestamp value", col(kColumnTimestamp, 6), {0, 0, 0, 0, 0, 1}, 0},
      {"bit Y", col(kColumnBit, 1), {'Y'}, 0},
      {"bit other byte", col(kColumnBit, 1), {'x'}, 1},
      {"bool of length 2", col(kColumnBool, 2), {'1', '1'}, 1},
      {"hex all 0xFF", col(kColumnHex, 2), {0xFF, 0xFF}, 1},
      {"real all 0xFF", col(kColumnReal, 8), Bytes(8, 0xFF), 1},
      {"blob no reference", col(kColumnBlob, 6), Bytes(6, 0), 1},
      {"clob reference", col(kColumnClob, 6), {0, 0, 0, 0, 0, 7}, 0},
      {"number first byte 0xFF", col(kColumnNumber, 3, 5, 2), {0xFF, 0, 0}, 1},
      {"number too short", col(kColumnNumber, 3, 6, 0), {0, 0, 0}, 1},
      {"decimal wrong length", col(kColumnDecimal, 2, 5, 0), {0x12, 0x3C}, 1},
      {"bcddate first two 0", col(kColumnBcdDate, 4), {0, 0, 0x12, 0x31}, 1},
      {"computed integer", col(kColumnComputed2, 4), {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"no stored form", col(kColumnComputed3, 4), {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"unknown code", col(40, 2), {0xFF, 0xFF}, 0},
  };
  for (const Case& k : cases) {
    Bytes r = record_with(k.field);
    // The case name is streamed because the macro alone reports the same source line for each
    // entry of the table.
    EXPECT_EQ(field_is_null(r.data(), &k.c), k.null) << k.what;
  }
}

// A signed NUMBER starts with its sign nibble and the digits follow at once: 10 12 34 at 5,2 is
// sign 1, digits 01234, so -12.34. At precision 4 the last nibble is left over, so 01 23 40 at 4,1
// gives 123.4. A DECIMAL is right-aligned with the sign in its last nibble, D for negative and C
// for positive, and its length must match the precision exactly.
TEST(FieldPacked, NumberAndDecimalDecode) {
  struct Case {
    const char* what;
    ColumnDesc c;
    Bytes field;
    // The decoder's return code: 0 for a value, -1 for a field that is NULL or whose shape does
    // not fit.
    int result;
    double value;
  } cases[] = {
      {"signed 5,2 negative", col(kColumnNumber, 3, 5, 2), {0x10, 0x12, 0x34}, 0, -12.34},
      {"signed 5,2 positive", col(kColumnNumber, 3, 5, 2), {0x00, 0x12, 0x34}, 0, 12.34},
      {"sign nibble with low bit 3", col(kColumnNumber, 3, 5, 0), {0x30, 0x12, 0x34}, 0, -1234},
      {"unsigned 4,0 ignores the third byte", col(kColumnNumber, 3, 4, 0, U), {0x12, 0x34, 0x99}, 0, 1234},
      {"signed 4,1 odd nibbles", col(kColumnNumber, 3, 4, 1), {0x01, 0x23, 0x40}, 0, 123.4},
      {"signed 6,0 in 3 bytes is unfit", col(kColumnNumber, 3, 6, 0), {0x00, 0x12, 0x34}, -1, 0},
      {"unsigned 17 digits",
       col(kColumnNumber, 9, 17, 0, U),
       {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x70},
       0,
       12345678901234567.0},
      {"nibble above 9 counts its face value", col(kColumnNumber, 1, 2, 0, U), {0x1A}, 0, 20},
      {"scale beyond the power table", col(kColumnNumber, 1, 2, 12, U), {0x12}, -1, 0},
      {"digits beyond the power table",
       col(kColumnNumber, 12, 24, 0, U),
       {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       -1,
       0},
      {"decimal 5,0 negative", col(kColumnDecimal, 3, 5, 0), {0x12, 0x34, 0x5D}, 0, -12345},
      {"decimal 5,0 positive", col(kColumnDecimal, 3, 5, 0), {0x12, 0x34, 0x5C}, 0, 12345},
      {"decimal unsigned 4,2", col(kColumnDecimal, 2, 4, 2, U), {0x12, 0x34}, 0, 12.34},
      {"decimal 5,0 in 4 bytes", col(kColumnDecimal, 4, 5, 0), {0x00, 0x12, 0x34, 0x5C}, -1, 0},
      {"decimal first byte 0xFF", col(kColumnDecimal, 3, 5, 0), {0xFF, 0x34, 0x5C}, -1, 0},
  };
  for (const Case& k : cases) {
    // The same record serves as input and, through the copy, as the reference for the check that
    // decoding leaves it untouched.
    Bytes r = record_with(k.field);
    Bytes before = r;
    double v = 0;
    // The tables hold just these two types, so anything that is not NUMBER goes to the DECIMAL
    // decoder. A case of a third type would need its own branch here.
    int got =
        k.c.type == kColumnNumber ? field_decode_number(r.data(), &v, &k.c) : field_decode_decimal(r.data(), &v, &k.c);
    EXPECT_EQ(got, k.result) << k.what;
    // The output is compared after a success alone; what a refused decode leaves in v is not part
    // of what this test fixes.
    if (got == 0) {
      // Compared within a few units in the last place, since scaling by a power of ten can round.
      // The 17-digit case lies above 2^53, where neighbouring doubles are 2 apart, so its literal
      // is itself rounded.
      EXPECT_DOUBLE_EQ(v, k.value) << k.what;
    }
    EXPECT_EQ(r, before) << k.what;  // decoding only reads
  }
}

// Values are scaled, rounded and then checked against the precision. 1.005001 at scale 2 becomes
// 100.5001, rounds to 101 and is stored as 00 01 01; 1234.5 becomes 123450, six digits for a
// precision of 5, and is refused. DECIMAL 1.5 at 5,2 is 00150 followed by the sign C, giving 00 15
// 0C.
TEST(FieldPacked, WritersProduceExactBytes) {
  struct Case {
    const char* what;
    ColumnDesc c;
    double value;
    int result;
    Bytes field;  // expected bytes (unchanged 0x77 filler when refused)
  } cases[] = {
      {"signed 5,2 negative", col(kColumnNumber, 3, 5, 2), -12.34, 0, {0x10, 0x12, 0x34}},
      {"unsigned 4,0 in 3 bytes", col(kColumnNumber, 3, 4, 0, U), 1234, 0, {0x12, 0x34, 0x00}},
      {"signed 4,1 odd nibbles", col(kColumnNumber, 3, 4, 1), 123.4, 0, {0x01, 0x23, 0x40}},
      {"rounded to the scale", col(kColumnNumber, 3, 5, 2), 1.005001, 0, {0x00, 0x01, 0x01}},
      {"too many digits", col(kColumnNumber, 3, 5, 2), 1234.5, -1, {0x77, 0x77, 0x77}},
      {"negative in unsigned", col(kColumnNumber, 3, 4, 0, U), -1, -1, {0x77, 0x77, 0x77}},
      {"field too short", col(kColumnNumber, 3, 6, 0), 1, -1, {0x77, 0x77, 0x77}},
      {"decimal negative", col(kColumnDecimal, 3, 5, 0), -12345, 0, {0x12, 0x34, 0x5D}},
      {"decimal positive", col(kColumnDecimal, 3, 5, 0), 12345, 0, {0x12, 0x34, 0x5C}},
      {"decimal right-aligned", col(kColumnDecimal, 3, 5, 2), 1.5, 0, {0x00, 0x15, 0x0C}},
      {"decimal unsigned", col(kColumnDecimal, 2, 4, 2, U), 12.34, 0, {0x12, 0x34}},
      {"decimal wrong length", col(kColumnDecimal, 2, 5, 0), 1, -1, {0x77, 0x77}},
  };
  for (const Case& k : cases) {
    // The 0x77 filler serves both outcomes. A refusal must leave it in place, and a success must
    // overwrite it completely, including unused nibbles: unsigned 4,0 in three bytes ends in 00,
    // not 77.
    Bytes r = record_with(Bytes(k.field.size(), 0x77));
    int got = k.c.type == kColumnNumber ? field_encode_number(r.data(), &k.c, k.value)
                                        : field_encode_decimal(r.data(), &k.c, k.value);
    EXPECT_EQ(got, k.result) << k.what;
    EXPECT_EQ(r, record_with(k.field)) << k.what;
  }
}

// A two-digit year below 32 belongs to 20xx and one from 32 up to 19xx, so the three-byte form
// spans 1932 to 2031. Day and month are not validated: 30 February 2024 is one day past the 29th
// and comes out as 1 March.
TEST(FieldDates, BcdDatesDecodeWithoutRangeChecks) {
  struct Case {
    const char* what;
    ColumnDesc c;
    Bytes field;
    // The expected day number, which the decoder both returns and stores through its pointer; -1
    // stands for NULL or a field too short for the form.
    int32_t want;
  } cases[] = {
      {"3 bytes, year below 32", col(kColumnBcdDate3, 3), {0x31, 0x12, 0x31}, jdn(2031, 12, 31)},
      {"3 bytes, year 32", col(kColumnBcdDate3, 3), {0x32, 0x01, 0x01}, jdn(1932, 1, 1)},
      {"30 February runs on", col(kColumnBcdDate, 4), {0x20, 0x24, 0x02, 0x30}, jdn(2024, 3, 1)},
      {"1970-01-01", col(kColumnBcdDate, 4), {0x19, 0x70, 0x01, 0x01}, 2440588},
      {"2000-01-01", col(kColumnBcdDate, 4), {0x20, 0x00, 0x01, 0x01}, 2451545},
      {"first two bytes 0", col(kColumnBcdDate, 4), {0x00, 0x00, 0x01, 0x01}, -1},
      {"all 0xFF", col(kColumnBcdDate, 4), {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"all blank", col(kColumnBcdDate, 4), {' ', ' ', ' ', ' '}, -1},
      {"field shorter than the form", col(kColumnBcdDate, 3), {0x20, 0x24, 0x01}, -1},
  };
  for (const Case& k : cases) {
    Bytes r = record_with(k.field);
    int32_t out = 0;
    EXPECT_EQ(field_decode_bcd_date(r.data(), &out, &k.c), k.want) << k.what;
    // A refusal is judged by the return value alone, so the output is checked for real dates and
    // not for -1.
    if (k.want > 0) {
      EXPECT_EQ(out, k.want) << k.what;
    }
  }
}

// The three-byte writer must refuse years outside the window its reader assumes. 1931-12-31 would
// be stored as 31 12 31, the very bytes of 2031-12-31, and would come back a century late.
TEST(FieldDates, BcdDateWriters) {
  struct Case {
    ColumnDesc c;
    int32_t day;
    int result;
    Bytes field;
  } cases[] = {
      {col(kColumnBcdDate, 4), jdn(2024, 3, 1), 0, {0x20, 0x24, 0x03, 0x01}},
      {col(kColumnBcdDate3, 3), jdn(2031, 12, 31), 0, {0x31, 0x12, 0x31}},
      {col(kColumnBcdDate3, 3), jdn(1932, 1, 1), 0, {0x32, 0x01, 0x01}},
      {col(kColumnBcdDate3, 3), jdn(1931, 12, 31), -1, {0x77, 0x77, 0x77}},
  };
  for (const Case& k : cases) {
    // As in the packed writers, the filler shows whether a refused date left the field alone.
    Bytes r = record_with(Bytes(k.field.size(), 0x77));
    EXPECT_EQ(field_encode_bcd_date(r.data(), &k.c, k.day), k.result) << k.day;
    EXPECT_EQ(r, record_with(k.field)) << k.day;
  }
}

// Binary fields are stored with the high byte first. 25 3D 8C is 37 x 65536 + 61 x 256 + 140 =
// 2440588, the day number of 1970-01-01.
TEST(FieldBinary, DatesTimesIntegersAndTimestamps) {
  ColumnDesc date = col(kColumnDate, 3), time = col(kColumnTime, 3), integer = col(kColumnInteger, 2),
             stamp = col(kColumnTimestamp, 6), computed = col(kColumnComputed1, 4);
  // One output per decoder family: unsigned for day numbers, signed for times and 64 bits for
  // timestamps. They are reused across the steps, so a decode whose output is then compared is
  // asserted first; otherwise a failure could leave a stale number to be checked.
  uint32_t u = 0;
  int32_t s = 0;
  uint64_t ms = 0;
  Bytes r = record_with({0x25, 0x3D, 0x8C});
  ASSERT_EQ(field_decode_binary(r.data(), &date, &u), 0);
  EXPECT_EQ(u, 2440588u);
  // The same three bytes are read twice, as a date and as a time. The date decoder must report
  // NULL, the time decoder must succeed with 0 seconds.
  r = record_with({0, 0, 0});
  EXPECT_EQ(field_decode_binary(r.data(), &date, &u), -1);
  ASSERT_EQ(field_decode_time(r.data(), &time, &s), 0);
  EXPECT_EQ(s, 0);
  r = record_with({0x01, 0x51, 0x7F});  // 86399
  ASSERT_EQ(field_decode_time(r.data(), &time, &s), 0);
  EXPECT_EQ(s, 86399);
  // An integer column has no NULL form, so two 0xFF bytes are simply the largest unsigned 16-bit
  // number.
  r = record_with({0xFF, 0xFF});
  EXPECT_EQ(field_get_binary(r.data(), &integer), 65535u);
  // Four bytes and more: the low 32 bits of the number, its last four bytes.
  const ColumnDesc four = col(kColumnInteger, 4), six = col(kColumnInteger, 6);
  // Both columns start at the same byte. The four-byte one takes 01 to 04, while the six-byte one
  // skips its two high bytes and takes 03 to 06.
  r = record_with({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  EXPECT_EQ(field_get_binary(r.data(), &four), 0x01020304u);
  EXPECT_EQ(field_get_binary(r.data(), &six), 0x03040506u);
  r = record_with({0x00, 0x25, 0x3D, 0x8C});
  ASSERT_EQ(field_decode_binary(r.data(), &computed, &u), 0);
  EXPECT_EQ(u, 2440588u);
  // The timestamp decoder keeps the full 48 bits of the same six bytes that field_get_binary just
  // reduced to 32.
  r = record_with({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  ASSERT_EQ(field_decode_timestamp(r.data(), &stamp, &ms), 0);
  EXPECT_EQ(ms, 0x010203040506u);

  struct Put {
    const char* what;
    ColumnDesc c;
    // Wide enough for a six-byte timestamp. The other cases are narrowed to 32 bits before the
    // call, so their values must stay within that range.
    uint64_t value;
    int result;
    Bytes field;
  } puts[] = {
      {"integer 2 bytes", col(kColumnInteger, 2), 65535, 0, {0xFF, 0xFF}},
      {"integer too large", col(kColumnInteger, 2), 65536, -1, {0x77, 0x77}},
      {"date 3 bytes", col(kColumnDate, 3), 2440588, 0, {0x25, 0x3D, 0x8C}},
      {"time 3 bytes", col(kColumnTime, 3), 86399, 0, {0x01, 0x51, 0x7F}},
      {"5-byte field leads with 0", col(kColumnInteger, 5), 0x01020304, 0, {0x00, 0x01, 0x02, 0x03, 0x04}},
      {"timestamp", col(kColumnTimestamp, 6), 0x010203040506, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
  };
  for (const Put& k : puts) {
    // A value too large for its field must be refused, not cut: 65536 in two bytes would otherwise
    // be stored as 0. Fields wider than the number are filled with leading zeros, as the five-byte
    // case shows.
    Bytes rec = record_with(Bytes(k.field.size(), 0x77));
    int got = k.c.type == kColumnTimestamp ? field_put_timestamp(rec.data(), &k.c, k.value)
                                           : field_put_binary(rec.data(), &k.c, static_cast<uint32_t>(k.value));
    EXPECT_EQ(got, k.result) << k.what;
    EXPECT_EQ(rec, record_with(k.field)) << k.what;
  }
}

// Unlike the binary integers, a real is stored low byte first. 1.5 is 3FF8000000000000 in IEEE
// form, so the bytes end in F8 3F.
TEST(FieldReal, LittleEndianDoubleAndBitBytes) {
  ColumnDesc real = col(kColumnReal, 8), bit = col(kColumnBit, 1);
  Bytes r = record_with(Bytes(8, 0));
  ASSERT_EQ(field_put_real(r.data(), &real, 1.5), 0);
  EXPECT_EQ(r, record_with({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}));
  double v = 0;
  ASSERT_EQ(field_get_real(r.data(), &real, &v), 0);
  // Exact equality is right here: the eight bytes are stored and read back without arithmetic.
  EXPECT_EQ(v, 1.5);
  // Overwrites the 1.5 with the NULL form. The reader and the NULL test must then agree that there
  // is no value.
  ASSERT_EQ(field_set_null(r.data(), &real), 0);
  EXPECT_EQ(field_get_real(r.data(), &real, &v), -1);
  EXPECT_EQ(field_is_null(r.data(), &real), 1);

  // Starts from a zero byte, so the 'Y' found afterwards can come from the writer alone.
  Bytes b = record_with({0});
  ASSERT_EQ(field_put_bit(b.data(), &bit, true), 0);
  EXPECT_EQ(b, record_with({'Y'}));
  EXPECT_EQ(field_decode_bit(b.data(), &bit), 1);
  // Three spellings of false that the decoder accepts.
  for (uint8_t f : {'0', 'N', 'n'}) {
    b = record_with({f});
    EXPECT_EQ(field_decode_bit(b.data(), &bit), 0) << f;
  }
}

// Ties field_set_null to field_is_null: for each type code, either a form is written that reads
// back as NULL, or the write is refused and the field still reads as a value. A new type code has
// to keep the two functions in step.
TEST(FieldNull, SetNullWritesAFormEveryTestReadsAsNull) {
  // Runs one code past 20, so that a code beyond the known range is seen to be refused too.
  for (uint8_t type = 0; type <= 21; ++type) {
    // The lengths must suit the type, because a wrong one can itself read as NULL, as a two-byte
    // bool does, and would hide a form that was never written. Reals need 8 bytes, bit and bool 1;
    // the remaining types get 6.
    int16_t length = type == kColumnReal ? 8 : type == kColumnBit || type == kColumnBool ? 1 : 6;
    ColumnDesc c = col(type, length, 5, 0);
    Bytes r = record_with(Bytes(static_cast<size_t>(length), 0x31));
    // For these types field_set_null has no form to write, so it returns -1 and field_is_null
    // gives 0.
    bool never = type == kColumnInteger || type == kColumnComputed2 || type == kColumnComputed3 || type > 20;
    // The code is cast for the message, since a uint8_t would be printed as a character.
    EXPECT_EQ(field_set_null(r.data(), &c), never ? -1 : 0) << int(type);
    EXPECT_EQ(field_is_null(r.data(), &c), never ? 0 : 1) << int(type);
  }
}

// The first nibble holds the signs, 1 for a negative value and 8 for a negative exponent, so 9
// means both. Two exponent digits follow, low digit first, and then 13 mantissa digits with the
// point after the first. -4.5e37 is sign 1, exponent 7 3, digits 4 5 0, giving 17 34 50. -0.25 is
// -2.5 x 10^-1, giving 91 02 50.
TEST(BcdRealForm, ExactBytes) {
  struct Case {
    double value;
    BcdReal want;
  } cases[] = {
      {0.0, {{0, 0, 0, 0, 0, 0, 0, 0}}},
      {1.5, {{0x00, 0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00}}},
      {-0.25, {{0x91, 0x02, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00}}},
      {123.456, {{0x02, 0x01, 0x23, 0x45, 0x60, 0x00, 0x00, 0x00}}},
      {2.0 / 3.0, {{0x81, 0x06, 0x66, 0x66, 0x66, 0x66, 0x66, 0x67}}},  // rounded to 13 digits
      {-4.5e37, {{0x17, 0x34, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00}}},
      {1e150, {{0x09, 0x99, 0x99, 0x99, 0x99, 0x90, 0x00, 0x00}}},  // exponent capped at 99
      {1e-150, {{0, 0, 0, 0, 0, 0, 0, 0}}},                         // below 10^-99: zero
      {__builtin_nan(""), {{0x00, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}}},
  };
  for (const Case& k : cases) {
    uint8_t buf[8];
    // The conversion works in place, turning the eight bytes of a double into the eight BCD bytes.
    // The copy keeps k.value intact for the failure message.
    std::memcpy(buf, &k.value, 8);
    real_to_bcd(buf);
    EXPECT_EQ(std::memcmp(buf, k.want.bytes, 8), 0) << k.value;
  }
}

TEST(FieldHelpers, KeysTrimmingAndDigits) {
  // Filled with a visible letter, so that the positions a call leaves alone can be told from those
  // it pads.
  char key[9] = "xxxxxxxx";
  // The apostrophe turns into a blank, and the six characters are padded with blanks to the
  // requested eight.
  catalogue_key_fill(key, "O'HARA", 8);
  EXPECT_EQ(std::string(key, 8), "O HARA  ");
  // A longer text is cut at the requested length and nothing beyond it is touched. Three
  // characters are replaced and "ARA  " remains from the previous call.
  catalogue_key_fill(key, "ABCDEFGHIJ", 3);
  EXPECT_EQ(std::string(key, 8), "ABCARA  ");

  // A text of blanks alone keeps one blank and does not become empty; blanks inside the text stay.
  struct Trim {
    const char* in;
    int length;
    const char* out;
    int kept;
  } trims[] = {{"AB  ", 4, "AB", 2}, {"   ", 3, " ", 1}, {"AB", 2, "AB", 2}, {"A B ", 4, "A B", 3}};
  for (const Trim& k : trims) {
    char buf[8];
    // The terminator is copied along, so the comparison below has an end to stop at even when
    // nothing is trimmed.
    std::memcpy(buf, k.in, std::strlen(k.in) + 1);
    EXPECT_EQ(trim_trailing_blanks(buf, k.length), k.kept) << k.in;
    EXPECT_STREQ(buf, k.out);
  }

  EXPECT_EQ(bcd_byte_value(0x99), 99);
  // Nibbles above 9 are not rejected: 0xAF is 10 x 10 + 15 = 115.
  EXPECT_EQ(bcd_byte_value(0xAF), 115);
  char digits[6] = "-----";
  format_decimal_fixed(digits, 123, 5);
  EXPECT_STREQ(digits, "00123");
  // Writes the three low digits, 654, and neither a terminator nor anything after them, so the old
  // "23" remains behind. A caller must supply the terminator and a width large enough for the
  // number.
  format_decimal_fixed(digits, 987654, 3);
  EXPECT_STREQ(digits, "65423");
  EXPECT_STREQ(database_kind_name(0), "virtual");
  EXPECT_STREQ(database_kind_name(1), "vdb");
  EXPECT_STREQ(database_kind_name(2), "oracle");
  EXPECT_STREQ(database_kind_name(-1), "unknown");
}

// Hands the length back as the exit code, which the parent reads through wait().
VORN_TEST_CHILD(blob_length) { return blob_symbol_length(); }

TEST(FieldHelpers, BlobReferenceLengthFollowsTheEnvironment) {
  {
    // The inner block restores the variable before the second guard is created, so the two
    // settings do not overlap. Each length is looked up in a new process, where nothing remembered
    // from an earlier lookup can affect it.
    test::EnvVar v("VORN_BLOBSYM", nullptr);
    EXPECT_EQ(test::spawn_child("blob_length").wait(), 6);
  }
  test::EnvVar v("VORN_BLOBSYM", "");
  EXPECT_EQ(test::spawn_child("blob_length").wait(), 8);
}

// ---- Packed decimal of default values ------------------------------------------------

// The default encoder and the field writer round differently: the default's
// digits are floor(|x| x 10^s + 0.005), the field writer rounds half away.
TEST(FieldEncodeReal, RoundsDownAtTheHalfWhereTheFieldWriterRoundsUp) {
  // 0.125 is exact in binary, so at scale 2 it is a true tie of 12.5. The default encoder takes
  // floor(12.505) = 12, while the field writer goes up to 13.
  uint8_t field[3] = {0xEE, 0xEE, 0xEE};
  ASSERT_EQ(field_encode_real({5, 2, 3, false}, field, 0.125, false), 0);
  EXPECT_EQ(Bytes(field, field + 3), (Bytes{0x00, 0x00, 0x12}));
  // The position stays 0 because the buffer here is the field itself, without the leading bytes
  // that col() allows for.
  ColumnDesc c{};
  c.type = kColumnNumber;
  c.precision = 5;
  c.scale = 2;
  c.length = 3;
  ASSERT_EQ(field_encode_number(field, &c, 0.125), 0);
  EXPECT_EQ(Bytes(field, field + 3), (Bytes{0x00, 0x00, 0x13}));
}

// The codes separate the reasons: -1 for a negative in an unsigned column, -2 for attributes that
// cannot work whatever the value, -3 for a value that does not fit or is not a number. 1000.0 at
// scale 2 is 100000, six digits; in three bytes the sixth would land on the sign nibble.
TEST(FieldEncodeReal, RefusesWithItsCodeAndWritesNothing) {
  struct Case {
    const char* what;
    RealFieldAttrs attrs;
    double x;
    // Selects the DECIMAL layout with its trailing sign; false selects the NUMBER layout with a
    // leading one.
    bool trailing;
    int result;
  } cases[] = {
      {"negative in an unsigned column", {5, 2, 3, true}, -1.0, false, -1},
      {"precision wider than the field", {7, 2, 3, false}, 1.0, false, -2},
      {"DECIMAL precision wider than the field", {5, 2, 2, false}, 1.0, true, -2},
      {"scale beyond the powers", {5, 12, 8, false}, 1.0, false, -2},
      {"a digit in the sign nibble's place", {5, 2, 3, false}, 1000.0, false, -3},
      {"a digit in the sign nibble's place, negative", {5, 2, 3, false}, -1000.0, false, -3},
      {"a digit beyond a DECIMAL", {5, 2, 3, false}, 1000.0, true, -3},
      {"more digits than an unsigned precision", {4, 0, 2, true}, 10000.0, false, -3},
      {"not a number", {5, 2, 3, false}, std::nan(""), false, -3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Eight bytes, as long as the longest field in the table, so for the shorter ones a write
    // beyond the declared length is noticed as well.
    uint8_t field[8];
    std::memset(field, 0xEE, sizeof field);
    EXPECT_EQ(field_encode_real(k.attrs, field, k.x, k.trailing), k.result);
    EXPECT_EQ(Bytes(field, field + 8), Bytes(8, 0xEE));
  }
}

}  // namespace
}  // namespace vorn
