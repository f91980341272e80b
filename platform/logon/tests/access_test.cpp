// The object group setting: unset, a number, a known name, an unknown name;
// and the one access rule of shared state that follows from it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/logon/plat_access.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// An empty value expects the same outcome as an unset one, while text that is neither a group
// number nor a known name gives a third outcome, kUnknown. Each row is read through two calls:
// plat_object_group_setting tells the three apart, and plat_object_group folds unset and unknown
// into one false.
TEST(ObjectGroup, SettingIsReadAsANumberOrAGroupName) {
  struct Case {
    const char* setting;  // null: unset
    PlatGroupSetting want;
    gid_t gid;  // for kGroup
  } cases[] = {
      {nullptr, PlatGroupSetting::kUnset, 0},
      {"", PlatGroupSetting::kUnset, 0},
      {"12345", PlatGroupSetting::kGroup, 12345},
      {"root", PlatGroupSetting::kGroup, 0},
      {"no-such-group-here", PlatGroupSetting::kUnknown, 0},
      {"12x", PlatGroupSetting::kUnknown, 0},
      // Numbers the group id cannot hold, or signed, name no group: they are
      // not wrapped or cut into another one.
      {"4294967294", PlatGroupSetting::kGroup, 4294967294u},
      {"4294967296", PlatGroupSetting::kUnknown, 0},
      {"4294967297", PlatGroupSetting::kUnknown, 0},  // 1 after a 32-bit cut
      {"99999999999999999999999", PlatGroupSetting::kUnknown, 0},
      {"-1", PlatGroupSetting::kUnknown, 0},
      {"+5", PlatGroupSetting::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    if (c.setting == nullptr)
      ::unsetenv("VORN_OBJECT_GROUP");
    else
      ::setenv("VORN_OBJECT_GROUP", c.setting, 1);
    // 777 is a marker that no row expects, so finding it unchanged afterwards shows that the
    // number is written for kGroup alone. A caller may therefore keep its own default in the
    // variable across the other two outcomes.
    gid_t gid = 777;
    EXPECT_EQ(plat_object_group_setting(&gid), c.want);
    EXPECT_EQ(gid, c.want == PlatGroupSetting::kGroup ? c.gid : 777u);
    // A second variable, since the first may already hold the row's group by now.
    gid_t plain = 777;
    EXPECT_EQ(plat_object_group(plain), c.want == PlatGroupSetting::kGroup);
  }
  ::unsetenv("VORN_OBJECT_GROUP");
}

// The state shared by every session, and what the sessions use together
// (kernel objects, the event log), which is every account's
// when no group is set: files 0666, folders sticky.
TEST(ObjectGroup, SharedStateTakesOneModeAndGroupWhateverTheUmask) {
  // A setting that names no group must not fall back to the unset modes: "no-such-group-here"
  // expects 0600 and 0755 for both kinds, where an unset session row expects 0666 and 01777.
  struct Case {
    bool session;  // plat_session_apply, else plat_shared_apply
    const char* setting;  // null: unset
    mode_t file_mode;
    mode_t dir_mode;
    gid_t gid;  // the group afterwards
    bool needs_root;
  } cases[] = {
      {false, nullptr, 0660, 02775, ::getegid(), false},
      {false, "12345", 0660, 02775, 12345, true},
      {false, "no-such-group-here", 0600, 0755, ::getegid(), false},
      {true, nullptr, 0666, 01777, ::getegid(), false},
      {true, "12345", 0660, 02775, 12345, true},
      {true, "no-such-group-here", 0600, 0755, ::getegid(), false},
  };
  // Under this mask the open below yields 0600 instead of 0666 and the mkdir 0700 instead of 0777.
  // Wider modes such as 0660 or 02775 can then come only from the apply call setting them on the
  // descriptor. The mask belongs to the whole process, so the old one is put back after the loop.
  const mode_t old_mask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session ? "session " : "shared ") + (c.setting == nullptr ? "(unset)" : c.setting));
    // Giving a file to group 12345 takes root unless the process is in that group, so other
    // accounts skip these rows and still run the rest.
    if (c.needs_root && ::geteuid() != 0) continue;
    // A fresh folder for each row keeps the names "f" and "d" free; mkdir would fail with EEXIST
    // on a name left by the row before.
    test::TempDir dir;
    test::EnvVar env("VORN_OBJECT_GROUP", c.setting);
    for (const bool folder : {false, true}) {
      const std::string path = dir.file(folder ? "d" : "f");
      // The apply calls take a descriptor, so a folder is made first and then opened. When mkdir
      // fails the result is -1, which stops the test at the assertion instead of applying modes to
      // something else.
      const int fd =
          folder ? (::mkdir(path.c_str(), 0777) == 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1)
                 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(c.session ? plat_session_apply(fd, folder) : plat_shared_apply(fd, folder));
      ::close(fd);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask 07777 drops the file type but keeps the set-group-ID bit of 02775 and the sticky
      // bit of 01777, so losing either one fails the row.
      EXPECT_EQ(st.st_mode & 07777, folder ? c.dir_mode : c.file_mode);
      EXPECT_EQ(st.st_gid, c.gid);
    }
    // The modes reported for the setting must be the ones just applied, so this runs while the
    // row's environment value is still in place.
    const PlatSharedAccess a = c.session ? plat_session_access() : plat_shared_access();
    EXPECT_EQ(a.file_mode, c.file_mode);
    EXPECT_EQ(a.dir_mode, c.dir_mode);
  }
  ::umask(old_mask);
}

// What is found in a folder every account may add to is taken as the
// sessions' state only when those who may change that state anyway made it,
// and it is open to all of them.
TEST(ObjectGroup, OnlyStateEverySessionMayUseIsTakenFromAnotherAccount) {
  const uid_t me = ::geteuid();
  // The other account must differ from the caller, or its private file would count as the caller's
  // own. A run as 4399 takes 4398, and neither number is root's.
  const uid_t other = me == 4399 ? 4398 : 4399;
  // With no group set, another account's file passes at 0666 with one link, while root's and the
  // caller's own pass with narrower modes. With group 4343 set, 0666 is refused even for root's
  // file, because accounts outside the group could change it.
  struct Case {
    const char* label;
    const char* setting;  // null: unset
    uid_t uid;
    gid_t gid;
    mode_t mode;  // with S_IFREG
    nlink_t links;
    bool trusted;
  } cases[] = {
      {"unset: another account's file for every account", nullptr, other, 4399, 0666, 1, true},
      {"unset: another account's group file", nullptr, other, 4399, 0660, 1, false},
      {"unset: another account's private file", nullptr, other, 4399, 0600, 1, false},
      {"unset: root's group file", nullptr, 0, 0, 0660, 1, true},
      {"unset: the caller's private file", nullptr, me, 4399, 0600, 1, true},
      {"unset: a second name", nullptr, other, 4399, 0666, 2, false},
      {"group: a member's file", "4343", other, 4343, 0660, 1, true},
      {"group: a file for every account", "4343", other, 4343, 0666, 1, false},
      {"group: root's file for every account", "4343", 0, 4343, 0666, 1, false},
      {"group: another group's file", "4343", other, 4399, 0660, 1, false},
      {"unknown group: root's private file", "no-such-group-here", 0, 0, 0600, 1, true},
      {"unknown group: another account's file", "no-such-group-here", other, 4399, 0600, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::EnvVar env("VORN_OBJECT_GROUP", c.setting);
    // The record is filled by hand, so owners such as 4399 need neither real files nor root.
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_nlink = c.links;
    EXPECT_EQ(plat_shared_file_trusted(st), c.trusted);
  }
  // Mode 0666 and a single link match the first accepted row, and the zeroed owner is root, so the
  // folder type is what is being refused.
  struct stat folder {};
  folder.st_mode = S_IFDIR | 0666;
  folder.st_nlink = 1;
  EXPECT_FALSE(plat_shared_file_trusted(folder));
}

TEST(AdminGroup, RootAndTheGroupsMembersAdministerNoOneElse) {
  const gid_t other[] = {7, 4343};
  const gid_t none[] = {7};
  // Membership counts through either the primary group or the supplementary list: 4343 is found in
  // {7, 4343} for group 100, and as the primary group beside {7}. With neither, uid 1000 is
  // refused, and uid 0 passes even with no groups given.
  struct Case {
    const char* setting;  // null: unset
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    size_t count;
    bool admin;
  } cases[] = {
      {nullptr, 0, 0, nullptr, 0, true},
      {nullptr, 1000, 4343, other, 2, false},
      {"4343", 1000, 100, other, 2, true},
      {"4343", 1000, 4343, none, 1, true},
      {"4343", 1000, 100, none, 1, false},
      {"4343", 0, 0, nullptr, 0, true},
      {"no-such-group-here", 1000, 4343, other, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting == nullptr ? "(unset)" : c.setting) + " uid " + std::to_string(c.uid));
    test::EnvVar env("VORN_ADMIN_GROUP", c.setting);
    EXPECT_EQ(plat_peer_is_admin(c.uid, c.gid, c.groups, c.count), c.admin);
  }
  // From here the running process itself is asked, with its own effective group as the setting, so
  // the answer does not depend on running as root.
  test::EnvVar env("VORN_ADMIN_GROUP", std::to_string(::getegid()).c_str());
  EXPECT_TRUE(plat_caller_is_admin()) << "a member by its effective group";
  EXPECT_TRUE(plat_caller_in_group(::getegid()));
  gid_t gid = 0;
  EXPECT_EQ(plat_admin_group_setting(&gid), PlatGroupSetting::kGroup);
  EXPECT_EQ(gid, ::getegid());
}

TEST(AdminGroup, AdministratorsStateIsEveryonesToReadAndTheGroupsToChange) {
  struct Case {
    const char* setting;  // VORN_ADMIN_GROUP (null: unset)
    PlatAdminObject what;
    mode_t mode;
    bool group;  // given the setting's group
  } cases[] = {
      {nullptr, PlatAdminObject::kFile, 0644, false},
      {nullptr, PlatAdminObject::kFolder, 0755, false},
      {nullptr, PlatAdminObject::kPrivateFile, 0600, false},
      {"no-such-group-here", PlatAdminObject::kFolder, 0755, false},
      {"4343", PlatAdminObject::kFile, 0664, true},
      {"4343", PlatAdminObject::kFolder, 02775, true},
      {"4343", PlatAdminObject::kPrivateFile, 0660, true},
  };
  // The narrow mask means that 0644, 0755 and the group modes have to be set explicitly, as
  // creation below leaves at most 0600 or 0700.
  const mode_t old_mask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting == nullptr ? "(unset)" : c.setting) + " " +
                 std::to_string(static_cast<int>(c.what)));
    if (c.group && ::geteuid() != 0) continue;  // only root gives a group it is not in
    test::TempDir dir;
    test::EnvVar env("VORN_ADMIN_GROUP", c.setting);
    const bool folder = c.what == PlatAdminObject::kFolder;
    const std::string path = dir.file("x");
    if (folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    int fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(plat_admin_apply(fd, c.what));
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, c.group ? 4343u : ::getegid());
  }
  ::umask(old_mask);
}

TEST(AdminGroup, GuardedStateIsChangeableByRootTheGroupAndTheCallerAlone) {
  const uid_t me = ::geteuid();
  const uid_t stranger = 3999999;  // no account has it
  // Owner and write bits are judged together. A stranger's folder is refused even at 0755, since
  // its owner can replace what is in it, but a stranger's file passes at 0644. The sticky bit does
  // not excuse a folder that others may write.
  struct Case {
    const char* label;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool guarded;
  } cases[] = {
      {"root's folder", S_IFDIR | 0755, 0, 0, true},
      {"the caller's folder", S_IFDIR | 0700, me, 0, true},
      {"a folder others may write", S_IFDIR | 0777, 0, 0, false},
      {"a sticky folder others may write", S_IFDIR | 01777, 0, 0, false},
      {"a folder the administration group may write", S_IFDIR | 02775, 0, 4343, true},
      {"a folder another group may write", S_IFDIR | 02775, 0, 4242, false},
      {"a stranger's folder", S_IFDIR | 0755, stranger, 0, false},
      {"a stranger's file, in a guarded folder", S_IFREG | 0644, stranger, 0, true},
      {"a file others may write", S_IFREG | 0646, 0, 0, false},
      {"a file another group may write", S_IFREG | 0664, 0, 4242, false},
      {"a file the administration group may write", S_IFREG | 0664, stranger, 4343, true},
  };
  // Group write is accepted for 4343 and refused for 4242, which differs from the setting.
  test::EnvVar env("VORN_ADMIN_GROUP", "4343");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    EXPECT_EQ(plat_admin_guarded(st), c.guarded);
  }
}

TEST(AdminGroup, APathIsGuardedOnlyWhenEveryFolderUpToTheRootIs) {
  test::TempDir root(true);
  test::EnvVar env("VORN_ADMIN_GROUP", nullptr);
  const std::string deep = root.file("a/b/c");
  // The explicit chmod matters because mkdir -p follows the umask; the check must start from
  // folders at 0755.
  ASSERT_EQ(std::system(
                ("mkdir -p " + deep + " && chmod 755 " + root.file("a") + " " + root.file("a/b") + " " + deep).c_str()),
            0);
  EXPECT_TRUE(plat_admin_guarded_path(deep));
  // The empty name stands for the temporary folder itself. One folder at a time is opened to 0777
  // while the others keep their modes, so each refusal is due to that one level, including levels
  // above the folder asked about.
  for (const char* folder : {"", "a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(folder);
    const std::string path = *folder ? root.file(folder) : root.path();
    struct stat st;
    // The mode is taken before the change so that the exact bits can be put back, leaving the next
    // round with one open folder again.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    EXPECT_FALSE(plat_admin_guarded_path(deep));
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0);
  }
  // Passing again after the last restore ties the refusals above to the modes alone.
  EXPECT_TRUE(plat_admin_guarded_path(deep));
  // A missing folder reports ENOENT rather than EACCES, so a caller can tell absence from a folder
  // that others may change.
  EXPECT_FALSE(plat_admin_guarded_path(root.file("a/b/missing")));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vorn::plat
