// The statement record and the raising of engine errors.
//
// Every SQL text the engine handles is held by a SqlStatement, which owns the
// copy of the text, the parse context, the last error's number and text and
// the fetch counters, and which is also the error trap of everything that
// runs on its behalf. A check raises an engine error number (sql_raise,
// sql_throw) and never returns: with a statement current the raise throws
// SqlError{statement, number}, which only that statement's protected section
// catches; with none current the process prints "FATAL: err=%d, '%s'",
// releases its partition slot and exits with code 98.
//
// Protected sections nest: a section saves the current statement, makes its
// own current, and restores the saved one when it ends, whichever way. Nothing
// is freed on the way out of a raise: what the statement's parse made is on
// its parse context's lists and is released when the parse ends or the
// statement is closed.
//
// One statement is current at a time; the engine serves one statement at a
// time on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "sql/lex/lexer.h"

namespace vorn {

struct VdbDatabase;

struct SqlStatement {
  ParseContext parse;
  char* text;            // the statement's own NUL-terminated copy (owned)
  char* error_text;      // the last raised error's text (owned), null when none
  VdbDatabase* database; // borrowed from the caller's connection
  uint64_t fetch_start;  // clock at the latest timed fetch; 0 before the first
  uint64_t fetch_time;
  uint64_t fetch_rows;
  int32_t fetch_timing;  // option flags from the metric mask
  int32_t option_25;
  int32_t option_28;
  int32_t option_27;
  int32_t error_number;
  // Rows the last execution of a data-manipulation statement changed (also
  // when it failed part-way); 0 before the first.
  int64_t rows_changed;
  // Non-zero once a query's rows were fetched since it was prepared or last
  // executed: executing it again first releases what those fetches left in
  // its tree.
  int32_t query_fetched;
};

// The caller's connection and cursor records, as far as the engine uses them.
struct SqlConnection {
  VdbDatabase* database;
};
struct SqlCursor {
  SqlStatement* statement;  // null until the first prepare
  SqlConnection* connection;
};

// What a raise throws to the current statement's protected section.
struct SqlError {
  SqlStatement* statement;
  int number;
};

// Status values of sql_prepare (module 40).
inline constexpr StatusCode kSqlPrepareParseError = 0x28000D;
inline constexpr StatusCode kSqlPrepareSyntaxError = 0x28000E;
inline constexpr StatusCode kSqlPrepareEmpty = 0x28001E;
inline constexpr StatusCode kSqlPrepareRaised = 0x28001F;
inline constexpr StatusCode kSqlPrepareNoMemory = 0x400F00A2;

// Engine error numbers raised by the statement layer.
inline constexpr int kSqlErrMalloc = 53;
inline constexpr int kSqlErrRealloc = 116;
inline constexpr int kSqlErrRemoveParam = 173;
inline constexpr int kSqlErrParamMissed = 98;  // "internal: param missed"
inline constexpr int kSqlErrVdb = 540;
inline constexpr int kSqlErrTextNoMemory = 544;
inline constexpr int kSqlErrTextOverwrite = 545;

// The optimisation level: set from the database's settings when it opens
// and kept for the session (0 is read as the default by the planner); a
// parse does not reset it, so a configured level reaches every statement.
extern int32_t sql_optimisation_level;

// The statement whose protected section receives raises; null outside one.
SqlStatement* sql_current_statement();
// Makes statement current (null: none) and returns the one current before.
SqlStatement* sql_make_current(SqlStatement* statement);

// Runs work with statement current. Returns 0 when work ended normally, else
// the engine error number raised on behalf of statement (its error number and
// text are then set). The statement current before is current again
// afterwards. Raises for another statement pass through.
template <class Work>
int sql_protected(SqlStatement* statement, Work&& work) {
  SqlStatement* saved = sql_make_current(statement);
  int number = 0;
  try {
    work();
  } catch (const SqlError& error) {
    if (error.statement != statement) {
      sql_make_current(saved);
      throw;
    }
    number = error.number;
  }
  sql_make_current(saved);
  return number;
}

// A zero-filled statement with its option flags set; null when memory runs out.
SqlStatement* sql_statement_new();
using SqlDispatchFn = StatusCode (*)(SqlCursor* cursor);
// Prepares length bytes of text for cursor. out_message receives null or a
// heap message (heap_free). Returns 0 (or the dispatcher's result),
// kSqlPrepareEmpty, kSqlPrepareSyntaxError, kSqlPrepareParseError,
// kSqlPrepareRaised or kSqlPrepareNoMemory.
StatusCode sql_prepare(SqlCursor* cursor, const char* text, size_t length, SqlDispatchFn dispatch, char** out_message);
// Closes the cursor's statement (metric, tree, texts); with release also frees
// the record and clears the cursor's pointer, else zero-fills it for reuse.
void sql_close_statement(SqlCursor* cursor, int release);
void sql_emit_fetch_metric(int ignored, SqlStatement* statement);

// Raising; none returns.
[[noreturn]] void sql_throw(int number, const char* text);
// Raises 540 with "%s (%d.%d): %s" (status text, module, code, text or "Bad text").
[[noreturn]] void sql_throw_status(StatusCode status, const char* text);
// The same with a text of the caller's in place of the status text.
[[noreturn]] void sql_throw_status_as(StatusCode status, const char* status_text, const char* text);

// The program's debug hook, called before an engine error is delivered
// (null: none).
using SqlDebugTrapFn = void (*)(int number);
void sql_set_debug_trap(SqlDebugTrapFn hook);

// Replaces the current statement's error text by the formatted text (at most
// 255 characters, bytes below 32 as '?'); a null format only clears it.
// Nothing without a current statement. Returns the formatted length.
int sql_set_error_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sql_clear_current_error();
void sql_clear_statement_error(SqlStatement* statement);
// Ends the statement's parse as failed, then clears its error number and text.
void sql_clear_error(SqlStatement* statement);
void sql_set_error_number(SqlStatement* statement, int number);

// Heap copies of the parse-error texts (heap_free).
char* sql_parse_error_text(const SqlStatement* statement, int number, char** out);
char* sql_parse_failed_text(const ParseContext* ctx, char** out);

// Engine memory: raise 53 / 116 instead of returning null.
void* xrealloc(void* pointer, size_t size);
void xfree(void* pointer);

// Small statement-level helpers.
uint32_t sql_status_code(StatusCode status);
// 1 + the largest parameter number registered with the current root (0: none).
int sql_next_parameter_number();
// Clears node from the current root's parameter slots; raises 173 when it is
// not there; nothing in condition mode.
void sql_remove_parameter(ParseNode* node);
// The parameter slots of a root node (kParameterSlots of them), or null for
// null; the twin gives those of the current root node.
ParseNode** sql_parameter_table(ParseNode* root);
ParseNode** sql_current_parameter_table();
// Releases the value row set of every parameter registered with the current
// root (rowset_free) and forgets it; raises 98 when a parameter has none.
void sql_release_parameters();
// Formats one chunk (at most 2048 bytes) and appends it to a growing text
// buffer, growing by 2048 bytes; raises 545 for a longer chunk (the buffer
// freed) and 544 when the buffer cannot grow (*buffer null).
void sql_text_append(size_t* capacity, char** buffer, size_t* end, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace vorn
