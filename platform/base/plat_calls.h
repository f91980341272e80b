// The system calls of the platform layer, through one replaceable table.
//
// Every module of the layer reaches the kernel through plat_calls(), never by
// calling open(2), write(2) and the rest directly, so that a test can put a
// table of its own in force and fail the n-th write, fsync or rename of a
// store, fill the disk, or stall a call, and then check what the caller kept.
// The real table is constant; a replacement is a whole table (usually a copy of
// plat_calls_real() with a few entries changed), put in force for the whole
// process with plat_calls_replace.
//
// The full-transfer helpers below absorb EINTR and short transfers once for the
// whole layer; modules keep no write loops of their own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>

#include <functional>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// One entry per system call the layer makes. Each has the meaning, arguments,
// result and errno of the system call it is named after; variadic calls take
// their optional argument explicitly (open's mode, fcntl's integer argument).
struct PlatCalls {
  // Descriptors and files.
  int (*open)(const char* path, int flags, mode_t mode);
  // openat(2): path relative to the folder open on dir.
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*preadv)(int fd, const struct iovec* iov, int n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t length, unsigned flags);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fcntl)(int fd, int cmd, long arg);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
  int (*flock)(int fd, int operation);
  int (*dup)(int fd);
  // Names.
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  // faccessat(2): mode R_OK/W_OK/X_OK, flags AT_EACCESS to check with the
  // effective ids (those an open is checked with).
  int (*faccessat)(int dir, const char* path, int mode, int flags);
  int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* st);
  int (*statvfs)(const char* path, struct statvfs* st);
  int (*statfs)(const char* path, struct statfs* st);
  int (*unlink)(const char* path);
  // unlinkat(2): flags 0 removes a name that is not a folder, never
  // following a symbolic link (the link itself goes).
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*rename)(const char* from, const char* to);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  // linkat(2): flags AT_SYMLINK_FOLLOW links the file a descriptor's
  // /proc/self/fd name stands for (an O_TMPFILE file given its name).
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*mkdir)(const char* path, mode_t mode);
  // mkdirat(2): path relative to the folder open on dir.
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  int (*chown)(const char* path, uid_t owner, gid_t group);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  DIR* (*opendir)(const char* path);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // Memory.
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*mprotect)(void* addr, size_t length, int prot);
  // Waiting and sockets.
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout_ms);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr* addr, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept4)(int fd, struct sockaddr* addr, socklen_t* length, int flags);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t length);
  ssize_t (*send)(int fd, const void* buf, size_t n, int flags);
  ssize_t (*recv)(int fd, void* buf, size_t n, int flags);
  ssize_t (*sendto)(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t length);
  ssize_t (*recvfrom)(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  int (*shutdown)(int fd, int how);
  int (*getsockname)(int fd, struct sockaddr* addr, socklen_t* length);
  // Time and randomness.
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  int (*nanosleep)(const struct timespec* want, struct timespec* left);
  ssize_t (*getrandom)(void* buf, size_t n, unsigned flags);
  // POSIX timers, which end a call that blocks in the kernel without a limit
  // of its own (plat_flock_within).
  int (*timer_create)(clockid_t clock, struct sigevent* event, timer_t* timer);
  int (*timer_settime)(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* old);
  int (*timer_delete)(timer_t timer);
  // Processes, identity and futexes (calls the C library reaches only through
  // syscall(2) get an entry of their own).
  int (*memfd_create)(const char* name, unsigned flags);
  // futex(2) on a word shared between processes: FUTEX_WAIT (timeout relative,
  // may be null) or FUTEX_WAKE (count in val).
  long (*futex)(uint32_t* word, int op, uint32_t val, const struct timespec* timeout);
  int (*pidfd_open)(pid_t pid, unsigned flags);
  int (*pidfd_send_signal)(int pidfd, int sig, siginfo_t* info, unsigned flags);
  int (*kill)(pid_t pid, int sig);
  int (*tgkill)(pid_t tgid, pid_t tid, int sig);
  pid_t (*getpid)();
  pid_t (*gettid)();
  uid_t (*geteuid)();
  gid_t (*getegid)();
  int (*waitid)(idtype_t type, id_t id, siginfo_t* info, int options);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*posix_spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
  int (*posix_spawnp)(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
  int (*getrusage)(int who, struct rusage* usage);
  // fork(2); the child of a fork calls the kernel directly until it execs,
  // never through this table.
  pid_t (*fork)();
};

// The table in force (the real one unless a test replaced it).
const PlatCalls& plat_calls();

// The real system calls.
const PlatCalls& plat_calls_real();

// For tests: puts table in force for the whole process (nullptr: the real
// calls again) and returns the table that was in force. The table must outlive
// its use; callers replace it while no other thread is inside the layer.
const PlatCalls* plat_calls_replace(const PlatCalls* table);

// Calls op() again while it fails with EINTR (a negative result with errno
// EINTR) and returns its last result: the one place where an interrupted call
// is retried.
template <typename Op>
auto plat_retry_eintr(Op op) -> decltype(op()) {
  decltype(op()) r;
  do r = op();
  while (r < 0 && errno == EINTR);
  return r;
}

// Opens path with O_CLOEXEC added, retrying on EINTR. Returns the descriptor,
// or -1 with errno set.
int plat_open_fd(const char* path, int flags, mode_t mode);

// Opens the regular file at path for a caller that trusts no one else who
// may write its folder: O_CLOEXEC, O_NOFOLLOW and O_NOCTTY are added to
// flags, and O_NONBLOCK, so that a FIFO put at the name is never waited on (a
// regular file's reads and writes do not heed it; nor does flock(2)). A
// symbolic link as the last component fails with ELOOP; anything but a
// regular file (a FIFO, a device, a folder) is closed again and fails with
// EACCES. On success st receives the file's status and the descriptor is
// returned; otherwise -1 with errno set. EINTR is retried.
int plat_open_regular_fd(const char* path, int flags, mode_t mode, struct stat& st);

// Makes a new regular file at path, in the folder dir, that has the access
// give_access gives it (its owner, group and mode) before it has its name: an
// unnamed file of the folder (O_TMPFILE) is made private (0600), handed to
// give_access, and only then linked to path, never over a file there. So no
// other process ever finds the name on a file without that access, and a
// process killed at any point leaves nothing behind. Returns a descriptor
// of the file now at path, opened by that name (O_RDWR), or -1 with errno
// (EEXIST: a file has the name already, another maker's). A file system
// without unnamed files gets the file made at its name (O_EXCL, O_NOFOLLOW),
// private until give_access has run, and removed again when that fails.
int plat_make_regular_fd_with(const char* dir, const char* path, const std::function<bool(int fd)>& give_access);

// Takes the flock(2) lock op (LOCK_SH or LOCK_EX) on fd, waiting at most
// limit_ms for other holders to let go. flock has no time limit of its own:
// the wait blocks in the kernel, which wakes the waiter as soon as the lock
// is let go, and a timer of the calling thread ends it at the limit by
// interrupting the call with the signal plat_flock_timer_signal() (whose
// handler this installs once: it does nothing; the signal is let through
// for the wait and none is left pending after it). Returns 0 once the lock is held; -1 with
// errno ETIMEDOUT when the limit passed, or with the error of flock or of the
// timer. EINTR from other signals is absorbed.
int plat_flock_within(int fd, int op, uint32_t limit_ms);
int plat_flock_timer_signal();

// Reads up to n bytes, stopping only at the count or at end of file; EINTR is
// retried. Returns the number of bytes read (below n only at end of file), or
// -1 with errno set when a read fails. done, when given, receives the bytes
// transferred in either case.
ssize_t plat_read_full(int fd, void* buf, size_t n, size_t* done = nullptr);
ssize_t plat_pread_full(int fd, void* buf, size_t n, uint64_t offset, size_t* done = nullptr);
// The same into the n pieces of iov, filled one after another from offset
// (at most IOV_MAX pieces a call; iov itself is left as given).
ssize_t plat_preadv_full(int fd, const struct iovec* iov, int n, uint64_t offset, size_t* done = nullptr);

// Writes all n bytes; EINTR and short writes are continued. Returns n, or -1
// with errno set (a write that makes no progress reports ENOSPC). done, when
// given, receives the bytes written before any failure.
ssize_t plat_write_full(int fd, const void* buf, size_t n, size_t* done = nullptr);
ssize_t plat_pwrite_full(int fd, const void* buf, size_t n, uint64_t offset, size_t* done = nullptr);

// Sends all n bytes on a socket (send(2) with MSG_NOSIGNAL: a closed peer is
// EPIPE, not a signal); EINTR and short sends are continued. Returns n, or -1
// with errno set; done receives the bytes sent before a failure (a
// non-blocking socket that fills up fails with EAGAIN after done bytes).
ssize_t plat_send_full(int fd, const void* buf, size_t n, size_t* done = nullptr);

// Reads a small file (a /proc entry) whole into buf as a NUL-terminated
// text of at most size - 1 bytes. Returns its length, or -1 with errno set
// when it cannot be opened or read.
ssize_t plat_read_text_file(const char* path, char* buf, size_t size);

// fsync(2) through the table, EINTR retried. Returns 0 or -1 with errno set.
int plat_fsync_fd(int fd);

}  // namespace vorn::plat
