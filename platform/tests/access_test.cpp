// The object group setting: unset, a number, a known name, an unknown name.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/plat_access.h"

namespace vorn::plat {
namespace {

// Runs plat_object_group_setting and plat_object_group once for each value of VORN_OBJECT_GROUP in
// a table. An empty value counts as unset, and "12x" as an unknown name, not as the number 12. The
// variable is process-wide, so it is removed at the end.
TEST(ObjectGroup, SettingIsReadAsANumberOrAGroupName) {
  struct Case {
    const char* setting;  // null: unset
    PlatGroupSetting want;
    gid_t gid;  // for kGroup
  } cases[] = {
      {nullptr, PlatGroupSetting::kUnset, 0},
      {"", PlatGroupSetting::kUnset, 0},
      {"12345", PlatGroupSetting::kGroup, 12345},
      {"root", PlatGroupSetting::kGroup, 0},
      {"no-such-group-here", PlatGroupSetting::kUnknown, 0},
      {"12x", PlatGroupSetting::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    if (c.setting == nullptr)
      ::unsetenv("VORN_OBJECT_GROUP");
    else
      ::setenv("VORN_OBJECT_GROUP", c.setting, 1);
    // 777 stands for "not written": the result may change only for kGroup.
    gid_t gid = 777;
    EXPECT_EQ(plat_object_group_setting(&gid), c.want);
    EXPECT_EQ(gid, c.want == PlatGroupSetting::kGroup ? c.gid : 777u);
    gid_t plain = 777;
    EXPECT_EQ(plat_object_group(plain), c.want == PlatGroupSetting::kGroup);
  }
  ::unsetenv("VORN_OBJECT_GROUP");
}

}  // namespace
}  // namespace vorn::plat
