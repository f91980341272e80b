// Type-7 B+-tree search: keys, node searches, the descent path, the descent
// with its node splits on the way down, the exact search with the dirty-read
// retry, the cursor and the reading slots.

#include "storage/t7/vdb7_tree.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/syshelp.h"
#include "runtime/time/clock.h"
#include "runtime/time/datetext.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_scan.h"
#include "storage/t7/vdb7_tree_maint.h"

namespace vorn {

namespace {

Vdb7PathEntry g_path[kV7TreeMaxDepth];
int32_t g_depth = 0;
constexpr Vdb7LeafHeld kAllHeld{0, kV7NoPlace, kV7NoPlace};
Vdb7LeafHeld g_leaf = kAllHeld;  // vdb7_leaf_held
// The entries a positioning copies from the key's place on: a lookup's
// range reads one or two of them, a longer range reads the leaf again.
constexpr uint32_t kLeafWindow = 8;

constexpr uint32_t kStampRebuilding = 0xFFFFFFFFu;  // index-change stamp while a rebuild runs
constexpr int64_t kStampWindow = 10;                // seconds a change counts as recent
constexpr int kRetryRounds = 60;                    // one-second rounds of a reader's wait
constexpr int32_t kPhysicalOrder = 100;             // cur_index of the physical order
constexpr uint32_t kPadKeySize = kV7KeyLengthMax;
constexpr int kStepRepositions = kRetryRounds;  // repositionings of one cursor step

// A descent made without the header lock may meet the tree in the middle of
// a writer's change: a page freed (or taken again) since its parent was read,
// a leaf split whose new half is not written yet, a node emptied into its
// sibling. It then sees what a damaged tree shows. This status marks the one
// sign only such a descent looks for, a leaf that does not hold the key's
// place; it never leaves this file.
constexpr StatusCode kTreeStale = status_make(0x14, 0x7F, 0);

constexpr int kProofTries = 4;                      // tries at proving a read before a reader locks or pauses
constexpr uint64_t kProofPauseMs = 1;               // a read-only reader's first pause, doubled each round
constexpr uint64_t kProofPauseMaxMs = 16;           // up to this
constexpr int64_t kProofPatienceUs = 60 * 1000000;  // a read-only reader's wait for a proved read

Vdb7StepHook g_step_hook = nullptr;
Vdb7StepHook g_descent_hook = nullptr;

// Reads without the header lock. A writer of another process changes pages
// only while it holds the header lock, but its write of a page is no atomic
// step for a reader: a read (through the channel or the file's mapping)
// that overlaps it can return part of each version, and a reader's second
// read can meet the writer stalled at the same place and agree with the
// first. So such a read counts only once it is proved: after it, no other
// process held the header lock (any write it overlapped had ended; a holder
// in this process is not writing while this thread reads), and the bytes
// read again after that agree with it (a write that had ended would show).
// The first is told by the file's shared lock word without a kernel call
// when no process held or took the lock from just before the read on
// (vdb_header_mark), else by probing the lock. A
// read not proved is made again; a few times at once, then a handle that
// may lock reads under the header lock. One in mode 'R' cannot: it tries
// again after pauses, longer each round up to kProofPauseMaxMs, for up to a
// minute, and then fails with kV7StatusUnproved. It never takes a read it
// could not prove: a writer of another process may have been stopped by the
// scheduler in the middle of writing the page, and the read would hand out
// part of each version (an entry missing, another twice).
//
// A handle open in mode 'X' has no such writer beside it: while it is open,
// every other opening for writing is refused.
//
// until_proved runs `attempt` (true when it proved its read, its status in
// *s) as that says; `locked` is the read made under the header lock.
bool writers_beside(const VdbTable* t) { return t->mode != 'X'; }

template <typename Attempt, typename Locked>
StatusCode until_proved(VdbTable* t, Attempt attempt, Locked locked) {
  StatusCode s = kStatusOk;
  for (int i = 0; i < kProofTries; ++i)
    if (attempt(&s)) return s;
  if (t->mode != 'R') {
    s = vdb7_lock_header(t);
    if (s != kStatusOk) return s;
    const StatusCode r = locked();
    s = vdb7_unlock_header(t);
    return s != kStatusOk ? s : r;
  }
  const uint64_t start = perf_counter_now();
  for (uint64_t pause = kProofPauseMs; perf_elapsed_us(start) < kProofPatienceUs;
       pause = std::min(pause * 2, kProofPauseMaxMs)) {
    sleep_ns(pause * 1000000);
    for (int i = 0; i < kProofTries; ++i)
      if (attempt(&s)) return s;
  }
  return kV7StatusUnproved;
}

// Reads a tree page as until_proved says (plainly under the header lock).
StatusCode read_settled(VdbTable* t, uint32_t page, uint8_t* img) {
  if (t->header_locked || !writers_beside(t)) return vdb7_read_page(t, page, img);
  static std::vector<uint8_t> again;  // one engine thread: reads never nest
  again.resize(t->page_size);
  bool read = false;  // img holds a read made after `before` was taken
  VdbHeaderMark before;
  const auto attempt = [&](StatusCode* s) {
    if (!read) {
      before = vdb_header_mark(t);
      *s = vdb7_read_page(t, page, img);
      if (*s != kStatusOk) return true;
      read = true;
    }
    if (!vdb_header_free_since(t, before)) {
      read = false;
      return false;
    }
    // With nobody holding the header lock at any time since `before`, the
    // read met no write: it needs no second one.
    if (vdb_header_untouched_since(before)) return true;
    // The second read compares where the file's mapping holds the page
    // (else in `again`); a differing one is the next attempt's first read.
    const VdbHeaderMark second = vdb_header_mark(t);
    const uint8_t* now = nullptr;
    const uint64_t mark = vdb_map_mark();
    *s = vdb7_view_page(t, page, again.data(), &now);
    if (*s != kStatusOk) return true;
    const bool same = std::memcmp(img, now, t->page_size) == 0;
    if (!same) {
      std::memcpy(img, now, t->page_size);
      before = second;
    }
    if (now != again.data() && !vdb_map_intact(t, mark)) {
      *s = kVdbStatusReadShort;
      return true;
    }
    return same;
  };
  return until_proved(t, attempt, [&] { return vdb7_read_page(t, page, img); });
}

// Whether a failure of a descent made without the lock may come from a
// writer's change in progress rather than from the file.
bool may_be_stale(StatusCode s) {
  return s == kTreeStale || s == kV7StatusTreeLink || s == kV7StatusTreePage || s == kV7StatusTreeCycle ||
         s == kV7StatusNodeCount || s == kV7StatusLeafCount || s == kV7StatusTooDeep || s == kV7StatusNodeRead;
}

uint32_t hdr32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }

uint32_t node_child(const uint8_t* node, uint32_t pos, const Vdb7Tree& tr) {
  return pos == 0 ? get_be(node + kV7NodeChild0, 4)
                  : get_be(node + kV7NodeEntries + (pos - 1) * tr.node_size + tr.key_length, 4);
}

// A page read into the path at depth d must be a node or leaf of the index.
bool tree_page_of(const uint8_t* page, const Vdb7Tree& tr) {
  return (page[kV7TreeKind] == kV7KindIndexNode || page[kV7TreeKind] == kV7KindIndexLeaf) &&
         page[kV7TreeIndex] == static_cast<uint8_t>(tr.index);
}

// Releases the header lock after a failed cursor step or read.
StatusCode unlock_after(VdbTable* t, StatusCode s) {
  if (s != kStatusOk && t->header_locked) vdb7_unlock_header(t);
  return s;
}

// The header as a slot starts: reloaded under the lock when asked, else
// reloaded too (another process may have moved the root).
StatusCode slot_header(VdbTable* t, int32_t lock) { return vdb7_load_header(t, lock ? 1 : 0, 0); }

// Splits the full index-set node at path depth d (its image in the path) on
// the way down: the last c / 2 keys with their children go to a new node,
// the middle key up into the parent. The path entry becomes the half the
// search key belongs in.
StatusCode split_node(VdbTable* t, const Vdb7Tree& tr, int32_t d, const uint8_t* key) {
  uint8_t* img = g_path[d].image;
  const uint32_t c = get_be(img + kV7TreeCount, 2);
  const uint32_t half = c / 2;
  auto* right = static_cast<uint8_t*>(heap_alloc(t->page_size));
  if (right == nullptr) return kV7StatusSplitMemory;
  uint32_t page = 0;
  StatusCode s = vdb7_alloc_page(t, &page);
  if (s != kStatusOk) {
    heap_free(right);
    return s;
  }
  std::memset(right, 0, t->page_size);
  right[kV7TreeKind] = kV7KindIndexNode;
  right[kV7TreeIndex] = static_cast<uint8_t>(tr.index);
  put_be(right + kV7TreeCount, half, 2);
  const uint32_t middle = c - half;  // 1-based: the key that moves up
  put_be(right + kV7NodeChild0, node_child(img, middle, tr), 4);
  std::memcpy(right + kV7NodeEntries, img + kV7NodeEntries + middle * tr.node_size, half * tr.node_size);
  uint8_t mid[kV7KeyLengthMax];
  std::memcpy(mid, img + kV7NodeEntries + (middle - 1) * tr.node_size, tr.key_length);
  put_be(img + kV7TreeCount, middle - 1, 2);
  // The new node, its separator above, then the node without the half that
  // moved: stopped between two of them, the tree still leads to every child
  // (the old node's moved half is only passed over).
  std::vector<uint8_t> kept(img, img + t->page_size);
  s = vdb7_write_page(t, page, right);
  if (s == kStatusOk)
    s = vdb7_tree_insert_separator(t, d, mid, page, tr.index, tr.desc, tr.key_length, kV7KindIndexNode);
  if (s == kStatusOk) s = vdb7_write_page(t, g_path[d].page, kept.data());
  if (s == kStatusOk && bytes_order(key, mid, tr.key_length) >= 0) {
    std::memcpy(img, right, t->page_size);
    g_path[d].page = page;
  }
  heap_free(right);
  return s;
}

}  // namespace

// ---- Descriptor -------------------------------------------------------------------------------

uint8_t* vdb7_index_desc(const VdbTable* t, int32_t index) {
  return t->header + kV7IndexDescs + static_cast<uint32_t>(index) * kV7IndexDescSize;
}

namespace {

// The tree of an index (0-based, below the header's slots in use) as its
// descriptor tells, unchecked.
[[gnu::always_inline]] inline Vdb7Tree tree_from_desc(const VdbTable* t, int32_t index) {
  uint8_t* d = vdb7_index_desc(t, index);
  const uint32_t k = d[kV7DescKeyLength];
  Vdb7Tree tr{};
  tr.desc = d;
  tr.index = index;
  tr.key_length = k;
  tr.node_size = k + kV7NodeChildWidth;
  tr.leaf_size = k + kV7LeafEntryExtra;
  tr.node_cap = get_be(d + kV7DescNodeCapacity, 2);
  tr.leaf_cap = get_be(d + kV7DescLeafCapacity, 2);
  return tr;
}

}  // namespace

StatusCode vdb7_tree_of(const VdbTable* t, int32_t index, Vdb7Tree* tree) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t used = std::min<uint32_t>(t->header[kV7IndexCount], kV7MaxIndexes);
  if (index < 0 || static_cast<uint32_t>(index) >= used) return kV7StatusIndexNumber;
  const Vdb7Tree tr = tree_from_desc(t, index);
  if (tr.key_length == 0) return kV7StatusIndexDropped;
  if (tr.key_length > kV7KeyLengthMax || t->page_size <= kV7LeafOverhead) return kV7StatusTreeDesc;
  // The capacities must fit the page: cap > (P - overhead) / size, without
  // the divisions (a tree is taken for every positioning and step).
  if (tr.node_cap < 2 || tr.node_cap * tr.node_size > t->page_size - kV7NodeOverhead) return kV7StatusTreeDesc;
  if (tr.leaf_cap < 2 || tr.leaf_cap * tr.leaf_size > t->page_size - kV7LeafOverhead) return kV7StatusTreeDesc;
  *tree = tr;
  return kStatusOk;
}

// ---- Keys --------------------------------------------------------------------------------------

namespace {

// Whether a key part at 1-based position pos takes its bytes from a record
// image of record_length bytes (else from the RowId).
bool key_part_in_image(uint32_t pos, int32_t record_length) {
  return record_length >= 0 && pos - 1 < static_cast<uint32_t>(record_length);
}

// Calls part(pos, n, flags) for each key part of a descriptor as a record
// of record_length bytes of image gives it, in order: its 1-based position
// in the record, the bytes it puts into the key (cut where the image or the
// key's room ends) and its flags. A part whose position lies beyond the
// image takes its n bytes from the RowId (pos then past record_length).
template <class Part>
void for_each_key_part(const uint8_t* desc, int32_t record_length, Part&& part) {
  const uint32_t parts = std::min<uint32_t>(desc[kV7DescKeyPartCount], kV7KeyPartsMax);
  uint32_t out = 0;
  for (uint32_t p = 0; p < parts; ++p) {
    const uint8_t* at = desc + kV7DescKeyParts + p * kV7KeyPartSize;
    const uint32_t pos = get_be(at + kV7KeyPartPosition, 2);
    if (pos == 0) break;
    const uint32_t len = std::min<uint32_t>(at[kV7KeyPartLen], kV7KeyLengthMax - out);
    const uint32_t n = key_part_in_image(pos, record_length)
                           ? std::min<uint32_t>(len, static_cast<uint32_t>(record_length) - (pos - 1))
                           : len;
    part(pos, n, at[kV7KeyPartFlags]);
    out += n;
  }
}

// The n bytes key part (pos, flags) puts into a key, written at dst from a
// record image of record_length bytes (vdb7_key_from_desc); false for a
// part beyond the image without a RowId to take.
bool key_part_bytes(uint8_t* dst, uint32_t pos, uint32_t n, uint8_t flags, const uint8_t* record,
                    int32_t record_length, const RowId* id) {
  if (!key_part_in_image(pos, record_length)) {
    // Beyond the image: the RowId's 6 stored bytes, zero-filled to the
    // part's length.
    if (id == nullptr) return false;
    uint8_t rid[kV7RowIdWidth];
    put_be(rid, id->page, 4);
    put_be(rid + 4, id->slot, 2);
    for (uint32_t i = 0; i < n; ++i) dst[i] = i < kV7RowIdWidth ? rid[i] : 0;
  } else {
    std::memcpy(dst, record + pos - 1, n);
  }
  if (flags & kV7KeyPartCaseBlind)
    for (uint32_t i = 0; i < n; ++i)
      if (dst[i] >= 'a' && dst[i] <= 'z') dst[i] = static_cast<uint8_t>(dst[i] - 'a' + 'A');
  if (flags & kV7KeyPartDescending)
    for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
  return true;
}

}  // namespace

int32_t vdb7_key_from_desc(const uint8_t* desc, uint8_t* key, const uint8_t* record, int32_t record_length,
                           const RowId* id) {
  uint32_t out = 0;
  bool id_needed = false;
  for_each_key_part(desc, record_length, [&](uint32_t pos, uint32_t n, uint8_t flags) {
    if (id_needed) return;
    id_needed = !key_part_bytes(key + out, pos, n, flags, record, record_length, id);
    out += n;
  });
  return id_needed ? -1 : static_cast<int32_t>(out);
}

bool vdb7_key_of_record_is(const uint8_t* desc, const uint8_t* key, uint32_t key_length, const uint8_t* record,
                           int32_t record_length, RowId id) {
  uint32_t out = 0;
  bool same = true;
  for_each_key_part(desc, record_length, [&](uint32_t pos, uint32_t n, uint8_t flags) {
    const uint32_t m = out < key_length ? std::min(n, key_length - out) : 0;
    if (same && m > 0) {
      // A part the record gives as it stands is compared where the record
      // holds it; any other is built first.
      if (key_part_in_image(pos, record_length) && (flags & (kV7KeyPartCaseBlind | kV7KeyPartDescending)) == 0) {
        same = bytes_order(record + pos - 1, key + out, m) == 0;
      } else {
        uint8_t part[kV7KeyLengthMax];
        key_part_bytes(part, pos, n, flags, record, record_length, &id);
        same = bytes_order(part, key + out, m) == 0;
      }
    }
    out += n;
  });
  // The built key is zero-filled past its parts.
  for (; same && out < key_length; ++out) same = key[out] == 0;
  return same;
}

bool vdb7_key_bytes_same(const uint8_t* desc, const uint8_t* a, const uint8_t* b, int32_t record_length) {
  bool same = true;
  for_each_key_part(desc, record_length, [&](uint32_t pos, uint32_t n, uint8_t) {
    if (same && key_part_in_image(pos, record_length)) same = std::memcmp(a + pos - 1, b + pos - 1, n) == 0;
  });
  return same;
}

StatusCode vdb7_key_build(VdbTable* t, uint8_t* key, const uint8_t* record, int32_t record_length, int32_t index,
                          const RowId* id) {
  if (record == nullptr) return kV7StatusNoRecord;
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t used = std::min<uint32_t>(t->header[kV7IndexCount], kV7MaxIndexes);
  if (index < 0 || static_cast<uint32_t>(index) >= used) return kV7StatusIndexNumber;
  return vdb7_key_from_desc(vdb7_index_desc(t, index), key, record, record_length, id) < 0 ? kV7StatusRowIdNeeded
                                                                                           : kStatusOk;
}

// ---- Node searches -----------------------------------------------------------------------------

namespace {

// The place of key among count ordered entries: the first entry above it
// (upper) or not below it. The entries are halved without a branch on the
// comparisons (the half kept is chosen by a conditional move): a search for
// keys that arrive in no order would otherwise mispredict about every other
// step. A page met for the first time is mostly not in the processor's
// caches, and each step's entry would wait for the step before it: so while
// the entries left span more than a few cache lines, each step asks for the
// two entries the next one may compare, whichever half it keeps.
// With Length not 0, n is Length and size is Size: the most common keys (an
// integer's four bytes, eight) are compared as one number each, the key's
// number read once, and the entries stepped over without a multiplication.
template <uint32_t Length>
using KeyNumber = std::conditional_t<Length == 8, uint64_t, uint32_t>;

template <uint32_t Length>
KeyNumber<Length> key_number(const uint8_t* p) {
  if constexpr (Length == 8)
    return get_be64(p);
  else
    return read_be32(p);
}

template <bool Upper, uint32_t Length = 0, uint32_t Size = 0>
uint32_t bound(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key, uint32_t n) {
  static_assert((Length == 0) == (Size == 0));
  if constexpr (Length != 0) {
    n = Length;
    size = Size;
  }
  // Whether entry e lies before the key's place.
  KeyNumber<Length> number = 0;
  if constexpr (Length != 0) number = key_number<Length>(key);
  return bisect_entries(entries, size, count, [&](const uint8_t* e) {
    if constexpr (Length != 0)
      return Upper ? key_number<Length>(e) <= number : key_number<Length>(e) < number;
    else
      return Upper ? bytes_order(e, key, n) <= 0 : bytes_order(e, key, n) < 0;
  });
}

// bound for the entries' width and the key's length: the most common ones
// (keys of four and eight bytes, in nodes and in leaves) by their own code.
template <bool Upper>
uint32_t bound_of(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key, uint32_t n) {
  if (n == 4 && size == 4 + kV7NodeChildWidth)
    return bound<Upper, 4, 4 + kV7NodeChildWidth>(entries, size, count, key, n);
  if (n == 4 && size == 4 + kV7LeafEntryExtra)
    return bound<Upper, 4, 4 + kV7LeafEntryExtra>(entries, size, count, key, n);
  if (n == 8 && size == 8 + kV7NodeChildWidth)
    return bound<Upper, 8, 8 + kV7NodeChildWidth>(entries, size, count, key, n);
  if (n == 8 && size == 8 + kV7LeafEntryExtra)
    return bound<Upper, 8, 8 + kV7LeafEntryExtra>(entries, size, count, key, n);
  return bound<Upper>(entries, size, count, key, n);
}

}  // namespace

uint32_t vdb7_node_upper_bound(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key, uint32_t n) {
  return bound_of<true>(entries, size, count, key, n);
}

const uint8_t* vdb7_node_find_exact(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key,
                                    uint32_t n) {
  const uint32_t at = bound_of<false>(entries, size, count, key, n);
  return at < count && bytes_order(entries + at * size, key, n) == 0 ? entries + at * size : nullptr;
}

uint32_t vdb7_leaf_lower_bound(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key, uint32_t n) {
  return bound_of<false>(entries, size, count, key, n);
}

// ---- Path ------------------------------------------------------------------------------------------

Vdb7StepHook vdb7_set_step_hook(Vdb7StepHook hook) {
  const Vdb7StepHook old = g_step_hook;
  g_step_hook = hook;
  return old;
}

Vdb7StepHook vdb7_set_descent_hook(Vdb7StepHook hook) {
  const Vdb7StepHook old = g_descent_hook;
  g_descent_hook = hook;
  return old;
}

Vdb7PathEntry* vdb7_path() { return g_path; }
int32_t& vdb7_path_depth() { return g_depth; }
Vdb7LeafHeld vdb7_leaf_held() { return g_leaf; }

namespace {

// A new buffer of the table's page size for path entry e.
[[gnu::noinline]] StatusCode path_buffer_grow(const VdbTable* t, Vdb7PathEntry& e) {
  auto* b = static_cast<uint8_t*>(heap_alloc(t->page_size));
  if (b == nullptr) return kV7StatusPathMemory;
  heap_free(e.image);
  e.image = b;
  e.size = t->page_size;
  return kStatusOk;
}

// vdb7_path_buffer, in the descent's own code: the buffer is there already
// but for the first descents (or a larger page).
[[gnu::always_inline]] inline StatusCode path_buffer(const VdbTable* t, int32_t d) {
  Vdb7PathEntry& e = g_path[d];
  e.viewed = false;
  if (e.image != nullptr && e.size >= t->page_size) [[likely]]
    return kStatusOk;
  return path_buffer_grow(t, e);
}

// vdb7_tree_page_ok, in the descent's own code.
[[gnu::always_inline]] inline bool page_in_use(const VdbTable* t, uint32_t page) {
  return page >= kV7FirstDataPage && page < hdr32(t, kV7HighWaterPage) && page < hdr32(t, kV7FilePages);
}

}  // namespace

StatusCode vdb7_path_buffer(const VdbTable* t, int32_t d) { return path_buffer(t, d); }

StatusCode vdb7_path_image(VdbTable* t, int32_t d) {
  Vdb7PathEntry& e = g_path[d];
  if (!e.viewed) return kStatusOk;
  if (vdb7_read_page(t, e.page, e.image) != kStatusOk) return kV7StatusNodeRead;
  e.viewed = false;
  return kStatusOk;
}

void vdb7_path_free() {
  for (Vdb7PathEntry& e : g_path) {
    heap_free(e.image);
    e = Vdb7PathEntry{};
  }
  g_depth = 0;
}

bool vdb7_tree_page_ok(const VdbTable* t, uint32_t page) { return page_in_use(t, page); }

// ---- Descent ---------------------------------------------------------------------------------------

namespace {

// The leaf after img, when the key lies beyond img's last entry, must begin
// above the key: a leaf reached by a descent holds the key's place. False
// when it does not (or cannot be read as a leaf of the index).
bool next_leaf_begins_above(VdbTable* t, const Vdb7Tree& tr, const uint8_t* img, const uint8_t* key, uint32_t n) {
  const uint32_t next = get_be(img + kV7LeafNext, 4);
  if (next == 0) return true;
  if (!vdb7_tree_page_ok(t, next)) return false;
  std::vector<uint8_t> page(t->page_size);
  if (read_settled(t, next, page.data()) != kStatusOk) return false;
  const uint32_t c = get_be(page.data() + kV7TreeCount, 2);
  if (page[kV7TreeKind] != kV7KindIndexLeaf || page[kV7TreeIndex] != static_cast<uint8_t>(tr.index) || c > tr.leaf_cap)
    return false;
  return c == 0 || bytes_order(page.data() + kV7LeafEntries, key, n) > 0;
}

// Puts in the separator of the leaf after the path's leaf at depth d (its
// image img): that leaf's first key, at the level above (a new root when
// the leaf is the root).
StatusCode complete_split(VdbTable* t, const Vdb7Tree& tr, int32_t d, const uint8_t* img) {
  const uint32_t next = get_be(img + kV7LeafNext, 4);
  std::vector<uint8_t> page(t->page_size);
  if (!vdb7_tree_page_ok(t, next) || vdb7_read_page(t, next, page.data()) != kStatusOk) return kV7StatusTreeLink;
  if (page[kV7TreeKind] != kV7KindIndexLeaf || get_be(page.data() + kV7TreeCount, 2) == 0) return kV7StatusTreePage;
  uint8_t separator[kV7KeyLengthMax];
  std::memcpy(separator, page.data() + kV7LeafEntries, tr.key_length);
  return vdb7_tree_insert_separator(t, d, separator, next, tr.index, tr.desc, tr.key_length, kV7KindIndexNode);
}

// How a descent reads its pages.
struct Way {
  // No header lock: also look for the signs that only a change in progress
  // leaves in a healthy tree (kTreeStale).
  bool unlocked = false;
  // A search that changes nothing afterwards (the path's node images are
  // then not filled, their entries viewed): index-set nodes are searched
  // where the file's mapping holds them instead of being copied. Mode
  // kV7DescendInsert decides for itself (descend_pages).
  bool in_place = false;
  // The caller proves the whole descent afterwards (checked_descent): each
  // page is read once, not proved on its own, and in place the leaf of an
  // exact search whose entry nobody asks for is searched there too.
  bool checked = false;
  // The second descent of that proof for a search that copies the leaf
  // (neither exact nor an insertion): page_buffer holds the first's copy,
  // and the leaf reached is compared with it instead of copied again
  // (kLeafChanged when they differ).
  bool compare_leaf = false;
  // The index's tree as the caller worked it out from the header as it
  // stands, or null: descend_pages works it out then. Every descent made
  // after the header was loaded again has null here, since the reload may
  // have changed the index's descriptor.
  const Vdb7Tree* tree = nullptr;
  // An exact search under the header lock for a change of the leaf (a key's
  // deletion): the index-set nodes are searched in place (their path
  // entries left viewed), the leaf is read into its path entry only, and
  // *entry points there.
  bool leaf_in_path = false;
};

// The entries of a leaf image that its readers read: those its count holds
// (at most the leaf's capacity).
uint32_t leaf_entries_used(const uint8_t* img, const Vdb7Tree& tr) {
  return std::min<uint32_t>(get_be(img + kV7TreeCount, 2), tr.leaf_cap);
}

// Copies a reader's leaf from the file's mapping (img) into page_buffer:
// the header, then the entries the copied header counts; in mode
// kV7DescendLeafFrom only the last one below the key and at most kLeafWindow
// from the key's place on, where the copy shows that place (that entry below
// the key, the next one not; else all). Sets g_leaf.
void leaf_copy(uint8_t* page_buffer, const uint8_t* img, const Vdb7Tree& tr, const uint8_t* key, uint32_t n,
               int32_t mode) {
  std::memcpy(page_buffer, img, kV7LeafEntries);
  const uint32_t c = leaf_entries_used(page_buffer, tr);
  const auto copy = [&](uint32_t from, uint32_t to) {
    std::memcpy(page_buffer + kV7LeafEntries + from * tr.leaf_size, img + kV7LeafEntries + from * tr.leaf_size,
                (to - from) * tr.leaf_size);
  };
  g_leaf = kAllHeld;
  if (mode != kV7DescendLeafFrom) {
    copy(0, c);
    return;
  }
  const uint32_t at = vdb7_leaf_lower_bound(img + kV7LeafEntries, tr.leaf_size, c, key, n);
  const uint32_t first = at > 0 ? at - 1 : 0;
  const uint32_t end = std::min(c, at + kLeafWindow);
  copy(first, end);
  const uint8_t* entries = page_buffer + kV7LeafEntries;
  if ((at > 0 && bytes_order(entries + (at - 1) * tr.leaf_size, key, n) >= 0) ||
      (at < c && bytes_order(entries + at * tr.leaf_size, key, n) < 0)) {
    copy(0, first);
    copy(end, c);
    return;
  }
  g_leaf = Vdb7LeafHeld{first, end, at};
}

// The leaf a proving descent reached is not the first descent's copy; never
// leaves this file.
constexpr StatusCode kLeafChanged = status_make(0x14, 0x7E, 0);

// The descent, as `w` says.
StatusCode descend_pages(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                         uint8_t** entry, RowId* id, int32_t index, Way w) {
  // An insertion's descent changes only the nodes it splits (and their
  // parents): the others are searched in place too, where its pages are the
  // file's as read (under the header lock, or with no writer beside it).
  const bool in_place = mode == kV7DescendInsert ? !w.unlocked || w.checked : w.in_place || w.leaf_in_path;
  // A leaf is searched in place only where nothing wants its image, no
  // other page is read while it is in use, and its bytes are the file's as
  // the descent stands (under the header lock, or proved afterwards).
  const bool leaf_in_place = in_place && (w.checked || !w.unlocked) && mode == kV7DescendExact && entry == nullptr;
  // A search that ends by copying the leaf (neither exact nor an insertion)
  // copies it straight from the file's mapping into page_buffer under the
  // same condition, and searches the copy; the proof's second descent
  // compares it there instead.
  const bool leaf_copied =
      in_place && (w.checked || !w.unlocked) && mode != kV7DescendExact && mode != kV7DescendInsert;
  // The proving descent compares the entries the first one copied.
  if (!w.compare_leaf) g_leaf = kAllHeld;
  Vdb7Tree own;
  StatusCode s = kStatusOk;
  if (w.tree == nullptr || w.tree->index != index) {
    s = vdb7_tree_of(t, index, &own);
    if (s != kStatusOk) return s;
  }
  const Vdb7Tree& tr = w.tree != nullptr && w.tree->index == index ? *w.tree : own;
  const uint32_t k = tr.key_length;
  const uint32_t n = compare_length <= 0 || static_cast<uint32_t>(compare_length) > k ? k : compare_length;
  Vdb7Walk walk = vdb7_walk_begin(t);  // its steps: the moves right along the leaves
  g_depth = 0;
  g_path[0].page = get_be(tr.desc + kV7DescRoot, 4);
  for (;;) {
    const int32_t d = g_depth;
    const uint32_t page = g_path[d].page;
    if (!page_in_use(t, page)) return kV7StatusTreeLink;
    s = path_buffer(t, d);
    if (s != kStatusOk) return s;
    uint8_t* image = g_path[d].image;
    const uint8_t* img = nullptr;
    if (in_place) {
      if (vdb7_view_page(t, page, image, &img) != kStatusOk) return kV7StatusNodeRead;
      if ((w.leaf_in_path || mode == kV7DescendInsert) && img != image && img[kV7TreeKind] == kV7KindIndexLeaf) {
        // The leaf's path entry gets its header and the entries its count
        // holds: all that the change (a key's deletion or insertion) reads
        // or writes of it.
        std::memcpy(image, img, kV7LeafEntries + leaf_entries_used(img, tr) * tr.leaf_size);
        img = image;
      }
      // Not served in place: image holds the page as read once, which does
      // for a descent under the lock or a checked one.
      if (img == image ? w.unlocked && !w.checked
                       : img[kV7TreeKind] != kV7KindIndexNode &&
                             !((leaf_in_place || leaf_copied) && img[kV7TreeKind] == kV7KindIndexLeaf))
        img = nullptr;
      if (img != nullptr && leaf_copied && img[kV7TreeKind] == kV7KindIndexLeaf) {
        // A reader's copy holds what the cursor reads of a leaf, its header
        // and then the entries the copied header counts (leaf_copy); the
        // proof compares those bytes as the copy counts them, and so the
        // count with them.
        if (w.compare_leaf) {
          const uint32_t from = kV7LeafEntries + g_leaf.first * tr.leaf_size;
          const uint32_t to = kV7LeafEntries + std::min(g_leaf.end, leaf_entries_used(page_buffer, tr)) * tr.leaf_size;
          if (std::memcmp(page_buffer, img, kV7LeafEntries) != 0 ||
              (to > from && std::memcmp(page_buffer + from, img + from, to - from) != 0))
            return kLeafChanged;
        } else if (w.unlocked) {
          leaf_copy(page_buffer, img, tr, key, n, mode);
        } else {
          std::memcpy(page_buffer, img, t->page_size);
        }
        img = page_buffer;
      }
    }
    if (img == nullptr) {
      // Not in place, or a leaf whose image is wanted: read whole as any
      // page, proved on its own without the lock unless the caller proves
      // the descent.
      if ((w.unlocked && !w.checked ? read_settled(t, page, image) : vdb7_read_page(t, page, image)) != kStatusOk)
        return kV7StatusNodeRead;
      img = image;
    }
    g_path[d].viewed = img != image;
    if (!tree_page_of(img, tr)) return kV7StatusTreePage;
    const uint32_t c = get_be(img + kV7TreeCount, 2);
    if (img[kV7TreeKind] == kV7KindIndexNode) {
      if (c > tr.node_cap) return kV7StatusNodeCount;
      const uint32_t child = node_child(img, vdb7_node_upper_bound(img + kV7NodeEntries, tr.node_size, c, key, n), tr);
      if (d + 1 >= static_cast<int32_t>(kV7TreeMaxDepth)) return kV7StatusTooDeep;
      for (int32_t j = 0; j <= d; ++j)
        if (g_path[j].page == child) return kV7StatusTreeLink;  // back up the path: a cycle
      g_path[d + 1].page = child;
      if (mode == kV7DescendInsert && c >= tr.node_cap) {
        if (g_path[d].viewed) {
          std::memcpy(image, img, t->page_size);
          g_path[d].viewed = false;
        }
        s = split_node(t, tr, d, key);
        if (s != kStatusOk) return s;
      }
      if (g_descent_hook != nullptr) g_descent_hook(child);
      g_depth = d + 1;
      continue;
    }
    if (c > tr.leaf_cap) return kV7StatusLeafCount;
    if (w.unlocked && c > 0 && walk.steps == 0) {
      // A leaf other than the first begins with its separator, which is not
      // above the key; the next leaf begins with one above it. (A copy from
      // an entry on holds one below the key there, one that ends before the
      // last entry one not below it.)
      if (get_be(img + kV7LeafPrev, 4) != 0 && g_leaf.first == 0 && bytes_order(key, img + kV7LeafEntries, n) < 0)
        return kTreeStale;
      if (mode != kV7DescendExact && g_leaf.end >= c &&
          bytes_order(key, img + kV7LeafEntries + (c - 1) * tr.leaf_size, n) > 0 &&
          !next_leaf_begins_above(t, tr, img, key, n))
        return kTreeStale;
    }
    if (mode == kV7DescendInsert && !w.unlocked && c > 0 &&
        bytes_order(key, img + kV7LeafEntries + (c - 1) * tr.leaf_size, n) > 0 &&
        !next_leaf_begins_above(t, tr, img, key, n)) {
      // A split that a stopped writer left without its separator (the new
      // leaf is linked in after this one, but no node leads to it): the
      // separator goes in now, and the descent starts again.
      s = complete_split(t, tr, d, img);
      if (s != kStatusOk) return s;
      if (!vdb7_walk_step(&walk)) return kV7StatusTreeCycle;
      g_depth = 0;
      g_path[0].page = get_be(tr.desc + kV7DescRoot, 4);
      continue;
    }
    if (mode != kV7DescendExact) {
      // An insertion works on the leaf's path image.
      if (mode != kV7DescendInsert && img != page_buffer) std::memcpy(page_buffer, img, t->page_size);
      return kStatusOk;
    }
    if (c > 0) {
      const uint8_t* entries = img + kV7LeafEntries;
      if (img != page_buffer && !leaf_in_place && !w.leaf_in_path) {
        std::memcpy(page_buffer, img, t->page_size);
        entries = page_buffer + kV7LeafEntries;
      }
      // The key's place: an entry there holds the key or lies above it.
      const uint32_t at = vdb7_leaf_lower_bound(entries, tr.leaf_size, c, key, n);
      if (at < c) {
        const uint8_t* found = entries + at * tr.leaf_size;
        if (bytes_order(found, key, n) != 0) return kV7StatusKeyNotFound;
        if (entry != nullptr) *entry = const_cast<uint8_t*>(found);
        if (id != nullptr) *id = vdb7_leaf_entry_row(found, k);
        return kStatusOk;
      }
    }
    // Beyond this leaf: the key may have moved right with a split.
    const uint32_t next = get_be(img + kV7LeafNext, 4);
    if (next == 0) return kV7StatusKeyNotFound;
    if (next == page) return kV7StatusTreeLink;
    if (!vdb7_walk_step(&walk)) return kV7StatusTreeCycle;
    g_path[d].page = next;
  }
}

// descend_pages; a page that the file no longer holds when it was read
// through the mapping reads as zeros there, which makes the descent's
// answer a read error, not damage (also when the handle mapped the file
// again during the descent, after such a page).
StatusCode descend(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                   uint8_t** entry, RowId* id, int32_t index, Way w) {
  const uint64_t mark = vdb_map_mark();
  const uint8_t* view = t->map_view;
  const StatusCode s = descend_pages(t, key, compare_length, page_buffer, mode, entry, id, index, w);
  if (vdb_map_mark() == mark) return s;
  return t->map_view == view && vdb_map_intact(t, mark) ? s : kV7StatusNodeRead;
}

// Whether the file's mapping holds the short header with the sub-version
// byte of the handle's copy (a header of an older sub-version is upgraded in
// the copy, and then only a second load compares like with like).
bool header_in_mapping(VdbTable* t) {
  const uint8_t* at = nullptr;
  return vdb_map_span(t, 0, kV7HeaderShortSize, &at) && at[kV7SubVersion] == t->header[kV7SubVersion];
}

// A descent without the header lock made twice, as until_proved says: the
// header as loaded and every page read once by the first; then, with the
// header lock free, the header (where the file's mapping holds it, else
// loaded again) must be the same and the second descent must come to the
// same answer by the same pages (and the same leaf image where the caller
// reads it). A handle whose header copy is settled (vdb7_header_settled)
// needs neither when no process took the header lock from before the first
// descent to after it: the first descent's answer is then proved alone. The
// outputs are the second descent's, but for the leaf's and the path's images
// where the second searched in place (the first's then). *proved tells
// whether that held; t->header may have been loaded again.
StatusCode checked_descent(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                           uint8_t** entry, RowId* id, int32_t index, Way w, bool* proved) {
  static std::vector<uint8_t> header, leaf;  // one engine thread: descents never nest
  *proved = false;
  w.checked = true;
  const VdbHeaderMark before = vdb_header_mark(t);
  // A header copy settled as the mark stands is the file's own header
  // until a process takes the header lock: a descent that ends with the lock
  // still untouched met no writer and started from the file's header, and
  // is proved as it stands.
  const bool settled = vdb7_header_settled(t, before);
  // The header is compared where the file's mapping holds it when the
  // handle's copy is the file's own bytes (not upgraded in memory); else a
  // copy is kept and the header loaded again.
  const bool by_load = !settled && !t->header_in_memory && !header_in_mapping(t);
  if (by_load) header.assign(t->header, t->header + kV7HeaderShortSize);
  uint8_t* at = nullptr;
  RowId first_id{};
  const StatusCode first =
      descend(t, key, compare_length, page_buffer, mode, entry != nullptr ? &at : nullptr, &first_id, index, w);
  if (entry != nullptr) *entry = at;
  if (id != nullptr) *id = first_id;
  if (settled && vdb_header_untouched_since(before)) {
    *proved = true;
    return first;
  }
  if (!vdb_header_free_since(t, before)) return first;
  const bool leaf_wanted = mode != kV7DescendExact || entry != nullptr;
  // A leaf copied from the file's mapping is compared there by the second
  // descent; any other leaf image is kept and compared afterwards.
  const bool compare_leaf = w.in_place && mode != kV7DescendExact && mode != kV7DescendInsert;
  if (leaf_wanted && !compare_leaf) leaf.assign(page_buffer, page_buffer + t->page_size);
  const int32_t depth = g_depth;
  uint32_t path[kV7TreeMaxDepth];
  for (int32_t d = 0; d <= depth; ++d) path[d] = g_path[d].page;
  if (by_load) {
    const StatusCode s = vdb7_load_header(t, 0, 0);
    if (s != kStatusOk) return s;
    if (std::memcmp(header.data(), t->header, kV7HeaderShortSize) != 0) return first;
  } else if (!t->header_in_memory && !vdb7_header_same_in_mapping(t)) {
    return first;
  }
  uint8_t* again_at = nullptr;
  RowId again_id{};
  // Where nobody reads the leaf's image, the second descent searches every
  // page where the file's mapping holds it: the first filled the path's
  // images and page_buffer, and the proof asks only for the same pages and
  // the same answer.
  Way again = w;
  again.in_place = again.in_place || !leaf_wanted;
  again.compare_leaf = compare_leaf;
  if (by_load) again.tree = nullptr;  // the header was loaded again
  const StatusCode s = descend(t, key, compare_length, page_buffer, mode, entry != nullptr ? &again_at : nullptr,
                               &again_id, index, again);
  if (s == kLeafChanged) {
    // Not proved: the first descent's answer and path stand, its leaf
    // still in page_buffer.
    g_depth = depth;
    for (int32_t d = 0; d <= depth; ++d) g_path[d].page = path[d];
    return first;
  }
  if (entry != nullptr) *entry = again_at;
  if (id != nullptr) *id = again_id;
  bool same = s == first && again_at == at && again_id == first_id && g_depth == depth;
  for (int32_t d = 0; same && d <= depth; ++d) same = g_path[d].page == path[d];
  *proved = same && (!leaf_wanted || compare_leaf || std::memcmp(leaf.data(), page_buffer, t->page_size) == 0);
  return s;
}

// The descent as `w` says, without the header lock proved (checked_descent,
// until_proved), with it made plainly; the header reloaded before each
// unlocked try after the first.
StatusCode quiet_descent(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                         uint8_t** entry, RowId* id, int32_t index, Way w) {
  if (t->header_locked) {
    w.unlocked = false;
    return descend(t, key, compare_length, page_buffer, mode, entry, id, index, w);
  }
  // With no writer beside the handle every read is the file's.
  if (!writers_beside(t)) {
    w.checked = true;
    return descend(t, key, compare_length, page_buffer, mode, entry, id, index, w);
  }
  // A descent that splits nodes on its way changes the tree: it is made
  // once, each page proved as it is read.
  if (mode == kV7DescendInsert) return descend(t, key, compare_length, page_buffer, mode, entry, id, index, w);
  bool reload = false;
  const auto attempt = [&](StatusCode* s) {
    if (reload) {
      if ((*s = vdb7_load_header(t, 0, 0)) != kStatusOk) return true;
      w.tree = nullptr;
    }
    reload = true;
    bool proved = false;
    *s = checked_descent(t, key, compare_length, page_buffer, mode, entry, id, index, w, &proved);
    return proved;
  };
  const auto locked = [&] {
    Way plain = w;
    plain.unlocked = false;
    plain.tree = nullptr;
    const StatusCode s = vdb7_load_header(t, 0, 0);  // under the lock until_proved took
    return s != kStatusOk ? s : descend(t, key, compare_length, page_buffer, mode, entry, id, index, plain);
  };
  return until_proved(t, attempt, locked);
}

// A descent made without the lock met, proved, a sign of a change in
// progress: what a writer killed during its change leaves, or damage. A
// handle that may lock makes it once more under the header lock, and that
// answer stands (a damaged tree fails the same way again). One in mode 'R'
// cannot lock: a leaf that does not hold the key's place is searched again
// without that check (a key moved right by an unfinished split is found by
// the leaf chain), every other failure stands.
StatusCode descend_again(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                         uint8_t** entry, RowId* id, int32_t index, StatusCode failed, bool in_place) {
  if (t->mode != 'R') {
    StatusCode s = vdb7_load_header(t, 1, 0);
    if (s != kStatusOk) return s;
    const StatusCode r = descend(t, key, compare_length, page_buffer, mode, entry, id, index, Way{false, in_place});
    s = vdb7_unlock_header(t);
    return s != kStatusOk ? s : r;
  }
  if (failed != kTreeStale) return failed;
  return quiet_descent(t, key, compare_length, page_buffer, mode, entry, id, index, Way{false, in_place});
}

}  // namespace

StatusCode vdb7_tree_descend(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer,
                             int32_t mode, uint8_t** entry, RowId* id, int32_t index) {
  return descend(t, key, compare_length, page_buffer, mode, entry, id, index, Way{});
}

namespace {

// vdb7_tree_search; with in_place, the descents search the index-set nodes
// in place (see Way).
StatusCode search(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                  uint8_t** entry, RowId* id, int32_t index, bool in_place, const Vdb7Tree* tree = nullptr) {
  if (t->header_locked)
    return descend(t, key, compare_length, page_buffer, mode, entry, id, index, Way{false, in_place, false, false, tree});
  // The later descents (descend_again, and the retries below) follow a load
  // of the header and work the tree out again.
  StatusCode first =
      quiet_descent(t, key, compare_length, page_buffer, mode, entry, id, index, Way{true, in_place, false, false, tree});
  // Writers of other processes change the tree under the header lock, and
  // only a node split marks the header's index-change stamp (a freed leaf
  // or a merged node leaves no mark): so every sign of a change in progress
  // is followed up, with or without the dirty-read switch.
  if (may_be_stale(first))
    first = descend_again(t, key, compare_length, page_buffer, mode, entry, id, index, first, in_place);
  if (first == kStatusOk || t->header_locked) return first;
  // The header as the file holds it now. A copy that no process can have
  // changed since it was found the file's (no one took the header lock since:
  // one compare of the file's head word) is not read again, so a search that
  // finds no key reads neither the header nor the clock while the dirty-read
  // switch is off (it starts off).
  StatusCode s = kStatusOk;
  if (!vdb7_header_settled(t, vdb_header_mark(t))) s = vdb7_reload_header(t);
  if (s != kStatusOk) return s;
  auto stamp = [&] { return hdr32(t, kV7StampSeconds); };
  if (!vdb_dirty_read_check || get_be(t->header + kV7StampTag, 2) == vdb_process_tag()) return first;
  const int64_t limit = unix_time_now() - kStampWindow;
  if (stamp() != kStampRebuilding && static_cast<int64_t>(stamp()) < limit) return first;
  if (t->mode != 'R') {
    s = vdb7_load_header(t, 1, 0);
    if (s != kStatusOk) return s;
    const StatusCode r = vdb7_tree_descend(t, key, compare_length, page_buffer, mode, entry, id, index);
    s = vdb7_unlock_header(t);
    return s != kStatusOk ? s : r;
  }
  int rounds = 0;
  while (stamp() == kStampRebuilding && rounds < kRetryRounds) {
    // As in a cursor step: a mark with nobody holding the header lock is a
    // rebuild that ended without finishing, not one to wait for.
    if (vdb_header_lock_free(t)) {
      s = vdb7_load_header(t, 0, 0);
      if (s != kStatusOk) return s;
      if (stamp() == kStampRebuilding) return kV7StatusRebuildLeft;
      break;
    }
    sleep_seconds(1);
    ++rounds;
    s = vdb7_load_header(t, 0, 0);
    if (s != kStatusOk) return s;
  }
  if (stamp() == kStampRebuilding || static_cast<int64_t>(stamp()) <= limit) return first;
  StatusCode last = first;
  while (rounds < kRetryRounds) {
    last = quiet_descent(t, key, compare_length, page_buffer, mode, entry, id, index, Way{false, in_place});
    if (last == kStatusOk) return kStatusOk;
    sleep_seconds(1);
    ++rounds;
    s = vdb7_load_header(t, 0, 0);
    if (s != kStatusOk) return s;
    if (static_cast<int64_t>(stamp()) <= unix_time_now() - kStampWindow) break;
  }
  return last;
}

}  // namespace

StatusCode vdb7_tree_search(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                            uint8_t** entry, RowId* id, int32_t index, const Vdb7Tree* tree) {
  // A search down to a leaf it copies (a cursor's positioning) changes
  // nothing afterwards and reads only the leaf's copy: its pages are
  // searched in place.
  const bool leaf_copy = mode != kV7DescendExact && mode != kV7DescendInsert;
  return search(t, key, compare_length, page_buffer, mode, entry, id, index, leaf_copy, tree);
}

StatusCode vdb7_tree_find(VdbTable* t, const uint8_t* key, uint8_t* page_buffer, RowId* id, int32_t index) {
  return search(t, key, 0, page_buffer, kV7DescendExact, nullptr, id, index, true);
}

StatusCode vdb7_tree_find_in_path(VdbTable* t, const uint8_t* key, uint8_t* page_buffer, uint8_t** entry, RowId* id,
                                  int32_t index, const Vdb7Tree* tree) {
  if (!t->header_locked) {
    // Not in place: the leaf's path entry holds the leaf copied into page_buffer.
    const StatusCode s = search(t, key, 0, page_buffer, kV7DescendExact, entry, id, index, false, tree);
    if (s == kStatusOk) *entry = g_path[g_depth].image + (*entry - page_buffer);
    return s;
  }
  Way w;
  w.tree = tree;
  w.leaf_in_path = true;
  return descend(t, key, 0, page_buffer, kV7DescendExact, entry, id, index, w);
}

namespace {

// vdb7_entry_stale for an entry of tree tr.
bool entry_stale(VdbTable* t, const Vdb7Tree& tr, const uint8_t* key, RowId id, bool* row_read) {
  if (row_read != nullptr) *row_read = false;
  if (id.page < kV7FirstDataPage || id.page >= hdr32(t, kV7HighWaterPage) || id.slot >= t->slots_per_page) return false;
  const uint32_t length = static_cast<uint16_t>(t->record_length);
  uint8_t* const row = vdb_table_row_scratch(t, length);
  // The page's header and the row are read as one; where that fails, each
  // is read on its own as the checks below need it.
  uint8_t head[kV7PageHeaderSize];
  const bool both = row != nullptr && length != 0 && vdb7_read_head_and_row(t, id, head, row, length) == kStatusOk;
  if (!both && vdb7_read_page_header(t, id.page, head) != kStatusOk) return false;
  if (head[kV7PageKind] != kV7KindData) return false;
  if (id.slot >= get_be(head + kV7PageSlotsUsed, 2)) return true;
  if (!both && (row == nullptr || length == 0 || vdb7_read_row(t, id, row, length) != kStatusOk)) return false;
  if (row_read != nullptr) *row_read = true;
  if (row[0] == kV7FreeSlotMark) return true;
  return !vdb7_key_of_record_is(tr.desc, key, tr.key_length, row, t->record_length, id);
}

}  // namespace

bool vdb7_entry_stale(VdbTable* t, int32_t index, const uint8_t* key, RowId id, bool* row_read) {
  if (row_read != nullptr) *row_read = false;
  Vdb7Tree tr;
  return vdb7_tree_of(t, index, &tr) == kStatusOk && entry_stale(t, tr, key, id, row_read);
}

// ---- Cursor ----------------------------------------------------------------------------------------

StatusCode vdb7_cursor_buffers(VdbTable* t, uint32_t key_length) {
  if (t->leaf_image == nullptr) {
    t->leaf_image = static_cast<uint8_t*>(heap_alloc(t->page_size));
    if (t->leaf_image == nullptr) return kV7StatusCursorMemory;
    std::memset(t->leaf_image, 0, t->page_size);
  }
  const int32_t want = static_cast<int32_t>(key_length + kV7LeafEntryExtra);
  if (t->saved_key == nullptr || t->saved_key_size != want) {
    auto* b = static_cast<uint8_t*>(heap_alloc(static_cast<size_t>(want)));
    if (b == nullptr) return kV7StatusSavedKeyMemory;
    std::memset(b, 0, static_cast<size_t>(want));
    heap_free(t->saved_key);
    t->saved_key = b;
    t->saved_key_size = want;
  }
  return kStatusOk;
}

void vdb7_cursor_free(VdbTable* t) {
  heap_free(t->leaf_image);
  heap_free(t->saved_key);
  heap_free(t->range_end_block);
  heap_free(t->scan_image);
  heap_free(t->pad_key);
  vdb7_cursor_forget(t);
}

uint8_t* vdb7_range_end_buffer(VdbTable* t) {
  if (t->range_end_block == nullptr) t->range_end_block = static_cast<uint8_t*>(heap_alloc(kV7KeyLengthMax));
  return t->range_end_block;
}

void vdb7_range_end_clear(VdbTable* t) {
  t->range_end_key = nullptr;
  t->range_end_len = 0;
}

void vdb7_cursor_forget(VdbTable* t) {
  t->leaf_image = nullptr;
  t->saved_key = nullptr;
  t->saved_key_size = 0;
  t->range_end_key = nullptr;
  t->range_end_len = 0;
  t->range_end_block = nullptr;
  t->scan_image = nullptr;
  t->scan_image_page = 0;
  t->pad_key = nullptr;
}

StatusCode vdb7_index_check(VdbTable* t, int32_t index) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const int64_t m = index < 0 ? -int64_t{index} : index;
  if (m < 1 || m > std::min<uint32_t>(t->header[kV7IndexCount], kV7MaxIndexes)) return kV7StatusIndexNumber;
  if (vdb7_index_desc(t, static_cast<int32_t>(m - 1))[kV7DescKeyLength] == 0) return kV7StatusIndexDropped;
  t->cur_direction = index < 0 ? 1 : 0;
  return kStatusOk;
}

StatusCode vdb7_cursor_start(VdbTable* t, int32_t index) {
  StatusCode s = vdb7_index_check(t, index);
  if (s != kStatusOk) return s;
  Vdb7Tree tr;
  s = vdb7_tree_of(t, (index < 0 ? -index : index) - 1, &tr);
  if (s == kStatusOk) s = vdb7_cursor_buffers(t, tr.key_length);
  if (s != kStatusOk) return s;
  t->cur_index = tr.index;
  const bool descending = index < 0;
  uint8_t* img = t->leaf_image;
  std::memset(img, 0, kV7LeafEntries + tr.leaf_size);
  img[kV7TreeKind] = kV7KindIndexLeaf;
  img[kV7TreeIndex] = static_cast<uint8_t>(tr.index);
  std::memset(img + kV7LeafEntries, descending ? 0xFF : 0x00, tr.key_length);
  put_be(img + kV7LeafNext, get_be(tr.desc + kV7DescFirstLeaf, 4), 4);
  put_be(img + kV7LeafPrev, get_be(tr.desc + kV7DescLastLeaf, 4), 4);
  std::memset(t->saved_key, descending ? 0xFF : 0x00, static_cast<size_t>(t->saved_key_size));
  t->leaf_pos = 0;
  t->leaf_last = -1;
  t->leaf_first = 0;
  t->leaf_held_last = kV7AllHeld;
  t->leaf_page = 0;
  return kStatusOk;
}

StatusCode vdb7_cursor_seek(VdbTable* t, const uint8_t* key, bool descending) {
  Vdb7Tree tr;
  StatusCode s = vdb7_tree_of(t, t->cur_index, &tr);
  if (s == kStatusOk) s = vdb7_cursor_buffers(t, tr.key_length);
  if (s == kStatusOk) s = vdb7_tree_search(t, key, 0, t->leaf_image, kV7DescendLeaf, nullptr, nullptr, tr.index);
  if (s != kStatusOk) return s;
  t->leaf_page = g_path[g_depth].page;
  const uint32_t c = get_be(t->leaf_image + kV7TreeCount, 2);
  // Ascending: the next step yields the first entry above key; descending,
  // the last entry below it.
  const uint8_t* entries = t->leaf_image + kV7LeafEntries;
  const uint32_t pos = descending ? vdb7_leaf_lower_bound(entries, tr.leaf_size, c, key, tr.key_length)
                                  : vdb7_node_upper_bound(entries, tr.leaf_size, c, key, tr.key_length);
  t->leaf_first = 0;
  t->leaf_held_last = kV7AllHeld;
  t->leaf_last = static_cast<int32_t>(c) - 1;
  t->leaf_pos = descending ? static_cast<int32_t>(pos) : static_cast<int32_t>(pos) - 1;
  // The entry passed stands above every entry with this key (ascending) or
  // below it (descending): the steps go on from the entries beyond the key.
  std::memcpy(t->saved_key, key, tr.key_length);
  std::memset(t->saved_key + tr.key_length, descending ? 0x00 : 0xFF, tr.leaf_size - tr.key_length);
  return kStatusOk;
}

namespace {

// Whether the entry the cursor stands on follows the entry passed before it
// in the same leaf in the step's direction: entries are ordered by their
// whole bytes (equal keys, which a build that met duplicates leaves, by the
// RowId after them), and no entry is held twice. A leaf whose entries are
// out of order would otherwise send a step and the repositioning of the next
// leaf change back and forth between the same entries for ever.
bool leaf_step_in_order(const VdbTable* t, const Vdb7Tree& tr, bool descending) {
  const int32_t passed = descending ? t->leaf_pos + 1 : t->leaf_pos - 1;
  // The first entry after a repositioning (or the first the copy holds).
  if (passed < t->leaf_first || passed > t->leaf_held_last || passed < 0 || passed > t->leaf_last) return true;
  const uint8_t* entries = t->leaf_image + kV7LeafEntries;
  const int cmp = bytes_order(entries + static_cast<uint32_t>(t->leaf_pos) * tr.leaf_size,
                         entries + static_cast<uint32_t>(passed) * tr.leaf_size, tr.leaf_size);
  return descending ? cmp < 0 : cmp > 0;
}

StatusCode cursor_step(VdbTable* t, const Vdb7Tree& tr, bool descending, int repositions);

// The chain changed under the cursor (or is damaged): it finds its place
// again from the root, just past the entry last passed over (saved_key), and
// steps on from there.
StatusCode reposition(VdbTable* t, const Vdb7Tree& tr, bool descending, int repositions) {
  if (repositions <= 0) return kV7StatusTreeLink;
  StatusCode s;
  if (t->mode == 'R') {
    s = vdb7_load_header(t, 0, 0);
    for (int r = 0; s == kStatusOk && r < kRetryRounds && hdr32(t, kV7StampSeconds) == kStampRebuilding; ++r) {
      // A rebuild holds the header lock from its mark to its end: with
      // the lock free and the mark still there, no rebuild is coming to
      // finish the index, and waiting for one would be in vain.
      if (vdb_header_lock_free(t)) {
        s = vdb7_load_header(t, 0, 0);
        if (s == kStatusOk && hdr32(t, kV7StampSeconds) == kStampRebuilding) s = kV7StatusRebuildLeft;
        break;
      }
      sleep_seconds(1);
      s = vdb7_load_header(t, 0, 0);
    }
  } else {
    const bool held = t->header_locked != 0;
    s = vdb7_load_header(t, 1, 0);
    if (s == kStatusOk && !held) s = vdb7_unlock_header(t);
  }
  uint8_t key[kV7KeyLengthMax];
  std::memcpy(key, t->saved_key, tr.key_length);
  if (s == kStatusOk) s = vdb7_cursor_seek(t, key, descending);
  if (s != kStatusOk) return s;
  // A writer may change the chain again before the step reads on: the
  // step repositions again, a bounded number of times.
  return cursor_step(t, tr, descending, repositions - 1);
}

// A step within the cursor's leaf to an entry its copy does not hold (a
// positioning copied only some of them): the leaf is read again whole and
// the step goes on from the same entry there; a leaf that no longer holds
// that entry is left by repositioning just past it.
StatusCode leaf_read_again(VdbTable* t, const Vdb7Tree& tr, bool descending, int repositions) {
  uint8_t* img = t->leaf_image;
  std::memcpy(t->saved_key, img + kV7LeafEntries + static_cast<uint32_t>(t->leaf_pos) * tr.leaf_size, tr.leaf_size);
  if (read_settled(t, t->leaf_page, img) != kStatusOk) return descending ? kV7StatusLeafReadDesc : kV7StatusLeafReadAsc;
  t->leaf_first = 0;
  t->leaf_held_last = kV7AllHeld;
  const uint32_t n = get_be(img + kV7TreeCount, 2);
  if (img[kV7TreeKind] == kV7KindIndexLeaf && img[kV7TreeIndex] == tr.index && n <= tr.leaf_cap) {
    const uint32_t at = vdb7_leaf_lower_bound(img + kV7LeafEntries, tr.leaf_size, n, t->saved_key, tr.leaf_size);
    if (at < n && bytes_order(img + kV7LeafEntries + at * tr.leaf_size, t->saved_key, tr.leaf_size) == 0) {
      t->leaf_last = static_cast<int32_t>(n) - 1;
      t->leaf_pos = static_cast<int32_t>(at);
      return cursor_step(t, tr, descending, repositions);
    }
  }
  return reposition(t, tr, descending, repositions);
}

// One step of the cursor over the leaves of tree tr (the leaf_image holds
// the current leaf, its entries leaf_first to leaf_held_last). Leaves a damaged or
// changed chain by repositioning on saved_key; entries out of order in a
// leaf give kV7StatusTreeOrder.
StatusCode cursor_step(VdbTable* t, const Vdb7Tree& tr, bool descending, int repositions) {
  if (!descending && t->leaf_pos + 1 <= t->leaf_last) {
    if (t->leaf_pos + 1 > t->leaf_held_last) return leaf_read_again(t, tr, false, repositions);
    ++t->leaf_pos;
    return leaf_step_in_order(t, tr, descending) ? kStatusOk : kV7StatusTreeOrder;
  }
  if (descending && t->leaf_pos - 1 >= 0 && t->leaf_pos - 1 < t->leaf_first)
    return leaf_read_again(t, tr, true, repositions);
  if (descending && t->leaf_pos - 1 >= 0 && t->leaf_pos - 1 <= t->leaf_last) {
    --t->leaf_pos;
    return leaf_step_in_order(t, tr, descending) ? kStatusOk : kV7StatusTreeOrder;
  }
  Vdb7Walk walk = vdb7_walk_begin(t);  // its steps: the moves to another leaf
  uint8_t* img = t->leaf_image;
  for (;;) {
    const uint32_t c = std::min<uint32_t>(get_be(img + kV7TreeCount, 2), tr.leaf_cap);
    if (c > 0) {
      const uint32_t edge = descending ? 0 : c - 1;
      std::memcpy(t->saved_key, img + kV7LeafEntries + edge * tr.leaf_size, tr.leaf_size);
    }
    const uint32_t next = get_be(img + (descending ? kV7LeafPrev : kV7LeafNext), 4);
    if (next == 0) return descending ? kV7StatusEndDescending : kV7StatusEndAscending;
    if (!vdb7_walk_step(&walk)) return kV7StatusTreeCycle;
    bool ok = vdb7_tree_page_ok(t, next);
    const uint32_t left = t->leaf_page;  // the leaf the image held (0: an end)
    if (ok) {
      if (g_step_hook != nullptr) g_step_hook(next);
      const StatusCode r = read_settled(t, next, img);
      if (r == kV7StatusUnproved) return r;
      if (r != kStatusOk) return descending ? kV7StatusLeafReadDesc : kV7StatusLeafReadAsc;
      t->leaf_page = next;
      t->leaf_first = 0;
      t->leaf_held_last = kV7AllHeld;
    }
    uint32_t n = 0;
    if (ok) {
      n = get_be(img + kV7TreeCount, 2);
      ok = img[kV7TreeKind] == kV7KindIndexLeaf && img[kV7TreeIndex] == tr.index && n <= tr.leaf_cap;
    }
    if (ok && n > 0) {
      const uint8_t* e = img + kV7LeafEntries + (descending ? (n - 1) * tr.leaf_size : 0);
      // An entry met again (a leaf linked to itself, or a ring of leaves
      // with one key) is damage, not the next entry, or the cursor would
      // hand it out for ever.
      const int cmp = bytes_order(e, t->saved_key, tr.leaf_size);
      ok = descending ? cmp < 0 : cmp > 0;
    }
    // The new leaf must link back to the leaf just left when the dirty-read
    // switch is on and the move is not the step's first; and, switch or no
    // switch, on the first move out of the image the step began with: that
    // image is a copy that other processes' writers may have outdated since
    // an earlier call read it. A leaf split since then keeps its lower half
    // in place and moves the upper half to a new leaf after it, so a
    // descending move to it would pass over that half unseen; a leaf freed
    // and taken again for keys further on would send an ascending move past
    // every leaf in between. Both still continue the order: only the back
    // link tells. After a repositioning the image is fresh, and the moves go
    // on as the switch says (so a damaged back link still lets the step
    // reach the damage behind it and report that).
    const bool outdated = walk.steps == 1 && repositions == kStepRepositions;
    if (ok && (outdated || (vdb_dirty_read_check && walk.steps > 1)))
      ok = get_be(img + (descending ? kV7LeafNext : kV7LeafPrev), 4) == left;
    if (!ok) return reposition(t, tr, descending, repositions);
    if (n == 0) continue;
    t->leaf_last = static_cast<int32_t>(n) - 1;
    t->leaf_pos = descending ? static_cast<int32_t>(n) - 1 : 0;
    return kStatusOk;
  }
}

}  // namespace

// ---- Slots ----------------------------------------------------------------------------------------------

StatusCode vdb7_find_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, int32_t header_lock,
                         RowId* out) {
  StatusCode s = slot_header(t, header_lock);
  if (s != kStatusOk) return s;
  s = vdb7_index_check(t, index);
  Vdb7Tree tr{};
  if (s == kStatusOk) s = vdb7_tree_of(t, (index < 0 ? -index : index) - 1, &tr);
  if (s == kStatusOk && t->pad_key == nullptr) {
    t->pad_key = static_cast<uint8_t*>(heap_alloc(kPadKeySize));
    if (t->pad_key == nullptr) s = kV7StatusPadMemory;
  }
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  if (s == kStatusOk) {
    const uint8_t* wanted = key;
    if (key_length < static_cast<int32_t>(tr.key_length)) {
      const uint32_t have = key_length > 0 && key != nullptr ? static_cast<uint32_t>(key_length) : 0;
      if (have > 0) std::memcpy(t->pad_key, key, have);
      std::memset(t->pad_key + have, kV7PadByte, tr.key_length - have);
      wanted = t->pad_key;
    }
    // A lookup changes nothing after its descent: its nodes are searched
    // in place.
    RowId found{};
    s = vdb7_tree_find(t, wanted, t->page_buffer_b, &found, tr.index);
    if (s == kStatusOk && entry_stale(t, tr, wanted, found, nullptr)) s = kV7StatusKeyNotFound;
    if (s == kStatusOk && out != nullptr) *out = found;
  }
  if (s != kStatusOk && header_lock) unlock_after(t, s);
  return s;
}

namespace {

// The longest row a checked read takes with its page's header in one read.
constexpr int32_t kReadTogetherMax = 512;

// The row id of the row last read, in the handle and in its stored form.
void note_row_read(VdbTable* t, RowId id) {
  t->current_page = id.page;
  t->current_record = id.slot;
  if (t->rowid_bytes != nullptr) {
    put_be(t->rowid_bytes, id.page, 4);
    put_be(t->rowid_bytes + 4, id.slot, 2);
  }
}

}  // namespace

StatusCode vdb7_read_record(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t check, int32_t key_index,
                            const uint8_t* expected_key, int32_t expected_length) {
  if (buffer == nullptr || length == 0) return kV7StatusNoBuffer;
  note_row_read(t, id);
  const int32_t n = std::min<int32_t>(length, t->record_length);
  bool read = false;
  if (check) {
    uint8_t head[kV7PageHeaderSize];
    if (id.page == 0 || id.slot >= t->slots_per_page) return kV7StatusNotDataSlot;
    // The page's header and a short row are read as one, the row into a
    // copy first (a page that holds no data leaves the buffer as it was);
    // where that fails, each is read on its own, as the statuses come.
    uint8_t row[kReadTogetherMax];
    if (n > 0 && n <= kReadTogetherMax &&
        vdb7_read_head_and_row(t, id, head, row, static_cast<uint32_t>(n)) == kStatusOk) {
      if (head[kV7PageKind] != kV7KindData) return kV7StatusNotDataSlot;
      std::memcpy(buffer, row, static_cast<size_t>(n));
      read = true;
    } else {
      const StatusCode s = vdb7_read_page_header(t, id.page, head);
      if (s != kStatusOk) return s;
      if (head[kV7PageKind] != kV7KindData) return kV7StatusNotDataSlot;
    }
  }
  StatusCode s = read ? kStatusOk : vdb7_read_row(t, id, buffer, static_cast<uint32_t>(n));
  if (s != kStatusOk) return s;
  if (expected_key == nullptr || t->cur_index == kPhysicalOrder) return kStatusOk;
  const int32_t which = key_index == 0 ? t->cur_index : (key_index < 0 ? -key_index : key_index) - 1;
  Vdb7Tree tr;
  s = vdb7_tree_of(t, which, &tr);
  if (s != kStatusOk) return s;
  const uint32_t m = std::min<uint32_t>(tr.key_length, expected_length > 0 ? expected_length : 0);
  return vdb7_key_of_record_is(tr.desc, expected_key, m, buffer, n, id) ? kStatusOk : kV7StatusKeyDiffers;
}

namespace {

// Whether entry e of the cursor's range lies past the range's end (in the
// step's direction).
bool past_range_end(const VdbTable* t, const Vdb7Tree& tr, const uint8_t* e, bool descending) {
  if (t->range_end_key == nullptr) return false;
  if (t->range_end_len < 0) {
    const int c = bytes_order(e, t->range_end_key, tr.key_length);
    return descending ? c < 0 : c > 0;
  }
  return bytes_order(e, t->range_end_key, std::min<uint32_t>(t->range_end_len, tr.key_length)) != 0;
}

// Whether the cursor's next ascending step ends its range, as the step would
// find it: within the leaf's copy (not at its last entry, nor at the last
// one a positioning copied), the next entry follows the current one in
// order (else the step reports the disorder) and lies past the range's end.
bool next_step_ends_range(const VdbTable* t, const Vdb7Tree& tr) {
  if (t->range_end_key == nullptr) return false;
  const int32_t next = t->leaf_pos + 1;
  if (t->leaf_pos < t->leaf_first || next > t->leaf_last || next > t->leaf_held_last) return false;
  const uint8_t* e = t->leaf_image + kV7LeafEntries + static_cast<uint32_t>(t->leaf_pos) * tr.leaf_size;
  const uint8_t* f = e + tr.leaf_size;
  return bytes_order(f, e, tr.leaf_size) > 0 && past_range_end(t, tr, f, false);
}

// vdb7_read_next; *row_read tells whether the handle's row scratch holds the
// row of the entry returned (record length bytes), as the check of the entry
// read it.
StatusCode read_next(VdbTable* t, int32_t index, uint8_t* key_buffer, int32_t key_length, int32_t header_lock,
                     RowId* out, bool* row_read) {
  *row_read = false;
  t->next_step_status = kStatusOk;
  StatusCode s = header_lock ? vdb7_load_header(t, 1, 0) : vdb7_need_header(t, 0, 0);
  if (s != kStatusOk) return s;
  if (index == 0 && t->cur_index == kPhysicalOrder) return unlock_after(t, vdb7_scan_step(t, out));
  const int64_t m = index < 0 ? -int64_t{index} : index;
  if (index != 0 && m != int64_t{t->cur_index} + 1) return unlock_after(t, kV7StatusNotPositioned);
  Vdb7Tree tr;
  s = vdb7_tree_of(t, t->cur_index, &tr);
  if (s == kV7StatusIndexNumber) s = kV7StatusNotPositioned;
  if (s != kStatusOk) return unlock_after(t, s);
  if (t->leaf_image == nullptr || t->saved_key == nullptr) return unlock_after(t, kV7StatusNotPositioned);
  s = vdb7_cursor_buffers(t, tr.key_length);
  if (s != kStatusOk) return unlock_after(t, s);
  if (key_buffer != nullptr && key_length < static_cast<int32_t>(tr.key_length))
    return unlock_after(t, kV7StatusKeyBufferShort);
  const bool descending = index == 0 ? t->cur_direction != 0 : index < 0;
  const uint8_t* e = nullptr;
  RowId named{};
  // Entries that name no row of their key are passed over (vdb7_entry_stale).
  do {
    s = cursor_step(t, tr, descending, kStepRepositions);
    if (s != kStatusOk) return unlock_after(t, s);
    e = t->leaf_image + kV7LeafEntries + static_cast<uint32_t>(t->leaf_pos) * tr.leaf_size;
    if (past_range_end(t, tr, e, descending)) {
      vdb7_range_end_clear(t);
      return unlock_after(t, kV7StatusRangeEnd);
    }
    named = vdb7_leaf_entry_row(e, tr.key_length);
  } while (entry_stale(t, tr, e, named, row_read));
  if (!descending && next_step_ends_range(t, tr)) t->next_step_status = kV7StatusRangeEnd;
  if (out != nullptr) *out = named;
  if (key_buffer != nullptr) {
    std::memcpy(key_buffer, e, tr.key_length);
    std::memset(key_buffer + tr.key_length, kV7PadByte, static_cast<size_t>(key_length) - tr.key_length);
  }
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_read_next(VdbTable* t, int32_t index, uint8_t* key_buffer, int32_t key_length, int32_t header_lock,
                          RowId* out) {
  bool row_read = false;
  return read_next(t, index, key_buffer, key_length, header_lock, out, &row_read);
}

namespace {

// Reads the row an entry names, id, into record with the handle's
// read_length. Where the entry's check read it (row_read), it is delivered
// as read then: the row whose key the check found.
StatusCode entry_row(VdbTable* t, RowId id, bool row_read, uint8_t* record) {
  if (!row_read || record == nullptr || t->read_length <= 0)
    return vdb7_read_record(t, id, record, t->read_length, 0, 0, nullptr, 0);
  note_row_read(t, id);
  std::memcpy(record, t->row_scratch, static_cast<size_t>(std::min<int32_t>(t->read_length, t->record_length)));
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_next_record(VdbTable* t, int32_t index, int32_t restart, uint8_t* record, RowId* out) {
  if (restart) {
    const StatusCode s = t->ops->vdb_op_index_first(t, index);
    if (s != kStatusOk) return s;
  }
  RowId id{};
  bool row_read = false;
  StatusCode s = read_next(t, index, nullptr, 0, 0, &id, &row_read);
  if (s == kStatusOk) s = entry_row(t, id, row_read, record);
  if (s == kStatusOk && out != nullptr) *out = id;
  return s;
}

namespace {

// Whether a key of tree tr ends with the RowId: a part placed beyond the
// record (vdb7_key_from_desc).
bool key_carries_rowid(const VdbTable* t, const Vdb7Tree& tr) {
  const uint32_t parts = std::min<uint32_t>(tr.desc[kV7DescKeyPartCount], kV7KeyPartsMax);
  for (uint32_t p = 0; p < parts; ++p) {
    const uint32_t pos = get_be(tr.desc + kV7DescKeyParts + p * kV7KeyPartSize + kV7KeyPartPosition, 2);
    if (pos == 0) break;
    if (t->record_length < 0 || pos - 1 >= static_cast<uint32_t>(t->record_length)) return true;
  }
  return false;
}


// The header and the index (1-based) a lookup by key reads through, as
// vdb7_read_by_key checks them: the header copy reloaded where it may have
// changed (an undo image left by a writer killed in a change mended first),
// the index usable, its key not carrying the RowId. *mark: the header mark
// the copy stands under (vdb7_reload_header's); *settled, whether the copy
// is settled under it (vdb7_header_settled, no header lock held by the
// handle). A copy settled at the word
// of the last lookup's checks (t->lookup_index) needs none of them: no
// process has taken the header lock since, so neither the copy nor the
// file's undo image can have changed.
StatusCode lookup_index(VdbTable* t, int32_t index, VdbHeaderMark* mark, bool* settled, Vdb7Tree* tr) {
  *mark = vdb_header_mark(t);
  *settled = false;
  if (t->lookup_index == index && t->lookup_word == t->header_settled_word && vdb7_header_settled(t, *mark)) {
    *settled = true;
    *tr = tree_from_desc(t, index - 1);
    return kStatusOk;
  }
  const VdbHeaderMark before = *mark;  // taken before the undo image is looked for
  StatusCode s = vdb7_reload_header(t, mark);
  if (s != kStatusOk) return s;
  // The cursor keeps its direction (vdb7_index_check sets it).
  const int32_t direction = t->cur_direction;
  s = vdb7_index_check(t, index);
  t->cur_direction = direction;
  if (s == kStatusOk) s = vdb7_tree_of(t, index - 1, tr);
  if (s != kStatusOk) return s;
  if (key_carries_rowid(t, *tr)) return kVdbStatusNotSupported;
  *settled = !t->header_locked && vdb7_header_settled(t, *mark);
  if (*settled && before.quiet && before.head.seen == mark->head.seen) {
    t->lookup_index = index;
    t->lookup_word = t->header_settled_word;
  }
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_read_by_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, uint8_t* record,
                            RowId* out) {
  if (index <= 0) return kVdbStatusNotSupported;
  // A header copy found the file's own, with no process having taken the
  // header lock since, is not loaded again; the mark that shows it proves
  // the descent too (as checked_descent's settled copy).
  VdbHeaderMark mark;
  bool settled = false;
  Vdb7Tree tr{};
  StatusCode s = lookup_index(t, index, &mark, &settled, &tr);
  if (s != kStatusOk) return s;
  if (key == nullptr || key_length != static_cast<int32_t>(tr.key_length)) return kVdbStatusNotSupported;
  // The page buffer a search that is not made in place reads into: one the
  // handle still holds serves as it is (no other handle's buffer is taken
  // for it).
  if (t->page_buffer_b == nullptr) s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  if (s != kStatusOk) return s;
  // A lookup changes nothing after its descent: its nodes are searched in
  // place, as a key's exact search does. A descent from the settled copy
  // that ends with the header lock still untouched met no writer: its
  // answer stands, a found key's or a missing one's (with the dirty-read
  // switch off). Anything else is searched again the whole way.
  RowId id{};
  bool proved = false;
  if (settled) {
    Way w;
    w.unlocked = true;
    w.in_place = true;
    w.checked = true;
    w.tree = &tr;
    s = descend(t, key, 0, t->page_buffer_b, kV7DescendExact, nullptr, &id, tr.index, w);
    proved = vdb_header_untouched_since(mark) &&
             (s == kStatusOk || (s == kV7StatusKeyNotFound && !vdb_dirty_read_check));
  }
  if (!proved) s = search(t, key, 0, t->page_buffer_b, kV7DescendExact, nullptr, &id, tr.index, true, &tr);
  if (s == kV7StatusKeyNotFound) return kV7StatusRangeEnd;
  if (s != kStatusOk) return s;
  bool row_read = false;
  if (entry_stale(t, tr, key, id, &row_read)) return kV7StatusRangeEnd;
  s = entry_row(t, id, row_read, record);
  if (s == kStatusOk && out != nullptr) *out = id;
  return s;
}

}  // namespace vorn
