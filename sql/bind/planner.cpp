// The query planner: WHERE simplification and the placement of the
// condition next to the tables and joins it concerns.
#include "sql/bind/planner.h"

#include <vector>

#include "sql/bind/access_paths.h"
#include "runtime/base/sqlsvc.h"
#include "sql/bind/eval_bind.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

constexpr int32_t kDefaultLevel = 9;
constexpr int32_t kLevelSimplify = 2;
constexpr int32_t kLevelPlace = 3;

bool is_truth(const ParseNode* node, int32_t kind) { return node != nullptr && node->kind == kind; }

// Frees a connective whose operands were taken elsewhere.
void shell_release(ParseNode* node) {
  node->left = nullptr;
  node->right = nullptr;
  node_release(node, 0);
}

void adopt(ParseNode* parent, ParseNode* left, ParseNode* right) {
  parent->left = left;
  parent->right = right;
  if (left != nullptr) left->parent = parent;
  if (right != nullptr) right->parent = parent;
}

ParseNode* normalise(ParseNode* node, bool* changed);

// AND and OR: the operand that decides the result (FALSE for AND, TRUE for
// OR) replaces the node; the neutral one gives way to the other operand.
ParseNode* normalise_connective(ParseNode* node, bool* changed, int32_t absorbing, int32_t neutral) {
  ParseNode* a = normalise(node->left, changed);
  ParseNode* b = normalise(node->right, changed);
  adopt(node, a, b);
  ParseNode* kept = nullptr;
  ParseNode* dropped = nullptr;
  if (is_truth(a, absorbing)) {
    kept = a;
    dropped = b;
  } else if (is_truth(b, absorbing)) {
    kept = b;
    dropped = a;
  } else if (is_truth(a, neutral)) {
    kept = b;
    dropped = a;
  } else if (is_truth(b, neutral)) {
    kept = a;
    dropped = b;
  } else {
    return node;
  }
  *changed = true;
  node_release(dropped, 0);
  shell_release(node);
  kept->parent = nullptr;
  return kept;
}

ParseNode* normalise(ParseNode* node, bool* changed) {
  if (node == nullptr) return nullptr;
  switch (node->kind) {
    case NODE_AND:
      if (node->left == nullptr || node->right == nullptr) sql_raise(kPlanErrCorruptAnd);
      return normalise_connective(node, changed, NODE_FALSE, NODE_TRUE);
    case NODE_OR:
      if (node->left == nullptr || node->right == nullptr) sql_raise(kPlanErrCorruptOr);
      return normalise_connective(node, changed, NODE_TRUE, NODE_FALSE);
    case NODE_NOT: {
      ParseNode* operand = node->right;
      if (operand == nullptr || node->left != nullptr) sql_raise(kPlanErrCorruptNot);
      if (operand->kind == NODE_NOT && operand->right != nullptr) {
        // NOT NOT x is x.
        ParseNode* inner = operand->right;
        shell_release(operand);
        shell_release(node);
        inner->parent = nullptr;
        *changed = true;
        return normalise(inner, changed);
      }
      if (operand->kind == NODE_OR && operand->left != nullptr && operand->right != nullptr) {
        // NOT (a OR b) is NOT a AND NOT b: the NOT node negates a, a new one
        // b, and the OR node becomes the AND.
        ParseNode* a = operand->left;
        ParseNode* b = operand->right;
        ParseNode* not_b = node_new_detached(NODE_NOT, nullptr, nullptr, 0);
        not_b->scope = node->scope;
        adopt(not_b, nullptr, b);
        adopt(node, nullptr, a);
        operand->kind = NODE_AND;
        adopt(operand, node, not_b);
        operand->parent = nullptr;
        *changed = true;
        return normalise(operand, changed);
      }
      node->right = normalise(operand, changed);
      node->right->parent = node;
      return node;
    }
    default:
      return node;
  }
}

bool holds_query(const ParseNode* node) {
  if (node == nullptr) return false;
  switch (node->kind) {
    case NODE_COMPARE_QUERY:
    case NODE_EXISTS:
    case NODE_IN_QUERY:
    case NODE_COMPARE_ALL:
    case NODE_COMPARE_ANY:
    case NODE_QUERY:
      return true;
    default:
      break;
  }
  const uint32_t flags = node_kind_info(node->kind).flags;
  if ((flags & kNodeLeftChild) != 0 && holds_query(node->left)) return true;
  return (flags & kNodeRightChild) != 0 && holds_query(node->right);
}

// 1 when the FROM tree is a table, a correlation or an inner join chain of
// them: the trees whose rows a condition may be moved onto.
bool plain_from_tree(const ParseNode* node, int depth_left) {
  if (node == nullptr || depth_left <= 0) return false;
  switch (node->kind) {
    case NODE_TABLE_NAME:
    case NODE_CORRELATION:
      return true;
    case NODE_JOIN:
      return node->work == nullptr && plain_from_tree(node->left, depth_left - 1) &&
             plain_from_tree(node->right, depth_left - 1);
    default:
      return false;
  }
}

// A FROM tree deeper than this keeps its WHERE clause as written.
constexpr int kFromDepthLimit = 64;

// Unlinks the WHERE clause w (whose predecessor in the clause chain is
// before) and releases it with its condition.
void where_remove(ParseNode* before, ParseNode* where) {
  before->left = where->left;
  if (where->left != nullptr) where->left->parent = before;
  where->left = nullptr;
  node_release(where, 0);
}

// The conjuncts of an AND tree, the AND nodes freed; an explicit stack, so a
// long chain needs no deep recursion.
void conjuncts_take(ParseNode* condition, std::vector<ParseNode*>* out) {
  std::vector<ParseNode*> pending{condition};
  while (!pending.empty()) {
    ParseNode* node = pending.back();
    pending.pop_back();
    if (node->kind == NODE_AND && node->left != nullptr && node->right != nullptr) {
      // Left first out, so the conjuncts keep their written order.
      pending.push_back(node->right);
      pending.push_back(node->left);
      shell_release(node);
      continue;
    }
    node->parent = nullptr;
    out->push_back(node);
  }
}

// The table row sets whose columns the expression reads; false when a
// column is bound to none (the conjunct then stays above every table).
bool conjunct_tables(const ParseNode* node, std::vector<const RowSet*>* tables) {
  std::vector<const ParseNode*> pending{node};
  while (!pending.empty()) {
    const ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr) continue;
    if (at->kind == NODE_COLUMN) {
      const auto* rs = static_cast<const RowSet*>(at->binding);
      if (rs == nullptr) return false;
      tables->push_back(rs);
    }
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
  return true;
}

bool holds_all(const ParseNode* node, const std::vector<const RowSet*>& tables) {
  for (const RowSet* rs : tables)
    if (from_tree_holds(node, rs) == 0) return false;
  return true;
}

// A WHERE node this pass made and the node (a table or a join) it stands
// directly above.
struct PlacedWhere {
  ParseNode* target;
  ParseNode* where;
};

// Puts conjunct above the node that link holds: ANDed to the condition of
// the WHERE node this pass made above it, else in a new WHERE node.
void conjunct_attach(ParseNode** link, ParseNode* conjunct, std::vector<PlacedWhere>* made) {
  ParseNode* node = *link;
  for (const PlacedWhere& placed : *made) {
    if (placed.target != node) continue;
    ParseNode* where = placed.where;
    ParseNode* both = node_new_detached(NODE_AND, nullptr, nullptr, 0);
    both->scope = where->scope;
    adopt(both, where->right, conjunct);
    adopt(where, where->left, both);
    return;
  }
  ParseNode* where = node_new_detached(NODE_WHERE, nullptr, nullptr, 0);
  where->scope = node->scope;
  ParseNode* parent = node->parent;
  adopt(where, node, conjunct);
  where->parent = parent;
  *link = where;
  made->push_back({node, where});
}

// The link under which conjunct is placed: the lowest join of the chain, or
// the table, that reads every table it names (the link to the FROM tree's
// top for a conjunct naming none).
ParseNode** conjunct_link(ParseNode** top, const std::vector<const RowSet*>& tables, int depth_left) {
  ParseNode** link = top;
  if (tables.empty()) return link;
  for (; depth_left > 0; --depth_left) {
    ParseNode* node = *link;
    while (node->kind == NODE_WHERE) {
      link = &node->left;
      node = *link;
    }
    if (node->kind != NODE_JOIN) return link;
    if (holds_all(node->right, tables)) {
      link = &node->right;
    } else if (holds_all(node->left, tables)) {
      link = &node->left;
    } else {
      return link;
    }
  }
  return link;
}

// Moves the WHERE clause's condition onto the FROM clause's rows, each
// conjunct next to the tables it reads, and lets the access-path steps take
// what they can serve from them.
void condition_place(ParseNode* before, ParseNode* where, ParseNode* from) {
  ParseNode* condition = where->right;
  where->right = nullptr;
  where_remove(before, where);
  std::vector<ParseNode*> conjuncts;
  conjuncts_take(condition, &conjuncts);
  std::vector<PlacedWhere> made;
  for (ParseNode* conjunct : conjuncts) {
    std::vector<const RowSet*> tables;
    ParseNode** link = &from->right;
    if (conjunct_tables(conjunct, &tables)) link = conjunct_link(&from->right, tables, kFromDepthLimit);
    conjunct_attach(link, conjunct, &made);
  }
  index_filter_choose(from);
  join_condition_extract(from);
}

void where_plan(ParseNode* root, ParseNode* before, ParseNode* where, int32_t level) {
  if (where->right == nullptr) return;
  where->right = pred_simplify(where->right);
  where->right->parent = where;
  if (where->right->kind == NODE_TRUE) {
    where_remove(before, where);
    return;
  }
  // A condition folded to FALSE stays in its clause, which then passes no
  // row: the root's own value holds its output format, so it cannot also
  // say "no row".
  if (where->right->kind == NODE_FALSE) return;
  if (level < kLevelPlace || holds_query(where->right)) return;
  ParseNode* from = nullptr;
  for (ParseNode* at = root->left; at != nullptr; at = at->left) {
    if (at->kind == NODE_FROM) {
      from = at;
      break;
    }
  }
  if (from == nullptr || !plain_from_tree(from->right, kFromDepthLimit)) return;
  condition_place(before, where, from);
}

}  // namespace

ParseNode* pred_simplify(ParseNode* condition) {
  bool changed = true;
  while (changed) {
    changed = false;
    condition = normalise(condition, &changed);
  }
  return condition;
}

int optimize_query(ParseNode* root) {
  if (sql_optimisation_level == 0) sql_optimisation_level = kDefaultLevel;
  const int32_t level = sql_optimisation_level;
  if (level >= kLevelSimplify && root != nullptr) {
    ParseNode* before = root;
    for (ParseNode* at = root->left; at != nullptr; before = at, at = at->left) {
      // A UNION's queries and a FROM clause end the walk; the WHERE clause
      // is the only one planned here.
      if (at->kind == NODE_UNION || at->kind == NODE_UNION_ALL || at->kind == NODE_FROM) break;
      if (at->kind == NODE_WHERE) {
        where_plan(root, before, at, level);
        break;
      }
    }
  }
  bind_eval_functions(root);
  return 0;
}

}  // namespace vorn
