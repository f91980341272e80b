/*
 * Checks plat_msg_format by running tables of patterns through it. One table pairs each pattern
 * and its arguments with the exact text wanted; the other pairs each with a size limit and the
 * error that plat_last_error must give. The helpers t and n build text and number arguments, since
 * an insertion is accepted or refused by the kind of its argument. A last test takes the output
 * past kMsgFormatMax with repeated insertions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/text/plat_msgformat.h"

namespace vorn::plat {
namespace {

MsgArg t(std::string_view s) { return MsgArg::of_text(s); }
MsgArg n(uint64_t v) { return MsgArg::of_number(v); }

TEST(MsgFormat, SequencesAndInsertions) {
  const std::vector<MsgArg> three = {t("svc"), t("/bin/session"), t("5")};
  std::vector<std::string> texts;
  for (int i = 1; i <= 12; ++i) texts.push_back("a" + std::to_string(i));
  // All twelve strings are in texts before the first argument is made from one, so no later
  // push_back can move a string under its argument.
  std::vector<MsgArg> many;
  for (const std::string& s : texts) many.push_back(t(s));
  // The number rows fix the width each form reads: 0xFFFFFFFE under !d! gives -2 (32 bits,
  // signed), and 64 set bits under !lu! give 4294967295, while !I64d! gives -1.
  const struct {
    const char* pattern;
    std::vector<MsgArg> args;
    std::string want;
  } cases[] = {
      {"Service %1%n%nFailed to create process %2!%n%nError code: %3\r\n", three,
       "Service svc\r\n\r\nFailed to create process /bin/session!\r\n\r\nError code: 5\r\n"},
      {"Error: %1.\r\n(%2!d!) %3", {t("Bad"), n(0xFFFFFFFE), t("x")}, "Error: Bad.\r\n(-2) x"},
      {"%1 %2 %1", {t("a"), t("b")}, "a b a"},
      {"100%% sure%. %!%b%t|%r|", {}, "100% sure. ! \t|\r|"},
      {"stop%0here", {}, "stop"},
      {"error %\r\n", {}, "error \r\n"},  // % before a character gives the character
      {"end %", {}, "end "},
      {"%12 %123", many, "a12 a123"},  // at most two digits
      {"%1!5s!|%1!-5s!|%1!.2s!", {t("abc")}, "  abc|abc  |ab"},
      {"%1!u! %1!x! %1!X! %1!08X! %1!#x!", {n(0x1ABCD)}, "109517 1abcd 1ABCD 0001ABCD 0x1abcd"},
      {"%1!d! %1!I64d! %1!hd! %1!lu!", {n(0xFFFFFFFFFFFFFFFF)}, "-1 -1 -1 4294967295"},
      {"%1!+d! %1! 5d! %1!-4d!|", {n(7)}, "+7     7 7   |"},
      {"%1!05d! %1!.3d! %1!o!", {n(static_cast<uint64_t>(-12))}, "-0012 -012 37777777764"},
      {"%1!c!%2!p!", {n('A'), n(0x1234)}, "A0000000000001234"},
      {"no inserts", {t("unused")}, "no inserts"},
      {"line one\nline two", {}, "line one\nline two"},
      // A '!' that opens no form of the list is text.
      {"process %1!%n%nError code: %2\r\n", {t("/bin/x"), t("5")}, "process /bin/x!\r\n\r\nError code: 5\r\n"},
      {"%1!d", {t("a")}, "a!d"},
      {"%1!*d! %1!f! %1!S! %1!ld x!", {t("a")}, "a!*d! a!f! a!S! a!ld x!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The old text must be gone afterwards, so a call that appended to out would fail the
    // comparison.
    std::string out = "old";
    ASSERT_TRUE(plat_msg_format(c.pattern, c.args, 0, out)) << plat_last_error();
    EXPECT_EQ(out, c.want);
  }
}

TEST(MsgFormat, RefusedPatternsWriteNothingAndSayWhy) {
  const struct {
    const char* pattern;
    std::vector<MsgArg> args;
    size_t max_size;
    uint32_t error;
  } cases[] = {
      {"Service %1 %2", {t("one")}, 0, ERROR_INVALID_PARAMETER},  // more insertions than arguments
      {"%1", {}, 0, ERROR_INVALID_PARAMETER},
      {"%1!d!", {t("text")}, 0, ERROR_INVALID_PARAMETER},  // a text where a number is wanted
      {"%1", {n(5)}, 0, ERROR_INVALID_PARAMETER},          // a number where a text is wanted
      {"%1!d", {n(5)}, 0, ERROR_INVALID_PARAMETER},        // no form: a text is wanted
      {"%1!n!", {n(5)}, 0, ERROR_INVALID_PARAMETER},
      {"%1!99999999999999999999d!", {n(5)}, 0, ERROR_MORE_DATA},  // a width past the limit
      {"%1!.200000d!", {n(5)}, 0, ERROR_MORE_DATA},
      {"12345", {}, 5, ERROR_INSUFFICIENT_BUFFER},  // no room for the terminator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string out = "old";
    EXPECT_FALSE(plat_msg_format(c.pattern, c.args, c.max_size, out));
    EXPECT_EQ(plat_last_error(), c.error);
    // out held "old" before the call, so this shows that a refused pattern also clears the
    // caller's string.
    EXPECT_EQ(out, "");
  }
  std::string out;
  // Five characters and the terminator need exactly 6, the smallest limit that passes; the table
  // above refuses 5.
  EXPECT_TRUE(plat_msg_format("12345", {}, 6, out));
}

TEST(MsgFormat, OutputPastTheLimitIsRefused) {
  // Just over half the limit: one copy fits, while two come to at least kMsgFormatMax + 1 whether
  // the limit is even or odd.
  const std::string big(kMsgFormatMax / 2 + 1, 'x');
  const std::vector<MsgArg> args = {t(big)};
  std::string out;
  EXPECT_TRUE(plat_msg_format("%1", args, 0, out));
  EXPECT_FALSE(plat_msg_format("%1%1", args, 0, out));
  EXPECT_EQ(plat_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vorn::plat
