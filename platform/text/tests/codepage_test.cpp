// The system conversions between code pages and UTF-16, checked against
// iconv(3) itself and against the Windows rules for sizes and bad input.

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/text/plat_codepage.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// What iconv makes of one byte in charset: true with the UTF-16 unit, or
// false when it rejects the byte.
bool iconv_one_byte(const char* charset, unsigned char byte, char16_t& unit) {
  iconv_t cd = iconv_open("UTF-16LE", charset);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* ip = in;
  size_t il = 1;
  char* op = out;
  size_t ol = sizeof out;
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  // Composing sets (CP1255, CP1258) give a held character up at the end.
  if (r != static_cast<size_t>(-1)) iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || op - out != 2) return false;
  unit = static_cast<char16_t>(static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8);
  return true;
}

TEST(CodePage, EverySingleByteOfEachPageAgreesWithIconvAndRoundTrips) {
  const struct {
    uint32_t code_page;
    const char* charset;
  } pages[] = {
      {874, "CP874"},   {1250, "CP1250"}, {1251, "CP1251"}, {1252, "CP1252"}, {1253, "CP1253"},    {1254, "CP1254"},
      {1255, "CP1255"}, {1256, "CP1256"}, {1257, "CP1257"}, {1258, "CP1258"}, {CP_OEMCP, "CP437"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.charset);
    int defined = 0;
    for (int b = 0; b < 256; ++b) {
      const char in[1] = {static_cast<char>(b)};
      char16_t unit = 0;
      ASSERT_EQ(plat_multibyte_to_wide(page.code_page, 0, in, 1, &unit, 1), 1) << b;
      char16_t want = 0;
      if (iconv_one_byte(page.charset, static_cast<unsigned char>(b), want)) {
        ++defined;
        EXPECT_EQ(unit, want) << b;
        char back[4] = {};
        int used = -1;
        ASSERT_EQ(plat_wide_to_multibyte(page.code_page, 0, &unit, 1, back, sizeof back, nullptr, &used), 1) << b;
        EXPECT_EQ(static_cast<unsigned char>(back[0]), b);
        EXPECT_EQ(used, 0) << b;
      } else {
        // A byte the page leaves undefined reads as U+FFFD, or fails when
        // invalid characters are to be reported.
        EXPECT_EQ(unit, u'\uFFFD') << b;
        plat_set_last_error(0);
        EXPECT_EQ(plat_multibyte_to_wide(page.code_page, kMbErrInvalidChars, in, 1, &unit, 1), 0) << b;
        EXPECT_EQ(plat_last_error(), ERROR_NO_UNICODE_TRANSLATION);
      }
    }
    EXPECT_GT(defined, 200);
  }
}

TEST(CodePage, DoubleBytePagesConvertBothWays) {
  const struct {
    uint32_t code_page;
    const char* narrow;
    const char16_t* wide;
  } cases[] = {
      {932,
       "\x93\xFA\x96\x7B"
       "a",
       u"\u65E5\u672C"
       "a"},                                       // Japanese
      {936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},  // Simplified Chinese
      {949, "\xC7\xD1\xB1\xDB", u"\uD55C\uAE00"},  // Korean
      {950, "\xA4\xA4\xA4\xE5", u"\u4E2D\u6587"},  // Traditional Chinese
      {CP_UTF8, "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    const int narrow_len = static_cast<int>(std::strlen(c.narrow));
    const int wide_len = static_cast<int>(std::char_traits<char16_t>::length(c.wide));
    char16_t wide[16] = {};
    ASSERT_EQ(plat_multibyte_to_wide(c.code_page, 0, c.narrow, narrow_len, wide, 16), wide_len);
    EXPECT_EQ(std::u16string(wide, static_cast<size_t>(wide_len)), c.wide);
    char narrow[16] = {};
    ASSERT_EQ(plat_wide_to_multibyte(c.code_page, 0, c.wide, wide_len, narrow, 16, nullptr, nullptr), narrow_len);
    EXPECT_EQ(std::string(narrow, static_cast<size_t>(narrow_len)), c.narrow);
  }
}

TEST(CodePage, AnsiCodePageComesFromItsSetting) {
  const struct {
    const char* setting;
    uint32_t want;
  } cases[] = {
      {nullptr, 1252}, {"1251", 1251}, {"932", 932}, {"0", 1252},  {"3", 1252},
      {"99999", 1252}, {"12x", 1252},  {"", 1252},   {"-1", 1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    test::EnvVar setting("VORN_ANSI_CODE_PAGE", c.setting);
    EXPECT_EQ(plat_ansi_code_page(), c.want);
    EXPECT_EQ(plat_code_page_resolve(CP_ACP), c.want);
    EXPECT_EQ(plat_code_page_resolve(CP_THREAD_ACP), c.want);
  }
  test::EnvVar cyrillic("VORN_ANSI_CODE_PAGE", "1251");
  char16_t unit = 0;
  ASSERT_EQ(plat_multibyte_to_wide(CP_ACP, 0, "\xC0", 1, &unit, 1), 1);
  EXPECT_EQ(unit, u'\u0410');
}

// A process that follows the locale takes UTF-8 as its ANSI code page where
// the locale is UTF-8 and the setting names none; the setting still wins.
TEST(CodePage, AFollowingProcessTakesUtf8FromAUtf8LocaleUnlessTheSettingNamesAPage) {
  const struct {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    const char* setting;
    uint32_t want;
  } cases[] = {
      {nullptr, nullptr, "C.UTF-8", nullptr, 65001},
      {nullptr, nullptr, "de_DE.utf8", nullptr, 65001},
      {nullptr, nullptr, "de_DE.UTF-8@euro", nullptr, 65001},
      {nullptr, "en_US.UTF-8", "de_DE.ISO-8859-1", nullptr, 65001},
      {"", "", "en_GB.UTF-8", nullptr, 65001},  // empty ones do not count
      {"C", nullptr, "C.UTF-8", nullptr, 1252},  // LC_ALL comes first
      {nullptr, "de_DE.ISO-8859-15", "C.UTF-8", nullptr, 1252},
      {nullptr, nullptr, "de_DE", nullptr, 1252},
      {nullptr, nullptr, "POSIX", nullptr, 1252},
      {nullptr, nullptr, "xx.UTF-80", nullptr, 1252},
      {nullptr, nullptr, nullptr, nullptr, 1252},
      {nullptr, nullptr, "C.UTF-8", "1251", 1251},
      {nullptr, nullptr, "C.UTF-8", "12x", 65001},  // no page named
  };
  plat_ansi_code_page_follow_locale(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang != nullptr ? c.lang : "(unset)") + " " + (c.setting != nullptr ? c.setting : ""));
    test::EnvVar lc_all("LC_ALL", c.lc_all);
    test::EnvVar lc_ctype("LC_CTYPE", c.lc_ctype);
    test::EnvVar lang("LANG", c.lang);
    test::EnvVar setting("VORN_ANSI_CODE_PAGE", c.setting);
    EXPECT_EQ(plat_ansi_code_page(), c.want);
    EXPECT_EQ(plat_code_page_resolve(CP_ACP), c.want);
  }
  plat_ansi_code_page_follow_locale(false);
  test::EnvVar lang("LANG", "C.UTF-8");
  test::EnvVar lc_all("LC_ALL", nullptr);
  test::EnvVar setting("VORN_ANSI_CODE_PAGE", nullptr);
  EXPECT_EQ(plat_ansi_code_page(), 1252u) << "a process that does not ask keeps the default";
}

TEST(CodePage, SizesFollowTheWindowsRules) {
  // -1 counts the terminator; size 0 measures.
  EXPECT_EQ(plat_multibyte_to_wide(1252, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(plat_wide_to_multibyte(1252, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 4);
  char16_t wide[8];
  EXPECT_EQ(plat_multibyte_to_wide(1252, 0, "abc", -1, wide, 8), 4);
  EXPECT_EQ(wide[3], 0);

  const struct {
    const char* what;
    int result;
    uint32_t error;
  } cases[] = {
      {"too small", plat_multibyte_to_wide(1252, 0, "abc", 3, wide, 2), ERROR_INSUFFICIENT_BUFFER},
      {"unknown page", plat_multibyte_to_wide(12345, 0, "abc", 3, wide, 8), ERROR_INVALID_PARAMETER},
      {"empty input", plat_multibyte_to_wide(1252, 0, "abc", 0, wide, 8), ERROR_INVALID_PARAMETER},
      {"null input", plat_multibyte_to_wide(1252, 0, nullptr, 3, wide, 8), ERROR_INVALID_PARAMETER},
      {"null output", plat_multibyte_to_wide(1252, 0, "abc", 3, nullptr, 8), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, 0);
  }
  plat_set_last_error(0);
  EXPECT_EQ(plat_wide_to_multibyte(1252, 0, u"abc", 3, reinterpret_cast<char*>(wide), 2, nullptr, nullptr), 0);
  EXPECT_EQ(plat_last_error(), ERROR_INSUFFICIENT_BUFFER);
  plat_set_last_error(0);
  EXPECT_EQ(plat_multibyte_to_wide(7, 0, "abc", 3, wide, 8), 0);
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
}

TEST(CodePage, CharactersAPageCannotExpressBecomeTheDefaultCharacter) {
  const struct {
    const char16_t* wide;
    const char* default_char;
    const char* want;
    int used;
  } cases[] = {
      {u"a\u4E00b", nullptr, "a?b", 1},     {u"a\u4E00b", "*", "a*b", 1},
      {u"x\U0001F600y", nullptr, "x?y", 1},  // a surrogate pair is one character
      {u"x\xD800y", nullptr, "x?y", 1},      // so is a lone surrogate
      {u"plain", nullptr, "plain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[16] = {};
    int used = -1;
    const int n = plat_wide_to_multibyte(1252, 0, c.wide, -1, out, sizeof out, c.default_char, &used);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)) + 1);
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(used, c.used);
  }
}

TEST(CodePage, Utf8ReplacesBadInputAndRefusesDefaultCharacters) {
  char16_t wide[8] = {};
  ASSERT_EQ(plat_multibyte_to_wide(CP_UTF8, 0,
                                   "a\xFF"
                                   "b",
                                   3, wide, 8),
            3);
  EXPECT_EQ(std::u16string(wide, 3), u"a\uFFFDb");

  char out[16] = {};
  ASSERT_EQ(plat_wide_to_multibyte(CP_UTF8, 0, u"a\xDC00", 2, out, sizeof out, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), "a\xEF\xBF\xBD");
  plat_set_last_error(0);
  EXPECT_EQ(plat_wide_to_multibyte(CP_UTF8, kWcErrInvalidChars, u"a\xDC00", 2, out, sizeof out, nullptr, nullptr), 0);
  EXPECT_EQ(plat_last_error(), ERROR_NO_UNICODE_TRANSLATION);
  int used = 0;
  plat_set_last_error(0);
  EXPECT_EQ(plat_wide_to_multibyte(CP_UTF8, 0, u"a", 1, out, sizeof out, nullptr, &used), 0);
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
}

// Sequences iconv treats oddly: glibc's CP949 takes A2 E8 whole before it
// rejects it; the composing pages hold a letter back until they see what
// follows. Each rejected sequence becomes one U+FFFD in its place, and the
// input after it is neither skipped nor read past.
TEST(CodePage, OddSequencesOfTheConverterKeepTheTextAroundThem) {
  const struct {
    uint32_t code_page;
    std::string narrow;
    std::u16string wide;
  } rows[] = {
      {949, "\xA2\xE8", u"\uFFFD"},
      {949, "\xA2\xE8"
            "A",
       u"\uFFFD"
       "A"},
      {949,
       "A\xA2\xE8"
       "\n",
       u"A\uFFFD\n"},
      {949, "\xA2\xE8\xA2\xE8", u"\uFFFD\uFFFD"},
      {949, "\xA2\xE8\xC7\xD1", u"\uFFFD\uD55C"},
      {1258,
       "A\x81"
       "B",
       u"A\uFFFD"
       "B"},                                         // A is held back by the converter
      {1255, "\xE0\x81", u"\u05D0\uFFFD"},          // so is alef
      {932, "\x93\xFA\x81", u"\u65E5\uFFFD"},       // a lead byte cut by the end
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code_page);
    // Exactly as long as the text: the sanitizers see a read past it.
    const std::vector<char> in(r.narrow.begin(), r.narrow.end());
    const int n = plat_multibyte_to_wide(r.code_page, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(r.wide.size()));
    std::vector<char16_t> out(static_cast<size_t>(n));
    ASSERT_EQ(plat_multibyte_to_wide(r.code_page, 0, in.data(), static_cast<int>(in.size()), out.data(), n), n);
    EXPECT_EQ(std::u16string(out.begin(), out.end()), r.wide);
    plat_set_last_error(0);
    EXPECT_EQ(plat_multibyte_to_wide(r.code_page, kMbErrInvalidChars, in.data(), static_cast<int>(in.size()),
                                     out.data(), n),
              0);
    EXPECT_EQ(plat_last_error(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

// Every pair of bytes, followed by a line feed (a byte no page takes as part
// of a character), in every page: the line feed comes through, and a
// conversion never makes more units than it was given bytes. Every UTF-16
// unit likewise to every page.
TEST(CodePage, EveryPairOfBytesLeavesTheNextCharacterWhole) {
  const uint32_t pages[] = {CP_OEMCP, 874,  932,  936,  949,  950,  1250, 1251, 1252,
                            1253,     1254, 1255, 1256, 1257, 1258, CP_UTF8};
  for (uint32_t cp : pages) {
    SCOPED_TRACE(cp);
    int bad = 0;
    for (int pair = 0; pair < 0x10000 && bad < 5; ++pair) {
      const char in[3] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF), '\n'};
      char16_t out[3] = {};
      const int n = plat_multibyte_to_wide(cp, 0, in, 3, out, 3);
      if (n < 1 || n > 3 || out[n - 1] != u'\n') {
        ADD_FAILURE() << std::hex << pair << " gives " << n << " units";
        ++bad;
      }
    }
    for (int unit = 0; unit < 0x10000 && bad < 5; ++unit) {
      const char16_t in[2] = {static_cast<char16_t>(unit), u'\n'};
      char out[16] = {};
      const int n = plat_wide_to_multibyte(cp, 0, in, 2, out, sizeof out, nullptr, nullptr);
      if (n < 2 || out[n - 1] != '\n') {
        ADD_FAILURE() << std::hex << unit << " gives " << n << " bytes";
        ++bad;
      }
    }
  }
}

// Random texts in every page, both ways: the measure and the conversion
// agree and stay within what the input allows.
TEST(CodePage, RandomTextsConvertWithinTheirMeasure) {
  const uint32_t pages[] = {CP_OEMCP, 874,  932,  936,  949,  950,  1250, 1251, 1252,
                            1253,     1254, 1255, 1256, 1257, 1258, CP_UTF8};
  uint32_t x = 12345;
  const auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 16;
  };
  for (uint32_t cp : pages) {
    SCOPED_TRACE(cp);
    for (int round = 0; round < 300; ++round) {
      const size_t length = 1 + next() % 40;
      std::vector<char> narrow(length);
      for (char& c : narrow) c = static_cast<char>(next());
      const int n = plat_multibyte_to_wide(cp, 0, narrow.data(), static_cast<int>(length), nullptr, 0);
      ASSERT_GE(n, 1);
      ASSERT_LE(static_cast<size_t>(n), length);
      std::vector<char16_t> wide(static_cast<size_t>(n));
      ASSERT_EQ(plat_multibyte_to_wide(cp, 0, narrow.data(), static_cast<int>(length), wide.data(), n), n);
      std::vector<char16_t> units(length);
      for (char16_t& u : units) u = static_cast<char16_t>(next());
      const int m = plat_wide_to_multibyte(cp, 0, units.data(), static_cast<int>(length), nullptr, 0, nullptr, nullptr);
      ASSERT_GE(m, 1);
      ASSERT_LE(static_cast<size_t>(m), 4 * length);
      std::vector<char> back(static_cast<size_t>(m));
      ASSERT_EQ(plat_wide_to_multibyte(cp, 0, units.data(), static_cast<int>(length), back.data(), m, nullptr, nullptr),
                m);
    }
  }
}

TEST(CodePage, RecordsDescribeEachPage) {
  const struct {
    uint32_t code_page;
    uint32_t max_char_size;
    uint8_t first_lead;
    char16_t unicode_default;
  } cases[] = {
      {1252, 1, 0, u'?'}, {874, 1, 0, u'?'}, {932, 2, 0x81, u'\u30FB'}, {936, 2, 0x81, u'?'}, {CP_UTF8, 4, 0, u'?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    PlatCpInfoEx info;
    ASSERT_TRUE(plat_cp_info_ex(c.code_page, info));
    EXPECT_EQ(info.max_char_size, c.max_char_size);
    EXPECT_EQ(info.default_char[0], '?');
    EXPECT_EQ(info.lead_byte[0], c.first_lead);
    EXPECT_EQ(info.unicode_default_char, c.unicode_default);
    EXPECT_EQ(info.code_page, c.code_page);
  }
  PlatCpInfoEx info;
  plat_set_last_error(0);
  EXPECT_FALSE(plat_cp_info_ex(4711, info));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vorn::plat
