// The count of a whole old-format table: the header's live-record count
// while the side file says it is exact of the header the file holds, else a
// walk of the records (which may prove the count exact again). Changes made
// whole keep it exact, growth included; a wrong header count is never
// answered; a change killed at any of its writes leaves no count answered
// but the records'; a reader in another process beside a writer answers
// counts of states the writer left, and reads by key only the rows of the
// keys asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_header.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/old/vdb_old_scan.h"
#include "storage/tests/vdb_count_support.h"
#include "storage/tests/vdb_new_table.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::old_count {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kPath[] = "/c.vdb";
constexpr int32_t kLength = 16;  // 0 live mark, 1-6 unique key, the rest payload
constexpr uint32_t kRows = 300;

Bytes row(uint32_t key) {
  Bytes r(kLength, static_cast<uint8_t>(key * 13 + 1));
  r[0] = 0;
  char k[8];
  std::snprintf(k, sizeof k, "K%05u", key % 100000);
  std::memcpy(&r[1], k, 6);
  return r;
}

// The table for format (6, or 0 for the earlier layout) with a unique index
// on the key, room for kRows + 100 records and rows 0 .. kRows - 1.
void make_table(int32_t format) {
  Bytes spec(kOldSpecSize, 0);
  spec[0] = 'N';
  put_be(&spec[1], 2, 2);
  spec[3] = 6;
  test::NewTable n;
  ASSERT_EQ(table_file_create(n.t, kPath, kRows + 100, kLength, spec.data(), static_cast<int32_t>(spec.size()), 8, 0,
                              3, format, nullptr, 0, 0, 0),
            kStatusOk);
  for (uint32_t k = 0; k < kRows; ++k) {
    const Bytes r = row(k);
    RowId id{};
    ASSERT_EQ(n.t->ops->vdb_op_add_record(n.t, ByteSpan{r.data(), kLength}, 0, &id), kStatusOk);
  }
}

VdbTable* open_table(char mode = 'W') {
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return nullptr;
  if (vdb_table_open(t, mode, kPath, 7, 0, 0) != kStatusOk) {
    vdb_table_free(t);
    return nullptr;
  }
  return t;
}

void close_table(VdbTable* t) {
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// COUNT(*) as the SQL engine takes it; the count ends the scan.
uint64_t count_rows(VdbTable* t) {
  StatusCode end = kStatusOk;
  const uint64_t n = test::whole_count(t, kLength, &end);
  if (n == 0) return 0;
  EXPECT_EQ(end, kOldScanStatusEnd);
  Bytes r(kLength);
  EXPECT_EQ(t->ops->vdb_op_read_sequential(t, 0, r.data(), nullptr), kOldScanStatusEnd) << "the scan was ended";
  return n;
}

uint64_t live_rows(VdbTable* t) { return test::sequential_rows(t, kLength); }

bool exact(VdbTable* t) { return test::count_exact(t); }

RowId find(VdbTable* t, uint32_t key) {
  const Bytes r = row(key);
  RowId id{};
  EXPECT_EQ(t->ops->vdb_op_find_key(t, 1, &r[1], 6, 0, &id), kStatusOk) << key;
  return id;
}

StatusCode remove_key(VdbTable* t, uint32_t key) {
  const RowId id = find(t, key);
  Bytes buf(kLength);
  const StatusCode s = t->ops->vdb_op_read_locked(t, id, buf.data(), kLength, 0);
  return s != kStatusOk ? s : t->ops->vdb_op_delete_record(t, id, 1, 0);
}

StatusCode update_key(VdbTable* t, uint32_t key, uint32_t to) {
  const RowId id = find(t, key);
  Bytes buf(kLength);
  StatusCode s = t->ops->vdb_op_read_locked(t, id, buf.data(), kLength, 0);
  if (s != kStatusOk) return s;
  const Bytes r = row(to);
  s = t->ops->vdb_op_update_record(t, id, ByteSpan{r.data(), kLength}, 0);
  t->ops->vdb_op_unlock_record(t, id);
  return s;
}

StatusCode add_key(VdbTable* t, uint32_t key) {
  const Bytes r = row(key);
  RowId id{};
  return t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kLength}, 0, &id);
}

// Rows added as a statement of many rows adds them, their writes held and
// written together; halfway the file grows by n records (which ends the
// holding: the rest go row by row).
StatusCode add_held(VdbTable* t, uint32_t from, uint32_t n) {
  StatusCode s = kStatusOk;
  if (!vdb_batch_begin(t, &s)) return s != kStatusOk ? s : kVdbStatusNotSupported;
  for (uint32_t k = from; k < from + n && s == kStatusOk; ++k) {
    if (k == from + n / 2) s = t->ops->vdb_op_grow_rows(t, t->old_fields.record_slots + n, 1);
    if (s == kStatusOk) s = add_key(t, k);
  }
  const StatusCode ended = vdb_batch_end(t);
  return s != kStatusOk ? s : ended;
}

// The file's header: where its live-record count lies, and how wide.
struct CountField {
  uint32_t at = 0;
  int width = 0;
  uint32_t header_length = 0;
};
CountField count_field(const Bytes& file) {
  const VdbOldGeometry* g = vdb_old_geometry(file.at(kOldVersion));
  if (g == nullptr) return {};
  return CountField{static_cast<uint32_t>((*g->layout)[kOldLayLiveRecords]), g->rowid_width, g->header_length};
}

// The header's live-record count set to `rows` by a writer of its own (as
// another system might leave it), the records untouched.
void put_header_rows(const std::string& host, uint32_t rows) {
  Bytes file = test::file_bytes(host);
  const CountField f = count_field(file);
  ASSERT_GT(f.width, 0);
  put_be(&file[f.at], rows, f.width);
  test::put_file(host, file);
}

class VdbOldCount : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_table(GetParam())); }
  std::string host() const { return root.path() + kPath; }
  test::TempDir root{true};
};

// A first count walks and proves the header's count; each change made
// whole leaves it exact, and the count answered is the rows the reads find.
TEST_P(VdbOldCount, AChangeMadeWholeKeepsTheCountExact) {
  const struct {
    const char* name;
    StatusCode (*run)(VdbTable*);
    int64_t change;
  } changes[] = {
      {"an addition", [](VdbTable* t) { return add_key(t, 5000); }, 1},
      {"a deletion", [](VdbTable* t) { return remove_key(t, 7); }, -1},
      {"an update of the key", [](VdbTable* t) { return update_key(t, 8, 6000); }, 0},
      {"rows held, the file grown on the way", [](VdbTable* t) { return add_held(t, 7000, 150); }, 150},
      {"a growth", [](VdbTable* t) { return t->ops->vdb_op_grow_rows(t, 3000, 1); }, 0},
      {"deletions held", [](VdbTable* t) {
         StatusCode s = kStatusOk;
         if (!vdb_batch_begin(t, &s)) return s;
         for (uint32_t k = 20; k < 60 && s == kStatusOk; ++k) s = remove_key(t, k);
         const StatusCode ended = vdb_batch_end(t);
         return s != kStatusOk ? s : ended;
       }, -40},
      {"updates held that change no key", [](VdbTable* t) {
         StatusCode s = kStatusOk;
         if (!vdb_batch_begin(t, &s)) return s;
         for (uint32_t k = 100; k < 140 && s == kStatusOk; ++k) s = update_key(t, k, k + 100000);
         const StatusCode ended = vdb_batch_end(t);
         return s != kStatusOk ? s : ended;
       }, 0},
  };
  VdbTable* t = open_table();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(exact(t)) << "a table never counted";
  EXPECT_EQ(count_rows(t), kRows);
  EXPECT_TRUE(exact(t)) << "the walk found the header's count";
  uint64_t rows = kRows;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.run(t), kStatusOk);
    rows = static_cast<uint64_t>(static_cast<int64_t>(rows) + c.change);
    EXPECT_TRUE(exact(t));
    EXPECT_EQ(count_rows(t), rows);
    EXPECT_EQ(live_rows(t), rows);
  }
  close_table(t);
  // Another handle, in mode 'R', answers the same.
  t = open_table('R');
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(exact(t));
  EXPECT_EQ(count_rows(t), rows);
  close_table(t);
}

// A header whose count is wrong is never answered, whatever lies beside the
// table; the walk's count is, and only a right one is proved.
TEST_P(VdbOldCount, AWrongHeaderCountIsNeverAnswered) {
  const std::string side_path = host() + kVdbUndoSuffix;
  const auto header_print = [&](uint32_t rows) {
    Bytes file = test::file_bytes(host());
    const CountField f = count_field(file);
    put_be(&file[f.at], rows, f.width);
    return vdb_undo_fingerprint(file.data(), f.header_length);
  };
  const struct {
    const char* name;
    uint32_t header_rows;
    // The side file put beside the table (none: removed).
    std::function<std::optional<Bytes>()> side;
  } cases[] = {
      {"no side file", kRows + 3, [] { return std::nullopt; }},
      {"exact, of another header", kRows + 1,
       [] { return std::optional<Bytes>(test::side_with_state('E', kRows + 1, 0x1234)); }},
      {"exact, of this header, more rows than the records in use", 100000,
       [&] { return std::optional<Bytes>(test::side_with_state('E', 100000, header_print(100000))); }},
      {"changing", kRows, [] { return std::optional<Bytes>(test::side_with_state('C', kRows, 0)); }},
      {"exact, of this header, one row off", kRows - 1,
       [&] { return std::optional<Bytes>(test::side_with_state('E', kRows - 1, header_print(kRows - 1) ^ 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_header_rows(host(), c.header_rows);
    const std::optional<Bytes> side = c.side();
    vdb_undo_remove(host());
    if (side) test::put_file(side_path, *side);
    VdbTable* t = open_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count_rows(t), kRows);
    EXPECT_EQ(count_rows(t), kRows);
    if (c.header_rows == kRows && side.has_value()) {
      EXPECT_TRUE(exact(t)) << "the walk found the header's count";
    }
    close_table(t);
    // Nor by the next handle, after this one's writes (its open and close).
    t = open_table('R');
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count_rows(t), kRows);
    close_table(t);
  }
}

// A reader whose scan began before a writer's change (its header copy the
// one it opened with, older than the file's) counts the rows the file holds
// after it: the walk's bounds are the file's record counter and extents,
// not the copy's. The writer then deletes a row without the header lock,
// which leaves the row count's state unknown: the count walks.
TEST_P(VdbOldCount, AReaderWhoseCopyIsOlderCountsTheRowsTheFileHolds) {
  const struct {
    const char* name;
    StatusCode (*run)(VdbTable*);
    int64_t change;
  } changes[] = {
      {"a row added past the reader's record counter", [](VdbTable* w) { return add_key(w, 5000); }, 1},
      {"the file grown, rows added into its new records",
       [](VdbTable* w) {
         StatusCode s = w->ops->vdb_op_grow_rows(w, w->old_fields.record_slots + 200, 2);
         for (uint32_t k = 6000; k < 6150 && s == kStatusOk; ++k) s = add_key(w, k);
         return s;
       },
       150},
  };
  VdbTable* w = open_table();
  ASSERT_NE(w, nullptr);
  uint64_t rows = kRows;
  uint32_t removed = 10;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    VdbTable* r = open_table('R');
    ASSERT_NE(r, nullptr);
    StatusCode end = kStatusOk;
    const uint64_t n = test::whole_count_after(
        r, kLength,
        [&] {
          ASSERT_EQ(c.run(w), kStatusOk);
          const RowId id = find(w, removed);
          Bytes buf(kLength);
          ASSERT_EQ(w->ops->vdb_op_read_locked(w, id, buf.data(), kLength, 0), kStatusOk);
          ASSERT_EQ(w->ops->vdb_op_delete_record(w, id, 0, 0), kStatusOk);
          ASSERT_FALSE(exact(w));
        },
        &end);
    ++removed;
    rows = static_cast<uint64_t>(static_cast<int64_t>(rows) + c.change - 1);
    EXPECT_EQ(end, kOldScanStatusEnd);
    EXPECT_EQ(n, rows);
    EXPECT_EQ(live_rows(r), rows);
    close_table(r);
  }
  close_table(w);
}

// ---- Kills ---------------------------------------------------------------------------------------

// The change of the kill test, made in a child killed at its n-th file
// change: args[0] "add" (a row), "delete" (a row), "held" (rows added
// together, growing the file), "grow".
int change_killed_at(const std::string& what, int n) {
  VdbTable* t = open_table();
  if (t == nullptr) return 2;
  test::CrashPoint crash(n);
  StatusCode s = kStatusOk;
  if (what == "add") s = add_key(t, 9000);
  if (what == "delete") s = remove_key(t, 11);
  if (what == "held") s = add_held(t, 9100, 40);
  if (what == "grow") s = t->ops->vdb_op_grow_rows(t, 2000, 1);
  close_table(t);
  return s == kStatusOk ? 0 : 1;
}

// A change killed at each of its writes in turn, over a table whose count
// was proved: every count answered after it (the next handle's, and after
// the next writer's change) is the rows the reads find.
TEST_P(VdbOldCount, AChangeKilledAtAnyWriteLeavesNoCountButTheRecords) {
  {
    VdbTable* t = open_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count_rows(t), kRows);
    ASSERT_TRUE(exact(t));
    close_table(t);
  }
  const std::string side_path = host() + kVdbUndoSuffix;
  const Bytes table = test::file_bytes(host()), side = test::file_bytes(side_path);
  for (const char* what : {"add", "delete", "held", "grow"}) {
    SCOPED_TRACE(what);
    test::kill_at_each_change(
        [&] {
          test::put_file(host(), table);
          test::put_file(side_path, side);
        },
        [&](int n) { return change_killed_at(what, n); },
        [&](int n, bool) {
          SCOPED_TRACE("write " + std::to_string(n));
          VdbTable* t = open_table();
          ASSERT_NE(t, nullptr);
          const uint64_t rows = live_rows(t);
          EXPECT_EQ(count_rows(t), rows);
          ASSERT_EQ(add_key(t, 50000), kStatusOk);
          EXPECT_EQ(count_rows(t), rows + 1);
          EXPECT_EQ(live_rows(t), rows + 1);
          close_table(t);
        });
  }
}

// ---- A reader in another process ----------------------------------------------------------------

// Counts the table over and over beside the writer (test::count_beside_writer).
VORN_TEST_CHILD(old_counter) {
  VdbTable* t = open_table('R');
  if (t == nullptr) return 1;
  const int result = test::count_beside_writer(args, [t] { return count_rows(t); });
  close_table(t);
  return result;
}

// Answers are counts of states the writer left: a writer adding rows one at
// a time is counted never less than before nor more than it added; one that
// adds a row and deletes one, over and over, is counted at one of its two
// sizes.
TEST_P(VdbOldCount, AReaderInAnotherProcessCountsAStateTheWriterLeft) {
  VdbTable* t = open_table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(count_rows(t), kRows);
  ASSERT_TRUE(exact(t));
  const uint32_t added = 90;
  const std::string done = root.path() + "/done";
  {
    test::Child reader = test::spawn_child(
        "old_counter", {"grow", std::to_string(kRows), std::to_string(kRows + added), done + "1"});
    for (uint32_t k = 0; k < added; ++k) ASSERT_EQ(add_key(t, 10000 + k), kStatusOk);
    test::put_file(done + "1", Bytes{1});
    EXPECT_EQ(reader.wait(), 0);
  }
  const uint64_t base = kRows + added;
  {
    test::Child reader =
        test::spawn_child("old_counter", {"pairs", std::to_string(base), std::to_string(base + 1), done + "2"});
    for (uint32_t k = 0; k < 200; ++k) {
      ASSERT_EQ(add_key(t, 20000 + k), kStatusOk);
      ASSERT_EQ(remove_key(t, k < 100 ? 20000 + k : k - 100), kStatusOk);
    }
    test::put_file(done + "2", Bytes{1});
    EXPECT_EQ(reader.wait(), 0);
  }
  EXPECT_TRUE(exact(t));
  EXPECT_EQ(count_rows(t), base);
  EXPECT_EQ(live_rows(t), base);
  close_table(t);
}

// Holds the whole file while key 12 is deleted and key 7000 not yet added
// (test::hold_a_row_short).
VORN_TEST_CHILD(old_row_short) {
  VdbTable* t = open_table();
  if (t == nullptr) return 1;
  const Bytes gone = row(12);
  const int result = test::hold_a_row_short(t, args, Bytes(gone.begin() + 1, gone.begin() + 7), row(7000));
  close_table(t);
  return result;
}

// A count made while another process, holding the whole file, is halfway
// through its change (a row deleted, the next not yet added) waits for it
// and answers the state the change leaves, never one inside it.
TEST_P(VdbOldCount, ACountBesideAChangeUnderwayAnswersTheStateItLeaves) {
  VdbTable* r = open_table('R');
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(count_rows(r), kRows);
  EXPECT_EQ(test::count_beside_a_row_short(root.path(), "old_row_short", [&] { return count_rows(r); }), kRows);
  EXPECT_EQ(live_rows(r), kRows);
  close_table(r);
}

// Adds (args "add") or removes (args "remove") keys first .. last - 1, each a
// change of its own.
VORN_TEST_CHILD(old_keys) {
  VdbTable* t = open_table();
  if (t == nullptr || args.size() != 3 || (args[0] != "add" && args[0] != "remove")) return 1;
  const bool add = args[0] == "add";
  const auto last = static_cast<uint32_t>(std::stoul(args[2]));
  for (auto k = static_cast<uint32_t>(std::stoul(args[1])); k < last; ++k)
    if ((add ? add_key(t, k) : remove_key(t, k)) != kStatusOk) return 2;
  close_table(t);
  return 0;
}

// A reader whose header copy was found to be the file's own, with nobody
// holding the header lock since, reads by key without reading the header
// again (its lookups soon start from a map of the tree's nodes); the keys
// another process adds after it (each under the header lock) are found at
// its next reads, with the header they came with (the file's own again),
// and once another process has removed most keys (leaves emptied and
// merged) and added others between (the freed leaves taken again), the keys
// left are found where they now lie and the removed ones not at all.
TEST_P(VdbOldCount, AReaderWhoseHeaderIsSettledFindsTheKeysAnotherProcessAddsAfterIt) {
  VdbTable* r = open_table('R');
  ASSERT_NE(r, nullptr);
  const auto read = [&](uint32_t key) {
    const Bytes want = row(key);
    Bytes got(kLength);
    RowId id{};
    const StatusCode s = vdb_old_read_by_key(r, 1, &want[1], 6, got.data(), &id);
    return s == kStatusOk && std::equal(want.begin() + 1, want.end(), got.begin() + 1);
  };
  for (uint32_t k = 0; k < kRows; k += 5) EXPECT_TRUE(read(k)) << k;
  EXPECT_TRUE(read(kRows - 1));
  EXPECT_NE(r->header_settled, 0);
  EXPECT_FALSE(read(50000));
  const uint32_t added = 90;
  test::Child adder = test::spawn_child("old_keys", {"add", "50000", std::to_string(50000 + added)});
  ASSERT_EQ(adder.wait(), 0);
  for (uint32_t k = 50000; k < 50000 + added; ++k) EXPECT_TRUE(read(k)) << k;
  EXPECT_TRUE(read(5));
  EXPECT_NE(r->header_settled, 0);
  const uint32_t kept = kRows - 40;
  test::Child remover = test::spawn_child("old_keys", {"remove", "0", std::to_string(kept)});
  ASSERT_EQ(remover.wait(), 0);
  for (int round = 0; round < 2; ++round) {
    for (uint32_t k = 0; k < kRows; ++k) EXPECT_EQ(read(k), k >= kept) << k;
    for (uint32_t k = 50000; k < 50000 + added; ++k) EXPECT_TRUE(read(k)) << k;
  }
  // Keys added between: the leaves the removal freed hold them now.
  test::Child between = test::spawn_child("old_keys", {"add", "20000", std::to_string(20000 + added)});
  ASSERT_EQ(between.wait(), 0);
  for (uint32_t k = 0; k < kRows; ++k) EXPECT_EQ(read(k), k >= kept) << k;
  for (uint32_t k = 20000; k < 20000 + added; ++k) EXPECT_TRUE(read(k)) << k;
  for (uint32_t k = 50000; k < 50000 + added; ++k) EXPECT_TRUE(read(k)) << k;
  const Bytes file = test::file_bytes(host());
  ASSERT_GE(file.size(), static_cast<size_t>(r->header_length));
  EXPECT_EQ(std::memcmp(r->old_header, file.data(), static_cast<size_t>(r->header_length)), 0);
  close_table(r);
}

// Reads every key of args {first churned, last churned, done} by its unique
// key, round after round, until done holds something (one round more
// after): each of the rows the writer leaves alone must come back whole,
// each churned key with its own row, as not in the index, or as an entry
// that names no row of its key (its row deleted under it). 0 when every
// answer was one of those.
VORN_TEST_CHILD(old_looker) {
  VdbTable* t = open_table();
  if (t == nullptr || args.size() != 3) return 1;
  // A search that meets a block halfway written searches again under the
  // header lock.
  vdb_dirty_read_check = true;
  const auto first = static_cast<uint32_t>(std::stoul(args[0]));
  const auto last = static_cast<uint32_t>(std::stoul(args[1]));
  const auto wrong = [](uint32_t key, StatusCode s) {
    std::fprintf(stderr, "key %u: status %08X\n", key, static_cast<unsigned>(s));
    return 2;
  };
  int result = 0;
  for (bool done = false; result == 0;) {
    const bool last_round = done;
    for (uint32_t k = 0; k < kRows + (last - first) && result == 0; ++k) {
      const uint32_t key = k < kRows ? k : first + (k - kRows);
      const Bytes want = row(key);
      Bytes got(kLength);
      RowId id{};
      const StatusCode s = vdb_old_read_by_key(t, 1, &want[1], 6, got.data(), &id);
      if (s == kStatusOk) {
        if (got != want) result = wrong(key, s);
      } else if (k < kRows || (s != kOldStatusRangeEnd && s != kVdbStatusNotSupported)) {
        result = wrong(key, s);
      }
    }
    if (last_round) break;
    done = !test::read_file(args[2]).empty();
  }
  close_table(t);
  return result;
}

// A reader in another process reading by key while this one adds keys
// and deletes them again (leaves split under its searches, blocks written
// while it searches them) finds every row that stays, and no churned key
// with another key's row.
TEST_P(VdbOldCount, AReaderInAnotherProcessReadsByKeyBesideAWriter) {
  VdbTable* t = open_table();
  ASSERT_NE(t, nullptr);
  constexpr uint32_t kFirst = 20000, kChurned = 300, kLive = 50;
  const std::string done = root.path() + "/done";
  test::Child reader =
      test::spawn_child("old_looker", {std::to_string(kFirst), std::to_string(kFirst + kChurned), done});
  for (uint32_t k = 0; k < kChurned; ++k) {
    ASSERT_EQ(add_key(t, kFirst + k), kStatusOk) << k;
    if (k >= kLive) {
      ASSERT_EQ(remove_key(t, kFirst + k - kLive), kStatusOk) << k;
    }
  }
  test::put_file(done, Bytes{1});
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(live_rows(t), kRows + kLive);
  close_table(t);
}

INSTANTIATE_TEST_SUITE_P(Formats, VdbOldCount, ::testing::Values(0, 6),
                         [](const ::testing::TestParamInfo<int32_t>& i) {
                           return i.param == 6 ? std::string("Version6") : std::string("Earlier");
                         });

}  // namespace
}  // namespace vorn::old_count
