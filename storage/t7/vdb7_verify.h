// Verification of type-7 table files (slot 26): the index counters, the
// sequence sets, the free-page chain, the word-index sequence sets and row-id
// runs, every row against every index, word index and BLOB, and the index
// sets from their roots, in named phases chosen by the level:
//
//   LEVEL          PHASES
//   0, 1           index controls
//   2              and "sequence set", "free page chain", "WS sequence set"
//   3              and "scan rows" with index keys
//   4, 5           as 3, the sequence sets deep (rows read back, runs walked)
//   6              as 4, then "ordered index set", "ordered WS index set"
//   7, 8, 10 up    as 6, with word indexes checked in "scan rows"
//   9              index controls, then "scan rows" with word indexes, without
//                  index keys
//
// What stays true:
// - Verification writes nothing to the file. The header is loaded (under the
//   header lock unless the handle is read-only) at the start and the update
//   is ended through slot 21 at the end, whatever the result.
// - Problems marked "reported" go through verify_report (storage/core/
//   vdb_verify.h): with a VerifyStatus whose continue flag is set they are
//   counted and the check goes on; every other problem ends the check, and
//   the record's phase, message and row id then describe it.
// - Every walk is bounded: a page link outside the pages in use, a chain
//   longer than the file's pages and a descent deeper than the tree's 20
//   levels each give a status; no damaged file makes the check loop. The
//   ordered index sets reach each page once: a page reached again (a shared
//   sub-tree or a cycle) is damage, so the descent stays linear in the pages.
// - Beyond the phases' own checks, verification looks at what every reader
//   and writer of the file relies on, so that a file found clean is one they
//   can use: "scan rows" checks each data page's previous link against the
//   page before it in its chain and its free-slot chain against its slots'
//   marks, the three BLOB class lists from the header (each page a slot page
//   of its class with room, linked both ways, its free slots sound) and each
//   chained BLOB's pages as the readers walk them, with every field of their
//   headers, then takes a census of the pages below the high-water page: a
//   data page on neither chain, a BLOB chain page that no row's BLOB
//   reaches and a BLOB slot page with slots in use that no row names are
//   reported; "ordered index set" and
//   "ordered WS index set" check each anchor's height against the depth of
//   its leaves; the deep "WS sequence set" walks each word index's chain of
//   run pages. Each has a status of its own (kV7VerifyDataPrev and on).
// - What every reader takes from the header and the pages before it reads
//   on is checked too: "index controls" checks the high-water page and the
//   page count against the file, the special columns (serial,
//   modification-time, list, exclusion and millisecond columns: each behind
//   the row's marker, within the record and apart from the others), each
//   index descriptor and word-index entry in use (none beyond the header's
//   count of them, its slot number, its key or sort parts adding up to its
//   key length, its capacities: an index's what a page of its keys holds, a
//   word index's within that; a word index's columns: 1 to 8, each within
//   the record, none beyond the count; its height and the root of a tree of
//   one level); the sequence sets check each leaf's index byte; "scan rows"
//   checks the default-record block, the schema's columns, each special
//   column a column of its width, each serial number below the counter and
//   each data page's slot count, and in its census every BLOB slot page (its
//   class, its slots handed out, the last of them in use, its free-slot
//   chain holding every free slot, each value's length one of its class, its
//   flag saying full or with room, a page with room on its class list); the
//   ordered index sets check each node's index byte, every separator and leaf key within the separators
//   that lead to it, and the leaves under the root against the chain of
//   leaves (an empty leaf no descent reaches is passed over, as the searches
//   pass it); the deep "WS sequence set" checks that the words' runs follow
//   one another along the run pages to their end. Bytes the layout leaves
//   unused or reserved are not judged: files written elsewhere may carry
//   other values there, and no reader looks.
// - A file whose header carries the running marker of an index rebuild
//   (stamp seconds 0xFFFFFFFF) gives kV7VerifyRebuildRunning before
//   anything else: a rebuild is running or was stopped part-way.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"
#include "storage/core/vdb_verify.h"

namespace vorn {

struct VdbTable;

// ---- Statuses --------------------------------------------------------------------------
inline constexpr StatusCode kV7VerifyIndexControls = 0x0018000C;    // an index's entries != rows
inline constexpr StatusCode kV7VerifyLeafCount = 0x0018000D;        // leaf entries != rows (reported)
inline constexpr StatusCode kV7VerifyRebuildRunning = status_make(0x18, 0x50, 0);  // the running marker
inline constexpr StatusCode kV7VerifyLeafRange = 0x00140023;        // a leaf beyond the pages in use
inline constexpr StatusCode kV7VerifyLeafRead = 0x0014001F;
inline constexpr StatusCode kV7VerifyNotLeaf = 0x00140020;
inline constexpr StatusCode kV7VerifyLeafPrev = 0x00150025;         // previous link wrong
inline constexpr StatusCode kV7VerifyKeyOrder = 0x00150026;         // (reported)
inline constexpr StatusCode kV7VerifyDuplicate = 0x00040008;        // (reported)
inline constexpr StatusCode kV7VerifyRecordNotFound = 0x0001001C;   // row's key != entry (reported)
inline constexpr StatusCode kV7VerifyLastLeaf = 0x00150027;
inline constexpr StatusCode kV7VerifyFreeRange = 0x00140027;
inline constexpr StatusCode kV7VerifyFreeRead = 0x002E0014;
inline constexpr StatusCode kV7VerifyFreePage = 0x002E0015;         // not free, or a cycle
inline constexpr StatusCode kV7VerifyWsLeafRange = 0x00140022;
inline constexpr StatusCode kV7VerifyWsLeafRead = 0x00320003;
inline constexpr StatusCode kV7VerifyWsLeafPrev = 0x00320004;
inline constexpr StatusCode kV7VerifyWsNotLeaf = 0x00320005;
inline constexpr StatusCode kV7VerifyWsKeyOrder = 0x00320006;       // (reported)
inline constexpr StatusCode kV7VerifyWsDuplicate = 0x00320007;      // (reported)
inline constexpr StatusCode kV7VerifyWsCount = 0x00320008;          // (reported)
inline constexpr StatusCode kV7VerifyWsLastLeaf = 0x00320009;
inline constexpr StatusCode kV7VerifyWsCharacter = 0x0032000A;      // (reported)
inline constexpr StatusCode kV7VerifyRunRead = 0x00300006;
inline constexpr StatusCode kV7VerifyRunKind = 0x00300007;
inline constexpr StatusCode kV7VerifyRunOrder = 0x00300008;
inline constexpr StatusCode kV7VerifyRunNext = 0x00300009;
inline constexpr StatusCode kV7VerifyRunNextRead = 0x0030000A;
inline constexpr StatusCode kV7VerifyRunNextKind = 0x0030000B;
inline constexpr StatusCode kV7VerifyRunBack = 0x0030000C;
inline constexpr StatusCode kV7VerifyNoBuffers = 0x400F0000;
inline constexpr StatusCode kV7VerifyBlobColumn = 0x002E002B;       // (reported)
inline constexpr StatusCode kV7VerifyBlobColumns = 0x002E002C;      // (reported)
inline constexpr StatusCode kV7VerifyDataPages = 0x002E000E;        // (reported)
inline constexpr StatusCode kV7VerifyRows = 0x002E002A;             // (reported)
inline constexpr StatusCode kV7VerifyDataRange = 0x00140026;
inline constexpr StatusCode kV7VerifyDataRead = 0x002E000A;
inline constexpr StatusCode kV7VerifyNotData = 0x002E000D;
inline constexpr StatusCode kV7VerifyFullFlag = 0x002E002F;
inline constexpr StatusCode kV7VerifyDataLoop = 0x002E000C;         // next link names the page, or a cycle
inline constexpr StatusCode kV7VerifyTooManyPages = 0x002E000F;
inline constexpr StatusCode kV7VerifyEmptySlot = 0x002E001A;        // an empty slot on a full page
inline constexpr StatusCode kV7VerifyRowNotInIndex = 0x00140028;    // (reported)
inline constexpr StatusCode kV7VerifyRowIdWrong = 0x00140029;       // (reported)
inline constexpr StatusCode kV7VerifyBlobOwner = 0x002E0024;        // (reported)
inline constexpr StatusCode kV7VerifyBlobUnreadable = 0x002E0025;   // (reported)
inline constexpr StatusCode kV7VerifyNodeZero = 0x00140016;         // page 0, or a descent too deep
inline constexpr StatusCode kV7VerifyNodeRange = 0x00140025;
inline constexpr StatusCode kV7VerifyNodeMemory = 0x400F007B;
inline constexpr StatusCode kV7VerifyNodeRead = 0x00140017;
inline constexpr StatusCode kV7VerifyNodeKind = 0x00140018;
inline constexpr StatusCode kV7VerifyNodeOrder = 0x00140008;
inline constexpr StatusCode kV7VerifyWsNodeZero = 0x00300005;       // page 0, or a descent too deep
inline constexpr StatusCode kV7VerifyWsNodeRange = 0x00140024;
inline constexpr StatusCode kV7VerifyWsNodeMemory = 0x40330062;
inline constexpr StatusCode kV7VerifyWsNodeRead = 0x00300002;
inline constexpr StatusCode kV7VerifyWsNodeKind = 0x00300004;
inline constexpr StatusCode kV7VerifyWsNodeOrder = 0x00300003;      // (reported)
// Checks beyond the phases' own, each with a status of its own: what a reader
// of the file trips over must not pass as clean.
inline constexpr StatusCode kV7VerifyDataPrev = status_make(0x2E, 0x60, 0);      // a data page's previous link
inline constexpr StatusCode kV7VerifyFreeSlots = status_make(0x2E, 0x61, 0);     // free-slot chain (reported)
inline constexpr StatusCode kV7VerifyFreeSlotLost = status_make(0x2E, 0x62, 0);  // deleted slot off it (reported)
inline constexpr StatusCode kV7VerifyBlobListHead = status_make(0x2E, 0x63, 0);  // a class-list head
inline constexpr StatusCode kV7VerifyBlobList = status_make(0x2E, 0x64, 0);      // a page along a class list
inline constexpr StatusCode kV7VerifyBlobSlots = status_make(0x2E, 0x65, 0);     // a slot page's free slots
inline constexpr StatusCode kV7VerifyBlobChain = status_make(0x2E, 0x66, 0);     // a chained BLOB (reported)
inline constexpr StatusCode kV7VerifyDataOffChain = status_make(0x2E, 0x67, 0);  // a data page on no chain (reported)
inline constexpr StatusCode kV7VerifyBlobOrphan = status_make(0x2E, 0x68, 0);    // a BLOB no row names (reported)
inline constexpr StatusCode kV7VerifyNodeHeight = status_make(0x14, 0x60, 0);    // descriptor height != depth
inline constexpr StatusCode kV7VerifyWsHeight = status_make(0x30, 0x61, 0);      // the same for a word index
inline constexpr StatusCode kV7VerifyRunChain = status_make(0x30, 0x60, 0);      // the chain of run pages
// What the header and the pages say about themselves, as any reader of the
// file takes it (each ends the check unless marked reported).
inline constexpr StatusCode kV7VerifyPageCounts = status_make(0x2E, 0x69, 0);    // high-water page, pages of the file
inline constexpr StatusCode kV7VerifyIndexDesc = status_make(0x18, 0x51, 0);     // an index descriptor
inline constexpr StatusCode kV7VerifyWordDesc = status_make(0x32, 0x51, 0);      // a word-index entry
inline constexpr StatusCode kV7VerifyDefaultBlock = status_make(0x2E, 0x6A, 0);  // the default-record block
inline constexpr StatusCode kV7VerifySerial = status_make(0x2E, 0x6B, 0);        // a serial number (reported)
inline constexpr StatusCode kV7VerifyColumns = status_make(0x2E, 0x6C, 0);       // a column or the serial column
inline constexpr StatusCode kV7VerifySlotCount = status_make(0x2E, 0x6D, 0);     // a data page's slots handed out
inline constexpr StatusCode kV7VerifyLeafIndex = status_make(0x15, 0x50, 0);     // leaf index byte, entry zero byte
inline constexpr StatusCode kV7VerifyNodeBounds = status_make(0x14, 0x61, 0);    // keys beyond their separators
inline constexpr StatusCode kV7VerifyWsPage = status_make(0x32, 0x52, 0);        // a word-index page's own bytes
inline constexpr StatusCode kV7VerifyWsBounds = status_make(0x30, 0x62, 0);      // words beyond their separators
inline constexpr StatusCode kV7VerifyWsRuns = status_make(0x30, 0x63, 0);        // a word's place in the runs
// What the header says of the record's special columns, and the BLOB slot
// pages' own fields, as the writers take them.
inline constexpr StatusCode kV7VerifySpecialColumn = status_make(0x2E, 0x78, 0);  // serial, time, list, exclusion
inline constexpr StatusCode kV7VerifyBlobSlotPage = status_make(0x2E, 0x79, 0);   // a slot page (reported)
inline constexpr StatusCode kV7VerifyBlobOffList = status_make(0x2E, 0x7A, 0);    // room, off its list (reported)

// Slot 26. Returns 0 when nothing was found or every problem found was
// reported and passed; else the status that ended the check. Ends with the
// verification notice and slot 21 whatever the result.
StatusCode vdb7_verify(VdbTable* t, int32_t level);

// The phases. Each expects the header loaded in t->header; the handle's
// cur_index names the 0-based index checked (0 after the row scan), and
// after a node found out of order current_page names that node.
StatusCode vdb7_verify_index_controls(VdbTable* t);
StatusCode vdb7_verify_sequence_sets(VdbTable* t, bool deep);
StatusCode vdb7_verify_free_chain(VdbTable* t);
StatusCode vdb7_verify_ws_set(VdbTable* t, bool deep);
// Walks count row ids of a word's run from position start of run page `page`
// (entries of width + 6 bytes), their sort keys never falling.
StatusCode vdb7_verify_ws_run(VdbTable* t, uint32_t page, uint32_t start, uint32_t count, uint32_t width);
StatusCode vdb7_verify_rows(VdbTable* t, bool check_keys, bool check_words);
StatusCode vdb7_verify_index_set(VdbTable* t);
StatusCode vdb7_verify_ws_index_set(VdbTable* t);

}  // namespace vorn
