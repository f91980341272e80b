// CREATE DATABASE, DROP DATABASE and CREATE TABLESPACE: their records, the
// checks that run before execution, and their executions.
//
// Databases and tablespaces are entries of the service configuration document
// (vconf.xml) and, for a table database, two table files in the "system"
// tablespace. The grammar collects a statement's options as texts on its node
// (DdlOptions, sql/parse/ddl_options.h); the check reads them into a record,
// validates it against the document and the database, and appends what it
// found ("serial 7", "config-path /vconf.xml" ...) to the same options, from
// which the execution reads the record again.
//
// What stays true:
// - Only the tool account and the database's administrator may run these
//   statements (checked at preparation and at execution).
// - A database or tablespace name that holds '/' or '\', or is "." or "..",
//   is refused.
// - The document's serial, read by the check, must be unchanged at
//   execution ("try again" otherwise): the only guard against another
//   process editing the document meanwhile.
// - An execution that fails leaves the document as it was (it is written
//   whole and renamed into place, and written last), and removes the files
//   it created.
//
// Every failure raises its engine error through the current statement.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct DdlOptions;
struct ParseNode;
struct SqlCursor;
struct TablespaceDef;
struct VdbDatabase;

inline constexpr int32_t kDatabaseVirtual = 0;
inline constexpr int32_t kDatabaseVdb = 1;
inline constexpr int32_t kDatabaseSql = 2;

struct DatabaseRecord {
  std::string name;
  std::string default_tablespace;
  std::string description;
  bool has_description = false;
  std::string user;
  std::string password;
  int32_t type = kDatabaseVirtual;
  int32_t serial = 0;
  std::string config_path;
  std::string system_tablespace;
  std::string catalogue_path;
  std::string catalogue_table;
  int32_t with_permissions = 0;
  std::string permissions_table;
  std::string permissions_path;
  int32_t if_exists = 0;
};

inline constexpr int32_t kTablespaceKindFlat = 0;
inline constexpr int32_t kTablespaceKindTree = 1;
inline constexpr int32_t kTablespaceKindTemporary = 2;

struct TablespaceRecord {
  std::string name;
  std::string location;
  std::string location_expanded;
  std::string source_image;
  std::string object_image;
  bool has_source_image = false;
  bool has_object_image = false;
  std::string for_user;
  std::string config_path;
  int32_t kind = kTablespaceKindFlat;
  int32_t global = 1;
  int32_t serial = 0;
  int32_t include_serial = 0;
  int32_t size = -1;
  int32_t autoextend = -1;
  int32_t no_tablespaces = 0;
};

// The records as the options of a node say them (the grammar's and the
// check's entries).
DatabaseRecord database_record_read(const DdlOptions* options);
TablespaceRecord tablespace_record_read(const DdlOptions* options);

// The checks: each raises on failure and returns the statement kind (21, 36,
// 34) with its findings appended to the node's options.
int32_t database_create_check(SqlCursor* cursor, ParseNode* node);
int32_t database_drop_check(SqlCursor* cursor, ParseNode* node);
int32_t tablespace_create_check(SqlCursor* cursor, ParseNode* node);

// The tablespace of db named name (case-blind) into *out: 0, or the engine
// error (518/525 none, 613 not FLAT when must_be_flat, 519/526 location
// missing, 609/610 not a directory).
int tablespace_find(const VdbDatabase* db, const char* name, bool is_system, bool must_be_flat,
                    const TablespaceDef** out);

// The table name (database name + suffix, upper-cased) and file path (".vdb"
// in ts, its directories created) of one of a new database's tables: 0, 614
// when no path can be made, 615 when the file exists already.
int database_file_name(const VdbDatabase* db, const std::string& name, const char* suffix, const TablespaceDef& ts,
                       std::string* table_name, std::string* path);

// The executions.
void ddl_create_database(SqlCursor* cursor, const DatabaseRecord& record, VdbDatabase* db);
void ddl_drop_database(const DatabaseRecord& record, VdbDatabase* db);
void ddl_create_tablespace(TablespaceRecord& record, VdbDatabase* db);

// The declared system tables of a table database, created through a creator
// that ddl_install registers (ddl_declared_table_create). The default creator
// answers kSqlFunctionNotSupported and creates nothing, so CREATE DATABASE of
// a table database fails cleanly without one.
struct DeclaredColumn {
  const char* name;
  int32_t length;  // CHAR of this length
  const char* description;
};
struct DeclaredIndex {
  int32_t number;
  const char* keys[8];  // column names, ascending; the list ends at a null
};
struct DeclaredTable {
  const char* title;  // the table's NAME
  int32_t record_length;
  const DeclaredColumn* columns;
  int32_t column_count;
  const DeclaredIndex* indexes;
  int32_t index_count;
};
// "catalog" and "Permissions": format 7, tablespace "system", columns from
// position 2, every index unique.
extern const DeclaredTable kCatalogueDeclaration;
extern const DeclaredTable kPermissionsDeclaration;

// Creates table_name as the declaration says at path (the catalogue does not
// list it): 0, or a status; on failure nothing of the table is left.
using DeclaredTableCreator = StatusCode (*)(SqlCursor* cursor, const DeclaredTable& table, const char* table_name,
                                            const char* path);
// Registers the creator (null: the default); returns the previous one.
DeclaredTableCreator ddl_set_declared_table_creator(DeclaredTableCreator creator);
StatusCode ddl_create_declared_table(SqlCursor* cursor, const DeclaredTable& table, const char* table_name,
                                     const char* path);
// The creator ddl_install registers: CREATE TABLE (type 7, tablespace
// "system", no catalogue row) and CREATE UNIQUE INDEX for each declared
// index, checked as a utility; path must name the file table_name ".vdb" that
// places. On failure the file is deleted.
StatusCode ddl_declared_table_create(SqlCursor* cursor, const DeclaredTable& table, const char* table_name,
                                     const char* path);

}  // namespace vorn
