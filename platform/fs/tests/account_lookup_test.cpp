// Account names of this machine (this process's user's among them) and the
// machine's own name.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_account.h"

namespace vorn::plat {
namespace {

// Checks two lookups against tables of names: accounts, with or without a machine prefix, and the
// names by which this machine knows itself. Both tests take the real host name at run time and
// build further cases from it, so they stop early if it is empty. The account cases also expect
// root to be user 0 and the group tty to have id 5.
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
    // Cleared for each case, so that ERROR_NONE_MAPPED below must come from this lookup and not
    // from an earlier one.
    plat_set_last_error(0);
    EXPECT_EQ(plat_account_lookup(c.name.c_str(), a), c.found);
    // The group flag and id of a case that is not found are fillers and are not compared.
    if (c.found) {
      EXPECT_EQ(a.group, c.group);
      EXPECT_EQ(a.id, c.id);
    } else {
      EXPECT_EQ(plat_last_error(), ERROR_NONE_MAPPED);
    }
  }
}

// One rule names this machine for the registry, the service manager, the
// event log and the account domains.
TEST(Account, ThisMachineByEveryNameItAnswersTo) {
  const std::string host = plat_machine_name();
  ASSERT_FALSE(host.empty());
  std::string upper = host;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t dot = host.find('.');
  // Without a dot, find gives npos and substr returns the whole name, so the first-part case then
  // repeats the host name. With "box.lan" it is "box".
  const std::string first = host.substr(0, dot);
  const struct {
    const char* what;
    std::string name;
    bool local;
  } cases[] = {
      {"nothing", "", true},
      {"a dot", ".", true},
      {"localhost", "localhost", true},
      {"LOCALHOST", "LOCALHOST", true},
      {"the host name", host, true},
      {"the host name in capitals", upper, true},
      {"the host name after two backslashes", "\\\\" + host, true},
      {"a dot after two backslashes", "\\\\.", true},
      {"the host name's first part", first, true},
      {"the first part with another domain", first + ".elsewhere.invalid", false},
      {"another name", "otherbox", false},
      {"localhost with a domain", "localhost.invalid", false},
      {"two dots", "..", false},
  };
  // Null is tested apart from the table, whose std::string names cannot hold it.
  EXPECT_TRUE(plat_is_this_machine(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat_is_this_machine(c.name.c_str()), c.local) << c.name;
  }
}

}  // namespace
}  // namespace vorn::plat
