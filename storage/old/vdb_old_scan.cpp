// Old-format slots 5 and 7 (see vdb_old_scan.h).
#include "storage/old/vdb_old_scan.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "runtime/base/heap.h"
#include "storage/core/vdb_count.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_header.h"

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
    t->batch_count = 0;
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
    if (t->batch_count < 2) ++t->batch_count;
    std::memcpy(record, at, length);
    if (out != nullptr) *out = RowId{0, r};
    return kStatusOk;
  }
}

namespace {

// Counts what the sequential reads would still deliver from the scan's
// position on (see vdb_old_count_sequential).
StatusCode count_rest(VdbTable* t, uint32_t length, uint64_t* count) {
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

// One look of a whole count (vdb_count.h) with the file's header in the
// handle: the header's live-record count when `seen` says it is exact of
// that header and the records in use can be that many, else a walk of
// every record from the first. *rows the rows counted; *proof set when a
// walk found the header's count.
StatusCode count_look(VdbTable* t, uint32_t length, const VdbCountSeen& seen, uint64_t* rows,
                      std::optional<VdbCountProof>* proof) {
  const uint32_t n = static_cast<uint32_t>(t->header_length);
  const uint64_t print = vdb_undo_fingerprint(t->old_header, n);
  const VdbOldHeader& h = t->old_fields;
  if (seen.state == VdbCountState::kExact && seen.rows == h.live_records && h.live_records >= 1 &&
      seen.fingerprint == print && h.live_records < h.next_record) {
    // The scan left where its reads would leave it.
    t->read_ahead_next = std::max<uint32_t>(h.next_record, 1);
    t->read_ahead_count = 0;
    t->current_record = t->read_ahead_next - 1;
    *rows = h.live_records;
    return kOldScanStatusEnd;
  }
  t->read_ahead_next = 1;
  t->read_ahead_count = 0;
  const StatusCode s = count_rest(t, length, rows);
  if (seen.state != VdbCountState::kNoSide && s == kOldScanStatusEnd && *rows == h.live_records) {
    *proof = VdbCountProof{h.live_records, print};
  }
  return s;
}

// The count of the whole table whose first record the scan has delivered:
// *count becomes the records after it. Looks (vdb_count.h) until one met
// no writer; a table kept flat in memory is walked once.
StatusCode count_whole(VdbTable* t, uint32_t length, uint64_t* count) {
  if (t->state == kVdbStateFlatInMemory || t->header_length <= 0 ||
      static_cast<uint32_t>(t->header_length) > kOld6HeaderLength) {
    t->read_ahead_next = 1;
    t->read_ahead_count = 0;
    uint64_t walked = 0;
    const StatusCode s = count_rest(t, length, &walked);
    *count = walked > 0 ? walked - 1 : 0;
    return s;
  }
  VdbCountLook look;
  look.t = t;
  for (;;) {
    if (!vdb_count_look_begin(&look)) continue;
    uint64_t rows = 0;
    std::optional<VdbCountProof> proof;
    // The walk's bounds are the file's header (a reader's copy may be older).
    StatusCode s = vdb_old_reload_header(t);
    if (s == kStatusOk) s = count_look(t, length, vdb_count_look_seen(&look), &rows, &proof);
    if (vdb_count_look_end(&look, proof ? &*proof : nullptr)) {
      *count = rows > 0 ? rows - 1 : 0;
      return s;
    }
  }
}

}  // namespace

StatusCode vdb_old_count_sequential(VdbTable* t, uint64_t* count) {
  *count = 0;
  const uint32_t length = t->record_length > 0 ? static_cast<uint32_t>(t->record_length) : 0;
  if (length == 0 || length > kVdbReadAheadSize || t->read_ahead == nullptr) return kOldStatusNoBuffer;
  // One record delivered since the start: the rest of the whole table.
  if (t->batch_count == 1 && !t->scratch) {
    t->batch_count = 2;
    return count_whole(t, length, count);
  }
  return count_rest(t, length, count);
}

}  // namespace vorn
