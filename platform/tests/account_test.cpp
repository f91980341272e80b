// Account security identifiers: the exact bytes of a Unix account's SID, and
// an unknown account.

#include <gtest/gtest.h>

#include <vector>

#include "platform/plat_error.h"
#include "platform/plat_folders.h"

namespace vorn::plat {
namespace {

TEST(AccountSid, AUnixAccountGetsS_1_22_1_UidAndAnUnknownOneNone) {
  std::vector<uint8_t> sid;
  ASSERT_TRUE(plat_account_sid("root", sid));
  // S-1-22-1-0: revision, count, authority 22 (6 bytes, big-endian), then
  // the sub-authorities 1 and 0 (4 bytes each, little-endian).
  EXPECT_EQ(sid, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(plat_account_sid("no-such-account-here", sid));
  EXPECT_EQ(plat_last_error(), ERROR_NONE_MAPPED);
  EXPECT_TRUE(sid.empty());
}

}  // namespace
}  // namespace vorn::plat
