// Record, header and table locks between handles of one process (the lock
// list) and between real processes (byte-range locks), the header lock's
// wait, the lock test that record maintenance relies on, the
// same-file group and the lock pool.

#include "storage/core/vdb_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/chan/filelock.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/tests/vdb_test_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::TestTable;

constexpr RowId kRow37{3, 7};
constexpr RowId kRow38{3, 8};

bool wait_for_file(const std::string& path, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class VdbLock : public ::testing::Test {
 protected:
  test::TempDir root{true};
  const std::string path = "/t.vdb";
  std::string marker() const { return root.file("t.vdb"); }

  // 1 when the byte range of (offset, length) is free for a third channel.
  int range_free(uint64_t offset, uint64_t length) {
    Channel* probe = chan_open(path.c_str(), CHAN_O_RDWR | CHAN_O_BINARY, 0, nullptr);
    int r = file_lock64(probe, kFileLockTest, offset, length, nullptr);
    chan_close(probe);
    return r;
  }
};

// ---- Dispatch through each format's table ----------------------------------------------

TEST_F(VdbLock, EachFormatDispatchesThroughItsOwnTable) {
  struct Case {
    uint32_t format;
    const VdbOps* ops;
    bool old;
    RowId row;
    uint64_t position;  // where slot 33 locks the row
    StatusCode range_between;
    StatusCode select_index;  // on the test table (no indexes, header of its own: type 7 reads it short)
  } cases[] = {
      {kVdbFormatOld, &kVdbOldOps, true, {0, 5}, test::old_record_position(5), kVdbStatusNotSupported,
       kOldStatusSelectIndex},
      {kVdbFormat7, &kVdb7Ops, false, kRow37, test::row7_position(kRow37), kV7StatusReadShort,
       kV7StatusReadShort},
  };
  for (const Case& c : cases) {
    TestTable h(path, c.format);
    VdbTable* t = h.t;
    EXPECT_EQ(t->ops, c.ops);
    EXPECT_EQ(vdb_table_is_old_format(t), c.old);
    EXPECT_EQ(t->rowid_codec, c.old ? vdb_rowid_codec() : vdb7_rowid_codec());
    EXPECT_EQ(t->ops->vdb_op_select_index(t, 1), c.select_index);
    EXPECT_EQ(t->ops->vdb_op_range_between(t, 1, nullptr, nullptr, 0), c.range_between);
    // Slot 33 locks the row's bytes where this format keeps them.
    ASSERT_EQ(t->ops->vdb_op_lock_record(t, c.row), kStatusOk);
    EXPECT_EQ(range_free(c.position, test::kTestRecordLength), 0);
    EXPECT_EQ(range_free(c.position + test::kTestRecordLength, 1), 1);
    // Only type 7 keeps the row in the lock list.
    EXPECT_EQ(lock_list_test(t, c.row), c.old ? kLockStatusNotHeld : kStatusOk);
    // Slot 35 wants the whole file, which overlaps the handle's own row lock.
    EXPECT_EQ(t->ops->vdb_op_lock_table(t, 1), kLockStatusRangeFailed);
  }
}

TEST_F(VdbLock, AHandleHoldingTheWholeFileHoldsNoRecordAndTheChangesReleaseNone) {
  struct Case {
    uint32_t format;
    RowId row;
    uint64_t position;
    void (*unlock_if_held)(VdbTable*, RowId);
  } cases[] = {
      {kVdbFormatOld, {0, 5}, test::old_record_position(5), vdb_old_unlock_if_held},
      {kVdbFormat7, kRow37, test::row7_position(kRow37), vdb7_unlock_if_held},
  };
  for (const Case& c : cases) {
    for (const bool participates : {false, true}) {
      TestTable h(path, c.format, 'U', {3, 1}, participates);
      VdbTable* t = h.t;
      ASSERT_EQ(t->ops->vdb_op_lock_table(t, 1), kStatusOk);
      EXPECT_NE(t->ops->vdb_op_lock_record(t, c.row), kStatusOk) << "the whole file overlaps the record";
      c.unlock_if_held(t, c.row);
      EXPECT_EQ(range_free(c.position, test::kTestRecordLength), 0) << "the whole file stays held";
      ASSERT_EQ(t->ops->vdb_op_lock_table(t, 0), kStatusOk);
      // Without the whole file, the record's lock is released.
      ASSERT_EQ(t->ops->vdb_op_lock_record(t, c.row), kStatusOk);
      EXPECT_EQ(range_free(c.position, test::kTestRecordLength), 0);
      c.unlock_if_held(t, c.row);
      EXPECT_EQ(range_free(c.position, test::kTestRecordLength), 1);
      EXPECT_EQ(lock_list_test(t, c.row), participates ? kLockStatusNotHeld : kStatusOk);
    }
  }
}

TEST_F(VdbLock, Type7CodecChecksRowIdsAgainstTheHandle) {
  TestTable h(path, kVdbFormat7);
  uint8_t header[kV7HeaderShortSize] = {};
  header[kV7HighWaterPage + 3] = 10;  // pages 3 to 9 are in use
  h.t->header = header;
  struct Case {
    RowId id;
    StatusCode want;
  } cases[] = {
      {{9, 80}, kStatusOk},
      {{2, 0}, kStatusRowIdBadPage},
      {{10, 0}, kStatusRowIdBadPage},
      {{3, 81}, kStatusRowIdBadSlot},
  };
  for (const Case& c : cases) {
    uint8_t stored[6];
    ASSERT_EQ(h.t->rowid_codec->put(h.t, stored, 6, c.id), kStatusOk);
    RowId back{};
    EXPECT_EQ(h.t->rowid_codec->get(h.t, ByteSpan{stored, 6}, &back), c.want) << c.id.page << "." << c.id.slot;
  }
  h.t->header = nullptr;
}

// ---- Two handles of one file in this process ------------------------------------------------

TEST_F(VdbLock, RowLocksBetweenHandlesAreDecidedInTheProcess) {
  TestTable a(path, kVdbFormat7);
  TestTable b(path, kVdbFormat7);
  ASSERT_EQ(b.t->older_same_file, a.t) << "same file, same group";
  ASSERT_EQ(a.t->lock_chain, 0u);

  ASSERT_EQ(vdb7_lock_record(a.t, kRow37), kStatusOk);
  EXPECT_EQ(vdb7_lock_record(b.t, kRow37), kLockStatusRowHere) << "refused before the system is asked";
  EXPECT_EQ(vdb7_lock_record(a.t, kRow37), kLockStatusRowHere);
  EXPECT_EQ(vdb7_lock_record(b.t, kRow38), kStatusOk);

  struct TestCase {
    VdbTable* who;
    RowId row;
    StatusCode want;
  } tests[] = {
      {a.t, kRow37, kStatusOk},
      {b.t, kRow37, kLockStatusOtherOwner},
      {a.t, RowId{4, 1}, kLockStatusNotHeld},
      {b.t, kRow38, kStatusOk},
  };
  for (const TestCase& c : tests) EXPECT_EQ(lock_list_test(c.who, c.row), c.want);

  // Only the holder may release.
  EXPECT_EQ(vdb7_unlock_range(b.t, kRow37), kLockStatusRemoveOther);
  EXPECT_EQ(vdb7_unlock_range(b.t, RowId{4, 1}), kLockStatusNoEntry);

  a.release();
  EXPECT_EQ(vdb7_lock_record(b.t, kRow37), kStatusOk) << "free once the first handle is released";
  EXPECT_EQ(vdb7_unlock_range(b.t, kRow37), kStatusOk);
  EXPECT_EQ(range_free(test::row7_position(kRow37), test::kTestRecordLength), 1);
}

TEST_F(VdbLock, HeaderAndTableLocksBetweenHandles) {
  TestTable a(path, kVdbFormat7);
  TestTable b(path, kVdbFormat7);

  ASSERT_EQ(vdb7_lock_header(a.t), kStatusOk);
  EXPECT_EQ(a.t->header_locked, 1);
  EXPECT_EQ(vdb7_lock_header(a.t), kStatusOk) << "taking it again is harmless";
  EXPECT_EQ(vdb7_lock_header(b.t), kLockStatusTableHeld) << "no wait on our own process";
  EXPECT_EQ(vdb7_lock_table(b.t, 1), kLockStatusTableHeld);
  EXPECT_EQ(range_free(0, kHeaderLockLength), 0);
  a.t->ops->vdb_op_end_update(a.t, 0);
  EXPECT_EQ(a.t->header_locked, 0);
  a.t->ops->vdb_op_end_update(a.t, 0);  // harmless when nothing is held
  EXPECT_EQ(range_free(0, kHeaderLockLength), 1);

  ASSERT_EQ(vdb7_lock_table(a.t, 1), kStatusOk);
  EXPECT_EQ(vdb7_lock_record(b.t, kRow37), kLockStatusTableHeldRow);
  EXPECT_EQ(vdb7_lock_header(b.t), kLockStatusTableHeld);
  EXPECT_EQ(lock_list_test(a.t, kRow37), kStatusOk) << "the whole table is held";
  EXPECT_EQ(lock_list_test(b.t, kRow37), kLockStatusNotHeld);
  EXPECT_EQ(range_free(1 << 20, 1), 0);
  ASSERT_EQ(vdb7_lock_table(a.t, 0), kStatusOk);
  EXPECT_EQ(range_free(0, 0), 1);
  EXPECT_EQ(vdb7_lock_header(b.t), kStatusOk);
}

TEST_F(VdbLock, ExclusiveHandleCannotTakeTheHeaderWhileOthersHoldRows) {
  TestTable u(path, kVdbFormat7, 'U');
  TestTable x(path, kVdbFormat7, 'X');
  ASSERT_EQ(vdb7_lock_record(u.t, kRow37), kStatusOk);
  EXPECT_EQ(vdb7_lock_header(x.t), kLockStatusExclusive);
  EXPECT_EQ(x.t->header_locked, 0);
  ASSERT_EQ(vdb7_unlock_range(u.t, kRow37), kStatusOk);
  EXPECT_EQ(vdb7_lock_header(x.t), kStatusOk);
}

// A record that another handle of this process has locked, or that nobody
// has, does not read as "locked by this handle" while this handle holds the
// header lock (as record deletion and update do when they check).
TEST_F(VdbLock, HeaderLockIsNotARowLock) {
  TestTable a(path, kVdbFormat7);
  TestTable b(path, kVdbFormat7);
  ASSERT_EQ(vdb7_lock_record(b.t, kRow37), kStatusOk);
  ASSERT_EQ(vdb7_lock_header(a.t), kStatusOk);
  EXPECT_EQ(lock_list_test(a.t, kRow37), kLockStatusOtherOwner);
  EXPECT_EQ(lock_list_test(a.t, kRow38), kLockStatusNotHeld);
  // The lock test by probe has no answer and must not be used for this.
  EXPECT_EQ(vdb7_lock_test(a.t, kRow38), kLockStatusTestFailed7);
  EXPECT_EQ(vdb_old_lock_test(a.t, RowId{0, 1}), kLockStatusTestFailedOld);
}

TEST_F(VdbLock, UnlockingTheTableDropsEveryRowButNotAHeldHeaderLock) {
  TestTable a(path, kVdbFormat7);
  TestTable b(path, kVdbFormat7);
  ASSERT_EQ(vdb7_lock_record(b.t, kRow38), kStatusOk);
  ASSERT_EQ(vdb7_lock_table(a.t, 1), kLockStatusRangeFailed) << "b's row bytes are in the way";
  EXPECT_EQ(vdb7_lock_record(b.t, kRow37), kStatusOk) << "the failed table lock left no entry behind";
  ASSERT_EQ(vdb7_unlock_range(b.t, kRow37), kStatusOk);
  ASSERT_EQ(vdb7_unlock_range(b.t, kRow38), kStatusOk);

  // The table lock carries the handle's header lock without a second range.
  ASSERT_EQ(vdb7_lock_table(a.t, 1), kStatusOk);
  ASSERT_EQ(vdb7_lock_header(a.t), kStatusOk);
  ASSERT_EQ(vdb7_lock_record(a.t, kRow37), kLockStatusRecord7) << "inside a's own whole-file range";
  ASSERT_EQ(lock_list_add(b.t, kRow38), kLockStatusTableHeldRow);
  ASSERT_EQ(vdb7_lock_table(a.t, 0), kStatusOk);
  EXPECT_EQ(a.t->header_locked, 1);
  a.t->ops->vdb_op_end_update(a.t, 0);
  EXPECT_EQ(a.t->header_locked, 0);
  EXPECT_EQ(vdb7_lock_header(b.t), kStatusOk);
}

TEST_F(VdbLock, TableUnlockDropsRowEntriesOfOtherHandles) {
  TestTable a(path, kVdbFormat7);
  TestTable b(path, kVdbFormat7);
  ASSERT_EQ(lock_list_add(b.t, kRow37), kStatusOk);
  ASSERT_EQ(vdb7_lock_table(a.t, 1), kStatusOk);
  ASSERT_EQ(vdb7_lock_table(a.t, 0), kStatusOk);
  EXPECT_EQ(lock_list_test(b.t, kRow37), kLockStatusNotHeld);
}

TEST_F(VdbLock, HandlesOutsideTheLockListStillConflictByByteRange) {
  struct Case {
    const char* what;
    bool scratch;
    bool participates;
  } cases[] = {{"no catalogue", false, false}, {"scratch", true, true}};
  for (const Case& c : cases) {
    TestTable a(path, kVdbFormat7, 'U', {3, 1}, c.participates);
    TestTable b(path, kVdbFormat7, 'U', {3, 1}, c.participates);
    a.t->scratch = b.t->scratch = c.scratch;
    EXPECT_EQ(lock_list_add(a.t, kRow37), kStatusOk) << c.what;
    EXPECT_EQ(lock_list_test(b.t, kRow37), kStatusOk) << c.what;
    if (c.scratch) {
      EXPECT_EQ(vdb7_lock_record(a.t, kRow37), kStatusOk) << c.what;
      EXPECT_EQ(range_free(test::row7_position(kRow37), 1), 1) << "scratch tables take no locks";
    } else {
      ASSERT_EQ(vdb7_lock_record(a.t, kRow37), kStatusOk) << c.what;
      EXPECT_EQ(vdb7_lock_record(b.t, kRow37), kLockStatusRecord7) << c.what;
    }
  }
}

// ---- Groups ---------------------------------------------------------------------------------

TEST_F(VdbLock, SameFileGroupsFollowIdentityAndMode) {
  TestTable a(path, kVdbFormat7, 'U', {3, 1});
  TestTable reader(path, kVdbFormat7, 'R', {3, 1});
  TestTable other_row(path, kVdbFormat7, 'U', {3, 2});
  TestTable b(path, kVdbFormat7, 'W', {3, 1});
  EXPECT_EQ(reader.t->older_same_file, nullptr) << "mode R stays out";
  EXPECT_EQ(other_row.t->older_same_file, nullptr);
  EXPECT_EQ(b.t->older_same_file, a.t);
  EXPECT_EQ(a.t->newer_same_file, b.t);
  EXPECT_EQ(same_file_alone(reader.t), 0) << "others have the file open for update";
  EXPECT_EQ(same_file_alone(other_row.t), 1);
  EXPECT_EQ(same_file_alone(b.t), 0);
  EXPECT_EQ(same_file_alone(a.t), 0);

  ASSERT_EQ(lock_list_add(a.t, kRow37), kStatusOk);
  EXPECT_EQ(a.t->lock_chain, 0u);
  EXPECT_NE(b.t->lock_chain, 0u) << "the newest member holds the chain";
  b.release();
  EXPECT_NE(a.t->lock_chain, 0u) << "the chain passes to the older member";
  EXPECT_EQ(lock_list_test(a.t, kRow37), kStatusOk);
  EXPECT_EQ(same_file_alone(a.t), 1);
}

TEST_F(VdbLock, JustCreatedFilesGroupOnlyWithTheirOwnPath) {
  TestTable a("/one.vdb", kVdbFormat7, 'X', kRowIdWholeTable);
  TestTable b("/two.vdb", kVdbFormat7, 'X', kRowIdWholeTable);
  TestTable c("/one.vdb", kVdbFormat7, 'X', kRowIdWholeTable);
  EXPECT_EQ(b.t->older_same_file, nullptr);
  EXPECT_EQ(c.t->older_same_file, a.t);
  ASSERT_EQ(vdb7_lock_record(a.t, kRow37), kStatusOk);
  EXPECT_EQ(vdb7_lock_header(b.t), kStatusOk) << "another file's rows are not in the way";
}

// ---- The pool ------------------------------------------------------------------------------

VORN_TEST_CHILD(lock_pool_growth) {
  test::TempDir root(true);
  TestTable h("/p.vdb", kVdbFormat7);
  if (lock_pool_capacity() != 0) return 2;
  for (uint32_t i = 1; i <= 99; ++i) {
    if (lock_list_add(h.t, RowId{3, i}) != kStatusOk) return 3;
  }
  if (lock_pool_capacity() != 100) return 4;
  if (lock_list_add(h.t, RowId{4, 0}) != kStatusOk) return 5;
  if (lock_pool_capacity() != 200) return 6;
  // Index 0 is never handed out: the chain's head is the last entry taken.
  if (h.t->lock_chain != 100 || lock_pool_entry(0) != nullptr) return 7;
  for (uint32_t i = h.t->lock_chain; i != 0; i = lock_pool_entry(i)->next) {
    if (lock_pool_entry(i)->owner != h.t) return 8;
  }
  // Freed entries are reused before the pool grows again.
  for (uint32_t i = 1; i <= 99; ++i) {
    if (lock_list_remove(h.t, RowId{3, i}) != kStatusOk) return 9;
  }
  for (uint32_t i = 1; i <= 198; ++i) {
    if (lock_list_add(h.t, RowId{5, i}) != kStatusOk) return 10;
  }
  return lock_pool_capacity() == 200 ? 0 : 11;
}

TEST(VdbLockPool, GrowsByOneHundredAndNeverUsesIndexZero) {
  EXPECT_EQ(test::spawn_child("lock_pool_growth").wait(), 0);
}

// ---- Between processes ---------------------------------------------------------------------

// Arguments: path, marker base, format ("old"/"7"), what ("row", "header",
// "table"), hold in ms (0: until the .go marker appears).
VORN_TEST_CHILD(lock_holder) {
  TestTable h(args.at(0), args.at(2) == "old" ? kVdbFormatOld : kVdbFormat7);
  const std::string& what = args.at(3);
  StatusCode s;
  if (what == "row")
    s = h.t->ops->vdb_op_lock_record(h.t, h.t->format == kVdbFormat7 ? kRow37 : RowId{0, 5});
  else if (what == "header")
    s = h.t->format == kVdbFormat7 ? vdb7_lock_header(h.t) : vdb_old_lock_header(h.t);
  else
    s = h.t->ops->vdb_op_lock_table(h.t, 1);
  if (s != kStatusOk) return 2;
  test::write_file(args.at(1) + ".ready", "");
  const int hold = std::stoi(args.at(4));
  if (hold > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  else if (!wait_for_file(args.at(1) + ".go"))
    return 3;
  h.release();
  return 0;
}

TEST_F(VdbLock, RecordAndTableLocksFailAtOnceAgainstAnotherProcess) {
  struct Step {
    uint32_t format;
    const char* held;  // what the other process holds
    const char* what;  // what we try
    RowId row;
    StatusCode want;
  } steps[] = {
      {kVdbFormat7, "row", "row", kRow37, kLockStatusRecord7},
      {kVdbFormat7, "row", "row", kRow38, kStatusOk},
      {kVdbFormat7, "row", "table", {}, kLockStatusRangeFailed},
      {kVdbFormat7, "table", "row", kRow38, kLockStatusRecord7},
      {kVdbFormat7, "table", "table", {}, kLockStatusRangeFailed},
      {kVdbFormatOld, "row", "row", {0, 5}, kLockStatusOldRecord},
      {kVdbFormatOld, "row", "row", {0, 6}, kStatusOk},
      {kVdbFormatOld, "table", "table", {}, kLockStatusRangeFailed},
  };
  for (const Step& s : steps) {
    const bool old = s.format == kVdbFormatOld;
    const std::string base = marker() + (old ? ".old." : ".7.") + s.held;
    fs::remove(base + ".ready");
    fs::remove(base + ".go");
    auto child = test::spawn_child("lock_holder", {path, base, old ? "old" : "7", s.held, "0"});
    ASSERT_TRUE(wait_for_file(base + ".ready")) << s.held;
    TestTable h(path, s.format);
    StatusCode got =
        std::string(s.what) == "row" ? h.t->ops->vdb_op_lock_record(h.t, s.row) : h.t->ops->vdb_op_lock_table(h.t, 1);
    EXPECT_EQ(got, s.want) << s.held << " / " << s.what << " " << s.row.page << "." << s.row.slot;
    if (!old && got == kLockStatusRecord7) {
      EXPECT_EQ(lock_list_test(h.t, s.row), kLockStatusNotHeld) << "a refused lock leaves no entry";
    }
    h.release();
    test::write_file(base + ".go", "");
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST_F(VdbLock, HeaderLockIsTakenAsSoonAsAnotherProcessLetsGoOrDies) {
  struct Case {
    uint32_t format;
    const char* hold;  // the holder's hold in ms; "0": until killed
    int kill_after;    // ms after it says it holds; 0: never
  } cases[] = {
      {kVdbFormat7, "100", 0},
      {kVdbFormatOld, "100", 0},
      {kVdbFormat7, "0", 30},
  };
  int n = 0;
  for (const Case& c : cases) {
    const bool old = c.format == kVdbFormatOld;
    SCOPED_TRACE(std::string(old ? "old" : "type 7") + (c.kill_after > 0 ? ", killed" : ", lets go"));
    const std::string base = marker() + ".hold" + std::to_string(n++);
    auto child = test::spawn_child("lock_holder", {path, base, old ? "old" : "7", "header", c.hold});
    ASSERT_TRUE(wait_for_file(base + ".ready"));
    TestTable h(path, c.format);
    std::thread killer;
    if (c.kill_after > 0) {
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.kill_after));
        child.kill(SIGKILL);
      });
    }
    const uint32_t waits_before = lock_retry_waits();
    const auto start = std::chrono::steady_clock::now();
    StatusCode s = old ? vdb_old_lock_header(h.t) : vdb7_lock_header(h.t);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (killer.joinable()) killer.join();
    EXPECT_EQ(s, kStatusOk);
    EXPECT_EQ(lock_retry_waits() - waits_before, 1u) << "one wait, counted";
    // A behaviour check, not a timing: the waiter does not sit out a second
    // (the old retry round) after the holder let go; the bound leaves room
    // for a loaded machine and still tells the two apart.
    EXPECT_LT(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(h.t->header_locked, 1);
    h.t->ops->vdb_op_end_update(h.t, 0);
    EXPECT_EQ(child.wait(), c.kill_after > 0 ? 128 + SIGKILL : 0);
  }
}

// A waiting table lock is taken once another process lets go of whatever
// part of the file it held (a row, the header, the whole table); one that
// another handle of this process stands in the way of is refused at once,
// never waited for.
TEST_F(VdbLock, AWaitingTableLockIsTakenAsSoonAsAnotherProcessLetsGo) {
  struct Case {
    uint32_t format;
    const char* held;
  } cases[] = {
      {kVdbFormat7, "table"}, {kVdbFormat7, "header"}, {kVdbFormat7, "row"},
      {kVdbFormatOld, "table"}, {kVdbFormatOld, "header"}, {kVdbFormatOld, "row"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const bool old = c.format == kVdbFormatOld;
    SCOPED_TRACE(std::string(old ? "old, " : "type 7, ") + c.held);
    const std::string base = marker() + ".table" + std::to_string(n++);
    auto child = test::spawn_child("lock_holder", {path, base, old ? "old" : "7", c.held, "100"});
    ASSERT_TRUE(wait_for_file(base + ".ready"));
    TestTable h(path, c.format);
    EXPECT_EQ(h.t->ops->vdb_op_lock_table(h.t, 1), kLockStatusRangeFailed) << "without waiting: refused";
    ASSERT_EQ(h.t->ops->vdb_op_lock_table(h.t, kVdbLockTableWait), kStatusOk);
    EXPECT_EQ(h.t->table_locked, 1);
    EXPECT_EQ(child.wait(), 0) << "the holder let go in its own time";
    ASSERT_EQ(h.t->ops->vdb_op_lock_table(h.t, 0), kStatusOk);
  }
  for (const uint32_t format : {kVdbFormat7, kVdbFormatOld}) {
    SCOPED_TRACE(format == kVdbFormatOld ? "old, this process" : "type 7, this process");
    const uint32_t limit_before = vdb_lock_set_wait_limit_ms(600000);
    TestTable a(path, format);
    TestTable b(path, format);
    ASSERT_EQ(a.t->ops->vdb_op_lock_table(a.t, 1), kStatusOk);
    // Waited for, it would hold this thread until the limit: the holder is
    // this same thread.
    EXPECT_NE(b.t->ops->vdb_op_lock_table(b.t, kVdbLockTableWait), kStatusOk);
    EXPECT_EQ(b.t->table_locked, 0);
    ASSERT_EQ(a.t->ops->vdb_op_lock_table(a.t, 0), kStatusOk);
    EXPECT_EQ(b.t->ops->vdb_op_lock_table(b.t, kVdbLockTableWait), kStatusOk);
    ASSERT_EQ(b.t->ops->vdb_op_lock_table(b.t, 0), kStatusOk);
    vdb_lock_set_wait_limit_ms(limit_before);
  }
}

TEST_F(VdbLock, OldFormatRefusesTheHeaderLockInReadMode) {
  TestTable h(path, kVdbFormatOld, 'R');
  EXPECT_EQ(vdb_old_lock_header(h.t), kLockStatusReadOnly);
  EXPECT_EQ(range_free(0, kHeaderLockLength), 1);
}

// Record lengths above 32767 are stored in two unsigned bytes; a lock must
// cover the record where the record code reads it, not a sign-extended length.
TEST(VdbLockPosition, LongRecordsArePlacedByTheirUnsignedLength) {
  struct Case {
    int format;
    uint32_t record_length;
    RowId row;
    uint64_t expected;
  };
  const Case cases[] = {
      {kVdbFormatOld, 100, RowId{0, 3}, 100000 + 2 * 100},
      {kVdbFormatOld, 40000, RowId{0, 2}, 100000 + 40000},
      {kVdbFormatOld, 65535, RowId{0, 3}, 100000 + 2 * 65535ull},
      {kVdbFormat7, 40000, RowId{3, 1}, 3 * 131072ull + kV7PageHeaderSize + 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_length);
    VdbOldExtentSet extents{};
    extents.items[0] = {1, 10, 2048};
    extents.items[1] = {1, 10, 100000};
    extents.index_count = 1;
    extents.data_count = 1;
    VdbTable t{};
    t.record_length = static_cast<int16_t>(static_cast<uint16_t>(c.record_length));
    t.extents = &extents;
    t.page_size = 131072;
    uint64_t at = 0;
    const StatusCode s =
        c.format == kVdbFormatOld ? vdb_old_row_position(&t, c.row, &at) : vdb7_row_position(&t, c.row, &at);
    EXPECT_EQ(s, kStatusOk);
    EXPECT_EQ(at, c.expected);
  }
}

}  // namespace
}  // namespace vorn
