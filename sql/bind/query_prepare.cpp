// The SELECT branch of the prepare dispatch and its planner seam.
#include "sql/bind/binder.h"
#include "sql/bind/eval_bind.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

// Without the planner every table is read by a scan and the tree's
// functions are bound as the tree stands.
int planner_absent(ParseNode* root) {
  bind_eval_functions(root);
  return 0;
}

QueryPlannerFn g_planner = planner_absent;

constexpr int32_t kKindSelect = 5;

StatusCode query_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  if (kind != kKindSelect) return kSqlFunctionNotSupported;  // data manipulation is not linked in
  query_prepare(tree, cursor);
  return 0;
}

}  // namespace

QueryPlannerFn sql_set_query_planner(QueryPlannerFn fn) {
  QueryPlannerFn before = g_planner;
  g_planner = fn != nullptr ? fn : planner_absent;
  return before;
}

int query_prepare(ParseNode* /*tree*/, SqlCursor* cursor) {
  ParseNode* root = cursor->statement->parse.root;
  sql_bind_walk(root);
  g_planner(root);
  // The output column descriptors are built from the root's row set when the
  // cursor record carries them; the record has no place for them yet.
  return kKindSelect;
}

void sql_bind_install() {
  PrepareSeams seams{};
  seams.query_step = query_step;
  sql_set_prepare_seams(&seams);
}

}  // namespace vorn
