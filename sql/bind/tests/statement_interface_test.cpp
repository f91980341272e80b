// The statement interface: a prepared query describes its result columns
// and delivers its rows through them; execution and fetching answer for the
// statements they serve and refuse the others.
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "sql/bind/tests/query_fixture.h"

namespace vorn::test {
namespace {

class StatementInterface : public QueryTest {};

TEST_F(StatementInterface, AQueryDescribesItsColumnsAndItsRowsLieWhereTheDescriptorsSay) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ASSERT_EQ(prepare("SELECT PDESC, QTY, PNO, QTY + 1 FROM PARTS"), 0) << error_text();
  EXPECT_EQ(sql_execute(&cursor), 0);
  ASSERT_EQ(sql_output_column_count(&cursor), 4);
  struct Want {
    const char* name;
    int32_t type, length, offset;
  };
  const Want want[] = {{"PDESC", kColumnChar, 10, 0},
                       {"QTY", kColumnInteger, 4, 10},
                       {"PNO", kColumnChar, 6, 14},
                       {"EXPR_1", kColumnInteger, 4, 20}};
  for (int32_t i = 0; i < 4; ++i) {
    SqlColumnInfo info{};
    ASSERT_TRUE(sql_output_column(&cursor, i, &info));
    EXPECT_STREQ(info.name, want[i].name);
    EXPECT_EQ(info.type, want[i].type);
    EXPECT_EQ(info.length, want[i].length);
    EXPECT_EQ(info.offset, want[i].offset);
  }
  SqlColumnInfo none{};
  EXPECT_FALSE(sql_output_column(&cursor, 4, &none));
  ASSERT_EQ(sql_fetch(&cursor), 0);
  const RowSet* out = sql_output_format(&cursor);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->row), 10), "washer    ");
  EXPECT_EQ(get_be(out->row + 10, 4), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->row + 14), 6), "P00003");
  EXPECT_EQ(get_be(out->row + 20, 4), 6u);
  int rows = 1;
  StatusCode s = 0;
  while ((s = sql_fetch(&cursor)) == 0) ++rows;
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(status_module(s), 2u) << std::hex << s;
}

TEST_F(StatementInterface, ExecutionAndFetchingRefuseWhatTheyDoNotServe) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  EXPECT_EQ(sql_execute(&cursor), kSqlExecuteNothing);  // nothing prepared
  EXPECT_EQ(sql_fetch(&cursor), kSqlExecuteNothing);
  db->partition = 1;
  ASSERT_EQ(prepare("DELETE FROM PARTS WHERE QTY = 3"), 0) << error_text();
  EXPECT_EQ(sql_output_column_count(&cursor), 0);
  EXPECT_EQ(sql_fetch(&cursor), kSqlExecuteNothing);
  EXPECT_EQ(sql_execute(&cursor), 0) << error_text();
  EXPECT_EQ(cursor.statement->rows_changed, 1);
}

TEST_F(StatementInterface, ARaiseDuringExecutionIsReportedWithItsNumberAndNoStatementStaysCurrent) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  db->partition = 1;
  ASSERT_EQ(prepare("UPDATE PARTS SET PDESC = 'a text too long for it'"), 0) << error_text();
  EXPECT_EQ(sql_execute(&cursor), kSqlExecuteRaised);
  EXPECT_EQ(cursor.statement->error_number, 386);
  EXPECT_EQ(cursor.statement->rows_changed, 0);
  EXPECT_EQ(sql_current_statement(), nullptr);
}

// ORDER BY with an integer sorts by that column of the select list; one that
// names no column is refused as the first fetch sorts, whether or not the
// integer fits four bytes. A number with a point is an expression: a
// constant key.
TEST_F(StatementInterface, AnOrderByPositionPastTheColumnsIsRefusedHoweverLarge) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  const struct {
    const char* text;
    int error;  // raised by the first fetch; 0: rows
  } cases[] = {
      {"SELECT PNO, QTY FROM PARTS ORDER BY 2", 0},
      {"SELECT PNO, QTY FROM PARTS ORDER BY 5", 130},
      {"SELECT PNO, QTY FROM PARTS ORDER BY 2147483648", 130},
      {"SELECT PNO, QTY FROM PARTS ORDER BY -2147483649", 130},
      {"SELECT PNO, QTY FROM PARTS ORDER BY 2147483648.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(prepare(c.text), 0) << error_text();
    ASSERT_EQ(sql_execute(&cursor), 0) << error_text();
    const StatusCode s = sql_fetch(&cursor);
    if (c.error == 0) {
      EXPECT_EQ(s, 0u) << error_text();
    } else {
      EXPECT_EQ(s, kSqlExecuteRaised);
      EXPECT_EQ(cursor.statement->error_number, c.error);
    }
  }
}

// The 32-bit sum of an INTEGER column that passes its range is the user's
// error, naming the column and the sum reached; a real sum holds it.
TEST_F(StatementInterface, AnIntegerSumBeyondItsRangeIsRefusedNamingTheColumn) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  // Each product fits 32 bits; their sum passes it at the third row.
  ASSERT_EQ(prepare("SELECT SUM(QTY * 200000000) FROM PARTS"), 0) << error_text();
  ASSERT_EQ(sql_execute(&cursor), 0) << error_text();
  EXPECT_EQ(sql_fetch(&cursor), kSqlExecuteRaised);
  EXPECT_EQ(cursor.statement->error_number, 150);
  EXPECT_EQ(error_text(), "SUM(expression) reaches 3000000000, beyond the 32-bit range of an INTEGER sum");
  ASSERT_EQ(prepare("SELECT SUM(DISTINCT PARTS.QTY) FROM PARTS"), 0) << error_text();
  ASSERT_EQ(sql_execute(&cursor), 0) << error_text();
  EXPECT_EQ(sql_fetch(&cursor), 0u) << error_text();
  ASSERT_EQ(prepare("SELECT SUM(QTY * 200000000.0) FROM PARTS"), 0) << error_text();
  ASSERT_EQ(sql_execute(&cursor), 0) << error_text();
  EXPECT_EQ(sql_fetch(&cursor), 0u) << error_text();
}

}  // namespace
}  // namespace vorn::test
