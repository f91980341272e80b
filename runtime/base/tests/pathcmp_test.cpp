// Path comparison: separators alike, case-blind, and paths expanded to the
// names their folders hold.

#include "runtime/base/pathcmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/syshelp.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Reduces a comparison result to -1, 0 or 1, because only its sign is checked: 5 gives 1 and -3
// gives -1.
int sign(int d) { return (d > 0) - (d < 0); }

TEST(PathCompare, SeparatorsAndCaseDoNotCount) {
  test::TempDir root(true);
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"C:\\Data\\File.txt", "c:/data/file.TXT", 0},
      {"a\\b", "a/c", -1},
      {"abc", "ab", 1},
      {"\\\\server\\share", "//SERVER/share", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(path_compare(c.a, c.b)), c.sign);
  }
  // Three characters cover "a\b" and match; the fourth brings in X against Y and decides the
  // order.
  EXPECT_EQ(path_ncompare("a\\bX", "A/bY", 3), 0);
  EXPECT_LT(path_ncompare("a\\bX", "A/bY", 4), 0);
}

TEST(PathCompare, ExistingPathsCompareByTheNamesTheirFoldersHold) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("Data.TXT"), "x"));
  char path[260] = "/data.txt";
  // The buffer is rewritten in place and the length is returned without the terminator. A path
  // that does not exist stays as it is, and its length still comes back.
  EXPECT_EQ(path_long_name(path, sizeof path), 9u);
  EXPECT_STREQ(path, "/Data.TXT");
  char missing[260] = "/no/such/File";
  EXPECT_EQ(path_long_name(missing, sizeof missing), 13u);
  EXPECT_STREQ(missing, "/no/such/File");
  char tight[10] = "/data.txt";  // the long form needs 10 bytes: it fits
  EXPECT_EQ(path_long_name(tight, sizeof tight), 9u);
  EXPECT_STREQ(tight, "/Data.TXT");
  // The two spellings differ in case and separator from each other and from the file on disk, and
  // still compare equal.
  EXPECT_EQ(path_compare("\\DATA.txt", "/data.TXT"), 0);
}

TEST(PathCompare, ForwardSlashesAndSeparatorPositions) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"C:\\a\\b\\", "C:/a/b"}, {"/", ""}, {"a\\b", "a/b"}, {"", ""}, {"x//", "x/"}};
  // A single trailing separator is removed, so "x//" keeps one slash and "/" becomes empty. The
  // returned pointer is the new terminator, which saves callers from measuring the text again.
  for (const auto& c : cases) {
    char buf[32];
    std::strcpy(buf, c.in);
    char* end = path_to_forward(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(end, buf + std::strlen(c.out)) << c.in;
  }
  const char* unc = "\\\\server\\share\\x";
  EXPECT_EQ(path_first_separator(unc), unc);
  // The second separator may directly follow the first; the search does not move on to the next
  // path component.
  EXPECT_EQ(path_second_separator(unc), unc + 1);
  EXPECT_EQ(path_first_separator("server"), nullptr);
  EXPECT_EQ(path_second_separator("server"), nullptr);
  EXPECT_EQ(path_first_separator(""), nullptr);
  EXPECT_EQ(path_first_separator(nullptr), nullptr);
  const char* one = "a/b";
  EXPECT_EQ(path_second_separator(one), nullptr);
}

TEST(PathCompare, SmallerOfTwoSetValues) {
  // Zero counts as not set: 4 and 0 give 4, and two zeros give 0.
  const struct { uint32_t a, b, want; } cases[] = {{0, 5, 5}, {7, 3, 3}, {0, 0, 0}, {4, 0, 4}, {2, 9, 2}};
  for (const auto& c : cases) EXPECT_EQ(min_nonzero(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace vorn
