// Decimal numbers read from text, checked against the range their reader
// accepts: a number is never wrapped or cut into a range it lies outside,
// however many digits it has. Each reader keeps its own rules for blanks,
// signs and what may follow the digits, and builds on the one digit reader
// here.
#pragma once

#include <cstdint>

namespace vorn {

// Where a number read from text lies against the range its reader accepts.
enum class DecimalRange { kInside, kAbove, kBelow };

// Reads the decimal digits from text up to end or the first byte that is no
// digit, as a number negated when negative, and checks it against
// [low, high] (low <= high) without wrapping, however many digits there are.
// *stop (may be null) receives where reading ended: text itself when there
// is no digit, and the number is then 0. Returns kInside with *value, or
// kAbove / kBelow with *value untouched when the number lies above high /
// below low.
DecimalRange text_decimal_digits(const char* text, const char* end, bool negative, int64_t low, int64_t high,
                                 int64_t* value, const char** stop);

// The number of the text from text up to end as the C run time's strtol
// reads it: white space (blank, tab, line feed, vertical tab, form feed,
// carriage return) skipped, an optional "+" or "-", then decimal digits up
// to the first other byte (0 without digits), checked against [low, high]
// as text_decimal_digits checks it. *stop as there (may be null).
DecimalRange text_decimal_number(const char* text, const char* end, int64_t low, int64_t high, int64_t* value,
                                 const char** stop);

}  // namespace vorn
