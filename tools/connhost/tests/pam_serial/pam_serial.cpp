// Loaded ahead of pam_wrapper in the processes of the connection service's
// tests, its benchmark and the main job: one process at a time starts a PAM
// transaction.
//
// pam_wrapper gives each process its own copy of the PAM configuration in a
// folder /tmp/pam.<letter>, made at the process's first pam_start (a forked
// child makes its own: the connection service's keepers are forked). Two
// processes that make theirs at the same moment may pick the same letter:
// one then reads a stack the other is rewriting (O_TRUNC) and finds it empty,
// and the logon fails with PAM_PERM_DENIED; or one takes away, as left by a
// process that has ended, the folder the other has just made. Processes
// that start at once are what a service under load is made of, so the tests
// saw it as a login refused now and then. The wrapper's setup and the
// reading of the stack both happen inside pam_start (and pam_strerror sets
// the wrapper up too), so holding a lock that all such processes share
// around these two calls leaves each process its own folder, whole.
//
// The lock is an flock on /tmp/.vorn-pam-setup.lock (pam_wrapper's folders
// are in /tmp for the whole machine, so the lock is too). A process waits
// for it at most kWaitLimitMs and then goes on without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr char kLockPath[] = "/tmp/.vorn-pam-setup.lock";
constexpr long kWaitLimitMs = 30000;

// Holds the lock while it lives (nothing when it could not be had).
class SetupLock {
 public:
  SetupLock() {
    fd_ = ::open(kLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    const timespec pause{0, 1000000};
    for (long waited = 0; waited < kWaitLimitMs; ++waited) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      ::nanosleep(&pause, nullptr);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~SetupLock() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
  }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

 private:
  int fd_ = -1;
};

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int pam_start(const char* service, const char* user, const struct pam_conv* conv, pam_handle_t** pamh) {
  using Fn = int (*)(const char*, const char*, const struct pam_conv*, pam_handle_t**);
  static const Fn next = next_definition<Fn>("pam_start");
  if (next == nullptr) return PAM_SYSTEM_ERR;
  const SetupLock lock;
  return next(service, user, conv, pamh);
}

const char* pam_strerror(pam_handle_t* pamh, int errnum) {
  using Fn = const char* (*)(pam_handle_t*, int);
  static const Fn next = next_definition<Fn>("pam_strerror");
  if (next == nullptr) return "Unknown PAM error";
  const SetupLock lock;
  return next(pamh, errnum);
}

}  // extern "C"
