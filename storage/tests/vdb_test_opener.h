// A child process that holds a table open, for the tests of two processes
// sharing a file: started with test::spawn_child("table_opener", {path, mode,
// ready, go[, "s"]}), it opens path in mode (scratch allowed with "s") on a
// partition of its own, writes that partition's number to ready and waits
// until it is killed or go appears; then it closes the table. Exit 0, or 10
// (no partition), 11 (the open failed), 12 (the close failed).
#pragma once

#include <chrono>
#include <string>

#include "runtime/pstat/pstat.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// Waits (at most 10 seconds) until the file at path holds something.
inline void wait_for_file(const std::string& path) {
  wait_until([&] { return !read_file(path).empty(); }, std::chrono::seconds(10));
}

VORN_TEST_CHILD(table_opener) {
  pstat_read_ids();
  const int me = pstat_claim_partition();
  if (me <= 0) return 10;
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return 11;
  const int32_t scratch = args.size() > 4 && args[4] == "s" ? 1 : 0;
  if (vdb_table_open(t, args.at(1)[0], args.at(0).c_str(), me, 0, scratch) != kStatusOk) return 11;
  write_file(args.at(2), std::to_string(me));
  wait_for_file(args.at(3));
  const StatusCode s = t->ops->vdb_op_close(t);
  vdb_table_free(t);
  pstat_release_partition();
  return s == kStatusOk ? 0 : 12;
}

}  // namespace vorn::test
