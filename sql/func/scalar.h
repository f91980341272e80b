// Scalar functions: the numeric, string, date and time and system functions
// of the SQL dialect, each the evaluation function of a function node (kind
// 21) whose value is the function's keyword token.
//
// Operands, as the grammar places them: a one-argument function has its
// argument in right; a two-argument function has the first argument in right
// and the second in left (REPEAT: the string in left, the count in right);
// LOCATE, SUBSTRING, SUBSTR, REPLACE, INSERT, TIMESTAMPADD and TIMESTAMPDIFF
// take argument groups (a TWO_EXPR node: left = a, right = b; a THREE_EXPR
// node: left = a, right = TWO_EXPR (b, c)); TRIM, LTRIM and RTRIM take the
// string in right and an optional trim-character literal in left.
//
// Every evaluation follows the executor's protocol (sql/exec/exec.h):
// 1. the operands are evaluated; a non-zero status of one is returned at once;
// 2. on the first call (no result yet) each operand's type class is checked,
//    raising the function's engine error, and the one-column result is made;
// 3. when an operand whose NULL matters is NULL the result's NULL flag is set
//    and 0 returned; otherwise the flag is cleared and the value stored.
// Results: text (type 0) blank-padded to the result's length; integer (12)
// 4 bytes big-endian; date (11) a 4-byte Julian day; time (9) 3 bytes of
// seconds; timestamp (18) 6 bytes of milliseconds; real (10) an 8-byte
// double in the machine's order; bit (4) '1' or '0'.
//
// A text result is never longer than a column descriptor can describe
// (kScalarResultMax bytes), and nothing is written beyond a result's length
// whatever the operands say: counts and positions are bounded by it.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "sql/exec/exec.h"
#include "sql/tree/node.h"

namespace vorn {

struct RowSetColumn;

// ---- Lookup ---------------------------------------------------------------------------

// The evaluation function of a function token (USER: execUser); null for a
// token that is no scalar function (the argument groups TWO_EXPR and
// THREE_EXPR included).
NodeEvaluate scalar_eval_for_token(int32_t token);
// scalar_is_function_token (sql/exec/exec.h) is true exactly for the tokens
// this gives a function for.

// ---- Evaluation functions -------------------------------------------------------------
// Numeric.
StatusCode scalar_abs(ParseNode* node);
StatusCode scalar_acos(ParseNode* node);
StatusCode scalar_asin(ParseNode* node);
StatusCode scalar_atan(ParseNode* node);
StatusCode scalar_atan2(ParseNode* node);
StatusCode scalar_ceiling(ParseNode* node);
StatusCode scalar_cos(ParseNode* node);
StatusCode scalar_cot(ParseNode* node);
StatusCode scalar_degrees(ParseNode* node);
StatusCode scalar_exp(ParseNode* node);
StatusCode scalar_floor(ParseNode* node);
StatusCode scalar_log(ParseNode* node);
StatusCode scalar_log10(ParseNode* node);
StatusCode scalar_mod(ParseNode* node);
StatusCode scalar_pi(ParseNode* node);
StatusCode scalar_power(ParseNode* node);
StatusCode scalar_radians(ParseNode* node);
StatusCode scalar_rand(ParseNode* node);
StatusCode scalar_round(ParseNode* node);  // ROUND (x) and ROUND (x, d)
StatusCode scalar_sign(ParseNode* node);
StatusCode scalar_sin(ParseNode* node);
StatusCode scalar_sqrt(ParseNode* node);
StatusCode scalar_tan(ParseNode* node);
StatusCode scalar_truncate(ParseNode* node);
// String.
StatusCode scalar_ascii(ParseNode* node);
StatusCode scalar_bit(ParseNode* node);
StatusCode scalar_blobdata(ParseNode* node);
StatusCode scalar_char(ParseNode* node);
StatusCode scalar_concat(ParseNode* node);
StatusCode scalar_difference(ParseNode* node);
StatusCode scalar_hex(ParseNode* node);
StatusCode scalar_insert(ParseNode* node);
StatusCode scalar_lcase(ParseNode* node);  // LCASE and LOWER
StatusCode scalar_left(ParseNode* node);
StatusCode scalar_length(ParseNode* node);
StatusCode scalar_locate(ParseNode* node);
StatusCode scalar_ltrim(ParseNode* node);   // LTRIM, TRIM (LEADING ...)
StatusCode scalar_repeat(ParseNode* node);  // REPEAT and SPACE
StatusCode scalar_replace(ParseNode* node);
StatusCode scalar_right(ParseNode* node);
StatusCode scalar_rtrim(ParseNode* node);  // RTRIM, TRIM (TRAILING ...)
StatusCode scalar_soundex(ParseNode* node);
StatusCode scalar_substring(ParseNode* node);  // SUBSTRING and SUBSTR
StatusCode scalar_trim_both(ParseNode* node);  // TRIM, TRIM (BOTH ...)
StatusCode scalar_ucase(ParseNode* node);      // UCASE and UPPER
// Date, time and system.
StatusCode scalar_curdate(ParseNode* node);
StatusCode scalar_curtime(ParseNode* node);
StatusCode scalar_database(ParseNode* node);
StatusCode scalar_dayname(ParseNode* node);
StatusCode scalar_dayofmonth(ParseNode* node);
StatusCode scalar_dayofweek(ParseNode* node);
StatusCode scalar_dayofyear(ParseNode* node);
StatusCode scalar_hour(ParseNode* node);
StatusCode scalar_ifnull(ParseNode* node);
StatusCode scalar_minute(ParseNode* node);
StatusCode scalar_month(ParseNode* node);
StatusCode scalar_monthname(ParseNode* node);
StatusCode scalar_now(ParseNode* node);
StatusCode scalar_quarter(ParseNode* node);
StatusCode scalar_second(ParseNode* node);
StatusCode scalar_timestampadd(ParseNode* node);
StatusCode scalar_timestampdiff(ParseNode* node);
StatusCode scalar_week(ParseNode* node);
StatusCode scalar_year(ParseNode* node);

// ---- Shared evaluations --------------------------------------------------------------------

// One real argument (right), result real: fn of it. Raises 285 for an
// argument of another class or one that cannot be read as a real.
StatusCode scalar_numeric1(ParseNode* node, double (*fn)(double));
// Two real arguments (first in right, second in left): fn (first, second).
StatusCode scalar_numeric2(ParseNode* node, double (*fn)(double, double));
// No argument: a real result made on the first call, fn's value on every call.
StatusCode scalar_real0(ParseNode* node, double (*fn)());
// An integer part of a date (class_type 11) or a time (class_type 9): the
// argument (right) must be of that class or the timestamp class (else 290).
StatusCode scalar_date_part(ParseNode* node, int32_t (*extractor)(int32_t), int32_t class_type);
// The trim family: sides 1 leading, 2 trailing, 3 both; the trim character
// is the first character of the left literal's text, or a blank.
StatusCode scalar_trim(ParseNode* node, int sides);

// ---- Helpers -------------------------------------------------------------------------------

// 1 when neither the node's right operand nor other is NULL, else 0; sets the
// result's NULL flag to the opposite. REQUIRES: the node has its result.
int scalar_nulls_either(ParseNode* node, const ParseNode* other);
// The length of REPLACE's result for a string, a search and a replacement
// column: len(s) + (len(s) / len(a)) x (len(b) - len(a)) when a is shorter
// than b, else len(s); an empty search text replaces nothing (len(s)). Never
// above kScalarResultMax.
int32_t replace_result_length(const RowSetColumn* string, const RowSetColumn* search, const RowSetColumn* replacement);
// The length of the node's result text without its trailing blanks.
int32_t trimmed_length(const ParseNode* node);

// The real functions. round_half_away: halves away from zero; round_places
// and truncate_places: to d decimal places (d may be negative); a value
// whose scaled form is no finite number is its own result (it has no digit
// at that place), and NaN, the infinities and zero are their own results.
double round_half_away(double x);
double round_places(double x, double d);
double truncate_places(double x, double d);
double radians_factor(double x);
double degrees_factor(double x);
double pi_value();
double cotangent(double x);
double sign_value(double x);
// The C library's random sequence scaled into [0, 1) in steps of 2^-15;
// random_seeded reseeds it with seed x 32767 first.
double random_unit();
double random_seeded(double seed);

// LOCATE: the 1-based offset, counted from position start, of the first
// occurrence of search (all its bytes) in target; 0 when it does not occur
// or does not fit; -1 when start < 1, start exceeds search_length, or either
// text is empty.
int32_t locate_text(const uint8_t* search, int32_t search_length, const uint8_t* target, int32_t target_length,
                    int32_t start);

// The BLOBDATA read callback: copies a piece into the result being filled
// (user: a ScalarBlobFill); returns 0 (stop) once the result is full.
struct ScalarBlobFill {
  uint8_t* out;
  int32_t capacity;
  int32_t filled;
};
int blob_chunk_copy(const uint8_t* bytes, uint32_t count, void* user);

// The Soundex code of length bytes of text into code (5 bytes with its NUL):
// the code's number, or 0 with an empty code for an empty text or one not
// beginning with a letter.
int soundex_text(const uint8_t* text, char* code, int32_t length);
// The absolute difference of the Soundex numbers of a and b; -1 when either
// has no code.
int32_t difference_value(const uint8_t* a, int32_t a_length, const uint8_t* b, int32_t b_length);

// ---- Limits and engine errors ---------------------------------------------------------------

// The longest text result: a column descriptor's length is 16 bits.
inline constexpr int32_t kScalarResultMax = 32767;

inline constexpr int kSqlErrScalarBadFn = 254;            // "scalar fn bad fn 1"
inline constexpr int kSqlErrScalarBadFn2 = 255;           // "scalar fn bad fn 2": a missing operand
inline constexpr int kSqlErrAsciiType = 256;              // "ASCII bad type"
inline constexpr int kSqlErrCharType = 257;               // "CHAR bad type"
inline constexpr int kSqlErrConcatType1 = 258;            // "CONCAT bad type 1"
inline constexpr int kSqlErrConcatType2 = 259;            // "CONCAT bad type 2"
inline constexpr int kSqlErrLcaseType = 260;              // "LCASE bad type"
inline constexpr int kSqlErrUcaseType = 261;              // "UCASE bad type"
inline constexpr int kSqlErrHexType = 262;                // "HEX bad type"
inline constexpr int kSqlErrLeftType1 = 263;              // "LEFT bad type 1"
inline constexpr int kSqlErrLeftType2 = 264;              // "LEFT bad type 2"
inline constexpr int kSqlErrRightType1 = 265;             // "RIGHT bad type 1"
inline constexpr int kSqlErrRightType2 = 266;             // "RIGHT bad type 2"
inline constexpr int kSqlErrBlobdataType1 = 267;          // "BLOBDATA bad type 1"
inline constexpr int kSqlErrBlobdataType2 = 268;          // "BLOBDATA bad type 2"
inline constexpr int kSqlErrLengthType = 269;             // "LENGTH bad type"
inline constexpr int kSqlErrTrimType = 270;               // "TRIM not a character type"
inline constexpr int kSqlErrRepeatType = 271;             // "REPEAT bad type"
inline constexpr int kSqlErrTwoExpr1 = 272;               // "internal: TWO_EXPR 1"
inline constexpr int kSqlErrLocateType1 = 273;            // "LOCATE bad type 1"
inline constexpr int kSqlErrLocateType2 = 274;            // "LOCATE bad type 2"
inline constexpr int kSqlErrLocateType3 = 275;            // "LOCATE bad type 3"
inline constexpr int kSqlErrTwoExpr2 = 276;               // "internal: TWO_EXPR 2"
inline constexpr int kSqlErrSubstringType1 = 277;         // "SUBSTRING bad type 1"
inline constexpr int kSqlErrSubstringType2 = 278;         // "SUBSTRING bad type 2"
inline constexpr int kSqlErrSubstringRange = 279;         // "SUBSTRING out of range"
inline constexpr int kSqlErrReplaceType1 = 280;           // "REPLACE bad type parameter 1"
inline constexpr int kSqlErrReplaceType2 = 281;           // "REPLACE bad type parameter 2"
inline constexpr int kSqlErrReplaceType3 = 282;           // "REPLACE bad type parameter 3"
inline constexpr int kSqlErrModType1 = 283;               // "MOD bad type 1"
inline constexpr int kSqlErrModType2 = 284;               // "MOD bad type 2"
inline constexpr int kSqlErrNumericType = 285;            // "numeric scalar fn bad type"
inline constexpr int kSqlErrDaynameType = 286;            // "DAYNAME bad type"
inline constexpr int kSqlErrDaynameRange = 287;           // "internal: DAYNAME out of range"
inline constexpr int kSqlErrMonthnameType = 288;          // "MONTHNAME bad type"
inline constexpr int kSqlErrMonthnameRange = 289;         // "internal: MONTHNAME out of range"
inline constexpr int kSqlErrDatePartType = 290;           // "YEAR bad type"
inline constexpr int kSqlErrTwoExpr3 = 291;               // "internal: TWO_EXPR 3"
inline constexpr int kSqlErrTimestampAddType1 = 292;      // "TIMESTAMPADD bad type 1"
inline constexpr int kSqlErrTimestampAddType2 = 293;      // "TIMESTAMPADD bad type 2"
inline constexpr int kSqlErrTimestampAddInterval = 294;   // "TIMESTAMPADD unsupported interval"
inline constexpr int kSqlErrTwoExpr4 = 295;               // "internal: TWO_EXPR 4"
inline constexpr int kSqlErrTimestampDiffType1 = 296;     // "TIMESTAMPDIFF bad type 1"
inline constexpr int kSqlErrTimestampDiffType2 = 297;     // "TIMESTAMPDIFF bad type 2"
inline constexpr int kSqlErrTimestampDiffInterval = 298;  // "TIMESTAMPDIFF unsupported interval"
inline constexpr int kSqlErrIfnull1 = 299;                // "internal: IFNULL 1"
inline constexpr int kSqlErrIfnullType1 = 300;            // "IFNULL bad type 1"
inline constexpr int kSqlErrIfnullType2 = 301;            // "IFNULL bad type 2"
inline constexpr int kSqlErrIfnullUnsupported1 = 302;     // "IFNULL unsupported type 1"
inline constexpr int kSqlErrIfnull2 = 303;                // "internal: IFNULL 2"
inline constexpr int kSqlErrIfnull3 = 304;                // "internal: IFNULL 3"
inline constexpr int kSqlErrIfnull4 = 305;                // "internal: IFNULL 4"
inline constexpr int kSqlErrIfnullUnsupported2 = 306;     // "IFNULL unsupported type 2"
inline constexpr int kSqlErrSoundexType = 307;            // "SOUNDEX bad type"
inline constexpr int kSqlErrDifferenceType1 = 308;        // "DIFFERENCE bad type 1"
inline constexpr int kSqlErrDifferenceType2 = 309;        // "DIFFERENCE bad type 2"
inline constexpr int kSqlErrThreeExpr1 = 625;             // "internal: THREE_EXPR 1"

}  // namespace vorn
