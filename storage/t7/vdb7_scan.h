// Reading a type-7 table in physical order: the batch read (slot 6), the
// sequential read (slot 7) and the physical step of slot 2 (index 0 while
// the current index is the physical order). Data pages are found by their
// page headers from page 3 up to the header's high-water page; a slot whose
// first byte is 0xFF is a deleted record and is skipped.
//
// Scan state in the handle: scan_page and scan_slot (the next slot), shared
// by the batch read and the physical step; scan_image, a copy of a data page
// read whole when the scan enters it, and scan_image_page, the page it holds
// (0 for none); scan_slots for the step; batch_count, the records the batch
// read delivered so far, -1 once the pages ran out after records were
// delivered. The batch read delivers a page's records from the copy read
// when it entered the page (a new scan, slot 6 with sequence number 1 or
// slot 7 restarted, reads each page again), as the old formats' read-ahead
// delivers records from the bytes it read.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;
struct RowIdArray;

// ---- Statuses ------------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusBatchSequence = 0x0001001B;    // sequence number out of step
inline constexpr StatusCode kV7StatusBatchEnded = 0x0002001F;       // the scan ended on the last call
inline constexpr StatusCode kV7StatusSequentialEnd = 0x00020021;    // sequential read past the end
inline constexpr StatusCode kV7StatusBatchEmpty = 0x00020022;       // no record left
inline constexpr StatusCode kV7StatusNoDataPage = 0x00020035;       // no further data page
inline constexpr StatusCode kV7StatusStepNotData = 0x00340060;      // the step's page is not a data page
inline constexpr StatusCode kV7StatusBatchNotData = 0x00340092;     // the batch's page is not a data page
inline constexpr StatusCode kV7StatusRowIdArraySmall = 0x401C0041;  // array elements below 20 bytes
inline constexpr StatusCode kV7StatusScanMemory = 0x400F0071;       // no scan buffer

// Slot 6: first.slot is a sequence number (1 starts a new scan; otherwise it
// must be batch_count + 1, kV7StatusBatchSequence). Reads up to *count live
// records (capped by length / record length and by the array) in physical
// order into buffer, one record length apart, their RowIds into rowids (may
// be null) and the last slot covered into *last (may be null); *count
// becomes the number delivered. Running out of pages with records delivered
// gives 0 and marks the scan ended (the next call gets kV7StatusBatchEnded
// and a new start); with none delivered kV7StatusBatchEmpty.
StatusCode vdb7_read_batch(VdbTable* t, RowId first, int32_t* count, uint8_t* buffer, int32_t length,
                           RowIdArray* rowids, RowId* last);
// Slot 7: the next live record in physical order into record (read_length
// bytes) with its RowId; restart begins again at the first data page.
// kV7StatusSequentialEnd once the scan has ended, until restarted.
StatusCode vdb7_read_sequential(VdbTable* t, int32_t restart, uint8_t* record, RowId* out);
// What the sequential reads (slot 7, not restarted) would still do, without
// delivering records: *count becomes the number of records they would
// deliver from the scan's position on, the scan is left where they would
// leave it, and the status the read after the last of them would return is
// returned (kV7StatusSequentialEnd or kV7StatusBatchEmpty at the end, or the
// read failure that would stop them). Each page is read once, as those
// reads read it, but in the file's mapping where it serves, and of each
// slot only its mark. kVdbStatusNotSupported, with nothing changed, for a handle whose reads
// deliver no whole record.
// Right after the scan's first record (a count of the whole table), the
// count is of the whole table as it is now, less that record: the header's
// row count when the side file says it is exact of the header the file holds
// (storage/core/vdb_undo.h; the scan then ends, kV7StatusSequentialEnd),
// else every page walked again from the first (and when that walk met no
// writer and found the header's count, the count is stored exact).
StatusCode vdb7_sequential_count(VdbTable* t, uint64_t* count);
// The most live rows the data pages of the file whose header is `header`
// (its short header at least) can hold: its data pages, no more than the
// pages a walk visits, each full. The bound a count from the header's row
// count keeps to.
uint64_t vdb7_rows_held(const VdbTable* t, const uint8_t* header);
// The physical step of slot 2: the RowId of the next live record after the
// scan position (scan_page 0 starts before page 3). kV7StatusNoDataPage at
// the end.
StatusCode vdb7_scan_step(VdbTable* t, RowId* out);

}  // namespace vorn
