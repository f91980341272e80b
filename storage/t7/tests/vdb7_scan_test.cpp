// Physical-order reads of a type-7 file whose data page hides a deleted slot
// from its free-slot chain: the generator's 8 KB table (a full data page of
// four rows, a page with room holding a deleted slot 0 on its chain and a
// live slot 1), with the free-slot head of the page with room set to "none".
// The scans deliver only live rows; verification finds the slot off the
// chain, and the page-chain pass lays the chain again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/core/vdb_verify.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/t7/vdb7_verify.h"
#include "storage/tests/vdb_table_root.h"

namespace vorn {
namespace {

constexpr const char* kFixture = "t7_table_8k";
constexpr int32_t kPartition = 7;

class Vdb7HiddenDeletedSlot : public test::TableRootTest {
 protected:
  void SetUp() override {
    test::Bytes file = test::file_bytes(test::fixture_dir() + "/" + kFixture + ".vdb");
    const uint32_t page_size = file[kV7PageKb] * kV7PageUnit;
    rows = get_be(&file[kV7RowCount], 4);
    const uint32_t room = get_be(&file[kV7RoomChainHead], 4);
    uint8_t* head = &file[size_t{room} * page_size];
    ASSERT_EQ(head[kV7PageKind], kV7KindData);
    ASSERT_NE(get_be(head + kV7PageFreeSlot, 2), kV7SlotNone);  // the deleted slot is on the chain
    put_be(head + kV7PageFreeSlot, kV7SlotNone, 2);
    path = put(std::string(kFixture) + ".vdb", file);
    bytes = file;
  }
  void TearDown() override {
    if (t != nullptr) {
      t->ops->vdb_op_close(t);
      vdb_table_free(t);
    }
    TableRootTest::TearDown();
  }
  void open(char mode) {
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    ASSERT_EQ(vdb_table_open(t, mode, path.c_str(), kPartition, 0, 0), kStatusOk);
  }

  std::string path;
  test::Bytes bytes;  // the file as put
  uint32_t rows = 0;
  VdbTable* t = nullptr;
};

TEST_F(Vdb7HiddenDeletedSlot, ScansDeliverOnlyTheLiveRows) {
  open('R');
  const int32_t reclen = t->record_length;
  std::vector<uint8_t> record(static_cast<size_t>(reclen));
  uint32_t sequential = 0;
  RowId id{};
  for (StatusCode s = t->ops->vdb_op_read_sequential(t, 1, record.data(), &id); s == kStatusOk;
       s = t->ops->vdb_op_read_sequential(t, 0, record.data(), &id)) {
    EXPECT_NE(record[0], kV7FreeSlotMark) << "[" << id.page << "." << id.slot << "]";
    ++sequential;
  }
  EXPECT_EQ(sequential, rows);
  // One batch for all of them.
  int32_t n = 50;
  std::vector<uint8_t> buffer(static_cast<size_t>(n * reclen));
  ASSERT_EQ(t->ops->vdb_op_read_batch(t, RowId{0, 1}, &n, buffer.data(), n * reclen, nullptr, nullptr), kStatusOk);
  EXPECT_EQ(static_cast<uint32_t>(n), rows);
  for (int32_t i = 0; i < n; ++i) EXPECT_NE(buffer[static_cast<size_t>(i * reclen)], kV7FreeSlotMark) << i;
}

// What the sequential reads would still deliver is told without them: from
// every point of a scan, the count of the rows they would deliver, the status
// the read after them returns and the state the next read meets are the
// reads' own. The table as made (its last slot live), and with the last
// slot in use of its last data page deleted (the reads end past it).
TEST_F(Vdb7HiddenDeletedSlot, TheSequentialCountIsWhatTheReadsWouldDeliverFromEveryPoint) {
  test::Bytes file = bytes;
  const uint32_t page_size = file[kV7PageKb] * kV7PageUnit;
  const uint32_t reclen = get_be(&file[kV7RecordLength], 2);
  uint32_t last_page = 0;
  for (uint32_t p = kV7FirstDataPage; p < file.size() / page_size; ++p)
    if (file[size_t{p} * page_size + kV7PageKind] == kV7KindData) last_page = p;
  ASSERT_NE(last_page, 0u);
  uint8_t* last = &file[size_t{last_page} * page_size];
  const uint32_t used = get_be(last + kV7PageSlotsUsed, 2);
  ASSERT_GT(used, 0u);
  test::Bytes trailing = file;
  trailing[size_t{last_page} * page_size + kV7PageHeaderSize + (used - 1) * reclen] = kV7FreeSlotMark;
  std::vector<StatusCode> ends;
  for (const test::Bytes* table : {&file, &trailing}) {
    // A file put in place of another is not the one the side file's row
    // count speaks of (the first count of the first table proves it exact).
    vdb_undo_remove(path);
    path = put(std::string(kFixture) + ".vdb", *table);
    open('R');
    std::vector<uint8_t> record(static_cast<size_t>(t->record_length));
    const auto read = [&](int32_t restart) {
      return t->ops->vdb_op_read_sequential(t, restart, record.data(), nullptr);
    };
    uint64_t total = 0;
    StatusCode end = read(1);
    for (; end == kStatusOk; end = read(0)) ++total;
    const StatusCode after_end = read(0);
    ends.push_back(end);
    ASSERT_GT(total, 0u);
    for (uint64_t done = 1; done <= total; ++done) {
      SCOPED_TRACE("after " + std::to_string(done) + " of " + std::to_string(total) + " reads");
      ASSERT_EQ(read(1), kStatusOk);
      for (uint64_t k = 1; k < done; ++k) ASSERT_EQ(read(0), kStatusOk);
      uint64_t rest = 0;
      EXPECT_EQ(vdb_sequential_count(t, &rest), end);
      EXPECT_EQ(rest, total - done);
      EXPECT_EQ(read(0), after_end);
    }
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    t = nullptr;
  }
  EXPECT_NE(ends[0], ends[1]) << "both tables end their reads alike";
}

TEST_F(Vdb7HiddenDeletedSlot, VerificationReportsTheSlotAndThePassLaysTheChainAgain) {
  open('W');
  EXPECT_EQ(t->ops->vdb_op_verify(t, 2), kStatusOk);
  EXPECT_EQ(t->ops->vdb_op_verify(t, 3), kV7VerifyFreeSlotLost);
  const StatusCode s = t->ops->vdb_op_rebuild_indexes(t, 3, 0, 0, 0);
  t->ops->vdb_op_end_update(t, s);
  ASSERT_EQ(s, kStatusOk);
  EXPECT_EQ(t->ops->vdb_op_verify(t, 8), kStatusOk);
}

}  // namespace
}  // namespace vorn
