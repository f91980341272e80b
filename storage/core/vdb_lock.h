// Record, header and table locks; the process's lock list and handle list.
//
// Between processes the engine uses byte-range locks on the table file
// (runtime/filelock.h): the header lock on bytes 0-511 guards every change of
// the file header and waits until it is granted, taking it as soon as the
// holder lets go; a record lock covers the bytes of one record and a table
// lock the whole file, both refused at once when held elsewhere.
//
// Inside the process each file has a lock list: a chain of LockEntry records
// naming each locked row (or the whole table) and the handle that holds it.
// A lock is refused in the process before the system is asked, so one handle
// never waits on a lock that another handle of this same thread holds.
//
// What stays true:
// - Handles of this process with the same file identity and a mode of 'U',
//   'W' or 'X' form a same-file group (older_same_file / newer_same_file). The
//   newest member holds the group's chain in lock_chain; the others hold 0.
//   A handle outside a group holds its own chain.
// - Entries live in one process-wide pool addressed by index; index 0 is never
//   used; the pool grows by 100 entries and never reaches 0x100000 entries.
// - A handle takes part in the lock list only when it is not a scratch table
//   and its database has its catalogue open (vdb_lock_set_participation);
//   for any other handle every lock-list operation returns 0 at once and only
//   the byte-range locks apply (which still refuse overlaps between handles
//   of this process).
// - The header lock and the table lock both enter the whole-table row id
//   kRowIdWholeTable; the entry remembers which of the two it is, so that a
//   handle's own header lock never reads as "the whole table is held".
// - The header lock of a handle that holds the whole-table lock rides on that
//   lock: no second byte-range lock is taken (it would overlap the handle's
//   own and wait for ever).
//
// Not thread-safe: the engine runs one thread at a time per process.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "runtime/chan/filelock.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct Channel;
struct VdbCountSeen;
struct VdbTable;

// ---- Statuses --------------------------------------------------------------------
// The module of the header lock's and the lock tests' statuses.
inline constexpr uint32_t kLockStatusModule = 0x1A;
inline constexpr StatusCode kLockStatusRangeFailed = 0x000C0002;    // file_lock_retry failed; old table lock
inline constexpr StatusCode kLockStatusOldRecord = 0x000C0001;      // old record lock held elsewhere
inline constexpr StatusCode kLockStatusRecord7 = 0x000C0003;        // type-7 record lock held elsewhere
inline constexpr StatusCode kLockStatusExclusive = 0x000C0007;      // 'X' header lock while another handle holds locks
inline constexpr StatusCode kLockStatusRowHere = 0x000C0008;        // row already locked in this process
inline constexpr StatusCode kLockStatusTableHeldRow = 0x000C0009;   // another handle holds the whole table (row lock)
inline constexpr StatusCode kLockStatusTableHeld = 0x000C000A;      // another handle holds the whole table
inline constexpr StatusCode kLockStatusTestFailedOld = 0x000D0003;  // lock test without an answer (old)
inline constexpr StatusCode kLockStatusUnlockOld = 0x000D0004;      // old record unlock failed
inline constexpr StatusCode kLockStatusNotHeld = 0x000D0005;        // the row is not held
inline constexpr StatusCode kLockStatusNoEntry = 0x000D0006;        // no such entry to remove
inline constexpr StatusCode kLockStatusUnlock7 = 0x000D0050;        // type-7 record unlock failed
inline constexpr StatusCode kLockStatusTestFailed7 = 0x000D0051;    // lock test without an answer (type 7)
inline constexpr StatusCode kLockStatusReleaseRows = 0x000D0054;    // a row unlock failed while releasing rows
inline constexpr StatusCode kLockStatusNotLockable = 0x001A0000;    // the file's lock file refused (not the table's)
inline constexpr StatusCode kLockStatusHeaderOld = 0x001A0003;      // old header lock failed
inline constexpr StatusCode kLockStatusLockedOld = 0x001A0006;      // locked by another process (old)
inline constexpr StatusCode kLockStatusHeader7 = 0x001A0008;        // type-7 header lock failed
inline constexpr StatusCode kLockStatusLocked7 = 0x001A0009;        // locked by another process (type 7)
inline constexpr StatusCode kLockStatusOtherOwner = 0x001A000A;     // test: the entry belongs to another handle
inline constexpr StatusCode kLockStatusRemoveOther = 0x001A000B;    // remove: the entry belongs to another handle
inline constexpr StatusCode kLockStatusReleaseOther = 0x001A000C;   // release rows: another handle's row
inline constexpr StatusCode kLockStatusReadOnly = 0x001A001A;       // old header lock in mode 'R'
inline constexpr StatusCode kLockStatusPoolFull = 0x001200D6;       // the pool cannot grow further
inline constexpr StatusCode kLockStatusNoMemory = 0x400F00CB;       // first pool allocation failed
inline constexpr StatusCode kLockStatusNoMemoryGrow = 0x400F00CC;   // pool reallocation failed

// Bytes of the header lock.
inline constexpr uint64_t kHeaderLockLength = 512;

// ---- The pool ------------------------------------------------------------------
enum class LockKind : uint8_t {
  kRow = 0,     // one record
  kTable = 1,   // the whole-table lock (kRowIdWholeTable)
  kHeader = 2,  // the header lock (kRowIdWholeTable)
};

struct LockEntry {
  RowId rowid;      // kRowIdWholeTable for the header and table locks
  VdbTable* owner;  // the handle that holds the lock
  uint32_t next;    // next entry of the chain or of the free list; 0 ends it
  LockKind kind;
};

inline constexpr uint32_t kLockPoolStep = 100;
inline constexpr uint32_t kLockPoolLimit = 0x100000;  // the capacity stays below this

// The entry at index i (1 to capacity - 1); for inspection and tests.
const LockEntry* lock_pool_entry(uint32_t index);
uint32_t lock_pool_capacity();

// ---- Participation ---------------------------------------------------------------
// Whether the database of a handle's environment has its catalogue open. The
// database layer registers it; the default answers false (no database layer:
// no handle takes part). Null restores the default.
using VdbCatalogueOpenFn = bool (*)(const VdbTable* t);
void vdb_lock_set_participation(VdbCatalogueOpenFn fn);
// Not scratch, and the catalogue of its database is open.
bool lock_list_participates(const VdbTable* t);

// ---- File-lock wrappers ------------------------------------------------------------
// The longest a waiting lock (a header lock, a wait for the whole file) waits
// for another holder: VORN_LOCK_WAIT seconds (1 to 86400), read on the first
// wait of the process; 60 seconds when it is unset or out of range. No holder,
// of whatever account, holds a writer up for longer than that.
inline constexpr uint32_t kLockWaitDefaultSeconds = 60;
inline constexpr uint32_t kLockWaitMaxSeconds = 86400;
uint32_t vdb_lock_wait_limit_ms();
// Sets this process's limit (0: back to the setting) and returns the one it
// replaces. For tests and tools that want a shorter limit.
uint32_t vdb_lock_set_wait_limit_ms(uint32_t ms);

// file_lock with lock_retry_wait as the retry callback: 0, or
// kLockStatusRangeFailed when file_lock fails. Actions: 0 unlock, 1 lock once,
// 2 lock and wait (for as long as the range stays locked elsewhere, taking it
// as soon as it is free, but no longer than vdb_lock_wait_limit_ms: then it
// fails), 3 test.
StatusCode file_lock_retry(Channel* ch, int action, uint32_t offset_low, uint32_t offset_high, uint32_t length_low,
                           uint32_t length_high);
StatusCode file_lock_retry64(Channel* ch, int action, uint64_t offset, uint64_t length);
// Reason 2 (locked by someone else): count a wait, return 1 (try again).
// Any other reason: 0. It never gives up, so file_lock_retry's waiting action
// waits, in the kernel, until the range is free or the wait's limit is
// reached.
int lock_retry_wait(int reason);
// How many waits lock_retry_wait has let begin in this process (one per
// refused first try of a waiting lock).
uint32_t lock_retry_waits();
// file_lock's result with the caller's callback.
int file_lock_with(Channel* ch, int action, uint64_t offset, uint64_t length, int (*callback)(int));
// file_lock_retry with action 0.
StatusCode file_unlock_range(Channel* ch, uint64_t offset, uint64_t length);
// Which process holds a range: no probe exists, so always 0 (no answer).
int lock_probe(Channel* ch, int32_t* blocking_pid, uint64_t position);

// ---- Handle list and same-file groups ----------------------------------------------
// Inserts at the head (newest) / unlinks; the head of the list.
void vdb_table_list_add(VdbTable* t);
void vdb_table_list_remove(VdbTable* t);
VdbTable* vdb_table_list_first();

// The newest handle of another member of t's group: a handle with the same
// file identity and a mode 'U', 'W' or 'X', followed along newer_same_file to
// its end; null when there is none. The identities {0, 0} and the
// just-created kRowIdWholeTable name no particular file: handles with them
// group only when their paths are equal too.
VdbTable* same_file_find(const VdbTable* t);
// 1 when same_file_find finds none.
int same_file_alone(const VdbTable* t);
// With reset_identity the identity becomes kRowIdWholeTable. For modes 'U',
// 'W', 'X' joins the group as its newest member, taking over its chain.
void same_file_join(VdbTable* t, int reset_identity);
// Drops every entry t owns from the group's chain, unlinks t from the group
// (the chain passes to the next older member when t was the newest), and sets
// the identity to {0, 0}.
void same_file_leave(VdbTable* t);

// ---- Lock-list operations ------------------------------------------------------------
// All return 0 at once for a handle that does not take part.
//
// Adds an entry (a row, or kRowIdWholeTable for the table lock) after the
// in-process conflict checks: for the whole table, in mode 'X' any entry of
// another handle gives kLockStatusExclusive, otherwise a whole-table entry of
// another handle gives kLockStatusTableHeld; for a row, an entry of the same
// row (whoever holds it) gives kLockStatusRowHere and a whole-table entry of
// another handle kLockStatusTableHeldRow. Pool statuses: kLockStatusPoolFull,
// kLockStatusNoMemory, kLockStatusNoMemoryGrow.
StatusCode lock_list_add(VdbTable* t, RowId id);
// Removes the first entry of the row (any owner): kLockStatusNoEntry when the
// chain has none, kLockStatusRemoveOther when another handle holds it.
StatusCode lock_list_remove(VdbTable* t, RowId id);
// Whether this handle holds the row: 0 when it holds the row's entry or the
// whole-table lock; kLockStatusOtherOwner when another handle of this process
// holds the row; kLockStatusNotHeld when nobody here holds it. A header lock
// does not count as holding a row. This is the test to use where an
// operation requires "the record is locked by this handle".
StatusCode lock_list_test(VdbTable* t, RowId id);
// Releases every row entry of the chain (whole-table entries stay): each
// row's byte-range lock is released at its type-7 position (failure
// kLockStatusReleaseRows); kLockStatusReleaseOther at a row of another handle.
StatusCode lock_list_release_rows(VdbTable* t);
// Every row and whole-table entry of the chain goes back to the free list
// (header-lock entries stay with the handles that hold them).
void lock_list_clear(VdbTable* t);

// ---- Format operations -------------------------------------------------------------
// Header lock: old format in mode 'R' kLockStatusReadOnly; scratch or already
// held 0; the whole-table entry (in-process conflicts returned); the byte
// range 0-511 with waiting (failure: entry removed, kLockStatusHeaderOld /
// kLockStatusHeader7); header_locked = 1.
StatusCode vdb_old_lock_header(VdbTable* t);
StatusCode vdb7_lock_header(VdbTable* t);
// Header unlock: scratch or not held 0. Old: entry removed, bytes unlocked
// (their status returned). Type 7: entry removed (its failure returned, the
// lock kept), bytes unlocked, 0.
StatusCode vdb_old_unlock_header(VdbTable* t);
StatusCode vdb7_unlock_header(VdbTable* t);
// Whether the header's byte range is free: no handle of any process holds
// the header lock (nor a table lock, which covers it). The range is only
// probed, never taken, so a writer waiting for it is not held up; a handle
// open for reading may probe it too. False while it is held (this handle's
// own hold included), and when the probe has no answer.
bool vdb_header_lock_free(VdbTable* t);
// Whether no other process holds the header lock (nor a table lock). A
// holder in this process is not asked about: with one engine thread it is
// not writing while this handle reads. Probed as vdb_header_lock_free; false
// while it is held elsewhere, and when the probe has no answer. True without
// a probe while this handle holds the header lock or the whole-file lock.
bool vdb_header_lock_free_elsewhere(VdbTable* t);
// A mark taken before a read made without the header lock, for
// vdb_header_free_since. quiet: no process held the header lock (nor a
// whole-file lock) when it was taken, as the file's shared word tells
// (runtime/chan/filelock.h).
struct VdbHeaderMark {
  FileLockHeadMark head;
  bool quiet = false;
};
VdbHeaderMark vdb_header_mark(VdbTable* t);
// Whether no other process held the header lock after a read made since m
// was taken, as vdb_header_lock_free_elsewhere answers. Without a kernel
// call when m is quiet and no process has taken the lock since: then none
// held it at any time since m, so the read met no writer's change at all.
// Otherwise (a holder meanwhile, this process's own included, or no word to
// tell) by vdb_header_lock_free_elsewhere.
bool vdb_header_free_since(VdbTable* t, const VdbHeaderMark& m);
// Whether no process held the header lock at any time since m was taken: m
// was quiet and no process has taken the lock since. Reads made since then
// met no writer's change at all. Never a kernel call.
bool vdb_header_untouched_since(const VdbHeaderMark& m);
// The handle's header copy found to be the file's own header by a read made
// after m with nobody holding the header lock since (vdb_header_untouched_since):
// settled at m's word (header_settled). Settled, the copy stays the file's
// header while no process takes the header lock or the whole file, which
// every change of the file's header needs: vdb_header_copy_settled answers
// that from a later mark, without reading. A scratch handle, which takes no
// locks, never settles.
void vdb_header_settle(VdbTable* t, const VdbHeaderMark& m);
// The copy is about to be read, written or changed by the header lock's
// holder: no longer settled, and nothing worked out from it under the
// settling (lookup_index) stands.
void vdb_header_unsettle(VdbTable* t);
bool vdb_header_copy_settled(const VdbTable* t, const VdbHeaderMark& m);
// Asked by a holder of the header lock (taken by its own byte range, not
// riding on a whole-file lock) that took it after m: whether m was quiet
// and nobody else held the header or the whole file between m and that
// taking. Never a kernel call.
bool vdb_header_taken_first_since(const VdbTable* t, const VdbHeaderMark& m);
// Stores the row count exact (vdb_undo_count_proved) after a walk of the
// whole table that began after m and `seen` and found `rows`, the count of
// the header whose fingerprint is `fingerprint` (the file's, read after
// m): when nobody held the header lock since m and nobody wrote without it
// since `seen`, the walk saw the one state that header describes. The
// header lock is taken (in the table's format's way) to store it, and only
// a taking that followed m with nobody between may.
void vdb_header_prove_count(VdbTable* t, const VdbHeaderMark& m, const VdbCountSeen& seen, uint32_t rows,
                            uint64_t fingerprint);
// Slot 21.
void vdb_old_end_update(VdbTable* t, StatusCode status);
void vdb7_end_update(VdbTable* t, StatusCode status);

// Slot 33. Never waits. Old: the record's byte range (kLockStatusOldRecord);
// the position comes from the handle's extents (their status when the record
// lies in none). Type 7: lock-list entry, then the byte range at
// page * page size + slot offset (kLockStatusRecord7, entry removed).
StatusCode vdb_old_lock_record(VdbTable* t, RowId id);
StatusCode vdb7_lock_record(VdbTable* t, RowId id);
// Record unlock: old kLockStatusUnlockOld; type 7 the entry's removal status,
// then kLockStatusUnlock7.
StatusCode vdb_old_unlock_range(VdbTable* t, RowId id);
StatusCode vdb7_unlock_range(VdbTable* t, RowId id);
// The record unlock after a change whose record may not have been locked.
// A handle that holds the whole file holds no record's range as well (the
// regions of one file never overlap), so there nothing is asked.
void vdb_old_unlock_if_held(VdbTable* t, RowId id);
void vdb7_unlock_if_held(VdbTable* t, RowId id);

// Slot 35: lock (on = 1) or unlock (0) the whole file. Old: byte range only.
// Type 7 lock: whole-table entry, then the byte range (entry removed on
// failure); unlock: every row and table entry of the chain dropped (other
// handles' too), then the byte range. The lock is refused at once when the
// range is held; with on = kVdbLockTableWait it waits while another
// process holds any of it (a statement that holds the table, or changes a
// row or the header), as the header lock waits and up to the same limit,
// so that a statement queued behind another's takes the table as the other
// lets it go; a holder in this process still refuses it at once.
inline constexpr int32_t kVdbLockTableWait = 2;
StatusCode vdb_old_lock_table(VdbTable* t, int32_t on);
StatusCode vdb7_lock_table(VdbTable* t, int32_t on);

// The whole-file lock that growth runs under, for either format: taken with
// waiting (for as long as it is held elsewhere) unless the
// handle holds it already; *took tells the release whether this call took it.
// 0, or kLockStatusRangeFailed (nothing taken). The header lock of a handle
// holding it rides on it.
StatusCode vdb_file_lock_take(VdbTable* t, bool* took);
// Releases the whole-file lock when `took` says vdb_file_lock_take took it.
void vdb_file_lock_drop(VdbTable* t, bool took);

// Whether another process is in the way of a record, by lock_probe: free 0;
// locked elsewhere kLockStatusLockedOld / kLockStatusLocked7 with
// blocking_pid set; no answer kLockStatusTestFailedOld / kLockStatusTestFailed7.
// lock_probe never answers here, so these always report "no answer": they
// only serve to note the process in the way after a refused lock. To ask
// whether this handle holds a record, use lock_list_test.
StatusCode vdb_old_lock_test(VdbTable* t, RowId id);
StatusCode vdb7_lock_test(VdbTable* t, RowId id);

// The file position of a record: type 7 page * page size + slot offset; old
// formats through the extents (their status when none holds it).
StatusCode vdb7_row_position(const VdbTable* t, RowId id, uint64_t* position);
StatusCode vdb_old_row_position(const VdbTable* t, RowId id, uint64_t* position);

}  // namespace vorn
