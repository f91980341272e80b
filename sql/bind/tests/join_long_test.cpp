// A merge join of two tables of 100,000 rows each, made at test time
// through the storage engine, with the sort budget lowered so far that each
// input is sorted through many work files: the join delivers every pair once
// in key order and the open descriptors stay bounded while it runs.
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/bind/access_paths.h"
#include "sql/bind/tests/query_fixture.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/runner.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/sort.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace vorn::test {

namespace {

constexpr uint32_t kRows = 100000;
// Each right key is held by two right rows; the left keys run from 0 to
// kRows - 1, so the left keys below kRows / 2 each meet two right rows.
constexpr uint32_t kRightKeys = kRows / 2;
// Bytes of a row's value column: rows wide enough that a budget of a few MB
// holds a few thousand of them, so each sort writes more runs than it keeps
// open at once.
constexpr int32_t kValueBytes = 240;
constexpr size_t kSortBudget = 1024 * 1024;

// The descriptors the process holds open.
int open_descriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++n;
  return n;
}

class LongMergeJoin : public QueryTest {
 protected:
  void TearDown() override {
    sort_set_buffer_limit(saved_budget_);
    QueryTest::TearDown();
  }
  // Creates table name (K INTEGER, V CHAR) and fills it with kRows rows
  // whose keys key_of(i) gives, in an order that leaves them unsorted.
  template <class KeyOf>
  void make_table(const std::string& name, KeyOf key_of) {
    SqlRunReport report;
    // The data-definition statements' seams for the CREATE, the query's
    // again for the SELECT.
    ddl_install();
    const std::string create = "CREATE TABLE " + name + " (K INTEGER(4) STARTBYTE 2, V CHAR(" +
                               std::to_string(kValueBytes) + ")) ROWS " + std::to_string(kRows);
    const StatusCode created = sql_run_text(db, create.c_str(), &report);
    sql_bind_install();
    ASSERT_EQ(created, kStatusOk) << report.message;
    VdbTable* t = nullptr;
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    const std::string path = "/db7q/flat/" + name + ".vdb";
    ASSERT_EQ(vdb_table_open(t, 'W', path.c_str(), 5, 0, 0), kStatusOk) << path;
    std::vector<uint8_t> record(static_cast<size_t>(t->record_length), ' ');
    for (uint32_t n = 0; n < kRows; ++n) {
      // A multiplier prime to kRows visits every row number once, unsorted.
      const uint32_t i = static_cast<uint32_t>((static_cast<uint64_t>(n) * 7919u) % kRows);
      record[0] = 0;
      put_be(&record[1], key_of(i), 4);
      const std::string value = std::to_string(i);
      ASSERT_GE(record.size(), static_cast<size_t>(5 + kValueBytes));
      std::fill(record.begin() + 5, record.begin() + 5 + kValueBytes, ' ');
      std::copy(value.begin(), value.end(), record.begin() + 5);
      RowId id{};
      ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{record.data(), static_cast<int32_t>(record.size())}, 0, &id),
                kStatusOk)
          << name << " row " << n;
    }
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
  size_t saved_budget_ = sort_set_buffer_limit(kSortBudget);
};

}  // namespace

TEST_F(LongMergeJoin, TwoTablesOfAHundredThousandRowsJoinThroughWorkFilesWithinAFewDescriptors) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ASSERT_NO_FATAL_FAILURE(make_table("BIGL", [](uint32_t i) { return i; }));
  ASSERT_NO_FATAL_FAILURE(make_table("BIGR", [](uint32_t i) { return i % kRightKeys; }));
  ASSERT_EQ(prepare("SELECT l.K, r.K, r.V FROM BIGL l, BIGR r WHERE l.K = r.K"), 0) << error_text();
  ParseNode* from = clause_find(tree(), NODE_FROM);
  ASSERT_NE(from, nullptr);
  ASSERT_EQ(from->right->kind, NODE_JOIN);
  ASSERT_EQ(from->right->evaluate, merge_join_eval) << "no index serves K: the inputs are sorted";

  const int before = open_descriptors();
  int most = before;
  ParseNode* top = tree()->left;
  uint32_t delivered = 0;
  int64_t last_key = -1;
  uint32_t pairs_of_key = 0;
  bool in_order = true;
  bool equal_keys = true;
  StatusCode status = 0;
  const int raised = run([&] {
    for (;;) {
      status = top->evaluate(top);
      if (status != 0) return;
      const auto* rs = static_cast<const RowSet*>(top->result);
      const auto left = static_cast<int64_t>(get_be(rs->row + rs->columns[0].desc.position, 4));
      const auto right = static_cast<int64_t>(get_be(rs->row + rs->columns[1].desc.position, 4));
      equal_keys = equal_keys && left == right;
      if (left != last_key) {
        in_order = in_order && left > last_key && (last_key < 0 || pairs_of_key == 2);
        last_key = left;
        pairs_of_key = 0;
      }
      ++pairs_of_key;
      ++delivered;
      if (delivered % 5000 == 0) most = std::max(most, open_descriptors());
    }
  });
  ASSERT_EQ(raised, 0) << error_text();
  EXPECT_EQ(status_module(status), 2u) << std::hex << status;
  EXPECT_EQ(delivered, 2 * kRightKeys) << "every left key below the right keys' bound meets its two right rows";
  EXPECT_TRUE(equal_keys);
  EXPECT_TRUE(in_order) << "keys ascend, two rows each";
  EXPECT_EQ(last_key, static_cast<int64_t>(kRightKeys) - 1);
  // Two sorts, each with work files open and at most its bound of them.
  EXPECT_GT(most, before) << "the sorts went through work files";
  EXPECT_LE(most - before, 2 * kSortOpenRuns + 2);
}

}  // namespace vorn::test
