/*
 * Tests how engine errors are raised and caught, how the growing text buffer behaves, how a parse
 * failure is worded and what sql_prepare leaves in a cursor. Protected sections run here on
 * zero-filled records on the stack, where just the error text needs releasing, while prepares go
 * through a SqlCursor whose record is made on demand and is given back with sql_close_statement
 * and release 1. The current statement and the optimisation level are process-wide, so tests check
 * that the first is null again or put the second back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/stmt/statement.h"

namespace vorn {
namespace {

// Starts the owned text pointers at null and the numbers at 0, which a local record would not do
// by itself. Unlike a record from sql_statement_new it has no option flags set.
SqlStatement zero_statement() {
  SqlStatement s;
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  return s;
}

TEST(SqlRaise, WithoutACurrentStatementTheProcessEndsWithTheFatalLine) {
  // EXPECT_EXIT runs the raise in a child process, so the exit does not end the test run. The 98
  // is the process's exit code and has nothing to do with engine error 98. A null text, as in the
  // second case, leaves out the second quoted part.
  EXPECT_EXIT(sql_throw(53, "while growing"), ::testing::ExitedWithCode(98), "FATAL: err=53, 'malloc error' 'while growing'\n");
  EXPECT_EXIT(sql_throw(116, nullptr), ::testing::ExitedWithCode(98), "FATAL: err=116, 'realloc failed'\n");
}

TEST(SqlRaise, ARaiseReachesTheCurrentStatementWithItsNumberAndText) {
  SqlStatement s = zero_statement();
  // The text holds "% d", a valid printf conversion, so using it as a format would read an
  // argument that was not passed. The bytes 1 and 10 are both below 32 and become the two question
  // marks.
  const int number = sql_protected(&s, [] { sql_throw(98, "50% done\x01\n"); });
  EXPECT_EQ(number, 98);
  EXPECT_EQ(s.error_number, 98);
  ASSERT_NE(s.error_text, nullptr);
  EXPECT_STREQ(s.error_text, "50% done??");  // taken literally, control bytes as '?'
  EXPECT_EQ(sql_current_statement(), nullptr);
  sql_clear_statement_error(&s);
  EXPECT_EQ(s.error_text, nullptr);
}

TEST(SqlRaise, ErrorTextsAreCutAt255Characters) {
  SqlStatement s = zero_statement();
  const std::string long_text(400, 'x');
  EXPECT_EQ(sql_protected(&s, [&] { sql_throw(41, long_text.c_str()); }), 41);
  EXPECT_EQ(std::strlen(s.error_text), 255u);
  // sql_set_error_text does nothing without a current statement, hence the section around it. It
  // returns the formatted length, 3 for "7-x", and the new text takes the place of the 255
  // characters.
  sql_protected(&s, [] { EXPECT_EQ(sql_set_error_text("%d-%s", 7, "x"), 3); });
  EXPECT_STREQ(s.error_text, "7-x");
  sql_clear_statement_error(&s);
}

TEST(SqlRaise, NestedSectionsCatchTheirOwnRaisesAndRestoreTheOuter) {
  SqlStatement outer = zero_statement();
  SqlStatement inner = zero_statement();
  int inner_number = -1;
  const int outer_number = sql_protected(&outer, [&] {
    // The error names inner, so the inner section catches it and the outer work goes on. By the
    // next raise outer is current again, so that error names outer and ends the outer section.
    inner_number = sql_protected(&inner, [] { sql_raise(118); });
    EXPECT_EQ(sql_current_statement(), &outer);
    sql_raise(173);  // reaches the outer section
  });
  EXPECT_EQ(inner_number, 118);
  EXPECT_EQ(inner.error_number, 118);
  EXPECT_EQ(outer_number, 173);
  EXPECT_EQ(outer.error_number, 173);
  EXPECT_EQ(sql_current_statement(), nullptr);
}

TEST(SqlRaise, APrepareInsideASectionLeavesTheSectionsStatementCurrent) {
  SqlStatement outer = zero_statement();
  SqlCursor cursor{};
  const int number = sql_protected(&outer, [&] {
    char* message = nullptr;
    // The letter after the underscore is X, which no index name form accepts, so the prepare fails
    // with 493. That raise stays inside sql_prepare and is recorded on the cursor's own statement,
    // not on outer.
    EXPECT_EQ(sql_prepare(&cursor, "DROP INDEX T_X1", 15, nullptr, &message), kSqlPrepareRaised);
    heap_free(message);
    EXPECT_EQ(sql_current_statement(), &outer);
    sql_raise(118);
  });
  EXPECT_EQ(number, 118);
  EXPECT_EQ(cursor.statement->error_number, 493);
  sql_close_statement(&cursor, 1);
}

TEST(SqlRaise, StatusRaiseCarriesTheStatusParts) {
  SqlStatement s = zero_statement();
  // The status splits into module 8 and code 0x33, which is 51, hence "(8.51)". A null text is
  // replaced by "Bad text" in the second raise.
  EXPECT_EQ(sql_protected(&s, [] { sql_throw_status(0x00080033, "open"); }), 540);
  const std::string text = s.error_text;
  EXPECT_NE(text.find(" (8.51): open"), std::string::npos) << text;
  EXPECT_EQ(sql_protected(&s, [] { sql_throw_status(0x00080033, nullptr); }), 540);
  EXPECT_NE(std::string(s.error_text).find(" (8.51): Bad text"), std::string::npos) << s.error_text;
  sql_clear_statement_error(&s);
}

TEST(SqlRaise, TextAppendGrowsAndRefusesOverlongChunks) {
  SqlStatement s = zero_statement();
  size_t capacity = 0;
  size_t end = 0;
  char* buffer = nullptr;
  EXPECT_EQ(sql_protected(&s,
                          [&] {
                            // Starts from a null buffer with capacity 0. A thousand chunks of 5
                            // bytes end at 5000, the last beginning at 4995, and the terminator
                            // needs one byte more.
                            for (int i = 0; i < 1000; ++i) sql_text_append(&capacity, &buffer, &end, "%04d,", i);
                          }),
            0);
  EXPECT_EQ(end, 5000u);
  EXPECT_EQ(std::strncmp(buffer + 4995, "0999,", 5), 0);
  EXPECT_GE(capacity, 5001u);
  // One byte over the 2048 limit. The refused append frees the buffer and nulls the pointer, so
  // the test has nothing to release.
  const std::string chunk(2049, 'p');
  EXPECT_EQ(sql_protected(&s, [&] { sql_text_append(&capacity, &buffer, &end, "%s", chunk.c_str()); }), 545);
  EXPECT_EQ(buffer, nullptr);
  sql_clear_statement_error(&s);
}

TEST(SqlParseTexts, FailedTextShowsTheCharactersAroundThePosition) {
  ParseContext ctx;
  sql_lex_init(&ctx, "abcdefghijklmnopqrstuvwxyz");
  // With 3 characters before the position all of them are shown, followed by the next 10. At
  // offset 20 the last 10 before it are shown, and the 6 remaining ones are padded on the left to
  // width 10.
  ctx.scan = ctx.text_start + 3;
  char* out = nullptr;
  sql_parse_failed_text(&ctx, &out);
  EXPECT_STREQ(out, "VDB SQL parse failed 0 near 'abc><defghijklm, at offset 3");
  heap_free(out);
  ctx.scan = ctx.text_start + 20;
  sql_parse_failed_text(&ctx, &out);
  EXPECT_STREQ(out, "VDB SQL parse failed 0 near 'klmnopqrst><    uvwxyz, at offset 20");
  heap_free(out);
}

// An odd non-zero result shows that sql_prepare hands back the dispatcher's value unchanged.
StatusCode dispatch_ok(SqlCursor*) { return 0x123; }
StatusCode dispatch_raising(SqlCursor*) { sql_raise(233); }

TEST(SqlPrepare, EmptyAndPassThroughTexts) {
  SqlCursor cursor{};
  // A non-null start value proves that sql_prepare itself stores null here.
  char* message = reinterpret_cast<char*>(1);
  EXPECT_EQ(sql_prepare(&cursor, nullptr, 0, nullptr, &message), kSqlPrepareEmpty);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(sql_prepare(&cursor, "  \t\n ", 5, nullptr, &message), kSqlPrepareEmpty);
  EXPECT_EQ(sql_prepare(&cursor, "", 0, nullptr, &message), kSqlPrepareEmpty);
  // Empty texts return before a record is made, so the cursor still has none.
  EXPECT_EQ(cursor.statement, nullptr);

  const struct {
    const char* text;
    int kind;
  } cases[] = {{"!select * from t", 5}, {"  !SeLeCt x", 5}, {"!selection", 18}, {"!SELECT", 18}, {"!DROP TABLE t", 18}};
  // Kind 5 needs the word select in any case, after optional blanks and the mark, with a blank
  // behind it. "!SELECT" alone and "!selection" both fall to 18.
  for (const auto& c : cases) {
    EXPECT_EQ(sql_prepare(&cursor, c.text, std::strlen(c.text), nullptr, &message), 0u) << c.text;
    ASSERT_NE(cursor.statement, nullptr);
    EXPECT_EQ(cursor.statement->parse.kind, c.kind) << c.text;
    EXPECT_EQ(cursor.statement->text, nullptr) << "a pass-through text is not copied";
  }
  sql_close_statement(&cursor, 1);
  EXPECT_EQ(cursor.statement, nullptr);
}

TEST(SqlPrepare, ASecondPrepareReusesTheRecordAndDispatchResultsPassThrough) {
  SqlConnection connection{};
  SqlCursor cursor{nullptr, &connection};
  char* message = nullptr;
  const std::string text = "SELECT a FROM t";
  EXPECT_EQ(sql_prepare(&cursor, text.c_str(), text.size(), dispatch_ok, &message), 0x123u);
  SqlStatement* first = cursor.statement;
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->text, "SELECT a FROM t");
  // Only the given length is copied.
  EXPECT_EQ(sql_prepare(&cursor, "SELECT b FROM u garbage", 15, nullptr, &message), 0u);
  EXPECT_EQ(cursor.statement, first);
  EXPECT_STREQ(first->text, "SELECT b FROM u");
  // The text parses and the raise comes from the dispatcher. The return value says just that
  // something was raised; the number 233 is found in the message and on the record.
  EXPECT_EQ(sql_prepare(&cursor, text.c_str(), text.size(), dispatch_raising, &message), kSqlPrepareRaised);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "VDB SQL parse error 233 'internal: filter c not found'");
  heap_free(message);
  EXPECT_EQ(cursor.statement->error_number, 233);
  EXPECT_EQ(cursor.statement->parse.root, nullptr) << "a failed prepare keeps no tree";
  EXPECT_EQ(sql_current_statement(), nullptr);
  // Release 0 empties the record but leaves it with the cursor, so a second close is needed to
  // free it.
  sql_close_statement(&cursor, 0);
  EXPECT_NE(cursor.statement, nullptr);
  sql_close_statement(&cursor, 1);
}

TEST(SqlPrepare, TheOptimisationLevelKeepsItsValueAcrossPrepares) {
  const int32_t kept = sql_optimisation_level;
  sql_optimisation_level = 5;
  SqlConnection connection{};
  SqlCursor cursor{nullptr, &connection};
  char* message = nullptr;
  const std::string text = "SELECT a FROM t";
  EXPECT_EQ(sql_prepare(&cursor, text.c_str(), text.size(), dispatch_ok, &message), 0x123u);
  // The second prepare would show a reset made at the start or the end of a parse.
  EXPECT_EQ(sql_prepare(&cursor, text.c_str(), text.size(), dispatch_ok, &message), 0x123u);
  EXPECT_EQ(sql_optimisation_level, 5);
  sql_close_statement(&cursor, 1);
  sql_optimisation_level = kept;
}

}  // namespace
}  // namespace vorn
