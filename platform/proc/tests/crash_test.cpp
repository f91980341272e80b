// The fault-handling services: dump files that never follow a link, reads
// that never fault, and the module table.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/proc/plat_crash.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(PlatCrashCreate, ADumpFileIsNewPrivateAndNeverALink) {
  test::TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_TRUE(test::write_file(target, "keep"));
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_EQ(plat_crash_create(link.c_str()), -1);
  EXPECT_EQ(plat_crash_create(dangling.c_str()), -1);
  EXPECT_EQ(plat_crash_create(target.c_str()), -1);
  EXPECT_EQ(test::read_file(target), "keep");
  struct stat st{};
  EXPECT_NE(::lstat(dir.file("nowhere").c_str(), &st), 0);

  const std::string fresh = dir.file("fresh.mdmp");
  const int fd = plat_crash_create(fresh.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(plat_crash_write_at(fd, 4, "dump", 4));
  plat_crash_close(fd);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(fresh), std::string("\0\0\0\0dump", 8));
}

TEST(PlatMemRead, AReadStopsAtTheFirstUnreadableByte) {
  const long page = ::sysconf(_SC_PAGESIZE);
  char* two = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(two, MAP_FAILED);
  ASSERT_EQ(::mprotect(two + page, page, PROT_NONE), 0);
  std::memset(two, 'x', page);
  char buf[64];
  EXPECT_EQ(plat_mem_read(reinterpret_cast<uint64_t>(two + page - 10), buf, sizeof buf), 10u);
  EXPECT_EQ(plat_mem_read(0, buf, sizeof buf), 0u);
  EXPECT_EQ(plat_mem_read(~0ull - 4, buf, sizeof buf), 0u);
  ::munmap(two, 2 * page);
}

TEST(PlatModuleAt, TheModuleOfAnAddressIsItsFileAndLoadAddress) {
  char scratch[8192];
  uint64_t base = 0;
  const char* name = nullptr;
  ASSERT_TRUE(plat_module_at(reinterpret_cast<uint64_t>(&plat_mem_read), &base, &name, scratch,
                             sizeof scratch));
  EXPECT_NE(std::strstr(name, "platform_proc_test"), nullptr) << name;
  EXPECT_LE(base, reinterpret_cast<uint64_t>(&plat_mem_read));
  EXPECT_FALSE(plat_module_at(8, &base, &name, scratch, sizeof scratch));
}

}  // namespace
}  // namespace vorn::plat
