// Processes: starting a program with an argument vector, process handles,
// exit codes, termination and liveness; and facts about the calling process
// (its id, its program file, the processor time it has used).
//
// A process handle is a pidfd (pidfd_open), so it names one process even
// after its id is reused, and it can be waited on with plat_wait.
//
// Exit codes: STILL_ACTIVE (259) while the process runs; afterwards the low
// 8 bits of its exit status (an exit code of -1 reads as 255), or 128 + the
// signal number when a signal ended it. A process ended by
// plat_process_terminate reads the exit code given there through every handle
// of the process that terminated it; Linux carries no such code, so the
// process is killed with SIGKILL and the code is remembered here.
// The exit code of a process that is not a child of the caller cannot be read
// on Linux once it has ended: such a handle reads 0 then (or the terminate
// code when the caller terminated it).
//
// Children started by plat_process_spawn stay reapable until their handle is
// closed (as a Windows process object lives while a handle is open); a child
// whose handle is closed while it still runs is reaped later, when the layer
// next starts or closes a process handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kobj/plat_kobj.h"

namespace vorn {

inline constexpr uint32_t STILL_ACTIVE = 259;

namespace plat {

// The account a program is started as.
struct PlatSpawnIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // its supplementary groups
  std::string home;              // the native folder it starts in ("/" when it cannot be entered)
};

// What a started program gets besides its arguments.
struct PlatSpawnOptions {
  // "NAME=VALUE" texts for its environment; null: the caller's environment.
  const std::vector<std::string>* env = nullptr;
  // Its working directory (a library path, translated by plat_native_path);
  // null: the caller's.
  const char* cwd = nullptr;
  // Descriptors that become its standard input, output and error; -1: the
  // caller's own. The child receives no other descriptor.
  int std_fds[3] = {-1, -1, -1};
  // Start it as this account: its supplementary groups, group and user are
  // set in that order, and each is checked in the child before the program
  // runs, as is that the user cannot take back the caller's ids (a child
  // that fails a check never runs the program: the start fails with
  // ERROR_ACCESS_DENIED). It starts in the account's home folder, entered
  // as that account (cwd is not used). Null: the caller's account.
  const PlatSpawnIdentity* identity = nullptr;
  // Run it on the first processor only (its affinity, not the caller's).
  bool first_processor_only = false;
  // Start it as the leader of a new session (and process group), so that
  // the processes it starts can be found by their session id.
  bool new_session = false;
};

// Starts program with the argument vector argv (argv[0] included; an empty
// vector passes the program text as argv[0]). No shell is involved. A program
// text containing "/" or "\" is a library path (plat_native_path); a bare name
// is looked up along PATH. Returns the process handle and stores the process
// id in *pid when pid is not null; null on failure (last error set:
// ERROR_FILE_NOT_FOUND for a missing program, ERROR_ACCESS_DENIED ...).
PlatObjectHandle plat_process_spawn(const std::string& program, const std::vector<std::string>& argv,
                              const PlatSpawnOptions* options, uint32_t* pid);

// A handle to the running process pid. Null with ERROR_INVALID_PARAMETER when
// no such process runs (pid 0 included).
PlatObjectHandle plat_process_open(uint32_t pid);

// The process id behind a process handle; 0 for a bad handle.
uint32_t plat_process_id(PlatObjectHandle h);

// Stores the exit code (STILL_ACTIVE while running) in *code. False for a bad
// handle (ERROR_INVALID_HANDLE).
bool plat_process_exit_code(PlatObjectHandle h, uint32_t* code);

// Ends the process at once with exit_code (SIGKILL; see the header comment).
// True when the process was ended by this call or had already ended; false
// with ERROR_ACCESS_DENIED when it may not be signalled.
bool plat_process_terminate(PlatObjectHandle h, uint32_t exit_code);

// Makes the calling process the one that reaps its descendants: a process
// started below it whose parent ends becomes its child (instead of the
// system's first process's), so it can wait for every one of them. False with
// the last error set.
bool plat_process_adopt_descendants();

// Sets the name the process tools show for the calling process (its first
// 15 bytes; the command line stays as it is).
void plat_process_set_name(const char* name);

// Waits for every child of the calling process to end, reaping each, and
// returns once it has none (the descendants it adopted included). Call it
// only while no process handle of a child started by plat_process_spawn is
// open: those children are reaped through their handles.
void plat_process_reap_children();

// Whether a process with this id is running (not ended, also not a zombie
// waiting to be reaped). false for 0. A process of another account counts.
bool plat_process_exists(uint32_t pid);

// The calling process's id (read once and kept; a forked child reads its own).
uint32_t plat_process_current_id();

// The running program's file as a root-relative path (GetModuleFileName of the
// program); empty, with the last error set, when it cannot be read.
std::string plat_process_program_path();

// The calling process's command line: its arguments joined by single spaces
// (empty when it cannot be read).
std::string plat_process_command_line();

// GetEnvironmentStrings: a copy of the calling process's environment, its
// "NAME=VALUE" texts in the order the process keeps them (texts without "="
// included as they stand). Callers change the environment from one thread.
std::vector<std::string> plat_process_environment();

// The descriptors open in the calling process, rising (the one used to list
// them left out). Empty when they cannot be listed.
std::vector<int> plat_process_open_fds();

// A handle that becomes signalled once the calling process has been asked to
// end (SIGTERM), and stays so; the request no longer ends the process by
// itself. Made on first call and kept for the life of the process (not to be
// closed). Null when it cannot be made.
PlatObjectHandle plat_termination_request();

// Processor time used by the whole calling process so far, in microseconds,
// in user and in kernel mode (either pointer may be null). False (both 0, last
// error set) when it cannot be had.
bool plat_process_cpu_times(uint64_t* user_us, uint64_t* kernel_us);

}  // namespace plat
}  // namespace vorn
