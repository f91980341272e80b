// The stored schema stream in its file: SCHEMA page chains of type-7 files
// (exact bytes, reading back, replacing, damage, failed writes) and the
// SCHEMA marker of the old formats. Pages and markers are built and checked
// here byte by byte from the layout tables (offsets written as numbers, not
// taken from the engine's constants).

#include "storage/schema/vdb_schema_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/proc/plat_process.h"
#include "runtime/base/heap.h"
#include "runtime/time/datetext.h"
#include "storage/old/vdb_old.h"
#include "storage/schema/tests/vdb_schema_test_file.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_test_table.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::be;
using test::be_at;
using test::Bytes;
using test::create_schema;
using test::kPage;
using test::kPayload;
using test::pattern;
using test::T7File;

// The page the layout table describes.
Bytes schema_page(uint32_t total, uint8_t sequence, uint32_t next, const Bytes& piece, uint16_t tag, uint32_t time) {
  Bytes p(kPage, 0);
  p[0] = 1;
  std::memcpy(p.data() + 1, "SCHEMA", 6);
  be(p, 7, total, 4);
  be(p, 11, tag, 2);
  be(p, 13, time, 4);
  p[17] = sequence;
  p[18] = static_cast<uint8_t>(total / kPayload + 1);
  be(p, 27, next, 4);
  std::memcpy(p.data() + 31, piece.data(), piece.size());
  return p;
}

Bytes read_text(VdbTable* t, int* result, uint32_t extra = 0) {
  uint8_t* out = nullptr;
  uint32_t length = 0;
  *result = schema_text_read(t, &out, &length, extra);
  if (*result != 1) return {};
  Bytes b(out, out + extra + length);
  heap_free(out);
  return b;
}

// ---- Exact bytes -------------------------------------------------------------------------

TEST(SchemaPages, ChainBytesFollowTheLayoutTable) {
  T7File f;
  const Bytes stream = pattern(2 * kPayload + 5, 3);
  const uint32_t before = static_cast<uint32_t>(unix_time_now());
  ASSERT_EQ(create_schema(f.t, stream), kStatusOk);
  const uint32_t after = static_cast<uint32_t>(unix_time_now());
  const auto tag = static_cast<uint16_t>(plat::plat_process_current_id() & 0xFFFF);

  const Bytes first = f.page(1);
  const uint32_t time = be_at(first, 13, 4);
  ASSERT_GE(time, before);
  ASSERT_LE(time, after);
  const auto piece = [&](uint32_t i, uint32_t n) {
    return Bytes(stream.begin() + i * kPayload, stream.begin() + i * kPayload + n);
  };
  const uint32_t total = static_cast<uint32_t>(stream.size());
  EXPECT_EQ(first, schema_page(total, 1, 3, piece(0, kPayload), tag, time));
  EXPECT_EQ(f.page(3), schema_page(total, 2, 4, piece(1, kPayload), tag, time));
  EXPECT_EQ(f.page(4), schema_page(total, 3, 0, piece(2, 5), tag, time));
  const Bytes h = f.page(0);
  EXPECT_EQ(be_at(h, 58, 4), 1u);  // first SCHEMA page
  EXPECT_EQ(be_at(h, 50, 4), 5u);  // two pages allocated
  EXPECT_EQ(f.page(2), Bytes(kPage, 0));
}

TEST(SchemaPages, OnePayloadFillsOnePageAndCountsTwo) {
  T7File f;
  const Bytes stream = pattern(kPayload, 9);
  ASSERT_EQ(create_schema(f.t, stream), kStatusOk);
  const Bytes p = f.page(1);
  EXPECT_EQ(p[18], 2);
  EXPECT_EQ(be_at(p, 27, 4), 0u);
  EXPECT_EQ(be_at(f.page(0), 50, 4), 3u);  // nothing allocated
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), p.begin() + 31));
}

TEST(SchemaPages, EmptyStreamWritesNothing) {
  T7File f;
  const Bytes before = f.file();
  EXPECT_EQ(vdb7_schema_pages_write(f.t, nullptr, 0), kStatusOk);
  EXPECT_EQ(f.file(), before);
  EXPECT_EQ(vdb7_schema_check(f.t), kSchemaStatusNoSchema7);
}

// ---- Reading back and replacing -------------------------------------------------------------

TEST(SchemaPages, StreamReadsBackAfterReloadWithRoomInFront) {
  for (const uint32_t n : {1u, kPayload - 1, kPayload, kPayload + 1, 3 * kPayload + 17}) {
    T7File f;
    const Bytes stream = pattern(n, static_cast<uint8_t>(n));
    ASSERT_EQ(create_schema(f.t, stream), kStatusOk);
    f.reload();
    EXPECT_EQ(vdb7_schema_check(f.t), kStatusOk);
    int r = 0;
    const Bytes got = read_text(f.t, &r, 12);
    ASSERT_EQ(r, 1) << n;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 12), Bytes(12, 0));
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), stream) << n;
  }
}

// Pages 3 .. high-water - 1 that neither the free chain nor the schema chain holds.
std::vector<uint32_t> lost_pages(const T7File& f) {
  const Bytes file = f.file();
  const uint32_t high = be_at(file, 50, 4);
  std::vector<bool> held(high, false);
  for (uint32_t p = be_at(file, 38, 4); p != 0 && p < high && !held[p]; p = be_at(file, size_t{p} * kPage + 9, 4)) {
    held[p] = true;
  }
  for (uint32_t p = be_at(file, 58, 4); p != 0 && p < high && !held[p]; p = be_at(file, size_t{p} * kPage + 27, 4)) {
    held[p] = true;
  }
  std::vector<uint32_t> lost;
  for (uint32_t p = 3; p < high; ++p) {
    if (!held[p]) lost.push_back(p);
  }
  return lost;
}

TEST(SchemaPages, RewriteReplacesTheStreamAndFreesTheOldPages) {
  struct Case {
    uint32_t old_length, new_length;
  };
  for (const Case c : {Case{3 * kPayload, 10}, Case{10, 3 * kPayload + 1}, Case{2 * kPayload, 2 * kPayload}}) {
    T7File f;
    ASSERT_EQ(create_schema(f.t, pattern(c.old_length, 1)), kStatusOk);
    const Bytes stream = pattern(c.new_length, 2);
    ASSERT_EQ(vdb7_schema_rewrite(f.t, stream.data(), c.new_length), kStatusOk);
    f.reload();
    int r = 0;
    EXPECT_EQ(read_text(f.t, &r), stream);
    EXPECT_EQ(be_at(f.page(0), 58, 4), 1u);
    EXPECT_TRUE(lost_pages(f).empty()) << c.old_length << " -> " << c.new_length;
  }
}

// ---- Damage ---------------------------------------------------------------------------------

// A chain of three pages (1, 3, 4) in a ten-page file, one byte or number
// altered at its offset.
TEST(SchemaPages, DamagedChainGivesItsStatusAndLeavesTheFileAlone) {
  struct Case {
    const char* what;
    uint32_t page, offset, value;
    int width;
    int read_error;
    StatusCode check;
  };
  const Case cases[] = {
      {"first page text", 1, 1, 'X', 1, 629, kSchemaStatusNoSchema7},
      {"following page text", 3, 6, 'X', 1, 630, kStatusOk},
      {"link outside the file", 1, 27, 10, 4, 662, kStatusOk},
      {"link to the default-record page", 1, 27, 2, 4, 662, kStatusOk},
      {"link to itself", 3, 27, 3, 4, 662, kStatusOk},
      {"link back to an earlier page", 3, 27, 1, 4, 662, kStatusOk},
      {"link 0 with bytes left", 3, 27, 0, 4, 662, kStatusOk},
      {"total beyond the file", 1, 7, 0xFFFFFFF0u, 4, 661, kStatusOk},
      {"first page outside the file", 0, 58, 10, 4, 661, kSchemaStatusCheckRead7},
  };
  for (const Case& c : cases) {
    T7File f;
    ASSERT_EQ(create_schema(f.t, pattern(3 * kPayload - 40, 5)), kStatusOk);
    Bytes file = f.file();
    be(file, size_t{c.page} * kPage + c.offset, c.value, c.width);
    f.put(file);
    f.reload();
    int r = 0;
    read_text(f.t, &r);
    EXPECT_EQ(r, c.read_error) << c.what;
    EXPECT_EQ(vdb7_schema_check(f.t), c.check) << c.what;
    const Bytes replacement = pattern(100, 6);
    EXPECT_EQ(vdb7_schema_rewrite(f.t, replacement.data(), 100), kSchemaStatusUnreadable) << c.what;
    EXPECT_EQ(f.file(), file) << c.what;
  }
}

// A header claiming far more pages than the file holds does not size the
// stream: a total the claimed pages could carry but the file's cannot is
// damage, found before any memory is taken for it.
TEST(SchemaPages, ATotalBeyondTheFileIsDamageWhateverPageCountTheHeaderClaims) {
  T7File f;
  ASSERT_EQ(create_schema(f.t, pattern(3 * kPayload - 40, 5)), kStatusOk);
  Bytes file = f.file();
  be(file, 66, 0xFFFFFFFFu, 4);         // pages the file holds, as the header says
  be(file, kPage + 7, 0x40000000u, 4);  // a 1 GB stream
  f.put(file);
  f.reload();
  int r = 0;
  read_text(f.t, &r);
  EXPECT_EQ(r, 661);
  EXPECT_EQ(f.file(), file);
}

// ---- Failed writes --------------------------------------------------------------------------

// Every write of a creation and of a rewrite failed in turn: the file read
// afresh holds either no schema (creation) or the old stream, or the new
// one, whole; the chain the header names never runs into pages without it.
TEST(SchemaPages, FailedWriteLeavesAWholeStreamBehind) {
  const Bytes old_stream = pattern(2 * kPayload + 3, 11);
  const Bytes new_stream = pattern(3 * kPayload + 9, 12);
  for (const bool rewrite : {false, true}) {
    for (int n = 1;; ++n) {
      T7File f;
      if (rewrite) {
        ASSERT_EQ(create_schema(f.t, old_stream), kStatusOk);
      }
      StatusCode s;
      int calls;
      {
        test::FaultInjection fault(test::FaultCall::kPwrite, n, EIO);
        s = rewrite ? vdb7_schema_rewrite(f.t, new_stream.data(), static_cast<uint32_t>(new_stream.size()))
                    : create_schema(f.t, new_stream);
        calls = fault.calls();
      }
      f.reload();
      int r = 0;
      const Bytes got = read_text(f.t, &r);
      if (!rewrite && be_at(f.page(0), 58, 4) == 0) {
        EXPECT_NE(s, kStatusOk);
        EXPECT_EQ(vdb7_schema_check(f.t), kSchemaStatusNoSchema7);
      } else {
        ASSERT_EQ(r, 1) << "write " << n << (rewrite ? " of the rewrite" : " of the creation");
        EXPECT_TRUE(got == new_stream || (rewrite && got == old_stream)) << n;
        if (s == kStatusOk) {
          EXPECT_EQ(got, new_stream);
        }
      }
      if (s != kStatusOk && got != new_stream) {
        EXPECT_TRUE(lost_pages(f).empty()) << n;
      }
      if (n > calls) break;
    }
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// ---- Old formats ------------------------------------------------------------------------------
// old_v2: 1024-byte blocks, index blocks 1-3 from byte 1024 (one in use),
// 16-byte records from byte 4096. A stream of 600 bytes needs 16 + 1200
// bytes: one whole block, so the first extent keeps 3 - 2 = 1 block and the
// schema area begins at 1024 + 2 x 1024.
constexpr uint64_t kV2Area = 3072;

class OldMarker : public ::testing::Test, protected test::FixtureRoot {};

Bytes marker_bytes(uint32_t length, uint16_t tag, uint32_t time) {
  Bytes m(31, 0);
  m[0] = 1;
  std::memcpy(m.data() + 1, "SCHEMA", 6);
  be(m, 7, length, 4);
  be(m, 11, tag, 2);
  be(m, 13, time, 4);
  return m;
}

TEST_F(OldMarker, StreamFollowsTheMarkerInTheSpareIndexBlocks) {
  const std::string path = copy("old_v2");
  test::OldFile f;
  ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
  EXPECT_EQ(vdb_old_schema_check(f.t), kSchemaStatusNoArea);
  const Bytes before = test::file_bytes(host("old_v2"));
  const Bytes stream = pattern(600, 4);
  ASSERT_EQ(vdb_old_schema_write(f.t, stream.data(), 600), kStatusOk);
  const Bytes after = test::file_bytes(host("old_v2"));
  ASSERT_EQ(after.size(), before.size());

  Bytes want = before;
  be(want, 21, 1, 2);  // index blocks: 3 - (1216 / 1024 + 1)
  const uint32_t time = be_at(after, kV2Area + 13, 4);
  const Bytes marker = marker_bytes(600, static_cast<uint16_t>(plat::plat_process_current_id() & 0xFFFF), time);
  std::copy(marker.begin(), marker.end(), want.begin() + kV2Area);
  std::copy(stream.begin(), stream.end(), want.begin() + kV2Area + 31);
  EXPECT_EQ(after, want);
  EXPECT_NEAR(static_cast<double>(time), static_cast<double>(unix_time_now()), 5);

  // The independent reader takes the changed header as it stands.
  std::string manifest;
  ASSERT_EQ(test::run_reader(host("old_v2"), &manifest), 0) << manifest;
  EXPECT_EQ(test::parse_manifest(manifest).num("index_blocks"), 1u);

  // Read back through a new open.
  f.close();
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  EXPECT_EQ(vdb_old_schema_check(f.t), kStatusOk);
  uint8_t* out = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(vdb_old_schema_read(f.t, &out, &length, 4), kStatusOk);
  EXPECT_EQ(Bytes(out + 4, out + 4 + length), stream);
  heap_free(out);
}

// A version-6 file from the generator: six 512-byte index blocks from byte
// 2048 (one in use), four 16-byte records behind them from byte 5120.
std::string make_v6(const std::string& host_path) {
  const std::string desc =
      "dict(version='6', block_byte=2, record_length=16, segments=[('index', 6), ('data', 4)], "
      "records=[b'KILO01'.ljust(16, b'k'), b'LIMA02'.ljust(16, b'l')], free_chain=[], "
      "indexes=[dict(kind='N', parts=[(1, 6)])], opener_count=0, partitions=[])";
  const std::string cmd = "python3 -B -c \"import sys; sys.path.insert(0, '" + test::fixture_dir() +
                          "/gen'); import oldfmt; open('" + host_path + "', 'wb').write(oldfmt.build(" + desc + "))\"";
  return std::system(cmd.c_str()) == 0 ? "ok" : "generator failed";
}

// Version 6: the first extent's count in the extent table and the header's
// index-block count drop together (600 bytes: 1216 / 512 + 1 = 3 blocks).
TEST_F(OldMarker, VersionSixExtentTableShrinksWithTheHeader) {
  const std::string host_path = root.file("v6s.vdb");
  ASSERT_EQ(make_v6(host_path), "ok");
  test::OldFile f;
  ASSERT_EQ(f.open("/v6s.vdb", 'W', 3), kStatusOk);
  const Bytes before = test::file_bytes(host_path);
  const Bytes stream = pattern(600, 8);
  ASSERT_EQ(vdb_old_schema_write(f.t, stream.data(), 600), kStatusOk);
  const Bytes after = test::file_bytes(host_path);
  Bytes want = before;
  be(want, 22, 3, 3);        // index blocks
  be(want, 1024 + 4, 3, 4);  // first index extent: count
  const uint64_t area = 2048 + 4 * 512;
  const Bytes marker =
      marker_bytes(600, static_cast<uint16_t>(plat::plat_process_current_id() & 0xFFFF), be_at(after, area + 13, 4));
  std::copy(marker.begin(), marker.end(), want.begin() + area);
  std::copy(stream.begin(), stream.end(), want.begin() + area + 31);
  EXPECT_EQ(after, want);
  std::string manifest;
  ASSERT_EQ(test::run_reader(host_path, &manifest), 0) << manifest;
  const test::Manifest m = test::parse_manifest(manifest);
  EXPECT_EQ(m.num("index_blocks"), 3u);
  EXPECT_EQ(m.value.at("index_extent"), "1 3 2048");
  f.close();
  ASSERT_EQ(f.open("/v6s.vdb", 'R'), kStatusOk);
  EXPECT_EQ(vdb_old_schema_check(f.t), kStatusOk);
}

TEST_F(OldMarker, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* fixture;
    uint32_t length;
    StatusCode want;
  };
  const Case cases[] = {
      {"old_v6", 10, kSchemaStatusBlocksInUse},  // first extent: 1 block, 2 in use
      {"old_v2", 1016, kSchemaStatusNoRoom},     // 16 + 2032 bytes: not below the 2 spare blocks
      {"old_v2", 100, kSchemaStatusNoRoom},      // no whole block to take: the area would start at the data
      {"old_v2", 980, kSchemaStatusNoRoom},      // 31 + 980 + 16 bytes do not fit the one block taken
  };
  for (const Case& c : cases) {
    const std::string path = copy(c.fixture);
    test::OldFile f;
    ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
    const Bytes before = test::file_bytes(host(c.fixture));
    const Bytes stream = pattern(c.length, 1);
    EXPECT_EQ(vdb_old_schema_write(f.t, stream.data(), c.length), c.want) << c.fixture << " " << c.length;
    EXPECT_EQ(test::file_bytes(host(c.fixture)), before) << c.fixture << " " << c.length;
  }
}

TEST_F(OldMarker, DamagedMarkerGivesItsStatus) {
  struct Case {
    const char* what;
    uint32_t offset, value;
    int width;
    StatusCode check;
    StatusCode read;
  };
  const Case cases[] = {
      {"length 0", 7, 0, 4, kSchemaStatusNoneStored, kSchemaStatusNoneStored},
      {"text", 3, 'X', 1, kStatusOk, kSchemaStatusUnreadable},
      {"length into the data", 7, 1000, 4, kStatusOk, kSchemaStatusUnreadable},
  };
  for (const Case& c : cases) {
    const std::string path = copy("old_v2");
    {
      test::OldFile f;
      ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
      const Bytes stream = pattern(600, 2);
      ASSERT_EQ(vdb_old_schema_write(f.t, stream.data(), 600), kStatusOk);
    }
    Bytes file = test::file_bytes(host("old_v2"));
    be(file, kV2Area + c.offset, c.value, c.width);
    test::put_file(host("old_v2"), file);
    test::OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    EXPECT_EQ(vdb_old_schema_check(f.t), c.check) << c.what;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(vdb_old_schema_read(f.t, &out, &length, 0), c.read) << c.what;
    if (c.read == kStatusOk) heap_free(out);
    EXPECT_EQ(test::file_bytes(host("old_v2")), file) << c.what;
  }
}

// The header write, the stream write and the marker write failed in turn:
// the file never holds a marker without its stream, and a failed header
// write leaves the file and the handle as they were.
TEST_F(OldMarker, FailedWriteLeavesNoMarkerWithoutItsStream) {
  const StatusCode want[] = {kOldStatusHeaderWrite, kSchemaStatusStreamWrite, kSchemaStatusMarkerWrite};
  for (int n = 1; n <= 3; ++n) {
    const std::string path = copy("old_v2");
    test::OldFile f;
    ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
    const Bytes before = test::file_bytes(host("old_v2"));
    const Bytes stream = pattern(600, 3);
    {
      test::FaultInjection fault(test::FaultCall::kPwrite, n, EIO);
      EXPECT_EQ(vdb_old_schema_write(f.t, stream.data(), 600), want[n - 1]) << n;
    }
    if (n == 1) {
      EXPECT_EQ(test::file_bytes(host("old_v2")), before);
      EXPECT_EQ(vdb_old_schema_check(f.t), kSchemaStatusNoArea);  // the handle's extents as before
    } else {
      EXPECT_EQ(vdb_old_schema_check(f.t), kSchemaStatusNoneStored) << n;
    }
  }
}

}  // namespace
}  // namespace vorn
