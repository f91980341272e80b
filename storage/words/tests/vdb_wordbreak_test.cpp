// Breaking texts and rows into words: the built-in breaker's character rules,
// folding, width limits and filters; the ICU breaker, and the status a missing
// ICU library gives.

#include "storage/words/vdb_wordbreak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/syshelp.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"
#include "storage/words/tests/ws_test_desc.h"
#include "storage/words/vdb_icu.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::list_words;
using test::TestDesc;

// One row of the table test: the breaker's settings (width, min_length, flags, extra, include,
// exclude), the text with the numeric and mode arguments of its scan, and the words that must come
// out.
struct TextCase {
  const char* name;
  const char* text;
  // The width counts characters, but a word also ends at 16 bytes. At width 16, ten two-byte
  // letters therefore give a word of eight.
  uint32_t width, min_length, flags;
  const char* extra;
  std::vector<const char*> include, exclude;
  // A nonzero numeric marks the text as a number's. "12.50" then yields 12.50 and, after the
  // point, 50, although 50 is shorter than the minimum of 3.
  int numeric, mode;
  std::vector<std::string> words;  // sorted descending, duplicates dropped
};

// Runs one text through a scan of its own. The list is sorted before it is read, which gives the
// descending order the expected words are written in, and the words are copied into strings before
// word_scan_release gives the list up. No record belongs to the text, so the scan starts with a
// null row. status may be null when a caller looks at the words alone.
std::vector<std::string> break_text(TestDesc& td, const char* text, int numeric, int mode, StatusCode* status) {
  WordScan scan;
  word_scan_init(&scan, &td.d, nullptr);
  scan.mode = mode;
  WordStatusArea area{};
  words_of_text(&scan, text, std::strlen(text), numeric, 0, &area);
  word_list_sort(&scan, 0);
  std::vector<std::string> out = list_words(scan);
  word_scan_release(&scan);
  if (status != nullptr) *status = area.status;
  return out;
}

// U+6F22 U+5B57 U+8A9E: three wide characters.
#define WIDE_X "\xE6\xBC\xA2"
// Like the other two, three bytes in UTF-8: the three characters together take 9 bytes and stay
// within a word's 16.
#define WIDE_Y "\xE5\xAD\x97"
#define WIDE_Z "\xE8\xAA\x9E"

// Two cases traced. At width 8 "World-Wide" is cut to WORLD-WI, and the restart after the dash
// adds WIDE; with a minimum of 3 WEB stays, with 4 it goes. "abc123def456" gives ABC123DE from its
// first eight characters and 123 as a digit run inside them, while 456 lies behind the cut and
// gives nothing.
TEST(WordBreak, TextsBreakFoldAndFilterAsTheRulesSay) {
  const std::vector<TextCase> cases = {
      {"dash restarts after the dash; cut at W",
       "Hello, World-Wide web",
       8,
       3,
       0,
       "",
       {},
       {},
       0,
       0,
       {"WORLD-WI", "WIDE", "WEB", "HELLO"}},
      {"short words fall under the minimum",
       "Hello, World-Wide web",
       8,
       4,
       0,
       "",
       {},
       {},
       0,
       0,
       {"WORLD-WI", "WIDE", "HELLO"}},
      {"numbers ignore the minimum, restart after the point", "1.5", 8, 3, 0, "", {}, {}, 0, 0, {"5", "1.5"}},
      {"digit runs of a mixed word; the cut part is lost",
       "abc123def456",
       8,
       3,
       0,
       "",
       {},
       {},
       0,
       0,
       {"ABC123DE", "123"}},
      {"mixed case folds to upper case", "MiXeD cAsE", 16, 3, 0, "", {}, {}, 0, 0, {"MIXED", "CASE"}},
      {"accented letters fold and stay letters",
       "caf\xC3\xA9 \xC3\xB6konomie",
       16,
       3,
       0,
       "",
       {},
       {},
       0,
       0,
       {"\xC3\x96KONOMIE", "CAF\xC3\x89"}},
      {"width limit in characters", "internationalization", 8, 3, 0, "", {}, {}, 0, 0, {"INTERNAT"}},
      {"width limit of 16 bytes",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       16,
       3,
       0,
       "",
       {},
       {},
       0,
       0,
       {"\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89"}},
      {"excluded words are dropped", "the cat and THE dog", 16, 3, 0, "", {}, {"THE", "AND"}, 0, 0, {"DOG", "CAT"}},
      {"included short words are kept", "a cat", 16, 3, 0, "", {"A"}, {}, 0, 0, {"CAT", "A"}},
      {"extra characters join words", "foo_bar baz", 16, 3, 0, "_", {}, {}, 0, 0, {"FOO_BAR", "BAZ"}},
      {"without them they separate", "foo_bar baz", 16, 3, 0, "", {}, {}, 0, 0, {"FOO", "BAZ", "BAR"}},
      {"wide text in overlapping pieces",
       WIDE_X WIDE_Y WIDE_Z,
       16,
       3,
       0,
       "",
       {},
       {},
       0,
       0,
       {WIDE_X WIDE_Y WIDE_Z, WIDE_Y WIDE_Z}},
      {"wide characters alone with flag bit 0",
       WIDE_X WIDE_Y WIDE_Z,
       16,
       3,
       kWsFlagWideAlone,
       "",
       {},
       {},
       0,
       0,
       {WIDE_Z, WIDE_X, WIDE_Y}},
      {"one wide character needs the include list", WIDE_X, 16, 3, 0, "", {}, {}, 0, 0, {}},
      {"one wide character in the include list", WIDE_X, 16, 3, 0, "", {WIDE_X}, {}, 0, 0, {WIDE_X}},
      {"numeric text keeps every number", "12.50", 16, 3, 0, "", {}, {}, 1, 0, {"50", "12.50"}},
      {"a query keeps its one short word", "an", 16, 3, 0, "", {}, {}, 0, kScanModeQuery, {"AN"}},
      {"a query drops short words beside long ones", "an apple", 16, 3, 0, "", {}, {}, 0, kScanModeQuery, {"APPLE"}},
      {"a query does not restart after a dash", "world-wide", 16, 3, 0, "", {}, {}, 0, kScanModeQuery, {"WORLD-WIDE"}},
      {"separators only give nothing", " ,;: !! ", 16, 3, 0, "", {}, {}, 0, 0, {}},
  };
  for (const TextCase& c : cases) {
    TestDesc td(c.width, c.min_length, c.flags, c.extra);
    // The lists take words in their folded form, because filtering compares folded words: the one
    // entry THE drops both "the" and "THE".
    for (const char* w : c.include) td.include(w);
    for (const char* w : c.exclude) td.exclude(w);
    // Preset to 1 so that the check below rests on the status break_text stores.
    StatusCode status = 1;
    EXPECT_EQ(break_text(td, c.text, c.numeric, c.mode, &status), c.words) << c.name;
    EXPECT_EQ(status, kStatusOk) << c.name;
  }
}

TEST(WordBreak, ReplaceListReplacesBeforeFolding) {
  TestDesc td(16, 3);
  const char* pairs[] = {"\xC3\x9F", "SS"};  // sharp s
  // The array alternates the text to find and its replacement; the 1 counts pairs, not strings.
  ASSERT_GE(replace_table_build(pairs, 1, &td.d), 0);
  // The literal is split before the e because e is a hex digit and would otherwise be read as part
  // of the \x9F escape.
  EXPECT_EQ(break_text(td,
                       "stra\xC3\x9F"
                       "e",
                       0, 0, nullptr),
            std::vector<std::string>{"STRASSE"});
}

// Two different limits are met here. The first case runs out of characters: 7 + 2 is more than 8.
// The second has room for a sixteenth character but runs out of bytes: 15 + 2 is more than 16.
TEST(WordBreak, WhatDoesNotFitInTheRoomLeftIsPassedOverAndTheWordGoesOn) {
  struct Case {
    const char* what;
    uint32_t width;
    const char* text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      // Seven characters and room for one: SS does not fit, H does.
      {"a replacement beyond the width", 8, "abcdefg\xC3\x9F" "h", {"ABCDEFGH"}},
      // Fifteen bytes and room for one: the two bytes of E acute do not fit, B does.
      {"a character beyond the 16 bytes", 16, "aaaaaaaaaaaaaaa\xC3\xA9" "b", {"AAAAAAAAAAAAAAAB"}},
  };
  for (const Case& c : cases) {
    TestDesc td(c.width, 3);
    const char* pairs[] = {"\xC3\x9F", "SS"};  // sharp s
    ASSERT_GE(replace_table_build(pairs, 1, &td.d), 0);
    EXPECT_EQ(break_text(td, c.text, 0, 0, nullptr), c.words) << c.what;
  }
}

TEST(WordBreak, ColumnBlindSortDropsPrefixesButTagsKeepColumnsApart) {
  TestDesc td(16, 2);
  WordScan scan;
  word_scan_init(&scan, &td.d, nullptr);
  // Holds both a duplicate and a prefix: the second ABC and AB must each disappear for a single
  // ABC to remain.
  for (const char* w : {"ABC", "AB", "ABC"}) word_list_push(&scan, w, std::strlen(w), 0);
  word_list_sort(&scan, 1);
  EXPECT_EQ(list_words(scan), std::vector<std::string>{"ABC"});
  // Empties the list but leaves the scan usable, so the second half sorts just its own two
  // entries.
  word_list_free(&scan);
  word_list_push(&scan, "ABC", 3, 0);
  word_list_push(&scan, "ABC", 3, 1);
  word_list_sort(&scan, 0);
  EXPECT_EQ(scan.list.count, 2u);
  EXPECT_EQ(scan.list.head->tag, 1);  // equal words: descending tags
  word_scan_release(&scan);
}

// A handle with one NUMBER(5,2), one INTEGER and one CHAR column and an
// exclusion byte at record position 20.
struct RowTable {
  VdbTable t{};
  ColumnDesc cols[3]{};
  uint8_t exclusion = 'X';
  RowTable() {
    // The fourth and fifth values are a column's offset and length, with offsets counted from 0:
    // the three columns take bytes 0 to 4, 5 to 8 and 9 to 18.
    cols[0] = ColumnDesc{0, 0, 1, 0, 5, 0, 0, 0, kColumnNumber, 5, 2, 0};
    cols[1] = ColumnDesc{0, 0, 1, 5, 4, 0, 0, 0, kColumnInteger, 0, 0, kColumnFlagBinary};
    cols[2] = ColumnDesc{0, 0, 1, 9, 10, 0, 0, 0, kColumnChar, 0, 0, 0};
    // The handle points into this same object, here and for exclusion_values, so a copied RowTable
    // would still refer to the original's members.
    t.columns = cols;
    t.column_count = 3;
    t.record_length = 24;
    // Counted from 1, unlike the column offsets: position 20 is row[19], just behind the text
    // column.
    t.exclusion_column = 20;
    t.exclusion_values = &exclusion;
    t.exclusion_count = 1;
  }
  // The row is handed over with word_scan_init, and words_of_row takes its texts from there. There
  // is no sort call as in break_text, yet the words are expected in descending order.
  std::vector<std::string> words(TestDesc& td, const uint8_t* row) {
    WordScan scan;
    word_scan_init(&scan, &td.d, row);
    EXPECT_EQ(words_of_row(&t, &scan), kStatusOk);
    std::vector<std::string> out = list_words(scan);
    word_scan_release(&scan);
    return out;
  }
};

TEST(WordBreak, RowsGiveTheWordsOfTheirNumberAndTextColumnsUnlessExcluded) {
  RowTable rt;
  TestDesc td(16, 3);
  td.d.column_count = 3;
  // Column numbers count from 1, so 1 to 3 stand for cols[0] to cols[2].
  td.d.columns[0] = 1;
  td.d.columns[1] = 2;
  td.d.columns[2] = 3;
  uint8_t row[24];
  // Spaces pad the text column behind "Zebra" and also leave the exclusion byte different from
  // 'X', so the first check sees a row that is not excluded.
  std::memset(row, ' ', sizeof row);
  ASSERT_EQ(field_encode_number(row, &rt.cols[0], -12.5), 0);
  ASSERT_EQ(field_put_binary(row, &rt.cols[1], 40213), 0);
  std::memcpy(row + 9, "Zebra", 5);
  // -12.5 is formatted " 12.50": 12.50 and, after the point, 50 (column-blind
  // sorting keeps 50: it is no prefix of another word).
  EXPECT_EQ(rt.words(td, row), (std::vector<std::string>{"ZEBRA", "50", "40213", "12.50"}));
  // Sets the exclusion byte to the listed value; one match suppresses the words of all three
  // columns.
  row[19] = 'X';
  EXPECT_TRUE(rt.words(td, row).empty());
  rt.t.exclusion_column = 0;  // no exclusion column: always its words
  // The row still carries its 'X', so the four words show that position 0 switches the check off
  // whatever the record holds.
  EXPECT_EQ(rt.words(td, row).size(), 4u);
  rt.t.exclusion_values = nullptr;
}

TEST(WordBreak, NodeThatCannotBeHadFailsTheText) {
  TestDesc td(16, 3);
  WordScan scan;
  word_scan_init(&scan, &td.d, nullptr);
  // Static because the hook is a plain function pointer: its lambda can capture nothing, but it
  // may use a static local.
  static int allowed;
  // Assigned here and not in the declaration, since a static is initialised once and the hook uses
  // the count up; a repeated run in the same process needs it set again.
  allowed = 1;
  heap_set_hooks(
      [](size_t n) -> void* {
        // Nodes are recognised by their size, and the count moves for such requests alone. The
        // first finds 1 and succeeds, leaving 0; the second finds 0 and gets null, so the text
        // fails after it has already stored a word.
        if (n == sizeof(WordNode) && allowed-- <= 0) return nullptr;
        return std::malloc(n);
      },
      &std::realloc, &std::free);
  WordStatusArea area{};
  words_of_text(&scan, "alpha beta gamma", 16, 0, 0, &area);
  // The normal hooks return before the checks and the release, so the failure stays confined to
  // the one call. The node obtained under the test hook came from malloc too and can be freed as
  // usual.
  heap_set_hooks(&std::malloc, &std::realloc, &std::free);
  EXPECT_EQ(area.status, kWsStatusNodeMemory);
  word_scan_release(&scan);
}

// ---- ICU ---------------------------------------------------------------------------------

constexpr int kIcuVersion = 72;

TEST(WordBreakIcu, IcuBreaksAndCaseFoldsWords) {
  TestDesc td(16, 3);
  // Setting the version sends the same call through ICU. The results differ from the built-in
  // breaker's: words fold to lower case, and "World-Wide" gives two words with no joined form.
  td.d.icu_version = kIcuVersion;
  StatusCode status = 1;
  EXPECT_EQ(break_text(td, "Hello, World-Wide web 2024", 0, 0, &status),
            (std::vector<std::string>{"world", "wide", "web", "hello", "2024"}));
  EXPECT_EQ(status, kStatusOk);
}

TEST(WordBreakIcu, OnlyTheFirst32UnitsAreBroken) {
  TestDesc td(16, 3);
  td.d.icu_version = kIcuVersion;
  // 40 characters: the word "last" begins at unit 35.
  const char* text = "alpha bravo charlie delta echo foxtrot last";
  const std::vector<std::string> words = break_text(td, text, 0, 0, nullptr);
  EXPECT_EQ(std::count(words.begin(), words.end(), "last"), 0);
  // Counting from 0, "echo" covers units 26 to 29 and lies wholly inside the first 32. "foxtrot"
  // starts at 31 and straddles the limit, so it is left unchecked.
  EXPECT_EQ(std::count(words.begin(), words.end(), "echo"), 1);
}

TEST(WordBreakIcu, EachTextOfARowIsBrokenOnItsOwn) {
  TestDesc td(16, 3);
  td.d.icu_version = kIcuVersion;
  WordScan scan;
  word_scan_init(&scan, &td.d, nullptr);
  WordStatusArea area{};
  words_of_text(&scan, "first text", 10, 0, 0, &area);
  // Adds to the list the first call filled, under tag 1 instead of 0. The column-blind sort then
  // orders the words of both texts together.
  words_of_text(&scan, "other words", 11, 0, 1, &area);
  word_list_sort(&scan, 1);
  EXPECT_EQ(list_words(scan), (std::vector<std::string>{"words", "text", "other", "first"}));
  word_scan_release(&scan);
}

TEST(WordBreakIcu, AWordLongerThan16BytesIsCutAtItsLastWholeCharacter) {
  TestDesc td(16, 3);
  td.d.icu_version = kIcuVersion;
  // One byte and eight two-byte letters: 17 bytes, of which 15 are whole
  // characters within the word's 16.
  const char* text = "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  WordScan scan;
  word_scan_init(&scan, &td.d, nullptr);
  WordStatusArea area{};
  words_of_text(&scan, text, std::strlen(text), 0, 0, &area);
  ASSERT_EQ(area.status, kStatusOk);
  ASSERT_EQ(scan.list.count, 1u);
  // The a and seven letters make 1 + 7 * 2 = 15 bytes. The eighth letter would end at 17, and a
  // cut at 16 would leave half of it.
  EXPECT_EQ(scan.list.head->length, 15u);
  // The word is read as a C string, so this also fails unless a terminator follows the fifteenth
  // byte.
  EXPECT_EQ(std::string(scan.list.head->word), std::string(text, 15));
  word_scan_release(&scan);
}

// In a fresh process (the binding is process-wide): the library is asked of
// the product's own installation first, under the product's key.
std::string g_product_asked;
VORN_TEST_CHILD(icu_product_key) {
  TestDesc td(16, 3);
  td.d.icu_version = kIcuVersion;
  // The loader notes what it was asked for and returns null, so the search goes on to the library
  // pattern. That names nothing installed either, hence the expected kIcuStatusLoad. The note is a
  // global because the lambda cannot capture.
  dll_product_loader_set([](const char* key, const char* file) -> void* {
    g_product_asked = std::string(key != nullptr ? key : "") + "/" + file;
    return nullptr;
  });
  icu_set_library_pattern("libicuuc-not-installed.so.%d");
  StatusCode s = 0;
  break_text(td, "some words", 0, 0, &s);
  return s == kIcuStatusLoad && g_product_asked == "5B3B4F55-05BC-4D46-859E-8A8061648B33/icuuc72.dll" ? 0 : 1;
}

TEST(WordBreakIcu, TheLibraryIsFirstAskedOfTheProductsInstallation) {
  EXPECT_EQ(test::spawn_child("icu_product_key").wait(), 0);
}

// In a fresh process (the binding is process-wide): a library that does not
// exist gives kIcuStatusLoad each time and is tried again; a library without
// the entries gives kIcuStatusEntry for good.
VORN_TEST_CHILD(icu_missing) {
  TestDesc td(16, 3);
  td.d.icu_version = kIcuVersion;
  icu_set_library_pattern("libicuuc-not-installed.so.%d");
  StatusCode s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  const bool empty1 = break_text(td, "some words", 0, 0, &s1).empty();
  const bool empty2 = break_text(td, "some words", 0, 0, &s2).empty();
  // This library can be loaded but has none of ICU's entries, which moves the failure from
  // kIcuStatusLoad to kIcuStatusEntry.
  icu_set_library_pattern(args.at(0).c_str());
  const bool empty3 = break_text(td, "some words", 0, 0, &s3).empty();
  // Null brings back the default pattern, with which icu_retry succeeds. Here the status must stay
  // kIcuStatusEntry, because the failed binding is kept for the life of the process.
  icu_set_library_pattern(nullptr);
  const bool empty4 = break_text(td, "some words", 0, 0, &s4).empty();
  // The lists must be empty as well: when ICU fails, the text is not passed to the built-in
  // breaker instead.
  const bool ok = empty1 && empty2 && s1 == kIcuStatusLoad && s2 == kIcuStatusLoad && empty3 && s3 == kIcuStatusEntry &&
                  empty4 && s4 == kIcuStatusEntry;
  return ok ? 0 : 1;
}

// The counterpart of icu_missing: a failed load is not remembered, so once the default pattern is
// back the same process binds ICU and gets both words. s1 and s2 start from values other than
// those expected of them.
VORN_TEST_CHILD(icu_retry) {
  TestDesc td(16, 3);
  td.d.icu_version = kIcuVersion;
  icu_set_library_pattern("libicuuc-not-installed.so.%d");
  StatusCode s1 = 0, s2 = 1;
  break_text(td, "some words", 0, 0, &s1);
  icu_set_library_pattern(nullptr);
  const std::vector<std::string> words = break_text(td, "some words", 0, 0, &s2);
  return s1 == kIcuStatusLoad && s2 == kStatusOk && words.size() == 2 ? 0 : 1;
}

TEST(WordBreakIcu, MissingLibraryGivesAStatusAndIsTriedAgain) { EXPECT_EQ(test::spawn_child("icu_retry").wait(), 0); }

TEST(WordBreakIcu, LibraryWithoutTheEntriesGivesAStatusForGood) {
  // A system library that is no ICU library.
  EXPECT_EQ(test::spawn_child("icu_missing", {"libz.so.1"}).wait(), 0);
}

}  // namespace
}  // namespace vorn
