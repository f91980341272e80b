// Old-format slots 5 and 7 (see vdb_old_scan.h).
#include "storage/old/vdb_old_scan.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/heap.h"
#include "storage/core/vdb_map.h"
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

namespace {

// The batch that holds record r, the next the scan reads: records r ..
// before the next record number, within r's extent, at most a read-ahead's
// worth; *records their number. Read into the read-ahead, which then holds
// them; or, with view, seen where the handle's mapping of the file holds
// them (vdb_file_view_mapped: *view points there, and the read-ahead then
// holds nothing), else read into the read-ahead, *view pointing at it.
// kOldScanStatusEnd when r is past the last record.
StatusCode batch_of(VdbTable* t, uint32_t r, uint32_t length, uint32_t* records, const uint8_t** view) {
  const uint32_t next = t->old_fields.next_record;
  if (r >= next) return kOldScanStatusEnd;
  uint32_t count = std::min(kVdbReadAheadSize / length, next - r);
  const uint32_t last = vdb_old_extent_last_slot(t, r);
  if (last < r) return kOldStatusRecordNoExtent;
  count = std::min(count, last - r + 1);
  uint64_t offset = 0;
  StatusCode s = vdb_old_record_position(t, RowId{0, r}, &offset);
  if (s != kStatusOk) return s;
  const uint8_t* bytes = t->read_ahead;
  s = view != nullptr ? vdb_file_view_mapped(t, offset, t->read_ahead, count * length, &bytes)
                      : vdb_file_pread(t, offset, t->read_ahead, count * length);
  if (s != kStatusOk) return s;
  t->read_ahead_first = r;
  t->read_ahead_count = bytes == t->read_ahead ? count : 0;
  *records = count;
  if (view != nullptr) *view = bytes;
  return kStatusOk;
}

}  // namespace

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
  for (;;) {
    const uint32_t r = t->read_ahead_next;
    if (r < t->read_ahead_first || r - t->read_ahead_first >= t->read_ahead_count) {
      uint32_t records = 0;
      const StatusCode s = batch_of(t, r, length, &records, nullptr);
      if (s != kStatusOk) return s;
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

StatusCode vdb_old_count_sequential(VdbTable* t, uint64_t* count) {
  *count = 0;
  const uint32_t length = t->record_length > 0 ? static_cast<uint32_t>(t->record_length) : 0;
  if (length == 0 || length > kVdbReadAheadSize || t->read_ahead == nullptr) return kOldStatusNoBuffer;
  StatusCode s = kStatusOk;
  for (;;) {
    const uint32_t r = t->read_ahead_next;
    const uint8_t* bytes = t->read_ahead;
    uint32_t records = 0;
    const uint64_t mark = vdb_map_mark();
    if (r >= t->read_ahead_first && r - t->read_ahead_first < t->read_ahead_count) {
      // The rest of the batch the read-ahead holds.
      bytes += static_cast<size_t>(r - t->read_ahead_first) * length;
      records = t->read_ahead_count - (r - t->read_ahead_first);
    } else {
      s = batch_of(t, r, length, &records, &bytes);
      if (s != kStatusOk) break;
    }
    // Of each record only its first byte, the deletion mark.
    uint64_t live = 0;
    for (uint32_t i = 0; i < records; ++i) live += bytes[static_cast<size_t>(i) * length] != kDeletedMark ? 1u : 0u;
    // Bytes seen in the mapping of a file shortened meanwhile: the read
    // through the channel would have come back short.
    if (t->read_ahead_count == 0 && !vdb_map_intact(t, mark)) {
      s = kVdbStatusReadShort;
      break;
    }
    *count += live;
    t->read_ahead_next = r + records;
    t->current_record = r + records - 1;
  }
  return s;
}

}  // namespace vorn
