// DROP TABLE, RENAME, CREATE/DROP DATABASE and CREATE TABLESPACE run as
// statements against a database opened from a service configuration in a
// private platform root. The catalogue, the permissions table and the table
// files come from the independent generator (storage fixtures, catalogue7.py):
//   ITEMS, PRICES (write flag N), QA_SAMPLES   flat tablespace "main"
//   01_AR_INVOICES, 02_AP_BILLS                tree tablespace "branches"
//   permissions: alice 01/AR level 8, alice 01/IC level 6, bob BA/IC level 4
// Every effect is checked by reading files, vconf.xml and the catalogue back.
#include "sql/ddl/ddl_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "runtime/pstat/pstat.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_table_change.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_tree.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::read_file;
using test::TempDir;
using test::write_file;

const char* const kConfig = R"(<?xml version="1.0"?>
<vconf>
  <serial>3</serial>
  <tablespaces>
    <tablespace><name>system</name><location>/sys</location><type>flat</type></tablespace>
  </tablespaces>
  <services>
    <service>
      <name>acme</name>
      <type>vdb</type>
      <catalogue>/db7/catalog.vdb</catalogue>
      <permissions>/db7/perms.vdb</permissions>
      <default>main</default>
      <dbauser>boss</dbauser>
      <tablespaces>
        <tablespace><name>main</name><location>/db7/flat</location><type>flat</type></tablespace>
        <tablespace><name>branches</name><location>/db7/tree</location><type>tree</type></tablespace>
      </tablespaces>
    </service>
    <service><name>full</name><type>vdb</type><catalogue>/sys/FULL_CAT.vdb</catalogue><default>main</default></service>
    <service><name>spare</name><type>virtual</type><default>main</default></service>
  </services>
</vconf>
)";

VdbDatabase* current_of(void* env) { return env != nullptr ? static_cast<DbEnvironment*>(env)->first_db : nullptr; }
void set_current(void*, VdbDatabase*) {}
const VdbEnvironmentLinks kEnvLinks = {current_of, set_current};
const Vdb7OpenParts kKeyLists{.key_lists = vdb7_index_keys_load};

struct Outcome {
  int prepare = 0;  // engine error of the preparation, 0 none
  int execute = 0;  // engine error of the execution, 0 none
  StatusCode status = 0;
  int error() const { return prepare != 0 ? prepare : execute; }
};

// The files and folders of the root: relative path -> size and digest of the
// bytes ("folder" for a folder, so one a statement leaves behind shows).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() && !entry.is_directory()) continue;
    const std::string path = entry.path().string().substr(root.size());
    if (path.find("generator.out") != std::string::npos || path.rfind("/run", 0) == 0 || path.rfind("/var", 0) == 0 ||
        path.rfind("/dev", 0) == 0)
      continue;
    if (entry.is_directory()) {
      // The layer's temporary folder is made on its first use by any call.
      if (path != "/tmp") files[path] = "folder";
      continue;
    }
    const std::string bytes = read_file(entry.path().string());
    // A table's side file of undo images that holds none is the engine's
    // scratch (storage/core/vdb_undo.h), whatever bytes lie behind its mark.
    if (path.ends_with(".undo") && bytes.compare(0, 4, "VUND") != 0) continue;
    files[path] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

class DdlStatements : public testing::Test {
 protected:
  void SetUp() override {
    db_set_catalogue_ops(kCatalogueType7, &kVdb7CatalogueOps);
    vdb_set_environment_links(&kEnvLinks);
    vdb7_set_open_parts(&kKeyLists);
    ddl_install();
    fresh();
  }
  void TearDown() override {
    close();
    plat::plat_calls_replace(nullptr);
    ddl_set_declared_table_creator(nullptr);
    sql_set_prepare_seams(nullptr);
    sql_set_ddl_executor(nullptr);
    vdb7_set_open_parts(nullptr);
    vdb_set_environment_links(nullptr);
    db_set_catalogue_ops(kCatalogueType7, nullptr);
    vdb_set_tool_account(nullptr);
    vconf_forget_location();
    release_process_status();
  }
  // An empty root with the generated database and the configuration.
  void fresh() {
    close();
    release_process_status();
    vconf_forget_location();
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
      std::filesystem::remove_all(entry.path());
    std::filesystem::copy(generated().path(), root.path(), std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root.file("sys"));
    // A second table database whose catalogue lists tables.
    std::filesystem::copy_file(root.file("db7/catalog.vdb"), root.file("sys/FULL_CAT.vdb"));
    ASSERT_TRUE(write_file(root.file("vconf.xml"), kConfig));
  }
  // The generator's database, written once per process and copied into
  // each fresh root.
  static const TempDir& generated() {
    static TempDir* dir = [] {
      auto* d = new TempDir();
      const std::string cmd = std::string("python3 -B '") + VORN_SQL_STORAGE_FIXTURES + "/gen/catalogue7.py' '" +
                              d->path() + "' > /dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return d;
    }();
    return *dir;
  }
  static void release_process_status() {
    pstat_release_partition();
    pstat_detach();
    pstat_close_objects();
    pstat_forget_cached_counts();
  }
  // An empty type-7 table of 256-byte rows with an index on the name, from
  // the generator's table writer.
  void empty_catalogue(const std::string& relative) {
    const std::string gen = std::string(VORN_SQL_STORAGE_FIXTURES) + "/gen";
    const std::string cmd = "python3 -B -c \"import sys; sys.path.insert(0, '" + gen +
                            "'); import t7file; t = t7file.Table(8, 256, rows=4, indexes=[[(2, 35)]]); "
                            "open('" +
                            root.file(relative) + "', 'wb').write(t.image())\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void open(const char* user) {
    close();
    const int32_t options[2] = {1, 0};
    ASSERT_EQ(db_open(nullptr, &db, "acme", user, nullptr, options), kStatusOk);
    db->partition = 1;
  }
  void close() {
    if (db != nullptr) db_close(db);
    db = nullptr;
  }
  // Prepares and executes one statement as the database's user.
  Outcome run(const std::string& text) {
    Outcome out;
    SqlConnection connection{db};
    SqlCursor cursor{nullptr, &connection};
    char* message = nullptr;
    out.status = sql_prepare(&cursor, text.data(), text.size(), sql_prepare_dispatch, &message);
    heap_free(message);
    if (cursor.statement == nullptr) return out;
    if (out.status != 0) {
      out.prepare = cursor.statement->error_number != 0 ? cursor.statement->error_number : -1;
    } else {
      StatusCode s = 0;
      out.execute = sql_protected(cursor.statement, [&] { s = sql_execute_ddl(&cursor); });
      if (out.execute == 0 && s != 0) out.execute = -1;
      out.status = s;
    }
    sql_close_statement(&cursor, 1);
    return out;
  }
  // Prepares only; the cursor is the caller's (execute, then close).
  void prepare_only(const std::string& text, SqlCursor* cursor) {
    char* message = nullptr;
    ASSERT_EQ(sql_prepare(cursor, text.data(), text.size(), sql_prepare_dispatch, &message), 0u) << text;
    heap_free(message);
  }
  // Executes the prepared statement and closes it; *text receives the
  // raised error's message and detail as "message: detail".
  int execute_prepared(SqlCursor* cursor, std::string* text) {
    const int e = sql_protected(cursor->statement, [&] { sql_execute_ddl(cursor); });
    *text = std::string(sql_error_text(e)) + ": " +
            (cursor->statement->error_text != nullptr ? cursor->statement->error_text : "");
    sql_close_statement(cursor, 1);
    return e;
  }
  int execute_prepared(SqlCursor* cursor) {
    int e = sql_protected(cursor->statement, [&] { sql_execute_ddl(cursor); });
    sql_close_statement(cursor, 1);
    return e;
  }
  // Whether the table opens through the catalogue.
  bool opens(const char* name) {
    VdbTable* t = nullptr;
    if (vdb_table_new(db, &t) != kStatusOk) return false;
    const bool opened = db->catalogue_ops->catalogue_op_open(t, name, 'R', 0) == kStatusOk;
    if (opened) t->ops->vdb_op_close(t);
    vdb_table_free(t);
    return opened;
  }
  // A second flat tablespace, branches2 at /db7/flat2, in the service.
  void add_second_flat_tablespace() {
    std::string config = kConfig;
    const std::string main_line =
        "<tablespace><name>main</name><location>/db7/flat</location><type>flat</type></tablespace>";
    const size_t at = config.find(main_line);
    ASSERT_NE(at, std::string::npos);
    config.insert(at + main_line.size(),
                  "\n        <tablespace><name>branches2</name><location>/db7/flat2</location><type>flat</type>"
                  "</tablespace>");
    std::filesystem::create_directories(root.file("db7/flat2"));
    ASSERT_TRUE(write_file(root.file("vconf.xml"), config));
  }
  bool in_catalogue(const char* name) {
    uint8_t row[kCat7RowSize];
    RowId id{};
    return vdb7_catalogue_read(db, name, row, 0, &id) == kStatusOk;
  }
  std::string catalogue_tablespace(const char* name) {
    uint8_t row[kCat7RowSize];
    RowId id{};
    if (vdb7_catalogue_read(db, name, row, 0, &id) != kStatusOk) return "";
    std::string ts(reinterpret_cast<const char*>(row + kCat7Tablespace), kCat7TablespaceWidth);
    return ts.substr(0, ts.find_last_not_of(' ') + 1);
  }
  struct Refusal {
    const char* statement;
    int error;
  };
  // Runs each statement, which must fail with its error, and then finds
  // every file as it was before them.
  void expect_refused(std::initializer_list<Refusal> refusals) {
    const auto before = snapshot(root.path());
    for (const Refusal& r : refusals) EXPECT_EQ(run(r.statement).error(), r.error) << r.statement;
    EXPECT_EQ(snapshot(root.path()), before);
  }
  bool exists(const std::string& relative) { return std::filesystem::exists(root.file(relative)); }
  std::string vconf() { return read_file(root.file("vconf.xml")); }
  // The text of path (element names joined by '/') below vconf, e.g.
  // "services/service[name=x]/type", read back through the XML reader.
  XmlNode* parsed_vconf() {
    const std::string text = vconf();
    XmlNode* document = nullptr;
    EXPECT_EQ(xml_parse_buffer(text.data(), static_cast<int32_t>(text.size()), &document, nullptr, nullptr), 0u);
    return document;
  }
  // The child texts of the service named name, in document order, as
  // "element=text" ("" when the service is missing).
  std::string service_children(const char* name) {
    XmlNode* document = parsed_vconf();
    std::string out;
    XmlNode* root_element = xml_child(document, "vconf");
    XmlNode* services = xml_child(root_element, "services");
    for (XmlNode* s = services != nullptr ? services->first_child : nullptr; s != nullptr; s = s->next) {
      if (s->kind != kXmlElement) continue;
      XmlTextSpan span{};
      if (xml_child_text_span(s, "name", &span) != 0 || std::string(span.text, span.length) != name) continue;
      for (XmlNode* c = s->first_child; c != nullptr; c = c->next) {
        if (c->kind != kXmlElement) continue;
        out += std::string(c->name) + "=" + std::string(c->text != nullptr ? c->text : "", c->text_length) + ";";
      }
    }
    xml_free_tree(document);
    return out;
  }
  int32_t serial() {
    XmlNode* document = parsed_vconf();
    int32_t value = -1;
    vconf_serial(xml_child(document, "vconf"), &value);
    xml_free_tree(document);
    return value;
  }

  TempDir root{true};
  EnvVar sources{"VORN_SOURCES", "/vconf.xml"};
  EnvVar no_service{"SERVICE", nullptr};
  EnvVar no_permissions{"PERMISSIONS", nullptr};
  VdbDatabase* db = nullptr;
};

// ---- DROP TABLE ---------------------------------------------------------------------

// The table's side file of undo images goes with it.
TEST_F(DdlStatements, DropTableRemovesTheRowAndThenTheFile) {
  open("boss");
  ASSERT_TRUE(exists("db7/tree/01/AR/01_AR_INVOICES.vdb"));
  ASSERT_TRUE(write_file(root.file("db7/tree/01/AR/01_AR_INVOICES.vdb.undo"), ""));
  EXPECT_EQ(run("DROP TABLE \"01_AR_INVOICES\"").error(), 0);
  EXPECT_FALSE(exists("db7/tree/01/AR/01_AR_INVOICES.vdb"));
  EXPECT_FALSE(exists("db7/tree/01/AR/01_AR_INVOICES.vdb.undo"));
  EXPECT_FALSE(in_catalogue("01_AR_INVOICES"));
  // The other rows and files are untouched.
  for (const char* name : {"ITEMS", "PRICES", "02_AP_BILLS", "QA_SAMPLES", "LOST"})
    EXPECT_TRUE(in_catalogue(name)) << name;
  EXPECT_TRUE(exists("db7/flat/ITEMS.vdb"));
}

TEST_F(DdlStatements, DropTableOfAMissingTableNeedsIfExists) {
  open("boss");
  const auto before = snapshot(root.path());
  EXPECT_EQ(run("DROP TABLE IF EXISTS nothing").error(), 0);
  EXPECT_EQ(run("DROP TABLE nothing").error(), kErrRemoveFailed);
  EXPECT_EQ(snapshot(root.path()), before);
}

// ---- users and rights ------------------------------------------------------------------

struct RightsCase {
  const char* user;
  const char* statement;
  int error;  // 0: allowed
};

// The tool account ("vcc" by default, exact) and the database's dbauser
// ("boss") may do everything; names that only begin with "vcc" or are
// "administrator" have no special rights. Table statements follow the
// table's level (a tree tablespace asks the permissions table; write needs
// level 8); database and tablespace statements need the administrator.
const RightsCase kRights[] = {
    {"boss", "DROP TABLE \"01_AR_INVOICES\"", 0},
    {"vcc", "DROP TABLE \"01_AR_INVOICES\"", 0},
    {"alice", "DROP TABLE \"01_AR_INVOICES\"", 0},
    {"bob", "DROP TABLE \"01_AR_INVOICES\"", kErrDropNoRight},
    {"vccx", "DROP TABLE \"01_AR_INVOICES\"", kErrDropNoRight},
    {"administrator", "DROP TABLE \"01_AR_INVOICES\"", kErrDropNoRight},
    {"alice", "DROP TABLE \"02_AP_BILLS\"", kErrDropNoRight},
    {"bob", "DROP TABLE PRICES", kErrOpenNoRight},  // the catalogue's write flag refuses every user
    {"boss", "RENAME \"01_AR_INVOICES\" TO \"01_AR_BILLS\"", 0},
    {"alice", "RENAME \"01_AR_INVOICES\" TO \"01_AR_BILLS\"", 0},
    {"bob", "RENAME \"01_AR_INVOICES\" TO \"01_AR_BILLS\"", kErrUpdateNoRight},
    {"vccx", "ALTER TABLE \"01_AR_INVOICES\" MOVE TABLESPACE main", kErrUpdateNoRight},
    {"bob", "ALTER TABLE \"01_AR_INVOICES\" NOLOGGING", kErrUpdateNoRight},
    {"alice", "ALTER TABLE \"01_AR_INVOICES\" LOGGING TO \"02_AP_BILLS\"", kErrUpdateNoRight},
    {"alice", "CREATE TABLE \"01_AR_COPY\" AS SELECT * FROM \"01_AR_INVOICES\"", 0},
    {"bob", "CREATE TABLE \"01_AR_COPY\" AS SELECT * FROM \"01_AR_INVOICES\"", kErrUpdateNoRight},
    {"boss", "CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", 0},
    {"vcc", "CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", 0},
    {"alice", "CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", kErrCreateNoRight},
    {"vccx", "CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", kErrCreateNoRight},
    {"administrator", "CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", kErrCreateNoRight},
    {"boss", "DROP DATABASE \"spare\"", 0},
    {"alice", "DROP DATABASE \"spare\"", kErrDropNoRight},
    {"vccadmin", "DROP DATABASE \"spare\"", kErrDropNoRight},
    {"boss", "CREATE TABLESPACE \"extra\" '/extra'", 0},
    {"bob", "CREATE TABLESPACE \"extra\" '/extra'", kErrCreateNoRight},
    {"Administrator", "CREATE LOCAL TABLESPACE \"extra\" '/extra'", kErrCreateNoRight},
};

TEST_F(DdlStatements, UsersAndRightsAgainstEachStatement) {
  for (const RightsCase& c : kRights) {
    fresh();  // a fresh root for every case
    open(c.user);
    const auto before = snapshot(root.path());
    const Outcome out = run(c.statement);
    EXPECT_EQ(out.error(), c.error) << c.user << ": " << c.statement;
    if (c.error != 0) {
      EXPECT_EQ(snapshot(root.path()), before) << c.user << ": " << c.statement;
    } else {
      EXPECT_NE(snapshot(root.path()), before) << c.user << ": " << c.statement;
    }
    close();
  }
}

TEST_F(DdlStatements, TheToolAccountIsASetting) {
  vdb_set_tool_account("maint");
  open("maint");
  EXPECT_EQ(run("CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main").error(), 0);
  open("vcc");
  EXPECT_EQ(run("CREATE DATABASE \"other\" TYPE VIRTUAL DEFAULT TABLESPACE main").error(), kErrCreateNoRight);
}

// ---- RENAME and MOVE TABLESPACE ----------------------------------------------------------

// The file keeps no second name, nor a side file under its old one.
TEST_F(DdlStatements, RenameMovesTheFileAndTheRow) {
  open("boss");
  ASSERT_TRUE(write_file(root.file("db7/tree/01/AR/01_AR_INVOICES.vdb.undo"), ""));
  ASSERT_EQ(run("RENAME \"01_AR_INVOICES\" TO \"01_AR_bills\"").error(), 0);
  EXPECT_FALSE(exists("db7/tree/01/AR/01_AR_INVOICES.vdb"));
  EXPECT_FALSE(exists("db7/tree/01/AR/01_AR_INVOICES.vdb.undo"));
  EXPECT_EQ(std::filesystem::hard_link_count(root.file("db7/tree/01/AR/01_AR_BILLS.vdb")), 1u);
  EXPECT_TRUE(exists("db7/tree/01/AR/01_AR_BILLS.vdb"));
  EXPECT_FALSE(in_catalogue("01_AR_INVOICES"));
  EXPECT_TRUE(in_catalogue("01_AR_BILLS"));
  // A tree name of another company lands in that company's folder.
  ASSERT_EQ(run("RENAME \"01_AR_BILLS\" TO \"03_AR_BILLS\"").error(), 0);
  EXPECT_TRUE(exists("db7/tree/03/AR/03_AR_BILLS.vdb"));
  // MOVE TABLESPACE keeps the name and changes the row's tablespace.
  ASSERT_EQ(run("ALTER TABLE \"03_AR_BILLS\" MOVE TABLESPACE MAIN").error(), 0);
  EXPECT_TRUE(exists("db7/flat/03_AR_BILLS.vdb"));
  EXPECT_EQ(catalogue_tablespace("03_AR_BILLS"), "main");
}

// A table moved to the tablespace it is in keeps its file, bytes and all,
// and opens through the catalogue as before.
TEST_F(DdlStatements, MovingATableToItsOwnTablespaceKeepsItsFile) {
  open("boss");
  const std::string before = read_file(root.file("db7/flat/ITEMS.vdb"));
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(run("ALTER TABLE ITEMS MOVE TABLESPACE MAIN").error(), 0);
  EXPECT_EQ(read_file(root.file("db7/flat/ITEMS.vdb")), before);
  EXPECT_EQ(catalogue_tablespace("ITEMS"), "main");
  EXPECT_TRUE(opens("ITEMS"));
  EXPECT_FALSE(exists("db7/catalog.vdb.rename"));
}

// RENAME and MOVE TABLESPACE killed inside their first file change, then
// their second, ...: the next process finds the table under one name, the
// old or the new (the new once the statement ran to its end), whose file
// has no other name once a table statement has run; a table can then be
// made under the other name, and the statement run again leaves the table
// under its new name alone.
TEST_F(DdlStatements, ARenameKilledInsideAnyChangeIsFinishedByTheNextStatement) {
  const struct {
    const char* statement;
    const char* old_name;
    const char* new_name;
    const char* old_file;
    const char* new_file;
  } cases[] = {
      {"RENAME ITEMS TO GOODS", "ITEMS", "GOODS", "db7/flat/ITEMS.vdb", "db7/flat/GOODS.vdb"},
      {"ALTER TABLE ITEMS MOVE TABLESPACE branches2", "ITEMS", "ITEMS", "db7/flat/ITEMS.vdb", "db7/flat2/ITEMS.vdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const bool moves_tablespace = std::strcmp(c.old_name, c.new_name) == 0;
    test::kill_at_each_change(
        [&] {
          fresh();
          if (moves_tablespace) add_second_flat_tablespace();
        },
        [&](int n) {
          open("boss");
          SqlConnection connection{db};
          SqlCursor cursor{nullptr, &connection};
          prepare_only(c.statement, &cursor);
          test::CrashPoint crash(n, test::CrashWhen::kInside);
          return execute_prepared(&cursor);
        },
        [&](int n, bool acknowledged) {
          SCOPED_TRACE("killed inside change " + std::to_string(n));
          open("boss");
          // A statement that adds a name finishes the stopped rename first.
          const bool renamed =
              moves_tablespace ? catalogue_tablespace(c.new_name) == "branches2" : in_catalogue(c.new_name);
          if (acknowledged) {
            EXPECT_TRUE(renamed);
          }
          EXPECT_TRUE(opens(renamed ? c.new_name : c.old_name));
          if (!moves_tablespace) {
            EXPECT_NE(in_catalogue(c.old_name), in_catalogue(c.new_name));
          }
          ASSERT_EQ(run("CREATE TABLE SPARE (ID INTEGER(4))").error(), 0);
          const char* kept = renamed ? c.new_file : c.old_file;
          const char* gone = renamed ? c.old_file : c.new_file;
          EXPECT_TRUE(exists(kept));
          EXPECT_FALSE(exists(gone));
          EXPECT_EQ(std::filesystem::hard_link_count(root.file(kept)), 1u);
          EXPECT_FALSE(exists("db7/catalog.vdb.rename"));
          if (!moves_tablespace) {
            const char* other = renamed ? c.old_name : c.new_name;
            EXPECT_EQ(run(std::string("CREATE TABLE ") + other + " (ID INTEGER(4))").error(), 0);
            EXPECT_EQ(run(std::string("DROP TABLE ") + other).error(), 0);
          }
          if (!renamed) {
            EXPECT_EQ(run(c.statement).error(), 0);
          }
          EXPECT_TRUE(opens(c.new_name));
          EXPECT_TRUE(exists(c.new_file));
          EXPECT_FALSE(exists(c.old_file));
          close();
        });
  }
}

TEST_F(DdlStatements, RenameRefusalsChangeNothing) {
  open("boss");
  expect_refused({
      {"RENAME ITEMS TO PRICES", 472},
      {"RENAME ITEMS TO \"a/b\"", 529},
      {"RENAME ITEMS TO \"..\"", 529},
      {"ALTER TABLE ITEMS MOVE TABLESPACE nowhere", 514},
      {"ALTER TABLE ITEMS MOVE TABLESPACE branches", 485},  // not a tree name
      {"RENAME nothing TO other", kErrCatalogueNoUpdate},   // a name the catalogue does not know
  });
}

// ---- CREATE TABLE ... AS SELECT * FROM -----------------------------------------------------

// The copy is the source's file byte for byte, placed by the new name in the
// source's tablespace (or the one named), under a row that is the source's
// with the new name; it opens through the catalogue.
TEST_F(DdlStatements, CreateTableAsCopiesTheFileUnderANewRow) {
  open("boss");
  const std::string source = read_file(root.file("db7/tree/01/AR/01_AR_INVOICES.vdb"));
  ASSERT_EQ(run("CREATE TABLE \"01_AR_copy\" AS SELECT * FROM \"01_AR_INVOICES\"").error(), 0);
  EXPECT_EQ(read_file(root.file("db7/tree/01/AR/01_AR_INVOICES.vdb")), source);
  EXPECT_EQ(read_file(root.file("db7/tree/01/AR/01_AR_COPY.vdb")), source);
  EXPECT_TRUE(in_catalogue("01_AR_INVOICES"));
  EXPECT_EQ(catalogue_tablespace("01_AR_COPY"), catalogue_tablespace("01_AR_INVOICES"));

  ASSERT_EQ(run("CREATE TABLE goods TABLESPACE MAIN AS SELECT * FROM \"01_AR_INVOICES\"").error(), 0);
  EXPECT_EQ(read_file(root.file("db7/flat/GOODS.vdb")), read_file(root.file("db7/tree/01/AR/01_AR_INVOICES.vdb")));
  EXPECT_EQ(catalogue_tablespace("GOODS"), "main");
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(db, &t), kStatusOk);
  EXPECT_EQ(db->catalogue_ops->catalogue_op_open(t, "GOODS", 'W', 0), kStatusOk);
  ddl_table_release(t);
}

// A refused CREATE ... AS changes no file and no row; a file already at the
// new name's place is never written over.
TEST_F(DdlStatements, CreateTableAsRefusalsChangeNothing) {
  open("boss");
  ASSERT_TRUE(write_file(root.file("db7/flat/ORPHAN.vdb"), "not ours"));
  expect_refused({
      {"CREATE TABLE PRICES AS SELECT * FROM ITEMS", 470},               // the name is in the catalogue
      {"CREATE TABLE ORPHAN AS SELECT * FROM ITEMS", 471},               // a file is in the way
      {"CREATE TABLE COPY TABLESPACE nowhere AS SELECT * FROM ITEMS", 482},
      {"CREATE TABLE COPY TABLESPACE branches AS SELECT * FROM ITEMS", 481},  // not a tree name
      {"CREATE TABLE \"a/b\" AS SELECT * FROM ITEMS", 529},
      {"CREATE TABLE COPY AS SELECT * FROM nothing", kErrCatalogueNoUpdate},
  });
}

// ---- logging pairs ----------------------------------------------------------------------

// The generator's tables store no schema, so a pair cannot be recorded: the
// statement fails and changes nothing; removing a pair that is not there
// does nothing.
TEST_F(DdlStatements, LoggingPairChangesNeedBothTablesAndTheirSchemas) {
  open("boss");
  const auto before = snapshot(root.path());
  EXPECT_EQ(run("ALTER TABLE ITEMS LOGGING TO QA_SAMPLES").error(), 540);
  EXPECT_EQ(run("ALTER TABLE ITEMS LOGGING TO nothing").error(), kErrTableMissing);
  EXPECT_EQ(run("ALTER TABLE nothing NOLOGGING").error(), kErrTableMissing);
  EXPECT_EQ(run("ALTER TABLE ITEMS NOLOGGING").error(), 0);
  EXPECT_EQ(snapshot(root.path()), before);
}

// ---- CREATE DATABASE / DROP DATABASE ------------------------------------------------------------

// The default tablespace is written as the configuration spells it (the
// statement's MAIN names "main"): the new database's tables open by it.
TEST_F(DdlStatements, CreateVirtualDatabaseAppendsItsService) {
  open("boss");
  ASSERT_EQ(run("CREATE DATABASE \"extra\" TYPE VIRTUAL DESCRIPTION 'Extra <one>' DEFAULT TABLESPACE main").error(), 0);
  EXPECT_EQ(service_children("extra"),
            "name=extra;type=virtual;dbauser=boss;description=Extra <one>;default=main;connection=false;");
  EXPECT_EQ(serial(), 4);
  EXPECT_EQ(run("CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main").error(), 522);
}

// The declared tables are made by CREATE TABLE's execution through the
// creator it registers; a creator standing in for it writes a file.
std::vector<std::string> g_created;
StatusCode file_creator(SqlCursor*, const DeclaredTable& table, const char* name, const char* path) {
  g_created.push_back(std::string(table.title) + " " + name + " " + path);
  return write_file(std::string(std::getenv("VORN_PLATFORM_ROOT")) + path, "table") ? 0 : 0x00110001;
}
StatusCode failing_permissions(SqlCursor* cursor, const DeclaredTable& table, const char* name, const char* path) {
  if (std::string(table.title) == "Permissions") return 0x00110001;
  return file_creator(cursor, table, name, path);
}

TEST_F(DdlStatements, CreateTableDatabaseMakesItsTablesAndNamesThem) {
  open("boss");
  g_created.clear();
  ddl_set_declared_table_creator(file_creator);
  ASSERT_EQ(run("CREATE DATABASE \"Sales\" TYPE VDB WITH PERMISSIONS DEFAULT TABLESPACE main").error(), 0);
  EXPECT_EQ(g_created, (std::vector<std::string>{"catalog SALES_CAT /sys/SALES_CAT.vdb",
                                                 "Permissions SALES_PERMS /sys/SALES_PERMS.vdb"}));
  EXPECT_EQ(service_children("Sales"),
            "name=Sales;type=vdb;dbauser=boss;catalogue=/sys/SALES_CAT.vdb;permissions=/sys/SALES_PERMS.vdb;"
            "default=main;connection=true;");
  // A catalogue file that exists already refuses the name.
  EXPECT_EQ(run("CREATE DATABASE \"sales_\" TYPE VDB DEFAULT TABLESPACE main").error(), 0);
  const auto before = snapshot(root.path());
  EXPECT_EQ(run("CREATE DATABASE \"SALES\" TYPE VDB DEFAULT TABLESPACE main").error(), 615);
  EXPECT_EQ(snapshot(root.path()), before);
}

// With the creator ddl_install registers, the system tables are type-7
// tables of the declared columns with their unique indexes, and the new
// database opens over its (empty) catalogue.
TEST_F(DdlStatements, CreateTableDatabaseMakesItsSystemTablesWithTheirIndexes) {
  open("boss");
  ASSERT_EQ(run("CREATE DATABASE \"Sales\" TYPE VDB WITH PERMISSIONS DEFAULT TABLESPACE main").error(), 0);
  struct Expected {
    const char* path;
    int record_length;
    int indexes;
    std::vector<std::string> columns;
  };
  const Expected tables[] = {
      {"/sys/SALES_CAT.vdb", 256, 3,
       {"TABLENAME", "TABLESPACE", "UPDATE", "MODULE", "COMPANY", "LONGNAME", "COLMODE", "BRANCH"}},
      {"/sys/SALES_PERMS.vdb", 80, 1,
       {"USERID", "MODULE", "COMPANY", "BRANCH", "TABLENAME", "PRIORITY", "CANUPDATE", "XFLAG"}},
  };
  for (const Expected& e : tables) {
    SCOPED_TRACE(e.path);
    VdbTable* t = nullptr;
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    ASSERT_EQ(vdb_table_open(t, 'R', e.path, 0, 0, 0), kStatusOk);
    EXPECT_EQ(t->format, kVdbFormat7);
    EXPECT_EQ(t->record_length, e.record_length);
    EXPECT_EQ(t->header[kV7IndexCount], e.indexes);
    ASSERT_EQ(t->ops->vdb_op_load_schema(t, 0), kStatusOk);
    std::vector<std::string> names;
    for (uint16_t i = 0; i < t->column_count; ++i) {
      std::string name = column_name(&t->columns[i]);
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      names.push_back(name);  // the naming mode gives them in lower case
    }
    EXPECT_EQ(names, e.columns);
    EXPECT_EQ(t->columns[0].position, 1);  // the status byte comes first
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
  // The new database opens over its catalogue, which lists nothing.
  VdbDatabase* sales = nullptr;
  const int32_t options[2] = {1, 0};
  ASSERT_EQ(db_open(nullptr, &sales, "Sales", "boss", nullptr, options), kStatusOk);
  uint8_t row[kCat7RowSize];
  RowId id{};
  EXPECT_NE(vdb7_catalogue_read(sales, "ANY", row, 0, &id), kStatusOk);
  db_close(sales);
}

TEST_F(DdlStatements, FailedTableCreationLeavesNoFileAndNoService) {
  open("boss");
  const auto before = snapshot(root.path());
  ddl_set_declared_table_creator(failing_permissions);
  EXPECT_NE(run("CREATE DATABASE \"sales\" TYPE VDB WITH PERMISSIONS DEFAULT TABLESPACE main").error(), 0);
  EXPECT_EQ(snapshot(root.path()), before);
  // Without a creator a table database is refused the same way.
  ddl_set_declared_table_creator(nullptr);
  EXPECT_NE(run("CREATE DATABASE \"sales\" TYPE VDB DEFAULT TABLESPACE main").error(), 0);
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(DdlStatements, CreateDatabaseChecks) {
  open("boss");
  expect_refused({
      {"CREATE DATABASE \"acme\" TYPE VIRTUAL DEFAULT TABLESPACE main", 522},
      {"CREATE DATABASE \"x\" TYPE VIRTUAL DEFAULT TABLESPACE nowhere", 525},
      {"CREATE DATABASE \"x\" TYPE VIRTUAL", 525},
      {"CREATE DATABASE \"a/b\" TYPE VIRTUAL DEFAULT TABLESPACE main", 529},
      {"CREATE DATABASE \"..\" TYPE VIRTUAL DEFAULT TABLESPACE main", 529},
  });
}

TEST_F(DdlStatements, DropDatabaseRemovesItsServiceOnly) {
  open("boss");
  ASSERT_EQ(run("DROP DATABASE \"spare\"").error(), 0);
  EXPECT_EQ(service_children("spare"), "");
  EXPECT_NE(service_children("full"), "");
  EXPECT_EQ(serial(), 4);
  const auto before = snapshot(root.path());
  EXPECT_EQ(run("DROP DATABASE IF EXISTS \"spare\"").error(), 0);
  EXPECT_EQ(run("DROP DATABASE \"spare\"").error(), 523);
  EXPECT_EQ(run("DROP DATABASE ACME").error(), 91);
  EXPECT_EQ(run("DROP DATABASE \"system\"").error(), 92);
  // A catalogue that still lists tables keeps its database.
  EXPECT_EQ(run("DROP DATABASE \"full\"").error(), 393);
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(DdlStatements, DropTableDatabaseDeletesItsFiles) {
  empty_catalogue("sys/EMPTY_CAT.vdb");
  ASSERT_TRUE(write_file(root.file("sys/EMPTY_PERMS.vdb"), "permissions"));
  std::string config = kConfig;
  config.replace(config.find("</services>"), 0,
                 "<service><name>empty</name><type>vdb</type><catalogue>/sys/EMPTY_CAT.vdb</catalogue>"
                 "<permissions>/sys/EMPTY_PERMS.vdb</permissions></service>");
  ASSERT_TRUE(write_file(root.file("vconf.xml"), config));
  open("boss");
  ASSERT_EQ(run("DROP DATABASE \"empty\"").error(), 0);
  EXPECT_EQ(service_children("empty"), "");
  EXPECT_FALSE(exists("sys/EMPTY_CAT.vdb"));
  EXPECT_FALSE(exists("sys/EMPTY_PERMS.vdb"));
  EXPECT_TRUE(exists("sys/FULL_CAT.vdb"));
}

// ---- CREATE TABLESPACE ----------------------------------------------------------------------------

TEST_F(DdlStatements, CreateTablespaceAddsItsElementAndDirectory) {
  open("boss");
  ASSERT_EQ(run("CREATE TABLESPACE \"archive\" '/data/archive' TYPE TREE").error(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root.file("data/archive")));
  // Directories get the creation mask: never writable by others.
  const auto mode = std::filesystem::status(root.file("data/archive")).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_write, std::filesystem::perms::none);
  const std::string text = vconf();
  EXPECT_NE(text.find("<tablespace>"), std::string::npos);
  EXPECT_NE(text.find("<name>archive</name>"), std::string::npos);
  EXPECT_NE(text.find("<type>tree</type>"), std::string::npos);
  EXPECT_EQ(serial(), 4);
  // The new element is in the document-wide tablespaces.
  XmlNode* document = parsed_vconf();
  XmlNode* global = xml_child(xml_child(document, "vconf"), "tablespaces");
  int count = 0;
  for (XmlNode* n = global->first_child; n != nullptr; n = n->next) count += n->kind == kXmlElement;
  EXPECT_EQ(count, 2);
  xml_free_tree(document);
  // The connected database has it at the head of its list, and a table can
  // be made in it at once.
  ASSERT_GT(db->tablespace_count, 0);
  EXPECT_EQ(db->tablespaces[0].ts_name, "archive");
  EXPECT_EQ(db->tablespaces[0].ts_path, "/data/archive");
  EXPECT_EQ(db->tablespaces[0].ts_kind, kTablespaceTree);
  EXPECT_EQ(db->tablespace_settings[0].shared, 1);
  EXPECT_EQ(run("CREATE TABLE \"01_AR_NOTES\" (X CHAR(4) STARTBYTE 2) TABLESPACE \"archive\"").error(), 0);
  EXPECT_TRUE(in_catalogue("01_AR_NOTES"));
  EXPECT_EQ(run("CREATE TABLESPACE \"archive\" '/data/other'").error(), 580);
}

TEST_F(DdlStatements, CreateLocalTablespaceJoinsTheServiceMatchingTheDatabase) {
  // The service is named by a pattern that the database's name matches.
  std::string config = kConfig;
  config.replace(config.find("<name>acme</name>"), 17, "<name>ac*</name>");
  ASSERT_TRUE(write_file(root.file("vconf.xml"), config));
  open("boss");
  ASSERT_EQ(run("CREATE LOCAL TABLESPACE \"local1\" '/data/l1'").error(), 0);
  const std::string text = vconf();
  const size_t pattern = text.find("<name>ac*</name>");
  const size_t added = text.find("<name>local1</name>");
  ASSERT_NE(added, std::string::npos);
  EXPECT_LT(pattern, added);
  EXPECT_LT(added, text.find("<name>full</name>"));
  EXPECT_TRUE(std::filesystem::is_directory(root.file("data/l1")));
}

TEST_F(DdlStatements, CreateTablespaceInAMissingIncludeCreatesItEmptyFirst) {
  std::string config = kConfig;
  config.replace(config.find("<tablespace><name>system"), 0, "<include>/more.xml</include>");
  ASSERT_TRUE(write_file(root.file("vconf.xml"), config));
  open("boss");
  ASSERT_EQ(run("CREATE TABLESPACE \"t1\" '/data/t1'").error(), 0);
  const std::string more = read_file(root.file("more.xml"));
  EXPECT_NE(more.find("<name>t1</name>"), std::string::npos);
  EXPECT_NE(more.find("<serial>1</serial>"), std::string::npos);
  EXPECT_EQ(vconf(), config);  // the main document is not changed
}

TEST_F(DdlStatements, EmptyIncludeDocumentIsTheFiveLines) {
  std::string config = kConfig;
  config.replace(config.find("<tablespace><name>system"), 0, "<include>/empty.xml</include>");
  ASSERT_TRUE(write_file(root.file("vconf.xml"), config));
  open("boss");
  SqlConnection connection{db};
  SqlCursor cursor{nullptr, &connection};
  prepare_only("CREATE TABLESPACE \"t1\" '/data/t1'", &cursor);
  EXPECT_EQ(read_file(root.file("empty.xml")),
            "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n<!DOCTYPE vconf SYSTEM \"vconf.dtd\" >\n<vconf>\n"
            "\t<serial>0</serial>\n</vconf>\n");
  // Created through the creation mask: never writable by others.
  const auto mode = std::filesystem::status(root.file("empty.xml")).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_write, std::filesystem::perms::none);
  sql_close_statement(&cursor, 1);
}

TEST_F(DdlStatements, CreateTablespaceChecks) {
  open("boss");
  ASSERT_TRUE(write_file(root.file("afile"), "x"));
  expect_refused({
      {"CREATE TABLESPACE \"system\" '/x'", 580},
      {"CREATE TABLESPACE \"a/b\" '/x'", 529},
      {"CREATE TABLESPACE \"a\\b\" '/x'", 529},
      {"CREATE TABLESPACE \"f\" '/afile'", 611},
      // Sizes beyond the 32-bit range are refused, not wrapped (4294967396 is 100 once wrapped).
      {"CREATE TABLESPACE \"big\" '/big' SIZE 4294967396", 312},
      {"CREATE TABLESPACE \"big\" '/big' AUTOEXTEND 2147483648", 312},
  });
}

// ---- the document changed between preparation and execution -------------------------------------

TEST_F(DdlStatements, AChangedSerialAsksToTryAgain) {
  open("boss");
  struct Case {
    const char* statement;
    int error;
  };
  const Case cases[] = {
      {"CREATE DATABASE \"x\" TYPE VIRTUAL DEFAULT TABLESPACE main", 582},
      {"DROP DATABASE \"spare\"", 583},
      {"CREATE TABLESPACE \"x\" '/x'", 581},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(root.file("vconf.xml"), kConfig));
    SqlConnection connection{db};
    SqlCursor cursor{nullptr, &connection};
    prepare_only(c.statement, &cursor);
    std::string changed = kConfig;
    changed.replace(changed.find("<serial>3"), 9, "<serial>9");
    ASSERT_TRUE(write_file(root.file("vconf.xml"), changed));
    EXPECT_EQ(execute_prepared(&cursor), c.error) << c.statement;
    EXPECT_EQ(vconf(), changed) << c.statement;
  }
}

// ---- failed writes ------------------------------------------------------------------------------------

// Fails the n-th write or pwrite (counted from 1 once armed) and every one
// after it, as a full disk would; with a file named, only the writes to that
// file count and fail.
int g_fail_from = 0;
int g_writes = 0;
std::string g_fail_file;
bool write_fails(int fd) {
  if (g_fail_from <= 0) return false;
  if (!g_fail_file.empty()) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = plat::plat_calls_real().readlink(link.c_str(), target, sizeof target - 1);
    const std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (path.find(g_fail_file) == std::string::npos) return false;
  }
  return ++g_writes >= g_fail_from;
}
ssize_t failing_write(int fd, const void* buf, size_t n) {
  if (write_fails(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return plat::plat_calls_real().write(fd, buf, n);
}
ssize_t failing_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (write_fails(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return plat::plat_calls_real().pwrite(fd, buf, n, offset);
}

struct FailureCase {
  const char* statement;
  const char* file;  // the file whose writes fail (a part of its path), or "" for every file
  bool each_write = false;  // with a file: its first, second, ... write fails, not only its first
};

// Each statement is executed again and again with its first, second, ...
// write failing (and every write after it), until it succeeds: every failed
// execution leaves the files, vconf.xml and the catalogue byte for byte as
// they were. For the table statements the catalogue's writes fail: the
// storage engine writes one catalogue change as several pages, and a failure
// between them is the engine's to undo, not the statement's.
TEST_F(DdlStatements, AFailedWriteLeavesFilesConfigurationAndCatalogueAsBefore) {
  const FailureCase cases[] = {
      {"DROP TABLE \"01_AR_INVOICES\"", "/db7/catalog.vdb"},
      {"RENAME ITEMS TO GOODS", "/db7/catalog.vdb"},
      {"CREATE TABLE GOODS AS SELECT * FROM ITEMS", "/db7/catalog.vdb"},
      // The copy as it is built under its temporary name. (Its utility close
      // afterwards, like every exclusive close, does not look at its header
      // write, so a failure there cannot be seen.)
      {"CREATE TABLE GOODS AS SELECT * FROM ITEMS", "/db7/flat/GOODS.vdb.~", true},
      {"CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", ""},
      {"CREATE DATABASE \"Sales\" TYPE VDB WITH PERMISSIONS DEFAULT TABLESPACE main", ""},
      {"DROP DATABASE \"spare\"", ""},
      {"CREATE TABLESPACE \"archive\" '/sys'", ""},
  };
  plat::PlatCalls calls = plat::plat_calls_real();
  calls.write = failing_write;
  calls.pwrite = failing_pwrite;
  for (const FailureCase& c : cases) {
    int failures = 0;
    const int last = c.file[0] != '\0' && !c.each_write ? 1 : 50;  // a failed catalogue write fails the whole change
    for (int n = 1; n <= last; ++n) {
      fresh();
      open("boss");  // opening and closing the database leaves its own marks
      close();
      const auto before = snapshot(root.path());
      open("boss");
      SqlConnection connection{db};
      SqlCursor cursor{nullptr, &connection};
      prepare_only(c.statement, &cursor);
      g_writes = 0;
      g_fail_from = n;
      g_fail_file = c.file;
      plat::plat_calls_replace(&calls);
      const int error = execute_prepared(&cursor);
      plat::plat_calls_replace(nullptr);
      const bool reached = g_writes >= n;
      g_fail_from = 0;
      close();
      if (!reached) {  // no n-th write: the statement ran to its end
        EXPECT_EQ(error, 0) << c.statement;
        break;
      }
      ++failures;
      EXPECT_NE(error, 0) << c.statement << " write " << n;
      EXPECT_EQ(snapshot(root.path()), before) << c.statement << " write " << n;
    }
    EXPECT_GT(failures, 0) << c.statement;
  }
}

// ---- refused access ------------------------------------------------------------------------------

// A tablespace location the process may not write or search is refused with
// 612, whether it exists or is made by the statement; nothing is written.
// (Root may write any folder: the refusal is the system's, injected.)
TEST_F(DdlStatements, ATablespaceLocationThatMayNotBeWrittenIsRefused) {
  std::filesystem::create_directories(root.file("data/closed"));
  for (const char* location : {"/data/closed", "/data/fresh"}) {
    SCOPED_TRACE(location);
    open("boss");
    const auto before = snapshot(root.path());
    SqlConnection connection{db};
    SqlCursor cursor{nullptr, &connection};
    prepare_only(std::string("CREATE TABLESPACE \"archive\" '") + location + "'", &cursor);
    test::FaultInjection refused(test::FaultCall::kAccess, 1, EACCES, 10);
    refused.only_paths_ending(location);
    std::string text;
    EXPECT_EQ(execute_prepared(&cursor, &text), 612);
    EXPECT_EQ(text, std::string("tablespace location does not have execute and write permissions: ") + location);
    EXPECT_EQ(refused.failed(), 1);
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_EQ(serial(), 3);
    close();
  }
}

// The same for real, where the process is not root: a folder without write
// permission for it.
TEST_F(DdlStatements, ATablespaceLocationWithoutWritePermissionIsRefusedForReal) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  std::filesystem::create_directories(root.file("data/closed"));
  std::filesystem::permissions(root.file("data/closed"), std::filesystem::perms(0555));
  open("boss");
  const auto before = snapshot(root.path());
  EXPECT_EQ(run("CREATE TABLESPACE \"archive\" '/data/closed'").error(), 612);
  EXPECT_EQ(snapshot(root.path()), before);
  std::filesystem::permissions(root.file("data/closed"), std::filesystem::perms(0755));
}

// Writing the configuration back: a refusal of access (to the old file, to
// the new file's creation or to its rename into place) is the statement's
// "no write permission" error; any other failure to open keeps the open
// error. Each leaves vconf.xml (or the included file), the catalogue and
// the table files byte for byte as they were, and no folder it made behind.
TEST_F(DdlStatements, ARefusedConfigurationWriteIsANoWritePermissionError) {
  struct Statement {
    const char* text;
    const char* file;  // the document written
    int refused;
    const char* refused_text;
    int other;
  };
  const Statement statements[] = {
      {"CREATE TABLESPACE \"archive\" '/data/archive'", "/vconf.xml", 618, "no write permission on schema 1", 556},
      {"CREATE TABLESPACE \"archive\" '/data/archive'", "/more.xml", 618, "no write permission on schema 1", 556},
      {"CREATE TABLESPACE \"archive\" '/data/new/archive'", "/vconf.xml", 618, "no write permission on schema 1", 556},
      {"CREATE DATABASE \"extra\" TYPE VIRTUAL DEFAULT TABLESPACE main", "/vconf.xml", 619,
       "no write permission on schema 2", 559},
      {"CREATE DATABASE \"Sales\" TYPE VDB WITH PERMISSIONS DEFAULT TABLESPACE main", "/vconf.xml", 619,
       "no write permission on schema 2", 559},
      {"DROP DATABASE \"spare\"", "/vconf.xml", 620, "no write permission on schema 3", 561},
  };
  struct Failure {
    test::FaultCall call;
    const char* suffix;  // appended to the document's path
    int error;
    bool refusal;
  };
  const Failure failures[] = {
      {test::FaultCall::kOpen, ".new", EACCES, true},   {test::FaultCall::kOpen, ".new", EPERM, true},
      {test::FaultCall::kRename, ".new", EACCES, true}, {test::FaultCall::kAccess, "", EACCES, true},
      {test::FaultCall::kOpen, ".new", EMFILE, false},  {test::FaultCall::kOpen, ".new", ENOENT, false},
      {test::FaultCall::kRename, ".new", EIO, false},
  };
  for (const Statement& st : statements) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(st.text) + " " + st.file + " call " + std::to_string(static_cast<int>(f.call)) +
                   " errno " + std::to_string(f.error));
      fresh();
      if (std::string(st.file) == "/more.xml") {
        std::string config = kConfig;
        config.replace(config.find("<tablespace><name>system"), 0, "<include>/more.xml</include>");
        ASSERT_TRUE(write_file(root.file("vconf.xml"), config));
        ASSERT_TRUE(write_file(root.file("more.xml"), "<?xml version=\"1.0\"?>\n<vconf><serial>2</serial><tablespaces/></vconf>\n"));
      }
      open("boss");
      SqlConnection connection{db};
      SqlCursor cursor{nullptr, &connection};
      prepare_only(st.text, &cursor);
      const auto before = snapshot(root.path());
      std::string text;
      int error = 0;
      {
        test::FaultInjection fault(f.call, 1, f.error, 10);
        fault.only_paths_ending(std::string(st.file) + f.suffix);
        error = execute_prepared(&cursor, &text);
        EXPECT_EQ(fault.failed(), 1);
      }
      if (f.refusal) {
        EXPECT_EQ(error, st.refused);
        EXPECT_EQ(text, std::string(st.refused_text) + ": " + st.file);
      } else {
        EXPECT_EQ(error, st.other);
      }
      EXPECT_EQ(snapshot(root.path()), before);
      close();
    }
  }
}

}  // namespace
}  // namespace vorn
