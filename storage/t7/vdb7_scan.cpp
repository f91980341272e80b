// Physical-order reads of type-7 tables.

#include "storage/t7/vdb7_scan.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_count.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"

namespace vorn {
namespace {

constexpr int32_t kRowIdElement = 20;  // the element of an array given without a count

// The first data page after `after`, by the page headers up to the
// high-water page; 0 when there is none. *status a read failure.
uint32_t next_data_page(VdbTable* t, uint32_t after, StatusCode* status) {
  *status = kStatusOk;
  const uint32_t high = std::min(get_be(t->header + kV7HighWaterPage, 4), get_be(t->header + kV7FilePages, 4));
  for (uint32_t p = std::max(after + 1, kV7FirstDataPage); p < high; ++p) {
    uint8_t head[kV7PageHeaderSize];
    *status = vdb7_read_page_header(t, p, head);
    if (*status != kStatusOk) return 0;
    if (head[kV7PageKind] == kV7KindData) return p;
  }
  return 0;
}

bool deleted(const uint8_t* record) { return record[0] == kV7FreeSlotMark; }

// Makes scan_image hold data page `page` as read now, unless it holds it
// already.
StatusCode page_image(VdbTable* t, uint32_t page) {
  if (t->scan_image != nullptr && t->scan_image_page == page) return kStatusOk;
  if (t->scan_image == nullptr) {
    t->scan_image = static_cast<uint8_t*>(heap_alloc(t->page_size));
    if (t->scan_image == nullptr) return kV7StatusScanMemory;
  }
  t->scan_image_page = 0;
  const StatusCode s = vdb7_read_page(t, page, t->scan_image);
  if (s != kStatusOk) return s;
  t->scan_image_page = page;
  return kStatusOk;
}

// Where data page `page` is read without a copy: scan_image when it holds
// the page as read, else the file's mapping (bytes that other processes'
// writes may change; vdb_map_intact tells afterwards whether they were the
// file's), else scan_image, read now.
StatusCode page_view(VdbTable* t, uint32_t page, const uint8_t** img) {
  if (t->scan_image != nullptr && t->scan_image_page == page) {
    *img = t->scan_image;
    return kStatusOk;
  }
  if (t->scan_image == nullptr) {
    t->scan_image = static_cast<uint8_t*>(heap_alloc(t->page_size));
    if (t->scan_image == nullptr) return kV7StatusScanMemory;
  }
  const uint32_t held = t->scan_image_page;
  t->scan_image_page = 0;
  const StatusCode s = vdb7_view_page(t, page, t->scan_image, img);
  if (s != kStatusOk) return s;
  t->scan_image_page = *img == t->scan_image ? page : held;
  return kStatusOk;
}

// Element i of the caller's array: the RowId's 6 stored bytes, then zeros.
void put_rowid(RowIdArray* rowids, int32_t stride, int32_t i, uint32_t page, int32_t slot) {
  if (rowids == nullptr) return;
  uint8_t* e = rowids->buffer + static_cast<size_t>(i) * static_cast<size_t>(stride);
  std::memset(e, 0, static_cast<size_t>(stride));
  put_be(e, page, 4);
  put_be(e + 4, static_cast<uint32_t>(slot), 2);
}

}  // namespace

StatusCode vdb7_read_batch(VdbTable* t, RowId first, int32_t* count, uint8_t* buffer, int32_t length,
                           RowIdArray* rowids, RowId* last) {
  const int32_t reclen = t->record_length;
  if (reclen <= 0) return kV7StatusRecordLength;
  int32_t want = std::min(*count, length / reclen);
  int32_t stride = kRowIdElement;
  if (rowids != nullptr) {
    if (rowids->width < kRowIdElement) return kV7StatusRowIdArraySmall;
    if (rowids->count > 0) {
      want = std::min<int32_t>(want, rowids->count * (rowids->second > 0 ? rowids->second : 1));
      stride = rowids->width;
    } else {
      want = std::min(want, rowids->width / kRowIdElement);
    }
  }
  StatusCode s = kStatusOk;
  if (first.slot == 1) {
    s = vdb7_load_header(t, 0, 0);
    if (s != kStatusOk) return s;
    t->batch_count = 0;
    t->scan_image_page = 0;
    t->scan_page = next_data_page(t, 0, &s);
    if (s != kStatusOk) return s;
    t->scan_slot = 0;
    if (t->scan_page == 0) {
      *count = 0;
      return kV7StatusNoDataPage;
    }
  } else if (t->batch_count == -1) {
    t->batch_count = 0;
    *count = 0;
    return kV7StatusBatchEnded;
  } else if (first.slot != static_cast<uint32_t>(t->batch_count) + 1) {
    *count = 0;
    return kV7StatusBatchSequence;
  }
  int32_t delivered = 0;
  bool ran_out = t->scan_page == 0;
  if (!ran_out && t->slot_offsets == nullptr) return kV7StatusBufferBad;
  while (!ran_out && delivered < want) {
    const uint32_t page = t->scan_page;
    s = page_image(t, page);
    if (s != kStatusOk) break;
    const uint8_t* img = t->scan_image;
    if (img[kV7PageKind] != kV7KindData) {
      s = kV7StatusBatchNotData;
      break;
    }
    const int32_t used = std::min<int32_t>(get_be(img + kV7PageSlotsUsed, 2), t->slots_per_page);
    int32_t slot = t->scan_slot;
    // Each record's marker decides, whatever the page header says of
    // deleted slots (a damaged free-slot head can hide one).
    for (; slot < used && delivered < want; ++slot) {
      const uint8_t* record = img + t->slot_offsets[slot];
      if (deleted(record)) continue;
      std::memcpy(buffer + static_cast<size_t>(delivered) * reclen, record, static_cast<size_t>(reclen));
      put_rowid(rowids, stride, delivered, page, slot);
      ++delivered;
    }
    t->scan_slot = slot;
    if (last != nullptr && slot > 0) *last = RowId{page, static_cast<uint32_t>(slot - 1)};
    if (slot >= used) {
      t->scan_page = next_data_page(t, page, &s);
      t->scan_slot = 0;
      if (s != kStatusOk) break;
      ran_out = t->scan_page == 0;
    }
  }
  *count = delivered;
  if (s != kStatusOk) return s;
  if (ran_out) {
    t->batch_count = delivered > 0 ? -1 : 0;
    return delivered > 0 ? kStatusOk : kV7StatusBatchEmpty;
  }
  t->batch_count += delivered;
  return kStatusOk;
}

namespace {

// The next live record of the scan's page as already read, when one lies
// before the page's last slot in use: delivered as the batch read of one
// record would deliver it (the scan stays on the page). False, with nothing
// changed, when the batch read must decide (a new page, the page's end).
bool next_on_page(VdbTable* t, uint8_t* record, RowId* out) {
  if (t->batch_count <= 0 || t->scan_page == 0 || t->scan_image_page != t->scan_page || t->slot_offsets == nullptr ||
      t->read_length < t->record_length || t->record_length <= 0)
    return false;
  const uint8_t* img = t->scan_image;
  const int32_t used = std::min<int32_t>(get_be(img + kV7PageSlotsUsed, 2), t->slots_per_page);
  for (int32_t slot = t->scan_slot; slot < used - 1; ++slot) {
    const uint8_t* at = img + t->slot_offsets[slot];
    if (deleted(at)) continue;
    std::memcpy(record, at, static_cast<size_t>(t->record_length));
    if (out != nullptr) *out = RowId{t->scan_page, static_cast<uint32_t>(slot)};
    t->scan_slot = slot + 1;
    ++t->batch_count;
    return true;
  }
  return false;
}

}  // namespace

StatusCode vdb7_read_sequential(VdbTable* t, int32_t restart, uint8_t* record, RowId* out) {
  if (!restart && t->batch_count == -1) return kV7StatusSequentialEnd;
  if (!restart && next_on_page(t, record, out)) return kStatusOk;
  if (restart && t->page_buffer_a == nullptr) {
    if (vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2) != kStatusOk) return kV7StatusScanMemory;
  }
  const RowId sequence{0, restart ? 1u : static_cast<uint32_t>(t->batch_count) + 1};
  int32_t n = 1;
  RowIdArray ids{};
  uint8_t element[kRowIdElement];
  ids.buffer = element;
  ids.width = kRowIdElement;
  ids.count = 1;
  const StatusCode s = vdb7_read_batch(t, sequence, &n, record, t->read_length, &ids, nullptr);
  if (s == kStatusOk && n == 1 && out != nullptr) *out = RowId{get_be(element, 4), get_be(element + 4, 2)};
  return s;
}

// The most live rows the data pages of the file `header` describes can
// hold: its data pages, no more than the pages its walk visits, full.
uint64_t vdb7_rows_held(const VdbTable* t, const uint8_t* header) {
  const uint32_t high = std::min(get_be(header + kV7HighWaterPage, 4), get_be(header + kV7FilePages, 4));
  const uint32_t walked = high > kV7FirstDataPage ? high - kV7FirstDataPage : 0;
  const uint32_t pages = std::min(get_be(header + kV7DataPages, 4), walked);
  return uint64_t{pages} * static_cast<uint32_t>(t->slots_per_page);
}

namespace {

// Counts what the sequential reads would still deliver from the scan's
// position on (see vdb7_sequential_count).
StatusCode count_rest(VdbTable* t, uint64_t* count) {
  uint64_t n = 0;
  // Whether the last record counted so far is the last slot in use of the
  // last data page: the read that delivers it then ends the scan itself.
  bool ends_scan = false;
  StatusCode s = kStatusOk;
  // Each page is read where it lies, and of each slot only its mark.
  while (t->scan_page != 0) {
    const uint32_t page = t->scan_page;
    const uint64_t mark = vdb_map_mark();
    const uint8_t* img = nullptr;
    s = page_view(t, page, &img);
    if (s != kStatusOk) break;
    if (img[kV7PageKind] != kV7KindData) {
      s = kV7StatusBatchNotData;
      break;
    }
    const int32_t used = std::min<int32_t>(get_be(img + kV7PageSlotsUsed, 2), t->slots_per_page);
    int32_t last = -1;
    for (int32_t slot = t->scan_slot; slot < used; ++slot) {
      if (deleted(img + t->slot_offsets[slot])) continue;
      ++n;
      last = slot;
    }
    if (img != t->scan_image && !vdb_map_intact(t, mark)) {
      s = kVdbStatusReadShort;
      break;
    }
    t->scan_slot = std::max(t->scan_slot, used);
    const uint32_t next = next_data_page(t, page, &s);
    if (s != kStatusOk) break;
    if (last >= 0) ends_scan = last == used - 1 && next == 0;
    t->scan_page = next;
    t->scan_slot = 0;
  }
  *count = n;
  if (s != kStatusOk) return s;
  t->batch_count = n > 0 && ends_scan ? -1 : 0;
  return n > 0 && ends_scan ? kV7StatusSequentialEnd : kV7StatusBatchEmpty;
}

// One look of a whole count (vdb_count.h) with the file's header in the
// handle: the header's row count when `seen` says it is exact of that
// header and the data pages can hold that many, else a walk of every page
// from the first. *rows the rows counted; *proof set when a walk found the
// header's count.
StatusCode count_look(VdbTable* t, const VdbCountSeen& seen, uint64_t* rows, std::optional<VdbCountProof>* proof) {
  const uint32_t header_rows = get_be(t->header + kV7RowCount, 4);
  const uint64_t print = vdb7_header_fingerprint(t->header);
  if (seen.state == VdbCountState::kExact && seen.rows == header_rows && header_rows >= 1 &&
      seen.fingerprint == print && header_rows <= vdb7_rows_held(t, t->header)) {
    t->scan_page = 0;
    t->scan_slot = 0;
    t->batch_count = -1;
    *rows = header_rows;
    return kV7StatusSequentialEnd;
  }
  StatusCode s = kStatusOk;
  t->scan_image_page = 0;  // read before the look: each page is read again
  t->scan_page = next_data_page(t, 0, &s);
  t->scan_slot = 0;
  if (s != kStatusOk) return s;
  s = count_rest(t, rows);
  if (seen.state != VdbCountState::kNoSide && (s == kV7StatusSequentialEnd || s == kV7StatusBatchEmpty) &&
      *rows == header_rows) {
    *proof = VdbCountProof{header_rows, print};
  }
  return s;
}

// The count of the whole table whose first record the scan has delivered:
// *count becomes the rows after it. Looks (vdb_count.h) until one met no
// writer; a header kept in memory is the only one, and is walked once.
StatusCode count_whole(VdbTable* t, uint64_t* count) {
  VdbCountLook look;
  look.t = t;
  look.unshared = t->header_in_memory != 0;
  for (;;) {
    if (!vdb_count_look_begin(&look)) continue;
    uint64_t rows = 0;
    std::optional<VdbCountProof> proof;
    // The walk's bounds are the file's header (the copy may be older).
    StatusCode s = vdb7_reload_header(t);
    if (s == kStatusOk) s = count_look(t, vdb_count_look_seen(&look), &rows, &proof);
    if (vdb_count_look_end(&look, proof ? &*proof : nullptr)) {
      *count = rows > 0 ? rows - 1 : 0;
      return s;
    }
  }
}

}  // namespace

StatusCode vdb7_sequential_count(VdbTable* t, uint64_t* count) {
  *count = 0;
  if (t->batch_count == -1) return kV7StatusSequentialEnd;
  if (t->record_length <= 0 || t->read_length < t->record_length) return kVdbStatusNotSupported;
  if (t->scan_page != 0 && t->slot_offsets == nullptr) return kV7StatusBufferBad;
  // One record delivered since the start: the rest of the whole table.
  if (t->batch_count == 1 && t->scan_page != 0 && !t->scratch) return count_whole(t, count);
  return count_rest(t, count);
}

StatusCode vdb7_scan_step(VdbTable* t, RowId* out) {
  StatusCode s = kStatusOk;
  if (t->scan_page == 0) {
    heap_free(t->scan_image);
    t->scan_image_page = 0;
    t->scan_image = static_cast<uint8_t*>(heap_alloc(t->page_size));
    if (t->scan_image == nullptr) return kV7StatusScanMemory;
    t->scan_page = kV7FirstDataPage - 1;
    t->scan_slot = 0;
    t->scan_slots = 0;
  }
  for (;;) {
    while (t->scan_slot >= t->scan_slots) {
      const uint32_t page = next_data_page(t, t->scan_page, &s);
      if (s != kStatusOk) return s;
      if (page == 0) return kV7StatusNoDataPage;
      t->scan_image_page = 0;
      s = vdb7_read_page(t, page, t->scan_image);
      if (s != kStatusOk) return s;
      if (t->scan_image[kV7PageKind] != kV7KindData) return kV7StatusStepNotData;
      t->scan_image_page = page;
      t->scan_page = page;
      t->scan_slot = 0;
      t->scan_slots = std::min<int32_t>(get_be(t->scan_image + kV7PageSlotsUsed, 2), t->slots_per_page);
    }
    const int32_t slot = t->scan_slot++;
    if (t->slot_offsets == nullptr) return kV7StatusBufferBad;
    if (deleted(t->scan_image + t->slot_offsets[slot])) continue;
    if (out != nullptr) *out = RowId{t->scan_page, static_cast<uint32_t>(slot)};
    return kStatusOk;
  }
}

}  // namespace vorn
