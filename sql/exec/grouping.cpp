// Grouping, HAVING and the set functions COUNT and SUM (see grouping.h).
//
// A select list and a HAVING node keep their progress in their aux field
// while their binding marks them started (a consumer that sets the binding
// to 0 starts them afresh): whether a group is open, whether any row came,
// and, once the input has ended, the end status to give on every later call.
#include "sql/exec/grouping.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "sql/exec/access.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/exec.h"
#include "sql/exec/project.h"
#include "sql/exec/rowset.h"
#include "sql/exec/values.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_value.h"

namespace vorn {

namespace {

constexpr uint32_t kModuleEnd = 2;
constexpr uint32_t kModuleGroupEnd = 36;
constexpr uint32_t kModuleGroupRejected = 37;

// Progress bits kept in aux; the end status sits in its upper half.
constexpr int64_t kStateInGroup = 0x1;  // a row was taken since the last group end
constexpr int64_t kStateSawRow = 0x2;   // the input gave a row
constexpr int64_t kStateEnded = 0x4;    // the input has ended: give the stored status
constexpr int kStateStatusShift = 32;

constexpr int32_t kCountLength = 4;

uint32_t module_of(StatusCode status) { return status_module(status); }

RowSet* rowset_of(const ParseNode* node) { return node != nullptr ? static_cast<RowSet*>(node->result) : nullptr; }

bool take_nothing() { return sql_set_function_flag != 0 && sql_empty_input_flag != 0; }

// The progress of a select list or HAVING node: reset when the node starts.
int64_t& progress(ParseNode* node) {
  if (node->binding == nullptr) node->aux = 0;
  return node->aux;
}

StatusCode end_with(ParseNode* node, StatusCode status) {
  node->aux = (node->aux & ~static_cast<int64_t>(0xFFFFFFFF00000000LL)) | kStateEnded |
              (static_cast<int64_t>(status) << kStateStatusShift);
  return status;
}

StatusCode stored_end(const ParseNode* node) {
  return static_cast<StatusCode>(static_cast<uint64_t>(node->aux) >> kStateStatusShift);
}

// ---- Set functions over no rows -------------------------------------------------------

// Gives a set function that has not been evaluated the value it has over no
// rows: COUNT 0, the others NULL.
void empty_result_make(ParseNode* node) {
  if (node->result != nullptr) return;
  RowSet* rs = value_rowset_new(node, kSqlTypeInternalInt, kCountLength);
  const bool count = node->kind == NODE_COUNT_STAR || node->kind == NODE_COUNT || node->kind == NODE_COUNT_DISTINCT;
  rs->columns[0].null_flag = count ? 0 : 1;
}

// Evaluates an expression over no rows: its set functions get their empty
// values and take in nothing while it runs.
StatusCode evaluate_over_no_rows(ParseNode* expression) {
  set_functions_each(expression, empty_result_make);
  sql_set_function_flag = 1;
  sql_empty_input_flag = 1;
  const StatusCode status = expression->evaluate(expression);
  sql_set_function_flag = 0;
  sql_empty_input_flag = 0;
  return status;
}

// ---- Select lists -----------------------------------------------------------------------

// Binds every item to the source's row set and evaluates it on the first row;
// makes the select list's row (a column per item, each recording the item's
// value row set), or takes a single item's result as the list's. Returns a
// non-zero status of an item.
StatusCode items_first(ParseNode* node, const std::vector<ParseNode*>& items, RowSet* source) {
  node->binding = source != nullptr ? static_cast<void*>(source) : static_cast<void*>(node);
  for (ParseNode* item : items) {
    if (item == nullptr || item->evaluate == nullptr) sql_raise(kGroupErrUnknownSetFn);
    expr_bind_source(item, source);
  }
  if (items.size() == 1) {
    const StatusCode status = items[0]->evaluate(items[0]);
    if (status != 0) return status;
    if (rowset_of(items[0]) == nullptr || rowset_column_count(rowset_of(items[0])) < 1)
      sql_raise(kGroupErrUnknownSetFn);
    node->result = items[0]->result;
    return 0;
  }
  RowSet* out = projection_result_new(node, static_cast<int32_t>(items.size()));
  for (size_t k = 0; k < items.size(); ++k) {
    const StatusCode status = items[k]->evaluate(items[k]);
    if (status != 0) return status;
    RowSet* value = rowset_of(items[k]);
    if (value == nullptr || rowset_column_count(value) < 1) sql_raise(kGroupErrUnknownSetFn);
    RowSetColumn& entry = out->columns[k];
    rowset_column_copy(&entry, &value->columns[0]);
    entry.owner = value;
    entry.source_column = 0;
  }
  projection_row_allocate(out, projection_layout(out));
  return 0;
}

StatusCode items_evaluate(const std::vector<ParseNode*>& items) {
  for (ParseNode* item : items) {
    const StatusCode status = item->evaluate(item);
    if (status != 0) return status;
  }
  return 0;
}

StatusCode items_reset(const std::vector<ParseNode*>& items) {
  for (ParseNode* item : items) {
    const StatusCode status = aggregate_reset(item);
    if (status != 0) return status;
  }
  return 0;
}

// Copies each item's value into the list's row (nothing to copy when the
// list's result is its single item's).
void items_deliver(ParseNode* node) {
  RowSet* out = rowset_of(node);
  if (out == nullptr || out->owner != node) return;
  for (int32_t i = 0; i < rowset_column_count(out); ++i)
    if (out->columns[i].owner != nullptr) projection_value_copy(out, out->columns[i]);
}

// The row of an input without rows, delivered once; the next call gives the
// end status.
StatusCode deliver_empty(ParseNode* node, StatusCode end) {
  const StatusCode status = empty_select_list(node);
  if (status != 0) return status;
  end_with(node, end);
  return 0;
}

bool is_group_status(StatusCode status) {
  return module_of(status) == kModuleGroupEnd || module_of(status) == kModuleGroupRejected;
}

// ---- HAVING ------------------------------------------------------------------------------

bool having_over_sort(const ParseNode* node) { return node->left != nullptr && node->left->kind == NODE_GROUP_BY; }

// The first evaluation step shared by both HAVING forms: the stored end, or
// the source's status (binding the condition to the source's row set on the
// first row).
StatusCode having_source(ParseNode* node, bool* ended) {
  int64_t& state = progress(node);
  node->binding = node;
  *ended = (state & kStateEnded) != 0;
  if (*ended) return stored_end(node);
  ParseNode* source = node->left;
  const StatusCode status = source->evaluate(source);
  if (status == 0 && node->result == nullptr) {
    if (source->result == nullptr) sql_raise(kGroupErrHavingNode);
    node->result = source->result;
    expr_bind_source(node->right, static_cast<RowSet*>(source->result));
  }
  if (status == 0) state |= kStateInGroup | kStateSawRow;
  return status;
}

int32_t condition_truth(const ParseNode* condition) {
  const TruthRecord* truth = node_truth(condition);
  if (truth == nullptr) sql_raise(kGroupErrHavingNode);
  return truth->truth;
}

// What a status of the source other than a row means to HAVING: true when a
// group ends with it (the sort's end of a group; an end of the rows that
// closes the open group: the sort's last group after a merge of work files,
// or the whole input without GROUP BY). Otherwise *status becomes what HAVING
// returns: for an input without rows and without GROUP BY, its one empty
// group tested (accepted when the condition holds over no rows); else the
// status itself.
bool having_group_ends(ParseNode* node, StatusCode accepted, StatusCode* status) {
  if (module_of(*status) == kModuleGroupEnd) {
    node->aux &= ~kStateInGroup;
    return true;
  }
  if (module_of(*status) != kModuleEnd) return false;
  const int64_t state = node->aux;
  end_with(node, *status);
  if ((state & kStateInGroup) != 0) return true;
  if ((state & kStateSawRow) == 0 && !having_over_sort(node)) {
    ParseNode* condition = node->right;
    const StatusCode evaluated = evaluate_over_no_rows(condition);
    if (evaluated != 0)
      *status = evaluated;
    else if (condition_truth(condition) == kSqlTruthTrue)
      *status = accepted;
  }
  return false;
}

// ---- SUM ------------------------------------------------------------------------------

// The argument's value row set (one column at least).
RowSet* argument_of(const ParseNode* node, int error) {
  RowSet* rs = rowset_of(node->right);
  if (rs == nullptr || rowset_column_count(rs) < 1) sql_raise(error);
  return rs;
}

NodeEvaluate sum_accumulator(int32_t type, int distinct) {
  switch (type) {
    case kColumnInteger:
    case kSqlTypeInternalInt:
      return distinct ? sum_add_int_distinct : sum_add_int;
    case kColumnNumber:
      return distinct ? sum_add_number_distinct : sum_add_number;
    case kColumnDecimal:
      return distinct ? sum_add_packed_distinct : sum_add_packed;
    case kColumnReal:
      return distinct ? sum_add_real_distinct : sum_add_real;
    case kColumnComputed1:
    case kColumnComputed3:
      sql_raise(kGroupErrSumUnknownType);
    default:
      if (type < 0 || type >= kSqlTypeCodes) sql_raise(kGroupErrSumUnknownType);
      sql_raise(kGroupErrSumBadType);
  }
}

// Refuses an integer sum that left the 32-bit range it is kept in: a
// user's error (150, "sum bad type": the INTEGER sum cannot hold it) whose
// text names the set function's column, when its argument is one, and the
// sum reached.
[[noreturn]] void sum_out_of_range(const ParseNode* node, int distinct, int64_t sum) {
  const ParseNode* argument = node->right;
  const char* column = argument != nullptr && argument->kind == NODE_COLUMN ? node_text(argument) : nullptr;
  const char* qualifier = column != nullptr && argument->left != nullptr ? node_text(argument->left) : nullptr;
  char text[160];
  std::snprintf(text, sizeof text, "SUM(%s%s%s%s) reaches %lld, beyond the 32-bit range of an INTEGER sum",
                distinct != 0 ? "DISTINCT " : "", qualifier != nullptr ? qualifier : "",
                qualifier != nullptr ? "." : "", column != nullptr ? column : "expression", static_cast<long long>(sum));
  sql_throw(kGroupErrSumBadType, text);
}

// Adds the argument's value to the sum: an integer within 32 bits (a sum
// leaving them is refused, never wrapped), or a real.
StatusCode sum_step(ParseNode* node, int distinct, bool integer) {
  const RowSet* arg = nullptr;
  const StatusCode status = agg_argument_next(node, kGroupErrSumBadType, &arg);
  if (arg == nullptr) return status;
  if (distinct && distinct_set_insert(node, arg) != 0) return 0;
  RowSet* result = rowset_of(node);
  if (integer) {
    const int64_t sum = static_cast<int64_t>(static_cast<int32_t>(get_be(result->row, 4))) + agg_argument_int(arg);
    if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max())
      sum_out_of_range(node, distinct, sum);
    put_be(result->row, static_cast<uint32_t>(static_cast<int32_t>(sum)), 4);
  } else {
    double value = 0;
    // A stored number its decoder rejects adds nothing.
    if (value_get_real(node->right, 0, &value) != 0) return 0;
    double sum = 0;
    std::memcpy(&sum, result->row, sizeof sum);
    sum += value;
    std::memcpy(result->row, &sum, sizeof sum);
  }
  result->columns[0].null_flag = 0;
  return 0;
}

// The count of a COUNT node raised by one; a count beyond the 4-byte form is
// refused.
void count_add(RowSet* result, uint64_t rows) {
  const uint32_t count = get_be(result->row, kCountLength);
  if (rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - count) sql_throw(kAggErrIntRange, "COUNT");
  put_be(result->row, static_cast<uint32_t>(count + rows), kCountLength);
}

void count_add_one(RowSet* result) { count_add(result, 1); }

// A select list of COUNT(*) items alone (labelled or not) over a table read whole: the rows
// after the first are counted by the table's scan without being delivered.
// False when the list or its input is not of that kind (nothing is read);
// otherwise *status is the list's status, as the loop over the rows would
// leave it.
bool counted_by_scan(ParseNode* node, ParseNode* source, const std::vector<ParseNode*>& items, StatusCode* status) {
  for (ParseNode* item : items) {
    const ParseNode* count = alias_unwrap(item);
    if (count == nullptr || count->kind != NODE_COUNT_STAR || rowset_of(count) == nullptr) return false;
  }
  uint64_t rest = 0;
  StatusCode end = 0;
  if (!table_count_rest(source, &rest, &end)) return false;
  // A labelled COUNT(*) delivers its count's own result.
  for (ParseNode* item : items) count_add(rowset_of(alias_unwrap(item)), rest);
  *status = end;
  if (!status_is_end_of_data(end)) return true;
  items_deliver(node);
  end_with(node, end);
  *status = 0;
  return true;
}

RowSet* count_result_new(ParseNode* node, uint32_t value) {
  RowSet* rs = value_rowset_new(node, kSqlTypeInternalInt, kCountLength);
  put_be(rs->row, value, kCountLength);
  return rs;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

StatusCode aggregate_reset(ParseNode* expression) {
  // Each step moves to a child, so the walk ends with the tree.
  while (expression != nullptr) {
    switch (expression->kind) {
      case NODE_FUNCTION:
      case NODE_ADD:
      case NODE_MULTIPLY: {
        const StatusCode status = aggregate_reset(expression->left);
        if (status != 0) return status;
        expression = expression->right;
        continue;
      }
      case NODE_SIGN:
      case NODE_ALIAS:
        expression = expression->right;
        continue;
      default:
        break;
    }
    // A set function not yet evaluated has nothing to reset.
    if (!agg_is_set_function(expression->kind) || expression->result == nullptr) return 0;
    ParseNode* node = expression;
    switch (node->kind) {
      case NODE_COUNT_STAR:
      case NODE_COUNT:
      case NODE_COUNT_DISTINCT: {
        RowSet* rs = rowset_of(node);
        if (rs->row != nullptr && rs->row_length > 0) std::memset(rs->row, 0, static_cast<size_t>(rs->row_length));
        // The values a COUNT(DISTINCT) has seen belong to the group that ended.
        if (node->kind == NODE_COUNT_DISTINCT && distinct_set_of(node) != nullptr)
          distinct_set_init(node, argument_of(node, kGroupErrDistinctOne));
        return 0;
      }
      case NODE_AVG:
      case NODE_AVG_DISTINCT:
      case NODE_MAX:
      case NODE_MAX_DISTINCT:
      case NODE_MIN:
      case NODE_MIN_DISTINCT: {
        // The empty value of a set function over no rows has no accumulator.
        if ((node->kind == NODE_AVG || node->kind == NODE_AVG_DISTINCT) && node->left_block == nullptr) return 0;
        if (node->right == nullptr || node->right->evaluate == nullptr) sql_raise(kGroupErrUnknownSetFn);
        const StatusCode status = node->right->evaluate(node->right);
        if (status != 0) return status;
        if (node->kind == NODE_AVG || node->kind == NODE_AVG_DISTINCT)
          agg_avg_restart(node, 0, node->kind == NODE_AVG_DISTINCT ? 1 : 0);
        else
          agg_minmax_restart(node, 0, node->kind == NODE_MAX || node->kind == NODE_MAX_DISTINCT ? 1 : 0);
        return 0;
      }
      case NODE_SUM:
      case NODE_SUM_DISTINCT:
        if (rowset_of(node->right) == nullptr) return 0;
        sum_restart(node, 0, node->kind == NODE_SUM_DISTINCT ? 1 : 0);
        return 0;
      default:
        return 0;
    }
  }
  return 0;
}

void having_reset_walk(ParseNode* condition) {
  // Each step moves to a child, so the walk ends with the tree.
  while (condition != nullptr) {
    const int32_t kind = condition->kind;
    switch (kind) {
      case NODE_FUNCTION: case NODE_COMPARE: case NODE_ADD: case NODE_MULTIPLY: case NODE_VALUE_LIST:
      case NODE_OR: case NODE_AND: case NODE_BETWEEN: case NODE_RANGE: case NODE_IN_LIST: case NODE_LIKE:
      case NODE_COMPARE_ALL: case NODE_COMPARE_ANY:
        having_reset_walk(node_walk_inner(condition));
        condition = node_walk_next(condition);
        continue;
      case NODE_SIGN: case NODE_NOT: case NODE_IS_NULL:
        condition = condition->right;
        continue;
      case NODE_CORRELATION: case NODE_TABLE_NAME: case NODE_COLUMN:
        condition = condition->left;
        continue;
      case NODE_PARAMETER: case NODE_STRING: case NODE_USER: case NODE_INTEGER: case NODE_BOOLEAN: case NODE_REAL:
      case NODE_DATE: case NODE_TIME: case NODE_TIMESTAMP: case NODE_NULL:
        return;
      case NODE_COUNT_STAR:
        aggregate_reset(condition);
        return;
      default:
        break;
    }
    if (kind > NODE_COUNT_STAR && kind <= NODE_SUM) {
      aggregate_reset(condition);
      condition = condition->right;
      continue;
    }
    if (kind > NODE_ALTER_RENAME || kind == NODE_UPDATE_SET || kind == NODE_SET_LIST ||
        kind == NODE_INSERT_COLUMNS || kind == NODE_INSERT_VALUES || kind == NODE_ASSIGN ||
        (kind >= NODE_TRUE && kind <= NODE_DROP_TABLESPACE))
      sql_raise(kGroupErrUnknownNode);
    sql_raise(kGroupErrHavingNode);
  }
}

StatusCode empty_item_value(ParseNode* item, RowSet* out, int32_t column) {
  ParseNode* value = item != nullptr && item->kind == NODE_ALIAS && item->right != nullptr ? item->right : item;
  RowSetColumn& c = out->columns[column];
  if (value == nullptr) sql_raise(kGroupErrUnknownSetFn);
  // A column of no row is NULL.
  if (value->kind == NODE_COLUMN) {
    c.desc.type = kSqlTypeInternalInt;
    c.desc.length = kCountLength;
    c.null_flag = 1;
    c.owner = nullptr;
    return 0;
  }
  const bool evaluable = agg_is_set_function(value->kind) || value->kind == NODE_ADD ||
                         value->kind == NODE_MULTIPLY || value->kind == NODE_SIGN || value->kind == NODE_FUNCTION ||
                         (value->kind >= NODE_STRING && value->kind <= NODE_TIMESTAMP && value->kind != NODE_QUALIFIER);
  if (!evaluable || item->evaluate == nullptr) sql_raise(kGroupErrUnknownSetFn);
  const StatusCode status = evaluate_over_no_rows(item);
  if (status != 0) return status;
  RowSet* v = rowset_of(item);
  if (v == nullptr || rowset_column_count(v) < 1) sql_raise(kGroupErrUnknownSetFn);
  rowset_column_copy(&c, &v->columns[0]);
  c.owner = v;
  c.source_column = 0;
  return 0;
}

StatusCode empty_select_list(ParseNode* list) {
  const std::vector<ParseNode*> items = select_items_in_order(list->right);
  // The list's own row, a column per item: the input gave no row set whose
  // layout it could borrow.
  RowSet* out = projection_result_new(list, static_cast<int32_t>(items.size()));
  for (size_t k = 0; k < items.size(); ++k) {
    const StatusCode status = empty_item_value(items[k], out, static_cast<int32_t>(k));
    if (status != 0) return status;
  }
  projection_row_allocate(out, projection_layout(out));
  for (int32_t i = 0; i < rowset_column_count(out); ++i)
    if (out->columns[i].owner != nullptr) projection_value_copy(out, out->columns[i]);
  return 0;
}

// ---- Select lists ------------------------------------------------------------------------

StatusCode execSelectGrouped(ParseNode* node) {
  int64_t& state = progress(node);
  if ((state & kStateEnded) != 0) return stored_end(node);
  ParseNode* source = node->left;
  const bool first = node->result == nullptr;
  StatusCode status = source->evaluate(source);
  while (is_group_status(status)) {
    // A group accepted before any row: HAVING accepted the one group of an
    // input without rows.
    if (first && module_of(status) == kModuleGroupEnd && node->result == nullptr) {
      node->binding = node;
      const StatusCode end = source->evaluate(source);
      return deliver_empty(node, end != 0 ? end : kSqlEndRootEmpty);
    }
    status = source->evaluate(source);
  }
  if (status != 0) return status;
  const std::vector<ParseNode*> items = select_items_in_order(node->right);
  if (first) {
    status = items_first(node, items, static_cast<RowSet*>(source->result));
  } else {
    status = items_reset(items);
    if (status == 0) status = items_evaluate(items);
  }
  if (status != 0) return status;
  for (;;) {
    status = source->evaluate(source);
    if (status == 0) {
      status = items_evaluate(items);
      if (status != 0) return status;
      continue;
    }
    if (module_of(status) == kModuleGroupRejected) {
      status = items_reset(items);
      if (status != 0) return status;
      continue;
    }
    // The sort ends its last group with the end of the rows when it merged
    // work files.
    if (module_of(status) == kModuleGroupEnd || (module_of(status) == kModuleEnd && source->kind == NODE_GROUP_BY)) {
      items_deliver(node);
      return 0;
    }
    return status;
  }
}

StatusCode execSelectSetFunctions(ParseNode* node) {
  int64_t& state = progress(node);
  if ((state & kStateEnded) != 0) return stored_end(node);
  ParseNode* source = node->left;
  StatusCode status = source->evaluate(source);
  if (status != 0) {
    if (node->result == nullptr && module_of(status) == kModuleEnd) {
      node->binding = node;
      return deliver_empty(node, status);
    }
    return status;
  }
  // A row after the list has made its result can only follow a raise that
  // left the input half read: the list ends there.
  if (node->result != nullptr) return end_with(node, kSqlEndRootEmpty);
  const std::vector<ParseNode*> items = select_items_in_order(node->right);
  status = items_first(node, items, static_cast<RowSet*>(source->result));
  if (status != 0) return status;
  if (counted_by_scan(node, source, items, &status)) return status;
  for (;;) {
    status = source->evaluate(source);
    if (status == 0) {
      status = items_evaluate(items);
      if (status != 0) return status;
      continue;
    }
    if (!status_is_end_of_data(status)) return status;
    items_deliver(node);
    end_with(node, status);
    return 0;
  }
}

// ---- HAVING ------------------------------------------------------------------------------

StatusCode execHaving(ParseNode* node) {
  ParseNode* condition = node->right;
  bool ended = false;
  StatusCode status = having_source(node, &ended);
  if (ended) return status;
  if (status == 0) {
    sql_empty_input_flag = 0;
    sql_set_function_flag = 1;
    const StatusCode evaluated = condition->evaluate(condition);
    sql_set_function_flag = 0;
    if (evaluated != 0) return evaluated;
    if (sql_empty_input_flag == 0) return 0;
  } else if (!having_group_ends(node, kGroupAccepted, &status)) {
    return status;
  }
  // The end of a group: its truth was computed with its last row.
  sql_empty_input_flag = 1;
  const int32_t truth = condition_truth(condition);
  sql_set_function_flag = 1;
  having_reset_walk(condition);
  sql_set_function_flag = 0;
  // The flag has served the reset; left set it would keep a later first call
  // (a statement run again) from taking its row.
  sql_empty_input_flag = 0;
  return truth == kSqlTruthTrue ? kGroupAccepted : kGroupRejected;
}

StatusCode execHavingPlain(ParseNode* node) {
  ParseNode* condition = node->right;
  bool ended = false;
  StatusCode status = having_source(node, &ended);
  if (ended || status == 0) return status;
  if (!having_group_ends(node, kGroupAcceptedPlain, &status)) return status;
  sql_set_function_flag = 1;
  const StatusCode evaluated = condition->evaluate(condition);
  sql_set_function_flag = 0;
  if (evaluated != 0) return evaluated;
  return condition_truth(condition) != kSqlTruthTrue ? kGroupRejectedPlain : kGroupAcceptedPlain;
}

// ---- COUNT ----------------------------------------------------------------------------------

StatusCode execCountStar(ParseNode* node) {
  // Over no rows (both flags set) a COUNT(*) takes in nothing either.
  if (take_nothing()) {
    if (node->result == nullptr) count_result_new(node, 0);
    return 0;
  }
  if (node->result == nullptr) {
    count_result_new(node, 1);
    return 0;
  }
  count_add_one(rowset_of(node));
  return 0;
}

StatusCode execCount(ParseNode* node) {
  if (take_nothing()) return 0;
  const RowSet* arg = nullptr;
  const StatusCode status = agg_argument_next(node, kGroupErrUnknownSetFn, &arg);
  if (status != 0) return status;
  if (node->result == nullptr)
    count_result_new(node, arg != nullptr ? 1 : 0);
  else if (arg != nullptr)
    count_add_one(rowset_of(node));
  return 0;
}

StatusCode execCountDistinct(ParseNode* node) {
  if (take_nothing()) return 0;
  const RowSet* arg = nullptr;
  const StatusCode status = agg_argument_next(node, kGroupErrDistinctOne, &arg);
  if (status != 0) return status;
  if (node->result == nullptr) {
    const RowSet* value = rowset_of(node->right);
    if (rowset_column_count(value) != 1) sql_raise(kGroupErrDistinctOne);
    count_result_new(node, arg != nullptr ? 1 : 0);
    distinct_set_init(node, value);
    if (arg != nullptr && distinct_set_insert(node, arg) != 0) sql_raise(kGroupErrDistinctTwo);
    return 0;
  }
  if (arg == nullptr) return 0;
  if (distinct_set_of(node) == nullptr) distinct_set_init(node, arg);
  if (distinct_set_insert(node, arg) == 0) count_add_one(rowset_of(node));
  return 0;
}

// ---- SUM ---------------------------------------------------------------------------------------

StatusCode execSum(ParseNode* node) { return sum_first(node, 0); }
StatusCode execSumDistinct(ParseNode* node) { return sum_first(node, 1); }

StatusCode sum_first(ParseNode* node, int distinct) {
  // Over no rows (both flags set) nothing is taken in.
  if (take_nothing()) return 0;
  if (node->result != nullptr) sql_raise(kGroupErrSumNotNull);
  ParseNode* argument = node->right;
  if (argument == nullptr || argument->evaluate == nullptr) sql_raise(kGroupErrSumBadType);
  aggregate_argument_bind(node);
  const StatusCode status = argument->evaluate(argument);
  if (status != 0) return status;
  const int32_t type = argument_of(node, kGroupErrSumBadType)->columns[0].desc.type;
  if (type != kSqlTypeInternalInt && checkTypes(kSqlTypeInternalInt, type) == 0) sql_raise(kGroupErrSumBadType);
  sum_restart(node, 1, distinct);
  return node->evaluate(node);
}

void sum_restart(ParseNode* node, int first, int distinct) {
  sql_empty_input_flag = 0;
  const RowSet* arg = argument_of(node, kGroupErrSumBadType);
  const int32_t type = arg->columns[0].desc.type;
  const NodeEvaluate accumulate = sum_accumulator(type, distinct);
  const bool integer = accumulate == sum_add_int || accumulate == sum_add_int_distinct;
  const int32_t length = integer ? 4 : 8;
  RowSet* result = rowset_of(node);
  if (first) {
    result = value_rowset_new(node, integer ? kSqlTypeInternalInt : kColumnReal, length);
    node->evaluate = accumulate;
  }
  if (distinct) distinct_set_init(node, arg);
  std::memset(result->row, 0, static_cast<size_t>(length));
  // The first call takes its row next through the accumulate function; after
  // a restart nothing has been taken yet, whatever the last row held.
  result->columns[0].null_flag = first ? arg->columns[0].null_flag : 1;
}

StatusCode sum_add_int(ParseNode* node) { return sum_step(node, 0, true); }
StatusCode sum_add_int_distinct(ParseNode* node) { return sum_step(node, 1, true); }
StatusCode sum_add_number(ParseNode* node) { return sum_step(node, 0, false); }
StatusCode sum_add_number_distinct(ParseNode* node) { return sum_step(node, 1, false); }
StatusCode sum_add_packed(ParseNode* node) { return sum_step(node, 0, false); }
StatusCode sum_add_packed_distinct(ParseNode* node) { return sum_step(node, 1, false); }
StatusCode sum_add_real(ParseNode* node) { return sum_step(node, 0, false); }
StatusCode sum_add_real_distinct(ParseNode* node) { return sum_step(node, 1, false); }

}  // namespace vorn
