#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/logon/tests/other_account.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(PlatFileInfo, ClearingReadOnlyGivesWriteLessTheUmaskAndLeavesTheUmaskAlone) {
  test::TempDir root(true);
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(test::write_file(root.file("table"), "x"));
  ::chmod(root.file("table").c_str(), 0444);
  // Another thread creates files the whole time: each must get the umask.
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::atomic<int> unmasked{0};
  std::thread creator([&] {
    const std::string path = root.file("made");
    while (!stop.load() || created.load() < 1000) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0640) unmasked.fetch_add(1);
      ::close(fd);
      ::unlink(path.c_str());
      created.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(plat_file_set_attributes("/table", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(plat_file_set_attributes("/table", FILE_ATTRIBUTE_NORMAL));
  }
  stop = true;
  creator.join();
  EXPECT_EQ(unmasked.load(), 0) << "of " << created.load() << " files";
  struct stat st;
  ASSERT_EQ(::stat(root.file("table").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // write for the owner only: 027 takes the group's
  EXPECT_EQ(::umask(old_mask), 027u);
}

// The access check asks the kernel with the effective ids, for exactly the
// rights asked; each refusal the kernel gives comes back as its last error.
int g_access_mode = -1;
int g_access_flags = -1;
int recording_faccessat(int dir, const char* path, int mode, int flags) {
  g_access_mode = mode;
  g_access_flags = flags;
  return plat_calls_real().faccessat(dir, path, mode, flags);
}

TEST(PlatFileInfo, AccessIsAskedWithTheEffectiveIdsAndEachRefusalSaysWhy) {
  test::TempDir root(true);
  ASSERT_TRUE(plat_create_directory("/dir"));
  ASSERT_TRUE(test::write_file(root.file("dir/file"), "x"));
  ::chmod(root.file("dir/file").c_str(), 0644);
  PlatCalls recording = plat_calls_real();
  recording.faccessat = recording_faccessat;
  const PlatCalls* before = plat_calls_replace(&recording);
  EXPECT_TRUE(plat_file_access("/dir", kPlatAccessWrite | kPlatAccessSearch));
  plat_calls_replace(before);
  EXPECT_EQ(g_access_mode, W_OK | X_OK);
  EXPECT_EQ(g_access_flags, AT_EACCESS);

  // Real answers: reading a file, and running one without an execute bit
  // (refused to every account, root too); a missing name.
  EXPECT_TRUE(plat_file_access("/dir/file", kPlatAccessRead));
  EXPECT_FALSE(plat_file_access("/dir/file", kPlatAccessSearch));
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(plat_file_access("/dir/none", kPlatAccessWrite));
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);

  // Refusals the kernel gives, injected through the call table.
  const struct {
    int error;
    uint32_t last_error;
  } refusals[] = {
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& r : refusals) {
    test::FaultInjection fault(test::FaultCall::kAccess, 1, r.error);
    EXPECT_FALSE(plat_file_access("/dir", kPlatAccessWrite | kPlatAccessSearch)) << r.error;
    EXPECT_EQ(plat_last_error(), r.last_error) << r.error;
    EXPECT_EQ(fault.failed(), 1);
  }
}

// A file's identity is asked for alone: a status call that asks for the
// times makes the file's next write stamp a fresh time and write its inode.
unsigned g_statx_mask = 0;
int recording_statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  g_statx_mask = mask;
  return plat_calls_real().statx(dir, path, flags, mask, st);
}

TEST(PlatFileInfo, AnIdentityIsTheFilesAloneAndFollowsTheNameToANewFile) {
  test::TempDir root(true);
  const std::string native = root.file("table");
  ASSERT_TRUE(test::write_file(native, "old"));
  PlatCalls recording = plat_calls_real();
  recording.statx = recording_statx;
  const PlatCalls* before = plat_calls_replace(&recording);
  uint32_t volume = 0;
  uint64_t inode = 0;
  const bool found = plat_file_identity_native(native, volume, inode);
  plat_calls_replace(before);
  ASSERT_TRUE(found);
  EXPECT_EQ(g_statx_mask, unsigned{STATX_INO});
  PlatFileInfo info;
  ASSERT_TRUE(plat_file_info_native(native, info));
  EXPECT_EQ(volume, info.volume_serial);
  EXPECT_EQ(inode, info.file_index);

  // Another file put in its place under the name: another identity.
  ASSERT_TRUE(test::write_file(root.file("new"), "new"));
  ASSERT_EQ(::rename(root.file("new").c_str(), native.c_str()), 0);
  uint64_t now = 0;
  ASSERT_TRUE(plat_file_identity_native(native, volume, now));
  EXPECT_NE(now, inode);
  ASSERT_EQ(::unlink(native.c_str()), 0);
  EXPECT_FALSE(plat_file_identity_native(native, volume, now));
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
}

// The status calls of a listing's entry go through the layer's table, as
// every call does (where faults are injected): the entry's own status, and
// for a link the status of what it leads to (the path's translation aside).
std::atomic<int> g_status_calls{0};
int counted_statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  ++g_status_calls;
  return plat_calls_real().statx(dir, path, flags, mask, st);
}
int counted_stat(const char* path, struct stat* st) {
  ++g_status_calls;
  return plat_calls_real().stat(path, st);
}

TEST(PlatFileInfo, AnEntrysStatusIsAskedThroughTheLayersCalls) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("file"), "x"));
  ASSERT_EQ(::mkdir(root.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("folder", root.file("link").c_str()), 0);
  PlatCalls counting = plat_calls_real();
  counting.statx = counted_statx;
  counting.stat = counted_stat;
  const struct {
    const char* path;
    int calls;
    uint32_t attributes;
  } cases[] = {
      {"/file", 1, FILE_ATTRIBUTE_ARCHIVE},
      {"/link", 2, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PlatFileInfo info;
    g_status_calls = 0;
    const PlatCalls* before = plat_calls_replace(&counting);
    const bool found = plat_file_info_entry(c.path, info);
    const int calls = g_status_calls;
    plat_calls_replace(before);
    ASSERT_TRUE(found);
    EXPECT_EQ(info.attributes, c.attributes);
    EXPECT_EQ(calls, c.calls);
  }
}

struct SameFileCase {
  const char* a;
  const char* b;
  bool same;       // plat_file_same
  bool one_entry;  // plat_file_one_entry
};

// Two spellings of one path compare as the file system resolves them, from
// the current folder /s of the root: one file by its device and inode, one
// missing entry by its folder and name. A second name of a file (a hard
// link) is the same file but another entry.
TEST(PlatFileInfo, TwoSpellingsOfAPathAreOneFileAsTheFileSystemResolvesThem) {
  const SameFileCase cases[] = {
      {"customers.vdb", "/s/customers.vdb", true, true},
      {"./customers.vdb", "\\s\\customers.vdb", true, true},
      {"/s/../s/customers.vdb", "/link/customers.vdb", true, true},  // through a folder's link
      {"customers.vdb", "/s/second_name.vdb", true, false},          // a hard link
      {"customers.vdb", "/s/orders.vdb", false, false},
      {"missing.vdb", "/s/missing.vdb", true, true},  // neither there: one entry
      {"missing.vdb", "/s/missing2.vdb", false, false},
      {"missing.vdb", "/t/missing.vdb", false, false},  // another folder
      {"customers.vdb", "/s/missing.vdb", false, false},
  };
  test::TempDir root(true);
  ASSERT_EQ(::mkdir(root.file("s").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.file("t").c_str(), 0755), 0);
  ASSERT_TRUE(test::write_file(root.file("s/customers.vdb"), "c"));
  ASSERT_TRUE(test::write_file(root.file("s/orders.vdb"), "o"));
  ASSERT_EQ(::link(root.file("s/customers.vdb").c_str(), root.file("s/second_name.vdb").c_str()), 0);
  ASSERT_EQ(::symlink(root.file("s").c_str(), root.file("link").c_str()), 0);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(root.file("s").c_str()), 0);
  for (const SameFileCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    EXPECT_EQ(plat_file_same(c.a, c.b), c.same);
    EXPECT_EQ(plat_file_same(c.b, c.a), c.same);
    EXPECT_EQ(plat_file_one_entry(c.a, c.b), c.one_entry);
  }
  ASSERT_EQ(::chdir(here), 0);
}

// As an account other than the folder's owner (the process itself when it is
// not root; a child that becomes "nobody" when it is): exit 0 when writing
// and searching the folder is granted, 1 when refused, 2 for another answer.
int write_search_exit(const std::string& path) {
  if (plat_file_access(path, kPlatAccessWrite | kPlatAccessSearch)) return 0;
  return plat_last_error() == ERROR_ACCESS_DENIED ? 1 : 2;
}

VORN_TEST_CHILD(access_as_other) {
  if (!test_become_other_account("")) return 3;
  return write_search_exit(args.at(0));
}

TEST(PlatFileInfo, AFolderWritableOnlyByItsOwnerIsRefusedToOtherAccounts) {
  test::TempDir root(true);
  ::chmod(root.path().c_str(), 0755);
  ASSERT_TRUE(plat_create_directory("/closed"));
  ASSERT_TRUE(plat_create_directory("/open"));
  const bool as_root = ::geteuid() == 0;
  // Not root: the process's own folder with the write bits taken away.
  ::chmod(root.file("closed").c_str(), as_root ? 0755 : 0555);
  ::chmod(root.file("open").c_str(), 0777);
  const auto check = [&](const std::string& path) {
    return as_root ? test::spawn_child("access_as_other", {path}).wait() : write_search_exit(path);
  };
  EXPECT_EQ(check("/closed"), 1);
  EXPECT_EQ(check("/open"), 0);
  ::chmod(root.file("closed").c_str(), 0755);
}

// A walk down folders below a base: each is a folder itself, never a link
// (even one to a folder), and made where missing when asked; the base is
// reached as any path is. Nothing is made past a refusal.
TEST(PlatFileInfo, AWalkBelowABaseTakesOnlyFoldersAndMakesTheMissingOnes) {
  test::TempDir root(true);
  ASSERT_TRUE(plat_create_directory("/base"));
  ASSERT_TRUE(plat_create_directory("/elsewhere"));
  ASSERT_EQ(::symlink(root.file("elsewhere").c_str(), root.file("base/link").c_str()), 0);
  ASSERT_EQ(::symlink(root.file("base").c_str(), root.file("base-link").c_str()), 0);
  ASSERT_TRUE(test::write_file(root.file("base/file"), "x"));
  const struct {
    const char* base;
    std::vector<std::string> folders;
    bool make;
    bool walked;
    uint32_t error;
    const char* made;  // a folder that exists afterwards ("" none)
  } cases[] = {
      {"/base", {"a", "b"}, true, true, 0, "base/a/b"},
      {"/base", {"a", "b"}, false, true, 0, ""},
      {"/base", {"c"}, false, false, ERROR_PATH_NOT_FOUND, ""},
      {"/base", {"link", "d"}, true, false, ERROR_INVALID_NAME, ""},
      {"/base", {"a", "..", "e"}, true, false, ERROR_INVALID_NAME, ""},
      {"/base", {"file", "f"}, true, false, ERROR_DIRECTORY, ""},
      {"/base-link", {"g"}, true, true, 0, "base/g"},
      {"/nowhere", {"h"}, true, false, ERROR_PATH_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + (c.folders.empty() ? "" : c.folders.back()));
    EXPECT_EQ(plat_dir_walk_beneath(c.base, c.folders, c.make), c.walked);
    if (!c.walked) {
      EXPECT_EQ(plat_last_error(), c.error);
    }
    if (c.made[0] != 0) {
      struct stat st;
      EXPECT_EQ(::lstat(root.file(c.made).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  struct stat st;
  EXPECT_NE(::stat(root.file("elsewhere/d").c_str(), &st), 0) << "made through the link";
  EXPECT_NE(::stat(root.file("base/a/e").c_str(), &st), 0);
}

}  // namespace
}  // namespace vorn::plat
