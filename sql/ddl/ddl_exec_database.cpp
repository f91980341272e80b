// Execution of the database, tablespace, catalogue and session statements.
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"

namespace vorn {

StatusCode ddl_exec_create_database(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_drop_database(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_create_tablespace(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_drop_tablespace(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_tablespace(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_catalog(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_session(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

StatusCode ddl_prep_database_step(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }

}  // namespace vorn
