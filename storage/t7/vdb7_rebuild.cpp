// Index rebuilds of type-7 tables and the page-chain and BLOB pass (see
// vdb7_rebuild.h).
#include "storage/t7/vdb7_rebuild.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_build_level.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_blob_layout.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_layout.h"
#include "storage/t7/vdb7_tree_maint.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {

namespace {

uint32_t hdr32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }
uint32_t index_count(const VdbTable* t) { return std::min<uint32_t>(t->header[kV7IndexCount], kV7MaxIndexes); }

// ---- Kind 0 ------------------------------------------------------------------------------

StatusCode read_leaf(VdbTable* t, uint32_t page, uint8_t* buffer, StatusCode unreadable) {
  if (!vdb7_tree_page_ok(t, page) || vdb7_read_page(t, page, buffer) != kStatusOk) return unreadable;
  return kStatusOk;
}

StatusCode rebuild_index_set(VdbTable* t, int32_t i, BuildLevel* levels) {
  Vdb7Tree tr;
  StatusCode s = vdb7_tree_of(t, i, &tr);
  if (s != kStatusOk) return s;
  s = vdb7_index_free_tree(t, i);
  if (s != kStatusOk) return s;
  uint8_t* desc = tr.desc;
  const uint32_t k = tr.key_length;
  std::vector<uint8_t> leaf(t->page_size), last_key(k);
  bool have_key = false;
  uint32_t previous = 0, total = 0;
  Vdb7Walk walk = vdb7_walk_begin(t);
  for (uint32_t l = get_be(desc + kV7DescFirstLeaf, 4); l != 0;) {
    if (!vdb7_walk_step(&walk)) return kV7SetsPrevLink;  // a chain that runs in a circle
    s = read_leaf(t, l, leaf.data(), kV7SetsLeafRead);
    if (s != kStatusOk) return s;
    const uint32_t count = get_be(&leaf[kV7TreeCount], 2);
    if (leaf[kV7TreeKind] != kV7KindIndexLeaf || count > tr.leaf_cap) return kV7SetsNotLeaf;
    if (leaf[kV7LeafIndex] != static_cast<uint8_t>(i)) return kV7SetsOtherIndex;
    if (get_be(&leaf[kV7LeafPrev], 4) != previous) return kV7SetsPrevLink;
    const uint32_t next = get_be(&leaf[kV7LeafNext], 4);
    if (count > 0) {
      total += count;
      for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* key = &leaf[kV7LeafEntries + e * tr.leaf_size];
        if (have_key) {
          const int c = std::memcmp(key, last_key.data(), k);
          if (c == 0) return kV7SetsDuplicate;
          if (c < 0) return kV7SetsKeyOrder;
        }
        std::memcpy(last_key.data(), key, k);
        have_key = true;
      }
      s = vdb7_add_separator(t, &leaf[kV7LeafEntries], previous, l, 0, levels, i);
      if (s != kStatusOk) return s;
      previous = l;
    } else {
      const bool alone = get_be(&leaf[kV7LeafPrev], 4) == 0 && next == 0;
      s = vdb7_unlink_empty_leaf(t, l, leaf.data(), desc);
      if (s != kStatusOk) return s;
      if (alone) {
        if (hdr32(t, kV7RowCount) != 0) return kV7SetsOnlyLeafEmpty;
        break;
      }
    }
    l = next;
  }
  if (previous != get_be(desc + kV7DescLastLeaf, 4)) return kV7SetsLastLeaf;
  if (total != hdr32(t, kV7RowCount)) return kV7SetsTotal;
  put_be(desc + kV7DescKeyCount, total, 4);
  return kStatusOk;
}

// ---- Word indexes ------------------------------------------------------------------------

// Frees the pages of one kind along a chain whose next link lies at `next_at`.
StatusCode free_chain_of(VdbTable* t, uint32_t first, uint8_t kind, uint32_t next_at, std::vector<uint8_t>* buf,
                         std::unordered_set<uint32_t>* seen) {
  for (uint32_t p = first; p != 0 && vdb7_tree_page_ok(t, p) && seen->insert(p).second;) {
    StatusCode s = vdb7_read_page(t, p, buf->data());
    if (s != kStatusOk) return s;
    if ((*buf)[kWsPageKind] != kind) break;
    const uint32_t next = get_be(buf->data() + next_at, 4);
    std::fill(buf->begin(), buf->end(), 0);
    s = vdb7_free_page_with(t, p, buf->data());
    if (s != kStatusOk) return s;
    p = next;
  }
  return kStatusOk;
}

StatusCode free_ws_nodes(VdbTable* t, uint32_t page, uint32_t depth, uint32_t w, std::vector<uint8_t>* buf,
                         std::unordered_set<uint32_t>* seen) {
  if (depth >= kV7TreeMaxDepth || !vdb7_tree_page_ok(t, page) || seen->count(page) != 0) return kStatusOk;
  StatusCode s = vdb7_read_page(t, page, buf->data());
  if (s != kStatusOk) return s;
  if ((*buf)[kWsPageKind] != kV7KindWordNode) return kStatusOk;
  seen->insert(page);
  const uint32_t c = std::min<uint32_t>(get_be(buf->data() + kWsPageCount, 2), ws_node_capacity(t->page_size, w));
  std::vector<uint32_t> children(c + 1);
  children[0] = get_be(buf->data() + kWsNodeChild0, 4);
  for (uint32_t i = 1; i <= c; ++i) {
    children[i] = get_be(buf->data() + kWsNodeEntries + (i - 1) * (w + kWsNodeChildSize) + w, 4);
  }
  for (const uint32_t child : children) {
    s = free_ws_nodes(t, child, depth + 1, w, buf, seen);
    if (s != kStatusOk) return s;
  }
  std::fill(buf->begin(), buf->end(), 0);
  return vdb7_free_page_with(t, page, buf->data());
}

// ---- The pass ------------------------------------------------------------------------------

// A data-page chain being laid: its first and last page and the last page's
// 22 header bytes, written when its successor joins or at the end.
struct ChainRecord {
  uint32_t first = 0;
  uint32_t last = 0;
  uint8_t header[kV7PageHeaderSize] = {};
};

// The BLOB reference buffer and its work file.
struct BlobRefs {
  Channel* work = nullptr;
  uint32_t columns = 0;
  uint32_t capacity = 0;
  uint32_t buffered = 0;
  uint32_t written = 0;
  uint8_t* start = nullptr;
  ~BlobRefs() {
    chan_close(work);
    vm_free_accounted(start);
  }
};

StatusCode blobref_flush(BlobRefs* r, uint32_t count) {
  const long bytes = static_cast<long>(count) * kV7RefSize;
  if (count > 0 && vdb_file_write_counted(r->work, r->start, static_cast<size_t>(bytes)) != bytes) {
    return kV7PassShortWrite;
  }
  r->buffered = 0;
  r->written += count;
  return kStatusOk;
}

StatusCode blobref_add(BlobRefs* r, const uint8_t* entry) {
  std::memcpy(r->start + size_t{r->buffered} * kV7RefSize, entry, kV7RefSize);
  r->buffered += 1;
  return r->buffered == r->capacity ? blobref_flush(r, r->buffered) : kStatusOk;
}

StatusCode push_free_page(VdbTable* t, uint32_t page, uint8_t* image) {
  std::memset(image, 0, kV7FreeLinkSize);
  put_be(image + kV7FreeNext, hdr32(t, kV7FreePageHead), 4);
  if (vdb7_write_at(t, uint64_t{page} * t->page_size, image, kV7FreeLinkSize) != kStatusOk) return kV7PassFreeWrite;
  put_be(t->header + kV7FreePageHead, page, 4);
  return kStatusOk;
}

StatusCode chain_append(VdbTable* t, ChainRecord* c, uint32_t page, uint8_t* image) {
  if (c->first == 0) {
    c->first = page;
    put_be(image + kV7PagePrev, 0, 4);
  } else {
    put_be(image + kV7PagePrev, c->last, 4);
    put_be(c->header + kV7PageNext, page, 4);
    if (vdb7_write_page_header(t, c->last, c->header) != kStatusOk) return kV7PassLinkWrite;
  }
  c->last = page;
  std::memcpy(c->header, image, kV7PageHeaderSize);
  return kStatusOk;
}

StatusCode chain_close(VdbTable* t, ChainRecord* c, StatusCode failure) {
  if (c->first == 0) return kStatusOk;
  put_be(c->header + kV7PageNext, 0, 4);
  return vdb7_write_page_header(t, c->last, c->header) == kStatusOk ? kStatusOk : failure;
}

// Lays a page's free-slot chain again when it does not list exactly the
// slots marked free below `used`: those slots, in ascending order, the head
// at head_field, slot i's bytes at slot_of(i) with its next link at next_at.
// True when the chain was laid again.
template <typename SlotOf>
bool lay_free_slots(uint8_t* head_field, uint32_t used, uint8_t mark, uint32_t next_at, uint16_t none, SlotOf slot_of) {
  std::vector<uint32_t> empty;
  for (uint32_t i = 0; i < used; ++i) {
    if (slot_of(i)[0] == mark) empty.push_back(i);
  }
  // The chain as stored, followed at most `used` steps.
  std::vector<uint32_t> chained;
  for (uint32_t s = get_be(head_field, 2); s != none && chained.size() <= used;) {
    if (s >= used || slot_of(s)[0] != mark) {
      chained.push_back(none);  // damaged: laid again
      break;
    }
    chained.push_back(s);
    s = get_be(slot_of(s) + next_at, 2);
  }
  std::vector<uint32_t> sorted = chained;
  std::sort(sorted.begin(), sorted.end());
  if (sorted == empty) return false;
  for (size_t n = 0; n < empty.size(); ++n) {
    put_be(slot_of(empty[n]) + next_at, n + 1 < empty.size() ? empty[n + 1] : none, 2);
  }
  put_be(head_field, empty.empty() ? none : empty[0], 2);
  return true;
}

// Lays a data page's free-slot chain over its empty slots below its slot
// count when the chain does not list exactly them: a page that moves to the
// chain with room then hands its empty slots out. The page is written when
// it changed.
StatusCode mend_free_slots(VdbTable* t, uint32_t page, uint8_t* image) {
  const uint32_t used = std::min<uint32_t>(get_be(image + kV7PageSlotsUsed, 2), t->slots_per_page);
  if (!lay_free_slots(image + kV7PageFreeSlot, used, kV7FreeSlotMark, kV7FreeSlotNext, kV7SlotNone,
                      [&](uint32_t i) { return image + t->slot_offsets[i]; })) {
    return kStatusOk;
  }
  return vdb7_write_page(t, page, image) == kStatusOk ? kStatusOk : kV7PassSlotsWrite;
}

// The class lists of BLOB slot pages being laid: for each class its first
// page with room, its last, and the last page's next link as it lies in the
// file (written when a successor joins or the list ends).
struct BlobLists {
  uint32_t first[kBlobClassCount] = {};
  uint32_t last[kBlobClassCount] = {};
  uint32_t last_next[kBlobClassCount] = {};
};

StatusCode set_blob_next(VdbTable* t, uint32_t page, uint32_t next) {
  uint8_t link[4];
  put_be(link, next, 4);
  return vdb7_write_at(t, uint64_t{page} * t->page_size + kBlobSlotNext, link, sizeof link) == kStatusOk
             ? kStatusOk
             : kV7PassBlobListWrite;
}

// Lays slot page p (image, class cls) into its class list in ascending page
// order when it has room (a free slot or slots never handed out), else marks
// it full and off the list; its free-slot chain is laid again over its free
// slots when it does not list exactly them. The page is written when it
// changed; the list's previous page gets its next link.
StatusCode lay_blob_slot_page(VdbTable* t, BlobLists* lists, uint32_t p, uint8_t* image, uint32_t cls) {
  const uint32_t size = blob_slot_size(cls);
  const uint32_t per_page = t->blob_slots_per_page[cls];
  const uint32_t high = std::min<uint32_t>(get_be(image + kBlobSlotHighWater, 2), per_page);
  bool changed = high != get_be(image + kBlobSlotHighWater, 2);
  put_be(image + kBlobSlotHighWater, high, 2);
  changed |= lay_free_slots(image + kBlobSlotFreeHead, high, kBlobFreeSlotMark, kBlobSlotFreeNext, kBlobSlotNone,
                            [&](uint32_t i) { return image + kBlobSlotPageHeaderSize + i * size; });
  const bool room = get_be(image + kBlobSlotFreeHead, 2) != kBlobSlotNone || high < per_page;
  const uint8_t flag = room ? 0 : kBlobSlotFullMark;
  const uint32_t prev = room ? lists->last[cls] : 0;
  const uint32_t next = get_be(image + kBlobSlotNext, 4);
  changed |= image[kBlobSlotFull] != flag || get_be(image + kBlobSlotPrev, 4) != prev || (!room && next != 0);
  image[kBlobSlotFull] = flag;
  put_be(image + kBlobSlotPrev, prev, 4);
  if (!room) put_be(image + kBlobSlotNext, 0, 4);
  if (changed && vdb7_write_page(t, p, image) != kStatusOk) return kV7PassBlobListWrite;
  if (!room) return kStatusOk;
  if (lists->last[cls] == 0) {
    lists->first[cls] = p;
  } else if (lists->last_next[cls] != p) {
    const StatusCode s = set_blob_next(t, lists->last[cls], p);
    if (s != kStatusOk) return s;
  }
  lists->last[cls] = p;
  lists->last_next[cls] = get_be(image + kBlobSlotNext, 4);
  return kStatusOk;
}

// Ends the class lists: each last page's next link 0, each head in the header.
StatusCode close_blob_lists(VdbTable* t, const BlobLists& lists) {
  for (uint32_t cls = 0; cls < kBlobClassCount; ++cls) {
    if (lists.last[cls] != 0 && lists.last_next[cls] != 0) {
      const StatusCode s = set_blob_next(t, lists.last[cls], 0);
      if (s != kStatusOk) return s;
    }
    put_be(t->header + kV7BlobFreeHeads + 4 * cls, lists.first[cls], 4);
  }
  return kStatusOk;
}

StatusCode record_row_blobs(VdbTable* t, BlobRefs* r, uint32_t page, const uint8_t* image) {
  const uint32_t used = std::min<uint32_t>(get_be(image + kV7PageSlotsUsed, 2), t->slots_per_page);
  uint8_t entry[kV7RefSize];
  for (uint32_t s = 0; s < used; ++s) {
    const uint8_t* row = image + t->slot_offsets[s];
    if (row[0] == kV7FreeSlotMark) continue;
    for (uint32_t j = 0; j < r->columns; ++j) {
      const uint32_t d = get_be(t->header + kV7BlobColumns + 2 * j, 2);
      if (d + kBlobIdSize > static_cast<uint16_t>(t->record_length)) continue;
      if (get_be(row + d, 4) == 0) continue;
      std::memset(entry, 0, sizeof entry);
      put_be(entry + kV7RefOwnerPage, page, 4);
      put_be(entry + kV7RefOwnerSlot, s, 2);
      put_be(entry + kV7RefColumn, d, 2);
      std::memcpy(entry + kV7RefRowBlob, row + d, kBlobIdSize);
      const StatusCode st = blobref_add(r, entry);
      if (st != kStatusOk) return st;
    }
  }
  return kStatusOk;
}

// The owner being settled by the check of the sorted references.
struct OwnerState {
  uint8_t key[kV7RefOwnerKey] = {};
  bool row_seen = false;
  bool blob_seen = false;
  BlobId r;  // the BLOB id in the row
  BlobId s;  // the BLOB kept
};

StatusCode set_row_blob(VdbTable* t, const uint8_t* key, const BlobId* location) {
  const RowId id{get_be(key + kV7RefOwnerPage, 4), get_be(key + kV7RefOwnerSlot, 2)};
  const uint32_t d = get_be(key + kV7RefColumn, 2);
  const uint32_t length = static_cast<uint16_t>(t->record_length);
  if (d + kBlobIdSize > length) return kV7PassRowBuffer;
  std::vector<uint8_t> row(length);
  StatusCode s = vdb7_read_row(t, id, row.data(), length);
  if (s != kStatusOk) return s;
  blob_id_put(&row[d], location != nullptr ? *location : BlobId{});
  return vdb7_write_row(t, id, row.data(), length);
}

// Deletes a BLOB that no row keeps. A chain cut short (its writer stopped
// before the later pages were written) is freed as far as it goes: a page
// after the break is not this chain's, and the pass has already taken it
// for what it is.
StatusCode drop_blob(VdbTable* t, BlobId id) {
  const StatusCode s = blob_delete(t, id);
  const bool cut_short = s == kBlobStatusPageKind || s == kBlobStatusDeleteLink || s == kBlobStatusBeyondFile;
  return cut_short ? kStatusOk : s;
}

StatusCode finish_blob_owner(VdbTable* t, OwnerState* o) {
  StatusCode s = kStatusOk;
  if (get_be(o->key + kV7RefOwnerPage, 4) != 0) {
    if (o->row_seen && !o->blob_seen) {
      s = set_row_blob(t, o->key, nullptr);
    } else if (o->blob_seen && !o->row_seen) {
      s = drop_blob(t, o->s);
    } else if (o->row_seen && o->blob_seen && !(o->r == o->s)) {
      // The row names another row's value: it gets the one that names it.
      // A row that names nothing that reads whole (a value its change did
      // not finish writing before the power was lost) takes no value that
      // another change left naming its slot: its slot may have held a
      // deleted row whose value no flush freed yet, and that value is not
      // this row's.
      std::vector<uint8_t> page(t->page_size), buffer(t->page_size);
      if (blob_reads_whole(t, o->r, page.data(), buffer.data())) {
        s = set_row_blob(t, o->key, &o->s);
      } else {
        s = set_row_blob(t, o->key, nullptr);
        if (s == kStatusOk) s = drop_blob(t, o->s);
      }
    }
  }
  o->row_seen = false;
  o->blob_seen = false;
  return s;
}

StatusCode check_blob_refs(VdbTable* t, BlobRefs* r) {
  StatusCode s = blobref_flush(r, r->buffered);
  if (s != kStatusOk || r->written == 0) return s;
  // What the rows name as the file now holds it goes to the disk before a
  // BLOB they no longer name is freed (see blob_release).
  s = vdb_table_flush(t);
  if (s != kStatusOk) return s;
  Channel* merge = nullptr;
  void* memory = nullptr;
  s = fsort_records(static_cast<int32_t>(kV7RefSize), static_cast<int32_t>(r->written), r->work, &merge, &memory,
                    kV7RefSortBudget);
  chan_close(merge);
  vm_free_accounted(memory);
  vm_free_accounted(r->start);
  r->start = nullptr;
  if (s != kStatusOk) return s;
  if (chan_seek(r->work, 0, 0, 0) != 0) return kV7PassRewind;
  OwnerState o;
  uint8_t entry[kV7RefSize];
  for (uint32_t n = 0; n < r->written; ++n) {
    if (vdb_file_read_counted(r->work, entry, kV7RefSize) != static_cast<long>(kV7RefSize)) return kV7PassShortRead;
    if (get_be(entry + kV7RefOwnerPage, 4) < kV7FirstDataPage) {
      // A BLOB that names no data page as its owner (a slot whose bytes a
      // power loss left as zeros behind a slot count that reached the disk)
      // is no row's.
      s = drop_blob(
          t, BlobId{get_be(entry + kV7RefBlobPage, 4), static_cast<uint16_t>(get_be(entry + kV7RefBlobSlot, 2))});
      if (s != kStatusOk) return s;
      continue;
    }
    if (std::memcmp(entry, o.key, kV7RefOwnerKey) != 0) {
      s = finish_blob_owner(t, &o);
      if (s != kStatusOk) return s;
      std::memcpy(o.key, entry, kV7RefOwnerKey);
    }
    const BlobId at{get_be(entry + kV7RefBlobPage, 4), static_cast<uint16_t>(get_be(entry + kV7RefBlobSlot, 2))};
    if (at.page == 0) {
      o.row_seen = true;
      o.r = blob_id_get(entry + kV7RefRowBlob);
    } else if (!o.blob_seen) {
      // Of several BLOBs that name one row, the one the row references is
      // kept and the others deleted; when the row references none of them,
      // the first is kept. Keeping the referenced one leaves the row
      // pointing at the value it was written with, rather than at a BLOB a
      // half-finished change left behind.
      o.blob_seen = true;
      o.s = at;
    } else if (o.row_seen && o.r == at) {
      // Several BLOBs name the row: the one it references is kept.
      s = drop_blob(t, o.s);
      o.s = at;
    } else {
      s = drop_blob(t, at);
    }
    if (s != kStatusOk) return s;
  }
  return finish_blob_owner(t, &o);
}

// The chained-BLOB pages the pass met: kChainWhole for the first page of a
// chain that holds its value whole, kChainPage for any other page of kind 8.
constexpr uint8_t kChainPage = 1;
constexpr uint8_t kChainWhole = 2;
struct ChainPages {
  std::vector<uint8_t> pages;   // one byte a page below the high-water page
  std::vector<uint8_t> buffer;  // a page buffer for the chain checks
};

bool chain_page_any(uint32_t, void*) { return true; }

bool chain_page_reach(uint32_t page, void* user) {
  auto* reached = static_cast<std::vector<uint8_t>*>(user);
  if (page >= reached->size() || (*reached)[page] != 0) return false;
  (*reached)[page] = 1;
  return true;
}

// After the BLOB references are settled: every page of kind 8 that no whole
// chain kept for a row reaches (the rest of a chain cut short or taken apart
// by a stopped or unfinished change) becomes a free page.
StatusCode free_unkept_chains(VdbTable* t, ChainPages* chains, uint8_t* image) {
  std::vector<uint8_t> reached(chains->pages.size(), 0);
  for (uint32_t p = 0; p < chains->pages.size(); ++p) {
    if (chains->pages[p] != kChainWhole) continue;
    // Still a first page after the settling: a chain a row keeps.
    if (vdb7_read_page(t, p, image) != kStatusOk) return kV7PassPageRead;
    if (image[kBlobChainKind] != kV7KindBlobChain || get_be(image + kBlobChainSequence, 4) != 1) continue;
    blob_chain_check(t, p, image, chains->buffer.data(), chain_page_reach, &reached);
  }
  for (uint32_t p = 0; p < chains->pages.size(); ++p) {
    if (chains->pages[p] == 0 || reached[p] != 0) continue;
    uint8_t kind = 0;
    if (vdb7_read_page_part(t, p, kBlobChainKind, 1, &kind) != kStatusOk) return kV7PassPageRead;
    if (kind != kV7KindBlobChain) continue;  // freed by the settling
    const StatusCode s = push_free_page(t, p, image);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

}  // namespace

// ---- Kind 0 ------------------------------------------------------------------------------------

StatusCode vdb7_unlink_empty_leaf(VdbTable* t, uint32_t page, const uint8_t* leaf, uint8_t* desc) {
  const uint32_t p = get_be(leaf + kV7LeafPrev, 4), n = get_be(leaf + kV7LeafNext, 4);
  if (p == 0 && n == 0) return kStatusOk;
  std::vector<uint8_t> buf(t->page_size);
  if (p != 0) {
    StatusCode s = read_leaf(t, p, buf.data(), kV7SetsPrevRead);
    if (s != kStatusOk) return s;
    if (buf[kV7TreeKind] != kV7KindIndexLeaf) return kV7SetsPrevNotLeaf;
    put_be(&buf[kV7LeafNext], n, 4);
    if (vdb7_write_page(t, p, buf.data()) != kStatusOk) return kV7SetsPrevWrite;
  } else {
    put_be(desc + kV7DescFirstLeaf, n, 4);
  }
  if (n != 0) {
    StatusCode s = read_leaf(t, n, buf.data(), kV7SetsNextRead);
    if (s != kStatusOk) return s;
    if (buf[kV7TreeKind] != kV7KindIndexLeaf) return kV7SetsNextNotLeaf;
    put_be(&buf[kV7LeafPrev], p, 4);
    if (vdb7_write_page(t, n, buf.data()) != kStatusOk) return kV7SetsNextWrite;
  } else {
    put_be(desc + kV7DescLastLeaf, p, 4);
  }
  std::fill(buf.begin(), buf.end(), 0);
  return vdb7_free_page_with(t, page, buf.data()) == kStatusOk ? kStatusOk : kV7SetsFreeLeaf;
}

StatusCode vdb7_rebuild_index_sets(VdbTable* t) {
  for (uint32_t i = 0; i < index_count(t); ++i) {
    uint8_t* desc = vdb7_index_desc(t, static_cast<int32_t>(i));
    if (desc[kV7DescKeyLength] == 0) continue;
    BuildLevel levels[kBuildLevels] = {};
    StatusCode s = rebuild_index_set(t, static_cast<int32_t>(i), levels);
    // The levels are finished on failure too: the nodes built so far hang
    // under a root, where a full rebuild finds and frees them.
    const StatusCode f = vdb7_finish_levels(t, levels, desc);
    if (s == kStatusOk) s = f;
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

// ---- Kind 6 ------------------------------------------------------------------------------------

StatusCode vdb7_wsindex_free(VdbTable* t, uint32_t i) {
  if (i >= kV7MaxWordIndexes) return kWsStatusBadIndex;
  uint8_t* e = t->header + kV7WordEntries + i * kV7WordEntrySize;
  const uint32_t w = std::min<uint32_t>(e[kV7WordWidthFlags] >> kWsWidthShift, kWsWidthMax);
  std::vector<uint8_t> buf(t->page_size);
  std::unordered_set<uint32_t> seen;
  StatusCode s = free_ws_nodes(t, get_be(e + kWsEntryRoot, 4), 0, w, &buf, &seen);
  if (s == kStatusOk) s = free_chain_of(t, get_be(e + kWsEntryFirstLeaf, 4), kV7KindWordLeaf, kWsLeafNext, &buf, &seen);
  if (s == kStatusOk) s = free_chain_of(t, get_be(e + kWsEntryFirstRun, 4), kV7KindWordRun, kWsRunNext, &buf, &seen);
  if (s != kStatusOk) return s;
  e[kWsEntryHeight] = 1;
  put_be(e + kWsEntryWordCount, 0, 4);
  put_be(e + kWsEntryFirstLeaf, 0, 4);
  put_be(e + kWsEntryLastLeaf, 0, 4);
  put_be(e + kWsEntryRoot, 0, 4);
  put_be(e + kWsEntryFirstRun, 0, 4);
  return kStatusOk;
}

StatusCode vdb7_rebuild_word_indexes(VdbTable* t, int32_t n) {
  if (t->header[kV7WordIndexCount] == 0) return kStatusOk;
  StatusCode s = wsidx_open_all(t);
  if (s != kStatusOk) return s;
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    if (t->word_indexes[i] == nullptr || (n != 0 && static_cast<uint32_t>(n) != i + 1)) continue;
    s = vdb7_wsindex_free(t, i);
    if (s == kStatusOk) s = word_index_build(t, static_cast<int>(i));
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

// ---- Kind 3 ------------------------------------------------------------------------------------

uint32_t vdb7_count_rows(const VdbTable* t, const uint8_t* page) {
  const uint32_t used = std::min<uint32_t>(get_be(page + kV7PageSlotsUsed, 2), t->slots_per_page);
  uint32_t n = 0;
  for (uint32_t i = 0; i < used; ++i) n += page[t->slot_offsets[i]] != kV7FreeSlotMark ? 1 : 0;
  return n;
}

StatusCode vdb7_rebuild_pass(VdbTable* t) {
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2);
  if (s != kStatusOk) return s;
  if (t->slot_offsets == nullptr) return kV7StatusBufferBad;
  uint8_t* const image = t->page_buffer_a;
  BlobRefs refs;
  refs.columns = std::min<uint32_t>(t->header[kV7BlobColumnCount], kV7BlobColumnsMax);
  if (refs.columns > 0) {
    // At least one entry: a damaged row count of 0 must not keep the pass
    // from recounting the rows.
    const uint64_t wanted = uint64_t{hdr32(t, kV7RowCount)} * refs.columns * 2;
    refs.capacity = static_cast<uint32_t>(std::clamp<uint64_t>(wanted, 1, kV7RefBufferMax));
    refs.work = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0600, nullptr);
    if (refs.work == nullptr) return kV7PassWorkOpen;
    refs.start = static_cast<uint8_t*>(vm_reserve_accounted(size_t{refs.capacity} * kV7RefSize));
    if (refs.start == nullptr) return kV7PassNoBuffer;
  }
  uint32_t rows = 0, data_pages = 0;
  ChainRecord room, full;
  BlobLists lists;
  put_be(t->header + kV7FreePageHead, 0, 4);
  const uint32_t high = hdr32(t, kV7HighWaterPage);
  ChainPages chains;
  chains.pages.assign(refs.columns > 0 ? high : 0, 0);
  chains.buffer.assign(t->page_size, 0);
  uint8_t entry[kV7RefSize];
  for (uint32_t p = kV7FirstDataPage; p < high && s == kStatusOk; ++p) {
    if (vdb7_read_page(t, p, image) != kStatusOk) return kV7PassPageRead;
    switch (image[kV7PageKind]) {
      case kV7KindFree:
        s = push_free_page(t, p, image);
        break;
      case kV7KindData: {
        const uint32_t n = vdb7_count_rows(t, image);
        const uint8_t flag = image[kV7PageFullFlag];
        if (flag != 0 && flag != kV7PageFullMark) {
          s = push_free_page(t, p, image);
          break;
        }
        const bool is_full = n == t->slots_per_page;
        image[kV7PageFullFlag] = is_full ? kV7PageFullMark : 0;
        s = mend_free_slots(t, p, image);
        if (s == kStatusOk) s = chain_append(t, is_full ? &full : &room, p, image);
        if (s == kStatusOk && refs.columns > 0) s = record_row_blobs(t, &refs, p, image);
        data_pages += 1;
        rows += n;
        break;
      }
      case kV7KindBlobChain:
        if (refs.columns == 0) {
          s = push_free_page(t, p, image);
          break;
        }
        chains.pages[p] = kChainPage;
        // Only a chain that holds its value whole (each page's check value
        // fitting its bytes, where it carries one) is a BLOB a row may keep;
        // the pages of any other are freed with the chains no row keeps.
        if (get_be(image + kBlobChainSequence, 4) == 1 &&
            blob_chain_check(t, p, image, chains.buffer.data(), chain_page_any, nullptr) == kStatusOk) {
          chains.pages[p] = kChainWhole;
          std::memset(entry, 0, sizeof entry);
          std::memcpy(entry, image + kBlobChainOwnerPage, kV7RefOwnerKey);
          put_be(entry + kV7RefBlobPage, p, 4);
          std::memcpy(entry + kV7RefTail, image + kBlobChainSequence, kV7RefSize - kV7RefTail);
          s = blobref_add(&refs, entry);
        }
        break;
      case kV7KindBlobSlot: {
        if (refs.columns == 0) {
          s = push_free_page(t, p, image);
          break;
        }
        const uint32_t cls = image[kBlobSlotClass];
        if (cls < 1 || cls > kBlobClassCount) break;  // not a slot page this engine can read: left alone
        const uint32_t size = blob_slot_size(cls - 1);
        s = lay_blob_slot_page(t, &lists, p, image, cls - 1);
        const uint32_t used = get_be(image + kBlobSlotHighWater, 2);
        for (uint32_t i = 0; i < used && s == kStatusOk; ++i) {
          const uint8_t* slot = image + kBlobSlotPageHeaderSize + i * size;
          if (slot[kBlobSlotFreeMark] == kBlobFreeSlotMark) continue;
          std::memset(entry, 0, sizeof entry);
          std::memcpy(entry, slot + kBlobSlotOwnerPage, kV7RefOwnerKey);
          put_be(entry + kV7RefBlobPage, p, 4);
          put_be(entry + kV7RefBlobSlot, i, 2);
          s = blobref_add(&refs, entry);
        }
        break;
      }
      default:
        break;
    }
  }
  if (s != kStatusOk) return s;
  s = chain_close(t, &full, kV7PassFullLast);
  if (s == kStatusOk) s = chain_close(t, &room, kV7PassRoomLast);
  if (s == kStatusOk) s = close_blob_lists(t, lists);
  if (s != kStatusOk) return s;
  put_be(t->header + kV7RowCount, rows, 4);
  put_be(t->header + kV7DataPages, data_pages, 4);
  put_be(t->header + kV7RoomChainHead, room.first, 4);
  put_be(t->header + kV7FullChainHead, full.first, 4);
  for (uint32_t i = 0; i < index_count(t); ++i) put_be(vdb7_index_desc(t, static_cast<int32_t>(i)) + kV7DescKeyCount, rows, 4);
  if (refs.columns == 0) return kStatusOk;
  s = check_blob_refs(t, &refs);
  return s == kStatusOk ? free_unkept_chains(t, &chains, image) : s;
}

// ---- Slot 13 -----------------------------------------------------------------------------------

StatusCode vdb7_rebuild_indexes(VdbTable* t, int32_t kind, int32_t n, int32_t megabytes, int32_t notify) {
  StatusCode s = t->ops->vdb_op_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  if (notify) vdb_notify_start();
  put_be(t->header + kV7StampTag, vdb_process_tag(), 2);
  put_be(t->header + kV7StampSeconds, kV7RebuildRunning, 4);
  s = vdb7_write_header(t, false);
  if (s != kStatusOk) {
    // Nothing was rebuilt; the header with the marker is written once more,
    // and the first failure is the answer.
    vdb7_write_header(t, false);
    return s;
  }
  const int32_t budget = megabytes > 0 ? std::min(megabytes, 2047) * 1048576 : kV7RebuildDefaultBudget;
  switch (kind) {
    case 0:
      s = vdb7_rebuild_index_sets(t);
      if (s == kStatusOk) break;
      [[fallthrough]];
    case 1:
      s = vdb7_rebuild_btrees(t, 0, budget);
      if (s == kStatusOk) s = vdb7_rebuild_word_indexes(t, 0);
      break;
    case 3:
      s = vdb7_rebuild_pass(t);
      break;
    case 5:
      s = vdb7_rebuild_btrees(t, n, budget);
      break;
    case 6:
      s = vdb7_rebuild_word_indexes(t, n);
      break;
    default:
      break;
  }
  if (s != kStatusOk) {
    // The marker stays in the file; the descriptors and counts of the
    // rebuild reach it with it.
    vdb7_write_header(t, false);
    return s;
  }
  put_be(t->header + kV7StampSeconds, static_cast<uint32_t>(std::time(nullptr)), 4);
  // A completed rebuild whose header does not reach the file has not
  // completed: that write's failure is reported.
  s = vdb7_write_header(t, false);
  if (s == kStatusOk && notify) vdb_notify_complete(t, 8, megabytes, kind, s);
  return s;
}

}  // namespace vorn
