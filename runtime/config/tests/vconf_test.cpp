/*
 * Checks how a vconf document is located, loaded and applied to the process environment, and ends
 * with small checks of path and number helpers. The fixture writes documents under a private root;
 * a test then parses text into a tree, applies its environment node, and reads the outcome back
 * from real environment variables and the report. Two pieces of state outlive a single call: those
 * variables and the remembered document location. Tests that need a fresh search must therefore
 * call vconf_forget_location first, while others leave the location in place on purpose to show
 * that it sticks.
 */
#include "runtime/config/vconf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry/plat_registry.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/config/tests/xml_tree_util.h"
#include "runtime/files/fileutil.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::Tree;

Tree parse(const std::string& text) { return test::parse_document(text); }
std::string env(const char* name) { return test::env_or_unset(name); }

// A private root holding the documents; paths in them are root-relative.
class VconfTest : public ::testing::Test {
 protected:
  // The remembered location outlives a fixture object, so it is dropped on both sides of a test;
  // otherwise a path found under an earlier root would answer the next lookup.
  void SetUp() override { vconf_forget_location(); }
  void TearDown() override { vconf_forget_location(); }
  void put(const std::string& rel, const std::string& text) {
    // Folders come first because writing the file needs its parent to exist. The ASSERT below
    // leaves put alone, not the calling test, so a failed write marks the test failed but lets it
    // run on.
    std::filesystem::create_directories(std::filesystem::path(root_.file(rel)).parent_path());
    ASSERT_TRUE(test::write_file(root_.file(rel), text));
  }
  // Applies the first environment of the document text.
  StatusCode apply(const std::string& text, ConfigReport* report) {
    Tree doc = parse(text);
    XmlNode* envel = nullptr;
    // Depth -1 ties the search to no fixed level; in envdoc the environment sits two levels below
    // the document node, and c.xml puts it one deeper.
    EXPECT_EQ(xml_find_element(doc.get(), &envel, "environment", nullptr, -1), 0u);
    return vconf_apply_environment(doc.get(), nullptr, envel, report);
  }
  // Name, value and type are pasted in unescaped, so callers must pass text that is already valid
  // XML. A null type leaves the type element out altogether.
  static std::string variable(const char* name, const char* value, const char* type = nullptr) {
    std::string v = std::string("<variable><name>") + name + "</name><value>" + value + "</value>";
    if (type != nullptr) v += std::string("<type>") + type + "</type>";
    return v + "</variable>";
  }
  static std::string envdoc(const std::string& body) { return "<vconf><environment>" + body + "</environment></vconf>"; }

  test::TempDir root_{true};
  // A null value starts the variable out unset, so one inherited from the shell can't satisfy or
  // spoil an expectation.
  EnvVar a_{"VC_A", nullptr}, b_{"VC_B", nullptr}, c_{"VC_C", nullptr}, d_{"VC_D", nullptr};
  // The lookup reads this variable and loading a document writes it, so it too has to start out
  // unset.
  EnvVar sources_{"VORN_SOURCES", nullptr};
};

// The files form a chain (b.xml pulls in c.xml) and a ring (loop1.xml and loop2.xml include each
// other). In the first case b.xml sets VC_B, c.xml sets VC_C to "from-c", and the later variable
// in the main document overwrites that with "last", which proves document order.
TEST_F(VconfTest, IncludesPresentMissingNestedAndCyclic) {
  put("inc/b.xml", envdoc(variable("VC_B", "from-b") + "<include>/inc/c.xml</include>"));
  put("inc/c.xml", "<vconf><x><environment>" + variable("VC_C", "from-c") + "</environment></x></vconf>");
  put("inc/loop1.xml", envdoc("<include>/inc/loop2.xml</include>"));
  put("inc/loop2.xml", envdoc(variable("VC_D", "in-loop") + "<include>/inc/loop1.xml</include>"));
  put("inc/vars.txt", "B  \"VC_D\"  \"text value\"\n");

  struct Case {
    const char* label;
    std::string body;
    StatusCode status;
    const char* message;
    const char* a;
    const char* b;
    const char* c;
    const char* d;
  };
  // A failing case still expects what was set before the failure, since nothing is rolled back:
  // the cycle runs loop1, loop2, sets VC_D to "in-loop", and stops at the second loop1. A missing
  // try_include returns 0 but still leaves its message in the report. The number in that message
  // is 3 for the .xml files and 4 for the .txt files.
  const Case cases[] = {
      {"nested includes set their variables in order",
       variable("VC_A", "1") + "<include>/inc/b.xml</include>" + variable("VC_C", "last"), 0, "", "1", "from-b",
       "last", "<unset>"},
      {"a missing try_include of an xml file is no error",
       "<try_include>/inc/none.xml</try_include>" + variable("VC_A", "2"), 0,
       "Failed to open include file 3 '/inc/none.xml'", "2", "<unset>", "<unset>",
       "<unset>"},
      {"a missing try_include of a text file is no error",
       "<try_include>/inc/none.txt</try_include>" + variable("VC_A", "3"), 0,
       "Failed to open include file 4 '/inc/none.txt'", "3", "<unset>", "<unset>",
       "<unset>"},
      {"try_include of a text file reads variable lines", "<try_include>/inc/vars.txt</try_include>", 0, "",
       "<unset>", "<unset>", "<unset>", "text value"},
      {"a missing include stops the environment", variable("VC_A", "4") + "<include>/inc/none.xml</include>" +
       variable("VC_B", "never"), 0x00080025, "Failed to open include file 3 '/inc/none.xml'", "4", "<unset>",
       "<unset>", "<unset>"},
      {"a missing get_include stops the environment", "<get_include>/inc/none.txt</get_include>",
       0x00080025, "Failed to open include file 4 '/inc/none.txt'", "<unset>", "<unset>", "<unset>", "<unset>"},
      {"an include cycle is detected", "<include>/inc/loop1.xml</include>", kVconfIncludedTwice,
       "Include file '/inc/loop1.xml' has been included more than once.", "<unset>", "<unset>", "<unset>",
       "in-loop"},
      {"one file included twice at top level", "<include>/inc/c.xml</include><include>/inc/c.xml</include>",
       kVconfIncludedTwice, "Include file '/inc/c.xml' has been included more than once.", "<unset>", "<unset>",
       "from-c", "<unset>"},
      {"a variable without value", "<variable><name>VC_A</name></variable>", kVconfNoValue, "", "<unset>",
       "<unset>", "<unset>", "<unset>"},
      {"type selects the variables of this system",
       variable("VC_A", "u", "Unix") + variable("VC_B", "w", "WINDOWS") + variable("VC_C", "b", "both"), 0, "",
       "<unset>", "w", "b", "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Variables set by one case would survive into the next, so a null value removes them before
    // the document is applied.
    for (const char* n : {"VC_A", "VC_B", "VC_C", "VC_D"}) env_put(n, std::strlen(n), nullptr, 0);
    // A zeroed report per case keeps an old message from showing up where an empty one is
    // expected.
    ConfigReport report{};
    EXPECT_EQ(apply(envdoc(c.body), &report), c.status);
    EXPECT_STREQ(report.message, c.message);
    EXPECT_EQ(env("VC_A"), c.a);
    EXPECT_EQ(env("VC_B"), c.b);
    EXPECT_EQ(env("VC_C"), c.c);
    EXPECT_EQ(env("VC_D"), c.d);
  }
}

// Lines may end in CR LF, LF or CR, and blank ones are harmless. Lines starting with B or N set
// their variable, with or without blanks before the name; U and X lines are passed over, so VC_A
// stays unset. A value without its closing quote is dropped and doesn't run on into the next line.
// None of the skipped lines turns the status into an error.
TEST_F(VconfTest, TextIncludeLineRule) {
  put("t.txt",
      "U \"VC_A\" \"1\"\r\n"
      "B\"VC_B\" \"1\"\n\n"
      "N  \"VC_C\"  \"2 3\"\r\r"
      "B \"VC_D\" \"no end\n"
      "X \"VC_A\" \"x\"\n");
  ConfigReport report{};
  EXPECT_EQ(vconf_text_include(nullptr, nullptr, 6, "/t.txt", 0, &report), 0u);
  EXPECT_EQ(env("VC_A"), "<unset>");
  EXPECT_EQ(env("VC_B"), "1");
  EXPECT_EQ(env("VC_C"), "2 3");
  EXPECT_EQ(env("VC_D"), "<unset>");
}

TEST_F(VconfTest, VariablesExpandReferencesAndNotifyTheReport) {
  // The callback is a lambda without captures, so it can reach only a static string; that string
  // outlives the test body and must be emptied in case the test is repeated.
  static std::string seen;
  seen.clear();
  ConfigReport report{};
  report.notify = [](const char* text) -> const char* {
    seen += std::string(text) + ";";
    return text;
  };
  // VC_A has to be set before VC_B is expanded: "${VC_A}/y" becomes "x/y", and the callback
  // receives the expanded text.
  EXPECT_EQ(apply(envdoc(variable("VC_A", "x") + variable("VC_B", "${VC_A}/y")), &report), 0u);
  EXPECT_EQ(env("VC_B"), "x/y");
  EXPECT_EQ(seen, "VC_A=x;VC_B=x/y;");
}

TEST_F(VconfTest, LocateOrderAndCache) {
  put("a/vconf.xml", "<vconf/>");
  put("b/vconf.xml", "<vconf/>");
  put("src/sources", "x");
  put("s/vconf.xml", "<vconf/>");
  char buf[260];
  {
    // The variable is gone at the end of this block, so the same answer afterwards can come only
    // from the remembered location.
    EnvVar s("VORN_SOURCES", "/s/vconf.xml");
    EXPECT_EQ(vconf_locate(buf, sizeof buf, "/a/db.cfg", 0), 1);
    EXPECT_STREQ(buf, "/s/vconf.xml");
  }
  // VORN_SOURCES' file stays remembered.
  EXPECT_EQ(vconf_locate(buf, sizeof buf, "/a/db.cfg", 0), 1);
  EXPECT_STREQ(buf, "/s/vconf.xml");

  vconf_forget_location();
  // The first reference fixes the location even when nothing is there.
  EXPECT_EQ(vconf_locate(buf, sizeof buf, "/none/db.cfg", 0), 0);
  // /b/vconf.xml does exist, yet the answer stays the missing /none/vconf.xml, because a failed
  // lookup is remembered as well.
  EXPECT_EQ(vconf_locate(buf, sizeof buf, "/b/x.cfg", 0), 0);
  EXPECT_STREQ(buf, "/none/vconf.xml");

  // The extended search: registry, then sources.txt, then sources.
  vconf_forget_location();
  EXPECT_EQ(vconf_locate(buf, sizeof buf, "/src/db.cfg", 1), 1);
  EXPECT_STREQ(buf, "/src/sources");
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, "Software\\Wendmoor\\VISAM", 0, KEY_ALL_ACCESS,
                                         nullptr, &key, nullptr),
            0u);
  const char value[] = "/a/vconf.xml";
  // The size counts the terminating zero, which belongs to the stored data of a REG_SZ value.
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "Sources", 0, REG_SZ, value, sizeof value), 0u);
  plat::plat_reg_close_key(key);
  // Nothing was forgotten since the last lookup, so the new registry value overrides the sources
  // file found a moment ago.
  EXPECT_EQ(vconf_locate(buf, sizeof buf, "/src/db.cfg", 1), 1);
  EXPECT_STREQ(buf, "/a/vconf.xml");
}

TEST_F(VconfTest, LoadingADocumentByAbsolutePathRemembersIt) {
  put("cfg/vconf.xml", "<vconf/>");
  char* text = nullptr;
  ASSERT_EQ(load_text_file("/cfg/vconf.xml", &text, 0), 0u);
  heap_free(text);
  EXPECT_EQ(env("VORN_SOURCES"), "/cfg/vconf.xml");
  char buf[260];
  // With a null reference there is no folder to search, so the path must come from the load above.
  EXPECT_EQ(vconf_locate(buf, sizeof buf, nullptr, 0), 1);
  EXPECT_STREQ(buf, "/cfg/vconf.xml");
}

TEST_F(VconfTest, LoadFileFindsTheDocumentNextToTheReference) {
  put("db/vconf.xml", "<vconf><serial>3</serial></vconf>");
  XmlNode* doc = nullptr;
  int32_t size = 0;
  ConfigReport report{};
  ASSERT_EQ(xml_load_file(&doc, "/db/x.cfg", &size, &report), 0u) << report.message;
  Tree owned(doc);
  // The size is the length of the document in bytes: 7 + 8 + 1 + 9 + 8 = 33.
  EXPECT_EQ(size, 33);
  int32_t serial = 0;
  EXPECT_EQ(vconf_serial(xml_child(doc, "vconf"), &serial), 0u);
  EXPECT_EQ(serial, 3);

  // Without this the lookup would return the remembered /db/vconf.xml and the load would succeed.
  vconf_forget_location();
  EXPECT_EQ(xml_load_file(&doc, "/none/x.cfg", &size, &report), kXmlConfigNotFound);
  // A failed load sets the pointer to null; the first tree is still held by owned, so nothing is
  // lost.
  EXPECT_EQ(doc, nullptr);
  EXPECT_STREQ(report.message, "Configuration file /none/vconf.xml not found");
}

TEST_F(VconfTest, SerialIsReadAndIncremented) {
  for (auto [before, after] : {std::pair{"9", "10"}, std::pair{"99", "100"}, std::pair{"-1", "0"}}) {
    Tree doc = parse(std::string("<vconf><serial>") + before + "</serial></vconf>");
    XmlNode* vconf = doc->first_child;
    int32_t v = 0;
    EXPECT_EQ(vconf_serial(vconf, &v), 0u);
    EXPECT_EQ(v, std::atoi(before));
    // A null result pointer switches from reading to counting: the serial text in the tree is
    // replaced by its successor, which may be longer ("99" to "100").
    EXPECT_EQ(vconf_serial(vconf, nullptr), 0u);
    XmlNode* serial = xml_child(vconf, "serial");
    EXPECT_EQ(std::string(serial->text, serial->text_length), after);
  }
  Tree none = parse("<vconf/>");
  EXPECT_EQ(vconf_serial(none->first_child, nullptr), kXmlNotFound);
}

TEST_F(VconfTest, ASerialBeyondThirtyTwoBitsIsRefusedNotWrapped) {
  // The first two values lie just outside the 32-bit range, the third is the largest 64-bit
  // number, and the last overflows even that. Both reading and counting must refuse them and leave
  // the text as it was.
  for (const char* text : {"2147483648", "-2147483649", "9223372036854775807", "99999999999999999999"}) {
    Tree doc = parse(std::string("<vconf><serial>") + text + "</serial></vconf>");
    int32_t v = 7;
    EXPECT_EQ(vconf_serial(doc->first_child, &v), kVconfNoValue) << text;
    EXPECT_EQ(vconf_serial(doc->first_child, nullptr), kVconfNoValue) << text;
    XmlNode* serial = xml_child(doc->first_child, "serial");
    EXPECT_EQ(std::string(serial->text, serial->text_length), text);
  }
  // The largest counter reads, but is not counted past.
  Tree doc = parse("<vconf><serial>2147483647</serial></vconf>");
  int32_t v = 0;
  EXPECT_EQ(vconf_serial(doc->first_child, &v), 0u);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(vconf_serial(doc->first_child, nullptr), kVconfNoValue);
}

TEST(ModuleDir, FolderWithItsTrailingSeparator) {
  char* dir = module_dir(nullptr);
  ASSERT_NE(dir, nullptr);
  // Copied and freed at once, so a failing ASSERT further down can't leak the buffer.
  const std::string d = dir;
  heap_free(dir);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '/');
  EXPECT_TRUE(path_is_absolute(d.c_str()));
  char* p = path_dir("/a/b/c.txt");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/a/b/");
  heap_free(p);
}

// The room includes the terminating zero: "-5" needs 3, and with 2 the result is length 0 and an
// empty string, not a cut number. INT32_MIN is tried because its magnitude doesn't fit a positive
// 32-bit integer.
TEST(IntToText, SignDigitsAndRoom) {
  char buf[16];
  EXPECT_EQ(int_to_text(buf, 3, -5, 10), 2u);
  EXPECT_STREQ(buf, "-5");
  EXPECT_EQ(int_to_text(buf, 2, -5, 10), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(int64_to_text(buf, sizeof buf, 255, 2), 8u);
  EXPECT_STREQ(buf, "11111111");
  EXPECT_EQ(int_to_text(buf, sizeof buf, INT32_MIN, 10), 11u);
  EXPECT_STREQ(buf, "-2147483648");
}

}  // namespace
}  // namespace vorn
