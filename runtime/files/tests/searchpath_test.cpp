/*
 * Checks how the program's own directory is worked out and remembered, and in which order
 * directories are searched for a file. The tests build small trees under a temporary root, set
 * PATH and VORNPATH, and compare the directory reported. The install directory is kept for the
 * whole process, so tests that set it call install_dir_forget before and after; otherwise one
 * test's directory would answer in the next.
 */
#include "runtime/files/searchpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/tests/files_test_support.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using namespace files_test;

TEST(SearchPath, InstallDirThenCurrentDirThenVornpathThenPath) {
  test::TempDir root(true);
  install_dir_forget();
  set("PATH", root.path() + "/usr/bin:/bin");
  EXPECT_STREQ(install_dir_from_program("C:\\Prog\\bin\\tool.exe"), "C:/Prog/bin");
  EXPECT_STREQ(env_get("VORNDIR"), "C:/Prog/bin");
  // PATH is the system's list: the directory goes in front as the system names it.
  EXPECT_EQ(std::string(env_get("PATH")), root.path() + "/Prog/bin:" + root.path() + "/usr/bin:/bin");
  EXPECT_STREQ(install_dir(), "C:/Prog/bin");
  // The first directory found stays until it is forgotten, so this other program name changes
  // nothing.
  EXPECT_STREQ(install_dir_init("/other/x"), "C:/Prog/bin");  // already known

  InCurrentDir cwd(root.file("work"));
  set("VORNPATH", "C:\\a;;C:\\b;");
  // The same file lies in all five places, so each answer shows only which place is searched
  // first.
  for (const char* d : {"Prog/bin", "work", "a", "b", "usr/bin"}) touch(root.file(std::string(d) + "/data.cfg"));
  // Each answer in turn, removing the file that gave the previous one.
  const char* expected[] = {"C:/Prog/bin", "/work", "C:\\a", "C:\\b"};
  // The same four places as in expected, as paths below the root, so that the file which gave an
  // answer can be removed. After four rounds only the copy in usr/bin is left, and VORNPATH keeps
  // it out of reach.
  const char* files[] = {"Prog/bin", "work", "a", "b"};
  char dir[261];
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(search_path_find("data.cfg", dir, sizeof dir)) << i;
    EXPECT_EQ(std::string(dir), expected[i]);
    fs::remove(root.file(std::string(files[i]) + "/data.cfg"));
  }
  // VORNPATH hides PATH; without it PATH (":"-separated) is searched.
  EXPECT_FALSE(search_path_find("data.cfg", dir, sizeof dir));
  unset("VORNPATH");
  ASSERT_TRUE(search_path_find("data.cfg", dir, sizeof dir));
  // PATH holds this directory with the temporary root in front; the answer comes back without the
  // root.
  EXPECT_STREQ(dir, "/usr/bin");

  char path[261];
  EXPECT_EQ(find_on_search_path("data.cfg", path, sizeof path), 0u);
  // The file name is joined with a backslash even when the directory is written with slashes.
  EXPECT_STREQ(path, "/usr/bin\\data.cfg");
  EXPECT_EQ(find_on_search_path("nowhere.cfg", path, sizeof path), kStatusSearchFailed);
  install_dir_forget();
}

TEST(InstallDir, PathGainsTheDirectoryUnlessItIsAlreadyOneOfItsElements) {
  test::TempDir root(true);
  // PATH is compared in the system's form, with the root in front, while the calls below return
  // the directory without it.
  const std::string dir = root.path() + "/opt/vorn/bin";
  struct Case {
    std::string path_before;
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
    // Without this the directory from the previous row would be returned and PATH left as this row
    // set it.
    install_dir_forget();
    set("PATH", c.path_before);
    EXPECT_STREQ(install_dir_from_program("/opt/vorn/bin/tool"), "/opt/vorn/bin");
    EXPECT_EQ(std::string(env_get("PATH") != nullptr ? env_get("PATH") : ""), c.path_after);
  }
  install_dir_forget();
}

TEST(SearchPath, DirFileExistsJoinsWithOneSeparator) {
  test::TempDir root(true);
  touch(root.file("dir/name"));
  EXPECT_TRUE(dir_file_exists("name", "C:\\dir\\", 261));
  EXPECT_TRUE(dir_file_exists("name", "/dir", 261));
  EXPECT_FALSE(dir_file_exists("other", "/dir", 261));
  // The name alone exceeds the limit of 261, and the answer is false rather than a test of a
  // shortened name.
  EXPECT_FALSE(dir_file_exists(std::string(300, 'n').c_str(), "/dir", 261));
  char dir[261];
  // The list is separated by ";" and the answer is the directory that holds the file, not the
  // joined path.
  EXPECT_TRUE(search_dirlist_find("/nope;/dir", "name", dir, sizeof dir));
  EXPECT_STREQ(dir, "/dir");
}

TEST(InstallDir, FromARelativeOrBareProgramName) {
  test::TempDir root(true);
  install_dir_forget();
  InCurrentDir cwd(root.file("cur"));
  // A relative name is joined to the current directory with its "." kept, and the program file
  // need not exist.
  EXPECT_STREQ(install_dir_from_program(".\\sub\\tool"), "/cur/./sub");
  install_dir_forget();
  set("VORNPATH", "/tools");
  // A bare name has no directory to take, so it is looked up on the search path and the file must
  // be there.
  touch(root.file("tools/tool"));
  EXPECT_STREQ(install_dir_from_program("tool"), "/tools");
  install_dir_forget();
  // A bare name that is found nowhere gives null.
  EXPECT_EQ(install_dir_from_program("absent-tool"), nullptr);
  unset("VORNPATH");
  install_dir_forget();
}

}  // namespace
}  // namespace vorn
