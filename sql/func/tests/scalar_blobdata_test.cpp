// BLOBDATA over values stored in a type-7 table: the first n bytes of the
// value, a shorter value blank-padded, a chained value cut at n.
#include <cstdint>
#include <string>
#include <vector>

#include "sql/func/tests/scalar_harness.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_blob_layout.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/tests/vdb_new_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

class ScalarBlobdata : public ScalarTest {
 protected:
  void SetUp() override {
    ScalarTest::SetUp();
    ASSERT_EQ(table_file_create_t7(table_.t, "/b.vdb", 10, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
    // The file grows when it is full, so that a chained value finds pages.
    table_.t->header[kV7AutoExtend] = 0x40 | 4;
    ASSERT_EQ(vdb7_write_header(table_.t, false), kStatusOk);
    bound_.table = table_.t;
  }
  // The 6-byte reference of a stored value.
  std::string store(const std::string& value) {
    BlobColumn column{};
    column.value = reinterpret_cast<const uint8_t*>(value.data());
    column.value_length = static_cast<int32_t>(value.size());
    column.record_offset = 8;
    BlobId id{};
    EXPECT_EQ(blob_write(table_.t, RowId{3, 1}, &column, &id), kStatusOk);
    std::string reference(kBlobIdSize, '\0');
    blob_id_put(reinterpret_cast<uint8_t*>(reference.data()), id);
    return reference;
  }
  // BLOBDATA (c, n) over a column holding the reference.
  ParseNode* blobdata(const std::string& reference, int64_t n) {
    values_.push_back(Val{kColumnBlob, reference, false});
    ParseNode* column = make(NODE_COLUMN, fixed_eval);
    column->work = &values_.back();
    column->binding = &bound_;
    ParseNode* node = fn("BLOBDATA", nullptr, column);
    node->aux = n;
    return node;
  }

  test::TempDir root_{true};
  test::NewTable table_;
  RowSet bound_{};
};

TEST_F(ScalarBlobdata, TheFirstBytesOfTheValueBlankPadded) {
  std::string chained(3000, '\0');
  for (size_t i = 0; i < chained.size(); ++i) chained[i] = static_cast<char>('a' + i % 26);
  const struct {
    std::string value;
    int64_t n;
    std::string answer;
  } cases[] = {
      {"abcdef", 2, "ab"},
      {"abc", 5, "abc  "},
      {"", 3, "   "},
      {chained, 2500, chained.substr(0, 2500)},
      {chained, 3010, chained + std::string(10, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Out out;
    ASSERT_EQ(eval(blobdata(store(c.value), c.n), &out), 0);
    EXPECT_FALSE(out.null);
    EXPECT_EQ(out.bytes, c.answer);
  }
}

TEST_F(ScalarBlobdata, AFailedReadLeavesTheResultAsItWas) {
  ParseNode* node = blobdata(store("abc"), 3);
  Out out;
  ASSERT_EQ(eval(node, &out), 0);
  EXPECT_EQ(out.bytes, "abc");
  std::string beyond(kBlobIdSize, '\0');
  blob_id_put(reinterpret_cast<uint8_t*>(beyond.data()), BlobId{9999, 1});
  values_.back().bytes = beyond;
  ASSERT_EQ(eval(node, &out), 0);
  EXPECT_EQ(out.bytes, "abc");
}

}  // namespace
}  // namespace vorn
