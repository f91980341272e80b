// Account names of this machine, the machine's own name, and the exact
// bytes of a Unix account's security identifier.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_account.h"

namespace vorn::plat {
namespace {

TEST(Account, NamesAreUsersFirstThenGroupsOfThisMachineOnly) {
  const std::string host = plat_machine_name();
  ASSERT_FALSE(host.empty());
  const std::string me = plat_user_name();
  const struct {
    std::string name;
    bool found;
    bool group;
    uint32_t id;
  } cases[] = {
      {"root", true, false, 0},
      {".\\root", true, false, 0},
      {host + "\\root", true, false, 0},
      {"otherbox\\root", false, false, 0},
      {"no-such-account-here", false, false, 0},
      {"", false, false, 0},
      {me, true, false, plat_current_user_id()},
      {"tty", true, true, 5},  // a group, not a user
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatAccount a{};
    plat_set_last_error(0);
    EXPECT_EQ(plat_account_lookup(c.name.c_str(), a), c.found);
    if (c.found) {
      EXPECT_EQ(a.group, c.group);
      EXPECT_EQ(a.id, c.id);
    } else {
      EXPECT_EQ(plat_last_error(), ERROR_NONE_MAPPED);
    }
  }
  EXPECT_TRUE(plat_is_this_machine(nullptr));
  EXPECT_TRUE(plat_is_this_machine(""));
  EXPECT_TRUE(plat_is_this_machine(("\\\\" + host).c_str()));
  EXPECT_FALSE(plat_is_this_machine("otherbox"));
}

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
