// Accept loops that run out of descriptors.
//
// An accept that fails for want of descriptors (EMFILE, ENFILE) or of kernel
// memory (ENOBUFS, ENOMEM) leaves the connection queued, and the listening
// socket stays readable: a loop that polls it again at once spins at full
// speed and serves nothing else that needs a descriptor. Each accept loop
// keeps a PlatAcceptBackoff instead:
// - a reserve of descriptors (duplicates of one the loop holds anyway),
//   given up for a moment when an accept fails, so that the loop can accept
//   once more (a control that must get through) or report the failure, and
//   taken again afterwards;
// - a pause before the next attempt, from kPlatAcceptPauseMinMs doubling to
//   kPlatAcceptPauseMaxMs, the shortest again after an accept that
//   succeeded; the loop waits out the pause on what else it waits for (its
//   stop), never on the listening socket;
// - one report of the failure in kPlatAcceptReportIntervalMs at most.
// Owned by the loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/plat_throttle.h"

namespace vorn::plat {

inline constexpr uint32_t kPlatAcceptPauseMinMs = 10;
inline constexpr uint32_t kPlatAcceptPauseMaxMs = 1000;
inline constexpr size_t kPlatAcceptReserve = 4;
inline constexpr uint32_t kPlatAcceptReportIntervalMs = 10000;

// Whether an accept's errno says that descriptors or memory ran out.
bool plat_accept_starved_errno(int error);
// The same for the Winsock number of a failed plat_sock_accept (WSAEMFILE,
// WSAENOBUFS).
bool plat_accept_starved(uint32_t wsa_error);

class PlatAcceptBackoff {
 public:
  // Takes the reserve: up to kPlatAcceptReserve duplicates of like_fd (as
  // many as can be had). like_fd stays the caller's.
  explicit PlatAcceptBackoff(int like_fd);
  ~PlatAcceptBackoff();
  PlatAcceptBackoff(const PlatAcceptBackoff&) = delete;
  PlatAcceptBackoff& operator=(const PlatAcceptBackoff&) = delete;

  // Gives the reserve up; true when it held any (a descriptor is free now).
  bool reserve_release();
  // Takes the reserve again, as much of it as can be had.
  void reserve_take();
  // How many descriptors the reserve holds.
  size_t reserve_held() const { return held_.size(); }

  // An accept failed for want of descriptors at now_ms (monotonic): the
  // pause before the next attempt. *report: 0, or when the failure is to be
  // reported now the number of failures the report stands for (the reserve
  // is best given up around the report, which may need a descriptor).
  uint32_t starved(uint64_t now_ms, uint32_t* report);
  // starved at the monotonic clock's time.
  uint32_t starved(uint32_t* report);
  // An accept succeeded: the next pause is the shortest again.
  void accepted() { pause_.reset(); }
  // Whether the loop is pausing (starved since its last accept).
  bool pausing() const { return pause_.pausing(); }

 private:
  int like_fd_;
  std::vector<int> held_;
  PlatBackoff pause_{kPlatAcceptPauseMinMs, kPlatAcceptPauseMaxMs};
  PlatLogThrottle reports_{kPlatAcceptReportIntervalMs};
};

}  // namespace vorn::plat
