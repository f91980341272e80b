// Dynamic parameters through the statement interface: a caller sets each
// "?" after the prepare and before the execution or the first fetch, in the
// type of the column the binder tied it to; a value of another kind, or one
// that does not fit the column, is refused with an engine error and never
// stored cut, rounded or wrapped; a parameter without a value refuses the
// execution.
#include <ostream>
#include <string>
#include <vector>

#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/values.h"

namespace vorn::test {
namespace {

class Parameters : public QueryTest {
 protected:
  // Prepares text and sets values as parameters 1, 2, ...: the engine error
  // of the first set refused (0 when all were set).
  int prepare_with(const char* service, const std::string& text, const std::vector<SqlValue>& values) {
    open(service);
    db->partition = 1;  // a table opened for changing takes a partition
    EXPECT_EQ(prepare(text), 0) << last_message;
    for (size_t i = 0; i < values.size(); ++i) {
      const StatusCode s = sql_set_parameter(&cursor, static_cast<int32_t>(i) + 1, values[i]);
      if (s == kSqlExecuteRaised) return cursor.statement->error_number;
      EXPECT_EQ(s, 0);
    }
    return 0;
  }
  // Runs the prepared statement: a query's rows through the statement
  // interface, or "changed N" for a data-manipulation statement; the engine
  // error raised in *raised.
  std::vector<std::string> run_prepared(int* raised) {
    *raised = 0;
    if (sql_output_format(&cursor) == nullptr) {
      const StatusCode s = sql_execute(&cursor);
      if (s == kSqlExecuteRaised) *raised = cursor.statement->error_number;
      return {"changed " + std::to_string(cursor.statement->rows_changed)};
    }
    std::vector<std::string> out;
    StatusCode s = 0;
    while ((s = sql_fetch(&cursor)) == 0) {
      const RowSet* rs = sql_output_format(&cursor);
      std::string row;
      for (int32_t i = 0; i < rowset_column_count(rs); ++i) row += (i > 0 ? "|" : "") + value_text(tree(), rs, i);
      out.push_back(row);
    }
    if (s == kSqlExecuteRaised) *raised = cursor.statement->error_number;
    return out;
  }
  // The rows of a query without parameters.
  std::vector<std::string> query(const std::string& text) {
    EXPECT_EQ(prepare(text), 0) << last_message;
    int raised = 0;
    std::vector<std::string> out = run_prepared(&raised);
    EXPECT_EQ(raised, 0) << error_text();
    return out;
  }
};

struct ParameterCase {
  const char* what;
  const char* service;
  const char* statement;
  std::vector<SqlValue> values;
  // The rows (or "changed N") the statement gives.
  std::vector<std::string> rows;
  // For a data-manipulation statement: a query, and the rows that prove the change.
  const char* check = nullptr;
  std::vector<std::string> check_rows = {};
};

// 2021-03-04 and 2024-02-29 as Julian day numbers (as the fixture reads dates back).
const ParameterCase kCases[] = {
    {"an integer in WHERE", "q7", "SELECT PNO FROM PARTS WHERE QTY = ?", {sql_value_integer(7)}, {"P00002"}},
    {"a text in WHERE, the parameter written before its column",
     "q7",
     "SELECT QTY FROM PARTS WHERE ? = PNO",
     {sql_value_text("P00001")},
     {"3"}},
    {"a text shorter than its column, its trailing blanks not counting",
     "q7",
     "SELECT QTY FROM PARTS WHERE PDESC = ?",
     {sql_value_text("nut   ")},
     {"7"}},
    {"a decimal in WHERE",
     "q7",
     "SELECT ONO FROM ORDERS WHERE PRICE = ? ORDER BY ONO",
     {sql_value_decimal(1250, 2)},
     {"1", "13"}},
    {"a decimal with fewer decimals than its column and trailing zeros",
     "q7",
     "SELECT ONO FROM ORDERS WHERE PRICE = ? ORDER BY ONO",
     {sql_value_decimal(-325000, 5)},
     {"2", "14"}},
    {"an integer for a decimal column",
     "q7",
     "SELECT ONO FROM ORDERS WHERE PRICE = ?",
     {sql_value_integer(100)},
     {"4"}},
    {"dates in WHERE",
     "q7",
     "SELECT ONO FROM ORDERS WHERE ODATE BETWEEN ? AND ? ORDER BY ONO",
     {sql_value_date(2015, 5, 5), sql_value_date(2024, 2, 29)},
     {"4", "9", "12"}},
    {"NULL matches no row", "q7", "SELECT PNO FROM PARTS WHERE QTY = ?", {sql_value_null()}, {}},
    {"parameters on the old-format database",
     "qold",
     "SELECT ONO FROM ORDERS_OLD WHERE PNO = ? AND AMT > ? ORDER BY ONO",
     {sql_value_text("P00001"), sql_value_integer(-1)},
     {"1", "10"}},
    {"every kind in INSERT VALUES",
     "q7",
     "INSERT INTO ORDERS (ONO, PNO, AMT, ODATE, PRICE) VALUES (?, ?, ?, ?, ?)",
     {sql_value_integer(20), sql_value_text("P00004"), sql_value_integer(-7), sql_value_date(2021, 3, 4),
      sql_value_decimal(-1234, 2)},
     {"changed 1"},
     "SELECT PNO, AMT, ODATE, PRICE FROM ORDERS WHERE ONO = 20",
     {"P00004|-7|2459278|-12.34"}},
    {"NULL in INSERT VALUES",
     "qold",
     "INSERT INTO ORDERS_OLD (ONO, PNO, AMT, PRICE) VALUES (?, ?, ?, ?)",
     {sql_value_integer(21), sql_value_null(), sql_value_integer(4), sql_value_null()},
     {"changed 1"},
     "SELECT PNO, AMT, PRICE FROM ORDERS_OLD WHERE ONO = 21",
     {"NULL|4|NULL"}},
    {"parameters in UPDATE SET and WHERE",
     "q7",
     "UPDATE ORDERS SET AMT = ? WHERE PNO = ?",
     {sql_value_integer(-2147483647 - 1), sql_value_text("P00002")},
     {"changed 3"},
     "SELECT ONO FROM ORDERS WHERE AMT < -2000000000 ORDER BY ONO",
     {"3", "9", "13"}},
};

void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.what; }

class ParameterValues : public Parameters, public testing::WithParamInterface<ParameterCase> {};

TEST_P(ParameterValues, OfEachKindSetInWhereAndInInsertValuesGiveTheirRows) {
  const ParameterCase& c = GetParam();
  SCOPED_TRACE(c.what);
  ASSERT_EQ(prepare_with(c.service, c.statement, c.values), 0) << error_text();
  int raised = 0;
  EXPECT_EQ(run_prepared(&raised), c.rows);
  EXPECT_EQ(raised, 0) << error_text();
  if (c.check != nullptr) {
    EXPECT_EQ(query(c.check), c.check_rows);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ParameterValues, testing::ValuesIn(kCases));

struct RefusalCase {
  const char* what;
  const char* statement;
  std::vector<SqlValue> values;  // the last one is refused
  int error;
  int32_t number = 0;  // set as this parameter number instead (0: the last value's own)
};

const RefusalCase kRefusals[] = {
    {"a text for an integer column", "SELECT PNO FROM PARTS WHERE QTY = ?", {sql_value_text("7")}, 99},
    {"an integer for a text column", "SELECT QTY FROM PARTS WHERE PNO = ?", {sql_value_integer(1)}, 99},
    {"a decimal for an integer column", "SELECT PNO FROM PARTS WHERE QTY = ?", {sql_value_decimal(70, 1)}, 99},
    {"a date for a decimal column", "SELECT ONO FROM ORDERS WHERE PRICE = ?", {sql_value_date(2000, 1, 1)}, 99},
    {"a text longer than its column", "SELECT QTY FROM PARTS WHERE PNO = ?", {sql_value_text("P000011")}, 99},
    {"an integer beyond a 4-byte column", "SELECT PNO FROM PARTS WHERE QTY = ?", {sql_value_integer(2147483648)}, 99},
    {"a decimal with more decimals than its column keeps",
     "SELECT ONO FROM ORDERS WHERE PRICE = ?",
     {sql_value_decimal(12345, 3)},
     99},
    {"a decimal with more digits than its column holds",
     "SELECT ONO FROM ORDERS WHERE PRICE = ?",
     {sql_value_decimal(12345678, 2)},
     99},
    {"a decimal with a scale beyond 18", "SELECT ONO FROM ORDERS WHERE PRICE = ?", {sql_value_decimal(1, 19)}, 99},
    {"a day that is no date", "SELECT ONO FROM ORDERS WHERE ODATE = ?", {sql_value_date(2023, 2, 29)}, 156},
    {"a parameter no column types", "SELECT PNO FROM PARTS WHERE ? = ?", {sql_value_integer(1)}, 160},
    {"a parameter number the statement does not have",
     "SELECT PNO FROM PARTS WHERE QTY = ?",
     {sql_value_integer(1)},
     155,
     2},
    {"parameter number 0", "SELECT PNO FROM PARTS WHERE QTY = ?", {sql_value_integer(1)}, 155, -1},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class ParameterRefusals : public Parameters, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ParameterRefusals, AValueOfTheWrongKindOrOneThatDoesNotFitIsRefusedAndLeavesTheParameterUnset) {
  const RefusalCase& c = GetParam();
  SCOPED_TRACE(c.what);
  open("q7");
  ASSERT_EQ(prepare(c.statement), 0) << last_message;
  for (size_t i = 0; i + 1 < c.values.size(); ++i)
    ASSERT_EQ(sql_set_parameter(&cursor, static_cast<int32_t>(i) + 1, c.values[i]), 0) << error_text();
  const int32_t number = c.number > 0 ? c.number : c.number < 0 ? 0 : static_cast<int32_t>(c.values.size());
  EXPECT_EQ(sql_set_parameter(&cursor, number, c.values.back()), kSqlExecuteRaised);
  EXPECT_EQ(cursor.statement->error_number, c.error) << error_text();
  EXPECT_EQ(sql_current_statement(), nullptr);
  // Nothing was stored: the statement still has a parameter without a value.
  int raised = 0;
  EXPECT_EQ(run_prepared(&raised), std::vector<std::string>{});
  EXPECT_EQ(raised, 126) << error_text();
}
INSTANTIATE_TEST_SUITE_P(Cases, ParameterRefusals, testing::ValuesIn(kRefusals));

TEST_F(Parameters, AValueRefusedAfterAGoodOneLeavesTheParameterUnset) {
  open("q7");
  ASSERT_EQ(prepare("SELECT PNO FROM PARTS WHERE QTY = ?"), 0) << last_message;
  ASSERT_EQ(sql_set_parameter(&cursor, 1, sql_value_integer(7)), 0) << error_text();
  EXPECT_EQ(sql_set_parameter(&cursor, 1, sql_value_integer(int64_t{1} << 40)), kSqlExecuteRaised);
  int raised = 0;
  run_prepared(&raised);
  EXPECT_EQ(raised, 126);
}

TEST_F(Parameters, AStatementWithAnUnsetParameterIsRefusedWithParameterNotInit) {
  struct Unset {
    const char* statement;
    std::vector<SqlValue> values;  // parameter 1 onwards; the rest stay unset
  };
  const Unset cases[] = {
      {"SELECT PNO FROM PARTS WHERE QTY = ?", {}},
      {"SELECT ONO FROM ORDERS WHERE PNO = ? AND AMT = ?", {sql_value_text("P00001")}},
      {"INSERT INTO ORDERS (ONO, PNO) VALUES (?, ?)", {sql_value_integer(30)}},
  };
  for (const Unset& c : cases) {
    SCOPED_TRACE(c.statement);
    ASSERT_EQ(prepare_with("q7", c.statement, c.values), 0) << error_text();
    int raised = 0;
    run_prepared(&raised);
    EXPECT_EQ(raised, 126) << error_text();
    EXPECT_EQ(cursor.statement->rows_changed, 0);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM ORDERS WHERE ONO = 30"), std::vector<std::string>{"0"});
}

TEST_F(Parameters, ExecutingAgainWithNewValuesUsesTheNewValues) {
  ASSERT_EQ(prepare_with("q7", "INSERT INTO ORDERS (ONO, PNO, AMT) VALUES (?, ?, ?)",
                         {sql_value_integer(40), sql_value_text("P00040"), sql_value_integer(1)}),
            0)
      << error_text();
  int raised = 0;
  EXPECT_EQ(run_prepared(&raised), std::vector<std::string>{"changed 1"});
  ASSERT_EQ(sql_set_parameter(&cursor, 1, sql_value_integer(41)), 0) << error_text();
  ASSERT_EQ(sql_set_parameter(&cursor, 2, sql_value_text("P00041")), 0) << error_text();
  ASSERT_EQ(sql_set_parameter(&cursor, 3, sql_value_integer(2)), 0) << error_text();
  EXPECT_EQ(run_prepared(&raised), std::vector<std::string>{"changed 1"});
  EXPECT_EQ(raised, 0) << error_text();
  EXPECT_EQ(query("SELECT ONO, PNO, AMT FROM ORDERS WHERE ONO >= 40 ORDER BY ONO"),
            (std::vector<std::string>{"40|P00040|1", "41|P00041|2"}));

  // A query runs once a prepare: preparing it again takes new values.
  for (const char* pno : {"P00040", "P00041"}) {
    ASSERT_EQ(prepare("SELECT ONO FROM ORDERS WHERE PNO = ?"), 0) << last_message;
    ASSERT_EQ(sql_set_parameter(&cursor, 1, sql_value_text(pno)), 0) << error_text();
    EXPECT_EQ(run_prepared(&raised), std::vector<std::string>{pno == std::string("P00040") ? "40" : "41"});
  }
}

TEST_F(Parameters, AConjunctThatReadsNoTableIsTestedWhileRowsAreReadNotWhilePlanning) {
  struct Case {
    const char* statement;
    int32_t qty;                    // the value of the one parameter
    std::vector<std::string> rows;  // the rows the execution gives
    int raised;                     // the engine error it raises (0: none)
  };
  // A statement with dynamic parameters may be executed with other values
  // than the ones it was planned with: the planner evaluates no conjunct.
  // A division by zero in one is raised only once a row reaches it.
  const Case cases[] = {
      {"SELECT PNO FROM PARTS WHERE QTY = ? AND 1 = 1", 7, {"P00002"}, 0},
      {"SELECT PNO FROM PARTS WHERE QTY = ? AND 1 = 0", 7, {}, 0},
      {"SELECT PNO FROM PARTS WHERE QTY = ? AND 1 / 0 = 1", 8, {}, 0},
      {"SELECT PNO FROM PARTS WHERE QTY = ? AND 1 / 0 = 1", 7, {}, kSqlErrIntDivisionByZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statement) + " with " + std::to_string(c.qty));
    ASSERT_EQ(prepare_with("q7", c.statement, {sql_value_integer(c.qty)}), 0) << error_text();
    int raised = 0;
    EXPECT_EQ(run_prepared(&raised), c.rows);
    EXPECT_EQ(raised, c.raised) << error_text();
  }
}

TEST_F(Parameters, SettingAParameterWithoutAPreparedStatementIsRefused) {
  open("q7");
  EXPECT_EQ(sql_set_parameter(&cursor, 1, sql_value_integer(1)), kSqlExecuteNothing);
}

}  // namespace
}  // namespace vorn::test
