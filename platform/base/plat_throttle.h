// Reports of something that can happen very often (a connection refused, an
// accept that failed), written at most once in an interval: the first at once,
// the next once the interval has passed since the last one written, with the
// count of what happened meanwhile. A flood of the same failure then costs
// one line in each interval, not one line each.
//
// PlatBackoff: the pauses of a loop that retries an operation failing for a
// want of resources, doubling from the shortest to the longest, and the
// shortest again once the operation has succeeded.
//
// Neither locks: each belongs to one thread (or to its owner's lock).
#pragma once

#include <cstdint>

namespace vorn::plat {

class PlatLogThrottle {
 public:
  explicit PlatLogThrottle(uint64_t interval_ms) : interval_ms_(interval_ms) {}

  // Counts one occurrence at now_ms (a monotonic time in milliseconds).
  // True when a report is due now: the first occurrence, or the first one
  // interval_ms or more after the last report. *count (when not null) then
  // receives the occurrences the report stands for, this one included
  // (those not reported since the last report); the count starts again.
  bool note(uint64_t now_ms, uint32_t* count = nullptr);

  // note at the monotonic clock's time (plat_perf_ms).
  bool note_now(uint32_t* count = nullptr);

 private:
  uint64_t interval_ms_;
  uint64_t last_ms_ = 0;
  bool reported_ = false;  // a report has been made (last_ms_ is its time)
  uint32_t unreported_ = 0;
};

class PlatBackoff {
 public:
  PlatBackoff(uint32_t shortest_ms, uint32_t longest_ms) : shortest_ms_(shortest_ms), longest_ms_(longest_ms) {}

  // The next pause: the shortest after a reset, then twice the one before,
  // at most the longest.
  uint32_t next();
  // The operation succeeded: the next pause is the shortest again.
  void reset() { last_ms_ = 0; }
  // Whether a pause has been given since the last reset.
  bool pausing() const { return last_ms_ != 0; }

 private:
  uint32_t shortest_ms_;
  uint32_t longest_ms_;
  uint32_t last_ms_ = 0;  // the last pause given, 0 after a reset
};

}  // namespace vorn::plat
