// Execution of the table statements: CREATE TABLE, DROP TABLE, ALTER TABLE, RENAME.
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"

namespace vorn {

StatusCode ddl_exec_create_table(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_drop_table(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_table(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_rename(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

StatusCode ddl_prep_table_catalogue(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_prep_table_tablespace(SqlCursor*, ParseNode*, DefinitionContext*) { return kSqlFunctionNotSupported; }
StatusCode ddl_prep_table_step(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }

}  // namespace vorn
