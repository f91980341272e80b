// Data-manipulation statements through the statement interface on both table
// formats: a write failing part-way is reported with the rows changed so far,
// and leaves the table verifying with every index consistent with its rows.
#include <cerrno>
#include <string>
#include <vector>

#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/dml.h"
#include "storage/core/vdb_table.h"
#include "testsupport/fault.h"

namespace vorn::test {
namespace {

struct Service {
  const char* name;
  const char* table;
};

class DmlWriteFailures : public QueryTest, public testing::WithParamInterface<Service> {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  // The generated tables as they were, and the database opened again.
  void reopen() {
    close_statement();
    db_close(db);
    db = nullptr;
    const std::string copy = "cp -a '" + generated->path() + "/.' '" + root.path() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    ASSERT_NO_FATAL_FAILURE(open(GetParam().name));
    db->partition = 1;  // a table opened for changing takes a partition
  }
  // The statement text with '@' standing for the service's parts table.
  std::string sql(const std::string& text) const {
    std::string out;
    for (char ch : text) {
      if (ch == '@') {
        out += GetParam().table;
      } else {
        out += ch;
      }
    }
    return out;
  }
  // Prepares and executes text: 0 or the engine error number raised.
  int change(const std::string& text) {
    const int error = prepare(text);
    if (error != 0) return error;
    const StatusCode s = sql_execute(&cursor);
    return s == kSqlExecuteRaised ? cursor.statement->error_number : static_cast<int>(s);
  }
  // The table the prepared change works on verifies in full.
  void expect_target_verifies() {
    const auto* target = static_cast<const DmlTarget*>(tree()->binding);
    ASSERT_NE(target, nullptr);
    VdbTable* t = target->table->table;
    EXPECT_EQ(t->ops->vdb_op_verify(t, 6), kStatusOk) << "the table does not verify";
  }
  // The rows of a query, through the statement interface.
  std::vector<std::string> select(const std::string& text) {
    EXPECT_EQ(prepare(text), 0) << error_text();
    return output_rows();
  }
};

struct FailingCase {
  const char* setup;      // run first without a failure (null: none)
  const char* statement;  // '@' stands for the table
  const char* changed;    // a query whose rows are the rows the statement changed
  int64_t rows;           // rows the statement changes when nothing fails
};

const FailingCase kFailingCases[] = {
    {nullptr, "DELETE FROM @ WHERE QTY > 4", "SELECT PNO FROM @ WHERE QTY > 4", 3},
    {nullptr, "UPDATE @ SET PDESC = 'x', QTY = QTY + 100 WHERE QTY > 4", "SELECT PNO FROM @ WHERE PDESC = 'x'", 3},
    {nullptr, "UPDATE @ SET PDESC = 'y'", "SELECT PNO FROM @ WHERE PDESC = 'y'", 4},
    {"DELETE FROM @ WHERE QTY = 9", "INSERT INTO @ (PNO, QTY) VALUES ('P00077', 77)",
     "SELECT PNO FROM @ WHERE QTY = 77", 1},
};

TEST_P(DmlWriteFailures, AWriteFailingPartWayReportsTheRowsChangedAndLeavesTheTableConsistent) {
  for (const FailingCase& c : kFailingCases) {
    bool finished = false;
    for (int n = 1; n < 400 && !finished; ++n) {
      SCOPED_TRACE(std::string(c.statement) + ", failing change " + std::to_string(n));
      ASSERT_NO_FATAL_FAILURE(reopen());
      if (c.setup != nullptr) {
        ASSERT_EQ(change(sql(c.setup)), 0) << error_text();
      }
      ASSERT_EQ(prepare(sql(c.statement)), 0) << error_text();
      StatusCode s = 0;
      int failed = 0;
      {
        FaultInjection fault(FaultCall::kChange, n, EIO);
        s = sql_execute(&cursor);
        failed = fault.failed();
      }
      const int64_t changed = cursor.statement->rows_changed;
      ASSERT_NO_FATAL_FAILURE(expect_target_verifies());
      if (s == 0) {
        EXPECT_EQ(failed, 0) << "a failed write went unreported";
        EXPECT_EQ(changed, c.rows);
        finished = true;
      } else {
        ASSERT_EQ(s, kSqlExecuteRaised);
        // The last row's change may have been made before a write after it
        // failed: it is counted.
        EXPECT_GE(changed, 0);
        EXPECT_LE(changed, c.rows);
        EXPECT_NE(error_text().find(std::to_string(changed) + " rows changed"), std::string::npos) << error_text();
      }
      EXPECT_EQ(static_cast<int64_t>(select(sql(c.changed)).size()),
                std::string(c.statement).rfind("DELETE", 0) == 0 ? c.rows - changed : changed);
    }
    EXPECT_TRUE(finished) << c.statement << " never finished";
  }
}

INSTANTIATE_TEST_SUITE_P(LongBothFormats, DmlWriteFailures,
                         testing::Values(Service{"q7", "PARTS"}, Service{"qold", "PARTS_OLD"}),
                         [](const testing::TestParamInfo<Service>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vorn::test
