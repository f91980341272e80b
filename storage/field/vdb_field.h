// Stored field formats and their codecs.
//
// Every record is a fixed-length byte string; each column occupies the bytes
// [position, position + length) that its ColumnDesc gives. The same forms
// live in the SQL engine's row buffers. Binary numbers are big-endian, except
// the NUMBER real (type 10), an IEEE double kept little-endian. A blank is
// 0x20.
//
//   code  type              stored form                                NULL form
//   0, 8  CHAR              text, blank-padded, no terminator          every byte 0xFF
//   1     NUMBER(p,s)       packed decimal, leading sign nibble        first byte 0xFF; field too short
//   2     INTEGER(n)        unsigned big-endian, n = 1..4 bytes        never
//   3     DATE              Julian day, unsigned big-endian            all 0, all 0xFF, all blank, value 0
//   4, 17 BIT, BOOL         one byte: 0 N n false, 1 Y y true          any other byte; length not 1
//   5     BCDDATE           packed BCD CC YY MM DD                     see field_decode_bcd_date
//   6     DECIMAL(p,s)      packed decimal, trailing sign nibble       first byte 0xFF; wrong length
//   7     HEX(n)            n raw bytes                                every byte 0xFF
//   9     TIME              seconds since midnight, big-endian         all blank, all 0xFF
//   10    NUMBER real       8-byte IEEE double, little-endian          every byte 0xFF
//   11    computed date     4-byte big-endian Julian day               as DATE
//   12    computed integer  4-byte big-endian integer                  never
//   13    (no stored form)                                             never
//   14,15,19 CLOB/CBLOB/BLOB  BLOB reference (6 bytes, 8 with VORN_BLOBSYM) every byte 0
//   16    BCDDATE (3 bytes) packed BCD YY MM DD (YY < 32: 20YY)        as BCDDATE
//   18    TIMESTAMP         6-byte big-endian ms since day 0           every byte 0
//   20    VARCHAR           as CHAR                                    every byte 0xFF
//
// Packed NUMBER: n = precision (+1 when signed) nibbles, left-aligned in the
// first ceil(n/2) bytes; signed: the first nibble is the sign (low bit set =
// negative; written 1/0); an odd n leaves the last low nibble 0. Packed
// DECIMAL: exactly n/2 bytes, digits right-aligned; signed: the last nibble is
// the sign (low bit set = negative; written 0xD/0xC). Both: value = digits x
// 10^-scale; the decoders multiply by exact powers 10^-10 .. 10^16, so a
// field whose digits need a power outside them reads as unfit (-1).
//
// BcdReal (8 bytes):
//   byte 0   bit 7 exponent negative, bit 4 value negative, bits 0-3 exponent units
//   byte 1   bits 4-7 exponent tens, bits 0-3 mantissa digit 1
//   2..7     mantissa digits 2..13, two per byte, high nibble first
// value = d1.d2..d13 x 10^(+/-exponent), exponent 0..99; zero = eight 0 bytes;
// NaN = 0x00 then seven 0x99.
//
// Every decoder reads only the column's own bytes: a field shorter than its
// type's form reads as NULL or unfit, never past its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/schema/vdb_column.h"

namespace vorn {

inline constexpr size_t kBcdRealSize = 8;
struct BcdReal {
  uint8_t bytes[kBcdRealSize];
};

// ---- NULL tests ----------------------------------------------------------------------
// 1 when the field of c in record holds its type's NULL form, else 0.
int field_is_null(const uint8_t* record, const ColumnDesc* c);
// Whether the NULL form of a field of type is every byte of it 0xFF (a field
// of no bytes included), as field_is_null tests it: the text types, HEX and
// REAL.
inline bool field_null_all_ff(uint8_t type) {
  return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar || type == kColumnHex ||
         type == kColumnReal;
}
// 1 when length <= 0 or every byte is 0, or every byte 0xFF, or every byte blank.
int field_blank_or_null(const uint8_t* bytes, int length);
// 1 when length <= 0 or every byte is blank, or every byte 0xFF.
int field_blank_or_ff(const uint8_t* bytes, int length);

// ---- Decoders -------------------------------------------------------------------------
// Type 1. 0 with *out, or -1 when NULL or unfit. The record is only read.
int field_decode_number(const uint8_t* record, double* out, const ColumnDesc* c);
// Type 6. 0 with *out, or -1 when NULL, of the wrong length or unfit.
int field_decode_decimal(const uint8_t* record, double* out, const ColumnDesc* c);
// Types 5 and 16. The Julian day number (also through out), or -1 when NULL,
// too short, or not above 0. Month and day are not range-checked.
int32_t field_decode_bcd_date(const uint8_t* record, int32_t* out, const ColumnDesc* c);
// Types 3 and 11. 0 with *out, or -1 when the field is blank-or-null or 0.
int field_decode_binary(const uint8_t* record, const ColumnDesc* c, uint32_t* out);
// Type 9. 0 with *out, or -1 when the field is empty, all blank or all 0xFF.
int field_decode_time(const uint8_t* record, const ColumnDesc* c, int32_t* out);
// Type 18. 0 with *out (ms since day 0), or -1 when all 0 or shorter than 6.
int field_decode_timestamp(const uint8_t* record, const ColumnDesc* c, uint64_t* out);
// Types 4 and 17: 1 true, 0 false, -1 NULL.
int field_decode_bit(const uint8_t* record, const ColumnDesc* c);
// Type 2 (and 12, 3, 11, 9): the field's bytes read most significant first
// (a field over 4 bytes keeps its last 4).
uint32_t field_get_binary(const uint8_t* record, const ColumnDesc* c);
// Type 10: the double; -1 when NULL or not 8 bytes long.
int field_get_real(const uint8_t* record, const ColumnDesc* c, double* out);

// ---- Encoders -------------------------------------------------------------------------
// Each writes the whole field of c and returns 0, or -1 (field untouched)
// when the value does not fit its form.
// Type 1: value rounded to `scale` decimals; -1 when it needs more than
// `precision` digits, is negative in an unsigned column, or the field is
// too short.
int field_encode_number(uint8_t* record, const ColumnDesc* c, double value);
// Type 6, as type 1; -1 also when the length does not fit the precision.
int field_encode_decimal(uint8_t* record, const ColumnDesc* c, double value);
// Types 5 and 16 from a Julian day number (type 16 holds 1932 to 2031).
int field_encode_bcd_date(uint8_t* record, const ColumnDesc* c, int32_t jdn);
// Types 2, 3, 9, 11, 12: value big-endian over the field (leading zeros
// beyond 4 bytes); -1 when the field is empty or the value needs more bytes.
int field_put_binary(uint8_t* record, const ColumnDesc* c, uint32_t value);
// Type 10 (8 bytes, little-endian).
int field_put_real(uint8_t* record, const ColumnDesc* c, double value);
// Type 18 (6 bytes).
int field_put_timestamp(uint8_t* record, const ColumnDesc* c, uint64_t ms);
// Types 4 and 17: "Y" or "N".
int field_put_bit(uint8_t* record, const ColumnDesc* c, bool value);
// Writes the type's NULL form; -1 for the types that have none (2, 12, 13,
// above 20).
int field_set_null(uint8_t* record, const ColumnDesc* c);

// The column attributes of the packed-decimal encoder.
struct RealFieldAttrs {
  int precision;  // decimal digits of the value
  int scale;      // digits after the point, 0 to 11
  int length;     // bytes of the field
  bool is_unsigned;
};
// Stores x as packed decimal in the attrs.length bytes at field, as a
// default value is stored: the digits are floor(|x| x 10^scale + 0.005), so
// 0.125 at scale 2 gives 12 where field_encode_number rounds to 13. Leading
// sign (the NUMBER form): digits + sign nibble left-aligned, the sign nibble
// first (1 for a negative value), an odd count leaving the last low nibble
// as it was. Trailing sign (the DECIMAL form): digits right-aligned in the
// digit area, the last low nibble 0xC, or 0xD for a negative value. An
// unsigned column has no sign nibble in either form, and a value whose
// digits are all 0 is never negative. A field longer than its digits need
// keeps the bytes behind the digit area as they were. Returns 0; -1 for a
// negative x in an unsigned column; -2 when the precision does not fit the
// field (or the scale lies outside 0 to 11); -3 when the value needs more
// digits than the precision (the sign nibble never takes a digit) or is not
// finite. On failure nothing is written.
int field_encode_real(const RealFieldAttrs& attrs, uint8_t* field, double x, bool trailing_sign);

// ---- BCD real and helpers ----------------------------------------------------------------
// Replaces the double held (machine order) in the 8-byte buffer by its
// BcdReal form.
void real_to_bcd(uint8_t* buffer);
// 8 when VORN_BLOBSYM is set, else 6; decided on the first call.
int blob_symbol_length();
// Copies text into width bytes, each apostrophe becoming a blank, blank
// filled; no terminator.
void catalogue_key_fill(char* destination, const char* text, int width);
// Drops trailing blanks (keeping at least the first byte), terminates after
// the last byte kept and returns the count kept. REQUIRES: text has room for
// length + 1 bytes when it does not end in a blank.
int trim_trailing_blanks(char* text, int length);
// "virtual", "vdb", "oracle" or "unknown".
const char* database_kind_name(int kind);
// High nibble x 10 + low nibble (face values).
int bcd_byte_value(uint8_t byte);
// The number's last width decimal digits, leading zeros, no terminator.
void format_decimal_fixed(char* buffer, uint64_t number, int width);

}  // namespace vorn
