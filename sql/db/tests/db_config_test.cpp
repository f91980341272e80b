// The configuration forms of a database's description: every form opens the
// same database; the INI reader and the line-list reader over small texts;
// the listing; the failures of a missing, unreadable or malformed
// configuration with their statuses and the last-open-error text; the
// service-scoped variables of a process that serves another service; the
// document's serial counter.

#include "sql/db/db_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "runtime/files/options.h"
#include "sql/db/database.h"
#include "sql/stmt/statement.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::read_file;
using test::TempDir;
using test::write_file;

const int32_t kReadOnly[2] = {0, 0};

// A platform root holding a type-7 catalogue, an old-format permissions
// table and one configuration file named by VORN_SOURCES.
struct ConfigRoot {
  // The directory comes first so that it is destroyed last, after the variables that refer to it.
  TempDir root{true};
  // Has no initializer here because its value depends on the file name given to the constructor.
  EnvVar sources;
  EnvVar no_service{"SERVICE", nullptr};
  // Settings inherited from the caller's environment would mix with those of the configuration
  // under test, so this variable and the next three are cleared.
  EnvVar no_update{"UPDATE", nullptr};
  EnvVar no_short{"SHORTNAME", nullptr};
  EnvVar no_access{"ACCESS", nullptr};
  EnvVar no_permissions{"PERMISSIONS", nullptr};
  // The variable holds the path as seen inside the platform root, hence the leading slash; the
  // file itself is written through root.file.
  ConfigRoot(const std::string& name, const std::string& text) : sources("VORN_SOURCES", ("/" + name).c_str()) {
    vconf_forget_location();
    const std::string fixtures = VORN_SQL_STORAGE_FIXTURES;
    // The two tables differ in format, so a test can tell from an open handle's format whether the
    // catalogue and the permissions table were swapped.
    EXPECT_TRUE(write_file(root.file("catalog.vdb"), read_file(fixtures + "/t7_table_8k.vdb")));
    EXPECT_TRUE(write_file(root.file("perm.vdb"), read_file(fixtures + "/old_v4.vdb")));
    // An empty text leaves the root without a configuration file. A test that needs a file of no
    // bytes has to write it itself.
    if (!text.empty()) {
      EXPECT_TRUE(write_file(root.file(name), text));
    }
  }
  ~ConfigRoot() { vconf_forget_location(); }
};

// The three texts describe the same payroll and orders databases. Payroll's catalogue is never
// written, so opening it fails after the lookup has succeeded. Notes exists only here, to show
// what the listing does with a service that has no catalogue.
const char* const kXml = R"(<?xml version="1.0"?>
<vconf>
  <serial>7</serial>
  <services>
    <service><name>payroll</name><description>Payroll</description><catalogue>/missing.vdb</catalogue></service>
    <service><name>notes</name><description>No catalogue</description></service>
    <service>
      <name>orders</name>
      <description>Orders</description>
      <catalogue>/catalog.vdb</catalogue>
      <permissions>/perm.vdb</permissions>
    </service>
  </services>
</vconf>
)";

// The orders section mixes key case, blanks around the equals sign and a carriage return, so
// opening it also shows that keys are matched case-blind and values are trimmed.
const char* const kIni =
    "# database sources\n"
    "[general]\n"
    "TRACELEVEL=1\n"
    "[payroll]\n"
    "description=Payroll\n"
    "catalogue=/missing.vdb\n"
    "[orders]\n"
    "description=Orders\n"
    "  catalogue = /catalog.vdb \r\n"
    "PERMISSIONS=/perm.vdb\n";

// The columns are name, catalogue, permissions and description. The lone dot keeps payroll's
// permissions column filled, without which "Payroll" would be taken for a permissions path. Blanks
// and tabs both separate fields.
const char* const kLines =
    "# name     catalogue     permissions  description\n"
    "payroll    /missing.vdb  .            Payroll\n"
    "orders\t/catalog.vdb\t/perm.vdb\tOrders\n";

struct FormCase {
  const char* form;
  const char* file;
  const char* text;
};

// The listing test picks these by index to pair each form with its end status, so a change of
// order here has to be made there too.
const std::vector<FormCase> kForms = {
    {"XML service document", "vconf.xml", kXml},
    {"INI text", "sources.ini", kIni},
    {"line list", "sources.txt", kLines},
};

TEST(DbConfigForms, EveryFormOpensTheSameDatabase) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.form);
    ConfigRoot config(c.file, c.text);
    VdbDatabase* db = nullptr;
    // The name is given in capitals while the configurations have it in small letters, so the
    // match is case-blind in all three forms.
    ASSERT_EQ(db_open(nullptr, &db, "ORDERS", "vcc", nullptr, kReadOnly), kStatusOk);
    ASSERT_NE(db->catalogue, nullptr);
    EXPECT_EQ(db->catalogue->format, kVdbFormat7);
    ASSERT_NE(db->permissions, nullptr);
    // Catalogue and permissions table are opened each in its own format: here an old-format table
    // beside a format 7 catalogue.
    EXPECT_EQ(db->permissions->format, kVdbFormatOld);
    // The user name starts at the key's second byte and is padded with blanks, so "vcc" is
    // followed by at least two of them. The cast is needed because the key is not held as plain
    // char.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(db->permission_key) + 1, 5), "vcc  ");
    EXPECT_EQ(db->no_catalogue, 0);
    EXPECT_STREQ(db->data_directory, "/");
    // The database keeps the specification as the caller wrote it, not the spelling found in the
    // configuration.
    EXPECT_STREQ(db->spec, "ORDERS");
    EXPECT_STREQ(db->user_name, "vcc");
    db_close(db);
  }
}

TEST(DbConfigForms, EveryFormListsItsDatabases) {
  struct ListCase {
    FormCase form;
    std::vector<std::string> entries;
    // Each form ends its listing with a status of its own, so a caller cannot test for one common
    // end value.
    StatusCode end;
  };
  const std::vector<ListCase> cases = {
      // The XML listing leaves out services without a catalogue.
      {kForms[0], {"payroll\tPayroll", "orders\tOrders"}, kDbStatusNoCurrentService},
      {kForms[1], {"payroll\tPayroll", "orders\tOrders"}, kDbStatusNoIniSection},
      {kForms[2], {"payroll\tPayroll", "orders\tOrders"}, kDbStatusNoLine},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.form.form);
    ConfigRoot config(c.form.file, c.form.text);
    // Has to start as null: the first call makes the reader, later calls carry on with it, and the
    // call that finds no more entries sets it back to null.
    ConfigReader* reader = nullptr;
    std::vector<std::string> got;
    char line[64];
    StatusCode s;
    // The bound of 10 stops a listing that fails to end. The status is then still kStatusOk, so
    // the check on the end status fails instead of the loop running on.
    while ((s = db_list_next(&reader, line, sizeof line, nullptr, 0)) == kStatusOk && got.size() < 10)
      got.push_back(line);
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(s, c.end);
    EXPECT_EQ(reader, nullptr);  // closed and freed at the end
  }
}

TEST(DbConfigForms, TheXmlListingOfOneServiceSkipsTheCatalogueCheck) {
  ConfigRoot config("vconf.xml", kXml);
  ConfigReader* reader = nullptr;
  // Room for seven characters and the terminator, which is less than any entry of kXml needs.
  char line[8];
  // With no line to fill, the call makes the reader but consumes no entry: the next call still
  // gives payroll, the first service.
  ASSERT_EQ(db_list_next(&reader, nullptr, 0, nullptr, 0), kStatusOk);  // opens only
  ASSERT_EQ(db_list_next(&reader, line, sizeof line, nullptr, 1), kStatusOk);
  EXPECT_STREQ(line, "payroll");  // "payroll\tPayroll" cut at the line's size
  ASSERT_EQ(db_list_next(&reader, line, sizeof line, nullptr, 1), kStatusOk);
  // Five letters, the tab and one letter of "No catalogue" fill the seven places. The service is
  // listed at all only because the last argument is 1; with 0, as in the test above, it is left
  // out.
  EXPECT_STREQ(line, "notes\tN");
  // This is orders, the third and last service, so the call after it has to report the end.
  ASSERT_EQ(db_list_next(&reader, line, sizeof line, nullptr, 1), kStatusOk);
  EXPECT_EQ(db_list_next(&reader, line, sizeof line, nullptr, 1), kDbStatusNoCurrentService);
  EXPECT_EQ(reader, nullptr);
}

// A null last_error means that the text is not checked for that case, not that it is expected to
// be empty.
struct OpenFailure {
  const char* what;
  const char* file;
  std::string text;  // empty: no configuration file
  StatusCode expected;
  const char* last_error;  // the last-open-error text's start
};

TEST(DbConfigFailures, AFailedOpenGivesItsStatusAndTheLastOpenErrorText) {
  // 305 characters: a slash, 300 letters and ".vdb". An overlong path has to fail as a parse error
  // in every form; cutting it would name some other file.
  const std::string long_path = "/" + std::string(300, 'c') + ".vdb";
  // A missing file and an empty one are different failures: the first gives kDbStatusNoConfig, the
  // second kDbStatusConfigMap. The labels are more than descriptions, as the loop below picks the
  // service from their wording.
  const std::vector<OpenFailure> cases = {
      {"no configuration file", "vconf.xml", "", kDbStatusNoConfig, "Configuration file "},
      {"empty file", "vconf.xml", "", kDbStatusConfigMap, "Failed to open database configuration file /vconf.xml: "},
      {"binary bytes", "vconf.xml", "\x01\x02\x03 no configuration\n", kDbStatusConfigParse,
       "Failed to parse database configuration file /vconf.xml: "},
      {"XML cut short", "vconf.xml", "<vconf><services>\n", kDbStatusConfigParse,
       "Failed to parse database configuration file /vconf.xml: XML parser failed"},
      {"no such XML service", "vconf.xml", kXml, kDbStatusNoService, "Service not found in configuration file"},
      {"catalogue missing (XML)", "vconf.xml", kXml, kDbStatusCatalogue, "/missing.vdb"},
      {"XML path longer than its field", "vconf.xml",
       "<vconf><services><service><name>orders</name><catalogue>" + long_path +
           "</catalogue></service></services></vconf>",
       kDbStatusConfigParse, nullptr},
      {"no such INI section", "sources.ini", kIni, kDbStatusNoSection, nullptr},
      {"catalogue missing (INI)", "sources.ini", kIni, kDbStatusCatalogue, "/missing.vdb"},
      {"INI path longer than its field", "sources.ini", "[orders]\ncatalogue=" + long_path + "\n",
       kDbStatusConfigParse, nullptr},
      {"no such line", "sources.txt", kLines, kDbStatusNoLine, nullptr},
      {"catalogue missing (line list)", "sources.txt", kLines, kDbStatusCatalogue, "/missing.vdb"},
      {"line-list path longer than its field", "sources.txt", "orders " + long_path + " .\n", kDbStatusConfigParse,
       nullptr},
      {"control bytes after a good line", "sources.txt", "other /o.vdb\nord\x01rs /catalog.vdb\n",
       kDbStatusConfigParse, nullptr},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigRoot config(c.file, c.text);
    // ConfigRoot writes nothing for an empty text, so the file of no bytes is made here. The case
    // is recognised by its label, which therefore has to stay exactly as it is.
    if (std::string(c.what) == "empty file") {
      ASSERT_TRUE(write_file(config.root.file(c.file), ""));
    }
    // Clears the text left by the case before, which could otherwise satisfy this case's check.
    db_set_last_error("", "%s", "");
    // Labels with "catalogue missing" open payroll, whose table does not exist; those with "no
    // such" ask for inventory, which none of the texts defines; the rest ask for orders. Rewording
    // a label can therefore change what its case opens.
    const char* spec = std::strstr(c.what, "catalogue missing") != nullptr ? "payroll"
                       : std::strstr(c.what, "no such") != nullptr      ? "inventory"
                                                                        : "orders";
    VdbDatabase* db = nullptr;
    EXPECT_EQ(db_open(nullptr, &db, spec, "vcc", nullptr, kReadOnly), c.expected);
    EXPECT_EQ(db, nullptr);
    if (c.last_error != nullptr) {
      // A search from the end limited to position 0 can match only at the start, so this is a
      // prefix test. The rest of the message is left unchecked and is printed if the test fails.
      EXPECT_EQ(std::string(db_last_open_error()).rfind(c.last_error, 0), 0u) << db_last_open_error();
    }
  }
}

// The INI reader over a text held by a reader.
struct IniCase {
  const char* what;
  std::string text;
  const char* wanted;  // null: the first section other than "general"
  int found;
  const char* section;  // reader's section (no wanted section only)
  const char* catalogue;
  const char* permissions;
  int short_name;
};

// Found tells that the section's header was met, not that it gave a catalogue: several cases below
// expect 1 with an empty catalogue.
TEST(DbConfigIni, ScansSectionsKeysAndValuesAsTheConfigurationGrammarSays) {
  // A line that ends a section keeps what came before it. With PERMISSIONS=/p, then ;note, then
  // catalogue=/c, the reader holds /p and no catalogue. The scan itself goes on, so a later header
  // still opens its section. For short_name, 0 means no setting, 1 means TRUE in either case, and
  // 2 means another value.
  const std::vector<IniCase> cases = {
      {"keys and values are trimmed", "[orders]\n \tcatalogue \t= /c.vdb \t\r\nPERMISSIONS=/p\n", "orders", 1,
       nullptr, "/c.vdb", "/p", 0},
      {"section names compare case-blind", "[Orders]\ncatalog=/c\n", "ORDERS", 1, nullptr, "/c", "", 0},
      {"a ';' line ends the section", "[orders]\nPERMISSIONS=/p\n;note\ncatalogue=/c\n", "orders", 1, nullptr, "",
       "/p", 0},
      {"a '-' line ends the section", "[orders]\n-\ncatalogue=/c\n[x]\n", "orders", 1, nullptr, "", "", 0},
      {"a value of another first character ends the section", "[orders]\ncatalogue=$X\nSHORTNAME=TRUE\n",
       "orders", 1, nullptr, "", "", 0},
      {"the next header starts over", "[orders]\n;\n[orders2]\ncatalogue=/c\n", "orders2", 1, nullptr, "/c", "", 0},
      {"a header without ']' names no section", "[orders\ncatalogue=/c\n", "orders", 0, nullptr, "", "", 0},
      {"a NUL ends the text", std::string("[orders]\n") + '\0' + "catalogue=/c\n", "orders", 1, nullptr, "", "", 0},
      {"comments", "# [orders]\n[orders]\n#catalogue=/x\ncatalogue=/c\n", "orders", 1, nullptr, "/c", "", 0},
      {"a missing section", "[general]\ncatalogue=/c\n", "orders", 0, nullptr, "", "", 0},
      {"SHORTNAME TRUE", "[orders]\nSHORTNAME=true\n", "orders", 1, nullptr, "", "", 1},
      {"SHORTNAME other", "[orders]\nSHORTNAME=no\n", "orders", 1, nullptr, "", "", 2},
      {"the first section other than general", "[general]\n[a]\ncatalogue=/a\n[b]\ncatalogue=/b\n", nullptr, 1,
       "a", "/a", "", 0},
      {"general alone", "[general]\ncatalogue=/a\n", nullptr, 0, nullptr, "", "", 0},
      {"an overlong key is ignored", "[orders]\n" + std::string(300, 'k') + "=1\ncatalogue=/c\n", "orders", 1,
       nullptr, "/c", "", 0},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigReader reader;
    // Gives the reader a defined empty state before the text is put in, as if a configuration file
    // had been read.
    db_reader_init(&reader);
    reader.kind = kDbConfigIni;
    // The text is placed on the heap and handed to the reader. The test does not free it itself
    // but leaves that to db_reader_close.
    reader.ini.text = static_cast<char*>(heap_alloc(c.text.size() + 1));
    // Copies by size because one case has a NUL in the middle. The length given to the reader
    // covers the bytes after it too, so the scan has to stop at the NUL by itself.
    std::memcpy(reader.ini.text, c.text.data(), c.text.size());
    reader.ini.text[c.text.size()] = '\0';
    reader.ini.length = c.text.size();
    // Neither a database nor options are passed: the results checked here are those left in the
    // reader.
    EXPECT_EQ(db_config_ini_find(nullptr, nullptr, c.wanted, nullptr, &reader), c.found);
    if (c.found == 1) {
      // The section name is compared only where no section was asked for, and tells which one was
      // picked: "a", the first after general.
      if (c.section != nullptr) {
        EXPECT_EQ(reader.ini.section, c.section);
      }
      EXPECT_EQ(reader.ini.catalogue, c.catalogue);
      EXPECT_EQ(reader.ini.permissions, c.permissions);
      EXPECT_EQ(reader.ini.short_name_mode, c.short_name);
    }
    db_reader_close(&reader);
  }
}

TEST(DbConfigIni, OnlyTheWantedSectionsSettingsAreApplied) {
  EnvVar no_update("UPDATE", nullptr);
  // Every section holds something that would show if it leaked: LONGUSERNAMES in general, UPDATE
  // and a timeout of 9 in other. Only the timeout of 30 and KEEPALIVE belong to orders.
  const std::string text =
      "[general]\nLONGUSERNAMES=TRUE\n[other]\nUPDATE=TRUE\nEXECTIMEOUT=9\n[orders]\nKEEPALIVE=true\nEXECTIMEOUT=30\n";
  // Zeroed, so a field that is still 0 at the end was not switched on by a section that was not
  // asked for.
  VdbDatabase db{};
  DbIniOptions options{};
  ConfigReader reader;
  db_reader_init(&reader);
  reader.ini.text = static_cast<char*>(heap_alloc(text.size() + 1));
  // One byte more than the text, to take the terminator along; the length set next leaves it out.
  std::memcpy(reader.ini.text, text.c_str(), text.size() + 1);
  reader.ini.length = text.size();
  EXPECT_EQ(db_config_ini_find(&db, nullptr, "orders", &options, &reader), 1);
  EXPECT_EQ(db.long_user_keys, 0);
  EXPECT_EQ(db.update_allowed, 0);
  EXPECT_EQ(options.keepalive, 1);
  EXPECT_EQ(options.exec_timeout, 30);
  db_reader_close(&reader);
}

TEST(DbConfigIni, AnExecTimeoutThatIsNoCountOfSecondsLeavesTheTimeoutAsItWas) {
  // A value counts only if all of it, apart from blanks around it, is a decimal number from 0 to
  // 2147483647. A sign or a trailing letter spoils the whole value; the leading digits of "30s"
  // are not used.
  const struct {
    const char* text;
    int32_t want;  // the record held 17 before
  } cases[] = {
      {"30", 30},
      {" 30 ", 30},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", 17},  // one beyond the 32-bit range, not held at its top
      {"4294967326", 17},  // would read as 30 once wrapped
      {"999999999999999999999999999999", 17},
      {"-1", 17},
      {"+30", 17},
      {"30s", 17},
      {"x", 17},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[orders]\nEXECTIMEOUT=") + c.text + "\n";
    VdbDatabase db{};
    DbIniOptions options{};
    // None of the inputs reads as 17, so finding it afterwards proves that the field was not
    // written.
    options.exec_timeout = 17;
    ConfigReader reader;
    db_reader_init(&reader);
    reader.ini.text = static_cast<char*>(heap_alloc(text.size() + 1));
    std::memcpy(reader.ini.text, text.c_str(), text.size() + 1);
    reader.ini.length = text.size();
    // A refused timeout does not make the lookup fail: the section still counts as found.
    EXPECT_EQ(db_config_ini_find(&db, nullptr, "orders", &options, &reader), 1) << c.text;
    EXPECT_EQ(options.exec_timeout, c.want) << c.text;
    db_reader_close(&reader);
  }
}

TEST(DbConfigIni, TheIniTestFindsAHeaderLineOutsideComments) {
  // The opening bracket, the closing one and the newline have to come in one line, outside a
  // comment. So "[a]" without a newline is refused, "[a#]" loses its closing bracket to the
  // comment, and "x = [a] y" passes although the brackets do not start the line.
  const std::vector<std::pair<std::string, int>> cases = {
      {"[a]\n", 1}, {"x = [a] y\n", 1}, {"[a]", 0},       {"# [a]\n", 0},
      {"[a#]\n", 0}, {"[a\n]\n", 0},     {"<vconf/>\n", 0}, {"#\n[a]  \n", 1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(db_config_is_ini(text.data(), text.size()), expected) << text;
}

TEST(DbConfigIni, ListFlagsPrintEverySettingAndSectionName) {
  ConfigRoot config("sources.ini", kIni);
  DbIniOptions options{};
  options.list_flags = kDbIniListSettings | kDbIniListSections;
  testing::internal::CaptureStdout();
  // With no reader passed in, the function finds the configuration by itself, through the
  // VORN_SOURCES that ConfigRoot has set. With no wanted section it runs through the whole text.
  const int found = db_config_ini_find(nullptr, nullptr, nullptr, &options, nullptr);
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(found, 1);
  // General gives its settings but no line with its name, while the other sections print their
  // name first. Values come out trimmed: the padded catalogue line of orders prints as
  // /catalog.vdb with no blanks or carriage return. Keys keep the case they have in the file.
  EXPECT_EQ(printed,
            "Section|parameter|value|\n"
            "general|TRACELEVEL|1|\n"
            "payroll\n"
            "payroll|description|Payroll|\n"
            "payroll|catalogue|/missing.vdb|\n"
            "orders\n"
            "orders|description|Orders|\n"
            "orders|catalogue|/catalog.vdb|\n"
            "orders|PERMISSIONS|/perm.vdb|\n");
}

TEST(DbConfigText, AWholeTextIsReadUpToItsLimitAndKeptWhenItIsIniStyle) {
  TempDir root(true);
  struct TextCase {
    const char* what;
    size_t size;
    const char* head;
    bool kept;
    const char* printed;
  };
  // The limit is 1048576 bytes and is itself allowed; one byte more is refused with a message. A
  // text without a section header is refused silently, since it may still be a configuration of
  // another form.
  const std::vector<TextCase> cases = {
      {"at the limit", kDbConfigTextMax, "[a]\n", true, ""},
      {"over the limit", kDbConfigTextMax + 1, "[a]\n", false, "sources/ini file too big (1048577 bytes)\n"},
      {"no section header", 16, "a b c\n", false, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with '#', so that everything after the head is one long comment and the text can have
    // any size without adding settings.
    std::string text(c.size, '#');
    // Overwrites as many bytes as the head has, so the total size stays exactly as the case asks.
    text.replace(0, std::strlen(c.head), c.head);
    ASSERT_TRUE(write_file(root.file("sources.ini"), text));
    Channel* ch = chan_open("/sources.ini", CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
    ASSERT_NE(ch, nullptr);
    size_t size = 0;
    testing::internal::CaptureStdout();
    char* got = db_config_read_text(ch, &size, 1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (c.kept) {
      ASSERT_NE(got, nullptr);  // the channel is closed
      // The size counts the file's bytes only; the terminator checked next lies just beyond it.
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(got[size], '\0');
      // The returned text belongs to the caller.
      heap_free(got);
    } else {
      EXPECT_EQ(got, nullptr);
      // Moving by 0 from the current position just reports it. At 0, another reader can take the
      // channel over and read the file from its first byte.
      EXPECT_EQ(chan_seek64(ch, 0, 1), 0);  // left open at its start
      // Closed only on this branch: when the text is kept, the function has already closed the
      // channel, and a second close would act on a dead handle.
      chan_close(ch);
    }
  }
}

// The line-list reader over an in-memory channel.
struct LineCase {
  const char* what;
  std::string text;
  StatusCode status;
  const char* name;
  const char* catalogue;
  const char* permissions;
  const char* description;
};

// The record's fields have a fixed width, are padded with blanks and carry no terminator, so the
// text is taken by offset and width and the padding stripped.
std::string field(const char* record, size_t offset, size_t width) {
  std::string f(record + offset, width);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  return f;
}

TEST(DbConfigLines, ReadsRecordsFromLinesOfFields) {
  const std::string long_path(300, 'p');
  // Name and catalogue are required, permissions and description optional. Runs of blanks in a
  // description shrink to one, so "Orders \t database" gives "Orders database". A name that is too
  // long is cut, but a path that is too long is an error. In "or#ders /x" the comment starts
  // inside the name, which leaves no catalogue, so the line is dropped and reading goes on to the
  // next.
  const std::vector<LineCase> cases = {
      {"four fields", "orders  /c.vdb\t/p.vdb  Orders \t database\r\n", kStatusOk, "orders", "/c.vdb", "/p.vdb",
       "Orders database"},
      {"a lone dot names no permissions", "orders /c.vdb . Orders\n", kStatusOk, "orders", "/c.vdb", "", "Orders"},
      {"a lone dot at the line's end", "orders /c.vdb .\n", kStatusOk, "orders", "/c.vdb", "", ""},
      {"a '#' in the name is a comment; a line ending early is dropped", "# x y z\nor#ders /x\norders\n  b /c\n",
       kStatusOk, "b", "/c", "", ""},
      {"a later '#' begins the description", "orders /c.vdb # the text\n", kStatusOk, "orders", "/c.vdb", "",
       "the text"},
      {"the last line needs no newline", "orders /c.vdb", kStatusOk, "orders", "/c.vdb", "", ""},
      {"a name longer than its field is cut", std::string(40, 'n') + " /c\n", kStatusOk,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "/c", "", ""},
      {"no catalogue", "orders\norders \norders # only a description\n", kDbStatusNoLine, nullptr, nullptr, nullptr,
       nullptr},
      {"a catalogue longer than its field", "orders " + long_path + "\n", kDbStatusConfigParse, nullptr, nullptr,
       nullptr, nullptr},
      {"permissions longer than their field", "orders /c " + long_path.substr(0, 65) + "\n", kDbStatusConfigParse,
       nullptr, nullptr, nullptr, nullptr},
      {"a control byte", "orders /c\x02\n", kDbStatusConfigParse, nullptr, nullptr, nullptr, nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigReader reader;
    db_reader_init(&reader);
    // The prefix makes the channel deliver the rest of the string as its content, so no file is
    // needed.
    reader.channel = chan_open(("////xxxxx" + c.text).c_str(), CHAN_O_RDONLY, 0, nullptr);
    ASSERT_NE(reader.channel, nullptr);
    // Left uninitialised, so the checks below also show that the reader fills the whole record.
    char record[kDbSourceRecordSize];
    ASSERT_EQ(db_sources_line_read(&reader, record), c.status);
    if (c.status == kStatusOk) {
      EXPECT_EQ(field(record, kDbSourceName, kDbSourceNameWidth), c.name);
      EXPECT_EQ(field(record, kDbSourceCatalogue, kDbSourceCatalogueWidth), c.catalogue);
      EXPECT_EQ(field(record, kDbSourcePermissions, kDbSourcePermissionsWidth), c.permissions);
      EXPECT_EQ(field(record, kDbSourceDescription, kDbSourceDescriptionWidth), c.description);
      // The bytes outside the four fields have to be blanks as well: here the first one, and below
      // everything from kDbSourceUnused to the record's end.
      EXPECT_EQ(record[0], ' ');
      EXPECT_EQ(field(record, kDbSourceUnused, kDbSourceRecordSize - kDbSourceUnused), "");
    }
    db_reader_close(&reader);
  }
}

// A process serving another service (SERVICE set to a pattern that does not
// match) expands the service's variables from the service's own list and
// leaves the process environment alone; the lookup is restored afterwards.
TEST(DbConfigService, AnotherServicesVariablesStayInItsOwnList) {
  // The catalogue's path can be resolved only through DBDIR, which the service itself defines.
  // Where the open looks the variable up thus decides whether it succeeds.
  const char* const xml = R"(<vconf><services><service><name>orders</name>
      <catalogue>${DBDIR}/catalog.vdb</catalogue>
      <environment><variable><name>DBDIR</name><value>/data</value></variable></environment>
    </service></services></vconf>)";
  struct ServiceCase {
    const char* service;  // SERVICE, or null
    StatusCode expected;
    const char* dbdir_after;  // the process's DBDIR after the open, or null
  };
  const std::vector<ServiceCase> cases = {
      {nullptr, kStatusOk, "/data"},      // the service's environment goes to the process
      {"pay*", kStatusOk, nullptr},       // another service: its own list
      {"ord*", kDbStatusCatalogue, nullptr},  // this very service: the process's own variables
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.service != nullptr ? c.service : "(none)");
    ConfigRoot config("vconf.xml", xml);
    // Cleared again for each case, because the first one leaves DBDIR set to /data in the process.
    EnvVar dbdir("DBDIR", nullptr);
    EnvVar service("SERVICE", c.service);
    std::filesystem::create_directories(config.root.file("data"));
    // The catalogue is moved from the root to /data, so it is found only when DBDIR has its value.
    // A copy left in the root could be opened when DBDIR expands to nothing.
    ASSERT_TRUE(write_file(config.root.file("data/catalog.vdb"), read_file(config.root.file("catalog.vdb"))));
    std::remove(config.root.file("catalog.vdb").c_str());
    VdbDatabase* db = nullptr;
    EXPECT_EQ(db_open(nullptr, &db, "orders", "vcc", nullptr, kReadOnly), c.expected);
    if (db != nullptr) {
      // The directory comes from the expanded path, /data/catalog.vdb, not from the text in the
      // configuration.
      EXPECT_STREQ(db->data_directory, "/data/");
    }
    db_close(db);
    // Read after the close: what the open puts into the process environment stays there when the
    // database is gone.
    const char* after = env_get("DBDIR");
    if (c.dbdir_after == nullptr) {
      EXPECT_EQ(after, nullptr);
    } else {
      EXPECT_STREQ(after, c.dbdir_after);
    }
    // The process's lookup is in force again.
    const ExpandLookup current = set_expand_lookup(nullptr);
    // Setting a lookup returns the one it replaces, so putting null in is a way to read the
    // current one.
    EXPECT_EQ(current, &expand_lookup_env);
    // Put back at once, since null was installed only to read the value.
    set_expand_lookup(current);
  }
}

TEST(DbConfigSerial, ReadsAndIncrementsTheDocumentsSerial) {
  const std::string text = "<vconf><serial>41</serial></vconf>";
  XmlNode* doc = nullptr;
  ASSERT_EQ(xml_parse_buffer(text.data(), static_cast<int32_t>(text.size()), &doc, nullptr, nullptr), kStatusOk);
  int32_t serial = 0;
  ASSERT_EQ(vconf_doc_serial(doc, &serial), kStatusOk);
  EXPECT_EQ(serial, 41);
  // A null result pointer turns the call from reading into counting up: 41 becomes 42 in the tree,
  // as the next read shows.
  ASSERT_EQ(vconf_doc_serial(doc, nullptr), kStatusOk);
  ASSERT_EQ(vconf_doc_serial(doc, &serial), kStatusOk);
  EXPECT_EQ(serial, 42);
  xml_free_tree(doc);
  // One document lacks the serial, the other has it under a root element of another name; both
  // have to fail.
  for (const char* broken : {"<vconf/>", "<other><serial>1</serial></other>"}) {
    ASSERT_EQ(xml_parse_buffer(broken, static_cast<int32_t>(std::strlen(broken)), &doc, nullptr, nullptr), kStatusOk);
    EXPECT_NE(vconf_doc_serial(doc, &serial), kStatusOk) << broken;
    xml_free_tree(doc);
  }
}

TEST(DbConfigEntry, AServiceEntryIsItsNameTabAndDescriptionCutToTheLine) {
  const std::string text =
      "<s><service><name>orders</name><description>Orders</description><catalog>/c</catalog></service>"
      "<service><name>bare</name><catalogue></catalogue></service><service><description>x</description></service></s>";
  XmlNode* doc = nullptr;
  ASSERT_EQ(xml_parse_buffer(text.data(), static_cast<int32_t>(text.size()), &doc, nullptr, nullptr), kStatusOk);
  // The parsed document is a node above the root element, so the root is fetched as its child.
  XmlNode* root = xml_child(doc, "s");
  std::vector<XmlNode*> services;
  // The text has no blanks between its elements, so the children are just the three services.
  for (XmlNode* e = root->first_child; e != nullptr; e = e->next) services.push_back(e);
  ASSERT_EQ(services.size(), 3u);
  char line[64];
  // The last argument asks for a catalogue. The catalog spelling satisfies it too, as this service
  // has no other.
  EXPECT_EQ(db_service_entry_text(services[0], line, sizeof line, 1), 1);
  EXPECT_STREQ(line, "orders\tOrders");
  // Four characters and the terminator. A cut entry still counts as success, so the result does
  // not tell the caller that text was lost.
  char small[5];
  EXPECT_EQ(db_service_entry_text(services[0], small, sizeof small, 1), 1);
  EXPECT_STREQ(small, "orde");
  // A marker that shows that a refused entry leaves the line unwritten.
  std::strcpy(line, "untouched");
  EXPECT_EQ(db_service_entry_text(services[1], line, sizeof line, 1), 0);  // an empty catalogue
  EXPECT_STREQ(line, "untouched");
  EXPECT_EQ(db_service_entry_text(services[1], line, sizeof line, 0), 1);
  // The tab is written even when there is no description, so a caller can always split the entry
  // at it.
  EXPECT_STREQ(line, "bare\t");
  EXPECT_EQ(db_service_entry_text(services[2], line, sizeof line, 0), 0);  // no name
  // Bounded copies of an element's text: the buffer is emptied when it
  // does not fit or there is no text.
  struct CopyCase {
    const char* element;
    size_t size;
    StatusCode status;
    const char* text;
  };
  // "orders" needs 7 bytes with its terminator, so a size of 6 fails; unlike the entry above, the
  // text is not cut. An element that is present but empty and one that is absent give the same
  // status.
  for (const CopyCase& c : {CopyCase{"name", 7, kStatusOk, "orders"}, CopyCase{"name", 6, kDbStatusTextTooLong, ""},
                            CopyCase{"catalogue", 8, kDbStatusIncludeNoText, ""},
                            CopyCase{"default", 8, kDbStatusIncludeNoText, ""}}) {
    SCOPED_TRACE(c.element);
    std::strcpy(line, "untouched");
    // Only the second service has a catalogue element, an empty one; the first uses the catalog
    // spelling. The comparison goes through std::string to compare the letters, not the addresses.
    XmlNode* holder = c.element == std::string("catalogue") ? services[1] : services[0];
    EXPECT_EQ(xml_child_text_copy(holder, c.element, line, c.size), c.status);
    EXPECT_STREQ(line, c.text);
  }
  // The pointers in services lead into this tree, so it is freed only after their last use.
  xml_free_tree(doc);
}

TEST(DbConfigSettings, TheOptimisationLevelIsADecimalInRangeOrElseTheDefault) {
  struct LevelCase {
    const char* text;
    int32_t level;
  };
  const LevelCase cases[] = {
      {"3", 3},
      {"0", 0},
      {" 6\t", 6},
      {"2147483647", 2147483647},
      {"2147483648", 0},   // one beyond the 32-bit range
      {"4294967299", 0},   // would read as 3 once wrapped
      {"99999999999999999999", 0},
      {"-1", 0},
      {"+5", 0},
      {"5x", 0},
      {"x5", 0},
      {"", 0},
      {"   ", 0},
  };
  // The level is one global of the process, so it is saved here and put back at the end; otherwise
  // the last case's level would carry over into later tests.
  const int32_t saved = sql_optimisation_level;
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(db_optimisation_level(c.text), c.level);
    // The environment's OPTIMIZATION and an INI file's setting read the same.
    {
      EnvVar optimization("OPTIMIZATION", c.text);
      VdbDatabase db{};
      int short_name = 0;
      char permissions[kDbSourcePermissionsWidth + 1] = {};
      // No case expects 1, so this value would show that the setting was ignored. Refused texts
      // have to give 0, not leave the level as it was.
      sql_optimisation_level = 1;
      db_env_settings(&db, &short_name, permissions);
      EXPECT_EQ(sql_optimisation_level, c.level) << "environment";
    }
    const std::string text = std::string("[orders]\nOPTIMIZATION=") + c.text + "\n";
    ConfigReader reader;
    db_reader_init(&reader);
    reader.ini.text = static_cast<char*>(heap_alloc(text.size() + 1));
    std::memcpy(reader.ini.text, text.c_str(), text.size() + 1);
    reader.ini.length = text.size();
    sql_optimisation_level = 1;
    // No database is passed: the level is global, so the setting takes effect without one.
    db_config_ini_find(nullptr, nullptr, "orders", nullptr, &reader);
    // In an INI file a value that begins with a blank or a sign is no
    // setting (it ends the section).
    if (std::isalnum(static_cast<unsigned char>(c.text[0])) != 0) {
      EXPECT_EQ(sql_optimisation_level, c.level) << "INI file";
    }
    db_reader_close(&reader);
  }
  sql_optimisation_level = saved;
}

}  // namespace
}  // namespace vorn
