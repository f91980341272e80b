// Failures injected through the platform layer's call table: while a
// FaultInjection lives, chosen calls of this process fail with a chosen errno,
// so a test can fail the n-th write, fsync or rename of a store and check what
// the caller kept. Only one injection is in force at a time.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::test {

enum class FaultCall { kOpen, kWrite, kPwrite, kFsync, kFtruncate, kFallocate, kRename, kUnlink, kAccess };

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

  // From now on only calls on a path ending with suffix count (for a rename,
  // its source path); calls on descriptors no longer count.
  void only_paths_ending(const std::string& suffix);

  // From now on fallocate fails with EOPNOTSUPP, uncounted, as on a file
  // system that cannot reserve blocks: callers take their writing path,
  // whose writes the injection can then fail. (An injection of fallocate
  // itself keeps its own failures.)
  void without_reservation();

  // How many calls of the kind were made (failed ones included).
  int calls() const;
  // How many calls were failed.
  int failed() const;
};

}  // namespace vorn::test
