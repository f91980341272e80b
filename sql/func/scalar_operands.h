// Operand and result access shared by the scalar functions: evaluating an
// operand, reading its value, the type classes of the checks, the argument
// groups, and making and filling the one-column result.
//
// What stays true: a text is read only inside its operand's row buffer, and
// every store into a result stays inside the result's length.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/base/sqlsvc.h"
#include "runtime/base/status.h"
#include "sql/exec/rowset.h"
#include "sql/tree/node.h"

namespace vorn {

// The node's result row set (null before its first call).
inline RowSet* scalar_result(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

// Evaluates an operand; its status. A missing operand or one without an
// evaluation function raises 255.
StatusCode scalar_operand_eval(ParseNode* operand);
// The operand's value column; raises 255 when there is no operand or it has
// no one-column result.
const RowSetColumn& scalar_operand_column(const ParseNode* operand);
inline uint8_t scalar_operand_type(const ParseNode* operand) { return scalar_operand_column(operand).desc.type; }
inline bool scalar_operand_null(const ParseNode* operand) { return scalar_operand_column(operand).null_flag != 0; }

// The bytes of an operand's value (its column's length at its position);
// raises 255 when the field does not lie inside the operand's row.
struct ScalarText {
  const uint8_t* bytes;
  int32_t length;
};
ScalarText scalar_operand_text(const ParseNode* operand);
// The operand as an integer, -1 when it has no value (NULL, or unreadable).
int32_t scalar_operand_int(const ParseNode* operand);

// Type classes: character (0, 8, 20) and BLOB (14, 15, 19) exactly; any other
// class: the class's own type or one checkTypes accepts for it.
bool scalar_is_character(uint8_t type);
bool scalar_is_blob(uint8_t type);
bool scalar_in_class(int32_t class_type, uint8_t type);
bool scalar_class_integer(uint8_t type);
bool scalar_class_real(uint8_t type);
// The date or the timestamp class; the time or the timestamp class; any of
// the three.
bool scalar_class_date_or_timestamp(uint8_t type);
bool scalar_class_time_or_timestamp(uint8_t type);
bool scalar_class_temporal(uint8_t type);
// Raises error unless ok.
inline void scalar_require(bool ok, int error) {
  if (!ok) sql_raise(error);
}

// A first-call check: the operand's type must be accepted (else error). A
// check of an operand left out of the call (null) is skipped.
struct ScalarCheck {
  const ParseNode* operand;
  bool (*accepts)(uint8_t type);
  int error;
};

// Steps 1 and 2 of every evaluation: evaluates the operands in order, then
// the optional ones that are present (not null), and returns the first
// non-zero status; a missing operand raises 255. On the first call (no
// result yet) runs the checks in order, then make ().
template <class Make>
StatusCode scalar_begin(ParseNode* node, std::initializer_list<ParseNode*> operands,
                        std::initializer_list<ScalarCheck> checks, Make&& make,
                        std::initializer_list<ParseNode*> optional = {}) {
  for (ParseNode* operand : operands) {
    const StatusCode status = scalar_operand_eval(operand);
    if (status != 0) return status;
  }
  for (ParseNode* operand : optional) {
    if (operand == nullptr) continue;
    const StatusCode status = scalar_operand_eval(operand);
    if (status != 0) return status;
  }
  if (node->result == nullptr) {
    for (const ScalarCheck& check : checks)
      if (check.operand != nullptr) scalar_require(check.accepts(scalar_operand_type(check.operand)), check.error);
    make();
  }
  return 0;
}

// Step 3's NULL test: sets the result's NULL flag when one of the operands
// given (nulls skipped) is NULL and clears it otherwise; true when one was.
// REQUIRES: the node has its result.
bool scalar_null_of_any(ParseNode* node, std::initializer_list<const ParseNode*> operands);

// The argument group node: a function node carrying group_token with both
// children; raises error otherwise.
ParseNode* scalar_group(ParseNode* group, int32_t group_token, int error);

// A result length bounded to 0 .. kScalarResultMax.
int32_t scalar_length_bound(int64_t length);
// A text result (type 0) of length bytes (bounded), blanks.
RowSet* scalar_text_result(ParseNode* node, int64_t length);
// The result's length in bytes.
inline int32_t scalar_result_length(const RowSet* rs) { return rs->columns[0].desc.length; }
// Fills the whole result with blanks.
void scalar_text_blank(RowSet* rs);
// Copies count bytes (as many as fit) to the start of the result and blanks
// the rest.
void scalar_text_put(RowSet* rs, const uint8_t* bytes, int64_t count);
inline void scalar_set_null(RowSet* rs, int flag) { rs->columns[0].null_flag = flag; }
// Stores a 4-byte big-endian integer / an 8-byte real at the start of the row.
void scalar_int_put(RowSet* rs, int32_t value);
void scalar_real_put(RowSet* rs, double value);
// The length of bytes without its trailing blanks.
int32_t scalar_trimmed(const uint8_t* bytes, int32_t length);

}  // namespace vorn
