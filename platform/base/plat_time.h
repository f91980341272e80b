// Clocks of the system: the wall clock as a broken-down record in UTC or in the
// local time zone (GetSystemTime / GetLocalTime over clock_gettime, gmtime_r and
// localtime_r), a monotonic high-resolution counter (QueryPerformanceCounter and
// its frequency over CLOCK_MONOTONIC), and the last-write time of a path as a
// Windows file time (GetFileAttributesEx over stat).
//
// The local time zone is the C library's: TZ when it is set (read again on
// every call, so a change of TZ made with the environment helpers counts),
// else the system's /etc/localtime.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::plat {

// A broken-down wall-clock time, in the order of the Windows system time record.
struct PlatSystemTime {
  int year;          // four digits
  int month;         // 1-12
  int weekday;       // 0 Sunday to 6 Saturday
  int day;           // 1-31
  int hour;          // 0-23
  int minute;        // 0-59
  int second;        // 0-59 (60 only for a leap second the C library reports)
  int milliseconds;  // 0-999
};

// Fills out with the current time, in UTC (local false) or in the local time
// zone (local true). Both parts come from one reading of the clock, so the
// milliseconds always belong to the second reported. Returns false, with the
// last error set, when the clock cannot be read or converted.
bool plat_time_now(PlatSystemTime& out, bool local);

// Fills out with the time seconds after 1970-01-01 00:00:00 UTC, in UTC or in
// the local time zone; milliseconds 0. False, with the last error set, when
// the time cannot be converted.
bool plat_time_from_unix(int64_t seconds, PlatSystemTime& out, bool local);

// The performance counter ticks once a microsecond: a difference of two counter
// values is a duration in microseconds, the unit the library's metric periods
// are given in.
inline constexpr uint64_t kPlatPerfFrequency = 1000000;

// The current value of the monotonic counter (never 0 on success, never going
// backwards within the machine's uptime); 0 when the clock cannot be read.
uint64_t plat_perf_counter();
// Ticks per second of plat_perf_counter (kPlatPerfFrequency).
uint64_t plat_perf_frequency();
// The monotonic counter in milliseconds (0 when the clock cannot be read).
inline uint64_t plat_perf_ms() { return plat_perf_counter() / (kPlatPerfFrequency / 1000); }

// Windows file time (100-nanosecond units since 1601-01-01 UTC) of the Unix
// epoch 1970-01-01.
inline constexpr int64_t kPlatFileTimeUnixEpoch = 116444736000000000LL;

// The last-write time of a file or folder (a library path, translated by
// plat_native_path) as a Windows file time in *filetime. Returns false, with
// the last error set (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...), when
// the path cannot be queried; *filetime is then left alone.
bool plat_path_write_time(std::string_view path, int64_t* filetime);

}  // namespace vorn::plat
