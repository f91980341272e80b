// BLOB storage of type-7 tables: slot pages, chains and the column list.

#include "storage/t7/vdb7_blob.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/codec/crc32c.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"

namespace vorn {
namespace {

uint32_t hdr32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }
uint32_t class_head(const VdbTable* t, uint32_t cls) { return hdr32(t, kV7BlobFreeHeads + 4 * cls); }
void set_class_head(VdbTable* t, uint32_t cls, uint32_t page) {
  put_be(t->header + kV7BlobFreeHeads + 4 * cls, page, 4);
}
uint32_t pages_used(const VdbTable* t) { return hdr32(t, kV7HighWaterPage); }
uint32_t chain_payload(const VdbTable* t) { return t->page_size - kBlobChainHeaderSize; }

uint32_t u16at(const uint8_t* b, uint32_t at) { return get_be(b + at, 2); }
uint32_t u32at(const uint8_t* b, uint32_t at) { return get_be(b + at, 4); }

// A page buffer of the table's page size, freed when it goes out of scope.
struct PageBuffer {
  uint8_t* bytes;
  explicit PageBuffer(const VdbTable* t) : bytes(static_cast<uint8_t*>(heap_alloc(t->page_size))) {}
  ~PageBuffer() { heap_free(bytes); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
};

// The class of a slot page from its byte 2, or kBlobClassCount when damaged.
uint32_t slot_page_class(const uint8_t* page) {
  const uint32_t c = page[kBlobSlotClass];
  return c >= 1 && c <= kBlobClassCount ? c - 1 : kBlobClassCount;
}

uint8_t* slot_at(uint8_t* page, uint32_t cls, uint32_t slot) {
  return page + kBlobSlotPageHeaderSize + slot * blob_slot_size(cls);
}

// A page number read from a link: 0, or a page of the file's used range.
bool link_ok(const VdbTable* t, uint32_t link) {
  return link == 0 || (link >= kV7FirstDataPage && link < pages_used(t));
}

// Checks the slot page header in `page` (page number p) and its slot `slot`
// for a reader: class byte, high-water mark, slot in use and its length.
StatusCode check_used_slot(const VdbTable* t, uint8_t* page, uint32_t slot, uint32_t* cls_out) {
  const uint32_t cls = slot_page_class(page);
  if (cls >= kBlobClassCount) return kBlobStatusPageKind;
  const uint32_t high = u16at(page, kBlobSlotHighWater);
  if (high > t->blob_slots_per_page[cls] || slot >= high) return kBlobStatusSlotDamaged;
  const uint8_t* s = slot_at(page, cls, slot);
  if (s[kBlobSlotFreeMark] == kBlobFreeSlotMark) return kBlobStatusSlotDamaged;
  if (u16at(s, kBlobSlotLength) > kBlobClassUpper[cls]) return kBlobStatusSlotDamaged;
  *cls_out = cls;
  return kStatusOk;
}

// Sets the previous-page link of slot page `page` to prev, reading and
// writing only its header.
StatusCode set_prev_link(VdbTable* t, uint32_t page, uint32_t prev, StatusCode read_fail, StatusCode write_fail) {
  uint8_t head[kBlobSlotPageHeaderSize];
  if (page == 0 || !link_ok(t, page)) return read_fail;
  if (vdb7_read_page_part(t, page, 0, sizeof head, head) != kStatusOk) return read_fail;
  if (head[kBlobSlotKind] != kV7KindBlobSlot) return kBlobStatusPageKind;
  put_be(head + kBlobSlotPrev, prev, 4);
  return vdb7_write_at(t, uint64_t{page} * t->page_size, head, sizeof head) == kStatusOk ? kStatusOk : write_fail;
}

// The same for the next-page link.
StatusCode set_next_link(VdbTable* t, uint32_t page, uint32_t next, StatusCode read_fail, StatusCode write_fail) {
  uint8_t head[kBlobSlotPageHeaderSize];
  if (page == 0 || !link_ok(t, page)) return read_fail;
  if (vdb7_read_page_part(t, page, 0, sizeof head, head) != kStatusOk) return read_fail;
  if (head[kBlobSlotKind] != kV7KindBlobSlot) return kBlobStatusPageKind;
  put_be(head + kBlobSlotNext, next, 4);
  return vdb7_write_at(t, uint64_t{page} * t->page_size, head, sizeof head) == kStatusOk ? kStatusOk : write_fail;
}

// Puts full slot page p (bytes in page) back at the head of its class list.
// A page not marked full never left its list (a process stopped while it
// took the page off left it there, at the head): it stays where it is, its
// links as they are.
StatusCode relink_full_page(VdbTable* t, uint8_t* page, uint32_t p, uint32_t cls, StatusCode read_fail,
                            StatusCode write_fail) {
  if (page[kBlobSlotFull] != kBlobSlotFullMark) return kStatusOk;
  const uint32_t old_head = class_head(t, cls);
  page[kBlobSlotFull] = 0;
  put_be(page + kBlobSlotNext, old_head, 4);
  put_be(page + kBlobSlotPrev, 0, 4);
  set_class_head(t, cls, p);
  if (old_head != 0 && old_head != p) return set_prev_link(t, old_head, p, read_fail, write_fail);
  return kStatusOk;
}

// Takes slot page p (bytes in page, class cls) off its class list: the
// follower's back-link first, then the forward link into the follower (the
// previous page's, or the class head, with the header written at once), so
// that a process stopped in between leaves p still on the list, and the
// header on file never names as head a page that has left the list. A
// back-link is believed only when the page it names links to p; a page on
// no list is left as it is. The read and write failures of the follower and
// of the previous page are the caller's statuses.
StatusCode unlink_slot_page(VdbTable* t, const uint8_t* page, uint32_t p, uint32_t cls, StatusCode next_read,
                            StatusCode next_write, StatusCode prev_read, StatusCode prev_write) {
  const Vdb7ListShape shape{kBlobSlotKind, kV7KindBlobSlot, kBlobSlotFull,         0,
                            kBlobSlotClass, static_cast<uint8_t>(cls + 1), kBlobSlotNext, kBlobSlotPrev};
  uint32_t prev = 0;
  bool on = true;
  StatusCode s =
      vdb7_list_prev(t, shape, class_head(t, cls), p, u32at(page, kBlobSlotPrev), kBlobStatusPageKind, &prev, &on);
  if (s != kStatusOk || !on) return s;
  const uint32_t next = u32at(page, kBlobSlotNext);
  if (!link_ok(t, next) || next == p) return kBlobStatusSlotDamaged;
  if (next != 0) s = set_prev_link(t, next, prev, next_read, next_write);
  if (s != kStatusOk) return s;
  if (prev != 0) return set_next_link(t, prev, next, prev_read, prev_write);
  set_class_head(t, cls, next);
  return vdb7_write_header(t, false);
}

// Takes slot page p (bytes in page, class cls), which has no slot left, off
// its class list and marks it full in page (the caller writes the page).
StatusCode leave_class_list(VdbTable* t, uint8_t* page, uint32_t p, uint32_t cls) {
  const StatusCode s = unlink_slot_page(t, page, p, cls, kBlobStatusNextRead, kBlobStatusNextWrite,
                                        kBlobStatusNextRead, kBlobStatusNextWrite);
  if (s != kStatusOk) return s;
  page[kBlobSlotFull] = kBlobSlotFullMark;
  put_be(page + kBlobSlotNext, 0, 4);
  put_be(page + kBlobSlotPrev, 0, 4);
  return kStatusOk;
}

// Whether a slot page of class cls (per_page slots) has no slot left.
bool slot_page_full(const uint8_t* page, uint32_t per_page) {
  return u16at(page, kBlobSlotFreeHead) == kBlobSlotNone && u16at(page, kBlobSlotHighWater) >= per_page;
}

// ---- Slot path ---------------------------------------------------------------------------

StatusCode write_slot(VdbTable* t, RowId owner, const BlobColumn* col, uint8_t* page, BlobId* out) {
  const uint32_t length = static_cast<uint32_t>(col->value_length);
  const uint32_t cls = blob_class_of_length(length);
  const uint32_t per_page = t->blob_slots_per_page[cls];
  if (per_page == 0) return kBlobStatusSlotDamaged;
  uint32_t p = class_head(t, cls);
  uint32_t slot = 0;
  bool taken_from_chain = false;
  // A full page at the head of the class list (left there by a process
  // stopped while it took the page off) is taken off and marked full, and
  // the next head is tried; at most as many as the file has pages.
  for (Vdb7Walk walk = vdb7_walk_begin(t); p != 0; p = class_head(t, cls)) {
    if (!link_ok(t, p) || !vdb7_walk_step(&walk)) return kBlobStatusSlotRead;
    if (vdb7_read_page(t, p, page) != kStatusOk) return kBlobStatusSlotRead;
    if (page[kBlobSlotKind] != kV7KindBlobSlot || page[kBlobSlotClass] != cls + 1) return kBlobStatusPageKind;
    if (!slot_page_full(page, per_page)) break;
    const StatusCode s = leave_class_list(t, page, p, cls);
    if (s != kStatusOk) return s;
    if (vdb7_write_slot_page(t, p, page) != kStatusOk) return kBlobStatusSlotWrite;
  }
  if (p == 0) {
    StatusCode s = vdb7_alloc_page(t, &p);
    if (s != kStatusOk) return s;
    std::memset(page, 0, t->page_size);
    page[kBlobSlotKind] = kV7KindBlobSlot;
    page[kBlobSlotClass] = static_cast<uint8_t>(cls + 1);
    put_be(page + kBlobSlotFreeHead, kBlobSlotNone, 2);
    put_be(page + kBlobSlotHighWater, 1, 2);
    set_class_head(t, cls, p);
  } else {
    const uint32_t high = u16at(page, kBlobSlotHighWater);
    const uint32_t free_head = u16at(page, kBlobSlotFreeHead);
    if (high > per_page) return kBlobStatusSlotDamaged;
    if (free_head == kBlobSlotNone) {
      slot = high;
      put_be(page + kBlobSlotHighWater, high + 1, 2);
    } else {
      if (free_head >= high) return kBlobStatusSlotDamaged;
      const uint8_t* fs = slot_at(page, cls, free_head);
      if (fs[kBlobSlotFreeMark] != kBlobFreeSlotMark) return kBlobStatusFreeNotMarked;
      const uint32_t next_free = u16at(fs, kBlobSlotFreeNext);
      if (next_free != kBlobSlotNone && next_free >= high) return kBlobStatusSlotDamaged;
      slot = free_head;
      put_be(page + kBlobSlotFreeHead, next_free, 2);
      // The slot goes on file off the free chain, still marked free, before
      // its value fills it: a page is written one 4 KB block at a time, its
      // header last, so one write doing both could leave the header naming
      // the slot as free after its mark was overwritten. A process stopped
      // between the two writes leaves a free slot off the chain, which the
      // page-chain pass lays back.
      if (vdb7_write_slot_page(t, p, page) != kStatusOk) return kBlobStatusSlotWrite;
      taken_from_chain = true;
    }
  }
  // Full now: off the class list before the page is written full.
  if (slot_page_full(page, per_page)) {
    const StatusCode s = leave_class_list(t, page, p, cls);
    if (s != kStatusOk) return s;
  }
  uint8_t* s = slot_at(page, cls, slot);
  const uint16_t chained_next = u16at(s, kBlobSlotFreeNext);
  put_be(s + kBlobSlotLength, length, 2);
  put_be(s + kBlobSlotOwnerPage, owner.page, 4);
  put_be(s + kBlobSlotOwnerSlot, owner.slot, 2);
  put_be(s + kBlobSlotColumn, static_cast<uint16_t>(col->record_offset), 2);
  if (length != 0) std::memcpy(s + kBlobSlotValue, col->value, length);
  if (vdb7_write_slot_page(t, p, page) != kStatusOk) {
    if (taken_from_chain && !slot_page_full(page, per_page)) {
      // The slot back at the head of the free chain, as before the taking.
      s[kBlobSlotFreeMark] = kBlobFreeSlotMark;
      put_be(s + kBlobSlotFreeNext, chained_next, 2);
      put_be(page + kBlobSlotFreeHead, slot, 2);
      vdb7_write_slot_page(t, p, page);
    }
    return kBlobStatusSlotWrite;
  }
  *out = BlobId{p, static_cast<uint16_t>(slot)};
  return vdb7_write_header(t, false);
}

// ---- Chain path ------------------------------------------------------------------------------

// The value bytes chained page `page` holds by its header: its share of the
// total length at its sequence number (0 for a page past the value's end).
uint32_t chain_piece(const VdbTable* t, const uint8_t* page) {
  const uint32_t sequence = u32at(page, kBlobChainSequence), total = u32at(page, kBlobChainTotal);
  if (sequence == 0) return 0;
  const uint64_t before = uint64_t{sequence - 1} * chain_payload(t);
  return before >= total ? 0 : static_cast<uint32_t>(std::min<uint64_t>(chain_payload(t), total - before));
}

// Marks chained page `page` (its header and value bytes in place) as
// carrying its check value, and stores the value.
void seal_chain_page(const VdbTable* t, uint8_t* page) {
  page[kBlobChainCheckMark] = kBlobChainChecked;
  std::memset(page + kBlobChainZero, 0, kBlobChainZeroWidth);
  put_be(page + kBlobChainCheck, blob_chain_check_value(t, page), 4);
}

// Whether every byte of chained page `page` that its value uses is the one
// its writer wrote: its check value fits, or it carries none (a page of
// another writer of the format, bytes 13-20 zero), taken on its structure.
bool chain_page_whole(const VdbTable* t, const uint8_t* page) {
  const uint8_t* zero = page + kBlobChainZero;
  if (std::any_of(zero, zero + kBlobChainZeroWidth, [](uint8_t b) { return b != 0; })) return false;
  if (page[kBlobChainCheckMark] == 0) return u32at(page, kBlobChainCheck) == 0;
  return page[kBlobChainCheckMark] == kBlobChainChecked &&
         u32at(page, kBlobChainCheck) == blob_chain_check_value(t, page);
}

// Gives the pages of a chain that could not be written whole back to the
// free-page chain (zeroed), so that a failed write keeps no page.
void give_back_chain(VdbTable* t, uint8_t* page, const std::vector<uint32_t>& taken) {
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    std::memset(page, 0, t->page_size);
    vdb7_free_page_with(t, *it, page);
  }
}

StatusCode write_chain(VdbTable* t, RowId owner, const BlobColumn* col, uint8_t* page, BlobId* out) {
  const uint32_t total = static_cast<uint32_t>(col->value_length);
  const uint32_t payload = chain_payload(t);
  std::vector<uint32_t> taken;
  uint32_t p = 0;
  StatusCode s = vdb7_alloc_page(t, &p);
  if (s != kStatusOk) return s;
  taken.push_back(p);
  uint32_t sequence = 1, prev = 0, remaining = total;
  const uint8_t* source = col->value;
  for (;;) {
    std::memset(page, 0, kBlobChainHeaderSize);
    page[kBlobChainKind] = kV7KindBlobChain;
    put_be(page + kBlobChainTotal, total, 4);
    put_be(page + kBlobChainOwnerPage, owner.page, 4);
    put_be(page + kBlobChainOwnerSlot, owner.slot, 2);
    put_be(page + kBlobChainColumn, static_cast<uint16_t>(col->record_offset), 2);
    put_be(page + kBlobChainSequence, sequence, 4);
    put_be(page + kBlobChainPrev, prev, 4);
    const uint32_t n = std::min(payload, remaining);
    std::memcpy(page + kBlobChainHeaderSize, source, n);
    std::memset(page + kBlobChainHeaderSize + n, 0, payload - n);  // the last page's rest
    source += n;
    remaining -= n;
    ++sequence;
    uint32_t next = 0;
    if (remaining > 0) {
      s = vdb7_alloc_page(t, &next);
      if (s != kStatusOk) {
        give_back_chain(t, page, taken);
        return s;
      }
      taken.push_back(next);
    }
    put_be(page + kBlobChainNext, next, 4);
    seal_chain_page(t, page);
    if (vdb7_write_page(t, p, page) != kStatusOk) {
      give_back_chain(t, page, taken);
      return kBlobStatusChainWrite;
    }
    if (prev == 0) *out = BlobId{p, 0};
    if (remaining == 0) return kStatusOk;
    prev = p;
    p = next;
  }
}

// ---- Chain walk ----------------------------------------------------------------------------------

// Walks the chain whose first page `page` holds (read and checked, number
// first): hands each piece to fn until it answers 0 or the value ends.
StatusCode walk_chain(VdbTable* t, uint8_t* page, uint32_t first, BlobReadFn fn, void* user, uint32_t* total_out) {
  const uint32_t total = u32at(page, kBlobChainTotal);
  if (total_out != nullptr) *total_out = total;
  const uint32_t payload = chain_payload(t);
  uint32_t n = std::min(total, payload);
  if (fn(page + kBlobChainHeaderSize, n, user) == 0) return kStatusOk;
  uint32_t remaining = total - n;
  uint32_t current = first;
  for (uint32_t sequence = 2; remaining > 0; ++sequence) {
    const uint32_t next = u32at(page, kBlobChainNext);
    if (next == 0) return kBlobStatusChainEnd;
    if (next >= pages_used(t)) return kBlobStatusBeyondFile;
    StatusCode s = blob_page_read_checked(t, next, page, sequence);
    if (s != kStatusOk) return s;
    if (page[kBlobChainKind] != kV7KindBlobChain) return kBlobStatusPageKind;
    if (u32at(page, kBlobChainPrev) != current) return kBlobStatusChainLink;
    n = std::min(remaining, payload);
    if (fn(page + kBlobChainHeaderSize, n, user) == 0) return kStatusOk;
    remaining -= n;
    current = next;
  }
  return kStatusOk;
}

// Reads the reference's first page into page; 0 or the status.
StatusCode read_first(VdbTable* t, BlobId id, uint8_t* page) {
  if (id.page >= pages_used(t)) return kBlobStatusBeyondFile;
  return blob_page_read_checked(t, id.page, page, 1);
}

}  // namespace

// ---- Reference ----------------------------------------------------------------------------------

int blob_id_is_null(BlobId id) { return id.page == 0 && id.slot == 0 ? 1 : 0; }

void blob_id_put(uint8_t* bytes, BlobId id) {
  put_be(bytes + kBlobIdPage, id.page, 4);
  put_be(bytes + kBlobIdSlot, id.slot, 2);
}

BlobId blob_id_get(const uint8_t* bytes) {
  return BlobId{static_cast<uint32_t>(get_be(bytes + kBlobIdPage, 4)),
                static_cast<uint16_t>(get_be(bytes + kBlobIdSlot, 2))};
}

// ---- Column records -------------------------------------------------------------------------------

void blob_column_info(VdbTable* t, const ColumnDesc* c, BlobColumn* out, int32_t* counter) {
  *out = BlobColumn{};
  int32_t* n = counter != nullptr ? counter : &t->blob_counter;
  out->ordinal = (*n)++;
  out->column_number = t->columns != nullptr ? static_cast<int32_t>(c - t->columns) + 1 : 0;
  out->clob = c->type == kColumnClob ? 1 : 0;
  out->record_offset = static_cast<int16_t>(c->position);
  out->field_length = static_cast<uint8_t>(c->length & 0xFF);
}

StatusCode blob_columns_build(VdbTable* t, const uint16_t* positions, uint32_t count) {
  if (count == 0) return kStatusOk;
  auto* list = static_cast<BlobColumn*>(heap_alloc(sizeof(BlobColumn) * count));
  if (list == nullptr) return kBlobStatusColumnMemory;
  uint32_t from = 0;
  int32_t counter = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t k = from;
    while (k < t->column_count && t->columns[k].position != positions[i]) ++k;
    if (k >= t->column_count) {
      heap_free(list);
      return kBlobStatusColumnMissing;
    }
    blob_column_info(t, &t->columns[k], &list[i], &counter);
    list[i].next = i + 1 < count ? &list[i + 1] : nullptr;
    from = k + 1;
  }
  heap_free(t->blob_columns);
  t->blob_columns = list;
  return kStatusOk;
}

BlobColumn* blob_columns_first(const VdbTable* t) { return static_cast<BlobColumn*>(t->blob_columns); }

// ---- Sizes -------------------------------------------------------------------------------------------

void blob_slots_init(VdbTable* t) {
  for (uint32_t c = 0; c < kBlobClassCount; ++c) {
    const uint32_t n =
        t->page_size > kBlobSlotPageHeaderSize ? (t->page_size - kBlobSlotPageHeaderSize) / blob_slot_size(c) : 0;
    t->blob_slots_per_page[c] = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
  }
}

uint32_t blob_class_of_length(uint32_t length) {
  for (const BlobSizeClass& c : kBlobSizeClasses)
    if (length <= c.upper) return c.cls;
  return kBlobSizeClasses[kBlobClassCount - 1].cls;
}

// ---- Operations ------------------------------------------------------------------------------------------

StatusCode blob_chain_check(VdbTable* t, uint32_t page, const uint8_t* first, uint8_t* buffer,
                            bool (*visit)(uint32_t page, void* user), void* user) {
  const uint32_t total = u32at(first, kBlobChainTotal);
  const uint32_t payload = chain_payload(t);
  if (first[kBlobChainKind] != kV7KindBlobChain || total <= kBlobSlotMaxLength) return kBlobStatusChainBroken;
  const uint32_t pages = (total - 1) / payload + 1;
  const uint8_t* p = first;
  uint32_t before = 0;
  for (uint32_t sequence = 1;; ++sequence) {
    if (p[kBlobChainKind] != kV7KindBlobChain || u32at(p, kBlobChainTotal) != total ||
        std::memcmp(p + kBlobChainOwnerPage, first + kBlobChainOwnerPage, kBlobChainCheckMark - kBlobChainOwnerPage) !=
            0 ||
        u32at(p, kBlobChainSequence) != sequence || u32at(p, kBlobChainPrev) != before || !chain_page_whole(t, p) ||
        !visit(page, user))
      return kBlobStatusChainBroken;
    const uint32_t next = u32at(p, kBlobChainNext);
    if (sequence == pages) return next == 0 ? kStatusOk : kBlobStatusChainBroken;
    if (next == 0 || next == page || !link_ok(t, next) || vdb7_read_page(t, next, buffer) != kStatusOk)
      return kBlobStatusChainBroken;
    before = page;
    page = next;
    p = buffer;
  }
}

uint32_t blob_chain_check_value(const VdbTable* t, const uint8_t* page) {
  const uint32_t head = crc32c_extend(0, page, kBlobChainCheckMark);
  return crc32c_extend(head, page + kBlobChainSequence,
                       kBlobChainHeaderSize - kBlobChainSequence + chain_piece(t, page));
}

namespace {
bool any_page(uint32_t, void*) { return true; }
}  // namespace

bool blob_reads_whole(VdbTable* t, BlobId id, uint8_t* page, uint8_t* buffer) {
  if (blob_id_is_null(id) || read_first(t, id, page) != kStatusOk) return false;
  if (page[kBlobSlotKind] == kV7KindBlobSlot) {
    uint32_t cls = 0;
    return check_used_slot(t, page, id.slot, &cls) == kStatusOk;
  }
  return id.slot == 0 && blob_chain_check(t, id.page, page, buffer, any_page, nullptr) == kStatusOk;
}

StatusCode blob_page_read_checked(VdbTable* t, uint32_t page, uint8_t* buffer, uint32_t sequence) {
  const StatusCode s = vdb7_read_page(t, page, buffer);
  if (s != kStatusOk) return s;
  if (buffer[kBlobSlotKind] == kV7KindBlobSlot) return kStatusOk;
  if (buffer[kBlobChainKind] == kV7KindBlobChain && u32at(buffer, kBlobChainSequence) == sequence) return kStatusOk;
  return kBlobStatusPageKind;
}

StatusCode blob_write(VdbTable* t, RowId owner, const BlobColumn* col, BlobId* out) {
  PageBuffer a(t);
  if (a.bytes == nullptr) return kBlobStatusWriteMemoryA;
  PageBuffer b(t);
  if (b.bytes == nullptr) return kBlobStatusWriteMemoryB;
  if (col->value_length < 0) return kBlobStatusSlotDamaged;
  if (static_cast<uint32_t>(col->value_length) <= kBlobSlotMaxLength)
    return write_slot(t, owner, col, a.bytes, out);
  return write_chain(t, owner, col, a.bytes, out);
}

StatusCode blob_read_cb(VdbTable* t, BlobId id, BlobReadFn fn, void* user, uint32_t* total) {
  if (total != nullptr) *total = 0;
  if (blob_id_is_null(id)) return kStatusOk;
  PageBuffer page(t);
  if (page.bytes == nullptr) return kBlobStatusReadMemory;
  StatusCode s = read_first(t, id, page.bytes);
  if (s != kStatusOk) return s;
  if (page.bytes[kBlobSlotKind] == kV7KindBlobSlot) {
    uint32_t cls = 0;
    s = check_used_slot(t, page.bytes, id.slot, &cls);
    if (s != kStatusOk) return s;
    const uint8_t* slot = slot_at(page.bytes, cls, id.slot);
    const uint32_t length = u16at(slot, kBlobSlotLength);
    if (total != nullptr) *total = length;
    fn(slot + kBlobSlotValue, length, user);
    return kStatusOk;
  }
  return walk_chain(t, page.bytes, id.page, fn, user, total);
}

namespace {
struct IntoBuffer {
  uint8_t* at;
  uint32_t room;
};
int copy_piece(const uint8_t* bytes, uint32_t count, void* user) {
  auto* into = static_cast<IntoBuffer*>(user);
  std::memcpy(into->at, bytes, count);
  into->at += count;
  into->room -= count;
  return 1;
}
}  // namespace

StatusCode blob_read_into(VdbTable* t, BlobId id, uint8_t* page, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  *length = 0;
  if (blob_id_is_null(id)) return kStatusOk;
  StatusCode s = read_first(t, id, page);
  if (s != kStatusOk) return s;
  if (page[kBlobChainKind] != kV7KindBlobChain) return kBlobStatusPageKind;
  const uint32_t total = u32at(page, kBlobChainTotal);
  if (total > capacity) return kBlobStatusShortBuffer;
  IntoBuffer into{buffer, capacity};
  s = walk_chain(t, page, id.page, copy_piece, &into, nullptr);
  // The end of the chain ends the value.
  if (s == kBlobStatusChainEnd) s = kStatusOk;
  *length = static_cast<uint32_t>(into.at - buffer);
  return s;
}

StatusCode blob_delete(VdbTable* t, BlobId id) {
  if (id.page == 0) return kStatusOk;
  PageBuffer page(t);
  if (page.bytes == nullptr) return kBlobStatusDeleteMemory;
  StatusCode s = read_first(t, id, page.bytes);
  if (s != kStatusOk) return s;
  if (page.bytes[kBlobSlotKind] == kV7KindBlobSlot) return blob_slot_free(t, page.bytes, id.slot, id.page);
  // The chain is walked first, then its pages go to the free-page chain
  // zeroed, as vdb7_free_page leaves a page, from the last to the first: a
  // process stopped on the way leaves the first page leading to every page
  // still the BLOB's, so the page-chain pass finds the rest from it. Each
  // page gets the link that freeing them first to last gives it, and the
  // header's head becomes the last page: the free-page chain is the same.
  // The header names none of them before all are written. A chain broken
  // part-way is freed as far as it goes, and the break is reported.
  std::vector<uint32_t> pages{id.page};
  uint32_t next = u32at(page.bytes, kBlobChainNext);
  for (uint32_t sequence = 2; s == kStatusOk && next != 0; ++sequence) {
    if (next >= pages_used(t) || pages.size() >= pages_used(t)) {
      s = kBlobStatusBeyondFile;
      break;
    }
    s = blob_page_read_checked(t, next, page.bytes, sequence);
    if (s != kStatusOk) break;
    if (page.bytes[kBlobChainKind] != kV7KindBlobChain) s = kBlobStatusPageKind;
    else if (u32at(page.bytes, kBlobChainPrev) != pages.back()) s = kBlobStatusDeleteLink;
    if (s != kStatusOk) break;
    pages.push_back(next);
    next = u32at(page.bytes, kBlobChainNext);
  }
  const uint32_t old_head = hdr32(t, kV7FreePageHead);
  StatusCode f = kStatusOk;
  for (size_t i = pages.size(); i-- > 0 && f == kStatusOk;) {
    put_be(t->header + kV7FreePageHead, i == 0 ? old_head : pages[i - 1], 4);
    std::memset(page.bytes, 0, t->page_size);
    f = vdb7_free_page_with(t, pages[i], page.bytes);
  }
  put_be(t->header + kV7FreePageHead, f == kStatusOk ? pages.back() : old_head, 4);
  return f != kStatusOk ? f : s;
}

StatusCode blob_slot_free(VdbTable* t, uint8_t* page, uint32_t slot, uint32_t p) {
  PageBuffer work(t);
  if (work.bytes == nullptr) return kBlobStatusFreeMemory;
  uint32_t cls = 0;
  StatusCode s = check_used_slot(t, page, slot, &cls);
  if (s != kStatusOk) return s;
  const uint32_t per_page = t->blob_slots_per_page[cls];
  const uint32_t used = u16at(page, kBlobSlotHighWater);
  const uint32_t first_free = u16at(page, kBlobSlotFreeHead);
  const bool was_full = used == per_page && first_free == kBlobSlotNone;

  if (slot + 1 != used) {
    uint8_t* fs = slot_at(page, cls, slot);
    fs[kBlobSlotFreeMark] = kBlobFreeSlotMark;
    put_be(fs + kBlobSlotFreeNext, first_free, 2);
    put_be(page + kBlobSlotFreeHead, slot, 2);
    if (was_full) s = relink_full_page(t, page, p, cls, kBlobStatusRelinkRead, kBlobStatusRelinkWrite);
    if (s != kStatusOk) return s;
  } else {
    if (was_full) s = relink_full_page(t, page, p, cls, kBlobStatusRelinkReadTop, kBlobStatusRelinkWriteTop);
    if (s != kStatusOk) return s;
    // Lower the mark over the slot and every free slot directly below it.
    uint32_t mark = slot;
    while (mark > 0 && slot_at(page, cls, mark - 1)[kBlobSlotFreeMark] == kBlobFreeSlotMark) --mark;
    put_be(page + kBlobSlotHighWater, mark, 2);
    if (mark > 0 && mark < slot) {
      // Rebuild the free chain over the free slots left, lowest first.
      uint32_t head = kBlobSlotNone;
      for (uint32_t i = mark; i-- > 0;) {
        uint8_t* fs = slot_at(page, cls, i);
        if (fs[kBlobSlotFreeMark] != kBlobFreeSlotMark) continue;
        put_be(fs + kBlobSlotFreeNext, head, 2);
        head = i;
      }
      put_be(page + kBlobSlotFreeHead, head, 2);
    }
    if (mark == 0) {
      // No slot left: off the class list, and back to the file.
      s = unlink_slot_page(t, page, p, cls, kBlobStatusUnlinkNextRead, kBlobStatusUnlinkNextWrite,
                           kBlobStatusUnlinkPrevRead, kBlobStatusUnlinkPrevWrite);
      if (s != kStatusOk) return s;
      s = vdb7_page_give_back(t, p, page);
      if (s != kStatusOk) return s;
      return vdb7_write_header(t, false);
    }
  }
  if (vdb7_write_slot_page(t, p, page) != kStatusOk) return kBlobStatusSlotPageWrite;
  return vdb7_write_header(t, false);
}

// ---- Values a change let go -----------------------------------------------------------------------------------------

namespace {

// The values a handle holds (its blob_released block): each with the row
// and column that named it.
struct Released {
  BlobId id;
  RowId owner;
  uint16_t column;
};
struct ReleasedBlock {
  uint32_t count;
  Released values[kBlobReleaseBatch];
};

ReleasedBlock* released_of(const VdbTable* t) { return static_cast<ReleasedBlock*>(t->blob_released); }

// Whether the value v may be freed: it still names its row and column, and
// the row does not name it (a reference written again since, by this
// process or another, keeps it). A row marked deleted, or on a page given
// back off the end of the file, names no value, whatever bytes its slot
// still holds. A row that cannot be read keeps the value (it stays behind
// as space no row names, for the page-chain pass).
bool still_let_go(VdbTable* t, const Released& v, uint8_t* page) {
  RowId owner{};
  int32_t column = 0;
  if (blob_owner(t, v.id, page, &owner, &column, nullptr) != kStatusOk) return false;
  if (!(owner == v.owner) || column != v.column) return false;
  const uint32_t length = static_cast<uint16_t>(t->record_length);
  if (uint32_t{v.column} + kBlobIdSize > length || v.owner.page < kV7FirstDataPage) return false;
  if (v.owner.page >= pages_used(t)) return true;
  const uint64_t row = vdb7_row_position(t, v.owner);
  if (row == 0) return false;
  uint8_t mark = 0;
  if (vdb7_read_at(t, row, &mark, 1) != kStatusOk) return false;
  if (mark == kV7FreeSlotMark) return true;
  uint8_t named[kBlobIdSize];
  if (vdb7_read_at(t, row + v.column, named, kBlobIdSize) != kStatusOk) return false;
  return !(blob_id_get(named) == v.id);
}

// Puts every change the handle has made on the disk: the pages a batch
// holds (storage/core/vdb_batch.h) are written out first, as changes of
// the file like any other, then the file is flushed.
StatusCode flush_changes(VdbTable* t) {
  if (t->batch != nullptr) {
    const StatusCode s = vdb_batch_write_out(t);
    if (s != kStatusOk) return s;
  }
  return vdb_table_flush(t);
}

}  // namespace

StatusCode blob_release(VdbTable* t, BlobId id, RowId owner, uint16_t column) {
  if (blob_id_is_null(id)) return kStatusOk;
  ReleasedBlock* b = released_of(t);
  if (b == nullptr) {
    b = static_cast<ReleasedBlock*>(heap_alloc(sizeof(ReleasedBlock)));
    if (b == nullptr) return kBlobStatusReleaseMemory;
    b->count = 0;
    t->blob_released = b;
  }
  if (b->count >= kBlobReleaseBatch) {
    // A flush that failed before: try again, then keep the value.
    const StatusCode s = blob_release_flush(t);
    if (b->count >= kBlobReleaseBatch) return s != kStatusOk ? s : kBlobStatusReleaseMemory;
  }
  b->values[b->count++] = Released{id, owner, column};
  return b->count >= kBlobReleaseBatch ? blob_release_flush(t) : kStatusOk;
}

StatusCode blob_release_flush(VdbTable* t) {
  ReleasedBlock* b = released_of(t);
  if (b == nullptr || b->count == 0) return kStatusOk;
  // Every change that let a value go is on the disk before any of them is
  // freed, and so before a page or slot freed here can be written again.
  StatusCode s = flush_changes(t);
  if (s != kStatusOk) return s;
  PageBuffer page(t);
  if (page.bytes == nullptr) return kBlobStatusDeleteMemory;
  StatusCode first = kStatusOk;
  for (uint32_t i = 0; i < b->count; ++i) {
    if (!still_let_go(t, b->values[i], page.bytes)) continue;
    s = blob_delete(t, b->values[i].id);
    if (first == kStatusOk) first = s;
  }
  b->count = 0;
  s = vdb7_write_header(t, false);
  // The frees are on the disk before a later change can write those pages
  // or slots again: such a change's row may reach the disk before the value
  // it names, and the place would then still hold the freed value, under an
  // owner that the row may have taken over (a deleted row's slot given to a
  // new row). On the disk the place reads free, and the row gets no value.
  if (s == kStatusOk) s = flush_changes(t);
  return first != kStatusOk ? first : s;
}

bool blob_release_pending(const VdbTable* t) {
  const ReleasedBlock* b = released_of(t);
  return b != nullptr && b->count > 0;
}

std::vector<BlobId> blob_release_held(const VdbTable* t) {
  std::vector<BlobId> held;
  if (const ReleasedBlock* b = released_of(t); b != nullptr) {
    for (uint32_t i = 0; i < b->count; ++i) held.push_back(b->values[i].id);
  }
  return held;
}

void blob_release_forget(VdbTable* t) {
  heap_free(t->blob_released);
  t->blob_released = nullptr;
}

StatusCode blob_owner(VdbTable* t, BlobId id, uint8_t* page, RowId* owner, int32_t* column_offset,
                      uint8_t** slot_address) {
  StatusCode s = read_first(t, id, page);
  if (s != kStatusOk) return s;
  if (page[kBlobSlotKind] == kV7KindBlobSlot) {
    uint32_t cls = 0;
    s = check_used_slot(t, page, id.slot, &cls);
    if (s != kStatusOk) return s;
    uint8_t* slot = slot_at(page, cls, id.slot);
    if (owner != nullptr) *owner = RowId{u32at(slot, kBlobSlotOwnerPage), u16at(slot, kBlobSlotOwnerSlot)};
    if (column_offset != nullptr) *column_offset = static_cast<int32_t>(u16at(slot, kBlobSlotColumn));
    if (slot_address != nullptr) *slot_address = slot;
    return kStatusOk;
  }
  if (owner != nullptr) *owner = RowId{u32at(page, kBlobChainOwnerPage), u16at(page, kBlobChainOwnerSlot)};
  if (column_offset != nullptr) *column_offset = static_cast<int32_t>(u16at(page, kBlobChainColumn));
  if (slot_address != nullptr) *slot_address = nullptr;
  return kStatusOk;
}

}  // namespace vorn
