// Worker processes forked by a helper of the calling program (see
// plat_worker.h).
//
// Windows starts a process for each piece of work that needs one; a Linux
// server that runs threads may not fork itself for work that calls
// libraries (PAM loads modules and allocates), so a helper that never runs a
// second thread does the forking. Requests reach it over a local
// sequenced-packet socket, their descriptors carried as SCM_RIGHTS.
//
// A child the kernel reaps by itself (SIGCHLD ignored, or SA_NOCLDWAIT) may be
// gone, and its id another process's, before its parent has even looked at
// it; so the helper never lets the kernel reap its workers. It keeps SIGCHLD
// blocked and reads it from a signalfd, and reaps every ended worker with
// waitid, which hands it the worker's id and how it ended: an id in its table
// is a worker not yet reaped, never another process. Each worker tells the
// helper over a pipe when it is ready and when it has taken a request; an
// ended worker's messages are read after it has been reaped, so none is
// missed.

#include "platform/proc/plat_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/base/plat_time.h"
#include "platform/proc/plat_crash.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_spawn_int.h"

extern char** environ;

namespace vorn::plat {

struct PlatWorkerPool {
  std::mutex mu;
  std::vector<std::string> args;
  int sock = -1;   // the caller's end of the request socket
  pid_t pid = -1;  // the helper
  int pidfd = -1;
};

namespace {

// The helper's request socket descriptor number.
constexpr int kHelperSocketFd = 3;
// How long a request may wait for room in the socket, and a stopped helper
// for its end.
constexpr int kSubmitLimitMs = 5000;
constexpr int kStopLimitMs = 5000;
// How soon a helper that could not fork tries again; how long it waits at
// most before it looks for ended workers.
constexpr int kForkRetryMs = 1000;
constexpr uint64_t kReapCheckMs = 1000;

void close_fd(int& fd) {
  if (fd >= 0) plat_calls().close(fd);
  fd = -1;
}

// Ends the pool's helper: its socket closed, the helper waited for (killed
// after kStopLimitMs) and reaped.
void helper_end(PlatWorkerPool* pool) {
  close_fd(pool->sock);
  if (pool->pid > 0) {
    if (pool->pidfd >= 0) {
      struct pollfd p = {pool->pidfd, POLLIN, 0};
      if (plat_retry_eintr([&] { return plat_calls().poll(&p, 1, kStopLimitMs); }) <= 0)
        (void)pidfd_signal(pool->pidfd, SIGKILL);
    } else {
      (void)plat_calls().kill(pool->pid, SIGKILL);
    }
    (void)plat_retry_eintr([&] { return plat_calls().waitpid(pool->pid, nullptr, 0); });
  }
  close_fd(pool->pidfd);
  pool->pid = -1;
}

// Starts the pool's helper; false with the last error set.
bool helper_start(PlatWorkerPool* pool) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return plat_fail_errno();
  std::vector<std::string> args = pool->args;
  if (args.empty()) args.emplace_back("worker");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, kPlatWorkerVariable, sizeof kPlatWorkerVariable - 1) != 0 ||
        (*e)[sizeof kPlatWorkerVariable - 1] != '=')
      env_text.emplace_back(*e);
  env_text.push_back(std::string(kPlatWorkerVariable) + "=" + std::to_string(kHelperSocketFd));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, pair[1], kHelperSocketFd);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, kHelperSocketFd + 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  spawn_attr_clean_signals(&attr);
  pid_t pid = -1;
  const int rc = plat_calls().posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  plat_calls().close(pair[1]);
  if (rc != 0) {
    plat_calls().close(pair[0]);
    return plat_fail(plat_error_from_errno(rc));
  }
  pool->sock = pair[0];
  pool->pid = pid;
  pool->pidfd = pidfd_open_fd(pid);
  return true;
}

// One sendmsg of the request; 0, or the errno.
int send_request(int sock, std::span<const uint8_t> bytes, std::span<const PlatHandle> handles) {
  struct pollfd p = {sock, POLLOUT, 0};
  const int ready = plat_retry_eintr([&] { return plat_calls().poll(&p, 1, kSubmitLimitMs); });
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  if ((p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLOUT) == 0) return EPIPE;
  uint8_t none = 0;
  struct iovec iov = {bytes.empty() ? &none : const_cast<uint8_t*>(bytes.data()), bytes.empty() ? 1 : bytes.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPlatWorkerHandlesMax)] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!handles.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * handles.size());
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * handles.size());
    for (size_t i = 0; i < handles.size(); ++i)
      std::memcpy(CMSG_DATA(c) + i * sizeof(int), &handles[i].fd, sizeof(int));
  }
  const ssize_t n = plat_retry_eintr([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n < 0) return errno;
  return 0;
}

}  // namespace

PlatWorkerPool* plat_worker_pool_start(const std::vector<std::string>& args) {
  auto* pool = new PlatWorkerPool;
  pool->args = args;
  if (!helper_start(pool)) {
    const uint32_t e = plat_last_error();
    delete pool;
    plat_set_last_error(e);
    return nullptr;
  }
  return pool;
}

bool plat_worker_submit(PlatWorkerPool* pool, std::span<const uint8_t> bytes, std::span<const PlatHandle> handles) {
  if (pool == nullptr || bytes.size() > kPlatWorkerBytesMax || handles.size() > kPlatWorkerHandlesMax)
    return plat_fail(ERROR_INVALID_PARAMETER);
  for (const PlatHandle& h : handles)
    if (h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> g(pool->mu);
  // A helper that has ended is replaced (its idle workers end with its socket).
  if (pool->pidfd >= 0) {
    struct pollfd p = {pool->pidfd, POLLIN, 0};
    if (plat_retry_eintr([&] { return plat_calls().poll(&p, 1, 0); }) > 0) helper_end(pool);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (pool->sock < 0 && !helper_start(pool)) return false;
    const int e = send_request(pool->sock, bytes, handles);
    if (e == 0) return true;
    if (e == ETIMEDOUT) return plat_fail(ERROR_TIMEOUT);
    if (e != EPIPE && e != ECONNRESET && e != ENOTCONN && e != ECONNREFUSED) return plat_fail(plat_error_from_errno(e));
    // The helper has ended: a new one takes the request.
    helper_end(pool);
  }
  return plat_fail(ERROR_BROKEN_PIPE);
}

uint32_t plat_worker_pool_helper_id(PlatWorkerPool* pool) {
  if (pool == nullptr) return 0;
  std::lock_guard<std::mutex> g(pool->mu);
  return pool->pid > 0 ? static_cast<uint32_t>(pool->pid) : 0;
}

void plat_worker_pool_stop(PlatWorkerPool* pool) {
  if (pool == nullptr) return;
  {
    std::lock_guard<std::mutex> g(pool->mu);
    helper_end(pool);
  }
  delete pool;
}

bool plat_worker_is_helper() { return std::getenv(kPlatWorkerVariable) != nullptr; }

namespace {

// The most of one mapping an idle worker makes its own ahead of a request.
constexpr uint64_t kPrefaultWriteMax = 4u << 20;
constexpr uint64_t kPrefaultReadMax = 64u << 20;

// Whether a request waits on the request socket (or its caller's end closed).
bool request_waiting(int sock) {
  struct pollfd p = {sock, POLLIN, 0};
  return plat_retry_eintr([&] { return ::poll(&p, 1, 0); }) > 0;
}

struct Prefault {
  int sock;
  unsigned seen;  // mappings looked at
};

bool prefault_mapping(const PlatMapping& m, void* context) {
  auto* pf = static_cast<Prefault*>(context);
  // A request that comes meanwhile is taken at once: the rest waits.
  if (++pf->seen % 16 == 0 && request_waiting(pf->sock)) return false;
  if (m.end <= m.start ||
      (m.path[0] == '[' && std::strcmp(m.path, "[heap]") != 0 && std::strcmp(m.path, "[stack]") != 0))
    return true;  // [vdso], [vvar] ...: not ordinary memory
  const uint64_t size = m.end - m.start;
  void* start = reinterpret_cast<void*>(m.start);
  if (std::strcmp(m.perms, "rw-p") == 0 && size <= kPrefaultWriteMax)
    (void)::madvise(start, size, MADV_POPULATE_WRITE);
  else if ((std::strcmp(m.perms, "r-xp") == 0 || std::strcmp(m.perms, "r--p") == 0) && size <= kPrefaultReadMax)
    (void)::madvise(start, size, MADV_POPULATE_READ);
  return true;
}

// Makes the pages a forked worker will touch its own while it waits: every
// write to a page it still shares with the helper, and every first run of
// a code page, would otherwise take a fault on the request's path. Private
// writable mappings are copied (each at most kPrefaultWriteMax: the helper's
// data, heap and stack), code and constants mapped in (at most
// kPrefaultReadMax each). Stops when a request comes on sock.
void prefault_own_pages(int sock) {
  char scratch[4096];
  Prefault pf{sock, 0};
  (void)plat_maps_walk(prefault_mapping, &pf, scratch, sizeof scratch);
}

// What a worker tells the helper over the status pipe (host order, one
// write each, far below PIPE_BUF, so never interleaved):
//   offset  size  field
//   0       4     the worker's process id
//   4       4     kStatusReady (through its start: ready) or kStatusTaken
//                 (it has taken a request)
constexpr size_t kStatusPid = 0;
constexpr size_t kStatusKind = 4;
constexpr size_t kStatusSize = 8;
static_assert(kStatusKind + 4 == kStatusSize);
constexpr int32_t kStatusReady = 'R';
constexpr int32_t kStatusTaken = 'T';

void tell_helper(int status_fd, int32_t kind) {
  uint8_t message[kStatusSize];
  const int32_t me = static_cast<int32_t>(::getpid());
  std::memcpy(message + kStatusPid, &me, 4);
  std::memcpy(message + kStatusKind, &kind, 4);
  (void)plat_retry_eintr([&] { return ::write(status_fd, message, sizeof message); });
}

// A worker: gets ready, then takes one whole request from the request socket
// (a cut one is dropped) and runs work on it; ends with work's result, or
// with 0 after retire when the caller's end of the socket closes first.
// Tells the helper on status_fd.
[[noreturn]] void worker_main(int sock, int status_fd, const PlatWorkerHooks& hooks) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
  // Made ready while no request waits: one that comes during a burst is
  // taken at once instead. A worker that found a request waiting but saw
  // another worker take it gets ready before it waits.
  bool got_ready = false;
  auto get_ready = [&] {
    if (hooks.ready != nullptr) hooks.ready(hooks.context);
    got_ready = true;
  };
  if (!request_waiting(sock)) get_ready();
  tell_helper(status_fd, kStatusReady);
  if (got_ready && !request_waiting(sock)) prefault_own_pages(sock);
  uint8_t bytes[kPlatWorkerBytesMax];
  std::vector<PlatHandle> handles;
  for (;;) {
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPlatWorkerHandlesMax)] = {};
    struct iovec iov = {bytes, sizeof bytes};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const int flags = MSG_CMSG_CLOEXEC | (got_ready ? 0 : MSG_DONTWAIT);
    const ssize_t n = plat_retry_eintr([&] { return ::recvmsg(sock, &msg, flags); });
    if (n < 0 && !got_ready && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      get_ready();
      if (!request_waiting(sock)) prefault_own_pages(sock);
      continue;
    }
    if (n <= 0) {
      // The caller's end closed: what ready began ends with the worker.
      if (hooks.retire != nullptr) hooks.retire(hooks.context);
      ::_exit(0);
    }
    handles.clear();
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        handles.push_back(plat_handle_from_fd(fd));
      }
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0) {
      ::close(sock);
      tell_helper(status_fd, kStatusTaken);
      ::close(status_fd);
      ::_exit(hooks.work(std::span<const uint8_t>(bytes, static_cast<size_t>(n)), handles, hooks.context));
    }
    for (PlatHandle& h : handles) ::close(h.fd);
  }
}

// A worker forked and not yet through its start (ready false) or waiting for
// a request (ready true).
struct IdleWorker {
  pid_t pid;
  bool ready;
  uint64_t forked_ms;
  bool killed;  // overdue at its start and killed
};

uint64_t now_ms() { return plat_perf_counter() / (kPlatPerfFrequency / 1000); }

// A worker that has ended and been reaped, and how it ended.
struct EndedWorker {
  pid_t pid;
  bool killed;
  int code;
};

// Reaps every ended child (none is left waiting).
void reap_ended(std::vector<EndedWorker>& ended) {
  for (;;) {
    siginfo_t info{};
    if (plat_retry_eintr([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG); }) != 0 || info.si_pid == 0) return;
    ended.push_back({info.si_pid, info.si_code != CLD_EXITED, info.si_status});
  }
}

// The helper's view of its workers: those starting or waiting, and the
// failed starts in a row.
struct Pool {
  std::vector<IdleWorker> idle;
  uint32_t failures = 0;  // failed starts in a row
  bool reported = false;  // the failures in a row were reported
  uint64_t next_fork_ms = 0;

  IdleWorker* find(pid_t pid) {
    for (IdleWorker& w : idle)
      if (w.pid == pid) return &w;
    return nullptr;
  }
  void drop(pid_t pid) {
    idle.erase(std::remove_if(idle.begin(), idle.end(), [&](const IdleWorker& w) { return w.pid == pid; }), idle.end());
  }
  // While starts fail, one worker at a time tries.
  bool probing() const {
    return failures > 0 && std::any_of(idle.begin(), idle.end(), [](const IdleWorker& w) { return !w.ready; });
  }
  // A worker got through its start: failures are counted afresh.
  void started(IdleWorker* w) {
    w->ready = true;
    failures = 0;
    reported = false;
  }
  // A worker ended before it got through its start.
  void failed(const EndedWorker& e, uint64_t now, const PlatWorkerHooks& hooks) {
    ++failures;
    const uint32_t shift = std::min<uint32_t>(failures - 1, 16);
    const uint32_t wait = std::min<uint64_t>(uint64_t{kPlatWorkerBackoffMinMs} << shift, kPlatWorkerBackoffMaxMs);
    next_fork_ms = std::max(next_fork_ms, now + wait);
    if (failures >= kPlatWorkerFailuresReported && !reported) {
      reported = true;
      if (hooks.failing != nullptr) hooks.failing(hooks.context, PlatWorkerFailures{failures, e.killed, e.code, wait});
    }
  }
};

// Reads the workers' messages waiting on the status pipe.
void read_status(int status_fd, Pool& pool) {
  uint8_t messages[64 * kStatusSize];
  for (;;) {
    const ssize_t got = plat_retry_eintr([&] { return ::read(status_fd, messages, sizeof messages); });
    if (got <= 0) return;
    for (size_t at = 0; at + kStatusSize <= static_cast<size_t>(got); at += kStatusSize) {
      int32_t pid = 0, kind = 0;
      std::memcpy(&pid, messages + at + kStatusPid, 4);
      std::memcpy(&kind, messages + at + kStatusKind, 4);
      IdleWorker* w = pool.find(pid);
      if (w == nullptr) continue;
      if (kind == kStatusReady) pool.started(w);
      if (kind == kStatusTaken) {
        pool.started(w);
        pool.drop(pid);
      }
    }
  }
}

void drain_signals(int signal_fd) {
  struct signalfd_siginfo info[8];
  while (plat_retry_eintr([&] { return ::read(signal_fd, info, sizeof info); }) > 0) {
  }
}

}  // namespace

int plat_worker_serve(const PlatWorkerHooks& hooks) {
  const char* value = std::getenv(kPlatWorkerVariable);
  if (hooks.work == nullptr || value == nullptr || std::strcmp(value, std::to_string(kHelperSocketFd).c_str()) != 0)
    return 1;
  ::unsetenv(kPlatWorkerVariable);
  // Shown by the process tools under its first argument's name, not as the
  // file it was started from ("exe").
  char cmdline[64] = {};
  const int own = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (own >= 0) {
    if (::read(own, cmdline, sizeof cmdline - 1) > 0) plat_process_set_name(cmdline);
    ::close(own);
  }
  const int sock = kHelperSocketFd;
  (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
  // SIGCHLD keeps its default action (the kernel leaves an ended worker to
  // be reaped) and is read from a descriptor.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigset_t chld, mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (::sigaction(SIGCHLD, &dfl, nullptr) != 0 || ::sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
      ::sigprocmask(SIG_BLOCK, &chld, &mask) != 0)
    return 1;
  const int signal_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int status[2] = {-1, -1};
  if (signal_fd < 0 || ::pipe2(status, O_CLOEXEC) != 0 || ::fcntl(status[0], F_SETFL, O_NONBLOCK) != 0) {
    if (signal_fd >= 0) ::close(signal_fd);
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
    return 1;
  }

  // Workers are forked ahead of the requests: a request finds one waiting,
  // and the helper forks the next meanwhile.
  Pool pool;
  for (;;) {
    uint64_t now = now_ms();
    while (pool.idle.size() < kPlatWorkerIdle && now >= pool.next_fork_ms && !pool.probing()) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(signal_fd);
        ::close(status[0]);
        (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
        worker_main(sock, status[1], hooks);
      }
      if (child < 0) {
        pool.next_fork_ms = now + kForkRetryMs;  // tried again after a pause
        break;
      }
      pool.idle.push_back({child, false, now, false});
    }
    // The wait ends at the next fork after a pause, or when a worker still
    // starting is overdue.
    uint64_t wake = UINT64_MAX;
    if (pool.idle.size() < kPlatWorkerIdle) wake = pool.next_fork_ms;
    for (const IdleWorker& w : pool.idle)
      if (!w.ready && !w.killed) wake = std::min(wake, w.forked_ms + hooks.start_limit_ms);
    // And at least once in kReapCheckMs: a SIGCHLD that a thread some library
    // started took (it is not blocked there) is never read here.
    const int timeout = static_cast<int>(std::min<uint64_t>(wake > now ? wake - now : 0, kReapCheckMs));
    struct pollfd watched[3] = {{sock, 0, 0}, {status[0], POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (plat_retry_eintr([&] { return ::poll(watched, 3, timeout); }) < 0) break;
    // The caller's end closed: the idle workers see it too and end.
    if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) break;
    now = now_ms();
    // Ended workers first, then the messages (an ended worker's are all in
    // the pipe by now).
    drain_signals(signal_fd);
    std::vector<EndedWorker> ended;
    reap_ended(ended);
    read_status(status[0], pool);
    for (const EndedWorker& e : ended) {
      const IdleWorker* w = pool.find(e.pid);
      if (w == nullptr) continue;  // it had taken a request
      const bool was_ready = w->ready;
      pool.drop(e.pid);
      if (!was_ready) pool.failed(e, now, hooks);
    }
    // A worker that never gets through its start holds its place: it is
    // ended (it has not been reaped, so the id is still the worker's).
    for (IdleWorker& w : pool.idle)
      if (!w.ready && !w.killed && now >= w.forked_ms + hooks.start_limit_ms) {
        (void)::kill(w.pid, SIGKILL);
        w.killed = true;
      }
  }
  ::close(signal_fd);
  ::close(status[0]);
  ::close(status[1]);
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  return 0;
}

}  // namespace vorn::plat
