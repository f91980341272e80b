// Stored field formats and their codecs. See storage/vdb_field.h for the
// forms.

#include "storage/field/vdb_field.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "storage/field/vdb_dates.h"

namespace vorn {

namespace {

// Reads and writes column values in fixed-length records, finding each field through its
// ColumnDesc. Packed decimals are decoded by packed_sum and, in the two column encoders, built by
// scaled_digits and put_nibbles; dates go through Julian day numbers. field_is_null mostly asks
// the matching decoder, so the NULL test and the decoders must agree with the fill bytes of
// field_set_null. The column encoders check length and range before the first write, which leaves
// a refused field unchanged. The last part holds the BCD real conversion and small text helpers.
constexpr uint8_t kBlank = 0x20;

// Exact powers of ten 10^-10 .. 10^16 (each literal is the nearest double).
constexpr int kPowMin = -10;
constexpr int kPowMax = 16;
constexpr double kPow10[] = {1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2, 1e3,
                             1e4,   1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
// packed_sum indexes the table after checking only kPowMin and kPowMax, so the bounds must match
// the number of entries: 16 + 10 + 1 = 27.
static_assert(sizeof kPow10 / sizeof kPow10[0] == kPowMax - kPowMin + 1);

inline const uint8_t* field_of(const uint8_t* record, const ColumnDesc* c) { return record + c->position; }
inline uint8_t* field_of(uint8_t* record, const ColumnDesc* c) { return record + c->position; }
// A negative length counts as 0, which keeps it from turning into a huge size in memset.
inline int field_length(const ColumnDesc* c) { return c->length > 0 ? c->length : 0; }

// True for n = 0, so an empty field passes as NULL wherever this test alone decides.
bool all_bytes(const uint8_t* p, int n, uint8_t b) {
  for (int i = 0; i < n; ++i)
    if (p[i] != b) return false;
  return true;
}

inline bool is_signed(const ColumnDesc* c) { return (c->flags & kColumnFlagUnsigned) == 0; }

// Sums the packed digits of bytes[0..count) from the least significant end in
// groups: the last byte (both nibbles, or only its high nibble when
// last_half) with the byte before it, then pairs of bytes (four digits), then
// a last single byte. mask_first clears the high nibble of byte 0 (a sign).
// Each non-zero group is multiplied by the exact power of ten of its lowest
// digit less the scale. False when a power falls outside the table.
bool packed_sum(const uint8_t* bytes, int count, bool last_half, bool mask_first, int scale, double* out) {
  // Works on a copy of the byte, so masking the sign leaves the record as it is.
  auto byte_at = [&](int i) -> int {
    uint8_t b = bytes[i];
    if (i == 0 && mask_first) b &= 0x0F;
    return bcd_byte_value(b);
  };
  // NUMBER(5,2) holding 01 23 45: the first group is 45 + 23 x 100 = 2345 at power -2, giving
  // 23.45; byte 0 then adds 1 at power 2, giving 123.45. count must be at least 1, which both
  // callers ensure.
  double sum = 0;
  int pos = 0;
  int i = count - 1;
  auto add = [&](long group, int width) {
    // Zero groups skip the power check, so leading zeros in a wide field cannot make it unfit. pos
    // still moves on, or the digits above would get too low a power.
    if (group != 0) {
      int p = pos - scale;
      if (p < kPowMin || p > kPowMax) return false;
      sum += static_cast<double>(group) * kPow10[p - kPowMin];
    }
    pos += width;
    return true;
  };
  // First group.
  long group;
  int width;
  // The low nibble left out here is the sign of a signed DECIMAL or the unused nibble of a NUMBER
  // with an odd nibble count.
  if (last_half) {
    group = (bytes[i] >> 4) & 0x0F;
    // With one byte and a leading sign, the high nibble is that sign and not a digit.
    if (i == 0 && mask_first) group = 0;
    width = 1;
  } else {
    group = byte_at(i);
    width = 2;
  }
  --i;
  if (i >= 0) {
    // The group already holds one or two digits, so the next byte weighs 10 or 100.
    group += static_cast<long>(byte_at(i)) * (width == 1 ? 10 : 100);
    width += 2;
    --i;
  }
  if (!add(group, width)) return false;
  for (; i >= 1; i -= 2)
    if (!add(static_cast<long>(byte_at(i - 1)) * 100 + byte_at(i), 4)) return false;
  // An odd number of remaining bytes leaves byte 0 without a partner.
  if (i == 0 && !add(byte_at(0), 2)) return false;
  *out = sum;
  return true;
}

inline uint8_t bcd_of(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// Rounds |value| x 10^scale to an integer of at most digits digits.
bool scaled_digits(double value, int scale, int digits, uint64_t* out) {
  // At most 18 digits keeps the result below 10^18, which fits uint64_t.
  if (!std::isfinite(value) || scale > 18 || digits > 18) return false;
  double scaled = std::round(std::fabs(value) * std::pow(10.0, scale));
  double limit = std::pow(10.0, digits);
  // Compared after rounding, since rounding can add a digit: 99.996 with scale 2 and 4 digits
  // becomes 10000 and is refused.
  if (!(scaled < limit)) return false;
  *out = static_cast<uint64_t>(scaled);
  return true;
}

// Writes count nibbles of the decimal number m, right-aligned, into nibble
// slots [first, first + count) of p (nibble 0 = high nibble of byte 0).
void put_nibbles(uint8_t* p, int first, int count, uint64_t m) {
  // Goes from the last slot to the first, taking the lowest digit each time. Each store keeps the
  // other nibble of the byte, so a sign nibble outside the range survives.
  for (int k = first + count - 1; k >= first; --k) {
    auto d = static_cast<uint8_t>(m % 10);
    m /= 10;
    uint8_t& b = p[k / 2];
    b = (k % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (d << 4)) : static_cast<uint8_t>((b & 0xF0) | d);
  }
}

}  // namespace

// ---- NULL tests ----------------------------------------------------------------------
int field_blank_or_null(const uint8_t* bytes, int length) {
  if (length <= 0) return 1;
  return all_bytes(bytes, length, 0) || all_bytes(bytes, length, 0xFF) || all_bytes(bytes, length, kBlank);
}

// Unlike field_blank_or_null, all-zero bytes are a value here, because a TIME of 0 is midnight.
int field_blank_or_ff(const uint8_t* bytes, int length) {
  if (length <= 0) return 1;
  return all_bytes(bytes, length, kBlank) || all_bytes(bytes, length, 0xFF);
}

int field_is_null(const uint8_t* record, const ColumnDesc* c) {
  const uint8_t* f = field_of(record, c);
  int n = field_length(c);
  double real;
  int32_t day;
  uint32_t u;
  int32_t time;
  uint64_t ms;
  if (field_null_all_ff(c->type)) return all_bytes(f, n, 0xFF);
  // For the types that ask a decoder, a field of the wrong length or with unfit content reports
  // NULL too, not only one holding the written NULL form.
  switch (c->type) {
    case kColumnNumber:
      return field_decode_number(record, &real, c) != 0;
    case kColumnDecimal:
      return field_decode_decimal(record, &real, c) != 0;
    case kColumnDate:
    case kColumnComputed1:
      return field_decode_binary(record, c, &u) != 0;
    case kColumnBit:
    case kColumnBool:
      return field_decode_bit(record, c) < 0;
    case kColumnBcdDate:
    case kColumnBcdDate3:
      return field_decode_bcd_date(record, &day, c) < 0;
    case kColumnTime:
      return field_decode_time(record, c, &time) != 0;
    case kColumnClob:
    case kColumnCblob:
    case kColumnBlob:
      return all_bytes(f, n, 0);
    case kColumnTimestamp:
      return field_decode_timestamp(record, c, &ms) != 0;
    default:  // 2, 12, 13 and unknown codes: never NULL
      return 0;
  }
}

// ---- Decoders -------------------------------------------------------------------------
int field_decode_number(const uint8_t* record, double* out, const ColumnDesc* c) {
  const uint8_t* f = field_of(record, c);
  int len = field_length(c);
  // The length is tested first, so an empty field is not read. 0xFF cannot begin a written value,
  // whose nibbles are digits or a sign of 0 or 1.
  if (len == 0 || f[0] == 0xFF) return -1;
  bool sign = is_signed(c);
  int n = c->precision + (sign ? 1 : 0);
  // A longer field is accepted; only its first (n + 1) / 2 bytes count.
  if (n == 0 || 2 * len < n) return -1;
  bool negative = sign && ((f[0] >> 4) & 1);
  double v;
  if (!packed_sum(f, (n + 1) / 2, n % 2 == 1, sign, c->scale, &v)) return -1;
  *out = negative ? -v : v;
  return 0;
}

int field_decode_decimal(const uint8_t* record, double* out, const ColumnDesc* c) {
  const uint8_t* f = field_of(record, c);
  int len = field_length(c);
  if (len == 0 || f[0] == 0xFF) return -1;
  bool sign = is_signed(c);
  int n = c->precision + (sign ? 1 : 0);
  // The length must match exactly because the sign is found in the last byte. A signed column
  // therefore needs an odd precision and an unsigned one an even precision.
  if (2 * len != n) return -1;
  double v;
  // Passing sign as last_half drops the sign nibble from the sum. 12 34 5D at scale 2 gives 345 at
  // power -2 plus 12 at power 1, so 123.45, negated below.
  if (!packed_sum(f, len, sign, false, c->scale, &v)) return -1;
  bool negative = sign && (f[len - 1] & 1);
  *out = negative ? -v : v;
  return 0;
}

int32_t field_decode_bcd_date(const uint8_t* record, int32_t* out, const ColumnDesc* c) {
  const uint8_t* f = field_of(record, c);
  int len = field_length(c);
  int need = c->type == kColumnBcdDate3 ? 3 : 4;
  if (len < need) return -1;
  // Two leading zero bytes mean year 0 in the long form, and year 2000 with month 0 in the short
  // one. Dates in 2000 with a real month still pass.
  if ((f[0] == 0 && f[1] == 0) || field_blank_or_null(f, len)) return -1;
  int32_t year, month, day;
  if (c->type == kColumnBcdDate3) {
    int yy = bcd_byte_value(f[0]);
    // The two-digit year splits at 32: 31 reads as 2031 and 32 as 1932. field_encode_bcd_date
    // accepts just this window, so both must change together.
    year = yy + (yy < 32 ? 2000 : 1900);
    month = bcd_byte_value(f[1]);
    day = bcd_byte_value(f[2]);
  } else {
    year = bcd_byte_value(f[0]) * 100 + bcd_byte_value(f[1]);
    month = bcd_byte_value(f[2]);
    day = bcd_byte_value(f[3]);
  }
  // An impossible day runs on into the next month: 31 February 2023 reads as 3 March 2023.
  int32_t jdn = julian_day(day, month, year);
  if (jdn <= 0) return -1;
  if (out != nullptr) *out = jdn;
  return jdn;
}

uint32_t field_get_binary(const uint8_t* record, const ColumnDesc* c) {
  const uint8_t* f = field_of(record, c);
  const int len = field_length(c);
  // The low 32 bits of the big-endian number: its last four bytes.
  if (len >= 4) return get_be(f + len - 4, 4);
  return get_be(f, len);
}

int field_decode_binary(const uint8_t* record, const ColumnDesc* c, uint32_t* out) {
  if (field_blank_or_null(field_of(record, c), field_length(c))) return -1;
  uint32_t v = field_get_binary(record, c);
  // Matters for fields over 4 bytes, where the last four can be 0 while earlier bytes are not;
  // shorter zero fields were caught above.
  if (v == 0) return -1;
  *out = v;
  return 0;
}

int field_decode_time(const uint8_t* record, const ColumnDesc* c, int32_t* out) {
  if (field_blank_or_ff(field_of(record, c), field_length(c))) return -1;
  *out = static_cast<int32_t>(field_get_binary(record, c));
  return 0;
}

int field_decode_timestamp(const uint8_t* record, const ColumnDesc* c, uint64_t* out) {
  // Refuses a short field before the 48-bit read, which needs six bytes.
  if (field_length(c) < 6) return -1;
  uint64_t v;
  if (be48_to_int(field_of(record, c), &v) < 0) return -1;
  *out = v;
  return 0;
}

int field_decode_bit(const uint8_t* record, const ColumnDesc* c) {
  if (c->length != 1) return -1;
  switch (*field_of(record, c)) {
    case '0':
    case 'N':
    case 'n':
      return 0;
    case '1':
    case 'Y':
    case 'y':
      return 1;
    default:
      return -1;
  }
}

int field_get_real(const uint8_t* record, const ColumnDesc* c, double* out) {
  const uint8_t* f = field_of(record, c);
  // Eight 0xFF bytes form a NaN, so using them as NULL takes no finite number away.
  if (c->length != 8 || all_bytes(f, 8, 0xFF)) return -1;
  *out = std::bit_cast<double>(static_cast<uint64_t>(get_le(f, 8)));
  return 0;
}

// ---- Encoders -------------------------------------------------------------------------
int field_encode_number(uint8_t* record, const ColumnDesc* c, double value) {
  bool sign = is_signed(c);
  int n = c->precision + (sign ? 1 : 0);
  int len = field_length(c);
  uint64_t m;
  // An unsigned column refuses a negative value before rounding, even one that would round to 0.
  if (c->precision == 0 || 2 * len < n || (!sign && value < 0) || !scaled_digits(value, c->scale, c->precision, &m))
    return -1;
  uint8_t* f = field_of(record, c);
  // Clears the spare bytes behind the digits and the unused last nibble of an odd count.
  std::memset(f, 0, static_cast<size_t>(len));
  // A value that rounds to 0 gets a positive sign, so -0.001 at scale 2 is stored as plain zero.
  // Digits start at nibble 1 and leave this one alone.
  if (sign) f[0] = value < 0 && m != 0 ? 0x10 : 0x00;
  put_nibbles(f, sign ? 1 : 0, c->precision, m);
  return 0;
}

int field_encode_decimal(uint8_t* record, const ColumnDesc* c, double value) {
  bool sign = is_signed(c);
  int n = c->precision + (sign ? 1 : 0);
  int len = field_length(c);
  uint64_t m;
  if (2 * len != n || (!sign && value < 0) || !scaled_digits(value, c->scale, c->precision, &m)) return -1;
  uint8_t* f = field_of(record, c);
  std::memset(f, 0, static_cast<size_t>(len));
  put_nibbles(f, 0, c->precision, m);
  // The decoder tests only the low bit of this nibble, which is set in 0xD and clear in 0xC.
  // -123.45 in DECIMAL(5,2) becomes 12 34 5D.
  if (sign) f[len - 1] = static_cast<uint8_t>((f[len - 1] & 0xF0) | (value < 0 && m != 0 ? 0x0D : 0x0C));
  return 0;
}

int field_encode_bcd_date(uint8_t* record, const ColumnDesc* c, int32_t jdn) {
  int32_t day, month, year;
  jdn_to_date(jdn, &day, &month, &year);
  uint8_t* f = field_of(record, c);
  int len = field_length(c);
  if (c->type == kColumnBcdDate3) {
    if (len < 3 || year < 1932 || year > 2031) return -1;
    std::memset(f, 0, static_cast<size_t>(len));
    f[0] = bcd_of(year % 100);
    f[1] = bcd_of(month);
    f[2] = bcd_of(day);
    return 0;
  }
  // Year 0 must be refused, because its two zero bytes would read back as NULL.
  if (len < 4 || year < 1 || year > 9999) return -1;
  std::memset(f, 0, static_cast<size_t>(len));
  f[0] = bcd_of(year / 100);
  f[1] = bcd_of(year % 100);
  f[2] = bcd_of(month);
  f[3] = bcd_of(day);
  return 0;
}

int field_put_binary(uint8_t* record, const ColumnDesc* c, uint32_t value) {
  int len = field_length(c);
  // The len < 4 test must come before the shift, since shifting a 32-bit value by 32 or more is
  // undefined. With 2 bytes, 65536 leaves 1 after the shift and is refused.
  if (len == 0 || (len < 4 && (value >> (8 * len)) != 0)) return -1;
  uint8_t* f = field_of(record, c);
  int width = len < 4 ? len : 4;
  if (len > width) std::memset(f, 0, static_cast<size_t>(len - width));
  put_be(f + len - width, value, width);
  return 0;
}

int field_put_real(uint8_t* record, const ColumnDesc* c, double value) {
  if (c->length != 8) return -1;
  put_le(field_of(record, c), std::bit_cast<uint64_t>(value), 8);
  return 0;
}

int field_put_timestamp(uint8_t* record, const ColumnDesc* c, uint64_t ms) {
  int len = field_length(c);
  // Bits above the 48 stored ones would be lost, so such a value is refused.
  if (len < 6 || (ms >> 48) != 0) return -1;
  uint8_t* f = field_of(record, c);
  std::memset(f, 0, static_cast<size_t>(len - 6));
  int_to_be48(f + len - 6, ms);
  return 0;
}

int field_put_bit(uint8_t* record, const ColumnDesc* c, bool value) {
  if (c->length != 1) return -1;
  *field_of(record, c) = value ? 'Y' : 'N';
  return 0;
}

// The fill depends on what zero bytes mean for the type. In NUMBER, DECIMAL, TIME and REAL they
// are the value 0, so NULL is 0xFF there; in the second group they read as NULL, for BIT because
// byte 0 is no accepted letter or digit.
int field_set_null(uint8_t* record, const ColumnDesc* c) {
  uint8_t fill;
  switch (c->type) {
    case kColumnChar:
    case kColumnLongChar:
    case kColumnVarchar:
    case kColumnHex:
    case kColumnReal:
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnTime:
      fill = 0xFF;
      break;
    case kColumnDate:
    case kColumnComputed1:
    case kColumnBcdDate:
    case kColumnBcdDate3:
    case kColumnClob:
    case kColumnCblob:
    case kColumnBlob:
    case kColumnTimestamp:
    case kColumnBit:
    case kColumnBool:
      fill = 0x00;
      break;
    default:
      return -1;
  }
  std::memset(field_of(record, c), fill, static_cast<size_t>(field_length(c)));
  return 0;
}

int field_encode_real(const RealFieldAttrs& attrs, uint8_t* field, double x, bool trailing_sign) {
  // Powers 10^0 to 10^11: the scales a default value may carry.
  static constexpr double kScalePowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11};
  constexpr int kScaleMax = static_cast<int>(sizeof kScalePowers / sizeof kScalePowers[0]) - 1;
  const bool sign = !attrs.is_unsigned;
  if (!sign && x < 0) return -1;
  if (attrs.scale < 0 || attrs.scale > kScaleMax || attrs.precision < 0 || attrs.length < 0) return -2;
  const int digits = attrs.precision + (sign ? 1 : 0);
  // Spare nibbles; a longer field keeps its digit area at the front.
  int spare = 2 * attrs.length - digits;
  int area = attrs.length;
  // Splits off whole unused bytes at the end. Precision 4, signed, in 4 bytes: 5 nibbles leave 3
  // spare, so the area is 3 bytes with 1 spare nibble.
  if (spare > 1) {
    area -= spare / 2;
    spare = digits % 2;
  }
  // A negative count means the digits and sign do not fit the field.
  if (spare != 0 && spare != 1) return -2;
  if (!std::isfinite(x)) return -3;
  // The small addend makes up for products just below a whole number: 0.29 x 100 comes out
  // slightly under 29 and would otherwise be cut to 28.
  double v = std::floor(std::fabs(x) * kScalePowers[attrs.scale] + 0.005);
  // Every digit must stand in a digit slot: a value that would reach into the
  // sign nibble would read back with a sign it does not have.
  if (v >= std::pow(10.0, attrs.precision)) return -3;
  // Must be settled here, because take uses v up.
  const bool negative = x < 0 && v != 0;
  // Returns the lowest digits of v and removes them from it, so the bytes below are filled from
  // the end of the area.
  auto take = [&v](double unit) {
    const int part = static_cast<int>(std::fmod(v, unit));
    v = std::floor(v / unit);
    return part;
  };
  int at = area - 1;
  if (at >= 0 && trailing_sign && sign) {
    field[at] = static_cast<uint8_t>(take(10) << 4 | 0x0C | (negative ? 1 : 0));
    --at;
  } else if (at >= 0 && spare == 1) {
    field[at] = static_cast<uint8_t>((field[at] & 0x0F) | take(10) << 4);
    --at;
  }
  // With precision 4, scale 2, 4 bytes and a leading sign, -12.34 puts 4 in the high nibble of
  // byte 2, then 23 in byte 1 and 01 in byte 0; the sign makes the first byte 0x11.
  for (; at >= 0 && v != 0; --at) {
    const int two = take(100);
    field[at] = static_cast<uint8_t>((two / 10) << 4 | two % 10);
  }
  for (; at >= 0; --at) field[at] = 0;
  // The high nibble of byte 0 is still 0, since v was held below 10^precision, so setting one bit
  // is enough.
  if (!trailing_sign && negative && area > 0) field[0] |= 0x10;
  return 0;
}

// ---- BCD real and helpers ----------------------------------------------------------------
void real_to_bcd(uint8_t* buffer) {
  double v;
  std::memcpy(&v, buffer, sizeof v);
  if (std::isnan(v)) {
    buffer[0] = 0x00;
    std::memset(buffer + 1, 0x99, 7);
    return;
  }
  // Cleared before any of the returns below, so zero, infinity and exponents under -99 all end as
  // the zero form.
  std::memset(buffer, 0, kBcdRealSize);
  // d1.d2...d13 e X: X is the stored exponent (0.d1... x 10^(X + 1)).
  char text[40];
  // One digit before the point and twelve after give the 13 mantissa digits, already rounded.
  // 1234.5 prints as 1.234500000000e+03 and is stored as 03 01 23 45 and four zero bytes.
  int got = std::snprintf(text, sizeof text, "%.12e", v);
  if (got <= 0 || static_cast<size_t>(got) >= sizeof text) return;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return;  // infinity: no digits
  int digits[13];
  int count = 0;
  // Picks out digits only, which passes over the decimal point whatever character the locale uses.
  for (; *p != 0 && *p != 'e' && count < 13; ++p)
    if (*p >= '0' && *p <= '9') digits[count++] = *p - '0';
  if (count != 13 || *p != 'e') return;
  int x = static_cast<int>(std::strtol(p + 1, nullptr, 10));
  if (x < -99 || digits[0] == 0) return;
  uint8_t flags = negative ? 0x10 : 0x00;
  if (x < 0) {
    flags |= 0x80;
    x = -x;
  }
  // Only large positive exponents get here, as those under -99 have returned. The value is capped
  // at exponent 99 with its first eight digits set to 9.
  if (x > 99) {
    x = 99;
    for (int i = 0; i < 8; ++i) digits[i] = 9;
  }
  // The exponent units are at most 9, so adding them cannot disturb the flag bits. 0.05 has
  // exponent -2 and gives 0x82.
  buffer[0] = static_cast<uint8_t>(flags + x % 10);
  buffer[1] = static_cast<uint8_t>((x / 10) * 16 + digits[0]);
  for (int i = 0; i < 6; ++i) buffer[2 + i] = static_cast<uint8_t>(digits[1 + 2 * i] * 16 + digits[2 + 2 * i]);
}

int blob_symbol_length() {
  // A static local is initialised once even when several threads call first, and later changes to
  // the environment have no effect.
  static const int length = env_get("VORN_BLOBSYM") != nullptr ? 8 : 6;
  return length;
}

void catalogue_key_fill(char* destination, const char* text, int width) {
  int i = 0;
  // Stops at the NUL or at width, so longer text is cut; a null text gives a field of blanks.
  for (; i < width && text != nullptr && text[i] != 0; ++i) destination[i] = text[i] == '\'' ? ' ' : text[i];
  for (; i < width; ++i) destination[i] = ' ';
}

int trim_trailing_blanks(char* text, int length) {
  // Even an empty text gets its NUL, so one writable byte is needed at length 0.
  if (length <= 0) {
    text[0] = 0;
    return 0;
  }
  // Three blanks shrink to one, not to an empty text, and the result is 1.
  int end = length;
  while (end > 1 && text[end - 1] == ' ') --end;
  text[end] = 0;
  return end;
}

const char* database_kind_name(int kind) {
  switch (kind) {
    case 0:
      return "virtual";
    case 1:
      return "vdb";
    case 2:
      return "oracle";
    default:
      return "unknown";
  }
}

// Nibbles above 9 are not refused: 0x1F gives 10 + 15 = 25.
int bcd_byte_value(uint8_t byte) { return (byte >> 4) * 10 + (byte & 0x0F); }

void format_decimal_fixed(char* buffer, uint64_t number, int width) {
  // Works from the lowest digit leftwards: 1234 in width 6 gives "001234", in width 3 "234".
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
}

}  // namespace vorn
