// Verification of type-7 files made by the independent generator
// (storage/tests/fixtures/gen): a table of deliberate damages, each made at
// the named offset of the structure it breaks (header fields, index and
// word-index anchors, leaves and nodes, the default-record block, data and
// BLOB slot pages, word runs), found by verification at its level, and not
// below it, with the check's own status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_default.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_blob_layout.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_layout.h"
#include "storage/t7/vdb7_verify.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn {
namespace {
namespace fixture_damage {  // its own names within the tests built together

using test::Bytes;

constexpr uint32_t kPage = 8192;

// Pages of the fixtures (their manifests, storage/tests/fixtures/README.md).
// t7_blobs_8k: the root leaf of its index, its data page, the BLOB slot pages
// of classes 1, 0 and 2 (each its class list's head), the word index's leaf
// and run page.
constexpr uint32_t kBlobsLeaf = 3, kBlobsData = 4, kSlots64 = 5, kSlots512 = 6, kSlots2048 = 7, kWordLeaf = 12,
                   kWordRun = 13;
constexpr uint32_t kBlobsPages = 18;  // the pages the file holds
constexpr uint32_t kWordWidth = 8;    // its word index's word width
// t7_split_8k: the root node over leaves 3 and 6, one separator of 200 bytes.
constexpr uint32_t kSplitRoot = 7;
// t7_blobs_full_8k: class-2 slot page 5, full and off its class list.
constexpr uint32_t kFullSlots = 5;

uint64_t at(uint32_t page, uint32_t offset) { return uint64_t{page} * kPage + offset; }
uint64_t desc(uint32_t i, uint32_t field) { return kV7IndexDescs + uint64_t{i} * kV7IndexDescSize + field; }
uint64_t word(uint32_t field) { return kV7WordEntries + field; }
Bytes b1(uint8_t v) { return {v}; }
Bytes be2(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be4(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes text(const char* s) { return Bytes(s, s + std::string(s).size()); }
uint64_t word_column(uint32_t k, uint32_t field) { return word(kV7WordColumns + k * kV7WordColumnSize + field); }
uint64_t slot(uint32_t page, uint32_t cls, uint32_t i, uint32_t field) {
  return at(page, kBlobSlotPageHeaderSize + i * blob_slot_size(cls) + field);
}

struct Damage {
  const char* name;
  const char* fixture;
  uint64_t offset;
  Bytes bytes;
  int32_t level;  // the lowest level that finds it
  StatusCode found;
};

class Vdb7VerifyDamage : public test::FixtureRoot, public ::testing::TestWithParam<Damage> {
 protected:
  StatusCode verify(const std::string& path, int32_t level) {
    VdbTable* t = nullptr;
    EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    StatusCode s = vdb_table_open(t, 'W', path.c_str(), 7, 0, 0);
    if (s == kStatusOk) s = t->ops->vdb_op_verify(t, level);
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    return s;
  }
};

TEST_P(Vdb7VerifyDamage, IsFoundAtItsLevelWithItsStatus) {
  const Damage& d = GetParam();
  const std::string path = copy(d.fixture);
  ASSERT_EQ(verify(path, 10), kStatusOk) << "the fixture itself";
  Bytes file = test::file_bytes(host(d.fixture));
  ASSERT_LE(d.offset + d.bytes.size(), file.size());
  ASSERT_NE(
      Bytes(file.begin() + static_cast<long>(d.offset), file.begin() + static_cast<long>(d.offset + d.bytes.size())),
      d.bytes)
      << "the damage changes nothing";
  std::copy(d.bytes.begin(), d.bytes.end(), file.begin() + static_cast<long>(d.offset));
  test::put_file(host(d.fixture), file);
  if (d.level > 0) {
    EXPECT_EQ(verify(path, d.level - 1), kStatusOk) << "found below its level";
  }
  EXPECT_EQ(verify(path, d.level), d.found) << std::hex << verify(path, d.level);
}

const Damage kDamages[] = {
    // The header's page counts.
    {"high-water page below the first data page", "t7_blobs_8k", kV7HighWaterPage, be4(2), 0, kV7VerifyPageCounts},
    {"high-water page beyond the page count", "t7_blobs_8k", kV7HighWaterPage, be4(kBlobsPages + 1), 0,
     kV7VerifyPageCounts},
    {"page count beyond the file", "t7_blobs_8k", kV7FilePages, be4(kBlobsPages + 1), 0, kV7VerifyPageCounts},
    // Index descriptors.
    {"descriptor in use beyond the index count", "t7_blobs_8k", desc(1, kV7DescKeyLength), b1(8), 0,
     kV7VerifyIndexDesc},
    {"descriptor naming another slot", "t7_blobs_8k", desc(0, kV7DescIndexNumber), b1(1), 0, kV7VerifyIndexDesc},
    {"key part count", "t7_blobs_8k", desc(0, kV7DescKeyPartCount), b1(2), 0, kV7VerifyIndexDesc},
    {"key length not the parts' lengths", "t7_blobs_8k", desc(0, kV7DescKeyLength), b1(9), 0, kV7VerifyIndexDesc},
    {"height 0", "t7_blobs_8k", desc(0, kV7DescHeight), b1(0), 0, kV7VerifyIndexDesc},
    {"a tree of one level whose root is not its leaf", "t7_blobs_8k", desc(0, kV7DescRoot), be4(kBlobsData), 0,
     kV7VerifyIndexDesc},
    // Word-index entries.
    {"word-index entry naming another number", "t7_blobs_8k", word(kWsEntryNumber), b1(1), 0, kV7VerifyWordDesc},
    {"sort length not the sort parts' lengths", "t7_blobs_8k", word(kWsEntrySortLength), b1(5), 0, kV7VerifyWordDesc},
    {"word-index height 0", "t7_blobs_8k", word(kWsEntryHeight), b1(0), 0, kV7VerifyWordDesc},
    {"word index in use beyond the count", "t7_blobs_8k", kV7WordIndexCount, b1(0), 0, kV7VerifyWordDesc},
    // Capacities: an index's are what a page of its keys holds; a word
    // index's from 1 (its run capacity from 0, the page's) up to that.
    {"node capacity below a page's", "t7_blobs_8k", desc(0, kV7DescNodeCapacity), be2(2), 0, kV7VerifyIndexDesc},
    {"node capacity beyond a page", "t7_blobs_8k", desc(0, kV7DescNodeCapacity), be2(0xFFFF), 0, kV7VerifyIndexDesc},
    {"leaf capacity below a page's", "t7_blobs_8k", desc(0, kV7DescLeafCapacity), be2(2), 0, kV7VerifyIndexDesc},
    {"node capacity of a split tree", "t7_split_8k", desc(0, kV7DescNodeCapacity), be2(3), 0, kV7VerifyIndexDesc},
    {"leaf capacity of a split tree", "t7_split_8k", desc(0, kV7DescLeafCapacity), be2(20), 0, kV7VerifyIndexDesc},
    {"word-index node capacity 0", "t7_blobs_8k", word(kWsEntryNodeCapacity), be2(0), 0, kV7VerifyWordDesc},
    {"word-index node capacity beyond a page", "t7_blobs_8k", word(kWsEntryNodeCapacity), be2(0xFFFF), 0,
     kV7VerifyWordDesc},
    {"word-index leaf capacity 0", "t7_blobs_8k", word(kWsEntryLeafCapacity), be2(0), 0, kV7VerifyWordDesc},
    {"word-index leaf capacity beyond a page", "t7_blobs_8k", word(kWsEntryLeafCapacity), be2(0xFFFF), 0,
     kV7VerifyWordDesc},
    {"word-index run capacity beyond a page", "t7_blobs_8k", word(kWsEntryRunCapacity), be2(0xFFFF), 0,
     kV7VerifyWordDesc},
    // Word columns: one, TITLE (position 16, 30 bytes).
    {"no word column", "t7_blobs_8k", word(kV7WordColumnCount), b1(0), 0, kV7VerifyWordDesc},
    {"a word column counted that has no reference", "t7_blobs_8k", word(kV7WordColumnCount), b1(2), 0,
     kV7VerifyWordDesc},
    {"more word columns than an entry holds", "t7_blobs_8k", word(kV7WordColumnCount), b1(9), 0, kV7VerifyWordDesc},
    {"a word column reaching past the record", "t7_blobs_8k", word_column(0, kWsColumnRefLength), be2(40), 0,
     kV7VerifyWordDesc},
    {"a word column over the row's marker", "t7_blobs_8k", word_column(0, 0), be2(1), 0, kV7VerifyWordDesc},
    {"a word column reference beyond the count", "t7_blobs_8k", word_column(1, 0), be2(2), 0, kV7VerifyWordDesc},
    // The special columns: each behind the row's marker, within the record,
    // apart from the others (level 0), and a column of its width (level 3).
    {"a serial column over the row's marker", "t7_table_8k", kV7SerialColumn, be2(1), 0, kV7VerifySpecialColumn},
    {"a serial column reaching past the record", "t7_table_8k", kV7SerialColumn, be2(1800), 0, kV7VerifySpecialColumn},
    {"a serial column at 0xFFFF", "t7_table_8k", kV7SerialColumn, be2(0xFFFF), 0, kV7VerifySpecialColumn},
    {"a modification-time column over the row's marker", "t7_blobs_8k", kV7ModTimeColumn, be2(1), 0,
     kV7VerifySpecialColumn},
    {"a modification-time column at 0xFFFF", "t7_blobs_8k", kV7ModTimeColumn, be2(0xFFFF), 0, kV7VerifySpecialColumn},
    {"a modification-time column over the serial column", "t7_table_8k", kV7ModTimeColumn, be2(10), 0,
     kV7VerifySpecialColumn},
    {"a list column over the row's marker", "t7_blobs_8k", kV7ListColumn, be2(1), 0, kV7VerifySpecialColumn},
    {"a list column at 0xFFFF", "t7_blobs_8k", kV7ListColumn, be2(0xFFFF), 0, kV7VerifySpecialColumn},
    {"an exclusion column over the row's marker", "t7_blobs_8k", kV7ExclusionColumn, be2(1), 0, kV7VerifySpecialColumn},
    {"an exclusion column at 0xFFFF", "t7_blobs_8k", kV7ExclusionColumn, be2(0xFFFF), 0, kV7VerifySpecialColumn},
    {"a millisecond column over the row's marker", "t7_blobs_8k", kV7MillisColumn, be2(1), 0, kV7VerifySpecialColumn},
    {"a millisecond column at 0xFFFF", "t7_blobs_8k", kV7MillisColumn, be2(0xFFFF), 0, kV7VerifySpecialColumn},
    // CODE: 8 bytes at position 2; TITLE: 30 bytes at position 16.
    {"a modification-time column of 8 bytes", "t7_blobs_8k", kV7ModTimeColumn, be2(2), 3, kV7VerifySpecialColumn},
    {"an exclusion column inside another column", "t7_blobs_8k", kV7ExclusionColumn, be2(17), 3,
     kV7VerifySpecialColumn},
    // Leaves.
    {"a leaf of another index", "t7_blobs_8k", at(kBlobsLeaf, kV7LeafIndex), b1(1), 2, kV7VerifyLeafIndex},
    {"a word-index leaf of another word index", "t7_blobs_8k", at(kWordLeaf, kWsPageIndex), b1(1), 2, kV7VerifyWsPage},
    // The default-record block: the open reads it with the schema and
    // refuses a block of another kind or a record past its end; verification
    // finds what the open takes.
    {"default-record block of another kind", "t7_blobs_8k", at(2, kV7DefaultKind), b1(kV7KindBlobChain), 0,
     kDefault7StatusKind},
    {"default-record block on a data page", "t7_blobs_8k", kV7DefaultPage, be4(kBlobsData), 0, kDefault7StatusKind},
    {"default record at another offset", "t7_blobs_8k", at(2, kV7DefaultOffset), be2(12), 3, kV7VerifyDefaultBlock},
    {"default record of another length", "t7_blobs_8k", at(2, kV7DefaultLength), be2(48), 3, kV7VerifyDefaultBlock},
    // The stored schema's columns: CODE's position (1-based, 3 bytes from
    // stream byte 14 of SCHEMA page 1) moved to 48, eight bytes reaching past
    // the record of 49.
    {"a column reaching past the record", "t7_blobs_8k", at(1, kSchemaPageHeaderSize + 16), b1(48), 3,
     kV7VerifyColumns},
    // Data pages and rows.
    {"a data page handing out more slots than it has", "t7_blobs_8k", at(kBlobsData, kV7PageSlotsUsed),
     be2((kPage - kV7PageHeaderSize) / 49 + 1), 3, kV7VerifySlotCount},
    {"serial counter not above the rows' serial numbers", "t7_table_8k", kV7SerialCounter, be4(3), 3, kV7VerifySerial},
    // BLOB slot pages.
    {"a slot value longer than its class holds", "t7_blobs_8k", at(kSlots64, kBlobSlotPageHeaderSize + kBlobSlotLength),
     be2(65), 3, kV7VerifyBlobUnreadable},
    {"a slot naming another row", "t7_blobs_8k", at(kSlots64, kBlobSlotPageHeaderSize + kBlobSlotOwnerSlot + 1), b1(7),
     3, kV7VerifyBlobOwner},
    {"a class-list page of another class", "t7_blobs_8k", at(kSlots64, kBlobSlotClass), b1(3), 3,
     kV7VerifyBlobListHead},
    {"a class-list page marked full", "t7_blobs_8k", at(kSlots2048, kBlobSlotFull), b1(kBlobSlotFullMark), 3,
     kV7VerifyBlobListHead},
    {"a slot page handing out more slots than it has", "t7_blobs_8k", at(kSlots512, kBlobSlotHighWater), be2(16), 3,
     kV7VerifyBlobListHead},
    {"a free-slot chain naming a slot in use", "t7_blobs_8k", at(kSlots512, kBlobSlotFreeHead), be2(0), 3,
     kV7VerifyBlobSlots},
    // Slot pages off the class lists, and what the lists leave out.
    {"a full slot page flagged as one with room", "t7_blobs_full_8k", at(kFullSlots, kBlobSlotFull), b1(0), 3,
     kV7VerifyBlobSlotPage},
    {"a slot page flag of neither kind", "t7_blobs_full_8k", at(kFullSlots, kBlobSlotFull), b1(1), 3,
     kV7VerifyBlobSlotPage},
    {"a full slot page whose first free slot is in use", "t7_blobs_full_8k", at(kFullSlots, kBlobSlotFreeHead), be2(1),
     3, kV7VerifyBlobSlotPage},
    {"a class-list head naming a full page", "t7_blobs_full_8k", kV7BlobFreeHeads + 4 * 2, be4(kFullSlots), 3,
     kV7VerifyBlobListHead},
    {"a value of class 1 in a class-0 slot", "t7_blobs_8k", slot(kSlots512, 0, 0, kBlobSlotLength), be2(32), 3,
     kV7VerifyBlobSlotPage},
    {"a value of class 0 in a class-2 slot", "t7_blobs_8k", slot(kSlots2048, 2, 0, kBlobSlotLength), be2(300), 3,
     kV7VerifyBlobSlotPage},
    {"a class-0 page with room on no list", "t7_blobs_8k", kV7BlobFreeHeads, be4(0), 3, kV7VerifyBlobOffList},
    {"a class-1 page with room on no list", "t7_blobs_8k", kV7BlobFreeHeads + 4, be4(0), 3, kV7VerifyBlobOffList},
    {"a class-2 page with room on no list", "t7_blobs_8k", kV7BlobFreeHeads + 8, be4(0), 3, kV7VerifyBlobOffList},
    // Word runs: the second word's run begins one item on; the run page
    // holds items behind the last word's.
    {"run items behind the last word's", "t7_blobs_8k", at(kWordRun, kWsRunCount), be2(255), 4, kV7VerifyWsRuns},
    {"a word's run not where the one before it ended", "t7_blobs_8k",
     at(kWordLeaf, kWsLeafEntries + (kWordWidth + kWsLeafTail) + kWordWidth + kWsTailRunIndex), be2(3), 4,
     kV7VerifyWsRuns},
    // Index-set nodes: the one separator of t7_split_8k (K021).
    {"a separator above the keys of its right child", "t7_split_8k", at(kSplitRoot, kV7NodeEntries), text("K030"), 6,
     kV7VerifyNodeBounds},
    // Below the keys of its left child: searches for those keys go right and
    // miss them.
    {"a separator below the keys of its left child", "t7_split_8k", at(kSplitRoot, kV7NodeEntries), text("K010"), 3,
     kV7VerifyRowNotInIndex},
    {"a node of another index", "t7_split_8k", at(kSplitRoot, kV7TreeIndex), b1(1), 3, kV7StatusTreePage},
};

INSTANTIATE_TEST_SUITE_P(Damages, Vdb7VerifyDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return test::case_name(p.param.name); });

}  // namespace fixture_damage
}  // namespace
}  // namespace vorn
