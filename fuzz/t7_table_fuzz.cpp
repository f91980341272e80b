// Fuzz target: type-7 table files. The input is a table file: it is opened
// read-only (through its mapping, then as a handle for one operation, which
// reads with pread), scanned in physical order, every index is walked in both
// directions and searched for the keys met (each found record read back
// with its key checked), the word indexes are opened and searched and their
// noise-word documents made, and the file is verified at every level that
// adds a check.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {
namespace {

// The keys searched for per index: enough to reach every kind of leaf
// without making a large file slow.
constexpr size_t kSearchesPerIndex = 32;

void walk_and_search(VdbTable* t, int32_t n, size_t bound, std::vector<uint8_t>& record) {
  const uint32_t k = vdb7_index_desc(t, n - 1)[kV7DescKeyLength];
  if (k == 0) return;
  std::vector<uint8_t> key(k + 8);
  for (int32_t index : {n, -n}) {
    if (vdb7_cursor_start(t, index) != kStatusOk) continue;
    size_t step = 0;
    RowId id{};
    while (step < bound &&
           vdb7_read_next(t, 0, key.data(), static_cast<int32_t>(key.size()), 0, &id) == kStatusOk) {
      if (step++ >= kSearchesPerIndex) continue;
      RowId found{};
      if (t->ops->vdb_op_find_key(t, n, key.data(), static_cast<int32_t>(k), 0, &found) == kStatusOk) {
        (void)t->ops->vdb_op_read_record(t, found, record.data(), t->record_length, 1, n, key.data(),
                                         static_cast<int32_t>(k));
      }
      (void)vdb7_read_by_key(t, n, key.data(), static_cast<int32_t>(k), record.data(), &found);
    }
    if (step == bound) __builtin_trap();  // more entries than the index pages hold
  }
}

void read_words(VdbTable* t, size_t bound, std::vector<uint8_t>& record) {
  if (wsidx_open_all(t) != kStatusOk) return;
  static const char* const kQueries[] = {"a", "the", "text", "xy zz", "1"};
  for (int n = 1; n <= 4; ++n) {
    for (const char* q : kQueries) {
      int64_t count = 0;
      (void)wsidx_search(t, q, std::strlen(q), n, &count);
      (void)wsidx_search(t, q, std::strlen(q), -n, &count);
    }
    char* text = nullptr;
    size_t length = 0;
    if (noise_words_export(t, n, &text, &length) == kStatusOk) heap_free(text);
  }
  RowId id{};
  for (size_t step = 0; step < bound && step < kSearchesPerIndex; ++step) {
    if (t->ops->vdb_op_read_sequential(t, step == 0 ? 1 : 0, record.data(), &id) != kStatusOk) break;
    for (WordIndexDesc* d : t->word_indexes) {
      if (d != nullptr) (void)wsidx_verify_row_words(t, d, record.data(), id, nullptr);
    }
  }
}

void read_table(const uint8_t* data, size_t size, bool read_once) {
  VdbTable* t = fuzz::fuzz_open_table("/in.vdb", data, size, read_once);
  if (t == nullptr) return;
  if (t->format == kVdbFormat7 && t->record_length > 0 && t->header != nullptr) {
    std::vector<uint8_t> record(static_cast<size_t>(t->record_length) + 1);
    const size_t bound = fuzz::fuzz_walk_bound(size, t->record_length);
    fuzz::fuzz_scan_records(t, bound, record);
    // An index entry is a key of at least one byte and a row id.
    const size_t entries = fuzz::fuzz_walk_bound(size, 2);
    const int32_t count = t->header[kV7IndexCount];
    for (int32_t n = 1; n <= count && n <= static_cast<int32_t>(kV7MaxIndexes); ++n) {
      walk_and_search(t, n, entries, record);
    }
    read_words(t, bound, record);
    for (int32_t level : {2, 5, 6, 9}) (void)t->ops->vdb_op_verify(t, level);
  }
  fuzz::fuzz_close_table(t);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Through the file's mapping, and through a handle for one operation,
  // which reads with pread.
  for (bool read_once : {false, true}) vorn::read_table(data, size, read_once);
  return 0;
}
