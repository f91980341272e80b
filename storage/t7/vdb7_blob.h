// BLOB storage of type-7 tables: values of CLOB, CBLOB and BLOB columns live
// outside the record, in slot pages of three size classes (values of at most
// 2048 bytes) or in chains of pages of their own; the record holds a BlobId.
// Page layouts: storage/t7/vdb7_blob_layout.h.
//
// What stays true:
// - A slot page is on its class's list (header bytes 2404 + 4 x class) while
//   it has a free slot or room above its high-water mark, and off it (byte 1
//   0xFF) while full. Its free slots below the mark form one chain; the slot
//   just below the mark is always in use.
// - A page whose last slot is freed goes back to the file: off the end when
//   it is the last page, else onto the free-page chain.
// - A slot page leaves its class list before it is written full or given
//   back: its follower's back-link first, then the forward link into the
//   follower (the class head with the header written at once), so that a
//   process stopped in between leaves a list the next writer takes; a
//   back-link is believed only when the page it names links forward to its
//   page; a full page found at a class head is taken off by the next
//   writer of the class.
// - Every page number, slot index, class and length read from the file is
//   checked before it positions anything; a chain is followed only while its
//   sequence numbers count up from 1 and each page names the one before it,
//   so damaged pages give a status, never a loop or a read outside a page.
// - Every chained page the writer makes carries a check value of its header
//   and its share of the value (CRC-32C, vdb7_blob_layout.h). A chain counts
//   as whole (blob_chain_check: verification, the page-chain pass) only
//   when each page's bytes fit its check value; a page that carries none
//   (written by another writer of the format) is taken on its structure.
//   The readers do not compute it: a page written in part by a power loss
//   is for verification to find and the pass to drop.
// - Every operation works on an open type-7 handle whose header buffer is
//   current (under the header lock, or in mode 'X'); none takes a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"
#include "storage/t7/vdb7_blob_layout.h"

namespace vorn {

struct ColumnDesc;
struct VdbTable;

// ---- Statuses ----------------------------------------------------------------------
inline constexpr StatusCode kBlobStatusWriteMemoryA = 0x400F0084;   // write: first page buffer
inline constexpr StatusCode kBlobStatusWriteMemoryB = 0x400F0085;   // write: second page buffer
inline constexpr StatusCode kBlobStatusDeleteMemory = 0x400F0086;   // delete: page buffer
inline constexpr StatusCode kBlobStatusFreeMemory = 0x400F00B4;     // slot free: work buffer
inline constexpr StatusCode kBlobStatusReadMemory = 0x400F00C7;     // read: page buffer
inline constexpr StatusCode kBlobStatusColumnMemory = 0x400F00AF;   // no memory for the BLOB column list
inline constexpr StatusCode kBlobStatusReleaseMemory = status_make(0x0F, 0x50, 1);  // no memory to keep a value let go
inline constexpr StatusCode kBlobStatusChainWrite = 0x000B003D;     // a chained page not written
inline constexpr StatusCode kBlobStatusChainLink = 0x000B003E;      // a chained page does not name the one before
inline constexpr StatusCode kBlobStatusDeleteLink = 0x000B003F;     // delete: the same
inline constexpr StatusCode kBlobStatusSlotRead = 0x000B0045;       // the class list head not read
inline constexpr StatusCode kBlobStatusPageKind = 0x000B0046;       // not a BLOB page of the kind or class expected
inline constexpr StatusCode kBlobStatusSlotWrite = 0x000B0047;      // the slot page not written
inline constexpr StatusCode kBlobStatusNextRead = 0x000B0048;       // full page: its next page not read
inline constexpr StatusCode kBlobStatusNextWrite = 0x000B0049;      // full page: its next page not written
inline constexpr StatusCode kBlobStatusChainEnd = 0x000B004B;       // the chain ends before the value does
inline constexpr StatusCode kBlobStatusSlotDamaged = 0x000B004C;    // slot index, length or use out of range
inline constexpr StatusCode kBlobStatusChainBroken = status_make(0x0B, 0x50, 0);  // its pages miss part of the value
inline constexpr StatusCode kBlobStatusBeyondFile = 0x00140021;     // the reference lies beyond the file
inline constexpr StatusCode kBlobStatusFreeNotMarked = 0x002E0022;  // a free slot not marked free
inline constexpr StatusCode kBlobStatusShortBuffer = 0x401C0029;    // read_into: buffer too small
inline constexpr StatusCode kBlobStatusColumnMissing = 0x00360031;  // no column at a BLOB position
// Relinking a slot page on a free (module 52, "I/O error").
inline constexpr StatusCode kBlobStatusRelinkRead = 0x00340086;       // old list head not read
inline constexpr StatusCode kBlobStatusRelinkWrite = 0x00340087;      // old list head not written
inline constexpr StatusCode kBlobStatusRelinkReadTop = 0x00340088;    // the same, freeing the top slot
inline constexpr StatusCode kBlobStatusRelinkWriteTop = 0x0034008B;   // the same, freeing the top slot
inline constexpr StatusCode kBlobStatusSlotPageWrite = 0x0034008A;    // the slot page not written
inline constexpr StatusCode kBlobStatusUnlinkPrevRead = 0x0034008C;   // release: previous page not read
inline constexpr StatusCode kBlobStatusUnlinkNextRead = 0x0034008D;   // release: next page not read
inline constexpr StatusCode kBlobStatusUnlinkNextWrite = 0x0034008E;  // release: next page not written
inline constexpr StatusCode kBlobStatusUnlinkPrevWrite = 0x0034008F;  // release: previous page not written

// ---- The reference ------------------------------------------------------------------
struct BlobId {
  uint32_t page = 0;  // slot page, or the first page of a chain; 0 = no value
  uint16_t slot = 0;  // slot index (0 for a chain)
  friend bool operator==(const BlobId&, const BlobId&) = default;
};
// 1 when the reference holds no value (all six bytes 0).
int blob_id_is_null(BlobId id);
// The 6-byte stored form and back.
void blob_id_put(uint8_t* bytes, BlobId id);
BlobId blob_id_get(const uint8_t* bytes);

// ---- BLOB column records ----------------------------------------------------------------
// One per BLOB column of an open type-7 table, in ascending record-offset
// order. The handle's list (blob_columns) is one heap block of
// blob_column_count records linked in order, freed with the handle's
// buffers.
struct BlobColumn {
  BlobColumn* next;
  const uint8_t* value;  // filled by the caller before a write
  int32_t value_length;
  int32_t column_number;  // 1-based position in the table's ColumnDesc array
  int32_t ordinal;        // 0 for the first BLOB column
  uint32_t clob;          // 1 for type code 14
  int16_t record_offset;  // the column's 0-based offset in the record
  uint8_t field_length;   // low 8 bits of the column's length (6, or 8 under VORN_BLOBSYM)
};

// Fills *out for column c of t (every other field 0). The ordinal is
// *counter, which then grows by 1; without a counter the handle's own
// blob_counter serves.
void blob_column_info(VdbTable* t, const ColumnDesc* c, BlobColumn* out, int32_t* counter);
// Builds the handle's BLOB column list from `count` record offsets (strictly
// increasing, as the header's BLOB column list holds them): each names the
// column at that offset, searched onward from the column found before.
// kBlobStatusColumnMissing when one names no column, kBlobStatusColumnMemory
// when the list cannot be allocated; on failure the handle has no list. This
// is the type-7 open's BLOB column step.
StatusCode blob_columns_build(VdbTable* t, const uint16_t* positions, uint32_t count);
// The list's first record (null when the handle has none).
BlobColumn* blob_columns_first(const VdbTable* t);

// ---- Sizes ---------------------------------------------------------------------------------
// Fills blob_slots_per_page for the handle's page size: (page size - 23) /
// slot size per class. Called when a type-7 table is opened or created.
void blob_slots_init(VdbTable* t);
// The class of a value of `length` bytes; 2 above 2048 as well.
uint32_t blob_class_of_length(uint32_t length);

// ---- Operations -------------------------------------------------------------------------------
// Stores the column's value (col->value, col->value_length bytes) for the
// record owner and sets *out. At most 2048 bytes go to a slot (the short
// header is written), longer values to a chain (the header is left to the
// caller's operation). Statuses: the memory statuses, the allocation's,
// kBlobStatusSlotRead, kBlobStatusPageKind, kBlobStatusFreeNotMarked,
// kBlobStatusSlotDamaged, kBlobStatusNextRead/Write, kBlobStatusSlotWrite,
// kBlobStatusChainWrite, the header write's. A chain that fails part-way
// gives the pages it took back to the free-page chain; *out is then not
// set.
StatusCode blob_write(VdbTable* t, RowId owner, const BlobColumn* col, BlobId* out);

// Hands the value to fn in pieces, in order, straight from the page buffer;
// fn returns non-zero to go on, 0 to stop (a slot value is one piece, whatever
// fn answers). *total (may be null) gets the value's length. A null reference
// is length 0 and no call. Statuses: kBlobStatusReadMemory,
// kBlobStatusBeyondFile, the page read's, kBlobStatusPageKind,
// kBlobStatusSlotDamaged, kBlobStatusChainEnd, kBlobStatusChainLink.
using BlobReadFn = int (*)(const uint8_t* bytes, uint32_t count, void* user);
StatusCode blob_read_cb(VdbTable* t, BlobId id, BlobReadFn fn, void* user, uint32_t* total);

// Reads a chained value whole into buffer (capacity bytes), with page as
// the page buffer; *length gets its length. kBlobStatusShortBuffer when the
// value is longer than capacity, kBlobStatusChainLink for a broken link; the
// end of the chain ends the value.
StatusCode blob_read_into(VdbTable* t, BlobId id, uint8_t* page, uint8_t* buffer, uint32_t capacity, uint32_t* length);

// Frees the value's slot (blob_slot_free) or its whole chain; a null
// reference does nothing. Freed chain pages go to the free-page chain; the
// header is left to the caller's operation. Statuses: kBlobStatusDeleteMemory,
// the readers' statuses, kBlobStatusDeleteLink, the page free's.
StatusCode blob_delete(VdbTable* t, BlobId id);

// Frees slot `slot` of slot page `page`, whose bytes `buffer` holds (page
// size). Relinks the page into its class list when it was full, lowers the
// high-water mark when the top slot goes, and gives the page back when its
// last slot goes; writes the page and the short header. Statuses: those
// named kBlobStatusRelink* / kBlobStatusUnlink*, kBlobStatusSlotPageWrite,
// kBlobStatusSlotDamaged (slot not in use), kBlobStatusFreeMemory, the
// header write's.
StatusCode blob_slot_free(VdbTable* t, uint8_t* buffer, uint32_t slot, uint32_t page);

// ---- Values a change let go ----------------------------------------------------------
// The engine does not flush a change to the disk, and the operating system
// writes a table's pages out in an order of its own: after a power loss the
// disk may hold a row as it was before a change together with pages the
// change, or a later one, wrote afterwards. A value freed by the change that
// dropped the row's reference, and its pages or slot taken again by a later
// change, would leave such a row naming another value's bytes. So a change
// that drops a reference (a replaced value, a deleted row's value) does not
// free the value: it hands it to blob_release, and the handle frees the
// values it holds only after one flush of the file (vdb_table_flush) has put
// every change that let them go on the disk. Until then a value keeps its
// pages and slot, and the row as the disk last held it still reads it whole.
// The frees reach the disk too (a second flush) before the handle lets go of
// the header lock: a later change that takes a freed place again may reach
// the disk with its row but without its value, and the place then reads
// free, never as the freed value under an owner a new row took over.
// A process stopped before its flush leaves the values it held as space no
// row names, which verification reports and the page-chain pass reclaims.
//
// Cost: the changes themselves make no more calls and writes than before;
// each flush (every kBlobReleaseBatch values, and at close, verification and
// rebuild of the handle) is one fdatasync of the file, the frees each change
// made before, one header write and a second fdatasync.
inline constexpr uint32_t kBlobReleaseBatch = 64;

// Keeps the value id, which row owner's column at record offset column
// named until the caller's change (its row written, its header written)
// dropped it. A null id is ignored. When the handle then holds
// kBlobReleaseBatch values, they are freed at once (blob_release_flush).
// REQUIRES: the header lock (or mode 'X') and a current header, as for every
// BLOB operation. Returns the flush's status, or 0; the value is kept in
// every case (kBlobStatusReleaseMemory: no memory to keep it, and it stays
// behind as space no row names).
StatusCode blob_release(VdbTable* t, BlobId id, RowId owner, uint16_t column);
// Frees the values the handle holds: one flush of the file first (with the
// pages a batch holds written out before it, storage/core/vdb_batch.h),
// then each value that still names its row and column, and that the row
// does not name again, is deleted (blob_delete), the short header is
// written and the file flushed again (the batch's pages written out first
// again). A row marked deleted, or on a page the file no longer uses,
// names no value.
// A value that no longer names its row (the page-chain pass freed it, and
// the page went to another value) is passed over. With nothing held, 0 and
// no call. Statuses: the flush's (the values stay held for the next flush),
// else the first failure of a delete or of the header write (the values are
// let go all the same). REQUIRES: as blob_release.
StatusCode blob_release_flush(VdbTable* t);
// Whether the handle holds values not yet freed.
bool blob_release_pending(const VdbTable* t);
// The values the handle holds, in the order they were let go.
std::vector<BlobId> blob_release_held(const VdbTable* t);
// Forgets the values held without freeing them (the handle's buffers are
// released, or the table was emptied).
void blob_release_forget(VdbTable* t);

// The owner of the value: row id, column record offset and (slot values) the
// slot's address inside page; each output may be null. page is a page
// buffer of the table's page size. Statuses: kBlobStatusBeyondFile and the
// readers'.
StatusCode blob_owner(VdbTable* t, BlobId id, uint8_t* page, RowId* owner, int32_t* column_offset,
                      uint8_t** slot_address);

// Checks the chained value whose first page, number `page`, `first` holds
// (page size bytes) as the readers and the BLOB code rely on it: every page
// of kind 8 with the first page's total length, owner and column record
// offset, its zero bytes zero, numbered 1, 2, ... in its sequence field and
// linked back to the page before it (the first to none), as many pages as
// the length fills (a chain holds only values too long for a slot), each a
// page in use of the file, the last linking on to none, and each whole: its
// check value (blob_chain_check_value) fits the bytes it covers, or the page
// carries none (a page written without one, bytes 13-20 zero: taken on the
// rest). visit(page, user) is called for each page in order; false from it
// ends the check as broken (a page met before). buffer (page size, not
// first) is read into. Returns 0 when the value is whole,
// kBlobStatusChainBroken otherwise (also for a page that cannot be read).
StatusCode blob_chain_check(VdbTable* t, uint32_t page, const uint8_t* first, uint8_t* buffer,
                            bool (*visit)(uint32_t page, void* user), void* user);

// The check value of chained page `page` (page size bytes) as its header
// and value bytes stand: CRC-32C of bytes 0-12 and of bytes 21 to the end of
// its share of the value (storage/t7/vdb7_blob_layout.h). The chain writer
// stores it in every page it writes, with the check mark.
uint32_t blob_chain_check_value(const VdbTable* t, const uint8_t* page);

// Whether the reference names a value that reads whole: a slot in use of a
// slot page, or a chain that blob_chain_check accepts. page and buffer are
// two page buffers of the table's page size.
bool blob_reads_whole(VdbTable* t, BlobId id, uint8_t* page, uint8_t* buffer);

// Reads page `page` into buffer and accepts a slot page (kind 11) or a
// chained page (kind 8) whose sequence number is `sequence`: 0, the read's
// status, or kBlobStatusPageKind.
StatusCode blob_page_read_checked(VdbTable* t, uint32_t page, uint8_t* buffer, uint32_t sequence);

}  // namespace vorn
