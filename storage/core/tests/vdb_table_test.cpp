// The table handle's counted I/O and metrics, the handle checks, the
// notification brackets of the whole-table operations and the table-file
// helpers.

#include "storage/core/vdb_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/pstat/pstat.h"
#include "storage/tests/vdb_test_table.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_open.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::TestTable;

// The I/O totals are global to the process, so they are zeroed before a test to keep counts from
// earlier ones out. The table path "/t.vdb" is resolved under the temporary directory, where tests
// find the same file as root.file("t.vdb").
class VdbTableIo : public ::testing::Test {
 protected:
  test::TempDir root{true};
  const std::string path = "/t.vdb";
  void SetUp() override { vdb_io_totals() = TableIoTotals{}; }
};

// ---- Counted I/O --------------------------------------------------------------------

TEST_F(VdbTableIo, EveryTransferAddsItsRequestedLengthToTheTotals) {
  TestTable h(path, kVdbFormat7);
  VdbTable* t = h.t;
  std::vector<uint8_t> buf(600, 0xAB);
  // The steps build on one another: the totals in after are cumulative, in the order reads, bytes
  // read, writes, bytes written. The short read at 550 finds only 50 of the file's 600 bytes but
  // still adds the 100 asked for. The header read is given both 512 and 1024 and adds the latter,
  // taking 200 to 1224.
  struct Step {
    const char* what;
    StatusCode (*op)(VdbTable*, std::vector<uint8_t>&);
    StatusCode want;
    TableIoTotals after;
  } steps[] = {
      {"write 600",
       [](VdbTable* tbl, std::vector<uint8_t>& b) { return vdb_file_pwrite(tbl, 0, b.data(), 600); },
       kStatusOk,
       {0, 0, 1, 600}},
      {"read 100",
       [](VdbTable* tbl, std::vector<uint8_t>& b) { return vdb_file_pread(tbl, 10, b.data(), 100); },
       kStatusOk,
       {1, 100, 1, 600}},
      {"short read past the end",
       [](VdbTable* tbl, std::vector<uint8_t>& b) { return vdb_file_pread(tbl, 550, b.data(), 100); },
       kVdbStatusReadShort,
       {2, 200, 1, 600}},
      {"block write",
       [](VdbTable* tbl, std::vector<uint8_t>& b) { return vdb_block_pwrite(tbl, 600, b.data(), 256); },
       kStatusOk,
       {2, 200, 2, 856}},
      {"old header read counts 1024",
       [](VdbTable* tbl, std::vector<uint8_t>& b) { return vdb_header_pread(tbl, 0, b.data(), 512, 1024); },
       kStatusOk,
       {3, 1224, 2, 856}},
  };
  // Must run in the order listed, as the reads need the 600 bytes from the first step and a
  // skipped step would shift the later totals.
  for (Step& s : steps) {
    EXPECT_EQ(s.op(t, buf), s.want) << s.what;
    const TableIoTotals& got = vdb_io_totals();
    EXPECT_EQ(got.reads, s.after.reads) << s.what;
    EXPECT_EQ(got.read_bytes, s.after.read_bytes) << s.what;
    EXPECT_EQ(got.writes, s.after.writes) << s.what;
    EXPECT_EQ(got.write_bytes, s.after.write_bytes) << s.what;
  }
  // A closed handle's transfer fails and is still counted.
  Channel* ch = t->channel;
  // With no channel there is nothing to write to, which brings out the failure path. The pointer
  // is kept aside and put back so that h is destroyed with the channel it was opened with.
  t->channel = nullptr;
  EXPECT_EQ(vdb_file_pwrite(t, 0, buf.data(), 10), kVdbStatusWriteShort);
  EXPECT_EQ(vdb_io_totals().writes, 3u);
  t->channel = ch;
}

// ---- Metrics ------------------------------------------------------------------------

struct Sent {
  // Owns copies of the name and items, so a test can inspect an event long after the send callback
  // has returned.
  std::string name;
  std::vector<std::string> items;
};
std::vector<Sent> g_sent;
uint32_t g_metrics_on = 0;  // bit n - 1 for metric n (n <= 32 here)
// Read through kCapture when a report may be due; VdbMetrics::SetUp sets it to 0, and only the
// periodic test raises it.
uint64_t g_logperiod = 0;

// Stands in for the real metric source. The callbacks take no context, so settings come from the
// globals above and events go into g_sent. Metric n is tested at bit n - 1, for instance metric 3
// at bit 2; the n <= 32 test comes first because a larger shift would be undefined. The fixed 7 is
// what later appears as "chandle=7".
const VdbMetricSource kCapture = {
    .metric_on = [](int n) { return n <= 32 && (g_metrics_on >> (n - 1)) & 1 ? 1 : 0; },
    .logperiod = [] { return g_logperiod; },
    .iotimerfreq = []() -> uint32_t { return 0; },
    .chandle = [](const void*) -> int32_t { return 7; },
    .send =
        [](const char* name, const char* const* items, int count) {
          g_sent.push_back(Sent{name, std::vector<std::string>(items, items + count)});
        },
};

// Routes metric events into g_sent for the length of one test. SetUp does not reset g_metrics_on,
// so a test that relies on kCapture must set it before attaching.
class VdbMetrics : public VdbTableIo {
 protected:
  void SetUp() override {
    // Overriding SetUp hides the base version, so it is called here by hand; without it the I/O
    // totals would carry over from earlier tests.
    VdbTableIo::SetUp();
    g_sent.clear();
    g_logperiod = 0;
    vdb_set_metric_source(&kCapture);
  }
  // The source is process-wide, so kCapture is removed again to keep later tests from reporting
  // into g_sent.
  void TearDown() override { vdb_set_metric_source(nullptr); }
  // Builds the mask that kCapture reads: metrics 1 and 3 give binary 101, which is 5. The numbers
  // must lie between 1 and 32.
  static uint32_t on(std::initializer_list<int> ns) {
    uint32_t m = 0;
    for (int n : ns) m |= 1u << (n - 1);
    return m;
  }
};

TEST_F(VdbMetrics, OffByDefaultAndNothingIsAttached) {
  // Takes out the source that SetUp installed, leaving the built-in test, which answers off while
  // pstat is not attached.
  vdb_set_metric_source(nullptr);
  TestTable h(path, kVdbFormat7);
  EXPECT_FALSE(vdb_metrics_attach(h.t, 0));
  EXPECT_EQ(h.t->channel->perf, nullptr);
  EXPECT_EQ(h.t->metrics, nullptr);
}

// Follows one handle through its open, I/O and close events. Both metrics are on, so the attach
// answers true to say an open event is due, and the transfers are counted and timed.
TEST_F(VdbMetrics, OpenIoAndCloseEventsCarryTheirItems) {
  g_metrics_on = on({kMetricTableOpenClose, kMetricTableIo});
  TestTable h(path, kVdbFormat7);
  h.t->handle_number = 4;
  h.t->mode = 0;  // shows as 'W'
  const uint64_t start = chan_clock_now();
  ASSERT_TRUE(vdb_metrics_attach(h.t, start));
  ASSERT_NE(h.t->metrics, nullptr);
  ASSERT_NE(h.t->channel->perf, nullptr);
  EXPECT_EQ(h.t->channel->perf->timing, 1u);
  // The expected item is built from the name held in the channel, since the temporary directory
  // makes the full path differ from run to run; the next check only asks that it contains the file
  // name.
  const std::string table = std::string("table=\"") + h.t->channel->perf->name + "\"";
  EXPECT_NE(table.find("t.vdb"), std::string::npos);

  vdb_metric_open(h.t, start);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].name, "vorn.vdb.open");
  ASSERT_EQ(g_sent[0].items.size(), 5u);
  EXPECT_EQ(g_sent[0].items[0], table);
  EXPECT_EQ(g_sent[0].items[1], "handle=4");
  EXPECT_EQ(g_sent[0].items[2], "chandle=7");
  EXPECT_EQ(g_sent[0].items[3], "mode=\"W\"");
  // A result of 0 from rfind with start 0 means the item begins with this text. The elapsed time
  // after it cannot be predicted.
  EXPECT_EQ(g_sent[0].items[4].rfind("time=", 0), 0u);

  uint8_t buf[300] = {};
  // File transfers are counted as data and block transfers as index. The two reads therefore land
  // in different counters, 200 bytes under data and 100 under index.
  ASSERT_EQ(vdb_file_pwrite(h.t, 0, buf, 300), kStatusOk);
  ASSERT_EQ(vdb_file_pread(h.t, 0, buf, 200), kStatusOk);
  ASSERT_EQ(vdb_block_pread(h.t, 0, buf, 100), kStatusOk);
  EXPECT_EQ(h.t->metrics->nreaddata, 1u);
  EXPECT_EQ(h.t->metrics->readbytesdata, 200u);
  EXPECT_EQ(h.t->metrics->nwritedata, 1u);
  EXPECT_EQ(h.t->metrics->writebytesdata, 300u);
  EXPECT_EQ(h.t->metrics->nreadidx, 1u);
  EXPECT_EQ(h.t->metrics->readbytesidx, 100u);

  vdb_metric_io(h.t);
  ASSERT_EQ(g_sent.size(), 2u);
  const Sent& io = g_sent[1];
  EXPECT_EQ(io.name, "vorn.vdb.io");
  // The unsuffixed figures are sums of the index and data ones: nread=2 is 1 + 1 and readbytes=300
  // is 100 + 200. Order matters, because the whole list is compared.
  const std::vector<std::string> want = {table,
                                         "handle=4",
                                         "chandle=7",
                                         "nread=2",
                                         "readbytes=300",
                                         "nwrite=1",
                                         "writebytes=300",
                                         "nreadidx=1",
                                         "readbytesidx=100",
                                         "nwriteidx=0",
                                         "writebytesidx=0",
                                         "nreaddata=1",
                                         "readbytesdata=200",
                                         "nwritedata=1",
                                         "writebytesdata=300",
                                         "mode=\"W\""};
  std::vector<std::string> got;
  for (const std::string& item : io.items) {
    if (item.find("time") == std::string::npos) got.push_back(item);  // timings vary
  }
  EXPECT_EQ(got, want);
  // The 16 fixed items above leave six timing items. The filter dropped those, so this count is
  // what notices if one goes missing.
  EXPECT_EQ(io.items.size(), 22u);

  // Closing adds just the close event, even though the I/O metric is on too; the I/O report came
  // from its own call.
  vdb_metric_close(h.t);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[2].name, "vorn.vdb.close");
  EXPECT_EQ(g_sent[2].items, (std::vector<std::string>{table, "handle=4", "chandle=7"}));
}

TEST_F(VdbMetrics, IoWithoutOpenMetricAttachesQuietly) {
  // A false answer from the attach only means that no open event should be sent. The counters and
  // timing are set up all the same, because the I/O metric needs them.
  g_metrics_on = on({kMetricTableIo});
  TestTable h(path, kVdbFormat7);
  EXPECT_FALSE(vdb_metrics_attach(h.t, 0)) << "no open event due";
  ASSERT_NE(h.t->metrics, nullptr);
  ASSERT_NE(h.t->channel->perf, nullptr);
  EXPECT_EQ(h.t->channel->perf->timing, 1u);
  uint8_t buf[16] = {};
  vdb_metric_io(h.t);
  EXPECT_TRUE(g_sent.empty()) << "nothing read yet";
  ASSERT_EQ(vdb_file_pwrite(h.t, 0, buf, 16), kStatusOk);
  ASSERT_EQ(vdb_file_pread(h.t, 0, buf, 16), kStatusOk);
  vdb_metric_close(h.t);
  EXPECT_TRUE(g_sent.empty()) << "metric 9 is off";
  // The report still goes out after vdb_metric_close, so closing neither drops the counters nor
  // clears what they have gathered. By now a read has been counted, which the silent call further
  // up lacked.
  vdb_metric_io(h.t);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].name, "vorn.vdb.io");
}

TEST_F(VdbMetrics, PeriodicReportFollowsTheLogPeriod) {
  g_metrics_on = on({kMetricTableIo});
  g_logperiod = 1;  // microseconds: every later read is due
  TestTable h(path, kVdbFormat7);
  vdb_metrics_attach(h.t, 0);
  uint8_t buf[16] = {};
  ASSERT_EQ(vdb_file_pwrite(h.t, 0, buf, 16), kStatusOk);
  // No report is asked for here; the transfer itself has to send it once the log period has
  // passed. How many are sent depends on the clock, so the test checks only that there is one and
  // what the last is called.
  ASSERT_EQ(vdb_file_pread(h.t, 0, buf, 16), kStatusOk);
  ASSERT_FALSE(g_sent.empty());
  EXPECT_EQ(g_sent.back().name, "vorn.vdb.io");
}

// With only the total metric on, the channel still gets its perf block but no table name, and
// asking for an open event sends nothing.
TEST_F(VdbMetrics, TotalIoAloneAttachesWithoutAPath) {
  g_metrics_on = on({kMetricTotalIo});
  TestTable h(path, kVdbFormat7);
  EXPECT_FALSE(vdb_metrics_attach(h.t, 0));
  ASSERT_NE(h.t->channel->perf, nullptr);
  EXPECT_EQ(h.t->channel->perf->name, nullptr);
  vdb_metric_open(h.t, 1);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(VdbMetrics, DefaultTestFollowsTheGlobalMaskWhileAttached) {
  // Removing kCapture brings back the default test, which is the subject here: it consults the
  // pstat mask, and only between attach and detach.
  vdb_set_metric_source(nullptr);
  EXPECT_EQ(vdb_metric_on(kMetricTableIo), 0) << "not attached: off";
  // The mask is a run of little-endian 32-bit words in which metric n sits at bit n - 1. The
  // second word starts at byte 4 and holds metrics from 33 on, hence the 33 in its shift.
  pstat_set_metric_mask_fn([](uint8_t* mask) {
    put_le(mask + 0, 1u << (kMetricTableIo - 1), 4);      // word 0, bit 10
    put_le(mask + 4, 1u << (kMetricDupIndexIo - 33), 4);  // word 1, bit 14
  });
  ASSERT_EQ(pstat_attach(nullptr), 0);
  // Besides metrics that are set and clear, the rows try 0 and 129, which lie outside the
  // numbering and must read as off rather than index past the mask.
  struct Case {
    int metric;
    int on;
  } cases[] = {
      {kMetricTableIo, 1}, {kMetricDupIndexIo, 1}, {kMetricTableOpenClose, 0}, {kMetricTotalIo, 0}, {0, 0}, {129, 0}};
  for (const Case& c : cases) EXPECT_EQ(vdb_metric_on(c.metric), c.on) << c.metric;
  // Attachment and mask function are shared by the process, so both are undone; the last check
  // confirms that detaching alone is enough to make the metric read as off.
  pstat_detach();
  pstat_set_metric_mask_fn(nullptr);
  EXPECT_EQ(vdb_metric_on(kMetricTableIo), 0) << "detached: off again";
}

// ---- Handle checks -----------------------------------------------------------------------

TEST(VdbTableCheck, StateChecksAnswerAsTheHandleStands) {
  VdbTable t{};
  // want_open says which state the caller needs: 1 asks for an open handle, 0 for a fresh one. A
  // flat in-memory table fails the second kind just as an open one does, and a null handle has its
  // own status.
  struct Case {
    const VdbTable* t;
    uint32_t state;
    int want_open;
    StatusCode want;
  } cases[] = {
      {nullptr, 0, 1, kVdbStatusNoTable}, {&t, kVdbStateFresh, 1, kVdbStatusNotOpen},
      {&t, kVdbStateOpen, 1, kStatusOk},  {&t, kVdbStateOpen, 0, kVdbStatusNotFresh},
      {&t, kVdbStateFresh, 0, kStatusOk}, {&t, kVdbStateFlatInMemory, 0, kVdbStatusNotFresh},
  };
  for (const Case& c : cases) {
    // The rows share one handle, so its state is set just before the check; the null row never
    // looks at it.
    t.state = c.state;
    EXPECT_EQ(vdb_table_check_state(c.t, c.want_open), c.want) << c.state << " " << c.want_open;
  }
}

// A handle prepared for an open or a creation: a zeroed header buffer large
// enough for a version-6 header and its read-ahead, allocated once; its
// bookkeeping cleared.
TEST(VdbTableInit, PreparesAZeroedHeaderBufferOnceAndClearsTheBookkeeping) {
  VdbTable t{};
  // These fields start with values that differ from what init should leave, so a field it forgets
  // to reset shows up in the checks below.
  t.format = kVdbFormat7;
  t.header_length = 512;
  t.modified = 1;
  t.usage_count = 4;
  ASSERT_EQ(vdb_table_init(&t), kStatusOk);
  ASSERT_NE(t.old_header, nullptr);
  // Covers the 1024 bytes of header_length and 16 more, so a buffer of bare header size would not
  // do.
  EXPECT_EQ(std::vector<uint8_t>(t.old_header, t.old_header + 1040), std::vector<uint8_t>(1040, 0));
  EXPECT_EQ(t.format, kVdbFormatOld);
  EXPECT_EQ(t.header_length, 1024);
  EXPECT_EQ(t.modified, 0);
  EXPECT_EQ(t.usage_count, 0u);
  // The marker in the first byte shows that a second init keeps both the buffer and its content: a
  // new allocation would change the pointer, and clearing again would wipe the 'V'.
  uint8_t* kept = t.old_header;
  kept[0] = 'V';
  ASSERT_EQ(vdb_table_init(&t), kStatusOk);
  EXPECT_EQ(t.old_header, kept);
  EXPECT_EQ(kept[0], 'V');
  // The handle lives on the stack and is never passed to vdb_table_free, so the test releases the
  // buffer that init allocated.
  heap_free(t.old_header);
}

// ---- Notification brackets -------------------------------------------------------------

std::vector<NotifyCall> g_calls;
// The observer receives nothing but the call, so the record goes into the global g_calls, which is
// emptied before each case.
void record_call(const NotifyCall& c) { g_calls.push_back(c); }

// Compares the table by address, so a hook must have been given the very handle of the test.
bool same(const NotifyCall& a, const NotifyCall& b) {
  return a.hook == b.hook && a.table == b.table && a.operation == b.operation && a.value1 == b.value1 &&
         a.value2 == b.value2 && a.value3 == b.value3;
}

TEST(VdbNotify, WholeTableOperationsCallTheirHooksAsFixed) {
  VdbTable table{};
  VdbTable* t = &table;
  // These two recur in many rows. The start hook carries no table at all, while the old-format
  // done hook carries the table but leaves operation and values at zero.
  const NotifyCall start{NotifyHook::kStart, nullptr, 0, 0, 0, 0};
  const NotifyCall done{NotifyHook::kOldDone, t, 0, 0, 0, 0};
  // A row's run makes the before and after calls of one operation. It stores through result only
  // where the after call returns a status; otherwise the 0 set by the loop stands.
  struct Case {
    const char* what;
    void (*run)(VdbTable* t, StatusCode* result);
    StatusCode want_result;
    std::vector<NotifyCall> want;
  } cases[] = {
      {"create, type 7",
       [](VdbTable* tbl, StatusCode*) {
         vdb_notify_create_before();
         vdb_notify_create_after(tbl, false, true, 40960, 100);
       },
       0,
       {start, {NotifyHook::kComplete, t, kNotifyCreate, 40960, 100, 0}}},
      {"create, old, quiet",
       [](VdbTable* tbl, StatusCode*) {
         // For the old format the after call is silent even though its notify flag is true,
         // leaving the start hook alone.
         vdb_notify_create_before();
         vdb_notify_create_after(tbl, true, true, 40960, 100);
       },
       0,
       {start}},
      {"rebuild, old",
       [](VdbTable* tbl, StatusCode* r) {
         // An old-format rebuild has its own opening hook ahead of the common start, and ends with
         // the done hook twice. The value -2 must reach the opening hook unchanged.
         vdb_notify_rebuild_before(tbl, true, true, -2, 3);
         *r = vdb_notify_rebuild_after(tbl, true, true, -2, 3, 0);
       },
       0,
       {{NotifyHook::kOldStart, t, kNotifyRebuild, -2, 3, 0}, start, done, done}},
      {"rebuild, type 7",
       [](VdbTable* tbl, StatusCode* r) {
         vdb_notify_rebuild_before(tbl, false, true, 64, 1);
         *r = vdb_notify_rebuild_after(tbl, false, true, 64, 1, 0);
       },
       0,
       {start, {NotifyHook::kComplete, t, kNotifyRebuild, 64, 1, 0}}},
      {"rebuild without the notify argument",
       [](VdbTable* tbl, StatusCode* r) {
         vdb_notify_rebuild_before(tbl, true, false, 64, 1);
         *r = vdb_notify_rebuild_after(tbl, true, false, 64, 1, 0);
       },
       0,
       {}},
      {"verify, failed",
       [](VdbTable* tbl, StatusCode*) { vdb_notify_verify_done(tbl, 2, 0x360007); },
       0,
       {{NotifyHook::kComplete, t, kNotifyVerify, 2, 0x360007, 0}}},
      {"empty, old, both flags",
       [](VdbTable* tbl, StatusCode* r) {
         vdb_notify_empty_before(tbl, true, true, true);
         *r = vdb_notify_empty_after(tbl, true, true, 0);
       },
       0,
       {{NotifyHook::kOldStart, t, kNotifyEmpty, 0, 0, 0}, start, done, done}},
      {"empty, old, before flag only",
       [](VdbTable* tbl, StatusCode* r) {
         // With the last flag of the before call false, the old-format opening hook is left out
         // and only the common start remains. The false flag in the after call likewise suppresses
         // the done hooks.
         vdb_notify_empty_before(tbl, true, true, false);
         *r = vdb_notify_empty_after(tbl, true, false, 0);
       },
       0,
       {start}},
      {"empty, old, failed",
       [](VdbTable* tbl, StatusCode* r) {
         // A nonzero result silences the done hooks although the flag asks for them, and the after
         // call hands the same code back to its caller.
         vdb_notify_empty_before(tbl, true, false, true);
         *r = vdb_notify_empty_after(tbl, true, true, 0x90001);
       },
       0x90001,
       {}},
      {"empty, type 7, failed: completion whatever the result",
       [](VdbTable* tbl, StatusCode* r) {
         // Type 7 differs from the old format here: completion is reported after a failure too,
         // with the failing status as its first value.
         vdb_notify_empty_before(tbl, false, true, true);
         *r = vdb_notify_empty_after(tbl, false, true, 0x80360066);
       },
       0x80360066,
       {start, {NotifyHook::kComplete, t, kNotifyEmpty, 0x80360066, 0, 0}}},
      {"grow",
       [](VdbTable* tbl, StatusCode*) {
         vdb_notify_grow_before(false, 0);
         vdb_notify_grow_after(tbl, 1, 500);
       },
       0,
       {start, {NotifyHook::kComplete, t, kNotifyGrow, 1, 500, 0}}},
      {"grow twin with a zero argument", [](VdbTable*, StatusCode*) { vdb_notify_grow_before(true, 0); }, 0, {}},
      {"grow twin with an argument", [](VdbTable*, StatusCode*) { vdb_notify_grow_before(true, 5); }, 0, {start}},
  };
  vdb_notify_set_observer(record_call);
  for (const Case& c : cases) {
    g_calls.clear();
    StatusCode result = 0;
    c.run(t, &result);
    EXPECT_EQ(result, c.want_result) << c.what;
    // Stops the test when the counts differ, since the loop below indexes g_calls by the expected
    // length.
    ASSERT_EQ(g_calls.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_TRUE(same(g_calls[i], c.want[i])) << c.what << " #" << i;
  }
  // Detaches record_call so that later tests do not add to g_calls.
  vdb_notify_set_observer(nullptr);
  // The hooks themselves answer 0 whatever they are given.
  EXPECT_EQ(vdb_notify_complete(nullptr, -1, -1, -1, -1), kStatusOk);
  EXPECT_EQ(vdb_notify_old_start(t, 99, INT64_MIN, 0, 0), kStatusOk);
}

// ---- Table-file helpers ------------------------------------------------------------------

TEST_F(VdbTableIo, WriteEndAppendsOnlyForTheAllOnesPosition) {
  TestTable h(path, kVdbFormat7);
  // Opens the update bracket that the next write is expected to close. The two writes after it run
  // without one.
  ASSERT_EQ(vdb7_lock_header(h.t), kStatusOk);
  ASSERT_EQ(vdb_file_write_end(h.t, 0, "abcd", 4), kStatusOk);
  EXPECT_EQ(h.t->header_locked, 0) << "the update bracket is ended";
  // All ones means the current end of the file: "ef" lands at 4 and makes "abcdef". The next write
  // has a real position, 1, and replaces the "b" instead of appending.
  ASSERT_EQ(vdb_file_write_end(h.t, UINT64_MAX, "ef", 2), kStatusOk);
  ASSERT_EQ(vdb_file_write_end(h.t, 1, "X", 1), kStatusOk);
  EXPECT_EQ(test::read_file(root.file("t.vdb")), "aXcdef");
  char buf[4] = {};
  ASSERT_EQ(vdb7_lock_header(h.t), kStatusOk);
  // Only two of the four bytes asked for exist from position 4 on. The status is a short read, yet
  // the bytes that were there are delivered.
  EXPECT_EQ(vdb_file_read_end(h.t, 4, buf, 4), kVdbStatusReadShort);
  EXPECT_EQ(h.t->header_locked, 0) << "ended on failure too";
  EXPECT_EQ(std::string(buf, 2), "ef");
}

TEST_F(VdbTableIo, CopyMoveAndRemove) {
  // Multiplying by 7 runs through all 256 byte values before repeating. The content thus includes
  // zero bytes, which would cut short a copy that treated it as text.
  std::string big(20000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(test::write_file(root.file("a.vdb"), big));
  EXPECT_EQ(vdb_file_copy("/a.vdb", "/b.vdb"), kStatusOk);
  EXPECT_EQ(test::read_file(root.file("b.vdb")), big);
  EXPECT_EQ(vdb_file_copy("/missing.vdb", "/c.vdb"), kVdbStatusCopySource);
  EXPECT_EQ(vdb_file_copy("/a.vdb", "/no/such/dir/c.vdb"), kVdbStatusCopyDestination);

  // No file has the target name yet, so this is the plain rename; the case further down takes the
  // other path.
  EXPECT_EQ(vdb_file_move("/b.vdb", "/d.vdb"), kStatusOk);
  EXPECT_EQ(test::read_file(root.file("d.vdb")), big);
  // The destination exists: the rename fails, so the source is copied over
  // it and removed.
  ASSERT_TRUE(test::write_file(root.file("e.vdb"), "short"));
  EXPECT_EQ(vdb_file_move("/e.vdb", "/d.vdb"), kStatusOk);
  // The old content was 20000 bytes long, so reading back exactly "short" shows that the copy also
  // cut the destination to its new length.
  EXPECT_EQ(test::read_file(root.file("d.vdb")), "short");
  EXPECT_FALSE(std::filesystem::exists(root.file("e.vdb")));

  EXPECT_EQ(vdb_file_remove("/d.vdb"), kStatusOk);
  // The file went with the first removal, so a second one has to report failure rather than pass
  // as already done.
  EXPECT_EQ(vdb_file_remove("/d.vdb"), kVdbStatusRemoveFailed);
  EXPECT_EQ(vdb_file_noop(), kStatusOk);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The handle owns its message, and setting a new one replaces it. The return value is the length
// actually stored: 43 for the first text, but 255 for the 300-character one, where snprintf would
// return 300.
TEST(VdbTableMessage, ReplacesItsTextCutTo255AndANullFormatClearsIt) {
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), 0u);
  EXPECT_EQ(t->message, nullptr);
  EXPECT_EQ(vdb_table_set_message(t, "del word '%s' not in index for rowid [%d.%d]", "abc", 3, 4), 43);
  EXPECT_STREQ(t->message, "del word 'abc' not in index for rowid [3.4]");
  const std::string wide(300, 'x');
  EXPECT_EQ(vdb_table_set_message(t, "%s", wide.c_str()), 255);
  EXPECT_EQ(std::string(t->message), wide.substr(0, 255));
  // A null format drops the text and resets the pointer, which puts the handle back as it was when
  // new.
  EXPECT_EQ(vdb_table_set_message(t, nullptr), 0);
  EXPECT_EQ(t->message, nullptr);
  // Leaves a message in place on purpose so that vdb_table_free is exercised on a handle that
  // still has one.
  vdb_table_set_message(t, "%s", "kept until the handle goes");
  EXPECT_EQ(vdb_table_free(t), 0u);
  EXPECT_EQ(vdb_table_set_message(nullptr, "%s", "no handle"), 0);
}

}  // namespace
}  // namespace vorn
