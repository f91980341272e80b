// The header bytes that define a table's rows and keys: every field that
// defines them changes the definition when its byte changes, and no field
// that the changes of rows move does; and the flags of an index's key parts.

#include "storage/core/vdb_definition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_tree_layout.h"

namespace vorn {
namespace {

// One row of the tables below: what names the field in a failure message, and defines says whether
// changing the single byte at offset must change the definition.
struct Field {
  const char* what;
  uint32_t offset;
  bool defines;
};

// Index descriptor slot 3 and word-index entry 2 stand for every slot.
constexpr uint32_t kSlot7 = kV7IndexDescs + 3 * kV7IndexDescSize;
// The slots behind kSlot7 and kWord7 are unused in header7, whose index and word-index counts stay
// 0; their rows marked true therefore expect unused entries to count towards the definition too.
constexpr uint32_t kWord7 = kV7WordEntries + 2 * kV7WordEntrySize;

// Where an offset ends in + 1 or + 3 it picks a later byte of a big-endian number, so that the
// change hits its low end. Record length 24 is stored as 00 18; the XOR with 5A turns 18 into 42
// (hex), and the header then gives 66.
const Field kFields7[] = {
    {"format", kV7Format, true},
    {"page size", kV7PageKb, true},
    {"record length", kV7RecordLength + 1, true},
    {"serial column", kV7SerialColumn + 1, true},
    {"schema page", kV7SchemaPage + 3, true},
    {"indexes in use", kV7IndexCount, true},
    {"an index's key length", kSlot7 + kV7DescKeyLength, true},
    {"an index's key part count", kSlot7 + kV7DescKeyPartCount, true},
    {"an index's key part flags", kSlot7 + kV7DescKeyParts + kV7KeyPartFlags, true},
    {"an index's last key part", kSlot7 + kV7IndexDescSize - 1, true},
    {"word indexes", kV7WordIndexCount, true},
    {"a word index's width", kWord7 + kV7WordWidthFlags, true},
    {"a word index's columns", kWord7 + kV7WordColumns, true},
    {"list column", kV7ListColumn + 1, true},
    {"exclusion values", kV7ExclusionValues, true},
    {"millisecond column", kV7MillisColumn + 1, true},
    {"BLOB columns", kV7BlobColumns + 1, true},
    {"rows", kV7RowCount + 3, false},
    {"serial counter", kV7SerialCounter + 3, false},
    {"index-change stamp", kV7StampSeconds + 3, false},
    {"opener count", kV7OpenerCount + 1, false},
    {"free-page chain", kV7FreePageHead + 3, false},
    {"high-water page", kV7HighWaterPage + 3, false},
    {"pages held", kV7FilePages + 3, false},
    {"an index's height", kSlot7 + kV7DescHeight, false},
    {"an index's key count", kSlot7 + kV7DescKeyCount + 3, false},
    {"an index's root", kSlot7 + kV7DescRoot + 3, false},
    {"an index's first leaf", kSlot7 + kV7DescFirstLeaf + 3, false},
    {"a word index's chain", kWord7 + kV7WordChainA + 3, false},
    {"BLOB free lists", kV7BlobFreeHeads + 3, false},
    {"partition bitmap", kV7PartitionBitmap + 7, false},
};

constexpr uint32_t kSlotOld = kOldDescriptors + 3 * kOld6DescSize;

// The last key part's row takes the final byte of slot 3's part area, kOld6MaxKeyParts parts of
// kOldKeyPartSize bytes less one, so the definition has to cover the whole part list, though
// header_old fills in no part.
const Field kFieldsOld[] = {
    {"version", kOldVersion, true},
    {"indexes", kOldIndexCount, true},
    {"record length", kOldRecordLength + 1, true},
    {"block size", kOldBlockSizeByte, true},
    {"serial column", kOldSerialColumn + 1, true},
    {"an index's key length", kSlotOld + kOldDescKeyLength, true},
    {"an index's kind", kSlotOld + kOldDescKind, true},
    {"an index's key part", kSlotOld + kOldDescKeyParts + kOldPartLength, true},
    {"an index's last key part", kSlotOld + kOldDescKeyParts + kOld6MaxKeyParts * kOldKeyPartSize - 1, true},
    {"serial counter", kOldSerialCounter + 3, false},
    {"owner partition", kOldOwnerLow, false},
    {"live records", kOld6LiveRecords + 3, false},
    {"next record", kOld6NextRecord + 3, false},
    {"index-change stamp", kOldStampSeconds + 3, false},
    {"opener count", kOldOpenerCount + 1, false},
    {"an index's height", kSlotOld + kOldDescHeight, false},
    {"an index's key count", kSlotOld + kOld6DescKeyCount + 3, false},
    {"an index's root", kSlotOld + kOld6DescRoot + 2, false},
};

// A zeroed header of 8192 bytes, matching its page size of 8 KB, with record length 24. It has no
// index in use; a test that needs one sets the count and the parts itself.
std::vector<uint8_t> header7() {
  std::vector<uint8_t> h(8192, 0);
  h[kV7Magic] = kV7MagicLetter;
  h[kV7Format] = kV7FormatChar;
  h[kV7SubVersion] = kV7SubVersionNew;
  h[kV7PageKb] = 8;
  put_be(h.data() + kV7RecordLength, 24, 2);
  return h;
}

std::vector<uint8_t> header_old() {
  std::vector<uint8_t> h(kOld6HeaderLength + kOldHeaderReadExtra, 0);
  h[kOldMagic] = kOldMagicLetter;
  h[kOldVersion] = kOldVersionLarge;
  put_be(h.data() + kOldRecordLength, 24, 2);
  return h;
}

// The handle merely points at the private copy, which lives until the return, while the result is
// a string of its own and can be compared after both are gone.
std::string definition_of(const std::vector<uint8_t>& bytes, bool type7) {
  std::vector<uint8_t> copy = bytes;
  VdbTable t{};
  t.format = type7 ? kVdbFormat7 : kVdbFormatOld;
  if (type7) {
    t.header = copy.data();
  } else {
    t.old_header = copy.data();
    t.header_length = static_cast<int16_t>(kOld6HeaderLength);
  }
  std::string out;
  vdb_table_definition(&t, &out);
  return out;
}

// The definition of the untouched header is taken once and must not be empty, since otherwise a
// function that yields nothing would pass the rows whose defines is false.
void expect_fields(const std::vector<uint8_t>& header, const Field* fields, size_t n, bool type7) {
  const std::string before = definition_of(header, type7);
  ASSERT_FALSE(before.empty());
  for (size_t i = 0; i < n; ++i) {
    // A new copy for each row keeps earlier changes from adding up, so a difference comes from
    // this row's byte alone.
    std::vector<uint8_t> changed = header;
    // Byte 1 of an old header is its version: another valid one.
    changed[fields[i].offset] = !type7 && fields[i].offset == kOldVersion ? '5' : changed[fields[i].offset] ^ 0x5A;
    const std::string after = definition_of(changed, type7);
    // One comparison checks both directions: a defining byte that leaves the definition the same
    // fails, and so does a counter or page number that alters it.
    EXPECT_EQ(after != before, fields[i].defines) << fields[i].what << " at " << fields[i].offset;
  }
}

TEST(VdbDefinition, Type7FieldsThatDefineRowsAndKeysAndOnlyThoseChangeIt) {
  expect_fields(header7(), kFields7, std::size(kFields7), true);
}

TEST(VdbDefinition, OldFormatFieldsThatDefineRowsAndKeysAndOnlyThoseChangeIt) {
  expect_fields(header_old(), kFieldsOld, std::size(kFieldsOld), false);
}

TEST(VdbDefinition, AHandleWithoutHeaderHasNone) {
  VdbTable t{};
  t.format = kVdbFormat7;
  // The old text shows that the call empties the string instead of leaving it as it was.
  std::string out = "left over";
  vdb_table_definition(&t, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vdb_index_part_flags(&t, 0, 0), -1);
}

TEST(VdbDefinition, KeyPartFlagsAreThoseOfPartsThatExist) {
  std::vector<uint8_t> h7 = header7();
  h7[kV7IndexCount] = 2;
  uint8_t* part = h7.data() + kV7IndexDescs + kV7IndexDescSize + kV7DescKeyParts;  // index 1, part 0
  // A non-zero position is what makes a part exist: the descriptor's part count is left at 0, yet
  // part 0 is found, while part 1, all zeros, gives -1.
  put_be(part + kV7KeyPartPosition, 2, 2);
  part[kV7KeyPartFlags] = kV7KeyPartDescending;
  // Index 0 gets a position but no flags, so that the answer 0, a part without flags, is told
  // apart from -1.
  put_be(h7.data() + kV7IndexDescs + kV7DescKeyParts + kV7KeyPartPosition, 6, 2);  // index 0, part 0
  VdbTable t7{};
  t7.format = kVdbFormat7;
  t7.header = h7.data();
  EXPECT_EQ(vdb_index_part_flags(&t7, 0, 0), 0);
  EXPECT_EQ(vdb_index_part_flags(&t7, 1, 0), kV7KeyPartDescending);
  EXPECT_EQ(vdb_index_part_flags(&t7, 1, 1), -1);  // no such part
  EXPECT_EQ(vdb_index_part_flags(&t7, 2, 0), -1);  // beyond the indexes in use
  EXPECT_EQ(vdb_index_part_flags(&t7, -1, 0), -1);

  std::vector<uint8_t> ho = header_old();
  ho[kOldIndexCount] = 1;
  uint8_t* old_part = ho.data() + kOldDescriptors + kOldDescKeyParts;
  put_be(old_part + kOldPartPosition, 2, 2);
  old_part[kOldPartFlags] = 0x02;
  VdbTable to{};
  to.format = kVdbFormatOld;
  to.old_header = ho.data();
  to.header_length = static_cast<int16_t>(kOld6HeaderLength);
  EXPECT_EQ(vdb_index_part_flags(&to, 0, 0), 0x02);
  EXPECT_EQ(vdb_index_part_flags(&to, 0, 1), -1);
  // The count of 1 makes index 0 the last one in use, so number 1 is already out of range.
  EXPECT_EQ(vdb_index_part_flags(&to, 1, 0), -1);
}

}  // namespace
}  // namespace vorn
