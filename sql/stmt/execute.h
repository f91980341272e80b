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
// What stays true:
// - An engine error raised while executing or fetching is caught here: the
//   call returns kSqlExecuteRaised and the statement keeps the error's number
//   and text; no statement is current afterwards.
// - rows_changed of the statement holds the rows a data-manipulation step
//   changed, also when it failed part-way.
// - The output format and its row buffer belong to the statement and live
//   until it is prepared again or closed.
#pragma once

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
