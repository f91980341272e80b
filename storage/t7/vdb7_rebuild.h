// Index rebuilds of type-7 tables (slot 13) and the page-chain and BLOB
// pass that repairs a file's page bookkeeping from the pages themselves.
//
// Rebuild kinds:
//
//   KIND  WHAT IS REBUILT
//   0     every index's index set over its existing leaves (empty leaves
//         unlinked); when the leaves do not pass, everything as kind 1
//   1     every B+-tree index by bulk build, then every word index
//   3     the free-page chain, both data-page chains, the row and data-page
//         counts, the BLOB class lists and the BLOB references (no index)
//   5     B+-tree index n by bulk build (0: all)
//   6     word index n (0: every present word index)
//   other nothing; the marker and the time stamp are still written
//
// What stays true:
// - The header's index-change stamp carries the running marker (seconds
//   0xFFFFFFFF, this process's tag) from the start of a rebuild; only a
//   rebuild that completes replaces it by the time of the rebuild. A rebuild
//   that fails, or a process that stops, leaves a file marked as being
//   rebuilt: verification reports it, and a second rebuild completes it. A
//   marker that cannot be written ends the rebuild before anything else is
//   written.
// - Every page write is checked; the first failure ends the work with its
//   status.
// - The pass visits every page from 3 below the high-water page once, in
//   ascending order; it moves no row. Rows whose BLOB reference names a BLOB
//   that does not name the row are re-pointed to a BLOB that does, or
//   cleared; of several BLOBs that name one row the one the row references is
//   kept and the others are deleted; a BLOB no row references is deleted.
//   A chained BLOB counts only when it holds its value whole
//   (blob_chain_check): every page in place and, where a page carries a
//   check value, each of its bytes the one its writer wrote. A chain of
//   which a power loss kept one page in part is no row's; a row that names
//   it gets no value, and its pages are freed. Pages without a check value
//   (written by the format's other writers) are taken on their structure.
// - The pass also lays the three BLOB class lists again from the slot pages
//   it visits: a slot page with room (a free slot, or slots never handed
//   out) joins its class's list in ascending page order, a full one is
//   marked full and off the list, and a slot page's free-slot chain that
//   does not list exactly its free slots is laid again, lowest first, as a
//   data page's is. The writers take a class list's head without looking
//   further, so a list that names a full page or a page of another class
//   would break them.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;

// ---- Statuses --------------------------------------------------------------------------
// The pass.
inline constexpr StatusCode kV7PassWorkOpen = 0x00080019;     // the BLOB work file cannot be opened
inline constexpr StatusCode kV7PassNoBuffer = 0x400F00E8;     // no BLOB reference buffer
inline constexpr StatusCode kV7PassPageRead = 0x00340078;     // a page cannot be read
inline constexpr StatusCode kV7PassFreeWrite = 0x00340044;    // a free page cannot be written
inline constexpr StatusCode kV7PassLinkWrite = 0x00340042;    // a data page header cannot be written while linking
inline constexpr StatusCode kV7PassFullLast = 0x00340046;     // the last header of the full chain
inline constexpr StatusCode kV7PassRoomLast = 0x00340045;     // the last header of the chain with room
inline constexpr StatusCode kV7PassSlotsWrite = 0x00340047;   // a data page's free-slot chain cannot be written
inline constexpr StatusCode kV7PassBlobListWrite = status_make(0x34, 0xA0, 0);  // a BLOB slot page or link not written
inline constexpr StatusCode kV7PassShortWrite = 0x00110061;   // short write of BLOB reference entries
inline constexpr StatusCode kV7PassRewind = 0x0011003B;       // the sorted references cannot be rewound
inline constexpr StatusCode kV7PassShortRead = 0x00110060;    // a sorted entry cannot be read
inline constexpr StatusCode kV7PassRowBuffer = 0x400F00E7;    // no buffer to re-point a row
// Kind 0.
inline constexpr StatusCode kV7SetsLeafRead = 0x00340038;
inline constexpr StatusCode kV7SetsPrevRead = 0x00340039;
inline constexpr StatusCode kV7SetsNextRead = 0x0034003A;
inline constexpr StatusCode kV7SetsNotLeaf = 0x0015001D;
inline constexpr StatusCode kV7SetsOtherIndex = 0x0015001E;
inline constexpr StatusCode kV7SetsPrevLink = 0x0015001F;     // also a chain that runs in a circle
inline constexpr StatusCode kV7SetsPrevNotLeaf = 0x00150020;
inline constexpr StatusCode kV7SetsNextNotLeaf = 0x00150021;
inline constexpr StatusCode kV7SetsDuplicate = 0x0004000D;
inline constexpr StatusCode kV7SetsKeyOrder = 0x00150022;
inline constexpr StatusCode kV7SetsLastLeaf = 0x00150023;
inline constexpr StatusCode kV7SetsTotal = 0x00150024;
inline constexpr StatusCode kV7SetsOnlyLeafEmpty = 0x00150028;
inline constexpr StatusCode kV7SetsPrevWrite = 0x000B002F;
inline constexpr StatusCode kV7SetsNextWrite = 0x000B0030;
inline constexpr StatusCode kV7SetsFreeLeaf = 0x000B0031;

// The BLOB reference entry of the pass's work file (26 bytes):
//
//   OFFSET  SIZE  ROW ENTRY                    BLOB ENTRY
//   0       4     page of the row              owner page named by the BLOB
//   4       2     slot of the row              owner slot named by the BLOB
//   6       2     offset of the BLOB column    owner column offset
//   8       4     0                            page of the BLOB
//   12      2     0                            slot of the BLOB (0: a chain)
//   14      6     the BLOB id of the row       chained: first page bytes 21-32;
//   20      6     (0)                          slot: 0
//
// Bytes 0-7 are the owner key; sorted, an owner's row entry comes first,
// then its BLOB entries by location.
inline constexpr uint32_t kV7RefOwnerPage = 0;  // 4
inline constexpr uint32_t kV7RefOwnerSlot = 4;  // 2
inline constexpr uint32_t kV7RefColumn = 6;     // 2
inline constexpr uint32_t kV7RefBlobPage = 8;   // 4
inline constexpr uint32_t kV7RefBlobSlot = 12;  // 2
inline constexpr uint32_t kV7RefRowBlob = 14;   // 6
inline constexpr uint32_t kV7RefTail = 14;      // 12
inline constexpr uint32_t kV7RefOwnerKey = 8;
inline constexpr uint32_t kV7RefSize = 26;
inline constexpr uint32_t kV7RefBufferMax = 10000;  // entries buffered before a spill
inline constexpr int32_t kV7RefSortBudget = 16777216;
// The bulk builds' sort budget when the caller gives no megabytes.
inline constexpr int32_t kV7RebuildDefaultBudget = 16384;
static_assert(kV7RefOwnerSlot + 2 == kV7RefColumn && kV7RefColumn + 2 == kV7RefOwnerKey);
static_assert(kV7RefOwnerKey == kV7RefBlobPage && kV7RefBlobPage + 4 == kV7RefBlobSlot);
static_assert(kV7RefBlobSlot + 2 == kV7RefTail && kV7RefTail + 12 == kV7RefSize);

// Slot 13 (see the table above). n: the index or word index (1-based, 0
// all) of kinds 5 and 6. megabytes > 0 sets the bulk build's sort budget
// (else 16,384 bytes); notify runs the rebuild hooks. The header is loaded
// with the header lock, which stays held: the caller ends the update.
StatusCode vdb7_rebuild_indexes(VdbTable* t, int32_t kind, int32_t n, int32_t megabytes, int32_t notify);

// Kind 0. Each index's index-set nodes are freed and built again over its
// leaves, which must chain both ways, belong to the index, hold strictly
// rising keys and as many entries as the table has rows; an empty leaf is
// unlinked and freed (a lone empty leaf stays). On failure the index being
// rebuilt keeps the nodes built so far under a root, so that a full rebuild
// frees them. Statuses: the kV7Sets* above, the level builder's.
StatusCode vdb7_rebuild_index_sets(VdbTable* t);
// Unlinks the empty leaf `page` (its image in `leaf`) from its neighbours
// and frees it; the descriptor's first or last leaf follows. A leaf without
// neighbours stays. Statuses: kV7SetsPrevRead, kV7SetsPrevNotLeaf,
// kV7SetsPrevWrite, kV7SetsNextRead, kV7SetsNextNotLeaf, kV7SetsNextWrite,
// kV7SetsFreeLeaf.
StatusCode vdb7_unlink_empty_leaf(VdbTable* t, uint32_t page, const uint8_t* leaf, uint8_t* desc);
// Kind 6: for each present word index equal to n (every one for 0), its
// pages are freed and it is built again from the rows; the first failure
// ends it.
StatusCode vdb7_rebuild_word_indexes(VdbTable* t, int32_t n);
// Frees the pages of word index i (0-based): its nodes from the root, its
// leaves along their chain and its run pages along theirs, each while the
// pages are of their kind; no page is freed twice and no link outside the
// pages in use is followed. The entry then names no tree and no run.
StatusCode vdb7_wsindex_free(VdbTable* t, uint32_t i);

// Kind 3: the pass. The caller holds the header (under the header lock) and
// writes it afterwards; the counts, chain heads, BLOB class-list heads and
// index entry counts are set in t->header. Statuses: the kV7Pass* above, the sort's, the BLOB
// delete's, the row reads' and writes'.
StatusCode vdb7_rebuild_pass(VdbTable* t);
// The rows of a data page image: slots below its slot count whose first
// byte is not 0xFF.
uint32_t vdb7_count_rows(const VdbTable* t, const uint8_t* page);

}  // namespace vorn
