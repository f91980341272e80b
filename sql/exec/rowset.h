// Row sets and column values: the record through which every producing node
// of an execution tree publishes its values.
//
// A node that produces values (a table access, a column reference, an
// expression, an aggregate, a join, a sort, the query root) owns one RowSet
// as its result: the descriptors of its columns and one row buffer holding
// the current row. The node's evaluation fills the row buffer and sets the
// NULL flag of every column it writes; the node above reads them through the
// column entries. The row set of a table access is also the table entry of
// its query block: it carries the open table handle, the row count and the
// index key lists that the binder and the planner consult.
//
// Ownership: a row set is made by sql_colset_new on the list of the scope
// node current at that time (the scope's right field heads the list) and
// lives until the statement's tree is released, which walks those lists; or
// until rowset_free takes it off the current scope's list earlier. The
// grouping row set is never freed by rowset_free.
//
// Every allocation goes through xmalloc / xrealloc, which raise engine error
// 53 / 116 instead of returning null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/base/status.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

struct ParseNode;
struct VdbTable;
struct SortControl;  // the work-file control of a sorting or DISTINCT node

// Bytes of a column entry's leading-index list.
inline constexpr int kRowSetLeadingIndexes = 16;

// One column of a row set (a zero-filled entry per column).
struct RowSetColumn {
  struct RowSet* owner;  // the row set that holds the entry (set for table columns)
  // The column's descriptor. Its position and length always place the value
  // in this row set's row buffer, not in the record it came from.
  ColumnDesc desc;
  int32_t side;           // input of a two-input node: merge join 0 right, 1 left
  int32_t null_flag;      // non-zero while the current value is NULL
  int32_t source_column;  // position in the row set the column was copied from
  // For a table column: the 0-based numbers of the indexes whose leading key
  // column this is, in index order; the bytes after the last one stay 0.
  uint8_t leading_indexes[kRowSetLeadingIndexes];
  // Non-zero when the statement reads the column nowhere (columns_read_mark,
  // sql/bind/columns_read.h): a join's row need not carry its value.
  // Copied with the entry.
  uint16_t unread;
};

struct RowSet {
  RowSet* next;              // the following row set of its scope's list
  char* name;                // table access: the table name as written (own copy)
  char* correlation_name;    // a query block's own row set under a correlation node (borrowed text)
  RowSetColumn* columns;     // column_slots - 1 entries
  int32_t column_slots;      // columns + 1; 1 or less: no columns
  SortControl* sort_control; // sorting and DISTINCT nodes; null elsewhere
  VdbTable* table;           // table access: the open handle; null elsewhere
  RowSet* next_materialised; // sub-query row copies; cleared by a clone
  ParseNode* sort_node;      // table access: the ORDER BY node put above it for a merge join
  uint8_t* row;              // the row buffer, row_length bytes
  ParseNode* owner;          // the node that made the row set
  int32_t row_length;        // table access: record length + 6 (type 7) or + 4 (old formats)
  int32_t index_count;       // table access: the table's indexes
  int32_t row_count;         // table access: the rows the header gave when bound
  IndexKeyList* index_keys;  // table access: a copy of the handle's key lists, index_count of them
  // Buffers an access path or a node keeps with its row set, freed with it.
  uint8_t* key_buffer;
  void* first_item;
  // Table access: bounds on an index's leading column that narrow its scan
  // (struct IndexBounds, sql/exec/access.h), set by the planner; owned.
  struct IndexBounds* index_bounds;
  // Non-zero when row belongs to another row set and is not freed with this one.
  int32_t row_borrowed;
};

// The number of columns of a row set (0 when column_slots is 1 or less).
inline int32_t rowset_column_count(const RowSet* rs) { return rs->column_slots > 1 ? rs->column_slots - 1 : 0; }

// Column type codes the engine uses besides the stored ones of ColumnDesc:
// 11 internal day number, 12 internal 4-byte integer, 13 no value (the NULL
// literal, length 0).
inline constexpr uint8_t kSqlTypeInternalDate = kColumnComputed1;
inline constexpr uint8_t kSqlTypeInternalInt = kColumnComputed2;
inline constexpr uint8_t kSqlTypeNoValue = kColumnComputed3;
// Codes 21 and above are invalid everywhere.
inline constexpr int kSqlTypeCodes = 21;
// Entries of type_compat_masks (codes 0 to 21).
inline constexpr int kSqlTypeMaskEntries = 22;

// Bit t of entry s is set when a value of type t may stand where type s is
// expected.
extern const uint32_t type_compat_masks[kSqlTypeMaskEntries];

// The row set of the statement's GROUP BY sort node while a grouping is in
// force; null otherwise. Starting a parse clears it; rowset_free never frees
// it.
extern RowSet* sql_grouping_rowset;

// Engine errors of the row-set layer.
inline constexpr int kSqlErrCheckTypes = 4;         // "checkTypes unknown type"
inline constexpr int kSqlErrFreeTableMissing = 118; // "internal: free table not found"

// A zero-filled row set owned by owner, appended at the end of the current
// scope node's list (it heads the list when the list is empty). The caller
// fills the columns, column slots, row and row length. Raises 53.
RowSet* sql_colset_new(ParseNode* owner);

// Nothing for null or the grouping row set; otherwise releases the row set's
// contents, closes its table, takes it off the current scope's list (118 when
// it is not there) and frees it.
void rowset_free(RowSet* rs);

// Copies source into destination: the descriptor with its own copies of the
// two texts (the destination's old texts freed), then the side tag, NULL
// flag, source column, owner, leading-index list and the unread mark.
void rowset_column_copy(RowSetColumn* destination, const RowSetColumn* source);
// True when the column belongs to a table whose name or correlation name is
// qualifier (case-blind); false for a null qualifier or a column of no table.
bool rowset_column_owner_named(const RowSetColumn& column, const char* qualifier);

// The integer of column `column` of node's result row set when that column
// has an integer type (INTEGER, the internal day number or 4-byte integer)
// and its field lies inside the row: true with *out, the value
// convertToInt gives of it. False for any other column, *out unchanged;
// convertToInt then decides. The NULL flag is not looked at.
bool rowset_integer_value(const ParseNode* node, int32_t column, int32_t* out);

// Whether a column of this type holds its integer as a big-endian binary
// field (the types rowset_integer_value reads).
inline bool rowset_binary_integer(uint8_t type) {
  return type == kColumnInteger || type == kColumnComputed1 || type == kColumnComputed2;
}

// Clears the NULL flag of every column of rs.
inline void rowset_clear_nulls(RowSet* rs) {
  RowSetColumn* columns = rs->columns;
  const int32_t count = rowset_column_count(rs);
  for (int32_t i = 0; i < count; ++i) columns[i].null_flag = 0;
}

// Writes the NULL pattern of the entry's type at the start of buffer (the
// entry's length in bytes): one 0xFF byte for BIT and BOOL; zero bytes for
// CLOB, BLOB and TIMESTAMP; nothing for INTEGER, HEX and the internal integer
// (the NULL flag alone marks them); 0xFF bytes for every other type. Returns
// 1, or 0 (nothing written) for types 11, 13 and codes above 20.
int column_null_fill(uint8_t* buffer, const RowSetColumn* column);

// Whether the entry's field in row holds its type's stored NULL pattern; a
// binary integer (INTEGER, the internal integer) has none.
inline bool column_stored_null(const uint8_t* row, const RowSetColumn& column) {
  const uint8_t type = column.desc.type;
  return type != kColumnInteger && type != kSqlTypeInternalInt && field_is_null(row, &column.desc) != 0;
}

// Copies a value of length bytes (none for 0 or less); the common 4-byte
// value is one load and one store.
inline void column_value_copy(uint8_t* target, const uint8_t* value, int32_t length) {
  if (length == 4)
    std::memcpy(target, value, 4);
  else if (length > 0)
    std::memcpy(target, value, static_cast<size_t>(length));
}

// 1 when a value of type offered may stand where type expected is expected,
// else 0. Raises 4 when either code is 22 or more or expected accepts nothing.
int checkTypes(int32_t expected, int32_t offered);

// be_read (runtime/base/sqlsvc.h) assembles 1 to 4 big-endian bytes into an
// unsigned number; a 4-byte field held in a signed 32-bit variable gives the
// signed value, shorter fields are not sign-extended.

// Stores the low n bytes (1 to 4) of value at bytes, most significant first.
void be_write(void* bytes, uint32_t value, int n);

// True when the status is an end of the rows: module 2 or 36.
inline bool status_is_end_of_data(StatusCode status) {
  const uint32_t module = status_module(status);
  return module == 2 || module == 36;
}

// ---- Release helpers of the statement layer ---------------------------------------

// Frees a row set's name, column entries (with their texts), key buffer,
// first item and sort control (each open work file closed, each buffer
// freed); with close also closes and frees its table handle.
void sql_release_table_entry(RowSet* rs, int close);
// Takes rs off the current scope node's list; raises 118 when it is not there.
void sql_unlink_table_entry(RowSet* rs);
// Frees count column entries with their two texts, then the array.
void sql_free_column_entries(RowSetColumn* entries, int32_t count);
// Releases and frees a whole list of row sets (closing their tables when
// close_tables is set), without touching any scope.
void rowset_list_free(RowSet* list, int close_tables);
// Takes off the current scope's list, releases (closing tables) and frees
// every row set whose table is handle.
void sql_release_handle_entries(VdbTable* handle);
// Takes off the current scope's list, releases and frees every row set that
// node owns.
void sql_release_owned_entries(const ParseNode* node);

// How a sort control is released (work files closed, buffers freed). The
// sorting module registers its routine; until then a control is freed as
// one block. Returns the routine installed before.
using SortControlReleaseFn = void (*)(SortControl* control);
SortControlReleaseFn rowset_set_sort_release(SortControlReleaseFn fn);

}  // namespace vorn
