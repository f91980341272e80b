/*
 * Checks the conversions between counts of seconds, short duration texts, calendar texts and file
 * times against tables of fixed results. Tests whose result depends on the time zone first put it
 * in TZ through a scoped guard, which has to live until the last call that reads the zone.
 * Duration texts are also parsed back, with values chosen so that formatting drops nothing.
 */
#include "runtime/time/datetext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "runtime/base/text.h"

namespace vorn {
namespace {

// Sets TZ for one test and removes it afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) { env_put("TZ", 2, zone, std::strlen(zone)); }
  // A null value takes the variable out; a TZ that was set before the test is not put back.
  ~ZoneScope() { env_put("TZ", 2, nullptr, 0); }
};

// Two units are shown at most, the smaller one cut rather than rounded: 359999 s is 4 d 3 h 59 m
// 59 s and gives "4d03h". From 360000 s (100 hours) on, the days stand alone.
TEST(Duration, FormatsEachRange) {
  const struct {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},          {59, "59s"},       {60, "1m00s"},     {61, "1m01s"},  {3599, "59m59s"},
      {3600, "1h00m"},    {86399, "23h59m"}, {86400, "1d00h"},  {90061, "1d01h"}, {359999, "4d03h"},
      {360000, "4d"},     {4294967295u, "49710d"},
  };
  for (const auto& c : cases) {
    char buf[32];
    const int n = duration_format(c.seconds, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.seconds;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.seconds;
  }
  // 3661 s is "1h01m"; four bytes hold three of its characters and the terminator.
  char small[4];
  duration_format(3661, small, sizeof small);
  EXPECT_STREQ(small, "1h0");
}

// Zero is both the value of "0s" and the answer to a refused text. Minutes and hours are refused
// without their second unit, and 49711d is refused because its 4295030400 s exceed 32 bits.
TEST(Duration, ParsesOnlyTheWholeForms) {
  const struct {
    const char* text;
    uint32_t seconds;
  } cases[] = {
      {"1m01s", 61},   {"1m5s", 65},     {"1h05m", 3900},   {"1d01h", 90000},   {"4d", 345600},
      {"45s", 45},     {"0s", 0},        {"5m", 0},         {"2h", 0},          {"", 0},
      {"-1m01s", 0},   {" 45s", 0},      {"1m01sx", 0},     {"1m001s", 0},      {"1m01", 0},
      {"99999999999s", 0}, {"49711d", 0}, {"4294967295s", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_parse(c.text), c.seconds) << c.text;
  EXPECT_EQ(duration_parse(nullptr), 0u);
}

TEST(Duration, FormatAndParseAgreeOnExactValues) {
  // Each value is a whole number of the smaller unit shown. 3661 would not do here, as it would
  // come back as 3660.
  for (uint32_t s : {0u, 59u, 61u, 3540u, 3600u + 5 * 60, 86400u + 3600u}) {
    char buf[32];
    duration_format(s, buf, sizeof buf);
    EXPECT_EQ(duration_parse(buf), s) << buf;
  }
}

TEST(Age, PastFutureAndBlank) {
  char buf[32];
  const int64_t now = unix_time_now();
  ASSERT_GT(now, 0);
  // A second may pass between the reading here and the one inside age_format.
  const std::string past = age_format(now - 90, buf, sizeof buf);
  EXPECT_TRUE(past == "1m30s" || past == "1m31s") << past;
  const std::string ahead = age_format(now + 90, buf, sizeof buf);
  EXPECT_TRUE(ahead == "-1m30s" || ahead == "-1m29s") << ahead;
  for (int64_t blank : {int64_t{0}, int64_t{-5}, int64_t{0x20202020}}) {
    // The old content makes sure that the empty text was really written.
    std::strcpy(buf, "junk");
    EXPECT_STREQ(age_format(blank, buf, sizeof buf), "") << blank;
  }
  // The sign takes one of the three characters that fit, so "-1m30s" is cut to "-1m".
  char tiny[4];
  EXPECT_STREQ(age_format(now + 90, tiny, sizeof tiny), "-1m");
}

TEST(DateText, CtimeTextInFixedZones) {
  // A POSIX zone counts hours west of Greenwich, so XYZ-2 is two hours ahead of UTC. The EST5EDT
  // rows are five hours behind in November and four in July.
  const struct {
    const char* zone;
    int64_t t;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "Thu Jan  1 00:00:00 1970"},
      {"UTC0", 741469748, "Wed Jun 30 19:49:08 1993"},
      {"XYZ-2", 741469748, "Wed Jun 30 21:49:08 1993"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "Tue Nov 14 17:13:20 2023"},
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "Sat Jul 22 00:26:40 2023"},
      {"UTC0", 951782400, "Tue Feb 29 00:00:00 2000"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    char buf[26];
    EXPECT_STREQ(ctime_text(buf, sizeof buf, c.t), c.text) << c.zone << " " << c.t;
  }
}

TEST(DateText, CtimeTextRefusesShortBuffersAndWideYears) {
  ZoneScope zone("UTC0");
  char buf[64];
  std::strcpy(buf, "junk");
  // 25 bytes would hold the 24 characters and their terminator, but the function asks for 26.
  EXPECT_STREQ(ctime_text(buf, 25, 0), "");
  // 10000-01-01 would need 25 characters; year 999 only 23.
  EXPECT_STREQ(ctime_text(buf, sizeof buf, 253402300800LL), "");
  // One second before the year 1000; the next line is the first time accepted.
  EXPECT_STREQ(ctime_text(buf, sizeof buf, -30610224001LL), "");
  EXPECT_STREQ(ctime_text(buf, sizeof buf, -30610224000LL), "Wed Jan  1 00:00:00 1000");
  EXPECT_STREQ(ctime_text(buf, sizeof buf, 253402300799LL), "Fri Dec 31 23:59:59 9999");
}

TEST(DateText, FieldsTextAndRangeChecks) {
  DateTimeFields f{};
  f.weekday = 3;
  f.month = 6;
  f.day = 5;
  f.hour = 7;
  f.minute = 8;
  f.second = 9;
  f.year = 1993;
  char buf[40];
  // The day is not padded here, unlike in ctime_text, which gives a one-digit day two columns.
  EXPECT_STREQ(time_fields_text(buf, sizeof buf, &f), "Wed Jun 5 07:08:09 1993");
  // Weekdays run from 0 to 6 and months from 1 to 12; each pair breaks one limit.
  for (auto bad : {std::pair{7, 6}, std::pair{-1, 6}, std::pair{3, 0}, std::pair{3, 13}}) {
    f.weekday = bad.first;
    f.month = bad.second;
    EXPECT_STREQ(time_fields_text(buf, sizeof buf, &f), "") << bad.first << "/" << bad.second;
  }
  EXPECT_STREQ(time_fields_text(buf, sizeof buf, nullptr), "");
  ZoneScope zone("UTC0");
  ASSERT_NE(std::strlen(now_text(buf, sizeof buf)), 0u);
}

TEST(DateText, LocalZoneOffsetAndBrokenDownTime) {
  {
    ZoneScope zone("XYZ-3");
    // The bias is what must be added to local time to get UTC, so a zone three hours ahead gives
    // -10800.
    EXPECT_EQ(tz_bias(), -3 * 3600);
    DateTimeFields f{};
    EXPECT_EQ(utc_to_local_tm(&f, 0), 0);
    EXPECT_EQ(f.year, 1970);
    EXPECT_EQ(f.hour, 3);
    EXPECT_EQ(f.weekday, 4);
  }
  {
    ZoneScope zone("XYZ5");
    EXPECT_EQ(tz_bias(), 5 * 3600);
  }
  // With TZ set, daylight time is left out. At any date one of these two
  // zones is in its daylight time.
  for (auto zone_bias :
       {std::pair{"CET-1CEST,M3.5.0,M10.5.0/3", -3600}, std::pair{"AEST-10AEDT,M10.1.0,M4.1.0/3", -36000}}) {
    ZoneScope zone(zone_bias.first);
    EXPECT_EQ(tz_bias(), zone_bias.second) << zone_bias.first;
  }
}

TEST(FileTime, ConvertsBothWays) {
  // A file time counts units of 100 ns from 1601, ten million to the second. 9999999 units past
  // the 1970 value are still second 0.
  const struct {
    int64_t filetime;
    int64_t seconds;
  } cases[] = {
      {116444736000000000LL, 0},
      {116444736010000000LL, 1},
      {116444736009999999LL, 0},
      {116444735990000000LL, -1},
      {0, -11644473600LL},
  };
  for (const auto& c : cases) EXPECT_EQ(filetime_to_unix(c.filetime), c.seconds) << c.filetime;
  EXPECT_EQ(unix_to_filetime(0), 116444736000000000LL);
  EXPECT_EQ(unix_to_filetime(-1), 116444735990000000LL);
}

}  // namespace
}  // namespace vorn
