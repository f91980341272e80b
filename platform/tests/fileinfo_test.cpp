/*
 * Toggles a file's read-only attribute while a second thread keeps creating files. The umask
 * belongs to the whole process, so even a brief change of it inside plat_file_set_attributes could
 * show up as a wrong mode on a new file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/plat_fileinfo.h"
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
    // Goes on to at least 1000 files, even when the toggling ends sooner.
    while (!stop.load() || created.load() < 1000) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st;
      // 0666 less the umask 027 is 0640.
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
  // 0222 less 027 leaves 0200, which added to 0444 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // write for the owner only: 027 takes the group's
  EXPECT_EQ(::umask(old_mask), 027u);
}

}  // namespace
}  // namespace vorn::plat
