#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/logon/tests/other_account.h"
#include "platform/registry/plat_registry.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

uint32_t rd32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
uint16_t rd16(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}

std::string native(const std::string& path) {
  std::string n;
  EXPECT_TRUE(plat_native_path(path, n));
  return n;
}

bool report(const char* source, uint16_t type, uint16_t category, uint32_t id, std::vector<const char*> strings,
            const std::string& data = "") {
  EventLog* src = plat_eventlog_register_source(nullptr, source);
  if (src == nullptr) return false;
  bool ok = plat_eventlog_report(src, type, category, id, nullptr, 0, strings.data(),
                                 static_cast<uint16_t>(strings.size()), data.data(), data.size());
  plat_eventlog_close(src);
  return ok;
}

// Every record of a log, read sequentially in one direction with a buffer of
// the given size.
std::vector<EventRecord> read_all(const char* log, uint32_t direction, size_t bufsize = 65536) {
  std::vector<EventRecord> out;
  EventLog* h = plat_eventlog_open(nullptr, log);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return out;
  std::vector<uint8_t> buf(bufsize);
  uint32_t got = 0;
  uint32_t needed = 0;
  while (plat_eventlog_read(h, kEventReadSequential | direction, 0, buf.data(), buf.size(), &got, &needed)) {
    size_t off = 0;
    while (off < got) {
      EventRecord r;
      EXPECT_TRUE(plat_eventlog_parse(buf.data() + off, got - off, r));
      if (r.length == 0) break;
      off += r.length;
      out.push_back(std::move(r));
    }
  }
  EXPECT_EQ(plat_last_error(), ERROR_HANDLE_EOF);
  plat_eventlog_close(h);
  return out;
}

TEST(EventLog, RecordsReadBackForwardsAndBackwardsWithTheirFields) {
  test::TempDir root(true);
  ASSERT_TRUE(report("alpha", kEventError, 2, 0xC0002710, {"one", "two", "three"}, "DATA"));
  ASSERT_TRUE(report("beta", kEventWarning, 3, 0xC0002733, {"x"}));
  ASSERT_TRUE(report("gamma", kEventInformation, 0, 7, {}));

  auto fwd = read_all("Application", kEventReadForwards);
  ASSERT_EQ(fwd.size(), 3u);
  EXPECT_EQ(fwd[0].record_number, 1u);
  EXPECT_EQ(fwd[0].source, "alpha");
  EXPECT_EQ(fwd[0].event_type, kEventError);
  EXPECT_EQ(fwd[0].category, 2);
  EXPECT_EQ(fwd[0].event_id, 0xC0002710u);
  EXPECT_EQ(fwd[0].strings, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(std::string(fwd[0].data.begin(), fwd[0].data.end()), "DATA");
  EXPECT_EQ(fwd[1].source, "beta");
  EXPECT_EQ(fwd[1].event_id, 0xC0002733u);
  EXPECT_EQ(fwd[2].record_number, 3u);
  EXPECT_TRUE(fwd[2].strings.empty());
  EXPECT_NE(fwd[0].time_written, 0u);

  // Backwards, with room for exactly one record per read.
  size_t one = 0;
  for (auto& r : fwd) one = std::max<size_t>(one, r.length);
  auto back = read_all("Application", kEventReadBackwards, one);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].record_number, 3u);
  EXPECT_EQ(back[2].record_number, 1u);
  EXPECT_EQ(back[1].source, "beta");

  EventLog* h = plat_eventlog_open(nullptr, "Application");
  ASSERT_NE(h, nullptr);
  uint32_t count = 0;
  uint32_t oldest = 0;
  ASSERT_TRUE(plat_eventlog_count(h, &count));
  ASSERT_TRUE(plat_eventlog_oldest(h, &oldest));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(oldest, 1u);

  // A seek read starts at the given record and sets the position.
  std::vector<uint8_t> buf(fwd[1].length);
  uint32_t got = 0;
  uint32_t needed = 0;
  ASSERT_TRUE(plat_eventlog_read(h, kEventReadSeek | kEventReadForwards, 2, buf.data(), buf.size(), &got, &needed));
  EventRecord r;
  ASSERT_TRUE(plat_eventlog_parse(buf.data(), got, r));
  EXPECT_EQ(r.record_number, 2u);
  buf.resize(fwd[2].length);
  ASSERT_TRUE(
      plat_eventlog_read(h, kEventReadSequential | kEventReadForwards, 0, buf.data(), buf.size(), &got, &needed));
  ASSERT_TRUE(plat_eventlog_parse(buf.data(), got, r));
  EXPECT_EQ(r.record_number, 3u);
  plat_eventlog_close(h);
}

// A record prepared ahead and appended later (as a fault handler does)
// reads back like one written at once, numbered among the others; a text
// longer than the scratch buffer holds is cut, and a buffer without room
// for any text writes nothing.
TEST(EventLog, PreparedRecordsAreAppendedWithTheirTextAndNumbered) {
  test::TempDir root(true);
  ASSERT_TRUE(report("first", kEventWarning, 1, 0x11, {"one"}));
  const uint8_t sid[] = {1, 2, 3, 4, 5};
  const char* strings[] = {"path[user]", "title"};
  EventLogPrepared* p = plat_eventlog_prepare("crashy", kEventError, 2, 0xC0002710, sid, sizeof sid, strings, 2);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> buf(4096);
  EXPECT_TRUE(plat_eventlog_report_prepared(p, "the report\r\nEND\r\n", buf.data(), buf.size()));
  const size_t room = plat_eventlog_prepared_room(p, 300);
  ASSERT_GT(room, 0u);
  const std::string long_text(1000, 'x');
  EXPECT_TRUE(plat_eventlog_report_prepared(p, long_text.c_str(), buf.data(), 300));
  EXPECT_FALSE(plat_eventlog_report_prepared(p, "none", buf.data(), 64));
  plat_eventlog_prepared_free(p);
  ASSERT_TRUE(report("last", kEventInformation, 0, 0x12, {"two"}));

  const std::vector<EventRecord> all = read_all("Application", kEventReadForwards);
  ASSERT_EQ(all.size(), 4u);
  for (uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].record_number, i + 1);
  for (int i : {1, 2}) {
    EXPECT_EQ(all[i].source, "crashy");
    EXPECT_EQ(all[i].event_type, kEventError);
    EXPECT_EQ(all[i].category, 2);
    EXPECT_EQ(all[i].event_id, 0xC0002710u);
    EXPECT_EQ(all[i].sid, std::vector<uint8_t>(sid, sid + sizeof sid));
    ASSERT_EQ(all[i].strings.size(), 3u);
    EXPECT_EQ(all[i].strings[0], "path[user]");
    EXPECT_EQ(all[i].strings[1], "title");
  }
  EXPECT_EQ(all[1].strings[2], "the report\r\nEND\r\n");
  EXPECT_EQ(all[2].strings[2], long_text.substr(0, room));
  EXPECT_EQ(all[3].source, "last");
}

TEST(EventLog, FileAndRecordBytesFollowTheLayout) {
  test::TempDir root(true);
  ASSERT_TRUE(report("src", kEventWarning, 1, 0x12345678, {"ab", "c"}, "Z"));
  std::string file = test::read_file(native("/var/log/vorn/Application.evt"));
  ASSERT_GE(file.size(), 16u);
  const std::string header("\x10\x00\x00\x00\x4C\x66\x4C\x65\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  EXPECT_EQ(file.substr(0, 16), header);

  std::string rec = file.substr(16);
  uint32_t len = rd32(rec, 0);
  ASSERT_EQ(len, rec.size());
  EXPECT_EQ(len % 4, 0u);
  EXPECT_EQ(rd32(rec, 4), 0x654C664Cu);
  EXPECT_EQ(rd32(rec, 8), 1u);                            // record number
  EXPECT_EQ(rd32(rec, 12), rd32(rec, 16));                // generated = written
  EXPECT_EQ(rd32(rec, 20), 0x12345678u);                  // event id
  EXPECT_EQ(rd16(rec, 24), kEventWarning);                // type
  EXPECT_EQ(rd16(rec, 26), 2);                            // strings
  EXPECT_EQ(rd16(rec, 28), 1);                            // category
  EXPECT_EQ(rd16(rec, 30), 0);                            // reserved flags
  EXPECT_EQ(rd32(rec, 32), 0u);                           // closing record
  EXPECT_EQ(rd32(rec, 40), 0u);                           // no SID
  EXPECT_EQ(rec.substr(56, 4), std::string("src\0", 4));  // source name
  uint32_t str = rd32(rec, 36);
  EXPECT_EQ(rec.substr(str, 5), std::string("ab\0c\0", 5));
  EXPECT_EQ(rd32(rec, 48), 1u);        // data length
  EXPECT_EQ(rec[rd32(rec, 52)], 'Z');  // data
  EXPECT_EQ(rd32(rec, 52), str + 5);   // data follows the strings
  EXPECT_EQ(rd32(rec, len - 4), len);  // trailer

  // Without an object group every account writes the log.
  struct stat st;
  ASSERT_EQ(::stat(native("/var/log/vorn/Application.evt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(native("/var/log/vorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(EventLog, NewFilesAndTheFolderTakeTheObjectGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root here";
  struct group* daemon = ::getgrnam("daemon");
  struct Case {
    std::string setting;
    gid_t gid;
  };
  std::vector<Case> cases = {{"12345", 12345}};
  if (daemon != nullptr) cases.push_back({"daemon", daemon->gr_gid});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    test::TempDir root(true);
    ::setenv("VORN_OBJECT_GROUP", c.setting.c_str(), 1);
    bool ok = report("s", kEventError, 0, 1, {"x"});
    ::unsetenv("VORN_OBJECT_GROUP");
    ASSERT_TRUE(ok);
    struct stat st;
    ASSERT_EQ(::stat(native("/var/log/vorn/Application.evt").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(::stat(native("/var/log/vorn").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
  }
}

TEST(EventLog, ReadFailuresSayWhy) {
  test::TempDir root(true);
  EventLog* h = plat_eventlog_open(nullptr, "Application");
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(4096);
  uint32_t got = 1;
  uint32_t needed = 1;
  EXPECT_FALSE(
      plat_eventlog_read(h, kEventReadSequential | kEventReadForwards, 0, buf.data(), buf.size(), &got, &needed));
  EXPECT_EQ(plat_last_error(), ERROR_HANDLE_EOF);
  EXPECT_EQ(got, 0u);

  ASSERT_TRUE(report("s", kEventError, 0, 1, {"text"}));
  struct Case {
    uint32_t flags;
    uint32_t record;
    size_t size;
    uint32_t error;
  };
  const Case cases[] = {
      {kEventReadSequential | kEventReadForwards, 0, 10, ERROR_INSUFFICIENT_BUFFER},
      {kEventReadSequential | kEventReadSeek | kEventReadForwards, 0, 4096, ERROR_INVALID_PARAMETER},
      {kEventReadSequential, 0, 4096, ERROR_INVALID_PARAMETER},
      {kEventReadSeek | kEventReadForwards | kEventReadBackwards, 1, 4096, ERROR_INVALID_PARAMETER},
      {kEventReadSeek | kEventReadBackwards, 2, 4096, ERROR_INVALID_PARAMETER},
      {kEventReadSeek | kEventReadBackwards, 0, 4096, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_FALSE(plat_eventlog_read(h, c.flags, c.record, buf.data(), c.size, &got, &needed));
    EXPECT_EQ(plat_last_error(), c.error);
  }
  // The needed size is the record's length, and a buffer of that size reads it.
  ASSERT_FALSE(plat_eventlog_read(h, kEventReadSequential | kEventReadForwards, 0, buf.data(), 10, &got, &needed));
  ASSERT_GT(needed, 10u);
  EXPECT_TRUE(plat_eventlog_read(h, kEventReadSequential | kEventReadForwards, 0, buf.data(), needed, &got, &needed));
  EXPECT_FALSE(plat_eventlog_report(h, kEventError, 0, 1, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
  plat_eventlog_close(h);

  EXPECT_EQ(plat_eventlog_open("\\\\some-other-host", "Application"), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_BAD_NETPATH);
}

TEST(EventLog, UnknownLogNamesOpenApplication) {
  test::TempDir root(true);
  ASSERT_TRUE(report("svc", kEventInformation, 0, 1, {"hello"}));
  for (const char* name : {"Wendmoor Service", "application", "", "../x", "a/b", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plat_eventlog_file(name), "/var/log/vorn/Application.evt");
    auto recs = read_all(name, kEventReadForwards);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].strings[0], "hello");
  }
  EXPECT_EQ(plat_eventlog_file("SYSTEM"), "/var/log/vorn/System.evt");
  EXPECT_TRUE(read_all("System", kEventReadForwards).empty());

  // A log that has been created is its own log from then on.
  ASSERT_TRUE(plat_eventlog_create_log("Custom"));
  EXPECT_EQ(plat_eventlog_file("custom"), "/var/log/vorn/Custom.evt");
  EXPECT_TRUE(read_all("custom", kEventReadForwards).empty());
  for (const char* bad : {"", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(plat_eventlog_create_log(bad));
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_NAME);
  }
}

// Writes the records "first" and "second" to Application and then half of a
// copy of the last one, as a writer killed mid-write leaves it.
void two_records_and_a_torn_tail() {
  ASSERT_TRUE(report("s", kEventError, 0, 1, {"first"}));
  ASSERT_TRUE(report("s", kEventError, 0, 1, {"second"}));
  std::string path = native("/var/log/vorn/Application.evt");
  std::string file = test::read_file(path);
  std::string last = file.substr(file.size() - rd32(file, file.size() - 4));
  ASSERT_TRUE(test::write_file(path, file + last.substr(0, last.size() / 2)));
}

TEST(EventLog, TornTailIsCutOffByTheNextWriter) {
  test::TempDir root(true);
  ASSERT_NO_FATAL_FAILURE(two_records_and_a_torn_tail());
  ASSERT_TRUE(report("s", kEventError, 0, 1, {"third"}));
  auto recs = read_all("Application", kEventReadForwards);
  ASSERT_EQ(recs.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(recs[i].record_number, i + 1);
  EXPECT_EQ(recs[2].strings[0], "third");
}

// The number of records a reader finds, or -1 when the read fails with
// another error than the end of the log.
int records_seen(EventLog* h) {
  std::vector<uint8_t> buf(65536);
  uint32_t got = 0;
  uint32_t needed = 0;
  int n = 0;
  while (plat_eventlog_read(h, kEventReadSeek | kEventReadForwards, static_cast<uint32_t>(n + 1), buf.data(),
                            buf.size(), &got, &needed)) {
    EventRecord r;
    if (!plat_eventlog_parse(buf.data(), got, r)) return -1;
    n = static_cast<int>(r.record_number);
  }
  return plat_last_error() == ERROR_INVALID_PARAMETER ? n : -1;
}

TEST(EventLog, OpenReaderSeesRecordsAppendedAfterATornTailIsCut) {
  test::TempDir root(true);
  ASSERT_NO_FATAL_FAILURE(two_records_and_a_torn_tail());

  EventLog* h = plat_eventlog_open(nullptr, "Application");
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(65536);
  uint32_t got = 0;
  auto next = [&] {
    uint32_t needed = 0;
    return plat_eventlog_read(h, kEventReadSequential | kEventReadForwards, 0, buf.data(), buf.size(), &got, &needed);
  };
  // Both whole records, then the torn one stops the reader.
  ASSERT_TRUE(next());
  EXPECT_FALSE(next());
  EXPECT_EQ(plat_last_error(), ERROR_EVENTLOG_FILE_CORRUPT);

  ASSERT_TRUE(report("s", kEventError, 0, 1, {"third"}));
  ASSERT_TRUE(report("s", kEventError, 0, 1, {"fourth"}));
  // The same reader goes on with the records written after the cut.
  ASSERT_TRUE(next());
  EventRecord r;
  ASSERT_TRUE(plat_eventlog_parse(buf.data(), got, r));
  EXPECT_EQ(r.record_number, 3u);
  EXPECT_EQ(r.strings.at(0), "third");
  uint32_t count = 0;
  ASSERT_TRUE(plat_eventlog_count(h, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(records_seen(h), 4);
  plat_eventlog_close(h);
}

// A kernel whose first write to a file moves half the bytes and whose second
// fails for want of space: an append torn by a full disk.
PlatCalls half_then_full_disk() {
  static int writes = 0;
  writes = 0;
  PlatCalls c = plat_calls_real();
  c.write = [](int fd, const void* b, size_t n) -> ssize_t {
    if (fd < 3) return plat_calls_real().write(fd, b, n);
    if (++writes == 1) return plat_calls_real().write(fd, b, n / 2);
    return errno = ENOSPC, -1;
  };
  return c;
}

TEST(EventLog, AFailedAppendLeavesTheOldRecordsAndNoTornRecord) {
  struct Case {
    const char* label;
    test::FaultCall call;  // kOpen: the half-then-full kernel instead of an injection
  } cases[] = {
      {"the record's write fails", test::FaultCall::kWrite},
      {"half the record is written, then the disk is full", test::FaultCall::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root(true);
    ASSERT_TRUE(report("s", kEventError, 0, 1, {"first"}));
    ASSERT_TRUE(report("s", kEventError, 0, 1, {"second"}));
    std::string path = native("/var/log/vorn/Application.evt");
    const std::string before = test::read_file(path);
    EventLog* reader = plat_eventlog_open(nullptr, "Application");
    ASSERT_NE(reader, nullptr);
    EventLog* src = plat_eventlog_register_source(nullptr, "s");
    ASSERT_NE(src, nullptr);
    const char* strings[] = {"lost"};
    {
      std::optional<test::FaultInjection> fault;
      const PlatCalls torn = half_then_full_disk();
      const PlatCalls* previous = nullptr;
      if (c.call == test::FaultCall::kWrite)
        fault.emplace(test::FaultCall::kWrite, 1, ENOSPC);
      else
        previous = plat_calls_replace(&torn);
      EXPECT_FALSE(plat_eventlog_report(src, kEventError, 0, 1, nullptr, 0, strings, 1, nullptr, 0));
      EXPECT_EQ(plat_last_error(), ERROR_DISK_FULL);
      if (previous != nullptr) plat_calls_replace(previous);
    }
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(records_seen(reader), 2);
    // The log takes the next record under the next number.
    const char* next[] = {"third"};
    ASSERT_TRUE(plat_eventlog_report(src, kEventError, 0, 1, nullptr, 0, next, 1, nullptr, 0));
    EXPECT_EQ(records_seen(reader), 3);
    auto recs = read_all("Application", kEventReadForwards);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].strings.at(0), "third");
    plat_eventlog_close(src);
    plat_eventlog_close(reader);
  }
}

TEST(EventLog, DamagedRecordIsReportedAsCorrupt) {
  test::TempDir root(true);
  ASSERT_TRUE(report("s", kEventError, 0, 1, {"first"}));
  ASSERT_TRUE(report("s", kEventError, 0, 1, {"second"}));
  std::string path = native("/var/log/vorn/Application.evt");
  std::string file = test::read_file(path);
  file[16 + kEvrSignature] = 'X';  // the first record's signature
  ASSERT_TRUE(test::write_file(path, file));
  EventLog* h = plat_eventlog_open(nullptr, "Application");
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(4096);
  uint32_t got = 0;
  uint32_t needed = 0;
  EXPECT_FALSE(
      plat_eventlog_read(h, kEventReadSequential | kEventReadForwards, 0, buf.data(), buf.size(), &got, &needed));
  EXPECT_EQ(plat_last_error(), ERROR_EVENTLOG_FILE_CORRUPT);
  plat_eventlog_close(h);
}

TEST(EventLog, ParseRefusesInconsistentRecords) {
  test::TempDir root(true);
  ASSERT_TRUE(report("src", kEventError, 0, 1, {"text"}, "dd"));
  std::string rec = test::read_file(native("/var/log/vorn/Application.evt")).substr(16);
  EventRecord r;
  ASSERT_TRUE(plat_eventlog_parse(rec.data(), rec.size(), r));
  struct Case {
    size_t off;
    uint32_t value;
  };
  const Case cases[] = {
      {kEvrLength, 3},             // not a multiple of 4, trailer mismatch
      {kEvrSignature, 0},          // signature
      {kEvrStringOffset, 0xFFFF},  // strings outside the record
      {kEvrDataLength, 0x1000},    // data running past the record
      {kEvrSidLength, 8},          // SID at offset 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    std::string bad = rec;
    for (int i = 0; i < 4; ++i) bad[c.off + i] = static_cast<char>(c.value >> (8 * i));
    EXPECT_FALSE(plat_eventlog_parse(bad.data(), bad.size(), r));
  }
  EXPECT_FALSE(plat_eventlog_parse(rec.data(), rec.size() - 4, r));  // cut short
}

constexpr int kThreads = 4;
constexpr int kPerThread = 60;

// Writes kThreads x kPerThread records tagged "<tag> <thread> <n>" with long
// strings, so a torn or interleaved record would show.
void write_tagged(const std::string& tag) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, tag] {
      std::string filler(300 + 37 * t, static_cast<char>('a' + t));
      for (int n = 0; n < kPerThread; ++n) {
        std::string s = tag + " " + std::to_string(t) + " " + std::to_string(n);
        EventLog* src = plat_eventlog_register_source(nullptr, tag.c_str());
        const char* strings[] = {s.c_str(), filler.c_str()};
        if (src == nullptr || !plat_eventlog_report(src, kEventInformation, 0, 1, nullptr, 0, strings, 2, nullptr, 0))
          std::abort();
        plat_eventlog_close(src);
      }
    });
  }
  for (auto& th : threads) th.join();
}

VORN_TEST_CHILD(eventlog_writer) {
  write_tagged(args.at(0));
  return 0;
}

TEST(EventLog, ConcurrentWritersInTwoProcessesNeverInterleave) {
  test::TempDir root(true);
  auto a = test::spawn_child("eventlog_writer", {"procA"});
  auto b = test::spawn_child("eventlog_writer", {"procB"});
  ASSERT_EQ(a.wait(), 0);
  ASSERT_EQ(b.wait(), 0);

  auto recs = read_all("Application", kEventReadForwards);
  ASSERT_EQ(recs.size(), size_t{2 * kThreads * kPerThread});
  std::set<std::string> seen;
  for (size_t i = 0; i < recs.size(); ++i) {
    const EventRecord& r = recs[i];
    EXPECT_EQ(r.record_number, i + 1);
    ASSERT_EQ(r.strings.size(), 2u);
    EXPECT_EQ(r.strings[0].substr(0, 5), r.source);
    int t = r.strings[0][6] - '0';
    EXPECT_EQ(r.strings[1], std::string(300 + 37 * t, static_cast<char>('a' + t)));
    EXPECT_TRUE(seen.insert(r.strings[0]).second) << r.strings[0];
  }
  EXPECT_EQ(seen.size(), recs.size());
}

// A private root that other accounts may reach, with the object group set
// (a session may write the log folder and its files, an account in no group
// neither) and the Application log made by a first record.
struct SharedLogRoot {
  test::TempDir root{true};
  test::EnvVar group{"VORN_OBJECT_GROUP", kTestObjectGroup};
  std::string log = native("/var/log/vorn/Application.evt");
  SharedLogRoot() {
    EXPECT_TRUE(test_open_to_others(root.path()));
    EXPECT_TRUE(report("first", kEventInformation, 0, 1, {"first"}));
  }
};

// As a program running as root would, in a process of its own (a wait that
// never ends is cut off): writes a record and reads the log. Bit 0 of the
// result: the record was written; bit 1: the log was read; bit 2: a step
// failed with another error than want; kChildTimedOut when a step hung.
int root_writes_and_reads(uint32_t want) {
  test::Child root = test::fork_child([want] {
    int result = 0;
    if (report("root", kEventInformation, 0, 2, {"root's record"}))
      result |= 1;
    else if (plat_last_error() != want)
      result |= 4;
    uint32_t count = 0;
    EventLog* h = plat_eventlog_open(nullptr, "Application");
    if (h != nullptr && plat_eventlog_count(h, &count))
      result |= 2;
    else if (plat_last_error() != want)
      result |= 4;
    if (h != nullptr) plat_eventlog_close(h);
    return result;
  });
  return root.wait_for(std::chrono::seconds(30));
}

// The log folder is the sessions' to write: whatever one of them puts at a
// log's name, a program running as root neither follows it to another file
// (which it would cut and write) nor waits on it for ever; an account in no
// group cannot put anything there.
TEST(EventLogAccess, WhatAnotherAccountPutsAtALogsNameIsNeitherFollowedNorWaitedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  for (const TestOtherAccount& account : kTestOtherAccounts) {
    for (const TestPlant& plant : {kTestPlantLink, kTestPlantFifo}) {
      SCOPED_TRACE(std::string(account.label) + " puts " + plant.label);
      SharedLogRoot shared;
      const std::string victim = shared.root.file("victim");
      ASSERT_TRUE(test::write_file(victim, "root's own bytes"));
      bool planted = false;
      (void)test_plant_as(account, plant, shared.log, victim, true, &planted);
      ASSERT_EQ(planted, account.member);
      const uint32_t refused_with = plant.make == test_plant_link ? ERROR_INVALID_NAME : ERROR_ACCESS_DENIED;
      EXPECT_EQ(root_writes_and_reads(refused_with), account.member ? 0 : 3);
      EXPECT_EQ(test::read_file(victim), "root's own bytes");
    }
  }
}

// A second name of another file at a log's name: where the system lets no
// account link a file it may not write (Linux's protected hard links), only
// root could make one; elsewhere a session could. Root stands for it here.
TEST(EventLogAccess, AnotherFilesSecondNameAtALogsNameIsNotTakenAsTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the log the object group needs root here";
  SharedLogRoot shared;
  const std::string victim = shared.root.file("victim");
  ASSERT_TRUE(test::write_file(victim, "root's own bytes"));
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::unlink(shared.log.c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), shared.log.c_str()), 0);
  EXPECT_EQ(root_writes_and_reads(ERROR_ACCESS_DENIED), 0);
  EXPECT_EQ(test::read_file(victim), "root's own bytes");
}

// A session may open a log file and lock it; holding the lock keeps a writer
// or a reader running as root out for a few seconds only. An account in no
// group cannot open the file to lock it.
TEST(LongEventLogAccess, AnotherAccountHoldingALogsLockHoldsWritersAndReadersUpForALimitedTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  for (const TestOtherAccount& account : kTestOtherAccounts) {
    SCOPED_TRACE(account.label);
    SharedLogRoot shared;
    const std::string ready = native("/var/log/vorn/held");  // where the session may write
    test::Child holder = test::fork_child([&] {
      if (!test_become_other_account(account.groups)) return 3;
      const int fd = ::open(shared.log.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return 1;
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return 2;
      const int made = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made < 0) return 2;
      for (;;) ::pause();
    });
    if (account.member) {
      ASSERT_TRUE(test::wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
      EXPECT_EQ(root_writes_and_reads(ERROR_TIMEOUT), 0);
    } else {
      EXPECT_EQ(holder.wait(), 1);
      EXPECT_EQ(root_writes_and_reads(ERROR_SUCCESS), 3);
    }
  }
}

// The sample program of the resource tests stands for the program whose
// message table holds the events' texts.
TEST(EventLog, TextsComeFromTheSourcesMessageFile) {
  test::TempDir root(true);
  ASSERT_EQ(::mkdir(root.file("opt").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.file("opt/app").c_str(), 0755), 0);
  ASSERT_TRUE(test::write_file(root.file("opt/app/hostconsole"), test::read_file(VORN_RES_SAMPLE)));
  test::EnvVar dir("VORN_TEST_APP_DIR", "C:\\opt\\app");
  HKEY key = nullptr;
  ASSERT_EQ(plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, plat_eventlog_source_key("Application", "Svc").c_str(), 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Two files, the first missing: the second is the one read.
  const std::string files = "/missing/file;%VORN_TEST_APP_DIR%\\hostconsole";
  ASSERT_EQ(plat_reg_set_value_ex(key, "EventMessageFile", 0, REG_EXPAND_SZ, files.c_str(),
                                  static_cast<uint32_t>(files.size() + 1)),
            ERROR_SUCCESS);
  plat_reg_close_key(key);
  std::vector<std::string> found;
  ASSERT_TRUE(plat_eventlog_message_files("Application", "Svc", found));
  EXPECT_EQ(found, (std::vector<std::string>{"/missing/file", "C:\\opt\\app\\hostconsole"}));

  ASSERT_TRUE(report("Svc", kEventError, 0, 0xC0002714, {"Svc", "/opt/app/session", "5"}));
  ASSERT_TRUE(report("Svc", kEventInformation, 0, 0x40002723, {"Svc"}));
  ASSERT_TRUE(report("Svc", kEventError, 0, 0xC0002714, {"Svc"}));
  ASSERT_TRUE(report("Svc", kEventError, 0, 0xC0001234, {"Svc"}));
  ASSERT_TRUE(report("Unregistered", kEventError, 0, 0xC0002714, {"Svc", "x", "1"}));
  const std::vector<EventRecord> records = read_all("Application", kEventReadForwards);
  ASSERT_EQ(records.size(), 5u);
  const struct {
    const char* want;  // null: no text
    uint32_t error;
  } texts[] = {
      {"Service Svc\r\n\r\nFailed to create process /opt/app/session!\r\n\r\nError code: 5\r\n", 0},
      {"Service Svc\r\n\r\nStart waiting for process\r\n", 0},
      {nullptr, ERROR_INVALID_PARAMETER},  // fewer strings than the message has insertions
      {nullptr, ERROR_MR_MID_NOT_FOUND},
      {nullptr, ERROR_FILE_NOT_FOUND},  // the source registered no message file
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    std::string text;
    if (texts[i].want != nullptr) {
      ASSERT_TRUE(plat_eventlog_text("Application", records[i], text)) << plat_last_error();
      EXPECT_EQ(text, texts[i].want);
    } else {
      EXPECT_FALSE(plat_eventlog_text("Application", records[i], text));
      EXPECT_EQ(plat_last_error(), texts[i].error);
    }
  }
}

}  // namespace
}  // namespace vorn::plat
