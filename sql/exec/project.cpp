// Select-list projection (see project.h).
#include "sql/exec/project.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

namespace {

[[noreturn]] void raise_kind(int number, const ParseNode* item) {
  char text[64];
  std::snprintf(text, sizeof text, "node type %d %s", item != nullptr ? item->kind : -1, "");
  sql_throw(number, text);
}

bool is_star(const ParseNode* item) {
  return item != nullptr &&
         (item->kind == NODE_STAR || item->kind == NODE_TABLE_STAR || item->kind == NODE_CORRELATION_STAR);
}

bool is_rowid(const RowSetColumn& c) {
  const char* name = column_name(&c.desc);
  return name != nullptr && text_casecmp(name, "ROWID") == 0;
}

// The row set of a "*" item's table (bound by the binder), or null. A
// derived table's columns reach the select list's source in the row set its
// evaluation delivers its rows in (made on its first row and owning its
// columns there), not in the one the binder named it by; that one is taken
// once the derived table has delivered a row.
RowSet* star_rowset(const ParseNode* item) {
  const ParseNode* table = item->left != nullptr ? item->left : item->right;
  auto* rs = table != nullptr ? static_cast<RowSet*>(table->result) : nullptr;
  const ParseNode* derived = rs != nullptr ? rs->owner : nullptr;
  if (derived != nullptr && derived->kind == NODE_DERIVED_TABLE && derived->result != nullptr)
    return static_cast<RowSet*>(derived->result);
  return rs;
}

}  // namespace

std::vector<ParseNode*> select_items_in_order(ParseNode* chain) {
  std::vector<ParseNode*> items;
  for (ParseNode* cell = chain; cell != nullptr;) {
    if (cell->kind != NODE_LIST) {
      items.push_back(cell);
      break;
    }
    items.push_back(cell->right);
    cell = cell->left;
  }
  return std::vector<ParseNode*>(items.rbegin(), items.rend());
}

RowSet* projection_result_new(ParseNode* node, int32_t columns) {
  RowSet* out = sql_colset_new(node);
  node->result = out;
  out->column_slots = columns + 1;
  if (columns > 0) {
    const size_t size = sizeof(RowSetColumn) * static_cast<size_t>(columns);
    out->columns = static_cast<RowSetColumn*>(xmalloc(size));
    std::memset(static_cast<void*>(out->columns), 0, size);
  }
  return out;
}

namespace {

bool same_name(const char* a, const char* b) { return a != nullptr && b != nullptr && text_casecmp(a, b) == 0; }

// The position in source of a table column (owner rs, index i). A name the
// table holds more than once (a derived table over a join of two tables
// with a column of that name) is matched occurrence by occurrence: the
// source keeps the table's columns in the table's order.
int32_t source_position(const RowSet* source, const RowSet* table, int32_t i) {
  if (source == table) return i;
  const char* name = column_name(&table->columns[i].desc);
  int32_t earlier = 0;
  for (int32_t k = 0; k < i; ++k) earlier += same_name(column_name(&table->columns[k].desc), name) ? 1 : 0;
  for (int32_t k = 0; k < rowset_column_count(source); ++k) {
    if (source->columns[k].owner != table || !same_name(column_name(&source->columns[k].desc), name)) continue;
    if (earlier-- == 0) return k;
  }
  return -1;
}

// Places a "*" item's columns at out[*at...]; every one a column of the
// source.
void star_place(ParseNode* list, const ParseNode* item, RowSet* out, int32_t* at) {
  const RowSet* table = star_rowset(item);
  const RowSet* source = static_cast<const RowSet*>(list->binding);
  if (table == nullptr || source == nullptr) raise_kind(kProjectErrExprBadType, item);
  for (int32_t i = 0; i < rowset_column_count(table); ++i) {
    if (is_rowid(table->columns[i])) continue;
    const int32_t position = source_position(source, table, i);
    if (position < 0) raise_kind(kProjectErrExprBadType, item);
    RowSetColumn& entry = out->columns[(*at)++];
    rowset_column_copy(&entry, &source->columns[position]);
    entry.owner = nullptr;
    entry.side = 0;
    entry.source_column = position;
  }
}

}  // namespace

int32_t projection_layout(RowSet* out) {
  int32_t offset = 0;
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& c = out->columns[i];
    if (c.desc.length < 0) c.desc.length = 0;
    c.desc.position = static_cast<uint16_t>(offset);
    offset += c.desc.length;
    if (offset > 0xFFFF) sql_raise(kProjectErrExprBadType);
  }
  return offset;
}

void projection_row_allocate(RowSet* out, int32_t length) {
  out->row_length = length;
  out->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(length > 0 ? length : 1)));
  std::memset(out->row, 0, static_cast<size_t>(length > 0 ? length : 1));
}

namespace {

// The source value's bytes for an output column (checked against the row).
const uint8_t* source_field(const RowSet* source, const RowSetColumn& out_column) {
  if (out_column.source_column < 0 || out_column.source_column >= rowset_column_count(source))
    sql_raise(kProjectErrColumnNotFound2);
  const RowSetColumn& from = source->columns[out_column.source_column];
  if (static_cast<int32_t>(from.desc.position) + out_column.desc.length > source->row_length)
    sql_raise(kProjectErrColumnNotFound2);
  return source->row + from.desc.position;
}

// Copies a source column into the output row: the NULL pattern for a NULL,
// else the bytes. A value is NULL by its stored bytes or by the source's NULL
// flag (a join's NULL-supplied columns keep the bytes of an earlier row, and
// an INTEGER has no NULL bytes). Returns 1 for NULL.
int source_copy(const RowSet* source, RowSet* out, const RowSetColumn& c) {
  const RowSetColumn& from = source->columns[c.source_column];
  const uint8_t* field = source_field(source, c);
  uint8_t* to = out->row + c.desc.position;
  if (from.null_flag != 0 || field_is_null(source->row, &from.desc)) {
    column_null_fill(to, &c);
    return 1;
  }
  std::memcpy(to, field, static_cast<size_t>(c.desc.length));
  return 0;
}

}  // namespace

void projection_value_copy(RowSet* out, RowSetColumn& c) {
  const RowSet* value = c.owner;
  uint8_t* to = out->row + c.desc.position;
  std::memset(to, 0, static_cast<size_t>(c.desc.length));
  if (value == nullptr || rowset_column_count(value) < 1) sql_raise(kProjectErrExprBadType);
  const RowSetColumn& v = value->columns[0];
  c.null_flag = v.null_flag;
  if (v.null_flag != 0) return;
  // A value shorter than at the first row fills only its own bytes.
  int32_t n = c.desc.length;
  if (n > v.desc.length) n = v.desc.length;
  if (n > value->row_length - static_cast<int32_t>(v.desc.position)) n = value->row_length - v.desc.position;
  if (n > 0) std::memcpy(to, value->row + v.desc.position, static_cast<size_t>(n));
}

namespace {

// The expression an item stands for: a label's expression.
ParseNode* unlabelled(ParseNode* item) {
  return item != nullptr && item->kind == NODE_ALIAS && item->right != nullptr ? item->right : item;
}

const char* item_name(const ParseNode* item) {
  const char* name = item != nullptr ? node_text(item) : nullptr;
  return name != nullptr ? name : "";
}

}  // namespace

bool is_value_kind(int32_t kind) {
  switch (kind) {
    case NODE_FUNCTION: case NODE_ADD: case NODE_MULTIPLY: case NODE_SIGN: case NODE_ALIAS: case NODE_STRING:
    case NODE_INTEGER: case NODE_BOOLEAN: case NODE_REAL: case NODE_DATE: case NODE_TIME: case NODE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

int32_t item_width(const ParseNode* item) {
  if (is_star(item)) {
    const RowSet* table = star_rowset(item);
    if (table == nullptr) raise_kind(kProjectErrExprBadType, item);
    int32_t n = 0;
    for (int32_t i = 0; i < rowset_column_count(table); ++i) n += is_rowid(table->columns[i]) ? 0 : 1;
    return n;
  }
  if (item != nullptr && (item->kind == NODE_COLUMN || is_value_kind(item->kind))) return 1;
  raise_kind(kProjectErrExprBadType, item);
}

int32_t select_column_find(ParseNode* list, ParseNode* column, RowSetColumn* destination) {
  const RowSet* source = static_cast<const RowSet*>(list->binding);
  if (source == nullptr || rowset_column_count(source) == 0) return -1;
  const char* name = node_text(column);
  if (name == nullptr) return -1;
  for (int32_t i = 0; i < rowset_column_count(source); ++i) {
    const RowSetColumn& c = source->columns[i];
    const char* candidate = column_name(&c.desc);
    if (candidate == nullptr || text_casecmp(candidate, name) != 0) continue;
    if (c.owner != nullptr && c.owner->name != nullptr && column->binding != c.owner) {
      const RowSet* bound = static_cast<const RowSet*>(column->binding);
      if (bound == nullptr || bound->owner == nullptr || bound->owner->kind != NODE_DERIVED_TABLE) continue;
    }
    rowset_column_copy(destination, &c);
    destination->source_column = i;
    // A labelled column of a one-column sub-query is known by its label.
    ParseNode* items = list->right;
    if (items != nullptr && items->kind == NODE_ALIAS && sql_current_scope != sql_current_root &&
        items->left != nullptr && node_text(items->left) != nullptr)
      column_set_name(&destination->desc, node_text(items->left));
    return c.desc.length;
  }
  return -1;
}

namespace {

// A statement run again may find its source's rows in a row set made again
// (a derived table over set functions makes its row anew): the list then
// reads from that one, and its value items are bound to it. The layout is
// the same, so the output stays as it was made.
void source_follow(ParseNode* list, const std::vector<ParseNode*>* items) {
  auto* now = static_cast<RowSet*>(list->left->result);
  if (now == nullptr || now == list->binding) return;
  list->binding = now;
  if (items == nullptr) return;
  for (ParseNode* item : *items)
    if (is_value_kind(item->kind)) expr_bind_source(item, now);
}

}  // namespace

StatusCode execSelectColumns(ParseNode* node) {
  ParseNode* source_node = node->left;
  StatusCode s = source_node->evaluate(source_node);
  if (s != 0) return s;
  RowSet* out = static_cast<RowSet*>(node->result);
  if (out == nullptr) {
    node->binding = source_node->result;
    const std::vector<ParseNode*> items = select_items_in_order(node->right);
    int32_t columns = 0;
    for (ParseNode* item : items) columns += item_width(item);
    out = projection_result_new(node, columns);
    int32_t at = 0;
    for (ParseNode* item : items) {
      if (is_star(item)) {
        star_place(node, item, out, &at);
        continue;
      }
      ParseNode* column = unlabelled(item);
      const int error = items.size() == 1 ? kProjectErrColumnNotFound1 : kProjectErrColumnNotFound2;
      if (column->kind != NODE_COLUMN || select_column_find(node, column, &out->columns[at]) < 0)
        sql_throw(error, item_name(column));
      out->columns[at].owner = nullptr;
      ++at;
    }
    projection_row_allocate(out, projection_layout(out));
  } else {
    source_follow(node, nullptr);
  }
  const RowSet* source = static_cast<const RowSet*>(node->binding);
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& c = out->columns[i];
    c.null_flag = source->columns[c.source_column].null_flag;
    source_copy(source, out, c);
  }
  return 0;
}

StatusCode execSelectExpressions(ParseNode* node) {
  ParseNode* source_node = node->left;
  StatusCode s = source_node->evaluate(source_node);
  if (s != 0) return s;
  const std::vector<ParseNode*> items = select_items_in_order(node->right);
  RowSet* out = static_cast<RowSet*>(node->result);
  if (out == nullptr) {
    node->binding = source_node->result;
    RowSet* binding = static_cast<RowSet*>(node->binding);
    int32_t columns = 0;
    for (ParseNode* item : items) columns += item_width(item);
    if (columns == 1 && items.size() == 1) {
      ParseNode* item = items[0];
      if (!is_value_kind(item->kind)) raise_kind(kProjectErrExprBadType, item);
      expr_bind_source(item, binding);
      s = item->evaluate(item);
      if (s != 0) return s;
      node->result = item->result;
      return 0;
    }
    out = projection_result_new(node, columns);
    int32_t at = 0;
    for (ParseNode* item : items) {
      if (is_star(item)) {
        star_place(node, item, out, &at);
        continue;
      }
      RowSetColumn& entry = out->columns[at++];
      if (is_value_kind(item->kind)) {
        expr_bind_source(item, binding);
        s = item->evaluate(item);
        if (s != 0) return s;
        RowSet* value = static_cast<RowSet*>(item->result);
        if (value == nullptr || rowset_column_count(value) < 1) raise_kind(kProjectErrExprBadType, item);
        rowset_column_copy(&entry, &value->columns[0]);
        entry.owner = value;
        entry.source_column = 0;
        continue;
      }
      if (item->kind != NODE_COLUMN || select_column_find(node, item, &entry) < 0)
        sql_throw(kProjectErrExprColumn, item_name(item));
      entry.owner = nullptr;
    }
    projection_row_allocate(out, projection_layout(out));
  } else {
    source_follow(node, &items);
    for (ParseNode* item : items) {
      if (!is_value_kind(item->kind)) continue;
      s = item->evaluate(item);
      if (s != 0) return s;
    }
  }
  if (rowset_column_count(out) == 1 && out == items[0]->result) return 0;
  const RowSet* source = static_cast<const RowSet*>(node->binding);
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& c = out->columns[i];
    if (c.owner != nullptr) {
      projection_value_copy(out, c);
    } else {
      c.null_flag = source_copy(source, out, c);
    }
  }
  return 0;
}

}  // namespace vorn
