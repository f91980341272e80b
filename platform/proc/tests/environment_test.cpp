// The calling process's environment as GetEnvironmentStrings gives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// Sets one variable to quotes, a line end and raw bytes and another to nothing, then checks that
// the copied environment lists each exactly once as NAME=value, unescaped.
TEST(PlatProcess, EnvironmentIsACopyOfEveryNameAndValueAsTheyStand) {
  const std::string value = "a=b \"'$`\n\x01\xff";
  test::EnvVar odd("VORN_ENV_TEST_ODD", value.c_str());
  test::EnvVar empty("VORN_ENV_TEST_EMPTY", "");
  std::vector<std::string> env = plat_process_environment();
  EXPECT_EQ(std::count(env.begin(), env.end(), "VORN_ENV_TEST_ODD=" + value), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "VORN_ENV_TEST_EMPTY="), 1);
  env.clear();
  {
    // A null value takes the variable away, so a fresh copy may hold no entry that begins with its
    // name and "=".
    test::EnvVar gone("VORN_ENV_TEST_ODD", nullptr);
    env = plat_process_environment();
  }
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("VORN_ENV_TEST_ODD=", 0) == 0; }),
      0);
}

}  // namespace
}  // namespace vorn::plat
