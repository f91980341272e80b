// Fuzz target: old-format table files (versions 2 to 6). The input is a table
// file: it is opened read-only, every record is read in physical order, by
// record number and in placed batches (as the conversion reads them), every
// index is walked in both directions with each entry's record read, each
// index is searched for keys taken from the input (the read by a unique
// key), and the file is verified at the deepest level.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/old/vdb_old_tree.h"

namespace vorn {
namespace {

void read_by_number(VdbTable* t, size_t bound, std::vector<uint8_t>& record) {
  const uint32_t last = t->old_fields.next_record;
  for (uint32_t r = 1; r <= last && r < bound; ++r) {
    (void)t->ops->vdb_op_read_record(t, RowId{0, r}, record.data(), t->record_length, 1, 0, nullptr, 0);
  }
}

// Batches of up to 3 groups of 2 records, 5 bytes apart, from record 1 to
// the end the header gives.
void read_placed(VdbTable* t, size_t bound) {
  const size_t stride = 2 * size_t{static_cast<uint16_t>(t->record_length)} + 5;
  std::vector<uint8_t> groups(3 * stride);
  const VdbOldPlacement into{groups.data(), 2, stride, 3};
  uint32_t position = 1;
  for (size_t batch = 0; batch < bound; ++batch) {
    int32_t count = 6;
    RowId last{};
    if (vdb_old_read_batch_placed(t, RowId{0, position}, &count, into, &last) != kStatusOk || count <= 0) return;
    position += static_cast<uint32_t>(count);
  }
}

void walk_indexes(VdbTable* t, size_t bound, std::vector<uint8_t>& record) {
  const int32_t count = t->old_header[kOldIndexCount];
  for (int32_t n = 1; n <= count; ++n) {
    for (int32_t index : {n, -n}) {
      RowId id{};
      size_t step = 0;
      while (step < bound && t->ops->vdb_op_next_record(t, index, step == 0 ? 1 : 0, record.data(), &id) == kStatusOk) {
        ++step;
      }
      if (step == bound) __builtin_trap();  // more entries than the index blocks hold
    }
  }
}

// Up to 64 keys of each index, cut from the input, read by key.
void read_by_key(VdbTable* t, const uint8_t* data, size_t size, std::vector<uint8_t>& record) {
  const int32_t count = t->old_header[kOldIndexCount];
  for (int32_t n = 1; n <= count; ++n) {
    OldTree x;
    if (vdb_old_select_index(t, n) != kStatusOk || old_tree_of(t, &x) != kStatusOk || x.K == 0) continue;
    for (size_t at = 0, keys = 0; at + x.K <= size && keys < 64; at += x.K, ++keys) {
      RowId id{};
      (void)vdb_old_read_by_key(t, n, data + at, static_cast<int32_t>(x.K), record.data(), &id);
    }
  }
}

void read_table(const uint8_t* data, size_t size) {
  VdbTable* t = fuzz::fuzz_open_table("/in.vdb", data, size);
  if (t == nullptr) return;
  if (t->format == kVdbFormatOld && t->record_length > 0) {
    std::vector<uint8_t> record(static_cast<size_t>(t->record_length) + 1);
    const size_t bound = fuzz::fuzz_walk_bound(size, t->record_length);
    fuzz::fuzz_scan_records(t, bound, record);
    read_by_number(t, bound, record);
    read_placed(t, bound);
    // An index entry is a key of at least one byte and a record number.
    walk_indexes(t, fuzz::fuzz_walk_bound(size, 2), record);
    read_by_key(t, data, size, record);
    (void)t->ops->vdb_op_verify(t, 6);
  }
  fuzz::fuzz_close_table(t);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_table(data, size);
  return 0;
}
