// The old-format index B-trees: search, insertion and deletion of keys,
// separators, block allocation (see vdb_old_index.h).
//
// Blocks are read into buffers of one block and checked as they arrive
// (read_checked): the kind byte, the count against the descriptor's capacity
// and every block reference against the index area. The code after a checked
// read trusts those numbers and nothing else.
//
// Insertion descends with mode 3: every full node on the way is split and the
// descent starts again from the root, so the path afterwards is the real
// path of the leaf and every node on it has room for one separator.
#include "storage/old/vdb_old_index.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/syshelp.h"
#include "runtime/chan/channel.h"
#include "runtime/report/message.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_tree.h"
#include "storage/old/vdb_old_verify.h"
#include "storage/schema/vdb_schema_store.h"

namespace vorn {

namespace {

// The descent path: entry d + 1 the block of depth d (entry 1 the root).
uint32_t g_path[kOldMaxDepth + 1];
uint32_t g_depth = 0;

uint32_t maxdupidx_default() { return 100000; }
uint32_t (*g_maxdupidx)() = maxdupidx_default;

constexpr uint32_t kStampRebuilding = 0xFFFFFFFFu;  // index-change seconds while a rebuild runs
constexpr int64_t kStampWindow = 10;                // seconds a change counts as recent
constexpr int kRetryRounds = 60;                    // rounds of a mode 'R' reader's wait

void round_wait_default() { sleep_seconds(1); }
void (*g_round_wait)() = round_wait_default;

uint32_t stamp_seconds(const VdbTable* t) { return get_be(t->old_header + kOldStampSeconds, 4); }
int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

using Block = std::vector<uint8_t>;

}  // namespace

// ---- The tree of the current index -------------------------------------------------------

StatusCode old_tree_of(VdbTable* t, OldTree* x) {
  x->t = t;
  x->d = t->index_desc;
  if (x->d == nullptr || t->old_header == nullptr || t->old_layout == nullptr) return kOldStatusSelectIndex;
  const VdbOldLayout& lay = *t->old_layout;
  x->K = x->d[kOldDescKeyLength];
  x->r = static_cast<uint32_t>(t->file_rowid_width);
  x->w = static_cast<uint32_t>(t->block_ref_width);
  x->unit = t->index_unit > 0 ? static_cast<uint32_t>(t->index_unit) : 1;
  x->bs = static_cast<uint32_t>(static_cast<uint16_t>(t->block_size));
  x->leaf_hdr = static_cast<uint32_t>(lay[kOldLayLeafEntries]);
  x->node_hdr = static_cast<uint32_t>(lay[kOldLayNodeEntries]);
  x->prev_at = static_cast<uint32_t>(lay[kOldLayLeafPrev]);
  x->cont_at = static_cast<uint32_t>(lay[kOldLayLeafContinue]);
  x->unique = x->d[kOldDescKind] == kOldUniqueKind;
  x->node_cap = x->d[kOldDescNodeCapacity];
  x->leaf_cap = x->d[kOldDescLeafCapacity];
  x->area = get_be(t->old_header + lay[kOldLayIndexBlocks], static_cast<int>(x->w));
  x->root_at = static_cast<uint32_t>(lay[kOldLayDescRoot]);
  x->first_extent = t->extents != nullptr && t->extents->index_count > 0 ? t->extents->index()[0] : VdbOldExtent{};
  if (x->K == 0) return kOldStatusSelectIndex;
  // Capacities the count byte can hold and the block can take.
  if (x->node_cap == 0 || x->leaf_cap == 0 || x->node_cap > kOldMaxBlockEntries || x->leaf_cap > kOldMaxBlockEntries ||
      x->leaf_hdr + x->leaf_cap * x->e() > x->bs || x->node_hdr + x->node_cap * x->ne() > x->bs) {
    return kOldStatusIndexDamaged;
  }
  return kStatusOk;
}

uint32_t OldTree::desc_get(int entry, uint32_t width) const {
  return get_be(d + (*t->old_layout)[entry], static_cast<int>(width));
}
void OldTree::desc_put(int entry, uint32_t width, uint32_t value) const {
  put_be(d + (*t->old_layout)[entry], value, static_cast<int>(width));
}
void OldTree::add_keys(int delta) const {
  desc_put(kOldLayDescKeyCount, r, desc_get(kOldLayDescKeyCount, r) + static_cast<uint32_t>(delta));
}
void OldTree::set_ref(uint8_t* at, uint32_t block) const { put_be(at, block * unit, static_cast<int>(w)); }

uint32_t OldTree::walk_bound(uint32_t moves) const {
  // Walks shorter than this never ask the file.
  constexpr uint32_t kShortWalk = 1024;
  if (moves < kShortWalk || area <= kShortWalk) return area;
  if (blocks_held == 0) {
    uint64_t bytes = 0;
    blocks_held = UINT32_MAX;
    if (t->channel != nullptr && bs > 0 && plat::plat_file_size(t->channel->handle, bytes))
      blocks_held = static_cast<uint32_t>(std::min<uint64_t>(bytes / bs + 1, UINT32_MAX));
  }
  return std::min(area, blocks_held);
}

namespace {

// Whether every child reference of a node of c keys lies inside the area.
StatusCode children_checked(const OldTree& x, const uint8_t* node, uint32_t c) {
  for (uint32_t i = 0; i <= c; ++i) {
    if (!x.in_area(x.child(node, i))) return kOldStatusIndexDamaged;
  }
  return kStatusOk;
}

// The checks of old_read_checked on a block's bytes, with the kind byte as
// it was read once (bytes searched in place may change after).
// Inline: a search checks each block it reads.
[[gnu::always_inline]] inline StatusCode block_checked(const OldTree& x, const uint8_t* b, uint8_t kind,
                                                       OldBlockKind want, bool every_child) {
  if (kind == kOldFreeBlockMark) return kOldStatusIndexDamaged;
  const uint32_t c = kind & kOldCountMask;
  if (kind & kOldLeafBit) {
    if (want == OldBlockKind::kNode) return kOldStatusIndexDamaged;
    if (c > x.leaf_cap) return kOldStatusLeafCount;
    const uint32_t next = x.ref(b + kOldLeafNext);
    const uint32_t prev = x.ref(b + x.prev_at);
    if ((next != 0 && !x.in_area(next)) || (prev != 0 && !x.in_area(prev))) return kOldStatusIndexDamaged;
    return kStatusOk;
  }
  if (want == OldBlockKind::kLeaf) return kOldStatusIndexDamaged;
  if (c > x.node_cap) return kOldStatusNodeCount;
  return every_child ? children_checked(x, b, c) : kStatusOk;
}

}  // namespace

StatusCode old_read_checked(const OldTree& x, uint32_t block, uint8_t* buffer, StatusCode read_failed,
                            OldBlockKind want, bool every_child) {
  if (!x.in_area(block)) return kOldStatusIndexDamaged;
  if (vdb_old_read_block_mapped(x.t, block, buffer) == nullptr) return read_failed;
  return block_checked(x, buffer, buffer[kOldBlockKind], want, every_child);
}

StatusCode old_children_checked(const OldTree& x, const uint8_t* node) {
  return children_checked(x, node, x.count(node));
}

StatusCode old_write_checked(const OldTree& x, uint32_t block, const uint8_t* buffer) {
  return vdb_old_write_block(x.t, block, buffer) < 0 ? kVdbStatusWriteShort : kStatusOk;
}

int vdb_old_node_upper_bound(const uint8_t* entries, uint32_t entry_size, uint32_t count, const uint8_t* key,
                             uint32_t n) {
  return static_cast<int>(OldKeyOrder(key, n).upper_bound(entries, entry_size, count));
}

namespace {

// The first of the leaf's entries not below key over n bytes (their count
// when none).
uint32_t leaf_lower_bound(const OldTree& x, const uint8_t* leaf, const uint8_t* key, uint32_t n) {
  return OldKeyOrder(key, n).lower_bound(leaf + x.leaf_hdr, x.e(), x.count(leaf));
}

// The first leaf entry above key over K bytes (count when none).
uint32_t leaf_upper_bound(const OldTree& x, const uint8_t* leaf, const uint8_t* key) {
  return static_cast<uint32_t>(vdb_old_node_upper_bound(leaf + x.leaf_hdr, x.e(), x.count(leaf), key, x.K));
}

void set_count(uint8_t* block, bool leaf, uint32_t c) {
  block[kOldBlockKind] = static_cast<uint8_t>((leaf ? kOldLeafBit : 0) | (c & kOldCountMask));
}

// Inserts an entry of size bytes at position i of a block whose entries
// begin at hdr and number c.
void entry_insert(uint8_t* block, uint32_t hdr, uint32_t size, uint32_t c, uint32_t i, const uint8_t* entry) {
  uint8_t* at = block + hdr + i * size;
  std::memmove(at + size, at, (c - i) * size);
  std::memcpy(at, entry, size);
}

void entry_remove(uint8_t* block, uint32_t hdr, uint32_t size, uint32_t c, uint32_t i) {
  uint8_t* at = block + hdr + i * size;
  std::memmove(at, at + size, (c - i - 1) * size);
  std::memset(block + hdr + (c - 1) * size, 0, size);
}

void stamp_header(VdbTable* t) {
  put_be(t->old_header + kOldStampTag, vdb_process_tag(), 2);
  put_be(t->old_header + kOldStampSeconds, static_cast<uint32_t>(std::time(nullptr)), 4);
}

uint32_t header_get(const VdbTable* t, int entry, int width) {
  return get_be(t->old_header + (*t->old_layout)[entry], width);
}
void header_put(VdbTable* t, int entry, int width, uint32_t value) {
  put_be(t->old_header + (*t->old_layout)[entry], value, width);
}

// Splits the full node `block` (in buffer) at `depth` of the descent path.
StatusCode split_node(const OldTree& x, uint32_t depth, uint8_t* buffer) {
  const uint32_t c = x.count(buffer);
  const uint32_t half = c / 2;
  Block nb(x.bs);
  uint32_t nblock = 0;
  StatusCode s = vdb_old_block_alloc(x.t, &nblock, nb.data());
  if (s != kStatusOk) return s;
  // New node: child c - D onwards with the last D keys.
  set_count(nb.data(), false, half);
  x.set_ref(nb.data() + kOldNodeChild0, x.child(buffer, c - half));
  std::memcpy(nb.data() + x.node_hdr, x.node_key(buffer, c - half), half * x.ne());
  // Old node keeps c - D - 1 keys; key c - D (1-based) goes up.
  std::vector<uint8_t> up(x.node_key(buffer, c - half - 1), x.node_key(buffer, c - half - 1) + x.K);
  std::memset(x.node_key(buffer, c - half - 1), 0, (half + 1) * x.ne());
  set_count(buffer, false, c - half - 1);
  // The new node, then its separator above, then the old node without the
  // half that moved: stopped between two of them, the tree still leads to
  // every child (the old node's moved half is only passed over).
  s = old_write_checked(x, nblock, nb.data());
  if (s == kStatusOk) s = vdb_old_insert_separator(x.t, depth, up.data(), nblock);
  if (s == kStatusOk) s = old_write_checked(x, g_path[depth + 1], buffer);
  return s;
}

// Links leaf N after leaf L in their buffers (N's next becomes L's old
// next; without one N becomes the index's last leaf).
void link_after(const OldTree& x, uint32_t lblock, uint8_t* l, uint32_t nblock, uint8_t* n) {
  const uint32_t old_next = x.ref(l + kOldLeafNext);
  x.set_ref(n + kOldLeafNext, old_next);
  x.set_ref(n + x.prev_at, lblock);
  x.set_ref(l + kOldLeafNext, nblock);
  if (old_next == 0) x.desc_put(kOldLayDescLastLeaf, x.w, nblock * x.unit);
}

// Writes a split of L into L and the new leaf N, which holds the new key in
// one of them: N first (nothing names it yet), then L (from here on the
// chain holds the key and the key count grows), then the back link of the
// leaf after N. A failed write before L's leaves the index as it was.
StatusCode write_split(const OldTree& x, uint32_t lblock, const uint8_t* l, uint32_t nblock, const uint8_t* n) {
  StatusCode s = old_write_checked(x, nblock, n);
  if (s == kStatusOk) s = old_write_checked(x, lblock, l);
  if (s != kStatusOk) return s;
  x.add_keys(1);
  const uint32_t after = x.ref(n + kOldLeafNext);
  // A new last leaf reaches the file's descriptor at once: a backward walk
  // starts from it.
  if (after == 0) return vdb_old_write_header(x.t);
  Block nx(x.bs);
  s = old_read_checked(x, after, nx.data(), kOldStatusNeighbourRead, OldBlockKind::kLeaf);
  if (s != kStatusOk) return s;
  x.set_ref(nx.data() + x.prev_at, nblock);
  return old_write_checked(x, after, nx.data());
}

// The separator of the path's parent at `depth` for key: the last key not
// above it; false when the leaf is its parent's child 0 or has no parent.
StatusCode parent_separator_below(const OldTree& x, uint32_t depth, const uint8_t* key, bool* below) {
  *below = false;
  if (depth == 0) return kStatusOk;
  Block p(x.bs);
  StatusCode s = old_read_checked(x, g_path[depth], p.data(), kOldStatusParentRead, OldBlockKind::kNode);
  if (s != kStatusOk) return s;
  const int u = vdb_old_node_upper_bound(p.data() + x.node_hdr, x.ne(), x.count(p.data()), key, x.K);
  if (u > 0) *below = std::memcmp(x.node_key(p.data(), static_cast<uint32_t>(u) - 1), key, x.K) < 0;
  return kStatusOk;
}

StatusCode insert_separator_impl(const OldTree& x, uint32_t level, const uint8_t* key, uint32_t block,
                                 StatusCode read_failed) {
  if (level == 0) {
    // A new root above the old one.
    Block rb(x.bs);
    uint32_t rblock = 0;
    StatusCode s = vdb_old_block_alloc(x.t, &rblock, rb.data());
    if (s != kStatusOk) return s;
    set_count(rb.data(), false, 1);
    x.set_ref(rb.data() + kOldNodeChild0, x.root());
    std::memcpy(x.node_key(rb.data(), 0), key, x.K);
    x.set_ref(x.node_key(rb.data(), 0) + x.K, block);
    s = old_write_checked(x, rblock, rb.data());
    if (s != kStatusOk) return s;
    x.desc_put(kOldLayDescRoot, x.w, rblock * x.unit);
    x.d[kOldDescHeight] = static_cast<uint8_t>(x.d[kOldDescHeight] + 1);
    // The new root reaches the file before the node below it loses the half
    // that moved (split_node): a process stopped between them leaves a tree
    // that leads to every key.
    return vdb_old_write_header(x.t);
  }
  const uint32_t pblock = g_path[level];
  Block p(x.bs);
  StatusCode s = old_read_checked(x, pblock, p.data(), read_failed, OldBlockKind::kNode);
  if (s != kStatusOk) return s;
  std::vector<uint8_t> entry(x.ne());
  std::memcpy(entry.data(), key, x.K);
  x.set_ref(entry.data() + x.K, block);
  const uint32_t c = x.count(p.data());
  if (c < x.node_cap) {
    const uint32_t at = static_cast<uint32_t>(vdb_old_node_upper_bound(p.data() + x.node_hdr, x.ne(), c, key, x.K));
    entry_insert(p.data(), x.node_hdr, x.ne(), c, at, entry.data());
    set_count(p.data(), false, c + 1);
    return old_write_checked(x, pblock, p.data());
  }
  // Full: the new node takes child c - l and the l keys after it; the old
  // node keeps c - l keys (its last child is the new node's child 0 too).
  const uint32_t l = c / 2;
  Block nb(x.bs);
  uint32_t nblock = 0;
  s = vdb_old_block_alloc(x.t, &nblock, nb.data());
  if (s != kStatusOk) return s;
  set_count(nb.data(), false, l);
  x.set_ref(nb.data() + kOldNodeChild0, x.child(p.data(), c - l));
  std::memcpy(nb.data() + x.node_hdr, x.node_key(p.data(), c - l), l * x.ne());
  std::memset(x.node_key(p.data(), c - l), 0, l * x.ne());
  set_count(p.data(), false, c - l);
  std::vector<uint8_t> first(x.node_key(nb.data(), 0), x.node_key(nb.data(), 0) + x.K);
  uint8_t* into = std::memcmp(key, first.data(), x.K) < 0 ? p.data() : nb.data();
  const uint32_t ic = x.count(into);
  const uint32_t at = static_cast<uint32_t>(vdb_old_node_upper_bound(into + x.node_hdr, x.ne(), ic, key, x.K));
  entry_insert(into, x.node_hdr, x.ne(), ic, at, entry.data());
  set_count(into, false, ic + 1);
  std::memcpy(first.data(), x.node_key(nb.data(), 0), x.K);
  // As in split_node: the new node, its separator above, then the old node.
  s = old_write_checked(x, nblock, nb.data());
  if (s == kStatusOk) s = insert_separator_impl(x, level - 1, first.data(), nblock, kOldStatusParentReadSplit);
  if (s == kStatusOk) s = old_write_checked(x, pblock, p.data());
  return s;
}

}  // namespace

// ---- Search ---------------------------------------------------------------------------

namespace {

// A block as a search reads it: where its bytes lie (the handle's buffer, or
// the file's mapping when the search reads in place) and the kind byte they
// held when the block was checked. Bytes in the mapping may change while
// they are searched: the search takes the count from `kind` alone, so that
// it never reads past the entries the block can hold, and is proved
// afterwards (tree_find).
struct Seen {
  const uint8_t* bytes = nullptr;
  uint8_t kind = 0;
  bool leaf() const { return (kind & kOldLeafBit) != 0; }
  uint32_t count() const { return kind & kOldCountMask; }
};

// The blocks a search reads in place that the file's mapping holds in one
// run (the first index extent, where a search finds most): each found there
// without a call, counted together at the search's end. A read of another
// block may map the file again: the run is given up then.
struct InPlace {
  const uint8_t* run = nullptr;
  uint32_t first = 0;  // the run's first block
  uint32_t held = 0;   // its blocks
  uint32_t views = 0;  // blocks viewed in it
};

// The run of x's first index extent that the file's mapping holds.
InPlace in_place_of(const OldTree& x) {
  InPlace in_place;
  if (x.first_extent.count != 0) {
    in_place.first = x.first_extent.first;
    in_place.run = vdb_map_run(x.t, x.first_extent.base, x.bs, x.first_extent.count, &in_place.held);
  }
  return in_place;
}

// Reads block as old_read_checked does; in place (with `in_place`), where
// the file's mapping holds it, without copying it into buffer. Inline: a
// search reads a block a step.
[[gnu::always_inline]] inline StatusCode read_seen(const OldTree& x, uint32_t block, uint8_t* buffer, OldBlockKind want,
                                                   bool every_child, InPlace* in_place, Seen* seen) {
  if (in_place == nullptr) {
    const StatusCode s = old_read_checked(x, block, buffer, kOldStatusSearchRead, want, every_child);
    *seen = Seen{buffer, buffer[kOldBlockKind]};
    return s;
  }
  if (!x.in_area(block)) return kOldStatusIndexDamaged;
  const uint8_t* b = nullptr;
  // In 32 bits: a block below the run's first wraps far above its count.
  const uint32_t i = block - in_place->first;
  if (i < in_place->held) {
    b = in_place->run + uint64_t{i} * x.bs;
    ++in_place->views;
  } else {
    in_place->held = 0;
    uint64_t at = 0;
    if (!x.position(block, &at) || vdb_block_view_mapped(x.t, at, buffer, x.bs, &b) != kStatusOk)
      return kOldStatusSearchRead;
  }
  // Read once: the byte in the mapping may change under the search.
  const uint8_t kind = *static_cast<const volatile uint8_t*>(b + kOldBlockKind);
  *seen = Seen{b, kind};
  return block_checked(x, b, kind, want, every_child);
}

// A descent that a stopped change left short: the leaf in buffer ends below
// the key while the leaf after it begins at or below it (a split wrote the
// new leaf and linked it in, but the separator that leads to it, or the
// root above them, never reached the file). The search goes on along the
// chain of leaves to the leaf that holds the key's place. In a sound tree
// the leaf after begins above the key, and the descent's leaf stays. In
// place the leaf is kept in buffer before the next one is read (a read may
// map the file again, and move what the mapping held); the leaf moved to
// stays where it was read.
StatusCode move_right(const OldTree& x, const OldKeyOrder& key, uint8_t* buffer, InPlace* in_place, Seen* leaf,
                      uint32_t* block) {
  Block next_leaf;
  for (uint32_t moves = 0;; ++moves) {
    const uint32_t c = leaf->count();
    if (c == 0 || !key.below(x.leaf_entry(leaf->bytes, c - 1))) return kStatusOk;
    const uint32_t next = x.ref(leaf->bytes + kOldLeafNext);
    if (next == 0) return kStatusOk;
    if (moves >= x.walk_bound(moves)) return kOldStatusIndexDamaged;
    if (leaf->bytes != buffer) {
      std::memcpy(buffer, leaf->bytes, x.bs);
      leaf->bytes = buffer;
    }
    next_leaf.resize(x.bs);
    Seen after;
    const StatusCode s = read_seen(x, next, next_leaf.data(), OldBlockKind::kLeaf, true, in_place, &after);
    if (s != kStatusOk) return s;
    if (after.count() == 0 || key.above(x.leaf_entry(after.bytes, 0))) return kStatusOk;
    if (after.bytes == next_leaf.data()) {
      std::memcpy(buffer, next_leaf.data(), x.bs);
      after.bytes = buffer;
    }
    *leaf = after;
    *block = next;
  }
}

// old_tree_search; in place (an exact search only), the blocks are searched
// where the file's mapping holds them, and *leaf_at is where the leaf left
// lies (buffer, or the mapping), *at its entry there.
StatusCode tree_search(const OldTree& x, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode, uint32_t* at,
                       uint32_t* leaf_block, uint32_t* depth_out, InPlace* in_place, const uint8_t** leaf_at,
                       uint32_t start_leaf = 0, uint32_t start_depth = 0) {
  n = (n == 0 || n > x.K) ? x.K : n;
  const OldKeyOrder order(key, n);
  uint32_t depth = 0;
  uint32_t block = x.root();
  Seen b;
  if (start_leaf != 0) {
    // The leaf a map of the nodes gives: the descent's own.
    block = start_leaf;
    depth = start_depth;
    const StatusCode s = read_seen(x, block, buffer, OldBlockKind::kLeaf, true, in_place, &b);
    if (s != kStatusOk) return s;
  }
  for (; start_leaf == 0;) {
    g_path[1] = block;
    depth = 0;
    bool restarted = false;
    for (;;) {
      // A search follows one child of each node, which the next read
      // checks; the nodes a change writes have every child checked first:
      // the ones an insertion splits here (and the parents it changes
      // later, read again), every node of the path a deletion mends.
      StatusCode s = read_seen(x, block, buffer, OldBlockKind::kAny,
                               mode != kOldSearchExact && mode != kOldSearchInsert, in_place, &b);
      if (s != kStatusOk) return s;
      if (b.leaf()) break;
      const uint32_t c = b.count();
      if (mode == kOldSearchInsert && c >= x.node_cap) {
        s = old_children_checked(x, buffer);
        if (s == kStatusOk) s = split_node(x, depth, buffer);
        if (s != kStatusOk) return s;
        block = x.root();
        restarted = true;
        break;
      }
      block = x.child(b.bytes, order.upper_bound(b.bytes + x.node_hdr, x.ne(), c));
      if (++depth >= kOldMaxDepth) return kOldStatusTooDeep;
      g_path[depth + 1] = block;
    }
    if (!restarted) break;
  }
  const StatusCode moved = move_right(x, order, buffer, in_place, &b, &block);
  if (moved != kStatusOk) return moved;
  g_depth = depth;
  if (depth_out != nullptr) *depth_out = depth;
  if (mode != kOldSearchExact) {
    if (leaf_block != nullptr) *leaf_block = block;
    return kStatusOk;
  }
  for (uint32_t moves = 0;; ++moves) {
    const uint32_t c = b.count();
    *leaf_at = b.bytes;
    if (c > 0) {
      const uint32_t i = order.lower_bound(b.bytes + x.leaf_hdr, x.e(), c);
      if (i < c && !order.above(x.leaf_entry(b.bytes, i))) {
        *at = i;
        if (leaf_block != nullptr) *leaf_block = block;
        return kStatusOk;
      }
      if (!(b.bytes[x.cont_at] & kOldContinues) || order.above(x.leaf_entry(b.bytes, c - 1))) {
        if (leaf_block != nullptr) *leaf_block = block;
        *at = i;
        return kOldStatusKeyNotFound;
      }
    }
    const uint32_t next = x.ref(b.bytes + kOldLeafNext);
    if (next == 0) {
      if (leaf_block != nullptr) *leaf_block = block;
      *at = c;
      return kOldStatusKeyNotFound;
    }
    if (moves >= x.walk_bound(moves)) return kOldStatusIndexDamaged;
    block = next;
    StatusCode s = read_seen(x, block, buffer, OldBlockKind::kLeaf, true, in_place, &b);
    if (s != kStatusOk) return s;
  }
}

}  // namespace

StatusCode old_tree_search(const OldTree& x, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode, uint32_t* at,
                           uint32_t* leaf_block, uint32_t* depth_out) {
  const uint8_t* leaf = nullptr;
  return tree_search(x, key, n, buffer, mode, at, leaf_block, depth_out, nullptr, &leaf);
}

namespace {

// The exact or positioning search of both entry points; with retry, the
// dirty-read retry.
StatusCode key_search(VdbTable* t, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode, const uint8_t** entry,
                      RowId* out, bool retry) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  uint32_t at = 0;
  s = retry ? old_tree_search_retry(x, key, n, buffer, mode, &at, nullptr, nullptr)
            : old_tree_search(x, key, n, buffer, mode, &at, nullptr, nullptr);
  if (s == kStatusOk && mode == kOldSearchExact) {
    if (entry != nullptr) *entry = x.leaf_entry(buffer, at);
    if (out != nullptr) *out = RowId{0, get_be(x.leaf_entry(buffer, at) + x.K, static_cast<int>(x.r))};
  }
  return s;
}

}  // namespace

StatusCode vdb_old_key_search(VdbTable* t, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                              const uint8_t** entry, RowId* out) {
  return key_search(t, key, n, buffer, mode, entry, out, false);
}

StatusCode old_wait_rebuild(VdbTable* t, int* rounds) {
  StatusCode s = vdb_old_load_header(t, 0, 0);
  while (s == kStatusOk && stamp_seconds(t) == kStampRebuilding && *rounds < kRetryRounds) {
    g_round_wait();
    ++*rounds;
    s = vdb_old_load_header(t, 0, 0);
  }
  return s;
}

StatusCode old_indexes_ready(VdbTable* t) {
  if (t->old_header == nullptr || stamp_seconds(t) != kStampRebuilding) return kStatusOk;
  if (t->header_locked) return vdb_old_finish_stopped_rebuild(t);
  if (t->mode != 'R' && t->mode != 'D') {
    StatusCode s = vdb_old_load_header(t, 1, 0);
    if (s != kStatusOk) return s;
    s = vdb_old_finish_stopped_rebuild(t);
    vdb_old_end_update(t, s);
    return s;
  }
  for (int round = 0;; ++round) {
    if (vdb_header_lock_free(t)) {
      const StatusCode s = vdb_old_load_header(t, 0, 0);
      if (s != kStatusOk) return s;
      return stamp_seconds(t) == kStampRebuilding ? kOldStatusRebuildLeft : kStatusOk;
    }
    if (round == kRetryRounds) return kOldStatusRebuildLeft;
    g_round_wait();
    const StatusCode s = vdb_old_load_header(t, 0, 0);
    if (s != kStatusOk) return s;
    if (stamp_seconds(t) != kStampRebuilding) return kStatusOk;
  }
}

void vdb_old_set_round_wait(void (*wait)()) { g_round_wait = wait != nullptr ? wait : round_wait_default; }

namespace {

// The retry of old_tree_search_retry after a first search that gave first.
StatusCode search_again(const OldTree& x, StatusCode first, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                        uint32_t* at, uint32_t* leaf_block, uint32_t* depth) {
  VdbTable* t = x.t;
  if (first == kStatusOk || status_module(first) == 1 || t->header_locked || !vdb_dirty_read_check) return first;
  // Another process may have changed the tree under this reader: when the
  // index-change stamp is recent (or a rebuild is running) and not ours,
  // search again.
  StatusCode r = vdb_old_load_header(t, 0, 0);
  if (r != kStatusOk) return r;
  const int64_t limit = now_seconds() - kStampWindow;
  if (get_be(t->old_header + kOldStampTag, 2) == vdb_process_tag()) return first;
  if (stamp_seconds(t) != kStampRebuilding && static_cast<int64_t>(stamp_seconds(t)) < limit) return first;
  const auto warn = [&] {
    print_message(2, "VISAM dirty read failed with %d.%d, in \"%s\" retrying", static_cast<int>(status_module(first)),
                  static_cast<int>(status_code(first)), t->path != nullptr ? t->path : "");
  };
  if (t->mode != 'R') {
    warn();
    r = vdb_old_load_header(t, 1, 0);
    const StatusCode s = r == kStatusOk ? old_tree_search(x, key, n, buffer, mode, at, leaf_block, depth) : r;
    const StatusCode u = r == kStatusOk ? vdb_old_unlock_header(t) : kStatusOk;
    return r != kStatusOk ? r : (u != kStatusOk ? u : s);
  }
  // A reader that may not lock waits out a rebuild, then searches again in
  // rounds while the change stays recent; both waits share the rounds.
  int rounds = 0;
  r = old_wait_rebuild(t, &rounds);
  if (r != kStatusOk) return r;
  if (stamp_seconds(t) == kStampRebuilding || static_cast<int64_t>(stamp_seconds(t)) <= limit) return first;
  warn();
  StatusCode last = first;
  while (rounds < kRetryRounds) {
    last = old_tree_search(x, key, n, buffer, mode, at, leaf_block, depth);
    if (last == kStatusOk) return kStatusOk;
    g_round_wait();
    ++rounds;
    r = vdb_old_load_header(t, 0, 0);
    if (r != kStatusOk) return r;
    if (static_cast<int64_t>(stamp_seconds(t)) <= now_seconds() - kStampWindow) break;
  }
  return last;
}

}  // namespace

StatusCode old_tree_search_retry(const OldTree& x, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                                 uint32_t* at, uint32_t* leaf_block, uint32_t* depth) {
  const StatusCode first = old_tree_search(x, key, n, buffer, mode, at, leaf_block, depth);
  return search_again(x, first, key, n, buffer, mode, at, leaf_block, depth);
}

bool old_leaf_map_build(const OldTree& x, const VdbHeaderMark& since, OldLeafMap* map) {
  VdbTable* t = x.t;
  *map = OldLeafMap{};
  if (t->header_locked || !since.quiet || x.K == 0) return false;
  const uint64_t mark = vdb_map_mark();
  InPlace in_place = in_place_of(x);
  Block buffer(x.bs);
  Seen b;
  uint32_t reads = 0;
  // The leaves' depth: that of the first leaf.
  uint32_t depth = 0;
  bool built = true;
  for (uint32_t block = x.root();; ++depth) {
    if (depth >= kOldMaxDepth || ++reads > x.area ||
        read_seen(x, block, buffer.data(), OldBlockKind::kAny, true, &in_place, &b) != kStatusOk) {
      built = false;
      break;
    }
    if (b.leaf()) break;
    block = x.child(b.bytes, 0);
  }
  built = built && depth > 0;
  // The nodes level by level, each level's blocks in key order with the keys
  // that part them: a node's children and keys in turn, then the key its
  // parent parts it from the next node by.
  std::vector<uint32_t> blocks{x.root()};
  std::vector<uint8_t> separators;
  for (uint32_t level = 0; built && level < depth; ++level) {
    std::vector<uint32_t> below;
    std::vector<uint8_t> parting;
    for (size_t j = 0; built && j < blocks.size(); ++j) {
      built = ++reads <= x.area &&
              read_seen(x, blocks[j], buffer.data(), OldBlockKind::kNode, true, &in_place, &b) == kStatusOk;
      if (!built) break;
      if (j > 0) parting.insert(parting.end(), &separators[(j - 1) * x.K], &separators[(j - 1) * x.K] + x.K);
      const uint32_t c = b.count();
      below.push_back(x.child(b.bytes, 0));
      for (uint32_t i = 0; i < c; ++i) {
        const uint8_t* k = x.node_key(b.bytes, i);
        parting.insert(parting.end(), k, k + x.K);
        below.push_back(x.child(b.bytes, i + 1));
      }
      built = below.size() <= kOldLeafMapMostLeaves && parting.size() <= kOldLeafMapMostBytes;
    }
    blocks = std::move(below);
    separators = std::move(parting);
  }
  for (size_t i = 1; built && i + 1 < blocks.size(); ++i)
    built = bytes_order(&separators[(i - 1) * x.K], &separators[i * x.K], x.K) <= 0;
  vdb_block_views_counted(t, in_place.views, x.bs);
  // As a search in place: no process held the header lock while the nodes
  // were read, and no page of them was missing from the file.
  if (!built || !vdb_header_untouched_since(since) || !vdb_map_intact(t, mark)) return false;
  map->separators = std::move(separators);
  map->leaves = std::move(blocks);
  map->depth = depth;
  return true;
}

StatusCode old_tree_find(const OldTree& x, const uint8_t* key, uint8_t* buffer, uint32_t* record,
                         const VdbHeaderMark* since, const OldLeafMap* map) {
  VdbTable* t = x.t;
  const bool locked = t->header_locked != 0;
  const VdbHeaderMark before = locked ? VdbHeaderMark{} : since != nullptr ? *since : vdb_header_mark(t);
  uint32_t at = 0;
  StatusCode first = kStatusOk;
  bool proved = false;
  if (locked || before.quiet) {
    const uint64_t mark = vdb_map_mark();
    const uint8_t* leaf = nullptr;
    InPlace in_place = in_place_of(x);
    const bool mapped = map != nullptr && !locked && !map->empty();
    if (mapped)
      first = tree_search(x, key, x.K, buffer, kOldSearchExact, &at, nullptr, nullptr, &in_place, &leaf,
                          map->leaf_of(key, x.K), map->depth);
    // A map's leaf that fails its checks is left to the descent from the root.
    if (!mapped || (first != kStatusOk && first != kOldStatusKeyNotFound))
      first = tree_search(x, key, x.K, buffer, kOldSearchExact, &at, nullptr, nullptr, &in_place, &leaf);
    vdb_block_views_counted(t, in_place.views, x.bs);
    if (first == kStatusOk) *record = get_be(x.leaf_entry(leaf, at) + x.K, static_cast<int>(x.r));
    // Under the header lock no other process changes the file; without it,
    // a search during which no process held the lock met no writer's
    // change: either way it read each block as a copy of it would have
    // held it. A page the file no longer held read as zeros.
    proved = (locked || vdb_header_untouched_since(before)) && vdb_map_intact(t, mark);
  }
  if (!proved) first = old_tree_search(x, key, x.K, buffer, kOldSearchExact, &at, nullptr, nullptr);
  // A key found needs no second search (search_again would give it back).
  const StatusCode s =
      first == kStatusOk ? first : search_again(x, first, key, x.K, buffer, kOldSearchExact, &at, nullptr, nullptr);
  if (s == kStatusOk && !(proved && first == kStatusOk))
    *record = get_be(x.leaf_entry(buffer, at) + x.K, static_cast<int>(x.r));
  return s;
}

StatusCode vdb_old_key_search_retry(VdbTable* t, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                                    const uint8_t** entry, RowId* out) {
  return key_search(t, key, n, buffer, mode, entry, out, true);
}

bool vdb_old_entry_stale(VdbTable* t, const uint8_t* key, uint32_t record, bool* row_read) {
  if (row_read != nullptr) *row_read = false;
  OldTree x;
  return old_tree_of(t, &x) == kStatusOk && old_entry_stale(x, key, record, row_read);
}

bool old_entry_stale(const OldTree& x, const uint8_t* key, uint32_t record, bool* row_read) {
  VdbTable* t = x.t;
  if (row_read != nullptr) *row_read = false;
  if (record == 0 || x.K > 256) return false;
  const uint32_t width = t->file_rowid_width > 0 ? static_cast<uint32_t>(t->file_rowid_width) : 4;
  if (record >= get_be(t->old_header + (*t->old_layout)[kOldLayNextRecord], static_cast<int>(width))) return true;
  uint64_t at = 0;
  if (vdb_old_record_position(t, RowId{0, record}, &at) != kStatusOk) return false;
  const uint32_t length = static_cast<uint16_t>(t->record_length);
  uint8_t* const stored = vdb_table_row_scratch(t, length);
  if (stored == nullptr || length == 0 || vdb_table_pread_counted(t, at, stored, length) != static_cast<long>(length))
    return false;
  if (row_read != nullptr) *row_read = true;
  if (stored[0] == kOldFreeBlockMark) return true;
  bool differs = false;
  return old_key_differs(t, x.d, key, stored, static_cast<int32_t>(length), RowId{0, record}, &differs) == kStatusOk &&
         differs;
}

StatusCode vdb_old_index_find(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, RowId* out) {
  StatusCode s = vdb_old_select_index(t, index);
  if (s != kStatusOk) return s;
  OldTree x;
  s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  Block b(x.bs);
  const uint32_t n = key_length > 0 ? std::min<uint32_t>(static_cast<uint32_t>(key_length), x.K) : x.K;
  uint32_t at = 0;
  s = old_tree_search_retry(x, key, n, b.data(), kOldSearchExact, &at, nullptr, nullptr);
  // The first equal entry that names a record of its key: the equal entries
  // after a stale one, in its leaf and the leaves its run continues into.
  uint32_t record = 0;
  for (uint32_t moves = 0; s == kStatusOk;) {
    const uint8_t* e = x.leaf_entry(b.data(), at);
    record = get_be(e + x.K, static_cast<int>(x.r));
    if (!vdb_old_entry_stale(t, e, record)) break;
    if (++at < x.count(b.data())) {
      if (std::memcmp(x.leaf_entry(b.data(), at), key, n) != 0) s = kOldStatusKeyNotFound;
      continue;
    }
    const uint32_t next = x.ref(b.data() + kOldLeafNext);
    if (!(b.data()[x.cont_at] & kOldContinues) || next == 0 || moves >= x.walk_bound(moves)) {
      s = kOldStatusKeyNotFound;
      break;
    }
    ++moves;
    s = old_read_checked(x, next, b.data(), kOldStatusSearchRead, OldBlockKind::kLeaf);
    at = 0;
    if (s == kStatusOk && (x.count(b.data()) == 0 || std::memcmp(x.leaf_entry(b.data(), 0), key, n) != 0))
      s = kOldStatusKeyNotFound;
  }
  if (s == kStatusOk && out != nullptr) *out = RowId{0, record};
  return s;
}

// ---- Allocation and separators ------------------------------------------------------------

StatusCode vdb_old_block_alloc(VdbTable* t, uint32_t* block, uint8_t* buffer) {
  const int w = t->block_ref_width;
  const uint32_t unit = t->index_unit > 0 ? static_cast<uint32_t>(t->index_unit) : 1;
  const uint32_t area = header_get(t, kOldLayIndexBlocks, w);
  const uint32_t in_use = header_get(t, kOldLayBlocksInUse, w);
  const uint32_t bs = static_cast<uint16_t>(t->block_size);
  if (in_use >= area) return kOldStatusIndexAreaFull;
  const uint32_t head = header_get(t, kOldLayFreeBlockHead, w) / unit;
  uint32_t b = 0;
  if (head != 0) {
    if (head > area) return kOldStatusIndexDamaged;
    if (vdb_old_read_block(t, head, buffer) == nullptr) return kOldStatusFreeBlockRead;
    if (buffer[kOldBlockKind] != kOldFreeBlockMark) return kOldStatusFreeBlockMark;
    const uint32_t next = get_be(buffer + kOldFreeNext, w);
    if (next / unit > area) return kOldStatusIndexDamaged;
    header_put(t, kOldLayFreeBlockHead, w, next);
    b = head;
  } else {
    const uint32_t next = header_get(t, kOldLayNextBlock, w);
    if (next == 0) return kOldStatusNoBlockPosition;
    b = next / unit;
    if (b == 0 || b > area) return kOldStatusIndexDamaged;
    header_put(t, kOldLayNextBlock, w, (b + 1) * unit);
  }
  std::memset(buffer, 0, bs);
  header_put(t, kOldLayBlocksInUse, w, in_use + 1);
  stamp_header(t);
  *block = b;
  return vdb_old_write_header(t);
}

StatusCode vdb_old_insert_separator(VdbTable* t, uint32_t level, const uint8_t* key, uint32_t block) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  return insert_separator_impl(x, level, key, block, kOldStatusParentRead);
}

StatusCode vdb_old_insert_separator_split(VdbTable* t, uint32_t level, const uint8_t* key, uint32_t block) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  return insert_separator_impl(x, level, key, block, kOldStatusParentReadSplit);
}

// ---- Insertion ----------------------------------------------------------------------------

StatusCode vdb_old_key_insert(VdbTable* t, const uint8_t* key, uint32_t record) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  Block lb(x.bs);
  uint8_t* l = lb.data();
  uint32_t lblock = 0, depth = 0, unused = 0;
  s = old_tree_search_retry(x, key, x.K, l, kOldSearchInsert, &unused, &lblock, &depth);
  if (s != kStatusOk) return s;
  std::vector<uint8_t> entry(x.e());
  std::memcpy(entry.data(), key, x.K);
  put_be(entry.data() + x.K, record, static_cast<int>(x.r));

  // 2. The first entry not below the key; past a run that continues, the
  // next leaf.
  uint32_t pos = leaf_lower_bound(x, l, key, x.K);
  for (uint32_t moves = 0; pos == x.count(l) && (l[x.cont_at] & kOldContinues); ++moves) {
    const uint32_t next = x.ref(l + kOldLeafNext);
    if (next == 0) return kOldStatusContinueNoNext;
    if (moves >= x.walk_bound(moves)) return kOldStatusIndexDamaged;
    s = old_read_checked(x, next, l, kOldStatusInsertNextRead, OldBlockKind::kLeaf);
    if (s != kStatusOk) return s;
    lblock = next;
    pos = leaf_lower_bound(x, l, key, x.K);
  }
  const uint32_t m = x.count(l);
  // 3. An entry of the key that names no record of it holds nothing: it
  // goes, and the insertion starts again.
  if (x.unique && pos < m && std::memcmp(x.leaf_entry(l, pos), key, x.K) == 0) {
    const uint32_t holder = get_be(x.leaf_entry(l, pos) + x.K, static_cast<int>(x.r));
    if (holder == record) return kStatusOk;  // in already (left by a stopped change)
    if (!vdb_old_entry_stale(t, key, holder)) return kOldStatusDuplicateKey;
    s = vdb_old_key_delete(t, key, holder);
    return s != kStatusOk ? s : vdb_old_key_insert(t, key, record);
  }
  // 4. Room in the leaf: the new key goes before the entries equal to it.
  if (m < x.leaf_cap) {
    entry_insert(l, x.leaf_hdr, x.e(), m, pos, entry.data());
    set_count(l, true, m + 1);
    s = old_write_checked(x, lblock, l);
    if (s == kStatusOk) x.add_keys(1);
    return s;
  }

  // 5. Full leaf: a new leaf N takes O entries.
  Block nbuf(x.bs);
  uint8_t* nb = nbuf.data();
  uint32_t nblock = 0;
  s = vdb_old_block_alloc(t, &nblock, nb);
  if (s != kStatusOk) return s;
  const auto same = [&](uint32_t i, uint32_t j) {
    return std::memcmp(x.leaf_entry(l, i), x.leaf_entry(l, j), x.K) == 0;
  };
  uint32_t o = std::max<uint32_t>(m / 2, 1);
  bool boundary = true;
  if (!x.unique) {
    while (o < m && same(m - o, m - o - 1)) ++o;
    if (o >= m) {
      boundary = false;
      for (o = m / 2 >= 1 ? m / 2 - 1 : 0; o >= 1; --o) {
        if (!same(m - o, m - o - 1)) {
          boundary = true;
          break;
        }
      }
    }
  }
  const uint8_t l_flag = l[x.cont_at];
  std::vector<uint8_t> sep(x.K);
  if (!boundary) {
    // The whole leaf is one run of a key X.
    const int cmp = std::memcmp(key, x.leaf_entry(l, 0), x.K);
    bool below_sep = false;
    if (cmp < 0) {
      s = parent_separator_below(x, depth, key, &below_sep);
      if (s != kStatusOk) return s;
    }
    if (cmp < 0 && depth > 0 && below_sep) {
      o = m;  // split with everything moving: the key stays alone in L
    } else if (cmp <= 0) {
      // Below X (the separator not strictly below the key) or equal to X: N
      // takes the whole run after L and L keeps only the new key. Equal, L's
      // run continues into N; below, N gets its own separator.
      // This holds also when L has a previous leaf. A new leaf holding only
      // the key, placed before L, would sit behind a separator equal to the
      // one that leads to L (the separator for the key is not below it), so
      // a search for the key would descend into L and never find it.
      std::memcpy(nb + x.leaf_hdr, l + x.leaf_hdr, m * x.e());
      nb[kOldBlockKind] = l[kOldBlockKind];
      nb[x.cont_at] = l_flag;
      link_after(x, lblock, l, nblock, nb);
      std::memset(l + x.leaf_hdr, 0, m * x.e());
      std::memcpy(l + x.leaf_hdr, entry.data(), x.e());
      set_count(l, true, 1);
      l[x.cont_at] = cmp == 0 ? kOldContinues : 0;
      s = write_split(x, lblock, l, nblock, nb);
      if (s != kStatusOk || cmp == 0) return s;
      std::memcpy(sep.data(), x.leaf_entry(nb, 0), x.K);
      return insert_separator_impl(x, depth, sep.data(), nblock, kOldStatusParentRead);
    } else {
      // Above X: N after L holds only the new key.
      std::memcpy(nb + x.leaf_hdr, entry.data(), x.e());
      set_count(nb, true, 1);
      nb[x.cont_at] = 0;
      l[x.cont_at] = 0;
      link_after(x, lblock, l, nblock, nb);
      s = write_split(x, lblock, l, nblock, nb);
      if (s != kStatusOk) return s;
      return insert_separator_impl(x, depth, key, nblock, kOldStatusParentRead);
    }
  }
  // d. Split at O: L keeps m - O entries, N takes the last O.
  link_after(x, lblock, l, nblock, nb);
  std::memcpy(nb + x.leaf_hdr, x.leaf_entry(l, m - o), o * x.e());
  std::memset(x.leaf_entry(l, m - o), 0, o * x.e());
  set_count(nb, true, o);
  set_count(l, true, m - o);
  uint8_t* into = std::memcmp(key, x.leaf_entry(nb, 0), x.K) < 0 ? l : nb;
  const uint32_t ic = x.count(into);
  entry_insert(into, x.leaf_hdr, x.e(), ic, leaf_upper_bound(x, into, key), entry.data());
  set_count(into, true, ic + 1);
  nb[x.cont_at] = l_flag;
  l[x.cont_at] = x.count(l) > 0 && std::memcmp(x.leaf_entry(l, 0), x.leaf_entry(nb, 0), x.K) == 0 ? kOldContinues : 0;
  s = write_split(x, lblock, l, nblock, nb);
  if (s != kStatusOk || l[x.cont_at] != 0) return s;
  std::memcpy(sep.data(), x.leaf_entry(nb, 0), x.K);
  return insert_separator_impl(x, depth, sep.data(), nblock, kOldStatusParentRead);
}

// ---- Deletion -----------------------------------------------------------------------------

StatusCode vdb_old_key_delete(VdbTable* t, const uint8_t* key, uint32_t record) {
  OldTree x;
  StatusCode s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  Block lb(x.bs);
  uint8_t* l = lb.data();
  uint32_t i = 0, lblock = 0, depth = 0;
  s = old_tree_search_retry(x, key, x.K, l, kOldSearchExact, &i, &lblock, &depth);
  if (s != kStatusOk) return s;
  // 2. The equal entry with the record number.
  for (uint32_t moves = 0;;) {
    if (i >= x.count(l)) {
      if (!(l[x.cont_at] & kOldContinues)) return kOldStatusDeleteRunEnds;
      do {
        const uint32_t next = x.ref(l + kOldLeafNext);
        if (next == 0) return kOldStatusDeleteRunEnds;
        ++moves;
        if (moves > x.walk_bound(moves)) return kOldStatusIndexDamaged;
        s = old_read_checked(x, next, l, kOldStatusDeleteNextRead, OldBlockKind::kLeaf);
        if (s != kStatusOk) return s;
        lblock = next;
      } while (x.count(l) == 0);
      i = 0;
    }
    const uint8_t* e = x.leaf_entry(l, i);
    if (std::memcmp(e, key, x.K) != 0) return kOldStatusDeleteKeyMissing;
    if (get_be(e + x.K, static_cast<int>(x.r)) == record) break;
    if (x.unique) return kOldStatusDeleteOtherRecord;
    ++i;
  }
  // 3. Remove it; a run that continued past a leaf whose new last entry
  // differs gets its own separator.
  const uint32_t c = x.count(l);
  entry_remove(l, x.leaf_hdr, x.e(), c, i);
  set_count(l, true, c - 1);
  bool give_separator = false;
  if (i == c - 1 && c > 1 && (l[x.cont_at] & kOldContinues) && std::memcmp(x.leaf_entry(l, c - 2), key, x.K) != 0) {
    l[x.cont_at] = 0;
    give_separator = true;
  }
  s = old_write_checked(x, lblock, l);
  if (s != kStatusOk) return s;
  x.add_keys(-1);
  if (give_separator) s = insert_separator_impl(x, depth, key, x.ref(l + kOldLeafNext), kOldStatusParentReadSplit);
  return s;
}

StatusCode vdb_old_key_remove_anywhere(VdbTable* t, const uint8_t* key, uint32_t record) {
  StatusCode s = vdb_old_key_delete(t, key, record);
  if (status_module(s) != 1) return s;
  // Not reached by a search: walk the whole chain of leaves.
  OldTree x;
  s = old_tree_of(t, &x);
  if (s != kStatusOk) return s;
  Block lb(x.bs);
  uint8_t* l = lb.data();
  uint32_t block = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
  for (uint32_t moves = 0; block != 0; ++moves) {
    if (moves > x.walk_bound(moves)) return kOldStatusIndexDamaged;
    s = old_read_checked(x, block, l, kOldStatusDeleteNextRead, OldBlockKind::kLeaf);
    if (s != kStatusOk) return s;
    const uint32_t c = x.count(l);
    for (uint32_t i = 0; i < c; ++i) {
      const uint8_t* e = x.leaf_entry(l, i);
      if (std::memcmp(e, key, x.K) == 0 && get_be(e + x.K, static_cast<int>(x.r)) == record) {
        entry_remove(l, x.leaf_hdr, x.e(), c, i);
        set_count(l, true, c - 1);
        s = old_write_checked(x, block, l);
        if (s == kStatusOk) x.add_keys(-1);
        return s;
      }
    }
    block = x.ref(l + kOldLeafNext);
  }
  return kStatusOk;  // not in the index
}

// ---- Duplicate-index metric ---------------------------------------------------------------

void vdb_old_set_maxdupidx(uint32_t (*fn)()) { g_maxdupidx = fn != nullptr ? fn : maxdupidx_default; }

void vdb_old_dupidx_snapshot(VdbTable* t, VdbOldDupSnapshot* snapshot) {
  if (t->metrics == nullptr) return;
  snapshot->blocks = t->metrics->nreadidx;
  snapshot->bytes = t->metrics->readbytesidx;
}

void vdb_old_dupidx_check(int on, VdbTable* t, const VdbOldDupSnapshot& snapshot, int add, const uint8_t* key) {
  if (!on || t->metrics == nullptr || t->index_desc == nullptr) return;
  const uint64_t blocks = t->metrics->nreadidx - snapshot.blocks;
  if (blocks <= g_maxdupidx()) return;
  const int64_t bytes = static_cast<int64_t>(t->metrics->readbytesidx - snapshot.bytes);
  const uint32_t records = header_get(t, kOldLayLiveRecords, t->file_rowid_width);
  vdb_metric_dupidx(t, key, t->index_desc[kOldDescKeyLength], add, records,
                    static_cast<uint32_t>(get_be(t->old_header + kOldRecordLength, 2)), blocks, bytes);
}

}  // namespace vorn
