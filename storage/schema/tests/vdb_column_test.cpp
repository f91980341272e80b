// Column descriptors: array growth with self-relative strings, copies, the
// name hash and lookups, byte-range lookups and key parts, type texts and
// blank fill.

#include "storage/schema/vdb_column.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/base/heap.h"

namespace vorn {
namespace {

// ---- A heap whose reallocation the tests steer ---------------------------------
// Every block is made with spare room; a reallocation stays in place while it
// fits unless the mode says move, and fails in fail mode.
enum class Realloc { kInPlace, kMove, kFail };
// A test sets this just before the call it steers and puts it back to kInPlace right after. A mode
// left behind would also steer the reallocations of the checks and tests that follow.
Realloc g_mode = Realloc::kInPlace;
// Maps each live block to its capacity, not to the size asked for. The map is made on first use
// and never deleted, so a block freed during static destruction still finds it.
std::map<void*, size_t>& sizes() {
  static auto* m = new std::map<void*, size_t>;
  return *m;
}
void* test_alloc(size_t size) {
  // The floor of 1024 bytes is the spare room that lets a small array grow without moving. A
  // request for 200 bytes gets 1024, so a later reallocation to 900 can return the same pointer.
  size_t cap = size < 1024 ? 1024 : size;
  void* p = std::malloc(cap);
  if (p != nullptr) sizes()[p] = cap;
  return p;
}
void test_free(void* p) {
  sizes().erase(p);
  std::free(p);
}
void* test_realloc(void* p, size_t size) {
  // A null block is a first allocation and is served before the mode is looked at, so kFail cannot
  // make the first array fail, only a later growth.
  if (p == nullptr) return test_alloc(size);
  if (g_mode == Realloc::kFail) return nullptr;
  size_t cap = sizes()[p];
  if (g_mode == Realloc::kInPlace && size <= cap) return p;
  void* q = test_alloc(size);
  if (q == nullptr) return nullptr;
  // The copy takes the smaller of the old capacity and the new size, so it neither reads past the
  // old block nor writes past the new one. The size first asked for is not recorded, so spare
  // bytes are copied along.
  std::memcpy(q, p, cap < size ? cap : size);
  // The old block goes only after the copy, and the new one was allocated while it still existed.
  // A move therefore always yields a different address, which the growth test relies on.
  test_free(p);
  return q;
}
// The initializer runs during static initialization, so the hooks are in place before a test
// allocates. A block made by another allocator would have no entry in sizes().
const bool g_hooks = [] {
  heap_set_hooks(test_alloc, test_realloc, test_free);
  return true;
}();

// A handle holding only a column dictionary; frees it when done.
struct Cols {
  // Zero-initialized, so the first colmeta_grow starts from a null array and a count of 0.
  VdbTable t{};
  explicit Cols(std::vector<std::tuple<const char*, int, int, uint8_t>> cols, const char* prefix = nullptr,
                bool hashed = false) {
    // colmeta_grow takes the number of columns to add and leaves column_count alone. All the room
    // is made at once, so the loop below can fill the slots without the array moving under it.
    EXPECT_EQ(colmeta_grow(&t, static_cast<int>(cols.size())), kStatusOk);
    if (prefix != nullptr) t.name_prefix = heap_strdup(prefix);
    // The hash has to be set up before the loop, which enters each column as soon as it is named.
    if (hashed) column_hash_init(&t);
    for (auto& [name, pos, len, type] : cols) {
      ColumnDesc* c = &t.columns[t.column_count++];
      // A single element, because column_find_range skips array columns. Tests that want an array
      // raise this afterwards.
      c->occurs = 1;
      c->position = static_cast<uint16_t>(pos);
      c->length = static_cast<int16_t>(len);
      c->type = type;
      c->flags = kColumnFlagDescribed;
      // Name and title are held relative to the descriptor itself, so they are set on the final
      // array slot and not on a temporary that is then assigned.
      column_set_name(c, name);
      column_set_title(c, name);
      if (hashed) column_hash_add(&t, c, prefix != nullptr ? static_cast<int>(std::strlen(prefix)) : 0);
    }
  }
  // The columns go first, while the array that locates their strings is still there. The prefix
  // and the index key lists are separate allocations of the handle and are released on their own.
  ~Cols() {
    columns_free(&t);
    heap_free(t.name_prefix);
    index_keys_free(&t);
  }
};

// ---- Array growth ---------------------------------------------------------------------
TEST(ColumnArray, GrowthKeepsNamesReadableWhetherTheArrayMovesOrNot) {
  for (Realloc mode : {Realloc::kInPlace, Realloc::kMove}) {
    SCOPED_TRACE(mode == Realloc::kMove ? "move" : "in place");
    Cols c({{"ALPHA", 0, 4, kColumnChar}, {"BETA", 4, 2, kColumnInteger}});
    ColumnDesc* before = c.t.columns;
    // The raw stored value is a distance from the descriptor to its text. It stays the same when
    // the array stays, but must be adjusted when the array moves, since the text itself does not
    // move along.
    int64_t name0 = c.t.columns[0].name;
    g_mode = mode;
    ASSERT_EQ(colmeta_grow(&c.t, 3), kStatusOk);
    g_mode = Realloc::kInPlace;
    EXPECT_EQ(c.t.column_count, 2);
    if (mode == Realloc::kMove) {
      EXPECT_NE(c.t.columns, before);
    } else {
      EXPECT_EQ(c.t.columns, before);
      EXPECT_EQ(c.t.columns[0].name, name0);
    }
    EXPECT_STREQ(column_name(&c.t.columns[0]), "ALPHA");
    EXPECT_STREQ(column_title(&c.t.columns[1]), "BETA");
    // Two columns grown by 3 give slots 2 to 4 as new room. The test heap does not clear memory,
    // so zeros here have to come from colmeta_grow.
    for (int i = 2; i < 5; ++i) {
      ColumnDesc zero{};
      EXPECT_EQ(std::memcmp(&c.t.columns[i], &zero, sizeof zero), 0) << i;
    }
  }
}

TEST(ColumnArray, FailedGrowthReportsOutOfMemoryAndKeepsTheArray) {
  Cols c({{"A", 0, 1, kColumnChar}});
  ColumnDesc* before = c.t.columns;
  // The array already exists, so this growth is a true reallocation and meets the failing mode. A
  // null result must not overwrite the handle's pointer, or the old columns would be lost.
  g_mode = Realloc::kFail;
  EXPECT_EQ(colmeta_grow(&c.t, 1), 0x400F0024u);
  g_mode = Realloc::kInPlace;
  EXPECT_EQ(c.t.columns, before);
  EXPECT_STREQ(column_name(&c.t.columns[0]), "A");
  // The heap works again here, so these refusals come from the count check. With one column
  // present, adding 65535 would give 65536, one more than the limit.
  EXPECT_EQ(colmeta_grow(&c.t, -1), 0x400F0024u);
  EXPECT_EQ(colmeta_grow(&c.t, 0xFFFF), 0x400F0024u);  // beyond 65535 columns
}

TEST(ColumnArray, RowidAndPlaceholderColumns) {
  Cols c({{"A", 0, 10, kColumnChar}});
  // The row id is placed right behind the record, so its position is this length: 10.
  c.t.record_length = 10;
  // The slot for the row id is made here beforehand, whereas colmeta_add_unknown further down
  // grows the array itself.
  ASSERT_EQ(colmeta_grow(&c.t, 1), kStatusOk);
  colmeta_add_rowid(&c.t, kColumnHex, 6);
  ASSERT_EQ(c.t.column_count, 2);
  // This reference points into the array and is good only until the next growth, so every check on
  // it comes before the placeholder is added.
  const ColumnDesc& r = c.t.columns[1];
  EXPECT_TRUE(c.t.column_flags & kColumnsRowidAdded);
  EXPECT_EQ(r.type, kColumnHex);
  EXPECT_EQ(r.length, 6);
  EXPECT_EQ(r.position, 10);
  EXPECT_STREQ(column_name(&r), "ROWID");
  EXPECT_STREQ(column_title(&r), "ROWID");
  EXPECT_NE(column_name(&r), column_title(&r));  // two separate copies

  // The byte position counts from 1 while the stored one counts from 0, so 21 becomes 20. The last
  // argument is the new column's number, 3, and the name carries its index from 0, hence
  // _UNKNOWN2.
  ColumnDesc* u = colmeta_add_unknown(&c.t, 21, 7, c.t.column_count + 1);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(c.t.column_count, 3);
  EXPECT_EQ(u->position, 20);
  EXPECT_EQ(u->alt_position, 20);
  EXPECT_EQ(u->length, 7);
  EXPECT_EQ(u->alt_length, 7);
  EXPECT_EQ(u->type, kColumnChar);
  EXPECT_STREQ(column_name(u), "_UNKNOWN2");
  EXPECT_STREQ(column_name(&c.t.columns[0]), "A");  // still readable after the growth

  g_mode = Realloc::kFail;
  // The growth inside fails, so the caller gets null, and the count checked below stays at 3 with
  // no half-made column.
  EXPECT_EQ(colmeta_add_unknown(&c.t, 30, 1, c.t.column_count + 1), nullptr);
  g_mode = Realloc::kInPlace;
  EXPECT_EQ(c.t.column_count, 3);
}

TEST(ColumnArray, FreeingABorrowedArrayFreesNothingButEmptiesTheHandle) {
  Cols owner({{"A", 0, 1, kColumnChar}, {"B", 1, 1, kColumnChar}});
  VdbTable borrower{};
  borrower.columns = owner.t.columns;
  borrower.column_count = owner.t.column_count;
  // The borrowed flag makes columns_free drop the pointer without releasing what it points at; the
  // fixture's destructor still has to free the array once. The hash flag is set as well to show
  // that no flag survives.
  borrower.column_flags = kColumnsBorrowed | kColumnsHashActive;
  EXPECT_EQ(columns_free(&borrower), kStatusOk);
  EXPECT_EQ(borrower.columns, nullptr);
  EXPECT_EQ(borrower.column_count, 0);
  EXPECT_EQ(borrower.column_flags, 0);
  EXPECT_STREQ(column_name(&owner.t.columns[1]), "B");  // the owner's strings live on
}

TEST(ColumnArray, CopyGivesTheDestinationItsOwnStrings) {
  Cols c({{"NAME", 3, 8, kColumnChar}});
  ColumnDesc dst{};
  // Gives the destination a string of its own beforehand, so the copy has an old name to replace
  // and not just an empty slot to fill.
  column_set_name(&dst, "OLD");
  column_copy(&dst, &c.t.columns[0]);
  EXPECT_STREQ(column_name(&dst), "NAME");
  // A plain structure assignment would carry over a distance measured from the source's address,
  // which leads elsewhere when read from the destination. Each descriptor therefore needs its own
  // text and its own distance.
  EXPECT_NE(column_name(&dst), column_name(&c.t.columns[0]));
  EXPECT_EQ(dst.position, 3);
  EXPECT_EQ(dst.length, 8);
  column_copy(&dst, &dst);  // onto itself: nothing freed
  EXPECT_STREQ(column_name(&dst), "NAME");
  // An absent string stays absent.
  ColumnDesc none{};
  column_copy(&dst, &none);
  // 0 is the stored form of an absent string. It must stay 0 and not become the distance to an
  // empty text.
  EXPECT_EQ(dst.name, 0);
  EXPECT_EQ(dst.title, 0);
  column_set_name(&dst, nullptr);
  column_set_title(&dst, nullptr);
}

// ---- Name hash and lookups ----------------------------------------------------------------
TEST(ColumnHash, FollowsTheShiftAndAddRecurrenceThroughTheUpperCaseMap) {
  // h = upper(c) + (h >> 29) + 8h: "AB" = 66 + 0 + 8 * 65 = 586; 586 mod 61 = 37.
  EXPECT_EQ(column_name_hash("AB", 61), 37);
  EXPECT_EQ(column_name_hash("ab", 61), 37);
  EXPECT_EQ(column_name_hash("", 61), 0);
  // Long names wrap at 32 bits and carry the top bits back in.
  uint32_t h = 0;
  // Multiplying by 8 pushes the top three bits out and h >> 29 adds them back at the bottom, so
  // each step rotates h left by 3 and adds the character. The unsigned type makes the wrap well
  // defined.
  for (const char* p = "CUSTOMER_ACCOUNT_NUMBER_LONG"; *p; ++p) h = static_cast<uint32_t>(*p) + (h >> 29) + h * 8;
  // The top bit is masked off before the remainder is taken. The lower-case spelling is hashed
  // against a value computed from the upper-case one, so the case mapping is tested on the same
  // line.
  EXPECT_EQ(column_name_hash("customer_account_number_long", 61), (h & 0x7FFFFFFF) % 61);
}

TEST(ColumnFind, ByNameCaseBlindWithAndWithoutPrefix) {
  // The table runs once over the linear search and once over the hash chains, as both must give
  // the same answer for every spelling.
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "hashed" : "linear");
    // The third column is named exactly like the prefix, so nothing is left of it once the prefix
    // is skipped.
    Cols c({{"ABCNAME", 0, 10, kColumnChar}, {"ABCCITY", 10, 10, kColumnChar}, {"ABC", 20, 1, kColumnChar}}, "ABC",
           hashed);
    struct Case {
      const char* sought;
      int want;  // column index, -1 none
    } cases[] = {
        {"ABCNAME", 0}, {"abcname", 0},    {"Name", 0}, {"CITY", 1},
        {"abcCity", 1}, {"ABC", -1},  // equal to the prefix: not stripped, and no column is "ABC" past the prefix
        {"STREET", -1}, {"ABCSTREET", -1},
    };
    for (const Case& k : cases) {
      ColumnDesc* got = column_find(&c.t, k.sought);
      EXPECT_EQ(got, k.want < 0 ? nullptr : &c.t.columns[k.want]) << k.sought;
    }
  }
}

// A row id column added after the names were hashed (a handle whose columns
// were loaded at its open, asked again with the row id) is found by name, as
// the row-id key part of an upgraded index needs.
TEST(ColumnFind, RowidAddedAfterTheNamesWereHashedIsFoundByName) {
  Cols c({{"A", 0, 4, kColumnChar}}, nullptr, true);
  c.t.record_length = 4;
  ASSERT_EQ(colmeta_grow(&c.t, 1), kStatusOk);
  colmeta_add_rowid(&c.t, kColumnHex, 6);
  EXPECT_EQ(column_find(&c.t, "rowid"), &c.t.columns[1]);
  EXPECT_EQ(column_find(&c.t, "A"), &c.t.columns[0]);
  // With the flag cleared the same handle falls back to the linear search, which must agree with
  // the hash. The cast is needed because ~ widens its operand to int.
  c.t.column_flags &= static_cast<uint8_t>(~kColumnsHashActive);
  EXPECT_EQ(column_find(&c.t, "rowid"), &c.t.columns[1]);
}

TEST(ColumnFind, PrefixLongerThanAStoredNameReadsNothingPastIt) {
  // ROWID carries no prefix; a prefix longer than it must not skip past its end.
  Cols c({{"ROWID", 0, 6, kColumnHex}}, "PREFIXED");
  // The prefix has 8 characters and ROWID has 5. Skipping 8 would land behind the terminator at
  // index 5, so the stored name has to be compared whole.
  EXPECT_EQ(column_find(&c.t, "ROWID"), &c.t.columns[0]);
}

TEST(ColumnFind, DamagedChainEndsTheWalk) {
  Cols c({{"A", 0, 1, kColumnChar}, {"B", 1, 1, kColumnChar}}, nullptr, true);
  // Chain links count columns from 1, so 2 means B, and B then links to itself. Neither name
  // matches the one sought, so nothing but a bound on the walk can end it.
  for (auto& d : std::vector<ColumnDesc*>{&c.t.columns[0], &c.t.columns[1]}) d->chain_next = 2;  // a cycle
  // Z is 90, so the hash is 90 + 8 x 90 = 810, and 810 mod 61 gives bucket 17. That bucket is
  // pointed at the damaged chain by hand.
  c.t.hash_heads[column_name_hash("ZZ", 61)] = 2;
  EXPECT_EQ(column_find(&c.t, "ZZ"), nullptr);
  // The head itself is out of range now, so it must be checked against the column count before it
  // is used as an index.
  c.t.hash_heads[column_name_hash("ZZ", 61)] = 900;  // beyond the array
  EXPECT_EQ(column_find(&c.t, "ZZ"), nullptr);
}

// ---- Byte ranges and key parts -------------------------------------------------------------
TEST(ColumnRange, FindsTheColumnOfAByteRange) {
  Cols c({{"A", 0, 4, kColumnChar}, {"B", 10, 20, kColumnChar}, {"ARR", 30, 8, kColumnInteger}});
  c.t.columns[2].occurs = 2;  // array columns are never found
  struct Case {
    // The sought position counts from 1, the columns' own positions from 0: 11 is the first byte
    // of B, stored at 10.
    int position, length;
    // The offset counts from 1 within the column: position 15 gives 14 - 10 + 1 = 5. Offset 0 with
    // length 0 stands for the whole column, and a sought length of 0 at the column's start gives
    // offset 1.
    int want, offset, out_length;
  } cases[] = {
      {11, 20, 1, 0, 0},  // the whole column
      {11, 0, 1, 1, 0},   // any length from the column's start
      {15, 3, 1, 5, 3},   // 3 bytes from the column's 5th byte
      {29, 3, -1, 0, 0},  // starts inside B, ends beyond it
      {31, 4, -1, 0, 0},  // inside an array column
      {5, 2, -1, 0, 0},   // between columns
  };
  for (const Case& k : cases) {
    ColumnRange r{};
    ColumnDesc* got = column_find_range(&c.t, k.position, k.length, &r);
    SCOPED_TRACE(std::to_string(k.position) + "+" + std::to_string(k.length));
    ASSERT_EQ(got, k.want < 0 ? nullptr : &c.t.columns[k.want]);
    if (got == nullptr) continue;
    EXPECT_EQ(r.offset, k.offset);
    EXPECT_EQ(r.length, k.out_length);
  }
}

TEST(KeyParts, ListsResolveBackToTheirByteRanges) {
  Cols c({{"A", 0, 4, kColumnChar}, {"B", 4, 200, kColumnChar}});
  // Key parts: A whole; B bytes 5-7; B from its 151st byte, 2 bytes (offset
  // above 127: read back as counting from the column's end).
  const uint8_t parts[] = {0, 1, 4, 0, 0, 9, 3, 0, 0, 155, 2, 0, 0, 0, 0, 0};
  IndexKeyList list{};
  // The fourth, all-zero part ends the list before the maximum is reached. The second part starts
  // at byte 9, so its offset in B is 8 - 4 + 1 = 5. The key length is the sum 4 + 3 + 2 = 9.
  ASSERT_EQ(index_key_list_fill(&c.t, &list, 1, parts, kIndexKeyPartsType7, true), kStatusOk);
  EXPECT_EQ(list.part_count, 3);
  EXPECT_EQ(list.key_length, 9);
  EXPECT_EQ(list.flag, 1);
  struct Want {
    uint16_t column;
    uint8_t offset, length;
    // Resolving turns an offset back into a record position from 0: the second part gives 4 + 5 -
    // 1 = 8. The first part is stored as 0, 0 and gets its length of 4 from the column.
    int start, resolved_length;
  } want[] = {{1, 0, 0, 0, 4}, {2, 5, 3, 8, 3}, {2, 151, 2, 4 + 200 + (151 - 256) - 1, 2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.parts[i].column, want[i].column);
    EXPECT_EQ(list.parts[i].offset, want[i].offset);
    EXPECT_EQ(list.parts[i].length, want[i].length);
    ColumnRange r{};
    ASSERT_NE(key_part_resolve(&c.t, &list, i, &r), nullptr);
    EXPECT_EQ(r.offset, want[i].start);
    EXPECT_EQ(r.length, want[i].resolved_length);
  }
  // Part numbers count from 0, so 3 is one past the last. The next check damages a column number
  // instead: 9 in a handle with two columns must not be used as an index.
  EXPECT_EQ(key_part_resolve(&c.t, &list, 3, nullptr), nullptr);
  list.parts[0].column = 9;
  EXPECT_EQ(key_part_resolve(&c.t, &list, 0, nullptr), nullptr);
}

TEST(KeyParts, Type7SchemaErrorsAndOldFormatPlaceholders) {
  Cols c({{"A", 0, 4, kColumnChar}});
  IndexKeyList list{};
  // Bytes 9 and 10, while the sole column covers bytes 1 to 4, so no column holds this part.
  const uint8_t uncovered[] = {0, 9, 2, 0, 0, 0, 0, 0};
  const uint8_t whole[] = {0, 1, 0, 0, 0, 0, 0, 0};  // length 0: the column starting there
  EXPECT_EQ(index_key_list_fill(&c.t, &list, 1, uncovered, 16, true), 0x0036000Eu);
  EXPECT_EQ(index_key_list_fill(&c.t, &list, 1, whole, 16, true), kStatusOk);
  // Without the strict flag the same part is accepted and a column is made up for it. The count of
  // 2 below also shows that the strict attempt before it added none.
  ASSERT_EQ(index_key_list_fill(&c.t, &list, 0, uncovered, 8, false), kStatusOk);
  EXPECT_EQ(c.t.column_count, 2);
  EXPECT_STREQ(column_name(&c.t.columns[1]), "_UNKNOWN1");
  EXPECT_EQ(list.parts[0].column, 2);
  EXPECT_EQ(c.t.columns[1].position, 8);
}

// Index descriptors as the files hold them: a type-7 descriptor (90 bytes,
// part count at 25, parts from 26) and a version-6 one (52 bytes, key length
// at 2, kind at 3, parts from 7), each part 4 bytes: position (2), length
// (1), part flags (1). The flag bytes are set so that a part read from the
// wrong place shows.
TEST(KeyParts, EveryPartOfAStoredDescriptorIsRead) {
  Cols c({{"A", 0, 4, kColumnChar}, {"B", 4, 10, kColumnChar}, {"C", 14, 6, kColumnChar}});
  std::vector<uint8_t> v7(90, 0);
  // Not handed to index_key_list_fill, which gets a pointer to the parts alone. The 13 expected
  // below is the sum of the part lengths.
  v7[1] = 4 + 3 + 6;  // key length
  v7[25] = 3;          // parts
  const uint8_t v7_parts[] = {0, 1, 4, 0x03, 0, 7, 3, 0x01, 0, 15, 6, 0x02};
  std::memcpy(&v7[26], v7_parts, sizeof v7_parts);
  std::vector<uint8_t> v6(52, 0);
  v6[2] = 4 + 3 + 6;
  v6[3] = 'N';
  const uint8_t v6_parts[] = {0, 1, 4, 0xFF, 0, 7, 3, 0xFF, 0, 15, 6, 0xFF};
  std::memcpy(&v6[7], v6_parts, sizeof v6_parts);
  struct Case {
    const char* what;
    const uint8_t* parts;
    int max_parts;
    bool strict;
  } cases[] = {{"type 7", &v7[26], kIndexKeyPartsType7, true}, {"version 6", &v6[7], kIndexKeyPartsOld, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    IndexKeyList list{};
    ASSERT_EQ(index_key_list_fill(&c.t, &list, 1, k.parts, k.max_parts, k.strict), kStatusOk);
    ASSERT_EQ(list.part_count, 3);
    EXPECT_EQ(list.key_length, 13);
    EXPECT_EQ(c.t.column_count, 3);  // every part found its column: no placeholder
    // The second part starts at byte 7, which is 6 - 4 + 1 = 3 within B. The first and third cover
    // their columns completely and so are stored with offset and length 0.
    const KeyPartRef want[] = {{1, 0, 0}, {2, 3, 3}, {3, 0, 0}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(list.parts[i].column, want[i].column) << "part " << i;
      EXPECT_EQ(list.parts[i].offset, want[i].offset) << "part " << i;
      EXPECT_EQ(list.parts[i].length, want[i].length) << "part " << i;
    }
  }
}

// ---- Texts and blanks ---------------------------------------------------------------------
TEST(ColumnText, TypeTextsOfEveryKind) {
  struct Case {
    uint8_t type;
    // The length covers all elements, so the SQL text divides it by the count: 30 bytes with 3
    // elements read CHAR(10)*3. The format text of a character array keeps the full CHAR(30).
    int16_t occurs, length;
    uint8_t precision, scale;
    uint16_t flags;
    const char* sql;
    const char* format;
  } cases[] = {
      {kColumnChar, 3, 30, 0, 3, kColumnFlagArray, "CHAR(10)*3", "CHAR(30)"},
      {kColumnChar, 1, 12, 0, 0, 0, "CHAR(12)", "CHAR(12)"},
      {kColumnChar, 2, 40, 0, 2, kColumnFlagLanguage, "LANG(20,2)", "LANG(20,2)"},
      {kColumnLongChar, 1, 300, 0, 0, 0, "CHAR(300)", "CHAR(300)"},
      {kColumnVarchar, 1, 50, 0, 0, 0, "VARCHAR(50)", "CHAR(50)"},
      {kColumnNumber, 1, 6, 9, 2, kColumnFlagUnsigned, "NUMBER(9,2)", "UNUM(9,2)"},
      {kColumnNumber, 1, 6, 9, 2, 0, "NUMBER(9,2)", "NUM(9,2)"},
      {kColumnNumber, 1, 8, 0, 0, 0, "NUMBER", "MM8"},
      {kColumnInteger, 2, 8, 0, 0, 0, "INTEGER(4)*2", "INT(4)*2"},
      {kColumnInteger, 1, 2, 0, 0, kColumnFlagUnsigned, "INTEGER(2)", "UINT(2)"},
      {kColumnDate, 1, 4, 0, 0, 0, "DATE", "DATE"},
      {kColumnBit, 1, 1, 0, 0, 0, "BIT", "MB"},
      {kColumnBcdDate, 1, 4, 0, 0, 0, "BCDDATE", "MD4"},
      {kColumnDecimal, 1, 5, 9, 2, 0, "DECIMAL(9,2)", "P+5.2"},
      {kColumnHex, 1, 6, 0, 0, 0, "HEX(6)", "HEX(6)"},
      {kColumnHex, 4, 8, 0, 4, 0, "HEX(2)*4", "HEX(8)"},
      {kColumnTime, 1, 4, 0, 0, 0, "TIME", "TIME"},
      {kColumnReal, 1, 8, 0, 0, 0, "NUMBER", "MM8"},
      {kColumnClob, 1, 6, 0, 0, 0, "CLOB", "HEX(6)"},
      {kColumnCblob, 1, 6, 0, 0, 0, "BLOB", "HEX(6)"},
      {kColumnBool, 1, 1, 0, 0, 0, "BOOL", "MB"},
      {kColumnTimestamp, 1, 6, 0, 0, 0, "TIMESTAMP", "TS6"},
      {kColumnBlob, 1, 6, 0, 0, 0, "BLOB", "HEX(6)"},
      {kColumnDate, 3, 12, 0, 0, 0, "DATE*3", "DATE*3"},
      {kColumnVarchar, 2, 20, 0, 2, kColumnFlagArray, "VARCHAR(10)*2", "CHAR(20)"},
      {kColumnVarchar, 2, 40, 0, 2, kColumnFlagLanguage, "LANG(20,2)", "LANG(20,2)"},
      {kColumnTimestamp, 2, 12, 0, 0, 0, "TIMESTAMP", "TS6"},  // shows no element count
      {kColumnBlob, 2, 12, 0, 0, 0, "BLOB*2", "HEX(6)*2"},
  };
  for (const Case& k : cases) {
    ColumnDesc c{};
    c.type = k.type;
    c.occurs = k.occurs;
    c.length = k.length;
    c.precision = k.precision;
    c.scale = k.scale;
    c.flags = k.flags;
    char sql[40] = "untouched", format[40] = "untouched";
    // The result is the SQL buffer itself, which lets a caller use the call directly inside a
    // print statement.
    EXPECT_EQ(column_type_text(&c, sql, sizeof sql, format, sizeof format), sql) << k.sql;
    EXPECT_STREQ(sql, k.sql);
    EXPECT_STREQ(format, k.format);
  }
  // Type codes without a text: the result is null and the buffer stays as it was, so a caller must
  // test the result before printing the buffer.
  for (uint8_t type : {11, 12, 13, 16, 21, 255}) {
    ColumnDesc c{};
    c.type = type;
    c.length = 4;
    char sql[16] = "untouched";
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(column_type_text(&c, sql, sizeof sql, nullptr, 0), nullptr) << int(type);
    EXPECT_STREQ(sql, "untouched");
    EXPECT_EQ(column_decl_text(&c, sql, sizeof sql), nullptr);
  }
}

TEST(ColumnText, TextsAreCutToTheirBuffers) {
  ColumnDesc c{};
  c.type = kColumnDecimal;
  c.length = 5;
  c.precision = 9;
  c.scale = 2;
  // Room for four and two characters plus the terminator: DECIMAL(9,2) becomes DECI and P+5.2
  // becomes P+.
  char sql[5], format[3];
  column_type_text(&c, sql, sizeof sql, format, sizeof format);
  EXPECT_STREQ(sql, "DECI");
  EXPECT_STREQ(format, "P+");
}

TEST(ColumnText, DeclarationMarksCharacterColumns) {
  Cols c({{"NAME", 0, 10, kColumnChar}, {"QTY", 10, 4, kColumnInteger}});
  char buf[64];
  // The dollar sign follows the name of the character column and a tab parts name from type. Both
  // calls share one buffer, so each text is checked before the next overwrites it.
  EXPECT_STREQ(column_decl_text(&c.t.columns[0], buf, sizeof buf), "NAME$\tCHAR(10)");
  EXPECT_STREQ(column_decl_text(&c.t.columns[1], buf, sizeof buf), "QTY\tINTEGER(4)");
}

TEST(ColumnBlank, BlankBytesPerType) {
  struct Case {
    uint8_t type;
    uint8_t fill;
    int blank;
  } cases[] = {
      {kColumnChar, ' ', 1},  {kColumnNumber, 0xFF, 1}, {kColumnInteger, 0xFF, 0}, {kColumnInteger, 0x00, 1},
      {kColumnTime, 0xFF, 1}, {kColumnVarchar, ' ', 1}, {kColumnLongChar, 0, 0},   {kColumnTimestamp, 0, 1},
  };
  for (const Case& k : cases) {
    ColumnDesc c{};
    c.type = k.type;
    c.length = 5;
    uint8_t field[5];
    std::memset(field, k.fill, sizeof field);
    EXPECT_EQ(column_is_blank(field, &c), k.blank) << int(k.type) << "/" << int(k.fill);
    // 0x5A is none of the fill values in the table, so a fill that left the field alone would show
    // in the check below.
    std::memset(field, 0x5A, sizeof field);
    column_fill_blank(field, &c);
    EXPECT_EQ(column_is_blank(field, &c), 1);
  }
}

TEST(ColumnBlank, RecordFillStopsAtTheBufferEnd) {
  Cols c({{"A", 0, 3, kColumnChar}, {"N", 4, 3, kColumnNumber}, {"X", 7, 4, kColumnTime}, {"Y", 20, 2, kColumnChar}});
  uint8_t record[10];
  std::memset(record, 0x77, sizeof record);
  // The length given is 9 in a buffer of 10. X starts at 7 and is cut to two bytes, and Y at 20 is
  // skipped, yet the result is still 4. Byte 3 belongs to no column and becomes 0; byte 9 keeps
  // its 0x77.
  EXPECT_EQ(record_fill_blank(record, c.t.columns, c.t.column_count, 9), 4);
  const uint8_t want[10] = {' ', ' ', ' ', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x77};
  EXPECT_EQ(std::memcmp(record, want, sizeof want), 0);
}

TEST(ColumnBytes, CaseMapsTouchOnlyAsciiLetters) {
  // 0xE9 lies outside ASCII and must come through both maps unchanged, whatever the locale would
  // make of it.
  const uint8_t in[] = {'a', 'Z', '1', 0xE9, '_', 'q'};
  uint8_t out[6];
  ASSERT_EQ(bytes_to_upper(in, out, 6), 0);
  const uint8_t up[] = {'A', 'Z', '1', 0xE9, '_', 'Q'};
  EXPECT_EQ(std::memcmp(out, up, 6), 0);
  ASSERT_EQ(bytes_to_lower(in, out, 6), 0);
  const uint8_t low[] = {'a', 'z', '1', 0xE9, '_', 'q'};
  EXPECT_EQ(std::memcmp(out, low, 6), 0);
  // A null input, a null output and a length of 0 are each refused with -1.
  EXPECT_EQ(bytes_to_upper(nullptr, out, 1), -1);
  EXPECT_EQ(bytes_to_lower(in, nullptr, 1), -1);
  EXPECT_EQ(bytes_to_upper(in, out, 0), -1);
}

}  // namespace
}  // namespace vorn
