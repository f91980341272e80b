// Type-7 pages, page pools and page allocation.

#include "storage/t7/vdb7_page.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/report/message.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_header.h"

namespace vorn {
namespace {

// ---- Pools --------------------------------------------------------------------------

struct Pool {
  // The pool stores the address of the handle's pointer, not the buffer itself, so that taking a
  // buffer away can null the owner's member through it. The handle must therefore stay where it is
  // until its members are released.
  uint8_t** member[kVdb7PoolEntries];  // the handle member holding the buffer; null = empty
  // Kept apart from any handle's page size because a buffer passed on to another handle may be
  // larger than that handle needs; attach compares against this before reusing it.
  uint32_t size[kVdb7PoolEntries];     // bytes of the buffer the member holds
};
// Shared by the handles of the whole process, so attaching a buffer for one handle can take the
// buffer of another.
Pool g_pools[kVdb7PoolCount];

bool pool_valid(int pool) { return pool >= 0 && pool < kVdb7PoolCount; }

// Searching for null finds the first empty entry, which is how attach looks for a free place.
int pool_find(const Pool& p, uint8_t** member) {
  for (int i = 0; i < kVdb7PoolEntries; ++i)
    if (p.member[i] == member) return i;
  return -1;
}

// Moves entry i to the front, shifting entries 0..i-1 one place back.
void pool_to_front(Pool& p, int i) {
  // Entry i is saved first because the shift overwrites it. With i = 2, entries A B C become C A
  // B. Index 0 is thus the latest attached and the last index the next to give up its buffer.
  uint8_t** m = p.member[i];
  const uint32_t sz = p.size[i];
  for (int k = i; k > 0; --k) {
    p.member[k] = p.member[k - 1];
    p.size[k] = p.size[k - 1];
  }
  p.member[0] = m;
  p.size[0] = sz;
}

// ---- Extension default ----------------------------------------------------------------

// The volume's free space guards the extension: unless the request is below
// the space available and more than 1 % of the volume is free, it is cut to a
// tenth of the free space (plus one page); with less than a page free nothing
// is written. A volume whose space cannot be had is not asked.
}  // namespace

// On entry *pages is the number wanted, on return the number granted, which can be smaller even
// with kStatusOk. The caller must count the returned number in the header, not the one it asked
// for.
StatusCode vdb7_extend_file(Channel* ch, uint64_t position, uint32_t* pages, uint32_t page_size, bool sparse) {
  uint32_t n = *pages;
  uint64_t avail_kb = 0;
  uint64_t total_kb = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  int remote = 0;
  // A page size under 1024 gives 0 here, which skips the space check below and with it the
  // division by page_kb.
  const uint64_t page_kb = page_size / 1024;
  if (page_kb > 0 && ch->name != nullptr && disk_space(ch->name, &avail_kb, &word1, &total_kb, &word2, &remote) == 0) {
    if (avail_kb < page_kb) {
      *pages = 0;
      return kV7StatusNoSpace;
    }
    if (!(uint64_t{n} * page_kb < avail_kb && avail_kb > total_kb / 100)) {
      // With 4 kB pages, 400 kB free and 1000 pages wanted, the 4000 kB do not fit, so the request
      // becomes 400 / 40 + 1 = 11 pages. The added 1 keeps the grant above zero when the free
      // space holds less than ten pages.
      n = static_cast<uint32_t>(std::min<uint64_t>(n, avail_kb / (page_kb * 10) + 1));
    }
  }
  *pages = n;
  if (n == 0) return kStatusOk;
  if (sparse) {
    const uint8_t zero = 0;
    // One zero byte at the very end sets the file's length and leaves the rest as a hole that
    // reads as zeros. Position 8192 with 3 pages of 4096 bytes writes the byte at 20479.
    const uint64_t last = position + uint64_t{n} * page_size - 1;
    return vdb_chan_pwrite_counted(ch, last, &zero, 1) == 1 ? kStatusOk : kV7StatusExtendSparse;
  }
  // The file system reserves the pages' blocks without their bytes being
  // written; where it cannot, the zero pages are written, many to a write.
  const int reserved = chan_allocate(ch, position, uint64_t{n} * page_size);
  if (reserved == 1) return kStatusOk;
  if (reserved == 0) {
    *pages = 0;
    return kV7StatusExtendWrite;
  }
  constexpr uint32_t kZeroBytes = 1u << 20;
  // With 4096-byte pages this is 256 pages to a write. A page larger than the block still gives 1,
  // so the loop below always advances.
  const uint32_t per_write = std::max<uint32_t>(1, kZeroBytes / page_size);
  // Sized for the smaller of one full write and the whole request, so a short extension does not
  // allocate the full block.
  auto* zeros = static_cast<uint8_t*>(heap_alloc(size_t{std::min(per_write, n)} * page_size));
  if (zeros == nullptr) return kV7StatusBufferMemory;
  std::memset(zeros, 0, size_t{std::min(per_write, n)} * page_size);
  StatusCode s = kStatusOk;
  for (uint32_t i = 0; i < n;) {
    const uint32_t k = std::min(per_write, n - i);
    const size_t bytes = size_t{k} * page_size;
    const long put = vdb_chan_pwrite_counted(ch, position + uint64_t{i} * page_size, zeros, bytes);
    // A short or failed write ends the loop. Only whole pages are reported: 10000 bytes put with
    // 4096-byte pages add 2 to the i pages already written, and a negative result adds none.
    if (put != static_cast<long>(bytes)) {
      s = kV7StatusExtendWrite;
      *pages = i + (put > 0 ? static_cast<uint32_t>(static_cast<size_t>(put) / page_size) : 0);
      break;
    }
    i += k;
  }
  heap_free(zeros);
  return s;
}

namespace {

// The extension in force, replaced through vdb7_set_extend_file and never null, so vdb7_add_pages
// can call it unchecked.
Vdb7ExtendFileFn g_extend = vdb7_extend_file;

// The page number is widened before the multiplication; page 1048576 of 4096 bytes already lies at
// 4 GiB, beyond 32 bits.
uint64_t page_position(const VdbTable* t, uint32_t page) { return uint64_t{page} * t->page_size; }

// Header numbers are stored big-endian. The handle must hold a header buffer, which callers check
// first or require.
uint32_t header_u32(const VdbTable* t, uint32_t offset) { return get_be(t->header + offset, 4); }

}  // namespace

// ---- Data page header -------------------------------------------------------------------

StatusCode vdb7_page_header_decode(const uint8_t* bytes, size_t length, Vdb7PageHeader* out) {
  // Decoding only guards the length; whether the values make sense for the file is left to
  // vdb7_page_header_check.
  if (bytes == nullptr || length < kV7PageHeaderSize) return kV7StatusPageDamaged;
  out->kind = bytes[kV7PageKind];
  out->full = bytes[kV7PageFullFlag];
  out->next = get_be(bytes + kV7PageNext, 4);
  out->prev = get_be(bytes + kV7PagePrev, 4);
  out->free_slot = static_cast<uint16_t>(get_be(bytes + kV7PageFreeSlot, 2));
  out->slots_used = static_cast<uint16_t>(get_be(bytes + kV7PageSlotsUsed, 2));
  return kStatusOk;
}

StatusCode vdb7_page_header_encode(const Vdb7PageHeader& header, uint8_t* out, size_t length) {
  if (out == nullptr || length < kV7PageHeaderSize) return kV7StatusPageDamaged;
  out[kV7PageKind] = header.kind;
  out[kV7PageFullFlag] = header.full;
  // The unused bytes are zeroed so that stale buffer contents do not reach the file.
  std::memset(out + kV7PageUnused2, 0, kV7PageUnused2Width);
  put_be(out + kV7PageNext, header.next, 4);
  put_be(out + kV7PagePrev, header.prev, 4);
  put_be(out + kV7PageFreeSlot, header.free_slot, 2);
  put_be(out + kV7PageSlotsUsed, header.slots_used, 2);
  return kStatusOk;
}

// Checks the decoded fields against the file's geometry, so that later code can follow the links
// and index slots by them without leaving the file or the page.
StatusCode vdb7_page_header_check(const Vdb7PageHeader& h, uint32_t page, uint32_t slots_per_page,
                                  uint32_t file_pages) {
  auto link_ok = [&](uint32_t link) {
    // 0 ends a chain. Otherwise the link must name a data page the file counts, and not the page
    // itself, which would make a walk loop at once. Longer loops are not seen here; walks bound
    // their steps for that.
    return link == 0 || (link >= kV7FirstDataPage && link < file_pages && link != page);
  };
  if (h.kind != kV7KindData) return kV7StatusPageDamaged;
  if (h.full != 0 && h.full != kV7PageFullMark) return kV7StatusPageDamaged;
  if (!link_ok(h.next) || !link_ok(h.prev)) return kV7StatusPageDamaged;
  if (h.slots_used > slots_per_page) return kV7StatusPageDamaged;
  // The free slot must be one already used once: with slots_used = 5, slots 0 to 4 are accepted
  // and slot 5 is refused.
  if (h.free_slot != kV7SlotNone && h.free_slot >= h.slots_used) return kV7StatusPageDamaged;
  return kStatusOk;
}

// ---- Pools ---------------------------------------------------------------------------------

StatusCode vdb7_buffer_attach(VdbTable* t, uint8_t** member, int pool) {
  // After success the member is in entry 0 of its pool. Since the buffer can move when it grows,
  // and a later attach by another handle can null the member, pointers into it must not be kept
  // across attaches.
  if (!pool_valid(pool) || member == nullptr) return kV7StatusMemberMissing;
  Pool& p = g_pools[pool];
  // At least the full header's size, because a header buffer may be attached while the handle does
  // not yet know its page size.
  const uint32_t want = std::max<uint32_t>(t->page_size, kV7HeaderFullSize);
  if (*member != nullptr) {
    const int i = pool_find(p, member);
    // A member that holds a buffer the pool does not know was not attached here, so the pool can
    // neither resize nor move it.
    if (i < 0) return kV7StatusMemberMissing;
    // A buffer attached before the handle learnt its page size (the header
    // buffer of an open) grows to it, keeping its bytes.
    if (p.size[i] < want) {
      void* bigger = heap_realloc(*member, want);
      if (bigger == nullptr) return kV7StatusBufferMemory;
      *member = static_cast<uint8_t*>(bigger);
      p.size[i] = want;
    }
    pool_to_front(p, i);
    return kStatusOk;
  }
  // An empty entry can lie anywhere, since a release leaves a gap in place; pool_to_front closes
  // it by shifting the entries before it.
  int slot = pool_find(p, nullptr);
  if (slot >= 0) {
    auto* b = static_cast<uint8_t*>(heap_alloc(want));
    if (b == nullptr) return kV7StatusBufferMemory;
    p.size[slot] = want;
    *member = b;
  } else {
    // The least recently used entry gives up its buffer.
    slot = kVdb7PoolEntries - 1;
    uint8_t** victim = p.member[slot];
    uint8_t* b = *victim;
    if (p.size[slot] < want) {
      // The larger buffer is allocated before the old one is freed, so a failed allocation leaves
      // the victim's handle with its buffer and its bytes. The reused buffer is not cleared: the
      // new holder must fill it before reading.
      uint8_t* bigger = static_cast<uint8_t*>(heap_alloc(want));
      if (bigger == nullptr) return kV7StatusBufferMemory;
      heap_free(b);
      b = bigger;
      p.size[slot] = want;
    }
    *victim = nullptr;
    *member = b;
  }
  // The entry now belongs to the new member; the old owner sees null and has to attach again and
  // reload what it held.
  p.member[slot] = member;
  pool_to_front(p, slot);
  return kStatusOk;
}

// Releasing a member that holds nothing succeeds, so cleanup paths can call this without tracking
// what was attached. A buffer the pool does not know is not freed.
StatusCode vdb7_buffer_release(VdbTable*, uint8_t** member, int pool) {
  if (member == nullptr || *member == nullptr) return kStatusOk;
  if (!pool_valid(pool)) return kV7StatusReleaseMissing;
  Pool& p = g_pools[pool];
  const int i = pool_find(p, member);
  if (i < 0) return kV7StatusReleaseMissing;
  heap_free(*member);
  *member = nullptr;
  p.member[i] = nullptr;
  p.size[i] = 0;
  return kStatusOk;
}

StatusCode vdb7_header_attach(VdbTable* t) { return vdb7_buffer_attach(t, &t->header, kVdb7PoolHeader); }

uint8_t** vdb7_pool_entry(int pool, int entry) {
  if (!pool_valid(pool) || entry < 0 || entry >= kVdb7PoolEntries) return nullptr;
  return g_pools[pool].member[entry];
}

// Nulls the member of each owner as well as the entry, so the handles behind them must still exist
// when this runs.
void vdb7_pool_free_all(int pool) {
  if (!pool_valid(pool)) return;
  Pool& p = g_pools[pool];
  for (int i = 0; i < kVdb7PoolEntries; ++i) {
    if (p.member[i] != nullptr) {
      heap_free(*p.member[i]);
      *p.member[i] = nullptr;
    }
    p.member[i] = nullptr;
    p.size[i] = 0;
  }
}

// ---- Reads ------------------------------------------------------------------------------------

StatusCode vdb7_read_at(VdbTable* t, uint64_t position, uint8_t* buffer, uint32_t length) {
  // Position 0 is the file header, which does not go through page reads. It is also what
  // vdb7_row_position answers for a bad slot, so such a result is refused here.
  if (position == 0) return kV7StatusReadAtZero;
  return vdb_file_pread(t, position, buffer, length);
}

StatusCode vdb7_read_page_header(VdbTable* t, uint32_t page, uint8_t* buffer) {
  return vdb7_read_at(t, page_position(t, page), buffer, kV7PageHeaderSize);
}

StatusCode vdb7_read_page(VdbTable* t, uint32_t page, uint8_t* buffer) {
  return vdb7_read_at(t, page_position(t, page), buffer, t->page_size);
}

// *bytes may point somewhere other than buffer, so callers read through *bytes and do not assume
// buffer was filled.
StatusCode vdb7_view_page(VdbTable* t, uint32_t page, uint8_t* buffer, const uint8_t** bytes) {
  if (page == 0) return kV7StatusReadAtZero;
  return vdb_file_view(t, page_position(t, page), buffer, t->page_size, bytes);
}

StatusCode vdb7_read_page_part(VdbTable* t, uint32_t page, uint32_t offset, uint32_t length, uint8_t* buffer) {
  if (page == 0) return kV7StatusReadAtZero;  // any part of the header page
  // Added in 64 bits so that a huge length cannot wrap round the test. With 4096-byte pages,
  // offset 4090 and length 8 reach 4098 and are refused.
  if (uint64_t{offset} + length > t->page_size) return kV7StatusPageDamaged;
  return vdb7_read_at(t, page_position(t, page) + offset, buffer, length);
}

StatusCode vdb7_read_page_head20(VdbTable* t, uint32_t page, uint8_t* buffer) {
  return vdb7_read_at(t, page_position(t, page), buffer, kV7PageHead20Size);
}

// The smaller of the header's page count and the whole pages in the file. A header counting 100
// pages over a file of 98 and a half gives 98. Where the size cannot be had, the header's count
// stands alone.
uint32_t vdb7_pages_held(const VdbTable* t) {
  if (t->header == nullptr) return 0;
  uint32_t pages = header_u32(t, kV7FilePages);
  uint64_t bytes = 0;
  if (t->channel != nullptr && t->page_size > 0 && plat::plat_file_size(t->channel->handle, bytes))
    pages = static_cast<uint32_t>(std::min<uint64_t>(pages, bytes / t->page_size));
  return pages;
}

// Counts one step of a chain walk and answers false once there are more steps than pages that
// could be in the chain, which means it loops. The bound is worked out again only when the steps
// pass it, so short walks do not ask for the file's size.
bool vdb7_walk_step(Vdb7Walk* w) {
  if (++w->steps <= w->bound) return true;
  const VdbTable* t = w->table;
  if (!w->mapped) {
    w->mapped = true;
    // The first time the bound is passed, the mapping gives a better one without a system call.
    // This is tried once for each walk.
    if (t->header != nullptr && t->map_view != nullptr && t->page_size > 0)
      w->bound =
          static_cast<uint32_t>(std::min<uint64_t>(header_u32(t, kV7HighWaterPage), t->map_length / t->page_size));
    if (w->steps <= w->bound) return true;
  }
  // Past the mapping (or without one): the file's size decides, and the
  // file may have grown since the walk began.
  w->bound = t->header == nullptr ? 0 : std::min(header_u32(t, kV7HighWaterPage), vdb7_pages_held(t));
  return w->steps <= w->bound;
}

// The page's start plus the slot's offset. With 4096-byte pages and 100-byte records, slot 3 lies
// at 22 + 300 = 322, so page 5 slot 3 is at 20480 + 322 = 20802. 0 stands for a slot the geometry
// does not have.
uint64_t vdb7_row_position(const VdbTable* t, RowId id) {
  if (t->slot_offsets == nullptr || id.slot >= t->slots_per_page) return 0;
  return page_position(t, id.page) + t->slot_offsets[id.slot];
}

namespace {
// The record's position, or 0 with *status set when the bytes would not lie
// inside one slot-bearing page.
uint64_t row_span(const VdbTable* t, RowId id, uint32_t length, StatusCode zero_status, StatusCode* status) {
  *status = kStatusOk;
  if (t->slot_offsets == nullptr || id.slot >= t->slots_per_page) {
    *status = kStatusRowIdBadSlot;
    return 0;
  }
  // The length comes from the caller and can exceed the record length, so the end is checked
  // against the page and not only the slot number.
  if (uint64_t{t->slot_offsets[id.slot]} + length > t->page_size) {
    *status = kStatusRowIdBadSlot;
    return 0;
  }
  // Only the status marks page 0 as refused; the position returned is then still computed, so
  // callers must test the status first.
  if (id.page == 0) *status = zero_status;
  return vdb7_row_position(t, id);
}
}  // namespace

StatusCode vdb7_read_row(VdbTable* t, RowId id, uint8_t* buffer, uint32_t length) {
  StatusCode s;
  const uint64_t pos = row_span(t, id, length, kV7StatusReadAtZero, &s);
  if (s != kStatusOk) return s;
  return vdb7_read_at(t, pos, buffer, length);
}

// Gets the page header and the record together, so that a caller can judge the slot by the header
// that goes with it. Both destinations are filled on success; after a failure neither may be used.
StatusCode vdb7_read_head_and_row(VdbTable* t, RowId id, uint8_t* head, uint8_t* buffer, uint32_t length) {
  StatusCode s;
  const uint64_t pos = row_span(t, id, length, kV7StatusReadAtZero, &s);
  if (s != kStatusOk) return s;
  // Copied from the file's mapping where it holds both as it stands (the
  // pages a batch holds are the pair read's to serve).
  const uint8_t* page_head = nullptr;
  const uint8_t* row = nullptr;
  if (t->batch != nullptr ||
      !vdb_file_view_pair(t, page_position(t, id.page), kV7PageHeaderSize, pos, length, &page_head, &row))
    return vdb_file_pread_pair(t, page_position(t, id.page), head, kV7PageHeaderSize, pos, buffer, length);
  const uint64_t mark = vdb_map_mark();  // before the bytes are read
  std::memcpy(head, page_head, kV7PageHeaderSize);
  std::memcpy(buffer, row, length);
  // A file shortened under the mapping leaves zeros where it had no bytes.
  return vdb_map_intact(t, mark) ? kStatusOk : kVdbStatusReadShort;
}

StatusCode vdb7_write_row(VdbTable* t, RowId id, const uint8_t* buffer, uint32_t length) {
  StatusCode s;
  // The same bounds as for a read, but page 0 is reported with the write status.
  const uint64_t pos = row_span(t, id, length, kV7StatusWriteAtZero, &s);
  if (s != kStatusOk) return s;
  return vdb7_write_at(t, pos, buffer, length);
}

// ---- Writes --------------------------------------------------------------------------------------

StatusCode vdb7_write_at(VdbTable* t, uint64_t position, const uint8_t* buffer, uint32_t length) {
  if (position == 0) return kV7StatusWriteAtZero;
  // The old bytes are kept before the new ones go out. If they cannot be read, the write does not
  // happen, since it could not be taken back.
  const StatusCode s = Vdb7WriteUndo::before_write(t, position, length);
  if (s != kStatusOk) return s;
  return vdb_file_pwrite(t, position, buffer, length);
}

// ---- Taking page writes back ----------------------------------------------------------------

namespace {
thread_local Vdb7WriteUndo* g_undo = nullptr;  // the innermost one of this thread
}  // namespace

// Construction makes this the one that records the thread's page writes, and destruction gives the
// place back to the outer one. They must therefore end in the reverse order of their creation, on
// the same thread.
Vdb7WriteUndo::Vdb7WriteUndo(VdbTable* t) : t_(t), outer_(g_undo) { g_undo = this; }

// Ends the recording only; writes made meanwhile stay in the file unless take_back was called.
Vdb7WriteUndo::~Vdb7WriteUndo() { g_undo = outer_; }

StatusCode Vdb7WriteUndo::before_write(VdbTable* t, uint64_t position, uint32_t length) {
  Vdb7WriteUndo* u = g_undo;
  // Only the innermost object is asked. A write through another handle, or one made after
  // take_back began, goes ahead unrecorded.
  if (u == nullptr || u->t_ != t || !u->keeping_) return kStatusOk;
  // Small writes share the fixed buffer while it has room; the first that does not fit goes to the
  // growing vector, yet a later, smaller one can still use the room left.
  Kept k{position, length, 0, length <= kInPlaceBytes - u->used_};
  uint8_t* bytes = nullptr;
  if (k.in_place) {
    k.at = u->used_;
    bytes = u->in_place_ + k.at;
  } else {
    // An offset is kept rather than a pointer, because the vector may move its bytes when it
    // grows.
    k.at = static_cast<uint32_t>(u->spilled_bytes_.size());
    u->spilled_bytes_.resize(u->spilled_bytes_.size() + length);
    bytes = u->spilled_bytes_.data() + k.at;
  }
  const StatusCode s = vdb_file_pread(t, position, bytes, length);
  if (s != kStatusOk) {
    // Takes off the space just added. The counters are raised only after a good read, so a failed
    // one leaves no trace in the record.
    if (!k.in_place) u->spilled_bytes_.resize(k.at);
    return s;
  }
  if (k.in_place) u->used_ += length;
  // The first kInPlaceWrites records sit in the fixed array and the rest in more_, in the order of
  // the writes; take_back relies on that order.
  if (u->count_ < kInPlaceWrites) {
    u->first_[u->count_] = k;
  } else {
    u->more_.push_back(k);
  }
  ++u->count_;
  return kStatusOk;
}

size_t Vdb7WriteUndo::writes() const { return count_; }

StatusCode Vdb7WriteUndo::take_back(size_t* restored) {
  *restored = 0;
  keeping_ = false;  // nothing written back is kept again
  // Newest first, so that where two writes overlapped the bytes from before the first are put back
  // last. If page 9 was written twice, the second record restores the first write's bytes and the
  // first record restores the original.
  while (count_ > 0) {
    const Kept& k = kept(count_ - 1);
    const uint8_t* bytes = k.in_place ? in_place_ + k.at : spilled_bytes_.data() + k.at;
    const StatusCode s = vdb_file_pwrite(t_, k.position, bytes, k.length);
    // The failed record and the older ones stay counted, so writes() tells how many are still not
    // restored and another call resumes there.
    if (s != kStatusOk) return s;
    // Dropped only once written back, as k may refer to this very element.
    if (count_ > kInPlaceWrites) more_.pop_back();
    --count_;
    ++*restored;
  }
  return kStatusOk;
}

StatusCode vdb7_write_page(VdbTable* t, uint32_t page, const uint8_t* buffer) {
  if (page == 0) return kV7StatusWriteAtZero;
  // A buffer that starts with this letter is refused before anything is written, here and in the
  // other page writes.
  if (buffer[0] == kV7MagicLetter) return kV7StatusMagicPage;
  return vdb7_write_at(t, page_position(t, page), buffer, t->page_size);
}

StatusCode vdb7_write_page_front(VdbTable* t, uint32_t page, const uint8_t* buffer, uint32_t length) {
  if (page == 0) return kV7StatusWriteAtZero;
  if (buffer[0] == kV7MagicLetter) return kV7StatusMagicPage;
  if (length > t->page_size) return kV7StatusPageDamaged;
  return vdb7_write_at(t, page_position(t, page), buffer, length);
}

StatusCode vdb7_write_slot_page(VdbTable* t, uint32_t page, const uint8_t* buffer) {
  if (page == 0) return kV7StatusWriteAtZero;
  if (buffer[0] == kV7MagicLetter) return kV7StatusMagicPage;
  return vdb7_write_at(t, page_position(t, page), buffer, t->page_size);
}

StatusCode vdb7_write_pages(VdbTable* t, uint32_t first, const uint8_t* buffer, uint32_t count) {
  if (first == 0) return kV7StatusWriteAtZero;
  // Each page's first byte is tested before any is written, so one bad page stops the whole run
  // rather than leaving part of it on file.
  for (uint32_t i = 0; i < count; ++i)
    if (buffer[size_t{i} * t->page_size] == kV7MagicLetter) return kV7StatusMagicPage;
  const uint64_t length = uint64_t{count} * t->page_size;
  // The write takes a 32-bit length. With 4096-byte pages, 1048575 pages still pass and 1048576
  // are refused.
  if (length > 0xFFFFFFFFu) return kVdbStatusWriteShort;
  // This path does not go through vdb7_write_at, so it has to record the old bytes itself.
  const StatusCode s = Vdb7WriteUndo::before_write(t, page_position(t, first), static_cast<uint32_t>(length));
  if (s != kStatusOk) return s;
  return vdb_file_pwrite_fresh(t, page_position(t, first), buffer, static_cast<uint32_t>(length));
}

StatusCode vdb7_write_page_header(VdbTable* t, uint32_t page, const uint8_t* buffer) {
  if (page == 0) return kV7StatusWriteAtZero;
  if (buffer[0] == kV7MagicLetter) return kV7StatusMagicPage;
  return vdb7_write_at(t, page_position(t, page), buffer, kV7PageHeaderSize);
}

StatusCode vdb7_write_page_head20(VdbTable* t, uint32_t page, const uint8_t* buffer) {
  if (page == 0) return kV7StatusWriteAtZero;
  if (buffer[0] == kV7MagicLetter) return kV7StatusMagicPage;
  return vdb7_write_at(t, page_position(t, page), buffer, kV7PageHead20Size);
}

// ---- Allocation ------------------------------------------------------------------------------------

namespace {

// The allocation of vdb7_alloc_page. A page taken at the high-water page
// writes the header only when write_high_water is set; *unwritten (when
// given) is set when the header buffer then holds a change not on file.
StatusCode alloc_page(VdbTable* t, uint32_t* page, bool write_high_water, bool* unwritten) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t file_pages = header_u32(t, kV7FilePages);
  const uint32_t head = header_u32(t, kV7FreePageHead);
  if (head != 0) {
    // The head comes from the file and is checked before it is used as a page number. Nothing has
    // been changed yet when a damaged chain is reported.
    if (head < kV7FirstDataPage || head >= file_pages) return kV7StatusFreeChain;
    uint8_t link[kV7FreeLinkSize];
    StatusCode s = vdb7_read_page_part(t, head, 0, kV7FreeLinkSize, link);
    if (s != kStatusOk) return s;
    const uint32_t next = get_be(link + kV7FreeNext, 4);
    // The page must still be marked free; otherwise the chain leads into a page in use and handing
    // it out would overwrite live data.
    if (link[kV7PageKind] != kV7KindFree) return kV7StatusFreeChain;
    if (next != 0 && (next < kV7FirstDataPage || next >= file_pages || next == head)) return kV7StatusFreeChain;
    // The page leaves the chain on file before its caller overwrites it,
    // so the file never names a used page as free.
    put_be(t->header + kV7FreePageHead, next, 4);
    s = vdb7_write_header(t, false);
    if (s != kStatusOk) {
      // The buffer goes back to the old head, so that it agrees with the page still being in the
      // chain.
      put_be(t->header + kV7FreePageHead, head, 4);
      return s;
    }
    // The header write above also carried any earlier change in the buffer to the file, so nothing
    // is outstanding.
    if (unwritten != nullptr) *unwritten = false;
    *page = head;
    return kStatusOk;
  }
  // The high-water page is the number of the next page never handed out. With high = 10 in a file
  // of 10 pages, the file is extended first, then page 10 is given and the mark becomes 11.
  const uint32_t high = header_u32(t, kV7HighWaterPage);
  if (high == 0 || high == 0xFFFFFFFFu) return kV7StatusHighWater;
  if (high >= file_pages) {
    StatusCode s = vdb7_auto_extend(t);
    if (s != kStatusOk) return s;
  }
  put_be(t->header + kV7HighWaterPage, high + 1, 4);
  if (write_high_water) {
    StatusCode s = vdb7_write_header(t, false);
    if (s != kStatusOk) {
      put_be(t->header + kV7HighWaterPage, high, 4);
      // vdb7_auto_extend may have raised the page count in the buffer, so it is put back too.
      // Pages already added then lie uncounted at the end of the file, and a later extension
      // starts over them.
      put_be(t->header + kV7FilePages, file_pages, 4);
      return s;
    }
  } else if (unwritten != nullptr) {
    *unwritten = true;
  }
  *page = high;
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_alloc_page(VdbTable* t, uint32_t* page) { return alloc_page(t, page, true, nullptr); }

// For callers that take several pages and write the header once. When *unwritten comes back true,
// the caller must write the header itself, or the file will not know the page is taken. After a
// failure the flag is left as it was.
StatusCode vdb7_alloc_page_unwritten(VdbTable* t, uint32_t* page, bool* unwritten) {
  return alloc_page(t, page, false, unwritten);
}

StatusCode vdb7_free_page_with(VdbTable* t, uint32_t page, uint8_t* buffer) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  if (page < kV7FirstDataPage || page >= header_u32(t, kV7FilePages)) return kV7StatusFreeChain;
  const uint32_t head = header_u32(t, kV7FreePageHead);
  if (page == head) return kV7StatusFreeChain;  // freed twice: the chain would loop
  buffer[kV7PageKind] = kV7KindFree;
  put_be(buffer + kV7FreeNext, head, 4);
  // The page goes to the file with its link before the header buffer names it, so a failed write
  // leaves the chain as it was. Only the buffer gets the new head: the caller has to write the
  // header.
  StatusCode s = vdb7_write_page(t, page, buffer);
  if (s != kStatusOk) return s;
  put_be(t->header + kV7FreePageHead, page, 4);
  return kStatusOk;
}

StatusCode vdb7_free_page(VdbTable* t, uint32_t page) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  auto* work = static_cast<uint8_t*>(heap_alloc(t->page_size));
  if (work == nullptr) return kV7StatusBufferMemory;
  // Zeroed so that the freed page keeps nothing of its old contents beyond the kind and the link
  // set below.
  std::memset(work, 0, t->page_size);
  const StatusCode s = vdb7_free_page_with(t, page, work);
  heap_free(work);
  return s;
}

// Undoes an allocation. The buffer must hold a full page and is overwritten; as with
// vdb7_free_page_with, the header changes only in memory and the caller writes it.
StatusCode vdb7_page_give_back(VdbTable* t, uint32_t page, uint8_t* buffer) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  std::memset(buffer, 0, t->page_size);
  const uint32_t high = header_u32(t, kV7HighWaterPage);
  if (page < kV7FirstDataPage || page >= high) return kV7StatusFreeChain;
  // With the high-water page at 11, page 10 is the last one handed out, so the mark just drops to
  // 10 and the chain is not touched. Page 7 goes to the free chain instead.
  if (page + 1 != high) return vdb7_free_page_with(t, page, buffer);
  const StatusCode s = vdb7_write_page(t, page, buffer);
  if (s == kStatusOk) put_be(t->header + kV7HighWaterPage, page, 4);
  return s;
}

namespace {

// Reads the first bytes of page n that a list shape names; whether it is a
// member of the list (kind, flag, class).
StatusCode list_member(VdbTable* t, const Vdb7ListShape& shape, uint32_t n, uint8_t* head, uint32_t length,
                       bool* member) {
  // Reads only the first bytes, enough to reach the fields the shape names. A class_at of 0 means
  // the list has no class to compare.
  const StatusCode s = vdb7_read_page_part(t, n, 0, length, head);
  if (s != kStatusOk) return s;
  *member = head[shape.kind_at] == shape.kind && head[shape.flag_at] == shape.flag &&
            (shape.class_at == 0 || head[shape.class_at] == shape.class_value);
  return kStatusOk;
}

}  // namespace

// Finds the page before n in a list. n's own back-link is only a hint, trusted when that page is a
// member whose forward link leads to n; otherwise the list is walked from its head. *on turns
// false when the walk ends without meeting n. The handle must hold a header.
StatusCode vdb7_list_prev(VdbTable* t, const Vdb7ListShape& shape, uint32_t head, uint32_t n, uint32_t own_prev,
                          StatusCode damaged, uint32_t* prev, bool* on) {
  *prev = 0;
  *on = true;
  // The head has no page before it, so *prev stays 0 with *on true.
  if (head == n) return kStatusOk;
  const uint32_t high = header_u32(t, kV7HighWaterPage);
  const auto in_file = [&](uint32_t p) { return p >= kV7FirstDataPage && p < high; };
  uint8_t bytes[32];
  // The links are 4 bytes wide, hence the + 3 for their last byte and the + 1 to turn an index
  // into a length. With links at 4 and 8 and the other fields lower, 12 bytes are read.
  const uint32_t length = std::max({shape.kind_at, shape.flag_at, shape.class_at, shape.next_at + 3, shape.prev_at + 3}) + 1;
  if (length > sizeof bytes) return damaged;
  bool member = false;
  if (own_prev != 0 && own_prev != n && in_file(own_prev)) {
    const StatusCode s = list_member(t, shape, own_prev, bytes, length, &member);
    if (s != kStatusOk) return s;
    if (member && get_be(bytes + shape.next_at, 4) == n) {
      *prev = own_prev;
      return kStatusOk;
    }
  }
  // The back-link is not confirmed by the forward link: the list decides.
  Vdb7Walk walk = vdb7_walk_begin(t);
  for (uint32_t p = head; p != 0;) {
    // The step count stops a list that loops without passing n; a link outside the handed-out
    // pages is damage as well.
    if (!in_file(p) || !vdb7_walk_step(&walk)) return damaged;
    const StatusCode s = list_member(t, shape, p, bytes, length, &member);
    if (s != kStatusOk) return s;
    if (!member) return damaged;
    const uint32_t next = get_be(bytes + shape.next_at, 4);
    if (next == n) {
      *prev = p;
      return kStatusOk;
    }
    p = next;
  }
  *on = false;
  return kStatusOk;
}

uint32_t vdb7_extension_pages(uint32_t fifths, uint32_t pages) {
  // The percentage is stored in fifths. 4 means 20 percent: 200 pages give 4 x 200 x 5 / 100 + 1 =
  // 41. The added 1 lets even a tiny file grow, and the cap keeps the new page count within 32
  // bits, reaching 0 at the limit.
  const uint64_t ext = uint64_t{fifths} * pages * 5 / 100 + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(ext, 0xFFFFFFFFull - pages));
}

// Null restores the default. The function replaced is returned so that the caller can put it back.
Vdb7ExtendFileFn vdb7_set_extend_file(Vdb7ExtendFileFn fn) {
  Vdb7ExtendFileFn old = g_extend;
  g_extend = fn != nullptr ? fn : vdb7_extend_file;
  return old;
}

StatusCode vdb7_add_pages(Channel* ch, uint64_t position, uint32_t* pages, uint32_t page_size, bool sparse) {
  return g_extend(ch, position, pages, page_size, sparse);
}

// Raises the page count in the header buffer only, and only after the pages exist; writing the
// header is up to the caller. On failure the count is unchanged.
StatusCode vdb7_auto_extend(VdbTable* t) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint8_t ae = t->header[kV7AutoExtend];
  // Both the switch bit and a percentage are needed. A byte of 0x44 has bit 6 set and 4 in the low
  // bits, so the file grows by 20 percent; 0x40 leaves it full.
  const uint32_t fifths = ae & kV7AutoExtendPercentMask;
  if ((ae & kV7AutoExtendOn) == 0 || fifths == 0) return kV7StatusFileFull;
  const uint32_t pages = header_u32(t, kV7FilePages);
  uint32_t extension = vdb7_extension_pages(fifths, pages);
  if (extension == 0) return kV7StatusFileFull;  // the page count is at its limit
  const char* path = t->path != nullptr ? t->path : "";
  print_message(2, "VDB file full, auto-extending %s, %d pages by %d", path, static_cast<int>(pages),
                static_cast<int>(extension));
  // The extension is passed by address because fewer pages may be granted than asked; the sum
  // below uses what was granted. A scratch table is extended sparsely.
  const StatusCode s = vdb7_add_pages(t->channel, page_position(t, pages), &extension, t->page_size, t->scratch != 0);
  if (s != kStatusOk) {
    // The folder of the table: the path cut at its last separator, or ".".
    std::vector<char> dir(path, path + std::strlen(path) + 1);
    if (path_strip_last(dir.data()) == nullptr) dir = {'.', '\0'};
    uint64_t avail = 0, total = 0;
    uint32_t w1 = 0, w2 = 0;
    int remote = 0;
    // Only the message uses this figure, so a volume that cannot be asked is reported with 0 and
    // the extension's own status is still returned.
    if (disk_space(dir.data(), &avail, &w1, &total, &w2, &remote) != 0) avail = 0;
    print_message(3, "Failed to auto-extend %s, error = %d.%d. Space available on %s is %llu kBytes", path,
                  static_cast<int>(status_module(s)), static_cast<int>(status_code(s)), dir.data(),
                  static_cast<unsigned long long>(avail));
    return s;
  }
  put_be(t->header + kV7FilePages, pages + extension, 4);
  return kStatusOk;
}

// ---- Key buffer --------------------------------------------------------------------------------------

StatusCode vdb7_key_buffer_ensure(VdbTable* t) {
  // An existing buffer is kept as it is; a length of 0 is filled in with the record length.
  if (t->key_buffer != nullptr) {
    if (t->key_buffer_length == 0) t->key_buffer_length = t->record_length;
    return kStatusOk;
  }
  if (t->record_length <= 0) return kV7StatusRecordLength;
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint8_t* h = t->header;
  // The length grows to the furthest record byte that the structures below use, so the buffer need
  // not hold the whole record. It starts from the row-id width plus 1.
  uint32_t a = static_cast<uint32_t>(t->file_rowid_width) + 1;
  const uint32_t indexes = h[kV7IndexCount];
  // The count steps through descriptors inside the header, so it is checked before it is used; the
  // word index and BLOB counts below are treated alike.
  if (indexes > kV7MaxIndexes) return kV7StatusIndexCount;
  for (uint32_t i = 0; i < indexes; ++i) {
    const uint8_t* d = h + kV7IndexDescs + i * kV7IndexDescSize;
    for (uint32_t k = 0; k < kV7KeyPartsSize / 4; ++k) {
      const uint32_t pos = get_be(d + kV7DescKeyParts + 4 * k, 2);
      if (pos == 0) break;
      // Positions count from 1, so a part at 21 of length 10 ends at byte 30. If nothing reaches
      // further, the buffer is 30 bytes for a record of 500.
      a = std::max(a, pos + d[kV7DescKeyParts + 4 * k + 2] - 1);
    }
  }
  const uint32_t words = h[kV7WordIndexCount];
  if (words > kV7MaxWordIndexes) return kV7StatusWordIndexCount;
  for (uint32_t i = 0; i < words; ++i) {
    const uint8_t* e = h + kV7WordEntries + i * kV7WordEntrySize;
    // An entry not in use can hold old column positions, which must not lengthen the buffer.
    if (e[kV7WordWidthFlags] <= kV7WordInUseAbove) continue;
    for (uint32_t k = 0; k < kV7WordColumnsMax; ++k) {
      const uint8_t* c = e + kV7WordColumns + k * kV7WordColumnSize;
      const uint32_t pos = get_be(c, 2);
      if (pos == 0) break;
      // Same reckoning as for key parts, but here the length takes two bytes.
      a = std::max(a, pos + get_be(c + 2, 2) - 1);
    }
  }
  const uint32_t blobs = h[kV7BlobColumnCount];
  if (blobs > kV7BlobColumnsMax) return kV7StatusBlobColumnCount;
  for (uint32_t i = 0; i < blobs; ++i) a = std::max(a, get_be(h + kV7BlobColumns + 2 * i, 2) + 6);
  if ((t->special_column_flags & kV7SpecialExclusion) != 0 && words > 0) a = std::max<uint32_t>(a, t->exclusion_column);
  // Never longer than the record, whatever positions the header holds.
  const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(t->record_length), a);
  auto* b = static_cast<uint8_t*>(heap_alloc(length));
  if (b == nullptr) return kV7StatusKeyMemory;
  std::memset(b, 0, length);
  // Set only once the buffer is allocated and zeroed, so a failure on the way leaves the handle
  // without one and a later call can try again.
  t->key_buffer = b;
  t->key_buffer_length = static_cast<int16_t>(length);
  return kStatusOk;
}

}  // namespace vorn
