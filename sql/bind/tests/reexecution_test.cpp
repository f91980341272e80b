// Running a prepared query again: after sql_execute the next fetch starts
// from the first row, whatever the earlier fetches left in the tree (a scan
// at its end, an index range, sorted rows and their work files, set
// functions and their groups, a merge join's buffered rows, a UNION's
// phase, a sub-query's copies), and the rows are those the tables hold at
// that time.
#include <string>
#include <vector>

#include "sql/bind/access_paths.h"
#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/access.h"
#include "sql/exec/join.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/node_state.h"
#include "sql/exec/sort.h"

namespace vorn::test {

namespace {

// How a case's query is read: the planner scans, or reads the table through
// the index filter it chose, or joins through the condition it moved into the
// join; each case names what its query is planned to.
enum class Path { kScan, kIndex, kJoin };

class Reexecution : public QueryTest {
 protected:
  // Prepares text (the planner chooses its access paths); a test failure
  // when it fails.
  void prepare_with(const std::string& text, Path) {
    ASSERT_EQ(prepare(text), 0) << error_text() << " " << last_message;
  }
  // Executes the prepared query and fetches at most limit rows.
  std::vector<std::string> run_again(size_t limit = 100) {
    EXPECT_EQ(sql_execute(&cursor), 0) << error_text();
    std::vector<std::string> got = output_rows();
    if (got.size() > limit) got.resize(limit);
    return got;
  }
  // Executes the prepared query and fetches only its first row.
  std::vector<std::string> first_row() {
    EXPECT_EQ(sql_execute(&cursor), 0) << error_text();
    std::vector<std::string> got;
    if (sql_fetch(&cursor) != 0) return got;
    const RowSet* rs = sql_output_format(&cursor);
    std::string row;
    for (int32_t i = 0; i < rowset_column_count(rs); ++i) row += (i > 0 ? "|" : "") + value_text(tree(), rs, i);
    got.push_back(row);
    return got;
  }
  // Executes the prepared query whole, then stopped after its first row,
  // then whole again: rows each time it runs whole.
  void expect_rows_each_run(const std::vector<std::string>& rows) {
    EXPECT_EQ(run_again(), rows);
    EXPECT_EQ(first_row(), std::vector<std::string>(rows.begin(), rows.begin() + std::min<size_t>(1, rows.size())));
    EXPECT_EQ(run_again(), rows);
  }
  // Runs a statement that changes rows on a cursor of its own; the rows it
  // changed.
  int64_t change(const std::string& text) {
    SqlCursor other{nullptr, &connection};
    char* message = nullptr;
    const StatusCode prepared = sql_prepare(&other, text.c_str(), text.size(), sql_prepare_dispatch, &message);
    heap_free(message);
    EXPECT_EQ(prepared, 0) << text;
    int64_t changed = -1;
    if (prepared == 0) {
      EXPECT_EQ(sql_execute(&other), 0) << text;
      changed = other.statement->rows_changed;
    }
    if (other.statement != nullptr) sql_close_statement(&other, 1);
    return changed;
  }
};

struct Case {
  const char* what;
  const char* query;
  Path path;
  std::vector<std::string> rows;
};

// Every kind of node that keeps state between fetches.
const Case kCases[] = {
    {"scan", "SELECT PNO, QTY FROM PARTS WHERE QTY > 4", Path::kScan, {"P00003|5", "P00002|7", "NULL|9"}},
    {"index filter", "SELECT PNO, QTY FROM PARTS WHERE PNO = 'P00002'", Path::kIndex, {"P00002|7"}},
    {"TOP", "SELECT TOP 2 PNO FROM PARTS", Path::kScan, {"P00003", "P00001"}},
    {"ORDER BY", "SELECT PNO, QTY FROM PARTS ORDER BY QTY DESC", Path::kScan,
     {"NULL|9", "P00002|7", "P00003|5", "P00001|3"}},
    {"DISTINCT", "SELECT DISTINCT PNO FROM ORDERS WHERE AMT > 0", Path::kScan,
     {"P00001", "P00002", "P00003", "P00008", "P00009", "NULL"}},
    {"GROUP BY and HAVING",
     "SELECT PNO, COUNT(*), SUM(AMT), MAX(AMT), AVG(AMT) FROM ORDERS GROUP BY PNO HAVING COUNT(*) > 1",
     Path::kScan, {"P00001|3|-10|10|-3", "P00002|3|0|100|0", "P00003|3|8|10|2"}},
    {"set functions over the whole input", "SELECT COUNT(*), AVG(QTY), -MIN(QTY) AS M FROM PARTS", Path::kScan,
     {"4|6|-3"}},
    {"index join", "SELECT o.ONO, p.QTY FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", Path::kJoin,
     {"2|5", "7|5", "12|5", "1|3", "5|3", "10|3", "3|7", "9|7", "13|7"}},
    {"merge join", "SELECT a.ONO, b.ONO FROM ORDERS a, ORDERS b WHERE a.AMT = b.AMT", Path::kJoin,
     {"13|13", "5|5", "2|2", "8|2", "2|8", "8|8", "11|11", "3|3", "10|3", "3|10", "10|10", "12|12", "6|6", "7|7",
      "1|7", "7|1", "1|1", "4|4", "14|14", "9|9"}},
    {"UNION", "SELECT PNO FROM PARTS WHERE QTY < 6 UNION SELECT PNO FROM ORDERS WHERE AMT > 20", Path::kScan,
     {"P00003", "P00001", "P00008", "P00002", "P00009"}},
    {"sub-query", "SELECT PNO FROM PARTS WHERE QTY IN (SELECT AMT FROM ORDERS)", Path::kScan,
     {"P00001", "P00002"}},
    {"comparison with a sub-query", "SELECT PNO FROM PARTS WHERE QTY = (SELECT MAX(QTY) FROM PARTS)", Path::kScan,
     {"NULL"}},
    {"outer join", "SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO", Path::kScan,
     {"P00003|7", "P00003|12", "P00003|2", "P00001|1", "P00001|10", "P00001|5", "P00002|3", "P00002|9",
      "P00002|13", "NULL|NULL"}},
    {"UNION ALL under UNION", "SELECT PNO FROM PARTS UNION ALL SELECT PNO FROM ORDERS UNION SELECT PNO FROM PARTS",
     Path::kScan,
     {"P00003", "P00001", "P00002", "NULL", "P00008", "P00002", "P00003", "P00001", "NULL", "P00009", "P00007",
      "P00005"}},
    {"HAVING over the whole input", "SELECT COUNT(*), SUM(AMT), AVG(AMT) FROM ORDERS HAVING COUNT(*) > 10",
     Path::kScan, {"14|66|4"}},
    {"set functions over no rows", "SELECT COUNT(*), SUM(AMT), MAX(AMT) FROM EMPTY7", Path::kScan,
     {"0|NULL|NULL"}},
    {"HAVING over no rows", "SELECT COUNT(*) FROM EMPTY7 HAVING COUNT(*) = 0", Path::kScan, {"0"}},
    {"labels and expressions over set functions",
     "SELECT PNO, COUNT(*) AS N, SUM(AMT) + 1, -COUNT(*) FROM ORDERS GROUP BY PNO HAVING SUM(AMT) >= 0",
     Path::kScan, {"P00002|3|1|-3", "P00003|3|9|-3", "P00008|1|43|-1", "P00009|1|26|-1", "NULL|1|8|-1"}},
    {"groups in order of their counts", "SELECT PNO, COUNT(*) FROM ORDERS GROUP BY PNO ORDER BY 2 DESC, 1",
     Path::kScan,
     {"P00001|3", "P00002|3", "P00003|3", "P00005|1", "P00007|1", "P00008|1", "P00009|1", "NULL|1"}},
    {"EXISTS", "SELECT PNO FROM PARTS WHERE EXISTS (SELECT * FROM PARTS WHERE QTY > 8)", Path::kScan,
     {"P00003", "P00001", "P00002", "NULL"}},
    {"derived table read again for every outer row",
     "SELECT O.ONO, D.PNO FROM ORDERS O, (SELECT PNO FROM PARTS WHERE QTY < 6) D WHERE D.PNO = O.PNO", Path::kScan,
     {"7|P00003", "1|P00001", "10|P00001", "5|P00001", "12|P00003", "2|P00003"}},
    {"correlated sub-query run again for every outer row",
     "SELECT p.PNO FROM PARTS p WHERE p.QTY = (SELECT COUNT(*) FROM ORDERS x WHERE x.PNO = p.PNO) OR EXISTS "
     "(SELECT * FROM ORDERS x WHERE x.PNO = p.PNO AND x.AMT > 50)",
     Path::kScan, {"P00001", "P00002"}},
    {"correlated sub-query keyed on the outer row through its index",
     "SELECT o.ONO FROM ORDERS o WHERE o.AMT > (SELECT x.AMT FROM ORDERS x WHERE x.ONO = o.ONO + 1)", Path::kIndex,
     {"7", "1", "10", "12", "9", "4"}},
    {"derived table read through its own index filter",
     "SELECT D.PNO, O.ONO FROM (SELECT PNO FROM PARTS WHERE PNO = 'P00002') D, ORDERS O WHERE D.PNO = O.PNO AND "
     "O.AMT > 5",
     Path::kIndex, {"P00002|9"}},
    {"derived table over groups",
     "SELECT D.PNO, D.N FROM (SELECT PNO, COUNT(*) AS N FROM ORDERS GROUP BY PNO) D WHERE D.N > 1", Path::kScan,
     {"P00001|3", "P00002|3", "P00003|3"}},
};

// The case's query over the old catalogue's tables.
std::string old_catalogue_text(std::string text) {
  for (const char* table : {"PARTS", "ORDERS"}) {
    const std::string name = table;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + name.size() + 4)) {
      text.insert(at + name.size(), "_OLD");
    }
  }
  if (const size_t at = text.find("EMPTY7"); at != std::string::npos) text.replace(at, 6, "EMPTY_OLD");
  return text;
}

}  // namespace

TEST_F(Reexecution, AQueryExecutedAgainGivesItsRowsAgainFromTheFirst) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(prepare_with(c.query, c.path));
    const std::vector<std::string> first = run_again();
    EXPECT_EQ(first, c.rows);
    // A run stopped after its first row, then whole ones.
    const std::vector<std::string> one = first_row();
    EXPECT_EQ(one, std::vector<std::string>(first.begin(), first.begin() + std::min<size_t>(1, first.size())));
    EXPECT_EQ(run_again(), first);
    EXPECT_EQ(run_again(), first);
  }
}

TEST_F(Reexecution, OldFormatTablesAreReadAgainFromTheirFirstRow) {
  // The table accesses are the format's own; the nodes above them are not.
  ASSERT_NO_FATAL_FAILURE(open("qold"));
  for (const Case& c : kCases) {
    if (c.path == Path::kScan && std::string(c.what) != "scan" && std::string(c.what) != "ORDER BY") continue;
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(prepare_with(old_catalogue_text(c.query), c.path));
    const std::vector<std::string> first = run_again();
    // The same rows; an index may deliver them in another order.
    EXPECT_EQ(first.size(), c.rows.size());
    const std::vector<std::string> one = first_row();
    EXPECT_EQ(one, std::vector<std::string>(first.begin(), first.begin() + std::min<size_t>(1, first.size())));
    EXPECT_EQ(run_again(), first);
  }
}

TEST_F(Reexecution, SortsThatWroteWorkFilesStartAgainFromTheirFirstRow) {
  // A budget of one row a buffer: every row after the first goes to a work
  // file, and a run stopped part-way leaves files open.
  const size_t budget = sort_set_buffer_limit(1);
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT PNO, QTY FROM PARTS ORDER BY QTY DESC", {"NULL|9", "P00002|7", "P00003|5", "P00001|3"}},
      {"SELECT DISTINCT PNO FROM ORDERS WHERE AMT < 0", {"P00001", "P00002", "P00003", "P00005", "P00007"}},
      {"SELECT PNO, COUNT(*), SUM(AMT) FROM ORDERS GROUP BY PNO HAVING COUNT(*) > 1",
       {"P00001|3|-10", "P00002|3|0", "P00003|3|8"}},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_NO_FATAL_FAILURE(prepare_with(c.query, Path::kScan));
    expect_rows_each_run(c.rows);
  }
  sort_set_buffer_limit(budget);
}

TEST_F(Reexecution, ACorrelatedExistsReadsItsQueryNoFurtherThanItsFirstRow) {
  // P00001's orders are 1, 10 and 5: a row after the first divides by zero,
  // which a query read on past its first row would raise.
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT p.PNO FROM PARTS p WHERE p.PNO = 'P00001' AND EXISTS (SELECT 1 / (x.ONO - 10) FROM ORDERS x "
       "WHERE x.PNO = p.PNO)",
       {"P00001"}},
      {"SELECT p.PNO FROM PARTS p WHERE NOT EXISTS (SELECT 1 / (x.ONO - 10) FROM ORDERS x WHERE x.PNO = p.PNO)",
       {"NULL"}},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_NO_FATAL_FAILURE(prepare_with(c.query, Path::kIndex));
    expect_rows_each_run(c.rows);
  }
}

TEST_F(Reexecution, AQueryExecutedAgainReadsTheRowsTheTablesHoldThen) {
  struct ChangedCase {
    const char* what;
    const char* query;
    Path path;
    std::vector<std::string> before;
    std::vector<std::string> after;  // once P00001's QTY is 8
  };
  const ChangedCase cases[] = {
      {"scan", "SELECT PNO, QTY FROM PARTS WHERE QTY + 0 > 4", Path::kScan,
       {"P00003|5", "P00002|7", "NULL|9"}, {"P00003|5", "P00001|8", "P00002|7", "NULL|9"}},
      {"index bounds", "SELECT PNO, QTY FROM PARTS WHERE QTY > 4", Path::kIndex,
       {"P00003|5", "P00002|7", "NULL|9"}, {"P00003|5", "P00002|7", "P00001|8", "NULL|9"}},
      {"index filter", "SELECT PNO FROM PARTS WHERE QTY = 8", Path::kIndex, {}, {"P00001"}},
      {"ORDER BY", "SELECT PNO FROM PARTS ORDER BY QTY", Path::kScan, {"P00001", "P00003", "P00002", "NULL"},
       {"P00003", "P00002", "P00001", "NULL"}},
      {"set functions", "SELECT COUNT(*), MIN(QTY), SUM(QTY) FROM PARTS WHERE QTY < 9", Path::kScan, {"3|3|15"},
       {"3|5|20"}},
      {"sub-query", "SELECT PNO FROM PARTS WHERE QTY = (SELECT MIN(QTY) FROM PARTS)", Path::kScan, {"P00001"},
       {"P00003"}},
  };
  for (const char* service : {"q7", "qold"}) {
    SCOPED_TRACE(service);
    const bool old = std::string(service) == "qold";
    ASSERT_NO_FATAL_FAILURE(open(service));
    db->partition = 1;  // a table opened for changing takes a partition
    const std::string parts = old ? "PARTS_OLD" : "PARTS";
    for (const ChangedCase& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NO_FATAL_FAILURE(prepare_with(old ? old_catalogue_text(c.query) : c.query, c.path));
      EXPECT_EQ(run_again(), c.before);
      EXPECT_EQ(change("UPDATE " + parts + " SET QTY = 8 WHERE PNO = 'P00001'"), 1);
      EXPECT_EQ(run_again(), c.after);
      EXPECT_EQ(change("UPDATE " + parts + " SET QTY = 3 WHERE PNO = 'P00001'"), 1);
      EXPECT_EQ(run_again(), c.before);
    }
  }
}

}  // namespace vorn::test
