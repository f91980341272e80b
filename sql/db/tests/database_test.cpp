// db_open over a sample service configuration (vconf.xml) in a platform root
// of its own: catalogues of both formats, tablespaces, settings, and the
// statuses of a missing or unreadable configuration.

#include "sql/db/database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config/vconf.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::read_file;
using test::TempDir;
using test::write_file;

// Each service drives one outcome: orders opens in full, oldcat names its table with the catalog
// spelling of the tag, nocat points at a file that SampleRoot never writes, and badts has a
// tablespace type that the open refuses. SHARED stands outside the services and reaches orders as
// a shared tablespace.
const char* const kSample = R"(<?xml version="1.0"?>
<vconf>
  <serial>1</serial>
  <tablespaces>
    <tablespace><name>SHARED</name><location>/data/shared</location><type>flat</type></tablespace>
  </tablespaces>
  <services>
    <service>
      <name>orders</name>
      <description>Orders</description>
      <catalogue>/catalog.vdb</catalogue>
      <default>MAIN</default>
      <dbauser>admin</dbauser>
      <tablespaces>
        <tablespace><name>MAIN</name><location>/data/main</location><type>TREE</type><source_image>src</source_image></tablespace>
        <!-- a tablespace without a type is skipped -->
        <tablespace><name>NOTYPE</name><location>/data/x</location></tablespace>
        <tablespace><name>TMP</name><location>/data/tmp</location><type>temporary</type></tablespace>
      </tablespaces>
    </service>
    <service><name>oldcat</name><catalog>/oldcat.vdb</catalog></service>
    <service><name>nocat</name><catalogue>/missing.vdb</catalogue></service>
    <service>
      <name>badts</name><catalogue>/catalog.vdb</catalogue>
      <tablespaces><tablespace><name>X</name><location>/x</location><type>disk</type></tablespace></tablespaces>
    </service>
  </services>
</vconf>
)";

// A root holding the sample configuration and two catalogue tables.
struct SampleRoot {
  // Declared first, so the directory outlives the variables that point into it: members are
  // destroyed in reverse order.
  TempDir root{true};
  EnvVar sources{"VORN_SOURCES", "/vconf.xml"};
  // A SERVICE inherited from the caller's shell would change how a service's variables are
  // expanded, so it is cleared.
  EnvVar no_service{"SERVICE", nullptr};
  explicit SampleRoot(const std::string& config = kSample) {
    // A configuration location remembered from an earlier root would lead db_open to the wrong
    // file. The members are already set up here, so the next lookup sees this root's VORN_SOURCES.
    vconf_forget_location();
    const std::string fixtures = VORN_SQL_STORAGE_FIXTURES;
    EXPECT_TRUE(write_file(root.file("vconf.xml"), config));
    // This table is of format 7 and the next one of the old format; the tests below tell them
    // apart by the format and the operations that db_open picks.
    EXPECT_TRUE(write_file(root.file("catalog.vdb"), read_file(fixtures + "/t7_table_8k.vdb")));
    EXPECT_TRUE(write_file(root.file("oldcat.vdb"), read_file(fixtures + "/old_v4.vdb")));
  }
  ~SampleRoot() { vconf_forget_location(); }
};

// The first element asks for writing when it is not zero; {1, 0} below gives a catalogue of mode
// 'W'.
const int32_t kReadOnly[2] = {0, 0};

TEST(DbOpen, OpensTheCatalogueAndTablespacesOfAnXmlService) {
  SampleRoot sample;
  VdbDatabase* db = nullptr;
  ASSERT_EQ(db_open(nullptr, &db, "orders", "vcc", nullptr, kReadOnly), kStatusOk);
  ASSERT_NE(db->catalogue, nullptr);
  EXPECT_EQ(db->catalogue->format, kVdbFormat7);
  EXPECT_EQ(db->catalogue_ops, db_catalogue_ops(kCatalogueType7));
  EXPECT_EQ(db->permissions, nullptr);
  EXPECT_EQ(db->no_catalogue, 0);
  // The directory part of /catalog.vdb, with its closing slash.
  EXPECT_STREQ(db->data_directory, "/");
  EXPECT_STREQ(db->spec, "orders");
  EXPECT_STREQ(db->user_name, "vcc");
  EXPECT_STREQ(db->default_tablespace, "MAIN");
  EXPECT_STREQ(db->admin_name, "admin");
  EXPECT_EQ(db->old_rowid_width, 4);
  // No environment was passed in, yet the database is linked into one as its first entry.
  EXPECT_EQ(db->environment->first_db, db);
  std::vector<std::string> spaces;
  for (int32_t i = 0; i < db->tablespace_count; ++i) {
    const TablespaceDef& def = db->tablespaces[i];
    // The definitions and the settings are parallel arrays: one index names the same tablespace in
    // both.
    const DbTablespace& ts = db->tablespace_settings[i];
    spaces.push_back(def.ts_name + " " + std::to_string(ts.kind) + " " + std::to_string(ts.shared) + " " +
                     def.ts_path + " " + std::to_string(def.ts_kind) + " " + ts.source_image);
  }
  // The service's own tablespaces come last-first, then the shared one; NOTYPE is absent. "MAIN 1
  // 0 /data/main 3 src" reads as name, kind 1, not shared, path, type kind 3 for TREE, source
  // image.
  EXPECT_EQ(spaces, (std::vector<std::string>{"TMP 2 0 /data/tmp 2 ", "MAIN 1 0 /data/main 3 src",
                                              "SHARED 0 1 /data/shared 0 "}));
  EXPECT_EQ(db_close(db), kStatusOk);
}

TEST(DbOpen, AnOldFormatCatalogueGetsTheOldPairAndOpensForWriting) {
  SampleRoot sample;
  VdbDatabase* db = nullptr;
  const int32_t write[2] = {1, 0};
  ASSERT_EQ(db_open(nullptr, &db, "oldcat", "vcc", nullptr, write), kStatusOk);
  ASSERT_NE(db->catalogue, nullptr);
  EXPECT_EQ(db->catalogue->format, kVdbFormatOld);
  EXPECT_EQ(db->catalogue->mode, 'W');
  EXPECT_EQ(db->catalogue_ops, db_catalogue_ops(kCatalogueOld));
  db_close(db);
}

// No root or configuration is set up: an empty specification opens without either, and the data
// directory is an empty text, not null.
TEST(DbOpen, AnEmptySpecificationOpensADatabaseWithoutCatalogue) {
  VdbDatabase* db = nullptr;
  ASSERT_EQ(db_open(nullptr, &db, "", nullptr, nullptr, kReadOnly), kStatusOk);
  EXPECT_EQ(db->no_catalogue, 1);
  EXPECT_EQ(db->catalogue, nullptr);
  EXPECT_EQ(db->permissions, nullptr);
  EXPECT_STREQ(db->data_directory, "");
  db_close(db);
}

struct FailureCase {
  const char* what;
  std::string config;  // empty: no configuration file at all
  const char* spec;
  StatusCode expected;
};

TEST(DbOpen, ConfigurationFailuresGiveTheirStatus) {
  const std::vector<FailureCase> cases = {
      {"no configuration file", "", "orders", kDbStatusNoConfig},
      {"neither a table, XML, INI nor a line list", "\x01\x02 no configuration\n", "orders", kDbStatusConfigParse},
      {"XML cut short", "<vconf><services>", "orders", kDbStatusConfigParse},
      {"no such service", kSample, "payroll", kDbStatusNoService},
      {"unknown tablespace type", kSample, "badts", kDbStatusTablespaceType},
      {"catalogue missing", kSample, "nocat", kDbStatusCatalogue},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    SampleRoot sample(c.config);
    // SampleRoot writes a file even for an empty text, so it has to be removed to get the
    // missing-file case.
    if (c.config.empty()) std::remove(sample.root.file("vconf.xml").c_str());
    VdbDatabase* db = nullptr;
    EXPECT_EQ(db_open(nullptr, &db, c.spec, "vcc", nullptr, kReadOnly), c.expected);
    // A failed open leaves the caller's pointer null, so there is nothing to close.
    EXPECT_EQ(db, nullptr);
  }
}

TEST(DbSettings, AccessIsReadLastAndShortNameSetsTheNamingMode) {
  SampleRoot sample;
  EnvVar update("UPDATE", "FALSE");
  EnvVar access("ACCESS", "read write");
  EnvVar short_name("SHORTNAME", "FALSE");
  VdbDatabase* db = nullptr;
  ASSERT_EQ(db_open(nullptr, &db, "orders", "vcc", nullptr, kReadOnly), kStatusOk);
  // UPDATE refuses updates and ACCESS grants them; the 1 shows that ACCESS has the last word.
  EXPECT_EQ(db->update_allowed, 1);
  EXPECT_EQ(db->short_name_on, 1);
  EXPECT_EQ(db->short_name_setting, 3);
  db_close(db);
}

}  // namespace
}  // namespace vorn
