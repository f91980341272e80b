// The file-lock event: shared with the object group only, set after an
// unlock, reset after a waiting lock, untouched by a failed unlock.

#include <gtest/gtest.h>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "runtime/chan/channel.h"
#include "runtime/chan/filelock.h"
#include "testsupport/testsupport.h"

namespace vorn {

namespace {

constexpr uint32_t kOpenRdwrCreate = CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY;

TEST(FileLockEvent, SharedWithTheGroupAndFollowsUnlocksAndWaits) {
  test::TempDir root(true);
  // With no object group set, the event is every account's.
  test::EnvVar no_group("VORN_OBJECT_GROUP", nullptr);
  Channel* ch = chan_open("/t.vdb", kOpenRdwrCreate, 0666, nullptr);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(file_lock64(ch, kFileLockTest, 0, 1, nullptr), 1);
  plat::PlatObjectHandle ev = file_lock_event();
  ASSERT_NE(ev, nullptr);
  uint32_t mode = 0, group = 0;
  ASSERT_TRUE(plat::plat_object_access(ev, &mode, &group));
  EXPECT_EQ(mode & 0777, 0666u);
  EXPECT_EQ(plat::plat_wait(ev, 0), WAIT_OBJECT_0) << "created set";

  ASSERT_EQ(file_lock64(ch, kFileLockWait, 0, 10, nullptr), 0);
  EXPECT_EQ(plat::plat_wait(ev, 0), WAIT_TIMEOUT) << "reset after a waiting lock";
  ASSERT_EQ(file_lock64(ch, kFileUnlock, 0, 10, nullptr), 0);
  EXPECT_EQ(plat::plat_wait(ev, 0), WAIT_OBJECT_0) << "set after an unlock";

  ASSERT_TRUE(plat::plat_event_reset(ev));
  EXPECT_EQ(file_lock64(ch, kFileUnlock, 0, 10, nullptr), -1);
  EXPECT_EQ(plat::plat_last_error(), ERROR_NOT_LOCKED);
  EXPECT_EQ(plat::plat_wait(ev, 0), WAIT_TIMEOUT) << "a failed unlock leaves it alone";

  // Another process sees the same event under its global name.
  plat::PlatObjectHandle seen = plat::plat_event_open("Global\\VORN_FILE_LOCK");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(plat::plat_wait(seen, 0), WAIT_TIMEOUT);
  plat::plat_close_handle(seen);
  chan_close(ch);
}

}  // namespace
}  // namespace vorn
