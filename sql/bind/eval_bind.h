// Evaluation binding: the last step of planning stores in every node of a
// statement tree the evaluation function the executor calls for it, chosen
// by node kind (and, for some kinds, by the node's value or by the shape of
// its filter), in one table of kind -> function.
//
// Node kinds whose evaluation is not linked into this build get
// exec_not_built, which raises kEvalErrNotBuilt with a text naming the kind:
// a statement that needs one is refused when it runs, never run wrongly.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;

// Engine errors of the evaluation binding.
inline constexpr int kEvalErrUnknownNode = 42;       // "internal: optimize unknown node"
inline constexpr int kEvalErrUnsupportedNode = 44;   // "internal: optimize unsupported node"
inline constexpr int kEvalErrFilterType = 115;       // "internal: filter c type not set"
inline constexpr int kEvalErrTableFilter = 219;      // "internal: bad table filter"
inline constexpr int kEvalErrIndexJoin = 221;        // "internal: index join operator illegal"
inline constexpr int kEvalErrScalarFn = 254;         // "scalar fn bad fn 1"
// A node whose evaluation is not part of this build was evaluated; the text
// names the node kind. The number lies beyond the engine's message table.
inline constexpr int kEvalErrNotBuilt = 674;

// Binds the evaluation functions of the tree under node (null: nothing).
// Returns the last value the walk computed (0 for every tree this build
// binds). Raises 42, 44, 115, 219, 221 and 254; nodes bound before a raise
// keep their functions.
uint32_t bind_eval_functions(ParseNode* node);

// The stand-in evaluation of a node kind whose function is not built.
StatusCode exec_not_built(ParseNode* node);


}  // namespace vorn
