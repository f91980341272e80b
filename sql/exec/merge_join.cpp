// The merge join (see merge_join.h).
#include "sql/exec/merge_join.h"

#include <cstring>

#include "runtime/base/sqlsvc.h"
#include "sql/exec/exec.h"
#include "sql/exec/join.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

RowSet* result_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

ParseNode* condition_of(const ParseNode* join) { return static_cast<ParseNode*>(join->work); }

MergeState* state_of(const ParseNode* join) {
  const ParseNode* condition = condition_of(join);
  return condition != nullptr ? static_cast<MergeState*>(condition->work) : nullptr;
}

ParseNode* input_of(ParseNode* join, int side) { return side == kMergeLeft ? join->left : join->right; }

RowSet* input_rowset(const ParseNode* input) {
  RowSet* rs = result_of(input);
  if (rs == nullptr || rs->row == nullptr) sql_raise(kMergeErrLastRead);
  return rs;
}

// Bytes of a row copy of the input: its row, then one NULL flag a column.
int32_t copy_bytes(const RowSet* rs) { return rs->row_length + rowset_column_count(rs); }

void row_save(uint8_t* copy, const RowSet* rs) {
  std::memcpy(copy, rs->row, static_cast<size_t>(rs->row_length));
  uint8_t* flags = copy + rs->row_length;
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) flags[i] = rs->columns[i].null_flag != 0 ? 1 : 0;
}

void row_load(RowSet* rs, const uint8_t* copy) {
  std::memcpy(rs->row, copy, static_cast<size_t>(rs->row_length));
  const uint8_t* flags = copy + rs->row_length;
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) rs->columns[i].null_flag = flags[i];
}

// The input's row set, checked against the copies made of its rows: an
// input whose row grew since the state was made cannot be restored.
RowSet* side_rowset(const MergeState* state, const ParseNode* input, int side) {
  RowSet* rs = input_rowset(input);
  if (copy_bytes(rs) != state->row_bytes[side]) sql_raise(kMergeErrShortChain);
  return rs;
}

// The three-way outcome of the condition as seen from the left operand:
// 0 with *code, or the condition's status.
StatusCode compare_sides(ParseNode* condition, int32_t* code) {
  const StatusCode s = condition->evaluate(condition);
  if (s != 0) return s;
  const TruthRecord* truth = node_truth(condition);
  if (truth == nullptr) sql_raise(kMergeErrBadResult);
  int32_t c = truth->truth;
  if (c < kSqlTruthUnknown || c > kSqlOrderEqual) sql_raise(kMergeErrBadResult);
  // The governing operand was the right one: "smaller" is seen from it.
  if (truth->order != 0 && (c == kSqlOrderLess || c == kSqlOrderGreater))
    c = c == kSqlOrderLess ? kSqlOrderGreater : kSqlOrderLess;
  *code = c;
  return 0;
}

bool operand_null(const ParseNode* operand) {
  const RowSet* rs = operand != nullptr ? result_of(operand) : nullptr;
  return rs != nullptr && rowset_column_count(rs) > 0 && rs->columns[0].null_flag != 0;
}

// The last in-use row of the side's chain, or null.
MergeRow* last_in_use(const MergeState* state, int side) {
  MergeRow* last = nullptr;
  for (MergeRow* at = state->chain[side]; at != nullptr && at->in_use != 0; at = at->next) last = at;
  return last;
}

StatusCode finish(MergeState* state, StatusCode status) {
  state->end = status;
  state->current = nullptr;
  return status;
}

// Reads the side's next row: 0, or the input's status (its end ends the
// join).
StatusCode read_side(MergeState* state, ParseNode* join, int side) {
  ParseNode* input = input_of(join, side);
  state->current = input;
  const StatusCode s = input->evaluate(input);
  if (s != 0 && status_is_end_of_data(s)) return finish(state, s);
  return s;
}

// Buffers every further row of the side whose key equals the group's (the
// other input holds a row of the group): the first row past the group
// becomes the side's look-ahead; an end of the input is remembered. 0, or
// a status of the input or the condition.
StatusCode read_group(MergeState* state, ParseNode* join, int side) {
  ParseNode* input = input_of(join, side);
  ParseNode* condition = condition_of(join);
  for (;;) {
    StatusCode s = input->evaluate(input);
    if (s != 0 && status_is_end_of_data(s)) {
      state->ended[side] = 1;
      // The input's buffer holds a row of the group again, for the other
      // side's comparisons.
      MergeRow* last = last_in_use(state, side);
      if (last == nullptr) sql_raise(kMergeErrShortChain);
      row_load(side_rowset(state, input, side), last->row);
      return 0;
    }
    if (s != 0) return s;
    int32_t code = 0;
    s = compare_sides(condition, &code);
    if (s != 0) return s;
    if (code != kSqlOrderEqual) {
      merge_save_lookahead(state, input, side);
      return 0;
    }
    merge_buffer_row(state, input, side);
  }
}

}  // namespace

void merge_buffer_row(MergeState* state, const ParseNode* input, int side) {
  const RowSet* rs = side_rowset(state, input, side);
  MergeRow** link = &state->chain[side];
  // The chain is as long as the largest group met; idle nodes follow the
  // ones in use.
  while (*link != nullptr && (*link)->in_use != 0) link = &(*link)->next;
  MergeRow* node = *link;
  if (node == nullptr) {
    node = static_cast<MergeRow*>(xmalloc(sizeof(MergeRow)));
    node->next = nullptr;
    node->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(state->row_bytes[side])));
    *link = node;
  }
  node->in_use = 1;
  row_save(node->row, rs);
  ++state->count[side];
}

void merge_save_lookahead(MergeState* state, ParseNode* input, int side) {
  RowSet* rs = side_rowset(state, input, side);
  MergeRow* last = last_in_use(state, side);
  if (last == nullptr) sql_raise(kMergeErrShortChain);
  if (state->save[side] == nullptr)
    state->save[side] = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(state->row_bytes[side])));
  row_save(state->save[side], rs);
  state->saved[side] = 1;
  row_load(rs, last->row);
}

int merge_restore_saved(MergeState* state, ParseNode* join) {
  int restored = 0;
  for (int side : {kMergeLeft, kMergeRight}) {
    if (state->saved[side] == 0) continue;
    if (state->save[side] == nullptr) sql_raise(kMergeErrEmptyBuffer);
    ParseNode* input = input_of(join, side);
    row_load(side_rowset(state, input, side), state->save[side]);
    state->saved[side] = 0;
    restored = 1;
  }
  return restored;
}

void merge_state_reset(MergeState* state) {
  for (int side : {kMergeLeft, kMergeRight}) {
    for (MergeRow* at = state->chain[side]; at != nullptr; at = at->next) at->in_use = 0;
    state->count[side] = 0;
    state->position[side] = 0;
    state->saved[side] = 0;
  }
  state->combining = 0;
}

void merge_nth_buffered(MergeState* state, ParseNode* input, int side) {
  MergeRow* at = state->chain[side];
  for (int32_t k = 1; at != nullptr && at->in_use != 0 && k < state->position[side]; ++k) at = at->next;
  if (at == nullptr || at->in_use == 0 || state->position[side] < 1) sql_raise(kMergeErrEmptyBuffer);
  row_load(side_rowset(state, input, side), at->row);
}

void merge_state_free(MergeState* state) {
  if (state == nullptr) return;
  for (int side : {kMergeLeft, kMergeRight}) {
    for (MergeRow* at = state->chain[side]; at != nullptr;) {
      MergeRow* next = at->next;
      xfree(at->row);
      xfree(at);
      at = next;
    }
    xfree(state->save[side]);
  }
  xfree(state);
}

void merge_join_release(ParseNode* join) {
  if (join->evaluate != merge_join_eval) return;
  ParseNode* condition = condition_of(join);
  if (condition == nullptr) return;
  merge_state_free(static_cast<MergeState*>(condition->work));
  condition->work = nullptr;
}

StatusCode merge_join_eval(ParseNode* join) {
  ParseNode* condition = condition_of(join);
  if (condition == nullptr || condition->left == nullptr || condition->right == nullptr)
    sql_raise(kMergeErrBadResult);
  ParseNode* left = join->left;
  ParseNode* right = join->right;
  MergeState* state = state_of(join);
  if (join->binding == nullptr) {
    if (state != nullptr) {
      merge_state_reset(state);
      state->ended[kMergeLeft] = state->ended[kMergeRight] = 0;
      state->end = 0;
    }
    left->binding = nullptr;
    right->binding = nullptr;
    StatusCode s = left->evaluate(left);
    if (s != 0) return s;
    s = right->evaluate(right);
    if (s != 0) return s;
    const RowSet* left_rs = input_rowset(left);
    const RowSet* right_rs = input_rowset(right);
    if (join->result == nullptr) join_result_make(join, right_rs, kJoinSideRight, left_rs);
    // Each operand reads its own input's current row; a column finds its
    // field on its first evaluation, so it is bound before that.
    if (condition->left->result == nullptr) expr_bind_source(condition->left, result_of(left));
    if (condition->right->result == nullptr) expr_bind_source(condition->right, result_of(right));
    if (state == nullptr) {
      state = static_cast<MergeState*>(xmalloc(sizeof(MergeState)));
      std::memset(static_cast<void*>(state), 0, sizeof(MergeState));
      state->row_bytes[kMergeLeft] = copy_bytes(left_rs);
      state->row_bytes[kMergeRight] = copy_bytes(right_rs);
      condition->work = state;
    }
    state->current = left;
    join->binding = join->result;
  } else if (state == nullptr) {
    sql_raise(kMergeErrLastRead);
  }
  if (state->end != 0) return state->end;
  if (state->current == nullptr) sql_raise(kMergeErrLastRead);
  // Every pass either delivers a row, reads a row of an input or ends a
  // group, so the loop ends with the inputs.
  for (;;) {
    if (state->combining != 0) {
      if (++state->position[kMergeLeft] > state->count[kMergeLeft]) {
        state->position[kMergeLeft] = 1;
        ++state->position[kMergeRight];
      }
      if (state->position[kMergeRight] <= state->count[kMergeRight]) {
        merge_nth_buffered(state, left, kMergeLeft);
        merge_copy_side(join, left, kJoinSideLeft);
        merge_nth_buffered(state, right, kMergeRight);
        merge_copy_side(join, right, kJoinSideRight);
        return 0;
      }
      // The group is done: an input that ended inside it ends the join;
      // otherwise the look-ahead rows take their inputs' places again.
      state->combining = 0;
      if (state->ended[kMergeLeft] != 0) return finish(state, kMergeEndLeftInGroup);
      if (state->ended[kMergeRight] != 0) return finish(state, kMergeEndRightInGroup);
      merge_restore_saved(state, join);
      merge_state_reset(state);
    }
    int32_t code = 0;
    StatusCode s = compare_sides(condition, &code);
    if (s != 0) return s;
    switch (code) {
      case kSqlTruthUnknown:
        // A NULL key equals no key: that row is passed over.
        s = read_side(state, join, operand_null(condition->left) ? kMergeLeft : kMergeRight);
        if (s != 0) return s;
        break;
      case kSqlOrderLess:
        s = read_side(state, join, kMergeLeft);
        if (s != 0) return s;
        break;
      case kSqlOrderGreater:
        s = read_side(state, join, kMergeRight);
        if (s != 0) return s;
        break;
      case kSqlOrderEqual:
        merge_state_reset(state);
        merge_buffer_row(state, left, kMergeLeft);
        merge_buffer_row(state, right, kMergeRight);
        s = read_group(state, join, kMergeLeft);
        if (s != 0) return s;
        s = read_group(state, join, kMergeRight);
        if (s != 0) return s;
        state->combining = 1;
        state->position[kMergeLeft] = 0;
        state->position[kMergeRight] = 1;
        break;
      default:
        sql_raise(kMergeErrBadResult);
    }
  }
}

}  // namespace vorn
