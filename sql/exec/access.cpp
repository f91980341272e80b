// Table access and the fetch metric (see access.h).
#include "sql/exec/access.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/config/msgq_conf.h"
#include "runtime/time/clock.h"
#include "sql/exec/exec.h"
#include "sql/exec/predicates.h"
#include "sql/exec/rowset.h"
#include "sql/exec/values.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/field/vdb_value.h"
#include "storage/old/vdb_old_index.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_tree.h"

namespace vorn {

namespace {

// The state of one table reference's index access, kept in its row set's
// key buffer (freed with the row set).
struct AccessState {
  ParseNode* current;  // OR accesses: the OR node (or last alternative) in use
  int32_t key_built;   // the key below is built for the current positioning
  int32_t key_length;  // bytes built
  uint8_t key[kAccessKeyArea];
  int32_t bounded;     // a scan with IndexBounds: a BoundedRead
  uint8_t high[kAccessKeyArea];  // its upper key, key_length bytes
  // The statement the access works for (its reads account their fetches
  // to it), resolved by the first read of each start; statement_known says
  // it is.
  SqlStatement* statement;
  int32_t statement_known;
  // The statement that owns the access's tree (node_statement's scope
  // walk, made once: a tree's owner stays), owner_known saying it was
  // looked for; without one, each start takes the current statement.
  SqlStatement* owner;
  int32_t owner_known;
  // A lookup's column, found by name at its first start: its position in
  // the row set plus 1 (0 before). The rest of its layout is worked out
  // with it (lookup_layout): it stands as long as the row set's columns and
  // index lists are the ones it was made from.
  int32_t lookup_column;
  const RowSetColumn* lookup_columns;  // the row set's columns it was made from
  const IndexKeyList* lookup_indexes;  // the row set's index lists it was made from
  int32_t lookup_index;                // 1-based index led by the column
  int32_t lookup_kind;                 // a LookupKind
  int32_t lookup_ends_at_key;          // the range may end at the key's last entry (lookup_ends_at_key)
  int32_t lookup_one_key;              // the column alone is a whole key (by_key_layout)
  // The status the range's next read returns, where the read before it
  // already saw it (the table's next_step_status), else 0; cleared by
  // every start and positioning.
  StatusCode next_read;
  // A lookup's index carries the row identifier in its key: the lookup
  // reads a range (by_key_row).
  int32_t lookup_by_range;
  // This start read its one row by key (by_key_row): the status the next
  // read ends with, else 0.
  StatusCode read_by_key;
};

// How a lookup builds its key from its value: by the key column's type.
enum LookupKind : int32_t { kLookupText = 1, kLookupInteger = 2, kLookupReal = 3 };

// How a scan with IndexBounds reads, decided when it starts.
enum BoundedRead : int32_t { kBoundedWhole = 0, kBoundedIndex = 1, kBoundedNone = 2 };

// Bytes of the row identifier behind the record.
constexpr int32_t kRowIdBytes7 = 6;
constexpr int32_t kRowIdBytesOld = 4;
constexpr int32_t kSlotBytes7 = 2;

RowSet* rowset_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

AccessState* state_of(RowSet* rs) {
  if (rs->key_buffer == nullptr) {
    rs->key_buffer = static_cast<uint8_t*>(xmalloc(sizeof(AccessState)));
    std::memset(rs->key_buffer, 0, sizeof(AccessState));
  }
  return reinterpret_cast<AccessState*>(rs->key_buffer);
}

bool is_type7(const VdbTable* t) { return t->format == kVdbFormat7; }

// access_begin's start of the node.
bool access_start(ParseNode* node) {
  RowSet* rs = rowset_of(node);
  if (rs == nullptr || rs->row == nullptr) sql_raise(kAccessErrNotInitialised);
  const int32_t tail = is_type7(node->table) ? kRowIdBytes7 : kRowIdBytesOld;
  if (node->table->read_length < 0 || node->table->read_length + tail > rs->row_length)
    sql_raise(kAccessErrNotInitialised);
  node->binding = rs;
  // The statement is resolved again by the first read of this start.
  if (rs->key_buffer != nullptr) {
    state_of(rs)->statement_known = 0;
    state_of(rs)->next_read = 0;
  }
  return true;
}

// Common start: the handle must be open, the row set made by the binder and
// fitting the record; returns true when this call starts the node.
[[gnu::always_inline]] inline bool access_begin(ParseNode* node) {
  if (node->table == nullptr) sql_raise(kAccessErrNotOpen);
  if (node->binding != nullptr) return false;
  return access_start(node);
}

// A comparison bound at an earlier start stays bound: nothing else binds
// its column.
[[gnu::always_inline]] inline bool comparison_bound(const ParseNode* filter, const RowSet* rs) {
  return filter->kind == NODE_COMPARE && filter->binding == rs && filter->left != nullptr &&
         filter->left->binding == rs && filter->left->kind == NODE_COLUMN;
}

// filter_bind's walk.
void filter_bind_walk(ParseNode* filter, RowSet* rs) {
  if (filter == nullptr || comparison_bound(filter, rs)) return;
  if (filter->kind == NODE_OR || filter->kind == NODE_AND) {
    filter->binding = rs;
    filter_bind_walk(filter->left, rs);
    filter_bind_walk(filter->right, rs);
    return;
  }
  filter->binding = rs;
  if (filter->left != nullptr) expr_bind_source(filter->left, rs);
}

// Binds the filter's own-table column references to the table's row set.
// The value side is left alone: a lookup's value is another table's column,
// which keeps its own row set.
[[gnu::always_inline]] inline void filter_bind(ParseNode* filter, RowSet* rs) {
  if (filter != nullptr && comparison_bound(filter, rs)) return;
  filter_bind_walk(filter, rs);
}

void rowid_write(ParseNode* node, RowId id) {
  RowSet* rs = rowset_of(node);
  if (is_type7(node->table)) {
    uint8_t* at = rs->row + rs->row_length - kRowIdBytes7;
    put_be(at, id.page, 4);
    put_be(at + 4, id.slot, kSlotBytes7);
  } else {
    put_be(rs->row + rs->row_length - kRowIdBytesOld, id.slot, kRowIdBytesOld);
  }
}

// The position of the comparison's column in the row set; raises 194 when
// the comparison has no column of this table.
int32_t column_position(const RowSet* rs, const ParseNode* comparison) {
  const ParseNode* column = comparison->left;
  if (column == nullptr || column->kind != NODE_COLUMN) sql_raise(kAccessErrFilterNode);
  const char* name = node_text(column);
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    const char* candidate = column_name(&rs->columns[i].desc);
    if (candidate != nullptr && name != nullptr && text_casecmp(candidate, name) == 0) return i;
  }
  sql_raise(kAccessErrFilterNode);
}

// The 1-based number of the first index led by column position, or 0.
int32_t index_for_column(const RowSet* rs, int32_t position) {
  for (int32_t i = 0; i < rs->index_count && rs->index_keys != nullptr; ++i) {
    const IndexKeyList& list = rs->index_keys[i];
    if (list.part_count > 0 && list.parts[0].column == position + 1) return i + 1;
  }
  return 0;
}

bool is_text_type(uint8_t type) { return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar; }
bool is_integer_type(uint8_t type) {
  return type == kColumnInteger || type == kColumnDate || type == kColumnTime || type == kSqlTypeInternalInt;
}
bool is_real_type(uint8_t type) { return type == kColumnNumber || type == kColumnReal || type == kColumnDecimal; }

// The value operand's result row set after its evaluation.
[[gnu::always_inline]] inline StatusCode value_evaluate(ParseNode* value, RowSet** out) {
  if (value == nullptr || value->evaluate == nullptr) sql_raise(kAccessErrFilterNode);
  if (value->evaluate == execColumn && value->result != nullptr) {
    column_refresh(value);  // execColumn's every call after its first
  } else {
    const StatusCode s = value->evaluate(value);
    if (s != 0) return s;
  }
  *out = static_cast<RowSet*>(value->result);
  if (*out == nullptr || rowset_column_count(*out) < 1) sql_raise(kAccessErrFilterNode);
  return 0;
}

// The bytes of a text value (its row set's first column).
const uint8_t* value_bytes(const RowSet* value, int32_t* length) {
  const RowSetColumn& c = value->columns[0];
  *length = c.desc.length;
  if (c.desc.length < 0 || static_cast<int32_t>(c.desc.position) + c.desc.length > value->row_length)
    sql_raise(kAccessErrFilterNode);
  return value->row + c.desc.position;
}

// An integer value's 32 bits read straight from its row set, where its
// field is one convertToInt takes as stored (an integer type of 1 to 4 bytes
// inside the row): the lookup of a join reads a column this way for every
// row of its other side. False for any other value, which takes the general
// conversion.
[[gnu::always_inline]] inline bool stored_integer(const RowSet* value, int32_t* v) {
  if (value == nullptr || value->row == nullptr || rowset_column_count(value) < 1) return false;
  const ColumnDesc& c = value->columns[0].desc;
  if (c.type != kColumnInteger && c.type != kColumnComputed1 && c.type != kColumnComputed2) return false;
  if (c.length < 1 || c.length > 4 || static_cast<int32_t>(c.position) + c.length > value->row_length) return false;
  *v = static_cast<int32_t>(get_be(value->row + c.position, c.length));
  return true;
}

}  // namespace

void number_key_write(ParseNode* value_node, const RowSetColumn& column, uint8_t* key) {
  const int32_t length = column.desc.length;
  if (is_integer_type(column.desc.type)) {
    if (length < 1 || length > 4) sql_raise(kAccessErrFilterType);
    int32_t v = 0;
    const RowSet* value = static_cast<const RowSet*>(value_node->result);
    const RowSetColumn* text = value != nullptr && rowset_column_count(value) >= 1 ? &value->columns[0] : nullptr;
    if (stored_integer(value, &v)) {
      // v as convertToInt reads it.
    } else if (text != nullptr && is_text_type(text->desc.type)) {
      // A text whose digits pass the 32-bit range positions the range at the
      // end of the integers it lies beyond; the comparison, which never
      // wraps it, then decides each row.
      int32_t length_in_row = 0;
      const uint8_t* bytes = value_bytes(value, &length_in_row);
      const DecimalRange range = text_read_int(bytes, length_in_row, &v);
      if (range == DecimalRange::kAbove) v = std::numeric_limits<int32_t>::max();
      if (range == DecimalRange::kBelow) v = std::numeric_limits<int32_t>::min();
    } else if (convertToInt(value_node, 0, &v) == 0) {
      v = -1;
    }
    put_be(key, static_cast<uint32_t>(v), length);
    return;
  }
  double x = 0;
  value_get_real(value_node, 0, &x);
  RealFieldAttrs attrs{column.desc.precision, column.desc.scale, length, (column.desc.flags & kColumnFlagUnsigned) != 0};
  if (field_encode_real(attrs, key, x, column.desc.type == kColumnDecimal) != 0) sql_raise(kAccessErrFilterType);
}

namespace {

// Positions the node's index range at the state's key; with ends_at_key the
// range also ends at the first entry whose leading key part differs from
// the key's, before that entry's row is read.
StatusCode range_position(ParseNode* node, AccessState* state, int32_t key_length, bool ends_at_key = false) {
  state->next_read = 0;
  ByteSpan span{state->key, key_length};
  VdbKeySpec spec{&span, ends_at_key ? 1 : 0, 0};
  return node->table->ops->vdb_op_range_start(node->table, node->value, &spec, ends_at_key ? 1 : 0, 0);
}

// Whether the key built for an integer column is the whole leading part of
// the index: an entry of equal value holds the key's bytes there, and an
// entry of other bytes holds no row the comparison would take.
bool key_leads_index(const RowSetColumn& column, const IndexKeyList& index, int32_t key_length) {
  const KeyPartRef& part = index.parts[0];
  return is_integer_type(column.desc.type) && part.offset == 0 &&
         (part.length == 0 || part.length == column.desc.length) && key_length == column.desc.length;
}

// Whether a lookup of an integer column may end at its key's last entry: the
// column is the whole leading part of a type-7 index (key_leads_index).
bool lookup_ends_at_key(const ParseNode* node, const RowSetColumn& column, const IndexKeyList& index,
                        int32_t key_length) {
  return is_type7(node->table) && key_leads_index(column, index, key_length);
}

// Whether a read is accounted to statement: it times its fetches, or a
// timed fetch has started (fetch_clock_start and fetch_metric_update do
// nothing otherwise).
bool fetch_metric_active(const SqlStatement* statement) {
  return statement != nullptr && (statement->fetch_timing != 0 || statement->fetch_start != 0);
}

// The statement that owns the tree node is part of (the owner of the first
// scope above it that has one), or null.
SqlStatement* scope_owner(const ParseNode* node) {
  for (const ParseNode* at = node; at != nullptr; at = at->scope) {
    if (at->kind == NODE_ROOT || at->kind == NODE_QUERY || at->kind == NODE_DERIVED_TABLE) {
      const ScopeArea* area = scope_area(at);
      if (area != nullptr && area->owner != nullptr) return area->owner;
    }
    if (at->scope == at) break;
  }
  return nullptr;
}

// The statement the access works for (node_statement), looked up once per
// start of the access, not once per row; the tree's owner is looked for
// once.
SqlStatement* access_statement(ParseNode* node, AccessState* state) {
  if (state->statement_known == 0) {
    if (state->owner_known == 0) {
      state->owner = scope_owner(node);
      state->owner_known = 1;
    }
    state->statement = state->owner != nullptr ? state->owner : sql_current_statement();
    state->statement_known = 1;
  }
  return state->statement;
}

// Reads one record into the node's row by read (a callable taking the row
// buffer and returning the read's status); the fetch metric accounts the
// read when the statement times its fetches. A row read from the table is
// NULL where its stored bytes say so: the flags of the row set are cleared
// for each row read, so that none left by an earlier row (an UPDATE marks
// the columns it sets to NULL) is taken for this row's.
template <typename Read>
StatusCode table_read(ParseNode* node, Read read) {
  RowSet* rs = rowset_of(node);
  SqlStatement* statement = access_statement(node, state_of(rs));
  StatusCode s = 0;
  if (fetch_metric_active(statement)) {
    fetch_clock_start(statement);
    s = read(rs->row);
    fetch_metric_update(statement, s);
  } else {
    s = read(rs->row);
  }
  if (s == 0) rowset_clear_nulls(rs);
  return s;
}

// Reads the index's next row. Where the read before it saw that this one
// ends the range, it returns that status without a step, unless the fetch
// metric accounts the read (it then sees the step's status as made).
StatusCode table_read_index(ParseNode* node, RowId* id) {
  VdbTable* t = node->table;
  const int32_t index = node->value;
  AccessState* state = state_of(rowset_of(node));
  const StatusCode known = state->next_read;
  state->next_read = 0;
  if (known != 0 && state->statement_known != 0 && !fetch_metric_active(state->statement)) return known;
  const StatusCode s =
      table_read(node, [&](uint8_t* row) { return t->ops->vdb_op_next_record(t, index, 0, row, id); });
  if (s == 0) state->next_read = t->next_step_status;
  return s;
}

StatusCode table_read_sequential(ParseNode* node, int32_t restart, RowId* id) {
  VdbTable* t = node->table;
  return table_read(node, [&](uint8_t* row) { return t->ops->vdb_op_read_sequential(t, restart, row, id); });
}

// Evaluates a filter; 0 with *truth its outcome, or the filter's status.
StatusCode filter_truth(ParseNode* filter, bool* truth) {
  if (filter->evaluate == nullptr) sql_raise(kAccessErrFilterNode);
  const StatusCode s = filter->evaluate(filter);
  if (s != 0) return s;
  const TruthRecord* t = node_truth(filter);
  *truth = t != nullptr && t->truth == kSqlTruthTrue;
  return 0;
}

// The row just read, row id, tested by the filter: the filter's status, end
// when it is not TRUE, else 0 with the row identifier written.
StatusCode row_taken(ParseNode* node, ParseNode* filter, RowId id, StatusCode end) {
  bool truth = false;
  const StatusCode s = filter_truth(filter, &truth);
  if (s != 0) return s;
  if (!truth) return end;
  rowid_write(node, id);
  return 0;
}

// Reads the range's next row: the read's status, else row_taken's.
StatusCode range_row(ParseNode* node, ParseNode* filter, StatusCode end) {
  RowId id{};
  const StatusCode s = table_read_index(node, &id);
  return s != 0 ? s : row_taken(node, filter, id, end);
}

// Whether an access by the filter column = value may read its one row by key
// (by_key_row): the column is a binary integer and the whole key of an
// index over it alone, the index did not turn out to hold a key more than
// once (a type-7 index that carries the row identifier, an old-format index
// that allows equal keys), and the fetch metric, which times a range's reads
// as they are made, is off. An entry of equal bytes then holds the only row
// the equality may take, as the range from the key would find it first.
// by_key_layout is the part told by the filter and the row set alone, for a
// key of key_length bytes.
bool by_key_layout(const ParseNode* filter, const RowSet* rs, const RowSetColumn& column, int32_t index,
                   int32_t key_length) {
  if (filter->value != kSqlOpEqual || index < 1 || index > rs->index_count) return false;
  const IndexKeyList& list = rs->index_keys[index - 1];
  return column.desc.type == kColumnInteger && key_leads_index(column, list, key_length) && list.part_count == 1 &&
         list.key_length == column.desc.length;
}

// by_key_now is the part told at each start: the table did not turn out to
// read ranges only, and the fetch metric is off.
bool by_key_now(ParseNode* node, AccessState* state) {
  return state->lookup_by_range == 0 && !fetch_metric_active(access_statement(node, state));
}

bool by_key_possible(ParseNode* node, const ParseNode* filter, AccessState* state, const RowSetColumn& column,
                     int32_t index) {
  return by_key_layout(filter, rowset_of(node), column, index, state->key_length) && by_key_now(node, state);
}

// Works out a lookup's layout from its filter, the position of its column
// in its row set and the row set (AccessState): the index led by the column and how its key is built, raising as a
// lookup whose index has no key form for the column does (315: no index led
// by the column, or a key length outside the key area; 316 and 317: an
// integer or a real column longer than the key; 196: a column type without
// a key form).
void lookup_layout(const ParseNode* node, const ParseNode* filter, int32_t position, AccessState* state) {
  state->lookup_column = 0;
  const RowSet* rs = rowset_of(node);
  const RowSetColumn& column = rs->columns[position];
  const int32_t index = index_for_column(rs, position);
  if (index == 0) sql_raise(kAccessErrBadIndex);
  const IndexKeyList& list = rs->index_keys[index - 1];
  if (list.key_length <= 0 || list.key_length > kAccessKeyArea) sql_raise(kAccessErrBadIndex);
  const uint8_t type = column.desc.type;
  if (is_text_type(type)) {
    state->lookup_kind = kLookupText;
  } else if (is_integer_type(type)) {
    if (column.desc.length > list.key_length) sql_raise(kAccessErrIndexLen1);
    state->lookup_kind = kLookupInteger;
  } else if (is_real_type(type)) {
    if (list.key_length < column.desc.length) sql_raise(kAccessErrIndexLen3);
    state->lookup_kind = kLookupReal;
  } else {
    sql_raise(kAccessErrFilterType);
  }
  // Only an integer key is the column's length whatever the value: the
  // by-key read and the range's end at the key take no other.
  const bool integer = state->lookup_kind == kLookupInteger;
  state->lookup_index = index;
  state->lookup_one_key = integer && by_key_layout(filter, rs, column, index, column.desc.length) ? 1 : 0;
  state->lookup_ends_at_key = integer && lookup_ends_at_key(node, column, list, column.desc.length) ? 1 : 0;
  state->lookup_columns = rs->columns;
  state->lookup_indexes = rs->index_keys;
  state->lookup_column = position + 1;
}

// Whether the filter column = value, evaluated before (its operands bound),
// is decided by the two fields' bytes for the row in the buffer: both are
// binary integers of one length and signedness and the value is not NULL,
// so that they are equal exactly when their bytes are; *holds is the
// outcome. The filter is then not evaluated for the row (a join's lookup
// keyed on another table's column meets this for every row of that table).
bool filter_by_bytes(const ParseNode* filter, const RowSet* rs, const RowSetColumn& column, bool* holds) {
  if (filter->evaluate != execCompare || filter->value != kSqlOpEqual || filter->result == nullptr ||
      filter->right == nullptr)
    return false;
  const auto* value = static_cast<const RowSet*>(filter->right->result);
  if (value == nullptr || value->row == nullptr || rowset_column_count(value) < 1) return false;
  const RowSetColumn& v = value->columns[0];
  const int32_t n = column.desc.length;
  if (column.desc.type != kColumnInteger || v.desc.type != kColumnInteger || v.desc.length != n || n < 1 || n > 4 ||
      ((column.desc.flags ^ v.desc.flags) & kColumnFlagUnsigned) != 0 || v.null_flag != 0 || column.null_flag != 0 ||
      static_cast<int32_t>(v.desc.position) + n > value->row_length ||
      static_cast<int32_t>(column.desc.position) + n > rs->row_length)
    return false;
  *holds = get_be(rs->row + column.desc.position, n) == get_be(value->row + v.desc.position, n);
  return true;
}

// The one row of column = value read by the whole key of an index that
// holds a key once (vdb_read_by_key), tested by the filter as a range's
// row is (by the fields' bytes where they decide it, filter_by_bytes, with
// key_column the filter's column): the read's status, the filter's status,
// `missing` when no row has the key, kAccessEndRange when the filter is not
// TRUE, else 0 with the row identifier written. The next read returns
// `missing`: the status with which the range from the key mostly ends after
// that row. Where the table cannot read the key's row alone (an index that
// may hold the key more than once), the access reads a range from then on
// (*by_key false).
StatusCode by_key_row(ParseNode* node, ParseNode* filter, AccessState* state, StatusCode missing, bool* by_key,
                      const RowSetColumn* key_column = nullptr) {
  VdbTable* t = node->table;
  RowId id{};
  const StatusCode s = table_read(
      node, [&](uint8_t* row) { return vdb_read_by_key(t, node->value, state->key, state->key_length, row, &id); });
  *by_key = s != kVdbStatusNotSupported;
  if (!*by_key) {
    state->lookup_by_range = 1;
    return 0;
  }
  state->read_by_key = missing;
  if (s == kV7StatusRangeEnd || s == kOldStatusRangeEnd) return missing;
  if (s != 0) return s;
  bool holds = false;
  if (key_column != nullptr && filter_by_bytes(filter, rowset_of(node), *key_column, &holds)) {
    if (!holds) return kAccessEndRange;
    rowid_write(node, id);
    return 0;
  }
  return row_taken(node, filter, id, kAccessEndRange);
}

// Writes a text value's bytes into key as a range or a lookup positions on
// them, at most the column's length and room of them; their count. A value
// longer than its column (trailing blanks, or a text no row of the column
// can equal) positions on the column's bytes: its further bytes would land
// on the bytes that follow the column in the key (a further key part, or the
// row identifier a type-7 key ends with) and pass every entry of an equal
// value. The comparison then ends the range at the first entry that differs.
int32_t text_key_write(const RowSet* value, const RowSetColumn& column, uint8_t* key, int32_t room) {
  if (!is_text_type(value->columns[0].desc.type)) sql_raise(kAccessErrFilterNotChar);
  int32_t n = 0;
  const uint8_t* bytes = value_bytes(value, &n);
  n = std::min({n, static_cast<int32_t>(column.desc.length), room});
  std::memcpy(key, bytes, static_cast<size_t>(n));
  return n;
}

// Builds the key of a comparison as a range positions it: text as the value's
// bytes, at most the column's length of them; numbers over the column's
// length.
StatusCode comparison_key(ParseNode* node, ParseNode* comparison, AccessState* state) {
  RowSet* rs = rowset_of(node);
  const RowSetColumn& column = rs->columns[column_position(rs, comparison)];
  RowSet* value = nullptr;
  const StatusCode s = value_evaluate(comparison->right, &value);
  if (s != 0) return s;
  if (is_text_type(column.desc.type)) {
    state->key_length = text_key_write(value, column, state->key, kAccessKeyArea);
  } else if (is_integer_type(column.desc.type) || is_real_type(column.desc.type)) {
    if (column.desc.length > kAccessKeyArea) sql_raise(kAccessErrFilterType);
    number_key_write(comparison->right, column, state->key);
    state->key_length = column.desc.length;
  } else {
    sql_raise(kAccessErrFilterType);
  }
  state->key_built = 1;
  return 0;
}

// Builds the key of an AND chain (or a single comparison) in the key area.
StatusCode chain_key(ParseNode* node, ParseNode* chain, AccessState* state) {
  int32_t position = 0;
  ParseNode* at = chain;
  // An AND chain is at most as deep as the key area has bytes.
  for (int32_t depth = 0; at != nullptr && at->kind == NODE_AND; ++depth) {
    if (depth > kAccessKeyArea) sql_raise(kAccessErrFilterNode);
    const StatusCode s = index_key_part(node, at->right, state->key, &position, kAccessKeyArea);
    if (s != 0) return s;
    at = at->left;
  }
  if (at == nullptr) sql_raise(kAccessErrFilterNode);
  const StatusCode s = index_key_part(node, at, state->key, &position, kAccessKeyArea);
  if (s != 0) return s;
  state->key_length = position;
  state->key_built = 1;
  return 0;
}

// The alternative of an OR access's current node.
ParseNode* alternative_of(ParseNode* current) { return current->kind == NODE_OR ? current->right : current; }

// Whether the row in the buffer satisfies an alternative taken before the
// current one (those to the right of it in the chain): it was delivered then.
StatusCode taken_before(ParseNode* filter, ParseNode* current, bool* taken) {
  *taken = false;
  for (ParseNode* at = filter; at != nullptr && at != current && at->kind == NODE_OR; at = at->left) {
    bool truth = false;
    const StatusCode s = filter_truth(at->right, &truth);
    if (s != 0) return s;
    if (truth) {
      *taken = true;
      return 0;
    }
  }
  return 0;
}

enum class OrKind { kKeys, kRanges };

StatusCode or_access(ParseNode* node, OrKind kind) {
  const bool starting = access_begin(node);
  ParseNode* filter = static_cast<ParseNode*>(node->work);
  if (filter == nullptr || filter->kind != NODE_OR) sql_raise(kAccessErrFilterNode);
  RowSet* rs = rowset_of(node);
  AccessState* state = state_of(rs);
  if (starting) {
    filter_bind(filter, rs);
    state->current = filter;
    state->key_built = 0;
  } else if (state->current == nullptr) {
    sql_raise(kAccessErrNoOr);
  }
  const StatusCode end_last = kind == OrKind::kKeys ? kAccessEndOrKeys : kAccessEndOrRanges;
  const StatusCode end_row = kind == OrKind::kKeys ? kAccessEndOrKeysRow : kAccessEndOrRangesRow;
  // Each alternative is positioned once; the walk ends with the chain.
  for (;;) {
    if (state->key_built == 0) {
      ParseNode* alternative = alternative_of(state->current);
      StatusCode s = 0;
      if (kind == OrKind::kKeys) {
        if (alternative->kind != NODE_COMPARE) sql_raise(kAccessErrFilterNode);
        node->value = index_for_column(rs, column_position(rs, alternative));
        s = comparison_key(node, alternative, state);
      } else {
        node->value = alternative->value + 1;
        s = chain_key(node, alternative, state);
      }
      if (s != 0) return s;
      s = range_position(node, state, state->key_length);
      if (s != 0) return s;
    }
    RowId id{};
    StatusCode s = table_read_index(node, &id);
    bool next_alternative = false;
    if (status_is_end_of_data(s)) {
      next_alternative = true;
      if (state->current->kind != NODE_OR) {
        state->key_built = 0;
        return end_last;
      }
    } else if (s != 0) {
      return s;
    } else {
      bool truth = false;
      s = filter_truth(alternative_of(state->current), &truth);
      if (s != 0) return s;
      if (truth) {
        bool taken = false;
        s = taken_before(filter, state->current, &taken);
        if (s != 0) return s;
        if (taken) continue;  // delivered with an earlier alternative
        rowid_write(node, id);
        return 0;
      }
      if (state->current->kind != NODE_OR) {
        state->key_built = 0;
        return end_row;
      }
      next_alternative = true;
    }
    if (next_alternative) {
      state->current = state->current->left;
      state->key_built = 0;
      if (state->current == nullptr) sql_raise(kAccessErrNoOr);
    }
  }
}

// ---- Scans narrowed by IndexBounds ---------------------------------------------------------

// The bound's value as a 32-bit integer: false when it is NULL or no integer
// (a real or a text value leaves its side open).
bool bound_integer(ParseNode* value_node, int64_t* out, StatusCode* status) {
  RowSet* value = nullptr;
  *status = value_evaluate(value_node, &value);
  if (*status != 0) return false;
  const RowSetColumn& c = value->columns[0];
  if (c.null_flag != 0 || (c.desc.type != kColumnInteger && c.desc.type != kSqlTypeInternalInt)) return false;
  int32_t v = 0;
  if (convertToInt(value_node, 0, &v) == 0) return false;
  *out = v;
  return true;
}

// The bound's text bytes cut to length into key, the rest filled with fill;
// a NULL or non-text value fills the whole key.
StatusCode bound_text(ParseNode* value_node, int32_t length, uint8_t fill, uint8_t* key) {
  std::memset(key, fill, static_cast<size_t>(length));
  if (value_node == nullptr) return 0;
  RowSet* value = nullptr;
  const StatusCode s = value_evaluate(value_node, &value);
  if (s != 0) return s;
  const RowSetColumn& c = value->columns[0];
  if (c.null_flag != 0 || !is_text_type(c.desc.type)) return 0;
  int32_t n = 0;
  const uint8_t* bytes = value_bytes(value, &n);
  std::memcpy(key, bytes, static_cast<size_t>(n < length ? n : length));
  return 0;
}

// Builds the low key (in state->key) and the high key of the bounds and says
// how the scan reads (*read); the values' status.
StatusCode bounds_keys(const RowSet* rs, const IndexBounds& b, AccessState* state, BoundedRead* read) {
  *read = kBoundedWhole;
  const ColumnDesc& column = rs->columns[b.column].desc;
  const int32_t n = column.length;
  if (n <= 0 || n > kAccessKeyArea) return 0;
  state->key_length = n;
  if (is_text_type(column.type)) {
    StatusCode s = bound_text(b.low, n, 0x00, state->key);
    if (s == 0) s = bound_text(b.high, n, 0xFF, state->high);
    if (s == 0) *read = kBoundedIndex;
    return s;
  }
  if (column.type != kColumnInteger || n > 4) return 0;
  // What the column holds: 1 to 3 bytes an unsigned number, 4 bytes a
  // signed one (two's complement, so -1 has the highest key).
  int64_t low = n < 4 ? 0 : std::numeric_limits<int32_t>::min();
  int64_t high = n < 4 ? (int64_t{1} << (8 * n)) - 1 : std::numeric_limits<int32_t>::max();
  int64_t v = 0;
  StatusCode s = 0;
  if (b.low != nullptr && bound_integer(b.low, &v, &s) && v > low) low = v;
  if (s != 0) return s;
  if (b.high != nullptr && bound_integer(b.high, &v, &s) && v < high) high = v;
  if (s != 0) return s;
  if (low > high) {
    *read = kBoundedNone;
    return 0;
  }
  if (low < 0 && high >= 0) return 0;  // the keys of -1 and 0 lie at the two ends of the index
  put_be(state->key, static_cast<uint32_t>(low), n);
  put_be(state->high, static_cast<uint32_t>(high), n);
  *read = kBoundedIndex;
  return 0;
}

StatusCode bounded_scan(ParseNode* node, bool starting) {
  RowSet* rs = rowset_of(node);
  const IndexBounds& b = *rs->index_bounds;
  if (b.column < 0 || b.column >= rowset_column_count(rs)) sql_raise(kAccessErrFilterNode);
  AccessState* state = state_of(rs);
  RowId id{};
  if (starting) {
    BoundedRead read = kBoundedWhole;
    StatusCode s = bounds_keys(rs, b, state, &read);
    if (s != 0) return s;
    state->bounded = read;
    if (read == kBoundedWhole) {
      s = table_read_sequential(node, 1, &id);
      if (s != 0) return s;
      rowid_write(node, id);
      return 0;
    }
    if (read == kBoundedNone) return kAccessEndRange;
    node->value = b.index;
    s = range_position(node, state, state->key_length);
    if (s != 0) return s;
  }
  if (state->bounded == kBoundedNone) return kAccessEndRange;
  if (state->bounded == kBoundedWhole) {
    const StatusCode s = table_read_sequential(node, 0, &id);
    if (s != 0) return s;
    rowid_write(node, id);
    return 0;
  }
  const StatusCode s = table_read_index(node, &id);
  if (s != 0) return s;
  const ColumnDesc& column = rs->columns[b.column].desc;
  if (static_cast<int32_t>(column.position) + state->key_length > rs->row_length) sql_raise(kAccessErrFilterNode);
  if (std::memcmp(rs->row + column.position, state->high, static_cast<size_t>(state->key_length)) > 0)
    return kAccessEndRange;
  rowid_write(node, id);
  return 0;
}

}  // namespace

SqlStatement* node_statement(const ParseNode* node) {
  SqlStatement* owner = scope_owner(node);
  return owner != nullptr ? owner : sql_current_statement();
}

StatusCode index_key_part(ParseNode* node, ParseNode* comparison, uint8_t* key, int32_t* position, int32_t room) {
  if (comparison == nullptr || comparison->kind != NODE_COMPARE) sql_raise(kAccessErrFilterNode);
  RowSet* rs = rowset_of(node);
  const RowSetColumn& column = rs->columns[column_position(rs, comparison)];
  const int32_t length = column.desc.length;
  if (length < 0 || *position > room - length) sql_raise(kAccessErrFilterType);
  RowSet* value = nullptr;
  const StatusCode s = value_evaluate(comparison->right, &value);
  if (s != 0) return s;
  uint8_t* at = key + *position;
  if (is_text_type(column.desc.type)) {
    if (!is_text_type(value->columns[0].desc.type)) sql_raise(kAccessErrFilterNotChar);
    int32_t n = 0;
    const uint8_t* bytes = value_bytes(value, &n);
    if (n > length) n = length;
    std::memcpy(at, bytes, static_cast<size_t>(n));
    std::memset(at + n, ' ', static_cast<size_t>(length - n));
  } else if (is_integer_type(column.desc.type) || is_real_type(column.desc.type)) {
    number_key_write(comparison->right, column, at);
  } else {
    sql_raise(kAccessErrFilterType);
  }
  *position += length;
  return 0;
}

StatusCode execTable(ParseNode* node) {
  // A start restarts the scan from the first record (the restart flag).
  const bool starting = access_begin(node);
  if (rowset_of(node)->index_bounds != nullptr) return bounded_scan(node, starting);
  RowId id{};
  const StatusCode s = table_read_sequential(node, starting ? 1 : 0, &id);
  if (s != 0) return s;
  rowid_write(node, id);
  return 0;
}

bool table_count_rest(ParseNode* source, uint64_t* rest, StatusCode* end) {
  *rest = 0;
  *end = 0;
  if (source == nullptr || source->kind != NODE_FROM || source->evaluate != execFrom) return false;
  ParseNode* node = source->right;
  if (node != nullptr && node->kind == NODE_CORRELATION && node->evaluate == execCorrelation) node = node->left;
  if (node == nullptr || node->kind != NODE_TABLE_NAME || node->evaluate != execTable || node->work != nullptr ||
      node->binding == nullptr || node->table == nullptr)
    return false;
  const RowSet* rs = rowset_of(node);
  if (rs == nullptr || rs->index_bounds != nullptr) return false;
  SqlStatement* statement = node_statement(node);
  fetch_clock_start(statement);
  const StatusCode s = vdb_sequential_count(node->table, rest);
  if (s == kVdbStatusNotSupported) return false;
  // The rows counted are the rows the fetch metric would have counted.
  if (statement != nullptr && statement->fetch_start != 0) statement->fetch_rows += *rest;
  fetch_metric_update(statement, s);
  *end = s;
  return true;
}

StatusCode execTableRange(ParseNode* node) {
  const bool starting = access_begin(node);
  ParseNode* filter = static_cast<ParseNode*>(node->work);
  if (filter == nullptr || filter->kind != NODE_COMPARE) sql_raise(kAccessErrFilterNode);
  RowSet* rs = rowset_of(node);
  AccessState* state = state_of(rs);
  if (starting) {
    state->read_by_key = 0;
    filter_bind(filter, rs);
    if (state->key_built == 0) {
      node->value = index_for_column(rs, column_position(rs, filter));
      const StatusCode s = comparison_key(node, filter, state);
      if (s != 0) return s;
    }
    if (by_key_possible(node, filter, state, rs->columns[column_position(rs, filter)], node->value)) {
      bool by_key = false;
      const StatusCode s = by_key_row(node, filter, state, kAccessEndRange, &by_key);
      if (by_key) return s;
    }
    const StatusCode s = range_position(node, state, state->key_length);
    if (s != 0) return s;
  }
  if (state->read_by_key != 0) return state->read_by_key;
  return range_row(node, filter, kAccessEndRange);
}

StatusCode execTableLookup(ParseNode* node) {
  const bool starting = access_begin(node);
  ParseNode* filter = static_cast<ParseNode*>(node->work);
  if (filter == nullptr || filter->kind != NODE_COMPARE) sql_raise(kAccessErrFilterNode);
  RowSet* rs = rowset_of(node);
  AccessState* state = state_of(rs);
  if (starting) {
    state->read_by_key = 0;
    filter_bind(filter, rs);
    const bool laid_out =
        state->lookup_column != 0 && state->lookup_columns == rs->columns && state->lookup_indexes == rs->index_keys;
    const int32_t position = laid_out ? state->lookup_column - 1 : column_position(rs, filter);
    RowSet* value = nullptr;
    StatusCode s = value_evaluate(filter->right, &value);
    if (s != 0) return s;
    if (!laid_out) lookup_layout(node, filter, position, state);
    const RowSetColumn& column = rs->columns[position];
    node->value = state->lookup_index;
    // The key is positioned with the bytes built, never with the value's own
    // length: a value longer than the key (or an integer wider than its
    // column) would otherwise hand the index bytes that are no key.
    int32_t v = 0;
    if (state->lookup_kind == kLookupInteger && column.desc.length >= 1 && column.desc.length <= 4 &&
        stored_integer(value, &v)) {
      // The value as number_key_write reads it, straight from its field.
      put_be(state->key, static_cast<uint32_t>(v), column.desc.length);
      state->key_length = column.desc.length;
    } else {
      const int32_t key_length = rs->index_keys[state->lookup_index - 1].key_length;
      std::memset(state->key, 0, static_cast<size_t>(key_length));
      if (state->lookup_kind == kLookupText) {
        state->key_length = text_key_write(value, column, state->key, key_length);
      } else {
        number_key_write(filter->right, column, state->key);
        state->key_length = column.desc.length;
      }
    }
    state->key_built = 1;
    if (state->lookup_one_key != 0 && by_key_now(node, state)) {
      bool by_key = false;
      s = by_key_row(node, filter, state, kV7StatusRangeEnd, &by_key, &column);
      if (by_key) return s;
    }
    s = range_position(node, state, state->key_length, state->lookup_ends_at_key != 0);
    if (s != 0) return s;
  }
  if (state->read_by_key != 0) return state->read_by_key;
  // The positioning starts the range; the comparison ends it, as for a range
  // from a value, so that rows past the looked-up key are not delivered.
  return range_row(node, filter, kAccessEndRange);
}

StatusCode execTableAndRange(ParseNode* node) {
  const bool starting = access_begin(node);
  ParseNode* filter = static_cast<ParseNode*>(node->work);
  if (filter == nullptr || filter->kind != NODE_AND) sql_raise(kAccessErrFilterNode);
  RowSet* rs = rowset_of(node);
  AccessState* state = state_of(rs);
  if (starting) {
    filter_bind(filter, rs);
    if (state->key_built == 0) {
      const StatusCode s = chain_key(node, filter, state);
      if (s != 0) return s;
    }
    node->value = filter->value + 1;
    const StatusCode s = range_position(node, state, state->key_length);
    if (s != 0) return s;
  }
  return range_row(node, filter, kAccessEndAndRange);
}

StatusCode execTableOrKeys(ParseNode* node) { return or_access(node, OrKind::kKeys); }
StatusCode execTableOrRanges(ParseNode* node) { return or_access(node, OrKind::kRanges); }

StatusCode execCorrelation(ParseNode* node) {
  ParseNode* access = node->left;
  if (access == nullptr || access->evaluate == nullptr) sql_raise(kAccessErrCorrelation);
  if (access->kind == NODE_DERIVED_TABLE) {
    // A derived table has no row set before its query gives its first row
    // (it bears the correlation name). Started again itself, the
    // correlation starts the derived table again.
    if (node->binding == nullptr && node->result != nullptr) access->binding = nullptr;
    const StatusCode s = access->evaluate(access);
    node->binding = node;
    if (node->result == nullptr) node->result = access->result;
    return s;
  }
  if (node->binding == nullptr) {
    if (node->result == nullptr) sql_raise(kAccessErrCorrelation);
    access->binding = nullptr;
    const StatusCode s = access->evaluate(access);
    node->binding = access->binding;
    return s;
  }
  return access->evaluate(access);
}

// ---- The fetch metric ----------------------------------------------------------------------

namespace {
// The clock of the last emission. The statement record keeps no field for
// it; the engine runs one statement's fetches at a time.
uint64_t g_last_emission = 0;
}  // namespace

void fetch_clock_start(SqlStatement* statement) {
  if (statement == nullptr || statement->parse.root == nullptr || statement->fetch_timing == 0) return;
  statement->fetch_start = perf_counter_now();
}

void fetch_metric_update(SqlStatement* statement, StatusCode status) {
  if (statement == nullptr || statement->fetch_start == 0) return;
  if (status == 0) ++statement->fetch_rows;
  const uint64_t now = perf_counter_now();
  if (now == 0) return;
  if (now >= statement->fetch_start) statement->fetch_time += now - statement->fetch_start;
  if (status_module(status) != 2) {
    const PerfSettings* settings = perf_settings();
    if (settings == nullptr || settings->logperiod_us <= 0) return;
    if (now - g_last_emission <= static_cast<uint64_t>(settings->logperiod_us)) return;
  }
  sql_emit_fetch_metric(0, statement);
  g_last_emission = now;
}

}  // namespace vorn
