// The aggregates AVG, MAX and MIN (with their DISTINCT forms) and the
// DistinctSet, the value set through which AVG(DISTINCT), COUNT(DISTINCT) and
// SUM(DISTINCT) pass each value once.
//
// An aggregate node's argument is its right child; its result is a one-column
// row set. Binding gives the node its first-call function; the first call
// makes the result, takes the first row and replaces the evaluation function
// by the accumulate function of the argument's type; every later row reaches
// the accumulate function once. At a group start the grouping driver calls the
// restart function and then passes the group's first row to the accumulate
// function. agg_release_results puts the nodes back into first-call state:
//   first call --agg_*_first--> accumulating --agg_*_restart--> accumulating
//   accumulating --agg_release_results--> first call
//
// What stays true:
// - A NULL argument changes nothing; an aggregate over no non-NULL value is
//   NULL.
// - With the set-function flag and the empty-input flag both set (AVG: the
//   empty-input flag alone) the aggregates take in nothing.
// - Errors are raised through the statement's error trap (4, 139 to 148, 208,
//   312); nothing is freed on a raise.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "sql/tree/node.h"

namespace vorn {

struct RowSet;

// ---- DISTINCT value sets ------------------------------------------------------------------

// One node of a set's search tree. Node n is made for value n; the tree is
// rebalanced by moving value numbers between nodes, so the root stays node 0
// and a node's value field names the value it describes.
struct DistinctNode {
  int32_t value;         // the value's number
  int32_t after;         // the subtree of greater values, -1 when none
  int32_t before;        // the subtree of smaller values, -1 when none
  int32_t parent;        // -1 for the root, node 0
  int32_t below_after;   // nodes in the subtree through after
  int32_t below_before;  // nodes in the subtree through before
};

// A DISTINCT aggregate's value set (kept in the node's work field). Its
// blocks are held by a row set of the node, so they go with the statement's
// tree.
struct DistinctSet {
  int32_t entry_size;        // bytes of one value: the argument's row length
  int32_t count;             // values held
  int32_t value_capacity;    // value block size / entry size
  int32_t node_capacity;     // node block size / sizeof(DistinctNode)
  int32_t value_block_size;  // bytes
  int32_t node_block_size;   // bytes
  uint8_t* values;           // value n at n * entry_size
  DistinctNode* nodes;
  RowSet* holder;  // the row set whose buffers are the two blocks
};

// A block's first size and its growth step, and the largest size it may take.
inline constexpr int32_t kDistinctBlockStep = 10485760;
inline constexpr int32_t kDistinctBlockMax = 335544320;

// Creates the node's set (blocks of kDistinctBlockStep bytes, entry size
// the row length of argument) or, when it has one, empties it.
void distinct_set_init(ParseNode* node, const RowSet* argument);
// 1 when the argument's row is already in the node's set, 0 when it was
// added. Raises 208 when a block would grow past kDistinctBlockMax. Takes
// O(log count) steps (amortised) whatever the order values arrive in.
int distinct_set_insert(ParseNode* node, const RowSet* argument);
// Grows each full block by kDistinctBlockStep (contents kept); raises 208.
void distinct_set_grow(DistinctSet* set);
// The node's set, or null.
DistinctSet* distinct_set_of(const ParseNode* node);

// ---- Aggregates ----------------------------------------------------------------------------

// First-call evaluation functions (set by binding).
StatusCode agg_avg_first(ParseNode* node);
StatusCode agg_avg_distinct_first(ParseNode* node);
StatusCode agg_max_first(ParseNode* node);
StatusCode agg_min_first(ParseNode* node);

// (Re)starts the aggregate from the argument's current value. With first set
// (the first call) the value is taken; a restart (first 0) empties the
// aggregate, for the driver passes the group's first row to the accumulate
// function next.
void agg_avg_restart(ParseNode* node, int first, int distinct);
void agg_minmax_restart(ParseNode* node, int first, int is_max);

// The step every accumulate function begins with: unless the set functions
// take in nothing, evaluates the node's argument (its non-zero status is
// returned) and sets *argument to the argument's value row set, or to null
// when there is nothing to take (a NULL value, or nothing is taken in).
// Raises error when the argument gives no column.
StatusCode agg_argument_next(ParseNode* node, int error, const RowSet** argument);

// The first column of an argument's value row set read as an integer: 1 to
// 4 bytes, most significant first (a 4-byte field gives the signed value, a
// shorter one the unsigned). Raises 312 for another length or a field outside
// the row.
int32_t agg_argument_int(const RowSet* arg);

// Releases the result of every set function in an expression (its operands
// walked, sub-queries not entered) and gives each back its first-call
// evaluation, so the statement can run again. A DistinctSet stays with its
// node and is emptied by the next first call.
void agg_release_results(ParseNode* expression);

// Calls fn for every set-function node (kinds 51 to 61) in an expression,
// walking the operands of every other node but not entering sub-queries or a
// set function's own argument.
template <class Fn>
void set_functions_each(ParseNode* expression, Fn&& fn);

// The accumulate functions, chosen by the first call from the argument type.
StatusCode agg_avg_number(ParseNode* node);
StatusCode agg_avg_decimal(ParseNode* node);
StatusCode agg_avg_int(ParseNode* node);
StatusCode agg_avg_real(ParseNode* node);
StatusCode agg_avg_distinct_number(ParseNode* node);
StatusCode agg_avg_distinct_decimal(ParseNode* node);
StatusCode agg_avg_distinct_int(ParseNode* node);
StatusCode agg_avg_distinct_real(ParseNode* node);
StatusCode agg_max_number(ParseNode* node);
StatusCode agg_max_decimal(ParseNode* node);
StatusCode agg_max_int(ParseNode* node);
StatusCode agg_max_real(ParseNode* node);
StatusCode agg_max_date(ParseNode* node);
StatusCode agg_max_bcddate(ParseNode* node);
StatusCode agg_max_timestamp(ParseNode* node);
StatusCode agg_min_number(ParseNode* node);
StatusCode agg_min_decimal(ParseNode* node);
StatusCode agg_min_int(ParseNode* node);
StatusCode agg_min_real(ParseNode* node);
StatusCode agg_min_date(ParseNode* node);
StatusCode agg_min_bcddate(ParseNode* node);
StatusCode agg_min_timestamp(ParseNode* node);

// Engine errors of the aggregates.
inline constexpr int kAggErrAvgNotNull = 139;       // "internal: all average node not null"
inline constexpr int kAggErrAvgBadType = 140;       // "all average bad type"
inline constexpr int kAggErrAvgUnknownType = 141;   // "all average unknown type"
inline constexpr int kAggErrMaxDate = 142;          // "max all date bad conversion"
inline constexpr int kAggErrMaxNotNull = 143;       // "internal: max all not null"
inline constexpr int kAggErrMaxBadType = 144;       // "all max bad type"
inline constexpr int kAggErrMinDate = 145;          // "all min date bad conversion"
inline constexpr int kAggErrMinNotNull = 146;       // "internal: all min not null"
inline constexpr int kAggErrMinBadType = 147;       // "all min bad type"
inline constexpr int kAggErrMinMaxUnknown = 148;    // "all min unknown type"
inline constexpr int kAggErrDistinctTooLong = 208;  // "internal: distinct list too long"
// An integer sum that the 4-byte form cannot hold is refused, as an integer
// literal too large for it is: "internal: bad int size".
inline constexpr int kAggErrIntRange = 312;

// ---- template definitions ------------------------------------------------------------------

// True for the set-function kinds 51 to 61.
bool agg_is_set_function(int32_t kind);
// The operands of node the walks enter (node_walk_inner, node_walk_next):
// its child nodes, except for sub-queries and derived tables (their own
// scope).
ParseNode* agg_walk_inner(ParseNode* node);
ParseNode* agg_walk_next(ParseNode* node);

template <class Fn>
void set_functions_each(ParseNode* expression, Fn&& fn) {
  // Each step moves to a child, so the walk ends with the tree.
  while (expression != nullptr) {
    if (agg_is_set_function(expression->kind)) {
      fn(expression);
      return;
    }
    set_functions_each(agg_walk_inner(expression), fn);
    expression = agg_walk_next(expression);
  }
}

}  // namespace vorn
