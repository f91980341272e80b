// The merge join: a NODE_JOIN whose work holds a condition (a comparison of
// two columns, one from each input, evaluated three ways) and whose value is
// 0. Both inputs deliver their rows in ascending order of the join key (the
// planner puts an ORDER BY node below each); the join reads them side by
// side and delivers, for every key both inputs hold, every combination of
// the rows with that key.
//
// State machine (the MergeState, kept in the condition's work):
//   unstarted --first call: both first rows--> comparing
//   comparing --a NULL key--> that input's next row (a NULL equals nothing)
//   comparing --left key smaller--> next left row; --right key smaller-->
//     next right row
//   comparing --equal keys--> grouping: every row of each input with that
//     key is buffered; the first row past the group on each side is kept as
//     its input's look-ahead
//   grouping --> combining: each buffered left row with each buffered right
//     row, the left row varying fastest
//   combining --group done--> the look-ahead rows restored into their
//     inputs, comparing; or, when an input ended inside the group, the end
//     of the join (0x20012 the right input ended, 0x20013 the left one)
//   comparing --an input ends--> that input's status (the end of the join)
// Setting the join's binding to 0 starts it again from both inputs' first
// rows.
//
// Result row set and side tags as for every join (sql/exec/join.h).
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;

// One buffered input row: a copy of the input's row and the NULL flags of
// its columns.
struct MergeRow {
  MergeRow* next;
  uint8_t* row;     // the input's row length of bytes, then one NULL flag a column
  uint8_t in_use;   // idle nodes are reused in order before new ones are made
};

// The state of one merge join, zero-filled when made.
struct MergeState {
  MergeRow* chain[2];      // the buffered rows of the current group: [0] left, [1] right
  uint8_t* save[2];        // the look-ahead row of each side (allocated at first use)
  int32_t count[2];        // rows buffered in the current group
  int32_t position[2];     // the rows being combined (1-based)
  ParseNode* current;      // the input read next; null once the join has ended
  uint8_t combining;       // the buffered combinations are being delivered
  uint8_t saved[2];        // the save buffer holds a look-ahead row
  uint8_t ended[2];        // the input ended while its group was being read
  int32_t row_bytes[2];    // bytes of a row copy of each side (row and NULL flags)
  StatusCode end;          // the status the join ended with (0 while it runs)
};

// Side numbers of the MergeState arrays.
inline constexpr int kMergeLeft = 0;
inline constexpr int kMergeRight = 1;

// End statuses (module 2).
inline constexpr StatusCode kMergeEndRightInGroup = 0x20012;  // the right input ended inside a group
inline constexpr StatusCode kMergeEndLeftInGroup = 0x20013;   // the left input ended inside a group

// Engine errors of the merge join.
inline constexpr int kMergeErrBadResult = 193;    // "internal: sort merge bad result"
inline constexpr int kMergeErrEmptyBuffer = 216;  // "internal: empty sort merge buffer"
inline constexpr int kMergeErrLastRead = 217;     // "internal: last read not set"
inline constexpr int kMergeErrShortChain = 229;   // "internal: merge short chain"

// The evaluation of a merge join: 0 with a joined row in the join's row
// set; an input's end status, kMergeEndRightInGroup or kMergeEndLeftInGroup
// when the rows are over (later calls give the same status); any other
// status of an input or of the condition, unchanged. Raises 193 for a
// condition outcome that is no three-way code, 216, 217 and 229 for a
// broken state.
StatusCode merge_join_eval(ParseNode* join);

// Appends a copy of the input's current row to the side's chain (reusing an
// idle node first) and counts it.
void merge_buffer_row(MergeState* state, const ParseNode* input, int side);
// Keeps the input's current row as the side's look-ahead and puts the
// side's last buffered row back into the input. Raises 229 when the chain
// has no row.
void merge_save_lookahead(MergeState* state, ParseNode* input, int side);
// Puts the look-ahead rows back into their inputs; 1 when one was restored.
int merge_restore_saved(MergeState* state, ParseNode* join);
// Marks every buffered row idle, clears the counts, the combining mark and
// the look-ahead marks.
void merge_state_reset(MergeState* state);
// Copies the side's buffered row at the side's position into the input.
// Raises 216 when the chain is shorter.
void merge_nth_buffered(MergeState* state, ParseNode* input, int side);
// Frees the state with every row it holds (null is ignored).
void merge_state_free(MergeState* state);
// Frees the merge state of a join node evaluated by merge_join_eval, if it
// has one; the tree release calls it for every join node.
void merge_join_release(ParseNode* join);

}  // namespace vorn
