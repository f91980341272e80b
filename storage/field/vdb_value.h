// Value access: the conversions through which the SQL engine reads a column
// of a row set as a truth value, an integer, a real, a Julian day number, a
// time of day or a timestamp; the comparison of blank-padded texts; and small
// text and number readers.
//
// A conversion reads the column's field from the row set's row buffer at the
// column's position with its length, in the stored forms of
// storage/field/vdb_field.h, and never reads outside that field. A type code
// outside a conversion's list raises the engine error named with it
// (sql_raise, which does not return); a NULL field gives the conversion's
// NULL result and never fails.
#pragma once

#include <cstdint>

#include "runtime/base/decimal.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

// The SQL engine's parse node, whose row set holds the column entries and the
// row buffer with the current row (sql/tree/node.h, sql/exec/rowset.h).
struct ParseNode;

// The field a conversion reads: the row buffer, and the column's descriptor,
// whose position and length place the field in that buffer.
struct ValueField {
  const uint8_t* row;
  const ColumnDesc* desc;
};

// How a conversion finds column `column` (0-based) of a node's row set: true
// with *out, false when the node has no row set or no such column. The SQL
// engine registers its source when it starts; until one is registered, and
// for a column the source does not find, every conversion meets a field of
// no known type (it raises its own error; value_get_timestamp gives 0).
// Returns the source registered before.
using ValueFieldSource = bool (*)(const ParseNode* node, int32_t column, ValueField* out);
ValueFieldSource value_set_field_source(ValueFieldSource source);

// Truth values of the SQL engine.
inline constexpr int kTruthFalse = 0;
inline constexpr int kTruthTrue = 1;
inline constexpr int kTruthNeither = 2;

// Engine errors raised here.
inline constexpr int kErrConvertIntType = 16;    // convertToInt from unknown type
inline constexpr int kErrRealCompareType = 10;   // compare NUM_REAL with unknown
inline constexpr int kErrBitLength1 = 243;       // CHAR longer than BIT 1
inline constexpr int kErrBitLength2 = 244;       // CHAR longer than BIT 2
inline constexpr int kErrConvertBitType = 245;   // internal: converttobit unknown type
inline constexpr int kErrConvertDateType = 246;  // internal: converttodate unknown type
inline constexpr int kErrConvertTimeType = 247;  // internal: converttotime unknown type

// Column `column` (0-based) of the node's row set:
// 0 false, 1 true, 2 neither (NULL or another value). Raises 244 for a text
// field longer than 1 byte, 245 for a type without a truth value.
int converttobit(const ParseNode* node, int32_t column);
// The Julian day number, or -1 when NULL. Raises 246.
int32_t converttodate(const ParseNode* node, int32_t column);
// 1 with *out, or 0 when NULL. Text fields give 1 (0 without digits), or
// 0 when their digits name a number beyond the 32-bit range: such a text
// has no value as an integer rather than a wrapped one.
// Raises 243 for a BIT field longer than 1 byte, 16 for other types.
int convertToInt(const ParseNode* node, int32_t column, int32_t* out);
// 0 with *out, or -1 when NULL (or no memory for a text's copy: *out 0).
// Raises 10.
int value_get_real(const ParseNode* node, int32_t column, double* out);
// Seconds since midnight. Raises 247.
int32_t converttotime(const ParseNode* node, int32_t column);
// Milliseconds since the engine's day 0; 0 when NULL. Other type codes than
// the date, time and timestamp ones give 0.
int64_t value_get_timestamp(const ParseNode* node, int32_t column);

// -1, 0 or 1 as left sorts below, equal to or above right, a text's trailing
// blanks not counting; bytes compare unsigned.
int compare_blank_padded(const uint8_t* left, const uint8_t* right, int32_t left_length, int32_t right_length);

// Leading white space skipped within length, an optional sign, then decimal
// digits up to another byte or the end; 0 without digits. Returns kInside
// with *out, or kAbove / kBelow with *out untouched when the digits name a
// number beyond the 32-bit range (it is never wrapped into it).
DecimalRange text_read_int(const uint8_t* bytes, int32_t length, int32_t* out);
// text_read_int's number; 0 (the value of a text without digits) for one
// beyond the 32-bit range.
int32_t text_to_int(const uint8_t* bytes, int32_t length);
// The bytes read as a decimal floating-point text (white space, sign, digits,
// point, exponent; reading stops at the first other character). Returns 1
// with *out; 0 with *out 0 when no memory can be had for the copy.
int text_to_real(const uint8_t* bytes, int32_t length, double* out);
// The 8-byte real / 32-bit integer stored at address (machine order).
double read_real_at(const void* address);
int32_t read_int_at(const void* address);

}  // namespace vorn
