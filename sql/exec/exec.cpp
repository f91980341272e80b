// The executor core's shared helpers.
#include "sql/exec/exec.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/exec/join.h"
#include "sql/exec/node_state.h"
#include "sql/stmt/statement.h"

namespace vorn {

int32_t sql_set_function_flag = 0;
int32_t sql_empty_input_flag = 0;

RowSet* value_rowset_new(ParseNode* node, int32_t type, int32_t length) {
  if (length == -1) {
    const auto* below = node->right != nullptr ? static_cast<const RowSet*>(node->right->result) : nullptr;
    length = below != nullptr && rowset_column_count(below) > 0 ? below->columns[0].desc.length : 0;
  }
  if (length < 0) length = 0;
  RowSet* rs = sql_colset_new(node);
  rs->columns = static_cast<RowSetColumn*>(xmalloc(sizeof(RowSetColumn)));
  std::memset(static_cast<void*>(rs->columns), 0, sizeof(RowSetColumn));
  rs->column_slots = 2;
  rs->columns[0].desc.type = static_cast<uint8_t>(type);
  rs->columns[0].desc.length = static_cast<int16_t>(length);
  rs->row_length = length;
  if (length != 0) {
    rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(length)));
    std::memset(rs->row, 0, static_cast<size_t>(length));
  }
  node->result = rs;
  return rs;
}

void columns_copy(RowSetColumn* destination, const RowSetColumn* source, int32_t n) {
  for (int32_t i = 0; i < n; ++i) rowset_column_copy(&destination[i], &source[i]);
}

RowSetColumn* columns_clone(const RowSetColumn* entries, int32_t n) {
  if (n <= 0) return nullptr;
  const size_t size = sizeof(RowSetColumn) * static_cast<size_t>(n);
  auto* copy = static_cast<RowSetColumn*>(xmalloc(size));
  std::memset(static_cast<void*>(copy), 0, size);
  columns_copy(copy, entries, n);
  return copy;
}

RowSet* rowset_clone(ParseNode* owner, const RowSet* source) {
  RowSet* rs = sql_colset_new(owner);
  RowSet* const link = rs->next;  // the clone keeps its own place in the scope's list
  std::memcpy(static_cast<void*>(rs), source, sizeof(RowSet));
  rs->next = link;
  rs->owner = owner;
  rs->next_materialised = nullptr;
  // What the source owns stays the source's: the clone gets its own copies
  // of the name, the columns and the row, and holds no table, sort control or
  // buffer of the source's, so releasing both never frees one thing twice.
  rs->name = nullptr;
  if (source->name != nullptr) {
    const size_t size = std::strlen(source->name) + 1;
    rs->name = static_cast<char*>(xmalloc(size));
    std::memcpy(rs->name, source->name, size);
  }
  rs->sort_control = nullptr;
  rs->table = nullptr;
  rs->index_keys = nullptr;
  rs->key_buffer = nullptr;
  rs->index_bounds = nullptr;
  rs->first_item = nullptr;
  rs->row_borrowed = 0;
  rs->columns = columns_clone(source->columns, rowset_column_count(source));
  rs->row = nullptr;
  if (source->row != nullptr && source->row_length > 0) {
    rs->row = static_cast<uint8_t*>(heap_alloc(static_cast<size_t>(source->row_length)));
    if (rs->row != nullptr) std::memcpy(rs->row, source->row, static_cast<size_t>(source->row_length));
  }
  return rs;
}

void rowset_row_grow(RowSet* rs, int32_t length) {
  if (length < 0) length = 0;
  rs->row = static_cast<uint8_t*>(xrealloc(rs->row, static_cast<size_t>(length)));
  rs->row_length = length;
}

char* text_dup_heap(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(heap_alloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

StatusCode eval_until_status(ParseNode* node) {
  for (;;) {
    const StatusCode status = node->evaluate(node);
    if (status != 0) return status;
  }
}

TableIoTotals& io_counters() { return vdb_io_totals(); }

void io_counters_reset() {
  TableIoTotals& totals = vdb_io_totals();
  totals.reads = 0;
  totals.read_bytes = 0;
  totals.writes = 0;
  totals.write_bytes = 0;
}

void put_u32_be(void* bytes, uint32_t value) { put_be(bytes, value, 4); }

// ---- Binding expressions to their source ------------------------------------------------

namespace {

// What the walk does at a node of a kind.
// kSetItemThenRest: a value list's cell, whose chain is followed, not recursed
// into (a list is as long as written).
enum class BindStep { kStop, kSetStop, kSetRight, kSetLeft, kSetBoth, kSetItemThenRest, kUnknown };

BindStep bind_step(int32_t kind) {
  switch (kind) {
    case NODE_QUERY:
    case NODE_PARAMETER:
    case NODE_STRING:
    case NODE_USER:
    case NODE_INTEGER:
    case NODE_BOOLEAN:
    case NODE_REAL:
    case NODE_DATE:
    case NODE_TIME:
    case NODE_TIMESTAMP:
    case NODE_NULL:
      return BindStep::kStop;
    case NODE_SIGN:
    case NODE_ALIAS:
    case NODE_NOT:
    case NODE_IS_NULL:
      return BindStep::kSetRight;
    case NODE_CORRELATION:
    case NODE_EXISTS:
      return BindStep::kSetLeft;
    case NODE_COLUMN:
    case NODE_TRUE:
    case NODE_FALSE:
      return BindStep::kSetStop;
    case NODE_INSERT_VALUES:
    case NODE_COMPARE:
    case NODE_ADD:
    case NODE_MULTIPLY:
    case NODE_COMPARE_QUERY:
    case NODE_OR:
    case NODE_AND:
    case NODE_BETWEEN:
    case NODE_RANGE:
    case NODE_IN_LIST:
    case NODE_IN_QUERY:
    case NODE_LIKE:
    case NODE_COMPARE_ALL:
    case NODE_COMPARE_ANY:
      return BindStep::kSetBoth;
    case NODE_VALUE_LIST:
      return BindStep::kSetItemThenRest;
    default:
      if (kind >= NODE_COUNT_STAR && kind <= NODE_SUM) return BindStep::kSetBoth;  // the set functions
      return BindStep::kUnknown;
  }
}

// Binds to rs the outer references under node, a part of a sub-query that
// stands depth scopes below the expression being bound: the column
// references whose table lies depth scopes outward, that is in the query
// whose rows rs delivers. Nothing else of the sub-query is touched: its own
// columns are bound when its own clauses run.
void outer_references_bind(ParseNode* node, RowSet* rs, int32_t depth) {
  for (; node != nullptr;) {
    if (node->kind < 0 || node->kind >= kNodeKindCount) sql_raise(kSqlErrExprUnknownFn);
    if (node->kind == NODE_COLUMN) {
      if (column_outer_levels(node) == depth) node->binding = rs;
      return;
    }
    if (node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE) {
      outer_references_bind(node->left, rs, depth + 1);
      return;
    }
    // A table's filter and a join's condition hang in work.
    if ((node->kind == NODE_TABLE_NAME || node->kind == NODE_JOIN) && node->work != nullptr)
      outer_references_bind(static_cast<ParseNode*>(node->work), rs, depth);
    outer_references_bind(node_walk_inner(node), rs, depth);
    node = node_walk_next(node);
  }
}

}  // namespace

namespace {

constexpr bool all_scalar_keywords() {
  for (std::string_view name : kScalarFunctionKeywords)
    if (keyword_token_of(name) == 0) return false;
  return true;
}
static_assert(all_scalar_keywords(), "every scalar function is a keyword");

}  // namespace

bool scalar_is_function_token(int32_t token) {
  for (std::string_view name : kScalarFunctionKeywords)
    if (keyword_token_of(name) == token) return true;
  return false;
}

bool expr_is_ifnull(const ParseNode* node) {
  static constexpr int32_t kIfnull = keyword_token_of("IFNULL");
  return node != nullptr && node->kind == NODE_FUNCTION && node->value == kIfnull;
}

void aggregate_argument_bind(ParseNode* node) {
  ParseNode* argument = node->right;
  if (sql_set_function_flag == 0 && !expr_is_ifnull(argument)) argument->binding = node->binding;
}

void expr_bind_source(ParseNode* expression, RowSet* rs) {
  static constexpr int32_t kTimestampAdd = keyword_token_of("TIMESTAMPADD");
  static constexpr int32_t kTimestampDiff = keyword_token_of("TIMESTAMPDIFF");
  for (ParseNode* node = expression; node != nullptr;) {
    if (node->kind == NODE_FUNCTION) {
      if (node->value == kTokTwoExpr || node->value == kTokThreeExpr) {
        expr_bind_source(node->left, rs);
      } else {
        if (!scalar_is_function_token(node->value)) sql_raise(kSqlErrExprBadFn);
        // IFNULL's binding holds the result type the output format chose for
        // it until its first call reads it; it reads no row set.
        if (!expr_is_ifnull(node)) node->binding = rs;
        if (node->value != kTimestampAdd && node->value != kTimestampDiff) expr_bind_source(node->left, rs);
      }
      node = node->right;
      continue;
    }
    // A sub-query's outer references read the rows rs delivers; a column
    // of an enclosing query keeps the binding its own query gives it.
    if (node->kind == NODE_QUERY) {
      outer_references_bind(node->left, rs, 1);
      return;
    }
    if (node->kind == NODE_COLUMN && column_outer_levels(node) != 0) return;
    switch (bind_step(node->kind)) {
      case BindStep::kStop:
        return;
      case BindStep::kSetStop:
        node->binding = rs;
        return;
      case BindStep::kSetRight:
        node->binding = rs;
        node = node->right;
        break;
      case BindStep::kSetLeft:
        node->binding = rs;
        node = node->left;
        break;
      case BindStep::kSetBoth:
        node->binding = rs;
        expr_bind_source(node->left, rs);
        node = node->right;
        break;
      case BindStep::kSetItemThenRest:
        node->binding = rs;
        expr_bind_source(node->right, rs);
        node = node->left;
        break;
      case BindStep::kUnknown:
        sql_raise(kSqlErrExprUnknownFn);
    }
  }
}

// ---- The query skeleton -------------------------------------------------------------------

namespace {

// The root's output format when no binder has chosen one: 2 when every
// column of the root is as long as its child's, else 3.
void root_format_by_lengths(ParseNode* root, ParseNode* child) {
  const auto* out = static_cast<const RowSet*>(root->result);
  const auto* in = child != nullptr ? static_cast<const RowSet*>(child->result) : nullptr;
  bool same = out != nullptr && in != nullptr && rowset_column_count(out) == rowset_column_count(in);
  for (int32_t i = 0; same && i < rowset_column_count(out); ++i)
    same = out->columns[i].desc.length == in->columns[i].desc.length;
  root->value = same ? kSqlFormatSameLayout : kSqlFormatPadded;
}

RootFormatChooser g_root_format_chooser = root_format_by_lengths;

RowSet* result_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

// Makes node the current scope for a call and gives the previous one back
// with the call's status.
struct ScopeSwitch {
  ParseNode* saved;
  explicit ScopeSwitch(ParseNode* node) : saved(sql_current_scope) { sql_current_scope = node; }
  StatusCode leave(StatusCode status) const {
    sql_current_scope = saved;
    return status;
  }
};

// The row set a derived table delivers its query's rows in: the query's
// columns, each owned by this row set, which bears the derived table's
// correlation name (when it has one) so that name.column finds them; the
// row is the query's own (borrowed). Made on the first row and kept for the
// statement's life, so the nodes above keep one place to read; every
// evaluation takes the query's current row and NULL flags, from a row set
// the query may have made anew when it was started again (the layout stays).
void derived_rows_follow(ParseNode* node, const RowSet* rows) {
  RowSet* own = result_of(node);
  if (own == nullptr) {
    own = sql_colset_new(node);
    const int32_t count = rowset_column_count(rows);
    own->columns = columns_clone(rows->columns, count);
    own->column_slots = count + 1;
    const ParseNode* parent = node->parent;
    if (parent != nullptr && parent->kind == NODE_CORRELATION && parent->left == node && parent->right != nullptr)
      own->correlation_name = const_cast<char*>(node_text(parent->right));
    for (int32_t i = 0; i < count; ++i) own->columns[i].owner = own;
    own->row_borrowed = 1;
    node->result = own;
  }
  if (rowset_column_count(rows) != rowset_column_count(own)) sql_raise(kSqlErrAllNotInit);
  own->row = rows->row;
  own->row_length = rows->row_length;
  for (int32_t i = 0; i < rowset_column_count(own); ++i) own->columns[i].null_flag = rows->columns[i].null_flag;
}

// The source columns of a "*" clause (count of them) in the order its
// FROM clause names its tables: a join lays its row out in its own order.
// A clause chain that reaches no FROM, or whose FROM delivers other columns
// than the source's, keeps the source's order.
std::vector<int32_t> star_source_order(const ParseNode* star, int32_t count) {
  const ParseNode* clause = star->left;
  // A clause chain holds at most one clause of each kind.
  for (int guard = 0; clause != nullptr && clause->kind != NODE_FROM && guard < kNodeKindCount; ++guard)
    clause = clause->left;
  std::vector<int32_t> order;
  if (clause != nullptr && clause->kind == NODE_FROM) join_columns_written(clause->right, count, &order);
  if (static_cast<int32_t>(order.size()) != count) {
    order.clear();
    for (int32_t i = 0; i < count; ++i) order.push_back(i);
  }
  return order;
}

}  // namespace

RootFormatChooser exec_set_root_format_chooser(RootFormatChooser fn) {
  RootFormatChooser before = g_root_format_chooser;
  g_root_format_chooser = fn != nullptr ? fn : root_format_by_lengths;
  return before;
}

int root_format_ensure(ParseNode* node) {
  if (node->value == kSqlFormatUnchosen) g_root_format_chooser(node, node->left);
  return 0;
}

StatusCode execFrom(ParseNode* node) {
  ParseNode* content = node->right;
  const StatusCode status = content->evaluate(content);
  if (status == 0 && node->result == nullptr) {
    if (content->result == nullptr) sql_raise(kSqlErrFromFirstCall);
    node->result = content->result;
  }
  return status;
}

StatusCode execWhere(ParseNode* node) {
  ParseNode* source = node->left;
  ParseNode* condition = node->right;
  auto first_call = [&] {
    if (node->result != nullptr) return;
    node->result = source->result;
    expr_bind_source(condition, result_of(node));
  };
  if (node->binding == nullptr) source->binding = nullptr;  // start the source again
  StatusCode status = source->evaluate(source);
  if (status != 0) return status;
  first_call();
  // Started: the binding marks it (the node itself when the source has no
  // result to mark it with).
  if (node->binding == nullptr) node->binding = node->result != nullptr ? node->result : node;
  for (;;) {
    status = condition->evaluate(condition);
    if (status != 0) return status;
    const TruthRecord* truth = node_truth(condition);
    if (truth != nullptr && truth->truth == kSqlTruthTrue) return 0;
    status = source->evaluate(source);  // UNKNOWN rejects the row as FALSE does
    if (status != 0) return status;
  }
}

StatusCode execTop(ParseNode* node) {
  ParseNode* source = node->left;
  const StatusCode status = source->evaluate(source);
  if (status != 0) return status;
  auto* area = static_cast<TopArea*>(node_extra(node));
  if (node->result == nullptr) {
    if (source->result == nullptr) sql_raise(kSqlErrAllNotInit);
    node->result = source->result;
    area->rows = 0;
  }
  if (area->rows + 1 > area->limit) return kSqlEndTopLimit;
  ++area->rows;
  return 0;
}

StatusCode execSelectAll(ParseNode* node) {
  ParseNode* source = node->left;
  const StatusCode status = source->evaluate(source);
  if (node->result == nullptr) {
    // A source that ended before its first row may have no result yet; that
    // is an empty answer, not a missing one.
    if (source->result != nullptr)
      node->result = source->result;
    else if (status == 0)
      sql_raise(kSqlErrAllNotInit);
  }
  return status;
}

StatusCode execStar(ParseNode* node) {
  ParseNode* source_node = node->left;
  const StatusCode status = source_node->evaluate(source_node);
  if (status != 0) return status;
  RowSet* out = result_of(node);
  if (out == nullptr) {
    RowSet* source = result_of(source_node);
    if (source == nullptr) sql_raise(kSqlErrStarFirstCall);
    node->binding = source;
    const int32_t count = rowset_column_count(source);
    const std::vector<int32_t> order = star_source_order(node, count);
    int32_t kept = 0;
    for (const int32_t i : order) {
      const ColumnDesc& c = source->columns[i].desc;
      const char* name = column_name(&c);
      if (name != nullptr && text_casecmp(name, "ROWID") == 0) continue;
      // Each value is copied out of the source row on every call.
      if (c.length < 0 || static_cast<int32_t>(c.position) + c.length > source->row_length)
        sql_raise(kSqlErrStarFirstCall);
      ++kept;
    }
    out = sql_colset_new(node);
    node->result = out;
    out->column_slots = kept + 1;
    if (kept > 0) {
      const size_t size = sizeof(RowSetColumn) * static_cast<size_t>(kept);
      out->columns = static_cast<RowSetColumn*>(xmalloc(size));
      std::memset(static_cast<void*>(out->columns), 0, size);
    }
    int32_t offset = 0;
    int32_t k = 0;
    for (const int32_t i : order) {
      const char* name = column_name(&source->columns[i].desc);
      if (name != nullptr && text_casecmp(name, "ROWID") == 0) continue;
      RowSetColumn& column = out->columns[k++];
      rowset_column_copy(&column, &source->columns[i]);
      column.source_column = i;
      column.desc.position = static_cast<uint16_t>(offset);
      column.side = 0;
      offset += column.desc.length;
    }
    out->row_length = offset;
    out->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(offset > 0 ? offset : 1)));
    std::memset(out->row, 0, static_cast<size_t>(offset > 0 ? offset : 1));
  } else if (source_node->result != nullptr) {
    // A statement run again may find its source's rows in a row set made
    // again, of the same layout.
    node->binding = source_node->result;
  }
  const auto* source = static_cast<const RowSet*>(node->binding);
  for (int32_t k = 0; k < rowset_column_count(out); ++k) {
    RowSetColumn& column = out->columns[k];
    const RowSetColumn& from = source->columns[column.source_column];
    column.null_flag = from.null_flag;
    if (column.null_flag == 0 && column.desc.length > 0)
      std::memcpy(out->row + column.desc.position, source->row + from.desc.position,
                  static_cast<size_t>(column.desc.length));
  }
  return 0;
}

StatusCode execRoot(ParseNode* node) {
  if (node->value == kSqlFormatNoRows) return kSqlEndRootEmpty;
  ParseNode* child = node->left;
  const StatusCode status = child->evaluate(child);
  if (status != 0) return status;
  RowSet* out = result_of(node);
  const RowSet* in = result_of(child);
  if (out == nullptr || in == nullptr) sql_raise(kSqlErrRootFirstCall);
  if (node->value == kSqlFormatUnchosen) root_format_ensure(node);
  const int32_t count = std::min(rowset_column_count(out), rowset_column_count(in));
  switch (node->value) {
    case kSqlFormatSameLayout:
      for (int32_t i = 0; i < count; ++i) {
        RowSetColumn& to = out->columns[i];
        const RowSetColumn& from = in->columns[i];
        to.null_flag = from.null_flag;
        if (from.null_flag != 0) continue;
        // The value goes where the root's column lies, so the row must
        // reach the end of it at the child's length.
        const int32_t end = static_cast<int32_t>(to.desc.position) + from.desc.length;
        if (end > out->row_length) {
          void* grown = heap_realloc(out->row, static_cast<size_t>(end));
          if (grown == nullptr) continue;  // the old buffer stays; this value is not copied
          out->row = static_cast<uint8_t*>(grown);
          out->row_length = end;
        }
        uint8_t* target = out->row + to.desc.position;
        const uint8_t* value = in->row + from.desc.position;
        if (target != value) {
          to.desc.length = from.desc.length;
          if (from.desc.length > 0) std::memmove(target, value, static_cast<size_t>(from.desc.length));
        }
      }
      return 0;
    case kSqlFormatPadded:
    case kSqlFormatPaddedSwapped:
      for (int32_t i = 0; i < count; ++i) {
        RowSetColumn& to = out->columns[i];
        const RowSetColumn& from = in->columns[i];
        to.null_flag = from.null_flag;
        uint8_t* target = out->row + to.desc.position;
        const int32_t room = to.desc.length > 0 ? to.desc.length : 0;
        if (to.null_flag == 1) {
          column_null_fill(target, &to);
          continue;
        }
        const uint8_t* value = in->row + from.desc.position;
        // A value longer than the root's field is cut to the field.
        const int32_t length = std::min(from.desc.length > 0 ? static_cast<int32_t>(from.desc.length) : 0, room);
        if (node->value == kSqlFormatPaddedSwapped && from.desc.type == kColumnReal) {
          for (int32_t b = 0; b < length; ++b) target[b] = value[length - 1 - b];
        } else if (length > 0) {
          std::memmove(target, value, static_cast<size_t>(length));
        }
        if (length < room) std::memset(target + length, ' ', static_cast<size_t>(room - length));
      }
      return 0;
    default:
      sql_raise(kSqlErrRootBadType);
  }
}

StatusCode execQuery(ParseNode* node) {
  const ScopeSwitch scope(node);
  if (node->value == 1) return scope.leave(kSqlEndSubqueryEmpty);
  // The copies form a ring: first row, ..., last row, end marker, first row.
  // The binding holds where the ring starts (the end marker itself when the
  // query gave no row).
  RowSet* current = result_of(node);
  if (current != nullptr && current->next_materialised != nullptr) {
    current = current->next_materialised;
    node->result = current;
    return scope.leave(current->next_materialised == node->binding ? kSqlEndSubqueryReplay : 0);
  }
  ParseNode* top = node->left;
  const StatusCode status = top->evaluate(top);
  if (status == 0) {
    if (top->result == nullptr) sql_raise(kSqlErrAllNotInit);
    RowSet* copy = rowset_clone(node, result_of(top));
    if (current != nullptr)
      current->next_materialised = copy;
    else
      node->binding = copy;
    node->result = copy;
    return scope.leave(0);
  }
  if (!status_is_end_of_data(status)) return scope.leave(status);
  RowSet* end = sql_colset_new(node);
  if (current != nullptr) {
    current->next_materialised = end;
  } else {
    node->binding = end;
  }
  end->next_materialised = static_cast<RowSet*>(node->binding);
  node->result = end;
  return scope.leave(kSqlEndSubqueryFirstPass);
}

StatusCode query_next_row_exists(ParseNode* query) {
  const ScopeSwitch scope(query);
  if (query->value == 1) return scope.leave(kSqlEndSubqueryEmpty);
  ParseNode* top = query->left;
  return scope.leave(top->evaluate(top));
}

StatusCode execDerivedTable(ParseNode* node) {
  // A consumer starts the derived table again by clearing its binding (the
  // binder leaves its format there, so the first evaluation finds it
  // started): what its query's evaluation left is released, and the query
  // delivers its rows again from the first, as a table's scan would.
  if (node->binding == nullptr) {
    if (node->result != nullptr) node_state_release(node);
    node->binding = node;
  }
  const ScopeSwitch scope(node);
  ParseNode* query = node->left;
  const StatusCode status = query->evaluate(query);
  if ((status == 0 || status_is_end_of_data(status)) && query->result != nullptr)
    derived_rows_follow(node, static_cast<const RowSet*>(query->result));
  return scope.leave(status);
}

}  // namespace vorn
