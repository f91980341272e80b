// The type-7 header against headers made by the independent generator
// (fixtures t7_*.hdr with their manifests): field-for-field decoding, exact
// bytes from the encoder, the sub-version upgrade byte for byte, a status for
// each damaged field at its offset, and the header I/O of a handle.
#include "storage/t7/vdb7_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_test_table.h"

namespace vorn {
namespace {

using test::Bytes;

// Returns the whole file, which for these fixtures is the full header including the partition
// bitmap. The tests that need a page-sized buffer enlarge the result themselves, and each call
// reads the file again, so a test may alter its copy freely.
Bytes fixture(const std::string& name) { return test::file_bytes(test::fixture_dir() + "/" + name + ".hdr"); }

// Two lower-case digits for each byte, high half first, so 0x4F becomes "4f". The manifests hold
// byte fields as text in this form, and the comparison is on strings.
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A failed decode
// is therefore recorded and the caller goes on with whatever h holds; callers that loop over
// fixtures set a trace to show which one failed.
Vdb7Header decoded(const Bytes& b) {
  Vdb7Header h;
  EXPECT_EQ(vdb7_header_decode(b.data(), b.size(), &h), kStatusOk);
  return h;
}

// Every field the manifest names, compared with the decoded record.
void expect_matches_manifest(const Vdb7Header& h, const std::string& name) {
  // The field names repeat for every fixture, so the trace is what tells which header a failed
  // comparison belongs to.
  SCOPED_TRACE(name);
  const test::Manifest m = test::fixture_manifest(name);
  // Widening every number to uint64_t lets one loop compare fields of different sizes with the
  // manifest's numbers. A field added to the header record is checked here only once it has its
  // own line in this table.
  const std::pair<const char*, uint64_t> fields[] = {
      {"magic", h.magic},
      {"format", h.format},
      {"sub_version", h.sub_version},
      {"page_kb", h.page_kb},
      {"record_length", h.record_length},
      {"row_count", h.row_count},
      {"created_rows", h.created_rows},
      {"owner", h.owner},
      {"autoextend", h.autoextend},
      {"packing", h.packing},
      {"serial_counter", h.serial_counter},
      {"serial_column", h.serial_column},
      {"stamp_tag", h.stamp_tag},
      {"stamp_seconds", h.stamp_seconds},
      {"opener_count", h.opener_count},
      {"free_page_head", h.free_page_head},
      {"room_chain_head", h.room_chain_head},
      {"full_chain_head", h.full_chain_head},
      {"high_water_page", h.high_water_page},
      {"data_pages", h.data_pages},
      {"schema_page", h.schema_page},
      {"default_page", h.default_page},
      {"file_pages", h.file_pages},
      {"index_count", h.index_count},
      {"word_index_count", h.word_index_count},
      {"mod_time_column", h.mod_time_column},
      {"list_column", h.list_column},
      {"list_count", h.list_count},
      {"exclusion_column", h.exclusion_column},
      {"exclusion_count", h.exclusion_count},
      {"blob_free_0", h.blob_free_heads[0]},
      {"blob_free_1", h.blob_free_heads[1]},
      {"blob_free_2", h.blob_free_heads[2]},
      {"millis_column", h.millis_column},
      {"header_flags", h.header_flags},
      {"blob_column_count", h.blob_column_count},
  };
  for (const auto& [key, value] : fields) EXPECT_EQ(m.num(key), value) << key;
  // Both arrays are compared over their full length, not just the part that list_count or
  // exclusion_count marks as used, so bytes behind the used values must be decoded unchanged too.
  EXPECT_EQ(m.value.at("list_values"), hex(h.list_values.data(), h.list_values.size()));
  EXPECT_EQ(m.value.at("exclusion_values"), hex(h.exclusion_values.data(), h.exclusion_values.size()));
  std::string blobs;
  // Joined with single blanks and none at the front, as the manifest writes it: columns 3 and 7
  // give "3 7", and no BLOB columns give an empty string.
  for (uint16_t c : h.blob_columns) blobs += (blobs.empty() ? "" : " ") + std::to_string(c);
  EXPECT_EQ(m.value.at("blob_columns"), blobs);
  std::string parts;
  // Partition numbers start at 1, so the loop runs up to and including kV7BitmapPartitions. The
  // resulting list is in ascending order, which the string comparison below relies on.
  for (uint32_t p = 1; p <= kV7BitmapPartitions; ++p) {
    if (vdb7_bitmap_test(h.bitmap.data(), p)) parts += (parts.empty() ? "" : " ") + std::to_string(p);
  }
  // A manifest may leave the partitions line out; that counts as an empty bitmap, so a decoded bit
  // that the manifest does not mention still fails.
  EXPECT_EQ(m.value.count("partitions") ? m.value.at("partitions") : "", parts);
  // "index i HEX" / "word i HEX" lines name every non-zero slot.
  std::vector<std::string> slots;
  // All slots are walked, not only the first index_count. Comparing the collected lines as a whole
  // finds a lost descriptor, one in the wrong slot and stray bytes in a slot that should be free.
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    const auto& d = h.indexes[i];
    if (std::any_of(d.begin(), d.end(), [](uint8_t x) { return x != 0; })) {
      slots.push_back("index " + std::to_string(i) + " " + hex(d.data(), d.size()));
    }
  }
  EXPECT_EQ(m.index_lines, slots);
  // An all-zero entry is skipped before the manifest is asked, so the "word" key is needed only
  // when an entry is in use. A used entry must appear there as its slot number, a blank and its
  // bytes in hex.
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    const auto& w = h.word_entries[i];
    const std::string key = "word";
    const bool used = std::any_of(w.begin(), w.end(), [](uint8_t x) { return x != 0; });
    if (!used) continue;
    EXPECT_NE(m.value.at(key).find(std::to_string(i) + " " + hex(w.data(), w.size())), std::string::npos) << i;
  }
}

// The two "_up" fixtures hold the expected result of upgrading the older headers, so all three are
// already in the current layout and this test exercises decoding without the upgrade.
TEST(Vdb7Header, DecodesGeneratedHeaderFieldForField) {
  for (const char* name : {"t7_sub4", "t7_sub3_up", "t7_sub2_up"}) {
    expect_matches_manifest(decoded(fixture(name)), name);
  }
}

TEST(Vdb7Header, EncoderGivesGeneratedBytesExactly) {
  for (const char* name : {"t7_sub4", "t7_sub3_up", "t7_sub2_up"}) {
    SCOPED_TRACE(name);
    const Bytes want = fixture(name);
    const Vdb7Header h = decoded(want);
    // The eight extra bytes of 0xAA are a guard: the encoder is told the larger size and must
    // still stop at the end of the header.
    Bytes full(kV7HeaderFullSize + 8, 0xAA);
    ASSERT_EQ(vdb7_header_encode(h, full.data(), full.size(), true), kStatusOk);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + kV7HeaderFullSize), want);
    EXPECT_EQ(full[kV7HeaderFullSize], 0xAA);  // nothing beyond the header
    // The short form stops before the bitmap and leaves the rest alone.
    Bytes shrt(kV7HeaderFullSize, 0xAA);
    ASSERT_EQ(vdb7_header_encode(h, shrt.data(), shrt.size(), false), kStatusOk);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + kV7HeaderShortSize, shrt.begin()));
    EXPECT_EQ(shrt[kV7PartitionBitmap], 0xAA);
    // Each form has its own minimum: one byte less than the short size is refused for the short
    // form, and one byte less than the full size for the form with the bitmap.
    EXPECT_EQ(vdb7_header_encode(h, shrt.data(), kV7HeaderShortSize - 1, false), kV7StatusWriteShort);
    EXPECT_EQ(vdb7_header_encode(h, shrt.data(), kV7HeaderFullSize - 1, true), kV7StatusWriteShort);
  }
}

// Exactly the short size is enough for a header of the current layout. Its bitmap then comes out
// empty, although the same fixture decoded whole has partition 1 set; 0 from bitmap_first_set
// means no bit, as partitions count from 1.
TEST(Vdb7Header, ShortHeaderDecodesWithoutBitmap) {
  const Bytes b = fixture("t7_sub4");
  Vdb7Header h;
  ASSERT_EQ(vdb7_header_decode(b.data(), kV7HeaderShortSize, &h), kStatusOk);
  EXPECT_EQ(h.row_count, 1234u);
  EXPECT_EQ(bitmap_first_set(h.bitmap.data()), 0u);
  EXPECT_EQ(bitmap_first_set(decoded(b).bitmap.data()), 1u);
}

TEST(Vdb7Header, OlderSubVersionIsUpgradedOnRead) {
  for (const char* name : {"t7_sub3", "t7_sub2"}) {
    SCOPED_TRACE(name);
    const Bytes old = fixture(name);
    const Bytes want = fixture(std::string(name) + "_up");
    // In place, in a buffer longer than the header: the bytes past it stay.
    Bytes buf = old;
    buf.resize(kV7HeaderFullSize + 64, 0xAA);
    // Starts as false so that the true expected below can come only from the upgrade. The test for
    // current sub-versions starts it as true for the opposite reason.
    bool changed = false;
    ASSERT_EQ(vdb7_header_upgrade(buf.data(), buf.size(), &changed), kStatusOk);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kV7HeaderFullSize), want);
    EXPECT_TRUE(std::all_of(buf.begin() + kV7HeaderFullSize, buf.end(), [](uint8_t x) { return x == 0xAA; }));
    // Decoding reads the upgraded form and leaves the caller's bytes alone.
    Vdb7Header h = decoded(old);
    EXPECT_EQ(h.sub_version, kV7SubVersionNew);
    EXPECT_EQ(h.header_flags, 0);
    Bytes again(kV7HeaderFullSize);
    ASSERT_EQ(vdb7_header_encode(h, again.data(), again.size(), true), kStatusOk);
    EXPECT_EQ(again, want);
    EXPECT_EQ(old, fixture(name));
  }
}

// The distance of 836 is 576 + 260. The 576 come from 18 descriptor slots that grow by 32 bytes
// each (58 to 90), the 260 from the widened word entries. Both steps move whatever lies behind
// them, so a wrong size in either shows up here as shifted fields.
TEST(Vdb7Header, SubVersionTwoWithThreeIndexesMovesLaterFieldsBy836) {
  const Bytes old = fixture("t7_sub2");
  Bytes b = old;
  ASSERT_EQ(vdb7_header_upgrade(b.data(), b.size(), nullptr), kStatusOk);
  EXPECT_EQ(b[kV7SubVersion], '4');
  EXPECT_EQ(b[kV7HeaderFlags], 0);
  for (uint32_t i = 0; i < 3; ++i) {
    // Descriptor i moves from 71 + 58 * i to 71 + 90 * i: the one in slot 2 goes from 187 to 251.
    // Its 58 old bytes must arrive unchanged and the 32 new ones behind them must be zero.
    const uint8_t* d = b.data() + 71 + 90 * i;
    EXPECT_EQ(0, std::memcmp(d, old.data() + 71 + 58 * i, 58)) << i;
    EXPECT_TRUE(std::all_of(d + 58, d + 90, [](uint8_t x) { return x == 0; })) << i;
  }
  // Everything from the modification-time column to the bitmap's end, but
  // the flag byte the upgrade clears.
  EXPECT_EQ(0, std::memcmp(b.data() + kV7ModTimeColumn, old.data() + kV7ModTimeColumn - 836,
                           kV7HeaderFlags - kV7ModTimeColumn));
  // Shows that the fixture's flag byte was set before the upgrade. With a zero there, the check
  // for a cleared flag byte above would also pass if the byte had merely been moved.
  EXPECT_EQ(old[kV7HeaderFlags - 836], 0xFF);
  // Continues one byte behind the flags up to the end of the full header. Together with the
  // comparison before it, this covers the moved bytes except the flags.
  EXPECT_EQ(0, std::memcmp(b.data() + kV7HeaderFlags + 1, old.data() + kV7HeaderFlags + 1 - 836,
                           kV7HeaderFullSize - kV7HeaderFlags - 1));
}

TEST(Vdb7Header, EarliestSubVersionsCarryTheirTrailingBlock) {
  // Sub-version '1' is laid out as '2' plus 62 bytes at 5973 that move to
  // 2096 of that layout, which the widening moves on by 576 + 260.
  for (uint8_t sub : {'0', '1'}) {
    Bytes b = fixture("t7_sub2");
    b[kV7SubVersion] = sub;
    // The block gets the values 0x40 to 0x7D, each different from its neighbours, so a move that
    // is off by one byte cannot pass.
    for (uint32_t i = 0; i < kV7Sub01BlockSize; ++i) b[kV7Sub01Block + i] = static_cast<uint8_t>(0x40 + i);
    // Saved before the call, because the upgrade works in place and the old position is
    // overwritten by the fields that move up.
    const Bytes block(b.begin() + kV7Sub01Block, b.begin() + kV7Sub01Block + kV7Sub01BlockSize);
    ASSERT_EQ(vdb7_header_upgrade(b.data(), b.size(), nullptr), kStatusOk);
    EXPECT_EQ(Bytes(b.begin() + 2096 + 836, b.begin() + 2096 + 836 + kV7Sub01BlockSize), block);
    EXPECT_EQ(b[kV7SubVersion], '4');
  }
}

TEST(Vdb7Header, WordWideningClearsTheOldFreeEntriesAndKeepsTheRestOfTheArea) {
  // Sub-version '3' with m entries in use and bytes 2096-2355 of the old
  // layout (special columns and unused bytes) all non-zero.
  for (uint8_t m = 0; m <= kV7MaxWordIndexes; ++m) {
    SCOPED_TRACE(static_cast<int>(m));
    Bytes old = fixture("t7_sub3");
    old[kV7WordIndexCount] = m;
    // Setting the high bit keeps each byte non-zero whatever i is, so any byte the upgrade clears
    // can be told from one it left.
    for (uint32_t i = kV7OldWordsEnd; i < kV7Unused2356; ++i) old[i] = static_cast<uint8_t>(0x80 | i);
    Bytes b = old;
    ASSERT_EQ(vdb7_header_upgrade(b.data(), b.size(), nullptr), kStatusOk);
    // The in-use entries take their new size, and behind them only as many bytes are cleared as
    // the free entries took in the old size. With m = 1 that is 3 * 101 = 303 zero bytes; with m =
    // 4 the cleared range is empty.
    const uint32_t written_end = kV7WordEntries + m * kV7WordEntrySize;
    const uint32_t cleared_end = written_end + (kV7MaxWordIndexes - m) * kV7OldWordEntrySize;
    for (uint32_t i = 0; i < m; ++i) {
      // The old entries have no sort index of their own in this byte, so the upgrade gives each
      // entry in use the same marker value.
      EXPECT_EQ(b[kV7WordEntries + i * kV7WordEntrySize + kV7WordSortIndex], kV7WordSortUpgraded) << i;
    }
    EXPECT_TRUE(std::all_of(b.begin() + written_end, b.begin() + cleared_end, [](uint8_t x) { return x == 0; }));
    // Between the cleared bytes and the end of the widened area, the old content stays at its old
    // offset. A caller must not take this stretch for zeros.
    EXPECT_EQ(Bytes(b.begin() + cleared_end, b.begin() + kV7Unused2356),
              Bytes(old.begin() + cleared_end, old.begin() + kV7Unused2356));
    // The same old bytes also appear at their new place: what began at the end of the old word
    // entries now begins kV7WordWidening bytes later. The range ends before the flag byte, which
    // the upgrade sets to 0.
    EXPECT_EQ(Bytes(b.begin() + kV7Unused2356, b.begin() + kV7HeaderFlags),
              Bytes(old.begin() + kV7OldWordsEnd, old.begin() + kV7HeaderFlags - kV7WordWidening));
  }
}

TEST(Vdb7Header, DescriptorWideningLeavesEveryFreeSlotZero) {
  // Sub-version '2' with n descriptors and four word entries whose bytes are
  // all non-zero but byte 1 (descriptor slot 0): the move leaves a copy of
  // them above the widened descriptors, which must not show in a free slot.
  for (uint8_t n : {0, 1, 3}) {
    SCOPED_TRACE(static_cast<int>(n));
    Bytes b = fixture("t7_sub2");
    b[kV7IndexCount] = n;
    b[kV7OldDescsEnd] = kV7MaxWordIndexes;  // the word count of the old layout
    for (uint32_t i = 0; i < kV7MaxWordIndexes * kV7OldWordEntrySize; ++i) {
      // The descriptor slot must be a valid one, since the upgrade refuses slots from 18 up. A
      // filler of 0x80 or more there would end the call with kV7StatusWordIndexSlot before
      // anything moved.
      b[kV7OldDescsEnd + 1 + i] = i % kV7OldWordEntrySize == kV7WordSortIndex ? 0 : static_cast<uint8_t>(0x80 | i);
    }
    ASSERT_EQ(vdb7_header_upgrade(b.data(), b.size(), nullptr), kStatusOk);
    // Starts at n because the slots below it hold real descriptors. Every later slot must be zero
    // over its full new size, including the part where the moved word entries used to lie.
    for (uint32_t slot = n; slot < kV7MaxIndexes; ++slot) {
      const uint8_t* d = b.data() + kV7IndexDescs + slot * kV7IndexDescSize;
      EXPECT_TRUE(std::all_of(d, d + kV7IndexDescSize, [](uint8_t x) { return x == 0; })) << slot;
    }
  }
}

// Sub-version '5' passes through with its own character; it is not turned into '4'. The flag
// starts as true, so the upgrade has to report "no change" actively.
TEST(Vdb7Header, CurrentSubVersionsAreLeftAsTheyAre) {
  for (uint8_t sub : {'4', '5'}) {
    Bytes b = fixture("t7_sub4");
    b[kV7SubVersion] = sub;
    const Bytes before = b;
    bool changed = true;
    EXPECT_EQ(vdb7_header_upgrade(b.data(), b.size(), &changed), kStatusOk);
    EXPECT_FALSE(changed);
    EXPECT_EQ(b, before);
  }
}

// One corruption: the bytes are laid over the named fixture at offset, which counts in that
// fixture's own layout. For the older fixtures it is thus the position before any widening.
struct Damage {
  const char* what;
  const char* fixture;
  uint32_t offset;
  std::vector<uint8_t> bytes;
  StatusCode status;
};

// Most values lie one step outside the accepted range. The record limit depends on the page: this
// fixture has 16 KB pages, of which 22 bytes are not available to records, so 16362 (0x3FEA) still
// fits and 16363 (0x3FEB) does not. A sub-version above '5' is reported as a foreign format, one
// below '0' with a status of its own.
TEST(Vdb7Header, DamagedFieldGivesItsStatus) {
  const Damage cases[] = {
      {"magic letter", "t7_sub4", kV7Magic, {'W'}, kV7StatusNotTable},
      {"format character", "t7_sub4", kV7Format, {'6'}, kV7StatusNotType7},
      {"sub-version above '5'", "t7_sub4", kV7SubVersion, {'6'}, kV7StatusNotType7},
      {"sub-version below '0'", "t7_sub4", kV7SubVersion, {'/'}, kV7StatusSubVersion},
      {"page size 0", "t7_sub4", kV7PageKb, {0}, kV7StatusPageSize},
      {"page size 7 KB", "t7_sub4", kV7PageKb, {7}, kV7StatusPageSize},
      {"page size 65 KB", "t7_sub4", kV7PageKb, {65}, kV7StatusPageSize},
      {"record length 0", "t7_sub4", kV7RecordLength, {0, 0}, kV7StatusRecordLength},
      {"record length 4", "t7_sub4", kV7RecordLength, {0, 4}, kV7StatusRecordLength},
      {"record longer than a page holds", "t7_sub4", kV7RecordLength, {0x3F, 0xEB}, kV7StatusRecordLength},
      {"packing 101", "t7_sub4", kV7Packing, {101}, kV7StatusPacking},
      {"packing 255", "t7_sub4", kV7Packing, {255}, kV7StatusPacking},
      {"index count 19", "t7_sub4", kV7IndexCount, {19}, kV7StatusIndexCount},
      {"word-index count 5", "t7_sub4", kV7WordIndexCount, {5}, kV7StatusWordIndexCount},
      {"exclusion count 17", "t7_sub4", kV7ExclusionCount, {17}, kV7StatusExclusionCount},
      {"BLOB column count 9", "t7_sub4", kV7BlobColumnCount, {9}, kV7StatusBlobColumnCount},
      // Older layouts: the counts are checked before the widening uses them.
      {"old index count 19", "t7_sub2", kV7IndexCount, {19}, kV7StatusIndexCount},
      {"old word-index count 5", "t7_sub3", kV7WordIndexCount, {5}, kV7StatusWordIndexCount},
      {"old entry naming slot 18", "t7_sub3", kV7WordEntries + 101 + kV7WordSortIndex, {18}, kV7StatusWordIndexSlot},
      {"old entry naming slot 255", "t7_sub3", kV7WordEntries + kV7WordSortIndex, {255}, kV7StatusWordIndexSlot},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps damages from adding up, so the status can come only from
    // the one field changed.
    Bytes b = fixture(c.fixture);
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    Vdb7Header h;
    EXPECT_EQ(vdb7_header_decode(b.data(), b.size(), &h), c.status);
  }
}

// The counterpart of the damaged fields: the last accepted value on each side, such as 8 and 64 KB
// pages or 18 indexes. Moving a limit in the decoder must change a case here and its neighbour
// there.
TEST(Vdb7Header, EdgeValuesAreAccepted) {
  struct Edge {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  const Edge cases[] = {
      {kV7PageKb, {8}},       {kV7PageKb, {64}},        {kV7RecordLength, {0, 5}}, {kV7RecordLength, {0x3F, 0xEA}},
      {kV7IndexCount, {18}},  {kV7WordIndexCount, {4}}, {kV7ExclusionCount, {16}}, {kV7BlobColumnCount, {8}},
      {kV7SubVersion, {'5'}},
  };
  for (const Edge& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes b = fixture("t7_sub4");
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    Vdb7Header h;
    EXPECT_EQ(vdb7_header_decode(b.data(), b.size(), &h), kStatusOk);
  }
}

TEST(Vdb7Header, TooFewBytesIsAShortRead) {
  const Bytes cur = fixture("t7_sub4");
  const Bytes old = fixture("t7_sub3");
  Vdb7Header h;
  EXPECT_EQ(vdb7_header_decode(cur.data(), 2, &h), kV7StatusReadShort);
  EXPECT_EQ(vdb7_header_decode(cur.data(), kV7HeaderShortSize - 1, &h), kV7StatusReadShort);
  EXPECT_EQ(vdb7_header_decode(nullptr, 0, &h), kV7StatusReadShort);
  // An older header is widened into the full size, so it needs all of it.
  EXPECT_EQ(vdb7_header_decode(old.data(), kV7HeaderFullSize - 1, &h), kV7StatusReadShort);
  Bytes b = old;
  EXPECT_EQ(vdb7_header_upgrade(b.data(), kV7HeaderFullSize - 1, nullptr), kV7StatusReadShort);
  // The size is checked before anything is moved, so a refused upgrade leaves the buffer exactly
  // as it was.
  EXPECT_EQ(b, old);
}

// Values computed from the decoded record, not stored as such: the page size, for example, is 16
// KB in the header and 16384 bytes here.
TEST(Vdb7Header, DerivedValues) {
  const Vdb7Header cur = decoded(fixture("t7_sub4"));
  EXPECT_EQ(vdb7_page_size(cur), 16384u);
  EXPECT_EQ(vdb7_autoextend_percent(cur), 25u);
  EXPECT_EQ(vdb7_autoextend_mode(cur), 2u);
  const Vdb7SpecialColumns all = vdb7_special_columns(cur);
  EXPECT_EQ(all.flags, kV7SpecialModTime | kV7SpecialList | kV7SpecialExclusion | kV7SpecialMillis);
  EXPECT_EQ(all.mod_time, 101);
  EXPECT_EQ(all.list, 105);
  EXPECT_EQ(all.list_count, 3);
  EXPECT_EQ(all.exclusion, 113);
  EXPECT_EQ(all.millis, 114);
  // The handle keeps at most 20 list values; a 0 position sets no flag.
  const Vdb7SpecialColumns some = vdb7_special_columns(decoded(fixture("t7_sub2_up")));
  EXPECT_EQ(some.flags, kV7SpecialModTime | kV7SpecialList);
  EXPECT_EQ(some.list_count, 20);

  struct Slots {
    uint32_t page, record, want;
  };
  // The results fit (page - 22) / record, rounded down: 16362 / 120 gives 136, and 8170 / 8170
  // gives 1 where a record of 8171 gives 0. A record length or page size of 0 must give 0, with no
  // division by zero and no wrap below zero.
  for (const Slots& s : {Slots{16384, 120, 136}, Slots{8192, 100, 81}, Slots{65536, 5, 13102}, Slots{8192, 8170, 1},
                         Slots{8192, 8171, 0}, Slots{8192, 0, 0}, Slots{0, 5, 0}}) {
    EXPECT_EQ(vdb7_slots_per_page(s.page, s.record), s.want) << s.page << "/" << s.record;
  }
}

TEST(Vdb7Header, BitmapBitsFollowByteOrderHighBitFirst) {
  struct Bit {
    uint32_t partition, byte;
    uint8_t mask;
  };
  // Partition p lies in byte (p - 1) / 8 under the mask 0x80 >> ((p - 1) % 8). For 300 that is 299
  // = 37 * 8 + 3, so byte 37 and mask 0x10; 32768 is the last bit of the last byte.
  for (const Bit& c : {Bit{1, 0, 0x80}, Bit{8, 0, 0x01}, Bit{9, 1, 0x80}, Bit{300, 37, 0x10}, Bit{32768, 4095, 0x01}}) {
    SCOPED_TRACE(c.partition);
    std::array<uint8_t, kV7BitmapSize> bm{};
    vdb7_bitmap_set(bm.data(), c.partition, true);
    EXPECT_EQ(bm[c.byte], c.mask);
    // All other bytes must still be zero, so setting one partition touches exactly one byte.
    EXPECT_EQ(std::count(bm.begin(), bm.end(), 0), static_cast<long>(kV7BitmapSize - 1));
    EXPECT_TRUE(vdb7_bitmap_test(bm.data(), c.partition));
    EXPECT_EQ(bitmap_first_set(bm.data()), c.partition);
    vdb7_bitmap_set(bm.data(), c.partition, false);
    EXPECT_EQ(bitmap_first_set(bm.data()), 0u);
  }
  // Numbers outside 1 to 32768 are ignored. Taken literally, 32769 would address byte 4096, one
  // past the end of the map, and 0 would lie before its start.
  std::array<uint8_t, kV7BitmapSize> bm{};
  vdb7_bitmap_set(bm.data(), 0, true);
  vdb7_bitmap_set(bm.data(), 32769, true);
  EXPECT_EQ(bitmap_first_set(bm.data()), 0u);
  EXPECT_FALSE(vdb7_bitmap_test(bm.data(), 32769));
}

TEST(Vdb7Header, PartitionMapCopyPadsWithZeros) {
  const Vdb7Header h = decoded(fixture("t7_sub4"));
  Bytes out(5000, 0xAA);
  vdb7_bitmap_copy(h.bitmap.data(), out.data(), out.size());
  EXPECT_TRUE(std::equal(h.bitmap.begin(), h.bitmap.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + kV7BitmapSize, out.end(), [](uint8_t x) { return x == 0; }));
  // A target smaller than the map gets only its first bytes. Partitions 1 and 9 are the top bits
  // of bytes 0 and 1, hence 0x80, 0x80; partition 32768 is cut off.
  Bytes small(3, 0xAA);
  vdb7_bitmap_copy(h.bitmap.data(), small.data(), small.size());
  EXPECT_EQ(small, (Bytes{0x80, 0x80, 0x00}));
}

// ---- Header I/O of a handle ------------------------------------------------------

TEST(Vdb7HeaderIo, WriteThenReadThroughTheFile) {
  test::TempDir root(true);
  test::TestTable tt("/t7.vdb", kVdbFormat7);
  VdbTable* t = tt.t;
  Bytes page(16384, 0);
  const Bytes src = fixture("t7_sub4");
  std::copy(src.begin(), src.end(), page.begin());
  // The handle only borrows this buffer. The vector is declared after the table and so is
  // destroyed first, which is why the pointer is set back to null at the end of the test, as in
  // the tests below.
  t->header = page.data();
  t->page_size = 16384;

  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  // Only the header goes to the file, not the rest of the 16 KB page: the file is as long as the
  // fixture.
  EXPECT_EQ(test::file_bytes(root.file("t7.vdb")), src);
  // A short write leaves the bitmap in the file as it was.
  page[kV7RowCount + 3] = 0x55;
  // Clears the bit of partition 1 in memory only. The short write must carry the changed row count
  // to the file and leave 0x80 at this place there.
  page[kV7PartitionBitmap] = 0;
  ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  Bytes file = test::file_bytes(root.file("t7.vdb"));
  EXPECT_EQ(file[kV7RowCount + 3], 0x55);
  EXPECT_EQ(file[kV7PartitionBitmap], 0x80);

  // Wiping the page first makes sure that the bytes compared below were really read from the file.
  std::fill(page.begin(), page.end(), 0);
  ASSERT_EQ(vdb7_read_header(t, true), kStatusOk);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), page.begin()));
  t->header = nullptr;
}

TEST(Vdb7HeaderIo, WriteRefusesAnInconsistentBuffer) {
  test::TempDir root(true);
  test::TestTable tt("/t7.vdb", kVdbFormat7);
  VdbTable* t = tt.t;
  Bytes page = fixture("t7_sub4");
  page.resize(16384, 0);
  t->header = page.data();
  // Each case sets one byte of a good header plus the handle's page size and in-memory flag. The
  // two page-size cases write 16, the value already there, so the mismatch comes from the handle's
  // 8192. The in-memory flag lifts the page-size check but not the format check.
  struct Case {
    uint32_t offset;
    uint8_t value;
    uint32_t page_size;
    uint8_t in_memory;
    StatusCode want;
  };
  for (const Case& c :
       {Case{kV7Magic, 'X', 16384, 0, kV7StatusBufferBad}, Case{kV7Format, '6', 16384, 0, kV7StatusBufferBad},
        Case{kV7PageKb, 16, 8192, 0, kV7StatusBufferBad}, Case{kV7Format, '6', 16384, 1, kV7StatusBufferBad},
        Case{kV7PageKb, 16, 8192, 1, kStatusOk}}) {
    Bytes b = page;
    b[c.offset] = c.value;
    t->header = b.data();
    t->page_size = c.page_size;
    t->header_in_memory = c.in_memory;
    EXPECT_EQ(vdb7_write_header(t, true), c.want) << c.offset << " " << int(c.in_memory);
  }
  // Nothing reached the file.
  EXPECT_TRUE(test::file_bytes(root.file("t7.vdb")).empty());
  t->header = nullptr;
}

TEST(Vdb7HeaderIo, ShortFileIsAShortRead) {
  test::TempDir root(true);
  test::TestTable tt("/t7.vdb", kVdbFormat7);
  Bytes src = fixture("t7_sub4");
  // One byte short of the full header: reading with the bitmap fails, while the short form asks
  // for less and succeeds on the same file.
  src.resize(kV7HeaderFullSize - 1);
  test::put_file(root.file("t7.vdb"), src);
  Bytes page(8192, 0);
  tt.t->header = page.data();
  EXPECT_EQ(vdb7_read_header(tt.t, true), kV7StatusReadShort);
  EXPECT_EQ(vdb7_read_header(tt.t, false), kStatusOk);
  tt.t->header = nullptr;
}

// ---- Upgrade and partition bookkeeping of a handle --------------------------------

TEST(Vdb7HeaderIo, UpgradeOfAHandleWritesOnlyInAWritingState) {
  struct Case {
    char mode;
    bool written;
  };
  // All four modes must leave the upgraded header in memory; only 'U' and 'X' also store it. For
  // 'W' and 'R' the file stays empty, because this test never wrote one.
  for (const Case& c : {Case{'U', true}, Case{'X', true}, Case{'W', false}, Case{'R', false}}) {
    SCOPED_TRACE(c.mode);
    test::TempDir root(true);
    test::TestTable tt("/t7.vdb", kVdbFormat7, c.mode);
    Bytes page = fixture("t7_sub3");
    page.resize(8192, 0);
    tt.t->header = page.data();
    // Must agree with the page size named in the header, since the write in the 'U' and 'X' cases
    // refuses a buffer whose size differs from the handle's.
    tt.t->page_size = 8192;
    ASSERT_EQ(vdb7_upgrade_header(tt.t, true), kStatusOk);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + kV7HeaderFullSize), fixture("t7_sub3_up"));
    EXPECT_EQ(test::file_bytes(root.file("t7.vdb")), c.written ? fixture("t7_sub3_up") : Bytes{});
    tt.t->header = nullptr;
  }
}

TEST(Vdb7HeaderIo, EachProcessCountsOncePerFile) {
  test::TempDir root(true);
  Bytes page = fixture("t7_sub4");  // opener count 3, partitions 1, 9, 32768
  page.resize(16384, 0);
  test::TestTable first("/t7.vdb", kVdbFormat7, 'W');
  first.t->header = page.data();
  // A partition the fixture's bitmap does not contain, so that setting and clearing its bit can
  // both be seen.
  first.t->partition = 5;
  const uint8_t* bitmap = page.data() + kV7PartitionBitmap;

  vdb7_set_partition(first.t, true);
  EXPECT_EQ(vdb7_opener_count(first.t), 4);
  EXPECT_TRUE(vdb7_bitmap_test(bitmap, 5));
  vdb7_set_partition(first.t, true);  // already registered
  EXPECT_EQ(vdb7_opener_count(first.t), 4);

  {
    // A second writing handle of the same file changes neither bit nor count.
    test::TestTable second("/t7.vdb", kVdbFormat7, 'W');
    // Both handles work on the same header bytes, so a second count or an early clearing of the
    // bit by this handle would show at once.
    second.t->header = page.data();
    second.t->partition = 5;
    vdb7_set_partition(second.t, true);
    EXPECT_EQ(vdb7_opener_count(second.t), 4);
    EXPECT_EQ(second.t->partition_registered, 1);
    // The second handle gives up its registration while the first still holds one. If the bit were
    // cleared here, the process would look gone although it still has the file open.
    vdb7_set_partition(second.t, false);
    EXPECT_EQ(vdb7_opener_count(second.t), 4);
    EXPECT_TRUE(vdb7_bitmap_test(bitmap, 5));
    second.t->header = nullptr;
  }

  vdb7_set_partition(first.t, false);
  EXPECT_EQ(vdb7_opener_count(first.t), 3);
  EXPECT_FALSE(vdb7_bitmap_test(bitmap, 5));
  vdb7_set_partition(first.t, false);  // not registered: no second decrement
  EXPECT_EQ(vdb7_opener_count(first.t), 3);
  // A count of 0 never goes below 0.
  put_be(page.data() + kV7OpenerCount, 0, 2);
  // Registration is forced on, because an unregistered handle returns without touching the count
  // and the lower limit would not be reached. A decrement of 0 in the two-byte field would
  // otherwise wrap to 65535.
  first.t->partition_registered = 1;
  vdb7_set_partition(first.t, false);
  EXPECT_EQ(vdb7_opener_count(first.t), 0);
  first.t->header = nullptr;
}

TEST(Vdb7HeaderIo, ClaimExclusiveOnlyWhenNobodyHasTheFileOpen) {
  test::TempDir root(true);
  Bytes page = fixture("t7_sub4");
  page.resize(16384, 0);
  test::TestTable tt("/t7.vdb", kVdbFormat7, 'X');
  tt.t->header = page.data();
  tt.t->partition = 12;
  // A made-up value, so that the reset to 0 by the failed claim can be seen.
  tt.t->blocking_pid = 99;
  EXPECT_EQ(vdb7_claim_exclusive(tt.t), 0);  // opener count 3
  EXPECT_EQ(tt.t->blocking_pid, 0);          // no process-status segment here
  // The refused claim leaves the owner stored in the fixture in place.
  EXPECT_EQ(vdb7_owner_partition(tt.t), 7u);

  // Count 0 with stale bits: the bitmap is cleared and only this partition set.
  put_be(page.data() + kV7OpenerCount, 0, 2);
  // The opener count alone decides: at 0 the claim succeeds even though bits are still set. It
  // then stores the partition as owner, counts it as the one opener and rebuilds the bitmap.
  EXPECT_EQ(vdb7_claim_exclusive(tt.t), 1);
  EXPECT_EQ(vdb7_owner_partition(tt.t), 12u);
  EXPECT_EQ(vdb7_opener_count(tt.t), 1);
  EXPECT_EQ(bitmap_first_set(page.data() + kV7PartitionBitmap), 12u);
  // Checked separately because bitmap_first_set reports only the lowest bit and would not show a
  // stale one above 12.
  EXPECT_FALSE(vdb7_bitmap_test(page.data() + kV7PartitionBitmap, 32768));

  vdb7_clear_owner(tt.t, 0);
  EXPECT_EQ(vdb7_owner_partition(tt.t), 0u);
  EXPECT_EQ(bitmap_first_set(page.data() + kV7PartitionBitmap), 0u);
  tt.t->header = nullptr;
  // Without a header, or without a handle at all, the answer is -1, which keeps "unknown" apart
  // from a real count of 0.
  EXPECT_EQ(vdb7_opener_count(tt.t), -1);
  EXPECT_EQ(vdb7_opener_count(nullptr), -1);
}

}  // namespace
}  // namespace vorn
