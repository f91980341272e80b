// Predicates: the search conditions of WHERE, HAVING, ON and the join
// conditions.
//
// Each predicate is a node whose evaluation function follows the executor's
// protocol (sql/exec/exec.h): it evaluates its operands and leaves its
// outcome in the truth word of the truth record it makes on its first
// evaluation and keeps as its result. Outcomes are kSqlTruthTrue,
// kSqlTruthFalse and kSqlTruthUnknown; a comparison with the three-way
// operator (kSqlOpThreeWay, the merge join's) gives kSqlOrderLess,
// kSqlOrderGreater or kSqlOrderEqual, seen from its governing operand.
//
// Operands are nodes whose result is a one-column row set: the value is that
// column's field in the row buffer, its type the column's type code, its
// NULL flag the column entry's.
//
// Governing operand: every comparison of two values goes through
// compare_values, which compares in the type of its first operand A and
// converts the other to A's form. A predicate picks A by type_rank on its
// first evaluation (the operand whose type ranks higher governs) and records
// the pick in the record's operand-order byte; when the pick reverses the
// comparison as written, the operator is stored mirrored, so the outcome
// always answers the comparison as written.
//
// Logic is three-valued: an operand that is NULL makes a comparison UNKNOWN;
// AND is FALSE when either side is FALSE, OR is TRUE when either side is
// TRUE, and otherwise an UNKNOWN side makes them UNKNOWN; NOT keeps UNKNOWN.
// IN and the quantified comparisons (ALL, SOME, ANY) are UNKNOWN when no
// value decides them and a NULL took part; ALL over no rows is TRUE, ANY
// and IN over no rows are FALSE.
//
// Sub-queries replay their rows on every pass (execQuery); a predicate that
// stops reading before the end of a pass reads on to the end, so that its
// next evaluation starts a new pass. IN over a sub-query that reads nothing
// of an enclosing query reads it once (execInQuery).
//
// Every function may raise an engine error through the statement's error
// trap (the numbers below); an operand's non-zero status (other than the end
// of a sub-query's rows, which the sub-query predicates absorb) is returned
// unchanged and leaves the truth word as it was.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/lex/keywords.h"

namespace vorn {

struct ParseNode;

// The value of a [NOT] predicate that is negated (the NOT keyword's token).
inline constexpr int32_t kSqlNotToken = keyword_token_of("NOT");
// The equality operator's token.
inline constexpr int32_t kSqlOpEqual = '=';

// ---- Evaluation functions ------------------------------------------------------------------
// left op right (value = the operator token; kSqlOpThreeWay for the merge join).
StatusCode execCompare(ParseNode* node);
// The same for a column of 4-byte binary integers compared with an integer
// literal: execCompare chooses it on its first evaluation, after which the
// literal is not evaluated again and the two values compare as they stand.
StatusCode execCompareColumnLiteral(ParseNode* node);
// x op (query) for a query of at most one row; left = the query, right = x.
StatusCode execCompareQuery(ParseNode* node);
StatusCode execOr(ParseNode* node);   // left OR right
StatusCode execAnd(ParseNode* node);  // left AND right
StatusCode execNot(ParseNode* node);  // NOT right
// x [NOT] BETWEEN low AND high; left = the range node, right = x,
// value = kSqlNotToken or 0.
StatusCode execBetween(ParseNode* node);
// BETWEEN's bounds: left = low, right = high.
StatusCode execRange(ParseNode* node);
// EXISTS (query); left = the query.
StatusCode execExists(ParseNode* node);
// x [NOT] IN (items); left = the item list (a chain of value-list cells, each
// cell's right an item and its left the rest), right = x.
StatusCode execInList(ParseNode* node);
// The same for a column of 4-byte binary integers and a list of integer
// literals, once execInList has made the list's sorted values (it switches
// the node to this function).
StatusCode execInListIntegers(ParseNode* node);
// x [NOT] IN (query); left = the query, right = x. A sub-query that reads
// nothing of an enclosing query is read once, at the first evaluation, into
// a set of its values' keys, which every evaluation looks x up in (for the
// types whose comparison a key can stand for: integers, texts, reals); the
// outcome is the one the comparison with every row gives.
StatusCode execInQuery(ParseNode* node);
// Empties the value set an IN over a sub-query read (nothing for any other
// node), so that its next evaluation reads the sub-query again: a run of
// the statement, or of an enclosing sub-query, starts afresh.
void in_query_forget(ParseNode* node);
// x [NOT] LIKE pattern [ESCAPE c]; left = the pattern, right = x; the escape
// character (0 for none) is the node's extra data (like_escape_set).
StatusCode execLike(ParseNode* node);
// column IS [NOT] NULL; right = the column.
StatusCode execIsNull(ParseNode* node);
// x op ALL (query) and x op SOME / ANY (query); left = the query, right = x.
StatusCode execCompareAll(ParseNode* node);
StatusCode execCompareAny(ParseNode* node);
// The two above: mode kSqlQuantifiedAll or kSqlQuantifiedAny.
inline constexpr int kSqlQuantifiedAll = 0;
inline constexpr int kSqlQuantifiedAny = 1;
StatusCode execQuantified(ParseNode* node, int mode);

// ---- Helpers -------------------------------------------------------------------------------

// Compares the values of a and b in a's type and stores the outcome in the
// truth word of node's truth record (which must exist): kSqlTruthTrue or
// kSqlTruthFalse as the relation op holds, kSqlTruthUnknown when a value has
// no value in that type, or the three-way codes for kSqlOpThreeWay. NULL
// flags are the caller's to test. Raises 9 (a text compared with a non-text),
// 11 (an unknown operator), 12 and 13 (a date compared with a type it cannot
// be converted from), 14 (a type without comparison) and 252 (an order
// relation between truth values).
void compare_values(ParseNode* node, ParseNode* a, ParseNode* b, int32_t op);
// The operator with its operands exchanged ("<" and ">", "<=" and ">=" swap;
// "=", "<>" and the three-way operator stay). Raises 15 for any other token.
int32_t operator_mirror(int32_t op);
// The negation of the node's truth word: TRUE and FALSE swap, UNKNOWN stays.
// Raises 2 for a node without a truth record or with any other word.
int32_t truth_not(const ParseNode* node);
// Non-zero when the NULL flag of the first column of the left or of the
// right operand's result is set.
int either_null(const ParseNode* node);
// 1 when every byte of the column's field in row is 0xFF (a length of 0
// too), else 0. The field must lie inside the row.
int field_all_ff(const uint8_t* row, const RowSetColumn* column);
// The LIKE test of execLike on a text and a pattern row set (first columns):
// kSqlTruthTrue on a match, else kSqlTruthFalse; no NOT and no NULL test.
// Uses the escape character of node when it is a LIKE node. Stores the
// outcome in node's truth word when node has a truth record.
int32_t like_match_rowsets(ParseNode* node, const RowSet* text, const RowSet* pattern);

// Engine errors of the predicates.
inline constexpr int kSqlErrNotUnknownResult = 2;  // "NOT unknown result"
inline constexpr int kSqlErrCompareChar = 9;       // "compare CHAR with unknown"
inline constexpr int kSqlErrCompareOperator = 11;  // "compare operator unknown"
inline constexpr int kSqlErrCompareType1 = 12;     // "compare unknown type 1"
inline constexpr int kSqlErrCompareType2 = 13;     // "compare unknown type 2"
inline constexpr int kSqlErrCompareType3 = 14;     // "compare unknown type 3"
inline constexpr int kSqlErrMirrorOperator = 15;   // "complement operator unknown"
inline constexpr int kSqlErrBetweenNoRange = 28;   // "internal: BETWEEN no range"
inline constexpr int kSqlErrBetweenTypes = 29;     // "internal: BETWEEN of different types"
inline constexpr int kSqlErrBetweenColumns = 30;   // "internal: BETWEEN of more than one column"
inline constexpr int kSqlErrInListTypes = 31;      // "internal: IN list of different types"
inline constexpr int kSqlErrInListColumns = 32;    // "internal: IN list of more than two columns"
inline constexpr int kSqlErrIsNullColumns = 33;    // "internal: IsNull of more than two columns"
inline constexpr int kSqlErrIsNullOperator = 34;   // "internal: IsNull operator unknown"
inline constexpr int kSqlErrLikePatternType = 35;  // "LIKE does not support type" (the pattern)
inline constexpr int kSqlErrLikeValueType = 36;    // "LIKE does not support type" (the value)
inline constexpr int kSqlErrSubqueryRows = 61;     // "sub query has more than one row"
inline constexpr int kSqlErrBitOperator = 252;     // "bad BIT comparison operator"

}  // namespace vorn
