// Julian day numbers, the digit reader and the date and time texts.

#include "storage/field/vdb_dates.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(DateTexts, DigitsDaysAndTimes) {
  const char* text = "12345x";
  const char* cursor = text;
  EXPECT_EQ(digits_take(&cursor, 4), 1234);
  EXPECT_EQ(cursor, text + 4);
  // Only one digit is left before the x, so fewer than the four allowed are taken; the next call
  // finds none, returns 0 and leaves the cursor in place.
  EXPECT_EQ(digits_take(&cursor, 4), 5);
  EXPECT_EQ(cursor, text + 5);
  EXPECT_EQ(digits_take(&cursor, 4), 0);
  EXPECT_EQ(cursor, text + 5);

  EXPECT_EQ(julian_day(1, 1, 2000), 2451545);
  EXPECT_EQ(julian_day(1, 1, 1970), 2440588);
  EXPECT_EQ(julian_day(1, 1, 1), 1721426);
  EXPECT_EQ(parse_date_text("2024-02-29"), 2460370);
  EXPECT_EQ(parse_date_text("2023-02-29"), 0);
  EXPECT_EQ(parse_date_text("#2024/5/7"), julian_day(7, 5, 2024));
  EXPECT_EQ(parse_date_text("{d 2024-05-07"), julian_day(7, 5, 2024));
  EXPECT_EQ(parse_date_text("2024"), 0);  // month 0
  // Seconds since midnight: 23 x 3600 + 59 x 60 + 59 = 86399.
  EXPECT_EQ(parse_time_text("23:59:59"), 86399);
  EXPECT_EQ(parse_time_text("24:00:00"), -1);
  // Seconds left out count as zero: 12 x 3600 + 30 x 60 = 45000.
  EXPECT_EQ(parse_time_text("12:30"), 45000);
  EXPECT_EQ(parse_time_text("{t 01:02:03"), 3723);
}

}  // namespace
}  // namespace vorn
