/*
 * Checks single-block DES against known key, plain and cipher triples and random round trips, then
 * the name functions built on it. The block tests each own a DesContext: des_init first, then
 * des_set_key before a block goes through. The name tests share the process-wide name key, so the
 * one that replaces it puts the default back. Because the key setting is read only once, its test
 * runs in a child process.
 */
#include "runtime/codec/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Reads 16 digits, two to a byte, so "1334..." gives 0x13, 0x34. The length is not checked: hex
// must hold at least 16 digits.
void from_hex(const char* hex, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
}

// Gives upper-case digits, so the expected strings in the vector table must be upper case too.
std::string to_hex(const uint8_t b[8]) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 8; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}

TEST(Des, PublishedVectorsEncryptAndDecrypt) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},  // the standard's worked example
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // variable-plaintext known answer
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},  // variable-key known answer
      {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},  // parity bits ignored: same as 01..01
      {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
  };
  // One context serves the whole table: des_init builds the lookup tables once and des_set_key
  // then replaces only the round keys.
  DesContext ctx;
  des_init(&ctx);
  for (const auto& c : cases) {
    uint8_t key[8], block[8];
    from_hex(c.key, key);
    from_hex(c.plain, block);
    des_set_key(&ctx, key);
    des_encrypt_block(&ctx, block);
    EXPECT_EQ(to_hex(block), c.cipher) << c.key << " " << c.plain;
    // Decrypts with the round keys already in ctx, which shows that encrypting leaves them usable.
    des_decrypt_block(&ctx, block);
    EXPECT_EQ(to_hex(block), c.plain) << c.key;
  }
}

TEST(Des, DecryptUndoesEncryptForRandomBlocks) {
  std::mt19937 rng(12345);
  DesContext ctx;
  des_init(&ctx);
  for (int k = 0; k < 50; ++k) {
    uint8_t key[8], block[8], orig[8];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : orig) b = static_cast<uint8_t>(rng());
    des_set_key(&ctx, key);
    std::memcpy(block, orig, 8);
    des_encrypt_block(&ctx, block);
    // Guards against a cipher that does nothing, which the round trip alone would accept.
    EXPECT_NE(0, std::memcmp(block, orig, 8));
    des_decrypt_block(&ctx, block);
    EXPECT_EQ(0, std::memcmp(block, orig, 8)) << "seed 12345, round " << k;
  }
}

TEST(Des, PermutationTablesAndHelpers) {
  uint8_t rev[64];
  for (int i = 0; i < 64; ++i) rev[i] = static_cast<uint8_t>(64 - i);  // bit order reversed
  DesPermTable t;
  des_perm_table(t, rev);
  // Sets input bits 1, 63 and 64. Reversed they become bits 64, 2 and 1, hence 0xC0 in the first
  // output byte and 0x01 in the last.
  const uint8_t in[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x03};
  uint8_t out[8];
  des_permute(in, t, out);
  const uint8_t want[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(0, std::memcmp(out, want, 8));
  des_permute(in, nullptr, out);
  EXPECT_EQ(0, std::memcmp(out, in, 8));
  EXPECT_EQ(0x78563412u, swap_bytes32(0x12345678u));
}

TEST(DesName, StoredNamesDecipherWithTheNameKey) {
  test::EnvVar unset("VORN_NAME_KEY", nullptr);
  // Lengths 0, 7, 12 and 16 lie around the block edges. The 16-character name fills two blocks, so
  // its NUL needs a third and 24 bytes are stored.
  const char* names[] = {"", "seven77", "twelve chars", "exactly 8 chars!"};
  for (const char* name : names) {
    uint8_t stored[32];
    size_t n = des_encipher_name(name, stored, sizeof stored);
    ASSERT_EQ((std::strlen(name) + 8) / 8 * 8, n) << name;  // a 12-character name takes two blocks
    char out[32];
    ASSERT_EQ(out, des_decipher_name(stored, n, out, sizeof out)) << name;
    EXPECT_STREQ(name, out);
    // Deciphering stops at the block holding the NUL: trailing bytes are not read.
    uint8_t longer[40] = {};
    std::memcpy(longer, stored, n);
    // At most 24 + 8 = 32 bytes are used, within the 40 of longer.
    std::memset(longer + n, 0xAB, 8);
    ASSERT_EQ(out, des_decipher_name(longer, n + 8, out, sizeof out));
    EXPECT_STREQ(name, out);
  }
}

TEST(DesName, BadInputGivesNullInsteadOfReadingOrWritingPastTheEnd) {
  uint8_t stored[24];
  size_t n = des_encipher_name("twelve chars", stored, sizeof stored);
  ASSERT_EQ(16u, n);
  // Starts non-empty so that the check below can tell that a failed call empties it.
  char out[32] = "x";
  EXPECT_EQ(nullptr, des_decipher_name(stored, 8, out, sizeof out));  // NUL block cut off
  EXPECT_STREQ("", out);
  EXPECT_EQ(nullptr, des_decipher_name(stored, n, out, 12));          // 13 bytes needed
  EXPECT_EQ(nullptr, des_decipher_name(stored, 7, out, sizeof out));  // not a whole block
  EXPECT_EQ(0u, des_encipher_name("twelve chars", stored, 8));
}

TEST(DesName, TheKeyIsASettingAndCanBeReplaced) {
  const char* name = "section";
  uint8_t with_default[16];
  // Must run while the default key is in force, or the comparison with the explicit default fails.
  size_t n = des_encipher_name(name, with_default, sizeof with_default);
  // The same name under the default key given explicitly enciphers the same.
  des_set_name_key(kDesNameKeyDefault);
  uint8_t again[16];
  ASSERT_EQ(n, des_encipher_name(name, again, sizeof again));
  EXPECT_EQ(0, std::memcmp(with_default, again, n));
  // Another key deciphers the first form to something else.
  const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  des_set_name_key(other);
  char out[32];
  char* got = des_decipher_name(with_default, n, out, sizeof out);
  // Both outcomes are right: the wrong plaintext may hold a NUL by chance and come back as some
  // other name, or hold none and give null.
  EXPECT_TRUE(got == nullptr || std::strcmp(out, name) != 0);
  // The key outlives this test, so later name tests depend on its being put back.
  des_set_name_key(kDesNameKeyDefault);
}

VORN_TEST_CHILD(name_key_from_setting) {
  // VORN_NAME_KEY is read at first use in this fresh process.
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  DesContext ctx;
  des_init(&ctx);
  des_set_key(&ctx, key);
  // Enciphers the padded name with plain DES and not des_encipher_name, so the result does not
  // depend on the name key that is being tested.
  uint8_t stored[8] = {'a', 'b', 0, 0, 0, 0, 0, 0};
  des_encrypt_block(&ctx, stored);
  char out[16];
  return des_decipher_name(stored, 8, out, sizeof out) != nullptr && std::strcmp(out, "ab") == 0 ? 0 : 1;
}

// The variable is set before the child starts. Lower-case digits here must give the same key as
// the bytes in the child.
TEST(DesName, KeySettingIsReadFromTheEnvironment) {
  test::EnvVar key("VORN_NAME_KEY", "133457799bbcdff1");
  EXPECT_EQ(0, test::spawn_child("name_key_from_setting", {}).wait());
}

}  // namespace
}  // namespace vorn
