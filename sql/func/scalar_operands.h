// Operand and result access shared by the scalar functions: evaluating an
// operand, reading its value, the type classes of the checks, the argument
// groups, and making and filling the one-column result.
//
// What stays true: a text is read only inside its operand's row buffer, and
// every store into a result stays inside the result's length.
#pragma once

#include <cstdint>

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
// The operand's value column; raises 255 when it has no one-column result.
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
// Raises error unless ok.
inline void scalar_require(bool ok, int error) {
  if (!ok) sql_raise(error);
}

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
