/*
 * Holds the engine's error texts to fixed expectations, from plain lookups up to the line a fatal
 * raise prints. Numbers go through error_message and error_sqlstate, first as exact samples, then
 * as a walk over the whole table and past both of its ends; storage statuses go through
 * error_status_text. The raise in the runtime layer gets its texts from a source that
 * vdb_errors_register installs for the process, so the test that registers it also removes it.
 * Debug output is checked by capturing standard output.
 */
#include "storage/core/vdb_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/sqlsvc.h"

namespace vorn {
namespace {

struct ErrorCase {
  int number;
  const char* message;
  const char* sqlstate;
};

// Numbers across the whole table, with the edges of every SQLSTATE range and
// the texts whose leading blank or letter belongs to them.
const ErrorCase kErrorCases[] = {
    {0, "", "00000"},
    {1, "MEMDEBUG free not found", "S1000"},
    {9, "compare CHAR with unknown", "22005"},
    {16, "convertToInt from unknown type", "22005"},
    {17, "execFactor and first call", "S1000"},
    {26, "factor type not supported", "IM001"},
    {53, "malloc error", "S1000"},
    {63, "term_expr type not supported", "22005"},
    {66, "verify NULL column", "37000"},
    {80, "verify table not found", "S0002"},
    {91, "can't drop the database you're connected to", "S1000"},
    {106, "fill select node not found", "S1000"},
    {107, "exec blank dynamic parameters", "07001"},
    {109, "too many dynamic parameters", "07001"},
    {110, "date conversion error", "22008"},
    {112, "timestamp conversion error", "22008"},
    {113, "internal: set fn node", "S1000"},
    {114, "dynamic param in select", "37000"},
    {142, "max all date bad conversion", "22008"},
    {158, "dynamic parameter bad timestamp conversion", "22008"},
    {159, "dynamic parameter type not yet supported", "S1000"},
    {234, "INT division by zero", "S1000"},
    {235, "REAL division by zero", "22012"},
    {236, "illegal combination of star and set fn one", "IM001"},
    {240, "illegal ORDER BY-GROUP BY combination", "IM001"},
    {241, "illegal ORDER BY-set fn combination", "37000"},
    {242, "illegal ORDER BY-expression combination", "37000"},
    {243, "CHAR longer than BIT 1", "22026"},
    {244, "CHAR longer than BIT 2", "22026"},
    {251, "internal: sort bad type", "S1000"},
    {252, "bad BIT comparison operator", "IM001"},
    {270, "TRIM not a character type", "IM001"},
    {271, "REPEAT bad type", "S1000"},
    {540, "VDB error:", "S1000"},
    {626, "Wcould not open dictionary", "S1000"},
    {636, "Wbad column type <%c> colname <%s> dictionary <%s>", "S1000"},
    {655, "Fbad numeric type", "S1000"},
    {656, " Bad record type", "S1000"},
    {664, " Type 7 file, use -s option", "S1000"},
    {671, "Could not re-open new table", "S1000"},
    {672, "Unexpected error converting table", "S1000"},
    {673, "Column type doesn't support languages", "S1000"},
};

TEST(EngineErrors, MessageAndSqlstateOfNumbersAcrossTheTable) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.number);
    EXPECT_STREQ(error_message(c.number), c.message);
    EXPECT_STREQ(error_sqlstate(c.number), c.sqlstate);
  }
}

TEST(EngineErrors, EveryEntryHasATextAndAFiveCharacterState) {
  // The bound is inclusive. An empty message is allowed, as number 0 has one, but a null pointer
  // is not, and the text for bad numbers would mean a gap in the table.
  for (int n = 0; n <= kEngineErrorLast; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NE(error_message(n), nullptr);
    EXPECT_NE(std::strcmp(error_message(n), "Bad error number"), 0);
    EXPECT_EQ(std::strlen(error_sqlstate(n)), 5u);
  }
}

TEST(EngineErrors, NumbersOutsideTheTableAreBad) {
  // -1 and 674 lie directly beside the table, whose sample above ends at 673; the far values show
  // that the range is tested before the number is used as an index.
  for (int n : {-1, -700, 674, 700, 1 << 30}) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(error_message(n), "Bad error number");
    EXPECT_STREQ(error_sqlstate(n), "99999");
  }
}

TEST(EngineErrors, StatusTextFallsBackToTheModuleTextThenToEmpty) {
  struct Case {
    uint32_t module, code;
    const char* text;
  } cases[] = {
      {0x12, 0x96, "ROWID has bad page number"},  // a code with its own text
      {0x12, 0x7777, "Invalid function"},         // the module's generic text
      {0, 5, "Success"},
      {0x3FFF, 0, ""},  // the module without text
      {0x3000, 1, ""},  // a module without rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(error_status_text(c.module, c.code), c.text);
    // The same module and code packed into one status must give the same text, so both overloads
    // have to agree on each fallback.
    EXPECT_STREQ(error_status_text(status_make(c.module, c.code, 1)), c.text);
  }
}

TEST(EngineErrorsDeathTest, RegisteredTableGivesTheFatalRaiseItsText) {
  // Registration has to come before the raises: each one runs in a child process, ends it with
  // code 98 and is matched against its standard error, while this process goes on.
  vdb_errors_register();
  EXPECT_EXIT(sql_raise(53), testing::ExitedWithCode(98), "^FATAL: err=53, 'malloc error'\n$");
  // A detail text follows the table's message in quotes of its own; the pattern escapes the
  // parentheses and the dot because it is a regular expression.
  EXPECT_EXIT(sql_raise(540, "disk full (17.5)"), testing::ExitedWithCode(98),
              "^FATAL: err=540, 'VDB error:' 'disk full \\(17.5\\)'\n$");
  EXPECT_EXIT(sql_raise(674), testing::ExitedWithCode(98), "^FATAL: err=674, 'Bad error number'\n$");
  // The source outlives the test, so it is taken out again for the tests that run after it.
  sql_set_error_text_source(nullptr);
}

// Debug output goes to the standard output channel for levels up to the
// process's debug level (0), each text cut to 1021 characters and ended by a
// newline; the level comes back either way.
TEST(DebugPrint, LevelsUpToZeroWriteALineToStandardOutput) {
  const std::string long_text(2000, 'a');
  struct Case {
    int level;
    std::string text;
    std::string out;
  } cases[] = {
      {0, "x=5", "x=5\n"},
      {-3, "below", "below\n"},
      {1, "hidden", ""},
      {0, long_text, std::string(1021, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    // The capture ends before the checks, so that a failure message is not swallowed by it. The
    // long case expects 1022 bytes, 1021 characters and the newline, which the cut does not count.
    testing::internal::CaptureStdout();
    int level = debug_print(c.level, "%s", c.text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(out, c.out) << "level " << c.level;
  }
}

}  // namespace
}  // namespace vorn
