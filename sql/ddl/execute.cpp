// The data-definition executor's switch on the statement kind.
#include "sql/ddl/execute.h"

#include "sql/ddl/ddl_database.h"
#include "sql/ddl/noise_words.h"
#include "sql/dict/dd_text.h"
#include "sql/ddl/prepare.h"
#include "storage/words/vdb_wsearch.h"

namespace vorn {

// Connects the data-definition statements to the SQL layer and routes each one by its numeric
// kind. ddl_install hands over the executor and the prepare step as callbacks, so it has to run
// before statements can arrive through those hooks. Both switches keep no state: they pass the
// cursor and parse tree to a handler and return its status, or kSqlFunctionNotSupported for a kind
// they do not list.
void ddl_install() {
  sql_set_ddl_executor(ddl_execute);
  const PrepareSeams seams{ddl_prep_table_catalogue, ddl_prep_table_tablespace, ddl_prepare_step, nullptr};
  sql_set_prepare_seams(&seams);
  wsidx_set_noise_words_loader(noise_words_lists);
  dd_text_install();
  ddl_set_declared_table_creator(ddl_declared_table_create);
}

StatusCode ddl_prepare_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  switch (kind) {
    // Fewer kinds are listed here than in ddl_execute: kind 22, for example, falls to the default
    // here but has a handler there.
    case 23: case 24: case 26: case 27: return ddl_prep_index_step(cursor, kind, tree);
    case 25: case 29: case 37: return ddl_prep_table_step(cursor, kind, tree);
    case 21: case 34: case 36: return ddl_prep_database_step(cursor, kind, tree);
    default: return kSqlFunctionNotSupported;
  }
}

StatusCode ddl_execute(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  switch (kind) {
    case 9: return ddl_exec_index_reset(cursor, tree);
    case 21: return ddl_exec_create_database(cursor, tree);
    case 22: return ddl_exec_create_table(cursor, tree);
    case 23: return ddl_exec_create_index(cursor, tree);
    case 24: return ddl_exec_create_word_index(cursor, tree);
    case 25: return ddl_exec_drop_table(cursor, tree);
    case 26: return ddl_exec_drop_index(cursor, tree);
    case 27: return ddl_exec_drop_word_index(cursor, tree);
    case 28: return ddl_exec_alter_word_index(cursor, tree);
    // Two kinds share this handler, so it is also given the kind.
    case 29: case 39: return ddl_exec_alter_table(cursor, kind, tree);
    case 34: return ddl_exec_create_tablespace(cursor, tree);
    case 35: return ddl_exec_drop_tablespace(cursor, tree);
    case 36: return ddl_exec_drop_database(cursor, tree);
    case 37: return ddl_exec_rename(cursor, tree);
    case 38: return ddl_exec_alter_tablespace(cursor, tree);
    case 40: return ddl_exec_alter_catalog(cursor, tree);
    case 42: return ddl_exec_alter_session(cursor, tree);
    default: return kSqlFunctionNotSupported;
  }
}

}  // namespace vorn
