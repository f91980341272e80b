// Registry helpers in a private platform root: subtree removal (also of the
// deepest tree the registry holds, and of a hive that claims a deeper one),
// removal of empty keys, string values read into bounded buffers, the App
// Paths entry, the documentation key and the registration sandbox.

#include "tools/common/registry/reghelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"
#include "tools/common/registry/sandbox.h"

namespace vorn {
namespace {

using plat::plat_reg_close_key;
using plat::plat_reg_open_key_ex;

// Checks the registry helpers by their effect on the registry. Each test makes its TempDir before
// it touches a key, builds its keys with make or the helpers, runs the helper in question and
// looks at what is left through exists and read_sz. These small functions close the handles they
// open. read_sz returns a marker text instead of an error, so a missing key or value shows up as a
// failed comparison.
bool exists(HKEY root, const char* path) {
  HKEY k = nullptr;
  if (plat_reg_open_key_ex(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  plat_reg_close_key(k);
  return true;
}

void make(HKEY root, const char* path) {
  HKEY k = nullptr;
  // A failed ASSERT leaves this function but not the test that called it; path is printed to tell
  // which key it was.
  ASSERT_EQ(registry_create_key(root, path, &k), 1) << path;
  registry_close_key(k);
}

std::string read_sz(HKEY root, const char* path, const char* name) {
  HKEY k = nullptr;
  if (plat_reg_open_key_ex(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[600] = {};
  // One byte less than the buffer is offered. The buffer starts zeroed, so the text stays
  // terminated even when the stored value has no terminator.
  uint32_t size = sizeof buf - 1;
  uint32_t type = 0;
  const uint32_t r = plat::plat_reg_query_value_ex(k, name, nullptr, &type, buf, &size);
  plat_reg_close_key(k);
  return r == ERROR_SUCCESS && type == REG_SZ ? std::string(buf) : "<no value>";
}

TEST(RegistryDeleteTree, RemovesAWholeSubtreeAndNothingElse) {
  test::TempDir root(true);
  for (const char* p : {"SOFTWARE\\T\\a\\b\\c", "SOFTWARE\\T\\a\\x", "SOFTWARE\\T\\y", "SOFTWARE\\Kept\\z"})
    make(HKEY_LOCAL_MACHINE, p);
  HKEY k = nullptr;
  // A value halfway down the tree shows that keys holding values are removed as well as bare ones.
  ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\a\\b", &k), 1);
  ASSERT_EQ(registry_set_string(k, "v", "text"), ERROR_SUCCESS);
  registry_close_key(k);

  EXPECT_EQ(registry_delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"));
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept\\z"));
  // The second removal finds no key and says so, and the neighbour under SOFTWARE must survive
  // that call too.
  EXPECT_EQ(registry_delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept\\z"));
}

// Each of the 512 removals rewrites the hive: a few seconds.
TEST(LongRegistryDeleteTree, TheDeepestTreeIsRemovedAndADeeperOneRefused) {
  test::TempDir root(true);
  // A chain of 600 levels is refused past the registry's depth bound.
  std::string path = "Deep";
  // "Deep" is the first level and the loop adds 599 more, which makes 600.
  for (int i = 1; i < 600; ++i) path += "\\d";
  HKEY k = nullptr;
  EXPECT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  // The deepest chain it holds is removed whole.
  path.resize(std::string("Deep").size() + 2 * (kRegistryTreeDepthMax - 1));
  // Each further level is the two characters "\d", so the resized path has exactly
  // kRegistryTreeDepthMax levels: with a bound of 512 it is 4 + 2 * 511 = 1026 characters long.
  ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, path.c_str(), &k), 1);
  registry_close_key(k);
  // One level more fails, which proves that the chain just made is the deepest one and not merely
  // a deep one.
  ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, (path + "\\d").c_str(), &k), 0);
  EXPECT_EQ(registry_delete_tree(HKEY_LOCAL_MACHINE, "Deep"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, "Deep"));
}

TEST(RegistryDeleteTree, AHiveClaimingA600LevelTreeIsRefusedWhole) {
  test::TempDir root(true);
  // This key gets a hive file written, so there is text to extend below.
  make(HKEY_LOCAL_MACHINE, "SOFTWARE\\Before");
  const std::string hive = root.file("var/lib/vorn/registry/machine.hive");
  std::string text = test::read_file(hive);
  std::string path = "Deep";
  // The lines are added to the hive text directly, because the registry calls refuse a chain this
  // deep. Round i adds the key that is i + 1 levels deep, so the last line claims 600 levels.
  for (int i = 1; i < 600; ++i) {
    path += "\\d";
    text += "key \"" + path + "\" owner 0\n";
  }
  ASSERT_TRUE(test::write_file(hive, text));
  EXPECT_EQ(registry_delete_tree(HKEY_LOCAL_MACHINE, "Deep"), ERROR_REGISTRY_CORRUPT);
  // SOFTWARE itself is a shallow key that was made properly. It is refused all the same, since the
  // hive is rejected as a whole and not key by key.
  EXPECT_EQ(registry_delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(test::read_file(hive), text) << "nothing is written over a hive that cannot be read";
}

TEST(RegistryDeleteKeyIfEmpty, OnlyAKeyWithoutSubkeysGoes) {
  test::TempDir root(true);
  make(HKEY_LOCAL_MACHINE, "SOFTWARE\\Full\\sub");
  make(HKEY_LOCAL_MACHINE, "SOFTWARE\\Empty");
  // A key with subkeys is left alone and the call still reports ERROR_SUCCESS, so the result does
  // not tell whether the key went; the next check does.
  EXPECT_EQ(registry_delete_key_if_empty(HKEY_LOCAL_MACHINE, "SOFTWARE\\Full"), ERROR_SUCCESS);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Full\\sub"));
  EXPECT_EQ(registry_delete_key_if_empty(HKEY_LOCAL_MACHINE, "SOFTWARE\\Empty"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Empty"));
  EXPECT_EQ(registry_delete_key_if_empty(HKEY_LOCAL_MACHINE, "SOFTWARE\\Empty"), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryStrings, AValueIsReadOnlyWhenItFitsTheBufferWithItsTerminator) {
  test::TempDir root(true);
  // One stored value and what both readers must make of it: bytes are stored exactly as given,
  // buffer is the size told to the reader, ok its result and read the text left in the buffer.
  // With a buffer of 9, "12345678" and its terminator fit, while "123456789" needs 10. Eight
  // unterminated bytes in a buffer of 8 also fail, as the added terminator would be the ninth.
  struct Case {
    const char* label;
    std::string bytes;
    uint32_t type;
    uint32_t buffer;
    int ok;
    std::string read;
  } cases[] = {
      {"terminated", std::string("/opt/vorn/hostconsole\0", 22), REG_SZ, 64, 1, "/opt/vorn/hostconsole"},
      {"exactly filling", std::string("12345678\0", 9), REG_SZ, 9, 1, "12345678"},
      {"one byte too long", std::string("123456789\0", 10), REG_SZ, 9, 0, ""},
      {"unterminated, with room", "abc", REG_SZ, 8, 1, "abc"},
      {"unterminated, filling", "abcdefgh", REG_SZ, 8, 0, ""},
      {"much longer", std::string(5000, 'x'), REG_SZ, 261, 0, ""},
      {"empty", "", REG_SZ, 8, 1, ""},
      {"not REG_SZ", std::string("abc\0", 4), REG_EXPAND_SZ, 8, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HKEY k = nullptr;
    ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\HostConsole", &k), 1);
    // The size is that of bytes alone, so a terminator is stored only in the cases that spell one
    // out.
    ASSERT_EQ(plat::plat_reg_set_value_ex(k, "Path", 0, c.type, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
              ERROR_SUCCESS);
    registry_close_key(k);
    // The same bytes go under the App Paths entry of prog.exe, so that app_path_get is held to the
    // same rules as hostconsole_path_get.
    ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE,
                                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\prog.exe", &k),
              1);
    ASSERT_EQ(plat::plat_reg_set_value_ex(k, "Path", 0, c.type, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
              ERROR_SUCCESS);
    registry_close_key(k);

    // Guard bytes after the buffer show that nothing is written past it.
    std::vector<char> buf(c.buffer + 8, '#');
    uint32_t size = c.buffer;
    EXPECT_EQ(hostconsole_path_get(HKEY_LOCAL_MACHINE, buf.data(), &size), c.ok);
    EXPECT_STREQ(buf.data(), c.read.c_str());
    EXPECT_EQ(std::string(buf.data() + c.buffer, 8), std::string(8, '#'));
    // Refilled so that the second reader cannot pass on text left by the first.
    std::fill(buf.begin(), buf.end(), '#');
    EXPECT_EQ(app_path_get("prog.exe", buf.data(), c.buffer), c.ok);
    EXPECT_STREQ(buf.data(), c.read.c_str());
    EXPECT_EQ(std::string(buf.data() + c.buffer, 8), std::string(8, '#'));
  }
  char buf[16] = "x";
  uint32_t size = sizeof buf;
  // The buffer starts as "x", so the empty text afterwards shows that a failed read clears it.
  EXPECT_EQ(hostconsole_path_get(HKEY_CURRENT_USER, buf, &size), 0) << "no such key";
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(app_path_get("other.exe", buf, sizeof buf), 0);
}

TEST(AppPaths, TheProgramsEntryIsAddedAndRemovedWithItsSubkeys) {
  test::TempDir root(true);
  const std::string self = plat::plat_process_program_path();
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string name = self.substr(self.rfind('/') + 1);
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
  EXPECT_EQ(app_path_add(), 1);
  // The null name reads the default value of the key, which holds the full program path; "Path"
  // holds the folder without its last slash.
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, key.c_str(), nullptr), self);
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, key.c_str(), "Path"), folder);
  char buf[300];
  EXPECT_EQ(app_path_get(name.c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), folder);
  // A subkey makes the entry a tree, so removing the entry must take the subkey along.
  make(HKEY_LOCAL_MACHINE, (key + "\\SupportedProtocols").c_str());
  EXPECT_EQ(app_path_remove(), 1);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, key.c_str()));

  // A named file is taken from the current folder; a path too long for the
  // entry is refused.
  EXPECT_EQ(app_path_add("tool.exe"), 1);
  const std::string tool_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe";
  const std::string tool = read_sz(HKEY_LOCAL_MACHINE, tool_key.c_str(), nullptr);
  // "/tool.exe" is 9 characters long. Cutting them off the full path leaves the folder that "Path"
  // must hold.
  EXPECT_EQ(tool.substr(tool.size() - 9), "/tool.exe");
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, tool_key.c_str(), "Path"), tool.substr(0, tool.size() - 9));
  EXPECT_EQ(app_path_add(("/" + std::string(300, 'p')).c_str()), 0);
}

TEST(DocumentationKey, TheUsersKeyComesBeforeTheMachines) {
  test::TempDir root(true);
  EXPECT_EQ(documentation_subkey_open("Manual"), nullptr) << "neither key exists";
  HKEY machine = documentation_key_create(1);
  ASSERT_NE(machine, nullptr);
  // The path is relative to the open documentation key, so this makes its subkey "Manual".
  make(machine, "Manual");
  ASSERT_EQ(registry_set_string(machine, "where", "machine"), ERROR_SUCCESS);
  registry_close_key(machine);
  HKEY sub = documentation_subkey_open("Manual");
  ASSERT_NE(sub, nullptr);
  registry_close_key(sub);
  // Once the user has a documentation key, the machine's is not looked at.
  HKEY user = documentation_key_create(0);
  ASSERT_NE(user, nullptr);
  registry_close_key(user);
  EXPECT_EQ(documentation_subkey_open("Manual"), nullptr);
  // The machine's key is still there and can be opened when asked for by the argument 1; the
  // user's key only hides it from documentation_subkey_open.
  HKEY opened = documentation_key_open(1, KEY_READ);
  ASSERT_NE(opened, nullptr);
  registry_close_key(opened);
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\Documentation", "where"), "machine");

  // For the machine the predefined key itself comes back and is not closed here. For the user a
  // key is opened, which the caller closes.
  EXPECT_EQ(registry_classes_root(1, KEY_READ), HKEY_CLASSES_ROOT);
  HKEY classes = registry_classes_root(0, KEY_ALL_ACCESS);
  ASSERT_NE(classes, nullptr);
  registry_close_key(classes);
  EXPECT_TRUE(exists(HKEY_CURRENT_USER, "Software\\Classes"));
  EXPECT_EQ(registry_user_or_machine(1), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(registry_user_or_machine(0), HKEY_CURRENT_USER);
}

TEST(RegistrySandbox, TheSixKeysAreRedirectedUnderThePrefixAndRestored) {
  test::TempDir root(true);
  // names and keys run in parallel: entry i of one belongs to entry i of the other.
  const char* names[] = {"HKEY_CLASSES_ROOT",  "HKEY_CURRENT_CONFIG",   "HKEY_CURRENT_USER",
                         "HKEY_LOCAL_MACHINE", "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};
  const HKEY keys[] = {HKEY_CLASSES_ROOT,  HKEY_CURRENT_CONFIG,   HKEY_CURRENT_USER,
                       HKEY_LOCAL_MACHINE, HKEY_PERFORMANCE_DATA, HKEY_USERS};
  ASSERT_EQ(registry_sandbox_redirect("Setup1"), 1);
  for (HKEY k : keys) make(k, "Probe");
  // The redirection must end before the checks. While it holds, HKEY_CURRENT_USER itself leads
  // into the sandbox and the full sandbox path would be looked up in the wrong place.
  ASSERT_EQ(registry_sandbox_restore(), 1);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string redirected = std::string("SOFTWARE\\Wendmoor\\setup\\sandbox\\Setup1\\") + names[i] + "\\Probe";
    EXPECT_TRUE(exists(HKEY_CURRENT_USER, redirected.c_str()));
    // The real key must not have received the probe.
    EXPECT_FALSE(exists(keys[i], "Probe"));
  }
}

}  // namespace
}  // namespace vorn
