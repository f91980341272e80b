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

// Locks [offset, offset + length) of the file open on fd for owner.
// fd may be any descriptor of the file; the lock does not depend on it staying
// open. Returns true on success. On failure returns false with the last error
// set: ERROR_LOCK_VIOLATION when the region (or part of it) is held,
// ERROR_INVALID_PARAMETER for an offset past the largest file offset or owner
// 0, ERROR_INVALID_HANDLE for a bad descriptor, ERROR_ACCESS_DENIED when the
// account may not use the file's lock file (it is shared state, see
// plat_access.h). A descriptor open only for reading locks like any other.
// With kWait the call blocks without a time limit.
bool plat_lock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length,
                      PlatLockWait wait = PlatLockWait::kFailAtOnce);

// Unlocks the region [offset, offset + length) that owner locked on the file
// open on fd. Returns true on success; false with ERROR_NOT_LOCKED when owner
// holds no lock with exactly this start and length on the file,
// ERROR_INVALID_HANDLE for a bad descriptor.
bool plat_unlock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length);

// Drops every lock owner holds, on any file. Call it when the handle closes
// (before or after closing its descriptor). Unknown owners are ignored.
void plat_lock_release_owner(PlatLockOwner owner);

// The largest file offset a region may reach (its exclusive end).
inline constexpr uint64_t kPlatLockMaxEnd = uint64_t{1} << 63;

}  // namespace vorn::plat
