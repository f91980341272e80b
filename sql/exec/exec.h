// The executor core: the protocol every evaluation function follows, the
// evaluation functions of the query skeleton, and the helpers the executor's
// modules share.
//
// A prepared statement is a tree of ParseNode records on which the planner
// has set an evaluation function per node. Fetching a row calls the root's
// evaluation function; each function calls those of the nodes below it. A
// node keeps its state in its own fields and in the value holder (its
// result) that it makes on its first call: a first call means the result is
// still null.
//
// Protocol: an evaluation function takes the node and returns a StatusCode:
//   0                  a row (or value) is ready in the node's result;
//   module 2 (0x2xxxx) no more rows (the code names the node that ended);
//   module 36          end of a group (GROUP BY) or a HAVING group accepted;
//   module 37          a group rejected by HAVING;
//   anything else      a storage or library error, passed up unchanged.
// Modules 2 and 36 both end an input (status_is_end_of_data). A function may
// raise an engine error through the statement's error trap instead of
// returning; none catches a raise.
//
// A data source's binding is its started marker: 0 means the next evaluation
// starts it (again) from its first row; a consumer restarts an input by
// setting the input's binding to 0. For a column reference the binding is
// the row set it reads from.
//
// The result holders live until the statement's tree is released, or until
// its execution state is released for another run (node_state.h), which a
// derived table started again by its consumer does for its own query.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/base/status.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/exec/rowset.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- Truth values and the truth record ------------------------------------------------

// A predicate's outcome.
inline constexpr int32_t kSqlTruthTrue = 0;
inline constexpr int32_t kSqlTruthFalse = 1;
inline constexpr int32_t kSqlTruthUnknown = 2;  // an operand was NULL
// Outcomes of the three-way comparison (the merge join's), seen from the
// governing operand.
inline constexpr int32_t kSqlOrderLess = 3;
inline constexpr int32_t kSqlOrderGreater = 4;
inline constexpr int32_t kSqlOrderEqual = 5;

// The operator of a truth record is a token: '=' (61), kTokLess,
// kTokGreater, kTokLessEqual, kTokGreaterEqual, kTokNotEqual
// (sql/lex/lexer.h), or the merge join's three-way comparison, the
// SORTMERGE keyword's token.
inline constexpr int32_t kSqlOpThreeWay = keyword_token_of("SORTMERGE");
static_assert(kSqlOpThreeWay == 559);

// A predicate's result (made with xmalloc). Every consumer reads the outcome
// from truth.
struct TruthRecord {
  int32_t op;     // the comparison operator's token
  uint8_t order;  // 1 when the operands were exchanged
  int32_t truth;  // kSqlTruth* or kSqlOrder*
};

// The node's truth record (its result), or null before its first call.
inline TruthRecord* node_truth(const ParseNode* node) { return static_cast<TruthRecord*>(node->result); }

// ---- End-of-rows statuses that name their origin --------------------------------------
inline constexpr StatusCode kSqlEndSubqueryReplay = 0x20001;
inline constexpr StatusCode kSqlEndSubqueryFirstPass = 0x20003;
inline constexpr StatusCode kSqlEndSubqueryEmpty = 0x20004;
inline constexpr StatusCode kSqlEndRootEmpty = 0x2000B;
inline constexpr StatusCode kSqlEndTopLimit = 0x20033;

// ---- Engine-wide registers ----------------------------------------------------------------
// The set-function flag and the empty-input flag (the grouping and set
// functions set them; column references read the first).
extern int32_t sql_set_function_flag;
extern int32_t sql_empty_input_flag;

// ---- Shared helpers -----------------------------------------------------------------------

// A one-column result for node: the row set (owner node) with one zeroed
// entry, column slots 2, the entry's type and length and the row length set,
// and a zeroed row buffer of length bytes when length is not 0; the node's
// result becomes it. A length of -1 takes the length of the first column of
// the result of the node's right child.
RowSet* value_rowset_new(ParseNode* node, int32_t type, int32_t length);

// A copy of source owned by owner: every field copied, the scope link and the
// materialised-row link cleared, the column entries duplicated with their
// texts and the row buffer copied (left null when that allocation fails).
RowSet* rowset_clone(ParseNode* owner, const RowSet* source);

// A new zero-filled array of n entries, each a copy of the matching source
// entry with its own descriptor texts.
RowSetColumn* columns_clone(const RowSetColumn* entries, int32_t n);
// The same into the existing array destination.
void columns_copy(RowSetColumn* destination, const RowSetColumn* source, int32_t n);

// Reallocates the row buffer to length bytes and records the new length.
void rowset_row_grow(RowSet* rs, int32_t length);

// A heap_alloc copy of text; null for null or when the allocation fails.
char* text_dup_heap(const char* text);

// Calls the node's evaluation function until it returns a non-zero status;
// returns that status.
StatusCode eval_until_status(ParseNode* node);

// The keywords of the scalar functions (USER included): the one list of
// which function tokens name a scalar function. The scalar-function module
// maps each of them to its evaluation and proves at compile time that its
// table covers exactly this list.
inline constexpr std::string_view kScalarFunctionKeywords[] = {
    "ABS",        "ACOS",       "ASCII",     "ASIN",      "ATAN",         "ATAN2",         "BIT",    "BLOBDATA",
    "CEILING",    "CHAR",       "CONCAT",    "COS",       "COT",          "CURDATE",       "CURTIME", "DATABASE",
    "DAYNAME",    "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR", "DEGREES",      "DIFFERENCE",    "EXP",    "FLOOR",
    "HEX",        "HOUR",       "IFNULL",    "INSERT",    "LCASE",        "LEFT",          "LENGTH", "LOCATE",
    "LOG",        "LOG10",      "LOWER",     "LTRIM",     "MINUTE",       "MOD",           "MONTH",  "MONTHNAME",
    "NOW",        "PI",         "POWER",     "QUARTER",   "RADIANS",      "RAND",          "REPEAT", "REPLACE",
    "RIGHT",      "ROUND",      "RTRIM",     "SECOND",    "SIGN",         "SIN",           "SOUNDEX", "SPACE",
    "SQRT",       "SUBSTR",     "SUBSTRING", "TAN",       "TIMESTAMPADD", "TIMESTAMPDIFF", "TRIM",   "TRUNCATE",
    "UCASE",      "UPPER",      "USER",      "WEEK",      "YEAR",
};
// True when the token is the keyword token of a scalar function (not the
// argument groups TWO_EXPR and THREE_EXPR).
bool scalar_is_function_token(int32_t token);

// Whether node is a call of IFNULL, whose binding holds the result type the
// output format chose until its first call reads it, not a row set.
bool expr_is_ifnull(const ParseNode* node);

// Gives the argument of the set function node the row set node is bound to
// (not while a HAVING condition is evaluating, and not to an IFNULL, see
// above).
void aggregate_argument_bind(ParseNode* node);

// Walks an expression and sets the binding of every node that reads column
// values to rs (not IFNULL's: it holds the result type the output format
// chose until the first call reads it). Raises 546 for a node kind no expression holds and 547 for a
// function token that is no scalar function or argument group.
void expr_bind_source(ParseNode* expression, RowSet* rs);

// The engine I/O counters (the process's table I/O totals).
TableIoTotals& io_counters();
// Sets the read and write counts and byte counts to 0.
void io_counters_reset();

// Stores value as 4 bytes, most significant first.
void put_u32_be(void* bytes, uint32_t value);

// Chooses the root's output format when none is chosen yet; returns 0.
int root_format_ensure(ParseNode* node);

// ---- Evaluation functions of the query skeleton ----------------------------------------
StatusCode execRoot(ParseNode* node);
StatusCode execTop(ParseNode* node);
StatusCode execQuery(ParseNode* node);
// Whether the sub-query query gives a row in its current pass: its next row
// is read with its scope current and nothing of it is copied, so a caller
// that asks only whether a row exists stops at the first. Returns 0 for a
// row, an end-of-data status when there is none, or an error status. The
// query keeps no ring of copies: a caller reads it again only after
// query_pass_release.
StatusCode query_next_row_exists(ParseNode* query);
StatusCode execSelectAll(ParseNode* node);
StatusCode execStar(ParseNode* node);
StatusCode execWhere(ParseNode* node);
StatusCode execFrom(ParseNode* node);
StatusCode execDerivedTable(ParseNode* node);

// The root's output formats.
inline constexpr int32_t kSqlFormatUnchosen = 0;
inline constexpr int32_t kSqlFormatNoRows = 1;
inline constexpr int32_t kSqlFormatSameLayout = 2;
inline constexpr int32_t kSqlFormatPadded = 3;
inline constexpr int32_t kSqlFormatPaddedSwapped = 4;  // reals in the other byte order

// How the root's output format is chosen when none is set yet: compares the
// root's columns with its child's and sets the root's value to 2 (equal
// lengths) or 3. The binder registers its routine; until then the root's
// value becomes 2 when every column length matches its child's, else 3.
using RootFormatChooser = void (*)(ParseNode* root, ParseNode* child);
RootFormatChooser exec_set_root_format_chooser(RootFormatChooser fn);

// Engine errors of the executor core.
inline constexpr int kSqlErrFromFirstCall = 18;     // "execFrom first call"
inline constexpr int kSqlErrRootFirstCall = 21;     // "execRoot first call 3"
inline constexpr int kSqlErrStarFirstCall = 22;     // "execStar first call"
inline constexpr int kSqlErrAllNotInit = 119;       // "internal: all not init"
inline constexpr int kSqlErrRootBadType = 310;      // "root operator bad type"
inline constexpr int kSqlErrExprUnknownFn = 546;    // "internal : expr unknown fn"
inline constexpr int kSqlErrExprBadFn = 547;        // "internal : expr bad fn"

}  // namespace vorn
