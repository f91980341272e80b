// Table handles kept open from one statement of a database to the next, on
// both formats: the next statement reads through the kept handle and sees
// every change made to the file; a file replaced under it, or whose header
// defines its rows or keys anew, is opened afresh; data definition and the
// database's close close what is kept.
#include "sql/bind/table_cache.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/plat_path.h"
#include "sql/bind/tests/query_fixture.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn::test {
namespace {

struct Format {
  const char* service;
  const char* parts;
  // A byte of the header that defines the keys and that an open does not
  // look at: the key part count of index slot 17, unused in these tables.
  uint32_t unused_definition;
};

const Format kFormats[] = {
    {"q7", "PARTS", kV7IndexDescs + 17 * kV7IndexDescSize + kV7DescKeyPartCount},
    {"qold", "PARTS_OLD", kOldDescriptors + 17 * kOld6DescSize + kOldDescKeyParts},
};

// A mark no open leaves in a handle: a kept handle still bears it.
constexpr int32_t kMark = 0x7A11;

class TableCache : public QueryTest, public testing::WithParamInterface<Format> {
 protected:
  // The rows of a query, and the handle its first table was read through.
  std::vector<std::string> query(const std::string& text, VdbTable** handle = nullptr) {
    EXPECT_EQ(prepare(text), 0) << error_text();
    if (handle != nullptr) *handle = table_node() != nullptr ? table_node()->table : nullptr;
    std::vector<std::string> got = output_rows();
    close_statement();
    return got;
  }
  int change(const std::string& text) {
    int error = prepare(text);
    if (error == 0 && sql_execute(&cursor) != 0) error = cursor.statement->error_number;
    close_statement();
    return error;
  }
  std::string native(const char* path) {
    std::string out;
    EXPECT_TRUE(plat::plat_native_path(path, out));
    return out;
  }
  std::string table(const char* text) { return std::string(text) + GetParam().parts; }
  void open_writing() {
    ASSERT_NO_FATAL_FAILURE(open(GetParam().service));
    db->partition = 1;  // a table opened for changing takes a partition
  }
};

TEST_P(TableCache, TheNextStatementReadsThroughTheKeptHandleAndSeesEveryChange) {
  ASSERT_NO_FATAL_FAILURE(open_writing());
  VdbTable* first = nullptr;
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'", &first), std::vector<std::string>{"3"});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(table_cache_kept(), 1u);
  first->blocking_pid = kMark;
  ASSERT_EQ(change(table("UPDATE ") + " SET QTY = 30 WHERE PNO = 'P00001'"), 0) << error_text();
  VdbTable* again = nullptr;
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'", &again), std::vector<std::string>{"30"});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->blocking_pid, kMark) << "the table was opened again";
  EXPECT_EQ(table_cache_kept(), 1u);
  db_close(db);
  db = nullptr;
  EXPECT_EQ(table_cache_kept(), 0u);
}

TEST_P(TableCache, AFileReplacedUnderTheKeptHandleIsOpenedAfresh) {
  ASSERT_NO_FATAL_FAILURE(open_writing());
  VdbTable* first = nullptr;
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'", &first), std::vector<std::string>{"3"});
  ASSERT_NE(first, nullptr);
  const std::string path = native(first->path);
  std::filesystem::copy_file(path, path + ".kept");
  ASSERT_EQ(change(table("UPDATE ") + " SET QTY = 30 WHERE PNO = 'P00001'"), 0) << error_text();
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'"), std::vector<std::string>{"30"});
  // The file as it was, made again under its name (a new file).
  std::filesystem::rename(path + ".kept", path);
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'"), std::vector<std::string>{"3"});
}

// A kept handle whose path was found only case-blind is checked by the
// path's translation each time: a file that then appears under the exact
// name is the table's file from then on.
TEST_P(TableCache, AFileThatAppearsUnderTheExactNameOfACaseBlindPathIsOpenedAfresh) {
  ASSERT_NO_FATAL_FAILURE(open_writing());
  VdbTable* first = nullptr;
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'", &first), std::vector<std::string>{"3"});
  ASSERT_NE(first, nullptr);
  const std::filesystem::path exact = native(first->path);
  std::string name = exact.filename().string();
  for (char& c : name)
    c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  const std::filesystem::path other = exact.parent_path() / name;
  std::filesystem::rename(exact, other);
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'"), std::vector<std::string>{"3"});
  std::filesystem::copy_file(other, exact.string() + ".kept");
  ASSERT_EQ(change(table("UPDATE ") + " SET QTY = 30 WHERE PNO = 'P00001'"), 0) << error_text();
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'"), std::vector<std::string>{"30"});
  std::filesystem::rename(exact.string() + ".kept", exact);
  EXPECT_EQ(query(table("SELECT QTY FROM ") + " WHERE PNO = 'P00001'"), std::vector<std::string>{"3"});
}

TEST_P(TableCache, AHeaderThatDefinesTheKeysAnewOpensTheTableAfresh) {
  ASSERT_NO_FATAL_FAILURE(open_writing());
  VdbTable* first = nullptr;
  EXPECT_EQ(query(table("SELECT PNO FROM ") + " WHERE QTY = 7", &first), std::vector<std::string>{"P00002"});
  ASSERT_NE(first, nullptr);
  first->blocking_pid = kMark;
  {
    std::fstream f(native(first->path), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(GetParam().unused_definition);
    f.put(1);
  }
  VdbTable* again = nullptr;
  EXPECT_EQ(query(table("SELECT PNO FROM ") + " WHERE QTY = 7", &again), std::vector<std::string>{"P00002"});
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->blocking_pid, kMark) << "the kept handle was read with the old definition";
}

TEST_P(TableCache, DataDefinitionClosesTheKeptHandles) {
  ASSERT_NO_FATAL_FAILURE(open_writing());
  EXPECT_EQ(query(table("SELECT PNO FROM ") + " WHERE QTY = 7"), std::vector<std::string>{"P00002"});
  EXPECT_EQ(table_cache_kept(), 1u);
  prepare("DROP TABLE NOSUCH");  // refused, after the kept handles are closed
  close_statement();
  EXPECT_EQ(table_cache_kept(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, TableCache, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& run) { return std::string(run.param.service); });

}  // namespace
}  // namespace vorn::test
