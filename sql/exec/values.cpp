// Values and expressions: literals, column references, labels, parameters,
// the unary sign and the four arithmetic operators.
#include "sql/exec/values.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "sql/exec/exec.h"
#include "sql/lex/keywords.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"
#include "storage/field/vdb_field.h"
#include "storage/field/vdb_value.h"

namespace vorn {

const uint8_t type_rank[kSqlTypeCodes] = {1, 8, 4, 6, 2, 1, 6, 8, 1, 6, 9, 7, 5, 0, 0, 0, 5, 2, 8, 0, 1};

namespace {

// Labels are cut to this many characters unless the database keeps them whole.
constexpr size_t kShortLabel = 20;

RowSet* result_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

// The first column of a node's result; raises error when the node has no
// one-column result.
RowSetColumn* single_column(const ParseNode* node, int error) {
  RowSet* rs = result_of(node);
  if (rs == nullptr || rowset_column_count(rs) != 1) sql_raise(error);
  return &rs->columns[0];
}

bool is_real_type(uint8_t type) {
  return type == kColumnNumber || type == kColumnDecimal || type == kColumnReal || type == kColumnTimestamp;
}
bool is_integer_type(uint8_t type) { return type == kColumnInteger || type == kSqlTypeInternalInt; }
bool is_unknown_type(uint8_t type) {
  return type == kSqlTypeInternalDate || type == kSqlTypeNoValue || type >= kSqlTypeCodes;
}

// A one-column result whose entry starts as a copy of source (own texts) at
// position 0, with the given type, length and a zeroed row of row_length
// bytes.
RowSet* derived_rowset_new(ParseNode* node, const RowSetColumn* source, uint8_t type, int32_t length,
                           int32_t row_length) {
  RowSet* rs = value_rowset_new(node, type, 0);
  rowset_column_copy(&rs->columns[0], source);
  rs->columns[0].desc.position = 0;
  rs->columns[0].desc.type = type;
  rs->columns[0].desc.length = static_cast<int16_t>(length);
  rs->columns[0].null_flag = 0;
  // A computed number carries its own sign, whatever the column it came from.
  rs->columns[0].desc.flags = static_cast<uint16_t>(rs->columns[0].desc.flags & ~kColumnFlagUnsigned);
  rowset_row_grow(rs, row_length > 0 ? row_length : 1);
  std::memset(rs->row, 0, static_cast<size_t>(rs->row_length));
  rs->row_length = row_length;
  return rs;
}

// The operand as a 32-bit integer; -1 when it has no value.
int32_t operand_int(const ParseNode* operand) {
  int32_t value = 0;
  if (rowset_integer_value(operand, 0, &value)) return value;
  return convertToInt(operand, 0, &value) ? value : -1;
}

// The low 32 bits of a value already known to fit the 4-byte form.
uint32_t wrap32(int64_t value) { return static_cast<uint32_t>(value); }

// An integer result as its 4-byte form. A result outside the 4-byte range is
// refused (312, the operator in the text) rather than kept as its low 32
// bits, which would be a plainly wrong number.
uint32_t int_result(int64_t value, const char* op) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    sql_throw(kSqlErrIntSize, op);
  return wrap32(value);
}

void store_real(RowSet* rs, double value) { std::memcpy(rs->row, &value, sizeof value); }

// left op right for the four operators; a divisor of 0 raises zero_error.
template <class T>
T arithmetic(int32_t op, T left, T right, int zero_error) {
  switch (op) {
    case '+': return left + right;
    case '-': return left - right;
    case '*': return left * right;
    case '/':
      if (right == 0) sql_raise(zero_error);
      return left / right;
    default: sql_raise(kSqlErrTermOperator);
  }
}

// The date and time literals keep the number binding made of their text in
// their left field.
int32_t literal_number(const ParseNode* node) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(node->left_block));
}

}  // namespace

void literal_number_set(ParseNode* node, int32_t number) {
  node->left_block = reinterpret_cast<void*>(static_cast<intptr_t>(number));
}

// ---- Column references ---------------------------------------------------------------

StatusCode execColumn(ParseNode* node) {
  RowSet* result = result_of(node);
  if (result == nullptr) {
    RowSet* source = nullptr;
    if (sql_set_function_flag != 0 && sql_grouping_rowset != nullptr) {
      source = sql_grouping_rowset;
    } else {
      source = static_cast<RowSet*>(node->binding);
      if (source != nullptr && source->sort_node != nullptr && source->sort_node->result != nullptr)
        source = static_cast<RowSet*>(source->sort_node->result);
    }
    node->binding = source;
    // A reference bound to no row set is as unanswerable as one whose source
    // has no column slots.
    if (source == nullptr || source->column_slots == 0) sql_raise(kSqlErrColumnNotFound);
    const char* name = node_text(node);
    const char* qualifier = node->left != nullptr ? node_text(node->left) : nullptr;
    int32_t qualified = -1;
    int32_t candidate = -1;
    for (int32_t i = 0; i < rowset_column_count(source); ++i) {
      const char* column = column_name(&source->columns[i].desc);
      if (column == nullptr || name == nullptr || text_casecmp(column, name) != 0) continue;
      if (rowset_column_owner_named(source->columns[i], qualifier))
        qualified = i;
      else
        candidate = i;
    }
    const int32_t taken = qualified >= 0 ? qualified : candidate;
    result = value_rowset_new(node, kColumnChar, 0);
    int32_t length = 0;
    if (taken >= 0) {
      const RowSetColumn& found = source->columns[taken];
      // The value is copied out of the source row on every call: its field
      // must lie inside that row.
      if (found.desc.length < 0 || static_cast<int32_t>(found.desc.position) + found.desc.length > source->row_length)
        sql_raise(kSqlErrColumnNotFound);
      rowset_column_copy(&result->columns[0], &found);
      result->columns[0].desc.position = 0;
      length = found.desc.length;
    }
    // No column of that name: an empty value (length 0, type 0).
    result->columns[0].source_column = taken;
    rowset_row_grow(result, length + 1);
    std::memset(result->row, 0, static_cast<size_t>(length) + 1);
    result->row_length = length;
  }
  column_refresh(node);
  return 0;
}

StatusCode execAlias(ParseNode* node) {
  ParseNode* expression = node->right;
  ParseNode* label = node->left;
  if (expression == nullptr || expression->evaluate == nullptr) sql_raise(kSqlErrAliasNotInit);
  if (node->binding != nullptr && expression->binding == nullptr) expression->binding = node->binding;
  const StatusCode status = expression->evaluate(expression);
  if (status != 0) return status;
  if (node->result == nullptr) {
    if (label == nullptr || label->kind != NODE_LABEL || node_text(label) == nullptr) sql_raise(kSqlErrAliasNotInit);
    RowSet* rs = result_of(expression);
    if (rs == nullptr || rowset_column_count(rs) < 1) sql_raise(kSqlErrAliasNotInit);
    node->result = rs;
    const SqlStatement* statement = sql_current_statement();
    const bool long_labels =
        statement != nullptr && statement->database != nullptr && statement->database->long_labels != 0;
    char text[kShortLabel + 1];
    const char* name = node_text(label);
    if (!long_labels && std::strlen(name) > kShortLabel) {
      std::memcpy(text, name, kShortLabel);
      text[kShortLabel] = '\0';
      name = text;
    }
    column_set_name(&rs->columns[0].desc, name);
  }
  return 0;
}

StatusCode execParameter(ParseNode* node) {
  if (node->result == nullptr) sql_raise(kSqlErrParameterNotInit);
  return 0;
}

// ---- Literals -----------------------------------------------------------------------------

StatusCode execString(ParseNode* node) {
  if (node->result != nullptr) return 0;
  const char* text = node_text(node);
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  RowSet* rs = value_rowset_new(node, kColumnChar, static_cast<int32_t>(length));
  if (length > 0) std::memcpy(rs->row, text, length);
  node->binding = rs;
  return 0;
}

StatusCode execUser(ParseNode* node) {
  if (node->result != nullptr) return 0;
  const SqlStatement* statement = sql_current_statement();
  const char* user = statement != nullptr && statement->database != nullptr ? statement->database->user_name : nullptr;
  const size_t length = user != nullptr ? std::strlen(user) : 0;
  RowSet* rs = value_rowset_new(node, kColumnChar, static_cast<int32_t>(length));
  if (length > 0) std::memcpy(rs->row, user, length);
  node->binding = rs;
  return 0;
}

StatusCode execInteger(ParseNode* node) {
  if (node->result != nullptr) return 0;
  // The literal's text may name a number the 4-byte form cannot hold; it is
  // refused rather than wrapped.
  if (node->aux < std::numeric_limits<int32_t>::min() || node->aux > std::numeric_limits<int32_t>::max())
    sql_raise(kSqlErrIntSize);
  RowSet* rs = value_rowset_new(node, kSqlTypeInternalInt, 4);
  put_be(rs->row, wrap32(node->aux), 4);
  return 0;
}

StatusCode execBoolean(ParseNode* node) {
  if (node->result != nullptr) return 0;
  RowSet* rs = value_rowset_new(node, kColumnBit, 1);
  // The grammar marks YES and NO by their keyword in the node's value; a
  // node made otherwise carries 1 or 0 in aux.
  int64_t truth = node->aux;
  if (node->value == keyword_token_of("YES")) truth = 1;
  if (node->value == keyword_token_of("NO")) truth = 0;
  rs->row[0] = truth == 0 ? '0' : truth == 1 ? '1' : ' ';
  return 0;
}

StatusCode execReal(ParseNode* node) {
  if (node->result != nullptr) return 0;
  RowSet* rs = value_rowset_new(node, kColumnReal, 8);
  if (node->right_block != nullptr) std::memcpy(rs->row, node->right_block, 8);
  return 0;
}

StatusCode execDate(ParseNode* node) {
  if (node->result != nullptr) return 0;
  RowSet* rs = value_rowset_new(node, kSqlTypeInternalDate, 4);
  put_be(rs->row, static_cast<uint32_t>(literal_number(node)), 4);
  return 0;
}

StatusCode execTime(ParseNode* node) {
  if (node->result != nullptr) return 0;
  RowSet* rs = value_rowset_new(node, kColumnTime, 3);
  put_be(rs->row, static_cast<uint32_t>(literal_number(node)), 3);
  return 0;
}

StatusCode execTimestamp(ParseNode* node) {
  if (node->result != nullptr) return 0;
  RowSet* rs = value_rowset_new(node, kColumnTimestamp, 6);
  const char* text = node_text(node);
  const int64_t ms = text != nullptr ? parse_timestamp(text, std::strlen(text)) : 0;
  if (ms == 0)
    rs->columns[0].null_flag = 1;
  else
    int_to_be48(rs->row, static_cast<uint64_t>(ms));
  return 0;
}

namespace {
StatusCode truth_literal(ParseNode* node, int32_t truth) {
  if (node->result == nullptr) {
    auto* record = static_cast<TruthRecord*>(xmalloc(sizeof(TruthRecord)));
    std::memset(static_cast<void*>(record), 0, sizeof(TruthRecord));
    record->truth = truth;
    node->result = record;
  }
  return 0;
}
}  // namespace

StatusCode execTrue(ParseNode* node) { return truth_literal(node, kSqlTruthTrue); }
StatusCode execFalse(ParseNode* node) { return truth_literal(node, kSqlTruthFalse); }

// ---- The unary sign -------------------------------------------------------------------

StatusCode execFactor(ParseNode* node) {
  ParseNode* operand = node->right;
  const StatusCode status = operand->evaluate(operand);
  if (status != 0) return status;
  if (node->value == '+') {
    if (node->result == nullptr) {
      if (operand->result == nullptr) sql_raise(kSqlErrFactorFirstCall);
      node->result = operand->result;
    }
    return 0;
  }
  if (node->result == nullptr) {
    node->binding = operand->result;
    const RowSetColumn* in = single_column(operand, kSqlErrFactorColumns);
    const uint8_t type = in->desc.type;
    if (is_real_type(type))
      derived_rowset_new(node, in, kColumnReal, 8, 8);
    else if (is_integer_type(type))
      derived_rowset_new(node, in, type, 4, 4);
    else
      derived_rowset_new(node, in, type, in->desc.length, in->desc.length > 0 ? in->desc.length : 0);
  }
  RowSet* rs = result_of(node);
  const RowSetColumn& in = static_cast<RowSet*>(node->binding)->columns[0];
  rs->columns[0].null_flag = in.null_flag;
  if (in.null_flag != 0) return 0;
  const uint8_t type = in.desc.type;
  if (is_integer_type(type)) {
    put_be(rs->row, int_result(-static_cast<int64_t>(operand_int(operand)), "-"), 4);
  } else if (is_real_type(type)) {
    double value = 0;
    value_get_real(operand, 0, &value);
    store_real(rs, -value);
  } else if (is_unknown_type(type)) {
    sql_raise(kSqlErrFactorUnknownType);
  } else {
    sql_raise(kSqlErrFactorNotSupported);
  }
  return 0;
}

// ---- Arithmetic ----------------------------------------------------------------------------

void operands_check(ParseNode* node) {
  const RowSetColumn* left = single_column(node->left, kSqlErrCompareColumns);
  const RowSetColumn* right = single_column(node->right, kSqlErrCompareColumns);
  if (left->desc.type != right->desc.type && !checkTypes(left->desc.type, right->desc.type))
    sql_raise(kSqlErrOperandTypes);
}

StatusCode term_expr(ParseNode* node) {
  ParseNode* left = node->left;
  ParseNode* right = node->right;
  StatusCode status = left->evaluate(left);
  if (status != 0) return status;
  status = right->evaluate(right);
  if (status != 0) return status;
  if (node->result == nullptr) {
    operands_check(node);
    const uint8_t left_type = result_of(left)->columns[0].desc.type;
    const uint8_t right_type = result_of(right)->columns[0].desc.type;
    if (is_unknown_type(left_type) || is_unknown_type(right_type)) sql_raise(kSqlErrTermUnknownType);
    const ParseNode* chosen = type_rank[right_type] > type_rank[left_type] ? right : left;
    const RowSet* from = result_of(chosen);
    const RowSetColumn* column = &from->columns[0];
    const uint8_t type = column->desc.type;
    if (is_integer_type(type))
      derived_rowset_new(node, column, type, 4, from->row_length > 4 ? from->row_length : 4);
    else if (is_real_type(type))
      derived_rowset_new(node, column, kColumnReal, 8, from->row_length > 8 ? from->row_length : 8);
    else
      sql_raise(kSqlErrTermNotSupported);
  }
  RowSet* rs = result_of(node);
  RowSetColumn& out = rs->columns[0];
  if (result_of(left)->columns[0].null_flag != 0 || result_of(right)->columns[0].null_flag != 0) {
    out.null_flag = 1;
    return 0;
  }
  out.null_flag = 0;
  const int32_t op = node->value;
  if (is_integer_type(out.desc.type)) {
    // Computed 64 bits wide (no 32-bit operands can leave that range), then
    // checked against the 4-byte form: the smallest integer divided by -1
    // leaves it too.
    const int64_t value = arithmetic<int64_t>(op, operand_int(left), operand_int(right), kSqlErrIntDivisionByZero);
    const char text[2] = {static_cast<char>(op), '\0'};
    put_be(rs->row, int_result(value, text), out.desc.length);
    return 0;
  }
  double a = 0;
  double b = 0;
  // A value whose stored bytes read as NULL makes the result NULL, as its
  // flag would.
  if (value_get_real(left, 0, &a) != 0 || value_get_real(right, 0, &b) != 0) {
    out.null_flag = 1;
    return 0;
  }
  const double value = arithmetic<double>(op, a, b, kSqlErrRealDivisionByZero);
  store_real(rs, value);
  return 0;
}

// ---- Helpers ---------------------------------------------------------------------------------

ParseNode* alias_unwrap(ParseNode* node) { return node != nullptr && node->kind == NODE_ALIAS ? node->right : node; }

int value_as_bit(ParseNode* node) { return converttobit(node, 0); }

int32_t value_as_int(ParseNode* node) { return operand_int(node); }

int value_as_real(ParseNode* node, double* out) { return value_get_real(node, 0, out); }

}  // namespace vorn
