/*
 * Holds the table of system calls that the platform layer goes through, and builds on it the file,
 * lock and transfer helpers that finish or clean up what one raw call may leave half done. An
 * atomic pointer selects the table in force, so a replacement redirects the helpers here without
 * any change to their callers. The helpers report in the manner of the system calls, with -1 and
 * errno, and those that clean up after a failure save errno first and put it back last. The
 * transfer helpers repeat short or interrupted calls until the whole count has moved, the data
 * ends or an error stops them.
 */
#include "platform/base/plat_calls.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vorn::plat {
namespace {

// The real table: each entry the system call of its name. Variadic calls are
// wrapped so that every entry has a fixed signature.
const PlatCalls kRealCalls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .openat = [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); },
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .preadv = ::preadv,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .sync_file_range = ::sync_file_range,
    .ftruncate = ::ftruncate,
    .fallocate = ::fallocate,
    .fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); },
    .futimens = ::futimens,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .fcntl = [](int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); },
    .fcntl_lock = [](int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); },
    .flock = ::flock,
    .dup = ::dup,
    .stat = [](const char* path, struct stat* st) { return ::stat(path, st); },
    .lstat = [](const char* path, struct stat* st) { return ::lstat(path, st); },
    .faccessat = ::faccessat,
    .statx = ::statx,
    .statvfs = ::statvfs,
    .statfs = ::statfs,
    .unlink = ::unlink,
    .unlinkat = ::unlinkat,
    .rename = ::rename,
    .renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
      return ::renameat2(from_dir, from, to_dir, to, flags);
    },
    .linkat = ::linkat,
    .mkdir = ::mkdir,
    .mkdirat = ::mkdirat,
    .rmdir = ::rmdir,
    .chmod = ::chmod,
    .chown = ::chown,
    .readlink = ::readlink,
    .opendir = ::opendir,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .mprotect = ::mprotect,
    .poll = ::poll,
    .socket = ::socket,
    .bind = ::bind,
    .listen = ::listen,
    .accept4 = ::accept4,
    .connect = ::connect,
    .send = ::send,
    .recv = ::recv,
    .sendto = ::sendto,
    .recvfrom = ::recvfrom,
    .setsockopt = ::setsockopt,
    .getsockopt = ::getsockopt,
    .shutdown = ::shutdown,
    .getsockname = ::getsockname,
    .clock_gettime = ::clock_gettime,
    .nanosleep = ::nanosleep,
    .getrandom = ::getrandom,
    .timer_create = ::timer_create,
    .timer_settime = ::timer_settime,
    .timer_delete = ::timer_delete,
    .memfd_create = ::memfd_create,
    .futex = [](uint32_t* word, int op, uint32_t val, const struct timespec* timeout) {
      // The last two arguments are the second futex word and its value, which this signature
      // leaves out, so only operations that need neither can go through this entry.
      return ::syscall(SYS_futex, word, op, val, timeout, nullptr, 0);
    },
    .pidfd_open = [](pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); },
    .pidfd_send_signal = [](int pidfd, int sig, siginfo_t* info, unsigned flags) {
      return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
    },
    .kill = ::kill,
    .tgkill = [](pid_t tgid, pid_t tid, int sig) { return static_cast<int>(::syscall(SYS_tgkill, tgid, tid, sig)); },
    .getpid = ::getpid,
    .gettid = ::gettid,
    .geteuid = ::geteuid,
    .getegid = ::getegid,
    .waitid = ::waitid,
    .waitpid = ::waitpid,
    .posix_spawn = ::posix_spawn,
    .posix_spawnp = ::posix_spawnp,
    .getrusage = [](int who, struct rusage* usage) { return ::getrusage(static_cast<__rusage_who_t>(who), usage); },
    .fork = ::fork,
};

// Never null: it starts at the real table, and plat_calls_replace turns null into that table, so
// plat_calls can dereference it unchecked.
std::atomic<const PlatCalls*> g_calls{&kRealCalls};

}  // namespace

// The acquire load pairs with the exchange in plat_calls_replace: a thread that sees a new table
// also sees the entries written before it was installed.
const PlatCalls& plat_calls() { return *g_calls.load(std::memory_order_acquire); }

const PlatCalls& plat_calls_real() { return kRealCalls; }

// Returns the table that was in force, so a caller can put it back later; null selects the real
// one. Only the pointer is kept, so a table must outlive every call that may still be using it,
// including a plat_flock_within that took its reference before the exchange.
const PlatCalls* plat_calls_replace(const PlatCalls* table) {
  return g_calls.exchange(table != nullptr ? table : &kRealCalls, std::memory_order_acq_rel);
}

int plat_open_fd(const char* path, int flags, mode_t mode) {
  return plat_retry_eintr([&] { return plat_calls().open(path, flags | O_CLOEXEC, mode); });
}

// Opens path only if it is a regular file, and leaves its fstat result in st. O_NOFOLLOW refuses a
// symbolic link as the last component, O_NONBLOCK keeps the open of a FIFO from waiting for a
// peer, and O_NOCTTY keeps a terminal from becoming the controlling one. Anything else that opens
// is closed again and reported as EACCES.
int plat_open_regular_fd(const char* path, int flags, mode_t mode, struct stat& st) {
  const int fd = plat_open_fd(path, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  int e = 0;
  if (plat_calls().fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = EACCES;
  if (e == 0) return fd;
  plat_calls().close(fd);
  errno = e;
  return -1;
}

// Makes a file that gets its name only after give_access has accepted it: it is created unnamed in
// dir, then linked at path. dir must be on the same filesystem as path, since a hard link cannot
// cross filesystems. An existing path gives EEXIST and is left as it is.
int plat_make_regular_fd_with(const char* dir, const char* path, const std::function<bool(int fd)>& give_access) {
  const int fd = plat_open_fd(dir, O_RDWR | O_TMPFILE, 0600);
  // These errors mean that the kernel or the filesystem has no O_TMPFILE. The file is then created
  // under its name at once, with O_EXCL to refuse an existing one, and give_access runs while the
  // name is already visible.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const int named_fd = plat_open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (named_fd >= 0 && !give_access(named_fd)) {
      // The name goes with the file it was made for: left there, a private
      // file would keep every other account's maker out.
      const int e = errno;
      struct stat made, named;
      // The name is removed only while device and inode still match the descriptor; a file that
      // someone else has put there since stays.
      if (plat_calls().fstat(named_fd, &made) == 0 && plat_calls().lstat(path, &named) == 0 &&
          made.st_ino == named.st_ino && made.st_dev == named.st_dev)
        (void)plat_calls().unlink(path);
      plat_calls().close(named_fd);
      errno = e;
      return -1;
    }
    return named_fd;
  }
  if (fd < 0) return -1;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  struct stat made, named;
  // Access comes before the link, so nobody can open the file by name without it.
  // AT_SYMLINK_FOLLOW makes linkat link the open file behind the /proc entry rather than the entry
  // itself. On failure, closing the descriptor is enough to discard the unnamed file.
  if (!give_access(fd) || plat_calls().fstat(fd, &made) != 0 ||
      plat_calls().linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
    const int e = errno;
    plat_calls().close(fd);
    errno = e;
    return -1;
  }
  plat_calls().close(fd);
  // Held by its name from here (as every opener holds it, and as the
  // process's descriptor list then shows it); a file that is no longer the
  // one made is another maker's to open.
  const int held = plat_open_regular_fd(path, O_RDWR, 0, named);
  if (held < 0 && errno == ENOENT) errno = EEXIST;  // removed meanwhile: start again
  if (held >= 0 && (named.st_ino != made.st_ino || named.st_dev != made.st_dev)) {
    plat_calls().close(held);
    errno = EEXIST;
    return -1;
  }
  return held;
}

namespace {

// The timer's signal interrupts the wait and does nothing else.
void on_flock_timer(int) {}

int64_t monotonic_ms() {
  struct timespec now;
  plat_calls().clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int plat_flock_timer_signal() { return SIGRTMIN + 1; }

// Takes the lock at once if it is free; otherwise blocks in flock while a timer aimed at this
// thread interrupts it once limit_ms has passed. Returns 0, or -1 with errno, which is ETIMEDOUT
// when the limit ran out.
int plat_flock_within(int fd, int op, uint32_t limit_ms) {
  // After the limit the timer goes on every kRepeatMs: a signal that came
  // just before the thread entered flock is followed by another.
  constexpr long kRepeatMs = 50;
  const PlatCalls& sys = plat_calls();
  if (plat_retry_eintr([&] { return sys.flock(fd, op | LOCK_NB); }) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  const int signo = plat_flock_timer_signal();
  static std::once_flag installed;
  std::call_once(installed, [signo] {
    struct sigaction sa {};
    sa.sa_handler = on_flock_timer;  // without SA_RESTART: the wait ends with EINTR
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(signo, &sa, nullptr);
  });
  struct sigevent event {};
  // The signal must reach the thread that waits in flock; one sent to the process could be
  // delivered to another thread and leave this wait uninterrupted.
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signo;
  event._sigev_un._tid = sys.gettid();
  timer_t timer;
  if (sys.timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return -1;
  sigset_t just, before;
  sigemptyset(&just);
  sigaddset(&just, signo);
  (void)::pthread_sigmask(SIG_UNBLOCK, &just, &before);
  // Taken before the timer is armed, so the timer's first signal already finds the deadline
  // reached.
  const int64_t deadline = monotonic_ms() + limit_ms;
  struct itimerspec when {};
  when.it_value.tv_sec = limit_ms / 1000;
  // For 1500 ms this gives 1 s and 500000001 ns; the largest remainder, 999, gives 999000001,
  // still below the full second that timer_settime refuses.
  when.it_value.tv_nsec = static_cast<long>(limit_ms % 1000) * 1000000 + 1;  // never zero, which disarms
  when.it_interval.tv_nsec = kRepeatMs * 1000000;
  int rc = sys.timer_settime(timer, 0, &when, nullptr);
  int e = errno;
  while (rc == 0) {
    if (sys.flock(fd, op) == 0) break;
    e = errno;
    rc = -1;
    if (e != EINTR) break;
    if (monotonic_ms() >= deadline) {
      e = ETIMEDOUT;
      break;
    }
    // Some other signal ended the wait early, so the loop goes back to flock for the time that is
    // left.
    rc = 0;
  }
  (void)sys.timer_delete(timer);
  // A signal of the timer still pending is taken here, before the thread's
  // own mask comes back, so that no later call of the thread sees it.
  (void)::pthread_sigmask(SIG_BLOCK, &just, nullptr);
  // A zero timeout makes sigtimedwait poll: it takes what is pending and fails at once when
  // nothing is left.
  const struct timespec now {};
  while (::sigtimedwait(&just, nullptr, &now) == signo) {
  }
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc == 0) return 0;
  errno = e;
  return -1;
}

namespace {

// One loop for the four transfers: op moves up to n bytes at a position
// (ignored by the sequential forms) and returns the count or -1.
template <typename Byte, typename Op>
ssize_t transfer_full(Byte* p, size_t n, uint64_t offset, bool writing, size_t* done_out, Op op) {
  // Counts what has moved even if a later call fails: 4 of 10 bytes and then an error return -1,
  // with 4 in done_out.
  size_t done = 0;
  ssize_t result = 0;
  while (done < n) {
    ssize_t r = op(p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (r == 0) {
      // A read that ends early is a success with a short count. A write that moves nothing would
      // repeat forever, so it becomes an error.
      if (!writing) break;  // end of file
      errno = ENOSPC;
      result = -1;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (done_out != nullptr) *done_out = done;
  return result < 0 ? -1 : static_cast<ssize_t>(done);
}

}  // namespace

ssize_t plat_read_full(int fd, void* buf, size_t n, size_t* done) {
  return transfer_full(static_cast<char*>(buf), n, 0, false, done,
                       [fd](char* p, size_t k, off_t) { return plat_calls().read(fd, p, k); });
}

ssize_t plat_pread_full(int fd, void* buf, size_t n, uint64_t offset, size_t* done) {
  return transfer_full(static_cast<char*>(buf), n, offset, false, done,
                       [fd](char* p, size_t k, off_t at) { return plat_calls().pread(fd, p, k, at); });
}

ssize_t plat_preadv_full(int fd, const struct iovec* iov, int n, uint64_t offset, size_t* done_out) {
  // The pieces still to fill, a call at a time; the first may be part-filled.
  struct iovec left[IOV_MAX];
  size_t done = 0;
  ssize_t result = 0;
  int next = 0;  // the first piece not yet in left
  int count = 0;
  for (;;) {
    while (count < IOV_MAX && next < n) {
      // Empty pieces are left out: a call made of them alone would return 0 and be taken for the
      // end of the file.
      if (iov[next].iov_len != 0) left[count++] = iov[next];
      ++next;
    }
    if (count == 0) break;
    const ssize_t r = plat_calls().preadv(fd, left, count, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) result = -1;
    if (r <= 0) break;  // a failure, or the end of the file
    done += static_cast<size_t>(r);
    // Drops the filled pieces and trims the one that was cut. With pieces of 4, 8 and 8 bytes and
    // r = 10, the first is used up, rest is 6, and the second keeps its last 2 bytes; two pieces
    // then move to the front of left, which makes room for more from iov.
    size_t rest = static_cast<size_t>(r);
    int k = 0;
    while (k < count && rest >= left[k].iov_len) rest -= left[k++].iov_len;
    if (k < count) {
      left[k].iov_base = static_cast<char*>(left[k].iov_base) + rest;
      left[k].iov_len -= rest;
    }
    std::memmove(left, left + k, sizeof(struct iovec) * static_cast<size_t>(count - k));
    count -= k;
  }
  if (done_out != nullptr) *done_out = done;
  return result < 0 ? -1 : static_cast<ssize_t>(done);
}

ssize_t plat_write_full(int fd, const void* buf, size_t n, size_t* done) {
  return transfer_full(static_cast<const char*>(buf), n, 0, true, done,
                       [fd](const char* p, size_t k, off_t) { return plat_calls().write(fd, p, k); });
}

ssize_t plat_pwrite_full(int fd, const void* buf, size_t n, uint64_t offset, size_t* done) {
  return transfer_full(static_cast<const char*>(buf), n, offset, true, done,
                       [fd](const char* p, size_t k, off_t at) { return plat_calls().pwrite(fd, p, k, at); });
}

// MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE that could end the
// process.
ssize_t plat_send_full(int fd, const void* buf, size_t n, size_t* done) {
  return transfer_full(static_cast<const char*>(buf), n, 0, true, done, [fd](const char* p, size_t k, off_t) {
    return plat_calls().send(fd, p, k, MSG_NOSIGNAL);
  });
}

// Reads at most size - 1 bytes and terminates them; a longer file is cut without an error. A
// failed read leaves an empty string, but a failed open returns before buf is touched.
ssize_t plat_read_text_file(const char* path, char* buf, size_t size) {
  if (size == 0) return errno = EINVAL, -1;
  const int fd = plat_open_fd(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  const ssize_t n = plat_read_full(fd, buf, size - 1);
  const int e = errno;
  plat_calls().close(fd);
  errno = e;
  buf[n < 0 ? 0 : n] = '\0';
  return n;
}

int plat_fsync_fd(int fd) {
  return plat_retry_eintr([fd] { return plat_calls().fsync(fd); });
}

}  // namespace vorn::plat
