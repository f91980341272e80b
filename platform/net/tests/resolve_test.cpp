/*
 * Checks address parsing, host lookup through a replaceable resolver, and replacing one file by
 * another. The lookup test swaps a process-wide resolver and must put the old one back; the file
 * test works in a temporary root, with paths such as "/new" taken relative to it.
 */
#include "platform/net/plat_resolve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

namespace fs = std::filesystem;

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t v = 0;
  const uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(&v, bytes, 4);
  return v;
}

TEST(PlatInetAddr, DottedTextsInNetworkOrder) {
  EXPECT_EQ(plat_inet_addr("10.1.2.3"), addr(10, 1, 2, 3));
  EXPECT_EQ(plat_inet_addr("192.168.1.0"), addr(192, 168, 1, 0));
  EXPECT_EQ(plat_inet_addr("10.300.0.0"), 0xFFFFFFFFu);
  EXPECT_EQ(plat_inet_addr("name"), 0xFFFFFFFFu);
}

// Only appends, and succeeds when out holds anything, so a leftover entry would make an unknown
// name look resolved.
bool fixed(const std::string& name, std::vector<uint32_t>& out) {
  if (name == "a.test") out.push_back(addr(1, 2, 3, 4));
  return !out.empty();
}

TEST(PlatResolveHost, ResolverCanBeReplacedAndRestored) {
  // The stale 7 shows that old results are dropped before the resolver runs.
  std::vector<uint32_t> out{7};
  HostResolver old = plat_set_host_resolver(fixed);
  EXPECT_TRUE(plat_resolve_host("a.test", out));
  EXPECT_EQ(out, std::vector<uint32_t>{addr(1, 2, 3, 4)});
  EXPECT_FALSE(plat_resolve_host("b.test", out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(plat_set_host_resolver(old), fixed);
  // The system's resolver answers a numeric name without a name service.
  ASSERT_TRUE(plat_resolve_host("127.0.0.1", out));
  EXPECT_EQ(out, std::vector<uint32_t>{addr(127, 0, 0, 1)});
}

TEST(PlatFileReplace, ReplacesWholeAndKeepsTheTargetsAccess) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("new"), "new text"));
  // Longer than the new text, so a tail left by overwriting in place would show.
  ASSERT_TRUE(test::write_file(root.file("old"), "old and longer text"));
  fs::permissions(root.file("old"), fs::perms(0600));
  ASSERT_TRUE(plat_file_replace("/new", "/old"));
  EXPECT_EQ(test::read_file(root.file("old")), "new text");
  EXPECT_EQ(fs::status(root.file("old")).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(root.file("new")));
  // A target that does not exist yet is simply created.
  ASSERT_TRUE(test::write_file(root.file("n2"), "x"));
  ASSERT_TRUE(plat_file_replace("/n2", "/fresh"));
  EXPECT_EQ(test::read_file(root.file("fresh")), "x");
  EXPECT_FALSE(plat_file_replace("/missing", "/old"));
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  // A failed flush leaves both files as they were.
  ASSERT_TRUE(test::write_file(root.file("n3"), "y"));
  {
    // The inner block ends the injected fsync failure before the files are read back.
    test::FaultInjection fail(test::FaultCall::kFsync, 1, EIO);
    EXPECT_FALSE(plat_file_replace("/n3", "/old"));
  }
  EXPECT_EQ(test::read_file(root.file("old")), "new text");
  EXPECT_EQ(test::read_file(root.file("n3")), "y");
}

}  // namespace
}  // namespace vorn::plat
