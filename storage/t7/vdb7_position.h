// Positioning and record locks of type-7 tables: the operation slots that
// select an index (18), place the cursor before its first key (10), at a key
// (4) or between two keys (34), read a record and lock it (3), and release a
// record lock (29). Stepping the cursor is in storage/t7/vdb7_tree.h.
//
// What stays true:
// - Positioning replaces the whole cursor state (current index, direction,
//   leaf image and positions, end condition); selecting changes only the
//   direction; nothing here changes the file.
// - After a positioning the next step (slot 2) yields the first entry not
//   below the search key (descending: the last entry below it, the search
//   key being the given key increased by one unless the start is exclusive).
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;
struct VdbKeySpec;

// ---- Statuses ------------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusTooManyParts = 0x0012006C;   // more key parts than the index has
inline constexpr StatusCode kV7StatusKeyTooShort = 0x00120070;    // the key is shorter than its parts
inline constexpr StatusCode kV7StatusLockedDeleted = 0x002E0028;  // locked read of a deleted record
inline constexpr StatusCode kV7StatusEndKeyMemory = 0x400F006C;   // no memory for the range's end key
inline constexpr StatusCode kV7StatusBoundMemory = 0x400F00C6;    // no memory for the upper bound

// Slot 18: checks a signed index (1 to the header's indexes; a dropped one
// kV7StatusIndexDropped, else kV7StatusIndexNumber) and takes its sign as
// the direction. Nothing else changes.
StatusCode vdb7_select_index(VdbTable* t, int32_t index);
// Slot 10: index 0 makes the physical order current; ±n places the cursor
// before the first key of index n (descending: after the last). The header
// is reloaded. Statuses: the header load's, the selection's, the buffers'.
StatusCode vdb7_index_first(VdbTable* t, int32_t index);
// Slot 4: positions index ±n at the key of `key` (part count -1: the start
// of the index; 0: the given length up to K; n: the first n parts,
// kV7StatusTooManyParts / kV7StatusKeyTooShort). With end_flag and n > 0 the
// scan ends after the keys with the parts' prefix (kV7StatusRangeEnd). With
// exclusive an equal key is passed over.
StatusCode vdb7_range_start(VdbTable* t, int32_t index, const VdbKeySpec* key, int32_t end_flag, int32_t exclusive);
// Slot 34: positions index ±n at `low` and ends the scan after `high`
// (inclusive, compared over K bytes after padding).
StatusCode vdb7_range_between(VdbTable* t, int32_t index, const VdbKeySpec* low, const VdbKeySpec* high,
                              int32_t exclusive);
// Slot 3: reads the record as slot 1 does (at most the record length), then
// locks it: kV7StatusLockedDeleted for a deleted record; a refused lock runs
// the lock test (which notes the process in the way) and is returned.
StatusCode vdb7_read_locked(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t options);
// Slot 29: loads the header (its failure returned, except in the
// formatted-in-memory state) and releases the record's lock.
StatusCode vdb7_unlock_record(VdbTable* t, RowId id);

}  // namespace vorn
