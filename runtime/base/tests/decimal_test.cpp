// The decimal digit reader: numbers at and just past the limits of the
// range asked for, of 32 and 64 bits, digits beyond 64 bits, no digits, and
// where reading stops.
#include "runtime/base/decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace vorn {
namespace {

// Each row is one call of the reader. The sign comes in as a flag, not as a character, so the same
// digits can be inside for one sign and outside for the other: 2147483648 is above the 32-bit
// maximum but, negated, exactly the minimum.
TEST(DecimalText, NumbersAreCheckedAgainstTheRangeAndNeverWrap) {
  // The reader takes both limits as 64-bit values for either width, so the 32-bit limits are
  // widened here.
  constexpr int64_t kI32Min = INT32_MIN;
  constexpr int64_t kI32Max = INT32_MAX;
  constexpr int64_t kI64Min = INT64_MIN;
  constexpr int64_t kI64Max = INT64_MAX;
  struct Case {
    const char* text;
    bool negative;
    int64_t low, high;
    DecimalRange range;
    int64_t value;   // when inside
    // Counted from the start of the text, and checked for failing rows too: thirty nines are read
    // to the end, although the range is left long before.
    size_t stop;     // digits read
  } cases[] = {
      {"2147483647", false, kI32Min, kI32Max, DecimalRange::kInside, kI32Max, 10},
      {"2147483648", false, kI32Min, kI32Max, DecimalRange::kAbove, 0, 10},
      {"2147483648", true, kI32Min, kI32Max, DecimalRange::kInside, kI32Min, 10},
      {"2147483649", true, kI32Min, kI32Max, DecimalRange::kBelow, 0, 10},
      {"4294967301", false, kI32Min, kI32Max, DecimalRange::kAbove, 0, 10},  // 5 after a 32-bit wrap
      {"9223372036854775807", false, kI64Min, kI64Max, DecimalRange::kInside, kI64Max, 19},
      {"9223372036854775808", false, kI64Min, kI64Max, DecimalRange::kAbove, 0, 19},
      {"9223372036854775808", true, kI64Min, kI64Max, DecimalRange::kInside, kI64Min, 19},
      {"9223372036854775809", true, kI64Min, kI64Max, DecimalRange::kBelow, 0, 19},
      {"18446744073709551621", false, kI64Min, kI64Max, DecimalRange::kAbove, 0, 20},  // 5 after a 64-bit wrap
      {"999999999999999999999999999999", false, kI64Min, kI64Max, DecimalRange::kAbove, 0, 30},
      {"999999999999999999999999999999x", true, kI64Min, kI64Max, DecimalRange::kBelow, 0, 30},
      {"00000000000000000000000000000042", false, 0, 100, DecimalRange::kInside, 42, 32},
      {"", false, 0, 100, DecimalRange::kInside, 0, 0},
      {"x1", false, 0, 100, DecimalRange::kInside, 0, 0},
      {"12x", false, 0, 100, DecimalRange::kInside, 12, 2},
      {"0", false, 1, 100, DecimalRange::kBelow, 0, 1},
      {"0", true, 0, 100, DecimalRange::kInside, 0, 1},
      {"1", true, 0, 100, DecimalRange::kBelow, 0, 1},
      {"101", false, 0, 100, DecimalRange::kAbove, 0, 3},
  };
  for (const Case& c : cases) {
    // No row expects -7, so finding it afterwards proves that a number outside the range leaves
    // the output unwritten.
    int64_t value = -7;
    const char* stop = nullptr;
    const char* end = c.text + std::strlen(c.text);
    EXPECT_EQ(text_decimal_digits(c.text, end, c.negative, c.low, c.high, &value, &stop), c.range) << c.text;
    EXPECT_EQ(value, c.range == DecimalRange::kInside ? c.value : -7) << c.text;
    EXPECT_EQ(stop, c.text + c.stop) << c.text;
  }
}

// The end pointer hides the 4 and 5, so 123 is read; all five digits would give 12345, above the
// limit of 1000. A null stop pointer is accepted.
TEST(DecimalText, ReadingEndsAtTheGivenEnd) {
  const char text[] = "12345";
  int64_t value = 0;
  EXPECT_EQ(text_decimal_digits(text, text + 3, false, 0, 1000, &value, nullptr), DecimalRange::kInside);
  EXPECT_EQ(value, 123);
}

}  // namespace
}  // namespace vorn
