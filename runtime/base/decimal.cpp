// The checked decimal digit reader (see decimal.h).
#include "runtime/base/decimal.h"

#include <limits>

namespace vorn {

DecimalRange text_decimal_digits(const char* text, const char* end, bool negative, int64_t low, int64_t high,
                                 int64_t* value, const char** stop) {
  // The magnitude is held in 64 unsigned bits; once it would pass them it
  // stays marked as too large while the rest of the digits are stepped over.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  bool too_large = false;
  const char* p = text;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    const auto digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (kMax - digit) / 10) too_large = true;
    if (!too_large) magnitude = magnitude * 10 + digit;
  }
  if (stop != nullptr) *stop = p;
  // Beyond 64 bits a number lies outside every range a reader can ask for.
  constexpr uint64_t kLowestMagnitude = uint64_t{1} << 63;  // of the lowest 64-bit number
  if (!negative && (too_large || magnitude >= kLowestMagnitude)) return DecimalRange::kAbove;
  if (negative && (too_large || magnitude > kLowestMagnitude)) return DecimalRange::kBelow;
  const int64_t number = !negative                       ? static_cast<int64_t>(magnitude)
                         : magnitude == kLowestMagnitude ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(magnitude);
  if (number > high) return DecimalRange::kAbove;
  if (number < low) return DecimalRange::kBelow;
  *value = number;
  return DecimalRange::kInside;
}

DecimalRange text_decimal_number(const char* text, const char* end, int64_t low, int64_t high, int64_t* value,
                                 const char** stop) {
  const char* p = text;
  while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || *p == '-')) ++p;
  return text_decimal_digits(p, end, negative, low, high, value, stop);
}

}  // namespace vorn
