// Worker processes, one per request, forked by a helper of the calling
// program.
//
// Some work has to run in a process of its own because it changes the process
// it runs in: PAM's session modules set resource limits, the file-creation
// mask, credentials and the login uid of their caller. A program that serves
// on threads cannot fork itself for such work (the child of a threaded
// process may make only async-signal-safe calls until it starts a program),
// and starting a program for each request costs an exec and a dynamic link.
// So the caller starts its own program once more as a helper, which stays
// single-threaded and forks one worker per request, ahead of it (a request
// finds a worker waiting, and the helper forks the next meanwhile); a worker
// may do whatever a fresh process may, and its result becomes its exit
// status.
//
// What holds:
// - The helper runs the calling program's file (/proc/self/exe) with the
//   arguments given and the caller's environment plus kPlatWorkerVariable; it
//   receives the request socket and the caller's descriptors 1 and 2 only.
// - A request carries up to kPlatWorkerBytesMax bytes and up to
//   kPlatWorkerHandlesMax descriptors. The worker receives them; the helper
//   keeps none of them after the fork.
// - Every worker is the helper's from its fork to its end: an ended worker
//   stays the helper's child until the helper reaps it (its id cannot name
//   another process meanwhile), and the helper reaps every ended worker at
//   once and learns how it ended.
// - kPlatWorkerIdle workers are starting or wait for requests; each takes one
//   request and the helper forks another in its place, and in place of one
//   that ended before it took one, whenever that was.
// - A worker that ends before it is ready (it exits or is killed while it
//   starts; one still starting after the start limit is killed) is a failed
//   start: the next fork waits kPlatWorkerBackoffMinMs, twice as long after
//   each further failure in a row, at most kPlatWorkerBackoffMaxMs, and
//   while starts fail one worker at a time tries; the
//   kPlatWorkerFailuresReported-th failure in a row is reported (the failing
//   hook), once until a worker gets through its start again.
// - The helper ends when the caller stops the pool or ends, and so do the
//   workers waiting (each runs the retire hook first). Workers then working
//   go on: they are not the helper's to end. A helper that ended is
//   replaced at the next request.
// - A worker that finds no request waiting runs the caller's ready function
//   and makes its pages its own (the helper's data it will write, the code
//   and constants it will read), so that a request's first steps take no
//   page faults; one that finds a request waiting (a burst) takes it at once,
//   and a request that comes meanwhile stops the second step.
// - A worker starts with the default SIGCHLD handling (it may wait for its own
//   children), SIGPIPE ignored, descriptor 0 on /dev/null and nothing but the
//   request's descriptors and 1 and 2 open. It ends with _exit: the
//   end-of-process handlers the helper's program and libraries registered
//   are the helper's, and never run in a worker (what a worker began, the
//   work and retire hooks end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"

namespace vorn::plat {

inline constexpr char kPlatWorkerVariable[] = "VORN_WORKER_HELPER";
inline constexpr size_t kPlatWorkerBytesMax = 4096;
inline constexpr size_t kPlatWorkerHandlesMax = 4;
inline constexpr size_t kPlatWorkerIdle = 2;
inline constexpr uint32_t kPlatWorkerStartLimitMs = 30000;
inline constexpr uint32_t kPlatWorkerBackoffMinMs = 250;
inline constexpr uint32_t kPlatWorkerBackoffMaxMs = 10000;
inline constexpr uint32_t kPlatWorkerFailuresReported = 3;

struct PlatWorkerPool;

// Starts the helper: this program with args as its argument vector (args[0]
// is the name it shows). Null with the last error set when it cannot be
// started. Freed by plat_worker_pool_stop.
PlatWorkerPool* plat_worker_pool_start(const std::vector<std::string>& args);

// Hands one request to a waiting worker of the helper. A helper that has
// ended is started again. False with the last error set
// (ERROR_INVALID_PARAMETER for a request over the limits; ERROR_TIMEOUT when
// the helper takes no request within a few seconds); the worker then never
// runs. Callers may submit from several threads.
bool plat_worker_submit(PlatWorkerPool* pool, std::span<const uint8_t> bytes, std::span<const PlatHandle> handles);

// The helper's process id (0 while none runs).
uint32_t plat_worker_pool_helper_id(PlatWorkerPool* pool);

// Closes the request socket, which ends the helper, waits for it (a few
// seconds, then it is killed) and frees the pool. Null is ignored.
void plat_worker_pool_stop(PlatWorkerPool* pool);

// Whether this process was started as a helper (kPlatWorkerVariable set).
bool plat_worker_is_helper();

// What a worker runs: the request's bytes and descriptors (its own to close
// or keep); the result is the worker's exit status.
using PlatWorkFn = int (*)(std::span<const uint8_t> bytes, std::span<PlatHandle> handles, void* context);

// What a worker does once while it waits, before any request; and what a
// worker that ends without a request does first (ends what ready began, when
// it ran).
using PlatWorkerReadyFn = void (*)(void* context);
using PlatWorkerRetireFn = void (*)(void* context);

// How workers failed at their start, as the helper saw it: failures in a row,
// how the last ended (its exit code, or the signal that killed it), and how
// long the helper waits before it forks again.
struct PlatWorkerFailures {
  uint32_t in_a_row = 0;
  bool killed = false;
  int code = 0;
  uint32_t next_fork_ms = 0;
};
using PlatWorkerFailingFn = void (*)(void* context, const PlatWorkerFailures& failures);

// What the helper's workers run (work is required; the others may be null)
// and the context each is given.
struct PlatWorkerHooks {
  PlatWorkFn work = nullptr;
  PlatWorkerReadyFn ready = nullptr;
  PlatWorkerRetireFn retire = nullptr;
  // Runs in the helper (see the header comment).
  PlatWorkerFailingFn failing = nullptr;
  void* context = nullptr;
  // How long a worker may take to get through its start.
  uint32_t start_limit_ms = kPlatWorkerStartLimitMs;
};

// The helper's loop: keeps kPlatWorkerIdle workers starting or waiting, each
// running ready first, then work for the request it takes (or retire when
// the caller's end closes first), until the caller's end of the request
// socket closes. Returns 0 then; 1 when this process is no helper or cannot
// set itself up.
int plat_worker_serve(const PlatWorkerHooks& hooks);

}  // namespace vorn::plat
