#include "platform/base/plat_time.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {

bool plat_time_from_unix(int64_t seconds, PlatSystemTime& out, bool local) {
  time_t secs = static_cast<time_t>(seconds);
  struct tm tm;
  if (local) {
    // localtime_r reads TZ only once per process; tzset makes a later change
    // of TZ count, as the Windows C run time's localtime does after _tzset.
    ::tzset();
    if (::localtime_r(&secs, &tm) == nullptr) {
      plat_set_last_error_from_errno();
      return false;
    }
  } else if (::gmtime_r(&secs, &tm) == nullptr) {
    plat_set_last_error_from_errno();
    return false;
  }
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.weekday = tm.tm_wday;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.milliseconds = 0;
  return true;
}

bool plat_time_now(PlatSystemTime& out, bool local) {
  struct timespec ts;
  if (plat_calls().clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    plat_set_last_error_from_errno();
    return false;
  }
  if (!plat_time_from_unix(ts.tv_sec, out, local)) return false;
  out.milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
  return true;
}

uint64_t plat_perf_counter() {
  struct timespec ts;
  if (plat_calls().clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    plat_set_last_error_from_errno();
    return 0;
  }
  // One added tick keeps a reading taken right at boot from looking like the
  // failure value 0.
  return static_cast<uint64_t>(ts.tv_sec) * kPlatPerfFrequency + static_cast<uint64_t>(ts.tv_nsec) / 1000 + 1;
}

uint64_t plat_perf_frequency() { return kPlatPerfFrequency; }

bool plat_path_write_time(std::string_view path, int64_t* filetime) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  struct stat st;
  if (plat_calls().stat(native.c_str(), &st) != 0) {
    plat_set_last_error_from_errno();
    return false;
  }
  *filetime = kPlatFileTimeUnixEpoch + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 +
              static_cast<int64_t>(st.st_mtim.tv_nsec) / 100;
  return true;
}

}  // namespace vorn::plat
