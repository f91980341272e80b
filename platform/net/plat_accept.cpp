// Accept loops out of descriptors (see plat_accept.h).

#include "platform/net/plat_accept.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_time.h"

namespace vorn::plat {

// Tells from an error number whether an accept ran out of resources, and keeps the spare
// descriptors and the growing pause that carry a loop through it.
bool plat_accept_starved_errno(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool plat_accept_starved(uint32_t wsa_error) { return wsa_error == WSAEMFILE || wsa_error == WSAENOBUFS; }

PlatAcceptBackoff::PlatAcceptBackoff(int like_fd) : like_fd_(like_fd) { reserve_take(); }

PlatAcceptBackoff::~PlatAcceptBackoff() { (void)reserve_release(); }

bool PlatAcceptBackoff::reserve_release() {
  const bool held = !held_.empty();
  for (int fd : held_) plat_calls().close(fd);
  held_.clear();
  return held;
}

void PlatAcceptBackoff::reserve_take() {
  while (held_.size() < kPlatAcceptReserve) {
    const int fd = plat_calls().fcntl(like_fd_, F_DUPFD_CLOEXEC, 0);
    // Falling short is no error: the reserve stays smaller, and a later call fills it up from the
    // size it has.
    if (fd < 0) return;
    held_.push_back(fd);
  }
}

uint32_t PlatAcceptBackoff::starved(uint64_t now_ms, uint32_t* report) {
  // A failure the throttle holds back reports 0, but the pause moves on either way.
  if (!reports_.note(now_ms, report)) *report = 0;
  return pause_.next();
}

uint32_t PlatAcceptBackoff::starved(uint32_t* report) { return starved(plat_perf_ms(), report); }

}  // namespace vorn::plat
