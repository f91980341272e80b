// Record changes of type-7 tables through the operation slots, with their
// indexes: a random run of adds, updates and deletes against a model on a
// table with a unique and a duplicate-key index (the RowId as last key
// part), checked through both indexes and across a reopen; refused changes
// leaving the file byte for byte as it was; two processes changing rows of
// one table; readers in other processes beside a writer that splits and
// merges; positioning by prefix, between two keys and exclusively.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_position.h"
#include "storage/t7/vdb7_record.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_maint.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// Record: 0 live marker, 1-4 unique key, 5-6 group (equal among many rows),
// 7-31 payload. The group index carries the RowId as its second part.
constexpr int32_t kLength = 32;
constexpr uint32_t kKeyAt = 1, kGroupAt = 5;

Bytes record(uint32_t key, uint32_t group, uint32_t payload) {
  Bytes r(kLength, 0);
  put_be(&r[kKeyAt], key, 4);
  put_be(&r[kGroupAt], group, 2);
  for (uint32_t i = 7; i < kLength; ++i) r[i] = static_cast<uint8_t>(payload * 7 + i);
  return r;
}
ByteSpan span(const Bytes& r) { return ByteSpan{r.data(), static_cast<int32_t>(r.size())}; }

// One index specification: kind 'N' and the given (position, length) parts.
void add_spec(Bytes& specs, std::initializer_list<std::pair<uint32_t, uint32_t>> parts) {
  Bytes s(kV7SpecSize, 0);
  s[0] = kV7SpecUnique;
  uint32_t k = 0;
  for (const auto& [pos, len] : parts) {
    put_be(&s[1 + 4 * k], pos, 2);
    s[1 + 4 * k + 2] = static_cast<uint8_t>(len);
    ++k;
  }
  specs.insert(specs.end(), s.begin(), s.end());
}

uint32_t test_seed(uint32_t fallback) {
  uint32_t seed = fallback;
  if (const char* s = std::getenv("VORN_TEST_SEED")) seed = static_cast<uint32_t>(std::stoul(s));
  std::printf("seed %u (set VORN_TEST_SEED to repeat)\n", seed);
  return seed;
}

// Creates /c.vdb with the unique index and the group index in the given
// order (unique_first), auto-extending, and closes it.
void create_table(bool unique_first, int32_t rows = 200) {
  Bytes specs;
  const auto unique = [&] { add_spec(specs, {{kKeyAt + 1, 4}}); };
  // The group's second part is made a RowId part below (a position beyond
  // the record); the creation only accepts parts inside it.
  const auto group = [&] { add_spec(specs, {{kGroupAt + 1, 2}, {8, 6}}); };
  if (unique_first) {
    unique();
    group();
  } else {
    group();
    unique();
  }
  test::NewTable n;
  ASSERT_EQ(table_file_create_t7(n.t, "/c.vdb", rows, kLength, specs.data(), static_cast<int32_t>(specs.size()), 8, 100,
                                 5, 7, nullptr, 0, 0),
            kStatusOk);
  uint8_t* d = vdb7_index_desc(n.t, unique_first ? 1 : 0);
  put_be(d + kV7DescKeyParts + kV7KeyPartSize, kLength + 1, 2);
  n.t->header[kV7AutoExtend] = 0x40 | 4;
  ASSERT_EQ(vdb7_write_header(n.t, true), kStatusOk);
  ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
}

// The handles take part in the record-lock list, as those of a database
// with its catalogue open do: "locked by this handle" is then checked.
bool catalogue_open(const VdbTable*) { return true; }

struct Handle {
  VdbTable* t = nullptr;
  StatusCode open(const char* path = "/c.vdb") {
    vdb_lock_set_participation(catalogue_open);
    const StatusCode s = vdb_table_new(nullptr, &t);
    return s != kStatusOk ? s : vdb_table_open(t, 'W', path, 7, 0, 0);
  }
  void close() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    t = nullptr;
  }
  ~Handle() {
    close();
    vdb_lock_set_participation(nullptr);
  }
  StatusCode add(const Bytes& r, RowId* id) { return t->ops->vdb_op_add_record(t, span(r), 0, id); }
  StatusCode update(RowId id, const Bytes& r) {
    Bytes buf(kLength);
    StatusCode s = t->ops->vdb_op_read_locked(t, id, buf.data(), kLength, 0);
    if (s != kStatusOk) return s;
    s = t->ops->vdb_op_update_record(t, id, span(r), 0);
    if (s != kStatusOk) t->ops->vdb_op_unlock_record(t, id);
    return s;
  }
  StatusCode remove(RowId id) {
    Bytes buf(kLength);
    const StatusCode s = t->ops->vdb_op_read_locked(t, id, buf.data(), kLength, 0);
    return s != kStatusOk ? s : t->ops->vdb_op_delete_record(t, id, 1, 0);
  }
};

struct Row {
  RowId id;
  Bytes bytes;
};
using Model = std::map<uint32_t, Row>;  // by unique key

// The table read through both indexes equals the model: every key found
// with its RowId and bytes, each index walked in order holding exactly the
// model's entries, the header's row count the model's size.
void expect_matches(VdbTable* t, const Model& model, int32_t unique_index, int32_t group_index) {
  ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
  EXPECT_EQ(get_be(t->header + kV7RowCount, 4), model.size());
  Bytes buf(kLength);
  for (const auto& [key, row] : model) {
    uint8_t k[4];
    put_be(k, key, 4);
    RowId id{};
    ASSERT_EQ(t->ops->vdb_op_find_key(t, unique_index, k, 4, 0, &id), kStatusOk) << key;
    ASSERT_TRUE(id.page == row.id.page && id.slot == row.id.slot) << key;
    ASSERT_EQ(vdb7_read_row(t, id, buf.data(), kLength), kStatusOk);
    ASSERT_EQ(buf, row.bytes) << key;
  }
  // The unique index in key order.
  ASSERT_EQ(t->ops->vdb_op_index_first(t, unique_index), kStatusOk);
  auto it = model.begin();
  uint8_t kb[16];
  RowId id{};
  StatusCode s;
  while ((s = t->ops->vdb_op_read_next(t, 0, kb, sizeof kb, 0, &id)) == kStatusOk) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(get_be(kb, 4), it->first);
    ASSERT_TRUE(id.page == it->second.id.page && id.slot == it->second.id.slot);
    ++it;
  }
  EXPECT_EQ(s, kV7StatusEndAscending);
  EXPECT_EQ(it, model.end());
  // The group index: (group, RowId) of every row, in order.
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> want;
  for (const auto& [key, row] : model) want.emplace(get_be(&row.bytes[kGroupAt], 2), row.id.page, row.id.slot);
  ASSERT_EQ(t->ops->vdb_op_index_first(t, group_index), kStatusOk);
  auto w = want.begin();
  while ((s = t->ops->vdb_op_read_next(t, 0, kb, sizeof kb, 0, &id)) == kStatusOk) {
    ASSERT_NE(w, want.end());
    ASSERT_EQ(std::make_tuple(static_cast<uint32_t>(get_be(kb, 2)), get_be(kb + 2, 4), get_be(kb + 6, 2)), *w);
    ASSERT_TRUE(id.page == std::get<1>(*w) && id.slot == std::get<2>(*w));
    ++w;
  }
  EXPECT_EQ(s, kV7StatusEndAscending);
  EXPECT_EQ(w, want.end());
}

// Random adds (some on a key present: refused), updates (some to a key
// present: refused, the row unchanged) and deletes, against the model.
void random_changes(Handle& h, Model& model, std::mt19937& rng, int steps, uint32_t grow_to) {
  const uint32_t key_space = grow_to * 4;
  for (int step = 0; step < steps; ++step) {
    const uint32_t op = model.size() < grow_to ? rng() % 8 : rng() % 3;
    const uint32_t key = rng() % key_space;
    if (op >= 2 || model.empty()) {
      const Bytes r = record(key, rng() % 40, rng());
      RowId id{};
      const StatusCode s = h.add(r, &id);
      if (model.count(key) != 0) {
        ASSERT_EQ(s, kV7StatusDuplicateKey) << key;
      } else {
        ASSERT_EQ(s, kStatusOk) << key;
        model[key] = Row{id, r};
      }
      continue;
    }
    auto it = model.lower_bound(key);
    if (it == model.end()) it = model.begin();
    const RowId id = it->second.id;
    if (op == 1) {
      const uint32_t new_key = rng() % 2 == 0 ? it->first : rng() % key_space;
      Bytes r = record(new_key, rng() % 40, rng());
      const StatusCode s = h.update(id, r);
      if (new_key != it->first && model.count(new_key) != 0) {
        ASSERT_EQ(s, kV7StatusDuplicateKey);
        continue;
      }
      ASSERT_EQ(s, kStatusOk);
      model.erase(it);
      model[new_key] = Row{id, r};
    } else {
      ASSERT_EQ(h.remove(id), kStatusOk);
      model.erase(it);
    }
  }
}

// ---- A run against a model ------------------------------------------------------------------------

void model_run(uint32_t rows, int changes) {
  test::TempDir root{true};
  create_table(true);
  const uint32_t seed = test_seed(20261213);
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  Model model;
  {
    Handle h;
    ASSERT_EQ(h.open(), kStatusOk);
    // Grow to the size, then change it in place.
    while (model.size() < rows) {
      random_changes(h, model, rng, static_cast<int>(rows - model.size()), rows);
      if (testing::Test::HasFatalFailure()) return;
    }
    random_changes(h, model, rng, changes, rows);
    if (testing::Test::HasFatalFailure()) return;
    expect_matches(h.t, model, 1, 2);
  }
  Handle h;
  ASSERT_EQ(h.open(), kStatusOk);
  expect_matches(h.t, model, 1, 2);
  random_changes(h, model, rng, changes / 4, rows);
  if (testing::Test::HasFatalFailure()) return;
  expect_matches(h.t, model, 1, 2);
}

TEST(Vdb7Change, RandomChangesKeepBothIndexesEqualToAModel) { model_run(3000, 3000); }

// A handle for one operation reads with pread what a mapped handle reads
// through its mapping, in either mode: every key at its row with its bytes,
// both indexes whole, every live record in physical order and their count;
// it never maps the file, also after a close and an open again.
TEST(Vdb7Change, AHandleForOneOperationReadsWhatAMappedHandleReads) {
  test::TempDir root{true};
  create_table(true);
  std::mt19937 rng(test_seed(5252));
  Model model;
  {
    Handle h;
    ASSERT_EQ(h.open(), kStatusOk);
    random_changes(h, model, rng, 1500, 800);  // adds, updates and deletions
    if (testing::Test::HasFatalFailure()) return;
  }
  std::set<std::pair<uint64_t, Bytes>> want;
  for (const auto& [key, row] : model) want.emplace(uint64_t{row.id.page} << 16 | row.id.slot, row.bytes);
  for (const bool once : {false, true}) {
    for (const char mode : {'R', 'W'}) {
      SCOPED_TRACE(std::string("mode ") + mode + (once ? ", one operation" : ", mapped"));
      VdbTable* t = nullptr;
      ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
      if (once) vdb_table_read_once(t);
      for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(vdb_table_open(t, mode, "/c.vdb", 7, 0, 0), kStatusOk);
        expect_matches(t, model, 1, 2);
        t->read_length = static_cast<int16_t>(t->record_length);
        Bytes rec(kLength);
        RowId id{};
        std::set<std::pair<uint64_t, Bytes>> seen;
        StatusCode s = vdb7_read_sequential(t, 1, rec.data(), &id);
        for (; s == kStatusOk; s = vdb7_read_sequential(t, 0, rec.data(), &id))
          seen.emplace(uint64_t{id.page} << 16 | id.slot, rec);
        EXPECT_EQ(s, kV7StatusSequentialEnd);
        EXPECT_TRUE(seen == want);
        uint64_t count = 0;
        ASSERT_EQ(vdb7_read_sequential(t, 1, rec.data(), &id), kStatusOk);
        vdb_sequential_count(t, &count);
        EXPECT_EQ(count + 1, model.size());
        EXPECT_EQ(t->map_view == nullptr, once);
        EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
      }
      vdb_table_free(t);
    }
  }
}

// 100,000 rows; the sanitizer build, whose page reads cost several times
// more, makes fewer changes after the growth to stay well under a minute.
TEST(LongVdb7Change, HundredThousandRowsKeepBothIndexesEqualToAModelAcrossAReopen) {
#if defined(__SANITIZE_ADDRESS__)
  model_run(100000, 6000);
#else
  model_run(100000, 30000);
#endif
}

// ---- Refused changes ------------------------------------------------------------------------------

// An add or an update whose key is already in the unique index, checked
// after the group index took its key: the file is byte for byte as before.
TEST(Vdb7Change, DuplicateKeyLeavesTheFileAsItWas) {
  test::TempDir root{true};
  create_table(false);
  Handle h;
  ASSERT_EQ(h.open(), kStatusOk);
  std::vector<RowId> ids;
  for (uint32_t k = 0; k < 20; ++k) {
    RowId id{};
    ASSERT_EQ(h.add(record(k * 10, k % 3, k), &id), kStatusOk);
    ids.push_back(id);
  }
  ASSERT_EQ(h.remove(ids[4]), kStatusOk);  // a free slot in the chain
  const std::string path = root.file("c.vdb");
  const Bytes before = test::file_bytes(path);
  RowId id{};
  EXPECT_EQ(h.add(record(50, 1, 99), &id), kV7StatusDuplicateKey);
  EXPECT_EQ(test::file_bytes(path), before);
  EXPECT_EQ(h.update(ids[2], record(70, 2, 98)), kV7StatusDuplicateKey);
  EXPECT_EQ(test::file_bytes(path), before);
  Model model;
  for (uint32_t k = 0; k < 20; ++k) {
    if (k == 4) continue;
    model[k * 10] = Row{ids[k], record(k * 10, k % 3, k)};
  }
  expect_matches(h.t, model, 2, 1);
}

// Updating or deleting a record needs its lock; a deleted record cannot be
// read with a lock.
TEST(Vdb7Change, ChangesNeedTheRecordLock) {
  test::TempDir root{true};
  create_table(true);
  Handle h;
  ASSERT_EQ(h.open(), kStatusOk);
  RowId id{}, other{};
  ASSERT_EQ(h.add(record(1, 1, 1), &id), kStatusOk);
  ASSERT_EQ(h.add(record(3, 1, 1), &other), kStatusOk);  // keeps the page in use
  EXPECT_EQ(h.t->ops->vdb_op_update_record(h.t, id, span(record(2, 1, 1)), 0), kV7StatusUpdateNotLocked);
  EXPECT_EQ(h.t->ops->vdb_op_delete_record(h.t, id, 1, 0), kV7StatusDeleteNotLocked);
  ASSERT_EQ(h.remove(id), kStatusOk);
  Bytes buf(kLength);
  EXPECT_EQ(h.t->ops->vdb_op_read_locked(h.t, id, buf.data(), kLength, 0), kV7StatusLockedDeleted);
}

// ---- Two processes ---------------------------------------------------------------------------------

// Opens the table, updates the row at args[1]/args[2] and tries the row at
// args[3]/args[4], which the parent holds locked. 0 when everything went as
// expected; else the step that did not.
VORN_TEST_CHILD(t7_update_other_row) {
  Handle h;
  if (h.open() != kStatusOk) return 10;
  const RowId mine{static_cast<uint32_t>(std::stoul(args[1])), static_cast<uint32_t>(std::stoul(args[2]))};
  const RowId theirs{static_cast<uint32_t>(std::stoul(args[3])), static_cast<uint32_t>(std::stoul(args[4]))};
  if (h.update(mine, record(1002, 7, 2)) != kStatusOk) return 11;
  Bytes buf(kLength);
  if (h.t->ops->vdb_op_read_locked(h.t, theirs, buf.data(), kLength, 0) != kLockStatusRecord7) return 12;
  if (h.t->ops->vdb_op_update_record(h.t, theirs, span(record(1001, 7, 3)), 0) != kV7StatusUpdateNotLocked) return 13;
  return 0;
}

TEST(Vdb7Change, TwoProcessesUpdateDifferentRowsAndTheSameRowIsRefused) {
  test::TempDir root{true};
  create_table(true);
  Handle h;
  ASSERT_EQ(h.open(), kStatusOk);
  RowId a{}, b{};
  ASSERT_EQ(h.add(record(1, 1, 1), &a), kStatusOk);
  ASSERT_EQ(h.add(record(2, 1, 1), &b), kStatusOk);
  Bytes buf(kLength);
  ASSERT_EQ(h.t->ops->vdb_op_read_locked(h.t, a, buf.data(), kLength, 0), kStatusOk);
  auto child = test::spawn_child("t7_update_other_row", {"x", std::to_string(b.page), std::to_string(b.slot),
                                                         std::to_string(a.page), std::to_string(a.slot)});
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(h.t->ops->vdb_op_update_record(h.t, a, span(record(1001, 1, 4)), 0), kStatusOk);
  Model model;
  model[1001] = Row{a, record(1001, 1, 4)};
  model[1002] = Row{b, record(1002, 7, 2)};
  expect_matches(h.t, model, 1, 2);
}

// A descending walk holds a copy of its leaf. When the leaf before it splits
// meanwhile (another handle adds keys there), the upper half of that leaf
// moves to a new leaf between the two: the walk still yields every key
// once, in order, the moved ones included.
TEST(Vdb7Change, ADescendingWalkPassesOverNoKeyOfTheLeafBeforeItSplitMeanwhile) {
  test::TempDir root{true};
  create_table(true);
  Handle writer, reader;
  ASSERT_EQ(writer.open(), kStatusOk);
  Vdb7Tree tr{};
  ASSERT_EQ(vdb7_tree_of(writer.t, 0, &tr), kStatusOk);  // the unique index
  const uint32_t steady = 2 * tr.leaf_cap;                // keys 0, 4, 8, ...: at least two leaves
  for (uint32_t key = 0; key < 4 * steady; key += 4) {
    RowId id{};
    ASSERT_EQ(writer.add(record(key, key % 40, key), &id), kStatusOk);
  }
  ASSERT_EQ(reader.open(), kStatusOk);
  ASSERT_EQ(reader.t->ops->vdb_op_index_first(reader.t, -1), kStatusOk);
  uint8_t kb[8];
  ASSERT_EQ(reader.t->ops->vdb_op_read_next(reader.t, 0, kb, sizeof kb, 0, nullptr), kStatusOk);
  std::vector<uint32_t> seen{get_be(kb, 4)};
  // A leaf holds at least half its capacity of steady keys, with three free
  // keys after each: a leaf's capacity of keys just below the last leaf's
  // first one all go into the leaf before it, and split it.
  const uint32_t last_first = get_be(reader.t->leaf_image + kV7LeafEntries, 4);
  ASSERT_GT(last_first, 2 * tr.leaf_cap);
  for (uint32_t n = 0, key = last_first - 1; n < tr.leaf_cap; --key) {
    if (key % 4 == 0) continue;
    RowId id{};
    ASSERT_EQ(writer.add(record(key, key % 40, key), &id), kStatusOk);
    ++n;
  }
  StatusCode s;
  while ((s = reader.t->ops->vdb_op_read_next(reader.t, 0, kb, sizeof kb, 0, nullptr)) == kStatusOk)
    if (get_be(kb, 4) % 4 == 0) seen.push_back(get_be(kb, 4));
  EXPECT_EQ(s, kV7StatusEndDescending);
  std::vector<uint32_t> want;
  for (uint32_t key = 4 * steady; key >= 4; key -= 4) want.push_back(key - 4);
  EXPECT_EQ(seen, want);
}

// ---- Readers beside a writer -------------------------------------------------------------------------

// Even keys below 2 * kSteady are in the table throughout; the writer adds
// and deletes odd keys around them, splitting leaves and nodes, freeing
// leaves and merging nodes, and adds kWriterDone when it has finished.
constexpr uint32_t kSteady = 400;
constexpr uint32_t kWriterDone = 0x7FFFFFFF;

// Creates the table, opens h on it and adds the steady keys.
void open_with_steady_keys(Handle& h) {
  create_table(true);
  ASSERT_EQ(h.open(), kStatusOk);
  for (uint32_t key = 0; key < 2 * kSteady; key += 2) {
    RowId id{};
    ASSERT_EQ(h.add(record(key, key % 40, key), &id), kStatusOk);
  }
}

// A reader in mode `mode`: looks every steady key up and walks the unique
// index both ways, over and over, until the writer is done; after its first
// round it writes "ready" into the file `ready` (host path) when one is
// given. It reads the file as `way` says: "mapping", "channel" (every
// mapping of the file refused, so the reader reads through its channel) or
// "once" (a handle for one operation, which reads with pread). 0 when every steady key was found each
// time and nothing but the index's ends came back; else 1, with the
// failure's status (or the step that went wrong: 2 a steady key not found, 3
// one missed or out of order in a walk, 4 a walk short of them, 5 the file's
// mapping never grew though `grown` asked for it, 6 the file was mapped
// though refused or read once) on the standard error.
int read_beside_writer(const std::string& mode, const std::string& ready, bool grown, const std::string& way) {
  const bool through_channel = way != "mapping";
  std::optional<test::FaultInjection> refused;
  if (way == "channel") refused.emplace(test::FaultCall::kMmap, 1, ENOMEM, 1000000);
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return 1;
  if (way == "once") vdb_table_read_once(t);
  StatusCode s = vdb_table_open(t, mode[0], "/c.vdb", 7, 0, 0);
  uint64_t first_mapping = 0;
  const auto finish = [&](StatusCode r) {
    if (r == kStatusOk && grown && !through_channel && t->map_length <= first_mapping) r = 5;
    if (r == kStatusOk && through_channel && t->map_view != nullptr) r = 6;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    if (r != kStatusOk) std::fprintf(stderr, "reader in mode %s: 0x%08X\n", mode.c_str(), static_cast<unsigned>(r));
    return r == kStatusOk ? 0 : 1;
  };
  if (s != kStatusOk) return finish(s);
  for (int round = 0;; ++round) {
    if (round == 1) {
      first_mapping = t->map_length;
      if (!ready.empty()) test::put_file(ready, Bytes{'r', 'e', 'a', 'd', 'y'});
    }
    uint8_t k[4];
    RowId id{};
    put_be(k, kWriterDone, 4);
    const StatusCode done = t->ops->vdb_op_find_key(t, 1, k, 4, 0, &id);
    if (done != kStatusOk && done != kV7StatusKeyNotFound) return finish(done);
    for (uint32_t key = 0; key < 2 * kSteady; key += 2) {
      put_be(k, key, 4);
      s = t->ops->vdb_op_find_key(t, 1, k, 4, 0, &id);
      if (s != kStatusOk) return finish(s == kV7StatusKeyNotFound ? 2 : s);
    }
    for (const int32_t index : {1, -1}) {
      const bool down = index < 0;
      if ((s = t->ops->vdb_op_index_first(t, index)) != kStatusOk) return finish(s);
      uint32_t want = down ? 2 * kSteady - 2 : 0, seen = 0;
      uint8_t kb[8];
      while ((s = t->ops->vdb_op_read_next(t, 0, kb, sizeof kb, 0, nullptr)) == kStatusOk) {
        const uint32_t key = get_be(kb, 4);
        if (key % 2 != 0 || key >= 2 * kSteady) continue;
        if (key != want) return finish(3);  // a steady key missed or out of order
        ++seen;
        want = down ? want - 2 : want + 2;
      }
      if (s != (down ? kV7StatusEndDescending : kV7StatusEndAscending)) return finish(s);
      if (seen != kSteady) return finish(4);
    }
    if (done == kStatusOk) return finish(kStatusOk);
  }
}

// The reader of read_beside_writer in mode args[0], reading the file as
// args[1] says.
VORN_TEST_CHILD(t7_reader_beside_writer) { return read_beside_writer(args.at(0), "", false, args.at(1)); }

// The reader of read_beside_writer in mode args[0], reading the file as
// args[2] says, writing "ready" into args[1] after its first round and, when
// mapped, checking that its mapping grew.
VORN_TEST_CHILD(t7_reader_beside_growth) { return read_beside_writer(args.at(0), args.at(1), true, args.at(2)); }

// The writer adds and deletes odd keys around the steady ones while three
// readers (two that may lock, one in mode 'R') look them up and walk them,
// reading the file as `way` says: "mapping" or "channel" (every mapping
// refused).
void readers_beside_splits_and_merges(const char* way) {
  test::TempDir root{true};
  Handle h;
  ASSERT_NO_FATAL_FAILURE(open_with_steady_keys(h));
  std::vector<test::Child> readers;
  for (const char* mode : {"W", "R", "W"}) readers.push_back(test::spawn_child("t7_reader_beside_writer", {mode, way}));
  std::mt19937 rng(test_seed(5150));
  for (int round = 0; round < 12; ++round) {
    // A crowd of odd keys in and out again: splits, then freed leaves and
    // merged nodes.
    std::vector<std::pair<uint32_t, RowId>> added;
    for (int n = 0; n < 500; ++n) {
      const uint32_t key = 2 * (rng() % (kSteady + 20)) + 1;
      RowId id{};
      const StatusCode s = h.add(record(key, key % 40, key), &id);
      ASSERT_TRUE(s == kStatusOk || s == kV7StatusDuplicateKey) << s;
      if (s == kStatusOk) added.emplace_back(key, id);
    }
    std::shuffle(added.begin(), added.end(), rng);
    for (const auto& a : added) ASSERT_EQ(h.remove(a.second), kStatusOk);
  }
  RowId id{};
  ASSERT_EQ(h.add(record(kWriterDone, 0, 0), &id), kStatusOk);
  for (test::Child& c : readers) EXPECT_EQ(c.wait(), 0);
}

// A writer's write of a page is no atomic step for a reader, through the
// file's mapping or through its channel: a read that overlapped one must
// not count.
TEST(LongVdb7Change, ReadersInOtherProcessesFindEverySteadyRowWhileAWriterSplitsAndMerges) {
  for (const char* way : {"mapping", "channel", "once"}) {
    SCOPED_TRACE(way);
    readers_beside_splits_and_merges(way);
  }
}

// A reader in mode args[0] that reads the file as args[1] says ("mapping",
// "channel": every mapping refused, or "once": a handle for one operation):
// once open it writes "ready" into the
// file args[3] (host path), waits for the file args[3].go and then looks key
// args[2] up once: 0 when found, 2 when not, 1 on any other failure.
VORN_TEST_CHILD(t7_lookup_once) {
  std::optional<test::FaultInjection> refused;
  if (args.at(1) == "channel") refused.emplace(test::FaultCall::kMmap, 1, ENOMEM, 1000000);
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return 1;
  if (args.at(1) == "once") vdb_table_read_once(t);
  const auto look_up = [&] {
    StatusCode s = vdb_table_open(t, args.at(0)[0], "/c.vdb", 7, 0, 0);
    if (s != kStatusOk) return s;
    test::put_file(args.at(3), Bytes{'r', 'e', 'a', 'd', 'y'});
    if (!test::wait_until([&] { return !test::read_file(args.at(3) + ".go").empty(); }, std::chrono::seconds(60)))
      return kV7StatusNodeRead;
    uint8_t k[4];
    put_be(k, static_cast<uint32_t>(std::stoul(args.at(2))), 4);
    RowId id{};
    return t->ops->vdb_op_find_key(t, 1, k, 4, 0, &id);
  };
  const StatusCode s = look_up();
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  return s == kStatusOk ? 0 : s == kV7StatusKeyNotFound ? 2 : 1;
}

// A writer holds the header lock while the leaf of a key reads as a write
// that has not finished leaves it (here: emptied), then puts it back and lets
// go, within the pauses of a reader in mode 'R'. A reader that reads the
// leaf meanwhile must not take that read as the file's: one that may lock
// waits for the lock, one in mode 'R' tries again after pauses; both find
// the key once the writer is done.
TEST(Vdb7Change, AReadMadeWhileTheHeaderLockIsHeldIsNotTakenAsTheFiles) {
  for (const char* way : {"mapping", "channel", "once"}) {
    for (const char* mode : {"R", "W"}) {
      SCOPED_TRACE(std::string(way) + " " + mode);
      test::TempDir root{true};
      Handle h;
      ASSERT_NO_FATAL_FAILURE(open_with_steady_keys(h));
      constexpr uint32_t kKey = 2 * kSteady / 2;
      const std::string ready = root.file(std::string("ready.") + way + mode);
      test::Child reader = test::spawn_child("t7_lookup_once", {mode, way, std::to_string(kKey), ready});
      ASSERT_TRUE(test::wait_until([&] { return !test::read_file(ready).empty(); }, std::chrono::seconds(60)));
      uint8_t k[4];
      put_be(k, kKey, 4);
      ASSERT_EQ(vdb7_load_header(h.t, 1, 0), kStatusOk);
      Bytes page(h.t->page_size);
      RowId found{};
      ASSERT_EQ(vdb7_tree_search(h.t, k, 0, page.data(), kV7DescendExact, nullptr, &found, 0), kStatusOk);
      const uint32_t leaf = vdb7_path()[vdb7_path_depth()].page;
      ASSERT_EQ(vdb7_read_page(h.t, leaf, page.data()), kStatusOk);
      Bytes torn = page;
      put_be(&torn[kV7TreeCount], 0, 2);
      ASSERT_EQ(vdb7_write_page(h.t, leaf, torn.data()), kStatusOk);
      test::put_file(ready + ".go", Bytes{'g', 'o'});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader meets the emptied leaf
      ASSERT_EQ(vdb7_write_page(h.t, leaf, page.data()), kStatusOk);
      ASSERT_EQ(vdb7_unlock_header(h.t), kStatusOk);
      EXPECT_EQ(reader.wait(), 0);
    }
  }
}

// A lookup through a shared handle proves its reads made without the header
// lock by the file's shared lock word while nobody takes the lock: it asks
// the kernel nothing. While a handle holds the lock (here one of this
// process) the word cannot tell, and the lookup asks the kernel instead.
TEST(Vdb7Change, ALookupAsksTheKernelAboutTheHeaderLockOnlyWhileTheLockIsHeld) {
  test::TempDir root{true};
  Handle h;
  ASSERT_NO_FATAL_FAILURE(open_with_steady_keys(h));
  Handle reader;
  ASSERT_EQ(reader.open(), kStatusOk);
  const auto look_up_all = [&] {
    for (uint32_t key = 0; key < 2 * kSteady; key += 2) {
      uint8_t k[4];
      put_be(k, key, 4);
      RowId id{};
      ASSERT_EQ(reader.t->ops->vdb_op_find_key(reader.t, 1, k, 4, 0, &id), kStatusOk) << key;
    }
  };
  ASSERT_NO_FATAL_FAILURE(look_up_all());  // the file's lock state and word are set up
  struct Case {
    const char* what;
    bool held;
    bool kernel_asked;
  } cases[] = {{"no holder", false, false}, {"the header lock held", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.held) {
      ASSERT_EQ(vdb7_load_header(h.t, 1, 0), kStatusOk);
    }
    test::FaultInjection lock_calls(test::FaultCall::kLock, 1000000, EAGAIN);
    ASSERT_NO_FATAL_FAILURE(look_up_all());
    EXPECT_EQ(lock_calls.calls() > 0, c.kernel_asked);
    if (c.held) {
      ASSERT_EQ(vdb7_unlock_header(h.t), kStatusOk);
    }
  }
}

// The writer adds rows until the file has grown to several times its size
// when the readers first mapped it: each mapped reader remaps the file as its
// reads reach past the old end, a reader for one operation reads the new
// pages with pread, and each keeps finding every steady key throughout, the
// keys in the pages added included.
TEST(LongVdb7Change, ReadersInOtherProcessesFindEveryKeyWhileTheWriterGrowsTheFilePastTheirMapping) {
  test::TempDir root{true};
  Handle h;
  ASSERT_NO_FATAL_FAILURE(open_with_steady_keys(h));
  const auto file_size = [&] { return std::filesystem::file_size(root.file("c.vdb")); };
  const uintmax_t mapped = file_size();
  std::vector<test::Child> readers;
  std::vector<std::string> flags;
  for (const auto& [mode, way] : {std::pair{"R", "mapping"}, {"W", "mapping"}, {"R", "once"}}) {
    flags.push_back(root.file(std::string("ready.") + mode + way));
    readers.push_back(test::spawn_child("t7_reader_beside_growth", {mode, flags.back(), way}));
  }
  for (const std::string& f : flags)
    ASSERT_TRUE(test::wait_until([&] { return !test::read_file(f).empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(file_size(), mapped);  // the readers' mappings cover the whole file
  for (uint32_t key = 1; file_size() < 4 * mapped; key += 2) {
    RowId id{};
    ASSERT_EQ(h.add(record(key, key % 40, key), &id), kStatusOk);
  }
  RowId id{};
  ASSERT_EQ(h.add(record(kWriterDone, 0, 0), &id), kStatusOk);
  for (test::Child& c : readers) EXPECT_EQ(c.wait(), 0);
}

// ---- Positioning ----------------------------------------------------------------------------------

class Vdb7Position : public ::testing::Test {
 protected:
  void SetUp() override {
    create_table(true);
    ASSERT_EQ(h.open(), kStatusOk);
    for (uint32_t k : keys) {
      RowId id{};
      ASSERT_EQ(h.add(record(k, 0, k), &id), kStatusOk);
    }
  }
  // The keys the cursor yields until its end.
  std::vector<uint32_t> scan(StatusCode end) {
    std::vector<uint32_t> out;
    uint8_t kb[8];
    StatusCode s;
    while ((s = h.t->ops->vdb_op_read_next(h.t, 0, kb, sizeof kb, 0, nullptr)) == kStatusOk)
      out.push_back(get_be(kb, 4));
    EXPECT_EQ(s, end);
    return out;
  }
  test::TempDir root{true};
  Handle h;
  const std::vector<uint32_t> keys = {0x01000001, 0x01000002, 0x0102FFFF, 0x01030000, 0x02000000, 0xFFFFFFFF};
};

TEST_F(Vdb7Position, RangeStartsEndsAndBounds) {
  uint8_t k[4];
  ByteSpan key{k, 4};
  struct Case {
    const char* what;
    int32_t index;
    uint32_t value;
    int32_t length, parts, end, exclusive;
    std::vector<uint32_t> want;
    StatusCode end_status;
  };
  const std::vector<Case> cases = {
      {"prefix with the end flag",
       1,
       0x01000000,
       1,
       0,
       0,
       0,
       {0x01000001, 0x01000002, 0x0102FFFF, 0x01030000, 0x02000000, 0xFFFFFFFF},
       kV7StatusEndAscending},
      {"whole key", 1, 0x0102FFFF, 4, 0, 0, 0, {0x0102FFFF, 0x01030000, 0x02000000, 0xFFFFFFFF}, kV7StatusEndAscending},
      {"exclusive at a key present",
       1,
       0x0102FFFF,
       4,
       0,
       0,
       1,
       {0x01030000, 0x02000000, 0xFFFFFFFF},
       kV7StatusEndAscending},
      {"exclusive at the largest key", 1, 0xFFFFFFFF, 4, 0, 0, 1, {}, kV7StatusEndAscending},
      {"descending from a key present",
       -1,
       0x01030000,
       4,
       0,
       0,
       0,
       {0x01030000, 0x0102FFFF, 0x01000002, 0x01000001},
       kV7StatusEndDescending},
      {"descending exclusive",
       -1,
       0x01030000,
       4,
       0,
       0,
       1,
       {0x0102FFFF, 0x01000002, 0x01000001},
       kV7StatusEndDescending},
      {"descending by prefix starts at its last key",
       -1,
       0x01000000,
       2,
       0,
       0,
       0,
       {0x01000002, 0x01000001},
       kV7StatusEndDescending},
      {"descending from no key",
       -1,
       0,
       0,
       -1,
       0,
       0,
       {0xFFFFFFFF, 0x02000000, 0x01030000, 0x0102FFFF, 0x01000002, 0x01000001},
       kV7StatusEndDescending},
      {"exclusive without a key starts at the first key",
       1,
       0,
       0,
       -1,
       0,
       1,
       {0x01000001, 0x01000002, 0x0102FFFF, 0x01030000, 0x02000000, 0xFFFFFFFF},
       kV7StatusEndAscending},
      {"exclusive with an empty key starts at the first key",
       1,
       0,
       0,
       0,
       0,
       1,
       {0x01000001, 0x01000002, 0x0102FFFF, 0x01030000, 0x02000000, 0xFFFFFFFF},
       kV7StatusEndAscending},
      {"descending exclusive without a key starts at the last key",
       -1,
       0,
       0,
       -1,
       0,
       1,
       {0xFFFFFFFF, 0x02000000, 0x01030000, 0x0102FFFF, 0x01000002, 0x01000001},
       kV7StatusEndDescending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_be(k, c.value, 4);
    key.length = c.length;
    const VdbKeySpec spec{&key, c.parts, 0};
    ASSERT_EQ(h.t->ops->vdb_op_range_start(h.t, c.index, &spec, c.end, c.exclusive), kStatusOk);
    EXPECT_EQ(scan(c.end_status), c.want);
  }
  // The first part with the end flag: exactly the keys of that prefix. The
  // unique index has one 4-byte part, so a 2-byte prefix is given as the
  // whole length of zero parts with a range between instead.
  uint8_t lo[4], hi[4];
  put_be(lo, 0x01000000, 4);
  put_be(hi, 0x0102FFFF, 4);
  ByteSpan l{lo, 4}, u{hi, 2};
  const VdbKeySpec low{&l, 0, 0}, high{&u, 0, 0};
  ASSERT_EQ(h.t->ops->vdb_op_range_between(h.t, 1, &low, &high, 0), kStatusOk);
  EXPECT_EQ(scan(kV7StatusRangeEnd), (std::vector<uint32_t>{0x01000001, 0x01000002, 0x0102FFFF}));
  // With a whole-part key and the end flag the range holds that key only.
  put_be(k, 0x01000002, 4);
  key.length = 4;
  const VdbKeySpec one{&key, 1, 0};
  ASSERT_EQ(h.t->ops->vdb_op_range_start(h.t, 1, &one, 1, 0), kStatusOk);
  EXPECT_EQ(scan(kV7StatusRangeEnd), (std::vector<uint32_t>{0x01000002}));
  // Key specifications longer or shorter than the parts.
  const VdbKeySpec two{&key, 2, 0};
  EXPECT_EQ(h.t->ops->vdb_op_range_start(h.t, 1, &two, 0, 0), kV7StatusTooManyParts);
  key.length = 3;
  EXPECT_EQ(h.t->ops->vdb_op_range_start(h.t, 1, &one, 0, 0), kV7StatusKeyTooShort);
  EXPECT_EQ(h.t->ops->vdb_op_select_index(h.t, 3), kV7StatusIndexNumber);
  EXPECT_EQ(h.t->ops->vdb_op_select_index(h.t, 0), kV7StatusIndexNumber);
}

}  // namespace
}  // namespace vorn
