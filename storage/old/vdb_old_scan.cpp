// Old-format slots 5 and 7 (see vdb_old_scan.h).
#include "storage/old/vdb_old_scan.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"

namespace vorn {
namespace {

constexpr uint8_t kDeletedMark = 0xFF;

}  // namespace

StatusCode vdb_old_next_record(VdbTable* t, int32_t index, int32_t restart, uint8_t* record, RowId* out) {
  StatusCode s = kStatusOk;
  if (restart) {
    s = t->ops->vdb_op_index_first(t, index);
    if (s != kStatusOk) return s;
  }
  RowId id{};
  s = t->ops->vdb_op_read_next(t, index, nullptr, 0, 0, &id);
  if (s != kStatusOk) return s;
  s = t->ops->vdb_op_read_record(t, id, record, t->read_length, 1, 0, nullptr, 0);
  if (s != kStatusOk) return s;
  if (out != nullptr) *out = id;
  return kStatusOk;
}

StatusCode vdb_old_read_sequential(VdbTable* t, int32_t restart, uint8_t* record, RowId* out) {
  const uint32_t length = t->record_length > 0 ? static_cast<uint32_t>(t->record_length) : 0;
  if (length == 0 || length > kVdbReadAheadSize) return kOldStatusNoBuffer;
  if (restart) {
    if (t->read_ahead == nullptr) {
      t->read_ahead = static_cast<uint8_t*>(heap_alloc(kVdbReadAheadSize));
      if (t->read_ahead == nullptr) return kOldScanStatusNoMemory;
    }
    t->read_ahead_first = 1;
    t->read_ahead_count = 0;
    t->read_ahead_next = 1;
  }
  if (t->read_ahead == nullptr) return kOldStatusNoBuffer;
  const uint32_t batch = kVdbReadAheadSize / length;
  for (;;) {
    const uint32_t r = t->read_ahead_next;
    if (r < t->read_ahead_first || r - t->read_ahead_first >= t->read_ahead_count) {
      // Refill: records r .. before the next record number, within r's extent.
      const uint32_t next = t->old_fields.next_record;
      if (r >= next) return kOldScanStatusEnd;
      uint32_t count = std::min(batch, next - r);
      const uint32_t last = vdb_old_extent_last_slot(t, r);
      if (last < r) return kOldStatusRecordNoExtent;
      count = std::min(count, last - r + 1);
      uint64_t offset = 0;
      StatusCode s = vdb_old_record_position(t, RowId{0, r}, &offset);
      if (s != kStatusOk) return s;
      s = vdb_file_pread(t, offset, t->read_ahead, count * length);
      if (s != kStatusOk) return s;
      t->read_ahead_first = r;
      t->read_ahead_count = count;
    }
    const uint8_t* at = t->read_ahead + static_cast<size_t>(r - t->read_ahead_first) * length;
    t->read_ahead_next = r + 1;
    t->current_record = r;
    if (at[0] == kDeletedMark) continue;
    std::memcpy(record, at, length);
    if (out != nullptr) *out = RowId{0, r};
    return kStatusOk;
  }
}

}  // namespace vorn
