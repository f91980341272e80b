// The aggregates AVG, MAX and MIN and the DISTINCT value sets (see
// aggregate.h).
//
// Every value is read in the engine's internal form of its type: integers and
// TIME as a 32-bit number (a 4-byte field signed, a shorter one unsigned),
// NUMBER, DECIMAL and reals as a real, DATE and BCDDATE as a day number,
// TIMESTAMP as its 48-bit millisecond count. Each of these is held exactly by
// a double, through which the comparisons of MAX and MIN go.
#include "sql/exec/aggregate.h"

#include <cstring>
#include <limits>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/time/clock.h"
#include "sql/exec/exec.h"
#include "sql/exec/grouping.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "storage/field/vdb_field.h"
#include "storage/field/vdb_value.h"

namespace vorn {

namespace {

// The internal forms of a result.
enum class Form : uint8_t { kInt, kReal, kDay, kStamp };

struct FormInfo {
  Form form;
  uint8_t type;    // the result column's type
  int16_t length;  // the result column's length
};

constexpr int16_t kIntLength = 4;
constexpr int16_t kRealLength = 8;
constexpr int16_t kStampLength = 6;

// The AVG accumulator row: the count of values taken, then the sum (a
// 64-bit integer, most significant byte first, or a real in the machine's
// order).
constexpr int32_t kAvgCountOffset = 0;
constexpr int32_t kAvgSumOffset = 4;
constexpr int32_t kAvgSumLength = 8;
constexpr int32_t kAvgAccumulatorLength = kAvgSumOffset + kAvgSumLength;
static_assert(kAvgAccumulatorLength == 12);

RowSet* rowset_of(const ParseNode* node) { return node != nullptr ? static_cast<RowSet*>(node->result) : nullptr; }

bool take_nothing() { return sql_set_function_flag != 0 && sql_empty_input_flag != 0; }

// The argument's value row set; a node whose argument gives no column is
// broken.
RowSet* argument_rowset(const ParseNode* node, int error) {
  RowSet* rs = rowset_of(node->right);
  if (rs == nullptr || rowset_column_count(rs) < 1) sql_raise(error);
  return rs;
}

// The bytes of the argument's first column, checked to lie in its row and to
// be at least need bytes long.
const uint8_t* argument_bytes(const RowSet* arg, int32_t need, int error) {
  const ColumnDesc& d = arg->columns[0].desc;
  if (arg->row == nullptr || d.length < need || static_cast<int32_t>(d.position) + d.length > arg->row_length)
    sql_raise(error);
  return arg->row + d.position;
}


// The argument's value in the internal form of its type; false when the
// stored field holds no value its decoder accepts (the value is then passed
// over like a NULL). Dates that do not convert raise date_error.
bool argument_value(const ParseNode* node, const RowSet* arg, int date_error, double* out) {
  const ColumnDesc& d = arg->columns[0].desc;
  switch (d.type) {
    case kColumnInteger:
    case kSqlTypeInternalInt:
    case kColumnTime:
      *out = agg_argument_int(arg);
      return true;
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal:
      return value_get_real(node->right, 0, out) == 0;
    case kColumnDate: {
      argument_bytes(arg, 1, date_error);
      uint32_t day = 0;
      if (field_decode_binary(arg->row, &d, &day) != 0) sql_raise(date_error);
      *out = day;
      return true;
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      argument_bytes(arg, 1, date_error);
      int32_t day = 0;
      if (field_decode_bcd_date(arg->row, &day, &d) < 0) sql_raise(date_error);
      *out = day;
      return true;
    }
    case kColumnTimestamp: {
      uint64_t ms = 0;
      be48_to_int(argument_bytes(arg, kStampLength, kAggErrMinMaxUnknown), &ms);
      *out = static_cast<double>(ms);
      return true;
    }
    default:
      sql_raise(kAggErrMinMaxUnknown);
  }
}

// The result form of an aggregate for its argument type. AVG (average)
// takes only the numbers; MAX and MIN the times, dates and timestamps as
// well. Types the engine has no stored form for raise unknown, the rest bad.
FormInfo form_for(int32_t type, bool average, int unknown, int bad) {
  switch (type) {
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal:
      return {Form::kReal, kColumnReal, kRealLength};
    case kColumnInteger:
    case kSqlTypeInternalInt:
      return {Form::kInt, kSqlTypeInternalInt, kIntLength};
    case kColumnTime:
      if (!average) return {Form::kInt, kSqlTypeInternalInt, kIntLength};
      break;
    case kColumnDate:
    case kColumnBcdDate:
    case kColumnBcdDate3:
      if (!average) return {Form::kDay, kSqlTypeInternalDate, kIntLength};
      break;
    case kColumnTimestamp:
      if (!average) return {Form::kStamp, kColumnTimestamp, kStampLength};
      break;
    case kColumnComputed1:
    case kColumnComputed3:
      sql_raise(unknown);
    default:
      if (type < 0 || type >= kSqlTypeCodes) sql_raise(unknown);
      break;
  }
  sql_raise(bad);
}

FormInfo minmax_form(int32_t type, int is_max) {
  return form_for(type, false, kAggErrMinMaxUnknown, is_max ? kAggErrMaxBadType : kAggErrMinBadType);
}

FormInfo avg_form(int32_t type) { return form_for(type, true, kAggErrAvgUnknownType, kAggErrAvgBadType); }

Form result_form(const RowSet* result) {
  switch (result->columns[0].desc.type) {
    case kColumnReal: return Form::kReal;
    case kSqlTypeInternalDate: return Form::kDay;
    case kColumnTimestamp: return Form::kStamp;
    default: return Form::kInt;
  }
}

void store(RowSet* result, Form form, double value) {
  switch (form) {
    case Form::kReal: std::memcpy(result->row, &value, sizeof value); return;
    case Form::kInt: put_be(result->row, static_cast<uint32_t>(static_cast<int32_t>(value)), 4); return;
    case Form::kDay: put_be(result->row, static_cast<uint32_t>(value), 4); return;
    case Form::kStamp: int_to_be48(result->row, static_cast<uint64_t>(value)); return;
  }
}

double stored(const RowSet* result, Form form) {
  switch (form) {
    case Form::kReal: {
      double d = 0;
      std::memcpy(&d, result->row, sizeof d);
      return d;
    }
    case Form::kInt: return static_cast<int32_t>(get_be(result->row, 4));
    case Form::kDay: return get_be(result->row, 4);
    case Form::kStamp: {
      uint64_t ms = 0;
      be48_to_int(result->row, &ms);
      return static_cast<double>(ms);
    }
  }
  return 0;
}

// The first call's checks shared by the aggregates: the argument is given the
// node's binding (unless a HAVING condition is evaluating) and evaluated; its
// type must be one an integer may stand for. *status receives a non-zero
// status of the argument.
RowSet* first_argument(ParseNode* node, int bad_type, StatusCode* status) {
  ParseNode* argument = node->right;
  if (argument == nullptr || argument->evaluate == nullptr) sql_raise(bad_type);
  aggregate_argument_bind(node);
  *status = argument->evaluate(argument);
  if (*status != 0) return nullptr;
  RowSet* arg = argument_rowset(node, bad_type);
  const int32_t type = arg->columns[0].desc.type;
  if (type != kSqlTypeInternalInt && checkTypes(type, kSqlTypeInternalInt) == 0) sql_raise(bad_type);
  return arg;
}

// A one-column result made from the argument's first column, at offset 0,
// the sign a computed number carries of its own.
RowSet* result_from_argument(ParseNode* node, const RowSet* arg, int32_t row_length) {
  RowSet* rs = sql_colset_new(node);
  rs->columns = static_cast<RowSetColumn*>(xmalloc(sizeof(RowSetColumn)));
  std::memset(static_cast<void*>(rs->columns), 0, sizeof(RowSetColumn));
  rs->column_slots = 2;
  rowset_column_copy(&rs->columns[0], &arg->columns[0]);
  rs->columns[0].desc.position = 0;
  rs->columns[0].desc.flags = static_cast<uint16_t>(rs->columns[0].desc.flags & ~kColumnFlagUnsigned);
  rs->columns[0].source_column = 0;
  if (row_length > 0) {
    rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(row_length)));
    std::memset(rs->row, 0, static_cast<size_t>(row_length));
  }
  rs->row_length = row_length;
  node->result = rs;
  return rs;
}

// ---- MAX and MIN ----------------------------------------------------------------------

NodeEvaluate minmax_accumulator(int32_t type, int is_max) {
  switch (type) {
    case kColumnNumber: return is_max ? agg_max_number : agg_min_number;
    case kColumnDecimal: return is_max ? agg_max_decimal : agg_min_decimal;
    case kColumnReal: return is_max ? agg_max_real : agg_min_real;
    case kColumnDate: return is_max ? agg_max_date : agg_min_date;
    case kColumnBcdDate:
    case kColumnBcdDate3: return is_max ? agg_max_bcddate : agg_min_bcddate;
    case kColumnTimestamp: return is_max ? agg_max_timestamp : agg_min_timestamp;
    default: return is_max ? agg_max_int : agg_min_int;
  }
}

StatusCode minmax_first(ParseNode* node, int is_max) {
  if (take_nothing()) return 0;
  if (node->result != nullptr) sql_raise(is_max ? kAggErrMaxNotNull : kAggErrMinNotNull);
  StatusCode status = 0;
  const RowSet* arg = first_argument(node, is_max ? kAggErrMaxBadType : kAggErrMinBadType, &status);
  if (arg == nullptr) return status;
  result_from_argument(node, arg, 0);
  agg_minmax_restart(node, 1, is_max);
  return 0;
}

StatusCode minmax_step(ParseNode* node, int is_max) {
  const RowSet* arg = nullptr;
  const StatusCode status = agg_argument_next(node, is_max ? kAggErrMaxBadType : kAggErrMinBadType, &arg);
  if (arg == nullptr) return status;
  double value = 0;
  if (!argument_value(node, arg, is_max ? kAggErrMaxDate : kAggErrMinDate, &value)) return 0;
  RowSet* result = rowset_of(node);
  const Form form = result_form(result);
  RowSetColumn& out = result->columns[0];
  // Equal values keep the one taken first.
  if (out.null_flag != 0 || (is_max ? value > stored(result, form) : value < stored(result, form))) {
    store(result, form, value);
    out.null_flag = 0;
  }
  return 0;
}

// ---- AVG -------------------------------------------------------------------------------

RowSet* accumulator_of(const ParseNode* node) { return static_cast<RowSet*>(node->left_block); }

NodeEvaluate avg_accumulator(int32_t type, int distinct) {
  switch (type) {
    case kColumnNumber: return distinct ? agg_avg_distinct_number : agg_avg_number;
    case kColumnDecimal: return distinct ? agg_avg_distinct_decimal : agg_avg_decimal;
    case kColumnReal: return distinct ? agg_avg_distinct_real : agg_avg_real;
    default: return distinct ? agg_avg_distinct_int : agg_avg_int;
  }
}

// Empties the accumulator and the result (NULL until a value is taken).
void avg_clear(ParseNode* node) {
  RowSet* acc = accumulator_of(node);
  std::memset(acc->row, 0, kAvgAccumulatorLength);
  RowSet* result = rowset_of(node);
  std::memset(result->row, 0, static_cast<size_t>(result->row_length));
  result->columns[0].null_flag = 1;
}

// Adds the argument's value to the accumulator and sets the result to the
// mean of the values taken.
void avg_take(ParseNode* node, const RowSet* arg) {
  RowSet* acc = accumulator_of(node);
  RowSet* result = rowset_of(node);
  const uint32_t count = get_be(acc->row + kAvgCountOffset, 4) + 1;
  put_be(acc->row + kAvgCountOffset, count, 4);
  if (result->columns[0].desc.type == kColumnReal) {
    double value = 0;
    if (value_get_real(node->right, 0, &value) != 0) {
      // A stored number its decoder rejects adds nothing and is not counted.
      put_be(acc->row + kAvgCountOffset, count - 1, 4);
      return;
    }
    double sum = 0;
    std::memcpy(&sum, acc->row + kAvgSumOffset, sizeof sum);
    sum += value;
    std::memcpy(acc->row + kAvgSumOffset, &sum, sizeof sum);
    const double mean = sum / count;
    std::memcpy(result->row, &mean, sizeof mean);
  } else {
    // The sum is kept in 64 bits: a sum of 32-bit values cannot wrap there,
    // and their mean always fits the 4-byte result.
    const int64_t sum = static_cast<int64_t>(get_be64(acc->row + kAvgSumOffset)) + agg_argument_int(arg);
    put_be64(acc->row + kAvgSumOffset, static_cast<uint64_t>(sum));
    put_be(result->row, static_cast<uint32_t>(static_cast<int32_t>(sum / static_cast<int64_t>(count))), 4);
  }
  result->columns[0].null_flag = 0;
}

StatusCode avg_setup(ParseNode* node, int distinct) {
  if (sql_empty_input_flag != 0) return 0;
  if (node->result != nullptr) sql_raise(kAggErrAvgNotNull);
  StatusCode status = 0;
  const RowSet* arg = first_argument(node, kAggErrAvgBadType, &status);
  if (arg == nullptr) return status;
  avg_form(arg->columns[0].desc.type);  // refuses the types AVG does not take
  const int32_t length = arg->row_length > kRealLength ? arg->row_length : kRealLength;
  RowSet* acc = sql_colset_new(node);
  acc->columns = static_cast<RowSetColumn*>(xmalloc(2 * sizeof(RowSetColumn)));
  std::memset(static_cast<void*>(acc->columns), 0, 2 * sizeof(RowSetColumn));
  acc->column_slots = 3;
  acc->columns[0].desc.type = kSqlTypeInternalInt;
  acc->columns[0].desc.length = 4;
  acc->columns[0].desc.position = kAvgCountOffset;
  rowset_column_copy(&acc->columns[1], &arg->columns[0]);
  acc->columns[1].desc.position = kAvgSumOffset;
  acc->columns[1].desc.length = kAvgSumLength;
  acc->row = static_cast<uint8_t*>(xmalloc(kAvgAccumulatorLength));
  std::memset(acc->row, 0, kAvgAccumulatorLength);
  acc->row_length = kAvgAccumulatorLength;
  node->left_block = acc;
  result_from_argument(node, arg, length);
  agg_avg_restart(node, 1, distinct);
  return 0;
}

StatusCode avg_step(ParseNode* node, int distinct) {
  const RowSet* arg = nullptr;
  const StatusCode status = agg_argument_next(node, kAggErrAvgBadType, &arg);
  if (arg == nullptr) return status;
  if (distinct && distinct_set_insert(node, arg) != 0) return 0;
  avg_take(node, arg);
  return 0;
}

// ---- DISTINCT sets -----------------------------------------------------------------------

int32_t capacity(int32_t block_size, int32_t entry_size) { return block_size / (entry_size > 0 ? entry_size : 1); }

}  // namespace

int32_t agg_argument_int(const RowSet* arg) {
  const int32_t length = arg->columns[0].desc.length;
  if (length < 1 || length > 4) sql_raise(kAggErrIntRange);
  return static_cast<int32_t>(be_read(argument_bytes(arg, length, kAggErrIntRange), length));
}

StatusCode agg_argument_next(ParseNode* node, int error, const RowSet** argument) {
  *argument = nullptr;
  if (take_nothing()) return 0;
  ParseNode* a = node->right;
  if (a == nullptr || a->evaluate == nullptr) sql_raise(error);
  const StatusCode status = a->evaluate(a);
  if (status != 0) return status;
  const RowSet* arg = argument_rowset(node, error);
  if (arg->columns[0].null_flag == 0) *argument = arg;
  return 0;
}

// ---- Walks -------------------------------------------------------------------------------------

bool agg_is_set_function(int32_t kind) { return kind >= NODE_COUNT_STAR && kind <= NODE_SUM; }

ParseNode* agg_walk_inner(ParseNode* node) {
  if (node->kind < 0 || node->kind >= kNodeKindCount || node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE)
    return nullptr;
  return node_walk_inner(node);
}

ParseNode* agg_walk_next(ParseNode* node) {
  if (node->kind < 0 || node->kind >= kNodeKindCount || node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE)
    return nullptr;
  return node_walk_next(node);
}

// ---- DISTINCT sets -------------------------------------------------------------------------

DistinctSet* distinct_set_of(const ParseNode* node) { return static_cast<DistinctSet*>(node->work); }

void distinct_set_init(ParseNode* node, const RowSet* argument) {
  const int32_t entry = argument->row_length > 0 ? argument->row_length : 0;
  DistinctSet* set = distinct_set_of(node);
  if (set == nullptr) {
    RowSet* holder = sql_colset_new(node);
    set = static_cast<DistinctSet*>(xmalloc(sizeof(DistinctSet)));
    std::memset(static_cast<void*>(set), 0, sizeof *set);
    holder->first_item = set;
    set->holder = holder;
    // The blocks are not cleared: only the first count entries of each are
    // ever read, and pages never written are never touched.
    set->values = static_cast<uint8_t*>(xmalloc(kDistinctBlockStep));
    holder->key_buffer = set->values;
    set->nodes = static_cast<DistinctNode*>(xmalloc(kDistinctBlockStep));
    holder->row = reinterpret_cast<uint8_t*>(set->nodes);
    set->value_block_size = kDistinctBlockStep;
    set->node_block_size = kDistinctBlockStep;
    node->work = set;
  }
  set->entry_size = entry;
  set->value_capacity = capacity(set->value_block_size, entry);
  set->node_capacity = capacity(set->node_block_size, static_cast<int32_t>(sizeof(DistinctNode)));
  set->count = 0;
}

void distinct_set_grow(DistinctSet* set) {
  if (set->count >= set->value_capacity) {
    if (set->value_block_size > kDistinctBlockMax - kDistinctBlockStep) sql_raise(kAggErrDistinctTooLong);
    const int32_t size = set->value_block_size + kDistinctBlockStep;
    set->values = static_cast<uint8_t*>(xrealloc(set->values, static_cast<size_t>(size)));
    set->holder->key_buffer = set->values;
    set->value_block_size = size;
    set->value_capacity = capacity(size, set->entry_size);
  }
  if (set->count >= set->node_capacity) {
    if (set->node_block_size > kDistinctBlockMax - kDistinctBlockStep) sql_raise(kAggErrDistinctTooLong);
    const int32_t size = set->node_block_size + kDistinctBlockStep;
    auto* bytes = static_cast<uint8_t*>(xrealloc(set->nodes, static_cast<size_t>(size)));
    set->nodes = reinterpret_cast<DistinctNode*>(bytes);
    set->holder->row = bytes;
    set->node_block_size = size;
    set->node_capacity = capacity(size, static_cast<int32_t>(sizeof(DistinctNode)));
  }
}

namespace {

// The tree is kept shallow whatever the order values arrive in: an insertion
// that lands deeper than the depth a 2/3-weight-balanced tree of count nodes
// may have rebuilds the subtree of the lowest ancestor on its path whose
// child on the path holds more than 2/3 of its nodes (its two counters are
// the sizes of its subtrees). A rebuild moves value numbers between the node
// slots of that subtree and leaves its top slot where it was, so the root stays
// node 0 and no link from outside the subtree changes; a node then need not
// describe the value of its own number.

// The deepest a balanced tree of count nodes may go: log base 3/2 of count.
int32_t balanced_depth(int32_t count) {
  int32_t depth = 0;
  for (int64_t reach = 1; reach < count; reach = reach * 3 / 2 + 1) ++depth;
  return depth;
}

int32_t subtree_size(const DistinctNode& n) { return n.below_after + n.below_before + 1; }

// Lays the value numbers order[lo, hi) out as a perfectly balanced subtree
// whose top is slot, taking the other slots from spare.
void distinct_build(DistinctNode* nodes, const std::vector<int32_t>& order, int32_t lo, int32_t hi, int32_t slot,
                    int32_t parent, std::vector<int32_t>& spare) {
  const int32_t mid = lo + (hi - lo) / 2;
  DistinctNode& here = nodes[slot];
  here = DistinctNode{order[static_cast<size_t>(mid)], -1, -1, parent, hi - mid - 1, mid - lo};
  if (lo < mid) {
    const int32_t child = spare.back();
    spare.pop_back();
    nodes[slot].before = child;
    distinct_build(nodes, order, lo, mid, child, slot, spare);
  }
  if (mid + 1 < hi) {
    const int32_t child = spare.back();
    spare.pop_back();
    nodes[slot].after = child;
    distinct_build(nodes, order, mid + 1, hi, child, slot, spare);
  }
}

// Rebuilds the subtree under top balanced (its slot kept as the top).
void distinct_rebuild(DistinctSet* set, int32_t top) {
  DistinctNode* nodes = set->nodes;
  const int32_t size = subtree_size(nodes[top]);
  std::vector<int32_t> order;
  std::vector<int32_t> spare;
  std::vector<int32_t> path;
  order.reserve(static_cast<size_t>(size));
  spare.reserve(static_cast<size_t>(size));
  // In-order walk; each slot is pushed once, so it ends after size steps.
  for (int32_t at = top; at >= 0 || !path.empty();) {
    if (at >= 0) {
      path.push_back(at);
      at = nodes[at].before;
      continue;
    }
    at = path.back();
    path.pop_back();
    order.push_back(nodes[at].value);
    if (at != top) spare.push_back(at);
    at = nodes[at].after;
  }
  distinct_build(nodes, order, 0, static_cast<int32_t>(order.size()), top, nodes[top].parent, spare);
}

}  // namespace

int distinct_set_insert(ParseNode* node, const RowSet* argument) {
  DistinctSet* set = distinct_set_of(node);
  if (set == nullptr) sql_raise(kAggErrDistinctTooLong);
  const size_t entry = static_cast<size_t>(set->entry_size);
  if (argument->row_length < set->entry_size || (entry > 0 && argument->row == nullptr))
    sql_raise(kAggErrDistinctTooLong);
  const uint8_t* value = argument->row;
  if (set->count == 0) {
    if (entry > 0) std::memcpy(set->values, value, entry);
    set->nodes[0] = DistinctNode{0, -1, -1, -1, 0, 0};
    set->count = 1;
    return 0;
  }
  int32_t at = 0;
  // A step goes one level down the tree, which holds count nodes.
  for (int32_t depth = 1; depth <= set->count; ++depth) {
    DistinctNode& here = set->nodes[at];
    const int c = entry > 0 ? std::memcmp(set->values + static_cast<size_t>(here.value) * entry, value, entry) : 0;
    if (c == 0) return 1;
    const int32_t next = c < 0 ? here.after : here.before;
    if (next >= 0 && next < set->count) {
      at = next;
      continue;
    }
    distinct_set_grow(set);
    const int32_t n = set->count;
    if (entry > 0) std::memcpy(set->values + static_cast<size_t>(n) * entry, value, entry);
    DistinctNode& parent = set->nodes[at];  // the blocks may have moved
    if (c < 0)
      parent.after = n;
    else
      parent.before = n;
    set->nodes[n] = DistinctNode{n, -1, -1, at, 0, 0};
    for (int32_t child = n, up = at; up >= 0 && up < n; child = up, up = set->nodes[up].parent) {
      if (set->nodes[up].after == child)
        ++set->nodes[up].below_after;
      else
        ++set->nodes[up].below_before;
    }
    set->count = n + 1;
    if (depth > balanced_depth(set->count)) {
      // Too deep: some ancestor on the path is out of balance.
      for (int32_t child = n, up = at; up >= 0 && up < n; child = up, up = set->nodes[up].parent) {
        if (3 * subtree_size(set->nodes[child]) > 2 * subtree_size(set->nodes[up])) {
          distinct_rebuild(set, up);
          break;
        }
      }
    }
    return 0;
  }
  sql_raise(kAggErrDistinctTooLong);
}

// ---- MAX and MIN -------------------------------------------------------------------------

StatusCode agg_max_first(ParseNode* node) { return minmax_first(node, 1); }
StatusCode agg_min_first(ParseNode* node) { return minmax_first(node, 0); }

void agg_minmax_restart(ParseNode* node, int first, int is_max) {
  RowSet* result = rowset_of(node);
  const RowSet* arg = argument_rowset(node, is_max ? kAggErrMaxBadType : kAggErrMinBadType);
  const int32_t type = arg->columns[0].desc.type;
  const FormInfo info = minmax_form(type, is_max);
  node->evaluate = minmax_accumulator(type, is_max);
  if (first) {
    rowset_row_grow(result, info.length);
    std::memset(result->row, 0, static_cast<size_t>(info.length));
    result->columns[0].desc.type = info.type;
    result->columns[0].desc.length = info.length;
    double value = 0;
    const bool has = arg->columns[0].null_flag == 0 &&
                     argument_value(node, arg, is_max ? kAggErrMaxDate : kAggErrMinDate, &value);
    if (has) store(result, info.form, value);
    result->columns[0].null_flag = has ? 0 : 1;
    return;
  }
  // A new group: nothing taken yet; the group's first row comes next.
  result->columns[0].null_flag = 1;
}

StatusCode agg_max_number(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_max_decimal(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_max_int(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_max_real(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_max_date(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_max_bcddate(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_max_timestamp(ParseNode* node) { return minmax_step(node, 1); }
StatusCode agg_min_number(ParseNode* node) { return minmax_step(node, 0); }
StatusCode agg_min_decimal(ParseNode* node) { return minmax_step(node, 0); }
StatusCode agg_min_int(ParseNode* node) { return minmax_step(node, 0); }
StatusCode agg_min_real(ParseNode* node) { return minmax_step(node, 0); }
StatusCode agg_min_date(ParseNode* node) { return minmax_step(node, 0); }
StatusCode agg_min_bcddate(ParseNode* node) { return minmax_step(node, 0); }
StatusCode agg_min_timestamp(ParseNode* node) { return minmax_step(node, 0); }

// ---- AVG -----------------------------------------------------------------------------------

StatusCode agg_avg_first(ParseNode* node) { return avg_setup(node, 0); }
StatusCode agg_avg_distinct_first(ParseNode* node) { return avg_setup(node, 1); }

void agg_avg_restart(ParseNode* node, int first, int distinct) {
  const RowSet* arg = argument_rowset(node, kAggErrAvgBadType);
  if (distinct) distinct_set_init(node, arg);
  const int32_t type = arg->columns[0].desc.type;
  const FormInfo info = avg_form(type);
  node->evaluate = avg_accumulator(type, distinct);
  RowSet* result = rowset_of(node);
  if (first) {
    result->columns[0].desc.type = info.type;
    result->columns[0].desc.length = info.length;
  }
  avg_clear(node);
  // The first call takes its row here; after a restart the driver passes the
  // group's first row to the accumulate function.
  if (first && arg->columns[0].null_flag == 0) {
    if (distinct) distinct_set_insert(node, arg);
    avg_take(node, arg);
  }
}

StatusCode agg_avg_number(ParseNode* node) { return avg_step(node, 0); }
StatusCode agg_avg_decimal(ParseNode* node) { return avg_step(node, 0); }
StatusCode agg_avg_int(ParseNode* node) { return avg_step(node, 0); }
StatusCode agg_avg_real(ParseNode* node) { return avg_step(node, 0); }
StatusCode agg_avg_distinct_number(ParseNode* node) { return avg_step(node, 1); }
StatusCode agg_avg_distinct_decimal(ParseNode* node) { return avg_step(node, 1); }
StatusCode agg_avg_distinct_int(ParseNode* node) { return avg_step(node, 1); }
StatusCode agg_avg_distinct_real(ParseNode* node) { return avg_step(node, 1); }

// ---- Release -------------------------------------------------------------------------------

void agg_release_results(ParseNode* expression) {
  set_functions_each(expression, [](ParseNode* node) {
    rowset_free(rowset_of(node));
    node->result = nullptr;
    switch (node->kind) {
      case NODE_AVG:
      case NODE_AVG_DISTINCT:
        rowset_free(accumulator_of(node));
        node->left_block = nullptr;
        node->evaluate = node->kind == NODE_AVG ? agg_avg_first : agg_avg_distinct_first;
        break;
      case NODE_MAX:
      case NODE_MAX_DISTINCT:
        node->evaluate = agg_max_first;
        break;
      case NODE_MIN:
      case NODE_MIN_DISTINCT:
        node->evaluate = agg_min_first;
        break;
      // A SUM's evaluation was replaced by its accumulate function: it gets
      // its first call back as well, or its next run would find no result.
      case NODE_SUM:
        node->evaluate = execSum;
        break;
      case NODE_SUM_DISTINCT:
        node->evaluate = execSumDistinct;
        break;
      default:
        break;
    }
  });
}

}  // namespace vorn
