// Grouping, HAVING and the set functions COUNT(*), COUNT, COUNT(DISTINCT),
// SUM and SUM(DISTINCT).
//
// The select list of a query with GROUP BY or HAVING (execSelectGrouped)
// delivers one row per group; the select list of a query with set functions
// and no grouping (execSelectSetFunctions) delivers one row for the whole
// input. The groups come from the GROUP BY sort, which delivers a group's
// rows one by one and then an end-of-group status (module 36); when it merged
// work files its last group ends with the end of the rows instead. HAVING
// stands between the sort and the select list: it passes the rows up and
// turns each group end into an accepted (module 36) or rejected (module 37)
// status. Per group:
//   first row --evaluate items / condition--> accumulating
//   accumulating --each row--> accumulating
//   accumulating --group end: deliver (select list) or test (HAVING)--> reset
//   reset [aggregate_reset, having_reset_walk] --next group's first row--> accumulating
//
// What stays true:
// - Every input row reaches each set function once; a group's set functions
//   see only that group's rows, the last group's included, whether the sort
//   wrote work files or not.
// - Without GROUP BY, HAVING treats the whole input as one group, an empty
//   input included; the set functions over no rows give COUNT 0 and NULL for
//   the others.
// - An integer SUM that leaves the 4-byte range raises 150 ("sum bad type":
//   its text names the column and the sum reached) instead of wrapping.
// - The set-function flag is set only while HAVING evaluates its condition;
//   with it and the empty-input flag both set, the set functions take in
//   nothing.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct RowSet;

// Statuses of grouping.
inline constexpr StatusCode kGroupEndSort = 0x240001;        // the sort's end of a group
inline constexpr StatusCode kGroupAcceptedPlain = 0x240004;  // HAVING without set functions accepted a group
inline constexpr StatusCode kGroupAccepted = 0x240005;       // HAVING accepted a group
inline constexpr StatusCode kGroupRejectedPlain = 0x250001;  // HAVING without set functions rejected a group
inline constexpr StatusCode kGroupRejected = 0x250002;       // HAVING rejected a group

// ---- Evaluation functions -----------------------------------------------------------------
StatusCode execSelectGrouped(ParseNode* node);       // select list with GROUP BY or HAVING
StatusCode execSelectSetFunctions(ParseNode* node);  // select list with set functions, no grouping
StatusCode execHaving(ParseNode* node);              // HAVING with set functions in its condition
StatusCode execHavingPlain(ParseNode* node);         // HAVING without
StatusCode execCountStar(ParseNode* node);
StatusCode execCount(ParseNode* node);
StatusCode execCountDistinct(ParseNode* node);
StatusCode execSum(ParseNode* node);
StatusCode execSumDistinct(ParseNode* node);

// ---- Helpers ---------------------------------------------------------------------------------

// Resets every set function in a select item for a new group (a set function
// not yet evaluated is left alone). Returns 0 or a non-zero status of an
// argument evaluated for the reset.
StatusCode aggregate_reset(ParseNode* expression);
// aggregate_reset for every set function of a HAVING condition. Raises 42
// or 138 for a node a HAVING condition cannot hold.
void having_reset_walk(ParseNode* condition);
// Writes the value of a select item over an input without rows into column
// of out (COUNT 0, the other set functions NULL, an expression evaluated over
// those values). Returns 0 or the item's non-zero status; raises 327 for an
// item that has no such value.
StatusCode empty_item_value(ParseNode* item, RowSet* out, int32_t column);
// Gives the select list the row of an input without rows (its own result,
// one column per item). Returns 0 or an item's non-zero status.
StatusCode empty_select_list(ParseNode* list);

// SUM's first call (distinct 0 or 1) and its restart (first 1 on the first
// call, 0 at a group start: nothing taken yet).
StatusCode sum_first(ParseNode* node, int distinct);
void sum_restart(ParseNode* node, int first, int distinct);

// SUM's accumulate functions, chosen by sum_restart from the argument type.
StatusCode sum_add_int(ParseNode* node);
StatusCode sum_add_int_distinct(ParseNode* node);
StatusCode sum_add_number(ParseNode* node);
StatusCode sum_add_number_distinct(ParseNode* node);
StatusCode sum_add_packed(ParseNode* node);
StatusCode sum_add_packed_distinct(ParseNode* node);
StatusCode sum_add_real(ParseNode* node);
StatusCode sum_add_real_distinct(ParseNode* node);

// Engine errors of grouping and the set functions.
inline constexpr int kGroupErrUnknownNode = 42;     // "internal: optimize unknown node"
inline constexpr int kGroupErrHavingNode = 138;     // "internal: bad node in having"
inline constexpr int kGroupErrSumNotNull = 149;     // "internal: all sum not null"
inline constexpr int kGroupErrSumBadType = 150;     // "sum bad type"
inline constexpr int kGroupErrSumUnknownType = 151; // "sum unknown type"
inline constexpr int kGroupErrDistinctOne = 209;    // "internal: distinct count one"
inline constexpr int kGroupErrDistinctTwo = 210;    // "internal: distinct count two"
inline constexpr int kGroupErrUnknownSetFn = 327;   // "internal: unknown set function"

}  // namespace vorn
