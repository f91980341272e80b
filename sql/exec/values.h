// Values and expressions: the leaves and the arithmetic of an expression.
//
// Column references, labelled select items, dynamic parameters, literals,
// USER, TRUE and FALSE, the unary sign and the four arithmetic operators are
// nodes whose evaluation functions follow the executor's protocol
// (sql/exec/exec.h): the value is the first column of the node's result row
// set (type, length, NULL flag, the bytes at the column's position in the
// row buffer); TRUE and FALSE publish a truth record. Literals compute their
// value once, on the first call; column references copy the current value of
// their source row on every call; arithmetic evaluates both operands on
// every call.
//
// The engine's internal result forms: type 12 (4-byte integer, most
// significant byte first), 11 (4-byte day number), 10 (8-byte real in the
// machine's byte order), 9 (3-byte time), 18 (6-byte millisecond timestamp)
// and text.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/base/status.h"
#include "sql/exec/rowset.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_field.h"

namespace vorn {

struct ParseNode;

// The rank of each type code 0 to 20 for arithmetic and comparisons: the
// operand whose type ranks higher decides the result type.
extern const uint8_t type_rank[kSqlTypeCodes];

// ---- Evaluation functions -----------------------------------------------------------------
StatusCode execColumn(ParseNode* node);     // a column of the source row set

// What execColumn does on every call once its first call has made the
// reference's result: the current value of its column in its source row set
// (the binding), with its NULL flag, copied into the result; nothing for a
// reference to no column. A table's row is NULL by its stored bytes alone:
// its column's flag is cleared before the bytes are read, so that a flag set
// for another row (an UPDATE marks the columns it sets to NULL) is never
// taken for this row's. A row set built by a join, a union, a sort or a
// derived table marks a NULL by the flag its producer sets for each row (a
// join's NULL-supplied columns): an INTEGER has no NULL bytes, so the flag
// alone can say it.
inline void column_refresh(ParseNode* node) {
  auto* result = static_cast<RowSet*>(node->result);
  RowSetColumn& out = result->columns[0];
  if (out.source_column < 0) return;
  auto* source = static_cast<RowSet*>(node->binding);
  RowSetColumn& in = source->columns[out.source_column];
  if (source->table != nullptr) in.null_flag = 0;
  out.null_flag = in.null_flag != 0 || column_stored_null(source->row, in) ? 1 : 0;
  if (out.null_flag != 0)
    column_null_fill(result->row, &out);
  else
    column_value_copy(result->row, source->row + in.desc.position, in.desc.length);
}
StatusCode execAlias(ParseNode* node);      // expression AS label
StatusCode execParameter(ParseNode* node);  // a dynamic parameter (its value set by the caller)
StatusCode execString(ParseNode* node);     // text, type 0
StatusCode execUser(ParseNode* node);       // the database's user name, type 0
StatusCode execInteger(ParseNode* node);    // type 12, 4 bytes
StatusCode execBoolean(ParseNode* node);    // YES / NO: type 4, 1 byte
StatusCode execReal(ParseNode* node);       // type 10, 8 bytes
StatusCode execDate(ParseNode* node);       // type 11, 4 bytes
StatusCode execTime(ParseNode* node);       // type 9, 3 bytes
StatusCode execTimestamp(ParseNode* node);  // type 18, 6 bytes
StatusCode execTrue(ParseNode* node);       // truth TRUE
StatusCode execFalse(ParseNode* node);      // truth FALSE
StatusCode execFactor(ParseNode* node);     // unary sign
StatusCode term_expr(ParseNode* node);      // left + - * / right

// The number a DATE literal (its day number) or a TIME literal (its seconds)
// stands for, kept in the node's left field where binding stores it.
void literal_number_set(ParseNode* node, int32_t number);

// ---- Helpers ---------------------------------------------------------------------------------

// Checks that the node's two operands each produce one column (else 38) and
// that their types are equal or the right one is accepted where the left one
// is expected (checkTypes; else 45).
void operands_check(ParseNode* node);
// The labelled expression of a labelled select item (kind 34), else node.
ParseNode* alias_unwrap(ParseNode* node);
// The first column of the node's result as a truth value (0 false, 1 true,
// 2 neither), an integer (-1 when it has none) or a real (0 with *out, -1
// when it has none).
int value_as_bit(ParseNode* node);
int32_t value_as_int(ParseNode* node);
int value_as_real(ParseNode* node, double* out);

// Engine errors of values and expressions.
inline constexpr int kSqlErrColumnNotFound = 7;      // "column not found 4"
inline constexpr int kSqlErrFactorFirstCall = 17;    // "execFactor and first call"
inline constexpr int kSqlErrFactorNotSupported = 26; // "factor type not supported"
inline constexpr int kSqlErrFactorUnknownType = 27;  // "factor unknown type"
inline constexpr int kSqlErrCompareColumns = 38;     // "internal: compare of more than two columns"
inline constexpr int kSqlErrFactorColumns = 40;      // "internal: factor of more than one column"
inline constexpr int kSqlErrOperandTypes = 45;       // "internal: qualified sub query of different types"
inline constexpr int kSqlErrTermNotSupported = 63;   // "term_expr type not supported"
inline constexpr int kSqlErrTermOperator = 64;       // "term_expr unknown operator"
inline constexpr int kSqlErrTermUnknownType = 65;    // "term_expr unknown type"
inline constexpr int kSqlErrParameterNotInit = 126;  // "dynamic parameter not init"
inline constexpr int kSqlErrAliasNotInit = 206;      // "internal: column alias not init"
inline constexpr int kSqlErrIntDivisionByZero = 234; // "INT division by zero"
inline constexpr int kSqlErrRealDivisionByZero = 235;// "REAL division by zero"
// An integer literal, or the result of integer arithmetic, wider than the
// 4-byte integer form (a literal wider than 64 bits is refused as it is read).
inline constexpr int kSqlErrIntSize = 312;           // "internal: bad int size"

}  // namespace vorn
