// Durations and date texts: second counts as compact texts ("2h05m") and
// back, the age of a time, the local time zone's offset, the 24-character
// date text of a time, and conversions between Windows file times and seconds
// since 1970-01-01 00:00 UTC.
//
// Times are 64-bit seconds since 1970-01-01 00:00 UTC. The local time zone is
// the platform clock's (TZ when set, else the system's).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/time/clock.h"

namespace vorn {

// Seconds between the Windows file-time epoch (1601-01-01) and 1970-01-01.
inline constexpr int64_t kUnixEpochFileTimeSeconds = 11644473600LL;

// Writes seconds as a duration: "59s", "1m01s", "1h00m", "1d01h", or "4d" once
// the hours reach 100. Returns the characters written (the text is cut to
// fit size and always terminated when size > 0).
int duration_format(uint32_t seconds, char* buf, size_t size);

// Writes the distance between the time t and now as duration_format does,
// with a leading '-' when t lies in the future; the whole text fits size.
// A time of 538,976,288 (four blanks read as a number) or less gives the
// empty text. Returns buf.
char* age_format(int64_t t, char* buf, size_t size);

// Reads a duration text in one of the forms "<m>m<ss>s", "<h>h<mm>m",
// "<d>d<hh>h", "<d>d" or "<s>s" (the second number of a pair has one or two
// digits) into seconds. Anything else gives 0: a bare "5m" or "2h", signs,
// blanks, trailing text, or a value beyond 32 bits.
uint32_t duration_parse(const char* text);

// The local time zone's offset west of UTC, in seconds (-3600 for UTC+1,
// 18000 for UTC-5). With TZ set, the zone's standard offset, as the C run
// time's time zone gives it; otherwise the offset at the present moment,
// daylight time included when it is in force. 0 when the clock cannot be read.
int32_t tz_bias();

// Fills f (weekday included) with the local calendar time of t and returns
// t; -1 with f zeroed when t cannot be converted.
int64_t utc_to_local_tm(DateTimeFields* f, int64_t t);

// Write "Www Mmm d hh:mm:ss yyyy" (the day unpadded) for the local time now,
// or for the fields f; cut to fit size. A record whose weekday or month is
// out of range gives the empty text. Return buf.
char* now_text(char* buf, size_t size);
char* time_fields_text(char* buf, size_t size, const DateTimeFields* f);

// Writes the 24-character local date text of t, "Wed Jun 30 21:49:08 1993"
// (the day padded to two places with a blank). The empty text when size is
// below 26, when t cannot be converted, or when its year falls outside
// 1000-9999 (the text would not be 24 characters). Returns buf.
char* ctime_text(char* buf, size_t size, int64_t t);

// Sleeps count nanoseconds, rounded down to whole milliseconds.
void sleep_ns(uint64_t count);

// Seconds since 1970 of a Windows file time (100-ns units since 1601), and
// back. Floor division, so times before 1970 convert consistently.
int64_t filetime_to_unix(int64_t filetime);
int64_t unix_to_filetime(int64_t seconds);

// Seconds since 1970-01-01 00:00 UTC now; 0 when the clock cannot be read.
int64_t unix_time_now();

}  // namespace vorn
