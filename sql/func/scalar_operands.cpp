// Operand and result access shared by the scalar functions.
#include "sql/func/scalar_operands.h"

#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "sql/exec/exec.h"
#include "sql/func/scalar.h"
#include "storage/field/vdb_value.h"

namespace vorn {

// Gives the scalar functions their access to operand values and to their own one-column result. An
// operand is evaluated first, which leaves its value in the row set hanging from its node; the
// readers then take column 0 of that row set, and the class tests judge its type. The node's own
// result must exist before its NULL flag is set or a value is stored, and it is reused from one
// call to the next.
StatusCode scalar_operand_eval(ParseNode* operand) {
  if (operand == nullptr || operand->evaluate == nullptr) sql_raise(kSqlErrScalarBadFn2);
  return operand->evaluate(operand);
}

const RowSetColumn& scalar_operand_column(const ParseNode* operand) {
  if (operand == nullptr) sql_raise(kSqlErrScalarBadFn2);
  const RowSet* rs = scalar_result(operand);
  if (rs == nullptr || rowset_column_count(rs) < 1) sql_raise(kSqlErrScalarBadFn2);
  return rs->columns[0];
}

// The bytes point into the operand's row and are no copy. An empty value has a null pointer, so
// test the length before reading.
ScalarText scalar_operand_text(const ParseNode* operand) {
  const RowSetColumn& column = scalar_operand_column(operand);
  const RowSet* rs = scalar_result(operand);
  const int32_t length = column.desc.length;
  if (length <= 0) return {nullptr, 0};
  // The sum is taken 64 bits wide so it cannot overflow. Position 4 with length 8 ends at 12 and
  // is refused in a row of 10.
  if (rs->row == nullptr || static_cast<int64_t>(column.desc.position) + length > rs->row_length)
    sql_raise(kSqlErrScalarBadFn2);
  return {rs->row + column.desc.position, length};
}

// An integer field has no NULL pattern of its own: its NULL flag alone says
// that it holds no value.
int32_t scalar_operand_int(const ParseNode* operand) {
  int32_t value = 0;
  if (scalar_operand_null(operand)) return -1;
  // A real -1 looks the same as no value; a caller that must tell them apart has to test the NULL
  // flag itself.
  return convertToInt(operand, 0, &value) ? value : -1;
}

bool scalar_is_character(uint8_t type) {
  return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar;
}

bool scalar_is_blob(uint8_t type) { return type == kColumnClob || type == kColumnCblob || type == kColumnBlob; }

bool scalar_in_class(int32_t class_type, uint8_t type) {
  return type == class_type || checkTypes(class_type, type) != 0;
}

bool scalar_class_integer(uint8_t type) { return scalar_in_class(kColumnInteger, type); }
bool scalar_class_real(uint8_t type) { return scalar_in_class(kColumnReal, type); }
bool scalar_class_date_or_timestamp(uint8_t type) {
  return scalar_in_class(kSqlTypeInternalDate, type) || scalar_in_class(kColumnTimestamp, type);
}
bool scalar_class_time_or_timestamp(uint8_t type) {
  return scalar_in_class(kColumnTime, type) || scalar_in_class(kColumnTimestamp, type);
}
bool scalar_class_temporal(uint8_t type) {
  return scalar_in_class(kColumnTime, type) || scalar_class_date_or_timestamp(type);
}

bool scalar_null_of_any(ParseNode* node, std::initializer_list<const ParseNode*> operands) {
  bool any = false;
  // The flag is written on both outcomes because the result outlives the call: otherwise one NULL
  // row would leave later rows NULL.
  for (const ParseNode* operand : operands)
    if (operand != nullptr && scalar_operand_null(operand)) any = true;
  scalar_set_null(scalar_result(node), any ? 1 : 0);
  return any;
}

ParseNode* scalar_group(ParseNode* group, int32_t group_token, int error) {
  // Once this passes, callers may follow both children without testing them.
  if (group == nullptr || group->kind != NODE_FUNCTION || group->value != group_token || group->left == nullptr ||
      group->right == nullptr)
    sql_raise(error);
  return group;
}

int32_t scalar_length_bound(int64_t length) {
  if (length < 0) return 0;
  // The bound is tested before narrowing, so a 64-bit sum of two lengths cannot wrap.
  return length > kScalarResultMax ? kScalarResultMax : static_cast<int32_t>(length);
}

RowSet* scalar_text_result(ParseNode* node, int64_t length) {
  RowSet* rs = value_rowset_new(node, kColumnChar, scalar_length_bound(length));
  scalar_text_blank(rs);
  return rs;
}

void scalar_text_blank(RowSet* rs) {
  const int32_t length = scalar_result_length(rs);
  if (length > 0) std::memset(rs->row, ' ', static_cast<size_t>(length));
}

void scalar_text_put(RowSet* rs, const uint8_t* bytes, int64_t count) {
  const int32_t length = scalar_result_length(rs);
  if (length <= 0) return;
  // A negative count copies nothing, so LEFT with -1 yields only blanks and bytes may then be
  // null.
  const int32_t n = count <= 0 ? 0 : count > length ? length : static_cast<int32_t>(count);
  // The source may be the result's own row (a value shifted in place).
  if (n > 0) std::memmove(rs->row, bytes, static_cast<size_t>(n));
  // Padding comes after the move, or it could overwrite a source lying in the same row. With
  // length 5 and count 3, bytes 3 and 4 become blanks.
  if (n < length) std::memset(rs->row + n, ' ', static_cast<size_t>(length - n));
}

void scalar_int_put(RowSet* rs, int32_t value) { put_be(rs->row, static_cast<uint32_t>(value), 4); }

// Unlike the integer, the real keeps the machine's byte order; memcpy spares the row any alignment
// need.
void scalar_real_put(RowSet* rs, double value) { std::memcpy(rs->row, &value, sizeof value); }

// An all-blank text gives 0; callers that want at least one character adjust that themselves.
int32_t scalar_trimmed(const uint8_t* bytes, int32_t length) {
  while (length > 0 && bytes[length - 1] == ' ') --length;
  return length;
}

}  // namespace vorn
