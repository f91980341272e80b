// Waiting on kernel objects, processes and descriptors in one call, with the
// results of WaitForSingleObject / WaitForMultipleObjects.
//
// What is signalled:
// - an event while it is set (an auto-reset event is reset by the wait it
//   satisfies, so one set releases exactly one wait);
// - a mutex while it is free or owned by the waiting thread (the wait takes
//   it, or takes it once more);
// - a semaphore while its count is above 0 (the wait takes one);
// - a process handle (plat_process.h) once the process has ended;
// - a descriptor handle (plat_descriptor_handle) while poll(2) reports it
//   ready for what it was wrapped for, or reports an error or hang-up.
// A set, release or exit that happens before the wait starts is seen by it.
//
// How it waits: a thread that must block registers itself with every kernel
// object it waits on. A wait on one object sleeps on a futex word of its own
// in the object. A releasing event or semaphore hands itself over by writing
// that word (the object is already taken for the waiter, so an auto-reset
// event wakes exactly one waiter); a released mutex wakes its first live
// waiter to take it, and a running thread may take it first. A wait on several objects
// sleeps in poll(2) on a per-thread doorbell (an abstract AF_UNIX datagram
// socket that releasers send a byte to) together with the descriptors and
// process descriptors (pidfd). A wait on a mutex owned by another process
// also watches a pidfd of the owner (for a one-object wait: once 20 ms have
// passed), so an owner that dies wakes every waiter, and waiters that died
// stand in nobody's way.
#pragma once

#include <cstdint>

#include "platform/kobj/plat_kobj.h"

namespace vorn {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
inline constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

namespace plat {

// What a descriptor handle waits for.
inline constexpr uint32_t PLAT_WAIT_READ = 1;   // data to read, a connection to accept, or end of input
inline constexpr uint32_t PLAT_WAIT_WRITE = 2;  // room to write

// Wraps a descriptor (socket, pipe, eventfd ...) as a handle for the waits.
// The handle does not own fd: plat_close_handle frees the wrapper only. Null
// with ERROR_INVALID_PARAMETER for fd < 0 or an empty mask.
PlatObjectHandle plat_descriptor_handle(int fd, uint32_t what);

// Waits until h is signalled or timeout_ms milliseconds pass (INFINITE: no
// limit; 0: only test). Returns WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose
// owner ended while holding it; the caller now owns it), WAIT_TIMEOUT, or
// WAIT_FAILED with the last error set (ERROR_INVALID_HANDLE for a bad handle;
// a section cannot be waited on).
uint32_t plat_wait(PlatObjectHandle h, uint32_t timeout_ms);

// Waits for any (wait_all false) or all (true) of count handles (1 to
// MAXIMUM_WAIT_OBJECTS, else ERROR_INVALID_PARAMETER; the same object twice in
// a wait for all is ERROR_INVALID_PARAMETER too).
// Any: returns WAIT_OBJECT_0 + i for the lowest signalled index i (only that
// object is taken), WAIT_ABANDONED_0 + i when it is an abandoned mutex.
// All: returns when every one is signalled at the same moment, taking all
// kernel objects at once: WAIT_OBJECT_0, or WAIT_ABANDONED_0 + i for the
// lowest abandoned mutex among them. WAIT_TIMEOUT and WAIT_FAILED as above.
uint32_t plat_wait_multiple(uint32_t count, const PlatObjectHandle* handles, bool wait_all, uint32_t timeout_ms);

}  // namespace plat
}  // namespace vorn
