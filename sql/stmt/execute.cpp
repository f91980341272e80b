// Executing and fetching a prepared statement (see execute.h).
#include "sql/stmt/execute.h"

#include "sql/ddl/prepare.h"
#include "sql/exec/dml.h"
#include "sql/exec/node_state.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

constexpr int32_t kKindQuery = 5;

bool is_dml_step(int32_t kind) { return kind >= kDmlStepInsertColumns && kind <= kDmlStepDeleteWhere; }

// Runs work for the statement with its root as the current root and scope;
// 0 or kSqlExecuteRaised.
template <class Work>
StatusCode run_protected(SqlStatement* statement, Work&& work) {
  ParseNode* saved_root = sql_current_root;
  ParseNode* saved_scope = sql_current_scope;
  sql_current_root = statement->parse.root;
  sql_current_scope = statement->parse.root;
  const int number = sql_protected(statement, work);
  sql_current_root = saved_root;
  sql_current_scope = saved_scope;
  return number == 0 ? 0 : kSqlExecuteRaised;
}

SqlStatement* prepared(const SqlCursor* cursor) {
  if (cursor == nullptr || cursor->statement == nullptr || cursor->statement->parse.root == nullptr) return nullptr;
  return cursor->statement;
}

}  // namespace

StatusCode sql_execute(SqlCursor* cursor) {
  SqlStatement* statement = prepared(cursor);
  if (statement == nullptr) return kSqlExecuteNothing;
  const int32_t kind = statement->parse.kind;
  if (kind == kKindQuery) {
    // Run again: the next fetch starts from the first row, over the rows the
    // tables hold now. The parameters' values are the caller's for this run.
    if (statement->query_fetched == 0) return 0;
    statement->query_fetched = 0;
    ParseNode* root = statement->parse.root;
    return run_protected(statement, [&] { node_state_release(root); });
  }
  if (is_dml_step(kind)) {
    statement->rows_changed = 0;
    ParseNode* root = statement->parse.root;
    return run_protected(statement, [&] { statement->rows_changed = dml_execute(root, kind); });
  }
  const StatusCode s = sql_execute_ddl(cursor);
  return s == kSqlFunctionNotSupported ? kSqlExecuteNothing : s;
}

StatusCode sql_fetch(SqlCursor* cursor) {
  SqlStatement* statement = prepared(cursor);
  if (statement == nullptr || statement->parse.kind != kKindQuery) return kSqlExecuteNothing;
  ParseNode* root = statement->parse.root;
  if (root->result == nullptr || root->evaluate == nullptr) return kSqlExecuteNothing;
  StatusCode status = 0;
  statement->query_fetched = 1;
  const StatusCode raised = run_protected(statement, [&] { status = root->evaluate(root); });
  return raised != 0 ? raised : status;
}

const RowSet* sql_output_format(const SqlCursor* cursor) {
  const SqlStatement* statement = prepared(cursor);
  if (statement == nullptr || statement->parse.kind != kKindQuery) return nullptr;
  return static_cast<const RowSet*>(statement->parse.root->result);
}

int32_t sql_output_column_count(const SqlCursor* cursor) {
  const RowSet* rs = sql_output_format(cursor);
  return rs != nullptr ? rowset_column_count(rs) : 0;
}

bool sql_output_column(const SqlCursor* cursor, int32_t i, SqlColumnInfo* out) {
  const RowSet* rs = sql_output_format(cursor);
  if (rs == nullptr || i < 0 || i >= rowset_column_count(rs)) return false;
  const ColumnDesc& c = rs->columns[i].desc;
  *out = SqlColumnInfo{column_name(&c), c.type, c.length, c.position};
  return true;
}

}  // namespace vorn
