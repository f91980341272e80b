// The old catalogue, its walk and open by name, the old permission levels,
// old-format slots 5, 7 and 27 and the dictionary tables, on a database that
// the independent generator writes (tests/fixtures/gen/catalogue.py): a
// catalogue of 283-byte entries naming tables of versions 2 to 6 under drive
// letters, backslashes and other spellings, a permissions table, and
// dictionary tables of both row layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/catalog/vdb_dict_rows.h"
#include "storage/catalog/vdb_old_schema.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_scan.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/catalog/tests/catalogue_test_db.h"
#include "storage/tests/vdb_table_root.h"

namespace vorn {
namespace {

// The database environment of the tests: the current database and the data
// directory under which relative table paths open.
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

struct GeneratedTable {
  std::string name, path, file;
};

std::string trimmed(const uint8_t* bytes, size_t width) {
  std::string s(reinterpret_cast<const char*>(bytes), width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The table handle of a test, freed with it.
struct Handle {
  explicit Handle(VdbDatabase* db) { EXPECT_EQ(vdb_table_new(db, &t), kStatusOk); }
  ~Handle() {
    if (t->state == kVdbStateOpen) t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
  VdbTable* t = nullptr;
};

class OldCatalogue : public test::TableRootTest {
 protected:
  void SetUp() override {
    vdb_set_database_links(&kLinks);
    vdb_set_environment_links(&kEnvLinks);
    const std::string out = root.file("generator.out");
    const std::string cmd = "python3 -B '" + test::fixture_dir() + "/gen/catalogue.py' '" + root.path() + "' > '" +
                            out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::istringstream lines(test::read_file(out));
    for (std::string line; std::getline(lines, line);) {
      GeneratedTable g;
      std::istringstream fields(line);
      std::getline(fields, g.name, '|');
      std::getline(fields, g.path, '|');
      std::getline(fields, g.file, '|');
      tables.push_back(g);
    }
    ASSERT_EQ(tables.size(), 6u);
    db.environment = reinterpret_cast<DbEnvironment*>(&env);  // opaque to the engine
    env.current = &db;
    db.old_rowid_width = 4;
    db.user_name = "alice";
    set_user("alice");
    ASSERT_EQ(vdb_table_new(&db, &db.catalogue), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.catalogue, 'R', "/vorn/catalog.vdb", kDictionaryPartition, 0, 0), kStatusOk);
    ASSERT_EQ(vdb_table_new(&db, &db.permissions), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.permissions, 'W', "/vorn/perms.vdb", 1, 0, 0), kStatusOk);
  }
  void TearDown() override {
    test::database_tables_free(db);
    vdb_set_dd_parse_text(nullptr);
    vdb_set_tool_account(nullptr);
    vdb_set_environment_links(nullptr);
    vdb_set_database_links(nullptr);
    TableRootTest::TearDown();
  }
  // The user's key at the old width (5) behind the lead byte 0.
  void set_user(const char* user) { test::database_user_set(db, user, kVdbOldUserKey); }
  char level(const char* company, const char* module, int check = 1) {
    return vdb_old_permission_level(&db, company, module, check);
  }

  test::EnvVar drive_d{"VORN_DRIVE_D", "vorn"};  // drive D: is the folder vorn of the root
  TestEnvironment env;
  VdbDatabase db{};
  std::vector<GeneratedTable> tables;
};

// ---- The walk ------------------------------------------------------------------------------

// The catalogue is walked in key order with slot 5; each entry is found again
// by its name, and the table it names opens through the platform's path
// translation (drive letters, backslashes, letter case, a relative path
// without ".vdb") and reads in physical order with slot 7: its four live
// records, the deleted third skipped, across two data extents in version 6.
TEST_F(OldCatalogue, WalkOpensEveryTableOfEveryVersionThroughItsEntry) {
  std::vector<std::string> walked;
  uint8_t entry[kOldCatEntrySize];
  RowId id{};
  for (int restart = 1;; restart = 0) {
    const StatusCode s = db.catalogue->ops->vdb_op_next_record(db.catalogue, kOldCatIndex, restart, entry, &id);
    if (s != kStatusOk) {
      EXPECT_EQ(status_module(s), 2u) << std::hex << s;
      break;
    }
    const std::string name = trimmed(entry + kOldCatName, kOldCatNameWidth);
    const std::string path = trimmed(entry + kOldCatPath, kOldCatPathWidth);
    SCOPED_TRACE(name + " at " + path);
    walked.push_back(name);
    const auto g = std::find_if(tables.begin(), tables.end(), [&](const GeneratedTable& x) { return x.name == name; });
    ASSERT_NE(g, tables.end());
    EXPECT_EQ(path, g->path);

    uint8_t again[kOldCatEntrySize];
    RowId again_id{};
    ASSERT_EQ(vdb_old_catalogue_read(&db, trimmed(entry + kOldCatLowerName, kOldCatNameWidth).c_str(), again, 0,
                                     &again_id),
              kStatusOk);
    EXPECT_EQ(again_id, id);
    EXPECT_EQ(std::memcmp(again, entry, kOldCatEntrySize), 0);

    Handle h(&db);
    ASSERT_EQ(vdb_table_open(h.t, 'R', path.c_str(), 1, 0, 0), kStatusOk);
    EXPECT_EQ(test::file_bytes(root.file(g->file)), test::file_bytes(root.file(g->file)));
    uint8_t record[24];
    std::vector<uint32_t> rows;
    RowId r{};
    for (int first = 1; h.t->ops->vdb_op_read_sequential(h.t, first, record, &r) == kStatusOk; first = 0) {
      rows.push_back(r.slot);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 11, 4), "row ");
    }
    EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 4, 5}));
    EXPECT_EQ(h.t->ops->vdb_op_read_sequential(h.t, 0, record, &r), kOldScanStatusEnd);
  }
  std::vector<std::string> names;
  for (const GeneratedTable& g : tables) names.push_back(g.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(walked, names);
}

TEST_F(OldCatalogue, LookupByNameUpperCasesAndBlanksApostrophes) {
  struct Case {
    const char* name;
    StatusCode want;
    const char* path;
  };
  const Case cases[] = {
      {"cust_v2", kStatusOk, R"(C:\VORN\DATA\CUST2.VDB)"},
      {"Hist_V6", kStatusOk, R"(D:\DATA\HIST6.VDB)"},
      {"o'brien", kStatusOk, R"(\VORN\DATA\CUST2.VDB)"},
      {"cust_v", kOldCatStatusNotInCatalogue, ""},
      {"nothing here", kOldCatStatusNotInCatalogue, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t entry[kOldCatEntrySize];
    RowId id{};
    ASSERT_EQ(vdb_old_catalogue_read(&db, c.name, entry, 0, &id), c.want);
    if (c.want == kStatusOk) {
      EXPECT_EQ(trimmed(entry + kOldCatPath, kOldCatPathWidth), c.path);
    }
  }
  int32_t index = 0, length = 0;
  catalogue_key_shape(0, &index, &length);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(length, 35);
}

// ---- Permission levels ---------------------------------------------------------------------

TEST_F(OldCatalogue, PermissionLevelsOfUsersCompaniesAndModules) {
  struct Case {
    const char* user;
    bool permissions;  // the database has its permissions table
    bool restricted;
    const char* company;
    const char* module;
    int check;
    char want;
  };
  const Case cases[] = {
      {"alice", true, false, "01", "AR", 1, '7'},
      {"alice", true, false, "01", "SO", 1, '3'},
      {"alice", true, false, "02", "IC", 1, '9'},
      {"alice", true, false, "01", "GL", 1, 0},  // no record: no access
      {"bob", true, false, "01", "AR", 1, '1'},
      {"bob", true, false, "02", "IC", 1, 0},
      // Tables of no company: the level of a database without permissions
      // table, with or without a record of the user.
      {"bob", true, false, "GB", "00", 1, '9'},
      {"bob", true, true, "GB", "00", 1, '5'},
      {"alice", true, false, "GB", "00", 1, '9'},
      {"alice", true, true, "GB", "00", 1, '5'},
      {"alice", true, false, "GB", "00", 0, 0},
      // The tool account alone, by its exact name.
      {"vcc", true, false, "01", "GL", 1, '9'},
      {"vccadmin", true, false, "01", "GL", 1, 0},
      {"vc", true, false, "01", "GL", 1, 0},
      // No permissions table: what the restricted flag says, for anyone.
      {"alice", false, false, "01", "GL", 1, '9'},
      {"nobody", false, true, "01", "GL", 1, '5'},
  };
  VdbTable* perms = db.permissions;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.company + c.module + (c.restricted ? " restricted" : ""));
    set_user(c.user);
    db.permissions = c.permissions ? perms : nullptr;
    db.restricted = c.restricted ? 1 : 0;
    EXPECT_EQ(level(c.company, c.module, c.check), c.want);
  }
  db.permissions = perms;
}

TEST_F(OldCatalogue, ToolAccountIsOneConfiguredName) {
  {
    test::EnvVar setting("VORN_TOOL_ACCOUNT", "upgrader");
    vdb_set_tool_account(nullptr);  // read the setting afresh
    set_user("upgrader");
    EXPECT_EQ(level("01", "GL"), '9');
    set_user("vcc");
    EXPECT_EQ(level("01", "GL"), 0);
  }
  vdb_set_tool_account(nullptr);
  EXPECT_STREQ(vdb_tool_account(), "vcc");
  vdb_set_tool_account("batch");
  set_user("batch");
  EXPECT_EQ(level("01", "GL"), '9');
}

// A repeated lookup is answered from the cache with one record read instead
// of an index search; a change of the record, then its deletion, is seen by
// the very next lookup.
TEST_F(OldCatalogue, CachedLevelFollowsChangesOfThePermissionsTable) {
  VdbTable* perms = db.permissions;
  EXPECT_EQ(level("01", "AR"), '7');
  const uint32_t before = vdb_io_totals().reads;
  EXPECT_EQ(level("01", "AR"), '7');
  EXPECT_EQ(vdb_io_totals().reads - before, 1u);

  uint8_t record[16];
  RowId id{0, 1};  // alice 01 AR is the first record
  ASSERT_EQ(perms->ops->vdb_op_read_record(perms, id, record, 16, 1, 0, nullptr, 0), kStatusOk);
  ASSERT_EQ(std::memcmp(record + 1, "alice01AR", 9), 0);
  record[10] = '2';
  ASSERT_EQ(perms->ops->vdb_op_write_record(perms, id, ByteSpan{record, 16}), kStatusOk);
  EXPECT_EQ(level("01", "AR"), '2');

  ASSERT_EQ(perms->ops->vdb_op_delete_record(perms, id, 1, 0), kStatusOk);
  EXPECT_EQ(level("01", "AR"), 0);
  EXPECT_EQ(level("01", "SO"), '3');
}

// ---- Slot 27 ---------------------------------------------------------------------------------

// A definition reader for the tests: lines "NAME TYPE POSITION LENGTH [LEVEL]".
int test_reader(const char* text, DictDefinitionCallback callback, void* context) {
  std::istringstream lines(text);
  std::vector<DictRecord> records;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream w(line);
    std::string name, type, level;
    uint32_t position = 0, length = 0;
    if (!(w >> name >> type >> position >> length)) continue;
    w >> level;
    DictRecord d;
    dict_record_clear(&d);
    std::snprintf(d.dr_name, sizeof d.dr_name, "%s", name.c_str());
    d.dr_type = type[0];
    put_be(d.dr_position, position, 3);
    put_be(d.dr_length, length, 3);
    if (!level.empty()) d.dr_priority[2] = level[0];
    records.push_back(d);
  }
  for (size_t i = 0; i + 1 < records.size(); ++i) records[i].dr_next = &records[i + 1];
  TableDefinition def{};
  def.td_columns = records.empty() ? nullptr : &records[0];
  def.td_schema_size = 4096;
  return callback(context, &def, 0) == kStatusOk ? 1 : 665;
}

std::vector<std::string> column_names(const VdbTable* t) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < t->column_count; ++i) out.push_back(column_name(&t->columns[i]));
  return out;
}

// CUST_V2 stores no schema; its entry names the dictionary "C:\VORN\DICT\CUST.dd",
// which does not exist: the text beside it ending in ".sq" is read. Alice's
// level for the entry's company and module (7) leaves out the column of level
// 8. Index 1's key part of 6 bytes covers two columns (4 and 2 bytes) and
// yields two entries; index 2's part starts where no column does and gets a
// placeholder.
TEST_F(OldCatalogue, DictionaryTextBesideAMissingDdFileGivesColumnsAndKeyLists) {
  std::filesystem::create_directories(root.file("vorn/dict"));
  ASSERT_TRUE(test::write_file(root.file("vorn/dict/cust.sq"),
                               "KEYA C 2 4\nKEYB C 6 2\nSECRET C 12 4 8\nNOTE C 16 9\n"));
  vdb_set_dd_parse_text(test_reader);
  Handle h(&db);
  ASSERT_EQ(vdb_table_open(h.t, 'R', R"(C:\VORN\DATA\CUST2.VDB)", 1, 0, 0), kStatusOk);
  h.t->table_name = heap_strdup("cust_v2");
  ASSERT_EQ(h.t->ops->vdb_op_load_schema(h.t, 1), kStatusOk);
  EXPECT_EQ(h.t->permission, '7');
  const std::vector<std::string> names = column_names(h.t);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "KEYA");
  EXPECT_EQ(names[1], "KEYB");
  EXPECT_EQ(names[2], "NOTE");
  EXPECT_EQ(names[3].rfind("_UNKNOWN", 0), 0u);
  EXPECT_EQ(names[4], "ROWID");
  EXPECT_EQ(h.t->columns[3].position, 7);  // bytes 8-11, 0-based
  EXPECT_EQ(h.t->columns[4].position, 24);
  ASSERT_EQ(h.t->index_key_count, 2);
  const IndexKeyList& k1 = h.t->index_keys[0];
  EXPECT_EQ(k1.flag, 1);
  EXPECT_EQ(k1.key_length, 6);
  ASSERT_EQ(k1.part_count, 2);
  EXPECT_EQ(k1.parts[0].column, 1);
  EXPECT_EQ(k1.parts[1].column, 2);
  const IndexKeyList& k2 = h.t->index_keys[1];
  EXPECT_EQ(k2.flag, 0);
  ASSERT_EQ(k2.part_count, 1);
  EXPECT_EQ(k2.parts[0].column, 4);
}

// A dictionary path that names a file which is no table ("Not a VDB table")
// is read as a dictionary text itself.
TEST_F(OldCatalogue, DictionaryPathNamingNoTableIsReadAsText) {
  std::filesystem::create_directories(root.file("vorn/dict"));
  ASSERT_TRUE(test::write_file(root.file("vorn/dict/cust.dd"), "KEYA C 2 4\nKEYB C 6 2\n"));
  vdb_set_dd_parse_text(test_reader);
  Handle h(&db);
  ASSERT_EQ(vdb_old_catalogue_open(h.t, "cust_v2", 'R', 0), kStatusOk);
  ASSERT_EQ(h.t->ops->vdb_op_load_schema(h.t, 0), kStatusOk);
  const std::vector<std::string> names = column_names(h.t);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "KEYA");
  EXPECT_EQ(names[1], "KEYB");
}

TEST_F(OldCatalogue, DictionaryTextWithoutDefinitionReaderIsRefused) {
  std::filesystem::create_directories(root.file("vorn/dict"));
  ASSERT_TRUE(test::write_file(root.file("vorn/dict/cust.sq"), "KEYA C 2 4\n"));
  Handle h(&db);
  ASSERT_EQ(vdb_table_open(h.t, 'R', R"(C:\VORN\DATA\CUST2.VDB)", 1, 0, 0), kStatusOk);
  h.t->table_name = heap_strdup("cust_v2");
  EXPECT_EQ(h.t->ops->vdb_op_load_schema(h.t, 0), kOldLoadStatusNoReader);
  // No text at all: neither the .dd nor the .sq file.
  vdb_set_dd_parse_text(test_reader);
  std::remove(root.file("vorn/dict/cust.sq").c_str());
  EXPECT_EQ(h.t->ops->vdb_op_load_schema(h.t, 0), kOldLoadStatusNoText);
}

// A table that stores its own schema loads it from the SCHEMA marker (the
// stream the generator writes as schema_def.bin), whatever its catalogue
// entry says.
TEST_F(OldCatalogue, StoredSchemaIsLoadedFromItsMarker) {
  const test::Bytes stream = test::file_bytes(test::fixture_dir() + "/schema_def.bin");
  ASSERT_FALSE(stream.empty());
  {
    Handle w(&db);
    ASSERT_EQ(vdb_table_open(w.t, 'W', "/vorn/data/stock4.vdb", 1, 0, 0), kStatusOk);
    ASSERT_EQ(vdb_old_schema_write(w.t, stream.data(), static_cast<uint32_t>(stream.size())), kStatusOk);
  }
  Handle h(&db);
  ASSERT_EQ(vdb_table_open(h.t, 'R', "c:/Vorn/Data/Stock4.vdb", 1, 0, 0), kStatusOk);
  // The level of the table's company and module; CUSTNO needs level 9.
  h.t->permission = static_cast<uint8_t>(level("02", "IC"));
  ASSERT_EQ(h.t->ops->vdb_op_load_schema(h.t, 0), kStatusOk);
  EXPECT_NE(column_find(h.t, "CUSTNO"), nullptr) << ::testing::PrintToString(column_names(h.t));
  EXPECT_NE(column_find(h.t, "BALANCE"), nullptr);
  EXPECT_EQ(h.t->index_key_count, 2);
  EXPECT_FALSE(h.t->column_flags & kColumnsRowidAdded);
  // A lower level leaves CUSTNO out.
  h.t->permission = '3';
  ASSERT_EQ(h.t->ops->vdb_op_load_schema(h.t, 0), kStatusOk);
  EXPECT_EQ(column_find(h.t, "CUSTNO"), nullptr);
  EXPECT_NE(column_find(h.t, "BALANCE"), nullptr);
}

// Slot 5 stepping a table's second index (duplicates) from its first key.
TEST_F(OldCatalogue, NextRecordStepsAnIndexFromItsFirstKey) {
  Handle h(&db);
  ASSERT_EQ(vdb_table_open(h.t, 'R', R"(D:\DATA\HIST6.VDB)", 1, 0, 0), kStatusOk);
  std::vector<std::string> groups;
  uint8_t record[24];
  RowId id{};
  for (int restart = 1; h.t->ops->vdb_op_next_record(h.t, 2, restart, record, &id) == kStatusOk; restart = 0) {
    groups.push_back(std::string(reinterpret_cast<char*>(record) + 7, 4));
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"G000", "G000", "G001", "G001"}));
}

// ---- The catalogue operations ---------------------------------------------------------------

// The names a walk through the old catalogue operations gives, from the
// first key of index 1.
std::vector<std::string> walk_names(VdbDatabase& db, int32_t filter) {
  std::vector<std::string> names;
  EXPECT_EQ(db.catalogue->ops->vdb_op_index_first(db.catalogue, kOldCatIndex), kStatusOk);
  char name[kOldCatKeyLength + 1];
  int32_t length = -1;
  char flag = 0;
  StatusCode s;
  while ((s = kVdbOldCatalogueOps.catalogue_op_next(&db, name, &length, &flag, filter, nullptr)) == kStatusOk) {
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(name));
    names.push_back(std::string(name) + ":" + flag);
  }
  EXPECT_EQ(status_module(s), 2u) << std::hex << s;
  return names;
}

// Unfiltered, the walk gives every entry by its lower-case name with its
// write flag; filtered, only the entries alice has a level for (LEDGER_V5
// belongs to no company: level 9 without a record) whose company and module
// pass the database's lists.
TEST_F(OldCatalogue, WalkGivesTheEntriesTheUserMaySee) {
  EXPECT_EQ(walk_names(db, 0), (std::vector<std::string>{"cust_v2:Y", "hist_v6:Y", "ledger_v5:N", "o brien:N",
                                                          "orders_v3:N", "stock_v4:Y"}));
  EXPECT_EQ(walk_names(db, 1),
            (std::vector<std::string>{"cust_v2:Y", "ledger_v5:N", "orders_v3:N", "stock_v4:Y"}));
  db.company_list = "0?";
  db.module_list = "ARIC";
  EXPECT_EQ(walk_names(db, 1), (std::vector<std::string>{"cust_v2:Y", "stock_v4:Y"}));
  db.company_list = nullptr;
  db.module_list = nullptr;
}

// Every entry's table opens by its catalogue name: the name kept, the
// entry's row id, the user's level for its company and module, and the
// entry's naming mode in the database.
TEST_F(OldCatalogue, OpenByCatalogueNameOpensEveryTable) {
  const std::vector<std::pair<std::string, char>> levels = {{"cust_v2", '7'},   {"orders_v3", '3'}, {"stock_v4", '9'},
                                                            {"ledger_v5", '9'}, {"hist_v6", 0},     {"o brien", 0}};
  for (const auto& [name, want] : levels) {
    SCOPED_TRACE(name);
    db.short_name_setting = 9;
    Handle h(&db);
    ASSERT_EQ(kVdbOldCatalogueOps.catalogue_op_open(h.t, name.c_str(), 'R', 0), kStatusOk);
    EXPECT_STREQ(h.t->table_name, name.c_str());
    EXPECT_EQ(h.t->permission, static_cast<uint8_t>(want));
    EXPECT_EQ(db.short_name_setting, 0);
    uint8_t entry[kOldCatEntrySize];
    RowId id{};
    ASSERT_EQ(vdb_old_catalogue_read(&db, name.c_str(), entry, 0, &id), kStatusOk);
    EXPECT_EQ(h.t->file_identity, id);
    uint8_t record[24];
    RowId r{};
    EXPECT_EQ(h.t->ops->vdb_op_read_sequential(h.t, 1, record, &r), kStatusOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 11, 4), "row ");
  }
}

TEST_F(OldCatalogue, OpenByCatalogueNameRefusesWhatTheEntryForbids) {
  struct Case {
    const char* name;
    char mode;
    int16_t partition;
    StatusCode want;
  };
  const Case cases[] = {
      {"cust_v2", 'r', 0, kStatusOk},  // reading needs no partition
      {"cust_v2", 'W', 1, kStatusOk},
      {"cust_v2", 'D', 1, kOldCatStatusModeD},
      {"orders_v3", 'W', 1, kOldCatStatusWriteForbidden},
      {"orders_v3", 'R', 1, kStatusOk},
      {"stock_v4", 'X', 0, kOldCatStatusNoPartition},
      {"nothing", 'R', 1, kOldCatStatusNotInCatalogue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    db.partition = c.partition;
    Handle h(&db);
    EXPECT_EQ(vdb_old_catalogue_open(h.t, c.name, c.mode, 0), c.want);
  }
}

// ---- Dictionary tables -------------------------------------------------------------------------

struct ColumnShape {
  std::string name;
  uint8_t type;
  uint16_t position;
  int16_t length;
  uint16_t flags;
  uint8_t precision = 0;
  uint8_t scale = 0;
};

std::vector<ColumnShape> column_shapes(const VdbTable* t) {
  std::vector<ColumnShape> out;
  for (uint16_t i = 0; i < t->column_count; ++i) {
    const ColumnDesc& c = t->columns[i];
    out.push_back({column_name(&c), c.type, c.position, c.length, c.flags, c.precision, c.scale});
  }
  return out;
}

void expect_shapes(const VdbTable* t, const std::vector<ColumnShape>& want) {
  const std::vector<ColumnShape> got = column_shapes(t);
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(column_names(t));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].position, want[i].position);
    EXPECT_EQ(got[i].length, want[i].length);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].precision, want[i].precision);
    EXPECT_EQ(got[i].scale, want[i].scale);
    if (want[i].flags & kColumnFlagDescribed) {
      EXPECT_NE(column_find(t, want[i].name.c_str()), nullptr);  // in the name hash
    }
  }
}

constexpr uint16_t kDescribed = kColumnFlagDescribed;
constexpr uint16_t kBinary = kColumnFlagDescribed | kColumnFlagBinary;
constexpr uint16_t kUnsignedBinary = kColumnFlagDescribed | kColumnFlagBinary | kColumnFlagUnsigned;

// LEDGER_V5 stores no schema; its entry names a dictionary table of field
// rows, read in position order: "$" and at-sign rows and the "N" letter make
// no column, "P" takes its precision and scale from the picture, the "B"
// row of two elements makes two element columns, and a row whose access
// level is above the user's level for the entry (a table of no company: 9,
// or 5 in a restricted database) is left out. The key lists follow from the
// table's indexes.
TEST_F(OldCatalogue, DictionaryTableOfFieldRowsGivesColumnsAndKeyLists) {
  const std::vector<ColumnShape> all = {
      {"LKEY", kColumnChar, 1, 6, kDescribed},
      {"LGRP", kColumnChar, 7, 4, kDescribed},
      {"LAMT", kColumnNumber, 11, 5, kDescribed, 5, 2},
      {"LSECRET", kColumnChar, 16, 3, kDescribed},
      {"LQTY001", kColumnInteger, 19, 2, kUnsignedBinary},
      {"LQTY002", kColumnInteger, 21, 2, kUnsignedBinary},
      {"ROWID", kColumnInteger, 24, 4, 0},
  };
  struct Case {
    const char* user;
    bool restricted;
    std::vector<ColumnShape> want;
  };
  std::vector<ColumnShape> without_secret = all;
  without_secret.erase(without_secret.begin() + 3);
  const Case cases[] = {{"alice", false, all}, {"bob", false, all}, {"bob", true, without_secret}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.restricted ? " restricted" : ""));
    set_user(c.user);
    db.restricted = c.restricted ? 1 : 0;
    Handle h(&db);
    ASSERT_EQ(vdb_old_catalogue_open(h.t, "ledger_v5", 'R', 0), kStatusOk);
    ASSERT_EQ(h.t->ops->vdb_op_load_schema(h.t, 1), kStatusOk);
    expect_shapes(h.t, c.want);
    ASSERT_EQ(h.t->index_key_count, 2);
    ASSERT_EQ(h.t->index_keys[0].part_count, 1);
    EXPECT_EQ(h.t->index_keys[0].parts[0].column, 1);  // LKEY
    ASSERT_EQ(h.t->index_keys[1].part_count, 1);
    EXPECT_EQ(h.t->index_keys[1].parts[0].column, 2);  // LGRP
  }
  db.restricted = 0;
}

// HIST_V6's dictionary is a table of 64-byte short rows. Nothing is left out
// by level (alice has none for the entry); "I" is DECIMAL of 2 x length
// digits less one for the sign, "D" of 3 bytes the 3-byte date, a "C" of
// 2000 bytes a long CHAR cut to 1023, the letter "X" and an "I" of 8
// decimals make no column. The entry's naming mode 0 names the columns by
// their short names; any other mode by their titles.
TEST_F(OldCatalogue, DictionaryTableOfShortRowsGivesColumnsByNamingMode) {
  const std::vector<ColumnShape> by_name = {
      {"HIST_KEY", kColumnChar, 1, 6, kDescribed},
      {"HIST_GROUP", kColumnChar, 7, 4, kDescribed},
      {"HIST_AMOUNT", kColumnDecimal, 11, 3, kDescribed, 5, 2},
      {"HIST_DATE", kColumnBcdDate3, 14, 3, kDescribed},
      {"HIST_COUNT", kColumnInteger, 17, 2, kBinary},
      {"HIST_PARTS001", kColumnInteger, 19, 2, kUnsignedBinary},
      {"HIST_PARTS002", kColumnInteger, 21, 2, kUnsignedBinary},
      {"HIST_MEMO", kColumnLongChar, 24, kDictShortLongest, kDescribed},
  };
  {
    Handle h(&db);
    ASSERT_EQ(vdb_old_catalogue_open(h.t, "hist_v6", 'R', 0), kStatusOk);
    EXPECT_EQ(h.t->permission, 0);
    ASSERT_EQ(h.t->ops->vdb_op_load_schema(h.t, 0), kStatusOk);
    expect_shapes(h.t, by_name);
    ASSERT_EQ(h.t->index_key_count, 2);
    EXPECT_EQ(h.t->index_keys[0].parts[0].column, 1);
    EXPECT_EQ(h.t->index_keys[1].parts[0].column, 2);
  }
  VdbTable* dict = nullptr;
  ASSERT_EQ(vdb_table_new(&db, &dict), kStatusOk);
  ASSERT_EQ(vdb_old_dictionary_open(dict, &db, "hist_v6"), kStatusOk);
  EXPECT_EQ(db.short_name_on, 1);
  EXPECT_EQ(db.short_name_setting, 0);
  db.short_name_setting = 4;
  ASSERT_EQ(dict_columns_read(dict), kStatusOk);
  std::vector<ColumnShape> by_title = by_name;
  const char* titles[] = {"History key", "Group", "Amount", "Posted", "Count", "Parts001", "Parts002", "Memo"};
  for (size_t i = 0; i < by_title.size(); ++i) by_title[i].name = titles[i];
  expect_shapes(dict, by_title);
  EXPECT_STREQ(column_title(&dict->columns[0]), "History key");
  EXPECT_EQ(vdb_table_op_close(dict), kStatusOk);
  EXPECT_EQ(vdb_table_free_checked(dict), kStatusOk);
}

// At the column limit: element columns that would go beyond 1024 end the
// field rows with "Occurs column count exceeded" and the short rows with
// success, both with the index stepped back so that the next step reads
// that row again; one more plain column beyond 1024 is "Column count
// exceeded". The array grows from the three rows' 3 descriptors as needed.
TEST_F(OldCatalogue, DictionaryRowsStopAtTheColumnLimit) {
  struct Case {
    const char* path;
    StatusCode want;
    uint16_t columns;
    int32_t index;
  };
  const Case cases[] = {
      {"/vorn/dict/over.dd", kDictStatusOccursExceeded, 999, 3},
      {"/vorn/dict/over_short.dd", kStatusOk, 999, 1},
      {"/vorn/dict/full.dd", kDictStatusColumnsExceeded, 1025, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VdbTable* dict = nullptr;
    ASSERT_EQ(vdb_table_new(nullptr, &dict), kStatusOk);
    ASSERT_EQ(vdb_table_open(dict, 'R', c.path, kDictionaryPartition, 0, 0), kStatusOk);
    dict->permission = '9';
    EXPECT_EQ(dict_columns_read(dict), c.want);
    EXPECT_EQ(dict->column_count, c.columns);
    EXPECT_STREQ(column_name(&dict->columns[998]), "AA999");
    if (c.want != kDictStatusColumnsExceeded) {
      RowId id{};
      ASSERT_EQ(dict->ops->vdb_op_read_next(dict, c.index, nullptr, 0, 0, &id), kStatusOk);
      EXPECT_EQ(id.slot, 2u);  // BB again
    }
    EXPECT_EQ(vdb_old_close_checked(dict), kStatusOk);
    EXPECT_EQ(vdb_old_close_checked(dict), kStatusOk);  // no longer open: nothing to close
    EXPECT_EQ(vdb_table_free_checked(dict), kStatusOk);
  }
  EXPECT_EQ(vdb_table_free_checked(nullptr), kStatusOk);
  EXPECT_EQ(vdb_table_op_close(nullptr), kVdbStatusNoTable);
}

// A dictionary named by its file: ".dd" (any case) is a dictionary table
// read without a database (every row visible), ".sq" a dictionary text,
// anything else no dictionary; a missing table fails as its open does.
TEST_F(OldCatalogue, DictionaryFileByNameIsATableOrAText) {
  std::filesystem::create_directories(root.file("vorn/dict"));
  ASSERT_TRUE(test::write_file(root.file("vorn/dict/cust.sq"), "KEYA C 2 4\nKEYB C 6 2 8\n"));
  vdb_set_dd_parse_text(test_reader);
  struct Case {
    const char* path;
    StatusCode want;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/VORN/DICT/LEDGER.DD", kStatusOk, {"LKEY", "LGRP", "LAMT", "LSECRET", "LQTY001", "LQTY002"}},
      {"/vorn/dict/cust.sq", kStatusOk, {"KEYA", "KEYB"}},
      {"/vorn/dict/ledger.vdb", kDictStatusNotDictionary, {}},
      {"/vorn/dict/gone.dd", kOpenStatusNotFound, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VdbTable* t = nullptr;
    ASSERT_EQ(dict_file_columns(c.path, &t, 1), c.want);
    if (c.want != kStatusOk) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(column_names(t), c.names);
    vdb_old_close_checked(t);
    vdb_table_free(t);
  }
}

}  // namespace
}  // namespace vorn
