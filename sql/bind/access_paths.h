// Access paths: the last planning steps, which decide how each table and
// each join of a query is read.
//
// index_filter_choose turns a condition that a WHERE node holds directly
// above a table into that table's index filter (the table access then reads
// through an index); join_condition_extract moves an equality of two columns
// from a WHERE node above a join into the join and makes the join an index
// join or a merge join. The evaluation binding then chooses each table's and
// each join's evaluation from what these steps leave in the tree:
// - a table reference's work: its filter: one "=" comparison of a column
//   with an expression (the column on the left, its value the column's
//   position in the table's row set), an AND chain of such comparisons
//   covering exactly the key parts of one index (the chain's value that
//   index's 0-based number, the first key part's comparison in the top AND's
//   right), or an OR of comparisons equal as filters (grown through left);
// - a join's work: its condition, an "=" comparison of two columns, the left
//   operand reading the left input; its value: 0 merge join (an ORDER BY
//   node on the key above each input), 1 index join through the left input,
//   2 index join through the right input.
// Only columns of types CHAR, NUMBER, INTEGER, DATE, LONG CHAR and VARCHAR
// serve as index keys here.
//
// Broken trees raise the engine errors below through the statement's error
// trap; the tree may then be partly rewritten and goes with the statement.
#pragma once

#include <cstdint>

namespace vorn {

struct ParseNode;
struct RowSet;

// Engine errors of the access paths.
inline constexpr int kPathErrCombineJoin = 188;       // "internal: combine join comp"
inline constexpr int kPathErrNoTable = 197;           // "internal: index read no table"
inline constexpr int kPathErrIndexJoinMatch = 220;    // "internal: index join bad match"
inline constexpr int kPathErrCheckNullIndex = 228;    // "internal: check null index"
inline constexpr int kPathErrColumnNotInTable = 230;  // "internal: index column not in table"

// The two entry points, called on a query's FROM node after the WHERE
// conditions were placed next to the tables and joins they concern.
void index_filter_choose(ParseNode* from);
void join_condition_extract(ParseNode* from);

// 1 when node is an "=" comparison of exactly one column with another
// expression and the column leads an index of its table (the column is
// moved to the left and its value set to its position); otherwise the
// answer of index_multi_usable. Raises 197 for a column bound to no table.
// Here and below a column is one of the query's own tables: a column of an
// enclosing query's table holds one value for each run of a sub-query, so
// it counts as the compared value (x.PNO = p.PNO filters x by p's row).
int index_eq_usable(ParseNode* node);
// 1 when node is an AND chain of at most 8 such comparisons whose columns
// are exactly the key parts of an index of one table (relinked into key
// order, the chain's value the index's number). Raises 197, 230.
int index_multi_usable(ParseNode* node);
// 1 when node is an "=" comparison of two columns of the query's own
// tables.
int is_column_equality(const ParseNode* node);
// The join's value for its condition (0, 1 or 2); for 1 and 2 the inner
// table gets a copy of the condition, its own column on the left, as its
// filter. The inner input is one whose table is read directly (under no
// filter of its own) and whose column leads an index, a unique index before
// another; where both inputs qualify alike, the one with more estimated
// rows (its table's, under the selectivity of the conditions above it), so
// that the smaller input drives; on equal estimates the left one when the
// indexes are unique, else the right one. Raises 220, 228.
int32_t index_join_choose(ParseNode* join);
// 1 when an index of the table leads with the column's column (of a type
// that keys an index); *unique tells whether that index is unique and
// *position the column's position. Raises 228 for a table without a row
// set.
int index_column_find(ParseNode* table, ParseNode* column, int* unique, int32_t* position);
// Puts an ORDER BY node on the condition's column above each input (the
// condition's operands exchanged first when its left column reads the
// right input) and records it as the sort node of the column's table row
// set. Raises 188 when neither input holds the left column.
void merge_join_prepare(ParseNode* join);
// The same step for one input: link is the field that holds the input.
void sort_above_add(ParseNode** link, ParseNode* column);
// The length of the row set's column named like the column node
// (case-blind), 0 when none; the same searched through the tables of a
// FROM tree.
int32_t column_length_of(const RowSet* rs, const ParseNode* column);
int32_t from_column_length(const ParseNode* from, const ParseNode* column);
// 1 when rs is the row set of a table read under the FROM-tree node.
int from_tree_holds(const ParseNode* node, const RowSet* rs);
// The link that holds an outer join's preserved input (the left of the pair
// of inputs under it), or null for a node that is no well-formed outer join.
// Conditions on the preserved input's own columns may stand under this link;
// the other input's columns are NULL on a preserved row that met no row, so
// nothing of the WHERE clause goes below the outer join on that side.
ParseNode** outer_join_preserved_link(ParseNode* node);
// 1 when two filter expressions are the same: comparisons, correlations and
// ANDs with equal children, columns and table names with equal texts (and
// qualifiers when both have one), dynamic parameters always.
int filter_equal(const ParseNode* a, const ParseNode* b);

}  // namespace vorn
