// Bulk builds, verification and rebuilds of old-format indexes: trees built
// from sorted keys against the trees built key by key from the same records;
// the leaf layout of runs of equal keys; CREATE INDEX refusing equal keys in
// a unique index without changing the file; deliberate damages found by
// verification and repaired by the rebuild; rebuilds killed part-way.
#include "storage/old/vdb_old_build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_batch.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"
#include "storage/old/vdb_old_verify.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;
using test::OldFile;

// The record of these tests: byte 0 status, positions 2-7 a unique key
// (index 1), 8-11 a group key with few values (index 2), then filler.
constexpr int32_t kRecordLength = 16;
constexpr uint32_t kKeyAt = 1, kKeyLength = 6, kGroupAt = 7, kGroupLength = 4;

Bytes make_record(uint32_t key, const std::string& group) {
  Bytes r(kRecordLength, 0);
  char k[16];
  std::snprintf(k, sizeof k, "K%05u", key % 100000);
  std::memcpy(&r[kKeyAt], k, kKeyLength);
  std::memcpy(&r[kGroupAt], group.data(), kGroupLength);
  std::memcpy(&r[kGroupAt + kGroupLength], "tail", 4);
  return r;
}

Bytes index_specs(char group_kind) {
  Bytes b(2 * kOldSpecSize, 0);
  b[0] = 'N';
  put_be(&b[1], kKeyAt + 1, 2);
  b[3] = kKeyLength;
  b[kOldSpecSize] = static_cast<uint8_t>(group_kind);
  put_be(&b[kOldSpecSize + 1], kGroupAt + 1, 2);
  b[kOldSpecSize + 3] = kGroupLength;
  return b;
}

struct Made {
  const char* name;
  int32_t block_factor, fill, format;
  char version;
};
const Made kMade[] = {
    {"b3", 8, 0, 0, '3'},
    {"b4", 2, 80, 0, '4'},
    {"b5", 8, 80, 0, '5'},
    {"b6", 2, 50, 6, '6'},
};

unsigned test_seed(unsigned fallback) {
  const char* env = std::getenv("VORN_TEST_SEED");
  const unsigned seed = env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : fallback;
  std::printf("seed %u (set VORN_TEST_SEED to repeat)\n", seed);
  return seed;
}

using Model = std::map<uint32_t, Bytes>;

// Creates the table for count records (or capacity, when larger) and adds
// records key by key (every seventh deleted again, a few more at the end, so
// that the file has free records and free index blocks); the model of the
// live records.
// The order records are added in, by their unique key.
enum class KeyOrder { kShuffled, kAscending, kDescending };

Model make_table(const Made& m, const std::string& path, uint32_t count, uint32_t groups, unsigned seed,
                 uint32_t capacity = 0, KeyOrder order = KeyOrder::kShuffled) {
  std::mt19937 rng(seed);
  Model model;
  test::NewTable made;
  const Bytes specs = index_specs('Y');
  EXPECT_EQ(table_file_create(made.t, path.c_str(), static_cast<int32_t>(std::max(capacity, count + 100)), kRecordLength, specs.data(),
                              static_cast<int32_t>(specs.size()), m.block_factor, m.fill, 3, m.format, nullptr, 0, 0,
                              0),
            kStatusOk);
  std::vector<uint32_t> keys(count);
  for (uint32_t i = 0; i < count; ++i) keys[i] = i * 7 + 3;
  if (order == KeyOrder::kShuffled) std::shuffle(keys.begin(), keys.end(), rng);
  if (order == KeyOrder::kDescending) std::reverse(keys.begin(), keys.end());
  for (uint32_t i = 0; i < count; ++i) {
    char g[16];
    std::snprintf(g, sizeof g, "G%03u", static_cast<unsigned>(rng() % groups));
    const Bytes r = make_record(keys[i], std::string(g, kGroupLength));
    RowId id{};
    EXPECT_EQ(made.t->ops->vdb_op_add_record(made.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
    model[id.slot] = r;
    if (i % 7 == 6) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      EXPECT_EQ(made.t->ops->vdb_op_delete_record(made.t, RowId{0, it->first}, 1, 0), kStatusOk);
      model.erase(it);
    }
  }
  // A few deletions last, which no addition takes back: free records.
  for (int i = 0; i < 5; ++i) {
    auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
    EXPECT_EQ(made.t->ops->vdb_op_delete_record(made.t, RowId{0, it->first}, 1, 0), kStatusOk);
    model.erase(it);
  }
  EXPECT_EQ(made.t->ops->vdb_op_close(made.t), kStatusOk);
  return model;
}

// One leaf as the chain of an index holds it.
struct Leaf {
  uint32_t block;
  std::vector<std::string> keys;
  std::vector<uint32_t> records;
  uint8_t continues;
};

// The leaves of index slot i (0-based) from its first leaf along the chain.
std::vector<Leaf> leaves_of(VdbTable* t, uint32_t i) {
  std::vector<Leaf> out;
  uint8_t* const saved = t->index_desc;
  t->index_desc = t->old_header + kOldDescriptors + i * static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]);
  OldTree x;
  EXPECT_EQ(old_tree_of(t, &x), kStatusOk);
  std::vector<uint8_t> b(x.bs);
  uint32_t f = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
  while (f != 0 && out.size() <= x.area) {
    if (vdb_old_read_block(t, f, b.data()) == nullptr) break;
    Leaf l{f, {}, {}, b[x.cont_at]};
    for (uint32_t e = 0; e < OldTree::count(b.data()); ++e) {
      const uint8_t* at = x.leaf_entry(b.data(), e);
      l.keys.emplace_back(reinterpret_cast<const char*>(at), x.K);
      l.records.push_back(get_be(at + x.K, static_cast<int>(x.r)));
    }
    out.push_back(l);
    f = x.ref(b.data() + kOldLeafNext);
  }
  t->index_desc = saved;
  return out;
}

// The entries of index slot i in leaf order: {key, record}.
std::vector<std::pair<std::string, uint32_t>> entries_of(const std::vector<Leaf>& leaves) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const Leaf& l : leaves) {
    for (size_t e = 0; e < l.keys.size(); ++e) out.emplace_back(l.keys[e], l.records[e]);
  }
  return out;
}

// What index slot i must hold for the model, in key order (equal keys by
// record number).
std::vector<std::pair<std::string, uint32_t>> expected(const Model& model, uint32_t i) {
  std::vector<std::pair<std::string, uint32_t>> out;
  const uint32_t at = i == 0 ? kKeyAt : kGroupAt, n = i == 0 ? kKeyLength : kGroupLength;
  for (const auto& [slot, r] : model) out.emplace_back(std::string(r.begin() + at, r.begin() + at + n), slot);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, uint32_t>> sorted(std::vector<std::pair<std::string, uint32_t>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> keys_only(const std::vector<std::pair<std::string, uint32_t>>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.first);
  return out;
}

// The live records of the file as slot 6 reads them, and each found through
// the unique index.
Model rows_of(VdbTable* t) {
  Model out;
  EXPECT_EQ(vdb_old_load_header(t, 0, 0), kStatusOk);
  const uint32_t high = t->old_fields.next_record;
  for (uint32_t n = 1; n < high; ++n) {
    Bytes r(kRecordLength);
    EXPECT_EQ(vdb_old_read_record(t, RowId{0, n}, r.data(), kRecordLength, 1, 0, nullptr, 0), kStatusOk);
    if (r[0] == 0xFF) continue;
    out[n] = r;
    RowId id{};
    EXPECT_EQ(t->ops->vdb_op_find_key(t, 1, &r[kKeyAt], kKeyLength, 0, &id), kStatusOk);
    EXPECT_EQ(id.slot, n);
  }
  return out;
}

class VdbOldBuild : public test::FixtureRoot, public ::testing::Test {
 protected:
  // Opens path for writing and verifies it at level.
  StatusCode verify(const std::string& path, int32_t level) {
    OldFile f;
    const StatusCode s = f.open(path, 'W', 2);
    if (s != kStatusOk) return s;
    return f.t->ops->vdb_op_verify(f.t, level);
  }
  StatusCode rebuild(const std::string& path, int32_t kind, int32_t megabytes = 0) {
    OldFile f;
    StatusCode s = f.open(path, 'W', 2);
    if (s != kStatusOk) return s;
    s = f.t->ops->vdb_op_rebuild_indexes(f.t, kind, 0, megabytes, 0);
    f.t->ops->vdb_op_end_update(f.t, s);
    return s;
  }
  // A child's work for test::kill_at_each_change: the rebuild of kind on
  // path, killed at its n-th file change.
  static int rebuild_killed_at(const std::string& path, int32_t kind, int n) {
    OldFile f;
    if (f.open(path, 'W', 2) != kStatusOk) return 2;
    test::CrashPoint crash(n);
    const StatusCode s = f.t->ops->vdb_op_rebuild_indexes(f.t, kind, 0, 0, 0);
    f.t->ops->vdb_op_end_update(f.t, s);
    return s == kStatusOk ? 0 : 1;
  }
};

// ---- Bulk-built trees against the trees built key by key ----------------------------

TEST_F(VdbOldBuild, RebuiltIndexesHoldTheKeyByKeyEntriesInKeyOrderInFewerFullerLeaves) {
  const unsigned seed = test_seed(1713);
  std::vector<std::string> hosts;
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    const std::string path = std::string("/") + m.name + ".vdb";
    const Model model = make_table(m, path, 1200, 9, seed);
    ASSERT_EQ(verify(path, 6), kStatusOk);
    std::vector<Leaf> before[2];
    {
      OldFile f;
      ASSERT_EQ(f.open(path, 'R'), kStatusOk);
      for (uint32_t i = 0; i < 2; ++i) before[i] = leaves_of(f.t, i);
    }
    ASSERT_EQ(rebuild(path, 1), kStatusOk);
    ASSERT_EQ(verify(path, 6), kStatusOk);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("index " + std::to_string(i + 1));
      const std::vector<Leaf> after = leaves_of(f.t, i);
      const auto built = entries_of(after), by_key = entries_of(before[i]);
      // The same entries in the same key order; equal keys in record order.
      EXPECT_EQ(keys_only(built), keys_only(by_key));
      EXPECT_EQ(sorted(by_key), built);
      EXPECT_EQ(built, expected(model, i));
      EXPECT_LT(after.size(), before[i].size());
      // Every leaf but the last is full, or gave the run of equal keys at
      // its end to the next leaf.
      const uint32_t cap = f.t->old_header[kOldDescriptors + i * (*f.t->old_layout)[kOldLayDescSize] +
                                           kOldDescLeafCapacity];
      for (size_t l = 0; l + 1 < after.size(); ++l) {
        if (after[l].keys.size() == cap) continue;
        EXPECT_NE(after[l].keys.back(), after[l + 1].keys.front()) << "leaf " << l << " not full";
      }
    }
    EXPECT_EQ(rows_of(f.t), model);
    hosts.push_back(host(m.name));
  }
  std::vector<test::Manifest> read;
  EXPECT_EQ(test::run_reader_many(hosts, &read), 0);
}

// Records added in key order, in reverse and shuffled, rebuilt with the
// default budget (the key records go through the work file and a merge) and
// with a megabyte (they stay in memory): the unique index holds the key-by-key
// entries, the group index its equal keys in record order, every time.
TEST_F(VdbOldBuild, ARebuildHoldsTheKeyByKeyEntriesWhateverTheRecordOrderOrBudget) {
  struct Case {
    const char* name;
    KeyOrder order;
    int32_t megabytes;
  } cases[] = {
      {"key order, through the work file", KeyOrder::kAscending, 0},
      {"key order, in memory", KeyOrder::kAscending, 1},
      {"reverse key order, through the work file", KeyOrder::kDescending, 0},
      {"reverse key order, in memory", KeyOrder::kDescending, 1},
      {"shuffled, in memory", KeyOrder::kShuffled, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/order" + std::to_string(++n) + ".vdb";
    const Model model = make_table(kMade[3], path, 1500, 7, 1740, 0, c.order);
    std::vector<std::pair<std::string, uint32_t>> by_key[2];
    {
      OldFile f;
      ASSERT_EQ(f.open(path, 'R'), kStatusOk);
      for (uint32_t i = 0; i < 2; ++i) by_key[i] = entries_of(leaves_of(f.t, i));
    }
    ASSERT_EQ(rebuild(path, 1, c.megabytes), kStatusOk);
    ASSERT_EQ(verify(path, 6), kStatusOk);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("index " + std::to_string(i + 1));
      const auto built = entries_of(leaves_of(f.t, i));
      EXPECT_EQ(built, sorted(by_key[i]));
      EXPECT_EQ(built, expected(model, i));
    }
    EXPECT_EQ(rows_of(f.t), model);
  }
}

// The records of a build's pass read in runs give the bytes single reads
// give; a file cut short inside a run is read record by record, so a record
// whose key bytes are all there still reads, and one whose key bytes are cut
// gives the short read's status.
TEST_F(VdbOldBuild, RecordsReadInRunsMatchSingleReadsAndACutFileFallsBackToThem) {
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    const std::string path = std::string("/cut") + m.name + ".vdb";
    const Model model = make_table(m, path, 300, 5, 1750);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    VdbTable* t = f.t;
    ASSERT_EQ(vdb_old_size_key_buffer(t), kStatusOk);
    const uint32_t last = t->old_fields.next_record - 1;
    const int32_t key_length = t->key_buffer_length;
    const auto rl = static_cast<size_t>(static_cast<uint16_t>(t->record_length));
    std::vector<Bytes> single;
    for (uint32_t d = 1; d <= last; ++d) {
      Bytes r(rl);
      ASSERT_EQ(vdb_old_read_record(t, RowId{0, d}, r.data(), static_cast<int32_t>(rl), 0, 0, nullptr, 0), kStatusOk);
      single.push_back(r);
    }
    {
      OldRecordRun run(t, last, key_length);
      for (uint32_t d = 1; d <= last; ++d) {
        uint8_t* record = nullptr;
        ASSERT_EQ(run.get(d, &record), kStatusOk);
        ASSERT_EQ(Bytes(record, record + rl), single[d - 1]) << "record " << d;
      }
    }
    // Cut the file after the last record's key bytes, then inside them.
    uint64_t at = 0;
    ASSERT_EQ(vdb_old_record_position(t, RowId{0, last}, &at), kStatusOk);
    for (const uint64_t keep : {uint64_t(key_length), uint64_t(key_length) - 1}) {
      SCOPED_TRACE("bytes of the last record kept: " + std::to_string(keep));
      std::filesystem::resize_file(host("cut" + std::string(m.name)), at + keep);
      OldRecordRun run(t, last, key_length);
      StatusCode s = kStatusOk;
      for (uint32_t d = 1; d <= last && s == kStatusOk; ++d) {
        uint8_t* record = nullptr;
        s = run.get(d, &record);
        if (s != kStatusOk) break;
        const Bytes& whole = single[d - 1];
        EXPECT_EQ(Bytes(record, record + key_length), Bytes(whole.begin(), whole.begin() + key_length)) << "record " << d;
      }
      EXPECT_EQ(s, keep == uint64_t(key_length) ? kStatusOk : kVdbStatusReadShort);
    }
  }
}

// The quick rebuild keeps every leaf where it is and builds new index nodes
// over them; the file verifies and every row is found.
TEST_F(VdbOldBuild, QuickRebuildKeepsTheLeavesAndBuildsNewIndexNodesOverThem) {
  const unsigned seed = test_seed(1721);
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    const std::string path = std::string("/") + m.name + ".vdb";
    const Model model = make_table(m, path, 900, 6, seed);
    std::vector<Leaf> before[2];
    {
      OldFile f;
      ASSERT_EQ(f.open(path, 'R'), kStatusOk);
      for (uint32_t i = 0; i < 2; ++i) before[i] = leaves_of(f.t, i);
    }
    ASSERT_EQ(rebuild(path, 0), kStatusOk);
    ASSERT_EQ(verify(path, 6), kStatusOk);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    for (uint32_t i = 0; i < 2; ++i) {
      const std::vector<Leaf> after = leaves_of(f.t, i);
      ASSERT_EQ(after.size(), before[i].size());
      for (size_t l = 0; l < after.size(); ++l) {
        EXPECT_EQ(after[l].block, before[i][l].block);
        EXPECT_EQ(after[l].keys, before[i][l].keys);
      }
    }
    EXPECT_EQ(rows_of(f.t), model);
  }
}

// CREATE INDEX of slot 2 over the records: the same entries as the tree the
// records' additions built; a unique index over equal keys is refused and
// the file stays as it was.
TEST_F(VdbOldBuild, CreateIndexBuildsTheKeyByKeyEntriesAndRefusesEqualKeysInAUniqueIndexLeavingTheFile) {
  const unsigned seed = test_seed(1714);
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    const std::string path = std::string("/") + m.name + ".vdb";
    // Room in the index area for a second tree of the group keys.
    const Model model = make_table(m, path, 600, 5, seed, 2000);
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
    ASSERT_EQ(vdb_old_load_header(f.t, 1, 0), kStatusOk);
    const std::vector<Leaf> by_key = leaves_of(f.t, 1);
    uint8_t* const group = f.t->old_header + kOldDescriptors + (*f.t->old_layout)[kOldLayDescSize];
    const Bytes file_before = test::file_bytes(host(m.name));
    const Bytes header_before(f.t->old_header, f.t->old_header + f.t->header_length);
    const uint32_t map_size = f.t->old_fields.index_blocks + 1;
    // A unique index over the group keys: refused, nothing of the file
    // changes but blocks beyond the area.
    group[kOldDescKind] = 'N';
    const Bytes header_unique(f.t->old_header, f.t->old_header + f.t->header_length);
    {
      std::vector<uint8_t> map(map_size);
      Channel* work = nullptr;
      uint8_t* buffer = nullptr;
      EXPECT_EQ(vdb_old_index_build(f.t, &work, &buffer, 1, map.data(), map_size), kOldStatusDuplicateKey);
      chan_close(work);
      heap_free(buffer);
      EXPECT_EQ(Bytes(f.t->old_header, f.t->old_header + f.t->header_length), header_unique);
      const Bytes after = test::file_bytes(host(m.name));
      if (m.version < '4') {
        EXPECT_EQ(after, file_before);  // every block it took came from the free chain
      }
      EXPECT_EQ(Bytes(after.begin(), after.begin() + f.t->header_length), Bytes(header_before));
    }
    group[kOldDescKind] = 'Y';
    {
      std::vector<uint8_t> map(map_size);
      Channel* work = nullptr;
      uint8_t* buffer = nullptr;
      EXPECT_EQ(vdb_old_index_build(f.t, &work, &buffer, 1, map.data(), map_size), kStatusOk);
      chan_close(work);
      heap_free(buffer);
    }
    ASSERT_EQ(vdb_old_write_header(f.t), kStatusOk);
    const std::vector<Leaf> built = leaves_of(f.t, 1);
    EXPECT_EQ(entries_of(built), expected(model, 1));
    EXPECT_EQ(keys_only(entries_of(built)), keys_only(entries_of(by_key)));
    EXPECT_LE(built.size(), by_key.size());
    f.t->ops->vdb_op_end_update(f.t, 0);
    f.close();
    // The old tree's blocks stay counted in use; the file verifies.
    EXPECT_EQ(verify(path, 6), kStatusOk);
  }
}

// ---- The leaves of runs of equal keys ---------------------------------------------------

TEST_F(VdbOldBuild, RunsOfEqualKeysFillLeavesOfFourAsTheirRunAndUniquenessSay) {
  struct Case {
    const char* what;
    char kind;
    std::vector<std::string> groups;                  // one record each, in this order
    std::vector<std::vector<std::string>> leaves;     // the group index's leaves
    std::vector<uint8_t> continues;                   // their continuation flags
    uint8_t height;
  } cases[] = {
      {"a run moves whole to the next leaf", 'Y', {"A", "B", "C", "C", "C", "D"},
       {{"A", "B"}, {"C", "C", "C", "D"}}, {0, 0}, 2},
      {"a run longer than a leaf continues without a separator", 'Y', {"A", "B", "B", "B", "B", "B", "B", "C"},
       {{"A", "B", "B", "B"}, {"B", "B", "B", "C"}}, {0x80, 0}, 1},
      {"a unique index keeps full leaves", 'N', {"A", "B", "B", "B", "B", "B", "B", "C"},
       {{"A", "B", "B", "B"}, {"B", "B", "B", "C"}}, {0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/runs") + c.kind + std::to_string(c.groups.size()) + ".vdb";
    {
      test::NewTable made;
      const Bytes specs = index_specs('Y');
      ASSERT_EQ(table_file_create(made.t, path.c_str(), 100, kRecordLength, specs.data(),
                                  static_cast<int32_t>(specs.size()), 2, 50, 3, 6, nullptr, 0, 0, 0),
                kStatusOk);
      for (size_t i = 0; i < c.groups.size(); ++i) {
        const Bytes r = make_record(static_cast<uint32_t>(i), (c.groups[i] + "   ").substr(0, kGroupLength));
        RowId id{};
        ASSERT_EQ(made.t->ops->vdb_op_add_record(made.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
      }
      ASSERT_EQ(made.t->ops->vdb_op_close(made.t), kStatusOk);
    }
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
    ASSERT_EQ(vdb_old_load_header(f.t, 1, 0), kStatusOk);
    uint8_t* const group = f.t->old_header + kOldDescriptors + (*f.t->old_layout)[kOldLayDescSize];
    group[kOldDescLeafCapacity] = 4;
    group[kOldDescKind] = static_cast<uint8_t>(c.kind);
    ASSERT_EQ(vdb_old_write_header(f.t), kStatusOk);
    ASSERT_EQ(f.t->ops->vdb_op_rebuild_indexes(f.t, 1, 0, 0, 0), kStatusOk);
    const std::vector<Leaf> leaves = leaves_of(f.t, 1);
    ASSERT_EQ(leaves.size(), c.leaves.size());
    for (size_t l = 0; l < leaves.size(); ++l) {
      std::vector<std::string> keys;
      for (const std::string& k : leaves[l].keys) keys.push_back(k.substr(0, 1));
      EXPECT_EQ(keys, c.leaves[l]) << "leaf " << l;
      EXPECT_EQ(leaves[l].continues, c.continues[l]) << "leaf " << l;
    }
    EXPECT_EQ(group[kOldDescHeight], c.height);
    f.t->ops->vdb_op_end_update(f.t, 0);
    f.close();
    EXPECT_EQ(verify(path, 6), c.kind == 'N' ? kOldVerifyLeafDuplicate : kStatusOk);
  }
}

// ---- Deliberate damages: found by verification, repaired by the rebuild --------------------

// Direct access to one block or record of the file under test.
struct Damager {
  VdbTable* t;
  OldTree tree(uint32_t i) {
    t->index_desc = t->old_header + kOldDescriptors + i * static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]);
    OldTree x;
    EXPECT_EQ(old_tree_of(t, &x), kStatusOk);
    return x;
  }
  std::vector<uint8_t> block(const OldTree& x, uint32_t b) {
    std::vector<uint8_t> out(x.bs);
    EXPECT_NE(vdb_old_read_block(t, b, out.data()), nullptr);
    return out;
  }
  void put(uint32_t b, const std::vector<uint8_t>& bytes) { EXPECT_GE(vdb_old_write_block(t, b, bytes.data()), 0); }
  uint32_t hget(int entry, int width) { return get_be(t->old_header + (*t->old_layout)[entry], width); }
  void hput(int entry, int width, uint32_t v) {
    put_be(t->old_header + (*t->old_layout)[entry], v, width);
    EXPECT_EQ(vdb_old_write_header(t), kStatusOk);
  }
  Bytes record(uint32_t n) {
    Bytes r(kRecordLength);
    EXPECT_EQ(vdb_old_read_at_rowid(t, RowId{0, n}, r.data(), kRecordLength), kStatusOk);
    return r;
  }
  void put_record(uint32_t n, const Bytes& r) {
    EXPECT_EQ(vdb_old_write_record(t, RowId{0, n}, ByteSpan{r.data(), static_cast<int32_t>(r.size())}), kStatusOk);
  }
  int rw() const { return t->file_rowid_width; }
  int bw() const { return t->block_ref_width; }
};

struct Damage {
  const char* what;
  void (*apply)(Damager& d, Model* model);
  int32_t level;  // the lowest level that finds it
  StatusCode status;
  int32_t kind = 1;  // the rebuild that repairs it (kind 0 falls back on the full one)
};

const Damage kDamages[] = {
    {"a wrong key count", [](Damager& d, Model*) {
       OldTree x = d.tree(1);
       x.add_keys(1);
       EXPECT_EQ(vdb_old_write_header(d.t), kStatusOk);
     }, 1, kOldVerifyKeyCount, 0},
    {"a broken leaf link", [](Damager& d, Model*) {
       OldTree x = d.tree(0);
       const uint32_t second = x.ref(d.block(x, x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit).data() + kOldLeafNext);
       auto b = d.block(x, second);
       x.set_ref(b.data() + x.prev_at, 0);
       d.put(second, b);
     }, 2, kOldVerifyPrevLink},
    {"a leaf chain in a circle", [](Damager& d, Model*) {
       OldTree x = d.tree(1);
       const uint32_t last = x.desc_get(kOldLayDescLastLeaf, x.w) / x.unit;
       auto b = d.block(x, last);
       x.set_ref(b.data() + kOldLeafNext, x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit);
       d.put(last, b);
     }, 2, kOldVerifyPrevLink, 0},
    {"keys out of order in a leaf", [](Damager& d, Model*) {
       OldTree x = d.tree(0);
       const uint32_t first = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
       auto b = d.block(x, first);
       std::vector<uint8_t> e(x.leaf_entry(b.data(), 0), x.leaf_entry(b.data(), 1));
       std::memmove(x.leaf_entry(b.data(), 0), x.leaf_entry(b.data(), 1), x.e());
       std::memcpy(x.leaf_entry(b.data(), 1), e.data(), x.e());
       d.put(first, b);
     }, 2, kOldVerifyKeyOrder},
    {"a lost index block", [](Damager& d, Model*) {
       d.hput(kOldLayBlocksInUse, d.bw(), d.hget(kOldLayBlocksInUse, d.bw()) - 1);
     }, 2, kOldVerifyFreeBlockCount, 0},
    {"a free index chain in a circle", [](Damager& d, Model*) {
       OldTree x = d.tree(0);
       uint32_t head = d.hget(kOldLayFreeBlockHead, d.bw()) / x.unit;
       if (head == 0) {  // no free block yet: the first block never used becomes one
         head = d.hget(kOldLayNextBlock, d.bw()) / x.unit;
         put_be(d.t->old_header + (*d.t->old_layout)[kOldLayNextBlock], (head + 1) * x.unit, d.bw());
         d.hput(kOldLayFreeBlockHead, d.bw(), head * x.unit);
       }
       std::vector<uint8_t> b(x.bs, 0);
       b[0] = kOldFreeBlockMark;
       x.set_ref(b.data() + kOldFreeNext, head);
       d.put(head, b);
     }, 2, kOldVerifyFreeBlocksTooMany},
    {"a live record on the free record chain", [](Damager& d, Model* model) {
       d.hput(kOldLayFreeRecordHead, d.rw(), model->begin()->first);
     }, 2, kOldVerifyFreeNotDeleted},
    {"a free record chain in a circle", [](Damager& d, Model*) {
       const uint32_t head = d.hget(kOldLayFreeRecordHead, d.rw());
       ASSERT_NE(head, 0u);
       Bytes r = d.record(head);
       put_be(&r[1], head, d.rw());
       d.put_record(head, r);
     }, 2, kOldVerifyFreeTooMany},
    {"an index entry for a deleted record", [](Damager& d, Model* model) {
       auto it = std::next(model->begin(), static_cast<long>(model->size() / 2));
       Bytes r = it->second;
       r[0] = 0xFF;
       d.put_record(it->first, r);
       model->erase(it);
     }, 3, kOldVerifyLiveCount},
    {"a unique key naming another record", [](Damager& d, Model*) {
       OldTree x = d.tree(0);
       const uint32_t first = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
       auto b = d.block(x, first);
       const uint32_t other = get_be(x.leaf_entry(b.data(), 1) + x.K, static_cast<int>(x.r));
       put_be(x.leaf_entry(b.data(), 0) + x.K, other, static_cast<int>(x.r));
       d.put(first, b);
     }, 3, kOldVerifyUniqueOther},
    {"a flag byte of 5 on a live record", [](Damager& d, Model* model) {
       Bytes r = model->begin()->second;
       r[0] = 5;
       d.put_record(model->begin()->first, r);
     }, 7, kStatusOk},
    {"an index node naming its own root", [](Damager& d, Model*) {
       OldTree x = d.tree(0);
       auto b = d.block(x, x.root());
       ASSERT_FALSE(OldTree::is_leaf(b.data()));
       x.set_ref(b.data() + kOldNodeChild0, x.root());
       d.put(x.root(), b);
     }, 3, kOldStatusTooDeep, 0},
};

TEST_F(VdbOldBuild, EachDamageIsFoundAtItsLevelAndTheRebuildRepairsItKeepingEveryRow) {
  const unsigned seed = test_seed(1715);
  for (const Made& m : {kMade[0], kMade[3]}) {
    const std::string base = std::string("/") + m.name + ".vdb";
    const Model made = make_table(m, base, 900, 7, seed);
    ASSERT_EQ(verify(base, 6), kStatusOk);
    const Bytes pristine = test::file_bytes(host(m.name));
    for (const Damage& dmg : kDamages) {
      SCOPED_TRACE(std::string(m.name) + ": " + dmg.what);
      test::put_file(host(m.name), pristine);
      Model model = made;
      {
        OldFile f;
        ASSERT_EQ(f.open(base, 'W', 2), kStatusOk);
        ASSERT_EQ(vdb_old_load_header(f.t, 1, 0), kStatusOk);
        Damager d{f.t};
        dmg.apply(d, &model);
        f.t->ops->vdb_op_end_update(f.t, 0);
      }
      if (dmg.level > 1) {
        EXPECT_EQ(verify(base, dmg.level - 1), kStatusOk);
      }
      EXPECT_EQ(verify(base, dmg.level), dmg.status);
      ASSERT_EQ(rebuild(base, dmg.kind), kStatusOk);
      EXPECT_EQ(verify(base, 6), kStatusOk);
      OldFile f;
      ASSERT_EQ(f.open(base, 'R'), kStatusOk);
      for (auto& [n, r] : model) r[0] = 0;  // the rebuild sets every live flag byte to 0
      EXPECT_EQ(rows_of(f.t), model);
      for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(entries_of(leaves_of(f.t, i)), expected(model, i));
    }
  }
}

// A free record chain in a circle under a next record number that bounds
// nothing (0, or every number the field holds) ends at the record capacity.
TEST_F(VdbOldBuild, AFreeRecordChainInACircleEndsWhateverTheNextRecordNumberSays) {
  const unsigned seed = test_seed(1716);
  for (const Made& m : {kMade[0], kMade[3]}) {
    const std::string base = std::string("/") + m.name + ".vdb";
    make_table(m, base, 60, 3, seed);
    const Bytes pristine = test::file_bytes(host(m.name));
    for (const bool all_ones : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (all_ones ? ": next record all ones" : ": next record 0"));
      test::put_file(host(m.name), pristine);
      {
        OldFile f;
        ASSERT_EQ(f.open(base, 'W', 2), kStatusOk);
        ASSERT_EQ(vdb_old_load_header(f.t, 1, 0), kStatusOk);
        Damager d{f.t};
        const uint32_t head = d.hget(kOldLayFreeRecordHead, d.rw());
        ASSERT_NE(head, 0u);
        Bytes r = d.record(head);
        put_be(&r[1], head, d.rw());
        d.put_record(head, r);
        d.hput(kOldLayNextRecord, d.rw(), all_ones ? 0xFFFFFFFFu >> (32 - 8 * d.rw()) : 0);
        f.t->ops->vdb_op_end_update(f.t, 0);
      }
      EXPECT_EQ(verify(base, 2), kOldVerifyFreeTooMany);
    }
  }
}

// ---- Rebuilds killed part-way ------------------------------------------------------------

VORN_TEST_CHILD(old_rebuild_child) {
  OldFile f;
  if (f.open(args.at(0), 'W', 5) != kStatusOk) return 2;
  test::write_file(args.at(1), "ready");
  const StatusCode s = f.t->ops->vdb_op_rebuild_indexes(f.t, 1, 0, 0, 0);
  f.t->ops->vdb_op_end_update(f.t, s);
  return s == kStatusOk ? 0 : 3;
}

// Rebuilds the file again and again, saying so after the first rebuild
// completes: a kill at any later moment lands inside a rebuild or between two.
VORN_TEST_CHILD(old_rebuild_loop) {
  OldFile f;
  if (f.open(args.at(0), 'W', 5) != kStatusOk) return 2;
  for (bool told = false;; told = true) {
    const StatusCode s = f.t->ops->vdb_op_rebuild_indexes(f.t, 1, 0, 0, 0);
    f.t->ops->vdb_op_end_update(f.t, s);
    if (s != kStatusOk) return 3;
    if (!told) test::write_file(args.at(1), "ready");
  }
}

class LongVdbOldBuild : public VdbOldBuild {};

TEST_F(LongVdbOldBuild, ARebuildKilledAtRandomPointsLeavesTheMarkerAndASecondRebuildCompletesIt) {
  const unsigned seed = test_seed(1716);
  std::mt19937 rng(seed);
  const Made& m = kMade[3];
  const std::string path = std::string("/") + m.name + ".vdb";
  const Model model = make_table(m, path, 6000, 40, seed);
  const Bytes pristine = test::file_bytes(host(m.name));
  const std::string ready = root.file("ready");
  // One rebuild left alone: how long it runs.
  std::remove(ready.c_str());
  const auto started = std::chrono::steady_clock::now();
  test::Child whole = test::spawn_child("old_rebuild_child", {path, ready});
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(ready).empty(); }, std::chrono::seconds(30)));
  const auto ran = std::chrono::steady_clock::now();
  ASSERT_EQ(whole.wait(), 0);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ran);
  (void)started;
  ASSERT_EQ(verify(path, 6), kStatusOk);
  int flagged = 0;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::put_file(host(m.name), pristine);
    std::remove(ready.c_str());
    test::Child child = test::spawn_child("old_rebuild_loop", {path, ready});
    ASSERT_TRUE(test::wait_until([&] { return !test::read_file(ready).empty(); }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(micros.count() * 2 + 1)));
    child.kill(9);
    const int rc = child.wait();
    const StatusCode found = verify(path, 1);
    if (rc == 128 + 9 && found == kOldVerifyRebuildRunning) ++flagged;
    EXPECT_TRUE(found == kOldVerifyRebuildRunning || found == kStatusOk) << std::hex << found;
    ASSERT_EQ(rebuild(path, 1), kStatusOk);
    EXPECT_EQ(verify(path, 6), kStatusOk);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    EXPECT_EQ(rows_of(f.t), model);
  }
  EXPECT_GE(flagged, 1);
}

// A rebuild that stops part-way (here: its n-th file change fails, for each
// n in turn) leaves its marker over indexes laid out in part. The next
// change (an addition, a deletion or an update in turn) lays them out again
// before it touches a key: it is made, and verification then finds the
// table clean without another rebuild.
TEST_F(VdbOldBuild, ARebuildStoppedPartWayIsCompletedByTheNextChange) {
  const Made& m = kMade[3];
  const std::string path = std::string("/") + m.name + ".vdb";
  const Model model = make_table(m, path, 300, 20, 1732);
  const Bytes pristine = test::file_bytes(host(m.name));
  const uint32_t victim = std::next(model.begin(), 100)->first;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    test::put_file(host(m.name), pristine);
    int failed = 0;
    {
      OldFile f;
      ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
      test::FaultInjection fail(test::FaultCall::kChange, n, EIO);
      const StatusCode s = f.t->ops->vdb_op_rebuild_indexes(f.t, 1, 0, 0, 0);
      f.t->ops->vdb_op_end_update(f.t, s);
      failed = fail.failed();
    }
    if (failed == 0) break;
    Model want = model;
    const Bytes changed = make_record(90300 + static_cast<uint32_t>(n), "G007");
    {
      OldFile f;
      ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
      RowId id{};
      switch (n % 3) {
        case 0:
          ASSERT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{changed.data(), kRecordLength}, 0, &id), kStatusOk);
          want[id.slot] = changed;
          break;
        case 1:
          ASSERT_EQ(f.t->ops->vdb_op_delete_record(f.t, RowId{0, victim}, 1, 0), kStatusOk);
          want.erase(victim);
          break;
        default:
          ASSERT_EQ(f.t->ops->vdb_op_update_record(f.t, RowId{0, victim}, ByteSpan{changed.data(), kRecordLength}, 0),
                    kStatusOk);
          want[victim] = changed;
          break;
      }
    }
    EXPECT_EQ(verify(path, 6), kStatusOk);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    EXPECT_EQ(rows_of(f.t), want);
    if (HasFailure()) break;
    ASSERT_LT(n, 400) << "the rebuild never ends";
  }
}

// Whether the file (a host path) carries a rebuild's running marker.
bool stopped_rebuild(const std::string& file) {
  const Bytes b = test::file_bytes(file);
  return b.size() >= kOldStampSeconds + 4 && get_be(&b[kOldStampSeconds], 4) == kOldRebuildRunning;
}

// A version-6 table whose data lies in several extents (the file grown by
// extents twice, each time with more records): its model, *extents the
// extents it then has in all.
Model make_spread_table(const std::string& path, uint32_t* extents) {
  Model model = make_table(kMade[3], path, 200, 20, 1733);
  OldFile f;
  EXPECT_EQ(f.open(path, 'W', 2), kStatusOk);
  for (uint32_t round = 0; round < 2; ++round) {
    EXPECT_EQ(f.t->ops->vdb_op_grow_rows(f.t, f.t->old_fields.record_slots + 150, kOldGrowExtents), kStatusOk);
    for (uint32_t i = 0; i < 140; ++i) {
      const Bytes r = make_record(50000 + round * 1000 + i, "G900");
      RowId id{};
      EXPECT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
      model[id.slot] = r;
    }
  }
  EXPECT_EQ(vdb_old_load_header(f.t, 0, 0), kStatusOk);
  *extents = f.t->old_header[kOldIndexExtents] + f.t->old_header[kOldDataExtents];
  return model;
}

// The rebuild of kind 3 gathers the data of a version-6 file of several
// extents into one extent behind one index extent. Killed at its first
// file change, then its second, ..., it leaves its marker; the next change
// (an addition) completes it before it touches a key: the file is then
// gathered, every record reads as before and through the unique index, and
// verification finds it clean. That change is asked to hold its writes (as
// a statement of many rows does): over a marker it writes row by row, by
// the rebuild's own steps.
TEST_F(LongVdbOldBuild, AGatheringKilledAtAnyWriteIsCompletedByTheNextChange) {
  const std::string path = std::string("/") + kMade[3].name + ".vdb";
  uint32_t extents = 0;
  const Model model = make_spread_table(path, &extents);
  ASSERT_GT(extents, 2u);
  const Bytes pristine = test::file_bytes(host(kMade[3].name));
  test::kill_at_each_change(
      [&] { test::put_file(host(kMade[3].name), pristine); }, [&](int n) { return rebuild_killed_at(path, 3, n); },
      [&](int n, bool acknowledged) {
        SCOPED_TRACE("write " + std::to_string(n));
        // Stopped before its marker, the rebuild changed nothing.
        const bool marked = stopped_rebuild(host(kMade[3].name));
        const bool begun = acknowledged || marked;
        Model want = model;
        {
          OldFile f;
          ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
          StatusCode held_status = kStatusOk;
          EXPECT_EQ(vdb_batch_begin(f.t, &held_status), !marked);
          EXPECT_EQ(held_status, kStatusOk);
          const Bytes r = make_record(70000 + static_cast<uint32_t>(n), "G901");
          RowId id{};
          ASSERT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
          EXPECT_EQ(vdb_batch_end(f.t), kStatusOk);
          want[id.slot] = r;
          EXPECT_EQ(uint32_t{f.t->old_header[kOldIndexExtents]} + f.t->old_header[kOldDataExtents],
                    begun ? 2u : extents)
              << "gathered: " << begun;
        }
        EXPECT_EQ(verify(path, 6), kStatusOk);
        OldFile f;
        ASSERT_EQ(f.open(path, 'R'), kStatusOk);
        EXPECT_EQ(rows_of(f.t), want);
      });
}

// A rebuild stopped part-way (killed at its n-th file change, for each n in
// turn) leaves its marker over indexes laid out in part. A reader in mode
// 'R', which may not take the header lock to lay them out again, uses none
// of them: a search by key and a positioning give kOldStatusRebuildLeft.
// A reader that may lock completes the rebuild first, as the next change
// would, and finds every record by its key.
TEST_F(LongVdbOldBuild, AReaderUsesNoIndexAStoppedRebuildLeft) {
  const Made& m = kMade[3];
  const std::string path = std::string("/") + m.name + ".vdb";
  const Model model = make_table(m, path, 300, 20, 1734);
  const Bytes pristine = test::file_bytes(host(m.name));
  int stopped = 0;
  test::kill_at_each_change([&] { test::put_file(host(m.name), pristine); },
                            [&](int n) { return rebuild_killed_at(path, 1, n); },
                            [&](int n, bool) {
                              SCOPED_TRACE("write " + std::to_string(n));
                              if (!stopped_rebuild(host(m.name))) return;
                              ++stopped;
                              {
                                OldFile r;
                                ASSERT_EQ(r.open(path, 'R'), kStatusOk);
                                const Bytes& one = std::next(model.begin(), 150)->second;
                                RowId id{};
                                EXPECT_EQ(r.t->ops->vdb_op_find_key(r.t, 1, &one[kKeyAt], kKeyLength, 0, &id),
                                          kOldStatusRebuildLeft);
                                EXPECT_EQ(r.t->ops->vdb_op_index_first(r.t, 1), kOldStatusRebuildLeft);
                              }
                              OldFile w;
                              ASSERT_EQ(w.open(path, 'W', 2), kStatusOk);
                              const auto& [slot, one] = *std::next(model.begin(), 150);
                              RowId id{};
                              ASSERT_EQ(w.t->ops->vdb_op_find_key(w.t, 1, &one[kKeyAt], kKeyLength, 0, &id), kStatusOk);
                              EXPECT_EQ(id.slot, slot);
                              EXPECT_EQ(rows_of(w.t), model);
                            });
  EXPECT_GT(stopped, 0);
}

// ---- Changes whose writes fail --------------------------------------------------------------

// An addition or a deletion whose n-th file change fails (each n in turn) is
// taken back whole: verification passes without a rebuild, the records are
// as before, and the next addition takes a record number that no key names
// (a search for the failed addition's key finds nothing, not the next row).
TEST_F(VdbOldBuild, AnAdditionOrDeletionWhoseWriteFailsIsTakenBackWhole) {
  const Made& m = kMade[3];
  const std::string path = std::string("/") + m.name + ".vdb";
  const Model model = make_table(m, path, 300, 20, 1733);
  const Bytes pristine = test::file_bytes(host(m.name));
  const Bytes added = make_record(90100, "G005");
  const uint32_t victim = std::next(model.begin(), 100)->first;
  for (const bool adding : {true, false}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(adding ? "addition" : "deletion") + ", write " + std::to_string(n));
      test::put_file(host(m.name), pristine);
      StatusCode s = kStatusOk;
      int failed = 0;
      {
        OldFile f;
        ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
        test::FaultInjection fail(test::FaultCall::kChange, n, EIO);
        RowId id{};
        s = adding ? f.t->ops->vdb_op_add_record(f.t, ByteSpan{added.data(), kRecordLength}, 0, &id)
                   : f.t->ops->vdb_op_delete_record(f.t, RowId{0, victim}, 1, 0);
        failed = fail.failed();
      }
      EXPECT_EQ(s == kStatusOk, failed == 0) << std::hex << s;
      EXPECT_EQ(verify(path, 6), kStatusOk);
      OldFile f;
      ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
      if (failed != 0) {
        EXPECT_EQ(rows_of(f.t), model);
      }
      const Bytes next = make_record(90200 + static_cast<uint32_t>(n), "G006");
      RowId id{};
      ASSERT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{next.data(), kRecordLength}, 0, &id), kStatusOk);
      RowId found{};
      EXPECT_EQ(f.t->ops->vdb_op_find_key(f.t, 1, &next[kKeyAt], kKeyLength, 0, &found), kStatusOk);
      EXPECT_EQ(found.slot, id.slot);
      if (adding && failed != 0) {
        EXPECT_NE(f.t->ops->vdb_op_find_key(f.t, 1, &added[kKeyAt], kKeyLength, 0, &found), kStatusOk);
      }
      if (failed == 0 || HasFailure()) break;
    }
  }
}

// ---- Changes stopped or failed at each write ---------------------------------------------

// A changing operation as a process runs it on the table (records by their
// number): the key of the row it may add, the record number it may take
// away or change.
struct OldWriteOp {
  const char* name;
  std::function<StatusCode(VdbTable*, const Model&)> run;
  std::map<std::string, Bytes> adds;  // key -> the record it writes
  uint32_t removes = 0;               // a record number it deletes or rewrites (0: none)
  bool whole = false;                 // one change of one record: reported as failed, it changed nothing
};

std::string key_text(const Bytes& r) { return std::string(r.begin() + kKeyAt, r.begin() + kKeyAt + kKeyLength); }

std::vector<OldWriteOp> old_write_ops(const Model& model) {
  std::vector<OldWriteOp> ops;
  const auto it = std::next(model.begin(), static_cast<long>(model.size() / 2));
  const uint32_t victim = it->first;
  {
    const Bytes r = make_record(90001, "G001");
    OldWriteOp op{"an addition", nullptr, {{key_text(r), r}}, 0};
    op.run = [r](VdbTable* t, const Model&) {
      RowId id{};
      return t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kRecordLength}, 0, &id);
    };
    op.whole = true;
    ops.push_back(op);
  }
  {
    OldWriteOp op{"a deletion", nullptr, {}, victim};
    op.run = [victim](VdbTable* t, const Model&) { return t->ops->vdb_op_delete_record(t, RowId{0, victim}, 1, 0); };
    op.whole = true;
    ops.push_back(op);
  }
  {
    const Bytes r = make_record(90002, "G002");
    OldWriteOp op{"an update of the unique key", nullptr, {{key_text(r), r}}, victim};
    op.run = [r, victim](VdbTable* t, const Model&) {
      return t->ops->vdb_op_update_record(t, RowId{0, victim}, ByteSpan{r.data(), kRecordLength}, 0);
    };
    op.whole = true;
    ops.push_back(op);
  }
  {
    OldWriteOp op{"a batch after the last record", nullptr, {}, 0};
    Bytes all;
    for (uint32_t i = 0; i < 5; ++i) {
      const Bytes r = make_record(90010 + i, "G003");
      op.adds[key_text(r)] = r;
      all.insert(all.end(), r.begin(), r.end());
    }
    op.run = [all](VdbTable* t, const Model&) {
      StatusCode s = vdb_old_load_header(t, 0, 0);
      if (s != kStatusOk) return s;
      int32_t count = 5;
      return t->ops->vdb_op_write_batch(t, RowId{0, t->old_fields.next_record}, &count, all.data(),
                                        static_cast<int32_t>(all.size()));
    };
    ops.push_back(op);
  }
  {
    OldWriteOp op{"a rebuild", nullptr, {}, 0};
    op.run = [](VdbTable* t, const Model&) {
      const StatusCode s = t->ops->vdb_op_rebuild_indexes(t, 1, 0, 0, 0);
      t->ops->vdb_op_end_update(t, s);
      return s;
    };
    ops.push_back(op);
  }
  return ops;
}

class LongVdbOldStoppedWrite : public VdbOldBuild {
 protected:
  void SetUp() override {
    model = make_table(kMade[3], path, 300, 20, 1731);
    pristine = test::file_bytes(host(kMade[3].name));
  }

  // What the next process finds after the operation stopped or failed at
  // write n: it adds a row of its own; verification passes, or passes after
  // the rebuild; every record of the model is there as it was unless the
  // operation may take it away (gone, or changed, when acknowledged); the
  // operation's rows are whole when there; each key names its own record
  // and no key is held twice.
  // A whole change reported as failed (refused) left the table verifying,
  // every record it would remove and none it would add.
  void check_after(const OldWriteOp& op, int n, bool acknowledged, bool refused = false) {
    SCOPED_TRACE(std::string(op.name) + ", write " + std::to_string(n) + (acknowledged ? ", acknowledged" : "") +
                 (refused ? ", refused" : ""));
    if (refused && op.whole) {
      EXPECT_EQ(verify(path, 6), kStatusOk) << "a change reported as failed left the table needing a rebuild";
    }
    const Bytes mine = make_record(95000 + static_cast<uint32_t>(n), "G009");
    {
      OldFile f;
      ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
      RowId id{};
      ASSERT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{mine.data(), kRecordLength}, 0, &id), kStatusOk);
    }
    const StatusCode found = verify(path, 6);
    if (found != kStatusOk) {
      EXPECT_EQ(rebuild(path, 1), kStatusOk) << std::hex << found;
      EXPECT_EQ(verify(path, 6), kStatusOk) << "found first: " << std::hex << found;
    }
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 2), kStatusOk);
    const Model rows = rows_of(f.t);
    std::map<std::string, Bytes> by_key;
    for (const auto& [number, r] : rows) by_key[key_text(r)] = r;
    EXPECT_EQ(by_key.size(), rows.size()) << "a key held twice";
    for (const auto& [number, r] : model) {
      const auto it = by_key.find(key_text(r));
      if (number == op.removes) {
        if (acknowledged) {
          EXPECT_EQ(it, by_key.end()) << "a removed row is back";
        }
        if (refused && op.whole) {
          EXPECT_NE(it, by_key.end()) << "a change reported as failed removed a row";
        }
        if (it != by_key.end()) {
          EXPECT_EQ(it->second, r);
        }
        continue;
      }
      ASSERT_NE(it, by_key.end()) << "record " << number << " lost";
      EXPECT_EQ(it->second, r);
    }
    EXPECT_EQ(by_key.count(key_text(mine)), 1u) << "the next process's row lost";
    size_t extra = 0;
    for (const auto& [key, r] : by_key) {
      bool loaded = key == key_text(mine);
      for (const auto& [number, m] : model) loaded = loaded || key_text(m) == key;
      if (loaded) continue;
      const auto w = op.adds.find(key);
      ASSERT_NE(w, op.adds.end()) << "a row nobody wrote";
      EXPECT_EQ(r, w->second);
      if (refused && op.whole) {
        ADD_FAILURE() << "a change reported as failed added a row";
      }
      ++extra;
    }
    if (acknowledged) {
      EXPECT_EQ(extra, op.adds.size());
    }
  }

  const std::string path = std::string("/") + kMade[3].name + ".vdb";
  Model model;
  Bytes pristine;
};

// Each changing operation runs in a child process killed at its first file
// change, then its second, ... until it runs to its end.
TEST_F(LongVdbOldStoppedWrite, AChangeKilledAtAnyWriteLeavesATableTheNextProcessUsesAndTheRebuildMends) {
  for (const OldWriteOp& op : old_write_ops(model)) {
    for (int n = 1;; ++n) {
      test::put_file(host(kMade[3].name), pristine);
      test::Child child = test::fork_child([&] {
        OldFile f;
        if (f.open(path, 'W', 5) != kStatusOk) return 2;
        test::CrashPoint crash(n);
        return op.run(f.t, model) == kStatusOk ? 0 : 1;
      });
      const int rc = child.wait();
      ASSERT_TRUE(rc == 128 + 9 || rc == 0) << op.name << ", write " << n << ": " << rc;
      check_after(op, n, rc == 0);
      if (HasFatalFailure() || rc != 128 + 9) break;
      ASSERT_LT(n, 400) << "the operation never ends";
    }
    if (HasFatalFailure()) return;
  }
}

// The same with the n-th file change failing instead: a failed change is
// taken back or leaves what the rebuild mends, never a key on another row.
TEST_F(LongVdbOldStoppedWrite, AChangeWhoseWriteFailsLeavesATableTheNextProcessUsesAndTheRebuildMends) {
  for (const OldWriteOp& op : old_write_ops(model)) {
    for (int n = 1;; ++n) {
      test::put_file(host(kMade[3].name), pristine);
      StatusCode s = kStatusOk;
      int failed = 0;
      {
        OldFile f;
        ASSERT_EQ(f.open(path, 'W', 5), kStatusOk);
        test::FaultInjection fail(test::FaultCall::kChange, n, EIO);
        s = op.run(f.t, model);
        failed = fail.failed();
      }
      if (failed != 0) {
        EXPECT_NE(s, kStatusOk) << op.name << ", write " << n << " failed, yet it succeeded";
      }
      if (failed == 0) {
        EXPECT_EQ(s, kStatusOk) << op.name;
      }
      check_after(op, n, failed == 0 && s == kStatusOk, s != kStatusOk);
      if (HasFatalFailure() || failed == 0) break;
      ASSERT_LT(n, 400) << "the operation never ends";
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn
