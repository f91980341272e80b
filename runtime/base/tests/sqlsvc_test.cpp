/*
 * Tests how SQL errors are raised, along with small helpers for matching codes, reading big-endian
 * numbers and allocating memory. Without a statement handler sql_raise prints a FATAL line and
 * ends the process with code 98; with one it passes number and detail to the handler. Handler and
 * error text source stay set after a test, so the tests that change them put them back.
 */
#include "runtime/base/sqlsvc.h"

#include "runtime/base/heap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vorn {
namespace {

const char* fake_texts(int number) { return number == 53 ? "Out of memory" : nullptr; }

TEST(SqlRaiseDeathTest, WithoutAStatementPrintsFatalAndExits98) {
  EXPECT_EXIT(sql_raise(123), testing::ExitedWithCode(98), "FATAL: err=123, 'Bad error number'\n");
  sql_set_error_text_source(fake_texts);
  EXPECT_EXIT(sql_raise(53, "detail text"), testing::ExitedWithCode(98),
              "FATAL: err=53, 'Out of memory' 'detail text'\n");
  sql_set_error_text_source(nullptr);
}

struct Raised {
  int number;
  std::string detail;
};

// Leaves by an exception, because sql_raise is not meant to return to its caller. Raised carries
// both arguments out to the test.
void throwing_handler(int number, const char* detail) { throw Raised{number, detail ? detail : ""}; }

TEST(SqlRaise, GoesToTheCurrentStatementHandler) {
  SqlRaiseHandler before = sql_set_raise_handler(throwing_handler);
  try {
    sql_raise(467, "x");
    FAIL() << "sql_raise returned";
  } catch (const Raised& r) {
    EXPECT_EQ(r.number, 467);
    EXPECT_EQ(r.detail, "x");
  }
  sql_set_raise_handler(before);
}

TEST(SqlServices, CodePairMatch) {
  struct Case {
    const char* code;
    const char* list;
    int want;
  };
  // Only the first two characters of a code count, so GB00 matches GB. A ? in the list matches at
  // its position only: G? takes GB, ?C does not. A null or empty list accepts the code.
  const Case cases[] = {
      {"GB", nullptr, 1}, {"GB", "", 1},     {"GB00", "GB", 1},  {"GB", "USGB", 1}, {"GB", "US", 0},
      {"GB", "G?", 1},    {"GB", "??", 1},   {"GB", "?C", 0},    {"GB", "USG", 0},  {"G", "G?", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " in " + (c.list ? c.list : "(null)"));
    EXPECT_EQ(code_pair_match(c.code, c.list), c.want);
  }
}

TEST(SqlServices, BeRead) {
  const unsigned char b[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(be_read(b, 1), 0x12u);
  EXPECT_EQ(be_read(b, 2), 0x1234u);
  EXPECT_EQ(be_read(b, 4), 0x12345678u);
}

TEST(SqlServices, XmallocOfZeroGivesABlock) {
  void* p = xmalloc(0);
  EXPECT_NE(p, nullptr);
  heap_free(p);
}

}  // namespace
}  // namespace vorn
