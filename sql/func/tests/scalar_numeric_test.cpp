/*
 * Evaluates numeric scalar functions over hand-built operand nodes and checks the value, type,
 * NULL flag or engine error that comes out. Table cases list their arguments in call order; the
 * fixture turns them into a node, evaluates it once and judges the outcome by the kind of ending
 * the case wants, with SQLite as a second opinion where a query is given. Separate tests cover
 * what a table cannot hold: NaN, random values, an operand that ends with a status, missing
 * operands, and the real-number helpers called directly.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sql/func/tests/scalar_harness.h"

namespace vorn {
namespace {

constexpr double kPi = 3.141592653589793;
// Dividing this by -1 gives 2147483648, which does not fit in 32 bits, so a plain C++ remainder
// would be undefined; the MOD case expects 0.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One numeric call: its arguments in call order.
struct NumericCase {
  const char* keyword;
  // At most two are used; the fixture ignores a third.
  std::vector<Val> args;
  Want want;
  // A double holds every 32-bit integer exactly, so integer answers and error codes survive the
  // cast back.
  double answer;       // the value, or the engine error
  // Null skips the SQLite comparison and leaves only the check against answer.
  const char* sqlite;  // the same call in SQLite, where both agree on it
};

class ScalarNumeric : public ScalarTest {
 protected:
  ParseNode* build(const NumericCase& c) {
    if (c.args.empty()) return fn(c.keyword, nullptr, nullptr);
    if (c.args.size() == 1) return call1(c.keyword, c.args[0]);
    // The first argument ends up in right and the second in left, which is why a bad first
    // argument of MOD is expected as kSqlErrModType2 and a bad second one as kSqlErrModType1.
    return call2(c.keyword, c.args[0], c.args[1]);
  }
};

// Several rows guard edges of the arithmetic. Ten to the power 400 is beyond a double, so TRUNCATE
// of 0 to 400 places would be NaN if it simply multiplied 0 by infinity; 0 is expected. ROUND of
// 1250 to -2 places is a tie at the hundreds and goes away from zero, to 1300. MOD takes the sign
// of the dividend: -7 by 3 is -1, and 7 by -3 is 1.
TEST_F(ScalarNumeric, EveryNumericFunctionWithNullsBoundsAndTypeErrors) {
  const NumericCase cases[] = {
      {"ABS", {R(-2.5)}, Want::kReal, 2.5, "abs(-2.5)"},
      {"ABS", {I(-7)}, Want::kReal, 7, "abs(-7)"},
      {"ABS", {T("-3.5")}, Want::kReal, 3.5, nullptr},
      {"ABS", {NullR()}, Want::kNull, 0, nullptr},
      {"ABS", {Tm(5)}, Want::kError, kSqlErrNumericType, nullptr},
      {"ABS", {Bit('1')}, Want::kError, kSqlErrNumericType, nullptr},
      {"ACOS", {R(1)}, Want::kReal, 0, "acos(1)"},
      {"ASIN", {R(1)}, Want::kReal, kPi / 2, "asin(1)"},
      {"ATAN", {R(1)}, Want::kReal, kPi / 4, "atan(1)"},
      {"ATAN2", {R(1), R(-1)}, Want::kReal, 3 * kPi / 4, "atan2(1, -1)"},
      {"ATAN2", {R(1), NullR()}, Want::kNull, 0, nullptr},
      {"ATAN2", {R(1), Tm(1)}, Want::kError, kSqlErrNumericType, nullptr},
      {"CEILING", {R(1.2)}, Want::kReal, 2, "ceiling(1.2)"},
      {"CEILING", {R(-1.2)}, Want::kReal, -1, "ceiling(-1.2)"},
      {"COS", {R(0)}, Want::kReal, 1, "cos(0)"},
      {"COT", {R(1)}, Want::kReal, 1 / std::tan(1.0), nullptr},
      {"DEGREES", {R(kPi)}, Want::kReal, 180, "degrees(pi())"},
      {"EXP", {R(1)}, Want::kReal, std::exp(1.0), "exp(1)"},
      {"FLOOR", {R(-1.5)}, Want::kReal, -2, "floor(-1.5)"},
      {"LOG", {R(1)}, Want::kReal, 0, "ln(1)"},
      {"LOG10", {R(1000)}, Want::kReal, 3, "log10(1000)"},
      {"PI", {}, Want::kReal, kPi, "pi()"},
      {"POWER", {R(2), I(10)}, Want::kReal, 1024, "power(2, 10)"},
      {"POWER", {NullR(), R(2)}, Want::kNull, 0, nullptr},
      {"RADIANS", {R(180)}, Want::kReal, kPi, "radians(180)"},
      {"ROUND", {R(2.5)}, Want::kReal, 3, "round(2.5)"},
      {"ROUND", {R(-2.5)}, Want::kReal, -3, "round(-2.5)"},
      {"ROUND", {R(1.234), I(2)}, Want::kReal, 1.23, "round(1.234, 2)"},
      {"ROUND", {R(-1.235), I(1)}, Want::kReal, -1.2, "round(-1.235, 1)"},
      {"ROUND", {R(1250), I(-2)}, Want::kReal, 1300, nullptr},
      {"ROUND", {NullR()}, Want::kNull, 0, nullptr},
      {"ROUND", {R(1e300), I(10)}, Want::kReal, 1e300, nullptr},
      {"ROUND", {R(2.5), I(400)}, Want::kReal, 2.5, nullptr},
      {"ROUND", {R(2.5), I(-400)}, Want::kReal, 0, nullptr},
      {"SIGN", {R(-3)}, Want::kReal, -1, "sign(-3)"},
      {"SIGN", {R(0)}, Want::kReal, 0, "sign(0)"},
      {"SIGN", {R(0.5)}, Want::kReal, 1, "sign(0.5)"},
      {"SIN", {R(0)}, Want::kReal, 0, "sin(0)"},
      {"SQRT", {R(16)}, Want::kReal, 4, "sqrt(16)"},
      {"TAN", {R(1)}, Want::kReal, std::tan(1.0), "tan(1)"},
      {"TRUNCATE", {R(-1.99), I(0)}, Want::kReal, -1, nullptr},
      {"TRUNCATE", {R(1.23456), I(2)}, Want::kReal, 1.23, nullptr},
      // Scaled values beyond the 32-bit range keep their magnitude.
      {"TRUNCATE", {R(3e10 + 0.7), I(0)}, Want::kReal, 3e10, nullptr},
      {"TRUNCATE", {R(-3e10 - 0.7), I(0)}, Want::kReal, -3e10, nullptr},
      {"TRUNCATE", {R(1e300), I(10)}, Want::kReal, 1e300, nullptr},
      {"TRUNCATE", {R(kInf), I(0)}, Want::kReal, kInf, nullptr},
      {"TRUNCATE", {R(-kInf), I(2)}, Want::kReal, -kInf, nullptr},
      {"TRUNCATE", {R(0), I(400)}, Want::kReal, 0, nullptr},
      {"TRUNCATE", {R(123.456), I(-400)}, Want::kReal, 0, nullptr},
      {"TRUNCATE", {R(1), NullI()}, Want::kNull, 0, nullptr},
      {"MOD", {I(7), I(3)}, Want::kInt, 1, "7 % 3"},
      {"MOD", {I(-7), I(3)}, Want::kInt, -1, "-7 % 3"},
      {"MOD", {I(7), I(-3)}, Want::kInt, 1, "7 % -3"},
      {"MOD", {I(kMin), I(-1)}, Want::kInt, 0, "-2147483648 % -1"},
      {"MOD", {I(kMin), I(7)}, Want::kInt, -2, "-2147483648 % 7"},
      {"MOD", {T("17"), I(5)}, Want::kInt, 2, nullptr},
      {"MOD", {I(5), I(0)}, Want::kError, kSqlErrIntDivisionByZero, nullptr},
      {"MOD", {NullI(), I(3)}, Want::kNull, 0, nullptr},
      {"MOD", {I(3), NullI()}, Want::kNull, 0, nullptr},
      {"MOD", {Tm(1), I(3)}, Want::kError, kSqlErrModType2, nullptr},
      {"MOD", {I(3), Tm(1)}, Want::kError, kSqlErrModType1, nullptr},
  };
  for (const NumericCase& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " case answering " + std::to_string(c.answer));
    // Each case gets a new node, so no row set from an earlier case can be mistaken for its
    // result.
    ParseNode* node = build(c);
    Out out;
    const int error = eval(node, &out);
    switch (c.want) {
      case Want::kError:
        EXPECT_EQ(error, static_cast<int>(c.answer));
        continue;
      case Want::kNull:
        // Out is filled only when no error was raised, so an unexpected error must stop here; it
        // ends the whole table, not just this case.
        ASSERT_EQ(error, 0);
        EXPECT_TRUE(out.null);
        continue;
      case Want::kReal:
        ASSERT_EQ(error, 0);
        EXPECT_FALSE(out.null);
        EXPECT_EQ(out.type, kColumnReal);
        // This comparison allows a few units in the last place, since answers such as 3 * kPi / 4
        // are computed another way than the function does it.
        EXPECT_DOUBLE_EQ(out.real(), c.answer);
        if (c.sqlite != nullptr) {
          EXPECT_DOUBLE_EQ(out.real(), oracle_real(c.sqlite));
        }
        break;
      case Want::kInt:
        ASSERT_EQ(error, 0);
        EXPECT_FALSE(out.null);
        EXPECT_EQ(out.type, kSqlTypeInternalInt);
        EXPECT_EQ(out.integer(), static_cast<int32_t>(c.answer));
        if (c.sqlite != nullptr) {
          EXPECT_EQ(out.integer(), static_cast<int32_t>(oracle_real(c.sqlite)));
        }
        break;
      default:
        // A numeric case may not ask for text; such a row fails at once.
        FAIL();
    }
  }
}

// NaN is unequal to itself, so the table's comparison could not accept it.
TEST_F(ScalarNumeric, TruncateOfNanIsNan) {
  Out out;
  ASSERT_EQ(eval(call2("TRUNCATE", R(std::nan("")), I(2)), &out), 0);
  EXPECT_TRUE(std::isnan(out.real()));
}

TEST_F(ScalarNumeric, RandStaysInTheUnitIntervalAndASeedRepeatsItsValue) {
  // One node is evaluated again and again, so every call must publish a new value in the row set
  // it already has.
  ParseNode* plain = fn("RAND", nullptr, nullptr);
  double highest = 0;
  for (int i = 0; i < 2000; ++i) {
    Out out;
    ASSERT_EQ(eval(plain, &out), 0);
    EXPECT_GE(out.real(), 0.0);
    EXPECT_LT(out.real(), 1.0);
    highest = std::max(highest, out.real());
  }
  EXPECT_GT(highest, 0.5);  // the whole interval is reached, not only its bottom
  // 1e300, NaN and infinity have no integer counterpart, and converting them straight to an
  // integer type would be undefined in C++.
  const double seeds[] = {1, 0.5, -1, 1e300, -1e300, std::nan(""), kInf};
  for (double seed : seeds) {
    SCOPED_TRACE(seed);
    Out first;
    Out second;
    ASSERT_EQ(eval(call1("RAND", R(seed)), &first), 0);
    // The second value comes from a node of its own, so equality cannot come from a row left by
    // the first.
    ASSERT_EQ(eval(call1("RAND", R(seed)), &second), 0);
    EXPECT_GE(first.real(), 0.0);
    EXPECT_LT(first.real(), 1.0);
    EXPECT_EQ(first.real(), second.real());
  }
}

TEST_F(ScalarNumeric, AnOperandStatusIsReturnedBeforeAnyResultIsMade) {
  // The status must come back unchanged, whatever its number.
  ParseNode* ended = make(NODE_JOIN, [](ParseNode*) -> StatusCode { return 0x20005; });
  ParseNode* node = fn("ABS", nullptr, ended);
  StatusCode status = 0;
  // An engine error and a status travel separately: eval returns 0 here although the evaluation
  // ended early.
  EXPECT_EQ(eval(node, nullptr, &status), 0);
  EXPECT_EQ(status, 0x20005u);
  EXPECT_EQ(node->result, nullptr);
}

TEST_F(ScalarNumeric, AMissingOperandIsRaisedNotFollowed) {
  EXPECT_EQ(eval(fn("ABS", nullptr, nullptr), nullptr), kSqlErrScalarBadFn2);
  // MOD has its first argument in right but nothing in left, so it is the second one that is
  // missing.
  EXPECT_EQ(eval(fn("MOD", nullptr, val(I(1))), nullptr), kSqlErrScalarBadFn2);
}

TEST_F(ScalarNumeric, RealHelpersMatchTheirDefinitions) {
  EXPECT_DOUBLE_EQ(radians_factor(180), kPi);
  EXPECT_DOUBLE_EQ(degrees_factor(kPi), 180);
  EXPECT_DOUBLE_EQ(round_half_away(0.5), 1);
  EXPECT_DOUBLE_EQ(round_half_away(-0.5), -1);
  // At one place -1.25 scales to -12.5, an exact half in binary, which rounds away from zero to
  // -13.
  EXPECT_DOUBLE_EQ(round_places(-1.25, 1), -1.3);
  EXPECT_DOUBLE_EQ(truncate_places(-1.99, 0), -1);
  // This and the next line straddle the ends of the 32-bit range, where truncating through an
  // int32_t is at its limit.
  EXPECT_DOUBLE_EQ(truncate_places(2147483647.5, 0), 2147483647);
  EXPECT_DOUBLE_EQ(truncate_places(-2147483648.5, 0), -2147483648.0);
  EXPECT_EQ(sign_value(-0.0), 0);
  EXPECT_DOUBLE_EQ(cotangent(kPi / 4), 1);
}

}  // namespace
}  // namespace vorn
