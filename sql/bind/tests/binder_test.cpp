// The binder on both catalogue formats: names, correlation names, "*" and
// "t.*", rights, literals and the select-list classification.
#include "sql/bind/tests/query_fixture.h"

#include "sql/ddl/ddl_access.h"
#include "storage/core/vdb_open.h"

namespace vorn::test {

namespace {

// One statement prepared on one service as one user. A case with a nonzero error leaves expected
// empty, because its rows are not fetched.
struct Outcome {
  const char* service;
  const char* user;
  const char* text;
  int error;                          // the engine error the prepare raises; 0 none
  std::vector<std::string> expected;  // the rows, when it binds
};

class Binder : public QueryTest {
 protected:
  // Opens the service afresh for the case, then prepares. A fatal failure in the open returns from
  // this function only, so a calling loop still goes on to its next case.
  void check(const Outcome& c) {
    SCOPED_TRACE(std::string(c.service) + " " + c.user + ": " + c.text);
    ASSERT_NO_FATAL_FAILURE(open(c.service, c.user));
    const int error = prepare(c.text);
    EXPECT_EQ(error, c.error) << error_text() << " " << last_message;
    // Rows are fetched only when the prepare succeeded and was meant to. After a mismatch there is
    // either no bound statement to run or no expected rows to compare with.
    if (error == 0 && c.error == 0) {
      EXPECT_EQ(rows(), c.expected);
    }
  }
};

// Unsorted on purpose: this is the order in which a scan delivers the rows, with the null key
// last. The comparison is by position, so a change in scan order fails these cases.
const std::vector<std::string> kAllNumbers{"P00003", "P00001", "P00002", "NULL"};

}  // namespace

TEST_F(Binder, NamesResolveOrAreRefusedWithTheirOwnErrors) {
  // Naming PARTS twice is refused without correlation names. With A and B the tables pass, but a
  // bare PNO then fits both. An unknown column under a known qualifier (A.NOPE) has its own error,
  // while an unknown qualifier (C.PNO) gives the same one as an unknown bare column.
  const Outcome cases[] = {
      {"q7", "vcc", "SELECT PNO FROM NOPE", kBindErrTableNotFound, {}},
      {"qold", "vcc", "SELECT PNO FROM NOPE", kBindErrTableNotFound, {}},
      {"q7", "vcc", "SELECT NOPE FROM PARTS", kBindErrColumnNotFound2, {}},
      {"qold", "vcc", "SELECT NOPE FROM PARTS_OLD", kBindErrColumnNotFound2, {}},
      {"q7", "vcc", "SELECT pno FROM parts", 0, kAllNumbers},
      {"q7", "vcc", "SELECT PNO FROM PARTS, PARTS", kBindErrTableTwice, {}},
      {"q7", "vcc", "SELECT PNO FROM PARTS A, PARTS B", kBindErrAmbiguous, {}},
      {"q7", "vcc", "SELECT A.PNO FROM PARTS A, PARTS A", kBindErrCorrelationTwice, {}},
      {"q7", "vcc", "SELECT C.PNO FROM PARTS A", kBindErrColumnNotFound2, {}},
      {"q7", "vcc", "SELECT A.NOPE FROM PARTS A", kBindErrColumnNotFound1, {}},
      {"q7", "vcc", "SELECT A.PNO FROM PARTS A", 0, kAllNumbers},
      {"qold", "vcc", "SELECT A.PNO FROM PARTS_OLD A", 0, kAllNumbers},
      {"q7", "vcc", "SELECT PARTS.PNO FROM PARTS", 0, kAllNumbers},
  };
  for (const Outcome& c : cases) check(c);
}

TEST_F(Binder, StarAndTableStarGiveEveryColumnButTheRowIdentifier) {
  // Three values a row: an identifier column let through by the star would show up as a fourth and
  // fail the comparison.
  const std::vector<std::string> all{"P00003|5|washer", "P00001|3|bolt", "P00002|7|nut", "NULL|9|"};
  const Outcome cases[] = {
      {"q7", "vcc", "SELECT * FROM PARTS", 0, all},
      {"qold", "vcc", "SELECT * FROM PARTS_OLD", 0, all},
      {"q7", "vcc", "SELECT PARTS.* FROM PARTS", 0, all},
      {"qold", "vcc", "SELECT A.* FROM PARTS_OLD A", 0, all},
      {"q7", "vcc", "SELECT OTHER.* FROM PARTS", kBindErrNotReferenced, {}},
  };
  for (const Outcome& c : cases) check(c);
}

// The tool account and the database's administrator read every table; any
// other user reads a table his permissions give a level for, and a user
// without one is refused, on reads as on writes. A name that merely begins
// like the tool account, or the word "administrator", is no administrator.
TEST_F(Binder, RightsAreTheToolAccountsTheAdministratorsOrThePermissionsOnes) {
  const std::vector<std::string> numbers = kAllNumbers;
  // In q7, bob is refused 01_AR_PARTS yet reads PARTS, so the right is decided by table and not by
  // user alone.
  const Outcome cases[] = {
      {"q7", "vcc", "SELECT PNO FROM \"01_AR_PARTS\"", 0, numbers},
      {"q7", "dba", "SELECT PNO FROM \"01_AR_PARTS\"", 0, numbers},
      {"q7", "alice", "SELECT PNO FROM \"01_AR_PARTS\"", 0, numbers},
      {"q7", "bob", "SELECT PNO FROM \"01_AR_PARTS\"", kBindErrNoReadRight, {}},
      {"q7", "vccx", "SELECT PNO FROM \"01_AR_PARTS\"", kBindErrNoReadRight, {}},
      {"q7", "administrator", "SELECT PNO FROM \"01_AR_PARTS\"", kBindErrNoReadRight, {}},
      {"q7", "bob", "SELECT PNO FROM PARTS", 0, numbers},  // a flat tablespace gives every user full rights
      {"qold", "vcc", "SELECT PNO FROM PARTS_OLD", 0, numbers},
      {"qold", "alice", "SELECT PNO FROM PARTS_OLD", 0, numbers},
      {"qold", "bob", "SELECT PNO FROM PARTS_OLD", kBindErrNoReadRight, {}},
      {"qold", "vccjo", "SELECT PNO FROM PARTS_OLD", kBindErrNoReadRight, {}},
      {"qold", "Administrator", "SELECT PNO FROM PARTS_OLD", kBindErrNoReadRight, {}},
  };
  for (const Outcome& c : cases) check(c);
}

TEST_F(Binder, TheConfiguredToolAccountIsTheOneThatPasses) {
  // Set before either case opens its database. The second case shows that the new name replaces
  // vcc instead of joining it: the same query passes for vcc in the rights test above.
  vdb_set_tool_account("tools");
  check({"qold", "tools", "SELECT PNO FROM PARTS_OLD", 0, kAllNumbers});
  check({"qold", "vcc", "SELECT PNO FROM PARTS_OLD", kBindErrNoReadRight, {}});
}

TEST_F(Binder, MidnightIsATimeAndAnHourPastTheDayIsNot) {
  // A time literal yields seconds since midnight, repeated for the four rows of PARTS. Midnight is
  // therefore a valid 0 and must not be taken for a failed conversion. February 2024 has 29 days,
  // so the 30th is refused.
  const Outcome cases[] = {
      {"q7", "vcc", "SELECT {t '00:00:00'} FROM PARTS", 0, {"0", "0", "0", "0"}},
      {"q7", "vcc", "SELECT {t '00:00:01'} FROM PARTS", 0, {"1", "1", "1", "1"}},
      {"q7", "vcc", "SELECT {t '24:00:00'} FROM PARTS", kBindErrTime, {}},
      {"q7", "vcc", "SELECT {d '2024-02-30'} FROM PARTS", kBindErrDate, {}},
  };
  for (const Outcome& c : cases) check(c);
}

TEST_F(Binder, ADayNumberBeyondThe32BitRangeIsRefusedNotWrapped) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  // The first two cases sit on either side of the limit, 2^31 - 1. The last, 2^63 - 1, would
  // become -1 if cut to its low 32 bits.
  const struct {
    const char* text;
    int error;
  } cases[] = {
      {"SELECT {J 2147483647} FROM PARTS", 0},
      {"SELECT {J 2147483648} FROM PARTS", kBindErrDate},
      {"SELECT {J 4297411841} FROM PARTS", kBindErrDate},  // 2444545 after a 32-bit wrap
      {"SELECT {J 9223372036854775807} FROM PARTS", kBindErrDate},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.text), c.error) << c.text << " " << last_message;
}

TEST_F(Binder, TheSelectListIsClassifiedByItsItems) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // One item that is not a plain column changes the class of the whole list, as "PNO, 1" shows.
  const Case cases[] = {
      {"SELECT PNO FROM PARTS", kSelectColumns},
      {"SELECT PNO, QTY, PDESC FROM PARTS", kSelectColumns},
      {"SELECT PNO, 1 FROM PARTS", kSelectExpressions},
      {"SELECT QTY + 1 FROM PARTS", kSelectExpressions},
      {"SELECT 'x' FROM PARTS", kSelectExpressions},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(prepare(c.text), 0) << error_text();
    // The clauses hang in a chain through left. The walk ends at the select list or at null, which
    // the assertion after it catches.
    ParseNode* list = tree()->left;
    while (list != nullptr && list->kind != NODE_SELECT_LIST) list = list->left;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value, c.value);
  }
  // A plain column beside a set function, with no grouping, is refused by the prepare, so there is
  // no list value to read.
  EXPECT_EQ(prepare("SELECT PNO, COUNT(*) FROM PARTS"), kBindErrSetMixture);
}

}  // namespace vorn::test

namespace vorn::test {

// A parameter takes the type of the column of its predicate, whichever side
// it stands on; in the select list it is refused.
TEST_F(Binder, AParameterTakesItsColumnsEntry) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  EXPECT_EQ(prepare("SELECT PNO, ? FROM PARTS"), kBindErrParamInSelect);
  for (const char* text : {"SELECT PNO FROM PARTS WHERE QTY = ?", "SELECT PNO FROM PARTS WHERE ? = QTY"}) {
    SCOPED_TRACE(text);
    // The planner can move an equality on the indexed QTY into the table's filter and drop the
    // WHERE node, so this test needs the tree as written.
    ASSERT_EQ(prepare_as_written(text), 0) << error_text();
    ParseNode* where = tree()->left;
    while (where != nullptr && where->kind != NODE_WHERE) where = where->left;
    ASSERT_NE(where, nullptr);
    ParseNode* comparison = where->right;
    // For "QTY = ?" the parameter is the right operand, for "? = QTY" the left. If neither is one,
    // the next assertion fails.
    ParseNode* parameter = comparison->left->kind == NODE_PARAMETER ? comparison->left : comparison->right;
    ASSERT_EQ(parameter->kind, NODE_PARAMETER);
    // Once bound, the parameter's right pointer holds the matching column's row set entry, not a
    // child node, hence the cast. Code that walks the tree must not follow it as a node.
    const auto* entry = reinterpret_cast<const RowSetColumn*>(parameter->right);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(column_name(&entry->desc), "QTY");
  }
}

// The table's row set lists, per column, the indexes it leads.
TEST_F(Binder, EachColumnKnowsTheIndexesItLeads) {
  for (const char* service : {"q7", "qold"}) {
    SCOPED_TRACE(service);
    ASSERT_NO_FATAL_FAILURE(open(service));
    ASSERT_EQ(prepare(std::string("SELECT PNO FROM ") + (std::string(service) == "q7" ? "PARTS" : "PARTS_OLD")), 0);
    const RowSet* rs = static_cast<const RowSet*>(table_node()->result);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->index_count, 2);
    // Both numbers count from 0: column 1 is QTY, after PNO, and index 1 is the second.
    EXPECT_EQ(rs->columns[1].leading_indexes[0], 1) << "QTY leads the second index";
    // The columns take 24 bytes and the row identifier follows them: 6 bytes for type 7, giving
    // 30, and 4 for the old format's record number, giving 28.
    EXPECT_EQ(rs->row_length, 24 + (std::string(service) == "q7" ? 6 : 4));
  }
}

}  // namespace vorn::test

namespace vorn::test {

// Opened without raising, a refused read is a status and no handle.
TEST_F(Binder, ARefusedOpenIsAStatusWhenItDoesNotRaise) {
  ASSERT_NO_FATAL_FAILURE(open("q7", "bob"));
  // Starts as a non-null pointer that is no table, so the null check below proves that the refused
  // open cleared it.
  VdbTable* t = reinterpret_cast<VdbTable*>(this);
  EXPECT_EQ(table_open(&t, db, "01_AR_PARTS", 'R', 0), kOpenStatusDenied);
  EXPECT_EQ(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(open("q7", "vcc"));
  ASSERT_EQ(table_open(&t, db, "01_AR_PARTS", 'R', 0), kStatusOk);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mode, 'R');
  // This handle was opened directly and belongs to no statement, so the test has to release it
  // itself.
  ddl_table_release(t);
}

}  // namespace vorn::test
