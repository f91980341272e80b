/*
 * Pins down the text, environment, error, path and byte helpers by calling them with small literal
 * inputs and comparing results with exact strings and counts. Many tests loop over a table of
 * cases and label each failure with its input. Buffers are often filled with a marker character
 * first, so that a write past the promised end shows up. The environment and object-name tests
 * change process-wide state, so their steps build on each other in order and end by removing the
 * variable or setting the system id back to 0.
 */
#include "runtime/base/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/plat_error.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// The comparisons return the difference of two folded characters, so the tests reduce it to -1, 0
// or 1 and do not depend on its size.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(TextCompare, CaseBlindOnlyForAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;  // 0: text_casecmp
    int sign;
  };
  const Case cases[] = {
      {"abc", "ABD", 0, -1}, {"ABC", "abc", 0, 0}, {"\xC9", "\xE9", 0, -1},  // accented letters do not fold
      {"abcX", "ABCy", 3, 0}, {"abc", "abc", 10, 0}, {"ab", "abc", 10, -1},  {"b", "A", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // A zero n selects the unbounded comparison, so this table cannot express a bounded comparison
    // of zero characters.
    int got = c.n == 0 ? text_casecmp(c.a, c.b) : text_ncasecmp(c.a, c.b, c.n);
    EXPECT_EQ(sign(got), c.sign);
  }
}

TEST(TextFind, HonoursEndCharactersAndEmptyInputs) {
  const char* text = "path=/usr/Bin;x";
  // "path=/usr/" is ten characters, so the match starts at index 10.
  EXPECT_EQ(text_find_nocase(text, '\0', "BIN", '\0'), text + 10);
  EXPECT_EQ(text_find_nocase(text, ';', "x", '\0'), nullptr);  // x lies after the end character
  // The pattern has an end character of its own: only "bin" is searched for, and ";zz" is not part
  // of it.
  EXPECT_EQ(text_find_nocase(text, '\0', "bin;zz", ';'), text + 10);
  // An empty text gives null even for an empty pattern, because the text is tested first; with a
  // non-empty text, the empty pattern below matches at the start.
  EXPECT_EQ(text_find_nocase("", '\0', "", '\0'), nullptr);
  EXPECT_EQ(text_find_nocase(text, '\0', "", '\0'), text);
  EXPECT_EQ(text_find_nocase("ab", '\0', "abc", '\0'), nullptr);
}

TEST(TextCopy, BoundedCopyAlwaysTerminates) {
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  // A size of 1 has room for the terminator alone, and the untouched 'z' after it proves that
  // nothing more was written.
  EXPECT_EQ(strlcpy_len(buf, 1, "abc"), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'z');
  buf[0] = 'q';
  EXPECT_EQ(strlcpy_len(buf, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], 'q');
  // The result is the length kept, 3, and not the source length of 6 that the BSD strlcpy would
  // return.
  EXPECT_EQ(strlcpy_len(buf, 4, "abcdef"), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(text_copy_len(buf, "hello"), 5u);
  EXPECT_STREQ(buf, "hello");
}

// Every byte a terminal takes as a control becomes '?', one for one; the
// letters of an 8-bit character set stay, and so do UTF-8 letters whose bytes
// lie outside the C1 range.
TEST(TextControls, EveryControlByteIsMaskedAndEveryOtherKept) {
  struct Case {
    const char* label;
    std::string text;
    std::string shown;
    size_t masked;
  };
  // A hex escape swallows every hex digit after it, so "\x9b" and "2J" are separate literals. The
  // C0 row passes its length, 9, so that the NUL inside it is kept and counted among the five
  // masked bytes.
  const Case cases[] = {
      {"plain", "alice 12", "alice 12", 0},
      {"erase line, cursor up", "\x1b[2K\x1b[1Aroot", "?[2K?[1Aroot", 2},
      {"title sequence ended by BEL", "\x1b]0;x\x07", "?]0;x?", 2},
      {"C0 ends and tabs", std::string("a\0b\tc\r\nd\x1f", 9), "a?b?c??d?", 5},
      {"DEL and 8-bit CSI", "\x7f\x9b" "2J\x80\x9f", "??2J??", 4},
      {"8-bit letters", "\xa0\xc9\xe9\xff", "\xa0\xc9\xe9\xff", 0},
      {"UTF-8: letters stay, a second byte in the C1 range goes", "J\xc3\xbcrgen \xe2\x82\xac", "J\xc3\xbcrgen \xe2?\xac", 1},
      {"UTF-8 C1 CSI and right-to-left override", "\xc2\x9b" "2J\xe2\x80\xae", "\xc2?2J\xe2?\xae", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The mask works in place, so each case is copied out of the const table first.
    std::string text = c.text;
    EXPECT_EQ(text_controls_mask(text.data(), text.size()), c.masked);
    EXPECT_EQ(text, c.shown);
  }
  EXPECT_EQ(text_controls_mask(nullptr, 4), 0u);
}

TEST(TextFormat, BoundedFormatCutsAndTerminates) {
  char buf[16];
  // Ten characters do not fit in a size of 10, as one byte goes to the terminator: nine are kept.
  // A size of 11 takes all ten.
  EXPECT_EQ(snprintf_bounded(buf, 10, "%s", "0123456789"), 9);
  EXPECT_STREQ(buf, "012345678");
  EXPECT_EQ(snprintf_bounded(buf, 11, "%s", "0123456789"), 10);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(snprintf_bounded(buf, 0, "%s", "x"), 0);
  buf[0] = 'q';
  // A negative size returns before the buffer is touched, which the 'q' shows.
  EXPECT_EQ(snprintf_bounded(buf, -1, "%s", "x"), 0);
  EXPECT_EQ(buf[0], 'q');
}

TEST(TextEnvironment, PutAppendPrepend) {
  const char* set = env_put("VORN_T_ENV", 10, "a", 1);
  ASSERT_NE(set, nullptr);
  // env_put answers with the whole assignment, while env_append and env_get answer with the value
  // alone.
  EXPECT_STREQ(set, "VORN_T_ENV=a");
  EXPECT_STREQ(env_get("VORN_T_ENV"), "a");
  EXPECT_STREQ(env_append("VORN_T_ENV", 10, ":/Opt/Bin", 9), "a:/Opt/Bin");
  EXPECT_STREQ(env_get("VORN_T_ENV"), "a:/Opt/Bin");
  // Already there in other letter case: nothing changes.
  EXPECT_STREQ(env_append("VORN_T_ENV", 10, "/opt/bin", 8), "a:/Opt/Bin");
  env_prepend("VORN_T_ENV", 10, "/first:", 7);
  EXPECT_STREQ(env_get("VORN_T_ENV"), "/first:a:/Opt/Bin");
  ASSERT_NE(env_putf("VORN_T_ENV", "%d-%s", 7, "x"), nullptr);
  EXPECT_STREQ(env_get("VORN_T_ENV"), "7-x");
  // An empty value removes the variable.
  ASSERT_NE(env_put("VORN_T_ENV", 10, "", 0), nullptr);
  // The removing call still returned a block, so a non-null result from env_put does not mean that
  // the variable exists.
  EXPECT_EQ(env_get("VORN_T_ENV"), nullptr);
}

TEST(TextErrors, PairAndTexts) {
  // The pair carries errno in its low 32 bits and the system error in its high 32 bits.
  errno_pair_set(ENOENT, ERROR_ACCESS_DENIED);
  uint64_t pair = errno_pair_get();
  EXPECT_EQ(static_cast<uint32_t>(pair), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(static_cast<uint32_t>(pair >> 32), ERROR_ACCESS_DENIED);

  char buf[256];
  EXPECT_STREQ(error_text(2, 0, buf, sizeof buf), std::strerror(2));
  // A system error with a known message wins over the errno text. Comparing with the raw message
  // works as long as it holds no CR LF, which error_text rewrites.
  EXPECT_STREQ(error_text(2, ERROR_ACCESS_DENIED, buf, sizeof buf), plat::plat_error_message(ERROR_ACCESS_DENIED));
  EXPECT_STREQ(error_text(0, 0, buf, sizeof buf), "");
  EXPECT_STREQ(error_text(0, 0x12345, buf, sizeof buf), "errno=0, NT error=0x12345");
  EXPECT_EQ(std::string(error_text(2, 0x12345, buf, sizeof buf)), std::string(std::strerror(2)) + ", [0x12345]");
  // A size of 6 keeps five characters of "errno=0, ...".
  EXPECT_STREQ(error_text(0, 0x12345, buf, 6), "errno");
}

TEST(TextObjectName, WithAndWithoutSystemId) {
  char buf[64];
  sysid_set(0);
  // 7 characters of prefix and 17 of name make 24; the suffix "_SYSID_1a" below adds 9 for 33.
  EXPECT_EQ(object_name(buf, sizeof buf, "VORN_PSTAT_MUTEXT", "Global\\", 7), 24u);
  EXPECT_STREQ(buf, "Global\\VORN_PSTAT_MUTEXT");
  sysid_set(0x1A);
  EXPECT_EQ(object_name(buf, sizeof buf, "VORN_PSTAT_MUTEXT", "Global\\", 7), 33u);
  EXPECT_STREQ(buf, "Global\\VORN_PSTAT_MUTEXT_SYSID_1a");
  // Too long: 0 and an empty buffer; a prefix as long as the buffer is dropped.
  EXPECT_EQ(object_name(buf, 20, "VORN_PSTAT_MUTEXT", "Global\\", 7), 0u);
  // The prefix leaves 13 of the 20 bytes, too few for the name, and the prefix already copied is
  // taken back as well.
  EXPECT_STREQ(buf, "");
  sysid_set(0xABCDEF12);
  // Eight hex digits make a suffix of 15, and 17 + 15 = 32 does not go into 30. The shorter id
  // 0x1A would have fitted.
  EXPECT_EQ(object_name(buf, 30, "VORN_PSTAT_MUTEXT", "", 0), 0u);  // the id would be cut
  sysid_set(0);
  EXPECT_EQ(object_name(buf, 7, "abc", "Global\\", 7), 3u);
  EXPECT_STREQ(buf, "abc");
}

TEST(TextPaths, StripLastAndSeparators) {
  struct Case {
    const char* in;
    const char* out;  // null: null result
  };
  // The root rule goes by the separator's position: in "ab/c" it is at index 2, like the one after
  // a drive letter, and stays, while in "a/b" it is at index 1 and goes.
  const Case cases[] = {
      {"/dir", "/"}, {"C:\\dir", "C:\\"}, {"ab/c", "ab/"}, {"a/b", "a"},
      {"C:\\a\\", "C:\\a"}, {"C:\\", nullptr}, {"/", nullptr}, {"name", nullptr},
  };
  for (const auto& c : cases) {
    char buf[32];
    // path_strip_last edits its argument, so each case needs a writable copy.
    std::strcpy(buf, c.in);
    char* got = path_strip_last(buf);
    SCOPED_TRACE(c.in);
    if (c.out == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.out);
    }
  }
  EXPECT_EQ(is_unc_path("\\\\host\\share"), 1);
  EXPECT_EQ(is_unc_path("/\\host"), 1);
  EXPECT_EQ(is_unc_path("/host"), 0);
  EXPECT_EQ(is_unc_path(nullptr), 0);
  const char* p = "a/b\\c";
  EXPECT_EQ(path_last_sep(p), p + 3);
  EXPECT_EQ(path_last_sep("abc"), nullptr);
}

TEST(TextDiskSpace, ReportsTheVolumeOfAPath) {
  test::TempDir root(true);
  uint64_t avail = 0, total = 0;
  // Starting from 7 makes the zeros expected below prove that the call wrote them.
  uint32_t w1 = 7, w2 = 7;
  int remote = 7;
  // The folders need not exist, since a drive path is reduced to the root of its drive.
  ASSERT_EQ(disk_space("C:\\not\\there", &avail, &w1, &total, &w2, &remote), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(w1, 0u);
  EXPECT_EQ(w2, 0u);
  EXPECT_EQ(remote, 0);
  EXPECT_EQ(disk_space(".", &avail, nullptr, &total, nullptr, nullptr), 0);
  EXPECT_EQ(disk_space("\\\\host\\share", &avail, nullptr, &total, nullptr, &remote), -1);
}

TEST(Bytes, BigEndianAndBits) {
  const uint8_t in[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(get_be(in, 3), 0x010203u);
  uint8_t out[6] = {9, 9, 9, 9, 9, 9};
  put_be(out, 0x010203, 4);
  EXPECT_EQ(std::memcmp(out, "\x00\x01\x02\x03\x09\x09", 6), 0);
  // A width greater than the value's four bytes is filled with leading zeros; the width of 0 below
  // writes nothing, so out[0] stays 0 and not 0x11.
  put_be(out, 0xAABBCCDD, 6);
  EXPECT_EQ(std::memcmp(out, "\x00\x00\xAA\xBB\xCC\xDD", 6), 0);
  put_be(out, 0x11, 0);
  EXPECT_EQ(out[0], 0);
  uint32_t words[2] = {0, 1};
  // The one set bit is the lowest of the second word and answers to 33, so members count from 1.
  // Two words hold 1 to 64, which leaves 0 and 65 outside.
  EXPECT_EQ(bitset_test(33, words, 2), 1);
  EXPECT_EQ(bitset_test(65, words, 2), 0);
  EXPECT_EQ(bitset_test(0, words, 2), 0);
  EXPECT_EQ(bitset_test(1, nullptr, 2), 0);
  double d = 1.0;
  uint8_t be[8];
  double_to_be(be, &d);
  EXPECT_EQ(std::memcmp(be, "\x3F\xF0\x00\x00\x00\x00\x00\x00", 8), 0);
}

// ---- Fixed-width texts ---------------------------------------------------------

TEST(FixedWidthText, DecimalCharactersSkipBlanksAndStopAtOtherCharacters) {
  struct Case {
    const char* text;
    int n;
    uint32_t value;
  } cases[] = {{"123", 3, 123}, {" 12", 3, 12}, {"1 2", 3, 12}, {"12X4", 4, 12}, {"99", 0, 0}, {"999", 2, 99},
               {"7", -1, 0}, {"4294967295", 10, 4294967295u}, {"4294967296", 10, 4294967295u},
               {"4294967298", 10, 4294967295u},  // not the 2 of a 32-bit wrap
               {"99999999999999999999999", 23, 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_n(c.text, c.n), c.value) << c.text << " " << c.n;
}

TEST(FixedWidthText, CopiesStopAtTheWidthAndPadWithBlanks) {
  char out[8];
  std::memset(out, '#', sizeof out);
  text_copy_n(out, "ab", 5);  // shorter: terminated
  // The '#' at index 3 shows that the rest of the width is not filled with zeros, as strncpy would
  // do.
  EXPECT_EQ(std::string(out, 4), std::string("ab\0#", 4));
  std::memset(out, '#', sizeof out);
  text_copy_n(out, "abcdef", 4);  // n bytes, no terminator
  EXPECT_EQ(std::string(out, 5), "abcd#");

  std::memset(out, '#', sizeof out);
  text_copy_padded(out, 6, "xy\0z", 4);  // n bytes as they are, then blanks
  EXPECT_EQ(std::string(out, 7), std::string("xy\0z  #", 7));
  text_copy_padded(out, 3, "abcdef", 6);  // cut to the size
  // The 'z' is left from the copy before, so exactly three bytes were written and no terminator.
  EXPECT_EQ(std::string(out, 4), "abcz");
  text_copy_padded(out, 3, "abc", -2);  // nothing to copy: all blanks
  EXPECT_EQ(std::string(out, 3), "   ");
}

TEST(ChannelNameText, PipeAndScratchNames) {
  struct Row {
    const char* text;
    int pipe;
    int scratch;
  } rows[] = {
      {"\\\\.\\pipe\\x", 1, 0}, {"//./PIPE/x", 1, 0}, {"\\\\.\\pip", 0, 0}, {"/data/###t1", 0, 1}, {"###", 0, 1},
      {"c:\\a\\###x", 0, 1},    {"/data/t###", 0, 0}, {"/###/t", 0, 0},
  };
  // Each row is put to both probes, so a pipe name is also shown not to pass for a scratch name,
  // and the other way round.
  for (const auto& r : rows) {
    EXPECT_EQ(is_pipe_name(r.text), r.pipe) << r.text;
    EXPECT_EQ(is_scratch_name(r.text), r.scratch) << r.text;
  }
  EXPECT_EQ(is_scratch_name(nullptr), 0);
}

TEST(ChannelNameText, PathAbsoluteAndTrimmedCopy) {
  std::string cwd = std::filesystem::current_path().string();
  struct Row {
    const char* in;
    std::string out;
  } rows[] = {
      {"sub\\file.txt ", cwd + "/sub/file.txt"},
      {"C:\\dir\\", "C:/dir"},
      {"/abs/path/", "/abs/path"},
      {"\\", "/"},
  };
  for (const auto& r : rows) {
    // A current folder outside the platform root is handed back as it is.
    char* p = path_absolute(r.in);
    ASSERT_NE(p, nullptr) << r.in;
    EXPECT_EQ(std::string(p), r.out) << r.in;
    // The path comes from heap_alloc, so it must go back through heap_free and not free.
    heap_free(p);
  }
  char* t = text_dup_rtrim("abc  ");
  EXPECT_STREQ(t, "abc");
  heap_free(t);
  EXPECT_EQ(text_dup_rtrim(nullptr), nullptr);
}

}  // namespace
}  // namespace vorn
