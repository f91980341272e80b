// The database handle: a catalogue table (one row per table), an optional
// permissions table, the configured tablespaces and a few settings, found
// by the database's name in the service configuration document (vconf.xml).
//
// What stays true:
// - db_open leaves nothing allocated when it fails; db_close frees every
//   member and accepts a half-built handle.
// - The catalogue's two operations {next, open} are chosen by the catalogue
//   table's format: the storage engine's pair of that format unless another
//   was registered. A table opened for the database reaches it through its
//   environment's first database (the engine's environment links, which
//   every db_open registers).
// - Nothing here runs threads or takes locks; the optimisation level and the
//   temporary folder are process-wide settings a database open changes.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"
#include "storage/catalog/vdb_database.h"
#include "storage/space/vdb_tablespace.h"

namespace vorn {

struct XmlNode;
struct VconfService;

// ---- Statuses -------------------------------------------------------------------
inline constexpr StatusCode kDbStatusNoMemoryHandle = 0x400F001B;
inline constexpr StatusCode kDbStatusNoMemoryEnv = 0x400F0025;
inline constexpr StatusCode kDbStatusNoMemoryText = 0x400F0026;
inline constexpr StatusCode kDbStatusNoMemoryTablespace = 0x400F00B7;
inline constexpr StatusCode kDbStatusNoConfig = 0x00010007;        // no configuration file found
inline constexpr StatusCode kDbStatusConfigOpen = 0x0001000E;      // neither a table nor openable
inline constexpr StatusCode kDbStatusConfigMap = 0x00010012;       // cannot be mapped
inline constexpr StatusCode kDbStatusConfigParse = 0x00010008;     // not a table, XML or INI text
inline constexpr StatusCode kDbStatusNoService = 0x00010039;       // "Service not found in configuration file"
inline constexpr StatusCode kDbStatusTablespaceType = 0x00010037;  // a tablespace of unknown type
inline constexpr StatusCode kDbStatusIncludeNoText = 0x0012008E;
inline constexpr StatusCode kDbStatusNoUser = 0x00190002;
inline constexpr StatusCode kDbStatusPermissions = 0x00190006;
inline constexpr StatusCode kDbStatusCatalogue = 0x00190007;

// ---- Records ----------------------------------------------------------------------
// Shared by the databases and tables of a process.
struct DbEnvironment {
  VdbDatabase* first_db;  // the database that created it
  int32_t last_errno;     // errno of the last failed catalogue open
  char message[256];      // the tablespace loader's failure messages
};

// The catalogue's operations (CatalogueOps) come from the storage engine.
inline constexpr int kCatalogueOld = 0;
inline constexpr int kCatalogueType7 = 1;
// Registers the pair of one catalogue kind (null: the storage engine's pair
// of that kind, the default); returns the previous one.
const CatalogueOps* db_set_catalogue_ops(int kind, const CatalogueOps* ops);
// The pair of one catalogue kind.
const CatalogueOps* db_catalogue_ops(int kind);

// Tablespace kinds of the configuration.
inline constexpr int32_t kDbTablespaceFlat = 0;
inline constexpr int32_t kDbTablespaceTree = 1;
inline constexpr int32_t kDbTablespaceTemporary = 2;

// What the configuration says of one tablespace besides what the storage
// engine reads (the database's tablespaces entry of the same index: its
// ts_name the name, ts_path the expanded location, ts_kind the engine's kind).
struct DbTablespace {
  int32_t kind = kDbTablespaceFlat;
  int32_t shared = 0;  // 1: from the document-wide tablespaces element
  std::string source_image;
  std::string object_image;
  bool has_source_image = false;
  bool has_object_image = false;
};

// Opens the database named spec (null or empty: one without catalogue and
// permissions). env: an environment to join, or null to create one (freed
// with the database). user: null for the login name. config_near: a path
// beside which the configuration is looked for (borrowed). options[0]: write
// requested, options[1]: long user names. On 0, *out is the new handle.
// Statuses: the table of this header, the configuration's and the storage
// engine's.
StatusCode db_open(DbEnvironment* env, VdbDatabase** out, const char* spec, const char* user, const char* config_near,
                   const int32_t options[2]);
// Closes both tables and frees the handle and everything it holds; 0 (also
// for null).
StatusCode db_close(VdbDatabase* db);

// A table handle of the database with path opened in mode for utilities
// (partition 32766), its type-7 header attached; *out null after a failure.
StatusCode db_table_open(VdbDatabase* db, VdbTable** out, const char* path, char mode);

// Adds a tablespace in front of the database's others (newest first): the
// name, the path (variables already expanded), kind (kDbTablespaceFlat, ...)
// and shared; *settings_out (when given) its settings entry for the caller's
// further fields. 0 or kDbStatusNoMemoryTablespace (nothing added).
StatusCode db_tablespace_add(VdbDatabase* db, const std::string& name, const std::string& path, int32_t kind,
                             int32_t shared, DbTablespace** settings_out);

// Loads the tablespace elements under node (a tablespaces element, or one
// whose include names an XML file holding them) into db's list. 0, or
// kDbStatusTablespaceType, kDbStatusIncludeNoText, kDbStatusNoMemoryTablespace
// and the include's mapping and parse statuses.
// Variables in the location and the include's path are expanded with the
// current lookup for service (may be null) of document.
StatusCode db_tablespaces_load(XmlNode* node, VdbDatabase* db, int32_t shared, VconfService* service,
                               XmlNode* document);

// The number a setting's text gives: a decimal number from 0 to 2147483647,
// blanks around it allowed. Any other text (a sign, other characters, no
// digits, a number beyond that range) gives fallback; so does null.
int32_t db_setting_decimal(const char* text, int32_t fallback);

// The optimisation level an OPTIMIZATION setting's text gives: its
// db_setting_decimal number, or the default level, 0, which the planner
// reads as its highest.
int32_t db_optimisation_level(const char* text);

// The settings taken from the environment (PERMISSIONS, SHORTNAME,
// OPTIMIZATION, WORKSPACE, LONGUSERNAMES, UPDATE, ACCESS). permissions_path
// (64 characters + NUL) takes PERMISSIONS; *short_name the short-name mode.
// Returns 1 when ACCESS is "READ WRITE".
uint8_t db_env_settings(VdbDatabase* db, int* short_name, char* permissions_path);

}  // namespace vorn
