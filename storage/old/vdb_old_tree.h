// The geometry of one old-format index B-tree as the index code uses it: the
// current index's descriptor with the block layout of its version, and the
// checked block access shared by the tree code and the cursor. Internal to
// storage/old (vdb_old_index.cpp, vdb_old_cursor.cpp, vdb_old_records.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/status.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_header.h"
#include "storage/old/vdb_old_layout.h"

namespace vorn {

enum class OldBlockKind { kAny, kNode, kLeaf };

struct OldTree {
  VdbTable* t = nullptr;
  uint8_t* d = nullptr;  // the descriptor, inside the header buffer
  uint32_t K = 0;        // key length
  uint32_t r = 0;        // record-number width
  uint32_t w = 0;        // block-reference width
  uint32_t unit = 1;     // block references hold block x unit
  uint32_t bs = 0;       // block size
  uint32_t leaf_hdr = 0, node_hdr = 0, prev_at = 0, cont_at = 0;
  uint32_t node_cap = 0, leaf_cap = 0;
  bool unique = false;
  uint32_t area = 0;                 // index blocks in the file
  uint32_t root_at = 0;              // the root's reference in the descriptor
  VdbOldExtent first_extent{};       // the first index extent (none: count 0)
  mutable uint32_t blocks_held = 0;  // the blocks the file holds, once asked (0: not yet)

  uint32_t e() const { return K + r; }   // leaf entry size
  uint32_t ne() const { return K + w; }  // node entry size
  static bool is_leaf(const uint8_t* b) { return (b[kOldBlockKind] & kOldLeafBit) != 0; }
  static uint32_t count(const uint8_t* b) { return b[kOldBlockKind] & kOldCountMask; }
  uint8_t* leaf_entry(uint8_t* b, uint32_t i) const { return b + leaf_hdr + i * e(); }
  const uint8_t* leaf_entry(const uint8_t* b, uint32_t i) const { return b + leaf_hdr + i * e(); }
  uint8_t* node_key(uint8_t* b, uint32_t i) const { return b + node_hdr + i * ne(); }
  const uint8_t* node_key(const uint8_t* b, uint32_t i) const { return b + node_hdr + i * ne(); }
  uint32_t desc_get(int entry, uint32_t width) const;
  void desc_put(int entry, uint32_t width, uint32_t value) const;
  uint32_t root() const { return ref(d + root_at); }
  void add_keys(int delta) const;
  // A stored reference as a block number. Inline, with child and in_area:
  // a search checks every reference of each node it reads. Version 6's
  // references are 3 bytes wide.
  uint32_t ref(const uint8_t* at) const {
    const uint32_t stored =
        w == 3 ? uint32_t{at[0]} << 16 | uint32_t{at[1]} << 8 | at[2] : get_be(at, static_cast<int>(w));
    return unit == 1 ? stored : stored / unit;
  }
  void set_ref(uint8_t* at, uint32_t block) const;
  // Child i (0 .. count).
  uint32_t child(const uint8_t* node, uint32_t i) const {
    return i == 0 ? ref(node + kOldNodeChild0) : ref(node_key(node, i - 1) + K);
  }
  bool in_area(uint32_t block) const { return block >= 1 && block <= area; }
  // Where block lies in the file (vdb_old_block_position): a block of the
  // first extent, where a search finds most, without a call.
  bool position(uint32_t block, uint64_t* at) const {
    return vdb_old_extent_position(&first_extent, 1, bs, block, at) ||
           vdb_old_block_position(t, block, at) == kStatusOk;
  }
  // The most steps a walk over index blocks that has made `moves` may make
  // without a loop: the index area, and once the walk is long, no more
  // than the blocks the file holds (a damaged header names the area it
  // likes; the file's size is asked once an operation).
  uint32_t walk_bound(uint32_t moves) const;
};

// A search key over its first n bytes, ordered against the entries of a
// block as bytes_order orders them: below, at or above. A key of 4 or 8
// bytes (an integer's) is read once, and an entry's bytes are one load.
class OldKeyOrder {
 public:
  OldKeyOrder(const uint8_t* key, uint32_t n)
      : key_(key),
        n_(n),
        word_(n == 4   ? read_be32(key)
              : n == 8 ? get_be64(key)
                       : 0) {}
  // bytes_order(entry, key, n): the entry below (< 0), at or above the key.
  int entry_order(const uint8_t* entry) const {
    if (n_ == 4 || n_ == 8) {
      const uint64_t v = word_of(entry);
      return (v > word_) - (v < word_);
    }
    return bytes_order(entry, key_, n_);
  }
  bool below(const uint8_t* entry) const { return entry_order(entry) < 0; }
  bool above(const uint8_t* entry) const { return entry_order(entry) > 0; }
  // The first of count entries of size bytes from entries (in key order)
  // not below the key; count when none.
  uint32_t lower_bound(const uint8_t* entries, uint32_t size, uint32_t count) const {
    if (n_ == 4) return bisect(entries, size, count, [k = word_](const uint8_t* e) { return read_be32(e) < k; });
    if (n_ == 8) return bisect(entries, size, count, [k = word_](const uint8_t* e) { return get_be64(e) < k; });
    return bisect(entries, size, count, [this](const uint8_t* e) { return bytes_order(e, key_, n_) < 0; });
  }
  // The first of them above the key; count when none.
  uint32_t upper_bound(const uint8_t* entries, uint32_t size, uint32_t count) const {
    if (n_ == 4) return bisect(entries, size, count, [k = word_](const uint8_t* e) { return read_be32(e) <= k; });
    if (n_ == 8) return bisect(entries, size, count, [k = word_](const uint8_t* e) { return get_be64(e) <= k; });
    return bisect(entries, size, count, [this](const uint8_t* e) { return bytes_order(e, key_, n_) <= 0; });
  }

 private:
  uint64_t word_of(const uint8_t* entry) const { return n_ == 4 ? read_be32(entry) : get_be64(entry); }
  // bisect_entries, with the widths of 4-byte keys alone and of 4- and
  // 8-byte keys beside 3- and 4-byte references in their own code (a
  // step's place is then no multiplication).
  template <typename Before>
  static uint32_t bisect(const uint8_t* entries, uint32_t size, uint32_t count, Before before) {
    switch (size) {
      case 4: return bisect_entries(entries, 4, count, before);
      case 7: return bisect_entries(entries, 7, count, before);
      case 8: return bisect_entries(entries, 8, count, before);
      case 11: return bisect_entries(entries, 11, count, before);
      case 12: return bisect_entries(entries, 12, count, before);
      default: return bisect_entries(entries, size, count, before);
    }
  }

  const uint8_t* key_;
  uint32_t n_;
  uint64_t word_;
};

// The tree of the handle's `index_desc`. kOldStatusSelectIndex without one
// (or for a slot without a key), kOldStatusIndexDamaged for capacities the
// count byte or the block cannot hold.
StatusCode old_tree_of(VdbTable* t, OldTree* x);

// Reads block into buffer and checks it: a number outside the area, a free
// block, a block of the other kind than want, a count above the capacity or
// a reference outside the area give their status; read_failed when the read
// fails. Without every_child a node's child references are left to the
// reader, which checks the one it follows as it reads that block (a search
// that only descends through the node).
StatusCode old_read_checked(const OldTree& x, uint32_t block, uint8_t* buffer, StatusCode read_failed,
                            OldBlockKind want, bool every_child = true);

// kOldStatusIndexDamaged when a child reference of the node lies outside
// the index area, else 0.
StatusCode old_children_checked(const OldTree& x, const uint8_t* node);

// Writes the block; kVdbStatusWriteShort when it fails.
StatusCode old_write_checked(const OldTree& x, uint32_t block, const uint8_t* buffer);

// The leaves of a tree as the descent through its nodes reaches them: each
// leaf's block in key order, and the keys that part them, separator j the
// key the descent sends to leaf j + 1 and above (the leaf of a key is leaf
// upper_bound(separators, key)). Made of a tree whose nodes were read whole
// and hold their keys in order across the tree; it stands for the nodes
// while no process changes the file.
struct OldLeafMap {
  std::vector<uint8_t> separators;  // (leaves - 1) x K bytes
  std::vector<uint32_t> leaves;
  uint32_t depth = 0;  // the leaves' depth
  bool empty() const { return leaves.empty(); }
  // The leaf of a key of K bytes (the map not empty).
  uint32_t leaf_of(const uint8_t* key, uint32_t K) const {
    const auto parts = static_cast<uint32_t>(leaves.size() - 1);
    return leaves[OldKeyOrder(key, K).upper_bound(separators.data(), K, parts)];
  }
};

// The most leaves, and separator bytes, a leaf map holds.
inline constexpr uint32_t kOldLeafMapMostLeaves = 1u << 16;
inline constexpr uint32_t kOldLeafMapMostBytes = 1u << 18;

// Makes *map of tree x, its nodes read where the file's mapping holds them
// and checked as a search checks the nodes a change writes (every child),
// for a handle without the header lock: true when the reads are shown to be
// a copy's as old_tree_find shows a search's (no process held the header
// lock from mark since on). False, *map empty, when the root is a leaf, a
// node fails its checks or is read past its level's end, the leaves or the
// separators would pass the limits above, the keys are out of order, or the
// reads are not shown to be a copy's.
bool old_leaf_map_build(const OldTree& x, const VdbHeaderMark& since, OldLeafMap* map);

// The search of vdb_old_key_search on a tree: *at the entry (mode 1; when not
// found, the first entry not below the key in the leaf left in buffer),
// *leaf_block the leaf's number, *depth its depth. Null outputs are skipped
// (at must not be null in mode 1).
StatusCode old_tree_search(const OldTree& x, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode, uint32_t* at,
                           uint32_t* leaf_block, uint32_t* depth);
// The search with the dirty-read retry (only while vdb_dirty_read_check is
// on, for a handle without the header lock, after a failure other than "not
// found" while the index-change stamp is recent and another process's): a
// handle in mode 'R' waits out a rebuild and searches again in rounds, at
// most 60 in all; any other handle searches once more under the header lock.
StatusCode old_tree_search_retry(const OldTree& x, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                                 uint32_t* at, uint32_t* leaf_block, uint32_t* depth);

// The exact search of old_tree_search_retry for a whole key (K bytes), with
// *record the record number of the entry found. Its blocks are searched
// where the file's mapping holds them, not copied, when that search can be
// shown to have read what copies would have held: under the header lock, or
// when no process held it from before the search to after it (the file's
// lock word tells, vdb_header_mark); otherwise the search is made again as
// old_tree_search_retry makes it, into buffer (one block). Its statuses.
// With since, a mark taken before the search (and before what the caller
// read of the header) stands for the one the search would take.
// With map (a leaf map of the tree made while the handle's header copy stood
// settled as it stands at since), a search in place starts at the map's leaf.
StatusCode old_tree_find(const OldTree& x, const uint8_t* key, uint8_t* buffer, uint32_t* record,
                         const VdbHeaderMark* since = nullptr, const OldLeafMap* map = nullptr);

// Whether key (the K bytes of descriptor d's index) differs from the key
// vdb_old_key_build builds of d from the record image (record_length bytes,
// record number id) into a buffer of zeros, compared where the image holds
// it. vdb_old_key_build's statuses.
StatusCode old_key_differs(const VdbTable* t, const uint8_t* d, const uint8_t* key, const uint8_t* record,
                           int32_t record_length, const RowId& id, bool* differs);

// vdb_old_entry_stale of the tree's index.
bool old_entry_stale(const OldTree& x, const uint8_t* key, uint32_t record, bool* row_read = nullptr);

// Reloads the header and, while the index-change stamp says a rebuild is
// running, waits a round and reloads it again, counting *rounds up to 60.
// The status of a failed reload.
StatusCode old_wait_rebuild(VdbTable* t, int* rounds);

// Run by every positioning, step and key search once it has loaded the
// header, before it reads an index block: a rebuild's running marker in the
// header means indexes laid out in part, unless a rebuild is at work (it
// holds the header lock from its marker to its end). A handle that may take
// the header lock completes the stopped rebuild first, as the next change
// would (vdb_old_finish_stopped_rebuild; the lock it took is let go again,
// one it held is kept). One in mode 'R' or 'D' waits out a running rebuild
// (rounds of vdb_old_set_round_wait, 60 at most) and then uses no index a
// stopped one left: kOldStatusRebuildLeft. 0 without a marker (no kernel
// call then), or once the indexes are whole; else the rebuild's or the
// header load's status.
StatusCode old_indexes_ready(VdbTable* t);

}  // namespace vorn
