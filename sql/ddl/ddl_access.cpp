// Rights, table binding for a change, and catalogue row removal.
#include "sql/ddl/ddl_access.h"

#include <cstring>
#include <string>

#include "platform/fs/plat_file.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_openers.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/space/vdb_tablespace.h"

namespace vorn {

namespace {

bool catalogue_is_type7(const VdbDatabase* db) {
  return db->catalogue != nullptr && db->catalogue->format == kVdbFormat7;
}

// The type-7 level: the row's tablespace decides whether the permissions
// table is asked.
int level_type7(VdbDatabase* db, const char* name) {
  uint8_t row[kCat7RowSize];
  RowId id{};
  if (vdb7_catalogue_read(db, name, row, 0, &id) != kStatusOk) return 0;
  const TablespaceDef* ts =
      ddl_tablespace_named(db, ddl_field_text(row + kCat7Tablespace, kCat7TablespaceWidth).c_str());
  if (ts == nullptr) return 0;
  if (!ddl_tablespace_is_tree(*ts)) return kDdlLevelFull;
  const char company[3] = {static_cast<char>(row[kCat7Company]), static_cast<char>(row[kCat7Company + 1]), 0};
  const char module[3] = {static_cast<char>(row[kCat7Module]), static_cast<char>(row[kCat7Module + 1]), 0};
  char code[5] = {};
  std::memcpy(code, row + kCat7PermissionCode, 4);
  return static_cast<unsigned char>(vdb7_permission_level(db, company, module, code, 0));
}

int level_old(VdbDatabase* db, const char* name) {
  uint8_t entry[kOldCatEntrySize];
  RowId id{};
  if (vdb_old_catalogue_read(db, name, entry, 0, &id) != kStatusOk) return 0;
  const char company[3] = {static_cast<char>(entry[kOldCatCompany]), static_cast<char>(entry[kOldCatCompany + 1]), 0};
  const char module[3] = {static_cast<char>(entry[kOldCatModule]), static_cast<char>(entry[kOldCatModule + 1]), 0};
  return static_cast<unsigned char>(vdb_old_permission_level(db, company, module, 1));
}

// The engine error of a failed open: 84, 85 or 86 by the status's module.
[[noreturn]] void raise_open_failure(StatusCode s, const char* name) {
  ddl_raise_if_open_elsewhere(s, name);
  switch (status_module(s)) {
    case 8:
      sql_raise(kErrCatalogueNoUpdate, name);
    case 0x19:
      sql_raise(kErrOpenNoRight, name);
    case 1:
      sql_raise(kErrOpenNotFound, name);
    default:
      sql_throw_status(s, name);
  }
}

StatusCode catalogue_read(VdbDatabase* db, const char* name, RowId* id) {
  if (catalogue_is_type7(db)) {
    uint8_t row[kCat7RowSize];
    return vdb7_catalogue_read(db, name, row, 0, id);
  }
  uint8_t entry[kOldCatEntrySize];
  return vdb_old_catalogue_read(db, name, entry, 0, id);
}

}  // namespace

void ddl_raise_if_open_elsewhere(StatusCode status, const char* name) {
  // The status table's texts of these statuses speak of rights or of an
  // exclusive holder; the refusal is that others have the table open.
  if (vdb_open_refused_by_others(status)) sql_throw_status_as(status, "others have the table open", name);
}

VdbDatabase* ddl_cursor_database(const SqlCursor* cursor) {
  if (cursor == nullptr) return nullptr;
  if (cursor->statement != nullptr && cursor->statement->database != nullptr) return cursor->statement->database;
  return cursor->connection != nullptr ? cursor->connection->database : nullptr;
}

bool ddl_user_is_administrator(const VdbDatabase* db) {
  if (db == nullptr || db->user_name == nullptr || db->user_name[0] == '\0') return false;
  if (vdb_is_tool_account(db->user_name)) return true;
  return db->admin_name != nullptr && db->admin_name[0] != '\0' && text_casecmp(db->user_name, db->admin_name) == 0;
}

void ddl_require_administrator(const VdbDatabase* db, int error) {
  if (!ddl_user_is_administrator(db)) sql_raise(error, db != nullptr ? db->user_name : nullptr);
}

std::string ddl_field_text(const uint8_t* field, size_t width) {
  size_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

const TablespaceDef* ddl_tablespace_named(const VdbDatabase* db, const char* name) {
  for (int32_t i = 0; db != nullptr && name != nullptr && i < db->tablespace_count; ++i)
    if (text_casecmp(db->tablespaces[i].ts_name.c_str(), name) == 0) return &db->tablespaces[i];
  return nullptr;
}

bool ddl_tablespace_is_tree(const TablespaceDef& ts) {
  if (ts.ts_kind == kTablespaceFlat || ts.ts_kind == kTablespaceScratch) return false;
  return !(ts.ts_kind == kTablespaceMapped && tablespace_is_mapped(ts));
}

int ddl_table_level(VdbDatabase* db, const char* name) {
  if (db == nullptr || db->user_name == nullptr || db->user_name[0] == '\0' || db->catalogue == nullptr) return 0;
  if (ddl_user_is_administrator(db)) return kDdlLevelFull;
  return catalogue_is_type7(db) ? level_type7(db, name) : level_old(db, name);
}

VdbTable* ddl_table_bind(VdbDatabase* db, const char* name, char mode, int right_error, bool missing_ok,
                         bool refuse_pair) {
  if (db == nullptr || db->catalogue == nullptr) sql_raise(kErrOpenNotFound, name);
  RowId id{};
  const StatusCode found = catalogue_read(db, name, &id);
  if (found != kStatusOk) {
    if (status_module(found) == 8 && missing_ok) return nullptr;
    raise_open_failure(found, name);
  }
  if (ddl_table_level(db, name) < kDdlLevelWrite) sql_raise(right_error, name);
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(db, &t);
  if (s != kStatusOk) sql_throw_status(s, name);
  s = db->catalogue_ops->catalogue_op_open(t, name, mode, 0);
  if (s != kStatusOk) {
    ddl_table_release(t);
    raise_open_failure(s, name);
  }
  if (refuse_pair && t->format == kVdbFormat7 && t->logging_pair != 0) {
    ddl_table_release(t);
    sql_raise(kErrLoggingPair, name);
  }
  return t;
}

void ddl_table_release(VdbTable* t) {
  if (t == nullptr) return;
  if (t->state == kVdbStateOpen && t->ops != nullptr) t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

namespace {

// Runs change on the catalogue row of name, locked, under the catalogue's
// header lock: the read's, the lock's or the change's status.
template <typename Change>
StatusCode catalogue_row_change(VdbDatabase* db, const char* name, Change change) {
  VdbTable* cat = db != nullptr ? db->catalogue : nullptr;
  if (cat == nullptr) return kCatStatusNoDatabase;
  const bool type7 = cat->format == kVdbFormat7;
  StatusCode s = type7 ? vdb7_lock_header(cat) : vdb_old_lock_header(cat);
  if (s != kStatusOk) return s;
  RowId id{};
  s = catalogue_read(db, name, &id);
  if (s == kStatusOk) s = cat->ops->vdb_op_lock_record(cat, id);
  if (s == kStatusOk) s = change(cat, id);
  if (type7) {
    vdb7_unlock_header(cat);
  } else {
    vdb_old_unlock_header(cat);
  }
  return s;
}

}  // namespace

StatusCode ddl_catalogue_delete(VdbDatabase* db, const char* name) {
  return catalogue_row_change(db, name,
                              [](VdbTable* cat, RowId id) { return cat->ops->vdb_op_delete_record(cat, id, 1, 0); });
}

StatusCode ddl_catalogue_rewrite(VdbDatabase* db, const char* name, const uint8_t* row) {
  return catalogue_row_change(db, name, [row](VdbTable* cat, RowId id) {
    return cat->ops->vdb_op_update_record(cat, id, ByteSpan{row, cat->record_length}, 0);
  });
}

StatusCode ddl_table_remove(VdbDatabase* db, VdbTable* t, const char* name, int32_t flags) {
  std::string path;
  if (t != nullptr) {
    if (t->path != nullptr) path = t->path;
    ddl_table_release(t);
  }
  StatusCode s = ddl_catalogue_delete(db, name);
  if (s == kStatusOk) {
    if (!path.empty()) {
      plat::plat_file_delete(path);
      vdb_undo_remove(path);
    }
    return kStatusOk;
  }
  if ((flags & kDropIfExists) != 0 && status_module(s) == 8) return kStatusOk;
  return s;
}

}  // namespace vorn
