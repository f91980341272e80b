// Byte-range locks on channels, and the event that tells other processes that
// locks were released.
//
// What stays true:
// - A lock belongs to the channel that took it (LockFile semantics, see
//   platform/fs/plat_lock.h): it covers exactly the region given, any overlap with
//   a region another channel holds is refused, in this process as in others,
//   and only the channel that took a lock can release it. Closing a channel
//   (chan_close) drops the locks it holds and no others: this module registers
//   itself with the channel layer's lock seam on the first lock call.
// - Lock regions lie far above the bytes that readers and writers touch: the
//   region of (offset, length) starts at offset + 2^62 on Windows NT and at
//   offset + 0x80000000 otherwise. A length of 0 means "the rest of the range":
//   0x3FFFFFFF_FFFFFFFF bytes on NT, 0x7FFFFFFF otherwise.
// - The file-lock event "VORN_FILE_LOCK" (global namespace, manual reset,
//   initially set) is opened or created on the first lock call; it is set
//   after every successful unlock and reset after every successful waiting
//   lock. Nothing in this system waits on it. It is created with the shared
//   form of access (mode 0660 and the system's object group), never open to
//   every account.
// - The event handle and the channel-to-owner table are process-wide; calls
//   are thread-safe.
#pragma once

#include <cstdint>

#include "platform/kobj/plat_kobj.h"

namespace vorn {

struct Channel;

// Modes of file_lock.
inline constexpr int kFileUnlock = 0;    // release the region
inline constexpr int kFileLockOnce = 1;  // try to lock once
inline constexpr int kFileLockWait = 2;  // lock, retrying while the retry callback says so
inline constexpr int kFileLockTest = 3;  // lock and unlock at once

// Retry callback of a waiting lock: called with reason 2 (the range is locked
// by someone else) after each refused attempt; non-zero tries again, 0 gives
// up. Each try after the first waits up to one retry interval for the region
// to come free and takes it as soon as it is free, so the callback need not
// wait itself: for a region that stays held it is called once an interval.
using FileLockRetry = int (*)(int reason);
inline constexpr int kFileLockReasonBusy = 2;

// The retry interval of waiting locks, in milliseconds.
inline constexpr uint32_t kFileLockRetryIntervalMs = 1000;
// An interval without a limit (file_lock_waiting).
inline constexpr uint32_t kFileLockWaitForever = 0xFFFFFFFF;

// Sets the retry interval of this process's waiting locks (0: back to
// kFileLockRetryIntervalMs) and returns the one it replaces. For tests and
// tools that want a shorter limit with the same callback.
uint32_t file_lock_set_retry_interval(uint32_t ms);

// Byte-range lock operation on the file behind ch. The offset and length are
// 64-bit numbers given as two 32-bit words each; `unused` is ignored.
// Modes 0 to 2: 0 on success; -1 on failure with errno 13 when the system's
// last error is ERROR_LOCK_VIOLATION, else errno 0, and the last error as the
// system set it (an unlock of a region this channel does not hold fails with
// ERROR_NOT_LOCKED). Mode 3: 1 when the region could be locked (it is left
// free again), 0 when it is held elsewhere (ERROR_LOCK_VIOLATION); any other
// failure gives -1 as above. Mode 2 without a callback, or whose callback
// returns 0, fails at the first refusal; with a callback that keeps saying to
// go on it waits as long as that, one retry interval per call, and returns as
// soon as the region is locked. A lock or an unlock after the channel's
// first is one kernel call: the channel keeps its file's lock state until it
// closes. Any other mode is a programming error
// (trap_unreachable).
int file_lock(Channel* ch, int mode, int unused, uint32_t offset_low, uint32_t offset_high, uint32_t length_low,
              uint32_t length_high, FileLockRetry retry);

// The same with 64-bit offset and length.
inline int file_lock64(Channel* ch, int mode, uint64_t offset, uint64_t length, FileLockRetry retry) {
  return file_lock(ch, mode, 0, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                   static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32), retry);
}

// Mode 3's answer without taking the region: 1 when no channel of this
// process (not asked with elsewhere_only) nor any other process holds any
// part of (offset, length), 0 when one does (ERROR_LOCK_VIOLATION), -1 on any
// other failure (last error as the system set it). Nothing is locked or
// unlocked, so no holder or waiter elsewhere is held up and the file-lock
// event is left alone: one kernel call once the channel holds its file's
// lock state. The answer may be out of date as soon as it is given.
int file_lock_probe(Channel* ch, uint64_t offset, uint64_t length, bool elsewhere_only = false);

// The head of a file is its region at offset 0 (a table's header lock and a
// lock of the whole file both begin there; no lock holds part of it without
// its first byte). Every channel that locks a region at offset 0 marks it in
// its file's shared word (platform/fs/plat_lock.h), so that readers can tell
// without a kernel call whether anyone held the head while they read: the
// holder makes the word odd (a larger value than before) once its lock is
// granted, and even (one more) just before it unlocks or closes. Mode 3's
// test holds the region for no write and leaves the word alone. Only the
// holder changes the word, so it never goes back to a value it had. A
// holder that ended without unlocking leaves it odd until the head's next
// holder. A file whose word cannot be had refuses locks at offset 0 (the
// last error set).
struct FileLockHeadMark {
  uint64_t* word = nullptr;
  uint64_t seen = 0;
};

// 1 with *mark set when the word says that no channel of any process holds
// the head now; 0 when it says one does, this process's own included, or a
// holder ended without unlocking (ask file_lock_probe then); -1 when the word
// cannot be had (last error set). No kernel call once the channel holds its
// file's lock state and the word is mapped.
int file_lock_head_mark(Channel* ch, FileLockHeadMark* mark);

// True when no channel of any process took the head since file_lock_head_mark
// set mark (so none held it at any time since): reads made in between met no
// holder's writes. The channel must not have been closed since.
bool file_lock_head_unchanged(const FileLockHeadMark& mark);

// True when exactly one taking of the head happened since mark, and its
// holder still holds it: asked by that holder (a channel that took the head
// after mark), it tells that nobody held the head between mark and its own
// taking.
bool file_lock_head_taken_once(const FileLockHeadMark& mark);

// Mode 2 of file_lock on (offset, length) with the retry interval given:
// after each refusal that retry answers with non-zero, the next try waits up
// to interval_ms for the region. With kFileLockWaitForever that try waits
// until the region is free (or the lock fails otherwise), and takes it: for
// a callback that never gives up, such as the storage engine's, this is the
// same wait without the rounds. The region at offset 0 (a table's header)
// is waited for on its lock file's shared words: the waiter sleeps while a
// holder marks it held and, once it has waited a quarter of a millisecond,
// calls for it; a holder that has had it for half a millisecond hands it to
// one caller as it lets it go, so writers taking turns pay no wake-up per
// taking and none waits much beyond their turns. Other regions block in the
// kernel. With a limit (limit_ms, kFileLockWaitForever: none) the whole
// wait ends there: a region still held elsewhere then fails as a refusal
// does (ERROR_LOCK_VIOLATION, errno 13), however long the retry callback
// would go on. Result, errno and event as file_lock's mode 2.
int file_lock_waiting(Channel* ch, uint64_t offset, uint64_t length, FileLockRetry retry, uint32_t interval_ms,
                      uint32_t limit_ms = kFileLockWaitForever);

// The file-lock event (a plat_kobj.h handle, owned by this module: never
// closed by the caller); null before the first lock call of the process (or
// when it could not be created: locking goes on without it).
plat::PlatObjectHandle file_lock_event();

// Openers' marks. A channel that has a file open for writing may mark it:
// one byte of its own in a region of the file's lock file that lies beside
// every region file_lock takes (the whole file's included), so no lock of
// the file meets a mark. A mark is held as a lock is, so it goes when the
// channel lets it go or closes, and when its process ends, killed or not:
// the marks held at any time are those of the channels alive that made
// them. Marks never conflict with one another.
//
// Marks ch's file for ch: 0 (also when ch holds its mark already), or -1
// with the last error set (ERROR_LOCK_VIOLATION when no byte of its own
// could be had; the errors of file_lock otherwise).
int file_opener_mark(Channel* ch);
// Lets ch's mark go: 0 (also when ch holds none), or -1 with the last error
// set.
int file_opener_unmark(Channel* ch);
// Whether any channel of any process (this process's channels, ch
// included) holds a mark on ch's file: 1 when one does, 0 when none does,
// -1 when it cannot be told (the last error set). The marks are only
// looked at, never taken, and the answer is only as old as the call.
int file_openers_marked(Channel* ch);

// Where the region of (offset, length) lies in the file, after the shift and
// the rest-of-range rule. Exposed for tests and for lock probes.
struct FileLockRegion {
  uint64_t start;
  uint64_t length;
};
FileLockRegion file_lock_region(uint64_t offset, uint64_t length);

// The name of the file-lock event before object_name adds the system id.
inline constexpr const char* kFileLockEventName = "VORN_FILE_LOCK";

}  // namespace vorn
