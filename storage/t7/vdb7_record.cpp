// Record slots and record writes of type-7 tables.

#include "storage/t7/vdb7_record.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/time/clock.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/field/vdb_dates.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_maint.h"
#include "storage/words/vdb_wsidx.h"
#include "storage/words/vdb_wstree.h"

namespace vorn {
namespace {

// ---- Header and page fields -------------------------------------------------------------

uint32_t h32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }
void set_h32(VdbTable* t, uint32_t at, uint32_t v) { put_be(t->header + at, v, 4); }
void add_h32(VdbTable* t, uint32_t at, int32_t d) { set_h32(t, at, h32(t, at) + static_cast<uint32_t>(d)); }

uint32_t p32(const uint8_t* p, uint32_t at) { return get_be(p + at, 4); }
uint32_t p16(const uint8_t* p, uint32_t at) { return get_be(p + at, 2); }

uint32_t reclen(const VdbTable* t) { return static_cast<uint32_t>(t->record_length); }
uint8_t* slot_bytes(const VdbTable* t, uint8_t* page, uint32_t slot) {
  return page + kV7PageHeaderSize + slot * reclen(t);
}
const uint8_t* slot_bytes(const VdbTable* t, const uint8_t* page, uint32_t slot) {
  return page + kV7PageHeaderSize + slot * reclen(t);
}

// A link read from a page or the header: 0, or a page of the used range.
bool link_ok(const VdbTable* t, uint32_t link) {
  return link == 0 || (link >= kV7FirstDataPage && link < h32(t, kV7HighWaterPage));
}

// The page's header, checked against the file (kV7StatusRoomPage if damaged).
StatusCode page_head(const VdbTable* t, const uint8_t* page, uint32_t n, Vdb7PageHeader* h) {
  if (vdb7_page_header_decode(page, kV7PageHeaderSize, h) != kStatusOk) return kV7StatusRoomPage;
  if (vdb7_page_header_check(*h, n, t->slots_per_page, h32(t, kV7FilePages)) != kStatusOk) return kV7StatusRoomPage;
  return kStatusOk;
}

// Sets the 4-byte link at `at` (next or previous) of data page n, rewriting
// only its 22-byte header.
StatusCode set_link(VdbTable* t, uint32_t n, uint32_t at, uint32_t value) {
  if (n == 0 || !link_ok(t, n)) return kV7StatusRoomPage;
  uint8_t head[kV7PageHeaderSize];
  // Read through the file's mapping where it holds the page already (mostly
  // a neighbour of a page just read: no system call), else through the
  // channel: a page past the mapping (one a batch load has just added) is
  // not worth mapping the file again for a few bytes.
  const uint64_t at_page = uint64_t{n} * t->page_size;
  StatusCode s = vdb_map_holds(t, at_page, sizeof head) ? vdb_file_pread(t, at_page, head, sizeof head)
                                                        : vdb_file_pread_direct(t, at_page, head, sizeof head);
  if (s != kStatusOk) return s;
  if (head[kV7PageKind] != kV7KindData) return kV7StatusRoomPage;
  put_be(head + at, value, 4);
  return vdb7_write_page_header(t, n, head);
}

// The two data page chains as page lists: kind 4, the full flag 0 on the
// chain with room and 0xFF on the full chain.
Vdb7ListShape chain_shape(uint32_t list) {
  return Vdb7ListShape{kV7PageKind, kV7KindData, kV7PageFullFlag,
                       static_cast<uint8_t>(list == kV7FullChainHead ? kV7PageFullMark : 0), 0, 0, kV7PageNext,
                       kV7PagePrev};
}

// Takes data page n (bytes in page) off the list whose head is at header
// offset `list`. The follower's back-link is written first, then the
// forward link into the follower (the previous page's, or the head, with
// the header written at once): a process stopped between the two leaves n
// still on the list with a back-link that the forward links do not confirm,
// which the next change finds its way around; and no page that has left the
// head is written (filled, freed) while the header on file still names it.
// A back-link is believed only when the page it names links to n; a page
// found on no list is left as it is.
StatusCode unlink(VdbTable* t, uint8_t* page, uint32_t n, uint32_t list) {
  const uint32_t next = p32(page, kV7PageNext);
  uint32_t prev = 0;
  bool on = true;
  StatusCode s =
      vdb7_list_prev(t, chain_shape(list), h32(t, list), n, p32(page, kV7PagePrev), kV7StatusRoomPage, &prev, &on);
  if (s != kStatusOk || !on) return s;
  if (!link_ok(t, next) || next == n) return kV7StatusRoomPage;
  if (next != 0) s = set_link(t, next, kV7PagePrev, prev);
  if (s != kStatusOk) return s;
  if (prev != 0) return set_link(t, prev, kV7PageNext, next);
  set_h32(t, list, next);
  return vdb7_write_header(t, false);
}

// Pushes data page n at the head of the list at header offset `list`: the
// old head's back-link is written now, the page by the caller, the header
// at the end of the change (until then the old head still heads the list
// on file, and a head's back-link is not believed).
StatusCode push(VdbTable* t, uint8_t* page, uint32_t n, uint32_t list) {
  const uint32_t head = h32(t, list);
  if (head == n) return kStatusOk;  // heads it already (a move taken back before it left)
  put_be(page + kV7PageNext, head, 4);
  put_be(page + kV7PagePrev, 0, 4);
  set_h32(t, list, n);
  return head != 0 ? set_link(t, head, kV7PagePrev, n) : kStatusOk;
}

// Writes the header of data page n that has just joined a list: its list
// flag and links as `page` holds them, its slot fields as the file holds
// them (as_filed, the 22 header bytes on file), so that a header written
// before the page itself (by a page allocation on the way) never names a
// list member whose page on file says otherwise, and no slot the change has
// not written yet counts as used.
StatusCode write_joined(VdbTable* t, const uint8_t* page, uint32_t n, const uint8_t* as_filed) {
  uint8_t head[kV7PageHeaderSize];
  std::memcpy(head, as_filed, sizeof head);
  head[kV7PageFullFlag] = page[kV7PageFullFlag];
  put_be(head + kV7PageNext, p32(page, kV7PageNext), 4);
  put_be(head + kV7PagePrev, p32(page, kV7PagePrev), 4);
  return vdb7_write_page_header(t, n, head);
}

StatusCode to_full(VdbTable* t, uint8_t* page, uint32_t n, const uint8_t* as_filed) {
  StatusCode s = unlink(t, page, n, kV7RoomChainHead);
  if (s == kStatusOk) s = push(t, page, n, kV7FullChainHead);
  page[kV7PageFullFlag] = kV7PageFullMark;
  if (s == kStatusOk) s = write_joined(t, page, n, as_filed);
  return s;
}

StatusCode to_room(VdbTable* t, uint8_t* page, uint32_t n, const uint8_t* as_filed) {
  StatusCode s = unlink(t, page, n, kV7FullChainHead);
  if (s == kStatusOk) s = push(t, page, n, kV7RoomChainHead);
  page[kV7PageFullFlag] = 0;
  if (s == kStatusOk) s = write_joined(t, page, n, as_filed);
  return s;
}

// Which of the page's used slots its free-slot chain holds: the chain is
// followed while it names deleted slots below the mark, each once.
std::vector<bool> free_chain(const VdbTable* t, uint8_t* page, const Vdb7PageHeader& h) {
  std::vector<bool> on(h.slots_used, false);
  for (uint32_t slot = h.free_slot; slot < h.slots_used && !on[slot];) {
    const uint8_t* rec = slot_bytes(t, page, slot);
    if (rec[0] != kV7FreeSlotMark) break;
    on[slot] = true;
    slot = p16(rec, 1);
  }
  return on;
}

// Whether free_chain holds `slot`: the same walk, without its list.
bool on_free_chain(const VdbTable* t, const uint8_t* page, const Vdb7PageHeader& h, uint32_t slot) {
  uint32_t at = h.free_slot;
  // The walk of free_chain ends where it meets a slot again, after at most
  // slots_used steps: these steps meet every slot it holds.
  for (uint32_t steps = 0; steps < h.slots_used && at < h.slots_used; ++steps) {
    const uint8_t* rec = slot_bytes(t, page, at);
    if (rec[0] != kV7FreeSlotMark) return false;
    if (at == slot) return true;
    at = p16(rec, 1);
  }
  return false;
}

StatusCode attach_page_buffer(VdbTable* t) { return vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2); }

// release_in of a slot a deletion marked, below the page's slot mark and
// off its free-slot chain. The page is searched where the file's mapping
// (or a held write) holds it, and only the slot's link and the page's
// header are written. *done false (status 0): another case (the slot not
// marked, or the page's last in use), left to release_in.
StatusCode release_marked(VdbTable* t, RowId id, bool* done) {
  *done = false;
  if (id.page == 0 || !link_ok(t, id.page)) return kV7StatusReleaseRead;
  StatusCode s = attach_page_buffer(t);
  if (s != kStatusOk) return s;
  const uint8_t* page = nullptr;
  if (vdb7_view_page(t, id.page, t->page_buffer_a, &page) != kStatusOk) return kV7StatusReleaseRead;
  Vdb7PageHeader h;
  s = page_head(t, page, id.page, &h);
  if (s != kStatusOk) return s;
  if (id.slot >= h.slots_used) return kV7StatusRoomSlot;
  const uint8_t* rec = slot_bytes(t, page, id.slot);
  if (id.slot + 1u == h.slots_used || rec[0] != kV7FreeSlotMark) return kStatusOk;
  if (on_free_chain(t, page, h, id.slot)) return kV7StatusRoomSlot;
  // A slot marked deleted already is off the chain until the header names
  // it, so its link goes first in a write of its own (unless the mark's
  // write carried it, mark_deleted): then only the page's header changes,
  // in one write (a page moving to the list with room is written once, as a
  // member of it with the slot at the head of its chain). What is written is
  // taken from the page before anything is (the view may not outlive a
  // write).
  uint8_t head[kV7PageHeaderSize];
  std::memcpy(head, page, sizeof head);
  const bool link_filed = p16(rec, kV7FreeSlotNext) == h.free_slot;
  uint8_t link[kV7FreeSlotNext + 2];
  link[0] = kV7FreeSlotMark;
  put_be(link + kV7FreeSlotNext, h.free_slot, 2);
  put_be(head + kV7PageFreeSlot, id.slot, 2);
  const bool was_full = h.slots_used == t->slots_per_page && h.free_slot == kV7SlotNone;
  *done = true;
  if (!link_filed) s = vdb7_write_row(t, id, link, sizeof link);
  if (s == kStatusOk) s = was_full ? to_room(t, head, id.page, head) : vdb7_write_page_header(t, id.page, head);
  if (s != kStatusOk) return s;
  add_h32(t, kV7RowCount, -1);
  return kStatusOk;
}

// Takes back slot id of the page held in page_buffer_a (read first unless
// in_buffer). With `restore`, the slot's bytes become those record-length
// bytes before the page is written (the undo of an insertion). With
// `marked`, the slot may be marked deleted already (by a deletion, before
// its keys went), as long as its page's free-slot chain does not hold it.
StatusCode release_in(VdbTable* t, RowId id, bool in_buffer, const uint8_t* restore, bool marked = false) {
  if (marked && !in_buffer && restore == nullptr) {
    bool done = false;
    const StatusCode r = release_marked(t, id, &done);
    if (done || r != kStatusOk) return r;
  }
  StatusCode s = attach_page_buffer(t);
  if (s != kStatusOk) return s;
  uint8_t* page = t->page_buffer_a;
  if (!in_buffer) {
    if (id.page == 0 || !link_ok(t, id.page)) return kV7StatusReleaseRead;
    if (vdb7_read_page(t, id.page, page) != kStatusOk) return kV7StatusReleaseRead;
  }
  Vdb7PageHeader h;
  s = page_head(t, page, id.page, &h);
  if (s != kStatusOk) return s;
  if (id.slot >= h.slots_used) return kV7StatusRoomSlot;
  uint8_t filed[kV7PageHeaderSize];
  std::memcpy(filed, page, sizeof filed);
  uint8_t* rec = slot_bytes(t, page, id.slot);
  const bool dead = rec[0] == kV7FreeSlotMark;
  if (dead && (!marked || on_free_chain(t, page, h, id.slot))) return kV7StatusRoomSlot;
  rec[0] = kV7FreeSlotMark;
  const bool was_full = h.slots_used == t->slots_per_page && h.free_slot == kV7SlotNone;
  if (id.slot + 1u == h.slots_used) {
    if (was_full) s = to_room(t, page, id.page, filed);
    if (s != kStatusOk) return s;
    // Only slots on the free-slot chain drop with the mark or join the chain
    // laid again: a deleted slot off the chain was taken by an addition that
    // stopped before writing its row, and keys may name it; it is handed out
    // again only after the page-chain pass and the index rebuild.
    const std::vector<bool> chained = free_chain(t, page, h);
    uint32_t mark = id.slot;
    while (mark > 0 && chained[mark - 1]) --mark;
    put_be(page + kV7PageSlotsUsed, mark, 2);
    if (mark < id.slot) {
      // Free slots dropped with the mark: the chain holds the others, lowest first.
      uint32_t head = kV7SlotNone;
      for (uint32_t i = mark; i-- > 0;) {
        if (!chained[i]) continue;
        put_be(slot_bytes(t, page, i) + 1, head, 2);
        head = i;
      }
      put_be(page + kV7PageFreeSlot, head, 2);
    }
    if (mark == 0) {
      s = unlink(t, page, id.page, kV7RoomChainHead);
      if (s == kStatusOk) s = vdb7_page_give_back(t, id.page, page);
      if (s != kStatusOk) return s;
      add_h32(t, kV7DataPages, -1);
      add_h32(t, kV7RowCount, -1);
      return kStatusOk;
    }
  } else {
    // (A slot marked deleted already, below the mark: release_marked.)
    put_be(rec + 1, h.free_slot, 2);
    put_be(page + kV7PageFreeSlot, id.slot, 2);
    if (was_full) s = to_room(t, page, id.page, filed);
    if (s != kStatusOk) return s;
  }
  if (restore != nullptr) std::memcpy(rec, restore, reclen(t));
  s = vdb7_write_slot_page(t, id.page, page);
  if (s != kStatusOk) return s;
  add_h32(t, kV7RowCount, -1);
  return kStatusOk;
}

// The bytes a deletion's first write puts into slot id of a live record
// (their number returned): the deleted mark and, when the three bytes lie
// in one 4 KB block, the link the slot takes on its page's free-slot chain
// (the chain's head as the page's header has it now). The link means
// nothing before the page's header names the slot, and spares the release
// a write of its own; release_in writes it still when the head has changed.
uint32_t mark_deleted(VdbTable* t, RowId id, uint8_t* bytes) {
  constexpr uint32_t kWithLink = kV7FreeSlotNext + 2;
  bytes[0] = kV7FreeSlotMark;
  const uint64_t at = vdb7_row_position(t, id);
  uint8_t head[kV7PageHeaderSize];
  if (at == 0 || reclen(t) < kWithLink || !vdb_undo_in_one_block(at, kWithLink) ||
      vdb7_read_page_part(t, id.page, 0, sizeof head, head) != kStatusOk)
    return 1;
  std::memcpy(bytes + kV7FreeSlotNext, head + kV7PageFreeSlot, 2);
  return kWithLink;
}

// ---- Keys and word-index entries ---------------------------------------------------------

bool has_word_indexes(const VdbTable* t) { return t->header[kV7WordIndexCount] != 0; }

bool index_in_use(const VdbTable* t, uint32_t i) {
  return t->header[kV7IndexDescs + i * kV7IndexDescSize + kV7DescKeyLength] != 0;
}

// Whether an index is in use (vdb7_indexes_in_use above 0), answered at the
// first one.
bool any_index_in_use(const VdbTable* t) {
  if (t->header == nullptr) return false;
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i)
    if (index_in_use(t, i)) return true;
  return false;
}

// The keys of a new row into every index in use; place (may be empty) where
// the unique check found one of them to go.
StatusCode tree_insert_keys(VdbTable* t, const uint8_t* image, RowId id, int32_t* done, const Vdb7KeyPlace& place) {
  *done = 0;
  uint8_t key[kV7KeyLengthMax] = {};
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    if (!index_in_use(t, i)) continue;
    StatusCode s = vdb7_key_build(t, key, image, t->record_length, static_cast<int32_t>(i), &id);
    if (s == kStatusOk) s = vdb7_key_insert_at(t, key, id, static_cast<int32_t>(i), place);
    if (s != kStatusOk) return s;
    ++*done;
  }
  return kStatusOk;
}

StatusCode tree_delete_keys(VdbTable* t, const uint8_t* image, RowId id, int32_t count) {
  uint8_t key[kV7KeyLengthMax] = {};
  StatusCode first = kStatusOk;
  for (uint32_t i = 0; i < kV7MaxIndexes && count > 0; ++i) {
    if (!index_in_use(t, i)) continue;
    --count;
    StatusCode s = vdb7_key_build(t, key, image, t->record_length, static_cast<int32_t>(i), &id);
    if (s == kStatusOk) s = vdb7_key_delete(t, key, id, static_cast<int32_t>(i));
    if (first == kStatusOk) first = s;
  }
  return first;
}

// The row's image for the word indexes: null when absent or excluded.
const uint8_t* word_row(const VdbTable* t, const uint8_t* image) {
  return image != nullptr && row_is_indexable(t, image) ? image : nullptr;
}

StatusCode words_change(VdbTable* t, const uint8_t* new_image, const uint8_t* old_image, RowId id) {
  const uint8_t* now = word_row(t, new_image);
  const uint8_t* was = word_row(t, old_image);
  if (now == nullptr && was == nullptr) return kStatusOk;
  const int32_t n = t->record_length;
  for (int i = 0; i < static_cast<int>(kWsMaxIndexes); ++i) {
    const StatusCode s = wsidx_row_change(t, i, now, n, was, n, id);
    if (s == kStatusOk) continue;
    // Each word index undoes its own failed change; the earlier ones go back.
    while (i-- > 0) wsidx_row_change(t, i, was, n, now, n, id);
    return s;
  }
  return kStatusOk;
}

const Vdb7KeyParts* g_key_parts = nullptr;

const Vdb7KeyParts& key_parts() {
  static const Vdb7KeyParts kNone{};
  return g_key_parts != nullptr ? *g_key_parts : kNone;
}

StatusCode insert_keys(VdbTable* t, const uint8_t* image, RowId id, int32_t* done, const Vdb7KeyPlace& place) {
  *done = 0;
  if (!any_index_in_use(t)) return kStatusOk;
  const auto fn = key_parts().insert_keys;
  return fn != nullptr ? fn(t, image, id, done) : tree_insert_keys(t, image, id, done, place);
}

StatusCode delete_keys(VdbTable* t, const uint8_t* image, RowId id, int32_t count) {
  if (count == 0) return kStatusOk;
  const auto fn = key_parts().delete_keys;
  return (fn != nullptr ? fn : tree_delete_keys)(t, image, id, count);
}

StatusCode word_change(VdbTable* t, const uint8_t* new_image, const uint8_t* old_image, RowId id) {
  if (!has_word_indexes(t)) return kStatusOk;
  const auto fn = key_parts().word_change;
  return (fn != nullptr ? fn : words_change)(t, new_image, old_image, id);
}

// The writes of one row's change that its word indexes take part in: the
// row's bytes (its new bytes, or its deleted mark), its word-index entries
// and the header that names the word indexes' roots, first pages and
// counts, held and written to the file together (storage/core/vdb_batch.h),
// as one change a kill cannot cut. A word-index change splits, links and
// frees several pages and moves the runs of words other rows hold, and no
// order of those writes leaves every state between them usable; held, a
// killed writer leaves the row with the entries of the bytes it holds,
// before or after the change, and no word index in part (the next writer,
// or a reader that finds the image, puts back a write-out that was cut).
// So no entry ever names a row that does not hold its word, and searches
// need not read the rows again. Nothing is held without word indexes, or
// where no image can be kept (no side file): the writes then go to the file
// one by one as they are made.
class HeldRowChange {
 public:
  explicit HeldRowChange(VdbTable* t) : t_(t) {
    if (!has_word_indexes(t)) return;
    std::memcpy(header_.data(), t->header, header_.size());
    held_ = was_ = vdb_batch_hold(t);
  }
  ~HeldRowChange() {
    if (held_) drop();
  }
  HeldRowChange(const HeldRowChange&) = delete;
  HeldRowChange& operator=(const HeldRowChange&) = delete;

  // True while the change's writes are held (until commit).
  bool held() const { return held_; }
  // True when they were held: a failure then leaves nothing of the change
  // on file, and the header buffer as it was before it.
  bool was_held() const { return was_; }

  // Writes the header into the held writes, then all of them to the file.
  // Held, a failure drops the change (nothing of it reaches the file) and
  // puts the header buffer back as it was; the status says why. Not held:
  // 0, the writes having been made.
  StatusCode commit() {
    if (!held_) return kStatusOk;
    held_ = false;
    StatusCode s = vdb7_write_header(t_, false);
    if (s != kStatusOk) {
      vdb_batch_drop(t_);
    } else {
      s = vdb_batch_end(t_);
    }
    if (s != kStatusOk) std::memcpy(t_->header, header_.data(), header_.size());
    return s;
  }

 private:
  void drop() {
    held_ = false;
    vdb_batch_drop(t_);
    std::memcpy(t_->header, header_.data(), header_.size());
  }

  VdbTable* t_;
  std::array<uint8_t, kV7HeaderShortSize> header_;  // filled only where word indexes are changed
  bool held_ = false;
  bool was_ = false;
};

// Refuses a record image whose key is held already, before the change
// writes anything: a kill between the record's write and its keys must never
// leave a second row under a key the index holds once. Only the indexes
// whose key does not carry the RowId are asked (the others cannot hold the
// key of a row not yet stored, nor of this row under another RowId); for an
// update of row self only those whose key changes (KeyChanges).
// kV7StatusDuplicateKey, or a search's damage status. An entry that names no
// row of its key (vdb7_entry_stale: left by a writer killed in a change)
// holds nothing: it is removed here, and the check goes on. Index machinery
// put in place of the trees (Vdb7KeyParts) answers for itself when it
// changes keys. With place, the search is the insertion's own descent, and
// a key not held leaves its place there (vdb7_key_place).
StatusCode key_not_held(VdbTable* t, int32_t index, const uint8_t* image, const RowId* self,
                        Vdb7KeyPlace* place = nullptr) {
  uint8_t key[kV7KeyLengthMax] = {};
  StatusCode s = vdb7_key_build(t, key, image, t->record_length, index, nullptr);
  if (s == kV7StatusRowIdNeeded) return kStatusOk;
  if (s != kStatusOk) return s;
  RowId holder{};
  s = place != nullptr ? vdb7_key_place(t, key, index, &holder, place)
                       : vdb7_tree_find(t, key, t->page_buffer_b, &holder, index);
  if (s == kV7StatusKeyNotFound) return kStatusOk;
  if (s != kStatusOk) return s;
  if (self != nullptr && holder == *self) return kStatusOk;
  if (!vdb7_entry_stale(t, index, key, holder)) return kV7StatusDuplicateKey;
  return vdb7_key_delete(t, key, holder, index);
}

// The check of a new row's image. The first index in use, whose key goes in
// first, is checked last, by the insertion's descent: *place, where its key
// goes (tree_insert_keys).
StatusCode keys_not_held(VdbTable* t, const uint8_t* image, Vdb7KeyPlace* place) {
  *place = Vdb7KeyPlace{};
  if (!any_index_in_use(t) || key_parts().insert_keys != nullptr) return kStatusOk;
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  int32_t first = -1;
  for (uint32_t i = 0; s == kStatusOk && i < kV7MaxIndexes; ++i) {
    if (!index_in_use(t, i)) continue;
    if (first < 0) {
      first = static_cast<int32_t>(i);
    } else {
      s = key_not_held(t, static_cast<int32_t>(i), image, nullptr);
    }
  }
  if (s == kStatusOk && first >= 0) s = key_not_held(t, first, image, nullptr, place);
  return s;
}

// The keys an update changes, as it changes them: the new keys go in before
// the row's new bytes are written, the old keys come out after, so that the
// row has its entries whichever bytes it holds when its writer is stopped
// (an entry of the other bytes names no row of its key then, and counts as
// absent: vdb7_entry_stale).
struct KeyChanges {
  struct Change {
    int32_t index;
    uint8_t old_key[kV7KeyLengthMax];
    uint8_t new_key[kV7KeyLengthMax];
    bool added;    // the new key went in here
    bool dropped;  // the old key came out (both set as the change is counted)
  };
  Change changes[kV7MaxIndexes];
  uint32_t count = 0;
};

// The indexes whose key differs between the two images of row id.
StatusCode key_changes(VdbTable* t, RowId id, const uint8_t* new_image, const uint8_t* old_image, KeyChanges* out) {
  out->count = 0;
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    if (!index_in_use(t, i)) continue;
    const int32_t index = static_cast<int32_t>(i);
    Vdb7Tree tr;
    KeyChanges::Change& c = out->changes[out->count];
    StatusCode s = vdb7_tree_of(t, index, &tr);
    if (s != kStatusOk) return s;
    // The same bytes under every part make the same key.
    if (vdb7_key_bytes_same(tr.desc, new_image, old_image, t->record_length)) continue;
    // The key's bytes that a part cut short by the record leaves unwritten
    // are zeros; those past the key are never read.
    std::memset(c.old_key, 0, tr.key_length);
    std::memset(c.new_key, 0, tr.key_length);
    s = vdb7_key_build(t, c.old_key, old_image, t->record_length, index, &id);
    if (s == kStatusOk) s = vdb7_key_build(t, c.new_key, new_image, t->record_length, index, &id);
    if (s != kStatusOk) return s;
    if (std::memcmp(c.old_key, c.new_key, tr.key_length) == 0) continue;
    c.index = index;
    c.added = c.dropped = false;
    ++out->count;
  }
  return kStatusOk;
}

// The check of an update's image of row self: the keys it changes.
StatusCode changed_keys_not_held(VdbTable* t, const uint8_t* image, RowId self, const KeyChanges& k) {
  if (k.count == 0) return kStatusOk;
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  for (uint32_t j = 0; s == kStatusOk && j < k.count; ++j) s = key_not_held(t, k.changes[j].index, image, &self);
  return s;
}

// Inserts the new keys of the changes. An entry of the new key naming the
// row already (left by an update of it that was stopped) counts as in.
StatusCode add_new_keys(VdbTable* t, RowId id, KeyChanges* k) {
  if (k->count == 0) return kStatusOk;
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  for (uint32_t j = 0; s == kStatusOk && j < k->count; ++j) {
    KeyChanges::Change& c = k->changes[j];
    RowId holder{};
    const StatusCode found = vdb7_tree_find(t, c.new_key, t->page_buffer_b, &holder, c.index);
    if (found == kStatusOk && holder == id) continue;
    s = vdb7_key_insert(t, c.new_key, id, c.index);
    c.added = s == kStatusOk;
  }
  return s;
}

// Deletes the old keys of the changes. An old key that is not there (the
// row lacked it) is nothing to delete.
StatusCode drop_old_keys(VdbTable* t, RowId id, KeyChanges* k) {
  for (uint32_t j = 0; j < k->count; ++j) {
    KeyChanges::Change& c = k->changes[j];
    const StatusCode s = vdb7_key_delete(t, c.old_key, id, c.index);
    if (s == kV7StatusKeyNotFound || s == kV7StatusOtherRowId) continue;
    if (s != kStatusOk) return s;
    c.dropped = true;
  }
  return kStatusOk;
}

// Takes back what add_new_keys and drop_old_keys did: the old keys in
// again, then the new keys out.
void take_back_keys(VdbTable* t, RowId id, KeyChanges* k) {
  for (uint32_t j = k->count; j-- > 0;) {
    KeyChanges::Change& c = k->changes[j];
    if (c.dropped) vdb7_key_insert(t, c.old_key, id, c.index);
    if (c.added) vdb7_key_delete(t, c.new_key, id, c.index);
    c.dropped = c.added = false;
  }
}

// ---- BLOB columns of one change ----------------------------------------------------------------

struct BlobStep {
  const BlobColumn* col;
  BlobId old_id;  // the stored reference
  BlobId new_id;  // what the record gets
  bool wrote;     // new_id was written by this change
  bool replace;   // the old value goes once the record is written
};

struct BlobPlan {
  BlobPlan() {}  // (the steps past count are never read: nothing set there per change)
  union {
    BlobStep steps[kV7BlobColumnsMax];
  };
  uint32_t count = 0;
};

bool field_fits(const VdbTable* t, const BlobColumn* c) {
  return c->record_offset >= 0 && static_cast<uint32_t>(c->record_offset) + kBlobIdSize <= reclen(t);
}

// The steps of the handle's BLOB columns; stored is the record as the file
// holds it (null for a new record).
BlobPlan blob_plan(const VdbTable* t, const uint8_t* stored) {
  BlobPlan plan;
  for (const BlobColumn* c = blob_columns_first(t); c != nullptr && plan.count < kV7BlobColumnsMax; c = c->next) {
    if (!field_fits(t, c)) continue;
    BlobStep& s = plan.steps[plan.count++];
    s = BlobStep{c, {}, {}, false, false};
    if (stored != nullptr) s.old_id = blob_id_get(stored + c->record_offset);
    if (c->value == nullptr) {
      s.new_id = s.old_id;  // unbound: keeps its value
    } else {
      s.replace = stored != nullptr && !blob_id_is_null(s.old_id);
    }
  }
  return plan;
}

void blob_undo(VdbTable* t, BlobPlan& plan) {
  for (uint32_t i = 0; i < plan.count; ++i) {
    if (plan.steps[i].wrote) blob_delete(t, plan.steps[i].new_id);
    plan.steps[i].wrote = false;
  }
}

// Writes the bound non-empty values for owner; a failure deletes the ones
// written before it.
StatusCode blob_write_new(VdbTable* t, RowId owner, BlobPlan& plan) {
  for (uint32_t i = 0; i < plan.count; ++i) {
    BlobStep& s = plan.steps[i];
    if (s.col->value == nullptr || s.col->value_length <= 0) continue;
    const StatusCode st = blob_write(t, owner, s.col, &s.new_id);
    if (st != kStatusOk) {
      blob_undo(t, plan);
      return st;
    }
    s.wrote = true;
  }
  return kStatusOk;
}

void blob_put_ids(const BlobPlan& plan, uint8_t* image) {
  for (uint32_t i = 0; i < plan.count; ++i) blob_id_put(image + plan.steps[i].col->record_offset, plan.steps[i].new_id);
}

// Lets the values that row id named go once the change is written (all of
// them: a deletion; the replaced ones: an update), to be freed after a flush
// (blob_release). A value that cannot be kept stays behind as space no row
// names, which the page-chain pass reclaims: the change stands.
void blob_let_go(VdbTable* t, RowId id, const BlobPlan& plan, bool all) {
  for (uint32_t i = 0; i < plan.count; ++i) {
    const BlobStep& s = plan.steps[i];
    if (all || s.replace) blob_release(t, s.old_id, id, static_cast<uint16_t>(s.col->record_offset));
  }
}

// A record-length buffer for the scope: a record of up to kInline bytes
// (most tables') is held in place, so that a change of many rows asks the
// heap for nothing per row; a longer one is on the heap.
struct RecordBuffer {
  static constexpr uint32_t kInline = 512;
  uint8_t* bytes;
  explicit RecordBuffer(const VdbTable* t)
      : bytes(reclen(t) <= kInline ? in_place_ : static_cast<uint8_t*>(heap_alloc(reclen(t)))) {}
  ~RecordBuffer() {
    if (bytes != in_place_) heap_free(bytes);
  }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

 private:
  uint8_t in_place_[kInline];
};

void set_current_row(VdbTable* t, RowId id) {
  t->current_record = id.slot;
  if (t->rowid_bytes != nullptr && t->rowid_codec != nullptr)
    t->rowid_codec->put(t, t->rowid_bytes, t->rowid_width, id);
}

// The in-memory header after a change: the short header written, the update
// ended with the first failure.
StatusCode finish(VdbTable* t, StatusCode s) {
  const StatusCode w = vdb7_write_header(t, false);
  if (s == kStatusOk) s = w;
  vdb7_end_update(t, s);
  return s;
}

// What one insertion has done so far, for its undo.
struct Insertion {
  explicit Insertion(const VdbTable* t) : image(t), saved(t) {}
  RecordBuffer image;  // the record as written
  RecordBuffer saved;  // the slot's bytes before it was taken
  RowId id{};
  BlobPlan plan;
  uint32_t counter = 0;  // the serial counter before
  int32_t keys = 0;      // index keys inserted
  Vdb7KeyPlace place;    // where the unique check found a key to go
  bool taken = false, locked = false, page_written = false, words = false;
  bool header_written = false;  // the header went down with the row, and nothing changed it since
  bool whole = true;  // page_buffer_a holds the slot's page whole (else its header and the slot)
};

// Takes back in reverse order what an insertion did: word-index entries,
// keys, BLOB values, the record lock, then the slot, released with its bytes
// as they were before, and the serial counter. The header buffer then counts
// what it counted before the insertion.
void undo_insert(VdbTable* t, Insertion& in) {
  if (!in.taken) return;
  if (in.words) word_change(t, nullptr, in.image.bytes, in.id);
  delete_keys(t, in.image.bytes, in.id, in.keys);
  blob_undo(t, in.plan);
  if (in.locked) vdb7_unlock_range(t, in.id);
  if (!in.page_written && !in.whole) {
    // The page whole, as the buffer would hold it: the file's bytes, with
    // the buffer's header and slot (the file may lack the header's write).
    uint8_t head[kV7PageHeaderSize];
    std::memcpy(head, t->page_buffer_a, sizeof head);
    if (vdb7_read_page(t, in.id.page, t->page_buffer_a) == kStatusOk) {
      std::memcpy(t->page_buffer_a, head, sizeof head);
      in.whole = true;
    }
  }
  // The slot as the release expects it: live.
  if (!in.page_written) std::memcpy(slot_bytes(t, t->page_buffer_a, in.id.slot), in.image.bytes, reclen(t));
  release_in(t, in.id, !in.page_written && in.whole, in.saved.bytes);
  set_h32(t, kV7SerialCounter, in.counter);
}

// Ends an insertion whose steps gave s: the header written, or, when that or
// a step failed, everything taken back and the header written once more.
StatusCode insertion_end(VdbTable* t, Insertion& in, StatusCode s) {
  if (s == kStatusOk && !in.header_written) s = vdb7_write_header(t, false);
  if (s != kStatusOk) {
    undo_insert(t, in);
    return finish(t, s);
  }
  vdb7_end_update(t, kStatusOk);
  return kStatusOk;
}

// The whole pages of a batch, `wanted` of them, pushed onto the full list,
// *count raised by the records they hold. The records come as pointers
// (live: wanted x slots_per_page of them, in order), copied into a run
// buffer of the function's, or already in their slots in the caller's page
// images (images: wanted pages, page size apart), whose header bytes and
// bytes after the slots are then the function's. The pages are taken first
// and, from records, the header written once with them counted; the pages
// are written, consecutive ones in one write, each linking its neighbours;
// only then does the old list head link back to the first and the header
// buffer name the last as the head. A process killed on the way leaves
// pages the file counts as used but no list holds, never a list through a
// page not written. From records (a table in use), each run goes down with
// its pages' headers zero (free pages to the page-chain pass) and the
// headers follow one by one, the last page's first: a kill inside the run's
// write, which keeps only its beginning, leaves no page whose header counts
// slots its rows never reached. From images (a file a killed process
// discards whole) each run is one write with its headers. When a page
// cannot be taken, the pages already taken are written and linked and the
// taking's status returned; when a write fails, none is linked.
StatusCode write_full_pages(VdbTable* t, size_t wanted, const std::vector<const uint8_t*>* live, uint8_t* images,
                            int32_t* count) {
  const uint32_t per_page = t->slots_per_page, length = reclen(t);
  if (wanted == 0) return kStatusOk;
  // Runs of consecutive pages, at most kRunPages to a write from the run
  // buffer; the caller's images are written in runs as long as they go.
  constexpr size_t kRunPages = 128;
  const size_t run_pages = images != nullptr ? wanted : std::min(wanted, kRunPages);
  std::unique_ptr<uint8_t, void (*)(void*)> run(nullptr, heap_free);
  if (images == nullptr) {
    run.reset(static_cast<uint8_t*>(heap_alloc(run_pages * t->page_size)));
    if (run == nullptr) return kV7StatusWorkMemory;
  }
  std::vector<uint8_t> heads(images == nullptr ? run_pages * kV7PageHeaderSize : 0);  // written after the run
  std::vector<uint32_t> pages;
  pages.reserve(wanted);
  bool unwritten = false;
  StatusCode taken = kStatusOk;
  while (pages.size() < wanted) {
    uint32_t n = 0;
    taken = vdb7_alloc_page_unwritten(t, &n, &unwritten);
    if (taken != kStatusOk) break;
    pages.push_back(n);
  }
  if (pages.empty()) return taken;
  // A file in use learns of pages past its end before they are written; a
  // file discarded whole when its writer dies (images) need not.
  StatusCode s = unwritten && live != nullptr ? vdb7_write_header(t, false) : kStatusOk;
  const uint32_t old_head = h32(t, kV7FullChainHead);
  const size_t used = kV7PageHeaderSize + size_t{per_page} * length;  // the rest of a page is zero
  for (size_t k = 0; s == kStatusOk && k < pages.size();) {
    size_t end = k + 1;
    while (end < pages.size() && end - k < run_pages && pages[end] == pages[end - 1] + 1) ++end;
    uint8_t* first = images != nullptr ? images + k * t->page_size : run.get();
    for (size_t j = k; j < end; ++j) {
      uint8_t* page = first + (j - k) * t->page_size;
      std::memset(page + used, 0, t->page_size - used);
      Vdb7PageHeader h;
      h.full = kV7PageFullMark;
      h.slots_used = static_cast<uint16_t>(per_page);
      h.next = j == 0 ? old_head : pages[j - 1];
      h.prev = j + 1 < pages.size() ? pages[j + 1] : 0;
      vdb7_page_header_encode(h, page, t->page_size);
      if (images == nullptr)
        for (uint32_t r = 0; r < per_page; ++r) std::memcpy(slot_bytes(t, page, r), (*live)[j * per_page + r], length);
      if (images == nullptr) {
        std::memcpy(heads.data() + (j - k) * kV7PageHeaderSize, page, kV7PageHeaderSize);
        std::memset(page, 0, kV7PageHeaderSize);
      }
    }
    s = vdb7_write_pages(t, pages[k], first, static_cast<uint32_t>(end - k));
    for (size_t j = end; images == nullptr && s == kStatusOk && j-- > k;)
      s = vdb7_write_page_header(t, pages[j], heads.data() + (j - k) * kV7PageHeaderSize);
    k = end;
  }
  if (s == kStatusOk && old_head != 0) s = set_link(t, old_head, kV7PagePrev, pages.front());
  if (s != kStatusOk) return s;
  const uint32_t stored = static_cast<uint32_t>(pages.size()) * per_page;
  set_h32(t, kV7FullChainHead, pages.back());
  add_h32(t, kV7RowCount, static_cast<int32_t>(stored));
  add_h32(t, kV7DataPages, static_cast<int32_t>(pages.size()));
  *count += static_cast<int32_t>(stored);
  return taken;
}

// The records of live from `from` on put into pages with room (new pages
// when none has room), *count raised by those written. REQUIRES: the header
// loaded under its lock, the page buffer attached.
StatusCode write_rest(VdbTable* t, const std::vector<const uint8_t*>& live, size_t from, int32_t* count) {
  uint8_t* page = t->page_buffer_a;
  const uint32_t length = reclen(t);
  StatusCode s = kStatusOk;
  for (size_t i = from; s == kStatusOk && i < live.size();) {
    RowId first{};
    int32_t n = static_cast<int32_t>(live.size() - i);
    s = vdb7_take_rowids(t, &first, &n);
    if (s != kStatusOk) break;
    for (int32_t k = 0; k < n; ++k) std::memcpy(slot_bytes(t, page, first.slot + k), live[i + k], length);
    s = vdb7_write_slot_page(t, first.page, page);
    if (s != kStatusOk) {
      add_h32(t, kV7RowCount, -n);  // the slots counted were never written
      break;
    }
    i += static_cast<size_t>(n);
    *count += n;
  }
  return s;
}

}  // namespace

const Vdb7KeyParts* vdb7_set_key_parts(const Vdb7KeyParts* parts) {
  const Vdb7KeyParts* old = g_key_parts;
  g_key_parts = parts;
  return old;
}

int32_t vdb7_indexes_in_use(const VdbTable* t) {
  if (t->header == nullptr) return 0;
  int32_t n = 0;
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i)
    if (index_in_use(t, i)) ++n;
  return n;
}

// ---- Record slots ----------------------------------------------------------------------------------

StatusCode vdb7_take_rowids(VdbTable* t, RowId* first, int32_t* count, bool whole) {
  StatusCode s = attach_page_buffer(t);
  if (s != kStatusOk) return s;
  uint8_t* page = t->page_buffer_a;
  const uint32_t per_page = t->slots_per_page;
  const uint32_t want = count != nullptr && *count > 1 ? static_cast<uint32_t>(*count) : 1;
  uint32_t n = 0, d = 0;
  const uint32_t head = h32(t, kV7RoomChainHead);
  if (head != 0) {
    if (!link_ok(t, head)) return kV7StatusRoomPage;
    if (whole || count != nullptr) {
      s = vdb7_read_page(t, head, page);
    } else {
      // The header, and the one slot handed out, from the page where the
      // file's mapping (or a held write) holds it.
      const uint8_t* seen = nullptr;
      s = vdb7_view_page(t, head, page, &seen);
      Vdb7PageHeader at;
      if (s == kStatusOk && seen != page) {
        std::memcpy(page, seen, kV7PageHeaderSize);
        if (page_head(t, page, head, &at) != kStatusOk) return kV7StatusRoomPage;
        const uint32_t slot = at.free_slot != kV7SlotNone ? at.free_slot : at.slots_used;
        if (slot < per_page) std::memcpy(slot_bytes(t, page, slot), slot_bytes(t, seen, slot), reclen(t));
      }
    }
    if (s != kStatusOk) return s;
    Vdb7PageHeader h;
    if (page_head(t, page, head, &h) != kStatusOk || h.full != 0) return kV7StatusRoomPage;
    n = head;
    uint8_t filed[kV7PageHeaderSize];
    std::memcpy(filed, page, sizeof filed);
    bool fills = false;
    if (h.free_slot == kV7SlotNone) {
      if (h.slots_used >= per_page) return kV7StatusRoomPage;
      d = std::min(per_page - h.slots_used, want);
      *first = RowId{n, h.slots_used};
      put_be(page + kV7PageSlotsUsed, h.slots_used + d, 2);
      fills = h.slots_used + d == per_page;
    } else {
      const uint8_t* rec = slot_bytes(t, page, h.free_slot);
      const uint32_t next = p16(rec, 1);
      if (rec[0] != kV7FreeSlotMark || (next != kV7SlotNone && next >= h.slots_used)) return kV7StatusRoomSlot;
      d = 1;
      *first = RowId{n, h.free_slot};
      put_be(page + kV7PageFreeSlot, next, 2);
      fills = next == kV7SlotNone && h.slots_used == per_page;
    }
    if (fills) s = to_full(t, page, n, filed);
    if (s != kStatusOk) {
      // The move is taken back: the lists and their links as before.
      to_room(t, page, n, filed);
      return s;
    }
  } else {
    s = vdb7_alloc_page(t, &n);
    if (s != kStatusOk) return s;
    d = std::min(per_page, want);
    Vdb7PageHeader h;
    h.slots_used = static_cast<uint16_t>(d);
    std::memset(page, 0, t->page_size);
    vdb7_page_header_encode(h, page, t->page_size);
    const uint32_t list = d == per_page ? kV7FullChainHead : kV7RoomChainHead;
    const uint32_t old_head = h32(t, list);
    s = push(t, page, n, list);
    if (d == per_page) page[kV7PageFullFlag] = kV7PageFullMark;
    // On file at once as a member of its list without a slot in use.
    uint8_t empty[kV7PageHeaderSize];
    if (s == kStatusOk) s = vdb7_page_header_encode(Vdb7PageHeader{}, empty, sizeof empty);
    if (s == kStatusOk) s = write_joined(t, page, n, empty);
    if (s != kStatusOk) {
      // The list as before, and the page given back.
      set_h32(t, list, old_head);
      if (old_head != 0) set_link(t, old_head, kV7PagePrev, 0);
      vdb7_page_give_back(t, n, page);
      return s;
    }
    add_h32(t, kV7DataPages, 1);
    *first = RowId{n, 0};
  }
  add_h32(t, kV7RowCount, static_cast<int32_t>(d));
  if (count != nullptr) *count = static_cast<int32_t>(d);
  t->last_page = n;
  return kStatusOk;
}

StatusCode vdb7_release_rowid(VdbTable* t, RowId id) { return release_in(t, id, false, nullptr); }

// ---- Stamps ----------------------------------------------------------------------------------------

void vdb7_apply_stamps(const VdbTable* t, uint8_t* record) {
  const uint32_t length = reclen(t);
  const uint32_t seconds = t->stamp_column, millis = t->ms_stamp_column;
  if ((t->special_column_flags & kV7SpecialModTime) != 0 && seconds >= 1 && seconds - 1 + 4 <= length)
    put_be(record + seconds - 1, static_cast<uint32_t>(now_unix_seconds()), 4);
  if ((t->special_column_flags & kV7SpecialMillis) != 0 && millis >= 1 && millis - 1 + 6 <= length)
    int_to_be48(record + millis - 1, static_cast<uint64_t>(now_timestamp_ms()));
}

// ---- Slots -------------------------------------------------------------------------------------------

StatusCode vdb7_write_record(VdbTable* t, RowId id, ByteSpan record) {
  if (record.bytes == nullptr || record.length != t->record_length || record.bytes[0] != 0) return kV7StatusBadRewrite;
  StatusCode s = vdb7_need_header(t, 0, 0);
  if (s != kStatusOk) return s;
  if (id.page < kV7FirstDataPage || id.page >= h32(t, kV7HighWaterPage)) return kStatusRowIdBadPage;
  set_current_row(t, id);
  if (blob_columns_first(t) == nullptr) {
    // A row that runs across a 4 KB boundary of the file is written under
    // the header lock, which keeps its undo image (storage/core/vdb_undo.h)
    // until the write is done.
    const uint64_t at = vdb7_row_position(t, id);
    if (t->header_locked || vdb_undo_in_one_block(at, reclen(t)))
      return vdb7_write_row(t, id, record.bytes, reclen(t));
    s = vdb7_lock_header(t);
    if (s == kStatusOk) s = vdb7_write_row(t, id, record.bytes, reclen(t));
    vdb7_unlock_header(t);
    return s;
  }

  s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  RecordBuffer image(t), stored(t);
  if (image.bytes == nullptr || stored.bytes == nullptr) return finish(t, kV7StatusWorkMemory);
  if (id.page >= h32(t, kV7HighWaterPage)) return finish(t, kStatusRowIdBadPage);  // as the header now says
  s = vdb7_read_row(t, id, stored.bytes, reclen(t));
  if (s != kStatusOk) return finish(t, s);
  if (stored.bytes[0] == kV7FreeSlotMark) return finish(t, kV7StatusRecordDeleted);
  std::memcpy(image.bytes, record.bytes, reclen(t));
  vdb7_apply_stamps(t, image.bytes);
  BlobPlan plan = blob_plan(t, stored.bytes);
  s = blob_write_new(t, id, plan);
  if (s != kStatusOk) return finish(t, s);
  blob_put_ids(plan, image.bytes);
  s = vdb7_write_row(t, id, image.bytes, reclen(t));
  if (s != kStatusOk) {
    blob_undo(t, plan);
    return finish(t, s);
  }
  blob_let_go(t, id, plan, false);
  return finish(t, kStatusOk);
}

StatusCode vdb7_write_batch(VdbTable* t, RowId, int32_t* count, const uint8_t* records, int32_t total_length) {
  const int32_t asked = *count;
  *count = 0;
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  const uint32_t length = reclen(t), per_page = t->slots_per_page;
  if (length == 0 || per_page == 0 || records == nullptr) return finish(t, kV7StatusRecordLength);
  const uint32_t capped = std::min<uint32_t>(asked > 0 ? static_cast<uint32_t>(asked) : 0,
                                             total_length > 0 ? static_cast<uint32_t>(total_length) / length : 0);
  std::vector<const uint8_t*> live;
  live.reserve(capped);
  for (uint32_t i = 0; i < capped; ++i)
    if (records[size_t{i} * length] != kV7FreeSlotMark) live.push_back(records + size_t{i} * length);
  s = attach_page_buffer(t);
  if (s != kStatusOk) return finish(t, s);
  uint8_t* page = t->page_buffer_a;

  // One record with BLOB columns: its values are written with it, and the
  // whole is undone when a write fails, the header's included.
  if (live.size() == 1 && capped == 1 && blob_columns_first(t) != nullptr) {
    Insertion in(t);
    if (in.image.bytes == nullptr || in.saved.bytes == nullptr) return finish(t, kV7StatusWorkMemory);
    s = vdb7_take_rowids(t, &in.id, nullptr);
    if (s != kStatusOk) return finish(t, s);
    in.taken = true;
    in.counter = h32(t, kV7SerialCounter);
    std::memcpy(in.saved.bytes, slot_bytes(t, page, in.id.slot), length);
    std::memcpy(in.image.bytes, live[0], length);
    in.plan = blob_plan(t, nullptr);
    s = blob_write_new(t, in.id, in.plan);
    if (s == kStatusOk) {
      blob_put_ids(in.plan, in.image.bytes);
      std::memcpy(slot_bytes(t, page, in.id.slot), in.image.bytes, length);
      s = vdb7_write_slot_page(t, in.id.page, page);
      in.page_written = s == kStatusOk;
    }
    s = insertion_end(t, in, s);
    if (s == kStatusOk) *count = 1;
    return s;
  }

  // Whole pages, straight onto the full list; the rest into pages with room.
  s = write_full_pages(t, live.size() / per_page, &live, nullptr, count);
  if (s == kStatusOk) s = write_rest(t, live, static_cast<size_t>(*count), count);
  return finish(t, s);
}

StatusCode vdb7_write_page_images(VdbTable* t, uint8_t* images, uint32_t records, int32_t* count) {
  *count = 0;
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  const uint32_t length = reclen(t), per_page = t->slots_per_page;
  if (length == 0 || per_page == 0 || images == nullptr) return finish(t, kV7StatusRecordLength);
  s = attach_page_buffer(t);
  if (s != kStatusOk) return finish(t, s);
  const uint32_t full = records / per_page;
  s = write_full_pages(t, full, nullptr, images, count);
  if (s == kStatusOk && records > full * per_page) {
    // The records of the page after the whole ones, where the caller put them.
    uint8_t* last = images + size_t{full} * t->page_size;
    std::vector<const uint8_t*> rest;
    rest.reserve(records - full * per_page);
    for (uint32_t r = 0; r < records - full * per_page; ++r) rest.push_back(slot_bytes(t, last, r));
    s = write_rest(t, rest, 0, count);
  }
  return finish(t, s);
}

StatusCode vdb7_set_serial(VdbTable* t, uint32_t counter, uint32_t position) {
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  if (position != 0 && (position < 2 || static_cast<int32_t>(position) > t->record_length - 3)) {
    vdb7_end_update(t, kV7StatusSerialPosition);
    return kV7StatusSerialPosition;
  }
  set_h32(t, kV7SerialCounter, counter);
  put_be(t->header + kV7SerialColumn, position, 2);
  return finish(t, kStatusOk);
}

StatusCode vdb7_next_serial(VdbTable* t, uint32_t* counter) {
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  if (get_be(t->header + kV7SerialColumn, 2) != 0) {
    vdb7_end_update(t, kV7StatusSerialRefused);
    return kV7StatusSerialRefused;
  }
  *counter = h32(t, kV7SerialCounter);
  set_h32(t, kV7SerialCounter, *counter + 1);
  return finish(t, kStatusOk);
}

// ---- Insertion -----------------------------------------------------------------------------------------

namespace {

// The insertion's steps: slot (its page written with the slot taken), record
// lock, BLOB values, index keys, the page with the record, word-index
// entries, the serial counter (the last three, with the header, as one held
// change on a table with word indexes: HeldRowChange). A failing step undoes
// its own part; undo_insert takes back the steps before it.
StatusCode insert_steps(VdbTable* t, ByteSpan record, int32_t lock, Insertion& in) {
  if (record.bytes == nullptr || record.length < t->record_length) return kV7StatusRecordShort;
  StatusCode s = vdb7_key_buffer_ensure(t);
  if (s != kStatusOk) return s;
  const uint32_t length = reclen(t);
  if (in.image.bytes == nullptr || in.saved.bytes == nullptr) return kV7StatusWorkMemory;
  std::memcpy(in.image.bytes, record.bytes, length);
  const uint32_t serial = get_be(t->header + kV7SerialColumn, 2);
  in.counter = h32(t, kV7SerialCounter);
  if (serial >= 1 && serial - 1 + 4 <= length) put_be(in.image.bytes + serial - 1, in.counter, 4);
  vdb7_apply_stamps(t, in.image.bytes);
  in.image.bytes[0] = 0;
  // A key held already refuses the record before a slot is taken.
  s = keys_not_held(t, in.image.bytes, &in.place);
  if (s != kStatusOk) return s;

  const uint32_t data_pages = h32(t, kV7DataPages);
  s = vdb7_take_rowids(t, &in.id, nullptr, false);
  if (s != kStatusOk) return s;
  in.taken = true;
  // A page read from the file changed in its header alone (the buffer holds
  // that and the slot); a new one is written whole the first time.
  const bool new_page = h32(t, kV7DataPages) != data_pages;
  in.whole = new_page;
  uint8_t* slot = slot_bytes(t, t->page_buffer_a, in.id.slot);
  std::memcpy(in.saved.bytes, slot, length);
  // The slot goes on file as taken before any key names it: off its page's
  // free-slot chain or below its mark, still marked deleted. A process
  // stopped from here until the record is written leaves keys naming a slot
  // without a row, which no later addition is handed; the keys are written
  // before the row, so that no row is ever live without its unique keys.
  // A fresh slot (past its page's mark: one on the free-slot chain is marked
  // already) is marked in a write of its own first, where no reader looks
  // (a deletion that lowers the mark leaves marked slots there too): the
  // page's write that takes it then changes its header alone, within one
  // 4 KB block, and needs no undo image.
  if (slot[0] != kV7FreeSlotMark) {
    slot[0] = kV7FreeSlotMark;
    s = vdb7_write_row(t, in.id, slot, 1);
  }
  if (s == kStatusOk)
    s = new_page ? vdb7_write_slot_page(t, in.id.page, t->page_buffer_a)
                 : vdb7_write_page_header(t, in.id.page, t->page_buffer_a);

  in.plan = blob_plan(t, nullptr);
  if (s == kStatusOk && lock != 0) {
    s = vdb7_lock_record(t, in.id);
    in.locked = s == kStatusOk;
  }
  if (s == kStatusOk) s = blob_write_new(t, in.id, in.plan);
  if (s == kStatusOk) {
    blob_put_ids(in.plan, in.image.bytes);
    s = insert_keys(t, in.image.bytes, in.id, &in.keys, in.place);
  }
  if (s == kStatusOk) {
    // The row, its word-index entries and the header go down together where
    // the writes can be held; dropped, none of them is on file.
    HeldRowChange held(t);
    // The page is on file as the buffer holds it but for the slot.
    std::memcpy(slot, in.image.bytes, length);
    s = vdb7_write_row(t, in.id, slot, length);
    in.page_written = s == kStatusOk;
    if (s == kStatusOk) {
      s = word_change(t, in.image.bytes, nullptr, in.id);
      in.words = s == kStatusOk;
      if (s != kStatusOk) in.keys = vdb7_indexes_in_use(t);
    }
    if (s == kStatusOk && serial != 0) set_h32(t, kV7SerialCounter, get_be(in.image.bytes + serial - 1, 4) + 1);
    if (s == kStatusOk) s = held.commit();
    in.header_written = s == kStatusOk && held.was_held();
    if (s != kStatusOk && held.was_held()) in.page_written = in.words = false;
  }
  return s;
}

}  // namespace

StatusCode vdb7_insert_record(VdbTable* t, ByteSpan record, int32_t lock, RowId* out) {
  Insertion in(t);
  const StatusCode s = insert_steps(t, record, lock, in);
  if (s != kStatusOk) {
    undo_insert(t, in);
    return s;
  }
  *out = in.id;
  return kStatusOk;
}

// ---- Add, delete, update ---------------------------------------------------------------------------------

// An insertion whose header write fails is undone as a failed step would be:
// the file never holds a row its header does not count. The header is then
// written once more, as after any failed insertion, since a page taken on the
// way (a new data page, an index or BLOB page) already changed it on file;
// the status stays the first failure.
StatusCode vdb7_add_record(VdbTable* t, ByteSpan record, int32_t lock, RowId* out) {
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  Insertion in(t);
  s = insertion_end(t, in, insert_steps(t, record, lock, in));
  if (s == kStatusOk) *out = in.id;
  return s;
}

namespace {

// Puts the keys of the record image back into every index in use (the undo
// of a deletion's key step); a key never deleted answers "duplicate" and stays.
void reinsert_keys(VdbTable* t, const uint8_t* image, RowId id) {
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    if (!index_in_use(t, i)) continue;
    uint8_t key[kV7KeyLengthMax] = {};
    if (vdb7_key_build(t, key, image, t->record_length, static_cast<int32_t>(i), &id) == kStatusOk)
      vdb7_key_insert(t, key, id, static_cast<int32_t>(i));
  }
}

// Releases slot id and writes the header, as one step that a failure takes
// back: the bytes of every page the release wrote are written back, the
// last first (the slot's own page is the release's last write), and the
// header buffer gets its fields back; the caller writes the header again.
// *gone tells whether the slot stays released: after a success, and when
// not even the slot's page could be written back (the release stands then,
// with the header on file behind it, as a process stopped before that header
// write leaves it; 0 is returned, since the row is gone).
StatusCode release_and_count(VdbTable* t, RowId id, bool* gone) {
  *gone = false;
  std::array<uint8_t, kV7HeaderShortSize> header;  // the header as it was, for a failure
  std::memcpy(header.data(), t->header, header.size());
  Vdb7WriteUndo undo(t);
  StatusCode s = release_in(t, id, false, nullptr, true);
  const bool released = s == kStatusOk;
  if (released) s = vdb7_write_header(t, false);
  if (s == kStatusOk) {
    *gone = true;
    return s;
  }
  size_t restored = 0;
  undo.take_back(&restored);
  if (released && restored == 0) {
    *gone = true;
    return kStatusOk;
  }
  std::memcpy(t->header, header.data(), header.size());
  return s;
}

}  // namespace

// A deletion marks its row deleted (its first byte, from here on its
// entries count as absent, vdb7_entry_stale; with the slot's free-chain
// link where one write can carry both), removes the row's word-index entries
// and keys, releases the slot and writes the header; only then do its BLOBs
// go, to be freed once the deletion is on the disk (blob_release). Up to
// that header write each step is taken back when a later one fails, the
// mark last, so a failure leaves the row, its keys and its entries as they
// were. A BLOB that cannot be freed once the header counts the row gone is
// left behind as unreferenced space (which verification reports and the
// page-chain pass reclaims): the deletion happened, and is reported as
// done. A writer stopped after the mark leaves
// a deleted row off its page's free-slot chain, which no addition is handed
// before the page-chain pass. On a table with word indexes the mark and the
// removal of the entries go down as one held change (HeldRowChange), and so
// does their taking back.
StatusCode vdb7_delete_record(VdbTable* t, RowId id, int32_t header_lock, int32_t keep_update) {
  StatusCode s = vdb7_load_header(t, header_lock != 0 ? 1 : 0, 0);
  if (s != kStatusOk) return s;
  RecordBuffer image(t);
  s = vdb7_key_buffer_ensure(t);
  if (s == kStatusOk && image.bytes == nullptr) s = kV7StatusWorkMemory;
  if (s == kStatusOk) s = vdb7_read_record(t, id, image.bytes, t->record_length, 1, 0, nullptr, 0);
  if (s == kStatusOk && image.bytes[0] == kV7FreeSlotMark) s = kV7StatusRecordDeleted;
  if (s == kStatusOk && lock_list_test(t, id) != kStatusOk) s = kV7StatusDeleteNotLocked;
  if (s != kStatusOk) {
    vdb7_end_update(t, s);
    return s;
  }
  const BlobPlan plan = blob_plan(t, image.bytes);

  uint8_t marked[kV7FreeSlotNext + 2];
  const uint32_t marked_length = mark_deleted(t, id, marked);
  bool words_out = false;  // the row's word-index entries are out
  {
    // The mark, the entries' removal and the header go down together where
    // the writes can be held; dropped, none of them is on file.
    HeldRowChange held(t);
    s = vdb7_write_row(t, id, marked, marked_length);
    if (s == kStatusOk) s = word_change(t, nullptr, image.bytes, id);
    if (s == kStatusOk) s = held.commit();
    words_out = s == kStatusOk;
  }
  if (s == kStatusOk) {
    s = delete_keys(t, image.bytes, id, vdb7_indexes_in_use(t));
    bool gone = false;
    if (s == kStatusOk) s = release_and_count(t, id, &gone);
    if (s != kStatusOk) reinsert_keys(t, image.bytes, id);
  }
  if (s != kStatusOk) {
    // The row live again with its entries, together where held.
    HeldRowChange back(t);
    if (words_out) word_change(t, image.bytes, nullptr, id);
    vdb7_write_row(t, id, image.bytes, marked_length);
    back.commit();
  }
  vdb7_unlock_if_held(t, id);
  if (s != kStatusOk) return finish(t, s);
  blob_let_go(t, id, plan, true);
  if (keep_update == 0) vdb7_end_update(t, kStatusOk);
  return kStatusOk;
}

// An update writes its new BLOB values, puts its new keys in, changes its
// word-index entries, writes the record, takes its old keys out and writes
// the header; only then do the replaced BLOBs go, to be freed once the
// update is on the disk (blob_release). A failure up to the header
// write takes every step back (the record first: a record that cannot be
// written back leaves the update standing, whole, and it is reported as
// done; the old keys it put back then name no row of theirs, and count as
// absent), so a failure leaves the row as it was. A replaced BLOB that
// cannot be freed is left behind as unreferenced space. On a table with word
// indexes the change of the entries and the record go down as one held
// change (HeldRowChange), and so does their taking back.
StatusCode vdb7_update_worker(VdbTable* t, RowId id, ByteSpan record) {
  if (record.bytes == nullptr || record.length < t->record_length) return kV7StatusUpdateShort;
  StatusCode s = vdb7_key_buffer_ensure(t);
  if (s != kStatusOk) return s;
  if (id.page < kV7FirstDataPage || id.page >= h32(t, kV7HighWaterPage)) return kStatusRowIdBadPage;
  RecordBuffer image(t), stored(t);
  if (image.bytes == nullptr || stored.bytes == nullptr) return kV7StatusWorkMemory;
  s = vdb7_read_record(t, id, stored.bytes, t->record_length, 1, 0, nullptr, 0);
  if (s != kStatusOk) return s;
  if (stored.bytes[0] == kV7FreeSlotMark) return kV7StatusRecordDeleted;
  if (lock_list_test(t, id) != kStatusOk) return kV7StatusUpdateNotLocked;
  std::memcpy(image.bytes, record.bytes, reclen(t));
  vdb7_apply_stamps(t, image.bytes);
  image.bytes[0] = 0;

  KeyChanges keys;
  s = key_changes(t, id, image.bytes, stored.bytes, &keys);
  if (s == kStatusOk) s = changed_keys_not_held(t, image.bytes, id, keys);
  if (s != kStatusOk) return s;

  // Each step below is undone in reverse order when a later one fails.
  BlobPlan plan = blob_plan(t, stored.bytes);
  s = blob_write_new(t, id, plan);
  if (s != kStatusOk) return s;
  blob_put_ids(plan, image.bytes);
  bool words = false, written = false, owed = false;
  s = add_new_keys(t, id, &keys);
  if (s == kStatusOk) {
    // The entries' change, the record and the header go down together where
    // the writes can be held; dropped, none of them is on file.
    HeldRowChange held(t);
    s = word_change(t, image.bytes, stored.bytes, id);
    words = s == kStatusOk;
    if (s == kStatusOk) {
      s = vdb7_write_row(t, id, image.bytes, reclen(t));
      written = s == kStatusOk;
    }
    if (s == kStatusOk) s = held.commit();
    if (s != kStatusOk && held.was_held()) words = written = false;
  }
  if (s == kStatusOk) s = drop_old_keys(t, id, &keys);
  if (s == kStatusOk) s = vdb7_write_header(t, false);
  if (s != kStatusOk && written) {
    // The record goes back before anything else does (with the entries,
    // together, where held); while it cannot, the update stands and the
    // header is written once more below.
    HeldRowChange back(t);
    const bool together = back.held() && words;
    StatusCode b = vdb7_write_row(t, id, stored.bytes, reclen(t));
    if (b == kStatusOk && together) b = word_change(t, stored.bytes, image.bytes, id);
    if (b == kStatusOk) b = back.commit();
    if (b != kStatusOk) {
      owed = true;
      s = kStatusOk;
    } else if (together) {
      words = false;
    }
  }
  if (s != kStatusOk) {
    if (words) word_change(t, stored.bytes, image.bytes, id);
    take_back_keys(t, id, &keys);
    blob_undo(t, plan);
    return s;
  }
  blob_let_go(t, id, plan, false);
  if (owed) vdb7_write_header(t, false);
  return kStatusOk;
}

StatusCode vdb7_update_record(VdbTable* t, RowId id, ByteSpan record, int32_t keep_lock) {
  StatusCode s = vdb7_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  s = vdb7_update_worker(t, id, record);
  if (s != kStatusOk) return finish(t, s);
  if (keep_lock == 0) vdb7_unlock_if_held(t, id);
  vdb7_end_update(t, kStatusOk);
  return kStatusOk;
}

}  // namespace vorn
