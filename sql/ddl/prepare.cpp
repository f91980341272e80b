// The prepare dispatch and its seams.
#include "sql/ddl/prepare.h"

#include "sql/bind/table_cache.h"
#include "sql/ddl/ddl_check.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

StatusCode no_table_catalogue(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode no_table_tablespace(SqlCursor*, ParseNode*, DefinitionContext*) { return kSqlFunctionNotSupported; }
StatusCode no_database_step(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode no_query_step(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode no_executor(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }

const PrepareSeams kDefaultSeams{no_table_catalogue, no_table_tablespace, no_database_step, no_query_step};
PrepareSeams g_seams = kDefaultSeams;
DdlExecuteFn g_executor = no_executor;

// INDEX ... DELETE (9) and the statements from CREATE DATABASE (21) to
// ALTER SESSION (42).
bool is_definition_kind(int32_t kind) { return kind == 9 || (kind >= 21 && kind <= 42); }

}  // namespace

void sql_set_prepare_seams(const PrepareSeams* seams) {
  if (seams == nullptr) {
    // Null resets all four members at once, including those set by separate registrations.
    g_seams = kDefaultSeams;
    return;
  }
  if (seams->table_catalogue != nullptr) g_seams.table_catalogue = seams->table_catalogue;
  if (seams->table_tablespace != nullptr) g_seams.table_tablespace = seams->table_tablespace;
  if (seams->database_step != nullptr) g_seams.database_step = seams->database_step;
  if (seams->query_step != nullptr) g_seams.query_step = seams->query_step;
}

// The reference shows the live table, so a later registration is visible through it.
const PrepareSeams& sql_prepare_seams() { return g_seams; }

StatusCode sql_prepare_dispatch(SqlCursor* cursor) {
  SqlStatement* statement = cursor->statement;
  const int32_t kind = statement->parse.kind;
  // The tree handed on is the root's left child, and null when the parse left no root.
  ParseNode* tree = statement->parse.root != nullptr ? statement->parse.root->left : nullptr;
  // A statement that may redefine, drop or hold a table alone finds none of
  // the database's tables kept open by earlier statements.
  if (kind < 5 || kind > 8) table_cache_close(statement->database);
  switch (kind) {
    case 5: case 6: case 7: case 8:
      return g_seams.query_step(cursor, kind, tree);
    case 22:
      // CREATE TABLE runs its own checks first; the table seams are reached from there, not from
      // this switch.
      return ddl_check_create_table(cursor, tree, 0);
    case 21: case 23: case 24: case 25: case 26: case 27: case 29: case 34: case 36: case 37:
      return g_seams.database_step(cursor, kind, tree);
    case 28: case 35:
      return kSqlFunctionNotSupported;
    case 40:
      return kSqlCatalogueNotSupported;
    default:  // 3, 9, 38, 39, 42 and any other kind: nothing before execution
      return 0;
  }
}

void sql_set_ddl_executor(DdlExecuteFn fn) { g_executor = fn != nullptr ? fn : no_executor; }

StatusCode sql_execute_ddl(SqlCursor* cursor) {
  if (cursor == nullptr || cursor->statement == nullptr) return kSqlFunctionNotSupported;
  SqlStatement* statement = cursor->statement;
  const int32_t kind = statement->parse.kind;
  // Queries are refused here, before the table cache is touched.
  if (!is_definition_kind(kind) || statement->parse.root == nullptr) return kSqlFunctionNotSupported;
  // Closed again because tables may have been opened since the statement was prepared.
  table_cache_close(statement->database);
  return g_executor(cursor, kind, statement->parse.root->left);
}

}  // namespace vorn
