/*
 * Runs directory scans over a small real folder tree and compares what they report with what was
 * put there. A scan is opened by folder or by pattern with dir_open, gives one entry per dir_read
 * until that returns something other than 1, and is ended with dir_close. Files are made through
 * native paths from root_.file, while scans are opened with the library's own paths, so the
 * mapping between the two is tested as well. Facts are checked for plain files, folders and links,
 * then the matching of names, the errors of a failed open and the optional timing.
 */
#include "runtime/files/dirscan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A root with folder "d" holding a.txt (5 bytes), B.TXT (empty), c.log,
// sub/, and a link pointing at a.txt and one pointing nowhere.
class DirScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.file("d/sub"));
    ASSERT_TRUE(test::write_file(root_.file("d/a.txt"), "hello"));
    ASSERT_TRUE(test::write_file(root_.file("d/B.TXT"), ""));
    ASSERT_TRUE(test::write_file(root_.file("d/c.log"), "x"));
    fs::create_symlink("a.txt", root_.file("d/link"));
    fs::create_symlink("missing", root_.file("d/dangling"));
    // Without write permission the file must be reported as 0555 instead of 0777.
    fs::permissions(root_.file("d/c.log"), fs::perms::owner_read | fs::perms::group_read);
  }

  // Every entry of a scan by name.
  static std::map<std::string, DirEntry> read_all(DirScan* scan) {
    // Keyed by name, so a name given twice would collapse into one entry. The loop follows links
    // (last argument 1) and ends on any result but 1.
    std::map<std::string, DirEntry> out;
    DirEntry e;
    while (dir_read(scan, &e, 1) == 1) out[e.name] = e;
    return out;
  }

  // gtest builds a new fixture object for each test, so a test may add entries without disturbing
  // the others.
  test::TempDir root_{true};
};

TEST_F(DirScanTest, FolderScanGivesEveryEntryWithItsFacts) {
  DirScan* scan = dir_open("\\d", 0);
  ASSERT_NE(scan, nullptr);
  auto all = read_all(scan);
  EXPECT_EQ(dir_close(scan), 1);
  std::set<std::string> names;
  for (auto& [n, e] : all) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "B.TXT", "c.log", "sub", "link", "dangling"}));

  const struct {
    const char* name;
    uint16_t mode;
    uint64_t size;
  } cases[] = {
      {"a.txt", kDirModeFile | 0777, 5},    {"B.TXT", kDirModeFile | 0777, 0},
      {"c.log", kDirModeFile | 0555, 1},    {"sub", kDirModeFolder | 0777, 0},
      {".", kDirModeFolder | 0777, 0},      {"link", kDirModeFile | 0777, 5},  // followed: what it points to
      {"dangling", kDirModeFile | 0777, 0},                                    // the link itself
  };
  for (const auto& c : cases) {
    const DirEntry& e = all.at(c.name);
    EXPECT_EQ(e.mode, c.mode) << c.name;
    // The 0 listed for sub and "." is only a filler, since folder sizes are not compared.
    if (!(c.mode & kDirModeFolder)) {
      EXPECT_EQ(e.size, c.size) << c.name;
    }
    // Holds for the folders too, although their native link count is usually higher.
    EXPECT_EQ(e.links, 1u) << c.name;
    // The path is the folder as it was passed, one backslash and the name: "\d" and a.txt give
    // "\d\a.txt".
    EXPECT_EQ(std::string(e.path), std::string("\\d\\") + c.name);
  }
  // In Unix seconds the bound lies in September 2020, so a time left at zero fails.
  EXPECT_GT(all.at("a.txt").mtime, 1600000000);
}

TEST_F(DirScanTest, LinksReportThemselvesUnlessFollowed) {
  fs::create_directory_symlink("sub", root_.file("d/sublink"));
  ASSERT_TRUE(test::write_file(root_.file("d/sub/inner"), "abc"));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The limit lies between the target's age of 20 years and the links' age of about zero, so the
  // side on which mtime falls tells whose time was reported.
  const int64_t ten_years = int64_t{10} * 365 * 86400;
  fs::last_write_time(root_.file("d/a.txt"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  const struct {
    const char* name;
    int follow;
    uint16_t mode;
    uint64_t size;
    bool target_time;
  } cases[] = {
      {"link", 0, kDirModeFile | 0777, 0, false},      {"link", 1, kDirModeFile | 0777, 5, true},
      {"dangling", 0, kDirModeFile | 0777, 0, false},  {"dangling", 1, kDirModeFile | 0777, 0, false},
      {"sublink", 0, kDirModeFolder | 0777, 0, false}, {"sublink", 1, kDirModeFolder | 0777, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    // Each case opens its own scan, because the loop below stops at the wanted name and leaves the
    // scan midway.
    DirScan* scan = dir_open("\\d", 0);
    ASSERT_NE(scan, nullptr);
    DirEntry e{};
    bool found = false;
    while (dir_read(scan, &e, c.follow) == 1) {
      if (std::string(e.name) == c.name) {
        found = true;
        break;
      }
    }
    dir_close(scan);
    // The break keeps the wanted entry in e before another read can overwrite it; without this
    // check a missing name would be judged by the last entry read. It comes after dir_close so
    // that a failure does not leave the scan open.
    ASSERT_TRUE(found);
    EXPECT_EQ(e.mode, c.mode);
    if (!(c.follow && (c.mode & kDirModeFolder))) {
      EXPECT_EQ(e.size, c.size);  // a folder's own size is the file system's
    }
    // a.txt was made 20 years old; the links are new.
    if (c.target_time) {
      EXPECT_LT(e.mtime, now - ten_years);
    } else {
      EXPECT_GT(e.mtime, now - ten_years);
    }
  }
}

// A Linux name may hold "\\", which the library's paths take as a
// separator: joined to the folder's path, a name another account chose as
// "x\\..\\..\\outside" would name a file outside the folder. Such a name is
// not handed out, and no entry reports that file.
TEST_F(DirScanTest, ANameThatIsNoOneComponentIsNotHandedOutNorFollowedOutOfTheFolder) {
  // The odd size marks this file: an entry reporting 12345 bytes can only have got them from
  // outside the folder.
  ASSERT_TRUE(test::write_file(root_.file("outside"), std::string(12345, 'o')));
  // With x present the joined path really resolves: \d\x\..\..\outside goes into x, back to d, up
  // to the root and ends at outside.
  fs::create_directory(root_.file("d/x"));
  ASSERT_TRUE(test::write_file(root_.file("d/x\\..\\..\\outside"), "1"));
  for (const char* path : {"\\d", "\\d\\*"}) {
    SCOPED_TRACE(path);
    DirScan* scan = dir_open(path, 0);
    ASSERT_NE(scan, nullptr);
    auto all = read_all(scan);
    dir_close(scan);
    EXPECT_EQ(all.count("x\\..\\..\\outside"), 0u);
    EXPECT_EQ(all.count("x"), 1u);
    for (const auto& [name, entry] : all) EXPECT_NE(entry.size, 12345u) << name;
  }
}

TEST_F(DirScanTest, PatternScanMatchesCaseBlindInTheLastComponent) {
  const struct {
    const char* pattern;
    std::set<std::string> names;
    // Path expected for the first name of the set. What precedes the last separator is kept as
    // written and joined with a backslash, so "/d/?.LOG" gives "/d\c.log".
    const char* first_path;
  } cases[] = {
      {"\\d\\*.txt", {"a.txt", "B.TXT"}, "\\d\\B.TXT"},
      {"/d/?.LOG", {"c.log"}, "/d\\c.log"},
      {"\\d/*", {".", "..", "a.txt", "B.TXT", "c.log", "sub", "link", "dangling"}, "\\d\\."},
      {"\\d\\s*b", {"sub"}, "\\d\\sub"},
  };
  for (const auto& c : cases) {
    DirScan* scan = dir_open(c.pattern, 0);
    ASSERT_NE(scan, nullptr) << c.pattern;
    std::set<std::string> got;
    DirEntry e;
    while (dir_read(scan, &e, 0) == 1) {
      got.insert(e.name);
      // The set is in byte order, where upper case comes before lower case, so B.TXT precedes
      // a.txt. The check is tied to that name and not to the order in which the scan returns
      // entries.
      if (std::string(e.name) == *c.names.begin()) {
        EXPECT_STREQ(e.path, c.first_path) << c.pattern;
      }
    }
    dir_close(scan);
    EXPECT_EQ(got, c.names) << c.pattern;
  }
}

TEST_F(DirScanTest, OpenFailuresSetErrno) {
  // A wildcard counts only in the last component: "\d*\*.txt" fails with ENOENT although d itself
  // would match "d*". A pattern that matches nothing fails at the open, not at the first read.
  const struct {
    const char* path;
    int err;
  } cases[] = {
      {"\\d\\a.txt", ENOTDIR},
      {"\\nothere", ENOENT},
      {"\\d\\*.none", ENOENT},
      {"\\nothere\\*.txt", ENOENT},
      {"\\d*\\*.txt", ENOENT},
      {nullptr, EINVAL},
  };
  for (const auto& c : cases) {
    // Cleared first, so an error left by the previous case cannot pass for this one.
    set_errno(0);
    EXPECT_EQ(dir_open(c.path, 0), nullptr) << (c.path ? c.path : "null");
    EXPECT_EQ(get_errno(), c.err) << (c.path ? c.path : "null");
  }
  const std::string longer(300, 'x');
  EXPECT_EQ(dir_open(("\\d\\" + longer + "\\*").c_str(), 0), nullptr);
  // A null scan reads as finished, so a read loop over a failed open ends at once.
  DirEntry e;
  EXPECT_EQ(dir_read(nullptr, &e, 0), 0);
  EXPECT_EQ(dir_close(nullptr), 0);
}

TEST_F(DirScanTest, TimedScanCountsRegularFiles) {
  DirScan* scan = dir_open("\\d", 1);
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(dir_scan_timing(scan), nullptr);
  read_all(scan);
  const DirTiming* t = dir_scan_timing(scan);
  // The folders ".", ".." and sub are left out of the 8 entries, which leaves 5.
  EXPECT_EQ(t->files, 5u);  // a.txt, B.TXT, c.log and both links (a dangling one reads as a file)
  EXPECT_EQ(t->one, 1u);
  ASSERT_NE(t->path, nullptr);
  EXPECT_NE(std::string(t->path).find("d"), std::string::npos);
  dir_close(scan);

  scan = dir_open("\\d", 0);
  EXPECT_EQ(dir_scan_timing(scan), nullptr);
  // A start value of 0 leaves timing off; a real counter reading turns it on for a scan opened
  // without it.
  dir_scan_timing_start(scan, 0);
  EXPECT_EQ(dir_scan_timing(scan), nullptr);
  dir_scan_timing_start(scan, perf_counter_now());
  EXPECT_NE(dir_scan_timing(scan), nullptr);
  dir_close(scan);
}

}  // namespace
}  // namespace vorn
