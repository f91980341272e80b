// Dictionary tables and texts of old-format tables (see vdb_dict_rows.h).
//
// Each row becomes one dictionary entry (DictRecord) and goes through the
// column builder of the stored-schema loader (schema_entry_columns), so a
// row and a stored entry with the same fields make the same columns. The two
// row layouts differ only in how a row is turned into an entry and in the
// few rules of RowLayout.
#include "storage/catalog/vdb_dict_rows.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/catalog/vdb_dict_layout.h"
#include "storage/catalog/vdb_old_schema.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_load.h"

namespace vorn {
namespace {

constexpr uint32_t kEndModule = 2;
constexpr uint8_t kMostDecimals = 8;  // a DECIMAL with this many decimals or more makes no column
constexpr uint32_t kMostDigits = 255;
// dict_numeric_size reads a picture from the member's third character.
constexpr uint32_t kPictureSkip = 2;

// How one row layout is read.
struct RowLayout {
  int32_t index;
  uint32_t read;   // bytes of a row read
  int32_t growth;  // descriptors added when the array is full
  StatusCode occurs_exceeded;
  StatusCode name_memory;
  StatusCode title_memory;
  // The entry and the column kind of a row; false when it makes no column.
  bool (*entry)(const VdbTable* dict, const uint8_t* row, int mode, DictRecord* d, ColumnDesc* proto);
  // The naming mode schema_entry_columns applies (the row reader may have
  // chosen the name already).
  int (*entry_mode)(int mode);
};

// A blank-padded field as a text of at most width characters, trailing
// blanks removed, into out (width + 1 bytes).
void field_text(const uint8_t* bytes, uint32_t width, char* out) {
  uint32_t n = width;
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  std::memcpy(out, bytes, n);
  out[n] = '\0';
}

void entry_place(const uint8_t* position, const uint8_t* length, DictRecord* d) {
  std::memcpy(d->dr_position, position, 3);
  std::memcpy(d->dr_length, length, 3);
}

// Position (0-based) and element length of the entry into proto.
void proto_place(const DictRecord& d, uint32_t length, ColumnDesc* proto) {
  proto->position = static_cast<uint16_t>(get_be(d.dr_position, 3) - 1);
  proto->length = static_cast<int16_t>(length);
}

bool field_row_entry(const VdbTable* dict, const uint8_t* row, int /*mode*/, DictRecord* d, ColumnDesc* proto) {
  const uint8_t first = row[kDictRowName];
  if (first == '$' || first == '@') return false;
  if (row[kDictRowLevel] > dict->permission) return false;
  field_text(row + kDictRowName, kDictRowNameWidth, d->dr_name);
  d->dr_type = static_cast<char>(row[kDictRowType]);
  entry_place(row + kDictRowPosition, row + kDictRowLength, d);
  std::memcpy(d->dr_picture + kPictureSkip, row + kDictRowPicture, kDictRowPictureWidth);
  d->dr_validate_kind = static_cast<char>(row[kDictRowCheckKind]);
  std::memcpy(d->dr_validate_list, row + kDictRowCheckList, kDictRowCheckListWidth);
  d->dr_priority[2] = static_cast<char>(row[kDictRowLevel]);
  field_text(row + kDictRowTitle, kDictRowTitleWidth, d->dr_title);
  std::memcpy(d->dr_occurs, row + kDictRowOccurs, kDictRowOccursWidth);
  const uint32_t length = get_be(d->dr_length, 3) & 0xFFFF;
  if (!schema_column_kind(*d, false, length, proto)) return false;
  proto_place(*d, length, proto);
  return true;
}

int field_row_mode(int mode) { return mode; }

bool short_row_entry(const VdbTable* /*dict*/, const uint8_t* row, int mode, DictRecord* d, ColumnDesc* proto) {
  field_text(row + kDictShortTitle, kDictShortTitleWidth, d->dr_title);
  if (mode != 0) {
    std::memcpy(d->dr_name, d->dr_title, sizeof d->dr_title);
  } else {
    field_text(row + kDictShortName, kDictShortNameWidth, d->dr_name);
  }
  d->dr_type = static_cast<char>(row[kDictShortType]);
  entry_place(row + kDictShortPosition, row + kDictShortLengthField, d);
  std::memcpy(d->dr_occurs, row + kDictShortOccurs, kDictShortOccursWidth);
  uint32_t length = get_be(d->dr_length, 3) & 0xFFFF;
  switch (d->dr_type) {
    case 'B':
    case 'S':
    case 'C':
    case 'D':
    case 'J':
    case 'T':
    case 'V':
      // The short layout has no check list: a one-character "C" stays CHAR.
      if (!schema_column_kind(*d, false, length, proto)) return false;
      if (proto->type == kColumnLongChar) length = std::min<uint32_t>(length, kDictShortLongest);
      break;
    case 'I': {
      const uint8_t decimals = row[kDictShortDecimals];
      const bool is_signed = row[kDictShortSign] != 0;
      uint32_t digits = 2 * length;
      if (is_signed && digits > 0) --digits;
      if (digits == 0 || decimals >= kMostDecimals) return false;
      proto->type = kColumnDecimal;
      proto->flags = kColumnFlagDescribed | (is_signed ? 0 : kColumnFlagUnsigned);
      proto->precision = static_cast<uint8_t>(std::min(digits, kMostDigits));
      proto->scale = decimals;
      break;
    }
    default:
      return false;
  }
  proto_place(*d, length, proto);
  return true;
}

// The short reader has put the title or the short name into the entry's
// name: the column takes it as it stands.
int short_row_mode(int /*mode*/) { return kNameModeStored; }

const RowLayout kFieldRows = {
    .index = kDictRowIndex,
    .read = kDictRowSize,
    .growth = kDictRowGrowth,
    .occurs_exceeded = kDictStatusOccursExceeded,
    .name_memory = kDictStatusNameMemory,
    .title_memory = kDictStatusTitleMemory,
    .entry = field_row_entry,
    .entry_mode = field_row_mode,
};
const RowLayout kShortRows = {
    .index = kDictShortIndex,
    .read = kDictShortRead,
    .growth = kDictShortGrowth,
    .occurs_exceeded = kStatusOk,  // too many element columns end the rows with success
    .name_memory = kDictStatusShortNameMemory,
    .title_memory = kDictStatusShortTitleMemory,
    .entry = short_row_entry,
    .entry_mode = short_row_mode,
};

// The naming mode of the dictionary's owning database; 0 without one.
int owning_name_mode(const VdbTable* dict) {
  const VdbDatabase* db = vdb_table_database(dict);
  return db != nullptr && db->short_name_on ? db->short_name_setting : kNameModeStored;
}

// Makes room for needed more columns, growing the array by the layout's
// step while it is too small. False when a growth fails.
bool make_room(VdbTable* dict, int32_t* capacity, uint32_t needed, int32_t growth) {
  while (uint32_t{dict->column_count} + needed > static_cast<uint32_t>(*capacity)) {
    if (colmeta_grow(dict, *capacity + growth - dict->column_count) != kStatusOk) return false;
    *capacity += growth;
  }
  return true;
}

StatusCode rows_read(VdbTable* dict, int32_t* capacity, const RowLayout& layout) {
  column_hash_init(dict);
  const int mode = owning_name_mode(dict);
  StatusCode s = dict->ops->vdb_op_index_first(dict, layout.index);
  if (s != kStatusOk) return s;
  const int32_t read = std::min<int32_t>(dict->record_length, static_cast<int32_t>(layout.read));
  for (;;) {
    RowId id{};
    s = dict->ops->vdb_op_read_next(dict, layout.index, nullptr, 0, 0, &id);
    if (s != kStatusOk) return status_module(s) == kEndModule ? kStatusOk : s;
    uint8_t row[kDictRowSize];
    std::memset(row, ' ', sizeof row);
    // Slot 1 with the check: a row id outside the records is 0x00010015.
    s = dict->ops->vdb_op_read_record(dict, id, row, read, 1, 0, nullptr, 0);
    if (s != kStatusOk) return s;
    DictRecord d;
    dict_record_clear(&d);
    ColumnDesc proto{};
    if (!layout.entry(dict, row, mode, &d, &proto)) continue;
    const uint32_t elements = schema_element_count(d);
    if (!make_room(dict, capacity, elements >= 2 ? elements : 1, layout.growth)) return kStatusOk;
    const SchemaEntryRules rules{false,
                                 layout.entry_mode(mode),
                                 nullptr,
                                 0,
                                 static_cast<uint32_t>(*capacity),
                                 layout.name_memory,
                                 layout.title_memory};
    bool stop = false;
    s = schema_entry_columns(dict, rules, d, proto, &stop);
    if (s != kStatusOk) return s;
    if (stop) {
      dict->ops->vdb_op_read_next(dict, -layout.index, nullptr, 0, 0, &id);
      return layout.occurs_exceeded;
    }
    if (dict->column_count > kMaxLoadedColumns) return kDictStatusColumnsExceeded;
  }
}

bool ends_with_nocase(const char* text, const char* suffix) {
  const size_t n = std::strlen(text);
  const size_t k = std::strlen(suffix);
  if (n < k) return false;
  for (size_t i = 0; i < k; ++i) {
    char c = text[n - k + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

StatusCode dict_rows_read_256(VdbTable* dict, int32_t* capacity) { return rows_read(dict, capacity, kFieldRows); }

StatusCode dict_rows_read_short(VdbTable* dict, int32_t* capacity) { return rows_read(dict, capacity, kShortRows); }

StatusCode dict_columns_read(VdbTable* dict) {
  const uint64_t records = dict->old_fields.next_record > 0 ? dict->old_fields.next_record - 1 : 0;
  int32_t capacity = static_cast<int32_t>(std::min<uint64_t>(records + records / 8, kSchemaColumnsMax));
  columns_free(dict);
  const size_t bytes = static_cast<size_t>(std::max(capacity, 1)) * sizeof(ColumnDesc);
  auto* columns = static_cast<ColumnDesc*>(heap_alloc(bytes));
  if (columns == nullptr) return kOldLoadStatusDictMemory;
  std::memset(static_cast<void*>(columns), 0, bytes);
  dict->columns = columns;
  dict->column_count = 0;
  const bool short_rows = dict->record_length == kDictShortLength || dict->record_length == kDictShortLengthWide;
  return short_rows ? dict_rows_read_short(dict, &capacity) : dict_rows_read_256(dict, &capacity);
}

void dict_columns_pass(VdbTable* from, VdbTable* to) {
  columns_free(to);
  to->columns = from->columns;
  to->column_count = from->column_count;
  std::memcpy(to->hash_heads, from->hash_heads, sizeof to->hash_heads);
  to->column_flags = from->column_flags;
  to->hash_chains = from->hash_chains;
  from->columns = nullptr;
  from->column_count = 0;
  std::memset(from->hash_heads, 0, sizeof from->hash_heads);
  from->column_flags = 0;
  from->hash_chains = 0;
}

StatusCode vdb_old_dictionary_open(VdbTable* dict, VdbDatabase* db, const char* table_name) {
  uint8_t entry[kOldCatEntrySize];
  std::memset(entry, ' ', sizeof entry);
  StatusCode s = vdb_old_catalogue_read(db, table_name, entry, 0, nullptr);
  if (s != kStatusOk) return s;
  char path[kOldCatDictionaryWidth + 1];
  field_text(entry + kOldCatDictionary, kOldCatDictionaryWidth, path);
  if (path[0] == '\0') return kOpenStatusNotFound;
  s = vdb_table_open(dict, 'R', path, kDictionaryPartition, 0, 0);
  if (s != kStatusOk) return s;
  dict->permission =
      static_cast<uint8_t>(vdb_old_permission_level(db, reinterpret_cast<const char*>(entry + kOldCatCompany),
                                                    reinterpret_cast<const char*>(entry + kOldCatModule), 1));
  db->short_name_setting = vdb_old_entry_name_mode(entry[kOldCatNameMode]);
  db->short_name_on = 1;
  return kStatusOk;
}

StatusCode dict_table_columns(const char* path, int32_t /*unused*/, VdbTable** out) {
  *out = nullptr;
  VdbTable* dict = nullptr;
  StatusCode s = vdb_table_new(nullptr, &dict);
  if (s != kStatusOk) return s;
  s = vdb_table_open(dict, 'R', path, kDictionaryPartition, 0, 0);
  if (s == kStatusOk) {
    dict->permission = static_cast<uint8_t>(kVdbLevelFull);  // no database, no permissions table
    s = dict_columns_read(dict);
  }
  if (s != kStatusOk) {
    vdb_old_close_checked(dict);
    vdb_table_free(dict);
    return s;
  }
  *out = dict;
  return kStatusOk;
}

StatusCode dict_text_columns(const char* path, int32_t language, VdbTable** out) {
  *out = nullptr;
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(nullptr, &t);
  if (s != kStatusOk) return s;
  t->title_language = static_cast<uint8_t>(language);
  s = vdb_old_columns_from_text(t, path, kVdbLevelFull);  // no database, no permissions table
  if (s != kStatusOk) {
    vdb_table_free(t);
    return s;
  }
  *out = t;
  return kStatusOk;
}

StatusCode dict_file_columns(const char* path, VdbTable** out, int32_t language) {
  *out = nullptr;
  if (path != nullptr && ends_with_nocase(path, ".dd")) return dict_table_columns(path, 0, out);
  if (path != nullptr && ends_with_nocase(path, ".sq")) return dict_text_columns(path, language, out);
  return kDictStatusNotDictionary;
}

}  // namespace vorn
