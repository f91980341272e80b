// The old catalogue: entry lookup, walk and open by name, and the user's
// permission level (see vdb_catalogue.h).
//
// Permission cache: the last old permission record found (its first 16
// bytes), the table and row it came from. A lookup of the same lead byte and
// key reads that row again and answers from the cache only while the row
// still holds the cached bytes; otherwise the index is searched afresh.
#include <algorithm>
#include <cstring>
#include <string>

#include "storage/catalog/vdb_catalogue.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/old/vdb_old.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_schema_load.h"

namespace vorn {
namespace {

constexpr char kCompanyGeneral[] = "GB";  // the tables that belong to no company
constexpr int16_t kNoPartition = 0;

struct OldPermissionCache {
  const VdbTable* table = nullptr;
  RowId id{};
  uint8_t record[kOldPermCached] = {};
};
OldPermissionCache g_old_cache;

// The record of the cached row as the table holds it now.
bool cache_still_holds(VdbTable* perm) {
  if (g_old_cache.table != perm) return false;
  uint8_t now[kOldPermCached] = {};
  if (perm->ops->vdb_op_read_record(perm, g_old_cache.id, now, kOldPermCached, 1, 0, nullptr, 0) != kStatusOk) {
    return false;
  }
  return std::memcmp(now, g_old_cache.record, kOldPermCached) == 0;
}

// The level of the permission record whose key is db->permission_key[1 ..
// key_end), searched in index 1; 0 without one.
char old_permission_lookup(VdbDatabase* db, uint32_t key_end) {
  VdbTable* perm = db->permissions;
  const uint8_t* key = db->permission_key;
  // The cache: same lead byte and key, and the row unchanged.
  if (std::memcmp(g_old_cache.record, key, key_end) == 0 && cache_still_holds(perm)) {
    return static_cast<char>(g_old_cache.record[key_end]);
  }
  const ByteSpan span{key + kOldPermUser, static_cast<int32_t>(key_end - kOldPermUser)};
  const VdbKeySpec spec{&span, 0, 0};
  if (perm->ops->vdb_op_range_start(perm, kOldPermIndex, &spec, 0, 0) != kStatusOk) return 0;
  RowId id{};
  if (perm->ops->vdb_op_read_next(perm, kOldPermIndex, nullptr, 0, 0, &id) != kStatusOk) return 0;
  uint8_t record[kOldPermCached] = {};
  if (perm->ops->vdb_op_read_record(perm, id, record, kOldPermCached, 1, 0, nullptr, 0) != kStatusOk) return 0;
  if (std::memcmp(record + kOldPermUser, key + kOldPermUser, key_end - kOldPermUser) != 0) return 0;
  g_old_cache.table = perm;
  g_old_cache.id = id;
  std::memcpy(g_old_cache.record, record, kOldPermCached);
  return static_cast<char>(record[key_end]);
}

// The width of a blank-padded field without its trailing blanks.
uint32_t trimmed_width(const uint8_t* bytes, uint32_t width) {
  while (width > 0 && (bytes[width - 1] == ' ' || bytes[width - 1] == '\0')) --width;
  return width;
}

char upper_mode(char mode) { return mode >= 'a' && mode <= 'z' ? static_cast<char>(mode - 'a' + 'A') : mode; }

char entry_level(VdbDatabase* db, const uint8_t* entry) {
  return vdb_old_permission_level(db, reinterpret_cast<const char*>(entry + kOldCatCompany),
                                  reinterpret_cast<const char*>(entry + kOldCatModule), 1);
}

}  // namespace

void vdb_old_catalogue_key(const char* name, uint8_t* key) {
  std::string upper(name != nullptr ? name : "");
  upper.push_back('\0');
  utf8_upper(upper.data());
  catalogue_key_fill(reinterpret_cast<char*>(key), upper.c_str(), static_cast<int>(kOldCatKeyLength));
}

void vdb_old_catalogue_folded_name(const char* name, uint8_t* field) {
  std::string lower(name != nullptr ? name : "");
  lower.push_back('\0');
  utf8_lower(lower.data());
  std::memset(field, ' ', kOldCatNameWidth);
  for (uint32_t i = 0; i < kOldCatNameWidth && lower[i] != '\0'; ++i) field[i] = static_cast<uint8_t>(lower[i]);
}

StatusCode vdb_old_catalogue_read(VdbDatabase* db, const char* name, uint8_t* entry, int32_t /*unused*/, RowId* id) {
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  uint8_t key[kOldCatKeyLength];
  vdb_old_catalogue_key(name, key);
  VdbTable* cat = db->catalogue;
  RowId found{};
  StatusCode s = cat->ops->vdb_op_find_key(cat, kOldCatIndex, key, kOldCatKeyLength, 0, &found);
  if (s == kStatusOk) {
    const int32_t length = std::min<int32_t>(cat->record_length, kOldCatEntrySize);
    s = cat->ops->vdb_op_read_record(cat, found, entry, length, 1, 0, nullptr, 0);
  }
  if (s != kStatusOk) return status_module(s) == 1 && s != kOldStatusReadRange ? kOldCatStatusNotInCatalogue : s;
  if (id != nullptr) *id = found;
  return kStatusOk;
}

void catalogue_key_shape(int32_t /*unused*/, int32_t* index, int32_t* key_length) {
  *index = kOldCatIndex;
  *key_length = kOldCatKeyLength;
}

char vdb_old_permission_level(VdbDatabase* db, const char* company, const char* module, int32_t company_check) {
  if (db == nullptr) return 0;
  if (vdb_is_tool_account(db->user_name)) return kVdbLevelFull;
  // Tables of no company are open to every user, whatever the permissions
  // table holds.
  if (db->permissions == nullptr || (company_check && std::memcmp(company, kCompanyGeneral, 2) == 0)) {
    return vdb_level_without_permissions(db);
  }
  const uint32_t user = db->long_user_keys ? kVdbOldUserKeyLong : kVdbOldUserKey;
  uint8_t* codes = db->permission_key + kOldPermUser + user;
  std::memcpy(codes, company, 2);
  std::memcpy(codes + 2, module, 2);
  return old_permission_lookup(db, kOldPermUser + user + kOldPermCodes);
}

uint8_t vdb_old_entry_name_mode(uint8_t byte) {
  if (byte >= '0' && byte <= '9') byte = static_cast<uint8_t>(byte - '0');
  return byte <= kNameModeTitleLower ? byte : 0;
}

StatusCode vdb_old_catalogue_next(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out,
                                  int32_t filter, uint8_t* entry) {
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  VdbTable* cat = db->catalogue;
  uint8_t local[kOldCatEntrySize];
  uint8_t* e = entry != nullptr ? entry : local;
  const int32_t length = std::min<int32_t>(cat->record_length, kOldCatEntrySize);
  for (;;) {
    RowId id{};
    StatusCode s = cat->ops->vdb_op_read_next(cat, kOldCatIndex, nullptr, 0, 0, &id);
    if (s != kStatusOk) return s;
    std::memset(e, ' ', kOldCatEntrySize);
    s = cat->ops->vdb_op_read_record(cat, id, e, length, 1, 0, nullptr, 0);
    if (s != kStatusOk) return s;
    if (filter != 0) {
      const char* company = reinterpret_cast<const char*>(e + kOldCatCompany);
      const char* module = reinterpret_cast<const char*>(e + kOldCatModule);
      if (!code_pair_match(company, db->company_list) || !code_pair_match(module, db->module_list) ||
          entry_level(db, e) == 0) {
        continue;
      }
    }
    // The lower-case name, or the key when the records end before it.
    const uint32_t at = length >= static_cast<int32_t>(kOldCatEntrySize) ? kOldCatLowerName : kOldCatName;
    const uint32_t n = trimmed_width(e + at, kOldCatNameWidth);
    std::memcpy(name_out, e + at, n);
    name_out[n] = '\0';
    *length_out = static_cast<int32_t>(n);
    if (flag_out != nullptr) *flag_out = static_cast<char>(e[kOldCatWriteFlag]);
    return kStatusOk;
  }
}

StatusCode vdb_old_catalogue_open(VdbTable* t, const char* name, char mode, int32_t option) {
  VdbDatabase* db = vdb_table_database(t);
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  uint8_t entry[kOldCatEntrySize];
  std::memset(entry, ' ', sizeof entry);
  RowId id{};
  StatusCode s = vdb_old_catalogue_read(db, name, entry, 0, &id);
  if (s != kStatusOk) return status_module(s) == 1 ? kOldCatStatusNoEntry : s;
  t->file_identity = id;
  mode = upper_mode(mode);
  if (mode == 'D') return kOldCatStatusModeD;
  if (entry[kOldCatWriteFlag] != 'Y' && mode != 'R') return kOldCatStatusWriteForbidden;
  const std::string path(reinterpret_cast<const char*>(entry + kOldCatPath),
                         trimmed_width(entry + kOldCatPath, kOldCatPathWidth));
  if (mode != 'R' && db->partition <= kNoPartition) return kOldCatStatusNoPartition;
  s = vdb_table_open(t, mode, path.c_str(), db->partition, 1, option != 0);
  if (s == kStatusOk) {
    t->environment = db->environment;
    char* copy = heap_strdup(name);
    if (copy == nullptr) {
      s = kOldCatStatusNameMemory;
    } else {
      heap_free(t->table_name);
      t->table_name = copy;
    }
  }
  // Whatever the open gave: the entry's naming mode and the user's level.
  db->short_name_setting = vdb_old_entry_name_mode(entry[kOldCatNameMode]);
  t->permission = static_cast<uint8_t>(entry_level(db, entry));
  return s;
}

const CatalogueOps kVdbOldCatalogueOps = {
    .catalogue_op_next = vdb_old_catalogue_next,
    .catalogue_op_open = vdb_old_catalogue_open,
};

}  // namespace vorn
