// The binder's walk, table and column binding, rights and the select-list
// classification (see binder.h).
#include "sql/bind/binder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "sql/bind/table_cache.h"
#include "sql/ddl/ddl_access.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/exec/values.h"
#include "sql/lex/keywords.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/field/vdb_dates.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

namespace {

// The registers: the first column bound since the last reset, the parameters
// waiting for one (linked through their right fields), and HAVING.
RowSetColumn* g_bound_column = nullptr;
ParseNode* g_pending_parameters = nullptr;
int g_in_having = 0;

constexpr int32_t kTokTimestampAdd = keyword_token_of("TIMESTAMPADD");
constexpr int32_t kTokTimestampDiff = keyword_token_of("TIMESTAMPDIFF");

// Schema-load failures of module 54 that name a limit.
constexpr int kSchemaModule = 0x36;
constexpr int kSchemaOccursExceeded = 'Z';
constexpr int kSchemaColumnsExceeded = '[';

// The bytes a row set's row keeps behind the record for the row identifier.
constexpr int32_t kRowIdBytes7 = 6;
constexpr int32_t kRowIdBytesOld = 4;

[[noreturn]] void raise_verify_node(const ParseNode* node) {
  char text[200];
  std::snprintf(text, sizeof text, "node type %d %s", node->kind, "");
  sql_throw(kBindErrVerifyNode, text);
}

ScopeArea* current_area() { return sql_current_scope != nullptr ? scope_area(sql_current_scope) : nullptr; }

VdbDatabase* statement_database() {
  SqlStatement* s = sql_current_statement();
  return s != nullptr ? s->database : nullptr;
}

bool catalogue_is_type7(const VdbDatabase* db) { return db->catalogue != nullptr && db->catalogue->format == kVdbFormat7; }

// The correlation name a table reference stands under, or null.
const char* correlation_of(const ParseNode* node) {
  const ParseNode* parent = node->parent;
  if (parent == nullptr || parent->kind != NODE_CORRELATION || parent->left != node || parent->right == nullptr)
    return nullptr;
  return node_text(parent->right);
}

bool text_equal(const char* a, const char* b) { return a != nullptr && b != nullptr && text_casecmp(a, b) == 0; }

// The access letter a table's catalogue entry allows ('W' or 'R'), or 0 when
// the name has no entry.
char catalogue_access_letter(VdbDatabase* db, const char* name) {
  RowId id{};
  if (catalogue_is_type7(db)) {
    uint8_t row[kCat7RowSize];
    if (vdb7_catalogue_read(db, name, row, 0, &id) != kStatusOk) return 0;
    return row[kCat7WriteFlag] == 'Y' && db->update_allowed != 0 ? 'W' : 'R';
  }
  uint8_t entry[kOldCatEntrySize];
  if (vdb_old_catalogue_read(db, name, entry, 0, &id) != kStatusOk) return 0;
  return entry[kOldCatWriteFlag] == 'Y' && db->update_allowed != 0 ? 'W' : 'R';
}

void release_handle(VdbTable* t) {
  if (t == nullptr) return;
  if (t->state == kVdbStateOpen && t->ops != nullptr) t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// The row set whose name or correlation name is text on scope's list. With
// exposed set, a table that has a correlation name is known by that name
// only: in FROM ORDERS o2 the text ORDERS names no row set.
RowSet* rowset_named(const ParseNode* scope, const char* text, bool* by_name, bool exposed) {
  for (auto* rs = static_cast<RowSet*>(scope->right_block); rs != nullptr; rs = rs->next) {
    if (rs->name != nullptr && text_equal(rs->name, text) && !(exposed && rs->correlation_name != nullptr)) {
      if (by_name != nullptr) *by_name = true;
      return rs;
    }
    if (rs->correlation_name != nullptr && text_equal(rs->correlation_name, text)) {
      if (by_name != nullptr) *by_name = false;
      return rs;
    }
  }
  return nullptr;
}

// The items of a select list walked as the chain holds them (the last
// written first); fn returns non-zero to stop.
template <class Fn>
void items_walk(ParseNode* items, Fn&& fn) {
  for (ParseNode* cell = items; cell != nullptr;) {
    if (cell->kind != NODE_LIST) {
      fn(cell, 1);
      return;
    }
    if (fn(cell->right, cell->value)) return;
    cell = cell->left;
  }
}

// The select list of the current scope, or null when the clause chain holds
// a "*" (or an item ".*").
ParseNode* select_list_find() {
  for (ParseNode* clause = sql_current_scope != nullptr ? sql_current_scope->left : nullptr; clause != nullptr;
       clause = clause->left) {
    if (clause->kind == NODE_STAR) return nullptr;
    if (clause->kind != NODE_SELECT_LIST) continue;
    bool star = false;
    items_walk(clause->right, [&](ParseNode* item, int32_t) {
      star = item != nullptr && (item->kind == NODE_TABLE_STAR || item->kind == NODE_CORRELATION_STAR);
      return star;
    });
    return star ? nullptr : clause;
  }
  return nullptr;
}

// The qualifier of the one item of the current scope's select list that
// delivers a column of the given name: a column item of that name, or a
// ".*" item whose table has such a column. Null (the name is then looked up
// unqualified) when the scope has no select list or a "*", when a label of
// the list has the name (the label is found by the name itself), or when no
// item or two items deliver it.
ParseNode* derived_item_qualifier(const char* name) {
  ParseNode* list = nullptr;
  for (ParseNode* clause = sql_current_scope->left; clause != nullptr && list == nullptr; clause = clause->left) {
    if (clause->kind == NODE_STAR) return nullptr;
    if (clause->kind == NODE_SELECT_LIST) list = clause;
  }
  if (list == nullptr) return nullptr;
  int count = 0;
  bool labelled = false;
  ParseNode* qualifier = nullptr;
  items_walk(list->right, [&](ParseNode* item, int32_t) {
    if (item == nullptr) return false;
    if (item->kind == NODE_ALIAS) {
      labelled = labelled || (item->left != nullptr && text_equal(node_text(item->left), name));
    } else if (item->kind == NODE_COLUMN && text_equal(node_text(item), name)) {
      ++count;
      qualifier = item->left;
    } else if (item->kind == NODE_TABLE_STAR || item->kind == NODE_CORRELATION_STAR) {
      ParseNode* table = item->left != nullptr ? item->left : item->right;
      const auto* rs = table != nullptr ? static_cast<const RowSet*>(table->result) : nullptr;
      for (int32_t i = 0; rs != nullptr && i < rowset_column_count(rs); ++i) {
        if (!text_equal(column_name(&rs->columns[i].desc), name)) continue;
        ++count;
        qualifier = table;
        break;
      }
    }
    return false;
  });
  return count == 1 && !labelled ? qualifier : nullptr;
}

// Inside a sub-query a name may be one of the select list's labels: 1 when
// exactly one label has it (the node bound to the scope's position), 0 when
// none; two or more raise 76.
int label_position_find(ParseNode* node, const char* name) {
  ParseNode* list = select_list_find();
  if (list == nullptr) return 0;
  int count = 0;
  int32_t position = 0;
  items_walk(list->right, [&](ParseNode* item, int32_t at) {
    if (item != nullptr && item->kind == NODE_ALIAS && item->left != nullptr && text_equal(node_text(item->left), name)) {
      ++count;
      position = at;
    }
    return false;
  });
  if (count > 1) sql_throw(kBindErrAliasTwice, name);
  if (count == 0) return 0;
  node->binding = sql_current_scope->binding;
  node->value = position;
  return 1;
}

bool scope_is_union_branch(const ParseNode* scope) {
  const ParseNode* parent = scope->parent;
  return parent != nullptr && (parent->kind == NODE_UNION || parent->kind == NODE_UNION_ALL);
}

// The scope a qualified name is looked up in after scope: the query that
// encloses a sub-query (or a branch of a UNION). The statement's root and a
// derived table end the search: a derived table sees only its own tables.
ParseNode* enclosing_scope(const ParseNode* scope) {
  if (scope->kind != NODE_QUERY) return nullptr;
  ParseNode* outer = scope->scope;
  if (outer == nullptr || outer == scope) return nullptr;
  if (outer->kind != NODE_ROOT && outer->kind != NODE_QUERY && outer->kind != NODE_DERIVED_TABLE) return nullptr;
  return outer;
}

// Scopes nest no deeper than this; a chain longer than it is a broken tree.
constexpr int32_t kScopeDepthLimit = 4096;

// A qualified column: the row set its qualifier names in the current scope,
// else in the scopes enclosing it, nearest first (a reference to a table of
// an enclosing query is an outer reference: the column records how many
// scopes outward it reads, and every scope from its own up to the one
// holding that table is marked, for their rows change with that table's
// row). The names the scopes expose are tried first, so that a sub-query's
// ORDERS.AMT over FROM ORDERS o2 reads the enclosing query's ORDERS (an
// UPDATE's or DELETE's table has no other name) rather than o2; only when
// no scope exposes the qualifier does a table's name behind its correlation
// name answer, as it always did. Raises 71 when no scope has such a row set,
// 70 when it has no column of the name.
void qualified_column_bind(ParseNode* node, const char* name, int short_names) {
  const char* qualifier = node_text(node->left);
  for (const bool exposed : {true, false}) {
    int32_t levels = 0;
    for (ParseNode* scope = sql_current_scope; scope != nullptr && levels < kScopeDepthLimit;
         scope = enclosing_scope(scope), ++levels) {
      bool by_name = false;
      RowSet* rs = rowset_named(scope, qualifier, &by_name, exposed);
      if (rs == nullptr) continue;
      if (!column_find_in_rowset(node, name, rs, short_names)) sql_throw(kBindErrColumnNotFound1, name);
      column_outer_levels_set(node, levels);
      ParseNode* marked = sql_current_scope;
      for (int32_t i = 0; i < levels && marked != nullptr; ++i, marked = enclosing_scope(marked))
        scope_area(marked)->flags |= kScopeOuterReferences;
      return;
    }
  }
  sql_throw(kBindErrColumnNotFound2, qualifier);
}

// The name as short names compare it: a keyword to its first 19 characters
// and "_", a long name ending in three digits to 17 characters and the
// digits, any other long name to 20 characters.
void short_column_name(char* buffer, const char* name) {
  const size_t n = std::strlen(name);
  if (keyword_is_reserved(name)) {
    const size_t keep = n < 19 ? n : 19;
    std::memcpy(buffer, name, keep);
    size_t end = keep;
    if (keep == 0 || buffer[keep - 1] != '_') buffer[end++] = '_';
    buffer[end] = '\0';
    return;
  }
  if (n > 20 && std::strchr("0123456789", name[n - 1]) && std::strchr("0123456789", name[n - 2]) &&
      std::strchr("0123456789", name[n - 3])) {
    std::memcpy(buffer, name, 17);
    std::memcpy(buffer + 17, name + n - 3, 3);
    buffer[20] = '\0';
    return;
  }
  const size_t keep = n < 20 ? n : 20;
  std::memcpy(buffer, name, keep);
  buffer[keep] = '\0';
}

void bind_parameter(ParseNode* node) {
  if (scope_flags_test(kScopeSelectList)) sql_raise(kBindErrParamInSelect);
  if (g_bound_column != nullptr) {
    node->right = reinterpret_cast<ParseNode*>(g_bound_column);
    return;
  }
  node->right = g_pending_parameters;
  g_pending_parameters = node;
}

void bind_derived(ParseNode* node, ParseNode* saved_scope) {
  const char* correlation = correlation_of(node);
  if (correlation != nullptr && rowset_find_by_name(correlation) != nullptr)
    sql_throw(kBindErrCorrelationTwice, correlation);
  (void)saved_scope;
  RowSet* rs = sql_colset_new(node);
  if (correlation != nullptr) rs->correlation_name = const_cast<char*>(correlation);
  node->binding = rs;
}

void bind_star_item(ParseNode* node) {
  // The grammar hangs the table reference (or the correlation name) on the
  // left; a right child is accepted as well.
  ParseNode* table = node->left != nullptr ? node->left : node->right;
  if (table == nullptr || (node->left != nullptr && node->right != nullptr) ||
      (table->kind != NODE_TABLE_NAME && table->kind != NODE_CORRELATION_NAME))
    raise_verify_node(node);
  sql_bind_walk(table->left);
  table_bind(table, kBindResolve, 0);
}

// The number of a date or time literal given as a number (its text the
// decimal digits of the integer written); error when it lies beyond the
// 32-bit range, where it would otherwise be wrapped into another day or time.
int32_t literal_number_text(const char* text, int error) {
  int64_t number = 0;
  if (text_decimal_number(text, text + std::strlen(text), std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), &number, nullptr) != DecimalRange::kInside)
    sql_raise(error);
  return static_cast<int32_t>(number);
}

}  // namespace

// ---- Registers and scope ------------------------------------------------------------------

void parameters_resolve(RowSetColumn* column) {
  for (ParseNode* p = g_pending_parameters; p != nullptr;) {
    ParseNode* next = p->right;
    p->right = reinterpret_cast<ParseNode*>(column);
    p = next;
  }
  g_pending_parameters = nullptr;
  if (g_bound_column == nullptr) g_bound_column = column;
}

void binder_registers_reset() {
  g_bound_column = nullptr;
  // A parameter still waiting when its predicate ends met no column: it
  // keeps no type (a null right), not the chain's link to another parameter,
  // so that setting its value finds no column entry where there is none.
  for (ParseNode* p = g_pending_parameters; p != nullptr;) {
    ParseNode* next = p->right;
    p->right = nullptr;
    p = next;
  }
  g_pending_parameters = nullptr;
}

void scope_flags_set(uint32_t mask) {
  if (ScopeArea* a = current_area()) a->flags |= mask;
}
void scope_flags_clear(uint32_t mask) {
  if (ScopeArea* a = current_area()) a->flags &= ~mask;
}
int scope_flags_test(uint32_t mask) {
  ScopeArea* a = current_area();
  return a != nullptr && (a->flags & mask) != 0 ? 1 : 0;
}

RowSet* scope_rowsets() { return sql_current_scope != nullptr ? static_cast<RowSet*>(sql_current_scope->right_block) : nullptr; }

RowSet* rowset_find_by_name(const char* name) {
  for (RowSet* rs = scope_rowsets(); rs != nullptr; rs = rs->next)
    if (rs->correlation_name != nullptr && text_equal(rs->correlation_name, name)) return rs;
  return nullptr;
}

int rowset_name_match(const char* name, const RowSet* rs) {
  return (rs->name != nullptr && text_equal(rs->name, name)) ||
                 (rs->correlation_name != nullptr && text_equal(rs->correlation_name, name))
             ? 1
             : 0;
}

// ---- Literals -----------------------------------------------------------------------------

void literal_check_date(ParseNode* node) {
  if (node->kind != NODE_DATE || node->left != nullptr) raise_verify_node(node);
  const char* text = node_text(node);
  // The day number is kept where the literal's evaluation reads it.
  const int32_t day = node->value == 1 ? literal_number_text(text, kBindErrDate) : parse_date_text(text);
  if (node->value != 1 && day == 0) sql_raise(kBindErrDate);
  node->aux = day;
  literal_number_set(node, day);
}

void literal_check_time(ParseNode* node) {
  if (node->kind != NODE_TIME || node->left != nullptr) raise_verify_node(node);
  const char* text = node_text(node);
  // Midnight is 0 seconds, a valid time: only the codec's -1 is an error.
  const int32_t seconds =
      node->value == 1 ? literal_number_text(text, kBindErrTime) : parse_time_text(text);
  if (node->value != 1 && seconds < 0) sql_raise(kBindErrTime);
  node->aux = seconds;
  literal_number_set(node, seconds);
}

void literal_check_timestamp(ParseNode* node) {
  if (node->kind != NODE_TIMESTAMP || node->left != nullptr) raise_verify_node(node);
  if (node->value == 1) return;  // read as a real number by its evaluation
  const char* text = node_text(node);
  if (text == nullptr || parse_timestamp(text, std::strlen(text)) == 0) sql_raise(kBindErrTimestamp);
}

// ---- Rights and opening -------------------------------------------------------------------

int permission_level_t7(VdbDatabase* db, const char* name) { return ddl_table_level(db, name); }
int permission_level_old(VdbDatabase* db, const char* name) { return ddl_table_level(db, name); }

StatusCode table_open(VdbTable** out, VdbDatabase* db, const char* name, char letter, int raise) {
  *out = nullptr;
  // Reads consult the level as changes do: no level at all (no permission
  // record, or no user) is no right to read the table.
  const int level = catalogue_is_type7(db) ? permission_level_t7(db, name) : permission_level_old(db, name);
  if (level == 0) {
    if (raise) sql_throw(kBindErrNoReadRight, name);
    return kOpenStatusDenied;
  }
  if (letter != 'R' && level < kDdlLevelWrite) letter = 'R';
  if (VdbTable* kept = table_cache_take(db, name, letter)) {
    *out = kept;
    return kStatusOk;
  }
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(db, &t);
  if (s != kStatusOk) return s;
  s = db->catalogue_ops->catalogue_op_open(t, name, letter, 0);
  // A table the writer may not write is read instead; one it may write but
  // cannot lock now (held past the wait's limit, a lock file refused) or
  // not protect (a side file that is not the table's) fails as it is, so
  // that the statement says why.
  const bool write_refused = status_module(s) == kLockStatusModule || s == kVdbUndoStatusSideForeign;
  if (s != kStatusOk && letter == 'W' && !write_refused) {
    release_handle(t);
    t = nullptr;
    s = vdb_table_new(db, &t);
    if (s == kStatusOk) s = db->catalogue_ops->catalogue_op_open(t, name, 'R', 0);
  }
  if (s == kStatusOk && catalogue_is_type7(db)) {
    s = vdb7_ensure_header(t);
    if (s == kStatusOk && t->column_count == 0 && t->format == kVdbFormat7) s = t->ops->vdb_op_load_schema(t, 1);
  }
  if (s == kStatusOk) {
    table_cache_lend(db, name, t->mode, t);
    *out = t;
    return kStatusOk;
  }
  if (raise && write_refused) {
    // The lock's or the side file's own status, naming the table.
    release_handle(t);
    sql_throw_status(s, name);
  }
  if (raise) {
    ddl_raise_if_open_elsewhere(s, name);
    switch (status_module(s)) {
      case 8:
        sql_throw(kErrCatalogueNoUpdate, name);
      case 0x19:
        sql_throw(kErrOpenNoRight, name);
      case 1:
        sql_throw(kErrOpenNotFound, name);
      default:
        break;
    }
  }
  release_handle(t);
  return s;
}

// ---- Row set of a table -------------------------------------------------------------------

int rowset_from_table(RowSet* rs, const char* name, VdbTable* t) {
  rs->table = t;
  const StatusCode s = t->ops->vdb_op_load_schema(t, 1);
  if (s != kStatusOk) {
    if (status_module(s) == kSchemaModule && status_code(s) == kSchemaOccursExceeded) return kBindErrOccursExceeded;
    if (status_module(s) == kSchemaModule && status_code(s) == kSchemaColumnsExceeded) return kBindErrColumnsExceeded;
    return kBindErrLoadDictionary;
  }
  const bool type7 = t->format == kVdbFormat7;
  if (t->record_length <= 0) return kBindErrLoadDictionary;
  rs->row_length = t->record_length + (type7 ? kRowIdBytes7 : kRowIdBytesOld);
  rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(rs->row_length)));
  std::memset(rs->row, 0, static_cast<size_t>(rs->row_length));
  rs->index_count = t->index_key_count;
  rs->row_count = type7 ? static_cast<int32_t>(get_be(t->header + kV7RowCount, 4))
                        : static_cast<int32_t>(t->old_fields.live_records);
  rs->name = xstrdup(name);
  const int32_t n = t->column_count;
  rs->column_slots = n + 1;
  if (n > 0) {
    const size_t size = sizeof(RowSetColumn) * static_cast<size_t>(n);
    rs->columns = static_cast<RowSetColumn*>(xmalloc(size));
    std::memset(static_cast<void*>(rs->columns), 0, size);
  }
  for (int32_t i = 0; i < n; ++i) {
    RowSetColumn& c = rs->columns[i];
    column_copy(&c.desc, &t->columns[i]);
    // A column beyond the row buffer is a damaged dictionary.
    if (c.desc.length < 0 || static_cast<int32_t>(c.desc.position) + c.desc.length > rs->row_length)
      return kBindErrLoadDictionary;
    if (c.desc.type == kColumnLongChar) c.desc.type = kColumnChar;
    c.owner = rs;
  }
  if (rs->index_count > 0 && t->index_keys != nullptr) {
    std::vector<int32_t> leading_counts(static_cast<size_t>(n), 0);
    const size_t size = sizeof(IndexKeyList) * static_cast<size_t>(rs->index_count);
    rs->index_keys = static_cast<IndexKeyList*>(xmalloc(size));
    std::memcpy(rs->index_keys, t->index_keys, size);
    for (int32_t i = 0; i < rs->index_count; ++i) {
      const IndexKeyList& list = rs->index_keys[i];
      if (list.part_count == 0 || list.parts[0].column == 0 || list.parts[0].column > n) continue;
      // The 0-based index numbers in index order; a column keeps as many as
      // its list holds.
      RowSetColumn& c = rs->columns[list.parts[0].column - 1];
      int32_t& kept = leading_counts[static_cast<size_t>(list.parts[0].column - 1)];
      if (kept < kRowSetLeadingIndexes) c.leading_indexes[kept++] = static_cast<uint8_t>(i);
    }
  } else {
    rs->index_count = 0;
  }
  return 0;
}

// ---- Tables --------------------------------------------------------------------------------

int table_bind(ParseNode* node, int mode, int exclusive) {
  VdbDatabase* db = statement_database();
  if (db == nullptr || db->catalogue == nullptr || db->no_catalogue != 0) sql_raise(kBindErrVirtualDatabase);
  const char* name = node_text(node);
  if (name == nullptr || name[0] == '\0') sql_raise(kBindErrNullTable);
  const char* correlation = correlation_of(node);
  for (RowSet* rs = scope_rowsets(); rs != nullptr; rs = rs->next) {
    if (!rowset_name_match(name, rs)) continue;
    if (mode == kBindCheck) return 0;
    if (mode == kBindResolve) {
      node->result = rs;
      return 0;
    }
    if (correlation == nullptr) sql_throw(kBindErrTableTwice, name);
  }
  if ((mode == kBindCheck || mode == kBindResolve) && correlation == nullptr) sql_throw(kBindErrNotReferenced, name);
  if (correlation != nullptr && rowset_find_by_name(correlation) != nullptr)
    sql_throw(kBindErrCorrelationTwice, correlation);
  RowSet* rs = sql_colset_new(node);
  node->result = rs;
  if (correlation != nullptr) rs->correlation_name = const_cast<char*>(correlation);
  char letter = catalogue_access_letter(db, name);
  if (letter == 0) {
    if (mode == kBindTolerant) {
      node->table = nullptr;
      return 0;
    }
    sql_throw(kBindErrTableNotFound, name);
  }
  if (exclusive) letter = 'X';
  VdbTable* t = nullptr;
  const StatusCode s = table_open(&t, db, name, letter, mode != kBindTolerant);
  if (s != kStatusOk) {
    if (mode == kBindTolerant) {
      node->value = kBindErrTableOpen2;
      node->table = nullptr;
      return 0;
    }
    sql_throw(kBindErrTableOpen2, name);
  }
  // The open took the header lock; reading the rows takes it again per read.
  t->ops->vdb_op_end_update(t, 0);
  node->table = t;
  const int error = rowset_from_table(rs, name, t);
  if (error != 0) sql_throw(error, name);
  return 0;
}

// ---- Columns -------------------------------------------------------------------------------

int column_find_in_rowset(ParseNode* node, const char* name, RowSet* rs, int short_names) {
  if (rs->name == nullptr) {
    // A derived table's row set: its columns are those of its own select
    // list, bound inside its scope.
    const char* qualifier = node->left != nullptr ? node_text(node->left) : nullptr;
    if (qualifier != nullptr && !text_equal(qualifier, rs->correlation_name)) return 0;
    if (rs->owner == nullptr || rs->owner->kind != NODE_DERIVED_TABLE) return 0;
    // The qualifier has chosen the derived table; inside it the name is
    // looked up again (the qualifier names no table of the derived table's
    // own query). The guard puts the qualifier back, also when the look-up
    // raises.
    struct Restore {
      ParseNode* node;
      ParseNode* qualifier;
      ParseNode* scope;
      ~Restore() {
        node->left = qualifier;
        sql_current_scope = scope;
      }
    } restore{node, node->left, sql_current_scope};
    sql_current_scope = rs->owner;
    // The derived table's column is the one its select list delivers under
    // that name: a qualified item is looked up with its own qualifier, so a
    // name two of its tables share binds to the item's table.
    node->left = derived_item_qualifier(name);
    column_bind(node);
    return 1;
  }
  char shortened[24];
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    RowSetColumn& c = rs->columns[i];
    const char* column = column_name(&c.desc);
    if (column == nullptr) continue;
    const char* compared = column;
    if (short_names) {
      short_column_name(shortened, column);
      compared = shortened;
    }
    if (!text_equal(compared, name)) continue;
    if (rs->table == nullptr) sql_throw(kBindErrColumnNoTable, name);
    node->table = rs->table;
    node->binding = rs;
    parameters_resolve(&c);
    if (short_names) {
      xfree(node->right_block);
      node->right_block = xstrdup(column);
    }
    return 1;
  }
  return 0;
}

void column_bind(ParseNode* node) {
  const char* text = node_text(node);
  if (text == nullptr || text[0] == '\0') sql_raise(kBindErrNullColumn);
  VdbDatabase* db = statement_database();
  const size_t length = std::strlen(text);
  const int short_names =
      db != nullptr && db->short_column_names != 0 && length >= 20 && db->long_labels == 0 ? 1 : 0;
  char name[256];
  const size_t keep = length < sizeof name - 1 ? length : sizeof name - 1;
  std::memcpy(name, text, keep);
  name[keep] = '\0';
  if (keep > 0 && name[keep - 1] == '_') name[keep - 1] = '\0';
  if (scope_rowsets() == nullptr) sql_throw(kBindErrNoTables, name);
  ParseNode* scope = sql_current_scope;
  const bool root_or_union = scope == sql_current_root || scope->kind == NODE_ROOT || scope_is_union_branch(scope);
  // A qualified name names a table's column, never a label of the select
  // list, and its qualifier is consulted in every scope, a sub-query's too:
  // ignoring it there bound a reference to an enclosing query's table to a
  // column of the sub-query's own table.
  if (node->left != nullptr) {
    qualified_column_bind(node, name, short_names);
    return;
  }
  if (!root_or_union && label_position_find(node, name)) return;
  // Every row set is tried so that a name two tables share is refused.
  RowSet* found = nullptr;
  for (RowSet* rs = scope_rowsets(); rs != nullptr; rs = rs->next) {
    if (!column_find_in_rowset(node, name, rs, short_names)) continue;
    if (found != nullptr) sql_throw(kBindErrAmbiguous, name);
    found = rs;
  }
  if (found == nullptr) sql_throw(kBindErrColumnNotFound2, name);
}

// ---- Select items --------------------------------------------------------------------------

void select_item_classify(ParseNode* node) {
  if (node == nullptr) return;
  switch (node->kind) {
    case NODE_UPDATE_SET: case NODE_SET_LIST: case NODE_ASSIGN: case NODE_TABLE_STAR:
    case NODE_CORRELATION_STAR: case NODE_LABEL: case NODE_COLUMN:
      return;
    case NODE_PARAMETER:
      // Refused by the walk with its own error ("dynamic param in select"),
      // whichever runs first.
      return;
    case NODE_FUNCTION: case NODE_ADD: case NODE_MULTIPLY: case NODE_SIGN: case NODE_STRING:
    case NODE_USER: case NODE_INTEGER: case NODE_BOOLEAN: case NODE_REAL: case NODE_DATE: case NODE_TIME:
    case NODE_TIMESTAMP:
      scope_flags_set(kScopeValueItem);
      return;
    case NODE_LIST:
      select_item_mark(node->left);
      select_item_mark(node->right);
      return;
    case NODE_ALIAS:
      select_item_classify(node->right);
      return;
    default:
      if (node->kind >= NODE_COUNT_STAR && node->kind <= NODE_SUM) return;
      sql_raise(kBindErrSetFnNode);
  }
}

void select_item_mark(ParseNode* node) {
  if (node == nullptr) return;
  if (node->kind == NODE_COLUMN) {
    if (scope_flags_test(kScopeSetFunction) && !scope_flags_test(kScopeGrouped)) sql_raise(kBindErrSetMixture);
    scope_flags_set(kScopeColumnItem);
  } else if (node->kind != NODE_LIST && !(node->kind >= NODE_COUNT_STAR && node->kind <= NODE_SUM)) {
    // The rest of the chain (a list cell) and a set function are no value
    // items of their own: a list of plain columns stays a column list, and a
    // set function is counted by its own flag.
    scope_flags_set(kScopeValueItem);
  }
  select_item_classify(node);
}

int union_columns_check(ParseNode* node) {
  if (node->value == 1) return 0;
  const RowSet* own = static_cast<const RowSet*>(node->result);
  const RowSet* left = node->left != nullptr ? static_cast<const RowSet*>(node->left->result) : nullptr;
  if (own == nullptr || left == nullptr || own->column_slots != left->column_slots) sql_raise(kBindErrOutputCount);
  int32_t result = 2;
  for (int32_t i = 0; i < rowset_column_count(own); ++i) {
    const int a = own->columns[i].desc.type;
    const int b = left->columns[i].desc.type;
    const bool compatible = a == b || (a == 3 && b == 11) || (a == 11 && b == 3) || (a == 2 && b == 12) ||
                            (a == 12 && b == 2);
    if (!compatible) sql_raise(kBindErrOutputFormat);
    if (own->columns[i].desc.length != left->columns[i].desc.length) result = 3;
  }
  node->value = result;
  return result;
}

// ---- The walk ------------------------------------------------------------------------------

void sql_bind_walk(ParseNode* node) {
  while (node != nullptr) {
    const int32_t kind = node->kind;
    switch (kind) {
      case NODE_ROOT: {
        ParseNode* saved = sql_current_scope;
        sql_current_scope = node;
        binder_registers_reset();
        sql_bind_walk(node->left);
        binder_registers_reset();
        if (scope_flags_test(kScopeSetFunction) && scope_flags_test(kScopeColumnItem) &&
            !scope_flags_test(kScopeGrouped))
          sql_raise(kBindErrSetMixture);
        node->value = 0;
        sql_current_scope = saved;
        return;
      }
      case NODE_QUERY:
      case NODE_DERIVED_TABLE: {
        ParseNode* saved = sql_current_scope;
        sql_current_scope = node;
        if (kind == NODE_QUERY) binder_registers_reset();
        sql_bind_walk(node->left);
        sql_current_scope = saved;
        if (kind == NODE_DERIVED_TABLE) bind_derived(node, saved);
        return;
      }
      case NODE_SELECT_LIST:
        sql_bind_walk(node->left);
        // The last predicate of the clauses walked above ends here: a
        // parameter still waiting there takes no type from a select item.
        binder_registers_reset();
        scope_flags_set(kScopeSelectList);
        sql_bind_walk(node->right);
        scope_flags_clear(kScopeSelectList);
        select_item_classify(node->right);
        node->value = scope_flags_test(kScopeGrouped)       ? kSelectGrouped
                      : scope_flags_test(kScopeSetFunction) ? kSelectSetFunctions
                      : scope_flags_test(kScopeValueItem)   ? kSelectExpressions
                                                            : kSelectColumns;
        return;
      case NODE_HAVING:
        binder_registers_reset();
        scope_flags_set(kScopeGrouped);
        sql_bind_walk(node->left);
        g_in_having = 1;
        binder_registers_reset();
        sql_bind_walk(node->right);
        g_in_having = 0;
        node->value = scope_flags_test(kScopeHavingSetFn) ? 1 : 0;
        return;
      case NODE_GROUP_BY:
        scope_flags_set(kScopeGrouped);
        sql_bind_walk(node->left);
        node = node->right;
        continue;
      case NODE_ORDER_BY: case NODE_UPDATE_SET: case NODE_SET_LIST: case NODE_JOIN:
        sql_bind_walk(node->left);
        node = node->right;
        continue;
      case NODE_WHERE: case NODE_INSERT_COLUMNS: case NODE_INSERT_VALUES:
        sql_bind_walk(node->left);
        binder_registers_reset();
        node = node->right;
        continue;
      case NODE_ASSIGN:
        binder_registers_reset();
        sql_bind_walk(node->left);
        node = node->right;
        continue;
      case NODE_OR: case NODE_AND:
        binder_registers_reset();
        sql_bind_walk(node->left);
        binder_registers_reset();
        node = node->right;
        continue;
      case NODE_BETWEEN: case NODE_IN_LIST: case NODE_IN_QUERY: case NODE_LIKE: case NODE_COMPARE_ALL:
      case NODE_COMPARE_ANY:
        binder_registers_reset();
        sql_bind_walk(node->right);
        node = node->left;
        continue;
      case NODE_UNION: case NODE_UNION_ALL: case NODE_DISTINCT: case NODE_ALL: case NODE_STAR:
      case NODE_ORDER_POSITION: case NODE_ORDER_NAME: case NODE_ORDER_EXPR: case NODE_COMPARE:
      case NODE_ADD: case NODE_MULTIPLY: case NODE_COMPARE_QUERY: case NODE_VALUE_LIST: case NODE_ALIAS:
      case NODE_USER: case NODE_RANGE: case NODE_IS_NULL:
        sql_bind_walk(node->right);
        node = node->left;
        continue;
      case NODE_AVG:
        if (g_in_having) scope_flags_set(kScopeHavingSetFn);
        scope_flags_set(kScopeSetFunction);
        node = node->right;
        continue;
      case NODE_TOP:
        node = node->left;
        continue;
      case NODE_FROM:
        if (node->left != nullptr) raise_verify_node(node);
        node = node->right;
        continue;
      case NODE_NOT:
        if (node->left != nullptr) raise_verify_node(node);
        binder_registers_reset();
        node = node->right;
        continue;
      case NODE_EXISTS:
        if (node->right != nullptr) raise_verify_node(node);
        node = node->left;
        continue;
      case NODE_FUNCTION:
        sql_bind_walk(node->right);
        if (node->value == kTokTimestampAdd || node->value == kTokTimestampDiff) return;
        node = node->left;
        continue;
      case NODE_SIGN:
        if (node->left != nullptr) raise_verify_node(node);
        sql_bind_walk(node->right);
        if (node->right != nullptr) node->result = node->right->result;
        return;
      case NODE_TABLE_STAR: case NODE_CORRELATION_STAR:
        bind_star_item(node);
        return;
      case NODE_LIST: {
        select_item_classify(node);
        sql_bind_walk(node->left);
        sql_bind_walk(node->right);
        if (ScopeArea* a = current_area()) node->value = ++a->item_counter;
        return;
      }
      case NODE_CORRELATION: {
        if (node->left == nullptr) raise_verify_node(node);
        sql_bind_walk(node->left);
        if (node->left->kind == NODE_DERIVED_TABLE) return;
        if (node->result != nullptr || node->left->result == nullptr) sql_raise(kBindErrCorrelationInit);
        node->result = node->left->result;
        return;
      }
      case NODE_OUTER_JOIN: {
        ParseNode* join = node->left;
        auto source = [](const ParseNode* n) {
          return n != nullptr && (n->kind == NODE_TABLE_NAME || n->kind == NODE_CORRELATION);
        };
        if (join == nullptr || join->kind != NODE_JOIN || !source(join->left) || !source(join->right))
          raise_verify_node(node);
        sql_bind_walk(node->left);
        node = node->right;
        continue;
      }
      case NODE_TABLE_NAME:
        sql_bind_walk(node->left);
        table_bind(node, kBindOpen, 0);
        return;
      case NODE_COLUMN:
        column_bind(node);
        return;
      case NODE_PARAMETER:
        bind_parameter(node);
        return;
      case NODE_QUALIFIER:
        if (node->left != nullptr) raise_verify_node(node);
        sql_raise(kBindErrQualifier);
      case NODE_DATE:
        literal_check_date(node);
        return;
      case NODE_TIME:
        literal_check_time(node);
        return;
      case NODE_TIMESTAMP:
        literal_check_timestamp(node);
        return;
      case NODE_LABEL: case NODE_TABLE_PREFIX: case NODE_STRING: case NODE_INTEGER: case NODE_BOOLEAN:
      case NODE_REAL: case NODE_NULL: case NODE_TRUE: case NODE_FALSE:
        return;
      default:
        if (kind >= NODE_COUNT_STAR && kind <= NODE_SUM) {
          if (g_in_having) scope_flags_set(kScopeHavingSetFn);
          scope_flags_set(kScopeSetFunction);
          sql_bind_walk(node->right);
          node = node->left;
          continue;
        }
        raise_verify_node(node);
    }
  }
}

}  // namespace vorn
