// UNION and UNION ALL: the rows of the first query, then those of the
// second, in one row layout (the first query's columns; the second query's
// values converted to them).
//
// The node's left is the first query (the rest of the clause chain below
// the UNION clause), its right the second query. Its value is the phase:
//   0 not started --first evaluation--> 1 reading the first query
//   1 --its end--> 2 reading the second query --its end--> 3 ended
// In phase 3 every evaluation returns the status the second query ended
// with, without reading it again. Setting the node's binding to 0 starts it
// again from phase 0 (both queries restarted).
//
// What stays true:
// - Every delivered row carries the NULL flag of each of its values, from
//   either query.
// - A UNION (not ALL) delivers each distinct row once, wherever it stands in
//   a statement (under a derived table, under another UNION): two rows are
//   the same when every column is NULL in both or holds the same bytes in
//   the union's layout. The rows already delivered are remembered in memory
//   (the node's work) until the statement is released.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct RowSetColumn;

// Engine errors of UNION.
inline constexpr int kUnionErrFirstQuery = 19;       // "execRoot first call 1"
inline constexpr int kUnionErrSecondQuery = 20;      // "execRoot first call 2"
inline constexpr int kUnionErrBadState = 207;        // "internal: union bad state"
inline constexpr int kUnionErrColumnCount = 333;     // "Both UNION queries must contain the same number of columns"
inline constexpr int kUnionErrColumnTypes = 334;     // "Both UNION queries must contain compatible columns"
inline constexpr int kUnionErrTextType = 335;        // "UNION unsupported type 1"
inline constexpr int kUnionErrType = 336;            // "UNION unsupported type 2"

// The phases (the node's value).
inline constexpr int32_t kUnionNotStarted = 0;
inline constexpr int32_t kUnionFirst = 1;
inline constexpr int32_t kUnionSecond = 2;
inline constexpr int32_t kUnionEnded = 3;

// NODE_UNION and NODE_UNION_ALL.
StatusCode execUnion(ParseNode* node);

// Gives destination (a row set without columns) a copy of source's column
// entries, its column slots and row length and a new zeroed row buffer.
void rowset_adopt_columns(struct RowSet* destination, const struct RowSet* source);
// 1 when both entries have the same length and offset.
int column_same_place(const RowSetColumn& a, const RowSetColumn& b);
// 1 when the type codes are equal or b's type may stand where a's is
// expected (checkTypes).
int column_types_compatible(const RowSetColumn& a, const RowSetColumn& b);
// 1 when either node has no result row set; else 1 when test holds for
// every pair of entries at the same position (over node's columns; a
// position other lacks fails), else 0.
int columns_all(const ParseNode* node, const ParseNode* other,
                int (*test)(const RowSetColumn& a, const RowSetColumn& b));
// Writes the second query's current row into the union's row, converted to
// the union's column types, with each value's NULL flag. Raises 335, 336.
void union_row_convert(ParseNode* node, ParseNode* second);
// Frees what a UNION node remembers of the rows it delivered (the tree
// release calls it for every UNION node).
void union_state_release(ParseNode* node);

}  // namespace vorn
