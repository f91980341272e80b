// Reports written at most once in an interval, with the count they stand
// for, and the pauses that double up to their longest.

#include "platform/base/plat_throttle.h"

#include <gtest/gtest.h>

#include <vector>


namespace vorn::plat {
namespace {

TEST(LogThrottle, OneReportInAnIntervalCountingWhatItStandsFor) {
  struct Step {
    uint64_t at_ms;
    bool due;
    uint32_t count;  // when due
  };
  const std::vector<Step> steps = {
      {5, true, 1},                                            // the first, at once
      {6, false, 0},     {4000, false, 0}, {10004, false, 0},  // within 10 s of the last report
      {10005, true, 4},   // the interval has passed: the three held back and this one
      {10005, false, 0},  // the same moment again
      {50000, true, 2},   // long after: this one and the one before
      {50001, false, 0},
  };
  PlatLogThrottle throttle(10000);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    uint32_t count = 99;
    EXPECT_EQ(throttle.note(s.at_ms, &count), s.due);
    if (s.due) {
      EXPECT_EQ(count, s.count);
    }
  }
}

TEST(LogThrottle, AReportAtTimeZeroStillHoldsTheNextBack) {
  PlatLogThrottle throttle(100);
  EXPECT_TRUE(throttle.note(0));
  EXPECT_FALSE(throttle.note(99));
  EXPECT_TRUE(throttle.note(100));
}

TEST(Backoff, PausesDoubleToTheLongestAndStartAgainAfterAReset) {
  PlatBackoff backoff(10, 1000);
  EXPECT_FALSE(backoff.pausing());
  std::vector<uint32_t> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(backoff.next());
  EXPECT_EQ(pauses, (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_TRUE(backoff.pausing());
  backoff.reset();
  EXPECT_FALSE(backoff.pausing());
  EXPECT_EQ(backoff.next(), 10u);
}

}  // namespace
}  // namespace vorn::plat
