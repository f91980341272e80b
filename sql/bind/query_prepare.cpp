// The query and data-manipulation branch of the prepare dispatch and the
// planner seam.
#include "sql/bind/binder.h"
#include "sql/bind/planner.h"
#include "sql/ddl/prepare.h"
#include "sql/exec/dml.h"
#include "sql/exec/output.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

QueryPlannerFn g_planner = optimize_query;

constexpr int32_t kKindSelect = 5;
constexpr int32_t kKindDelete = 6;
constexpr int32_t kKindInsert = 7;
constexpr int32_t kKindUpdate = 8;

// Queries are bound and planned and get their output format; data
// manipulation is prepared by its own routines, whose step becomes the
// statement's kind.
StatusCode query_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  SqlStatement* statement = cursor->statement;
  ParseNode* root = statement->parse.root;
  switch (kind) {
    case kKindSelect:
      query_prepare(tree, cursor);
      return 0;
    case kKindDelete:
      statement->parse.kind = dml_prepare_delete(root);
      return 0;
    case kKindInsert:
      statement->parse.kind = dml_prepare_insert(root);
      return 0;
    case kKindUpdate:
      statement->parse.kind = dml_prepare_update(root);
      return 0;
    default:
      return kSqlFunctionNotSupported;
  }
}

}  // namespace

QueryPlannerFn sql_set_query_planner(QueryPlannerFn fn) {
  QueryPlannerFn before = g_planner;
  g_planner = fn != nullptr ? fn : optimize_query;
  return before;
}

int query_prepare(ParseNode* /*tree*/, SqlCursor* cursor) {
  ParseNode* root = cursor->statement->parse.root;
  sql_bind_walk(root);
  g_planner(root);
  // The output column descriptors: the root's row set.
  output_format_build(root);
  return kKindSelect;
}

int sql_plan(ParseNode* root) { return g_planner(root); }

void sql_bind_install() {
  PrepareSeams seams{};
  seams.query_step = query_step;
  sql_set_prepare_seams(&seams);
}

}  // namespace vorn
