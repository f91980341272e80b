// Predicates: comparisons, BETWEEN, IN, LIKE, IS NULL, EXISTS, the
// comparisons with a sub-query and the connectives.
//
// State kept between evaluations, all in the node's truth record:
//   - the operator and operand-order byte, written once;
//   - for IN, ALL, SOME and ANY over a sub-query and for a comparison with a
//     sub-query: an operator of 0 means no row of the query has been seen
//     yet, so no governing operand has been chosen (a query may give its
//     first row only on a later evaluation);
//   - a comparison with a sub-query is settled (its query checked to give
//     one row and standing on that row) when its binding is its own truth
//     record; binding an expression to a row source overwrites the binding,
//     which only makes the check run again.
#include "sql/exec/predicates.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/files/options.h"
#include "runtime/time/clock.h"
#include "sql/exec/node_state.h"
#include "sql/exec/values.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_dates.h"
#include "storage/field/vdb_field.h"
#include "storage/field/vdb_value.h"

namespace vorn {

namespace {

RowSet* result_of(const ParseNode* node) { return node != nullptr ? static_cast<RowSet*>(node->result) : nullptr; }

// The operand's one column; raises error unless its result has exactly one.
const RowSetColumn* single_column(const ParseNode* node, int error) {
  const RowSet* rs = result_of(node);
  if (rs == nullptr || rowset_column_count(rs) != 1) sql_raise(error);
  return &rs->columns[0];
}

uint8_t operand_type(const ParseNode* node) { return single_column(node, kSqlErrCompareColumns)->desc.type; }

bool operand_null(const ParseNode* node) {
  const RowSet* rs = result_of(node);
  return rs != nullptr && rowset_column_count(rs) > 0 && rs->columns[0].null_flag != 0;
}

// The field of the first column of a row set. A column that does not lie
// inside its row is refused as an operand that gives no column.
struct Operand {
  const uint8_t* row;
  const RowSetColumn* column;
  const uint8_t* bytes;
  int32_t length;
};
Operand rowset_field(const RowSet* rs) {
  if (rs == nullptr || rowset_column_count(rs) < 1) sql_raise(kSqlErrCompareColumns);
  const RowSetColumn* c = &rs->columns[0];
  const int32_t length = c->desc.length;
  if (length < 0 || static_cast<int32_t>(c->desc.position) + length > rs->row_length ||
      (rs->row == nullptr && length > 0))
    sql_raise(kSqlErrCompareColumns);
  return {rs->row, c, rs->row != nullptr ? rs->row + c->desc.position : nullptr, length};
}
Operand operand_field(const ParseNode* node) { return rowset_field(result_of(node)); }

bool is_text_type(uint8_t type) { return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar; }

uint8_t rank_of(uint8_t type) {
  if (type >= kSqlTypeCodes) sql_raise(kSqlErrCompareType3);
  return type_rank[type];
}

// True when other governs instead of first: its type ranks higher, or as
// high when ties go to it.
bool other_governs(const ParseNode* first, const ParseNode* other, bool ties_to_other) {
  const uint8_t f = rank_of(operand_type(first));
  const uint8_t o = rank_of(operand_type(other));
  return ties_to_other ? o >= f : o > f;
}

TruthRecord* truth_record_new(ParseNode* node, int32_t op, bool exchanged) {
  auto* record = static_cast<TruthRecord*>(xmalloc(sizeof(TruthRecord)));
  std::memset(static_cast<void*>(record), 0, sizeof(TruthRecord));
  record->op = op;
  record->order = exchanged ? 1 : 0;
  record->truth = kSqlTruthUnknown;
  node->result = record;
  // A node kind whose result is not released with the tree (the comparison
  // with a sub-query) leaves its record to a row set of the current scope,
  // which goes with the statement and frees its key buffer.
  if ((node_kind_info(node->kind).flags & kNodeResultBlock) == 0) {
    RowSet* holder = sql_colset_new(node);
    holder->key_buffer = reinterpret_cast<uint8_t*>(record);
  }
  return record;
}

// The truth word of an operand of a connective: TRUE, FALSE or UNKNOWN.
// Any other word (an ordering code, no record) is refused as NOT refuses it,
// rather than passed on as an outcome no consumer knows.
int32_t operand_truth(const ParseNode* node) {
  const TruthRecord* record = node_truth(node);
  if (record == nullptr || record->truth < kSqlTruthTrue || record->truth > kSqlTruthUnknown)
    sql_raise(kSqlErrNotUnknownResult);
  return record->truth;
}

int32_t negate(int32_t truth) {
  switch (truth) {
    case kSqlTruthTrue:
      return kSqlTruthFalse;
    case kSqlTruthFalse:
      return kSqlTruthTrue;
    case kSqlTruthUnknown:
      return kSqlTruthUnknown;
    default:
      sql_raise(kSqlErrNotUnknownResult);
  }
}

bool known_operator(int32_t op) {
  return op == kSqlOpEqual || op == kTokLess || op == kTokGreater || op == kTokLessEqual || op == kTokGreaterEqual ||
         op == kTokNotEqual || op == kSqlOpThreeWay;
}

// The outcome of op for r, the sign of a - b.
int32_t outcome(int r, int32_t op) {
  bool holds = false;
  switch (op) {
    case kSqlOpEqual:
      holds = r == 0;
      break;
    case kTokLess:
      holds = r < 0;
      break;
    case kTokGreater:
      holds = r > 0;
      break;
    case kTokLessEqual:
      holds = r <= 0;
      break;
    case kTokGreaterEqual:
      holds = r >= 0;
      break;
    case kTokNotEqual:
      holds = r != 0;
      break;
    case kSqlOpThreeWay:
      return r < 0 ? kSqlOrderLess : r > 0 ? kSqlOrderGreater : kSqlOrderEqual;
    default:
      sql_raise(kSqlErrCompareOperator);
  }
  return holds ? kSqlTruthTrue : kSqlTruthFalse;
}

template <class T>
int sign_of(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// A text operand as a terminated copy (it is blank-padded, not terminated,
// in its row); freed by the caller with xfree.
char* operand_text(const Operand& f) {
  auto* text = static_cast<char*>(xmalloc(static_cast<size_t>(f.length) + 1));
  if (f.length > 0) std::memcpy(text, f.bytes, static_cast<size_t>(f.length));
  text[f.length] = '\0';
  return text;
}

int32_t text_as_date(const Operand& f) {
  char* text = operand_text(f);
  const int32_t jdn = parse_date_text(text);
  xfree(text);
  return jdn;
}
int32_t text_as_time(const Operand& f) {
  char* text = operand_text(f);
  const int32_t seconds = parse_time_text(text);
  xfree(text);
  return seconds;
}

// A day number of b for a comparison with a date: -1 when it has none.
// with_text: a text is read as a date. unknown_type: the error for a type
// that holds no day number.
int64_t day_number_of(const ParseNode* b, bool with_text, int unknown_type) {
  const Operand f = operand_field(b);
  const uint8_t type = f.column->desc.type;
  if (with_text && is_text_type(type)) {
    if (f.column->null_flag != 0) return -1;
    const int32_t jdn = text_as_date(f);
    return jdn == 0 ? -1 : jdn;
  }
  switch (type) {
    case kColumnInteger:
    case kSqlTypeInternalDate:
    case kSqlTypeInternalInt:
      if (f.column->null_flag != 0 || f.length <= 0) return -1;
      return field_get_binary(f.row, &f.column->desc);
    case kColumnDate: {
      uint32_t day = 0;
      return field_decode_binary(f.row, &f.column->desc, &day) != 0 ? -1 : static_cast<int64_t>(day);
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      int32_t jdn = 0;
      return field_decode_bcd_date(f.row, &jdn, &f.column->desc) < 0 ? -1 : jdn;
    }
    default:
      sql_raise(unknown_type);
  }
}

bool is_order_relation(int32_t op) {
  return op == kTokLess || op == kTokGreater || op == kTokLessEqual || op == kTokGreaterEqual;
}

// The value in the first column of a row set whose field is a 4-byte binary
// integer (most significant byte first) inside its row.
int32_t int32_value(const RowSet* rs) { return static_cast<int32_t>(read_be32(rs->row + rs->columns[0].desc.position)); }

// The value of an operand that is a 4-byte binary integer (a stored INTEGER
// or the engine's own integer), read as the integer comparison below reads
// it; false for any other operand, which takes the general road.
bool binary_int32(const ParseNode* node, int32_t* value) {
  const RowSet* rs = result_of(node);
  if (rs == nullptr || rs->column_slots < 2 || rs->row == nullptr) return false;
  const ColumnDesc& d = rs->columns[0].desc;
  if ((d.type != kColumnInteger && d.type != kSqlTypeInternalInt) || d.length != 4 ||
      static_cast<int32_t>(d.position) + 4 > rs->row_length)
    return false;
  *value = int32_value(rs);
  return true;
}

// A comparison of a column of 4-byte binary integers with an integer
// literal, both evaluated once (the literal's value never changes, the
// column's type is fixed when its result is made).
bool column_with_literal(const ParseNode* node) {
  const ParseNode* left = node->left;
  const ParseNode* right = node->right;
  const bool column_left = left->evaluate == execColumn && right->evaluate == execInteger;
  const bool column_right = right->evaluate == execColumn && left->evaluate == execInteger;
  int32_t value = 0;
  return (column_left || column_right) && binary_int32(left, &value) && binary_int32(right, &value);
}

// The outcome of a op b in a's type (compare_values without the store).
int32_t compare_in_type(ParseNode* a, ParseNode* b, int32_t op) {
  // Two binary integers, the commonest pair, compare without conversions.
  if (int32_t x = 0, y = 0; binary_int32(a, &x) && binary_int32(b, &y)) return outcome(sign_of(x, y), op);
  if (!known_operator(op)) sql_raise(kSqlErrCompareOperator);
  const Operand fa = operand_field(a);
  const uint8_t type = fa.column->desc.type;
  switch (type) {
    case kColumnChar:
    case kColumnHex:
    case kColumnLongChar:
    case kColumnVarchar: {
      const Operand fb = operand_field(b);
      if (!is_text_type(fb.column->desc.type)) sql_raise(kSqlErrCompareChar);
      if (field_all_ff(fa.row, fa.column) || field_all_ff(fb.row, fb.column)) return kSqlTruthUnknown;
      return outcome(compare_blank_padded(fa.bytes, fb.bytes, fa.length, fb.length), op);
    }
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal:
    case kColumnTimestamp: {
      double x = 0;
      double y = 0;
      if (value_get_real(a, 0, &x) != 0) return kSqlTruthUnknown;
      const Operand fb = operand_field(b);
      if (type == kColumnTimestamp && is_text_type(fb.column->desc.type)) {
        // A timestamp compared with a text reads the text as a timestamp,
        // not as a number (which would stop at the year).
        const int64_t ms = parse_timestamp(reinterpret_cast<const char*>(fb.bytes), static_cast<size_t>(fb.length));
        if (ms == 0) return kSqlTruthUnknown;
        y = static_cast<double>(ms);
      } else if (value_get_real(b, 0, &y) != 0) {
        return kSqlTruthUnknown;
      }
      return outcome(sign_of(x, y), op);
    }
    case kColumnInteger:
    case kColumnTime:
    case kSqlTypeInternalDate:
    case kSqlTypeInternalInt: {
      if (fa.length <= 0) return kSqlTruthUnknown;
      // A time or a computed date has a stored NULL form (all 0xFF; a date
      // also all blanks or zeros). A binary integer has none: all its bytes
      // 0xFF is -1, and only its NULL flag makes it NULL.
      if ((type == kColumnTime || type == kSqlTypeInternalDate) && field_all_ff(fa.row, fa.column))
        return kSqlTruthUnknown;
      if (type == kSqlTypeInternalDate && field_blank_or_null(fa.bytes, fa.length)) return kSqlTruthUnknown;
      const auto x = static_cast<int32_t>(field_get_binary(fa.row, &fa.column->desc));
      const Operand fb = operand_field(b);
      int32_t y = -1;
      if (type == kColumnTime && is_text_type(fb.column->desc.type)) {
        y = text_as_time(fb);
        // A text that is no time of day has no value as one.
        if (y < 0) return kSqlTruthUnknown;
      } else if (type == kSqlTypeInternalDate && is_text_type(fb.column->desc.type)) {
        // A computed date compared with a text reads the text as a date, as a
        // stored DATE does; a text that is no date has no value as one.
        y = text_as_date(fb);
        if (y == 0) return kSqlTruthUnknown;
      } else if (is_text_type(fb.column->desc.type)) {
        // A text whose digits pass the 32-bit range lies above or below
        // every value a lies in; it is never wrapped into that range.
        const DecimalRange range = text_read_int(fb.bytes, fb.length, &y);
        if (range == DecimalRange::kAbove) return outcome(-1, op);
        if (range == DecimalRange::kBelow) return outcome(1, op);
      } else if (convertToInt(b, 0, &y) == 0) {
        y = -1;
      }
      return outcome(sign_of(x, y), op);
    }
    case kColumnDate: {
      uint32_t day = 0;
      if (field_decode_binary(fa.row, &fa.column->desc, &day) != 0) return kSqlTruthUnknown;
      const int64_t other = day_number_of(b, true, kSqlErrCompareType1);
      if (other < 0) return kSqlTruthUnknown;
      return outcome(sign_of<int64_t>(day, other), op);
    }
    case kColumnBit:
    case kColumnBool: {
      if (is_order_relation(op)) sql_raise(kSqlErrBitOperator);
      const int x = converttobit(a, 0);
      const int y = converttobit(b, 0);
      if (x == kTruthNeither || y == kTruthNeither) return kSqlTruthUnknown;
      if (op == kSqlOpThreeWay) return x == y ? kSqlOrderEqual : kSqlTruthUnknown;
      return outcome(sign_of(x, y), op);
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      int32_t jdn = 0;
      if (field_decode_bcd_date(fa.row, &jdn, &fa.column->desc) < 0) return kSqlTruthUnknown;
      const int64_t other = day_number_of(b, false, kSqlErrCompareType2);
      if (other < 0) return kSqlTruthUnknown;
      return outcome(sign_of<int64_t>(jdn, other), op);
    }
    default:
      sql_raise(kSqlErrCompareType3);
  }
}

// The truth of a op b, UNKNOWN when either is NULL. order set: b governs.
int32_t compare_pair(ParseNode* a, ParseNode* b, int32_t op, bool b_governs) {
  if (operand_null(a) || operand_null(b)) return kSqlTruthUnknown;
  return b_governs ? compare_in_type(b, a, op) : compare_in_type(a, b, op);
}

// Evaluates first, then second; the first non-zero status, or 0.
StatusCode evaluate_both(ParseNode* first, ParseNode* second) {
  const StatusCode status = first->evaluate(first);
  return status != 0 ? status : second->evaluate(second);
}

// Reads the query on to the end of its pass. Returns 0 at the end, or the
// error status that stopped it.
StatusCode drain(ParseNode* query) {
  const StatusCode status = eval_until_status(query);
  return status_is_end_of_data(status) ? 0 : status;
}

// ---- LIKE ------------------------------------------------------------------------------

// The end of a bracketed set starting at p[i] == '[' (the position after its
// closing ']'), read as the matcher reads it: an optional negation, a ']'
// first is a member. n when the set is not closed.
int32_t set_end(const uint8_t* p, int32_t i, int32_t n) {
  int32_t j = i + 1;
  if (j < n && (p[j] == '^' || p[j] == '!')) ++j;
  if (j < n && p[j] == ']') ++j;
  while (j < n && p[j] != ']') ++j;
  return j < n ? j + 1 : n;
}

// The pattern rewritten for glob_match with each escaped character made
// literal: an escaped '%', '_' or '[' becomes a one-member set, any other
// escaped character stands for itself. Sets are copied as they are (an
// escape inside brackets is a member). Returns the length written to out
// (room for 3 bytes per pattern byte), or -1 when the pattern ends in an
// escape character that escapes nothing.
int32_t like_pattern_rewrite(const uint8_t* p, int32_t n, int escape, char* out) {
  int32_t k = 0;
  for (int32_t i = 0; i < n;) {
    const uint8_t c = p[i];
    if (escape != 0 && c == escape) {
      if (i + 1 >= n) return -1;
      const uint8_t literal = p[i + 1];
      if (literal == '%' || literal == '_' || literal == '[') {
        out[k++] = '[';
        out[k++] = static_cast<char>(literal);
        out[k++] = ']';
      } else {
        out[k++] = static_cast<char>(literal);
      }
      i += 2;
    } else if (c == '[') {
      const int32_t end = set_end(p, i, n);
      std::memcpy(out + k, p + i, static_cast<size_t>(end - i));
      k += end - i;
      i = end;
    } else {
      out[k++] = static_cast<char>(c);
      ++i;
    }
  }
  return k;
}

// The pattern's length without its trailing blanks; a blank that an escape
// character makes literal stays.
int32_t like_pattern_length(const uint8_t* p, int32_t n, int escape) {
  int32_t end = n;
  while (end > 0 && p[end - 1] == ' ') --end;
  if (end < n && escape != 0 && escape != ' ') {
    int32_t run = 0;
    while (end - run > 0 && p[end - run - 1] == escape) ++run;
    if (run % 2 == 1) ++end;
  }
  return end;
}

int like_escape_of(const ParseNode* node) {
  if (node == nullptr || node->kind != NODE_LIKE) return 0;
  return static_cast<int>(*static_cast<const int64_t*>(node_extra(node)) & 0xFF);
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------------------

void compare_values(ParseNode* node, ParseNode* a, ParseNode* b, int32_t op) {
  const int32_t truth = compare_in_type(a, b, op);
  node_truth(node)->truth = truth;
}

int32_t operator_mirror(int32_t op) {
  switch (op) {
    case kTokLess:
      return kTokGreater;
    case kTokGreater:
      return kTokLess;
    case kTokLessEqual:
      return kTokGreaterEqual;
    case kTokGreaterEqual:
      return kTokLessEqual;
    case kSqlOpEqual:
    case kTokNotEqual:
    case kSqlOpThreeWay:
      return op;
    default:
      sql_raise(kSqlErrMirrorOperator);
  }
}

int32_t truth_not(const ParseNode* node) {
  const TruthRecord* record = node_truth(node);
  if (record == nullptr) sql_raise(kSqlErrNotUnknownResult);
  return negate(record->truth);
}

int either_null(const ParseNode* node) { return operand_null(node->left) || operand_null(node->right) ? 1 : 0; }

int field_all_ff(const uint8_t* row, const RowSetColumn* column) {
  const int32_t length = column->desc.length;
  for (int32_t i = 0; i < length; ++i)
    if (row[column->desc.position + i] != 0xFF) return 0;
  return 1;
}

int32_t like_match_rowsets(ParseNode* node, const RowSet* text, const RowSet* pattern) {
  const Operand x = rowset_field(text);
  const Operand p = rowset_field(pattern);
  const int escape = like_escape_of(node);
  const int32_t n = like_pattern_length(p.bytes, p.length, escape);
  // Escaped '%', '_' and '[' take three bytes in the rewritten pattern.
  auto* rewritten = static_cast<char*>(xmalloc(static_cast<size_t>(n) * 3 + 1));
  const int32_t k = like_pattern_rewrite(p.bytes, n, escape, rewritten);
  // An empty value may have no row buffer; it is still a text to match. A
  // pattern ending in an escape that escapes nothing matches nothing.
  const char* value = x.bytes != nullptr ? reinterpret_cast<const char*>(x.bytes) : "";
  const int matched = k < 0 ? 0 : glob_match(value, value + x.length, rewritten, rewritten + k, 0, "%_^");
  xfree(rewritten);
  const int32_t truth = matched == 1 ? kSqlTruthTrue : kSqlTruthFalse;
  if (TruthRecord* record = node_truth(node); record != nullptr) record->truth = truth;
  return truth;
}

// ---- Comparisons ---------------------------------------------------------------------------

StatusCode execCompare(ParseNode* node) {
  ParseNode* left = node->left;
  ParseNode* right = node->right;
  StatusCode status = evaluate_both(left, right);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) {
    operands_check(node);
    const bool right_governs = other_governs(left, right, false);
    record = truth_record_new(node, right_governs ? operator_mirror(node->value) : node->value, right_governs);
    if (column_with_literal(node)) node->evaluate = execCompareColumnLiteral;
  }
  record->truth = compare_pair(left, right, record->op, record->order != 0);
  return 0;
}

StatusCode execCompareColumnLiteral(ParseNode* node) {
  const bool column_left = node->left->evaluate == execColumn;
  ParseNode* column = column_left ? node->left : node->right;
  const RowSet* literal = result_of(column_left ? node->right : node->left);
  TruthRecord* record = node_truth(node);
  // The results the first evaluation checked stay with the tree; should one
  // be gone, the general road makes it again.
  if (record == nullptr || result_of(column) == nullptr || literal == nullptr) {
    node->evaluate = execCompare;
    return execCompare(node);
  }
  column_refresh(column);
  if (operand_null(column)) {
    record->truth = kSqlTruthUnknown;
    return 0;
  }
  // Both are 4-byte binary integers, compared as signed numbers in the order
  // of the governing operand, whose operator the record holds.
  const int32_t x = int32_value(result_of(column));
  const int32_t y = int32_value(literal);
  const bool literal_governs = (record->order != 0) == column_left;
  record->truth = literal_governs ? outcome(sign_of(y, x), record->op) : outcome(sign_of(x, y), record->op);
  return 0;
}

StatusCode execCompareQuery(ParseNode* node) {
  ParseNode* query = node->left;
  ParseNode* x = node->right;
  StatusCode status = x->evaluate(x);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record != nullptr && query_restart_if_correlated(query)) {
    // The query's row depends on the enclosing query's row: it is settled
    // again for each one, its governing operand chosen once a row is seen.
    node->binding = nullptr;
    status = query->evaluate(query);
    if (status_is_end_of_data(status)) {
      node->binding = record;
      record->truth = kSqlTruthUnknown;
      return 0;
    }
    if (status != 0) return status;
    if (record->op == 0) {
      operands_check(node);
      const bool query_governs = other_governs(x, query, false);
      record->op = query_governs ? operator_mirror(node->value) : node->value;
      record->order = query_governs ? 0 : 1;
    }
  }
  if (record == nullptr) {
    status = query->evaluate(query);
    if (status_is_end_of_data(status)) {
      // No row: settled as empty (no operator chosen), UNKNOWN for good.
      record = truth_record_new(node, 0, false);
      node->binding = record;
      return 0;
    }
    if (status != 0) return status;
    operands_check(node);
    const bool query_governs = other_governs(x, query, false);
    record = truth_record_new(node, query_governs ? operator_mirror(node->value) : node->value, !query_governs);
  }
  if (record->op == 0) {
    record->truth = kSqlTruthUnknown;
    return 0;
  }
  // Order byte 1: x governs.
  const int32_t truth = compare_pair(query, x, record->op, record->order != 0);
  if (node->binding != record) {
    // The query must end after its one row; then a new pass shows that row
    // again, and the query stays on it.
    status = query->evaluate(query);
    if (status == 0) sql_raise(kSqlErrSubqueryRows);
    if (!status_is_end_of_data(status)) return status;
    status = query->evaluate(query);
    if (status != 0) return status;
    node->binding = record;
  }
  record->truth = truth;
  return 0;
}

// ---- Connectives ---------------------------------------------------------------------------

namespace {

// AND (decisive FALSE) and OR (decisive TRUE). The right operand is tested
// first; the left one is evaluated only when the right one does not decide
// (and once on the first evaluation, so that its result exists).
StatusCode connective(ParseNode* node, int32_t decisive) {
  ParseNode* left = node->left;
  ParseNode* right = node->right;
  StatusCode status = right->evaluate(right);
  if (status != 0) return status;
  bool left_evaluated = false;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) {
    record = truth_record_new(node, node->value, false);
    status = left->evaluate(left);
    if (status != 0) return status;
    left_evaluated = true;
  }
  const int32_t r = operand_truth(right);
  if (r == decisive) {
    record->truth = decisive;
    return 0;
  }
  if (!left_evaluated) {
    status = left->evaluate(left);
    if (status != 0) return status;
  }
  const int32_t l = operand_truth(left);
  if (l == decisive)
    record->truth = decisive;
  else if (l == kSqlTruthUnknown || r == kSqlTruthUnknown)
    record->truth = kSqlTruthUnknown;
  else
    record->truth = l;
  return 0;
}

}  // namespace

StatusCode execAnd(ParseNode* node) { return connective(node, kSqlTruthFalse); }
StatusCode execOr(ParseNode* node) { return connective(node, kSqlTruthTrue); }

StatusCode execNot(ParseNode* node) {
  ParseNode* operand = node->right;
  const StatusCode status = operand->evaluate(operand);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) record = truth_record_new(node, node->value, false);
  record->truth = truth_not(operand);
  return 0;
}

// ---- BETWEEN -------------------------------------------------------------------------------

StatusCode execRange(ParseNode* node) {
  ParseNode* low = node->left;
  ParseNode* high = node->right;
  StatusCode status = evaluate_both(low, high);
  if (status != 0) return status;
  if (node_truth(node) == nullptr) {
    single_column(low, kSqlErrCompareColumns);
    single_column(high, kSqlErrCompareColumns);
    truth_record_new(node, 0, false);
  }
  return 0;
}

StatusCode execBetween(ParseNode* node) {
  ParseNode* range = node->left;
  ParseNode* x = node->right;
  StatusCode status = evaluate_both(range, x);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) {
    if (range->kind != NODE_RANGE || node_truth(range) == nullptr) sql_raise(kSqlErrBetweenNoRange);
    const uint8_t x_type = single_column(x, kSqlErrBetweenColumns)->desc.type;
    for (const ParseNode* bound : {range->left, range->right}) {
      const uint8_t type = operand_type(bound);
      if (type != x_type && !checkTypes(type, x_type)) sql_raise(kSqlErrBetweenTypes);
    }
    const bool low_governs = other_governs(x, range->left, false);
    const bool high_governs = other_governs(x, range->right, false);
    record = truth_record_new(node, low_governs ? kTokLessEqual : kTokGreaterEqual, low_governs);
    TruthRecord* upper = node_truth(range);
    upper->op = high_governs ? kTokGreaterEqual : kTokLessEqual;
    upper->order = high_governs ? 1 : 0;
  }
  // x >= low AND x <= high, each test in its governing operand's type and
  // the two joined as AND joins them: a FALSE test decides, even when the
  // other bound is NULL; otherwise a NULL makes the outcome UNKNOWN.
  const TruthRecord* upper = node_truth(range);
  int32_t truth = compare_pair(x, range->left, record->op, record->order != 0);
  if (truth != kSqlTruthFalse) {
    const int32_t high = compare_pair(x, range->right, upper->op, upper->order != 0);
    if (high == kSqlTruthFalse || high == kSqlTruthUnknown) truth = high;
  }
  record->truth = node->value == kSqlNotToken ? negate(truth) : truth;
  return 0;
}

// ---- IN ------------------------------------------------------------------------------------

namespace {

// The values of an IN list of integer literals tested against a column of
// 4-byte binary integers, made at the list's first evaluation and kept with
// the statement (a row set of the current scope holds the block, which the
// node's work names), as native int32 words:
//   word 0      the number of values n
//   words 1-n   the values, ascending, each once
const int32_t* integer_list_of(const ParseNode* node) { return static_cast<const int32_t*>(node->work); }

// Makes the list's sorted values when x (evaluated) is a column of 4-byte
// binary integers and every item an integer literal that a 4-byte integer
// holds (each compared as a signed number whichever operand governs, never
// NULL): true when made. The values are taken from the literals as written,
// so the items themselves are never evaluated: a list of many values makes
// one block, not a result for every item. Any other list keeps the general
// road.
bool integer_list_make(ParseNode* node) {
  ParseNode* x = node->right;
  int32_t value = 0;
  if (sql_current_scope == nullptr || x->evaluate != execColumn || !binary_int32(x, &value)) return false;
  std::vector<int32_t> values;
  for (const ParseNode* cell = node->left; cell != nullptr; cell = cell->left) {
    const ParseNode* item = cell->right;
    if (item == nullptr || item->evaluate != execInteger || item->aux < std::numeric_limits<int32_t>::min() ||
        item->aux > std::numeric_limits<int32_t>::max())
      return false;
    values.push_back(static_cast<int32_t>(item->aux));
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  auto* list = static_cast<int32_t*>(xmalloc(sizeof(int32_t) * (values.size() + 1)));
  list[0] = static_cast<int32_t>(values.size());
  std::copy(values.begin(), values.end(), list + 1);
  sql_colset_new(node)->first_item = list;
  node->work = list;
  return true;
}

}  // namespace

StatusCode execInListIntegers(ParseNode* node) {
  ParseNode* x = node->right;
  TruthRecord* record = node_truth(node);
  const int32_t* list = integer_list_of(node);
  // Should the state the first evaluation made be gone, the general road
  // makes it again.
  if (record == nullptr || list == nullptr || result_of(x) == nullptr) {
    node->evaluate = execInList;
    return execInList(node);
  }
  const StatusCode status = x->evaluate(x);
  if (status != 0) return status;
  int32_t truth = kSqlTruthUnknown;
  if (!operand_null(x)) {
    const int32_t* values = list + 1;
    truth = std::binary_search(values, values + list[0], int32_value(result_of(x))) ? kSqlTruthTrue : kSqlTruthFalse;
  }
  record->truth = node->value == kSqlNotToken ? negate(truth) : truth;
  return 0;
}

StatusCode execInList(ParseNode* node) {
  ParseNode* x = node->right;
  StatusCode status = x->evaluate(x);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr && integer_list_make(node)) {
    truth_record_new(node, kSqlOpEqual, false);
    node->evaluate = execInListIntegers;
    return execInListIntegers(node);
  }
  if (record == nullptr) {
    const uint8_t x_type = single_column(x, kSqlErrInListColumns)->desc.type;
    bool first_item_governs = false;
    for (ParseNode* cell = node->left; cell != nullptr; cell = cell->left) {
      ParseNode* item = cell->right;
      if (item == nullptr) sql_raise(kSqlErrInListColumns);
      status = item->evaluate(item);
      if (status != 0) return status;
      const uint8_t type = single_column(item, kSqlErrInListColumns)->desc.type;
      if (type != x_type && !checkTypes(x_type, type)) sql_raise(kSqlErrInListTypes);
      const bool item_governs = other_governs(x, item, true);
      if (cell->result == nullptr) truth_record_new(cell, kSqlOpEqual, item_governs);
      first_item_governs = item_governs;  // the last cell holds the first written item
    }
    record = truth_record_new(node, kSqlOpEqual, first_item_governs);
  }
  int32_t truth = kSqlTruthFalse;
  if (operand_null(x)) {
    truth = kSqlTruthUnknown;
  } else {
    // The items in chain order (the last written first); a NULL item, or one
    // that has no value in the governing type, leaves the answer UNKNOWN
    // unless another item matches.
    for (ParseNode* cell = node->left; cell != nullptr; cell = cell->left) {
      const TruthRecord* choice = node_truth(cell);
      const int32_t t = compare_pair(x, cell->right, kSqlOpEqual, choice != nullptr && choice->order != 0);
      if (t == kSqlTruthTrue) {
        truth = t;
        break;
      }
      if (t == kSqlTruthUnknown) truth = t;
    }
  }
  record->truth = node->value == kSqlNotToken ? negate(truth) : truth;
  return 0;
}

namespace {

// x op ANY (query) or x op ALL (query), into *truth: ANY is TRUE when a row
// compares TRUE, ALL is FALSE when a row compares FALSE; otherwise a
// comparison that was UNKNOWN (a NULL) makes either UNKNOWN, and else ANY is
// FALSE and ALL TRUE (so also over no rows). The governing operand is chosen
// when the first row is seen: the query when its type ranks higher (or as
// high, with ties_to_query), recorded as order byte 1, with the operator
// mirrored. A pass stopped early is read on to its end. x (the node's right)
// has been evaluated. Returns 0 (with *truth), or an operand's error status.
StatusCode quantified_rows(ParseNode* node, bool any, int32_t op, bool ties_to_query, int32_t* truth) {
  ParseNode* query = node->left;
  ParseNode* x = node->right;
  StatusCode status = 0;
  query_restart_if_correlated(query);
  status = query->evaluate(query);
  if (status != 0 && !status_is_end_of_data(status)) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) record = truth_record_new(node, 0, false);
  const int32_t decisive = any ? kSqlTruthTrue : kSqlTruthFalse;
  *truth = any ? kSqlTruthFalse : kSqlTruthTrue;
  if (status != 0) return 0;
  if (record->op == 0) {
    operands_check(node);
    const bool query_governs = other_governs(x, query, ties_to_query);
    record->op = query_governs ? operator_mirror(op) : op;
    record->order = query_governs ? 1 : 0;
  }
  while (status == 0) {
    const int32_t t = compare_pair(x, query, record->op, record->order != 0);
    if (t == decisive) {
      *truth = t;
      return drain(query);
    }
    if (t == kSqlTruthUnknown) *truth = t;
    status = query->evaluate(query);
  }
  return status_is_end_of_data(status) ? 0 : status;
}

// quantified_rows after the evaluation of x.
StatusCode quantified_compare(ParseNode* node, bool any, int32_t op, bool ties_to_query, int32_t* truth) {
  ParseNode* x = node->right;
  const StatusCode status = x->evaluate(x);
  if (status != 0) return status;
  return quantified_rows(node, any, op, ties_to_query, truth);
}

// ---- IN over a sub-query read once -----------------------------------------------------
//
// A sub-query that reads nothing of an enclosing query gives the same rows
// for every evaluation of the statement: x IN (query) then reads them once,
// at its first evaluation, into a set of keys, and each evaluation looks x
// up there instead of comparing it with every row. A key stands for a value
// as the comparison in the governing operand's type sees it, so that two
// values compare equal exactly when their keys are equal:
//   integers  both operands 4-byte binary integers, compared as signed
//             numbers: the number;
//   texts     both texts, compared blank-padded: the bytes without their
//             trailing blanks (a field all 0xFF has no value);
//   reals     the governing operand a NUMBER, DECIMAL or REAL and the other
//             one of those or an integer, compared as doubles: the double's
//             bits in an order-preserving form (-0 as 0; a NaN, which the
//             comparison finds equal to every value, is kept apart).
// A row or an x that is NULL, or has no value in that type, has no key. The
// outcome is the row-by-row comparison's: FALSE over no rows; TRUE when x's
// key is in the set (or a NaN stands on either side of a row that has a
// value); otherwise UNKNOWN when x or some row had no key, else FALSE. Other
// pairs of types (dates, times, bits, a text compared with a number) keep
// the row-by-row comparison, and so does a correlated sub-query.
//
// The set lives in a row set of the scope (first_item: the InSet, key_buffer:
// the keys, ascending, each once: count 64-bit numbers, or count InKeyRef
// entries followed by the texts' bytes), which the node's work names; the
// release of the node's state for a new run empties it, so the next run
// reads the sub-query again.

enum class InKey : int32_t { kNone = 0, kInteger = 1, kText = 2, kReal = 3 };

// The texts of a sub-query's values beyond what the set's 32-bit offsets
// place: refused as memory the engine cannot have.
constexpr int kSqlErrSetTooLarge = 53;  // "malloc error"

struct InSet {
  int32_t built;       // the sub-query was read
  int32_t row_by_row;  // its values have no keys: the row-by-row comparison
  InKey kind;
  int32_t rows;       // the sub-query gave rows
  int32_t undecided;  // a row had no key
  int32_t nan;        // a row's real was a NaN
  uint64_t count;     // keys in the block
};
// A text key in the block: its bytes at offset after the entries.
struct InKeyRef {
  uint32_t offset;
  uint32_t length;
};

// A value's key: a number (integers, reals) or the bytes of a text (in the
// operand's row, valid until its next evaluation).
struct InKeyValue {
  bool nan;
  uint64_t number;
  const uint8_t* text;
  uint32_t length;
};

bool is_real_key_type(uint8_t type) { return type == kColumnNumber || type == kColumnDecimal || type == kColumnReal; }

// The key kind for x against the query's rows (value: a row's operand).
InKey in_key_kind(const ParseNode* x, const ParseNode* value, bool query_governs) {
  int32_t v = 0;
  if (binary_int32(x, &v) && binary_int32(value, &v)) return InKey::kInteger;
  const uint8_t xt = operand_type(x);
  const uint8_t qt = operand_type(value);
  if (is_text_type(xt) && is_text_type(qt)) return InKey::kText;
  const uint8_t governing = query_governs ? qt : xt;
  const uint8_t other = query_governs ? xt : qt;
  if (is_real_key_type(governing) &&
      (is_real_key_type(other) || other == kColumnInteger || other == kSqlTypeInternalInt))
    return InKey::kReal;
  return InKey::kNone;
}

// The key of an operand's value into *key; false when it has none.
bool in_key_of(ParseNode* operand, InKey kind, InKeyValue* key) {
  *key = InKeyValue{};
  if (operand_null(operand)) return false;
  switch (kind) {
    case InKey::kInteger: {
      int32_t v = 0;
      if (!binary_int32(operand, &v)) return false;
      key->number = static_cast<uint64_t>(static_cast<int64_t>(v));
      return true;
    }
    case InKey::kText: {
      const Operand f = operand_field(operand);
      if (field_all_ff(f.row, f.column) != 0) return false;
      int32_t n = f.length;
      while (n > 0 && f.bytes[n - 1] == ' ') --n;
      key->text = f.bytes;
      key->length = static_cast<uint32_t>(n);
      return true;
    }
    case InKey::kReal: {
      double d = 0;
      if (value_get_real(operand, 0, &d) != 0) return false;
      if (std::isnan(d)) {
        key->nan = true;
        return true;
      }
      if (d == 0) d = 0;  // -0 compares equal to 0
      const uint64_t bits = std::bit_cast<uint64_t>(d);
      key->number = (bits & (uint64_t{1} << 63)) != 0 ? ~bits : bits | (uint64_t{1} << 63);
      return true;
    }
    case InKey::kNone:
      break;
  }
  return false;
}

// Orders two texts as memcmp does, the shorter first on a common start.
bool text_less(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  const int c = std::min(an, bn) > 0 ? std::memcmp(a, b, std::min(an, bn)) : 0;
  return c < 0 || (c == 0 && an < bn);
}

InSet* in_set_of(const ParseNode* node) {
  const auto* holder = static_cast<const RowSet*>(node->work);
  return holder != nullptr ? static_cast<InSet*>(holder->first_item) : nullptr;
}

// Whether x IN (query) reads its sub-query once: the executor's own
// sub-query, reading nothing of an enclosing query.
bool in_set_applies(const ParseNode* query) {
  return query != nullptr && query->kind == NODE_QUERY && query->evaluate == execQuery &&
         scope_has_outer_references(query) == 0;
}

// The keys read, ascending and each once, into the holder's key block.
void in_keys_store(RowSet* holder, InSet* set, std::vector<uint64_t>* numbers, const std::vector<uint8_t>& bytes,
                   std::vector<InKeyRef>* texts) {
  if (set->kind != InKey::kText) {
    std::sort(numbers->begin(), numbers->end());
    numbers->erase(std::unique(numbers->begin(), numbers->end()), numbers->end());
    set->count = numbers->size();
    holder->key_buffer = static_cast<uint8_t*>(xmalloc(sizeof(uint64_t) * (numbers->size() + 1)));
    if (!numbers->empty()) std::memcpy(holder->key_buffer, numbers->data(), sizeof(uint64_t) * numbers->size());
    return;
  }
  const uint8_t* base = bytes.data();
  const auto less = [&](const InKeyRef& a, const InKeyRef& b) {
    return text_less(base + a.offset, a.length, base + b.offset, b.length);
  };
  std::sort(texts->begin(), texts->end(), less);
  texts->erase(std::unique(texts->begin(), texts->end(),
                           [&](const InKeyRef& a, const InKeyRef& b) { return !less(a, b) && !less(b, a); }),
               texts->end());
  size_t total = 0;
  for (const InKeyRef& ref : *texts) total += ref.length;
  holder->key_buffer = static_cast<uint8_t*>(xmalloc(sizeof(InKeyRef) * texts->size() + total + 1));
  auto* refs = reinterpret_cast<InKeyRef*>(holder->key_buffer);
  uint8_t* at = holder->key_buffer + sizeof(InKeyRef) * texts->size();
  uint32_t offset = 0;
  for (size_t i = 0; i < texts->size(); ++i) {
    const InKeyRef& ref = (*texts)[i];
    refs[i] = InKeyRef{offset, ref.length};
    if (ref.length > 0) std::memcpy(at + offset, base + ref.offset, ref.length);
    offset += ref.length;
  }
  set->count = texts->size();
}

// Reads the sub-query's rows into the node's set (x evaluated). Returns 0,
// or the sub-query's error status (the set stays unread and the sub-query
// starts again from its first row next time).
StatusCode in_set_read(ParseNode* node) {
  ParseNode* query = node->left;
  ParseNode* x = node->right;
  auto* holder = static_cast<RowSet*>(node->work);
  if (holder == nullptr) {
    holder = sql_colset_new(node);
    node->work = holder;
  }
  xfree(holder->key_buffer);
  holder->key_buffer = nullptr;
  if (holder->first_item == nullptr) holder->first_item = xmalloc(sizeof(InSet));
  auto* set = static_cast<InSet*>(holder->first_item);
  *set = InSet{};
  TruthRecord* record = node_truth(node);
  if (record == nullptr) record = truth_record_new(node, 0, false);
  std::vector<uint64_t> numbers;
  std::vector<uint8_t> bytes;
  std::vector<InKeyRef> texts;
  for (;;) {
    const StatusCode status = query_next_row_exists(query);
    if (status_is_end_of_data(status)) break;
    if (status != 0) {
      query_pass_release(query);
      return status;
    }
    ParseNode* row = query->left;
    if (set->rows == 0) {
      // The checks and the choice of the governing operand the row-by-row
      // comparison makes at the first row.
      const RowSetColumn* column = single_column(row, kSqlErrCompareColumns);
      const uint8_t x_type = single_column(x, kSqlErrCompareColumns)->desc.type;
      if (column->desc.type != x_type && !checkTypes(column->desc.type, x_type)) sql_raise(kSqlErrOperandTypes);
      const bool query_governs = other_governs(x, row, true);
      record->op = kSqlOpEqual;
      record->order = query_governs ? 1 : 0;
      set->kind = in_key_kind(x, row, query_governs);
      if (set->kind == InKey::kNone) {
        query_pass_release(query);
        set->row_by_row = 1;
        set->built = 1;
        return 0;
      }
    }
    set->rows = 1;
    InKeyValue key{};
    if (!in_key_of(row, set->kind, &key)) {
      set->undecided = 1;
    } else if (key.nan) {
      set->nan = 1;
    } else if (set->kind == InKey::kText) {
      if (bytes.size() + key.length > std::numeric_limits<uint32_t>::max()) sql_raise(kSqlErrSetTooLarge);
      texts.push_back(InKeyRef{static_cast<uint32_t>(bytes.size()), key.length});
      bytes.insert(bytes.end(), key.text, key.text + key.length);
    } else {
      numbers.push_back(key.number);
    }
  }
  in_keys_store(holder, set, &numbers, bytes, &texts);
  set->built = 1;
  return 0;
}

// Whether key is one of the set's keys (a binary search of the block).
bool in_set_holds(const RowSet* holder, const InSet& set, const InKeyValue& key) {
  if (set.kind != InKey::kText) {
    const auto* numbers = reinterpret_cast<const uint64_t*>(holder->key_buffer);
    return std::binary_search(numbers, numbers + set.count, key.number);
  }
  const auto* refs = reinterpret_cast<const InKeyRef*>(holder->key_buffer);
  const uint8_t* bytes = holder->key_buffer + sizeof(InKeyRef) * set.count;
  const InKeyRef* end = refs + set.count;
  const InKeyRef* found = std::lower_bound(refs, end, key, [&](const InKeyRef& ref, const InKeyValue& k) {
    return text_less(bytes + ref.offset, ref.length, k.text, k.length);
  });
  return found != end && !text_less(key.text, key.length, bytes + found->offset, found->length);
}

// x IN (the set), x evaluated.
int32_t in_set_truth(ParseNode* node, const InSet& set) {
  if (set.rows == 0) return kSqlTruthFalse;
  InKeyValue key{};
  if (!in_key_of(node->right, set.kind, &key)) return kSqlTruthUnknown;
  if (key.nan) return set.count > 0 || set.nan != 0 ? kSqlTruthTrue : kSqlTruthUnknown;
  if (set.nan != 0 || in_set_holds(static_cast<const RowSet*>(node->work), set, key)) return kSqlTruthTrue;
  return set.undecided != 0 ? kSqlTruthUnknown : kSqlTruthFalse;
}

}  // namespace

StatusCode execInQuery(ParseNode* node) {
  // x IN (query) is x = ANY (query), with ties going to the query.
  ParseNode* x = node->right;
  StatusCode status = x->evaluate(x);
  if (status != 0) return status;
  int32_t truth = kSqlTruthUnknown;
  if (in_set_applies(node->left)) {
    const InSet* set = in_set_of(node);
    if (set == nullptr || set->built == 0) {
      status = in_set_read(node);
      if (status != 0) return status;
      set = in_set_of(node);
    }
    if (set->row_by_row == 0) {
      truth = in_set_truth(node, *set);
      node_truth(node)->truth = node->value == kSqlNotToken ? negate(truth) : truth;
      return 0;
    }
  }
  status = quantified_rows(node, true, kSqlOpEqual, true, &truth);
  if (status != 0) return status;
  node_truth(node)->truth = node->value == kSqlNotToken ? negate(truth) : truth;
  return 0;
}

void in_query_forget(ParseNode* node) {
  if (node == nullptr || node->kind != NODE_IN_QUERY) return;
  auto* holder = static_cast<RowSet*>(node->work);
  if (holder == nullptr) return;
  xfree(holder->key_buffer);
  holder->key_buffer = nullptr;
  if (auto* set = static_cast<InSet*>(holder->first_item)) *set = InSet{};
}

// ---- EXISTS ----------------------------------------------------------------------------

StatusCode execExists(ParseNode* node) {
  ParseNode* query = node->left;
  TruthRecord* record = node_truth(node);
  if (query->kind == NODE_QUERY && scope_has_outer_references(query)) {
    // A correlated query starts again for every row of the enclosing query,
    // so only its first row is read, and none is copied.
    if (record == nullptr)
      record = truth_record_new(node, 0, false);
    else
      query_pass_release(query);
    const StatusCode status = query_next_row_exists(query);
    if (status != 0 && !status_is_end_of_data(status)) return status;
    record->truth = status == 0 ? kSqlTruthTrue : kSqlTruthFalse;
    return 0;
  }
  if (record == nullptr) record = truth_record_new(node, 0, false);
  query_restart_if_correlated(query);
  StatusCode status = query->evaluate(query);
  if (status_is_end_of_data(status)) {
    record->truth = kSqlTruthFalse;
    return 0;
  }
  if (status != 0) return status;
  status = drain(query);
  if (status != 0) return status;
  record->truth = kSqlTruthTrue;
  return 0;
}

// ---- ALL, SOME, ANY ------------------------------------------------------------------

StatusCode execQuantified(ParseNode* node, int mode) {
  int32_t truth = kSqlTruthUnknown;
  const StatusCode status = quantified_compare(node, mode == kSqlQuantifiedAny, node->value, false, &truth);
  if (status != 0) return status;
  node_truth(node)->truth = truth;
  return 0;
}

StatusCode execCompareAll(ParseNode* node) { return execQuantified(node, kSqlQuantifiedAll); }
StatusCode execCompareAny(ParseNode* node) { return execQuantified(node, kSqlQuantifiedAny); }

// ---- LIKE and IS NULL ----------------------------------------------------------------

StatusCode execLike(ParseNode* node) {
  ParseNode* pattern = node->left;
  ParseNode* x = node->right;
  StatusCode status = evaluate_both(pattern, x);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) {
    const uint8_t pattern_type = single_column(pattern, kSqlErrCompareColumns)->desc.type;
    const uint8_t x_type = single_column(x, kSqlErrCompareColumns)->desc.type;
    if (!is_text_type(pattern_type)) sql_raise(kSqlErrLikePatternType);
    if (!is_text_type(x_type)) sql_raise(kSqlErrLikeValueType);
    record = truth_record_new(node, 0, false);
  }
  if (either_null(node)) {
    record->truth = kSqlTruthUnknown;
    return 0;
  }
  const int32_t truth = like_match_rowsets(node, result_of(x), result_of(pattern));
  record->truth = node->value == kSqlNotToken ? negate(truth) : truth;
  return 0;
}

StatusCode execIsNull(ParseNode* node) {
  ParseNode* column = node->right;
  const StatusCode status = column->evaluate(column);
  if (status != 0) return status;
  TruthRecord* record = node_truth(node);
  if (record == nullptr) {
    single_column(column, kSqlErrIsNullColumns);
    record = truth_record_new(node, 0, false);
  }
  if (node->value != 0 && node->value != kSqlNotToken) sql_raise(kSqlErrIsNullOperator);
  const Operand f = operand_field(column);
  const bool is_null = f.column->null_flag != 0 || field_is_null(f.row, &f.column->desc) != 0;
  const bool holds = node->value == 0 ? is_null : !is_null;
  record->truth = holds ? kSqlTruthTrue : kSqlTruthFalse;
  return 0;
}

}  // namespace vorn
