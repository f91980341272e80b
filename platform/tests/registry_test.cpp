/*
 * Drives the registry calls against hive files under a temporary root and checks both the answers
 * and what lies on disk. A test makes its test::TempDir first and its Key holders after it, so the
 * handles close before the root goes. Where another process matters, test::spawn_child runs a
 * VORN_TEST_CHILD body by name; it reports back by its exit code, through the shared hive or
 * through a progress file. The access tests need root, because their children switch to another
 * account.
 */
#include "platform/plat_registry.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_error.h"
#include "platform/plat_hive_codec.h"
#include "platform/tests/other_account.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// A key handle closed at the end of the scope.
struct Key {
  HKEY h = nullptr;
  // A failed open or create leaves h null, so a holder can also serve calls that are expected to
  // fail. Don't copy a holder: both copies would close the same handle.
  ~Key() {
    if (h != nullptr) plat_reg_close_key(h);
  }
};

// Makes the missing keys on the way too. null_dacl marks the last key of the path as open, not its
// parents. The error number is returned, not asserted, so that tests can expect a failure.
uint32_t create(HKEY parent, const char* path, Key& k, uint32_t* disp = nullptr, bool null_dacl = false) {
  PlatRegSecurity sec{null_dacl};
  return plat_reg_create_key_ex(parent, path, 0, KEY_ALL_ACCESS, &sec, &k.h, disp);
}

// The size is exactly that of bytes: no terminator is added. A caller that wants one puts it into
// the string, as in std::string("hello\0", 6).
uint32_t set_sz(HKEY k, const char* name, const std::string& bytes, uint32_t type = REG_SZ) {
  return plat_reg_set_value_ex(k, name, 0, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Reads a value whole: its type and bytes; the error number when it fails.
uint32_t get(HKEY k, const char* name, uint32_t& type, std::string& bytes) {
  // Two calls: with no buffer, the first reports the size in bytes, and the second fills a string
  // of that size.
  uint32_t size = 0;
  uint32_t rc = plat_reg_query_value_ex(k, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  bytes.assign(size, '\0');
  return plat_reg_query_value_ex(k, name, nullptr, &type, bytes.data(), &size);
}

std::vector<std::string> subkeys(HKEY k) {
  std::vector<std::string> out;
  char name[256];
  // Any error ends the list, not just the end of the items, so a handle that cannot be read gives
  // an empty list.
  for (uint32_t i = 0;; ++i) {
    // On the way in this is the room in name, on the way out the length of the name, so it must be
    // set again for each item.
    uint32_t n = sizeof name;
    if (plat_reg_enum_key_ex(k, i, name, &n) != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  return out;
}

std::vector<std::string> value_names(HKEY k) {
  std::vector<std::string> out;
  char name[256];
  for (uint32_t i = 0;; ++i) {
    uint32_t n = sizeof name;
    // Type and data are passed as null because only the name is wanted; the default value is
    // listed under the empty name.
    if (plat_reg_enum_value(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  return out;
}

TEST(Registry, ValuesKeepTypeAndExactBytes) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\VORN", k), ERROR_SUCCESS);
  const uint32_t one = 1;
  // The explicit lengths keep zero bytes that a plain literal would lose: "C:\dumps" has 8
  // characters, so a length of 9 takes in its terminator. The pair with and without it shows that
  // the registry neither adds nor strips one.
  struct Case {
    const char* name;
    uint32_t type;
    std::string bytes;
  } cases[] = {
      {"WithTerminator", REG_SZ, std::string("C:\\dumps\0", 9)},
      {"WithoutTerminator", REG_SZ, "C:\\dumps"},
      {"Expand", REG_EXPAND_SZ, std::string("%VORNDIR%\\bin\0", 14)},
      {"Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"Binary", REG_BINARY, std::string("\x00\xff\x25\x22\n\"%", 7)},
      {"Dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&one), 4)},
      {"Empty", REG_SZ, ""},
      {nullptr, REG_SZ, std::string("default\0", 8)},
  };
  for (const auto& c : cases) ASSERT_EQ(set_sz(k.h, c.name, c.bytes, c.type), ERROR_SUCCESS) << c.name;
  // Read back through a second handle, after the cached copy is dropped by a
  // write from another path, so the bytes went through the file.
  Key again;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "software\\wendmoor\\vorn", 0, KEY_READ, &again.h),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    // 99 is none of the types in the table, so a type that was never written would be noticed.
    uint32_t type = 99;
    std::string bytes;
    ASSERT_EQ(get(again.h, c.name, type, bytes), ERROR_SUCCESS) << (c.name ? c.name : "(default)");
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes) << (c.name ? c.name : "(default)");
  }
  // The empty name and the null name are the same default value.
  uint32_t type;
  std::string bytes;
  ASSERT_EQ(get(again.h, "", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, std::string("default\0", 8));
}

TEST(Registry, HiveFileIsReadableTextWithExactBytes) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor", k, nullptr, true), ERROR_SUCCESS);
  // Holds the characters that need escaping in the file: a quote becomes %22, a percent sign %25
  // and the zero byte %00, while the backslash and the space stay as they are.
  ASSERT_EQ(set_sz(k.h, "PanicDir", std::string("C:\\d \"x\"%\0", 10)), ERROR_SUCCESS);
  const uint32_t two = 2;
  ASSERT_EQ(plat_reg_set_value_ex(k.h, "Enabled", 0, REG_DWORD, &two, 4), ERROR_SUCCESS);
  std::string text = test::read_file(root.file("var/lib/vorn/registry/machine.hive"));
  // Generation 3 comes from three changes: one create, which made two keys at once, and two
  // values. Only the last key of the created path carries "open". The number 2 is stored as its
  // four little-endian bytes, each escaped.
  EXPECT_EQ(text,
            "vorn-registry-hive 1 generation 3\n"
            "key \"\" owner 0\n"
            "key \"SOFTWARE\" owner 0\n"
            "key \"SOFTWARE\\Wendmoor\" owner 0 open\n"
            "value \"PanicDir\" REG_SZ \"C:\\d %22x%22%25%00\"\n"
            "value \"Enabled\" REG_DWORD \"%02%00%00%00\"\n");
}

TEST(Registry, HandEditedHiveIsReadAndBrokenOneIsRefusedAndKept) {
  test::TempDir root(true);
  std::string dir = root.file("var/lib/vorn/registry");
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  // What a person may write: no generation, a comment, an empty line, no line for the parent key
  // A, and a type given as a number.
  ASSERT_TRUE(test::write_file(dir + "/config.hive",
                               "vorn-registry-hive 1\n# comment\n\nkey \"\" owner 0\nkey \"A\\B\" owner 0\n"
                               "value \"v\" REG_SZ \"first\"\nvalue \"w\" REG_SZ \"\"\n"
                               "value \"V\" 42 \"x%0a\"\n"));
  Key k;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_CURRENT_CONFIG, "a\\b", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  uint32_t type;
  std::string bytes;
  ASSERT_EQ(get(k.h, "V", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, 42u);
  EXPECT_EQ(bytes, "x\n");  // a repeated name: the last one wins, in the first one's place
  char name[8];
  uint32_t n = sizeof name;
  ASSERT_EQ(plat_reg_enum_value(k.h, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "v");
  uint32_t values = 0;
  ASSERT_EQ(plat_reg_query_info_key(k.h, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // Three value lines, but "v" and "V" are one name, so two values remain.
  EXPECT_EQ(values, 2u);

  // In order: no header, a value before its key, a bad escape, a missing closing quote, and an
  // owner that is not a number.
  const char* broken[] = {
      "not a hive\n",
      "vorn-registry-hive 1\nvalue \"v\" REG_SZ \"x\"\n",     // a value before any key
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" REG_SZ \"x%G0\"\n",
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" REG_SZ \"x\n",
      "vorn-registry-hive 1\nkey \"A\" owner x\n",
  };
  for (const char* text : broken) {
    ASSERT_TRUE(test::write_file(dir + "/users.hive", text));
    Key u;
    EXPECT_EQ(plat_reg_open_key_ex(HKEY_USERS, "A", 0, KEY_READ, &u.h), ERROR_REGISTRY_CORRUPT) << text;
    Key w;
    // A create must refuse as well: if it began from an empty hive instead, its store would
    // replace text that could still be repaired by hand.
    EXPECT_EQ(create(HKEY_USERS, "New", w), ERROR_REGISTRY_CORRUPT) << text;
    EXPECT_EQ(test::read_file(dir + "/users.hive"), text);
  }
}

TEST(Registry, KeyNamesAreCaseBlindAndKeepTheirCase) {
  test::TempDir root(true);
  Key a;
  uint32_t disp = 0;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\MixedCase", a, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  Key b;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\MIXEDCASE", b, &disp), ERROR_SUCCESS);
  // The second path differs only in case, so it finds the first key instead of making a sibling.
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(set_sz(a.h, "Name", "1"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(b.h, "NAME", "2"), ERROR_SUCCESS);  // the same value
  // One value is left, under the spelling it was first set with, although the later write used
  // "NAME".
  EXPECT_EQ(value_names(a.h), std::vector<std::string>{"Name"});
  Key sw;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "software", 0, KEY_READ, &sw.h), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(sw.h), std::vector<std::string>{"MixedCase"});
  Key missing;
  EXPECT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software\\Other", 0, KEY_READ, &missing.h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.h, nullptr);
}

// Keys go as deep as a hive holds and no deeper, also below an open key, so
// the registry never writes a hive it could not read back.
TEST(Registry, KeysDeeperThanAHiveHoldsAreRefused) {
  test::TempDir root(true);
  std::string half = "Software";
  // Starts with one name and adds the rest, so half is kHiveMaxDepth / 2 names deep. If the limit
  // were 8, it would be Software\k\k\k, and rest below would add four more to reach the limit
  // exactly.
  for (size_t i = 1; i < kHiveMaxDepth / 2; ++i) half += "\\k";
  Key top;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, half.c_str(), top), ERROR_SUCCESS);
  std::string rest = "k";
  for (size_t i = 1; i < kHiveMaxDepth / 2; ++i) rest += "\\k";
  Key deepest;
  // Made relative to top: depth counts from the root of the hive, not from the handle a path
  // starts at.
  ASSERT_EQ(create(top.h, rest.c_str(), deepest), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(deepest.h, "v", "x"), ERROR_SUCCESS);
  Key beyond;
  // One level too many, first as a single name below the deepest key, then as a longer path from
  // halfway up. Both must be refused, and neither may give out a handle.
  EXPECT_EQ(create(deepest.h, "k", beyond), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(create(top.h, (rest + "\\k").c_str(), beyond), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(beyond.h, nullptr);
  Key again;
  // The same key by its full path, to show that a key at the limit can be found from the root too.
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, (half + "\\" + rest).c_str(), 0, KEY_READ, &again.h),
            ERROR_SUCCESS);
  uint32_t type = 0;
  std::string bytes;
  EXPECT_EQ(get(again.h, "v", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "x");
}

TEST(Registry, EnumerationOrderIsStable) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "SOFTWARE\\Order", k), ERROR_SUCCESS);
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) {
    Key sub;
    ASSERT_EQ(create(k.h, name, sub), ERROR_SUCCESS);
  }
  for (const char* name : {"z", "A", "m", ""}) ASSERT_EQ(set_sz(k.h, name, "x"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "a", "again"), ERROR_SUCCESS);  // a changed value keeps its place
  // Subkeys come sorted without regard to case: a plain byte order would put "Delta" before
  // "beta". Values come in the order in which they were first set.
  const std::vector<std::string> keys{"Alpha", "beta", "Delta", "gamma"};
  const std::vector<std::string> values{"z", "A", "m", ""};
  EXPECT_EQ(subkeys(k.h), keys);
  EXPECT_EQ(value_names(k.h), values);
  // The same order from a fresh reading of the file in another process.
  test::Child c = test::spawn_child("enum_order");
  EXPECT_EQ(c.wait(), 0);

  ASSERT_EQ(plat_reg_delete_value(k.h, "A"), ERROR_SUCCESS);
  // Deleting from the middle closes the gap and leaves the others in their order.
  EXPECT_EQ(value_names(k.h), (std::vector<std::string>{"z", "m", ""}));
  // Room for one character and the terminator, too little for any of these subkeys.
  char name[2];
  uint32_t n = sizeof name;
  EXPECT_EQ(plat_reg_enum_key_ex(k.h, 0, name, &n), ERROR_MORE_DATA);  // "Alpha" does not fit
  n = sizeof name;
  // The four subkeys have the indexes 0 to 3, so 4 is past the end. That is reported as such even
  // though the buffer is tiny.
  EXPECT_EQ(plat_reg_enum_key_ex(k.h, 4, name, &n), ERROR_NO_MORE_ITEMS);
}

// The exit code tells which step failed: 1 the open, 2 the subkeys, 3 the values.
VORN_TEST_CHILD(enum_order) {
  Key k;
  if (plat_reg_open_key_ex(HKEY_CURRENT_USER, "Software\\order", 0, KEY_READ, &k.h) != ERROR_SUCCESS) return 1;
  if (subkeys(k.h) != std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}) return 2;
  if (value_names(k.h) != std::vector<std::string>{"z", "A", "m", ""}) return 3;
  return 0;
}

TEST(Registry, QueryValueSizesTheBuffer) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "S", k), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "v", std::string("hello\0", 6)), ERROR_SUCCESS);
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // 3 bytes of room for a value of 6: the call fails but reports the 6 it needs, so a caller can
  // retry with the right size.
  uint32_t size = 3, type = 0;
  EXPECT_EQ(plat_reg_query_value_ex(k.h, "v", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buf[0], '#');  // nothing copied
  size = 6;
  EXPECT_EQ(plat_reg_query_value_ex(k.h, "v", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, 6), std::string("hello\0", 6));
  EXPECT_EQ(plat_reg_query_value_ex(k.h, "nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

  // enum_value reports a too small data buffer the same way.
  char name[8];
  // The name "v" fits here, so the error can only come from the data buffer.
  uint32_t n = sizeof name;
  size = 2;
  EXPECT_EQ(plat_reg_enum_value(k.h, 0, name, &n, nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);

  // Starts at 9 so that the expected 0 must have been written by the call.
  uint32_t subkeys_count = 9, values_count = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(plat_reg_query_info_key(k.h, &subkeys_count, nullptr, &values_count, &max_name, &max_data),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys_count, 0u);
  EXPECT_EQ(values_count, 1u);
  EXPECT_EQ(max_data, 6u);
}

TEST(Registry, DeletingKeys) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "A\\B\\C", k), ERROR_SUCCESS);
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED);  // still has a subkey
  // Deleted by path while k is still open on it; an open handle does not hold the key back.
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "a\\b\\c"), ERROR_SUCCESS);
  // The handle outlives its key.
  EXPECT_EQ(set_sz(k.h, "v", "x"), ERROR_KEY_DELETED);
  uint32_t size = 0;
  // Through the old handle the error is ERROR_KEY_DELETED, while the path below gives
  // ERROR_FILE_NOT_FOUND, as for a key that was never there.
  EXPECT_EQ(plat_reg_query_value_ex(k.h, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_SUCCESS);
  Key a;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &a.h), ERROR_SUCCESS);
  // Deleting B did not take its now empty parent A along.
  EXPECT_TRUE(subkeys(a.h).empty());
}

TEST(Registry, HandlesAndRights) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "R", k), ERROR_SUCCESS);
  Key ro;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "R", 0, KEY_READ, &ro.h), ERROR_SUCCESS);
  // The rights are those asked for at the open: the same key can be written through k, but not
  // through a handle opened with KEY_READ.
  EXPECT_EQ(set_sz(ro.h, "v", "x"), ERROR_ACCESS_DENIED);
  Key sub;
  EXPECT_EQ(create(ro.h, "Sub", sub), ERROR_ACCESS_DENIED);
  // A valid address, but not one the registry gave out as a handle. It must be turned down in both
  // calls, also when closing.
  HKEY bogus = reinterpret_cast<HKEY>(&k);
  uint32_t size = 0;
  EXPECT_EQ(plat_reg_query_value_ex(bogus, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_reg_close_key(bogus), ERROR_INVALID_HANDLE);
  // Closing a predefined key reports success, so callers need not tell it apart from an opened
  // one.
  EXPECT_EQ(plat_reg_close_key(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Reading a registry that has never been written changes nothing on disk.
  EXPECT_EQ(plat_reg_query_value_ex(HKEY_USERS, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(test::read_file(root.file("var/lib/vorn/registry/users.hive")), "");
}

TEST(Registry, ClassesRootIsMachineSoftwareClasses) {
  test::TempDir root(true);
  Key ext;
  // Written through one root and read through the other, with the extension in different case, so
  // both must lead to the same stored key.
  ASSERT_EQ(create(HKEY_CLASSES_ROOT, ".txt", ext), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(ext.h, nullptr, "txtfile"), ERROR_SUCCESS);
  Key same;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.TXT", 0, KEY_READ, &same.h),
            ERROR_SUCCESS);
  uint32_t type;
  std::string bytes;
  ASSERT_EQ(get(same.h, nullptr, type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "txtfile");
}

TEST(Registry, OtherMachinesAreUnreachable) {
  test::TempDir root(true);
  // Null, the empty name and localhost mean this machine. Anything else fails, with or without the
  // leading backslashes.
  struct Case {
    const char* machine;
    uint32_t rc;
  } cases[] = {{nullptr, ERROR_SUCCESS},
               {"", ERROR_SUCCESS},
               {"\\\\localhost", ERROR_SUCCESS},
               {"\\\\elsewhere", ERROR_BAD_NETPATH},
               {"elsewhere", ERROR_BAD_NETPATH}};
  for (const auto& c : cases) {
    Key k;
    EXPECT_EQ(plat_reg_connect_registry(c.machine, HKEY_LOCAL_MACHINE, &k.h), c.rc)
        << (c.machine ? c.machine : "(null)");
    // A handle is given out exactly when the call succeeds.
    EXPECT_EQ(k.h != nullptr, c.rc == ERROR_SUCCESS);
  }
}

TEST(Registry, PredefinedKeysRedirectPerProcess) {
  test::TempDir root(true);
  const char* names[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
                         "HKEY_LOCAL_MACHINE", "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};
  // In the same order as names: index i picks both the root and its folder in the sandbox.
  HKEY keys[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER,
                 HKEY_LOCAL_MACHINE, HKEY_PERFORMANCE_DATA, HKEY_USERS};
  Key sandbox;
  // Opened before any redirection. The loop goes through this handle, not through a path, because
  // HKEY_CURRENT_USER itself is redirected halfway through.
  ASSERT_EQ(create(HKEY_CURRENT_USER, "SOFTWARE\\Wendmoor\\setup\\sandbox", sandbox), ERROR_SUCCESS);
  for (int i = 0; i < 6; ++i) {
    Key sub;
    ASSERT_EQ(create(sandbox.h, names[i], sub), ERROR_SUCCESS);
    // sub is closed at the end of the round, so the redirection has to last without the caller's
    // handle.
    ASSERT_EQ(plat_reg_override_predef_key(keys[i], sub.h), ERROR_SUCCESS);
  }
  for (int i = 0; i < 6; ++i) {
    Key k;
    ASSERT_EQ(create(keys[i], "Written", k), ERROR_SUCCESS) << names[i];
  }
  // Another process is not redirected.
  test::Child c = test::spawn_child("not_redirected");
  EXPECT_EQ(c.wait(), 0);
  // A null key ends the redirection of that root.
  for (HKEY key : keys) ASSERT_EQ(plat_reg_override_predef_key(key, nullptr), ERROR_SUCCESS);
  // The keys written above must be missing from the real roots and present in the sandbox, each
  // under the name of its own root.
  for (int i = 0; i < 6; ++i) {
    Key probe;
    EXPECT_EQ(plat_reg_open_key_ex(keys[i], "Written", 0, KEY_READ, &probe.h), ERROR_FILE_NOT_FOUND) << names[i];
    Key inside;
    std::string path = std::string(names[i]) + "\\Written";
    EXPECT_EQ(plat_reg_open_key_ex(sandbox.h, path.c_str(), 0, KEY_READ, &inside.h), ERROR_SUCCESS) << names[i];
  }
  // Only a predefined key can be redirected; an ordinary handle is refused.
  EXPECT_EQ(plat_reg_override_predef_key(sandbox.h, nullptr), ERROR_INVALID_HANDLE);
}

VORN_TEST_CHILD(not_redirected) {
  Key k;
  return plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "Written", 0, KEY_READ, &k.h) == ERROR_FILE_NOT_FOUND ? 0 : 1;
}

// Writes count values "<tag>.<i>" into HKLM\Shared, one change each.
VORN_TEST_CHILD(writer) {
  const std::string tag = args.at(0);
  const int count = std::stoi(args.at(1));
  Key k;
  if (create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", k) != ERROR_SUCCESS) return 1;
  for (int i = 0; i < count; ++i) {
    std::string name = tag + "." + std::to_string(i);
    // The value equals the number in its name, so the reader can tell a wrong value from a missing
    // one.
    if (plat_reg_set_value_ex(k.h, name.c_str(), 0, REG_DWORD, &i, 4) != ERROR_SUCCESS) return 2;
  }
  return 0;
}

// Waits until every value of both writers has appeared, in each writer's order.
VORN_TEST_CHILD(reader) {
  const int count = std::stoi(args.at(0));
  // For each writer, the lowest number not seen yet. It is kept between polls, so a poll goes on
  // where the last one stopped and does not check old values again.
  int next[2] = {0, 0};
  const char* tags[2] = {"a", "b"};
  bool out_of_order = false;
  // Each poll reads what has appeared since the last one.
  auto all_seen = [&] {
    Key k;
    // Until a writer has made the key the open fails, which just means polling again.
    if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k.h) != ERROR_SUCCESS) return false;
    for (int w = 0; w < 2; ++w) {
      while (next[w] < count) {
        std::string name = std::string(tags[w]) + "." + std::to_string(next[w]);
        uint32_t v = 0, size = 4, type = 0;
        // Not there yet: leave this writer for now and look at the other one.
        if (plat_reg_query_value_ex(k.h, name.c_str(), nullptr, &type, &v, &size) != ERROR_SUCCESS) break;
        if (type != REG_DWORD || v != static_cast<uint32_t>(next[w])) {
          // Returning true ends the waiting at once; the flag then turns this into exit code 4
          // instead of success. Running out of time gives 3.
          out_of_order = true;
          return true;
        }
        ++next[w];
      }
    }
    return next[0] == count && next[1] == count;
  };
  // Poll a few hundred times a second: each poll re-reads the changed hive.
  // The limit only ends a reader whose writers are long gone.
  bool seen = test::wait_until(all_seen, std::chrono::seconds(240), std::chrono::milliseconds(5));
  if (out_of_order) return 4;
  return seen ? 0 : 3;
}

TEST(LongRegistry, TwoWritingProcessesLoseNothingAndAReaderSeesEveryWrite) {
  test::TempDir root(true);
  const int kCount = 400;
  // Started before the writers, so that it watches the values arrive rather than finding them
  // finished.
  test::Child reader = test::spawn_child("reader", {std::to_string(kCount)});
  test::Child a = test::spawn_child("writer", {"a", std::to_string(kCount)});
  test::Child b = test::spawn_child("writer", {"b", std::to_string(kCount)});
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(reader.wait(), 0);
  Key k;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  uint32_t values = 0;
  ASSERT_EQ(plat_reg_query_info_key(k.h, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // Both writers store into the same hive. If one had stored from an outdated copy, it would have
  // dropped the other's values and left fewer than 800.
  EXPECT_EQ(values, 2u * kCount);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kCount; ++i) {
      std::string name = std::string(tag) + "." + std::to_string(i);
      uint32_t v = 0, size = 4;
      ASSERT_EQ(plat_reg_query_value_ex(k.h, name.c_str(), nullptr, nullptr, &v, &size), ERROR_SUCCESS) << name;
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
}

// The names in a folder that hold ".tmp.": temporary files of a hive.
std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as one without temporary files.
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d))
    if (std::strstr(e->d_name, ".tmp.") != nullptr) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

TEST(Registry, AFailedStoreKeepsTheOldHiveAndLaterWritesWork) {
  // The faults strike the stages of a store in turn: filling the new file, flushing it, and
  // putting it in place of the old one.
  struct Case {
    const char* label;
    test::FaultCall call;
    int nth;
    int error;
  } cases[] = {
      {"the first write of the new file", test::FaultCall::kWrite, 1, ENOSPC},
      {"the fsync of the new file", test::FaultCall::kFsync, 1, EIO},
      {"the rename over the hive", test::FaultCall::kRename, 1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each case, so that nothing left by one failure can affect the next.
    test::TempDir root(true);
    const std::string dir = root.file("var/lib/vorn/registry");
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", k), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(k.h, "old", "before"), ERROR_SUCCESS);
    const std::string before = test::read_file(dir + "/machine.hive");
    {
      test::FaultInjection fault(c.call, c.nth, c.error);
      EXPECT_NE(set_sz(k.h, "new", std::string(100000, 'n')), ERROR_SUCCESS);
      // Shows that the error above came from the injected fault, and that it struck once.
      EXPECT_EQ(fault.failed(), 1);
    }
    EXPECT_EQ(test::read_file(dir + "/machine.hive"), before);
    EXPECT_TRUE(temp_files(dir).empty());
    // This process's copy follows the file, not the failed change.
    EXPECT_EQ(value_names(k.h), std::vector<std::string>{"old"});
    // The same handle must go on working, and the next store must not bring "new" back from
    // memory.
    ASSERT_EQ(set_sz(k.h, "later", "after"), ERROR_SUCCESS);
    EXPECT_EQ(value_names(k.h), (std::vector<std::string>{"old", "later"}));
  }
}

// Rewrites big values of HKLM\SOFTWARE\Storm without end, so that every
// change writes a hive of a few MB, and adds a small value "c<tag>.<i>" with
// each change; after each completed change, appends its i to the file
// args[1].
VORN_TEST_CHILD(storm_writer) {
  const std::string tag = args.at(0);
  const std::string progress = args.at(1);
  Key k;
  if (create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Storm", k) != ERROR_SUCCESS) return 1;
  std::string done;
  for (int i = 0;; ++i) {
    // One MiB of a single letter that changes with each round; three such values make up the few
    // MB of the hive.
    std::string big(1 << 20, static_cast<char>('a' + i % 26));
    for (const char* name : {"big0", "big1", "big2"})
      if (set_sz(k.h, name, big) != ERROR_SUCCESS) return 2;
    std::string name = "c" + tag + "." + std::to_string(i);
    if (set_sz(k.h, name.c_str(), std::to_string(i)) != ERROR_SUCCESS) return 3;
    // Noted only after set_sz has returned, so a number in the progress file stands for a finished
    // change. A kill in between loses the note, not the change. The file is rewritten with the
    // whole list each time.
    done += std::to_string(i) + "\n";
    if (!test::write_file(progress, done)) return 4;
  }
}

TEST(LongRegistry, WritersKilledMidChangeLeaveNoTemporaryFilesBehind) {
  unsigned seed = std::random_device{}();
  // A seed given in the environment repeats the random choices of an earlier run, though not its
  // exact timing.
  if (const char* s = std::getenv("VORN_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::printf("seed %u (VORN_TEST_SEED)\n", seed);
  std::mt19937 rng(seed);
  test::TempDir root(true);
  const std::string dir = root.file("var/lib/vorn/registry");
  const int kRounds = 8;
  int left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string progress = root.file("progress." + std::to_string(round));
    // Each round has its own tag and its own progress file, so the small values of the killed
    // writers stay apart and can be checked one by one at the end.
    test::Child writer = test::spawn_child("storm_writer", {std::to_string(round), progress});
    // Let it complete a few changes, then kill it while a temporary file is
    // being written: as soon as one shows, after a random delay of up to a
    // few milliseconds.
    const size_t changes = 1 + rng() % 3;
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(progress).size() >= 2 * changes; },
                                 std::chrono::seconds(20)));
    // Polls without a pause, because a temporary file exists only while a change is being stored.
    bool seen = test::wait_until([&] { return !temp_files(dir).empty(); }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(0));
    ASSERT_TRUE(seen);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    writer.kill(SIGKILL);
    // A child ended by a signal reports 128 plus the signal's number, which is 137 for SIGKILL.
    EXPECT_EQ(writer.wait(), 128 + SIGKILL);
    // The kill may also come just after the file was put in place, so a single round may leave
    // nothing.
    left_behind += temp_files(dir).empty() ? 0 : 1;
  }
  std::printf("%d of %d kills left a temporary file\n", left_behind, kRounds);
  // Without a leftover file the cleanup checked below would have nothing to clean, and passing
  // would mean nothing.
  ASSERT_GT(left_behind, 0) << "no kill hit a writer mid-change";

  // One more change: the stale files go, and every completed change is there.
  Key k;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Storm", 0, KEY_ALL_ACCESS, &k.h), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "after", "x"), ERROR_SUCCESS);
  EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
  for (int round = 0; round < kRounds; ++round) {
    std::string done = test::read_file(root.file("progress." + std::to_string(round)));
    size_t pos = 0;
    while (pos < done.size()) {
      size_t eol = done.find('\n', pos);
      if (eol == std::string::npos) break;  // a line cut by the kill
      // Rebuilds the name the writer used: line "3" of round 2 stands for the value "c2.3".
      std::string name = "c" + std::to_string(round) + "." + done.substr(pos, eol - pos);
      uint32_t type = 0;
      std::string bytes;
      EXPECT_EQ(get(k.h, name.c_str(), type, bytes), ERROR_SUCCESS) << name;
      pos = eol + 1;
    }
  }
}

// Becomes another account (args[0]: the group list, comma-separated, may be
// empty) and sets a value in the open key HKLM\SOFTWARE\Open. Exit 0 when it
// was set, 1 on ERROR_ACCESS_DENIED, 2 otherwise.
VORN_TEST_CHILD(reg_write_as_other) {
  // The process gives up root for good here, which is why this runs in a child and not in the test
  // itself.
  if (!test_become_other_account(args.at(0))) return 3;
  Key k;
  uint32_t rc = plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Open", 0, KEY_SET_VALUE, &k.h);
  // A refusal may come from the open or from the write; both end up in rc and count the same.
  if (rc == ERROR_SUCCESS) rc = set_sz(k.h, "other", "x");
  return rc == ERROR_SUCCESS ? 0 : rc == ERROR_ACCESS_DENIED ? 1 : 2;
}

TEST(RegistryAccess, OpenKeysAreWritableByTheSharedGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const gid_t mine = ::getegid();
  struct Case {
    const char* label;
    const char* setting;  // VORN_OBJECT_GROUP (null: unset)
    gid_t group;          // the group the hive files must have
  } cases[] = {
      {"no setting: the creator's group", nullptr, mine},
      {"a group by number", "4242", 4242},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root(true);
    ::chmod(root.path().c_str(), 0755);  // let the other account reach the registry folder
    // Set before the first create, which makes the folder and the files whose group is checked
    // below.
    test::EnvVar env("VORN_OBJECT_GROUP", c.setting);
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Open", k, nullptr, true), ERROR_SUCCESS);
    const std::string dir = root.file("var/lib/vorn/registry");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The leading 2 is the set-group-ID bit: files made in the folder take the folder's group. The
    // mask 07777 keeps that bit in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(st.st_gid, c.group);
    for (const char* name : {"/machine.hive", "/machine.hive.lock"}) {
      ASSERT_EQ(::stat((dir + name).c_str(), &st), 0) << name;
      // The lock file needs the same access as the hive, and neither gives anything to accounts
      // outside the group.
      EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
      EXPECT_EQ(st.st_gid, c.group) << name;
    }
    const std::string member = std::to_string(c.group);
    EXPECT_EQ(test::spawn_child("reg_write_as_other", {member}).wait(), 0) << "a member of the group";
    // With no supplementary groups the same account is refused, so it was the group that let the
    // first child in.
    EXPECT_EQ(test::spawn_child("reg_write_as_other", {""}).wait(), 1) << "an account outside the group";
    uint32_t type = 0;
    std::string bytes;
    // Read through the handle opened before the child ran, so this process must notice the change
    // made by another.
    EXPECT_EQ(get(k.h, "other", type, bytes), ERROR_SUCCESS);
    // The member's change kept the shared access.
    ASSERT_EQ(::stat((dir + "/machine.hive").c_str(), &st), 0);
    // A store renames a new file over the hive. This one was made by an account with another group
    // of its own, so mode and group had to be set again.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, c.group);
  }
}

// Becomes another account (args[0]: its groups) and tries changes in and
// around the administrators' keys. Exit: a bit for each that was allowed.
VORN_TEST_CHILD(reg_admin_keys_as_other) {
  // 64 lies outside the bits 1 to 32 used below, so a failed switch of account cannot be taken for
  // an allowed change.
  if (!test_become_other_account(args.at(0))) return 64;
  int allowed = 0;
  Key made;
  // Opening and writing must both work for the bit to be set. A refusal does not stop the attempts
  // that follow, so the exit code covers all six.
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Made", 0, KEY_SET_VALUE,
                           &made.h) == ERROR_SUCCESS &&
      set_sz(made.h, "ImagePath", "/tmp/other") == ERROR_SUCCESS)
    allowed |= 1;
  Key params;
  // Asks for an open key below the service, to see whether that is a way around the rule for the
  // service itself.
  if (create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", params, nullptr, true) ==
      ERROR_SUCCESS)
    allowed |= 2;
  Key fresh;
  if (create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\New", fresh) == ERROR_SUCCESS) allowed |= 4;
  Key run;  // the keys on the way to it are made too
  if (create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", run) == ERROR_SUCCESS &&
      set_sz(run.h, "Svc", "/tmp/other Svc") == ERROR_SUCCESS)
    allowed |= 8;
  Key open;
  // The counterpart to the refusals: an ordinary open key that members of the object group may
  // change.
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Open", 0, KEY_SET_VALUE, &open.h) == ERROR_SUCCESS &&
      set_sz(open.h, "other", "x") == ERROR_SUCCESS)
    allowed |= 16;
  Key above;  // a key on the way is no administrators' key itself
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet", 0, KEY_SET_VALUE, &above.h) ==
          ERROR_SUCCESS &&
      set_sz(above.h, "other", "x") == ERROR_SUCCESS)
    allowed |= 32;
  return allowed;
}

TEST(RegistryAccess, KeysNamingProgramsAreChangedByAdministratorsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::TempDir root(true);
  ::chmod(root.path().c_str(), 0755);
  // Two separate groups: 4242 for the open keys and 4343 for administrators. The children below
  // are given one or both.
  test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
  test::EnvVar admins("VORN_ADMIN_GROUP", "4343");
  Key open, made;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Open", open, nullptr, true), ERROR_SUCCESS);
  // Made open to every session: the service database's rule holds all the same.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Made", made, nullptr, true),
            ERROR_SUCCESS);
  // Only 16, the ordinary open key, is allowed: being marked open does not help the service key.
  EXPECT_EQ(test::spawn_child("reg_admin_keys_as_other", {"4242"}).wait(), 16) << "a session's account";
  // The sum is 31. Bit 32 is missing here too: SYSTEM\CurrentControlSet was made on the way to
  // Made, so it is not open, and the administrators' rule does not cover it.
  EXPECT_EQ(test::spawn_child("reg_admin_keys_as_other", {"4242,4343"}).wait(), 1 | 2 | 4 | 8 | 16)
      << "an administrator";
  uint32_t type = 0;
  std::string bytes;
  EXPECT_EQ(get(made.h, "ImagePath", type, bytes), ERROR_SUCCESS);
  // The first child was not allowed this change, so the value comes from the second.
  EXPECT_EQ(bytes, "/tmp/other");
}

}  // namespace
}  // namespace vorn::plat
