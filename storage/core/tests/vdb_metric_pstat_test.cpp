// The engine's default metric test reads the process-status segment's masks.
// (runtime/pstat.h cannot meet runtime/channel.h in one file, so this test
// stands apart from the other metric tests.)

#include <gtest/gtest.h>

#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

TEST(VdbMetricPstat, MetricsFollowTheGlobalMaskWhileAttached) {
  test::TempDir root(true);
  EXPECT_EQ(vdb_metric_on(kMetricTableIo), 0) << "not attached: off";
  pstat_set_metric_mask_fn([](uint8_t* mask) {
    put_le(mask + 0, 1u << (kMetricTableIo - 1), 4);      // word 0, bit 10
    put_le(mask + 4, 1u << (kMetricDupIndexIo - 33), 4);  // word 1, bit 14
  });
  ASSERT_EQ(pstat_attach(nullptr), 0);
  struct Case {
    int metric;
    int on;
  } cases[] = {
      {kMetricTableIo, 1}, {kMetricDupIndexIo, 1}, {kMetricTableOpenClose, 0}, {kMetricTotalIo, 0}, {0, 0}, {129, 0}};
  for (const Case& c : cases) EXPECT_EQ(vdb_metric_on(c.metric), c.on) << c.metric;
  pstat_detach();
  pstat_set_metric_mask_fn(nullptr);
  EXPECT_EQ(vdb_metric_on(kMetricTableIo), 0) << "detached: off again";
}

}  // namespace
}  // namespace vorn
