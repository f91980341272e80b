// Values and expressions: literals, column references, labels, parameters,
// the unary sign and the four arithmetic operators.
#include "sql/exec/values.h"

namespace vorn {

const uint8_t type_rank[kSqlTypeCodes] = {1, 8, 4, 6, 2, 1, 6, 8, 1, 6, 9, 7, 5, 0, 0, 0, 5, 2, 8, 0, 1};

}  // namespace vorn
