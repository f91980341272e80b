// Bulk builds of old-format indexes (see vdb_old_build.h).
#include "storage/old/vdb_old_build.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_fsort.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"

namespace vorn {

namespace {

// The layout entry is the field's offset in the header buffer. The caller gives the width, because
// block and record numbers take as many bytes as the open file's format uses.
uint32_t hget(const VdbTable* t, int entry, int width) { return get_be(t->old_header + (*t->old_layout)[entry], width); }
// Changes the header buffer only. The builds here leave writing the header block to their caller.
void hput(VdbTable* t, int entry, int width, uint32_t value) {
  put_be(t->old_header + (*t->old_layout)[entry], value, width);
}
int bw(const VdbTable* t) { return t->block_ref_width; }
int rw(const VdbTable* t) { return t->file_rowid_width; }
// Header fields, descriptors and free-chain links hold a block number times this unit, so values
// are divided by it when read and multiplied when stored. With a unit of 4, a stored 28 is block
// 7. A unit of zero or less counts as 1, which also keeps the divisions valid.
uint32_t unit(const VdbTable* t) { return t->index_unit > 0 ? static_cast<uint32_t>(t->index_unit) : 1; }
uint32_t bsize(const VdbTable* t) { return static_cast<uint16_t>(t->block_size); }

// Descriptors lie back to back at the layout's descriptor size. The number is not checked here, so
// i must be below the header's index count.
uint8_t* desc_of(VdbTable* t, uint32_t i) {
  return t->old_header + kOldDescriptors + i * static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]);
}

StatusCode write_block(VdbTable* t, uint32_t block, const uint8_t* buffer) {
  return vdb_old_write_block(t, block, buffer) < 0 ? kVdbStatusWriteShort : kStatusOk;
}

}  // namespace

// ---- Block map ---------------------------------------------------------------------

StatusCode vdb_old_block_map(VdbTable* t, OldBlockMap* m, bool release, uint32_t** free_blocks,
                             uint32_t* free_count) {
  // In the map 1 means available and 0 means taken. Everything from the next block position up
  // starts as available, everything below it as taken, and the walk of the free chain then turns
  // its blocks to 1.
  const uint32_t blocks = hget(t, kOldLayIndexBlocks, bw(t));
  uint32_t a = hget(t, kOldLayNextBlock, bw(t)) / unit(t);
  // The map must reach at least to the next block position, otherwise the memset calls below would
  // run past its end.
  if (a > m->size) return kOldBuildAreaCount;
  if (a != 0) {
    std::memset(m->map, 0, a);
    std::memset(m->map + a, 1, m->size - a);
    // Blocks are numbered from 1, so a next position of 8 means that 7 blocks have been handed
    // out.
    a = a - 1;
  } else {
    // With a next position of 0 there is no untouched tail: the whole index area counts as handed
    // out and only the free chain makes blocks available.
    a = blocks;
    std::memset(m->map, 0, m->size);
  }
  m->cursor = 0;
  std::vector<uint32_t> chain;
  std::vector<uint8_t> buffer(bsize(t));
  const uint32_t in_use = hget(t, kOldLayBlocksInUse, bw(t));
  uint32_t b = hget(t, kOldLayFreeBlockHead, bw(t)) / unit(t);
  while (b != 0) {
    // A block outside the area, met twice (a circle), unreadable or not free.
    if (b > a || b >= m->size || m->map[b] != 0) return kOldBuildFreeChain;
    if (vdb_old_read_block(t, b, buffer.data()) == nullptr || buffer[kOldBlockKind] != kOldFreeBlockMark) {
      return kOldBuildFreeChain;
    }
    // Marking the block here is also what ends a circular chain, since a second visit finds the
    // entry already set.
    m->map[b] = 1;
    chain.push_back(b);
    if (release) m->in_use -= 1;
    b = get_be(buffer.data() + kOldFreeNext, bw(t)) / unit(t);
  }
  // The area is made of the blocks in use and the free chain.
  if (a != in_use + chain.size()) return kOldBuildAreaCount;
  // The list keeps the chain's own order, which a failed build needs to link the blocks again. The
  // caller frees it; an empty chain still yields an allocation, with a count of 0.
  if (free_blocks != nullptr) {
    *free_count = static_cast<uint32_t>(chain.size());
    *free_blocks = static_cast<uint32_t*>(heap_alloc(std::max<size_t>(1, chain.size()) * sizeof(uint32_t)));
    if (*free_blocks == nullptr) return kOldBuildNoNodeBuffer;
    std::copy(chain.begin(), chain.end(), *free_blocks);
  }
  return kStatusOk;
}

// Hands out the lowest available block and counts it as in use. The cursor only moves forward, so
// numbers come in ascending order and no entry below it is available. Block 0 is never marked
// available, which leaves 0 free to mean that the area is exhausted.
uint32_t vdb_old_take_block(OldBlockMap* m) {
  while (m->cursor < m->size && m->map[m->cursor] == 0) ++m->cursor;
  if (m->cursor >= m->size) return 0;
  m->map[m->cursor] = 0;
  m->in_use += 1;
  return m->cursor;
}

// ---- Levels --------------------------------------------------------------------------

StatusCode vdb_old_add_separator(VdbTable* t, const uint8_t* key, uint32_t left, uint32_t right, uint32_t level,
                                 OldBlockMap* m, BuildLevel* levels) {
  // The first leaf of an index has no left neighbour, so it needs no separator. It enters the tree
  // as the first child when the second separated leaf arrives.
  if (left == 0) return kStatusOk;
  if (level >= kBuildLevels) return kOldBuildTooManyLevels;
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  BuildLevel& lv = levels[level];
  // The level's first separator opens its node. Only here is left stored, as the child before the
  // first key; later calls add just the key and the right child, because left is already the last
  // child in the node.
  if (lv.node == nullptr) {
    lv.node = static_cast<uint8_t*>(heap_alloc(x.bs));
    if (lv.node == nullptr) return kOldBuildNoNodeBuffer;
    std::memset(lv.node, 0, x.bs);
    lv.block = vdb_old_take_block(m);
    if (lv.block == 0) return kOldBuildNoLevelNode;
    x.set_ref(lv.node + kOldNodeChild0, left);
    lv.position = x.node_hdr;
  }
  if (OldTree::count(lv.node) < x.node_cap) {
    // A node's kind byte is its plain key count, without the leaf bit.
    lv.node[kOldBlockKind] = static_cast<uint8_t>(OldTree::count(lv.node) + 1);
    std::memcpy(lv.node + lv.position, key, x.K);
    x.set_ref(lv.node + lv.position + x.K, right);
    lv.position += x.ne();
    return kStatusOk;
  }
  // The node is full: the key goes up between it and a new node.
  const uint32_t e = vdb_old_take_block(m);
  if (e == 0) return kOldBuildNoSplitNode;
  // Must come before the node is reset, as it names the old block as the left child. It can split
  // the levels above in turn, up to the limit of kBuildLevels.
  s = vdb_old_add_separator(t, key, lv.block, e, level + 1, m, levels);
  if (s != kStatusOk) return s;
  s = write_block(t, lv.block, lv.node);
  if (s != kStatusOk) return s;
  std::memset(lv.node, 0, x.bs);
  lv.block = e;
  x.set_ref(lv.node + kOldNodeChild0, right);
  lv.position = x.node_hdr;
  return kStatusOk;
}

// Writes the open nodes from the bottom up. The last one written is the root, and the height is
// the number of node levels plus one for the leaves.
StatusCode vdb_old_finish_levels(VdbTable* t, BuildLevel* levels) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  uint32_t n = 0;
  // An index that fits in one leaf has no levels, so its first leaf is the root and its height is
  // 1. The first leaf must therefore be in the descriptor before this call.
  uint32_t root = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
  while (n < kBuildLevels && levels[n].node != nullptr) {
    if (s == kStatusOk) s = write_block(t, levels[n].block, levels[n].node);
    root = levels[n].block;
    // Nodes are released even after a failed write. The null pointers also leave the levels empty
    // for the next index of the same build.
    heap_free(levels[n].node);
    levels[n].node = nullptr;
    ++n;
  }
  if (s != kStatusOk) return s;
  x.d[kOldDescHeight] = static_cast<uint8_t>(n + 1);
  x.desc_put(kOldLayDescRoot, x.w, root * x.unit);
  return kStatusOk;
}

void vdb_old_free_levels(BuildLevel* levels) {
  for (uint32_t i = 0; i < kBuildLevels; ++i) {
    heap_free(levels[i].node);
    levels[i].node = nullptr;
  }
}

// Turns what is left of the map into the header's block counters and the free chain on disk.
// Requires m->in_use to count every block taken.
StatusCode vdb_old_chain_free_blocks(VdbTable* t, OldBlockMap* m) {
  hput(t, kOldLayBlocksInUse, bw(t), m->in_use);
  uint32_t end = m->size;  // chain the available blocks below end
  if (t->old_header[kOldVersion] < '4') {
    hput(t, kOldLayNextBlock, bw(t), 0);
  } else {
    // The highest taken block sets the next position, and only gaps below it are chained. With a
    // map of 10 entries, blocks 1 to 5 and 7 taken and 6, 8 and 9 available, the next position is
    // 8 and the chain is block 6 alone. Chaining 8 or 9 too would break the sum vdb_old_block_map
    // checks.
    uint32_t h = m->size - 1;
    while (h > 0 && m->map[h] != 0) --h;
    hput(t, kOldLayNextBlock, bw(t), (h + 1) * unit(t));
    end = h;
  }
  std::vector<uint8_t> block(bsize(t), 0);
  uint32_t first = 0, previous = 0;
  // Entries below the cursor are all taken, so the search can start there. Block 0 is skipped
  // because it stands for no block.
  for (uint32_t b = std::max<uint32_t>(1, m->cursor); b < end; ++b) {
    if (m->map[b] == 0) continue;
    // A free block names its successor, so each one is written only when the next available block
    // is found. The last is written after the loop with a link of 0.
    if (previous != 0) {
      block[kOldBlockKind] = kOldFreeBlockMark;
      put_be(block.data() + kOldFreeNext, b * unit(t), bw(t));
      StatusCode s = write_block(t, previous, block.data());
      if (s != kStatusOk) return s;
    } else {
      first = b;
    }
    previous = b;
  }
  if (previous != 0) {
    block[kOldBlockKind] = kOldFreeBlockMark;
    put_be(block.data() + kOldFreeNext, 0, bw(t));
    StatusCode s = write_block(t, previous, block.data());
    if (s != kStatusOk) return s;
  }
  // The head is stored once the whole chain is on disk; it is 0 when nothing was left to chain.
  hput(t, kOldLayFreeBlockHead, bw(t), first * unit(t));
  return kStatusOk;
}

// ---- Building from sorted key records --------------------------------------------------

void vdb_old_start_keys(FsortGather* g, Channel* work, uint32_t L, int32_t budget, StatusCode short_write,
                        StatusCode no_memory) {
  *g = FsortGather{};
  g->work = work;
  g->length = L;
  // A negative budget keeps nothing in memory and lets the sort refuse it.
  g->budget = static_cast<uint32_t>(std::max(0, budget));
  g->short_write = short_write;
  g->no_memory = no_memory;
}

OldRecordRun::OldRecordRun(VdbTable* t, uint32_t last, int32_t key_length)
    : t_(t), last_(last), key_length_(key_length), record_length_(static_cast<uint16_t>(t->record_length)),
      per_run_(std::max<uint32_t>(1, kRunBytes / std::max<uint32_t>(1, record_length_))) {}

// Returns a pointer into the run's own buffer, valid until the next call. Records asked for in
// ascending order cost one read per run: with 100 records per run and a last record of 250, the
// reads cover 1 to 100, 101 to 200 and 201 to 250.
StatusCode OldRecordRun::get(uint32_t d, uint8_t** record) {
  // A record shorter than the key length cannot be used in place, since key building would read
  // past it into the next record. The buffer is sized to the key length instead and only the
  // record's own bytes are read.
  if (single_ || record_length_ < static_cast<uint32_t>(key_length_)) {
    // Key bytes of the one record.
    buffer_.resize(static_cast<size_t>(key_length_));
    *record = buffer_.data();
    return vdb_old_read_at_rowid(t_, RowId{0, d}, buffer_.data(),
                                 std::min(key_length_, static_cast<int32_t>(record_length_)));
  }
  if (count_ == 0 || d < first_ || d - first_ >= count_) {
    const uint32_t n = std::min<uint64_t>(per_run_, uint64_t{last_} - d + 1);
    if (buffer_.size() < size_t{n} * record_length_) buffer_.resize(size_t{n} * record_length_);
    // The read overwrites the buffer, so the old run must count as gone even if the read fails.
    count_ = 0;
    if (vdb_old_read_records(t_, d, n, buffer_.data()) != kStatusOk) {
      // After one failed run all later records are read singly. Records before the bad one are
      // still delivered, and the bad one returns its own status.
      single_ = true;
      return get(d, record);
    }
    first_ = d;
    count_ = n;
  }
  *record = buffer_.data() + size_t{d - first_} * record_length_;
  return kStatusOk;
}

namespace {

// The state of the procedure while it lays out the leaves of one index.
class LeafBuilder {
 public:
  LeafBuilder(VdbTable* t, OldBlockMap* m, BuildLevel* levels, const OldBuildStatuses& st, bool refuse)
      : t_(t), m_(m), levels_(levels), st_(st), refuse_(refuse) {}
  ~LeafBuilder() { heap_free(leaf_); }

  // Points the handle's index_desc at the index being built; vdb_old_build_sorted puts the old
  // pointer back at the end. The leaf buffer is allocated once and reused for each index.
  StatusCode start(uint32_t index) {
    t_->index_desc = desc_of(t_, index);
    StatusCode s = old_tree_of(t_, &x_);
    if (s != kStatusOk) return s;
    if (leaf_ == nullptr) leaf_ = static_cast<uint8_t*>(heap_alloc(x_.bs));
    if (leaf_ == nullptr) return kOldBuildNoNodeBuffer;
    dups_ = !x_.unique;
    l_ = vdb_old_take_block(m_);
    if (l_ == 0) return st_.no_first_leaf;
    // The first entry is compared with these zero bytes, so a first key made of zeros looks like a
    // repeat. The entry count in add keeps it from being refused as a duplicate, and the run
    // length comes out as 1 either way.
    previous_.assign(x_.K, 0);
    run_ = 0;
    s_ = 0;
    p_ = 0;
    entries_ = 0;
    std::memset(leaf_, 0, x_.bs);
    leaf_[kOldBlockKind] = kOldLeafBit;
    x_.desc_put(kOldLayDescFirstLeaf, x_.w, l_ * x_.unit);
    return kStatusOk;
  }

  // One sorted entry: K key bytes and R record-number bytes.
  StatusCode add(const uint8_t* entry) {
    const bool same = std::memcmp(entry, previous_.data(), x_.K) == 0;
    if (refuse_ && x_.unique && same && entries_ > 0) return kOldStatusDuplicateKey;
    // Counts the incoming entry before it is placed, so next_leaf sees a run that is one longer
    // than what the leaf holds of it.
    if (dups_) run_ = same ? run_ + 1 : 1;
    if (!same) std::memcpy(previous_.data(), entry, x_.K);
    if (OldTree::count(leaf_) >= x_.leaf_cap) {
      StatusCode s = next_leaf();
      if (s != kStatusOk) return s;
    }
    const uint32_t c = OldTree::count(leaf_);
    std::memcpy(x_.leaf_entry(leaf_, c), entry, x_.e());
    leaf_[kOldBlockKind] = static_cast<uint8_t>(kOldLeafBit | (c + 1));
    entries_ += 1;
    return kStatusOk;
  }

  // Closes the index: last leaf, open nodes, then the key count. live serves for every index of a
  // build, as each live record has one key in each.
  StatusCode finish(uint32_t live) {
    // A leaf that continues the run of the leaf before it gets no separator and is reached through
    // the leaf links. On disk the same byte says whether the run goes on into the next leaf, so it
    // is cleared for the last one.
    if (leaf_[x_.cont_at] == 0) {
      StatusCode s = vdb_old_add_separator(t_, x_.leaf_entry(leaf_, 0), s_, l_, 0, m_, levels_);
      if (s != kStatusOk) return s;
    }
    leaf_[kOldBlockKind] |= kOldLeafBit;
    leaf_[x_.cont_at] = 0;
    x_.set_ref(leaf_ + kOldLeafNext, 0);
    StatusCode s = write_block(t_, l_, leaf_);
    if (s != kStatusOk) return s;
    x_.desc_put(kOldLayDescLastLeaf, x_.w, l_ * x_.unit);
    s = vdb_old_finish_levels(t_, levels_);
    if (s != kStatusOk) return s;
    x_.desc_put(kOldLayDescKeyCount, x_.r, live);
    return kStatusOk;
  }

 private:
  // The leaf is full: write it and start the next one, taking the run of
  // equal keys at its end along when that run does not fill a leaf.
  StatusCode next_leaf() {
    const uint32_t cap = x_.leaf_cap;
    std::vector<uint8_t> moved;
    uint32_t keep = cap;
    if (dups_ && run_ >= 2 && run_ < cap) {
      // With 10 entries per leaf and the incoming entry the fourth of its run, entries 7 to 9 move
      // and 7 stay; run_ becomes 3, the number moved. As run_ is below the capacity, at least two
      // entries stay behind.
      keep = cap - (run_ - 1);
      moved.assign(x_.leaf_entry(leaf_, keep), x_.leaf_entry(leaf_, cap));
      run_ -= 1;
    }
    leaf_[kOldBlockKind] = static_cast<uint8_t>(kOldLeafBit | keep);
    // Here the byte still holds the value carried over from the leaf before. The separator is this
    // leaf's first key, and s_ remembers the last leaf that has one, as the left side of the next.
    if (leaf_[x_.cont_at] == 0) {
      StatusCode s = vdb_old_add_separator(t_, x_.leaf_entry(leaf_, 0), s_, l_, 0, m_, levels_);
      if (s != kStatusOk) return s;
      s_ = l_;
    }
    // From here the byte describes the link to the next leaf. A run that reaches the leaf's
    // capacity is not moved but goes on there.
    leaf_[x_.cont_at] = run_ >= cap ? kOldContinues : 0;
    p_ = l_;
    // The next block is taken before this leaf is written, because the leaf stores its number as
    // the forward link.
    const uint32_t next = vdb_old_take_block(m_);
    if (next == 0) return st_.no_next_leaf;
    x_.set_ref(leaf_ + kOldLeafNext, next);
    // Clears the places of the moved entries, which were copied out above.
    std::memset(x_.leaf_entry(leaf_, keep), 0, (cap - keep) * x_.e());
    StatusCode s = write_block(t_, l_, leaf_);
    if (s != kStatusOk) return s;
    // The continuation byte stays: it tells whether this leaf continues the
    // run of the leaf before it (then it gets no separator of its own).
    const uint8_t carried = leaf_[x_.cont_at];
    std::memset(leaf_, 0, x_.bs);
    leaf_[x_.cont_at] = carried;
    l_ = next;
    if (!moved.empty()) std::memcpy(x_.leaf_entry(leaf_, 0), moved.data(), moved.size());
    leaf_[kOldBlockKind] = static_cast<uint8_t>(kOldLeafBit | (moved.size() / x_.e()));
    x_.set_ref(leaf_ + x_.prev_at, p_);
    return kStatusOk;
  }

  VdbTable* t_;
  OldBlockMap* m_;
  BuildLevel* levels_;
  OldBuildStatuses st_;
  bool refuse_;
  OldTree x_;
  uint8_t* leaf_ = nullptr;
  bool dups_ = false;
  uint32_t l_ = 0, s_ = 0, p_ = 0, run_ = 0, entries_ = 0;
  std::vector<uint8_t> previous_;
};

}  // namespace

// Expects records of L bytes sorted by index number, then key, and closed by a record of 0xFF
// bytes. A change of the first byte closes one index and starts the next. An index without records
// is never started and keeps its descriptor, so the caller must lay out empty indexes itself.
StatusCode vdb_old_build_sorted(VdbTable* t, FsortGather* keys, uint32_t L, OldBlockMap* m, BuildLevel* levels,
                                uint32_t live, const OldBuildStatuses& st, bool refuse_duplicates) {
  uint8_t* const saved_desc = t->index_desc;
  std::vector<uint8_t> buffer(size_t{kOldBuildBufferRecords} * L);
  LeafBuilder leaves(t, m, levels, st, refuse_duplicates);
  // -1 differs from every index number, so the first record starts an index even when it is index
  // 0.
  int32_t u = -1;
  StatusCode s = kStatusOk;
  for (;;) {
    const uint8_t* records = nullptr;
    const long got = fsort_gather_read(keys, buffer.data(), buffer.size(), &records);
    // Running out of data before the end record is an error too, as is a partial record; otherwise
    // a cut work file would give an index with missing keys.
    if (got <= 0 || got % static_cast<long>(L) != 0) {
      s = st.short_read;
      break;
    }
    const uint32_t n = static_cast<uint32_t>(got / static_cast<long>(L));
    bool ended = false;
    for (uint32_t i = 0; i < n && s == kStatusOk && !ended; ++i) {
      const uint8_t* rec = records + size_t{i} * L;
      if (rec[0] != u) {
        if (u >= 0) s = leaves.finish(live);
        if (s != kStatusOk) break;
        if (rec[0] == 0xFF) {
          ended = true;
          break;
        }
        u = rec[0];
        s = leaves.start(static_cast<uint32_t>(u));
        if (s != kStatusOk) break;
      }
      s = leaves.add(rec + 1);
    }
    if (s != kStatusOk) break;
    if (ended) {
      // Only after the last index are all blocks taken, so the remaining ones can be chained.
      s = vdb_old_chain_free_blocks(t, m);
      break;
    }
  }
  vdb_old_free_levels(levels);
  t->index_desc = saved_desc;
  return s;
}

// ---- CREATE INDEX -------------------------------------------------------------------

namespace {

// An empty index: one empty leaf that is first leaf, last leaf and root.
StatusCode empty_leaf(VdbTable* t, OldBlockMap* m, StatusCode no_block) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  const uint32_t b = vdb_old_take_block(m);
  if (b == 0) return no_block;
  std::vector<uint8_t> leaf(x.bs, 0);
  leaf[kOldBlockKind] = kOldLeafBit;
  s = write_block(t, b, leaf.data());
  if (s != kStatusOk) return s;
  x.d[kOldDescHeight] = 1;
  x.desc_put(kOldLayDescKeyCount, x.r, 0);
  x.desc_put(kOldLayDescFirstLeaf, x.w, b * x.unit);
  x.desc_put(kOldLayDescLastLeaf, x.w, b * x.unit);
  x.desc_put(kOldLayDescRoot, x.w, b * x.unit);
  return kStatusOk;
}

// Collects and sorts the keys before it touches the index area, so a failure up to the block map
// leaves the file's blocks as they were. The work channel is handed out through work on failure as
// well as on success.
StatusCode index_build(VdbTable* t, Channel** work, int32_t n, OldBlockMap* m, std::vector<uint32_t>* chain) {
  StatusCode s = vdb_old_size_key_buffer(t);
  if (s != kStatusOk) return s;
  *work = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0666, nullptr);
  if (*work == nullptr) return kOldBuildWorkOpen;
  t->index_desc = desc_of(t, static_cast<uint32_t>(n));
  const uint32_t K = t->index_desc[kOldDescKeyLength];
  const uint32_t r = static_cast<uint32_t>(rw(t));
  // A sort record is the index number, the key and the record number. With a 10-byte key and
  // 4-byte record numbers, L is 15 and the record number starts at byte 11.
  const uint32_t L = K + r + 1;
  struct Keys {
    FsortGather g;
    ~Keys() { fsort_gather_release(&g); }
  } keys;
  vdb_old_start_keys(&keys.g, *work, L, kOldBuildSortBudget, kOldBuildShortFull, kOldBuildNoRecordBuffer);
  uint32_t live = 0;
  const uint32_t next = hget(t, kOldLayNextRecord, rw(t));
  // next - 1 records at most plus the end record make next sort records.
  keys.g.expected = uint64_t{next} * L;
  const int32_t length = t->key_buffer_length;
  // Record numbers above the capacity are not in the file.
  const uint32_t capacity = hget(t, kOldLayRecordSlots, rw(t));
  // The run must not read ahead beyond the capacity. With next record 101 and capacity 80, records
  // 1 to 80 are read and the loop then fails at 81.
  OldRecordRun records(t, std::min(next > 0 ? next - 1 : 0, capacity), length);
  for (uint32_t d = 1; d < next; ++d) {
    if (d > capacity) return kOldStatusReadRange;
    uint8_t* record = nullptr;
    s = records.get(d, &record);
    if (s != kStatusOk) return s;
    // A first byte of 0xFF marks a record that is not live; it gets no key and does not count.
    if (record[0] == 0xFF) continue;
    uint8_t* rec = nullptr;
    s = fsort_gather_next(&keys.g, &rec);
    if (s != kStatusOk) return s;
    rec[0] = static_cast<uint8_t>(n);
    const RowId id{0, d};
    s = vdb_old_key_build(t, rec + 1, record, length, n, &id);
    if (s != kStatusOk) return s;
    put_be(rec + 1 + K, d, static_cast<int>(r));
    ++live;
  }
  uint8_t* end = nullptr;
  s = fsort_gather_next(&keys.g, &end);
  if (s != kStatusOk) return s;
  // The end record sorts behind every key, because its index byte 0xFF is above the index numbers
  // in use.
  std::memset(end, 0xFF, L);
  s = fsort_gather_sort(&keys.g, kOldBuildShortLast, kOldBuildRewind);
  if (s != kStatusOk) return s;
  BuildLevel levels[kBuildLevels] = {};
  // Must be set before any block is taken, as vdb_old_take_block counts on from it.
  m->in_use = hget(t, kOldLayBlocksInUse, bw(t));
  uint32_t* blocks = nullptr;
  uint32_t count = 0;
  s = vdb_old_block_map(t, m, false, &blocks, &count);
  if (blocks != nullptr) chain->assign(blocks, blocks + count);
  heap_free(blocks);
  if (s != kStatusOk) return s;
  // With no live record the sorted data holds only the end record and no leaf would be started, so
  // the empty index is laid out here.
  if (live == 0) {
    s = empty_leaf(t, m, kOldBuildNoEmptyLeaf);
    if (s != kStatusOk) return s;
    return vdb_old_chain_free_blocks(t, m);
  }
  const OldBuildStatuses st{kOldBuildShortRead, kOldBuildNoFirstLeaf, kOldBuildNoNextLeaf};
  return vdb_old_build_sorted(t, &keys.g, L, m, levels, live, st, true);
}

}  // namespace

StatusCode vdb_old_index_build(VdbTable* t, Channel** work, uint8_t** record_buffer, int32_t n, uint8_t* block_map,
                               uint32_t map_size) {
  *work = nullptr;
  *record_buffer = nullptr;
  if (t->old_header == nullptr || t->old_layout == nullptr || n < 0 ||
      static_cast<uint32_t>(n) >= t->old_header[kOldIndexCount] || block_map == nullptr) {
    return kOldStatusSelectIndex;
  }
  const uint32_t length = static_cast<uint16_t>(t->header_length);
  // The build changes counters and descriptors in the header buffer as it goes; this copy puts
  // them back on failure.
  std::vector<uint8_t> header(t->old_header, t->old_header + length);
  uint8_t* const saved_desc = t->index_desc;
  OldBlockMap m;
  m.map = block_map;
  m.size = map_size;
  // The free chain as read, so that a failed build can give back the free
  // blocks it wrote.
  std::vector<uint32_t> chain;
  const StatusCode s = index_build(t, work, n, &m, &chain);
  t->index_desc = saved_desc;
  if (s == kStatusOk) return s;
  std::memcpy(t->old_header, header.data(), length);
  std::vector<uint8_t> block(bsize(t), 0);
  // Taken chain blocks may already hold leaves or nodes, so they are written as free again in the
  // order first read: a chain of 9, 4, 6 gets the links 9 to 4, 4 to 6 and 6 to 0. Blocks taken
  // from beyond the next position need no repair, as the restored header places them outside the
  // used area.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i] < m.size && m.map[chain[i]] == 1) continue;  // never taken
    std::fill(block.begin(), block.end(), 0);
    block[kOldBlockKind] = kOldFreeBlockMark;
    put_be(block.data() + kOldFreeNext, i + 1 < chain.size() ? chain[i + 1] * unit(t) : 0, bw(t));
    vdb_old_write_block(t, chain[i], block.data());  // the build's status is the one reported
  }
  return s;
}

}  // namespace vorn
