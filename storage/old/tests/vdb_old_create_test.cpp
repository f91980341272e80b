// Creating old-format files: headers built from the arguments and index
// specifications (checked byte for byte against bytes written from the layout
// tables and read back by the generator's reader), the size query, the
// argument checks, and a creation that fails at any step leaving no file.
//
// The emptying that finishes a new file (slot 30) is replaced here by a step
// that writes nothing, so that the header as the creation writes it can be
// read; with the default step the creation fails while slot 30 is missing.
#include "storage/old/vdb_old_create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/old/vdb_old.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_new_table.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;
using test::Manifest;

StatusCode empty_nothing(VdbTable*) { return kStatusOk; }

// One index specification of 33 bytes: kind, then (position, length) parts.
Bytes spec(char kind, std::vector<std::pair<uint16_t, uint8_t>> parts) {
  Bytes b(kOldSpecSize, 0);
  b[0] = static_cast<uint8_t>(kind);
  for (size_t j = 0; j < parts.size(); ++j) {
    put_be(&b[1 + 4 * j], parts[j].first, 2);
    b[1 + 4 * j + 2] = parts[j].second;
  }
  return b;
}
Bytes concat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using test::NewTable;

class VdbOldCreate : public ::testing::Test {
 protected:
  void SetUp() override { vdb_old_set_empty_new(empty_nothing); }
  void TearDown() override {
    vdb_old_set_empty_new(nullptr);
    vdb_set_create_t7(nullptr);
  }
  std::string host(const std::string& name) const { return root.file(name); }
  std::vector<std::string> files() const { return test::folder_files(root.path()); }
  // The manifests the generator's reader prints for files (host paths),
  // decoding only: a file that is not emptied has no free chains to check.
  std::vector<Manifest> read_back(const std::vector<std::string>& paths) {
    std::string cmd =
        "python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import oldfmt\n"
        "for p in sys.argv[2:]: sys.stdout.write(oldfmt.manifest(oldfmt.decode(open(p, \"rb\").read())))' '" +
        test::fixture_dir() + "/gen'";
    for (const std::string& p : paths) cmd += " '" + p + "'";
    const std::string out = root.file("manifests.txt");
    EXPECT_EQ(std::system((cmd + " > '" + out + "'").c_str()), 0);
    std::vector<Manifest> all;
    std::string current;
    for (const std::string& line : split_lines(test::read_file(out))) {
      if (line.rfind("version ", 0) == 0 && !current.empty()) {
        all.push_back(test::parse_manifest(current));
        current.clear();
      }
      current += line + "\n";
    }
    if (!current.empty()) all.push_back(test::parse_manifest(current));
    std::filesystem::remove(out);
    return all;
  }
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  test::TempDir root{true};
};

// ---- Headers -------------------------------------------------------------------------

struct Case {
  const char* name;
  int32_t rows, record_length;
  Bytes specs;
  int32_t count;  // specification bytes, or the schema size without specs
  int32_t block_factor, fill, format;
  // What the reader must find.
  const char* version;
  uint32_t block_size, unit, stored_length, index_blocks;
  const char* index_extent;
  const char* data_extent;
  std::vector<std::string> index_lines;
  uint32_t size_units;
};

// Expected values worked from the layout: block byte o = ((K + R) x 126 +
// 255) / 256 + 1 rounded down to even and limited to the block factor; index
// blocks from the capacities (keys per leaf and node) at the fill percentage.
// clang-format off
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Fill 0 with block factor 8: version 3, block factor 2, unit 2. K 8,
      // R 3: o = 6, limited to 2 (512). Leaf 506 / 11 = 46, node 509 / 10 =
      // 50; 3 leaves at 50 % = 6 blocks + 2 for the root level = 8. Data at
      // (8 + 1) x 512 = 4608 (start 18 in 256-byte units); 4608 + 3000 ->
      // 31 units.
      {"v3", 100, 30, spec('N', {{1, 8}}), 33, 8, 0, 0, "3", 512, 2, 30, 8, "1 8 512", "1 100 4608",
       {"index 0 N 8 0 50 46 0 0 0 0"}, 31},
      // Fill 80, block factor 2: version 4. Two indexes (K 10 and 6): 27
      // leaves -> 33 + 1 and 18 leaves -> 22 + 1 = 57 blocks; data at 58 x
      // 512 = 29696; + 100000 -> 508 units.
      {"v4", 1000, 100, concat({spec('N', {{1, 10}}), spec('Y', {{11, 4}, {21, 2}})}), 66, 2, 80, 0, "4", 512, 1,
       100, 57, "1 57 512", "1 1000 29696", {"index 0 N 10 0 42 38 0 0 0 0", "index 1 Y 6 0 63 56 0 0 0 0"}, 508},
      // Fill 80, block factor 8: version 5; record length 3 stored as 5; no
      // indexes and a 600-byte schema to come: 600 x 2 / 512 + 2 = 4 blocks;
      // data at 5 x 512 = 2560; + 250 -> 12 units.
      {"v5", 50, 3, {}, 600, 8, 80, 0, "5", 512, 1, 5, 4, "1 4 512", "1 50 2560", {}, 12},
      // Version 6, one 8-byte key: o = (12 x 126 + 255) / 256 + 1 = 7 -> 6:
      // 1536-byte blocks. Leaf 1528 / 12 = 127 and node 1532 / 11 = 139, both
      // 126; 1 leaf at 50 % = 2 + 2 = 4 blocks from 2048; data at 2048 + 5 x
      // 1536 = 9728; + 200 -> 40 units.
      {"v6", 10, 20, spec('N', {{3, 8}}), 33, 8, 0, 6, "6", 1536, 1, 20, 4, "1 4 2048", "1 10 9728",
       {"index 0 N 8 0 126 126 0 0 0 0"}, 40},
      // The same with block factor 4: the block stays at 4 x 256; leaf 1016
      // / 12 = 84, node 1020 / 11 = 92; data at 2048 + 5 x 1024 = 7168;
      // + 200 -> 30 units.
      {"v6_factor4", 10, 20, spec('N', {{3, 8}}), 33, 4, 50, 6, "6", 1024, 1, 20, 4, "1 4 2048", "1 10 7168",
       {"index 0 N 8 0 92 84 0 0 0 0"}, 30},
  };
  return all;
}
// clang-format on

StatusCode create(VdbTable* t, const char* path, const Case& c, uint32_t* size_out, int32_t partition = 9) {
  return table_file_create(t, path, c.rows, c.record_length, c.specs.empty() ? nullptr : c.specs.data(), c.count,
                           c.block_factor, c.fill, partition, c.format, size_out, 0, 0, 0);
}

TEST_F(VdbOldCreate, FilesOfVersions3To6ReadBackAsTheirArgumentsSay) {
  std::vector<std::string> paths;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    uint32_t units = 0;
    NewTable query;
    ASSERT_EQ(create(query.t, ("/" + std::string(c.name)).c_str(), c, &units), kStatusOk);
    EXPECT_EQ(units, c.size_units);
    NewTable made;
    ASSERT_EQ(create(made.t, ("/" + std::string(c.name)).c_str(), c, nullptr), kStatusOk);
    EXPECT_EQ(made.t->state, kVdbStateOpen);
    EXPECT_EQ(made.t->mode, 'X');
    EXPECT_EQ(made.t->partition, 9);
    EXPECT_STREQ(made.t->path, ("/" + std::string(c.name)).c_str());
    EXPECT_EQ(made.t->rowid_width, kRowIdShortLength);
    EXPECT_EQ(made.t->file_identity, kRowIdWholeTable);
    EXPECT_EQ(made.t->record_length, static_cast<int16_t>(c.stored_length));
    EXPECT_EQ(test::file_bytes(host(c.name)).size(), c.size_units * 256u);
    paths.push_back(host(c.name));
  }
  const std::vector<Manifest> read = read_back(paths);
  ASSERT_EQ(read.size(), cases().size());
  for (size_t i = 0; i < read.size(); ++i) {
    const Case& c = cases()[i];
    const Manifest& m = read[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.value.at("version"), c.version);
    EXPECT_EQ(m.num("block_size"), c.block_size);
    EXPECT_EQ(m.num("unit"), c.unit);
    EXPECT_EQ(m.num("record_length"), c.stored_length);
    EXPECT_EQ(m.num("index_count"), c.index_lines.size());
    EXPECT_EQ(m.num("index_blocks"), c.index_blocks);
    EXPECT_EQ(m.num("record_slots"), uint64_t(c.rows));
    EXPECT_EQ(m.num("fill_percent"), c.fill == 0 ? 50u : uint64_t(c.fill));
    EXPECT_EQ(m.num("index_extents"), 1u);
    EXPECT_EQ(m.num("data_extents"), 1u);
    EXPECT_EQ(m.value.at("index_extent"), c.index_extent);
    EXPECT_EQ(m.value.at("data_extent"), c.data_extent);
    EXPECT_EQ(m.value.at("partitions"), "9");
    EXPECT_EQ(m.index_lines, c.index_lines);
    // Blocks and records are zeros.
    for (const auto& [n, bytes] : m.records) EXPECT_EQ(bytes, Bytes(bytes.size(), 0)) << "record " << n;
    for (const auto& [n, bytes] : m.blocks) EXPECT_EQ(bytes, Bytes(bytes.size(), 0)) << "block " << n;
  }
}

// The whole control area, written by hand from the layout tables.
TEST_F(VdbOldCreate, HeadersAreByteExact) {
  {
    NewTable made;
    ASSERT_EQ(create(made.t, "/v3", cases()[0], nullptr), kStatusOk);
    Bytes want(512, 0);
    want[0] = 'V';
    want[1] = '3';
    want[3] = 1;                                                   // indexes
    want[4] = 0, want[5] = 30;                                     // record length
    want[7] = 2;                                                   // block size / 256
    want[8] = 50;                                                  // fill
    want[16] = 1, want[17] = 1;                                    // extents
    want[19] = 0, want[20] = 2;                                    // index unit
    want[21] = 0, want[22] = 8;                                    // index blocks
    want[39] = 0, want[40] = 18;                                   // data start / 256
    want[41] = 0, want[42] = 0, want[43] = 100;                    // record slots
    want[50] = 0, want[51] = 0, want[52] = 1;                      // reset mark
    const uint8_t desc[] = {0, 0, 8, 'N', 0, 50, 46, 0, 1, 8, 0};  // descriptor 0
    std::copy(std::begin(desc), std::end(desc), want.begin() + 64);
    want[352 + 1] = 0x80;  // partition 9
    const Bytes file = test::file_bytes(host("v3"));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 512), want);
    EXPECT_EQ(Bytes(file.begin() + 512, file.end()), Bytes(file.size() - 512, 0));
  }
  {
    NewTable made;
    ASSERT_EQ(create(made.t, "/v6", cases()[3], nullptr), kStatusOk);
    Bytes want(2048, 0);
    want[0] = 'V';
    want[1] = '6';
    want[3] = 1;
    want[4] = 0, want[5] = 20;
    want[7] = 6;
    want[8] = 50;
    want[16] = 1, want[17] = 1;
    want[22] = 0, want[23] = 0, want[24] = 4;                 // index blocks
    want[40] = 0, want[41] = 0, want[42] = 0, want[43] = 10;  // record slots
    const uint8_t desc[] = {0, 0, 8, 'N', 0, 126, 126, 0, 3, 8, 0};
    std::copy(std::begin(desc), std::end(desc), want.begin() + 64);
    // Extent tables: {first - 1, count, base}.
    const uint8_t tables[] = {0, 0, 0, 0, 0, 0, 0, 4,  0, 0, 0, 0, 0, 0, 0x08, 0x00,
                              0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0x26, 0x00};
    std::copy(std::begin(tables), std::end(tables), want.begin() + 1024);
    want[1888 + 1] = 0x80;
    const Bytes file = test::file_bytes(host("v6"));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2048), want);
    EXPECT_EQ(Bytes(file.begin() + 2048, file.end()), Bytes(file.size() - 2048, 0));
  }
}

// ---- Arguments ------------------------------------------------------------------------

TEST_F(VdbOldCreate, BadArgumentsAreRefusedWithTheirStatusAndCreateNothing) {
  struct Bad {
    const char* name;
    int32_t rows, record_length;
    Bytes specs;
    int32_t block_factor, fill, format, partition;
    StatusCode want;
  };
  const Bad bad[] = {
      {"no rows", 0, 10, {}, 2, 50, 0, 1, kOldStatusCreateArgs},
      {"no record", 10, 0, {}, 2, 50, 0, 1, kOldStatusCreateArgs},
      {"record beyond 2 bytes", 10, 65536, {}, 2, 50, 0, 1, kOldStatusCreateArgs},
      {"block factor 1", 10, 10, {}, 1, 50, 0, 1, kOldStatusCreateArgs},
      {"block factor 33", 10, 10, {}, 33, 50, 0, 1, kOldStatusCreateArgs},
      {"fill -1", 10, 10, {}, 2, -1, 0, 1, kOldStatusCreateArgs},
      {"fill 101", 10, 10, {}, 2, 101, 0, 1, kOldStatusCreateArgs},
      {"rows beyond 3 bytes", 1 << 24, 10, {}, 2, 50, 0, 1, kOldStatusCreateArgs},
      {"part one byte past the record", 10, 20, spec('N', {{1, 4}, {17, 5}}), 2, 50, 0, 1, kOldStatusKeyBeyondRecord},
      {"key of 201 bytes", 10, 300, spec('N', {{1, 200}, {201, 1}}), 2, 50, 6, 1, kOldStatusKeyLength},
      {"key without parts", 10, 20, spec('N', {}), 2, 50, 0, 1, kOldStatusKeyLength},
      {"index blocks beyond 2 bytes", (1 << 24) - 1, 20, spec('N', {{1, 8}}), 2, 50, 0, 1, kOldStatusIndexAreaTooLarge},
      {"partition 32768", 10, 10, {}, 2, 50, 0, 0x8000, kOldStatusCreatePartition},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    NewTable h;
    EXPECT_EQ(table_file_create(h.t, "/t", b.rows, b.record_length, b.specs.empty() ? nullptr : b.specs.data(),
                                static_cast<int32_t>(b.specs.size()), b.block_factor, b.fill, b.partition, b.format,
                                nullptr, 0, 0, 0),
              b.want);
    EXPECT_TRUE(h.fresh());
    EXPECT_TRUE(files().empty());
  }
  // A key of 200 bytes, and a part ending at the record's last byte, are taken.
  NewTable h;
  uint32_t units = 0;
  const Bytes edge = concat({spec('N', {{1, 199}, {300, 1}}), spec('Y', {{20, 1}})});
  EXPECT_EQ(table_file_create(h.t, "/t", 10, 300, edge.data(), 66, 2, 50, 1, 6, &units, 0, 0, 0), kStatusOk);
}

TEST_F(VdbOldCreate, SpecificationsCountWholeEntriesUpToTheVersionsMaximumAndStopAtAnUnknownKind) {
  const Bytes one = spec('N', {{1, 4}});
  struct Count {
    Bytes specs;
    int32_t bytes, format;
    int want;
  };
  Bytes twenty;
  for (int i = 0; i < 20; ++i) twenty = concat({twenty, one});
  const Count counts[] = {
      {concat({one, one}), 65, 0, 1},  // 65 bytes: one whole entry
      {twenty, 660, 0, 9},             // versions 3-5 hold 9
      {twenty, 660, 6, 18},            // version 6 holds 18
      {concat({one, spec('X', {{1, 4}}), one}), 99, 0, 1},
  };
  for (const Count& c : counts) {
    NewTable h;
    ASSERT_EQ(table_file_create(h.t, "/t", 100, 20, c.specs.data(), c.bytes, 2, 50, 1, c.format, nullptr, 0, 0, 0),
              kStatusOk);
    EXPECT_EQ(h.t->old_header[kOldIndexCount], c.want);
    EXPECT_EQ(h.t->old_fields.index_count, c.want);
    chan_close(h.t->channel);
    h.t->channel = nullptr;
    std::filesystem::remove(host("t"));
  }
}

TEST_F(VdbOldCreate, HandleMustBeFreshAndFormat7GoesToTheType7Creation) {
  NewTable h;
  h.t->state = kVdbStateOpen;
  EXPECT_EQ(table_file_create(h.t, "/t", 10, 10, nullptr, 0, 2, 50, 1, 0, nullptr, 0, 0, 0), kVdbStatusNotFresh);
  EXPECT_EQ(table_file_create(nullptr, "/t", 10, 10, nullptr, 0, 2, 50, 1, 0, nullptr, 0, 0, 0), kVdbStatusNoTable);
  NewTable t7;
  static int32_t seen_flag;
  vdb_set_create_t7([](VdbTable*, const char*, int32_t rows, int32_t, const uint8_t*, int32_t, int32_t, int32_t,
                       int32_t, int32_t, uint32_t*, int32_t, int32_t flag) -> StatusCode {
    seen_flag = flag;
    return static_cast<StatusCode>(rows);
  });
  EXPECT_EQ(table_file_create(t7.t, "/t", 77, 10, nullptr, 0, 8, 50, 1, 7, nullptr, 0, 1, 5), 77u);
  EXPECT_EQ(seen_flag, 5);
  EXPECT_TRUE(files().empty());
}

// ---- Size query, hooks ------------------------------------------------------------------

std::vector<NotifyCall> g_calls;

TEST_F(VdbOldCreate, SizeQueryCreatesNothingAndHooksReportTheSize) {
  vdb_notify_set_observer([](const NotifyCall& c) { g_calls.push_back(c); });
  for (int32_t quiet : {0, 1}) {
    SCOPED_TRACE(quiet);
    g_calls.clear();
    const Case& c = cases()[3];
    const auto create_quietly = [&](VdbTable* t, uint32_t* size_out) {
      return table_file_create(t, "/v6", c.rows, c.record_length, c.specs.data(), c.count, c.block_factor, c.fill, 9,
                               c.format, size_out, 0, quiet, 0);
    };
    NewTable h;
    uint32_t units = 0;
    ASSERT_EQ(create_quietly(h.t, &units), kStatusOk);
    EXPECT_EQ(units, 40u);
    EXPECT_TRUE(h.fresh());
    EXPECT_TRUE(files().empty());
    NewTable made;
    ASSERT_EQ(create_quietly(made.t, nullptr), kStatusOk);
    std::vector<NotifyHook> hooks;
    for (const NotifyCall& call : g_calls) hooks.push_back(call.hook);
    if (quiet) {
      EXPECT_EQ(hooks, (std::vector<NotifyHook>{NotifyHook::kStart, NotifyHook::kStart}));
    } else {
      ASSERT_EQ(hooks, (std::vector<NotifyHook>{NotifyHook::kStart, NotifyHook::kComplete, NotifyHook::kStart,
                                                NotifyHook::kComplete}));
      EXPECT_EQ(g_calls[1].operation, kNotifyCreate);
      EXPECT_EQ(g_calls[1].value1, 40 * 256);
      EXPECT_EQ(g_calls[3].value1, 40 * 256);
      EXPECT_EQ(g_calls[3].value2, 10);
    }
    std::filesystem::remove(host("v6"));
  }
  vdb_notify_set_observer(nullptr);
}

// ---- The file ------------------------------------------------------------------------------

// A file under the name, there from the start or made while the creation
// builds (another creator), is refused and kept as it is: the rename never
// replaces it, and nothing of this creation stays.
std::string g_other_file;

TEST_F(VdbOldCreate, ExistingFileIsRefusedAndUntouched) {
  g_other_file = host("t");
  for (bool meanwhile : {false, true}) {
    SCOPED_TRACE(meanwhile ? "made meanwhile" : "there before");
    std::filesystem::remove(host("t"));
    if (meanwhile) {
      vdb_old_set_empty_new([](VdbTable*) -> StatusCode {
        test::write_file(g_other_file, "precious");
        return kStatusOk;
      });
    } else {
      ASSERT_TRUE(test::write_file(host("t"), "precious"));
    }
    NewTable h;
    EXPECT_EQ(create(h.t, "/t", cases()[1], nullptr), kOldStatusCreateExists);
    EXPECT_TRUE(h.fresh());
    EXPECT_EQ(test::read_file(host("t")), "precious");
    EXPECT_EQ(files(), std::vector<std::string>{"t"});
  }
}

// The creation's own emptying (slot 30) finishes the file: the generator's
// reader checks its chains and leaves, every index is one empty leaf of
// height 1, and version 3 hands out its blocks through its free chain.
TEST_F(VdbOldCreate, EmptyingLaysOutOneEmptyLeafPerIndexAndTheReaderChecksTheFile) {
  vdb_old_set_empty_new(nullptr);
  std::vector<std::string> paths;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    NewTable made;
    ASSERT_EQ(create(made.t, ("/" + std::string(c.name)).c_str(), c, nullptr), kStatusOk);
    paths.push_back(host(c.name));
  }
  std::vector<Manifest> read;
  ASSERT_EQ(test::run_reader_many(paths, &read), 0);  // decodes and checks
  ASSERT_EQ(read.size(), cases().size());
  for (size_t i = 0; i < read.size(); ++i) {
    const Case& c = cases()[i];
    const Manifest& m = read[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.num("blocks_in_use"), c.index_lines.size());
    EXPECT_EQ(m.num("live_records"), 0u);
    EXPECT_EQ(m.num("next_record"), 1u);
    EXPECT_EQ(m.num("serial_counter"), 1u);
    EXPECT_EQ(m.value.at("partitions"), "9");  // the creator still has it open
    const bool chain = std::string(c.version) == "3";
    EXPECT_EQ(m.num("next_block"), chain ? 0u : (c.index_lines.size() + 1) * c.unit);
    ASSERT_EQ(m.index_lines.size(), c.index_lines.size());
    for (size_t k = 0; k < m.index_lines.size(); ++k) {
      std::istringstream words(m.index_lines[k]);
      std::string tag, kind;
      uint32_t n, klen, height, node, leaf, keys, top, first, last;
      words >> tag >> n >> kind >> klen >> height >> node >> leaf >> keys >> top >> first >> last;
      EXPECT_EQ(height, 1u);
      EXPECT_EQ(keys, 0u);
      EXPECT_EQ(first, top);
      EXPECT_EQ(last, top);
      // Version 3 takes the last block of its chain first.
      const uint32_t block = chain ? c.index_blocks - static_cast<uint32_t>(k) : static_cast<uint32_t>(k) + 1;
      EXPECT_EQ(top, block * c.unit);
      Bytes leaf_bytes(c.block_size, 0);
      leaf_bytes[0] = 0x80;
      EXPECT_EQ(m.blocks.at(block), leaf_bytes);
    }
  }
}

// Every write of a creation failed in turn, then the rename: each failure
// returns a status, leaves the handle fresh and no file of any name behind.
TEST_F(VdbOldCreate, AFailureAtAnyWriteOrTheRenameLeavesNoFile) {
  for (size_t k : {size_t{0}, size_t{3}}) {  // version 3 and version 6
    const Case& c = cases()[k];
    SCOPED_TRACE(c.name);
    int n = 1;
    for (;; ++n) {
      NewTable h;
      test::FaultInjection fail(test::FaultCall::kPwrite, n, EIO);
      const StatusCode s = create(h.t, "/t", c, nullptr);
      if (fail.failed() == 0) {
        ASSERT_EQ(s, kStatusOk);
        break;
      }
      SCOPED_TRACE(n);
      EXPECT_NE(s, kStatusOk);
      EXPECT_TRUE(h.fresh());
      EXPECT_TRUE(files().empty());
    }
    EXPECT_GT(n, 3);  // the zero-fill, the header and (version 6) the bitmap were each failed
    std::filesystem::remove(host("t"));
    NewTable h;
    test::FaultInjection fail(test::FaultCall::kRename, 1, EIO);
    EXPECT_EQ(create(h.t, "/t", c, nullptr), kOldStatusCreateFailed);
    EXPECT_EQ(fail.failed(), 1);
    EXPECT_TRUE(h.fresh());
    EXPECT_TRUE(files().empty());
  }
}

// A creator killed after its header is written but before the file is
// complete: nothing is under the table's name; only the creator's temporary
// file beside it remains.
TEST_F(VdbOldCreate, CreatorKilledMidwayLeavesNothingUnderTheName) {
  test::Child child = test::fork_child([] {
    vdb_old_set_empty_new([](VdbTable*) -> StatusCode {
      std::raise(SIGKILL);
      return kStatusOk;
    });
    NewTable h;
    create(h.t, "/t", cases()[3], nullptr);
    return 0;
  });
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_TRUE(test::only_building_file(root.path(), "t"));
  // The name is free: the creation runs again.
  NewTable h;
  EXPECT_EQ(create(h.t, "/t", cases()[3], nullptr), kStatusOk);
}

TEST_F(VdbOldCreate, FileModeIsMaskedByTheCreationMask) {
  // A mask that takes every write bit: the process umask alone never takes
  // the owner's.
  const uint32_t old_mask = umask_set(0222);
  NewTable h;
  ASSERT_EQ(create(h.t, "/t", cases()[2], nullptr), kStatusOk);
  umask_set(old_mask);
  EXPECT_TRUE(test::readable_not_writable(host("t")));
}

TEST_F(VdbOldCreate, ScratchTableIsMadeUnderItsNameAndGoesWithItsChannel) {
  NewTable h;
  const Case& c = cases()[2];
  ASSERT_EQ(table_file_create(h.t, "/###scratch", c.rows, c.record_length, nullptr, c.count, c.block_factor, c.fill, 1,
                              0, nullptr, 1, 0, 0),
            kStatusOk);
  EXPECT_EQ(h.t->scratch, 1);
  EXPECT_EQ(files(), std::vector<std::string>{"###scratch"});
  chan_close(h.t->channel);
  h.t->channel = nullptr;
  EXPECT_TRUE(files().empty());
}

// ---- The zero-filled file on its own ----------------------------------------------------

TEST_F(VdbOldCreate, ZeroedFileIsCreatedOnceAndRemovedWhenItsFillFails) {
  Channel* ch = file_create_zeroed("/z", 0, 5000);
  ASSERT_NE(ch, nullptr);
  chan_close(ch);
  EXPECT_EQ(test::file_bytes(host("z")), Bytes(5000, 0));
  errno = 0;
  EXPECT_EQ(file_create_zeroed("/z", 0, 10), nullptr);
  EXPECT_EQ(errno, CHAN_EEXIST);
  EXPECT_EQ(test::file_bytes(host("z")), Bytes(5000, 0));
  {
    test::FaultInjection fail(test::FaultCall::kPwrite, 2, ENOSPC);
    EXPECT_EQ(file_create_zeroed("/y", 0, 5000), nullptr);
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_EQ(files(), std::vector<std::string>{"z"});
}

}  // namespace
}  // namespace vorn
