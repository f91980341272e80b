// The operation tables through which later modules plug into the channel
// layer, with their defaults. A default that must answer gives the layer's own
// failure (no TLS, no reader thread), never a made-up success.

#include <atomic>

#include "runtime/chan/channel.h"
#include "runtime/chan/channel_internal.h"
#include "runtime/chan/websocket.h"
#include "runtime/base/text.h"
#include "runtime/config/msgq_conf.h"
#include "runtime/report/msgq.h"

namespace vorn {
namespace {

long tls_read_none(Channel*, void*, size_t) {
  set_errno(CHAN_EIO);
  return -1;
}

long tls_write_none(Channel*, const void*, size_t) {
  set_errno(CHAN_EIO);
  return -1;
}

void tls_release_none(Channel* ch) { ch->object = nullptr; }

long queue_read_none(Channel*, void*, size_t) {
  set_errno(CHAN_EPIPE);  // a finished reader with nothing queued
  return -1;
}

long thread_send_none(Channel*, const void*, size_t) {
  set_errno(CHAN_EPIPE);
  return -1;
}

void before_send_none(Channel*) {}
void release_aux_none(ChannelAux*) {}

// Metrics: the process-status segment's masks decide, the message queue
// receives the event.
int metric_enabled_config(int metric) { return metric_enabled(metric) ? 1 : 0; }
void metric_log_msgq(const char* name, const ChanMetricAttr* attrs) {
  MsgQueueAttr list[16];
  int n = 0;
  for (const ChanMetricAttr* a = attrs; a != nullptr && n < 16; a = a->next, ++n) {
    list[n].text = a->text;
    list[n].next = nullptr;
    if (n > 0) list[n - 1].next = &list[n];
  }
  msgq_log(name, n > 0 ? list : nullptr);
}

void lock_closing_none(Channel*) {}

constexpr ChanTlsOps kTlsNone = {.read = tls_read_none, .write = tls_write_none, .release = tls_release_none};
// The channel is the server end of a WebSocket connection.
constexpr ChanWsOps kWsServer = {.rx = ws_rx_masked,
                                 .tx = ws_tx_unmasked,
                                 .close_frame = ws_close_frame,
                                 .close_status = ws_rx_close_status,
                                 .restart = ws_rx_restart,
                                 .pong = ws_pong_frame,
                                 .cut = ws_rx_cut};
// The channel is the client end: masked frames out, unmasked ones in.
constexpr ChanWsOps kWsClient = {.rx = ws_rx_unmasked,
                                 .tx = ws_tx_masked,
                                 .close_frame = ws_close_frame_masked,
                                 .close_status = ws_rx_close_status,
                                 .restart = ws_rx_restart,
                                 .pong = ws_pong_frame,
                                 .cut = ws_rx_cut};
constexpr ChanQueueOps kQueueNone = {.queue_read = queue_read_none,
                                     .thread_send = thread_send_none,
                                     .before_send = before_send_none,
                                     .release_aux = release_aux_none};
constexpr ChanMetricOps kMetricDefault = {.enabled = metric_enabled_config, .log = metric_log_msgq};
constexpr ChanLockOps kLockNone = {.closing = lock_closing_none};

std::atomic<const ChanTlsOps*> g_tls{&kTlsNone};
std::atomic<const ChanWsOps*> g_ws{&kWsServer};
std::atomic<const ChanQueueOps*> g_queue{&kQueueNone};
std::atomic<const ChanMetricOps*> g_metric{&kMetricDefault};
std::atomic<const ChanLockOps*> g_lock{&kLockNone};

template <typename T>
const T* swap_ops(std::atomic<const T*>& slot, const T* ops, const T* fallback) {
  return slot.exchange(ops != nullptr ? ops : fallback);
}

}  // namespace

const ChanTlsOps* chan_set_tls_ops(const ChanTlsOps* ops) { return swap_ops(g_tls, ops, &kTlsNone); }
const ChanWsOps* chan_set_ws_ops(const ChanWsOps* ops) { return swap_ops(g_ws, ops, &kWsServer); }
const ChanWsOps* chan_ws_client_ops() { return &kWsClient; }
const ChanQueueOps* chan_set_queue_ops(const ChanQueueOps* ops) { return swap_ops(g_queue, ops, &kQueueNone); }
const ChanMetricOps* chan_set_metric_ops(const ChanMetricOps* ops) { return swap_ops(g_metric, ops, &kMetricDefault); }
const ChanLockOps* chan_set_lock_ops(const ChanLockOps* ops) { return swap_ops(g_lock, ops, &kLockNone); }

namespace chan_detail {

const ChanTlsOps& tls_ops() { return *g_tls.load(); }
const ChanWsOps& ws_ops() { return *g_ws.load(); }
const ChanQueueOps& queue_ops() { return *g_queue.load(); }
const ChanMetricOps& metric_ops() { return *g_metric.load(); }
const ChanLockOps& lock_ops() { return *g_lock.load(); }

}  // namespace chan_detail
}  // namespace vorn
