// Access paths (see access_paths.h).
//
// A column belongs to the table whose row set it is bound to (its binding,
// set by the binder); an input of a join holds a column when that row set is
// one of the tables read under the input.
#include "sql/bind/access_paths.h"

#include <cstring>
#include <vector>

#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/bind/planner.h"
#include "sql/exec/access.h"
#include "sql/exec/join.h"
#include "sql/exec/predicates.h"
#include "sql/exec/rowset.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_definition.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

namespace {

constexpr int32_t kOpEqual = '=';
constexpr int32_t kAscToken = keyword_token_of("ASC");
static_assert(kAscToken != 0);
// The most comparisons an AND chain may hold to serve as one index's key.
constexpr int kMaxKeyParts = 8;

RowSet* rowset_of(const ParseNode* node) { return node != nullptr ? static_cast<RowSet*>(node->result) : nullptr; }

bool key_type(uint8_t type) {
  return type == kColumnChar || type == kColumnNumber || type == kColumnInteger || type == kColumnDate ||
         type == kColumnLongChar || type == kColumnVarchar;
}

// A column of one of the query's own tables. A column of an enclosing
// query's table (a correlated reference) holds one value while the query
// runs for that query's row, so here it counts as a value, never as a key
// column or a join operand: its table is no input of this query's joins.
bool is_column(const ParseNode* node) {
  return node != nullptr && node->kind == NODE_COLUMN && column_outer_levels(node) == 0;
}

// The 0-based position of the column node's column in rs, or -1.
int32_t position_in(const RowSet* rs, const ParseNode* column) {
  const char* name = node_text(column);
  if (rs == nullptr || name == nullptr) return -1;
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    const char* candidate = column_name(&rs->columns[i].desc);
    if (candidate != nullptr && text_casecmp(candidate, name) == 0) return i;
  }
  return -1;
}

// The table row set a column reads; raises 197 for a column bound to none.
RowSet* column_table(const ParseNode* column) {
  auto* rs = static_cast<RowSet*>(column->binding);
  if (rs == nullptr) sql_raise(kPathErrNoTable);
  return rs;
}

// Whether an expression reads a column of one of the query's own tables
// anywhere in it (an enclosing query's column holds one value per run). The
// walk keeps its own stack.
bool reads_own_column(ParseNode* expression) {
  std::vector<ParseNode*> pending{expression};
  while (!pending.empty()) {
    ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr || at->kind < 0 || at->kind >= kNodeKindCount) continue;
    if (is_column(at)) return true;
    if (at->kind == NODE_COLUMN) continue;
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
  }
  return false;
}

// An "=" comparison of exactly one column with an expression that reads no
// column of the query's own tables (both operands present), its column
// moved to the left. An index key is built from the expression before the
// row is read: one that reads the row being read (ONO = AMT - 3) leaves the
// comparison a filter of each row, never a key.
bool single_column_equality(ParseNode* node) {
  if (node == nullptr || node->kind != NODE_COMPARE || node->value != kOpEqual || node->left == nullptr ||
      node->right == nullptr)
    return false;
  if (is_column(node->left) == is_column(node->right)) return false;
  if (reads_own_column(is_column(node->left) ? node->right : node->left)) return false;
  if (!is_column(node->left)) {
    ParseNode* column = node->right;
    node->right = node->left;
    node->left = column;
  }
  return true;
}

// The first index (0-based) of rs whose first key part is column position
// (0-based), or -1; *unique its unique flag.
int32_t leading_index(const RowSet* rs, int32_t position, int* unique) {
  for (int32_t i = 0; rs->index_keys != nullptr && i < rs->index_count; ++i) {
    const IndexKeyList& keys = rs->index_keys[i];
    if (keys.part_count > 0 && keys.parts[0].column == position + 1) {
      if (unique != nullptr) *unique = keys.flag != 0 ? 1 : 0;  // the unique flag
      return i;
    }
  }
  return -1;
}

// Whether rs is the row set of a table read under the FROM-tree node.
bool tree_holds(const ParseNode* node, const RowSet* rs) {
  // A FROM tree is as deep as it has joins; each step goes down one node.
  while (node != nullptr) {
    switch (node->kind) {
      case NODE_TABLE_NAME:
        return rowset_of(node) == rs;
      case NODE_CORRELATION:
        return rowset_of(node) == rs || tree_holds(node->left, rs);
      case NODE_JOIN:
        if (tree_holds(node->right, rs)) return true;
        node = node->left;
        break;
      case NODE_OUTER_JOIN:
      case NODE_WHERE:
      case NODE_ORDER_BY:
        node = node->left;
        break;
      case NODE_FROM:
        node = node->right;
        break;
      default:
        return false;
    }
  }
  return false;
}

// The rows an index join's input delivers, as the planner estimates them:
// its table's rows (as the header gave them when it was bound), each WHERE
// node standing above the table keeping the share of them its condition's
// selectivity gives.
double input_estimate(ParseNode* input) {
  double share = 1;
  // A WHERE node has its input in left: each step goes down one node.
  for (; input != nullptr && input->kind == NODE_WHERE; input = input->left)
    share *= condition_selectivity(input->right) / 100.0;
  const RowSet* rs = rowset_of(join_input_table(input));
  return rs != nullptr && rs->row_count > 0 ? static_cast<double>(rs->row_count) * share : 0.0;
}

// Replaces node in the link that holds it by replacement and frees node
// alone (its children stay where they are linked now).
void node_replace(ParseNode** link, ParseNode* node, ParseNode* replacement) {
  *link = replacement;
  if (replacement != nullptr) replacement->parent = node->parent;
  node->left = nullptr;
  node->right = nullptr;
  node_release(node, 0);
}

// The disjuncts of an OR tree, left to right.
void disjuncts(ParseNode* node, std::vector<ParseNode*>* out) {
  if (node != nullptr && node->kind == NODE_OR) {
    disjuncts(node->left, out);
    disjuncts(node->right, out);
    return;
  }
  out->push_back(node);
}

// Relinks the OR nodes of an OR tree so that the chain grows through left
// ((a OR b) OR c), the form an index access walks. Returns its top.
ParseNode* or_chain_left(ParseNode* condition) {
  std::vector<ParseNode*> ors;
  std::vector<ParseNode*> leaves;
  std::vector<ParseNode*> stack{condition};
  while (!stack.empty()) {
    ParseNode* at = stack.back();
    stack.pop_back();
    if (at->kind == NODE_OR) {
      ors.push_back(at);
      stack.push_back(at->right);
      stack.push_back(at->left);
    } else {
      leaves.push_back(at);
    }
  }
  ParseNode* chain = leaves[0];
  for (size_t i = 0; i < ors.size(); ++i) {
    ParseNode* link = ors[i];
    link->left = chain;
    link->right = leaves[i + 1];
    chain->parent = link;
    link->right->parent = link;
    chain = link;
  }
  chain->parent = condition->parent;
  return chain;
}

// A copy of a column node: its text, its value, its binding and the text of
// its qualifier.
ParseNode* column_copy_node(const ParseNode* column) {
  ParseNode* qualifier = nullptr;
  if (column->left != nullptr && node_text(column->left) != nullptr) {
    qualifier = node_new_detached(column->left->kind, nullptr, nullptr, 0);
    qualifier->right_block = text_dup(node_text(column->left));
  }
  ParseNode* copy = node_new_detached(NODE_COLUMN, qualifier, nullptr, column->value);
  copy->right_block = text_dup(node_text(column));
  copy->binding = column->binding;
  const size_t extra = node_kind_info(NODE_COLUMN).extra_size;
  if (extra > 0) std::memcpy(node_extra(copy), node_extra(column), extra);
  return copy;
}

// A copy of a comparison of two columns, its operands exchanged when asked.
ParseNode* equality_copy(const ParseNode* condition, bool exchange) {
  ParseNode* a = column_copy_node(condition->left);
  ParseNode* b = column_copy_node(condition->right);
  return node_new_detached(NODE_COMPARE, exchange ? b : a, exchange ? a : b, condition->value);
}

void exchange_operands(ParseNode* node) {
  ParseNode* left = node->left;
  node->left = node->right;
  node->right = left;
}

// The table reference a WHERE node's input reads, and the link to the WHERE
// node, for the index filter step.
void choose_at(ParseNode** link);

void choose_where(ParseNode** link, ParseNode* where) {
  ParseNode* table = join_input_table(where->left);
  if (table == nullptr) return;
  ParseNode* condition = where->right;
  if (condition == nullptr) return;
  if (index_eq_usable(condition) != 0) {
    table->work = condition;
    condition->parent = table;
    where->right = nullptr;
    node_replace(link, where, where->left);
    return;
  }
  if (condition->kind == NODE_AND && table->work == nullptr) {
    ParseNode* taken = nullptr;
    if (index_eq_usable(condition->right) != 0) {
      taken = condition->right;
    } else if (index_eq_usable(condition->left) != 0) {
      exchange_operands(condition);
      taken = condition->right;
    }
    if (taken != nullptr) {
      ParseNode* kept = condition->left;
      table->work = taken;
      taken->parent = table;
      condition->left = nullptr;
      condition->right = nullptr;
      node_release(condition, 0);
      where->right = kept;
      kept->parent = where;
    }
    return;
  }
  if (condition->kind == NODE_OR) {
    std::vector<ParseNode*> alternatives;
    disjuncts(condition, &alternatives);
    for (ParseNode* alternative : alternatives) {
      if (index_eq_usable(alternative) == 0 || filter_equal(alternative, alternatives[0]) == 0) return;
    }
    ParseNode* filter = or_chain_left(condition);
    table->work = filter;
    filter->parent = table;
    where->right = nullptr;
    node_replace(link, where, where->left);
  }
}

// ---- Index bounds of a scan ----------------------------------------------------------------

// One bound a conjunct puts on a column of the table: column >= value
// (lower) or column <= value, each taken inclusive.
struct Bound {
  ParseNode* column;
  ParseNode* value;
  bool lower;
};

// A value side of a bound: present and reading no column of the query's own
// tables (it is evaluated before the row is read).
bool bound_value(ParseNode* node) { return node != nullptr && !is_column(node) && !reads_own_column(node); }

// The bounds a conjunct puts on columns of rs: a comparison <, <=, >, >= of
// one of its columns with a value, either way round, or a BETWEEN (not NOT
// BETWEEN) of such a column.
void conjunct_bounds(ParseNode* c, const RowSet* rs, std::vector<Bound>* out) {
  if (c == nullptr) return;
  if (c->kind == NODE_COMPARE && c->left != nullptr && c->right != nullptr) {
    const bool less = c->value == kTokLess || c->value == kTokLessEqual;
    const bool greater = c->value == kTokGreater || c->value == kTokGreaterEqual;
    if (!less && !greater) return;
    if (is_column(c->left) && c->left->binding == rs && bound_value(c->right)) {
      out->push_back({c->left, c->right, greater});
    } else if (is_column(c->right) && c->right->binding == rs && bound_value(c->left)) {
      out->push_back({c->right, c->left, less});
    }
    return;
  }
  if (c->kind == NODE_BETWEEN && c->value != kSqlNotToken && is_column(c->right) && c->right->binding == rs &&
      c->left != nullptr && c->left->kind == NODE_RANGE && bound_value(c->left->left) &&
      bound_value(c->left->right)) {
    out->push_back({c->right, c->left->left, true});
    out->push_back({c->right, c->left->right, false});
  }
}

// The conjuncts of an AND tree.
void conjuncts_of(ParseNode* node, std::vector<ParseNode*>* out) {
  std::vector<ParseNode*> pending{node};
  while (!pending.empty()) {
    ParseNode* at = pending.back();
    pending.pop_back();
    if (at != nullptr && at->kind == NODE_AND) {
      pending.push_back(at->right);
      pending.push_back(at->left);
    } else if (at != nullptr) {
      out->push_back(at);
    }
  }
}

// The 0-based index of rs whose first key part is the whole column at
// position, its key bytes those of the record in ascending order, and the
// column one whose keys order as its values compare (a CHAR, or an INTEGER
// of 1 to 4 bytes); -1 when none.
int32_t bounds_index(const RowSet* rs, int32_t position) {
  const ColumnDesc& c = rs->columns[position].desc;
  if (c.type != kColumnChar && !(c.type == kColumnInteger && c.length >= 1 && c.length <= 4)) return -1;
  for (int32_t i = 0; rs->index_keys != nullptr && i < rs->index_count; ++i) {
    const KeyPartRef& part = rs->index_keys[i].parts[0];
    if (rs->index_keys[i].part_count == 0 || part.column != position + 1 || part.offset != 0) continue;
    if (part.length != 0 && part.length != c.length) continue;
    if (rs->table != nullptr && vdb_index_part_flags(rs->table, i, 0) == 0) return i;
  }
  return -1;
}

// Gives the table under a WHERE node that keeps its condition, and has no
// index filter, the bounds that condition puts on a leading index column:
// the first column in the condition's order that has an index to serve it,
// with its first lower and first upper bound.
void bounds_choose(ParseNode* where) {
  ParseNode* table = join_input_table(where->left);
  if (table == nullptr || table->work != nullptr || where->right == nullptr) return;
  RowSet* rs = rowset_of(table);
  if (rs == nullptr || rs->index_bounds != nullptr || rs->table == nullptr) return;
  std::vector<ParseNode*> conjuncts;
  conjuncts_of(where->right, &conjuncts);
  std::vector<Bound> bounds;
  for (ParseNode* c : conjuncts) conjunct_bounds(c, rs, &bounds);
  for (const Bound& first : bounds) {
    const int32_t position = position_in(rs, first.column);
    if (position < 0) continue;
    const int32_t index = bounds_index(rs, position);
    if (index < 0) continue;
    auto* b = static_cast<IndexBounds*>(xmalloc(sizeof(IndexBounds)));
    *b = IndexBounds{index + 1, position, nullptr, nullptr};
    for (const Bound& bound : bounds) {
      if (position_in(rs, bound.column) != position) continue;
      ParseNode*& side = bound.lower ? b->low : b->high;
      if (side == nullptr) side = bound.value;
    }
    rs->index_bounds = b;
    return;
  }
}

void choose_at(ParseNode** link) {
  // Each step goes down one node of the FROM tree.
  while (*link != nullptr) {
    ParseNode* node = *link;
    switch (node->kind) {
      case NODE_ORDER_BY:
        link = &node->left;
        break;
      case NODE_FROM:
        link = &node->right;
        break;
      case NODE_JOIN:
        choose_at(&node->left);
        link = &node->right;
        break;
      case NODE_OUTER_JOIN:
        // Only the preserved input may have a condition of its own.
        link = outer_join_preserved_link(node);
        if (link == nullptr) return;
        break;
      case NODE_WHERE:
        choose_at(&node->left);
        choose_where(link, node);
        if (*link == node) bounds_choose(node);  // the WHERE node stays
        return;
      default:
        return;
    }
  }
}

// Makes the join's condition an index join or a merge join.
void join_evaluation_choose(ParseNode* join) {
  join->value = index_join_choose(join);
  if (join->value == 0) merge_join_prepare(join);
}

void extract_at(ParseNode** link) {
  while (*link != nullptr) {
    ParseNode* node = *link;
    switch (node->kind) {
      case NODE_ORDER_BY:
        link = &node->left;
        break;
      case NODE_FROM:
        link = &node->right;
        break;
      case NODE_JOIN:
        link = &node->left;
        break;
      case NODE_WHERE: {
        ParseNode* join = node->left;
        ParseNode* condition = node->right;
        if (join == nullptr || join->kind != NODE_JOIN || join->work != nullptr || condition == nullptr) {
          link = &node->left;
          break;
        }
        if (is_column_equality(condition) != 0) {
          join->work = condition;
          condition->parent = join;
          node->right = nullptr;
          node_replace(link, node, join);
          join_evaluation_choose(join);
          link = &join->left;
          break;
        }
        if (condition->kind == NODE_AND &&
            (is_column_equality(condition->left) != 0 || is_column_equality(condition->right) != 0)) {
          bool take_right = is_column_equality(condition->right) != 0;
          if (take_right && is_column_equality(condition->left) != 0) {
            // Both are: the one whose left column is the longer.
            take_right = from_column_length(join, condition->right->left) >=
                         from_column_length(join, condition->left->left);
          }
          ParseNode* taken = take_right ? condition->right : condition->left;
          ParseNode* kept = take_right ? condition->left : condition->right;
          condition->left = nullptr;
          condition->right = nullptr;
          node_release(condition, 0);
          node->right = kept;
          kept->parent = node;
          join->work = taken;
          taken->parent = join;
          join_evaluation_choose(join);
        }
        link = &join->left;
        break;
      }
      default:
        return;
    }
  }
}

}  // namespace

int is_column_equality(const ParseNode* node) {
  return node != nullptr && node->kind == NODE_COMPARE && node->value == kOpEqual && is_column(node->left) &&
                 is_column(node->right)
             ? 1
             : 0;
}

int index_eq_usable(ParseNode* node) {
  if (!single_column_equality(node)) return index_multi_usable(node);
  ParseNode* column = node->left;
  const RowSet* rs = column_table(column);
  const int32_t position = position_in(rs, column);
  if (position < 0 || !key_type(rs->columns[position].desc.type)) return 0;
  if (leading_index(rs, position, nullptr) < 0) return 0;
  column->value = position;
  return 1;
}

int index_multi_usable(ParseNode* node) {
  if (node == nullptr || node->kind != NODE_AND) return 0;
  std::vector<ParseNode*> ands;
  ParseNode* at = node;
  for (; at != nullptr && at->kind == NODE_AND; at = at->left) {
    ands.push_back(at);
    if (static_cast<int>(ands.size()) >= kMaxKeyParts) return 0;
  }
  std::vector<ParseNode*> comparisons;
  for (ParseNode* a : ands) comparisons.push_back(a->right);
  comparisons.push_back(at);
  const RowSet* rs = nullptr;
  std::vector<int32_t> positions;
  for (ParseNode* comparison : comparisons) {
    if (!single_column_equality(comparison)) return 0;
    const RowSet* owner = column_table(comparison->left);
    if (rs != nullptr && owner != rs) return 0;
    rs = owner;
    const int32_t position = position_in(rs, comparison->left);
    if (position < 0) sql_raise(kPathErrColumnNotInTable);
    if (!key_type(rs->columns[position].desc.type)) return 0;
    positions.push_back(position);
  }
  const size_t n = comparisons.size();
  for (int32_t index = 0; rs->index_keys != nullptr && index < rs->index_count; ++index) {
    const IndexKeyList& keys = rs->index_keys[index];
    if (keys.part_count != static_cast<int32_t>(n)) continue;
    // The comparison of each key part, in key order.
    std::vector<ParseNode*> ordered(n, nullptr);
    bool fits = true;
    for (size_t part = 0; part < n && fits; ++part) {
      fits = false;
      for (size_t k = 0; k < n; ++k) {
        if (positions[k] + 1 == keys.parts[part].column && ordered[part] == nullptr) {
          ordered[part] = comparisons[k];
          fits = true;
          break;
        }
      }
    }
    if (!fits) continue;
    for (size_t k = 0; k < n; ++k) comparisons[k]->left->value = positions[k];
    // The first key part in the top AND's right, the next in the right of
    // the AND below, the last as the lowest AND's left.
    for (size_t part = 0; part < ands.size(); ++part) {
      ands[part]->right = ordered[part];
      ordered[part]->parent = ands[part];
    }
    ands.back()->left = ordered[n - 1];
    ordered[n - 1]->parent = ands.back();
    node->value = index;
    return 1;
  }
  return 0;
}

int index_column_find(ParseNode* table, ParseNode* column, int* unique, int32_t* position) {
  const RowSet* rs = rowset_of(table);
  if (rs == nullptr) sql_raise(kPathErrCheckNullIndex);
  *unique = 0;
  const int32_t at = position_in(rs, column);
  if (at < 0 || !key_type(rs->columns[at].desc.type)) return 0;
  if (leading_index(rs, at, unique) < 0) return 0;
  *position = at;
  column->value = at;
  return 1;
}

int32_t index_join_choose(ParseNode* join) {
  ParseNode* condition = static_cast<ParseNode*>(join->work);
  if (is_column_equality(condition) == 0) return 0;
  // An inner input may be a table under the WHERE nodes of its own
  // conditions: they test each row its index delivers.
  ParseNode* left_table = join_inner_table(join->left);
  ParseNode* right_table = join_inner_table(join->right);
  if (left_table != nullptr && left_table->work != nullptr) left_table = nullptr;
  if (right_table != nullptr && right_table->work != nullptr) right_table = nullptr;
  if (left_table == nullptr && right_table == nullptr) return 0;
  // The left operand reads the left input.
  const RowSet* first = column_table(condition->left);
  const RowSet* second = column_table(condition->right);
  if (!tree_holds(join->left, first) || !tree_holds(join->right, second)) {
    if (tree_holds(join->left, second) && tree_holds(join->right, first))
      exchange_operands(condition);
    else
      sql_raise(kPathErrIndexJoinMatch);
  }
  int left_unique = 0;
  int right_unique = 0;
  int32_t position = 0;
  const bool left_index =
      left_table != nullptr && index_column_find(left_table, condition->left, &left_unique, &position) != 0;
  const bool right_index =
      right_table != nullptr && index_column_find(right_table, condition->right, &right_unique, &position) != 0;
  const int32_t f = from_column_length(join->left, condition->left);
  const int32_t g = from_column_length(join->right, condition->right);
  const bool right_inner = right_index && f >= g;
  const bool left_inner = left_index && g >= f;
  int32_t value = 0;
  if (right_inner && right_unique != 0) value = 2;
  if (left_inner && left_unique != 0) value = 1;
  if (value == 0) {
    if (right_inner)
      value = 2;
    else if (left_inner)
      value = 1;
  }
  // Either input may be the inner one, through an index as unique as the
  // other's: the larger is, so that the smaller drives the join and the
  // fewer lookups are made (equal estimates keep the choice above).
  if (right_inner && left_inner && (right_unique != 0) == (left_unique != 0)) {
    const double left_rows = input_estimate(join->left);
    const double right_rows = input_estimate(join->right);
    if (right_rows > left_rows) value = 2;
    if (left_rows > right_rows) value = 1;
  }
  if (value != 0) {
    ParseNode* inner = value == 1 ? left_table : right_table;
    inner->work = equality_copy(condition, value == 2);
    static_cast<ParseNode*>(inner->work)->parent = inner;
  }
  return value;
}

void sort_above_add(ParseNode** link, ParseNode* column) {
  ParseNode* input = *link;
  ParseNode* item = node_new_detached(NODE_ORDER_NAME, nullptr, column_copy_node(column), kAscToken);
  ParseNode* sort = node_new_detached(NODE_ORDER_BY, input, item, 0);
  sort->parent = input->parent;
  sort->scope = input->scope;
  *link = sort;
  column_table(column)->sort_node = sort;
}

void merge_join_prepare(ParseNode* join) {
  ParseNode* condition = static_cast<ParseNode*>(join->work);
  if (is_column_equality(condition) == 0) sql_raise(kPathErrCombineJoin);
  if (!tree_holds(join->left, column_table(condition->left))) {
    if (!tree_holds(join->left, column_table(condition->right))) sql_raise(kPathErrCombineJoin);
    exchange_operands(condition);
  }
  sort_above_add(&join->left, condition->left);
  sort_above_add(&join->right, condition->right);
  join->value = 0;
}

int32_t column_length_of(const RowSet* rs, const ParseNode* column) {
  const int32_t at = position_in(rs, column);
  return at < 0 ? 0 : rs->columns[at].desc.length;
}

int32_t from_column_length(const ParseNode* from, const ParseNode* column) {
  // Each step goes down one node of the FROM tree.
  while (from != nullptr) {
    switch (from->kind) {
      case NODE_TABLE_NAME:
      case NODE_CORRELATION:
        return column_length_of(rowset_of(from), column);
      case NODE_JOIN:
      case NODE_WHERE: {
        const int32_t found = from_column_length(from->left, column);
        if (found != 0) return found;
        if (from->kind == NODE_WHERE) return 0;
        from = from->right;
        break;
      }
      case NODE_FROM:
        from = from->right;
        break;
      case NODE_ORDER_BY:
      case NODE_OUTER_JOIN:
        from = from->left;
        break;
      default:
        return 0;
    }
  }
  return 0;
}

int filter_equal(const ParseNode* a, const ParseNode* b) {
  if (a == nullptr || b == nullptr || a->kind != b->kind) return 0;
  switch (a->kind) {
    case NODE_COMPARE:
    case NODE_CORRELATION:
    case NODE_AND:
      return filter_equal(a->left, b->left) != 0 && filter_equal(a->right, b->right) != 0 ? 1 : 0;
    case NODE_CORRELATION_NAME:
    case NODE_TABLE_NAME:
    case NODE_COLUMN: {
      if (a->left != nullptr && b->left != nullptr && filter_equal(a->left, b->left) == 0) return 0;
      const char* x = node_text(a);
      const char* y = node_text(b);
      return x != nullptr && y != nullptr && text_casecmp(x, y) == 0 ? 1 : 0;
    }
    case NODE_PARAMETER:
      return 1;
    default:
      return 0;
  }
}

int from_tree_holds(const ParseNode* node, const RowSet* rs) { return tree_holds(node, rs) ? 1 : 0; }

ParseNode** outer_join_preserved_link(ParseNode* node) {
  if (node == nullptr || node->kind != NODE_OUTER_JOIN) return nullptr;
  ParseNode* pair = node->left;
  if (pair == nullptr || pair->kind != NODE_JOIN || pair->left == nullptr || pair->right == nullptr) return nullptr;
  return &pair->left;
}

void index_filter_choose(ParseNode* from) {
  if (from == nullptr) return;
  if (from->kind == NODE_FROM) {
    choose_at(&from->right);
    return;
  }
  ParseNode* holder = from;
  choose_at(&holder);
}

void join_condition_extract(ParseNode* from) {
  if (from == nullptr) return;
  if (from->kind == NODE_FROM) {
    extract_at(&from->right);
    return;
  }
  ParseNode* holder = from;
  extract_at(&holder);
}

}  // namespace vorn
