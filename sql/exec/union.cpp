// UNION and UNION ALL (see union.h).
#include "sql/exec/union.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_field.h"
#include "storage/field/vdb_value.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

namespace {

// The rows a UNION (not ALL) has delivered, each as its distinctness image.
struct UnionSeen {
  std::unordered_set<std::string> rows;
};

RowSet* result_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

bool is_text(uint8_t type) { return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar; }

// The value's field in its row set, checked to lie inside the row.
const uint8_t* field_in(const RowSet* rs, const RowSetColumn& c) {
  if (c.desc.length < 0 || static_cast<int32_t>(c.desc.position) + c.desc.length > rs->row_length)
    sql_raise(kUnionErrSecondQuery);
  return rs->row + c.desc.position;
}

bool value_null(const RowSet* rs, const RowSetColumn& c) {
  return c.null_flag != 0 || field_is_null(rs->row, &c.desc) != 0;
}

// A NULL in the union's column: its flag and its type's NULL pattern. (The
// second query's bytes are not copied over it: they need not fit.)
void union_column_null(RowSet* out, RowSetColumn& to) {
  to.null_flag = 1;
  column_null_fill(out->row + to.desc.position, &to);
}

// Stores the low bytes of value over the column's length, most significant
// first; a column longer than 4 bytes gets the number right-aligned.
void integer_store(uint8_t* field, int32_t length, int32_t value) {
  if (length <= 0) return;
  if (length > 4) {
    std::memset(field, value < 0 ? 0xFF : 0, static_cast<size_t>(length - 4));
    field += length - 4;
    length = 4;
  }
  put_be(field, static_cast<uint32_t>(value), length);
}

// The text form of a number of the second query's column, right-aligned
// in the union's text column.
void union_column_to_text(RowSet* out, RowSetColumn& to, ParseNode* second, int32_t column, uint8_t type) {
  const int32_t room = to.desc.length > 0 ? to.desc.length : 0;
  std::string buffer(static_cast<size_t>(room) + 1, '\0');
  switch (type) {
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal: {
      double x = 0;
      if (value_get_real(second, column, &x) != 0) return union_column_null(out, to);
      snprintf_bounded(buffer.data(), room + 1, "%g", x);
      break;
    }
    case kColumnInteger:
    case kColumnBit:
    case kColumnTime:
    case kSqlTypeInternalInt:
    case kColumnBool: {
      int32_t v = 0;
      if (convertToInt(second, column, &v) == 0) return union_column_null(out, to);
      snprintf_bounded(buffer.data(), room + 1, "%d", v);
      break;
    }
    default:
      sql_raise(kUnionErrTextType);
  }
  const size_t n = std::min(std::strlen(buffer.c_str()), static_cast<size_t>(room));
  uint8_t* field = out->row + to.desc.position;
  std::memset(field, ' ', static_cast<size_t>(room) - n);
  std::memcpy(field + (static_cast<size_t>(room) - n), buffer.data(), n);
  to.null_flag = 0;
}

// The distinctness image of the union's current row: per column its NULL
// flag, then the value's bytes when it has one.
std::string row_image(const RowSet* rs) {
  std::string image;
  image.reserve(static_cast<size_t>(rs->row_length + rowset_column_count(rs)));
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    const RowSetColumn& c = rs->columns[i];
    image.push_back(c.null_flag != 0 ? '\1' : '\0');
    if (c.null_flag == 0 && c.desc.length > 0)
      image.append(reinterpret_cast<const char*>(rs->row + c.desc.position), static_cast<size_t>(c.desc.length));
  }
  return image;
}

// Whether the union's current row is one to deliver: always for UNION ALL;
// for UNION when no equal row was delivered before (it is remembered).
bool row_is_new(ParseNode* node) {
  if (node->kind != NODE_UNION) return true;
  auto* seen = static_cast<UnionSeen*>(node->work);
  if (seen == nullptr) {
    seen = new UnionSeen;
    node->work = seen;
  }
  return seen->rows.insert(row_image(result_of(node))).second;
}

// Copies the first query's current row and the NULL flags of its values.
void first_row_copy(RowSet* out, const RowSet* in) {
  if (rowset_column_count(in) != rowset_column_count(out) || in->row_length < out->row_length)
    sql_raise(kUnionErrColumnCount);
  std::memcpy(out->row, in->row, static_cast<size_t>(out->row_length));
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& to = out->columns[i];
    to.null_flag = value_null(in, in->columns[i]) ? 1 : 0;
    if (to.null_flag != 0) column_null_fill(out->row + to.desc.position, &to);
  }
}

}  // namespace

void rowset_adopt_columns(RowSet* destination, const RowSet* source) {
  const int32_t n = rowset_column_count(source);
  destination->columns = columns_clone(source->columns, n);
  destination->column_slots = source->column_slots;
  const int32_t length = source->row_length > 0 ? source->row_length : 0;
  destination->row_length = length;
  destination->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(length > 0 ? length : 1)));
  std::memset(destination->row, 0, static_cast<size_t>(length > 0 ? length : 1));
}

int column_same_place(const RowSetColumn& a, const RowSetColumn& b) {
  return a.desc.length == b.desc.length && a.desc.position == b.desc.position ? 1 : 0;
}

int column_types_compatible(const RowSetColumn& a, const RowSetColumn& b) {
  return a.desc.type == b.desc.type || checkTypes(a.desc.type, b.desc.type) != 0 ? 1 : 0;
}

int columns_all(const ParseNode* node, const ParseNode* other,
                int (*test)(const RowSetColumn& a, const RowSetColumn& b)) {
  const RowSet* a = result_of(node);
  const RowSet* b = result_of(other);
  if (a == nullptr || b == nullptr) return 1;
  for (int32_t i = 0; i < rowset_column_count(a); ++i) {
    if (i >= rowset_column_count(b) || test(a->columns[i], b->columns[i]) == 0) return 0;
  }
  return 1;
}

void union_row_convert(ParseNode* node, ParseNode* second) {
  RowSet* out = result_of(node);
  const RowSet* in = result_of(second);
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& to = out->columns[i];
    const RowSetColumn& from = in->columns[i];
    uint8_t* field = out->row + to.desc.position;
    const int32_t length = to.desc.length > 0 ? to.desc.length : 0;
    const uint8_t type = to.desc.type;
    // Every type the union can hold is checked before the value is read.
    switch (type) {
      case kColumnChar: case kColumnHex: case kColumnLongChar: case kColumnVarchar:
      case kColumnInteger: case kColumnTime: case kSqlTypeInternalInt:
      case kColumnDate: case kSqlTypeInternalDate:
      case kColumnBit: case kColumnBool:
      case kColumnNumber: case kColumnDecimal: case kColumnReal:
      case kColumnTimestamp:
        break;
      default:
        sql_raise(kUnionErrType);
    }
    if (value_null(in, from)) {
      union_column_null(out, to);
      continue;
    }
    to.null_flag = 0;
    switch (type) {
      case kColumnChar: case kColumnHex: case kColumnLongChar: case kColumnVarchar: {
        if (!is_text(from.desc.type)) {
          union_column_to_text(out, to, second, i, from.desc.type);
          break;
        }
        const uint8_t* value = field_in(in, from);
        const int32_t n = std::min(length, static_cast<int32_t>(from.desc.length));
        std::memcpy(field, value, static_cast<size_t>(n));
        std::memset(field + n, ' ', static_cast<size_t>(length - n));
        break;
      }
      case kColumnInteger: case kColumnTime: case kSqlTypeInternalInt: {
        int32_t v = 0;
        if (convertToInt(second, i, &v) == 0) {
          union_column_null(out, to);
          break;
        }
        integer_store(field, length, v);
        break;
      }
      case kColumnDate: case kSqlTypeInternalDate: {
        const int32_t day = converttodate(second, i);
        if (day <= 0) {
          union_column_null(out, to);
          break;
        }
        integer_store(field, length, day);
        break;
      }
      case kColumnBit: case kColumnBool: {
        const int bit = converttobit(second, i);
        if ((bit != 0 && bit != 1) || length < 1) {
          union_column_null(out, to);
          break;
        }
        field[0] = bit != 0 ? '1' : '0';
        break;
      }
      case kColumnNumber: case kColumnDecimal: {
        double x = 0;
        RealFieldAttrs attrs{to.desc.precision, to.desc.scale, length, (to.desc.flags & kColumnFlagUnsigned) != 0};
        // A value the column cannot hold is no value of it.
        if (value_get_real(second, i, &x) != 0 || field_encode_real(attrs, field, x, type == kColumnDecimal) != 0)
          union_column_null(out, to);
        break;
      }
      case kColumnReal: {
        double x = 0;
        if (value_get_real(second, i, &x) != 0 || length < static_cast<int32_t>(sizeof x)) {
          union_column_null(out, to);
          break;
        }
        std::memcpy(field, &x, sizeof x);
        break;
      }
      case kColumnTimestamp: {
        if (length < 6) sql_raise(kUnionErrType);
        int_to_be48(field, static_cast<uint64_t>(value_get_timestamp(second, i)));
        break;
      }
      default:
        sql_raise(kUnionErrType);
    }
  }
}

void union_state_release(ParseNode* node) {
  if (node->kind != NODE_UNION) return;
  delete static_cast<UnionSeen*>(node->work);
  node->work = nullptr;
}

StatusCode execUnion(ParseNode* node) {
  ParseNode* first = node->left;
  ParseNode* second = node->right;
  if (first == nullptr || second == nullptr) sql_raise(kUnionErrBadState);
  if (node->binding == nullptr && node->value != kUnionNotStarted) {
    // Started again: both queries from their first rows, nothing delivered.
    node->value = kUnionNotStarted;
    first->binding = nullptr;
    second->binding = nullptr;
    if (auto* seen = static_cast<UnionSeen*>(node->work)) seen->rows.clear();
  }
  node->binding = node;
  if (node->value < kUnionNotStarted || node->value > kUnionEnded) sql_raise(kUnionErrBadState);
  if (node->value == kUnionNotStarted) node->value = kUnionFirst;
  // Each pass reads one row of a query; a row already delivered is passed
  // over, so the loop ends with the second query.
  while (node->value == kUnionFirst) {
    const StatusCode s = first->evaluate(first);
    if (s != 0) {
      if (!status_is_end_of_data(s)) return s;
      node->value = kUnionSecond;
      break;
    }
    const RowSet* in = result_of(first);
    if (in == nullptr) sql_raise(kUnionErrFirstQuery);
    if (result_of(node) == nullptr) {
      RowSet* rs = sql_colset_new(node);
      rowset_adopt_columns(rs, in);
      node->result = rs;
    }
    first_row_copy(result_of(node), in);
    if (row_is_new(node)) return 0;
  }
  if (node->value == kUnionEnded) return static_cast<StatusCode>(node->aux);
  for (;;) {
    const StatusCode s = second->evaluate(second);
    if (s != 0) {
      if (status_is_end_of_data(s)) {
        node->value = kUnionEnded;
        node->aux = s;
      }
      return s;
    }
    const RowSet* in = result_of(second);
    if (in == nullptr) sql_raise(kUnionErrSecondQuery);
    if (result_of(node) == nullptr) {
      RowSet* rs = sql_colset_new(node);
      rowset_adopt_columns(rs, in);
      node->result = rs;
    }
    const RowSet* first_rs = result_of(first);
    if (first_rs != nullptr && first_rs->column_slots != in->column_slots) sql_raise(kUnionErrColumnCount);
    if (rowset_column_count(in) < rowset_column_count(result_of(node))) sql_raise(kUnionErrColumnCount);
    if (columns_all(first, second, column_types_compatible) == 0) sql_raise(kUnionErrColumnTypes);
    if (columns_all(node, second, column_same_place) == 0 && sql_current_root != nullptr &&
        sql_current_root->value != kSqlFormatNoRows)
      sql_current_root->value = kSqlFormatUnchosen;  // the root chooses its output format again
    union_row_convert(node, second);
    if (row_is_new(node)) return 0;
  }
}

}  // namespace vorn
