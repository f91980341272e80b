// Execution of the index statements: CREATE [UNIQUE] INDEX on both formats
// through the storage engine's bulk builds, DROP INDEX, DROP WORD INDEX and
// the index slot reset.
//
// Each execution changes the header in the handle's header buffer and
// writes it once, at the end, then releases the header lock the check took.
// A CREATE INDEX whose build fails puts the file back as it was before the
// statement: the header bytes as read, the pages or blocks the build took
// back to what they held, and the file cut back to its former length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/chan/channel.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_index.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_build.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/t7/vdb7_tree_maint.h"

namespace vorn {

namespace {

enum : int {
  kErrFreeIndexPages = 400,
  kErrIndexSegments = 459,
  kErrExtend = 466,
  kErrRebuild = 467,
  kErrRebuildMemory = 468,
  kErrDeleteIndexPages = 498,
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

// Walks the definition's keys into entries at parts (at most limit of them;
// the rest of the limit cleared). Returns the number of parts.
int32_t key_parts_write(VdbTable* t, DefinitionContext* c, uint8_t* parts, int32_t limit) {
  std::memset(parts, 0, static_cast<size_t>(limit) * kV7KeyPartSize);
  PartWriter w{parts, limit};
  const char* failing = nullptr;
  int32_t total = 0;
  if (const int e = index_key_walk(t, &c->keys, part_entry_put, &w, 1, &total, &failing); e != 0) sql_throw(e, failing);
  int32_t count = 0;
  for (const KeyPart* k = c->keys.first; k != nullptr; k = k->next) ++count;
  return count;
}

// The file as it was before an index build, to be put back when the build
// fails: its length, its header bytes and the bytes of every page or block
// the build may take (the free chain, and what lies from the first page or
// block never used to the end of the file).
class FileBeforeBuild {
 public:
  FileBeforeBuild(VdbTable* t, uint64_t keep_from) : t_(t) {
    size_ = chan_file_size(t->channel);
    const uint64_t header = t->format == kVdbFormat7 ? t->header_full_size : kOld6ExtentTables + 1024u;
    save(0, std::min(header, size_));
    if (keep_from < size_) save(keep_from, size_ - keep_from);
  }
  void save(uint64_t at, uint64_t length) {
    if (length == 0) return;
    Region r{at, std::vector<uint8_t>(length)};
    if (vdb_file_pread(t_, at, r.bytes.data(), static_cast<uint32_t>(length)) == kStatusOk) regions_.push_back(std::move(r));
  }
  // Writes every saved region back and cuts the file to its former length.
  void restore() {
    for (const Region& r : regions_) vdb_file_pwrite(t_, r.at, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
    if (chan_file_size(t_->channel) > size_) chan_truncate(t_->channel, size_);
  }

 private:
  struct Region {
    uint64_t at;
    std::vector<uint8_t> bytes;
  };
  VdbTable* t_;
  uint64_t size_ = 0;
  std::vector<Region> regions_;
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

void header_unlock(VdbTable* t) {
  if (t->format == kVdbFormat7)
    vdb7_unlock_header(t);
  else
    vdb_old_unlock_header(t);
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
bool room_for_new_index(VdbTable* t, const uint8_t* header_before) {
  const uint32_t rows = get_be(t->header + kV7CreatedRows, 4);
  const uint32_t fill = t->header[kV7Packing];
  uint64_t with = 0, without = 0;
  if (vdb7_index_estimate(t, rows, fill, &with) != kStatusOk) return false;
  std::vector<uint8_t> now(t->header, t->header + t->header_full_size);
  std::memcpy(t->header, header_before, now.size());
  const StatusCode s = vdb7_index_estimate(t, rows, fill, &without);
  std::memcpy(t->header, now.data(), now.size());
  if (s != kStatusOk) return false;
  if (with <= without) return true;
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  if (with - without > UINT32_MAX - pages) return false;
  uint32_t added = static_cast<uint32_t>(with - without);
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
  const uint32_t high_water = get_be(h + kV7HighWaterPage, 4);
  FileBeforeBuild before(t, static_cast<uint64_t>(high_water) * t->page_size);
  save_free_pages(t, &before);
  const std::vector<uint8_t> header(h, h + t->header_full_size);
  const auto fail = [&](int error) {
    before.restore();
    std::memcpy(h, header.data(), header.size());
    sql_raise(error);
  };

  if (n - 1 == h[kV7IndexCount]) h[kV7IndexCount] = static_cast<uint8_t>(n);
  uint8_t* d = t7_descriptor(t, n);
  const int32_t parts = key_parts_write(t, c, d + kV7DescKeyParts, kV7KeyPartsMax);
  const uint32_t key = static_cast<uint32_t>(c->reclen);
  d[kV7DescIndexNumber] = static_cast<uint8_t>(n - 1);
  d[kV7DescKeyLength] = static_cast<uint8_t>(key);
  d[kV7DescHeight] = 1;
  t7_descriptor_pages_clear(d);
  put_be(d + kV7DescNodeCapacity, (t->page_size - 16) / (key + 4), 2);
  put_be(d + kV7DescLeafCapacity, (t->page_size - 20) / (key + 7), 2);
  d[kV7DescKeyPartCount] = static_cast<uint8_t>(parts);

  if (!room_for_new_index(t, header.data())) fail(kErrExtend);
  if (vdb7_extend_rows(t, get_be(h + kV7CreatedRows, 4), 0) != kStatusOk) fail(kErrExtend);
  if (vdb7_index_build(t, n - 1) != kStatusOk) fail(kErrRebuild);
  if (vdb7_write_header(t, false) != kStatusOk) fail(kErrControlBlock12);
  vdb7_unlock_header(t);
  close_unless_kept(node, close);
}

void ddl_create_index(ParseNode* node, int close) {
  VdbTable* t = node->table;
  t->modified = 1;
  if (t->format == kVdbFormat7) {
    ddl_create_index_type7(node, close);
    return;
  }
  DefinitionContext* c = definition_of(node);
  const VdbOldLayout& l = *t->old_layout;
  const int32_t n = c->count;
  uint8_t* h = t->old_header;
  const uint32_t block_size = static_cast<uint32_t>(t->block_size);
  // The build may take the blocks from the next block position on (the free
  // chain it restores itself).
  FileBeforeBuild before(t, UINT64_MAX);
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
  key_parts_write(t, c, d + kOldDescKeyParts, limit);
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

void ddl_drop_index(ParseNode* node) {
  VdbTable* t = node->table;
  t->modified = 1;
  if (t->format == kVdbFormat7) {
    ddl_drop_index_type7(node);
    return;
  }
  // The old formats' index blocks are handed back by the engine's free-block
  // chaining, which this system does not have yet: refused before anything
  // changes.
  header_unlock(t);
  sql_throw_status(kSqlFunctionNotSupported, "DROP INDEX of an old-format table");
}

// ---- Index slot reset ---------------------------------------------------------------------

void ddl_index_slot_reset_type7(ParseNode* node) {
  VdbTable* t = node->table;
  uint8_t* h = t->header;
  const int32_t n = node->value;
  if (n - 1 < 0 || n - 1 >= h[kV7IndexCount]) {
    ddl_index_table_release(node);
    return;
  }
  uint8_t* d = t7_descriptor(t, n);
  t7_descriptor_pages_clear(d);
  d[kV7DescKeyLength] = 0;
  d[kV7DescHeight] = 0;
  put_be(d + kV7DescLeafCapacity, kResetCapacity, 2);
  if (vdb7_write_header(t, false) != kStatusOk) sql_raise(kErrControlBlock1);
}

void ddl_index_slot_reset(ParseNode* node) {
  VdbTable* t = node->table;
  if (t->format == kVdbFormat7) {
    ddl_index_slot_reset_type7(node);
    return;
  }
  uint8_t* h = t->old_header;
  const int32_t n = node->value;
  if (n - 1 < 0 || n - 1 > h[kOldIndexCount]) {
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
  if (vdb_old_write_header(t) != kStatusOk) sql_raise(kErrControlBlock1);
}

// ---- The executor's steps -----------------------------------------------------------------

StatusCode ddl_exec_create_index(SqlCursor*, ParseNode* tree) {
  ddl_create_index(tree, 1);
  return 0;
}

StatusCode ddl_exec_create_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

StatusCode ddl_exec_drop_index(SqlCursor*, ParseNode* tree) {
  ddl_drop_index(tree);
  ddl_index_table_release(tree);
  return 0;
}

StatusCode ddl_exec_drop_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }
StatusCode ddl_exec_alter_word_index(SqlCursor*, ParseNode*) { return kSqlFunctionNotSupported; }

StatusCode ddl_exec_index_reset(SqlCursor* cursor, ParseNode* tree) {
  // INDEX name DELETE: the table is bound here (nothing ran before execution).
  if (tree->table == nullptr) {
    VdbDatabase* db = cursor != nullptr && cursor->statement != nullptr ? cursor->statement->database : nullptr;
    tree->table = ddl_index_table_open(db, static_cast<const char*>(tree->right_block), 0);
  }
  ddl_index_rights_check(tree->table);
  ddl_index_slot_reset(tree);
  ddl_index_table_release(tree);
  return 0;
}

StatusCode ddl_prep_index_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  switch (kind) {
    case 23:
      ddl_check_create_index(cursor, tree, nullptr, 0);
      return 0;
    case 26: {
      VdbDatabase* db = cursor != nullptr && cursor->statement != nullptr ? cursor->statement->database : nullptr;
      if (tree->table == nullptr)
        tree->table = ddl_index_table_open(db, static_cast<const char*>(tree->right_block), 1);
      VdbTable* t = tree->table;
      ddl_index_rights_check(t);
      const int32_t n = tree->value;
      if (t->format == kVdbFormat7) {
        if (n > t->header[kV7IndexCount]) sql_raise(538);
        for (uint32_t w = 0; w < kV7MaxWordIndexes; ++w) {
          const uint8_t* e = t->header + kV7WordEntries + w * kV7WordEntrySize;
          if (e[kV7WordWidthFlags] > kV7WordInUseAbove && e[kV7WordSortIndex] + 1 == n) sql_raise(539);
        }
        if (vdb7_lock_header(t) != kStatusOk) sql_raise(50);
      } else {
        if (n > t->old_header[kOldIndexCount]) sql_raise(538);
        if (vdb_old_lock_header(t) != kStatusOk) sql_raise(51);
      }
      return 0;
    }
    default:
      return kSqlFunctionNotSupported;
  }
}

}  // namespace vorn
