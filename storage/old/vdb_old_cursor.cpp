// The old-format index cursor: choosing an index, building its keys,
// positioning (first key, range start) and stepping (slot 2), and describing
// an index or the table (see vdb_old_index.h).
//
// Cursor state on the handle: `cur_index` (0-based) and `cur_direction`
// (1 descending) name the index, `leaf_block` holds a copy of the cursor's
// leaf, `leaf_pos` the entry last returned and `leaf_last` the leaf's last
// entry, `saved_key` the edge entry of the leaf last left (key and record
// number), `range_end_key` / `range_end_len` the end of a range scan.
//
//   positioned (synthetic empty leaf: next = first leaf, previous = last)
//     -> step [vdb_old_read_next]: entry after leaf_pos in the direction,
//        else the next (previous) leaf; a zero reference ends the index.
//   stepping into a leaf out of order or, while the dirty-read check is on,
//   one that does not link back -> repositioned on saved_key [reposition],
//   once a step; a second such leaf is a damaged chain.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/report/message.h"
#include "storage/core/vdb_lock.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"

namespace vorn {
namespace {

constexpr uint8_t kCaseBlindFlag = 0x02;
constexpr uint8_t kDescendingFlag = 0x01;
constexpr uint8_t kPartChanges = kCaseBlindFlag | kDescendingFlag;  // flags that change a part's bytes
constexpr uint8_t kBlank = 0x20;

uint32_t version_parts(const VdbTable* t) {
  return t->old_header[kOldVersion] == kOldVersionLarge ? kOld6MaxKeyParts : kOld25MaxKeyParts;
}
uint32_t desc_size(const VdbTable* t) { return static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]); }

// leaf_block holds one index block and, behind it, the block's number (4
// bytes, 0 for a synthetic leaf), which the link check of a step needs.
constexpr uint32_t kLeafNumberSize = 4;
uint32_t leaf_number(const VdbTable* t) { return get_be(t->leaf_block + t->leaf_block_size, kLeafNumberSize); }
void set_leaf_number(VdbTable* t, uint32_t n) { put_be(t->leaf_block + t->leaf_block_size, n, kLeafNumberSize); }

// The cursor buffers: one index block and K + R bytes of saved entry.
StatusCode ensure_cursor(VdbTable* t, const OldTree& x) {
  const int32_t bs = static_cast<int32_t>(x.bs);
  if (t->leaf_block == nullptr || t->leaf_block_size != bs) {
    heap_free(t->leaf_block);
    t->leaf_block = static_cast<uint8_t*>(heap_alloc(x.bs + kLeafNumberSize));
    t->leaf_block_size = t->leaf_block != nullptr ? bs : 0;
    if (t->leaf_block == nullptr) return kOldStatusNoMemLeaf;
    std::memset(t->leaf_block, 0, x.bs + kLeafNumberSize);
    t->leaf_block[kOldBlockKind] = kOldLeafBit;
  }
  const int32_t saved = static_cast<int32_t>(x.e());
  if (t->saved_key == nullptr || t->saved_key_size != saved) {
    heap_free(t->saved_key);
    t->saved_key = static_cast<uint8_t*>(heap_alloc(x.e()));
    t->saved_key_size = t->saved_key != nullptr ? saved : 0;
    if (t->saved_key == nullptr) return kOldStatusNoMemSavedKey;
    std::memset(t->saved_key, 0, x.e());
  }
  return kStatusOk;
}

void clear_range_end(VdbTable* t) {
  heap_free(t->range_end_key);
  t->range_end_key = nullptr;
  t->range_end_len = 0;
}

// leaf_block becomes an empty leaf between the first and the last leaf: the
// first step enters the first (descending: the last) leaf.
void synthetic_leaf(VdbTable* t, const OldTree& x) {
  std::memset(t->leaf_block, 0, x.bs);
  t->leaf_block[kOldBlockKind] = kOldLeafBit;
  x.set_ref(t->leaf_block + kOldLeafNext, x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit);
  x.set_ref(t->leaf_block + x.prev_at, x.desc_get(kOldLayDescLastLeaf, x.w) / x.unit);
  set_leaf_number(t, 0);
  t->leaf_pos = 0;
  t->leaf_last = -1;
}

// Load, select, buffers, cur_index: the start of every positioning.
StatusCode position_start(VdbTable* t, int32_t index, OldTree* x) {
  StatusCode s = vdb_old_reload_header(t);
  if (s == kStatusOk) s = old_indexes_ready(t);
  if (s == kStatusOk) s = vdb_old_select_index(t, index);
  if (s == kStatusOk) s = old_tree_of(t, x);
  if (s == kStatusOk) s = ensure_cursor(t, *x);
  if (s != kStatusOk) return s;
  t->cur_index = (index < 0 ? -index : index) - 1;
  t->leaf_equal_moves = 0;
  clear_range_end(t);
  return kStatusOk;
}

// Adds 1 to a big-endian number; false when it was all 0xFF.
bool increment(uint8_t* bytes, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (++bytes[i] != 0) return true;
  }
  return false;
}

// Positions the cursor on key (K bytes) in the cursor's direction: the
// next step returns the first entry not below the key (descending, whole:
// the last entry not above it; descending, not whole: the last entry below
// it). The search's status when it fails for another reason than a missing
// key (the cursor then stands before the whole index).
StatusCode seek(VdbTable* t, const OldTree& x, const uint8_t* at_key, bool whole) {
  const bool down = t->cur_direction != 0;
  std::vector<uint8_t> key(at_key, at_key + x.K);
  if (down && whole && !increment(key.data(), x.K)) {
    // Above every key: the first step enters the last leaf.
    synthetic_leaf(t, x);
    std::memset(t->saved_key, 0xFF, x.K);
    return kStatusOk;
  }
  uint32_t at = 0, block = 0;
  StatusCode s = old_tree_search_retry(x, key.data(), x.K, t->leaf_block, kOldSearchExact, &at, &block, nullptr);
  if (s != kStatusOk && status_module(s) != 1) {
    synthetic_leaf(t, x);
    return s;
  }
  set_leaf_number(t, block);
  const uint32_t c = OldTree::count(t->leaf_block);
  uint32_t first = 0;
  while (first < c && std::memcmp(x.leaf_entry(t->leaf_block, first), key.data(), x.K) < 0) ++first;
  t->leaf_last = static_cast<int32_t>(c) - 1;
  t->leaf_pos = down ? static_cast<int32_t>(first) : static_cast<int32_t>(first) - 1;
  return kStatusOk;
}

StatusCode step(VdbTable* t, const OldTree& x, const uint8_t** entry, bool may_reposition);

// The leaf chain did not continue where the cursor left it (another process
// split or emptied leaves, or the chain is damaged): wait for or take the
// header, position again on the saved entry and make it the current one.
// kOldStatusSavedNotFound when the saved key runs out before the saved entry
// comes back.
StatusCode reposition(VdbTable* t, const OldTree& x) {
  // A damaged leaf chain repositions at every step: the warning is said at a
  // handle's 1st, 2nd, 4th, 8th ... repositioning, not at each.
  ++t->repositions;
  if ((t->repositions & (t->repositions - 1)) == 0)
    print_message(2, "VISAM dirty sequential read failed in \"%s\" retrying", t->path != nullptr ? t->path : "");
  StatusCode s;
  if (t->mode == 'R') {
    int rounds = 0;
    s = old_wait_rebuild(t, &rounds);
  } else {
    const bool held = t->header_locked != 0;
    s = vdb_old_load_header(t, 1, 0);
    if (s == kStatusOk && !held) s = vdb_old_unlock_header(t);
  }
  if (s != kStatusOk) return s;
  const std::vector<uint8_t> saved(t->saved_key, t->saved_key + x.e());
  s = seek(t, x, saved.data(), true);
  while (s == kStatusOk) {
    const uint8_t* e = nullptr;
    s = step(t, x, &e, false);
    if (s == kOldStatusIndexEndUp || s == kOldStatusIndexEndDown) return kOldStatusSavedNotFound;
    if (s != kStatusOk) return s;
    if (std::memcmp(e, saved.data(), x.e()) == 0) return kStatusOk;
    if (std::memcmp(e, saved.data(), x.K) != 0) return kOldStatusSavedNotFound;
  }
  return s;
}

// One step of the cursor; *entry the current entry inside leaf_block. A
// leaf entered that does not continue the order of the leaf left (or, while
// vdb_dirty_read_check is on, does not link back to it) repositions the
// cursor once (may_reposition) and the step goes on from there; a second
// such leaf in the same step is a damaged chain.
StatusCode step(VdbTable* t, const OldTree& x, const uint8_t** entry, bool may_reposition) {
  const bool down = t->cur_direction != 0;
  uint8_t* leaf = t->leaf_block;
  if (!down && t->leaf_pos + 1 <= t->leaf_last) {
    *entry = x.leaf_entry(leaf, static_cast<uint32_t>(++t->leaf_pos));
    return kStatusOk;
  }
  if (down && t->leaf_pos - 1 >= 0 && t->leaf_pos - 1 <= t->leaf_last) {
    *entry = x.leaf_entry(leaf, static_cast<uint32_t>(--t->leaf_pos));
    return kStatusOk;
  }
  bool had_saved = false;  // an edge entry saved in this step
  for (uint32_t moves = 0;; ++moves) {
    const uint32_t c = OldTree::count(leaf);
    had_saved = had_saved || c > 0;
    if (c > 0) std::memcpy(t->saved_key, x.leaf_entry(leaf, down ? 0 : c - 1), x.e());
    const uint32_t next = x.ref(leaf + (down ? x.prev_at : kOldLeafNext));
    if (next == 0) return down ? kOldStatusIndexEndDown : kOldStatusIndexEndUp;
    if (moves > x.walk_bound(moves)) return kOldStatusIndexDamaged;
    const uint32_t left = leaf_number(t);
    StatusCode s =
        old_read_checked(x, next, leaf, down ? kOldStatusStepReadDown : kOldStatusStepReadUp, OldBlockKind::kLeaf);
    // The leaf entered must continue the order and, while the dirty-read
    // check is on, link back to the leaf left.
    bool in_place = true;
    if (s == kStatusOk) {
      const uint32_t n = OldTree::count(leaf);
      if (vdb_dirty_read_check && left != 0 && x.ref(leaf + (down ? kOldLeafNext : x.prev_at)) != left)
        in_place = false;
      if (had_saved && n > 0) {
        // Equal keys may go on into the next leaf, but not the entry just
        // left (key and record number), and not through more leaves than
        // the index area holds: a leaf linked to itself, or a ring of
        // leaves of one key, would hand the same entries out for ever.
        const uint8_t* edge = x.leaf_entry(leaf, down ? n - 1 : 0);
        const int cmp = std::memcmp(edge, t->saved_key, x.K);
        if ((down ? cmp > 0 : cmp < 0) || (cmp == 0 && std::memcmp(edge, t->saved_key, x.e()) == 0)) in_place = false;
        t->leaf_equal_moves = cmp == 0 ? t->leaf_equal_moves + 1 : 0;
        if (t->leaf_equal_moves > x.walk_bound(t->leaf_equal_moves)) s = kOldStatusIndexDamaged;
      }
    }
    if (s == kStatusOk && !in_place) {
      s = kOldStatusIndexDamaged;
      if (may_reposition && had_saved) {
        s = reposition(t, x);
        if (s == kStatusOk) return step(t, x, entry, false);
      }
    }
    if (s == kStatusOk) set_leaf_number(t, next);
    if (s != kStatusOk) {
      // The buffer no longer holds a leaf the cursor can step from.
      std::memset(leaf, 0, x.bs);
      leaf[kOldBlockKind] = kOldLeafBit;
      set_leaf_number(t, 0);
      t->leaf_pos = 0;
      t->leaf_last = -1;
      return s;
    }
    const int32_t n = static_cast<int32_t>(OldTree::count(leaf));
    t->leaf_last = n - 1;
    if (n == 0) continue;
    t->leaf_pos = down ? n - 1 : 0;
    *entry = x.leaf_entry(leaf, static_cast<uint32_t>(t->leaf_pos));
    return kStatusOk;
  }
}

}  // namespace

// ---- Slots ------------------------------------------------------------------------------

StatusCode vdb_old_select_index(VdbTable* t, int32_t index) {
  if (t->old_header == nullptr || t->old_layout == nullptr) return kOldStatusSelectIndex;
  const int32_t n = index < 0 ? -index : index;
  if (n < 1 || n > t->old_header[kOldIndexCount]) return kOldStatusSelectIndex;
  uint8_t* d = t->old_header + kOldDescriptors + static_cast<uint32_t>(n - 1) * desc_size(t);
  if (d[kOldDescKeyLength] == 0) return kOldStatusSelectIndex;
  t->cur_direction = index < 0 ? 1 : 0;
  t->index_desc = d;
  return kStatusOk;
}

namespace {

// A byte of a key part as the key holds it: upper case for a case-blind
// part, then inverted for a descending one.
uint8_t part_byte(uint8_t b, uint8_t flags) {
  if ((flags & kCaseBlindFlag) != 0 && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
  return (flags & kDescendingFlag) != 0 ? static_cast<uint8_t>(~b) : b;
}

// The parts of the key of descriptor d over a record image of
// record_length bytes (id's number for a part beyond the table's record
// length, 0 without id), in key order: take(at, bytes, n, flags) for each,
// with at its place in the key; *length the key bytes they fill. The
// parts' bytes past the image are none. kOldStatusIndexDamaged at a part
// that would run past the key length (the parts before it taken).
template <typename Take>
StatusCode key_parts(const VdbTable* t, const uint8_t* d, const uint8_t* record, int32_t record_length, const RowId* id,
                     uint32_t* length, Take take) {
  // Every key buffer of the index holds K bytes: parts that would run past
  // them name a damaged descriptor.
  const uint32_t K = d[kOldDescKeyLength];
  const uint32_t table_length = static_cast<uint16_t>(t->record_length);
  const int rw = t->rowid_width > 0 ? t->rowid_width : kRowIdLongLength;
  const uint32_t parts = version_parts(t);
  uint8_t rowid[8] = {};
  bool rowid_made = false;
  uint32_t out = 0;
  for (uint32_t p = 0; p < parts; ++p) {
    const uint8_t* part = d + kOldDescKeyParts + p * kOldKeyPartSize;
    const uint32_t position = get_be(part + kOldPartPosition, 2);
    if (position == 0) break;
    const uint32_t part_length = part[kOldPartLength];
    // A part beyond the record length takes the record number.
    const bool from_rowid = position > table_length;
    if (from_rowid && !rowid_made) {
      put_be(rowid, id != nullptr ? id->slot : 0, rw);
      rowid_made = true;
    }
    const uint8_t* source = from_rowid ? rowid : record;
    const uint32_t image = from_rowid ? static_cast<uint32_t>(rw) : static_cast<uint32_t>(std::max(record_length, 0));
    const uint32_t start = from_rowid ? 0 : position - 1;
    // The part's bytes the image holds; more than the key has room for
    // name a damaged descriptor.
    const uint32_t n = start < image ? std::min(part_length, image - start) : 0;
    if (n > K - out) return kOldStatusIndexDamaged;
    take(out, source + start, n, part[kOldPartFlags]);
    out += n;
  }
  *length = out;
  return kStatusOk;
}

}  // namespace

StatusCode vdb_old_key_build(VdbTable* t, uint8_t* key, const uint8_t* record, int32_t record_length, int32_t,
                             const RowId* id) {
  if (record == nullptr) return kOldStatusKeyNoRecord;
  if (t->index_desc == nullptr) return kOldStatusSelectIndex;
  uint32_t length = 0;
  return key_parts(t, t->index_desc, record, record_length, id, &length,
                   [key](uint32_t at, const uint8_t* bytes, uint32_t n, uint8_t flags) {
                     if ((flags & kPartChanges) == 0) {
                       std::memcpy(key + at, bytes, n);
                       return;
                     }
                     for (uint32_t i = 0; i < n; ++i) key[at + i] = part_byte(bytes[i], flags);
                   });
}

StatusCode old_key_differs(const VdbTable* t, const uint8_t* d, const uint8_t* key, const uint8_t* record,
                           int32_t record_length, const RowId& id, bool* differs) {
  bool differ = false;
  uint32_t length = 0;
  const StatusCode s = key_parts(t, d, record, record_length, &id, &length,
                                 [key, &differ](uint32_t at, const uint8_t* bytes, uint32_t n, uint8_t flags) {
                                   if ((flags & kPartChanges) == 0) {
                                     differ = differ || bytes_order(key + at, bytes, n) != 0;
                                     return;
                                   }
                                   for (uint32_t i = 0; i < n; ++i)
                                     differ = differ || key[at + i] != part_byte(bytes[i], flags);
                                 });
  // A key built into a buffer of zeros keeps them past its parts.
  for (uint32_t i = length; i < d[kOldDescKeyLength]; ++i) differ = differ || key[i] != 0;
  *differs = differ;
  return s;
}

StatusCode vdb_old_index_first(VdbTable* t, int32_t index) {
  if (index == 0) return kOldStatusSelectIndex;
  OldTree x;
  StatusCode s = position_start(t, index, &x);
  if (s != kStatusOk) return s;
  synthetic_leaf(t, x);
  return kStatusOk;
}

StatusCode vdb_old_range_start(VdbTable* t, int32_t index, const VdbKeySpec* spec, int32_t end_flag,
                               int32_t exclusive) {
  if (exclusive) return kOldStatusExclusiveStart;
  OldTree x;
  StatusCode s = position_start(t, index, &x);
  if (s != kStatusOk) return s;
  const uint8_t* given = spec != nullptr && spec->key != nullptr ? spec->key->bytes : nullptr;
  const uint32_t given_length =
      spec != nullptr && spec->key != nullptr && spec->key->length > 0 ? static_cast<uint32_t>(spec->key->length) : 0;
  const int32_t parts = spec != nullptr ? spec->part_count : -1;
  const uint32_t capped = std::min(given_length, x.K);
  uint32_t len = 0;
  if (parts > 0) {
    if (static_cast<uint32_t>(parts) > version_parts(t)) return kOldStatusTooManyParts;
    uint32_t total = 0;
    for (int32_t p = 0; p < parts; ++p)
      total += x.d[kOldDescKeyParts + static_cast<uint32_t>(p) * kOldKeyPartSize + kOldPartLength];
    if (total > capped) return kOldStatusPartsLonger;
    if (end_flag) {
      t->range_end_key = static_cast<uint8_t*>(heap_alloc(std::max<uint32_t>(total, 1)));
      if (t->range_end_key == nullptr) return kOldStatusNoMemRangeEnd;
      std::memcpy(t->range_end_key, given, total);
      t->range_end_len = static_cast<int32_t>(total);
    }
    len = spec->whole_length ? capped : total;
  } else if (parts == 0) {
    len = capped;
  }
  const bool down = t->cur_direction != 0;
  std::vector<uint8_t> key(x.K, down ? 0xFF : 0x00);
  if (len > 0) std::memcpy(key.data(), given, len);
  // A shorter key is padded with 0xFF descending: it already stands above
  // every key it begins.
  return seek(t, x, key.data(), len >= x.K);
}

namespace {

// The tree of the last lookup by key whose checks a handle's lookup_index
// records (one a thread: a join looks up in one table a row). While that
// handle's header copy stays settled at lookup_word, the copy, and the tree
// taken from it, are what they were.
struct LookupTree {
  uint64_t serial = 0;  // the handle's lookup_serial when it was kept (0: none)
  int32_t index = 0;
  OldTree x;
  // The leaves of its nodes, made once the tree has been kept for
  // kMapAfter lookups (a map costs a read of every node: a file that
  // another process changes between a reader's few lookups gets none).
  uint32_t kept_lookups = 0;
  bool map_tried = false;
  OldLeafMap map;
};
constexpr uint32_t kMapAfter = 32;
thread_local LookupTree g_lookup_tree;
std::atomic<uint64_t> g_lookup_serials{0};

}  // namespace

StatusCode vdb_old_read_by_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, uint8_t* record,
                               RowId* out) {
  if (index <= 0 || key == nullptr) return kVdbStatusNotSupported;
  // A header copy settled at the word of the last lookup's checks (the
  // header reloaded, a write-out left behind settled, no rebuild on) needs
  // none of them again: no process has taken the header lock since, so
  // neither the copy nor the file's undo image can have changed. The mark
  // that shows it proves the search too.
  const VdbHeaderMark before = vdb_header_mark(t);
  const bool settled =
      t->lookup_index == index && t->lookup_word == t->header_settled_word && vdb_header_copy_settled(t, before);
  StatusCode s = kStatusOk;
  if (!settled) {
    s = vdb_old_reload_header(t);
    if (s == kStatusOk) s = old_indexes_ready(t);
    if (s != kStatusOk) return s;
  }
  // The cursor's index and direction come back as they were.
  uint8_t* const cursor_desc = t->index_desc;
  const int32_t cursor_direction = t->cur_direction;
  OldTree fresh;
  LookupTree& last = g_lookup_tree;
  const bool kept = settled && last.serial == t->lookup_serial && last.serial != 0 && last.index == index;
  if (kept) {
    // The copy the tree was taken from stands unchanged.
    last.x.blocks_held = 0;
  } else {
    s = vdb_old_select_index(t, index);
    if (s == kStatusOk) s = old_tree_of(t, &fresh);
  }
  const OldTree& x = kept ? last.x : fresh;
  if (s == kStatusOk && (!x.unique || key_length != static_cast<int32_t>(x.K))) s = kVdbStatusNotSupported;
  // The checks made while the copy stood settled from before them on.
  if (s == kStatusOk && !kept && (settled || (!t->header_locked && vdb_header_copy_settled(t, before)))) {
    t->lookup_index = index;
    t->lookup_word = t->header_settled_word;
    t->lookup_serial = g_lookup_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    last = LookupTree{t->lookup_serial, index, x, 0, false, {}};
  }
  uint32_t record_number = 0;
  bool row_read = false;
  if (s == kStatusOk) {
    // The blocks of the descent, kept from one lookup to the next (a join
    // makes one a row).
    thread_local std::vector<uint8_t> block;
    if (block.size() < x.bs) block.resize(x.bs);
    // While the tree is kept no process has changed the file since the
    // lookup that made the map of its nodes.
    const OldLeafMap* map = nullptr;
    if (kept && !t->header_locked) {
      if (!last.map_tried && ++last.kept_lookups >= kMapAfter) {
        last.map_tried = true;
        old_leaf_map_build(x, before, &last.map);
      }
      if (!last.map.empty()) map = &last.map;
    }
    s = old_tree_find(x, key, block.data(), &record_number, settled ? &before : nullptr, map);
    if (s == kStatusOk) {
      // The entry found holds the key's K bytes.
      if (old_entry_stale(x, key, record_number, &row_read)) s = kVdbStatusNotSupported;
    } else if (status_module(s) == 1) {
      s = kOldStatusRangeEnd;
    }
  }
  t->index_desc = cursor_desc;
  t->cur_direction = cursor_direction;
  if (s != kStatusOk) return s;
  const RowId id{0, record_number};
  if (row_read && record != nullptr && t->read_length > 0) {
    // The check read the record whole, below the next record number: it
    // becomes the current record as slot 1's read would make it.
    vdb_old_set_current(t, id.slot);
    std::memcpy(record, t->row_scratch, static_cast<size_t>(std::min<int32_t>(t->read_length, t->record_length)));
  } else {
    s = vdb_old_read_record(t, id, record, t->read_length, 1, 0, nullptr, 0);
  }
  if (s == kStatusOk && out != nullptr) *out = id;
  return s;
}

StatusCode vdb_old_read_next(VdbTable* t, int32_t index, uint8_t* key_buffer, int32_t key_length, int32_t header_lock,
                             RowId* out) {
  StatusCode s = vdb_old_load_header(t, header_lock, 0);
  if (s == kStatusOk) s = old_indexes_ready(t);
  if (s != kStatusOk) {
    vdb_old_end_update(t, s);
    return s;
  }
  const int32_t n = index == 0 ? t->cur_index + 1 : (index < 0 ? -index : index);
  if (n < 1 || n > t->old_header[kOldIndexCount] || n != t->cur_index + 1) {
    vdb_old_end_update(t, kOldStatusNotPositioned);
    return kOldStatusNotPositioned;
  }
  if (index != 0) t->cur_direction = index < 0 ? 1 : 0;
  t->index_desc = t->old_header + kOldDescriptors + static_cast<uint32_t>(n - 1) * desc_size(t);
  OldTree x;
  s = old_tree_of(t, &x);
  if (s == kStatusOk) s = ensure_cursor(t, x);
  const uint8_t* entry = nullptr;
  // Entries that name no record of their key are passed over
  // (vdb_old_entry_stale), but no more of them than the index area's leaves
  // hold: a damaged leaf chain that repositioning leads back into would
  // hand them out for ever.
  uint64_t passed = 0;
  for (;;) {
    if (s == kStatusOk) s = step(t, x, &entry, true);
    if (s == kStatusOk && t->range_end_key != nullptr && t->range_end_len >= 0 &&
        std::memcmp(entry, t->range_end_key, static_cast<size_t>(t->range_end_len)) != 0) {
      clear_range_end(t);
      s = kOldStatusRangeEnd;
    }
    if (s != kStatusOk || !vdb_old_entry_stale(t, entry, get_be(entry + x.K, static_cast<int>(x.r)))) break;
    ++passed;
    const uint32_t blocks = x.walk_bound(passed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(passed));
    if (passed > uint64_t{blocks} * (x.bs / x.e() + 1)) s = kOldStatusIndexDamaged;
  }
  if (s != kStatusOk) {
    vdb_old_end_update(t, s);
    return s;
  }
  if (out != nullptr) *out = RowId{0, get_be(entry + x.K, static_cast<int>(x.r))};
  if (key_buffer != nullptr && key_length > 0) {
    const uint32_t n_copy = std::min<uint32_t>(x.K, static_cast<uint32_t>(key_length));
    std::memcpy(key_buffer, entry, n_copy);
    if (static_cast<uint32_t>(key_length) > x.K) std::memset(key_buffer + x.K, kBlank, key_length - x.K);
  }
  return kStatusOk;
}

StatusCode vdb_old_describe(VdbTable* t, int32_t index, uint8_t* out, int32_t length, int32_t) {
  if (out == nullptr) return kOldStatusNoOutput;
  if (t->old_header == nullptr) {
    StatusCode s = vdb_old_need_header(t, 0, 0);
    if (s != kStatusOk) return s;
  }
  if (index < 0 || index > t->old_header[kOldIndexCount]) return kOldStatusDescribeIndex;
  const uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0;
  if (index > 0) {
    const uint32_t size = desc_size(t);
    const uint8_t* d = t->old_header + kOldDescriptors + static_cast<uint32_t>(index - 1) * size;
    const uint32_t n = std::min(len, size);
    std::memcpy(out, d, n);
    if (len > n) std::memset(out + n, kBlank, len - n);
    if (t->old_header[kOldVersion] != kOldVersionLarge) {
      // The counters of versions 2-5 (and the blanks behind them) read as 0.
      for (uint32_t i = kOld25DescKeyCount; i <= 38 && i < len; ++i) out[i] = 0;
    }
    return kStatusOk;
  }
  if (!(t->state & kVdbStateOpen)) return kStatusOk;
  const uint8_t* h = t->old_header;
  std::memcpy(out, h, std::min(len, kOldInfoHeaderBytes));
  const auto put_if = [&](uint32_t at, uint32_t value, int width) {
    if (len > at && at + static_cast<uint32_t>(width) <= len) put_be(out + at, value, width);
  };
  if (h[kOldVersion] == kOldVersionLarge && len >= kOldInfoHeaderBytes) {
    const auto clamp = [](uint32_t v, uint32_t most) { return std::min(v, most); };
    put_be(out + kOld25IndexBlocks, clamp(get_be(h + kOld6IndexBlocks, 3), 0xFFFF), 2);
    put_be(out + kOld25BlocksInUse, clamp(get_be(h + kOld6BlocksInUse, 3), 0xFFFF), 2);
    put_be(out + kOld25FreeBlockHead, clamp(get_be(h + kOld6FreeBlockHead, 3), 0xFFFF), 2);
    put_be(out + kOld25NextBlock, clamp(get_be(h + kOld6NextBlock, 3), 0xFFFF), 2);
    put_be(out + kOld25RecordSlots, clamp(get_be(h + kOld6RecordSlots, 4), 0xFFFFFF), 3);
    put_be(out + kOld25LiveRecords, clamp(get_be(h + kOld6LiveRecords, 4), 0xFFFFFF), 3);
    put_be(out + kOld25FreeRecordHead, clamp(get_be(h + kOld6FreeRecordHead, 4), 0xFFFFFF), 3);
    put_be(out + kOld25NextRecord, clamp(get_be(h + kOld6NextRecord, 4), 0xFFFFFF), 3);
  }
  const VdbOldLayout& lay = *t->old_layout;
  const int rw = t->file_rowid_width, bw = t->block_ref_width;
  for (uint32_t at = kOldInfoSpare; at < kOldInfoState && at < len; ++at) out[at] = 0;
  if (len > kOldInfoState) out[kOldInfoState] = static_cast<uint8_t>(t->state);
  put_if(kOldInfoRecords, get_be(h + lay[kOldLayLiveRecords], rw), 4);
  put_if(kOldInfoCapacity, get_be(h + lay[kOldLayRecordSlots], rw), 4);
  put_if(kOldInfoBlocksInUse, get_be(h + lay[kOldLayBlocksInUse], bw), 4);
  put_if(kOldInfoBlocks, get_be(h + lay[kOldLayIndexBlocks], bw), 4);
  put_if(kOldInfoNextRecord, get_be(h + lay[kOldLayNextRecord], rw), 4);
  if (len > kOldInfoMode) out[kOldInfoMode] = static_cast<uint8_t>(t->mode);
  if (len > kOldInfoByte16) out[kOldInfoByte16] = h[kOldIndexExtents];
  if (len > kOldInfoByte17) out[kOldInfoByte17] = h[kOldDataExtents];
  if (t->path != nullptr && len > kOldInfoPath) {
    const uint32_t n =
        std::min<uint32_t>({static_cast<uint32_t>(std::strlen(t->path)), kOldInfoPathMax, len - kOldInfoPath});
    std::memcpy(out + kOldInfoPath, t->path, n);
  }
  put_if(kOldInfoTail, 0, 4);
  if (t->tablespace_name == nullptr && t->path != nullptr) t->tablespace_name = heap_strdup(t->path);
  return kStatusOk;
}

}  // namespace vorn
