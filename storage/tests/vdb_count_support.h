// The count of a whole table as the SQL engine takes it, the rows the
// sequential reads find, the row count's state, and a reader that counts
// beside a writer in another process: for the count tests of both formats.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// COUNT(*) as the SQL engine takes it, by a reader whose scan began (its
// first row read, length bytes of record) before change() ran: the rest
// counted after it; *end the count's status. 0 when the first read finds no
// row.
inline uint64_t whole_count_after(VdbTable* t, int32_t length, const std::function<void()>& change, StatusCode* end) {
  std::vector<uint8_t> r(static_cast<size_t>(length));
  *end = kStatusOk;
  if (t->ops->vdb_op_read_sequential(t, 1, r.data(), nullptr) != kStatusOk) return 0;
  change();
  uint64_t rest = 0;
  *end = vdb_sequential_count(t, &rest);
  return rest + 1;
}

// COUNT(*) as the SQL engine takes it: the first row read, then the rest
// counted (see whole_count_after).
inline uint64_t whole_count(VdbTable* t, int32_t length, StatusCode* end) {
  return whole_count_after(
      t, length, [] {}, end);
}

// The live rows the sequential reads deliver.
inline uint64_t sequential_rows(VdbTable* t, int32_t length) {
  std::vector<uint8_t> r(static_cast<size_t>(length));
  uint64_t n = 0;
  for (StatusCode s = t->ops->vdb_op_read_sequential(t, 1, r.data(), nullptr); s == kStatusOk;
       s = t->ops->vdb_op_read_sequential(t, 0, r.data(), nullptr))
    ++n;
  return n;
}

// Whether the row count's state says exact.
inline bool count_exact(VdbTable* t) { return vdb_undo_count_seen(t).state == VdbCountState::kExact; }

// The bytes of a side file holding the row count's state (and nothing
// before it).
inline std::vector<uint8_t> side_with_state(uint8_t state, uint32_t rows, uint64_t print) {
  std::vector<uint8_t> side(kVdbUndoCountAt + kVdbUndoCountSize, 0);
  uint8_t* at = &side[kVdbUndoCountAt];
  at[0] = state;
  put_be(at + 4, rows, 4);
  put_be64(at + 8, print);
  return side;
}

// The body of a counting child: counts with count() over and over until
// the file args[3] (host path) holds something, then once more. With
// args[0] "grow" every answer lies in [args[1], args[2]] and none is below
// the one before; with "pairs" every answer is args[1] or args[1] + 1. 0
// when every answer was such, 1 when a count failed (0 rows), 2 when an
// answer was not.
inline int count_beside_writer(const std::vector<std::string>& args, const std::function<uint64_t()>& count) {
  const std::string mode = args.at(0);
  const uint64_t low = std::stoull(args.at(1)), high = std::stoull(args.at(2));
  uint64_t last = low;
  int result = 0;
  for (bool done = false; result == 0;) {
    const bool last_round = done;
    const uint64_t n = count();
    if (n == 0) result = 1;
    const bool fits = mode == "grow" ? n >= last && n <= high : n == low || n == low + 1;
    if (!fits) {
      std::fprintf(stderr, "count %llu after %llu\n", static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(last));
      result = 2;
    }
    last = n;
    if (last_round) break;
    done = !read_file(args.at(3)).empty();
  }
  return result;
}

// A change that leaves the table one row short while it holds the whole
// file: the body of a child holding table t open for writing, with args
// {ready, go}. The row whose key (index 1) is `key` is deleted (the file's
// lock taken first); then ready is written and the child waits (a minute
// at most) until go holds something; then `added` is added and the file is
// let go. 0 when every step went well.
inline int hold_a_row_short(VdbTable* t, const std::vector<std::string>& args, const std::vector<uint8_t>& key,
                            const std::vector<uint8_t>& added) {
  if (args.size() != 2 || t->ops->vdb_op_lock_table(t, 1) != kStatusOk) return 1;
  RowId id{};
  if (t->ops->vdb_op_find_key(t, 1, key.data(), static_cast<int32_t>(key.size()), 0, &id) != kStatusOk ||
      t->ops->vdb_op_delete_record(t, id, 1, 0) != kStatusOk)
    return 2;
  if (!write_file(args.at(0), "1")) return 3;
  if (!wait_until([&] { return !read_file(args.at(1)).empty(); }, std::chrono::minutes(1))) return 4;
  if (t->ops->vdb_op_add_record(t, ByteSpan{added.data(), static_cast<int32_t>(added.size())}, 0, &id) != kStatusOk)
    return 5;
  return t->ops->vdb_op_lock_table(t, 0) == kStatusOk ? 0 : 6;
}

// What count() answers while another process holds the table a row short
// (the child registered as `holder`, running hold_a_row_short with files
// in dir): the holder is let go on as soon as count() asks about a lock (a
// count that waits for the holder), or once count() answered. 0 when the
// holder never got ready; a holder that fails is a test failure.
inline uint64_t count_beside_a_row_short(const std::string& dir, const std::string& holder_name,
                                         const std::function<uint64_t()>& count) {
  const std::string ready = dir + "/ready", go = dir + "/go";
  Child holder = spawn_child(holder_name, {ready, go});
  if (!wait_until([&] { return !read_file(ready).empty(); }, std::chrono::minutes(1))) return 0;
  uint64_t n = 0;
  {
    FaultInjection lock_calls(FaultCall::kLock, 1, 0, /*times=*/0);  // counted, none failed
    bool gone = false;
    lock_calls.before_each([&](int) {
      if (!gone) gone = write_file(go, "1");
    });
    n = count();
  }
  write_file(go, "1");
  EXPECT_EQ(holder.wait_for(std::chrono::minutes(1)), 0);
  return n;
}

}  // namespace vorn::test
