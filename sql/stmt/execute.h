// The statement interface beyond preparation: executing a prepared
// statement, fetching a query's rows and describing them.
//
// After sql_prepare, a cursor's statement holds its next step in its kind:
// 5 for a query, 10 to 17 for a data-manipulation step, the data-definition
// kinds for those statements. sql_execute runs a data-manipulation or
// data-definition step; a query runs through its fetches. sql_fetch
// delivers a query's next row into its output format, the row set whose
// column entries are the output column descriptors (name, type, length,
// offset in the row); each entry's NULL flag tells a NULL value.
//
// Dynamic parameters ("?" markers, numbered from 1 in the order written)
// take the type of the column the binder ties them to. A caller sets each
// one's value with sql_set_parameter after sql_prepare and before
// sql_execute or the first sql_fetch; a parameter without a value refuses
// execution (engine error 126). To execute a data-manipulation statement
// again with other values, the caller sets its parameters again and calls
// sql_execute; a value goes with the statement when it is prepared again or
// closed.
//
// What stays true:
// - An engine error raised while executing or fetching is caught here: the
//   call returns kSqlExecuteRaised and the statement keeps the error's number
//   and text; no statement is current afterwards.
// - rows_changed of the statement holds the rows a data-manipulation step
//   changed, also when it failed part-way.
// - The output format and its row buffer belong to the statement and live
//   until it is prepared again or closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct RowSet;
struct SqlCursor;

// Statuses of execution and fetching (module 40).
inline constexpr StatusCode kSqlExecuteRaised = 0x280020;   // an engine error was raised
inline constexpr StatusCode kSqlExecuteNothing = 0x280021;  // no statement, or not one of this kind

// Runs the prepared step of the cursor's statement: a data-manipulation step
// (the rows it changed in the statement's rows_changed) or a data-definition
// statement. A query's rows come with sql_fetch: executing a query whose rows
// were fetched releases its tree's execution state, so the next fetch
// delivers its rows again from the first, as the tables hold them then (its
// parameters' values are kept); otherwise a query returns 0 at once.
// Returns 0, kSqlExecuteRaised, kSqlExecuteNothing, or the data-definition
// executor's status.
StatusCode sql_execute(SqlCursor* cursor);

// A caller's value for a dynamic parameter.
enum SqlValueKind : int32_t {
  kSqlValueNull = 0,     // NULL, for a parameter of any type
  kSqlValueInteger = 1,  // integer: INTEGER, NUMBER, DECIMAL, real, BIT and BOOL columns
  kSqlValueDecimal = 2,  // integer / 10^scale exactly: NUMBER, DECIMAL and real columns
  kSqlValueText = 3,     // length bytes at text: CHAR, LONG CHAR and VARCHAR columns
  kSqlValueDate = 4,     // day, a Julian day number: DATE and BCD date columns
};
struct SqlValue {
  SqlValueKind kind;
  int32_t scale;     // kSqlValueDecimal: digits after the point, 0 to 18
  int64_t integer;   // kSqlValueInteger; kSqlValueDecimal: the value's digits
  const char* text;  // kSqlValueText (borrowed for the call)
  size_t length;     // kSqlValueText
  int32_t day;       // kSqlValueDate
};
SqlValue sql_value_null();
SqlValue sql_value_integer(int64_t n);
SqlValue sql_value_decimal(int64_t digits, int32_t scale);
SqlValue sql_value_text(const char* text);  // NUL-terminated
// A date; day 0 (no date) when month or day lie outside the calendar.
SqlValue sql_value_date(int32_t year, int32_t month, int32_t day);

// Engine errors of setting a parameter. 99 "internal: param wrong type": a
// kind the column's type does not take, or a value that does not fit it;
// 155 "internal: param not init": the statement has no parameter of that
// number; 160 "dynamic parameter type unknown": no column gave it a type.
inline constexpr int kSqlErrParamWrongType = 99;
inline constexpr int kSqlErrParamNotFound = 155;
inline constexpr int kSqlErrParamBadDate = 156;          // "dynamic parameter bad date conversion"
inline constexpr int kSqlErrParamTypeUnsupported = 159;  // "dynamic parameter type not yet supported"
inline constexpr int kSqlErrParamTypeUnknown = 160;

// Sets the value of dynamic parameter number (1-based) of the cursor's
// prepared statement: the value is converted to the stored form of the
// parameter's column type and length and checked against it; nothing is
// cut, rounded or wrapped. A value refused leaves the parameter without a
// value. Returns 0; kSqlExecuteRaised with the statement's error number and
// text (155 no such parameter, 160 a parameter no column typed, 159 a type
// that takes no caller's value, 99 a kind the type does not take or a value
// that does not fit: a text longer than the column, a number beyond its
// digits or range, more decimals than its scale; 156 a day that is no date
// of the column's form); kSqlExecuteNothing without a prepared statement.
StatusCode sql_set_parameter(SqlCursor* cursor, int32_t number, const SqlValue& value);

// Fetches the next row of the cursor's query into its output format.
// Returns 0 (a row), an end-of-rows status (module 2), another status of the
// evaluation, kSqlExecuteRaised, or kSqlExecuteNothing for a statement that
// is no prepared query.
StatusCode sql_fetch(SqlCursor* cursor);

// The output format of the cursor's query (its column entries are the
// output column descriptors, its row the fetched row), or null.
const RowSet* sql_output_format(const SqlCursor* cursor);

// One output column descriptor.
struct SqlColumnInfo {
  const char* name;  // the column's name (owned by the statement)
  int32_t type;      // the column's type code
  int32_t length;    // bytes in the row
  int32_t offset;    // where the value lies in the row
};
// The number of output columns (0 for a statement that is no query).
int32_t sql_output_column_count(const SqlCursor* cursor);
// Column i (0-based) into *out: true, or false when there is none.
bool sql_output_column(const SqlCursor* cursor, int32_t i, SqlColumnInfo* out);

}  // namespace vorn
