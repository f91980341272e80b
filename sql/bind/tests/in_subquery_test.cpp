// x [NOT] IN (sub-query): a sub-query that reads nothing of the enclosing
// query is read once per run into a set of its values, and answers as the
// comparison with each of its rows does. Each case is run as written and
// with the sub-query made to read the enclosing row (a condition on it that
// every row passes), which compares x with the sub-query's rows one by one
// for every row: both give the case's rows, on the type-7 tables and on the
// old-format ones.
#include <string>
#include <vector>

#include "sql/bind/tests/query_fixture.h"

namespace vorn::test {

namespace {

class InSubquery : public QueryTest {
 protected:
  // The rows of text, or the engine error its prepare or run raised as the
  // one element "error N".
  std::vector<std::string> run_text(const std::string& text) {
    const int error = prepare(text);
    if (error != 0) return {"error " + std::to_string(error)};
    int raised = 0;
    std::vector<std::string> got = rows(nullptr, &raised);
    if (raised != 0) return {"error " + std::to_string(raised)};
    return got;
  }
};

// The outer query is over PARTS p (QTY never NULL: the condition p.QTY =
// p.QTY passes every row); {C} marks where the enclosing row's condition goes
// into the sub-query's WHERE.
struct Case {
  const char* what;
  const char* text;
  std::vector<std::string> rows;
};

const Case kCases[] = {
    {"integers, duplicates among them",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY IN (SELECT o.AMT FROM ORDERS o WHERE o.ONO > 0{C})",
     {"P00001", "P00002"}},
    {"NOT IN integers",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY NOT IN (SELECT o.AMT FROM ORDERS o WHERE o.ONO > 0{C})",
     {"P00003", "NULL"}},
    {"an expression against integers",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY + 2 IN (SELECT o.AMT FROM ORDERS o WHERE o.ONO > 0{C})",
     {"P00003"}},
    {"reals with a NULL among them: no match is UNKNOWN",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY IN (SELECT o.PRICE FROM ORDERS o WHERE o.ONO > 0{C})",
     {"P00001"}},
    {"NOT IN reals with a NULL among them",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY NOT IN (SELECT o.PRICE FROM ORDERS o WHERE o.ONO > 0{C})",
     {}},
    {"NOT IN reals without the NULL",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY NOT IN (SELECT o.PRICE FROM ORDERS o WHERE o.PRICE IS NOT NULL{C})",
     {"P00003", "P00002", "NULL"}},
    {"texts with a NULL among them, and a NULL x",
     "SELECT p.QTY FROM PARTS p WHERE p.PNO IN (SELECT o.PNO FROM ORDERS o WHERE o.ONO > 0{C})",
     {"5", "3", "7"}},
    {"NOT IN texts",
     "SELECT p.QTY FROM PARTS p WHERE p.PNO NOT IN (SELECT o.PNO FROM ORDERS o WHERE o.ONO > 10{C})",
     {"3"}},
    {"texts without their trailing blanks",
     "SELECT p.QTY FROM PARTS p WHERE p.PNO IN (SELECT RTRIM(o.PNO) FROM ORDERS o WHERE o.AMT = 10{C})",
     {"5", "3"}},
    {"one text for every row",
     "SELECT p.QTY FROM PARTS p WHERE p.PNO IN (SELECT 'P00002' FROM ORDERS o WHERE o.ONO > 0{C})",
     {"7"}},
    {"an empty sub-query",
     "SELECT p.QTY FROM PARTS p WHERE p.QTY IN (SELECT o.AMT FROM ORDERS o WHERE o.AMT > 1000{C})",
     {}},
    {"NOT IN an empty sub-query",
     "SELECT p.QTY FROM PARTS p WHERE p.QTY NOT IN (SELECT o.AMT FROM ORDERS o WHERE o.AMT > 1000{C})",
     {"5", "3", "7", "9"}},
    {"NOT IN an empty sub-query with a NULL x",
     "SELECT p.QTY FROM PARTS p WHERE p.PNO NOT IN (SELECT o.PNO FROM ORDERS o WHERE o.AMT > 1000{C})",
     {"5", "3", "7", "9"}},
    {"dates against integers: compared row by row",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY IN (SELECT o.ODATE FROM ORDERS o WHERE o.ONO > 0{C})",
     {}},
};

std::string with_condition(std::string text, const std::string& condition) {
  const size_t at = text.find("{C}");
  if (at != std::string::npos) text.replace(at, 3, condition);
  return text;
}

// The case over the old catalogue's tables.
std::string on_old_tables(std::string text) {
  for (const std::string name : {"PARTS", "ORDERS"})
    for (size_t at = text.find(name + " "); at != std::string::npos; at = text.find(name + " ", at + name.size()))
      text.insert(at + name.size(), "_OLD");
  return text;
}

}  // namespace

TEST_F(InSubquery, AnUncorrelatedSubqueryAnswersAsTheRowByRowComparisonDoes) {
  for (const char* service : {"q7", "qold"}) {
    ASSERT_NO_FATAL_FAILURE(open(service));
    const bool old = std::string(service) == "qold";
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(service) + ": " + c.what);
      const std::string once = with_condition(c.text, "");
      const std::string each = with_condition(c.text, " AND p.QTY = p.QTY");
      const std::vector<std::string> got = run_text(old ? on_old_tables(once) : once);
      EXPECT_EQ(got, c.rows);
      EXPECT_EQ(run_text(old ? on_old_tables(each) : each), got);
    }
  }
}

// The sub-query's rows are read at the first evaluation of a run: a second
// run reads them again, as the tables hold them then.
TEST_F(InSubquery, ARunAgainReadsTheSubqueryAgain) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  db->partition = 1;  // a table opened for changing takes a partition
  ASSERT_EQ(prepare("SELECT o.ONO FROM ORDERS o WHERE o.PNO IN (SELECT p.PNO FROM PARTS p WHERE p.QTY + 0 = 8)"), 0)
      << error_text();
  ASSERT_EQ(sql_execute(&cursor), 0u) << error_text();
  EXPECT_EQ(output_rows(), std::vector<std::string>{});
  SqlCursor other{nullptr, &connection};
  const std::string change = "UPDATE PARTS SET QTY = 8 WHERE PNO = 'P00001'";
  char* message = nullptr;
  ASSERT_EQ(sql_prepare(&other, change.c_str(), change.size(), sql_prepare_dispatch, &message), 0u);
  heap_free(message);
  ASSERT_EQ(sql_execute(&other), 0u);
  EXPECT_EQ(other.statement->rows_changed, 1);
  sql_close_statement(&other, 1);
  ASSERT_EQ(sql_execute(&cursor), 0u) << error_text();
  EXPECT_EQ(output_rows(), (std::vector<std::string>{"1", "10", "5"}));
}

}  // namespace vorn::test
