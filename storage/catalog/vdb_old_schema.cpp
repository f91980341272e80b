// Slot 27 of the old formats (see vdb_old_schema.h).
#include "storage/catalog/vdb_old_schema.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/plat_path.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/files/fileutil.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_dict_rows.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_header.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/schema/vdb_schema_store.h"

namespace vorn {
namespace {

DdParseTextFn g_dd_parse_text = nullptr;

constexpr uint32_t kNotTableModule = 9;
constexpr uint32_t kCannotOpenModule = 8;
constexpr uint8_t kHighestLanguage = 12;
constexpr char kDictSuffix[] = ".dd";
constexpr char kTextSuffix[] = ".sq";

// The blank-trimmed text of a field.
std::string trimmed(const uint8_t* bytes, uint32_t width) {
  uint32_t n = width;
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

bool ends_with_nocase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The table's catalogue entry through its database: 0 with the entry; a
// status of module 8 when there is no database or catalogue to ask.
StatusCode owning_entry(VdbTable* t, VdbDatabase* db, uint8_t* entry) {
  if (db == nullptr || db->catalogue == nullptr || t->table_name == nullptr) return kOldCatStatusNotInCatalogue;
  std::memset(entry, ' ', kOldCatEntrySize);
  return vdb_old_catalogue_read(db, t->table_name, entry, 0, nullptr);
}

// The exact native translations of dictionary paths (plat_native_path),
// each kept while its file is there, so that a dictionary's mark costs one
// system call rather than its path's translation again. Bounded: emptied
// when full.
std::mutex g_natives_lock;
std::unordered_map<std::string, std::string> g_natives;
constexpr size_t kNativesKept = 256;

// The status of the file at path: through its kept translation when it
// still names a file, else after translating the path anew.
bool dictionary_info(const std::string& path, plat::PlatFileInfo* info) {
  std::string native;
  {
    const std::lock_guard<std::mutex> hold(g_natives_lock);
    const auto it = g_natives.find(path);
    if (it != g_natives.end()) native = it->second;
  }
  if (!native.empty() && plat::plat_file_info_native(native, *info)) return true;
  bool exact = false;
  if (!plat::plat_native_path(path, native, &exact) || !plat::plat_file_info_native(native, *info)) return false;
  const std::lock_guard<std::mutex> hold(g_natives_lock);
  if (g_natives.size() >= kNativesKept) g_natives.clear();
  if (exact) g_natives[path] = native;
  return true;
}

// The identity, size and times of the file at path, or "-" when there is
// none: a file changed since shows other bytes here.
std::string file_mark(const std::string& path) {
  plat::PlatFileInfo info;
  if (path.empty() || !dictionary_info(path, &info)) return "-";
  std::string mark(reinterpret_cast<const char*>(&info.volume_serial), sizeof info.volume_serial);
  mark.append(reinterpret_cast<const char*>(&info.file_index), sizeof info.file_index);
  mark.append(reinterpret_cast<const char*>(&info.size), sizeof info.size);
  mark.append(reinterpret_cast<const char*>(&info.write_time), sizeof info.write_time);
  mark.append(reinterpret_cast<const char*>(&info.creation_time), sizeof info.creation_time);
  return mark;
}

// The routes a handle's columns came from, as the first character of its
// schema_text.
constexpr char kRouteDictionary = 'D';
constexpr char kRouteText = 'T';

// What the dictionary and text routes load t's columns from, as the
// table's catalogue entry (read into entry) names it now, in hexadecimal
// digits: the dictionary path, the permission level and naming mode the
// entry gives, and the marks of the file at that path and of the ".sq" file
// a ".dd" path falls back to. Empty when there is no entry to ask.
std::string route_source(VdbTable* t, VdbDatabase* db, uint8_t* entry) {
  if (owning_entry(t, db, entry) != kStatusOk) return {};
  const std::string path = trimmed(entry + kOldCatDictionary, kOldCatDictionaryWidth);
  const char level = vdb_old_permission_level(db, reinterpret_cast<const char*>(entry + kOldCatCompany),
                                              reinterpret_cast<const char*>(entry + kOldCatModule), 1);
  std::string source = path;
  source += '\0';
  source += level;
  source += static_cast<char>(entry[kOldCatNameMode]);
  source += file_mark(path);
  if (ends_with_nocase(path, kDictSuffix)) {
    std::string other(path);
    other.replace(other.size() - 3, 3, kTextSuffix);
    source += '\0';
    source += file_mark(other);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(source.size() * 2);
  for (const char c : source) {
    text += kDigits[static_cast<uint8_t>(c) >> 4];
    text += kDigits[static_cast<uint8_t>(c) & 0x0F];
  }
  return text;
}

// The dictionary route: the dictionary table named by the table's catalogue
// entry, its rows read into a dictionary handle whose column set then passes
// to t. Without a database or catalogue to ask: a status of module 8.
StatusCode dictionary_route(VdbTable* t, VdbDatabase* db) {
  if (db == nullptr || db->catalogue == nullptr || t->table_name == nullptr) return kOldCatStatusNotInCatalogue;
  VdbTable* dict = nullptr;
  StatusCode s = vdb_table_new(db, &dict);
  if (s != kStatusOk) return s;
  s = vdb_old_dictionary_open(dict, db, t->table_name);
  if (s == kStatusOk) {
    s = dict_columns_read(dict);
    if (s == kStatusOk) dict_columns_pass(dict, t);
    vdb_table_op_close(dict);
  }
  vdb_table_free_checked(dict);
  return s;
}

// The text route after a dictionary that is no table or cannot be opened.
StatusCode text_route(VdbTable* t, VdbDatabase* db) {
  std::string path;
  char level = 0;
  if (db != nullptr && db->catalogue != nullptr) {
    uint8_t entry[kOldCatEntrySize];
    const StatusCode s = owning_entry(t, db, entry);
    if (s != kStatusOk) return s;
    level = vdb_old_permission_level(db, reinterpret_cast<const char*>(entry + kOldCatCompany),
                                     reinterpret_cast<const char*>(entry + kOldCatModule), 1);
    path = trimmed(entry + kOldCatDictionary, kOldCatDictionaryWidth);
  } else if (t->table_name != nullptr) {
    path = t->table_name;
  }
  return vdb_old_columns_from_text(t, path.c_str(), level);
}

// One placeholder or found column for the part piece at position.
ColumnDesc* column_at(VdbTable* t, int position, int remaining) {
  ColumnRange r{};
  ColumnDesc* c = column_find_range(t, position, 0, &r);
  if (c != nullptr && c->position + 1 == position) return c;
  return colmeta_add_unknown(t, position, remaining, t->column_count + 1);
}

// One index's list from its descriptor in the old header.
StatusCode key_list_from_descriptor(VdbTable* t, const uint8_t* d, uint32_t max_parts, IndexKeyList* list) {
  *list = IndexKeyList{};
  list->flag = d[kOldDescKind] == 'N' ? 1 : 0;
  for (uint32_t p = 0; p < max_parts; ++p) {
    const uint8_t* part = d + kOldDescKeyParts + p * kOldKeyPartSize;
    int position = static_cast<int>(get_be(part + kOldPartPosition, 2));
    int remaining = part[kOldPartLength];
    if (position == 0) break;
    list->key_length = static_cast<uint8_t>(list->key_length + remaining);
    while (remaining > 0) {
      ColumnDesc* c = column_at(t, position, remaining);
      if (c == nullptr) return kOldLoadStatusKeyMemory;
      const int piece = c->length > 0 && c->length < remaining ? c->length : remaining;
      if (list->part_count < kIndexKeyPartsOld) {
        list->parts[list->part_count++] =
            KeyPartRef{static_cast<uint16_t>(c - t->columns + 1), 0, static_cast<uint8_t>(piece < c->length ? piece : 0)};
      }
      position += piece;
      remaining -= piece;
    }
  }
  return kStatusOk;
}

}  // namespace

void vdb_set_dd_parse_text(DdParseTextFn fn) { g_dd_parse_text = fn; }

StatusCode dict_text_callback(void* context, TableDefinition* definition, int32_t /*unused*/) {
  auto* t = static_cast<VdbTable*>(context);
  if (t->title_language == 0 || t->title_language > kHighestLanguage) t->title_language = 1;
  uint8_t* stream = nullptr;
  uint32_t length = 0;
  StatusCode s = schema_build(t, definition, &stream, &length);
  if (s == kStatusOk) s = schema_columns_load_old(t, stream, length);
  heap_free(stream);
  return s;
}

StatusCode vdb_old_schema_marker_load(VdbTable* t) {
  uint64_t at = 0;
  if (vdb_old_position_data_end(t, &at) != 1) return kOldLoadStatusSeek;
  uint8_t marker[kSchemaMarkerSize];
  if (vdb_file_pread(t, at, marker, kSchemaMarkerSize) != kStatusOk) return kOldLoadStatusMarkerShort;
  if (std::memcmp(marker + kSchemaMarkerText, kSchemaText, 6) != 0) return kOldLoadStatusNoMarker;
  const uint32_t length = get_be(marker + kSchemaMarkerLength, 4);
  // The stream lies between the marker and the first data extent.
  const uint64_t start = at + kSchemaMarkerSize;
  if (t->data_extents == nullptr || start + length > t->data_extents->base) return kOldLoadStatusStreamShort;
  auto* stream = static_cast<uint8_t*>(heap_alloc(length == 0 ? 1 : length));
  if (stream == nullptr) return kOldLoadStatusNoMemory;
  StatusCode s = length == 0 ? kStatusOk : vdb_file_pread(t, start, stream, length);
  if (s != kStatusOk) {
    s = kOldLoadStatusStreamShort;
  } else {
    s = schema_columns_load_old(t, stream, length);
  }
  heap_free(stream);
  return s;
}

StatusCode vdb_old_columns_from_text(VdbTable* t, const char* path, char level) {
  t->permission = static_cast<uint8_t>(level);
  char* text = nullptr;
  StatusCode s = path != nullptr && path[0] != '\0' ? load_text_file(path, &text, 0) : kOldLoadStatusNoText;
  if (s != kStatusOk && path != nullptr && ends_with_nocase(path, kDictSuffix)) {
    std::string other(path);
    other.replace(other.size() - 3, 3, kTextSuffix);
    s = load_text_file(other.c_str(), &text, 0);
  }
  if (s != kStatusOk || text == nullptr) return kOldLoadStatusNoText;
  if (g_dd_parse_text == nullptr) {
    heap_free(text);
    return kOldLoadStatusNoReader;
  }
  g_dd_parse_text(text, dict_text_callback, t);
  heap_free(text);
  return kStatusOk;
}

StatusCode vdb_old_key_lists_build(VdbTable* t) {
  index_keys_free(t);
  const VdbOldGeometry* g = t->old_header != nullptr ? vdb_old_geometry(t->old_header[kOldVersion]) : nullptr;
  if (g == nullptr) return kStatusOk;
  const uint32_t n = std::min<uint32_t>(t->old_header[kOldIndexCount], g->max_indexes);
  if (n == 0) return kStatusOk;
  auto* lists = static_cast<IndexKeyList*>(heap_alloc(n * sizeof(IndexKeyList)));
  if (lists == nullptr) return kOldLoadStatusKeyMemory;
  std::memset(lists, 0, n * sizeof(IndexKeyList));
  t->index_keys = lists;
  t->index_key_count = static_cast<int32_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    const StatusCode s =
        key_list_from_descriptor(t, t->old_header + kOldDescriptors + i * g->desc_size, g->max_key_parts, &lists[i]);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

StatusCode vdb_old_load_schema(VdbTable* t, int32_t with_rowid) {
  StatusCode s;
  if (t->ops->vdb_op_schema_check(t) == kStatusOk) {
    s = vdb_old_schema_marker_load(t);
  } else {
    VdbDatabase* db = vdb_table_database(t);
    // Columns this handle loaded from the source the entry names now, which
    // has not changed since, are kept: a kept handle is not made to read and
    // parse its dictionary again for every statement.
    uint8_t entry[kOldCatEntrySize];
    std::string source = route_source(t, db, entry);
    // (A column for the record number added for an earlier caller goes
    // with them when this one wants none.)
    const bool kept = !source.empty() && t->columns != nullptr && t->schema_text != nullptr &&
                      source == t->schema_text + 1 && (with_rowid || !(t->column_flags & kColumnsRowidAdded));
    if (kept && t->schema_text[0] == kRouteDictionary) {
      // As the dictionary's open sets it.
      db->short_name_setting = vdb_old_entry_name_mode(entry[kOldCatNameMode]);
      db->short_name_on = 1;
    }
    s = kStatusOk;
    if (!kept) {
      heap_free(t->schema_text);
      t->schema_text = nullptr;
      char route = kRouteDictionary;
      s = dictionary_route(t, db);
      const uint32_t module = status_module(s);
      if (s != kStatusOk && (module == kNotTableModule || module == kCannotOpenModule)) {
        route = kRouteText;
        s = text_route(t, db);
      }
      if (s == kStatusOk && !source.empty() && t->columns != nullptr) t->schema_text = heap_strdup((route + source).c_str());
    }
  }
  if (s != kStatusOk) return s;
  s = vdb_old_key_lists_build(t);
  if (s != kStatusOk) return s;
  if (with_rowid && !(t->column_flags & kColumnsRowidAdded)) {
    s = colmeta_grow(t, 1);
    if (s != kStatusOk) return s;
    colmeta_add_rowid(t, kColumnInteger, 4);
  }
  return kStatusOk;
}

}  // namespace vorn
