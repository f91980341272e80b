/*
 * Tests the creation of directory chains and the cutting of paths into pieces. Directories are
 * requested through library paths, with drive letter and backslashes or with "/", and are then
 * looked for natively under the temporary root. The path helpers return heap copies that the
 * caller frees, while copy_range writes into the caller's buffer.
 */
#include "runtime/files/makedirs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/tests/files_test_support.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using namespace files_test;

TEST(MakeDirs, CreatesTheLeadingDirectoriesOnly) {
  test::TempDir root(true);
  fs::create_directories(root.file("a"));
  EXPECT_EQ(make_dirs("C:\\a\\b\\c\\file.txt"), 1);
  EXPECT_TRUE(fs::is_directory(root.file("a/b/c")));
  EXPECT_FALSE(fs::exists(root.file("a/b/c/file.txt")));
  // Success here means that no directory was needed, not that something was created.
  EXPECT_EQ(make_dirs("file.txt"), 1);
  EXPECT_FALSE(fs::exists("file.txt"));

  EXPECT_EQ(make_dirs_forward("C:\\x\\y"), 1);
  EXPECT_TRUE(fs::is_directory(root.file("x/y")));
  touch(root.file("x/f"));
  EXPECT_EQ(make_dirs_forward("C:\\x\\f"), 0);     // a file, not a directory
  // An existing file cannot serve as a directory, so the chain stops at f.
  EXPECT_EQ(make_dirs("C:\\x\\f\\sub\\name"), 0);  // a prefix is a file
  EXPECT_EQ(ensure_dir("/x/y"), 1);
  EXPECT_EQ(ensure_dir("/x/f"), 0);
  EXPECT_EQ(ensure_dir("/x/new"), 1);
  // The 300-character component exceeds the path limit, and the call fails instead of cutting it.
  EXPECT_EQ(make_dirs(("/" + std::string(300, 'd') + "/f").c_str()), 0);  // too long

  set("TOP", "/top");
  EXPECT_EQ(make_dirs_expand("${TOP}/one/two/f"), 1);
  EXPECT_TRUE(fs::is_directory(root.file("top/one/two")));
}

TEST(MakeDirs, CreatorIsReplaceable) {
  test::TempDir root(true);
  static std::vector<std::string> made;
  made.clear();
  // Records the prefix, then creates it for real, since the next level needs its parent.
  auto record = +[](const char* p) -> int {
    made.emplace_back(p);
    return create_directory(p);
  };
  EXPECT_EQ(make_dirs_with("/p/q/f", record), 1);
  EXPECT_EQ(made, (std::vector<std::string>{"/p", "/p/q"}));
  // /r does not exist and a null creator cannot make it, so the call reports failure.
  EXPECT_EQ(make_dirs_with("/r/f", nullptr), 0);  // nothing creates
  EXPECT_EQ(create_directory("/p"), -1);
  EXPECT_EQ(get_errno(), 17);
  EXPECT_EQ(create_directory("/none/deeper"), -1);
  EXPECT_EQ(get_errno(), 2);
}

TEST(PathPieces, BasenameDirnameAndRanges) {
  // The suffix is removed only when it is passed; with null the name is copied whole.
  char* b = path_basename_copy("C:\\x\\report.txt", ".txt");
  EXPECT_STREQ(b, "report");
  heap_free(b);
  b = path_basename_copy("plain", nullptr);
  EXPECT_STREQ(b, "plain");
  heap_free(b);
  char* d = path_dirname_copy("C:\\x\\report.txt");
  EXPECT_STREQ(d, "C:\\x");
  heap_free(d);
  EXPECT_EQ(path_dirname_copy("plain"), nullptr);
  const char text[] = "hello world";
  char buf[6];
  EXPECT_EQ(copy_range(buf, sizeof buf, text, text + 5), 5u);
  EXPECT_STREQ(buf, "hello");
  // "hello " has 6 characters and would need a seventh byte for the terminator.
  EXPECT_EQ(copy_range(buf, sizeof buf, text, text + 6), 0u);  // does not fit
}

}  // namespace
}  // namespace vorn
