// Verification of old-format table files (slot 26) and the index rebuild
// (slot 13).
//
// Verification reads only and stops at the first fault with its status; the
// handle's `cur_index` (0-based) and `current_record` name the index and the
// record (or, after a node-order fault, the index node) at fault. Levels:
//   1 or less  index controls (each index's number of keys = live records)
//   2          and the sequence sets, the free record chain, the free index
//              chain
//   3          and every live record's keys found in every index
//   4          and each leaf entry's record read and its key rebuilt
//   5          and the entry with the record's own number found among
//              equal keys
//   6 or more  and the index nodes of every index walked from its root
// A file whose header carries the rebuild-in-progress marker (stamp seconds
// 0xFFFFFFFF) is reported with kOldVerifyRebuildRunning before anything
// else: its indexes are being, or were left half, rebuilt.
//
// Every walk is bounded: a leaf chain longer than the index area, a tree
// deeper than 20 levels, a chain naming a block or record outside the file's
// area gives a status; no walk runs for ever.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- Verification statuses --------------------------------------------------
inline constexpr StatusCode kOldVerifyKeyCount = 0x00180005;        // descriptor's keys != live records
inline constexpr StatusCode kOldVerifyLeafKeys = 0x00180006;        // keys in the leaves != live records
inline constexpr StatusCode kOldVerifyRebuildRunning = 0x00180007;  // the rebuild-in-progress marker
inline constexpr StatusCode kOldVerifyLeafRead = 0x000B0006;
inline constexpr StatusCode kOldVerifyFreeBlockRead = 0x000B0007;
inline constexpr StatusCode kOldVerifyPrevLink = 0x00150008;
inline constexpr StatusCode kOldVerifyKeyOrder = 0x00150009;
inline constexpr StatusCode kOldVerifyLastLeaf = 0x0015000A;
inline constexpr StatusCode kOldVerifyLeafDuplicate = 0x0004000F;
inline constexpr StatusCode kOldVerifyNodeOrder = 0x0004000E;
inline constexpr StatusCode kOldVerifyRecordRange = 0x00010015;
inline constexpr StatusCode kOldVerifyKeyDiffers = 0x00010002;
inline constexpr StatusCode kOldVerifyNoKeyBuffer = 0x401C0007;
inline constexpr StatusCode kOldVerifyFreeNotDeleted = 0x00160002;
inline constexpr StatusCode kOldVerifyFreeTooMany = 0x00160005;
inline constexpr StatusCode kOldVerifyFreeCount = 0x00160003;
inline constexpr StatusCode kOldVerifyLiveCount = 0x00160001;
inline constexpr StatusCode kOldVerifyFreeBlockMark = 0x00170003;
inline constexpr StatusCode kOldVerifyFreeBlocksTooMany = 0x00170005;
inline constexpr StatusCode kOldVerifyFreeBlockCount = 0x00170004;
inline constexpr StatusCode kOldVerifyUniqueOther = 0x00140007;
inline constexpr StatusCode kOldVerifyRunNoFlag = 0x00140009;
inline constexpr StatusCode kOldVerifyRunKeyChanges = 0x0014000A;
inline constexpr StatusCode kOldVerifyRunNextRead = 0x0014000B;
inline constexpr StatusCode kOldVerifyNodeZero = 0x00140002;
inline constexpr StatusCode kOldVerifyNodeBlock = 0x0014001D;
inline constexpr StatusCode kOldVerifyNodeDepth = 0x00140005;
inline constexpr StatusCode kOldVerifyNoKeyedIndex = 0x3FFF0000;

// Slot 26: verifies at level (header lock taken unless the mode is 'R';
// the update is ended with the status).
StatusCode vdb_old_verify(VdbTable* t, int32_t level);
StatusCode vdb_old_verify_sequence_sets(VdbTable* t, bool deep);
StatusCode vdb_old_verify_free_records(VdbTable* t);
StatusCode vdb_old_verify_free_blocks(VdbTable* t);
StatusCode vdb_old_verify_records(VdbTable* t, bool run);
// The index nodes below block (of `index_desc`) in strictly rising key
// order, at most 20 levels deep.
StatusCode vdb_old_verify_node(VdbTable* t, uint32_t block);

// ---- Index rebuild -------------------------------------------------------------
inline constexpr StatusCode kOldRebuildNoMap = 0x400F0019;
inline constexpr StatusCode kOldRebuildBadKind = 0x001200C1;
inline constexpr StatusCode kOldRebuildWorkOpen = 0x0008000E;
inline constexpr StatusCode kOldRebuildNoRecordBuffer = 0x400F0018;
inline constexpr StatusCode kOldRebuildShortFull = 0x00110017;
inline constexpr StatusCode kOldRebuildShortLast = 0x0011001E;
inline constexpr StatusCode kOldRebuildRewind = 0x0011001F;
inline constexpr StatusCode kOldRebuildShortRead = 0x00110020;
inline constexpr StatusCode kOldRebuildNoEmptyLeaf = 0x0005000B;
inline constexpr StatusCode kOldRebuildNoFirstLeaf = 0x00050005;
inline constexpr StatusCode kOldRebuildNoNextLeaf = 0x00050006;
inline constexpr StatusCode kOldRebuildNoExtents = 0x400F006A;
// The quick rebuild's own failures (never returned: the full rebuild runs).
inline constexpr StatusCode kOldRebuildQuickKeyCount = 0x00180002;
inline constexpr StatusCode kOldRebuildQuickRelease = 0x00180003;
inline constexpr StatusCode kOldRebuildQuickTotal = 0x00180004;
inline constexpr StatusCode kOldRebuildQuickLeafRead = 0x00150001;
inline constexpr StatusCode kOldRebuildQuickPrevLink = 0x00150002;
inline constexpr StatusCode kOldRebuildQuickNeighbour = 0x00150003;
inline constexpr StatusCode kOldRebuildQuickNext = 0x00150004;
inline constexpr StatusCode kOldRebuildQuickNextLink = 0x00150005;
inline constexpr StatusCode kOldRebuildQuickKeyOrder = 0x00150006;
inline constexpr StatusCode kOldRebuildQuickLastLeaf = 0x00150007;
inline constexpr StatusCode kOldRebuildQuickDuplicate = 0x00040001;
inline constexpr StatusCode kOldRebuildDefaultBudget = 16384;
// The marker in the stamp's seconds while a rebuild runs.
inline constexpr uint32_t kOldRebuildRunning = 0xFFFFFFFF;

// Slot 13: kind 0 keeps the leaves (unlinking empty ones) and builds new
// index nodes over them, falling back on the full rebuild when the leaves,
// the key counts or the free chain do not pass; kinds 1 and 3 run the full
// rebuild, kind 3 gathering a version-6 file's data into one extent behind
// one index extent first (vdb_old_gather_data) when it has more than two
// extents in all; any other kind kOldRebuildBadKind, with nothing changed
// but the stamp's time. megabytes > 0 sets the sort budget (else 16,384
// bytes); notify runs the rebuild hooks. The header lock stays held: the
// caller ends the update.
//
// From its start the file's header carries the rebuild-in-progress marker
// (stamp seconds 0xFFFFFFFF, this process's tag); only a rebuild that
// completes replaces it by the time of the rebuild. A rebuild that fails,
// or a process that stops, leaves the marker, and the header's counts and
// descriptors as they were before: the indexes must be rebuilt again
// (kind 1) before the table is used. A marker that cannot be written ends
// the rebuild before anything else is written.
StatusCode vdb_old_rebuild_indexes(VdbTable* t, int32_t kind, int32_t n, int32_t megabytes, int32_t notify);
StatusCode vdb_old_rebuild(VdbTable* t, int32_t kind, int32_t budget);

// Run by a change (an addition, deletion, update or batch write) once it
// holds the header lock and has read the header, before it reads or writes
// a key: a marker seen under the lock was left by a rebuild that stopped or
// failed (a running rebuild holds the lock to its end), whose indexes may be
// laid out in part over the blocks the header's descriptors still name. The
// full rebuild (kind 3, the default budget) lays them out again first, so
// the change never meets another rebuild's half-written blocks; the marker
// does not tell the kind that stopped, and kind 3 also completes a gathering
// of the data stopped before its header was written. 0 without a
// marker or without the header lock (nothing is changed then); else the
// rebuild's status, the header buffer holding what it wrote.
StatusCode vdb_old_finish_stopped_rebuild(VdbTable* t);

}  // namespace vorn
