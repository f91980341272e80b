// The statement runner.
#include "sql/ddl/runner.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/heap.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/statement.h"
#include "storage/core/vdb_errors.h"

namespace vorn {

namespace {

// Runs a text statement by statement through one cursor: skip separators, prepare the rest, cut it
// where the parse stopped if needed, execute, then advance by the length used. A statement must be
// prepared before it is executed, as execution reads the parse result held by the cursor. The
// first nonzero status ends the loop, and the report tells how far the run came.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The statement kind of an empty text.
constexpr int32_t kEmptyStatement = 3;

// The message is held as a string so that it outlives the heap text sql_prepare hands out.
struct Prepared {
  StatusCode status = 0;
  std::string message;
};

Prepared prepare(SqlCursor* cursor, const char* text, size_t length) {
  Prepared p;
  char* message = nullptr;
  p.status = sql_prepare(cursor, text, length, sql_prepare_dispatch, &message);
  if (message != nullptr) p.message = message;
  heap_free(message);
  return p;
}

// Where the parse of the cursor's statement stopped, from the start of text;
// 0 when unknown.
size_t stop_offset(const SqlCursor& cursor) {
  const SqlStatement* statement = cursor.statement;
  if (statement == nullptr || statement->text == nullptr || statement->parse.token_start == nullptr) return 0;
  const char* start = statement->text;
  const char* stop = statement->parse.token_start;
  // A token pointer outside the statement's text gives no usable offset, so it counts as unknown.
  if (stop < start || stop > start + std::strlen(start)) return 0;
  return static_cast<size_t>(stop - start);
}

}  // namespace

StatusCode sql_run_text(VdbDatabase* db, const char* text, SqlRunReport* report) {
  SqlRunReport local;
  // With a null report the results go to a local one, so the code below needs no null tests.
  SqlRunReport& r = report != nullptr ? *report : local;
  r = SqlRunReport{};
  SqlConnection connection{db};
  SqlCursor cursor{nullptr, &connection};
  StatusCode result = 0;
  // A null text counts as empty and the run succeeds with no statements.
  const size_t total = text != nullptr ? std::strlen(text) : 0;
  size_t at = 0;
  while (result == 0) {
    while (at < total && (is_space(text[at]) || text[at] == ';')) ++at;
    // Separators after the last statement end here with success.
    if (at >= total) break;
    const char* rest = text + at;
    size_t length = total - at;
    Prepared p = prepare(&cursor, rest, length);
    if (p.status == kSqlPrepareSyntaxError) {
      // The parse stopped inside the rest: when what stands before that
      // point is a statement by itself, it is the statement.
      const size_t stop = stop_offset(cursor);
      // Zero means unknown or nothing before the stop, and a stop at the full length would only
      // prepare the same text again.
      if (stop > 0 && stop < length) {
        Prepared first = prepare(&cursor, rest, stop);
        // Any other outcome replaces the first one, even a failure: a part that parses but is
        // refused reports its own refusal. In "DROP TABLE a; DROP TABLE b", a stop at the
        // semicolon gives length 12.
        if (first.status != kSqlPrepareSyntaxError && first.status != kSqlPrepareParseError) {
          p = std::move(first);
          length = stop;
        }
      }
    }
    r.failed_offset = at;
    if (p.status != 0) {
      result = p.status;
      r.message = p.message;
      if (result == kSqlPrepareRaised && cursor.statement != nullptr) r.error_number = cursor.statement->error_number;
      break;
    }
    SqlStatement* statement = cursor.statement;
    // An empty statement, such as a lone comment, is not executed but still counts as run.
    if (statement->parse.kind != kEmptyStatement) {
      StatusCode executed = 0;
      const int raised = sql_protected(statement, [&] { executed = sql_execute_ddl(&cursor); });
      // Tested before executed, which keeps its 0 when an error cuts the call short.
      if (raised != 0) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "VDB SQL error %d '%s'%s%s", raised, error_message(raised),
                      statement->error_text != nullptr ? ": " : "",
                      statement->error_text != nullptr ? statement->error_text : "");
        r.error_number = raised;
        r.message = buffer;
        result = kSqlRunRaised;
        break;
      }
      if (executed != 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "statement not run: status 0x%X", executed);
        r.message = buffer;
        result = executed;
        break;
      }
    }
    ++r.statements_run;
    // This is the cut length when the text was split, so the next pass begins at the separator or
    // the next statement.
    at += length;
  }
  // Closed once for all exits, after the loop has finished reading the statement's error text.
  sql_close_statement(&cursor, 1);
  return result;
}

}  // namespace vorn
