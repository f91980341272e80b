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

#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/runner.h"
#include "sql/ddl/tests/ddl_tables_fixture.h"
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
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_layout.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kDictdumpData = VORN_SQL_DICTDUMP_DATA;


// The files under a folder with their bytes; those named in names_only
// (paths from the folder on, e.g. "/db7/catalog.vdb") with their bytes left out.
std::map<std::string, std::string> files_under(const std::string& dir,
                                               std::initializer_list<std::string> names_only = {}) {
  std::map<std::string, std::string> files = test::files_under(dir);
  // A table's side file of undo images that holds none is the engine's
  // scratch (storage/core/vdb_undo.h), whatever bytes lie behind its mark.
  std::erase_if(files, [](const auto& f) { return f.first.ends_with(".undo") && f.second.compare(0, 4, "VUND") != 0; });
  for (const std::string& name : names_only)
    if (auto it = files.find(name); it != files.end()) it->second.clear();
  return files;
}

class CreateTable : public test::DdlTablesTest {};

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
  // Without EXTENT the file extends itself by half its pages when full.
  EXPECT_EQ(h[kV7AutoExtend], 10 | 2 << kV7AutoExtendModeShift);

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

// An old entry is found again by the name it was made with, whatever its
// letters: the key and the folded name go through the catalogue's own case
// tables (the key with apostrophes as blanks), neither cut at a blank.
TEST_F(CreateTable, AnOldEntryIsFoundAgainByTheNameItWasMadeWith) {
  open("old");
  struct Case {
    const char* name;
    const char* key;
    const char* folded;
  };
  for (const Case& c : {Case{"Müller", "MÜLLER", "müller"}, Case{"D'Arcy", "D ARCY", "d'arcy"},
                        Case{"Two Words", "TWO WORDS", "two words"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(std::string("CREATE TABLE \"") + c.name + "\" (X CHAR(2)) TYPE 6, PATH '/vorn/data'"), kStatusOk)
        << report.message;
    const std::string entry = catalogue_row(c.name);
    ASSERT_EQ(entry.size(), kOldCatEntrySize);
    EXPECT_EQ(field(entry, kOldCatName, kOldCatNameWidth), c.key);
    EXPECT_EQ(field(entry, kOldCatLowerName, kOldCatNameWidth), c.folded);
    EXPECT_TRUE(catalogue_has_table(db, c.name));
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
      // Byte 1 is a record's marker byte, which a serial column may not take.
      {"t7", "CREATE TABLE sb1 (N INTEGER(4) STARTBYTE 1, X CHAR(2)) SERIAL A N", kDdlErrCreateFailed},
      {"old", "CREATE TABLE sb1 (N INTEGER(4) STARTBYTE 1, X CHAR(2)) TYPE 6, PATH '/vorn', SERIAL A N",
       kDdlErrCreateFailed},
      {"old", "CREATE TABLE deeptablename (X CHAR(2)) TYPE 6, PATH '/vorn/" + std::string(80, 'd') + "'",
       kDdlErrCreateFailed},
  };
  const std::map<std::string, std::string> before = files_under(root.path());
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
  // The catalogues are compared by their rows: a failed insertion leaves the
  // rows as they were, not always every byte (see catalogue_row below).
  const auto files = [&] { return files_under(root.path(), {"/db7/catalog.vdb", "/vorn/catalog.vdb"}); };
  const std::map<std::string, std::string> before = files();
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
      catalogue_restore(c.catalogue);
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
        catalogue_restore(c.catalogue);
        continue;
      }
      ++failed;
      EXPECT_TRUE(catalogue_row("wf").empty());
      db_close(db);
      db = nullptr;
      EXPECT_EQ(files(), before);
    }
    EXPECT_GT(failed, writes / 2);
  }
}

// text with every occurrence of from replaced by to; *count receives how many.
std::string replace_all(std::string text, const std::string& from, const std::string& to, int* count) {
  *count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++*count;
  }
  return text;
}

// dictdump's text of a generator-made table -> its statements run ->
// dictdump's text of the new table gives the text back: the CREATE TABLE
// with its columns and table options, the CREATE INDEX and CREATE WORD INDEX
// statements, for both formats. The tables are made in the database's
// default tablespace, so the statements need no PATH.
//
// What the cases change in a golden text before it runs, and why:
// - The table gets the name the engine keeps for it: an unquoted name in
//   upper case, a dotted dictionary name ("orders.dd") made a file name.
// - A dictionary's text has no TYPE (a dictionary file is no table): TYPE 7
//   or TYPE 6 is added.
// - A type-7 table can have neither ALIAS nor OVERLAPS columns, nor an index
//   that allows duplicates, and its index numbers follow one another: orders
//   as a type-7 table loses VCOL's ALIAS, the columns AAA and QTY and the
//   index A07.
// - An old-format table cannot have IPREFIX: orders as a type-6 table loses
//   it. Its index A07 follows the empty slots A02 to A06, declared as such
//   with INDEX ... DELETE, which dictdump prints back for a table.
// - What a table keeps differently from a dictionary file: a DISPLAY takes
//   only the characters " 0#-+.,", so DISC's DISPLAY 'ZZ9' is refused (and
//   an integer column's display is not stored); a VALIDATE kind is kept in
//   upper case; the stored table NAME texts have their apostrophes made
//   blanks.
// - ORDERNO lies at byte 1, the record's marker byte, where no serial column
//   may be (see RefusedStatementsLeaveFilesAndCatalogueAsTheyWere): orders
//   loses SERIAL A ORDERNO, and t7_table_8k gains SERIAL A SERIALNO, so that
//   both formats show a serial column round trip.
TEST_F(CreateTable, DictdumpTextsRoundTripThroughTheirStatements) {
  open("t7");
  db->partition = 1;  // CREATE INDEX opens the table for writing, which takes a partition
  using Edits = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* golden;
    const char* name;  // the new table's name, as its file is named
    Edits edits;       // each replaces every occurrence; each must occur
  };
  auto orders = [](const std::string& name, const Edits& format) {
    Edits e = {{"\"orders.dd\"", name},
               {"orders.dd", name},
               {" DISPLAY 'ZZ9'", ""},
               {"VALIDATE r", "VALIDATE R"},
               {"'Customer''s orders'", "'Customer s orders'"},
               {", SERIAL A ORDERNO", ""}};
    e.insert(e.end(), format.begin(), format.end());
    return e;
  };
  const std::string empty_slots =
      "\n\nINDEX ORDERS6_A02 DELETE\n\nINDEX ORDERS6_A03 DELETE\n\nINDEX ORDERS6_A04 DELETE"
      "\n\nINDEX ORDERS6_A05 DELETE\n\nINDEX ORDERS6_A06 DELETE\n\nCREATE INDEX";
  const std::vector<Case> cases = {
      {"t7_table_8k.txt", "T7_TABLE_8K", {{"t7_table_8k", "T7_TABLE_8K"}, {"TYPE 7", "TYPE 7, SERIAL A SERIALNO"}}},
      {"t7_table_8k.txt", "T6_TABLE_8K", {{"t7_table_8k", "T6_TABLE_8K"}, {"TYPE 7", "TYPE 6, SERIAL A SERIALNO"}}},
      {"notes7.txt", "NOTES7", {{"notes7", "NOTES7"}}},
      {"orders.txt", "ORDERS7",
       orders("ORDERS7", {{" ALIAS VCOL", ""},
                          {",\n AAA                   CHAR(2) OVERLAPS \"ORDER\" OFFSET 1", ""},
                          {",\n QTY                   CHAR(3) OVERLAPS \"ORDER\" OFFSET 3", ""},
                          {"NOEDIT", "TYPE 7, NOEDIT"},
                          {"\n\nCREATE INDEX \"ORDERS7_A07\" ON ORDERS7 (CUSTNO,ODATE)", ""}})},
      {"orders.txt", "ORDERS6",
       orders("ORDERS6", {{", IPREFIX 'OR_'", ""}, {"NOEDIT", "TYPE 6, NOEDIT"}, {"\n\nCREATE INDEX", empty_slots}})},
      {"orders_short.txt",
       "SHORT7",
       {{"\"orders_short.dd\"", "SHORT7"}, {"orders_short.dd", "SHORT7"}, {")\n\n\nCREATE", ")\nTYPE 7\n\nCREATE"}}},
      {"orders_short.txt",
       "SHORT6",
       {{"\"orders_short.dd\"", "SHORT6"}, {"orders_short.dd", "SHORT6"}, {")\n\n\nCREATE", ")\nTYPE 6\n\nCREATE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden + std::string(" as ") + c.name);
    std::string text = read_file(kDictdumpData + "/" + c.golden);
    ASSERT_FALSE(text.empty());
    for (const auto& [from, to] : c.edits) {
      int count = 0;
      text = replace_all(text, from, to, &count);
      EXPECT_GT(count, 0) << from;
    }
    ASSERT_EQ(run(text), kStatusOk) << report.message << "\n" << text;
    const std::string file = std::string("/db7/flat/") + c.name + ".vdb";
    EXPECT_EQ(stored_schema_text(file.c_str()), text);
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

// A table made for 10 rows takes 100,000, with BLOB values of every size
// class and chained ones among them: the file extends itself whenever it is
// full (header byte 20: 50 %, mode 2), and the grown file verifies with every
// row and BLOB value in place.
class LongCreateTable : public test::DdlTablesTest {};

TEST_F(LongCreateTable, ATableCreatedForTenRowsGrowsToAHundredThousandRowsWithBlobsOfEveryClass) {
  open("t7");
  ASSERT_EQ(run("CREATE TABLE big (ID INTEGER(4) STARTBYTE 2, NOTE BLOB, INFO CHAR(10)) ROWS 10"), kStatusOk)
      << report.message;
  db_close(db);
  db = nullptr;
  const std::string path = "/db7/flat/BIG.vdb";
  const std::string created = read_file(root.file(path.substr(1)));
  ASSERT_GT(created.size(), kV7AutoExtend);
  EXPECT_EQ(static_cast<uint8_t>(created[kV7AutoExtend]), 0x4A);
  EXPECT_EQ(get_be(reinterpret_cast<const uint8_t*>(created.data()) + kV7CreatedRows, 4), 10u);

  constexpr uint32_t kRows = 100000;
  constexpr uint32_t kBlobEvery = 97;
  // Lengths cycling through the three slot classes, their edges and chains.
  const uint32_t lengths[] = {1, 64, 65, 512, 513, 2048, 2049, 20000};
  auto value_of = [&](uint32_t row) {
    const uint32_t n = lengths[(row / kBlobEvery) % std::size(lengths)];
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(row * 7 + i);
    return v;
  };
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', path.c_str(), 5, 0, 0), kStatusOk);
  BlobColumn* note = blob_columns_first(t);
  ASSERT_NE(note, nullptr);
  const auto length = static_cast<size_t>(t->record_length);
  std::vector<uint8_t> record(length);
  for (uint32_t row = 0; row < kRows; ++row) {
    std::fill(record.begin(), record.end(), ' ');
    record[0] = 0;
    put_be(&record[1], row, 4);
    std::fill(record.begin() + note->record_offset, record.begin() + note->record_offset + note->field_length, 0);
    const std::vector<uint8_t> value = row % kBlobEvery == 0 ? value_of(row) : std::vector<uint8_t>{};
    note->value = value.empty() ? nullptr : value.data();
    note->value_length = static_cast<int32_t>(value.size());
    RowId id{};
    ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{record.data(), static_cast<int32_t>(length)}, 0, &id), kStatusOk)
        << "row " << row;
  }
  note->value = nullptr;
  t->ops->vdb_op_close(t);
  vdb_table_free(t);

  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'R', path.c_str(), 5, 0, 0), kStatusOk);
  EXPECT_EQ(get_be(t->header + kV7RowCount, 4), kRows);
  EXPECT_EQ(t->header[kV7AutoExtend], 0x4A);
  EXPECT_EQ(t->ops->vdb_op_verify(t, 6), kStatusOk);
  // Every row reads back in physical order, each BLOB value through its row.
  auto collect = [](const uint8_t* b, uint32_t n, void* u) -> int {
    auto* out = static_cast<std::vector<uint8_t>*>(u);
    out->insert(out->end(), b, b + n);
    return 1;
  };
  const auto at = static_cast<size_t>(blob_columns_first(t)->record_offset);
  std::vector<bool> seen(kRows, false);
  RowId id{};
  for (int restart = 1; t->ops->vdb_op_read_sequential(t, restart, record.data(), &id) == kStatusOk; restart = 0) {
    const uint32_t row = get_be(&record[1], 4);
    ASSERT_LT(row, kRows);
    ASSERT_FALSE(seen[row]) << row;
    seen[row] = true;
    if (row % kBlobEvery != 0) {
      EXPECT_TRUE(blob_id_is_null(blob_id_get(&record[at]))) << row;
      continue;
    }
    std::vector<uint8_t> got;
    uint32_t total = 0;
    ASSERT_EQ(blob_read_cb(t, blob_id_get(&record[at]), collect, &got, &total), kStatusOk) << row;
    EXPECT_EQ(got, value_of(row)) << row;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<std::ptrdiff_t>(kRows));
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

}  // namespace
}  // namespace vorn
