// Sorting, DISTINCT and work files, over hand-made row sources: the key of
// every column type, NULLs, equal keys, descending items, groups, and the
// runs a small sort budget forces into work files.
#include "sql/exec/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/chan/channel.h"
#include "sql/exec/exec.h"
#include "sql/exec/tests/exec_harness.h"
#include "sql/lex/keywords.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kDesc = keyword_token_of("DESC");

Bytes be32(int64_t v) {
  Bytes b(4);
  put_be(b.data(), static_cast<uint32_t>(v), 4);
  return b;
}
Bytes le_real(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, 8);
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
  return b;
}
Bytes text(const char* s, size_t n) {
  Bytes b(n, ' ');
  std::memcpy(b.data(), s, std::min(n, std::strlen(s)));
  return b;
}
Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// The budget of the gathering buffer for the life of the object.
class Budget {
 public:
  explicit Budget(size_t bytes) : before_(sort_set_buffer_limit(bytes)) {}
  ~Budget() { sort_set_buffer_limit(before_); }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  size_t before_;
};

class Sort : public ExecStatement {
 protected:
  void SetUp() override {
    ExecStatement::SetUp();
    set_temp_dir(temp_.path().c_str());
  }
  void TearDown() override {
    ExecStatement::TearDown();
    set_temp_dir(nullptr);
  }
  // A source over the columns, holding rows (each the columns' bytes one
  // after the other) with their NULL flags (empty: none set).
  ParseNode* source(const std::vector<ColumnSpec>& columns, const std::vector<Bytes>& rows,
                    const std::vector<std::vector<int32_t>>& nulls = {}) {
    ParseNode* node = make(NODE_JOIN, test_rows_eval);
    auto& t = sources_.emplace_back(std::make_unique<TestRows>());
    node->work = t.get();
    EXPECT_EQ(run([&] { t->rs = test_rowset(node, columns); }), 0);
    t->rows = rows;
    t->nulls = nulls;
    return node;
  }
  // ORDER BY (or GROUP BY) of the given column positions (1-based; negative:
  // descending) over src.
  ParseNode* sort_node(int32_t kind, ParseNode* src, const std::vector<int>& positions, int32_t hidden = 0) {
    ParseNode* items = nullptr;
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      ParseNode* item = make(NODE_ORDER_POSITION, nullptr, items, integer(std::abs(*it)), *it < 0 ? kDesc : 0);
      items = item;
    }
    return make(kind, execSort, src, items, hidden);
  }
  // Evaluates node until an end of the rows: each row as what describe gives,
  // each end of a group as "|"; the end status in *end.
  template <class Describe>
  std::vector<std::string> drain(ParseNode* node, Describe describe, StatusCode* end = nullptr, int* raised = nullptr) {
    std::vector<std::string> out;
    StatusCode s = 0;
    const int number = run([&] {
      for (int guard = 0; guard < 5000000; ++guard) {
        s = node->evaluate(node);
        if ((s >> 16) == 0x24) {
          out.push_back("|");
          continue;
        }
        if (s != 0) return;
        out.push_back(describe(static_cast<const RowSet*>(node->result)));
      }
    });
    if (end != nullptr) *end = s;
    if (raised != nullptr) *raised = number;
    EXPECT_TRUE(raised != nullptr || number == 0) << "raised " << number;
    return out;
  }
  // The 4-byte integer of column i of a row set, as text ("N" when NULL).
  static std::string int_of(const RowSet* rs, int i) {
    const RowSetColumn& c = rs->columns[i];
    if (c.null_flag != 0) return "N";
    return std::to_string(static_cast<int32_t>(get_be(rs->row + c.desc.position, 4)));
  }

  // The work files' folder is a native path, whatever platform root the
  // caller's environment names.
  test::EnvVar native_paths_{"VORN_PLATFORM_ROOT", nullptr};
  test::TempDir temp_;
  std::vector<std::unique_ptr<TestRows>> sources_;
};

// ---- Keys of every type --------------------------------------------------------------------------

struct KeyCase {
  const char* what;
  uint8_t type;
  int16_t length;
  uint16_t flags;
  uint8_t precision;          // digits of a packed column
  std::vector<Bytes> values;  // in ascending order, NULL forms last; fed in a scrambled order
  int nulls_at_end;           // how many of the last values are NULL forms (sort as equals)
};

// Keys order rows by their values, not by their stored bytes: compared as
// unsigned bytes, a signed integer's bytes put the negative values after the
// positive ones, a negative DECIMAL's digits run the wrong way, a real's bytes
// (reversed to most significant first) put negative values after positive
// ones and in reverse, and the 4-byte internal integers and day numbers are
// stored most significant byte first already (reversing them scrambles them).
TEST_F(Sort, EveryTypeSortsInItsValuesOrderAscendingAndDescendingWithNullsAfterEveryValue) {
  const KeyCase cases[] = {
      {"signed integer",
       kColumnInteger,
       4,
       kColumnFlagBinary,
       0,
       {be32(-2147483647 - 1), be32(-100), be32(-1), be32(0), be32(7), be32(2147483647)},
       0},
      {"unsigned integer",
       kColumnInteger,
       4,
       kColumnFlagBinary | kColumnFlagUnsigned,
       0,
       {be32(0), be32(1), be32(0x7FFFFFFF), be32(0x80000000), be32(0xFFFFFFFF)},
       0},
      // NUMBER(7,2) signed: sign nibble first, then seven digits.
      {"packed number",
       kColumnNumber,
       4,
       0,
       7,
       {{0x10, 0x00, 0x99, 0x99},
        {0x10, 0x00, 0x12, 0x50},
        {0x10, 0x00, 0x00, 0x50},
        {0x00, 0x00, 0x00, 0x00},
        {0x00, 0x00, 0x03, 0x75},
        {0x00, 0x01, 0x00, 0x00},
        fill(4, 0xFF)},
       1},
      // DECIMAL(5) signed: five digits right-aligned, then the sign nibble.
      {"packed decimal",
       kColumnDecimal,
       3,
       0,
       5,
       {{0x00, 0x12, 0x3D},
        {0x00, 0x04, 0x5D},
        {0x00, 0x00, 0x0C},
        {0x00, 0x00, 0x7C},
        {0x00, 0x12, 0x3C},
        fill(3, 0xFF)},
       1},
      {"real",
       kColumnReal,
       8,
       0,
       0,
       {le_real(-1e300), le_real(-2.5), le_real(-0.001), le_real(0.0), le_real(0.001), le_real(3.0), le_real(1e300),
        fill(8, 0xFF)},
       1},
      {"internal integer", kSqlTypeInternalInt, 4, 0, 0, {be32(-5), be32(-1), be32(0), be32(3), be32(70000)}, 0},
      {"internal day number", kSqlTypeInternalDate, 4, 0, 0, {be32(2447123), be32(2451544), be32(2460370)}, 0},
      {"date",
       kColumnDate,
       4,
       0,
       0,
       {be32(2447123), be32(2451544), be32(2451545), be32(2460370), fill(4, 0xFF), fill(4, 0x00), fill(4, ' ')},
       3},
      // BCDDATE of three bytes: a year below 32 is 20YY, so 99 sorts before 00.
      {"short bcd date",
       kColumnBcdDate3,
       3,
       0,
       0,
       {{0x45, 0x01, 0x02},
        {0x99, 0x12, 0x31},
        {0x00, 0x01, 0x01},
        {0x05, 0x06, 0x07},
        {0x31, 0x12, 0x31},
        fill(3, 0xFF)},
       1},
      {"bcd date",
       kColumnBcdDate,
       4,
       0,
       0,
       {{0x19, 0x87, 0x11, 0x23}, {0x19, 0x99, 0x12, 0x31}, {0x20, 0x24, 0x02, 0x29}},
       0},
      {"timestamp",
       kColumnTimestamp,
       6,
       0,
       0,
       {{0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 1, 0}, {0x7F, 0, 0, 0, 0, 0}, fill(6, 0x00)},
       1},
      {"char", kColumnChar, 3, 0, 0, {text("", 3), text("A", 3), text("AB", 3), text("B", 3), fill(3, 0xFF)}, 1},
      {"time", kColumnTime, 4, 0, 0, {be32(0), be32(59), be32(86399), fill(4, 0xFF)}, 1},
  };
  for (const KeyCase& k : cases) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (descending ? " DESC" : ""));
      // Scrambled: every third value first, and so on; the ID column keeps
      // each value's place in the ascending list.
      std::vector<Bytes> rows;
      const int n = static_cast<int>(k.values.size());
      for (int start = 0; start < 3; ++start)
        for (int i = start; i < n; i += 3) {
          Bytes row = k.values[static_cast<size_t>(i)];
          const Bytes id = be32(i);
          row.insert(row.end(), id.begin(), id.end());
          rows.push_back(row);
        }
      ParseNode* src = source({{"V", k.type, k.length}, {"ID", kColumnInteger, 4}}, rows);
      sources_.back()->rs->columns[0].desc.flags = k.flags;
      sources_.back()->rs->columns[0].desc.precision = k.precision;
      ParseNode* sort = sort_node(NODE_ORDER_BY, src, {descending ? -1 : 1});
      std::vector<std::string> got = drain(sort, [](const RowSet* rs) { return int_of(rs, 1); });
      ASSERT_EQ(got.size(), rows.size());
      // NULL forms compare equal among themselves: they keep their input order.
      std::vector<std::string> values(got.begin(), got.end());
      std::vector<std::string> expected;
      for (int i = 0; i < n - k.nulls_at_end; ++i) expected.push_back(std::to_string(i));
      if (descending) std::reverse(expected.begin(), expected.end());
      const size_t nulls = static_cast<size_t>(k.nulls_at_end);
      std::vector<std::string> null_part(descending ? values.begin() : values.end() - static_cast<long>(nulls),
                                         descending ? values.begin() + static_cast<long>(nulls) : values.end());
      std::vector<std::string> value_part(descending ? values.begin() + static_cast<long>(nulls) : values.begin(),
                                          descending ? values.end() : values.end() - static_cast<long>(nulls));
      EXPECT_EQ(value_part, expected);
      std::sort(null_part.begin(), null_part.end());
      std::vector<std::string> null_ids;
      for (int i = n - k.nulls_at_end; i < n; ++i) null_ids.push_back(std::to_string(i));
      std::sort(null_ids.begin(), null_ids.end());
      EXPECT_EQ(null_part, null_ids) << "NULLs after every value ascending, before them descending";
    }
  }
}

TEST_F(Sort, AValueNullOnlyByItsFlagSortsAsNullAndStaysNull) {
  ParseNode* src = source({{"V", kColumnInteger, 4}}, {be32(5), be32(0), be32(-3)}, {{0}, {1}, {0}});
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  EXPECT_EQ(drain(sort, [](const RowSet* rs) { return int_of(rs, 0); }), (std::vector<std::string>{"-3", "5", "N"}));
}

TEST_F(Sort, ANullDateIsDeliveredAsZeroBytesWithItsNullFlag) {
  ParseNode* src = source({{"D", kColumnDate, 4}}, {fill(4, 0xFF), be32(2451545)});
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  std::vector<Bytes> delivered;
  std::vector<int32_t> flags;
  drain(sort, [&](const RowSet* rs) {
    delivered.emplace_back(rs->row, rs->row + 4);
    flags.push_back(rs->columns[0].null_flag);
    return "";
  });
  EXPECT_EQ(delivered, (std::vector<Bytes>{be32(2451545), fill(4, 0)}));
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 1}));
}

TEST_F(Sort, TheFirstItemDecidesAndEqualKeysKeepTheirInputOrder) {
  // (B, A): ORDER BY B DESC, A.
  std::vector<Bytes> rows;
  const int values[][2] = {{1, 3}, {2, 1}, {1, 1}, {2, 2}, {1, 3}, {2, 1}};
  for (size_t i = 0; i < std::size(values); ++i) {
    Bytes row = be32(values[i][0]);
    const Bytes a = be32(values[i][1]);
    const Bytes id = be32(static_cast<int64_t>(i));
    row.insert(row.end(), a.begin(), a.end());
    row.insert(row.end(), id.begin(), id.end());
    rows.push_back(row);
  }
  ParseNode* src = source({{"B", kColumnInteger, 4}, {"A", kColumnInteger, 4}, {"ID", kColumnInteger, 4}}, rows);
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {-1, 2});
  EXPECT_EQ(drain(sort, [](const RowSet* rs) { return int_of(rs, 2); }),
            (std::vector<std::string>{"1", "5", "3", "2", "0", "4"}));
}

TEST_F(Sort, HiddenSortColumnsAreLeftOutOfTheOutput) {
  // The select list puts a hidden sort column last.
  ParseNode* src = source({{"SHOWN", kColumnChar, 2}, {"HIDDEN", kColumnInteger, 4}},
                          {{'b', 'b', 0, 0, 0, 1}, {'a', 'a', 0, 0, 0, 2}, {'c', 'c', 0, 0, 0, 0}});
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {2}, 1);
  std::vector<std::string> got = drain(sort, [](const RowSet* rs) {
    return std::to_string(rowset_column_count(rs)) + ":" + std::to_string(rs->row_length) + ":" +
           std::string(reinterpret_cast<const char*>(rs->row), 2);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1:2:cc", "1:2:bb", "1:2:aa"}));
  EXPECT_EQ(reinterpret_cast<intptr_t>(sort->work), 4) << "the hidden length";
}

TEST_F(Sort, AnEmptySourceEndsWithItsOwnStatusOnTheFirstCall) {
  ParseNode* src = source({{"V", kColumnInteger, 4}}, {});
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  StatusCode end = 0;
  EXPECT_TRUE(drain(
                  sort, [](const RowSet*) { return ""; }, &end)
                  .empty());
  EXPECT_EQ(end, 0x20005u);
}

TEST_F(Sort, GroupByFromMemoryEndsEveryGroupTheLastIncluded) {
  ParseNode* src = source({{"K", kColumnInteger, 4}}, {be32(2), be32(1), be32(1)});
  ParseNode* group = sort_node(NODE_GROUP_BY, src, {1});
  StatusCode end = 0;
  std::vector<StatusCode> statuses;
  EXPECT_EQ(drain(
                group, [](const RowSet* rs) { return int_of(rs, 0); }, &end),
            (std::vector<std::string>{"1", "1", "|", "2", "|"}));
  EXPECT_EQ(end, kSqlEndSort);
  EXPECT_EQ(sql_grouping_rowset, group->result);
  sql_grouping_rowset = nullptr;
}

TEST_F(Sort, SortItemsThatNameNoUsableColumnAreRefused) {
  struct Row {
    const char* what;
    std::vector<int> positions;
    uint8_t type;
    int16_t length;
    int error;
  } rows[] = {
      {"position 0", {0}, kColumnInteger, 4, kSqlErrSortBadColumn},
      {"position past the last column", {2}, kColumnInteger, 4, kSqlErrSortBadColumn},
      {"eleven items", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, kColumnInteger, 4, kSqlErrSortTooMany},
      {"a BLOB", {1}, kColumnBlob, 6, kSqlErrSortBadType},
      {"a real of 4 bytes", {1}, kColumnReal, 4, kSqlErrSortRealSize},
      {"an internal integer of 2 bytes", {1}, kSqlTypeInternalInt, 2, kSqlErrSortIntSize},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ParseNode* src = source({{"V", r.type, r.length}}, {fill(static_cast<size_t>(r.length), 1)});
    ParseNode* sort = sort_node(NODE_ORDER_BY, src, r.positions);
    int raised = 0;
    drain(
        sort, [](const RowSet*) { return ""; }, nullptr, &raised);
    EXPECT_EQ(raised, r.error);
  }
}

TEST_F(Sort, ANameItemFindsItsColumnCaseBlind) {
  ParseNode* src = source({{"A", kColumnInteger, 4}, {"Bee", kColumnInteger, 4}},
                          {{0, 0, 0, 1, 0, 0, 0, 9}, {0, 0, 0, 2, 0, 0, 0, 8}});
  ParseNode* name = text_leaf(NODE_COLUMN, nullptr, "BEE");
  ParseNode* item = make(NODE_ORDER_NAME, nullptr, nullptr, name);
  ParseNode* sort = make(NODE_ORDER_BY, execSort, src, item);
  EXPECT_EQ(drain(sort, [](const RowSet* rs) { return int_of(rs, 0); }), (std::vector<std::string>{"2", "1"}));
  ParseNode* src2 = source({{"A", kColumnInteger, 4}}, {be32(1)});
  ParseNode* missing = make(NODE_ORDER_NAME, nullptr, nullptr, text_leaf(NODE_COLUMN, nullptr, "NOPE"));
  ParseNode* sort2 = make(NODE_ORDER_BY, execSort, src2, missing);
  int raised = 0;
  drain(
      sort2, [](const RowSet*) { return ""; }, nullptr, &raised);
  EXPECT_EQ(raised, kSqlErrSortNotFound);
}

TEST_F(Sort, ARestartedSortGathersItsInputAgain) {
  ParseNode* src = source({{"V", kColumnInteger, 4}}, {be32(3), be32(1), be32(2)});
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  StatusCode s = 0;
  ASSERT_EQ(run([&] { s = sort->evaluate(sort); }), 0);
  ASSERT_EQ(s, 0u);
  EXPECT_EQ(int_of(static_cast<RowSet*>(sort->result), 0), "1");
  RowSet* out = static_cast<RowSet*>(sort->result);
  sort->binding = nullptr;
  src->binding = nullptr;
  EXPECT_EQ(drain(sort, [](const RowSet* rs) { return int_of(rs, 0); }), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sort->result, out) << "the output row set stays the one its readers are bound to";
}

// ---- Work files ------------------------------------------------------------------------------------

// Rows of one 4-byte key (values 0 .. distinct - 1, drawn with seed) and
// their input number.
std::vector<Bytes> keyed_rows(int count, int distinct, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Bytes> rows;
  for (int i = 0; i < count; ++i) {
    Bytes row = be32(static_cast<int64_t>(random() % static_cast<unsigned>(distinct)) - distinct / 2);
    const Bytes id = be32(i);
    row.insert(row.end(), id.begin(), id.end());
    rows.push_back(row);
  }
  return rows;
}

TEST_F(Sort, ASmallBudgetSortsThroughManyRunsAndMergePassesInOrderAndStably) {
  const unsigned seed = 20261214;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Budget budget(4096);  // 455 rows of 9 bytes a run
  const std::vector<Bytes> rows = keyed_rows(20000, 700, seed);
  ParseNode* src = source({{"K", kColumnInteger, 4}, {"ID", kColumnInteger, 4}}, rows);
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  io_counters_reset();
  StatusCode end = 0;
  std::vector<std::string> got = drain(
      sort, [](const RowSet* rs) { return int_of(rs, 0) + "," + int_of(rs, 1); }, &end);
  EXPECT_EQ(end, kSqlEndSortRuns);
  EXPECT_GT(io_counters().writes, 40000u) << "runs were written, then merged";
  std::vector<std::pair<int32_t, int32_t>> expected;
  for (const Bytes& r : rows)
    expected.emplace_back(static_cast<int32_t>(get_be(r.data(), 4)), static_cast<int32_t>(get_be(r.data() + 4, 4)));
  std::stable_sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.first < b.first; });
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], std::to_string(expected[i].first) + "," + std::to_string(expected[i].second)) << "row " << i;
  // No work file is left under the temporary folder, even while open.
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(Sort, GroupByOverWorkFilesEndsAGroupBeforeTheNextOneBegins) {
  Budget budget(256);
  const std::vector<Bytes> rows = keyed_rows(600, 9, 7);
  ParseNode* src = source({{"K", kColumnInteger, 4}, {"ID", kColumnInteger, 4}}, rows);
  ParseNode* group = sort_node(NODE_GROUP_BY, src, {1});
  StatusCode end = 0;
  std::vector<std::string> got = drain(
      group, [](const RowSet* rs) { return int_of(rs, 0); }, &end);
  sql_grouping_rowset = nullptr;
  EXPECT_EQ(end, kSqlEndSortRuns);
  // Every group's rows together, a group end between two keys and nowhere
  // else; the last group ends with the end of the rows.
  std::vector<std::string> expected;
  std::vector<int32_t> keys;
  for (const Bytes& r : rows) keys.push_back(static_cast<int32_t>(get_be(r.data(), 4)));
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && keys[i] != keys[i - 1]) expected.push_back("|");
    expected.push_back(std::to_string(keys[i]));
  }
  EXPECT_EQ(got, expected);
}

TEST_F(Sort, AFailedWriteOfARunRaisesAndLeavesNothingOpen) {
  Budget budget(64);
  ParseNode* src = source({{"K", kColumnInteger, 4}, {"ID", kColumnInteger, 4}}, keyed_rows(200, 50, 3));
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  const int channels = chan_count();
  int raised = 0;
  {
    test::FaultInjection full(test::FaultCall::kWrite, 1, ENOSPC, 1000);
    drain(
        sort, [](const RowSet*) { return ""; }, nullptr, &raised);
  }
  EXPECT_EQ(raised, kSqlErrSortWriteKey);
  TearDown();
  SetUp();
  EXPECT_EQ(chan_count(), channels) << "the statement's release closed the work files";
}

TEST_F(Sort, DistinctPassesEachDifferentRowOnceFromMemoryAndFromWorkFiles) {
  for (size_t budget_bytes : {size_t{1} << 20, size_t{64}}) {
    SCOPED_TRACE("budget " + std::to_string(budget_bytes));
    Budget budget(budget_bytes);
    std::vector<Bytes> rows;
    std::vector<std::vector<int32_t>> nulls;
    for (int i = 0; i < 300; ++i) {
      rows.push_back(be32(i % 17));
      nulls.push_back({0});
    }
    // 0 NULL only by its flag is not 0, and NULLs whose bytes differ are
    // one NULL.
    rows.push_back(be32(0));
    nulls.push_back({1});
    rows.push_back(be32(5));
    nulls.push_back({1});
    ParseNode* src = source({{"V", kColumnInteger, 4}}, rows, nulls);
    ParseNode* distinct = make(NODE_DISTINCT, execDistinct, src);
    StatusCode end = 0;
    std::vector<std::string> got = drain(
        distinct, [](const RowSet* rs) { return int_of(rs, 0); }, &end);
    EXPECT_EQ(end, budget_bytes == 64 ? kSqlEndDistinctRuns : kSqlEndDistinct);
    std::vector<std::string> expected;
    for (int i = 0; i < 17; ++i) expected.push_back(std::to_string(i));
    expected.push_back("N");
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
  }
}

TEST_F(Sort, DistinctKeepsAShortRowThatLooksLikeItsStartMarker) {
  ParseNode* src = source({{"T", kColumnChar, 9}}, {Bytes{'L', 'A', 'S', 'T', 'L', 'A', 'S', 'T', 0}});
  ParseNode* distinct = make(NODE_DISTINCT, execDistinct, src);
  EXPECT_EQ(drain(distinct, [](const RowSet* rs) { return std::string(reinterpret_cast<const char*>(rs->row)); }),
            (std::vector<std::string>{"LASTLAST"}));
}

// ---- Work memory -----------------------------------------------------------------------------

// Blocks larger than any other sort of this process keeps, so that the ones
// given here are the only candidates.
TEST(SortWorkMemory, AKeptBlockIsTakenBackTheSmallestThatFitsOrTheLargestForAGrowingBuffer) {
  constexpr size_t kMb = size_t{1} << 20;
  size_t size = 0;
  void* small = sort_work_take(50 * kMb, &size);
  EXPECT_EQ(size, 50 * kMb);
  void* large = sort_work_take(60 * kMb, &size);
  sort_work_give(small, 50 * kMb);
  sort_work_give(large, 60 * kMb);
  EXPECT_EQ(sort_work_take(45 * kMb, &size, true), large);
  EXPECT_EQ(size, 60 * kMb);
  EXPECT_EQ(sort_work_take(45 * kMb, &size), small);
  EXPECT_EQ(size, 50 * kMb);
  // Nothing kept is large enough any more: a new block of the size asked.
  void* fresh = sort_work_take(45 * kMb, &size);
  EXPECT_NE(fresh, small);
  EXPECT_NE(fresh, large);
  EXPECT_EQ(size, 45 * kMb);
  sort_work_give(fresh, size);
  sort_work_give(small, 50 * kMb);
  // Past the bound, a larger block displaces the smaller ones.
  sort_work_give(large, 60 * kMb);
  void* larger = sort_work_take(100 * kMb, &size);
  sort_work_give(larger, 100 * kMb);
  EXPECT_EQ(sort_work_take(90 * kMb, &size), larger);
  EXPECT_EQ(size, 100 * kMb);
  sort_work_give(larger, size);
}

// A sort after a larger one holds no more rows in memory than its budget,
// whatever the size of the block it took back.
TEST_F(Sort, ABlockTakenBackHoldsNoMoreRowsThanTheBudget) {
  constexpr size_t kMb = size_t{1} << 20;
  size_t size = 0;
  sort_work_give(sort_work_take(20 * kMb, &size), size);
  Budget budget(4096);
  ParseNode* src = source({{"K", kColumnInteger, 4}, {"ID", kColumnInteger, 4}}, keyed_rows(2000, 50, 3));
  ParseNode* sort = sort_node(NODE_ORDER_BY, src, {1});
  StatusCode end = 0;
  EXPECT_EQ(drain(sort, [](const RowSet* rs) { return int_of(rs, 0); }, &end).size(), 2000u);
  EXPECT_EQ(end, kSqlEndSortRuns) << "the rows past the budget went to work files";
}

TEST(Workfile, TheFreeSpaceBoundIsThreeHundredAndTwentyEightThousandSevenHundredAndFourKilobytes) {
  EXPECT_FALSE(workfile_space_enough(328703));
  EXPECT_TRUE(workfile_space_enough(328704));
}

TEST_F(Sort, AWorkFileIsOpenWithoutANameInTheTemporaryFolder) {
  SortRun work{};
  ASSERT_EQ(run([&] { workfile_open(&work, 0x302, 0666, kSqlErrSortOpen); }), 0);
  ASSERT_NE(work.channel, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
  EXPECT_EQ(chan_write(work.channel, "abc", 3), 3);
  EXPECT_EQ(chan_seek64(work.channel, 0, 0), 0);
  char back[3] = {};
  EXPECT_EQ(chan_read(work.channel, back, 3), 3);
  EXPECT_EQ(std::string(back, 3), "abc");
  EXPECT_EQ(chan_close(work.channel), 0);
}

TEST_F(Sort, AWorkFileThatCannotBeMadeRaisesTheCallersError) {
  const std::string missing = temp_.file("missing");
  set_temp_dir(missing.c_str());
  SortRun work{};
  EXPECT_EQ(run([&] { workfile_open(&work, 0x302, 0666, kSqlErrDistinctOpen); }), kSqlErrDistinctOpen);
  EXPECT_EQ(work.channel, nullptr);
}

}  // namespace
}  // namespace vorn

// ---- A million rows under a low descriptor limit ------------------------------------------------

namespace vorn {
namespace {

constexpr int kMillion = 1000000;
constexpr int kPayload = 56;

// A source of kMillion rows made as they are read: a key drawn from the
// row's number (equal keys recur), the number, and a payload repeating the
// number's low byte.
struct MillionRows {
  RowSet* rs = nullptr;
  int next = 0;
};
StatusCode million_rows_eval(ParseNode* node) {
  auto* t = static_cast<MillionRows*>(node->work);
  if (t->next == kMillion) return 0x20005;
  const uint32_t i = static_cast<uint32_t>(t->next++);
  const auto key = static_cast<int32_t>((i * 2654435761u) % 100003u) - 50000;
  put_be(t->rs->row, static_cast<uint32_t>(key), 4);
  put_be(t->rs->row + 4, i, 4);
  std::memset(t->rs->row + 8, static_cast<int>(i & 0xFF), kPayload);
  node->result = t->rs;
  return 0;
}

// The child: sorts the million rows with a budget of 1 MB (64 runs of work
// files) under a limit of 64 descriptors. Exit 0 when every row came back
// once, in key order, equal keys in their input order, payload intact.
VORN_TEST_CHILD(sort_million) {
  if (!test::limit_descriptors(64)) return 2;
  set_temp_dir(args.at(0).c_str());
  sort_set_buffer_limit(size_t{1} << 20);
  SqlStatement statement;
  std::memset(static_cast<void*>(&statement), 0, sizeof statement);
  sql_lex_init(&statement.parse, "");
  if (sql_protected(&statement, [&] { sql_lex_begin(&statement.parse, &statement); }) != 0) return 3;
  int result = 0;
  MillionRows rows;
  const int raised = sql_protected(&statement, [&] {
    ParseNode* src = node_new_op(&statement.parse, NODE_JOIN, nullptr, nullptr, 0);
    src->evaluate = million_rows_eval;
    src->work = &rows;
    rows.rs = test_rowset(src, {{"K", kColumnInteger, 4}, {"ID", kColumnInteger, 4}, {"P", kColumnChar, kPayload}});
    ParseNode* position = node_new_op(&statement.parse, NODE_INTEGER, nullptr, nullptr, 1);
    position->aux = 1;
    ParseNode* item = node_new_op(&statement.parse, NODE_ORDER_POSITION, nullptr, position, 0);
    ParseNode* sort = node_new_op(&statement.parse, NODE_ORDER_BY, src, item, 0);
    int count = 0;
    int32_t last_key = INT32_MIN;
    uint32_t last_id = 0;
    std::vector<bool> seen(kMillion, false);
    for (StatusCode s; (s = execSort(sort)) == 0; ++count) {
      const auto* out = static_cast<const RowSet*>(sort->result);
      const auto key = static_cast<int32_t>(get_be(out->row, 4));
      const uint32_t id = get_be(out->row + 4, 4);
      if (id >= kMillion || seen[id]) result = 10;
      if (result == 0) seen[id] = true;
      if (key < last_key || (key == last_key && id < last_id)) result = 11;
      for (int b = 0; b < kPayload; ++b)
        if (out->row[8 + b] != (id & 0xFF)) result = 12;
      if (result != 0) return;
      last_key = key;
      last_id = id;
    }
    if (count != kMillion) result = 13;
  });
  sql_lex_end(&statement.parse, 1);
  xfree(statement.error_text);
  return raised != 0 ? 100 + raised % 100 : result;
}

TEST(LongSort, AMillionRowsSortWithAOneMegabyteBudgetUnderALimitOfSixtyFourDescriptors) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);  // the work files' folder is a native path
  test::TempDir temp;
  test::Child child = test::spawn_child("sort_million", {temp.path()});
  EXPECT_EQ(child.wait(), 0) << "10 lost or doubled rows, 11 out of order, 12 payload, 13 count, 1xx raised";
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "no work file is left behind";
}

}  // namespace
}  // namespace vorn
