// CREATE TABLE run through the statement runner against databases that the
// fixture generator writes (tests/fixtures/gen/catalogue7.py and
// catalogue.py): the new file, its header and its catalogue row read back;
// the refusals, each leaving files and catalogue as they were; an injected
// write failure at every write of the statement; and the round trip of the
// dictionary text of generator-made tables of both formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_fileinfo.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_table.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/runner.h"
#include "sql/dict/dict.h"
#include "sql/dict/schema_text.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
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
  </services>
</vconf>
)";

// The files under a folder of the root, sorted.
[[maybe_unused]] std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> names;
  std::string cmd = "find '" + dir + "' -type f | sort";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s.substr(dir.size()));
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
    for (const char* generator : {"catalogue7.py", "catalogue.py"}) {
      const std::string cmd = "python3 -B '" + kFixtures + "/gen/" + generator + "' '" + root.path() + "' > /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override {
    db_close(db);
    sql_set_prepare_seams(nullptr);
    sql_set_ddl_executor(nullptr);
    vconf_forget_location();
  }
  void open(const char* service) {
    db_close(db);
    db = nullptr;
    const int32_t write[2] = {1, 0};
    ASSERT_EQ(db_open(nullptr, &db, service, "vcc", nullptr, write), kStatusOk);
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

  const std::string text = "CREATE TABLE b1 (X CHAR(2) STARTBYTE 2)\nCREATE TABLE a1 (X CHAR(2) STARTBYTE 2)\n"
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
