// The table handle (VdbTable), its operation table (VdbOps), the counted
// file I/O of the engine and the per-table performance metrics.
//
// What stays true:
// - Every open table, of either format, is used through one VdbTable. Its
//   `ops` points to one of two constant operation tables, chosen when the file
//   opens and never patched: kVdbOldOps (old formats, versions '2' to '6') or
//   kVdb7Ops (type 7). Its `rowid_codec` is the process's old-format pair or
//   the type-7 pair, chosen with it (vdb_old_set_ops, vdb7_set_ops).
// - A slot that a format cannot serve answers kVdbStatusNotSupported, never
//   success.
// - Every slot that changes the file or its header begins with slot 16
//   (vdb_op_load_header) with the header-lock flag set and ends, on success
//   and failure alike, with slot 21 (vdb_op_end_update), which releases the
//   header lock. Slot 21 releases only a lock this handle holds.
// - Every read and write of a table file goes through the counted helpers
//   below, which add to the process's TableIoTotals before the transfer.
// - One thread uses a handle at a time; the engine's process-wide state
//   (handle list, lock pool, totals, codec choice) has no locks.
//
// Lifecycle: `state` goes 1 (fresh) -> 2 (open) -> 1 (buffers released);
// 0x10 marks a flat file whose header exists only in memory. A handle is made
// zero-filled: construct it with value-initialisation (VdbTable{}), which
// zeroes every member; the type is trivially destructible, so its memory may
// be returned with heap_free without running a destructor.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/base/status.h"
#include "storage/old/vdb_old_header.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct Channel;
struct VdbTable;
struct ColumnDesc;     // the column dictionary
struct IndexKeyList;   // an index's key parts as column references
struct WordIndexDesc;    // a word index's descriptor
struct WordSearchState;  // the last word search's result
struct VerifyStatus;     // the caller's verification report (storage/core/vdb_verify.h)

// ---- Statuses -------------------------------------------------------------
inline constexpr StatusCode kVdbStatusNotSupported = 0x00260039;  // the operation is not available
inline constexpr StatusCode kVdbStatusNoTable = 0x00120011;       // null handle
inline constexpr StatusCode kVdbStatusNotOpen = 0x0012000C;       // handle not open
inline constexpr StatusCode kVdbStatusNotFresh = 0x0012000D;      // handle not fresh
inline constexpr StatusCode kVdbStatusReadShort = 0x00110006;     // a table-file read came back short
inline constexpr StatusCode kVdbStatusWriteShort = 0x00110007;    // a table-file write came back short
inline constexpr StatusCode kVdbStatusNoMemInit = 0x400F0010;     // vdb_table_init: no header buffer
inline constexpr StatusCode kVdbStatusBadGrowMode = 0x001200C1;   // slot 12: a mode outside 1 to 3

// ---- Slot 12's modes ----------------------------------------------------------
inline constexpr int32_t kVdbGrowInPlace = 1;  // grow to the rows given
inline constexpr int32_t kVdbGrowExtents = 2;  // grow to the rows given (old version 6: by extents)
inline constexpr int32_t kVdbGrowTrim = 3;     // cut the file to what it uses

// ---- Handle state and format values -----------------------------------------
inline constexpr uint32_t kVdbStateFresh = 1;
inline constexpr uint32_t kVdbStateOpen = 2;
inline constexpr uint32_t kVdbStateFlatInMemory = 0x10;
inline constexpr uint32_t kVdbFormatOld = 0;
inline constexpr uint32_t kVdbFormat7 = 1;
inline constexpr int kVdbColumnHashChains = 61;  // name-hash chains of the column dictionary

// ---- Key specification of the range slots (4 and 34) ------------------------
struct VdbKeySpec {
  const ByteSpan* key;   // the key bytes and their length
  int32_t part_count;    // -1 no key; 0 use the key length; n > 0 the first n key parts
  int32_t whole_length;  // with n > 0: search the whole given length instead of the parts' length
};

// ---- RowIds handed back by the batch read (slot 6) ----------------------------------
// The caller's array: `count` elements (times `second` when that is not 0)
// of `width` bytes each, or with count 0 as many 20-byte elements as width
// allows. Each delivered RowId is written in its stored form, zero-padded to
// the element.
struct RowIdArray {
  uint8_t* buffer;
  int32_t width;
  int32_t count;
  int32_t second;
};

// ---- The operation table ------------------------------------------------------
// 37 entries in this fixed order; every entry takes the handle first and all
// but slot 21 return a StatusCode (0 success, module 1 not found, module 2 no
// more rows).
struct VdbOps {
  // 0: select the index and search the key; the RowId of the match.
  StatusCode (*vdb_op_find_key)(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, int32_t header_lock,
                                RowId* out);
  // 1: copy the record (at most the record length) into the buffer.
  StatusCode (*vdb_op_read_record)(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t check,
                                   int32_t key_index, const uint8_t* expected_key, int32_t expected_length);
  // 2: step the index (n > 0 next, n < 0 previous, 0 current index and direction).
  StatusCode (*vdb_op_read_next)(VdbTable* t, int32_t index, uint8_t* key_buffer, int32_t key_length, int32_t option,
                                 RowId* out);
  // 3: read a record and lock it.
  StatusCode (*vdb_op_read_locked)(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t options);
  // 4: position at a partial key for a range scan.
  StatusCode (*vdb_op_range_start)(VdbTable* t, int32_t index, const VdbKeySpec* key, int32_t end_flag,
                                   int32_t exclusive);
  // 5: step the index and read the record.
  StatusCode (*vdb_op_next_record)(VdbTable* t, int32_t index, int32_t restart, uint8_t* record, RowId* out);
  // 6: read consecutive records into one buffer (type 7: the RowIds into the
  // array; old formats ignore it); the last RowId read.
  StatusCode (*vdb_op_read_batch)(VdbTable* t, RowId first, int32_t* count, uint8_t* buffer, int32_t length,
                                  RowIdArray* rowids, RowId* last);
  // 7: next record in physical order.
  StatusCode (*vdb_op_read_sequential)(VdbTable* t, int32_t restart, uint8_t* record, RowId* out);
  // 8: write a record image at an existing RowId.
  StatusCode (*vdb_op_write_record)(VdbTable* t, RowId id, ByteSpan record);
  // 9: bulk-write records.
  StatusCode (*vdb_op_write_batch)(VdbTable* t, RowId first, int32_t* count, const uint8_t* records,
                                   int32_t total_length);
  // 10: position before the first key (type 7: index 0 = physical order).
  StatusCode (*vdb_op_index_first)(VdbTable* t, int32_t index);
  // 11: add a record with its keys.
  StatusCode (*vdb_op_add_record)(VdbTable* t, ByteSpan record, int32_t lock, RowId* out);
  // 12: grow (mode 3: trim) the data area.
  StatusCode (*vdb_op_grow_rows)(VdbTable* t, uint32_t rows, int32_t mode);
  // 13: rebuild indexes.
  StatusCode (*vdb_op_rebuild_indexes)(VdbTable* t, int32_t kind, int32_t value1, int32_t value2, int32_t flag);
  // 14: delete a record and its keys.
  StatusCode (*vdb_op_delete_record)(VdbTable* t, RowId id, int32_t header_lock, int32_t option);
  // 15: rewrite a record with key maintenance.
  StatusCode (*vdb_op_update_record)(VdbTable* t, RowId id, ByteSpan record, int32_t keep_lock);
  // 16: (re)read the file header, optionally under the header lock.
  StatusCode (*vdb_op_load_header)(VdbTable* t, int32_t header_lock, int32_t full);
  // 17: slot 16 only when the handle holds no header.
  StatusCode (*vdb_op_need_header)(VdbTable* t, int32_t header_lock, int32_t full);
  // 18: make an index current without positioning.
  StatusCode (*vdb_op_select_index)(VdbTable* t, int32_t index);
  // 19: build an index key from a record image (id may be null).
  StatusCode (*vdb_op_key_build)(VdbTable* t, uint8_t* key, const uint8_t* record, int32_t record_length, int32_t index,
                                 const RowId* id);
  // 20: test that the stored schema is present.
  StatusCode (*vdb_op_schema_check)(VdbTable* t);
  // 21: end of a changing operation: release the header lock.
  void (*vdb_op_end_update)(VdbTable* t, StatusCode status);
  // 22: store the auto-extension setting in the header.
  StatusCode (*vdb_op_set_autoextend)(VdbTable* t, int32_t percentage, int32_t mode);
  // 23: close the file and release the handle's buffers.
  StatusCode (*vdb_op_close)(VdbTable* t);
  // 24: store the serial counter and column.
  StatusCode (*vdb_op_set_serial)(VdbTable* t, uint32_t counter, uint32_t position);
  // 25: describe an index or (index 0) the table into out (length bytes).
  StatusCode (*vdb_op_describe)(VdbTable* t, int32_t index, uint8_t* out, int32_t length, int32_t options);
  // 26: verify the file.
  StatusCode (*vdb_op_verify)(VdbTable* t, int32_t level);
  // 27: load the column descriptors.
  StatusCode (*vdb_op_load_schema)(VdbTable* t, int32_t flag);
  // 28: read or replace the stored default record.
  StatusCode (*vdb_op_default_record)(VdbTable* t, const uint8_t* in, int32_t in_length, uint8_t* out,
                                      int32_t out_length);
  // 29: release a record lock.
  StatusCode (*vdb_op_unlock_record)(VdbTable* t, RowId id);
  // 30: delete all rows.
  StatusCode (*vdb_op_empty_table)(VdbTable* t, int32_t after_hook, int32_t before_hook, int32_t table_lock);
  // 31: read (new_count < 0) or replace the opener count.
  StatusCode (*vdb_op_open_count)(VdbTable* t, int32_t* count, int32_t new_count);
  // 32: hand out the serial counter and increment it.
  StatusCode (*vdb_op_next_serial)(VdbTable* t, uint32_t* counter);
  // 33: lock one record.
  StatusCode (*vdb_op_lock_record)(VdbTable* t, RowId id);
  // 34: position between two keys.
  StatusCode (*vdb_op_range_between)(VdbTable* t, int32_t index, const VdbKeySpec* low, const VdbKeySpec* high,
                                     int32_t flag);
  // 35: lock (1; 2: waiting for another process's holder) or unlock (0) the
  // whole file.
  StatusCode (*vdb_op_lock_table)(VdbTable* t, int32_t on);
  // 36: copy the bitmap of partitions that have the file open.
  StatusCode (*vdb_op_partition_map)(VdbTable* t, uint8_t* buffer, int32_t length);
};

// What the handle's sequential reads (slot 7, not restarted) would still
// do, without delivering records: *count the records they would deliver
// from the scan's position on; the scan is left where they would leave it,
// and the status the read after the last of them would return is returned
// (the format's end status, or the failure that would stop them).
// kVdbStatusNotSupported, with nothing read, where that cannot be told.
StatusCode vdb_sequential_count(VdbTable* t, uint64_t* count);

// The row of a unique index whose key is the whole of key (key_length bytes,
// the index's key length), read into record with the handle's read_length,
// without moving the index cursor: vdb7_read_by_key and vdb_old_read_by_key,
// with their statuses (the format's range-end status, kV7StatusRangeEnd or
// kOldStatusRangeEnd, when no row has the key). kVdbStatusNotSupported, with
// no record read, where the format cannot tell that one entry alone holds
// the key's row: the range of the key then tells.
StatusCode vdb_read_by_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, uint8_t* record,
                           RowId* out);

inline constexpr size_t kVdbOpsSlots = 37;
static_assert(sizeof(VdbOps) == kVdbOpsSlots * sizeof(void*));
static_assert(offsetof(VdbOps, vdb_op_load_header) == 16 * sizeof(void*));
static_assert(offsetof(VdbOps, vdb_op_end_update) == 21 * sizeof(void*));
static_assert(offsetof(VdbOps, vdb_op_close) == 23 * sizeof(void*));
static_assert(offsetof(VdbOps, vdb_op_lock_record) == 33 * sizeof(void*));
static_assert(offsetof(VdbOps, vdb_op_lock_table) == 35 * sizeof(void*));

// The two operation tables (storage/vdb_ops.cpp).
extern const VdbOps kVdbOldOps;
extern const VdbOps kVdb7Ops;

// The process-wide switch of the dirty-read checks of both formats' index
// searches; off unless a program turns it on.
extern bool vdb_dirty_read_check;

// ---- Metrics records ----------------------------------------------------------
// Per-table counters, zeroed when allocated. Times are microseconds. The
// data group counts data, header and page I/O; the index group old-format
// index blocks.
struct TableMetrics {
  uint64_t readbytesdata, readtimedata, nreaddata;
  uint64_t writebytesdata, writetimedata, nwritedata;
  uint64_t readbytesidx, readtimeidx, nreadidx;
  uint64_t writebytesidx, writetimeidx, nwriteidx;
};
static_assert(sizeof(TableMetrics) == 12 * 8);

// The process's table I/O: every header, block, page and record read or
// write adds 1 and its requested length before it runs. The SQL engine reads
// and resets them.
struct TableIoTotals {
  uint32_t reads;
  uint64_t read_bytes;
  uint32_t writes;
  uint64_t write_bytes;
};

// ---- The handle ------------------------------------------------------------------
// Members in their fixed order. Members marked "(later)" are defined by the
// parts of the engine that use them; they are declared here so that the
// handle has one layout.
struct VdbTable {
  char* table_name;       // heap; set by the catalogue open
  char* tablespace_name;  // heap; type-7 catalogue
  // Where an old-format handle's columns came from (its dictionary or text,
  // vdb_old_schema.cpp), or null; heap, freed with the columns.
  char* schema_text;
  // Column dictionary (storage/vdb_column.h).
  ColumnDesc* columns;
  uint16_t column_count;
  uint16_t hash_heads[kVdbColumnHashChains];  // 1-based first column of each chain; 0 empty
  uint8_t column_flags;                       // 0x01 borrowed, 0x02 ROWID appended, 0x04 hash active
  uint8_t hash_chains;                        // 61 while the hash is active
  IndexKeyList* index_keys;                   // heap, index_key_count lists
  int32_t index_key_count;
  const void* alt_interface;  // a foreign kind's interface; used only when ops is null
  void* environment;          // the database environment record, or null
  uint8_t* work_record;       // heap, record length (type 7)
  uint8_t* default_record;    // heap
  uint8_t* rowid_bytes;       // heap, rowid_width bytes: the current row id in stored form
  void* blob_columns;         // BlobColumn list, one heap block (storage/t7/vdb7_blob.h)
  char* name_prefix;          // heap, upper case: the column-name prefix, or null
  uint8_t schema_borrowed;
  WordIndexDesc* word_indexes[4];      // word-index descriptors by header entry; null when not in use
  WordSearchState* word_search_state;  // heap: exists while the word indexes are open
  uint8_t* exclusion_values;           // heap copy of the header's exclusion values
  uint8_t exclusion_count;
  uint32_t word_search_limit;  // most rows a one-word search hands back
  uint32_t state;               // kVdbState*
  uint32_t usage_count;
  uint8_t logging_pair;
  // Special columns (type 7, from the header).
  uint16_t stamp_column;      // flag 1: Unix-seconds stamp
  uint16_t list_column;       // flag 2: list column
  uint8_t list_count;         //   its count (at most 20)
  uint16_t exclusion_column;  // flag 4: exclusion byte
  uint16_t ms_stamp_column;   // flag 8: 48-bit millisecond stamp
  uint8_t special_column_flags;
  int16_t record_length;
  // Index cursor: current index (0-based; type 7: 100 physical order) and
  // direction (non-zero descending). The type-7 cursor's buffers are heap
  // blocks freed with the handle's buffers (vdb7_cursor_free).
  int32_t cur_index;
  int32_t cur_direction;   // 1 descending
  uint8_t* leaf_image;     // type 7: a page, copy of the leaf holding the current entry
  int32_t leaf_pos;        // the current entry in the cursor's leaf
  int32_t leaf_last;       // the cursor leaf's last entry (count - 1)
  int32_t leaf_first;      // type 7: the first entry leaf_image holds (those before it not copied)
  int32_t leaf_held_last;  // type 7: the last entry it holds (kV7AllHeld: up to leaf_last)
  uint32_t leaf_page;      // type 7: the page leaf_image was read from; 0 before the
                           // first move from a start (an image standing beyond an end)
  uint8_t* saved_key;      // heap: the edge entry last passed over (type 7: K + 7 bytes; old: K + R)
  int32_t saved_key_size;  // its size
  uint8_t* range_end_key;  // heap (type 7: into range_end_block), or null: the end of a range scan
  int32_t range_end_len;   // type 7: -1 inclusive bound over K bytes; n >= 0 prefix of n bytes
  uint8_t* range_end_block;  // type 7: heap, kV7KeyLengthMax bytes kept for range_end_key
  // Set by each read of the next record: the status the cursor's next step
  // returns where the read already saw it (type 7: the range's end, seen in
  // the leaf's copy), else 0. The step itself still returns it when made.
  StatusCode next_step_status;
  uint8_t* index_desc;     // old formats: the current index's descriptor inside old_header
  uint8_t* leaf_block;     // old formats: heap, one index block, the cursor's leaf
  int32_t leaf_block_size;
  uint32_t leaf_equal_moves;  // old formats: leaves entered in a row since the cursor was
                              // positioned, each beginning with the key the last one ended with
  uint32_t repositions;       // old formats: the cursor's repositionings on this handle
  uint8_t* scan_image;     // type 7: a page, the data page of the physical scan
  uint32_t scan_page;      // physical scan: data page, 0 = not started
  int32_t scan_slot;       //   next slot
  int32_t scan_slots;      //   slots in use of scan_page
  uint32_t scan_image_page;  //   the page scan_image holds as read, 0 = none
  int32_t batch_count;     // records the batch read delivered; -1 after the end (old
                           // formats: records the sequential reads delivered, up to 2)
  uint8_t* pad_key;        // 200 bytes: the blank-padded key of the key search
  uint32_t current_page;   // page of the RowId last read (slot in current_record)
  int16_t handle_number;  // "handle=" in the metrics
  uint8_t rowid_width;    // 6 type 7; 4 or 3 old formats
  char mode;              // open mode letter, upper case
  uint8_t header_flags;   // type 7: header byte 2418
  uint8_t modified;       // set by the SQL engine when it changes rows
  uint8_t scratch;        // a "###" scratch table: no locks, no partition bookkeeping
  uint8_t title_language;
  uint8_t short_name_setting;  // the database's short-name setting + 1 (column naming mode); 0 none
  uint8_t blob_column_count;
  // Old formats.
  uint8_t* old_header;               // heap, header length + 16 bytes
  const VdbOldLayout* old_layout;    // layout descriptor of the version
  VdbOldHeader old_fields;           // the decoded header record
  VdbOldExtentSet* extents;          // heap: the extent table
  const VdbOldExtent* data_extents;  // into extents: the first data extent
  uint8_t* key_buffer;
  int16_t key_buffer_length;
  char* path;                // heap; the path the file was opened under
  uint32_t current_record;   // record number or slot last read or written
  Channel* channel;          // the open file; null while not open
  int32_t block_ref_width;   // 2 (versions 2-5), 3 (version 6), 4 (type 7)
  int32_t file_rowid_width;  // 3 (versions 2-5), 4 (version 6), 6 (type 7)
  int32_t blocking_pid;      // the partition process that made an open or lock fail; 0 none
  int16_t read_length;
  int16_t block_size;     // old formats: index block size
  int16_t index_unit;     // old formats: 1 or 2; type 7: 1
  int16_t partition;      // the opener's partition (1 to 32767)
  int16_t header_length;  // old formats: 512 or 1024
  uint8_t permission;     // '9' full
  uint8_t header_locked;  // the header lock is held
  uint8_t partition_registered;
  const VdbOps* ops;
  const RowIdCodec* rowid_codec;
  // Type 7.
  uint8_t* header;  // the header buffer
  uint32_t page_size;
  uint16_t slots_per_page;
  uint16_t* slot_offsets;  // heap: 22 + i * record length
  uint8_t* page_buffer_a;
  uint8_t* page_buffer_b;
  uint8_t* page_buffer_c;
  uint32_t header_full_size;
  uint32_t header_short_size;
  uint32_t page_header_size;
  // BLOB storage (storage/t7/vdb7_blob.h) and record slots.
  uint16_t blob_slots_per_page[3];  // slots of a BLOB slot page, by size class
  int32_t blob_counter;             // next ordinal of blob_column_info without a counter
  void* blob_released;              // values changes let go, freed after a flush (blob_release), or null
  uint32_t last_page;               // the data page last touched by a slot hand-out or release
  // Handle list and same-file group (storage/vdb_lock.h).
  VdbTable* next_handle;
  VdbTable* prev_handle;
  VdbTable* older_same_file;
  VdbTable* newer_same_file;
  uint32_t lock_chain;  // first LockEntry of the file's chain (newest group member only)
  RowId file_identity;  // the catalogue row of the table
  uint32_t format;      // kVdbFormatOld or kVdbFormat7
  void* snapshot_image;
  uint64_t snapshot_size;
  uint8_t header_in_memory;
  // The header copy (type 7 `header`, old formats `old_header`) was found to
  // be the file's own header while no process held the header lock, with the
  // file's head word (VdbHeaderMark) at header_settled_word; header_settled
  // says whether that stands (every read or write of the header, and the
  // header lock's taking, clear it).
  uint8_t header_settled;
  uint64_t header_settled_word;
  // A lookup by key (vdb7_read_by_key, vdb_old_read_by_key) that found its
  // index usable in the header copy settled at lookup_word, with no undo
  // image left in the file after the head word stood there: the index
  // (1-based), else 0. It stands while the copy is still settled at that
  // word (vdb_header_unsettle clears it with the settling).
  int32_t lookup_index;
  uint64_t lookup_word;
  // The number, unique in the process, of the recording of lookup_index:
  // what an old-format lookup's kept tree is known by (no other handle, nor
  // one made later at this handle's address, records under it).
  uint64_t lookup_serial;
  TableMetrics* metrics;  // heap, or null
  // In-memory bookkeeping of the lock and metric code.
  uint8_t table_locked;          // this handle holds the whole-table lock
  uint8_t header_lock_covered;   // the header lock rides on this handle's table lock (no byte lock of its own)
  uint64_t metric_report_stamp;  // last read-start stamp that an I/O metric reported
  // Old formats: the read-ahead of physical-order reading (slot 7).
  uint8_t* read_ahead;           // heap, kVdbReadAheadSize bytes, or null
  uint32_t read_ahead_first;     // record number of the buffer's first record
  uint32_t read_ahead_count;     // records in the buffer
  uint32_t read_ahead_next;      // the next record number to hand out
  // The verification report the caller attached for slot 26, or null; the
  // caller owns it.
  VerifyStatus* verify_status;
  // Type 7: the read-only shared mapping of the file that its reads are
  // served from (storage/core/vdb_map.h), or null; made from `map_channel`
  // and undone before that channel is closed.
  const uint8_t* map_view;
  uint64_t map_length;
  const Channel* map_channel;
  uint8_t map_refused;  // a mapping could not be made: reads go through the channel
  uint8_t read_once;    // a handle for one operation: never mapped (vdb_table_read_once)
  // The handle's message text (vdb_table_set_message), heap, or null; freed
  // with the handle.
  char* message;
  // The side file of undo images (storage/core/vdb_undo.h), heap, or null;
  // freed with the buffers.
  struct VdbUndo* undo;
  // A statement's writes held in memory until they are written together
  // (storage/core/vdb_batch.h), heap, or null.
  struct VdbBatch* batch;
  // A row read to tell whether an index entry names a row of its key
  // (vdb_table_row_scratch), heap, or null; freed with the buffers.
  uint8_t* row_scratch;
  uint32_t row_scratch_size;
};
inline constexpr uint32_t kVdbReadAheadSize = 65536;
static_assert(std::is_trivially_destructible_v<VdbTable>);

// ---- Format choice -----------------------------------------------------------------
// ops = kVdb7Ops, rowid_codec = the type-7 pair, format = 1.
void vdb7_set_ops(VdbTable* t);
// ops = kVdbOldOps, rowid_codec = the process's old-format pair (chosen once,
// vdb_rowid_codec), format = 0.
void vdb_old_set_ops(VdbTable* t);
// True when ops is the old-format table.
bool vdb_table_is_old_format(const VdbTable* t);

// Prepares a handle's buffers for an open or a creation: allocates the
// zeroed old-format header buffer (header length + 16 bytes, for the largest
// header) when the handle has none (kVdbStatusNoMemInit, nothing changed);
// sets format 0, header_length 1024, channel null, modified 0, usage_count 0.
// The handle must hold no open channel.
StatusCode vdb_table_init(VdbTable* t);

// Null table kVdbStatusNoTable; want_open = 1 and the handle not open
// kVdbStatusNotOpen; want_open = 0 and the handle not fresh (state without
// bit 1) kVdbStatusNotFresh; else 0.
StatusCode vdb_table_check_state(const VdbTable* t, int want_open);

// A type-7 handle without columns runs slot 27 with flag 0; any other gives 0.
StatusCode vdb7_ensure_schema(VdbTable* t);

// Copies length bytes of source to destination when copy is set; otherwise
// changes nothing.
void record_image_copy(VdbTable* t, uint8_t* destination, const uint8_t* source, int32_t length, int32_t fill,
                       int32_t copy);

// The type-7 row-id limits of a handle: the header's high-water page (0 while
// the handle has no header) and the slots per page. Registered with the
// type-7 codec at start-up.
Vdb7RowIdLimits vdb7_rowid_limits(const VdbTable* t);

// ---- Counted file I/O --------------------------------------------------------------
// Read and write length bytes at position of the table's file. 0 when all
// bytes were transferred, else kVdbStatusReadShort / kVdbStatusWriteShort
// (the buffer as the channel left it). Both add to TableIoTotals before the
// transfer, to the process's table-file statistics and the data group of the
// table's metrics after it, then run vdb_metric_tick. A type-7 handle's reads
// are served from its file's mapping where it holds the bytes (vdb_map.h); an
// old-format handle's go through its channel, unless a name below says
// "mapped".
StatusCode vdb_file_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
// vdb_file_pread served from the file's mapping for an old-format handle too:
// for the reads of an index step (the record it delivers). The mapping holds
// the file as it was when it was made: of a file shortened since by someone
// else, the bytes past the new end that share a memory page with its last
// bytes read as zeros, where a read through the channel would come back
// short; so the reads that check a file's bytes against its size
// (verification, a build's runs, the schema area) take the channel.
StatusCode vdb_file_pread_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
StatusCode vdb_file_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);
// Writes go through the undo images of storage/core/vdb_undo.h: a write is
// narrowed to the bytes it changes, and one that spans 4 KB blocks of the
// file keeps an image of them while the header lock is held. This one
// writes bytes that nothing in the file names yet (pages no list or tree
// holds) in pieces of at most 64 KB, in order, without an image. While a
// batch holds the handle's writes (storage/core/vdb_batch.h), both go into
// its pages, and the reads above read them there.
StatusCode vdb_file_pwrite_fresh(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);
// vdb_file_pread without the copy where it can: *bytes points at the bytes
// in the file's mapping (storage/core/vdb_map.h: other processes' writes
// may change them under the caller; they hold until the handle's next read;
// vdb_map_intact tells afterwards whether they were the file's), or, where
// the mapping does not serve them, they are read into buffer and *bytes
// points at buffer. Counted as vdb_file_pread; its statuses.
StatusCode vdb_file_view(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** bytes);
// vdb_file_view for an old-format handle too, as vdb_file_pread_mapped reads
// (the batches a count of the records reads).
StatusCode vdb_file_view_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** bytes);
// vdb_file_pread into the n pieces of iov, filled one after another from
// position, through the channel (chan_preadv): counted as one read of their
// total length.
StatusCode vdb_file_preadv(VdbTable* t, uint64_t position, const struct iovec* iov, int n);
// Two pieces of the file (the second not before the first), counted as one
// read of their total length: from the file's mapping at once where it holds
// both (the bytes between them are not copied), else as vdb_file_pread
// reads each. kVdbStatusReadShort when a piece did not come whole.
StatusCode vdb_file_pread_pair(VdbTable* t, uint64_t first_position, void* first, uint32_t first_length,
                               uint64_t second_position, void* second, uint32_t second_length);
// vdb_file_pread_pair without the copies, where the file's mapping as it
// stands holds both pieces of a type-7 file (no batch open): true with
// *first and *second pointing at them there (as vdb_file_view's bytes: the
// caller takes vdb_map_mark before reading them and asks vdb_map_intact
// after), counted as vdb_file_pread_pair counts its read. False, nothing
// counted, elsewhere.
bool vdb_file_view_pair(VdbTable* t, uint64_t first_position, uint32_t first_length, uint64_t second_position,
                        uint32_t second_length, const uint8_t** first, const uint8_t** second);
// vdb_file_pread through the channel even where the file's mapping would
// serve the bytes: for long sequential reads into a buffer the caller reuses,
// where the system's copy costs less than a first touch of every page of the
// mapping. Counted as vdb_file_pread; its statuses.
StatusCode vdb_file_pread_direct(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
// The same into the index group of the metrics, without the tick (old-format
// index blocks); _mapped as vdb_file_pread_mapped (the blocks of an index
// search or step).
StatusCode vdb_block_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
StatusCode vdb_block_pread_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
// vdb_block_pread_mapped without the copy where the file's mapping serves
// the block, as vdb_file_view_mapped is vdb_file_pread_mapped's (the blocks
// an index search reads where they lie).
StatusCode vdb_block_view_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** bytes);
// Counts views blocks of length bytes that a search viewed where a run of
// the mapping held them (vdb_map_run), as vdb_block_view_mapped counts each.
void vdb_block_views_counted(VdbTable* t, uint32_t views, uint32_t length);
StatusCode vdb_block_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);
// Header I/O: counts `counted` bytes in TableIoTotals whatever the length
// transferred (old formats count 1024, type 7 the true length), then the
// process statistics step.
StatusCode vdb_header_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length, uint32_t counted);
StatusCode vdb_header_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length, uint32_t counted);

// Flushes what the table's file holds to the disk (its bytes and size), so
// that they survive a power loss: 0, or kVdbStatusWriteShort when the system
// refuses the flush or the handle has no plain file open.
StatusCode vdb_table_flush(VdbTable* t);

// Channel calls followed by the process statistics step; they return the
// channel's result unchanged and count nothing in TableIoTotals.
long vdb_chan_pread_counted(Channel* ch, uint64_t position, void* buffer, size_t length);
// vdb_chan_pread_counted of t's channel, served from the handle's mapping
// where it holds the bytes as vdb_file_pread_mapped is (the header an
// old-format slot reads, the record an index step checks): the same result
// (the bytes read, or -1).
long vdb_table_pread_counted(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
long vdb_chan_pwrite_counted(Channel* ch, uint64_t position, const void* buffer, size_t length);
long vdb_file_read_counted(Channel* ch, void* buffer, size_t length);
long vdb_file_write_counted(Channel* ch, const void* buffer, size_t length);

// The process's totals (read and reset by the SQL engine).
TableIoTotals& vdb_io_totals();

// Replaces the handle's message text by the formatted text, cut to 255
// characters; a null format only clears it. Returns the stored length (0
// when nothing is stored, also when no memory can be had for the copy).
int vdb_table_set_message(VdbTable* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The handle's buffer of at least n bytes for one row read in passing (the
// check of an index entry against the row it names), kept from one use to
// the next; null without memory.
uint8_t* vdb_table_row_scratch(VdbTable* t, uint32_t n);
// Frees that buffer.
void vdb_table_row_scratch_free(VdbTable* t);
// The process's table-file statistics: bytes and counts of every transfer of
// more than 0 bytes on a table channel that has a ChannelPerf.
struct TableFileStats {
  uint64_t read_bytes, read_count;
  uint64_t write_bytes, write_count;
};
TableFileStats& vdb_file_stats();

// ---- Metrics ----------------------------------------------------------------------------
// Metric numbers the engine uses.
inline constexpr int kMetricTableOpenClose = 9;
inline constexpr int kMetricTableIo = 11;
inline constexpr int kMetricTotalIo = 23;
inline constexpr int kMetricDupIndexIo = 47;

// Where the metrics learn their switches and settings and where they go. The
// default tests the process-status segment's metric masks (every metric off
// while the process is not attached), answers logperiod and iotimerfreq from
// the process's performance settings (perf_settings: 0, no periodic tick,
// while the message-queue configuration has no [perfmetric] queue) and
// connection handle 0 until the database environment registers a source of
// its own; it sends through msgq_log.
struct VdbMetricSource {
  // Metric n (1-based) is on: the process-status segment is attached and bit
  // n - 1 is set in the global or the partition's metric mask.
  int (*metric_on)(int metric);
  // The performance settings (loaded on first use by the source).
  uint64_t (*logperiod)();
  uint32_t (*iotimerfreq)();
  // The connection handle number of a database environment (0 for null).
  int32_t (*chandle)(const void* environment);
  // Sends one metric event: its name and the item texts in order.
  void (*send)(const char* name, const char* const* items, int count);
};
// The default metric test: the process-status segment is attached and bit
// n - 1 is set in its global mask or in this process's entry's mask (entries
// of 192 bytes or more); 0 otherwise.
int vdb_metric_on_pstat(int metric);
// The current source's metric test.
int vdb_metric_on(int metric);
// Replaces the source; null restores the default. Returns the previous one.
const VdbMetricSource* vdb_set_metric_source(const VdbMetricSource* source);

// Called once the file's channel is open; whether the open metric is due.
// Attaches a ChannelPerf (path, handle number, timing = metric 11 on) and a
// TableMetrics when any of metrics 9, 11, 47 is on, or (start 0) 23 is.
bool vdb_metrics_attach(VdbTable* t, uint64_t start);
// "vorn.vdb.open" when the channel's ChannelPerf has a path.
void vdb_metric_open(VdbTable* t, uint64_t start);
// "vorn.vdb.io" when timing is on, reads happened since the last report,
// the ChannelPerf has a path, the table has metrics and metric 11 is on.
void vdb_metric_io(VdbTable* t);
// "vorn.vdb.close" when metrics, path and metric 9; then the performance log
// tick.
void vdb_metric_close(VdbTable* t);
// After every data read or write: the periodic I/O report and the log tick.
void vdb_metric_tick(VdbTable* t);
// "vorn.vdb.dupidxio" for a key change of an old-format index that read
// `blocks` index blocks (`bytes` bytes): the table, handle and connection
// items as for the open metric, the key in hexadecimal, add (1 insertion, 0
// deletion), the records in use and the record length. Sent only when the
// channel's ChannelPerf has a path.
void vdb_metric_dupidx(VdbTable* t, const uint8_t* key, uint32_t key_length, int add, uint32_t records,
                       uint32_t record_length, uint64_t blocks, int64_t bytes);
// Frees the table's metrics record (the ChannelPerf goes with the channel).
void vdb_metrics_free(VdbTable* t);

}  // namespace vorn
