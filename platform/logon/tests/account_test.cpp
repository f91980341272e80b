// The exact bytes of a Unix account's security identifier, and the name a
// user number is looked up by.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/logon/plat_account.h"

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

TEST(AccountName, AUserNumberGivesTheNameItIsLookedUpBy) {
  std::string name;
  ASSERT_TRUE(plat_account_user_name(plat_current_user_id(), name));
  PlatAccount account{};
  ASSERT_TRUE(plat_account_lookup(name.c_str(), account));
  EXPECT_FALSE(account.group);
  EXPECT_EQ(account.id, plat_current_user_id());
  EXPECT_TRUE(plat_account_user_name(0, name));
  EXPECT_EQ(name, "root");
  // A number no account has (the largest, which no user may hold).
  EXPECT_FALSE(plat_account_user_name(4294967295u, name));
  EXPECT_EQ(plat_last_error(), ERROR_NONE_MAPPED);
  EXPECT_TRUE(name.empty());
}

}  // namespace
}  // namespace vorn::plat
