// Bulk builds of old-format indexes (versions '2' to '6'): key records of
// every live record are gathered (in memory within the build's budget, on a
// work file beyond it) and sorted, and the
// sorted keys become full leaves, left to right, with the index nodes above
// them growing level by level from the first key of each leaf. Used by
// CREATE INDEX (vdb_old_index_build) and by the index rebuild (slot 13,
// vdb_old_rebuild_indexes).
//
// Key record (fixed length L, no header in front of the records):
//
//   OFFSET     SIZE           DESCRIPTION
//   0          1              index number (descriptor slot, 0-based)
//   1          K              the record's key for that index
//   1 + K      R              record number
//   1 + K + R  L - 1 - K - R  not set (keys of different lengths share a file)
//
// The end record is L bytes of 0xFF, written last; no index number reaches
// 0xFF, so it stays last after sorting.
//
// Block map: one byte per index block 0 .. number of index blocks; 1 = the
// block may be taken, 0 = in use or never to be used (block 0, the header).
//
// What stays true:
// - A build takes blocks only from the map: blocks beyond the area's next
//   block position and blocks of the free chain. Blocks of other indexes are
//   never touched.
// - Every block write is checked; a failed write ends the build with
//   kVdbStatusWriteShort.
// - A free chain or a tree read during a build that runs in a circle or
//   names a block outside the area gives a status; no walk runs for ever.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_build_level.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- Statuses ----------------------------------------------------------------
inline constexpr StatusCode kOldBuildWorkOpen = 0x00080007;     // work file not opened
inline constexpr StatusCode kOldBuildNoRecordBuffer = 0x400F003C;
inline constexpr StatusCode kOldBuildNoNodeBuffer = 0x400F0017;
inline constexpr StatusCode kOldBuildShortFull = 0x00110017;    // short write of a full record buffer
inline constexpr StatusCode kOldBuildShortLast = 0x00110018;    // short write of the last one
inline constexpr StatusCode kOldBuildRewind = 0x00110019;
inline constexpr StatusCode kOldBuildShortRead = 0x0011001A;
inline constexpr StatusCode kOldBuildNoEmptyLeaf = 0x0005000F;
inline constexpr StatusCode kOldBuildNoFirstLeaf = 0x0005001D;
inline constexpr StatusCode kOldBuildNoNextLeaf = 0x0005000E;
inline constexpr StatusCode kOldBuildNoLevelNode = 0x00050003;  // no block for a level's first node
inline constexpr StatusCode kOldBuildNoSplitNode = 0x00050004;  // no block for a node after a split
inline constexpr StatusCode kOldBuildFreeChain = 0x00140003;    // a free-chain block unreadable, not free, looping
inline constexpr StatusCode kOldBuildAreaCount = 0x00180001;    // area != blocks in use + free chain
inline constexpr StatusCode kOldBuildTooManyLevels = 0x00140005;

// Records per read of the sorted key records.
inline constexpr uint32_t kOldBuildBufferRecords = 1024;
// The sort budget of CREATE INDEX.
inline constexpr int32_t kOldBuildSortBudget = 33554432;

// The block map with its count of blocks in use and its search cursor.
struct OldBlockMap {
  uint8_t* map = nullptr;  // heap, size bytes
  uint32_t size = 0;       // number of index blocks + 1
  uint32_t in_use = 0;
  uint32_t cursor = 0;
};

// Fills the map from the header buffer and the free chain. Entries below the
// next block position are 0, the ones at or beyond it 1 (a next position of
// 0: every entry 0, the area is the number of index blocks); every block of
// the free chain becomes 1. The area must be the header's blocks in use plus
// the free blocks (kOldBuildAreaCount); a free-chain block outside the area,
// unreadable, not marked free or met twice gives kOldBuildFreeChain.
// m->in_use keeps the blocks in use. With release, free blocks are counted
// out of m->in_use (the quick rebuild counts afresh afterwards). When
// free_blocks is not null it receives the free chain in chain order.
StatusCode vdb_old_block_map(VdbTable* t, OldBlockMap* m, bool release, uint32_t** free_blocks = nullptr,
                             uint32_t* free_count = nullptr);

// The next available block from the cursor on (taken: entry 0, in use + 1);
// 0 when the map is exhausted.
uint32_t vdb_old_take_block(OldBlockMap* m);

// Adds the separator key (K bytes of `index_desc`) between leaves or nodes
// left and right at level v, growing the levels as nodes fill. left 0: the
// first leaf of an index, nothing to do. kOldBuildNoNodeBuffer,
// kOldBuildNoLevelNode, kOldBuildNoSplitNode, kOldBuildTooManyLevels,
// kVdbStatusWriteShort.
StatusCode vdb_old_add_separator(VdbTable* t, const uint8_t* key, uint32_t left, uint32_t right, uint32_t level,
                                 OldBlockMap* m, BuildLevel* levels);

// Writes the open level nodes and frees them; sets the descriptor's height
// and root (the first leaf when there is no level). kVdbStatusWriteShort
// (the buffers are freed all the same).
StatusCode vdb_old_finish_levels(VdbTable* t, BuildLevel* levels);
// Frees the node buffers still held.
void vdb_old_free_levels(BuildLevel* levels);

// Sets the header buffer's blocks in use to m->in_use, its next index block
// position (versions below '4': 0, and every available block is chained;
// '4' and above: just above the highest block in use, and only the gaps
// below it are chained) and its free chain, writing each free block (byte 0
// 0xFF, the next reference, the rest zero). kVdbStatusWriteShort.
StatusCode vdb_old_chain_free_blocks(VdbTable* t, OldBlockMap* m);

// The statuses a user of the building procedure gives its failures.
struct OldBuildStatuses {
  StatusCode short_read;
  StatusCode no_first_leaf;
  StatusCode no_next_leaf;
};

// Builds every index named by the sorted key records of keys (after
// fsort_gather_sort, records of length L) up to the end record: leaves full,
// a run of equal keys that ends a full leaf moved to the next leaf unless it
// fills a leaf, nodes above. Each descriptor's number of keys becomes live.
// With refuse_duplicates, equal keys in a unique index give
// kOldStatusDuplicateKey. At the end record: blocks in use and free chain
// set (vdb_old_chain_free_blocks). The level buffers are freed on every
// return.
StatusCode vdb_old_build_sorted(VdbTable* t, FsortGather* keys, uint32_t L, OldBlockMap* m, BuildLevel* levels,
                                uint32_t live, const OldBuildStatuses& st, bool refuse_duplicates);

// The key record gathering of a build: records of length L into g, kept in
// memory up to budget bytes, then on work. The statuses are the caller's.
void vdb_old_start_keys(FsortGather* g, Channel* work, uint32_t L, int32_t budget, StatusCode short_write,
                        StatusCode no_memory);

// Records read in runs for a pass over every record number: each call gives
// one record, read with its neighbours in one transfer of about a megabyte.
// A run that cannot be read whole (a file cut short inside it) is read
// record by record, key bytes only, as a pass of single reads would.
class OldRecordRun {
 public:
  // Record numbers 1 .. last; key_length bytes of each are what the pass
  // needs at the least.
  OldRecordRun(VdbTable* t, uint32_t last, int32_t key_length);
  // Record d (d ascending from 1, at most last): *record receives at least
  // key_length bytes, which the caller may change. Statuses of the reads;
  // kOldBuildNoRecordBuffer without memory.
  StatusCode get(uint32_t d, uint8_t** record);

 private:
  static constexpr uint32_t kRunBytes = 1048576;
  VdbTable* t_;
  uint32_t last_;
  int32_t key_length_;
  uint32_t record_length_;
  uint32_t per_run_;
  std::vector<uint8_t> buffer_;
  uint32_t first_ = 0, count_ = 0;
  bool single_ = false;
};

// CREATE INDEX of an old table: builds index n (0-based) from every live
// record. The caller has filled descriptor n in the header buffer, grown the
// index area and holds the header lock; it allocated the block map of map
// size (number of index blocks + 1) bytes. The work channel is handed back
// through work as soon as it exists (record_buffer is set to null: the key
// records live and die inside the call); the caller closes it (and frees the
// map) whatever the result.
// On success the descriptor, blocks in use, free chain and next position are
// in the header buffer for the caller to write. On failure the header buffer
// is as the call found it and every free-chain block the build wrote is
// written back as a free block with its former link, so the file's free
// chain reads as before. A unique index ('N')
// over equal keys is refused with kOldStatusDuplicateKey.
StatusCode vdb_old_index_build(VdbTable* t, Channel** work, uint8_t** record_buffer, int32_t n, uint8_t* block_map,
                               uint32_t map_size);

}  // namespace vorn
