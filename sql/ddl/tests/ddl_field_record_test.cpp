// The field records of the generator's orders.dd dictionary
// (tests/fixtures/gen/dict_fixtures.py) read into column records and written
// back: every field lands at its place with the bytes it was read from.
#include "sql/ddl/ddl_field_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/dict/dict.h"
#include "sql/dict/dict_layout.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

const std::string kDictdumpData = VORN_SQL_DICTDUMP_DATA;

// The records of a dictionary file in physical order.
std::vector<std::vector<uint8_t>> raw_records(const std::string& path) {
  std::vector<std::vector<uint8_t>> records;
  VdbTable* t = nullptr;
  EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  EXPECT_EQ(vdb_table_open(t, 'R', path.c_str(), 1, 0, 0), kStatusOk);
  std::vector<uint8_t> record(kDdRecordSize);
  RowId id{};
  for (int32_t restart = 1; t->ops->vdb_op_read_sequential(t, restart, record.data(), &id) == kStatusOk; restart = 0)
    records.push_back(record);
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  return records;
}

TEST(DdlFieldRecord, ColumnRecordsGoBackToTheFieldRecordsTheyWereReadFrom) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("orders.dd"), test::read_file(kDictdumpData + "/orders.dd")));
  const std::vector<std::vector<uint8_t>> records = raw_records("/orders.dd");
  ASSERT_GE(records.size(), 20u);
  int columns = 0;
  int dollars = 0;
  for (const std::vector<uint8_t>& raw : records) {
    DictRecord* d = dict_record_new();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dict_record_from_raw(raw.data(), d), 1);
    SCOPED_TRACE(d->dr_name);
    std::vector<uint8_t> expected = raw;
    if (d->dr_name[0] == '$') {
      ++dollars;
    } else {
      ++columns;
      // What a column record does not carry is zero: the bytes behind the
      // name, the carried and the unused bytes, and the key-record areas.
      std::memset(expected.data() + kDdName + std::strlen(d->dr_name), 0, kDdNameWidth - std::strlen(d->dr_name));
      std::memset(expected.data() + kDdKeyKind, 0, kDdSpecial - kDdKeyKind);
      std::memset(expected.data() + kDdCarried, 0, kDdOccurs - kDdCarried);
      std::memset(expected.data() + kDdKeyColumns2, 0, kDdRecordSize - kDdKeyColumns2);
    }
    std::vector<uint8_t> out(kDdRecordSize, 0xEE);
    ddl_column_to_field_record(d, out.data());
    EXPECT_EQ(out, expected);
    dict_free(d);
  }
  EXPECT_GT(columns, 15);
  EXPECT_GT(dollars, 3);
}

}  // namespace
}  // namespace vorn
