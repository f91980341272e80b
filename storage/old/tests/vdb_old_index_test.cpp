// Old-format indexes against the independent generator: trees it writes are
// searched and stepped by the engine, files the engine writes pass its
// reader's checks (chains, trees, index entries against the records);
// random changes against a model across a reopen; stepping over runs of
// duplicate keys; damaged index blocks.
#include "storage/old/vdb_old_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/report/message.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_tree.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;
using test::OldFile;

// The record of these tests: byte 0 status, positions 2-7 a unique key,
// 8-11 a group key with few values, then filler.
constexpr int32_t kRecordLength = 16;
constexpr uint32_t kKeyAt = 1, kKeyLength = 6, kGroupAt = 7, kGroupLength = 4;

Bytes make_record(const std::string& key, const std::string& group, uint32_t tag) {
  Bytes r(kRecordLength, 0);
  std::memcpy(&r[kKeyAt], key.data(), kKeyLength);
  std::memcpy(&r[kGroupAt], group.data(), kGroupLength);
  char tail[16];
  std::snprintf(tail, sizeof tail, "%05u", tag % 100000);
  std::memcpy(&r[kGroupAt + kGroupLength], tail, 5);
  return r;
}

std::string field(const Bytes& r, uint32_t at, uint32_t n) { return std::string(r.begin() + at, r.begin() + at + n); }

struct Entry {
  std::string key;
  uint32_t record;
  friend bool operator<(const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.record < b.record; }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Every entry of index n (1-based), stepped from the start in the direction
// of its sign; *end the status that ended the walk.
std::vector<Entry> walk(VdbTable* t, int32_t n, StatusCode* end) {
  std::vector<Entry> out;
  *end = vdb_old_index_first(t, n);
  if (*end != kStatusOk) return out;
  const uint32_t k = t->index_desc[kOldDescKeyLength];
  for (;;) {
    uint8_t key[64];
    RowId id{};
    const StatusCode s = vdb_old_read_next(t, 0, key, static_cast<int32_t>(k), 0, &id);
    if (s != kStatusOk) {
      *end = s;
      return out;
    }
    out.push_back({std::string(reinterpret_cast<char*>(key), k), id.slot});
  }
}

// The live records of the file: record number -> bytes.
std::map<uint32_t, Bytes> live_records(VdbTable* t) {
  std::map<uint32_t, Bytes> out;
  EXPECT_EQ(vdb_old_load_header(t, 0, 0), kStatusOk);
  const uint32_t high = t->old_fields.next_record;
  if (high <= 1) return out;
  Bytes all(size_t{high - 1} * kRecordLength);
  int32_t count = static_cast<int32_t>(high - 1);
  RowId last{};
  EXPECT_EQ(vdb_old_read_batch(t, RowId{0, 1}, &count, all.data(), static_cast<int32_t>(all.size()), nullptr, &last),
            kStatusOk);
  EXPECT_EQ(count, static_cast<int32_t>(high - 1));
  for (uint32_t n = 1; n < high; ++n) {
    Bytes r(all.begin() + (n - 1) * kRecordLength, all.begin() + n * kRecordLength);
    if (r[0] != 0xFF) out[n] = r;
  }
  return out;
}

// What index (at, length) must hold for the records, in key order (equal
// keys in record order: the engine's order among them is free).
std::vector<Entry> expected(const std::map<uint32_t, Bytes>& records, uint32_t at, uint32_t length) {
  std::vector<Entry> out;
  for (const auto& [n, r] : records) out.push_back({field(r, at, length), n});
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Entry> sorted(std::vector<Entry> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> keys_of(const std::vector<Entry>& v) {
  std::vector<std::string> out;
  for (const Entry& e : v) out.push_back(e.key);
  return out;
}

// Both indexes of a file with the test record hold exactly the records' keys,
// in key order forwards and in reverse order backwards, and every unique key
// is found.
void expect_indexes_match(VdbTable* t, const std::map<uint32_t, Bytes>& records) {
  const std::pair<uint32_t, uint32_t> parts[] = {{kKeyAt, kKeyLength}, {kGroupAt, kGroupLength}};
  for (int32_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE("index " + std::to_string(n));
    const auto want = expected(records, parts[n - 1].first, parts[n - 1].second);
    StatusCode end = 0;
    const std::vector<Entry> up = walk(t, n, &end);
    EXPECT_EQ(end, kOldStatusIndexEndUp);
    EXPECT_EQ(keys_of(up), keys_of(want));
    EXPECT_EQ(sorted(up), want);
    const std::vector<Entry> down = walk(t, -n, &end);
    EXPECT_EQ(end, kOldStatusIndexEndDown);
    std::vector<std::string> reversed = keys_of(want);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(keys_of(down), reversed);
    EXPECT_EQ(sorted(down), want);
  }
  for (const auto& [n, r] : records) {
    RowId id{};
    const std::string key = field(r, kKeyAt, kKeyLength);
    ASSERT_EQ(t->ops->vdb_op_find_key(t, 1, reinterpret_cast<const uint8_t*>(key.data()), kKeyLength, 0, &id),
              kStatusOk)
        << key;
    EXPECT_EQ(id.slot, n) << key;
  }
}

class VdbOldIndex : public test::FixtureRoot, public ::testing::Test {
 protected:
  struct Sample {
    std::string name;
    char version;
    int seed, count, leaf_fill;
  };
  // Files the generator writes (its --sample), in one run of it: their
  // platform paths.
  std::vector<std::string> samples(const std::vector<Sample>& all) {
    std::string cmd = "python3 -B '" + test::fixture_dir() + "/gen/oldfmt.py' --sample";
    std::vector<std::string> paths;
    for (const Sample& x : all) {
      cmd += " " + std::string(1, x.version) + " " + std::to_string(x.seed) + " " + std::to_string(x.count) + " " +
             std::to_string(x.leaf_fill) + " '" + host(x.name) + "'";
      paths.push_back("/" + x.name + ".vdb");
    }
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return paths;
  }
  std::string sample(const std::string& name, char version, int seed, int count, int leaf_fill) {
    return samples({{name, version, seed, count, leaf_fill}})[0];
  }
};

// ---- The generator's trees read by the engine -----------------------------------------

TEST_F(VdbOldIndex, GeneratorTreesOfVersions3To6AreSteppedBothWaysAndSearched) {
  const std::vector<std::string> paths =
      samples({{"g3", '3', 5, 120, 4}, {"g4", '4', 5, 120, 4}, {"g5", '5', 5, 120, 4}, {"g6", '6', 5, 120, 4}});
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    EXPECT_GE(f.t->old_header[kOldDescriptors + kOldDescHeight], 3u);  // nodes above nodes
    const auto records = live_records(f.t);
    ASSERT_EQ(records.size(), 120u - 120u / 7);
    expect_indexes_match(f.t, records);
    // A key between two stored keys is not found.
    RowId id{};
    EXPECT_EQ(f.t->ops->vdb_op_find_key(f.t, 1, reinterpret_cast<const uint8_t*>("K!!!!!"), kKeyLength, 0, &id),
              kOldStatusKeyNotFound);
  }
}

// A unique key's record is read by its key alone: every live record's key
// gives that record, a key no entry holds the range's end, a key whose entry
// names a record deleted under it (a writer stopped on the way) no answer
// (the range of the key passes over such an entry), and the cursor goes on
// where it stood.
TEST_F(VdbOldIndex, AUniqueKeyReadsItsOneRecordAloneAndTheCursorStays) {
  const std::vector<std::string> paths = samples({{"b3", '3', 7, 90, 4}, {"b6", '6', 7, 90, 4}});
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    OldFile f;
    ASSERT_EQ(f.open(path, 'W'), kStatusOk);
    const auto records = live_records(f.t);
    ASSERT_GT(records.size(), 3u);
    const std::vector<Entry> want = expected(records, kKeyAt, kKeyLength);
    ASSERT_EQ(f.t->read_length, kRecordLength);
    // The cursor stands on the first entry of index 1.
    ASSERT_EQ(vdb_old_index_first(f.t, 1), kStatusOk);
    RowId step{};
    ASSERT_EQ(vdb_old_read_next(f.t, 0, nullptr, 0, 0, &step), kStatusOk);
    EXPECT_EQ(step.slot, want[0].record);
    const auto by_key = [&](int32_t index, const std::string& key, Bytes* row, RowId* id) {
      return vdb_old_read_by_key(f.t, index, reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<int32_t>(key.size()), row->data(), id);
    };
    for (const auto& [n, r] : records) {
      Bytes row(kRecordLength, 0);
      RowId id{};
      ASSERT_EQ(by_key(1, field(r, kKeyAt, kKeyLength), &row, &id), kStatusOk) << n;
      EXPECT_EQ(id.slot, n);
      EXPECT_EQ(row, r);
      EXPECT_EQ(f.t->current_record, n);
    }
    Bytes row(kRecordLength, 0);
    RowId id{};
    EXPECT_EQ(by_key(1, "K!!!!!", &row, &id), kOldStatusRangeEnd);
    // Equal keys allowed, or a key shorter than the index's: no answer.
    EXPECT_EQ(by_key(2, field(records.begin()->second, kGroupAt, kGroupLength), &row, &id), kVdbStatusNotSupported);
    EXPECT_EQ(by_key(1, want[1].key.substr(0, kKeyLength - 1), &row, &id), kVdbStatusNotSupported);
    // The cursor's next step gives the second entry.
    ASSERT_EQ(vdb_old_read_next(f.t, 0, nullptr, 0, 0, &step), kStatusOk);
    EXPECT_EQ(step.slot, want[1].record);
    // A record marked deleted under its entry.
    const Entry& gone = want[2];
    Bytes marked = records.at(gone.record);
    marked[0] = 0xFF;
    ASSERT_EQ(vdb_old_write_record(f.t, RowId{0, gone.record}, ByteSpan{marked.data(), kRecordLength}), kStatusOk);
    EXPECT_EQ(by_key(1, gone.key, &row, &id), kVdbStatusNotSupported);
    ASSERT_EQ(vdb_old_read_next(f.t, 0, nullptr, 0, 0, &step), kStatusOk);
    EXPECT_EQ(step.slot, want[3].record);
  }
}

// Two handles on tables of two versions (block references and record
// numbers of other widths) read by key in turn: each lookup reads its own
// table's tree and gives its own table's record, however often the other
// handle's lookups come between.
TEST_F(VdbOldIndex, LookupsByKeyOnTwoTablesInTurnEachReadTheirOwnTree) {
  const std::vector<std::string> paths = samples({{"t3", '3', 5, 90, 4}, {"t6", '6', 9, 90, 4}});
  OldFile a, b;
  ASSERT_EQ(a.open(paths[0], 'W'), kStatusOk);
  ASSERT_EQ(b.open(paths[1], 'W'), kStatusOk);
  const std::map<uint32_t, Bytes> records[] = {live_records(a.t), live_records(b.t)};
  VdbTable* const handles[] = {a.t, b.t};
  for (int round = 0; round < 2; ++round) {
    auto at = records[0].begin();
    auto bt = records[1].begin();
    while (at != records[0].end() || bt != records[1].end()) {
      for (int side = 0; side < 2; ++side) {
        auto& it = side == 0 ? at : bt;
        if (it == records[side].end()) continue;
        const auto& [n, r] = *it++;
        Bytes row(kRecordLength, 0);
        RowId id{};
        const std::string key = field(r, kKeyAt, kKeyLength);
        ASSERT_EQ(vdb_old_read_by_key(handles[side], 1, reinterpret_cast<const uint8_t*>(key.data()), kKeyLength,
                                      row.data(), &id),
                  kStatusOk)
            << side << " " << key;
        EXPECT_EQ(id.slot, n) << side << " " << key;
        EXPECT_EQ(row, r) << side << " " << key;
      }
    }
  }
}

// A reader's lookups, once its header copy has settled and the tree is kept,
// start at the leaf a map of the tree's nodes gives: each reads one index
// block, and gives what a descent from the root gives, for every key, a key
// between two stored keys and keys beyond either end.
TEST_F(VdbOldIndex, KeptLookupsStartAtTheLeafAMapOfTheNodesGives) {
  const std::string path = sample("map6", '6', 13, 160, 4);
  OldFile f;
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  ASSERT_GE(f.t->old_header[kOldDescriptors + kOldDescHeight], 3u);
  const auto records = live_records(f.t);
  ASSERT_GT(records.size(), 100u);
  const auto by_key = [&](const std::string& key, Bytes* row, RowId* id) {
    return vdb_old_read_by_key(f.t, 1, reinterpret_cast<const uint8_t*>(key.data()), kKeyLength, row->data(), id);
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [n, r] : records) {
      Bytes row(kRecordLength, 0);
      RowId id{};
      const uint32_t reads = vdb_io_totals().reads;
      ASSERT_EQ(by_key(field(r, kKeyAt, kKeyLength), &row, &id), kStatusOk) << round << " " << n;
      EXPECT_EQ(id.slot, n);
      EXPECT_EQ(row, r);
      if (round == 1) {
        EXPECT_EQ(vdb_io_totals().reads - reads, 1u) << n;
      }
    }
  }
  EXPECT_NE(f.t->header_settled, 0);
  for (const std::string key : {"K!!!!!", "!!!!!!", "~~~~~~"}) {
    Bytes row(kRecordLength, 0);
    RowId id{};
    EXPECT_EQ(by_key(key, &row, &id), kOldStatusRangeEnd) << key;
  }
}

// ---- Stepping over duplicates ------------------------------------------------------------

// Runs of equal group keys cross many leaves of four entries (continuation
// flags): a range on one group yields exactly its records both ways, and a
// change of direction in the middle of a run steps back over what it gave.
TEST_F(VdbOldIndex, SteppingOverRunsOfDuplicateKeysForwardsAndBackwards) {
  const std::string path = sample("dups", '6', 11, 300, 4);
  OldFile f;
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  const auto records = live_records(f.t);
  std::multiset<uint32_t> g3;
  for (const auto& [n, r] : records) {
    if (field(r, kGroupAt, kGroupLength) == "G003") g3.insert(n);
  }
  ASSERT_GT(g3.size(), 8u);  // the run spans several leaves
  for (int32_t dir : {2, -2}) {
    SCOPED_TRACE(dir);
    const ByteSpan key{reinterpret_cast<const uint8_t*>("G003"), 4};
    const VdbKeySpec spec{&key, 1, 0};
    ASSERT_EQ(vdb_old_range_start(f.t, dir, &spec, 1, 0), kStatusOk);
    std::multiset<uint32_t> got;
    StatusCode s = 0;
    for (;;) {
      RowId id{};
      uint8_t k[8];
      s = vdb_old_read_next(f.t, 0, k, 8, 0, &id);
      if (s != kStatusOk) break;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(k), 8), "G003    ");  // padded with blanks
      got.insert(id.slot);
    }
    EXPECT_EQ(s, kOldStatusRangeEnd);
    EXPECT_EQ(got, g3);
  }
  // Forwards through the index, then back: each step back returns the entry
  // before the one last returned.
  StatusCode end = 0;
  const std::vector<Entry> all = walk(f.t, 2, &end);
  ASSERT_EQ(vdb_old_index_first(f.t, 2), kStatusOk);
  std::vector<uint32_t> forward;
  for (int i = 0; i < 40; ++i) {
    RowId id{};
    ASSERT_EQ(vdb_old_read_next(f.t, 2, nullptr, 0, 0, &id), kStatusOk);
    forward.push_back(id.slot);
    EXPECT_EQ(id.slot, all[static_cast<size_t>(i)].record);
  }
  for (int i = 38; i >= 0; --i) {
    RowId id{};
    ASSERT_EQ(vdb_old_read_next(f.t, -2, nullptr, 0, 0, &id), kStatusOk);
    EXPECT_EQ(id.slot, forward[static_cast<size_t>(i)]) << i;
  }
  RowId id{};
  EXPECT_EQ(vdb_old_read_next(f.t, -2, nullptr, 0, 0, &id), kOldStatusIndexEndDown);
  // A descending range start on a full key first yields the last entry of
  // that key.
  const ByteSpan key{reinterpret_cast<const uint8_t*>("G003"), 4};
  const VdbKeySpec spec{&key, 0, 0};
  ASSERT_EQ(vdb_old_range_start(f.t, -2, &spec, 0, 0), kStatusOk);
  ASSERT_EQ(vdb_old_read_next(f.t, 0, nullptr, 0, 0, &id), kStatusOk);
  const auto last_g3 = std::find_if(all.rbegin(), all.rend(), [](const Entry& e) { return e.key == "G003"; });
  EXPECT_EQ(id.slot, last_g3->record);
  // A search on the duplicates index finds the first entry of the run.
  const auto first_g3 = std::find_if(all.begin(), all.end(), [](const Entry& e) { return e.key == "G003"; });
  ASSERT_EQ(f.t->ops->vdb_op_find_key(f.t, 2, reinterpret_cast<const uint8_t*>("G003"), 4, 0, &id), kStatusOk);
  EXPECT_EQ(id.slot, first_g3->record);
}

// ---- Files the engine writes, read by the generator ---------------------------------------

struct Made {
  const char* name;
  int32_t block_factor, fill, format;
  char version;
};
const Made kMade[] = {
    {"e3", 8, 0, 0, '3'},
    {"e4", 2, 80, 0, '4'},
    {"e5", 8, 80, 0, '5'},
    {"e6", 2, 50, 6, '6'},
};

Bytes index_specs() {
  Bytes b(2 * kOldSpecSize, 0);
  b[0] = 'N';
  put_be(&b[1], kKeyAt + 1, 2);
  b[3] = kKeyLength;
  b[kOldSpecSize] = 'Y';
  put_be(&b[kOldSpecSize + 1], kGroupAt + 1, 2);
  b[kOldSpecSize + 3] = kGroupLength;
  return b;
}

// The model of a table: record number -> record.
using Model = std::map<uint32_t, Bytes>;

// Random adds, updates (both keys) and deletes on an open handle, the model
// following; duplicate unique keys are refused and change nothing.
void random_changes(VdbTable* t, std::mt19937* rng, int steps, Model* model, int groups) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::set<std::string> keys;
  for (const auto& [n, r] : *model) keys.insert(field(r, kKeyAt, kKeyLength));
  const auto new_key = [&] {
    char k[16];
    std::snprintf(k, sizeof k, "K%05u", static_cast<unsigned>((*rng)() % 100000));
    return std::string(k, kKeyLength);
  };
  const auto new_group = [&] {
    char g[16];
    std::snprintf(g, sizeof g, "G%03u", static_cast<unsigned>((*rng)() % static_cast<unsigned>(groups)));
    return std::string(g, kGroupLength);
  };
  for (int i = 0; i < steps; ++i) {
    const int p = pick(*rng);
    if (p < 55 || model->size() < 5) {
      const std::string k = new_key();
      const Bytes r = make_record(k, new_group(), static_cast<uint32_t>(i));
      RowId id{};
      const StatusCode s = t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kRecordLength}, 0, &id);
      if (keys.count(k)) {
        ASSERT_EQ(s, kOldStatusDuplicateKey) << "step " << i;
        continue;
      }
      ASSERT_EQ(s, kStatusOk) << "step " << i;
      ASSERT_EQ(model->count(id.slot), 0u);
      (*model)[id.slot] = r;
      keys.insert(k);
    } else {
      auto it = model->begin();
      std::advance(it, static_cast<long>((*rng)() % model->size()));
      const uint32_t n = it->first;
      if (p < 80) {
        const std::string k = pick(*rng) < 50 ? field(it->second, kKeyAt, kKeyLength) : new_key();
        const Bytes r = make_record(k, new_group(), static_cast<uint32_t>(i));
        const StatusCode s = t->ops->vdb_op_update_record(t, RowId{0, n}, ByteSpan{r.data(), kRecordLength}, 0);
        const std::string old_key = field(it->second, kKeyAt, kKeyLength);
        if (k != old_key && keys.count(k)) {
          ASSERT_EQ(s, kOldStatusDuplicateKey) << "step " << i;
          continue;
        }
        ASSERT_EQ(s, kStatusOk) << "step " << i;
        keys.erase(old_key);
        keys.insert(k);
        it->second = r;
      } else {
        ASSERT_EQ(t->ops->vdb_op_delete_record(t, RowId{0, n}, 1, 0), kStatusOk) << "step " << i;
        keys.erase(field(it->second, kKeyAt, kKeyLength));
        model->erase(it);
      }
    }
  }
}

// The seed of the randomised tests: VORN_TEST_SEED, else a fixed one; printed.
unsigned test_seed(unsigned fallback) {
  const char* env = std::getenv("VORN_TEST_SEED");
  const unsigned seed = env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : fallback;
  std::printf("seed %u (set VORN_TEST_SEED to repeat)\n", seed);
  return seed;
}

// Creates each version's file, changes it at random, reopens it, changes it
// again and checks both indexes against the model; then the generator's
// reader checks every file: chains, trees and the index entries against the
// records.
void made_files_round(test::TempDir& root, int steps, int groups, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> hosts;
  for (const Made& m : kMade) {
    SCOPED_TRACE(m.name);
    const std::string path = std::string("/") + m.name;
    const Bytes specs = index_specs();
    Model model;
    {
      test::NewTable made;
      ASSERT_EQ(
          table_file_create(made.t, path.c_str(), steps + 100, kRecordLength, specs.data(),
                            static_cast<int32_t>(specs.size()), m.block_factor, m.fill, 3, m.format, nullptr, 0, 0, 0),
          kStatusOk);
      ASSERT_EQ(made.t->old_header[kOldVersion], static_cast<uint8_t>(m.version));
      random_changes(made.t, &rng, steps / 2, &model, groups);
      ASSERT_EQ(made.t->ops->vdb_op_close(made.t), kStatusOk);
    }
    OldFile f;
    ASSERT_EQ(f.open(path, 'W', 3), kStatusOk);
    expect_indexes_match(f.t, model);
    random_changes(f.t, &rng, steps - steps / 2, &model, groups);
    EXPECT_EQ(live_records(f.t), model);
    expect_indexes_match(f.t, model);
    EXPECT_GT(f.t->old_header[kOldDescriptors + kOldDescHeight], 1u);  // the tree grew
    f.close();
    hosts.push_back(root.file(m.name));
  }
  std::vector<test::Manifest> read;
  EXPECT_EQ(test::run_reader_many(hosts, &read), 0);
  EXPECT_EQ(read.size(), hosts.size());
}

TEST_F(VdbOldIndex, EngineWrittenFilesOfVersions3To6PassTheGeneratorsReaderAfterRandomChangesAndAReopen) {
  made_files_round(root, 700, 5, test_seed(20261213));
}

class LongVdbOldIndex : public VdbOldIndex {};

TEST_F(LongVdbOldIndex, ManyRandomChangesWithLongRunsOfDuplicatesMatchTheModel) {
  made_files_round(root, 6000, 3, test_seed(7));
}

// ---- Damaged index blocks ---------------------------------------------------------------

// Block n of a version-6 sample (one index extent from 2048, 512-byte blocks).
uint64_t block_at(uint32_t n) { return 2048 + uint64_t{n - 1} * 512; }

TEST_F(VdbOldIndex, DamagedIndexBlocksGiveTheirStatusAndChangeNothing) {
  const std::string clean = sample("clean", '6', 3, 120, 5);
  const Bytes good = test::file_bytes(host("clean"));
  // Facts of the clean file: index 1's root (a node), first leaf, area.
  OldFile probe;
  ASSERT_EQ(probe.open(clean, 'R'), kStatusOk);
  const uint8_t* d = probe.t->old_header + kOldDescriptors;
  const uint32_t top = get_be(d + kOld6DescRoot, 3), first = get_be(d + kOld6DescFirstLeaf, 3);
  const uint32_t area = probe.t->old_fields.index_blocks;
  const uint32_t node_cap = d[kOldDescNodeCapacity], leaf_cap = d[kOldDescLeafCapacity];
  const uint32_t entry_size = kKeyLength + probe.t->file_rowid_width;  // key, record number
  probe.close();
  ASSERT_EQ(good[block_at(top)] & 0x80, 0);  // a node
  const uint32_t second = get_be(&good[block_at(first) + kOldLeafNext], 3);
  struct Case {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    bool step;  // stepped from the first key, else searched
    StatusCode want;
  };
  const auto be3 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  // The first leaf cut to its first two entries, both given the first's
  // key (record numbers kept), naming itself next: a ring of one key.
  std::vector<uint8_t> one_key_ring(
      good.begin() + static_cast<long>(block_at(first)),
      good.begin() + static_cast<long>(block_at(first) + kOld6LeafEntries + 2 * entry_size));
  one_key_ring[kOldBlockKind] = 0x82;
  std::copy_n(be3(first).begin(), 3, one_key_ring.begin() + kOldLeafNext);
  std::copy_n(one_key_ring.begin() + kOld6LeafEntries, kKeyLength,
              one_key_ring.begin() + kOld6LeafEntries + entry_size);
  const Case cases[] = {
      {"root outside the area", kOldDescriptors + kOld6DescRoot, be3(area + 1), false, kOldStatusIndexDamaged},
      {"root 0", kOldDescriptors + kOld6DescRoot, be3(0), false, kOldStatusIndexDamaged},
      {"child outside the area", block_at(top) + kOldNodeChild0, be3(area + 7), false, kOldStatusIndexDamaged},
      {"child naming its own node", block_at(top) + kOldNodeChild0, be3(top), false, kOldStatusTooDeep},
      {"node count above capacity", block_at(top), {uint8_t(node_cap + 1)}, false, kOldStatusNodeCount},
      {"free block in the tree", block_at(top), {0xFF}, false, kOldStatusIndexDamaged},
      {"leaf count above capacity", block_at(first), {uint8_t(0x80 | (leaf_cap + 1))}, true, kOldStatusLeafCount},
      {"leaf naming itself next", block_at(first) + kOldLeafNext, be3(first), true, kOldStatusIndexDamaged},
      {"leaf of one entry naming itself next",
       block_at(first),
       {0x81, uint8_t(first >> 16), uint8_t(first >> 8), uint8_t(first)},
       true,
       kOldStatusIndexDamaged},
      {"leaf of one key naming itself next", block_at(first), one_key_ring, true, kOldStatusIndexDamaged},
      {"second leaf naming the first next", block_at(second) + kOldLeafNext, be3(first), true, kOldStatusIndexDamaged},
      {"next leaf outside the area", block_at(first) + kOldLeafNext, be3(area + 1), true, kOldStatusIndexDamaged},
      {"leaf capacity above 127", kOldDescriptors + kOldDescLeafCapacity, {128}, false, kOldStatusIndexDamaged},
      {"capacity that overflows the block",
       kOldDescriptors + kOldDescNodeCapacity,
       {127},
       false,
       kOldStatusIndexDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.at));
    test::put_file(host("clean"), bad);
    OldFile f;
    ASSERT_EQ(f.open(clean, 'W'), kStatusOk);
    StatusCode s = 0;
    if (c.step) {
      walk(f.t, 1, &s);
      // With the dirty-read check on, repositioning does not hide the damage.
      vdb_dirty_read_check = true;
      StatusCode again = 0;
      walk(f.t, 1, &again);
      vdb_dirty_read_check = false;
      EXPECT_EQ(again, c.want);
    } else {
      RowId id{};
      // Below every key: the descent takes child 0.
      s = f.t->ops->vdb_op_find_key(f.t, 1, reinterpret_cast<const uint8_t*>("K!!!!!"), kKeyLength, 0, &id);
    }
    EXPECT_EQ(s, c.want);
    // An addition through the damaged index fails and leaves the records
    // as they were.
    const Bytes r = make_record("K00000", "G000", 1);
    const uint32_t live = f.t->old_fields.live_records;
    RowId id{};
    const StatusCode added = f.t->ops->vdb_op_add_record(f.t, ByteSpan{r.data(), kRecordLength}, 0, &id);
    if (added != kStatusOk) {
      ASSERT_EQ(vdb_old_load_header(f.t, 0, 0), kStatusOk);
      EXPECT_EQ(f.t->old_fields.live_records, live);
    }
    f.close();
  }
  // The ring of one key under a header naming an index area of 2^24 - 1
  // blocks: the walk is bounded by the blocks the file holds, not by the
  // area the header claims.
  Bytes bad = good;
  std::copy(one_key_ring.begin(), one_key_ring.end(), bad.begin() + static_cast<long>(block_at(first)));
  const std::vector<uint8_t> claimed = be3(0xFFFFFF);
  std::copy(claimed.begin(), claimed.end(), bad.begin() + kOld6IndexBlocks);
  test::put_file(host("clean"), bad);
  OldFile f;
  ASSERT_EQ(f.open(clean, 'R'), kStatusOk);
  StatusCode s = 0;
  walk(f.t, 1, &s);
  EXPECT_EQ(s, kOldStatusIndexDamaged);
  f.close();
}

// Index 1 of a version-6 sample given eight key parts of 255 bytes each,
// far beyond its key length.
Bytes with_long_key_parts(Bytes file) {
  for (uint32_t p = 0; p < kOld6MaxKeyParts; ++p) {
    uint8_t* part = &file[kOldDescriptors + kOldDescKeyParts + p * kOldKeyPartSize];
    put_be(part + kOldPartPosition, 1, 2);
    part[kOldPartLength] = 255;
  }
  return file;
}

TEST_F(VdbOldIndex, KeyPartsLongerThanTheKeyAreRefusedWhenTheHeaderIsRead) {
  const std::string path = sample("parts", '6', 3, 20, 5);
  const Bytes good = test::file_bytes(host("parts"));
  const Bytes r = make_record("K00000", "G000", 1);
  RowId id{};
  // At the open.
  test::put_file(host("parts"), with_long_key_parts(good));
  for (char mode : {'R', 'W'}) {
    OldFile f;
    EXPECT_EQ(f.open(path, mode), kOldStatusKeyParts) << mode;
  }
  // At the header read of an addition, when the damage came after the open.
  test::put_file(host("parts"), good);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W'), kStatusOk);
  test::put_file(host("parts"), with_long_key_parts(good));
  EXPECT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kOldStatusKeyParts);
  f.close(false);
  EXPECT_EQ(test::file_bytes(host("parts")), with_long_key_parts(good));
}

TEST_F(VdbOldIndex, AKeyBuildNeverWritesPastTheKeyLength) {
  const std::string path = sample("build", '6', 3, 20, 5);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W'), kStatusOk);
  ASSERT_EQ(vdb_old_select_index(f.t, 1), kStatusOk);
  // The descriptor in memory changed behind the header check.
  uint8_t* part = f.t->index_desc + kOldDescKeyParts + kOldKeyPartSize;
  put_be(part + kOldPartPosition, 1, 2);
  part[kOldPartLength] = 255;
  const Bytes r = make_record("K00000", "G000", 1);
  Bytes key(kKeyLength + 16, 0xA5);
  const RowId id{0, 1};
  EXPECT_EQ(f.t->ops->vdb_op_key_build(f.t, key.data(), r.data(), kRecordLength, 1, &id), kOldStatusIndexDamaged);
  EXPECT_EQ(Bytes(key.begin() + kKeyLength, key.end()), Bytes(16, 0xA5));
  f.close(false);
}

// An entry names a record of its key exactly when its key is the one the
// record builds, compared where the record holds it: for parts of every
// kind (plain, case-blind, descending, both; a part of the record number;
// parts that leave the key's last bytes zero, as a build leaves them) the
// built key is the record's, and a change of any one byte of it is told.
TEST_F(VdbOldIndex, AnEntrysKeyIsComparedWithTheKeyItsRecordBuilds) {
  const std::string path = sample("differs", '6', 3, 20, 5);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W'), kStatusOk);
  ASSERT_EQ(vdb_old_select_index(f.t, 1), kStatusOk);
  uint8_t* const d = f.t->index_desc;
  const uint32_t k = d[kOldDescKeyLength];
  ASSERT_EQ(k, kKeyLength);
  struct Part {
    uint32_t position, length;
    uint8_t flags;  // 1 descending, 2 case-blind
  };
  const std::vector<std::vector<Part>> descriptors = {
      {{kKeyAt + 1, 6, 0}},
      {{kKeyAt + 1, 6, 2}},
      {{kKeyAt + 1, 6, 1}},
      {{kKeyAt + 1, 6, 3}},
      {{kKeyAt + 1, 4, 2}},                             // the last two bytes stay zero
      {{kKeyAt + 1, 2, 1}, {kRecordLength + 1, 4, 0}},  // then the record number
  };
  const Bytes r = make_record("aB3xYz", "G000", 1);
  const RowId id{0, 0x01020304};
  for (size_t c = 0; c < descriptors.size(); ++c) {
    SCOPED_TRACE(c);
    std::memset(d + kOldDescKeyParts, 0, kOld6MaxKeyParts * kOldKeyPartSize);
    for (size_t i = 0; i < descriptors[c].size(); ++i) {
      uint8_t* part = d + kOldDescKeyParts + i * kOldKeyPartSize;
      put_be(part + kOldPartPosition, descriptors[c][i].position, 2);
      part[kOldPartLength] = static_cast<uint8_t>(descriptors[c][i].length);
      part[kOldPartFlags] = descriptors[c][i].flags;
    }
    Bytes built(k, 0);
    ASSERT_EQ(vdb_old_key_build(f.t, built.data(), r.data(), kRecordLength, 1, &id), kStatusOk);
    bool differs = true;
    ASSERT_EQ(old_key_differs(f.t, d, built.data(), r.data(), kRecordLength, id, &differs), kStatusOk);
    EXPECT_FALSE(differs);
    for (uint32_t i = 0; i < k; ++i) {
      Bytes other = built;
      other[i] ^= 0x20;
      differs = false;
      ASSERT_EQ(old_key_differs(f.t, d, other.data(), r.data(), kRecordLength, id, &differs), kStatusOk);
      EXPECT_TRUE(differs) << i;
    }
  }
  f.close(false);
}

// ---- Failed writes ------------------------------------------------------------------------

// Every write of an addition that splits full leaves fails in turn: the
// failure is reported, and the index never names the record unless the
// record was written.
TEST_F(VdbOldIndex, AFailedWriteAnywhereInAnAdditionIsReportedAndNoKeyNamesAnUnwrittenRecord) {
  const std::string path = sample("full", '4', 13, 120, 56);  // leaves at their capacity
  const Bytes clean = test::file_bytes(host("full"));
  const Bytes r = make_record("K00000", "G000", 77);  // below every key: the first leaf splits
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    test::put_file(host("full"), clean);
    OldFile f;
    ASSERT_EQ(f.open(path, 'W'), kStatusOk);
    RowId id{};
    StatusCode s = 0;
    int failed = 0;
    {
      test::FaultInjection fault(test::FaultCall::kPwrite, n, EIO);
      s = f.t->ops->vdb_op_add_record(f.t, ByteSpan{r.data(), kRecordLength}, 0, &id);
      failed = fault.failed();
    }
    if (failed == 0) {
      EXPECT_EQ(s, kStatusOk);
      EXPECT_GT(n, 3);  // the record, the blocks and the header were written
      break;
    }
    EXPECT_NE(s, kStatusOk);
    RowId found{};
    const StatusCode k =
        f.t->ops->vdb_op_find_key(f.t, 1, reinterpret_cast<const uint8_t*>("K00000"), kKeyLength, 0, &found);
    if (k == kStatusOk) {
      uint8_t back[kRecordLength];
      ASSERT_EQ(f.t->ops->vdb_op_read_record(f.t, found, back, kRecordLength, 0, 0, nullptr, 0), kStatusOk);
      EXPECT_EQ(Bytes(back, back + kRecordLength), [&] {
        Bytes w = r;
        w[0] = 0;
        return w;
      }());
    }
    f.close();
  }
}

// ---- Runs of one key and the continuation flag ------------------------------------------

// A full leaf of one key: one more of that key moves the whole run to a new
// leaf after it, the new key stays alone in the old leaf with the
// continuation flag, and no separator is made; deleting the last entry of
// that leaf after a smaller key came in clears the flag and gives the next
// leaf its own separator (a new root).
TEST_F(VdbOldIndex, AFullRunOfOneKeyContinuesIntoANewLeafAndGetsASeparatorWhenItsEdgeGoes) {
  const Bytes specs = index_specs();
  test::NewTable made;
  ASSERT_EQ(table_file_create(made.t, "/onekey.vdb", 400, kRecordLength, specs.data(),
                              static_cast<int32_t>(specs.size()), 2, 50, 3, 6, nullptr, 0, 0, 0),
            kStatusOk);
  VdbTable* t = made.t;
  const uint8_t* d = t->old_header + kOldDescriptors + kOld6DescSize;  // the group index
  const uint32_t cap = d[kOldDescLeafCapacity];
  RowId id{};
  for (uint32_t i = 0; i <= cap; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "K%05u", i);
    const Bytes r = make_record(k, "G001", i);
    ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
  }
  const RowId last = id;  // the key that went into the full leaf
  ASSERT_EQ(vdb_old_load_header(t, 0, 0), kStatusOk);
  const auto block = [&](uint32_t n) {
    Bytes b(static_cast<uint16_t>(t->block_size));
    EXPECT_NE(vdb_old_read_block(t, n, b.data()), nullptr);
    return b;
  };
  uint32_t first = get_be(d + kOld6DescFirstLeaf, 3);
  EXPECT_EQ(d[kOldDescHeight], 1u);
  EXPECT_EQ(get_be(d + kOld6DescRoot, 3), first);  // no separator
  Bytes l = block(first);
  EXPECT_EQ(l[0], 0x81);
  EXPECT_EQ(l[kOld6LeafContinue], 0x80);
  EXPECT_EQ(get_be(&l[kOld6LeafEntries + kGroupLength], 4), last.slot);
  const uint32_t next = get_be(&l[kOldLeafNext], 3);
  EXPECT_EQ(get_be(d + kOld6DescLastLeaf, 3), next);
  EXPECT_EQ(block(next)[0], 0x80 | cap);
  // A search finds the key in the first leaf; the index is the run.
  ASSERT_EQ(t->ops->vdb_op_find_key(t, 2, reinterpret_cast<const uint8_t*>("G001"), 4, 0, &id), kStatusOk);
  EXPECT_EQ(id, last);
  StatusCode end = 0;
  EXPECT_EQ(walk(t, 2, &end).size(), cap + 1);
  // A smaller key joins the first leaf; its G001 entry goes.
  const Bytes small = make_record("K99999", "G000", 0);
  ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{small.data(), kRecordLength}, 0, &id), kStatusOk);
  ASSERT_EQ(t->ops->vdb_op_delete_record(t, last, 1, 0), kStatusOk);
  ASSERT_EQ(vdb_old_load_header(t, 0, 0), kStatusOk);
  EXPECT_EQ(d[kOldDescHeight], 2u);
  first = get_be(d + kOld6DescFirstLeaf, 3);
  l = block(first);
  EXPECT_EQ(l[0], 0x81);
  EXPECT_EQ(l[kOld6LeafContinue], 0);
  const Bytes top = block(get_be(d + kOld6DescRoot, 3));
  EXPECT_EQ(top[0], 1);  // one separator: G001 -> the run's leaf
  EXPECT_EQ(std::string(top.begin() + kOld6NodeEntries, top.begin() + kOld6NodeEntries + 4), "G001");
  EXPECT_EQ(get_be(&top[kOld6NodeEntries + 4], 3), next);
  EXPECT_EQ(walk(t, 2, &end).size(), cap + 1);
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
}

// ---- The duplicate-index metric -------------------------------------------------------------

struct Sent {
  std::string name;
  std::vector<std::string> items;
};
std::vector<Sent> g_sent;
const VdbMetricSource kDupMetricOn = {
    .metric_on = [](int metric) { return metric == kMetricDupIndexIo ? 1 : 0; },
    .logperiod = []() -> uint64_t { return 0; },
    .iotimerfreq = []() -> uint32_t { return 0; },
    .chandle = [](const void*) -> int32_t { return 0; },
    .send =
        [](const char* name, const char* const* items, int count) {
          g_sent.push_back({name, std::vector<std::string>(items, items + count)});
        },
};

// A key change that reads more index blocks than maxdupidx sends the metric
// with its nine items; within the limit nothing is sent.
TEST_F(VdbOldIndex, KeyChangesReadingManyIndexBlocksSendTheDuplicateIndexMetric) {
  const std::string path = sample("metric", '6', 21, 120, 5);
  const VdbMetricSource* previous = vdb_set_metric_source(&kDupMetricOn);
  g_sent.clear();
  {
    OldFile f;
    ASSERT_EQ(f.open(path, 'W'), kStatusOk);
    vdb_metrics_attach(f.t, 0);
    ASSERT_NE(f.t->metrics, nullptr);
    const Bytes r = make_record("K00042", "G002", 0);
    RowId id{};
    ASSERT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
    EXPECT_TRUE(g_sent.empty());  // within 100000 blocks
    vdb_old_set_maxdupidx([]() -> uint32_t { return 1; });
    ASSERT_EQ(f.t->ops->vdb_op_delete_record(f.t, id, 1, 0), kStatusOk);
    vdb_old_set_maxdupidx(nullptr);
    f.close();
  }
  vdb_set_metric_source(previous);
  ASSERT_EQ(g_sent.size(), 2u);  // both indexes read a node and a leaf
  const Sent& s = g_sent[0];
  EXPECT_EQ(s.name, "vorn.vdb.dupidxio");
  ASSERT_EQ(s.items.size(), 9u);
  EXPECT_EQ(s.items[0].rfind("table=\"", 0), 0u);
  EXPECT_EQ(s.items[1].rfind("handle=", 0), 0u);
  EXPECT_EQ(s.items[2], "chandle=0");
  EXPECT_EQ(s.items[3], "keyval=\"4B3030303432\"");  // "K00042"
  EXPECT_EQ(s.items[4], "add=0");
  EXPECT_EQ(s.items[5].rfind("reccnt=", 0), 0u);
  EXPECT_EQ(s.items[6], "reclen=16");
  const uint64_t blocks = std::stoull(s.items[7].substr(std::strlen("idxblocks=")));
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(s.items[8], "idxbytes=" + std::to_string(blocks * 512));
  EXPECT_EQ(g_sent[1].items[3], "keyval=\"47303032\"");  // "G002"
}

// ---- Emptying ----------------------------------------------------------------------------

// Emptying leaves no record and one empty leaf per index, and keeps the
// partition bits of the handles that still have the file open; mode 'R' and
// version 2 are refused.
TEST_F(VdbOldIndex, EmptyingKeepsTheOpenersPartitionBitsAndLeavesEmptyIndexes) {
  const std::string path = sample("empty", '5', 17, 150, 6);
  OldFile other;
  ASSERT_EQ(other.open(path, 'W', 5), kStatusOk);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W', 9), kStatusOk);
  ASSERT_EQ(f.t->ops->vdb_op_empty_table(f.t, 0, 0, 0), kStatusOk);
  uint8_t bitmap[kOldBitmapSize];
  ASSERT_EQ(f.t->ops->vdb_op_partition_map(f.t, bitmap, kOldBitmapSize), kStatusOk);
  EXPECT_TRUE(vdb_old_bitmap_test(bitmap, 5));
  EXPECT_TRUE(vdb_old_bitmap_test(bitmap, 9));
  EXPECT_TRUE(live_records(f.t).empty());
  StatusCode end = 0;
  EXPECT_TRUE(walk(other.t, 2, &end).empty());
  EXPECT_EQ(end, kOldStatusIndexEndUp);
  // The emptied table takes records again.
  const Bytes r = make_record("K00001", "G001", 0);
  RowId id{};
  ASSERT_EQ(other.t->ops->vdb_op_add_record(other.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
  EXPECT_EQ(id.slot, 1u);
  f.close();
  other.close();
  std::string manifest;
  EXPECT_EQ(test::run_reader(host("empty"), &manifest), 0) << manifest;

  OldFile reader;
  ASSERT_EQ(reader.open(path, 'R'), kStatusOk);
  EXPECT_EQ(reader.t->ops->vdb_op_empty_table(reader.t, 0, 0, 0), kOldStatusEmptyReadOnly);
  const std::string v2 = copy("old_v2");
  OldFile old2;
  ASSERT_EQ(old2.open(v2, 'W'), kStatusOk);
  EXPECT_EQ(old2.t->ops->vdb_op_empty_table(old2.t, 0, 0, 0), kOldStatusEmptyVersion2);
  EXPECT_EQ(old2.t->header_locked, 0);
}

// ---- Slot edge cases ----------------------------------------------------------------------

TEST_F(VdbOldIndex, SlotEdgeCasesGiveTheirStatus) {
  const std::string path = sample("edges", '4', 9, 40, 6);
  OldFile f;
  ASSERT_EQ(f.open(path, 'W'), kStatusOk);
  VdbTable* t = f.t;
  int32_t count = 1;
  RowId last{};
  uint8_t buffer[64];
  EXPECT_EQ(t->ops->vdb_op_read_batch(t, RowId{0, 0}, &count, buffer, 64, nullptr, &last), kOldStatusBatchZero);
  EXPECT_EQ(t->ops->vdb_op_read_batch(t, RowId{0, 41}, &count, buffer, 64, nullptr, &last), kOldStatusBatchBeyond);
  const ByteSpan key{reinterpret_cast<const uint8_t*>("K"), 1};
  const VdbKeySpec spec{&key, 0, 0};
  EXPECT_EQ(t->ops->vdb_op_range_start(t, 1, &spec, 0, 1), kOldStatusExclusiveStart);
  EXPECT_EQ(t->ops->vdb_op_range_between(t, 1, &spec, &spec, 0), kVdbStatusNotSupported);
  EXPECT_EQ(t->ops->vdb_op_select_index(t, 3), kOldStatusSelectIndex);
  EXPECT_EQ(t->ops->vdb_op_index_first(t, 0), kOldStatusSelectIndex);
  // Stepping another index than the positioned one; the header lock is
  // released.
  ASSERT_EQ(t->ops->vdb_op_index_first(t, 1), kStatusOk);
  RowId id{};
  EXPECT_EQ(t->ops->vdb_op_read_next(t, 2, nullptr, 0, 1, &id), kOldStatusNotPositioned);
  EXPECT_EQ(t->header_locked, 0);
  // The serial counter: refused while a serial column is set, still reported.
  // Positions 2 to record length - 3.
  ASSERT_EQ(t->ops->vdb_op_set_serial(t, 41, 14), kOldStatusSerialPosition);
  ASSERT_EQ(t->ops->vdb_op_set_serial(t, 41, 1), kOldStatusSerialPosition);
  ASSERT_EQ(t->ops->vdb_op_set_serial(t, 41, 0), kStatusOk);
  uint32_t counter = 0;
  EXPECT_EQ(t->ops->vdb_op_next_serial(t, &counter), kStatusOk);
  EXPECT_EQ(counter, 41u);
  ASSERT_EQ(t->ops->vdb_op_set_serial(t, 50, 12), kStatusOk);
  EXPECT_EQ(t->ops->vdb_op_next_serial(t, &counter), kOldStatusSerialColumnSet);
  EXPECT_EQ(counter, 50u);
  EXPECT_EQ(t->header_locked, 0);
  // An added record takes the counter at the serial column.
  const Bytes r = make_record("K00001", "G009", 0);
  ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kRecordLength}, 1, &id), kStatusOk);
  uint8_t back[kRecordLength];
  ASSERT_EQ(t->ops->vdb_op_read_record(t, id, back, kRecordLength, 1, 0, nullptr, 0), kStatusOk);
  EXPECT_EQ(get_be(back + 11, 4), 50u);
  // A locked read of a deleted record.
  ASSERT_EQ(t->ops->vdb_op_unlock_record(t, id), kStatusOk);
  ASSERT_EQ(t->ops->vdb_op_delete_record(t, id, 1, 0), kStatusOk);
  EXPECT_EQ(t->ops->vdb_op_read_locked(t, RowId{0, 7}, back, kRecordLength, 0), kOldStatusReadDeleted);
  // Describing: an index copies its descriptor with the counters cleared;
  // index 0 the table.
  uint8_t desc[40];
  EXPECT_EQ(t->ops->vdb_op_describe(t, 3, desc, 40, 0), kOldStatusDescribeIndex);
  EXPECT_EQ(t->ops->vdb_op_describe(t, 1, nullptr, 40, 0), kOldStatusNoOutput);
  ASSERT_EQ(t->ops->vdb_op_describe(t, 2, desc, 40, 0), kStatusOk);
  EXPECT_EQ(desc[kOldDescKind], 'Y');
  EXPECT_EQ(Bytes(desc + 23, desc + 39), Bytes(16, 0));
  EXPECT_EQ(desc[39], ' ');
  uint8_t info[410];
  ASSERT_EQ(t->ops->vdb_op_describe(t, 0, info, 410, 0), kStatusOk);
  EXPECT_EQ(get_be(info + kOldInfoRecords, 4), t->old_fields.live_records);
  EXPECT_EQ(info[kOldInfoMode], 'W');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info + kOldInfoPath), path.size()), path);
}

// A full table refuses an addition and keeps its indexes.
TEST_F(VdbOldIndex, AdditionToAFullTableIsRefused) {
  const Bytes specs = index_specs();
  test::NewTable made;
  ASSERT_EQ(table_file_create(made.t, "/full", 3, kRecordLength, specs.data(), static_cast<int32_t>(specs.size()), 2,
                              50, 3, 6, nullptr, 0, 0, 0),
            kStatusOk);
  RowId id{};
  for (int i = 0; i < 3; ++i) {
    const Bytes r = make_record("K0000" + std::to_string(i), "G001", 0);
    ASSERT_EQ(made.t->ops->vdb_op_add_record(made.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
  }
  const Bytes r = make_record("K00009", "G001", 0);
  EXPECT_EQ(made.t->ops->vdb_op_add_record(made.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kOldStatusTableFull);
  StatusCode end = 0;
  EXPECT_EQ(walk(made.t, 1, &end).size(), 3u);
  EXPECT_EQ(made.t->ops->vdb_op_close(made.t), kStatusOk);
}

// ---- Readers beside a writer ----------------------------------------------------------------

std::vector<std::string> g_messages;
void keep_message(uint32_t, const char* text, int length) {
  g_messages.emplace_back(text, static_cast<size_t>(length));
}
bool said(const char* start) {
  return std::any_of(g_messages.begin(), g_messages.end(),
                     [&](const std::string& m) { return m.rfind(start, 0) == 0; });
}

// The dirty-read check on, messages kept, the round wait restored.
struct ReaderBesideWriter {
  ReaderBesideWriter() {
    vdb_dirty_read_check = true;
    g_messages.clear();
    previous = set_message_output_hook(keep_message);
  }
  ~ReaderBesideWriter() {
    vdb_dirty_read_check = false;
    set_message_output_hook(previous);
    vdb_old_set_round_wait(nullptr);
  }
  MessageOutputFn previous = nullptr;
};

std::string key_text(uint32_t n) {
  char k[16];
  std::snprintf(k, sizeof k, "K%05u", n % 100000);
  return std::string(k, kKeyLength);
}

// A cursor stands at the end of a leaf while another handle fills that leaf
// with keys below the cursor's entry until it splits: the next step sees
// the chain changed, finds its entry again and goes on with the entry after
// it; when the writer also deleted that entry the step says so.
TEST_F(VdbOldIndex, ACursorWhoseLeafAnotherHandleSplitFindsItsEntryAgain) {
  struct Case {
    const char* what;
    char reader_mode;
    bool delete_saved;
    StatusCode want;
  };
  const Case cases[] = {
      {"writing reader, entry moved", 'W', false, kStatusOk},
      {"mode R reader, entry moved", 'R', false, kStatusOk},
      {"writing reader, entry deleted", 'W', true, kOldStatusSavedNotFound},
      {"mode R reader, entry deleted", 'R', true, kOldStatusSavedNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = sample("split", '6', 7, 150, 5);
    ReaderBesideWriter guard;
    OldFile reader, writer;
    ASSERT_EQ(reader.open(path, c.reader_mode), kStatusOk);
    ASSERT_EQ(writer.open(path, 'W'), kStatusOk);
    StatusCode end = 0;
    const std::vector<Entry> all = walk(reader.t, 1, &end);
    ASSERT_GT(all.size(), 40u);
    // Step to the last entry of a leaf in the middle of the index.
    ASSERT_EQ(vdb_old_index_first(reader.t, 1), kStatusOk);
    size_t at = 0;
    for (;; ++at) {
      RowId id{};
      ASSERT_EQ(vdb_old_read_next(reader.t, 0, nullptr, 0, 0, &id), kStatusOk);
      ASSERT_EQ(id.slot, all[at].record);
      if (at >= 20 && reader.t->leaf_pos == reader.t->leaf_last) break;
    }
    // Keys just below the cursor's entry, enough to split any leaf.
    std::set<std::string> used;
    for (const Entry& e : all) used.insert(e.key);
    const uint32_t saved = static_cast<uint32_t>(std::stoul(all[at].key.substr(1)));
    int added = 0;
    for (uint32_t n = saved - 1; added < 60 && n > 0; --n) {
      if (used.count(key_text(n)) != 0) continue;
      const Bytes r = make_record(key_text(n), "G000", n);
      RowId id{};
      ASSERT_EQ(writer.t->ops->vdb_op_add_record(writer.t, ByteSpan{r.data(), kRecordLength}, 0, &id), kStatusOk);
      ++added;
    }
    ASSERT_EQ(added, 60);
    if (c.delete_saved) {
      ASSERT_EQ(vdb_old_delete_record(writer.t, RowId{0, all[at].record}, 0, 0), kStatusOk);
    }
    RowId id{};
    EXPECT_EQ(vdb_old_read_next(reader.t, 0, nullptr, 0, 0, &id), c.want);
    EXPECT_TRUE(said("VISAM dirty sequential read failed in"));
    if (c.want == kStatusOk) {
      EXPECT_EQ(id.slot, all[at + 1].record);
      // The rest of the index follows in order.
      for (size_t i = at + 2; i < all.size(); ++i) {
        ASSERT_EQ(vdb_old_read_next(reader.t, 0, nullptr, 0, 0, &id), kStatusOk);
        EXPECT_EQ(id.slot, all[i].record);
      }
      EXPECT_EQ(vdb_old_read_next(reader.t, 0, nullptr, 0, 0, &id), kOldStatusIndexEndUp);
    }
  }
}

// A mode 'R' reader that finds a rebuild at work (index-change seconds
// 0xFFFFFFFF, the header lock held by the rebuilding handle) waits in rounds,
// at most 60, before it reads an index block: it searches once the rebuild is
// done, and uses no index of one that is still at work after its rounds. A
// reader whose search fails while another process has just changed the
// index waits in rounds too, at most 60 in all, and searches again; an old
// change is not waited for.
int g_rounds = 0;
int g_mend_at = 0;  // the round after which the file is whole again (0: never)
std::string g_file;
Bytes g_whole;
VdbTable* g_rebuilder = nullptr;  // holds the header lock while its rebuild runs
void count_round() {
  ++g_rounds;
  if (g_rounds != g_mend_at) return;
  test::put_file(g_file, g_whole);
  if (g_rebuilder != nullptr) vdb_old_end_update(g_rebuilder, kStatusOk);
}

TEST_F(VdbOldIndex, AModeRReaderWaitsOutARebuildInRoundsAndSearchesAgain) {
  const std::string path = sample("rounds", '6', 3, 120, 5);
  g_file = host("rounds");
  const Bytes good = test::file_bytes(g_file);
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  struct Case {
    const char* what;
    uint32_t stamp;
    int mend_at;
    int rounds;
    bool retried;  // the warning printed
    StatusCode want;
  };
  const Case cases[] = {
      {"rebuild ends after 3 rounds", 0xFFFFFFFFu, 3, 3, false, kStatusOk},
      {"rebuild never ends", 0xFFFFFFFFu, 0, 60, false, kOldStatusRebuildLeft},
      {"recent change mended after 2 rounds", now, 2, 2, true, kStatusOk},
      {"recent change that stays damaged", now, 0, 60, true, kOldStatusIndexDamaged},
      {"old change", now - 100, 0, 0, false, kOldStatusIndexDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderBesideWriter guard;
    // The whole file carries a recent stamp of another process; the damaged
    // one the case's stamp and a root outside the index area.
    g_whole = good;
    put_be(&g_whole[kOldStampTag], vdb_process_tag() + 1, 2);
    put_be(&g_whole[kOldStampSeconds], static_cast<uint32_t>(std::time(nullptr)), 4);
    Bytes bad = g_whole;
    put_be(&bad[kOldStampSeconds], c.stamp, 4);
    put_be(&bad[kOldDescriptors + kOld6DescRoot], 0xFFFFFF, 3);
    test::put_file(g_file, bad);
    g_rounds = 0;
    g_mend_at = c.mend_at;
    vdb_old_set_round_wait(count_round);
    OldFile rebuilder;
    if (c.stamp == 0xFFFFFFFFu) {
      ASSERT_EQ(rebuilder.open(path, 'W'), kStatusOk);
      ASSERT_EQ(vdb_old_load_header(rebuilder.t, 1, 0), kStatusOk);
      g_rebuilder = rebuilder.t;
    }
    OldFile f;
    ASSERT_EQ(f.open(path, 'R'), kStatusOk);
    const uint8_t* d = good.data() + kOldDescriptors;
    const uint32_t first = get_be(d + kOld6DescFirstLeaf, 3);
    const Bytes key(good.begin() + static_cast<long>(block_at(first) + kOld6LeafEntries),
                    good.begin() + static_cast<long>(block_at(first) + kOld6LeafEntries + kKeyLength));
    RowId id{};
    EXPECT_EQ(f.t->ops->vdb_op_find_key(f.t, 1, key.data(), kKeyLength, 0, &id), c.want);
    EXPECT_EQ(g_rounds, c.rounds);
    EXPECT_EQ(said("VISAM dirty read failed with"), c.retried);
    g_rebuilder = nullptr;
  }
}

}  // namespace
}  // namespace vorn
