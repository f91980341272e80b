#include "testsupport/fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/base/plat_calls.h"
#include "testsupport/testsupport.h"

namespace vorn::test {
namespace {

struct State {
  FaultCall call{};
  int first = 0;
  int last = 0;
  int error = 0;
  int min_fd = 3;
  std::string suffix;  // counted paths end with it; empty: every call counts
  bool files = false;  // descriptors count too, when their file's path ends with suffix
  std::atomic<int> count{0};
  std::atomic<int> failed{0};
  bool active = false;
  bool no_reservation = false;  // fallocate answers EOPNOTSUPP
  bool crash = false;           // a crash point: call `first` kills the process
  CrashWhen when = CrashWhen::kInstead;
  std::function<void(int)> before;  // run before each counted call, with its number
};

State g_state;
plat::PlatCalls g_table;
const plat::PlatCalls* g_previous = nullptr;

const plat::PlatCalls& real() { return plat::plat_calls_real(); }

[[noreturn]] void die() {
  real().kill(real().getpid(), SIGKILL);
  std::abort();  // not reached: SIGKILL cannot be caught
}

// Whether a call on descriptor fd (or on path, fd -1) is counted.
bool counted(int fd, const char* path) {
  if (fd >= 0 && fd < g_state.min_fd) return false;
  if (!g_state.suffix.empty()) {
    const std::string& s = g_state.suffix;
    std::string p = path != nullptr ? path : "";
    if (path == nullptr && fd >= 0 && g_state.files) {
      char link[PATH_MAX];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
      if (n > 0) p.assign(link, static_cast<size_t>(n));
    }
    if (p.size() < s.size() || p.compare(p.size() - s.size(), s.size(), s) != 0) return false;
  }
  return true;
}

// Runs one call of the injected kind: counted, then made, failed (errno set,
// -1 returned) or, at a crash point, the process killed instead of or after
// it.
// Makes counted call number n at a crash point: the process is killed
// instead of, inside (part made) or after call number `first`.
template <typename Call, typename Part>
auto crash_at(int n, Call call, Part part) -> decltype(call()) {
  if (n == g_state.first && g_state.when == CrashWhen::kInstead) die();
  if (n == g_state.first && g_state.when == CrashWhen::kInside) {
    part();
    die();
  }
  auto result = call();
  if (n == g_state.first) die();
  return result;
}

template <typename Call, typename Part = Call>
auto through(int fd, const char* path, Call call, Part part) -> decltype(call()) {
  if (!counted(fd, path)) return call();
  const int n = g_state.count.fetch_add(1) + 1;
  if (g_state.before) g_state.before(n);
  if (g_state.crash) return crash_at(n, call, part);
  if (n < g_state.first || n > g_state.last) return call();
  g_state.failed.fetch_add(1);
  errno = g_state.error;
  return static_cast<decltype(call())>(-1);
}

template <typename Call>
auto through(int fd, const char* path, Call call) -> decltype(call()) {
  return through(fd, path, call, call);
}

// The bytes of a write at `at` that a kill inside it leaves: up to the
// first 4 KB boundary of the file it crosses.
size_t before_boundary(off_t at, size_t n) {
  constexpr size_t kBlock = 4096;
  const size_t room = kBlock - static_cast<size_t>(at) % kBlock;
  return n < room ? n : room;
}

void install_write(plat::PlatCalls& c) {
  c.write = [](int fd, const void* buf, size_t n) -> ssize_t {
    return through(fd, nullptr, [&] { return real().write(fd, buf, n); });
  };
}
void install_pwrite(plat::PlatCalls& c) {
  c.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    return through(fd, nullptr, [&] { return real().pwrite(fd, buf, n, at); },
                   [&] { return real().pwrite(fd, buf, before_boundary(at, n), at); });
  };
}
void install_ftruncate(plat::PlatCalls& c) {
  c.ftruncate = [](int fd, off_t n) { return through(fd, nullptr, [&] { return real().ftruncate(fd, n); }); };
}
// fallocate as the file system answers it, or refused as unsupported while
// the test asks for a file system that cannot reserve.
int reserve(int fd, int mode, off_t at, off_t n) {
  if (g_state.no_reservation && fd >= g_state.min_fd) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real().fallocate(fd, mode, at, n);
}

void install_fallocate(plat::PlatCalls& c) {
  c.fallocate = [](int fd, int mode, off_t at, off_t n) {
    return through(fd, nullptr, [&] { return reserve(fd, mode, at, n); });
  };
}
void install_rename(plat::PlatCalls& c) {
  c.rename = [](const char* a, const char* b) { return through(-1, a, [&] { return real().rename(a, b); }); };
  c.renameat2 = [](int da, const char* a, int db, const char* b, unsigned f) {
    return through(-1, a, [&] { return real().renameat2(da, a, db, b, f); });
  };
}

void install_link(plat::PlatCalls& c) {
  c.linkat = [](int da, const char* a, int db, const char* b, int f) {
    return through(-1, a, [&] { return real().linkat(da, a, db, b, f); });
  };
}

// Every entry of the table, counted as one kind of call (kEvery): each
// goes through `through` with no descriptor or path to filter on.
template <auto Entry>
struct EveryCall;
template <typename R, typename... A, R (*plat::PlatCalls::*Entry)(A...)>
struct EveryCall<Entry> {
  static R call(A... a) {
    const auto made = [&] { return (real().*Entry)(a...); };
    return crash_at(g_state.count.fetch_add(1) + 1, made, made);
  }
};

// pwrite, as install_pwrite counts it: a kill inside one keeps its part up
// to the first 4 KB boundary.
template <>
struct EveryCall<&plat::PlatCalls::pwrite> {
  static ssize_t call(int fd, const void* buf, size_t n, off_t at) {
    return crash_at(
        g_state.count.fetch_add(1) + 1, [&] { return real().pwrite(fd, buf, n, at); },
        [&] { return real().pwrite(fd, buf, before_boundary(at, n), at); });
  }
};

void install_every(plat::PlatCalls& c) {
#define VORN_EVERY(entry) c.entry = EveryCall<&plat::PlatCalls::entry>::call
  VORN_EVERY(open); VORN_EVERY(openat); VORN_EVERY(close); VORN_EVERY(read); VORN_EVERY(write); VORN_EVERY(pread);
  VORN_EVERY(preadv); VORN_EVERY(pwrite); VORN_EVERY(lseek); VORN_EVERY(fsync); VORN_EVERY(fdatasync);
  VORN_EVERY(sync_file_range); VORN_EVERY(ftruncate); VORN_EVERY(fallocate); VORN_EVERY(fstat);
  VORN_EVERY(futimens); VORN_EVERY(fchmod); VORN_EVERY(fchown); VORN_EVERY(fcntl); VORN_EVERY(fcntl_lock);
  VORN_EVERY(flock); VORN_EVERY(dup); VORN_EVERY(stat); VORN_EVERY(lstat); VORN_EVERY(faccessat);
  VORN_EVERY(statx); VORN_EVERY(statvfs); VORN_EVERY(statfs); VORN_EVERY(unlink); VORN_EVERY(unlinkat); VORN_EVERY(rename);
  VORN_EVERY(renameat2); VORN_EVERY(linkat); VORN_EVERY(mkdir); VORN_EVERY(mkdirat); VORN_EVERY(rmdir); VORN_EVERY(chmod);
  VORN_EVERY(chown); VORN_EVERY(readlink); VORN_EVERY(opendir); VORN_EVERY(fdopendir); VORN_EVERY(readdir);
  VORN_EVERY(closedir); VORN_EVERY(mmap); VORN_EVERY(munmap); VORN_EVERY(mprotect); VORN_EVERY(poll);
  VORN_EVERY(socket); VORN_EVERY(bind); VORN_EVERY(listen); VORN_EVERY(accept4); VORN_EVERY(connect);
  VORN_EVERY(send); VORN_EVERY(recv); VORN_EVERY(sendto); VORN_EVERY(recvfrom); VORN_EVERY(setsockopt);
  VORN_EVERY(getsockopt); VORN_EVERY(shutdown); VORN_EVERY(getsockname); VORN_EVERY(clock_gettime);
  VORN_EVERY(nanosleep); VORN_EVERY(timer_create); VORN_EVERY(timer_settime);
  VORN_EVERY(timer_delete); VORN_EVERY(getrandom); VORN_EVERY(memfd_create); VORN_EVERY(futex);
  VORN_EVERY(pidfd_open); VORN_EVERY(pidfd_send_signal); VORN_EVERY(kill); VORN_EVERY(tgkill);
  VORN_EVERY(getpid); VORN_EVERY(gettid); VORN_EVERY(geteuid); VORN_EVERY(getegid); VORN_EVERY(waitid);
  VORN_EVERY(waitpid); VORN_EVERY(posix_spawn); VORN_EVERY(posix_spawnp); VORN_EVERY(getrusage);
  VORN_EVERY(fork);
#undef VORN_EVERY
}
// The list above names every entry: a table that grows fails here until
// its new entry is listed.
constexpr size_t kEveryEntries = 82;
static_assert(sizeof(plat::PlatCalls) == kEveryEntries * sizeof(void (*)()));

void begin(FaultCall call, int first, int last, int error, int min_fd, bool crash, CrashWhen when) {
  if (g_state.active) std::abort();  // one injection at a time
  if (call == FaultCall::kEvery && !crash) std::abort();  // a crash point's count only
  g_state.call = call;
  g_state.first = first;
  g_state.last = last;
  g_state.error = error;
  g_state.min_fd = min_fd;
  g_state.suffix.clear();
  g_state.files = false;
  g_state.count = 0;
  g_state.failed = 0;
  g_state.no_reservation = false;
  g_state.crash = crash;
  g_state.when = when;
  g_state.before = nullptr;
  g_state.active = true;
  g_table = real();
  g_table.fallocate = reserve;
  switch (call) {
    case FaultCall::kOpen:
      g_table.open = [](const char* path, int flags, mode_t mode) {
        return through(-1, path, [&] { return real().open(path, flags, mode); });
      };
      break;
    case FaultCall::kWrite:
      install_write(g_table);
      break;
    case FaultCall::kPwrite:
      install_pwrite(g_table);
      break;
    case FaultCall::kFsync:
      g_table.fsync = [](int fd) { return through(fd, nullptr, [&] { return real().fsync(fd); }); };
      g_table.fdatasync = [](int fd) { return through(fd, nullptr, [&] { return real().fdatasync(fd); }); };
      break;
    case FaultCall::kFtruncate:
      install_ftruncate(g_table);
      break;
    case FaultCall::kFallocate:
      install_fallocate(g_table);
      break;
    case FaultCall::kRename:
      install_rename(g_table);
      break;
    case FaultCall::kUnlink:
      g_table.unlink = [](const char* p) { return through(-1, p, [&] { return real().unlink(p); }); };
      break;
    case FaultCall::kAccess:
      g_table.faccessat = [](int dir, const char* p, int mode, int flags) {
        return through(-1, p, [&] { return real().faccessat(dir, p, mode, flags); });
      };
      break;
    case FaultCall::kMmap:
      // A refused mapping answers MAP_FAILED, which the generic path cannot
      // make of -1.
      g_table.mmap = [](void* addr, size_t n, int prot, int flags, int fd, off_t at) -> void* {
        if (fd < 0 || !counted(fd, nullptr)) return real().mmap(addr, n, prot, flags, fd, at);
        const int k = g_state.count.fetch_add(1) + 1;
        if (k < g_state.first || k > g_state.last) return real().mmap(addr, n, prot, flags, fd, at);
        g_state.failed.fetch_add(1);
        errno = g_state.error;
        return MAP_FAILED;
      };
      break;
    case FaultCall::kLock:
      g_table.fcntl_lock = [](int fd, int cmd, struct flock* l) {
        return through(fd, nullptr, [&] { return real().fcntl_lock(fd, cmd, l); });
      };
      break;
    case FaultCall::kEvery:
      install_every(g_table);
      break;
    case FaultCall::kChange:
      install_write(g_table);
      install_pwrite(g_table);
      install_ftruncate(g_table);
      install_fallocate(g_table);
      install_rename(g_table);
      install_link(g_table);
      break;
  }
  g_previous = plat::plat_calls_replace(&g_table);
}

void end() {
  plat::plat_calls_replace(g_previous);
  g_state.active = false;
  g_state.crash = false;
}

}  // namespace

FaultInjection::FaultInjection(FaultCall call, int first, int error, int times, int min_fd) {
  begin(call, first, first + times - 1, error, min_fd, false, CrashWhen::kInstead);
}

FaultInjection::~FaultInjection() { end(); }

void FaultInjection::only_paths_ending(const std::string& suffix) { g_state.suffix = suffix; }

void FaultInjection::only_files_ending(const std::string& suffix) {
  g_state.suffix = suffix;
  g_state.files = true;
}

void FaultInjection::without_reservation() { g_state.no_reservation = true; }

void FaultInjection::before_each(std::function<void(int n)> act) { g_state.before = std::move(act); }

int FaultInjection::calls() const { return g_state.count.load(); }
int FaultInjection::failed() const { return g_state.failed.load(); }

CrashPoint::CrashPoint(int n, CrashWhen when, FaultCall counted) { begin(counted, n, n, 0, 3, true, when); }

CrashPoint::~CrashPoint() { end(); }

int CrashPoint::calls() const { return g_state.count.load(); }

void kill_at_each_change(const std::function<void()>& restore, const std::function<int(int n)>& child,
                         const std::function<void(int n, bool acknowledged)>& check, int most, int first,
                         int stride) {
  for (int n = first;; n += stride) {
    restore();
    if (::testing::Test::HasFatalFailure()) return;
    Child run = fork_child([&] { return child(n); });
    const int rc = run.wait();
    EXPECT_TRUE(rc == 128 + SIGKILL || rc == 0) << "change " << n << ": exit code " << rc;
    check(n, rc == 0);
    if (::testing::Test::HasFatalFailure() || rc != 128 + SIGKILL) return;
    if (n >= most) {
      ADD_FAILURE() << "the change does not end within " << most << " counted calls";
      return;
    }
  }
}

}  // namespace vorn::test
