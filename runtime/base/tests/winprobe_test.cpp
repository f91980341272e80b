// The version probes against the platform's version settings.

#include "runtime/base/winprobe.h"

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"

namespace vorn {
namespace {

TEST(WindowsVersion, AtLeastComparesMajorThenMinorAndNeedsNt) {
  struct Case {
    const char* version;
    const char* pre_nt;
    uint32_t major, minor;
    bool at_least;
  } cases[] = {
      {"6.1", nullptr, 6, 1, true}, {"6.2", nullptr, 6, 1, true}, {"6.0", nullptr, 6, 1, false},
      {"6.0", nullptr, 5, 0, true}, {"6.3", nullptr, 5, 0, true}, {"5.0", nullptr, 5, 1, false},
      {"10.0", "1", 4, 0, false},  // before NT: never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test::EnvVar version("VORN_WINDOWS_VERSION", c.version);
    test::EnvVar pre("VORN_WINDOWS_PRE_NT", c.pre_nt);
    EXPECT_EQ(os_version_at_least(c.major, c.minor), c.at_least) << c.major << "." << c.minor;
    EXPECT_EQ(os_is_nt(), c.pre_nt == nullptr);
  }
}

}  // namespace
}  // namespace vorn
