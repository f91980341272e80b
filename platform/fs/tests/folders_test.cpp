// The special folders (their table, and the folders made on the way to one),
// the temporary folder, and the space of a disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/fs/plat_disk.h"
#include "platform/fs/plat_folders.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(PlatFolders, TableAndCreation) {
  test::TempDir root(true);
  std::string path;
  ASSERT_TRUE(plat_special_folder(kFolderCommonAppData, path));
  EXPECT_EQ(path, "/var/lib/vorn");
  ASSERT_TRUE(plat_special_folder(kFolderProgramFiles, path));
  EXPECT_EQ(path, "/opt");
  EXPECT_FALSE(plat_special_folder(99, path));
  ASSERT_TRUE(plat_special_folder(kFolderCommonAppData | kFolderCreate, path));
  struct stat st;
  EXPECT_EQ(stat(root.file("var/lib/vorn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string tmp = plat_temp_dir();
  EXPECT_EQ(tmp.back(), '/');
}

TEST(PlatDisk, SpaceOfAnExistingAndAMissingPath) {
  test::TempDir root(true);
  PlatDiskSpace s{};
  ASSERT_TRUE(plat_disk_space("\\", s));
  EXPECT_GT(s.total_bytes, 0u);
  ASSERT_TRUE(plat_disk_space("\\no\\such\\folder", s));
  EXPECT_GT(s.total_bytes, 0u);
}

}  // namespace
}  // namespace vorn::plat
