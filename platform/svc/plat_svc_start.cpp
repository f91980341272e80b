// Starting a service's program: a double fork and an exec (see
// plat_svc_int.h).
//
// Windows starts a service's process itself; here the caller of StartService
// does, and the process must not stay its child (it would be reaped, killed
// with its session, or left a zombie by a caller that never waits). So an
// intermediate process starts a new session, forks the service's process and
// ends. Between the forks and the exec only async-signal-safe system calls
// are made, straight to the kernel (never through the replaceable call
// table, which a test may have faulted for the caller).
//
// The service's process is held back before its exec until the caller has
// recorded its id and start time: its status record names it before any of
// its code runs. While held back it is the unreaped child of the
// intermediate process, so its id cannot be taken by another process; the
// caller opens its pidfd then. Two pipes connect them: "go", on which the
// caller writes one byte for each child to go on (its end of file without a
// byte, as when the caller is killed before the record is written, ends
// both: no service runs that no record names), and "report", on which the
// intermediate process tells the id (or its fork's failure) and the service's
// process its exec's failure; the exec closes that pipe, so its end of file
// says the program runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/svc/plat_svc_int.h"

namespace vorn::plat {
namespace {

// The messages of the report pipe: a tag and a number.
constexpr uint32_t kReportPid = 1;         // the service's process id
constexpr uint32_t kReportForkError = 2;   // the second fork failed: errno
constexpr uint32_t kReportExecError = 3;   // the exec failed: errno
constexpr uint32_t kMiddleLimitMs = 5000;  // the intermediate process only forks and ends

struct Report {
  uint32_t tag;
  uint32_t value;
};

void say(int fd, uint32_t tag, uint32_t value) {
  const Report r{tag, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

constexpr char kGo = 'g';

// Blocks until the caller says go (true) or closes the go pipe without a
// word (false).
bool wait_go(int fd) {
  char b = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b == kGo;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Moves fd to a number of 3 or more (close-on-exec); -1 on failure.
int above_standard(int fd) {
  if (fd >= 3) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void close_from(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

// The service's process after the second fork: waits, takes /dev/null as its
// standard handles and nothing else, default signal handling, the folder,
// then the program. Never returns.
[[noreturn]] void service_process(int go, int report, int devnull, const char* program, char* const* argv,
                                  char* const* envp, const char* cwd) {
  if (!wait_go(go)) ::_exit(127);
  report = above_standard(report);
  devnull = above_standard(devnull);
  if (report < 0 || devnull < 0) ::_exit(127);
  for (int i = 0; i < 3; ++i)
    if (::dup2(devnull, i) < 0) {
      say(report, kReportExecError, static_cast<uint32_t>(errno));
      ::_exit(127);
    }
  // Only 0-2 and the report pipe stay open; the exec closes the report pipe.
  const unsigned keep = static_cast<unsigned>(report);
  close_from(3, keep - 1);
  close_from(keep + 1, ~0u);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(cwd) != 0) {
    say(report, kReportExecError, static_cast<uint32_t>(errno));
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  say(report, kReportExecError, static_cast<uint32_t>(errno));
  ::_exit(127);
}

// Reads one report within limit_ms: 1 read, 0 end of file, -1 nothing in
// time or a failure.
int read_report(int fd, uint32_t limit_ms, Report& r) {
  struct pollfd p = {fd, POLLIN, 0};
  const int ready = plat_retry_eintr([&] { return plat_calls().poll(&p, 1, static_cast<int>(limit_ms)); });
  if (ready <= 0) return -1;
  size_t got = 0;
  const ssize_t n = plat_read_full(fd, &r, sizeof r, &got);
  if (n < 0) return -1;
  if (got == 0) return 0;
  return got == sizeof r ? 1 : -1;
}

// Reaps the intermediate process, which ends at once once let go; one that
// does not within the limit is killed.
void reap_middle(int pid) {
  if (pid <= 0) return;
  const PlatCalls& sys = plat_calls();
  int pidfd = pidfd_open_fd(pid);
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    if (plat_retry_eintr([&] { return sys.poll(&p, 1, static_cast<int>(kMiddleLimitMs)); }) <= 0)
      (void)pidfd_signal(pidfd, SIGKILL);
    sys.close(pidfd);
  } else {
    (void)sys.kill(pid, SIGKILL);
  }
  plat_retry_eintr([&] { return sys.waitpid(pid, nullptr, 0); });
}

void close_fd(int& fd) {
  if (fd >= 0) plat_calls().close(fd);
  fd = -1;
}

}  // namespace

bool svc_launch_begin(const SvcLaunch& what, SvcLaunched& out) {
  const PlatCalls& sys = plat_calls();
  out = SvcLaunched{};
  // Everything the children use is made before the fork.
  std::vector<char*> argv, envp;
  std::vector<std::string> args = what.argv, env = what.env;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2], go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return plat_fail_errno();
  if (::pipe2(go, O_CLOEXEC) != 0) {
    const int e = errno;
    sys.close(report[0]);
    sys.close(report[1]);
    errno = e;
    return plat_fail_errno();
  }
  int devnull = plat_open_fd("/dev/null", O_RDWR, 0);
  const pid_t middle = devnull < 0 ? -1 : sys.fork();
  if (middle == 0) {
    // The intermediate process.
    ::close(report[0]);
    ::close(go[1]);
    (void)::setsid();
    const pid_t pid = ::fork();
    if (pid == 0)
      service_process(go[0], report[1], devnull, what.program.c_str(), argv.data(), envp.data(), what.cwd.c_str());
    if (pid < 0) {
      say(report[1], kReportForkError, static_cast<uint32_t>(errno));
      ::_exit(1);
    }
    say(report[1], kReportPid, static_cast<uint32_t>(pid));
    (void)wait_go(go[0]);
    ::_exit(0);
  }
  const int e = errno;
  sys.close(report[1]);
  sys.close(go[0]);
  if (devnull >= 0) sys.close(devnull);
  out.report = report[0];
  out.go = go[1];
  out.middle = middle;
  if (middle < 0) {
    svc_launch_close(out);
    errno = e;
    return plat_fail_errno();
  }
  Report r{};
  const int got = read_report(out.report, kMiddleLimitMs, r);
  uint32_t failure = ERROR_NOT_ENOUGH_MEMORY;
  if (got == 1 && r.tag == kReportPid && r.value > 0 && r.value <= static_cast<uint32_t>(INT32_MAX)) {
    out.pid = r.value;
    char state = 0;
    // Held back and unreaped: the id is still the service's process.
    out.pidfd = pidfd_open_fd(static_cast<int32_t>(out.pid));
    if (out.pidfd >= 0 && proc_stat(static_cast<int32_t>(out.pid), &out.start, &state)) return true;
    failure = plat_error_from_errno(errno);
    if (out.pidfd >= 0)
      (void)pidfd_signal(out.pidfd, SIGKILL);
    else
      (void)sys.kill(static_cast<pid_t>(out.pid), SIGKILL);
  } else if (got == 1 && r.tag == kReportForkError) {
    failure = plat_error_from_errno(static_cast<int>(r.value));
  }
  close_fd(out.go);
  reap_middle(out.middle);
  out.middle = -1;
  svc_launch_close(out);
  return plat_fail(failure);
}

uint32_t svc_launch_release(SvcLaunched& l, uint32_t limit_ms) {
  const char go[2] = {kGo, kGo};  // one for each child
  (void)plat_write_full(l.go, go, sizeof go);
  close_fd(l.go);
  reap_middle(l.middle);
  l.middle = -1;
  Report r{};
  const int got = read_report(l.report, limit_ms, r);
  close_fd(l.report);
  if (got == 0) return ERROR_SUCCESS;
  if (got == 1 && r.tag == kReportExecError) {
    const int err = static_cast<int>(r.value);
    return err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : plat_error_from_errno(err);
  }
  // Neither the exec nor its failure within the limit: the program is ended.
  if (l.pidfd >= 0) (void)pidfd_signal(l.pidfd, SIGKILL);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

void svc_launch_abort(SvcLaunched& l) {
  if (l.pidfd >= 0) (void)pidfd_signal(l.pidfd, SIGKILL);
  close_fd(l.go);
  reap_middle(l.middle);
  l.middle = -1;
  svc_launch_close(l);
}

void svc_launch_close(SvcLaunched& l) {
  close_fd(l.go);
  close_fd(l.report);
  close_fd(l.pidfd);
}

}  // namespace vorn::plat
