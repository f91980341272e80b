// Joins: the nodes that combine the rows of two inputs into one row (the
// nested loop, the index join, the outer join and the merge join of
// sql/exec/merge_join.h), and the result layout and column copy they share.
//
// Result row set of a join: one column entry per input column, the right
// input's columns first and then the left input's, each a copy of the
// input's entry with its offset set to the running sum of the lengths, its
// side tag (kJoinSideRight 0, kJoinSideLeft 1) and its source column (its
// position in the input); the row buffer holds the sum of the lengths. An
// outer join tags its preserved input as the left side and the other input
// as the right side. A join row is filled side by side (merge_copy_side):
// each value with its NULL flag, a NULL value as its type's NULL pattern.
//
// The join row's layout is the engine's own; the columns of "*" come in the
// order the FROM clause names its tables whatever the layout
// (join_columns_written), so no plan changes them.
//
// Every join node keeps its started marker in its binding: 0 means the next
// evaluation starts it again from its inputs' first rows (the inputs are
// restarted); a consumer restarts a join by setting its binding to 0.
//
// What stays true:
// - Every pair of rows whose condition is TRUE is delivered exactly once; a
//   NULL key never equals anything, so a pair whose condition is UNKNOWN is
//   never delivered as a match.
// - An outer join delivers each preserved row either with every row of the
//   other input that its ON condition accepts, or once with the other
//   input's columns NULL. The ON condition is tested at the join; a WHERE
//   clause above the join tests the joined rows, NULL columns included.
// - The end status of the driving (outer, preserved) input ends the join and
//   is returned unchanged; other statuses of inputs and conditions pass up
//   unchanged; broken trees raise the engine errors below.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct RowSet;
struct RowSetColumn;

// Side tags of a join's result columns.
inline constexpr int32_t kJoinSideRight = 0;
inline constexpr int32_t kJoinSideLeft = 1;

// The values of an index join's node: which input is read through its index.
inline constexpr int32_t kIndexJoinLeftInner = 1;
inline constexpr int32_t kIndexJoinRightInner = 2;

// Engine errors of the joins.
inline constexpr int kJoinErrIndexJoinFirst = 223;  // "internal: index join operator zero"
inline constexpr int kJoinErrIndexJoinLater = 224;  // "internal: index join unset operator"
// A join row longer than a row buffer's column offsets can place; the number
// lies beyond the engine's message table.
inline constexpr int kJoinErrRowTooLong = 675;

// ---- Evaluation functions (node) -> status ----------------------------------------------------
// NODE_JOIN without a condition: left = the outer input, right = the inner
// input, read again from its first row for every outer row.
StatusCode execJoin(ParseNode* node);
// NODE_JOIN with a condition (work) and value 1 or 2: the inner input is
// read through its index keyed on the driving input's current row.
StatusCode execIndexJoin(ParseNode* node);
// NODE_OUTER_JOIN: left = the pair of inputs (its left the preserved input,
// its right the other), right = the ON condition.
StatusCode execOuterJoin(ParseNode* node);

// ---- Helpers -----------------------------------------------------------------------------------

// Appends a copy of each of source's column entries to entries at
// *count, with the offset *offset, the side tag side and its position in
// source; advances *offset by each length and *count by one. Returns the
// number of source's columns. Raises kJoinErrRowTooLong when an offset
// would pass the largest a column entry can hold.
int32_t columns_append(const RowSet* source, RowSetColumn* entries, int32_t* offset, int32_t* count, int32_t side);
// Makes node's result row set from its inputs' row sets: first's columns
// with side tag first_side, then second's with the other tag. Returns it.
RowSet* join_result_make(ParseNode* node, const RowSet* first, int32_t first_side, const RowSet* second);
// Copies input's current values into the join row for every result column
// with side tag side that the statement reads (the input's column is not
// marked unread, sql/bind/columns_read.h): the value's bytes (the result
// column's length) or, for a NULL value (the input's NULL flag, or the
// stored NULL pattern), the type's NULL pattern; the result column's NULL
// flag follows. Which fields go
// where is worked out once (the plan kept in the join row set's key buffer)
// and again when the join's columns or the input's row set are others.
void merge_copy_side(ParseNode* join, const ParseNode* input, int32_t side);
// Drops the copy plan of a join's row set (nothing when it has none): a
// join started again in a statement made ready again plans its copy anew.
void join_copy_forget(ParseNode* join);
// The table reference a join input reads directly (a table reference, or a
// correlation over one), or null.
ParseNode* join_input_table(ParseNode* input);
// The same, or the table reference under the WHERE nodes the planner put
// above it (each tests the rows the table access delivers): the table an
// index join's inner input reads through its index.
ParseNode* join_inner_table(ParseNode* input);
// Sets the NULL flag of every result column with side tag side and writes
// its type's NULL pattern in the join row.
void columns_null_by_side(ParseNode* node, int32_t side);

// The two inputs of a join (NODE_JOIN) or an outer join (NODE_OUTER_JOIN)
// in the order the FROM clause names them, with the side tag their columns
// carry in the join's row.
struct JoinInputs {
  ParseNode* input[2];
  int32_t side[2];
};
// Fills inputs for a join or an outer join; false for any other node, or
// one without its two inputs.
bool join_inputs_written(const ParseNode* node, JoinInputs* inputs);
// Appends to positions the columns of node's delivered row (count of them)
// in the order of the FROM clause's tables, each table's columns in its own
// order: as positions in that row. node is a FROM clause's content, made
// of joins, outer joins and the nodes that pass their input's columns on in
// order (WHERE, ORDER BY, DISTINCT, GROUP BY); anything else is one table.
// Every join below node must have made its row. Raises
// kSqlErrStarFirstCall when a join's row does not hold its inputs' columns.
void join_columns_written(const ParseNode* node, int32_t count, std::vector<int32_t>* positions);

}  // namespace vorn
