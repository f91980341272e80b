// Waits on several channels (see chanwait.h).
//
// Windows cannot wait on a socket or a pipe handle for input: the wait selects
// network events into event objects, starts a one-byte overlapped read on a
// pipe, and peeks at a socket from a helper thread that it kills when the
// time runs out. Linux reports readiness of any descriptor through poll, so
// each channel is waited on through its descriptor (wrapped for the
// platform's wait) or its queue's event, and the time-out is the wait's own:
// no byte is read ahead and no thread is started or killed.

#include "tools/common/chanwait/chanwait.h"

#include <cerrno>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_wait.h"
#include "runtime/chan/sockreader.h"
#include "runtime/signal/events.h"
#include "runtime/time/clock.h"
#include "runtime/tls/tls.h"

namespace vorn {
namespace {

constexpr int kErrInterrupted = 4;   // EINTR
constexpr int kErrBadChannel = 9;    // EBADF
constexpr int kErrBadArgument = 22;  // EINVAL
// wait_interruptible waits on the caller's handles and its interrupt event.
constexpr int kMaxChannels = static_cast<int>(MAXIMUM_WAIT_OBJECTS) - 1;

uint32_t wait_limit(long timeout_ms) {
  if (timeout_ms < 0) return INFINITE;
  return static_cast<unsigned long>(timeout_ms) >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(timeout_ms);
}

bool holds_decrypted_bytes(const Channel* ch) {
  return (ch->flags & CHAN_TLS) != 0 && tls_pending_bytes(static_cast<const VSSLSTATE*>(ch->object)) > 0;
}

// What a wait on one channel waits on: its queue's event (not owned) or a
// wrapper of its descriptor (owned, closed by the destructor).
class ChannelWaitable {
 public:
  ChannelWaitable() = default;
  ChannelWaitable(const ChannelWaitable&) = delete;
  ChannelWaitable& operator=(const ChannelWaitable&) = delete;
  ~ChannelWaitable() {
    if (owned_) plat::plat_close_handle(handle_);
  }
  // False when the channel has nothing to wait on.
  bool choose(Channel* ch) {
    if ((ch->flags & CHAN_QUEUE_READ) != 0) {
      handle_ = chan_queue_event(ch);
      return handle_ != nullptr;
    }
    // A TLS channel's bytes arrive on its state's socket.
    const auto* tls = (ch->flags & CHAN_TLS) != 0 ? static_cast<const VSSLSTATE*>(ch->object) : nullptr;
    const int fd = tls != nullptr && tls->socket.valid() ? tls->socket.fd : chan_fd(ch);
    if (fd < 0) return false;
    handle_ = plat::plat_descriptor_handle(fd, plat::PLAT_WAIT_READ);
    owned_ = handle_ != nullptr;
    return owned_;
  }
  plat::PlatObjectHandle handle() const { return handle_; }

 private:
  plat::PlatObjectHandle handle_ = nullptr;
  bool owned_ = false;
};

}  // namespace

int channels_wait(Channel* const* channels, int count, long timeout_ms) {
  errno = 0;
  plat::plat_set_last_error(ERROR_SUCCESS);
  if (count < 0 || count > kMaxChannels || (count > 0 && channels == nullptr)) {
    errno = kErrBadArgument;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (channels[i] == nullptr) {
      errno = kErrBadChannel;
      return -1;
    }
  }
  for (int i = 0; i < count; ++i)
    if (holds_decrypted_bytes(channels[i])) return i + 1;

  ChannelWaitable waitables[kMaxChannels];
  plat::PlatObjectHandle handles[kMaxChannels];
  for (int i = 0; i < count; ++i) {
    if (!waitables[i].choose(channels[i])) {
      errno = kErrBadChannel;
      return -1;
    }
    handles[i] = waitables[i].handle();
  }
  const uint32_t w = wait_interruptible(handles, static_cast<uint32_t>(count), wait_limit(timeout_ms));
  const uint32_t last_error = plat::plat_last_error();
  int result = -1;
  if (w == WAIT_TIMEOUT) {
    result = 0;
  } else if (w < static_cast<uint32_t>(count)) {
    result = static_cast<int>(w) + 1;
  } else if (w == kWaitInterrupted) {
    errno = kErrInterrupted;
  }
  plat::plat_set_last_error(last_error);
  return result;
}

int channels_wait_retry(Channel* const* channels, int count, long timeout_ms) {
  const uint64_t start = perf_counter_now();
  long remaining = timeout_ms;
  for (;;) {
    const int r = channels_wait(channels, count, remaining);
    if (r != -1 || errno != kErrInterrupted) return r;
    if (timeout_ms >= 0) {
      const int64_t elapsed_ms = perf_elapsed_us(start) / 1000;
      if (elapsed_ms >= timeout_ms) return 0;
      remaining = timeout_ms - static_cast<long>(elapsed_ms);
    }
  }
}

int channel_wait_timed_out(Channel* channel, long timeout_ms) {
  if (timeout_ms < 0 || channel == nullptr || (channel->flags & (CHAN_QUEUE_READ | CHAN_SOCKET)) == 0) return 0;
  if (holds_decrypted_bytes(channel)) return 0;
  ChannelWaitable waitable;
  if (!waitable.choose(channel)) return 0;
  const plat::PlatObjectHandle h = waitable.handle();
  const uint32_t w = wait_interruptible(&h, 1, wait_limit(timeout_ms == 0 ? 1 : timeout_ms));
  if (w == WAIT_TIMEOUT) return 1;
  if (w == kWaitInterrupted) {
    errno = kErrInterrupted;
    return 1;
  }
  return 0;
}

}  // namespace vorn
