// The crash handler's fixed-buffer text builder.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "runtime/crash/safe_text.h"

namespace vorn {
namespace {

// Pins the exact text SafeText leaves in a caller's array. Number calls are checked against the
// matching printf forms, then cutting at the buffer's end, then format() through a variadic
// helper.
TEST(SafeText, NumbersAreWrittenAsThePrintfFormsTheReportUses) {
  char buf[64];
  const struct {
    // Each result is copied into its own string because every row writes to the same buf.
    std::string got;
    const char* expected;
  } cases[] = {
      {SafeText(buf, sizeof buf).hex(0x10, 8).text(), "00000010"},               // %08X
      {SafeText(buf, sizeof buf).hex(0x7FFF8A02F2A0, 8).text(), "7FFF8A02F2A0"},  // wider than 8
      {SafeText(buf, sizeof buf).hex(0xAB, 2).text(), "AB"},                      // %02X
      {SafeText(buf, sizeof buf).hex(0x3E5, 1, true).text(), "3e5"},              // %x
      {SafeText(buf, sizeof buf).hex(~0ull, 1).text(), "FFFFFFFFFFFFFFFF"},
      {SafeText(buf, sizeof buf).dec(7, 2).dec(12, 2).text(), "0712"},           // %02d%02d
      {SafeText(buf, sizeof buf).dec(INT64_MIN).text(), "-9223372036854775808"},
      {SafeText(buf, sizeof buf).dec(-5).text(), "-5"},
      {SafeText(buf, sizeof buf).str_n("tblupgrade.exe", 10).text(), "tblupgrade"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(SafeText, WhatDoesNotFitIsCutAndTheTextStaysTerminated) {
  char buf[6];
  SafeText t(buf, sizeof buf);
  // Five of the six bytes can hold text: "abc" takes three, "DEF0" is cut to "DE", 'z' finds no
  // room and the NUL takes the sixth.
  t.str("abc").hex(0xDEF0, 4).ch('z');
  EXPECT_EQ(std::string(buf), "abcDE");
  EXPECT_EQ(t.length(), 5u);
}

// Returning std::string copies the text out before the local buf goes away.
std::string formatted(const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  SafeText(buf, sizeof buf).format(fmt, ap);
  va_end(ap);
  return buf;
}

TEST(SafeText, FormatsTheConversionsOfTheProgressTexts) {
  EXPECT_EQ(formatted("Connecting to server %s", "ftp.example"), "Connecting to server ftp.example");
  EXPECT_EQ(formatted("Error occured generating core %x", 0x3E5u), "Error occured generating core 3e5");
  EXPECT_EQ(formatted("%d|%u|%X|%c|%%|%ld|%lx", -7, 7u, 0xABu, 'q', -8L, 0x1FUL), "-7|7|AB|q|%|-8|1f");
  // The unknown conversion must consume no argument, otherwise %s would not receive "kept".
  EXPECT_EQ(formatted("%5.2f and %s", "kept"), "%5.2f and kept") << "a conversion not known stays as it is";
  EXPECT_EQ(formatted("%s", static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(formatted("trailing %"), "trailing %");
}

}  // namespace
}  // namespace vorn
