// The numeric scalar functions: one and two real arguments through the
// shared evaluations, PI and RAND, and MOD over integers.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "runtime/base/sqlsvc.h"
#include "sql/exec/exec.h"
#include "sql/exec/values.h"
#include "sql/func/scalar.h"
#include "sql/func/scalar_operands.h"
#include "storage/field/vdb_value.h"

namespace vorn {

namespace {

// RAND's scale: one step of the 15-bit random numbers it is made of.
constexpr double kRandomStep = 0.000030517578125;  // 2^-15
constexpr int kRandomMask = 0x7FFF;                // the low 15 bits of rand()
// RAND (seed) reseeds with seed x this.
constexpr double kSeedScale = 32767.0;

// The argument as a real; raises 285 when it cannot be read as one.
double real_argument(const ParseNode* operand) {
  double value = 0;
  if (value_get_real(operand, 0, &value) != 0) sql_raise(kSqlErrNumericType);
  return value;
}

double fn_abs(double x) { return std::fabs(x); }
double fn_acos(double x) { return std::acos(x); }
double fn_asin(double x) { return std::asin(x); }
double fn_atan(double x) { return std::atan(x); }
double fn_atan2(double y, double x) { return std::atan2(y, x); }
double fn_ceil(double x) { return std::ceil(x); }
double fn_cos(double x) { return std::cos(x); }
double fn_exp(double x) { return std::exp(x); }
double fn_floor(double x) { return std::floor(x); }
double fn_log(double x) { return std::log(x); }
double fn_log10(double x) { return std::log10(x); }
double fn_power(double x, double y) { return std::pow(x, y); }
double fn_sin(double x) { return std::sin(x); }
double fn_sqrt(double x) { return std::sqrt(x); }
double fn_tan(double x) { return std::tan(x); }
double fn_trunc(double x) { return std::trunc(x); }

}  // namespace

// ---- The real functions ------------------------------------------------------------------

double round_half_away(double x) { return x < 0 ? std::ceil(x - 0.5) : std::floor(x + 0.5); }

namespace {

// Applies whole to x scaled by 10^d and scales back. Where the scaled value
// is no finite number x has no digits at the d-th place (its precision ends
// before it), so it is its own result; NaN, the infinities and zero are their
// own results too, and a scale that underflows to 0 leaves 0.
double at_places(double x, double d, double (*whole)(double)) {
  if (std::isnan(d)) return d;
  if (!std::isfinite(x) || x == 0) return x;
  const double m = std::pow(10.0, d);
  if (m == 0) return std::copysign(0.0, x);
  const double f = m * x;
  if (!std::isfinite(f)) return x;
  return whole(f) / m;
}

}  // namespace

double round_places(double x, double d) { return at_places(x, d, round_half_away); }

// Truncation toward zero in double arithmetic: the same as converting the
// scaled value to a 32-bit integer wherever that integer exists, and the
// truncated value where it does not, so that no scaled value beyond the
// 32-bit range turns into a wrong number.
double truncate_places(double x, double d) { return at_places(x, d, fn_trunc); }

double radians_factor(double x) { return x * 0.017453292519943295; }
double degrees_factor(double x) { return x * 57.29577951308232; }
double pi_value() { return 3.141592653589793; }
double cotangent(double x) { return 1.0 / std::tan(x); }
double sign_value(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; }

// The C library's rand() reaches RAND_MAX, which is 2^31 - 1 here: only its
// low 15 bits are scaled, so the value stays in [0, 1) in steps of 2^-15.
double random_unit() { return static_cast<double>(std::rand() & kRandomMask) * kRandomStep; }

// The seed x 32767, truncated, taken modulo 2^32 (NaN and the infinities
// seed 0): every real gives a defined seed.
double random_seeded(double seed) {
  double scaled = std::trunc(seed * kSeedScale);
  unsigned value = 0;
  if (std::isfinite(scaled)) {
    scaled = std::fmod(scaled, 4294967296.0);
    if (scaled < 0) scaled += 4294967296.0;
    value = static_cast<unsigned>(scaled);
  }
  std::srand(value);
  return random_unit();
}

// ---- Shared evaluations --------------------------------------------------------------------

int scalar_nulls_either(ParseNode* node, const ParseNode* other) {
  return scalar_null_of_any(node, {node->right, other}) ? 0 : 1;
}

StatusCode scalar_numeric1(ParseNode* node, double (*fn)(double)) {
  ParseNode* x = node->right;
  const StatusCode status = scalar_begin(node, {x}, {{x, scalar_class_real, kSqlErrNumericType}},
                                         [&] { value_rowset_new(node, kColumnReal, 8); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  scalar_real_put(scalar_result(node), fn(real_argument(x)));
  return 0;
}

StatusCode scalar_numeric2(ParseNode* node, double (*fn)(double, double)) {
  ParseNode* first = node->right;
  ParseNode* second = node->left;
  const StatusCode status =
      scalar_begin(node, {first, second},
                   {{first, scalar_class_real, kSqlErrNumericType}, {second, scalar_class_real, kSqlErrNumericType}},
                   [&] { value_rowset_new(node, kColumnReal, 8); });
  if (status != 0 || !scalar_nulls_either(node, second)) return status;
  const double a = real_argument(first);
  const double b = real_argument(second);
  scalar_real_put(scalar_result(node), fn(a, b));
  return 0;
}

StatusCode scalar_real0(ParseNode* node, double (*fn)()) {
  if (node->result == nullptr) value_rowset_new(node, kColumnReal, 8);
  scalar_real_put(scalar_result(node), fn());
  return 0;
}

// ---- Evaluation functions ------------------------------------------------------------------

StatusCode scalar_abs(ParseNode* node) { return scalar_numeric1(node, fn_abs); }
StatusCode scalar_acos(ParseNode* node) { return scalar_numeric1(node, fn_acos); }
StatusCode scalar_asin(ParseNode* node) { return scalar_numeric1(node, fn_asin); }
StatusCode scalar_atan(ParseNode* node) { return scalar_numeric1(node, fn_atan); }
StatusCode scalar_atan2(ParseNode* node) { return scalar_numeric2(node, fn_atan2); }
StatusCode scalar_ceiling(ParseNode* node) { return scalar_numeric1(node, fn_ceil); }
StatusCode scalar_cos(ParseNode* node) { return scalar_numeric1(node, fn_cos); }
StatusCode scalar_cot(ParseNode* node) { return scalar_numeric1(node, cotangent); }
StatusCode scalar_degrees(ParseNode* node) { return scalar_numeric1(node, degrees_factor); }
StatusCode scalar_exp(ParseNode* node) { return scalar_numeric1(node, fn_exp); }
StatusCode scalar_floor(ParseNode* node) { return scalar_numeric1(node, fn_floor); }
StatusCode scalar_log(ParseNode* node) { return scalar_numeric1(node, fn_log); }
StatusCode scalar_log10(ParseNode* node) { return scalar_numeric1(node, fn_log10); }
StatusCode scalar_pi(ParseNode* node) { return scalar_real0(node, pi_value); }
StatusCode scalar_power(ParseNode* node) { return scalar_numeric2(node, fn_power); }
StatusCode scalar_radians(ParseNode* node) { return scalar_numeric1(node, radians_factor); }
StatusCode scalar_sign(ParseNode* node) { return scalar_numeric1(node, sign_value); }
StatusCode scalar_sin(ParseNode* node) { return scalar_numeric1(node, fn_sin); }
StatusCode scalar_sqrt(ParseNode* node) { return scalar_numeric1(node, fn_sqrt); }
StatusCode scalar_tan(ParseNode* node) { return scalar_numeric1(node, fn_tan); }
StatusCode scalar_truncate(ParseNode* node) { return scalar_numeric2(node, truncate_places); }

StatusCode scalar_round(ParseNode* node) {
  return node->left == nullptr ? scalar_numeric1(node, round_half_away) : scalar_numeric2(node, round_places);
}

StatusCode scalar_rand(ParseNode* node) {
  if (node->right == nullptr) return scalar_real0(node, random_unit);
  return scalar_numeric1(node, random_seeded);
}

// MOD (a, b): a in right, b in left. The remainder is taken 64 bits wide, so
// the smallest integer modulo -1 is 0; a divisor of 0 is the integer division
// by zero that the arithmetic operators raise.
StatusCode scalar_mod(ParseNode* node) {
  ParseNode* a = node->right;
  ParseNode* b = node->left;
  const StatusCode status = scalar_begin(
      node, {a, b}, {{a, scalar_class_integer, kSqlErrModType2}, {b, scalar_class_integer, kSqlErrModType1}},
      [&] { value_rowset_new(node, kSqlTypeInternalInt, 4); });
  if (status != 0 || !scalar_nulls_either(node, b)) return status;
  const int64_t dividend = scalar_operand_int(a);
  const int64_t divisor = scalar_operand_int(b);
  if (divisor == 0) sql_raise(kSqlErrIntDivisionByZero);
  scalar_int_put(scalar_result(node), static_cast<int32_t>(dividend % divisor));
  return 0;
}

}  // namespace vorn
