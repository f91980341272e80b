// Opening a type-7 file into a handle, the header loads every operation
// starts with (slots 16 and 17), the opener count and partition map (slots 31
// and 36), and the growth of a file by rows and pages and its trimming.
//
// Open, under the header lock for every mode but 'R':
//   header read -> validated (decode) -> writing a file whose indexes or
//   word indexes no registered part maintains: refused
//   -> upgrade (written back) -> geometry
//   -> 'U' or own stale ownership: owner, bitmap and openers cleared
//   -> 'R': no bookkeeping -> another owner: refused -> own bit cleared
//   -> 'W': registered | 'X' (and 'U'): refused while openers exist, else
//   owner -> full header written, lock released
//   -> special columns -> columns, BLOB columns, slot table, page buffers,
//   key lists, word indexes, default record.
//
// What stays true:
// - Every header field that sizes or indexes something is checked before use
//   (vdb7_header_decode); a bad field gives its status and nothing is written.
// - A growth that fails part-way leaves the header, in the file and in the
//   buffer, counting only pages the file holds: pages are added before the
//   header counts them, and a trim writes the smaller count before it cuts.
// - A failed open leaves no header lock held and no partition registered.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;
struct VdbHeaderMark;

// ---- Statuses ------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusNotOpen = 0x00120048;       // header load on a handle that is not open
inline constexpr StatusCode kV7StatusLockReadOnly = 0x00120049;  // header lock asked for in mode 'R'
inline constexpr StatusCode kV7StatusOwnerPresent = 0x0019000E;  // an exclusive owner has the file
inline constexpr StatusCode kV7StatusOthersOpen = 0x0019000F;    // exclusive open refused: others have it open
inline constexpr StatusCode kV7StatusBlobOrder = 0x00360030;     // BLOB positions not strictly increasing
inline constexpr StatusCode kV7StatusRowIdMemory = 0x400F0056;   // no memory for the row-id bytes
inline constexpr StatusCode kV7StatusSlotMemory = 0x400F00AE;    // no memory for the slot table
inline constexpr StatusCode kV7StatusWorkMemory = 0x400F00C9;    // no memory for the work record
inline constexpr StatusCode kV7StatusRowCapacity = 0x00060007;   // growth below the row capacity
inline constexpr StatusCode kV7StatusTruncate = 0x00110080;      // the file could not be cut
inline constexpr StatusCode kV7StatusAutoPercent = 0x00120040;   // slot 22: percentage outside 0 to 155
inline constexpr StatusCode kV7StatusAutoMode = 0x00120041;      // slot 22: mode outside 0 to 7
// Schema module (0x36): the columns cannot be had. The open ends with
// success, without columns, when the column loader answers a status of this
// module.
inline constexpr uint32_t kV7SchemaModule = 0x36;
// Header fields the sizing reads (module 9, "Not a VDB table").
inline constexpr StatusCode kV7StatusKeyLength = status_make(9, 0x57, 0);  // an index's key length above 200
inline constexpr StatusCode kV7StatusPageCount = status_make(9, 0x58, 0);  // page counts out of range

// ---- Parts the open calls into ------------------------------------------------------
// The open hands the handle to these once the header is in place. Each entry
// left null takes its default.
struct Vdb7OpenParts {
  // Loads the columns from the stored schema. Default: vdb7_columns_load (a
  // file without a stored schema answers with a schema-module status and the
  // open succeeds without columns).
  StatusCode (*load_columns)(VdbTable* t) = nullptr;
  // Builds the BLOB column list from the header's `count` positions (record
  // offsets, strictly increasing, checked before the call). Default:
  // blob_columns_build.
  StatusCode (*blob_columns)(VdbTable* t, const uint16_t* positions, uint32_t count) = nullptr;
  // Builds the per-index key-part lists of the header's indexes. Default:
  // nothing (keys are built from the descriptors when needed), 0.
  StatusCode (*key_lists)(VdbTable* t) = nullptr;
  // Opens the header's word indexes. Default: wsidx_open_all for a writing
  // handle; a reading one opens them at its first word search.
  StatusCode (*word_indexes)(VdbTable* t) = nullptr;
  // Loads the stored default record. Default: the record of the header's
  // default-record page (vdb7_default_record); 0 when it names none.
  StatusCode (*default_record)(VdbTable* t) = nullptr;
};
// Registers the parts (null restores every default). Returns the previous
// registration (null when the defaults were in force).
const Vdb7OpenParts* vdb7_set_open_parts(const Vdb7OpenParts* parts);

// ---- Header loads ---------------------------------------------------------------------
// Slot 16: re-reads the header into the handle's header buffer (attached
// from the header pool when absent), under the header lock when `lock` is
// set, and upgrades an older sub-version (written back full or short as
// `full` asks). Nothing is read while header_in_memory is set. Statuses:
// kV7StatusNotOpen (handle not open), kV7StatusLockReadOnly (lock in mode
// 'R'), the lock's, kV7StatusReadShort, kV7StatusNotTable, kV7StatusNotType7,
// the upgrade's. On success a lock taken stays held (slot 21 releases it); on
// failure a lock taken here is released.
StatusCode vdb7_load_header(VdbTable* t, int32_t lock, int32_t full);
// Whether the short header in the file's mapping is still the handle's
// copy: what loading it again and comparing would tell, without the load.
// False too when the mapping does not serve it now. A comparison that finds
// them the same while no process holds the header lock settles the copy
// (header_settled): until a process takes the lock again, nothing is
// compared. With taken, the header mark the answer was taken under.
bool vdb7_header_same_in_mapping(VdbTable* t, VdbHeaderMark* taken = nullptr);
// Whether the handle's copy of the header was settled (above) with the
// header lock untouched from then to m's taking: it is the file's own header
// as m stands, and stays so while vdb_header_untouched_since(m).
bool vdb7_header_settled(const VdbTable* t, const VdbHeaderMark& m);
// Slot 16 without the lock, short, made only where it could change the
// handle's copy: not when the file's mapping holds the short header as the
// copy stands (of the current sub-version, which a load leaves as it is).
// With settled: the header mark the copy was compared under where it was
// (not quiet otherwise), which shows whether it is settled
// (vdb7_header_settled) and proves a read made next.
StatusCode vdb7_reload_header(VdbTable* t, VdbHeaderMark* settled = nullptr);
// Slot 17: 0 when the handle holds a header buffer, else slot 16.
StatusCode vdb7_need_header(VdbTable* t, int32_t lock, int32_t full);
// Attaches a header buffer when the handle holds none and, unless
// header_in_memory, reads the full header into it (kV7StatusReadShort); then
// allocates the work record (record length bytes, kV7StatusWorkMemory) when
// absent. No validation and no upgrade. On failure the header buffer
// attached here is released again.
StatusCode vdb7_ensure_header(VdbTable* t);
// vdb7_ensure_header for type-7 handles; 0 for any other.
StatusCode vdb_ensure_header(VdbTable* t);
// Attaches a header buffer, marks the handle type 7 and zeroes the buffer
// (page size bytes): the start of a new file's header. t->page_size must be
// set. Returns the attach's status.
StatusCode vdb7_header_buffer_init(VdbTable* t);

// The slot table of the handle's geometry: slots_per_page + 1 entries, entry
// i = 22 + i x record length below slots_per_page, the last 0.
// kV7StatusSlotMemory when it cannot be allocated (the old table kept).
StatusCode vdb7_slot_table(VdbTable* t);
// Releases the header buffer, both page buffers and the slot table.
void vdb7_release_buffers(VdbTable* t);

// ---- Open -------------------------------------------------------------------------------
// Opens the type-7 file on t->channel into t (mode, partition, scratch and
// header_in_memory set by the caller; an old-format header buffer of the
// first read, when present, is freed). Statuses: the header load's,
// vdb7_header_decode's field statuses, kVdbStatusNotSupported (writing a file
// with structures no registered part maintains), kV7StatusOwnerPresent and
// kV7StatusOthersOpen (blocking_pid names the process in the way, 0 when it
// cannot be found), the header write's, kV7StatusBlobOrder, the memory
// statuses and the parts' statuses. On failure the buffers attached here are
// released, no header lock is held and the partition is not registered; on
// success state is 2.
StatusCode vdb7_open(VdbTable* t);

// The partition step of a writing handle's close ('W' or 'X', registered, not
// scratch): under the header lock the partition is deregistered, an owner
// that is this partition cleared, and the full header written. 0 for any
// other handle; else the load's or the write's status (the lock released).
StatusCode vdb7_partition_leave(VdbTable* t);

// ---- Opener count and partition map ----------------------------------------------
// Slot 31. new_count < 0: *count = the file's opener count (header read
// without the lock). Else, under the header lock: *count = the old count, the
// count becomes new_count (1 instead of 0 while this handle is registered);
// a count of 0 also clears the owner and the bitmap; the full header is
// written. The header lock is released in every case.
StatusCode vdb7_open_count(VdbTable* t, int32_t* count, int32_t new_count);
// Slot 36: copies min(length, 4096) bytes of the file's partition bitmap to
// buffer and zeroes the rest of its length bytes. The header is re-read
// (checked and upgraded) unless header_in_memory.
StatusCode vdb7_partition_map(VdbTable* t, uint8_t* buffer, int32_t length);

// ---- Growth -------------------------------------------------------------------------------
// Index pages `rows` rows need at `fill` percent (1 to 100; another value is
// taken as 100), summed over the header's indexes in use; each index's node
// and leaf capacities are stored in its descriptor. kV7StatusKeyLength when
// an index's key length is above 200 (nothing stored).
StatusCode vdb7_index_estimate(VdbTable* t, uint32_t rows, uint32_t fill, uint64_t* pages);
// Grows the file to hold `rows` rows: the index and data pages the growth
// needs beyond the current row capacity (header bytes 14-17) are added at
// the end of the file (sparse for a scratch table) and counted in bytes
// 66-69; the capacity becomes `rows` and the full header is written. `flag`
// is kept for the slot's callers and not looked at. Statuses:
// kV7StatusRowCapacity (rows below the capacity), the estimate's,
// kV7StatusPageCount (the page count would pass 0xFFFFFFFF), the
// extension's, the header write's. On failure the header buffer is as it was.
// REQUIRES: a current header (under the header lock or in mode 'X').
StatusCode vdb7_extend_rows(VdbTable* t, uint32_t rows, int32_t flag);
// Cuts the file to its used pages (the high-water page, header bytes 50-53):
// the page count becomes that number and the full header is written, then
// the file is cut. kV7StatusPageCount when the high-water page lies below 3
// or beyond the page count (nothing changed); the header write's;
// kV7StatusTruncate when the cut fails (the header then counts fewer pages
// than the file holds, which is safe).
StatusCode vdb7_trim(VdbTable* t);

// Slot 12: modes 1 and 2 grow the file to hold `rows` rows (vdb7_extend_rows),
// mode 3 cuts it to its used pages (vdb7_trim; rows not looked at). Runs
// under the whole-file lock (vdb_file_lock_take: taken and released unless
// the handle holds it) with the full header re-read under the header lock,
// which it releases (slot 21) whatever the outcome; the caller must not hold
// the header lock. The grow hooks run around it: vdb_notify_grow_before
// first, vdb_notify_grow_after (mode, rows) after success. Statuses:
// kVdbStatusBadGrowMode (nothing done), kV7StatusNotOpen, the locks' and the
// header load's, then those of vdb7_extend_rows or vdb7_trim.
StatusCode vdb7_grow_rows(VdbTable* t, uint32_t rows, int32_t mode);
// Slot 12's twin: the hook before runs only when notify_start is not 0, and
// no completion hook runs; otherwise the same.
StatusCode vdb7_grow_rows_ex(VdbTable* t, uint32_t rows, int32_t mode, int32_t notify_start);
// Slot 22: header byte 20 = percentage / 5 in bits 0-4, mode in bits 5-7
// (the file extends itself when bit 6 is set and the percentage is not 0),
// written under the header lock, which is released whatever the outcome.
// kV7StatusAutoPercent (outside 0 to 155) and kV7StatusAutoMode (outside 0 to
// 7) change nothing; else the header load's or write's status (the header
// buffer then keeps the byte the file holds).
StatusCode vdb7_set_autoextend(VdbTable* t, int32_t percentage, int32_t mode);

}  // namespace vorn
