/*
 * Checks that the keyword table is strictly ordered, that table index, word and token number agree
 * in both directions, and that the lookup matches whole upper-case words only.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sql/lex/keywords.h"

namespace vorn {
namespace {

// Equal neighbours would compare as 0, so this also rules out duplicate entries.
TEST(SqlKeywords, TableIsStrictlySortedByUnsignedBytes) {
  for (int i = 1; i < kKeywordCount; ++i)
    EXPECT_LT(std::strcmp(kKeywordTable[i - 1], kKeywordTable[i]), 0) << kKeywordTable[i - 1] << " / " << kKeywordTable[i];
}

TEST(SqlKeywords, EveryKeywordFindsItsOwnToken) {
  for (int i = 0; i < kKeywordCount; ++i) {
    EXPECT_EQ(keyword_token(kKeywordTable[i]), keyword_index_to_token(i)) << kKeywordTable[i];
    EXPECT_STREQ(keyword_text(i), kKeywordTable[i]);
    EXPECT_EQ(keyword_is_reserved(kKeywordTable[i]), 1);
  }
}

TEST(SqlKeywords, KnownWordsHaveTheirTokenNumbers) {
  const struct {
    const char* word;
    int token;
  } cases[] = {
      {"ABS", 257},    {"YES", 644},  {"VDB", 630},        {"KEY", 433},  {"VIEW", 631}, {"TYPE", 608},
      {"SELECT", 547}, {"BIT", 286},  {"BITMAP", 287},     {"BIT_LENGTH", 288}, {"END-EXEC", 372},
      {"BITS", 0},     {"select", 0}, {"", 0},             {"ABSOLUTELYNOTAKEYWORDATALL", 0}, {"ZZZ", 0}, {"A", 0},
  };
  // BIT, BITMAP and BIT_LENGTH are keywords but BITS is not, so a lookup that stopped at a common
  // prefix would fail here.
  for (const auto& c : cases) EXPECT_EQ(keyword_token(c.word), c.token) << c.word;
  EXPECT_EQ(keyword_token(nullptr), 0);
  EXPECT_EQ(keyword_is_reserved("select"), 0);
  // One index below the table and one past its end.
  EXPECT_EQ(keyword_text(-1), nullptr);
  EXPECT_EQ(keyword_text(kKeywordCount), nullptr);
}

}  // namespace
}  // namespace vorn
