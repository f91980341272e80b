// Old-format slots 5 and 7: reading records in key order and in physical
// order.
//
// Physical-order reading keeps a 64 KB read-ahead on the handle
// (read_ahead, released with the handle's buffers): a batch of whole records
// that ends before the header's next record number and at the end of the
// data extent it starts in.
//
// Not thread-safe: one thread uses a handle at a time.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;

inline constexpr StatusCode kOldScanStatusEnd = 0x0002000A;       // "End of file"
inline constexpr StatusCode kOldScanStatusNoMemory = 0x400F001F;  // the read-ahead buffer

// 5: with restart set positions index at its first key (slot 10); steps to
// the next key (slot 2) and reads that record into record with the handle's
// read length (slot 1); *out its row id.
StatusCode vdb_old_next_record(VdbTable* t, int32_t index, int32_t restart, uint8_t* record, RowId* out);
// 7: the next record in physical order that is not deleted (first byte
// 0xFF), read through a 64 KB read-ahead in batches that end at the record
// counter and at the end of their data extent; the record (record length
// bytes) is copied into record. Restart begins at record 1.
// kOldScanStatusEnd at the end; kOldScanStatusNoMemory; the read's status.
StatusCode vdb_old_read_sequential(VdbTable* t, int32_t restart, uint8_t* record, RowId* out);
// What the reads of slot 7 (not restarted) would still deliver, without
// delivering it: *count the records they would, the scan left where they
// would leave it, and the status the read after the last would return
// (kOldScanStatusEnd, or the failure that would stop them). Of each record
// only its first byte is looked at, where the file's mapping holds it
// (vdb_file_view_mapped); kOldStatusNoBuffer before the scan's first read.
StatusCode vdb_old_count_sequential(VdbTable* t, uint64_t* count);

}  // namespace vorn
