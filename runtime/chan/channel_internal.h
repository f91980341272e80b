// Shared between the channel layer's source files only: the registered
// operation tables as the layer calls them, and small helpers.
#pragma once

#include "runtime/chan/channel.h"

namespace vorn::chan_detail {

const ChanTlsOps& tls_ops();
const ChanWsOps& ws_ops();
const ChanQueueOps& queue_ops();
const ChanMetricOps& metric_ops();
const ChanLockOps& lock_ops();

// A zero-filled aux block for the record when it has none; null when it
// cannot be allocated.
ChannelAux* aux_get(Channel* ch);

// Fetches the three standard handles into the static records.
void fetch_std_handles();

// On a WEBSOCKET channel whose connection ended after data: sends the close
// answer still owed (ChannelAux::ws_close_due), once.
void ws_send_due_close(Channel* ch);

// errno for a failed open from the system's last error: 2, 17 or 13.
int open_errno_from_last_error();

}  // namespace vorn::chan_detail
