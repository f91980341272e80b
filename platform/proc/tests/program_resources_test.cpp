// A test program that carries no resources: its running image and its file
// read empty.

#include <gtest/gtest.h>

#include <string_view>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/res/plat_resource.h"
#include "platform/res/tests/res_modules.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(ResourcesOfThisProgram, NoneInItsImageOrItsFile) {
  // This test program carries none: its own image and its file read empty.
  ResModule* self = plat_res_self();
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(plat_res_list(self).empty());
  std::string_view text;
  EXPECT_FALSE(plat_res_string(self, 116, kResLangAny, text));
  EXPECT_EQ(plat_last_error(), ERROR_RESOURCE_DATA_NOT_FOUND);
  plat_res_close(self);  // ignored
  EXPECT_EQ(plat_res_self(), self);

  ModulePtr here(plat_res_of_address(reinterpret_cast<const void*>(&plat_res_self)));
  ASSERT_NE(here, nullptr) << plat_last_error();
  EXPECT_TRUE(plat_res_list(here.get()).empty());
  int on_stack = 0;
  EXPECT_EQ(plat_res_of_address(&on_stack), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_MOD_NOT_FOUND);

  test::EnvVar no_root("VORN_PLATFORM_ROOT", nullptr);
  ModulePtr file(plat_res_open_file(plat_process_program_path()));
  ASSERT_NE(file, nullptr) << plat_last_error();
  EXPECT_TRUE(plat_res_list(file.get()).empty());
}

}  // namespace
}  // namespace vorn::plat
