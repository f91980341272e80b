// Loaded ahead of pam_wrapper in the processes of the connection service's
// tests, its benchmark and the main job: pam_wrapper's per-process copy of
// the PAM configuration, made one process at a time and kept current.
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
// around these two calls leaves each process its own folder, whole. Ending
// every transaction does not make the lock needless: the race is in the
// wrapper's setup of a process, not in a transaction.
//
// The lock is an flock on /tmp/.vorn-pam-setup.lock (pam_wrapper's folders
// are in /tmp for the whole machine, so the lock is too). A process waits
// for it at most kWaitLimitMs and then goes on without it.
//
// pam_wrapper copies the configuration once, when it sets a process up; the
// machine's PAM reads the stack's files at each pam_start. So that a stack
// the test changed holds from the next transaction in a process that has
// its copy already, as it would without the wrapper, each pam_start first
// copies the files of the wrapper's configuration folder
// (PAM_WRAPPER_SERVICE_DIR) into this process's copy (PAM_WRAPPER_RUNTIME_DIR,
// when its "pid" file names this process; a forked process that has none of
// its own yet gets a fresh copy from the wrapper).
//
// pam_wrapper takes a process's copy away in its library's destructor, which
// runs when the process ends through exit; a process that ends with _exit (a
// keeper: the helper's end-of-process handlers are never run in the
// processes it forks) would leave it behind, one name less of the 62. So
// _exit runs the wrapper's destructor first.
//
// With VORN_PAM_TEST_GATE naming a file, pam_start first waits (at most
// kWaitLimitMs) while a test holds an exclusive flock on it: a test stops
// the processes that begin a transaction there, at a point of their start
// it knows. With VORN_PAM_TEST_LEDGER naming a file, each transaction begun
// and each pam_end is appended to it ("<pid> begun <handle>", "<pid> ended
// <handle>"): a test sees which transactions a process left unended.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kLockPath[] = "/tmp/.vorn-pam-setup.lock";
constexpr long kWaitLimitMs = 30000;
constexpr size_t kCopyBytesMax = 1 << 20;

// Holds an flock (op) on the file at path while it lives (nothing when it
// could not be had within kWaitLimitMs).
class FileLock {
 public:
  FileLock(const char* path, int open_flags, int op) {
    fd_ = ::open(path, open_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    const timespec pause{0, 1000000};
    for (long waited = 0; waited < kWaitLimitMs; ++waited) {
      if (::flock(fd_, op | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      ::nanosleep(&pause, nullptr);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The whole regular file at path (at most kCopyBytesMax bytes); false when it
// cannot be read.
bool read_whole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kCopyBytesMax;
  out.assign(ok ? static_cast<size_t>(st.st_size) : 0, '\0');
  size_t have = 0;
  while (ok && have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return ok;
}

// Puts text in place as the file at path (a new file renamed over it).
void put_whole(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".vorn-new";
  (void)::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  const bool whole = put == text.size() && ::close(fd) == 0;
  if (!whole || ::rename(fresh.c_str(), path.c_str()) != 0) (void)::unlink(fresh.c_str());
}

// Whether this process's copy of the configuration is the folder at copy.
bool own_copy(const std::string& copy) {
  std::string pid;
  if (!read_whole(copy + "/pid", pid)) return false;
  return std::strtol(pid.c_str(), nullptr, 10) == static_cast<long>(::getpid());
}

// Copies every regular file of the wrapper's configuration folder into this
// process's copy, and drops from the copy what the folder no longer has.
void refresh_own_copy() {
  const char* source = std::getenv("PAM_WRAPPER_SERVICE_DIR");
  const char* copy = std::getenv("PAM_WRAPPER_RUNTIME_DIR");
  if (source == nullptr || copy == nullptr || *source == '\0' || !own_copy(copy)) return;
  auto each_name = [](const char* folder, auto&& fn) {
    DIR* d = ::opendir(folder);
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == "pid" || name.find('/') != std::string::npos) continue;
      fn(name);
    }
    ::closedir(d);
  };
  each_name(source, [&](const std::string& name) {
    std::string text;
    if (read_whole(std::string(source) + "/" + name, text)) put_whole(std::string(copy) + "/" + name, text);
  });
  each_name(copy, [&](const std::string& name) {
    struct stat st {};
    const std::string there = std::string(source) + "/" + name;
    const std::string here = std::string(copy) + "/" + name;
    if (::lstat(there.c_str(), &st) != 0 && errno == ENOENT && ::lstat(here.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::unlink(here.c_str());
  });
}

// Appends "<pid> <what> <handle>" to the ledger, when there is one.
void note(const char* what, const void* handle) {
  const char* ledger = std::getenv("VORN_PAM_TEST_LEDGER");
  if (ledger == nullptr) return;
  const int fd = ::open(ledger, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%ld %s %p\n", static_cast<long>(::getpid()), what, handle);
  if (n > 0) (void)::write(fd, line, static_cast<size_t>(n));  // one write: lines never interleave
  ::close(fd);
}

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
  if (const char* gate = std::getenv("VORN_PAM_TEST_GATE")) {
    const FileLock passed(gate, O_RDONLY, LOCK_SH);
  }
  const FileLock lock(kLockPath, O_RDONLY | O_CREAT, LOCK_EX);
  refresh_own_copy();
  const int rc = next(service, user, conv, pamh);
  if (rc == PAM_SUCCESS) note("begun", *pamh);
  return rc;
}

int pam_end(pam_handle_t* pamh, int status) {
  using Fn = int (*)(pam_handle_t*, int);
  static const Fn next = next_definition<Fn>("pam_end");
  if (next == nullptr) return PAM_SYSTEM_ERR;
  note("ended", pamh);
  return next(pamh, status);
}

[[noreturn]] void _exit(int status) {
  using Fn = void (*)(int);
  using Destructor = void (*)();
  static const Fn next = next_definition<Fn>("_exit");
  if (const auto destructor = reinterpret_cast<Destructor>(::dlsym(RTLD_DEFAULT, "pwrap_destructor")))
    destructor();
  if (next != nullptr) next(status);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

const char* pam_strerror(pam_handle_t* pamh, int errnum) {
  using Fn = const char* (*)(pam_handle_t*, int);
  static const Fn next = next_definition<Fn>("pam_strerror");
  if (next == nullptr) return "Unknown PAM error";
  const FileLock lock(kLockPath, O_RDONLY | O_CREAT, LOCK_EX);
  return next(pamh, errnum);
}

}  // extern "C"
