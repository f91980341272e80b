// Executing and fetching a prepared statement (see execute.h).
#include "sql/stmt/execute.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "sql/ddl/prepare.h"
#include "sql/exec/dml.h"
#include "sql/exec/exec.h"
#include "sql/exec/node_state.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_dates.h"

namespace vorn {

namespace {

constexpr int32_t kKindQuery = 5;

bool is_dml_step(int32_t kind) { return kind >= kDmlStepInsertColumns && kind <= kDmlStepDeleteWhere; }

// Runs work for the statement with its root as the current root and scope;
// 0 or kSqlExecuteRaised.
template <class Work>
StatusCode run_protected(SqlStatement* statement, Work&& work) {
  ParseNode* saved_root = sql_current_root;
  ParseNode* saved_scope = sql_current_scope;
  sql_current_root = statement->parse.root;
  sql_current_scope = statement->parse.root;
  const int number = sql_protected(statement, work);
  sql_current_root = saved_root;
  sql_current_scope = saved_scope;
  return number == 0 ? 0 : kSqlExecuteRaised;
}

SqlStatement* prepared(const SqlCursor* cursor) {
  if (cursor == nullptr || cursor->statement == nullptr || cursor->statement->parse.root == nullptr) return nullptr;
  return cursor->statement;
}

// ---- Parameter values ----------------------------------------------------------------------

// The largest scale of a caller's decimal: 10^18 still fits 64 bits.
constexpr int32_t kDecimalScaleMax = 18;

const char* value_kind_name(SqlValueKind kind) {
  switch (kind) {
    case kSqlValueNull:
      return "NULL";
    case kSqlValueInteger:
      return "an integer";
    case kSqlValueDecimal:
      return "a decimal";
    case kSqlValueText:
      return "a text";
    case kSqlValueDate:
      return "a date";
  }
  return "an unknown kind of value";
}

// Whether a column of type takes a caller's value of kind; raises 159 for
// a type that takes no caller's value at all.
bool type_takes(uint8_t type, SqlValueKind kind) {
  switch (type) {
    case kColumnChar:
    case kColumnLongChar:
    case kColumnVarchar:
      return kind == kSqlValueText;
    case kColumnInteger:
    case kSqlTypeInternalInt:
    case kColumnBit:
    case kColumnBool:
      return kind == kSqlValueInteger;
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal:
      return kind == kSqlValueInteger || kind == kSqlValueDecimal;
    case kColumnDate:
    case kColumnBcdDate:
    case kColumnBcdDate3:
      return kind == kSqlValueDate;
    default:
      sql_throw(kSqlErrParamTypeUnsupported, nullptr);
  }
}

[[noreturn]] void refuse(int number, int32_t parameter, const ColumnDesc& c, const char* why) {
  char text[160];
  std::snprintf(text, sizeof text, "parameter %d (type %d, %d bytes): %s", static_cast<int>(parameter), c.type,
                c.length, why);
  sql_throw(number, text);
}

// The caller's value as the text the value conversions read: an integer's
// or a decimal's digits (with the point), or the text itself. A decimal
// loses only trailing zeros of its fraction; one with more decimals than a
// scaled column keeps is refused rather than rounded.
std::string value_as_text(const SqlValue& value, const ColumnDesc& c, int32_t parameter) {
  if (value.kind == kSqlValueText) return std::string(value.text != nullptr ? value.text : "", value.length);
  if (value.kind == kSqlValueInteger) return std::to_string(value.integer);
  if (value.scale < 0 || value.scale > kDecimalScaleMax)
    refuse(kSqlErrParamWrongType, parameter, c, "a scale outside 0 to 18");
  int64_t digits = value.integer;
  int32_t scale = value.scale;
  while (scale > 0 && digits % 10 == 0) {
    digits /= 10;
    --scale;
  }
  if (c.type != kColumnReal && scale > c.scale)
    refuse(kSqlErrParamWrongType, parameter, c, "more decimals than the column keeps");
  // The magnitude's digits, then the point scale places from the right.
  const uint64_t magnitude = digits < 0 ? 0 - static_cast<uint64_t>(digits) : static_cast<uint64_t>(digits);
  std::string text = std::to_string(magnitude);
  if (scale > 0) {
    if (static_cast<int32_t>(text.size()) <= scale) text.insert(0, static_cast<size_t>(scale) + 1 - text.size(), '0');
    text.insert(text.size() - static_cast<size_t>(scale), 1, '.');
  }
  return digits < 0 ? "-" + text : text;
}

// Stores value into the parameter node (its value row set shaped as the
// column the binder tied it to); raises as sql_set_parameter says, leaving
// the node without a value.
void parameter_store(ParseNode* node, int32_t parameter, const SqlValue& value) {
  const auto* column = reinterpret_cast<const RowSetColumn*>(node->right);
  if (column == nullptr) sql_throw(kSqlErrParamTypeUnknown, "no column gives the parameter a type");
  const ColumnDesc& c = column->desc;
  if (value.kind != kSqlValueNull && !type_takes(c.type, value.kind)) {
    char why[80];
    std::snprintf(why, sizeof why, "%s does not stand for this type", value_kind_name(value.kind));
    refuse(kSqlErrParamWrongType, parameter, c, why);
  }
  if (value.kind == kSqlValueText && value.length > static_cast<size_t>(INT16_MAX))
    refuse(kSqlErrParamWrongType, parameter, c, "the text is longer than the column");
  if (value.kind == kSqlValueDate && value.day <= 0) refuse(kSqlErrParamBadDate, parameter, c, "no date");

  // The caller's value as a one-column row set of its own kind, read by the
  // same conversion that stores a value into a row's column.
  uint8_t day_bytes[4] = {};
  std::string text;
  RowSetColumn source_column{};
  RowSet source{};
  source.columns = &source_column;
  source.column_slots = 2;
  switch (value.kind) {
    case kSqlValueNull:
      source_column.desc.type = kSqlTypeNoValue;
      source_column.null_flag = 1;
      break;
    case kSqlValueDate:
      put_be(day_bytes, static_cast<uint32_t>(value.day), 4);
      source_column.desc.type = kSqlTypeInternalDate;
      source_column.desc.length = 4;
      source.row = day_bytes;
      break;
    default:
      text = value_as_text(value, c, parameter);
      source_column.desc.type = kColumnChar;
      source_column.desc.length = static_cast<int16_t>(text.size());
      source.row = reinterpret_cast<uint8_t*>(text.data());
      break;
  }
  source.row_length = source_column.desc.length;
  ParseNode source_node{};
  source_node.kind = NODE_PARAMETER;
  source_node.result = &source;

  auto* rs = static_cast<RowSet*>(node->result);
  if (rs == nullptr) {
    rs = value_rowset_new(node, c.type, c.length);
    ColumnDesc& d = rs->columns[0].desc;
    d.precision = c.precision;
    d.scale = c.scale;
    d.flags = c.flags;
    d.occurs = c.occurs;
  }
  const int r = dml_assign_from(rs, rs->row, &source_node, 0, 0);
  if (r == kDmlAssigned) return;
  if (r == kDmlNoNull) {
    // The value lives in memory, where the flag alone marks a NULL of a type
    // whose bytes have no NULL form; a column it is stored into refuses it.
    rs->columns[0].null_flag = 1;
    return;
  }
  rowset_free(rs);
  node->result = nullptr;
  switch (r) {
    case kDmlBadDate:
      refuse(kSqlErrParamBadDate, parameter, c, "the day is no date of the column's form");
    case kDmlTooLong:
      refuse(kSqlErrParamWrongType, parameter, c, "the text is longer than the column");
    case kDmlNoValue:
      sql_throw(kSqlErrParamTypeUnsupported, nullptr);
    default:
      refuse(kSqlErrParamWrongType, parameter, c, "the value does not fit the column");
  }
}

// Sets every node of parameter number under root (a parameter written once
// may have copies the planner made, each in a slot of its own).
void parameter_set(ParseNode* root, int32_t number, const SqlValue& value) {
  ParseNode** slots = sql_parameter_table(root);
  bool found = false;
  for (int i = 0; slots != nullptr && number >= 1 && i < kParameterSlots; ++i) {
    ParseNode* node = slots[i];
    if (node == nullptr || node->kind != NODE_PARAMETER || node->value != number - 1) continue;
    parameter_store(node, number, value);
    found = true;
  }
  if (!found) {
    char text[64];
    std::snprintf(text, sizeof text, "the statement has no parameter %d", static_cast<int>(number));
    sql_throw(kSqlErrParamNotFound, text);
  }
}

}  // namespace

SqlValue sql_value_null() { return SqlValue{kSqlValueNull, 0, 0, nullptr, 0, 0}; }
SqlValue sql_value_integer(int64_t n) { return SqlValue{kSqlValueInteger, 0, n, nullptr, 0, 0}; }
SqlValue sql_value_decimal(int64_t digits, int32_t scale) {
  return SqlValue{kSqlValueDecimal, scale, digits, nullptr, 0, 0};
}
SqlValue sql_value_text(const char* text) {
  return SqlValue{kSqlValueText, 0, 0, text, text != nullptr ? std::strlen(text) : 0, 0};
}
SqlValue sql_value_date(int32_t year, int32_t month, int32_t day) {
  int32_t jdn = 0;
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
    jdn = julian_day(day, month, year);
    // A day past the month's end lands in the next month.
    if (date_month(jdn) != month || date_day_of_month(jdn) != day || date_year(jdn) != year) jdn = 0;
  }
  return SqlValue{kSqlValueDate, 0, 0, nullptr, 0, jdn};
}

StatusCode sql_set_parameter(SqlCursor* cursor, int32_t number, const SqlValue& value) {
  SqlStatement* statement = prepared(cursor);
  if (statement == nullptr) return kSqlExecuteNothing;
  ParseNode* root = statement->parse.root;
  return run_protected(statement, [&] { parameter_set(root, number, value); });
}

StatusCode sql_execute(SqlCursor* cursor) {
  SqlStatement* statement = prepared(cursor);
  if (statement == nullptr) return kSqlExecuteNothing;
  const int32_t kind = statement->parse.kind;
  if (kind == kKindQuery) {
    // Run again: the next fetch starts from the first row, over the rows the
    // tables hold now. The parameters' values are the caller's for this run.
    if (statement->query_fetched == 0) return 0;
    statement->query_fetched = 0;
    ParseNode* root = statement->parse.root;
    return run_protected(statement, [&] { node_state_release(root); });
  }
  if (is_dml_step(kind)) {
    statement->rows_changed = 0;
    ParseNode* root = statement->parse.root;
    return run_protected(statement, [&] { statement->rows_changed = dml_execute(root, kind); });
  }
  // A data-definition step raises to its own statement like any other (a
  // file put at a new table's name, a tablespace folder that cannot be
  // made): the statement fails, and the caller goes on.
  StatusCode s = 0;
  if (sql_protected(statement, [&] { s = sql_execute_ddl(cursor); }) != 0) return kSqlExecuteRaised;
  return s == kSqlFunctionNotSupported ? kSqlExecuteNothing : s;
}

StatusCode sql_fetch(SqlCursor* cursor) {
  SqlStatement* statement = prepared(cursor);
  if (statement == nullptr || statement->parse.kind != kKindQuery) return kSqlExecuteNothing;
  ParseNode* root = statement->parse.root;
  if (root->result == nullptr || root->evaluate == nullptr) return kSqlExecuteNothing;
  StatusCode status = 0;
  statement->query_fetched = 1;
  const StatusCode raised = run_protected(statement, [&] { status = root->evaluate(root); });
  return raised != 0 ? raised : status;
}

const RowSet* sql_output_format(const SqlCursor* cursor) {
  const SqlStatement* statement = prepared(cursor);
  if (statement == nullptr || statement->parse.kind != kKindQuery) return nullptr;
  return static_cast<const RowSet*>(statement->parse.root->result);
}

int32_t sql_output_column_count(const SqlCursor* cursor) {
  const RowSet* rs = sql_output_format(cursor);
  return rs != nullptr ? rowset_column_count(rs) : 0;
}

bool sql_output_column(const SqlCursor* cursor, int32_t i, SqlColumnInfo* out) {
  const RowSet* rs = sql_output_format(cursor);
  if (rs == nullptr || i < 0 || i >= rowset_column_count(rs)) return false;
  const ColumnDesc& c = rs->columns[i].desc;
  *out = SqlColumnInfo{column_name(&c), c.type, c.length, c.position};
  return true;
}

}  // namespace vorn
