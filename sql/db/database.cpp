// The database handle: db_open / db_close, the configuration reading of a
// database's description and its tablespaces.
//
// Configuration kinds: the configuration reader (db_config.h) opens the
// document found by vconf_locate as a configuration table, an XML service
// document, an INI-style text or a line list; the XML document's services
// are read here, the other forms' source records by the reader.
#include "sql/db/database.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/fs/plat_file.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/config/vconf_service.h"
#include "runtime/config/xml.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/options.h"
#include "runtime/files/searchpath.h"
#include "runtime/files/username.h"
#include "sql/bind/table_cache.h"
#include "sql/db/db_config.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

namespace {

// Builds a database handle from a spec and takes it down again. db_open zeroes a new handle,
// db_spec_read turns the spec into a catalogue path, a permissions path and a data directory, and
// db_table_open opens the two tables. Settings, tablespaces and environment variables are applied
// to the handle on the way. Once the environment is in place, a failure ends in db_close, which
// can release a half-built handle because unset fields are zero. The catalogue operations are
// process-wide, while each handle keeps the pair chosen when it was opened.
constexpr size_t kCataloguePathSize = kDbSourceCatalogueWidth;
constexpr size_t kPermissionsPathSize = kDbSourcePermissionsWidth;
// A new handle's own partition is still 0 when the permissions and catalogue tables are opened, so
// db_table_open passes this one.
constexpr int16_t kUtilityPartition = 32766;
constexpr size_t kLocationMax = 259;

// The catalogue operations by catalogue kind: the storage engine's pairs.
const CatalogueOps* const kEngineCatalogueOps[2] = {&kVdbOldCatalogueOps, &kVdb7CatalogueOps};
// The pairs in force, indexed by kind != 0. The engine's array above stays unchanged as what a
// null registration restores.
const CatalogueOps* g_catalogue_ops[2] = {kEngineCatalogueOps[0], kEngineCatalogueOps[1]};

// Allocated with heap_alloc because db_close releases these texts with heap_free. Null means there
// was no memory.
char* copy_text(const char* text) {
  const size_t n = std::strlen(text);
  auto* out = static_cast<char*>(heap_alloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

// The width n is an upper limit, since a NUL ends the text earlier. "  ab  " in six bytes gives
// start 2 and end 4, hence "ab"; a field of blanks gives an empty string, which db_open takes as
// no path.
std::string blank_trimmed(const char* bytes, size_t n) {
  size_t start = 0;
  n = strnlen(bytes, n);
  while (start < n && bytes[start] == ' ') ++start;
  while (n > start && bytes[n - 1] == ' ') --n;
  return std::string(bytes + start, n - start);
}

// An unset variable and values such as "1" or "YES" count as false; only the word TRUE, in any
// letter case, is true.
bool is_true(const char* value) { return value != nullptr && strcasecmp(value, "TRUE") == 0; }

// Takes handles whose open failed as well: the close operation runs only when the open bit is set,
// while the handle itself is freed either way.
void close_and_free(VdbTable* t) {
  if (t == nullptr) return;
  if (t->ops != nullptr && (t->state & kVdbStateOpen) != 0) t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// What the storage engine learns of a database: its environment record and
// its data directory.
void* links_environment(void* database) { return database != nullptr ? static_cast<VdbDatabase*>(database)->environment : nullptr; }
const void* links_alt_interface(const void*) { return nullptr; }
const char* links_data_directory(const void* environment) {
  auto* env = static_cast<const DbEnvironment*>(environment);
  return env != nullptr && env->first_db != nullptr ? env->first_db->data_directory : nullptr;
}
const VdbDatabaseLinks kLinks = {links_environment, links_alt_interface, links_data_directory};
// How the engine reaches the database of a table: its environment's first
// database, which the catalogue operations also make current.
VdbDatabase* links_current_database(void* environment) { return static_cast<DbEnvironment*>(environment)->first_db; }
// Changes first_db, so links_data_directory and links_current_database answer for the new database
// from then on.
void links_set_current_database(void* environment, VdbDatabase* db) {
  static_cast<DbEnvironment*>(environment)->first_db = db;
}
const VdbEnvironmentLinks kEnvironmentLinks = {links_current_database, links_set_current_database};

void env_message(VdbDatabase* db, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is cut to the environment's fixed buffer. An empty format returns early and leaves the
// previous message standing.
void env_message(VdbDatabase* db, const char* format, ...) {
  if (db == nullptr || db->environment == nullptr || format[0] == '\0') return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(db->environment->message, sizeof db->environment->message, format, args);
  va_end(args);
}

// Compares leading letters only, so "flatfile" is flat as well, but "temp" is too short for
// "temporary" and gives -1.
int32_t tablespace_kind(const char* type) {
  if (strncasecmp(type, "flat", 4) == 0) return kDbTablespaceFlat;
  if (strncasecmp(type, "tree", 4) == 0) return kDbTablespaceTree;
  if (strncasecmp(type, "temporary", 9) == 0) return kDbTablespaceTemporary;
  return -1;
}

// A child whose span has no text counts as absent, just like a missing one. The text is copied by
// its length, so the result outlives the document.
std::string child_text(XmlNode* node, const char* name, bool* present = nullptr) {
  XmlTextSpan span{};
  const bool has = xml_child_text_span(node, name, &span) == kStatusOk && span.text != nullptr;
  if (present != nullptr) *present = has;
  return has ? std::string(span.text, static_cast<size_t>(span.length)) : std::string();
}

// The text with its variables expanded by the current lookup, for the
// service of the document.
std::string expanded(const std::string& text, XmlNode* document, VconfService* service) {
  char out[kLocationMax + 1];
  expand_vars_text(out, sizeof out, text.data(), text.size(), service, document);
  return out;
}

}  // namespace

// Grows two parallel arrays by one, where index i describes the same tablespace in both. The
// pointer given through settings_out lies in the new array and dies with the next add.
StatusCode db_tablespace_add(VdbDatabase* db, const std::string& name, const std::string& path, int32_t kind,
                             int32_t shared, DbTablespace** settings_out) {
  // Newest first: the new tablespace goes in front of the others.
  const auto count = static_cast<size_t>(db->tablespace_count);
  // Both arrays are allocated before db is touched, so a failure leaves the existing list whole.
  auto* defs = new (std::nothrow) TablespaceDef[count + 1];
  auto* settings = new (std::nothrow) DbTablespace[count + 1];
  if (defs == nullptr || settings == nullptr) {
    delete[] defs;
    delete[] settings;
    return kDbStatusNoMemoryTablespace;
  }
  // Entry i moves to i + 1 in both arrays: with two tablespaces, 0 and 1 become 1 and 2, and slot
  // 0 is free for the new one.
  for (size_t i = 0; i < count; ++i) {
    defs[i + 1] = std::move(db->tablespaces[i]);
    settings[i + 1] = std::move(db->tablespace_settings[i]);
  }
  delete[] db->tablespaces;
  delete[] db->tablespace_settings;
  db->tablespaces = defs;
  db->tablespace_settings = settings;
  db->tablespace_count = static_cast<int32_t>(count + 1);
  TablespaceDef& def = defs[0];
  def.ts_name = name;
  def.ts_path = path;
  // Whatever is neither flat nor tree becomes scratch, the temporary kind among them.
  def.ts_kind = kind == kDbTablespaceFlat ? kTablespaceFlat
                : kind == kDbTablespaceTree ? kTablespaceTree
                                            : kTablespaceScratch;
  settings[0].kind = kind;
  settings[0].shared = shared;
  if (settings_out != nullptr) *settings_out = &settings[0];
  return kStatusOk;
}

namespace {

// Each of first and its following sibling elements as one tablespace.
StatusCode db_tablespace_list_add(XmlNode* first, VdbDatabase* db, int32_t shared, VconfService* service,
                                  XmlNode* document) {
  for (XmlNode* e = first; e != nullptr; e = e->next) {
    if (e->kind != kXmlElement) continue;
    bool has_name = false;
    bool has_location = false;
    bool has_type = false;
    const std::string name = child_text(e, "name", &has_name);
    const std::string location = child_text(e, "location", &has_location);
    const std::string type = child_text(e, "type", &has_type);
    // An incomplete element, or one whose location is too long before expansion, is passed over
    // without an error and the walk goes on.
    if (!has_name || !has_location || location.size() > kLocationMax || !has_type) continue;
    const int32_t kind = tablespace_kind(type.c_str());
    // An unknown type ends the walk, but the tablespaces added before it stay in db.
    if (kind < 0) return kDbStatusTablespaceType;
    DbTablespace* added = nullptr;
    if (db_tablespace_add(db, name, expanded(location, document, service), kind, shared, &added) != kStatusOk)
      return kDbStatusNoMemoryTablespace;
    // The reference is used up before the next round, whose add replaces the array it points into.
    DbTablespace& ts = *added;
    ts.source_image = child_text(e, "source_image", &ts.has_source_image);
    ts.object_image = child_text(e, "object_image", &ts.has_object_image);
  }
  return kStatusOk;
}

// The settings of an XML service into the source record and db. A path
// longer than its field is refused (kDbStatusConfigParse), never cut.
StatusCode db_service_settings(VconfService* record_of, XmlNode* document, char* record, VdbDatabase* db) {
  XmlNode* service = record_of->node;
  // The paths are copied in without a NUL, so the blank filling is what lets db_spec_read find
  // their ends. A path may therefore use the full width of its field.
  std::memset(record, ' ', kDbSourceRecordSize);
  bool has = false;
  std::string catalogue = child_text(service, "catalogue", &has);
  // The second spelling is tried when the first is missing or empty.
  if (!has || catalogue.empty()) catalogue = child_text(service, "catalog");
  catalogue = expanded(catalogue, document, record_of);
  const std::string permissions = expanded(child_text(service, "permissions"), document, record_of);
  // Checked after expansion and before either copy, since variables can make a short text longer
  // than its field.
  if (catalogue.size() > kCataloguePathSize || permissions.size() > kPermissionsPathSize) return kDbStatusConfigParse;
  std::memcpy(record + kDbSourceCatalogue, catalogue.data(), catalogue.size());
  const std::string default_text = child_text(service, "default", &has);
  if (has) db->default_tablespace = copy_text(default_text.c_str());
  std::memcpy(record + kDbSourcePermissions, permissions.data(), permissions.size());
  const std::string dba = child_text(service, "dbauser", &has);
  if (has) db->admin_name = copy_text(dba.c_str());
  return kStatusOk;
}

// Decides which tablespace failures end the configuration read. With a status of another module
// db_spec_read carries on with the tablespaces loaded so far.
bool ends_read_at_once(StatusCode s) {
  const uint32_t module = status_module(s);
  return module == 0x1 || module == 0x8 || module == 0xF || module == 0x11 || module == 0x2E;
}

// Closes a configuration reader when the read ends.
struct ReaderCloser {
  // Declared ahead of db_config_open, so the reader is closed on each return after that point, a
  // failed open included.
  ConfigReader* reader;
  ~ReaderCloser() { db_reader_close(reader); }
};

// While it lives (when asked for), variables are looked up in and set into
// the service's own list instead of the process environment.
class LookupScope {
 public:
  // Installs the service's lookup and setter and remembers the ones they replace. The destructor
  // puts those back, also when the read returns early.
  explicit LookupScope(bool private_lookup) : active_(private_lookup) {
    if (!active_) return;
    lookup_ = set_expand_lookup(vconf_service_lookup);
    setter_ = vconf_set_env_setter(vconf_service_setter);
  }
  ~LookupScope() {
    if (!active_) return;
    set_expand_lookup(lookup_);
    vconf_set_env_setter(setter_);
  }
  // A copy would restore the saved hooks a second time, possibly over ones installed since.
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;

 private:
  bool active_;
  ExpandLookup lookup_ = nullptr;
  VconfEnvSetter setter_ = nullptr;
};

// Resolves spec into the two paths and the directory (algorithm of the
// configuration read); applies the settings it meets to db.
StatusCode db_spec_read(const char* spec, char* catalogue_path, char* permissions_path, std::string* directory,
                        const char* config_near, int* short_name, VdbDatabase* db) {
  *short_name = 0;
  // A spec with a dot is first tried as a catalogue file in the current directory. If it is there,
  // no configuration is read; otherwise the spec is looked up as a service like one without a dot.
  if (std::strchr(spec, '.') != nullptr) {
    std::string cwd;
    if (plat::plat_file_current_dir(cwd)) {
      if (!cwd.empty() && cwd.back() != '/' && cwd.back() != '\\') cwd += '\\';
      if (dir_file_exists(spec, cwd.c_str(), cwd.size())) {
        std::snprintf(catalogue_path, kCataloguePathSize + 1, "%s%s", cwd.c_str(), spec);
        // An empty path makes db_open skip the permissions table, and with it the need for a user
        // name.
        permissions_path[0] = '\0';
        *directory = cwd;
        return kStatusOk;
      }
    }
    directory->clear();
  }
  const char* service_pattern = env_get("SERVICE");
  char path[kDbConfigPathSize];
  ConfigReader source;
  ReaderCloser closer{&source};
  StatusCode s = db_config_open(&source, path, sizeof path, config_near);
  if (s != kStatusOk) return s;
  char record[kDbSourceRecordSize];
  std::memset(record, 0, sizeof record);
  if (source.kind == kDbConfigXml) {
    // A process serving another service keeps this service's variables in
    // the service's own list: they are looked up and set there.
    LookupScope scope(service_pattern != nullptr &&
                      glob_match(spec, nullptr, service_pattern, nullptr, 1, "*?!") == 0);
    VconfService* service = nullptr;
    ConfigReport report{};
    // The record is handed out whenever a service matched, also when its
    // program type could not be read; only a missing match fails here.
    vconf_find_service(source.document, spec, &service, &report, 1);
    if (service == nullptr) {
      vconf_free_services(service);
      db_report_open_failure("Service not found in configuration file");
      db_env_settings(db, short_name, permissions_path);
      return kDbStatusNoService;
    }
    XmlNode* vconf = xml_child(source.document, "vconf");
    // Only a process without SERVICE takes over the document's variables: the general ones first,
    // then the service's own if the first step succeeded. Neither status stops the open.
    if (service_pattern == nullptr) {
      if (vconf_apply_node_environment(source.document, service, xml_child(vconf, "general"), &report) == kStatusOk)
        vconf_apply_node_environment(source.document, service, service->node, &report);
    }
    s = db_service_settings(service, source.document, record, db);
    // The service and its node are in use until the tablespaces are loaded, so the list is freed
    // on each early return and once after the loop.
    if (s != kStatusOk) {
      vconf_free_services(service);
      return s;
    }
    // Shared tablespaces load first. As db_tablespace_add puts each new one in front, the
    // service's own end up ahead of them.
    for (auto [node, shared] : {std::pair{xml_child(vconf, "tablespaces"), 1},
                                std::pair{xml_child(service->node, "tablespaces"), 0}}) {
      s = db_tablespaces_load(node, db, shared, service, source.document);
      if (s != kStatusOk && ends_read_at_once(s)) {
        vconf_free_services(service);
        return s;
      }
    }
    vconf_free_services(service);
  } else {
    s = db_config_find_record(&source, db, config_near, spec, record, short_name);
    if (s != kStatusOk) return s;
  }
  const std::string catalogue = blank_trimmed(record + kDbSourceCatalogue, kCataloguePathSize);
  std::snprintf(catalogue_path, kCataloguePathSize + 1, "%s", catalogue.c_str());
  const std::string permissions = blank_trimmed(record + kDbSourcePermissions, kPermissionsPathSize);
  std::snprintf(permissions_path, kPermissionsPathSize + 1, "%s", permissions.c_str());
  // Runs after the document's paths are copied, so that a PERMISSIONS variable replaces the
  // document's permissions path.
  if (source.kind == kDbConfigXml) db_env_settings(db, short_name, permissions_path);
  // The directory: up to the last separator of an absolute catalogue path,
  // else of the configuration file's path.
  const bool absolute = catalogue[0] == '/' || catalogue[0] == '\\' || (catalogue.size() > 1 && catalogue[1] == ':');
  // The conditional yields a temporary string on either branch; binding it to a const reference
  // keeps it alive to the end of the function.
  const std::string& base = absolute ? catalogue : std::string(path);
  // The separator stays in the result: "/data/cat/main" is cut at index 9 and gives "/data/cat/".
  // A path without a separator gives an empty directory.
  const size_t cut = base.find_last_of("/\\");
  *directory = cut == std::string::npos ? std::string() : base.substr(0, cut + 1);
  return kStatusOk;
}

// The key begins at byte 1, behind a zero byte, and is blank-padded or cut to width. With width 5,
// "ann" is followed by two blanks and "operator" becomes "opera". The caller picks a width that
// fits the field behind that first byte.
void db_set_user_key(VdbDatabase* db, const char* user, int width) {
  std::memset(db->permission_key, 0, sizeof db->permission_key);
  std::memset(db->permission_key + 1, ' ', static_cast<size_t>(width));
  std::memcpy(db->permission_key + 1, user, std::min<size_t>(std::strlen(user), static_cast<size_t>(width)));
}

std::string login_name() {
  char buffer[256];
  size_t size = sizeof buffer;
  const char* name = os_user_name(buffer, &size);
  if (name == nullptr) return std::string();
  // The service account's name says nothing about the user, so LOGNAME stands in for it. Without
  // LOGNAME the result is empty, and db_open answers kDbStatusNoUser.
  if (strcasecmp(name, "LOCAL SERVICE") == 0) {
    const char* logname = env_get("LOGNAME");
    return logname != nullptr ? logname : std::string();
  }
  return name;
}

}  // namespace

// Returns the pair that was in force, so a caller can put it back later; a null ops restores the
// engine's own pair.
const CatalogueOps* db_set_catalogue_ops(int kind, const CatalogueOps* ops) {
  const CatalogueOps* before = g_catalogue_ops[kind != 0];
  g_catalogue_ops[kind != 0] = ops != nullptr ? ops : kEngineCatalogueOps[kind != 0];
  return before;
}

const CatalogueOps* db_catalogue_ops(int kind) { return g_catalogue_ops[kind != 0]; }

// Reads a whole non-negative decimal or gives the fallback. " 12 " gives 12, while "12x", "+3",
// "-3", an empty text and 2147483648 all give the fallback.
int32_t db_setting_decimal(const char* text, int32_t fallback) {
  if (text == nullptr) return fallback;
  const char* begin = text;
  while (*begin == ' ' || *begin == '\t') ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  int32_t value = 0;
  // from_chars takes no sign but '-', and refuses a number its type cannot
  // hold instead of wrapping it.
  const auto [stop, error] = std::from_chars(begin, end, value);
  // The minus sign needs its own test because from_chars accepts it, so even "-0" falls back.
  if (error != std::errc() || stop != end || begin == end || *begin == '-') return fallback;
  return value;
}

int32_t db_optimisation_level(const char* text) {
  constexpr int32_t kDefaultLevel = 0;
  return db_setting_decimal(text, kDefaultLevel);
}

// An unset variable leaves its target as it was. The optimisation level and the temporary
// directory are not fields of db, so they reach beyond this database. The result is 1 only when
// ACCESS says READ WRITE.
uint8_t db_env_settings(VdbDatabase* db, int* short_name, char* permissions_path) {
  if (const char* v = env_get("PERMISSIONS"); v != nullptr)
    std::snprintf(permissions_path, kPermissionsPathSize + 1, "%s", v);
  // Three states come out of this: 0 stays for an unset variable, TRUE gives 1 and any other value
  // gives 2.
  if (const char* v = env_get("SHORTNAME"); v != nullptr) *short_name = is_true(v) ? 1 : 2;
  if (const char* v = env_get("OPTIMIZATION"); v != nullptr) sql_optimisation_level = db_optimisation_level(v);
  if (const char* v = env_get("WORKSPACE"); v != nullptr) set_temp_dir(v);
  if (const char* v = env_get("LONGUSERNAMES"); v != nullptr && is_true(v)) db->long_user_keys = 1;
  if (const char* v = env_get("UPDATE"); v != nullptr && is_true(v)) db->update_allowed = 1;
  uint8_t read_write = 0;
  if (const char* v = env_get("ACCESS"); v != nullptr) {
    read_write = strcasecmp(v, "READ WRITE") == 0 ? 1 : 0;
    // Comes after UPDATE and overrules it: with UPDATE set to TRUE and ACCESS to "READ ONLY",
    // update_allowed ends as 0.
    db->update_allowed = read_write;
  }
  return read_write;
}

// Tablespaces written directly under node take precedence, and an include is read only when there
// are none. The included document goes straight to db_tablespace_list_add, so an include inside it
// is not followed.
StatusCode db_tablespaces_load(XmlNode* node, VdbDatabase* db, int32_t shared, VconfService* service,
                               XmlNode* document) {
  if (node == nullptr) return kStatusOk;
  if (XmlNode* first = xml_child(node, "tablespace"); first != nullptr)
    return db_tablespace_list_add(first, db, shared, service, document);
  XmlNode* include = xml_child(node, "include");
  if (include == nullptr) return kStatusOk;
  char* text = nullptr;
  int32_t length = 0;
  if (xml_node_text(include, &text, &length) != kStatusOk) return kDbStatusIncludeNoText;
  const std::string path = expanded(std::string(text, static_cast<size_t>(length)), document, service);
  heap_free(text);
  FileMapping m{};
  StatusCode s = map_file_readonly(path.c_str(), &m);
  if (s != kStatusOk) {
    env_message(db, "Failed to load %s", path.c_str());
    return s;
  }
  XmlNode* included = nullptr;
  ConfigReport report{};
  s = xml_parse_buffer(static_cast<const char*>(m.view), static_cast<int32_t>(m.view_length), &included, &report,
                       path.c_str());
  // The tree is read after the mapping is gone, so this order relies on the parser keeping no
  // pointers into the buffer.
  mapping_close(&m);
  if (s != kStatusOk) {
    // Passed through "%s" because a percent sign in the parser's message would otherwise be taken
    // as a format.
    env_message(db, "%s", report.message);
    return s;
  }
  XmlNode* spaces = xml_child(xml_child(included, "vconf"), "tablespaces");
  // Variables are still expanded against the including document and its service, not against the
  // included tree.
  s = spaces != nullptr ? db_tablespace_list_add(xml_child(spaces, "tablespace"), db, shared, service, document)
                        : kStatusOk;
  xml_free_tree(included);
  return s;
}

StatusCode db_table_open(VdbDatabase* db, VdbTable** out, const char* path, char mode) {
  *out = nullptr;
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(db, &t);
  if (s != kStatusOk) return s;
  s = vdb_table_open(t, mode, path, kUtilityPartition, 0, 0);
  if (s == kStatusOk) s = vdb_ensure_header(t);
  // Covers both a refused open and a header that fails after a good open; close_and_free closes
  // the table only in the second case.
  if (s != kStatusOk) {
    close_and_free(t);
    return s;
  }
  t->environment = db->environment;
  *out = t;
  return kStatusOk;
}

// Also the clean-up path of db_open, so each member may still be null or zero here.
StatusCode db_close(VdbDatabase* db) {
  if (db == nullptr) return kStatusOk;
  // The kept handles are closed first, while the database's tables and environment still exist.
  table_cache_close(db);
  close_and_free(db->permissions);
  close_and_free(db->catalogue);
  for (const char* text : {db->user_name, static_cast<const char*>(db->spec), db->data_directory,
                           static_cast<const char*>(db->default_tablespace), db->admin_name, db->company_list,
                           db->module_list})
    heap_free(const_cast<char*>(text));
  // These two arrays come from new[] in db_tablespace_add, so they need delete[] and not
  // heap_free.
  delete[] db->tablespaces;
  delete[] db->tablespace_settings;
  for (auto& level : db->descent) heap_free(level.page);
  // Set only when db_open made the environment itself; one supplied by the caller is left to the
  // caller.
  heap_free(db->owned_environment);
  heap_free(db);
  return kStatusOk;
}

// options[0] asks for updating and options[1] for long user keys. A null env gets a private
// environment owned by the handle. On failure *out stays null and nothing is left for the caller
// to close.
StatusCode db_open(DbEnvironment* env, VdbDatabase** out, const char* spec, const char* user, const char* config_near,
                   const int32_t options[2]) {
  *out = nullptr;
  vdb_set_database_links(&kLinks);
  vdb_set_environment_links(&kEnvironmentLinks);
  auto* db = static_cast<VdbDatabase*>(heap_alloc(sizeof(VdbDatabase)));
  if (db == nullptr) return kDbStatusNoMemoryHandle;
  std::memset(static_cast<void*>(db), 0, sizeof *db);
  db->update_allowed = static_cast<uint8_t>(options[0]);
  db->long_user_keys = static_cast<uint8_t>(options[1]);
  // Only the pointer is kept and db_close does not free it, so the caller's text has to outlive
  // its use through db.
  db->config_near = config_near;
  // A provisional choice, since the format is unknown until the catalogue is open; a database
  // without a catalogue keeps it.
  db->catalogue_ops = db_catalogue_ops(kCatalogueOld);
  if (env == nullptr) {
    env = static_cast<DbEnvironment*>(heap_alloc(sizeof(DbEnvironment)));
    if (env == nullptr) {
      heap_free(db);
      return kDbStatusNoMemoryEnv;
    }
    std::memset(env, 0, sizeof *env);
    env->first_db = db;
    db->owned_environment = env;
  }
  db->environment = env;

  // A blank path stands for none: it trims to an empty string, so without a spec neither table is
  // opened.
  char catalogue_path[kCataloguePathSize + 1] = " ";
  char permissions_path[kPermissionsPathSize + 1] = " ";
  std::string directory;
  int short_name = 0;
  StatusCode s = kStatusOk;
  if (spec != nullptr && spec[0] != '\0') {
    s = db_spec_read(spec, catalogue_path, permissions_path, &directory, config_near, &short_name, db);
    if (s == kStatusOk) {
      db->spec = copy_text(spec);
      db->data_directory = copy_text(directory.c_str());
      if (db->spec == nullptr || db->data_directory == nullptr) s = kDbStatusNoMemoryText;
      if (short_name == 1) db->short_name_on = 0;
      if (short_name == 2) {
        db->short_name_setting = 3;
        db->short_name_on = 1;
      }
    }
  }
  if (s == kStatusOk && db->data_directory == nullptr) {
    db->data_directory = copy_text("");
    if (db->data_directory == nullptr) s = kDbStatusNoMemoryText;
  }
  db->old_rowid_width = 4;
  std::string user_name = user != nullptr ? user : "";
  // With no permissions path, no user is required and the login name is not looked up.
  if (s == kStatusOk && !blank_trimmed(permissions_path, kPermissionsPathSize).empty()) {
    if (user_name.empty()) user_name = login_name();
    if (user_name.empty()) {
      s = kDbStatusNoUser;
    } else if (db_table_open(db, &db->permissions, blank_trimmed(permissions_path, kPermissionsPathSize).c_str(),
                             'R') != kStatusOk) {
      s = kDbStatusPermissions;
    } else {
      // The width follows the format of the permissions table just opened, and for the old format
      // also long_user_keys, which LONGUSERNAMES may have set during db_spec_read. The key can
      // therefore be built only at this point.
      const int width = db->permissions->format == kVdbFormat7 ? 16 : db->long_user_keys ? 8 : 5;
      db_set_user_key(db, user_name.c_str(), width);
    }
  }
  if (s == kStatusOk) {
    const std::string catalogue = blank_trimmed(catalogue_path, kCataloguePathSize);
    if (catalogue.empty()) {
      db->no_catalogue = 1;
    } else {
      StatusCode c = db_table_open(db, &db->catalogue, catalogue.c_str(), options[0] ? 'W' : 'R');
      // A catalogue that cannot be opened for writing is tried for reading, so the database can
      // still open although updating was asked for.
      if (c != kStatusOk && options[0]) c = db_table_open(db, &db->catalogue, catalogue.c_str(), 'R');
      if (c != kStatusOk) {
        // Saved before the report is made, as further library calls may change errno.
        env->last_errno = errno;
        db_report_open_failure(catalogue.c_str());
        s = kDbStatusCatalogue;
      } else {
        db->no_catalogue = 0;
        db->catalogue_ops =
            db_catalogue_ops(db->catalogue->format == kVdbFormat7 ? kCatalogueType7 : kCatalogueOld);
      }
    }
  }
  if (s == kStatusOk && !user_name.empty()) {
    db->user_name = copy_text(user_name.c_str());
    if (db->user_name == nullptr) s = kDbStatusNoMemoryText;
  }
  if (s != kStatusOk) {
    // Must precede db_close, which may free env itself; in a caller's environment it also removes
    // a pointer to the handle about to be freed.
    if (env->first_db == db) env->first_db = nullptr;
    db_close(db);
    return s;
  }
  *out = db;
  return kStatusOk;
}

}  // namespace vorn
