// Failures injected through the platform layer's call table: while a
// FaultInjection lives, chosen calls of this process fail with a chosen errno,
// so a test can fail the n-th write, fsync or rename of a store and check what
// the caller kept; while a CrashPoint lives, the n-th call that changes a file
// kills the process, so a test (in a child process) can stop a store at any
// write and check what the next process finds. Only one injection or crash
// point is in force at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorn::test {

// kChange counts every call that changes a file's bytes, size or name:
// write, pwrite, ftruncate, fallocate, rename (renameat2) and link; not unlink,
// which only takes away a name (a work file's) that nothing reads again.
// kMmap counts mappings of files (descriptors from min_fd on); anonymous
// mappings are never counted. kLock counts the byte-range lock calls (the
// kernel's lock commands: taking, letting go and asking about a region).
// kEvery counts every call of the platform layer's table, on any descriptor
// or path (a process's standard streams too); only a CrashPoint takes it.
enum class FaultCall {
  kOpen,
  kWrite,
  kPwrite,
  kFsync,
  kFtruncate,
  kFallocate,
  kRename,
  kUnlink,
  kAccess,
  kChange,
  kMmap,
  kLock,
  kEvery
};

class FaultInjection {
 public:
  // Calls of kind `call` are counted from construction; calls number `first`
  // (1-based) up to first + times - 1 fail with errno `error` and do nothing;
  // the others go through. Only calls on descriptors or paths at or above
  // min_fd (descriptor calls) count, so that the test's own standard streams
  // are left alone.
  FaultInjection(FaultCall call, int first, int error, int times = 1, int min_fd = 3);
  ~FaultInjection();
  FaultInjection(const FaultInjection&) = delete;
  FaultInjection& operator=(const FaultInjection&) = delete;

  // From now on only calls on a path ending with suffix count (for a rename or a link,
  // its source path); calls on descriptors no longer count.
  void only_paths_ending(const std::string& suffix);

  // From now on only calls on a path, or on a descriptor of a file whose
  // path (as the process's descriptor table names it) ends with suffix count.
  void only_files_ending(const std::string& suffix);

  // From now on fallocate fails with EOPNOTSUPP, uncounted, as on a file
  // system that cannot reserve blocks: callers take their writing path,
  // whose writes the injection can then fail. (An injection of fallocate
  // itself keeps its own failures.)
  void without_reservation();

  // From now on act(n) runs before each counted call, n its number (failed
  // or not): a test acts at the moment the code under test makes its n-th
  // call of the kind (lets another process go on, say). act must make no
  // call of the kind itself.
  void before_each(std::function<void(int n)> act);
  // How many calls of the kind were made (failed ones included).
  int calls() const;
  // How many calls were failed.
  int failed() const;
};

// Where a crash point stops the process: instead of the call (the call is
// not made: the same as just before it), just after it was made, or inside
// it. A kill inside a write keeps what the kernel copied so far, the
// write's beginning up to a 4 KB boundary of the file: kInside makes a
// write that crosses such a boundary up to the first one and then stops;
// any other call is made whole, as with kAfter.
enum class CrashWhen { kInstead, kAfter, kInside };

class CrashPoint {
 public:
  // Calls that change a file (FaultCall::kChange) on descriptors from 3 on,
  // or on paths, are counted from construction; call number n (1-based)
  // kills this process with SIGKILL, instead of or after the call. Meant for
  // a child process: what the operation wrote before the kill stays, nothing
  // after it reaches the file, and no exit handler runs. With
  // FaultCall::kEvery every call of the platform layer is counted instead
  // (kInside then acts as kAfter but on a write crossing a 4 KB boundary).
  explicit CrashPoint(int n, CrashWhen when = CrashWhen::kInstead, FaultCall counted = FaultCall::kChange);
  ~CrashPoint();
  CrashPoint(const CrashPoint&) = delete;
  CrashPoint& operator=(const CrashPoint&) = delete;

  // How many changing calls were made so far (a run that ends below n made
  // every call it needed: the n-th was never reached).
  int calls() const;
};

// Runs a change in a child process killed at its n-th file change, for n =
// 1, 2, ... until it runs to its end: restore() before each run, child(n)
// in the child (it opens what it works on, then sets its CrashPoint(n, ...)
// and returns its exit code), check(n, acknowledged) after each, where
// acknowledged says the child ended by itself with 0. A child that neither
// ends by itself nor is killed, a fatal failure and a change that does not
// end within `most` runs end the loop (the first and last as failures).
// With a stride, n runs first, first + stride, ... instead (a sample of
// the points, where every point would take too long).
void kill_at_each_change(const std::function<void()>& restore, const std::function<int(int n)>& child,
                         const std::function<void(int n, bool acknowledged)>& check, int most = 400,
                         int first = 1, int stride = 1);

}  // namespace vorn::test
