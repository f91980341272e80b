// Process identity inside the platform layer: who the calling process and
// thread are, when a process started, whether a process or thread still runs,
// and descriptors on processes (pidfds).
//
// What stays true:
// - A process id alone names a process only while it runs: ids are reused.
//   A process is identified across time by its id together with its start
//   time (clock ticks after boot, from /proc), or held by a pidfd.
// - "Running" means not ended: a zombie (ended, not yet reaped by its parent)
//   has ended. A process of another account counts like any other.
// - The ids of the calling process and thread are read once and kept; a child
//   made by fork reads its own.
// Nothing outside platform/ includes this file.
#pragma once

#include <cstdint>

namespace vorn::plat {

// The calling process's id, the calling thread's id, and the calling
// process's start time.
int32_t self_pid();
int32_t self_tid();
uint64_t self_start();

// Start time (clock ticks after boot) and state letter of a process, read
// from /proc. False when there is no such process (pid <= 0 included).
bool proc_stat(int32_t pid, uint64_t* start, char* state);

// Whether process pid is running (see above). One system call for a running
// process of an account whose process files we may read (our own, or any when
// privileged); otherwise, and for a process that has ended, its state is read
// from /proc. False for pid <= 0.
bool process_running(int32_t pid);

// Whether thread tid of this process is still running.
bool own_thread_running(int32_t tid);

// A pidfd on process pid (close-on-exec), or -1 with errno set (ESRCH when
// there is no such process).
int pidfd_open_fd(int32_t pid);

// Sends sig to the process behind a pidfd. 0, or -1 with errno set.
int pidfd_signal(int pidfd, int sig);

}  // namespace vorn::plat
