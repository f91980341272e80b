/*
 * Checks where the user name comes from and how the account's name is copied into a caller's
 * buffer. The name is remembered for the process, so user_name_forget stands between the steps to
 * make each one look again.
 */
#include "runtime/files/username.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/tests/files_test_support.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using namespace files_test;

TEST(UserName, EnvironmentFirstThenTheAccount) {
  user_name_forget();
  unset("USERNAME");
  set("LOGNAME", "CORP\\jsm");
  EXPECT_STREQ(user_name(), "jsm");
  // Removing the domain changes the environment variable too, not only the answer.
  EXPECT_STREQ(env_get("LOGNAME"), "jsm");
  user_name_forget();
  set("USERNAME", "admin");
  EXPECT_STREQ(user_name(), "admin");
  EXPECT_STREQ(user_name_set_default("other"), "admin");  // remembered once
  user_name_forget();
  unset("USERNAME");
  unset("LOGNAME");
  const char* name = user_name();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(env_get("LOGNAME"), name);
  char buf[64];
  size_t size = sizeof buf;
  os_user_name(buf, &size);
  EXPECT_STREQ(buf, name);
  EXPECT_EQ(size, std::strlen(name) + 1);  // the terminator counts
  size = std::strlen(name);                // no room for the terminator
  os_user_name(buf, &size);
  // A name of 4 letters, such as "root", leaves room for 3 letters and the terminator: "unk", with
  // size 4.
  EXPECT_EQ(std::string(buf), std::string("unknown").substr(0, std::strlen(name) - 1));
  EXPECT_EQ(size, std::strlen(buf) + 1);
  user_name_forget();
}

}  // namespace
}  // namespace vorn
