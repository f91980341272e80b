// The checks before the index statements: key parts resolved against the
// table's columns, the slot of the new index, the key length, the table's
// binding with the user's rights, and the header lock taken for the change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_index.h"
#include "sql/ddl/noise_words.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/space/vdb_tablespace.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

namespace {

enum : int {
  kErrLockIndex7 = 50,
  kErrLockIndexOld = 51,
  kErrLockWordIndex = 52,
  kErrColumnNotFound = 72,
  kErrSubstrRange = 73,
  kErrSubstrType = 74,
  kErrLoadDictionary = 77,
  kErrTableOpen = 82,
  kErrCatalogueUpdate = 84,
  kErrOpenRights = 85,
  kErrOpenNotFound = 86,
  kErrIndexNumber = 189,
  kErrIndexUnique = 190,
  kErrIndexExists = 191,
  kErrKeyTooLong = 192,
  kErrOccursIndex = 330,
  kErrIndexSegments = 459,
  kErrNoUpdateRight = 533,
  kErrNoiseFile = 534,
  kErrOldFormat = 536,
  kErrOrderIndex = 537,
  kErrWordColumnType = 541,
  kErrNoCatalogue = 616,
  kErrReopen = 671,
};

constexpr int32_t kKeyLengthLimit = 200;
constexpr int32_t kKeyPartsLimit = 16;
constexpr size_t kOccurrenceNameSize = 65;  // 64 characters and the NUL
// The partition a table is opened with by path without a database.
constexpr int32_t kUtilityPartition = 32766;

bool is_character(uint8_t type) { return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar; }

// The column bytes a resolved part refers to before any SUBSTRING: the
// element of an array column for a subscripted part, else the column.
KeySpan column_span(const KeyPart* k) {
  const ColumnDesc* c = k->column;
  if (c->occurs > 1 && k->subscript > 0) {
    const int32_t element = c->length / c->occurs;
    return {static_cast<int32_t>(c->position) + (k->subscript - 1) * element + 1, element};
  }
  return {static_cast<int32_t>(c->position) + 1, c->length};
}

DefinitionContext* definition_of(ParseNode* node) { return static_cast<DefinitionContext*>(node->work); }

VdbDatabase* cursor_database(SqlCursor* cursor) {
  if (cursor == nullptr) return nullptr;
  if (cursor->statement != nullptr && cursor->statement->database != nullptr) return cursor->statement->database;
  return cursor->connection != nullptr ? cursor->connection->database : nullptr;
}

// The write flag of the table's catalogue entry; 0 when there is none.
char catalogue_write_flag(VdbDatabase* db, const char* name) {
  RowId id{};
  if (db->catalogue->format == kVdbFormat7) {
    uint8_t row[kCat7RowSize];
    return vdb7_catalogue_read(db, name, row, 0, &id) == kStatusOk ? static_cast<char>(row[kCat7WriteFlag]) : 0;
  }
  uint8_t entry[kOldCatEntrySize];
  return vdb_old_catalogue_read(db, name, entry, 0, &id) == kStatusOk ? static_cast<char>(entry[kOldCatWriteFlag])
                                                                        : 0;
}

[[noreturn]] void raise_open_failure(StatusCode status, const char* name) {
  ddl_raise_if_open_elsewhere(status, name);
  switch (status_module(status)) {
    case 8: sql_throw(kErrCatalogueUpdate, name);
    case 0x19: sql_throw(kErrOpenRights, name);
    case 1: sql_throw(kErrOpenNotFound, name);
    default: sql_throw(kErrTableOpen, name);
  }
}

void handle_close_free(VdbTable* t) {
  if (t == nullptr) return;
  if (t->ops != nullptr && (t->state & kVdbStateOpen) != 0) t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// Opens a new handle of db on name in mode; null and the status on failure
// (the handle freed).
VdbTable* open_in_mode(VdbDatabase* db, const char* name, char mode, StatusCode* status) {
  VdbTable* t = nullptr;
  *status = vdb_table_new(db, &t);
  if (*status != kStatusOk) return nullptr;
  *status = db->catalogue_ops->catalogue_op_open(t, name, mode, 0);
  if (*status == kStatusOk && t->format == kVdbFormat7) *status = vdb7_ensure_header(t);
  if (*status != kStatusOk) {
    handle_close_free(t);
    return nullptr;
  }
  return t;
}

// The columns of a handle of either format, with the row id's column, which
// the row-id key part of an upgraded non-unique type-7 index names (a handle
// whose columns were loaded at its open gets it added).
void load_columns(VdbTable* t, const char* name) {
  if (t->column_count != 0 && (t->format != kVdbFormat7 || (t->column_flags & kColumnsRowidAdded))) return;
  const StatusCode s = t->ops->vdb_op_load_schema(t, 1);
  if (s != kStatusOk) {
    (void)name;
    sql_raise(kErrLoadDictionary);
  }
}

// Binds the index node's table; the handle is kept on the node, so that the
// node's release closes it whatever happens next.
VdbTable* bind_table(SqlCursor* cursor, ParseNode* node, int exclusive) {
  if (node->table != nullptr) return node->table;
  VdbDatabase* db = cursor_database(cursor);
  node->table = ddl_index_table_open(db, static_cast<const char*>(node->right_block), exclusive);
  return node->table;
}

int part_length_add(void* user, const KeyPart*, KeySpan span, int32_t) {
  *static_cast<int32_t*>(user) += span.length;
  return 0;
}

// Resolves and sums a key list as the index checks do: the key errors and
// 192 are raised with the failing column's name. Returns the total.
int32_t checked_key_length(const VdbTable* t, KeyChain* keys) {
  int32_t total = 0;
  const char* failing = nullptr;
  if (const int e = index_key_walk(t, keys, nullptr, nullptr, 1, &total, &failing); e != 0) sql_throw(e, failing);
  if (key_length_check(total) != 0) {
    // The part that takes the key beyond its limit names the failure.
    int32_t sum = 0;
    for (const KeyPart* k = keys->first; k != nullptr; k = k->next) {
      sum += key_part_span(k).length;
      if (sum > kKeyLengthLimit) sql_throw(kErrKeyTooLong, k->name);
    }
    sql_throw(kErrKeyTooLong, nullptr);
  }
  return total;
}

// A ROWID key part, ascending, at the end of the index's keys.
void rowid_part_add(DefinitionContext* c) {
  auto* k = static_cast<KeyPart*>(xmalloc(sizeof(KeyPart)));
  std::memset(k, 0, sizeof *k);
  k->name = xstrdup("ROWID");
  if (c->keys.last != nullptr)
    c->keys.last->next = k;
  else
    c->keys.first = k;
  c->keys.last = k;
}

}  // namespace

// ---- Key parts ----------------------------------------------------------------------------

KeySpan key_part_span(const KeyPart* k) {
  const KeySpan column = column_span(k);
  if (!k->substring) return column;
  const int32_t offset = k->offset == 0 ? 1 : k->offset;
  const int32_t start = column.start - 1 + offset + (offset < 0 ? column.length : 0);
  const int32_t length = k->substring_length != 0 ? k->substring_length : column.start + column.length - start;
  return {start, length};
}

char* occurrence_column_name(const VdbTable*, char* buffer, size_t size, const char* name, int32_t subscript) {
  if (size == 0) return buffer;
  char suffix[kElementSuffixWidth + 1];
  element_number_text(suffix, subscript);
  std::snprintf(buffer, size, "%s%s", name, suffix);
  return buffer;
}

int list_find(void* context, KeyPart* first, ListFindFn callback, void* user, KeyPart** out) {
  int result = 0;
  KeyPart* k = first;
  for (; k != nullptr; k = k->next) {
    result = callback(context, k, user);
    if (result != 0) break;
  }
  if (out != nullptr) *out = k;
  return result;
}

int key_part_substr_check(KeyPart* k) {
  if (k->offset == 0) k->offset = 1;
  const uint8_t type = k->column->type;
  if (!is_character(type) && type != kColumnHex) return kErrSubstrType;
  const int32_t length = column_span(k).length;
  const int32_t magnitude = std::abs(k->offset);
  if (length < magnitude) return kErrSubstrRange;
  if (k->substring_length < 0 || k->substring_length > length - magnitude + 1) return kErrSubstrRange;
  return 0;
}

int occurs_parts_expand(KeyPart** link) {
  KeyPart* part = *link;
  if (!is_character(part->column->type)) return kErrOccursIndex;
  const int32_t count = part->column->occurs;
  KeyPart* after = part->next;
  KeyPart** tail = link;
  for (int32_t i = 1; i <= count; ++i) {
    auto* copy = static_cast<KeyPart*>(xmalloc(sizeof(KeyPart)));
    *copy = *part;
    copy->name = xstrdup(part->name);
    copy->subscript = i;
    copy->resolved = 0;
    copy->column = nullptr;
    copy->column_number = 0;
    *tail = copy;
    tail = &copy->next;
  }
  *tail = after;
  xfree(part->name);
  xfree(part);
  return 0;
}

int index_key_resolve(const VdbTable* t, KeyChain* parts, int expand, const char** failing) {
  int32_t count = 0;
  int error = 0;
  KeyPart** link = &parts->first;
  while (*link != nullptr) {
    KeyPart* k = *link;
    const ColumnDesc* column = nullptr;
    if (k->subscript != 0 && !k->resolved) {
      char name[kOccurrenceNameSize];
      column = column_find(t, occurrence_column_name(t, name, sizeof name, k->name, k->subscript));
      if (column != nullptr) {
        k->subscript = 0;  // the occurrence is a column of its own
      } else {
        // An array column: the part covers one element.
        column = column_find(t, k->name);
        if (column != nullptr && (column->occurs < 2 || k->subscript < 0 || k->subscript > column->occurs))
          column = nullptr;
      }
    } else {
      column = column_find(t, k->name);
    }
    if (column == nullptr) {
      error = kErrColumnNotFound;
      break;
    }
    k->column = column;
    k->column_number = static_cast<int32_t>(column - t->columns) + 1;
    if (!expand || k->subscript != 0 || column->occurs < 2) {
      k->resolved = 1;
      if (k->substring) {
        if ((error = key_part_substr_check(k)) != 0) break;
      }
      if (++count > kKeyPartsLimit) {
        error = kErrIndexSegments;
        break;
      }
      link = &k->next;
      continue;
    }
    if (k->substring) {
      error = kErrSubstrRange;
      break;
    }
    if ((error = occurs_parts_expand(link)) != 0) break;
    // The copies are resolved next, each by its occurrence.
  }
  if (error != 0 && failing != nullptr) *failing = (*link)->name;
  parts->last = nullptr;
  for (KeyPart* k = parts->first; k != nullptr; k = k->next) parts->last = k;
  return error;
}

int index_key_walk(const VdbTable* t, KeyChain* parts, KeyPartFn each_part, void* user, int expand, int32_t* total,
                   const char** failing) {
  if (const int e = index_key_resolve(t, parts, expand, failing); e != 0) return e;
  int32_t sum = 0;
  int32_t number = 0;
  for (const KeyPart* k = parts->first; k != nullptr; k = k->next, ++number) {
    const KeySpan span = key_part_span(k);
    part_length_add(&sum, k, span, number);
    if (each_part != nullptr) {
      if (const int e = each_part(user, k, span, number); e != 0) {
        if (failing != nullptr) *failing = k->name;
        return e;
      }
    }
  }
  if (total != nullptr) *total = sum;
  return 0;
}

StatusCode index_key_status(const VdbTable* t, KeyChain* parts, int expand, const char** failing) {
  switch (index_key_resolve(t, parts, expand, failing)) {
    case 0: return 0;
    case kErrColumnNotFound: return 0x36003E;
    case kErrSubstrRange: return 0x36003F;
    case kErrOccursIndex: return 0x360041;
    case kErrIndexSegments: return 0x360040;
    default: return 0x36003D;
  }
}

int key_length_check(int32_t total) { return total > kKeyLengthLimit ? kErrKeyTooLong : 0; }

int word_column_type_check(const KeyPart* k) {
  switch (k->column->type) {
    case kColumnChar: case kColumnNumber: case kColumnInteger: case kColumnDecimal: case kColumnLongChar:
    case kColumnVarchar:
      return 0;
    default:
      return kErrWordColumnType;
  }
}

// ---- Binding and rights -------------------------------------------------------------------

VdbTable* ddl_index_table_open(VdbDatabase* db, const char* name, int exclusive) {
  if (db == nullptr || db->no_catalogue || db->catalogue == nullptr || db->catalogue_ops == nullptr)
    sql_raise(kErrNoCatalogue);
  if (name == nullptr) sql_raise(kErrTableOpen);
  // An exclusive bind asks for more than a writing one, never for more than
  // the catalogue entry and the database allow.
  char letter = catalogue_write_flag(db, name) == 'Y' && db->update_allowed ? (exclusive ? 'X' : 'W') : 'R';
  if (letter != 'R' && ddl_table_level(db, name) < kDdlLevelWrite) letter = 'R';
  StatusCode status = 0;
  VdbTable* t = open_in_mode(db, name, letter, &status);
  if (t == nullptr && letter == 'W') t = open_in_mode(db, name, 'R', &status);
  if (t == nullptr) raise_open_failure(status, name);
  return t;
}

void ddl_index_rights_check(const VdbTable* t) {
  if (t->mode == 'R' || t->mode == 'r') sql_throw(kErrNoUpdateRight, t->table_name);
}

void ddl_index_header_lock(VdbTable* t, int error) {
  const StatusCode locked = t->format == kVdbFormat7 ? vdb7_lock_header(t) : vdb_old_lock_header(t);
  if (locked != kStatusOk) sql_raise(error);
  if (t->ops->vdb_op_load_header(t, 1, 0) != kStatusOk) ddl_index_header_refuse(t, error);
}

void ddl_index_header_refuse(VdbTable* t, int error) {
  t->ops->vdb_op_end_update(t, kStatusOk);
  sql_raise(error);
}

void ddl_index_table_release(ParseNode* node) {
  handle_close_free(node->table);
  node->table = nullptr;
}

// ---- CREATE INDEX -------------------------------------------------------------------------

namespace {

// Whether index n (1-based) may be made in the handle's header as it stands:
// 0, 189 beyond the next free number, 191 for a slot in use.
int index_slot_error(const VdbTable* t, int32_t n) {
  if (t->format == kVdbFormat7) {
    const int32_t count = t->header[kV7IndexCount];
    if (n - 1 > count) return kErrIndexNumber;
    if (n - 1 < count && t->header[kV7IndexDescs + (n - 1) * kV7IndexDescSize + kV7DescKeyLength] != 0)
      return kErrIndexExists;
    return 0;
  }
  const uint32_t desc_size = (*t->old_layout)[kOldLayDescSize];
  const uint32_t max_indexes = desc_size == kOld6DescSize ? kOld6MaxIndexes : kOld25MaxIndexes;
  const int32_t count = t->old_header[kOldIndexCount];
  if (n - 1 > count || static_cast<uint32_t>(n) > max_indexes) return kErrIndexNumber;
  const uint8_t* d = t->old_header + kOldDescriptors + static_cast<uint32_t>(n - 1) * desc_size;
  if (n - 1 < count && d[kOldDescKeyLength] != 0) return kErrIndexExists;
  return 0;
}

// The slot check on the header as opened, the key, then the header lock and
// the slot check again on the header read under it.
int32_t index_check_slot_key_lock(VdbTable* t, DefinitionContext* c, int lock_error) {
  const int32_t n = c->count;
  if (const int e = index_slot_error(t, n); e != 0) sql_raise(e);
  c->reclen = checked_key_length(t, &c->keys);
  ddl_index_header_lock(t, lock_error);
  if (const int e = index_slot_error(t, n); e != 0) ddl_index_header_refuse(t, e);
  if (t->format != kVdbFormat7)
    t->index_desc = t->old_header + kOldDescriptors + static_cast<uint32_t>(n - 1) * (*t->old_layout)[kOldLayDescSize];
  return 23;
}

}  // namespace

int32_t index_check_t7(ParseNode* node) {
  VdbTable* t = node->table;
  DefinitionContext* c = definition_of(node);
  if (c->duplicates == 1 || c->duplicates == 3) {
    if (!ddl_upgrade_switch) sql_raise(kErrIndexUnique);
    c->duplicates = 0;
    rowid_part_add(c);
  }
  return index_check_slot_key_lock(t, c, kErrLockIndex7);
}

int32_t ddl_check_create_index(SqlCursor* cursor, ParseNode* node, const char* path, int utility) {
  VdbTable* t = nullptr;
  if (!ddl_file_mode && !utility) {
    t = bind_table(cursor, node, 0);
  } else {
    VdbDatabase* db = cursor_database(cursor);
    StatusCode s = vdb_table_new(db, &t);
    if (s != kStatusOk) sql_raise(kErrReopen);
    node->table = t;
    s = vdb_table_open(t, 'W', path, db != nullptr ? db->partition : kUtilityPartition, 0, 0);
    if (s == kStatusOk && t->format == kVdbFormat7) s = vdb7_ensure_header(t);
    if (s != kStatusOk) sql_raise(kErrReopen);
  }
  ddl_index_rights_check(t);
  load_columns(t, static_cast<const char*>(node->right_block));
  if (t->format == kVdbFormat7) return index_check_t7(node);
  return index_check_slot_key_lock(t, definition_of(node), kErrLockIndexOld);
}

int32_t ddl_prepare_index(SqlCursor* cursor, ParseNode* node, const char* path) {
  return ddl_check_create_index(cursor, node, path, 0);
}

// ---- CREATE WORD INDEX --------------------------------------------------------------------

namespace {

// Whether word index w (1-based) may be made in the handle's header as it
// stands, ordered by index m (0: by its own key list): 0, 189 beyond the
// next free number, 191 for an entry in use, 537 for an ordering index that
// is not there.
int word_index_slot_error(const VdbTable* t, int32_t w, int32_t m) {
  const int32_t count = t->header[kV7WordIndexCount];
  if (w - 1 > count) return kErrIndexNumber;
  if (w - 1 < count && t->header[kV7WordEntries + (w - 1) * kV7WordEntrySize + kV7WordWidthFlags] > kV7WordInUseAbove)
    return kErrIndexExists;
  if (m != 0 && (m - 1 >= t->header[kV7IndexCount] ||
                 t->header[kV7IndexDescs + (m - 1) * kV7IndexDescSize + kV7DescKeyLength] == 0))
    return kErrOrderIndex;
  return 0;
}

}  // namespace

int32_t ddl_check_create_word_index(SqlCursor* cursor, ParseNode* node) {
  VdbTable* t = bind_table(cursor, node, 0);
  if (t->format != kVdbFormat7) sql_raise(kErrOldFormat);
  ddl_index_rights_check(t);
  load_columns(t, static_cast<const char*>(node->right_block));
  DefinitionContext* c = definition_of(node);
  const int32_t w = c->extent;
  const int32_t m = c->rows;
  if (const int e = word_index_slot_error(t, w, m); e != 0) sql_raise(e);
  if (m == 0) checked_key_length(t, &c->order_keys);
  const char* failing = nullptr;
  if (const int e = index_key_resolve(t, &c->keys, 0, &failing); e != 0) sql_throw(e, failing);
  for (const KeyPart* k = c->keys.first; k != nullptr; k = k->next) {
    if (word_column_type_check(k) != 0) sql_throw(kErrWordColumnType, k->name);
  }
  if (c->noise_file != nullptr && c->noise_file[0] != '\0') {
    NoiseWordList include{}, exclude{};
    char* replace = nullptr;
    int32_t pairs = 0;
    const StatusCode s = noise_words_load(c->noise_file, &include, &exclude, &replace, &pairs);
    noise_word_list_free(&include);
    noise_word_list_free(&exclude);
    heap_free(replace);
    if (s != 0) sql_raise(kErrNoiseFile);
  }
  ddl_index_header_lock(t, kErrLockWordIndex);
  if (const int e = word_index_slot_error(t, w, m); e != 0) ddl_index_header_refuse(t, e);
  // The next free number: the count grows in the header buffer, which the
  // execution writes.
  if (w - 1 == t->header[kV7WordIndexCount]) t->header[kV7WordIndexCount] = static_cast<uint8_t>(w);
  return 24;
}

}  // namespace vorn
