// Julian day numbers, the parts of a date, the current date and time, and
// the date and time texts of the engine.
//
// A Julian day number counts days of the proleptic Gregorian calendar in the
// standard numbering (1970-01-01 is 2440588); the engine's day 0 is Julian
// day 1721425, and a timestamp counts milliseconds from its start. A time of
// day is a count of seconds since midnight, 0 to 86,399. Weekdays are the
// Julian day number modulo 7: 0 Monday to 6 Sunday.
//
// Everything here is a pure function of its arguments except the current
// date and time, which read the UTC clock unless VDBDATE / VDBTIME fix them.
// Those two variables are read once, on first use, into process-wide caches
// that never change afterwards (no lock: every thread that decides them
// decides the same value).
#pragma once

#include <cstdint>

namespace vorn {

// The Julian day number of a calendar date, in 32-bit arithmetic with
// division truncating toward zero. Month and day are not checked.
int32_t julian_day(int32_t day, int32_t month, int32_t year);
// As julian_day, with the day first lowered to the length of the month.
int32_t julian_day_clamped(int32_t day, int32_t month, int32_t year);

// ---- Parts of a date ---------------------------------------------------------------
// Day of the month 1-31, or -1 when jdn is 0 or less.
int32_t date_day_of_month(int32_t jdn);
// Month 1-12 and year; no range check.
int32_t date_month(int32_t jdn);
int32_t date_year(int32_t jdn);
// jdn modulo 7 (0 Monday), or -1 when jdn is 0 or less.
int32_t date_day_of_week(int32_t jdn);
// 1 for 1 January; 60 for 29 February of a leap year.
int32_t date_day_of_year(int32_t jdn);
// Weeks begin on Monday; the week holding 1 January is week 1.
int32_t date_week_of_year(int32_t jdn);
int32_t time_hour(int32_t seconds);
int32_t time_minute(int32_t seconds);
int32_t time_second(int32_t seconds);

// ---- Current date and time (UTC) ----------------------------------------------------------
// Today's Julian day number; with VDBDATE set, the date it names (a date
// before 1970-01-01, or a text that is no date, fixes 1970-01-01). 0 when
// the clock cannot be read.
int32_t current_date_jdn();
// Milliseconds since midnight; with VDBTIME set to a valid time other than
// midnight, that time. 0 when the clock cannot be read.
int32_t current_time_ms();
// (current_date_jdn - 1721425) x 86,400,000 + current_time_ms; 0 when the
// date is 0.
int64_t now_timestamp_ms();
// Seconds since 1970-01-01 of the current date and time; 0 when the date is 0.
int32_t now_unix_seconds();

// ---- Texts ---------------------------------------------------------------------------------
// "YYYY-MM-DD" (the year's last four digits) and a NUL: 11 bytes.
void format_date_text(int32_t jdn, char* buffer);
// "HH:MM:SS" and a NUL: 9 bytes.
void format_time_text(int32_t seconds, char* buffer);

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
