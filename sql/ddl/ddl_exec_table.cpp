// Execution of the table statements: CREATE TABLE, DROP TABLE, ALTER TABLE, RENAME.
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
// DROP TABLE, ALTER TABLE and RENAME live in ddl_table_change.cpp.
#include "sql/ddl/ddl_table_change.h"

namespace vorn {

StatusCode ddl_exec_create_table(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_drop_table(SqlCursor* cursor, ParseNode* tree) { return ddl_drop_table(cursor, tree); }
StatusCode ddl_exec_alter_table(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  return ddl_alter_table(cursor, kind, tree);
}
StatusCode ddl_exec_rename(SqlCursor* cursor, ParseNode* tree) { return ddl_rename(cursor, tree); }

StatusCode ddl_prep_table_catalogue(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_prep_table_tablespace(SqlCursor*, ParseNode*, DefinitionContext*) { return kSqlFunctionNotSupported; }
StatusCode ddl_prep_table_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  return ddl_table_change_check(cursor, kind, tree);
}

}  // namespace vorn
