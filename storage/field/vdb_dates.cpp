// Julian day numbers and the date and time texts of the engine.
#include "storage/field/vdb_dates.h"

#include "runtime/base/text.h"
#include "runtime/time/clock.h"

namespace vorn {

namespace {

// Converts between calendar dates, Julian day numbers and fixed-width texts, and supplies the
// current date and time. The parts of a date come from jdn_to_date, and the way back goes through
// julian_day. Both parsers share three_parts, which splits a text without judging it, so the range
// checks sit in the parsers. The current date and time use the same parsers on the environment
// variables, cache the outcome, and feed the two combined timestamps, which take date 0 as an
// unreadable clock.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Steps over the text's optional opening: "#", or "{" + letter and the
// blanks behind it.
const char* skip_opening(const char* p, char letter) {
  if (*p == '#') return p + 1;
  // The second byte is looked at only after a "{", so an empty text is not read past its NUL.
  if (p[0] == '{' && p[1] == letter) {
    p += 2;
    while (*p == ' ') ++p;
  }
  return p;
}

// Steps over the one separator byte between two parts, never past the NUL.
const char* skip_one(const char* p) { return *p != '\0' ? p + 1 : p; }

// The three numbers of a date or time text: after the opening, up to
// first_width digits, one byte, up to 2 digits, one byte, up to 2 digits.
void three_parts(const char* text, char letter, int first_width, int32_t* a, int32_t* b, int32_t* c) {
  const char* p = skip_opening(text, letter);
  *a = digits_take(&p, first_width);
  // This byte is dropped whatever it is, so a text without separators fails: "20240115" gives year
  // 2024, month 11 and day 0.
  p = skip_one(p);
  *b = digits_take(&p, 2);
  p = skip_one(p);
  *c = digits_take(&p, 2);
}

}  // namespace

int32_t julian_day(int32_t d, int32_t m, int32_t y) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  const int32_t c = (m == 1 || m == 2) ? y - 1 : y;
  const int32_t m2 = (m == 1 || m == 2) ? m + 12 : m;
  // For 1970-01-01, c is 1969 and m2 is 13: 428 + 1 + 719177 + 4 - 19 + 1720997 = 2440588.
  return (m2 + 1) * 30601 / 1000 + d - (c < 0 ? 1 : 0) + c * 1461 / 4 + c / 400 - c / 100 + 1720997;
}

int32_t julian_day_clamped(int32_t d, int32_t m, int32_t y) {
  const int32_t last = days_in_month(m, y);
  return julian_day(d > last ? last : d, m, y);
}

int32_t date_day_of_month(int32_t jdn) {
  if (jdn <= 0) return -1;
  int32_t d = 0;
  jdn_to_date(jdn, &d, nullptr, nullptr);
  return d;
}

int32_t date_month(int32_t jdn) {
  int32_t m = 0;
  jdn_to_date(jdn, nullptr, &m, nullptr);
  return m;
}

int32_t date_year(int32_t jdn) {
  int32_t y = 0;
  jdn_to_date(jdn, nullptr, nullptr, &y);
  return y;
}

int32_t date_day_of_week(int32_t jdn) { return jdn <= 0 ? -1 : jdn % 7; }

int32_t date_day_of_year(int32_t jdn) {
  int32_t d = 0, m = 0, y = 0;
  jdn_to_date(jdn, &d, &m, &y);
  // Adds the full months before m: 1 March 2024 gives 1 + 31 + 29 = 61.
  for (int32_t k = 1; k < m; ++k) d += days_in_month(k, y);
  return d;
}

int32_t date_week_of_year(int32_t jdn) {
  // The weekday of 1 January shifts the count so that weeks turn on Monday. In 1970 it is 3
  // (Thursday): 4 January gives 6 / 7 + 1 = 1, 5 January gives 7 / 7 + 1 = 2.
  const int32_t w = date_day_of_week(julian_day(1, 1, date_year(jdn)));
  return (date_day_of_year(jdn) + w - 1) / 7 + 1;
}

int32_t time_hour(int32_t seconds) { return seconds / 3600; }
int32_t time_minute(int32_t seconds) { return (seconds % 3600) / 60; }
int32_t time_second(int32_t seconds) { return (seconds % 3600) % 60; }

namespace {

constexpr int32_t kJdnUnixEpoch = 2440588;  // 1970-01-01

// A process-wide value decided on first use.
struct Cache {
  bool decided = false;
  int32_t value = 0;
};
Cache g_fixed_date;
Cache g_fixed_time;

}  // namespace

int32_t current_date_jdn() {
  if (!g_fixed_date.decided) {
    const char* v = env_get("VDBDATE");
    int32_t fixed = 0;
    if (v != nullptr) {
      fixed = parse_date_text(v);
      // A text that is no date parses to 0 and is raised here too, so a set variable leaves a
      // non-zero value and 0 can mean "not set" below.
      if (fixed < kJdnUnixEpoch) fixed = kJdnUnixEpoch;
    }
    g_fixed_date.value = fixed;
    g_fixed_date.decided = true;
  }
  if (g_fixed_date.value != 0) return g_fixed_date.value;
  DateTimeFields f{};
  if (time_now_fields(&f, 0) == 0) return 0;
  return julian_day(f.day, f.month, f.year);
}

int32_t current_time_ms() {
  if (!g_fixed_time.decided) {
    const char* v = env_get("VDBTIME");
    int32_t fixed = 0;
    if (v != nullptr) {
      const int32_t seconds = parse_time_text(v);
      // An invalid time becomes 0, the same value as midnight and as no variable, and all three
      // fall through to the clock.
      fixed = seconds >= 0 ? seconds * 1000 : 0;
    }
    g_fixed_time.value = fixed;
    g_fixed_time.decided = true;
  }
  if (g_fixed_time.value != 0) return g_fixed_time.value;
  DateTimeFields f{};
  if (time_now_fields(&f, 0) == 0) return 0;
  return (f.second + f.minute * 60 + f.hour * 3600) * 1000 + f.microseconds / 1000;
}

int64_t now_timestamp_ms() {
  const int32_t jdn = current_date_jdn();
  if (jdn == 0) return 0;
  // The day count is widened before multiplying, because 719163 days (1970-01-01) times 86,400,000
  // is far beyond 32 bits.
  return int64_t{jdn - kJdnOffset} * kMsPerDay + current_time_ms();
}

int32_t now_unix_seconds() {
  const int32_t jdn = current_date_jdn();
  if (jdn == 0) return 0;
  return static_cast<int32_t>(int64_t{jdn - kJdnUnixEpoch} * 86400 + current_time_ms() / 1000);
}

namespace {
// width decimal digits of v (its last ones), leading zeros.
char* put_digits(char* p, int32_t v, int width) {
  if (v < 0) v = -v;
  // Fills from the right, as v % 10 yields the lowest digit first; higher digits beyond width are
  // dropped.
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}
}  // namespace

void format_date_text(int32_t jdn, char* buffer) {
  int32_t d = 0, m = 0, y = 0;
  jdn_to_date(jdn, &d, &m, &y);
  char* p = put_digits(buffer, y, 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  p = put_digits(p, d, 2);
  *p = '\0';
}

void format_time_text(int32_t seconds, char* buffer) {
  char* p = put_digits(buffer, time_hour(seconds), 2);
  *p++ = ':';
  p = put_digits(p, time_minute(seconds), 2);
  *p++ = ':';
  p = put_digits(p, time_second(seconds), 2);
  *p = '\0';
}

int32_t digits_take(const char** cursor, int n) {
  int32_t value = 0;
  const char* p = *cursor;
  // The NUL is no digit, so the scan ends there at the latest.
  for (int i = 0; i < n && is_digit(*p); ++i, ++p) value = value * 10 + (*p - '0');
  *cursor = p;
  return value;
}

int32_t parse_date_text(const char* text) {
  int32_t year, month, day;
  three_parts(text, 'd', 4, &year, &month, &day);
  // The month is checked first, so days_in_month is asked only about months 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) return 0;
  return julian_day(day, month, year);
}

int32_t parse_time_text(const char* text) {
  int32_t hours, minutes, seconds;
  three_parts(text, 't', 2, &hours, &minutes, &seconds);
  // Parts hold digits only and cannot be negative, so upper limits suffice. Missing parts are 0:
  // "7:05" gives 25500.
  if (hours > 23 || minutes > 59 || seconds > 59) return -1;
  return hours * 3600 + minutes * 60 + seconds;
}

}  // namespace vorn
