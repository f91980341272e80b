// Steps shared by the checks and the executions of the database and
// tablespace statements (ddl_database_check.cpp, ddl_exec_database.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct DdlOptions;
struct SqlCursor;
struct VdbDatabase;
struct XmlNode;

// The keys of the entries a check appends to a statement's options.
inline constexpr const char* kOptSerial = "serial";
inline constexpr const char* kOptIncludeSerial = "include-serial";
inline constexpr const char* kOptConfigPath = "config-path";
inline constexpr const char* kOptSystemTablespace = "system-tablespace";
inline constexpr const char* kOptCatalogueTable = "catalogue-table";
inline constexpr const char* kOptCataloguePath = "catalogue-path";
inline constexpr const char* kOptPermissionsTable = "permissions-table";
inline constexpr const char* kOptPermissionsPath = "permissions-path";
inline constexpr const char* kOptDatabaseType = "database-type";
inline constexpr const char* kOptNoTablespaces = "no-tablespaces";

inline constexpr const char* kTableFileSuffix = ".vdb";
// A name that would leave its folder (the table-name error).
inline constexpr int kErrBadComponentName = 529;

// Appends "key value" (or "key" alone for an empty value) to options.
void options_put(DdlOptions* options, const std::string& key, const std::string& value);
// Raises 529 for a name that is empty, "." or "..", or holds '/' or '\'.
void name_component_check(const std::string& name);
// The path of the configuration document db was opened from.
std::string database_config_path(const VdbDatabase* db);
// The document at config_path (xml_free_tree), its size into *size (may be
// null); raises error with the path when it cannot be loaded.
XmlNode* document_load(const std::string& config_path, int error, int32_t* size);
// text with its variables expanded (at most 259 characters): false when it
// does not fit.
bool expand_location(const std::string& text, std::string* out);
// The statement's database; raises 86 without one.
VdbDatabase* database_of_cursor(SqlCursor* cursor);
// 0 when the catalogue at path (empty: none) opens exclusively as an empty
// type-7 table, else 391, 392, 393 or 406. The catalogue is closed again.
int catalogue_empty_check(VdbDatabase* db, const std::string& path);
// The element whose tablespaces a new tablespace joins: vconf for a global
// one, else the first service whose name (a pattern) matches the database's
// name. Raises 521 or 621 after freeing the document.
XmlNode* tablespace_target(XmlNode* document, XmlNode* root, int32_t global, const VdbDatabase* db);

}  // namespace vorn
