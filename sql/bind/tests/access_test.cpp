// Table access on both formats: scans, index ranges, lookups, OR accesses.
#include "sql/bind/tests/query_fixture.h"

#include "sql/exec/access.h"

namespace vorn::test {

namespace {

struct Format {
  const char* service;
  const char* table;
};
const Format kFormats[] = {{"q7", "PARTS"}, {"qold", "PARTS_OLD"}};

class TableAccess : public QueryTest, public testing::WithParamInterface<Format> {
 protected:
  void prepare_on(const std::string& select_list) {
    open(GetParam().service);
    ASSERT_EQ(prepare("SELECT " + select_list + " FROM " + GetParam().table), 0) << error_text() << last_message;
  }
};

// The stand-in of another table's column: publishes its text (right
// block) as a one-column text value; a text of 0xFF bytes is NULL.
StatusCode other_column(ParseNode* node) {
  const char* text = static_cast<const char*>(node->right_block);
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  if (node->result == nullptr) value_rowset_new(node, kColumnChar, length);
  RowSet* rs = static_cast<RowSet*>(node->result);
  std::memcpy(rs->row, text, static_cast<size_t>(length));
  rs->columns[0].null_flag = length > 0 && static_cast<uint8_t>(text[0]) == 0xFF ? 1 : 0;
  return 0;
}

}  // namespace

TEST_P(TableAccess, AScanDeliversEveryLiveRowWithItsNullKey) {
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY, PDESC"));
  StatusCode end = 0;
  EXPECT_EQ(rows(&end), (std::vector<std::string>{"P00003|5|washer", "P00001|3|bolt", "P00002|7|nut", "NULL|9|"}));
  EXPECT_TRUE(status_is_end_of_data(end));
}

// An equality on the leading column of an index: the range from each value,
// a key shorter and a key longer than the column included.
TEST_P(TableAccess, ARangeDeliversTheRowsEqualToItsValueWhateverTheValuesLength) {
  struct Case {
    const char* column;
    const char* text;  // null: the integer
    int64_t number;
    std::vector<std::string> expected;
    bool past_last_key = false;  // the range from its key may meet the index's end first
  };
  const Case cases[] = {
      {"PNO", "P00002", 0, {"P00002|7|nut"}},
      {"PNO", "P0000", 0, {}},      // shorter than the key: no row equals it
      {"PNO", "P00002XYZ", 0, {}},  // longer than the key
      {"QTY", nullptr, 3, {"P00001|3|bolt"}},
      {"QTY", nullptr, 4, {}},
      {"QTY", nullptr, -1, {}, true},
      {"QTY", "0007", 0, {"P00002|7|nut"}},
      {"QTY", "4294967299", 0, {}, true},  // 3 if it were wrapped into 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + (c.text != nullptr ? c.text : std::to_string(c.number)));
    ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY, PDESC"));
    ASSERT_NO_FATAL_FAILURE(hang(equal(column(c.column), c.text != nullptr ? text(c.text) : integer(c.number))));
    EXPECT_EQ(table_node()->evaluate, &execTableRange);
    StatusCode end = 0;
    EXPECT_EQ(rows(&end), c.expected);
    if (c.past_last_key)
      EXPECT_TRUE(status_is_end_of_data(end)) << std::hex << end;
    else
      EXPECT_EQ(end, kAccessEndRange);
  }
}

TEST_P(TableAccess, ANullValueFindsNoRowNotEvenTheNullKey) {
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY"));
  ParseNode* value = node_new_detached(NODE_COLUMN, nullptr, nullptr, 0);
  value->right_block = xstrdup("\xff\xff\xff\xff\xff\xff");
  value->evaluate = other_column;
  ASSERT_NO_FATAL_FAILURE(hang(equal(column("PNO"), value)));
  EXPECT_EQ(table_node()->evaluate, &execTableLookup);
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

// A lookup by another table's value positions with the bytes it built: a
// value longer than the key finds nothing, and rows past the key are not
// delivered.
TEST_P(TableAccess, ALookupStopsAtTheFirstRowPastItsKey) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"P00002XYZ", {}},
      {"P00002", {"P00002|7"}},
      {"P00001", {"P00001|3"}},
  };
  for (const auto& [value_text, expected] : cases) {
    SCOPED_TRACE(value_text);
    ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY"));
    ParseNode* value = node_new_detached(NODE_COLUMN, nullptr, nullptr, 0);
    value->right_block = xstrdup(value_text);
    value->evaluate = other_column;
    ASSERT_NO_FATAL_FAILURE(hang(equal(column("PNO"), value)));
    EXPECT_EQ(table_node()->evaluate, &execTableLookup);
    EXPECT_EQ(rows(), expected);
  }
}

TEST_P(TableAccess, AnOrOfKeysTakesItsAlternativesFromTheRightAndARowOnce) {
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY"));
  ASSERT_NO_FATAL_FAILURE(hang(either(equal(column("PNO"), text("P00001")), equal(column("PNO"), text("P00002")))));
  EXPECT_EQ(table_node()->evaluate, &execTableOrKeys);
  StatusCode end = 0;
  EXPECT_EQ(rows(&end), (std::vector<std::string>{"P00002|7", "P00001|3"}));
  EXPECT_EQ(end, kAccessEndOrKeysRow) << "the last range reads on to P00002";

  // Both alternatives match P00001 (by its number and by its quantity).
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY"));
  ASSERT_NO_FATAL_FAILURE(hang(either(equal(column("PNO"), text("P00001")), equal(column("QTY"), integer(3)))));
  EXPECT_EQ(rows(), (std::vector<std::string>{"P00001|3"}));

  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY"));
  ASSERT_NO_FATAL_FAILURE(hang(either(either(equal(column("QTY"), integer(5)), equal(column("PNO"), text("P00001"))),
                                      equal(column("QTY"), integer(3)))));
  EXPECT_EQ(rows(), (std::vector<std::string>{"P00001|3", "P00003|5"}));
}

// The row identifier follows the record: page and slot of a type-7 row,
// the record number of an old-format row.
TEST_P(TableAccess, TheRowIdentifierFollowsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO"));
  ASSERT_NO_FATAL_FAILURE(hang(equal(column("PNO"), text("P00002"))));
  EXPECT_EQ(rows(), std::vector<std::string>{"P00002"});
  const RowSet* rs = static_cast<const RowSet*>(table_node()->result);
  ASSERT_NE(rs, nullptr);
  std::vector<uint8_t> tail(rs->row + 24, rs->row + rs->row_length);
  if (std::string(GetParam().service) == "q7") {
    EXPECT_EQ(tail.size(), 6u);
    EXPECT_EQ(tail[5], 2) << "the third row added sits in slot 2";
  } else {
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 3}));
  }
}

TEST_P(TableAccess, TimedFetchesCountTheRowsRead) {
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO"));
  cursor.statement->fetch_timing = 1;
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(cursor.statement->fetch_rows, 4u);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, TableAccess, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& param) {
                           return std::string(param.param.service);
                         });

}  // namespace vorn::test
