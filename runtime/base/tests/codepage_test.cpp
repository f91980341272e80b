// The library's conversion entry points, the iconv layer that takes over one
// code page, the TLS status texts and the path comparisons.

#include "runtime/base/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/pathcmp.h"
#include "runtime/base/text.h"
#include "runtime/base/tls_text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Saves the process-wide conversion state and puts it back afterwards, so
// each case starts from what the one before left. Descriptors a case opens
// stay open, as they do for the life of a process.
class CodePageLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = iconv_converter();
    mb_ = cp_mb_to_wide.load();
    wide_ = cp_wide_to_mb.load();
    current_ = cp_current.load();
  }
  void TearDown() override {
    close_converter();
    iconv_converter() = saved_;
    cp_mb_to_wide.store(mb_);
    cp_wide_to_mb.store(wide_);
    cp_current.store(current_);
    cp_set_stack_buffer_hook(cp_stack_buffer_identity);
  }

  // Closes the descriptors a case opened in the process-wide converter and
  // zeroes it.
  void close_converter() {
    IconvConverter& conv = iconv_converter();
    if (conv.to_wide != nullptr && conv.to_wide != saved_.to_wide) plat::plat_iconv_close(conv.to_wide);
    if (conv.to_narrow != nullptr && conv.to_narrow != saved_.to_narrow) plat::plat_iconv_close(conv.to_narrow);
    conv = IconvConverter{};
  }

  // The one unit that code page cp makes of byte b through the entry point.
  static char16_t convert_byte(uint32_t cp, char b) {
    char16_t unit = 0;
    EXPECT_EQ(cp_multibyte_to_wide(cp, 0, &b, 1, &unit, 1), 1);
    return unit;
  }

 private:
  IconvConverter saved_{};
  MbToWideFn mb_ = nullptr;
  WideToMbFn wide_ = nullptr;
  uint32_t current_ = 0;
};

TEST_F(CodePageLayer, FirstConversionBindsTheSystemConverter) {
  iconv_converter().saved_mb_to_wide = nullptr;
  iconv_converter().saved_wide_to_mb = nullptr;
  cp_mb_to_wide.store(cp_bind_mb_to_wide);
  cp_wide_to_mb.store(cp_bind_wide_to_mb);

  char16_t wide[4] = {};
  EXPECT_EQ(cp_multibyte_to_wide(1252, 0, "\x80", 1, wide, 4), 1);
  EXPECT_EQ(wide[0], u'\u20AC');
  EXPECT_EQ(cp_mb_to_wide.load(), &plat::plat_multibyte_to_wide);
  EXPECT_EQ(iconv_converter().saved_mb_to_wide, &plat::plat_multibyte_to_wide);
  EXPECT_EQ(cp_multibyte_to_wide(1252, 0, "\x80", 1, wide, 4), 1);  // straight to it now

  char narrow[4] = {};
  EXPECT_EQ(cp_wide_to_multibyte(1252, 0, u"\u20AC", 1, narrow, 4, nullptr, nullptr), 1);
  EXPECT_EQ(narrow[0], '\x80');
  EXPECT_EQ(cp_wide_to_mb.load(), &plat::plat_wide_to_multibyte);
}

TEST_F(CodePageLayer, InitialisationRedirectsOneCodePageAndFollowsTheCurrentOne) {
  close_converter();
  cp_current.store(CP_ACP);
  // ISO-8859-5 reads 0xB0 as a Cyrillic letter where code page 1252 has a
  // degree sign, so the result shows which converter answered.
  ASSERT_EQ(iconv_init("ISO-8859-5", nullptr), 0);
  EXPECT_EQ(convert_byte(CP_ACP, '\xB0'), u'\u0410');  // redirected: code page 0
  EXPECT_EQ(convert_byte(1252, '\xB0'), u'\u00B0');    // the system
  EXPECT_EQ(convert_byte(CP_UTF8, 'a'), u'a');         // the system

  cp_set_current(1252);
  EXPECT_EQ(cp_current.load(), 1252u);
  EXPECT_EQ(iconv_converter().code_page, 1252u);
  EXPECT_EQ(iconv_converter().locked, 1);
  EXPECT_EQ(convert_byte(1252, '\xB0'), u'\u0410');
  EXPECT_EQ(convert_byte(CP_ACP, '\xB0'), u'\u00B0');

  cp_set_current_utf8();
  EXPECT_EQ(cp_current.load(), CP_UTF8);
  EXPECT_EQ(iconv_converter().code_page, 1252u);
  EXPECT_EQ(convert_byte(CP_UTF8, 'z'), u'z');

  // A second initialisation keeps the code page that was set explicitly.
  ASSERT_EQ(iconv_init("ISO-8859-5", nullptr), 0);
  EXPECT_EQ(iconv_converter().code_page, 1252u);

  iconv_restore_mb_to_wide(&iconv_converter(), 1);
  EXPECT_EQ(cp_mb_to_wide.load(), &plat::plat_multibyte_to_wide);
  EXPECT_EQ(convert_byte(1252, '\xB0'), u'\u00B0');
  EXPECT_EQ(cp_wide_to_mb.load(), &iconv_process_wide_to_mb);
  iconv_restore_wide_to_mb(&iconv_converter(), 0);  // saved and not forced: stays
  EXPECT_EQ(cp_wide_to_mb.load(), &iconv_process_wide_to_mb);
}

TEST_F(CodePageLayer, AnUnknownCharacterSetLeavesTheSystemConverters) {
  cp_mb_to_wide.store(&plat::plat_multibyte_to_wide);
  EXPECT_EQ(iconv_init("NO-SUCH-CHARSET-42", nullptr), 1);
  EXPECT_EQ(iconv_init(nullptr, nullptr), 1);
  EXPECT_EQ(cp_mb_to_wide.load(), &plat::plat_multibyte_to_wide);
}

TEST_F(CodePageLayer, ReplacementTextIsKeptOnlyWhenItBeginsWithAPrintingCharacter) {
  const std::string long_text(70, 'r');
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {nullptr, nullptr}, {"", nullptr}, {" x", nullptr}, {"?", "?"}, {long_text.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given != nullptr ? c.given : "(none)");
    close_converter();
    ASSERT_EQ(iconv_init("UTF-8", c.given), 0);
    const char* kept = iconv_replacement_text();
    if (c.given == long_text.c_str()) {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string(kept), long_text.substr(0, 63));
    } else if (c.kept == nullptr) {
      EXPECT_EQ(kept, nullptr);
    } else {
      EXPECT_STREQ(kept, c.kept);
    }
  }
}

TEST_F(CodePageLayer, KeepFlagYieldsToAnExplicitCodePage) {
  IconvConverter conv{};
  const struct {
    uint32_t code_page;
    int keep;
    int result;
    uint32_t after;
    uint8_t locked;
  } steps[] = {
      {1250, 1, 1, 1250, 0},  // not locked yet: taken, stays unlocked
      {1251, 0, 1, 1251, 1},  // explicit: taken and locked
      {1252, 1, 1, 1251, 1},  // keep while locked: no change
      {932, 0, 1, 932, 1},    // explicit again: replaced
      {4711, 0, 0, 4711, 1},  // no record for it: 0
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.code_page);
    EXPECT_EQ(iconv_set_code_page(&conv, s.code_page, s.keep), s.result);
    EXPECT_EQ(conv.code_page, s.after);
    EXPECT_EQ(conv.locked, s.locked);
  }
}

// A converter over iconv for the character set that records how many bytes
// of input each conversion step was given.
struct RecordingConverter {
  static std::vector<size_t>* pieces;
  static size_t step(plat::PlatIconv cd, char** in, size_t* in_left, char** out, size_t* out_left) {
    if (in != nullptr && in_left != nullptr) pieces->push_back(*in_left);
    return plat::plat_iconv(cd, in, in_left, out, out_left);
  }

  explicit RecordingConverter(const char* charset, uint32_t code_page) {
    conv.step = step;
    conv.error_number = plat::plat_errno_location;
    conv.to_wide = plat::plat_iconv_open("UTF-16LE", charset);
    conv.to_narrow = plat::plat_iconv_open(charset, "UTF-16LE");
    plat::plat_cp_info_ex(code_page, conv.info);
    pieces = &seen;
  }
  ~RecordingConverter() {
    plat::plat_iconv_close(conv.to_wide);
    plat::plat_iconv_close(conv.to_narrow);
  }
  RecordingConverter(const RecordingConverter&) = delete;
  RecordingConverter& operator=(const RecordingConverter&) = delete;

  IconvConverter conv{};
  std::vector<size_t> seen;
};
std::vector<size_t>* RecordingConverter::pieces = nullptr;

// A conversion step that consumes all it is given and produces nothing.
size_t consume_all(plat::PlatIconv, char** in, size_t* in_left, char**, size_t*) {
  if (in != nullptr && in_left != nullptr) {
    RecordingConverter::pieces->push_back(*in_left);
    *in += *in_left;
    *in_left = 0;
  }
  return 0;
}

TEST(IconvLayer, MeasuringFeedsTheInputInPiecesOf256Units) {
  RecordingConverter r("ISO-8859-1", 1252);
  r.conv.step = consume_all;
  const std::string text(600, 'x');
  EXPECT_EQ(iconv_narrow_to_wide(&r.conv, r.conv.to_wide, text.data(), 600, nullptr, 0), 0);
  EXPECT_EQ(r.seen, (std::vector<size_t>{256, 256, 88}));

  r.seen.clear();
  const std::u16string wide(300, u'y');
  EXPECT_EQ(iconv_wide_to_narrow(&r.conv, r.conv.to_narrow, wide.data(), 300, nullptr, 0), 0);
  EXPECT_EQ(r.seen, (std::vector<size_t>{512, 88}));
}

TEST(IconvLayer, MeasuringGoesOnWhenTheScratchOutputIsFull) {
  RecordingConverter r("ISO-8859-1", 1252);
  const std::string text(600, 'x');
  EXPECT_EQ(iconv_narrow_to_wide(&r.conv, r.conv.to_wide, text.data(), 600, nullptr, 0), 600);
  const std::u16string wide(300, u'y');
  EXPECT_EQ(iconv_wide_to_narrow(&r.conv, r.conv.to_narrow, wide.data(), 300, nullptr, 0), 300);
}

TEST(IconvLayer, MeasuringCountsACharacterCutByAPieceBoundary) {
  // 255 single bytes, then a two-byte character across the first boundary.
  RecordingConverter r("CP932", 932);
  const std::string text = std::string(255, 'a') + "\x93\xFA" + "z";
  EXPECT_EQ(iconv_narrow_to_wide(&r.conv, r.conv.to_wide, text.data(), static_cast<int>(text.size()), nullptr, 0), 257);
}

// Measuring counts what the conversion writes, a rejected unit and its
// replacement included: a text measured first converts whole into that
// size (glibc's iconv rejects each of these bytes or units).
TEST(IconvLayer, MeasuringCountsWhatTheConversionWrites) {
  const struct {
    const char* charset;
    uint32_t code_page;
    std::string narrow;
    std::u16string wide;
  } to_wide[] = {
      {"CP949", 949, "ab\x80" "cd", u"ab?cd"},
      {"UTF-8", CP_UTF8, "ab\xFF" "cd", u"ab?cd"},
      {"CP949", 949, std::string("\x80\x80") + std::string(300, 'x') + "\x80", u"??" + std::u16string(300, u'x') + u"?"},
  };
  for (const auto& r : to_wide) {
    SCOPED_TRACE(r.narrow.substr(0, 8));
    RecordingConverter conv(r.charset, r.code_page);
    const std::vector<char> in(r.narrow.begin(), r.narrow.end());
    const int size = static_cast<int>(in.size());
    const int measured = iconv_narrow_to_wide(&conv.conv, conv.conv.to_wide, in.data(), size, nullptr, 0);
    EXPECT_EQ(measured, static_cast<int>(r.wide.size()));
    std::vector<char16_t> out(static_cast<size_t>(std::max(measured, 1)));
    const int n = iconv_narrow_to_wide(&conv.conv, conv.conv.to_wide, in.data(), size, out.data(), measured);
    std::u16string got(out.data(), static_cast<size_t>(std::max(n, 0)));
    for (char16_t& c : got)
      if (c == conv.conv.info.unicode_default_char) c = u'?';
    EXPECT_EQ(got, r.wide);
  }
  RecordingConverter latin("ISO-8859-1", 1252);
  const std::u16string wide = u"a\u4E00b" + std::u16string(400, u'y') + u"\u4E00";
  const int measured =
      iconv_wide_to_narrow(&latin.conv, latin.conv.to_narrow, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  EXPECT_EQ(measured, 404);
  std::vector<char> out(static_cast<size_t>(measured));
  EXPECT_EQ(iconv_wide_to_narrow(&latin.conv, latin.conv.to_narrow, wide.data(), static_cast<int>(wide.size()),
                                 out.data(), measured),
            404);
  EXPECT_EQ(std::string(out.data(), 4), "a?by");
  EXPECT_EQ(out.back(), '?');
}

TEST(IconvLayer, RejectedUnitsAreReplacedAndAFullOutputStops) {
  RecordingConverter latin("ISO-8859-1", 1252);
  const struct {
    const char16_t* wide;
    int out_size;
    const char* want;
  } cases[] = {
      {u"a\u4E00b", 16, "a?b"},  // the page's default character in its place
      {u"abc", 2, "ab"},         // one byte short: stops when full
      {u"\u4E00", 16, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[16] = {};
    const int n = iconv_wide_to_narrow(&latin.conv, latin.conv.to_narrow, c.wide,
                                       static_cast<int>(std::char_traits<char16_t>::length(c.wide)), out, c.out_size);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want);
  }

  RecordingConverter utf8("UTF-8", 932);
  char16_t wide[8] = {};
  const int n = iconv_narrow_to_wide(&utf8.conv, utf8.conv.to_wide,
                                     "a\xFF"
                                     "b",
                                     -1, wide, 8);
  EXPECT_EQ(std::u16string(wide, static_cast<size_t>(n)), std::u16string(u"a\u30FBb") + u'\0');
}

// glibc's CP949 takes the sequence A2 E8 whole before it rejects it: the
// layer writes the default character for it and goes on with what follows,
// never stepping past the end of the input (each input is exactly its size,
// so the sanitizers see a read past it).
TEST(IconvLayer, ASequenceTheConverterTookWholeIsReplacedOnce) {
  const struct {
    const char* charset;
    uint32_t code_page;
    std::string narrow;
    std::u16string wide;  // what the conversion gives, and the measure counts
  } rows[] = {
      {"CP949", 949, "\xA2\xE8", u"?"},
      {"CP949", 949, "\xA2\xE8\n", u"?\n"},
      {"CP949", 949,
       "x\xA2\xE8\xA2\xE8"
       "y",
       u"x??y"},
      {"UHC", 949, "\xC7\xD1\xA2\xE8", u"\uD55C?"},
      {"CP1252", 1252,
       "a\x81"
       "b",
       u"a?b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.narrow);
    RecordingConverter conv(r.charset, r.code_page);
    const std::vector<char> in(r.narrow.begin(), r.narrow.end());
    std::vector<char16_t> out(8);
    const int n = iconv_narrow_to_wide(&conv.conv, conv.conv.to_wide, in.data(), static_cast<int>(in.size()),
                                       out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(std::u16string(out.data(), static_cast<size_t>(n > 0 ? n : 0)), r.wide);
    EXPECT_EQ(iconv_narrow_to_wide(&conv.conv, conv.conv.to_wide, in.data(), static_cast<int>(in.size()), nullptr, 0),
              static_cast<int>(r.wide.size()));
  }
  // The steps themselves never go past what is left.
  char text[] = "a";
  char* at = text + 1;
  size_t left = 0;
  iconv_step_narrow(&at, &left);
  iconv_step_wide(&at, &left);
  EXPECT_EQ(at, text + 1);
  EXPECT_EQ(left, 0u);
}

TEST_F(CodePageLayer, UnicodeDefaultCharacterFollowsTheCurrentCodePage) {
  cp_current.store(932);
  EXPECT_EQ(cp_unicode_default_char(), u'\u30FB');
  EXPECT_EQ(cp_unicode_default_char(), u'\u30FB');
  cp_current.store(1252);
  EXPECT_EQ(cp_unicode_default_char(), u'?');
  cp_current.store(4711);
  EXPECT_EQ(cp_unicode_default_char(), u'?');
}

TEST_F(CodePageLayer, StackBufferHookReplacesTheScratchBuffer) {
  char mine[8];
  char other[8];
  EXPECT_EQ(cp_stack_buffer_hook.load()(mine, sizeof mine), mine);
  static char* replacement = nullptr;
  replacement = other;
  cp_set_stack_buffer_hook([](void*, size_t) -> void* { return replacement; });
  EXPECT_EQ(cp_stack_buffer_hook.load()(mine, sizeof mine), other);
}

TEST(IconvLayer, AConverterWithoutDescriptorsConvertsNothing) {
  IconvConverter conv{};
  conv.step = plat::plat_iconv;
  char16_t wide[4] = {};
  char narrow[4] = {};
  EXPECT_EQ(iconv_mb_to_wide(&conv, CP_ACP, 0, "ab", 2, wide, 4), 0);
  EXPECT_EQ(iconv_wide_to_mb(&conv, CP_ACP, 0, u"ab", 2, narrow, 4, nullptr, nullptr), 0);
  // Other code pages still reach the system.
  EXPECT_EQ(iconv_mb_to_wide(&conv, CP_UTF8, 0, "ab", 2, wide, 4), 2);
}

TEST(IconvLayer, StepsAndLengthsCountBytesAndUnits) {
  char text[] = "abcd";
  char* at = text;
  size_t left = 4;
  iconv_step_narrow(&at, &left);
  EXPECT_EQ(at, text + 1);
  EXPECT_EQ(left, 3u);
  iconv_step_wide(&at, &left);
  EXPECT_EQ(at, text + 3);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(iconv_length_narrow("abc"), 3u);
  EXPECT_EQ(iconv_length_wide(u"abcde"), 5u);
}

TEST(TlsText, CodesOutsideTheTableReadUnknown) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},  {19, "Handshake failed"}, {25, "Invalid client certificate"},
      {26, "unknown"}, {27, "unknown"},          {-1, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(tls_code_text(c.code), c.text) << c.code;
}

TEST(PathText, SeparatorsCompareEqualAndOtherBytesFolded) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a/B", "A\\b", 0}, {"a", "ab", -1}, {"ab", "a", 1}, {"C:\\x", "c:/X", 0}, {"a/", "a.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int d = path_text_compare(c.a, c.b);
    EXPECT_EQ((d > 0) - (d < 0), c.sign);
  }
  EXPECT_EQ(path_char_compare('/', '\\'), 0);
  EXPECT_EQ(path_char_compare('A', 'a'), 0);
  EXPECT_EQ(path_text_ncompare("a/bX", "A\\bY", 3), 0);
  EXPECT_LT(path_text_ncompare("a/bX", "A\\bY", 4), 0);
  EXPECT_EQ(path_text_ncompare("x", "y", 0), 0);
}

TEST(PathText, ReplaceCharCountsItsReplacements) {
  char path[] = "c:\\x\\y";
  EXPECT_EQ(text_replace_char(path, '\\', '/'), 2u);
  EXPECT_STREQ(path, "c:/x/y");
  char empty[] = "";
  EXPECT_EQ(text_replace_char(empty, 'a', 'b'), 0u);
  EXPECT_EQ(text_replace_char(nullptr, 'a', 'b'), 0u);
}

}  // namespace
}  // namespace vorn
