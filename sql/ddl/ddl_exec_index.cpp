// Execution of the index statements: CREATE [UNIQUE] INDEX on both formats
// through the storage engine's bulk builds, CREATE WORD INDEX (its header
// entry, its noise-word list pages and the word index's bulk build), DROP
// INDEX, DROP WORD INDEX and the index slot reset. ALTER WORD INDEX is not
// executed: its step answers kSqlFunctionNotSupported and does nothing.
//
// Each execution changes the header in the handle's header buffer and
// writes it once, at the end, then releases the header lock the check took.
// A CREATE INDEX or CREATE WORD INDEX whose build fails puts the file back
// as it was before the statement: the header bytes as read, the pages or
// blocks the build took back to what they held, and the file cut back to
// its former length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/chan/channel.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_dictionary.h"
#include "sql/ddl/ddl_index.h"
#include "sql/ddl/ddl_word_storage.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/noise_words.h"
#include "sql/ddl/prepare.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_build.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/old/vdb_old_tree.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/t7/vdb7_rebuild.h"
#include "storage/t7/vdb7_tree_maint.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn {

namespace {

enum : int {
  kErrLockIndex7 = 50,
  kErrLockIndexOld = 51,
  kErrFreeIndexPages = 400,
  kErrIndexSegments = 459,
  kErrExtend = 466,
  kErrRebuild = 467,
  kErrRebuildMemory = 468,
  kErrDeleteIndexPages = 498,
  kErrIndexExists = 191,
  kErrIndexMissing = 538,
  kErrIndexInWordIndex = 539,
  kErrControlBlock1 = 548,
  kErrControlBlock7 = 549,
  kErrControlBlock12 = 551,
};

// Most entries of an old-format index block.
constexpr uint32_t kOldBlockEntriesMax = 126;
// The node capacity an index slot reset leaves.
constexpr uint8_t kResetCapacity = 126;
constexpr uint8_t kPartDescending = 1;
constexpr uint32_t kPartLengthMax = 255;
// Pages beyond the estimate that a build's index levels may take.
constexpr uint32_t kLevelMargin = 24;

DefinitionContext* definition_of(ParseNode* node) { return static_cast<DefinitionContext*>(node->work); }

// Writes the 4-byte key-part entries of a key list from `parts` on.
struct PartWriter {
  uint8_t* parts;
  int32_t limit;
};
int part_entry_put(void* user, const KeyPart* k, KeySpan span, int32_t number) {
  auto* w = static_cast<PartWriter*>(user);
  if (number >= w->limit) return kErrIndexSegments;
  uint8_t* e = w->parts + static_cast<uint32_t>(number) * kV7KeyPartSize;
  put_be(e, static_cast<uint32_t>(span.start), 2);
  e[2] = static_cast<uint8_t>(std::min<uint32_t>(static_cast<uint32_t>(span.length), kPartLengthMax));
  e[3] = k->descending ? kPartDescending : 0;
  return 0;
}

// Walks a key list into entries at parts (at most limit of them; the rest
// of the limit cleared). Returns the number of parts; *total (when given)
// receives the sum of their lengths.
int32_t key_parts_write(VdbTable* t, KeyChain* keys, uint8_t* parts, int32_t limit, int32_t* total = nullptr) {
  std::memset(parts, 0, static_cast<size_t>(limit) * kV7KeyPartSize);
  PartWriter w{parts, limit};
  const char* failing = nullptr;
  int32_t sum = 0;
  if (const int e = index_key_walk(t, keys, part_entry_put, &w, 1, &sum, &failing); e != 0) sql_throw(e, failing);
  if (total != nullptr) *total = sum;
  int32_t count = 0;
  for (const KeyPart* k = keys->first; k != nullptr; k = k->next) ++count;
  return count;
}

// The file as it was before an index build, to be put back when the build
// fails: its length, its header bytes and the bytes of every page or block
// the build may take (the free chain, and what lies from the first page or
// block never used to the end of the file).
//
// The pages never used are mostly zero (the file's growth writes zeros):
// those are kept as stretches of zeros and put back as zeros, so that a
// build does not first copy every page it may take.
class FileBeforeBuild {
 public:
  // Saves the header bytes and `length` bytes from `from` on (as far as the
  // file reaches), those in whole pages of zeros as stretches of zeros.
  FileBeforeBuild(VdbTable* t, uint64_t from, uint64_t length) : t_(t) {
    size_ = chan_file_size(t->channel);
    const uint64_t header = t->format == kVdbFormat7 ? t->header_full_size : kOld6ExtentTables + 1024u;
    save(0, std::min(header, size_));
    if (from < size_) save_unused(from, std::min(length, size_ - from));
  }
  void save(uint64_t at, uint64_t length) {
    if (length == 0) return;
    Region r{at, std::vector<uint8_t>(length)};
    if (vdb_file_pread(t_, at, r.bytes.data(), static_cast<uint32_t>(length)) == kStatusOk)
      regions_.push_back(std::move(r));
  }
  // Writes every saved region back and cuts the file to its former length.
  void restore() {
    std::vector<uint8_t> zeros;
    for (const Zeros& z : zeros_) {
      zeros.resize(static_cast<size_t>(std::min<uint64_t>(z.length, kChunkBytes)), 0);
      for (uint64_t done = 0; done < z.length;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(z.length - done, zeros.size()));
        vdb_file_pwrite(t_, z.at + done, zeros.data(), n);
        done += n;
      }
    }
    for (const Region& r : regions_) vdb_file_pwrite(t_, r.at, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
    if (chan_file_size(t_->channel) > size_) chan_truncate(t_->channel, size_);
  }

 private:
  static constexpr uint64_t kChunkBytes = 262144;
  struct Region {
    uint64_t at;
    std::vector<uint8_t> bytes;
  };
  struct Zeros {
    uint64_t at;
    uint64_t length;
  };

  // Saves `length` bytes from `at` on, a chunk at a time: each page (the
  // table's page or block size) of zeros joins a stretch of zeros, any other
  // is saved as it is. Pages the file holds no data for (a hole, or space
  // reserved and never written: mostly all of them) are zeros without being
  // read; reading them would fill the kernel's cache of the file with large
  // units of zeros, which every later small write into one of their pages
  // pays for (vdb_undo.cpp, fresh_pwrite).
  void save_unused(uint64_t at, uint64_t length) {
    const uint64_t unit = t_->format == kVdbFormat7 ? t_->page_size : static_cast<uint64_t>(t_->block_size);
    if (unit == 0 || unit > kChunkBytes) {
      save(at, length);
      return;
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(length, kChunkBytes - kChunkBytes % unit)));
    for (uint64_t done = 0; done < length;) {
      uint64_t n = std::min<uint64_t>(length - done, chunk.size());
      uint64_t data = 0, hole = 0;
      if (t_->channel != nullptr && plat::plat_file_data_at(t_->channel->handle, at + done, data, hole) &&
          data > at + done) {
        // Whole pages before the data are zeros; a page the data begins in is read.
        const uint64_t zero = std::min(length - done, (data - (at + done)) / unit * unit);
        if (zero > 0) {
          add_zeros(at + done, zero);
          done += zero;
          continue;
        }
      } else if (hole > at + done) {
        n = std::min(n, (hole - (at + done) + unit - 1) / unit * unit);
      }
      if (vdb_file_pread_direct(t_, at + done, chunk.data(), static_cast<uint32_t>(n)) != kStatusOk) return;
      for (uint64_t p = 0; p < n; p += unit) {
        const uint64_t size = std::min(unit, n - p);
        const uint8_t* bytes = chunk.data() + p;
        if (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, static_cast<size_t>(size - 1)) == 0)
          add_zeros(at + done + p, size);
        else
          regions_.push_back(Region{at + done + p, std::vector<uint8_t>(bytes, bytes + size)});
      }
      done += n;
    }
  }
  void add_zeros(uint64_t at, uint64_t length) {
    if (!zeros_.empty() && zeros_.back().at + zeros_.back().length == at)
      zeros_.back().length += length;
    else
      zeros_.push_back(Zeros{at, length});
  }

  VdbTable* t_;
  uint64_t size_ = 0;
  std::vector<Region> regions_;
  std::vector<Zeros> zeros_;
};

// Saves the type-7 free chain's pages (bounded by the pages of the file).
void save_free_pages(VdbTable* t, FileBeforeBuild* before) {
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  std::vector<uint8_t> page(t->page_size);
  uint32_t p = get_be(t->header + kV7FreePageHead, 4);
  for (uint32_t n = 0; p != 0 && p < pages && n < pages; ++n) {
    before->save(static_cast<uint64_t>(p) * t->page_size, t->page_size);
    if (vdb7_read_page(t, p, page.data()) != kStatusOk) break;
    p = get_be(page.data() + kV7FreeNext, 4);
  }
}

uint8_t* old_descriptor(VdbTable* t, int32_t n) {
  return t->old_header + kOldDescriptors + static_cast<uint32_t>(n - 1) * (*t->old_layout)[kOldLayDescSize];
}

void old_descriptor_pages_clear(VdbTable* t, uint8_t* d) {
  const VdbOldLayout& l = *t->old_layout;
  const int r = t->file_rowid_width, b = t->block_ref_width;
  std::memset(d + l[kOldLayDescKeyCount], 0, static_cast<size_t>(r));
  std::memset(d + l[kOldLayDescRoot], 0, static_cast<size_t>(b));
  std::memset(d + l[kOldLayDescFirstLeaf], 0, static_cast<size_t>(b));
  std::memset(d + l[kOldLayDescLastLeaf], 0, static_cast<size_t>(b));
}

uint8_t* t7_descriptor(VdbTable* t, int32_t n) {
  return t->header + kV7IndexDescs + static_cast<uint32_t>(n - 1) * kV7IndexDescSize;
}

void t7_descriptor_pages_clear(uint8_t* d) {
  std::memset(d + kV7DescKeyCount, 0, 4);
  std::memset(d + kV7DescFirstLeaf, 0, 4);
  std::memset(d + kV7DescLastLeaf, 0, 4);
  std::memset(d + kV7DescRoot, 0, 4);
}

// The pages the new index needs for the rows the file is sized for (the
// estimate with the new descriptor less the one without it) added to the
// file. The row growth (vdb7_extend_rows) sizes the indexes the header
// already had, so a new one must be given its room here.
bool new_index_pages(VdbTable* t, const uint8_t* header_before, uint32_t* needed) {
  const uint32_t rows = get_be(t->header + kV7CreatedRows, 4);
  const uint32_t fill = t->header[kV7Packing];
  uint64_t with = 0, without = 0;
  if (vdb7_index_estimate(t, rows, fill, &with) != kStatusOk) return false;
  std::vector<uint8_t> now(t->header, t->header + t->header_full_size);
  std::memcpy(t->header, header_before, now.size());
  const StatusCode s = vdb7_index_estimate(t, rows, fill, &without);
  std::memcpy(t->header, now.data(), now.size());
  if (s != kStatusOk) return false;
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  if (with > without && with - without > UINT32_MAX - pages) return false;
  *needed = with > without ? static_cast<uint32_t>(with - without) : 0;
  return true;
}

// Adds `needed` zero pages at the end of the file and counts them in the
// header buffer.
bool pages_add(VdbTable* t, uint32_t needed) {
  if (needed == 0) return true;
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  uint32_t added = needed;
  if (vdb7_add_pages(t->channel, uint64_t{pages} * t->page_size, &added, t->page_size, t->scratch != 0) != kStatusOk)
    return false;
  put_be(t->header + kV7FilePages, pages + added, 4);
  return true;
}

void close_unless_kept(ParseNode* node, int close) {
  if (close != 0 || ddl_file_mode) ddl_index_table_release(node);
}

}  // namespace

// ---- CREATE INDEX -------------------------------------------------------------------------

void ddl_create_index_type7(ParseNode* node, int close) {
  VdbTable* t = node->table;
  DefinitionContext* c = definition_of(node);
  uint8_t* h = t->header;
  const int32_t n = c->count;
  const std::vector<uint8_t> header(h, h + t->header_full_size);
  if (n - 1 == h[kV7IndexCount]) h[kV7IndexCount] = static_cast<uint8_t>(n);
  uint8_t* d = t7_descriptor(t, n);
  const int32_t parts = key_parts_write(t, &c->keys, d + kV7DescKeyParts, kV7KeyPartsMax);
  const uint32_t key = static_cast<uint32_t>(c->reclen);
  d[kV7DescIndexNumber] = static_cast<uint8_t>(n - 1);
  d[kV7DescKeyLength] = static_cast<uint8_t>(key);
  d[kV7DescHeight] = 1;
  t7_descriptor_pages_clear(d);
  put_be(d + kV7DescNodeCapacity, (t->page_size - 16) / (key + 4), 2);
  put_be(d + kV7DescLeafCapacity, (t->page_size - 20) / (key + 7), 2);
  d[kV7DescKeyPartCount] = static_cast<uint8_t>(parts);

  // The pages the new index needs for the rows the file is sized for: the
  // row growth (vdb7_extend_rows) sizes only the indexes the header had.
  uint32_t needed = 0;
  if (!new_index_pages(t, header.data(), &needed)) {
    std::memcpy(h, header.data(), header.size());
    sql_raise(kErrExtend);
  }
  // The build takes free pages first, then pages from the high-water page
  // on: those it may take are saved, with a margin for the index levels.
  const uint64_t high_water = get_be(h + kV7HighWaterPage, 4);
  FileBeforeBuild before(t, high_water * t->page_size, (uint64_t{needed} + kLevelMargin) * 2 * t->page_size);
  save_free_pages(t, &before);
  const auto fail = [&](int error) {
    before.restore();
    std::memcpy(h, header.data(), header.size());
    sql_raise(error);
  };
  if (!pages_add(t, needed)) fail(kErrExtend);
  if (vdb7_extend_rows(t, get_be(h + kV7CreatedRows, 4), 0) != kStatusOk) fail(kErrExtend);
  if (vdb7_index_build(t, n - 1) != kStatusOk) fail(kErrRebuild);
  if (vdb7_write_header(t, false) != kStatusOk) fail(kErrControlBlock12);
  vdb7_unlock_header(t);
  close_unless_kept(node, close);
}

void ddl_create_index(ParseNode* node, int close) {
  VdbTable* t = node->table;
  t->modified = 1;
  DefinitionContext* c = definition_of(node);
  if (t->format == kVdbFormat7) {
    ddl_create_index_type7(node, close);
    ddl_dictionary_keep(c);
    return;
  }
  const VdbOldLayout& l = *t->old_layout;
  const int32_t n = c->count;
  uint8_t* h = t->old_header;
  const uint32_t block_size = static_cast<uint32_t>(t->block_size);
  // The build may take the blocks from the next block position on (the free
  // chain it restores itself).
  FileBeforeBuild before(t, 0, 0);
  const uint32_t next_block = get_be(h + l[kOldLayNextBlock], static_cast<int>(t->block_ref_width));
  for (uint32_t b = std::max(next_block, 1u); next_block != 0 && b <= t->old_fields.index_blocks; ++b) {
    uint64_t at = 0;
    if (vdb_old_block_position(t, b, &at) == kStatusOk) before.save(at, block_size);
  }
  const std::vector<uint8_t> header(h, h + t->header_length);
  const VdbOldExtentSet extents = t->extents != nullptr ? *t->extents : VdbOldExtentSet{};
  const auto fail = [&](int error) {
    before.restore();
    std::memcpy(h, header.data(), header.size());
    if (t->extents != nullptr) {
      *t->extents = extents;
      t->data_extents = t->extents->data();
    }
    vdb_old_parse_header(t);
    sql_raise(error);
  };

  if (n - 1 == h[kOldIndexCount]) h[kOldIndexCount] = static_cast<uint8_t>(n);
  uint8_t* d = old_descriptor(t, n);
  t->index_desc = d;
  const int32_t limit = static_cast<int32_t>(l[kOldLayMaxKeyParts]);
  key_parts_write(t, &c->keys, d + kOldDescKeyParts, limit);
  const uint32_t key = static_cast<uint32_t>(c->reclen);
  old_descriptor_pages_clear(t, d);
  d[kOldDescKeyLength] = static_cast<uint8_t>(key);
  d[kOldDescKind] = c->duplicates != 0 ? 'Y' : 'N';
  d[kOldDescHeight] = 1;
  const uint32_t leaf_header = l[kOldLayLeafEntries], node_header = l[kOldLayNodeEntries];
  d[kOldDescNodeCapacity] = static_cast<uint8_t>(
      std::min(kOldBlockEntriesMax, (block_size - node_header) / (static_cast<uint32_t>(t->block_ref_width) + key)));
  d[kOldDescLeafCapacity] = static_cast<uint8_t>(
      std::min(kOldBlockEntriesMax, (block_size - leaf_header) / (static_cast<uint32_t>(t->file_rowid_width) + key)));

  const uint32_t rows = get_be(h + l[kOldLayRecordSlots], t->file_rowid_width);
  const StatusCode grown = vdb_old_extend_extents(t, rows);
  if (grown != kStatusOk && grown != kOldStatusNotLarge) fail(kErrExtend);
  const uint32_t map_size = t->old_fields.index_blocks + 1;
  auto* map = static_cast<uint8_t*>(heap_alloc(map_size));
  if (map == nullptr) fail(kErrRebuildMemory);
  std::memset(map, 0, map_size);
  Channel* work = nullptr;
  uint8_t* buffer = nullptr;
  const StatusCode built = vdb_old_index_build(t, &work, &buffer, n - 1, map, map_size);
  chan_close(work);
  heap_free(buffer);
  heap_free(map);
  if (built != kStatusOk) fail(kErrRebuild);
  if (vdb_old_write_header(t) != kStatusOk) fail(kErrRebuild);
  vdb_old_unlock_header(t);
  close_unless_kept(node, close);
  ddl_dictionary_keep(c);
}

// ---- DROP INDEX ---------------------------------------------------------------------------

void ddl_drop_index_type7(ParseNode* node) {
  VdbTable* t = node->table;
  uint8_t* h = t->header;
  const int32_t n = node->value;
  uint8_t* d = t7_descriptor(t, n);
  if (get_be(d + kV7DescRoot, 4) == 0 && d[kV7DescKeyLength] == 0) {
    vdb7_unlock_header(t);
    return;
  }
  if (vdb7_index_free_tree(t, n - 1) != kStatusOk) sql_raise(kErrFreeIndexPages);
  if (vdb7_index_free_chain(t, d) != kStatusOk) sql_raise(kErrDeleteIndexPages);
  d[kV7DescKeyLength] = 0;
  for (uint32_t i = 0; i < kV7KeyPartsMax; ++i) put_be(d + kV7DescKeyParts + i * kV7KeyPartSize, 0, 2);
  if (n == h[kV7IndexCount]) {
    int32_t count = n - 1;
    while (count > 0) {
      const uint8_t* below = t7_descriptor(t, count);
      if (get_be(below + kV7DescRoot, 4) != 0 || below[kV7DescKeyLength] != 0) break;
      --count;
    }
    h[kV7IndexCount] = static_cast<uint8_t>(count);
  }
  if (vdb7_write_header(t, false) != kStatusOk) sql_raise(kErrControlBlock7);
  vdb7_unlock_header(t);
}

namespace {

// The blocks of the old-format index whose descriptor is t->index_desc: the
// node blocks from the root down (a leaf is not descended) and the leaf
// chain from the first leaf. A walk that leaves the index area, meets a
// block twice or cannot read one stops with false.
bool old_index_blocks(VdbTable* t, std::vector<uint32_t>* blocks) {
  OldTree x;
  if (old_tree_of(t, &x) != kStatusOk) return false;
  const VdbOldLayout& l = *t->old_layout;
  std::vector<uint8_t> seen(x.area + 1, 0);
  std::vector<uint8_t> buffer(x.bs);
  const auto take = [&](uint32_t b) {
    if (b == 0 || b > x.area || seen[b] != 0) return false;
    seen[b] = 1;
    return vdb_old_read_block(t, b, buffer.data()) != nullptr;
  };
  std::vector<uint32_t> pending;
  if (const uint32_t root = x.root(); root != 0) pending.push_back(root);
  while (!pending.empty()) {
    const uint32_t b = pending.back();
    pending.pop_back();
    if (!take(b)) return false;
    if (OldTree::is_leaf(buffer.data())) {
      seen[b] = 0;  // leaves come with the chain
      continue;
    }
    blocks->push_back(b);
    const uint32_t count = OldTree::count(buffer.data());
    for (uint32_t i = 0; i <= count; ++i) pending.push_back(x.child(buffer.data(), i));
  }
  for (uint32_t b = x.ref(x.d + l[kOldLayDescFirstLeaf]); b != 0;) {
    if (!take(b) || !OldTree::is_leaf(buffer.data())) return false;
    blocks->push_back(b);
    b = x.ref(buffer.data() + l[kOldLayLeafNext]);
  }
  return true;
}

// DROP INDEX of an old-format table: the index's blocks handed back to the
// table's free blocks through the engine's block map and chaining.
void drop_index_old(VdbTable* t, int32_t n) {
  const VdbOldLayout& l = *t->old_layout;
  uint8_t* h = t->old_header;
  uint8_t* d = old_descriptor(t, n);
  t->index_desc = d;
  const int b = t->block_ref_width;
  if (get_be(d + l[kOldLayDescRoot], b) == 0 && d[kOldDescKeyLength] == 0) {
    vdb_old_unlock_header(t);
    return;
  }
  std::vector<uint32_t> blocks;
  if (!old_index_blocks(t, &blocks)) sql_raise(kErrDeleteIndexPages);
  OldBlockMap m;
  m.size = t->old_fields.index_blocks + 1;
  std::vector<uint8_t> map(m.size);
  m.map = map.data();
  if (vdb_old_block_map(t, &m, false) != kStatusOk) sql_raise(kErrDeleteIndexPages);
  m.in_use = get_be(h + l[kOldLayBlocksInUse], b);
  old_descriptor_pages_clear(t, d);
  d[kOldDescHeight] = 0;
  d[kOldDescKeyLength] = 0;
  d[kOldDescKind] = 'N';
  for (uint32_t i = 0; i < static_cast<uint32_t>(l[kOldLayMaxKeyParts]); ++i) put_be(d + kOldDescKeyParts + i * kOldKeyPartSize, 0, 2);
  if (n == h[kOldIndexCount]) {
    int32_t count = n - 1;
    while (count > 0) {
      const uint8_t* below = old_descriptor(t, count);
      if (get_be(below + l[kOldLayDescRoot], b) != 0 || below[kOldDescKeyLength] != 0) break;
      --count;
    }
    h[kOldIndexCount] = static_cast<uint8_t>(count);
  }
  std::sort(blocks.begin(), blocks.end());
  for (const uint32_t block : blocks) {
    if (block < m.size && m.map[block] == 0) {
      m.map[block] = 1;
      --m.in_use;
    }
  }
  if (vdb_old_chain_free_blocks(t, &m) != kStatusOk) sql_raise(kErrDeleteIndexPages);
  if (vdb_old_write_header(t) != kStatusOk) sql_raise(kErrControlBlock7);
  vdb_old_unlock_header(t);
}

}  // namespace

void ddl_drop_index(ParseNode* node) {
  VdbTable* t = node->table;
  t->modified = 1;
  if (t->format == kVdbFormat7) {
    ddl_drop_index_type7(node);
    return;
  }
  drop_index_old(t, node->value);
}

// ---- CREATE WORD INDEX and DROP WORD INDEX ------------------------------------------------

namespace {

enum : int {
  kErrLockWordIndex = 52,
  kErrWordRebuild = 469,
  kErrOldFormat = 536,
  kErrDeleteWordPages = 499,
  kErrWordSetup = 508,
  kErrNoisePage = 509,
  kErrNoiseDrop1 = 510,
  kErrNoiseDrop2 = 511,
  kErrNoiseFile = 534,
  kErrControlBlock13 = 552,
  kErrControlBlock14 = 553,
};

// The sub-versions a word index's lists call for: separate include and
// exclude lists, or one combined list with replace pairs.
constexpr uint8_t kSubVersionLists = '4';
constexpr uint8_t kSubVersionCombined = '5';
constexpr uint8_t kOwnOrdering = 255;

uint8_t* word_entry(VdbTable* t, int32_t w) {
  return t->header + kV7WordEntries + static_cast<uint32_t>(w - 1) * kV7WordEntrySize;
}

// Writes the 5-byte word-column entries: start and length (2 bytes each),
// flags.
struct ColumnWriter {
  uint8_t* columns;
  int32_t limit;
};
int word_column_put(void* user, const KeyPart* k, KeySpan span, int32_t number) {
  auto* w = static_cast<ColumnWriter*>(user);
  if (number >= w->limit) return kErrIndexSegments;
  uint8_t* e = w->columns + static_cast<uint32_t>(number) * kV7WordColumnSize;
  put_be(e, static_cast<uint32_t>(span.start), 2);
  put_be(e + kWsColumnRefLength, static_cast<uint32_t>(span.length), 2);
  e[kWsColumnRefFlags] = k->descending ? kPartDescending : 0;
  return 0;
}

// The noise-word lists of a definition's NOISE file, owned here.
struct NoiseLists {
  NoiseWordList include{};
  NoiseWordList exclude{};
  char* replace = nullptr;
  int32_t replace_count = 0;
  NoiseLists() = default;
  NoiseLists(const NoiseLists&) = delete;
  NoiseLists& operator=(const NoiseLists&) = delete;
  ~NoiseLists() {
    noise_word_list_free(&include);
    noise_word_list_free(&exclude);
    heap_free(replace);
  }
};

// The stored bytes of a word (at most its 16-byte room).
size_t stored_length(const NoiseWord* n) { return strnlen(n->word, kNoiseWordBytes); }

// The data of an 'I' or 'E' list: each word in a zero-padded 16-byte slot, in
// list order.
std::vector<uint8_t> word_slots(const NoiseWordList& list) {
  std::vector<uint8_t> data;
  for (const NoiseWord* n = list.head; n != nullptr; n = n->next) {
    const size_t at = data.size();
    data.resize(at + kWsListWordSize, 0);
    std::memcpy(&data[at], n->word, stored_length(n));
  }
  return data;
}

// Section sizes of the combined list: the letter and count (3 bytes) and
// each text with its terminating zero.
size_t ddl_list_section_size(const NoiseWordList& list) {
  size_t size = 3;
  for (const NoiseWord* n = list.head; n != nullptr; n = n->next) size += stored_length(n) + 1;
  return size;
}
size_t ddl_pairs_section_size(const char* text, int32_t pairs) {
  size_t size = 3;
  for (int32_t i = 0; text != nullptr && i < 2 * pairs; ++i) {
    const size_t length = std::strlen(text) + 1;
    size += length;
    text += length;
  }
  return size;
}
// Puts a section header {kind, count} and its data at buffer; returns size + 3.
size_t ddl_list_section_put(uint8_t* buffer, uint8_t kind, const void* data, size_t size, int32_t count) {
  buffer[0] = kind;
  put_be(buffer + 1, static_cast<uint32_t>(count), 2);
  if (size != 0) std::memcpy(buffer + 3, data, size);
  return size + 3;
}
// One I or E section of the combined list: each stored word and a zero.
size_t ddl_word_list_section(uint8_t* buffer, uint8_t kind, const NoiseWordList& list) {
  std::vector<uint8_t> texts;
  for (const NoiseWord* n = list.head; n != nullptr; n = n->next) {
    texts.insert(texts.end(), n->word, n->word + stored_length(n));
    texts.push_back(0);
  }
  return ddl_list_section_put(buffer, kind, texts.data(), texts.size(), list.count);
}

// The data of the combined list: the include, exclude and replace sections.
std::vector<uint8_t> combined_list(const NoiseLists& lists) {
  const size_t pairs = ddl_pairs_section_size(lists.replace, lists.replace_count);
  std::vector<uint8_t> data(ddl_list_section_size(lists.include) + ddl_list_section_size(lists.exclude) + pairs);
  size_t at = ddl_word_list_section(data.data(), kWsListInclude, lists.include);
  at += ddl_word_list_section(data.data() + at, kWsListExclude, lists.exclude);
  ddl_list_section_put(data.data() + at, kWsListReplace, lists.replace, pairs - 3, lists.replace_count);
  return data;
}

// Writes data as a chain of word-list pages of the given kind for word index
// `number` (0-based). Each page is allocated before the page ahead of it is
// written, so that every page records its successor. *first receives the
// first page. False on any allocation or write failure.
bool word_list_chain_write(VdbTable* t, uint8_t number, uint8_t kind, const std::vector<uint8_t>& data,
                           uint32_t* first) {
  const uint32_t per_page = t->page_size - kWsListData;
  std::vector<uint8_t> page(t->page_size);
  uint32_t current = 0;
  if (vdb7_alloc_page(t, &current) != kStatusOk) return false;
  *first = current;
  for (size_t at = 0;;) {
    const size_t n = std::min<size_t>(per_page, data.size() - at);
    uint32_t next = 0;
    if (at + n < data.size() && vdb7_alloc_page(t, &next) != kStatusOk) return false;
    std::fill(page.begin(), page.end(), 0);
    page[kWsPageKind] = kV7KindWordList;
    put_be(&page[kWsListTotal], static_cast<uint32_t>(data.size()), 4);
    page[kWsListIndex] = number;
    page[kWsListKind] = kind;
    put_be(&page[kWsListNext], next, 4);
    if (n != 0) std::memcpy(&page[kWsListData], &data[at], n);
    if (vdb7_write_page(t, current, page.data()) != kStatusOk) return false;
    at += n;
    if (next == 0) return true;
    current = next;
  }
}

// Frees the word-list chain whose first page lies at chain_field and clears
// the field: each page while it is a word-list page of the file, none twice.
bool word_list_chain_free(VdbTable* t, uint8_t* chain_field) {
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  std::vector<uint8_t> page(t->page_size);
  std::vector<uint32_t> seen;
  for (uint32_t p = get_be(chain_field, 4); p != 0;) {
    if (p >= pages || std::find(seen.begin(), seen.end(), p) != seen.end()) return false;
    if (vdb7_read_page(t, p, page.data()) != kStatusOk || page[kWsPageKind] != kV7KindWordList) return false;
    seen.push_back(p);
    const uint32_t next = get_be(&page[kWsListNext], 4);
    if (vdb7_free_page(t, p) != kStatusOk) return false;
    p = next;
  }
  put_be(chain_field, 0, 4);
  return true;
}

// The pages a word-list chain of this data takes.
uint64_t list_pages(const VdbTable* t, const std::vector<uint8_t>& data) {
  const uint32_t per_page = t->page_size - kWsListData;
  return (data.size() + per_page - 1) / per_page;
}

// The most pages the bulk build of a word index with this entry takes for
// `records` word entries: its run pages, its leaves and the node levels
// above them.
uint64_t word_index_pages(const VdbTable* t, const uint8_t* e, uint64_t records) {
  const uint32_t width = std::max<uint32_t>(1, e[kV7WordWidthFlags] >> kWsWidthShift);
  const uint64_t run = std::max<uint32_t>(1, ws_run_capacity(t->page_size, e[kWsEntrySortLength]));
  const uint64_t leaf = std::max<uint32_t>(1, ws_leaf_capacity(t->page_size, width));
  const uint64_t fan = std::max<uint32_t>(2, ws_node_capacity(t->page_size, width));
  const uint32_t packing = t->header[kV7Packing];
  const uint64_t fill = std::max<uint64_t>(1, packing == 0 || packing > 100 ? leaf : leaf * packing / 100);
  uint64_t pages = records / run + 1;
  uint64_t level = records / fill + 1;
  pages += level;
  while (level > 1) {
    level = level / (fan - 1) + 1;
    pages += level;
  }
  return pages + 1;
}

// The pages of the free chain (bounded by the pages of the file).
uint64_t free_page_count(VdbTable* t) {
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  std::vector<uint8_t> page(t->page_size);
  uint64_t n = 0;
  for (uint32_t p = get_be(t->header + kV7FreePageHead, 4); p != 0 && p < pages && n < pages; ++n) {
    if (vdb7_read_page(t, p, page.data()) != kStatusOk) break;
    p = get_be(page.data() + kV7FreeNext, 4);
  }
  return n;
}

}  // namespace

void ddl_create_word_index(ParseNode* node) {
  VdbTable* t = node->table;
  DefinitionContext* c = definition_of(node);
  const int32_t w = c->extent;
  const int32_t m = c->rows;
  t->modified = 1;
  NoiseLists lists;
  if (c->noise_file != nullptr && c->noise_file[0] != '\0' &&
      noise_words_load(c->noise_file, &lists.include, &lists.exclude, &lists.replace, &lists.replace_count) != 0)
    sql_raise(kErrNoiseFile);

  // The entry, filled in the header buffer.
  const uint32_t page_size = t->page_size;
  uint8_t* e = word_entry(t, w);
  std::memset(e, 0, kV7WordEntrySize);
  if (m > 0) {
    const uint8_t* d = t7_descriptor(t, m);
    e[kV7WordSortIndex] = static_cast<uint8_t>(m - 1);
    e[kWsEntrySortLength] = d[kV7DescKeyLength];
    e[kV7WordKeyPartCount] = d[kV7DescKeyPartCount];
    std::memcpy(e + kV7WordKeyParts, d + kV7DescKeyParts, kV7KeyPartsSize);
  } else {
    int32_t total = 0;
    const int32_t parts = key_parts_write(t, &c->order_keys, e + kV7WordKeyParts, kV7KeyPartsMax, &total);
    e[kV7WordSortIndex] = kOwnOrdering;
    e[kWsEntrySortLength] = static_cast<uint8_t>(std::min<int32_t>(total, kPartLengthMax));
    e[kV7WordKeyPartCount] = static_cast<uint8_t>(parts);
  }
  const auto width = static_cast<uint32_t>(c->max_word);
  e[kWsEntryNumber] = static_cast<uint8_t>(w - 1);
  e[kWsEntryHeight] = 1;
  e[kV7WordWidthFlags] =
      static_cast<uint8_t>((width << kWsWidthShift) | (static_cast<uint32_t>(c->break_flags) & kWsFlagsMask));
  e[kWsEntryMinLength] = static_cast<uint8_t>(c->min_word);
  if (c->nonalpha != nullptr) std::memcpy(e + kWsEntryExtraChars, c->nonalpha, strnlen(c->nonalpha, kWsEntryExtraSize));
  // Bytes 10-11 count the keys of a WS node, each the word and a 4-byte
  // child page, as the build and the tree code read them; a capacity
  // counted with the 6-byte row id would leave every node short of full.
  ddl_word_entry_capacities(e, page_size);
  put_be(e + kWsEntryRunCapacity, ws_run_capacity(page_size, e[kWsEntrySortLength]), 2);
  ColumnWriter columns{e + kV7WordColumns, kV7WordColumnsMax};
  const char* failing = nullptr;
  if (const int error = index_key_walk(t, &c->keys, word_column_put, &columns, 0, nullptr, &failing); error != 0)
    sql_throw(error, failing);
  int32_t column_count = 0;
  for (const KeyPart* k = c->keys.first; k != nullptr; k = k->next) ++column_count;
  e[kV7WordColumnCount] = static_cast<uint8_t>(column_count);

  // From here pages are taken and the header written by the allocations: a
  // failure puts the file back as it was (the header as read, the free
  // pages, and everything from the high-water page to the file's end).
  const std::vector<uint8_t> header(t->header, t->header + t->header_full_size);
  const uint64_t high_water = uint64_t{get_be(t->header + kV7HighWaterPage, 4)} * page_size;
  FileBeforeBuild before(t, high_water, chan_file_size(t->channel));
  save_free_pages(t, &before);
  const auto fail = [&](int error) {
    before.restore();
    std::memcpy(t->header, header.data(), header.size());
    sql_raise(error);
  };
  const bool combined = lists.replace_count != 0;
  const uint8_t sub_version = combined ? kSubVersionCombined : kSubVersionLists;
  const std::vector<uint8_t> list_a = combined ? combined_list(lists) : word_slots(lists.include);
  const std::vector<uint8_t> list_b = combined ? std::vector<uint8_t>{} : word_slots(lists.exclude);

  // Room for the lists and the word index in the file: the pages they may
  // take beyond the free ones are added at its end.
  if (ddl_word_indexes_reopen(t) != kStatusOk) fail(kErrWordSetup);
  uint64_t records = 0;
  if (ddl_word_index_records(t, w - 1, &records) != kStatusOk) fail(kErrWordRebuild);
  const uint64_t needed =
      list_pages(t, list_a) + list_pages(t, list_b) + word_index_pages(t, word_entry(t, w), records);
  const uint64_t spare =
      free_page_count(t) + get_be(t->header + kV7FilePages, 4) - get_be(t->header + kV7HighWaterPage, 4);
  if (needed > spare && (needed - spare > UINT32_MAX || !pages_add(t, static_cast<uint32_t>(needed - spare))))
    fail(kErrWordRebuild);

  const auto number = static_cast<uint8_t>(w - 1);
  uint32_t first_a = 0, first_b = 0;
  if (!list_a.empty() &&
      !word_list_chain_write(t, number, combined ? kWsListCombined : kWsListInclude, list_a, &first_a))
    fail(kErrNoisePage);
  if (!list_b.empty() && !word_list_chain_write(t, number, kWsListExclude, list_b, &first_b)) fail(kErrNoisePage);
  put_be(word_entry(t, w) + kV7WordChainA, first_a, 4);
  put_be(word_entry(t, w) + kV7WordChainB, first_b, 4);

  if (ddl_word_indexes_reopen(t) != kStatusOk) fail(kErrWordSetup);
  if (ddl_word_index_build(t, w - 1) != kStatusOk) fail(kErrWordRebuild);
  if (t->header[kV7SubVersion] < kSubVersionCombined && t->header[kV7SubVersion] < sub_version)
    t->header[kV7SubVersion] = sub_version;
  if (vdb7_write_header(t, false) != kStatusOk) fail(kErrControlBlock13);
  vdb7_unlock_header(t);
}

void ddl_drop_word_index_type7(ParseNode* node) {
  VdbTable* t = node->table;
  const int32_t w = node->value;
  t->modified = 1;
  uint8_t* e = word_entry(t, w);
  if (get_be(e + kWsEntryRoot, 4) == 0 && e[kV7WordWidthFlags] <= kV7WordInUseAbove) {
    vdb7_unlock_header(t);
    return;
  }
  if (vdb7_wsindex_free(t, static_cast<uint32_t>(w - 1)) != kStatusOk) sql_raise(kErrDeleteWordPages);
  if (!word_list_chain_free(t, word_entry(t, w) + kV7WordChainA)) sql_raise(kErrNoiseDrop1);
  if (!word_list_chain_free(t, word_entry(t, w) + kV7WordChainB)) sql_raise(kErrNoiseDrop2);
  e = word_entry(t, w);
  e[kV7WordWidthFlags] &= kWsFlagsMask;
  e[kWsEntryMinLength] = 0;
  for (uint32_t i = 0; i < kV7WordColumnsMax; ++i) put_be(e + kV7WordColumns + i * kV7WordColumnSize, 0, 2);
  e[kV7WordColumnCount] = 0;
  uint8_t* h = t->header;
  if (w == h[kV7WordIndexCount]) {
    int32_t count = w - 1;
    while (count > 0 && word_entry(t, count)[kV7WordWidthFlags] <= kV7WordInUseAbove) --count;
    h[kV7WordIndexCount] = static_cast<uint8_t>(count);
  }
  if (vdb7_write_header(t, false) != kStatusOk) sql_raise(kErrControlBlock14);
  vdb7_unlock_header(t);
}

// ---- Index slot reset ---------------------------------------------------------------------

void ddl_index_slot_reset_type7(ParseNode* node) {
  VdbTable* t = node->table;
  uint8_t* h = t->header;
  const int32_t n = node->value;
  const auto outside = [&] { return n - 1 < 0 || n - 1 >= h[kV7IndexCount]; };
  if (outside()) {
    ddl_index_table_release(node);
    return;
  }
  ddl_index_header_lock(t, kErrControlBlock1);
  if (outside()) {  // the count was lowered since the table was opened
    ddl_index_table_release(node);
    return;
  }
  uint8_t* d = t7_descriptor(t, n);
  t7_descriptor_pages_clear(d);
  d[kV7DescKeyLength] = 0;
  d[kV7DescHeight] = 0;
  put_be(d + kV7DescLeafCapacity, kResetCapacity, 2);
  const StatusCode s = vdb7_write_header(t, false);
  vdb7_unlock_header(t);
  if (s != kStatusOk) sql_raise(kErrControlBlock1);
}

void ddl_index_slot_reset(ParseNode* node) {
  VdbTable* t = node->table;
  if (t->format == kVdbFormat7) {
    ddl_index_slot_reset_type7(node);
    return;
  }
  uint8_t* h = t->old_header;
  const int32_t n = node->value;
  const auto outside = [&] { return n - 1 < 0 || n - 1 > h[kOldIndexCount]; };
  if (outside()) {
    ddl_index_table_release(node);
    return;
  }
  ddl_index_header_lock(t, kErrControlBlock1);
  if (outside()) {  // the count was lowered since the table was opened
    ddl_index_table_release(node);
    return;
  }
  uint8_t* d = old_descriptor(t, n);
  old_descriptor_pages_clear(t, d);
  d[kOldDescHeight] = 0;
  d[kOldDescKeyLength] = 0;
  d[kOldDescKind] = 'N';
  d[kOldDescLeafCapacity] = kResetCapacity;
  if (n - 1 == h[kOldIndexCount]) h[kOldIndexCount] = static_cast<uint8_t>(n);
  const StatusCode s = vdb_old_write_header(t);
  vdb_old_unlock_header(t);
  if (s != kStatusOk) sql_raise(kErrControlBlock1);
}

// ---- The executor's steps -----------------------------------------------------------------

StatusCode ddl_exec_create_index(SqlCursor*, ParseNode* tree) {
  ddl_create_index(tree, 1);
  return 0;
}

StatusCode ddl_exec_create_word_index(SqlCursor*, ParseNode* tree) {
  ddl_create_word_index(tree);
  ddl_index_table_release(tree);
  return 0;
}

StatusCode ddl_exec_drop_index(SqlCursor*, ParseNode* tree) {
  ddl_drop_index(tree);
  ddl_index_table_release(tree);
  return 0;
}

StatusCode ddl_exec_drop_word_index(SqlCursor*, ParseNode* tree) {
  ddl_drop_word_index_type7(tree);
  ddl_index_table_release(tree);
  return 0;
}
StatusCode ddl_exec_alter_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

namespace {

// Whether slot n of the table holds an index: its root or its key length is
// set (a slot a drop would find nothing to free in holds none, as does one
// beyond the count).
bool index_slot_in_use(VdbTable* t, int32_t n) {
  if (t->format == kVdbFormat7) {
    if (n < 1 || n > t->header[kV7IndexCount]) return false;
    const uint8_t* d = t7_descriptor(t, n);
    return get_be(d + kV7DescRoot, 4) != 0 || d[kV7DescKeyLength] != 0;
  }
  if (n < 1 || n - 1 > t->old_header[kOldIndexCount]) return false;
  const uint8_t* d = old_descriptor(t, n);
  return get_be(d + (*t->old_layout)[kOldLayDescRoot], t->block_ref_width) != 0 || d[kOldDescKeyLength] != 0;
}

}  // namespace

StatusCode ddl_exec_index_reset(SqlCursor* cursor, ParseNode* tree) {
  // INDEX name DELETE: the table is bound here (nothing ran before execution).
  if (tree->table == nullptr) {
    VdbDatabase* db = cursor != nullptr && cursor->statement != nullptr ? cursor->statement->database : nullptr;
    tree->table = ddl_index_table_open(db, static_cast<const char*>(tree->right_block), 0);
  }
  ddl_index_rights_check(tree->table);
  // The statement declares an empty slot (a table text lists its unused
  // index numbers so). Clearing a slot that holds an index would lose its
  // pages for good: such a slot is refused, and DROP INDEX frees it.
  if (index_slot_in_use(tree->table, tree->value)) {
    ddl_index_table_release(tree);
    sql_raise(kErrIndexExists);
  }
  ddl_index_slot_reset(tree);
  ddl_index_table_release(tree);
  return 0;
}

namespace {

// Whether index n may be dropped from the handle's header as it stands: 0,
// 538 beyond the count, 539 for an index a word index is ordered by.
int drop_index_error(const VdbTable* t, int32_t n) {
  if (t->format != kVdbFormat7) return n > t->old_header[kOldIndexCount] ? kErrIndexMissing : 0;
  if (n > t->header[kV7IndexCount]) return kErrIndexMissing;
  for (uint32_t w = 0; w < kV7MaxWordIndexes; ++w) {
    const uint8_t* e = t->header + kV7WordEntries + w * kV7WordEntrySize;
    if (e[kV7WordWidthFlags] > kV7WordInUseAbove && e[kV7WordSortIndex] + 1 == n) return kErrIndexInWordIndex;
  }
  return 0;
}

// Whether word index w may be dropped: 0, or 538 beyond the count.
int drop_word_index_error(const VdbTable* t, int32_t w) {
  return w > t->header[kV7WordIndexCount] ? kErrIndexMissing : 0;
}

}  // namespace

StatusCode ddl_prep_index_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  switch (kind) {
    case 23:
      ddl_check_create_index(cursor, tree, nullptr, 0);
      return 0;
    case 24:
      ddl_check_create_word_index(cursor, tree);
      return 0;
    case 27: {
      VdbDatabase* db = cursor != nullptr && cursor->statement != nullptr ? cursor->statement->database : nullptr;
      if (tree->table == nullptr)
        tree->table = ddl_index_table_open(db, static_cast<const char*>(tree->right_block), 1);
      VdbTable* t = tree->table;
      if (t->format != kVdbFormat7) sql_raise(kErrOldFormat);
      ddl_index_rights_check(t);
      if (const int e = drop_word_index_error(t, tree->value); e != 0) sql_raise(e);
      ddl_index_header_lock(t, kErrLockWordIndex);
      if (const int e = drop_word_index_error(t, tree->value); e != 0) ddl_index_header_refuse(t, e);
      return 0;
    }
    case 26: {
      VdbDatabase* db = cursor != nullptr && cursor->statement != nullptr ? cursor->statement->database : nullptr;
      if (tree->table == nullptr)
        tree->table = ddl_index_table_open(db, static_cast<const char*>(tree->right_block), 1);
      VdbTable* t = tree->table;
      ddl_index_rights_check(t);
      if (const int e = drop_index_error(t, tree->value); e != 0) sql_raise(e);
      ddl_index_header_lock(t, t->format == kVdbFormat7 ? kErrLockIndex7 : kErrLockIndexOld);
      if (const int e = drop_index_error(t, tree->value); e != 0) ddl_index_header_refuse(t, e);
      return 0;
    }
    default:
      return kSqlFunctionNotSupported;
  }
}

}  // namespace vorn
