// CREATE TABLE run through the statement runner against databases that the
// fixture generator writes (tests/fixtures/gen/catalogue7.py and
// catalogue.py): the new file, its header and its catalogue row read back;
// the refusals, each leaving files and catalogue as they were; an injected
// write failure at every write of the statement; and the round trip of the
// dictionary text of generator-made tables of both formats.
#include "sql/ddl/ddl_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plat_fileinfo.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/runner.h"
#include "sql/dict/dict.h"
#include "sql/dict/schema_text.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/t7/vdb7_layout.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kFixtures = VORN_SQL_STORAGE_FIXTURES;
const std::string kDictdumpData = VORN_SQL_DICTDUMP_DATA;

// Two services over the generator's databases: "t7" (type-7 catalogue, flat
// tablespace "main" as the default, tree tablespace "branches") and "old"
// (old catalogue).
const char* const kConfig = R"(<?xml version="1.0"?>
<vconf>
  <services>
    <service>
      <name>t7</name>
      <catalogue>/db7/catalog.vdb</catalogue>
      <default>main</default>
      <tablespaces>
        <tablespace><name>main</name><location>/db7/flat</location><type>flat</type></tablespace>
        <tablespace><name>branches</name><location>/db7/tree</location><type>TREE</type></tablespace>
      </tablespaces>
    </service>
    <service><name>t7bare</name><catalogue>/db7/catalog.vdb</catalogue></service>
    <service><name>old</name><catalog>/vorn/catalog.vdb</catalog></service>
    <service>
      <name>t7perm</name>
      <catalogue>/db7/catalog.vdb</catalogue>
      <permissions>/db7/perms.vdb</permissions>
      <dbauser>dba</dbauser>
      <tablespaces>
        <tablespace><name>main</name><location>/db7/flat</location><type>flat</type></tablespace>
        <tablespace><name>branches</name><location>/db7/tree</location><type>TREE</type></tablespace>
      </tablespaces>
    </service>
    <service><name>oldperm</name><catalog>/vorn/catalog.vdb</catalog><permissions>/vorn/perms.vdb</permissions></service>
  </services>
</vconf>
)";

// The files under a folder of the root, sorted, without the platform's run folder.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> names;
  std::string cmd = "find '" + dir + "' -type f | sort";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.compare(dir.size(), 5, "/run/") != 0) names.push_back(s.substr(dir.size()));  // not the lock files
  }
  pclose(p);
  return names;
}

class CreateTable : public testing::Test {
 protected:
  void SetUp() override {
    vconf_forget_location();
    vdb_errors_register();
    ddl_install();
    ASSERT_TRUE(write_file(root.file("vconf.xml"), kConfig));
    const std::string copy = "cp -a '" + generated->path() + "/.' '" + root.path() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  }
  // The generator writes both databases once; each test works on a copy.
  static void SetUpTestSuite() {
    generated = new TempDir;
    for (const char* generator : {"catalogue7.py", "catalogue.py"}) {
      const std::string cmd =
          "python3 -B '" + kFixtures + "/gen/" + generator + "' '" + generated->path() + "' > /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete generated;
    generated = nullptr;
  }
  static TempDir* generated;
  void TearDown() override {
    db_close(db);
    vdb_set_tool_account(nullptr);
    sql_set_prepare_seams(nullptr);
    sql_set_ddl_executor(nullptr);
    vconf_forget_location();
  }
  void open(const char* service, const char* user = "vcc") {
    db_close(db);
    db = nullptr;
    const int32_t write[2] = {1, 0};
    ASSERT_EQ(db_open(nullptr, &db, service, user, nullptr, write), kStatusOk);
  }
  StatusCode run(const std::string& text) {
    report = SqlRunReport{};
    return sql_run_text(db, text.c_str(), &report);
  }
  // The catalogue row (type 7) or entry (old) of name; empty when none.
  std::string catalogue_row(const char* name) {
    RowId id{};
    if (db->catalogue->format == kVdbFormat7) {
      uint8_t row[kCat7RowSize];
      if (vdb7_catalogue_read(db, name, row, 0, &id) != kStatusOk) return {};
      return std::string(reinterpret_cast<char*>(row), sizeof row);
    }
    uint8_t entry[kOldCatEntrySize];
    if (vdb_old_catalogue_read(db, name, entry, 0, &id) != kStatusOk) return {};
    return std::string(reinterpret_cast<char*>(entry), sizeof entry);
  }

  TempDir root{true};
  EnvVar sources{"VORN_SOURCES", "/vconf.xml"};
  EnvVar no_service{"SERVICE", nullptr};
  VdbDatabase* db = nullptr;
  SqlRunReport report;
};

TempDir* CreateTable::generated = nullptr;

std::string field(const std::string& row, size_t offset, size_t width) {
  std::string f = row.substr(offset, width);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  return f;
}

TEST_F(CreateTable, Type7TableGetsItsFileHeaderAttributesSchemaAndCatalogueRow) {
  open("t7");
  ASSERT_EQ(run("CREATE TABLE orders (ID INTEGER(4) STARTBYTE 2, CUST CHAR(20), E CHAR(1)) "
                "IPREFIX 'OR_', EXCLUDE COLUMN E '0A1B'"),
            kStatusOk)
      << report.message;
  EXPECT_EQ(report.statements_run, 1);
  const std::string path = root.file("db7/flat/ORDERS.vdb");
  const std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), kV7MillisColumn + 2u);
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(std::string(bytes, kV7ListValues, 3), "OR_");
  EXPECT_EQ(h[kV7ListValues + 3], 0);
  EXPECT_EQ(get_be(h + kV7ExclusionColumn, 2), 26u);  // E follows ID (4) and CUST (20) from byte 2
  EXPECT_EQ(h[kV7ExclusionCount], 2);
  EXPECT_EQ(h[kV7ExclusionValues], 0x0A);
  EXPECT_EQ(h[kV7ExclusionValues + 1], 0x1B);
  EXPECT_EQ(get_be(h + kV7ModTimeColumn, 2), 0u);
  EXPECT_EQ(get_be(h + kV7MillisColumn, 2), 0u);

  const std::string row = catalogue_row("orders");
  ASSERT_EQ(row.size(), kCat7RowSize);
  EXPECT_EQ(row[kCat7Status], 0);
  EXPECT_EQ(field(row, kCat7Name, kCat7NameWidth), "ORDERS");
  EXPECT_EQ(field(row, kCat7Tablespace, kCat7TablespaceWidth), "main");
  EXPECT_EQ(row[kCat7WriteFlag], 'Y');
  EXPECT_EQ(field(row, kCat7LongName, kCat7LongNameWidth), "/db7/flat/ORDERS.vdb");
  EXPECT_EQ(row[kCat7ColumnMode], 3);
  EXPECT_EQ(get_be(row.data() + kCat7Usage, 4), 0u);

  // The stored schema reads back through the dictionary reader.
  DictContext context;
  ASSERT_EQ(dict_init(&context, "/db7/flat/ORDERS.vdb"), 1);
  DictRecord* list = nullptr;
  EXPECT_EQ(dict_load_from_table("/db7/flat/ORDERS.vdb", &list, &context), 1);
  std::vector<std::string> names;
  for (DictRecord* d = list; d != nullptr; d = d->dr_next) names.push_back(d->dr_name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "CUST", "E"}));
  ASSERT_NE(context.iprefix_text, nullptr);
  EXPECT_STREQ(context.iprefix_text, "OR_");
  dict_free(list);
  dict_context_free(&context);
}

// A tree tablespace places the file by the name's company and module and
// the row carries both codes.
TEST_F(CreateTable, TreeTablespacePlacesTheFileByTheNameParts) {
  open("t7");
  ASSERT_EQ(run("CREATE TABLE \"03_GL_LEDGER\" (X CHAR(2) STARTBYTE 2) TABLESPACE BRANCHES"), kStatusOk)
      << report.message;
  EXPECT_FALSE(read_file(root.file("db7/tree/03/GL/03_GL_LEDGER.vdb")).empty());
  const std::string row = catalogue_row("03_GL_LEDGER");
  ASSERT_EQ(row.size(), kCat7RowSize);
  EXPECT_EQ(field(row, kCat7Tablespace, kCat7TablespaceWidth), "BRANCHES");
  EXPECT_EQ(row.substr(kCat7Company, 2), "03");
  EXPECT_EQ(row.substr(kCat7Module, 2), "GL");
  EXPECT_EQ(field(row, kCat7LongName, kCat7LongNameWidth), "/db7/tree/03/GL/03_GL_LEDGER.vdb");
  EXPECT_EQ(row.substr(kCat7Branch, 4), "    ");
}

// An old-format table (automatic extension 50 unless EXTENT says otherwise)
// and its old catalogue entry: the name upper-cased, the path, the company
// and module codes from a name of the form cc_mm_rest (else "GB" and "00"),
// the name's first five characters and its lower-case key.
TEST_F(CreateTable, OldCatalogueEntryCarriesPathAndCodes) {
  open("old");
  struct Case {
    const char* name;
    const char* company;
    const char* module;
    const char* extent;  // option text
    uint8_t autoextend;  // the header's automatic extension byte: percentage / 5, mode 2 above
  };
  for (const Case& c :
       {Case{"ab_cd_rest", "ab", "cd", "", 10 | 2 << 5}, Case{"Orders", "GB", "00", ", EXTENT 20", 4 | 2 << 5}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(std::string("CREATE TABLE \"") + c.name + "\" (X CHAR(2), Y INTEGER(4)) TYPE 6, PATH '/vorn/data'" +
                  c.extent),
              kStatusOk)
        << report.message;
    const std::string path = std::string("/vorn/data/") + c.name + ".vdb";
    const std::string bytes = read_file(root.path() + path);
    ASSERT_GT(bytes.size(), kOldAutoExtend);
    EXPECT_EQ(static_cast<uint8_t>(bytes[kOldVersion]), '6');
    EXPECT_EQ(static_cast<uint8_t>(bytes[kOldAutoExtend]), c.autoextend);
    const std::string entry = catalogue_row(c.name);
    ASSERT_EQ(entry.size(), kOldCatEntrySize);
    std::string upper = c.name;
    std::string lower = c.name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(field(entry, kOldCatName, kOldCatNameWidth), upper);
    EXPECT_EQ(field(entry, kOldCatPath, kOldCatPathWidth), path);
    EXPECT_EQ(field(entry, kOldCatDictionary, kOldCatDictionaryWidth), "");
    EXPECT_EQ(entry[kOldCatWriteFlag], 'Y');
    EXPECT_EQ(entry[kOldCatNameMode], 3);
    EXPECT_EQ(entry.substr(kOldCatCompany, 2), c.company);
    EXPECT_EQ(entry.substr(kOldCatModule, 2), c.module);
    EXPECT_EQ(field(entry, kOldCatGivenName, kOldCatGivenNameWidth), std::string(c.name).substr(0, 5));
    EXPECT_EQ(field(entry, kOldCatLowerName, kOldCatNameWidth), lower);
  }
}

// Each refused CREATE TABLE raises its number and leaves every file and the
// catalogue exactly as they were: an existing file is neither replaced nor
// given a catalogue row.
TEST_F(CreateTable, RefusedStatementsLeaveFilesAndCatalogueAsTheyWere) {
  ASSERT_TRUE(write_file(root.file("db7/flat/STRAY.vdb"), "not a table"));
  std::filesystem::create_directories(root.file("vorn/" + std::string(80, 'd')));
  struct Case {
    const char* service;
    std::string text;
    int error;
  };
  const std::vector<Case> cases = {
      {"t7", "CREATE TABLE stray (X CHAR(2) STARTBYTE 2)", kDdlErrFileExists},
      {"t7", "CREATE TABLE items (X CHAR(2) STARTBYTE 2)", kDdlErrInCatalogue},
      {"t7", "CREATE TABLE \"a/b\" (X CHAR(2) STARTBYTE 2)", 529},
      {"t7", "CREATE TABLE \"..\" (X CHAR(2) STARTBYTE 2)", 529},
      {"t7", "CREATE TABLE \"a\\b\" (X CHAR(2) STARTBYTE 2)", 529},
      {"t7", "CREATE TABLE \"a.b\" (X CHAR(2) STARTBYTE 2)", 529},
      {"t7", "CREATE TABLE dup (X CHAR(2) STARTBYTE 2, X CHAR(3))", kDdlErrDuplicateColumn},
      {"t7", "CREATE TABLE nots (X CHAR(2) STARTBYTE 2) TABLESPACE nowhere", kDdlErrNoTablespace},
      {"t7", "CREATE TABLE plain (X CHAR(2) STARTBYTE 2) TABLESPACE branches", kDdlErrTreeName},
      {"t7bare", "CREATE TABLE bare (X CHAR(2) STARTBYTE 2)", kDdlErrMustTablespace},
      {"old", "CREATE TABLE deeptablename (X CHAR(2)) TYPE 6, PATH '/vorn/" + std::string(80, 'd') + "'",
       kDdlErrCreateFailed},
  };
  const std::vector<std::string> before = files_under(root.path());
  const std::string catalogue7 = read_file(root.file("db7/catalog.vdb"));
  const std::string catalogue_old = read_file(root.file("vorn/catalog.vdb"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    open(c.service);
    EXPECT_NE(run(c.text), kStatusOk);
    EXPECT_EQ(report.error_number, c.error) << report.message;
    db_close(db);
    db = nullptr;
    EXPECT_EQ(files_under(root.path()), before);
    EXPECT_EQ(read_file(root.file("db7/catalog.vdb")), catalogue7);
    EXPECT_EQ(read_file(root.file("vorn/catalog.vdb")), catalogue_old);
  }
  EXPECT_EQ(read_file(root.file("db7/flat/STRAY.vdb")), "not a table");
}

// The dictionary text of a table file (what dictdump -s prints).
std::string stored_schema_text(const char* path) {
  DictContext context;
  EXPECT_EQ(dict_init(&context, path), 1);
  DictRecord* list = nullptr;
  std::string out;
  const int loaded = dict_load_from_table(path, &list, &context);
  EXPECT_EQ(loaded, 1) << path;
  if (loaded == 1) {
    const int saved = schema_full;
    schema_full = 1;
    SchemaText text;
    EXPECT_EQ(schema_write_create_table(SchemaWriteRequest{path, list, &context, &text}), 1);
    schema_full = saved;
    if (text.data != nullptr) out = text.data;
    schema_text_free(&text);
  }
  dict_context_free(&context);
  dict_free(list);
  return out;
}

// The first statement of a dictionary text (its CREATE TABLE).
std::string first_statement(const std::string& text) { return text.substr(0, text.find("\n\nCREATE ")); }

// A write that fails anywhere in the statement (the file's creation, its
// header, its stored schema, the catalogue row) fails the statement and
// leaves no new file and no catalogue row (a row the failed insertion left
// is taken away again). The few writes whose results the engine does not
// examine leave a whole table: never anything in between.
TEST_F(CreateTable, AFailedWriteAnywhereLeavesNoFileAndNoRow) {
  struct Case {
    const char* service;
    const char* text;
    const char* file;       // what a successful run makes
    const char* catalogue;  // what it changes
  };
  const Case cases[] = {
      {"t7", "CREATE TABLE wf (ID INTEGER(4) STARTBYTE 2, E CHAR(1)) EXCLUDE COLUMN E '0A'", "db7/flat/WF.vdb",
       "db7/catalog.vdb"},
      {"old", "CREATE TABLE wf (ID INTEGER(4) STARTBYTE 2, E CHAR(1)) TYPE 6, PATH '/vorn/data'", "vorn/data/WF.vdb",
       "vorn/catalog.vdb"},
  };
  const std::vector<std::string> before = files_under(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int writes = 0;
    {
      // Count the writes of a successful run, then put the database back.
      open(c.service);
      test::FaultInjection counting(test::FaultCall::kPwrite, 1 << 30, 5);
      ASSERT_EQ(run(c.text), kStatusOk) << report.message;
      writes = counting.calls();
      db_close(db);
      db = nullptr;
      std::filesystem::remove(root.file(c.file));
      std::filesystem::copy_file(generated->path() + "/" + c.catalogue, root.file(c.catalogue),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_GT(writes, 2);
    int failed = 0;
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(writes));
      open(c.service);
      StatusCode s;
      {
        test::FaultInjection failing(test::FaultCall::kPwrite, n, 5);
        s = run(c.text);
      }
      EXPECT_FALSE(catalogue_row(c.service[0] == 't' ? "items" : "orders_v3").empty());
      if (s == kStatusOk) {
        // A write whose result the engine does not look at (the old format's
        // close takes its partition out of the file so): the table is whole.
        EXPECT_FALSE(catalogue_row("wf").empty());
        EXPECT_EQ(stored_schema_text((std::string("/") + c.file).c_str()).find("CREATE TABLE WF\n"), 0u);
        db_close(db);
        db = nullptr;
        std::filesystem::remove(root.file(c.file));
        std::filesystem::copy_file(generated->path() + "/" + c.catalogue, root.file(c.catalogue),
                                   std::filesystem::copy_options::overwrite_existing);
        continue;
      }
      ++failed;
      EXPECT_TRUE(catalogue_row("wf").empty());
      db_close(db);
      db = nullptr;
      EXPECT_EQ(files_under(root.path()), before);
    }
    EXPECT_GT(failed, writes / 2);
  }
}

// Dictionary text -> CREATE TABLE -> the new table's dictionary text gives
// the text back, for a type-7 table (the generator's t7_table_8k.vdb, whose
// text dictdump's golden file holds) and an old-format table described by
// the generator's orders.dd dictionary: its text with the name made a file
// name, TYPE 6, and without IPREFIX, which an old-format table cannot have.
// The execution adds a PATH, which the dictionary text does not show.
TEST_F(CreateTable, DictionaryTextRoundTripsThroughCreateTable) {
  open("old");
  std::filesystem::create_directories(root.file("rt"));
  std::string t7 = first_statement(read_file(kDictdumpData + "/t7_table_8k.txt"));
  t7 += ", SERIAL A SERIALNO";
  std::string old = t7;
  old.replace(old.find("t7_table_8k"), 11, "t6_table_8k");
  old.replace(old.find("TYPE 7"), 6, "TYPE 6");
  struct Case {
    const char* what;
    std::string text;
    const char* name;  // as the engine keeps the unquoted name
  };
  for (const Case& c : {Case{"type 7", t7, "T7_TABLE_8K"}, Case{"old format", old, "T6_TABLE_8K"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run(c.text + ", PATH '/rt'"), kStatusOk) << report.message;
    const std::string file = std::string("/rt/") + c.name + ".vdb";
    EXPECT_FALSE(read_file(root.path() + file).empty()) << file;  // exactly this name
    std::string expected = c.text + "\n\n";
    const size_t at = expected.find("CREATE TABLE ") + 13;
    expected.replace(at, expected.find('\n', at) - at, c.name);
    EXPECT_EQ(stored_schema_text(file.c_str()), expected);
  }
}

// The rights on a table for a change, by user: the configured tool account
// (exact match) and a type-7 database's administrator (its dbauser, in any
// case) have every right; a name that only begins with the tool account's
// name, or "administrator", has what its permission records give; so has
// everybody else.
TEST_F(CreateTable, RightsOnATableComeFromTheToolAccountAndThePermissionRecords) {
  struct Case {
    const char* service;
    const char* tool;  // the configured tool account (null: the setting's default)
    const char* user;
    const char* table;
    char level;
  };
  const Case cases[] = {
      {"t7perm", nullptr, "vcc", "01_AR_INVOICES", '9'},
      {"t7perm", nullptr, "vccadmin", "01_AR_INVOICES", 0},
      {"t7perm", nullptr, "Administrator", "01_AR_INVOICES", 0},
      {"t7perm", nullptr, "dba", "02_AP_BILLS", '9'},
      {"t7perm", nullptr, "DBA", "02_AP_BILLS", '9'},  // the dbauser compares case-blind
      {"t7perm", nullptr, "alice", "01_AR_INVOICES", '8'},
      {"t7perm", nullptr, "alice", "02_AP_BILLS", 0},  // her record there has a permission code
      {"t7perm", nullptr, "alice", "ITEMS", '9'},      // not a tree tablespace
      {"t7perm", nullptr, "alice", "NOSUCH", 0},
      {"t7perm", nullptr, "bob", "01_AR_INVOICES", 0},
      {"t7perm", "tools", "tools", "02_AP_BILLS", '9'},
      {"t7perm", "tools", "vcc", "02_AP_BILLS", 0},
      {"oldperm", nullptr, "vcc", "ORDERS_V3", '9'},
      {"oldperm", nullptr, "vccx", "ORDERS_V3", 0},
      {"oldperm", nullptr, "administrator", "ORDERS_V3", 0},
      {"oldperm", nullptr, "alice", "STOCK_V4", '9'},
      {"oldperm", nullptr, "alice", "CUST_V2", '7'},
      {"oldperm", nullptr, "bob", "CUST_V2", '1'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.user + " " + c.table);
    vdb_set_tool_account(c.tool);
    open(c.service, c.user);
    EXPECT_EQ(ddl_table_level(db, c.table), c.level);
  }
}

// A text of several statements runs statement by statement, whether they
// are separated by blank lines (as a schema text is) or by ';'; the first
// failure stops the run with its status and leaves the statements before it
// done.
TEST_F(CreateTable, RunnerRunsEachStatementOfATextInTurn) {
  open("t7");
  ASSERT_EQ(run("CREATE TABLE a1 (X CHAR(2) STARTBYTE 2)\n\nCREATE TABLE a2 (Y CHAR(2) STARTBYTE 2);\n"
                "CREATE TABLE a3 (Z CHAR(2) STARTBYTE 2);"),
            kStatusOk)
      << report.message;
  EXPECT_EQ(report.statements_run, 3);
  for (const char* name : {"a1", "a2", "a3"}) EXPECT_FALSE(catalogue_row(name).empty()) << name;

  const std::string text =
      "CREATE TABLE b1 (X CHAR(2) STARTBYTE 2)\nCREATE TABLE a1 (X CHAR(2) STARTBYTE 2)\n"
      "CREATE TABLE b2 (X CHAR(2) STARTBYTE 2)";
  EXPECT_EQ(run(text), kSqlPrepareRaised);
  EXPECT_EQ(report.statements_run, 1);
  EXPECT_EQ(report.error_number, kDdlErrInCatalogue);
  EXPECT_EQ(report.failed_offset, text.find("CREATE TABLE a1"));
  EXPECT_NE(report.message.find("470"), std::string::npos) << report.message;
  EXPECT_FALSE(catalogue_row("b1").empty());
  EXPECT_TRUE(catalogue_row("b2").empty());

  // A statement the engine cannot run yet is refused before any of it is done.
  EXPECT_EQ(run("SELECT X FROM a1"), kSqlFunctionNotSupported);
  EXPECT_EQ(report.statements_run, 0);
  // A syntax error inside the first statement is reported as such.
  EXPECT_EQ(run("CREATE TABLE c1 (X CHAR(2) STARTBYTE 2,)\nCREATE TABLE c2 (X CHAR(2))"), kSqlPrepareSyntaxError);
  EXPECT_TRUE(catalogue_row("c1").empty());
  EXPECT_TRUE(catalogue_row("c2").empty());
  EXPECT_EQ(run("  \n ; "), kStatusOk);
  EXPECT_EQ(report.statements_run, 0);
}

}  // namespace
}  // namespace vorn
