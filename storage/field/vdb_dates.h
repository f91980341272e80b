// Julian day numbers and the date and time texts of the engine.
//
// A Julian day number counts days of the proleptic Gregorian calendar in the
// standard numbering (1970-01-01 is 2440588). A time of day is a count of
// seconds since midnight, 0 to 86,399. Everything here is a pure function of
// its arguments.
#pragma once

#include <cstdint>

namespace vorn {

// The Julian day number of a calendar date, in 32-bit arithmetic with
// division truncating toward zero. Month and day are not checked.
int32_t julian_day(int32_t day, int32_t month, int32_t year);

// Reads up to n decimal digits at *cursor and moves *cursor past them; the
// value (0 when the first character is no digit).
int32_t digits_take(const char** cursor, int n);

// A date text: an optional leading "#" (or "{d" with the blanks after it),
// then up to 4 digits of year, one byte of any kind, up to 2 digits of month,
// one byte, up to 2 digits of day; reading stops at the terminating NUL and a
// part it does not reach is 0. The Julian day number, or 0 when the month is
// not 1 to 12 or the day not a day of that month.
int32_t parse_date_text(const char* text);

// A time text read like a date text ("{t" in place of "{d"), with three parts
// of up to 2 digits each: hours, minutes, seconds. Seconds since midnight, or
// -1 when hours > 23, minutes > 59 or seconds > 59.
int32_t parse_time_text(const char* text);

}  // namespace vorn
