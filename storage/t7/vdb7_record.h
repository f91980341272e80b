// Record slots and record writes of type-7 tables: handing out and taking
// back record slots (RowIds) in data pages, the batch load (slot 9), the
// in-place rewrite (slot 8), the serial counter (slots 24 and 32), the stamp
// columns, and the insertion path that the record add builds on.
//
// What stays true (every page from 3 to the high-water page is accounted
// for once):
// - A data page (kind 4) is on exactly one of two header lists: the list of
//   pages with free slots (header bytes 42-45, full flag 0) or the list of
//   full pages (46-49, full flag 0xFF). A page is full when its high-water
//   mark equals the slots per page and it has no free-slot chain.
// - Below its mark, a page's deleted slots (byte 0 0xFF) form its free-slot
//   chain; the slot just below the mark is live. A page without live slots
//   leaves its list and goes back to the file (off the end when it is the
//   last page, else onto the free-page chain); header bytes 54-57 count the
//   data pages and bytes 8-11 the live rows.
// - Index keys and word-index entries change with the record they belong
//   to: a slot call that fails leaves the data page, the keys, the word-index
//   entries and the BLOBs as they were (pages split or merged on the way
//   stay as written).
// - Every slot call runs between the header load under the header lock
//   (slot 16) and the end of the update (slot 21), and writes the short
//   header before it ends.
// - A process stopped at any write leaves lists that the next writer takes
//   as they are: the forward links (a list head in the header, each page's
//   next link) decide what a list holds. A page leaving a list has its
//   follower's back-link written before the forward link that skips it; a
//   page leaving a head is out of the header on file before the page is
//   written; a page joining a list is on file as a member (flag and links,
//   its slots as on file) before any header names it. A page may thus be on
//   no list for a while (its rows stay readable by their RowIds; the
//   page-chain pass takes it back onto its list), and a back-link may name
//   a page that no longer links forward to it: a back-link is believed only
//   when the page it names links forward to its page, else the list is
//   walked from its head, and a page found on no list is left as it is.
// - A key that a unique index holds already refuses an insertion or an
//   update before anything is written.
// - An insertion writes its slot's page with the slot taken (off the free-
//   slot chain or below the mark) but still marked deleted, then its BLOB
//   values and index keys, then the page with the record, then the header:
//   no row is live without its unique keys, so a process stopped on the way
//   never lets the next writer add a key twice. Stopped after the keys, it
//   leaves keys naming a slot without a row: verification reports them and
//   the deleted slot off its chain; a deletion on the page leaves such a
//   slot where it is, so no later addition is handed it before the
//   page-chain pass lays the chain again and the index rebuild drops the
//   keys.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;

// ---- Statuses ------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusRecordShort = 0x401C0000;      // record buffer shorter than the record
inline constexpr StatusCode kV7StatusUpdateShort = 0x401C001A;      // update buffer shorter than the record
inline constexpr StatusCode kV7StatusBadRewrite = 0x401C001B;       // in-place write: bad record
inline constexpr StatusCode kV7StatusRecordDeleted = 0x002E0034;    // the record is deleted
inline constexpr StatusCode kV7StatusDeleteNotLocked = 0x000D0052;  // delete: not locked by this handle
inline constexpr StatusCode kV7StatusUpdateNotLocked = 0x000D0053;  // update: not locked by this handle
inline constexpr StatusCode kV7StatusRoomPage = 0x00160006;         // the list head is not a data page with room
inline constexpr StatusCode kV7StatusRoomSlot = 0x00160008;         // a slot is not as its page's header says
inline constexpr StatusCode kV7StatusReleaseRead = 0x00340018;      // release: the data page not read
inline constexpr StatusCode kV7StatusSerialRefused = 0x0012004F;    // next serial: a serial column is set
inline constexpr StatusCode kV7StatusSerialPosition = 0x00120050;   // serial column position out of range

// ---- Key and word-index maintenance ----------------------------------------------------
// How a change reaches the B+-tree indexes and the word indexes. An entry
// left null takes its default: the B+-tree maintenance of
// storage/t7/vdb7_tree_maint.h and the word-index row change of
// storage/words/vdb_wstree.h. A registration serves tests that fail a step on
// purpose.
struct Vdb7KeyParts {
  // Inserts the keys built from `image` (record length bytes) with id into
  // every index in use, in descriptor order; on failure *done is the number
  // of indexes already changed (their keys stay for the caller's undo).
  StatusCode (*insert_keys)(VdbTable* t, const uint8_t* image, RowId id, int32_t* done) = nullptr;
  // Deletes the keys of image and id from the first `count` indexes in use;
  // every index is tried, the first failure returned.
  StatusCode (*delete_keys)(VdbTable* t, const uint8_t* image, RowId id, int32_t count) = nullptr;
  // Changes the word-index entries of the record from old_image to
  // new_image (either may be null: an addition, a removal), in word indexes
  // 0 to 3; a failure leaves every word index as before.
  StatusCode (*word_change)(VdbTable* t, const uint8_t* new_image, const uint8_t* old_image, RowId id) = nullptr;
};
// Registers the parts (null restores the defaults); returns the previous
// registration.
const Vdb7KeyParts* vdb7_set_key_parts(const Vdb7KeyParts* parts);
// Descriptor slots 0 to 17 of the header with a key length.
int32_t vdb7_indexes_in_use(const VdbTable* t);

// ---- Record slots ------------------------------------------------------------------------
// Hands out up to *count (null: 1) consecutive slots of one data page: the
// head of the list with free slots (from its high-water mark, or its one
// free-chain head), else a new page. *first is the first RowId, *count the
// number handed out; the row count grows by it. The page, with the slots
// still to fill, is left in page_buffer_a (the caller fills and writes it);
// neighbour links are written at once, and so is a page's header when it
// joins a list (its slots as on file: a new page with none in use) and the
// header when the page leaves the head of the list with room; list heads
// are set in the header buffer; last_page names the page. When moving the
// page to the full list fails, the move is taken back (the lists as
// before); a new page that cannot be put on its list is given back. Statuses:
// kV7StatusRoomPage, kV7StatusRoomSlot, the allocation's, the buffer and
// link I/O's. REQUIRES: the header lock and a current header. With whole
// false (one slot: count null), a page with room is not read whole:
// page_buffer_a holds its 22-byte header and the slot handed out, the rest
// of the buffer is not the page's (a new page is there whole).
StatusCode vdb7_take_rowids(VdbTable* t, RowId* first, int32_t* count, bool whole = true);
// Takes back a live record's slot: marked deleted, chained or dropped below
// the mark, the page moved between the lists, given back when no live slot
// remains; the page written and the row count lowered by 1. Statuses:
// kV7StatusReleaseRead, kV7StatusRoomPage (not a data page),
// kV7StatusRoomSlot (the slot not live), the writes'. REQUIRES: as above.
StatusCode vdb7_release_rowid(VdbTable* t, RowId id);

// ---- Stamps --------------------------------------------------------------------------------
// Stores the current time (current_date_jdn / current_time_ms) in the
// record's stamp columns: Unix seconds (4 bytes) at the modification-time
// column and the 48-bit millisecond timestamp at the millisecond column,
// when the table has them and they lie inside the record.
void vdb7_apply_stamps(const VdbTable* t, uint8_t* record);

// ---- Slots ------------------------------------------------------------------------------------
// Slot 8: rewrites the live record at id in place, without its keys or
// word-index entries. The record must be record length bytes with byte 0
// 0 (else kV7StatusBadRewrite); a page outside the used pages gives
// kStatusRowIdBadPage. id becomes the handle's current row. With
// BLOB columns, under the header lock: the stored record is read
// (kV7StatusRecordDeleted), the stamps applied, each bound BLOB column
// written anew (its old value deleted after the record is written), a column
// bound to an empty value cleared, an unbound one keeping its stored
// reference; a failure deletes the new values again.
StatusCode vdb7_write_record(VdbTable* t, RowId id, ByteSpan record);
// Slot 9: appends the records of `records` (total_length bytes; at most
// total_length / record length of them, *count on input) to data pages:
// whole full pages first, the rest through vdb7_take_rowids. Records whose
// byte 0 is 0xFF are skipped. No index key, word-index entry, serial number
// or stamp is made: the indexes of a loaded table are built afterwards.
// BLOB columns are written only for a batch of one record, which a failed
// write (the header's included) undoes whole. *count gets the number
// written; the header is written and the update ended, on failure too (the
// records written before it stay).
StatusCode vdb7_write_batch(VdbTable* t, RowId ignored, int32_t* count, const uint8_t* records, int32_t total_length);
// Slot 9's appending for a caller that lays the records out as data pages
// itself, so that they are copied once on their way from another file:
// `images` holds `records` live records in slot order, slots_per_page to a
// page image from the first image's slot 0 on, images page size apart (as
// many as the records fill, the last perhaps in part). The whole pages go
// onto the full list from the images, their header bytes and the bytes after
// their slots written here; the records of a last page in part go into pages
// with room, as vdb7_write_batch puts its rest. The records are written as
// they are (byte 0 is not looked at; no key, word-index entry, serial number,
// stamp or BLOB value is made). *count gets the number written; the header is
// written and the update ended, on failure too (the records written before it
// stay). The images' bytes outside the records' slots are changed. Meant
// for a file that a process killed on the way discards whole (a
// conversion's new file): each run's page headers go down in the run's own
// write, so a kill inside it may leave a page whose header counts slots
// whose rows did not land.
StatusCode vdb7_write_page_images(VdbTable* t, uint8_t* images, uint32_t records, int32_t* count);
// Slot 24: stores counter and position (0, or 2 to record length - 3,
// 1-based; else kV7StatusSerialPosition) and writes the header.
StatusCode vdb7_set_serial(VdbTable* t, uint32_t counter, uint32_t position);
// Slot 32: without a serial column, hands out the counter and stores
// counter + 1; with one, kV7StatusSerialRefused.
StatusCode vdb7_next_serial(VdbTable* t, uint32_t* counter);

// Slot 11: loads the header under its lock, inserts the record
// (vdb7_insert_record), writes the header and ends the update. When that
// header write fails, the insertion is undone as a failed step of it would
// be and the header written once more (pages taken on the way already
// changed it on file); the header write's status is returned and *out is
// left alone.
StatusCode vdb7_add_record(VdbTable* t, ByteSpan record, int32_t lock, RowId* out);
// Slot 14: deletes the live record at id, which this handle must hold locked
// (kV7StatusDeleteNotLocked): its word-index entries, its keys, its slot
// and the header written, then its BLOBs; the record lock is released. The
// header is loaded under the lock when header_lock is set. A failure up to
// that header write takes back what was removed (the pages the slot's
// release wrote get their bytes back) and is returned with the header
// written again: a failure means the row, its keys and its entries are as
// they were. On success, unless keep_update is set, the update is ended; a
// failure ends it too. A BLOB that cannot be deleted once the header counts
// the row gone is left behind as unreferenced space and the deletion still
// succeeds. kV7StatusRecordDeleted for a slot already deleted.
StatusCode vdb7_delete_record(VdbTable* t, RowId id, int32_t header_lock, int32_t keep_update);
// Slot 15: loads the header under its lock, runs vdb7_update_worker (which
// writes the header), releases the record lock after a success unless
// keep_lock, and ends the update; after a failure the header is written
// again.
StatusCode vdb7_update_record(VdbTable* t, RowId id, ByteSpan record, int32_t keep_lock);
// Replaces the live record at id (locked by this handle, else
// kV7StatusUpdateNotLocked) by record (at least record length bytes, else
// kV7StatusUpdateShort): stamps applied, the new BLOB values written, the
// keys that differ replaced, the word-index entries changed, the record and
// the header written, and only then the replaced BLOB values deleted. A
// failure up to the header write restores the record, keys, word-index
// entries and BLOBs (a failure means the row is as it was); a record that
// cannot be written back leaves the update standing, reported as done. A
// replaced BLOB that cannot be deleted is left behind as unreferenced
// space. REQUIRES: the header lock and a current header.
StatusCode vdb7_update_worker(VdbTable* t, RowId id, ByteSpan record);

// ---- Insertion ---------------------------------------------------------------------------------
// Inserts one record (at least record length bytes, else
// kV7StatusRecordShort) under a header lock the caller holds: a slot taken,
// the serial number and stamps stored, byte 0 set live, the record locked
// when `lock` is set, the bound BLOB values written, the record written, its
// keys and word-index entries made (Vdb7KeyParts), the serial counter
// advanced. A failure undoes every step taken (keys, BLOBs, lock, slot; the
// slot's bytes put back as they were) and is returned; the caller writes the
// header either way.
StatusCode vdb7_insert_record(VdbTable* t, ByteSpan record, int32_t lock, RowId* out);

}  // namespace vorn
