// Verification of old-format table files (see vdb_old_verify.h).
#include "storage/old/vdb_old_verify.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"

namespace vorn {

namespace {

// The layout table gives the byte offset of a header field, so one read serves both file versions.
// The width comes from the caller, since record numbers and block references differ in size from
// file to file.
uint32_t hget(const VdbTable* t, int entry, int width) { return get_be(t->old_header + (*t->old_layout)[entry], width); }
uint32_t live_records(const VdbTable* t) { return hget(t, kOldLayLiveRecords, t->file_rowid_width); }
uint32_t next_record(const VdbTable* t) { return hget(t, kOldLayNextRecord, t->file_rowid_width); }
uint32_t capacity(const VdbTable* t) { return hget(t, kOldLayRecordSlots, t->file_rowid_width); }

// Descriptors lie back to back from kOldDescriptors. Their size comes from the layout, so a fixed
// stride would land inside a neighbour in some files.
uint8_t* desc_of(VdbTable* t, uint32_t i) {
  return t->old_header + kOldDescriptors + i * static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]);
}

// Runs fn for every index with a key length, cur_index and index_desc set;
// the first failure is returned.
template <typename Fn>
StatusCode each_index(VdbTable* t, Fn fn) {
  // The count byte is held to the version's maximum, so that a larger value in a damaged header
  // does not lead the loop past the descriptors.
  const uint32_t count = std::min<uint32_t>(t->old_header[kOldIndexCount],
                                            t->old_header[kOldVersion] == kOldVersionLarge ? kOld6MaxIndexes
                                                                                           : kOld25MaxIndexes);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* d = desc_of(t, i);
    if (d[kOldDescKeyLength] == 0) continue;
    // Both fields must be set before fn runs: old_tree_of gets only the handle and has no other
    // way to learn which index is meant. They stay set on failure.
    t->cur_index = static_cast<int32_t>(i);
    t->index_desc = d;
    const StatusCode s = fn(i);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

// Reads the first min(record length, key buffer length) bytes of record n.
StatusCode read_key_record(VdbTable* t, uint32_t n) {
  // Taken as unsigned 16 bits, so a length with its top bit set counts as large and not as
  // negative.
  const int32_t length = std::min<int32_t>(static_cast<uint16_t>(t->record_length), t->key_buffer_length);
  if (t->key_buffer == nullptr || length <= 0) return kOldVerifyNoKeyBuffer;
  return vdb_old_read_at_rowid(t, RowId{0, n}, t->key_buffer, length);
}

// Walks the tree depth first. Each depth has its own block in buffers, because a parent's keys and
// child references are still needed after a child has been read. Leaves end the descent
// unexamined; their entries are checked by vdb_old_verify_sequence_sets.
StatusCode verify_node(const OldTree& x, uint32_t block, uint32_t depth, std::vector<uint8_t>* buffers) {
  if (block == 0) return kOldVerifyNodeZero;
  // Tested before the buffer address is formed, as buffers has room for kOldMaxDepth blocks only.
  // It also ends a descent through nodes that refer back to each other.
  if (depth >= kOldMaxDepth) return kOldVerifyNodeDepth;
  uint8_t* b = buffers->data() + size_t{depth} * x.bs;
  if (!x.in_area(block) || vdb_old_read_block(x.t, block, b) == nullptr || b[kOldBlockKind] == kOldFreeBlockMark) {
    return kOldVerifyNodeBlock;
  }
  if (OldTree::is_leaf(b)) return kStatusOk;
  const uint32_t k = OldTree::count(b);
  // The count comes from the block itself and must be bounded before it is used to address keys
  // and children.
  if (k > x.node_cap) return kOldVerifyNodeBlock;
  for (uint32_t i = 1; i < k; ++i) {
    if (std::memcmp(x.node_key(b, i - 1), x.node_key(b, i), x.K) >= 0) {
      x.t->current_record = block;
      return kOldVerifyNodeOrder;
    }
  }
  // A node with k keys has k + 1 children: with 3 keys, children 0 to 3 are visited.
  for (uint32_t i = 0; i <= k; ++i) {
    const StatusCode s = verify_node(x, x.child(b, i), depth + 1, buffers);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

}  // namespace

// Follows each index's leaves from the first by their next links. The previous leaf, the previous
// key and the entry count carry over from leaf to leaf, so order is checked across leaf borders
// too.
StatusCode vdb_old_verify_sequence_sets(VdbTable* t, bool deep) {
  if (deep) {
    const StatusCode s = vdb_old_size_key_buffer(t);
    if (s != kStatusOk) return s;
  }
  return each_index(t, [&](uint32_t i) -> StatusCode {
    OldTree x;
    StatusCode s = old_tree_of(t, &x);
    if (s != kStatusOk) return s;
    std::vector<uint8_t> leaf(x.bs), key(x.K);
    std::vector<uint8_t> previous(x.K, 0);
    uint32_t p = 0, count = 0, walked = 0;
    // Stored references are multiples of the unit: with a unit of 4, a field of 12 names block 3.
    uint32_t f = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
    while (f != 0) {
      // A chain longer than the area runs in a circle.
      ++walked;
      if (walked > x.walk_bound(walked) || !x.in_area(f) || vdb_old_read_block(t, f, leaf.data()) == nullptr) {
        return walked > x.walk_bound(walked) ? kOldVerifyPrevLink : kOldVerifyLeafRead;
      }
      // The entry loop below trusts the leaf's count, so it is checked against the capacity first.
      if (!OldTree::is_leaf(leaf.data()) || leaf[kOldBlockKind] == kOldFreeBlockMark ||
          OldTree::count(leaf.data()) > x.leaf_cap) {
        return kOldVerifyLeafRead;
      }
      // p is still 0 at the first leaf, which must therefore name no predecessor.
      if (x.ref(leaf.data() + x.prev_at) != p) return kOldVerifyPrevLink;
      p = f;
      for (uint32_t e = 0; e < OldTree::count(leaf.data()); ++e) {
        const uint8_t* entry = x.leaf_entry(leaf.data(), e);
        const int c = std::memcmp(entry, previous.data(), x.K);
        if (c < 0) return kOldVerifyKeyOrder;
        // previous starts as zeros, so a first key of all zeros compares equal to it; count > 0
        // keeps that from passing as a duplicate.
        if (c == 0 && x.unique && count > 0) return kOldVerifyLeafDuplicate;
        if (deep) {
          // The record number follows the K key bytes. Numbers start at 1, so 0 is out of range as
          // well.
          const uint32_t n = get_be(entry + x.K, static_cast<int>(x.r));
          if (n == 0 || n > capacity(t)) return kOldVerifyRecordRange;
          s = read_key_record(t, n);
          if (s != kStatusOk) return s;
          const RowId id{0, n};
          s = vdb_old_key_build(t, key.data(), t->key_buffer,
                                std::min<int32_t>(static_cast<uint16_t>(t->record_length), t->key_buffer_length),
                                static_cast<int32_t>(i), &id);
          if (s != kStatusOk) return s;
          if (std::memcmp(key.data(), entry, x.K) != 0) return kOldVerifyKeyDiffers;
        }
        ++count;
        std::memcpy(previous.data(), entry, x.K);
      }
      f = x.ref(leaf.data() + kOldLeafNext);
    }
    // Each live record has one entry in every keyed index, equal keys included, so the totals must
    // agree.
    if (count != live_records(t)) return kOldVerifyLeafKeys;
    // p is the last leaf reached, or 0 when the chain was empty.
    if (p != x.desc_get(kOldLayDescLastLeaf, x.w) / x.unit) return kOldVerifyLastLeaf;
    return kStatusOk;
  });
}

// Follows the chain of deleted records, each holding 0xFF and then the number of the next one.
// Live and free records together must account for every record ever used.
StatusCode vdb_old_verify_free_records(VdbTable* t) {
  const uint32_t r = static_cast<uint32_t>(t->file_rowid_width);
  const int32_t length = std::min<int32_t>(static_cast<uint16_t>(t->record_length), static_cast<int32_t>(r + 1));
  if (length <= 0) return kOldVerifyNoKeyBuffer;
  uint8_t rec[8] = {};
  uint32_t f = 0;
  // Records ever used: a next record number of 0 names none (it must not
  // wrap into a bound no chain reaches). The record capacity bounds the
  // chain as well, so that a circle ends whatever the header says.
  const uint32_t next = next_record(t);
  const uint64_t used = next == 0 ? 0 : uint64_t{next} - 1;
  uint32_t n = hget(t, kOldLayFreeRecordHead, static_cast<int>(r));
  while (n != 0) {
    if (n > capacity(t)) return kOldVerifyRecordRange;
    StatusCode s = vdb_old_read_at_rowid(t, RowId{0, n}, rec, length);
    if (s != kStatusOk) return s;
    if (rec[0] != 0xFF) return kOldVerifyFreeNotDeleted;
    ++f;
    // With a next record number of 11, 10 records were used; if 7 are live, a fourth free one
    // stops here, while a chain of only 2 fails the count after the loop.
    if (uint64_t{live_records(t)} + f > used || f > capacity(t)) return kOldVerifyFreeTooMany;
    n = get_be(rec + 1, static_cast<int>(r));
  }
  if (uint64_t{live_records(t)} + f != used) return kOldVerifyFreeCount;
  return kStatusOk;
}

StatusCode vdb_old_verify_free_blocks(VdbTable* t) {
  const int w = t->block_ref_width;
  // The unit is a divisor below, so zero or less is replaced by 1.
  const uint32_t unit = t->index_unit > 0 ? static_cast<uint32_t>(t->index_unit) : 1;
  const uint32_t blocks = hget(t, kOldLayIndexBlocks, w);
  const uint32_t next = hget(t, kOldLayNextBlock, w) / unit;
  // Blocks before the next unused one have been handed out: a next block of 6 gives an area of 5.
  // Zero means that the whole index area has been.
  const uint32_t area = next == 0 ? blocks : next - 1;
  const uint32_t in_use = hget(t, kOldLayBlocksInUse, w);
  std::vector<uint8_t> block(static_cast<uint16_t>(t->block_size));
  uint32_t f = 0;
  uint32_t b = hget(t, kOldLayFreeBlockHead, w) / unit;
  while (b != 0) {
    if (b > blocks || vdb_old_read_block(t, b, block.data()) == nullptr) return kOldVerifyFreeBlockRead;
    if (block[kOldBlockKind] != kOldFreeBlockMark) return kOldVerifyFreeBlockMark;
    ++f;
    // Added in 64 bits, so the sum cannot wrap below the area. As f grows at each step, this also
    // ends a circular chain.
    if (uint64_t{in_use} + f > area) return kOldVerifyFreeBlocksTooMany;
    b = get_be(block.data() + kOldFreeNext, w) / unit;
  }
  if (area != uint64_t{in_use} + f) return kOldVerifyFreeBlockCount;
  return kStatusOk;
}

// Reads each record number ever used, skips the deleted ones and looks up every index's key for
// the rest. The record stays in key_buffer while all its keys are built from it.
StatusCode vdb_old_verify_records(VdbTable* t, bool run) {
  StatusCode s = vdb_old_size_key_buffer(t);
  if (s != kStatusOk) return s;
  const uint32_t next = next_record(t);
  uint32_t live = 0;
  std::vector<uint8_t> leaf(static_cast<uint16_t>(t->block_size)), key(256);
  for (uint32_t n = 1; n < next; ++n) {
    if (n > capacity(t)) return kOldVerifyRecordRange;
    s = read_key_record(t, n);
    if (s != kStatusOk) return s;
    if (t->key_buffer[0] == 0xFF) continue;
    ++live;
    s = each_index(t, [&](uint32_t i) -> StatusCode {
      OldTree x;
      StatusCode r = old_tree_of(t, &x);
      if (r != kStatusOk) return r;
      const RowId id{0, n};
      r = vdb_old_key_build(t, key.data(), t->key_buffer,
                            std::min<int32_t>(static_cast<uint16_t>(t->record_length), t->key_buffer_length),
                            static_cast<int32_t>(i), &id);
      if (r != kStatusOk) return r;
      const uint8_t* entry = nullptr;
      RowId found{};
      r = vdb_old_key_search_retry(t, key.data(), x.K, leaf.data(), kOldSearchExact, &entry, &found);
      if (r != kStatusOk) return r;
      if (found.slot == n) return kStatusOk;
      // A unique index has one entry per key, so another record's number here means that this
      // record has none.
      if (x.unique) return kOldVerifyUniqueOther;
      if (!run) return kStatusOk;
      // Step through the equal keys that follow, across continued leaves.
      uint32_t e = static_cast<uint32_t>(entry - x.leaf_entry(leaf.data(), 0)) / x.e() + 1;
      uint32_t walked = 0;
      for (;;) {
        // A loop and not a single test, because the next leaf may be empty.
        while (e >= OldTree::count(leaf.data())) {
          // Without the continuation flag the run of equal keys ends in this leaf, and the
          // record's entry was not in it.
          if (leaf[x.cont_at] == 0) return kOldVerifyRunNoFlag;
          const uint32_t nb = x.ref(leaf.data() + kOldLeafNext);
          if (++walked > x.area || !x.in_area(nb) || vdb_old_read_block(t, nb, leaf.data()) == nullptr ||
              !OldTree::is_leaf(leaf.data()) || leaf[kOldBlockKind] == kOldFreeBlockMark ||
              OldTree::count(leaf.data()) > x.leaf_cap) {
            return kOldVerifyRunNextRead;
          }
          e = 0;
        }
        const uint8_t* at = x.leaf_entry(leaf.data(), e);
        if (std::memcmp(at, key.data(), x.K) != 0) return kOldVerifyRunKeyChanges;
        if (get_be(at + x.K, static_cast<int>(x.r)) == n) return kStatusOk;
        ++e;
      }
    });
    if (s != kStatusOk) return s;
  }
  if (live != live_records(t)) return kOldVerifyLiveCount;
  return kStatusOk;
}

StatusCode vdb_old_verify_node(VdbTable* t, uint32_t block) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  std::vector<uint8_t> buffers(size_t{kOldMaxDepth} * x.bs);
  return verify_node(x, block, 0, &buffers);
}

StatusCode vdb_old_verify(VdbTable* t, int32_t level) {
  StatusCode s = vdb_old_load_header(t, t->mode == 'R' ? 0 : 1, 0);
  if (s != kStatusOk) return s;
  // each_index moves index_desc, so the caller's value is put back at the end, whatever the
  // result. cur_index is left where it stopped.
  uint8_t* const saved_desc = t->index_desc;
  if (get_be(t->old_header + kOldStampSeconds, 4) == 0xFFFFFFFFu) {
    s = kOldVerifyRebuildRunning;
  } else {
    s = each_index(t, [&](uint32_t) {
      OldTree x;
      StatusCode r = old_tree_of(t, &x);
      if (r != kStatusOk) return r;
      // Compares header fields alone; no index block is read for this level.
      return x.desc_get(kOldLayDescKeyCount, x.r) == live_records(t) ? kStatusOk : kOldVerifyKeyCount;
    });
  }
  // Each step runs only if those before it passed. Level 5, for example, does everything but the
  // node walk.
  if (s == kStatusOk && level >= 2) {
    s = vdb_old_verify_sequence_sets(t, level >= 4);
    if (s == kStatusOk) s = vdb_old_verify_free_records(t);
    if (s == kStatusOk) s = vdb_old_verify_free_blocks(t);
    if (s == kStatusOk && level >= 3) s = vdb_old_verify_records(t, level >= 5);
    if (s == kStatusOk && level >= 6) {
      // each_index returns kStatusOk when it visits nothing, so any tells a passed walk from a
      // table without a keyed index.
      s = kOldVerifyNoKeyedIndex;
      bool any = false;
      const StatusCode r = each_index(t, [&](uint32_t) {
        any = true;
        OldTree x;
        StatusCode q = old_tree_of(t, &x);
        return q != kStatusOk ? q : vdb_old_verify_node(t, x.root());
      });
      if (any) s = r;
    }
  }
  t->index_desc = saved_desc;
  vdb_old_end_update(t, s);
  return s;
}

}  // namespace vorn
