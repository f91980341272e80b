// Column loading: type letters of both formats, array and element columns,
// naming modes, the name prefix, access levels, the ROWID column and the
// key lists of slot 27, and the name helpers. Type-7 streams are stored in a
// file's SCHEMA pages and loaded from there.

#include "storage/schema/vdb_schema_load.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/schema/tests/vdb_schema_test_file.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_store.h"
#include "testsupport/fault.h"

namespace vorn {
namespace {

using test::Bytes;

// One column as a test writes it. Positions count from 1, so position 1 loads as offset 0. The
// case tables fill this struct by order, as in {"P72", 'P', 1, 8, "", "", "", ' ', 7, 2}, so
// moving or inserting a field changes what those rows mean.
struct Entry {
  const char* name;
  char type;
  uint32_t position, length;
  const char* occurs = "";
  const char* title = "";
  const char* check = "";  // check kind letter, then the list
  char level = ' ';        // access level (third priority character)
  uint32_t digits = 0, decimals = 0;
  const char* special = "";
};

// Stores v as three bytes, high byte first, and drops whatever lies above 24 bits. 4200 becomes 00
// 10 68.
void put3(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 16);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v);
}
// Copies without a terminator and cuts at width. A shorter text leaves the rest of the field as
// dict_record_clear set it, so the record must be cleared first.
void put_text(char* member, int width, const char* text) {
  std::memcpy(member, text, std::min<size_t>(std::strlen(text), static_cast<size_t>(width)));
}

// A stream of column records (and $IPREFIX first when prefix is given).
Bytes stream_of(const std::vector<Entry>& entries, const char* prefix = nullptr) {
  // Working room for the records; the vector is cut to the bytes written at the end. Nothing may
  // resize it before that, since out holds raw pointers into it.
  Bytes b(64 * 1024);
  SchemaOut out{b.data(), b.data() + b.size(), false};
  if (prefix != nullptr) {
    uint8_t* record = schema_put_attribute(out, kSchemaAttrIprefix, prefix, -1);
    // Replaces the length field of the prefix record with 3 plus the prefix length, so "ab" gives
    // 5.
    put_be(record + kSchemaRecordLength, static_cast<uint32_t>(3 + std::strlen(prefix)), 4);
  }
  for (const Entry& e : entries) {
    DictRecord d;
    dict_record_clear(&d);
    // strncpy fills the unused part of the name field with zero bytes; a name as long as the field
    // gets no terminator from it.
    std::strncpy(d.dr_name, e.name, kDictNameWidth);
    d.dr_type = e.type;
    put3(d.dr_position, e.position);
    put3(d.dr_length, e.length);
    put_text(d.dr_occurs, kDictOccursWidth, e.occurs);
    // The record takes a pointer to this array, so the array has to live until schema_build_column
    // has run at the end of the same pass. An empty title leaves the record with no titles.
    char* titles[1] = {const_cast<char*>(e.title)};  // one language
    if (e.title[0] != '\0') {
      d.dr_titles = titles;
      d.dr_title_count = 1;
    }
    if (e.check[0] != '\0') {
      // The first character is the kind and the rest is the list: "VNY" gives kind V with list
      // "NY", and "C YN" gives kind C with a list that starts with a blank.
      d.dr_validate_kind = e.check[0];
      put_text(d.dr_validate_list, kDictValidateWidth, e.check + 1);
    }
    d.dr_priority[2] = e.level;
    d.dr_digits = e.digits;
    d.dr_decimals = e.decimals;
    d.dr_signed = 1;
    put_text(d.dr_special, kDictSpecialWidth, e.special);
    schema_build_column(out, &d);
  }
  EXPECT_FALSE(out.failed);
  b.resize(static_cast<size_t>(out.pos - b.data()));
  return b;
}

// A copy of the column values the tests compare. The name is held as a string, so a Col does not
// depend on the table's memory, and the defaulted == compares every member.
struct Col {
  std::string name;
  int type, position, length, occurs, flags, precision, scale;
  friend bool operator==(const Col&, const Col&) = default;
};
// Lets googletest print readable columns when two lists differ.
std::ostream& operator<<(std::ostream& os, const Col& c) {
  return os << c.name << " type " << c.type << " at " << c.position << " len " << c.length << " x" << c.occurs
            << " flags " << c.flags << " p" << c.precision << " s" << c.scale;
}

std::vector<Col> columns_of(const VdbTable* t) {
  std::vector<Col> out;
  for (int i = 0; i < t->column_count; ++i) {
    const ColumnDesc& c = t->columns[i];
    // A column without a name is shown as an empty string, because a std::string must not be built
    // from a null pointer.
    out.push_back(Col{column_name(&c) ? column_name(&c) : "", c.type, c.position, c.length, c.occurs, c.flags,
                      c.precision, c.scale});
  }
  return out;
}

// A type-7 file holding the stream, its handle ready to load.
class Loaded7 {
 public:
  // Uses EXPECT because googletest's fatal assertions cannot be used in a constructor. A test that
  // needs an environment sets it after construction, since it is cleared here.
  explicit Loaded7(const Bytes& stream) {
    EXPECT_EQ(test::create_schema(f.t, stream), kStatusOk);
    f.t->environment = nullptr;  // opened by path
  }
  // Frees what the loads attached to the handle. This body runs before the member f is destroyed,
  // so the handle is still there, and the nulled prefix leaves no dangling pointer for the
  // teardown of f.
  ~Loaded7() {
    columns_free(f.t);
    index_keys_free(f.t);
    heap_free(f.t->name_prefix);
    f.t->name_prefix = nullptr;
  }
  test::T7File f;
};

// A table handle with no file behind it; the old-format loader gets its stream straight from
// memory. Permission '9' lets through columns of the levels used here, and tests of the level
// filter lower it.
struct OldHandle {
  OldHandle() {
    t.format = kVdbFormatOld;
    t.permission = '9';
    t.short_name_setting = 1;  // mode 0
  }
  ~OldHandle() {
    columns_free(&t);
    heap_free(t.name_prefix);
  }
  VdbTable t{};
};

// ---- Type letters ----------------------------------------------------------------------------

TEST(SchemaColumnsLoad, TypeLettersMapByFormat) {
  constexpr int D = kColumnFlagDescribed;
  constexpr int kNone = -1;
  struct Case {
    Entry entry;
    // flags7 is also the flag value expected from the old format, and precision and scale are
    // shared too; only the type may differ between the two loaders.
    int type7, flags7, type_old;  // kNone: no column
    int precision = 0, scale = 0;
  };
  // The rows sit on both sides of each rule. K with 9 digits loads with 7 decimals but gives no
  // column with 8. A C of length 1 becomes a bit column only for a yes/no list: "CXY" stays
  // character. L3 maps to different types in the two formats, while N, O, Q, Z and L5 load in type
  // 7 only.
  const Case cases[] = {
      {{"C10", 'C', 1, 10}, kColumnChar, D, kColumnChar},
      {{"C300", 'C', 1, 300}, kColumnLongChar, D, kColumnLongChar},
      {{"CYN", 'C', 1, 1, "", "", "C YN"}, kColumnBit, D, kColumnBit},
      {{"CNYV", 'C', 1, 1, "", "", "VNY"}, kColumnBit, D, kColumnBit},
      {{"CXY", 'C', 1, 1, "", "", "CXY"}, kColumnChar, D, kColumnChar},
      {{"CYNO", 'C', 1, 1, "", "", "CYNO"}, kColumnChar, D, kColumnChar},  // no blank after the pair
      {{"P72", 'P', 1, 8, "", "", "", ' ', 7, 2}, kColumnNumber, D, kColumnNumber, 7, 2},
      {{"P0", 'P', 1, 8}, kNone, 0, kNone},                          // no precision
      {{"K98", 'K', 1, 5, "", "", "", ' ', 9, 8}, kNone, 0, kNone},  // scale 8
      {{"K97", 'K', 1, 5, "", "", "", ' ', 9, 7}, kColumnDecimal, D, kColumnDecimal, 9, 7},
      {{"N52", 'N', 1, 8, "", "", "", ' ', 5, 2}, kColumnNumber, D, kNone, 5, 2},
      {{"S4", 'S', 1, 4}, kColumnInteger, D | kColumnFlagBinary, kColumnInteger},
      {{"B4", 'B', 1, 4}, kColumnInteger, D | kColumnFlagBinary | kColumnFlagUnsigned, kColumnInteger},
      {{"H6", 'H', 1, 6}, kColumnHex, D | kColumnFlagBinary, kColumnHex},
      {{"J4", 'J', 1, 4}, kColumnDate, D, kColumnDate},
      {{"F1", 'F', 1, 1}, kColumnBit, D, kColumnBit},
      {{"L3", 'L', 1, 3}, kColumnBcdDate, D, kColumnBcdDate3},
      {{"L4", 'L', 1, 4}, kColumnBcdDate, D, kColumnBcdDate},
      {{"L5", 'L', 1, 5}, kColumnBcdDate, D, kNone},
      {{"D3", 'D', 1, 3}, kColumnBcdDate3, D, kColumnBcdDate3},
      {{"D4", 'D', 1, 4}, kColumnBcdDate, D, kColumnBcdDate},
      {{"T4", 'T', 1, 4}, kColumnTime, D, kColumnTime},
      {{"G1", 'G', 1, 1}, kColumnBool, D, kColumnBool},
      {{"M8", 'M', 1, 8}, kColumnTimestamp, D, kColumnTimestamp},
      {{"V20", 'V', 1, 20}, kColumnVarchar, D, kColumnVarchar},
      {{"O8", 'O', 1, 8}, kColumnClob, D, kNone},
      {{"Q8", 'Q', 1, 8}, kColumnBlob, D, kNone},
      {{"Z8", 'Z', 1, 8}, kColumnCblob, D, kNone},
      {{"X8", 'X', 1, 8}, kNone, 0, kNone},
      {{"C0", 'C', 1, 0}, kNone, 0, kNone},
  };
  for (const Case& c : cases) {
    const Bytes stream = stream_of({c.entry});
    Loaded7 l(stream);
    // Setting 1 is mode 0, which keeps names as stored. Without it a handle opened by path would
    // give lower-case names, and "C10" would not match. OldHandle uses the same setting.
    l.f.t->short_name_setting = 1;
    ASSERT_EQ(schema_columns_load(l.f.t, 0), kStatusOk) << c.entry.name;
    OldHandle o;
    ASSERT_EQ(schema_columns_load_old(&o.t, stream.data(), static_cast<uint32_t>(stream.size())), kStatusOk);
    const int length = static_cast<int>(c.entry.length);
    // An entry with no matching column type is left out without an error: the load still returns
    // kStatusOk and the expected list stays empty.
    std::vector<Col> want7, want_old;
    if (c.type7 != kNone) want7.push_back(Col{c.entry.name, c.type7, 0, length, 1, c.flags7, c.precision, c.scale});
    if (c.type_old != kNone) {
      want_old.push_back(Col{c.entry.name, c.type_old, 0, length, 1, c.flags7, c.precision, c.scale});
    }
    EXPECT_EQ(columns_of(l.f.t), want7) << c.entry.name;
    EXPECT_EQ(columns_of(&o.t), want_old) << c.entry.name;
  }
}

// ---- Repeated entries -------------------------------------------------------------------------

TEST(SchemaColumnsLoad, RepeatedEntriesBecomeArrayOrElementColumns) {
  constexpr int D = kColumnFlagDescribed;
  // Offsets follow from position minus 1 and length times count: NAME covers 0 to 14, DAY starts
  // at 15, LANG covers 27 to 44 and ONE starts at 45. LANG's special text gives its array the
  // language flag.
  const Bytes stream = stream_of({{"NAME", 'C', 1, 5, "003"},
                                  {"DAY", 'J', 16, 4, "003"},
                                  {"LANG", 'C', 28, 2, "009", "", "", ' ', 0, 0, "$LANG"},
                                  {"ONE", 'C', 46, 2, "001"}});
  for (const bool expand : {false, true}) {
    // The setting lives outside the handle, so it must be set before the load and is put back to
    // false after the loop for the tests that follow.
    schema_set_array_expansion(expand);
    Loaded7 l(stream);
    l.f.t->short_name_setting = 1;
    ASSERT_EQ(schema_columns_load(l.f.t, 0), kStatusOk);
    std::vector<Col> want;
    if (!expand) {
      // With expansion off, the three character elements stay one column of 3 x 5 = 15 bytes. The
      // element count appears both as occurs and as scale.
      want.push_back(Col{"NAME", kColumnChar, 0, 15, 3, D | kColumnFlagArray, 0, 3});
    } else {
      for (int i = 0; i < 3; ++i)
        want.push_back(Col{"NAME00" + std::to_string(i + 1), kColumnChar, i * 5, 5, 1, D, 0, 0});
    }
    // A date entry is split into numbered elements under both settings; only the character entries
    // change with expansion.
    for (int i = 0; i < 3; ++i)
      want.push_back(Col{"DAY00" + std::to_string(i + 1), kColumnDate, 15 + i * 4, 4, 1, D, 0, 0});
    if (!expand) {
      want.push_back(Col{"LANG", kColumnChar, 27, 18, 9, D | kColumnFlagArray | kColumnFlagLanguage, 0, 9});
    } else {
      // Expanded elements are plain columns: the language flag and the array flag are both gone,
      // and each has its own 2-byte offset, 27, 29 and so on up to 43.
      for (int i = 0; i < 9; ++i)
        want.push_back(Col{"LANG00" + std::to_string(i + 1), kColumnChar, 27 + i * 2, 2, 1, D, 0, 0});
    }
    // An occurs of "001" counts as no repetition, so the name gets no number.
    want.push_back(Col{"ONE", kColumnChar, 45, 2, 1, D, 0, 0});
    EXPECT_EQ(columns_of(l.f.t), want) << "expansion " << expand;
  }
  schema_set_array_expansion(false);
}

TEST(SchemaColumnsLoad, ElementColumnsStopAtTheColumnLimit) {
  // Date entries always become element columns, so A alone gives 999. C would still fit as one
  // column, but it is not loaded either, because the load ends at B instead of skipping it.
  const Bytes stream = stream_of({{"A", 'J', 1, 4, "999"}, {"B", 'J', 4000, 4, "026"}, {"C", 'C', 4200, 1}});
  Loaded7 l(stream);
  ASSERT_EQ(schema_columns_load(l.f.t, 0), kStatusOk);
  // 999 + 26 would be 1025 columns: the load stops before B, without error.
  EXPECT_EQ(l.f.t->column_count, 999);
}

// ---- Names -------------------------------------------------------------------------------------

TEST(SchemaColumnsLoad, NamingModesChooseNameOrTitle) {
  // Each title tests one rule: punctuation and a blank, a clash with an earlier name, a leading
  // digit, and letters outside ASCII.
  const std::vector<Entry> entries = {{"CustName", 'C', 1, 4, "", "Cust. name"},
                                      {"Other", 'C', 5, 4, "", "cust'name"},
                                      {"Digit", 'C', 9, 4, "", "9 lives"},
                                      {"Élan", 'C', 13, 4, "", "Straße x"}};
  struct Case {
    int setting;  // short_name_setting: mode + 1, 0 none
    bool by_path;
    std::vector<std::string> names;
  };
  // Setting 4 builds identifiers from titles. "cust'name" gives Custname, which differs from
  // CustName only in case and still counts as taken, so the column keeps its own name Other. "9
  // lives" gives no identifier and falls back to Digit. In "Straße x" the ß is dropped and the
  // next letter is capitalised, giving StraEX. Settings 5 and 6 use the whole title, with the
  // apostrophe turned into a blank.
  const Case cases[] = {
      {0, true, {"custname", "other", "digit", "élan"}},
      {0, false, {"CustName", "Other", "Digit", "Élan"}},
      {1, true, {"CustName", "Other", "Digit", "Élan"}},
      {3, false, {"Custname", "Other", "Digit", "Élan"}},
      // "cust'name" drops the apostrophe without a capital: Custname exists.
      {4, false, {"CustName", "Other", "Digit", "StraEX"}},            // ß is no ASCII letter
      {5, false, {"CUST. NAME", "CUST NAME", "9 LIVES", "STRAßE X"}},  // casing keeps lengths
      {6, false, {"cust. name", "cust name", "9 lives", "straße x"}},
  };
  for (const Case& c : cases) {
    Loaded7 l(stream_of(entries));
    // Supplies a non-null environment pointer. Being static, it outlives every handle in the loop.
    static int database;
    l.f.t->environment = c.by_path ? nullptr : &database;
    l.f.t->short_name_setting = static_cast<uint8_t>(c.setting);
    ASSERT_EQ(schema_columns_load(l.f.t, 0), kStatusOk);
    std::vector<std::string> names;
    for (const Col& col : columns_of(l.f.t)) names.push_back(col.name);
    EXPECT_EQ(names, c.names) << "setting " << c.setting;
  }
}

TEST(SchemaColumnsLoad, PrefixIsUpperCasedAndOptionalInLookups) {
  // The prefix is stored in lower case here, so the upper-case result shows that the loader
  // converts it. CODE occurs twice, which shows the prefix going in front of numbered element
  // names too.
  const Bytes stream = stream_of({{"NAME", 'C', 1, 4}, {"CODE", 'J', 5, 4, "002"}}, "ab");
  for (const bool old : {false, true}) {
    Loaded7 l(stream);
    OldHandle o;
    // Both handles are built on each pass, and t selects the one under test, so the checks below
    // are the same for both formats.
    VdbTable* t = old ? &o.t : l.f.t;
    l.f.t->short_name_setting = 1;
    if (old) {
      ASSERT_EQ(schema_columns_load_old(t, stream.data(), static_cast<uint32_t>(stream.size())), kStatusOk);
    } else {
      ASSERT_EQ(schema_columns_load(t, 0), kStatusOk);
    }
    std::vector<std::string> names;
    for (const Col& col : columns_of(t)) names.push_back(col.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ABNAME", "ABCODE001", "ABCODE002"})) << old;
    ASSERT_NE(t->name_prefix, nullptr);
    EXPECT_STREQ(t->name_prefix, "AB");
    EXPECT_EQ(column_find(t, "abname"), &t->columns[0]) << old;
    // A lookup works without the prefix and in any letter case, also for an element name such as
    // "code002".
    EXPECT_EQ(column_find(t, "NAME"), &t->columns[0]) << old;
    EXPECT_EQ(column_find(t, "code002"), &t->columns[2]) << old;
  }
}

TEST(SchemaColumnsLoad, OldColumnAboveThePermissionLevelIsLeftOut) {
  // The levels are compared as characters. Permission '3' admits only the '1' column, while '5'
  // admits both, since a column at exactly the permission level is kept.
  const Bytes stream = stream_of({{"OPEN", 'C', 1, 4, "", "", "", '1'}, {"SECRET", 'C', 5, 4, "", "", "", '5'}});
  for (const char level : {'3', '5', '9'}) {
    OldHandle o;
    o.t.permission = static_cast<uint8_t>(level);
    ASSERT_EQ(schema_columns_load_old(&o.t, stream.data(), static_cast<uint32_t>(stream.size())), kStatusOk);
    EXPECT_EQ(o.t.column_count, level >= '5' ? 2 : 1) << level;
  }
}

TEST(SchemaColumnsLoad, LoggingPairRecordSetsTheFlag) {
  Bytes stream = stream_of({{"NAME", 'C', 1, 4}});
  for (const bool pair : {false, true}) {
    Bytes s = stream;
    if (pair) {
      // The append may move the buffer through the callback, so it needs a heap block passed by
      // address. Afterwards only the updated p and the returned size n are valid.
      auto* p = static_cast<uint8_t*>(heap_alloc(s.size()));
      std::memcpy(p, s.data(), s.size());
      const size_t n = schema_append_logging_pair(&p, s.size(), 0, 1, "PARTNER", [](uint8_t* b, size_t n2) {
        return static_cast<uint8_t*>(heap_realloc(b, n2));
      });
      s.assign(p, p + n);
      heap_free(p);
    }
    Loaded7 l(s);
    ASSERT_EQ(schema_columns_load(l.f.t, 0), kStatusOk);
    EXPECT_EQ(l.f.t->logging_pair, pair ? 1 : 0);
    // The pair record sets the flag on the table but adds no column of its own.
    EXPECT_EQ(l.f.t->column_count, 1);
  }
}

TEST(SchemaColumnsLoad, DamagedStreamGivesAStatus) {
  Bytes stream = stream_of({{"NAME", 'C', 1, 4}, {"CODE", 'C', 5, 4}});
  test::be(stream, 1, 0xFFFF, 4);  // the first record's length runs past the stream
  // Storing does not check the records: the constructor expects create_schema to succeed with the
  // damaged stream, and only the load reports the damage.
  Loaded7 l(stream);
  EXPECT_EQ(schema_columns_load(l.f.t, 0), kSchemaStatusError);
  OldHandle o;
  EXPECT_EQ(schema_columns_load_old(&o.t, stream.data(), static_cast<uint32_t>(stream.size())), kSchemaStatusError);
  // A file without a schema gives a different status from a damaged one, so a caller can tell the
  // two apart.
  test::T7File empty;  // no schema stored
  EXPECT_EQ(schema_columns_load(empty.t, 0), kSchemaStatusUnreadable);
}

// ---- Slot 27 -------------------------------------------------------------------------------------

TEST(SchemaColumnsLoad, LoadSchemaAddsRowidAndKeyLists) {
  const Bytes stream = stream_of({{"ID", 'C', 1, 6}, {"NAME", 'C', 7, 20}});
  struct Case {
    uint32_t position, length;
    StatusCode want;
  };
  // NAME covers positions 7 to 26, so 7 with length 4 lies inside it. Position 40 is past both
  // columns. Position 1 with length 9 starts in ID but runs beyond its 6 bytes, and a key part
  // must lie within a single column.
  for (const Case& c :
       {Case{7, 4, kStatusOk}, Case{40, 2, kColumnStatusKeyUncovered}, Case{1, 9, kColumnStatusKeyUncovered}}) {
    Loaded7 l(stream);
    Bytes& h = l.f.header();
    // Byte 70 holds the number of indexes. Their descriptors start at 71 and are 90 bytes apart,
    // with the first key part's position in two bytes at +26 and its length at +28.
    h[70] = 2;
    test::be(h, 71 + 26, 1, 2);  // index 1: ID
    h[71 + 28] = 6;
    test::be(h, 71 + 90 + 26, c.position, 2);  // index 2: the case's part
    h[71 + 90 + 28] = static_cast<uint8_t>(c.length);
    ASSERT_EQ(l.f.t->ops->vdb_op_load_schema(l.f.t, 1), c.want);
    if (c.want != kStatusOk) {
      // One uncovered part discards the key lists of the whole table, including that of index 1,
      // whose part is covered by ID.
      EXPECT_EQ(l.f.t->index_key_count, 0);
      continue;
    }
    ASSERT_EQ(l.f.t->column_count, 3);
    const ColumnDesc& rowid = l.f.t->columns[2];
    EXPECT_STREQ(column_name(&rowid), "ROWID");
    EXPECT_EQ(rowid.type, kColumnHex);
    EXPECT_EQ(rowid.length, 6);
    // An offset counted from 0; a key part names the same place as position 101.
    EXPECT_EQ(rowid.position, 100);
    ASSERT_EQ(l.f.t->index_key_count, 2);
    // Column numbers and offsets in key parts count from 1, so this is NAME from its first byte.
    EXPECT_EQ(l.f.t->index_keys[1].parts[0].column, 2);
    EXPECT_EQ(l.f.t->index_keys[1].parts[0].offset, 1);
    EXPECT_EQ(l.f.t->index_keys[1].key_length, 4);
    // A second load changes nothing.
    ASSERT_EQ(vdb7_load_schema(l.f.t, 1), kStatusOk);
    EXPECT_EQ(l.f.t->column_count, 3);
  }
}

TEST(SchemaColumnsLoad, RowidWantedLaterGrowsTheLoadedArray) {
  Loaded7 l(stream_of({{"ID", 'C', 1, 6}, {"NAME", 'C', 7, 20}}));
  ASSERT_EQ(vdb7_load_schema(l.f.t, 0), kStatusOk);
  ASSERT_EQ(l.f.t->column_count, 2);
  // Taken only to show the lookup works before the second load. Growing an array can move it, so
  // the checks after that load go through the handle again and do not use this pointer.
  const ColumnDesc* first = column_find(l.f.t, "name");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(vdb7_load_schema(l.f.t, 1), kStatusOk);
  ASSERT_EQ(l.f.t->column_count, 3);
  // The loaded names are in lower case because this handle is opened by path with no naming
  // setting; ROWID keeps its capitals.
  EXPECT_STREQ(column_name(&l.f.t->columns[1]), "name");
  EXPECT_STREQ(column_name(&l.f.t->columns[2]), "ROWID");
  // The flag on the handle records that the ROWID column has been added.
  EXPECT_NE(l.f.t->column_flags & kColumnsRowidAdded, 0);
}

// A non-unique index ends with a row-id key part (record position 101, 6
// bytes here), which only the ROWID column covers: the key lists of that index
// and of every index after it build, whether the handle's columns were
// loaded before (without the ROWID column) or are loaded now.
TEST(SchemaColumnsLoad, ARowIdKeyPartNamesTheRowidColumnInEveryIndexAfterIt) {
  const Bytes stream = stream_of({{"ID", 'C', 1, 6}, {"NAME", 'C', 7, 20}});
  for (const bool loaded_before : {false, true}) {
    SCOPED_TRACE(loaded_before ? "columns loaded before" : "fresh handle");
    Loaded7 l(stream);
    Bytes& h = l.f.header();
    h[70] = 2;
    test::be(h, 71 + 26, 7, 2);  // index 1: NAME, then the row id
    h[71 + 28] = 20;
    // The second key part follows the first by four bytes, with its position at +30 and its length
    // at +32.
    test::be(h, 71 + 30, 101, 2);
    h[71 + 32] = 6;
    test::be(h, 71 + 90 + 26, 1, 2);  // index 2: ID
    h[71 + 90 + 28] = 6;
    // Loading the columns directly leaves the handle with two columns and no ROWID, so the load
    // through the slot has to add it before it builds the key lists.
    if (loaded_before) {
      ASSERT_EQ(schema_columns_load(l.f.t, 0), kStatusOk);
      ASSERT_EQ(l.f.t->column_count, 2);
    }
    ASSERT_EQ(l.f.t->ops->vdb_op_load_schema(l.f.t, 1), kStatusOk);
    ASSERT_EQ(l.f.t->column_count, 3);
    EXPECT_STREQ(column_name(&l.f.t->columns[2]), "ROWID");
    ASSERT_EQ(l.f.t->index_key_count, 2);
    ASSERT_EQ(l.f.t->index_keys[0].part_count, 2);
    EXPECT_EQ(l.f.t->index_keys[0].parts[0].column, 2);  // 1-based: NAME
    EXPECT_EQ(l.f.t->index_keys[0].parts[1].column, 3);  // ROWID
    // The key length is the sum of its parts: 20 bytes of NAME and 6 of the row id.
    EXPECT_EQ(l.f.t->index_keys[0].key_length, 26);
    EXPECT_EQ(l.f.t->index_keys[1].parts[0].column, 1);  // ID
  }
}

// ---- Name helpers -----------------------------------------------------------------------------

TEST(SchemaNameHelpers, NameJoinCutsTrimsAndBlanksApostrophes) {
  struct Case {
    const char* text;
    int n;
    const char* suffix;
    const char* prefix;
    const char* want;
  };
  // The limit applies to the text alone: "ABCDEFGH" cut to 4 with prefix P gives five characters,
  // PABCD. A blank text gives an empty name, without prefix or suffix. Trailing blanks are trimmed
  // before apostrophes become blanks, which is why "AB'" keeps a blank at its end.
  const Case cases[] = {
      {"NAME   ", 20, "001", "AB", "ABNAME001"}, {"O'NEIL", 20, nullptr, nullptr, "O NEIL"},
      {"ABCDEFGH", 4, nullptr, "P", "PABCD"},    {"   ", 20, "001", "AB", ""},
      {"AB'", 20, nullptr, nullptr, "AB "},
  };
  for (const Case& c : cases) {
    // The old name is handed over to name_join. The test frees only the returned pointer, and old
    // must not be used after the call.
    char* old = static_cast<char*>(heap_alloc(2));
    char* out = name_join(old, c.text, c.n, c.suffix, c.prefix);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.want) << c.text;
    heap_free(out);
  }
}

TEST(SchemaNameHelpers, TitleToIdentifierAndElementNumbers) {
  struct Case {
    const char* title;
    int n;
    int result;
    const char* want;
  };
  // The limit counts characters of the title, not of the result: "abc def" cut to 5 is "abc d",
  // which gives AbcD. An underscore is kept and does not capitalise the next letter, while a
  // hyphen or blank is dropped and does. A result of 0 comes with an empty output string.
  const Case cases[] = {
      {"Cust. name", 20, 1, "CustName"}, {"cust'name", 20, 1, "Custname"}, {"9 lives", 20, 0, ""},
      {"a_b-c d", 20, 1, "A_bCD"},       {"abc def", 5, 1, "AbcD"},        {"", 20, 0, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(title_to_identifier(out, c.title, c.n), c.result) << c.title;
    EXPECT_STREQ(out, c.want) << c.title;
  }
  // Room for three digits and the terminator. Larger numbers keep only their last three digits, so
  // 1024 gives "024".
  char b[4];
  element_number_text(b, 7);
  EXPECT_STREQ(b, "007");
  element_number_text(b, 1024);
  EXPECT_STREQ(b, "024");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// ---- Logging pairs -----------------------------------------------------------------------------

struct PairState {
  int role = -1;  // -1 no record
  std::string partner;
};

// Reads the table's stored schema and returns the pair record in it. Role -1 stands both for a
// schema that could not be read and for one without a pair record. The partner name is copied out,
// so the stream can be freed here.
PairState pair_state(VdbTable* t) {
  uint8_t* stream = nullptr;
  uint32_t length = 0;
  PairState out;
  if (schema_text_read(t, &stream, &length, 0) != 1) return out;
  char name[64];
  int role = 0;
  if (schema_read_logging_pair(stream, length, 0, &role, name, sizeof name) != 0) {
    out.role = role;
    out.partner = name;
  }
  heap_free(stream);
  return out;
}

TEST(LoggingPairUpdate, AddedToBothTablesAndRemovedFromBoth) {
  const Bytes stream = stream_of({{"NAME", 'C', 1, 4}});
  test::T7File a;
  test::T7File b;
  ASSERT_EQ(test::create_schema(a.t, stream), kStatusOk);
  ASSERT_EQ(test::create_schema(b.t, stream), kStatusOk);
  // Each table records the other's name in upper case. The first table gets role 1 and the second
  // role 0.
  ASSERT_EQ(logging_pair_apply(a.t, "ar_ab_main", b.t, "ar_ab_log", kLogPairAdd), kStatusOk);
  EXPECT_EQ(pair_state(a.t).role, 1);
  EXPECT_EQ(pair_state(a.t).partner, "AR_AB_LOG");
  EXPECT_EQ(pair_state(b.t).role, 0);
  EXPECT_EQ(pair_state(b.t).partner, "AR_AB_MAIN");
  // A second pair is refused: nothing changes.
  const Bytes a_before = a.file();
  // The refusal is not reported in the status, which is still kStatusOk, so only comparing the
  // file bytes shows that nothing was written.
  ASSERT_EQ(logging_pair_apply(a.t, "ar_ab_main", b.t, "ar_ab_other", kLogPairAdd), kStatusOk);
  EXPECT_EQ(a.file(), a_before);
  ASSERT_EQ(logging_pair_apply(a.t, "ar_ab_main", b.t, "ar_ab_log", kLogPairRemove), kStatusOk);
  EXPECT_EQ(pair_state(a.t).role, -1);
  EXPECT_EQ(pair_state(b.t).role, -1);
  int r = 0;
  uint8_t* out = nullptr;
  uint32_t length = 0;
  r = schema_text_read(a.t, &out, &length, 0);
  ASSERT_EQ(r, 1);
  // Removing the pair restores the stream to exactly the bytes stored at the start.
  EXPECT_EQ(Bytes(out, out + length), stream);
  heap_free(out);
}

TEST(LoggingPairUpdate, RefusedForOldFormatsAndUnreadableSchemas) {
  test::T7File a;
  test::T7File b;
  // Only a gets a schema, so b serves as the unreadable table. Each refusal has its own status for
  // the first and for the second table.
  ASSERT_EQ(test::create_schema(a.t, stream_of({{"NAME", 'C', 1, 4}})), kStatusOk);
  VdbTable old{};
  old.format = kVdbFormatOld;
  EXPECT_EQ(logging_pair_apply(&old, "x", a.t, "y", kLogPairAdd), kLogPairStatusFirstNot7);
  EXPECT_EQ(logging_pair_apply(a.t, "x", &old, "y", kLogPairAdd), kLogPairStatusSecondNot7);
  EXPECT_EQ(logging_pair_apply(b.t, "x", a.t, "y", kLogPairAdd), kLogPairStatusFirstRead);
  EXPECT_EQ(logging_pair_apply(a.t, "x", b.t, "y", kLogPairAdd), kLogPairStatusSecondRead);
}

// Every write failed in turn: the pair is in both files or in neither.
TEST(LoggingPairUpdate, FailedWriteRecordsThePairInBothOrNeither) {
  const Bytes stream = stream_of({{"NAME", 'C', 1, 4}});
  // Pass n fails the nth write on two fresh files. If the update makes 5 writes, passes 1 to 5
  // each hit one, and pass 6 runs without a failure and ends the loop.
  for (int n = 1;; ++n) {
    test::T7File a;
    test::T7File b;
    ASSERT_EQ(test::create_schema(a.t, stream), kStatusOk);
    ASSERT_EQ(test::create_schema(b.t, stream), kStatusOk);
    StatusCode s;
    int calls;
    {
      // The inner block limits the fault to the update, so reloading and reading the files
      // afterwards run normally. The call count has to be taken while the object still exists.
      test::FaultInjection fault(test::FaultCall::kPwrite, n, EIO);
      s = logging_pair_apply(a.t, "ar_ab_main", b.t, "ar_ab_log", kLogPairAdd);
      calls = fault.calls();
    }
    a.reload();
    b.reload();
    const bool in_a = pair_state(a.t).role == 1;
    const bool in_b = pair_state(b.t).role == 0;
    EXPECT_EQ(in_a, in_b) << "write " << n;
    // The status must agree with the files: success exactly when the pair was recorded, and an
    // error when it was not.
    EXPECT_EQ(in_a, s == kStatusOk) << "write " << n;
    // Tested last, so the pass without a failed write is checked too.
    if (n > calls) break;
  }
}

}  // namespace
}  // namespace vorn
