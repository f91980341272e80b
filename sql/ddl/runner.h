// The statement runner: prepares and executes a text of one or more
// statements against an open database, one statement after the other, and
// stops at the first that fails.
//
// Statements follow one another in the text, separated by white space or by
// ';'. The parser accepts one statement only when the end of its text follows
// it, so a statement ends where the parser can go no further on the whole
// rest of the text while the part before that point is a whole statement by
// itself; a schema text (a CREATE TABLE followed by its CREATE INDEX
// statements) runs as its statements.
//
// Each statement is prepared (sql_prepare with sql_prepare_dispatch) and, for
// a data-definition statement, executed (sql_execute_ddl) under the
// statement's protected section, so an engine error raised by either comes
// back as a status, never as a process exit. A statement the engine cannot run
// yet (a query, or a step whose seam is not registered) fails with
// kSqlFunctionNotSupported before any of it is done. The data-definition
// executor and seams are the ones registered (ddl_install).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct VdbDatabase;

// An engine error raised while a prepared statement executed.
inline constexpr StatusCode kSqlRunRaised = 0x28001F;

struct SqlRunReport {
  int32_t statements_run = 0;  // statements prepared and executed without failure
  int32_t error_number = 0;    // the engine error number raised, 0 when none
  size_t failed_offset = 0;    // where the failing statement begins in the text
  std::string message;         // the failure's message, empty after success
};

// Runs every statement of text against db (may be null: a database without
// catalogue). Returns 0 when all ran; else the first failure's status:
// sql_prepare's (kSqlPrepareSyntaxError, kSqlPrepareParseError,
// kSqlPrepareRaised with the engine error number, kSqlPrepareNoMemory),
// the dispatcher's and the executor's (kSqlFunctionNotSupported, ...), or
// kSqlRunRaised for an engine error raised during execution. report (may be
// null) receives the counts and the message. Statements before the failing
// one stay done.
StatusCode sql_run_text(VdbDatabase* db, const char* text, SqlRunReport* report);

}  // namespace vorn
