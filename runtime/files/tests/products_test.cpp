/*
 * Checks how an installed product's values are found in the registry and how libraries are loaded
 * from directories. A product may be registered under two roots and two makers, and put_product
 * fills one such key at a time, so the tests can see which key wins. The iterator that walks the
 * keys is also driven directly.
 */
#include "runtime/files/products.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/tests/files_test_support.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using namespace files_test;

void put_product(HKEY root, const char* maker, const char* product, const char* name, const char* value) {
  std::string path = std::string("Software\\") + maker + "\\InstalledProducts\\" + product;
  HKEY k = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(root, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The stored size of a REG_SZ value counts the terminator, hence the + 1.
  ASSERT_EQ(plat::plat_reg_set_value_ex(k, name, 0, REG_SZ, value, static_cast<uint32_t>(std::strlen(value) + 1)),
            ERROR_SUCCESS);
  plat::plat_reg_close_key(k);
}

TEST(InstalledProducts, KeysAreVisitedUserFirstThenMachineAndMakersInOrder) {
  test::TempDir root(true);
  EXPECT_FALSE(installed_product_exists("Engine"));
  // The filling shows that a lookup which fails leaves the caller's buffer as it was.
  char buf[64] = "unchanged";
  EXPECT_FALSE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "unchanged");

  // Keys are added from the last one visited to the first, so each new InstallPath must take over
  // from the one before.
  put_product(HKEY_LOCAL_MACHINE, "WMR", "Engine", "InstallPath", "/lm/wmr");
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/lm/wmr");
  put_product(HKEY_LOCAL_MACHINE, "WDM", "Engine", "InstallPath", "/lm/wdm");
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/lm/wdm");
  put_product(HKEY_CURRENT_USER, "WMR", "Engine", "InstallPath", "/cu/wmr");
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/cu/wmr");
  put_product(HKEY_CURRENT_USER, "WDM", "Engine", "Other", "x");  // opens, lacks the value: skipped
  ASSERT_TRUE(installed_product_value("Engine", buf, sizeof buf, "InstallPath"));
  EXPECT_STREQ(buf, "/cu/wmr");
  EXPECT_TRUE(installed_product_exists("Engine"));

  // The walk itself: all four keys, in order, then the end.
  ProductKeyIterator it, end;
  std::vector<std::string> seen;
  // A default-constructed iterator is the end. Pass 0 is the current user, pass 1 the machine, so
  // "0WMR" comes before "1WDM": the root outranks the maker.
  for (product_keys_begin(it, "Engine"); !(it == end); product_keys_next(it))
    seen.push_back(std::to_string(it.pass) + maker_name(it.maker_index));
  EXPECT_EQ(seen, (std::vector<std::string>{"0WDM", "0WMR", "1WDM", "1WMR"}));
  // Moving an iterator that has reached the end gives one that still equals the end.
  ProductKeyIterator moved(std::move(it));
  EXPECT_TRUE(moved == end);
  // The makers have indexes 0 and 1, so 2 is the first index without a name.
  EXPECT_EQ(maker_name(2), nullptr);
}

TEST(InstalledProducts, LibraryLoadingRefusesRelativeDirectoriesAndMissingFiles) {
  test::TempDir root(true);
  // A relative directory gives null, and so do a library that is not there and a null product
  // name.
  EXPECT_EQ(load_library_from_dir("relative/dir", "libx.so"), nullptr);
  EXPECT_EQ(load_product_library("Engine", "libnothing.so"), nullptr);
  EXPECT_EQ(load_product_library(nullptr, "libnothing.so"), nullptr);
}

}  // namespace
}  // namespace vorn
