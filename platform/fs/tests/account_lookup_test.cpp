// Account names of this machine (this process's user's among them) and the
// machine's own name.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorn::plat
