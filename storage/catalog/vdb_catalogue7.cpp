// The type-7 catalogue: row lookup, walk, open through the tablespace, the
// user's permission level and the usage counter (see vdb_catalogue.h).
//
// The row's fields are at the offsets of vdb_catalogue_layout.h: name,
// tablespace name, write flag, company, module, permission code, usage
// counter, in that order.
//
// Permission cache: the last permission row found (62 bytes), the table and
// row it came from. A lookup of the same 24-byte key reads that row again
// and answers from the cache only while the row still holds the cached
// bytes.
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/space/vdb_tablespace.h"

namespace vorn {
namespace {

// Four blanks read big-endian as one number: how a usage counter that was never filled in looks to
// get_be.
constexpr uint32_t kBlankWord = 0x20202020;
constexpr int16_t kNoPartition = 0;
constexpr uint32_t kDamagedModule = 0x2E;
constexpr char kTableSuffix[] = ".vdb";

// The table pointer and row id say where to read the record again, and the row bytes are what that
// second reading must match. The table is a plain pointer and owns nothing.
struct PermissionCache7 {
  const VdbTable* table = nullptr;
  RowId id{};
  uint8_t row[kPerm7RowSize] = {};
};
// Shared by all databases of the process, so a hit also has to come from the same permissions
// handle. While table is null nothing can hit, because the lookup reaches the cache only with a
// non-null handle.
PermissionCache7 g_cache7;

// Bytes outside a-z pass through unchanged, so the key does not depend on the locale and
// multi-byte characters stay as they are.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Looks at four bytes at most, so a code field without a closing NUL may be passed. Blanks up to
// an early NUL count as blank; "  X" does not.
bool blank_or_empty(const char* code) {
  if (code == nullptr || code[0] == '\0') return true;
  for (int i = 0; i < 4 && code[i] != '\0'; ++i)
    if (code[i] != ' ') return false;
  return true;
}

// A failed read counts as a changed record: the caller then falls back to the index search instead
// of reporting an error. All 62 bytes are compared, so a change in any field, not just the level,
// drops the hit.
bool cache7_still_holds(VdbTable* perm) {
  if (g_cache7.table != perm) return false;
  uint8_t now[kPerm7RowSize] = {};
  if (perm->ops->vdb_op_read_record(perm, g_cache7.id, now, kPerm7RowSize, 1, 0, nullptr, 0) != kStatusOk) {
    return false;
  }
  return std::memcmp(now, g_cache7.row, kPerm7RowSize) == 0;
}

// Reads the catalogue row at the key of name; *id its row id.
StatusCode catalogue_row(VdbTable* cat, const char* name, uint8_t* row, RowId* id) {
  uint8_t key[kCat7KeyLength];
  catalogue_key7(name, key);
  StatusCode s = cat->ops->vdb_op_find_key(cat, kCat7Index, key, kCat7KeyLength, 0, id);
  if (s == kStatusOk) s = cat->ops->vdb_op_read_record(cat, *id, row, kCat7RowSize, 1, 0, nullptr, 0);
  // Covers the search and the record read alike: a module 1 status from either one becomes "not in
  // catalogue".
  if (s != kStatusOk && status_module(s) == 1) return kCat7StatusNotInCatalogue;
  return s;
}

// The tablespace a row names, case-blind: CREATE TABLE stores the name as
// the statement gives it (upper-cased), the configuration as it is written.
const TablespaceDef* find_tablespace(const VdbDatabase* db, const char* name) {
  for (int32_t i = 0; i < db->tablespace_count; ++i)
    if (text_casecmp(db->tablespaces[i].ts_name.c_str(), name) == 0) return &db->tablespaces[i];
  return nullptr;
}

}  // namespace

void catalogue_key7(const char* name, uint8_t* key) { catalogue_key_copy(name, key, kCat7KeyLength); }

void catalogue_key_copy(const char* source, uint8_t* destination, uint32_t width) {
  // Blanks first, so a short name needs no padding step and a null source gives an all-blank key.
  // No NUL is written; the key is exactly width bytes.
  std::memset(destination, ' ', width);
  for (uint32_t i = 0; i < width && source != nullptr && source[i] != '\0'; ++i)
    destination[i] = static_cast<uint8_t>(ascii_upper(source[i]));
}

// Trailing NULs are cut like blanks: "AB" and two blanks with length 4 gives n = 2 and a 3-byte
// string, and an all-blank field gives an empty string, not null. The old string is freed only
// after the new one is complete, so a failed allocation leaves *member as it was.
StatusCode catalogue_field_copy(const uint8_t* bytes, uint32_t length, char** member) {
  uint32_t n = length;
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  auto* text = static_cast<char*>(heap_alloc(n + 1));
  if (text == nullptr) return kCatStatusFieldMemory;
  std::memcpy(text, bytes, n);
  text[n] = '\0';
  heap_free(*member);
  *member = text;
  return kStatusOk;
}

StatusCode vdb7_catalogue_read(VdbDatabase* db, const char* name, uint8_t* row, int32_t /*unused*/, RowId* id) {
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  // The row id goes through a local so that the caller's *id changes only on success.
  RowId found{};
  const StatusCode s = catalogue_row(db->catalogue, name, row, &found);
  if (s == kStatusOk && id != nullptr) *id = found;
  return s;
}

StatusCode vdb7_catalogue_next(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out, int32_t filter,
                               uint8_t* row) {
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  VdbTable* cat = db->catalogue;
  uint8_t local[kCat7RowSize];
  // Rows that the filter rejects pass through this buffer too, so after a failure or at the end of
  // the catalogue the caller's row may hold an entry that was not handed out.
  uint8_t* r = row != nullptr ? row : local;
  for (;;) {
    RowId id{};
    StatusCode s = cat->ops->vdb_op_read_next(cat, kCat7Index, nullptr, 0, 0, &id);
    // The step itself moves the walk on, so continuing goes to the next key. Only the step is
    // forgiven; a failing record read ends the walk with its status.
    if (s != kStatusOk && status_module(s) == kDamagedModule) continue;
    if (s != kStatusOk) return s;
    s = cat->ops->vdb_op_read_record(cat, id, r, kCat7RowSize, 1, 0, nullptr, 0);
    if (s != kStatusOk) return s;
    if (filter != 0) {
      const char* company = reinterpret_cast<const char*>(r + kCat7Company);
      const char* module = reinterpret_cast<const char*>(r + kCat7Module);
      char code[5] = {};
      std::memcpy(code, r + kCat7PermissionCode, 4);
      // The two list checks come first because they only compare memory, while the permission
      // level may cost an index search and a record read.
      if (!code_pair_match(company, db->company_list) || !code_pair_match(module, db->module_list) ||
          vdb7_permission_level(db, company, module, code, 0) == 0) {
        continue;
      }
    }
    std::memcpy(name_out, r + kCat7Name, kCat7NameWidth);
    int32_t n = kCat7NameWidth;
    while (n > 0 && name_out[n - 1] == ' ') --n;
    // n is at most 35, so the NUL lands inside the 36 bytes of room even for a name that fills its
    // field.
    name_out[n] = '\0';
    *length_out = n;
    if (flag_out != nullptr) *flag_out = static_cast<char>(r[kCat7WriteFlag]);
    return kStatusOk;
  }
}

StatusCode vdb7_catalogue_open(VdbTable* t, const char* name, char mode, int32_t scratch_allowed) {
  VdbDatabase* db = vdb_table_database(t);
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  uint8_t row[kCat7RowSize];
  RowId id{};
  StatusCode s = catalogue_row(db->catalogue, name, row, &id);
  if (s != kStatusOk) return s;
  // Kept before any check can refuse the open. vdb7_bump_usage later uses it as the row to lock
  // and rewrite.
  t->file_identity = id;
  if (mode == 'D' || mode == 'd') return kCat7StatusModeD;
  // Only 'Y' allows writing; a blank or any other flag leaves the table open to mode R alone.
  if (row[kCat7WriteFlag] != 'Y' && mode != 'R' && mode != 'r') return kCat7StatusWriteForbidden;
  s = catalogue_field_copy(row + kCat7Name, kCat7NameWidth, &t->table_name);
  if (s == kStatusOk) s = catalogue_field_copy(row + kCat7Tablespace, kCat7TablespaceWidth, &t->tablespace_name);
  if (s != kStatusOk) return s;
  const TablespaceDef* ts = find_tablespace(db, t->tablespace_name);
  if (ts == nullptr) return kCat7StatusNoTablespace;
  TablespacePathRequest request;
  request.use_directory = true;
  request.data_directory = db->data_directory;
  request.kind_hint = kTablespaceHintTree;
  // A copy is passed because the call takes a writable buffer; t->table_name stays out of its
  // reach.
  std::string table_name(t->table_name);
  s = tree_table_path(*ts, table_name.data(), true, request);
  if (s != kStatusOk) return s;
  std::string path(request.path);
  // The path belongs to this function once the call succeeds. It is copied first, then given back
  // through the request's own release function if there is one, else to the heap.
  if (request.release != nullptr) {
    request.release(request.path);
  } else {
    heap_free(request.path);
  }
  path += kTableSuffix;
  if (mode != 'R' && mode != 'r' && db->partition <= kNoPartition) return kCat7StatusNoPartition;
  s = vdb_table_open(t, mode, path.c_str(), db->partition, 0, scratch_allowed);
  if (s == kStatusOk) {
    // Done only after a successful open; a failed one leaves usage_count untouched too.
    vdb_database_make_current(db);
    const uint32_t stored = get_be(row + kCat7Usage, 4);
    t->usage_count = stored == kBlankWord ? 0 : stored;
  }
  // Runs whatever the open returned. In a mapped tablespace the level is looked up with the
  // company, branch and region that the path step left in the request, branch standing as module
  // and region as code, not with the row's own fields. Other tablespaces give full rights without
  // a lookup.
  if (ts->ts_kind == kTablespaceMapped) {
    const char company[2] = {request.company[0], request.company[1]};
    const char branch[2] = {request.branch[0], request.branch[1]};
    char region[5] = {};
    std::memcpy(region, request.region, 4);
    t->permission = static_cast<uint8_t>(vdb7_permission_level(db, company, branch, region, 0));
  } else {
    t->permission = static_cast<uint8_t>(kVdbLevelFull);
  }
  return s;
}

char vdb7_permission_level(VdbDatabase* db, const char* company, const char* module, const char* code,
                           int32_t /*unused*/) {
  if (db == nullptr) return 0;
  // The test for an empty administrator name keeps a database without one from giving full rights
  // to a user whose name is empty as well.
  if ((db->admin_name != nullptr && db->admin_name[0] != '\0' && db->user_name != nullptr &&
       std::strcmp(db->user_name, db->admin_name) == 0) ||
      vdb_is_tool_account(db->user_name)) {
    return kVdbLevelFull;
  }
  VdbTable* perm = db->permissions;
  if (perm == nullptr) return vdb_level_without_permissions(db);
  // key points into db->permission_key, so the writes below complete it in place. They set only
  // company, module and code; the user part must already be there.
  uint8_t* key = db->permission_key + kPerm7User;  // bytes 1-24 of a row
  std::memcpy(db->permission_key + kPerm7Company, company, 2);
  std::memcpy(db->permission_key + kPerm7Module, module, 2);
  // Blanking first makes null, empty and blank codes the same key, and pads a short one: "AB"
  // becomes "AB" and two blanks.
  std::memset(db->permission_key + kPerm7Code, ' ', 4);
  if (!blank_or_empty(code)) {
    for (int i = 0; i < 4 && code[i] != '\0'; ++i) db->permission_key[kPerm7Code + i] = static_cast<uint8_t>(code[i]);
  }
  // The memory comparison comes first, so a different key costs no record read. If the record no
  // longer matches, the lookup goes on to the index search below.
  if (std::memcmp(g_cache7.row + kPerm7User, key, kPerm7KeyLength) == 0 && cache7_still_holds(perm)) {
    return static_cast<char>(g_cache7.row[kPerm7Level]);
  }
  // The row whose key equals the 24 bytes: the exact search of index 1 finds
  // the row that positioning at the first key not below them would reach
  // when that row's key is equal, and no row when it is not.
  RowId id{};
  if (perm->ops->vdb_op_find_key(perm, kPerm7Index, key, kPerm7KeyLength, 0, &id) != kStatusOk) return 0;
  uint8_t row[kPerm7RowSize] = {};
  if (perm->ops->vdb_op_read_record(perm, id, row, kPerm7RowSize, 1, 0, nullptr, 0) != kStatusOk) return 0;
  // The record is checked against the key again before its level counts, so a row that does not
  // carry this exact key gives no rights and never enters the cache.
  if (std::memcmp(row + kPerm7User, key, kPerm7KeyLength) != 0) return 0;
  g_cache7.table = perm;
  g_cache7.id = id;
  std::memcpy(g_cache7.row, row, kPerm7RowSize);
  return static_cast<char>(row[kPerm7Level]);
}

StatusCode vdb7_bump_usage(VdbTable* t) {
  if (t == nullptr || t->modified != 1 || t->usage_count == 0 || t->scratch) return kStatusOk;
  VdbDatabase* db = vdb_table_database(t);
  // The format test matters because file_identity is a row of the database's catalogue, and the
  // usage offset used below fits type-7 rows only.
  if (db == nullptr || db->catalogue == nullptr || db->catalogue->format != kVdbFormat7) return kStatusOk;
  VdbTable* cat = db->catalogue;
  const RowId id = t->file_identity;
  if (!cat->scratch) {
    // The lock comes before the read so that reading, adding and writing form one step. Otherwise
    // two processes could both read 41 and both write 42, losing one use. A scratch catalogue is
    // neither locked nor unlocked.
    const StatusCode s = cat->ops->vdb_op_lock_record(cat, id);
    if (s != kStatusOk) return kCat7StatusRowLocked;
  }
  uint8_t row[kCat7RowSize];
  StatusCode s = cat->ops->vdb_op_read_record(cat, id, row, kCat7RowSize, 1, 0, nullptr, 0);
  if (s != kStatusOk) return s;
  const uint32_t stored = get_be(row + kCat7Usage, 4);
  const uint32_t counter = stored == kBlankWord ? 1 : stored + 1;
  put_be(row + kCat7Usage, counter, 4);
  t->usage_count = counter;
  // The whole row goes back, so the other fields are rewritten with the bytes just read under the
  // lock.
  s = cat->ops->vdb_op_write_record(cat, id, ByteSpan{row, static_cast<int32_t>(kCat7RowSize)});
  if (!cat->scratch) vdb7_unlock_range(cat, id);
  return s;
}

const CatalogueOps kVdb7CatalogueOps = {
    .catalogue_op_next = vdb7_catalogue_next,
    .catalogue_op_open = vdb7_catalogue_open,
};

}  // namespace vorn
