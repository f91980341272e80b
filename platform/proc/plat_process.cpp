// Processes over posix_spawn and pidfds.
//
// Windows keeps a process object, with its exit code, while any handle to it
// is open; Linux keeps an ended child as a zombie until its parent reaps it.
// So a child we started is read with waitid(WNOWAIT) and reaped only when its
// handle closes; one whose handle closes while it still runs goes to a list
// of children to reap, swept whenever a process handle is made or closed.
//
// Linux has no "terminate with this exit code": we send SIGKILL and remember
// the code (per process id, until the child is reaped) for the exit-code
// queries of this process.

#include "platform/proc/plat_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_procid.h"
#include "platform/kobj/plat_kobj_int.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_spawn_int.h"

extern char** environ;

namespace vorn::plat {
namespace {

struct ProcessTable {
  std::mutex mu;
  std::map<uint32_t, uint32_t> terminate_codes;   // pid -> code given to plat_process_terminate
  std::vector<std::pair<int, uint32_t>> orphans;  // running children whose handle was closed: pidfd, pid
};

ProcessTable& table() {
  static ProcessTable* t = new ProcessTable;  // outlives every static destructor
  return *t;
}

// Reaps the listed children that have ended (caller holds the table lock).
void sweep_orphans(ProcessTable& t) {
  for (size_t i = 0; i < t.orphans.size();) {
    siginfo_t si{};
    int fd = t.orphans[i].first;
    if (plat_calls().waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &si, WEXITED | WNOHANG) == 0 &&
        si.si_pid == 0) {
      ++i;  // still running
      continue;
    }
    t.terminate_codes.erase(t.orphans[i].second);
    plat_calls().close(fd);
    t.orphans.erase(t.orphans.begin() + static_cast<long>(i));
  }
}

bool has_ended(int pidfd) {
  struct pollfd pf = {pidfd, POLLIN, 0};
  return plat_calls().poll(&pf, 1, 0) > 0;
}

// A start as another account (start_as): the child shares this process's
// memory, as posix_spawn's does, and this thread waits until it has called
// execve or ended, so no page of this process is copied for it. The child
// runs on a stack of its own, makes only async-signal-safe system calls,
// touches nothing of ours but its own arguments, and leaves the reason it
// failed in them before it ends with 127.
struct ChildStart {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const int* std_fds;  // three
  const PlatSpawnIdentity* id;
  const char* cwd;
  bool first_cpu;
  bool new_session;
  volatile int error;  // set by the child when it fails
};

constexpr size_t kChildStackSize = 64 * 1024;

// The child (see ChildStart). Uninstrumented: its frames live on a stack
// this process unmaps once the child has gone.
__attribute__((no_sanitize("address", "undefined"))) int child_start(void* arg) {
  ChildStart* c = static_cast<ChildStart*>(arg);
  int e = 0;
  // Every handler back to its default before any signal is let in: the
  // caller blocked them all, and a handler of its own must not run here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int from[3];
  if (c->new_session && ::setsid() < 0) goto failed;
  // The standard descriptors: first moved above 2 where they collide.
  for (int i = 0; i < 3; ++i) {
    from[i] = c->std_fds[i];
    if (from[i] >= 0 && from[i] < 3) {
      from[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 3);
      if (from[i] < 0) goto failed;
    }
  }
  for (int i = 0; i < 3; ++i)
    if (from[i] >= 0 && ::dup2(from[i], i) < 0) goto failed;
  if (c->id != nullptr) {
    static_assert(sizeof(gid_t) == sizeof(uint32_t));
    const PlatSpawnIdentity* id = c->id;
    const size_t n = id->groups.size();
    // Raw calls: they change this task alone (glibc's wrappers would signal
    // the caller's other threads).
    if (::syscall(SYS_setgroups, n, n == 0 ? nullptr : reinterpret_cast<const gid_t*>(id->groups.data())) != 0)
      goto failed;
    if (::syscall(SYS_setresgid, id->gid, id->gid, id->gid) != 0) goto failed;
    if (::syscall(SYS_setresuid, id->uid, id->uid, id->uid) != 0) goto failed;
    uid_t r, ef, sv;
    gid_t gr, ge, gs;
    if (::syscall(SYS_getresuid, &r, &ef, &sv) != 0 || r != id->uid || ef != id->uid || sv != id->uid ||
        ::syscall(SYS_getresgid, &gr, &ge, &gs) != 0 || gr != id->gid || ge != id->gid || gs != id->gid) {
      e = EPERM;
      goto ended;
    }
    // The drop cannot be undone: an unprivileged user cannot become root again.
    if (id->uid != 0 && (::syscall(SYS_setresuid, 0, 0, 0) == 0 || ::syscall(SYS_setresgid, 0, 0, 0) == 0)) {
      e = EPERM;
      goto ended;
    }
    const char* home = id->home.empty() ? "/" : id->home.c_str();
    if (::chdir(home) != 0 && ::chdir("/") != 0) goto failed;
  } else if (c->cwd != nullptr && ::chdir(c->cwd) != 0) {
    goto failed;
  }
  if (c->first_cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
  }
  // Nothing but 0-2 survives the exec.
  (void)::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::execve(c->exe, c->argv, c->envp);
failed:
  e = errno;
ended:
  c->error = e != 0 ? e : EINVAL;
  ::_exit(127);
}

// Starts exe as child_start's child; the child's id, or -1 with errno.
pid_t start_as(const char* exe, char* const* argv, char* const* envp, const PlatSpawnOptions& options,
               const char* cwd) {
  ChildStart c{
      exe, argv, envp, options.std_fds, options.identity, cwd, options.first_processor_only, options.new_session, 0};
  void* stack =
      ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child =
      ::clone(child_start, static_cast<char*>(stack) + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStackSize);
  if (child < 0) {
    errno = clone_errno;
    return -1;
  }
  // The child has called execve or ended by now.
  if (c.error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = c.error;
    return -1;
  }
  return child;
}

}  // namespace

void process_handle_close(PlatObject* o) {
  ProcessTable& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (o->spawned) {
    siginfo_t si{};
    if (plat_calls().waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(o->fd), &si, WEXITED | WNOHANG) == 0 &&
        si.si_pid == 0) {
      t.orphans.emplace_back(o->fd, o->pid);  // still running: reap later
      o->fd = -1;
    } else {
      t.terminate_codes.erase(o->pid);
    }
  }
  if (o->fd >= 0) plat_calls().close(o->fd);
  sweep_orphans(t);
}

namespace {

// The handle of a child just started (its pidfd); the child is killed and
// reaped when none can be made.
PlatObjectHandle process_object(pid_t child, uint32_t* pid) {
  int fd = pidfd_open_fd(child);
  if (fd < 0) {
    plat_set_last_error_from_errno();
    plat_calls().kill(child, SIGKILL);
    plat_calls().waitpid(child, nullptr, 0);
    return nullptr;
  }
  auto* o = new PlatObject;
  o->kind = ObjKind::Process;
  o->fd = fd;
  o->pid = static_cast<uint32_t>(child);
  o->spawned = true;
  if (pid != nullptr) *pid = o->pid;
  return o;
}

}  // namespace

PlatObjectHandle plat_process_spawn(const std::string& program, const std::vector<std::string>& argv,
                                    const PlatSpawnOptions* options, uint32_t* pid) {
  {
    ProcessTable& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    sweep_orphans(t);
  }
  bool is_path = program.find('/') != std::string::npos || program.find('\\') != std::string::npos;
  std::string exe = program;
  if (is_path && !plat_native_path(program, exe)) return nullptr;

  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> ev;
  char** envp = environ;
  if (options != nullptr && options->env != nullptr) {
    envs = *options->env;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    envp = ev.data();
  }

  std::string cwd;
  pid_t child = -1;
  if (options != nullptr && (options->identity != nullptr || options->first_processor_only || options->new_session)) {
    if (!is_path) {  // an account's start names its program by path
      plat_set_last_error(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (options->cwd != nullptr && !plat_native_path(options->cwd, cwd)) return nullptr;
    child = start_as(exe.c_str(), av.data(), envp, *options, options->cwd != nullptr ? cwd.c_str() : nullptr);
    if (child < 0) {
      plat_set_last_error(errno == EPERM ? ERROR_ACCESS_DENIED : plat_error_from_errno(errno));
      return nullptr;
    }
    return process_object(child, pid);
  }

  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  if (options != nullptr) {
    for (int i = 0; i < 3; ++i)
      if (options->std_fds[i] >= 0) ::posix_spawn_file_actions_adddup2(&fa, options->std_fds[i], i);
    if (options->cwd != nullptr) {
      if (!plat_native_path(options->cwd, cwd)) {
        ::posix_spawn_file_actions_destroy(&fa);
        return nullptr;
      }
      ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    }
  }
  // Descriptors this process got without close-on-exec from whoever started
  // it stay behind too: the child gets 0-2 and nothing else.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  spawn_attr_clean_signals(&attr);

  int rc = is_path ? plat_calls().posix_spawn(&child, exe.c_str(), &fa, &attr, av.data(), envp)
                   : plat_calls().posix_spawnp(&child, exe.c_str(), &fa, &attr, av.data(), envp);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    plat_set_last_error(plat_error_from_errno(rc));
    return nullptr;
  }
  return process_object(child, pid);
}

void spawn_attr_clean_signals(posix_spawnattr_t* attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr, &none);
  ::posix_spawnattr_setsigdefault(attr, &all);
  ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

PlatObjectHandle plat_process_open(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = pidfd_open_fd(static_cast<int32_t>(pid));
  if (fd < 0) {
    plat_set_last_error(errno == ESRCH ? ERROR_INVALID_PARAMETER : plat_error_from_errno(errno));
    return nullptr;
  }
  auto* o = new PlatObject;
  o->kind = ObjKind::Process;
  o->fd = fd;
  o->pid = pid;
  return o;
}

uint32_t plat_process_id(PlatObjectHandle h) {
  PlatObject* o = handle_get(h, ObjKind::Process);
  return o == nullptr ? 0 : o->pid;
}

bool plat_process_exit_code(PlatObjectHandle h, uint32_t* code) {
  PlatObject* o = handle_get(h, ObjKind::Process);
  if (o == nullptr || code == nullptr) {
    if (o != nullptr) plat_set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t terminated = 0;
  bool have_terminated = false;
  {
    ProcessTable& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.terminate_codes.find(o->pid);
    if (it != t.terminate_codes.end()) {
      terminated = it->second;
      have_terminated = true;
    }
  }
  siginfo_t si{};
  if (plat_calls().waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(o->fd), &si, WEXITED | WNOHANG | WNOWAIT) ==
      0) {
    if (si.si_pid == 0) {
      *code = STILL_ACTIVE;
    } else if (si.si_code == CLD_EXITED) {
      *code = static_cast<uint32_t>(si.si_status) & 0xFF;
    } else if (have_terminated && si.si_status == SIGKILL) {
      *code = terminated;
    } else {
      *code = 128 + static_cast<uint32_t>(si.si_status);
    }
    return true;
  }
  // Not our child: only whether it still runs can be known.
  if (!has_ended(o->fd)) {
    *code = STILL_ACTIVE;
  } else {
    *code = have_terminated ? terminated : 0;
  }
  return true;
}

bool plat_process_terminate(PlatObjectHandle h, uint32_t exit_code) {
  PlatObject* o = handle_get(h, ObjKind::Process);
  if (o == nullptr) return false;
  if (has_ended(o->fd)) return true;
  {
    ProcessTable& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    t.terminate_codes[o->pid] = exit_code;
  }
  if (pidfd_signal(o->fd, SIGKILL) != 0 && errno != ESRCH) {
    int e = errno;
    ProcessTable& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    t.terminate_codes.erase(o->pid);
    return plat_fail(plat_error_from_errno(e));
  }
  return true;
}

bool plat_process_adopt_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) return plat_fail_errno();
  return true;
}

void plat_process_set_name(const char* name) { (void)::prctl(PR_SET_NAME, name, 0UL, 0UL, 0UL); }

void plat_process_reap_children() {
  for (;;) {
    const pid_t pid = plat_calls().waitpid(-1, nullptr, 0);
    if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
    return;  // ECHILD: none is left
  }
}

bool plat_process_exists(uint32_t pid) {
  return pid <= static_cast<uint32_t>(INT32_MAX) && process_running(static_cast<int32_t>(pid));
}

uint32_t plat_process_current_id() { return static_cast<uint32_t>(self_pid()); }

std::vector<int> plat_process_open_fds() {
  std::vector<int> fds;
  DIR* dir = plat_calls().opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const struct dirent* d = plat_calls().readdir(dir)) {
    char* end = nullptr;
    const long v = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || v < 0 || v > INT_MAX || v == own) continue;
    fds.push_back(static_cast<int>(v));
  }
  plat_calls().closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

namespace {

// The termination request: SIGTERM's handler writes one byte into a pipe whose
// read end is the waited handle; the byte is never read, so the handle stays
// signalled.
int g_term_pipe[2] = {-1, -1};

void on_termination_request(int) {
  const int saved = errno;
  if (g_term_pipe[1] >= 0) (void)!::write(g_term_pipe[1], "T", 1);
  errno = saved;
}

}  // namespace

PlatObjectHandle plat_termination_request() {
  static PlatObjectHandle handle = []() -> PlatObjectHandle {
    if (::pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    PlatObjectHandle h = plat_descriptor_handle(g_term_pipe[0], PLAT_WAIT_READ);
    struct sigaction sa {};
    sa.sa_handler = on_termination_request;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (h == nullptr || ::sigaction(SIGTERM, &sa, nullptr) != 0) return nullptr;
    return h;
  }();
  return handle;
}

std::string plat_process_program_path() {
  char buf[PATH_MAX];
  ssize_t n = plat_calls().readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    plat_set_last_error_from_errno();
    return {};
  }
  return plat_path_from_native(std::string(buf, static_cast<size_t>(n)));
}

std::vector<std::string> plat_process_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string plat_process_command_line() {
  char buf[8192];
  const ssize_t n = plat_read_text_file("/proc/self/cmdline", buf, sizeof buf);
  if (n <= 0) return {};
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

bool plat_process_cpu_times(uint64_t* user_us, uint64_t* kernel_us) {
  struct rusage ru;
  if (plat_calls().getrusage(RUSAGE_SELF, &ru) != 0) {
    if (user_us != nullptr) *user_us = 0;
    if (kernel_us != nullptr) *kernel_us = 0;
    return plat_fail_errno();
  }
  auto us = [](const struct timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  };
  if (user_us != nullptr) *user_us = us(ru.ru_utime);
  if (kernel_us != nullptr) *kernel_us = us(ru.ru_stime);
  return true;
}

}  // namespace vorn::plat
