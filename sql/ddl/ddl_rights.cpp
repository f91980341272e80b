// The rights of the database's user on a table.
#include "sql/ddl/ddl_rights.h"

#include <cstring>
#include <string>

#include "runtime/base/text.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_table.h"
#include "storage/space/vdb_tablespace.h"

namespace vorn {

namespace {

// The field is fixed-width and may lack a NUL, so the width bounds the copy; an all-blank field
// becomes an empty string.
std::string trimmed(const uint8_t* field, size_t width) {
  std::string text(reinterpret_cast<const char*>(field), width);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Case is ignored and the first match wins; the result points into the database's own array, or is
// null.
const TablespaceDef* tablespace_named(const VdbDatabase* db, const std::string& name) {
  for (int32_t i = 0; i < db->tablespace_count; ++i)
    if (text_casecmp(db->tablespaces[i].ts_name.c_str(), name.c_str()) == 0) return &db->tablespaces[i];
  return nullptr;
}

bool is_tree(const TablespaceDef& ts) {
  if (ts.ts_kind == kTablespaceFlat || ts.ts_kind == kTablespaceScratch) return false;
  // A mapped-kind tablespace still counts as a tree when tablespace_is_mapped denies it.
  return !(ts.ts_kind == kTablespaceMapped && tablespace_is_mapped(ts));
}

char level_t7(VdbDatabase* db, const char* table) {
  // Tested before the catalogue read, so the administrator has the full level even on a table
  // without a row.
  if (db->admin_name != nullptr && db->admin_name[0] != '\0' && std::strcmp(db->user_name, db->admin_name) == 0)
    return kVdbLevelFull;
  uint8_t row[kCat7RowSize];
  RowId id{};
  if (vdb7_catalogue_read(db, table, row, 0, &id) != kStatusOk) return 0;
  const TablespaceDef* ts = tablespace_named(db, trimmed(row + kCat7Tablespace, kCat7TablespaceWidth));
  // A row naming an undefined tablespace grants nothing, rather than passing for a non-tree one.
  if (ts == nullptr) return 0;
  if (!is_tree(*ts)) return kVdbLevelFull;
  // The copies supply the NUL that the row's fields need not have; blanks stay, as nothing is
  // trimmed here.
  const std::string company(reinterpret_cast<const char*>(row + kCat7Company), 2);
  const std::string module(reinterpret_cast<const char*>(row + kCat7Module), 2);
  const std::string code(reinterpret_cast<const char*>(row + kCat7PermissionCode), 4);
  return vdb7_permission_level(db, company.c_str(), module.c_str(), code.c_str(), 0);
}

// Unlike level_t7, this has no administrator or tablespace shortcut.
char level_old(VdbDatabase* db, const char* table) {
  uint8_t entry[kOldCatEntrySize];
  RowId id{};
  if (vdb_old_catalogue_read(db, table, entry, 0, &id) != kStatusOk) return 0;
  const std::string company(reinterpret_cast<const char*>(entry + kOldCatCompany), 2);
  const std::string module(reinterpret_cast<const char*>(entry + kOldCatModule), 2);
  return vdb_old_permission_level(db, company.c_str(), module.c_str(), 1);
}

}  // namespace

char ddl_table_level(VdbDatabase* db, const char* table) {
  if (db == nullptr || table == nullptr || db->user_name == nullptr || db->user_name[0] == '\0') return 0;
  // Comes before the catalogue tests, so the tool account keeps its level without a catalogue.
  if (vdb_is_tool_account(db->user_name)) return kVdbLevelFull;
  if (db->no_catalogue || db->catalogue == nullptr) return 0;
  return db->catalogue->format == kVdbFormat7 ? level_t7(db, table) : level_old(db, table);
}

char ddl_access_letter(VdbDatabase* db, const char* table, char letter) {
  if (letter == 'R') return letter;
  // Levels compare as characters: 'X' at level '7' becomes 'R', at '8' it stays 'X'; level 0 is
  // the NUL character, below them all.
  return ddl_table_level(db, table) >= kDdlLevelUpdate ? letter : 'R';
}

}  // namespace vorn
