// Select-list projection: the select list of a query without set functions
// builds each delivered row from its source's current row.
//
// A list of plain columns (the binder's select-list value 2) is a pure
// projection: execSelectColumns copies each column's bytes out of the source
// row. A list with expressions or literals (value 3) is execSelectExpressions:
// it evaluates the value items on every row and copies the plain columns
// beside them. Both make their output layout on the first call (the node's
// result still null) and then fill their row on every call:
//   unstarted --first call: layout, row buffer--> filling --each call--> one row
//
// What stays true:
// - The output columns follow the order the items were written in, their
//   values packed one after the other from offset 0 without gaps.
// - A "t.*" item gives every column of its table but the row identifier.
// - A NULL source value is written as the NULL pattern of the output type.
// - A status of the source or of an item is returned unchanged; a broken
//   list raises engine errors 5, 6, 152 or 153 with the item's name or kind.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct RowSetColumn;

inline constexpr int kProjectErrColumnNotFound1 = 5;   // "column not found 1"
inline constexpr int kProjectErrColumnNotFound2 = 6;   // "column not found 2"
inline constexpr int kProjectErrExprBadType = 152;     // "internal: expr bad type"
inline constexpr int kProjectErrExprColumn = 153;      // "internal: expr column not found 1"

StatusCode execSelectColumns(ParseNode* node);
StatusCode execSelectExpressions(ParseNode* node);

// The number of output columns an item gives: a "*" or ".*" item its table's
// columns less the row identifier, a value or column item 1; any other kind
// raises 152.
int32_t item_width(const ParseNode* item);
// Whether an item is evaluated by the projection (functions, arithmetic,
// sign, labelled items, literals).
bool is_value_kind(int32_t kind);
// Finds the column node's column in the select list's source row set and
// copies its entry into destination (source column set); the column's
// length, or -1 when no column matches.
int32_t select_column_find(ParseNode* list, ParseNode* column, RowSetColumn* destination);

}  // namespace vorn
