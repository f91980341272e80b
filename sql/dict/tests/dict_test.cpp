// Dictionary reading: stored schemas decoded (damaged ones give their error
// number and never a read past the text), packed decimal limits, the order of
// columns that share a position, and the "$" records of a dictionary.

#include "sql/dict/dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/dict/dict_layout.h"
#include "storage/core/vdb_errors.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds stored schemas and raw dictionary records byte by byte and checks what the dictionary
// code makes of them. A schema is nested: an item is a tag, a two-byte length and a value; an
// entry is a type, a four-byte length and its items; joined entries are the text that decode hands
// to dict_schema_decode. Results arrive in two places, the column list and the DictContext, and
// the tests free both. Fixed-size records take the other path, through raw_record and
// dict_record_from_raw. Calls that succeed return 1.
Bytes item(uint8_t tag, const std::string& value) {
  Bytes b(3 + value.size());
  b[0] = tag;
  put_be(b.data() + 1, static_cast<uint32_t>(value.size()), 2);
  std::memcpy(b.data() + 3, value.data(), value.size());
  return b;
}

// Type 0 holds the items of one column, type 1 an attribute of the table. The length counts the
// data without the five header bytes. Empty data is not copied, because an empty vector may give a
// null pointer, which memcpy must not get even for zero bytes.
Bytes entry(uint8_t type, const Bytes& data) {
  Bytes b(5 + data.size());
  b[0] = type;
  put_be(b.data() + 1, static_cast<uint32_t>(data.size()), 4);
  if (!data.empty()) std::memcpy(b.data() + 5, data.data(), data.size());
  return b;
}

// Lets the tests write a schema as a sum of items and entries. The sizes are tested because either
// side may be empty and have no storage to copy from.
Bytes operator+(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  return out;
}

// A three-byte big-endian number whose top byte stays 0, so n may go up to 65535: pos3(300) is 00
// 01 2C. The braces build the string from single characters, which keeps the zero bytes that a C
// string would end at.
std::string pos3(uint32_t n) { return std::string{'\0', static_cast<char>(n >> 8), static_cast<char>(n)}; }

int decode(const Bytes& text, DictRecord** list, DictContext* c) {
  *list = nullptr;
  return dict_schema_decode(nullptr, text.data(), static_cast<uint32_t>(text.size()), list, c);
}

TEST(DictSchemaDecode, ColumnsAndTableAttributesAreRead) {
  DictContext c;
  ASSERT_EQ(dict_init(&c, "t.vdb"), 1);
  // The name list is a run of counted names: 5 and "Bob's", 0 with no text, 3 and "Kun", together
  // 1+5+1+1+3 = 11 bytes. The 11 must be given because of the zero byte inside. "\x05" stands
  // apart from "Bob's" because B is a hex digit and would join the escape.
  const Bytes text = entry(1, item(13, std::string("\x05" "Bob's" "\x00" "\x03" "Kun", 11))) +
                     entry(0, item(0, "CUSTNO") + item(1, "C") + item(2, pos3(1)) + item(3, pos3(8))) +
                     entry(0, item(0, "AMT") + item(1, "P") + item(2, pos3(9)) + item(3, pos3(4)) +
                                  item(25, std::string("\x07\x02\x00", 3))) +
                     entry(1, item(21, "AORDERNO")) + entry(1, item(22, "OR_")) + entry(1, item(28, "\x01"));
  DictRecord* list = nullptr;
  ASSERT_EQ(decode(text, &list, &c), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->dr_name, "CUSTNO");
  ASSERT_NE(list->dr_next, nullptr);
  // Tag 25 stored 7, 2, 0: seven digits, two of them after the point and no sign, so five '#'
  // stand before the point. The picture is a blank-padded field, hence the comparison over its
  // full width.
  EXPECT_EQ(std::string(list->dr_next->dr_picture, kDictPictureWidth), "#####.##          ");
  EXPECT_EQ(c.name_count, 3);
  // The apostrophe of a stored name is read as a blank.
  EXPECT_STREQ(c.name_list[0], "Bob s");
  // A name of length 0 keeps its place as a null pointer, so the names after it keep their numbers
  // and the count stays 3.
  EXPECT_EQ(c.name_list[1], nullptr);
  EXPECT_STREQ(c.name_list[2], "Kun");
  // The first character of tag 21 is the kind, and the rest of the value is the column: "AORDERNO"
  // splits into 'A' and "ORDERNO".
  EXPECT_EQ(c.serial_kind, 'A');
  EXPECT_STREQ(c.serial_column, "ORDERNO");
  EXPECT_STREQ(c.iprefix_text, "OR_");
  dict_free(list);
  dict_context_free(&c);
}

// The stored limits of a RANGE (tag 9: two big-endian doubles, each 10000
// times its limit) become the packed decimal limits a dictionary holds; a
// picture is built from precision and scale for the numeric types only, not
// from the precision that integer and TIME columns also store.
TEST(DictSchemaDecode, RangeLimitsAndPicturesFollowTheStoredColumn) {
  // The low limit fills bytes 0 to 7 and the high one bytes 8 to 15. A limit of 5000.5 is stored
  // as 50005000, so decoding has to divide before it packs the digits.
  auto limits = [](double low, double high) {
    std::string v(16, '\0');
    low *= 10000;
    high *= 10000;
    double_to_be(v.data(), &low);
    double_to_be(v.data() + 8, &high);
    return v;
  };
  // Nine digits, no decimals, signed. On the TIME column these bytes must leave the picture blank.
  const std::string signed_precision("\x09\x00\x01", 3);
  const Bytes text =
      entry(0, item(0, "NO") + item(1, "B") + item(2, pos3(2)) + item(3, pos3(4)) + item(9, limits(1, 999999)) +
                   item(25, std::string("\x0B\x00\x00", 3))) +
      entry(0, item(0, "AMT") + item(1, "P") + item(2, pos3(6)) + item(3, pos3(5)) + item(9, limits(-100, 5000.5)) +
                   item(25, std::string("\x09\x02\x00", 3))) +
      entry(0, item(0, "TM") + item(1, "T") + item(2, pos3(11)) + item(3, pos3(3)) + item(25, signed_precision)) +
      entry(0, item(0, "IN") + item(1, "N") + item(2, pos3(14)) + item(3, pos3(8)) +
                   item(25, std::string("\x06\x03\x01", 3)));
  DictContext c;
  ASSERT_EQ(dict_init(&c, "t.vdb"), 1);
  DictRecord* list = nullptr;
  ASSERT_EQ(decode(text, &list, &c), 1);
  std::vector<const DictRecord*> columns;
  for (const DictRecord* d = list; d != nullptr; d = d->dr_next) columns.push_back(d);
  ASSERT_EQ(columns.size(), 4u);
  // The first 8 bytes of dr_extra16 hold the packed low limit, the next 8 the high one.
  EXPECT_NEAR(dict_bcd_to_real(columns[0]->dr_extra16), 1.0, 1e-9);
  EXPECT_NEAR(dict_bcd_to_real(columns[0]->dr_extra16 + 8), 999999.0, 1e-9);
  EXPECT_NEAR(dict_bcd_to_real(columns[1]->dr_extra16), -100.0, 1e-9);
  EXPECT_NEAR(dict_bcd_to_real(columns[1]->dr_extra16 + 8), 5000.5, 1e-9);
  EXPECT_EQ(std::string(columns[0]->dr_picture, kDictPictureWidth), std::string(kDictPictureWidth, ' '));
  EXPECT_EQ(std::string(columns[1]->dr_picture, kDictPictureWidth), "#######.##        ");
  EXPECT_EQ(std::string(columns[2]->dr_picture, kDictPictureWidth), std::string(kDictPictureWidth, ' '));
  // Six digits with three decimals give ###.###, and the third byte of 1 puts the minus sign in
  // front.
  EXPECT_EQ(std::string(columns[3]->dr_picture, kDictPictureWidth), "-###.###          ");
  dict_free(list);
  dict_context_free(&c);
}

// Damage at each place a stored schema is checked gives its own number.
TEST(DictSchemaDecode, DamagedSchemaGivesItsErrorNumber) {
  const Bytes good = entry(0, item(0, "A") + item(1, "C"));
  Bytes long_length = good;
  // Adding even the five header bytes to this length would overflow a signed 32-bit sum, so the
  // case also covers a bounds check done by addition.
  put_be(long_length.data() + 1, 0x7FFFFFFF, 4);  // an entry far longer than the text
  Bytes long_item = good;
  // After the five bytes of the entry header come the tag and two length bytes, so this is the low
  // length byte. The item then claims 200 bytes in an entry that has 8.
  long_item[kDdFlag + 5 + 2] = 200;  // the first item's length runs past its entry
  // An unknown entry type gives 656, an unknown tag 657, a bad default kind 658, and a length that
  // reaches past what contains it 660, at the level of entry, item or counted name. In the last
  // case a name claims 9 characters where 2 are left.
  struct Case {
    const char* what;
    Bytes text;
    int expected;
  } cases[] = {
      {"entry of type 2", entry(2, item(0, "A")), 656},
      {"unknown column tag", entry(0, item(0, "A") + item(40, "x")), 657},
      {"unknown table tag", entry(1, item(99, "x")), 657},
      {"default kind 7", entry(0, Bytes{18, 0, 1, 7, 'x'}), 658},
      {"entry runs past the text", long_length, 660},
      {"entry header cut", Bytes{0, 0, 0}, 660},
      {"item runs past its entry", long_item, 660},
      {"name list runs past its item", entry(1, item(13, "\x09" "ab")), 660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DictContext context;
    ASSERT_EQ(dict_init(&context, "t.vdb"), 1);
    DictRecord* list = nullptr;
    EXPECT_EQ(decode(c.text, &list, &context), c.expected);
    dict_free(list);
    dict_context_free(&context);
  }
}

// The first byte holds the exponent and the signs: 0x10 marks a negative number, 0x80 a negative
// exponent. The digits follow, two to a byte after a leading zero, with the point behind the first
// one. So 13 05 00 05 is -5.0005 times 10 to the 3rd, or -5000.5, and 81 02 50 is 2.5 times 10 to
// the -1, or 0.25.
TEST(DictBcd, PackedLimitsConvert) {
  struct Case {
    Bytes limit;
    double value;
  } cases[] = {
      {{0x00, 0x01, 0, 0, 0, 0, 0, 0}, 1.0},
      {{0x05, 0x09, 0x99, 0x99, 0x90, 0, 0, 0}, 999999.0},
      {{0x13, 0x05, 0x00, 0x05, 0, 0, 0, 0}, -5000.5},
      {{0x81, 0x02, 0x50, 0, 0, 0, 0, 0}, 0.25},
      {{0x02, 0x01, 0x23, 0x45, 0x67, 0, 0, 0}, 123.4567},
  };
  for (const Case& c : cases) EXPECT_NEAR(dict_bcd_to_real(c.limit.data()), c.value, 1e-9);
}

// Makes a record the way a dictionary stores it, blank-padded text and binary numbers, and reads
// it into a new DictRecord that the caller must free. The numbers are set explicitly because
// blanks left in a three-byte number would read as 2105376. Name and key text are copied without a
// length check, so they must fit their fields.
DictRecord* raw_record(const char* name, char type, uint32_t position, uint32_t length, const char* key_text = "") {
  uint8_t raw[kDdRecordSize];
  std::memset(raw, ' ', sizeof raw);
  std::memcpy(raw + kDdName, name, std::strlen(name));
  raw[kDdType] = static_cast<uint8_t>(type);
  put_be(raw + kDdPosition, position, 3);
  put_be(raw + kDdLength, length, 3);
  std::memset(raw + kDdRangeLow, 0, 2 * kDdLimitSize);
  put_be(raw + kDdOverlapOffset, 0, 2);
  std::memcpy(raw + kDdKeyColumns1, key_text, std::strlen(key_text));
  DictRecord* d = dict_record_new();
  EXPECT_EQ(dict_record_from_raw(raw, d), 1);
  return d;
}

TEST(DictDollarRecords, KeyNumbersAndRepeatsAreChecked) {
  vdb_errors_register();
  // Shortened names count as the full ones, so $NA repeats $NAME and $S repeats $SERIAL. The key
  // number is compared as a number, which makes $KEY3 and $KEY03 the same index; 18 is accepted
  // and 19 refused.
  struct Case {
    const char* what;
    std::vector<const char*> names;
    int expected;
    // The last case sets it to 0: a second $SERIAL must be refused even then, so a kind of 0
    // cannot stand for "no $SERIAL yet".
    char type = ' ';  // every record's type byte (a $SERIAL's kind)
  } cases[] = {
      {"$KEY3 and $KEY03 both define index 3", {"$KEY3", "$KEY03"}, 2},
      {"$LOGGING is ignored", {"$LOGGING", "$KEY18"}, 1},
      {"$XYZ is refused", {"$XYZ"}, 2},
      {"index 19 is refused", {"$KEY19"}, 2},
      {"$NAME twice", {"$NAME", "$NA"}, 2},
      {"$SERIAL twice", {"$SERIAL", "$S"}, 2},
      {"$SERIAL twice, the first of kind 0", {"$SERIAL", "$S"}, 2, '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DictContext context;
    ASSERT_EQ(dict_init(&context, "d.dd"), 1);
    DictRecord* list = nullptr;
    // tail points at the link to fill next, which keeps the records in the order of the names; a
    // repeat is an error of the later record.
    DictRecord** tail = &list;
    for (const char* name : c.names) {
      *tail = raw_record(name, c.type, 0, 0, "CUSTNO  ODATE");
      tail = &(*tail)->dr_next;
    }
    // Keeps expected error messages out of the test output. The capture has to be ended by
    // GetCapturedStderr before the next case starts another.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dict_process_indices(&context, list), c.expected);
    testing::internal::GetCapturedStderr();
    dict_free(list);
    dict_context_free(&context);
  }
}

// Names are looked up padded with blanks to 20 characters. An all-blank name gives the first
// record although that one is called "A", while an unknown name gives null.
TEST(DictFind, BlankNameFindsTheFirstRecord) {
  DictRecord* list = raw_record("A", 'C', 1, 2);
  list->dr_next = raw_record("BB", 'C', 3, 2);
  EXPECT_EQ(dict_find(list, "                    "), list);
  EXPECT_EQ(dict_find(list, "BB                  "), list->dr_next);
  EXPECT_EQ(dict_find(list, "CC                  "), nullptr);
  dict_free(list);
}

// A new field record is blank but for its numbers: position unknown, the
// others 0; a shorter record gets only the fields that lie inside it. Read
// back, it is a column of unknown position, as a new column record is.
TEST(DictFieldInit, NewFieldRecordIsBlankWithItsNumbersSet) {
  // One byte more than a record, as a guard. The 0xAA fill differs from the blanks, zeros and 0xFF
  // bytes that dict_field_init writes, so a byte it missed or wrote past the end shows up.
  uint8_t field[kDdRecordSize + 1];
  std::memset(field, 0xAA, sizeof field);
  dict_field_init(field, kDdRecordSize);
  std::string expected(kDdRecordSize, ' ');
  expected.replace(kDdPosition, 3, "\xFF\xFF\xFF");
  expected.replace(kDdLength, 3, std::string(3, '\0'));
  expected.replace(kDdPreval, 4, std::string(4, '\0'));  // PREVAL, POSTVAL
  expected.replace(kDdRangeLow, 2 * kDdLimitSize, std::string(2 * kDdLimitSize, '\0'));
  expected.replace(kDdSequence, 2, std::string(2, '\0'));
  expected.replace(kDdOverlapOffset, 2, std::string(2, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), kDdRecordSize), expected);
  EXPECT_EQ(field[kDdRecordSize], 0xAA);

  std::memset(field, 0xAA, sizeof field);
  // Two of the three position bytes lie inside this size. They must stay blank, since a number is
  // written whole or not at all.
  dict_field_init(field, kDdPosition + 2);  // the position does not fit
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), kDdPosition + 2), std::string(kDdPosition + 2, ' '));
  EXPECT_EQ(field[kDdPosition + 2], 0xAA);

  DictRecord from_field;
  dict_record_clear(&from_field);
  dict_field_init(field, kDdRecordSize);
  ASSERT_EQ(dict_record_from_raw(field, &from_field), 1);
  DictRecord fresh;
  dict_record_init(&fresh);
  EXPECT_EQ(dict_position(&from_field), kDictPositionUnknown);
  EXPECT_EQ(dict_position(&fresh), kDictPositionUnknown);
  EXPECT_EQ(dict_length(&fresh), 0u);
  EXPECT_EQ(fresh.dr_signed, 1);
  EXPECT_EQ(fresh.dr_schema_size, kDictEmptyColumnSize);
  EXPECT_EQ(std::string(fresh.dr_picture, kDictPictureWidth), std::string(kDictPictureWidth, ' '));
}

}  // namespace
}  // namespace vorn
