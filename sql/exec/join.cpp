// The nested-loop, index and outer joins and the join row they share (see
// join.h).
//
// Nested loop:   unstarted --start: outer row, inner row--> delivering
//                delivering --inner row--> one row; --inner end--> inner
//                restarted, next outer row (its end ends the join).
// Index join:    the inner input is restarted for every driving row, keyed
//                on it; every inner row is tested with the condition, and
//                only the inner input's end moves the driving input on.
// Outer join:    the value holds where the current preserved row stands:
//                kOuterUnmatched (no accepted row yet), kOuterMatched (at
//                least one delivered), kOuterDone (its last row was
//                delivered: the next evaluation moves the preserved input on).
#include "sql/exec/join.h"

#include <cstring>

#include "runtime/base/sqlsvc.h"
#include "sql/exec/access.h"
#include "sql/exec/exec.h"
#include "sql/exec/predicates.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

namespace {

RowSet* result_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

// The row set an input delivered its first row in; a row without one is a
// broken tree.
const RowSet* input_rowset(const ParseNode* input) {
  const RowSet* rs = result_of(input);
  if (rs == nullptr) sql_raise(kSqlErrFromFirstCall);
  return rs;
}

// Restarts an input: its next evaluation reads its first row again.
void restart(ParseNode* input) { input->binding = nullptr; }

// The condition's outcome: 0 with *accepted, or the condition's status.
StatusCode condition_accepts(ParseNode* condition, bool* accepted) {
  const StatusCode s = condition->evaluate(condition);
  if (s != 0) return s;
  const TruthRecord* truth = node_truth(condition);
  *accepted = truth != nullptr && truth->truth == kSqlTruthTrue;
  return 0;
}

// Whether the expression reads from rs (its binding is rs).
bool reads_from(const ParseNode* expression, const RowSet* rs) {
  return expression != nullptr && expression->binding != nullptr && expression->binding == rs;
}

// Whether two evaluated column references read the same column of the same
// row set.
bool same_column(const ParseNode* a, const ParseNode* b) {
  if (a == nullptr || b == nullptr || a->kind != NODE_COLUMN || b->kind != NODE_COLUMN || a->binding == nullptr ||
      a->binding != b->binding)
    return false;
  const RowSet* x = result_of(a);
  const RowSet* y = result_of(b);
  return x != nullptr && y != nullptr && rowset_column_count(x) == 1 && rowset_column_count(y) == 1 &&
         x->columns[0].source_column >= 0 && x->columns[0].source_column == y->columns[0].source_column;
}

// Whether every row the index join's inner input delivers already passed
// its condition: the inner table is read by a lookup, whose filter ends its
// rows at the first one it does not take, and that filter is the condition
// itself: an equality of the same two columns, in either order, both of one
// type and length, so that it comes out the same whichever of them governs
// it. Told from the operands as their last evaluations bound them (false
// before both were evaluated).
bool inner_rows_pass(const ParseNode* condition, const ParseNode* table) {
  if (table == nullptr || table->evaluate != execTableLookup || condition->kind != NODE_COMPARE ||
      condition->value != kSqlOpEqual)
    return false;
  const ParseNode* filter = static_cast<const ParseNode*>(table->work);
  if (filter == nullptr || filter->kind != NODE_COMPARE || filter->value != kSqlOpEqual) return false;
  if (!(same_column(filter->left, condition->left) && same_column(filter->right, condition->right)) &&
      !(same_column(filter->left, condition->right) && same_column(filter->right, condition->left)))
    return false;
  const ColumnDesc& a = result_of(condition->left)->columns[0].desc;
  const ColumnDesc& b = result_of(condition->right)->columns[0].desc;
  return a.type == b.type && a.length == b.length;
}

constexpr int32_t kOuterUnmatched = 0;
constexpr int32_t kOuterMatched = 1;
constexpr int32_t kOuterDone = 2;

// The outer join's preserved input comes first in its row when the scope's
// select list is one "t.*" item naming the preserved input's row set and
// not the other's.
bool preserved_first(const ParseNode* node, const RowSet* preserved, const RowSet* other) {
  const ParseNode* scope = node->scope;
  if (scope == nullptr) return false;
  const ParseNode* list = scope->left;
  // A clause chain is at most one clause of each kind long.
  for (int guard = 0; list != nullptr && list->kind != NODE_SELECT_LIST && guard < kNodeKindCount; ++guard)
    list = list->left;
  if (list == nullptr || list->kind != NODE_SELECT_LIST) return false;
  const ParseNode* item = list->right;
  if (item == nullptr || item->kind != NODE_TABLE_STAR) return false;
  const ParseNode* table = item->left != nullptr ? item->left : item->right;
  const RowSet* named = table != nullptr ? result_of(table) : nullptr;
  if (named == nullptr || named->name == nullptr || preserved->name == nullptr) return false;
  return std::strcmp(named->name, preserved->name) == 0 &&
         (other->name == nullptr || std::strcmp(named->name, other->name) != 0);
}

// The node below the ones that pass their input's columns on in order.
const ParseNode* past_passing(const ParseNode* node) {
  // Each step goes down one node, so the walk ends with the tree.
  while (node != nullptr) {
    switch (node->kind) {
      case NODE_WHERE:
      case NODE_ORDER_BY:
      case NODE_DISTINCT:
      case NODE_GROUP_BY:
        node = node->left;
        continue;
      default:
        return node;
    }
  }
  return nullptr;
}

}  // namespace

bool join_inputs_written(const ParseNode* node, JoinInputs* inputs) {
  if (node == nullptr) return false;
  if (node->kind == NODE_JOIN) {
    if (node->left == nullptr || node->right == nullptr) return false;
    *inputs = JoinInputs{{node->left, node->right}, {kJoinSideLeft, kJoinSideRight}};
    return true;
  }
  if (node->kind != NODE_OUTER_JOIN) return false;
  // The pair's first child is the preserved input, tagged as the left side.
  const ParseNode* pair = node->left;
  if (pair == nullptr || pair->left == nullptr || pair->right == nullptr) return false;
  if (node->aux == kOuterJoinWrittenRight)
    *inputs = JoinInputs{{pair->right, pair->left}, {kJoinSideRight, kJoinSideLeft}};
  else
    *inputs = JoinInputs{{pair->left, pair->right}, {kJoinSideLeft, kJoinSideRight}};
  return true;
}

void join_columns_written(const ParseNode* node, int32_t count, std::vector<int32_t>* positions) {
  node = past_passing(node);
  JoinInputs inputs{};
  if (!join_inputs_written(node, &inputs)) {
    for (int32_t i = 0; i < count; ++i) positions->push_back(i);
    return;
  }
  // Each input's columns sit in the join's row under its side tag, each at
  // the entry whose source column is its position in the input's row.
  const RowSet* rs = result_of(node);
  if (rs == nullptr) sql_raise(kSqlErrStarFirstCall);
  const int32_t columns = rowset_column_count(rs);
  for (int k = 0; k < 2; ++k) {
    const int32_t side = inputs.side[k];
    int32_t held = 0;
    for (int32_t i = 0; i < columns; ++i) held += rs->columns[i].side == side ? 1 : 0;
    std::vector<int32_t> below;
    join_columns_written(inputs.input[k], held, &below);
    for (const int32_t p : below) {
      int32_t at = -1;
      for (int32_t i = 0; i < columns && at < 0; ++i)
        if (rs->columns[i].side == side && rs->columns[i].source_column == p) at = i;
      if (at < 0) sql_raise(kSqlErrStarFirstCall);
      positions->push_back(at);
    }
  }
}

ParseNode* join_input_table(ParseNode* input) {
  if (input == nullptr) return nullptr;
  if (input->kind == NODE_TABLE_NAME) return input;
  if (input->kind == NODE_CORRELATION && input->left != nullptr && input->left->kind == NODE_TABLE_NAME)
    return input->left;
  return nullptr;
}

ParseNode* join_inner_table(ParseNode* input) {
  // A WHERE node has its input in left: each step goes down one node.
  while (input != nullptr && input->kind == NODE_WHERE) input = input->left;
  return join_input_table(input);
}

int32_t columns_append(const RowSet* source, RowSetColumn* entries, int32_t* offset, int32_t* count, int32_t side) {
  const int32_t n = rowset_column_count(source);
  for (int32_t i = 0; i < n; ++i) {
    RowSetColumn& entry = entries[*count];
    rowset_column_copy(&entry, &source->columns[i]);
    const int32_t length = entry.desc.length > 0 ? entry.desc.length : 0;
    if (*offset + length > 0xFFFF) sql_raise(kJoinErrRowTooLong);
    entry.desc.position = static_cast<uint16_t>(*offset);
    entry.side = side;
    entry.source_column = i;
    entry.null_flag = 0;
    *offset += length;
    ++*count;
  }
  return n;
}

RowSet* join_result_make(ParseNode* node, const RowSet* first, int32_t first_side, const RowSet* second) {
  const int32_t columns = rowset_column_count(first) + rowset_column_count(second);
  RowSet* rs = sql_colset_new(node);
  node->result = rs;
  rs->column_slots = columns + 1;
  if (columns > 0) {
    const size_t size = sizeof(RowSetColumn) * static_cast<size_t>(columns);
    rs->columns = static_cast<RowSetColumn*>(xmalloc(size));
    std::memset(static_cast<void*>(rs->columns), 0, size);
  }
  int32_t offset = 0;
  int32_t count = 0;
  columns_append(first, rs->columns, &offset, &count, first_side);
  columns_append(second, rs->columns, &offset, &count, first_side == kJoinSideLeft ? kJoinSideRight : kJoinSideLeft);
  rs->row_length = offset;
  rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(offset > 0 ? offset : 1)));
  std::memset(rs->row, 0, static_cast<size_t>(offset > 0 ? offset : 1));
  return rs;
}

namespace {

// How a copied value's stored bytes say NULL.
enum StoredNull : int32_t {
  kStoredNullNone = 0,   // they never do (a binary integer)
  kStoredNullAllFF = 1,  // every byte of the input's field 0xFF (field_null_all_ff)
  kStoredNullField = 2,  // as field_is_null finds for the type
};

// One value of a join row's side as merge_copy_side copies it: the result
// column, its input column, the two fields and how the input's bytes tell a
// stored NULL.
struct CopyStep {
  int32_t column;
  int32_t source_column;
  int32_t target;
  int32_t from;
  int32_t length;
  int32_t stored_null;
};

// How each side of a join row is copied, worked out once from the row sets
// (kept in the join row set's key buffer, freed with it): it stands while
// the join's columns and the side's input row set are as it was made for,
// and is made again when they are not.
struct CopyPlan {
  struct Side {
    const RowSet* input;  // null until the side's steps are made
    const RowSetColumn* input_columns;
    int32_t input_count;
    int32_t input_length;
    int32_t first;  // the side's steps: count of them from steps[first]
    int32_t count;
  };
  const RowSetColumn* columns;  // the join row set's, as the plan was made for them
  int32_t column_count;
  int32_t row_length;
  // An index join: its inner rows were found to pass its condition
  // (inner_rows_pass; once found, it holds until the join's columns are
  // made again, when its operands are bound again).
  int32_t inner_rows_pass;
  // An index join whose condition is not evaluated (inner_rows_pass): the
  // join row does not hold its driving input's current row yet, copied
  // when a row is delivered (a new plan copies it again).
  int32_t driver_stale;
  Side side[2];  // by side tag
  CopyStep steps[1];  // column_count of them, the right side's first
};

size_t plan_bytes(int32_t columns) {
  return sizeof(CopyPlan) + sizeof(CopyStep) * static_cast<size_t>(columns > 1 ? columns - 1 : 0);
}

// A new plan for the join row set's columns as they are (no side's steps
// made), in place of the one it had.
CopyPlan* plan_new(RowSet* out) {
  const int32_t columns = rowset_column_count(out);
  xfree(out->key_buffer);
  out->key_buffer = nullptr;
  auto* plan = static_cast<CopyPlan*>(xmalloc(plan_bytes(columns)));
  std::memset(static_cast<void*>(plan), 0, plan_bytes(columns));
  plan->columns = out->columns;
  plan->column_count = columns;
  plan->row_length = out->row_length;
  plan->driver_stale = 1;
  int32_t right = 0;
  for (int32_t i = 0; i < columns; ++i) right += out->columns[i].side == kJoinSideRight ? 1 : 0;
  plan->side[kJoinSideLeft].first = right;
  out->key_buffer = reinterpret_cast<uint8_t*>(plan);
  return plan;
}

// The join row set's plan for its columns as they are; a new one (plan_new)
// when it has none or one made for other columns.
inline CopyPlan* plan_of(RowSet* out) {
  auto* plan = reinterpret_cast<CopyPlan*>(out->key_buffer);
  if (plan != nullptr && plan->columns == out->columns && plan->column_count == rowset_column_count(out) &&
      plan->row_length == out->row_length)
    return plan;
  return plan_new(out);
}

// inner_rows_pass for an index join whose row's plan is plan, told again
// only until it holds.
bool inner_rows_known_pass(CopyPlan* plan, const ParseNode* condition, ParseNode* inner) {
  if (plan->inner_rows_pass == 0 && inner_rows_pass(condition, join_inner_table(inner))) plan->inner_rows_pass = 1;
  return plan->inner_rows_pass != 0;
}

// Makes the steps of side from the input's row set: one for every result
// column with that side tag that the statement reads (a column it reads
// nowhere is not copied: its field and NULL flag in the join row stay as
// they are), its field checked to lie inside both rows.
void plan_side(CopyPlan* plan, const RowSet* out, const RowSet* in, int32_t side) {
  CopyPlan::Side& s = plan->side[side];
  s.input = nullptr;
  const int32_t sources = rowset_column_count(in);
  int32_t n = 0;
  for (int32_t i = 0; i < plan->column_count; ++i) {
    const RowSetColumn& column = out->columns[i];
    if (column.side != side) continue;
    if (column.source_column < 0 || column.source_column >= sources) sql_raise(kSqlErrFromFirstCall);
    const RowSetColumn& from = in->columns[column.source_column];
    if (from.unread != 0) continue;
    const int32_t length = column.desc.length > 0 ? column.desc.length : 0;
    // The input's field must lie inside its row, as the join's own field
    // lies inside the join row.
    if (from.desc.length < length || static_cast<int32_t>(from.desc.position) + length > in->row_length ||
        static_cast<int32_t>(column.desc.position) + length > out->row_length)
      sql_raise(kSqlErrFromFirstCall);
    const uint8_t type = from.desc.type;
    const int32_t stored_null = type == kColumnInteger || type == kSqlTypeInternalInt ? kStoredNullNone
                                : field_null_all_ff(type)                           ? kStoredNullAllFF
                                                                                    : kStoredNullField;
    plan->steps[s.first + n] =
        CopyStep{i, column.source_column, column.desc.position, from.desc.position, length, stored_null};
    ++n;
  }
  s.count = n;
  s.input = in;
  s.input_columns = in->columns;
  s.input_count = sources;
  s.input_length = in->row_length;
}

// Whether the input's field holds its type's stored NULL pattern, told as
// kind says.
inline bool stored_null(const uint8_t* row, const ColumnDesc& field, int32_t kind) {
  if (kind == kStoredNullNone) return false;
  if (kind == kStoredNullField) return field_is_null(row, &field) != 0;
  const uint8_t* bytes = row + field.position;
  // The first byte decides at once for almost every value.
  if (field.length > 0 && bytes[0] != 0xFF) return false;
  for (int32_t i = 1; i < field.length; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

}  // namespace

namespace {

// The values of the side's steps, copied from in into out.
[[gnu::noinline]] void copy_steps(const CopyPlan* plan, RowSet* out, const RowSet* in, const CopyPlan::Side& s) {
  const CopyStep* step = plan->steps + s.first;
  for (int32_t k = 0; k < s.count; ++k, ++step) {
    RowSetColumn& column = out->columns[step->column];
    const RowSetColumn& from = in->columns[step->source_column];
    uint8_t* target = out->row + step->target;
    column.null_flag = from.null_flag != 0 || stored_null(in->row, from.desc, step->stored_null);
    if (column.null_flag != 0)
      column_null_fill(target, &column);
    else
      column_value_copy(target, in->row + step->from, step->length);
  }
}

// merge_copy_side of in's values into out by plan, the plan plan_of gives
// for out. A side of which the statement reads nothing has no steps.
inline void copy_side(CopyPlan* plan, RowSet* out, const RowSet* in, int32_t side) {
  const CopyPlan::Side& s = plan->side[side];
  if (s.input != in || s.input_columns != in->columns || s.input_count != rowset_column_count(in) ||
      s.input_length != in->row_length)
    plan_side(plan, out, in, side);
  if (s.count != 0) copy_steps(plan, out, in, s);
}

// merge_copy_side of an index join's driving input, by the join row's
// plan: its row is in the join row after it.
void driver_copy(CopyPlan* plan, RowSet* out, const ParseNode* driver, int32_t side) {
  copy_side(plan, out, input_rowset(driver), side);
  plan->driver_stale = 0;
}

}  // namespace

void merge_copy_side(ParseNode* join, const ParseNode* input, int32_t side) {
  if (side != kJoinSideRight && side != kJoinSideLeft) sql_raise(kSqlErrFromFirstCall);
  RowSet* out = result_of(join);
  const RowSet* in = input_rowset(input);
  copy_side(plan_of(out), out, in, side);
}

void join_copy_forget(ParseNode* join) {
  RowSet* out = result_of(join);
  if (out == nullptr) return;
  xfree(out->key_buffer);
  out->key_buffer = nullptr;
}

void columns_null_by_side(ParseNode* node, int32_t side) {
  RowSet* out = result_of(node);
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& column = out->columns[i];
    if (column.side != side) continue;
    column.null_flag = 1;
    column_null_fill(out->row + column.desc.position, &column);
  }
}

StatusCode execJoin(ParseNode* node) {
  ParseNode* outer = node->left;
  ParseNode* inner = node->right;
  if (node->binding == nullptr) {
    restart(outer);
    restart(inner);
    StatusCode s = outer->evaluate(outer);
    if (s != 0) return s;
    s = inner->evaluate(inner);
    if (s != 0) return s;
    if (node->result == nullptr) join_result_make(node, input_rowset(inner), kJoinSideRight, input_rowset(outer));
    node->binding = node->result;
    merge_copy_side(node, outer, kJoinSideLeft);
  } else {
    StatusCode s = inner->evaluate(inner);
    if (s != 0 && !status_is_end_of_data(s)) return s;
    if (s != 0) {
      restart(inner);
      s = inner->evaluate(inner);
      if (s != 0) return s;  // an empty inner input ends the join
      s = outer->evaluate(outer);
      if (s != 0) return s;
      merge_copy_side(node, outer, kJoinSideLeft);
    }
  }
  merge_copy_side(node, inner, kJoinSideRight);
  return 0;
}

StatusCode execIndexJoin(ParseNode* node) {
  const bool starting = node->binding == nullptr;
  if (node->value != kIndexJoinLeftInner && node->value != kIndexJoinRightInner)
    sql_raise(starting ? kJoinErrIndexJoinFirst : kJoinErrIndexJoinLater);
  ParseNode* inner = node->value == kIndexJoinLeftInner ? node->left : node->right;
  ParseNode* driver = node->value == kIndexJoinLeftInner ? node->right : node->left;
  const int32_t inner_side = node->value == kIndexJoinLeftInner ? kJoinSideLeft : kJoinSideRight;
  const int32_t driver_side = inner_side == kJoinSideLeft ? kJoinSideRight : kJoinSideLeft;
  ParseNode* condition = static_cast<ParseNode*>(node->work);
  if (condition == nullptr) sql_raise(kJoinErrIndexJoinFirst);
  if (starting) {
    restart(driver);
    StatusCode s = driver->evaluate(driver);
    if (s != 0) return s;
    RowSet* driving = result_of(driver);
    if (driving == nullptr) sql_raise(kSqlErrFromFirstCall);
    ParseNode* table = join_inner_table(inner);
    const RowSet* inner_rs = table != nullptr ? result_of(table) : result_of(inner);
    // The condition's operand on the inner side reads the inner row; the
    // other one, and the value of the inner table's filter, read the
    // driving row, so each start of the inner access keys on it. A column
    // is bound before it is first evaluated: it finds its field then.
    if (condition->kind == NODE_COMPARE) {
      if (reads_from(condition->left, inner_rs)) {
        if (condition->right != nullptr && condition->right->result == nullptr)
          expr_bind_source(condition->right, driving);
      } else if (reads_from(condition->right, inner_rs)) {
        if (condition->left != nullptr && condition->left->result == nullptr)
          expr_bind_source(condition->left, driving);
      }
    }
    if (table != nullptr) {
      auto* filter = static_cast<ParseNode*>(table->work);
      if (filter != nullptr && filter->right != nullptr && filter->right->result == nullptr)
        expr_bind_source(filter->right, driving);
    }
    restart(inner);
    s = inner->evaluate(inner);
    if (s != 0 && !status_is_end_of_data(s)) return s;
    if (node->result == nullptr) {
      const RowSet* inner_out = result_of(inner);
      if (inner_out == nullptr) inner_out = inner_rs;
      if (inner_out == nullptr) sql_raise(kSqlErrFromFirstCall);
      if (inner_side == kJoinSideRight)
        join_result_make(node, inner_out, kJoinSideRight, driving);
      else
        join_result_make(node, driving, kJoinSideRight, inner_out);
    }
    node->binding = node->result;
    RowSet* out = result_of(node);
    CopyPlan* plan = plan_of(out);
    driver_copy(plan, out, driver, driver_side);
    if (s == 0) {
      bool accepted = false;
      s = condition_accepts(condition, &accepted);
      if (s != 0) return s;
      if (accepted) {
        copy_side(plan, out, input_rowset(inner), inner_side);
        return 0;
      }
    } else {
      // No inner row for the first driving row: move the driving input on.
      s = driver->evaluate(driver);
      if (s != 0) return s;
      driver_copy(plan, out, driver, driver_side);
      restart(inner);
    }
  }
  // The join's row set and its plan stand while the join runs.
  RowSet* out = result_of(node);
  if (out == nullptr) sql_raise(kSqlErrFromFirstCall);
  CopyPlan* plan = plan_of(out);
  // Every inner row is tested: an inner access need not stop at the first
  // row its key does not match, so only its end moves the driving input on;
  // a row the inner lookup's filter took for the condition is not tested
  // again.
  const bool passed = inner_rows_known_pass(plan, condition, inner);
  for (;;) {
    StatusCode s = inner->evaluate(inner);
    if (s != 0 && !status_is_end_of_data(s)) return s;
    if (s != 0) {
      s = driver->evaluate(driver);
      if (s != 0) return s;
      // Where the condition is not evaluated, nothing reads the join row
      // before it is delivered (the inner access keys on the driving row
      // itself): the driving row is copied into it with a row delivered.
      plan->driver_stale = 1;
      if (!passed) driver_copy(plan, out, driver, driver_side);
      restart(inner);
      continue;
    }
    bool accepted = passed;
    if (!passed) s = condition_accepts(condition, &accepted);
    if (s != 0) return s;
    if (accepted) {
      if (plan->driver_stale != 0) driver_copy(plan, out, driver, driver_side);
      copy_side(plan, out, input_rowset(inner), inner_side);
      return 0;
    }
  }
}

StatusCode execOuterJoin(ParseNode* node) {
  ParseNode* pair = node->left;
  ParseNode* condition = node->right;
  if (pair == nullptr || pair->left == nullptr || pair->right == nullptr || condition == nullptr)
    sql_raise(kSqlErrFromFirstCall);
  ParseNode* preserved = pair->left;
  ParseNode* other = pair->right;
  if (node->binding == nullptr) {
    restart(preserved);
    restart(other);
    const StatusCode s = preserved->evaluate(preserved);
    if (s != 0) return s;
    if (node->result == nullptr) {
      const RowSet* kept = input_rowset(preserved);
      // The other input may end before its first row: its columns come from
      // the table it reads.
      ParseNode* table = join_input_table(other);
      const RowSet* other_rs = result_of(other) != nullptr ? result_of(other) : table != nullptr ? result_of(table) : nullptr;
      if (other_rs == nullptr) sql_raise(kSqlErrFromFirstCall);
      if (preserved_first(node, kept, other_rs))
        join_result_make(node, kept, kJoinSideLeft, other_rs);
      else
        join_result_make(node, other_rs, kJoinSideRight, kept);
    }
    node->binding = node->result;
    node->value = kOuterUnmatched;
    merge_copy_side(node, preserved, kJoinSideLeft);
  } else if (node->value == kOuterDone) {
    const StatusCode s = preserved->evaluate(preserved);
    if (s != 0) return s;
    restart(other);
    node->value = kOuterUnmatched;
    merge_copy_side(node, preserved, kJoinSideLeft);
  }
  for (;;) {
    StatusCode s = other->evaluate(other);
    if (s != 0 && !status_is_end_of_data(s)) return s;
    if (s != 0) {
      if (node->value == kOuterUnmatched) {
        // No row of the other input was accepted: the preserved row once,
        // with the other input's columns NULL.
        columns_null_by_side(node, kJoinSideRight);
        merge_copy_side(node, preserved, kJoinSideLeft);
        node->value = kOuterDone;
        return 0;
      }
      s = preserved->evaluate(preserved);
      if (s != 0) return s;
      restart(other);
      node->value = kOuterUnmatched;
      merge_copy_side(node, preserved, kJoinSideLeft);
      continue;
    }
    bool accepted = false;
    s = condition_accepts(condition, &accepted);
    if (s != 0) return s;
    if (accepted) {
      node->value = kOuterMatched;
      merge_copy_side(node, preserved, kJoinSideLeft);
      merge_copy_side(node, other, kJoinSideRight);
      return 0;
    }
  }
}

}  // namespace vorn
