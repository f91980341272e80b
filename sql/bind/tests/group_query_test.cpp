// Grouped queries whose groups do not fit the sort's budget: the GROUP BY sort
// writes work files and merges them, its last group ending with the end of
// the rows, and every group still reaches the select list and HAVING whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/sort.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/old/vdb_old_create.h"
#include "storage/tests/vdb7_schema_store.h"

namespace vorn::test {

namespace {

// Lowers the sort's budget for as long as it lives.
class SortBudget {
 public:
  explicit SortBudget(size_t bytes) : before_(sort_set_buffer_limit(bytes)) {}
  ~SortBudget() { sort_set_buffer_limit(before_); }
  SortBudget(const SortBudget&) = delete;
  SortBudget& operator=(const SortBudget&) = delete;

 private:
  size_t before_;
};

class GroupQueries : public QueryTest {
 protected:
  // The rows of text, and the work-file writes its run made.
  std::vector<std::string> run_query(const std::string& text, uint32_t* writes) {
    EXPECT_EQ(prepare(text), 0) << text << ": " << last_message;
    const uint32_t before = io_counters().writes;
    std::vector<std::string> out = rows();
    *writes = io_counters().writes - before;
    return out;
  }
};

TEST_F(GroupQueries, GroupsLargerThanTheSortBudgetGiveTheRowsTheyGiveInMemory) {
  const struct {
    const char* service;
    const char* table;
  } tables[] = {{"q7", "ORDERS"}, {"qold", "ORDERS_OLD"}};
  const char* queries[] = {
      "SELECT PNO, COUNT(*), SUM(AMT), MIN(ODATE), MAX(AMT) FROM %s GROUP BY PNO",
      "SELECT COUNT(*) FROM %s GROUP BY PNO",
      "SELECT PNO, COUNT(*), AVG(PRICE) FROM %s GROUP BY PNO HAVING COUNT(*) > 1",
      "SELECT PNO, COUNT(DISTINCT AMT) FROM %s GROUP BY PNO HAVING PNO > 'P00002'",
  };
  for (const auto& t : tables) {
    ASSERT_NO_FATAL_FAILURE(open(t.service));
    for (const char* query : queries) {
      char text[200];
      std::snprintf(text, sizeof text, query, t.table);
      SCOPED_TRACE(text);
      uint32_t writes = 0;
      const std::vector<std::string> in_memory = run_query(text, &writes);
      EXPECT_EQ(writes, 0u);
      ASSERT_FALSE(in_memory.empty());
      // A budget of a few rows: the fourteen rows make several runs.
      SortBudget budget(100);
      EXPECT_EQ(run_query(text, &writes), in_memory);
      EXPECT_GT(writes, 0u) << "no work file was written";
    }
  }
}

class LongGroupQueries : public GroupQueries {
 protected:
  // Makes the table file at path (root-relative) afresh through the storage
  // engine: the orders columns, room for rows records, no index.
  void make_orders_table(const char* path, int32_t rows) {
    std::remove(root.file(path).c_str());
    VdbTable* t = nullptr;
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    const StatusCode made = table_file_create(t, path, rows, kOrdersRecord, nullptr, 0, 8, 50, kPartition, 7, nullptr, 0, 1, 0);
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    ASSERT_EQ(made, kStatusOk) << std::hex << made;
    ASSERT_EQ(vdb7_schema_store(path, {{"ONO", 'S', 2, 4},
                                       {"PNO", 'C', 6, 6},
                                       {"AMT", 'S', 12, 4},
                                       {"ODATE", 'J', 16, 4},
                                       {"PRICE", 'P', 20, 4}}),
              kStatusOk);
  }
  static constexpr int32_t kOrdersRecord = 24;
  static constexpr int32_t kPartition = 5;
};

// A million rows added through the storage engine at test time, grouped into
// eight groups each larger than a sort budget of 2 MB.
TEST_F(LongGroupQueries, AMillionRowsGroupWithinABudgetOfAFewMegabytes) {
  constexpr int32_t kRows = 1000000;
  constexpr int32_t kGroups = 8;
  constexpr size_t kRecord = kOrdersRecord;
  // The empty table of the orders columns, made again with room for a
  // million rows: live mark, ONO (4), PNO (6), AMT (4), ODATE (4), PRICE
  // (4, packed), a blank.
  ASSERT_NO_FATAL_FAILURE(make_orders_table("/db7q/flat/EMPTY7.vdb", kRows));
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', "/db7q/flat/EMPTY7.vdb", kPartition, 0, 0), kStatusOk);
  // The rows go in through the bulk path, batches appended under the
  // whole-file lock: what is tested is the grouping, not the additions.
  bool took = false;
  ASSERT_EQ(vdb_file_lock_take(t, &took), kStatusOk);
  constexpr int32_t kBatch = 4096;
  std::vector<uint8_t> batch(static_cast<size_t>(kBatch) * kRecord);
  std::vector<int64_t> sums(kGroups, 0);
  for (int32_t i = 0; i < kRows; ++i) {
    uint8_t* record = &batch[static_cast<size_t>(i % kBatch) * kRecord];
    std::memset(record, ' ', kRecord);
    record[0] = 0;
    put_be(record + 1, static_cast<uint32_t>(i + 1), 4);
    char pno[8];
    std::snprintf(pno, sizeof pno, "G%05d", i % kGroups);
    std::memcpy(record + 5, pno, 6);
    const int32_t amt = i % 1000 - 500;
    sums[static_cast<size_t>(i % kGroups)] += amt;
    put_be(record + 11, static_cast<uint32_t>(amt), 4);
    put_be(record + 15, 2451545u + static_cast<uint32_t>(i % 365), 4);
    std::memset(record + 19, 0xFF, 4);
    if (i % kBatch == kBatch - 1 || i == kRows - 1) {
      const int32_t count = i % kBatch + 1;
      int32_t written = count;
      ASSERT_EQ(t->ops->vdb_op_write_batch(t, RowId{0, 0}, &written, batch.data(), count * static_cast<int32_t>(kRecord)),
                kStatusOk)
          << "rows to " << i;
      ASSERT_EQ(written, count);
    }
  }
  vdb_file_lock_drop(t, took);
  t->ops->vdb_op_close(t);
  vdb_table_free(t);

  std::vector<std::string> expected;
  for (int32_t g = 0; g < kGroups; ++g) {
    char row[64];
    std::snprintf(row, sizeof row, "G%05d|%d|%lld|%d|%d", g, kRows / kGroups, static_cast<long long>(sums[static_cast<size_t>(g)]),
                  g + 1, kRows - kGroups + g + 1);
    expected.push_back(row);
  }
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  SortBudget budget(2 * 1024 * 1024);
  uint32_t writes = 0;
  EXPECT_EQ(run_query("SELECT PNO, COUNT(*), SUM(AMT), MIN(ONO), MAX(ONO) FROM EMPTY7 GROUP BY PNO", &writes),
            expected);
  EXPECT_GT(writes, 0u) << "no work file was written";
  // HAVING over the same spilled groups keeps the last one.
  EXPECT_EQ(run_query("SELECT PNO, COUNT(*) FROM EMPTY7 GROUP BY PNO HAVING MAX(ONO) > 999999", &writes),
            (std::vector<std::string>{"G00007|125000"}));
}

}  // namespace

}  // namespace vorn::test
