#include "runtime/codec/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace {

// The published check values: the nine digits, and the four 32-byte
// patterns of iSCSI's appendix (RFC 3720, B.4).
TEST(Crc32c, GivesThePublishedValues) {
  std::vector<uint8_t> up(32), down(32);
  for (uint8_t i = 0; i < 32; ++i) {
    up[i] = i;
    down[i] = static_cast<uint8_t>(31 - i);
  }
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  } cases[] = {
      {"digits", std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
      {"zeros", std::vector<uint8_t>(32, 0), 0x8A9136AA},
      {"ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"ascending", up, 0x46DD794E},
      {"descending", down, 0x113FDB5C},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c_extend(0, c.bytes.data(), c.bytes.size()), c.crc) << c.name;
    EXPECT_EQ(crc32c_portable(0, c.bytes.data(), c.bytes.size()), c.crc) << c.name;
  }
}

// Every length up to a few words, at every alignment, and lengths about the
// instruction's three-stride steps (3 x 256 bytes) up to a page, in one
// piece and cut in two: both ways agree with a bit-at-a-time reference.
TEST(Crc32c, PiecesAlignmentsAndBothWaysAgree) {
  auto reference = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78 : c >> 1;
    }
    return ~c;
  };
  std::mt19937 rng(7);
  std::vector<uint8_t> buffer(8192 + 8);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 767, 768, 769, 775, 1536, 1543, 2304, 4063, 8159, 8192}) lengths.push_back(n);
  for (size_t at = 0; at < 8; ++at) {
    for (const size_t n : lengths) {
      const uint8_t* p = buffer.data() + at;
      const uint32_t want = reference(p, n);
      ASSERT_EQ(crc32c_extend(0, p, n), want) << at << " " << n;
      ASSERT_EQ(crc32c_portable(0, p, n), want) << at << " " << n;
      const size_t cut = n / 3;
      ASSERT_EQ(crc32c_extend(crc32c_extend(0, p, cut), p + cut, n - cut), want) << at << " " << n;
      ASSERT_EQ(crc32c_portable(crc32c_portable(0, p, cut), p + cut, n - cut), want) << at << " " << n;
    }
  }
}

}  // namespace
}  // namespace vorn
