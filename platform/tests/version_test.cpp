// The reported Windows version follows its two settings.

#include "platform/plat_version.h"

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(Version, SettingsChooseTheReportedWindows) {
  struct Case {
    const char* version;
    // Null, "" and "0" all leave the NT answer in place; "1" overrides even a well-formed version.
    const char* pre_nt;
    // A build left out is expected as 0, so "5.0" gives 5.0.0, while four parts give the whole
    // default, not 5.1.2.
    PlatOsVersion want;
  } cases[] = {
      {nullptr, nullptr, {6, 1, 7601, kPlatWin32Nt}},
      {"10.0.19045", nullptr, {10, 0, 19045, kPlatWin32Nt}},
      {"5.0", "0", {5, 0, 0, kPlatWin32Nt}},
      {"5.x", nullptr, {6, 1, 7601, kPlatWin32Nt}},  // malformed: the default
      {"5.1.2.3", "", {6, 1, 7601, kPlatWin32Nt}},
      {"10.0", "1", {4, 10, 2222, kPlatWin32Windows}},  // pre-NT wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version != nullptr ? c.version : "(unset)");
    // Both settings are made before the version is read, so no row relies on the one before.
    test::EnvVar version("VORN_WINDOWS_VERSION", c.version);
    test::EnvVar pre("VORN_WINDOWS_PRE_NT", c.pre_nt);
    PlatOsVersion v = plat_os_version();
    // EXPECT lets the remaining fields and rows run after a mismatch.
    EXPECT_EQ(v.major, c.want.major);
    EXPECT_EQ(v.minor, c.want.minor);
    EXPECT_EQ(v.build, c.want.build);
    EXPECT_EQ(v.platform_id, c.want.platform_id);
  }
}

}  // namespace
}  // namespace vorn::plat
