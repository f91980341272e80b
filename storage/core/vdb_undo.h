// Undo images of the writes a kill could cut in two: a side file beside a
// table file that keeps, while a write that spans more than one 4 KB block of
// the file is on its way, the bytes that write replaces; the next writer of
// the table puts them back when the write was cut.
//
// Why: a process killed inside a write keeps the part of it that the kernel
// copied so far, up to a 4 KB boundary of the file (the page cache's unit). A
// write inside one such block lands whole or not at all; a longer one could
// leave a row, a tree node or a page half new, half old.
//
// What holds:
// - Every write of a table file goes through vdb_undo_pwrite. A write is
//   first narrowed to the bytes it changes (compared with what the file
//   holds: through the handle's mapping where it serves them, else read);
//   a write that changes nothing is not made. When the changed bytes lie in
//   one 4 KB block they are written at once. Otherwise their undo image
//   goes to the side file first, then the bytes are written in one write.
// - The image stays until the writer lets the header lock go (vdb_undo_settle
//   marks the side file empty), and no other write of the holder's touches
//   its bytes before: a later write over them marks it empty first.
// - The next writer of any process, having taken the header lock, looks at
//   the side file (vdb_undo_recover) before it reads anything: an image whose
//   bytes the file holds in part (some of its blocks as the write would
//   leave them, the others as they were, every block one or the other) was
//   cut, and its blocks go back as they were. An image the file holds whole,
//   or not at all, or that it does not match block for block (a file made
//   again since), is dropped as it is. The side file is then marked empty.
// - The side file is opened, or made, by a handle's first header lock and
//   kept open with the handle, its first bytes mapped into memory; it stays
//   beside the table from then on, and goes only with the table (dropped or
//   renamed). Its first four bytes say whether it holds an image: "VUND"
//   while one is pending; an image is taken away by a store of zeros over
//   them through the mapping. So a write that needs no image costs nothing,
//   one that needs an image one write of the side file, and each header
//   lock a look at four bytes in memory: no system call, no name looked up,
//   no file made, cut or removed as tables are written (only a batch's image
//   grows it, once, to the longest such image). That look is
//   what tells a writer of another process that a killed writer left an
//   image: every writer maps the same file, which is never removed while a
//   handle has it open, and stores in the mapping live in the kernel's copy
//   of the file, which a kill does not take away. (Without a mapping, or
//   with one that a file shortened by someone else spoilt, the four bytes
//   are read and written through the file instead.)
// - The image is not flushed to the disk: a killed process loses none of
//   the bytes it wrote, so the image's write ending before the table's write
//   begins is all a kill needs. A power loss is not guarded against here
//   (the table's writes are not flushed either).
// - The side file is opened without following a link at its name, without
//   waiting on a FIFO, and only as a regular file; one that was there
//   already is taken only when it may hold the table's bytes (its owner the
//   writer, root, the table's owner, or a member of the table's group that
//   may write it; no wider access than the table's): a link, a FIFO or
//   another account's file planted at its name is refused (the open's
//   status: ERROR_INVALID_NAME, ERROR_ACCESS_DENIED) and never written.
//   One the writer makes takes the table's group and permission bits before
//   any byte goes in.
// - Scratch tables have no side file. Without one (a folder the writer may
//   not add to, or a name refused as above: it is tried again at each
//   header lock), or without the
//   header lock, the changed bytes that span blocks are written one block
//   at a time, the last block first and the first (which holds a page's
//   header) last: a kill between two of them leaves only later bytes new.
// - The table file's own format is unchanged: readers of other systems
//   never see the side file.
//
// The side file is the table file's path followed by ".undo" (numbers
// big-endian; a file shorter than 4 bytes, or not beginning with "VUND",
// holds no image):
//   OFFSET     SIZE   FIELD
//   0          4      "VUND"; zeros once the image is taken away
//   4          4      n: the length of the span of the table file written
//   8          8      the span's position in the table file
//   16         8      check: hash of bytes 0-15 and of every byte from 24 on
//   24         8 x b  hash of each 4 KB block's part of the span as the write
//                     leaves it (b: the blocks the span touches)
//   24 + 8b    n      the span's bytes before the write
// (a longer image written earlier may lie on behind an image: the image's
// own length says where it ends)
//
// The held writes of a batch (storage/core/vdb_batch.h) keep one image of
// many spans, further on in the side file, where nothing else lies; the
// first bytes then say where it is (numbers big-endian):
//   OFFSET     SIZE   FIELD
//   0          4      "VUNB"; zeros once the image is taken away
//   4          4      n: the image's length
//   8          8      the image's position in the side file (kVdbUndoHeldAt)
//   16         8      check: hash of bytes 0-15 and of the image's n bytes
// The image: its runs of changed bytes, each inside one 4 KB block:
//   0          4      r: the runs
//   then r times:
//   0          8      the run's position in the table file
//   8          4      its length l (1 to 4096)
//   12         8      hash of its bytes as the write-out leaves them
//   20         l      its bytes before the write-out
// The next writer treats the runs as one write: when the file holds some
// of them as the write-out leaves them and others as they were (every run
// one or the other), every run goes back as it was.
//
// The row count's state lies further on, where no image reaches (the
// longest image ends at 24 + 8 x 19 + 73728 = 73904; files of the earlier
// layout hold nothing there, or nothing at all: both read as "unknown"):
//   OFFSET     SIZE   FIELD
//   81920      1      'E': exact, the table header's row count is the number
//                     of live rows, while the header is the one fingerprinted
//                     below; 'C': a change of the table is on its way (its
//                     writer stopped: unknown); anything else: unknown
//   81921      3      zeros
//   81924      4      the header's row count when exact was stored
//   81928      8      fingerprint of the header's first bytes (a table's
//                     short header) when exact was stored
//   81936      4      writes made without the header lock, counted (wraps)
//   81940      4      zeros
//
// What keeps the state true:
// - Only a holder of the header lock (or of the whole file) changes it. A
//   holder that finds 'C' as it takes the lock (a writer killed or failed
//   before it) stores unknown. A holder about to make its first write of
//   the table file stores 'C' over 'E' (a store in memory, before the
//   write); as it lets the lock go it stores 'E' again, with the header's
//   count and fingerprint, only when none of its writes failed and its last
//   write of the table was the header (with the row count). A holder that
//   found the state unknown leaves it so; one that reads a header the
//   state does not speak of makes it unknown. Any write without the header
//   lock (a handle open alone, which writes without it; the whole-file
//   lock) stores unknown and counts itself before it is made.
// - Exact is stored again by a count that walked the rows while no holder
//   of the header lock touched the file and no write without it was made,
//   and found the header's count (vdb_undo_count_proved, under the header
//   lock).
// - A reader trusts 'E' only with the file's header fingerprinted the same
//   and the count below what the data pages hold; a header changed by a
//   writer that does not keep the state (another system, an older build)
//   is not the one fingerprinted, and the rows are walked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// The side file's name: the table's path followed by this.
inline constexpr char kVdbUndoSuffix[] = ".undo";

// Writes length bytes at position of t's file, as chan_pwrite does (the
// bytes written, or -1 with the channel's errno), guarded as above. A write
// that fails part-way puts the bytes it changed back as the file held them.
long vdb_undo_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);

// The same for bytes the file names nowhere yet (pages no list or tree
// holds, the file's growth): in pieces of at most 64 KB, in order (see
// fresh_pwrite), without an image, after dropping a pending image its bytes
// overlap.
long vdb_undo_pwrite_fresh(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);

// The file's blocks a write puts down whole or not at all (see above), and
// whether length (at least 1) bytes at position lie in one of them.
inline constexpr uint64_t kVdbUndoBlock = 4096;
inline constexpr bool vdb_undo_in_one_block(uint64_t position, uint32_t length) {
  return position / kVdbUndoBlock == (position + length - 1) / kVdbUndoBlock;
}

// ---- Held writes (storage/core/vdb_batch.h) ----

// Where a batch's image lies in the side file, and the longest it may be.
inline constexpr uint64_t kVdbUndoHeldAt = 128 * 1024;
inline constexpr uint32_t kVdbUndoHeldMax = 96u << 20;

// A held page: where, how many bytes, and the bytes to write there; fresh
// when the file names them nowhere yet (written without an image).
struct VdbHeldSpan {
  uint64_t position;
  uint32_t length;
  const uint8_t* now;
  bool fresh;
};

// True when t's side file is open, or could be opened or made, for images.
bool vdb_undo_side_ready(VdbTable* t);

// True when t's side file holds an image some writer left (the handle's
// side file opened, or made, first; a look at four bytes in memory after
// that). False without a side file.
bool vdb_undo_image_seen(VdbTable* t);

// Writes the changed bytes of the held pages as one change a kill cannot
// cut (see above), by a holder of the header lock, in the pages' order: the
// fresh ones first, the header's last; each page narrowed to the bytes it
// changes, pages next to each other in one write. What a page changes is
// told against the file's bytes as the write-out begins, which are the
// bytes the batch took the page with: nothing else writes the file while
// the batch holds the header lock (bytes past the file's end count as
// zeros). They are looked at in the handle's mapping where it serves them,
// and only before the first write (a shared mapping shows the file as it
// is written), else read a page at a time. An image is kept unless a
// single change inside one 4 KB block is all there is to write besides
// fresh pages. A write that fails puts back the changes written: from the
// image in the side file (read back a piece at a time, as the next writer
// reads it), or from a copy of that single change taken before its write
// (the image stays when that fails too, for the next writer).
StatusCode vdb_undo_write_held(VdbTable* t, const std::vector<VdbHeldSpan>& pages);

// The most bytes of an image handed to the side file in one write (the
// smallest piece it takes is one run of 4 KB with its heads): set by tests
// that write an image in many pieces. Returns the former limit.
size_t vdb_undo_set_image_piece(size_t bytes);

// The most runs of changed bytes a write-out keeps from counting its image
// for writing it (those past them are found again): set by tests that have
// an image's runs found twice. Returns the former limit.
size_t vdb_undo_set_runs_kept(size_t runs);

// Run by a writer that has just taken the header lock: puts back a write
// that a killed writer left cut (see above). 0, or kVdbStatusWriteShort
// when the bytes could not be put back or the image not taken away (it
// stays for the next writer), or kVdbUndoStatusSideForeign when something
// that no writer of the table made bears the side file's name and could not
// be taken away (the change is refused rather than made without the side
// file). A handle that only reads the table recovers nothing.
inline constexpr StatusCode kVdbUndoStatusSideForeign = 0x00190000;  // "Access denied"
StatusCode vdb_undo_recover(VdbTable* t);

// Run as the header lock is let go: marks the side file empty when this
// handle put an image there.
void vdb_undo_settle(VdbTable* t);

// ---- The row count's state (see above) ----

// Where the state lies in the side file.
inline constexpr uint64_t kVdbUndoCountAt = 81920;
inline constexpr uint32_t kVdbUndoCountSize = 24;

// The fingerprint the state keeps of a header's first length bytes.
uint64_t vdb_undo_fingerprint(const uint8_t* bytes, size_t length);

// Noted after the header (with its row count, rows) was written whole by a
// holder of the header lock: header and length are the bytes the state's
// fingerprint is of (taken only when the holding withdrew exact).
void vdb_undo_count_header(VdbTable* t, uint32_t rows, const uint8_t* header, size_t length);

// Run before writes of t's file that go to its channel directly (a table
// growing moves and zeroes regions so): the state is withdrawn as before
// any write, and the header is not the last write until it is written again.
void vdb_undo_count_withdraw(VdbTable* t);

// Run by a holder of the header lock that has just read the header (with
// its row count, rows) from the file: header and length are the bytes the
// state's fingerprint is of. An exact state of another header or count
// (changed by a writer that does not keep the state) becomes unknown, so
// that no holding gives it back. Not while a batch is on (its reads see
// its own changes; the header was checked as it began).
void vdb_undo_count_check(VdbTable* t, uint32_t rows, const uint8_t* header, size_t length);

// The state as the handle finds it (read through the side file's view,
// opened or made here when the handle has none yet): no side file to tell
// (none can be opened or made, a scratch table), not exact, or exact with
// rows and fingerprint. Read it while nobody holds the header lock (and
// prove that after), or holding it.
enum class VdbCountState { kNoSide, kNotExact, kExact };
struct VdbCountSeen {
  VdbCountState state = VdbCountState::kNoSide;
  uint32_t rows = 0;
  uint64_t fingerprint = 0;
  uint32_t unlocked_writes = 0;  // writes made without the header lock so far
};
VdbCountSeen vdb_undo_count_seen(VdbTable* t);

// Stores exact with rows and fingerprint, for a holder of the header lock
// that proved them true of the file by a walk that met no other holder and
// began after `seen` was read: only when no write without the header lock
// was made since.
void vdb_undo_count_proved(VdbTable* t, const VdbCountSeen& seen, uint32_t rows, uint64_t fingerprint);

// Closes the handle's side file (with its buffers' release).
void vdb_undo_drop(VdbTable* t);

// Removes the side file of the table file at path (none is fine): for a
// table file that is deleted or loses that name while no handle has it open.
void vdb_undo_remove(const std::string& path);

}  // namespace vorn
