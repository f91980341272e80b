// Row sets: making, copying, releasing, NULL patterns and type compatibility.
#include "sql/exec/rowset.h"

#include <cstring>
#include <initializer_list>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/bind/table_cache.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_open.h"
#include "storage/field/vdb_value.h"

namespace vorn {

RowSet* sql_grouping_rowset = nullptr;

namespace {

constexpr uint32_t bits(std::initializer_list<int> types) {
  uint32_t mask = 0;
  for (int t : types) mask |= 1u << t;
  return mask;
}

void sort_control_free_block(SortControl* control) { xfree(control); }

SortControlReleaseFn g_sort_release = sort_control_free_block;

// The head of the current scope's list.
RowSet** scope_head() { return reinterpret_cast<RowSet**>(&sql_current_scope->right); }

// The current scope's record of its list's last row set, or null when the
// current scope is no scope node (its list is then walked to its end).
RowSet** scope_tail() {
  const int32_t kind = sql_current_scope->kind;
  if (kind != NODE_ROOT && kind != NODE_QUERY && kind != NODE_DERIVED_TABLE) return nullptr;
  return &scope_area(sql_current_scope)->rowset_tail;
}

// Appends rs at the end of the current scope's list. The scope's record of
// its last row set spares the walk (a statement makes a row set for every
// value of a list as long as written); it is checked to be last.
void scope_append(RowSet* rs) {
  RowSet** head = scope_head();
  RowSet** tail = scope_tail();
  if (*head == nullptr) {
    *head = rs;
  } else {
    RowSet* last = tail != nullptr && *tail != nullptr ? *tail : *head;
    while (last->next != nullptr) last = last->next;
    last->next = rs;
  }
  if (tail != nullptr) *tail = rs;
}

// Takes rs, whose predecessor in the current scope's list is before (null:
// it heads the list), off the list.
void scope_unlink(RowSet* rs, RowSet* before) {
  if (before == nullptr) {
    *scope_head() = rs->next;
  } else {
    before->next = rs->next;
  }
  RowSet** tail = scope_tail();
  if (tail != nullptr && *tail == rs) *tail = before;
  rs->next = nullptr;
}

// Takes every row set of the current scope's list for which drop holds off
// the list, releases (closing its table) and frees it.
template <class Pred>
void release_matching(Pred drop) {
  if (sql_current_scope == nullptr) return;
  RowSet* before = nullptr;
  for (RowSet* rs = *scope_head(); rs != nullptr;) {
    RowSet* const next = rs->next;
    if (rs != sql_grouping_rowset && drop(rs)) {
      scope_unlink(rs, before);
      sql_release_table_entry(rs, 1);
      xfree(rs);
    } else {
      before = rs;
    }
    rs = next;
  }
}

// The value conversions read a node's column from the node's result row set;
// a column whose field does not lie inside the row buffer is not found.
bool rowset_value_field(const ParseNode* node, int32_t column, ValueField* out) {
  const auto* rs = node != nullptr ? static_cast<const RowSet*>(node->result) : nullptr;
  if (rs == nullptr || rs->row == nullptr || column < 0 || column >= rowset_column_count(rs)) return false;
  const ColumnDesc* c = &rs->columns[column].desc;
  if (c->length < 0 || static_cast<int32_t>(c->position) + c->length > rs->row_length) return false;
  out->row = rs->row;
  out->desc = c;
  return true;
}

const ValueFieldSource kFieldSourceBefore = value_set_field_source(rowset_value_field);

}  // namespace

bool rowset_integer_value(const ParseNode* node, int32_t column, int32_t* out) {
  ValueField f{nullptr, nullptr};
  if (!rowset_value_field(node, column, &f)) return false;
  if (!rowset_binary_integer(f.desc->type)) return false;
  *out = static_cast<int32_t>(field_get_binary(f.row, f.desc));
  return true;
}

const uint32_t type_compat_masks[kSqlTypeMaskEntries] = {
    /* 0 */ bits({0, 1, 2, 5, 6, 7, 8, 10, 11, 12, 16, 20}),
    /* 1 */ bits({0, 1, 2, 6, 10, 11, 12}),
    /* 2 */ bits({0, 1, 2, 5, 6, 10, 11, 12, 16}),
    /* 3 */ bits({0, 2, 3, 5, 11, 12, 16}),
    /* 4 */ bits({0, 1, 2, 4, 6, 10, 12, 17}),
    /* 5 */ bits({2, 3, 5, 11, 12, 16}),
    /* 6 */ bits({0, 2, 5, 6, 10, 11, 12, 16}),
    /* 7 */ bits({0, 7, 8}),
    /* 8 */ bits({0, 1, 2, 5, 6, 7, 8, 10, 11, 12, 16, 20}),
    /* 9 */ bits({0, 2, 9, 12}),
    /* 10 */ bits({0, 1, 2, 6, 10, 11, 12, 18}),
    /* 11 */ bits({0, 1, 2, 3, 5, 6, 10, 11, 12, 16}),
    /* 12 */ bits({0, 1, 2, 5, 6, 10, 11, 12, 16}),
    /* 13 */ 0,
    /* 14 */ 0,
    /* 15 */ 0,
    /* 16 */ bits({2, 3, 5, 11, 12, 16}),
    /* 17 */ bits({0, 1, 2, 4, 6, 10, 12, 17}),
    /* 18 */ bits({0, 1, 2, 6, 11, 12, 18}),
    /* 19 */ 0,
    /* 20 */ bits({0, 1, 2, 5, 6, 7, 8, 10, 11, 12, 16, 20}),
    /* 21 */ 0,
};

RowSet* sql_colset_new(ParseNode* owner) {
  auto* rs = static_cast<RowSet*>(xmalloc(sizeof(RowSet)));
  std::memset(static_cast<void*>(rs), 0, sizeof(RowSet));
  rs->owner = owner;
  if (sql_current_scope != nullptr) scope_append(rs);
  return rs;
}

void rowset_free(RowSet* rs) {
  if (rs == nullptr || rs == sql_grouping_rowset) return;
  sql_release_table_entry(rs, 1);
  sql_unlink_table_entry(rs);
  xfree(rs);
}

bool rowset_column_owner_named(const RowSetColumn& column, const char* qualifier) {
  const RowSet* owner = column.owner;
  return qualifier != nullptr && owner != nullptr &&
         ((owner->name != nullptr && text_casecmp(owner->name, qualifier) == 0) ||
          (owner->correlation_name != nullptr && text_casecmp(owner->correlation_name, qualifier) == 0));
}

void rowset_column_copy(RowSetColumn* destination, const RowSetColumn* source) {
  column_copy(&destination->desc, &source->desc);
  destination->side = source->side;
  destination->null_flag = source->null_flag;
  destination->source_column = source->source_column;
  destination->owner = source->owner;
  std::memcpy(destination->leading_indexes, source->leading_indexes, sizeof destination->leading_indexes);
  destination->unread = source->unread;
}

int column_null_fill(uint8_t* buffer, const RowSetColumn* column) {
  const int32_t length = column->desc.length > 0 ? column->desc.length : 0;
  switch (column->desc.type) {
    case kColumnBit:
    case kColumnBool:
      if (length > 0) buffer[0] = 0xFF;
      return 1;
    case kColumnClob:
    case kColumnCblob:
    case kColumnTimestamp:
    case kColumnBlob:
      std::memset(buffer, 0x00, static_cast<size_t>(length));
      return 1;
    case kColumnInteger:
    case kColumnHex:
    case kSqlTypeInternalInt:
      return 1;  // the NULL flag alone marks the value
    case kSqlTypeInternalDate:
    case kSqlTypeNoValue:
      return 0;
    default:
      if (column->desc.type >= kSqlTypeCodes) return 0;
      std::memset(buffer, 0xFF, static_cast<size_t>(length));
      return 1;
  }
}

int checkTypes(int32_t expected, int32_t offered) {
  if (expected < 0 || offered < 0 || expected >= kSqlTypeMaskEntries || offered >= kSqlTypeMaskEntries ||
      type_compat_masks[expected] == 0)
    sql_raise(kSqlErrCheckTypes);
  return (type_compat_masks[expected] >> offered) & 1u;
}

void be_write(void* bytes, uint32_t value, int n) { put_be(bytes, value, n); }

// ---- Release ------------------------------------------------------------------------

void sql_free_column_entries(RowSetColumn* entries, int32_t count) {
  if (entries == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    column_set_name(&entries[i].desc, nullptr);
    column_set_title(&entries[i].desc, nullptr);
  }
  xfree(entries);
}

SortControlReleaseFn rowset_set_sort_release(SortControlReleaseFn fn) {
  SortControlReleaseFn before = g_sort_release;
  g_sort_release = fn != nullptr ? fn : sort_control_free_block;
  return before;
}

void sql_release_table_entry(RowSet* rs, int close) {
  if (rs == nullptr) return;
  xfree(rs->name);
  rs->name = nullptr;
  sql_free_column_entries(rs->columns, rowset_column_count(rs));
  rs->columns = nullptr;
  rs->column_slots = 0;
  xfree(rs->key_buffer);
  rs->key_buffer = nullptr;
  xfree(rs->index_bounds);
  rs->index_bounds = nullptr;
  xfree(rs->first_item);
  rs->first_item = nullptr;
  if (rs->sort_control != nullptr) g_sort_release(rs->sort_control);
  rs->sort_control = nullptr;
  // The row buffer and the key-list copy belong to the row set as well; they
  // go with it so that releasing a statement leaves nothing behind.
  if (!rs->row_borrowed) xfree(rs->row);
  rs->row = nullptr;
  rs->row_length = 0;
  xfree(rs->index_keys);
  rs->index_keys = nullptr;
  if (close && rs->table != nullptr) {
    // A handle the binder lent is kept open for the database's next
    // statement.
    if (!table_cache_give_back(rs->table)) {
      vdb_table_op_close(rs->table);
      vdb_table_free(rs->table);
    }
    rs->table = nullptr;
  }
}

void sql_unlink_table_entry(RowSet* rs) {
  if (sql_current_scope == nullptr) sql_raise(kSqlErrFreeTableMissing);
  RowSet* before = nullptr;
  RowSet* at = *scope_head();
  while (at != nullptr && at != rs) {
    before = at;
    at = at->next;
  }
  if (at == nullptr) sql_raise(kSqlErrFreeTableMissing);
  scope_unlink(rs, before);
}

void rowset_list_free(RowSet* list, int close_tables) {
  while (list != nullptr) {
    RowSet* next = list->next;
    if (list == sql_grouping_rowset) sql_grouping_rowset = nullptr;
    sql_release_table_entry(list, close_tables);
    xfree(list);
    list = next;
  }
}

void sql_release_handle_entries(VdbTable* handle) {
  release_matching([handle](const RowSet* rs) { return rs->table == handle; });
}

void sql_release_owned_entries(const ParseNode* node) {
  release_matching([node](const RowSet* rs) { return rs->owner == node; });
}

}  // namespace vorn
