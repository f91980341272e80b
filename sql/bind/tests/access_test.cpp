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

}  // namespace

TEST_P(TableAccess, AScanDeliversEveryLiveRowWithItsNullKey) {
  ASSERT_NO_FATAL_FAILURE(prepare_on("PNO, QTY, PDESC"));
  StatusCode end = 0;
  EXPECT_EQ(rows(&end), (std::vector<std::string>{"P00003|5|washer", "P00001|3|bolt", "P00002|7|nut", "NULL|9|"}));
  EXPECT_TRUE(status_is_end_of_data(end));
}

INSTANTIATE_TEST_SUITE_P(BothFormats, TableAccess, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& param) {
                           return std::string(param.param.service);
                         });

}  // namespace vorn::test
