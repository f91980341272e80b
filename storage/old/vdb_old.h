// Old-format table files (versions '2' to '6') on an open handle: the header
// block and its I/O, the open-time parse with the partition bookkeeping, the
// extent tables, block and record positions, record access, growth and
// trimming, and the old-format entries of the operation table that these
// provide (slots 0, 1, 8, 12, 16, 17, 22, 31, 36; slot 21 is in vdb_lock.h).
//
// What stays true:
// - The handle's `old_header` buffer (header length + 16 bytes) is the
//   header as last read or written; `old_fields` is its decoded record,
//   refreshed whenever the buffer is read. Other code changes header fields in
//   the buffer at the layout's offsets and writes it with
//   vdb_old_write_header.
// - The buffer keeps the header block's bytes as read; changes are made in
//   it at the layout's offsets, so a header written back keeps every byte a
//   change does not name (the bytes the layout leaves unnamed included).
// - A header is written only after it decodes: every validated field is in
//   range. A header read from the file is decoded before it replaces the
//   buffer, so a damaged block never reaches the buffer and is never written
//   back.
// - `extents` (heap, one VdbOldExtentSet) always describes the file as the
//   buffer describes it; when a reload fails its counts are 0, so that every
//   block and record number gives the corruption status instead of a stale
//   position.
// - Growth makes the file long enough before any header or extent table that
//   claims the new space is written; a failure before that leaves the file's
//   bytes as they were (the file is cut back to its old length).
//
// Not thread-safe: one thread uses a handle at a time.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- Statuses ------------------------------------------------------------------
inline constexpr StatusCode kOldStatusHeaderIo = 0x001100CA;          // header read failed
inline constexpr StatusCode kOldStatusHeaderUnreadable = 0x00090007;  // slot 16: header unreadable
inline constexpr StatusCode kOldStatusHeaderWrite = 0x00110000;       // header write short
inline constexpr StatusCode kOldStatusNotOpen = 0x00120009;           // no channel
inline constexpr StatusCode kOldStatusReadRange = 0x00010015;         // record 0 or above the limit
inline constexpr StatusCode kOldStatusWriteRange = 0x0001001F;        // record 0 or above the capacity
inline constexpr StatusCode kOldStatusNoRecord = 0x401C0001;          // write: no record bytes
inline constexpr StatusCode kOldStatusNoBuffer = 0x401C0007;          // read: no buffer
inline constexpr StatusCode kOldStatusOwnerPresent = 0x00190001;      // an exclusive owner has the file
inline constexpr StatusCode kOldStatusOthersOpen = 0x00190005;        // exclusive open refused
inline constexpr StatusCode kOldStatusNoMemRowId = 0x400F000E;
inline constexpr StatusCode kOldStatusNoMemExtents = 0x400F0011;
inline constexpr StatusCode kOldStatusNoMemKeyBuffer = 0x400F0012;
inline constexpr StatusCode kOldStatusNoMemHeader = 0x400F0020;
// Growth.
inline constexpr StatusCode kOldStatusBelowCapacity = 0x00060004;     // fewer rows than the capacity
inline constexpr StatusCode kOldStatusDataExtentsFull = 0x00060005;   // a 21st data extent
inline constexpr StatusCode kOldStatusNotLarge = 0x00060006;          // extents of a file below version 6
inline constexpr StatusCode kOldStatusIndexExtentsFull = 0x0005000D;  // a 21st index extent
inline constexpr StatusCode kOldStatusIndexAreaTooLarge = 0x000B005F;
inline constexpr StatusCode kOldStatusMoveReadForward = 0x00110025;
inline constexpr StatusCode kOldStatusMoveWriteForward = 0x00110027;
inline constexpr StatusCode kOldStatusMoveReadBackward = 0x00110029;
inline constexpr StatusCode kOldStatusMoveWriteBackward = 0x0011002B;
inline constexpr StatusCode kOldStatusFileWrite = 0x0011007B;    // zero-fill or cut of the file failed
inline constexpr StatusCode kOldStatusTrimInUse = 0x00120038;    // trim below the records in use
inline constexpr StatusCode kOldStatusBadRows = 0x0012000E;      // a row count the file cannot hold
inline constexpr StatusCode kOldStatusBadGrowMode = kVdbStatusBadGrowMode;
inline constexpr StatusCode kOldStatusAutoPercent = 0x0012006E;  // percentage above 155
inline constexpr StatusCode kOldStatusAutoMode = 0x0012006B;     // mode outside 0 to 7

// Grow modes of slot 12 as the old formats take them.
inline constexpr int32_t kOldGrowInPlace = kVdbGrowInPlace;  // grow; a one-extent file moves its data area
inline constexpr int32_t kOldGrowExtents = kVdbGrowExtents;  // grow; version 6 adds or widens extents
inline constexpr int32_t kOldGrowTrim = kVdbGrowTrim;        // cut a one-extent version-6 file to a row count

// ---- Header block ----------------------------------------------------------------
// Reads header length + 16 bytes at offset 0 and counts one read of 1024
// bytes. With header_only (the open, before the version is known) the bytes
// are taken into `old_header` as read and nothing else is done. Otherwise the
// block must decode, and keep the version the handle was opened with,
// before it replaces the buffer; then the extents are brought up to date
// (loaded when absent; for version 6 reloaded when the header's extent
// counts, index-block count or record capacity no longer match them;
// versions 2 to 5 recomputed). Returns 0; kOldStatusHeaderIo for a failed
// read, kOldStatusShort for a short one; the decode statuses of
// vdb_old_header_decode; the extent statuses. Requires `old_header`. A full
// read made while no process took the header lock settles the copy
// (vdb_header_settle).
StatusCode vdb_old_read_header(VdbTable* t, bool header_only = false);
// Whether the handle's parsed header is settled as the file's header stands
// now (vdb_header_copy_settled).
bool vdb_old_header_settled(VdbTable* t);
// The header of a read by key or a positioning: slot 16 without the lock,
// unless the handle's copy is settled (read again for nothing then).
StatusCode vdb_old_reload_header(VdbTable* t);

// Writes the buffer's header block at offset 0 (header length bytes, as the
// buffer holds them) and counts one write of 1024 bytes. Returns 0, kOldStatusHeaderWrite when the write came
// back short, or the decode status when the buffer does not hold a valid
// header (nothing is written then).
StatusCode vdb_old_write_header(VdbTable* t);

// The same for a buffer unchanged since the handle last read or wrote the
// header (its decoded fields are the handle's already): written without
// decoding it again.
StatusCode vdb_old_write_header_unchanged(VdbTable* t);

// Notes a header written whole by a holder of the header lock (its bytes,
// the handle's header length of them) for the row count's state, as a
// write of the header does: a batch's write-out, which wrote it last.
void vdb_old_count_written_header(VdbTable* t, const uint8_t* header);

// The header block and, for version 6, both extent tables right behind it
// in one write at offset 0 (the rest of the table area is not written);
// counted as one header write. Growth uses it so that counts and tables
// change together.
StatusCode vdb_old_write_header_extents(VdbTable* t);

// The old-format part of the open. The caller has read the header block with
// header_only, set `mode` and `partition`, and holds the header lock for the
// writing modes. Sets the handle's geometry from the version, loads the
// extents, sizes `rowid_bytes`, and (except for mode 'R', scratch tables and
// the in-memory flat header of state 0x10) does the partition bookkeeping:
// this partition's bit in the bitmap and the opener count, the exclusive
// owner for 'X' and 'U', and writes bitmap and header back. On success
// `state` is open (or stays 0x10) and the header lock is released. Returns 0,
// the decode and extent statuses (nothing written), kOldStatusOwnerPresent or
// kOldStatusOthersOpen with `blocking_pid` naming the process in the way, or
// a write failure. On failure the caller drops the header lock.
StatusCode vdb_old_parse_header(VdbTable* t);

// The write-back of a close: modes 'W' and 'X' take the header lock, re-read
// the header, clear this partition's bit and opener count ('X' also the
// owner), write bitmap and header and release the lock. Other modes write
// nothing. Returns the first failure.
StatusCode vdb_old_partition_leave(VdbTable* t);

// ---- Extents ---------------------------------------------------------------------
// Allocates `extents` when absent (kOldStatusNoMemExtents) and fills it.
StatusCode vdb_old_load_extents(VdbTable* t);
// Fills `extents` from the header buffer (versions 2-5) or from the file's
// extent tables (version 6). A compact version-6 table is one extent: the
// buffer's header byte 16 (17 for the data table) becomes 1, and the tables
// are rewritten in the 16-byte form unless the handle is read-only ('R',
// 'D'). Extents that vdb_old_extents_check refuses give kOldStatusExtentForm.
// On failure the extent counts are 0.
StatusCode vdb_old_fill_extents(VdbTable* t);
// Reads one version-6 extent table of count entries at *position; advances
// *position past it. kOldStatusExtentShort, kOldStatusExtentForm.
StatusCode vdb_old_read_extent_table(VdbTable* t, uint64_t* position, VdbOldExtent* out, uint32_t count, bool* compact);
// Writes count extents in the 16-byte form at position.
StatusCode vdb_old_write_extent_table(VdbTable* t, uint64_t position, const VdbOldExtent* extents, uint32_t count);
// Version 6: writes both tables in the 16-byte form from offset 1024 in one
// write (the index table, the data table right after it).
StatusCode vdb_old_rewrite_extents(VdbTable* t);

// ---- Positions, blocks and records ---------------------------------------------------
// The file offset of an index block / a record through the extents.
// kOldStatusBlockNoExtent / kOldStatusRecordNoExtent when none holds it (or
// the handle has no extents).
StatusCode vdb_old_block_position(const VdbTable* t, uint32_t block, uint64_t* offset);
StatusCode vdb_old_record_position(const VdbTable* t, RowId id, uint64_t* offset);
// Reads block_size bytes of the block into buffer (index-group accounting).
// Returns buffer, or null for a short read or a block in no extent.
uint8_t* vdb_old_read_block(VdbTable* t, uint32_t block, uint8_t* buffer);
// The same from the file's mapping where it holds the block
// (vdb_block_pread_mapped): the blocks an index search or step reads.
uint8_t* vdb_old_read_block_mapped(VdbTable* t, uint32_t block, uint8_t* buffer);
// Writes the block; the number of bytes written (block_size), or -1 for a
// short write or a block in no extent.
int64_t vdb_old_write_block(VdbTable* t, uint32_t block, const uint8_t* buffer);
// Makes record the handle's current record (and its row id bytes, where the
// handle keeps them).
void vdb_old_set_current(VdbTable* t, uint32_t record);
// Reads length bytes of the record into buffer (data-group accounting, metric
// tick) and makes it the current record. kOldStatusNoBuffer for a null buffer
// or length 0; kVdbStatusReadShort; kOldStatusRecordNoExtent.
StatusCode vdb_old_read_at_rowid(VdbTable* t, RowId id, uint8_t* buffer, int32_t length);
// The same from the file's mapping where it holds the record
// (vdb_file_pread_mapped): the read of slot 1.
StatusCode vdb_old_read_at_rowid_mapped(VdbTable* t, RowId id, uint8_t* buffer, int32_t length);
// Reads records first .. first + count - 1, whole, into buffer (count x
// record length bytes), one read per extent they cross; the last becomes the
// current record. kOldStatusRecordNoExtent, kVdbStatusReadShort.
StatusCode vdb_old_read_records(VdbTable* t, uint32_t first, uint32_t count, uint8_t* buffer);
// Sizes `key_buffer` to the longest key end of the header's indexes (at
// most the record length, at least row-id width + 1). kOldStatusNoMemKeyBuffer.
StatusCode vdb_old_size_key_buffer(VdbTable* t);

// ---- Partition bookkeeping -----------------------------------------------------------
// The 160-byte bitmap from the header buffer (versions 2-5) or the file
// (version 6): 0, or -1 when it cannot be read.
int vdb_old_read_partitions(VdbTable* t, uint8_t* bitmap);
// Stores the bitmap in the header buffer (versions 2-5; written with the
// header) or writes it to the file (version 6).
StatusCode vdb_old_write_partitions(VdbTable* t, const uint8_t* bitmap);
// Sets (on) or clears this handle's partition bit in a bitmap copy and counts
// the handle in (out of) the header's opener count once. Partitions above
// 1280 have no bit but are still counted.
void vdb_old_set_partition(VdbTable* t, bool on, uint8_t* bitmap);
// Owner bytes 2 and 13 = partition; the bitmap is zeroed (buffer or file).
StatusCode vdb_old_set_owner(VdbTable* t, uint32_t partition);
// Zeroes the bitmap (buffer or file).
StatusCode vdb_old_clear_partitions(VdbTable* t);
uint32_t vdb_old_owner_partition(const VdbTable* t);
// The header's opener count; -1 without a header buffer.
int32_t vdb_old_opener_count(const VdbTable* t);
// 1 when the opener count is 0: the owner becomes `partition` and its bit is
// set in bitmap. Else 0 with `blocking_pid` from the first bit set.
int vdb_old_claim_exclusive(VdbTable* t, uint8_t* bitmap);
// Whether the process-status segment is attached and holds partition; when
// it does, *pid is the process id in that partition's entry (0 for a free
// entry). Otherwise *pid is 0.
bool vdb_old_partition_pid(uint32_t partition, int32_t* pid);

// ---- Operation-table slots -------------------------------------------------------------
// 0: header (with the lock when asked), then the index search through the
// key-search seam below; any failure releases the header lock.
StatusCode vdb_old_find_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, int32_t header_lock,
                            RowId* out);
// 1: the record (at most the record length) into buffer. The limit is the
// next record number - 1 with check set, else the capacity; record 0 or above
// it gives kOldStatusReadRange without touching the file.
StatusCode vdb_old_read_record(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t check, int32_t key_index,
                               const uint8_t* expected_key, int32_t expected_length);
// 8: writes min(record length, length) bytes at the record. kOldStatusNoRecord,
// kOldStatusWriteRange, kVdbStatusWriteShort, kOldStatusRecordNoExtent.
StatusCode vdb_old_write_record(VdbTable* t, RowId id, ByteSpan record);
// 16: allocates the header buffer when absent, takes the header lock when
// asked (that lock stays held on failure: slot 21 releases it), reads the
// header. kOldStatusNoMemHeader, kOldStatusNotOpen, the lock's status,
// kOldStatusMagic, kOldStatusHeaderUnreadable for any other read failure.
StatusCode vdb_old_load_header(VdbTable* t, int32_t header_lock, int32_t full);
// 17: slot 16 only when there is no header buffer.
StatusCode vdb_old_need_header(VdbTable* t, int32_t header_lock, int32_t full);
// 31: new_count < 0 reads the opener count; else replaces it (0 while this
// handle is registered becomes 1; 0 also clears the owner and the bitmap)
// under the header lock, *count receiving the old value.
StatusCode vdb_old_open_count(VdbTable* t, int32_t* count, int32_t new_count);
// 36: min(length, 160) bytes of the partition bitmap; the rest of the buffer
// zeroed.
StatusCode vdb_old_partition_map(VdbTable* t, uint8_t* buffer, int32_t length);
// 12: grows the file to hold rows records, or (mode 3, version 6 with one
// extent of each kind) cuts it to rows. Runs under the whole-file lock, which
// it takes and releases unless the handle holds it already; the caller must
// not hold the header lock. A file whose extents do not add up to the
// header's counters, or reach beyond the file's end, is refused with
// kOldStatusExtentForm before anything is written. The grow hooks run around
// it: vdb_notify_start before, vdb_notify_complete (mode, rows) after success.
StatusCode vdb_old_grow_rows(VdbTable* t, uint32_t rows, int32_t mode);
// Slot 12's twin: vdb_notify_start runs before it only when notify_start is
// not 0, and no completion hook runs; otherwise the same.
StatusCode vdb_old_grow_rows_ex(VdbTable* t, uint32_t rows, int32_t mode, int32_t notify_start);
// 22: header byte 6 = percentage / 5 | mode << 5, under the header lock.
StatusCode vdb_old_set_autoextend(VdbTable* t, int32_t percentage, int32_t mode);

// The index search of slot 0 (select the index, search the key with the
// dirty-read retry). The default is the index code's vdb_old_index_find;
// null restores it.
using VdbOldKeySearchFn = StatusCode (*)(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length,
                                         RowId* out);
void vdb_old_set_key_search(VdbOldKeySearchFn fn);

// ---- Growth helpers ------------------------------------------------------------------
// Version 6: grows by widening the last extent of a kind or adding one
// (at most 20 of each kind). Requires the header read under the whole-file
// lock. kOldStatusNotLarge, kOldStatusIndexExtentsFull,
// kOldStatusDataExtentsFull, kOldStatusIndexAreaTooLarge and
// kOldStatusBadRows (also for extents that would leave 32-bit numbers or the
// file's range), kOldStatusFileWrite, header and table write failures. Every
// failure leaves the file as it was (it is cut back to its old length) and
// the handle's header and extents as they were.
StatusCode vdb_old_extend_extents(VdbTable* t, uint32_t rows);
// A one-extent file: moves its data area behind an index area sized for
// rows, keeping the area between the index blocks and the data (the stored
// schema) with it.
StatusCode vdb_old_grow_in_place(VdbTable* t, uint32_t rows);
// The data of a version-6 file with more than two extents in all gathered
// into one extent behind one index extent (the rebuild of kind 3): the schema
// room and every record are copied behind everything the extents now claim,
// and only then do the header and both extent tables name the new places, in
// one write; the index extent from the control area takes in the old areas
// (its blocks are laid afresh by the rebuild that follows). A process stopped
// before that write leaves the file as its header describes it, and copies no
// extent names behind its end; one stopped after it leaves the new layout.
// The file grows by the records and the room; nothing is cut. Other files:
// 0, nothing done. Statuses: kOldStatusExtentForm (the file does not hold
// what its extents describe), kOldStatusIndexAreaTooLarge, kOldStatusFileWrite,
// the move statuses, the header write's; the handle's header and extents are
// as before on any failure before the header write.
StatusCode vdb_old_gather_data(VdbTable* t);
// A one-extent version-6 file cut down to rows (not below the records in
// use); no index block in use is cut. When the table has indexes they are
// rebuilt afterwards (slot 13, kind 1) and the rebuild's status is returned.
StatusCode vdb_old_trim(VdbTable* t, uint32_t rows);
// The handle's extents and the header buffer set to one index extent of
// index_blocks blocks and one data extent of rows slots, laid out from the
// version's control area. kOldStatusIndexAreaTooLarge when a version 2-5 data
// start does not fit its 2 bytes (nothing changed then).
StatusCode vdb_old_extents_reset(VdbTable* t, uint32_t index_blocks, uint32_t rows, uint8_t version);
// Index blocks needed for rows records at fill percent (0 reads as 50, above
// 100 as 100); stores each index's keys per leaf and per node in its
// descriptor in the header buffer.
uint64_t vdb_old_index_estimate(VdbTable* t, uint32_t rows, uint32_t fill);
// A file that hands out its index blocks through the free chain alone (next
// index block position 0, as versions below 4 are left by emptying and
// rebuilding): blocks capacity + 1 .. capacity + n written as free blocks and
// chained in front of the free-block chain (the header buffer's free head
// names the last), so that its area stays its blocks in use and its free
// chain. Any other file: nothing (its blocks beyond the next position are
// outside the chain). Returns 0 or the first failed block write
// (kVdbStatusWriteShort).
StatusCode vdb_old_index_area_grow(VdbTable* t, uint32_t capacity, uint32_t n);
// Positions the file at the end of the first index extent (base + (count +
// 1) x block size, where the stored schema begins): 1 with the channel's
// position and *position there; 0 when that place does not lie before the
// first data extent or the seek fails.
int vdb_old_position_data_end(VdbTable* t, uint64_t* position);
// The last record number of the data extent holding slot (the first extent
// when there are fewer than two); 0 when none holds it.
uint32_t vdb_old_extent_last_slot(const VdbTable* t, uint32_t slot);
// Copies each index descriptor's kind byte and key parts from the header:
// 1 + 4 x (key parts of the version) bytes per index, as many as fit size.
// Returns the bytes copied.
uint32_t vdb_old_index_descs_copy(const VdbTable* t, uint8_t* out, uint32_t size);

// ---- File regions --------------------------------------------------------------------
// Writes length zero bytes at position in pieces of 2048: 1, or 0 when a
// write fails.
int file_zero_fill(Channel* ch, uint64_t position, uint64_t length);
// Copies length bytes from `from` to `to` in pieces of at most 2048 bytes,
// overlap-safe (front to back when to < from, else back to front). 0 or the
// move statuses above.
StatusCode file_move_region(Channel* ch, uint64_t from, uint64_t to, uint64_t length);

}  // namespace vorn
