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

// The three numbers of a date or time text: after the opening, up to
// first_width digits, one byte, up to 2 digits, one byte, up to 2 digits.
void three_parts(const char* text, char letter, int first_width, int32_t* a, int32_t* b, int32_t* c) {
  const char* p = skip_opening(text, letter);
  *a = digits_take(&p, first_width);
  p = skip_one(p);
  *b = digits_take(&p, 2);
  p = skip_one(p);
  *c = digits_take(&p, 2);
}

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
  int32_t year, month, day;
  three_parts(text, 'd', 4, &year, &month, &day);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) return 0;
  return julian_day(day, month, year);
}

int32_t parse_time_text(const char* text) {
  int32_t hours, minutes, seconds;
  three_parts(text, 't', 2, &hours, &minutes, &seconds);
  if (hours > 23 || minutes > 59 || seconds > 59) return -1;
  return hours * 3600 + minutes * 60 + seconds;
}

}  // namespace vorn
