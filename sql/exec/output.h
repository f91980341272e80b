// Result column descriptors: the output format of a query.
//
// The output format of a query (the statement's root, or a derived table) is
// a RowSet whose column entries give each result column's name, type, length
// and offset in the delivered row. It is decided from the select list alone,
// without evaluating anything: every select item becomes one column, and an
// expression takes the type of its operand with the highest rank
// (type_rank); the root's evaluation copies every produced row into it, and
// the statement interface hands its entries to the caller.
//
// What stays true:
// - Offsets are the running sum of the lengths, in column order; the row
//   buffer is exactly that long; hidden sort columns are not part of the
//   format.
// - The engine's internal integer and day-number types never reach a caller:
//   they become INTEGER and DATE of length 4.
// - Errors are raised through the statement's error trap; a partly built
//   format stays on the node and goes with the statement's tree.
#pragma once

#include <cstdint>

#include "sql/exec/rowset.h"

namespace vorn {

struct ParseNode;

// Columns an output format can hold.
inline constexpr int32_t kOutputCapacity = 1024;
// Labels are cut to this many characters unless the database keeps them whole.
inline constexpr int32_t kOutputLabelLength = 20;

// The builder of one output format; lives during one build.
struct OutputFormat {
  RowSetColumn* columns;  // room for capacity entries; the first count made (zero-filled as handed out)
  int32_t count;          // columns made so far
  int32_t capacity;
  int32_t row_length;     // running sum of the lengths: the next column's offset
  int32_t name_counter;   // "EXPR_%d" names given so far
  int32_t star;           // 1 while the select list is explicit, 0 after "*" or ".*"
  RowSet* owner;          // the row set whose entries these are (its slots follow count), or null
};

// A type descriptor of an expression's result.
struct OutputType {
  uint8_t type;
  int16_t length;
};
inline constexpr OutputType kOutputBit{kColumnBit, 1};
inline constexpr OutputType kOutputChar{kColumnChar, 0};
inline constexpr OutputType kOutputReal{kColumnReal, 8};
inline constexpr OutputType kOutputInt{kSqlTypeInternalInt, 4};
inline constexpr OutputType kOutputDate{kSqlTypeInternalDate, 4};
inline constexpr OutputType kOutputTime{kColumnTime, 3};
inline constexpr OutputType kOutputTimestamp{kColumnTimestamp, 6};

// The result type of IFNULL whose first operand is of type and whose longer
// operand is length bytes long: that type and length, but a real for NUMBER
// and DECIMAL and an internal date for the stored date types.
constexpr OutputType output_ifnull_type(uint8_t type, int16_t length) {
  if (type == kColumnNumber || type == kColumnDecimal) return kOutputReal;
  if (type == kColumnDate || type == kColumnBcdDate || type == kColumnBcdDate3) return kOutputDate;
  return {type, length};
}

// Engine errors of the output format.
inline constexpr int kOutputErrFillUnexpected = 100;  // "internal: fill unexpected node"
inline constexpr int kOutputErrFillNotColumn = 101;   // "fill not column"
inline constexpr int kOutputErrColumnNotFound = 102;  // "fill column not found"
inline constexpr int kOutputErrNullNode = 103;        // "fill null node"
inline constexpr int kOutputErrUnsupported = 105;     // "fill unsupported node"
inline constexpr int kOutputErrSelectNotFound = 106;  // "fill select node not found"
inline constexpr int kOutputErrTooManyColumns = 162;  // "too_many_columns"
inline constexpr int kOutputErrFormat = 211;          // "internal: output format"
inline constexpr int kOutputErrNotInit = 212;         // "internal: format not init"
inline constexpr int kOutputErrBadNode = 213;         // "internal: output format bad node"
inline constexpr int kOutputErrColumnCount = 215;     // "internal: wrong number of output columns"
inline constexpr int kOutputErrScalarFn = 255;        // "scalar fn bad fn 2"

// Builds the output format of q (the root, kind 0, or a derived table, kind
// 89) and makes it q's result; returns its row buffer (row length bytes,
// zero-filled). A derived table's format is the row set its binding made.
// Raises 212 when q already has a result, and the errors of the makers.
uint8_t* output_format_build(ParseNode* q);

// Fills b with the columns of the query q (and of the derived tables nested
// as its FROM content). Raises 106, 211, 215 and the makers' errors.
void output_fill(ParseNode* q, OutputFormat* b);
// One select item (or list of items) at depth d; returns b's row length.
int32_t output_expr_fill(ParseNode* e, int32_t d, OutputFormat* b);

// ---- Column makers ---------------------------------------------------------------------
// An operand of type t: the item's first operand makes its column (length 0
// takes t's); a later one takes the column over when its type ranks at
// least as high.
void output_add_typed(OutputFormat* b, int32_t length, OutputType t);
void output_column_ref(ParseNode* column, OutputFormat* b);
void output_table_columns(ParseNode* table, OutputFormat* b);
void output_from_columns(ParseNode* content, OutputFormat* b);
void output_normalise_last(OutputFormat* b);
void output_name_expr(RowSetColumn* column, OutputFormat* b);
void output_add_bit(OutputFormat* b);
void output_add_char(OutputFormat* b, int32_t length);
void output_add_date(OutputFormat* b);
void output_add_int(OutputFormat* b);
void output_add_real(OutputFormat* b);
void output_add_time(OutputFormat* b);
void output_add_timestamp(OutputFormat* b);
// Always a new column of type t, named "EXPR_%d".
void output_add_desc(OutputFormat* b, OutputType t);
// Sets a column's type and length and corrects the row length.
void output_set_type(OutputFormat* b, RowSetColumn* column, uint8_t type, int32_t length);
// The next free entry (counted); raises 162 past the capacity.
RowSetColumn* output_next_slot(OutputFormat* b);
// The last entry made, or null.
RowSetColumn* output_last_slot(OutputFormat* b);

}  // namespace vorn
