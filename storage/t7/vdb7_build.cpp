// Bulk builds of type-7 B+-tree indexes (see vdb7_build.h).
#include "storage/t7/vdb7_build.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/base/plat_memory.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_notify.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/t7/vdb7_rebuild.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_layout.h"
#include "storage/t7/vdb7_tree_maint.h"

namespace vorn {

namespace {

uint32_t index_count(const VdbTable* t) { return std::min<uint32_t>(t->header[kV7IndexCount], kV7MaxIndexes); }
uint32_t key_length_of(const VdbTable* t, int32_t i) { return vdb7_index_desc(t, i)[kV7DescKeyLength]; }
uint32_t packing(const VdbTable* t) { return t->header[kV7Packing]; }

// Fills of leaves and nodes at the table's packing, checked against what a
// page holds.
StatusCode fills(const VdbTable* t, int32_t i, uint32_t* leaf_fill, uint32_t* node_fill) {
  const uint8_t* d = vdb7_index_desc(t, i);
  const uint32_t k = d[kV7DescKeyLength];
  const uint32_t leaf_cap = get_be(d + kV7DescLeafCapacity, 2), node_cap = get_be(d + kV7DescNodeCapacity, 2);
  if (leaf_cap == 0 || node_cap == 0 || kV7LeafEntries + leaf_cap * (k + kV7LeafEntryExtra) > t->page_size ||
      kV7NodeEntries + node_cap * (k + kV7NodeChildWidth) > t->page_size) {
    return kV7StatusTreeDesc;
  }
  // A percentage above 100 would fill past the capacities, and so past the
  // page: refused as a damaged header.
  const uint32_t p = packing(t);
  if (p > kV7PackingMax) return kV7StatusPacking;
  *leaf_fill = leaf_cap * p / kV7PackingMax;
  *node_fill = node_cap * p / kV7PackingMax;
  return *leaf_fill < 1 || *node_fill < 1 ? kV7BuildPacking : kStatusOk;
}

void start_node(uint8_t* node, uint32_t page_size, int32_t index, uint32_t child0) {
  std::memset(node, 0, page_size);
  node[kV7TreeKind] = kV7KindIndexNode;
  node[kV7TreeIndex] = static_cast<uint8_t>(index);
  put_be(node + kV7NodeChild0, child0, 4);
}

}  // namespace

namespace {

// A page for a tree being laid out: with a build b, a page taken at the
// high-water page is counted in the header buffer only and
// b->header_unwritten set (the header on file then stays behind the
// buffer's until the tree is done: the pages are named by the header only
// when it is complete); without one the header is written at once. While
// b lays out its leaves directly, a page the file does not hold yet (or one
// the free chain would give) is refused and b->direct_no_room set: the
// direct layout is then given up, and the build that follows takes its
// pages as any build does.
StatusCode tree_page(VdbTable* t, uint32_t* page, IndexBuild* b) {
  if (b == nullptr) return vdb7_alloc_page(t, page);
  if (b->direct && (get_be(t->header + kV7FreePageHead, 4) != 0 ||
                    get_be(t->header + kV7HighWaterPage, 4) >= get_be(t->header + kV7FilePages, 4))) {
    b->direct_no_room = true;
    return kV7StatusHighWater;
  }
  bool taken_unwritten = false;
  const StatusCode s = vdb7_alloc_page_unwritten(t, page, &taken_unwritten);
  b->header_unwritten = b->header_unwritten || taken_unwritten;
  return s;
}

StatusCode add_separator(VdbTable* t, const uint8_t* key, uint32_t left, uint32_t right, uint32_t level,
                         BuildLevel* levels, int32_t index, IndexBuild* b) {
  if (left == 0) return kStatusOk;
  if (level >= kBuildLevels) return kV7BuildTooManyLevels;
  const uint32_t k = key_length_of(t, index);
  uint32_t leaf_fill = 0, node_fill = 0;
  StatusCode s = fills(t, index, &leaf_fill, &node_fill);
  if (s != kStatusOk) return s;
  BuildLevel& lv = levels[level];
  if (lv.node == nullptr) {
    uint32_t page = 0;
    if (tree_page(t, &page, b) != kStatusOk) return kV7BuildNoLevelPage;
    lv.node = static_cast<uint8_t*>(heap_alloc(t->page_size));
    if (lv.node == nullptr) {
      vdb7_free_page(t, page);
      return kV7BuildNoLevelMemory;
    }
    lv.block = page;
    start_node(lv.node, t->page_size, index, left);
    lv.position = kV7NodeEntries;
  }
  const uint32_t count = get_be(lv.node + kV7TreeCount, 2);
  if (count < node_fill) {
    std::memcpy(lv.node + lv.position, key, k);
    put_be(lv.node + lv.position + k, right, 4);
    lv.position += k + kV7NodeChildWidth;
    put_be(lv.node + kV7TreeCount, count + 1, 2);
    return kStatusOk;
  }
  uint32_t sibling = 0;
  if (tree_page(t, &sibling, b) != kStatusOk) return kV7BuildNoSplitPage;
  s = add_separator(t, key, lv.block, sibling, level + 1, levels, index, b);
  if (s != kStatusOk) return s;
  if (vdb7_write_page(t, lv.block, lv.node) != kStatusOk) return kV7BuildNodeWrite;
  lv.block = sibling;
  start_node(lv.node, t->page_size, index, right);
  lv.position = kV7NodeEntries;
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_add_separator(VdbTable* t, const uint8_t* key, uint32_t left, uint32_t right, uint32_t level,
                              BuildLevel* levels, int32_t index) {
  return add_separator(t, key, left, right, level, levels, index, nullptr);
}

StatusCode vdb7_finish_levels(VdbTable* t, BuildLevel* levels, uint8_t* desc) {
  StatusCode s = kStatusOk;
  uint32_t n = 0;
  uint32_t root = get_be(desc + kV7DescFirstLeaf, 4);
  while (n < kBuildLevels && levels[n].node != nullptr) {
    if (s == kStatusOk && vdb7_write_page(t, levels[n].block, levels[n].node) != kStatusOk) s = kV7BuildFinishWrite;
    root = levels[n].block;
    heap_free(levels[n].node);
    levels[n].node = nullptr;
    ++n;
  }
  if (s != kStatusOk) return s;
  desc[kV7DescHeight] = static_cast<uint8_t>(n + 1);
  put_be(desc + kV7DescRoot, root, 4);
  return kStatusOk;
}

namespace {

// The most bytes of finished leaves held for one write.
constexpr uint32_t kLeafRunBytes = 524288;
// The most bytes of key records held at a time while they come in order.
constexpr uint64_t kKeyStreamBytes = 1048576;

void start_leaf(VdbTable* t, IndexBuild* b) {
  std::memset(b->leaf, 0, t->page_size);
  b->leaf[kV7TreeKind] = kV7KindIndexLeaf;
  b->leaf[kV7LeafIndex] = static_cast<uint8_t>(b->current_index);
  b->leaf_entries = 0;
  b->write_position = kV7LeafEntries;
  b->page_being_built = b->current_page;
}

// Writes the leaves held in the run, in one call.
StatusCode write_run(VdbTable* t, IndexBuild* b) {
  if (b->run_count == 0) return kStatusOk;
  const StatusCode s = vdb7_write_pages(t, b->run_first, b->run, b->run_count);
  b->run_count = 0;
  return s;
}

// Puts the finished leaf at page into the run, writing the run out first
// when the leaf does not follow on from it or it is full.
StatusCode run_add(VdbTable* t, IndexBuild* b, uint32_t page) {
  if (b->run_count > 0 && (b->run_count == b->run_room || page != b->run_first + b->run_count)) {
    const StatusCode s = write_run(t, b);
    if (s != kStatusOk) return s;
  }
  if (b->run_count == 0) b->run_first = page;
  std::memcpy(b->run + size_t{b->run_count} * t->page_size, b->leaf, t->page_size);
  b->run_count += 1;
  return kStatusOk;
}

// The next leaf's page, taken as the index-set levels take theirs.
StatusCode next_leaf_page(VdbTable* t, IndexBuild* b, uint32_t* page) {
  return tree_page(t, page, b) == kStatusOk ? kStatusOk : kV7BuildNoLeafPage;
}

StatusCode flush_leaf(VdbTable* t, IndexBuild* b, bool final) {
  put_be(b->leaf + kV7TreeCount, b->leaf_entries, 2);
  put_be(b->leaf + kV7LeafPrev, b->previous_leaf, 4);
  const uint32_t left = b->previous_leaf;
  b->previous_leaf = b->current_page;
  StatusCode s = add_separator(t, b->leaf + kV7LeafEntries, left, b->current_page, 0, b->levels, b->current_index, b);
  if (s != kStatusOk) return s;
  uint32_t next = 0;
  if (!final) {
    s = next_leaf_page(t, b, &next);
    if (s != kStatusOk) return s;
  }
  put_be(b->leaf + kV7LeafNext, next, 4);
  s = run_add(t, b, b->current_page);
  if (s == kStatusOk && final) s = write_run(t, b);
  if (s != kStatusOk) {
    if (next != 0) vdb7_free_page(t, next);
    return s;
  }
  b->page_being_built = 0;
  if (!final) {
    b->current_page = next;
    start_leaf(t, b);
  }
  return kStatusOk;
}

// The first leaf of index b->current_index: its page taken, the leaf
// started and named the descriptor's first leaf.
StatusCode first_leaf(VdbTable* t, IndexBuild* b) {
  const StatusCode s = next_leaf_page(t, b, &b->current_page);
  if (s != kStatusOk) return s;
  start_leaf(t, b);
  put_be(vdb7_index_desc(t, b->current_index) + kV7DescFirstLeaf, b->current_page, 4);
  b->previous_leaf = 0;
  return kStatusOk;
}

// The end of a sequence set whose entries are all in its leaves: the last
// leaf written, the header when it holds pages the file does not name yet,
// then the index-set levels.
StatusCode end_sequence_set(VdbTable* t, int32_t index, IndexBuild* b) {
  uint8_t* desc = vdb7_index_desc(t, index);
  put_be(desc + kV7DescLastLeaf, b->current_page, 4);
  put_be(desc + kV7DescKeyCount, b->rows, 4);
  StatusCode s = flush_leaf(t, b, true);
  if (s != kStatusOk) return s;
  if (b->header_unwritten) {
    s = vdb7_write_header(t, false);
    if (s != kStatusOk) return s;
    b->header_unwritten = false;
  }
  return vdb7_finish_levels(t, b->levels, desc);
}

StatusCode fill_sequence_set(VdbTable* t, int32_t index, IndexBuild* b) {
  // Laid out while the rows were scanned.
  if (b->direct) return end_sequence_set(t, index, b);
  uint8_t* desc = vdb7_index_desc(t, index);
  const uint32_t k = desc[kV7DescKeyLength];
  const uint32_t e = k + kV7LeafEntryExtra;
  uint32_t leaf_fill = 0, node_fill = 0;
  StatusCode s = fills(t, index, &leaf_fill, &node_fill);
  if (s != kStatusOk) return s;
  b->current_index = index;
  b->key_length = k;
  s = first_leaf(t, b);
  if (s != kStatusOk) return s;
  std::vector<uint8_t> previous(k);
  constexpr uint32_t kChunk = 1024;
  std::vector<uint8_t> chunk(size_t{kChunk} * b->record_length);
  uint32_t done = 0;
  while (done < b->rows) {
    const size_t want = size_t{std::min(kChunk, b->rows - done)} * b->record_length;
    const uint8_t* records = nullptr;
    const long got = fsort_gather_read(&b->keys, chunk.data(), want, &records);
    if (got <= 0 || static_cast<size_t>(got) % b->record_length != 0) return kV7BuildShortRead;
    const auto n = static_cast<uint32_t>(static_cast<size_t>(got) / b->record_length);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* rec = records + size_t{i} * b->record_length;
      std::memcpy(b->leaf + b->write_position, rec + 1, e);
      if (done + i > 0 && std::memcmp(rec + 1, previous.data(), k) == 0) b->duplicates += 1;
      std::memcpy(previous.data(), rec + 1, k);
      b->leaf_entries += 1;
      b->write_position += e;
      if (b->leaf_entries == leaf_fill && done + i + 1 < b->rows) {
        s = flush_leaf(t, b, false);
        if (s != kStatusOk) return s;
      }
    }
    done += n;
  }
  return end_sequence_set(t, index, b);
}

// After a failure: the leaves finished so far still reach the file, as
// each did when it was finished, so that giving the tree's pages back finds
// the chain they make.
void leaves_finished_out(VdbTable* t, IndexBuild* b) {
  write_run(t, b);
  if (b->header_unwritten) vdb7_write_header(t, false);
  b->header_unwritten = false;
}

// The sequence set (leaves_finished_out on a failure).
StatusCode build_sequence_set(VdbTable* t, int32_t index, IndexBuild* b) {
  const StatusCode s = fill_sequence_set(t, index, b);
  if (s != kStatusOk) leaves_finished_out(t, b);
  return s;
}

// An empty tree: one empty leaf, first leaf, last leaf and root.
StatusCode empty_tree(VdbTable* t, int32_t index, uint8_t* page) {
  uint8_t* desc = vdb7_index_desc(t, index);
  uint32_t p = 0;
  if (vdb7_alloc_page(t, &p) != kStatusOk) return kV7BuildNoLeafPage;
  std::memset(page, 0, t->page_size);
  page[kV7TreeKind] = kV7KindIndexLeaf;
  page[kV7LeafIndex] = static_cast<uint8_t>(index);
  StatusCode s = vdb7_write_page(t, p, page);
  if (s != kStatusOk) return s;
  desc[kV7DescHeight] = 1;
  put_be(desc + kV7DescKeyCount, 0, 4);
  put_be(desc + kV7DescFirstLeaf, p, 4);
  put_be(desc + kV7DescLastLeaf, p, 4);
  put_be(desc + kV7DescRoot, p, 4);
  return kStatusOk;
}

// Pages of a chain read in runs of consecutive pages: a batch load lays a
// chain out over neighbouring pages (downwards from the head), so one read
// of a run serves many links. The run reaches in the direction the chain
// last went, never past the pages in use; a run that cannot be read whole
// falls back on reading the one page. The reads go through the channel
// into the one window buffer, not through the file's mapping: a scan of
// every data page would touch each page of the mapping once, which costs
// more than the system's copy into a buffer touched already.
class PageWindow {
 public:
  explicit PageWindow(VdbTable* t)
      : t_(t),
        high_(get_be(t->header + kV7HighWaterPage, 4)),
        pages_(std::max<uint32_t>(1, kRunBytes / t->page_size)) {}

  // *page: the page's bytes, valid until the next call. kV7BuildNoRecord
  // without memory for the window.
  StatusCode get(uint32_t p, const uint8_t** page) {
    if (count_ == 0 || p < first_ || p - first_ >= count_) {
      // The buffer is taken at the first read (a chain without pages takes
      // none) and not cleared: each read fills what it gives.
      if (buffer_ == nullptr) {
        buffer_.reset(new (std::nothrow) uint8_t[size_t{pages_} * t_->page_size]);
        if (buffer_ == nullptr) return kV7BuildNoRecord;
        plat::plat_vm_prefault(buffer_.get(), size_t{pages_} * t_->page_size);
      }
      uint32_t first = p;
      if (downwards_) first = p >= pages_ ? p - (pages_ - 1) : 1;
      first = std::max<uint32_t>(first, kV7FirstDataPage);
      const uint32_t end = std::min<uint64_t>(uint64_t{first} + pages_, high_ > p ? high_ : uint64_t{p} + 1);
      count_ = 0;
      if (end > first + 1 && vdb_file_pread_direct(t_, uint64_t{first} * t_->page_size, buffer_.get(),
                                                   (end - first) * t_->page_size) == kStatusOk) {
        first_ = first;
        count_ = end - first;
      } else {
        StatusCode s = vdb_file_pread_direct(t_, uint64_t{p} * t_->page_size, buffer_.get(), t_->page_size);
        if (s != kStatusOk) return s;
        first_ = p;
        count_ = 1;
      }
    }
    *page = buffer_.get() + size_t{p - first_} * t_->page_size;
    return kStatusOk;
  }

  // The chain went from p to next.
  void follow(uint32_t p, uint32_t next) {
    if (next + 1 == p) downwards_ = true;
    if (next == p + 1) downwards_ = false;
  }

 private:
  // A quarter of a megabyte a read: the rows are still in the processor's
  // cache when their keys are built (a megabyte measured 4 % slower).
  static constexpr uint32_t kRunBytes = 262144;
  VdbTable* t_;
  uint32_t high_;
  uint32_t pages_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t first_ = 0, count_ = 0;
  bool downwards_ = true;
};

// ---- Direct layout ---------------------------------------------------------------
//
// A build of one index afresh (no tree to free) on a file without free
// pages takes its key records in the order the rows come; for rows loaded
// in key order that is the key order, and the work file would only hold
// them to give them back unsorted. Each row's entry then goes straight into
// the leaf being filled, and leaves and index-set nodes take their pages
// from the high-water page on, exactly as the build from the work file
// would take them afterwards. An entry below its predecessor, or a page the
// file does not hold yet, gives the direct layout up: the high-water page
// and the descriptor's first leaf go back to what they were (the pages
// written beyond the high-water page belong to no tree, and the build that
// follows writes the same pages again), and the rows are scanned again
// into the work file.

// Most bytes a key of the descriptor's parts takes (the key build writes
// no further).
uint32_t key_extent(const uint8_t* desc) {
  const uint32_t parts = std::min<uint32_t>(desc[kV7DescKeyPartCount], kV7KeyPartsMax);
  uint32_t n = 0;
  for (uint32_t p = 0; p < parts; ++p) {
    const uint8_t* part = desc + kV7DescKeyParts + p * kV7KeyPartSize;
    if (get_be(part + kV7KeyPartPosition, 2) == 0) break;
    n += part[kV7KeyPartLen];
  }
  return std::min(n, kV7KeyLengthMax);
}

StatusCode direct_leaf_key(VdbTable* t, IndexBuild* b, const uint8_t* row, RowId id);

// Starts the direct layout when b builds one index afresh on a file
// without free pages; nothing otherwise. kV7BuildNoRecord without memory.
StatusCode direct_start(VdbTable* t, IndexBuild* b, int32_t index) {
  const uint8_t* desc = vdb7_index_desc(t, index);
  if (b->key_callback != vdb7_emit_index_keys || get_be(desc + kV7DescRoot, 4) != 0 ||
      get_be(t->header + kV7FreePageHead, 4) != 0)
    return kStatusOk;
  uint32_t node_fill = 0;
  if (fills(t, index, &b->leaf_fill, &node_fill) != kStatusOk) return kStatusOk;
  const uint32_t k = desc[kV7DescKeyLength];
  b->direct_clear = std::max(key_extent(desc), k) + kV7LeafEntryExtra;
  b->direct_entry = static_cast<uint8_t*>(heap_alloc(b->direct_clear));
  if (b->direct_entry == nullptr) return kV7BuildNoRecord;
  b->current_index = index;
  b->key_length = k;
  b->direct_high_water = get_be(t->header + kV7HighWaterPage, 4);
  b->direct_first_leaf = get_be(desc + kV7DescFirstLeaf, 4);
  b->direct_records = 0;
  b->direct_no_room = false;
  b->direct = true;
  b->key_callback = direct_leaf_key;
  return kStatusOk;
}

// Forgets what the direct layout laid out and turns b to the work file.
void direct_give_up(VdbTable* t, IndexBuild* b) {
  for (uint32_t i = 0; i < kBuildLevels; ++i) {
    heap_free(b->levels[i].node);
    b->levels[i] = BuildLevel{};
  }
  put_be(t->header + kV7HighWaterPage, b->direct_high_water, 4);
  put_be(vdb7_index_desc(t, b->current_index) + kV7DescFirstLeaf, b->direct_first_leaf, 4);
  b->run_count = 0;
  b->page_being_built = 0;
  b->current_page = 0;
  b->previous_leaf = 0;
  b->leaf_entries = 0;
  b->duplicates = 0;
  b->direct_records = 0;
  b->direct = false;
  b->key_callback = vdb7_emit_index_keys;
}

// What the direct layout's key callback returns when it gives up; the
// driver then scans the rows again.
constexpr StatusCode kDirectScanAgain = kV7BuildNoRecord;

StatusCode direct_scan_again(VdbTable* t, IndexBuild* b) {
  direct_give_up(t, b);
  b->direct_scan_again = true;
  return kDirectScanAgain;
}

// The key callback of the direct layout: the row's entry (key, zero byte,
// row id; laid out as the key record from its second byte) follows the one
// before it in the leaf being filled, a full leaf being finished first.
StatusCode direct_leaf_key(VdbTable* t, IndexBuild* b, const uint8_t* row, RowId id) {
  const uint32_t k = b->key_length;
  const uint32_t e = k + kV7LeafEntryExtra;
  uint8_t* entry = b->direct_entry;
  std::memset(entry, 0, b->direct_clear);
  StatusCode s = vdb7_key_build(t, entry, row, t->record_length, b->current_index, &id);
  if (s != kStatusOk) return s;
  put_be(entry + k + 1, id.page, 4);
  put_be(entry + k + 5, id.slot, 2);
  if (b->direct_records > 0) {
    // The key decides first; equal keys are a duplicate, ordered by the
    // bytes after them.
    const uint8_t* last = b->leaf + b->write_position - e;
    const int by_key = std::memcmp(last, entry, k);
    if (by_key > 0 || (by_key == 0 && std::memcmp(last + k, entry + k, e - k) > 0)) return direct_scan_again(t, b);
    if (by_key == 0) b->duplicates += 1;
  } else {
    s = first_leaf(t, b);
    if (s != kStatusOk) return b->direct_no_room ? direct_scan_again(t, b) : s;
  }
  if (b->leaf_entries == b->leaf_fill) {
    s = flush_leaf(t, b, false);
    if (s != kStatusOk) return b->direct_no_room ? direct_scan_again(t, b) : s;
  }
  std::memcpy(b->leaf + b->write_position, entry, e);
  b->leaf_entries += 1;
  b->write_position += e;
  b->direct_records += 1;
  return kStatusOk;
}

// Forgets every key record taken so far (the direct layout's too), so that
// the rows can be scanned again.
StatusCode forget_keys(VdbTable* t, IndexBuild* b) {
  if (b->direct) direct_give_up(t, b);
  return fsort_gather_reset(&b->keys);
}

// The rows of data page p (its bytes at page) given to the key callback, the
// page counted.
StatusCode scan_page(VdbTable* t, IndexBuild* b, const uint8_t* page, uint32_t p, bool full) {
  const uint32_t slots =
      full ? t->slots_per_page : std::min<uint32_t>(get_be(page + kV7PageSlotsUsed, 2), t->slots_per_page);
  for (uint32_t i = 0; i < slots; ++i) {
    const uint8_t* row = page + t->slot_offsets[i];
    if (row[0] == 0xFF) {
      // A page on the full list has no empty slot: the chain is damaged,
      // and ending the walk here would leave rows out of the index.
      if (full) return kV7BuildDataChain;
      continue;
    }
    b->rows += 1;
    const StatusCode s = b->key_callback(t, b, row, RowId{p, static_cast<uint16_t>(i)});
    if (s != kStatusOk) return s;
  }
  b->pages += 1;
  return kStatusOk;
}

// The pages of the chain with room, counted by their headers (bounded by the
// pages the file holds); false when the chain leaves them or a header cannot be read.
bool room_pages(VdbTable* t, uint32_t* count) {
  uint32_t p = get_be(t->header + kV7RoomChainHead, 4);
  Vdb7Walk walk = vdb7_walk_begin(t);
  uint8_t head[kV7PageHeaderSize];
  while (p != 0) {
    if (!vdb7_tree_page_ok(t, p) || !vdb7_walk_step(&walk)) return false;
    if (vdb_file_pread_direct(t, uint64_t{p} * t->page_size, head, sizeof head) != kStatusOk) return false;
    p = get_be(head + kV7PageNext, 4);
  }
  *count = walk.steps;
  return true;
}

// The chain of full pages as batch loads lay it out: the data pages other
// than those with room are one run of consecutive pages, the head the
// highest, each linking to the one below it and the lowest to none. Such a
// chain is read from its lowest page up, so that rows loaded in key order
// give their key records in key order. *taken is false when the header does
// not describe such a run; when a page read on the way is not as the run
// needs, the rows it gave are taken back (the build's counts and the key
// records) and *taken is false too: the caller walks the chain instead.
StatusCode scan_full_run(VdbTable* t, IndexBuild* b, bool* taken) {
  *taken = false;
  const uint32_t head = get_be(t->header + kV7FullChainHead, 4);
  const uint32_t data_pages = get_be(t->header + kV7DataPages, 4);
  uint32_t room = 0;
  if (head == 0 || !vdb7_tree_page_ok(t, head) || !room_pages(t, &room) || data_pages <= room) return kStatusOk;
  const uint32_t run = data_pages - room;
  if (run > head || head - run + 1 < kV7FirstDataPage) return kStatusOk;
  const uint32_t lowest = head - run + 1;
  const uint32_t rows = b->rows, pages = b->pages;
  PageWindow window(t);
  window.follow(lowest, lowest + 1);  // upwards
  for (uint32_t p = lowest; p <= head; ++p) {
    const uint8_t* page = nullptr;
    StatusCode s = window.get(p, &page);
    if (s == kStatusOk &&
        (page[kV7PageKind] != kV7KindData || get_be(page + kV7PageNext, 4) != (p == lowest ? 0 : p - 1)))
      s = kV7BuildDataChain;
    if (s == kStatusOk) {
      // A failure of the direct layout fails the build (the leaves it
      // finished reach the file first); when the layout gives up, the
      // driver scans again.
      s = scan_page(t, b, page, p, true);
      if (s != kStatusOk && (b->direct || b->direct_scan_again)) return s;
    }
    if (s != kStatusOk) {
      b->rows = rows;
      b->pages = pages;
      return forget_keys(t, b);
    }
  }
  *taken = true;
  return kStatusOk;
}

// Both scans, in the order that gives rows loaded in key order in key
// order. A chain of full pages laid out by batch loads is read from its
// oldest page up and the pages with room after it: rows loaded in key order
// then give their key records in order, which are laid out directly or
// stream through the work file, and need no sort. Otherwise the pages with
// room first: they hold the rows added last, and a table loaded in key
// order then gives its key records as ascending stretches (one a page, the
// full pages walked from the newest down) that the sort only has to put in
// order, not sort.
StatusCode scan_rows(VdbTable* t, IndexBuild* b) {
  bool run = false;
  StatusCode s = scan_full_run(t, b, &run);
  if (s == kStatusOk) s = vdb7_scan_data_chain(t, b, false);
  if (s == kStatusOk && !run) s = vdb7_scan_data_chain(t, b, true);
  return s;
}

StatusCode run_build(VdbTable* t, IndexBuild* b, StatusCode duplicates) {
  BuildLevel levels[kBuildLevels] = {};
  b->levels = levels;
  b->key_callback = vdb7_emit_index_keys;
  StatusCode s = vdb7_build_indexes(t, b);
  if (s == kStatusOk && b->duplicates != 0) s = duplicates;
  build_release(t, b);
  return s;
}

}  // namespace

StatusCode vdb7_emit_index_keys(VdbTable* t, IndexBuild* b, const uint8_t* row, RowId id) {
  for (int32_t i = b->first_index; i <= b->last_index; ++i) {
    const uint32_t k = key_length_of(t, i);
    if (k == 0) continue;
    uint8_t* record = nullptr;
    StatusCode s = fsort_gather_next(&b->keys, &record);
    if (s != kStatusOk) return s;
    std::memset(record, 0, b->record_length);
    record[0] = static_cast<uint8_t>(i);
    s = vdb7_key_build(t, record + 1, row, t->record_length, i, &id);
    if (s != kStatusOk) return s;
    put_be(record + 2 + k, id.page, 4);
    put_be(record + 6 + k, id.slot, 2);
  }
  return kStatusOk;
}

StatusCode vdb7_scan_data_chain(VdbTable* t, IndexBuild* b, bool full) {
  PageWindow window(t);
  uint32_t p = get_be(t->header + (full ? kV7FullChainHead : kV7RoomChainHead), 4);
  Vdb7Walk walk = vdb7_walk_begin(t);
  while (p != 0) {
    if (!vdb7_tree_page_ok(t, p) || !vdb7_walk_step(&walk)) return kV7BuildDataChain;
    const uint8_t* page = nullptr;
    StatusCode s = window.get(p, &page);
    if (s != kStatusOk) return s;
    if (page[kV7PageKind] != kV7KindData) return kStatusOk;
    s = scan_page(t, b, page, p, full);
    if (s != kStatusOk) return s;
    const uint32_t next = get_be(page + kV7PageNext, 4);
    window.follow(p, next);
    p = next;
  }
  return kStatusOk;
}

StatusCode vdb7_build_indexes(VdbTable* t, IndexBuild* b) {
  StatusCode s = vdb7_key_buffer_ensure(t);
  if (s != kStatusOk) return s;
  // Refuse what cannot be laid out before anything is written.
  uint32_t longest = 0, keyed = 0;
  int32_t keyed_index = 0;
  for (int32_t i = b->first_index; i <= b->last_index; ++i) {
    if (key_length_of(t, i) == 0) continue;
    uint32_t lf = 0, nf = 0;
    s = fills(t, i, &lf, &nf);
    if (s != kStatusOk) return s;
    // The key build writes every part of the descriptor: a key record holds
    // them even when a damaged key length says fewer.
    longest = std::max({longest, key_length_of(t, i), key_extent(vdb7_index_desc(t, i))});
    ++keyed;
    keyed_index = i;
  }
  b->work = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0600, nullptr);
  if (b->work == nullptr) return kV7BuildWorkOpen;
  b->record_length = longest + 8;
  b->keys = FsortGather{};
  b->keys.work = b->work;
  b->keys.length = b->record_length;
  // A negative budget keeps nothing in memory and lets the sort refuse it.
  b->keys.budget = static_cast<uint32_t>(std::max(0, b->budget != 0 ? b->budget : kV7BuildDefaultBudget));
  b->keys.short_write = kV7BuildShortWrite;
  b->keys.no_memory = kV7BuildNoRecord;
  b->keys.expected = uint64_t{get_be(t->header + kV7RowCount, 4)} * keyed * b->record_length;
  b->keys.stream = kKeyStreamBytes;
  b->leaf = static_cast<uint8_t*>(heap_alloc(t->page_size));
  if (b->leaf == nullptr) return kV7BuildNoRecord;
  b->run_room = std::max<uint32_t>(1, kLeafRunBytes / t->page_size);
  b->run = static_cast<uint8_t*>(heap_alloc(size_t{b->run_room} * t->page_size));
  if (b->run == nullptr) return kV7BuildNoRecord;
  plat::plat_vm_prefault(b->run, size_t{b->run_room} * t->page_size);
  if (keyed == 1) {
    s = direct_start(t, b, keyed_index);
    if (s != kStatusOk) return s;
  }
  s = scan_rows(t, b);
  if (b->direct_scan_again) {
    // The direct layout was given up: every row again, into the work file.
    b->direct_scan_again = false;
    b->rows = 0;
    b->pages = 0;
    s = fsort_gather_reset(&b->keys);
    if (s == kStatusOk) s = scan_rows(t, b);
  }
  if (s == kStatusOk) s = fsort_gather_flush(&b->keys);
  if (s != kStatusOk) {
    if (b->direct) leaves_finished_out(t, b);
    return s;
  }
  if (b->direct && b->direct_records == 0) direct_give_up(t, b);
  if (get_be(t->header + kV7DataPages, 4) != b->pages) put_be(t->header + kV7DataPages, b->pages, 4);
  if (get_be(t->header + kV7RowCount, 4) != b->rows) put_be(t->header + kV7RowCount, b->rows, 4);
  for (int32_t i = b->first_index; i <= b->last_index; ++i) {
    uint8_t* desc = vdb7_index_desc(t, i);
    if (desc[kV7DescKeyLength] == 0 || get_be(desc + kV7DescRoot, 4) == 0) continue;
    s = vdb7_index_free_tree(t, i);
    if (s == kStatusOk) s = vdb7_index_free_chain(t, desc);
    if (s != kStatusOk) return s;
  }
  b->total_records = keyed * b->rows;
  if ((b->direct ? b->direct_records : b->keys.count) != b->total_records) {
    if (b->direct) leaves_finished_out(t, b);
    return kFsortCountMismatch;
  }
  if (b->total_records > 0 && !b->direct) {
    s = fsort_gather_sort(&b->keys, kV7BuildShortWrite, kV7BuildRewind);
    if (s != kStatusOk) return s;
  }
  for (int32_t i = b->first_index; i <= b->last_index; ++i) {
    if (key_length_of(t, i) == 0) continue;
    s = b->rows == 0 ? empty_tree(t, i, b->leaf) : build_sequence_set(t, i, b);
    if (s != kStatusOk) return s;
  }
  // A table without rows gets empty word indexes as well: each is freed and
  // built again.
  if (b->rows == 0) {
    s = vdb7_rebuild_word_indexes(t, 0);
    if (s != kStatusOk) return s;
  }
  vdb7_set_index_stamp(t);
  return kStatusOk;
}

void build_release(VdbTable* t, IndexBuild* b) {
  chan_close(b->work);
  b->work = nullptr;
  if (b->levels != nullptr) {
    for (uint32_t i = 0; i < kBuildLevels; ++i) {
      heap_free(b->levels[i].node);
      b->levels[i].node = nullptr;
    }
  }
  fsort_gather_release(&b->keys);
  if (b->page_being_built != 0) vdb7_free_page(t, b->page_being_built);
  b->page_being_built = 0;
  heap_free(b->leaf);
  b->leaf = nullptr;
  heap_free(b->run);
  b->run = nullptr;
  b->run_count = 0;
  heap_free(b->direct_entry);
  b->direct_entry = nullptr;
  b->direct = false;
}

StatusCode vdb7_rebuild_btrees(VdbTable* t, int32_t n, int32_t budget) {
  if (n < 0 || static_cast<uint32_t>(n) > index_count(t)) return kV7BuildIndexNumber;
  IndexBuild b{};
  b.first_index = n == 0 ? 0 : n - 1;
  b.last_index = n == 0 ? static_cast<int32_t>(index_count(t)) - 1 : n - 1;
  b.budget = budget;
  return run_build(t, &b, kV7BuildDuplicates);
}

StatusCode vdb7_index_build(VdbTable* t, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= index_count(t)) return kV7BuildIndexNumber;
  // The descriptor slot and number of indexes as the file holds them.
  uint8_t* const desc = vdb7_index_desc(t, index);
  std::vector<uint8_t> filed(kV7IndexDescSize);
  uint8_t filed_count = 0;
  const uint32_t at = static_cast<uint32_t>(desc - t->header);
  StatusCode s = vdb7_read_at(t, at, filed.data(), kV7IndexDescSize);
  if (s == kStatusOk) s = vdb7_read_at(t, kV7IndexCount, &filed_count, 1);
  if (s != kStatusOk) return s;
  IndexBuild b{};
  b.first_index = index;
  b.last_index = index;
  s = run_build(t, &b, kV7BuildCreateDuplicates);
  if (s == kStatusOk) return s;
  // Give back the pages of the new tree, then the slot as filed.
  if (get_be(desc + kV7DescRoot, 4) != 0) {
    vdb7_index_free_tree(t, index);
    vdb7_index_free_chain(t, desc);
  } else if (get_be(desc + kV7DescFirstLeaf, 4) != 0) {
    vdb7_index_free_chain(t, desc);
  }
  std::memcpy(desc, filed.data(), kV7IndexDescSize);
  t->header[kV7IndexCount] = filed_count;
  return s;
}

}  // namespace vorn
