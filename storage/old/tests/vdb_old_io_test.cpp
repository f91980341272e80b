// Old-format files through an open handle: every fixture's records and
// blocks read byte-exact (expected values from the generator's manifests),
// damaged headers refused without a byte of the file changing, record range
// checks, header writes, and the partition bookkeeping within one process and
// between two real processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_table_root.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;
using test::Manifest;
using test::OldFile;

class VdbOldIo : public ::testing::Test, protected test::FixtureRoot {
 protected:
  // Each test has its own root: nothing of the process-status segment may
  // outlive it.
  void TearDown() override { test::release_process_status(); }
};

Bytes read_record(VdbTable* t, uint32_t n, StatusCode* s) {
  Bytes b(static_cast<uint16_t>(t->record_length) + 10, 0xEE);
  *s = t->ops->vdb_op_read_record(t, RowId{0, n}, b.data(), static_cast<int32_t>(b.size()), 0, 0, nullptr, 0);
  b.resize(static_cast<uint16_t>(t->record_length));
  return b;
}

// ---- Reading ----------------------------------------------------------------------------

TEST_F(VdbOldIo, OpensEveryFixtureAndReadsEveryRecordAndBlockAsTheManifestSays) {
  for (const char* name : test::kOldFixtures) {
    SCOPED_TRACE(name);
    const Manifest m = test::fixture_manifest(name);
    OldFile f;
    ASSERT_EQ(f.open(copy(name), 'R'), kStatusOk);
    VdbTable* t = f.t;
    EXPECT_EQ(uint64_t(t->header_length), m.num("header_length"));
    EXPECT_EQ(uint64_t(t->block_size), m.num("block_size"));
    EXPECT_EQ(uint64_t(t->index_unit), m.num("unit"));
    EXPECT_EQ(uint64_t(t->record_length), m.num("record_length"));
    for (const auto& [n, bytes] : m.records) {
      StatusCode s;
      EXPECT_EQ(read_record(t, n, &s), bytes) << "record " << n;
      EXPECT_EQ(s, kStatusOk);
      EXPECT_EQ(t->current_record, n);
    }
    Bytes block(static_cast<size_t>(t->block_size));
    for (const auto& [n, bytes] : m.blocks) {
      ASSERT_EQ(vdb_old_read_block(t, n, block.data()), block.data()) << "block " << n;
      EXPECT_EQ(block, bytes) << "block " << n;
    }
    // A reader changes nothing, not even a compact extent table.
    f.close();
    EXPECT_EQ(test::file_bytes(host(name)), test::file_bytes(test::fixture_dir() + "/" + name + ".vdb"));
  }
}

TEST_F(VdbOldIo, WritingOpenRewritesCompactTablesInTheLongFormAndKeepsEveryRecord) {
  for (const char* name : {"old_v6_compact_be", "old_v6_compact_le"}) {
    SCOPED_TRACE(name);
    const Manifest before = test::fixture_manifest(name);
    OldFile f;
    ASSERT_EQ(f.open(copy(name), 'W', 3), kStatusOk);
    f.close();
    const Bytes file = test::file_bytes(host(name));
    // Index table {0, count, base}, data table right after it.
    ASSERT_GE(file.size(), 1056u);
    EXPECT_EQ(get_be(&file[1024], 4), 0u);
    EXPECT_EQ(get_be(&file[1028], 4), 2u);
    EXPECT_EQ(get_be64(&file[1032]), 2048u);
    EXPECT_EQ(get_be(&file[1040], 4), 0u);
    EXPECT_EQ(get_be(&file[1044], 4), before.records.size());
    std::string text;
    ASSERT_EQ(test::run_reader(host(name), &text), 0) << text;
    const Manifest after = test::parse_manifest(text);
    EXPECT_EQ(after.value.at("compact"), "0");
    EXPECT_EQ(after.records, before.records);
    EXPECT_EQ(after.blocks, before.blocks);
  }
}

// ---- Damaged headers ----------------------------------------------------------------------

TEST_F(VdbOldIo, DamagedHeaderGivesItsStatusAndLeavesTheFileAsItWas) {
  struct Case {
    const char* fixture;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    StatusCode want;
  } cases[] = {
      {"old_v4", 0, {'X'}, test::kOpenStatusNotTable},
      {"old_v4", 1, {'1'}, kOldStatusVersion},
      {"old_v6", 1, {'8'}, kOldStatusVersion},
      {"old_v4", 4, {0, 4}, kOldStatusRecordLength},
      {"old_v6", 4, {0, 0}, kOldStatusRecordLength},
      {"old_v5", 7, {200}, kOldStatusBlockSize},
      {"old_v6", 7, {0}, kOldStatusBlockSize},
      {"old_v4", 3, {10}, kOldStatusIndexCount},
      {"old_v6", 3, {19}, kOldStatusIndexCount},
      {"old_v6", 16, {0}, kOldStatusIndexExtents},
      {"old_v6", 16, {21}, kOldStatusIndexExtents},
      {"old_v6", 17, {0}, kOldStatusDataExtents},
      {"old_v6", 17, {21}, kOldStatusDataExtents},
      {"old_v6", 1024, {0, 0, 0, 5}, kOldStatusExtentForm},  // neither 0 nor a marker
      {"old_v6", 1056, {0, 0, 0, 7}, kOldStatusExtentForm},  // data table starts badly
      // The second data extent (entry at 1072: first - 1, count, base): a
      // base beyond the signed 64-bit range, a base whose end wraps 64 bits,
      // a first number that wraps to 0, a count that runs past 2^32 - 1.
      {"old_v6", 1080, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, kOldStatusExtentForm},
      {"old_v6", 1080, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, kOldStatusExtentForm},
      {"old_v6", 1072, {0xFF, 0xFF, 0xFF, 0xFF}, kOldStatusExtentForm},
      {"old_v6", 1076, {0xFF, 0xFF, 0xFF, 0xFD}, kOldStatusExtentForm},
      // The second index extent (entry at 1040): its end past 2^63 - 1.
      {"old_v6", 1048, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0x00}, kOldStatusExtentForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " @" + std::to_string(c.offset));
    const std::string path = copy(c.fixture);
    Bytes file = test::file_bytes(host(c.fixture));
    std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + c.offset);
    test::put_file(host(c.fixture), file);
    OldFile f;
    EXPECT_EQ(f.open(path, 'W', 7), c.want);
    EXPECT_EQ(f.t->channel, nullptr);
    EXPECT_EQ(test::file_bytes(host(c.fixture)), file);
  }
  // A file too short for its header block.
  const std::string path = copy("old_v4");
  Bytes file = test::file_bytes(host("old_v4"));
  file.resize(700);
  test::put_file(host("old_v4"), file);
  OldFile f;
  EXPECT_EQ(f.open(path, 'W', 7), test::kOpenStatusHeaderRead);
  EXPECT_EQ(test::file_bytes(host("old_v4")), file);
}

TEST_F(VdbOldIo, HeaderDamagedWhileOpenIsRefusedByTheNextReadAndNeverWrittenBack) {
  const std::string path = copy("old_v6");
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
  Bytes file = test::file_bytes(host("old_v6"));
  struct Case {
    uint32_t offset;
    uint8_t value;
    StatusCode want;
  } cases[] = {
      {0, 'Q', kOldStatusMagic},
      {1, '5', kOldStatusVersion},  // another version under an open handle
      {3, 40, kOldStatusIndexCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes damaged = file;
    damaged[c.offset] = c.value;
    test::put_file(host("old_v6"), damaged);
    EXPECT_EQ(f.t->ops->vdb_op_load_header(f.t, 0, 0), c.want);
    int32_t count = 0;
    EXPECT_EQ(f.t->ops->vdb_op_open_count(f.t, &count, 9), c.want);
    EXPECT_FALSE(f.t->header_locked);
    EXPECT_EQ(test::file_bytes(host("old_v6")), damaged);
  }
  test::put_file(host("old_v6"), file);
}

// Bytes of the header block the layout gives no meaning.
struct Range {
  uint32_t at, length;
};
const std::vector<Range> kUnnamed25 = {{18, 1}, {29, 10}};
const std::vector<Range> kUnnamed6 = {{18, 4}, {34, 6}, {1000, 24}};

TEST_F(VdbOldIo, HeaderWritesKeepEveryByteTheyDoNotName) {
  std::vector<std::string> written;
  for (const char* name : test::kOldFixtures) {
    SCOPED_TRACE(name);
    const std::string path = copy(name);
    Bytes file = test::file_bytes(host(name));
    const bool v6 = file[kOldVersion] == kOldVersionLarge;
    const uint32_t header = v6 ? kOld6HeaderLength : kOld25HeaderLength;
    const std::vector<Range>& unnamed = v6 ? kUnnamed6 : kUnnamed25;
    for (const Range& r : unnamed) std::fill_n(file.begin() + r.at, r.length, 0xA5);
    test::put_file(host(name), file);
    // A shared open, a change and a close; then an exclusive one.
    for (const auto& [mode, percentage] : {std::pair{'W', 25}, std::pair{'U', 10}}) {
      OldFile f;
      ASSERT_EQ(f.open(path, mode, 3), kStatusOk);
      ASSERT_EQ(f.t->ops->vdb_op_set_autoextend(f.t, percentage, 3), kStatusOk);
    }
    const Bytes after = test::file_bytes(host(name));
    for (const Range& r : unnamed) {
      for (uint32_t at = r.at; at < r.at + r.length; ++at) EXPECT_EQ(after[at], 0xA5) << at;
    }
    EXPECT_EQ(after[kOldAutoExtend], 10 / 5 | 3 << kOldAutoExtendModeShift);
    // Every other byte of the block is as it was, but for the fields the opens
    // and closes change: owner, opener count, the bitmap of versions 2-5, and
    // what versions 2-5 read their extent counts and a block-size byte of 0
    // as.
    std::vector<uint32_t> changed = {kOldOwnerLow, kOldOwnerHigh, kOldAutoExtend, kOldOpenerCount, kOldOpenerCount + 1};
    if (!v6) {
      changed.insert(changed.end(), {kOldBlockSizeByte, kOldIndexExtents, kOldDataExtents});
      for (uint32_t at = kOld25Bitmap; at < kOld25Bitmap + kOldBitmapSize; ++at) changed.push_back(at);
    }
    for (uint32_t at = 0; at < header; ++at) {
      if (std::find(changed.begin(), changed.end(), at) == changed.end()) {
        EXPECT_EQ(after[at], file[at]) << at;
      }
    }
    if (!v6) {
      EXPECT_EQ(after[kOldIndexExtents], 1);
      EXPECT_EQ(after[kOldDataExtents], 1);
      EXPECT_EQ(after[kOldBlockSizeByte], file[kOldBlockSizeByte] == 0 ? 2 : file[kOldBlockSizeByte]);
    }
    written.push_back(host(name));
  }
  std::vector<Manifest> read;
  EXPECT_EQ(test::run_reader_many(written, &read), 0);
}

TEST_F(VdbOldIo, BlockSizeByteZeroIsWrittenBackAsTwoByAWritingOpen) {
  const std::string path = copy("old_v5");
  ASSERT_EQ(test::file_bytes(host("old_v5"))[kOldBlockSizeByte], 0);
  {
    OldFile r;
    ASSERT_EQ(r.open(path, 'R'), kStatusOk);
    EXPECT_EQ(r.t->block_size, 512);
  }
  EXPECT_EQ(test::file_bytes(host("old_v5"))[kOldBlockSizeByte], 0);  // a reader writes nothing
  OldFile w;
  ASSERT_EQ(w.open(path, 'W', 3), kStatusOk);
  EXPECT_EQ(w.t->block_size, 512);
  EXPECT_EQ(test::file_bytes(host("old_v5"))[kOldBlockSizeByte], 2);
}

TEST_F(VdbOldIo, CompactTableCountedAsSeveralExtentsHoldsOneExtent) {
  // Header byte 16 says 2, the index table is one compact record.
  const std::string path = copy("old_v6_compact_be");
  Bytes file = test::file_bytes(host("old_v6_compact_be"));
  file[kOldIndexExtents] = 2;
  test::put_file(host("old_v6_compact_be"), file);
  test::put_file(host("as_counted"), file);  // kept for the generator's reader
  const Manifest m = test::fixture_manifest("old_v6_compact_be");
  for (char mode : {'R', 'W'}) {
    SCOPED_TRACE(mode);
    OldFile f;
    ASSERT_EQ(f.open(path, mode, 3), kStatusOk);
    EXPECT_EQ(f.t->extents->index_count, 1u);
    EXPECT_EQ(f.t->old_header[kOldIndexExtents], 1);
    for (const auto& [n, bytes] : m.records) {
      StatusCode s;
      EXPECT_EQ(read_record(f.t, n, &s), bytes) << "record " << n;
      EXPECT_EQ(s, kStatusOk);
    }
  }
  // The writing open counted the one extent and wrote the 16-byte tables.
  const Bytes after = test::file_bytes(host("old_v6_compact_be"));
  EXPECT_EQ(after[kOldIndexExtents], 1);
  EXPECT_EQ(get_be(&after[1024], 4), 0u);
  // The generator's reader reads both files so too.
  std::vector<Manifest> read;
  ASSERT_EQ(test::run_reader_many({host("as_counted"), host("old_v6_compact_be")}, &read), 0);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].value.at("index_extent"), "1 2 2048");
  EXPECT_EQ(read[0].records, m.records);
  EXPECT_EQ(read[1].records, m.records);
}

TEST_F(VdbOldIo, FailedHeaderWriteKeepsTheFileAsItWasAndTheHandleUsable) {
  for (const char* name : {"old_v4", "old_v6"}) {
    for (int error : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(name) + " errno " + std::to_string(error));
      const std::string path = copy(name);
      OldFile f;
      ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
      const Bytes before = test::file_bytes(host(name));
      {
        test::FaultInjection fail(test::FaultCall::kPwrite, 1, error);
        EXPECT_EQ(f.t->ops->vdb_op_set_autoextend(f.t, 50, 1), kOldStatusHeaderWrite);
        EXPECT_EQ(fail.failed(), 1);
      }
      EXPECT_EQ(test::file_bytes(host(name)), before);
      EXPECT_FALSE(f.t->header_locked);
      // The handle goes on: the change is made again, the records read.
      ASSERT_EQ(f.t->ops->vdb_op_set_autoextend(f.t, 50, 1), kStatusOk);
      EXPECT_EQ(test::file_bytes(host(name))[kOldAutoExtend], 50 / 5 | 1 << kOldAutoExtendModeShift);
      for (const auto& [n, bytes] : test::fixture_manifest(name).records) {
        StatusCode s;
        EXPECT_EQ(read_record(f.t, n, &s), bytes) << "record " << n;
      }
    }
  }
}

// ---- Records ---------------------------------------------------------------------------------

TEST_F(VdbOldIo, RecordNumbersAndBuffersAreCheckedBeforeTheFileIsTouched) {
  OldFile f;
  ASSERT_EQ(f.open(copy("old_v6"), 'W', 3), kStatusOk);
  VdbTable* t = f.t;  // 7 slots, next record 7
  uint8_t buf[64] = {};
  const uint8_t rec[24] = {1, 2, 3};
  struct Case {
    const char* what;
    StatusCode (*op)(VdbTable*, uint8_t*, const uint8_t*);
    StatusCode want;
  } cases[] = {
      {"read record 0",
       [](VdbTable* tbl, uint8_t* b, const uint8_t*) {
         return tbl->ops->vdb_op_read_record(tbl, {0, 0}, b, 64, 0, 0, nullptr, 0);
       },
       kOldStatusReadRange},
      {"read past the capacity",
       [](VdbTable* tbl, uint8_t* b, const uint8_t*) {
         return tbl->ops->vdb_op_read_record(tbl, {0, 8}, b, 64, 0, 0, nullptr, 0);
       },
       kOldStatusReadRange},
      {"checked read past the next record",
       [](VdbTable* tbl, uint8_t* b, const uint8_t*) {
         return tbl->ops->vdb_op_read_record(tbl, {0, 7}, b, 64, 1, 0, nullptr, 0);
       },
       kOldStatusReadRange},
      {"read without a buffer",
       [](VdbTable* tbl, uint8_t*, const uint8_t*) {
         return tbl->ops->vdb_op_read_record(tbl, {0, 1}, nullptr, 64, 0, 0, nullptr, 0);
       },
       kOldStatusNoBuffer},
      {"write record 0",
       [](VdbTable* tbl, uint8_t*, const uint8_t* r) {
         return tbl->ops->vdb_op_write_record(tbl, {0, 0}, ByteSpan{r, 24});
       },
       kOldStatusWriteRange},
      {"write past the capacity",
       [](VdbTable* tbl, uint8_t*, const uint8_t* r) {
         return tbl->ops->vdb_op_write_record(tbl, {0, 8}, ByteSpan{r, 24});
       },
       kOldStatusWriteRange},
      {"write nothing",
       [](VdbTable* tbl, uint8_t*, const uint8_t*) {
         return tbl->ops->vdb_op_write_record(tbl, {0, 1}, ByteSpan{nullptr, 24});
       },
       kOldStatusNoRecord},
  };
  const Bytes file = test::file_bytes(host("old_v6"));
  for (const Case& c : cases) {
    const TableIoTotals before = vdb_io_totals();
    EXPECT_EQ(c.op(t, buf, rec), c.want) << c.what;
    EXPECT_EQ(vdb_io_totals().reads, before.reads) << c.what;
    EXPECT_EQ(vdb_io_totals().writes, before.writes) << c.what;
  }
  EXPECT_EQ(test::file_bytes(host("old_v6")), file);
}

TEST_F(VdbOldIo, NumberInNoExtentIsACorruptionStatus) {
  // Header capacity 9 and 5 index blocks, but the extents hold 7 records and
  // 3 blocks.
  const std::string path = copy("old_v6");
  Bytes file = test::file_bytes(host("old_v6"));
  put_be(&file[kOld6RecordSlots], 9, 4);
  put_be(&file[kOld6IndexBlocks], 5, 3);
  test::put_file(host("old_v6"), file);
  OldFile f;
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  StatusCode s;
  read_record(f.t, 8, &s);
  EXPECT_EQ(s, kOldStatusRecordNoExtent);
  EXPECT_EQ(f.t->ops->vdb_op_write_record(f.t, {0, 9}, ByteSpan{file.data(), 24}), kOldStatusRecordNoExtent);
  Bytes block(512);
  EXPECT_EQ(vdb_old_read_block(f.t, 4, block.data()), nullptr);
  EXPECT_EQ(vdb_old_write_block(f.t, 4, block.data()), -1);
}

TEST_F(VdbOldIo, WrittenRecordsReadBackAfterReopenAndThroughTheReader) {
  const std::string path = copy("old_v6");
  Bytes rec(24);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(0x40 + i);
  {
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
    // Record 7 is the first slot of the table never used: it lies in the
    // second data extent.
    ASSERT_EQ(f.t->ops->vdb_op_write_record(f.t, {0, 7}, ByteSpan{rec.data(), 24}), kStatusOk);
    EXPECT_EQ(f.t->current_record, 7u);
  }
  OldFile f;
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  StatusCode s;
  EXPECT_EQ(read_record(f.t, 7, &s), rec);
  std::string text;
  ASSERT_EQ(test::run_reader(host("old_v6"), &text), 0) << text;
  EXPECT_EQ(test::parse_manifest(text).records.at(7), rec);
}

// ---- Partition bookkeeping ----------------------------------------------------------------------

Bytes partition_map(VdbTable* t) {
  Bytes map(170, 0xEE);
  EXPECT_EQ(t->ops->vdb_op_partition_map(t, map.data(), 170), kStatusOk);
  EXPECT_EQ(Bytes(map.begin() + 160, map.end()), Bytes(10, 0));
  map.resize(160);
  return map;
}

std::vector<uint32_t> partitions_of(const Bytes& map) {
  std::vector<uint32_t> out;
  for (uint32_t p = 1; p <= 1280; ++p) {
    if (vdb_old_bitmap_test(map.data(), p)) out.push_back(p);
  }
  return out;
}

int32_t opener_count(VdbTable* t) {
  int32_t n = -5;
  EXPECT_EQ(t->ops->vdb_op_open_count(t, &n, -1), kStatusOk);
  return n;
}

TEST_F(VdbOldIo, OpenersAndTheExclusiveOwnerAreKeptInTheFile) {
  for (const char* name : {"old_v6", "old_v2"}) {  // bitmap in the file / in the header
    SCOPED_TRACE(name);
    const std::string path = copy(name);
    {
      // 'U' clears the stale openers and owner and makes its partition owner.
      OldFile u;
      ASSERT_EQ(u.open(path, 'U', 20), kStatusOk);
      EXPECT_EQ(u.t->mode, 'X');
      EXPECT_EQ(vdb_old_owner_partition(u.t), 20u);
      EXPECT_EQ(partitions_of(partition_map(u.t)), std::vector<uint32_t>{20});
      EXPECT_EQ(opener_count(u.t), 1);
    }
    OldFile w5, w1281, x, r;
    ASSERT_EQ(w5.open(path, 'W', 5), kStatusOk);
    ASSERT_EQ(w1281.open(path, 'W', 1281), kStatusOk);  // counted, no bit
    EXPECT_EQ(partitions_of(partition_map(w5.t)), std::vector<uint32_t>{5});
    EXPECT_EQ(opener_count(w5.t), 2);
    EXPECT_EQ(vdb_old_owner_partition(w5.t), 0u);
    // An exclusive open is refused while others have the file open.
    EXPECT_EQ(x.open(path, 'X', 6), kOldStatusOthersOpen);
    EXPECT_EQ(x.t->blocking_pid, 0);             // no process-status segment: no process named
    ASSERT_EQ(r.open(path, 'R', 7), kStatusOk);  // readers are not counted
    EXPECT_EQ(opener_count(r.t), 2);
    // Replacing the count: 0 while registered stays 1; 0 clears owner and bitmap.
    int32_t old = 0;
    ASSERT_EQ(w5.t->ops->vdb_op_open_count(w5.t, &old, 0), kStatusOk);
    EXPECT_EQ(old, 2);
    EXPECT_EQ(opener_count(r.t), 1);
    w1281.close();
    EXPECT_EQ(opener_count(r.t), 0);
    w5.close();
    EXPECT_EQ(opener_count(r.t), 0);  // never below 0
    EXPECT_EQ(partitions_of(partition_map(r.t)), std::vector<uint32_t>{});
    ASSERT_EQ(x.open(path, 'X', 6), kStatusOk);
    x.close();
    EXPECT_EQ(vdb_old_owner_partition(r.t), 0u);
    std::string text;
    EXPECT_EQ(test::run_reader(host(name), &text), 0) << text;
  }
}

// An opener count at its largest stays there as openers come (a count
// wrapped to 0 would let an exclusive open in beside them), and goes down
// as they leave.
TEST_F(VdbOldIo, AnOpenerCountAtItsLargestIsHeldThere) {
  const std::string path = copy("old_v6");
  OldFile w5, w6, x;
  ASSERT_EQ(w5.open(path, 'W', 5), kStatusOk);
  int32_t old = 0;
  ASSERT_EQ(w5.t->ops->vdb_op_open_count(w5.t, &old, 0xFFFF), kStatusOk);
  ASSERT_EQ(w6.open(path, 'W', 6), kStatusOk);
  EXPECT_EQ(opener_count(w5.t), 0xFFFF);
  EXPECT_EQ(x.open(path, 'X', 7), kOldStatusOthersOpen);
  w6.close();
  EXPECT_EQ(opener_count(w5.t), 0xFFFE);
}

// An owner known to the process-status segment keeps other openers out
// while its handle lives; once gone without its close (the owner stays in
// the file, but no live handle marks it), it keeps nobody out; and the
// owner's own partition takes stale ownership back.
TEST_F(VdbOldIo, OwnerKnownToTheProcessStatusSegmentRefusesOtherOpenersWhileItLives) {
  pstat_read_ids();
  const int me = pstat_claim_partition();
  ASSERT_GT(me, 0);
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "the owner's partition" : "another partition");
    const std::string path = copy("old_v6");
    {
      OldFile x;
      ASSERT_EQ(x.open(path, 'U', static_cast<int16_t>(me)), kStatusOk);
      OldFile w;
      EXPECT_EQ(w.open(path, 'W', 3), kOldStatusOwnerPresent);
      EXPECT_GT(w.t->blocking_pid, 0);
      x.close(false);  // the process ends without its close: the owner stays
    }
    OldFile w;
    ASSERT_EQ(w.open(path, 'W', own ? static_cast<int16_t>(me) : 3), kStatusOk);
    EXPECT_EQ(vdb_old_owner_partition(w.t), 0u);
    EXPECT_EQ(opener_count(w.t), 1);
    w.close();
  }
  pstat_release_partition();
}

// The child opens the file the parent has open for writing: an exclusive
// open must be refused naming the parent, a shared one must see both
// partitions until the parent has checked too.
VORN_TEST_CHILD(old_partition_peer) {
  const std::string path = args.at(0);
  const int32_t parent_pid = std::stoi(args.at(1));
  const std::string ready = args.at(2);
  const std::string done = args.at(3);
  pstat_read_ids();
  const int me = pstat_claim_partition();
  if (me <= 0) return 10;
  int code = 0;
  {
    OldFile x;
    if (x.open(path, 'X', static_cast<int16_t>(me)) != kOldStatusOthersOpen) code = 11;
    if (code == 0 && x.t->blocking_pid != parent_pid) code = 12;
  }
  OldFile w;
  if (code == 0 && w.open(path, 'W', static_cast<int16_t>(me)) != kStatusOk) code = 13;
  if (code == 0 && opener_count(w.t) != 2) code = 14;
  if (code == 0 && partitions_of(partition_map(w.t)).size() != 2) code = 15;
  test::write_file(ready, std::to_string(me));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::read_file(done).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w.close();
  pstat_release_partition();
  return code;
}

int32_t parent_pid(int partition) {
  int32_t pid = 0;
  vdb_old_partition_pid(static_cast<uint32_t>(partition), &pid);
  return pid;
}

TEST_F(VdbOldIo, TwoProcessesWithTheFileOpenSeeEachOther) {
  pstat_read_ids();
  const int me = pstat_claim_partition();
  ASSERT_GT(me, 0);
  const std::string path = copy("old_v6");
  {
    OldFile u;  // start from a file without stale openers
    ASSERT_EQ(u.open(path, 'U', static_cast<int16_t>(me)), kStatusOk);
  }
  OldFile w;
  ASSERT_EQ(w.open(path, 'W', static_cast<int16_t>(me)), kStatusOk);
  const std::string ready = root.file("ready");
  const std::string done = root.file("done");
  test::Child child = test::spawn_child("old_partition_peer", {path, std::to_string(parent_pid(me)), ready, done});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::read_file(ready).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint32_t other = static_cast<uint32_t>(std::stoi(test::read_file(ready)));
  std::vector<uint32_t> both = {std::min<uint32_t>(me, other), std::max<uint32_t>(me, other)};
  EXPECT_EQ(partitions_of(partition_map(w.t)), both);
  EXPECT_EQ(opener_count(w.t), 2);
  test::write_file(done, "1");
  EXPECT_EQ(child.wait(), 0);
  // The child's close took it out again.
  EXPECT_EQ(partitions_of(partition_map(w.t)), std::vector<uint32_t>{static_cast<uint32_t>(me)});
  EXPECT_EQ(opener_count(w.t), 1);
  w.close();
  pstat_release_partition();
}

}  // namespace
}  // namespace vorn
