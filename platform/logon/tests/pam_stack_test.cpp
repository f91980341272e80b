// The files of a PAM service's stack: which a walk finds (includes, the
// folders' order, "other"), its limits, and which changes a mark sees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/logon/plat_pam_stack.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// Checks the include parser on bare text, the walk and its mark on real files in a temporary
// directory, and the choice of configuration folders. The fixture gives each test two empty
// folders; a test writes files there, takes a mark, and then compares the paths looked at or asks
// whether the mark still holds. A mark records the state at one moment, so it has to be taken
// after the stack is written and before the change under test.
struct IncludeCase {
  const char* text;
  std::vector<std::string> names;
};

TEST(PamStackIncludes, TheNamesAreThoseOfIncludeLinesAsPamReadsThem) {
  // A backslash at a line's end works as a blank, not as nothing: "auth \", newline, " include
  // continued" still names "continued", but "@inc\", newline, "lude joined" is split into two
  // words and names nothing. The word include counts only in the control field's place, so it is a
  // mere argument after pam_unix.so.
  const IncludeCase cases[] = {
      {"@include common-auth\n", {"common-auth"}},
      {"auth include system-auth\naccount substack sub\n", {"system-auth", "sub"}},
      {"Account SubStack upper\nauth INCLUDE loud\n", {"upper", "loud"}},
      {"\tpassword\tinclude\ttabbed  \n", {"tabbed"}},
      {"-session include dashed\n", {"dashed"}},
      {"/etc/x\n@include /abs/path\n", {"/abs/path"}},
      {"auth [success=1 default=ignore] pam_unix.so include\n", {}},
      {"auth required pam_deny.so\naccount required pam_permit.so\n", {}},
      {"# auth include commented\n", {}},
      {"auth required pam_x.so # include y\n@include z # trailing\n", {"z"}},
      {"auth \\\n include continued\n", {"continued"}},
      {"@inc\\\nlude joined\n", {}},
      {"auth include\n@include\n", {}},
      {"@include last-line-without-break", {"last-line-without-break"}},
      {"", {}},
  };
  for (const IncludeCase& c : cases) EXPECT_EQ(plat_pam_stack_includes(c.text), c.names) << c.text;
}

// Two configuration folders, first and second, as /etc/pam.d and the
// vendor's folder are.
class PamStack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(first());
    std::filesystem::create_directories(second());
  }
  std::string first() const { return dir_.file("etc"); }
  std::string second() const { return dir_.file("vendor"); }
  // The order is the search order: a name found in first() hides the same name in second().
  std::vector<std::string> folders() const { return {first(), second()}; }
  PlatPamStackMark mark() const { return plat_pam_stack_mark("svc", folders()); }
  // The paths the mark looked at, each "+" (a file) or "-" (none) first.
  static std::vector<std::string> looked_at(const PlatPamStackMark& m) {
    std::vector<std::string> out;
    // Keeps the mark's own order, so a comparison checks the sequence of lookups and not just the
    // set.
    for (const PlatPamStackFile& f : m.files) out.push_back((f.present ? "+" : "-") + f.path);
    return out;
  }
  test::TempDir dir_;
};

TEST_F(PamStack, AWalkLooksUpTheServiceAndItsIncludesInTheFoldersOrder) {
  // An include that gives a full path is looked up at that path alone, which is why abs lies
  // beside the two folders and gets one entry below.
  ASSERT_TRUE(test::write_file(second() + "/svc", "@include common\nauth include " + dir_.file("abs") + "\n"));
  ASSERT_TRUE(test::write_file(first() + "/common", "account substack deeper\n"));
  ASSERT_TRUE(test::write_file(second() + "/deeper", "auth required pam_permit.so\n"));
  ASSERT_TRUE(test::write_file(dir_.file("abs"), "@include svc\n"));  // back to the start: walked once
  const PlatPamStackMark m = mark();
  EXPECT_TRUE(m.complete);
  // The walk goes depth first: deeper, reached through common, comes before abs, which svc itself
  // names. A search ends at its first hit, so second()/common has no entry, while a miss such as
  // first()/svc is recorded because a file appearing there would take over.
  EXPECT_EQ(looked_at(m),
            (std::vector<std::string>{"-" + first() + "/svc", "+" + second() + "/svc", "+" + first() + "/common",
                                      "-" + first() + "/deeper", "+" + second() + "/deeper", "+" + dir_.file("abs")}));
  EXPECT_TRUE(plat_pam_stack_unchanged(m));
}

TEST_F(PamStack, WithoutAFileOfTheServiceTheStackIsOthers) {
  ASSERT_TRUE(test::write_file(first() + "/other", "@include fallback\n"));
  const PlatPamStackMark m = mark();
  // An include found nowhere does not make the walk incomplete; fallback just leaves a "-" entry
  // for each folder.
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(looked_at(m),
            (std::vector<std::string>{"-" + first() + "/svc", "-" + second() + "/svc", "+" + first() + "/other",
                                      "-" + first() + "/fallback", "-" + second() + "/fallback"}));
  EXPECT_TRUE(plat_pam_stack_unchanged(m));
}

// Each change an administrator makes to the stack is seen; nothing else is.
TEST_F(PamStack, EveryChangeToAFileOfTheStackIsSeen) {
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::string svc = second() + "/svc", common = second() + "/common";
  const std::string stack = "@include common\n";
  const std::string common_text = "account required pam_permit.so\n";
  // Writing moves the modification time, so the old times are read first and put back last. The
  // kernel still moves the file's change time, which utimensat cannot set back.
  auto keep_times_of = [](const std::string& path, const std::string& text) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(test::write_file(path, text));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The second row keeps the size too: "pam_deny.so" is two characters shorter than
  // "pam_permit.so", and two blanks make up for them, 31 bytes in both texts. A failed ASSERT in
  // one of these functions leaves only that function, not the test.
  const Change changes[] = {
      {"a line added", [&] { ASSERT_TRUE(test::write_file(common, common_text + "account required pam_deny.so\n")); }},
      {"the same size, the old modification time", [&] { keep_times_of(common, "account required pam_deny.so  \n"); }},
      {"the service's file in the first folder",
       [&] { ASSERT_TRUE(test::write_file(first() + "/svc", "account required pam_deny.so\n")); }},
      {"an included file gone", [&] { ASSERT_EQ(::unlink(common.c_str()), 0); }},
      {"an included file in the first folder",
       [&] { ASSERT_TRUE(test::write_file(first() + "/common", "account required pam_deny.so\n")); }},
      {"the service's file replaced by another with the same text",
       [&] {
         ASSERT_TRUE(test::write_file(svc + ".new", stack));
         // The path and the text stay the same, but the name now leads to another inode.
         ASSERT_EQ(::rename((svc + ".new").c_str(), svc.c_str()), 0);
       }},
      {"its mode", [&] { ASSERT_EQ(::chmod(svc.c_str(), 0600), 0); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // Undoes what earlier rows left behind: a file in the first folder would hide the one a later
    // row changes. Removing a file that is not there is no error.
    std::filesystem::remove(first() + "/svc");
    std::filesystem::remove(first() + "/common");
    ASSERT_TRUE(test::write_file(svc, stack));
    // Gives the file a known mode, different from the 0600 of the last row, whatever the umask
    // made of a new file.
    ASSERT_EQ(::chmod(svc.c_str(), 0644), 0);
    ASSERT_TRUE(test::write_file(common, common_text));
    const PlatPamStackMark m = mark();
    ASSERT_TRUE(m.complete);
    // Without this check, a mark that never counts as unchanged would pass every row.
    EXPECT_TRUE(plat_pam_stack_unchanged(m)) << "nothing changed yet";
    c.make();
    EXPECT_FALSE(plat_pam_stack_unchanged(m));
  }
  // A file the stack does not read may change.
  const PlatPamStackMark m = mark();
  // The new file lies in a folder the walk searched, so that folder's own modification time moves;
  // the mark must not take this for a change of the stack.
  ASSERT_TRUE(test::write_file(second() + "/unrelated", "auth required pam_deny.so\n"));
  EXPECT_TRUE(plat_pam_stack_unchanged(m));
}

// A walk stops at its limits (and its mark then never counts as unchanged);
// something else than a regular file at a name is marked, never opened.
TEST_F(PamStack, AWalkStopsAtItsLimitsAndOpensNoFifo) {
  std::string many;
  // None of these names exists, and each miss is recorded once per folder. With svc itself that
  // would make 1 + 2 * kPamStackFilesMax entries, well over the limit.
  for (size_t i = 0; i < kPamStackFilesMax; ++i) many += "@include f" + std::to_string(i) + "\n";
  std::string deep;
  // Each file includes the next, from d0 to the one numbered kPamStackDepthMax. With svc on top,
  // the chain is kPamStackDepthMax + 2 files long.
  for (size_t i = 0; i <= kPamStackDepthMax; ++i)
    ASSERT_TRUE(test::write_file(dir_.file("d" + std::to_string(i)),
                                 "@include " + dir_.file("d" + std::to_string(i + 1)) + "\n"));
  // The last text is a single comment one byte over the limit. It includes nothing, so only its
  // size can stop the walk.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"too many files", many},
      {"too deep", "@include " + dir_.file("d0") + "\n"},
      {"too long", std::string(kPamStackFileBytesMax + 1, '#')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(test::write_file(first() + "/svc", text));
    const PlatPamStackMark m = mark();
    EXPECT_FALSE(m.complete);
    EXPECT_LE(m.files.size(), kPamStackFilesMax);
    EXPECT_FALSE(plat_pam_stack_unchanged(m));
  }
  // Opening a FIFO to read normally blocks until a writer comes, so a walk that did so could hang
  // here.
  ASSERT_EQ(::mkfifo((first() + "/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(test::write_file(first() + "/svc", "@include fifo\n"));
  const PlatPamStackMark m = mark();
  EXPECT_TRUE(m.complete);
  // The entries are svc and the FIFO. The FIFO counts as found in the first folder, so the second
  // is not searched for it.
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_TRUE(m.files[1].present);
  EXPECT_TRUE(plat_pam_stack_unchanged(m));
}

// The service folder variable is set in both halves, so PAM_WRAPPER alone decides whether it
// counts. When it does, its folder replaces both defaults.
TEST(PamConfigFolders, TheMachinesFoldersOrTheOneTheTestWrapperNames) {
  {
    test::EnvVar wrapper("PAM_WRAPPER", nullptr), dir("PAM_WRAPPER_SERVICE_DIR", "/somewhere");
    EXPECT_EQ(plat_pam_config_folders(), (std::vector<std::string>{"/etc/pam.d", "/usr/lib/pam.d"}));
  }
  test::EnvVar wrapper("PAM_WRAPPER", "1"), dir("PAM_WRAPPER_SERVICE_DIR", "/somewhere");
  EXPECT_EQ(plat_pam_config_folders(), std::vector<std::string>{"/somewhere"});
}

}  // namespace
}  // namespace vorn::plat
