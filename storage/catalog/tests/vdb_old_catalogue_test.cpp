// The old catalogue, the old permission levels and old-format slots 5, 7 and
// 27, on a database that the independent generator writes
// (tests/fixtures/gen/catalogue.py): a catalogue of 283-byte entries naming
// tables of versions 2 to 6 under drive letters, backslashes and other
// spellings, and a permissions table.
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
      // Tables of no company: the user's record holds; without one the level
      // of a database without permissions table.
      {"bob", true, false, "GB", "00", 1, '4'},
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

}  // namespace
}  // namespace vorn
