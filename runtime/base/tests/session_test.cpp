/*
 * Tests the conversion between 16-byte uuids and their text, the creation of random ones, and the
 * session uuid that passes from parent to child through environment variables. The text tests
 * share kBytes and kText, one uuid in both forms. For the session tests a parent puts a uuid into
 * _VORN_SESSION_UUID_CHILD, runs session_child in a spawned process and reads back the line that
 * the child wrote to a file. Session state and environment outlive a single test, so a variable
 * set here through env_set_value is cleared again before its test ends.
 */
#include "runtime/base/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <set>
#include <string>

#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// a0 a1 a2 a3 b0 b1 c0 c1 d0 d1 e0 .. e5
constexpr uint8_t kBytes[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xc0, 0xc1,
                                0xd0, 0xd1, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5};
// The first three fields are little-endian, so bytes a0 a1 a2 a3 print as a3a2a1a0 and b0 b1 as
// b1b0. The last two groups keep the byte order of kBytes.
constexpr char kText[] = "a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5";

TEST(UuidText, FormatsLittleEndianFieldsAsNumbers) {
  Uuid u;
  uuid_init(&u);
  uuid_set(&u, kBytes);
  char buf[kUuidTextSize];
  // This count includes the terminator: 36 characters plus the NUL. uuid_to_text and uuid_text36
  // below count characters only.
  EXPECT_EQ(uuid_format(&u, buf), 37u);
  EXPECT_STREQ(buf, kText);

  char small[10];
  std::memset(small, 'x', sizeof small);
  // With a terminator wanted, a 10-byte buffer takes 9 characters and the NUL, which cuts the text
  // just after the first dash.
  EXPECT_EQ(uuid_to_text(small, sizeof small, kBytes, true), 9u);
  EXPECT_STREQ(small, "a3a2a1a0-");
  char exact[37];
  EXPECT_EQ(uuid_text36(exact, sizeof exact, kBytes), 36u);
  EXPECT_STREQ(exact, kText);
  char raw[40];
  // The fill makes the byte after the output visible: 5 characters are written, so raw[5] must
  // still be x.
  std::memset(raw, 'x', sizeof raw);
  EXPECT_EQ(uuid_to_text(raw, 5, kBytes, false), 5u);  // no terminator written
  EXPECT_EQ(std::string(raw, 6), "a3a2ax");
  EXPECT_EQ(uuid_to_text(raw, 0, kBytes, true), 0u);
}

TEST(UuidText, ParsesOnlyCompleteTexts) {
  struct Case {
    const char* text;
    bool parses;
  };
  // An opening brace needs a closing one and the reverse, the case of the digits does not matter,
  // nothing may follow the text, and the last group needs all its 12 digits.
  const Case cases[] = {
      {kText, true},
      {"{a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5}", true},
      {"A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5", true},
      {"{a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5", false},  // no closing brace
      {"a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5}", false},  // closing brace without opening
      {"{a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5}x", false},
      {"a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5x", false},  // trailing character
      {"a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5-", false},
      {"a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e", false},  // last group 11 digits
      {"a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4", false},   // last group 5 bytes
      {"a3a2a1a0-b1b0-c1c0-d0d1e0e1e2e3e4e5", false},  // a separator missing
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Uuid u;
    uuid_init(&u);
    EXPECT_EQ(uuid_parse(&u, c.text), c.parses);
    // Validity follows the parse result: a failed parse leaves a freshly initialised uuid invalid.
    EXPECT_EQ(uuid_is_valid(&u), c.parses);
    if (c.parses) {
      EXPECT_EQ(std::memcmp(u.bytes, kBytes, 16), 0);
    }
  }
}

TEST(UuidText, ShortEarlierGroupKeepsOldBytesAndGoesOn) {
  Uuid u;
  uuid_init(&u);
  // The 0x77 fill marks bytes that the parser leaves alone. The first group has only 4 digits: a1
  // goes to byte 3 and a0 to byte 2, so bytes 0 and 1 keep 0x77 while the later groups land in
  // their usual places.
  std::memset(u.bytes, 0x77, 16);
  ASSERT_TRUE(uuid_parse(&u, "a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5"));
  // The first group filled its last two bytes only (from the back).
  const uint8_t want[16] = {0x77, 0x77, 0xa0, 0xa1, 0xb0, 0xb1, 0xc0, 0xc1,
                            0xd0, 0xd1, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5};
  EXPECT_EQ(std::memcmp(u.bytes, want, 16), 0);
}

TEST(UuidHex, DigitsAndValues) {
  EXPECT_EQ(uuid_hex_digit(0), '0');
  EXPECT_EQ(uuid_hex_digit(11), 'b');
  const struct {
    char c;
    unsigned v;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 0}, {'-', 0}};
  // Both letter cases count, and a character that is no hex digit gives 0, so the value alone
  // cannot tell '0' from 'g'.
  for (const auto& c : cases) EXPECT_EQ(uuid_hex_value(c.c), c.v) << c.c;
}

TEST(UuidCreate, RandomVersionFourValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    Uuid u;
    uuid_init(&u);
    ASSERT_TRUE(uuid_create(&u));
    char text[kUuidTextSize];
    uuid_format(&u, text);
    EXPECT_EQ(text[14], '4') << text;  // version digit of the third group
    // Character 19 opens the fourth group. The top two bits of that digit are the variant, binary
    // 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::strchr("89ab", text[19]), nullptr) << text;
    seen.insert(text);
  }
  // The set drops duplicates, so 8 entries mean that the 8 texts all differ.
  EXPECT_EQ(seen.size(), 8u);
  Uuid u;
  uuid_init(&u);
  // Text that does not parse is no failure here: the call returns true and leaves a valid uuid.
  EXPECT_TRUE(uuid_parse_or_create(&u, "not a uuid"));
  EXPECT_TRUE(uuid_is_valid(&u));
}

// Writes what the child saw: its session text after start-up, whether the
// child variable was gone, and whether a second start-up changed anything.
VORN_TEST_CHILD(session_child) {
  const char* given = env_get("_VORN_SESSION_UUID_CHILD");
  std::string given_text = given != nullptr ? given : "";
  session_uuid_init();
  char text[kUuidTextSize];
  uuid_text36(text, sizeof text, session_uuid());
  bool gone = env_get("_VORN_SESSION_UUID_CHILD") == nullptr;
  Uuid before;
  uuid_init(&before);
  // Copies the bytes, so that the check after the second start-up does not compare the session's
  // storage with itself.
  uuid_set(&before, session_uuid());
  session_uuid_init();
  bool stable = std::memcmp(before.bytes, session_uuid(), 16) == 0;
  // Has to be read before the export, which replaces this variable with the uuid of the current
  // process.
  const char* parent = env_get("VORN_SESSION_UUID_PARENT");
  session_uuid_export();
  const char* remembered = session_uuid_parent_text();
  // Either both texts are null or their first 36 characters agree, because the export remembers no
  // more than that.
  bool parent_ok = (parent == nullptr) == (remembered == nullptr) &&
                   (parent == nullptr || std::strncmp(parent, remembered, 36) == 0);
  // The line is the 36-character uuid followed by one word per check. " parent?" is added only on
  // a mismatch, so the parent's length check fails on it.
  test::write_file(args.at(0), std::string(text) + (gone ? " gone" : " kept") + (stable ? " stable" : " moved") +
                                   (session_uuid_valid() ? " valid" : " invalid") + (parent_ok ? "" : " parent?"));
  return 0;
}

TEST(SessionUuid, ChildAdoptsTheGivenUuidAndRemovesTheVariable) {
  test::TempDir dir;
  struct Case {
    const char* given;  // null: set by session_uuid_new_child
    bool adopted;
  };
  const Case cases[] = {
      {nullptr, true},
      {"{A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5}", true},
      {"a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4", false},  // malformed: a new one, removed all the same
  };
  session_uuid_export();  // so the children see a parent text
  for (const auto& c : cases) {
    if (c.given == nullptr) {
      ASSERT_NE(session_uuid_new_child(), nullptr);
    } else {
      ASSERT_NE(env_set_value("_VORN_SESSION_UUID_CHILD", c.given), nullptr);
    }
    // Read back after either branch, so the uuid made by session_uuid_new_child is known here as
    // the expected value too.
    std::string given = env_get("_VORN_SESSION_UUID_CHILD");
    SCOPED_TRACE(given);
    std::string out = dir.file("seen");
    EXPECT_EQ(test::spawn_child("session_child", {out}).wait(), 0);
    // The child removed the variable from its own environment only. This process still has it and
    // must clear it itself.
    env_set_value("_VORN_SESSION_UUID_CHILD", nullptr);
    std::string seen = test::read_file(out);
    ASSERT_EQ(seen.size(), 36u + std::strlen(" gone stable valid")) << seen;
    std::string text = seen.substr(0, 36);
    EXPECT_EQ(seen.substr(36), " gone stable valid");
    if (c.adopted) {
      // The given text may have braces or upper-case digits, so it is parsed and formatted again
      // to get the plain lower-case form that the child writes.
      Uuid want;
      uuid_init(&want);
      ASSERT_TRUE(uuid_parse(&want, given.c_str()));
      char want_text[kUuidTextSize];
      uuid_format(&want, want_text);
      EXPECT_EQ(text, want_text);
    } else {
      EXPECT_NE(text.substr(0, 8), "a3a2a1a0");
    }
  }
  EXPECT_EQ(env_get("_VORN_SESSION_UUID_CHILD"), nullptr);
}

TEST(SessionUuid, ExportRemembersTheInheritedParent) {
  session_uuid_set(kBytes);
  env_set_value("VORN_SESSION_UUID_PARENT", "{11111111-2222-3333-4444-555555555555} and more");
  ASSERT_NE(session_uuid_export(), nullptr);
  ASSERT_NE(session_uuid_parent_text(), nullptr);
  // The 36 characters are counted from the opening brace, so the 38-character braced form loses
  // its last digit and its closing brace.
  EXPECT_STREQ(session_uuid_parent_text(), "{11111111-2222-3333-4444-55555555555");  // 36 characters
  EXPECT_STREQ(env_get("VORN_SESSION_UUID_PARENT"), kText);
  session_uuid_clear();
  EXPECT_FALSE(session_uuid_valid());
  // Null is accepted and does not make the session uuid valid.
  session_uuid_set(nullptr);
  EXPECT_FALSE(session_uuid_valid());
  EXPECT_TRUE(session_uuid_create());
  EXPECT_NE(std::memcmp(session_uuid(), kBytes, 16), 0);
  env_set_value("VORN_SESSION_UUID_PARENT", nullptr);
}

}  // namespace
}  // namespace vorn
