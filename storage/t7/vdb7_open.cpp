// Type-7 open, header loads, opener count, partition map and growth (see
// vdb7_open.h).
//
// The partition bookkeeping follows the old formats' open step for step
// (storage/old/vdb_old_io.cpp); here the bitmap and the opener count live in
// the header buffer, so the steps are the header module's own
// (vdb7_set_partition, vdb7_clear_owner, vdb7_claim_exclusive), and a
// partition number becomes a process id through vdb_old_partition_pid, which
// both formats share.
#include "storage/core/vdb_batch.h"
#include "storage/t7/vdb7_open.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_openers.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/schema/vdb_default.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {
namespace {

constexpr uint32_t kOpenPageSize = 8192;  // the header buffer's size until the header names the page size
constexpr uint32_t kRowIdBytes = kV7RowIdWidth;
constexpr uint64_t kPageLimit = 0xFFFFFFFFull;

// The columns of the stored schema; a file without one answers with a
// schema-module status and opens without columns.
StatusCode load_stored_columns(VdbTable* t) { return vdb7_columns_load(t, 0); }

uint32_t u32(const VdbTable* t, uint32_t at);

// The stored default record, when the header names its page.
StatusCode load_stored_default(VdbTable* t) {
  if (u32(t, kV7DefaultPage) == 0) return kStatusOk;
  return vdb7_default_record(t, nullptr, 0, nullptr, 0);
}

const Vdb7OpenParts* g_parts = nullptr;

const Vdb7OpenParts& parts() {
  static const Vdb7OpenParts kNone{};
  return g_parts != nullptr ? *g_parts : kNone;
}

uint32_t u32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }

// A writing handle opens its word indexes at once (every change keeps them);
// a reading one when it first searches them.
StatusCode open_word_indexes(VdbTable* t) { return t->mode == 'R' ? kStatusOk : wsidx_open_all(t); }

// The failure path of the open before the handle counts as open.
StatusCode open_failed(VdbTable* t, StatusCode s) {
  t->partition_registered = 0;
  vdb7_unlock_header(t);
  vdb7_release_buffers(t);
  return s;
}

}  // namespace

void vdb7_release_buffers(VdbTable* t) {
  vdb_batch_drop(t);
  vdb_map_drop(t);
  vdb_undo_drop(t);
  vdb_table_row_scratch_free(t);
  vdb7_buffer_release(t, &t->header, kVdb7PoolHeader);
  vdb7_buffer_release(t, &t->page_buffer_a, kVdb7PoolPage2);
  vdb7_buffer_release(t, &t->page_buffer_b, kVdb7PoolPage1);
  heap_free(t->slot_offsets);
  t->slot_offsets = nullptr;
  vdb7_cursor_free(t);
}

StatusCode vdb7_partition_leave(VdbTable* t) {
  if ((t->mode != 'W' && t->mode != 'X') || t->scratch || !t->partition_registered) return kStatusOk;
  StatusCode s = vdb7_load_header(t, 1, 1);
  if (s != kStatusOk) return s;
  vdb7_set_partition(t, false);
  if (t->mode == 'X' && vdb7_owner_partition(t) == static_cast<uint32_t>(t->partition)) vdb7_clear_owner(t, 0);
  s = vdb7_write_header(t, true);
  if (s == kStatusOk) vdb_opener_unmark(t);
  vdb7_end_update(t, s);
  return s;
}

namespace {

// Header steps 2 to 11b of the open: lock, read, check, upgrade, geometry and
// the partition bookkeeping. On failure nothing is left locked.
StatusCode open_header(VdbTable* t, Vdb7Header* h) {
  StatusCode s = kStatusOk;
  if (t->mode != 'R') {
    s = vdb7_lock_header(t);
    if (s != kStatusOk) return s;
  }
  if (!t->header_in_memory) {
    s = vdb7_read_header(t, true);
    if (s != kStatusOk) return s;
  }
  if (t->scratch) t->header_in_memory = 0;
  s = vdb7_header_decode(t->header, kV7HeaderFullSize, h);
  if (s != kStatusOk) return s;
  if (h->record_length > INT16_MAX) return kV7StatusRecordLength;  // the handle keeps it as int16
  // The page size first: the upgrade's write checks the buffer against it.
  t->page_size = vdb7_page_size(*h);
  s = vdb7_header_attach(t);
  if (s == kStatusOk) s = vdb7_upgrade_header(t, true);
  if (s != kStatusOk) return s;
  t->header_short_size = kV7HeaderShortSize;
  t->rowid_width = kRowIdBytes;
  t->file_rowid_width = kRowIdBytes;
  t->block_ref_width = 4;
  t->record_length = static_cast<int16_t>(h->record_length);
  t->read_length = t->record_length;
  t->index_unit = 1;
  t->slots_per_page = static_cast<uint16_t>(vdb7_slots_per_page(t->page_size, h->record_length));

  if (t->mode == 'R' || t->scratch) return kStatusOk;
  const uint32_t me = static_cast<uint32_t>(t->partition);
  if (t->mode == 'U' || vdb7_owner_partition(t) == me) {
    vdb7_clear_owner(t, 0);
    put_be(t->header + kV7OpenerCount, 0, 2);
  }
  int32_t pid = 0;
  const uint32_t owner = vdb7_owner_partition(t);
  if (owner != 0 && vdb_old_partition_pid(owner, &pid)) {
    // An owner that no live handle marks the file for was killed before
    // its close: what it and the openers left is nobody's.
    if (!vdb_openers_gone(t)) {
      t->blocking_pid = pid;
      return kV7StatusOwnerPresent;
    }
    vdb7_clear_owner(t, 0);
    put_be(t->header + kV7OpenerCount, 0, 2);
  }
  vdb7_set_partition(t, false);
  if (t->mode == 'U') {
    std::memset(t->header + kV7PartitionBitmap, 0, kV7BitmapSize);
    t->mode = 'X';
  }
  // Openers counted that no live handle marks the file for were killed
  // before their close: an exclusive open counts again from none.
  if (t->mode == 'X' && vdb7_opener_count(t) != 0 && vdb_openers_gone(t)) {
    vdb7_clear_owner(t, 0);
    put_be(t->header + kV7OpenerCount, 0, 2);
  }
  if (t->mode == 'W') {
    vdb7_set_partition(t, true);
  } else if (t->mode == 'X' && !vdb7_claim_exclusive(t)) {
    return kV7StatusOthersOpen;
  }
  if (t->partition_registered) s = vdb_opener_mark(t);
  if (s == kStatusOk) s = vdb7_write_header(t, true);
  if (s != kStatusOk) {
    vdb_opener_unmark(t);
    return s;
  }
  return vdb7_unlock_header(t);
}

// The slot table and the row-id bytes.
StatusCode build_slots(VdbTable* t) {
  const StatusCode s = vdb7_slot_table(t);
  if (s != kStatusOk) return s;
  void* ids = heap_realloc(t->rowid_bytes, kRowIdBytes);
  if (ids == nullptr) return kV7StatusRowIdMemory;
  t->rowid_bytes = static_cast<uint8_t*>(ids);
  std::memset(t->rowid_bytes, 0, kRowIdBytes);
  return kStatusOk;
}

// Steps 13 to 16, once the header is settled: columns, BLOB columns, key
// lists, word indexes and the default record.
StatusCode open_structures(VdbTable* t, const Vdb7Header& h) {
  const Vdb7OpenParts& p = parts();
  StatusCode s = (p.load_columns != nullptr ? p.load_columns : load_stored_columns)(t);
  if (status_module(s) == kV7SchemaModule) return kStatusOk;  // no stored schema: open without columns
  if (s != kStatusOk) return s;
  t->blob_column_count = h.blob_column_count;
  if (t->blob_columns == nullptr && h.blob_column_count != 0) {
    for (uint32_t i = 1; i < h.blob_column_count; ++i) {
      if (h.blob_columns[i] <= h.blob_columns[i - 1]) return kV7StatusBlobOrder;
    }
    s = (p.blob_columns != nullptr ? p.blob_columns : blob_columns_build)(t, h.blob_columns.data(),
                                                                          h.blob_column_count);
    if (s != kStatusOk) return s;
  }
  s = p.key_lists != nullptr ? p.key_lists(t) : kStatusOk;  // keys are built from the descriptors as needed
  if (s == kStatusOk) s = (p.word_indexes != nullptr ? p.word_indexes : open_word_indexes)(t);
  if (s == kStatusOk) s = (p.default_record != nullptr ? p.default_record : load_stored_default)(t);
  return s;
}

}  // namespace

const Vdb7OpenParts* vdb7_set_open_parts(const Vdb7OpenParts* p) {
  const Vdb7OpenParts* old = g_parts;
  g_parts = p;
  return old;
}

// ---- Header loads ------------------------------------------------------------------------

StatusCode vdb7_load_header(VdbTable* t, int32_t lock, int32_t full) {
  // A batch holds the header lock: the handle's header is the file's, as
  // the batch's writes leave it.
  if (t->header_in_memory || (t->batch != nullptr && !full)) return kStatusOk;
  StatusCode s = vdb7_header_attach(t);
  if (s != kStatusOk) return s;
  if ((t->state & kVdbStateOpen) == 0) return kV7StatusNotOpen;
  if (!lock) {
    s = vdb_batch_settle_for_reader(t);
    if (s != kStatusOk) return s;
  }
  bool took = false;
  if (lock) {
    if (t->mode == 'R') return kV7StatusLockReadOnly;
    took = !t->header_locked;
    s = vdb7_lock_header(t);
    if (s != kStatusOk) return s;
  }
  bool whole = full != 0;
  s = vdb7_read_header(t, whole);
  // An older layout is upgraded whole, bitmap included.
  if (s == kStatusOk && !whole && t->header[kV7SubVersion] < kV7SubVersionNew) {
    whole = true;
    s = vdb7_read_header(t, true);
  }
  if (s == kStatusOk) {
    Vdb7Header h;
    s = vdb7_header_decode(t->header, whole ? kV7HeaderFullSize : kV7HeaderShortSize, &h);
    if (s == kStatusOk && vdb7_page_size(h) != t->page_size) s = kV7StatusBufferBad;
  }
  if (s == kStatusOk) s = vdb7_upgrade_header(t, full != 0);
  if (s != kStatusOk && took) vdb7_unlock_header(t);
  return s;
}

bool vdb7_header_settled(const VdbTable* t, const VdbHeaderMark& m) {
  return vdb_header_copy_settled(t, m) && t->header != nullptr && !t->header_in_memory;
}

bool vdb7_header_same_in_mapping(VdbTable* t, VdbHeaderMark* taken) {
  // Nothing changes the file's header but a holder of the header lock (a
  // scratch table, which takes no locks, is never settled): while no
  // process has taken the lock since the copy was found the same, it is.
  const VdbHeaderMark before = vdb_header_mark(t);
  if (taken != nullptr) *taken = before;
  if (vdb7_header_settled(t, before)) return true;
  const uint8_t* at = nullptr;
  if (t->header == nullptr || !vdb_map_span(t, 0, kV7HeaderShortSize, &at)) return false;
  const uint64_t mark = vdb_map_mark();
  const bool same = std::memcmp(at, t->header, kV7HeaderShortSize) == 0;
  if (!vdb_map_intact(t, mark)) return false;
  if (same) vdb_header_settle(t, before);
  return same;
}

StatusCode vdb7_reload_header(VdbTable* t, VdbHeaderMark* settled) {
  if (settled != nullptr) *settled = VdbHeaderMark{};
  if (!t->header_in_memory && (t->state & kVdbStateOpen) != 0 && t->header != nullptr) {
    const StatusCode s = vdb_batch_settle_for_reader(t);
    if (s != kStatusOk) return s;
  }
  VdbHeaderMark mark;
  if (!t->header_in_memory && (t->state & kVdbStateOpen) != 0 && t->header != nullptr &&
      t->header[kV7SubVersion] >= kV7SubVersionNew && vdb7_header_same_in_mapping(t, &mark)) {
    if (settled != nullptr) *settled = mark;
    return kStatusOk;
  }
  return vdb7_load_header(t, 0, 0);
}

StatusCode vdb7_need_header(VdbTable* t, int32_t lock, int32_t full) {
  if (t->header != nullptr) return kStatusOk;
  return vdb7_load_header(t, lock, full);
}

StatusCode vdb7_ensure_header(VdbTable* t) {
  bool attached = false;
  if (t->header == nullptr) {
    StatusCode s = vdb7_header_attach(t);
    if (s != kStatusOk) return s;
    attached = true;
    if (!t->header_in_memory) {
      s = vdb7_read_header(t, true);
      if (s != kStatusOk) {
        vdb7_buffer_release(t, &t->header, kVdb7PoolHeader);
        return s;
      }
    }
  }
  if (t->work_record == nullptr) {
    const size_t n = std::max<size_t>(static_cast<uint16_t>(t->record_length), 1);
    t->work_record = static_cast<uint8_t*>(heap_alloc(n));
    if (t->work_record == nullptr) {
      if (attached) vdb7_buffer_release(t, &t->header, kVdb7PoolHeader);
      return kV7StatusWorkMemory;
    }
    std::memset(t->work_record, 0, n);
  }
  return kStatusOk;
}

StatusCode vdb7_slot_table(VdbTable* t) {
  const uint32_t n = t->slots_per_page;
  auto* offsets = static_cast<uint16_t*>(heap_alloc((n + 1) * sizeof(uint16_t)));
  if (offsets == nullptr) return kV7StatusSlotMemory;
  for (uint32_t i = 0; i < n; ++i) {
    offsets[i] = static_cast<uint16_t>(kV7PageHeaderSize + i * static_cast<uint32_t>(t->record_length));
  }
  offsets[n] = 0;
  heap_free(t->slot_offsets);
  t->slot_offsets = offsets;
  return kStatusOk;
}

StatusCode vdb_ensure_header(VdbTable* t) {
  return t != nullptr && t->format == kVdbFormat7 ? vdb7_ensure_header(t) : kStatusOk;
}

StatusCode vdb7_header_buffer_init(VdbTable* t) {
  StatusCode s = vdb7_header_attach(t);
  if (s != kStatusOk) return s;
  vdb7_set_ops(t);
  std::memset(t->header, 0, std::max<uint32_t>(t->page_size, kV7HeaderFullSize));
  return kStatusOk;
}

// ---- Open -------------------------------------------------------------------------------------

StatusCode vdb7_open(VdbTable* t) {
  heap_free(t->old_header);
  t->old_header = nullptr;
  t->page_size = kOpenPageSize;
  StatusCode s = vdb7_header_attach(t);
  if (s != kStatusOk) return open_failed(t, s);
  vdb7_set_ops(t);
  t->header_full_size = kV7HeaderFullSize;
  t->page_header_size = kV7PageHeaderSize;
  Vdb7Header h;
  s = open_header(t, &h);
  if (s != kStatusOk) return open_failed(t, s);

  const Vdb7SpecialColumns c = vdb7_special_columns(h);
  t->list_column = c.list;
  t->list_count = c.list_count;
  t->ms_stamp_column = c.millis;
  t->stamp_column = c.mod_time;
  t->exclusion_column = c.exclusion;
  t->special_column_flags = c.flags;
  t->state = kVdbStateOpen;
  t->header_flags = h.header_flags;
  blob_slots_init(t);
  // The slot table and the page buffers serve the rows whatever the stored
  // schema holds, so they come before it.
  s = build_slots(t);
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2);
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  if (s == kStatusOk) s = open_structures(t, h);
  if (s != kStatusOk) {
    vdb7_partition_leave(t);
    t->state = kVdbStateFresh;
    return open_failed(t, s);
  }
  return kStatusOk;
}

// ---- Opener count and partition map ----------------------------------------------------

StatusCode vdb7_open_count(VdbTable* t, int32_t* count, int32_t new_count) {
  if (new_count < 0) {
    StatusCode s = vdb7_load_header(t, 0, 0);
    if (s != kStatusOk) return s;
    *count = vdb7_opener_count(t);
    vdb7_end_update(t, kStatusOk);
    return kStatusOk;
  }
  StatusCode s = vdb7_load_header(t, 1, 1);
  if (s != kStatusOk) return s;
  *count = vdb7_opener_count(t);
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(new_count), 0xFFFF);
  if (n == 0 && t->partition_registered) n = 1;
  put_be(t->header + kV7OpenerCount, n, 2);
  if (n == 0) vdb7_clear_owner(t, 0);
  s = vdb7_write_header(t, true);
  vdb7_end_update(t, s);
  return s;
}

StatusCode vdb7_partition_map(VdbTable* t, uint8_t* buffer, int32_t length) {
  StatusCode s = vdb7_load_header(t, 0, 1);
  if (s != kStatusOk) return s;
  if (t->header == nullptr) return kV7StatusBufferBad;
  vdb7_bitmap_copy(t->header + kV7PartitionBitmap, buffer, length > 0 ? static_cast<size_t>(length) : 0);
  return kStatusOk;
}

// ---- Growth --------------------------------------------------------------------------------------

StatusCode vdb7_index_estimate(VdbTable* t, uint32_t rows, uint32_t fill, uint64_t* pages) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t n = t->header[kV7IndexCount];
  if (n > kV7MaxIndexes) return kV7StatusIndexCount;
  for (uint32_t i = 0; i < n; ++i) {
    if (t->header[kV7IndexDescs + i * kV7IndexDescSize + kV7DescKeyLength] > kV7KeyLengthMax) {
      return kV7StatusKeyLength;
    }
  }
  const uint64_t b = fill >= 1 && fill <= 100 ? fill : 100;
  const uint32_t s = t->page_size;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* d = t->header + kV7IndexDescs + i * kV7IndexDescSize;
    const uint32_t key = d[kV7DescKeyLength];
    if (key == 0) continue;  // a free slot
    const uint32_t leaf = (s - kV7LeafOverhead) / (key + kV7LeafEntryExtra);
    const uint32_t node = (s - kV7NodeOverhead) / (key + kV7NodeChildWidth);
    put_be(d + kV7DescNodeCapacity, node, 2);
    put_be(d + kV7DescLeafCapacity, leaf, 2);
    uint64_t j = uint64_t{rows} * 100 / (b * leaf) + 1;
    total += j;
    while (j > 1) {
      j = j / (node + 1) + 1;
      total += 2 * j;
    }
  }
  *pages = total;
  return kStatusOk;
}

StatusCode vdb7_extend_rows(VdbTable* t, uint32_t rows, int32_t) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t current = u32(t, kV7CreatedRows);
  if (rows < current) return kV7StatusRowCapacity;
  const uint32_t per_page = vdb7_slots_per_page(t->page_size, static_cast<uint16_t>(t->record_length));
  if (per_page == 0) return kV7StatusRecordLength;
  std::array<uint8_t, kV7HeaderFullSize> before;
  std::memcpy(before.data(), t->header, before.size());
  auto fail = [&](StatusCode s) {
    std::memcpy(t->header, before.data(), before.size());
    return s;
  };
  const uint32_t fill = t->header[kV7Packing];
  uint64_t wanted = 0;
  uint64_t held = 0;
  StatusCode s = vdb7_index_estimate(t, rows, fill, &wanted);
  if (s == kStatusOk) s = vdb7_index_estimate(t, current, fill, &held);
  if (s != kStatusOk) return fail(s);
  const int64_t f = static_cast<int64_t>(wanted) - static_cast<int64_t>(held) + rows / per_page - current / per_page;
  if (f > 0) {
    const uint32_t pages = u32(t, kV7FilePages);
    if (static_cast<uint64_t>(f) > kPageLimit - pages) return fail(kV7StatusPageCount);
    uint32_t added = static_cast<uint32_t>(f);
    s = vdb7_add_pages(t->channel, uint64_t{pages} * t->page_size, &added, t->page_size, t->scratch != 0);
    if (s != kStatusOk) return fail(s);
    put_be(t->header + kV7FilePages, pages + added, 4);
  }
  put_be(t->header + kV7CreatedRows, rows, 4);
  s = vdb7_write_header(t, true);
  return s == kStatusOk ? s : fail(s);
}

StatusCode vdb7_trim(VdbTable* t) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t used = u32(t, kV7HighWaterPage);
  const uint32_t pages = u32(t, kV7FilePages);
  if (used < kV7FirstDataPage || used > pages) return kV7StatusPageCount;
  put_be(t->header + kV7FilePages, used, 4);
  StatusCode s = vdb7_write_header(t, true);
  if (s != kStatusOk) {
    put_be(t->header + kV7FilePages, pages, 4);
    return s;
  }
  return chan_truncate(t->channel, uint64_t{used} * t->page_size) == 1 ? kStatusOk : kV7StatusTruncate;
}

namespace {

// Slot 12 between its hooks.
StatusCode grow_rows(VdbTable* t, uint32_t rows, int32_t mode) {
  if (mode < kVdbGrowInPlace || mode > kVdbGrowTrim) return kVdbStatusBadGrowMode;
  if (t->channel == nullptr) return kV7StatusNotOpen;
  bool took_table = false;
  StatusCode s = vdb_file_lock_take(t, &took_table);
  if (s != kStatusOk) return s;
  s = vdb7_load_header(t, 1, 1);
  if (s == kStatusOk) s = mode == kVdbGrowTrim ? vdb7_trim(t) : vdb7_extend_rows(t, rows, mode);
  vdb7_end_update(t, s);
  vdb_file_lock_drop(t, took_table);
  return s;
}

}  // namespace

StatusCode vdb7_grow_rows(VdbTable* t, uint32_t rows, int32_t mode) {
  return vdb_notify_grow(t, rows, mode, grow_rows);
}

StatusCode vdb7_grow_rows_ex(VdbTable* t, uint32_t rows, int32_t mode, int32_t notify_start) {
  return vdb_notify_grow_twin(t, rows, mode, notify_start, grow_rows);
}

StatusCode vdb7_set_autoextend(VdbTable* t, int32_t percentage, int32_t mode) {
  if (percentage < 0 || static_cast<uint32_t>(percentage) > kV7AutoExtendPercentMax) return kV7StatusAutoPercent;
  if (mode < 0 || mode > kV7AutoExtendModeMax) return kV7StatusAutoMode;
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  const uint8_t before = t->header[kV7AutoExtend];
  t->header[kV7AutoExtend] = static_cast<uint8_t>(percentage / 5 | mode << kV7AutoExtendModeShift);
  s = vdb7_write_header(t, false);
  if (s != kStatusOk) t->header[kV7AutoExtend] = before;
  vdb7_end_update(t, s);
  return s;
}

}  // namespace vorn
