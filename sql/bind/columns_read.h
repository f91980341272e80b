// The columns a statement reads: which columns of its tables anything of the
// statement names, so that a join's row need not carry the others.
//
// A join fills its row with the values of both inputs' columns for every
// pair it delivers (merge_copy_side); a value no part of the statement
// names (a COUNT(*) of a join names none) is never read from that row, and
// copying it costs as much as copying the ones that are, or more: a packed
// decimal is decoded to tell whether it is NULL. The mark is the column
// entry's `unread` word, copied with the entry into every row set made from
// it; only the join's copy consults it.
//
// What stays true: a column is marked unread only when the statement holds
// no star (every column of a table, or all of them) and no column reference
// that may name it: a reference bound to its table names the column of its
// name there (every column of the table when none has its name), and a
// reference bound to anything else (a label, a derived table's column) the
// columns of its name in every table. The condition of an index join whose
// driving input is a table read straight, and its inner table's lookup
// filter, are no such reference: they read the two tables' own rows, never
// a join's, so a column they alone name is not carried by the join's row.
#pragma once

namespace vorn {

struct ParseNode;

// Marks the columns of the tables of the statement under root that it reads
// nowhere (their entries' unread word 1), the others 0. Every table
// reference of the tree, sub-queries and derived tables included, and every
// column reference (in its clauses, its join conditions and its tables'
// index filters, but for the index joins above) are looked at; the walk
// keeps its own stack.
void columns_read_mark(ParseNode* root);

}  // namespace vorn
