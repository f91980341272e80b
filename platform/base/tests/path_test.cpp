/*
 * Checks how library paths become native ones and come back, and how errno values become Windows
 * and Winsock codes. The path tests that expect absolute results make a TempDir first and compare
 * with names below its path(), so they use no fixed folder of the machine. Failures are read
 * through plat_last_error() straight after the refused call, before another call can replace the
 * code.
 */
#include "platform/base/plat_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <thread>

#include "platform/base/plat_error.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// No case here creates its file, so a translation needs no existing target. C: adds nothing to the
// path, a doubled separator inside it shrinks to one, and a relative input gets no root in front.
TEST(PlatPath, TranslatesSeparatorsDrivesAndRoot) {
  test::TempDir root(true);
  const std::string r = root.path();
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"\\data\\file.vdb", r + "/data/file.vdb"},
      {"/data/file.vdb", r + "/data/file.vdb"},
      {"C:\\data\\file.vdb", r + "/data/file.vdb"},
      {"c:/data//x", r + "/data/x"},
      {"\\", r},
      {"rel\\name", "rel/name"},
      {"a", "a"},
  };
  for (const auto& c : cases) {
    std::string native;
    ASSERT_TRUE(plat_native_path(c.in, native)) << c.in;
    EXPECT_EQ(native, c.out) << c.in;
  }
}

TEST(PlatPath, DriveTableMapsALetterToAFolder) {
  test::TempDir root(true);
  // The mapped folder is itself taken below the root: d:\x\y becomes the root, then /srv/d, then
  // /x/y.
  setenv("VORN_DRIVE_D", "/srv/d", 1);
  std::string native;
  ASSERT_TRUE(plat_native_path("d:\\x\\y", native));
  unsetenv("VORN_DRIVE_D");
  EXPECT_EQ(native, root.path() + "/srv/d/x/y");
}

// Two leading separators of either kind mark a network path, which is refused instead of being
// shrunk to one as in the middle of a path.
TEST(PlatPath, UncPathsAndEmptyPathsFail) {
  std::string native;
  EXPECT_FALSE(plat_native_path("\\\\host\\share\\f", native));
  EXPECT_EQ(plat_last_error(), ERROR_BAD_NETPATH);
  EXPECT_FALSE(plat_native_path("//host/share", native));
  EXPECT_EQ(plat_last_error(), ERROR_BAD_NETPATH);
  EXPECT_FALSE(plat_native_path("", native));
  EXPECT_EQ(plat_last_error(), ERROR_PATH_NOT_FOUND);
}

TEST(PlatPath, MissingComponentsAreFoundCaseBlindWhenUnique) {
  test::TempDir root(true);
  ASSERT_EQ(mkdir(root.file("Data").c_str(), 0755), 0);
  ASSERT_TRUE(test::write_file(root.file("Data/Orders.VDB"), "x"));
  std::string native;
  ASSERT_TRUE(plat_native_path("\\DATA\\orders.vdb", native));
  EXPECT_EQ(native, root.path() + "/Data/Orders.VDB");
  // A name that does not exist keeps its letters, below a folder found case-blind.
  ASSERT_TRUE(plat_native_path("\\data\\New.vdb", native));
  EXPECT_EQ(native, root.path() + "/Data/New.vdb");
  // Two entries that differ only in case: no unique match, the name stays.
  ASSERT_TRUE(test::write_file(root.file("Data/orders.vdB"), "y"));
  // The folder still has a single match, so data becomes Data; just the last component falls back
  // to its given letters.
  ASSERT_TRUE(plat_native_path("\\data\\ORDERS.vdb", native));
  EXPECT_EQ(native, root.path() + "/Data/ORDERS.vdb");
}

// A translation is exact when every component was found as given: a path
// that another file could take over, once a name of exactly its letters
// appears, is not.
TEST(PlatPath, ATranslationIsExactOnlyWhenNoComponentWasMatchedCaseBlind) {
  test::TempDir root(true);
  ASSERT_EQ(mkdir(root.file("Data").c_str(), 0755), 0);
  ASSERT_TRUE(test::write_file(root.file("Data/Orders.vdb"), "x"));
  struct Case {
    const char* in;
    std::string out;
    bool exact;
  };
  // New.vdb names no file yet counts as exact, since no other spelling stood in for it. Reaching
  // it through data instead of Data makes the whole translation inexact.
  const Case cases[] = {
      {"\\Data\\Orders.vdb", root.path() + "/Data/Orders.vdb", true},
      {"/Data/Orders.vdb", root.path() + "/Data/Orders.vdb", true},
      {"\\DATA\\Orders.vdb", root.path() + "/Data/Orders.vdb", false},
      {"\\Data\\orders.VDB", root.path() + "/Data/Orders.vdb", false},
      {"\\Data\\New.vdb", root.path() + "/Data/New.vdb", true},
      {"\\data\\New.vdb", root.path() + "/Data/New.vdb", false},
  };
  for (const auto& c : cases) {
    std::string native;
    // Starts as the opposite of the expected value, so a call that leaves it unwritten fails the
    // check.
    bool exact = !c.exact;
    ASSERT_TRUE(plat_native_path(c.in, native, &exact)) << c.in;
    EXPECT_EQ(native, c.out) << c.in;
    EXPECT_EQ(exact, c.exact) << c.in;
  }
  std::string native;
  // Starts true to show that a failed translation clears it.
  bool exact = true;
  EXPECT_FALSE(plat_native_path("", native, &exact));
  EXPECT_FALSE(exact);
}

TEST(PlatPath, NativePathsComeBackRootRelative) {
  test::TempDir root(true);
  EXPECT_EQ(plat_path_from_native(root.path() + "/var/lib/vorn"), "/var/lib/vorn");
  EXPECT_EQ(plat_path_from_native(root.path()), "/");
  // The root's text is a prefix here but ends inside a component: with a root of /tmp/t this is
  // /tmp/tx/y, a sibling, which comes back unchanged.
  EXPECT_EQ(plat_path_from_native(root.path() + "x/y"), root.path() + "x/y");
  std::string in_root = "kept";
  EXPECT_TRUE(plat_path_from_native_in_root(root.path() + "/tmp", in_root));
  EXPECT_EQ(in_root, "/tmp");
  // Set again because the successful call overwrote it; the two refused calls below must leave it
  // alone.
  in_root = "kept";
  EXPECT_FALSE(plat_path_from_native_in_root(root.path() + "x/y", in_root)) << "outside the root";
  EXPECT_FALSE(plat_path_from_native_in_root("/elsewhere", in_root));
  EXPECT_EQ(in_root, "kept");
}

TEST(PlatError, ErrnoTableAndTexts) {
  struct Case {
    int err;
    uint32_t win;
    uint32_t wsa;
  };
  // Errors with no socket counterpart in this table, such as ENOENT, give WSAEINVAL on the Winsock
  // side.
  const Case cases[] = {
      {0, ERROR_SUCCESS, 0},
      {ENOENT, ERROR_FILE_NOT_FOUND, WSAEINVAL},
      {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
      {EEXIST, ERROR_ALREADY_EXISTS, WSAEINVAL},
      {ENOSPC, ERROR_DISK_FULL, WSAEINVAL},
      {ECONNREFUSED, ERROR_IO_DEVICE, WSAECONNREFUSED},
      {EAGAIN, ERROR_LOCK_VIOLATION, WSAEWOULDBLOCK},
      {ECONNRESET, ERROR_BROKEN_PIPE, WSAECONNRESET},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat_error_from_errno(c.err), c.win) << c.err;
    // The Winsock column of the row for 0 is a filler and is not compared.
    if (c.err != 0) {
      EXPECT_EQ(plat_wsa_from_errno(c.err), c.wsa) << c.err;
    }
  }
  // The way back takes Win32 and Winsock codes through the same function.
  EXPECT_EQ(plat_errno_from_error(ERROR_FILE_NOT_FOUND), ENOENT);
  EXPECT_EQ(plat_errno_from_error(WSAECONNRESET), ECONNRESET);
  EXPECT_NE(plat_error_message(ERROR_ACCESS_DENIED), nullptr);
  EXPECT_EQ(plat_error_message(0x7FFF), nullptr);
}

TEST(PlatError, LastErrorIsPerThread) {
  plat_set_last_error(ERROR_DISK_FULL);
  // Starts at 1, so the 0 seen below must have come from the new thread; join() ends that thread
  // before the value is read.
  uint32_t other = 1;
  std::thread([&] { other = plat_last_error(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(plat_last_error(), ERROR_DISK_FULL);
}

}  // namespace
}  // namespace vorn::plat
