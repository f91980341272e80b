#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"

namespace vorn {
namespace {

// "token:text" for every token up to the end of the text (at most 64).
std::string scan_all(const std::string& text, int table_mode = 0, int condition = 0) {
  ParseContext ctx;
  sql_lex_init(&ctx, text.c_str());
  ctx.table_name_mode = table_mode;
  if (condition) ctx.mode = kTokCondition;
  std::string out;
  for (int i = 0; i < 64; ++i) {
    const int token = sql_scan_token(&ctx);
    if (!out.empty()) out += ' ';
    out += std::to_string(token);
    if (token == 0) break;
    if (token >= 645 || token < 256) out += ":" + std::string(ctx.token);
  }
  return out;
}

constexpr int kSelect = keyword_token_of("SELECT");
constexpr int kFrom = keyword_token_of("FROM");
constexpr int kType = keyword_token_of("TYPE");
constexpr int kFlat = keyword_token_of("FLAT");
constexpr int kUcase = keyword_token_of("UCASE");

std::string t(int token) { return std::to_string(token); }

TEST(SqlLexer, TokenSequences) {
  const struct {
    const char* text;
    int table_mode;
    int condition;
    std::string expected;
  } cases[] = {
      {"select a.b from t x", 0, 0, t(kSelect) + " 665:A 46:. 660:B " + t(kFrom) + " 660:T 660:X 0"},
      {"t x", 1, 0, "665:T 666:X 0"},
      {"o.t", 1, 0, "664:O 46:. 665:T 0"},
      {"o.t.c", 0, 0, "664:O 46:. 665:T 46:. 660:C 0"},
      {"o.t.c", 1, 0, "678:O 46:. 664:T 46:. 665:C 0"},
      {"'2024-01-31' '2024-01-31 10:20:30.5' '12:00:00' '12:00'", 0, 0,
       "651:2024-01-31 653:2024-01-31 10:20:30.5 652:12:00:00 649:12:00 0"},
      {"x #2024-01-31# #abc", 0, 0, "660:X 651:2024-01-31 35:# 660:ABC 0"},
      {"#2024-01-31#", 0, 0, "0"},  // the first token's '#' starts a comment line
      {"1.5E-3 1e5 3. 42", 0, 0, "648:1.5E-3 648:1E5 647:3. 646:42 0"},
      {"'it''s' '\\x41b' '\\xZZ'", 0, 0, "649:it's 649:Ab 678: 679: 0"},
      {"# comment line\n  a\n# another\nb # c", 0, 0, "660:A 660:B 35:# 660:C 0"},
      {"TYPE FLAT", 0, 0, t(kType) + " " + t(kFlat) + " 0"},
      {"TYPE 7", 0, 0, t(kType) + " 646:7 0"},
      {"TYPE , x", 0, 0, "660:TYPE 44:, 660:X 0"},
      {"{fn UCASE(n)}", 0, 0, "659:{fn  " + t(kUcase) + " 40:( 660:N 41:) 125:} 0"},
      {"{d '2024-01-31'}", 0, 0, "654:{d  651:2024-01-31 125:} 0"},
      {"{d 2024-01-31}", 0, 0, "654:{d  651:2024-01-31 125:} 0"},
      // Inside a date or time escape a digit-led token must be a date or time.
      {"{ts 1.5}", 0, 0, "657:{ts  678: 678: 678: 125:} 0"},
      {"{x}", 0, 0, "678: 660:X 125:} 0"},
      {"a <= b >= c <> d != e << f >> g < h > i", 0, 0,
       "660:A 682: 660:B 683: 660:C 685: 660:D 685: 660:E 686: 660:F 687: 660:G 680: 660:H 681: 660:I 0"},
      {"/*  hint text */ x", 0, 0, "688:hint text  660:X 0"},
      {"/* open", 0, 0, "679:open 0"},
      {"\"Mixed Case\" [br", 0, 0, "660:Mixed Case 678:br 0"},
      {"db@t", 0, 0, "667:DB 660:T 0"},
      {"a$b", 0, 0, "660:A$B 0"},
      {"(8,2)B (8)f )bx", 0, 0, "40:( 646:8 44:, 646:2 668: 40:( 646:8 669: 41:) 660:BX 0"},
      {".f<3> .g<x", 0, 1, "661:.F 662:3 661:.G 680: 660:X 0"},
      {".f", 0, 0, "46:. 660:F 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_all(c.text, c.table_mode, c.condition), c.expected) << c.text;
}

TEST(SqlLexer, VendorEscapeAtTheEndOfAConditionText) {
  EXPECT_EQ(scan_all("a = --(*vendor(Microsoft),product(ODBC) d 2024-01-31 *)--", 0, 1),
            "660:A 61:= 670:--(*vendor(Microsoft),product(ODBC) d  651:2024-01-31 675: 0");
  // The same prefix without an escape row behind it, and a lone hyphen.
  EXPECT_EQ(scan_all("--(*vendor(Microsoft),product(ODBC) j 5", 0, 0), "678: 660:J 646:5 0");
  EXPECT_EQ(scan_all("a - -b", 0, 0), "660:A 45:- 45:- 660:B 0");
}

TEST(SqlLexer, LengthLimits) {
  const std::string w250(250, 'A');
  const std::string w251(251, 'A');
  EXPECT_EQ(scan_all(w250), "660:" + w250 + " 0");
  EXPECT_EQ(scan_all(w251).substr(0, 4), "679:");
  const std::string s254(254, 'x');
  EXPECT_EQ(scan_all("'" + s254 + "'"), "649:" + s254 + " 0");
  EXPECT_EQ(scan_all("'" + s254 + "x'").substr(0, 4), "679:");
  // An unterminated literal runs into the limit instead of past the text.
  EXPECT_EQ(scan_all("'abc").substr(0, 4), "679:");
  EXPECT_EQ(scan_all(std::string(300, '1')).substr(0, 4), "679:");
  // A '#' timestamp whose fraction runs past a string's limit is too long,
  // never cut to fit.
  const std::string stamp = "2024-01-31 10:20:30.";
  const std::string fits = stamp + std::string(254 - stamp.size(), '5');
  EXPECT_EQ(scan_all("x #" + fits + "#"), "660:X 653:" + fits + " 0");
  EXPECT_EQ(scan_all("x #" + fits + "5#").substr(0, 10), "660:X 679:");
}

TEST(SqlLexer, TypeBeforeTypeNeedsNoDeepLookAhead) {
  // Every TYPE looks at the next token only once, so a long run of TYPE words
  // costs no stack.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "TYPE ";
  ParseContext ctx;
  sql_lex_init(&ctx, text.c_str());
  int count = 0;
  while (sql_scan_token(&ctx) != 0) ++count;
  EXPECT_EQ(count, 20000);
}

TEST(SqlLexer, EndOfTextStaysEndOfText) {
  ParseContext ctx;
  sql_lex_init(&ctx, "a");
  EXPECT_EQ(sql_scan_token(&ctx), kTokName);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sql_scan_token(&ctx), 0);
  EXPECT_EQ(ctx.last_token, 0);
}

}  // namespace
}  // namespace vorn
