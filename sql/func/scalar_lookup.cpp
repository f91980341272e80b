// The evaluation function of each scalar function token.
#include <iterator>
#include <string_view>

#include "sql/exec/exec.h"
#include "sql/exec/values.h"
#include "sql/func/scalar.h"
#include "sql/lex/keywords.h"

namespace vorn {

namespace {

// Maps a scalar function's token to the function that evaluates it. The data is one constant table
// of keyword and evaluation pairs, checked while compiling against the executor's own keyword
// list, so a mismatch stops the build. A lookup walks the table, turns each keyword into its token
// and hands back the paired evaluation; no state is kept between calls.
struct ScalarEntry {
  std::string_view keyword;
  NodeEvaluate evaluate;
};

// Every scalar function keyword with its evaluation; the pairs LCASE /
// LOWER, UCASE / UPPER, SUBSTR / SUBSTRING and REPEAT / SPACE share one.
constexpr ScalarEntry kScalarTable[] = {
    {"ABS", scalar_abs},
    {"ACOS", scalar_acos},
    {"ASCII", scalar_ascii},
    {"ASIN", scalar_asin},
    {"ATAN", scalar_atan},
    {"ATAN2", scalar_atan2},
    {"BIT", scalar_bit},
    {"BLOBDATA", scalar_blobdata},
    {"CEILING", scalar_ceiling},
    {"CHAR", scalar_char},
    {"CONCAT", scalar_concat},
    {"COS", scalar_cos},
    {"COT", scalar_cot},
    {"CURDATE", scalar_curdate},
    {"CURTIME", scalar_curtime},
    {"DATABASE", scalar_database},
    {"DAYNAME", scalar_dayname},
    {"DAYOFMONTH", scalar_dayofmonth},
    {"DAYOFWEEK", scalar_dayofweek},
    {"DAYOFYEAR", scalar_dayofyear},
    {"DEGREES", scalar_degrees},
    {"DIFFERENCE", scalar_difference},
    {"EXP", scalar_exp},
    {"FLOOR", scalar_floor},
    {"HEX", scalar_hex},
    {"HOUR", scalar_hour},
    {"IFNULL", scalar_ifnull},
    {"INSERT", scalar_insert},
    {"LCASE", scalar_lcase},
    {"LEFT", scalar_left},
    {"LENGTH", scalar_length},
    {"LOCATE", scalar_locate},
    {"LOG", scalar_log},
    {"LOG10", scalar_log10},
    {"LOWER", scalar_lcase},
    {"LTRIM", scalar_ltrim},
    {"MINUTE", scalar_minute},
    {"MOD", scalar_mod},
    {"MONTH", scalar_month},
    {"MONTHNAME", scalar_monthname},
    {"NOW", scalar_now},
    {"PI", scalar_pi},
    {"POWER", scalar_power},
    {"QUARTER", scalar_quarter},
    {"RADIANS", scalar_radians},
    {"RAND", scalar_rand},
    {"REPEAT", scalar_repeat},
    {"REPLACE", scalar_replace},
    {"RIGHT", scalar_right},
    {"ROUND", scalar_round},
    {"RTRIM", scalar_rtrim},
    {"SECOND", scalar_second},
    {"SIGN", scalar_sign},
    {"SIN", scalar_sin},
    {"SOUNDEX", scalar_soundex},
    {"SPACE", scalar_repeat},
    {"SQRT", scalar_sqrt},
    {"SUBSTR", scalar_substring},
    {"SUBSTRING", scalar_substring},
    {"TAN", scalar_tan},
    {"TIMESTAMPADD", scalar_timestampadd},
    {"TIMESTAMPDIFF", scalar_timestampdiff},
    {"TRIM", scalar_trim_both},
    {"TRUNCATE", scalar_truncate},
    {"UCASE", scalar_ucase},
    {"UPPER", scalar_ucase},
    {"USER", execUser},
    {"WEEK", scalar_week},
    {"YEAR", scalar_year},
};

// The table covers exactly the executor's list of scalar function keywords:
// the same number of entries, and every entry on that list.
constexpr bool table_matches_keyword_list() {
  // Equal sizes plus the one-way membership test below stand for equal sets only while neither
  // list repeats a keyword, so keep entries distinct.
  if (std::size(kScalarTable) != std::size(kScalarFunctionKeywords)) return false;
  for (const ScalarEntry& entry : kScalarTable) {
    bool listed = false;
    // The comparison is exact, case included: a keyword spelled "abs" here would not match a
    // listed "ABS".
    for (std::string_view name : kScalarFunctionKeywords) listed = listed || name == entry.keyword;
    if (!listed) return false;
  }
  return true;
}
// A keyword added to or dropped from just one of the two lists fails here, so change both
// together.
static_assert(table_matches_keyword_list(), "one entry for each scalar function keyword");

}  // namespace

// The scan compares tokens, not spellings, and the first match wins. Two keywords with the same
// token would therefore both get the earlier entry's evaluation.
NodeEvaluate scalar_eval_for_token(int32_t token) {
  for (const ScalarEntry& entry : kScalarTable)
    if (keyword_token_of(entry.keyword) == token) return entry.evaluate;
  // A token outside the table is no error here; the caller has to test for null before calling
  // through the result.
  return nullptr;
}

}  // namespace vorn
