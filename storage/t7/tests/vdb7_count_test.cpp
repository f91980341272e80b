// The count of a whole type-7 table: the header's row count while the side
// file says it is exact of the header the file holds, else a walk of the
// pages (which may prove the count exact again). Changes made whole keep it
// exact; a wrong header count is never answered (no side file, a side file
// of the earlier layout, a header changed by a writer that does not keep
// the state, a count the pages cannot hold); a reader in another process
// beside a writer answers counts of states the writer left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_record.h"
#include "storage/tests/vdb_count_support.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/testsupport.h"

namespace vorn::t7_count {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kPath[] = "/n.vdb";
constexpr int32_t kLength = 40;  // 0 live mark, 1-4 key, the rest payload
constexpr uint32_t kRows = 300;

Bytes row(uint32_t key) {
  Bytes r(kLength, static_cast<uint8_t>(key * 13 + 1));
  r[0] = 0;
  put_be(&r[1], key, 4);
  return r;
}

// /n.vdb with a unique index on the key and rows 0 .. kRows - 1.
void make_table() {
  Bytes spec(kV7SpecSize, 0);
  spec[0] = kV7SpecUnique;
  put_be(&spec[1], 2, 2);
  spec[3] = 4;
  {
    test::NewTable n;
    ASSERT_EQ(table_file_create_t7(n.t, kPath, 100, kLength, spec.data(), static_cast<int32_t>(spec.size()), 8, 100,
                                   5, 7, nullptr, 0, 0), kStatusOk);
    n.t->header[kV7AutoExtend] = 0x40 | 4;
    ASSERT_EQ(vdb7_write_header(n.t, true), kStatusOk);
    ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
  }
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', kPath, 7, 0, 0), kStatusOk);
  for (uint32_t k = 0; k < kRows; ++k) {
    const Bytes r = row(k);
    RowId id{};
    ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kLength}, 0, &id), kStatusOk);
  }
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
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

// COUNT(*) as the SQL engine takes it.
uint64_t count_rows(VdbTable* t) {
  StatusCode end = kStatusOk;
  return test::whole_count(t, kLength, &end);
}

uint64_t live_rows(VdbTable* t) { return test::sequential_rows(t, kLength); }

bool exact(VdbTable* t) { return test::count_exact(t); }

RowId find(VdbTable* t, uint32_t key) {
  uint8_t k[4];
  put_be(k, key, 4);
  RowId id{};
  EXPECT_EQ(t->ops->vdb_op_find_key(t, 1, k, 4, 0, &id), kStatusOk) << key;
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

StatusCode add_batch(VdbTable* t, uint32_t from, uint32_t n) {
  Bytes all;
  for (uint32_t k = from; k < from + n; ++k) {
    const Bytes r = row(k);
    all.insert(all.end(), r.begin(), r.end());
  }
  int32_t count = static_cast<int32_t>(n);
  return vdb7_write_batch(t, RowId{}, &count, all.data(), static_cast<int32_t>(all.size()));
}

class Vdb7Count : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_table()); }
  test::TempDir root{true};
};

// A first count walks and proves the header's count; each change made whole
// leaves it exact, and the count answered is the rows the reads find.
// The state's fingerprint of a header is the one earlier writers stored
// for the same bytes, short or long (a state another build left is read
// with it).
TEST(Vdb7CountFingerprint, IsTheStoredOneForEveryLength) {
  uint8_t bytes[64];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const struct {
    size_t length;
    uint64_t print;
  } cases[] = {
      {0, 0xf07d73021d77e813ULL},  {1, 0x30072f6e3f8336e0ULL},  {2, 0x44cd6eb82788be9dULL},
      {5, 0x9a1da9dcb1feab80ULL},  {8, 0x61f3d724937d3b2aULL},  {13, 0x416b2ecd5db97824ULL},
      {31, 0x0b957115f3d205ceULL}, {32, 0x553d8b49f1a9d833ULL}, {64, 0xf61e2e7e0a5964e5ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(vdb_undo_fingerprint(bytes, c.length), c.print) << c.length;
}

TEST_F(Vdb7Count, AChangeMadeWholeKeepsTheCountExact) {
  const struct {
    const char* name;
    StatusCode (*run)(VdbTable*);
    int64_t change;
  } changes[] = {
      {"an addition", [](VdbTable* t) { return add_key(t, 5000); }, 1},
      {"a deletion", [](VdbTable* t) { return remove_key(t, 7); }, -1},
      {"an update of the key", [](VdbTable* t) { return update_key(t, 8, 6000); }, 0},
      {"a batch of rows", [](VdbTable* t) { return add_batch(t, 7000, 450); }, 450},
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

// Changes held by a batch: the handle that holds them finds them (by key
// and by a scan) before they are written, a second handle finds none of
// them until the batch ends and then all of them, and the count stays
// exact. The file's bytes do not change before the end.
TEST_F(Vdb7Count, ABatchsChangesAreTheHoldersUntilItsEndAndThenEveryonesAtOnce) {
  const std::string host = root.path() + kPath;
  VdbTable* t = open_table();
  VdbTable* other = open_table();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(count_rows(t), kRows);
  const Bytes before = test::file_bytes(host);
  StatusCode s = kStatusOk;
  ASSERT_TRUE(vdb_batch_begin(t, &s));
  const struct {
    const char* name;
    StatusCode (*run)(VdbTable*);
  } steps[] = {
      {"additions", [](VdbTable* x) {
         for (uint32_t k = 0; k < 400; ++k)
           if (const StatusCode r = add_key(x, 10000 + k); r != kStatusOk) return r;
         return kStatusOk;
       }},
      {"deletions", [](VdbTable* x) {
         for (uint32_t k = 0; k < 120; k += 2)
           if (const StatusCode r = remove_key(x, k); r != kStatusOk) return r;
         return kStatusOk;
       }},
      {"updates of the key", [](VdbTable* x) {
         for (uint32_t k = 1; k < 41; k += 2)
           if (const StatusCode r = update_key(x, k, 20000 + k); r != kStatusOk) return r;
         return kStatusOk;
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(step.run(t), kStatusOk);
  }
  const uint64_t rows = kRows + 400 - 60;
  EXPECT_EQ(live_rows(t), rows);
  // The handle's own read of the header meets the header its writes left.
  uint8_t held_header[kV7HeaderShortSize];
  ASSERT_EQ(vdb_header_pread(t, 0, held_header, kV7HeaderShortSize, kV7HeaderShortSize), kStatusOk);
  EXPECT_EQ(get_be(held_header + kV7RowCount, 4), rows);
  EXPECT_EQ(std::memcmp(held_header, t->header, kV7HeaderShortSize), 0);
  for (const uint32_t k : {10399u, 20001u}) find(t, k);
  // (The file may have grown, by pages nothing names yet.)
  const Bytes during = test::file_bytes(host);
  ASSERT_GE(during.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), during.begin())) << "a held change reached the file";
  EXPECT_EQ(live_rows(other), kRows);
  ASSERT_EQ(vdb_batch_end(t), kStatusOk);
  EXPECT_FALSE(t->header_locked) << "the batch's header lock was let go";
  for (VdbTable* x : {t, other}) {
    EXPECT_EQ(live_rows(x), rows);
    EXPECT_EQ(count_rows(x), rows);
    EXPECT_TRUE(exact(x));
    for (const uint32_t k : {10000u, 10399u, 20001u, 20039u, 1u + 40u, 120u}) find(x, k);
  }
  close_table(other);
  close_table(t);
}

// The table file's header (host is the file's path on the host).
Bytes file_header(const std::string& host) {
  const Bytes file = test::file_bytes(host);
  return Bytes(file.begin(), file.begin() + kV7HeaderShortSize);
}

// The header's row count set to `rows` by a writer of its own (as another
// system might leave it), the rows untouched.
void put_header_rows(const std::string& host, uint32_t rows) {
  Bytes file = test::file_bytes(host);
  put_be(&file[kV7RowCount], rows, 4);
  test::put_file(host, file);
}

// A header whose row count is wrong is never answered, whatever lies beside
// the table; the walk's count is, and it proves nothing.
TEST_F(Vdb7Count, AWrongHeaderCountIsNeverAnswered) {
  const std::string host = root.path() + kPath, side_path = host + kVdbUndoSuffix;
  const struct {
    const char* name;
    uint32_t header_rows;
    // The side file put beside the table (none: removed).
    std::function<std::optional<Bytes>()> side;
  } cases[] = {
      {"no side file", kRows + 3, [] { return std::nullopt; }},
      {"a side file of the earlier layout", kRows - 2,
       [] {
         // An image of the longest span, the bytes behind it as a kill
         // might leave them.
         Bytes side(73904, 'E');
         side[0] = side[1] = side[2] = side[3] = 0;
         return std::optional<Bytes>(side);
       }},
      {"exact, of another header", kRows + 1,
       [] { return std::optional<Bytes>(test::side_with_state('E', kRows + 1, 0x1234)); }},
      {"exact, of this header, more rows than its pages hold", 1000000,
       [&] {
         Bytes h = file_header(host);
         put_be(&h[kV7RowCount], 1000000, 4);
         return std::optional<Bytes>(test::side_with_state('E', 1000000, vdb7_header_fingerprint(h.data())));
       }},
      {"changing", kRows, [] { return std::optional<Bytes>(test::side_with_state('C', kRows, 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_header_rows(host, c.header_rows);
    const std::optional<Bytes> side = c.side();
    vdb_undo_remove(host);
    if (side) test::put_file(side_path, *side);
    VdbTable* t = open_table('R');
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count_rows(t), kRows);
    EXPECT_EQ(count_rows(t), kRows);
    if (c.header_rows == kRows) {
      EXPECT_TRUE(exact(t)) << "the walk found the header's count";
    }
    close_table(t);
  }
}

// A header changed by a writer that does not keep the state (the count
// raised by one, the rows as they were) is not the one the state speaks
// of: the rows are walked, and the next writer's change, made whole, does
// not vouch for that count either.
TEST_F(Vdb7Count, AHeaderChangedBesideTheStateIsNotAnswered) {
  VdbTable* t = open_table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(count_rows(t), kRows);
  ASSERT_TRUE(exact(t));
  close_table(t);
  put_header_rows(root.path() + kPath, kRows + 1);
  t = open_table('R');
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(exact(t));
  EXPECT_EQ(count_rows(t), kRows);
  close_table(t);
  t = open_table();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(add_key(t, 5000), kStatusOk);
  EXPECT_FALSE(exact(t));
  EXPECT_EQ(count_rows(t), kRows + 1);
  close_table(t);
}

// A write without the header lock (a handle open alone, which writes so)
// makes the state unknown before it is made; a walk proves the count again,
// unless such a write was made after the state was read for it.
TEST_F(Vdb7Count, AWriteWithoutTheHeaderLockMakesTheStateUnknown) {
  VdbTable* t = open_table('X');
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(count_rows(t), kRows);
  ASSERT_TRUE(exact(t));
  const auto remove_unlocked = [&](uint32_t key) {
    const RowId id = find(t, key);
    Bytes buf(kLength);
    ASSERT_EQ(t->ops->vdb_op_read_locked(t, id, buf.data(), kLength, 0), kStatusOk);
    ASSERT_EQ(t->ops->vdb_op_delete_record(t, id, 0, 0), kStatusOk);
    ASSERT_FALSE(t->header_locked);
  };
  remove_unlocked(11);
  EXPECT_FALSE(exact(t));
  EXPECT_EQ(count_rows(t), kRows - 1);
  EXPECT_TRUE(exact(t));
  // The state read for a proof, then a write without the lock: no proof.
  remove_unlocked(12);
  const VdbCountSeen seen = vdb_undo_count_seen(t);
  remove_unlocked(13);
  ASSERT_EQ(vdb7_load_header(t, 1, 0), kStatusOk);
  vdb_undo_count_proved(t, seen, kRows - 3, vdb7_header_fingerprint(t->header));
  t->ops->vdb_op_end_update(t, kStatusOk);
  EXPECT_FALSE(exact(t));
  close_table(t);
  t = open_table('R');
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(count_rows(t), kRows - 3);
  EXPECT_TRUE(exact(t));
  close_table(t);
}

// A reader whose scan began before a writer's change (its header copy the
// one it began with) counts the rows the file holds after it: the walk's
// bounds are the file's high-water page, not the copy's. The writer adds
// rows onto new pages, then deletes a row without the header lock, which
// leaves the row count's state unknown: the count walks.
TEST_F(Vdb7Count, AReaderWhoseCopyIsOlderCountsTheRowsTheFileHolds) {
  VdbTable* w = open_table();
  ASSERT_NE(w, nullptr);
  VdbTable* r = open_table('R');
  ASSERT_NE(r, nullptr);
  const uint32_t added = 500;
  StatusCode end = kStatusOk;
  const uint64_t n = test::whole_count_after(
      r, kLength,
      [&] {
        const uint32_t pages = get_be(w->header + kV7HighWaterPage, 4);
        for (uint32_t k = 0; k < added; ++k) ASSERT_EQ(add_key(w, 10000 + k), kStatusOk);
        ASSERT_GT(get_be(w->header + kV7HighWaterPage, 4), pages);
        const RowId id = find(w, 7);
        Bytes buf(kLength);
        ASSERT_EQ(w->ops->vdb_op_read_locked(w, id, buf.data(), kLength, 0), kStatusOk);
        ASSERT_EQ(w->ops->vdb_op_delete_record(w, id, 0, 0), kStatusOk);
        ASSERT_FALSE(exact(w));
      },
      &end);
  EXPECT_EQ(n, kRows + added - 1);
  EXPECT_EQ(live_rows(r), kRows + added - 1);
  close_table(r);
  close_table(w);
}

// ---- A reader in another process ----------------------------------------------------------------

// Counts the table over and over beside the writer (test::count_beside_writer).
VORN_TEST_CHILD(t7_counter) {
  VdbTable* t = open_table('R');
  if (t == nullptr) return 1;
  const int result = test::count_beside_writer(args, [t] { return count_rows(t); });
  close_table(t);
  return result;
}

// Holds the whole file while key 12 is deleted and key 7000 not yet added
// (test::hold_a_row_short).
VORN_TEST_CHILD(t7_row_short) {
  VdbTable* t = open_table();
  if (t == nullptr) return 1;
  Bytes gone(4);
  put_be(gone.data(), 12, 4);
  const int result = test::hold_a_row_short(t, args, gone, row(7000));
  close_table(t);
  return result;
}

// A count made while another process, holding the whole file, is halfway
// through its change (a row deleted, the next not yet added) waits for it
// and answers the state the change leaves, never one inside it.
TEST_F(Vdb7Count, ACountBesideAChangeUnderwayAnswersTheStateItLeaves) {
  VdbTable* r = open_table('R');
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(count_rows(r), kRows);
  EXPECT_EQ(test::count_beside_a_row_short(root.path(), "t7_row_short", [&] { return count_rows(r); }), kRows);
  EXPECT_EQ(live_rows(r), kRows);
  close_table(r);
}

// Answers are counts of states the writer left: a writer adding rows one at
// a time is counted never less than before nor more than it added; one that
// adds a row and deletes one, over and over, is counted at one of its two
// sizes.
TEST_F(Vdb7Count, AReaderInAnotherProcessCountsAStateTheWriterLeft) {
  VdbTable* t = open_table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(count_rows(t), kRows);
  ASSERT_TRUE(exact(t));
  const uint32_t added = 400;
  const std::string done = root.path() + "/done";
  {
    test::Child reader = test::spawn_child(
        "t7_counter", {"grow", std::to_string(kRows), std::to_string(kRows + added), done + "1"});
    for (uint32_t k = 0; k < added; ++k) ASSERT_EQ(add_key(t, 10000 + k), kStatusOk);
    test::put_file(done + "1", Bytes{1});
    EXPECT_EQ(reader.wait(), 0);
  }
  const uint64_t base = kRows + added;
  {
    test::Child reader =
        test::spawn_child("t7_counter", {"pairs", std::to_string(base), std::to_string(base + 1), done + "2"});
    for (uint32_t k = 0; k < 300; ++k) {
      ASSERT_EQ(add_key(t, 20000 + k), kStatusOk);
      ASSERT_EQ(remove_key(t, k < 150 ? 20000 + k : k - 150), kStatusOk);
    }
    test::put_file(done + "2", Bytes{1});
    EXPECT_EQ(reader.wait(), 0);
  }
  EXPECT_TRUE(exact(t));
  EXPECT_EQ(count_rows(t), base);
  EXPECT_EQ(live_rows(t), base);
  close_table(t);
}

}  // namespace
}  // namespace vorn::t7_count
