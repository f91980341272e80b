// Fuzz target: event-log files. The input is written as the Application log's
// file, which is then opened and read as a log reader reads it: the record
// count and the oldest record, every record forwards and backwards (into a
// roomy buffer and into one too small for a whole record), seeks to the first
// records, and every record returned taken apart.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/eventlog/plat_eventlog.h"

namespace vorn {
namespace {

// Takes apart the records that one read returned.
void parse_records(const std::vector<uint8_t>& buf, uint32_t read) {
  size_t at = 0;
  while (at + 4 <= read && at < buf.size()) {
    plat::EventRecord record;
    if (!plat::plat_eventlog_parse(buf.data() + at, read - at, record) || record.length == 0) return;
    at += record.length;
  }
}

void read_all(plat::EventLog* log, uint32_t direction, size_t room) {
  std::vector<uint8_t> buf(room);
  // Every successful read returns at least one record, so the file's size
  // bounds the reads; a reader that goes on past that loops.
  for (int reads = 0; reads < 100000; ++reads) {
    uint32_t read = 0;
    uint32_t needed = 0;
    if (!plat::plat_eventlog_read(log, plat::kEventReadSequential | direction, 0, buf.data(), buf.size(), &read,
                                  &needed)) {
      return;
    }
    parse_records(buf, read);
  }
  __builtin_trap();
}

void read_log(const uint8_t* data, size_t size) {
  fuzz::fuzz_put_file(plat::plat_eventlog_file("Application"), data, size);
  plat::EventLog* log = plat::plat_eventlog_open(nullptr, "Application");
  if (log == nullptr) return;
  uint32_t count = 0;
  uint32_t oldest = 0;
  (void)plat::plat_eventlog_count(log, &count);
  (void)plat::plat_eventlog_oldest(log, &oldest);
  read_all(log, plat::kEventReadForwards, 4096);
  plat::plat_eventlog_close(log);

  log = plat::plat_eventlog_open(nullptr, "Application");
  if (log == nullptr) return;
  read_all(log, plat::kEventReadBackwards, 4096);
  std::vector<uint8_t> buf(plat::kEvrMaxLength);
  for (uint32_t record = 0; record < 4; ++record) {
    for (uint32_t direction : {plat::kEventReadForwards, plat::kEventReadBackwards}) {
      uint32_t read = 0;
      uint32_t needed = 0;
      if (plat::plat_eventlog_read(log, plat::kEventReadSeek | direction, oldest + record, buf.data(), buf.size(),
                                   &read, &needed)) {
        parse_records(buf, read);
      }
    }
  }
  std::vector<uint8_t> small(8);
  uint32_t read = 0;
  uint32_t needed = 0;
  (void)plat::plat_eventlog_read(log, plat::kEventReadSeek | plat::kEventReadForwards, oldest, small.data(),
                                 small.size(), &read, &needed);
  plat::plat_eventlog_close(log);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_log(data, size);
  return 0;
}
