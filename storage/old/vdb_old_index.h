// Old-format indexes (versions '2' to '6'): the B-trees of index blocks
// (layouts in storage/old/vdb_old_layout.h), their search, the insertion and
// deletion of keys with duplicate keys and the continuation flag, the
// allocation of index blocks, the index cursor, and the old-format slots that
// build keys, position, step, read and change records, describe and empty a
// table.
//
// What stays true:
// - Every index block read from a file is untrusted: a block reference
//   outside 1 .. index blocks of the header, a block of the wrong kind, a
//   count above the descriptor's capacity (or a capacity whose entries do not
//   fit the block), a descent deeper than 19 node levels or a chain of leaves
//   longer than the index area gives a status; nothing is indexed with an
//   unchecked number.
// - Keys are compared as unsigned byte strings. In a leaf, entries are in key
//   order; a new key goes before the entries equal to it. A leaf whose
//   continuation flag is set is followed by a leaf that continues its run of
//   equal keys and has no separator of its own.
// - Changes are made under the header lock, between slot 16 and slot 21.
//   Every block and header write is checked: a failed write is reported, and
//   a record's keys go into the indexes only after the record itself was
//   written (an update writes the record after its keys and takes the key
//   changes back when that write fails, and the record and its key changes
//   when the header write after them fails: a failed update leaves the
//   record as it was).
// - The descriptor changes of a change (root, height, key count, leaves) are
//   made in the handle's header buffer and written with the header.
// - `index_desc` names the current index; the record slots that maintain
//   every index put it back as they found it.
//
// The descent path (the block of each depth of the last descent) is one
// process-wide array; one thread uses the engine's old-format indexes at a
// time.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- Statuses ------------------------------------------------------------------
// Search and stepping.
inline constexpr StatusCode kOldStatusKeyNotFound = 0x0001000C;
inline constexpr StatusCode kOldStatusSavedNotFound = 0x00010016;  // saved entry not found again
inline constexpr StatusCode kOldStatusBatchZero = 0x0001000D;      // read batch from record 0
inline constexpr StatusCode kOldStatusBatchBeyond = 0x00020008;    // start beyond the records
inline constexpr StatusCode kOldStatusIndexEndDown = 0x00020006;   // end of index, descending
inline constexpr StatusCode kOldStatusIndexEndUp = 0x00020025;     // end of index, ascending
inline constexpr StatusCode kOldStatusRangeEnd = 0x0002001B;       // end of range
inline constexpr StatusCode kOldStatusNotPositioned = 0x00030003;  // index not the positioned one
inline constexpr StatusCode kOldStatusNodeCount = 0x00140004;      // node count above capacity
inline constexpr StatusCode kOldStatusTooDeep = 0x00140005;        // deeper than 19 node levels
inline constexpr StatusCode kOldStatusLeafCount = 0x00140006;      // leaf count above capacity
inline constexpr StatusCode kOldStatusStepReadDown = 0x000B0003;   // leaf read, descending
inline constexpr StatusCode kOldStatusStepReadUp = 0x000B0004;     // leaf read, ascending
inline constexpr StatusCode kOldStatusSearchRead = 0x000B0005;     // block read in a search
// Index blocks that cannot be what the tree says they are: a reference
// outside the index area, a free block inside the tree, a leaf chain that
// runs in a circle, a descriptor whose capacities do not fit its blocks.
inline constexpr StatusCode kOldStatusIndexDamaged = 0x000B0071;
// The header carries a rebuild's running marker while no rebuild runs (one
// stopped part-way), and the handle may not complete it: mode 'R' or 'D'.
inline constexpr StatusCode kOldStatusRebuildLeft = status_make(0x14, 0x58, 0);
// Maintenance.
inline constexpr StatusCode kOldStatusDuplicateKey = 0x00040003;
inline constexpr StatusCode kOldStatusDeleteKeyMissing = 0x00010003;
inline constexpr StatusCode kOldStatusDeleteOtherRecord = 0x00010010;
inline constexpr StatusCode kOldStatusDeleteRunEnds = 0x00010011;
inline constexpr StatusCode kOldStatusContinueNoNext = 0x0015000B;
inline constexpr StatusCode kOldStatusIndexAreaFull = 0x00050001;
inline constexpr StatusCode kOldStatusNoBlockPosition = 0x00050002;
inline constexpr StatusCode kOldStatusFreeBlockRead = 0x00170001;
inline constexpr StatusCode kOldStatusFreeBlockMark = 0x00170002;
inline constexpr StatusCode kOldStatusTableFull = 0x00060002;
inline constexpr StatusCode kOldStatusBatchCapacity = 0x00060003;
inline constexpr StatusCode kOldStatusFreeRecordMark = 0x00160004;
inline constexpr StatusCode kOldStatusWriteBatchZero = 0x0001000F;
inline constexpr StatusCode kOldStatusSerialColumnSet = 0x0012001C;
inline constexpr StatusCode kOldStatusSerialPosition = 0x0012001D;
inline constexpr StatusCode kOldStatusAddShort = 0x401C0009;
inline constexpr StatusCode kOldStatusUpdateShort = 0x401C000A;
inline constexpr StatusCode kOldStatusParentRead = 0x000B0001;
inline constexpr StatusCode kOldStatusInsertNextRead = 0x000B000C;
inline constexpr StatusCode kOldStatusNeighbourRead = 0x000B000F;
inline constexpr StatusCode kOldStatusDeleteNextRead = 0x000B0010;
inline constexpr StatusCode kOldStatusParentReadSplit = 0x000B0015;
inline constexpr StatusCode kOldStatusUndoAdd = 0x000B0008;
inline constexpr StatusCode kOldStatusUndoDelete = 0x000B0009;
inline constexpr StatusCode kOldStatusUndoUpdateDelete = 0x000B000A;
inline constexpr StatusCode kOldStatusUndoUpdateInsert = 0x000B000B;
inline constexpr StatusCode kOldStatusUndoAfterWrite = 0x000B001A;
// Positioning, describing, emptying.
inline constexpr StatusCode kOldStatusDescribeIndex = 0x00030001;
inline constexpr StatusCode kOldStatusSelectIndex = 0x00030004;
inline constexpr StatusCode kOldStatusTooManyParts = 0x0012006F;
inline constexpr StatusCode kOldStatusPartsLonger = 0x0012006D;
inline constexpr StatusCode kOldStatusExclusiveStart = 0x0026004E;
inline constexpr StatusCode kOldStatusReadDeleted = 0x00010004;
inline constexpr StatusCode kOldStatusNoOutput = 0x00120012;
inline constexpr StatusCode kOldStatusEmptyReadOnly = 0x00120014;
inline constexpr StatusCode kOldStatusEmptyVersion2 = 0x00090001;
inline constexpr StatusCode kOldStatusKeyNoRecord = 0x401C000B;
inline constexpr StatusCode kOldStatusNoMemLeaf = 0x400F001A;
inline constexpr StatusCode kOldStatusNoMemSavedKey = 0x400F0042;
inline constexpr StatusCode kOldStatusNoMemRangeEnd = 0x400F007D;

// Search modes.
inline constexpr int kOldSearchExact = 1;
inline constexpr int kOldSearchInsert = 3;
inline constexpr int kOldSearchLeaf = 0;

// ---- Table description (slot 25, index 0) -----------------------------------------
// The caller's record, old formats (numbers big-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       64    the first 64 bytes of the header; for version 6 the
//                 index-block fields rewritten at 21, 23, 25, 27 (2 bytes,
//                 above 0xFFFF as 0xFFFF) and the record fields at 41, 44,
//                 47, 53 (3 bytes, above 0xFFFFFF as 0xFFFFFF)
//   65      3     0
//   68      1     the handle's state
//   72      4     records in use
//   76      4     record capacity
//   80      4     index blocks in use
//   84      4     index blocks available
//   88      4     next record number
//   92      1     open mode letter
//   93      1     header byte 16
//   94      1     header byte 17
//   128     127   the table's path, not terminated (written always)
//   406     4     0
// Each field from 65 on is written only when the record is longer than its
// offset (406 when it holds 410 bytes).
inline constexpr uint32_t kOldInfoHeaderBytes = 64;
inline constexpr uint32_t kOldInfoSpare = 65;
inline constexpr uint32_t kOldInfoState = 68;
inline constexpr uint32_t kOldInfoRecords = 72;
inline constexpr uint32_t kOldInfoCapacity = 76;
inline constexpr uint32_t kOldInfoBlocksInUse = 80;
inline constexpr uint32_t kOldInfoBlocks = 84;
inline constexpr uint32_t kOldInfoNextRecord = 88;
inline constexpr uint32_t kOldInfoMode = 92;
inline constexpr uint32_t kOldInfoByte16 = 93;
inline constexpr uint32_t kOldInfoByte17 = 94;
inline constexpr uint32_t kOldInfoPath = 128;
inline constexpr uint32_t kOldInfoPathMax = 127;
inline constexpr uint32_t kOldInfoTail = 406;
inline constexpr uint32_t kOldInfoMinLength = kOldInfoPath + kOldInfoPathMax;  // 255
static_assert(kOldInfoPath + kOldInfoPathMax <= kOldInfoTail);

// ---- Index search ----------------------------------------------------------------
// The first of count entries (entry_size bytes each, key first, in key order
// as a block of the tree holds them) whose key is greater than key over n
// bytes; count when none is. By bisection.
int vdb_old_node_upper_bound(const uint8_t* entries, uint32_t entry_size, uint32_t count, const uint8_t* key,
                             uint32_t n);

// Searches the index of `index_desc` for key over n bytes (0: the key length
// K; capped at K). buffer holds one index block. Mode 1: the first entry equal
// to the key; *entry points to it inside buffer, *out is {0, its record
// number}; kOldStatusKeyNotFound when there is none. Mode 3: the insertion
// descent, which splits every full node on the way; the leaf the key belongs
// in is left in buffer. Other modes: the leaf is left in buffer. Statuses:
// kOldStatusSearchRead, kOldStatusNodeCount, kOldStatusLeafCount,
// kOldStatusTooDeep, kOldStatusIndexDamaged, the allocation and write
// statuses of a split.
StatusCode vdb_old_key_search(VdbTable* t, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                              const uint8_t** entry, RowId* out);
// The same with the dirty-read retry (only while vdb_dirty_read_check is on).
StatusCode vdb_old_key_search_retry(VdbTable* t, const uint8_t* key, uint32_t n, uint8_t* buffer, int mode,
                                    const uint8_t** entry, RowId* out);

// The wait of one round of a mode 'R' reader's dirty-read retry and
// repositioning (a second by default); null restores the default.
void vdb_old_set_round_wait(void (*wait)());

// Slot 0's index search: selects the index (kOldStatusSelectIndex) and
// searches key over key_length bytes (0: K) with the retry.
StatusCode vdb_old_index_find(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, RowId* out);

// ---- Entries that name no record of their key ------------------------------------
// Changes of records and keys are ordered so that a live record always has
// its entries: an added record is written marked deleted and turns live
// only once its keys are in, a deleted one is marked deleted before its keys
// go, an updated one gets its new keys before its new bytes and loses its
// old keys after them. A writer stopped on the way (killed) can so leave an
// entry that names a record that is deleted, past the records in use, or
// holds another key. Such an entry counts as absent: the index search of
// slot 0, cursor steps and the unique check pass over it, and the next
// addition that meets it in the unique check removes it.
//
// Whether the entry {key (K bytes), record} of the index of `index_desc` is
// such an entry. A record that cannot be read is not (damage, for the
// search and verification to report). With row_read, *row_read tells
// whether the record was read whole: the handle's row scratch
// (vdb_table_row_scratch) then holds its record length of bytes.
bool vdb_old_entry_stale(VdbTable* t, const uint8_t* key, uint32_t record, bool* row_read = nullptr);

// ---- Index maintenance ----------------------------------------------------------
// Inserts / deletes the entry {key (K bytes), record} in the index of
// `index_desc`. The header must be loaded under the header lock; the
// descriptor changes are left in the header buffer (block allocations write
// the header at once). An insertion into a unique index whose key an entry
// holds that names no record of it (vdb_old_entry_stale) removes that entry
// and goes on. Statuses as listed above.
StatusCode vdb_old_key_insert(VdbTable* t, const uint8_t* key, uint32_t record);
StatusCode vdb_old_key_delete(VdbTable* t, const uint8_t* key, uint32_t record);
// Takes the entry {key, record} out of the index wherever the chain of
// leaves holds it: vdb_old_key_delete, and when that does not find it (a
// change that failed part-way can leave an entry that no separator leads
// to) a walk over every leaf. 0 also when the index does not hold it.
StatusCode vdb_old_key_remove_anywhere(VdbTable* t, const uint8_t* key, uint32_t record);
// Takes an index block from the free chain or the next block position;
// buffer (one block) is cleared; blocks in use + 1, the index-change stamp
// set, the header written. kOldStatusIndexAreaFull, kOldStatusFreeBlockRead,
// kOldStatusFreeBlockMark, kOldStatusNoBlockPosition,
// kOldStatusIndexDamaged (a free head or next position outside the area),
// the header write's status.
StatusCode vdb_old_block_alloc(VdbTable* t, uint32_t* block, uint8_t* buffer);
// Separator {key, block} into the node of the descent path at `level` (0: a
// new root). The first splits nothing unless the node is full (which a
// descent that split every full node on its way never leaves); the second
// splits full nodes upwards.
StatusCode vdb_old_insert_separator(VdbTable* t, uint32_t level, const uint8_t* key, uint32_t block);
StatusCode vdb_old_insert_separator_split(VdbTable* t, uint32_t level, const uint8_t* key, uint32_t block);

// The index read counters of a table before a key change.
struct VdbOldDupSnapshot {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};
// Takes the snapshot (on: metric 47 is on) and, with snapshot set, sends
// "vorn.vdb.dupidxio" when the change read more index blocks than maxdupidx.
void vdb_old_dupidx_snapshot(VdbTable* t, VdbOldDupSnapshot* snapshot);
void vdb_old_dupidx_check(int on, VdbTable* t, const VdbOldDupSnapshot& snapshot, int add, const uint8_t* key);
// Where maxdupidx comes from (the performance settings); the default answers
// 100000. Null restores it.
void vdb_old_set_maxdupidx(uint32_t (*fn)());

// ---- Slots ---------------------------------------------------------------------
// 2: steps the index cursor (index 0: the current index and direction; +-n
// must name the current index). kOldStatusNotPositioned (header lock
// released), end statuses, kOldStatusRangeEnd. Returns {0, record} and,
// with key_buffer, the key padded with blanks to key_length.
StatusCode vdb_old_read_next(VdbTable* t, int32_t index, uint8_t* key_buffer, int32_t key_length, int32_t header_lock,
                             RowId* out);
// 6: count records from first.slot as stored (deleted ones too), capped at
// the next record number and buffer length / record length; *count the
// number read, *last the last record number. kOldStatusBatchZero,
// kOldStatusBatchBeyond.
StatusCode vdb_old_read_batch(VdbTable* t, RowId first, int32_t* count, uint8_t* buffer, int32_t length,
                              RowIdArray* rowids, RowId* last);
// Where the records of a placed batch read go: record k of the batch
// (0-based) at base + (k / per_group) x stride + (k % per_group) x record
// length, in `groups` groups; a batch read so into the slots of page images
// of another format needs no copy of its own to lay them out.
struct VdbOldPlacement {
  uint8_t* base;
  uint32_t per_group;  // records one after another in a group
  size_t stride;       // bytes from a group's start to the next's
  uint32_t groups;     // the groups the caller's memory holds
};
// Slot 6 with the records read where `placement` puts them, one scattering
// read per extent they cross; count capped as slot 6 caps it and at the
// records the groups hold. kOldStatusNoBuffer for a placement without
// memory or with groups narrower than their records; slot 6's statuses.
StatusCode vdb_old_read_batch_placed(VdbTable* t, RowId first, int32_t* count, const VdbOldPlacement& placement,
                                     RowId* last);
// 9: count records from first.slot written as given, without keys.
StatusCode vdb_old_write_batch(VdbTable* t, RowId first, int32_t* count, const uint8_t* records, int32_t total_length);
// 11, 14, 15: records with their keys.
StatusCode vdb_old_add_record(VdbTable* t, ByteSpan record, int32_t lock, RowId* out);
StatusCode vdb_old_delete_record(VdbTable* t, RowId id, int32_t header_lock, int32_t option);
StatusCode vdb_old_update_record(VdbTable* t, RowId id, ByteSpan record, int32_t keep_lock);
// 24, 32: the serial counter.
StatusCode vdb_old_set_serial(VdbTable* t, uint32_t counter, uint32_t position);
StatusCode vdb_old_next_serial(VdbTable* t, uint32_t* counter);
// 19: the key of `index_desc` from a record image (id: the record number for
// parts beyond the record length; null gives 0), at most K bytes written at
// `key`. kOldStatusKeyNoRecord; kOldStatusIndexDamaged when the parts would
// write more than K bytes.
StatusCode vdb_old_key_build(VdbTable* t, uint8_t* key, const uint8_t* record, int32_t record_length, int32_t index,
                             const RowId* id);
// 3: reads the record (slot 1 with the record-number check), then locks it.
// kOldStatusReadDeleted for a deleted record; a refused lock runs the lock
// test and returns the lock's status.
StatusCode vdb_old_read_locked(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t options);
// The record of unique index index (1-based, ascending) whose key is the K
// bytes of key, without the cursor: the first entry of that key (the
// search of slot 0, with the dirty-read retry), when it names a record of
// its key, is that record, read into record with the handle's read_length
// as slot 1 reads it with the record-number check. kOldStatusRangeEnd when
// no entry has the key, as the range of the key would end. Where the index
// allows equal keys, key_length is not K, or the entry found names no
// record of its key (vdb_old_entry_stale: the range of the key, which passes
// over it, tells), kVdbStatusNotSupported with no record read. The cursor
// (its index, direction and leaf) stays as it was.
StatusCode vdb_old_read_by_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, uint8_t* record,
                               RowId* out);
// 18: the sign is the direction; 1 .. number of indexes (kOldStatusSelectIndex,
// also for an index slot without a key).
StatusCode vdb_old_select_index(VdbTable* t, int32_t index);
// 10: positions before the first (descending: after the last) key.
StatusCode vdb_old_index_first(VdbTable* t, int32_t index);
// 4: positions at a key specification. kOldStatusExclusiveStart,
// kOldStatusTooManyParts, kOldStatusPartsLonger, kOldStatusNoMemRangeEnd.
StatusCode vdb_old_range_start(VdbTable* t, int32_t index, const VdbKeySpec* key, int32_t end_flag, int32_t exclusive);
// 25: index n > 0 copies its descriptor; 0 the table description above.
StatusCode vdb_old_describe(VdbTable* t, int32_t index, uint8_t* out, int32_t length, int32_t options);
// 29: releases the record's lock.
StatusCode vdb_old_unlock_record(VdbTable* t, RowId id);
// 30: empties the table: no records, every index one empty leaf, serial
// counter 1. The records' bytes stay; the partition bitmap stays (the
// openers still have the file open). kOldStatusEmptyReadOnly,
// kOldStatusEmptyVersion2, allocation and write statuses.
StatusCode vdb_old_empty_table(VdbTable* t, int32_t after_hook, int32_t before_hook, int32_t table_lock);

}  // namespace vorn
