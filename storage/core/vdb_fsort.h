// The engine's external sort: fixed-length records of a work file put into
// ascending order within a memory budget.
//
// What stays true:
// - A work file is a temporary channel opened by the caller: records of one
//   length L back to back, no header; its record count is its size / L (a
//   remainder is ignored).
// - Records compare as unsigned bytes over their whole length; the first
//   differing byte decides. Equal records are identical bytes, so their order
//   among themselves does not matter.
// - When the records fit in the budget they are sorted in memory and written
//   back in place (not at all when they were in order already). Otherwise the file is cut into runs of budget / L records,
//   each sorted into a second work file at the offset it came from, and all
//   runs are merged in one pass back into the work file from offset 0.
// - Whatever the sort hands back (the second work file, the work memory) the
//   caller releases after the call, on success and on failure alike.
// - One sort runs at a time (the engine has no threads of its own); the
//   comparison length is passed to each comparison, never kept globally.
// - A block already in order costs one pass comparing neighbours, one in
//   descending order one more pass that reverses it.
//
// The builders gather their key records with an FsortGather: records stay in
// memory while they fit the budget (then they are sorted there and read back
// from there), and all go to the work file the first time one more would not
// (then the work file is sorted with fsort_records and read back from it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/chan/channel.h"
#include "runtime/base/status.h"

namespace vorn {

// Statuses of the sort.
inline constexpr StatusCode kFsortSeekStart = status_make(17, 0x0E, 0);     // seek to 0 failed
inline constexpr StatusCode kFsortSeekEnd = status_make(17, 0x0F, 0);       // seek to the end failed
inline constexpr StatusCode kFsortSeekRewind = status_make(17, 0x10, 0);    // second seek to 0 failed
inline constexpr StatusCode kFsortTooMany = status_make(1, 0x09, 0);        // more records asked than held
inline constexpr StatusCode kFsortNoMergeFile = status_make(1, 0x0A, 0);    // second work file not opened
inline constexpr StatusCode kFsortRunTooLarge = status_make(19, 0x05, 0);   // run bytes above 2^31-1; bad length
inline constexpr StatusCode kFsortNoMemory = status_make(15, 0x16, 1);      // work memory not reserved
inline constexpr StatusCode kFsortRunRead = status_make(17, 0x12, 0);       // short read of a run
inline constexpr StatusCode kFsortRunWrite = status_make(17, 0x14, 0);      // short write of a run
inline constexpr StatusCode kFsortMergeSeek = status_make(17, 0x15, 0);     // seek before the merge failed
inline constexpr StatusCode kFsortBudgetTooSmall = status_make(19, 0x04, 0);  // less than one record a buffer
inline constexpr StatusCode kFsortRefillRead = status_make(17, 0x0D, 0);    // short read refilling a run
inline constexpr StatusCode kFsortMergeWrite = status_make(17, 0x0C, 0);    // short write of a full buffer
inline constexpr StatusCode kFsortCountMismatch = status_make(1, 0x0B, 0);  // merge gave other than N records
inline constexpr StatusCode kFsortLastWrite = status_make(17, 0x16, 0);     // short write of the last buffer

// One run during the merge. The buffer lies inside the work memory.
struct FsortRun {
  int32_t remaining;     // records of the run still on file
  int32_t buffered;      // records now in the buffer, counted from head
  uint64_t next_offset;  // file offset of the first record not yet read
  uint8_t* buffer;       // start of the run's buffer
  uint8_t* head;         // the run's smallest unconsumed record
};

// Sorts the first record_count records (all of them when record_count <= 0)
// of work, each record_length bytes, into ascending unsigned-byte order, using
// about budget bytes of memory plus a small table per run.
//
// *merge_out receives the second work file when one is opened and *work_memory
// the work memory block once it is reserved (both are set to null first). The
// caller closes the one (chan_close) and frees the other (vm_free_accounted)
// after the call whatever the result. On success the first record_count
// records of work, from offset 0, are in order; the channel's position is not
// defined afterwards. On failure the work file's contents are undefined.
//
// Returns kStatusOk or one of the kFsort* statuses above. A record length
// below 1 gives kFsortRunTooLarge; a budget that holds less than one record
// (including a negative one) when the records do not fit gives
// kFsortBudgetTooSmall.
StatusCode fsort_records(int32_t record_length, int32_t record_count, Channel* work, Channel** merge_out,
                         void** work_memory, int32_t budget);

// Reads the next stretch of run (at most merge_records records) from merge
// into its buffer and sets head to the buffer's start. *exhausted is set when
// the run had nothing left on file (nothing is read then). kStatusOk, or
// kFsortRefillRead on a short read.
StatusCode fsort_refill_run(Channel* merge, FsortRun* run, int32_t record_length, int32_t merge_records,
                            bool* exhausted);

// Puts count records of length bytes at records into the order above, in
// memory. *moved (when not null) tells whether any record changed place.
// Records of up to 64 bytes are sorted where they lie (a radix sort by their
// bytes; a stretch of records that share more than 16 bytes after the
// records' common beginning takes the table below when it can be had).
// Longer records go through a table of 16 bytes a record and a second copy
// of the records: kFsortNoMemory when that memory cannot be had, and the
// records are then as they were. kStatusOk otherwise.
StatusCode fsort_in_memory(uint8_t* records, uint64_t count, uint32_t length, bool* moved);

// A stretch of gathered records in memory: bytes from offset.
struct FsortStretch {
  uint64_t offset;
  uint64_t bytes;
};

// Key records on their way to a sort. Fill in work, length, budget, the two
// statuses and (when known) expected, the rest zero; release with
// fsort_gather_release.
//
// Records gathered in memory that form ascending stretches lying wholly one
// above another (a table loaded in key order and walked page by page in
// another order of pages) are not sorted: the stretches are read back in the
// order of their first records.
//
// With stream set, records that arrive in ascending order are held in memory
// only stream bytes at a time: each time that fills, they go to the work
// file and the same memory takes the next ones; they are read back from the
// work file without a sort. The first record found below its predecessor
// ends that: from then on the records gather as without stream (in memory up
// to the budget when none went to the work file yet). A build over rows in
// key order so never takes memory for all its records.
struct FsortGather {
  Channel* work;           // the work file, opened by the caller (not closed here)
  uint32_t length;         // L, at least 1
  uint64_t budget;         // bytes of records that may stay in memory
  StatusCode short_write;  // a write to the work file fell short
  StatusCode no_memory;    // no memory for the records
  uint64_t expected;       // bytes of records the caller expects (0: not known)
  uint64_t stream;         // bytes held at a time while records come in order (0: no streaming)
  bool disordered;         // a record below its predecessor was met
  uint8_t* last_written;   // heap, length bytes: the last record streamed to the work file
  uint8_t* memory;         // capacity bytes: heap, or a work area (mapped)
  uint64_t capacity;
  uint64_t held;           // bytes of records in memory, not yet on file
  uint64_t count;          // records gathered in all
  bool on_file;            // records went to the work file
  // Reading back from memory: stretches (heap, stretch_count of them; null
  // for one stretch, the whole memory), the current one and the next byte in
  // it.
  FsortStretch* stretches;
  uint64_t stretch_count;
  uint64_t stretch_at;
  uint64_t read_at;
  uint64_t mapped;  // memory is a work area of this many bytes (plat_vm_work_alloc); 0: heap
};

// Room for the next record: *slot receives length bytes (their contents
// undefined) that the caller fills before the next call. Records that would
// pass the budget (or while streaming, the stream's memory) are first
// written to the work file, all of them. kStatusOk, g->no_memory, or
// g->short_write.
StatusCode fsort_gather_next(FsortGather* g, uint8_t** slot);

// When records went to the work file already, writes the ones still in
// memory there too (nothing otherwise). kStatusOk, g->short_write, or
// g->no_memory while streaming.
StatusCode fsort_gather_flush(FsortGather* g);

// Puts the gathered records in order: in memory when none went to the work
// file; otherwise the records still in memory are written (last_write on a
// short write), the work file is sorted by fsort_records within the budget
// (its statuses) and rewound (rewind_failed). Afterwards fsort_gather_read
// gives the records in order.
StatusCode fsort_gather_sort(FsortGather* g, StatusCode last_write, StatusCode rewind_failed);

// The next stretch of sorted records, at most room bytes (a whole number of
// records, room >= length; fewer where a stretch in memory ends): *records
// points into the gathered memory or into buffer (room bytes, read from the
// work file). Returns the bytes given, 0 at the end, -1 for a failed or
// partial read of the work file.
long fsort_gather_read(FsortGather* g, uint8_t* buffer, size_t room, const uint8_t** records);

// Forgets every record gathered, in memory and on the work file (which is
// cut back to empty), so that gathering starts again; the memory stays.
// kStatusOk, or g->short_write when the work file cannot be cut back.
StatusCode fsort_gather_reset(FsortGather* g);

// Frees the memory of g (the work file stays the caller's).
void fsort_gather_release(FsortGather* g);

}  // namespace vorn
