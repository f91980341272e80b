// Type-7 pages: the data page header record, the process-wide pools of page
// buffers, page and record reads and writes, page allocation from the free
// chain or the high-water page, freeing pages, and the automatic extension of
// a full file. Offsets come from storage/vdb7_page_layout.h and
// storage/vdb7_layout.h.
//
// What stays true:
// - No read or write touches position 0 (the file header) through these
//   routines, and no page write puts 'V' in byte 0 of a page.
// - Every page number and slot read from the file is checked against the
//   file before it positions anything; damage gives a status, never a read
//   past the file's pages.
// - A failed allocation leaves the header buffer as it was.
// - The pools keep at most 3 x 32 buffers in the process; a buffer belongs to
//   at most one handle member at a time. The pools have no locks: one thread
//   uses the engine at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/base/status.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct Channel;
struct VdbTable;

// ---- Statuses -----------------------------------------------------------------------
inline constexpr StatusCode kV7StatusMemberMissing = 0x0012005E;   // attach: member holds a buffer not in its pool
inline constexpr StatusCode kV7StatusReleaseMissing = 0x00120061;  // release: the same
inline constexpr StatusCode kV7StatusBufferMemory = 0x400F0013;    // no memory for a page buffer
inline constexpr StatusCode kV7StatusReadAtZero = 0x001100AA;      // a page read would read the header
inline constexpr StatusCode kV7StatusWriteAtZero = 0x001100AB;     // a page write would write the header
inline constexpr StatusCode kV7StatusMagicPage = 0x001100AC;       // page buffer begins with 'V'
inline constexpr StatusCode kV7StatusFreeChain = 0x002E0026;       // free chain damaged
inline constexpr StatusCode kV7StatusFileFull = 0x00060009;        // full, auto-extension off
inline constexpr StatusCode kV7StatusKeyMemory = 0x400F005B;       // no memory for the key buffer
inline constexpr StatusCode kV7StatusPageDamaged = status_make(0x2E, 0x50, 0);  // data page header out of range
inline constexpr StatusCode kV7StatusHighWater = status_make(0x2E, 0x51, 0);    // high-water page 0 or at its limit
inline constexpr StatusCode kV7StatusExtendWrite = 0x0011007B;      // extension: zero pages not written
inline constexpr StatusCode kV7StatusExtendSparse = 0x0011007A;     // extension: last byte not written
inline constexpr StatusCode kV7StatusNoSpace = 0x00060010;          // extension: less than a page free

// ---- Data page header ------------------------------------------------------------------
struct Vdb7PageHeader {
  uint8_t kind = kV7KindData;
  uint8_t full = 0;           // 0xFF on the full chain
  uint32_t next = 0;          // next page of the chain, 0 = end
  uint32_t prev = 0;          // previous page, 0 = first
  uint16_t free_slot = kV7SlotNone;
  uint16_t slots_used = 0;
};

// Decodes the first 22 bytes. Returns 0, or kV7StatusPageDamaged when fewer
// than 22 bytes are given.
StatusCode vdb7_page_header_decode(const uint8_t* bytes, size_t length, Vdb7PageHeader* out);
// Writes the 22 header bytes (zero in the unused ones); kV7StatusPageDamaged
// when length is below 22 (nothing written).
StatusCode vdb7_page_header_encode(const Vdb7PageHeader& header, uint8_t* out, size_t length);
// Checks a decoded data page header against the file: kind 4, full flag 0 or
// 0xFF, chain links 0 or pages from 3 below file_pages and not the page
// itself, the slot count at most slots_per_page and the first free slot
// 0xFFFF or below the slot count. 0 or kV7StatusPageDamaged.
StatusCode vdb7_page_header_check(const Vdb7PageHeader& header, uint32_t page, uint32_t slots_per_page,
                                  uint32_t file_pages);

// ---- Pools ------------------------------------------------------------------------------
enum Vdb7Pool : int {
  kVdb7PoolHeader = 0,  // the handles' header buffers
  kVdb7PoolPage1 = 1,   // page_buffer_b
  kVdb7PoolPage2 = 2,   // page_buffer_a, page_buffer_c
};
inline constexpr int kVdb7PoolCount = 3;
inline constexpr int kVdb7PoolEntries = 32;

// Makes *member hold a buffer of at least the table's page size and moves it
// to the front (entry 0) of the pool. A member that holds a buffer must be in
// the pool (kV7StatusMemberMissing); a held buffer smaller than the table's
// page size grows to it, its bytes kept. An empty member takes a new buffer in
// the first empty entry, or, with the pool full, the buffer of the least
// recently used entry (entry 31), whose member becomes null; a taken buffer
// smaller than this table's page size is replaced by a new one.
// kV7StatusBufferMemory when no buffer can be had (the pool is unchanged).
StatusCode vdb7_buffer_attach(VdbTable* t, uint8_t** member, int pool);
// A member that holds nothing: 0. A member not in the pool:
// kV7StatusReleaseMissing (nothing freed). Else the buffer is freed and the
// member and its entry become empty.
StatusCode vdb7_buffer_release(VdbTable* t, uint8_t** member, int pool);
// vdb7_buffer_attach for t->header and the header pool.
StatusCode vdb7_header_attach(VdbTable* t);
// The member in entry i of the pool (null when empty or out of range).
uint8_t** vdb7_pool_entry(int pool, int entry);
// Frees every buffer of the pool and empties its members and entries.
void vdb7_pool_free_all(int pool);

// ---- Page reads ----------------------------------------------------------------------------
// All go through vdb_file_pread; page 0 (or position 0) gives
// kV7StatusReadAtZero, a short read kVdbStatusReadShort.
StatusCode vdb7_read_page_header(VdbTable* t, uint32_t page, uint8_t* buffer);  // 22 bytes
StatusCode vdb7_read_page(VdbTable* t, uint32_t page, uint8_t* buffer);         // page size
// Part of a page: page 0 gives kV7StatusReadAtZero whatever the offset, a
// part reaching past the page end kV7StatusPageDamaged.
StatusCode vdb7_read_page_part(VdbTable* t, uint32_t page, uint32_t offset, uint32_t length, uint8_t* buffer);
StatusCode vdb7_read_page_head20(VdbTable* t, uint32_t page, uint8_t* buffer);  // 20 bytes
StatusCode vdb7_read_at(VdbTable* t, uint64_t position, uint8_t* buffer, uint32_t length);
// The page through vdb_file_view: *bytes points at it in the file's mapping
// (changing as writers write it; see vdb_file_view), or at buffer (page
// size) holding it. Page 0 gives kV7StatusReadAtZero.
StatusCode vdb7_view_page(VdbTable* t, uint32_t page, uint8_t* buffer, const uint8_t** bytes);

// The pages a walk over the file's links can meet: the header's count of
// the pages the file holds, but no more than the file's size holds (a
// damaged header claims what it likes). A walk longer than this is a loop.
uint32_t vdb7_pages_held(const VdbTable* t);

// A walk along links between the file's pages, counted step by step. No
// chain without a loop has more links than the file has pages, and no more
// than the header's high-water page either; the file's pages are taken from
// the handle's mapping while the steps stay within it (it never reaches past
// the file's end), from the file's size (one size call, vdb7_pages_held) once
// they do not: a damaged header naming a high-water page near 2^32 cannot
// stretch a loop of two pages into billions of steps. The bound is worked
// out at the first step (a walk that makes none, a lookup's descent that
// never moves along the leaves, costs nothing).
struct Vdb7Walk {
  const VdbTable* table;
  uint32_t steps;
  uint32_t bound;  // steps known to be within the pages the file holds
  bool mapped;     // bound has been taken from the handle's mapping
};
inline Vdb7Walk vdb7_walk_begin(const VdbTable* t) { return Vdb7Walk{t, 0, 0, false}; }
// Counts a step; false when the walk has made more steps than the bound: it
// runs in a circle.
bool vdb7_walk_step(Vdb7Walk* w);

// The file position of a record: page * page size + slot_offsets[slot]; 0
// when the slot is not below slots_per_page or the handle has no slot table.
uint64_t vdb7_row_position(const VdbTable* t, RowId id);
// Reads / writes length bytes of the record. kStatusRowIdBadSlot when the
// slot is not a slot of the page or the bytes would run past the page end;
// page 0 gives kV7StatusReadAtZero / kV7StatusWriteAtZero.
StatusCode vdb7_read_row(VdbTable* t, RowId id, uint8_t* buffer, uint32_t length);
StatusCode vdb7_write_row(VdbTable* t, RowId id, const uint8_t* buffer, uint32_t length);
// The header of the record's page (kV7PageHeaderSize bytes into head) and
// length bytes of the record (into buffer), read as one (vdb_file_pread_pair).
// The statuses of vdb7_read_row, which are checked first.
StatusCode vdb7_read_head_and_row(VdbTable* t, RowId id, uint8_t* head, uint8_t* buffer, uint32_t length);

// ---- Page writes ----------------------------------------------------------------------------
// All go through vdb_file_pwrite; page 0 (or position 0) gives
// kV7StatusWriteAtZero, a short write kVdbStatusWriteShort.
//
// The whole page in one write; a buffer whose byte 0 is 'V' gives
// kV7StatusMagicPage.
StatusCode vdb7_write_page(VdbTable* t, uint32_t page, const uint8_t* buffer);
// The first length bytes of the page (buffer holds them), in one write, for
// a change that leaves the rest of the page as the file holds it; as
// vdb7_write_page, and kV7StatusPageDamaged for a length past the page.
StatusCode vdb7_write_page_front(VdbTable* t, uint32_t page, const uint8_t* buffer, uint32_t length);
// A page of slots (a data page, a BLOB slot page) whose header heads a
// chain of its free slots: written as every page is (vdb7_write_at), which
// a kill never leaves with its header new and its later slots old (the undo
// images of storage/core/vdb_undo.h).
StatusCode vdb7_write_slot_page(VdbTable* t, uint32_t page, const uint8_t* buffer);
// count consecutive pages from first in one write (count x page size bytes
// of buffer), pages that no list or tree names yet (vdb_file_pwrite_fresh:
// no undo image, pieces of at most 64 KB); kV7StatusMagicPage when any of them begins with 'V'
// (nothing written), kVdbStatusWriteShort when the bytes would pass 4 GB.
StatusCode vdb7_write_pages(VdbTable* t, uint32_t first, const uint8_t* buffer, uint32_t count);
StatusCode vdb7_write_page_header(VdbTable* t, uint32_t page, const uint8_t* buffer);  // 22 bytes
StatusCode vdb7_write_page_head20(VdbTable* t, uint32_t page, const uint8_t* buffer);  // 20 bytes
// length bytes at position (vdb_file_pwrite: narrowed to the bytes that
// change, with an undo image when they span 4 KB blocks).
StatusCode vdb7_write_at(VdbTable* t, uint64_t position, const uint8_t* buffer, uint32_t length);

// ---- Taking page writes back ------------------------------------------------------------
// While a Vdb7WriteUndo lives, every write of its table through vdb7_write_at
// (page, page-header, link and row writes; not the file header, which the
// caller keeps a copy of in memory) first reads the bytes it is about to
// overwrite and keeps them; when that read fails, the write fails with its
// status and nothing is written. take_back() writes the kept bytes back, the
// last write first, so the file passes through the same states as on the way
// forward, backwards. One lives per thread at a time; it is meant for a few
// writes (a slot released and its page moved), not for bulk work: the first
// few small writes' bytes are kept in the object itself, so that the usual
// change (a link and a page header) asks the heap for nothing.
class Vdb7WriteUndo {
 public:
  explicit Vdb7WriteUndo(VdbTable* t);
  ~Vdb7WriteUndo();
  Vdb7WriteUndo(const Vdb7WriteUndo&) = delete;
  Vdb7WriteUndo& operator=(const Vdb7WriteUndo&) = delete;

  // Writes back what the writes since construction overwrote, last first,
  // and keeps no write after it. *restored gets how many writes
  // were taken back; 0, or the status of the write-back that failed (the
  // writes before it stay as written, and so does every one after it was
  // taken back).
  StatusCode take_back(size_t* restored);
  // How many writes are kept.
  size_t writes() const;

  // Called by vdb7_write_at before a write of length bytes at position.
  static StatusCode before_write(VdbTable* t, uint64_t position, uint32_t length);

 private:
  // One kept write: where it went, and where its old bytes are (in_place:
  // at `at` in in_place_, else at `at` in spilled_bytes_).
  struct Kept {
    uint64_t position;
    uint32_t length;
    uint32_t at;
    bool in_place;
  };
  static constexpr size_t kInPlaceWrites = 8;
  static constexpr uint32_t kInPlaceBytes = 256;
  Kept& kept(size_t i) { return i < kInPlaceWrites ? first_[i] : more_[i - kInPlaceWrites]; }

  VdbTable* t_;
  size_t count_ = 0;   // writes kept, oldest first: first_, then more_
  uint32_t used_ = 0;  // bytes of in_place_ taken
  bool keeping_ = true;
  Vdb7WriteUndo* outer_;
  Kept first_[kInPlaceWrites];
  std::vector<Kept> more_;
  uint8_t in_place_[kInPlaceBytes];
  std::vector<uint8_t> spilled_bytes_;
};

// ---- Allocation ------------------------------------------------------------------------------
// Takes a page from the free chain (header bytes 38-41) or at the high-water
// page (bytes 50-53, auto-extending the file when it reaches the page count
// at 66-69), then writes the short header. The caller formats and writes the
// page. Statuses: the read's; kV7StatusFreeChain when the head or its link
// is not a free page of the file; kV7StatusHighWater for a high-water page
// of 0 or 0xFFFFFFFF; the extension's; the header write's. On failure the
// header buffer is unchanged. REQUIRES: the header lock (or mode 'X') and a
// current header in t->header; without a header buffer this and the routines
// below that read the header give kV7StatusBufferBad.
StatusCode vdb7_alloc_page(VdbTable* t, uint32_t* page);
// vdb7_alloc_page for a caller taking several pages at once: a page taken
// at the high-water page (and any pages an automatic extension added) is
// counted in t->header only, and *unwritten becomes true; the caller writes
// the header before anything on file names the page. A page taken from the
// free chain writes the header as vdb7_alloc_page does (with every change the
// buffer holds) and sets *unwritten to false. Statuses and REQUIRES as
// vdb7_alloc_page; on failure the header buffer is as before the call.
StatusCode vdb7_alloc_page_unwritten(VdbTable* t, uint32_t* page, bool* unwritten);
// Writes page as a zeroed free page linking the current free-chain head and
// makes it the head in t->header (the caller writes the header). A page below
// 3, not below the page count or already the head gives kV7StatusFreeChain
// (nothing changed).
StatusCode vdb7_free_page(VdbTable* t, uint32_t page);
// The same with the caller's page buffer: only its byte 0 and bytes 9-12
// change.
StatusCode vdb7_free_page_with(VdbTable* t, uint32_t page, uint8_t* buffer);

// Gives back a page that no longer holds anything: buffer (page size) is
// zeroed; the file's last used page (high-water page - 1) lowers the
// high-water page in t->header and is written zeroed, any other page becomes
// the head of the free chain (vdb7_free_page_with). The caller writes the
// header. Statuses: the page write's, kV7StatusFreeChain.
StatusCode vdb7_page_give_back(VdbTable* t, uint32_t page, uint8_t* buffer);

// ---- Page lists ----------------------------------------------------------------------------
// The doubly linked lists of pages whose head lives in the header (the data
// page chains, the BLOB class lists): where a page's kind, its list flag and
// its two links lie, and what a member of the list carries there.
struct Vdb7ListShape {
  uint32_t kind_at;
  uint8_t kind;
  uint32_t flag_at;
  uint8_t flag;        // the flag byte of a member of this list
  uint32_t class_at;   // a byte every member carries as class_value (0: none)
  uint8_t class_value;
  uint32_t next_at;
  uint32_t prev_at;
};

// Finds the member before page n (whose own previous link is own_prev) on
// the list that starts at head. A page that heads the list has none,
// whatever its previous link says; a previous link is believed only when the
// page it names is a member linking forward to n; otherwise the list is
// walked from its head. *on becomes false when n is on no list that starts
// at head (there is nothing to take it off). Every page met is checked to
// be a member; `damaged` when one is not, or the walk passes more
// pages than the file holds; a read's status when a page cannot be read.
StatusCode vdb7_list_prev(VdbTable* t, const Vdb7ListShape& shape, uint32_t head, uint32_t n, uint32_t own_prev,
                          StatusCode damaged, uint32_t* prev, bool* on);

// Grows a full file by its auto-extension percentage (header byte 20):
// kV7StatusFileFull when bit 6 is clear or bits 0-4 are 0. Prints the
// warning "VDB file full, auto-extending ...", extends the file and adds
// the pages added to the page count in t->header (the caller writes the
// header). On failure prints "Failed to auto-extend ..." and returns the
// extension's status.
StatusCode vdb7_auto_extend(VdbTable* t);
// The number of pages auto-extension adds to a file of `pages` pages with
// the percentage field `fifths` (bits 0-4 of byte 20): fifths * pages * 5 /
// 100 + 1, never taking the page count past 0xFFFFFFFF.
uint32_t vdb7_extension_pages(uint32_t fifths, uint32_t pages);

// Adds *pages page-size pages at position (zero-filled, or sparse: only the
// last byte written) and lowers *pages to what was added. The free space of
// the volume holding the channel's file is asked first: a request not below
// the free space, or on a volume with at most 1 % free, is cut to
// free / (page size x 10) + 1 pages; kV7StatusNoSpace (nothing written,
// *pages 0) when less than a page is free. Zero-filled pages are reserved
// from the file system in one call (chan_allocate), or, where it cannot
// reserve blocks, written as zeros up to 1 MB a write. A refused reservation
// gives kV7StatusExtendWrite with *pages 0; a write that fails part-way
// kV7StatusExtendWrite with *pages the whole pages written before it;
// kV7StatusExtendSparse when the sparse byte is not written. Callers count
// no page of a failed extension.
StatusCode vdb7_extend_file(Channel* ch, uint64_t position, uint32_t* pages, uint32_t page_size, bool sparse);
// How the file grows: the routine installed with vdb7_set_extend_file
// (vdb7_extend_file by default). Automatic extension and growth by rows add
// their pages through it.
StatusCode vdb7_add_pages(Channel* ch, uint64_t position, uint32_t* pages, uint32_t page_size, bool sparse);
using Vdb7ExtendFileFn = StatusCode (*)(Channel* ch, uint64_t position, uint32_t* pages, uint32_t page_size,
                                        bool sparse);
// Replaces the extension routine; null restores the default. Returns the
// previous one.
Vdb7ExtendFileFn vdb7_set_extend_file(Vdb7ExtendFileFn fn);

// ---- Key buffer ---------------------------------------------------------------------------------
// Makes sure key_buffer exists and covers every key part, word-index column
// reference, BLOB reference (position + 6) and, with word indexes, the
// exclusion column of the header in t->header. An existing buffer only gets
// key_buffer_length = record_length when it is 0. Statuses: the header's
// count statuses (kV7StatusIndexCount, ...) for counts above their limits,
// kV7StatusRecordLength without a positive record length,
// kV7StatusKeyMemory.
StatusCode vdb7_key_buffer_ensure(VdbTable* t);

}  // namespace vorn
