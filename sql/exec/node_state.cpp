// Releasing a tree's execution state (see node_state.h).
//
// What each node kind keeps, and what the walk does with it:
//   row sources (table access, correlation, join, outer join, WHERE, UNION):
//     the started marker in binding -> 0, so the next evaluation starts them
//     from their first row (and their inputs with them); a table access's
//     key bytes are freed, for a filter's value may differ next time;
//   ORDER BY, DISTINCT, GROUP BY: the sort row set (binding) with its work
//     files -> freed; the output row set stays;
//   set functions under a select list or a HAVING condition: their results
//     -> freed, the first-call evaluation back (agg_release_results); the
//     select list that reads them makes its row again (its progress with
//     it), and a sign or a label over one of them takes its value again;
//     other select lists and "*" keep their output and follow their
//     source's row set when it was made again;
//   a merge join's state -> freed, and its condition's columns find their
//     inputs again; a sub-query's row copies -> freed; a comparison with a
//     sub-query -> unsettled; an IN's value set of its sub-query -> emptied;
//     TOP's count -> 0;
//   nodes that take a result from the node below them on their first call
//     (TOP, ALL, FROM, WHERE, HAVING) -> result 0, so they take it again; a
//     derived table keeps a row set of its own, which follows its query's
//     rows on every evaluation.
// The walk goes from a node to the nodes below it, so a row set kept across
// runs forgets an entry's owner that is a computed value's row set before
// the release frees that row set.
#include "sql/exec/node_state.h"

#include "runtime/base/sqlsvc.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/exec.h"
#include "sql/exec/grouping.h"
#include "sql/exec/join.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/predicates.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

RowSet* rowset_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

bool is_set_function(int32_t kind) { return kind >= NODE_COUNT_STAR && kind <= NODE_SUM; }

// Frees rs when the current scope's list holds it (a row set is made on the
// list of the scope current at the time); one made elsewhere goes with the
// statement's tree.
void scope_rowset_free(RowSet* rs) {
  if (rs == nullptr || sql_current_scope == nullptr) return;
  for (auto* at = static_cast<RowSet*>(sql_current_scope->right_block); at != nullptr; at = at->next) {
    if (at == rs) {
      rowset_free(rs);
      return;
    }
  }
}

// Gives back their first call the nodes of a select item or a HAVING
// condition that keep a set function's result: a label and a '+' sign take
// it as their own, a '-' sign records it. The set functions themselves and
// sub-queries are left to their own release.
void expression_reset(ParseNode* expression) {
  for (ParseNode* node = expression; node != nullptr;) {
    if (is_set_function(node->kind) || node->kind == NODE_QUERY || node->kind < 0 || node->kind >= kNodeKindCount)
      return;
    if (node->kind == NODE_ALIAS || (node->kind == NODE_SIGN && node->value == '+')) {
      node->result = nullptr;
    } else if (node->kind == NODE_SIGN) {
      RowSet* own = rowset_of(node);
      if (own != nullptr && own->owner == node) scope_rowset_free(own);
      node->result = nullptr;
      node->binding = nullptr;
    }
    expression_reset(node_walk_inner(node));
    node = node_walk_next(node);
  }
}

// A select list over set functions: the set functions get back their first
// call and the list makes its row (or takes its single item's) again.
void set_list_release(ParseNode* list) {
  RowSet* out = rowset_of(list);
  // Read before the set functions go: a single item's result is the list's.
  if (out != nullptr && out->owner == list) scope_rowset_free(out);
  list->result = nullptr;
  list->binding = nullptr;
  list->aux = 0;
  for (ParseNode* cell = list->right; cell != nullptr;) {
    ParseNode* item = cell->kind == NODE_LIST ? cell->right : cell;
    expression_reset(item);
    agg_release_results(item);
    cell = cell->kind == NODE_LIST ? cell->left : nullptr;
  }
}

// A row set kept across runs whose column entries were copied from a list's:
// an entry's owner may be a computed value's row set (a set function's
// result), which the next run makes again. Such an owner names no table, so
// a name lookup gains nothing from it; it is forgotten before it is freed.
// A table's row set and a derived table's named one stay.
void columns_forget_values(RowSet* rs) {
  if (rs == nullptr) return;
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    RowSetColumn& c = rs->columns[i];
    if (c.owner != nullptr && c.owner != rs && c.owner->table == nullptr && c.owner->name == nullptr &&
        c.owner->correlation_name == nullptr)
      c.owner = nullptr;
  }
}

// A sub-query's row copies: the ring (or the part of it a pass made) from
// the first copy on.
void query_copies_release(ParseNode* query) {
  auto* first = static_cast<RowSet*>(query->binding);
  for (RowSet* at = first; at != nullptr;) {
    RowSet* next = at->next_materialised;
    scope_rowset_free(at);
    at = next != first ? next : nullptr;
  }
  query->result = nullptr;
  query->binding = nullptr;
}

// The column references of a join condition find their inputs' row sets
// again when the join starts.
void condition_columns_reset(ParseNode* condition) {
  if (condition == nullptr) return;
  if (condition->kind == NODE_COLUMN) {
    RowSet* own = rowset_of(condition);
    if (own != nullptr && own->owner == condition) scope_rowset_free(own);
    condition->result = nullptr;
    return;
  }
  if (condition->kind == NODE_COMPARE) {
    condition_columns_reset(condition->left);
    condition_columns_reset(condition->right);
  }
}

void walk(ParseNode* node);

// Walks a sub-query or a derived table with its scope current.
void scope_walk(ParseNode* scope) {
  ParseNode* saved = sql_current_scope;
  sql_current_scope = scope;
  if (scope->kind == NODE_QUERY) query_copies_release(scope);
  walk(scope->left);
  sql_current_scope = saved;
}

void node_release(ParseNode* node) {
  switch (node->kind) {
    case NODE_TOP:
      static_cast<TopArea*>(node_extra(node))->rows = 0;
      node->result = nullptr;
      break;
    case NODE_ALL:
    case NODE_FROM:
      node->result = nullptr;
      break;
    case NODE_WHERE:
      node->result = nullptr;
      node->binding = nullptr;
      break;
    case NODE_HAVING:
      node->result = nullptr;
      node->binding = nullptr;
      node->aux = 0;
      expression_reset(node->right);
      agg_release_results(node->right);
      break;
    case NODE_STAR:
      columns_forget_values(rowset_of(node));
      break;
    case NODE_SELECT_LIST:
      if (node->evaluate == execSelectGrouped || node->evaluate == execSelectSetFunctions) set_list_release(node);
      break;
    case NODE_ORDER_BY:
    case NODE_DISTINCT:
    case NODE_GROUP_BY:
      columns_forget_values(rowset_of(node));
      if (node->binding != nullptr && node->binding != node->result) scope_rowset_free(static_cast<RowSet*>(node->binding));
      node->binding = nullptr;
      break;
    case NODE_TABLE_NAME:
      if (RowSet* rs = rowset_of(node); rs != nullptr) {
        // The access builds its key bytes again from its filter.
        xfree(rs->key_buffer);
        rs->key_buffer = nullptr;
      }
      node->binding = nullptr;
      break;
    case NODE_CORRELATION:
      node->binding = nullptr;
      break;
    case NODE_JOIN:
      columns_forget_values(rowset_of(node));
      join_copy_forget(node);
      merge_join_release(node);
      condition_columns_reset(static_cast<ParseNode*>(node->work));
      node->binding = nullptr;
      break;
    case NODE_OUTER_JOIN:
      join_copy_forget(node);
      [[fallthrough]];
    case NODE_UNION:
    case NODE_UNION_ALL:
      columns_forget_values(rowset_of(node));
      node->binding = nullptr;
      break;
    case NODE_IN_QUERY:
      // The sub-query is read again into the value set.
      in_query_forget(node);
      break;
    case NODE_COMPARE_QUERY:
      // Unsettled: the next evaluation checks the query's one row again.
      sql_release_owned_entries(node);
      node->result = nullptr;
      node->binding = nullptr;
      break;
    default:
      break;
  }
}

void walk(ParseNode* node) {
  for (; node != nullptr;) {
    if (node->kind < 0 || node->kind >= kNodeKindCount || node->kind > NODE_DERIVED_TABLE) sql_raise(kSqlErrNodeKind);
    if (node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE) {
      scope_walk(node);
      return;
    }
    node_release(node);
    // A table's filter and a join's condition hang in work.
    if ((node->kind == NODE_TABLE_NAME || node->kind == NODE_JOIN) && node->work != nullptr)
      walk(static_cast<ParseNode*>(node->work));
    if (node->kind == NODE_ROOT) {
      node = node->left;
      continue;
    }
    walk(node_walk_inner(node));
    node = node_walk_next(node);
  }
}

}  // namespace

void node_state_release(ParseNode* node) { walk(node); }

int query_restart_if_correlated(ParseNode* query) {
  if (query == nullptr || query->kind != NODE_QUERY || !scope_has_outer_references(query)) return 0;
  if (query->result == nullptr && query->binding == nullptr) return 0;
  scope_walk(query);
  return 1;
}

void query_pass_release(ParseNode* query) { scope_walk(query); }

void sql_release_node_state(ParseNode* node) {
  sql_release_parameters();
  walk(node);
}

}  // namespace vorn
