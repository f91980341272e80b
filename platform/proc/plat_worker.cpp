// Worker processes forked by a helper of the calling program (see
// plat_worker.h).
//
// Windows starts a process for each piece of work that needs one; a Linux
// server that runs threads may not fork itself for work that calls
// libraries (PAM loads modules and allocates), so a helper that never runs a
// second thread does the forking. Requests reach it over a local
// sequenced-packet socket, their descriptors carried as SCM_RIGHTS; the
// helper marks SIGCHLD SA_NOCLDWAIT, so its workers are reaped by the kernel.

#include "platform/proc/plat_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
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
// How soon a helper that could not fork tries again.
constexpr int kForkRetryMs = 1000;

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

// An idle worker: takes one whole request from the request socket (a cut one
// is dropped), tells the helper on taken_fd (its process id), and runs work
// on it. Ends when the caller's end of the socket closes.
[[noreturn]] void idle_worker(int sock, int taken_fd, PlatWorkFn work, void* context, PlatWorkerReadyFn ready) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
  // Made ready while no request waits: one that comes during a burst is
  // taken at once instead.
  if (ready != nullptr && !request_waiting(sock)) ready(context);
  if (!request_waiting(sock)) prefault_own_pages(sock);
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
    const ssize_t n = plat_retry_eintr([&] { return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
    if (n <= 0) ::_exit(0);  // the caller's end closed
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
      const int32_t me = static_cast<int32_t>(::getpid());
      (void)plat_retry_eintr([&] { return ::write(taken_fd, &me, sizeof me); });
      ::close(taken_fd);
      ::_exit(work(std::span<const uint8_t>(bytes, static_cast<size_t>(n)), handles, context));
    }
    for (PlatHandle& h : handles) ::close(h.fd);
  }
}

struct IdleWorker {
  pid_t pid;
  int pidfd;  // -1 when none could be had: its end is then not seen
};

}  // namespace

int plat_worker_serve(PlatWorkFn work, void* context, PlatWorkerReadyFn ready) {
  const char* value = std::getenv(kPlatWorkerVariable);
  if (value == nullptr || std::strcmp(value, std::to_string(kHelperSocketFd).c_str()) != 0) return 1;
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
  struct sigaction reap {};
  reap.sa_handler = SIG_DFL;
  reap.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&reap.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  int taken[2];
  if (::sigaction(SIGCHLD, &reap, nullptr) != 0 || ::sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
      ::pipe2(taken, O_CLOEXEC) != 0)
    return 1;

  // Workers are forked ahead of the requests: a request finds one waiting,
  // and the helper forks the next meanwhile.
  std::vector<IdleWorker> idle;
  for (;;) {
    while (idle.size() < kPlatWorkerIdle) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(taken[0]);
        for (const IdleWorker& w : idle)
          if (w.pidfd >= 0) ::close(w.pidfd);
        idle_worker(sock, taken[1], work, context, ready);
      }
      if (child < 0) break;  // tried again after a pause
      idle.push_back({child, pidfd_open_fd(child)});
    }
    std::vector<struct pollfd> watched = {{sock, 0, 0}, {taken[0], POLLIN, 0}};
    for (const IdleWorker& w : idle) watched.push_back({w.pidfd, POLLIN, 0});
    const int timeout = idle.size() < kPlatWorkerIdle ? kForkRetryMs : -1;
    if (plat_retry_eintr([&] { return ::poll(watched.data(), watched.size(), timeout); }) < 0) break;
    // The caller's end closed: the idle workers see it too and end.
    if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) break;
    auto drop = [&](pid_t pid) {
      for (size_t i = 0; i < idle.size(); ++i) {
        if (idle[i].pid != pid) continue;
        if (idle[i].pidfd >= 0) ::close(idle[i].pidfd);
        idle.erase(idle.begin() + static_cast<long>(i));
        return;
      }
    };
    if ((watched[1].revents & POLLIN) != 0) {
      int32_t ids[64];
      const ssize_t got = plat_retry_eintr([&] { return ::read(taken[0], ids, sizeof ids); });
      for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof(int32_t)); ++i) drop(ids[i]);
    }
    // An idle worker that ended without a request (killed) is replaced.
    for (size_t i = 2; i < watched.size(); ++i)
      if (watched[i].fd >= 0 && (watched[i].revents & POLLIN) != 0)
        for (const IdleWorker& w : idle)
          if (w.pidfd == watched[i].fd) {
            drop(w.pid);
            break;
          }
  }
  for (const IdleWorker& w : idle)
    if (w.pidfd >= 0) ::close(w.pidfd);
  ::close(taken[0]);
  ::close(taken[1]);
  return 0;
}

}  // namespace vorn::plat
