/*
 * Tests the UTF-8 codec from single sequences up to whole texts: decoding, encoding, counting, the
 * two byte-at-a-time collectors, the wide-character table, kana conversion and in-place width
 * normalisation. Most tests walk a table of cases and name the failing one through SCOPED_TRACE
 * and the hex helper. Two tests instead go through the code points one by one and stop at the
 * first mismatch. Sentinel values and guard bytes show that refused input leaves the caller's data
 * untouched.
 */
#include "runtime/codec/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Takes each char as unsigned so that bytes from 0x80 up print as two digits and are not
// sign-extended. The buffer holds exactly two digits, a blank and the NUL.
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Pairs the first and last value of each length with the neighbours that must be refused, such as
// U+0800 as E0 A0 80 against the over-long E0 9F BF.
TEST(Utf8Decode, AcceptsShortestFormsOfScalarValuesOnly) {
  struct Case {
    // A std::string and not a char pointer, since one case is a single zero byte.
    std::string bytes;
    int count;  // -1: all the bytes
    int length;
    uint32_t cp;
  };
  const Case cases[] = {
      {"A", -1, 1, 0x41},
      {"\x7F", -1, 1, 0x7F},
      {"\xC2\x80", -1, 2, 0x80},
      {"\xC3\xA9", -1, 2, 0xE9},
      {"\xDF\xBF", -1, 2, 0x7FF},
      {"\xE0\xA0\x80", -1, 3, 0x800},
      {"\xE2\x82\xAC", -1, 3, 0x20AC},
      {"\xED\x9F\xBF", -1, 3, 0xD7FF},
      {"\xEE\x80\x80", -1, 3, 0xE000},
      {"\xEF\xBF\xBD", -1, 3, 0xFFFD},
      {"\xF0\x90\x80\x80", -1, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", -1, 4, 0x10FFFF},
      {"\xC3\xA9xyz", -1, 2, 0xE9},  // trailing bytes are not looked at
      // the zero byte, stray continuation bytes, bytes that lead nothing
      {std::string(1, '\0'), -1, -1, 0},
      {"\x80", -1, -1, 0},
      {"\xBF\x80", -1, -1, 0},
      {"\xF8\x88\x80\x80\x80", -1, -1, 0},
      {"\xFC\x84\x80\x80\x80\x80", -1, -1, 0},
      {"\xFE", -1, -1, 0},
      {"\xFF", -1, -1, 0},
      // over-long forms
      {"\xC0\x80", -1, -1, 0},
      {"\xC1\xBF", -1, -1, 0},
      {"\xE0\x80\x80", -1, -1, 0},
      {"\xE0\x9F\xBF", -1, -1, 0},
      {"\xF0\x80\x80\x80", -1, -1, 0},
      {"\xF0\x8F\xBF\xBF", -1, -1, 0},
      // surrogates and the two non-characters
      {"\xED\xA0\x80", -1, -1, 0},
      {"\xED\xBF\xBF", -1, -1, 0},
      {"\xEF\xBF\xBE", -1, -1, 0},
      {"\xEF\xBF\xBF", -1, -1, 0},
      // above U+10FFFF
      {"\xF4\x90\x80\x80", -1, -1, 0},
      {"\xF5\x80\x80\x80", -1, -1, 0},
      {"\xF7\xBF\xBF\xBF", -1, -1, 0},
      // a lead followed by something other than a continuation byte
      {"\xC3\x41", -1, -1, 0},
      {"\xE2\x82\x41", -1, -1, 0},
      {"\xF0\x90\x80\xC0", -1, -1, 0},
      // cut off by the count
      {"\xE3\x81\x82", 2, -1, 0},
      {"\xF0\x90\x80\x80", 3, -1, 0},
      {"\xC3\xA9", 1, -1, 0},
      {"A", 0, -1, 0},
      {"A", -5, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes) + "count " + std::to_string(c.count));
    // A value that no case decodes to, so the last check can tell that a refused sequence leaves
    // the output alone.
    uint32_t cp = 0xDEADBEEF;
    // A count of -1 is replaced by the full size, while -5 is passed on as it is to try a negative
    // count. A new negative case needs the same exception.
    int count = c.count < 0 && c.count != -5 ? static_cast<int>(c.bytes.size()) : c.count;
    EXPECT_EQ(utf8_decode(&cp, c.bytes.data(), count), c.length);
    EXPECT_EQ(cp, c.length > 0 ? c.cp : 0xDEADBEEF);
  }
}

// Starts at 1 because the decoder refuses the zero byte, and skips the surrogates because the
// encoder refuses them.
TEST(Utf8Encode, EveryScalarValueRoundTrips) {
  char buf[4];
  for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    int n = utf8_encode(buf, 4, cp);
    int expect_len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    uint32_t back = 0;
    int m = utf8_decode(&back, buf, n);
    // The encoder writes these two as ordinary three-byte forms but the decoder rejects them, so
    // for them the expected decoding result is -1.
    bool refused_by_decoder = cp == 0xFFFE || cp == 0xFFFF;
    // One plain condition covers length, encoding and decoding, and the test returns at the first
    // failure; otherwise one broken row could report many thousands of code points.
    if (n != expect_len || utf8_len(cp) != n || (refused_by_decoder ? m != -1 : (m != n || back != cp))) {
      ADD_FAILURE() << std::hex << "U+" << cp << ": encoded " << n << " bytes, decoded " << m << " as " << back;
      return;
    }
  }
}

// Tries room that is exact, one byte short and larger than needed. U+20AC is refused with room 2
// and written as three bytes with room 3.
TEST(Utf8Encode, ExactBytesRoomAndRefusals) {
  struct Case {
    uint32_t cp;
    int room;
    std::string bytes;  // empty: -1
  };
  const Case cases[] = {
      {0x41, 1, "A"},
      {0x41, 0, ""},
      {0xE9, 2, "\xC3\xA9"},
      {0x7FF, 2, "\xDF\xBF"},
      {0x800, 3, "\xE0\xA0\x80"},
      {0x20AC, 2, ""},
      {0x20AC, 3, "\xE2\x82\xAC"},
      {0x30AC, 4, "\xE3\x82\xAC"},
      {0x10000, 4, "\xF0\x90\x80\x80"},
      {0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},
      {0x10FFFF, 3, ""},
      {0x110000, 4, ""},
      {0x1FFFFF, 4, ""},
      {0xD800, 3, ""},
      {0xDFFF, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cp) + " room " + std::to_string(c.room));
    char buf[8];
    // The filler shows both that a refused call writes nothing and that a successful one stops
    // after n bytes. With n at most 4, buf[n] stays inside the 8 bytes.
    std::memset(buf, 'z', sizeof buf);
    int n = utf8_encode(buf, c.room, c.cp);
    if (c.bytes.empty()) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(buf[0], 'z');
    } else {
      ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
      EXPECT_EQ(hex(std::string(buf, n)), hex(c.bytes));
      EXPECT_EQ(buf[n], 'z');
    }
  }
  // The length function refuses these by itself, without regard to any buffer room.
  EXPECT_EQ(utf8_len(0xD800), -1);
  EXPECT_EQ(utf8_len(0x110000), -1);
}

// Only the bit pattern of the lead counts here: 0xC0 and 0xF7 announce 2 and 4 although no
// sequence starting with them decodes. ASCII bytes give 0, not 1.
TEST(Utf8SeqLen, LengthAnnouncedByLeadBytes) {
  struct Case {
    unsigned char lead;
    int length;
  };
  const Case cases[] = {{0x00, 0}, {0x41, 0}, {0x7F, 0}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
                        {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFD, 0}, {0xFF, 0}};
  for (const Case& c : cases) EXPECT_EQ(utf8_seq_len(c.lead), c.length) << int{c.lead};
}

// A bad sequence at offset k gives -(k + 1), so one at the very start gives -1 and cannot be
// confused with the 0 of an empty text. In "abcd", NUL, "e" the zero byte at offset 4 gives -5.
TEST(Utf8Count, CountsCharactersOrPointsAtTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    ptrdiff_t result;
  };
  // Some literals are split because a hexadecimal escape takes in as many digits as follow:
  // "\xA9b" in one piece would read the b as part of the escape.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9"
       "b",
       3},
      {"\xE3\x81\x82\xF0\x9F\x98\x80", 2},
      {"a\x80", -2},
      {std::string("abcd\0e", 6), -5},
      {"a\xE3\x81", -2},  // cut off by the end
      {"ab\xFE", -3},
      {"ab\xC0\x80", -3},  // over-long
      {"\xED\xA0\x80"
       "a",
       -1},                        // surrogate
      {"ok\xF4\x90\x80\x80", -3},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(utf8_count(c.bytes.data(), static_cast<ptrdiff_t>(c.bytes.size())), c.result);
    // Validity must agree with the sign of the count, and the empty text is valid.
    EXPECT_EQ(utf8_valid(c.bytes.data(), static_cast<ptrdiff_t>(c.bytes.size())), c.result >= 0 ? 1 : 0);
  }
}

TEST(Utf8Next, AdvancesOnlyOverGoodCharacters) {
  // A two-byte character followed by a stray continuation byte.
  const std::string text = "\xC3\xA9\x80";
  const char* cur = text.data();
  EXPECT_EQ(utf8_next(&cur, 3), 0xE9u);
  EXPECT_EQ(cur, text.data() + 2);
  // The caller keeps the count: after two of three bytes one is left. The stray byte gives 0 and
  // the cursor stays on it.
  EXPECT_EQ(utf8_next(&cur, 1), 0u);
  EXPECT_EQ(cur, text.data() + 2);
}

// Follows one state through refusal, collection, completion, restart and clearing, so the order of
// these steps matters: each expectation rests on what the earlier calls left behind.
TEST(Utf8State, CollectsOneSequenceAndNoMore) {
  Utf8State s{};
  EXPECT_EQ(utf8_state_add(&s, 0x80), 0);  // not started
  EXPECT_EQ(utf8_state_start(&s, 0x41), 0);
  EXPECT_EQ(utf8_state_start(&s, 0x80), 0);
  EXPECT_EQ(utf8_state_start(&s, 0xF8), 0);
  ASSERT_EQ(utf8_state_start(&s, 0xE2), 1);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.expected, 3u);
  // Only the low four bits of the lead 0xE2 carry value, hence 2.
  EXPECT_EQ(s.value, 0x2u);
  // A refused byte must not disturb the sequence, as the two good bytes after it still complete
  // it.
  EXPECT_EQ(utf8_state_add(&s, 0x41), 0);
  EXPECT_EQ(utf8_state_add(&s, 0x82), 1);
  EXPECT_EQ(utf8_state_add(&s, 0xAC), 1);
  // Built as 2, then 2 * 64 + 0x02 = 0x82, then 0x82 * 64 + 0x2C = 0x20AC.
  EXPECT_EQ(s.value, 0x20ACu);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(utf8_state_add(&s, 0x80), 0);  // complete: no fourth byte
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.bytes[0], 0xE2);
  EXPECT_EQ(s.bytes[1], 0x82);
  EXPECT_EQ(s.bytes[2], 0xAC);
  // Starting again needs no clearing in between; the new lead overwrites count, expected length
  // and value.
  ASSERT_EQ(utf8_state_start(&s, 0xF0), 1);
  for (unsigned char b : {0x9F, 0x98, 0x80}) EXPECT_EQ(utf8_state_add(&s, b), 1);
  EXPECT_EQ(s.value, 0x1F600u);
  EXPECT_EQ(utf8_state_add(&s, 0x80), 0);
  utf8_state_clear(&s);
  EXPECT_EQ(s.value, 0u);
  // Clearing resets the value alone. The count stays at 4, so the state still counts as complete
  // until the next start.
  EXPECT_EQ(s.count, 4u);
}

// Expects 1 when a byte completes a character, 0 when more are needed and -1 when the bytes held
// are dropped. A sequence is dropped at the first byte that rules out every completion: E0 80
// fails at its second byte, without waiting for a third.
TEST(Utf8Feed, DecodesStreamsAndDropsWhatCanNeverDecode) {
  struct Case {
    std::string bytes;
    // Must have as many entries as bytes, since it is indexed by byte position. In E2 41 42 the 41
    // is dropped together with the lead it cuts off, so only 42 comes out.
    std::vector<int> results;  // one per byte
    std::vector<uint32_t> chars;
  };
  const Case cases[] = {
      {"A", {1}, {0x41}},
      {"\xE2\x82\xAC", {0, 0, 1}, {0x20AC}},
      {"\xF0\x9F\x98\x80z", {0, 0, 0, 1, 1}, {0x1F600, 'z'}},
      {"\x80"
       "A",
       {-1, 1},
       {0x41}},  // stray continuation byte
      {"\xE2\x41"
       "B",
       {0, -1, 1},
       {0x42}},                           // lead cut by a non-continuation
      {"\xC0\x80", {-1, -1}, {}},         // over-long from its lead on
      {"\xE0\x80", {0, -1}, {}},          // over-long three-byte form
      {"\xED\xA0\x80", {0, -1, -1}, {}},  // surrogate
      {"\xF4\x90", {0, -1}, {}},          // above U+10FFFF
      {"\xEF\xBF\xBF", {0, 0, -1}, {}},   // U+FFFF
      {"\xF8\xFF", {-1, -1}, {}},
      {"\xC3\xA9\xC3", {0, 1, 0}, {0xE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    Utf8Span span{};
    std::vector<uint32_t> chars;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      // The word carries the byte in and, when the result is 1, the character out, so it is set
      // afresh for each byte.
      uint32_t word = static_cast<unsigned char>(c.bytes[i]);
      int r = utf8_feed(&span, &word);
      EXPECT_EQ(r, c.results[i]) << "byte " << i;
      if (r == 1) chars.push_back(word);
      // Both a finished and a dropped sequence must leave the span empty, ready for the next lead.
      if (r != 0) {
        EXPECT_EQ(span.length, 0u);
      }
      // A fourth byte either completes a character or is dropped, so no more than three stay
      // pending.
      EXPECT_LE(span.length, 3u);
    }
    EXPECT_EQ(chars, c.chars);
  }
  // A long run of bytes that never decode keeps the span bounded.
  Utf8Span span{};
  for (int i = 0; i < 1000; ++i) {
    uint32_t word = 0xBF;
    EXPECT_EQ(utf8_feed(&span, &word), -1);
  }
  EXPECT_EQ(span.length, 0u);
}

// The East Asian Wide and Fullwidth ranges, as published.
const char kWideList[] =
    "1100-115F 231A-231B 2329-232A 23E9-23EC 23F0 23F3 25FD-25FE 2614-2615 2648-2653 267F 2693 26A1 "
    "26AA-26AB 26BD-26BE 26C4-26C5 26CE 26D4 26EA 26F2-26F3 26F5 26FA 26FD 2705 270A-270B 2728 274C 274E "
    "2753-2755 2757 2795-2797 27B0 27BF 2B1B-2B1C 2B50 2B55 2E80-2E99 2E9B-2EF3 2F00-2FD5 2FF0-2FFB "
    "3000-303E 3041-3096 3099-30FF 3105-312F 3131-318E 3190-31BA 31C0-31E3 31F0-321E 3220-3247 3250-4DBF "
    "4E00-A48C A490-A4C6 A960-A97C AC00-D7A3 F900-FAFF FE10-FE19 FE30-FE52 FE54-FE66 FE68-FE6B FF01-FF60 "
    "FFE0-FFE6 16FE0-16FE3 17000-187F7 18800-18AF2 1B000-1B11E 1B150-1B152 1B164-1B167 1B170-1B2FB 1F004 "
    "1F0CF 1F18E 1F191-1F19A 1F200-1F202 1F210-1F23B 1F240-1F248 1F250-1F251 1F260-1F265 1F300-1F320 "
    "1F32D-1F335 1F337-1F37C 1F37E-1F393 1F3A0-1F3CA 1F3CF-1F3D3 1F3E0-1F3F0 1F3F4 1F3F8-1F43E 1F440 "
    "1F442-1F4FC 1F4FF-1F53D 1F54B-1F54E 1F550-1F567 1F57A 1F595-1F596 1F5A4 1F5FB-1F64F 1F680-1F6C5 "
    "1F6CC 1F6D0-1F6D2 1F6D5 1F6EB-1F6EC 1F6F4-1F6FA 1F7E0-1F7EB 1F90D-1F971 1F973-1F976 1F97A-1F9A2 "
    "1F9A5-1F9AA 1F9AE-1F9CA 1F9CD-1F9FF 1FA70-1FA73 1FA78-1FA7A 1FA80-1FA82 1FA90-1FA95 20000-2FFFD "
    "30000-3FFFD ";

// Expands the text list into one flag per code point and compares the lookup with it, so an error
// in any range edge of the table shows up.
TEST(Utf8Wide, MatchesThePublishedRangesForEveryCodePoint) {
  std::vector<bool> wide(0x110000, false);
  size_t ranges = 0;
  for (const char* p = kWideList; *p;) {
    char* end;
    // Parsing stops at the hyphen or blank after the number. "1100-115F" gives both ends, while
    // "23F0" has no hyphen and becomes a range of one.
    unsigned long first = std::strtoul(p, &end, 16);
    unsigned long last = *end == '-' ? std::strtoul(end + 1, &end, 16) : first;
    for (unsigned long cp = first; cp <= last; ++cp) wide[cp] = true;
    ++ranges;
    p = end;
    while (*p == ' ') ++p;
  }
  // Ensures that the list was parsed completely; its number of ranges is the one the lookup table
  // asserts for itself.
  ASSERT_EQ(ranges, 113u);
  for (uint32_t cp = 0; cp < wide.size(); ++cp) {
    // Returns at the first mismatch, as a shifted range could otherwise fail for thousands of code
    // points.
    if (is_wide_char(cp) != (wide[cp] ? 1 : 0)) {
      ADD_FAILURE() << std::hex << "U+" << cp << " wide " << is_wide_char(cp);
      return;
    }
  }
  struct Case {
    uint32_t cp;
    int wide;
  };
  // Adds values next to range edges, such as 0x10FF below the first range and 0x3FFFE above the
  // last, and one beyond the flags altogether.
  const Case cases[] = {{0x3042, 1}, {0xE9, 0},    {0xFF61, 0},  {0x1F600, 1},  {0x10FF, 0},
                        {0x1100, 1}, {0x3FFFD, 1}, {0x3FFFE, 0}, {0x10FFFF, 0}, {0xFFFFFFFF, 0}};
  for (const Case& c : cases) EXPECT_EQ(is_wide_char(c.cp), c.wide) << std::hex << c.cp;
}

// Takes the edges of each run: 0xFF75 and 0xFF85 lie just outside the kana that take the voiced
// mark, 0xFF89 and 0xFF8F just outside those that take both. The five-digit values repeat the low
// 16 bits of a mark or kana and must not match.
TEST(Utf8Kana, MarksAndTheKanaThatTakeThem) {
  struct Case {
    uint32_t cp;
    int voiced, semivoiced, takes_voiced, takes_semivoiced;
  };
  const Case cases[] = {
      {0x3099, 1, 0, 0, 0}, {0x309B, 1, 0, 0, 0},  {0xFF9E, 1, 0, 0, 0},  {0x309A, 0, 1, 0, 0},  {0x309C, 0, 1, 0, 0},
      {0xFF9F, 0, 1, 0, 0}, {0x13099, 0, 0, 0, 0}, {0x1FF9F, 0, 0, 0, 0}, {0xFF72, 0, 0, 0, 0},  {0xFF73, 0, 0, 1, 0},
      {0xFF75, 0, 0, 0, 0}, {0xFF76, 0, 0, 1, 0},  {0xFF84, 0, 0, 1, 0},  {0xFF85, 0, 0, 0, 0},  {0xFF89, 0, 0, 0, 0},
      {0xFF8A, 0, 0, 1, 1}, {0xFF8E, 0, 0, 1, 1},  {0xFF8F, 0, 0, 0, 0},  {0x1FF8A, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(is_voiced_mark(c.cp), c.voiced);
    EXPECT_EQ(is_semivoiced_mark(c.cp), c.semivoiced);
    EXPECT_EQ(takes_voiced_mark(c.cp), c.takes_voiced);
    EXPECT_EQ(takes_semivoiced_mark(c.cp), c.takes_semivoiced);
  }
  EXPECT_EQ(fullwidth_to_ascii(0xFF01), 0x21u);
  EXPECT_EQ(fullwidth_to_ascii(0xFF5E), 0x7Eu);
  // The ideographic space lies outside the run with the constant offset of 0xFEE0 and needs its
  // own answer.
  EXPECT_EQ(fullwidth_to_ascii(0x3000), 0x20u);
}

// Covers plain conversion, composition with either mark, marks that do not fit the kana, and the
// neighbours 0xFF60 and 0xFFA0, which come back unchanged.
TEST(Utf8Kana, HalfWidthKanaBecomeFullWidth) {
  struct Case {
    uint32_t c, next, result;
    int consumed;
  };
  const Case cases[] = {
      {0xFF61, 0, 0x3002, 0},      {0xFF65, 0, 0x30FB, 0},      {0xFF66, 0, 0x30F2, 0},
      {0xFF70, 0, 0x30FC, 0},      {0xFF71, 0, 0x30A2, 0},      {0xFF76, 'x', 0x30AB, 0},
      {0xFF76, 0xFF9E, 0x30AC, 1}, {0xFF76, 0x3099, 0x30AC, 1}, {0xFF76, 0x309B, 0x30AC, 1},
      {0xFF76, 0xFF9F, 0x30AB, 0}, {0xFF73, 0xFF9E, 0x30F4, 1}, {0xFF84, 0xFF9E, 0x30C9, 1},
      {0xFF8A, 0xFF9E, 0x30D0, 1}, {0xFF8A, 0xFF9F, 0x30D1, 1}, {0xFF8E, 0x309C, 0x30DD, 1},
      {0xFF8F, 0xFF9E, 0x30DE, 0}, {0xFF9C, 0, 0x30EF, 0},      {0xFF9D, 0, 0x30F3, 0},
      {0xFF9E, 0, 0x3099, 0},      {0xFF9F, 0, 0x309A, 0},      {0xFF60, 0xFF9E, 0xFF60, 0},
      {0xFFA0, 0, 0xFFA0, 0},      {0x41, 0xFF9E, 0x41, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.c) + " + " + std::to_string(c.next));
    // Starts at a value that is neither 0 nor 1, so a call that fails to set it is noticed even
    // when nothing is consumed.
    int consumed = 7;
    EXPECT_EQ(kana_to_full(c.c, c.next, &consumed), c.result);
    EXPECT_EQ(consumed, c.consumed);
    // The count is optional; leaving it out must not change the result.
    EXPECT_EQ(kana_to_full(c.c, c.next, nullptr), c.result);
  }

  // A three-byte half-width voiced mark and an ASCII letter.
  const std::string marks =
      "\xEF\xBE\x9E"
      "a";
  const char* cur = marks.data();
  // The mark joins the kana and the cursor moves over its three bytes. The second call then finds
  // the letter, gives the plain kana and leaves the cursor where it is.
  EXPECT_EQ(kana_at_cursor(0xFF76, &cur, marks.data() + marks.size()), 0x30ACu);
  EXPECT_EQ(cur, marks.data() + 3);
  EXPECT_EQ(kana_at_cursor(0xFF76, &cur, marks.data() + marks.size()), 0x30ABu);
  EXPECT_EQ(cur, marks.data() + 3);
}

// The text may only shrink or keep its length: two full-width characters of three bytes each
// become "A1", and the other four bytes become blanks.
TEST(Utf8Width, NormalisesInPlaceAndBlanksTheFreedTail) {
  struct Case {
    std::string in;
    int kana;
    std::string out;  // the new text; the rest of the old length is blanks
    int changed;
  };
  const Case cases[] = {
      // full-width A and 1
      {"\xEF\xBC\xA1\xEF\xBC\x91", 0, "A1", 1},
      // ideographic space and full-width tilde among ASCII
      {"x\xE3\x80\x80y\xEF\xBD\x9E", 0, "x y~", 1},
      // half-width ka + voiced mark -> ga
      {"\xEF\xBD\xB6\xEF\xBE\x9E", 1, "\xE3\x82\xAC", 1},
      // half-width ha + semi-voiced mark -> pa
      {"\xEF\xBE\x8A\xEF\xBE\x9F", 1, "\xE3\x83\x91", 1},
      // half-width u + voiced mark -> vu
      {"\xEF\xBD\xB3\xEF\xBE\x9E", 1, "\xE3\x83\xB4", 1},
      // ka + full-width A: the A is no mark and is narrowed in its turn
      {"\xEF\xBD\xB6\xEF\xBC\xA1", 1,
       "\xE3\x82\xAB"
       "A",
       1},
      // a half-width full stop keeps its length
      {"\xEF\xBD\xA1", 1, "\xE3\x80\x82", 1},
      // without the kana flag kana stay as they are
      {"\xEF\xBD\xB6\xEF\xBE\x9E", 0, "\xEF\xBD\xB6\xEF\xBE\x9E", 0},
      // a character above U+FFFF that ends in the bits of a mark is no mark
      {"\xEF\xBD\xB6\xF0\x93\x82\x99", 1, "\xE3\x82\xAB\xF0\x93\x82\x99", 1},
      // a mark cut off by the end of the text is left alone
      {"\xEF\xBD\xB6\xEF\xBE", 1, "\xE3\x82\xAB\xEF\xBE", 1},
      // bad bytes and other characters pass through untouched
      {"a\xFF\xC3\xA9\xEF\xBC", 1, "a\xFF\xC3\xA9\xEF\xBC", 0},
      {"\xE3\x81\x82", 1, "\xE3\x81\x82", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.in));
    // The guard byte lies outside the length passed in, so moving or blanking one byte too many
    // would change it.
    std::string buf = c.in + "#";  // a byte past the text that must survive
    size_t len = c.in.size();
    EXPECT_EQ(width_normalise(buf.data(), &len, c.kana), c.changed);
    ASSERT_EQ(len, c.out.size());
    // The whole old extent is compared, not just the new length: new text, blanks up to the old
    // end, then the guard.
    std::string expect = c.out + std::string(c.in.size() - c.out.size(), ' ') + "#";
    EXPECT_EQ(hex(buf), hex(expect));
  }
  size_t len = 0;
  char one[] = "\xEF\xBC\xA1";
  // An empty text, a null buffer and a null length each count as nothing to do and give 0.
  EXPECT_EQ(width_normalise(one, &len, 1), 0);
  EXPECT_EQ(width_normalise(nullptr, &len, 1), 0);
  EXPECT_EQ(width_normalise(one, nullptr, 1), 0);
}

// The deleted bytes are those before the given position: with 2 bytes before buf + 4, "cd" goes,
// "ef" moves down and two blanks fill the gap ahead of the guard.
TEST(Utf8Width, DeleteBytesMovesTheRestDown) {
  char buf[] = "abcdef#";
  char* end = buf + 6;
  text_delete_bytes(buf + 4, &end, 2);
  EXPECT_EQ(end, buf + 4);
  EXPECT_STREQ(buf, "abef  #");
}

}  // namespace
}  // namespace vorn
