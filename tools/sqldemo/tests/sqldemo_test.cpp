// vorn_sql_demo run as a real program over the query databases the fixture
// generator makes (storage/tests/fixtures/gen/query_tables.py: PARTS, ORDERS
// and EMPTY tables in the type-7 database "q7" and the old-format one
// "qold", configured as the query tests configure them). Each case works in
// a platform root of its own, found through VORN_SOURCES=/vconf.xml there,
// and pins the driver's whole output and its exit code.
#include "tools/sqldemo/sqldemo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sql/bind/tests/query_fixture.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Pins the SQL demo driver from two sides: the whole program run as a child process, and its value
// formatter called directly on raw bytes. A table of cases feeds the parameterized fixture, which
// starts the program and compares exit code, standard output and standard error in full. A second
// table holds stored field bytes with their expected text, and a plain test builds a column
// description from each row, with no database involved.
struct DemoCase {
  const char* what;
  // The service name comes first, then one complete SQL statement per element; a lone service name
  // gets the usage line.
  std::vector<std::string> args;
  // 0 when every statement succeeds, 1 when one fails even if later ones succeed, 2 when no
  // statement could be run.
  int exit_code;
  // Holds the echo of failed statements too, so the two streams can be matched up by statement
  // order.
  const char* out;
  const char* err;
};

// A column is as wide as its longest heading or value: PRICE takes 8 from 99999.99, so -3.25 gets
// three leading blanks. Text is left-aligned, numbers and dates right-aligned, and NULL follows
// its column. EXPR_1 numbers the unnamed expressions, not the positions: COUNT(*) bears it as
// second column too.
const DemoCase kCases[] = {
    {"integers, dates, decimals and text by their type; NULL as NULL",
     {"q7", "SELECT ONO, PNO, AMT, ODATE, PRICE FROM ORDERS WHERE ONO IN (2, 6, 9, 10) ORDER BY ONO"},
     0,
     "SQL> SELECT ONO, PNO, AMT, ODATE, PRICE FROM ORDERS WHERE ONO IN (2, 6, 9, 10) ORDER BY ONO\n"
     "ONO | PNO    | AMT |      ODATE |    PRICE\n"
     "----+--------+-----+------------+---------\n"
     "  2 | P00003 |  -5 | 2001-07-04 |    -3.25\n"
     "  6 | NULL   |   7 | 2010-10-10 |     NULL\n"
     "  9 | P00002 | 100 | 2015-05-05 |    -0.50\n"
     " 10 | P00001 |   0 | 2003-08-19 | 99999.99\n"
     "(4 rows)\n\n",
     ""},
    {"text trimmed of its trailing blanks, a count per group, on the old-format database",
     {"qold", "SELECT PDESC, QTY FROM PARTS_OLD WHERE QTY < 6 ORDER BY QTY",
      "SELECT PNO, COUNT(*) FROM ORDERS_OLD WHERE AMT > 0 GROUP BY PNO"},
     0,
     "SQL> SELECT PDESC, QTY FROM PARTS_OLD WHERE QTY < 6 ORDER BY QTY\n"
     "PDESC  | QTY\n"
     "-------+----\n"
     "bolt   |   3\n"
     "washer |   5\n"
     "(2 rows)\n\n"
     "SQL> SELECT PNO, COUNT(*) FROM ORDERS_OLD WHERE AMT > 0 GROUP BY PNO\n"
     "PNO    | EXPR_1\n"
     "-------+-------\n"
     "P00001 |      1\n"
     "P00002 |      1\n"
     "P00003 |      2\n"
     "P00008 |      1\n"
     "P00009 |      1\n"
     "NULL   |      1\n"
     "(6 rows)\n\n",
     ""},
    {"a data-manipulation statement reports the rows it changed, and a query then sees them",
     {"q7", "UPDATE ORDERS SET AMT = 1 WHERE AMT < 0", "SELECT COUNT(*) FROM ORDERS WHERE AMT = 1"},
     0,
     "SQL> UPDATE ORDERS SET AMT = 1 WHERE AMT < 0\n"
     "5 rows changed\n\n"
     "SQL> SELECT COUNT(*) FROM ORDERS WHERE AMT = 1\n"
     "EXPR_1\n"
     "------\n"
     "     5\n"
     "(1 row)\n\n",
     ""},
    {"a failing statement prints its error number and text; the next one still runs",
     {"q7", "SELECT NOPE FROM PARTS", "SELEKT 1", "UPDATE PARTS SET PDESC = 'a text too long for it'",
      "SELECT ONO FROM ORDERS WHERE ONO = ?", "SELECT COUNT(*) FROM EMPTY7"},
     1,
     "SQL> SELECT NOPE FROM PARTS\n\n"
     "SQL> SELEKT 1\n\n"
     "SQL> UPDATE PARTS SET PDESC = 'a text too long for it'\n\n"
     "SQL> SELECT ONO FROM ORDERS WHERE ONO = ?\n"
     "ONO\n"
     "---\n"
     "(0 rows)\n\n"
     "SQL> SELECT COUNT(*) FROM EMPTY7\n"
     "EXPR_1\n"
     "------\n"
     "     0\n"
     "(1 row)\n\n",
     "error 71: verify column not found 2: NOPE\n"
     "error 0x28000E: VDB SQL parse failed 0 near 'SELEKT><         1, at offset 6\n"
     "error 386: internal: UPDATE assign column failed 2: column PDESC: the value does not fit; 0 rows changed\n"
     "error 126: dynamic parameter not init\n"},
    {"a database the configuration does not hold",
     {"nosuch", "SELECT 1 FROM PARTS"},
     2,
     "",
     "database 'nosuch' cannot be opened (status 0x10039)\n"},
    {"no statement", {"q7"}, 2, "", "usage: vorn_sql_demo [-u user] service statement...\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DemoCase; without it a failing case would be shown as raw bytes.
void PrintTo(const DemoCase& c, std::ostream* os) { *os << c.what; }

// The query tests' fixture copies the generator's databases and their
// configuration into a fresh platform root.
class SqlDemo : public test::QueryTest, public testing::WithParamInterface<DemoCase> {
 protected:
  test::ProgramRun run_demo(const std::vector<std::string>& args) {
    return test::run_program(VORN_SQL_DEMO_EXE, args, {"VORN_PLATFORM_ROOT=" + root.path(), "VORN_SOURCES=/vconf.xml"},
                             outputs.path());
  }
  test::TempDir outputs;
};

TEST_P(SqlDemo, PrintsEachStatementsRowsOrChangesOrErrorWithItsExitCode) {
  const DemoCase& c = GetParam();
  SCOPED_TRACE(c.what);
  const test::ProgramRun run = run_demo(c.args);
  // The error text is added to the message because a wrong exit code alone does not say which
  // statement failed.
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
}
// Cases are named by their index, so inserting one in the middle renames those after it; append
// when test filters matter.
INSTANTIATE_TEST_SUITE_P(Cases, SqlDemo, testing::ValuesIn(kCases));

// One field of each kind as the driver writes it: the bytes of its stored
// form at the start of a row.
struct ValueCase {
  uint8_t type;
  std::vector<uint8_t> bytes;
  const char* text;
  // Nonzero makes the value NULL whatever its bytes hold; CHAR and NUMBER fields filled with 0xFF
  // are NULL even when this is 0.
  int32_t null_flag = 0;
  uint8_t precision = 0;
  // Digits after the decimal point: the digits 1250 with scale 2 give 12.50.
  uint8_t scale = 0;
};

// Integer width decides the sign: FF FF FF FB is -5, but the two bytes FF FB are 65531. NUMBER
// holds one decimal digit per half byte after a leading sign half byte, where 1 means negative.
// TIME 00 91 6E is 37230 seconds, or 10:20:30.
const ValueCase kValues[] = {
    {kColumnChar, {'n', 'u', 't', ' ', ' '}, "nut"},
    {kColumnChar, {0xFF, 0xFF, 0xFF}, "NULL"},
    {kColumnInteger, {0xFF, 0xFF, 0xFF, 0xFB}, "-5"},
    {kColumnInteger, {0x00, 0x00, 0x00, 0x07}, "NULL", 1},
    {kColumnInteger, {0xFF, 0xFB}, "65531"},
    {kColumnNumber, {0x00, 0x00, 0x12, 0x50}, "12.50", 0, 7, 2},
    {kColumnNumber, {0x10, 0x00, 0x00, 0x01}, "-0.01", 0, 7, 2},
    {kColumnNumber, {0xFF, 0xFF, 0xFF, 0xFF}, "NULL", 0, 7, 2},
    {kColumnDate, {0x00, 0x25, 0x86, 0x8E}, "2021-03-04"},
    {kColumnTime, {0x00, 0x91, 0x6E}, "10:20:30"},
    {kColumnTimestamp, {0x39, 0xFB, 0x14, 0x14, 0x01, 0xB0}, "2021-03-04 10:20:30"},
    {kColumnHex, {0x0A, 0xFF}, "0AFF"},
};

TEST(SqlDemoValueText, EachTypeIsWrittenInItsOwnForm) {
  for (const ValueCase& c : kValues) {
    // Three cases share the text NULL, so for those the trace does not tell which one failed.
    SCOPED_TRACE(c.text);
    RowSetColumn column{};
    column.desc.type = c.type;
    // The length comes from the byte count, which is what separates the two-byte integer case from
    // the four-byte ones.
    column.desc.length = static_cast<int16_t>(c.bytes.size());
    column.desc.precision = c.precision;
    column.desc.scale = c.scale;
    column.null_flag = c.null_flag;
    EXPECT_EQ(sqldemo_value_text(c.bytes.data(), column), c.text);
  }
}

}  // namespace
}  // namespace vorn
