#include "sql/exec/exec.h"
#include "sql/exec/values.h"
#include "sql/func/tests/scalar_harness.h"

namespace vorn {
namespace {

using ScalarLookup = ScalarTest;

TEST_F(ScalarLookup, PairedKeywordsShareOneEvaluationAndOtherTokensHaveNone) {
  EXPECT_EQ(scalar_eval_for_token(keyword_token_of("LOWER")), scalar_eval_for_token(keyword_token_of("LCASE")));
  EXPECT_EQ(scalar_eval_for_token(keyword_token_of("UPPER")), scalar_eval_for_token(keyword_token_of("UCASE")));
  EXPECT_EQ(scalar_eval_for_token(keyword_token_of("SUBSTR")), scalar_eval_for_token(keyword_token_of("SUBSTRING")));
  EXPECT_EQ(scalar_eval_for_token(keyword_token_of("SPACE")), scalar_eval_for_token(keyword_token_of("REPEAT")));
  EXPECT_EQ(scalar_eval_for_token(keyword_token_of("USER")), &execUser);
  EXPECT_EQ(scalar_eval_for_token(keyword_token_of("COUNT")), nullptr);
  EXPECT_EQ(scalar_eval_for_token(kTokTwoExpr), nullptr);
  EXPECT_EQ(scalar_eval_for_token(kTokThreeExpr), nullptr);
  EXPECT_EQ(scalar_eval_for_token(0), nullptr);
}

// The binding of expressions to their row source tells a bad function token
// by the same list: every keyword is a function for one exactly when it is
// for the other.
TEST_F(ScalarLookup, TheFunctionTokensAreThoseTheExpressionBindingAccepts) {
  int functions = 0;
  for (int token = kKeywordFirstToken; token <= kKeywordLastToken; ++token) {
    SCOPED_TRACE(keyword_token_text(token));
    ParseNode* node = make(NODE_FUNCTION, nullptr, nullptr, nullptr, token);
    const int error = run([&] { expr_bind_source(node, nullptr); });
    EXPECT_EQ(error == kSqlErrExprBadFn, !scalar_is_function_token(token));
    functions += scalar_is_function_token(token) ? 1 : 0;
  }
  EXPECT_GT(functions, 0);
}

}  // namespace
}  // namespace vorn
