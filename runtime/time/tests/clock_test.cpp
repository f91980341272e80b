/*
 * Checks the clock library's conversions against fixed day numbers, a day-by-day calendar walk and
 * hand-made byte and text cases. The date tests send the same dates through day numbers, Julian
 * days, both record types and the text parser, so a disagreement between two routes shows up as a
 * failure. The remaining tests cover file times, the current time, the performance counter and
 * 48-bit numbers. Tests that read a clock twice allow a few seconds between the readings. The TZ
 * flag is process-wide state that is read once, so tests touching TZ depend on what ran earlier in
 * their process.
 */
#include "runtime/time/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Calendar dates with their day numbers on the library's day count (the
// proleptic Gregorian ordinal: 0001-01-01 is 1), taken from an independent
// calendar implementation.
struct DateCase {
  int32_t year, month, day;
  int64_t day_number;
};
// The dates sit around leap days and century years: 1900 and 2100 have no 29 February, 1600 and
// 2000 do. 0300-03-01 guards the floor division in jdn_to_date: its Julian day 1,830,692 gives a =
// -1, and floor_div(a, 4) must be -1, since 0 would shift the result by a day.
const DateCase kDates[] = {
    {1, 1, 1, 1},          {1, 12, 31, 365},       {4, 2, 29, 1155},        {300, 2, 28, 109266},
    {300, 3, 1, 109267},   {1582, 10, 15, 577736}, {1600, 2, 29, 584082},   {1601, 1, 1, 584389},
    {1900, 2, 28, 693654}, {1900, 3, 1, 693655},   {1970, 1, 1, 719163},    {2000, 1, 1, 730120},
    {2000, 2, 29, 730179}, {2000, 3, 1, 730180},   {2024, 2, 29, 738945},   {2038, 1, 19, 744018},
    {2100, 2, 28, 766703}, {2100, 3, 1, 766704},   {9999, 12, 31, 3652059},
};

// Pads the year to four digits because parse_timestamp reads fixed positions: year 300 must become
// "0300-03-01". The same text labels the failures.
std::string date_text(const DateCase& c) {
  char buf[32];
  snprintf_bounded(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

TEST(ClockDates, DayNumbersAndJulianDaysRoundTrip) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(date_text(c));
    // For 2000-03-01 the sum is 1 + 122 + 730500 + 5 - 20 - 428 = 730180.
    EXPECT_EQ(date_day_number(c.year, c.month, c.day), c.day_number);
    int32_t d = 0, m = 0, y = 0;
    jdn_to_date(c.day_number + kJdnOffset, &d, &m, &y);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(ClockDates, EveryDayFromYear1ToYear9999SplitsBackToItsNumber) {
  // Walks the calendar day by day, so a date that jdn_to_date puts on the
  // wrong day (or a gap or repeat in the day numbers) is found wherever it is.
  int32_t y = 1, m = 1, d = 1;
  // The last number, 3,652,059, is 9999-12-31, as in kDates.
  for (int64_t n = 1; n <= 3652059; ++n) {
    int32_t gd, gm, gy;
    jdn_to_date(n + kJdnOffset, &gd, &gm, &gy);
    if (gd != d || gm != m || gy != y || date_day_number(y, m, d) != n) {
      ADD_FAILURE() << "day " << n << ": expected " << y << "-" << m << "-" << d << ", got " << gy << "-" << gm << "-"
                    << gd << ", number " << date_day_number(y, m, d);
      // Stops at the first mismatch, since one slip in the walk could make every later day fail as
      // well.
      return;
    }
    // The expected date advances through days_in_month alone, independent of the formulas under
    // test. After 28 February d becomes 29, which exceeds 28 in 2023 and rolls to 1 March, but
    // stays in 2024.
    if (++d > days_in_month(m, y)) {
      d = 1;
      if (++m > 12) m = 1, ++y;
    }
  }
}

TEST(ClockDates, TimestampsRoundTripThroughBothRecords) {
  const int64_t kTimeOfDay = ((12 * 60 + 34) * 60 + 56) * 1000LL + 789;  // 12:34:56.789
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(date_text(c));
    const int64_t expect = c.day_number * kMsPerDay + kTimeOfDay;

    // The 123 microseconds below the millisecond are dropped on the way to a timestamp, so the
    // split gives back 789000. The weekday 3 plays no part in the result.
    DateTimeFields f{789123, 56, 34, 12, c.day, 3, c.month, c.year};
    EXPECT_EQ(fields_to_ms(&f, kJdnOffset), expect);
    DateTimeFields back{};
    back.weekday = 5;
    ms_to_fields(expect, &back);
    EXPECT_EQ(back.microseconds, 789000);
    EXPECT_EQ(back.second, 56);
    EXPECT_EQ(back.minute, 34);
    EXPECT_EQ(back.hour, 12);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.weekday, 5);  // not set by the split

    // 789,999,999 ns must truncate to 789 ms; rounding would give 790 and miss the expected
    // timestamp.
    PackedDateTime p{static_cast<uint16_t>(c.year),
                     static_cast<uint8_t>(c.month),
                     static_cast<uint8_t>(c.day),
                     12,
                     34,
                     56,
                     789999999};
    EXPECT_EQ(packed_to_ms(&p), expect);
    PackedDateTime pb{};
    ms_to_packed(&pb, &expect);
    EXPECT_EQ(pb.year, c.year);
    EXPECT_EQ(pb.month, c.month);
    EXPECT_EQ(pb.day, c.day);
    EXPECT_EQ(pb.hour, 12);
    EXPECT_EQ(pb.minute, 34);
    EXPECT_EQ(pb.second, 56);
    EXPECT_EQ(pb.nanoseconds, 789000000u);

    std::string text = date_text(c) + " 12:34:56.789";
    // Of the dates in kDates only 9999-12-31 is past the parser's last year. 0001-01-01 still
    // yields a real timestamp here, because at 12:34 the minute is not minus the hour.
    EXPECT_EQ(parse_timestamp(text.c_str(), text.size()), c.year <= 4000 ? expect : 0);  // the parser stops at 4000
  }
}

TEST(ClockDates, ZeroStandsForNoTimestamp) {
  DateTimeFields f{};
  f.weekday = 4;
  ms_to_fields(0, &f);
  EXPECT_EQ(f.year, 1);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.hour + f.minute + f.second + f.microseconds, 0);
  EXPECT_EQ(f.weekday, 4);
  DateTimeFields g{};
  // Day 1 at midnight takes the ordinary path and splits to the same date as 0. The way back
  // cannot tell them apart: fields_to_ms gives 0 for that record.
  ms_to_fields(kMsPerDay, &g);
  EXPECT_EQ(g.year * 10000 + g.month * 100 + g.day, 10101);
  EXPECT_EQ(g.hour + g.minute + g.second + g.microseconds, 0);

  // 0001-01-01 at 00:00, whatever its seconds, is the absence of a timestamp.
  DateTimeFields zero{0, 30, 0, 0, 1, 0, 1, 1};
  EXPECT_EQ(fields_to_ms(&zero, kJdnOffset), 0);
  DateTimeFields one_minute{0, 0, 1, 0, 1, 0, 1, 1};
  EXPECT_EQ(fields_to_ms(&one_minute, kJdnOffset), kMsPerDay + 60000);
}

TEST(ClockDates, YearZeroGivesNegativeTimestampsThatSplitBack) {
  // 0000-03-01 10:00:00.250 lies 306 days before 0001-01-01 (year 0 is leap).
  const char* text = "0000-03-01 10:00:00.25";
  int64_t t = parse_timestamp(text, strlen(text));
  // Day 1 less 306 days is day -305, and 10:00:00.250 is 36,000,250 ms into it. The time of day is
  // added to the negative day start, so truncating division would split it as day -304.
  EXPECT_EQ(t, -305 * kMsPerDay + 36000250);
  DateTimeFields f{};
  ms_to_fields(t, &f);
  EXPECT_EQ(f.year, 0);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.hour, 10);
  EXPECT_EQ(f.second, 0);
  EXPECT_EQ(f.microseconds, 250000);
  PackedDateTime p{};
  ms_to_packed(&p, &t);
  EXPECT_EQ(p.month, 3);
  EXPECT_EQ(p.hour, 10);
  EXPECT_EQ(p.nanoseconds, 250000000u);
}

TEST(ClockParse, AcceptsTheTimestampFormAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    int64_t day_number;  // 0: the text is refused
    int64_t ms_of_day;
  };
  // A day number of 0 marks a text whose result is 0. Characters after the seconds or the fraction
  // are ignored, so a closing quote is optional. The opening quote does not count toward the 19
  // characters needed, which is why the quoted text ending in ":0" is refused. 2024-02-31 is two
  // days after 29 February, so 738945 + 2.
  const Case cases[] = {
      {"2024-02-29 13:45:10.5", 738945, 49510500},
      {"2024-02-29T13:45:10", 738945, 49510000},
      {"'2024-01-01 00:00:00'", 738886, 0},
      {"\"2024-01-01 00:00:00", 738886, 0},
      {"2024-02-31 00:00:00", 738947, 0},  // runs into March
      {"2024-01-01 00:00:00.123", 738886, 123},
      {"2024-01-01 00:00:00.1239", 738886, 123},
      {"2024-01-01 00:00:00.05", 738886, 50},
      {"2024-01-01 00:00:00.5Z", 738886, 500},
      {"2024-01-01 00:00:00.-5", 738886, 0},
      {"2024-01-01 00:00:00.", 738886, 0},
      {"2024-01-01 00:00:00 trailing", 738886, 0},
      {"4000-12-31 23:59:59", 1460970, 86399000},
      {"0001-01-01 00:00:30", 0, 0},  // the zero date
      {"2024-13-01 00:00:00", 0, 0},
      {"2024-00-10 00:00:00", 0, 0},
      {"2024-01-00 00:00:00", 0, 0},
      {"2024-01-32 00:00:00", 0, 0},
      {"4001-01-01 00:00:00", 0, 0},
      {"2024-01-01 24:00:00", 0, 0},
      {"2024-01-01 23:60:00", 0, 0},
      {"2024-01-01 23:59:60", 0, 0},
      {"2024-01-01 00:00:0", 0, 0},
      {"2024-01-0100:00:00", 0, 0},
      {"2024/01/01 00:00:00", 0, 0},
      {"2024-01-01 00-00-00", 0, 0},
      {"2024-1-01 00:00:00x", 0, 0},
      {"+024-01-01 00:00:00", 0, 0},
      {"'2024-01-01 00:00:0", 0, 0},
      {"", 0, 0},
      {"'", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t expect = c.day_number == 0 ? 0 : c.day_number * kMsPerDay + c.ms_of_day;
    EXPECT_EQ(parse_timestamp(c.text, strlen(c.text)), expect);
  }
  EXPECT_EQ(parse_timestamp(nullptr, 19), 0);
  // Only length bytes are read: the fraction stops where the length does.
  const char* longer = "2024-01-01 00:00:00.999";
  // With 21 bytes only the first 9 of the fraction is in reach, giving 900 ms; 18 bytes cannot
  // hold the seconds.
  EXPECT_EQ(parse_timestamp(longer, 21), 738886 * kMsPerDay + 900);
  EXPECT_EQ(parse_timestamp(longer, 18), 0);
}

TEST(ClockDates, DaysInMonth) {
  struct Case {
    int month, year, days;
  };
  const Case cases[] = {{1, 2023, 31}, {2, 2023, 28}, {2, 2024, 29}, {2, 1900, 28}, {2, 2000, 29}, {2, 2100, 28},
                        {4, 2024, 30}, {12, 1, 31},   {0, 2000, 0},  {13, 2000, 0}, {-1, 2000, 0}};
  for (const Case& c : cases) EXPECT_EQ(days_in_month(c.month, c.year), c.days) << c.month << "/" << c.year;
}

TEST(ClockFileTime, ConvertsFromThe1601Epoch) {
  EXPECT_EQ(filetime_to_ms(0), 50491209600000LL);
  EXPECT_EQ(filetime_to_ms(0), 584389 * kMsPerDay);                                 // 1601-01-01
  // 15,000 units of 100 ns are 1.5 ms, and the division by 10,000 drops the half.
  EXPECT_EQ(filetime_to_ms(116444736000000000LL + 15000), 719163 * kMsPerDay + 1);  // 1970-01-01 + 1.5 ms
}

TEST(ClockFileTime, ModificationTimeOfAFileIsNow) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("stamp.txt"), "x"));
  DateTimeFields now{};
  // Read as UTC, because file times count from a UTC epoch and a local reading would differ by the
  // zone's offset.
  ASSERT_EQ(time_now_fields(&now, 0), 1);
  int64_t now_ms = fields_to_ms(&now, kJdnOffset);
  int64_t mtime = file_mtime_ms("\\stamp.txt");
  EXPECT_LE(std::llabs(mtime - now_ms), 5000) << mtime << " vs " << now_ms;
  EXPECT_EQ(file_mtime_ms("\\no-such-file"), 0);
  EXPECT_EQ(file_mtime_ms(nullptr), 0);
}

TEST(ClockNow, UtcAndLocalFollowTz) {
  EXPECT_EQ(time_now_fields(nullptr, 0), 0);
  // A fixed zone three hours east of UTC, with no daylight saving.
  ASSERT_NE(env_put("TZ", 2, "XYZ-3", 5), nullptr);
  DateTimeFields utc{}, local{};
  ASSERT_EQ(time_now_fields(&utc, 0), 1);
  ASSERT_EQ(time_now_fields(&local, 1), 1);
  env_put("TZ", 2, nullptr, 0);
  // Still 1 after TZ is removed, because the local reading above stored the flag. This holds only
  // if nothing earlier in the process asked for the flag while TZ was unset.
  EXPECT_EQ(tz_is_set(), 1);
  int64_t u = fields_to_ms(&utc, kJdnOffset);
  int64_t l = fields_to_ms(&local, kJdnOffset);
  EXPECT_NEAR(static_cast<double>(l - u), 3 * 3600000.0, 5000.0);
  // The system's weekday agrees with the day count (0001-01-01 was a Monday).
  EXPECT_EQ(utc.weekday, u / kMsPerDay % 7);
  EXPECT_EQ(utc.microseconds % 1000, 0);
  EXPECT_GE(utc.year, 2024);
}

// Needs a process of its own, since the flag must not have been read yet. Exit code 1 means the
// first reading was wrong, 2 that the flag changed afterwards.
VORN_TEST_CHILD(tz_flag_read_once) {
  env_put("TZ", 2, nullptr, 0);
  if (tz_is_set() != 0) return 1;
  env_put("TZ", 2, "UTC0", 4);
  return tz_is_set() == 0 ? 0 : 2;  // kept from the first reading
}

TEST(ClockNow, TzFlagIsReadOnce) { EXPECT_EQ(test::spawn_child("tz_flag_read_once").wait(), 0); }

TEST(ClockCounter, ElapsedMicroseconds) {
  uint64_t start = perf_counter_now();
  ASSERT_NE(start, 0u);
  int64_t e = perf_elapsed_us(start);
  EXPECT_GE(e, 0);
  EXPECT_LT(e, 1000000);
  // A start 3 s back reads as 3 s; one 2^50 ticks back (35 years) does not
  // overflow on the way to microseconds.
  int64_t three = perf_elapsed_us(start - 3000000);
  EXPECT_GE(three, 3000000);
  EXPECT_LT(three, 4000000);
  // The start may wrap below zero, but the unsigned subtraction in perf_elapsed_us still yields
  // 2^50 ticks or slightly more. Multiplying that by 1,000,000 directly would exceed 64 bits.
  int64_t far = perf_elapsed_us(start - (1ULL << 50));
  EXPECT_GE(far, int64_t{1} << 50);
  EXPECT_LT(far, (int64_t{1} << 50) + 1000000);
}

TEST(Clock48, ReadsAndWritesSixBigEndianBytes) {
  struct Case {
    uint8_t bytes[6];
    uint64_t value;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, 0},
      {{0, 0, 0, 0, 1, 0}, 256},
      {{0, 0, 0, 0, 0, 1}, 1},
      {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, 0x0A1B2C3D4E5FULL},
      {{0x80, 0, 0, 0, 0, 0}, 0x800000000000ULL},
      {{0, 1, 0, 0, 0, 0}, 0x000100000000ULL},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFFFFFULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A non-zero start value shows that *out is written even when the result is -1.
    uint64_t v = 12345;
    EXPECT_EQ(be48_to_int(c.bytes, &v), c.value != 0 ? 1 : -1);
    EXPECT_EQ(v, c.value);
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    // Writing at out + 1 leaves a guard byte on each side, so a store of more than six bytes is
    // caught.
    int_to_be48(out + 1, c.value);
    EXPECT_EQ(std::memcmp(out + 1, c.bytes, 6), 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[7], 0xEE);
  }
  // Only the low 48 bits are stored.
  uint8_t out[6];
  const uint8_t five[6] = {0, 0, 0, 0, 0, 5};
  int_to_be48(out, (1ULL << 48) + 5);
  EXPECT_EQ(std::memcmp(out, five, 6), 0);
  const uint8_t ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  int_to_be48(out, UINT64_MAX);
  EXPECT_EQ(std::memcmp(out, ones, 6), 0);
}

TEST(Clock48, HexTexts) {
  struct Case {
    const char* text;
    uint64_t value;
    int bytes_ok;
  };
  // The value column holds what hex12_to_int48 keeps of a bad text: for "0a1bzz3d4e5f" two pairs
  // are read, then 0x0A1B is shifted left by 32 bits. hex12_to_bytes refuses such a text outright.
  const Case cases[] = {
      {"0a1b2c3d4e5f", 0x0A1B2C3D4E5FULL, 1},
      {"0A1B2C3D4E5F", 0x0A1B2C3D4E5FULL, 1},
      {"ffffffffffff", 0xFFFFFFFFFFFFULL, 1},
      {"000000000000", 0, 1},
      {"0a1b2c3d4e5g", 0x0A1B2C3D4E00ULL, 0},  // reading stops at the bad pair
      {"0a1bzz3d4e5f", 0x0A1B00000000ULL, 0},
      {"-1ffffffffff", 0, 0},
      {" 1ffffffffff", 0, 0},
      {"0a1b2c3d4e5", 0, 0},
      {"0a1b2c3d4e5f0", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex12_to_int48(c.text), c.value);
    uint8_t out[6];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(hex12_to_bytes(out, c.text), c.bytes_ok);
    uint8_t expect[6];
    if (c.bytes_ok)
      int_to_be48(expect, c.value);
    else
      std::memset(expect, 0xEE, sizeof expect);  // left alone
    EXPECT_EQ(std::memcmp(out, expect, 6), 0);
  }
  EXPECT_EQ(hex12_to_int48(nullptr), 0u);
  // The null output is never reached, as the null text returns first.
  EXPECT_EQ(hex12_to_bytes(nullptr, nullptr), 0);

  char buf[16];
  // Bit 48 lies outside the stored range and must vanish from the text.
  int48_to_hex12((1ULL << 48) | 0xABCULL, buf, sizeof buf);
  EXPECT_STREQ(buf, "000000000abc");
  const uint8_t b[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  bytes_to_hex12(b, buf, 13);
  EXPECT_STREQ(buf, "0a1b2c3d4e5f");
  std::memset(buf, 'z', sizeof buf);
  // The last pair has two bytes left, room for one digit and the terminator.
  bytes_to_hex12(b, buf, 12);  // one digit short: cut and terminated
  EXPECT_STREQ(buf, "0a1b2c3d4e5");
  std::memset(buf, 'z', sizeof buf);
  bytes_to_hex12(b, buf, 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'z');
  // Size 0 must leave even the terminator unwritten.
  bytes_to_hex12(b, buf, 0);
  EXPECT_EQ(buf[1], 'z');
}

}  // namespace
}  // namespace vorn
