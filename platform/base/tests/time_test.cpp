/*
 * Checks file write times, local time and the performance counter against the real file system and
 * clocks. Since the clocks keep running, those tests compare differences within bounds instead of
 * fixed values.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "platform/base/plat_error.h"
#include "platform/base/plat_time.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(PlatTime, WriteTimeIsTheFileTimeOfTheModificationStamp) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("f.dat"), "x"));
  // 2001-09-09 01:46:40.1234567 UTC, to the 100-ns unit.
  struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root.file("f.dat").c_str(), times, 0), 0);
  int64_t ft = 0;
  ASSERT_TRUE(plat_path_write_time("\\F.DAT", &ft));  // case-blind lookup, Windows separators
  // The 123456789 ns become 1234567 units of 100 ns; the remaining 89 ns are dropped.
  EXPECT_EQ(ft, kPlatFileTimeUnixEpoch + 1000000000LL * 10000000 + 1234567);

  ft = 42;
  EXPECT_FALSE(plat_path_write_time("\\missing.dat", &ft));
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ft, 42);
}

TEST(PlatTime, LocalTimeFollowsTz) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  ASSERT_EQ(setenv("TZ", "XYZ+5", 1), 0);  // five hours west of UTC
  PlatSystemTime utc{}, local{};
  ASSERT_TRUE(plat_time_now(utc, false));
  ASSERT_TRUE(plat_time_now(local, true));
  // TZ is put back before the comparisons, as it belongs to the whole process.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  int u = utc.hour * 60 + utc.minute;
  int l = local.hour * 60 + local.minute;
  // Wraps the difference over midnight: 02:10 UTC is 130 and 21:10 local is 1270, so -1140 becomes
  // 300.
  int diff = ((u - l) % 1440 + 1440) % 1440;
  EXPECT_TRUE(diff == 300 || diff == 301) << diff;  // a minute may tick between the readings
  EXPECT_GE(utc.month, 1);
  EXPECT_LE(utc.month, 12);
  EXPECT_LT(utc.milliseconds, 1000);
}

TEST(PlatTime, CounterRunsInMicrosecondsAndNeverBack) {
  EXPECT_EQ(plat_perf_frequency(), 1000000u);
  uint64_t a = plat_perf_counter();
  struct timespec pause = {0, 2000000};
  nanosleep(&pause, nullptr);
  uint64_t b = plat_perf_counter();
  EXPECT_NE(a, 0u);
  // The pause is 2 ms, thus at least 2000 ticks; the upper bound leaves room for a slow machine.
  EXPECT_GE(b - a, 2000u);
  EXPECT_LT(b - a, 2000000u);
}

}  // namespace
}  // namespace vorn::plat
