// Held writes: the changes a statement makes to one table kept in memory,
// page by page, and written to the file together when the statement ends
// (or when they grow past a limit), as one change a kill cannot cut.
//
// Why: a statement that changes many rows makes several small writes per
// row (slot, keys, record, header), each a system call; held, every page it
// touches is written once, however many rows it changes there.
//
// What holds:
// - A batch is begun on a handle that may write, is not a scratch table,
//   has no word indexes (a type-7 table's: their files are written by other
//   handles) and can keep undo images in its side file
//   (storage/core/vdb_undo.h). Begun, it holds the header lock until it
//   ends: every write of the statement happens under that one holding, and
//   no other writer comes in between (vdb7_unlock_header and
//   vdb_old_unlock_header leave the lock alone while a batch holds it).
// - One change of a row (its bytes, its word-index entries, the header) may
//   hold its own writes under the header lock its caller holds already
//   (vdb_batch_hold), word indexes or not: it is written out, or dropped
//   whole, before the change returns.
// - Pages are a type-7 table's pages; an old-format table's file is held in
//   units of 4 KB. An old-format table's header writes, which go straight
//   to the file otherwise, are held with the rest; its growth (which moves
//   and extends the file by its own ordered steps) ends the handle's batch
//   first and then works on the file as it would without one, and a batch
//   is not begun on one whose index rebuild stopped part-way (the next
//   change rebuilds it, by the rebuild's own steps).
// - Every write of the table file (vdb_undo_pwrite, vdb_undo_pwrite_fresh)
//   goes into the held page it falls into, the page first copied from the
//   file; every read of the handle (through the mapping or the channel)
//   that meets a held page gets the held bytes, the rest from the file. So
//   the handle sees its own changes as if they had been written, and
//   nothing else sees them before they are.
// - A held page is kept once, as the handle's writes leave it. What the
//   file held when the batch took it, the file holds until the write-out:
//   every other writer of the table file, of this process or another,
//   holds the header lock, or the whole file (which the header lock keeps
//   from it). The one writer that holds neither, a rewrite of one record
//   inside one 4 KB block under its record lock (a catalogue's usage
//   count), cannot hold that lock while a statement holds the whole file,
//   which it takes before it begins its batch.
// - Writing out (vdb_batch_write_out, and vdb_batch_end) hands the held
//   pages to vdb_undo_write_held, which tells their changed bytes against
//   the file's and keeps one undo image of all of them in the side file
//   first: a kill while they go down leaves the file as it was before
//   them, once the next writer has looked at the side file. The held state after any sequence of writes is the state
//   those same writes one by one would leave, so a written-out batch leaves
//   a state that a writer killed after its last write would have left:
//   every ordering the one-by-one writes keep for a kill holds for it too.
// - A type-7 table's pages at or past the high-water page when the batch
//   began are named nowhere in the file before the batch is written; they
//   go down first and without an image.
// - A write-out that fails puts back what it wrote; the held changes are
//   then dropped, and the handle reads its header again.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// Begins holding t's writes; true when it did (the header lock is then held
// by the batch). False leaves the handle as it was: its writes then go to
// the file one by one. *status is the header lock's failure, else 0.
bool vdb_batch_begin(VdbTable* t, StatusCode* status);

// Begins holding the writes of one change that t's caller makes under the
// header lock it holds already, with the handle's header buffer as it is
// (nothing is read again): the change's writes then reach the file together
// at vdb_batch_end, as one change a kill cannot cut, which keeps the lock;
// or none of them does, when the batch is dropped (vdb_batch_drop) or its
// write-out fails (the caller then puts back what its header buffer held).
// False leaves the handle as it was, its writes going to the file one by
// one: a batch held already, no header lock, a scratch table, a handle that
// may not write, a header kept in memory, a type-7 table of pages below 4 KB,
// or no side file to keep the image in.
bool vdb_batch_hold(VdbTable* t);

// True when the held pages take more memory than a batch keeps: the caller
// writes them out between two rows.
bool vdb_batch_full(const VdbTable* t);

// Writes the held changes to the file and goes on holding (an empty batch).
StatusCode vdb_batch_write_out(VdbTable* t);

// Writes the held changes out, ends the batch and lets the header lock go.
// After a failed write-out the changes are gone; the status says why.
StatusCode vdb_batch_end(VdbTable* t);

// Run by a reader before it trusts the file's header: when the side file
// holds an image (a write-out on its way, or one a killed writer left), the
// header lock is taken and let go, which waits for a live writer to end and
// puts back what a killed one left cut. A handle that holds the header
// lock, or may not write, looks no further.
StatusCode vdb_batch_settle_for_reader(VdbTable* t);

// ---- For the table's reads and writes (storage/core/vdb_table.cpp,
// storage/core/vdb_undo.cpp, storage/core/vdb_map.cpp) ----

// True when a batch holds a page with any of the bytes [position,
// position + length).
bool vdb_batch_covers(const VdbTable* t, uint64_t position, uint64_t length);

// Reads length bytes at position: held pages from memory, the rest from the
// file. With view, bytes inside one held page are not copied: *view points
// at them (valid until the handle's next write); else *view = buffer. The
// bytes read, or -1 (errno set) when the file could not give its part.
long vdb_batch_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** view);

// The held bytes [position, position + length) where one held page holds
// them all (valid until the handle's next write); null otherwise, and
// without a batch.
const uint8_t* vdb_batch_view(const VdbTable* t, uint64_t position, uint64_t length);

// An old-format table's header written again from the handle's buffer
// with nothing changed in it since the batch's writes left it: where the
// batch holds the first unit, that unit holds those bytes already, and the
// write only makes the header the last write held (true). False where it
// does not hold it: the caller writes the header.
bool vdb_batch_header_rewritten(VdbTable* t);

// Puts length bytes at position into the held pages (taking each page the
// write touches from the file first). length, or -1 with errno ENOMEM, or
// EIO when a page could not be read from the file.
long vdb_batch_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);

// Frees the batch without writing (a handle closed while one is held).
void vdb_batch_drop(VdbTable* t);

}  // namespace vorn
