// Stored schema records: exact bytes of the writers, the reader's member
// mapping, title choice, damaged records, column counts and the builder's
// failures.
#include "storage/schema/vdb_schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_default.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// Texts that the reader allocates through this pair are released by heap_free in turn. Parsed
// keeps its address as the default allocator, so it has to live as long as the whole run, which a
// namespace-level constant does.
const DictAllocator kHeap{heap_alloc, heap_free};

// An entry as the definition builders make it: cleared, then the members given.
DictRecord column(const char* name, char type, uint32_t position, uint32_t length) {
  // The clear has to come first: it sets the blanks and the "not given" values that the writers
  // test to leave sub-records out. strncpy then fills the rest of the name's width with NULs.
  DictRecord d;
  dict_record_clear(&d);
  std::strncpy(d.dr_name, name, kDictNameWidth);
  d.dr_type = type;
  // Position and length are 3-byte big-endian numbers: a position of 0x012345 is stored as 01 23
  // 45, and 125 as 00 00 7D. Bits above the 24th are dropped. Column positions count from 1; the $
  // attribute entries below pass 0.
  d.dr_position[0] = static_cast<uint8_t>(position >> 16);
  d.dr_position[1] = static_cast<uint8_t>(position >> 8);
  d.dr_position[2] = static_cast<uint8_t>(position);
  d.dr_length[0] = static_cast<uint8_t>(length >> 16);
  d.dr_length[1] = static_cast<uint8_t>(length >> 8);
  d.dr_length[2] = static_cast<uint8_t>(length);
  return d;
}

// Chains the entries in order; returns the first.
DictRecord* chain(std::initializer_list<DictRecord*> entries) {
  // Needs at least one entry, since the first is dereferenced on return. Only the links between
  // entries are set, so the last one ends the chain through the null dr_next its clear left. The
  // entries stay the caller's and must outlive the definition that points at them.
  DictRecord* previous = nullptr;
  for (DictRecord* d : entries) {
    if (previous != nullptr) previous->dr_next = d;
    previous = d;
  }
  return *entries.begin();
}

// Runs the column writer over a local buffer and returns just the bytes it advanced over. 512
// bytes are enough for the entries used here; a record that did not fit would set failed and be
// reported in the calling test.
Bytes build_column(const DictRecord& d) {
  uint8_t buffer[512];
  SchemaOut out{buffer, buffer + sizeof buffer, false};
  schema_build_column(out, &d);
  EXPECT_FALSE(out.failed);
  return Bytes(buffer, out.pos);
}

// The subtypes of a column record, in order.
std::vector<int> subtypes(const Bytes& b) {
  // Starts behind the 5-byte record header (type byte, 4-byte length) and lets schema_next_item
  // step from item to item. The walk ends at the record's end or at the null it returns for an
  // item it cannot step to.
  std::vector<int> order;
  const uint8_t* end = b.data() + b.size();
  for (const uint8_t* item = b.data() + kSchemaRecordData; item != nullptr && item < end;
       item = schema_next_item(item, end)) {
    order.push_back(item[kSchemaItemSubtype]);
  }
  return order;
}

// Appends bytes given as a text (each character one byte).
void add(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }

// One record read into an entry of its own, whose texts are released when the object goes. It must
// not be copied: both copies would release the same texts. size is not preset, so it means
// something only where status is kStatusOk.
struct Parsed {
  DictRecord d;
  StatusCode status;
  uint32_t size;
  Parsed(const Bytes& b, int language = 1, const DictAllocator* a = &kHeap) {
    // Clearing before the parse matters twice: members with no sub-record in the bytes keep their
    // blank or "not given" value, and the destructor finds defined text pointers even when the
    // parse stops early.
    dict_record_clear(&d);
    status = schema_parse_record(&d, b.data(), b.size(), language, a, &size);
  }
  ~Parsed() { dict_record_free_texts(&d); }
};

// A table handle as schema_build sees it: the header buffer of its format,
// holding the record length at bytes 4-5 (both formats). The default record
// the build makes is freed with it.
struct BuildTable {
  // The handle points into the header vector beside it, so a BuildTable is used in place: a copied
  // one would still have its handle on the first object's buffer.
  VdbTable t{};
  std::vector<uint8_t> header;
  explicit BuildTable(bool type7 = true, uint16_t record_length = 64) {
    header.assign(type7 ? kV7HeaderFullSize : 1024, 0);
    // Big-endian like every number in the header: 64 becomes 00 40. A record length of 0 is how a
    // test makes the default record impossible to build.
    put_be(header.data() + 4, record_length, 2);
    t.format = type7 ? kVdbFormat7 : kVdbFormatOld;
    (type7 ? t.header : t.old_header) = header.data();
  }
  ~BuildTable() { heap_free(t.default_record); }
};

// Pins each item's form: subtype byte, 2-byte length, value. The trailing blanks of the name are
// trimmed, and POSTVAL (subtype 7), left at its cleared value, gets no item at all.
TEST(SchemaColumn, WritesExactBytes) {
  DictRecord d = column("AMOUNT    ", 'P', 16, 5);
  d.dr_digits = 9;
  d.dr_decimals = 2;
  d.dr_signed = 1;
  d.dr_preval = 2;
  d.dr_sequence = 0x0100;
  d.dr_default_kind = kDictDefaultNumber;
  char text[] = "12";
  d.dr_default_text = text;
  // The literal is split because 'A' is a hex digit: written in one piece, "\x06Amount" would take
  // the A into the escape. The 7 counts what follows it, the length byte 6 and the six letters.
  std::memcpy(d.dr_title,
              "\x07\x06"
              "Amount",
              8);  // prebuilt list: length 7, one counted string

  // The record's length counts its items without the 5-byte header: 9 + 4 + 6 + 6 + 6 + 5 + 5 + 6
  // + 10 = 57.
  Bytes want = {0, 0, 0, 0, 57};
  want.insert(want.end(), {0, 0, 6}), add(want, "AMOUNT");
  want.insert(want.end(), {1, 0, 1, 'P'});
  want.insert(want.end(), {2, 0, 3, 0, 0, 16});
  want.insert(want.end(), {3, 0, 3, 0, 0, 5});
  want.insert(want.end(), {25, 0, 3, 9, 2, 1});
  want.insert(want.end(), {6, 0, 2, 0, 2});
  want.insert(want.end(), {10, 0, 2, 1, 0});
  // A default's length counts only its text: 2 for "12", although the kind byte 4 stands between
  // the length and the text. Stepping over this item therefore takes one byte more than over the
  // others.
  want.insert(want.end(), {18, 0, 2, 4}), add(want, "12");
  want.insert(want.end(), {13, 0, 7, 6}), add(want, "Amount");
  EXPECT_EQ(build_column(d), want);
}

TEST(SchemaColumn, VariantAndNullDefaultForms) {
  DictRecord d = column("F", 'C', 1, 1);
  d.dr_type_variant = 3;
  d.dr_default_kind = kDictDefaultNull;
  // The type item grows to two bytes when a variant is given ('C', 3). The null default has length
  // 0 and still carries its kind byte 1, so the items come to 4 + 5 + 6 + 6 + 4 = 25 bytes.
  Bytes want = {0, 0, 0, 0, 25, 0, 0, 1, 'F', 1, 0, 2, 'C', 3, 2, 0, 3, 0, 0, 1, 3, 0, 3, 0, 0, 1, 18, 0, 0, 1};
  Bytes got = build_column(d);
  EXPECT_EQ(got, want);

  Parsed p(got);
  ASSERT_EQ(p.status, kStatusOk);
  EXPECT_EQ(p.size, got.size());
  EXPECT_EQ(p.d.dr_type_variant, 3);
  EXPECT_EQ(p.d.dr_default_kind, kDictDefaultNull);
  EXPECT_EQ(p.d.dr_default_text, nullptr);

  // With no variant the type item is one byte again, and the reader must report that as
  // kDictNoVariant, not as variant 0.
  d.dr_type_variant = kDictNoVariant;
  Parsed q(build_column(d));
  EXPECT_EQ(q.d.dr_type_variant, kDictNoVariant);
}

// Sets every optional member the builder can write, checks the order of the items and then reads
// each one back. Values wider than their stored form are chosen on purpose, so what comes back
// differs from what was set.
TEST(SchemaColumn, OptionalItemsInOrderAndReadBack) {
  DictRecord d = column("CODE", 'C', 3, 10);
  std::memcpy(d.dr_special, "SPECIAL TEXT                    ", kDictSpecialWidth);
  d.dr_validate_kind = 'L';
  std::memcpy(d.dr_validate_list, "ABC                 ", kDictValidateWidth);
  std::memset(d.dr_extra16, 0xA5, kDictExtra16Width);
  d.dr_extra16_set = 'Y';
  std::memcpy(d.dr_priority, "  9", 3);
  std::memcpy(d.dr_alias, "ALIAS   ", 8);
  d.dr_totalled = 'T';
  d.dr_numeric_form = 'B';
  std::memcpy(d.dr_occurs, "12 ", 3);
  std::memset(d.dr_extra22, 'x', kDictExtra22Width);
  // Stored in two bytes: 0x12345 comes back as 0x2345.
  d.dr_extra_number = 0x12345;
  d.dr_digits = 0x105;  // only the low byte is kept
  d.dr_decimals = 2;
  d.dr_preval = 0x0102;
  d.dr_postval = 3;
  d.dr_sequence = 0xFFFF;
  d.dr_default_kind = kDictDefaultText;
  char text[] = "N/A";
  d.dr_default_text = text;
  char t1[] = "Code", t2[] = "Kode";
  char* titles[] = {t1, t2};
  d.dr_titles = titles;
  d.dr_title_count = 2;

  Bytes b = build_column(d);
  // The order is fixed by the writer and does not follow the subtype numbers: 14 comes before 8,
  // and the title list (13) is last.
  EXPECT_EQ(subtypes(b), (std::vector<int>{0, 1, 2, 3, 14, 8, 9, 11, 12, 15, 19, 16, 17, 23, 25, 6, 7, 10, 18, 13}));

  // Language 2 asks for the second title, so dr_title must come back as "Kode" rather than "Code".
  Parsed p(b, 2);
  ASSERT_EQ(p.status, kStatusOk);
  const DictRecord& r = p.d;
  EXPECT_STREQ(r.dr_name, "CODE");
  EXPECT_EQ(r.dr_type, 'C');
  EXPECT_EQ(0, std::memcmp(r.dr_position, d.dr_position, 3));
  EXPECT_EQ(0, std::memcmp(r.dr_length, d.dr_length, 3));
  EXPECT_EQ(0, std::memcmp(r.dr_special, d.dr_special, kDictSpecialWidth));
  EXPECT_EQ(r.dr_validate_kind, 'L');
  EXPECT_EQ(0, std::memcmp(r.dr_validate_list, d.dr_validate_list, kDictValidateWidth));
  EXPECT_EQ(0, std::memcmp(r.dr_extra16, d.dr_extra16, kDictExtra16Width));
  EXPECT_EQ(r.dr_extra16_set, 'Y');
  EXPECT_EQ(0, std::memcmp(r.dr_priority, "  9", 3));
  EXPECT_EQ(0, std::memcmp(r.dr_alias, "ALIAS   ", 8));
  EXPECT_EQ(r.dr_totalled, 'T');
  EXPECT_EQ(r.dr_numeric_form, 'B');
  EXPECT_EQ(0, std::memcmp(r.dr_occurs, "12 ", 3));
  EXPECT_EQ(0, std::memcmp(r.dr_extra22, d.dr_extra22, kDictExtra22Width));
  EXPECT_EQ(r.dr_extra_number, 0x2345u);
  EXPECT_EQ(r.dr_digits, 5u);
  EXPECT_EQ(r.dr_decimals, 2u);
  EXPECT_EQ(r.dr_signed, 0);
  EXPECT_EQ(r.dr_preval, 0x0102);
  EXPECT_EQ(r.dr_postval, 3);
  EXPECT_EQ(r.dr_sequence, 0xFFFF);
  EXPECT_EQ(r.dr_default_kind, kDictDefaultText);
  ASSERT_NE(r.dr_default_text, nullptr);
  EXPECT_STREQ(r.dr_default_text, "N/A");
  EXPECT_STREQ(r.dr_title, "Kode");

  Parsed every(b, kSchemaAllTitles);  // the title list must not cost the default text
  ASSERT_EQ(every.status, kStatusOk);
  ASSERT_EQ(every.d.dr_title_count, 2);
  EXPECT_STREQ(every.d.dr_titles[1], "Kode");
  ASSERT_NE(every.d.dr_default_text, nullptr);
  EXPECT_STREQ(every.d.dr_default_text, "N/A");
}

// Blank is the character ' ': a member that holds NULs is not blank and its
// sub-record is written, as the member's bytes; a cleared member is blank.
TEST(SchemaColumn, OnlyTheBlankCharacterLeavesOutASubRecord) {
  DictRecord zero{};  // every member NUL, as a zero-filled entry holds them
  std::memcpy(zero.dr_name, "Z", 1);
  zero.dr_type = 'C';
  zero.dr_type_variant = kDictNoVariant;
  zero.dr_length[2] = 1;
  Bytes b = build_column(zero);
  // The numeric members, default and titles have no item here although their members are zero too:
  // for those, zero or a null pointer means "not given", unlike the character members.
  EXPECT_EQ(subtypes(b), (std::vector<int>{0, 1, 2, 3, 14, 8, 9, 11, 12, 15, 19, 16, 17}));
  // Each written with its member's width of NULs (the check list trimmed of
  // blanks only, behind its kind byte).
  struct Want {
    uint8_t subtype;
    uint32_t n;
  } want[] = {{14, 32}, {8, 21}, {9, 16}, {11, 3}, {12, 8}, {15, 1}, {19, 1}, {16, 3}, {17, 22}};
  // Name, type, position and length are stepped over first; the nine character items follow in the
  // order of the table above. The check list's 21 bytes are its kind byte and 20 NULs.
  const uint8_t* end = b.data() + b.size();
  const uint8_t* item = b.data() + kSchemaRecordData;
  for (int i = 0; i < 4; ++i) item = schema_next_item(item, end);
  for (const Want& w : want) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item[kSchemaItemSubtype], w.subtype);
    // Cast to int for the message, since a uint8_t would be printed as a character.
    EXPECT_EQ(get_be(item + kSchemaItemLength, 2), w.n) << int{w.subtype};
    for (uint32_t k = 0; k < w.n; ++k) EXPECT_EQ(item[kSchemaItemValue + k], 0) << int{w.subtype};
    item = schema_next_item(item, end);
  }

  DictRecord cleared = column("Z", 'C', 0, 1);
  EXPECT_EQ(subtypes(build_column(cleared)), (std::vector<int>{0, 1, 2, 3}));
  // The same entry gains exactly one item, which shows that each member is judged on its own.
  cleared.dr_totalled = '\0';  // one NUL member among blanks
  EXPECT_EQ(subtypes(build_column(cleared)), (std::vector<int>{0, 1, 2, 3, 15}));
}

// A record read into a cleared entry is written again byte for byte.
TEST(SchemaColumn, RecordReadBackIsWrittenAsRead) {
  // The two builds are compared with each other; the bytes themselves are pinned in
  // WritesExactBytes. A member that the reader lost, shifted or failed to pad with blanks would
  // make the second build differ, hence the blanks around the 5 and behind the 3.
  DictRecord d = column("QTY", 'P', 7, 4);
  std::memcpy(d.dr_priority, " 5 ", 3);
  std::memcpy(d.dr_occurs, "3  ", 3);
  d.dr_digits = 5;
  Bytes first = build_column(d);
  Parsed p(first);
  ASSERT_EQ(p.status, kStatusOk);
  EXPECT_EQ(build_column(p.d), first);
}

// Picture and display, which the builder never writes, and PREVAL, POSTVAL
// and SEQUENCE are read into their members.
TEST(SchemaColumn, PictureDisplayAndNumberSubtypesFillTheirMembers) {
  // The length byte is a placeholder until all items are in place. The items take 7 + 28 + 4 x 5 =
  // 55 bytes, which fits the lowest byte of the 4-byte length.
  Bytes b = {0, 0, 0, 0, 0};
  b.insert(b.end(), {4, 0, 4}), add(b, "9(5)");
  b.insert(b.end(), {5, 0, 25}), add(b, "ZZZ,ZZZ,ZZ9.99-EXTRA-LONG");  // cut to 20
  b.insert(b.end(), {6, 0, 2, 0x01, 0x02});
  b.insert(b.end(), {7, 0, 2, 0x03, 0x04});
  b.insert(b.end(), {10, 0, 2, 0x00, 0x07});
  b.insert(b.end(), {21, 0, 2, 'x', 'y'});  // stepped over in a column record
  b[4] = static_cast<uint8_t>(b.size() - 5);
  Parsed p(b);
  ASSERT_EQ(p.status, kStatusOk);
  // Taken with explicit widths because these members are blank-padded fields: the 4-character
  // picture leaves 14 blanks from the clear, and the display text fills its 20 characters with no
  // terminator to rely on.
  EXPECT_EQ(std::string(p.d.dr_picture, kDictPictureWidth), "9(5)              ");
  EXPECT_EQ(std::string(p.d.dr_display, kDictDisplayWidth), "ZZZ,ZZZ,ZZ9.99-EXTRA");
  EXPECT_EQ(p.d.dr_preval, 0x0102);
  EXPECT_EQ(p.d.dr_postval, 0x0304);
  EXPECT_EQ(p.d.dr_sequence, 7);
}

// The language is a 1-based index into the list. 0 and 5 lie outside three titles and fall back to
// the first one instead of failing.
TEST(SchemaTitles, LanguagePicksOneTitle) {
  Bytes list;
  list.push_back(3), add(list, "One");
  list.push_back(3), add(list, "Two");
  list.push_back(5), add(list, "Three");
  struct Case {
    int language;
    const char* title;
  } cases[] = {{2, "Two"}, {5, "One"}, {0, "One"}, {3, "Three"}, {1, "One"}};
  for (const Case& c : cases) {
    DictRecord d{};
    ASSERT_EQ(dict_title_select(&d, list.data(), list.size(), c.language, &kHeap), kStatusOk);
    EXPECT_STREQ(d.dr_title, c.title) << "language " << c.language;
  }

  // Asking for all titles fills dr_titles and dr_title_count instead of dr_title. That list
  // belongs to the entry and has to be given back with dict_record_free_texts, which also nulls
  // the pointer.
  DictRecord all{};
  ASSERT_EQ(dict_title_select(&all, list.data(), list.size(), kSchemaAllTitles, &kHeap), kStatusOk);
  ASSERT_EQ(all.dr_title_count, 3);
  EXPECT_STREQ(all.dr_titles[0], "One");
  EXPECT_STREQ(all.dr_titles[2], "Three");
  dict_record_free_texts(&all);
  EXPECT_EQ(all.dr_titles, nullptr);

  list.back() = 'e';
  // The strings' length bytes are at 0, 4 and 8 of 14 bytes, so a 9 at offset 8 would end at 18.
  // Language 1 asks for the intact first title and is still refused: the whole list is checked,
  // not just the part up to the chosen title.
  list[8] = 9;  // the third string's length reaches past the list
  DictRecord bad{};
  EXPECT_EQ(dict_title_select(&bad, list.data(), list.size(), 1, &kHeap), kSchemaStatusError);
}

// An attribute entry becomes a record of type 1 only when there is something to store. $NOISE has
// no stored form, and $SERIAL is left out while its mode is 0 even though its text is set.
TEST(SchemaAttributes, DefinitionWritesOnlyStoredAttributes) {
  DictRecord name = column("$NAME", 0, 0, 0);
  std::memcpy(name.dr_title, "\x06\x05Stock", 7);
  DictRecord serial = column("$SERIAL", 0, 0, 0);
  DictRecord temp = column("$TEMP", 0, 0, 0);
  DictRecord noise = column("$NOISE", 0, 0, 0);
  TableDefinition def{};
  def.td_columns = chain({&name, &serial, &temp, &noise});
  // The room for the whole stream in bytes; a build that needs more stops with kSchemaStatusError.
  def.td_schema_size = 256;
  def.td_temp = 1;
  char serial_text[] = "SEQ";
  def.td_serial_text = serial_text;

  BuildTable table;
  uint8_t* stream = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(schema_build(&table.t, &def, &stream, &length), kStatusOk);
  // $NAME holds the counted title: item 3 + 6 = 9 bytes, 14 with the record header. $TEMP follows
  // directly, its value taken from td_temp.
  Bytes want = {1, 0, 0, 0, 9, 13, 0, 6, 5};
  add(want, "Stock");
  want.insert(want.end(), {1, 0, 0, 0, 4, 28, 0, 1, 1});
  EXPECT_EQ(Bytes(stream, stream + length), want);
  heap_free(stream);

  def.td_serial_mode = 2;  // now $SERIAL is stored: mode byte, then its text
  ASSERT_EQ(schema_build(&table.t, &def, &stream, &length), kStatusOk);
  Bytes serial_record = {1, 0, 0, 0, 7, 21, 0, 4, 2, 'S', 'E', 'Q'};
  // The $NAME record is 14 bytes long, so the $SERIAL record begins at offset 14 and pushes $TEMP
  // behind it. Its mode byte is counted in the item's length (1 + 3 = 4), unlike the kind byte of
  // a default.
  EXPECT_EQ(Bytes(stream + 14, stream + 14 + serial_record.size()), serial_record);
  heap_free(stream);
}

// The reader turns the subtype back into the attribute's name and puts its value into dr_title.
// Subtype 26 serves two names: its first byte, 'M' or 'L', picks $LOGGING_TO or $LOGGING_FROM and
// is not part of the text.
TEST(SchemaAttributes, RecordsReadBackAsNamedEntries) {
  struct Case {
    Bytes record;
    const char* name;
    const char* text;
  } cases[] = {
      {{1, 0, 0, 0, 6, 20, 0, 3, 'E', 'D', 'T'}, "$EDIT", "EDT"},
      {{1, 0, 0, 0, 6, 22, 0, 3, 'S', 'T', '_'}, "$IPREFIX", "ST_"},
      {{1, 0, 0, 0, 5, 24, 0, 2, 'X', '1'}, "$XCLUDE", "X1"},
      {{1, 0, 0, 0, 7, 26, 0, 4, 'M', 'L', 'O', 'G'}, "$LOGGING_TO", "LOG"},
      {{1, 0, 0, 0, 7, 26, 0, 4, 'L', 'S', 'R', 'C'}, "$LOGGING_FROM", "SRC"},
      {{1, 0, 0, 0, 4, 29, 0, 1, 'Y'}, "$USE_VRCN", "Y"},
      {{1, 0, 0, 0, 9, 13, 0, 6, 5, 'S', 't', 'o', 'c', 'k'}, "$NAME", "Stock"},
      {{1, 0, 0, 0, 4, 99, 0, 1, 'Y'}, "", ""},  // unknown subtype: stepped over
  };
  for (const Case& c : cases) {
    Parsed p(c.record);
    ASSERT_EQ(p.status, kStatusOk) << c.name;
    // The size covers the whole record for the unknown subtype too, so a caller walking a stream
    // can go on behind it.
    EXPECT_EQ(p.size, c.record.size());
    EXPECT_STREQ(p.d.dr_name, c.name);
    EXPECT_STREQ(p.d.dr_title, c.text);
  }
}

// Starts from one good record and spoils a single thing per case. The offsets in the table depend
// on the name being six characters long and on the column having no digits, which would put
// another item before the default.
TEST(SchemaRead, DamagedRecordsGiveSchemaError) {
  DictRecord d = column("AMOUNT", 'P', 16, 5);
  d.dr_default_kind = kDictDefaultText;
  char text[] = "7";
  d.dr_default_text = text;
  const Bytes good = build_column(d);
  // name item at 5, type at 14, position at 18, length at 24, default at 30
  ASSERT_EQ(good[30], kSchemaDefault);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    // Non-zero means the record is shortened by this many bytes and offset and value are not used.
    size_t avail_cut;
  } cases[] = {
      {"record length past the bytes", kSchemaRecordLength + 3, 0xFF, 0},
      {"record cut short", 0, 0, 1},
      {"name length past the record", 5 + kSchemaItemLength + 1, 0x40, 0},
      {"default length past the record", 30 + kSchemaItemLength + 1, 2, 0},
      {"default kind 0", 30 + kSchemaDefaultKind, 0, 0},
      {"default kind 6", 30 + kSchemaDefaultKind, 6, 0},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.avail_cut == 0) b[c.offset] = c.value;
    Parsed p(Bytes(b.begin(), b.end() - static_cast<ptrdiff_t>(c.avail_cut)));
    EXPECT_EQ(p.status, kSchemaStatusError) << c.what;
    uint32_t count = 0;
    // Counting is checked for the three altered lengths only. The cut record and the default kind
    // 0 drop out through their value 0, the default kind 6 through its offset.
    if (c.value != 0 && c.offset != 30 + kSchemaDefaultKind) {
      EXPECT_EQ(schema_count_columns(b.data(), b.size(), &count), kSchemaStatusError) << c.what;
    }
  }
  Parsed fine(good);
  EXPECT_EQ(fine.status, kStatusOk);
  EXPECT_STREQ(fine.d.dr_default_text, "7");
  // Shorter than the 5-byte record header, so even the length field cannot be read.
  Bytes header_only = {0, 0, 0};
  Parsed tiny(header_only);
  EXPECT_EQ(tiny.status, kSchemaStatusError);
}

// The column count must fit 16 bits. Each number is tried alone, where only 65535 passes, and then
// behind one more column, where even that one goes over the limit.
TEST(SchemaRead, AnElementCountNoTableCanHoldIsDamageNeverAWrappedCount) {
  const struct {
    std::string occurs;  // the element count's characters as stored
    StatusCode status;
    uint32_t count;
  } cases[] = {
      {"65535", kStatusOk, 65535},
      {"65536", kSchemaStatusError, 0},
      {"4294967295", kSchemaStatusError, 0},  // would wrap the sum back to a small count
      {"4294967298", kSchemaStatusError, 0},  // 2 after a 32-bit wrap
      {"99999999999999999999", kSchemaStatusError, 0},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<uint8_t>(c.occurs.size());
    // A column record holding only its element count, behind a plain column.
    Bytes stream = {kSchemaColumnRecord, 0, 0, 0, 0, kSchemaColumnRecord, 0, 0, 0, static_cast<uint8_t>(3 + n),
                    kSchemaOccurs, 0, n};
    stream.insert(stream.end(), c.occurs.begin(), c.occurs.end());
    uint32_t count = 0;
    // The first 5 bytes are the plain column, a record with no items that counts as 1. Skipping
    // them leaves the element count on its own.
    EXPECT_EQ(schema_count_columns(stream.data() + 5, stream.size() - 5, &count), c.status) << c.occurs;
    if (c.status == kStatusOk) {
      EXPECT_EQ(count, c.count) << c.occurs;
    }
    // With the plain column in front the sums are 65536 and up. For 4294967295 a 32-bit sum would
    // come out as 0 and look valid.
    EXPECT_EQ(schema_count_columns(stream.data(), stream.size(), &count), kSchemaStatusError) << c.occurs;
  }
}

// A plain column counts 1 and an array counts its elements; records of an unknown type count
// nothing but must be stepped over by their length.
TEST(SchemaRead, CountsColumnsAndStepsOverUnknownRecords) {
  DictRecord plain = column("ID", 'S', 1, 4);
  DictRecord array = column("LINE", 'C', 5, 120);
  std::memcpy(array.dr_occurs, "12 ", 3);
  DictRecord numbers = column("QTY", 'P', 125, 20);
  std::memcpy(numbers.dr_occurs, "4  ", 3);
  Bytes stream = {7, 0, 0, 0, 3, 0xEE, 0xEE, 0xEE};  // an unknown record type
  Bytes a = build_column(plain), b = build_column(array), c = build_column(numbers);
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());

  uint32_t count = 0;
  ASSERT_EQ(schema_count_columns(stream.data(), stream.size(), &count), kStatusOk);
  EXPECT_EQ(count, 1u + 12u + 1u);
  stream.insert(stream.end(), c.begin(), c.end());
  ASSERT_EQ(schema_count_columns(stream.data(), stream.size(), &count), kStatusOk);
  EXPECT_EQ(count, 14u + 4u);

  Bytes wide;  // 66 arrays of 999 elements: more columns than a table can count
  std::memcpy(array.dr_occurs, "999", 3);
  Bytes one = build_column(array);
  for (int i = 0; i < 66; ++i) wide.insert(wide.end(), one.begin(), one.end());
  // Each of these 'C' arrays counts 999 + 1, so 65 of them make 65000 and pass, while the 66th
  // brings 66000 and exceeds 65535.
  EXPECT_EQ(schema_count_columns(wide.data(), wide.size() - one.size(), &count), kStatusOk);
  EXPECT_EQ(schema_count_columns(wide.data(), wide.size(), &count), kSchemaStatusError);

  // Just the unknown record's 8 bytes: reading it succeeds, reports its size and leaves the entry
  // cleared, so an empty name tells a caller there was nothing to take.
  Parsed skipped(Bytes(stream.begin(), stream.begin() + 8));
  EXPECT_EQ(skipped.status, kStatusOk);
  EXPECT_EQ(skipped.size, 8u);
  EXPECT_EQ(skipped.d.dr_name[0], '\0');

  // b was built before the element count was changed to 999, so 12 is expected. The last argument
  // converts the item's value to a number; an item that is not in the record gives 0.
  EXPECT_EQ(schema_find_item(b.data(), b.size(), kSchemaOccurs, nullptr, schema_item_decimal), 12u);
  EXPECT_EQ(schema_find_item(b.data(), b.size(), kSchemaType, nullptr, schema_item_byte), uint32_t{'C'});
  EXPECT_EQ(schema_find_item(b.data(), b.size(), kSchemaAlias, nullptr, schema_item_byte), 0u);
}

// The definition that tests/fixtures/gen/schema_fixtures.py writes as schema_def.bin.
TEST(SchemaFixture, BuildsAndReadsTheGeneratedStream) {
  std::ifstream file(std::string(VORN_STORAGE_FIXTURES) + "/schema_def.bin", std::ios::binary);
  ASSERT_TRUE(file.good());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const Bytes fixture((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  DictRecord custno = column("CUSTNO", 'C', 1, 8);
  std::memcpy(custno.dr_priority, "  9", 3);
  char t1[] = "Customer", t2[] = "Kunde";
  char* titles[] = {t1, t2};
  custno.dr_titles = titles;
  custno.dr_title_count = 2;
  DictRecord balance = column("BALANCE", 'P', 9, 6);
  balance.dr_type_variant = 2;
  balance.dr_digits = 11;
  balance.dr_decimals = 2;
  balance.dr_signed = 1;
  balance.dr_default_kind = kDictDefaultNumber;
  char zero[] = "0";
  balance.dr_default_text = zero;
  DictRecord lines = column("LINES", 'C', 15, 40);
  lines.dr_validate_kind = 'L';
  std::memcpy(lines.dr_validate_list, "ABC                 ", kDictValidateWidth);
  std::memcpy(lines.dr_occurs, "4  ", 3);
  DictRecord name = column("$NAME", 0, 0, 0);
  // Split for the same reason as in WritesExactBytes: 'C' is a hex digit and would join the \x09.
  // The leading 10 counts the length byte and the nine letters.
  std::memcpy(name.dr_title,
              "\x0a\x09"
              "Customers",
              11);
  DictRecord iprefix = column("$IPREFIX", 0, 0, 0);
  DictRecord temp = column("$TEMP", 0, 0, 0);
  TableDefinition def{};
  // The chain's order is the order of the records in the stream, so it has to match the generated
  // bytes. $IPREFIX and $TEMP take their values from the definition's members, not from their
  // entries.
  def.td_columns = chain({&custno, &balance, &lines, &name, &iprefix, &temp});
  def.td_schema_size = 1024;
  char prefix[] = "CU_";
  def.td_iprefix = prefix;
  def.td_temp = 1;

  BuildTable table;
  uint8_t* stream = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(schema_build(&table.t, &def, &stream, &length), kStatusOk);
  EXPECT_EQ(Bytes(stream, stream + length), fixture);
  heap_free(stream);

  uint32_t count = 0;
  ASSERT_EQ(schema_count_columns(fixture.data(), fixture.size(), &count), kStatusOk);
  EXPECT_EQ(count, 1u + 1u + 4u + 1u);

  std::vector<std::string> names, texts;
  // Walks the stream as a reader would, each record's size giving the start of the next. The
  // assertion on the status must end the test, because size is not valid after a failure and the
  // walk could run on forever.
  for (size_t at = 0; at < fixture.size();) {
    Parsed p(Bytes(fixture.begin() + static_cast<ptrdiff_t>(at), fixture.end()), 2);
    ASSERT_EQ(p.status, kStatusOk) << "at " << at;
    names.emplace_back(p.d.dr_name);
    texts.emplace_back(p.d.dr_title);
    if (names.back() == "BALANCE") {
      EXPECT_EQ(p.d.dr_type_variant, 2);
      EXPECT_EQ(p.d.dr_digits, 11u);
      EXPECT_STREQ(p.d.dr_default_text, "0");
    }
    at += p.size;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CUSTNO", "BALANCE", "LINES", "$NAME", "$IPREFIX", "$TEMP"}));
  // Language 2 picks "Kunde", and falls back to the only title for $NAME. The text of $TEMP is its
  // stored value, the single byte 1.
  EXPECT_EQ(texts, (std::vector<std::string>{"Kunde", "", "", "Customers", "CU_", "\x01"}));
}

// A global because the release function receives only the block and has no place for a context.
// Each case sets it back to 0.
int g_released = 0;
void count_released(void* block) { g_released += block != nullptr ? 1 : 0; }

// Entries are built one after the other, and a failure ends the build at that entry. The stream
// made so far is still handed to the caller, with its length, together with the status.
TEST(SchemaBuild, StopsWithStatusAndKeepsWhatWasBuilt) {
  DictRecord a = column("A", 'C', 1, 4), b = column("B", 'P', 5, 4), c = column("C", 'C', 9, 2);
  b.dr_digits = 5;
  char bad_hex[] = "4G";  // C's default has no stored form
  c.dr_default_kind = kDictDefaultHex;
  c.dr_default_text = bad_hex;
  TableDefinition def{};
  def.td_columns = chain({&a, &b, &c});
  char title[] = "T";
  char* titles[3][1] = {};
  DictRecord* entries[] = {&a, &b, &c};
  // Called again before each build, since a build releases the entries' texts. The titles are
  // local arrays, so the release function may only count them, never free them.
  auto give_titles = [&] {  // each entry one title, released through count_released
    for (int i = 0; i < 3; ++i) {
      titles[i][0] = title;
      entries[i]->dr_titles = titles[i];
      entries[i]->dr_title_count = 1;
      entries[i]->dr_release = count_released;
    }
  };
  // The titles must be in place before the lengths are measured, otherwise one and all would miss
  // each record's title item. B's decimals may still change afterwards: they always take one byte.
  give_titles();
  const size_t one = build_column(a).size();
  const size_t all = one + build_column(b).size() + build_column(c).size();

  struct Case {
    const char* what;
    uint32_t size;
    uint32_t decimals;
    uint16_t record_length;
    StatusCode status;
    size_t length;
    bool a_blank;  // A's default (blanks) reached the default record
    int released;
  } cases[] = {
      {"scale above 7", 512, 8, 64, kSchemaStatusScale, one, true, 2},
      {"no room for the second record", static_cast<uint32_t>(one + 10), 7, 64, kSchemaStatusError, one, true, 2},
      {"default value failure", 512, 7, 64, kDefaultStatusBadValue, all, true, 3},
      {"no room at all", 0, 7, 64, kSchemaStatusError, 0, false, 1},
      {"no default record: header record length 0", 512, 7, 0, kSchemaStatusError, 0, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_released = 0;
    give_titles();
    BuildTable table(true, k.record_length);
    def.td_schema_size = k.size;
    b.dr_decimals = k.decimals;
    uint8_t* stream = nullptr;
    // Preset to a value no case expects, so that a length of 0 is seen to have been written by the
    // build.
    uint32_t length = 99;
    EXPECT_EQ(schema_build(&table.t, &def, &stream, &length), k.status);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(length, k.length);
    if (k.record_length == 0) {
      EXPECT_EQ(table.t.default_record, nullptr);
    } else {
      ASSERT_NE(table.t.default_record, nullptr);
      // A has no default of its own; a 'C' column then gets blanks. Where the build stopped before
      // that, the zeros from the record's creation are still there.
      EXPECT_EQ(Bytes(table.t.default_record, table.t.default_record + 4), k.a_blank ? Bytes(4, ' ') : Bytes(4, 0));
      EXPECT_EQ(Bytes(table.t.default_record + 8, table.t.default_record + 10), Bytes(2, 0));  // C refused: untouched
    }
    EXPECT_EQ(g_released, k.released);  // each entry's texts are released once it is done
    // The caller owns the stream after a failed build as well.
    heap_free(stream);
  }
}

// The column part of the build makes the handle's default record (zero-filled,
// the header's record length) and, for a type-7 table, the header's BLOB
// column list; an old-format table has no BLOB list.
TEST(SchemaBuild, MakesTheDefaultRecordAndTheBlobColumnList) {
  DictRecord code = column("CODE", 'C', 1, 8);
  char text[] = "abc";
  code.dr_default_kind = kDictDefaultText;
  code.dr_default_text = text;
  DictRecord memo = column("MEMO", 'O', 9, 8), picture = column("PIC", 'Q', 17, 8), temp = column("$TEMP", 0, 0, 0);
  TableDefinition def{};
  // $TEMP stands between the two BLOB columns to show that an attribute entry neither ends the
  // list nor takes a place in it.
  def.td_columns = chain({&code, &memo, &temp, &picture});
  def.td_schema_size = 512;
  def.td_temp = 1;
  for (bool type7 : {true, false}) {
    SCOPED_TRACE(type7 ? "type 7" : "old format");
    BuildTable table(type7, 40);
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(schema_build(&table.t, &def, &stream, &length), kStatusOk);
    heap_free(stream);
    ASSERT_NE(table.t.default_record, nullptr);
    Bytes want(40, 0);
    std::memcpy(want.data(), "abc     ", 8);  // the CHAR default, blank-padded; the BLOBs keep zeros
    EXPECT_EQ(Bytes(table.t.default_record, table.t.default_record + 40), want);
    if (type7) {
      EXPECT_EQ(table.header[2696], 2);  // BLOB column count, then 2-byte 0-based positions
      // Stored positions count from 0 while the entries count from 1: 9 becomes 8 and 17 becomes
      // 16.
      EXPECT_EQ(get_be(&table.header[2697], 2), 8u);
      EXPECT_EQ(get_be(&table.header[2699], 2), 16u);
      EXPECT_EQ(table.t.blob_column_count, 2);
    } else {
      EXPECT_EQ(table.t.blob_column_count, 0);
    }
  }

  // One entry on its own, into a handle without a default record yet.
  BuildTable table(true, 40);
  uint8_t room[128];
  SchemaOut out{room, room + sizeof room, false};
  ASSERT_EQ(schema_build_one(&table.t, &memo, out), kStatusOk);
  EXPECT_EQ(Bytes(room, out.pos), build_column(memo));
  EXPECT_NE(table.t.default_record, nullptr);
  EXPECT_EQ(table.header[2696], 1);
  // Ten bytes are too few for MEMO's record. The position must be back at the record's start, not
  // part way through it, and the BLOB count must stay at 1.
  SchemaOut full{room, room + 10, false};
  EXPECT_EQ(schema_build_one(&table.t, &memo, full), kSchemaStatusError);
  EXPECT_EQ(full.pos, room);
  EXPECT_EQ(table.header[2696], 1);
}

// A writer checks the room for the whole item before it writes. One that does not fit sets failed
// and leaves the position alone, so the bytes before it stay a valid sequence of items.
TEST(SchemaWriters, NeverWritePastTheEnd) {
  uint8_t buffer[8];
  std::memset(buffer, 0xCC, sizeof buffer);
  SchemaOut out{buffer, buffer + 6, false};
  // A length of -1 makes the writer measure the text itself. 3 + 3 bytes fill the six available
  // exactly, which still counts as fitting.
  schema_put_item(out, 0, "ABC", -1);
  EXPECT_EQ(out.pos, buffer + 6);
  schema_put_item(out, 0, "X", 1);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.pos, buffer + 6);
  EXPECT_EQ(buffer[6], 0xCC);

  uint8_t big[16];
  SchemaOut wide{big, big + sizeof big, false};
  std::string huge(kSchemaItemMax + 1, 'x');
  schema_put_item(wide, 0, huge.data(), static_cast<int>(huge.size()));
  EXPECT_TRUE(wide.failed);  // N cannot count it

  DictRecord d = column("K", 'C', 1, 1);
  // A default kind without a stored form is reported through failed as well, although there is
  // plenty of room.
  d.dr_default_kind = 9;
  uint8_t room[128];
  SchemaOut bad{room, room + sizeof room, false};
  schema_build_column(bad, &d);
  EXPECT_TRUE(bad.failed);
}

TEST(SchemaWriters, TextFormsAndNumbers) {
  uint8_t buffer[64];
  SchemaOut out{buffer, buffer + sizeof buffer, false};
  schema_put_text(out, 12, " LEADING", 8);  // begins with a blank: nothing
  schema_put_trimmed(out, 14, "AB   ", 5);
  schema_put_trimmed(out, 14, "X\0Z  ", 5);  // a NUL is a character, only blanks are trimmed
  schema_put_trimmed(out, 14, "\0\0", 2);    // a NUL is no blank: written
  // The last argument is the number of bytes to store, high byte first; a width of 0 leaves the
  // item out.
  schema_put_number(out, 23, 0x010203, 3);
  schema_put_number(out, 23, 5, 0);  // nothing
  // A null string is kept as a counted string of length 0, so the titles behind it do not move to
  // another language. The value is 3 + 1 + 2 = 6 bytes.
  const char* strings[] = {"ab", nullptr, "c"};
  schema_put_strings(out, 13, strings, 3);
  Bytes want = {14, 0, 2, 'A', 'B', 14, 0, 3, 'X', 0, 'Z', 14, 0, 2, 0, 0, 23, 0, 3, 1, 2, 3, 13, 0, 6, 2, 'a', 'b', 0, 1, 'c'};
  EXPECT_EQ(Bytes(buffer, out.pos), want);
  EXPECT_FALSE(out.failed);

  uint8_t room[300];
  SchemaOut longer{room, room + sizeof room, false};
  std::string title(256, 't');
  const char* one[] = {title.c_str()};
  schema_put_strings(longer, 13, one, 1);  // a length byte counts at most 255
  ASSERT_FALSE(longer.failed);
  EXPECT_EQ(longer.pos - room, 3 + 1 + 255);
  // One length byte and 255 characters make 256, stored as 01 00. The item's own length has two
  // bytes and can hold what the string's single byte cannot.
  EXPECT_EQ(get_be(room + 1, 2), 256u);
  EXPECT_EQ(room[3], 255);
}

// Offers nine BLOB columns and one 'C' column to both kinds of table. The type-7 list has eight
// places; the old-format header must stay byte for byte as it was.
TEST(SchemaHelpers, BlobColumnsGoToTheType7HeaderList) {
  BuildTable table;
  BuildTable old(false);
  for (uint32_t i = 1; i <= 10; ++i) {
    // The types run through Q, Z and O with 'C' at the fourth. Entries 1-3 and 5-9 fill the eight
    // places, so place 3 holds entry 5 (50 - 1 = 49), place 7 holds entry 9 (89), and entry 10 is
    // the ninth BLOB.
    DictRecord d = column("B", i == 4 ? 'C' : "OQZ"[i % 3], i * 10, 8);
    blob_column_list_add(&table.t, &d);
    blob_column_list_add(&old.t, &d);
  }
  ASSERT_EQ(table.header[2696], 8);  // a ninth is not recorded
  EXPECT_EQ(table.t.blob_column_count, 8);
  EXPECT_EQ(get_be(&table.header[2697], 2), 9u);
  EXPECT_EQ(get_be(&table.header[2697 + 2 * 3], 2), 49u);  // the 'C' column was left out
  EXPECT_EQ(get_be(&table.header[2697 + 2 * 7], 2), 89u);
  EXPECT_EQ(get_be(&table.header[2697 + 2 * 8], 2), 0u);
  EXPECT_EQ(old.t.blob_column_count, 0);
  EXPECT_EQ(old.header, BuildTable(false).header);
}

// Precision and scale from the digit counts, or from the numeric picture that
// begins at the picture member's third character and ends with the member.
TEST(SchemaHelpers, NumericSizeFromDigitsOrPicture) {
  // Digit counts win when they are given, cut to their low byte (0x109 gives 9). With digits 0 the
  // picture decides the sign too: "P 000" is unsigned although is_signed is 1, and "-###.##" gives
  // 3 + 2 digits with 2 behind the point.
  struct Case {
    const char* what;
    uint32_t digits, decimals;
    uint8_t is_signed;
    const char* picture;  // 18 characters
    uint8_t precision, scale;
    bool is_unsigned;
  } cases[] = {
      {"digits, signed", 0x109, 2, 1, "                  ", 9, 2, false},
      {"digits, unsigned", 5, 0, 0, "                  ", 5, 0, true},
      {"signed picture", 0, 0, 1, "P -###.##         ", 5, 2, false},
      {"unsigned picture", 0, 0, 1, "P 000             ", 3, 0, true},
      {"picture to the member's end", 0, 0, 1, "P ################", 16, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DictRecord d = column("N", 'P', 1, 6);
    d.dr_digits = k.digits;
    d.dr_decimals = k.decimals;
    d.dr_signed = k.is_signed;
    std::memcpy(d.dr_picture, k.picture, kDictPictureWidth);
    std::memset(d.dr_display, '#', kDictDisplayWidth);  // never part of the picture
    ColumnDesc c{};
    dict_numeric_size(&d, &c);
    EXPECT_EQ(c.precision, k.precision);
    EXPECT_EQ(c.scale, k.scale);
    EXPECT_EQ((c.flags & kColumnFlagUnsigned) != 0, k.is_unsigned);
  }
}

}  // namespace
}  // namespace vorn
