// Old-format header, extents and positions against the fixture files made by
// the independent generator (storage/tests/fixtures/gen): each fixture comes
// with a manifest of its header fields, extents and every block and record
// with its file offset, which is where the expected values here come from.
#include "storage/old/vdb_old_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// Each name is the stem of a pair, the .vdb file and its .txt manifest. The loops over this list
// run one check against header versions 2 to 6 and, for version 6, against the two compact files
// as well.
const char* const kFixtures[] = {
    "old_v2", "old_v3", "old_v4", "old_v5", "old_v6", "old_v6_compact_be", "old_v6_compact_le",
};

// EXPECT is used because ASSERT needs a function returning void. A file that can't be opened
// therefore records a failure and yields empty bytes instead of stopping the test.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes two digits per byte, so "0a1f" gives {0x0A, 0x1F}. An odd last digit is dropped, and
// writing the bound as i + 1 < size keeps an empty string from wrapping the unsigned arithmetic.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One block or record as the manifest lists it. Numbers count from 1, the offset is from the start
// of the file, and the bytes are what the file must hold there.
struct Slot {
  uint32_t number;
  uint64_t offset;
  Bytes bytes;
};

struct IndexLine {
  char kind;
  uint32_t key_length, height, node_capacity, leaf_capacity, key_count, root, first, last;
};

// A fixture file and the generator's manifest of it.
struct Fixture {
  std::string name;
  Bytes file;
  // The tests read this with at(), which throws on a key the manifest lacks, so a misspelt or
  // absent field can't pass as 0.
  std::map<std::string, uint64_t> value;  // scalar lines
  // Must be ascending, since it is compared with a list built by testing partitions from 1
  // upwards.
  std::vector<uint32_t> partitions;
  std::vector<VdbOldExtent> index_ext, data_ext;
  std::vector<IndexLine> indexes;
  std::vector<Slot> blocks, records;
};

// The first word of a manifest line decides how the rest is read. Partition, extent, index, block
// and record lines append to their vectors in manifest order, and a line with another key becomes
// one entry of the value map. The tests compare the vectors by position, so the order of the lines
// matters.
Fixture load_fixture(const std::string& name) {
  const std::string dir = VORN_STORAGE_FIXTURES;
  Fixture f;
  f.name = name;
  f.file = read_file(dir + "/" + name + ".vdb");
  std::ifstream in(dir + "/" + name + ".txt");
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::string key;
    is >> key;
    if (key == "partitions") {
      // The loop stops at the first failed read, so a line with the key alone leaves the list
      // empty, which stands for a file with no partition bit set.
      uint32_t p;
      while (is >> p) f.partitions.push_back(p);
    } else if (key == "index_extent" || key == "data_extent") {
      // Both extent kinds share one line form: first number, count, file offset. Only the vector
      // they go to differs.
      VdbOldExtent e;
      is >> e.first >> e.count >> e.base;
      (key == "index_extent" ? f.index_ext : f.data_ext).push_back(e);
    } else if (key == "index") {
      // Read only to step over the line's own number. The place in the vector is what pairs the
      // line with a descriptor of the header.
      uint32_t i;
      IndexLine x;
      is >> i >> x.kind >> x.key_length >> x.height >> x.node_capacity >> x.leaf_capacity >> x.key_count >> x.root >>
          x.first >> x.last;
      f.indexes.push_back(x);
    } else if (key == "block" || key == "record") {
      Slot s;
      std::string hex;
      is >> s.number >> s.offset >> hex;
      s.bytes = from_hex(hex);
      (key == "block" ? f.blocks : f.records).push_back(s);
    } else if (key == "version") {
      // The version is kept as its character code, not its digit: "6" is stored as 54, which is
      // what the header's version byte compares equal to.
      std::string v;
      is >> v;
      f.value[key] = static_cast<uint8_t>(v.at(0));
    } else {
      // Starts at 0 because a read from a stream already at its end leaves the variable untouched;
      // a key with no value then counts as 0.
      uint64_t v = 0;
      is >> v;
      f.value[key] = v;
    }
  }
  return f;
}

// The status check doesn't stop the caller, so after a failure the tests go on with whatever the
// decoder left in the header.
VdbOldHeader decode_ok(const Bytes& bytes) {
  VdbOldHeader h;
  EXPECT_EQ(vdb_old_header_decode(bytes.data(), bytes.size(), &h), kStatusOk);
  return h;
}

// The file's bytes from the version-6 extent tables on.
const uint8_t* tables_of(const Fixture& f) { return f.file.data() + kOld6ExtentTables; }
// An unsigned difference, so the file has to reach at least to the extent tables; a shorter one
// would wrap to a huge length.
size_t tables_length(const Fixture& f) { return f.file.size() - kOld6ExtentTables; }

TEST(VdbOldHeader, DecodesEveryFixtureHeaderAsTheGeneratorWroteIt) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Fixture f = load_fixture(name);
    const VdbOldHeader h = decode_ok(f.file);
    const bool v6 = h.version == '6';
    EXPECT_EQ(h.version, f.value.at("version"));
    EXPECT_EQ(vdb_old_geometry(h.version)->header_length, f.value.at("header_length"));
    EXPECT_EQ(vdb_old_block_size(h), f.value.at("block_size"));
    EXPECT_EQ(vdb_old_index_unit(h), f.value.at("unit"));
    EXPECT_EQ(h.record_length, f.value.at("record_length"));
    EXPECT_EQ(h.index_count, f.value.at("index_count"));
    EXPECT_EQ(h.index_blocks, f.value.at("index_blocks"));
    EXPECT_EQ(h.blocks_in_use, f.value.at("blocks_in_use"));
    EXPECT_EQ(h.free_block_head, f.value.at("free_block_head"));
    EXPECT_EQ(h.next_block, f.value.at("next_block"));
    EXPECT_EQ(h.record_slots, f.value.at("record_slots"));
    EXPECT_EQ(h.live_records, f.value.at("live_records"));
    EXPECT_EQ(h.free_record_head, f.value.at("free_record_head"));
    EXPECT_EQ(h.next_record, f.value.at("next_record"));
    EXPECT_EQ(h.owner_partition, f.value.at("owner"));
    EXPECT_EQ(h.opener_count, f.value.at("opener_count"));
    EXPECT_EQ(h.serial_counter, f.value.at("serial_counter"));
    EXPECT_EQ(h.serial_column, f.value.at("serial_column"));
    EXPECT_EQ(h.fill_percent, f.value.at("fill_percent"));
    EXPECT_EQ(h.autoextend, f.value.at("autoextend"));
    EXPECT_EQ(h.stamp_tag, f.value.at("stamp_tag"));
    EXPECT_EQ(h.stamp_seconds, f.value.at("stamp_seconds"));
    EXPECT_EQ(h.index_extent_count, f.value.at("index_extents"));
    EXPECT_EQ(h.data_extent_count, f.value.at("data_extents"));

    // Fatal, because the loop below indexes both lists with one counter and would run past the
    // shorter.
    ASSERT_EQ(f.indexes.size(), h.index_count);
    for (size_t i = 0; i < f.indexes.size(); ++i) {
      const IndexLine& want = f.indexes[i];
      const VdbOldIndexDesc& d = h.indexes[i];
      EXPECT_EQ(d.kind, want.kind);
      EXPECT_EQ(d.key_length, want.key_length);
      EXPECT_EQ(d.height, want.height);
      EXPECT_EQ(d.node_capacity, want.node_capacity);
      EXPECT_EQ(d.leaf_capacity, want.leaf_capacity);
      EXPECT_EQ(d.key_count, want.key_count);
      EXPECT_EQ(d.root, want.root);
      EXPECT_EQ(d.first_leaf, want.first);
      EXPECT_EQ(d.last_leaf, want.last);
      // The parts of a key have to fill it exactly. The sum runs over the whole parts list, so a
      // part left over with a nonzero length would show up here.
      uint32_t part_sum = 0;
      for (const VdbOldKeyPart& p : d.parts) part_sum += p.length;
      EXPECT_EQ(part_sum, want.key_length);
    }

    // Versions 2-5 carry the bitmap in the header; version 6 in the file.
    const uint8_t* bitmap = v6 ? f.file.data() + kOld6Bitmap : h.bitmap.data();
    std::vector<uint32_t> set;
    // Goes one past the last partition that has a bit, so a test function that reported partition
    // 1281 would add an entry the manifest doesn't have.
    for (uint32_t p = 1; p <= kOldBitmapPartitions + 1; ++p) {
      if (vdb_old_bitmap_test(bitmap, p)) set.push_back(p);
    }
    EXPECT_EQ(set, f.partitions);
    // The first-set search must agree with the scan: it gives the lowest partition, or 0 when the
    // map is empty, which is no valid partition number.
    EXPECT_EQ(bitmap160_first_set(bitmap), f.partitions.empty() ? 0u : f.partitions.front());
  }
}

TEST(VdbOldHeader, EveryBlockAndRecordOfEveryFixtureIsFoundByteExact) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Fixture f = load_fixture(name);
    const VdbOldHeader h = decode_ok(f.file);
    VdbOldExtentSet ext;
    // Starts as true so that a load of a standard file has to write false itself.
    bool compact = true;
    ASSERT_EQ(vdb_old_extents_load(h, tables_of(f), tables_length(f), &ext, &compact), kStatusOk);
    EXPECT_EQ(compact, f.value.at("compact") != 0);

    // The counts are compared first and fatally, since the loops index the manifest's vectors by
    // the loaded counts.
    ASSERT_EQ(ext.index_count, f.index_ext.size());
    ASSERT_EQ(ext.data_count, f.data_ext.size());
    for (uint32_t i = 0; i < ext.index_count; ++i) {
      EXPECT_EQ(ext.index()[i].first, f.index_ext[i].first);
      EXPECT_EQ(ext.index()[i].count, f.index_ext[i].count);
      EXPECT_EQ(ext.index()[i].base, f.index_ext[i].base);
    }
    for (uint32_t i = 0; i < ext.data_count; ++i) {
      EXPECT_EQ(ext.data()[i].first, f.data_ext[i].first);
      EXPECT_EQ(ext.data()[i].count, f.data_ext[i].count);
      EXPECT_EQ(ext.data()[i].base, f.data_ext[i].base);
    }

    const uint32_t block_size = vdb_old_block_size(h);
    // One walk serves both kinds, the flag choosing the position function and the unit size. A
    // fatal check inside the lambda leaves only the lambda, so records are still checked after a
    // block fails.
    auto check = [&](const std::vector<Slot>& slots, bool blocks) {
      for (const Slot& s : slots) {
        SCOPED_TRACE((blocks ? "block " : "record ") + std::to_string(s.number));
        uint64_t at = 0;
        const StatusCode st = blocks ? vdb_old_block_position(ext, block_size, s.number, &at)
                                     : vdb_old_record_position(ext, h.record_length, s.number, &at);
        ASSERT_EQ(st, kStatusOk);
        EXPECT_EQ(at, s.offset);
        // Has to come before the comparison: std::equal reads as many bytes from the file as the
        // slot holds and would run off the vector if the position were too far on.
        ASSERT_LE(at + s.bytes.size(), f.file.size());
        EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), f.file.begin() + at));
      }
    };
    // The manifest must list as many slots as the header counts, otherwise the walks below would
    // pass with slots left unchecked.
    ASSERT_EQ(f.blocks.size(), h.index_blocks);
    ASSERT_EQ(f.records.size(), h.record_slots);
    check(f.blocks, true);
    check(f.records, false);

    // One past the last slot of each kind lies in no extent.
    uint64_t at = 0;
    EXPECT_EQ(vdb_old_block_position(ext, block_size, h.index_blocks + 1, &at), kOldStatusBlockNoExtent);
    EXPECT_EQ(vdb_old_record_position(ext, h.record_length, h.record_slots + 1, &at), kOldStatusRecordNoExtent);
    // Numbers start at 1, so 0 must be refused and not turned into a position one record before
    // the first extent.
    EXPECT_EQ(vdb_old_record_position(ext, h.record_length, 0, &at), kOldStatusRecordNoExtent);
  }
}

TEST(VdbOldHeader, EncodeOfDecodeGivesTheHeaderBlockBack) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Fixture f = load_fixture(name);
    const VdbOldHeader h = decode_ok(f.file);
    const uint32_t len = vdb_old_geometry(h.version)->header_length;
    // Filled with 0xEE so that a byte the encoder leaves unwritten differs from the file, unless
    // the file happens to hold that value there.
    Bytes out(len, 0xEE);
    ASSERT_EQ(vdb_old_header_encode(h, out.data(), out.size()), kStatusOk);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), f.file.begin()));
  }
}

// Bytes the layout gives no meaning: versions 2-5 and version 6.
struct Range {
  uint32_t at, length;
};
// Offset and length: byte 18, and bytes 29 to 38.
const Range kUnlisted25[] = {{18, 1}, {29, 10}};
// Bytes 18 to 21, 34 to 39 and 1000 to 1023.
const Range kUnlisted6[] = {{18, 4}, {34, 6}, {1000, 24}};

TEST(VdbOldHeader, UnlistedBytesAreIgnoredWhenReadAndZeroInAnEncodedHeader) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Fixture f = load_fixture(name);
    Bytes dirty = f.file;
    // The version is read straight from the bytes because the ranges to overwrite depend on it and
    // have to be chosen before the decode.
    const bool v6 = dirty[kOldVersion] == '6';
    for (const Range& r : v6 ? std::vector<Range>(std::begin(kUnlisted6), std::end(kUnlisted6))
                             : std::vector<Range>(std::begin(kUnlisted25), std::end(kUnlisted25))) {
      // 0x02 also tries to make version 6 read bytes 19-20 as an index unit.
      std::memset(dirty.data() + r.at, 0x02, r.length);
    }
    const VdbOldHeader h = decode_ok(dirty);
    EXPECT_EQ(vdb_old_index_unit(h), f.value.at("unit"));
    const uint32_t len = vdb_old_geometry(h.version)->header_length;
    Bytes out(len);
    ASSERT_EQ(vdb_old_header_encode(h, out.data(), out.size()), kStatusOk);
    // Compared with the untouched file, not the dirty copy, so a 0x02 carried from the decode into
    // the encoded header would be seen.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), f.file.begin()));
  }
}

// One damaged header: the fixture to start from, the bytes to overwrite, the length to report to
// the decoder and the status it must give.
struct Damage {
  const char* fixture;
  const char* what;
  std::vector<std::pair<uint32_t, uint8_t>> bytes;  // offset, new value
  // Shortens only the length passed to the decoder; the buffer behind it stays whole.
  size_t length;                                    // 0 = whole file
  StatusCode status;
};

TEST(VdbOldHeader, EachDamagedFieldGivesItsStatus) {
  // Two-byte fields are patched high byte first, so {0, 4} makes a record length of 4. Limits
  // depend on the version: ten indexes are too many for version 2, while version 6 is tried with
  // nineteen. Extent counts are refused on both sides of the range 1 to 20. A length of 1 must
  // give the short status, as there is no version byte to judge by.
  const Damage cases[] = {
      {"old_v3", "magic", {{kOldMagic, 'W'}}, 0, kOldStatusMagic},
      {"old_v3", "magic zero", {{kOldMagic, 0}}, 0, kOldStatusMagic},
      {"old_v3", "version below", {{kOldVersion, '1'}}, 0, kOldStatusVersion},
      {"old_v6", "version above", {{kOldVersion, '7'}}, 0, kOldStatusVersion},
      {"old_v3", "record length 4", {{kOldRecordLength, 0}, {kOldRecordLength + 1, 4}}, 0, kOldStatusRecordLength},
      {"old_v6", "record length 0", {{kOldRecordLength, 0}, {kOldRecordLength + 1, 0}}, 0, kOldStatusRecordLength},
      {"old_v4", "block size byte 128", {{kOldBlockSizeByte, 128}}, 0, kOldStatusBlockSize},
      {"old_v6", "block size byte 0", {{kOldBlockSizeByte, 0}}, 0, kOldStatusBlockSize},
      {"old_v2", "ten indexes", {{kOldIndexCount, 10}}, 0, kOldStatusIndexCount},
      {"old_v6", "nineteen indexes", {{kOldIndexCount, 19}}, 0, kOldStatusIndexCount},
      {"old_v6", "no index extent", {{kOldIndexExtents, 0}}, 0, kOldStatusIndexExtents},
      {"old_v6", "21 index extents", {{kOldIndexExtents, 21}}, 0, kOldStatusIndexExtents},
      {"old_v6", "no data extent", {{kOldDataExtents, 0}}, 0, kOldStatusDataExtents},
      {"old_v6", "21 data extents", {{kOldDataExtents, 21}}, 0, kOldStatusDataExtents},
      {"old_v3",
       "key part longer than the key",
       {{kOldDescriptors + kOldDescKeyParts + kOldPartLength, 7}},
       0,
       kOldStatusKeyParts},
      {"old_v6",
       "second index's last part past the key",
       {{kOldDescriptors + kOld6DescSize + kOldDescKeyParts + kOldKeyPartSize + kOldPartPosition + 1, 1},
        {kOldDescriptors + kOld6DescSize + kOldDescKeyParts + kOldKeyPartSize + kOldPartLength, 255}},
       0,
       kOldStatusKeyParts},
      {"old_v3", "block one byte short", {}, kOld25HeaderLength - 1, kOldStatusShort},
      {"old_v6", "block one byte short", {}, kOld6HeaderLength - 1, kOldStatusShort},
      {"old_v6", "version byte missing", {}, 1, kOldStatusShort},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.what);
    // Loaded afresh for each case so that the damage of one doesn't carry over to the next.
    Bytes b = load_fixture(c.fixture).file;
    for (auto [at, value] : c.bytes) b[at] = value;
    VdbOldHeader h;
    EXPECT_EQ(vdb_old_header_decode(b.data(), c.length ? c.length : b.size(), &h), c.status);
  }
  // Versions 2-5 take the extent-count bytes as 1 whatever they hold, and read
  // a block-size byte of 0 as 512-byte blocks.
  Bytes b = load_fixture("old_v4").file;
  b[kOldIndexExtents] = 0;
  // Far above the limit of 20 that version 6 enforces, to show that this version doesn't check the
  // byte at all.
  b[kOldDataExtents] = 200;
  b[kOldBlockSizeByte] = 0;
  const VdbOldHeader h = decode_ok(b);
  EXPECT_EQ(vdb_old_block_size(h), 512u);
  VdbOldExtentSet ext;
  bool compact = true;
  // No tables are passed: for these versions the one extent of each kind comes from the header
  // alone. The compact flag starts as true, so the load has to clear it.
  ASSERT_EQ(vdb_old_extents_load(h, nullptr, 0, &ext, &compact), kStatusOk);
  EXPECT_EQ(ext.index_count, 1u);
  EXPECT_EQ(ext.data_count, 1u);
  EXPECT_FALSE(compact);
}

TEST(VdbOldHeader, EncodeRefusesAnUnknownVersionAndAShortBuffer) {
  VdbOldHeader h = decode_ok(load_fixture("old_v6").file);
  // One byte too small. The refusal must come before anything is written, which the unchanged 0xEE
  // fill proves.
  Bytes out(kOld6HeaderLength - 1, 0xEE);
  EXPECT_EQ(vdb_old_header_encode(h, out.data(), out.size()), kOldStatusShort);
  EXPECT_EQ(out, Bytes(kOld6HeaderLength - 1, 0xEE));
  h.version = '7';
  // Grown to the full length so that the version is the only thing left to refuse.
  out.resize(kOld6HeaderLength);
  EXPECT_EQ(vdb_old_header_encode(h, out.data(), out.size()), kOldStatusVersion);
}

// ---- Extent tables -------------------------------------------------------------

Bytes be32(uint32_t v) {
  Bytes b(4);
  put_be(b.data(), v, 4);
  return b;
}
Bytes le32(uint32_t v) {
  Bytes b(4);
  put_le(b.data(), v, 4);
  return b;
}
Bytes be64(uint64_t v) {
  Bytes b(8);
  put_be64(b.data(), v);
  return b;
}
// Joins the pieces and pads with zeros at the end, never cutting: three 4-byte words padded to 16
// give 12 bytes of data and 4 zeros.
Bytes cat(std::initializer_list<Bytes> parts, size_t pad_to = 0) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

// One table given to the reader. The count is the number of entries the header would claim, and
// the extents are what must come out, which can be fewer.
struct TableCase {
  const char* what;
  Bytes bytes;
  uint32_t count;
  StatusCode status;
  std::vector<VdbOldExtent> extents;
  // Bytes the table takes up, which is where a table following it would begin.
  size_t advance;
  bool compact;
};

TEST(VdbOldHeader, ExtentTablesReadInBothFormsAndRefuseBadOnes) {
  // A standard entry is 16 bytes, big-endian: first number less one, count, 8-byte offset, so a
  // stored 9 reads as first number 10. A first word of 1 in either byte order means the compact
  // form, with three 4-byte words and a single extent even when the count says 2. Its length is 12
  // if a big-endian 1 follows at byte 12, otherwise 16; with only 12 bytes present that can't be
  // settled and the table counts as cut off.
  const TableCase cases[] = {
      {"standard, two entries",
       cat({be32(0), be32(5), be64(2048), be32(9), be32(3), be64(0x1'0000'0000)}),
       2,
       kStatusOk,
       {{1, 5, 2048}, {10, 3, 0x1'0000'0000}},
       32,
       false},
      {"compact big-endian, marker again at 12",
       cat({be32(1), be32(7), be32(2048), be32(1)}, 16),
       1,
       kStatusOk,
       {{1, 7, 2048}},
       12,
       true},
      {"compact little-endian, marker again at 12",
       cat({le32(1), le32(7), le32(0x0A00), be32(1)}, 16),
       1,
       kStatusOk,
       {{1, 7, 0x0A00}},
       12,
       true},
      {"compact little-endian, no marker at 12",
       cat({le32(1), le32(300), le32(4096), be32(0)}),
       1,
       kStatusOk,
       {{1, 300, 4096}},
       16,
       true},
      {"first word neither 0 nor 1", cat({be32(2), be32(5), be64(2048)}), 1, kOldStatusExtentForm, {}, 0, false},
      {"compact counted twice: one extent",
       cat({be32(1), be32(5), be32(2048)}, 32),
       2,
       kStatusOk,
       {{1, 5, 2048}},
       16,
       true},
      {"cut off", cat({be32(0), be32(5), be64(2048)}), 2, kOldStatusExtentShort, {}, 0, false},
      {"compact cut off", cat({be32(1), be32(5), be32(2048)}), 1, kOldStatusExtentShort, {}, 0, false},
      {"no entry", cat({be32(0), be32(5), be64(2048)}), 0, kOldStatusExtentForm, {}, 0, false},
      {"21 entries", Bytes(21 * 16, 0), 21, kOldStatusExtentForm, {}, 0, false},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    VdbOldExtent out[kOldMaxExtentsPerKind];
    size_t advance = 0;
    bool compact = false;
    ASSERT_EQ(vdb_old_read_extent_table(c.bytes.data(), c.bytes.size(), c.count, out, &advance, &compact), c.status);
    // After a refusal the outputs carry no promise, so nothing more is compared.
    if (c.status != kStatusOk) continue;
    EXPECT_EQ(advance, c.advance);
    EXPECT_EQ(compact, c.compact);
    for (size_t i = 0; i < c.extents.size(); ++i) {
      EXPECT_EQ(out[i].first, c.extents[i].first);
      EXPECT_EQ(out[i].count, c.extents[i].count);
      EXPECT_EQ(out[i].base, c.extents[i].base);
    }
  }
}

TEST(VdbOldHeader, ExtentsAreWrittenInTheSixteenByteForm) {
  // A compact file's extents come out in the standard form: index table at 0,
  // data table right after it.
  const Fixture f = load_fixture("old_v6_compact_be");
  const VdbOldHeader h = decode_ok(f.file);
  VdbOldExtentSet ext;
  bool compact = false;
  ASSERT_EQ(vdb_old_extents_load(h, tables_of(f), tables_length(f), &ext, &compact), kStatusOk);
  ASSERT_TRUE(compact);
  // Room for exactly two 16-byte entries, one per kind. The 0xEE fill shows a byte left unwritten.
  Bytes out(32, 0xEE);
  ASSERT_EQ(vdb_old_extents_encode(ext, out.data(), out.size()), kStatusOk);
  const Bytes want = {
      0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x08, 0x00,  // index {1, 2, 2048}
      0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x10, 0x00,  // data {1, 5, 4096}
  };
  EXPECT_EQ(out, want);
  EXPECT_EQ(vdb_old_extents_encode(ext, out.data(), 31), kOldStatusExtentShort);

  // A standard file's tables are written back as they were.
  const Fixture g = load_fixture("old_v6");
  const VdbOldHeader gh = decode_ok(g.file);
  // The same extent set is used again, so the load must replace the compact file's extents and not
  // add to them.
  ASSERT_EQ(vdb_old_extents_load(gh, tables_of(g), tables_length(g), &ext, &compact), kStatusOk);
  // Room for four entries. It starts as zeros, so bytes after the encoded tables are compared with
  // the file as zeros.
  out.assign(64, 0);
  ASSERT_EQ(vdb_old_extents_encode(ext, out.data(), out.size()), kStatusOk);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), g.file.begin() + kOld6ExtentTables));
}

TEST(VdbOldHeader, TwentyExtentsOfEachKindAreAccepted) {
  // 20 index extents of 1 block and 20 data extents of 2 records, alternating
  // in the file after the control area.
  VdbOldHeader h = decode_ok(load_fixture("old_v6").file);
  h.index_extent_count = 20;
  h.data_extent_count = 20;
  Bytes header(kOld6HeaderLength);
  // The changed counts go through an encode and a decode so that the header check itself is shown
  // to accept 20, the highest count, before the tables are loaded.
  ASSERT_EQ(vdb_old_header_encode(h, header.data(), header.size()), kStatusOk);
  ASSERT_EQ(vdb_old_header_decode(header.data(), header.size(), &h), kStatusOk);

  const uint32_t block = vdb_old_block_size(h);
  VdbOldExtent index[20], data[20];
  uint64_t at = kOld6ControlSize;
  // Extent i holds block i + 1 and records 2i + 1 and 2i + 2, so the last pair is block 20 and
  // records 39 and 40. Alternating the kinds in the file means no two extents of one kind touch,
  // and a position worked out from the first extent alone would be wrong.
  for (uint32_t i = 0; i < 20; ++i) {
    index[i] = {i + 1, 1, at};
    at += block;
    data[i] = {2 * i + 1, 2, at};
    at += 2ull * h.record_length;
  }
  Bytes tables(kOld6Bitmap - kOld6ExtentTables);
  vdb_old_extent_table_encode(index, 20, tables.data());
  // The data table has no offset of its own: it follows the last index entry directly, 320 bytes
  // in.
  vdb_old_extent_table_encode(data, 20, tables.data() + 20 * kOldExtentEntrySize);

  VdbOldExtentSet ext;
  bool compact = true;
  ASSERT_EQ(vdb_old_extents_load(h, tables.data(), tables.size(), &ext, &compact), kStatusOk);
  EXPECT_FALSE(compact);
  ASSERT_EQ(ext.index_count, 20u);
  ASSERT_EQ(ext.data_count, 20u);
  uint64_t pos = 0;
  ASSERT_EQ(vdb_old_block_position(ext, block, 20, &pos), kStatusOk);
  EXPECT_EQ(pos, index[19].base);
  ASSERT_EQ(vdb_old_record_position(ext, h.record_length, 40, &pos), kStatusOk);
  // Record 40 is the second of extent {39, 2}, hence one record length past its base.
  EXPECT_EQ(pos, data[19].base + h.record_length);

  // The data table cut off after its first entry.
  EXPECT_EQ(vdb_old_extents_load(h, tables.data(), 21 * kOldExtentEntrySize, &ext, &compact), kOldStatusExtentShort);
}

// ---- Positions -------------------------------------------------------------------

TEST(VdbOldHeader, PositionsFollowTheExtentHoldingTheNumber) {
  // Both kinds share one array, index extents first, so the data extents begin at
  // items[index_count], here items[2].
  VdbOldExtentSet ext;
  ext.index_count = 2;
  ext.data_count = 3;
  ext.items[0] = {1, 2, 2048};
  ext.items[1] = {3, 1, 5000};
  ext.items[2] = {1, 3, 3072};  // records 1-3
  ext.items[3] = {4, 2, 6000};  // records 4-5; 6 and 7 in no extent
  ext.items[4] = {8, 1, 9000};  // record 8
  const uint32_t L = 24;
  struct Case {
    bool block;
    uint32_t number;
    StatusCode status;
    uint64_t offset;
  };
  // A position is base + (number - first) * unit. Block 2 lies in {1, 2, 2048} at 2048 + 512 =
  // 2560; record 5 lies in {4, 2, 6000} at 6000 + 24 = 6024. Records 6 and 7 fall in the gap
  // between two extents and must not be counted on from the extent before.
  const Case cases[] = {
      {true, 1, kStatusOk, 2048},
      {true, 2, kStatusOk, 2048 + 512},
      {true, 3, kStatusOk, 5000},
      {true, 0, kOldStatusBlockNoExtent, 0},
      {true, 4, kOldStatusBlockNoExtent, 0},
      {false, 1, kStatusOk, 3072},
      {false, 3, kStatusOk, 3072 + 2 * L},
      {false, 4, kStatusOk, 6000},
      {false, 5, kStatusOk, 6000 + L},
      {false, 6, kOldStatusRecordNoExtent, 0},
      {false, 7, kOldStatusRecordNoExtent, 0},
      {false, 8, kStatusOk, 9000},
      {false, 9, kOldStatusRecordNoExtent, 0},
      {false, 0, kOldStatusRecordNoExtent, 0},
      {false, 0xFFFFFFFF, kOldStatusRecordNoExtent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.block ? "block " : "record ") + std::to_string(c.number));
    // A junk start value, so a success that never wrote the position would fail the comparison.
    uint64_t at = 0xDEAD;
    const StatusCode s =
        c.block ? vdb_old_block_position(ext, 512, c.number, &at) : vdb_old_record_position(ext, L, c.number, &at);
    EXPECT_EQ(s, c.status);
    if (s == kStatusOk) {
      EXPECT_EQ(at, c.offset);
    }
  }

  // A single extent is range-tested too, and an extent whose range would wrap
  // 32 bits or whose offset leaves the signed 64-bit range holds nothing bad.
  VdbOldExtentSet one;
  one.index_count = 1;
  one.data_count = 1;
  one.items[0] = {1, 3, 512};
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, so an end computed that way would lie below the
  // start. The base leaves only 255 bytes before the largest signed 64-bit offset.
  one.items[1] = {0xFFFFFFF0, 0x20, 0x7FFF'FFFF'FFFF'FF00};
  uint64_t at = 0;
  EXPECT_EQ(vdb_old_block_position(one, 512, 4, &at), kOldStatusBlockNoExtent);
  EXPECT_EQ(vdb_old_record_position(one, 32, 0xFFFFFFF0, &at), kStatusOk);
  EXPECT_EQ(at, 0x7FFF'FFFF'FFFF'FF00u);
  // The number is inside the range, 15 records past the first, but 15 * 32 = 480 bytes exceeds the
  // 255 left, so it has no valid position.
  EXPECT_EQ(vdb_old_record_position(one, 32, 0xFFFFFFFF, &at), kOldStatusRecordNoExtent);
  // Record 5 lies below the extent's first number and could only belong to it if the range were
  // allowed to wrap round past zero.
  EXPECT_EQ(vdb_old_record_position(one, 16, 5, &at), kOldStatusRecordNoExtent);
}

// ---- Partition bitmap ---------------------------------------------------------

TEST(VdbOldHeader, PartitionBitsSitHighBitFirstAndStopAt1280) {
  struct Case {
    uint32_t partition;
    int byte;  // -1: no bit
    uint8_t mask;
  };
  // Partition p sits in byte (p - 1) / 8 under mask 0x80 >> ((p - 1) % 8). Partition 9 gives byte
  // 1 and 0x80; 1280 gives 1279 / 8 = 159 with remainder 7, so 0x01. Partitions 0 and 1281 have no
  // bit.
  const Case cases[] = {
      {1, 0, 0x80}, {8, 0, 0x01}, {9, 1, 0x80}, {1280, 159, 0x01}, {1281, -1, 0}, {0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    uint8_t bitmap[kOldBitmapSize] = {};
    vdb_old_bitmap_set(bitmap, c.partition, true);
    uint8_t want[kOldBitmapSize] = {};
    if (c.byte >= 0) want[c.byte] = c.mask;
    // Comparing the whole map shows that no other bit was touched and, for partitions without a
    // bit, that the set did nothing.
    EXPECT_EQ(std::memcmp(bitmap, want, kOldBitmapSize), 0);
    EXPECT_EQ(vdb_old_bitmap_test(bitmap, c.partition), c.byte >= 0);
    EXPECT_EQ(bitmap160_first_set(bitmap), c.byte >= 0 ? c.partition : 0u);
    // Clearing must undo the set completely, and for partitions 0 and 1281 must leave the map
    // empty as it was.
    vdb_old_bitmap_set(bitmap, c.partition, false);
    EXPECT_EQ(bitmap160_first_set(bitmap), 0u);
  }
}

}  // namespace
}  // namespace vorn
