// vorn_sql_demo: a demonstration driver for scripts/main.sh, not one of the
// system's programs. It opens a database service of the configuration and
// runs each SQL text through the statement interface (prepare, execute,
// fetch), printing what it gave:
//
//   vorn_sql_demo [-u user] service statement...
//
// - a query: the statement, a header of its output column names, one line a
//   row (values as text by their type: integers, decimals with their scale's
//   digits, dates YYYY-MM-DD, times HH:MM:SS, text without its trailing
//   blanks, NULL for a NULL value), then "(n rows)";
// - a data-manipulation statement: "n rows changed";
// - any other statement: "done".
// A statement that fails prints "error N: text" (the engine error number and
// its text; a text that is no statement gives the prepare status in hex) on
// the standard error, and the driver goes on with the next statement.
//
// Exit codes: 0 when every statement ran; 1 when one or more failed; 2 for
// the usage text, a database that cannot be opened, or no partition slot.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

struct RowSetColumn;

inline constexpr int kSqlDemoExitOk = 0;
inline constexpr int kSqlDemoExitFailed = 1;
inline constexpr int kSqlDemoExitSetup = 2;

// The text of the value of column in the row buffer row (the column's
// descriptor places it there), as the driver prints it; "NULL" when the
// column's NULL flag is set or the field holds its type's NULL form.
std::string sqldemo_value_text(const uint8_t* row, const RowSetColumn& column);

// The program: arguments as above; returns the exit code.
int sqldemo_main(int argc, char** argv);

}  // namespace vorn
