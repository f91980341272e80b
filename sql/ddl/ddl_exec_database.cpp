// Execution of the database, tablespace, catalogue and session statements.
//
// CREATE DATABASE, DROP DATABASE and CREATE TABLESPACE edit the configuration
// document in memory and write it back whole as their last step that can
// fail, so a failure leaves the document as it was; files a failed CREATE
// DATABASE created are deleted, and DROP DATABASE deletes the database's
// table files only once the document no longer names them. DROP TABLESPACE,
// ALTER TABLESPACE, ALTER CATALOG and ALTER SESSION have no execution in
// this engine.
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/makedirs.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_database.h"
#include "sql/ddl/ddl_database_private.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/vconf_edit.h"
#include "sql/parse/ddl_options.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"

namespace vorn {

namespace {

// Engine errors of the executions.
inline constexpr int kErrDeleteCatalogue = 394;
inline constexpr int kErrDeletePermissions = 395;
inline constexpr int kErrLocationNoMemory = 407;
inline constexpr int kErrDatabaseMissing2 = 524;
inline constexpr int kErrExecOpen2 = 555;
inline constexpr int kErrExecOpen3 = 556;
inline constexpr int kErrExecOpen5 = 558;
inline constexpr int kErrExecOpen6 = 559;
inline constexpr int kErrExecOpen7 = 560;
inline constexpr int kErrExecOpen8 = 561;
inline constexpr int kErrInclude = 562;
inline constexpr int kErrSerial2 = 564;
inline constexpr int kErrSerial3 = 565;
inline constexpr int kErrSerial5 = 567;
inline constexpr int kErrSerial7 = 569;
inline constexpr int kErrSerial8 = 570;
inline constexpr int kErrNoVconf2 = 572;
inline constexpr int kErrNoVconf4 = 574;
inline constexpr int kErrNoVconf5 = 575;
// These three are raised when the serial in the configuration document differs from the one the
// statement's check recorded: someone wrote the document between check and execution, so what was
// checked may no longer hold.
inline constexpr int kErrChangedTablespace = 581;
inline constexpr int kErrChangedCreate = 582;
inline constexpr int kErrChangedDrop = 583;
// Each number tells which element or step of the edit failed, though some are shared: 590 covers
// both "services" and "service", 591 both "name" and "dbauser", and 594 both the "catalogue"
// element and system tables that cannot be created.
inline constexpr int kErrUpdate1 = 584;
inline constexpr int kErrUpdate2 = 585;
inline constexpr int kErrUpdate3 = 586;
inline constexpr int kErrUpdate4 = 587;
inline constexpr int kErrUpdate5 = 588;
inline constexpr int kErrUpdate6 = 589;
inline constexpr int kErrUpdate7 = 590;
inline constexpr int kErrUpdate8 = 591;
inline constexpr int kErrUpdate9 = 592;
inline constexpr int kErrUpdate11 = 593;
inline constexpr int kErrUpdate12 = 594;
inline constexpr int kErrUpdate13 = 595;
inline constexpr int kErrUpdate14 = 596;
inline constexpr int kErrUpdate15 = 597;
inline constexpr int kErrUpdate16 = 598;
inline constexpr int kErrUpdate17 = 599;
inline constexpr int kErrUpdate18 = 600;
inline constexpr int kErrUpdate19 = 601;
inline constexpr int kErrUpdate21 = 602;
inline constexpr int kErrUpdate22 = 603;
inline constexpr int kErrLocationNotDirectory = 611;
inline constexpr int kErrLocationCreate = 607;
inline constexpr int kErrLocationNoAccess = 612;
inline constexpr int kErrNoWrite1 = 618;
inline constexpr int kErrNoWrite2 = 619;
inline constexpr int kErrNoWrite3 = 620;

// The errors of writing a configuration document back, per statement.
struct WriteErrors {
  int print;    // the document cannot be printed
  int refused;  // the system refused access to the file
  int open;     // any other failure
};
// The values follow the field order print, refused, open. A CREATE TABLESPACE therefore reports
// 589 when the document cannot be printed, 618 when the system refuses access and 556 for any
// other write failure.
inline constexpr WriteErrors kCreateTablespaceWrite{kErrUpdate6, kErrNoWrite1, kErrExecOpen3};
inline constexpr WriteErrors kCreateDatabaseWrite{kErrUpdate14, kErrNoWrite2, kErrExecOpen6};
inline constexpr WriteErrors kDropDatabaseWrite{kErrUpdate18, kErrNoWrite3, kErrExecOpen8};

// The kind names of the database types.
const char* database_kind_name(int32_t type) {
  // A type that is neither virtual nor vdb is written as "oracle", so a new database type needs
  // its own case here or it is recorded under that name without an error.
  switch (type) {
    case kDatabaseVirtual:
      return "virtual";
    case kDatabaseVdb:
      return "vdb";
    default:
      return "oracle";
  }
}

// The name written into the "type" element, or null for a kind that has none. Null is not a usable
// text: ddl_create_tablespace turns it into error 598 before the element is added.
const char* tablespace_kind_name(int32_t kind) {
  switch (kind) {
    case kTablespaceKindFlat:
      return "flat";
    case kTablespaceKindTree:
      return "tree";
    case kTablespaceKindTemporary:
      return "temporary";
    default:
      return nullptr;
  }
}

// The document an execution edits: freed on every way out.
struct Document {
  XmlNode* node = nullptr;
  ~Document() { xml_free_tree(node); }
  // Runs a step that frees the document itself when it raises.
  template <class Step>
  auto lend(Step&& step) {
    // The member is null while the step runs. If the step raises, it has already freed the tree,
    // and the destructor that runs during unwinding must not free it a second time. After a normal
    // return the tree is owned here again.
    XmlNode* held = node;
    node = nullptr;
    auto result = step(held);
    node = held;
    return result;
  }
};

// Adds a child or records error (the first failure only).
XmlNode* add_child(XmlNode* parent, const char* name, const char* text, int error, int* first_error) {
  // Once an error is recorded, later calls return before they look at their parent. This lets
  // callers chain additions without testing each result: if "service" cannot be added, the null it
  // yields is passed on as the parent of "name" and the rest, but never used, and the first error
  // is the one raised.
  if (*first_error != 0) return nullptr;
  XmlNode* out = nullptr;
  if (xml_child_add(parent, kXmlElement, name, text, &out) != 0) *first_error = error;
  return out;
}

// The document at config_path with its vconf element and serial checked
// against the check's serial.
XmlNode* load_checked(Document& document, const std::string& config_path, int32_t expected, int open_error,
                      int serial_error, int changed_error, int no_vconf_error) {
  // The returned element lies inside the tree that document owns, so it is valid only as long as
  // document is. Ownership is taken before the first test, which is why the raises below need no
  // clean-up of their own.
  document.node = document_load(config_path, open_error, nullptr);
  XmlNode* root = vconf_root(document.node);
  if (root == nullptr) sql_raise(no_vconf_error);
  int32_t serial = 0;
  if (vconf_serial(root, &serial) != 0) sql_raise(serial_error);
  if (serial != expected) sql_raise(changed_error);
  return root;
}

// Writes document over path: 0, or the statement's error for the failure.
int document_write_error(const XmlNode* document, const std::string& path, const WriteErrors& errors) {
  int err = 0;
  // The system's error code is consulted only when the write itself failed. Any other bad status
  // means the document did not get as far as the file and is reported as a printing error.
  const StatusCode s = vconf_document_write(document, path.c_str(), &err);
  if (s == 0) return 0;
  if (s != kVconfStatusWriteFailed) return errors.print;
  return err == CHAN_EACCES ? errors.refused : errors.open;
}

// Whether the process may make files in the directory at path (write and
// search).
bool location_usable(const std::string& path) {
  return plat::plat_file_access(path, plat::kPlatAccessWrite | plat::kPlatAccessSearch);
}

// The folders that creating the directory at path would make, deepest first:
// path and each folder above it up to the first one that exists.
std::vector<std::string> folders_missing(const std::string& path) {
  // With only "/data" present, "/data/a/b" gives "/data/a/b" and then "/data/a". A relative "a/b"
  // ends at "a", where no separator is left to cut at. The list has to be taken before the
  // directory is created, since afterwards nothing would be missing.
  std::vector<std::string> missing;
  std::string folder = path;
  while (!folder.empty() && plat::plat_file_is_directory(folder) < 0) {
    missing.push_back(folder);
    const size_t cut = folder.find_last_of("/\\");
    if (cut == std::string::npos) break;
    folder.resize(cut);
  }
  return missing;
}

// Removes the folders a failed statement made (deepest first); one that is
// gone or no longer empty is left as it is.
void folders_remove(const std::vector<std::string>& made) {
  // A folder can be removed only when it is empty, so the deepest must go first. Results are
  // ignored because the caller is about to raise the error that made the removal necessary.
  for (const std::string& folder : made) (void)plat::plat_remove_directory(folder);
}

// The function that makes a system table file, shared by the whole process. Null means none was
// installed, and no_declared_table then answers in its place.
DeclaredTableCreator g_creator = nullptr;

// Makes no file and reports that the function is not supported, which ddl_create_database turns
// into error 594 with its own text.
StatusCode no_declared_table(SqlCursor*, const DeclaredTable&, const char*, const char*) {
  return kSqlFunctionNotSupported;
}

// ---- declarations of the system tables ------------------------------------------------

const DeclaredColumn kCatalogueColumns[] = {
    {"TABLENAME", 35, "Tablename"}, {"TABLESPACE", 40, "Tablespace"}, {"UPDATE", 1, "Update"},
    {"MODULE", 2, "Module"},        {"COMPANY", 2, "Company"},        {"LONGNAME", 64, "Long name"},
    {"COLMODE", 1, "Column mode"},  {"BRANCH", 4, "Branch"},
};
// Each entry is an index number and its columns in key order. The names must match those in the
// column array above.
const DeclaredIndex kCatalogueIndexes[] = {
    {1, {"TABLENAME"}},
    {2, {"MODULE", "COMPANY", "TABLENAME"}},
    {3, {"COMPANY", "MODULE", "TABLENAME"}},
};
const DeclaredColumn kPermissionsColumns[] = {
    {"USERID", 16, "User Id"},      {"MODULE", 2, "Module"},        {"COMPANY", 2, "Company"},
    {"BRANCH", 4, "Branch"},        {"TABLENAME", 35, "Tablename"}, {"PRIORITY", 1, "Priority"},
    {"CANUPDATE", 1, "Can Update"}, {"XFLAG", 1, "Xflag"},
};
// The single index covers all eight columns, in the order in which they are declared.
const DeclaredIndex kPermissionsIndexes[] = {
    {1, {"USERID", "MODULE", "COMPANY", "BRANCH", "TABLENAME", "PRIORITY", "CANUPDATE", "XFLAG"}},
};

}  // namespace

// The 8 and the 3 are the entry counts of the column and index arrays and have to be changed
// together with them; the same holds for the 8 and the 1 below.
const DeclaredTable kCatalogueDeclaration{"catalog", 256, kCatalogueColumns, 8, kCatalogueIndexes, 3};
const DeclaredTable kPermissionsDeclaration{"Permissions", 80, kPermissionsColumns, 8, kPermissionsIndexes, 1};

// Installs a creator and returns the one in force before. The result is never null, so a caller
// can call it directly or pass it back later to restore it; passing null returns to the default
// that supports nothing.
DeclaredTableCreator ddl_set_declared_table_creator(DeclaredTableCreator creator) {
  DeclaredTableCreator before = g_creator != nullptr ? g_creator : no_declared_table;
  g_creator = creator;
  return before;
}

StatusCode ddl_create_declared_table(SqlCursor* cursor, const DeclaredTable& table, const char* table_name,
                                     const char* path) {
  return (g_creator != nullptr ? g_creator : no_declared_table)(cursor, table, table_name, path);
}

// ---- CREATE DATABASE ----------------------------------------------------------------------

void ddl_create_database(SqlCursor* cursor, const DatabaseRecord& record, VdbDatabase* db) {
  Document document;
  // Everything down to the serial step changes only the tree in memory. A raise on the way frees
  // the tree and leaves both the configuration file and the disk untouched.
  XmlNode* root = load_checked(document, record.config_path, record.serial, kErrExecOpen5, kErrSerial2,
                               kErrChangedCreate, kErrNoVconf4);
  // Only a vdb database gets system table files; for the other types just the document is edited.
  const bool tables = record.type == kDatabaseVdb;
  int error = 0;
  // An existing "services" element is reused, so the new service joins those already listed; it is
  // created only for the first one.
  XmlNode* services = xml_child(root, "services");
  if (services == nullptr) services = add_child(root, "services", nullptr, kErrUpdate7, &error);
  XmlNode* service = add_child(services, "service", nullptr, kErrUpdate7, &error);
  add_child(service, "name", record.name.c_str(), kErrUpdate8, &error);
  add_child(service, "type", database_kind_name(record.type), kErrUpdate9, &error);
  // The owner is the connected user, or the tool account when the connection has no user name or
  // an empty one. The connected database is read without a test, so db must not be null here,
  // unlike in ddl_create_tablespace.
  const char* user = db->user_name != nullptr && db->user_name[0] != '\0' ? db->user_name : vdb_tool_account();
  add_child(service, "dbauser", user, kErrUpdate8, &error);
  if (record.has_description) add_child(service, "description", record.description.c_str(), kErrUpdate11, &error);
  if (tables) add_child(service, "catalogue", record.catalogue_path.c_str(), kErrUpdate12, &error);
  if (tables && record.with_permissions != 0)
    add_child(service, "permissions", record.permissions_path.c_str(), kErrUpdate15, &error);
  add_child(service, "default", record.default_tablespace.c_str(), kErrUpdate13, &error);
  add_child(service, "connection", record.type != kDatabaseVirtual ? "true" : "false", kErrUpdate17, &error);
  if (error != 0) sql_raise(error);
  // Done after all elements are in place and before any table file exists, so a failure here has
  // nothing to delete.
  if (vconf_serial(root, nullptr) != 0) sql_raise(kErrSerial5);

  // The tables, then the document; a failure deletes every table file made.
  auto remove_tables = [&]() {
    // Empty paths are skipped, and the results are ignored because the failure that led here is
    // the one to report.
    if (!record.catalogue_path.empty()) plat::plat_file_delete(record.catalogue_path);
    if (!record.permissions_path.empty()) plat::plat_file_delete(record.permissions_path);
  };
  if (tables) {
    // The files are made before the document is written, so the document on disk does not name
    // tables that were never created. The permissions table is tried only when the catalogue
    // succeeded.
    StatusCode s = ddl_create_declared_table(cursor, kCatalogueDeclaration, record.catalogue_table.c_str(),
                                             record.catalogue_path.c_str());
    if (s == kStatusOk && record.with_permissions != 0)
      s = ddl_create_declared_table(cursor, kPermissionsDeclaration, record.permissions_table.c_str(),
                                    record.permissions_path.c_str());
    if (s != kStatusOk) {
      remove_tables();
      if (s == kSqlFunctionNotSupported) sql_raise(kErrUpdate12, "the system tables cannot be created");
      sql_throw_status(s, record.catalogue_table.c_str());
    }
  }
  // The last step that can fail. Until it succeeds the database is not registered, so the table
  // files are of no use and are removed before the error is raised.
  if (const int e = document_write_error(document.node, record.config_path, kCreateDatabaseWrite); e != 0) {
    remove_tables();
    sql_raise(e, record.config_path.c_str());
  }
}

// ---- DROP DATABASE --------------------------------------------------------------------------

void ddl_drop_database(const DatabaseRecord& record, VdbDatabase* db) {
  Document document;
  XmlNode* root = load_checked(document, record.config_path, record.serial, kErrExecOpen7, kErrSerial7, kErrChangedDrop,
                               kErrNoVconf5);
  // The lookup can raise and then frees the tree itself, hence the loan.
  XmlNode* service = document.lend([&](XmlNode* held) { return vconf_service_by_name(held, record.name.c_str()); });
  if (service == nullptr) {
    // With IF EXISTS a missing database counts as success: the function returns before the
    // document is changed, and nothing is written or deleted.
    if (record.if_exists != 0) return;
    sql_raise(kErrDatabaseMissing2, record.name.c_str());
  }
  xml_remove_child(xml_child(root, "services"), service);
  if (vconf_serial(root, nullptr) != 0) sql_raise(kErrSerial8);
  // The catalogue must still be empty and free: checked again, then closed.
  if (const int e = catalogue_empty_check(db, record.catalogue_path); e != 0)
    sql_raise(e, record.catalogue_path.c_str());
  // The write comes before the deletions. If it fails, the database is still registered and its
  // table files are still there; in the reverse order, a failed write would leave a registered
  // database without its tables.
  if (const int e = document_write_error(document.node, record.config_path, kDropDatabaseWrite); e != 0)
    sql_raise(e, record.config_path.c_str());
  // From here on the database is already gone from the document, so errors 394 and 395 report a
  // file left behind, not a drop that did not happen.
  if (!record.catalogue_path.empty() && !plat::plat_file_delete(record.catalogue_path))
    sql_raise(kErrDeleteCatalogue, record.catalogue_path.c_str());
  if (!record.permissions_path.empty() && !plat::plat_file_delete(record.permissions_path))
    sql_raise(kErrDeletePermissions, record.permissions_path.c_str());
}

// ---- CREATE TABLESPACE -------------------------------------------------------------------------

void ddl_create_tablespace(TablespaceRecord& record, VdbDatabase* db) {
  // Two forms of the location are kept: the expanded one is used for the file system and the open
  // database, while the document receives the text as it was given. The record is passed as
  // modifiable so that the expanded form can be stored in it.
  if (!expand_location(record.location, &record.location_expanded)) sql_raise(kErrLocationNoMemory);
  int type = 0;
  // A location that does not exist yet is no error: it is created near the end, once all edits in
  // memory have succeeded.
  const bool exists = path_type(record.location_expanded.c_str(), &type) != 0;
  if (exists && type != kFileTypeDirectory) sql_raise(kErrLocationNotDirectory, record.location_expanded.c_str());
  if (exists && !location_usable(record.location_expanded))
    sql_raise(kErrLocationNoAccess, record.location_expanded.c_str());

  Document main_document;
  // load_checked is not used here because the serial to compare may be that of an included file,
  // which is known only after the "tablespaces" element has been examined.
  main_document.node = document_load(record.config_path, kErrExecOpen2, nullptr);
  XmlNode* root = vconf_root(main_document.node);
  if (root == nullptr) sql_raise(kErrNoVconf2);
  XmlNode* target = main_document.lend([&](XmlNode* held) { return tablespace_target(held, root, record.global, db); });

  Document included;
  std::string include_path;
  XmlNode* tablespaces = nullptr;
  // The expected serial and the edited root start out as those of the main document. An include
  // replaces both, so that the comparison, the serial step and the final write all concern the one
  // file that is changed.
  int32_t expected = record.serial;
  XmlNode* edited_root = root;
  if (record.no_tablespaces != 0) {
    // The check found no "tablespaces" element, so one is added. Had another statement added one
    // since, the serial comparison below would refuse before anything is written.
    if (xml_child_add(target, kXmlElement, "tablespaces", nullptr, &tablespaces) != 0) sql_raise(kErrUpdate1);
  } else {
    tablespaces = xml_child(target, "tablespaces");
    // The check saw this element, so its absence now is an error and it is not created.
    if (tablespaces == nullptr) sql_raise(kErrUpdate19);
    // An "include" child means the list is kept in a separate document, whose path is the
    // element's text. Every failure to reach or read that document is reported as error 562.
    if (XmlNode* include = xml_child(tablespaces, "include"); include != nullptr) {
      const char* text = nullptr;
      int32_t length = 0;
      if (xml_get_text(include, &text, &length) != 0) sql_raise(kErrInclude);
      if (!expand_location(std::string(text, static_cast<size_t>(length)), &include_path)) sql_raise(kErrInclude);
      FileMapping mapping{};
      StatusCode s = map_file_readonly(include_path.c_str(), &mapping);
      if (s == 0)
        s = xml_parse_buffer(static_cast<const char*>(mapping.view), static_cast<int32_t>(mapping.view_length),
                             &included.node, nullptr, include_path.c_str());
      // Closed before the status is tested, so the mapping is released whether the parse succeeded
      // or failed.
      mapping_close(&mapping);
      if (s != 0) sql_raise(kErrInclude, include_path.c_str());
      edited_root = vconf_root(included.node);
      if (edited_root == nullptr) sql_raise(kErrInclude, include_path.c_str());
      tablespaces = xml_child(edited_root, "tablespaces");
      // In the included document the list sits directly below the root element, and it may be
      // missing, in which case it is created.
      if (tablespaces == nullptr && xml_child_add(edited_root, kXmlElement, "tablespaces", nullptr, &tablespaces) != 0)
        sql_raise(kErrInclude, include_path.c_str());
      expected = record.include_serial;
    }
  }
  int32_t serial = 0;
  if (vconf_serial(edited_root, &serial) != 0) sql_raise(kErrSerial2);
  // Compared before the directory is created and before any file is written, so a refused
  // statement leaves no trace.
  if (serial != expected) sql_raise(kErrChangedTablespace);

  int error = 0;
  XmlNode* tablespace = add_child(tablespaces, "tablespace", nullptr, kErrUpdate2, &error);
  add_child(tablespace, "name", record.name.c_str(), kErrUpdate3, &error);
  add_child(tablespace, "location", record.location.c_str(), kErrUpdate4, &error);
  // The two images are recorded only as a pair; if just one was given, neither is written.
  if (record.has_source_image && record.has_object_image) {
    add_child(tablespace, "source_image", record.source_image.c_str(), kErrUpdate21, &error);
    add_child(tablespace, "object_image", record.object_image.c_str(), kErrUpdate22, &error);
  }
  const char* kind = tablespace_kind_name(record.kind);
  // An earlier failure keeps its own number. Either way an error is set when the kind is null, so
  // the next call returns without using the null text.
  if (kind == nullptr && error == 0) error = kErrUpdate16;
  add_child(tablespace, "type", kind, kErrUpdate5, &error);
  if (error != 0) sql_raise(error);
  if (vconf_serial(edited_root, nullptr) != 0) sql_raise(kErrSerial3);

  // The directory is made before the document names it; when the statement
  // fails after that, the folders it made are removed again.
  const std::vector<std::string> made = exists ? std::vector<std::string>{} : folders_missing(record.location_expanded);
  // If creation stops halfway, the list may hold folders that were never made; removing those
  // simply fails and is ignored.
  if (!exists && !make_dirs_forward(record.location_expanded.c_str())) {
    folders_remove(made);
    sql_raise(kErrLocationCreate, record.location_expanded.c_str());
  }
  // A directory that existed was tested at the start; one that was just created can be tested only
  // now.
  if (!exists && !location_usable(record.location_expanded)) {
    folders_remove(made);
    sql_raise(kErrLocationNoAccess, record.location_expanded.c_str());
  }
  // Only one of the two documents is written. With an include, the main configuration file stays
  // untouched, its serial included.
  const bool in_include = included.node != nullptr;
  const std::string& path = in_include ? include_path : record.config_path;
  if (const int e = document_write_error(in_include ? included.node : main_document.node, path, kCreateTablespaceWrite);
      e != 0) {
    // For a directory that existed before, the list is empty and nothing is removed.
    folders_remove(made);
    sql_raise(e, path.c_str());
  }
  // The connected database knows the new tablespace at once (when its entry
  // cannot be allocated it is left out, as at the next open it is not).
  if (db != nullptr) {
    // An unknown kind was refused with error 598 above, so the last branch stands for flat alone.
    const int32_t db_kind = record.kind == kTablespaceKindTree        ? kDbTablespaceTree
                         : record.kind == kTablespaceKindTemporary ? kDbTablespaceTemporary
                                                                   : kDbTablespaceFlat;
    (void)db_tablespace_add(db, record.name, record.location_expanded, db_kind, record.global, nullptr);
  }
}

// ---- the executor's steps --------------------------------------------------------------------

StatusCode ddl_exec_create_database(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_of_cursor(cursor);
  // The right is required before the options are read or any file is opened.
  ddl_require_administrator(db, kErrCreateNoRight);
  ddl_create_database(cursor, database_record_read(static_cast<const DdlOptions*>(tree->work)), db);
  return 0;
}

StatusCode ddl_exec_drop_database(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_of_cursor(cursor);
  ddl_require_administrator(db, kErrDropNoRight);
  ddl_drop_database(database_record_read(static_cast<const DdlOptions*>(tree->work)), db);
  return 0;
}

StatusCode ddl_exec_create_tablespace(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_of_cursor(cursor);
  ddl_require_administrator(db, kErrCreateNoRight);
  // A named record is needed because ddl_create_tablespace stores the expanded location in it.
  TablespaceRecord record = tablespace_record_read(static_cast<const DdlOptions*>(tree->work));
  ddl_create_tablespace(record, db);
  return 0;
}

StatusCode ddl_exec_drop_tablespace(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_tablespace(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_catalog(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_session(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

StatusCode ddl_prep_database_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  // The checks' results are not passed on as a status, so 0 means only that the check returned
  // without raising. Kinds not listed, among them those of the statements without execution, are
  // answered as not supported already at this step.
  switch (kind) {
    case 21:
      database_create_check(cursor, tree);
      return 0;
    case 34:
      tablespace_create_check(cursor, tree);
      return 0;
    case 36:
      database_drop_check(cursor, tree);
      return 0;
    default:
      return kSqlFunctionNotSupported;
  }
}

}  // namespace vorn
