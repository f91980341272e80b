// Clocks, dates and 48-bit numbers. Everything that touches the operating
// system (wall clock, monotonic counter, file times) goes through
// platform/base/plat_time.h.
#include "runtime/time/clock.h"

#include <atomic>
#include <cstring>

#include "platform/base/plat_time.h"
#include "runtime/base/bytes.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Division and remainder rounding toward minus infinity, so that a negative
// timestamp splits into an earlier day and a non-negative time of day.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The day count of a date with the given constant term (-428 for the
// library's day count, where 0001-01-01 is day 1). Every division truncates.
int64_t day_count(int64_t year, int64_t month, int64_t day, int64_t constant) {
  bool early = month == 1 || month == 2;
  int64_t y = early ? year - 1 : year;
  return day + (30601 * (month + 1) + (early ? 367212 : 0)) / 1000 + (1461 * y) / 4 + y / 400 - y / 100 -
         (y < 0 ? 1 : 0) + constant;
}

// -1: TZ not yet read; else 0 or 1.
std::atomic<int> g_tz_flag{-1};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The byte spelt by the two hex digits at s, or -1 when they are not two hex
// digits.
int hex_pair(const char* s) {
  if (!is_hex_digit(s[0]) || !is_hex_digit(s[1])) return -1;
  return hex_value(s[0]) * 16 + hex_value(s[1]);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of n decimal digits at s (already checked to be digits).
int digits_value(const char* s, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

uint64_t perf_counter_now() { return plat::plat_perf_counter(); }

int64_t perf_elapsed_us(uint64_t start) {
  uint64_t now = plat::plat_perf_counter();
  int64_t freq = static_cast<int64_t>(plat::plat_perf_frequency());
  if (now == 0 || freq <= 0) return 0;
  int64_t ticks = static_cast<int64_t>(now - start);
  // Whole seconds and the rest apart: ticks x 1,000,000 would overflow long
  // before the counter does.
  return ticks / freq * 1000000 + ticks % freq * 1000000 / freq;
}

void ms_to_fields(int64_t t, DateTimeFields* f) {
  if (t == 0) {
    f->microseconds = f->second = f->minute = f->hour = 0;
    f->day = f->month = f->year = 1;
    return;
  }
  f->microseconds = static_cast<int32_t>(floor_mod(t, 1000) * 1000);
  f->second = static_cast<int32_t>(floor_mod(floor_div(t, 1000), 60));
  f->minute = static_cast<int32_t>(floor_mod(floor_div(t, 60000), 60));
  f->hour = static_cast<int32_t>(floor_mod(floor_div(t, 3600000), 24));
  jdn_to_date(floor_div(t, kMsPerDay) + kJdnOffset, &f->day, &f->month, &f->year);
}

int64_t date_day_number(int32_t year, int32_t month, int32_t day) { return day_count(year, month, day, -428); }

int64_t fields_to_ms(const DateTimeFields* f, int32_t offset) {
  if (f->day == 1 && f->month == 1 && f->year == 1 && f->minute == -f->hour) return 0;
  int64_t days = day_count(f->year, f->month, f->day, 1720997 - static_cast<int64_t>(offset));
  return days * kMsPerDay + (f->second + 60LL * f->minute + 3600LL * f->hour) * 1000 + f->microseconds / 1000;
}

int64_t packed_to_ms(const PackedDateTime* p) {
  return date_day_number(p->year, p->month, p->day) * kMsPerDay + p->hour * 3600000LL + p->minute * 60000LL +
         p->second * 1000LL + p->nanoseconds / 1000000;
}

void ms_to_packed(PackedDateTime* p, const int64_t* t) {
  int32_t day, month, year;
  jdn_to_date(floor_div(*t, kMsPerDay) + kJdnOffset, &day, &month, &year);
  p->year = static_cast<uint16_t>(year);
  p->month = static_cast<uint8_t>(month);
  p->day = static_cast<uint8_t>(day);
  int64_t r = floor_mod(*t, kMsPerDay);
  p->hour = static_cast<uint8_t>(r / 3600000);
  p->minute = static_cast<uint8_t>(r / 60000 - 60 * (r / 3600000));
  p->second = static_cast<uint8_t>(r / 1000 - 60 * (r / 60000));
  p->nanoseconds = static_cast<uint32_t>(r % 1000 * 1000000);
}

int64_t parse_timestamp(const char* text, size_t length) {
  if (text == nullptr || length == 0) return 0;
  if (text[0] == '\'' || text[0] == '"') {
    ++text;
    --length;
  }
  if (length < 19) return 0;
  static constexpr int kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int i : kDigitAt)
    if (!is_digit(text[i])) return 0;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':' || is_digit(text[10])) return 0;

  DateTimeFields f{};
  f.year = digits_value(text, 4);
  f.month = digits_value(text + 5, 2);
  f.day = digits_value(text + 8, 2);
  f.hour = digits_value(text + 11, 2);
  f.minute = digits_value(text + 14, 2);
  f.second = digits_value(text + 17, 2);
  int ms = 0;
  if (length >= 21 && text[19] == '.') {
    // Up to three digits, read as the leading digits of a fraction: ".5" is
    // 500 ms. The fraction ends at the first character that is no digit.
    int scale = 100;
    for (size_t i = 20; i < 23 && i < length && is_digit(text[i]); ++i, scale /= 10) ms += (text[i] - '0') * scale;
  }
  if (f.year > 4000 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 ||
      f.second > 59)
    return 0;
  f.microseconds = ms * 1000;
  return fields_to_ms(&f, kJdnOffset);
}

void jdn_to_date(int64_t jdn, int32_t* day, int32_t* month, int32_t* year) {
  // The Gregorian correction term rounds toward minus infinity: truncating it
  // puts some dates before 1582 (e.g. 0300-03-01) on the wrong day.
  int64_t a = floor_div(4 * jdn - 7468865, 146097);
  int64_t b = jdn + a - floor_div(a, 4) + 1525;
  int64_t c = (20 * b - 2442) / 7305;
  int64_t d = b - (1461 * c) / 4;
  int64_t e = 1000 * d / 30601;
  int64_t dd = d - (30601 * e) / 1000;
  int64_t mm = (e >= 1 && e <= 13) ? e - 1 : e - 13;
  int64_t yy = c - 4715 - (mm > 2 ? 1 : 0);
  if (day) *day = static_cast<int32_t>(dd);
  if (month) *month = static_cast<int32_t>(mm);
  if (year) *year = static_cast<int32_t>(yy);
}

int days_in_month(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

int tz_is_set() {
  int flag = g_tz_flag.load(std::memory_order_relaxed);
  if (flag < 0) {
    // Every thread computes the same value; the first store wins harmlessly.
    flag = env_get("TZ") != nullptr ? 1 : 0;
    g_tz_flag.store(flag, std::memory_order_relaxed);
  }
  return flag;
}

int time_now_fields(DateTimeFields* f, int local) {
  if (f == nullptr) return 0;
  // The local zone is TZ when it is set and the system's otherwise; the
  // platform clock honours both, so the flag only needs to be read here.
  if (local) tz_is_set();
  plat::PlatSystemTime st;
  if (!plat::plat_time_now(st, local != 0)) return 0;
  fields_from_system_time(f, st);
  return 1;
}

void fields_from_system_time(DateTimeFields* f, const plat::PlatSystemTime& st) {
  f->microseconds = st.milliseconds * 1000;
  f->second = st.second;
  f->minute = st.minute;
  f->hour = st.hour;
  f->day = st.day;
  f->weekday = st.weekday;
  f->month = st.month;
  f->year = st.year;
}

int64_t filetime_to_ms(int64_t filetime) { return filetime / 10000 + kFileTimeEpochMs; }

int64_t file_mtime_ms(const char* path) {
  int64_t ft;
  if (path == nullptr || !plat::plat_path_write_time(path, &ft)) return 0;
  return filetime_to_ms(ft);
}

int be48_to_int(const void* p, uint64_t* out) {
  auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = static_cast<uint64_t>(get_be(b, 2)) << 32 | get_be(b + 2, 4);
  *out = v;
  return v != 0 ? 1 : -1;
}

void int_to_be48(void* p, uint64_t value) {
  auto* b = static_cast<uint8_t*>(p);
  put_be(b, static_cast<uint32_t>(value >> 32), 2);
  put_be(b + 2, static_cast<uint32_t>(value), 4);
}

uint64_t hex12_to_int48(const char* text) {
  if (text == nullptr || strlen(text) != 12) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) {
    int byte = hex_pair(text + 2 * i);
    if (byte < 0) return v << (8 * (6 - i));
    v = v << 8 | static_cast<uint64_t>(byte);
  }
  return v;
}

int hex12_to_bytes(void* out, const char* text) {
  if (text == nullptr || strlen(text) != 12) return 0;
  uint8_t bytes[6];
  for (int i = 0; i < 6; ++i) {
    int byte = hex_pair(text + 2 * i);
    if (byte < 0) return 0;
    bytes[i] = static_cast<uint8_t>(byte);
  }
  memcpy(out, bytes, 6);
  return 1;
}

void bytes_to_hex12(const void* p, char* buf, size_t size) {
  auto* b = static_cast<const uint8_t*>(p);
  if (size == 0) return;
  for (size_t i = 0; i < 6 && 2 * i < size; ++i)
    snprintf_bounded(buf + 2 * i, static_cast<long>(size - 2 * i), "%.02x", b[i]);
}

void int48_to_hex12(uint64_t value, char* buf, size_t size) {
  uint8_t b[6];
  int_to_be48(b, value);
  bytes_to_hex12(b, buf, size);
}

}  // namespace vorn
