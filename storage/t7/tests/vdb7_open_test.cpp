// Opening type-7 files: the partition bookkeeping byte for byte in the file
// for each mode, damaged headers refused with the file unchanged, files with
// structures nothing maintains yet opened only for reading, the header loads,
// the opener count and partition map, page buffers of two page sizes side by
// side, growth and trimming with failed writes at every step, and two real
// processes (one killed) sharing a file. Headers are built here from the
// layout table (offsets written as numbers) or come from the generator's
// fixtures.
#include "storage/t7/vdb7_open.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "runtime/pstat/pstat.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_table_root.h"
#include "storage/tests/vdb_test_opener.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;

void be(Bytes& b, size_t at, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b.at(at + i) = static_cast<uint8_t>(v);
}
uint32_t be_at(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}
void set_bit(Bytes& b, uint32_t partition) { b[2713 + (partition - 1) / 8] |= 0x80 >> ((partition - 1) % 8); }

struct Shape {
  uint32_t page_kb = 8;
  uint32_t record_length = 100;
  uint32_t pages = 10;
  uint32_t high_water = 3;
  uint32_t created_rows = 1000;
  uint32_t owner = 0;
  uint32_t openers = 0;
  std::vector<uint32_t> bits = {};
  uint32_t index_key = 0;  // one index of this key length when not 0
};

// A whole file: the header at page 0 from the layout table, zero pages after.
Bytes make_file(const Shape& s) {
  Bytes f(size_t{s.pages} * s.page_kb * 1024, 0);
  f[0] = 'V';
  f[1] = '7';
  f[2] = '4';
  f[3] = static_cast<uint8_t>(s.page_kb);
  be(f, 4, s.record_length, 2);
  be(f, 14, s.created_rows, 4);
  be(f, 18, s.owner, 2);
  f[21] = 100;  // packing
  be(f, 24, 1, 4);
  be(f, 36, s.openers, 2);
  be(f, 50, s.high_water, 4);
  be(f, 58, 1, 4);
  be(f, 62, 2, 4);
  be(f, 66, s.pages, 4);
  if (s.index_key != 0) {
    f[70] = 1;
    f[71 + 1] = static_cast<uint8_t>(s.index_key);
    f[71 + 2] = 1;
    f[71 + 25] = 1;
    be(f, 71 + 26, 1, 2);
    f[71 + 28] = static_cast<uint8_t>(s.index_key);
  }
  for (uint32_t p : s.bits) set_bit(f, p);
  return f;
}

// A handle made by vdb_table_new and opened by vdb_table_open.
class T7 {
 public:
  T7() { EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk); }
  T7(const T7&) = delete;
  T7& operator=(const T7&) = delete;
  ~T7() { vdb_table_free(t); }

  StatusCode open(const std::string& path, char mode, int16_t partition) {
    close();
    return vdb_table_open(t, mode, path.c_str(), partition, 0, 0);
  }
  // The close (slot 23), or with leave unset the release alone, as a process
  // that ends without closing leaves the file.
  void close(bool leave = true) {
    if (t->channel == nullptr) return;
    if (leave && t->state == kVdbStateOpen) {
      t->ops->vdb_op_close(t);
    } else {
      vdb7_release(t);
    }
  }

  VdbTable* t = nullptr;
};

class Vdb7Open : public test::TableRootTest {
 protected:
  void TearDown() override {
    vdb7_set_open_parts(nullptr);
    TableRootTest::TearDown();
  }
  // A generator fixture's header as the first page of a file of 8 pages.
  std::string put_fixture(const std::string& name) {
    Bytes h = test::file_bytes(test::fixture_dir() + "/" + name + ".hdr");
    h.resize(size_t{h[3]} * 1024 * 8, 0);
    return put(name + ".vdb", h);
  }
};

// ---- Bookkeeping by mode ----------------------------------------------------------------------

TEST_F(Vdb7Open, WritingOpenSetsGeometryAndRegistersThePartitionByteForByte) {
  const Bytes file = make_file(Shape{});
  const std::string path = put("a.vdb", file);
  T7 w;
  ASSERT_EQ(w.open(path, 'W', 10), kStatusOk);
  VdbTable* t = w.t;
  EXPECT_EQ(t->state, kVdbStateOpen);
  EXPECT_EQ(t->ops, &kVdb7Ops);
  EXPECT_EQ(t->page_size, 8192u);
  EXPECT_EQ(t->record_length, 100);
  EXPECT_EQ(t->read_length, 100);
  EXPECT_EQ(t->slots_per_page, 81);
  EXPECT_EQ(t->slot_offsets[0], 22);
  EXPECT_EQ(t->slot_offsets[80], 22 + 80 * 100);
  EXPECT_EQ(t->rowid_width, 6);
  EXPECT_EQ(t->header_full_size, 6809u);
  EXPECT_EQ(t->header_short_size, 2713u);
  EXPECT_EQ(t->header_locked, 0);
  EXPECT_NE(t->page_buffer_a, nullptr);
  EXPECT_NE(t->page_buffer_b, nullptr);
  Bytes want = file;
  be(want, 36, 1, 2);
  set_bit(want, 10);
  EXPECT_EQ(get("a.vdb"), want);

  // A second writing handle of the same file in this process changes neither
  // the bit nor the count; the first close keeps both, the last removes them.
  T7 w2;
  ASSERT_EQ(w2.open(path, 'W', 10), kStatusOk);
  EXPECT_EQ(get("a.vdb"), want);
  w2.close();
  EXPECT_EQ(get("a.vdb"), want);
  w.close();
  EXPECT_EQ(get("a.vdb"), file);
}

struct ModeCase {
  const char* what;
  Shape shape;
  char mode;
  StatusCode status;
  uint32_t owner;    // after the open
  uint32_t openers;  // after the open
  std::vector<uint32_t> bits = {};
};

TEST_F(Vdb7Open, EachModeLeavesTheBookkeepingItsOwnWay) {
  constexpr int16_t me = 20;
  const ModeCase cases[] = {
      {"reader changes nothing", Shape{.openers = 2, .bits = {3, 4}}, 'R', kStatusOk, 0, 2, {3, 4}},
      {"exclusive over a stale bit", Shape{.bits = {5}}, 'X', kStatusOk, me, 1, {me}},
      {"exclusive over openers no live handle marks", Shape{.openers = 1, .bits = {5}}, 'X', kStatusOk, me, 1, {me}},
      {"owner outside the status segment", Shape{.owner = 7}, 'W', kStatusOk, 7, 1, {me}},
      {"own stale ownership taken back", Shape{.owner = me, .openers = 3, .bits = {me, 9}}, 'W', kStatusOk, 0, 1, {me}},
      {"update over another owner", Shape{.owner = 7, .openers = 2, .bits = {7, 8}}, 'U', kStatusOk, me, 1, {me}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = make_file(c.shape);
    const std::string path = put("m.vdb", file);
    T7 h;
    ASSERT_EQ(h.open(path, c.mode, me), c.status);
    Bytes want = file;
    if (c.status == kStatusOk) {
      be(want, 18, c.owner, 2);
      be(want, 36, c.openers, 2);
      std::memset(want.data() + 2713, 0, 4096);
      for (uint32_t p : c.bits) set_bit(want, p);
      if (c.mode == 'U') {
        EXPECT_EQ(h.t->mode, 'X');
      }
    } else {
      EXPECT_EQ(h.t->blocking_pid, 0);  // no process-status segment
    }
    EXPECT_EQ(get("m.vdb"), want);
    h.close(false);
  }
}

// ---- Damage ---------------------------------------------------------------------------------------

struct Damage {
  const char* what;
  size_t offset;
  uint32_t value;
  int width;
  StatusCode status;
};

TEST_F(Vdb7Open, DamagedHeaderFieldGivesItsStatusAndLeavesTheFileAsItWas) {
  const Damage damages[] = {
      // Byte 0 and 1 choose the format before the type-7 open sees the file.
      {"magic letter", 0, 'X', 1, test::kOpenStatusNotTable},
      {"format character of neither format", 1, '8', 1, kOldStatusVersion},
      {"sub-version above 5", 2, '6', 1, kV7StatusNotType7},
      {"sub-version below 0", 2, '/', 1, kV7StatusSubVersion},
      {"page size 4 KB", 3, 4, 1, kV7StatusPageSize},
      {"page size 65 KB", 3, 65, 1, kV7StatusPageSize},
      {"record length 4", 4, 4, 2, kV7StatusRecordLength},
      {"record longer than a page", 4, 8171, 2, kV7StatusRecordLength},
      {"19 indexes", 70, 19, 1, kV7StatusIndexCount},
      {"5 word indexes", 1691, 5, 1, kV7StatusWordIndexCount},
      {"17 exclusion values", 2387, 17, 1, kV7StatusExclusionCount},
      {"9 BLOB columns", 2696, 9, 1, kV7StatusBlobColumnCount},
  };
  for (const Damage& d : damages) {
    for (char mode : {'W', 'R'}) {
      SCOPED_TRACE(std::string(d.what) + " mode " + mode);
      Bytes file = make_file(Shape{});
      be(file, d.offset, d.value, d.width);
      const std::string path = put("d.vdb", file);
      T7 h;
      EXPECT_EQ(h.open(path, mode, 3), d.status);
      EXPECT_EQ(get("d.vdb"), file);
      // Nothing stays locked: a writer opens the mended file.
      T7 w;
      put("d.vdb", make_file(Shape{}));
      EXPECT_EQ(w.open(path, 'W', 3), kStatusOk);
    }
  }
  // A file shorter than the full header.
  Bytes whole = make_file(Shape{});
  whole.resize(6808);
  const std::string path = put("s.vdb", whole);
  T7 h;
  EXPECT_EQ(h.open(path, 'W', 3), kV7StatusReadShort);
}

// ---- Structures without their modules ---------------------------------------------------------

// A reader leaves the word indexes for its first word search; a writer
// opens (the indexes and word indexes are kept with every change).
TEST_F(Vdb7Open, FileWithIndexesWordIndexesAndBlobsOpensForReadingAndWriting) {
  const std::string path = put_fixture("t7_sub4");
  const Bytes file = get("t7_sub4.vdb");
  T7 r;
  ASSERT_EQ(r.open(path, 'R', 2), kStatusOk);
  EXPECT_EQ(r.t->word_search_state, nullptr);
  EXPECT_EQ(r.t->page_size, 16384u);
  EXPECT_EQ(r.t->slots_per_page, (16384 - 22) / 120);
  EXPECT_EQ(r.t->header_flags, 0x05);
  EXPECT_EQ(r.t->special_column_flags, 1 | 2 | 4 | 8);
  EXPECT_EQ(r.t->stamp_column, 101);
  EXPECT_EQ(r.t->list_column, 105);
  EXPECT_EQ(r.t->list_count, 3);
  EXPECT_EQ(r.t->exclusion_column, 113);
  EXPECT_EQ(r.t->ms_stamp_column, 114);
  EXPECT_EQ(r.t->columns, nullptr);  // no stored schema to load
  // The partition map: the fixture's three bits, the rest of the buffer zero.
  std::vector<uint8_t> map(5000, 0xEE);
  ASSERT_EQ(vdb7_partition_map(r.t, map.data(), static_cast<int32_t>(map.size())), kStatusOk);
  std::vector<uint8_t> want(5000, 0);
  want[0] = 0x80;
  want[1] = 0x80;
  want[4095] = 0x01;
  EXPECT_EQ(map, want);
  EXPECT_EQ(get("t7_sub4.vdb"), file);
  T7 w;
  EXPECT_EQ(w.open(path, 'W', 2), kStatusOk);
  EXPECT_EQ(w.t->header_locked, 0);
}

TEST_F(Vdb7Open, OlderSubVersionIsUpgradedInTheHandleAndNotWrittenByAReader) {
  const std::string path = put_fixture("t7_sub2");
  const Bytes file = get("t7_sub2.vdb");
  const Bytes up = test::file_bytes(test::fixture_dir() + "/t7_sub2_up.hdr");
  T7 r;
  ASSERT_EQ(r.open(path, 'R', 2), kStatusOk);
  EXPECT_EQ(Bytes(r.t->header, r.t->header + 6809), up);
  EXPECT_EQ(r.t->page_size, 32768u);
  EXPECT_EQ(get("t7_sub2.vdb"), file);
}

// A module that fails after the partition was registered: the open fails and
// the file is as it was before it.
StatusCode columns_ok(VdbTable*) { return kStatusOk; }
StatusCode default_record_fails(VdbTable*) { return 0x00120077; }
StatusCode columns_missing(VdbTable*) { return status_make(0x36, 0x10, 0); }

TEST_F(Vdb7Open, FailureAfterRegisteringTakesThePartitionOutAgain) {
  const Bytes file = make_file(Shape{.openers = 1, .bits = {4}});
  const std::string path = put("f.vdb", file);
  const Vdb7OpenParts failing{.load_columns = columns_ok, .default_record = default_record_fails};
  vdb7_set_open_parts(&failing);
  T7 h;
  EXPECT_EQ(h.open(path, 'W', 9), 0x00120077u);
  EXPECT_EQ(get("f.vdb"), file);
  EXPECT_EQ(h.t->header_locked, 0);
  EXPECT_EQ(h.t->partition_registered, 0);
  // A schema-module failure ends the open with success.
  const Vdb7OpenParts missing{.load_columns = columns_missing};
  vdb7_set_open_parts(&missing);
  ASSERT_EQ(h.open(path, 'W', 9), kStatusOk);
  EXPECT_EQ(h.t->state, kVdbStateOpen);
  EXPECT_NE(h.t->slot_offsets, nullptr);
}

// ---- Header loads, opener count ----------------------------------------------------------------

TEST_F(Vdb7Open, HeaderLoadChecksTheHandleAndTheBytesAndReleasesItsLockOnFailure) {
  const Bytes file = make_file(Shape{});
  const std::string path = put("h.vdb", file);
  T7 r;
  ASSERT_EQ(r.open(path, 'R', 2), kStatusOk);
  EXPECT_EQ(r.t->ops->vdb_op_load_header(r.t, 1, 0), kV7StatusLockReadOnly);
  T7 w;
  ASSERT_EQ(w.open(path, 'W', 3), kStatusOk);
  ASSERT_EQ(w.t->ops->vdb_op_load_header(w.t, 1, 1), kStatusOk);
  EXPECT_EQ(w.t->header_locked, 1);
  w.t->ops->vdb_op_end_update(w.t, 0);
  EXPECT_EQ(w.t->header_locked, 0);
  // Damage written behind the handle's back is found at the next load.
  Bytes bad = get("h.vdb");
  bad[3] = 16;  // another page size than the handle's
  test::put_file(root.file("h.vdb"), bad);
  EXPECT_EQ(w.t->ops->vdb_op_load_header(w.t, 1, 1), kV7StatusBufferBad);
  EXPECT_EQ(w.t->header_locked, 0);
  bad[0] = 'v';
  test::put_file(root.file("h.vdb"), bad);
  EXPECT_EQ(w.t->ops->vdb_op_load_header(w.t, 1, 0), kV7StatusNotTable);
  EXPECT_EQ(w.t->header_locked, 0);
  // Slot 17 reads only when the handle holds no header.
  EXPECT_EQ(w.t->ops->vdb_op_need_header(w.t, 0, 0), kStatusOk);
  w.t->state = kVdbStateFresh;
  vdb7_buffer_release(w.t, &w.t->header, kVdb7PoolHeader);
  EXPECT_EQ(w.t->ops->vdb_op_need_header(w.t, 0, 0), kV7StatusNotOpen);
  w.close(false);
}

TEST_F(Vdb7Open, OpenerCountIsReadAndResetButNeverBelowThisHandle) {
  const std::string path = put("c.vdb", make_file(Shape{.owner = 5, .openers = 5, .bits = {1, 2}}));
  T7 w;
  ASSERT_EQ(w.open(path, 'W', 3), kStatusOk);  // owner 5: no status segment
  int32_t n = -1;
  ASSERT_EQ(w.t->ops->vdb_op_open_count(w.t, &n, -1), kStatusOk);
  EXPECT_EQ(n, 6);
  ASSERT_EQ(w.t->ops->vdb_op_open_count(w.t, &n, 0), kStatusOk);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(w.t->header_locked, 0);
  const Bytes after = get("c.vdb");
  EXPECT_EQ(be_at(after, 36, 2), 1u);  // this handle still counts
  EXPECT_EQ(be_at(after, 18, 2), 5u);
  w.close();
  const Bytes closed = get("c.vdb");
  EXPECT_EQ(be_at(closed, 36, 2), 0u);
  T7 r;
  ASSERT_EQ(r.open(path, 'R', 4), kStatusOk);
  T7 u;
  ASSERT_EQ(u.open(path, 'W', 6), kStatusOk);
  ASSERT_EQ(u.t->ops->vdb_op_open_count(u.t, &n, 0), kStatusOk);
  u.t->partition_registered = 0;  // as a handle that never registered
  ASSERT_EQ(u.t->ops->vdb_op_open_count(u.t, &n, 0), kStatusOk);
  const Bytes zero = get("c.vdb");
  EXPECT_EQ(be_at(zero, 36, 2), 0u);
  EXPECT_EQ(be_at(zero, 18, 2), 0u);  // a count of 0 clears the owner and the bitmap
  EXPECT_EQ(std::vector<uint8_t>(zero.begin() + 2713, zero.begin() + 6809), std::vector<uint8_t>(4096, 0));
  u.close(false);
}

// ---- Page sizes side by side ----------------------------------------------------------------------

TEST_F(Vdb7Open, SixtyFourAndEightKilobyteTablesEachGetBuffersOfTheirPageSize) {
  const std::string small = put("s8.vdb", make_file(Shape{}));
  const std::string large = put("l64.vdb", make_file(Shape{.page_kb = 64, .record_length = 1000, .pages = 4}));
  T7 a, b, c;
  ASSERT_EQ(a.open(small, 'W', 3), kStatusOk);
  ASSERT_EQ(b.open(large, 'W', 3), kStatusOk);
  ASSERT_EQ(c.open(small, 'R', 3), kStatusOk);
  for (VdbTable* t : {a.t, b.t, c.t}) {
    // Every buffer takes a whole page of its handle (the sanitizer checks).
    std::memset(t->page_buffer_a, 0x11, t->page_size);
    std::memset(t->page_buffer_b, 0x22, t->page_size);
    ASSERT_EQ(vdb7_read_page(t, 3, t->page_buffer_a), kStatusOk);
    ASSERT_EQ(t->ops->vdb_op_load_header(t, 0, 1), kStatusOk);
    std::memset(t->header + 6809, 0, t->page_size - 6809);
  }
  EXPECT_EQ(b.t->page_size, 65536u);
  EXPECT_EQ(b.t->slots_per_page, 65);
  // A 64 KB handle that lost its buffers to 8 KB handles gets large ones back.
  std::vector<std::unique_ptr<T7>> many;
  for (int i = 0; i < 33; ++i) {
    many.push_back(std::make_unique<T7>());
    ASSERT_EQ(many.back()->open(small, 'R', 3), kStatusOk);
  }
  EXPECT_EQ(b.t->header, nullptr);
  EXPECT_EQ(b.t->page_buffer_a, nullptr);
  ASSERT_EQ(b.t->ops->vdb_op_need_header(b.t, 0, 1), kStatusOk);
  ASSERT_EQ(vdb7_buffer_attach(b.t, &b.t->page_buffer_a, kVdb7PoolPage2), kStatusOk);
  std::memset(b.t->header, 0, 65536);
  std::memset(b.t->page_buffer_a, 0, 65536);
  many.clear();
  // A new file's header buffer covers its page.
  T7 n;
  n.t->page_size = 65536;
  ASSERT_EQ(vdb7_header_buffer_init(n.t), kStatusOk);
  EXPECT_EQ(n.t->format, kVdbFormat7);
  EXPECT_EQ(std::vector<uint8_t>(n.t->header, n.t->header + 65536), std::vector<uint8_t>(65536, 0));
  vdb7_buffer_release(n.t, &n.t->header, kVdb7PoolHeader);
}

// ---- Growth ----------------------------------------------------------------------------------------

StatusCode key_lists_ok(VdbTable*) { return kStatusOk; }
const Vdb7OpenParts kIndexesMaintained{
    .load_columns = columns_ok, .key_lists = key_lists_ok, .default_record = columns_ok};

// 8 KB pages, 100-byte records (81 a page), one index of 8-byte keys: leaves
// of (8192 - 20) / 15 = 544 entries, nodes of (8192 - 16) / 12 = 681. For
// 1000 rows 2 leaf pages + 2, for 2000 rows 4 + 2; data pages 2000/81 -
// 1000/81 = 24 - 12: 14 pages to add.
TEST_F(Vdb7Open, GrowthAddsTheIndexAndDataPagesTheRowsNeed) {
  vdb7_set_open_parts(&kIndexesMaintained);
  const Bytes file = make_file(Shape{.index_key = 8});
  const std::string path = put("g.vdb", file);
  T7 x;
  ASSERT_EQ(x.open(path, 'X', 3), kStatusOk);
  uint64_t pages = 0;
  ASSERT_EQ(vdb7_index_estimate(x.t, 10000, 100, &pages), kStatusOk);
  EXPECT_EQ(pages, 21u);  // 10000 x 100 / (100 x 544) + 1 = 19 leaves, + 2 x 1 root
  EXPECT_EQ(vdb7_extend_rows(x.t, 999, 1), kV7StatusRowCapacity);
  ASSERT_EQ(vdb7_extend_rows(x.t, 2000, 1), kStatusOk);
  Bytes want = file;
  be(want, 18, 3, 2);
  be(want, 36, 1, 2);
  set_bit(want, 3);
  be(want, 14, 2000, 4);
  be(want, 66, 24, 4);
  be(want, 71 + 9, 681, 2);
  be(want, 71 + 11, 544, 2);
  want.resize(24 * 8192, 0);
  EXPECT_EQ(get("g.vdb"), want);

  // Trimming cuts the file at the high-water page.
  ASSERT_EQ(vdb7_trim(x.t), kStatusOk);
  be(want, 66, 3, 4);
  want.resize(3 * 8192);
  EXPECT_EQ(get("g.vdb"), want);

  x.t->header[71 + 1] = 201;
  EXPECT_EQ(vdb7_index_estimate(x.t, 10, 100, &pages), kV7StatusKeyLength);
  x.t->header[71 + 1] = 8;
  x.t->header[53] = 4;  // the high-water page beyond the page count
  EXPECT_EQ(vdb7_trim(x.t), kV7StatusPageCount);
  x.t->header[53] = 3;
  // A page count that the growth would take past 32 bits.
  x.t->header[66] = 0xFF;
  x.t->header[67] = 0xFF;
  x.t->header[68] = 0xFF;
  x.t->header[69] = 0xF0;
  EXPECT_EQ(vdb7_extend_rows(x.t, 2000000, 1), kV7StatusPageCount);
  EXPECT_EQ(x.t->header[69], 0xF0);
  EXPECT_EQ(get("g.vdb"), want);
}

TEST_F(Vdb7Open, EnsureHeaderReadsALostHeaderAndMakesTheWorkRecord) {
  Bytes file = make_file(Shape{});
  file[2] = '2';  // read as it stands: no check, no upgrade
  const std::string path = put("e.vdb", make_file(Shape{}));
  T7 w;
  ASSERT_EQ(w.open(path, 'W', 3), kStatusOk);
  test::put_file(root.file("e.vdb"), file);
  vdb7_buffer_release(w.t, &w.t->header, kVdb7PoolHeader);
  ASSERT_EQ(vdb_ensure_header(w.t), kStatusOk);
  ASSERT_NE(w.t->header, nullptr);
  EXPECT_EQ(Bytes(w.t->header, w.t->header + 6809), Bytes(file.begin(), file.begin() + 6809));
  ASSERT_NE(w.t->work_record, nullptr);
  std::memset(w.t->work_record, 0, 100);
  // A file too short for the header: the buffer attached for it goes again.
  test::put_file(root.file("e.vdb"), Bytes(file.begin(), file.begin() + 100));
  vdb7_buffer_release(w.t, &w.t->header, kVdb7PoolHeader);
  EXPECT_EQ(vdb7_ensure_header(w.t), kV7StatusReadShort);
  EXPECT_EQ(w.t->header, nullptr);
  w.close(false);
  // Old-format handles have nothing to ensure.
  VdbTable old{};
  vdb_old_set_ops(&old);
  EXPECT_EQ(vdb_ensure_header(&old), kStatusOk);
  EXPECT_EQ(old.header, nullptr);
}

// Every write of a growth failing in turn, and the reservation of its pages:
// the file's header never counts a page the file does not hold, and the
// handle's header stays as it was.
TEST_F(Vdb7Open, GrowthFailingAtAnyWriteNeverCountsMissingPages) {
  vdb7_set_open_parts(&kIndexesMaintained);
  const Bytes file = make_file(Shape{.index_key = 8});
  struct Step {
    test::FaultCall call;
    int calls;  // in a growth that succeeds
  };
  // The 14 pages reserved in one call, then the header written.
  for (const Step& step : {Step{test::FaultCall::kFallocate, 1}, Step{test::FaultCall::kPwrite, 1}}) {
    {
      const std::string path = put("g.vdb", file);
      T7 x;
      ASSERT_EQ(x.open(path, 'X', 3), kStatusOk);
      test::FaultInjection count(step.call, 1 << 30, EIO);
      ASSERT_EQ(vdb7_extend_rows(x.t, 2000, 1), kStatusOk);
      ASSERT_EQ(count.calls(), step.calls);
      const Bytes grown = get("g.vdb");
      EXPECT_EQ(grown.size(), size_t{be_at(grown, 66, 4)} * 8192);
    }
    for (int n = 1; n <= step.calls; ++n) {
      SCOPED_TRACE(n);
      const std::string path = put("g.vdb", file);
      T7 x;
      ASSERT_EQ(x.open(path, 'X', 3), kStatusOk);
      const Bytes opened = get("g.vdb");
      const Bytes before(x.t->header, x.t->header + 6809);
      {
        test::FaultInjection fail(step.call, n, ENOSPC);
        EXPECT_NE(vdb7_extend_rows(x.t, 2000, 1), kStatusOk);
      }
      const Bytes after = get("g.vdb");
      EXPECT_EQ(Bytes(after.begin(), after.begin() + 6809), Bytes(opened.begin(), opened.begin() + 6809));
      EXPECT_GE(after.size(), size_t{be_at(after, 66, 4)} * 8192);
      EXPECT_EQ(Bytes(x.t->header, x.t->header + 6809), before);
      x.close(false);
    }
  }
  // A trim whose header write fails cuts nothing; one whose cut fails leaves
  // the smaller count in a file that still holds every page.
  const std::string path = put("g.vdb", file);
  T7 x;
  ASSERT_EQ(x.open(path, 'X', 3), kStatusOk);
  const Bytes opened = get("g.vdb");
  {
    test::FaultInjection fail(test::FaultCall::kPwrite, 1, EIO);
    EXPECT_EQ(vdb7_trim(x.t), kV7StatusWriteShort);
  }
  EXPECT_EQ(get("g.vdb"), opened);
  EXPECT_EQ(be_at(Bytes(x.t->header, x.t->header + 70), 66, 4), 10u);
  {
    test::FaultInjection fail(test::FaultCall::kFtruncate, 1, EIO);
    EXPECT_EQ(vdb7_trim(x.t), kV7StatusTruncate);
  }
  const Bytes cut = get("g.vdb");
  EXPECT_EQ(be_at(cut, 66, 4), 3u);
  EXPECT_EQ(cut.size(), opened.size());
}

// Slot 12 through the operation table: modes outside 1 to 3 and a row count
// below the capacity change nothing; modes 1 and 2 grow as vdb7_extend_rows
// does, mode 3 trims; no lock is left held whatever the outcome.
TEST_F(Vdb7Open, GrowSlotGrowsOrTrimsUnderTheFileLock) {
  vdb7_set_open_parts(&kIndexesMaintained);
  const Bytes file = make_file(Shape{.index_key = 8});
  struct Case {
    const char* what;
    uint32_t rows;
    int32_t mode;
    StatusCode want;
    uint32_t capacity, pages;  // header bytes 14 and 66 afterwards
    size_t file_pages;
  };
  const Case cases[] = {
      {"mode 0", 2000, 0, kVdbStatusBadGrowMode, 1000, 10, 10},
      {"mode 4", 2000, 4, kVdbStatusBadGrowMode, 1000, 10, 10},
      {"below the capacity", 999, 1, kV7StatusRowCapacity, 1000, 10, 10},
      {"mode 1", 2000, 1, kStatusOk, 2000, 24, 24},
      {"mode 2", 2000, 2, kStatusOk, 2000, 24, 24},
      {"mode 3 cuts to the high-water page", 0, 3, kStatusOk, 1000, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put("g.vdb", file);
    T7 x;
    ASSERT_EQ(x.open(path, 'W', 3), kStatusOk);
    EXPECT_EQ(x.t->ops->vdb_op_grow_rows(x.t, c.rows, c.mode), c.want);
    EXPECT_EQ(x.t->table_locked, 0);
    EXPECT_EQ(x.t->header_locked, 0);
    const Bytes after = get("g.vdb");
    EXPECT_EQ(be_at(after, 14, 4), c.capacity);
    EXPECT_EQ(be_at(after, 66, 4), c.pages);
    EXPECT_EQ(after.size(), c.file_pages * 8192);
    x.close();
  }
}

// Slot 22 keeps the percentage in fifths in bits 0-4 and the mode in bits 5-7
// of header byte 20; a percentage or mode out of range changes no byte.
TEST_F(Vdb7Open, SetAutoextendStoresFifthsAndModeInByte20) {
  struct Case {
    int32_t percentage, mode;
    StatusCode want;
    uint8_t byte;  // header byte 20 afterwards
  };
  const Case cases[] = {
      {50, 2, kStatusOk, 0x4A},           {155, 7, kStatusOk, 0xFF},          {0, 0, kStatusOk, 0x00},
      {24, 1, kStatusOk, 0x24},           {156, 2, kV7StatusAutoPercent, 0x15}, {-5, 2, kV7StatusAutoPercent, 0x15},
      {50, 8, kV7StatusAutoMode, 0x15},   {50, -1, kV7StatusAutoMode, 0x15},
  };
  Bytes file = make_file(Shape{});
  file[20] = 0x15;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percentage) + "% mode " + std::to_string(c.mode));
    const std::string path = put("a.vdb", file);
    T7 x;
    ASSERT_EQ(x.open(path, 'W', 3), kStatusOk);
    Bytes want = get("a.vdb");
    EXPECT_EQ(x.t->ops->vdb_op_set_autoextend(x.t, c.percentage, c.mode), c.want);
    EXPECT_EQ(x.t->header_locked, 0);
    EXPECT_EQ(x.t->header[20], c.byte);
    want[20] = c.byte;
    EXPECT_EQ(get("a.vdb"), want);
    x.close();
  }
}

// Growth through slot 12 with each of its writes failing in turn, where the
// file system reserves the new pages and where they are written as zeros:
// the new pages come before the header that counts them, so the file always
// reopens, verifies, and takes rows beyond what it held (once allowed to
// extend itself).
TEST_F(Vdb7Open, GrowSlotFailingAtAnyWriteLeavesAFileThatReopensVerifiesAndGrows) {
  constexpr uint32_t kRecord = 40;
  constexpr uint32_t kGrownRows = 60000;  // 294 pages: three zero writes of at most 1 MB
  {
    test::NewTable n;
    ASSERT_EQ(table_file_create_t7(n.t, "/made.vdb", 10, kRecord, nullptr, 0, 8, 100, 3, 7, nullptr, 0, 0),
              kStatusOk);
    ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
  }
  // One column, so that the file verifies with a stored schema.
  DictRecord code;
  dict_record_clear(&code);
  std::snprintf(code.dr_name, sizeof code.dr_name, "CODE");
  code.dr_type = 'C';
  put_be(code.dr_position, 2, 3);
  put_be(code.dr_length, 8, 3);
  TableDefinition def{};
  def.td_columns = &code;
  def.td_schema_size = 4096;
  char made_path[] = "/made.vdb";
  def.td_path = made_path;
  ASSERT_EQ(table_schema_write(nullptr, &def), kStatusOk);
  const Bytes made = get("made.vdb");
  auto add_rows = [](VdbTable* t, uint32_t count) {
    Bytes r(kRecord, 'r');
    r[0] = 0;
    for (uint32_t i = 0; i < count; ++i) {
      RowId id{};
      const StatusCode s = t->ops->vdb_op_add_record(t, ByteSpan{r.data(), static_cast<int32_t>(kRecord)}, 0, &id);
      if (s != kStatusOk) return s;
    }
    return kStatusOk;
  };
  struct Path {
    const char* what;
    test::FaultCall call;
    bool reserved;
    int calls;  // of the call's kind in a growth that succeeds
  };
  const Path paths[] = {
      {"reserved: the reservation", test::FaultCall::kFallocate, true, 1},
      {"reserved: the header", test::FaultCall::kPwrite, true, 1},
      {"written: the zero pages, then the header", test::FaultCall::kPwrite, false, 4},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    {
      const std::string path = put("g.vdb", made);
      T7 x;
      ASSERT_EQ(x.open(path, 'W', 3), kStatusOk);
      test::FaultInjection count(p.call, 1 << 30, EIO);
      if (!p.reserved) count.without_reservation();
      ASSERT_EQ(x.t->ops->vdb_op_grow_rows(x.t, kGrownRows, 1), kStatusOk);
      EXPECT_EQ(count.calls(), p.calls);
    }
    for (int n = 1; n <= p.calls; ++n) {
      SCOPED_TRACE(n);
      const std::string path = put("g.vdb", made);
      {
        T7 x;
        ASSERT_EQ(x.open(path, 'W', 3), kStatusOk);
        {
          test::FaultInjection fail(p.call, n, ENOSPC);
          if (!p.reserved) fail.without_reservation();
          EXPECT_NE(x.t->ops->vdb_op_grow_rows(x.t, kGrownRows, 1), kStatusOk);
        }
        EXPECT_EQ(x.t->table_locked, 0);
        EXPECT_EQ(x.t->header_locked, 0);
        x.close();
      }
      const Bytes after = get("g.vdb");
      EXPECT_EQ(be_at(after, 14, 4), 10u);  // the capacity is the old one
      EXPECT_GE(after.size(), size_t{be_at(after, 66, 4)} * 8192);
      T7 y;
      ASSERT_EQ(y.open(path, 'W', 3), kStatusOk);
      EXPECT_EQ(y.t->ops->vdb_op_verify(y.t, 6), kStatusOk);
      ASSERT_EQ(y.t->ops->vdb_op_set_autoextend(y.t, 50, 2), kStatusOk);
      ASSERT_EQ(add_rows(y.t, 500), kStatusOk);
      EXPECT_EQ(y.t->ops->vdb_op_verify(y.t, 6), kStatusOk);
      EXPECT_EQ(be_at(Bytes(y.t->header, y.t->header + 70), 8, 4), 500u);
      y.close();
    }
  }
}

// ---- Two processes ---------------------------------------------------------------------------------

TEST_F(Vdb7Open, TwoProcessesSeeEachOtherAndAKilledOpenerIsOvercome) {
  pstat_read_ids();
  const int me = pstat_claim_partition();
  ASSERT_GT(me, 0);
  const std::string path = put("p.vdb", make_file(Shape{}));
  T7 w;
  ASSERT_EQ(w.open(path, 'W', static_cast<int16_t>(me)), kStatusOk);
  const std::string ready = root.file("ready");
  test::Child child = test::spawn_child("table_opener", {path, "W", ready, root.file("never")});
  test::wait_for_file(ready);
  const uint32_t other = static_cast<uint32_t>(std::stoi(test::read_file(ready)));
  int32_t n = 0;
  ASSERT_EQ(w.t->ops->vdb_op_open_count(w.t, &n, -1), kStatusOk);
  EXPECT_EQ(n, 2);
  std::vector<uint8_t> map(4096);
  ASSERT_EQ(w.t->ops->vdb_op_partition_map(w.t, map.data(), 4096), kStatusOk);
  EXPECT_TRUE(vdb7_bitmap_test(map.data(), static_cast<uint32_t>(me)));
  EXPECT_TRUE(vdb7_bitmap_test(map.data(), other));
  // An exclusive open from this process's other partition names a process
  // that has the file open.
  T7 x;
  EXPECT_EQ(x.open(path, 'X', 500), kV7StatusOthersOpen);
  EXPECT_GT(x.t->blocking_pid, 0);
  // The child dies with the file open: its count and bit stay behind, but
  // keep no exclusive open out (no live handle marks the file).
  child.kill();
  child.wait();
  w.close();
  ASSERT_EQ(w.open(path, 'R', static_cast<int16_t>(me)), kStatusOk);
  ASSERT_EQ(w.t->ops->vdb_op_open_count(w.t, &n, -1), kStatusOk);
  EXPECT_EQ(n, 1);
  // Owned by this partition alone: owner, one opener, its bit first.
  const auto expect_owned = [&] {
    const Bytes owned = get("p.vdb");
    EXPECT_EQ(be_at(owned, 18, 2), static_cast<uint32_t>(me));
    EXPECT_EQ(be_at(owned, 36, 2), 1u);
    EXPECT_EQ(bitmap_first_set(owned.data() + 2713), static_cast<uint32_t>(me));
  };
  ASSERT_EQ(x.open(path, 'X', static_cast<int16_t>(me)), kStatusOk);
  expect_owned();
  x.close();
  // Mode 'U' clears what a process left and owns the file.
  T7 u;
  ASSERT_EQ(u.open(path, 'U', static_cast<int16_t>(me)), kStatusOk);
  expect_owned();
  u.close();
  w.close();
}

// A live exclusive owner is named to a writer it keeps out; killed, it
// keeps nobody out (no live handle marks the file); mode 'U' takes over.
TEST_F(Vdb7Open, AnExclusiveOwnerIsNamedWhileItLivesAndKilledKeepsNoWriterOut) {
  pstat_read_ids();
  const int me = pstat_claim_partition();
  ASSERT_GT(me, 0);
  const std::string path = put("o.vdb", make_file(Shape{}));
  const std::string ready = root.file("ready");
  test::Child child = test::spawn_child("table_opener", {path, "X", ready, root.file("never")});
  test::wait_for_file(ready);
  const int child_pid = child.pid();
  T7 w;
  EXPECT_EQ(w.open(path, 'W', static_cast<int16_t>(me)), kV7StatusOwnerPresent);
  EXPECT_EQ(w.t->blocking_pid, child_pid);
  child.kill();
  child.wait();
  EXPECT_NE(be_at(get("o.vdb"), 18, 2), 0u);  // the dead owner is still named
  ASSERT_EQ(w.open(path, 'W', static_cast<int16_t>(me)), kStatusOk);
  EXPECT_EQ(be_at(get("o.vdb"), 18, 2), 0u);
  EXPECT_EQ(be_at(get("o.vdb"), 36, 2), 1u);
  w.close();
  ASSERT_EQ(w.open(path, 'U', static_cast<int16_t>(me)), kStatusOk);
  EXPECT_EQ(be_at(get("o.vdb"), 18, 2), static_cast<uint32_t>(me));
  w.close();
  EXPECT_EQ(be_at(get("o.vdb"), 18, 2), 0u);
}

}  // namespace
}  // namespace vorn
