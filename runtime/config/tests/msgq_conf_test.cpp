/*
 * Checks how the message queue configuration is read from msgq.conf and turned into queue records,
 * metric bit masks and performance settings. The fixture tests write a small configuration file,
 * load it and compare the result, including defaults and reported errors. Printed messages are
 * gathered in g_printed through an output hook. The performance settings and the process status
 * belong to the whole process, so the fixture drops them again between tests. The last test needs
 * no file and checks the metric table and the bit helpers alone.
 */
#include "runtime/config/msgq_conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/chan/channel.h"
#include "runtime/config/tests/config_fixture.h"
#include "runtime/pstat/pstat.h"
#include "runtime/report/message.h"

namespace vorn {
namespace {

using test::EnvVar;

std::string g_printed;
// The bar after the text makes the number of calls visible: one expected message ends in a single
// bar, and a second call would show up as extra text.
void capture_print(uint32_t, const char* text, int) { g_printed += std::string(text) + "|"; }

class MsgqConfTest : public test::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    set_message_output_hook(capture_print);
    g_printed.clear();
    // The settings are kept after the first read, so a copy left by an earlier test would hide the
    // file this one writes.
    perf_settings_forget();
  }
  void TearDown() override {
    set_message_output_hook(nullptr);
    perf_settings_forget();
    pstat_detach();
    pstat_close_objects();
    pstat_forget_cached_counts();
  }
  // A SERVICE value inherited from the shell would make the loader look for another file, such as
  // msgq.abc.conf for abc, so it starts out unset.
  EnvVar service_{"SERVICE", nullptr};
  EnvVar no_size_{"VORN_PSTAT_SIZE", nullptr};
};

TEST_F(MsgqConfTest, ServiceFileIsPreferredWhenItExists) {
  put("msgq.conf", "[syslog]\nqueue=plain\n");
  service_.set("abc");
  {
    MsgQConf c;
    // No msgq.abc.conf exists yet, so the loader falls back to msgq.conf although SERVICE is set.
    ASSERT_TRUE(msgq_conf_load(&c));
    EXPECT_STREQ(c.syslog_queue_name, "plain");
    EXPECT_STREQ(c.service_name, "abc");
  }
  put("msgq.abc.conf", "[syslog]\nqueue=service\n");
  MsgQConf c;
  ASSERT_TRUE(msgq_conf_load(&c));
  EXPECT_STREQ(c.syslog_queue_name, "service");
  EXPECT_EQ(std::string(secure_config_path_text(&c)), path_of("msgq.abc.conf"));
}

TEST_F(MsgqConfTest, SectionsQueuesAndDefaults) {
  // Q1 finds [Queue:q1] because queue names are compared without regard to case. The section for
  // q2 names no file, so its channel stays null.
  put("msgq.conf",
      "[global]\nlogfile=/log.txt\n[syslog]\nqueue=Q1\n[perfmetric]\nqueue=q2\nlogperiod=60\nmaxdupidx=\n"
      "suppressverify=2\nperfopenfile=1\n[Queue:q1]\nfile=/q1.out\n[queue:q2]\n[other]\nx=1\n");
  MsgQConf c;
  ASSERT_TRUE(msgq_conf_load(&c));
  EXPECT_STREQ(c.log_file, "/log.txt");
  EXPECT_EQ(c.syslog_level, 0);  // the section without its key
  EXPECT_EQ(c.logperiod, 60);
  EXPECT_EQ(c.maxdupidx, 100000);  // a key without value keeps its default
  EXPECT_EQ(c.mem, 65536);
  // The value 2 does not switch this flag on, whereas 1 does for perfopenfile.
  EXPECT_FALSE(c.suppressverify);
  EXPECT_TRUE(c.perfopenfile);
  ASSERT_NE(c.syslog_queue, nullptr);
  EXPECT_STREQ(c.syslog_queue->name, "q1");
  EXPECT_NE(c.syslog_queue->channel, nullptr);
  EXPECT_EQ(c.syslog_queue->file, 1);
  ASSERT_NE(c.metric_queue, nullptr);
  EXPECT_STREQ(c.metric_queue->name, "q2");
  EXPECT_EQ(c.metric_queue->channel, nullptr);

  // A missing queue key goes to the log file, replacing what it held.
  put("msgq.conf", "[global]\nlogfile=/log.txt\n[syslog]\nlevel=3\n");
  MsgQConf d;
  ASSERT_TRUE(msgq_conf_load(&d));
  EXPECT_EQ(d.syslog_queue_name, nullptr);
  EXPECT_EQ(d.syslog_level, 3);
  EXPECT_EQ(test::read_file(root_.file("log.txt")), "Missing 'queue' key in section 'syslog'\n");

  put("msgq.conf", "[global]\n");
  MsgQConf e;
  ASSERT_TRUE(msgq_conf_load(&e));
  // Without a [syslog] section the level is 1, not the 0 that a section lacking the key gives.
  EXPECT_EQ(e.syslog_level, 1);
}

TEST_F(MsgqConfTest, MetricMaskFromSection) {
  struct Case {
    const char* keys;
    uint32_t words[4];
    bool ok;
    const char* printed;
  };
  // Metric number n owns bit n - 1 of the mask, read here as four little-endian words.
  // vorn.vdb.fetch is number 59, so its bit 58 falls in word 1 as 1 << 26 = 0x4000000. Names are
  // case-sensitive: a key without the exact prefix is passed over silently, while an unknown name
  // behind the prefix is reported and makes the result false, yet the keys after it still take
  // effect.
  const Case cases[] = {
      {"vorn.vdb.fetch=1\nvorn.vdb.io=0\n", {0, 0x4000000, 0, 0}, true, ""},
      {"vorn.vdb.open=1\n", {0x100, 0, 0, 0}, true, ""},
      {"vorn.mem.redim=1\nvorn.cpu.usage=1\n", {0x4, 0x40000000, 0, 0}, true, ""},
      {"VORN.vdb.fetch=1\n", {0, 0, 0, 0}, true, ""},
      {"vorn.VDB.fetch=1\nvorn.vdb.io=1\n", {0x400, 0, 0, 0}, false,
       "Unknown metric vorn.VDB.fetch in the [PerfMetric] section of %s|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    put("msgq.conf", std::string("[PerfMetric]\nqueue=m\n") + c.keys);
    MsgQConf conf;
    ASSERT_EQ(secure_config_load(&conf), 0u);
    uint8_t mask[16] = {};
    g_printed.clear();
    EXPECT_EQ(metric_mask_load(&conf, "perfmetric", mask), c.ok);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(get_le(mask + 4 * w, 4), c.words[w]) << w;
    std::string want = c.printed;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path_of("msgq.conf"));
    EXPECT_EQ(g_printed, want);
    // The same keys clear what they set.
    EXPECT_EQ(metric_mask_apply(&conf, msgq_find_section(&conf, "perfmetric"), mask, false), c.ok);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(get_le(mask + 4 * w, 4), 0u) << w;
  }
}

TEST_F(MsgqConfTest, GlobalMaskOfANewSegmentComesFromTheConfiguration) {
  put("msgq.conf", "[perfmetric]\nqueue=m\nvorn.vdb.fetch=1\nvorn.udp.recv=1\n");
  ASSERT_EQ(pstat_attach(nullptr), 0);
  EXPECT_TRUE(metric_enabled(59));
  EXPECT_TRUE(metric_enabled(51));
  EXPECT_FALSE(metric_enabled(11));
  // The channel layer's UDP metrics follow the same masks.
  const ChanMetricOps* channel_metrics = chan_set_metric_ops(nullptr);
  // The call above hands back the table that was in force, so its function can be queried
  // directly, before and after the detach.
  EXPECT_EQ(channel_metrics->enabled(CHAN_METRIC_UDP), 1);
  pstat_detach();
  EXPECT_EQ(channel_metrics->enabled(CHAN_METRIC_UDP), 0);
  EXPECT_FALSE(metric_enabled(59));  // not attached
}

TEST_F(MsgqConfTest, PerfSettingsNeedTheQueueKey) {
  put("msgq.conf", "[perfmetric]\nqueue=m\nlogperiod=60\nmem=1\nlockwaitalert=3\ntokentimestampmargin=7\n");
  // Values are converted on loading: a logperiod of 60 seconds becomes 60000000 microseconds and
  // mem=1 becomes 1024 bytes. Absent keys such as maxtranstime take their defaults.
  const PerfSettings* p = perf_settings();
  EXPECT_EQ(p->present, 1);
  EXPECT_EQ(p->logperiod_us, 60000000);
  EXPECT_EQ(p->mem_bytes, 1024);
  EXPECT_EQ(p->lockwaitalert_us, 3000000);
  EXPECT_EQ(p->tokentimestampmargin_ms, 7000);
  EXPECT_EQ(p->maxtranstime_us, 2000000);
  EXPECT_EQ(p->iotimerfreq, 100);
  // Read once: a change of the file is not seen.
  put("msgq.conf", "[perfmetric]\nlogperiod=60\n");
  EXPECT_EQ(perf_settings()->logperiod_us, 60000000);
  perf_settings_forget();
  p = perf_settings();
  // Without the queue key the section counts as absent and its logperiod=60 is ignored; loaded
  // still records that the read took place.
  EXPECT_EQ(p->present, 0);
  EXPECT_EQ(p->logperiod_us, 0);
  EXPECT_EQ(p->loaded, 1);
}

TEST(MetricTable, NamesNumbersAndBits) {
  int32_t n = 0;
  EXPECT_EQ(metric_id_by_name("vorn.vdb.dupidxio", &n), 1);
  EXPECT_EQ(n, 47);
  EXPECT_EQ(metric_id_by_name("vorn.vdb.Open", &n), 0);
  int rows = 0;
  for (const MetricRow* r = metric_table(); rows < static_cast<int>(kMetricRowCount); ++r, ++rows) {
    EXPECT_GE(r->number, 1);
    EXPECT_LE(r->number, 63);
  }
  uint8_t mask[16] = {};
  // Valid numbers run from 1 to 32 times the word count. With four words, 128 is the top bit of
  // byte 15 (0x80), while 129 and 0 are refused, as is 33 with one word.
  EXPECT_EQ(metric_bit_set(128, mask, 4), 1);
  EXPECT_EQ(mask[15], 0x80);
  EXPECT_EQ(metric_bit_set(129, mask, 4), 0);
  EXPECT_EQ(metric_bit_set(0, mask, 4), 0);
  EXPECT_EQ(metric_bit_set(33, mask, 1), 0);
  EXPECT_EQ(metric_bit_clear(128, mask, 4), 1);
  EXPECT_EQ(mask[15], 0);
}

}  // namespace
}  // namespace vorn
