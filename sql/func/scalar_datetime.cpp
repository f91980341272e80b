// The date, time and system scalar functions: the current date and time, the
// parts and names of a date or time, timestamp arithmetic, DATABASE and
// IFNULL.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/time/clock.h"
#include "sql/exec/exec.h"
#include "sql/exec/output.h"
#include "sql/func/scalar.h"
#include "sql/func/scalar_operands.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_database.h"
#include "storage/field/vdb_dates.h"
#include "storage/field/vdb_value.h"

namespace vorn {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMsPerHour = 3600000;
constexpr int64_t kMsPerWeek = 604800000;
// A timestamp is 6 bytes of milliseconds.
constexpr int64_t kTimestampLimit = int64_t{1} << 48;
// Years the calendar arithmetic is asked about: far beyond what a timestamp
// holds, and small enough that a day number never overflows.
constexpr int64_t kYearLimit = 1000000;
// The length of the day and month name results.
constexpr int32_t kNameLength = 16;

constexpr const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

constexpr int32_t kTsiFracSecond = keyword_token_of("SQL_TSI_FRAC_SECOND");
constexpr int32_t kTsiSecond = keyword_token_of("SQL_TSI_SECOND");
constexpr int32_t kTsiMinute = keyword_token_of("SQL_TSI_MINUTE");
constexpr int32_t kTsiHour = keyword_token_of("SQL_TSI_HOUR");
constexpr int32_t kTsiDay = keyword_token_of("SQL_TSI_DAY");
constexpr int32_t kTsiWeek = keyword_token_of("SQL_TSI_WEEK");
constexpr int32_t kTsiMonth = keyword_token_of("SQL_TSI_MONTH");
constexpr int32_t kTsiQuarter = keyword_token_of("SQL_TSI_QUARTER");
constexpr int32_t kTsiYear = keyword_token_of("SQL_TSI_YEAR");

// A text result holding name blank-padded to 16 bytes.
void name_put(RowSet* rs, const char* name) {
  scalar_text_put(rs, reinterpret_cast<const uint8_t*>(name), static_cast<int64_t>(std::strlen(name)));
}

// The start of DAYNAME and MONTHNAME: the argument (right) of the date or
// timestamp class (else error), a 16-byte text result; true when a name is
// to be stored (*status otherwise holds what to return).
bool name_begin(ParseNode* node, int error, StatusCode* status) {
  ParseNode* d = node->right;
  *status = scalar_begin(node, {d}, {{d, scalar_class_date_or_timestamp, error}},
                         [&] { scalar_text_result(node, kNameLength); });
  return *status == 0 && scalar_nulls_either(node, nullptr);
}

// The start of TIMESTAMPADD and TIMESTAMPDIFF: right = TWO_EXPR (a, b), the
// group's own error, then a's and b's checks; the result made by make; true
// when a value is to be computed (neither operand NULL).
template <class Make>
bool interval_begin(ParseNode* node, int group_error, ScalarCheck first, ScalarCheck second, Make&& make,
                    StatusCode* status) {
  ParseNode* group = scalar_group(node->right, kTokTwoExpr, group_error);
  first.operand = group->left;
  second.operand = group->right;
  *status = scalar_begin(node, {group->left, group->right}, {first, second}, make);
  return *status == 0 && !scalar_null_of_any(node, {group->left, group->right});
}

int32_t day_of_week_sunday_first(int32_t jdn) { return (date_day_of_week(jdn) + 1) % 7 + 1; }
int32_t quarter_of(int32_t jdn) { return (date_month(jdn) - 1) / 3 + 1; }

void timestamp_put(RowSet* rs, int64_t ms) { int_to_be48(rs->row, static_cast<uint64_t>(ms)); }

// Adds months to the date of ts; the day is cut to the new month's length.
// The number of days the date moves, or false when the year leaves the
// calendar's reach.
bool add_months(int32_t jdn, int64_t months, int64_t* days) {
  int64_t year = date_year(jdn);
  int64_t month = int64_t{date_month(jdn)} + months;
  if (month > 12) {
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
  } else if (month <= 0) {
    year += month / 12 - 1;
    month = month % 12 + 12;
  }
  if (year > kYearLimit || year < -kYearLimit) return false;
  const int32_t moved =
      julian_day_clamped(date_day_of_month(jdn), static_cast<int32_t>(month), static_cast<int32_t>(year));
  *days = int64_t{moved} - jdn;
  return true;
}

}  // namespace

// ---- Current date and time, and the database -------------------------------------------

StatusCode scalar_curdate(ParseNode* node) {
  if (node->result == nullptr) value_rowset_new(node, kSqlTypeInternalDate, 4);
  put_be(scalar_result(node)->row, static_cast<uint32_t>(current_date_jdn()), 4);
  return 0;
}

StatusCode scalar_curtime(ParseNode* node) {
  if (node->result == nullptr) value_rowset_new(node, kColumnTime, 3);
  put_be(scalar_result(node)->row, static_cast<uint32_t>(current_time_ms() / 1000), 3);
  return 0;
}

StatusCode scalar_now(ParseNode* node) {
  if (node->result == nullptr) value_rowset_new(node, kColumnTimestamp, 6);
  timestamp_put(scalar_result(node), now_timestamp_ms());
  return 0;
}

// The statement's database name as it was opened, set once; empty without a
// database.
StatusCode scalar_database(ParseNode* node) {
  if (node->result != nullptr) return 0;
  const SqlStatement* statement = sql_current_statement();
  const char* name = statement != nullptr && statement->database != nullptr ? statement->database->spec : nullptr;
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  RowSet* rs = scalar_text_result(node, static_cast<int64_t>(length));
  scalar_text_put(rs, reinterpret_cast<const uint8_t*>(name), static_cast<int64_t>(length));
  return 0;
}

// ---- Parts and names ------------------------------------------------------------------------

StatusCode scalar_date_part(ParseNode* node, int32_t (*extractor)(int32_t), int32_t class_type) {
  ParseNode* d = node->right;
  const bool time = class_type == kColumnTime;
  const StatusCode status = scalar_begin(
      node, {d}, {{d, time ? scalar_class_time_or_timestamp : scalar_class_date_or_timestamp, kSqlErrDatePartType}},
      [&] { value_rowset_new(node, kSqlTypeInternalInt, 4); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  scalar_int_put(scalar_result(node), extractor(time ? converttotime(d, 0) : converttodate(d, 0)));
  return 0;
}

StatusCode scalar_dayofmonth(ParseNode* node) {
  return scalar_date_part(node, date_day_of_month, kSqlTypeInternalDate);
}
StatusCode scalar_dayofweek(ParseNode* node) {
  return scalar_date_part(node, day_of_week_sunday_first, kSqlTypeInternalDate);
}
StatusCode scalar_dayofyear(ParseNode* node) { return scalar_date_part(node, date_day_of_year, kSqlTypeInternalDate); }
StatusCode scalar_month(ParseNode* node) { return scalar_date_part(node, date_month, kSqlTypeInternalDate); }
StatusCode scalar_quarter(ParseNode* node) { return scalar_date_part(node, quarter_of, kSqlTypeInternalDate); }
StatusCode scalar_week(ParseNode* node) { return scalar_date_part(node, date_week_of_year, kSqlTypeInternalDate); }
StatusCode scalar_year(ParseNode* node) { return scalar_date_part(node, date_year, kSqlTypeInternalDate); }
StatusCode scalar_hour(ParseNode* node) { return scalar_date_part(node, time_hour, kColumnTime); }
StatusCode scalar_minute(ParseNode* node) { return scalar_date_part(node, time_minute, kColumnTime); }
StatusCode scalar_second(ParseNode* node) { return scalar_date_part(node, time_second, kColumnTime); }

StatusCode scalar_dayname(ParseNode* node) {
  StatusCode status = 0;
  if (!name_begin(node, kSqlErrDaynameType, &status)) return status;
  const int32_t index = date_day_of_week(converttodate(node->right, 0));
  if (index < 0 || index > 6) sql_raise(kSqlErrDaynameRange);
  name_put(scalar_result(node), kDayNames[index]);
  return 0;
}

StatusCode scalar_monthname(ParseNode* node) {
  StatusCode status = 0;
  if (!name_begin(node, kSqlErrMonthnameType, &status)) return status;
  const int32_t month = date_month(converttodate(node->right, 0));
  if (month < 1 || month > 12) sql_raise(kSqlErrMonthnameRange);
  name_put(scalar_result(node), kMonthNames[month - 1]);
  return 0;
}

// ---- Timestamp arithmetic -------------------------------------------------------------------

// TIMESTAMPADD (interval, n, ts): the interval token in aux, right =
// TWO_EXPR (n, ts). NULL when n or ts is NULL, and when the sum falls
// outside what a 6-byte timestamp holds.
StatusCode scalar_timestampadd(ParseNode* node) {
  StatusCode status = 0;
  if (!interval_begin(
          node, kSqlErrTwoExpr3, {nullptr, scalar_class_integer, kSqlErrTimestampAddType1},
          {nullptr, scalar_class_temporal, kSqlErrTimestampAddType2},
          [&] { value_rowset_new(node, kColumnTimestamp, 6); }, &status))
    return status;
  RowSet* rs = scalar_result(node);
  ParseNode* n = node->right->left;
  ParseNode* ts = node->right->right;
  const int64_t count = scalar_operand_int(n);
  int64_t t = value_get_timestamp(ts, 0);
  const int64_t interval = node->aux;
  int64_t months = 0;
  if (interval == kTsiFracSecond) {
    t += count;
  } else if (interval == kTsiSecond) {
    t += count * kMsPerSecond;
  } else if (interval == kTsiMinute) {
    t += count * kMsPerMinute;
  } else if (interval == kTsiHour) {
    t += count * kMsPerHour;
  } else if (interval == kTsiDay) {
    t += count * kMsPerDay;
  } else if (interval == kTsiWeek) {
    t += count * kMsPerWeek;
  } else if (interval == kTsiMonth || interval == kTsiQuarter || interval == kTsiYear) {
    months = interval == kTsiMonth ? count : interval == kTsiQuarter ? 3 * count : 12 * count;
  } else {
    sql_raise(kSqlErrTimestampAddInterval);
  }
  if (interval == kTsiMonth || interval == kTsiQuarter || interval == kTsiYear) {
    int64_t days = 0;
    if (!add_months(converttodate(ts, 0), months, &days)) {
      scalar_set_null(rs, 1);
      return 0;
    }
    t += days * kMsPerDay;
  }
  if (t < 0 || t >= kTimestampLimit) {
    scalar_set_null(rs, 1);
    return 0;
  }
  scalar_set_null(rs, 0);
  timestamp_put(rs, t);
  return 0;
}

// TIMESTAMPDIFF (interval, ts1, ts2): ts2 - ts1 in the interval's unit; the
// interval token in aux, right = TWO_EXPR (ts1, ts2). NULL when either is
// NULL. The count is kept to 32 bits.
StatusCode scalar_timestampdiff(ParseNode* node) {
  StatusCode status = 0;
  if (!interval_begin(
          node, kSqlErrTwoExpr4, {nullptr, scalar_class_temporal, kSqlErrTimestampDiffType1},
          {nullptr, scalar_class_temporal, kSqlErrTimestampDiffType2},
          [&] { value_rowset_new(node, kSqlTypeInternalInt, 4); }, &status))
    return status;
  RowSet* rs = scalar_result(node);
  ParseNode* ts1 = node->right->left;
  ParseNode* ts2 = node->right->right;
  const int64_t interval = node->aux;
  int64_t value = 0;
  if (interval == kTsiFracSecond || interval == kTsiSecond || interval == kTsiMinute || interval == kTsiHour) {
    const int64_t ms = value_get_timestamp(ts2, 0) - value_get_timestamp(ts1, 0);
    value = interval == kTsiFracSecond ? ms
            : interval == kTsiSecond   ? ms / kMsPerSecond
            : interval == kTsiMinute   ? ms / kMsPerMinute
                                       : ms / kMsPerHour;
  } else if (interval == kTsiDay || interval == kTsiWeek) {
    const int64_t days = int64_t{converttodate(ts2, 0)} - converttodate(ts1, 0);
    value = interval == kTsiDay ? days : days / 7;
  } else if (interval == kTsiMonth || interval == kTsiQuarter || interval == kTsiYear) {
    const int32_t j1 = converttodate(ts1, 0);
    const int32_t j2 = converttodate(ts2, 0);
    const int64_t years = int64_t{date_year(j2)} - date_year(j1);
    const int64_t m1 = date_month(j1);
    const int64_t m2 = date_month(j2);
    value = interval == kTsiMonth     ? years * 12 + m2 - m1
            : interval == kTsiQuarter ? years * 4 + (m2 - 1) / 3 - (m1 - 1) / 3
                                      : years;
  } else {
    sql_raise(kSqlErrTimestampDiffInterval);
  }
  scalar_set_null(rs, 0);
  scalar_int_put(rs, static_cast<int32_t>(static_cast<uint32_t>(value)));
  return 0;
}

// ---- IFNULL ------------------------------------------------------------------------------------

namespace {

enum class IfnullForm { kReal, kInteger, kDay, kBit, kBytes, kText, kNone };

IfnullForm ifnull_form(int32_t type) {
  switch (type) {
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal:
    case kColumnTimestamp:
      return IfnullForm::kReal;
    case kColumnInteger:
    case kColumnTime:
    case kSqlTypeInternalInt:
      return IfnullForm::kInteger;
    case kColumnDate:
    case kColumnBcdDate:
    case kSqlTypeInternalDate:
    case kColumnBcdDate3:
      return IfnullForm::kDay;
    case kColumnBit:
    case kColumnBool:
      return IfnullForm::kBit;
    case kColumnClob:
    case kColumnCblob:
    case kColumnBlob:
      return IfnullForm::kBytes;
    case kColumnChar:
    case kColumnHex:
    case kColumnLongChar:
    case kColumnVarchar:
      return IfnullForm::kText;
    default:
      return IfnullForm::kNone;
  }
}

// Stores the low bytes of value big-endian over the result's length (at
// most 4 bytes; a longer result is zero before them).
void number_put(RowSet* rs, uint32_t value) {
  const int32_t length = scalar_result_length(rs);
  if (length <= 0) return;
  const int32_t n = length < 4 ? length : 4;
  std::memset(rs->row, 0, static_cast<size_t>(length));
  put_be(rs->row + (length - n), value, n);
}

// Stores the chosen operand's value in the result's form. first: the
// operand is a (its failures raise), else b (its failures give NULL).
void ifnull_store(RowSet* rs, const ParseNode* chosen, bool first) {
  const int32_t type = rs->columns[0].desc.type;
  const int32_t length = scalar_result_length(rs);
  const IfnullForm form = ifnull_form(type);
  if (form == IfnullForm::kNone) sql_raise(first ? kSqlErrIfnullUnsupported2 : kSqlErrIfnullUnsupported1);
  // A result of no bytes holds no value to store.
  if (length <= 0) return;
  switch (form) {
    case IfnullForm::kReal: {
      double value = 0;
      if (value_get_real(chosen, 0, &value) != 0) {
        if (first) sql_raise(kSqlErrIfnull2);
        scalar_set_null(rs, 1);
        return;
      }
      // The real's bytes, as many as the result holds.
      std::memset(rs->row, 0, static_cast<size_t>(length));
      std::memcpy(rs->row, &value, static_cast<size_t>(length < 8 ? length : 8));
      return;
    }
    case IfnullForm::kInteger: {
      int32_t value = 0;
      if (!convertToInt(chosen, 0, &value)) {
        scalar_set_null(rs, 1);
        return;
      }
      number_put(rs, static_cast<uint32_t>(value));
      return;
    }
    case IfnullForm::kDay: {
      const int32_t day = converttodate(chosen, 0);
      if (day == -1) {
        if (first) sql_raise(kSqlErrIfnull3);
        scalar_set_null(rs, 1);
        return;
      }
      number_put(rs, static_cast<uint32_t>(day));
      return;
    }
    case IfnullForm::kBit: {
      const int bit = converttobit(chosen, 0);
      if (bit != kTruthFalse && bit != kTruthTrue) {
        if (first) sql_raise(kSqlErrIfnull4);
        scalar_set_null(rs, 1);
        column_null_fill(rs->row, &rs->columns[0]);
        return;
      }
      rs->row[0] = bit == kTruthTrue ? '1' : '0';
      return;
    }
    case IfnullForm::kBytes: {
      const ScalarText bytes = scalar_operand_text(chosen);
      const int32_t n = bytes.length < length ? bytes.length : length;
      std::memset(rs->row, 0, static_cast<size_t>(length));
      if (n > 0) std::memcpy(rs->row, bytes.bytes, static_cast<size_t>(n));
      return;
    }
    case IfnullForm::kText: {
      const ScalarText text = scalar_operand_text(chosen);
      scalar_text_put(rs, text.bytes, text.length);
      return;
    }
    case IfnullForm::kNone:
      return;
  }
}

// The result type and length an output column gives IFNULL (a, b), worked
// out from the evaluated operands: a's type over the longer of the two.
void ifnull_type_of_operands(const ParseNode* a, const ParseNode* b, intptr_t* type, intptr_t* length) {
  const ColumnDesc& da = scalar_operand_column(a).desc;
  const ColumnDesc& db = scalar_operand_column(b).desc;
  const OutputType result = output_ifnull_type(da.type, std::max(da.length, db.length));
  *type = result.type;
  *length = result.length;
}

}  // namespace

// IFNULL (a, b): a in right, b in left. As a column of a query's output, the
// planner leaves the expected type + 1 in binding and the length + 1 in work;
// both are read and cleared on the first call. Anywhere else (a condition, a
// SET value, a set function's argument, a sub-query) neither is left, and the
// first call types the result from its operands as an output column would. A
// value there that is no type code or no result length counts as missing.
StatusCode scalar_ifnull(ParseNode* node) {
  ParseNode* a = node->right;
  ParseNode* b = node->left;
  StatusCode status = scalar_operand_eval(a);
  if (status != 0) return status;
  status = scalar_operand_eval(b);
  if (status != 0) return status;
  if (node->result == nullptr) {
    intptr_t type = reinterpret_cast<intptr_t>(node->binding) - 1;
    intptr_t length = reinterpret_cast<intptr_t>(node->work) - 1;
    if (node->binding == nullptr && node->work == nullptr) ifnull_type_of_operands(a, b, &type, &length);
    node->binding = nullptr;
    node->work = nullptr;
    scalar_require(type >= 0 && type <= 0xFF && length >= 0 && length <= kScalarResultMax, kSqlErrIfnull1);
    const auto expected = static_cast<int32_t>(type);
    scalar_require(scalar_in_class(expected, scalar_operand_type(b)), kSqlErrIfnullType1);
    scalar_require(scalar_in_class(expected, scalar_operand_type(a)), kSqlErrIfnullType2);
    value_rowset_new(node, expected, static_cast<int32_t>(length));
  }
  RowSet* rs = scalar_result(node);
  const bool a_null = scalar_operand_null(a);
  if (a_null && scalar_operand_null(b)) {
    scalar_set_null(rs, 1);
    return 0;
  }
  scalar_set_null(rs, 0);
  ifnull_store(rs, a_null ? b : a, !a_null);
  return 0;
}

}  // namespace vorn
