// For tests of how often the registry opens a hive file: a call table in
// force for the scope that counts the opens of files whose names end in a
// given text, with the realtime clock a minute ahead, so that hive files
// the test has just written count as settled (no longer young) as they
// would a while after their last change.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/base/plat_calls.h"

namespace vorn::plat {

class HiveOpenCount {
 public:
  explicit HiveOpenCount(std::string suffix) {
    suffix_() = std::move(suffix);
    count_() = 0;
    calls_ = plat_calls_real();
    calls_.open = counting_open;
    calls_.clock_gettime = clock_ahead;
    before_ = plat_calls_replace(&calls_);
  }
  ~HiveOpenCount() { (void)plat_calls_replace(before_); }
  HiveOpenCount(const HiveOpenCount&) = delete;
  HiveOpenCount& operator=(const HiveOpenCount&) = delete;

  // The opens counted so far; reset() starts again from 0.
  int count() const { return count_().load(); }
  void reset() { count_() = 0; }

 private:
  static std::string& suffix_() {
    static std::string s;
    return s;
  }
  static std::atomic<int>& count_() {
    static std::atomic<int> n{0};
    return n;
  }
  static int counting_open(const char* path, int flags, mode_t mode) {
    const std::string_view p(path != nullptr ? path : "");
    if (p.ends_with(suffix_())) ++count_();
    return plat_calls_real().open(path, flags, mode);
  }
  static int clock_ahead(clockid_t clock, struct timespec* ts) {
    const int r = plat_calls_real().clock_gettime(clock, ts);
    if (r == 0 && clock == CLOCK_REALTIME) ts->tv_sec += 60;
    return r;
  }
  PlatCalls calls_{};
  const PlatCalls* before_ = nullptr;
};

}  // namespace vorn::plat
