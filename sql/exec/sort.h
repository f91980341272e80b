// Sorting, DISTINCT and their work files: the evaluation functions of
// ORDER BY and GROUP BY (execSort) and of DISTINCT (execDistinct).
//
// Each of these nodes sees its whole input before it delivers a row. The
// first call gathers the source's rows into a memory buffer that grows in
// steps up to the sort budget (sort_set_buffer_limit); a full buffer is
// sorted and written as a sorted run to a work file, and the buffer starts
// again. At the end of the input the rest is sorted in memory; later calls
// deliver by merging the memory part with the runs, always taking the
// smallest. ORDER BY delivers the rows in key order; GROUP BY the same with
// an end-of-group status between groups; DISTINCT passes each different row
// once.
//
// What stays true:
// - A gathered row is the source's row followed by one byte per source
//   column holding that column's NULL flag, so a value that is NULL only by
//   its flag stays NULL through a sort and through work files.
// - A sort key is the encodings of the sort items in the order written,
//   then the row's number in the buffer (4 bytes, most significant first).
//   Every encoding compares as unsigned bytes in the value's own order
//   (numbers numerically, negative ones included, dates chronologically);
//   a NULL encodes as 0xFF bytes, after every value in ascending order; a
//   descending item is complemented.
// - The in-memory sort compares the row number too, and the merge prefers
//   the earliest run on equal keys (runs hold earlier rows than the memory
//   part), so rows with equal keys keep their input order.
// - At most kSortOpenRuns work files are open per node (one more while they
//   are merged): when a new run would pass that bound, the runs written so
//   far are merged into one first, the earliest rows first on equal keys. A
//   work file is unlinked as soon as it is open and closed when its last
//   record has been read or when the statement's row sets are released.
//
// Node fields: left = source; right = the sort items (kinds 18 and 19,
// first written first, chained through left); value = hidden sort columns
// (ORDER BY); result = output row set; binding = sort row set (whose
// sort_control is the node's SortControl); work = hidden length in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "sql/exec/rowset.h"
#include "sql/tree/node.h"

namespace vorn {

struct Channel;

// ---- Limits ---------------------------------------------------------------------------------
inline constexpr int kSortMaxItems = 10;
// Work files a node keeps open at a time (well under any descriptor limit).
inline constexpr int kSortOpenRuns = 16;
// The gathering buffer grows by this much while it stays within the budget.
inline constexpr size_t kSortBufferStep = 10485760;      // 10 MB
inline constexpr size_t kSortDefaultBudget = 335544320;  // 320 MB
// Free space a work file needs on the temporary folder's volume, in KB.
inline constexpr uint64_t kWorkfileMinFreeKb = 1024 + 327680;
// Work-file open flags (read-write, create, truncate: the channel layer's
// 0x302) and mode; the channel layer masks the mode with its creation mask,
// and a temporary file is made for its owner alone.
inline constexpr uint32_t kWorkfileFlags = 0x302;
inline constexpr uint32_t kWorkfileMode = 0666;

// ---- End statuses -------------------------------------------------------------------------
inline constexpr StatusCode kSqlEndDistinct = 0x2000C;      // DISTINCT from memory
inline constexpr StatusCode kSqlEndDistinctRuns = 0x2000D;  // DISTINCT with work files
inline constexpr StatusCode kSqlEndSort = 0x2000F;          // sort from memory
inline constexpr StatusCode kSqlEndSortRuns = 0x20010;      // sort with work files
inline constexpr StatusCode kSqlGroupEnd = 0x240001;        // end of a group, from memory
inline constexpr StatusCode kSqlGroupEndMemory = 0x240002;  // a new group begins in the memory part
inline constexpr StatusCode kSqlGroupEndRun = 0x240003;     // a new group begins in a work file

// ---- Engine errors --------------------------------------------------------------------------
inline constexpr int kSqlErrDistinctNotInit = 121;  // "internal: distinct not init"
inline constexpr int kSqlErrDistinctOpen = 122;     // "distinct cannot open table"
inline constexpr int kSqlErrDistinctWrite = 124;    // "distinct cannot write table"
inline constexpr int kSqlErrDistinctSeek = 125;     // "distinct cannot seek table"
inline constexpr int kSqlErrSortTooMany = 127;      // "TOO MANY SORT COLUMNS"
inline constexpr int kSqlErrSortItemKind = 128;     // "internal: sort type"
inline constexpr int kSqlErrSortNotFound = 129;     // "internal: sort column not found"
inline constexpr int kSqlErrSortBadColumn = 130;    // "bad sort column"
inline constexpr int kSqlErrSortByNull = 132;       // "internal: sort by null"
inline constexpr int kSqlErrSortOpen = 133;         // "sort by cannot open table"
inline constexpr int kSqlErrSortWriteKey = 135;     // "sort by cannot write table"
inline constexpr int kSqlErrSortWriteRow = 136;     // "sort by cannot write table"
inline constexpr int kSqlErrSortSeek = 137;         // "sort by cannot seek table"
inline constexpr int kSqlErrSortRealSize = 249;     // "internal: sort REAL bad size"
inline constexpr int kSqlErrSortIntSize = 250;      // "internal: sort INT bad size"
inline constexpr int kSqlErrSortBadType = 251;      // "internal: sort bad type"
inline constexpr int kSqlErrWorkspaceFull = 320;    // "internal: WORKSPACE filesystem full"

// ---- Records --------------------------------------------------------------------------------

// One sort item: where its field lies in the gathered row and how it sorts.
struct SortItem {
  int32_t type;        // column type code
  uint8_t flags;       // the column's flag byte (kColumnFlagUnsigned)
  int32_t offset;      // field offset in the gathered row
  int32_t length;      // bytes of the item's encoding (a DECIMAL's field + 1)
  int32_t descending;  // 1 for DESC
  int32_t column;      // the column of the sort row set
};

// A sorted run in a work file. Records are read through a block buffer;
// record holds the run's current (smallest unread) record.
struct SortRun {
  Channel* channel;  // null: no run
  uint8_t* record;   // the current record
  uint8_t* block;    // read (while the run is written: write) buffer
  uint32_t block_size;
  uint32_t block_fill;
  uint32_t block_at;
};

// The work-file control of a sorting or DISTINCT node (zero-filled when made).
struct SortControl {
  uint32_t capacity;  // rows the gathering buffer holds
  uint32_t count;     // rows gathered; after the input ended, the delivery position
  uint32_t size;      // rows sorted (GROUP BY from memory: entries of the index)
  int32_t* index;     // row numbers in key order; GROUP BY: -1 after each group
  SortRun runs[kSortOpenRuns];
  SortItem items[kSortMaxItems];
  int32_t run_count;
  uint8_t* last_key;   // GROUP BY with runs: the key of the current group
  uint8_t* keys;       // the memory part's sorted keys (key length + 4 bytes each)
  int32_t key_length;  // bytes of a key without its row number
  // The node's own bookkeeping:
  int32_t item_count;
  int32_t record_length;  // bytes of a gathered row (source row + NULL flags)
  size_t buffer_size;     // bytes of the gathering buffer
  int32_t growth_failed;  // a growth of the buffer failed before
  int32_t delivered;      // DISTINCT: a row was delivered (last row valid)
  uint8_t* last_row;      // DISTINCT: the last row delivered (record length bytes)
  SortRun merged;         // the run a merge of the runs is writing
  // The blocks behind the buffers (work memory: see sort_work_take):
  uint8_t* buffer;      // the gathering buffer (the sort row set's row)
  size_t buffer_block;  // bytes of its block (at least buffer_size)
  size_t keys_block;    // bytes of the block of keys
  size_t index_block;   // bytes of the block of index
};

// ---- Evaluation functions ------------------------------------------------------------------

// ORDER BY (kind 2) and GROUP BY (kind 13). The first call gathers the
// whole input: a non-zero status of the source other than an end of rows is
// returned as it is; an empty input returns the source's end status. Then
// each call delivers one row (0) into the output row set, GROUP BY's end of
// a group (module 36), or the end of the rows (kSqlEndSort /
// kSqlEndSortRuns). Raises 127 to 130, 132, 133, 135 to 137, 249 to 251,
// 320 and 53 as its failures.
StatusCode execSort(ParseNode* node);

// DISTINCT (kind 6): delivers each different row of its source once, in
// row order; ends with kSqlEndDistinct / kSqlEndDistinctRuns. Raises 121,
// 122, 124, 125, 320 and 53.
StatusCode execDistinct(ParseNode* node);

// ---- Pieces the evaluation functions share ---------------------------------------------------

// The summed lengths of the last node->value columns of the node's input
// row set (its left child's result); 0 when there are none.
int32_t hidden_columns_length(const ParseNode* node);

// Unsigned byte comparison of a and b over the compare length
// (sort_compare_length): -1, 0 or 1. A process global carries the length
// because the library sort passes no context: sorts must not run in two
// threads at once.
int sort_compare(const void* a, const void* b);
extern size_t sort_compare_length;

// Budget of one node's gathering buffer in bytes (default
// kSortDefaultBudget; at least one row is always held). Returns the budget
// set before. Engine-wide; tests lower it to force work files.
size_t sort_set_buffer_limit(size_t bytes);

// Checks the free space of the temporary folder's volume and opens a new
// work file (read-write, unlinked at once where the system allows, so it
// goes when it is closed or the process ends) into run->channel. Raises 320
// (after an event-log error naming the folder) when the space cannot be read
// or is below kWorkfileMinFreeKb, and `error` with the text "temporary
// file" when the file cannot be opened.
void workfile_open(SortRun* run, uint32_t flags, uint32_t mode, int error);

// True when avail_kb is enough for a work file.
inline bool workfile_space_enough(uint64_t avail_kb) { return avail_kb >= kWorkfileMinFreeKb; }

// Closes every open work file of the control and frees its buffers and the
// control itself (the release routine registered with the row-set layer).
void sort_control_release(SortControl* control);

// Work memory. A page of fresh memory costs a fault on its first touch, and
// for a sort of a million rows those faults cost more than the sort itself:
// so the large blocks of a sort (its gathering buffer, its keys, its index)
// are kept when it ends, up to kSortKeptBytes in all, for the next sort to
// take back. sort_work_take gives a block of at least bytes, a kept one when
// one is large enough (its size in *block_size): the smallest such, or with
// largest set (a buffer that grows) the largest; sort_work_give keeps a
// block of block_size bytes or frees it. Blocks under kSortKeptMinimum are
// never kept.
inline constexpr size_t kSortKeptBytes = 134217728;  // 128 MB
inline constexpr size_t kSortKeptMinimum = 1048576;  // 1 MB
void* sort_work_take(size_t bytes, size_t* block_size, bool largest = false);
void sort_work_give(void* block, size_t block_size);

}  // namespace vorn
