// The type-7 catalogue and permissions on a database that the independent
// generator writes (tests/fixtures/gen/catalogue7.py): a catalogue of 256-byte
// rows naming tables in a flat and a tree tablespace, and a permissions table
// of 62-byte rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/catalog/tests/catalogue_test_db.h"
#include "storage/tests/vdb_table_root.h"

namespace vorn {
namespace {

struct TestEnvironment {
  VdbDatabase* current = nullptr;
};
void* env_of(void* database) { return static_cast<VdbDatabase*>(database)->environment; }
const void* no_alt(const void*) { return nullptr; }
const char* data_dir(const void*) { return "/"; }
const VdbDatabaseLinks kLinks = {env_of, no_alt, data_dir};
VdbDatabase* current_of(void* env) { return static_cast<TestEnvironment*>(env)->current; }
void set_current(void* env, VdbDatabase* db) { static_cast<TestEnvironment*>(env)->current = db; }
const VdbEnvironmentLinks kEnvLinks = {current_of, set_current};
// The files' indexes are kept up to date by the B+-tree code, so writing
// opens build their key lists.
const Vdb7OpenParts kKeyLists{.key_lists = vdb7_index_keys_load};

struct Row {
  std::string name, tablespace, file;
};

class Catalogue7 : public test::TableRootTest {
 protected:
  void SetUp() override {
    vdb_set_database_links(&kLinks);
    vdb_set_environment_links(&kEnvLinks);
    vdb7_set_open_parts(&kKeyLists);
    const std::string out = root.file("generator.out");
    const std::string cmd = "python3 -B '" + test::fixture_dir() + "/gen/catalogue7.py' '" + root.path() + "' > '" +
                            out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::istringstream lines(test::read_file(out));
    for (std::string line; std::getline(lines, line);) {
      Row r;
      std::istringstream fields(line);
      std::getline(fields, r.name, '|');
      std::getline(fields, r.tablespace, '|');
      std::getline(fields, r.file, '|');
      rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 6u);
    spaces[0].ts_name = "main";
    spaces[0].ts_kind = kTablespaceFlat;
    spaces[0].ts_path = R"(\db7\flat)";
    spaces[1].ts_name = "branches";
    spaces[1].ts_kind = kTablespaceTree;
    spaces[1].ts_path = "db7/tree";
    db.tablespaces = spaces;
    db.tablespace_count = 2;
    db.environment = reinterpret_cast<DbEnvironment*>(&env);  // opaque to the engine
    env.current = &db;
    db.partition = 1;
    db.catalogue_ops = &kVdb7CatalogueOps;
    set_user("alice");
    ASSERT_EQ(vdb_table_new(&db, &db.catalogue), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.catalogue, 'W', "/db7/catalog.vdb", 1, 0, 0), kStatusOk);
    ASSERT_EQ(vdb_table_new(&db, &db.permissions), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.permissions, 'W', "/db7/perms.vdb", 1, 0, 0), kStatusOk);
  }
  void TearDown() override {
    test::database_tables_free(db);
    vdb_set_tool_account(nullptr);
    vdb7_set_open_parts(nullptr);
    vdb_set_environment_links(nullptr);
    vdb_set_database_links(nullptr);
    TableRootTest::TearDown();
  }
  void set_user(const char* user) { test::database_user_set(db, user, kVdb7UserKey); }
  // Walks the whole catalogue with filter; the names in walking order.
  std::vector<std::string> walk(int32_t filter) {
    std::vector<std::string> names;
    EXPECT_EQ(vdb7_cursor_start(db.catalogue, kCat7Index), kStatusOk);
    char name[kCat7KeyLength + 1];
    int32_t length = 0;
    char flag = 0;
    StatusCode s;
    while ((s = db.catalogue_ops->catalogue_op_next(&db, name, &length, &flag, filter, nullptr)) == kStatusOk) {
      EXPECT_EQ(static_cast<size_t>(length), std::strlen(name));
      names.emplace_back(name, static_cast<size_t>(length));
    }
    EXPECT_EQ(status_module(s), 2u) << std::hex << s;
    return names;
  }
  uint32_t stored_usage(const char* name) {
    uint8_t row[kCat7RowSize];
    RowId id{};
    EXPECT_EQ(vdb7_catalogue_read(&db, name, row, 0, &id), kStatusOk);
    return get_be(row + kCat7Usage, 4);
  }

  TestEnvironment env;
  TablespaceDef spaces[2];
  VdbDatabase db{};
  std::vector<Row> rows;
};

struct Handle {
  explicit Handle(VdbDatabase* db) { EXPECT_EQ(vdb_table_new(db, &t), kStatusOk); }
  ~Handle() {
    if (t->state == kVdbStateOpen) t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
  VdbTable* t = nullptr;
};

// Every row is walked in key order and opened by its name in its
// tablespace (a flat one with a backslash path, a tree one by the company
// and branch of the name); the row of a tablespace the database does not
// know is refused.
TEST_F(Catalogue7, WalkOpensEveryTableThroughItsTablespace) {
  std::vector<std::string> expected;
  for (const Row& r : rows) expected.push_back(r.name);
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> walked = walk(0);
  EXPECT_EQ(walked, expected);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Handle h(&db);
    const StatusCode s = db.catalogue_ops->catalogue_op_open(h.t, r.name.c_str(), 'R', 0);
    if (r.file.empty()) {
      EXPECT_EQ(s, kCat7StatusNoTablespace);
      continue;
    }
    ASSERT_EQ(s, kStatusOk);
    EXPECT_STREQ(h.t->table_name, r.name.c_str());
    EXPECT_STREQ(h.t->tablespace_name, r.tablespace.c_str());
    EXPECT_EQ(h.t->format, kVdbFormat7);
    EXPECT_EQ(h.t->permission, '9');
    uint8_t record[32];
    RowId id{};
    ASSERT_EQ(vdb7_cursor_start(h.t, 1), kStatusOk);
    ASSERT_EQ(h.t->ops->vdb_op_next_record(h.t, 1, 0, record, &id), kStatusOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 7, r.name.size()), r.name);
  }
}

TEST_F(Catalogue7, OpenRefusesWhatTheRowForbids) {
  struct Case {
    const char* name;
    char mode;
    int16_t partition;
    StatusCode want;
  };
  const Case cases[] = {
      {"items", 'R', 1, kStatusOk},  // looked up upper-cased
      {"ITEMS", 'D', 1, kCat7StatusModeD},
      {"PRICES", 'W', 1, kCat7StatusWriteForbidden},
      {"PRICES", 'R', 1, kStatusOk},
      {"ITEMS", 'W', 0, kCat7StatusNoPartition},
      {"MISSING", 'R', 1, kCat7StatusNotInCatalogue},
      {"ITEMS                                   X", 'R', 1, kStatusOk},  // 41 characters: cut at 36
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    db.partition = c.partition;
    Handle h(&db);
    EXPECT_EQ(vdb7_catalogue_open(h.t, c.name, c.mode, 0), c.want);
  }
}

TEST_F(Catalogue7, PermissionLevelsOfUsersCompaniesModulesAndCodes) {
  struct Case {
    const char* user;
    const char* admin;
    bool permissions;
    bool restricted;
    const char* company;
    const char* module;
    const char* code;
    char want;
  };
  const Case cases[] = {
      {"alice", "", true, false, "01", "IC", "", '6'},
      {"alice", "", true, false, "01", "IC", "    ", '6'},
      {"alice", "", true, false, "01", "AR", nullptr, '8'},
      {"alice", "", true, false, "02", "AP", "AUD1", '2'},
      {"alice", "", true, false, "02", "AP", "", 0},  // the code is part of the key
      {"bob", "", true, false, "BA", "IC", "", '4'},
      {"bob", "", true, false, "01", "IC", "", 0},
      {"dba", "dba", true, false, "01", "IC", "", '9'},  // the administrator
      {"dba", "", true, false, "01", "IC", "", 0},       // no administrator named
      {"vcc", "", true, false, "QA", "QC", "", '9'},
      {"vccx", "", true, false, "QA", "QC", "", 0},
      {"vc", "", true, false, "QA", "QC", "", 0},
      {"alice", "", false, false, "QA", "QC", "", '9'},
      {"alice", "", false, true, "QA", "QC", "", '5'},
  };
  VdbTable* perms = db.permissions;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.company + c.module);
    set_user(c.user);
    db.admin_name = c.admin;
    db.permissions = c.permissions ? perms : nullptr;
    db.restricted = c.restricted ? 1 : 0;
    EXPECT_EQ(vdb7_permission_level(&db, c.company, c.module, c.code, 0), c.want);
  }
  db.permissions = perms;
}

// A repeated lookup reads one row instead of searching the index; a changed
// level is seen by the next lookup.
TEST_F(Catalogue7, CachedLevelFollowsAChangedRow) {
  VdbTable* perms = db.permissions;
  uint32_t before = vdb_io_totals().reads;
  EXPECT_EQ(vdb7_permission_level(&db, "01", "AR", "", 0), '8');
  const uint32_t searched = vdb_io_totals().reads - before;
  before = vdb_io_totals().reads;
  EXPECT_EQ(vdb7_permission_level(&db, "01", "AR", "", 0), '8');
  EXPECT_LT(vdb_io_totals().reads - before, searched);
  uint8_t key[kPerm7KeyLength];
  std::memcpy(key, db.permission_key + kPerm7User, kPerm7KeyLength);
  RowId id{};
  ASSERT_EQ(perms->ops->vdb_op_find_key(perms, 1, key, kPerm7KeyLength, 0, &id), kStatusOk);
  uint8_t row[kPerm7RowSize];
  ASSERT_EQ(perms->ops->vdb_op_read_record(perms, id, row, kPerm7RowSize, 1, 0, nullptr, 0), kStatusOk);
  row[kPerm7Level] = '1';
  ASSERT_EQ(perms->ops->vdb_op_write_record(perms, id, ByteSpan{row, kPerm7RowSize}), kStatusOk);
  EXPECT_EQ(vdb7_permission_level(&db, "01", "AR", "", 0), '1');
}

// With the filter on, rows pass by the company list ("01" and "?A": 01, BA
// and QA), the
// module list, and a permission level above 0.
TEST_F(Catalogue7, FilteredWalkFollowsCodeListsAndLevels) {
  set_user("vcc");
  db.company_list = "01?A";
  EXPECT_EQ(walk(1), (std::vector<std::string>{"01_AR_INVOICES", "ITEMS", "LOST", "PRICES", "QA_SAMPLES"}));
  db.module_list = "IC";
  EXPECT_EQ(walk(1), (std::vector<std::string>{"ITEMS", "LOST", "PRICES"}));
  db.company_list = nullptr;
  db.module_list = nullptr;
  set_user("alice");  // rows of 01 IC, 01 AR; 02 AP only with its code
  EXPECT_EQ(walk(1), (std::vector<std::string>{"01_AR_INVOICES", "ITEMS", "LOST"}));
  EXPECT_EQ(walk(0).size(), 6u);
}

// Closing a modified table counts one use in its catalogue row; an
// unmodified close counts nothing, and a row whose counter held blanks when
// the table was opened (usage_count 0) is not counted. A counter blanked
// after the open counts from 1.
TEST_F(Catalogue7, ClosingAModifiedTableCountsAUse) {
  struct Case {
    const char* name;
    bool modified;
    uint32_t before, after;
  };
  const Case cases[] = {
      {"02_AP_BILLS", false, 7, 7},
      {"02_AP_BILLS", true, 7, 8},
      {"02_AP_BILLS", true, 8, 9},
      {"ITEMS", true, 0x20202020, 0x20202020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.modified ? " modified" : ""));
    EXPECT_EQ(stored_usage(c.name), c.before);
    Handle h(&db);
    ASSERT_EQ(vdb7_catalogue_open(h.t, c.name, 'W', 0), kStatusOk);
    h.t->modified = c.modified ? 1 : 0;
    ASSERT_EQ(h.t->ops->vdb_op_close(h.t), kStatusOk);
    EXPECT_EQ(stored_usage(c.name), c.after);
  }
  Handle h(&db);
  ASSERT_EQ(vdb7_catalogue_open(h.t, "02_AP_BILLS", 'W', 0), kStatusOk);
  EXPECT_EQ(h.t->usage_count, 9u);
  uint8_t row[kCat7RowSize];
  RowId id{};
  ASSERT_EQ(vdb7_catalogue_read(&db, "02_AP_BILLS", row, 0, &id), kStatusOk);
  std::memset(row + kCat7Usage, ' ', 4);
  ASSERT_EQ(db.catalogue->ops->vdb_op_write_record(db.catalogue, id, ByteSpan{row, kCat7RowSize}), kStatusOk);
  h.t->modified = 1;
  ASSERT_EQ(h.t->ops->vdb_op_close(h.t), kStatusOk);
  EXPECT_EQ(h.t->usage_count, 1u);
  EXPECT_EQ(stored_usage("02_AP_BILLS"), 1u);
}

}  // namespace
}  // namespace vorn
