// The reported Windows version follows its two settings.

#include "platform/res/plat_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// Pins how environment settings turn into the Windows version, edition, kernel and product details
// that the platform reports. Table-driven cases set the variables through scoped EnvVar objects,
// then query on the same thread and compare. Malformed text must yield a default, not an error. A
// separate test covers the per-thread cache: a value once read stays until a change is announced.
TEST(Version, SettingsChooseTheReportedWindows) {
  struct Case {
    const char* version;
    const char* pre_nt;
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
    // One thread runs all the cases, so they can pass only if a change made through EnvVar gets
    // the settings read again.
    test::EnvVar version("VORN_WINDOWS_VERSION", c.version);
    test::EnvVar pre("VORN_WINDOWS_PRE_NT", c.pre_nt);
    PlatOsVersion v = plat_os_version();
    EXPECT_EQ(v.major, c.want.major);
    EXPECT_EQ(v.minor, c.want.minor);
    EXPECT_EQ(v.build, c.want.build);
    EXPECT_EQ(v.platform_id, c.want.platform_id);
  }
}

// Each thread reads the two settings once, and again after a change is
// announced; another thread reads them on its own.
TEST(Version, SettingsAreReadAgainOnlyAfterAnAnnouncedChange) {
  test::EnvVar version("VORN_WINDOWS_VERSION", "10.0.19045");
  test::EnvVar pre("VORN_WINDOWS_PRE_NT", nullptr);
  // This call must come before the setenv below: it makes this thread hold 10, so a later 5 would
  // reveal an unannounced re-read.
  ASSERT_EQ(plat_os_version().major, 10u);
  ::setenv("VORN_WINDOWS_VERSION", "5.1.2600", 1);
  EXPECT_EQ(plat_os_version().major, 10u) << "read again without an announced change";
  uint32_t other = 0;
  // The join finishes the write to other before it is compared.
  std::thread([&] { other = plat_os_version().major; }).join();
  EXPECT_EQ(other, 5u) << "another thread's first call reads the settings";
  plat_settings_changed();
  EXPECT_EQ(plat_os_version().major, 5u);
  EXPECT_EQ(plat_os_version().build, 2600u);
}

// Numbers may be decimal or hexadecimal: "0x0402" gives 0x402 and "0x30" gives 48. Unparsable text
// acts like an unset variable, so "0xZZ" gives suite 0 and "nope" gives no product info.
TEST(Version, EditionKernelAndProductComeFromTheirSettings) {
  const struct {
    const char* product_type;
    const char* suite;
    const char* product_info;
    const char* kernel_version;
    uint32_t want_type, want_suite;
    bool has_info;
    uint32_t want_info;
    const char* want_kernel;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 1, 0, false, 0, "6.1.7601.0"},
      {"3", "0x0402", "48", "10.0.19041.1", 3, 0x402, true, 48, "10.0.19041.1"},
      {"x", "12", "0x30", "", 1, 12, true, 48, "6.1.7601.0"},
      {"2", "0xZZ", "nope", nullptr, 2, 0, false, 0, "6.1.7601.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_kernel);
    // Left unset so that the fallback kernel version, 6.1.7601.0, matches the default Windows
    // version.
    test::EnvVar version("VORN_WINDOWS_VERSION", nullptr);
    test::EnvVar type("VORN_WINDOWS_PRODUCT_TYPE", c.product_type);
    test::EnvVar suite("VORN_WINDOWS_SUITE", c.suite);
    test::EnvVar info("VORN_WINDOWS_PRODUCT_INFO", c.product_info);
    test::EnvVar kernel("VORN_WINDOWS_KERNEL_VERSION", c.kernel_version);
    const PlatOsEdition e = plat_os_edition();
    EXPECT_EQ(e.product_type, c.want_type);
    EXPECT_EQ(e.suite_mask, c.want_suite);
    uint32_t got = 0;
    EXPECT_EQ(plat_product_info(got), c.has_info);
    // The value is compared only when the call is expected to report one.
    if (c.has_info) {
      EXPECT_EQ(got, c.want_info);
    }
    EXPECT_EQ(plat_kernel_info().file_version, c.want_kernel);
  }
  test::EnvVar product("VORN_WINDOWS_KERNEL_PRODUCT", nullptr);
  EXPECT_EQ(plat_kernel_info().product_name, "Linux");
#if defined(__x86_64__)
  EXPECT_EQ(plat_processor_architecture(), kPlatArchitectureAmd64);
#endif
}

}  // namespace
}  // namespace vorn::plat
