#include "runtime/codec/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace {

std::string decode(const std::string& text, size_t out_size = 64, long length = -2) {
  uint8_t out[64];
  std::memset(out, 0xEE, sizeof out);
  size_t n = base64_decode(text.c_str(), out, out_size, length == -2 ? static_cast<long>(text.size()) : length, 1);
  EXPECT_LT(n, out_size);
  EXPECT_EQ(0, out[n]) << "terminator after the bytes";
  if (n + 1 < sizeof out) {
    EXPECT_EQ(0xEE, out[n + 1]) << "nothing written past the terminator";
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST(Base64, DecodesStandardVectorsAndLenientForms) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      // RFC 4648 test vectors.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      // Blanks are skipped anywhere, also at the end.
      {"QU JD", "ABC"},
      {"QUJD\r\n", "ABC"},
      {"\tQ U\nJ\rD ", "ABC"},
      // Characters outside the alphabet decode as 0; "=" ends the text.
      {"QU*D", std::string("A\x40\x03", 3)},
      {"QQ==QUJD", "A"},
      {"+/+/", "\xFB\xFF\xBF"},
      // A group cut short at the end reads zeros for its missing values.
      {"QUJ", "AB@"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, decode(c.text)) << c.text;
  // A length shorter than the text stops there; -1 means the whole text.
  EXPECT_EQ("ABC", decode("QUJDREU=", 64, 4));
  EXPECT_EQ("ABCDE", decode("QUJDREU=", 64, -1));
  // High bytes count as 0 and do not stop decoding.
  EXPECT_EQ(std::string("\0\0\0", 3), decode("\xC3\xA9\xC3\xA9"));
}

TEST(Base64, DecodedSizeRejectsLengthsNotMultipleOfFour) {
  struct Case {
    const char* text;
    size_t length;
    long size;
  };
  const Case cases[] = {
      {"QUJDREU=", 8, 5}, {"QQ==", 4, 1}, {"QUJD", 4, 3},     {"", 0, 0},
      {"QUJDRE", 6, -1},  {"QUJ", 3, -1}, {"QUJDREU=", 4, 3},  // counted over the given length only
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, base64_decoded_size(c.length, c.text)) << c.text;
}

TEST(Base64, NeverWritesPastTheOutput) {
  // "AAAAA===" claims 3 bytes by its size yet its groups would give 4.
  EXPECT_EQ(3, base64_decoded_size(8, "AAAAA==="));
  EXPECT_EQ(3u, decode("AAAAA===", 4).size());
  EXPECT_EQ("AB", decode("QUJDREU=", 3));
  uint8_t out[2] = {0xEE, 0xEE};
  EXPECT_EQ(2u, base64_decode("QUJD", out, 2, -1, 0));  // no terminator: both bytes used
  EXPECT_EQ(0u, base64_decode("QUJD", out, 0, -1, 1));
}

TEST(Base64, NextSkipsBlanksAndStopsAtTheEnd) {
  const char text[] = " \tB\n";
  const char* p = text;
  const char* end = text + std::strlen(text);
  EXPECT_EQ(1u, base64_next(&p, end));
  EXPECT_EQ(text + 3, p);
  EXPECT_EQ(0u, base64_next(&p, end));
  EXPECT_EQ(end, p);
}

}  // namespace
}  // namespace vorn
