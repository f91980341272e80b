// Durations and date texts (see datetext.h). Everything local comes from the
// platform clock's conversions, so TZ set through the environment helpers
// counts here as everywhere else.
#include "runtime/time/datetext.h"

#include <cstring>

#include "platform/base/plat_sys.h"
#include "platform/base/plat_time.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"

namespace vorn {
namespace {

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Times at or below this read as unset (four blanks taken as a number).
constexpr int64_t kBlankTime = 0x20202020;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Seconds since 1970 of a broken-down time read as if it were UTC.
int64_t fields_seconds(const plat::PlatSystemTime& t) {
  const int64_t days = date_day_number(t.year, t.month, t.day) - date_day_number(1970, 1, 1);
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// Reads one or more decimal digits at *p into *out (at most 32 bits).
bool read_number(const char*& p, uint64_t* out, int max_digits) {
  uint64_t v = 0;
  int n = 0;
  while (*p >= '0' && *p <= '9' && (max_digits == 0 || n < max_digits)) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFu) return false;
    ++p;
    ++n;
  }
  *out = v;
  return n > 0;
}

// "<a><u1><b><u2>" exactly, b having one or two digits.
bool read_pair(const char* text, char u1, char u2, uint64_t* a, uint64_t* b) {
  const char* p = text;
  if (!read_number(p, a, 0) || *p++ != u1) return false;
  if (!read_number(p, b, 2) || *p++ != u2) return false;
  return *p == '\0';
}

bool read_single(const char* text, char unit, uint64_t* a) {
  const char* p = text;
  return read_number(p, a, 0) && p[0] == unit && p[1] == '\0';
}

uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v); }

}  // namespace

int duration_format(uint32_t seconds, char* buf, size_t size) {
  const long n = static_cast<long>(size);
  if (seconds < 60) return snprintf_bounded(buf, n, "%us", seconds);
  if (seconds < 3600) return snprintf_bounded(buf, n, "%um%02us", seconds / 60, seconds % 60);
  const uint32_t minutes = seconds / 60;
  if (minutes < 1440) return snprintf_bounded(buf, n, "%uh%02um", minutes / 60, minutes % 60);
  const uint32_t hours = minutes / 60;
  if (hours >= 100) return snprintf_bounded(buf, n, "%ud", hours / 24);
  return snprintf_bounded(buf, n, "%ud%02uh", hours / 24, hours % 24);
}

char* age_format(int64_t t, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (t <= kBlankTime) return buf;
  const int64_t now = unix_time_now();
  int64_t distance = now - t;
  size_t at = 0;
  if (distance < 0) {
    if (size < 2) return buf;
    buf[at++] = '-';
    distance = -distance;
  }
  if (distance > 0xFFFFFFFFLL) distance = 0xFFFFFFFFLL;
  duration_format(static_cast<uint32_t>(distance), buf + at, size - at);
  return buf;
}

uint32_t duration_parse(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  uint64_t a = 0, b = 0;
  if (read_pair(text, 'm', 's', &a, &b)) return clamp32(a * 60 + b);
  if (read_pair(text, 'h', 'm', &a, &b)) return clamp32(a * 3600 + b * 60);
  if (read_pair(text, 'd', 'h', &a, &b)) return clamp32(a * 86400 + b * 3600);
  if (read_single(text, 'd', &a)) return clamp32(a * 86400);
  if (read_single(text, 's', &a)) return clamp32(a);
  return 0;
}

int64_t unix_time_now() {
  plat::PlatSystemTime t{};
  if (!plat::plat_time_now(t, false)) return 0;
  return fields_seconds(t);
}

namespace {

// Seconds west of UTC at the moment t (daylight time included when in force);
// false when t cannot be converted.
bool bias_at(int64_t t, int64_t& bias) {
  plat::PlatSystemTime local{};
  if (!plat::plat_time_from_unix(t, local, true)) return false;
  bias = t - fields_seconds(local);
  return true;
}

}  // namespace

int32_t tz_bias() {
  plat::PlatSystemTime t{};
  if (!plat::plat_time_now(t, false)) return 0;
  const int64_t now = fields_seconds(t);
  int64_t bias = 0;
  if (!bias_at(now, bias)) return 0;
  if (env_get("TZ") == nullptr) return static_cast<int32_t>(bias);
  // The zone's standard offset: daylight time moves the clock forward, so
  // standard time is the larger bias of midwinter and midsummer (on either
  // half of the globe) of this year.
  const int64_t epoch = date_day_number(1970, 1, 1);
  int64_t january = 0, july = 0;
  if (!bias_at((date_day_number(t.year, 1, 15) - epoch) * 86400, january) ||
      !bias_at((date_day_number(t.year, 7, 15) - epoch) * 86400, july))
    return static_cast<int32_t>(bias);
  return static_cast<int32_t>(january > july ? january : july);
}

int64_t utc_to_local_tm(DateTimeFields* f, int64_t t) {
  if (f == nullptr) return -1;
  std::memset(f, 0, sizeof *f);
  plat::PlatSystemTime local{};
  if (!plat::plat_time_from_unix(t, local, true)) return -1;
  fields_from_system_time(f, local);
  return t;
}

char* time_fields_text(char* buf, size_t size, const DateTimeFields* f) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (f == nullptr || f->weekday < 0 || f->weekday > 6 || f->month < 1 || f->month > 12) return buf;
  snprintf_bounded(buf, static_cast<long>(size), "%s %s %d %.2d:%.2d:%.2d %d", kDayNames[f->weekday],
                   kMonthNames[f->month - 1], f->day, f->hour, f->minute, f->second, f->year);
  return buf;
}

char* now_text(char* buf, size_t size) {
  DateTimeFields f{};
  if (time_now_fields(&f, 1) == 0) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return buf;
  }
  return time_fields_text(buf, size, &f);
}

char* ctime_text(char* buf, size_t size, int64_t t) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (size < 26) return buf;
  plat::PlatSystemTime l{};
  if (!plat::plat_time_from_unix(t, l, true)) return buf;
  if (l.year < 1000 || l.year > 9999 || l.weekday < 0 || l.weekday > 6 || l.month < 1 || l.month > 12) return buf;
  snprintf_bounded(buf, static_cast<long>(size), "%s %s %2d %.2d:%.2d:%.2d %d", kDayNames[l.weekday],
                   kMonthNames[l.month - 1], l.day, l.hour, l.minute, l.second, l.year);
  return buf;
}

void sleep_ns(uint64_t count) { plat::plat_sleep_ms(count / 1000000); }

int64_t filetime_to_unix(int64_t filetime) { return floor_div(filetime, 10000000) - kUnixEpochFileTimeSeconds; }

int64_t unix_to_filetime(int64_t seconds) { return (seconds + kUnixEpochFileTimeSeconds) * 10000000; }

}  // namespace vorn
