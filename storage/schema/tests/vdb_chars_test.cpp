/*
 * Tests the character and schema-stream helpers against literal tables and hand-built byte
 * streams. The case tests check single characters first, then the in-place UTF-8 mapping that
 * depends on both forms having equal length. The stream tests put records together with
 * column_record, attribute and cat, and place them in heap blocks where the routine may reallocate
 * or where an overread should show. Pictures and duplicate names are checked through column and
 * table descriptions filled in here. No state is shared between tests.
 */
#include "storage/schema/vdb_chars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/codec/utf8.h"

namespace vorn {
namespace {

// ---- Case mapping ----------------------------------------------------------------

struct CharCase {
  uint32_t cp, upper, lower;
};

TEST(CaseTables, CharactersMapThroughTheTablesOnly) {
  // The rows fix what is left alone as well as what maps. U+01C6 and U+01C4 map to each other,
  // while the title-case U+01C5 between them stays; U+0180, U+0243 and U+0371 also stay, though
  // Unicode gives them a partner.
  const CharCase cases[] = {
      {'a', 'A', 'a'},          {'A', 'A', 'a'},          {'0', '0', '0'},          {0x00E0, 0x00C0, 0x00E0},
      {0x00C0, 0x00C0, 0x00E0}, {0x00FF, 0x0178, 0x00FF}, {0x0178, 0x0178, 0x00FF}, {0x00DF, 0x00DF, 0x00DF},
      {0x00D7, 0x00D7, 0x00D7}, {0x0101, 0x0100, 0x0101}, {0x0130, 0x0130, 0x0130}, {0x0131, 0x0131, 0x0131},
      {0x017F, 0x017F, 0x017F}, {0x01C6, 0x01C4, 0x01C6}, {0x01C5, 0x01C5, 0x01C5}, {0x01C4, 0x01C4, 0x01C6},
      {0x0180, 0x0180, 0x0180}, {0x0243, 0x0243, 0x0243}, {0x0250, 0x0250, 0x0250}, {0x03B1, 0x0391, 0x03B1},
      {0x0391, 0x0391, 0x03B1}, {0x0371, 0x0371, 0x0371}, {0x0430, 0x0410, 0x0430}, {0x0410, 0x0410, 0x0430},
      {0x04FB, 0x04FB, 0x04FB}, {0x0561, 0x0531, 0x0561}, {0x0531, 0x0531, 0x0561}, {0x0586, 0x0556, 0x0586},
      {0x0587, 0x0587, 0x0587}, {0x1E01, 0x1E01, 0x1E01}, {0xFF41, 0xFF41, 0xFF41},
  };
  for (const CharCase& c : cases) {
    EXPECT_EQ(unicode_upper_char(c.cp), c.upper) << std::hex << c.cp;
    EXPECT_EQ(unicode_lower_char(c.cp), c.lower) << std::hex << c.cp;
  }
}

// The in-place mapping writes over its input, so a mapped character must take as many UTF-8 bytes
// as the one it replaces. The two totals catch a changed table entry that no row above names.
TEST(CaseTables, HoldTheirSizeAndKeepUtf8Lengths) {
  int upper_changes = 0, lower_changes = 0;
  for (uint32_t cp = 0; cp < kCaseTableSize; ++cp) {
    uint32_t u = unicode_upper_char(cp), l = unicode_lower_char(cp);
    // The comparison adds 1 for each character that changes. The totals differ by 8, so the two
    // tables are not exact inverses.
    upper_changes += u != cp;
    lower_changes += l != cp;
    EXPECT_EQ(utf8_len(u), utf8_len(cp)) << std::hex << cp;
    EXPECT_EQ(utf8_len(l), utf8_len(cp)) << std::hex << cp;
  }
  EXPECT_EQ(upper_changes, 430);
  EXPECT_EQ(lower_changes, 422);
}

struct TextCase {
  const char* in;
  const char* upper;
  const char* lower;
};

TEST(Utf8Case, TextsAreMappedInPlace) {
  // Literals are split after a hex escape where the next letter is a hex digit: written together,
  // \x9F and e would be read as one longer escape. In the row with \xC3\x41 the lead byte lacks
  // its continuation, so it stays and the A after it is mapped as a character of its own.
  const TextCase cases[] = {
      {"", "", ""},
      {"abc XYZ 09", "ABC XYZ 09", "abc xyz 09"},
      {"stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},                                                         // U+00DF keeps its form
      {"\xC3\xA0\xC3\xBF", "\xC3\x80\xC5\xB8", "\xC3\xA0\xC3\xBF"},  // à ÿ -> À Ÿ
      {"\xC7\x86\xC4\xB1", "\xC7\x84\xC4\xB1", "\xC7\x86\xC4\xB1"},  // U+01C6 U+0131
      {"\xCE\x91\xCE\x92\xCE\x93", "\xCE\x91\xCE\x92\xCE\x93", "\xCE\xB1\xCE\xB2\xCE\xB3"},
      {"\xC4\xB0", "\xC4\xB0", "\xC4\xB0"},                                      // U+0130
      {"\xD5\xA1\xE1\xB8\x81", "\xD4\xB1\xE1\xB8\x81", "\xD5\xA1\xE1\xB8\x81"},  // U+0561, U+1E01 untouched
      // Not UTF-8: the bad bytes stay, the characters around them are mapped.
      {"a\xC3", "A\xC3", "a\xC3"},
      {"\xC3\x41"
       "b",
       "\xC3\x41"
       "B",
       "\xC3\x61"
       "b"},
      {"\x80x\xFFy\xE0\x80\x80", "\x80X\xFFY\xE0\x80\x80", "\x80x\xFFy\xE0\x80\x80"},
      {"\xC0\xA1\xF4\x90\x80\x80q", "\xC0\xA1\xF4\x90\x80\x80Q", "\xC0\xA1\xF4\x90\x80\x80q"},
  };
  for (const TextCase& c : cases) {
    // Each direction gets its own copy, since the mapping overwrites the text.
    std::string u = c.in, l = c.in;
    EXPECT_EQ(utf8_upper(u.data()), u.data());
    EXPECT_EQ(u, c.upper);
    EXPECT_EQ(utf8_lower(l.data()), l.data());
    EXPECT_EQ(l, c.lower);
  }
  EXPECT_EQ(utf8_upper(nullptr), nullptr);
}

TEST(Utf8Case, CutOffSequenceAtTheEndReadsNothingBeyondIt) {
  // A lead byte as the last byte of an exactly sized heap block: the sanitizer
  // catches any read past the terminator.
  char* text = static_cast<char*>(std::malloc(3));
  // The third byte copied is the terminator. 0xE2 announces a three-byte sequence, so a decoder
  // that trusted it would read past the block.
  std::memcpy(text, "a\xE2", 3);
  utf8_upper(text);
  EXPECT_STREQ(text, "A\xE2");
  std::free(text);
}

// ---- Letters -------------------------------------------------------------------------

TEST(Letters, AlphabeticPropertyUpToFFFF) {
  // '@' and '[' are the neighbours of the A to Z range. 0x10041 and 0x20041 have 0x0041 in their
  // low 16 bits, so a lookup that cut the code point to 16 bits would wrongly answer as for 'A'.
  const struct {
    uint32_t cp;
    int letter;
  } cases[] = {
      {'A', 1},    {'Z', 1},    {'a', 1},     {'@', 0},     {'[', 0},     {0x0030, 0},  {0x00AA, 1},   {0x00B5, 1},
      {0x00D7, 0}, {0x00F7, 0}, {0x00C0, 1},  {0x01BA, 1},  {0x0345, 1},  {0x05B0, 1},  {0x0300, 0},   {0x4E00, 1},
      {0xFFDC, 1}, {0xFFDD, 0}, {0x10000, 0}, {0x10041, 0}, {0x1D400, 0}, {0x20041, 0}, {0x10FFFF, 0}, {0xFFFF, 0},
      // Unicode 6.1 letters are in; letters of later versions are not.
      {0x08A0, 1}, {0x08A1, 0}, {0x08A2, 1}, {0x0860, 0}, {0x1C80, 0},  {0xA7AE, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_is_alphabetic(c.cp), c.letter) << std::hex << c.cp;
}

TEST(Letters, TableIsTheAlphabeticPropertyOfUnicode61) {
  size_t n = 0;
  const CodeRange* r = unicode_letter_ranges(&n);
  // An assertion that ends the test, because the loops below index the table by n.
  ASSERT_EQ(n, 668u);
  uint32_t points = 0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_LE(r[i].first, r[i].last) << i;
    if (i > 0) {
      // Ranges must rise without overlapping; a binary search with compare_code_range relies on
      // that, and the point total would count shared characters twice.
      ASSERT_LT(r[i - 1].last, r[i].first) << i;
    }
    // Both ends belong to the range: 0x0041 to 0x005A gives 26 points.
    points += r[i].last - r[i].first + 1u;
  }
  EXPECT_EQ(points, 49347u);
  const CodeRange first[] = {{0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5},
                             {0x00BA, 0x00BA}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x01BA}};
  const CodeRange last[] = {{0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}};
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(r[i], first[i]) << i;
  for (size_t i = 0; i < std::size(last); ++i) EXPECT_EQ(r[n - std::size(last) + i], last[i]) << i;
  // A data line that holds a later letter is split around it, not merged.
  const CodeRange* split = std::find_if(r, r + n, [](const CodeRange& x) { return x.first == 0x08A0; });
  // Ends the test when the range is missing, as split would then point past the table and be read
  // below.
  ASSERT_NE(split, r + n);
  EXPECT_EQ(split[0], (CodeRange{0x08A0, 0x08A0}));
  EXPECT_EQ(split[1], (CodeRange{0x08A2, 0x08AC}));
}

// The key comes first and the range second, the argument order of a bsearch comparator. Both ends
// count as inside, so 0x100 and 0x1FF give 0.
TEST(Letters, RangeComparison) {
  CodeRange r{0x100, 0x1FF};
  const struct {
    uint16_t key;
    int result;
  } cases[] = {{0xFF, -1}, {0x100, 0}, {0x180, 0}, {0x1FF, 0}, {0x200, 1}};
  for (const auto& c : cases) EXPECT_EQ(compare_code_range(&c.key, &r), c.result) << c.key;
}

// ---- Logging pairs ---------------------------------------------------------------

std::vector<uint8_t> column_record() {  // type 0, one name sub-record "ID"
  // A type byte, a four-byte length of 5, then the sub-record: subtype 0, a two-byte length of 2
  // and the two letters.
  return {0, 0, 0, 0, 5, 0, 0, 2, 'I', 'D'};
}
// Builds a type 1 record with one sub-record. The record length covers the subtype, the two length
// bytes and the value: "ab" gives 5. Only the lowest length byte is filled in, so a value may have
// at most 252 characters.
std::vector<uint8_t> attribute(uint8_t subtype, const std::string& value) {
  std::vector<uint8_t> r = {
      1, 0, 0, 0, static_cast<uint8_t>(3 + value.size()), subtype, 0, static_cast<uint8_t>(value.size())};
  for (char ch : value) r.push_back(static_cast<uint8_t>(ch));
  return r;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> s;
  for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
  return s;
}

uint8_t* heap_grow(uint8_t* buffer, size_t length) { return static_cast<uint8_t*>(std::realloc(buffer, length)); }
// Stands for a reallocation that fails. It frees the old block, which realloc would keep, because
// the caller's pointer becomes null and nothing else could free it.
uint8_t* no_grow(uint8_t* buffer, size_t) {
  std::free(buffer);
  return nullptr;
}

// The caller frees the copy. The spare byte is left unset and is not part of the stream.
uint8_t* heap_copy(const std::vector<uint8_t>& v) {
  uint8_t* p = static_cast<uint8_t*>(std::malloc(v.size() + 1));
  std::memcpy(p, v.data(), v.size());
  return p;
}

TEST(LoggingPair, AppendWritesTheExactRecordAndReadsBack) {
  std::vector<uint8_t> base = cat({column_record(), attribute(22, "ab")});
  uint8_t* s = heap_copy(base);
  // The stream is passed by address because growing may move the block; s must be used afterwards
  // and not an older copy of the pointer.
  size_t n = schema_append_logging_pair(&s, base.size(), 0, 1, "orders", heap_grow);
  ASSERT_EQ(n, base.size() + 15);
  // The record length 10 is 3 bytes of sub-record header plus 7 of value. The value is the role
  // letter, M for role 1, followed by the name in upper case; with the five leading bytes that
  // makes the 15 added.
  const uint8_t expected[] = {1, 0, 0, 0, 10, 26, 0, 7, 'M', 'o', 'r', 'd', 'e', 'r', 's'};
  EXPECT_EQ(std::memcmp(s + base.size(), expected, sizeof expected), 0);
  EXPECT_EQ(schema_find_logging_pair(s, n), s + base.size());

  int role = -1;
  char name[32];
  EXPECT_EQ(schema_read_logging_pair(s, n, 0, &role, name, sizeof name), 6u);
  EXPECT_EQ(role, 1);
  EXPECT_STREQ(name, "ORDERS");
  // A small buffer gets what fits; the length is the stored one.
  char small[4];
  // The role pointer may be null. Four bytes hold three letters and the terminator, yet 6 is
  // returned, so a caller can tell that the name was cut.
  EXPECT_EQ(schema_read_logging_pair(s, n, 0, nullptr, small, sizeof small), 6u);
  EXPECT_STREQ(small, "ORD");

  // Appending again is refused and changes nothing.
  std::vector<uint8_t> before(s, s + n);
  EXPECT_EQ(schema_append_logging_pair(&s, n, 0, 0, "other", heap_grow), 0u);
  EXPECT_EQ(std::vector<uint8_t>(s, s + n), before);

  // Removing gives the stream back as it was.
  EXPECT_EQ(schema_remove_logging_pair(s, n, 0), base.size());
  EXPECT_EQ(std::vector<uint8_t>(s, s + base.size()), base);
  EXPECT_EQ(schema_remove_logging_pair(s, base.size(), 0), 0u);
  std::free(s);
}

TEST(LoggingPair, PartnerRoleAndRemovalFromTheMiddle) {
  std::vector<uint8_t> pair = {1, 0, 0, 0, 6, 26, 0, 3, 'L', 'x', 'y'};
  std::vector<uint8_t> tail = attribute(20, "e");
  std::vector<uint8_t> s = cat({column_record(), pair, tail});
  int role = -1;
  char name[8];
  EXPECT_EQ(schema_read_logging_pair(s.data(), s.size(), 0, &role, name, sizeof name), 2u);
  EXPECT_EQ(role, 0);
  EXPECT_STREQ(name, "XY");
  // Not found after its own offset.
  size_t after = column_record().size() + 1;
  // The start offset is 11 + 11 - 1 = 21, the first byte after the pair, so only the tail record
  // is searched. The name buffer must then come back empty and not keep "XY".
  EXPECT_EQ(schema_read_logging_pair(s.data(), s.size(), after + pair.size() - 1, &role, name, sizeof name), 0u);
  EXPECT_STREQ(name, "");
  // The tail moves down over the removed pair: 30 bytes less 11 leave 19, and only those are
  // compared.
  EXPECT_EQ(schema_remove_logging_pair(s.data(), s.size(), 0), s.size() - pair.size());
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 10 + static_cast<long>(tail.size())),
            cat({column_record(), tail}));
}

TEST(LoggingPair, DamagedStreamsAreNotReadPastTheirEnd) {
  // In the last row a type 0 record claims a length of 0xFFFFFFFF, with a well-formed pair behind
  // it. The length must neither wrap the offset nor let the search reach that pair.
  const std::vector<uint8_t> cases[] = {
      {1, 0, 0, 0, 200, 26, 0, 3, 'M', 'x', 'y'},  // record length runs past the end
      {1, 0, 0, 0, 6, 26, 0, 9, 'M', 'x', 'y'},    // value length runs past the record
      {1, 0, 0, 0, 6, 26, 0, 0, 'M', 'x', 'y'},    // no role byte counted
      {1, 0, 0, 0, 2, 26, 0},                      // record too short for a pair
      {0, 0, 0},                                   // header cut off
      {0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 6, 26, 0, 3, 'M', 'x', 'y'},
  };
  for (const auto& c : cases) {
    uint8_t* s = heap_copy(c);  // exact size plus one: overreads are caught
    // Filled beforehand, so the check shows that a failed read clears the buffer.
    char name[8] = "junk";
    EXPECT_EQ(schema_find_logging_pair(s, c.size()), nullptr);
    EXPECT_EQ(schema_read_logging_pair(s, c.size(), 0, nullptr, name, sizeof name), 0u);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(schema_remove_logging_pair(s, c.size(), 0), 0u);
    std::free(s);
  }
}

TEST(LoggingPair, AppendFailures) {
  std::vector<uint8_t> base = column_record();
  uint8_t* s = heap_copy(base);
  // An empty name is refused before the stream is touched.
  EXPECT_EQ(schema_append_logging_pair(&s, base.size(), 0, 1, "", heap_grow), 0u);
  EXPECT_EQ(std::vector<uint8_t>(s, s + base.size()), base);
  // A failed reallocation leaves the stream as the routine left it.
  EXPECT_EQ(schema_append_logging_pair(&s, base.size(), 0, 1, "t", no_grow), 0u);
  EXPECT_EQ(s, nullptr);
  // An empty stream grows from nothing.
  EXPECT_EQ(schema_append_logging_pair(&s, 0, 0, 0, "t", heap_grow), 10u);
  ASSERT_NE(s, nullptr);
  // Role 0 is stored as L, the first value byte after five bytes of record header and three of
  // sub-record header. With the one-letter name, that makes the 10 bytes returned.
  EXPECT_EQ(s[8], 'L');
  std::free(s);
}

// ---- $IPREFIX ---------------------------------------------------------------------------

TEST(Iprefix, FoundAfterOtherRecordsAndBounded) {
  std::vector<uint8_t> s = cat({column_record(), attribute(20, "edit"), attribute(22, "ab1c")});
  char buf[16];
  EXPECT_EQ(schema_read_iprefix(s.data(), s.size(), buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "AB1C");
  char small[3];
  // The result here is the number of characters written, 2, unlike schema_read_logging_pair, which
  // returns the stored length even when the name is cut.
  EXPECT_EQ(schema_read_iprefix(s.data(), s.size(), small, sizeof small), 2u);
  EXPECT_STREQ(small, "AB");
  EXPECT_EQ(schema_read_iprefix(s.data(), s.size(), small, 0), 0u);

  std::vector<uint8_t> none = cat({column_record(), attribute(20, "edit")});
  std::strcpy(buf, "junk");
  EXPECT_EQ(schema_read_iprefix(none.data(), none.size(), buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  // A prefix value longer than the stream is damage, not a prefix.
  std::vector<uint8_t> bad = {1, 0, 0, 0, 7, 22, 0, 50, 'a', 'b', 'c', 'd'};
  uint8_t* p = heap_copy(bad);
  EXPECT_EQ(schema_read_iprefix(p, bad.size(), buf, sizeof buf), 0u);
  std::free(p);
}

// ---- Numeric pictures ---------------------------------------------------------------

TEST(NumericPicture, PrecisionScaleSignAndRest) {
  // Both '#' and '0' count as digits, so "0#0.0" has precision 4 and scale 1. Leading spaces and
  // the sign count for neither. Parsing stops at the first character that does not fit, and left
  // is what remains from there: 1 for "##9", 2 for "## X".
  const struct {
    const char* text;
    int length;
    uint8_t precision, scale;
    bool is_unsigned;
    int left;
  } cases[] = {
      {"  -###.##", 9, 5, 2, false, 0}, {"##9", 3, 2, 0, true, 1},
      {"0#0.0", 5, 4, 1, true, 0},      {"-", 1, 0, 0, false, 0},
      {"", 0, 0, 0, true, 0},           {"   ", 3, 0, 0, true, 0},
      {"##.", 3, 2, 0, true, 0},        {"## X", 4, 2, 0, true, 2},
      {"#####", 2, 2, 0, true, 0},  // read only as far as the length
  };
  for (const auto& c : cases) {
    ColumnDesc col{};
    // Set to values that no row expects, so a parse that left a field unwritten would fail, even
    // for an empty picture.
    col.precision = 9;
    col.scale = 9;
    EXPECT_EQ(numeric_picture_parse(c.text, c.length, &col), c.left) << c.text;
    EXPECT_EQ(col.precision, c.precision) << c.text;
    EXPECT_EQ(col.scale, c.scale) << c.text;
    EXPECT_EQ((col.flags & kColumnFlagUnsigned) != 0, c.is_unsigned) << c.text;
  }
  std::string many(300, '#');
  ColumnDesc col{};
  EXPECT_EQ(numeric_picture_parse(many.data(), 300, &col), 0);
  // Precision stops at the largest value of its 8 bits; a plain count of 300 would wrap to 44.
  EXPECT_EQ(col.precision, 255);
}

// ---- Duplicate names ---------------------------------------------------------------

struct Definition {
  // Owns the records that def and the dr_next links point into. It is sized once in the
  // constructor and must not grow later, and a copied Definition would still point into the
  // original's records.
  std::vector<DictRecord> entries;
  TableDefinition def{};
  explicit Definition(const std::vector<std::string>& names) : entries(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      // Cuts a longer name to the width. A name that fills the width gets no terminator from
      // strncpy, so the comparison has to stop by count.
      std::strncpy(entries[i].dr_name, names[i].c_str(), kDictNameWidth);
      entries[i].dr_next = i + 1 < names.size() ? &entries[i + 1] : nullptr;
    }
    def.td_columns = names.empty() ? nullptr : &entries[0];
  }
};

TEST(DuplicateName, FindsNamesAlikeInTheirFirst20Characters) {
  // A name that is only the beginning of another is no duplicate, as "AB", "ABC" and "A" show.
  // With two duplicated names one is reported, and the last row expects C and not B.
  const struct {
    std::vector<std::string> names;
    int found;
    const char* name;
  } cases[] = {
      {{}, 0, ""},
      {{"A"}, 0, ""},
      {{"ID", "NAME", "$EDIT", "CODE"}, 0, ""},
      {{"ID", "NAME", "ID"}, 1, "ID"},
      {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "B", "ABCDEFGHIJKLMNOPQRST"}, 1, "ABCDEFGHIJKLMNOPQRST"},
      {{"AB", "ABC", "A"}, 0, ""},
      {{"id", "ID"}, 0, ""},  // bytes compare: case counts
      {{"A", "B", "B", "C", "C"}, 1, "C"},
  };
  for (const auto& c : cases) {
    Definition d(c.names);
    // One byte more than the name width, for the terminator of a full-width name.
    char out[kDictNameWidth + 1] = "";
    EXPECT_EQ(schema_duplicate_name(&d.def, out), c.found);
    if (c.found) {
      EXPECT_STREQ(out, c.name);
    }
  }
}

TEST(DuplicateName, LongDefinitionsAreCheckedWhole) {
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back("C" + std::to_string(i));
  Definition unique(names);
  char out[kDictNameWidth + 1];
  EXPECT_EQ(schema_duplicate_name(&unique.def, out), 0);
  // The added name repeats the last of the 1500, so both copies sit at the very end and a check
  // that stopped early would miss them.
  names.push_back("C1499");
  Definition dup(names);
  EXPECT_EQ(schema_duplicate_name(&dup.def, out), 1);
  EXPECT_STREQ(out, "C1499");
}

TEST(CompareName20, OrdersByBytesOverTwentyCharacters) {
  EXPECT_LT(compare_name20("A", "AB"), 0);
  EXPECT_GT(compare_name20("B", "AB"), 0);
  // The strings differ only in their 21st character, which is not compared.
  EXPECT_EQ(compare_name20("ABCDEFGHIJKLMNOPQRSTx", "ABCDEFGHIJKLMNOPQRSTy"), 0);
  // Bytes compare as unsigned: 0xC3 is 195 and sorts after 'Z' at 90, while as a signed char it
  // would be negative and sort before it.
  EXPECT_GT(compare_name20("\xC3", "Z"), 0);
}

}  // namespace
}  // namespace vorn
