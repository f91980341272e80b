// Statements run with the planner off (the OPTIMIZATION setting 1: every
// table scanned in the written order, each condition tested where it is
// written) and on (the setting 9, the default), on both table formats: a
// query gives the same rows, a change changes the same rows and leaves the
// same table, and a refused statement is refused alike. Where the planner
// reads a table through an index, the case says so, and the planned
// statement is checked to do it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/access.h"
#include "sql/exec/dml.h"
#include "storage/core/vdb_table.h"

namespace vorn::test {
namespace {

struct Format {
  const char* service;
  const char* orders;  // '@' in a statement
};

const Format kFormats[] = {{"q7", "ORDERS"}, {"qold", "ORDERS_OLD"}};

struct OnOffCase {
  const char* what;
  // A query, or a change followed by check, the query whose rows show it;
  // '@' stands for the format's orders table.
  const char* statement;
  std::vector<std::string> rows;  // in any order
  bool index = false;             // planned, the statement reads the table through an index
  const char* check = nullptr;
  int error = 0;                  // the engine error the statement raises (nothing changed)
};

const OnOffCase kCases[] = {
    // Set functions in WHERE (refused at every level).
    {"a set function in a query's WHERE", "SELECT COUNT(*) FROM @ WHERE COUNT(*) > 3", {}, false, nullptr, 168},
    {"a set function in a sub-query's WHERE", "SELECT ONO FROM @ WHERE ONO IN (SELECT ONO FROM @ WHERE MIN(AMT) > 0)",
     {}, false, nullptr, 168},
    {"a set function in a DELETE's WHERE", "DELETE FROM @ WHERE SUM(AMT) > 50", {}, false,
     "SELECT COUNT(*) FROM @", 168},
    // ... and in an UPDATE's SET list, refused as a mixture of a set
    // function with each row's values.
    {"a set function in an UPDATE's SET list", "UPDATE @ SET AMT = MAX(AMT)", {}, false,
     "SELECT COUNT(*) FROM @", 97},
    // Comparisons whose other side reads the row being read.
    {"a key column compared with its own row's value", "SELECT ONO, AMT FROM @ WHERE ONO = AMT - 3", {"7|10"}},
    {"the same beside a condition that keys an index", "SELECT ONO FROM @ WHERE AMT - 3 = ONO AND PNO = 'P00003'",
     {"7"}, true},
    {"the same in a correlated sub-query",
     "SELECT o.ONO FROM @ o WHERE EXISTS (SELECT ONO FROM @ i WHERE i.ONO = i.AMT - 3 AND i.PNO = o.PNO)",
     {"12", "2", "7"}},
    {"an UPDATE finding its row by it", "UPDATE @ SET AMT = 0 WHERE ONO = AMT - 3", {}, false,
     "SELECT ONO FROM @ WHERE AMT = 0"},
    {"a DELETE finding its rows by it", "DELETE FROM @ WHERE ONO = AMT + 7", {}, false, "SELECT ONO FROM @"},
    // Texts longer than the key column.
    {"a text with trailing blanks", "SELECT ONO FROM @ WHERE PNO = 'P00001 '", {"1", "10", "5"}, true},
    {"a function's blank-padded text", "SELECT ONO FROM @ WHERE PNO = RTRIM('P00001   ')", {"1", "10", "5"}, true},
    {"a text cut to the column", "SELECT ONO FROM @ WHERE PNO = LEFT('P000012', 6)", {"1", "10", "5"}, true},
    {"a text no row equals", "SELECT ONO FROM @ WHERE PNO = 'P000012'", {}, true},
    {"an UPDATE by a text with trailing blanks", "UPDATE @ SET AMT = AMT + 1000 WHERE PNO = 'P00002 '", {}, true,
     "SELECT ONO, AMT FROM @ WHERE AMT > 500"},
    {"a DELETE by a blank-padded text", "DELETE FROM @ WHERE PNO = RTRIM('P00001   ')", {}, true,
     "SELECT ONO FROM @"},
    // NULLs an UPDATE writes stay with their rows.
    {"an UPDATE over a NULL", "UPDATE @ SET PRICE = PRICE - 1 WHERE ONO < 8", {}, false,
     "SELECT ONO, PRICE FROM @ WHERE ONO < 8"},
    {"an UPDATE writing NULL into two rows", "UPDATE @ SET PRICE = NULL WHERE PRICE = 12.50", {}, false,
     "SELECT ONO FROM @ WHERE PRICE IS NULL"},
};

// Each case's statement, then its check, on a fresh copy of the tables.
struct Outcome {
  int error = 0;
  std::vector<std::string> rows;
  std::vector<std::string> check_rows;
  bool index = false;
};

class PlannerOnOff : public QueryTest {
 protected:
  void TearDown() override {
    QueryTest::TearDown();
    sql_optimisation_level = 0;
  }
  // The statement with '@' standing for the orders table.
  static std::string sql(const char* text, const Format& f) {
    std::string out;
    for (const char* at = text; *at != '\0'; ++at) {
      if (*at == '@') {
        out += f.orders;
      } else {
        out += *at;
      }
    }
    return out;
  }
  // The rows of the prepared query, sorted.
  std::vector<std::string> sorted_output() {
    std::vector<std::string> out = output_rows();
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether the first table of the prepared statement is read through an
  // index.
  bool reads_by_index() {
    ParseNode* table = table_node();
    return table != nullptr && table->work != nullptr && table->evaluate != execTable;
  }
  // Runs the case with the planner at level (the setting); a change on the
  // tables as generated.
  Outcome run_case(const OnOffCase& c, const Format& f, const char* level) {
    Outcome o;
    close_statement();
    db_close(db);
    db = nullptr;
    if (c.check != nullptr) {
      // A change works on the tables as generated.
      const std::string copy = "cp -a '" + generated->path() + "/.' '" + root.path() + "'";
      EXPECT_EQ(std::system(copy.c_str()), 0) << copy;
    }
    EnvVar setting("OPTIMIZATION", level);
    open(f.service);
    if (db == nullptr) return o;
    db->partition = 1;  // a table opened for changing takes a partition
    o.error = prepare(sql(c.statement, f));
    if (o.error == 0) {
      o.index = reads_by_index();
      if (c.check == nullptr) {
        o.rows = sorted_output();
        return o;
      }
      const StatusCode s = sql_execute(&cursor);
      if (s == kSqlExecuteRaised) o.error = cursor.statement->error_number;
      const auto* target = static_cast<const DmlTarget*>(tree()->binding);
      if (target != nullptr) {
        VdbTable* t = target->table->table;
        EXPECT_EQ(t->ops->vdb_op_verify(t, 6), kStatusOk) << "the table does not verify";
      }
    }
    if (c.check == nullptr) return o;
    EXPECT_EQ(prepare(sql(c.check, f)), 0) << error_text();
    o.check_rows = sorted_output();
    return o;
  }
};

TEST_F(PlannerOnOff, EachStatementGivesTheSameRowsWithThePlannerOffAndOnOnBothFormats) {
  for (const Format& f : kFormats) {
    for (const OnOffCase& c : kCases) {
      SCOPED_TRACE(std::string(f.service) + ": " + c.what + ": " + sql(c.statement, f));
      const Outcome off = run_case(c, f, "1");
      const Outcome on = run_case(c, f, "9");
      EXPECT_EQ(off.error, c.error);
      EXPECT_FALSE(off.index) << "the planner was not off";
      EXPECT_EQ(on.index, c.index);
      if (c.check == nullptr) {
        std::vector<std::string> expected = c.rows;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(off.rows, expected);
      }
      EXPECT_EQ(on.error, off.error);
      EXPECT_EQ(on.rows, off.rows);
      EXPECT_EQ(on.check_rows, off.check_rows) << "the planned change left other rows";
    }
  }
}

// The checks of the changes, pinned with the planner off: what each change
// leaves (the same on both formats).
TEST_F(PlannerOnOff, EachChangeLeavesTheRowsItShould) {
  struct Left {
    const char* what;
    std::vector<std::string> rows;
  };
  const Left kLeft[] = {
      {"a set function in a DELETE's WHERE", {"14"}},
      {"a set function in an UPDATE's SET list", {"14"}},
      {"an UPDATE finding its row by it", {"10", "3", "7"}},
      {"a DELETE finding its rows by it", {"1", "10", "11", "12", "13", "14", "3", "4", "5", "6", "7", "8", "9"}},
      {"an UPDATE by a text with trailing blanks", {"13|900", "3|1000", "9|1100"}},
      {"a DELETE by a blank-padded text", {"11", "12", "13", "14", "2", "3", "4", "6", "7", "8", "9"}},
      {"an UPDATE over a NULL", {"1|11.5", "2|-4.25", "3|-1", "4|99", "5|-13.5", "6|NULL", "7|6.75"}},
      {"an UPDATE writing NULL into two rows", {"1", "13", "6"}},
  };
  for (const Format& f : kFormats) {
    for (const Left& left : kLeft) {
      const OnOffCase* c = nullptr;
      for (const OnOffCase& each : kCases)
        if (std::string(each.what) == left.what) c = &each;
      ASSERT_NE(c, nullptr) << left.what;
      SCOPED_TRACE(std::string(f.service) + ": " + c->what);
      EXPECT_EQ(run_case(*c, f, "1").check_rows, left.rows);
    }
  }
}

// A value list as long as written (90,000 values, 600 KB of text) is walked
// in a loop wherever a walk meets it: IN, NOT IN and an UPDATE's WHERE give
// their rows, on each format with the planner off and on.
class LongPlannerOnOff : public PlannerOnOff {};

TEST_F(LongPlannerOnOff, AValueListOfNinetyThousandItemsGivesItsRows) {
  std::string evens;
  for (int i = 0; i < 90000; ++i) evens += (i > 0 ? ", " : "") + std::to_string(2 * i);
  const std::string in = "SELECT ONO FROM @ WHERE ONO IN (" + evens + ")";
  const std::string not_in = "SELECT ONO FROM @ WHERE ONO NOT IN (" + evens + ")";
  const std::string update = "UPDATE @ SET AMT = AMT + 1000 WHERE ONO IN (" + evens + ")";
  const std::vector<std::string> even_rows = {"10", "12", "14", "2", "4", "6", "8"};
  const struct {
    const Format& format;
    const char* level;
    OnOffCase c;
  } runs[] = {
      {kFormats[0], "9", {"IN", in.c_str(), even_rows}},
      {kFormats[0], "1", {"NOT IN", not_in.c_str(), {"1", "11", "13", "3", "5", "7", "9"}}},
      {kFormats[1], "1", {"IN", in.c_str(), even_rows}},
      {kFormats[1], "9", {"UPDATE by IN", update.c_str(), {}, false, "SELECT ONO FROM @ WHERE AMT >= 900"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.format.service) + ": " + run.c.what + " at level " + run.level);
    const Outcome o = run_case(run.c, run.format, run.level);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(run.c.check == nullptr ? o.rows : o.check_rows, run.c.check == nullptr ? run.c.rows : even_rows);
  }
}

}  // namespace
}  // namespace vorn::test
