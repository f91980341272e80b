// Throttled reports and growing pauses (see plat_throttle.h).

#include "platform/base/plat_throttle.h"

#include <algorithm>

#include "platform/base/plat_time.h"

namespace vorn::plat {

bool PlatLogThrottle::note(uint64_t now_ms, uint32_t* count) {
  if (unreported_ < UINT32_MAX) ++unreported_;
  // The reported_ flag lets the first occurrence through whatever the clock reads, since last_ms_
  // holds no report time yet.
  if (reported_ && now_ms - last_ms_ < interval_ms_) return false;
  if (count != nullptr) *count = unreported_;
  reported_ = true;
  last_ms_ = now_ms;
  unreported_ = 0;
  return true;
}

bool PlatLogThrottle::note_now(uint32_t* count) { return note(plat_perf_ms(), count); }

// Comparing with half the longest before doubling keeps the product from overflowing: 100 and 1000
// give 100, 200, 400, 800, 1000.
uint32_t PlatBackoff::next() {
  last_ms_ =
      last_ms_ == 0 ? shortest_ms_ : std::min(longest_ms_, last_ms_ > longest_ms_ / 2 ? longest_ms_ : 2 * last_ms_);
  return last_ms_;
}

}  // namespace vorn::plat
