// Table access: the evaluation functions of a table reference in FROM, the
// only nodes that read stored rows, and the fetch metric that times them.
//
// A table reference (kind TABLE_NAME) holds the open handle (table), its row
// set (result: the table's columns, a row buffer of the record followed by
// the row identifier) and, when the planner hung one on it, a filter (work):
// a comparison, an AND chain of comparisons or an OR of alternatives that an
// index serves. Each call delivers one row into the row buffer, or a status:
//   unstarted (binding 0) --first call--> positioned (a scan restarted, or an
//   index range positioned from key bytes built out of the filter)
//   --every call--> one row read, or an end status; a consumer restarts the
//   node by setting its binding to 0.
//
// What stays true:
// - The row identifier of the row just delivered sits in the last bytes of
//   the row: 6 for a type-7 table (page, slot), 4 for an old-format table
//   (the record number), most significant byte first.
// - Key bytes are built once per positioning, in the access's own key area
//   (kept with the row set, freed with it); a key is never positioned with
//   more bytes than were built.
// - An OR of alternatives delivers every matching row once, even when it
//   satisfies several alternatives.
// - Storage statuses, filter statuses and value statuses are returned
//   unchanged; broken tree shapes raise engine errors.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct SqlStatement;
struct RowSetColumn;

// End statuses of the index accesses (module 2: end of rows).
inline constexpr StatusCode kAccessEndRange = 0x20015;        // a range's row fails its comparison
inline constexpr StatusCode kAccessEndOrRanges = 0x20016;     // the last OR range is exhausted
inline constexpr StatusCode kAccessEndOrRangesRow = 0x20017;  // the last OR range's row is not TRUE
inline constexpr StatusCode kAccessEndOrKeys = 0x20018;       // the last OR key is exhausted
inline constexpr StatusCode kAccessEndOrKeysRow = 0x20005;    // the last OR key's row is not TRUE
inline constexpr StatusCode kAccessEndAndRange = 0x20038;     // an AND range's row is not TRUE

// Bytes of the key area every index access builds its key in.
inline constexpr int32_t kAccessKeyArea = 200;

// Engine errors of table access.
inline constexpr int kAccessErrNotInitialised = 23;  // "execTable table not initialised"
inline constexpr int kAccessErrNotOpen = 25;         // "execute table not open"
inline constexpr int kAccessErrCorrelation = 95;     // "correlation first call"
inline constexpr int kAccessErrFilterNode = 194;     // "internal: bad filter node"
inline constexpr int kAccessErrFilterNotChar = 195;  // "internal: filter not char"
inline constexpr int kAccessErrFilterType = 196;     // "internal: bad filter type"
inline constexpr int kAccessErrNoOr = 218;           // "internal: access read no OR"
inline constexpr int kAccessErrBadIndex = 315;       // "internal: bad index"
inline constexpr int kAccessErrIndexLen1 = 316;      // "internal: bad index len 1"
inline constexpr int kAccessErrIndexLen3 = 317;      // "internal: bad index len 3"

// ---- Evaluation functions (node) -> status -------------------------------------------------
// Bounds on the leading column of an index, found by the planner in the
// WHERE condition that stays above a table without an index filter: the
// table is read through that index from the lower bound's key to the upper
// bound's instead of from its first record to its last. The condition still
// tests every row read, so the bounds need only take in every row it can
// pass: each is inclusive, a bound whose value gives no key when the read
// starts leaves its side open, and bounds whose keys are no single run of the
// index (an integer range across 0 and -1, whose keys lie at both ends) read
// the whole table as before. Text columns give keys of the value's bytes
// (low: followed by 0x00 bytes, high: by 0xFF bytes), integer columns their
// stored form.
struct IndexBounds {
  int32_t index;    // 1-based index number
  int32_t column;   // 0-based position of the column in the row set
  ParseNode* low;   // value expression of the lower bound, or null (a node of the condition)
  ParseNode* high;  // value expression of the upper bound, or null
};

StatusCode execTable(ParseNode* node);          // no filter: sequential scan (or IndexBounds)
StatusCode execTableRange(ParseNode* node);     // column compared with a value
StatusCode execTableLookup(ParseNode* node);    // column = another table's column
StatusCode execTableAndRange(ParseNode* node);  // AND chain: several key parts
StatusCode execTableOrKeys(ParseNode* node);    // OR of comparisons
StatusCode execTableOrRanges(ParseNode* node);  // OR of AND chains or comparisons
StatusCode execCorrelation(ParseNode* node);    // a table or a derived table under a correlation name

// Writes the integer or real key form of the value node's result (its
// first column) for column at key, column's length of bytes: an integer
// column's key is the value as convertToInt gives it (-1 when NULL; a text
// beyond the 32-bit range at the range's end), big-endian over the column's
// length. Raises 196 for an integer column of another length than 1 to 4,
// or a real that has no key form in the column.
void number_key_write(ParseNode* value_node, const RowSetColumn& column, uint8_t* key);

// Builds the key part of comparison (its column against its value, the value
// evaluated first) at key + *position and advances *position by the column's
// length; at most room bytes are written (a part that does not fit raises
// 196). Returns the value's status when it is not 0; raises 195 for a text
// column compared with a value that is no text, 196 for a column type that
// has no key form.
StatusCode index_key_part(ParseNode* node, ParseNode* comparison, uint8_t* key, int32_t* position, int32_t room);

// A FROM clause whose content is one table reference (or a correlation
// over one) read whole in physical order, with neither filter nor bounds,
// already started: counts the rows its further evaluations would deliver,
// without delivering them, and leaves its scan at the end; *end is the
// status its next evaluation would return (the end of its rows, or the
// failure that would stop them). False when source is no such clause or its
// table cannot tell (nothing is read then).
bool table_count_rest(ParseNode* source, uint64_t* rest, StatusCode* end);

// The statement the node works for (the owner of its scope), or null.
SqlStatement* node_statement(const ParseNode* node);

// Starts the fetch clock of statement when the statement, its plan and its
// fetch-timing flag are all present.
void fetch_clock_start(SqlStatement* statement);
// Accounts one read of status: a row counts when the status is 0; the time
// since the clock started is added; the metric "vorn.vdb.fetch" is sent at
// the end of rows, or on a read after the configured period has passed
// since the last emission.
void fetch_metric_update(SqlStatement* statement, StatusCode status);

}  // namespace vorn
