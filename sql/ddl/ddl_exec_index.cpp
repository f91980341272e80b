// Execution of the index statements: CREATE [UNIQUE] INDEX, CREATE/DROP/ALTER
// WORD INDEX, DROP INDEX and the index slot reset.
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"

namespace vorn {

StatusCode ddl_exec_create_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_create_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_drop_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_drop_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_index_reset(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

StatusCode ddl_prep_index_step(SqlCursor*, int32_t, ParseNode*) { return kSqlFunctionNotSupported; }

}  // namespace vorn
