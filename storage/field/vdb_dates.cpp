// Julian day numbers and the date and time texts of the engine.
#include "storage/field/vdb_dates.h"

#include "runtime/time/clock.h"

namespace vorn {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Steps over the text's optional opening: "#", or "{" + letter and the
// blanks behind it.
const char* skip_opening(const char* p, char letter) {
  if (*p == '#') return p + 1;
  if (p[0] == '{' && p[1] == letter) {
    p += 2;
    while (*p == ' ') ++p;
  }
  return p;
}

// Steps over the one separator byte between two parts, never past the NUL.
const char* skip_one(const char* p) { return *p != '\0' ? p + 1 : p; }

}  // namespace

int32_t julian_day(int32_t d, int32_t m, int32_t y) {
  const int32_t c = (m == 1 || m == 2) ? y - 1 : y;
  const int32_t m2 = (m == 1 || m == 2) ? m + 12 : m;
  return (m2 + 1) * 30601 / 1000 + d - (c < 0 ? 1 : 0) + c * 1461 / 4 + c / 400 - c / 100 + 1720997;
}

int32_t digits_take(const char** cursor, int n) {
  int32_t value = 0;
  const char* p = *cursor;
  for (int i = 0; i < n && is_digit(*p); ++i, ++p) value = value * 10 + (*p - '0');
  *cursor = p;
  return value;
}

int32_t parse_date_text(const char* text) {
  const char* p = skip_opening(text, 'd');
  const int32_t year = digits_take(&p, 4);
  p = skip_one(p);
  const int32_t month = digits_take(&p, 2);
  p = skip_one(p);
  const int32_t day = digits_take(&p, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) return 0;
  return julian_day(day, month, year);
}

int32_t parse_time_text(const char* text) {
  const char* p = skip_opening(text, 't');
  const int32_t hours = digits_take(&p, 2);
  p = skip_one(p);
  const int32_t minutes = digits_take(&p, 2);
  p = skip_one(p);
  const int32_t seconds = digits_take(&p, 2);
  if (hours > 23 || minutes > 59 || seconds > 59) return -1;
  return hours * 3600 + minutes * 60 + seconds;
}

}  // namespace vorn
