// Value access over row-set columns, blank-padded comparison and text readers.

#include "storage/field/vdb_value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/time/clock.h"
#include "storage/field/vdb_dates.h"
#include "storage/field/vdb_field.h"

namespace vorn {
namespace {


struct Field {
  const uint8_t* row;    // the row buffer (decoders take it with the descriptor)
  const ColumnDesc* c;   // the column
  const uint8_t* bytes;  // the field
  int32_t length;
};

ValueFieldSource g_field_source = nullptr;

// A field of no type a conversion knows, for a column that cannot be found.
const ColumnDesc kNoField = [] {
  ColumnDesc c{};
  c.type = 0xFF;
  return c;
}();

Field field_of(const ParseNode* node, int32_t column) {
  ValueField found{nullptr, nullptr};
  if (g_field_source == nullptr || !g_field_source(node, column, &found) || found.row == nullptr ||
      found.desc == nullptr)
    return Field{nullptr, &kNoField, nullptr, 0};
  const ColumnDesc* c = found.desc;
  return Field{found.row, c, found.row + c->position, c->length > 0 ? c->length : 0};
}

bool is_white(uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r'; }

// The stored real of a type-10 field: its bytes copied over an 8-byte real
// that starts as 0 (the stored form is little-endian, the machine's order).
double stored_real(const Field& f) {
  uint8_t b[8] = {0};
  std::memcpy(b, f.bytes, f.length < 8 ? static_cast<size_t>(f.length) : 8);
  double d = 0;
  std::memcpy(&d, b, sizeof d);
  return d;
}

// A real truncated toward zero into 32 bits; values beyond the range (which
// have no defined result) are held at its ends rather than overflow.
int32_t truncate_real(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

int truth_of(double d) { return d == 0 ? kTruthFalse : d == 1 ? kTruthTrue : kTruthNeither; }

// "0", "N", "n" 0; "1", "Y", "y" 1; anything else -1.
int bit_byte(uint8_t b) {
  if (b == '0' || b == 'N' || b == 'n') return 0;
  if (b == '1' || b == 'Y' || b == 'y') return 1;
  return -1;
}

// The end of the longest decimal floating-point text at p: white space,
// sign, digits with an optional point, an exponent with at least one digit.
// p itself when there are no digits.
const char* real_text_end(const char* p) {
  const char* start = p;
  while (is_white(static_cast<uint8_t>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  bool digits = false;
  while (*p >= '0' && *p <= '9') ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, digits = true;
  }
  if (!digits) return start;
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '+' || *e == '-') ++e;
    if (*e >= '0' && *e <= '9') {
      while (*e >= '0' && *e <= '9') ++e;
      p = e;
    }
  }
  return p;
}

}  // namespace

ValueFieldSource value_set_field_source(ValueFieldSource source) {
  ValueFieldSource before = g_field_source;
  g_field_source = source;
  return before;
}

int converttobit(const ParseNode* node, int32_t column) {
  const Field f = field_of(node, column);
  switch (f.c->type) {
    case kColumnChar:
    case kColumnBit:
    case kColumnLongChar:
    case kColumnBool:
    case kColumnVarchar: {
      if (f.length != 1) sql_raise(kErrBitLength2);
      const int b = bit_byte(f.bytes[0]);
      return b < 0 ? kTruthNeither : b;
    }
    case kColumnNumber:
    case kColumnDecimal: {
      double d = 0;
      const int r =
          f.c->type == kColumnNumber ? field_decode_number(f.row, &d, f.c) : field_decode_decimal(f.row, &d, f.c);
      return r != 0 ? kTruthNeither : truth_of(d);
    }
    case kColumnInteger:
    case kColumnComputed2: {
      const uint32_t v = field_get_binary(f.row, f.c);
      return v == 0 ? kTruthFalse : v == 1 ? kTruthTrue : kTruthNeither;
    }
    case kColumnReal:
      return truth_of(stored_real(f));
    default:
      sql_raise(kErrConvertBitType);
  }
}

int32_t converttodate(const ParseNode* node, int32_t column) {
  const Field f = field_of(node, column);
  switch (f.c->type) {
    case kColumnInteger:
    case kColumnComputed1:
    case kColumnComputed2:
      return static_cast<int32_t>(field_get_binary(f.row, f.c));
    case kColumnDate: {
      uint32_t v = 0;
      return field_decode_binary(f.row, f.c, &v) != 0 ? -1 : static_cast<int32_t>(v);
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      int32_t jdn = 0;
      return field_decode_bcd_date(f.row, &jdn, f.c) < 0 ? -1 : jdn;
    }
    case kColumnTimestamp: {
      uint64_t ms = 0;
      if (field_decode_timestamp(f.row, f.c, &ms) != 0) return -1;
      return static_cast<int32_t>(ms / 1000 / 86400 + kJdnOffset);
    }
    default:
      sql_raise(kErrConvertDateType);
  }
}

int convertToInt(const ParseNode* node, int32_t column, int32_t* out) {
  const Field f = field_of(node, column);
  switch (f.c->type) {
    case kColumnChar:
    case kColumnLongChar:
    case kColumnVarchar:
      // Digits beyond the 32-bit range are refused, not wrapped into it.
      return text_read_int(f.bytes, f.length, out) == DecimalRange::kInside ? 1 : 0;
    case kColumnNumber:
    case kColumnDecimal: {
      double d = 0;
      const int r =
          f.c->type == kColumnNumber ? field_decode_number(f.row, &d, f.c) : field_decode_decimal(f.row, &d, f.c);
      if (r != 0) return 0;
      *out = truncate_real(d);
      return 1;
    }
    case kColumnInteger:
    case kColumnComputed1:
    case kColumnComputed2:
      *out = static_cast<int32_t>(field_get_binary(f.row, f.c));
      return 1;
    case kColumnDate: {
      uint32_t v = 0;
      if (field_decode_binary(f.row, f.c, &v) != 0) return 0;
      *out = static_cast<int32_t>(v);
      return 1;
    }
    case kColumnBit:
    case kColumnBool: {
      if (f.length != 1) sql_raise(kErrBitLength1);
      const int b = bit_byte(f.bytes[0]);
      if (b < 0) return 0;
      *out = b;
      return 1;
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      int32_t jdn = 0;
      if (field_decode_bcd_date(f.row, &jdn, f.c) < 0) return 0;
      *out = jdn;
      return 1;
    }
    case kColumnTime: {
      int32_t seconds = 0;
      if (field_decode_time(f.row, f.c, &seconds) != 0) return 0;
      *out = seconds;
      return 1;
    }
    case kColumnReal:
      *out = truncate_real(stored_real(f));
      return 1;
    default:
      sql_raise(kErrConvertIntType);
  }
}

int value_get_real(const ParseNode* node, int32_t column, double* out) {
  const Field f = field_of(node, column);
  switch (f.c->type) {
    case kColumnChar:
    case kColumnLongChar:
    case kColumnVarchar:
      return text_to_real(f.bytes, f.length, out) != 0 ? 0 : -1;
    case kColumnNumber:
    case kColumnDecimal: {
      double d = 0;
      const int r =
          f.c->type == kColumnNumber ? field_decode_number(f.row, &d, f.c) : field_decode_decimal(f.row, &d, f.c);
      if (r != 0) return -1;
      *out = d;
      return 0;
    }
    case kColumnInteger:
      // A signed binary integer of 4 bytes is read with its sign, as
      // convertToInt reads it, so that a negative value compares with a
      // NUMBER or a real as the number it is; an unsigned one as it stands.
      *out = f.length == 4 && (f.c->flags & kColumnFlagUnsigned) == 0
                 ? static_cast<double>(static_cast<int32_t>(field_get_binary(f.row, f.c)))
                 : static_cast<double>(field_get_binary(f.row, f.c));
      return 0;
    case kColumnTime:
    case kColumnComputed1:
      *out = static_cast<double>(field_get_binary(f.row, f.c));
      return 0;
    case kColumnComputed2:
      // The engine's 4-byte integer is signed (a negative literal, a
      // difference): read as convertToInt reads it, so that an integer
      // operand has one value whichever form it is read in.
      *out = f.length == 4 ? static_cast<double>(static_cast<int32_t>(field_get_binary(f.row, f.c)))
                           : static_cast<double>(field_get_binary(f.row, f.c));
      return 0;
    case kColumnReal:
      *out = stored_real(f);
      return 0;
    case kColumnTimestamp: {
      uint64_t ms = 0;
      if (field_decode_timestamp(f.row, f.c, &ms) != 0) return -1;
      *out = static_cast<double>(ms);
      return 0;
    }
    default:
      sql_raise(kErrRealCompareType);
  }
}

int32_t converttotime(const ParseNode* node, int32_t column) {
  const Field f = field_of(node, column);
  switch (f.c->type) {
    case kColumnInteger:
    case kColumnTime:
    case kColumnComputed2:
      return static_cast<int32_t>(field_get_binary(f.row, f.c));
    case kColumnTimestamp: {
      uint64_t ms = 0;
      if (field_decode_timestamp(f.row, f.c, &ms) != 0) return 0;
      return static_cast<int32_t>(ms / 1000 % 86400);
    }
    default:
      sql_raise(kErrConvertTimeType);
  }
}

int64_t value_get_timestamp(const ParseNode* node, int32_t column) {
  const Field f = field_of(node, column);
  auto day_ms = [](int64_t jdn) { return (jdn - kJdnOffset) * kMsPerDay; };
  switch (f.c->type) {
    case kColumnInteger:
    case kColumnComputed1:
    case kColumnComputed2:
      return day_ms(static_cast<int32_t>(field_get_binary(f.row, f.c)));
    case kColumnDate: {
      uint32_t v = 0;
      return field_decode_binary(f.row, f.c, &v) != 0 ? 0 : day_ms(v);
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      int32_t jdn = 0;
      return field_decode_bcd_date(f.row, &jdn, f.c) < 0 ? 0 : day_ms(jdn);
    }
    case kColumnTime:
      return day_ms(current_date_jdn()) + int64_t{static_cast<int32_t>(field_get_binary(f.row, f.c))} * 1000;
    case kColumnTimestamp: {
      uint64_t ms = 0;
      return field_decode_timestamp(f.row, f.c, &ms) != 0 ? 0 : static_cast<int64_t>(ms);
    }
    default:
      return 0;
  }
}

int compare_blank_padded(const uint8_t* left, const uint8_t* right, int32_t left_length, int32_t right_length) {
  int32_t i = 0;
  while (i < left_length && i < right_length && left[i] == right[i]) ++i;
  if (i >= left_length && i >= right_length) return 0;
  if (i >= right_length) {
    for (int32_t k = i; k < left_length; ++k)
      if (left[k] != ' ') return 1;
    return 0;
  }
  if (i >= left_length) {
    for (int32_t k = i; k < right_length; ++k)
      if (right[k] != ' ') return -1;
    return 0;
  }
  return right[i] < left[i] ? 1 : -1;
}

DecimalRange text_read_int(const uint8_t* bytes, int32_t length, int32_t* out) {
  const char* text = reinterpret_cast<const char*>(bytes);
  int64_t value = 0;
  const DecimalRange range =
      text_decimal_number(text, text + (length > 0 ? length : 0), std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), &value, nullptr);
  if (range == DecimalRange::kInside) *out = static_cast<int32_t>(value);
  return range;
}

int32_t text_to_int(const uint8_t* bytes, int32_t length) {
  int32_t value = 0;
  return text_read_int(bytes, length, &value) == DecimalRange::kInside ? value : 0;
}

int text_to_real(const uint8_t* bytes, int32_t length, double* out) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  auto* copy = static_cast<char*>(heap_alloc(n + 1));
  if (copy == nullptr) {
    *out = 0;
    return 0;
  }
  std::memcpy(copy, bytes, n);
  copy[n] = '\0';
  char* end = const_cast<char*>(real_text_end(copy));
  *end = '\0';  // only the decimal text is read, never "inf", "nan" or hex forms
  *out = end == copy ? 0.0 : std::strtod(copy, nullptr);
  heap_free(copy);
  return 1;
}

double read_real_at(const void* address) {
  double d;
  std::memcpy(&d, address, sizeof d);
  return d;
}

int32_t read_int_at(const void* address) {
  int32_t v;
  std::memcpy(&v, address, sizeof v);
  return v;
}

}  // namespace vorn
