// The version probes against the platform's version settings.

#include "runtime/base/winprobe.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(WindowsProbes, NativeArchitectureIsReported) {
#if defined(__x86_64__)
  EXPECT_TRUE(os_is_64bit());
#else
  EXPECT_FALSE(os_is_64bit());
#endif
}

// Runs probe in a fresh process, which inherits the settings in force (the
// probes keep their first answer); the answer is the child's exit code.
int probe_in_child(bool (*probe)()) {
  test::Child child = test::fork_child([&] { return probe() ? 1 : 0; });
  return child.wait();
}

TEST(WindowsProbes, KernelMakerAndCompositionFollowTheSettings) {
  const struct {
    const char* product;
    const char* version;
    const char* pre_nt;
    int foreign;
    int composition;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1, 1},            // "Linux": foreign, so composed
      {"Microsoft Windows", "6.1", nullptr, 0, 1},  // no dwmapi.dll: the safe answer
      {"MICROSOFT Windows", "5.1", nullptr, 0, 0},  // before NT 6: none
      {"Microsoft Windows", "6.0", "1", 0, 0},      // before NT at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product != nullptr ? c.product : "(default)");
    test::EnvVar product("VORN_WINDOWS_KERNEL_PRODUCT", c.product);
    test::EnvVar version("VORN_WINDOWS_VERSION", c.version);
    test::EnvVar pre_nt("VORN_WINDOWS_PRE_NT", c.pre_nt);
    EXPECT_EQ(probe_in_child(kernel_is_foreign), c.foreign);
    EXPECT_EQ(probe_in_child(dwm_composition_enabled), c.composition);
  }
}

TEST(WindowsProbes, LibraryVersionComesFromItsVersionEntryPoint) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);  // the library's path is a native one
  DllVersionInfo block{sizeof(DllVersionInfo), 0, 0, 0, 0};
  ASSERT_TRUE(dll_get_version(VORN_TESTMOD_PATH, &block));
  EXPECT_EQ(block.major, 6u);
  EXPECT_EQ(block.minor, 10u);
  EXPECT_EQ(block.build, 7u);
  DllVersionInfo wrong{12, 0, 0, 0, 0};
  EXPECT_FALSE(dll_get_version(VORN_TESTMOD_PATH, &wrong));
  EXPECT_FALSE(dll_get_version("no-such-library.dll", &block));
  EXPECT_FALSE(dll_get_version(nullptr, &block));
  // No common-controls library on this system: 0, asked once.
  uint32_t minor = 99;
  EXPECT_EQ(comctl32_version(&minor), 0u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(comctl32_version(nullptr), 0u);
}

}  // namespace
}  // namespace vorn
