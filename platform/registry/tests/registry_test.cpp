#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/logon/tests/other_account.h"
#include "platform/registry/plat_hive_codec.h"
#include "platform/registry/plat_registry.h"
#include "platform/registry/tests/hive_opens.h"
#include "platform/registry/tests/hive_plant.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// A key handle closed at the end of the scope.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) plat_reg_close_key(h);
  }
};

uint32_t create(HKEY parent, const char* path, Key& k, uint32_t* disp = nullptr, bool null_dacl = false) {
  PlatRegSecurity sec{null_dacl};
  return plat_reg_create_key_ex(parent, path, 0, KEY_ALL_ACCESS, &sec, &k.h, disp);
}

uint32_t set_sz(HKEY k, const char* name, const std::string& bytes, uint32_t type = REG_SZ) {
  return plat_reg_set_value_ex(k, name, 0, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Reads a value whole: its type and bytes; the error number when it fails.
uint32_t get(HKEY k, const char* name, uint32_t& type, std::string& bytes) {
  uint32_t size = 0;
  uint32_t rc = plat_reg_query_value_ex(k, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  bytes.assign(size, '\0');
  return plat_reg_query_value_ex(k, name, nullptr, &type, bytes.data(), &size);
}

std::vector<std::string> subkeys(HKEY k) {
  std::vector<std::string> out;
  char name[256];
  for (uint32_t i = 0;; ++i) {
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
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", k, nullptr, true), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "PanicDir", std::string("C:\\d \"x\"%\0", 10)), ERROR_SUCCESS);
  const uint32_t two = 2;
  ASSERT_EQ(plat_reg_set_value_ex(k.h, "Enabled", 0, REG_DWORD, &two, 4), ERROR_SUCCESS);
  std::string text = test::read_file(root.file("var/lib/vorn/registry/machine.hive"));
  EXPECT_EQ(text,
            "vorn-registry-hive 1 generation 3\n"
            "key \"\" owner 0\n"
            "key \"SOFTWARE\" owner 0\n"
            "key \"SOFTWARE\\Shared\" owner 0 open\n"
            "value \"PanicDir\" REG_SZ \"C:\\d %22x%22%25%00\"\n"
            "value \"Enabled\" REG_DWORD \"%02%00%00%00\"\n");
}

TEST(Registry, HandEditedHiveIsReadAndBrokenOneIsRefusedAndKept) {
  test::TempDir root(true);
  std::string dir = root.file("var/lib/vorn/registry");
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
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
  EXPECT_EQ(values, 2u);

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
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(set_sz(a.h, "Name", "1"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(b.h, "NAME", "2"), ERROR_SUCCESS);  // the same value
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
  for (size_t i = 1; i < kHiveMaxDepth / 2; ++i) half += "\\k";
  Key top;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, half.c_str(), top), ERROR_SUCCESS);
  std::string rest = "k";
  for (size_t i = 1; i < kHiveMaxDepth / 2; ++i) rest += "\\k";
  Key deepest;
  ASSERT_EQ(create(top.h, rest.c_str(), deepest), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(deepest.h, "v", "x"), ERROR_SUCCESS);
  Key beyond;
  EXPECT_EQ(create(deepest.h, "k", beyond), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(create(top.h, (rest + "\\k").c_str(), beyond), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(beyond.h, nullptr);
  Key again;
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
  const std::vector<std::string> keys{"Alpha", "beta", "Delta", "gamma"};
  const std::vector<std::string> values{"z", "A", "m", ""};
  EXPECT_EQ(subkeys(k.h), keys);
  EXPECT_EQ(value_names(k.h), values);
  // The same order from a fresh reading of the file in another process.
  test::Child c = test::spawn_child("enum_order");
  EXPECT_EQ(c.wait(), 0);

  ASSERT_EQ(plat_reg_delete_value(k.h, "A"), ERROR_SUCCESS);
  EXPECT_EQ(value_names(k.h), (std::vector<std::string>{"z", "m", ""}));
  char name[2];
  uint32_t n = sizeof name;
  EXPECT_EQ(plat_reg_enum_key_ex(k.h, 0, name, &n), ERROR_MORE_DATA);  // "Alpha" does not fit
  n = sizeof name;
  EXPECT_EQ(plat_reg_enum_key_ex(k.h, 4, name, &n), ERROR_NO_MORE_ITEMS);
}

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
  uint32_t n = sizeof name;
  size = 2;
  EXPECT_EQ(plat_reg_enum_value(k.h, 0, name, &n, nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);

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
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "a\\b\\c"), ERROR_SUCCESS);
  // The handle outlives its key.
  EXPECT_EQ(set_sz(k.h, "v", "x"), ERROR_KEY_DELETED);
  uint32_t size = 0;
  EXPECT_EQ(plat_reg_query_value_ex(k.h, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_SUCCESS);
  Key a;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &a.h), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(a.h).empty());
}

TEST(Registry, HandlesAndRights) {
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "R", k), ERROR_SUCCESS);
  Key ro;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "R", 0, KEY_READ, &ro.h), ERROR_SUCCESS);
  EXPECT_EQ(set_sz(ro.h, "v", "x"), ERROR_ACCESS_DENIED);
  Key sub;
  EXPECT_EQ(create(ro.h, "Sub", sub), ERROR_ACCESS_DENIED);
  HKEY bogus = reinterpret_cast<HKEY>(&k);
  uint32_t size = 0;
  EXPECT_EQ(plat_reg_query_value_ex(bogus, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_reg_close_key(bogus), ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_reg_close_key(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Reading a registry that has never been written changes nothing on disk.
  EXPECT_EQ(plat_reg_query_value_ex(HKEY_USERS, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(test::read_file(root.file("var/lib/vorn/registry/users.hive")), "");
}

TEST(Registry, ClassesRootIsMachineSoftwareClasses) {
  test::TempDir root(true);
  Key ext;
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
    EXPECT_EQ(k.h != nullptr, c.rc == ERROR_SUCCESS);
  }
}

TEST(Registry, PredefinedKeysRedirectPerProcess) {
  test::TempDir root(true);
  const char* names[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
                         "HKEY_LOCAL_MACHINE", "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};
  HKEY keys[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER,
                 HKEY_LOCAL_MACHINE, HKEY_PERFORMANCE_DATA, HKEY_USERS};
  Key sandbox;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "SOFTWARE\\Wendmoor\\setup\\sandbox", sandbox), ERROR_SUCCESS);
  for (int i = 0; i < 6; ++i) {
    Key sub;
    ASSERT_EQ(create(sandbox.h, names[i], sub), ERROR_SUCCESS);
    ASSERT_EQ(plat_reg_override_predef_key(keys[i], sub.h), ERROR_SUCCESS);
  }
  for (int i = 0; i < 6; ++i) {
    Key k;
    ASSERT_EQ(create(keys[i], "Written", k), ERROR_SUCCESS) << names[i];
  }
  // Another process is not redirected.
  test::Child c = test::spawn_child("not_redirected");
  EXPECT_EQ(c.wait(), 0);
  for (HKEY key : keys) ASSERT_EQ(plat_reg_override_predef_key(key, nullptr), ERROR_SUCCESS);
  for (int i = 0; i < 6; ++i) {
    Key probe;
    EXPECT_EQ(plat_reg_open_key_ex(keys[i], "Written", 0, KEY_READ, &probe.h), ERROR_FILE_NOT_FOUND) << names[i];
    Key inside;
    std::string path = std::string(names[i]) + "\\Written";
    EXPECT_EQ(plat_reg_open_key_ex(sandbox.h, path.c_str(), 0, KEY_READ, &inside.h), ERROR_SUCCESS) << names[i];
  }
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
    if (plat_reg_set_value_ex(k.h, name.c_str(), 0, REG_DWORD, &i, 4) != ERROR_SUCCESS) return 2;
  }
  return 0;
}

// Waits until every value of both writers has appeared, in each writer's order.
VORN_TEST_CHILD(reader) {
  const int count = std::stoi(args.at(0));
  int next[2] = {0, 0};
  const char* tags[2] = {"a", "b"};
  bool out_of_order = false;
  // Each poll reads what has appeared since the last one.
  auto all_seen = [&] {
    Key k;
    if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k.h) != ERROR_SUCCESS) return false;
    for (int w = 0; w < 2; ++w) {
      while (next[w] < count) {
        std::string name = std::string(tags[w]) + "." + std::to_string(next[w]);
        uint32_t v = 0, size = 4, type = 0;
        if (plat_reg_query_value_ex(k.h, name.c_str(), nullptr, &type, &v, &size) != ERROR_SUCCESS) break;
        if (type != REG_DWORD || v != static_cast<uint32_t>(next[w])) {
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
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d))
    if (std::strstr(e->d_name, ".tmp.") != nullptr) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// --- the administrators' hive -------------------------------------------------

constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kRunServices[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";
constexpr char kAdminHive[] = "var/lib/vorn/registry-admin/admin.hive";
constexpr char kMachineHive[] = "var/lib/vorn/registry/machine.hive";

// Makes the calling account an administrator when it is not root (root is
// one by itself).
struct AsAdministrator {
  std::string group = std::to_string(::getegid());
  const char* setting() const { return ::geteuid() == 0 ? nullptr : group.c_str(); }
  test::EnvVar env{"VORN_ADMIN_GROUP", setting()};
};

std::string owner_text() { return std::to_string(::geteuid()); }

// Whether the hive file holds the key at path, read by the codec from the
// file itself (not the registry's view); 0 no, 1 yes, -1 not a whole hive.
int file_holds(const std::string& file, const std::vector<std::string>& path) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return 0;  // not made yet
  std::unique_ptr<HiveNode> root;
  uint64_t generation = 0;
  if (!hive_decode(test::read_file(file), 0, root, generation)) return -1;
  const HiveNode* n = root.get();
  for (const auto& part : path) {
    auto it = n->kids.find(hive_fold(part));
    if (it == n->kids.end()) return 0;
    n = it->second.get();
  }
  return 1;
}

// Reads the value name of the key path under HKLM: its bytes, or "!<error>".
std::string hklm_value(const char* path, const char* name) {
  Key k;
  uint32_t rc = plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k.h);
  uint32_t type = 0;
  std::string bytes;
  if (rc == ERROR_SUCCESS) rc = get(k.h, name, type, bytes);
  return rc == ERROR_SUCCESS ? bytes : "!" + std::to_string(rc);
}

// The subkeys of the key path under HKLM, or {"!<error>"}.
std::vector<std::string> hklm_subkeys(const char* path) {
  Key k;
  const uint32_t rc = plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k.h);
  if (rc != ERROR_SUCCESS) return {"!" + std::to_string(rc)};
  char name[256];
  std::vector<std::string> out;
  for (uint32_t i = 0;; ++i) {
    uint32_t n = sizeof name;
    const uint32_t r = plat_reg_enum_key_ex(k.h, i, name, &n);
    if (r == ERROR_NO_MORE_ITEMS) return out;
    if (r != ERROR_SUCCESS) return {"!" + std::to_string(r)};
    out.emplace_back(name, n);
  }
}

// Sets a REG_SZ under HKLM, making the key; the error number.
uint32_t hklm_set(const char* path, const char* name, const std::string& bytes, bool null_dacl = false) {
  Key k;
  uint32_t rc = create(HKEY_LOCAL_MACHINE, path, k, nullptr, null_dacl);
  return rc == ERROR_SUCCESS ? set_sz(k.h, name, bytes) : rc;
}

TEST(Registry, AdministratorsKeysLiveInAHiveOfTheirOwn) {
  test::TempDir root(true);
  AsAdministrator admin;
  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters", "Path", "/opt/svc"), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath", "/opt/svc"), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set(kRunServices, "Svc", "/opt/svc Svc"), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set("SOFTWARE\\Open", "v", "x", true), ERROR_SUCCESS);
  const std::string me = owner_text();
  // The keys on the way stay in the machine hive; the administrators' hive
  // holds them only as the frame of its own keys.
  EXPECT_EQ(test::read_file(root.file(kMachineHive)),
            "vorn-registry-hive 1 generation 4\n"
            "key \"\" owner 0\n"
            "key \"SOFTWARE\" owner " +
                me +
                "\n"
                "key \"SOFTWARE\\Microsoft\" owner " +
                me +
                "\n"
                "key \"SOFTWARE\\Microsoft\\Windows\" owner " +
                me +
                "\n"
                "key \"SOFTWARE\\Open\" owner " +
                me +
                " open\n"
                "value \"v\" REG_SZ \"x\"\n"
                "key \"SYSTEM\" owner " +
                me + "\n");
  EXPECT_EQ(test::read_file(root.file(kAdminHive)),
            "vorn-registry-hive 1 generation 5\n"
            "key \"\" owner 0\n"
            "key \"SOFTWARE\" owner 0\n"
            "key \"SOFTWARE\\Microsoft\" owner 0\n"
            "key \"SOFTWARE\\Microsoft\\Windows\" owner 0\n"
            "key \"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\" owner " +
                me +
                "\n"
                "key \"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices\" owner " +
                me +
                "\n"
                "value \"Svc\" REG_SZ \"/opt/svc Svc\"\n"
                "key \"SYSTEM\" owner 0\n"
                "key \"SYSTEM\\CurrentControlSet\" owner " +
                me +
                "\n"
                "key \"SYSTEM\\CurrentControlSet\\Services\" owner " +
                me +
                "\n"
                "key \"SYSTEM\\CurrentControlSet\\Services\\Svc\" owner " +
                me +
                "\n"
                "value \"ImagePath\" REG_SZ \"/opt/svc\"\n"
                "key \"SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters\" owner " +
                me +
                "\n"
                "value \"Path\" REG_SZ \"/opt/svc\"\n");
  // Listed where they belong, as one tree.
  EXPECT_EQ(hklm_subkeys(""), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
  EXPECT_EQ(hklm_subkeys("SYSTEM"), std::vector<std::string>{"CurrentControlSet"});
  EXPECT_EQ(hklm_subkeys("SOFTWARE\\Microsoft\\Windows"), std::vector<std::string>{"CurrentVersion"});
  EXPECT_EQ(hklm_subkeys("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), std::vector<std::string>{"RunServices"});
  EXPECT_EQ(hklm_subkeys(kServices), std::vector<std::string>{"Svc"});
  Key way;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "system", 0, KEY_ALL_ACCESS, &way.h), ERROR_SUCCESS);
  uint32_t count = 0, longest = 0;
  ASSERT_EQ(plat_reg_query_info_key(way.h, &count, &longest, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(longest, 17u);
  // Through a handle of a key on the way, into the administrators' hive.
  Key sub;
  ASSERT_EQ(create(way.h, "currentcontrolset\\services\\Other", sub), ERROR_SUCCESS);
  EXPECT_EQ(hklm_subkeys(kServices), (std::vector<std::string>{"Other", "Svc"}));
  EXPECT_EQ(file_holds(root.file(kAdminHive), {"SYSTEM", "CurrentControlSet", "Services", "Other"}), 1);
  // A key on the way cannot go while administrators' keys are below it.
  EXPECT_EQ(plat_reg_delete_key(way.h, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_ACCESS_DENIED);
  for (const char* gone : {"CurrentControlSet\\Services\\Other", "CurrentControlSet\\Services\\Svc\\Parameters",
                           "CurrentControlSet\\Services\\Svc", "CurrentControlSet\\Services", "CurrentControlSet"})
    EXPECT_EQ(plat_reg_delete_key(way.h, gone), ERROR_SUCCESS) << gone;
  EXPECT_EQ(hklm_subkeys("SYSTEM"), std::vector<std::string>{});
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_SUCCESS);
}

// A machine hive written when the administrators' keys were kept in it: they
// are not read, and the rest of it is read as before.
// Reads of a hive that has not changed for a while open its file once,
// however many they are; a writer's replacement of the file is seen at the
// next read.
TEST(Registry, ReadsOfASettledHiveOpenItOnceAndSeeTheNextChange) {
  test::TempDir root(true);
  AsAdministrator admin;
  constexpr int kServiceCount = 20;
  const auto key = [&](int i) { return std::string(kServices) + "\\Svc" + std::to_string(i); };
  for (int i = 0; i < kServiceCount; ++i)
    ASSERT_EQ(hklm_set(key(i).c_str(), "ImagePath", "/opt/svc" + std::to_string(100 + i)), ERROR_SUCCESS);
  HiveOpenCount opens("/admin.hive");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(hklm_subkeys(kServices).size(), static_cast<size_t>(kServiceCount));
    for (int i = 0; i < kServiceCount; ++i)
      EXPECT_EQ(hklm_value(key(i).c_str(), "ImagePath"), "/opt/svc" + std::to_string(100 + i));
  }
  EXPECT_LE(opens.count(), 1) << "one check of the file after this process's own writes";

  // Another writer's new file, of the same size, renamed over the hive.
  const std::string file = root.file(kAdminHive);
  std::string text = test::read_file(file);
  const size_t at = text.find("/opt/svc103");
  ASSERT_NE(at, std::string::npos);
  text[at + 10] = 'X';
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_TRUE(test::write_file(file + ".new", text));
  ASSERT_EQ(::chmod((file + ".new").c_str(), st.st_mode & 07777), 0);
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  opens.reset();
  EXPECT_EQ(hklm_value(key(3).c_str(), "ImagePath"), "/opt/svc10X");
  for (int i = 0; i < kServiceCount; ++i) (void)hklm_value(key(i).c_str(), "ImagePath");
  EXPECT_EQ(opens.count(), 1);
}

TEST(Registry, AdministratorsKeysInTheMachineHiveAreIgnored) {
  test::TempDir root(true);
  AsAdministrator admin;
  const std::string me = owner_text();
  const std::string old_hive =
      "vorn-registry-hive 1 generation 7\n"
      "key \"\" owner 0\n"
      "key \"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices\" owner " +
      me +
      "\n"
      "value \"Old\" REG_SZ \"/opt/old\"\n"
      "key \"SOFTWARE\\WDM\\InstalledProducts\\Old\" owner " +
      me +
      "\n"
      "value \"InstallPath\" REG_SZ \"/opt/old\"\n"
      "key \"SOFTWARE\\Wendmoor\\HostConsole\" owner " +
      me +
      "\n"
      "value \"ServicePath\" REG_SZ \"/opt/old\"\n"
      "key \"SYSTEM\" owner " +
      me +
      "\n"
      "key \"SYSTEM\\CurrentControlSet\\Control\" owner " +
      me +
      "\n"
      "value \"ServicesPipeTimeout\" REG_DWORD \"%10%27%00%00\"\n"
      "key \"SYSTEM\\CurrentControlSet\\Services\\Old\" owner " +
      me +
      "\n"
      "value \"ImagePath\" REG_SZ \"/opt/old\"\n"
      "key \"SYSTEM\\Setup\" owner " +
      me +
      "\n"
      "value \"Upgrade\" REG_DWORD \"%01%00%00%00\"\n";
  ASSERT_EQ(std::system(("mkdir -p " + root.file("var/lib/vorn/registry")).c_str()), 0);
  ASSERT_TRUE(test::write_file(root.file(kMachineHive), old_hive));
  const std::string not_found = "!" + std::to_string(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Old", "ImagePath"), not_found);
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout"), not_found);
  EXPECT_EQ(hklm_value(kRunServices, "Old"), not_found);
  EXPECT_EQ(hklm_value("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath"), not_found);
  EXPECT_EQ(hklm_value("SOFTWARE\\WDM\\InstalledProducts\\Old", "InstallPath"), not_found);
  EXPECT_EQ(hklm_value("SYSTEM\\Setup", "Upgrade"), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(hklm_subkeys("SYSTEM"), std::vector<std::string>{"Setup"});
  EXPECT_EQ(hklm_subkeys("SOFTWARE"), std::vector<std::string>{"Microsoft"});
  EXPECT_EQ(hklm_subkeys("SOFTWARE\\Microsoft\\Windows"), std::vector<std::string>{});

  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\New", "ImagePath", "/opt/new"), ERROR_SUCCESS);
  EXPECT_EQ(hklm_subkeys("SYSTEM"), (std::vector<std::string>{"CurrentControlSet", "Setup"}));
  EXPECT_EQ(hklm_subkeys("SYSTEM\\CurrentControlSet"), std::vector<std::string>{"Services"});
  EXPECT_EQ(hklm_subkeys(kServices), std::vector<std::string>{"New"});
  EXPECT_EQ(test::read_file(root.file(kMachineHive)), old_hive) << "the keys on the way were there";
  // The old keys go with the key that holds them.
  for (const char* gone :
       {"CurrentControlSet\\Services\\New", "CurrentControlSet\\Services", "CurrentControlSet", "Setup", ""})
    ASSERT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, ("SYSTEM\\" + std::string(gone)).c_str()), ERROR_SUCCESS) << gone;
  EXPECT_EQ(file_holds(root.file(kMachineHive), {"SYSTEM"}), 0);
}

// The administrators' keys do not depend on the machine hive: a machine hive
// that lost the keys on the way (or was replaced) lists them all the same.
TEST(Registry, KeysOnTheWayStandForTheAdministratorsKeysBelowThem) {
  test::TempDir root(true);
  AsAdministrator admin;
  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath", "/opt/svc"), ERROR_SUCCESS);
  ASSERT_TRUE(test::write_file(root.file(kMachineHive), "vorn-registry-hive 1 generation 9\nkey \"\" owner 0\n"));
  EXPECT_EQ(hklm_subkeys(""), std::vector<std::string>{"SYSTEM"});
  EXPECT_EQ(hklm_subkeys("SYSTEM"), std::vector<std::string>{"CurrentControlSet"});
  EXPECT_EQ(hklm_subkeys("SYSTEM\\CurrentControlSet"), std::vector<std::string>{"Services"});
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath"), "/opt/svc");
  EXPECT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_ACCESS_DENIED);
  // A key made beside them puts the keys on the way back.
  ASSERT_EQ(hklm_set("SYSTEM\\Setup", "v", "x"), ERROR_SUCCESS);
  EXPECT_EQ(hklm_subkeys("SYSTEM"), (std::vector<std::string>{"CurrentControlSet", "Setup"}));
  EXPECT_EQ(file_holds(root.file(kMachineHive), {"SYSTEM", "Setup"}), 1);
  // Once the administrators' keys are gone, so are keys that stood only for
  // them.
  ASSERT_EQ(hklm_set(kRunServices, "Svc", "/opt/svc"), ERROR_SUCCESS);
  ASSERT_TRUE(test::write_file(root.file(kMachineHive), "vorn-registry-hive 1 generation 10\nkey \"\" owner 0\n"));
  EXPECT_EQ(hklm_subkeys("SOFTWARE\\Microsoft"), std::vector<std::string>{"Windows"});
  ASSERT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, kRunServices), ERROR_SUCCESS);
  EXPECT_EQ(hklm_subkeys("SOFTWARE\\Microsoft"), std::vector<std::string>{"Windows"}) << "CurrentVersion stays";
  ASSERT_EQ(plat_reg_delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), ERROR_SUCCESS);
  EXPECT_EQ(hklm_subkeys("SOFTWARE\\Microsoft"), std::vector<std::string>{"!" + std::to_string(ERROR_FILE_NOT_FOUND)});
  EXPECT_EQ(hklm_subkeys(""), std::vector<std::string>{"SYSTEM"});
}

TEST(Registry, ADamagedHiveOfEitherKindLeavesTheOtherOneWhole) {
  struct Case {
    const char* label;
    const char* damaged;  // the hive file made unreadable
    const char* lost;     // a key of it: refused as damaged
    const char* kept;     // a key of the other hive: read and changed
  } cases[] = {
      {"the administrators' hive", kAdminHive, "SYSTEM\\CurrentControlSet\\Services\\Svc", "SOFTWARE\\Open"},
      {"the machine hive", kMachineHive, "SOFTWARE\\Open", "SYSTEM\\CurrentControlSet\\Services\\Svc"},
  };
  const std::string corrupt = "!" + std::to_string(ERROR_REGISTRY_CORRUPT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root(true);
    AsAdministrator admin;
    ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Svc", "v", "1"), ERROR_SUCCESS);
    ASSERT_EQ(hklm_set("SOFTWARE\\Open", "v", "1", true), ERROR_SUCCESS);
    ASSERT_TRUE(test::write_file(root.file(c.damaged), "not a hive\n"));
    EXPECT_EQ(hklm_value(c.lost, "v"), corrupt);
    EXPECT_EQ(hklm_set(c.lost, "v", "2"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(hklm_subkeys("SYSTEM"), std::vector<std::string>{corrupt}) << "needs both";
    EXPECT_EQ(test::read_file(root.file(c.damaged)), "not a hive\n");
    EXPECT_EQ(hklm_value(c.kept, "v"), "1");
    EXPECT_EQ(hklm_set(c.kept, "v", "2"), ERROR_SUCCESS);
    EXPECT_EQ(hklm_value(c.kept, "v"), "2");
  }
  {
    SCOPED_TRACE("a service made beside a damaged machine hive");
    test::TempDir root(true);
    AsAdministrator admin;
    ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Svc", "v", "1"), ERROR_SUCCESS);
    ASSERT_TRUE(test::write_file(root.file(kMachineHive), "not a hive\n"));
    EXPECT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Another", "v", "1"), ERROR_SUCCESS);
    EXPECT_EQ(hklm_subkeys(kServices), (std::vector<std::string>{"Another", "Svc"}));
  }
}

TEST(Registry, AdministratorsHiveInAPlaceOthersCanChangeIsRefused) {
  struct Case {
    const char* label;
    const char* path;  // made writable for others than the administrators
    mode_t mode;
    const char* admin_group;  // VORN_ADMIN_GROUP of the reader (null: as made)
  } cases[] = {
      {"the hive writable by everyone", kAdminHive, 0666, nullptr},
      {"its folder writable by everyone", "var/lib/vorn/registry-admin", 0777, nullptr},
      {"a folder above writable by everyone", "var/lib", 0777, nullptr},
      {"the platform root writable by everyone", "", 0777, nullptr},
      {"its folder writable by a group that does not administer", "var/lib/vorn/registry-admin", 0775, "4343"},
      {"the hive writable by a group that does not administer", kAdminHive, 0664, "4343"},
  };
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Svc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root(true);
    AsAdministrator admin;
    ASSERT_EQ(hklm_set(key, "ImagePath", "/opt/svc"), ERROR_SUCCESS);
    const std::string path = *c.path ? root.file(c.path) : root.path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // The hive changes while others could change it: it is read again, and
    // refused.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.file(kAdminHive).c_str(), later, 0), 0);
    {
      test::EnvVar reader("VORN_ADMIN_GROUP", c.admin_group != nullptr ? c.admin_group : admin.setting());
      const std::string denied = "!" + std::to_string(ERROR_ACCESS_DENIED);
      EXPECT_EQ(hklm_value(key, "ImagePath"), denied);
      EXPECT_EQ(hklm_subkeys(kServices), std::vector<std::string>{denied});
      EXPECT_EQ(hklm_set(key, "ImagePath", "/opt/other"), ERROR_ACCESS_DENIED);
      EXPECT_EQ(hklm_set("SOFTWARE\\Open", "v", "x"), ERROR_SUCCESS) << "the machine hive is not concerned";
    }
    ASSERT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0);
    EXPECT_EQ(hklm_value(key, "ImagePath"), "/opt/svc");
    EXPECT_EQ(hklm_set(key, "ImagePath", "/opt/other"), ERROR_SUCCESS);
  }
}

// Writes count values "<tag>.<i>" into HKLM\SOFTWARE\Shared and
// RunServices, and makes the service key "<tag>-<i>" with an ImagePath, one
// change each.
VORN_TEST_CHILD(two_hive_writer) {
  const std::string tag = args.at(0);
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    const std::string name = tag + "." + std::to_string(i);
    const std::string service = std::string(kServices) + "\\" + tag + "-" + std::to_string(i);
    if (hklm_set("SOFTWARE\\Shared", name.c_str(), name) != ERROR_SUCCESS) return 1;
    if (hklm_set(service.c_str(), "ImagePath", name) != ERROR_SUCCESS) return 2;
    if (hklm_set(kRunServices, name.c_str(), name) != ERROR_SUCCESS) return 3;
  }
  return 0;
}

TEST(LongRegistry, TwoProcessesChangingBothHivesLoseNothing) {
  test::TempDir root(true);
  AsAdministrator admin;
  const int kCount = 40;
  test::Child a = test::spawn_child("two_hive_writer", {"a", std::to_string(kCount)});
  test::Child b = test::spawn_child("two_hive_writer", {"b", std::to_string(kCount)});
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(hklm_subkeys(kServices).size(), 2u * kCount);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kCount; ++i) {
      const std::string name = std::string(tag) + "." + std::to_string(i);
      const std::string service = std::string(kServices) + "\\" + tag + "-" + std::to_string(i);
      EXPECT_EQ(hklm_value("SOFTWARE\\Shared", name.c_str()), name);
      EXPECT_EQ(hklm_value(service.c_str(), "ImagePath"), name);
      EXPECT_EQ(hklm_value(kRunServices, name.c_str()), name);
    }
  }
}

// One change after another into both hives: a service key with its
// Parameters made (the keys on the way in the machine hive first), a value
// of it, RunServices made and set, and a value of an ordinary key. 0 when
// all went through, else the step that failed.
int change_both_hives() {
  const struct {
    const char* path;
    const char* name;
  } steps[] = {
      {"SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters", nullptr},
      {"SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters", "Path"},
      {kRunServices, nullptr},
      {kRunServices, "Svc"},
      {"SOFTWARE\\Open", "after"},
  };
  int step = 0;
  for (const auto& s : steps) {
    ++step;
    Key k;
    if (create(HKEY_LOCAL_MACHINE, s.path, k) != ERROR_SUCCESS) return step;
    if (s.name != nullptr && set_sz(k.h, s.name, "/opt/svc") != ERROR_SUCCESS) return step;
  }
  return 0;
}

// What of change_both_hives is there, each step a bit, read from the files:
// -1 when a hive file is not whole.
int changes_made(const test::TempDir& root) {
  const std::string machine = root.file(kMachineHive), admin = root.file(kAdminHive);
  const int held[] = {
      file_holds(machine, {"SYSTEM"}),
      file_holds(admin, {"SYSTEM", "CurrentControlSet", "Services", "Svc", "Parameters"}),
      file_holds(machine, {"SOFTWARE", "Microsoft", "Windows"}),
      file_holds(admin, {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "RunServices"}),
  };
  int made = 0;
  for (size_t i = 0; i < std::size(held); ++i) {
    if (held[i] < 0) return -1;
    made |= held[i] << i;
  }
  made |= (hklm_value("SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters", "Path") == "/opt/svc") << 4;
  made |= (hklm_value(kRunServices, "Svc") == "/opt/svc") << 5;
  made |= (hklm_value("SOFTWARE\\Open", "after") == "/opt/svc") << 6;
  return made;
}

TEST(LongRegistry, ChangesOfBothHivesStoppedAtAnyWriteLeaveEachHiveWhole) {
  AsAdministrator admin;
  struct Mode {
    const char* label;
    bool kill;
    test::CrashWhen when;
  } modes[] = {
      {"killed instead of the write", true, test::CrashWhen::kInstead},
      {"killed after the write", true, test::CrashWhen::kAfter},
      {"the write failed", false, test::CrashWhen::kInstead},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.label);
    bool finished = false;
    int n = 1;
    for (; !finished && n < 100; ++n) {
      SCOPED_TRACE(n);
      test::TempDir root(true);
      ASSERT_EQ(hklm_set("SOFTWARE\\Open", "before", "x", true), ERROR_SUCCESS);
      int rc;
      if (m.kill) {
        test::Child child = test::fork_child([&] {
          test::CrashPoint crash(n, m.when);
          return change_both_hives();
        });
        rc = child.wait();
        ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << rc;
      } else {
        test::FaultInjection fault(test::FaultCall::kChange, n, ENOSPC);
        rc = change_both_hives();
      }
      finished = rc == 0;
      // Each hive is whole, and holds what the changes before the stop made:
      // the steps are made in order, so a later one is there only with all
      // that come before it.
      const int made = changes_made(root);
      ASSERT_GE(made, 0) << "a hive file is not whole";
      const int prefix = made & 0x0f;
      EXPECT_TRUE(prefix == 0 || prefix == 1 || prefix == 3 || prefix == 7 || prefix == 15) << made;
      EXPECT_TRUE((made & 0x10) == 0 || (prefix & 2) != 0) << made;
      EXPECT_TRUE((made & 0x20) == 0 || prefix == 15) << made;
      EXPECT_TRUE((made & 0x40) == 0 || (made & 0x3f) == 0x3f) << made;
      if (finished) {
        EXPECT_EQ(made, 0x7f);
      }
      EXPECT_EQ(hklm_value("SOFTWARE\\Open", "before"), "x");
      // The next writer takes what is there and leaves no temporary file.
      EXPECT_EQ(change_both_hives(), 0);
      EXPECT_EQ(changes_made(root), 0x7f);
      EXPECT_EQ(temp_files(root.file("var/lib/vorn/registry")), std::vector<std::string>{});
      EXPECT_EQ(temp_files(root.file("var/lib/vorn/registry-admin")), std::vector<std::string>{});
    }
    EXPECT_TRUE(finished) << "the changes never ran to their end";
    EXPECT_GT(n, 8) << "they were stopped at each of their writes";
  }
}

TEST(Registry, AFailedStoreKeepsTheOldHiveAndLaterWritesWork) {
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
    test::TempDir root(true);
    const std::string dir = root.file("var/lib/vorn/registry");
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", k), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(k.h, "old", "before"), ERROR_SUCCESS);
    const std::string before = test::read_file(dir + "/machine.hive");
    {
      test::FaultInjection fault(c.call, c.nth, c.error);
      EXPECT_NE(set_sz(k.h, "new", std::string(100000, 'n')), ERROR_SUCCESS);
      EXPECT_EQ(fault.failed(), 1);
    }
    EXPECT_EQ(test::read_file(dir + "/machine.hive"), before);
    EXPECT_TRUE(temp_files(dir).empty());
    // This process's copy follows the file, not the failed change.
    EXPECT_EQ(value_names(k.h), std::vector<std::string>{"old"});
    ASSERT_EQ(set_sz(k.h, "later", "after"), ERROR_SUCCESS);
    EXPECT_EQ(value_names(k.h), (std::vector<std::string>{"old", "later"}));
  }
}

TEST(Registry, SeveralValuesChangeInOneWriteOfTheHive) {
  test::TempDir root(true);
  const std::string hive = root.file("var/lib/vorn/registry/machine.hive");
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", k), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "kept", "same"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "changed", "old"), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "gone", "old"), ERROR_SUCCESS);
  const uint32_t four = 4;
  const PlatRegValueChange changes[] = {
      {"added", false, REG_DWORD, &four, 4},
      {"changed", false, REG_BINARY, "new", 3},
      {"gone", true},
      {"never there", true},
      {"kept", false, REG_SZ, "same", 4},
  };
  {
    test::FaultInjection renames(test::FaultCall::kRename, 1000, EIO);  // counts, fails none
    ASSERT_EQ(plat_reg_change_values(k.h, changes), ERROR_SUCCESS);
    EXPECT_EQ(renames.calls(), 1) << "one write of the hive";
  }
  // A set value keeps its place, a new one goes to the end.
  EXPECT_EQ(value_names(k.h), (std::vector<std::string>{"kept", "changed", "added"}));
  uint32_t type = 0;
  std::string bytes;
  ASSERT_EQ(get(k.h, "changed", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(bytes, "new");
  ASSERT_EQ(get(k.h, "added", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(bytes, std::string("\4\0\0\0", 4));

  // Changes that change nothing write nothing; a refused one and a failed
  // write change nothing.
  const std::string before = test::read_file(hive);
  {
    test::FaultInjection renames(test::FaultCall::kRename, 1000, EIO);
    EXPECT_EQ(plat_reg_change_values(k.h, changes), ERROR_SUCCESS);
    EXPECT_EQ(renames.calls(), 0);
  }
  const std::string long_name(20000, 'n');
  const PlatRegValueChange refused[] = {{"changed", true}, {long_name.c_str(), false, REG_SZ, "x", 1}};
  EXPECT_EQ(plat_reg_change_values(k.h, refused), ERROR_INVALID_PARAMETER);
  const PlatRegValueChange no_data[] = {{"changed", true}, {"x", false, REG_SZ, nullptr, 1}};
  EXPECT_EQ(plat_reg_change_values(k.h, no_data), ERROR_NOACCESS);
  const PlatRegValueChange two[] = {{"changed", true}, {"added", false, REG_SZ, "x", 1}};
  {
    test::FaultInjection fault(test::FaultCall::kWrite, 1, ENOSPC);
    EXPECT_EQ(plat_reg_change_values(k.h, two), ERROR_DISK_FULL);
  }
  EXPECT_EQ(test::read_file(hive), before);
  EXPECT_EQ(value_names(k.h), (std::vector<std::string>{"kept", "changed", "added"}));
  Key reader;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", 0, KEY_READ, &reader.h), ERROR_SUCCESS);
  EXPECT_EQ(plat_reg_change_values(reader.h, two), ERROR_ACCESS_DENIED);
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
    std::string big(1 << 20, static_cast<char>('a' + i % 26));
    for (const char* name : {"big0", "big1", "big2"})
      if (set_sz(k.h, name, big) != ERROR_SUCCESS) return 2;
    std::string name = "c" + tag + "." + std::to_string(i);
    if (set_sz(k.h, name.c_str(), std::to_string(i)) != ERROR_SUCCESS) return 3;
    done += std::to_string(i) + "\n";
    if (!test::write_file(progress, done)) return 4;
  }
}

TEST(LongRegistry, WritersKilledMidChangeLeaveNoTemporaryFilesBehind) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VORN_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::printf("seed %u (VORN_TEST_SEED)\n", seed);
  std::mt19937 rng(seed);
  test::TempDir root(true);
  const std::string dir = root.file("var/lib/vorn/registry");
  const int kRounds = 8;
  int left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string progress = root.file("progress." + std::to_string(round));
    test::Child writer = test::spawn_child("storm_writer", {std::to_string(round), progress});
    // Let it complete a few changes, then kill it while a temporary file is
    // being written: as soon as one shows, after a random delay of up to a
    // few milliseconds.
    const size_t changes = 1 + rng() % 3;
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(progress).size() >= 2 * changes; },
                                 std::chrono::seconds(20)));
    bool seen = test::wait_until([&] { return !temp_files(dir).empty(); }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(0));
    ASSERT_TRUE(seen);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    writer.kill(SIGKILL);
    EXPECT_EQ(writer.wait(), 128 + SIGKILL);
    left_behind += temp_files(dir).empty() ? 0 : 1;
  }
  std::printf("%d of %d kills left a temporary file\n", left_behind, kRounds);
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
  if (!test_become_other_account(args.at(0))) return 3;
  Key k;
  uint32_t rc = plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Open", 0, KEY_SET_VALUE, &k.h);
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
    test::EnvVar env("VORN_OBJECT_GROUP", c.setting);
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Open", k, nullptr, true), ERROR_SUCCESS);
    const std::string dir = root.file("var/lib/vorn/registry");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(st.st_gid, c.group);
    for (const char* name : {"/machine.hive", "/machine.hive.lock"}) {
      ASSERT_EQ(::stat((dir + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
      EXPECT_EQ(st.st_gid, c.group) << name;
    }
    const std::string member = std::to_string(c.group);
    EXPECT_EQ(test::spawn_child("reg_write_as_other", {member}).wait(), 0) << "a member of the group";
    EXPECT_EQ(test::spawn_child("reg_write_as_other", {""}).wait(), 1) << "an account outside the group";
    uint32_t type = 0;
    std::string bytes;
    EXPECT_EQ(get(k.h, "other", type, bytes), ERROR_SUCCESS);
    // The member's change kept the shared access.
    ASSERT_EQ(::stat((dir + "/machine.hive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, c.group);
  }
}

// Becomes another account (args[0]: its groups) and tries changes in and
// around the administrators' keys through the registry. Exit: a bit for each
// that was allowed; 64 when it could not become the account or not read them.
VORN_TEST_CHILD(reg_admin_keys_as_other) {
  if (!test_become_other_account(args.at(0))) return 64;
  // Everyone reads them.
  if (hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made", "ImagePath") != "/opt/made" ||
      hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Command") != "run" ||
      hklm_value(kRunServices, "Made") != "/opt/made Made" ||
      hklm_subkeys(kServices) != std::vector<std::string>{"Made"})
    return 64;
  int allowed = 0;
  Key made;
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Made", 0, KEY_SET_VALUE,
                           &made.h) == ERROR_SUCCESS &&
      set_sz(made.h, "ImagePath", "/tmp/other") == ERROR_SUCCESS)
    allowed |= 1;
  Key params;  // made open to every session
  if (create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", params) == ERROR_SUCCESS &&
      set_sz(params.h, "Path", "/tmp/other") == ERROR_SUCCESS &&
      plat_reg_delete_value(params.h, "Command") == ERROR_SUCCESS)
    allowed |= 2;
  Key fresh;
  if (create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\New", fresh) == ERROR_SUCCESS) allowed |= 4;
  if (hklm_set(kRunServices, "Svc", "/tmp/other Svc") == ERROR_SUCCESS) allowed |= 8;
  if (hklm_set("SOFTWARE\\Open", "other", "x") == ERROR_SUCCESS) allowed |= 16;
  Key above;  // a key on the way is no administrators' key itself
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_SET_VALUE, &above.h) == ERROR_SUCCESS &&
      set_sz(above.h, "other", "x") == ERROR_SUCCESS)
    allowed |= 32;
  return allowed;
}

// Becomes another account (args[0]: its groups) and tries to change the
// administrators' keys by writing the hive files. Exit: a bit for each that
// the file system allowed or that took effect; 128 when it could not become
// the account, 129 when it could not read the administrators' hive.
VORN_TEST_CHILD(reg_admin_files_as_other) {
  if (!test_become_other_account(args.at(0))) return 128;
  const std::string root = std::getenv("VORN_PLATFORM_ROOT");
  const std::string hive = root + "/" + kAdminHive;
  const std::string folder = hive.substr(0, hive.rfind('/'));
  const std::string shared = root + "/var/lib/vorn/registry";
  int fd = ::open(hive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 129;
  ::close(fd);
  int allowed = 0;
  if ((fd = ::open(hive.c_str(), O_WRONLY | O_CLOEXEC)) >= 0) {
    ::close(fd);
    allowed |= 1;
  }
  if ((fd = ::open((folder + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) >= 0) {
    ::close(fd);
    ::unlink((folder + "/planted").c_str());
    allowed |= 2;
  }
  // A hive of its own, made in the folder it may write, moved in.
  const std::string own = shared + "/own.hive";
  if (!test::write_file(own, "vorn-registry-hive 1\nkey \"\" owner 0\n")) return 130;
  if (::rename(own.c_str(), (folder + "/planted").c_str()) == 0) {
    ::unlink((folder + "/planted").c_str());
    allowed |= 4;
  } else {
    ::unlink(own.c_str());
  }
  if (::rename(folder.c_str(), (folder + ".moved").c_str()) == 0) {
    ::rename((folder + ".moved").c_str(), folder.c_str());
    allowed |= 8;
  }
  // The machine hive is everyone's to replace: one that holds the service
  // and RunServices of its choice changes nothing.
  if (const int rc = test_plant_in_hive(shared + "/machine.hive",
                                        {{"SYSTEM\\CurrentControlSet\\Services\\Made", "ImagePath", "/tmp/forged"},
                                         {kRunServices, "Made", "/tmp/forged Made"}});
      rc != 0)
    return 130 + rc;
  if (hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made", "ImagePath") != "/opt/made" ||
      hklm_value(kRunServices, "Made") != "/opt/made Made")
    allowed |= 16;
  // Anyone who can open the lock file can hold its lock.
  if ((fd = ::open((hive + ".lock").c_str(), O_RDONLY | O_CLOEXEC)) >= 0) {
    ::close(fd);
    allowed |= 32;
  }
  return allowed;
}

TEST(RegistryAccess, KeysNamingProgramsAreChangedByAdministratorsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::TempDir root(true);
  ::chmod(root.path().c_str(), 0755);
  test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
  test::EnvVar admins("VORN_ADMIN_GROUP", "4343");
  ASSERT_EQ(hklm_set("SOFTWARE\\Open", "v", "x", true), ERROR_SUCCESS);
  // Made open to every session: the service database's rule holds all the same.
  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Made", "ImagePath", "/opt/made", true), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Path", "/opt/made", true),
            ERROR_SUCCESS);
  ASSERT_EQ(hklm_set("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Command", "run"), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set(kRunServices, "Made", "/opt/made Made", true), ERROR_SUCCESS);
  // The administrators' hive is everyone's to read, the administrators' to
  // write; its lock file theirs alone.
  struct {
    const char* path;
    mode_t mode;
    gid_t gid;
  } const expected[] = {
      {"var/lib/vorn/registry-admin", 02775, 4343},
      {kAdminHive, 0664, 4343},
      {"var/lib/vorn/registry-admin/admin.hive.lock", 0660, 4343},
      {"var/lib/vorn/registry", 02775, 4242},
      {kMachineHive, 0660, 4242},
  };
  for (const auto& e : expected) {
    struct stat st;
    ASSERT_EQ(::stat(root.file(e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
  }

  EXPECT_EQ(test::spawn_child("reg_admin_keys_as_other", {"4242"}).wait(), 16) << "a session's account";
  EXPECT_EQ(test::spawn_child("reg_admin_files_as_other", {"4242"}).wait(), 0) << "a session's account";
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made", "ImagePath"), "/opt/made");
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Path"), "/opt/made");
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Command"), "run");
  EXPECT_EQ(hklm_value(kRunServices, "Made"), "/opt/made Made");
  EXPECT_EQ(hklm_value("SOFTWARE\\Open", "other"), "x") << "it still writes the keys meant for every session";

  EXPECT_EQ(test::spawn_child("reg_admin_files_as_other", {"4242,4343"}).wait(), 1 | 2 | 4 | 32) << "an administrator";
  EXPECT_EQ(test::spawn_child("reg_admin_keys_as_other", {"4242,4343"}).wait(), 1 | 2 | 4 | 8 | 16)
      << "an administrator";
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made", "ImagePath"), "/tmp/other");
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Path"), "/tmp/other");
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\Made\\Parameters", "Command"),
            "!" + std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(hklm_value(kRunServices, "Svc"), "/tmp/other Svc");
}

// Becomes another account (args[0]: its groups) and makes administrators'
// keys below keys on the way that the machine hive lacks, each in one
// creation from HKEY_LOCAL_MACHINE, with a value. Exit 0 when all went
// through; else the step that failed; 64 when it could not become the
// account.
VORN_TEST_CHILD(reg_admin_keys_made_as_other) {
  if (!test_become_other_account(args.at(0))) return 64;
  int step = 0;
  for (const char* path : {"SOFTWARE\\Wendmoor\\HostConsole", "SYSTEM\\CurrentControlSet\\Services\\New\\Parameters"}) {
    ++step;
    if (hklm_set(path, "Path", "/opt/new") != ERROR_SUCCESS) return step;
  }
  return 0;
}

// A member of the administration group that is no member of the object
// group may not write the machine hive: it makes the administrators' keys
// all the same, and the keys on the way stand for them.
TEST(RegistryAccess, AnAdministratorOutsideTheObjectGroupMakesTheAdministratorsKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::TempDir root(true);
  ::chmod(root.path().c_str(), 0755);
  test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
  test::EnvVar admins("VORN_ADMIN_GROUP", "4343");
  // The administrators' folder made (as the install makes it), and a key
  // for every session: SOFTWARE is in the machine hive, SYSTEM is not.
  ASSERT_EQ(hklm_set("SOFTWARE\\WDM\\InstalledProducts", "v", "x"), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set("SOFTWARE\\Open", "v", "x", true), ERROR_SUCCESS);
  const std::string machine = test::read_file(root.file(kMachineHive));
  EXPECT_EQ(test::spawn_child("reg_admin_keys_made_as_other", {"4343"}).wait(), 0);
  EXPECT_EQ(hklm_value("SOFTWARE\\Wendmoor\\HostConsole", "Path"), "/opt/new");
  EXPECT_EQ(hklm_value("SYSTEM\\CurrentControlSet\\Services\\New\\Parameters", "Path"), "/opt/new");
  EXPECT_EQ(hklm_subkeys(""), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
  EXPECT_EQ(hklm_subkeys("SOFTWARE"), (std::vector<std::string>{"Open", "WDM", "Wendmoor"}));
  EXPECT_EQ(test::read_file(root.file(kMachineHive)), machine) << "the machine hive is not the member's";
  // An account in neither group makes nothing.
  EXPECT_EQ(test::spawn_child("reg_admin_keys_made_as_other", {"4242"}).wait(), 1);
}

// The call that tells an administrators' key from any other.
TEST(Registry, AnAdministratorsKeyIsToldFromAnyOther) {
  test::TempDir root(true);
  AsAdministrator administrator;
  ASSERT_EQ(hklm_set("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet", "Path", "/opt/telnet"), ERROR_SUCCESS);
  ASSERT_EQ(hklm_set("SOFTWARE\\Open\\Servers\\Telnet", "Path", "/opt/telnet", true), ERROR_SUCCESS);
  Key user;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "SOFTWARE\\Machine", user), ERROR_SUCCESS);
  struct Case {
    HKEY root;
    const char* path;
    bool admin;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet", true},
      {HKEY_LOCAL_MACHINE, "software\\wendmoor", true},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Open\\Servers\\Telnet", false},
      {HKEY_LOCAL_MACHINE, "SOFTWARE", false},  // on the way to them
      {HKEY_LOCAL_MACHINE, "", false},
      {HKEY_CURRENT_USER, "SOFTWARE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Key k;
    ASSERT_EQ(plat_reg_open_key_ex(c.root, c.path, 0, KEY_READ, &k.h), ERROR_SUCCESS);
    bool admin = !c.admin;
    EXPECT_EQ(plat_reg_is_admin_key(k.h, &admin), ERROR_SUCCESS);
    EXPECT_EQ(admin, c.admin);
  }
  bool admin = true;
  EXPECT_EQ(plat_reg_is_admin_key(HKEY_LOCAL_MACHINE, &admin), ERROR_SUCCESS);
  EXPECT_FALSE(admin);
  // HKEY_LOCAL_MACHINE redirected to a key of the account's own hive: its
  // keys of those names are the account's.
  Key own;
  ASSERT_EQ(create(user.h, "SOFTWARE\\Wendmoor", own), ERROR_SUCCESS);
  Key machine;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_CURRENT_USER, "SOFTWARE\\Machine", 0, KEY_READ, &machine.h), ERROR_SUCCESS);
  ASSERT_EQ(plat_reg_override_predef_key(HKEY_LOCAL_MACHINE, machine.h), ERROR_SUCCESS);
  {
    Key k;
    ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor", 0, KEY_READ, &k.h), ERROR_SUCCESS);
    EXPECT_EQ(plat_reg_is_admin_key(k.h, &admin), ERROR_SUCCESS);
    EXPECT_FALSE(admin);
  }
  ASSERT_EQ(plat_reg_override_predef_key(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(plat_reg_is_admin_key(reinterpret_cast<HKEY>(uintptr_t{0x1234}), &admin), ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_reg_is_admin_key(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Registry, HivesPastTheirSizeLimitAreNeitherWrittenNorRead) {
  test::TempDir root(true);
  ASSERT_EQ(hklm_set("SOFTWARE\\Open", "v", "x", true), ERROR_SUCCESS);
  const std::string before = test::read_file(root.file(kMachineHive));
  const size_t limit = size_t{16} << 20;
  // A change that would make the hive larger than 16 MB is refused, and the
  // hive stays as it was.
  EXPECT_EQ(hklm_set("SOFTWARE\\Open", "big", std::string(limit, 'x')), ERROR_CANTWRITE);
  EXPECT_TRUE(test::read_file(root.file(kMachineHive)) == before);
  EXPECT_EQ(hklm_value("SOFTWARE\\Open", "big").substr(0, 8), "!" + std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(hklm_value("SOFTWARE\\Open", "v"), "x");
  // A hive file larger than that (here by a comment line) reads as damaged.
  ASSERT_TRUE(test::write_file(root.file(kMachineHive), before + "#" + std::string(limit, ' ') + "\n"));
  EXPECT_EQ(hklm_value("SOFTWARE\\Open", "v"), "!" + std::to_string(ERROR_REGISTRY_CORRUPT));
  EXPECT_EQ(hklm_set("SOFTWARE\\Open", "v", "y"), ERROR_REGISTRY_CORRUPT);
}

// --- what root acts on, against other accounts ------------------------------------

// The accounts the tests below act as: a session's (a member of the object
// group 4242, which may write the machine hive's files and folder) and an
// account in no group.
constexpr struct OtherAccount {
  const char* label;
  const char* groups;
  bool member;
} kOtherAccounts[] = {
    {"a session's account", "4242", true},
    {"an account in no group", "", false},
};

// A private platform root that other accounts may reach, with the object
// group 4242 and the administration group 4343: the machine hive holds the
// open key SOFTWARE\Open (v "x"), the administrators' hive the service Svc.
struct SharedRoot {
  test::TempDir root{true};
  test::EnvVar objects{"VORN_OBJECT_GROUP", "4242"};
  test::EnvVar admins{"VORN_ADMIN_GROUP", "4343"};
  const std::string service = std::string(kServices) + "\\Svc";
  SharedRoot() {
    EXPECT_EQ(::chmod(root.path().c_str(), 0755), 0);
    EXPECT_EQ(hklm_set("SOFTWARE\\Open", "v", "x", true), ERROR_SUCCESS);
    EXPECT_EQ(hklm_set(service.c_str(), "ImagePath", "/opt/svc"), ERROR_SUCCESS);
  }
};

// Values of the administrators' keys that a program running as root acts on:
// a program it runs or a library it loads, a file it reads, writes or
// deletes, a folder it reads or deletes in, a limit of the service manager.
constexpr struct {
  const char* key;
  const char* name;
} kRootActsOn[] = {
    {"SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath"},
    {"SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters", "Path"},
    {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc", "EventMessageFile"},
    {"SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout"},
    {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "VORN_GLOBAL_BASE"},
    {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"},
    {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", "Svc"},
    {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\svc", "Path"},
    {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Shell Folders", "Common AppData"},
    {"SOFTWARE\\Wendmoor\\HostConsole", "ServicePath"},
    {"SOFTWARE\\Wendmoor\\HostConsole", "Path"},
    {"SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet", "Path"},
    {"SOFTWARE\\Wendmoor\\HostConsole\\Services\\Telnet Server", "Path"},
    {"SOFTWARE\\Wendmoor\\VORN", "PanicDir"},
    {"SOFTWARE\\Wendmoor\\VORN", "Core"},
    {"SOFTWARE\\Wendmoor\\EventLogging", "LogFile"},
    {"SOFTWARE\\Wendmoor\\VISAM", "Sources"},
    {"SOFTWARE\\WDM\\InstalledProducts\\Vorn", "InstallPath"},
    {"SOFTWARE\\WMR\\InstalledProducts\\Vorn", "InstallPath"},
};
constexpr char kPlanted[] = "/tmp/planted";
constexpr char kPlantedProvider[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Planted";

// Becomes another account (args[0]: its groups) and writes into the machine
// hive's file every value of kRootActsOn, a provider key of its own and a
// value of the open key SOFTWARE\Open, each kPlanted. Exit:
// test_plant_in_hive's result, 64 when it could not become the account.
VORN_TEST_CHILD(reg_plant_as_other) {
  if (!test_become_other_account(args.at(0))) return 64;
  std::vector<HivePlant> plants;
  for (const auto& v : kRootActsOn) plants.push_back({v.key, v.name, kPlanted});
  plants.push_back({kPlantedProvider, "Path", kPlanted});
  plants.push_back({"SOFTWARE\\Open", "planted", kPlanted});
  return test_plant_in_hive(test_machine_hive_file(), plants);
}

TEST(RegistryAccess, WhatRootActsOnIsNeverReadFromTheMachineHive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string not_found = "!" + std::to_string(ERROR_FILE_NOT_FOUND);
  for (const OtherAccount& a : kOtherAccounts) {
    SCOPED_TRACE(a.label);
    SharedRoot shared;
    for (const auto& v : kRootActsOn) ASSERT_EQ(hklm_set(v.key, v.name, "/opt/root"), ERROR_SUCCESS) << v.key;
    EXPECT_EQ(test::spawn_child("reg_plant_as_other", {a.groups}).wait(), a.member ? 0 : 1);
    EXPECT_EQ(hklm_value("SOFTWARE\\Open", "planted"), a.member ? kPlanted : not_found)
        << "the file was written where it may be";
    for (const auto& v : kRootActsOn) {
      EXPECT_EQ(hklm_value(v.key, v.name), "/opt/root") << v.key << " " << v.name;
      Key k;
      bool admin = false;
      ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, v.key, 0, KEY_READ, &k.h), ERROR_SUCCESS) << v.key;
      EXPECT_EQ(plat_reg_is_admin_key(k.h, &admin), ERROR_SUCCESS);
      EXPECT_TRUE(admin) << v.key;
    }
    EXPECT_EQ(hklm_value(kPlantedProvider, "Path"), not_found);
    EXPECT_EQ(hklm_subkeys("SOFTWARE\\Wendmoor\\HostConsole\\Servers"), std::vector<std::string>{"Telnet"});
  }
}

// Runs call in a process of its own, forked from this one (as root), that an
// alarm ends after 20 s, so that a call waiting on another account without a
// limit fails the test instead of hanging it: the text call returns, or
// "exit <code>" when the process ended otherwise.
std::string reg_within_limit(const std::function<std::string()>& call) {
  test::Pipe pipe;
  test::Child child = test::fork_child([&] {
    ::alarm(20);
    return pipe.send(call()) ? 0 : 1;
  });
  const int rc = child.wait();
  return rc == 0 ? pipe.take() : "exit " + std::to_string(rc);
}

// A value set under HKEY_LOCAL_MACHINE by reg_within_limit: the error number
// as text.
std::string reg_set_within_limit(const std::string& key, const char* name, const char* bytes) {
  return reg_within_limit([&] { return std::to_string(hklm_set(key.c_str(), name, bytes)); });
}

// Becomes another account (args[0]: its groups), takes the flock(2) lock of
// the native file args[1] and holds it until it is killed (a minute at
// most). Exit: 1 when it could not open the file, 2 when it could not lock
// it, 64 when it could not become the account.
VORN_TEST_CHILD(reg_hold_lock_as_other) {
  if (!test_become_other_account(args.at(0))) return 64;
  const int fd = ::open(args.at(1).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  if (::flock(fd, LOCK_EX) != 0) return 2;
  ::sleep(60);
  return 0;
}

// Whether another process holds the flock(2) lock of the native file path.
bool reg_lock_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the lock when it was taken here
  return held;
}

TEST(LongRegistryAccess, AMachineHiveLockHeldByAnotherAccountEndsRootsChangeAfterFiveSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string done = std::to_string(ERROR_SUCCESS);
  for (const OtherAccount& a : kOtherAccounts) {
    SCOPED_TRACE(a.label);
    SharedRoot shared;
    const std::string lock = shared.root.file(kMachineHive) + ".lock";
    // Only a member of the group may open the lock file to hold its lock.
    test::Child holder = test::spawn_child("reg_hold_lock_as_other", {a.groups, lock});
    if (a.member) {
      ASSERT_TRUE(test::wait_until([&] { return reg_lock_held(lock); }, std::chrono::seconds(20)));
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(reg_set_within_limit("SOFTWARE\\Open", "v", "y"), std::to_string(ERROR_TIMEOUT));
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_GE(took, std::chrono::seconds(5));
      EXPECT_LT(took, std::chrono::seconds(10));
      EXPECT_EQ(hklm_value("SOFTWARE\\Open", "v"), "x");
      EXPECT_EQ(reg_set_within_limit(shared.service, "ImagePath", "/opt/other"), done)
          << "the administrators' hive has a lock of its own";
      holder.kill();
    }
    EXPECT_EQ(holder.wait(), a.member ? 128 + SIGKILL : 1);
    EXPECT_EQ(reg_set_within_limit("SOFTWARE\\Open", "v", "y"), done);
    EXPECT_EQ(hklm_value("SOFTWARE\\Open", "v"), "y");
  }
}

// Becomes another account (args[0]: its groups) and puts at the native path
// args[1], in place of what is there, a symbolic link to args[3] (args[2]
// "link") or a FIFO ("fifo"). Exit: 0 when it was put, 1 when the file
// system refused, 64 when it could not become the account.
VORN_TEST_CHILD(reg_replace_as_other) {
  if (!test_become_other_account(args.at(0))) return 64;
  const std::string& path = args.at(1);
  if (::unlink(path.c_str()) != 0) return 1;
  const int rc = args.at(2) == "link" ? ::symlink(args.at(3).c_str(), path.c_str()) : ::mkfifo(path.c_str(), 0666);
  return rc == 0 ? 0 : 1;
}

TEST(LongRegistryAccess, LinksAndFifosPutAtTheMachineHivesNamesAreNeitherFollowedNorWaitedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string lock = std::string(kMachineHive) + ".lock";
  struct Case {
    const char* label;
    std::string name;  // replaced, below the platform root
    const char* kind;
  } cases[] = {
      {"the hive, a link to root's file", kMachineHive, "link"},
      {"the hive, a FIFO", kMachineHive, "fifo"},
      {"its lock file, a link to root's file", lock, "link"},
      {"its lock file, a FIFO", lock, "fifo"},
  };
  const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
  const std::string done = std::to_string(ERROR_SUCCESS);
  for (const Case& c : cases) {
    for (const OtherAccount& a : kOtherAccounts) {
      SCOPED_TRACE(std::string(c.label) + ", by " + a.label);
      SharedRoot shared;
      // Root's own file: a whole hive of other values, which a root that
      // followed the link would read (or lock, or write).
      const std::string victim = shared.root.file("victim");
      const std::string victim_text =
          "vorn-registry-hive 1 generation 1\nkey \"SOFTWARE\\Open\" owner 0 open\nvalue \"v\" REG_SZ \"root's\"\n";
      ASSERT_TRUE(test::write_file(victim, victim_text));
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      struct stat before;
      ASSERT_EQ(::stat(victim.c_str(), &before), 0);

      // Only a member of the group may change the hive's folder.
      EXPECT_EQ(test::spawn_child("reg_replace_as_other", {a.groups, shared.root.file(c.name), c.kind, victim}).wait(),
                a.member ? 0 : 1);
      const bool hive_refused = a.member && c.name == kMachineHive;
      EXPECT_EQ(reg_within_limit([] { return hklm_value("SOFTWARE\\Open", "v"); }), hive_refused ? "!" + denied : "x");
      EXPECT_EQ(reg_set_within_limit("SOFTWARE\\Open", "v", "y"), a.member ? denied : done);
      EXPECT_EQ(reg_set_within_limit(shared.service, "ImagePath", "/opt/other"), done)
          << "the administrators' hive is not concerned";
      struct stat after;
      ASSERT_EQ(::stat(victim.c_str(), &after), 0);
      EXPECT_EQ(test::read_file(victim), victim_text);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }
}

// An account's own hive is read only from a file of its own.
TEST(RegistryAccess, AnAccountsHiveOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  test::TempDir root(true);
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "SOFTWARE\\Mine", k), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(k.h, "v", "x"), ERROR_SUCCESS);
  const std::string hive =
      root.file("home/" + std::string(::getpwuid(::geteuid())->pw_name) + "/.local/share/vorn/registry/user.hive");
  ASSERT_EQ(::chown(hive.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  const struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, hive.c_str(), later, 0), 0);  // read again
  uint32_t type = 0;
  std::string bytes;
  EXPECT_EQ(get(k.h, "v", type, bytes), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chown(hive.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(get(k.h, "v", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "x");
}

}  // namespace
}  // namespace vorn::plat
