// Waiting for input on several channels at once (sockets, pipes, TLS
// sockets, channels read through the socket reader's queue), and the
// interruptible sleep of the session signalling, which is the same wait on no
// channel.
//
// The wait is the runtime's interruptible wait (wait_interruptible): the
// process's interrupt event ends it early, after running the pending signal
// callback. What stays true:
// - A TLS channel whose state holds decrypted bytes is ready without asking
//   its socket (those bytes are not on the socket any more).
// - Nothing is read from any channel: readiness is asked of the kernel (the
//   channel's descriptor is readable, has reached its end or failed), so a
//   later read of the channel sees every byte.
// - Every wait has the limit the caller gives; nothing is left running when a
//   call returns.
#pragma once

#include "runtime/chan/channel.h"

namespace vorn {

// Waits until one of count channels has input (or its end, or an error) for
// at most timeout_ms (negative: no limit). Returns the 1-based position of the
// channel that became ready (the lowest when several are), 0 when the time
// ran out, -1 on failure (errno 9: a null channel or one with nothing to wait
// on; 22: a negative count, or more than 63 channels) or when the interrupt
// event ended the wait (errno 4). A TLS channel holding decrypted bytes makes
// the call return its position at once. With count 0 it sleeps timeout_ms,
// interruptibly. errno and the last error are cleared first.
int channels_wait(Channel* const* channels, int count, long timeout_ms);

// channels_wait, waiting again after each interruption (-1 with errno 4) for
// the time that remains; 0 once a limit is used up.
int channels_wait_retry(Channel* const* channels, int count, long timeout_ms);

// Whether no input comes on channel within timeout_ms (0 counts as 1 ms): 1
// when the time ran out, or the wait was interrupted (errno 4); 0 when input
// or the end of the stream arrived, or the channel cannot be waited on (its
// next read tells why). 0 at once for a negative time-out and for a channel
// that is neither a socket nor read through the socket reader's queue.
int channel_wait_timed_out(Channel* channel, long timeout_ms);

}  // namespace vorn
