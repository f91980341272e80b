// The fixture of the table statements' tests: the databases the fixture
// generator writes (tests/fixtures/gen/catalogue7.py and catalogue.py), made
// once per test program and copied into a fresh root for every test, opened
// through a vconf.xml of five services, and the statement runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/runner.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// Two services over the generator's databases: "t7" (type-7 catalogue, flat
// tablespace "main" as the default, tree tablespace "branches") and "old"
// (old catalogue).
inline constexpr const char* kDdlTablesConfig = R"(<?xml version="1.0"?>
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

class DdlTablesTest : public testing::Test {
 protected:
  void SetUp() override {
    vconf_forget_location();
    vdb_errors_register();
    ddl_install();
    ASSERT_TRUE(write_file(root.file("vconf.xml"), kDdlTablesConfig));
    const std::string copy = "cp -a '" + generated->path() + "/.' '" + root.path() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  }
  // The generator writes both databases once; each test works on a copy.
  static void SetUpTestSuite() {
    generated = new TempDir;
    for (const char* generator : {"catalogue7.py", "catalogue.py"}) {
      const std::string cmd =
          "python3 -B '" + std::string(VORN_SQL_STORAGE_FIXTURES) + "/gen/" + generator + "' '" + generated->path() + "' > /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete generated;
    generated = nullptr;
  }
  inline static TempDir* generated = nullptr;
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
  // The generator's catalogue (a path from the root on, without its leading
  // '/'), put back after a statement that changed it.
  void catalogue_restore(const char* catalogue) {
    std::filesystem::copy_file(generated->path() + "/" + catalogue, root.file(catalogue),
                               std::filesystem::copy_options::overwrite_existing);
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


}  // namespace vorn::test
