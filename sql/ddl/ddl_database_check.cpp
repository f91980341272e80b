// The records of the database and tablespace statements and the checks that
// run before their execution.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/options.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_database.h"
#include "sql/ddl/ddl_database_private.h"
#include "sql/ddl/vconf_edit.h"
#include "sql/exec/values.h"
#include "sql/parse/ddl_options.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_chars.h"
#include "storage/space/vdb_tablespace.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

namespace {

// Engine errors of the checks.
inline constexpr int kErrDropConnected = 91;
inline constexpr int kErrDropSystem = 92;
inline constexpr int kErrCatalogueExclusive = 391;
inline constexpr int kErrCatalogueOld = 392;
inline constexpr int kErrCatalogueNotEmpty = 393;
inline constexpr int kErrHandleNoMemory = 406;
inline constexpr int kErrPermissionsExists = 490;
inline constexpr int kErrNoSystemTablespace = 518;
inline constexpr int kErrSystemDirMissing = 519;
inline constexpr int kErrNoServiceNode2 = 521;
inline constexpr int kErrDatabaseExists = 522;
inline constexpr int kErrDatabaseMissing = 523;
inline constexpr int kErrDefaultTablespace = 525;
inline constexpr int kErrDefaultDirMissing = 526;
inline constexpr int kErrCheckOpen1 = 554;
inline constexpr int kErrCheckOpen4 = 557;
inline constexpr int kErrInclude = 562;
inline constexpr int kErrSerial1 = 563;
inline constexpr int kErrSerial4 = 566;
inline constexpr int kErrSerial6 = 568;
inline constexpr int kErrNoVconf1 = 571;
inline constexpr int kErrNameEmpty1 = 576;
inline constexpr int kErrServiceType = 579;
inline constexpr int kErrTablespaceExists = 580;
inline constexpr int kErrLocalOnVirtual = 608;
inline constexpr int kErrSystemNotDirectory = 609;
inline constexpr int kErrDefaultNotDirectory = 610;
inline constexpr int kErrSystemNotFlat = 613;
inline constexpr int kErrNoSystemPath = 614;
inline constexpr int kErrCatalogueFileExists = 615;
inline constexpr int kErrNoServiceEntry = 621;

// The first token of text and the rest behind one blank.
void split_first(const std::string& text, std::string* first, std::string* rest) {
  const size_t blank = text.find(' ');
  *first = text.substr(0, blank);
  *rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

// Walks the options: key and value of each entry.
template <class Use>
void options_walk(const DdlOptions* options, Use&& use) {
  if (options == nullptr) return;
  for (const DdlOptionEntry* e = options->first; e != nullptr; e = e->next) {
    std::string key;
    std::string value;
    split_first(e->text != nullptr ? e->text : "", &key, &value);
    use(key, value);
  }
}

// A string literal's text: its quotes removed and doubled quotes made single;
// any other text as it is.
std::string unquoted(const std::string& text) {
  if (text.size() < 2 || (text[0] != '\'' && text[0] != '"') || text.back() != text[0]) return text;
  const char quote = text[0];
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    out += text[i];
    if (text[i] == quote && text[i + 1] == quote) ++i;
  }
  return out;
}

// The decimal value of an option's text (as strtol reads it). A number beyond
// the 32-bit range raises 312 rather than being wrapped into another one.
int32_t to_int(const std::string& text) {
  int64_t value = 0;
  if (text_decimal_number(text.data(), text.data() + text.size(), std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), &value, nullptr) != DecimalRange::kInside)
    sql_throw(kSqlErrIntSize, text.c_str());
  return static_cast<int32_t>(value);
}

// The kind a tablespace was configured with (FLAT, TREE, TEMPORARY).
int32_t configured_kind(const VdbDatabase* db, int32_t i) {
  if (db->tablespace_settings != nullptr) return db->tablespace_settings[i].kind;
  switch (db->tablespaces[i].ts_kind) {
    case kTablespaceFlat:
      return kTablespaceKindFlat;
    case kTablespaceScratch:
      return kTablespaceKindTemporary;
    default:
      return kTablespaceKindTree;
  }
}

// The document's tablespaces walk for a new tablespace name: includes are
// followed (an include file that does not exist is created empty), a name
// already present raises 580. The main document stays the caller's; every
// included document read is freed here, also before a raise.
void tablespaces_walk(XmlNode* main_document, XmlNode* tablespaces, TablespaceRecord& record) {
  XmlNode* included = nullptr;  // the included document being walked, owned here
  auto fail = [&](int error, const char* detail) {
    xml_free_tree(included);
    xml_free_tree(main_document);
    sql_raise(error, detail);
  };
  XmlNode* element = tablespaces->first_child;
  while (element != nullptr) {
    if (element->kind != kXmlElement || element->name == nullptr) {
      element = element->next;
      continue;
    }
    if (std::strcmp(element->name, "include") == 0) {
      const char* text = nullptr;
      int32_t length = 0;
      if (xml_get_text(element, &text, &length) != 0) fail(kErrInclude, nullptr);
      std::string path;
      if (!expand_location(std::string(text, static_cast<size_t>(length)), &path)) fail(kErrInclude, nullptr);
      FileMapping mapping{};
      bool created = false;
      StatusCode s = map_file_readonly(path.c_str(), &mapping);
      if (s != 0 && status_module(s) == 8) {
        mapping_close(&mapping);
        s = vconf_create_empty(path.c_str(), &mapping);
        created = true;
      }
      if (s != 0) {
        mapping_close(&mapping);
        fail(kErrInclude, path.c_str());
      }
      XmlNode* document = nullptr;
      s = xml_parse_buffer(static_cast<const char*>(mapping.view), static_cast<int32_t>(mapping.view_length), &document,
                           nullptr, path.c_str());
      mapping_close(&mapping);
      if (s != 0) fail(kErrInclude, path.c_str());
      xml_free_tree(included);
      included = document;
      if (vconf_doc_serial(included, &record.include_serial) != 0) fail(kErrSerial1, path.c_str());
      if (created) {  // a new file holds no tablespaces
        xml_free_tree(included);
        included = nullptr;
        element = element->next;
        continue;
      }
      XmlNode* root = vconf_root(included);
      XmlNode* inner = root != nullptr ? xml_child(root, "tablespaces") : nullptr;
      if (inner == nullptr) fail(kErrInclude, path.c_str());
      element = inner->first_child;  // the walk goes on in the included file
      continue;
    }
    XmlNode* name = xml_child(element, "name");
    if (name != nullptr) {
      const char* text = nullptr;
      int32_t length = 0;
      if (xml_get_text(name, &text, &length) != 0) fail(kErrNameEmpty1, nullptr);
      if (static_cast<size_t>(length) == record.name.size() &&
          std::memcmp(text, record.name.data(), record.name.size()) == 0)
        fail(kErrTablespaceExists, record.name.c_str());
    }
    element = element->next;
  }
  xml_free_tree(included);
}

}  // namespace

// ---- records -------------------------------------------------------------------

DatabaseRecord database_record_read(const DdlOptions* options) {
  DatabaseRecord r;
  options_walk(options, [&](const std::string& key, const std::string& value) {
    std::string first;
    std::string rest;
    split_first(value, &first, &rest);
    if (key == "database") {
      r.name = first;
      r.type = to_int(rest);
    } else if (key == "drop-database") {
      r.name = first;
      r.if_exists = to_int(rest) == 4 ? 1 : 0;
    } else if (key == "description") {
      r.description = unquoted(value);
      r.has_description = true;
    } else if (key == "with-permissions") {
      r.with_permissions = 1;
    } else if (key == "user") {
      r.user = first;
      r.password = unquoted(rest);
    } else if (key == "default-tablespace") {
      r.default_tablespace = value;
    } else if (key == kOptSerial) {
      r.serial = to_int(value);
    } else if (key == kOptConfigPath) {
      r.config_path = value;
    } else if (key == kOptSystemTablespace) {
      r.system_tablespace = value;
    } else if (key == kOptCatalogueTable) {
      r.catalogue_table = value;
    } else if (key == kOptCataloguePath) {
      r.catalogue_path = value;
    } else if (key == kOptPermissionsTable) {
      r.permissions_table = value;
    } else if (key == kOptPermissionsPath) {
      r.permissions_path = value;
    } else if (key == kOptDatabaseType) {
      r.type = to_int(value);
    }
  });
  return r;
}

TablespaceRecord tablespace_record_read(const DdlOptions* options) {
  TablespaceRecord r;
  options_walk(options, [&](const std::string& key, const std::string& value) {
    if (key == "tablespace") {
      std::string rest;
      split_first(value, &r.name, &rest);
      const size_t blank = rest.rfind(' ');
      r.location = unquoted(blank == std::string::npos ? rest : rest.substr(0, blank));
      r.global = blank == std::string::npos ? 1 : to_int(rest.substr(blank + 1));
    } else if (key == "drop-tablespace") {
      r.name = value;
    } else if (key == "type") {
      r.kind = to_int(value);
    } else if (key == "for-user") {
      r.for_user = value;
    } else if (key == "size") {
      r.size = to_int(value);
    } else if (key == "autoextend") {
      r.autoextend = to_int(value);
    } else if (key == "object-image") {
      r.object_image = unquoted(value);
      r.has_object_image = true;
    } else if (key == "source-image") {
      r.source_image = unquoted(value);
      r.has_source_image = true;
    } else if (key == kOptSerial) {
      r.serial = to_int(value);
    } else if (key == kOptIncludeSerial) {
      r.include_serial = to_int(value);
    } else if (key == kOptConfigPath) {
      r.config_path = value;
    } else if (key == kOptNoTablespaces) {
      r.no_tablespaces = 1;
    }
  });
  return r;
}

void options_put(DdlOptions* options, const std::string& key, const std::string& value) {
  const std::string text = value.empty() ? key : key + " " + value;
  auto* entry = static_cast<DdlOptionEntry*>(xmalloc(sizeof(DdlOptionEntry)));
  entry->next = nullptr;
  entry->text = static_cast<char*>(xmalloc(text.size() + 1));
  std::memcpy(entry->text, text.c_str(), text.size() + 1);
  if (options->last != nullptr) {
    options->last->next = entry;
  } else {
    options->first = entry;
  }
  options->last = entry;
  ++options->entry_count;
}

// ---- shared steps --------------------------------------------------------------------

void name_component_check(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    sql_raise(kErrBadComponentName, name.c_str());
}

std::string database_config_path(const VdbDatabase* db) {
  char path[kVconfPathSize] = {};
  vconf_locate(path, sizeof path, db != nullptr ? db->config_near : nullptr, 1);
  return path;
}

XmlNode* document_load(const std::string& config_path, int error, int32_t* size) {
  XmlNode* document = nullptr;
  if (xml_load_file(&document, config_path.c_str(), size, nullptr) != 0) sql_raise(error, config_path.c_str());
  return document;
}

bool expand_location(const std::string& text, std::string* out) {
  char buffer[kVconfPathSize];
  size_t size = sizeof buffer;
  expand_vars_env(text.c_str(), buffer, &size);
  if (size >= sizeof buffer - 1) return false;
  *out = buffer;
  return true;
}

VdbDatabase* database_of_cursor(SqlCursor* cursor) {
  VdbDatabase* db = ddl_cursor_database(cursor);
  if (db == nullptr) sql_raise(kErrOpenNotFound);
  return db;
}

int catalogue_empty_check(VdbDatabase* db, const std::string& path) {
  if (path.empty()) return 0;
  VdbTable* t = nullptr;
  if (vdb_table_new(db, &t) != kStatusOk) return kErrHandleNoMemory;
  int error = 0;
  if (vdb_table_open(t, 'X', path.c_str(), db->partition, 1, 0) != kStatusOk) {
    vdb_table_free(t);
    return kErrCatalogueExclusive;
  }
  if (t->format != kVdbFormat7) {
    error = kErrCatalogueOld;
  } else if (vdb7_ensure_header(t) != kStatusOk) {
    error = kErrCatalogueExclusive;
  } else if (get_be(t->header + kV7RowCount, 4) != 0) {
    error = kErrCatalogueNotEmpty;
  }
  ddl_table_release(t);
  return error;
}

// ---- checks ----------------------------------------------------------------------------

int tablespace_find(const VdbDatabase* db, const char* name, bool is_system, bool must_be_flat,
                    const TablespaceDef** out) {
  *out = nullptr;
  if (name == nullptr || name[0] == '\0') return kErrDefaultTablespace;
  const TablespaceDef* ts = ddl_tablespace_named(db, name);
  if (ts == nullptr) return is_system ? kErrNoSystemTablespace : kErrDefaultTablespace;
  if (must_be_flat && configured_kind(db, static_cast<int32_t>(ts - db->tablespaces)) != kTablespaceKindFlat)
    return kErrSystemNotFlat;
  int type = 0;
  if (!path_type(ts->ts_path.c_str(), &type)) return is_system ? kErrSystemDirMissing : kErrDefaultDirMissing;
  if (type != kFileTypeDirectory) return is_system ? kErrSystemNotDirectory : kErrDefaultNotDirectory;
  *out = ts;
  return 0;
}

int database_file_name(const VdbDatabase* db, const std::string& name, const char* suffix, const TablespaceDef& ts,
                       std::string* table_name, std::string* path) {
  std::string upper = name + suffix;
  utf8_upper(upper.data());
  TablespacePathRequest request;
  request.use_directory = true;
  request.data_directory = db->data_directory;
  std::string work = upper;
  if (tree_table_path(ts, work.data(), true, request) != kStatusOk) {
    if (request.message != nullptr) sql_set_error_text("%s", request.message);
    return kErrNoSystemPath;
  }
  std::string file = std::string(request.path) + kTableFileSuffix;
  if (request.release != nullptr) {
    request.release(request.path);
  } else {
    heap_free(request.path);
  }
  if (path_type(file.c_str(), nullptr)) {
    sql_set_error_text("%s", file.c_str());
    return kErrCatalogueFileExists;
  }
  *table_name = upper;
  *path = file;
  return 0;
}

int32_t database_create_check(SqlCursor* cursor, ParseNode* node) {
  VdbDatabase* db = database_of_cursor(cursor);
  ddl_require_administrator(db, kErrCreateNoRight);
  auto* options = static_cast<DdlOptions*>(node->work);
  const DatabaseRecord record = database_record_read(options);
  name_component_check(record.name);
  const TablespaceDef* system = nullptr;
  if (const int e = tablespace_find(db, "system", true, true, &system); e != 0) sql_raise(e);
  const TablespaceDef* fallback = nullptr;
  if (const int e = tablespace_find(db, record.default_tablespace.c_str(), false, false, &fallback); e != 0)
    sql_raise(e, record.default_tablespace.c_str());
  // The tablespace is found case-blind, but a table's catalogue row names its
  // tablespace and the open looks that name up exactly: the service keeps the
  // name as the configuration spells it.
  options_put(options, "default-tablespace", fallback->ts_name);
  const std::string config_path = database_config_path(db);
  XmlNode* document = document_load(config_path, kErrCheckOpen4, nullptr);
  int32_t serial = 0;
  if (vconf_doc_serial(document, &serial) != 0) {
    xml_free_tree(document);
    sql_raise(kErrSerial4);
  }
  if (vconf_service_by_name(document, record.name.c_str()) != nullptr) {
    xml_free_tree(document);
    sql_raise(kErrDatabaseExists, record.name.c_str());
  }
  xml_free_tree(document);
  options_put(options, kOptSerial, std::to_string(serial));
  options_put(options, kOptSystemTablespace, system->ts_name);
  if (record.type == kDatabaseVdb) {
    std::string table;
    std::string path;
    if (const int e = database_file_name(db, record.name, "_cat", *system, &table, &path); e != 0) sql_raise(e);
    options_put(options, kOptCatalogueTable, table);
    options_put(options, kOptCataloguePath, path);
    if (record.with_permissions != 0) {
      if (database_file_name(db, record.name, "_perms", *system, &table, &path) != 0) sql_raise(kErrPermissionsExists);
      options_put(options, kOptPermissionsTable, table);
      options_put(options, kOptPermissionsPath, path);
    }
  }
  options_put(options, kOptConfigPath, config_path);
  return 21;
}

int32_t database_drop_check(SqlCursor* cursor, ParseNode* node) {
  VdbDatabase* db = database_of_cursor(cursor);
  ddl_require_administrator(db, kErrDropNoRight);
  auto* options = static_cast<DdlOptions*>(node->work);
  const DatabaseRecord record = database_record_read(options);
  if (db->spec != nullptr && text_casecmp(record.name.c_str(), db->spec) == 0) sql_raise(kErrDropConnected);
  if (text_casecmp(record.name.c_str(), "system") == 0) sql_raise(kErrDropSystem);
  const std::string config_path = database_config_path(db);
  XmlNode* document = document_load(config_path, kErrCheckOpen4, nullptr);
  int32_t serial = 0;
  if (vconf_doc_serial(document, &serial) != 0) {
    xml_free_tree(document);
    sql_raise(kErrSerial6);
  }
  XmlNode* service = vconf_service_by_name(document, record.name.c_str());
  if (service == nullptr && record.if_exists == 0) {
    xml_free_tree(document);
    sql_raise(kErrDatabaseMissing, record.name.c_str());
  }
  options_put(options, kOptSerial, std::to_string(serial));
  if (service != nullptr) {
    XmlNode* type = xml_child(service, "type");
    if (type == nullptr) {
      xml_free_tree(document);
      sql_raise(kErrServiceType);
    }
    const bool is_virtual = xml_text_casecmp(type, "virtual") == 0;
    options_put(options, kOptDatabaseType, is_virtual ? "0" : "1");
    if (!is_virtual) {
      XmlTextSpan span{};
      std::string catalogue;
      std::string permissions;
      if (xml_child_text_span(service, "catalogue", &span) == 0 && span.text != nullptr)
        catalogue.assign(span.text, static_cast<size_t>(span.length));
      if (xml_child_text_span(service, "permissions", &span) == 0 && span.text != nullptr)
        permissions.assign(span.text, static_cast<size_t>(span.length));
      if (const int e = catalogue_empty_check(db, catalogue); e != 0) {
        xml_free_tree(document);
        sql_raise(e, catalogue.c_str());
      }
      if (!catalogue.empty()) options_put(options, kOptCataloguePath, catalogue);
      if (!permissions.empty()) options_put(options, kOptPermissionsPath, permissions);
    }
  }
  xml_free_tree(document);
  options_put(options, kOptConfigPath, config_path);
  return 36;
}

int32_t tablespace_create_check(SqlCursor* cursor, ParseNode* node) {
  VdbDatabase* db = database_of_cursor(cursor);
  ddl_require_administrator(db, kErrCreateNoRight);
  auto* options = static_cast<DdlOptions*>(node->work);
  TablespaceRecord record = tablespace_record_read(options);
  name_component_check(record.name);
  if (record.global == 0 && (db->catalogue == nullptr || db->no_catalogue != 0)) sql_raise(kErrLocalOnVirtual);
  const std::string config_path = database_config_path(db);
  XmlNode* document = document_load(config_path, kErrCheckOpen1, nullptr);
  XmlNode* root = vconf_root(document);
  if (root == nullptr) {
    xml_free_tree(document);
    sql_raise(kErrNoVconf1);
  }
  XmlNode* target = tablespace_target(document, root, record.global, db);
  XmlNode* tablespaces = target != nullptr ? xml_child(target, "tablespaces") : nullptr;
  record.include_serial = 0;
  if (vconf_doc_serial(document, &record.serial) != 0) {
    xml_free_tree(document);
    sql_raise(kErrSerial1);
  }
  if (tablespaces == nullptr) {
    options_put(options, kOptNoTablespaces, "");
  } else {
    tablespaces_walk(document, tablespaces, record);
  }
  xml_free_tree(document);
  options_put(options, kOptSerial, std::to_string(record.serial));
  options_put(options, kOptIncludeSerial, std::to_string(record.include_serial));
  options_put(options, kOptConfigPath, config_path);
  return 34;
}

XmlNode* tablespace_target(XmlNode* document, XmlNode* root, int32_t global, const VdbDatabase* db) {
  if (global != 0) return root;
  XmlNode* services = xml_child(root, "services");
  XmlNode* service = services != nullptr ? xml_child(services, "service") : nullptr;
  if (service == nullptr) {
    xml_free_tree(document);
    sql_raise(kErrNoServiceNode2);
  }
  const char* name = db->spec != nullptr ? db->spec : "";
  const char* name_end = name + std::strlen(name);
  for (XmlNode* s = service; s != nullptr; s = s->next) {
    if (s->kind != kXmlElement || s->name == nullptr || std::strcmp(s->name, "service") != 0) continue;
    XmlTextSpan span{};
    if (xml_child_text_span(s, "name", &span) != 0 || span.text == nullptr) continue;
    if (glob_match(name, name_end, span.text, span.text + span.length, 0, "*?!")) return s;
  }
  xml_free_tree(document);
  sql_raise(kErrNoServiceEntry, name);
}

}  // namespace vorn
