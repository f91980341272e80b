// Growing and trimming old-format files: every record survives, across a
// reopen and as the independent reader sees the file; refusals leave the file
// as it was; another handle follows a growth; the stored schema's room moves
// with the data; the auto-extension byte.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_notify.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_scan.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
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

// A placed batch read of every record (groups of 7, 13 bytes apart) puts
// each where the batch read lays it in one piece, across the file's
// extents, and nothing between the groups.
void expect_placed_read(VdbTable* t) {
  ASSERT_EQ(vdb_old_load_header(t, 0, 0), kStatusOk);
  const uint32_t rows = t->old_fields.next_record - 1;
  const uint32_t rl = static_cast<uint16_t>(t->record_length), per = 7;
  const size_t stride = size_t{per} * rl + 13;
  const uint32_t groups = (rows + per - 1) / per;
  Bytes flat(size_t{rows} * rl), placed(groups * stride, 0xEE);
  int32_t count = static_cast<int32_t>(rows), placed_count = count;
  RowId last{}, placed_last{};
  ASSERT_EQ(vdb_old_read_batch(t, RowId{0, 1}, &count, flat.data(), static_cast<int32_t>(flat.size()), nullptr, &last),
            kStatusOk);
  ASSERT_EQ(vdb_old_read_batch_placed(t, RowId{0, 1}, &placed_count, VdbOldPlacement{placed.data(), per, stride, groups},
                                      &placed_last),
            kStatusOk);
  ASSERT_EQ(count, static_cast<int32_t>(rows));
  ASSERT_EQ(placed_count, count);
  EXPECT_EQ(placed_last.slot, rows);
  for (uint32_t k = 0; k < rows; ++k) {
    const uint8_t* at = placed.data() + (k / per) * stride + (k % per) * rl;
    ASSERT_TRUE(std::equal(at, at + rl, flat.begin() + size_t{k} * rl)) << "record " << k + 1;
  }
  for (uint32_t g = 0; g < groups; ++g)
    for (size_t i = size_t{per} * rl; i < stride; ++i) ASSERT_EQ(placed[g * stride + i], 0xEE) << "group " << g;
}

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
  expect_placed_read(f.t);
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

// Records appended by batches (slot 9) into a file grown by extents: a
// placed batch read crosses the extents as the batch read does.
TEST_F(VdbOldGrow, APlacedBatchReadCrossesTheExtentsOfAGrownFile) {
  for (const int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    test::put_file(host("placed"), test::file_bytes(test::fixture_dir() + "/old_v6.vdb"));
    OldFile f;
    ASSERT_EQ(f.open("/placed.vdb", 'W', 4), kStatusOk);
    const uint32_t from = f.t->old_fields.next_record;
    for (const uint32_t rows : {60u, 61u, 400u}) {
      ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, rows, mode), kStatusOk) << rows;
      const uint32_t rl = static_cast<uint16_t>(f.t->record_length);
      Bytes batch;
      for (uint32_t n = f.t->old_fields.next_record; n <= rows; ++n) {
        const Bytes rec = pattern(n, rl);
        batch.insert(batch.end(), rec.begin(), rec.end());
      }
      int32_t count = static_cast<int32_t>(batch.size() / rl);
      ASSERT_EQ(f.t->ops->vdb_op_write_batch(f.t, RowId{0, f.t->old_fields.next_record}, &count, batch.data(),
                                             static_cast<int32_t>(batch.size())),
                kStatusOk);
    }
    EXPECT_GT(f.t->extents->data_count, 1u);
    EXPECT_GT(f.t->old_fields.next_record, from);
    expect_placed_read(f.t);
  }
}

// A count of the records a scan has still to deliver (vdb_sequential_count)
// answers what the scan's reads would, from any point of the scan: over a
// file grown by extents well past one read-ahead (64 KB), with deleted
// records in every part of it, and leaves the scan where the reads would.
TEST_F(VdbOldGrow, ACountOfTheRecordsLeftAnswersWhatTheScanWouldDeliverFromAnyPoint) {
  test::put_file(host("counted"), test::file_bytes(test::fixture_dir() + "/old_v6.vdb"));
  OldFile f;
  ASSERT_EQ(f.open("/counted.vdb", 'W', 4), kStatusOk);
  VdbTable* t = f.t;
  for (const uint32_t rows : {400u, 1500u, 6000u}) {
    ASSERT_EQ(t->ops->vdb_op_grow_rows(t, rows, 1), kStatusOk) << rows;
    const uint32_t rl = static_cast<uint16_t>(t->record_length);
    Bytes batch;
    for (uint32_t n = t->old_fields.next_record; n <= rows; ++n) {
      Bytes rec = pattern(n, rl);
      // Deleted records here and there, the last one among them: the scan
      // ends on a deleted record.
      if (n % 97 == 3 || n == 6000) rec[0] = 0xFF;
      batch.insert(batch.end(), rec.begin(), rec.end());
    }
    int32_t count = static_cast<int32_t>(batch.size() / rl);
    ASSERT_EQ(t->ops->vdb_op_write_batch(t, RowId{0, t->old_fields.next_record}, &count, batch.data(),
                                         static_cast<int32_t>(batch.size())),
              kStatusOk);
  }
  ASSERT_GT(t->extents->data_count, 2u);
  ASSERT_EQ(t->old_fields.next_record, 6001u);
  Bytes record(static_cast<uint16_t>(t->record_length));
  std::vector<uint32_t> delivered;
  RowId id{};
  for (int32_t first = 1; t->ops->vdb_op_read_sequential(t, first, record.data(), &id) == kStatusOk; first = 0) {
    delivered.push_back(id.slot);
  }
  ASSERT_GT(delivered.size() * record.size(), size_t{2} * kVdbReadAheadSize);
  for (const size_t read : {size_t{1}, size_t{7}, size_t{1000}, size_t{2500}, delivered.size() - 1, delivered.size()}) {
    SCOPED_TRACE(read);
    for (size_t i = 0; i < read; ++i) {
      ASSERT_EQ(t->ops->vdb_op_read_sequential(t, i == 0 ? 1 : 0, record.data(), &id), kStatusOk);
    }
    uint64_t rest = 0;
    EXPECT_EQ(vdb_sequential_count(t, &rest), kOldScanStatusEnd);
    EXPECT_EQ(rest, delivered.size() - read);
    EXPECT_EQ(t->current_record, t->old_fields.next_record - 1);
    EXPECT_EQ(t->ops->vdb_op_read_sequential(t, 0, record.data(), &id), kOldScanStatusEnd);
    EXPECT_EQ(vdb_sequential_count(t, &rest), kOldScanStatusEnd);
    EXPECT_EQ(rest, 0u);
  }
}

// The index rebuild (slot 13) as a trim calls it: every call's arguments, and
// the status it answers.
struct RebuildCall {
  int32_t kind, value1, value2, flag;
};
std::vector<RebuildCall> g_rebuilds;
StatusCode g_rebuild_status = kStatusOk;
StatusCode rebuild_recorder(VdbTable*, int32_t kind, int32_t value1, int32_t value2, int32_t flag) {
  g_rebuilds.push_back({kind, value1, value2, flag});
  return g_rebuild_status;
}

TEST_F(VdbOldGrow, TrimCutsTheFileBehindTheRecordsInUseAndRebuildsTheIndexes) {
  std::vector<Expect> trimmed;
  // Each fixture has an index: the trim ends with the full rebuild, kind 1,
  // no megabytes, no notification, whose status is the trim's.
  struct Case {
    const char* fixture;
    bool own_rebuild;
    StatusCode rebuild_status, want;
  } cases[] = {
      {"old_v6_compact_be", true, kStatusOk, kStatusOk},
      {"old_v6_compact_le", true, kOldStatusFileWrite, kOldStatusFileWrite},
      {"old_v6_compact_be", false, 0, kStatusOk},  // the engine's own full rebuild
  };
  for (const Case& c : cases) {
    const char* name = c.fixture;
    SCOPED_TRACE(std::string(name) + (c.own_rebuild ? "" : ", default slot 13"));
    const std::string path = copy(name);
    const Manifest m = test::fixture_manifest(name);
    const uint32_t in_use = static_cast<uint32_t>(m.num("next_record")) - 1;
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
    VdbOps ops = *f.t->ops;
    if (c.own_rebuild) ops.vdb_op_rebuild_indexes = rebuild_recorder;
    f.t->ops = &ops;
    g_rebuilds.clear();
    g_rebuild_status = c.rebuild_status;
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, 2000, 1), kStatusOk);
    const uint64_t grown = test::file_bytes(host(name)).size();
    // Below the records in use: refused, nothing changes.
    const Bytes before = test::file_bytes(host(name));
    EXPECT_EQ(f.t->ops->vdb_op_grow_rows(f.t, in_use - 1, 3), kOldStatusTrimInUse);
    EXPECT_EQ(test::file_bytes(host(name)), before);
    EXPECT_TRUE(g_rebuilds.empty());
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, in_use, 3), c.want);
    EXPECT_FALSE(f.t->header_locked);
    if (c.own_rebuild) {
      ASSERT_EQ(g_rebuilds.size(), 1u);
      EXPECT_EQ(g_rebuilds[0].kind, 1);
      EXPECT_EQ(g_rebuilds[0].value1, 0);
      EXPECT_EQ(g_rebuilds[0].value2, 0);
      EXPECT_EQ(g_rebuilds[0].flag, 0);
    }
    const uint64_t data_base = f.t->extents->data()[0].base;
    f.close();
    const uint64_t size = test::file_bytes(host(name)).size();
    EXPECT_LT(size, grown);
    EXPECT_EQ(size, data_base + (in_use + 1) * m.num("record_length"));
    Manifest kept;
    kept.index_lines = m.index_lines;
    for (uint32_t n = 1; n <= in_use; ++n) {
      kept.records[n] = m.records.at(n);
      // The engine's full rebuild sets the flag byte of every live record to 0.
      if (!c.own_rebuild && kept.records[n][0] != 0xFF) kept.records[n][0] = 0;
    }
    const Expect e{host(name), kept, in_use, in_use + 1, static_cast<uint32_t>(m.num("record_length"))};
    expect_through_handle(path, e);
    // A later case on the same fixture replaces the file the reader sees.
    std::erase_if(trimmed, [&](const Expect& x) { return x.host == e.host; });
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
  // The file is positioned there: the next read gives the marker.
  std::string read(marker.size(), '\0');
  ASSERT_EQ(chan_read(f.t->channel, read.data(), read.size()), static_cast<long>(read.size()));
  EXPECT_EQ(read, marker);
  f.close();
  const Bytes after = test::file_bytes(host("old_v2"));
  EXPECT_EQ(std::string(after.begin() + at, after.begin() + at + marker.size()), marker);
  const Expect e{host("old_v2"), test::fixture_manifest("old_v2"), 3000, 3001, 16};
  expect_through_handle(path, e);
  expect_through_reader({e});
}

TEST_F(VdbOldGrow, GrowingInPlaceLaysTheDataBehindAnIndexAreaSizedForTheRows) {
  struct Case {
    const char* fixture;
    uint32_t rows;
    uint32_t index_blocks;  // 0: not checked
  } cases[] = {
      // 50 rows of a 6-byte key need one 512-byte block at 80 %: the unused
      // second block of the fixture is given up, the data moves down.
      {"old_v4", 50, 1},
      {"old_v3", 300, 0},  // unit 2: the data start counts 256-byte units
      {"old_v2", 40, 0},   // 1024-byte blocks: the data start counts blocks
      {"old_v6_compact_be", 200, 0},
  };
  std::vector<std::string> hosts;
  for (const Case& c : cases) {
    OldFile f;
    ASSERT_EQ(f.open(copy(c.fixture), 'W', 4), kStatusOk);
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, c.rows, 1), kStatusOk);
    hosts.push_back(host(c.fixture));
  }
  std::vector<Manifest> read;
  ASSERT_EQ(test::run_reader_many(hosts, &read), 0);
  ASSERT_EQ(read.size(), std::size(cases));
  for (size_t i = 0; i < read.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.fixture);
    const Manifest m = test::fixture_manifest(c.fixture);
    const Manifest& after = read[i];
    const uint64_t bs = after.num("block_size");
    const uint64_t blocks = after.num("index_blocks");
    if (c.index_blocks != 0) {
      EXPECT_EQ(blocks, c.index_blocks);
    }
    // One index extent (block n at n x block size, after the control area
    // in version 6) and the data at block f + 1; versions 2-5 name the data
    // start in their units.
    const bool v6 = after.value.at("version") == "6";
    const uint64_t origin = v6 ? kOld6ControlSize : 0;
    EXPECT_EQ(after.value.at("index_extent"),
              "1 " + std::to_string(blocks) + " " + std::to_string(origin + (v6 ? 0 : bs)));
    const uint64_t data_base = origin + (blocks + 1) * bs;
    EXPECT_EQ(after.value.at("data_extent"), "1 " + std::to_string(c.rows) + " " + std::to_string(data_base));
    if (!v6) {
      const uint64_t unit_bytes = after.num("unit") == 2 ? 256 : bs;
      EXPECT_EQ(get_be(&test::file_bytes(host(c.fixture))[kOld25DataStart], 2), data_base / unit_bytes);
    }
    for (const auto& [n, bytes] : m.records) EXPECT_EQ(after.records.at(n), bytes) << "record " << n;
  }
}

// The free index-block check of old-format verification: the area is the
// next index block position / unit - 1, or every block when that position is
// 0; each block of the free chain must be marked free, and the blocks in use
// and the free ones must fill the area exactly.
::testing::AssertionResult free_chain_fills_the_area(VdbTable* t) {
  if (StatusCode s = t->ops->vdb_op_load_header(t, 0, 0); s != kStatusOk) {
    return ::testing::AssertionFailure() << "header " << s;
  }
  const VdbOldHeader& h = t->old_fields;
  const uint32_t unit = static_cast<uint32_t>(t->index_unit);
  const uint64_t area = h.next_block != 0 ? h.next_block / unit - 1 : h.index_blocks;
  Bytes block(static_cast<size_t>(t->block_size));
  uint64_t free = 0;
  for (uint32_t n = h.free_block_head / unit; n != 0; n = get_be(&block[1], t->block_ref_width) / unit) {
    if (vdb_old_read_block(t, n, block.data()) == nullptr) return ::testing::AssertionFailure() << "block " << n;
    if (block[0] != 0xFF) return ::testing::AssertionFailure() << "block " << n << " not free";
    if (h.blocks_in_use + ++free > area) return ::testing::AssertionFailure() << "chain longer than the area";
  }
  if (area != h.blocks_in_use + free) {
    return ::testing::AssertionFailure() << "area " << area << " != in use " << h.blocks_in_use << " + free " << free;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(VdbOldGrow, GrownIndexAreaStaysBlocksInUseAndTheFreeChain) {
  // "old_v2_chained": version 2 whose blocks are handed out through the free
  // chain alone, as a rebuild leaves such files: next index block position
  // 0, blocks 3 and 2 free.
  Bytes chained = test::file_bytes(test::fixture_dir() + "/old_v2.vdb");
  put_be(&chained[kOld25NextBlock], 0, 2);
  put_be(&chained[kOld25FreeBlockHead], 3, 2);
  chained[3 * 1024] = 0xFF;
  put_be(&chained[3 * 1024 + 1], 2, 2);
  chained[2 * 1024] = 0xFF;
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rows;
    int32_t mode;
  } cases[] = {
      {"old_v2_chained", chained, 600, 1},
      {"old_v2", test::file_bytes(test::fixture_dir() + "/old_v2.vdb"), 600, 1},
      {"old_v3", test::file_bytes(test::fixture_dir() + "/old_v3.vdb"), 600, 1},
      {"old_v4", test::file_bytes(test::fixture_dir() + "/old_v4.vdb"), 600, 1},
      {"old_v6", test::file_bytes(test::fixture_dir() + "/old_v6.vdb"), 600, 2},
  };
  std::vector<std::string> hosts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::put_file(host(c.name), c.file);
    OldFile f;
    ASSERT_EQ(f.open("/" + std::string(c.name) + ".vdb", 'W', 4), kStatusOk);
    ASSERT_TRUE(free_chain_fills_the_area(f.t));
    const uint32_t blocks = f.t->old_fields.index_blocks;
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, c.rows, c.mode), kStatusOk);
    EXPECT_GT(f.t->old_fields.index_blocks, blocks);
    EXPECT_TRUE(free_chain_fills_the_area(f.t));
    hosts.push_back(host(c.name));
  }
  // The generator's reader makes the same check.
  std::vector<Manifest> read;
  EXPECT_EQ(test::run_reader_many(hosts, &read), 0);
}

TEST_F(VdbOldGrow, GrowthOfAFileThatDoesNotHoldItsExtentsIsRefusedWithoutAWrite) {
  const Bytes v6 = test::file_bytes(test::fixture_dir() + "/old_v6.vdb");
  const Bytes v4 = test::file_bytes(test::fixture_dir() + "/old_v4.vdb");
  // The last data extent (entry at 1072) 8 MiB beyond the end of the file.
  Bytes far = v6;
  put_be64(&far[1080], get_be64(&far[1080]) + (8u << 20));
  // The header's capacity above what the data extents hold.
  Bytes counted = v6;
  put_be(&counted[kOld6RecordSlots], 9, 4);
  // A version-4 file cut inside its data area (records 1-5 from 1536).
  Bytes cut = v4;
  cut.resize(1536 + 2 * 12);
  struct Case {
    const char* name;
    Bytes file;
    int32_t mode;
  } cases[] = {
      {"far", far, 2},
      {"counted", counted, 2},
      {"cut", cut, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::put_file(host(c.name), c.file);
    OldFile f;
    ASSERT_EQ(f.open("/" + std::string(c.name) + ".vdb", 'W', 4), kStatusOk);
    const Bytes opened = test::file_bytes(host(c.name));
    const TableIoTotals before = vdb_io_totals();
    EXPECT_EQ(f.t->ops->vdb_op_grow_rows(f.t, 1000, c.mode), kOldStatusExtentForm);
    EXPECT_EQ(vdb_io_totals().writes, before.writes);
    EXPECT_EQ(test::file_bytes(host(c.name)), opened);
    EXPECT_FALSE(f.t->header_locked);
    EXPECT_FALSE(f.t->table_locked);
  }
}

TEST_F(VdbOldGrow, EachFailedWriteOfAGrowthLeavesTheFileAsItWasAndTheHandleUsable) {
  // Version 6 grown by extents: the new space zero-filled in pieces, then the
  // header and tables. Every write is failed in turn.
  const uint32_t rows = 300;
  int writes = 0;
  {
    OldFile f;
    ASSERT_EQ(f.open(copy("old_v6"), 'W', 4), kStatusOk);
    test::FaultInjection count(test::FaultCall::kPwrite, 1 << 30, EIO);
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, rows, 2), kStatusOk);
    writes = count.calls();
  }
  ASSERT_GE(writes, 2);
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
    const std::string path = copy("old_v6");
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
    const Bytes before = test::file_bytes(host("old_v6"));
    const VdbOldExtentSet extents = *f.t->extents;
    {
      test::FaultInjection fail(test::FaultCall::kPwrite, n, ENOSPC);
      EXPECT_NE(f.t->ops->vdb_op_grow_rows(f.t, rows, 2), kStatusOk);
      EXPECT_EQ(fail.failed(), 1);
    }
    EXPECT_EQ(test::file_bytes(host("old_v6")), before);
    EXPECT_FALSE(f.t->header_locked);
    EXPECT_FALSE(f.t->table_locked);
    EXPECT_EQ(f.t->old_fields.record_slots, 7u);
    EXPECT_EQ(f.t->extents->index_count, extents.index_count);
    EXPECT_EQ(f.t->extents->data_count, extents.data_count);
    // The same growth goes through afterwards.
    ASSERT_EQ(f.t->ops->vdb_op_grow_rows(f.t, rows, 2), kStatusOk);
    const Bytes rec = pattern(rows, 24);
    ASSERT_EQ(f.t->ops->vdb_op_write_record(f.t, {0, rows}, ByteSpan{rec.data(), 24}), kStatusOk);
    StatusCode s;
    EXPECT_EQ(read_at(f.t, rows, &s), rec);
  }
}

// Every grow hook call, in order.
std::vector<NotifyCall> g_hooks;
void record_hook(const NotifyCall& call) { g_hooks.push_back(call); }

TEST_F(VdbOldGrow, GrowthRunsItsHooksAndItsTwinOnlyTheOneAskedFor) {
  const std::string path = copy("old_v6");
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 4), kStatusOk);
  vdb_notify_set_observer(record_hook);
  struct Case {
    const char* what;
    StatusCode (*grow)(VdbTable*, uint32_t rows);
    uint32_t rows;
    StatusCode want;
    std::vector<NotifyHook> hooks;
  } cases[] = {
      {"slot",
       [](VdbTable* t, uint32_t rows) { return vdb_old_grow_rows(t, rows, 2); },
       100,
       kStatusOk,
       {NotifyHook::kStart, NotifyHook::kComplete}},
      {"slot refused",
       [](VdbTable* t, uint32_t rows) { return vdb_old_grow_rows(t, rows, 2); },
       5,
       kOldStatusBelowCapacity,
       {NotifyHook::kStart}},
      {"twin without the start hook",
       [](VdbTable* t, uint32_t rows) { return vdb_old_grow_rows_ex(t, rows, 2, 0); },
       200,
       kStatusOk,
       {}},
      {"twin with the start hook",
       [](VdbTable* t, uint32_t rows) { return vdb_old_grow_rows_ex(t, rows, 2, 7); },
       300,
       kStatusOk,
       {NotifyHook::kStart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_hooks.clear();
    EXPECT_EQ(c.grow(f.t, c.rows), c.want);
    std::vector<NotifyHook> seen;
    for (const NotifyCall& call : g_hooks) seen.push_back(call.hook);
    EXPECT_EQ(seen, c.hooks);
    if (!c.hooks.empty() && c.hooks.back() == NotifyHook::kComplete) {
      const NotifyCall& done = g_hooks.back();
      EXPECT_EQ(done.table, f.t);
      EXPECT_EQ(done.operation, kNotifyGrow);
      EXPECT_EQ(done.value1, 2);  // the mode
      EXPECT_EQ(done.value2, static_cast<int32_t>(c.rows));
      EXPECT_EQ(done.value3, 0);
    }
  }
  vdb_notify_set_observer(nullptr);
  EXPECT_EQ(f.t->old_fields.record_slots, 300u);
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
