// Bulk builds of type-7 B+-tree indexes: every row of the data-page chains
// gives one key record per index. A build of one index afresh on a file
// without free pages lays each record out in the leaves as it comes while
// they come in key order; otherwise (and from the first record out of
// order on, the rows scanned again) the records are streamed through the
// work file while they come in key order (a chain of full pages laid out
// by batch loads is read from its lowest page up for that), else gathered
// in memory while they fit the build's budget and on a work file beyond
// it; the records are sorted (unless they came in order), and
// each tree is laid out bottom-up: leaves filled to the table's packing
// percentage, written left to right, with the index-set levels growing above
// them as leaves are finished. Serves CREATE INDEX (vdb7_index_build) and
// the index rebuild (vdb7_rebuild_btrees).
//
// Key record (fixed length L = largest key length of the range + 8):
//
//   OFFSET  SIZE   DESCRIPTION
//   0       1      index number, 0-based
//   1       K      the row's key for that index
//   1 + K   1      0
//   2 + K   6      row id: page (4), slot (2)
//   8 + K   rest   0 (never decides the order: index and row id are unique)
//
// What stays true:
// - The header changes (counts, descriptors) are made in the handle's header
//   buffer; the caller writes the header. Pages are taken with the page
//   allocation of the file.
// - A packing that gives a leaf or node fill below 1, or capacities whose
//   entries would not fit a page, are refused before anything is written.
// - The data-page chains are walked with a bound (the pages in use), so a
//   chain that runs in a circle or leaves the file gives a status.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_build_level.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_rowid.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- Statuses ----------------------------------------------------------------
inline constexpr StatusCode kV7BuildWorkOpen = 0x00080019;
inline constexpr StatusCode kV7BuildNoRecord = 0x400F0065;
inline constexpr StatusCode kV7BuildShortWrite = 0x0011003A;
inline constexpr StatusCode kV7BuildRewind = 0x0011003B;
inline constexpr StatusCode kV7BuildShortRead = 0x0011003C;
inline constexpr StatusCode kV7BuildNoLeafPage = 0x00050015;
inline constexpr StatusCode kV7BuildNoLevelPage = 0x00050012;
inline constexpr StatusCode kV7BuildNoSplitPage = 0x00050013;
inline constexpr StatusCode kV7BuildNoLevelMemory = 0x400F0064;
inline constexpr StatusCode kV7BuildNodeWrite = 0x00340066;
inline constexpr StatusCode kV7BuildFinishWrite = 0x00340067;
inline constexpr StatusCode kV7BuildIndexNumber = 0x000B0035;
inline constexpr StatusCode kV7BuildDuplicates = 0x00040010;        // rebuild
inline constexpr StatusCode kV7BuildCreateDuplicates = 0x00040012;  // CREATE INDEX
// A packing percentage that leaves a leaf or node without room.
inline constexpr StatusCode kV7BuildPacking = 0x00050016;
// A 21st index-set level would be needed.
inline constexpr StatusCode kV7BuildTooManyLevels = 0x00140010;
// A data-page chain that leaves the pages in use or runs in a circle.
inline constexpr StatusCode kV7BuildDataChain = 0x000B0036;

inline constexpr int32_t kV7BuildDefaultBudget = 33554432;

struct IndexBuild;
using Vdb7KeyCallback = StatusCode (*)(VdbTable* t, IndexBuild* b, const uint8_t* row, RowId id);

// The state of one build (zeroed before use).
struct IndexBuild {
  Channel* work;
  uint32_t record_length;
  // The key records: in memory while they fit the budget, else on the work
  // file.
  FsortGather keys;
  uint32_t rows;
  uint32_t total_records;
  uint32_t pages;
  Vdb7KeyCallback key_callback;
  void* word_state;  // the word-index build's
  int32_t current_index;
  uint32_t key_length;
  int32_t budget;
  int32_t first_index, last_index;
  BuildLevel* levels;
  uint32_t write_position;
  uint32_t current_page;
  uint32_t previous_leaf;
  uint32_t page_being_built;
  uint32_t duplicates;
  uint32_t leaf_entries;
  uint8_t* leaf;
  // Finished leaves on consecutive pages not yet written: run_count pages
  // from run_first on, in run (room for run_room pages), written in one call
  // when the next leaf does not follow on or the run is full.
  uint8_t* run;
  uint32_t run_room;
  uint32_t run_first;
  uint32_t run_count;
  // The header buffer holds a high-water page the file does not yet.
  bool header_unwritten;
  // Key records handed straight to the leaf level while they come in order
  // (one index built afresh on a file without free pages): no work file and
  // no sort. The first record below its predecessor gives that up: the
  // leaves laid out are forgotten (the high-water page and the first leaf
  // as before) and the rows are scanned again into the work file.
  bool direct;
  // A tree page would have needed the file to grow (or the free chain):
  // the direct layout is given up rather than grow the file.
  bool direct_no_room;
  uint32_t direct_records;     // entries laid out so far
  uint32_t direct_high_water;  // the high-water page before the first leaf
  uint32_t direct_first_leaf;  // the descriptor's first leaf before it
  bool direct_scan_again;      // the direct layout was given up during a scan
  uint32_t leaf_fill;          // entries a leaf takes at the packing
  uint32_t direct_clear;       // bytes of direct_entry cleared for each entry
  uint8_t* direct_entry;       // heap: the entry being made
};

// CREATE INDEX: builds index (0-based), whose descriptor the caller filled
// in the header buffer. kV7BuildCreateDuplicates when the keys are not all
// different. On any failure, duplicates included, the pages of the new tree
// are given back and the descriptor slot and the number of indexes in the
// header buffer are put back as the file held them before the call, so that
// the header the caller writes names no part of the index.
StatusCode vdb7_index_build(VdbTable* t, int32_t index);
// The rebuild: index n (1-based; 0 all of them) built afresh, its old pages
// freed first. kV7BuildIndexNumber for n beyond the indexes;
// kV7BuildDuplicates when an index holds equal keys (the index is complete).
StatusCode vdb7_rebuild_btrees(VdbTable* t, int32_t n, int32_t budget);
// The driver for b's range of indexes.
StatusCode vdb7_build_indexes(VdbTable* t, IndexBuild* b);
// Walks the chain of full data pages (full set) or the one with room and
// calls the key callback for every row.
StatusCode vdb7_scan_data_chain(VdbTable* t, IndexBuild* b, bool full);
// The key callback of the B+-tree builds: one key record per index of the
// range, gathered in b->keys (in memory up to the build's budget, then on the
// work file). kV7BuildNoRecord without memory for it; kV7BuildShortWrite
// when a write falls short.
StatusCode vdb7_emit_index_keys(VdbTable* t, IndexBuild* b, const uint8_t* row, RowId id);
// Closes the work file, frees the level buffers, the key records and the
// leaf buffer, gives back the page being built.
void build_release(VdbTable* t, IndexBuild* b);

// The seconds of the index-change stamp while a rebuild runs.
inline constexpr uint32_t kV7RebuildRunning = 0xFFFFFFFF;

// The index-set levels above a sequence set being laid out left to right.
// Adds separator key (the first key of leaf or node `right`, whose left
// neighbour is `left`) to level `level` of index (0-based): nothing when left
// is 0; a full node is written and a new one started, its separator going
// one level up. Statuses: kV7BuildTooManyLevels, kV7BuildNoLevelPage,
// kV7BuildNoLevelMemory, kV7BuildNoSplitPage, kV7BuildNodeWrite, the fill
// checks'.
StatusCode vdb7_add_separator(VdbTable* t, const uint8_t* key, uint32_t left, uint32_t right, uint32_t level,
                              BuildLevel* levels, int32_t index);
// Writes every open level node, frees the level buffers (on failure too) and
// sets the descriptor's height and root (the first leaf when there is no
// level). kV7BuildFinishWrite.
StatusCode vdb7_finish_levels(VdbTable* t, BuildLevel* levels, uint8_t* desc);

}  // namespace vorn
