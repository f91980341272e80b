// A database opened by db_open from a sample service configuration walks its
// catalogue and opens every table through it: an old catalogue of 283-byte
// entries and a type-7 catalogue with its tablespaces, both with their
// permissions tables, written by the independent fixture generators
// (storage/tests/fixtures/gen/catalogue.py and catalogue7.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::TempDir;

// Relative catalogue and permissions paths open under the directory of the
// configuration file (the root).
const char* const kConfig = R"(<?xml version="1.0"?>
<vconf>
  <serial>1</serial>
  <services>
    <service>
      <name>ledgers</name>
      <description>Old catalogue</description>
      <catalogue>vorn/catalog.vdb</catalogue>
      <permissions>vorn/perms.vdb</permissions>
    </service>
    <service>
      <name>stores</name>
      <description>Type-7 catalogue</description>
      <catalogue>db7/catalog.vdb</catalogue>
      <permissions>db7/perms.vdb</permissions>
      <tablespaces>
        <tablespace><name>main</name><location>/db7/flat</location><type>flat</type></tablespace>
        <tablespace><name>branches</name><location>db7/tree</location><type>tree</type></tablespace>
      </tablespaces>
    </service>
  </services>
</vconf>
)";

class DbCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    vconf_forget_location();
    ASSERT_TRUE(test::write_file(root.file("vconf.xml"), kConfig));
    for (const char* generator : {"catalogue.py", "catalogue7.py"}) {
      const std::string cmd = std::string("python3 -B '") + VORN_SQL_STORAGE_FIXTURES + "/gen/" + generator + "' '" +
                              root.path() + "' > /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override { vconf_forget_location(); }

  // The names of a walk from the first key of the catalogue's index 1.
  static std::vector<std::string> walk(VdbDatabase* db, int32_t filter) {
    std::vector<std::string> names;
    EXPECT_EQ(db->catalogue->ops->vdb_op_index_first(db->catalogue, 1), kStatusOk);
    char name[40];
    int32_t length = 0;
    StatusCode s;
    while ((s = db->catalogue_ops->catalogue_op_next(db, name, &length, nullptr, filter, nullptr)) == kStatusOk) {
      names.emplace_back(name, static_cast<size_t>(length));
    }
    EXPECT_EQ(status_module(s), 2u) << std::hex << s;  // the end of the catalogue
    return names;
  }

  TempDir root{true};
  EnvVar sources{"VORN_SOURCES", "/vconf.xml"};
  EnvVar no_service{"SERVICE", nullptr};
  EnvVar drive_d{"VORN_DRIVE_D", "vorn"};  // an old entry's drive D: is the folder vorn
};

const int32_t kReadOnly[2] = {0, 0};

struct ServiceCase {
  const char* service;
  const CatalogueOps* ops;
  std::vector<std::string> all;       // the unfiltered walk
  std::vector<std::string> visible;   // the walk filtered by alice's levels
  std::vector<std::string> unopened;  // tables the catalogue names but cannot open
  StatusCode unopened_status;
};

// Each kind of catalogue gets its own operation pair from db_open; the walk
// lists every table (and, filtered, those alice may see), and every table
// the catalogue places opens by its catalogue name and reads its first record.
TEST_F(DbCatalogue, OpensEachKindOfCatalogueAndEveryTableThroughItsWalk) {
  const ServiceCase cases[] = {
      {"ledgers",
       &kVdbOldCatalogueOps,
       {"cust_v2", "hist_v6", "ledger_v5", "o brien", "orders_v3", "stock_v4"},
       {"cust_v2", "ledger_v5", "orders_v3", "stock_v4"},
       {},
       kStatusOk},
      {"stores",
       &kVdb7CatalogueOps,
       {"01_AR_INVOICES", "02_AP_BILLS", "ITEMS", "LOST", "PRICES", "QA_SAMPLES"},
       {"01_AR_INVOICES", "ITEMS", "LOST"},
       {"LOST"},
       kCat7StatusNoTablespace},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.service);
    VdbDatabase* db = nullptr;
    ASSERT_EQ(db_open(nullptr, &db, c.service, "alice", nullptr, kReadOnly), kStatusOk);
    ASSERT_NE(db->catalogue, nullptr);
    ASSERT_NE(db->permissions, nullptr);
    EXPECT_EQ(db->catalogue_ops, c.ops);
    EXPECT_EQ(walk(db, 0), c.all);
    EXPECT_EQ(walk(db, 1), c.visible);
    for (const std::string& name : walk(db, 0)) {
      SCOPED_TRACE(name);
      VdbTable* t = nullptr;
      ASSERT_EQ(vdb_table_new(db, &t), kStatusOk);
      const StatusCode s = db->catalogue_ops->catalogue_op_open(t, name.c_str(), 'R', 0);
      const bool unopened = std::find(c.unopened.begin(), c.unopened.end(), name) != c.unopened.end();
      if (unopened) {
        EXPECT_EQ(s, c.unopened_status);
      } else {
        ASSERT_EQ(s, kStatusOk);
        EXPECT_EQ(t->environment, db->environment);
        EXPECT_STREQ(t->table_name, name.c_str());
        uint8_t record[32];
        RowId id{};
        EXPECT_EQ(t->ops->vdb_op_read_sequential(t, 1, record, &id), kStatusOk);
        EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
      }
      vdb_table_free(t);
    }
    EXPECT_EQ(db_close(db), kStatusOk);
  }
}

// A table of the old catalogue without a stored schema takes its columns from
// the dictionary table its entry names, reached through the database db_open
// made; the entry is of no company (GB), whose level under the company check
// is that of a database without permissions table (9), so the column of
// level 7 is there too.
TEST_F(DbCatalogue, OldTableLoadsItsColumnsFromItsDictionaryThroughTheDatabase) {
  VdbDatabase* db = nullptr;
  ASSERT_EQ(db_open(nullptr, &db, "ledgers", "bob", nullptr, kReadOnly), kStatusOk);
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(db, &t), kStatusOk);
  ASSERT_EQ(db->catalogue_ops->catalogue_op_open(t, "ledger_v5", 'R', 0), kStatusOk);
  EXPECT_EQ(t->permission, '9');
  ASSERT_EQ(t->ops->vdb_op_load_schema(t, 0), kStatusOk);
  std::vector<std::string> names;
  for (uint16_t i = 0; i < t->column_count; ++i) names.push_back(column_name(&t->columns[i]));
  EXPECT_EQ(names, (std::vector<std::string>{"LKEY", "LGRP", "LAMT", "LSECRET", "LQTY001", "LQTY002"}));
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  vdb_table_free(t);
  EXPECT_EQ(db_close(db), kStatusOk);
}

}  // namespace
}  // namespace vorn
