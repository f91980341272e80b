// The prepare dispatch: after a parse, sql_prepare hands the cursor to
// sql_prepare_dispatch, which does what the statement kind needs before
// execution and leaves the next step in the statement's kind.
//
// The steps that need an open database (the catalogue, tablespaces, binding
// a table, the database and tablespace checks) and the query engine are
// reached through seams that the database handle and the query engine
// register when they are linked in. A seam that is not registered answers
// kSqlFunctionNotSupported: the statement is refused with that status and
// nothing of it has been done. Execution of a prepared data-definition
// statement goes through the executor seam the same way.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct DefinitionContext;
struct ParseNode;
struct SqlCursor;

inline constexpr StatusCode kSqlFunctionNotSupported = 0x260000;
inline constexpr StatusCode kSqlCatalogueNotSupported = 0x280011;

// Each seam returns 0 when it has done its step (raising as the checks do),
// or a status that refuses the statement.
struct PrepareSeams {
  // CREATE TABLE: the catalogue checks (616, 470) and, for AS SELECT (node
  // value 1), the source table's binding.
  StatusCode (*table_catalogue)(SqlCursor* cursor, ParseNode* node);
  // CREATE TABLE: the default tablespace, 527, 514 and the TREE name parts (517).
  StatusCode (*table_tablespace)(SqlCursor* cursor, ParseNode* node, DefinitionContext* definition);
  // Kinds 21, 23, 24, 25, 26, 27, 29, 34, 36 and 37: the database's checks.
  StatusCode (*database_step)(SqlCursor* cursor, int32_t kind, ParseNode* tree);
  // Kinds 5 to 8: binding and planning or data-manipulation preparation.
  StatusCode (*query_step)(SqlCursor* cursor, int32_t kind, ParseNode* tree);
};

// Registers the seams (null restores the defaults); members left null keep
// what is registered, so the data-definition and the query preparations can
// be installed one after the other in either order.
void sql_set_prepare_seams(const PrepareSeams* seams);
const PrepareSeams& sql_prepare_seams();

// The dispatcher (for sql_prepare): 0, kSqlFunctionNotSupported (kinds 28
// and 35, and any step whose seam cannot answer), kSqlCatalogueNotSupported
// (kind 40); raises the checks' engine errors.
StatusCode sql_prepare_dispatch(SqlCursor* cursor);

// Executes a prepared data-definition step (kinds 21 to 42).
using DdlExecuteFn = StatusCode (*)(SqlCursor* cursor, int32_t kind, ParseNode* tree);
void sql_set_ddl_executor(DdlExecuteFn fn);
// Runs the executor for the cursor's prepared statement; without one, or for
// a statement that is not data definition, kSqlFunctionNotSupported and
// nothing is done.
StatusCode sql_execute_ddl(SqlCursor* cursor);

}  // namespace vorn
