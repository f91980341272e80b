// Byte-range locks with the semantics of Windows handle locks (LockFile,
// UnlockFile).
//
// What holds:
// - A lock belongs to one handle, named here by an opaque owner id that the
//   handle's creator takes from plat_lock_owner_new. It covers exactly the
//   region given; regions are never merged or split.
// - Locks are exclusive. A lock that overlaps any region already locked on the
//   same file is refused with ERROR_LOCK_VIOLATION, whoever holds it: another
//   process, another handle of this process, or the same handle.
// - An unlock must name exactly a region that the same handle holds
//   (same start, same length); otherwise it fails with ERROR_NOT_LOCKED and
//   changes nothing.
// - Closing one handle never drops another handle's locks; the handle's own
//   locks go when its owner calls plat_lock_release_owner (the channel layer's
//   close does), or when the process ends.
// - Region ends are clamped at the largest file offset: a region reaching past
//   it ends at it. A zero-length region is held (an unlock must name it) but
//   conflicts with nothing.
//
// Every call here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// Identifies the handle that holds a lock. 0 is never handed out.
using PlatLockOwner = uint64_t;

// A new owner id, unique for the life of the process.
PlatLockOwner plat_lock_owner_new();

// How plat_lock_region treats a region that is held elsewhere.
enum class PlatLockWait {
  kFailAtOnce,  // refuse with ERROR_LOCK_VIOLATION (LockFile)
  kWait,        // block until the region is free, then lock it
};

// A wait limit of the timed plat_lock_region: block without a limit.
inline constexpr uint32_t kPlatLockWaitForever = 0xFFFFFFFF;

// Locks [offset, offset + length) of the file open on fd for owner.
// fd may be any descriptor of the file; the lock does not depend on it staying
// open. Returns true on success. On failure returns false with the last error
// set: ERROR_LOCK_VIOLATION when the region (or part of it) is held,
// ERROR_INVALID_PARAMETER for an offset past the largest file offset or owner
// 0, ERROR_INVALID_HANDLE for a bad descriptor, ERROR_ACCESS_DENIED when the
// account may not use the file's lock file (it is open to the accounts that
// may open the file, and only to them: the file's group and, for each class
// of accounts with any access to the file, read and write), or when what
// bears the lock file's name is not such a lock file (a link, a FIFO, a file
// with a second name, one made or opened by an account that may not open
// the file). A descriptor open only for reading locks like any other.
// With kWait the call blocks without a time limit.
// Each call finds the file by its descriptor (one fstat); a handle that locks
// often holds a PlatLockFile instead.
bool plat_lock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length,
                      PlatLockWait wait = PlatLockWait::kFailAtOnce);

// The lock state of one file (device and inode) in this process, shared by
// every handle of the file that holds a reference. While a reference is held
// the file's lock-file descriptor stays open once it was opened, so a lock or
// an unlock through the reference is one kernel call.
struct PlatLockFile;

// A reference to the lock state of the file open on fd (found by device and
// inode; made on the file's first reference). The caller owns the reference
// and gives it back with plat_lock_file_release; fd may be closed before.
// Null on failure with ERROR_INVALID_HANDLE for a bad descriptor.
PlatLockFile* plat_lock_file_acquire(int fd);

// Gives back a reference. The last one closes the lock-file descriptor once
// no region of the file is held in this process any more. Null is ignored.
// Regions stay held: they go with plat_unlock_region or
// plat_lock_release_owner.
void plat_lock_file_release(PlatLockFile* file);

// plat_lock_region on the file of a reference, waiting up to wait_ms
// milliseconds for a region that is held elsewhere: 0 refuses at once,
// kPlatLockWaitForever blocks without a limit. The wait ends once the region
// is free, and the region is then locked: at once when another handle of this
// process lets it go; when another process lets go or ends, at once without
// a limit (the wait blocks in the kernel) and within 50 ms with one (the
// region is tried again after pauses of 1 ms doubling up to 50 ms). Results and errors as plat_lock_region; a wait that
// runs out fails with ERROR_LOCK_VIOLATION.
bool plat_lock_region(PlatLockFile* file, PlatLockOwner owner, uint64_t offset, uint64_t length, uint32_t wait_ms);

// Whether any part of [offset, offset + length) of the file of a reference
// is held: by a handle of this process (any owner, pending waits included;
// not asked with elsewhere_only) or by another process. The region is not
// taken, so a holder or a waiter elsewhere is never disturbed: one kernel
// query (F_OFD_GETLK) after the in-process table. True with *held set on
// success; false with the last error set (as plat_lock_region) when the
// query fails. A zero-length region is never held. The answer is only as
// old as the call: the region may be taken or let go at any time after it.
bool plat_lock_region_held(PlatLockFile* file, uint64_t offset, uint64_t length, bool* held,
                           bool elsewhere_only = false);

// The file's shared words: kPlatLockFileWords 8-byte words at the start of
// its lock file (the pointer is to the first), mapped read-write and shared,
// so every process that locks the file sees the same words. The lock layer
// gives them no meaning of its own: its callers keep what they agree on in
// them, read and written with std::atomic_ref (64-bit atomics are lock-free
// here, so they hold between processes). A word that no caller has written
// yet is 0; a lock file left from an earlier file with the same device and
// inode keeps its values, so callers must take any value as a start. Mapped
// on the first call for the file; later calls cost one atomic load. The
// pointer holds while the caller keeps its reference. Null on failure with
// the last error set.
inline constexpr size_t kPlatLockFileWords = 2;
uint64_t* plat_lock_file_word(PlatLockFile* file);

// Unlocks the region [offset, offset + length) that owner locked on the file
// open on fd. Returns true on success; false with ERROR_NOT_LOCKED when owner
// holds no lock with exactly this start and length on the file,
// ERROR_INVALID_HANDLE for a bad descriptor.
bool plat_unlock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length);
// The same on the file of a reference.
bool plat_unlock_region(PlatLockFile* file, PlatLockOwner owner, uint64_t offset, uint64_t length);

// Drops every lock owner holds, on any file. Call it when the handle closes
// (before or after closing its descriptor). Unknown owners are ignored.
void plat_lock_release_owner(PlatLockOwner owner);

// The largest file offset a region may reach (its exclusive end).
inline constexpr uint64_t kPlatLockMaxEnd = uint64_t{1} << 63;

// For the layer's own files that other accounts may open too (kernel-object
// and event-log files): takes a kernel open-file-description lock on
// [start, start + length) of the file open on fd (length 0: to the end of
// any file), shared (exclusive false) or exclusive, waiting at most limit_ms
// for others to let go, so that no account holding the lock for ever holds
// the caller up for ever. The kernel has no time limit of its own for the
// wait: the lock is tried again after pauses of 1 ms doubling up to 50 ms,
// never past the limit. Async-signal-safe. Returns 0 once the lock is held;
// -1 with errno ETIMEDOUT at the limit, or with fcntl's error.
int plat_ofd_lock_within(int fd, bool exclusive, uint64_t start, uint64_t length, uint32_t limit_ms);

}  // namespace vorn::plat
