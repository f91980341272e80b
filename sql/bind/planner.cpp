// The query planner: WHERE simplification, the evaluation of conjuncts that
// read no table, the selectivity order of AND and OR chains, and the
// placement of the condition next to the tables and joins it concerns.
#include "sql/bind/planner.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/bind/access_paths.h"
#include "sql/bind/columns_read.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/bind/eval_bind.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/exec.h"
#include "sql/exec/predicates.h"
#include "sql/exec/rowset.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

constexpr int32_t kDefaultLevel = 9;
constexpr int32_t kLevelSimplify = 2;
constexpr int32_t kLevelPlace = 3;
constexpr int32_t kLevelReorder = 4;

// 1 for the nodes that carry a scope area (a statement's root, a query, a
// derived table).
bool scope_node(const ParseNode* node) {
  return node->kind == NODE_ROOT || node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE;
}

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
  // An explicit stack: a condition may hold a list as long as written.
  std::vector<const ParseNode*> pending{node};
  while (!pending.empty()) {
    const ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr) continue;
    switch (at->kind) {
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
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
  return false;
}

// 1 when the FROM tree is a table, a table under a correlation name, an
// outer join of two such inputs or an inner join chain of them: the trees
// whose rows a condition may be moved onto.
bool plain_from_tree(const ParseNode* node, int depth_left) {
  if (node == nullptr || depth_left <= 0) return false;
  switch (node->kind) {
    case NODE_TABLE_NAME:
      return true;
    case NODE_CORRELATION:
      // A table, or a derived table, under its correlation name.
      return node->left != nullptr && (node->left->kind == NODE_TABLE_NAME || node->left->kind == NODE_DERIVED_TABLE);
    case NODE_DERIVED_TABLE:
      return true;
    case NODE_JOIN:
      return node->work == nullptr && plain_from_tree(node->left, depth_left - 1) &&
             plain_from_tree(node->right, depth_left - 1);
    case NODE_OUTER_JOIN:
      // The pair of inputs under it and its ON condition, which stays at
      // the join.
      return node->right != nullptr && node->left != nullptr && node->left->kind == NODE_JOIN &&
             plain_from_tree(node->left, depth_left - 1);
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

// The operands of a chain of connectives of one kind (AND or OR, nested in
// any shape) in the order the executor evaluates them, the right operand of
// each connective first, and the connective nodes themselves; an explicit
// stack, so a long chain needs no deep recursion.
void chain_operands(ParseNode* node, int32_t kind, std::vector<ParseNode*>* operands, std::vector<ParseNode*>* shells) {
  std::vector<ParseNode*> pending{node};
  while (!pending.empty()) {
    ParseNode* at = pending.back();
    pending.pop_back();
    if (at->kind == kind && at->left != nullptr && at->right != nullptr) {
      shells->push_back(at);
      pending.push_back(at->left);
      pending.push_back(at->right);
      continue;
    }
    operands->push_back(at);
  }
}

// Links operands (in evaluation order) into a chain growing through left,
// over the connective nodes shells: the first operand in the top node's
// right, evaluated first, the last one in the lowest node's left. Nodes of
// shells beyond the n - 1 it needs are freed. Returns the top, whose parent
// the caller sets; null for no operand.
ParseNode* chain_link(const std::vector<ParseNode*>& operands, const std::vector<ParseNode*>& shells) {
  const size_t n = operands.size();
  const size_t used = n > 0 ? n - 1 : 0;
  for (size_t k = used; k < shells.size(); ++k) shell_release(shells[k]);
  if (n == 0) return nullptr;
  ParseNode* chain = operands[n - 1];
  for (size_t k = used; k-- > 0;) {
    adopt(shells[k], chain, operands[k]);
    chain = shells[k];
  }
  chain->parent = nullptr;
  return chain;
}

// The conjuncts of an AND tree in evaluation order, the AND nodes freed.
void conjuncts_take(ParseNode* condition, std::vector<ParseNode*>* out) {
  std::vector<ParseNode*> shells;
  chain_operands(condition, NODE_AND, out, &shells);
  for (ParseNode* shell : shells) shell_release(shell);
  for (ParseNode* conjunct : *out) conjunct->parent = nullptr;
}

// An AND chain of new AND nodes over conjuncts (in evaluation order, the
// first evaluated first); null for none.
ParseNode* and_chain_new(const std::vector<ParseNode*>& conjuncts, ParseNode* scope) {
  std::vector<ParseNode*> shells;
  for (size_t k = 1; k < conjuncts.size(); ++k) {
    shells.push_back(node_new_detached(NODE_AND, nullptr, nullptr, 0));
    shells.back()->scope = scope;
  }
  return chain_link(conjuncts, shells);
}

// The table row sets whose columns the expression reads; false when a
// column is bound to none (the conjunct then stays above every table).
//
// A column of an enclosing query's table (in a sub-query) holds one value
// while the sub-query runs for that query's row: it names no table here, so
// a conjunct of it and one own table goes to that table (and may key its
// index: the access builds its key again whenever the sub-query starts
// again for the next row). A conjunct that reads such columns and no own
// table is not table-free either: it also answers false, so it stays above
// every table and is never evaluated while planning.
bool conjunct_tables(const ParseNode* node, std::vector<const RowSet*>* tables) {
  std::vector<const ParseNode*> pending{node};
  bool enclosing = false;
  bool own = false;
  while (!pending.empty()) {
    const ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr) continue;
    if (at->kind == NODE_COLUMN) {
      const auto* rs = static_cast<const RowSet*>(at->binding);
      if (rs == nullptr) return false;
      if (column_outer_levels(at) != 0) {
        enclosing = true;
      } else {
        own = true;
        tables->push_back(rs);
      }
    }
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
  return own || !enclosing;
}

bool holds_all(const ParseNode* node, const std::vector<const RowSet*>& tables) {
  for (const RowSet* rs : tables)
    if (from_tree_holds(node, rs) == 0) return false;
  return true;
}

// ---- Derived tables in a FROM tree ----------------------------------------
//
// A derived table is an input that no index serves and no join condition
// reads: a column naming it is bound to a table of its own query (or to its
// select list's row set for a label), which no table access of the FROM
// tree reads. A conjunct naming only one derived table goes into a WHERE
// node directly above it; one naming a derived table and any other input
// stays in the WHERE clause and tests the rows the FROM tree delivers, so
// that no join or index step meets a column it cannot place.

// 1 when the FROM-tree node is a derived table, bare or under its
// correlation name.
bool derived_input(const ParseNode* node) {
  if (node != nullptr && node->kind == NODE_CORRELATION) node = node->left;
  return node != nullptr && node->kind == NODE_DERIVED_TABLE;
}

// Whether a column naming the derived table input may be bound to rs: the
// row set of a table read inside its query, or of a derived table nested in
// it (its own included). The walk keeps its own stack.
bool derived_owns(const ParseNode* input, const RowSet* rs) {
  std::vector<const ParseNode*> pending{input};
  while (!pending.empty()) {
    const ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr || at->kind < 0 || at->kind >= kNodeKindCount) continue;
    if (at->kind == NODE_TABLE_NAME && at->result == rs) return true;
    if (at->kind == NODE_DERIVED_TABLE && at->binding == rs) return true;
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
  return false;
}

// The link that holds the derived table input of the FROM tree under top
// that every table of tables belongs to (with no tables: the first derived
// table input), or null.
ParseNode** derived_link(ParseNode** top, const std::vector<const RowSet*>& tables) {
  std::vector<ParseNode**> pending{top};
  while (!pending.empty()) {
    ParseNode** link = pending.back();
    pending.pop_back();
    ParseNode* node = *link;
    if (node == nullptr) continue;
    if (derived_input(node)) {
      bool all = true;
      for (const RowSet* rs : tables) all = all && derived_owns(node, rs);
      if (all) return link;
      continue;
    }
    if (node->kind == NODE_JOIN) {
      pending.push_back(&node->left);
      pending.push_back(&node->right);
    } else if (node->kind == NODE_WHERE) {
      pending.push_back(&node->left);
    }
  }
  return nullptr;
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
// top for a conjunct naming none). Below an outer join only its preserved
// input is open: a conjunct naming the other input's table stays above the
// outer join and tests the joined rows, where that table's columns are NULL
// on a preserved row that met no row.
ParseNode** conjunct_link(ParseNode** top, const std::vector<const RowSet*>& tables, int depth_left) {
  ParseNode** link = top;
  if (tables.empty()) return link;
  for (; depth_left > 0; --depth_left) {
    ParseNode* node = *link;
    while (node->kind == NODE_WHERE) {
      link = &node->left;
      node = *link;
    }
    if (node->kind == NODE_OUTER_JOIN) {
      ParseNode** preserved = outer_join_preserved_link(node);
      if (preserved == nullptr || !holds_all(*preserved, tables)) return link;
      link = preserved;
      continue;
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

// The link in the FROM tree under from that a conjunct of the WHERE clause
// is placed under, or null when it stays in the WHERE clause (derived: the
// tree holds a derived table input).
ParseNode** conjunct_target(ParseNode* from, const ParseNode* conjunct, bool derived) {
  std::vector<const RowSet*> tables;
  if (!conjunct_tables(conjunct, &tables)) return derived ? nullptr : &from->right;
  if (!derived || tables.empty() || holds_all(from->right, tables))
    return conjunct_link(&from->right, tables, kFromDepthLimit);
  return derived_link(&from->right, tables);
}

// ---- Join order -----------------------------------------------------------
//
// An inner join chain is read left-deep: join(join(t0, t1), t2) and so on.
// Its tables are ordered by estimates: a table gives its row count, each
// condition on that table alone keeps the share of rows its selectivity
// (in percent) gives, a join gives its right input's estimate plus 1.05
// times its left input's, and the conditions placed at a join keep their
// share of that. The cost of an order is the sum of the estimates of its
// joins, of the WHERE nodes above them and of those above their right
// inputs. Up to kOrderSearchAll tables the cheapest order is found over
// table sets (each set's cheapest order costed once, not every
// permutation); past that the order is built greedily, the next table the
// one that leaves the fewest rows. No table is reopened: the chain's own join nodes are
// linked again in the chosen order. On equal costs the written order wins.

constexpr int32_t kLevelSizeOrder = 5;
constexpr int kOrderSearchAll = 6;
// Table sets are bit masks: a longer chain keeps its written order.
constexpr int kOrderTablesMax = 64;
constexpr double kJoinLeftFactor = 1.05;
constexpr int32_t kAllRows = 100;
// A condition nested deeper than this counts as passing every row.
constexpr int kSelectivityDepth = 64;

// The percent of rows a predicate lets through.
int32_t pred_selectivity(const ParseNode* node, int depth_left) {
  if (node == nullptr || depth_left <= 0) return kAllRows;
  switch (node->kind) {
    case NODE_COMPARE:
    case NODE_COMPARE_QUERY: {
      std::vector<const RowSet*> tables;
      if (conjunct_tables(node, &tables) && tables.empty()) return kAllRows;
      switch (node->value) {
        case kSqlOpEqual:
          return 5;
        case kTokLess:
        case kTokGreater:
        case kTokLessEqual:
        case kTokGreaterEqual:
          return 25;
        case kTokNotEqual:
          return 95;
        default:
          // An operator the estimate does not know passes every row: an
          // estimate never fails a statement the executor can run.
          return kAllRows;
      }
    }
    case NODE_OR: {
      const int32_t a = pred_selectivity(node->left, depth_left - 1);
      const int32_t b = pred_selectivity(node->right, depth_left - 1);
      return b + a - a * b / 100;
    }
    case NODE_AND:
      return pred_selectivity(node->left, depth_left - 1) * pred_selectivity(node->right, depth_left - 1) / 100;
    case NODE_NOT:
      return kAllRows - pred_selectivity(node->right, depth_left - 1);
    case NODE_BETWEEN:
      return 6;
    case NODE_EXISTS:
      return 60;
    case NODE_IN_LIST:
    case NODE_IN_QUERY:
      return node->value == kSqlNotToken ? 70 : 30;
    case NODE_LIKE:
    case NODE_IS_NULL:
      return node->value == kSqlNotToken ? 85 : 15;
    case NODE_COMPARE_ALL:
      return 15;
    case NODE_COMPARE_ANY:
      return 80;
    case NODE_FALSE:
      return 0;
    default:
      return kAllRows;
  }
}

}  // namespace

int32_t condition_selectivity(const ParseNode* condition) { return pred_selectivity(condition, kSelectivityDepth); }

namespace {

uint64_t table_bit(int t) { return uint64_t{1} << t; }

struct OrderConjunct {
  uint64_t tables;  // the chain's tables the conjunct reads
  double share;     // its selectivity as a fraction
};

// An order's prefix: its cost so far and the estimate of its rows.
struct OrderStep {
  double cost;
  double rows;
};

class JoinOrder {
 public:
  JoinOrder(std::vector<double> alone, std::vector<OrderConjunct> conjuncts)
      : alone_(std::move(alone)), conjuncts_(std::move(conjuncts)) {
    const size_t n = alone_.size();
    filtered_.assign(n, false);
    for (const OrderConjunct& c : conjuncts_) {
      for (size_t t = 0; t < n; ++t) {
        if (c.tables != table_bit(static_cast<int>(t))) continue;
        alone_[t] *= c.share;
        filtered_[t] = true;
      }
    }
  }

  // The cheapest order of the tables (indexes into the written order).
  std::vector<int> cheapest() const {
    return static_cast<int>(alone_.size()) <= kOrderSearchAll ? search_all() : greedy();
  }

  // The tables by ascending estimate, equal ones in their written order.
  std::vector<int> by_size() const {
    std::vector<int> order(alone_.size());
    for (size_t t = 0; t < order.size(); ++t) order[t] = static_cast<int>(t);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return alone_[a] < alone_[b]; });
    return order;
  }

  // The cost of reading the tables in order.
  double cost_of(const std::vector<int>& order) const {
    OrderStep step{0, alone_[order[0]]};
    uint64_t before = table_bit(order[0]);
    for (size_t k = 1; k < order.size(); ++k) {
      step = joined(step, before, order[k]);
      before |= table_bit(order[k]);
    }
    return step.cost;
  }

 private:
  // The prefix `before` (its tables a mask) joined with table t on its
  // right.
  OrderStep joined(const OrderStep& prefix, uint64_t before, int t) const {
    const double right = alone_[t];
    const double join = right + kJoinLeftFactor * prefix.rows;
    const uint64_t after = before | table_bit(t);
    double rows = join;
    bool where = false;
    for (const OrderConjunct& c : conjuncts_) {
      // Placed at this join: it reads t, something before t, nothing after.
      if ((c.tables & table_bit(t)) == 0 || (c.tables & before) == 0 || (c.tables & ~after) != 0) continue;
      rows *= c.share;
      where = true;
    }
    double cost = prefix.cost + join + (where ? rows : 0);
    if (filtered_[t]) cost += right;
    return {cost, rows};
  }

  std::vector<int> search_all() const {
    const int n = static_cast<int>(alone_.size());
    const size_t sets = size_t{1} << n;
    std::vector<OrderStep> best(sets, OrderStep{0, 0});
    std::vector<int> last(sets, -1);
    for (int t = 0; t < n; ++t) {
      best[table_bit(t)] = {0, alone_[t]};
      last[table_bit(t)] = t;
    }
    for (size_t set = 1; set < sets; ++set) {
      if ((set & (set - 1)) == 0) continue;
      // The highest table last first: the written order wins a tie.
      for (int t = n - 1; t >= 0; --t) {
        if ((set & table_bit(t)) == 0) continue;
        const size_t before = set & ~table_bit(t);
        const OrderStep step = joined(best[before], before, t);
        if (last[set] < 0 || step.cost < best[set].cost) {
          best[set] = step;
          last[set] = t;
        }
      }
    }
    std::vector<int> order(static_cast<size_t>(n));
    size_t set = sets - 1;
    for (int k = n - 1; k >= 0; --k) {
      order[static_cast<size_t>(k)] = last[set];
      set &= ~table_bit(last[set]);
    }
    return order;
  }

  std::vector<int> greedy() const {
    const int n = static_cast<int>(alone_.size());
    int first = 0;
    for (int t = 1; t < n; ++t)
      if (alone_[t] < alone_[first]) first = t;
    std::vector<int> order{first};
    uint64_t taken = table_bit(first);
    OrderStep step{0, alone_[first]};
    while (static_cast<int>(order.size()) < n) {
      int next = -1;
      OrderStep next_step{0, 0};
      for (int t = 0; t < n; ++t) {
        if ((taken & table_bit(t)) != 0) continue;
        const OrderStep candidate = joined(step, taken, t);
        // The fewest rows next (a table that joins through a condition
        // before one that does not), then the lower cost.
        if (next < 0 || candidate.rows < next_step.rows ||
            (candidate.rows == next_step.rows && candidate.cost < next_step.cost)) {
          next = t;
          next_step = candidate;
        }
      }
      order.push_back(next);
      taken |= table_bit(next);
      step = next_step;
    }
    return order;
  }

  std::vector<double> alone_;  // each table's rows after its own conditions
  std::vector<bool> filtered_;  // a condition of its own stands above it
  std::vector<OrderConjunct> conjuncts_;
};

// The inputs of a left-deep join chain in written order and its joins, the
// top first; false when the chain is not left-deep over tables,
// correlations or outer joins (each moved as a whole), or has more inputs
// than a table set holds.
bool chain_collect(ParseNode* top, std::vector<ParseNode*>* inputs, std::vector<ParseNode*>* joins) {
  ParseNode* at = top;
  while (at != nullptr && at->kind == NODE_JOIN) {
    if (static_cast<int>(joins->size()) >= kOrderTablesMax - 1) return false;
    joins->push_back(at);
    inputs->push_back(at->right);
    at = at->left;
  }
  if (at == nullptr) return false;
  inputs->push_back(at);
  // A derived table has no row count to estimate: its chain keeps the
  // written order.
  for (ParseNode* input : *inputs)
    if ((input->kind != NODE_TABLE_NAME && input->kind != NODE_CORRELATION && input->kind != NODE_OUTER_JOIN) ||
        derived_input(input))
      return false;
  std::reverse(inputs->begin(), inputs->end());
  return true;
}

// Links the chain's joins (top first) again over the inputs in order.
void chain_relink(const std::vector<ParseNode*>& joins, const std::vector<ParseNode*>& inputs,
                  const std::vector<int>& order) {
  const size_t n = inputs.size();
  ParseNode* left = inputs[static_cast<size_t>(order[0])];
  for (size_t k = 1; k < n; ++k) {
    ParseNode* join = joins[n - 1 - k];
    adopt(join, left, inputs[static_cast<size_t>(order[k])]);
    left = join;
  }
}

// The table rows an input reads, as its header gave them when it was bound;
// an outer join delivers each row of its preserved input at least once and
// is estimated by that input's rows.
double input_rows(ParseNode* input) {
  if (ParseNode** preserved = outer_join_preserved_link(input)) input = *preserved;
  const auto* rs = static_cast<const RowSet*>(input->result);
  return rs != nullptr && rs->row_count > 0 ? static_cast<double>(rs->row_count) : 0.0;
}

// The chain's tables a conjunct reads (every table when a column is bound
// to none, so the conjunct stays above the chain).
uint64_t conjunct_mask(const ParseNode* conjunct, const std::vector<ParseNode*>& inputs) {
  const uint64_t all = inputs.size() >= 64 ? ~uint64_t{0} : table_bit(static_cast<int>(inputs.size())) - 1;
  std::vector<const RowSet*> tables;
  if (!conjunct_tables(conjunct, &tables)) return all;
  uint64_t mask = 0;
  for (const RowSet* rs : tables) {
    bool found = false;
    for (size_t t = 0; t < inputs.size() && !found; ++t) {
      if (from_tree_holds(inputs[t], rs) == 0) continue;
      mask |= table_bit(static_cast<int>(t));
      found = true;
    }
    if (!found) return all;
  }
  return mask;
}

// 1 when the statement's name (its leading comment) asks for the written
// table order.
bool written_order_asked(const ParseNode* root) {
  if (!scope_node(root)) return false;
  const ScopeArea* area = scope_area(root);
  return area != nullptr && area->name != nullptr && text_find_nocase(area->name, 0, "ORDERED", 0) != nullptr;
}

// Whether a clause other than FROM and WHERE of the statement takes every
// column of the joined rows (a star): the joined row's column order is then
// the output's, so the tables keep their written order.
bool clauses_take_star(const ParseNode* root) {
  for (const ParseNode* clause = root->left; clause != nullptr; clause = clause->left) {
    if (clause->kind == NODE_FROM || clause->kind == NODE_WHERE) continue;
    if (clause->kind == NODE_STAR) return true;
    std::vector<const ParseNode*> pending{clause->right};
    while (!pending.empty()) {
      const ParseNode* at = pending.back();
      pending.pop_back();
      if (at == nullptr || at->kind == NODE_QUERY) continue;
      if (at->kind == NODE_STAR || at->kind == NODE_TABLE_STAR || at->kind == NODE_CORRELATION_STAR) return true;
      const uint32_t flags = node_kind_info(at->kind).flags;
      if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
      if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
    }
  }
  return false;
}

// Orders the tables of the FROM clause's join chain for the conjuncts that
// will be placed on it: at level 5 by size, above it by the search; only
// when a conjunct joins two of its tables and neither the statement's name
// (written_order) nor a star of the query asks for the written order.
void join_order_choose(ParseNode* root, ParseNode* from, const std::vector<ParseNode*>& conjuncts, int32_t level,
                       bool written_order) {
  if (level < kLevelSizeOrder || written_order || clauses_take_star(root)) return;
  std::vector<ParseNode*> inputs;
  std::vector<ParseNode*> joins;
  if (!chain_collect(from->right, &inputs, &joins) || inputs.size() < 2) return;
  std::vector<OrderConjunct> placed;
  bool joining = false;
  for (const ParseNode* conjunct : conjuncts) {
    const uint64_t mask = conjunct_mask(conjunct, inputs);
    joining = joining || (mask & (mask - 1)) != 0;
    placed.push_back({mask, pred_selectivity(conjunct, kSelectivityDepth) / 100.0});
  }
  if (!joining) return;
  std::vector<double> alone;
  for (ParseNode* input : inputs) alone.push_back(input_rows(input));
  const JoinOrder chooser(std::move(alone), std::move(placed));
  chain_relink(joins, inputs, level == kLevelSizeOrder ? chooser.by_size() : chooser.cheapest());
}

// ---- Selectivity order ----------------------------------------------------
//
// The executor evaluates a connective's right operand first and its left one
// only when the right one does not decide. An AND chain is therefore laid out
// most selective conjunct first (the one that rejects most rows ends the test
// soonest) and an OR chain the other way, its disjunct most likely true
// first; equal estimates keep their former evaluation order.

ParseNode* selectivity_order(ParseNode* node, int depth_left);

// Orders operands (in evaluation order) of a chain of kind, each first
// ordered itself.
void operands_order(std::vector<ParseNode*>* operands, int32_t kind, int depth_left) {
  std::vector<std::pair<int32_t, ParseNode*>> keyed;
  keyed.reserve(operands->size());
  for (ParseNode* operand : *operands) {
    ParseNode* ordered = selectivity_order(operand, depth_left - 1);
    keyed.emplace_back(pred_selectivity(ordered, kSelectivityDepth), ordered);
  }
  const bool ascending = kind == NODE_AND;
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : a.first > b.first;
  });
  for (size_t k = 0; k < keyed.size(); ++k) (*operands)[k] = keyed[k].second;
}

// Orders the AND or OR chain at node by selectivity, its operands' own
// chains first, reusing its connective nodes; returns its new top (with
// node's parent). Any other node, and a chain nested deeper than depth_left,
// stays as it is.
ParseNode* selectivity_order(ParseNode* node, int depth_left) {
  if (node == nullptr || depth_left <= 0 || (node->kind != NODE_AND && node->kind != NODE_OR)) return node;
  ParseNode* parent = node->parent;
  const int32_t kind = node->kind;
  std::vector<ParseNode*> operands;
  std::vector<ParseNode*> shells;
  chain_operands(node, kind, &operands, &shells);
  operands_order(&operands, kind, depth_left);
  ParseNode* top = chain_link(operands, shells);
  top->parent = parent;
  return top;
}

// ---- Table-free conjuncts ---------------------------------------------------

constexpr int32_t kRandToken = keyword_token_of("RAND");

// 1 when the statement may be given values after planning: it has dynamic
// parameters, or no statement is current to tell.
bool statement_has_parameters() {
  const ParseNode* root = sql_current_root;
  return root == nullptr || !scope_node(root) || scope_area(root)->parameter_count > 0;
}

// 1 when the conjunct's truth is the same for every row, and so can be
// known while planning: a predicate that reads no column (of its own query's
// tables or of an enclosing query's), holds no sub-query and calls no RAND,
// whose value changes from call to call.
bool table_free(const ParseNode* conjunct) {
  switch (conjunct->kind) {
    case NODE_COMPARE:
    case NODE_OR:
    case NODE_NOT:
    case NODE_BETWEEN:
    case NODE_IN_LIST:
    case NODE_LIKE:
    case NODE_IS_NULL:
      break;
    default:
      return false;
  }
  std::vector<const RowSet*> tables;
  if (holds_query(conjunct) || !conjunct_tables(conjunct, &tables) || !tables.empty()) return false;
  std::vector<const ParseNode*> pending{conjunct};
  while (!pending.empty()) {
    const ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr) continue;
    if (at->kind == NODE_FUNCTION && at->value == kRandToken) return false;
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
  return true;
}

// Evaluates a table-free conjunct through its own evaluation functions and
// returns its truth word; a status from the evaluation raises error. An
// engine error of the evaluation itself (a division by zero) is raised as
// it would be while rows are read.
int32_t table_free_truth(ParseNode* conjunct, int error) {
  bind_eval_functions(conjunct);
  if (conjunct->evaluate == nullptr || conjunct->evaluate(conjunct) != 0) sql_raise(error);
  const TruthRecord* record = node_truth(conjunct);
  if (record == nullptr) sql_raise(error);
  return record->truth;
}

// Evaluates the table-free conjuncts of the WHERE clause's AND chain, in
// the order the executor would, unless the statement has dynamic
// parameters. They are evaluated while still linked in the clause, so that
// a raise leaves the tree whole. Returns false when one is FALSE or UNKNOWN:
// the clause's condition is then FALSE and no row passes. Otherwise the TRUE
// ones are released and the others linked again in their order (the
// clause's condition null when none is left).
bool table_free_fold(ParseNode* where) {
  if (statement_has_parameters()) return true;
  std::vector<ParseNode*> operands;
  std::vector<ParseNode*> shells;
  chain_operands(where->right, NODE_AND, &operands, &shells);
  std::vector<ParseNode*> kept;
  std::vector<ParseNode*> dropped;
  for (size_t k = 0; k < operands.size(); ++k) {
    ParseNode* conjunct = operands[k];
    if (!table_free(conjunct)) {
      kept.push_back(conjunct);
      continue;
    }
    const int error = k + 1 == operands.size() ? kPlanErrExecutePred2 : kPlanErrExecutePred1;
    if (table_free_truth(conjunct, error) != kSqlTruthTrue) {
      node_release(where->right, 0);
      ParseNode* never = node_new_detached(NODE_FALSE, nullptr, nullptr, 0);
      never->scope = where->scope;
      adopt(where, where->left, never);
      return false;
    }
    dropped.push_back(conjunct);
  }
  if (dropped.empty()) return true;
  for (ParseNode* conjunct : dropped) {
    conjunct->parent = nullptr;
    node_release(conjunct, 0);
  }
  ParseNode* condition = chain_link(kept, shells);
  where->right = condition;
  if (condition != nullptr) condition->parent = where;
  return true;
}

// ---- Push-down ---------------------------------------------------------------

// Moves each conjunct (in evaluation order) that reads exactly one table of
// the FROM tree, and no sub-query, onto that table: a WHERE node over it,
// the later ones ANDed into it so that each table's conjuncts keep their
// order. A table's place below an outer join is open only on its preserved
// side. Every other conjunct stays in the WHERE clause; when none stays the
// clause goes and the tables' index filters are chosen. The join order and
// the joins stay as written.
void pred_push_down(ParseNode* before, ParseNode* where, ParseNode* from, const std::vector<ParseNode*>& conjuncts) {
  std::vector<ParseNode*> stay;
  std::vector<PlacedWhere> made;
  // The last first: each one ANDed above the former ones at its table is
  // evaluated before them.
  for (size_t k = conjuncts.size(); k-- > 0;) {
    ParseNode* conjunct = conjuncts[k];
    std::vector<const RowSet*> tables;
    ParseNode** link = nullptr;
    if (!holds_query(conjunct) && conjunct_tables(conjunct, &tables) && !tables.empty() &&
        std::all_of(tables.begin(), tables.end(), [&](const RowSet* rs) { return rs == tables[0]; })) {
      link = conjunct_link(&from->right, tables, kFromDepthLimit);
      const ParseNode* target = *link;
      if ((target->kind != NODE_TABLE_NAME && target->kind != NODE_CORRELATION) || !holds_all(target, tables))
        link = nullptr;
    }
    if (link == nullptr) {
      stay.push_back(conjunct);
    } else {
      conjunct_attach(link, conjunct, &made);
    }
  }
  if (stay.empty()) {
    where_remove(before, where);
    index_filter_choose(from);
    return;
  }
  std::reverse(stay.begin(), stay.end());
  adopt(where, where->left, and_chain_new(stay, where->scope));
}

// Moves the WHERE clause's condition onto the FROM clause's rows, each
// conjunct next to the tables it reads, and lets the access-path steps take
// what they can serve from them.
//
// A conjunct holding a sub-query reads, for planning, every table of the
// FROM clause: it stays in the WHERE clause and is tested on the rows the
// FROM tree delivers, so it is never evaluated while planning and never
// needs a join that reads the sub-query's own tables. So does a conjunct
// that names a derived table and another input (conjunct_target). The WHERE
// clause goes when no such conjunct is left in it.
void condition_place(ParseNode* root, ParseNode* before, ParseNode* where, ParseNode* from,
                     const std::vector<ParseNode*>& taken, int32_t level, bool written_order) {
  std::vector<ParseNode*> conjuncts;
  std::vector<ParseNode*> kept;
  const bool derived = derived_link(&from->right, {}) != nullptr;
  for (ParseNode* conjunct : taken) {
    const bool placed = !holds_query(conjunct) && (!derived || conjunct_target(from, conjunct, true) != nullptr);
    (placed ? conjuncts : kept).push_back(conjunct);
  }
  if (kept.empty()) {
    where_remove(before, where);
  } else {
    adopt(where, where->left, and_chain_new(kept, where->scope));
  }
  join_order_choose(root, from, conjuncts, level, written_order);
  std::vector<PlacedWhere> made;
  // The last first: each one ANDed above the former ones at its place is
  // evaluated before them.
  for (size_t k = conjuncts.size(); k-- > 0;)
    conjunct_attach(conjunct_target(from, conjuncts[k], derived), conjuncts[k], &made);
  index_filter_choose(from);
  join_condition_extract(from);
}

// Plans the WHERE clause where (its predecessor in the clause chain is
// before) of the query root: the statement's root, or the second query of a
// UNION clause.
void where_plan(ParseNode* root, ParseNode* before, ParseNode* where, int32_t level, bool written_order) {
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
  if (level < kLevelPlace) return;
  if (level >= kLevelReorder) {
    where->right = selectivity_order(where->right, kSelectivityDepth);
    where->right->parent = where;
  }
  if (!table_free_fold(where)) return;
  if (where->right == nullptr) {
    where_remove(before, where);
    return;
  }
  ParseNode* from = nullptr;
  for (ParseNode* at = root->left; at != nullptr; at = at->left) {
    if (at->kind == NODE_FROM) {
      from = at;
      break;
    }
  }
  if (from == nullptr || !plain_from_tree(from->right, kFromDepthLimit)) return;
  std::vector<ParseNode*> conjuncts;
  conjuncts_take(where->right, &conjuncts);
  where->right = nullptr;
  if (level < kLevelSizeOrder) {
    pred_push_down(before, where, from, conjuncts);
  } else {
    condition_place(root, before, where, from, conjuncts, level, written_order);
  }
}

// ---- Sub-queries and derived tables ---------------------------------------
//
// The query of each predicate over a sub-query (a comparison with a query,
// EXISTS, IN, ALL, ANY) and each derived table is planned as a query of its
// own: its WHERE onto its own FROM tree, its join order, its index filters
// and join conditions. A conjunct reading a column of an enclosing query
// names, for planning, only its own tables (conjunct_tables): a correlated
// sub-query starts again for every row of the query it reads, and that
// start releases what its tree kept (the table accesses' keys among it), so
// an index filter keyed on the enclosing row's value is built again for each
// row.

// 1 for the predicates whose left child is a sub-query.
bool query_predicate(int32_t kind) {
  return kind == NODE_COMPARE_QUERY || kind == NODE_EXISTS || kind == NODE_IN_QUERY || kind == NODE_COMPARE_ALL ||
         kind == NODE_COMPARE_ANY;
}

// Notes in out the sub-queries and derived tables that query's clauses hold
// directly: the query under each predicate over a sub-query and each derived
// table (the second query of a UNION clause is noted by the UNION walk; a
// query that is the source of an INSERT stays as written). Queries nested
// in those are noted when they are planned in turn; the walk keeps its own
// stack, so a deep tree needs no deep recursion.
void nested_queries_note(ParseNode* query, std::vector<ParseNode*>* out) {
  std::vector<ParseNode*> pending;
  for (ParseNode* clause = query->left; clause != nullptr; clause = clause->left) {
    if (clause->kind == NODE_UNION || clause->kind == NODE_UNION_ALL || clause->kind == NODE_INSERT_VALUES) continue;
    if (clause->kind < 0 || clause->kind >= kNodeKindCount) return;
    if ((node_kind_info(clause->kind).flags & kNodeRightChild) != 0) pending.push_back(clause->right);
  }
  while (!pending.empty()) {
    ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr || at->kind < 0 || at->kind >= kNodeKindCount || at->kind == NODE_QUERY) continue;
    if (at->kind == NODE_DERIVED_TABLE) {
      out->push_back(at);
      continue;
    }
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) {
      if (query_predicate(at->kind) && at->left != nullptr && at->left->kind == NODE_QUERY)
        out->push_back(at->left);
      else
        pending.push_back(at->left);
    }
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
}

// Refuses a set function in the WHERE clause or an outer join's ON
// condition of any query of the statement (sub-queries, derived tables and
// the query of an INSERT included) with 168: such a condition tests one row
// at a time, and a set function there would be read over the rows seen so
// far. A value of an UPDATE's SET list is one row's value too: a set function
// there is refused with 97 (a set function mixed with each row's values),
// its text naming the SET list. A set
// function in a sub-query's own select list or HAVING belongs to that query.
// The walk keeps its own stack, so a deep tree needs no deep recursion.
void set_functions_in_conditions_refuse(ParseNode* root) {
  enum class Place { kQuery, kCondition, kSetValue };
  struct Step {
    ParseNode* node;
    Place place;
  };
  std::vector<Step> pending{{root, Place::kQuery}};
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    ParseNode* node = step.node;
    if (node == nullptr || node->kind < 0 || node->kind >= kNodeKindCount) continue;
    if (step.place == Place::kSetValue && agg_is_set_function(node->kind))
      sql_raise(kPlanErrSetFunctionInSet, "a set function in an UPDATE's SET list, whose values are each one row's");
    if (step.place != Place::kQuery && agg_is_set_function(node->kind)) sql_raise(kPlanErrSetFunctionInWhere);
    switch (node->kind) {
      case NODE_ROOT:
      case NODE_QUERY:
      case NODE_DERIVED_TABLE:
        // A query of its own: its clause chain.
        pending.push_back({node->left, Place::kQuery});
        continue;
      case NODE_WHERE:
      case NODE_OUTER_JOIN:
        pending.push_back({node->left, step.place});
        pending.push_back({node->right, Place::kCondition});
        continue;
      case NODE_UPDATE_SET:
        pending.push_back({node->left, step.place});
        pending.push_back({node->right, Place::kSetValue});
        continue;
      default:
        break;
    }
    const uint32_t flags = node_kind_info(node->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back({node->left, step.place});
    if ((flags & kNodeRightChild) != 0) pending.push_back({node->right, step.place});
  }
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
  // At every level, planned or as written.
  set_functions_in_conditions_refuse(root);
  if (level >= kLevelSimplify && root != nullptr) {
    // The statement's name speaks for every query of the statement.
    const bool written_order = written_order_asked(root);
    // Each query of a UNION is planned on its own: the walk of a query's
    // clause chain notes the second query of every UNION clause it passes
    // (the first query's clauses follow in the chain) and plans the WHERE
    // clause it reaches; a FROM clause ends it. Then the sub-queries and
    // derived tables of the planned query are noted. The noted queries,
    // which may hold UNION clauses, sub-queries and derived tables of their
    // own, are walked in turn from a list, so nesting needs no deep stack.
    std::vector<ParseNode*> queries{root};
    while (!queries.empty()) {
      ParseNode* query = queries.back();
      queries.pop_back();
      ParseNode* before = query;
      for (ParseNode* at = query->left; at != nullptr; before = at, at = at->left) {
        if (at->kind == NODE_FROM) break;
        if (at->kind == NODE_UNION || at->kind == NODE_UNION_ALL) {
          if (at->right != nullptr && at->right->kind == NODE_QUERY) queries.push_back(at->right);
          continue;
        }
        if (at->kind == NODE_WHERE) {
          where_plan(query, before, at, level, written_order || written_order_asked(query));
          break;
        }
      }
      nested_queries_note(query, &queries);
    }
  }
  // The plan's tree is final: the columns it reads nowhere need not be
  // carried by its joins' rows.
  if (root != nullptr) columns_read_mark(root);
  bind_eval_functions(root);
  return 0;
}

}  // namespace vorn
