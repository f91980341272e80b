// Growing and trimming old-format files: every record survives, across a
// reopen and as the independent reader sees the file; refusals leave the file
// as it was; another handle follows a growth; the stored schema's room moves
// with the data; the auto-extension byte.
#include <gtest/gtest.h>

#include "runtime/base/bytes.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;
using test::Manifest;
using test::OldFile;

class VdbOldGrow : public ::testing::Test, protected test::FixtureRoot {};

// A record for slot n that no fixture holds.
Bytes pattern(uint32_t n, uint32_t length) {
  Bytes b(length);
  for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(0x20 + (n * 7 + i) % 90);
  return b;
}

Bytes read_at(VdbTable* t, uint32_t n, StatusCode* s) {
  Bytes b(static_cast<uint16_t>(t->record_length));
  *s = t->ops->vdb_op_read_record(t, RowId{0, n}, b.data(), static_cast<int32_t>(b.size()), 0, 0, nullptr, 0);
  return b;
}

uint32_t capacity_of(const VdbTable* t) { return t->old_fields.record_slots; }

// What one grown file must hold: every record of the fixture's manifest and
// the pattern in every slot from written_from up to rows.
struct Expect {
  std::string host;
  Manifest m;
  uint32_t rows, written_from, record_length;
};

// Checks a grown file through a new handle.
void expect_through_handle(const std::string& path, const Expect& e) {
  OldFile f;
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  EXPECT_EQ(capacity_of(f.t), e.rows);
  for (const auto& [n, bytes] : e.m.records) {
    StatusCode s;
    EXPECT_EQ(read_at(f.t, n, &s), bytes) << "record " << n;
    EXPECT_EQ(s, kStatusOk);
  }
  for (uint32_t n = e.written_from; n <= e.rows; ++n) {
    StatusCode s;
    ASSERT_EQ(read_at(f.t, n, &s), pattern(n, e.record_length)) << "record " << n;
  }
}

// Checks grown files through the independent reader, run once on all.
void expect_through_reader(const std::vector<Expect>& all) {
  std::vector<std::string> hosts;
  for (const Expect& e : all) hosts.push_back(e.host);
  std::vector<Manifest> got;
  ASSERT_EQ(test::run_reader_many(hosts, &got), 0);
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Expect& e = all[i];
    SCOPED_TRACE(e.host);
    EXPECT_EQ(got[i].num("record_slots"), e.rows);
    for (const auto& [n, bytes] : e.m.records) EXPECT_EQ(got[i].records.at(n), bytes) << "record " << n;
    for (uint32_t n = e.written_from; n <= e.rows; ++n) {
      EXPECT_EQ(got[i].records.at(n), pattern(n, e.record_length)) << "record " << n;
    }
    // Index descriptors (and the capacities the estimate stores) unchanged.
    EXPECT_EQ(got[i].index_lines, e.m.index_lines);
  }
}

TEST_F(VdbOldGrow, GrowingKeepsEveryRecordAcrossAReopen) {
  struct Case {
    const char* fixture;
    int32_t mode;
    std::vector<uint32_t> steps;  // row counts, grown to in turn
  } cases[] = {
      {"old_v2", 1, {40}},
      {"old_v3", 1, {30, 300}},  // new index blocks join the free chain
      {"old_v4", 1, {50}},
      {"old_v5", 1, {1000}},
      {"old_v6", 2, {60, 61, 400}},  // widen the data, add extents
      {"old_v6", 1, {60}},           // many extents: grown by extents whatever the mode
      {"old_v6_compact_be", 1, {200}},
      {"old_v6_compact_le", 2, {20, 500}},
  };
  std::vector<Expect> grown;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " mode " + std::to_string(c.mode));
    // Each case on its own copy, all read by the reader at the end.
    const std::string name = "case" + std::to_string(number++);
    test::put_file(host(name), test::file_bytes(test::fixture_dir() + "/" + c.fixture + ".vdb"));
    const std::string path = "/" + name + ".vdb";
    const Manifest m = test::fixture_manifest(c.fixture);
    const uint32_t first_new = static_cast<uint32_t>(m.num("record_slots")) + 1;
    uint32_t written = first_new;
    uint32_t rl = 0;
    for (uint32_t rows : c.steps) {
      OldFile f;
      ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
      ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, rows, c.mode), kStatusOk) << rows;
      EXPECT_FALSE(f.t->header_locked);
      EXPECT_FALSE(f.t->table_locked);
      rl = static_cast<uint16_t>(f.t->record_length);
      for (; written <= rows; ++written) {
        const Bytes rec = pattern(written, rl);
        ASSERT_EQ(f.t->ops->vdb_op_write_record(f.t, {0, written}, ByteSpan{rec.data(), static_cast<int32_t>(rl)}),
                  kStatusOk);
      }
      f.close();
      expect_through_handle(path, Expect{host(name), m, rows, first_new, rl});
    }
    grown.push_back(Expect{host(name), m, c.steps.back(), first_new, rl});
  }
  expect_through_reader(grown);
}

TEST_F(VdbOldGrow, TrimCutsTheFileBehindTheRecordsInUse) {
  std::vector<Expect> trimmed;
  for (const char* name : {"old_v6_compact_be", "old_v6_compact_le"}) {
    SCOPED_TRACE(name);
    const std::string path = copy(name);
    const Manifest m = test::fixture_manifest(name);
    const uint32_t in_use = static_cast<uint32_t>(m.num("next_record")) - 1;
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, 2000, 1), kStatusOk);
    const uint64_t grown = test::file_bytes(host(name)).size();
    // Below the records in use: refused, nothing changes.
    const Bytes before = test::file_bytes(host(name));
    EXPECT_EQ(f.t->ops->vdb_op_grow_rows(f.t, in_use - 1, 3), kOldStatusTrimInUse);
    EXPECT_EQ(test::file_bytes(host(name)), before);
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, in_use, 3), kStatusOk);
    const uint64_t data_base = f.t->extents->data()[0].base;
    f.close();
    const uint64_t size = test::file_bytes(host(name)).size();
    EXPECT_LT(size, grown);
    EXPECT_EQ(size, data_base + (in_use + 1) * m.num("record_length"));
    Manifest kept;
    kept.index_lines = m.index_lines;
    for (uint32_t n = 1; n <= in_use; ++n) kept.records[n] = m.records.at(n);
    const Expect e{host(name), kept, in_use, in_use + 1, static_cast<uint32_t>(m.num("record_length"))};
    expect_through_handle(path, e);
    trimmed.push_back(e);
  }
  expect_through_reader(trimmed);
}

TEST_F(VdbOldGrow, RefusedGrowthLeavesTheFileAsItWas) {
  struct Case {
    const char* fixture;
    uint32_t rows;
    int32_t mode;
    StatusCode want;
  } cases[] = {
      {"old_v4", 4, 1, kOldStatusBelowCapacity},   {"old_v6", 6, 2, kOldStatusBelowCapacity},
      {"old_v6", 6, 3, kOldStatusBelowCapacity},    // several extents: no trim
      {"old_v5", 0x1000000, 1, kOldStatusBadRows},  // beyond 3-byte record numbers
      {"old_v6", 100, 0, kOldStatusBadGrowMode},   {"old_v6", 100, 4, kOldStatusBadGrowMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.rows));
    const std::string path = copy(c.fixture);
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
    const Bytes before = test::file_bytes(host(c.fixture));
    EXPECT_EQ(f.t->ops->vdb_op_grow_rows(f.t, c.rows, c.mode), c.want);
    EXPECT_EQ(test::file_bytes(host(c.fixture)), before);
    EXPECT_FALSE(f.t->header_locked);
  }
}

TEST_F(VdbOldGrow, TwentyFirstIndexExtentIsRefusedAndNothingChanges) {
  const std::string path = copy("old_v6");
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
  StatusCode s = kStatusOk;
  uint32_t rows = capacity_of(f.t);
  for (int i = 0; i < 60 && s == kStatusOk; ++i) {
    const bool full = f.t->extents->index_count == kOldMaxExtentsPerKind;
    const Bytes before = full ? test::file_bytes(host("old_v6")) : Bytes();
    rows += 300;
    s = f.t->ops->vdb_op_grow_rows(f.t, rows, 2);
    if (s != kStatusOk) {
      ASSERT_TRUE(full);
      EXPECT_EQ(test::file_bytes(host("old_v6")), before);
      EXPECT_EQ(f.t->extents->index_count, kOldMaxExtentsPerKind);
    }
  }
  EXPECT_EQ(s, kOldStatusIndexExtentsFull);
  EXPECT_EQ(f.t->old_header[kOldIndexExtents], 20);
  f.close();
  const Expect e{host("old_v6"), test::fixture_manifest("old_v6"), rows - 300, rows - 299, 24};
  expect_through_handle(path, e);
  expect_through_reader({e});
}

TEST_F(VdbOldGrow, TwentyFirstDataExtentIsRefusedAndNothingChanges) {
  // The fixture's extents rewritten as 2 index extents (the second ending the
  // file) and 20 data extents: records 1-3 at 2560, then 19 empty extents.
  const std::string path = copy("old_v6");
  Bytes file = test::file_bytes(host("old_v6"));
  file.resize(3656);
  file[kOldDataExtents] = 20;
  put_be(&file[kOld6RecordSlots], 3, 4);
  put_be(&file[kOld6NextRecord], 4, 4);
  put_be(&file[kOld6LiveRecords], 2, 4);
  put_be(&file[kOld6FreeRecordHead], 2, 4);
  uint8_t* data_table = &file[1024 + 2 * 16];
  std::fill(data_table, data_table + 20 * 16, 0);
  put_be(data_table + 4, 3, 4);
  put_be64(data_table + 8, 2560);
  for (int i = 1; i < 20; ++i) {
    put_be(data_table + i * 16, 3, 4);  // first - 1
    put_be64(data_table + i * 16 + 8, 2560);
  }
  test::put_file(host("old_v6"), file);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
  const Bytes opened = test::file_bytes(host("old_v6"));  // the open counted itself in
  EXPECT_EQ(f.t->ops->vdb_op_grow_rows(f.t, 10, 2), kOldStatusDataExtentsFull);
  EXPECT_EQ(test::file_bytes(host("old_v6")), opened);
}

TEST_F(VdbOldGrow, AnotherHandleFollowsEachGrowthAtItsNextHeaderRead) {
  const std::string path = copy("old_v6");
  OldFile reader, grower;
  ASSERT_EQ(reader.open(path, 'R'), kStatusOk);
  ASSERT_EQ(grower.open(path, 'W', 4), kStatusOk);
  const uint32_t rl = static_cast<uint16_t>(grower.t->record_length);
  // The first growth adds an index extent, the second a data extent; the
  // third only widens the last data extent: no count changes, and the first
  // extent stays as it was.
  for (uint32_t rows : {100u, 101u, 102u}) {
    SCOPED_TRACE(rows);
    const VdbOldExtentSet was = *grower.t->extents;
    ASSERT_EQ(grower.t->ops->vdb_op_grow_rows(grower.t, rows, 2), kStatusOk);
    if (rows == 102) {
      ASSERT_EQ(grower.t->extents->index_count, was.index_count);
      ASSERT_EQ(grower.t->extents->data_count, was.data_count);
      ASSERT_EQ(grower.t->extents->items[0].count, was.items[0].count);
    }
    const Bytes rec = pattern(rows, rl);
    ASSERT_EQ(grower.t->ops->vdb_op_write_record(grower.t, {0, rows}, ByteSpan{rec.data(), static_cast<int32_t>(rl)}),
              kStatusOk);
    ASSERT_EQ(reader.t->ops->vdb_op_load_header(reader.t, 0, 0), kStatusOk);
    StatusCode s;
    EXPECT_EQ(read_at(reader.t, rows, &s), rec);
    EXPECT_EQ(s, kStatusOk);
  }
}

TEST_F(VdbOldGrow, StoredSchemaRoomMovesWithTheData) {
  // Version 2, 1024-byte blocks: index blocks 1-3, data from block 4. As the
  // schema code does, the first index extent gives up its last two blocks:
  // the schema room then begins at (1 + 1) x 1024 + 1024 = 3072.
  const std::string path = copy("old_v2");
  Bytes file = test::file_bytes(host("old_v2"));
  put_be(&file[kOld25IndexBlocks], 1, 2);
  const std::string marker = "\x01SCHEMA and the stream behind it";
  std::copy(marker.begin(), marker.end(), file.begin() + 3072);
  test::put_file(host("old_v2"), file);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
  uint64_t at = 0;
  ASSERT_EQ(vdb_old_position_data_end(f.t, &at), 1);
  ASSERT_EQ(at, 3072u);
  ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, 3000, 1), kStatusOk);
  ASSERT_EQ(vdb_old_position_data_end(f.t, &at), 1);
  EXPECT_GT(at, 3072u);
  f.close();
  const Bytes after = test::file_bytes(host("old_v2"));
  EXPECT_EQ(std::string(after.begin() + at, after.begin() + at + marker.size()), marker);
  const Expect e{host("old_v2"), test::fixture_manifest("old_v2"), 3000, 3001, 16};
  expect_through_handle(path, e);
  expect_through_reader({e});
}

TEST_F(VdbOldGrow, AutoExtensionByteHoldsPercentageAndMode) {
  struct Case {
    int32_t percentage, mode;
    StatusCode want;
    uint8_t byte;
  } cases[] = {
      {155, 0, kStatusOk, 31},
      {5, 7, kStatusOk, 0xE1},
      {0, 0, kStatusOk, 0},
      {156, 0, kOldStatusAutoPercent, 0},
      {-5, 0, kOldStatusAutoPercent, 0},
      {50, 8, kOldStatusAutoMode, 0},
  };
  const std::string path = copy("old_v5");
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
  for (const Case& c : cases) {
    const uint8_t was = test::file_bytes(host("old_v5"))[kOldAutoExtend];
    EXPECT_EQ(f.t->ops->vdb_op_set_autoextend(f.t, c.percentage, c.mode), c.want) << c.percentage;
    EXPECT_EQ(test::file_bytes(host("old_v5"))[kOldAutoExtend], c.want == kStatusOk ? c.byte : was) << c.percentage;
    EXPECT_FALSE(f.t->header_locked);
  }
}

}  // namespace
}  // namespace vorn
