// The database record as the storage engine sees it: the members of an open
// database that the catalogue, permission and schema code read or write, the
// catalogue operation pair, the tool account setting, and how the engine
// reaches a table's database through its environment record.
//
// The database layer creates and frees VdbDatabase (its open and close); the
// engine never allocates one. The engine reads:
//   catalogue, permissions      the two tables, owned by the database layer
//   user_name, admin_name       the user and the administrator (may be empty)
//   permission_key              byte 0 the lead byte (0), the user's key from
//                               byte 1 (5 or 8 characters for an old
//                               permissions table, 16 for a type-7 one); the
//                               permission lookups write company, module and
//                               permission code behind it
//   company_list, module_list   two-character patterns, or null (all codes)
//   restricted                  level '5' instead of '9' without permissions
//   short_name_setting          the column naming mode; an old catalogue
//                               entry's byte 229 replaces it when used
//   partition                   the process's partition number
//   tablespaces                 the configured tablespaces
//   catalogue_ops               next/open of the catalogue's format
//   descent                     the type-7 tree descent path, buffers
//                               allocated on first use, freed by the layer
//
// Not thread-safe: one thread uses a database at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "storage/space/vdb_tablespace.h"

namespace vorn {

struct VdbTable;
struct VdbDatabase;

// The catalogue operations of a database, chosen by the catalogue's format.
struct CatalogueOps {
  // Steps to the next catalogue entry the user may see (filter set): its
  // name (at least 36 bytes) and length, its write flag when flag_out is not
  // null, the whole row into row when that is not null.
  StatusCode (*catalogue_op_next)(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out,
                                  int32_t filter, uint8_t* row);
  // Opens a fresh table handle by its catalogue name in mode.
  StatusCode (*catalogue_op_open)(VdbTable* t, const char* name, char mode, int32_t scratch_allowed);
};

// One level of the type-7 descent path.
struct VdbDescentLevel {
  uint8_t* page;  // one page, heap, or null
  uint32_t page_number;
};
inline constexpr int kVdbDescentLevels = 20;

// Width of the permission key buffer: lead byte, user key and the codes.
inline constexpr size_t kVdbPermissionKeySize = 80;
// Width of the user key in an old permissions table (long keys: 8).
inline constexpr int kVdbOldUserKey = 5;
inline constexpr int kVdbOldUserKeyLong = 8;
// Width of the user key in a type-7 permissions table.
inline constexpr int kVdb7UserKey = 16;

// Records of the database layer that the engine only carries.
struct DbEnvironment;
struct DbTablespace;

struct VdbDatabase {
  DbEnvironment* environment;        // the database environment record
  DbEnvironment* owned_environment;  // environment, when this database created it (freed with it)
  const char* data_directory;           // relative table paths open under it; null none
  uint8_t old_rowid_width;           // 4
  VdbTable* catalogue;               // the catalogue table, or null
  VdbTable* permissions;             // the permissions table, or null
  const char* user_name;
  const char* admin_name;  // null or "" for none
  uint8_t permission_key[kVdbPermissionKeySize];
  uint8_t long_user_keys;  // the old user key is 8 characters, not 5
  const char* company_list;
  const char* module_list;
  uint8_t restricted;
  uint8_t short_name_setting;  // naming mode of the columns
  uint8_t short_name_on;       // short_name_setting is used
  int16_t partition;
  // The configured tablespaces, newest first: tablespace_count entries, and
  // beside each the database layer's description of it (null when the
  // database was not built by that layer).
  TablespaceDef* tablespaces;
  DbTablespace* tablespace_settings;
  int32_t tablespace_count;
  const CatalogueOps* catalogue_ops;
  VdbDescentLevel descent[kVdbDescentLevels];
  // Kept by the database layer only.
  char* spec;                // the database's name
  char* default_tablespace;  // or null
  const char* config_near;   // borrowed
  uint8_t no_catalogue;
  uint8_t update_allowed;
  uint8_t short_column_names;  // reserved, always 0
  uint8_t long_labels;         // reserved, always 0
};

// How the engine reaches a table's database: the environment record's link
// to its current database, and setting that link back. The database layer
// registers them; by default an environment leads to no database (the
// catalogue routines then answer kVdbStatusNotSupported) and setting the
// link does nothing. Registering links also makes the close of a modified
// type-7 table count its use in its catalogue row (vdb7_bump_usage). Null
// restores the defaults.
struct VdbEnvironmentLinks {
  VdbDatabase* (*current_database)(void* environment);
  void (*set_current_database)(void* environment, VdbDatabase* db);
};
void vdb_set_environment_links(const VdbEnvironmentLinks* links);
// The database of a table (through its environment), or null.
VdbDatabase* vdb_table_database(const VdbTable* t);
// Makes db the current database of its environment.
void vdb_database_make_current(VdbDatabase* db);

// The tool account: the one user name that has every right without a
// permission record. A setting, VORN_TOOL_ACCOUNT (read once, at first use),
// default "vcc"; compared exactly.
const char* vdb_tool_account();
// Replaces the tool account for the rest of the process; null restores the
// setting's value.
void vdb_set_tool_account(const char* name);
// Whether user is the tool account (exact match; null is not).
bool vdb_is_tool_account(const char* user);

// The highest permission level, and the level of a restricted database
// without a permissions table.
inline constexpr char kVdbLevelFull = '9';
inline constexpr char kVdbLevelRestricted = '5';
// The level without a permissions table: what the restricted flag says.
char vdb_level_without_permissions(const VdbDatabase* db);

}  // namespace vorn
