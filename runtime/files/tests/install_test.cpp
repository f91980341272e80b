/*
 * Covers the installation helpers: creating directories, finding files along the search path,
 * deriving the installation directory, the user name, cutting paths, and looking up installed
 * products in the registry. Most paths are library paths that resolve under a temporary root,
 * while the files are made and checked natively. The installation directory and the user name are
 * remembered for the whole process, so the tests call install_state_reset before a fresh
 * derivation and again at the end. Environment variables are shared in the same way and decide
 * which directories are searched.
 */
#include "runtime/files/install.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plat_error.h"
#include "platform/plat_registry.h"
#include "runtime/files/fileutil.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE works only in a function returning void, and a failure leaves this helper, not the
// test that called it.
void touch(const std::string& native) {
  fs::create_directories(fs::path(native).parent_path());
  ASSERT_TRUE(test::write_file(native, "x"));
}

// A null value removes the variable, which differs from setting it to an empty text.
void unset(const char* name) { env_put(name, std::strlen(name), nullptr, 0); }
void set(const char* name, const std::string& v) { env_put(name, std::strlen(name), v.data(), v.size()); }

// Runs with the current directory inside the temporary root.
class InCurrentDir {
 public:
  // The old directory is taken before the body runs. The new one must exist before it can be
  // entered, hence the creation first.
  explicit InCurrentDir(const std::string& dir) : old_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  // Objects declared after the TempDir are destroyed before it, so the process has left the tree
  // when the root goes.
  ~InCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(MakeDirs, CreatesTheLeadingDirectoriesOnly) {
  test::TempDir root(true);
  fs::create_directories(root.file("a"));
  // The last component is taken as a file name and not created; a prefix that exists already, here
  // a, is no failure.
  EXPECT_EQ(make_dirs("C:\\a\\b\\c\\file.txt"), 1);
  EXPECT_TRUE(fs::is_directory(root.file("a/b/c")));
  EXPECT_FALSE(fs::exists(root.file("a/b/c/file.txt")));
  // A bare name has no leading directories, so there is nothing to do and the call succeeds.
  EXPECT_EQ(make_dirs("file.txt"), 1);
  EXPECT_FALSE(fs::exists("file.txt"));

  // Unlike make_dirs, this one creates the last component as well.
  EXPECT_EQ(make_dirs_forward("C:\\x\\y"), 1);
  EXPECT_TRUE(fs::is_directory(root.file("x/y")));
  touch(root.file("x/f"));
  EXPECT_EQ(make_dirs_forward("C:\\x\\f"), 0);           // a file, not a directory
  EXPECT_EQ(make_dirs("C:\\x\\f\\sub\\name"), 0);        // a prefix is a file
  EXPECT_EQ(ensure_dir("/x/y"), 1);
  EXPECT_EQ(ensure_dir("/x/f"), 0);
  EXPECT_EQ(ensure_dir("/x/new"), 1);
  EXPECT_EQ(make_dirs(("/" + std::string(300, 'd') + "/f").c_str()), 0);  // too long

  set("TOP", "/top");
  EXPECT_EQ(make_dirs_expand("${TOP}/one/two/f"), 1);
  EXPECT_TRUE(fs::is_directory(root.file("top/one/two")));
}

TEST(MakeDirs, CreatorIsReplaceable) {
  test::TempDir root(true);
  static std::vector<std::string> made;
  // The vector is static so that the lambda can use it without a capture, and is cleared because a
  // repeated run would find the old entries.
  made.clear();
  // The plus turns the lambda into a plain function pointer, which works only without captures.
  auto record = +[](const char* p) -> int {
    made.emplace_back(p);
    return create_directory(p);
  };
  EXPECT_EQ(make_dirs_with("/p/q/f", record), 1);
  // The creator gets each missing prefix from the outermost inwards, as a directory cannot be made
  // before its parent.
  EXPECT_EQ(made, (std::vector<std::string>{"/p", "/p/q"}));
  EXPECT_EQ(make_dirs_with("/r/f", nullptr), 0);  // nothing creates
  EXPECT_EQ(create_directory("/p"), -1);
  // 17 is EEXIST; the 2 below is ENOENT, since only one level is created at a time.
  EXPECT_EQ(get_errno(), 17);
  EXPECT_EQ(create_directory("/none/deeper"), -1);
  EXPECT_EQ(get_errno(), 2);
}

TEST(SearchPath, InstallDirThenCurrentDirThenVornpathThenPath) {
  test::TempDir root(true);
  install_state_reset();
  set("PATH", root.path() + "/usr/bin:/bin");
  // The result keeps the drive letter but has its separators turned to "/".
  EXPECT_STREQ(install_dir_from_program("C:\\Prog\\bin\\tool.exe"), "C:/Prog/bin");
  EXPECT_STREQ(env_get("VORNDIR"), "C:/Prog/bin");
  // PATH is the system's list: the directory goes in front as the system names it.
  EXPECT_EQ(std::string(env_get("PATH")), root.path() + "/Prog/bin:" + root.path() + "/usr/bin:/bin");
  EXPECT_STREQ(install_dir(), "C:/Prog/bin");
  // Once a directory is remembered, the program's path passed here is ignored.
  EXPECT_STREQ(install_dir_init("/other/x"), "C:/Prog/bin");  // already known

  InCurrentDir cwd(root.file("work"));
  set("VORNPATH", "C:\\a;;C:\\b;");
  // The file is put in all five places at once, so the first answer shows which place has
  // precedence.
  for (const char* d : {"Prog/bin", "work", "a", "b", "usr/bin"}) touch(root.file(std::string(d) + "/data.cfg"));
  // Each answer in turn, removing the file that gave the previous one.
  const char* expected[] = {"C:/Prog/bin", "/work", "C:\\a", "C:\\b"};
  // Native counterparts of expected, index by index. The expected spelling differs by source: the
  // installation directory has "/", while elements of VORNPATH come back as written.
  const char* files[] = {"Prog/bin", "work", "a", "b"};
  // 260 characters and the terminator.
  char dir[261];
  for (int i = 0; i < 4; ++i) {
    // The empty elements in VORNPATH, from ";;" and the final ";", are passed over: the fourth
    // round goes from C:\a straight to C:\b.
    ASSERT_TRUE(search_path_find("data.cfg", dir, sizeof dir)) << i;
    EXPECT_EQ(std::string(dir), expected[i]);
    fs::remove(root.file(std::string(files[i]) + "/data.cfg"));
  }
  // VORNPATH hides PATH; without it PATH (":"-separated) is searched.
  EXPECT_FALSE(search_path_find("data.cfg", dir, sizeof dir));
  unset("VORNPATH");
  ASSERT_TRUE(search_path_find("data.cfg", dir, sizeof dir));
  // PATH holds the native directory, yet the answer is given relative to the root.
  EXPECT_STREQ(dir, "/usr/bin");

  char path[261];
  // 0 means found, anything else is a status. The path is joined with a backslash even after a
  // directory written with "/".
  EXPECT_EQ(find_on_search_path("data.cfg", path, sizeof path), 0u);
  EXPECT_STREQ(path, "/usr/bin\\data.cfg");
  EXPECT_EQ(find_on_search_path("nowhere.cfg", path, sizeof path), kStatusSearchFailed);
  install_state_reset();
}

TEST(InstallDir, PathGainsTheDirectoryUnlessItIsAlreadyOneOfItsElements) {
  test::TempDir root(true);
  const std::string dir = root.path() + "/opt/vorn/bin";
  struct Case {
    std::string path_before;
    // An empty PATH still gets the separator after the new directory, hence the trailing ":" in
    // the last case. Where the directory is already an element, PATH stays as it was, order
    // included.
    std::string path_after;
  } cases[] = {
      // Only whole elements count: a longer directory that ends the same way,
      // or one that merely begins the same way, is another directory.
      {"/mnt" + dir + ":/usr/bin", dir + ":/mnt" + dir + ":/usr/bin"},
      {dir + "/old:/usr/bin", dir + ":" + dir + "/old:/usr/bin"},
      {"/usr/bin:" + dir + ":/bin", "/usr/bin:" + dir + ":/bin"},
      {"/usr/bin:" + dir, "/usr/bin:" + dir},
      {dir, dir},
      {"", dir + ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_before);
    install_state_reset();
    set("PATH", c.path_before);
    // The return value is relative to the root, while the entry put into PATH carries the native
    // root in front.
    EXPECT_STREQ(install_dir_from_program("/opt/vorn/bin/tool"), "/opt/vorn/bin");
    EXPECT_EQ(std::string(env_get("PATH") != nullptr ? env_get("PATH") : ""), c.path_after);
  }
  install_state_reset();
}

TEST(SearchPath, DirFileExistsJoinsWithOneSeparator) {
  test::TempDir root(true);
  touch(root.file("dir/name"));
  // The directory ends with a separator here and has none in the next line; both must lead to the
  // same file.
  EXPECT_TRUE(dir_file_exists("name", "C:\\dir\\", 261));
  EXPECT_TRUE(dir_file_exists("name", "/dir", 261));
  EXPECT_FALSE(dir_file_exists("other", "/dir", 261));
  EXPECT_FALSE(dir_file_exists(std::string(300, 'n').c_str(), "/dir", 261));
  char dir[261];
  EXPECT_TRUE(search_dirlist_find("/nope;/dir", "name", dir, sizeof dir));
  EXPECT_STREQ(dir, "/dir");
}

TEST(InstallDir, FromARelativeOrBareProgramName) {
  test::TempDir root(true);
  install_state_reset();
  InCurrentDir cwd(root.file("cur"));
  // A relative program path is put behind the current directory without being tidied, so the "."
  // stays in the result.
  EXPECT_STREQ(install_dir_from_program(".\\sub\\tool"), "/cur/./sub");
  // A remembered directory would be searched ahead of VORNPATH in the next step.
  install_state_reset();
  set("VORNPATH", "/tools");
  touch(root.file("tools/tool"));
  // A bare name says nothing about its directory, so it is looked up along the search path: not in
  // /cur, then found in /tools.
  EXPECT_STREQ(install_dir_from_program("tool"), "/tools");
  install_state_reset();
  EXPECT_EQ(install_dir_from_program("absent-tool"), nullptr);
  unset("VORNPATH");
  install_state_reset();
}

TEST(UserName, EnvironmentFirstThenTheAccount) {
  install_state_reset();
  unset("USERNAME");
  set("LOGNAME", "CORP\\jsm");
  // The domain before the backslash is dropped, and the shortened name is written back to LOGNAME.
  EXPECT_STREQ(user_name(), "jsm");
  EXPECT_STREQ(env_get("LOGNAME"), "jsm");
  install_state_reset();
  set("USERNAME", "admin");
  // LOGNAME still holds jsm at this point, so USERNAME takes precedence.
  EXPECT_STREQ(user_name(), "admin");
  EXPECT_STREQ(user_name_set_default("other"), "admin");  // remembered once
  install_state_reset();
  // With both variables gone the name must come from the account, and it is then stored in
  // LOGNAME.
  unset("USERNAME");
  unset("LOGNAME");
  const char* name = user_name();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(env_get("LOGNAME"), name);
  char buf[64];
  // Carries the capacity in and the bytes used out, terminator included.
  size_t size = sizeof buf;
  os_user_name(buf, &size);
  EXPECT_STREQ(buf, name);
  EXPECT_EQ(size, std::strlen(name) + 1);  // the terminator counts
  size = std::strlen(name);                // no room for the terminator
  os_user_name(buf, &size);
  // When the name does not fit, "unknown" is cut to the room there is. For an account named root
  // the size is 4, so the buffer gets "unk" and the size comes back as 4.
  EXPECT_EQ(std::string(buf), std::string("unknown").substr(0, std::strlen(name) - 1));
  EXPECT_EQ(size, std::strlen(buf) + 1);
  install_state_reset();
}

TEST(PathPieces, BasenameDirnameAndRanges) {
  char* b = path_basename_copy("C:\\x\\report.txt", ".txt");
  EXPECT_STREQ(b, "report");
  heap_free(b);
  b = path_basename_copy("plain", nullptr);
  EXPECT_STREQ(b, "plain");
  heap_free(b);
  char* d = path_dirname_copy("C:\\x\\report.txt");
  EXPECT_STREQ(d, "C:\\x");
  heap_free(d);
  // Without a directory part the result is null, so there is nothing to free.
  EXPECT_EQ(path_dirname_copy("plain"), nullptr);
  const char text[] = "hello world";
  char buf[6];
  // Five characters and the terminator fill the 6 bytes exactly; one more is refused with 0
  // instead of being cut.
  EXPECT_EQ(copy_range(buf, sizeof buf, text, text + 5), 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(copy_range(buf, sizeof buf, text, text + 6), 0u);  // does not fit
  char filled[6];
  // The filler makes any byte that the copy fails to overwrite show up in the comparison.
  std::memset(filled, '#', sizeof filled);
  text_copy_bounded(filled, sizeof filled, "abcdefgh");
  EXPECT_EQ(std::string(filled, 6), std::string("abcde\0", 6));
  text_copy_bounded(filled, sizeof filled, "ab");
  EXPECT_EQ(std::string(filled, 6), std::string("ab\0\0\0\0", 6));
  char dst[3];
  EXPECT_EQ(mem_copy_bounded(dst, sizeof dst, "xyz123", 6), 3u);
}

void put_product(HKEY root, const char* maker, const char* product, const char* name, const char* value) {
  std::string path = std::string("Software\\") + maker + "\\InstalledProducts\\" + product;
  HKEY k = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(root, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The length of a REG_SZ value includes its terminator, hence the 1 added.
  ASSERT_EQ(plat::plat_reg_set_value_ex(k, name, 0, REG_SZ, value, static_cast<uint32_t>(std::strlen(value) + 1)),
            ERROR_SUCCESS);
  plat::plat_reg_close_key(k);
}

TEST(InstalledProducts, KeysAreVisitedUserFirstThenMachineAndMakersInOrder) {
  test::TempDir root(true);
  EXPECT_FALSE(installed_product_exists("Engine"));
  // A failed lookup must leave the caller's buffer alone, so a default placed there survives.
  char buf[64] = "unchanged";
  EXPECT_FALSE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "unchanged");

  // Keys are added from the lowest precedence to the highest, so each new one has to take over
  // from the answer before it.
  put_product(HKEY_LOCAL_MACHINE, "WMR", "Engine", "InstallPath", "/lm/wmr");
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/lm/wmr");
  put_product(HKEY_LOCAL_MACHINE, "WDM", "Engine", "InstallPath", "/lm/wdm");
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/lm/wdm");
  put_product(HKEY_CURRENT_USER, "WMR", "Engine", "InstallPath", "/cu/wmr");
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/cu/wmr");
  put_product(HKEY_CURRENT_USER, "WDM", "Engine", "Other", "x");  // opens, lacks the value: skipped
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/cu/wmr");
  EXPECT_TRUE(installed_product_exists("Engine"));

  // The walk itself: all four keys, in order, then the end.
  ProductKeyIterator it, end;
  std::vector<std::string> seen;
  // A default-constructed iterator serves as the end. Pass 0 is the user's root and pass 1 the
  // machine's, and within a pass the makers run in index order.
  for (product_keys_begin(it, "Engine"); !(it == end); product_keys_next(it))
    seen.push_back(std::to_string(it.pass) + maker_name(it.maker_index));
  EXPECT_EQ(seen, (std::vector<std::string>{"0WDM", "0WMR", "1WDM", "1WMR"}));
  ProductKeyIterator moved(std::move(it));
  // Moving carries the position along, so a finished walk is still finished afterwards.
  EXPECT_TRUE(moved == end);
  // The makers have indexes 0 and 1; the first index beyond them gives null, not a stray name.
  EXPECT_EQ(maker_name(2), nullptr);
}

TEST(InstalledProducts, LibraryLoadingRefusesRelativeDirectoriesAndMissingFiles) {
  test::TempDir root(true);
  EXPECT_EQ(load_library_from_dir("relative/dir", "libx.so"), nullptr);
  EXPECT_EQ(load_product_library("Engine", "libnothing.so"), nullptr);
  EXPECT_EQ(load_product_library(nullptr, "libnothing.so"), nullptr);
}

}  // namespace
}  // namespace vorn
