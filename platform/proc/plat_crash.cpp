// Signals standing in for structured exceptions.
//
// Linux delivers a fault as a signal to the faulting thread, on the thread's
// own stack unless an alternate stack is set; a stack overflow therefore needs
// one per thread. The handler runs with SA_NODEFER so that a fault inside the
// report reaches us again (a blocked synchronous signal would kill the process
// with no word): inside a guard it jumps back to the guard, otherwise it ends
// the process with the dispatcher's exit code. Passing an exception on
// restores the action that was in force before ours and lets the fault happen
// again (or raises the signal again when it was sent, not caused).
#include "platform/proc/plat_crash.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <netinet/in.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/base/plat_calls.h"

namespace vorn::plat {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The alternate stack: room for the report's 8 KiB text buffer, the dump
// writer's buffers and the calls below them.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kPage = 4096;
// x86-64 page-fault error code: bit 1 set for a write access.
constexpr uint64_t kPageFaultWriteBit = 0x2;
// A fault this close to the stack pointer is taken for a stack overflow.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

// Stopping the other threads for a dump: the stopper asks each thread by
// the thread-stop signal (slot FREE -> ASKED), the thread's handler records
// its registers (ASKED -> CAUGHT) and waits on g_stop_hold until the stopper
// lets go (plat_crash_threads_resume: every slot FREE, g_stop_hold 0, the
// waiters woken). A handler that finds no ASKED slot of its own, or the hold
// over, returns at once.
constexpr int kSlotFree = 0;
constexpr int kSlotAsked = 1;
constexpr int kSlotCaught = 2;
// The longest a stopped thread waits to be let go (the dump takes far less;
// a stopper that never lets go has ended the process).
constexpr int64_t kStopHoldLimitMs = 60000;
struct StopSlot {
  std::atomic<int> tid{0};
  std::atomic<int> state{kSlotFree};
  PlatRegisters regs{};
};
StopSlot g_stop_slots[kPlatCrashMaxThreads];
uint32_t g_stop_hold = 0;  // a futex word: 1 while stopped threads are held
std::atomic<bool> g_stopping{false};
std::atomic<int> g_stop_signal{0};

std::atomic<PlatCrashDispatcher> g_dispatcher{nullptr};
std::atomic<int> g_nested_exit_code{255};
std::atomic<bool> g_installed{false};
struct sigaction g_previous[kSignalCount];

thread_local sigjmp_buf* t_guard = nullptr;
thread_local bool t_dispatching = false;

// The dispatch, one faulting thread at a time: g_owner (a futex word) holds
// the id of the thread being dispatched.
//   FREE (0) -> OWNED (its id) [take_dispatch: the first thread to fault]
//   OWNED -> FREE [end_dispatch after a resume; plat_crash_leave_dispatch]
//   OWNED -> PASSED (kPassedOn) [end_dispatch after passing the exception on]
// PASSED stays: every later fault is passed on undispatched. A thread that
// finds the dispatch OWNED waits on g_owner; meanwhile t_fault_regs points
// at the registers of its fault, which a thread stop records for it.
constexpr uint32_t kOwnerFree = 0;
constexpr uint32_t kPassedOn = UINT32_MAX;
uint32_t g_owner = kOwnerFree;
std::atomic<uint32_t> g_wait_limit{kPlatCrashWaitLimitMs};
// The longest one futex wait of a waiting thread lasts, so that it looks at
// the clock again.
constexpr long kOwnerPollMs = 100;
thread_local const PlatRegisters* t_fault_regs = nullptr;

// The alternate stack this module gave the thread, and the one it replaced:
// when the thread ends, the replaced one is put back (its owner, a
// sanitizer's runtime, frees it) and ours is unmapped, so a thread leaves no
// mapping behind.
struct ThreadAltStack {
  void* mem = nullptr;  // the guard page and the stack
  stack_t replaced{};
  ~ThreadAltStack() {
    if (mem == nullptr) return;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_ONSTACK) != 0) return;
    if (cur.ss_sp == static_cast<char*>(mem) + kPage) {
      if ((replaced.ss_flags & SS_DISABLE) == 0 && replaced.ss_sp != nullptr) {
        sigaltstack(&replaced, nullptr);
      } else {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      }
    }
    plat_calls().munmap(mem, kAltStackSize + kPage);
  }
};
thread_local ThreadAltStack t_altstack;

int signal_index(int signo) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signo) return i;
  return -1;
}

uint32_t exception_code(int signo, int code, uint64_t fault_addr, uint64_t sp) {
  switch (signo) {
    case SIGSEGV: {
      // Near the stack pointer: the main thread's stack meets the unmapped
      // gap below it (SEGV_MAPERR), another thread's the guard page the C
      // library keeps below its stack (mapped without access: SEGV_ACCERR).
      const uint64_t lo = sp > kStackOverflowReach ? sp - kStackOverflowReach : 0;
      if (fault_addr >= lo && fault_addr < sp + kStackOverflowReach && (code == SEGV_MAPERR || code == SEGV_ACCERR))
        return kExcStackOverflow;
      return kExcAccessViolation;
    }
    case SIGBUS:
      return code == BUS_ADRALN ? kExcMisaligned : kExcInPageError;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return kExcIntDivide;
        case FPE_INTOVF: return kExcIntOverflow;
        case FPE_FLTDIV: return kExcFloatDivide;
        case FPE_FLTOVF: return kExcFloatOverflow;
        case FPE_FLTUND: return kExcFloatUnderflow;
        case FPE_FLTRES: return kExcFloatInexact;
        case FPE_FLTINV: return kExcFloatInvalid;
        case FPE_FLTSUB: return kExcArrayBounds;
        default: return kExcIntDivide;
      }
    case SIGILL:
      return (code == ILL_PRVOPC || code == ILL_PRVREG) ? kExcPrivileged : kExcIllegalInstruction;
    default:
      return kExcFatalAppExit;
  }
}

void fill_registers(const ucontext_t* uc, PlatRegisters* r) {
  const greg_t* g = uc->uc_mcontext.gregs;
  r->rax = static_cast<uint64_t>(g[REG_RAX]);
  r->rbx = static_cast<uint64_t>(g[REG_RBX]);
  r->rcx = static_cast<uint64_t>(g[REG_RCX]);
  r->rdx = static_cast<uint64_t>(g[REG_RDX]);
  r->rsi = static_cast<uint64_t>(g[REG_RSI]);
  r->rdi = static_cast<uint64_t>(g[REG_RDI]);
  r->rip = static_cast<uint64_t>(g[REG_RIP]);
  r->rbp = static_cast<uint64_t>(g[REG_RBP]);
  r->rsp = static_cast<uint64_t>(g[REG_RSP]);
  r->eflags = static_cast<uint64_t>(g[REG_EFL]);
  r->r8 = static_cast<uint64_t>(g[REG_R8]);
  r->r9 = static_cast<uint64_t>(g[REG_R9]);
  r->r10 = static_cast<uint64_t>(g[REG_R10]);
  r->r11 = static_cast<uint64_t>(g[REG_R11]);
  r->r12 = static_cast<uint64_t>(g[REG_R12]);
  r->r13 = static_cast<uint64_t>(g[REG_R13]);
  r->r14 = static_cast<uint64_t>(g[REG_R14]);
  r->r15 = static_cast<uint64_t>(g[REG_R15]);
  // cs, gs, fs and (on current kernels) ss, 16 bits each, low to high.
  const uint64_t seg = static_cast<uint64_t>(g[REG_CSGSFS]);
  r->cs = static_cast<uint16_t>(seg);
  r->gs = static_cast<uint16_t>(seg >> 16);
  r->fs = static_cast<uint16_t>(seg >> 32);
  r->ss = static_cast<uint16_t>(seg >> 48);
  r->ds = 0;
  r->es = 0;
  r->fs_base = 0;
  r->gs_base = 0;
}

void store_registers(const PlatRegisters* r, ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  g[REG_RAX] = static_cast<greg_t>(r->rax);
  g[REG_RBX] = static_cast<greg_t>(r->rbx);
  g[REG_RCX] = static_cast<greg_t>(r->rcx);
  g[REG_RDX] = static_cast<greg_t>(r->rdx);
  g[REG_RSI] = static_cast<greg_t>(r->rsi);
  g[REG_RDI] = static_cast<greg_t>(r->rdi);
  g[REG_RIP] = static_cast<greg_t>(r->rip);
  g[REG_RBP] = static_cast<greg_t>(r->rbp);
  g[REG_RSP] = static_cast<greg_t>(r->rsp);
}

void pass_on(int signo, const siginfo_t* info) {
  const int i = signal_index(signo);
  if (i >= 0) sigaction(signo, &g_previous[i], nullptr);
  // A signal that was sent (kill, raise, abort) does not come back by itself.
  if (info->si_code <= 0 || signo == SIGABRT) raise(signo);
}

int64_t monotonic_ms() {
  timespec now{};
  plat_calls().clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes the dispatch for the calling thread, whose fault left regs: true
// when it is this thread's turn, false when an earlier fault was passed on
// (this one is to be passed on too). Waits while another thread is being
// dispatched; when the wait limit runs out first, ends the process.
bool take_dispatch(const PlatRegisters* regs) {
  const auto self = static_cast<uint32_t>(plat_calls().gettid());
  const int64_t until = monotonic_ms() + g_wait_limit.load();
  t_fault_regs = regs;
  for (;;) {
    uint32_t seen = kOwnerFree;
    if (__atomic_compare_exchange_n(&g_owner, &seen, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
    if (seen == kPassedOn) break;
    const int64_t left = until - monotonic_ms();
    if (left <= 0) plat_crash_exit(g_nested_exit_code.load());
    const long step = left < kOwnerPollMs ? static_cast<long>(left) : kOwnerPollMs;
    timespec wait{0, step * 1000000L};
    plat_calls().futex(&g_owner, FUTEX_WAIT_PRIVATE, seen, &wait);
  }
  t_fault_regs = nullptr;
  return __atomic_load_n(&g_owner, __ATOMIC_ACQUIRE) == self;
}

// Ends the calling thread's dispatch (when it holds it): FREE, or PASSED
// when its exception is passed on; the waiting threads are woken.
void end_dispatch(bool passed_on) {
  uint32_t self = static_cast<uint32_t>(plat_calls().gettid());
  if (!__atomic_compare_exchange_n(&g_owner, &self, passed_on ? kPassedOn : kOwnerFree, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return;
  plat_calls().futex(&g_owner, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void on_signal(int signo, siginfo_t* info, void* uc_raw) {
  const int saved_errno = errno;
  if (t_guard != nullptr) {
    sigjmp_buf* guard = t_guard;
    t_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  if (t_dispatching) plat_crash_exit(g_nested_exit_code.load());
  const PlatCrashDispatcher dispatcher = g_dispatcher.load();
  if (dispatcher == nullptr) {
    pass_on(signo, info);
    errno = saved_errno;
    return;
  }
  auto* uc = static_cast<ucontext_t*>(uc_raw);
  PlatRegisters regs{};
  fill_registers(uc, &regs);
  PlatExceptionRecord rec{};
  const uint64_t fault_addr = reinterpret_cast<uint64_t>(info->si_addr);
  rec.signo = signo;
  rec.si_code = info->si_code;
  rec.code = exception_code(signo, info->si_code, fault_addr, regs.rsp);
  rec.address = regs.rip;
  if (signo == SIGSEGV || signo == SIGBUS) {
    rec.param_count = 2;
    rec.params[0] =
        (static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]) & kPageFaultWriteBit) != 0 ? 1 : 0;
    rec.params[1] = fault_addr;
  }
  if (!take_dispatch(&regs)) {
    pass_on(signo, info);
    errno = saved_errno;
    return;
  }
  t_dispatching = true;
  const PlatCrashAction action = dispatcher(&rec, &regs);
  t_dispatching = false;
  if (action == PlatCrashAction::kResume) {
    store_registers(&regs, uc);
    end_dispatch(false);
  } else {
    end_dispatch(true);
    pass_on(signo, info);
  }
  errno = saved_errno;
}

struct GuardCall {
  void (*fn)(void*);
  void* arg;
};

void sleep_ms(long ms) {
  timespec step{0, ms * 1000000L};
  plat_calls().nanosleep(&step, nullptr);
}

// The thread-stop signal's handler: see the slots above.
void on_stop(int, siginfo_t*, void* uc_raw) {
  const int saved_errno = errno;
  const int self = static_cast<int>(plat_calls().gettid());
  for (StopSlot& slot : g_stop_slots) {
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    if (slot.state.load(std::memory_order_acquire) != kSlotAsked) break;
    // A thread waiting for the dispatch of another's fault is stopped with
    // the registers of its own fault: where it crashed, not where it waits.
    if (t_fault_regs != nullptr)
      slot.regs = *t_fault_regs;
    else
      fill_registers(static_cast<const ucontext_t*>(uc_raw), &slot.regs);
    slot.state.store(kSlotCaught, std::memory_order_release);
    // Held until the stopper lets go: the slot is then no longer CAUGHT,
    // also when the next stop has begun before this thread woke (its own
    // signal for that stop waits until this handler returns).
    const int64_t until = monotonic_ms() + kStopHoldLimitMs;
    while (__atomic_load_n(&g_stop_hold, __ATOMIC_ACQUIRE) != 0 &&
           slot.state.load(std::memory_order_acquire) == kSlotCaught && monotonic_ms() < until) {
      timespec wait{0, 100 * 1000000L};
      plat_calls().futex(&g_stop_hold, FUTEX_WAIT_PRIVATE, 1, &wait);
    }
    break;
  }
  errno = saved_errno;
}

// Calls fn(tid) for each thread of the process (the names of
// /proc/self/task, read with getdents64 alone), until fn returns false.
template <typename Fn>
void each_thread(Fn fn) {
  const int fd = plat_open_fd("/proc/self/task", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  // A directory entry: inode 8, offset 8, record length 2, type 1, name.
  constexpr size_t kReclen = 16;
  constexpr size_t kName = 19;
  alignas(8) char buf[4096];
  for (bool go_on = true; go_on;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n && go_on;) {
      uint16_t reclen = 0;
      std::memcpy(&reclen, buf + at + kReclen, sizeof reclen);
      if (reclen == 0 || at + reclen > n) break;
      int tid = 0;
      const char* name = buf + at + kName;
      for (; *name >= '0' && *name <= '9' && tid < (INT_MAX - 9) / 10; ++name) tid = tid * 10 + (*name - '0');
      if (*name == '\0' && tid > 0) go_on = fn(tid);
      at += reclen;
    }
  }
  plat_calls().close(fd);
}

}  // namespace

bool plat_crash_altstack_ensure() {
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) != 0) return false;
  // A smaller stack set by someone else (a sanitizer's) is replaced: the
  // report and the dump writer need room. It is put back when the thread
  // ends.
  if ((cur.ss_flags & SS_DISABLE) == 0 && cur.ss_sp != nullptr && cur.ss_size >= kAltStackSize)
    return true;
  if ((cur.ss_flags & SS_ONSTACK) != 0 || t_altstack.mem != nullptr) return false;
  // One guard page below the stack, so that overflowing it faults cleanly.
  void* mem = plat_calls().mmap(nullptr, kAltStackSize + kPage, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  plat_calls().mprotect(mem, kPage, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + kPage;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    plat_calls().munmap(mem, kAltStackSize + kPage);
    return false;
  }
  t_altstack.mem = mem;
  t_altstack.replaced = cur;
  return true;
}

bool plat_crash_install(PlatCrashDispatcher dispatcher, int nested_exit_code) {
  g_dispatcher.store(dispatcher);
  g_nested_exit_code.store(nested_exit_code);
  if (!plat_crash_altstack_ensure()) return false;
  if (g_installed.exchange(true)) return true;
  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i)
    if (sigaction(kSignals[i], &sa, &g_previous[i]) != 0) return false;
  // A thread stopped for a dump goes on with what it was doing: system
  // calls restart.
  struct sigaction stop{};
  stop.sa_sigaction = on_stop;
  stop.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&stop.sa_mask);
  const int stop_signal = SIGRTMAX - 2;
  if (sigaction(stop_signal, &stop, nullptr) != 0) return false;
  g_stop_signal.store(stop_signal);
  return true;
}

bool plat_crash_guarded(void (*fn)(void* arg), void* arg) {
  sigjmp_buf buf;
  sigjmp_buf* const outer = t_guard;
  // Volatile: read after a long jump back into this frame.
  volatile GuardCall call{fn, arg};
  if (sigsetjmp(buf, 1) != 0) {
    t_guard = outer;
    return false;
  }
  t_guard = &buf;
  call.fn(call.arg);
  t_guard = outer;
  return true;
}

size_t plat_mem_read(uint64_t address, void* buf, size_t n) {
  size_t done = 0;
  // process_vm_readv fails whole at an unreadable page: read page by page.
  while (done < n) {
    const uint64_t at = address + done;
    if (at < address) break;  // wrapped
    size_t chunk = kPage - static_cast<size_t>(at % kPage);
    if (chunk > n - done) chunk = n - done;
    iovec local{static_cast<char*>(buf) + done, chunk};
    iovec remote{reinterpret_cast<void*>(at), chunk};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < chunk) break;
  }
  return done;
}

namespace {

uint64_t parse_hex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = (v << 4) | static_cast<uint64_t>(d);
    ++p;
  }
  return v;
}

// The path field of one maps line (after five fields), "" when none.
const char* maps_path(char* line, char* end) {
  int field = 0;
  char* p = line;
  while (p < end && field < 5) {
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
    ++field;
  }
  *end = '\0';
  return p;
}

}  // namespace

bool plat_maps_walk(bool (*fn)(const PlatMapping& m, void* ctx), void* ctx, char* scratch,
                    size_t scratch_size) {
  if (scratch_size < 2) return false;
  const size_t cap = scratch_size - 1;
  const int fd = plat_open_fd("/proc/self/maps", O_RDONLY, 0);
  if (fd < 0) return false;
  size_t have = 0;
  bool eof = false;
  bool go_on = true;
  while (go_on) {
    if (!eof && have < cap) {
      const ssize_t got =
          plat_retry_eintr([&] { return plat_calls().read(fd, scratch + have, cap - have); });
      if (got <= 0) eof = true;
      else have += static_cast<size_t>(got);
    }
    char* nl = static_cast<char*>(std::memchr(scratch, '\n', have));
    if (nl == nullptr) {
      if (eof || have >= cap) break;  // no more lines, or one too long to hold
      continue;
    }
    PlatMapping m{};
    const char* p = scratch;
    m.start = parse_hex(p, nl);
    if (p < nl && *p == '-') ++p;
    m.end = parse_hex(p, nl);
    while (p < nl && *p == ' ') ++p;
    char* perms = scratch + (p - scratch);
    while (p < nl && *p != ' ') ++p;
    char* perms_end = scratch + (p - scratch);
    while (p < nl && *p == ' ') ++p;
    m.offset = parse_hex(p, nl);
    m.path = maps_path(scratch, nl);
    if (perms_end < nl) *perms_end = '\0';
    m.perms = perms;
    go_on = fn(m, ctx);
    const size_t used = static_cast<size_t>(nl + 1 - scratch);
    std::memmove(scratch, nl + 1, have - used);
    have -= used;
  }
  plat_calls().close(fd);
  return true;
}

namespace {

struct ModuleSearch {
  uint64_t address;
  uint64_t group_start;
  char prev_path[256];
  uint64_t base;
  bool found;
  char* name_out;
  size_t name_size;
};

bool module_step(const PlatMapping& m, void* ctx) {
  auto* s = static_cast<ModuleSearch*>(ctx);
  if (m.path[0] == '\0' || std::strncmp(m.path, s->prev_path, sizeof s->prev_path - 1) != 0) {
    s->group_start = m.start;
    size_t n = std::strlen(m.path);
    if (n > sizeof s->prev_path - 1) n = sizeof s->prev_path - 1;
    std::memcpy(s->prev_path, m.path, n);
    s->prev_path[n] = '\0';
  }
  if (s->address >= m.start && s->address < m.end) {
    s->base = s->group_start;
    s->found = true;
    return false;
  }
  return true;
}

}  // namespace

bool plat_module_at(uint64_t address, uint64_t* base, const char** name, char* scratch,
                    size_t scratch_size) {
  ModuleSearch s{};
  s.address = address;
  constexpr size_t kNameRoom = 256;
  if (scratch_size < 2 * kNameRoom) return false;
  // The walk uses the front of scratch; the module's name is kept at its end.
  char* name_out = scratch + scratch_size - kNameRoom;
  if (!plat_maps_walk(module_step, &s, scratch, scratch_size - kNameRoom) || !s.found) return false;
  std::memcpy(name_out, s.prev_path, kNameRoom);
  name_out[kNameRoom - 1] = '\0';
  *base = s.base;
  *name = name_out;
  return true;
}

int plat_crash_create(const char* path) {
  return plat_open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

bool plat_crash_write_at(int fd, uint64_t offset, const void* data, size_t n) {
  return plat_pwrite_full(fd, data, n, offset) == static_cast<ssize_t>(n);
}

void plat_crash_close(int fd) {
  if (fd >= 0) plat_calls().close(fd);
}

void plat_crash_unlink(const char* path) { plat_calls().unlink(path); }

int64_t plat_crash_time_now() {
  timespec ts{};
  plat_calls().clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

bool plat_crash_udp_send(uint32_t address, uint16_t port, const void* data, size_t n) {
  const int fd = plat_calls().socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  bool ok = plat_calls().connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (ok) ok = plat_calls().send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  plat_calls().close(fd);
  return ok;
}

int plat_crash_run(const char* program, const char* const argv[], const char* input, uint32_t limit_ms) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The raw fork system call runs no fork handlers (which may take locks a
  // crashed process holds) and, unlike vfork, gives the child memory of its
  // own; the child only moves descriptors and execs.
  const pid_t pid = static_cast<pid_t>(syscall(SYS_fork));
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[0], 0);
    execve(program, const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  plat_calls().close(fds[0]);
  if (pid < 0) {
    plat_calls().close(fds[1]);
    return -1;
  }
  // A program that does not read its input must not hold the crash up: the
  // input (a few hundred bytes) fits the pipe, and a write to a program
  // gone fails instead of raising SIGPIPE.
  const int flags = fcntl(fds[1], F_GETFL);
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  if (input != nullptr) plat_write_full(fds[1], input, std::strlen(input));
  sigaction(SIGPIPE, &previous, nullptr);
  plat_calls().close(fds[1]);
  // Polled every 10 ms up to the limit (no wait with a time-out is safe in a
  // fault handler).
  constexpr uint32_t kStepMs = 10;
  int status = 0;
  for (uint32_t waited = 0;; waited += kStepMs) {
    const pid_t r = plat_retry_eintr([&] { return plat_calls().waitpid(pid, &status, WNOHANG); });
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (waited >= limit_ms) break;
    timespec step{0, static_cast<long>(kStepMs) * 1000000L};
    plat_calls().nanosleep(&step, nullptr);
  }
  plat_calls().kill(-pid, SIGKILL);
  plat_calls().kill(pid, SIGKILL);
  plat_retry_eintr([&] { return plat_calls().waitpid(pid, &status, 0); });
  return -1;
}

bool plat_crash_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

bool plat_crash_pipe_send(int fd, const void* data, size_t n) {
  return n <= PIPE_BUF && plat_write_full(fd, data, n) == static_cast<ssize_t>(n);
}

bool plat_crash_pipe_receive(int fd, void* buf, size_t n, uint32_t limit_ms) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  timespec start{};
  plat_calls().clock_gettime(CLOCK_MONOTONIC, &start);
  while (got < n) {
    int wait_ms = -1;
    if (limit_ms != kPlatCrashNoLimit) {
      timespec now{};
      plat_calls().clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= limit_ms) return false;
      wait_ms = static_cast<int>(limit_ms - spent);
    }
    pollfd pfd{fd, POLLIN, 0};
    const int r = plat_calls().poll(&pfd, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t k = plat_retry_eintr([&] { return plat_calls().read(fd, p + got, n - got); });
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

uint64_t plat_crash_thread_id() { return static_cast<uint64_t>(plat_calls().gettid()); }

size_t plat_crash_threads_stop(PlatThreadRegisters* out, size_t max, uint32_t limit_ms) {
  const int signo = g_stop_signal.load();
  if (signo == 0 || g_stopping.exchange(true)) return 0;
  const pid_t pid = plat_calls().getpid();
  const int self = static_cast<int>(plat_calls().gettid());
  __atomic_store_n(&g_stop_hold, 1, __ATOMIC_RELEASE);
  size_t asked = 0;
  each_thread([&](int tid) {
    if (tid == self) return true;
    if (asked >= max || asked >= kPlatCrashMaxThreads) return false;
    StopSlot& slot = g_stop_slots[asked];
    slot.state.store(kSlotAsked, std::memory_order_release);
    slot.tid.store(tid, std::memory_order_release);
    if (plat_calls().tgkill(pid, tid, signo) != 0) {  // gone meanwhile
      slot.tid.store(0, std::memory_order_release);
      slot.state.store(kSlotFree, std::memory_order_release);
      return true;
    }
    ++asked;
    return true;
  });
  const int64_t until = monotonic_ms() + limit_ms;
  for (;;) {
    size_t caught = 0;
    for (size_t i = 0; i < asked; ++i) caught += g_stop_slots[i].state.load(std::memory_order_acquire) == kSlotCaught;
    if (caught == asked || monotonic_ms() >= until) break;
    sleep_ms(1);
  }
  size_t n = 0;
  for (size_t i = 0; i < asked; ++i) {
    StopSlot& slot = g_stop_slots[i];
    if (slot.state.load(std::memory_order_acquire) != kSlotCaught) continue;
    out[n].tid = static_cast<uint64_t>(slot.tid.load(std::memory_order_acquire));
    out[n].regs = slot.regs;
    ++n;
  }
  return n;
}

void plat_crash_threads_resume() {
  for (StopSlot& slot : g_stop_slots) {
    slot.tid.store(0, std::memory_order_release);
    slot.state.store(kSlotFree, std::memory_order_release);
  }
  __atomic_store_n(&g_stop_hold, 0, __ATOMIC_RELEASE);
  plat_calls().futex(&g_stop_hold, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  g_stopping.store(false);
}

void plat_crash_leave_dispatch() {
  t_dispatching = false;
  end_dispatch(false);
}

uint32_t plat_crash_set_wait_limit(uint32_t ms) { return g_wait_limit.exchange(ms); }

void plat_crash_exit(int code) {
  for (;;) syscall(SYS_exit_group, code);
}

}  // namespace vorn::plat
