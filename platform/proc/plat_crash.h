// Hardware and system exceptions (structured exceptions) on Linux.
//
// Windows hands a crash to the thread's exception handlers with an exception
// record and the thread's register context. Linux raises a signal instead:
// this module installs one handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT, run on a per-thread alternate stack (so a stack overflow can still
// be reported), turns the signal information into the Windows exception code
// and parameters and the machine context into a register record, and hands
// both to the one dispatcher the library registered. Everything reachable from
// the handler here is async-signal-safe: no heap, no stdio, no locks.
//
// Guards: code run through plat_crash_guarded that faults is abandoned (a
// long jump back to the guard) instead of reaching the dispatcher again.
// A fault on a thread that is already inside the dispatcher, outside any
// guard, ends the process at once with the dispatcher's chosen exit code.
//
// One crash, one dispatch: the dispatcher serves one faulting thread at a
// time, the first to fault. A thread that faults meanwhile waits in the
// handler and writes nothing of its own: when the first thread's dispatch
// ends the process (the usual end of a crash), the waiting thread ends with
// it; when it resumes its thread (or leaves by a long jump), the waiting
// thread's fault is dispatched next; when it passes its exception on, so
// does every thread that faults after it. The wait is bounded
// (plat_crash_set_wait_limit): a dispatch that outlives the limit is taken
// for hung, and the waiting thread ends the process with the dispatcher's
// exit code. While it waits, a thread stop (a dump of every thread) records
// the registers of its fault, not those of its wait.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// Windows exception codes the signals are turned into.
inline constexpr uint32_t kExcGuardPage = 0x80000001;
inline constexpr uint32_t kExcMisaligned = 0x80000002;
inline constexpr uint32_t kExcBreakpoint = 0x80000003;
inline constexpr uint32_t kExcSingleStep = 0x80000004;
inline constexpr uint32_t kExcAccessViolation = 0xC0000005;
inline constexpr uint32_t kExcInPageError = 0xC0000006;
inline constexpr uint32_t kExcIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExcArrayBounds = 0xC000008C;
inline constexpr uint32_t kExcFloatDenormal = 0xC000008D;
inline constexpr uint32_t kExcFloatDivide = 0xC000008E;
inline constexpr uint32_t kExcFloatInexact = 0xC000008F;
inline constexpr uint32_t kExcFloatInvalid = 0xC0000090;
inline constexpr uint32_t kExcFloatOverflow = 0xC0000091;
inline constexpr uint32_t kExcFloatStack = 0xC0000092;
inline constexpr uint32_t kExcFloatUnderflow = 0xC0000093;
inline constexpr uint32_t kExcIntDivide = 0xC0000094;
inline constexpr uint32_t kExcIntOverflow = 0xC0000095;
inline constexpr uint32_t kExcPrivileged = 0xC0000096;
inline constexpr uint32_t kExcStackOverflow = 0xC00000FD;
// abort(): the C run time's fatal application exit.
inline constexpr uint32_t kExcFatalAppExit = 0x40000015;

// An exception record: the code, the faulting instruction's address and up
// to two parameters (for an access violation: 0 read / 1 write, and the
// address accessed).
struct PlatExceptionRecord {
  uint32_t code;
  uint32_t flags;
  uint64_t address;
  uint32_t param_count;
  uint64_t params[2];
  int signo;    // the signal behind the exception
  int si_code;  // its si_code
};

// The thread's registers at the fault (x86-64). Segment registers Linux does
// not save in a signal frame (ds, es) read as 0.
struct PlatRegisters {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rip, rbp, rsp, eflags;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint16_t cs, ds, es, fs, gs, ss;
  uint64_t fs_base, gs_base;  // not known from a signal frame: 0
};

// What the dispatcher asks for once it has dealt with an exception.
enum class PlatCrashAction {
  kPassOn,  // let the system's or the previous handler's treatment follow
  kResume,  // the dispatcher changed the context (or the fault was handled)
};

// The dispatcher: called on the faulting thread's alternate stack.
using PlatCrashDispatcher = PlatCrashAction (*)(PlatExceptionRecord* record, PlatRegisters* regs);

// Installs the handler for the five signals and the thread-stop signal's
// (once per process; later calls only replace the dispatcher) and gives the
// calling thread an alternate
// stack when it has none. nested_exit_code is what a fault inside the
// dispatcher, outside a guard, ends the process with. Returns false when a
// signal action or the alternate stack could not be set up.
bool plat_crash_install(PlatCrashDispatcher dispatcher, int nested_exit_code);

// The longest a faulting thread waits for another thread's dispatch before
// it ends the process (see the top of this file), in milliseconds: by
// default kPlatCrashWaitLimitMs, longer than a crash report takes with its
// dump, its upload and its fatal-error window. Returns the previous limit.
inline constexpr uint32_t kPlatCrashWaitLimitMs = 300000;
uint32_t plat_crash_set_wait_limit(uint32_t ms);

// Gives the calling thread an alternate signal stack when it has none (each
// thread that wants crash handling calls it once). The stack lives as long
// as the thread: when the thread ends it is unmapped and the stack it
// replaced (if any) put back. Returns false when it cannot be made.
bool plat_crash_altstack_ensure();

// Runs fn(arg) so that a fault inside it returns here: true when fn finished,
// false when it faulted (what it did until then stays done). May be used from
// the dispatcher and nested.
bool plat_crash_guarded(void (*fn)(void* arg), void* arg);

// Copies up to n bytes from address of this process into buf without
// faulting; returns the bytes that could be read (it stops at the first
// unreadable byte). Async-signal-safe.
size_t plat_mem_read(uint64_t address, void* buf, size_t n);

// One mapping of /proc/self/maps: [start, end), the file offset it maps, its
// protection letters ("r-xp") and the mapped file's path ("" when anonymous).
struct PlatMapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  const char* perms;
  const char* path;
};

// Calls fn for each mapping of the process, in address order, until fn
// returns false; reads with open(2) and read(2) alone into scratch (a few
// KiB; a line longer than scratch ends the walk). Returns false when the
// table could not be read.
bool plat_maps_walk(bool (*fn)(const PlatMapping& m, void* ctx), void* ctx, char* scratch,
                    size_t scratch_size);

// The mapping that holds address, from /proc/self/maps read with open(2) and
// read(2) alone into the caller's buffer (async-signal-safe). On success
// *base is the start of the first mapping of the same file (the module's load
// address), *name points into scratch at the mapped file's path ("" for an
// anonymous mapping) and true is returned. scratch needs a few KiB.
bool plat_module_at(uint64_t address, uint64_t* base, const char** name, char* scratch,
                    size_t scratch_size);

// Creates path for writing, mode 0600, refusing an existing name or a link
// (O_EXCL, O_NOFOLLOW). Returns the descriptor or -1.
int plat_crash_create(const char* path);
// Writes n bytes at offset (whole or false); closes; removes a name.
bool plat_crash_write_at(int fd, uint64_t offset, const void* data, size_t n);
void plat_crash_close(int fd);
void plat_crash_unlink(const char* path);

// Seconds since 1970 (UTC), from the real-time clock.
int64_t plat_crash_time_now();

// Sends data as one UDP datagram to address:port (address in network byte
// order), from a socket made, connected and closed for it. False when any
// step failed.
bool plat_crash_udp_send(uint32_t address, uint16_t port, const void* data, size_t n);

// Starts program with argv (null-terminated) by fork and execve, in a
// process group of its own, hands it input on its standard input (a pipe)
// and waits for it, at most limit_ms milliseconds: a program still running
// then is killed (its whole group) and reaped. Returns its exit code, or -1
// when it could not be started, a signal ended it or it ran out of time.
// Async-signal-safe.
int plat_crash_run(const char* program, const char* const argv[], const char* input, uint32_t limit_ms);

// A pipe between a fault handler and a thread prepared for it beforehand
// (both ends close-on-exec): fds[0] reads, fds[1] writes. False when it
// cannot be made.
bool plat_crash_pipe(int fds[2]);
// Writes a record of n bytes (at most 4096: the pipe takes it whole, never
// mixed with another writer's). Async-signal-safe.
bool plat_crash_pipe_send(int fd, const void* data, size_t n);
// Reads a record of n bytes, waiting for it at most limit_ms milliseconds
// (kPlatCrashNoLimit: as long as it takes); true when it came whole.
// Async-signal-safe.
inline constexpr uint32_t kPlatCrashNoLimit = UINT32_MAX;
bool plat_crash_pipe_receive(int fd, void* buf, size_t n, uint32_t limit_ms);

// The calling thread's id (gettid; async-signal-safe).
uint64_t plat_crash_thread_id();

// Another thread of the process, held still for a dump: its id and its
// registers where it was stopped.
struct PlatThreadRegisters {
  uint64_t tid;
  PlatRegisters regs;
};
inline constexpr size_t kPlatCrashMaxThreads = 64;
// Holds every other thread of the process still, for a dump of them all:
// each is sent the layer's thread-stop signal (the third real-time signal
// from the top, SIGRTMAX - 2, whose handler plat_crash_install installs),
// whose handler records the registers the thread was stopped with and waits
// there until plat_crash_threads_resume (a stopped thread's stack, above its
// stack pointer, stays as it was). Waits at most limit_ms for them to
// answer; a thread that blocks the signal, or answers later, is left out.
// Writes at most max threads to out and returns their number; 0 when the
// handler is not installed or another stop is under way. Async-signal-safe.
size_t plat_crash_threads_stop(PlatThreadRegisters* out, size_t max, uint32_t limit_ms);
// Lets the threads of plat_crash_threads_stop go on. Async-signal-safe.
void plat_crash_threads_resume();

// For a dispatcher that leaves the handler by a long jump: marks the thread
// as no longer inside the dispatcher, and lets a thread that waits for the
// dispatcher have its turn.
void plat_crash_leave_dispatch();

// Ends the process at once with code: the exit system call itself, so no
// exit handler, no flushing and no sanitizer's exit work runs. It never
// returns; it is not declared noreturn because a sanitizer's bookkeeping
// before such calls (which may allocate) would run in the fault handler.
void plat_crash_exit(int code);

}  // namespace vorn::plat
