// The library's time base and its conversions.
//
// A timestamp is a signed 64-bit count of milliseconds on the library's day
// count, on which 0001-01-01 (proleptic Gregorian) is day 1:
//   timestamp = day number x 86,400,000 + milliseconds of the day,
// and 0 stands for "no timestamp". The Julian day number of day d is
// d + kJdnOffset. The storage engine keeps timestamps as 48-bit big-endian
// numbers (be48_to_int / int_to_be48), which also travel as 12-hex-digit texts.
//
// Day numbers below 1 (year 0, which the parser accepts) give negative
// timestamps; the conversions back to dates split them with floor division so
// that they round-trip like every other date.
//
// Nothing here keeps state but the TZ flag (read once, see tz_is_set).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/plat_time.h"

namespace vorn {

inline constexpr int64_t kMsPerDay = 86400000;
// Julian day number of day 0 of the library's day count.
inline constexpr int32_t kJdnOffset = 1721425;
// The timestamp of the Windows file-time epoch 1601-01-01 (day 584,389).
inline constexpr int64_t kFileTimeEpochMs = 50491209600000LL;

// A broken-down date and time.
struct DateTimeFields {
  int32_t microseconds;  // 0-999,999
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t day;      // day of the month, 1-31
  int32_t weekday;  // 0 Sunday to 6 Saturday, as the system clock gives it
  int32_t month;    // 1-12
  int32_t year;     // four digits
};

// A packed date and time.
struct PackedDateTime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint32_t nanoseconds;  // 0-999,999,999
};

// The monotonic performance counter (it ticks once a microsecond); 0 when it
// cannot be read.
uint64_t perf_counter_now();
// Microseconds from the counter value start to now; 0 when the counter or its
// frequency cannot be read. Exact for any span the counter can hold.
int64_t perf_elapsed_us(uint64_t start);

// Splits timestamp t into f; the weekday is not set. t = 0 gives 0001-01-01
// 00:00:00.
void ms_to_fields(int64_t t, DateTimeFields* f);
// The timestamp of f, whose day count is shifted so that Julian day number
// offset is day 0 (callers pass kJdnOffset). A record of 0001-01-01 whose
// minute equals minus its hour (in practice 00:00, whatever the seconds) gives
// 0, the absence of a timestamp. Fields are not range-checked.
int64_t fields_to_ms(const DateTimeFields* f, int32_t offset);
// The timestamp of p (nanoseconds truncated to milliseconds).
int64_t packed_to_ms(const PackedDateTime* p);
// Splits *t into p.
void ms_to_packed(PackedDateTime* p, const int64_t* t);

// The day number of a calendar date (0001-01-01 is 1); not range-checked.
int64_t date_day_number(int32_t year, int32_t month, int32_t day);

// Reads a timestamp text "YYYY-MM-DD?HH:MM:SS[.fff]" of length bytes (text need
// not be terminated): position 10 is any non-digit (a blank or "T"); one
// leading quote (' or ") is skipped; a fraction of up to three digits after
// "." gives milliseconds ("5" is 500). Year 0 to 4000, month 1 to 12, day 1 to
// 31 (a day beyond the month's end runs into the next month), hour 0 to 23,
// minute and second 0 to 59. Returns 0 for a null or malformed text, or one
// out of range.
int64_t parse_timestamp(const char* text, size_t length);

// Splits Julian day number jdn into day, month and year (proleptic
// Gregorian). Any output pointer may be null.
void jdn_to_date(int64_t jdn, int32_t* day, int32_t* month, int32_t* year);

// Days of month (1-12) in year; 0 for a month outside 1-12.
int days_in_month(int month, int year);

// 1 when TZ is set in the environment, else 0. Read on first use and kept for
// the life of the process.
int tz_is_set();

// Fills f with the current time: UTC without the local flag, else the local
// time zone (TZ when set, else the system's). Microseconds carry millisecond
// precision. Returns 1, or 0 for a null record or an unreadable clock.
int time_now_fields(DateTimeFields* f, int local);

// Copies a broken-down platform time into f (microseconds from its
// milliseconds).
void fields_from_system_time(DateTimeFields* f, const plat::PlatSystemTime& st);

// The timestamp of a Windows file time (100-ns units since 1601-01-01 UTC).
int64_t filetime_to_ms(int64_t filetime);
// The last-write time of path as a timestamp; 0 when it cannot be queried
// (the last error tells why).
int64_t file_mtime_ms(const char* path);

// Reads the 6-byte big-endian number at p into *out. Returns 1 when it is not
// 0, -1 when it is 0.
int be48_to_int(const void* p, uint64_t* out);
// Stores the low 48 bits of value at p (6 bytes, most significant first).
void int_to_be48(void* p, uint64_t value);
// A text of exactly 12 characters read as six pairs of hexadecimal digits,
// most significant first. Reading stops at the first pair that is not two hex
// digits, the rest of the value staying 0. A null text or any other length
// gives 0.
uint64_t hex12_to_int48(const char* text);
// The same into 6 bytes at out. Returns 1, or 0 (out untouched) when the text
// is not 12 characters of hexadecimal digits.
int hex12_to_bytes(void* out, const char* text);
// Writes the 6 bytes at p as 12 lower-case hex digits into buf of size bytes,
// always terminated when size > 0; a short buffer takes as many digits as fit.
void bytes_to_hex12(const void* p, char* buf, size_t size);
// The low 48 bits of value as bytes_to_hex12 writes them.
void int48_to_hex12(uint64_t value, char* buf, size_t size);

}  // namespace vorn
