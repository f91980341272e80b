// Process identity over /proc, tgkill and pidfds (see plat_procid.h).
//
// Linux names a process across time only by a pidfd; the start time that
// tells a reused id apart is only in /proc/<pid>/stat, which takes an open, a
// read and a close. So the running test asks for the target of
// /proc/<pid>/exe instead: one readlink that succeeds exactly while the
// process still has its memory, which a zombie has given up. Where that link
// may not be read (another account's process) or does not resolve (an ended
// process, a kernel thread), the state letter in /proc/<pid>/stat decides.

#include "platform/base/plat_procid.h"

#include <linux/limits.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/plat_calls.h"

namespace vorn::plat {
namespace {

// The process id and the calling thread's id, cached (a system call each is
// a large part of an uncontended wait); a forked child starts afresh.
std::atomic<int32_t> g_pid{0};
std::atomic<uint32_t> g_fork_gen{0};
thread_local int32_t t_tid = 0;
thread_local uint32_t t_tid_gen = 0;

void after_fork_in_child() {
  g_pid.store(0);
  g_fork_gen.fetch_add(1);
}

}  // namespace

int32_t self_pid() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    pid = static_cast<int32_t>(plat_calls().getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int32_t self_tid() {
  uint32_t gen = g_fork_gen.load(std::memory_order_relaxed) + 1;
  if (t_tid == 0 || t_tid_gen != gen) {
    t_tid = static_cast<int32_t>(plat_calls().gettid());
    t_tid_gen = gen;
  }
  return t_tid;
}

uint64_t self_start() {
  static std::atomic<int32_t> cached_pid{0};
  static std::atomic<uint64_t> cached{0};
  int32_t pid = self_pid();
  if (cached_pid.load() != pid) {
    uint64_t s = 0;
    char state;
    proc_stat(pid, &s, &state);
    cached.store(s);
    cached_pid.store(pid);
  }
  return cached.load();
}

bool proc_stat(int32_t pid, uint64_t* start, char* state) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  char buf[1024];
  if (plat_read_text_file(path, buf, sizeof buf) <= 0) return false;
  // The command name (field 2) may hold blanks and parentheses: fields go on
  // after the last ')'. Field 3 is the state, field 22 the start time.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  int field = 3;
  while (*p != '\0' && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (field != 22) return false;
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

bool process_running(int32_t pid) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  char target[PATH_MAX];
  if (plat_calls().readlink(path, target, sizeof target) >= 0) return true;
  uint64_t start = 0;
  char state = 0;
  if (!proc_stat(pid, &start, &state)) return false;
  return state != 'Z' && state != 'X' && state != 'x';
}

bool own_thread_running(int32_t tid) { return plat_calls().tgkill(self_pid(), tid, 0) == 0; }

int pidfd_open_fd(int32_t pid) { return plat_calls().pidfd_open(pid, 0); }

int pidfd_signal(int pidfd, int sig) { return plat_calls().pidfd_send_signal(pidfd, sig, nullptr, 0); }

}  // namespace vorn::plat
