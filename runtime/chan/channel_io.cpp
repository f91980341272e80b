// Moving bytes through a channel: one read and one write entry point that pick
// the transport from the flag word (reader queue, TLS, socket, literal, pipe,
// UDP datagram, writer function, file) and apply the transforms (WebSocket
// framing, telnet 0xFF doubling and read filter, text-mode line ends), with
// timing and counting in the channel's statistics record.
//
// Write results count the bytes that went out after the transforms (text mode
// and 0xFF doubling make them more than the caller's), less framing overhead.
// A socket whose write failed for good stays failed: later writes report the
// failure and send nothing.

#include <cstdio>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/base/plat_time.h"
#include "platform/fs/plat_pipe.h"
#include "platform/fs/plat_socket.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/chan/channel_internal.h"
#include "runtime/chan/ws_layout.h"

namespace vorn {
namespace {

constexpr size_t kTelnetChunk = 2048;  // input bytes taken per telnet send
constexpr size_t kTelnetBuffer = 4096;  // room for a chunk with every byte doubled
static_assert(2 * kTelnetChunk <= kTelnetBuffer, "a doubled telnet chunk must fit its buffer");

void telnet_filter_none(Channel*, void*, long*) {}

ChanTelnetFilter g_telnet_filter = telnet_filter_none;
PerfLogHook g_perf_log_hook = nullptr;
uint64_t g_perf_log_last = 0;

// A pipe server without KEEP takes a client for each operation and lets it go
// after; with KEEP its owner connects the client and it stays.
bool pipe_server_auto(const Channel* ch) { return (ch->flags & (CHAN_PIPE_SERVER | CHAN_KEEP)) == CHAN_PIPE_SERVER; }

bool is_std_record(const Channel* ch) { return (ch->flags & (CHAN_STDIN | CHAN_STDOUT | CHAN_STDERR)) != 0; }

void timing_start(Channel* ch) {
  if (ch->perf != nullptr && ch->perf->timing) ch->perf->start = chan_clock_now();
}

// One operation into the read or write statistics.
uint64_t account(Channel* ch, bool write, long result) {
  if (ch->perf == nullptr) return 0;
  uint64_t us = ch->perf->timing ? chan_clock_elapsed_us(ch->perf->start) : 0;
  iostat_add(write ? &ch->perf->write : &ch->perf->read, result, us);
  return us;
}

bool metric_on(const Channel* ch) {
  return ch->perf != nullptr && ch->perf->timing && chan_detail::metric_ops().enabled(CHAN_METRIC_UDP);
}

// Sends "vorn.udp.recv" or "vorn.udp.send" with its six attributes.
void udp_metric(const Channel* ch, bool send, const uint8_t addr[4], uint16_t port, long bytes, uint64_t us) {
  char handle[40], address[40], port_text[32], bytes_text[48], time_text[48], count_text[48];
  std::snprintf(handle, sizeof handle, "handle=%ld", static_cast<long>(ch->perf->handle_number));
  std::snprintf(address, sizeof address, "address=\"%u.%u.%u.%u\"", addr[0], addr[1], addr[2], addr[3]);
  std::snprintf(port_text, sizeof port_text, "port=%ld", static_cast<long>(port));
  std::snprintf(bytes_text, sizeof bytes_text, send ? "sendbytes=%ld" : "recvbytes=%ld", bytes);
  std::snprintf(time_text, sizeof time_text, send ? "sendtime=%llu" : "recvtime=%llu",
                static_cast<unsigned long long>(us));
  std::snprintf(count_text, sizeof count_text, send ? "nsend=%llu" : "nrecv=%llu",
                static_cast<unsigned long long>(send ? ch->perf->write.count : ch->perf->read.count));
  ChanMetricAttr a6{nullptr, count_text};
  ChanMetricAttr a5{&a6, time_text};
  ChanMetricAttr a4{&a5, bytes_text};
  ChanMetricAttr a3{&a4, port_text};
  ChanMetricAttr a2{&a3, address};
  ChanMetricAttr a1{&a2, handle};
  chan_detail::metric_ops().log(send ? "vorn.udp.send" : "vorn.udp.recv", &a1);
}

long udp_receive(Channel* ch, void* buf, size_t size) {
  size_t got = 0;
  uint8_t addr[4];
  uint16_t port = 0;
  timing_start(ch);
  long result = -1;
  if (plat::plat_sock_recvfrom(ch->handle, buf, size, got, addr, port))
    result = static_cast<long>(got);
  else
    set_errno(plat::plat_last_error() == WSAEWOULDBLOCK ? CHAN_EAGAIN : CHAN_EIO);
  uint64_t us = account(ch, false, result);
  if (result >= 0) {
    if (metric_on(ch)) udp_metric(ch, false, addr, port, result, us);
    chan_udp_set_peer(ch, addr, port);
  }
  return result;
}

long udp_send(Channel* ch, const void* data, size_t length) {
  if (ch->object == nullptr) {
    set_errno(CHAN_EIO);
    return -1;
  }
  const auto* peer = static_cast<const uint8_t*>(ch->object);
  uint16_t port = static_cast<uint16_t>(peer[4] << 8 | peer[5]);
  size_t sent = 0;
  long result = -1;
  if (plat::plat_sock_sendto(ch->handle, data, length, peer, port, sent))
    result = static_cast<long>(sent);
  else
    set_errno(CHAN_EIO);
  uint64_t us = account(ch, true, result);
  if (result >= 0 && metric_on(ch)) udp_metric(ch, true, peer, port, result, us);
  return result;
}

// A socket send failure other than "would block" is latched on the record.
long socket_send(Channel* ch, const uint8_t* p, size_t n) {
  size_t sent = 0;
  if (plat::plat_sock_send(ch->handle, p, n, sent)) return static_cast<long>(sent);
  uint32_t err = plat::plat_last_error();
  if (err == WSAEWOULDBLOCK) {
    set_errno(CHAN_EAGAIN);
    return 0;
  }
  ch->flags |= CHAN_WRITE_FAILED;
  ch->socket_error = static_cast<int32_t>(err);
  set_errno(CHAN_EPIPE);
  return -1;
}

long file_send(Channel* ch, const uint8_t* p, size_t n) {
  if (is_std_record(ch) && !ch->handle.valid()) chan_detail::fetch_std_handles();
  size_t put = 0;
  if (plat::plat_write(ch->handle, p, n, put)) return static_cast<long>(put);
  uint32_t err = plat::plat_last_error();
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL)
    set_errno(CHAN_ENOSPC);
  else if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA)
    set_errno(CHAN_EPIPE);
  else
    set_errno(CHAN_EIO);
  // Bytes that went out before the failure still count; the next send fails.
  return put > 0 ? static_cast<long>(put) : -1;
}

long custom_send(Channel* ch, const uint8_t* p, size_t n) {
  if (ch->aux == nullptr || ch->aux->writer == nullptr) {
    set_errno(CHAN_EIO);
    return -1;
  }
  return ch->aux->writer(p, n);
}

// One send of prepared bytes: > 0 bytes sent, 0 nothing sent (the write
// ends), < 0 failure (errno set). The telnet path knows fewer transports
// (no UDP), but never bypasses TLS.
long send_once(Channel* ch, const uint8_t* p, size_t n, bool telnet) {
  timing_start(ch);
  long r;
  const uint32_t f = ch->flags;
  if (f & CHAN_CUSTOM_WRITE) {
    r = custom_send(ch, p, n);
  } else if (telnet && (f & CHAN_THREAD_SEND)) {
    r = chan_detail::queue_ops().thread_send(ch, p, n);
  } else if (!telnet && (f & CHAN_UDP)) {
    return udp_send(ch, p, n);  // accounts itself
  } else if (f & CHAN_TLS) {
    // Telnet bytes on a TLS channel go through TLS too: a plain send would
    // put them on the wire unencrypted.
    r = chan_detail::tls_ops().write(ch, p, n);
  } else if (f & CHAN_SOCKET) {
    if (telnet && ch->aux != nullptr && ch->aux->thread_id != 0) chan_detail::queue_ops().before_send(ch);
    r = socket_send(ch, p, n);
  } else {
    r = file_send(ch, p, n);
  }
  account(ch, true, r);
  return r;
}

// Sends all of [p, p + n) with repeated sends; sent receives the total and
// the result tells whether the last send went out (> 0).
bool send_all(Channel* ch, const uint8_t* p, size_t n, bool telnet, size_t& sent) {
  sent = 0;
  while (sent < n) {
    long r = send_once(ch, p + sent, n - sent, telnet);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// Frames data on a WEBSOCKET channel. frame/frame_length receive what to send
// and overhead the header bytes; false when the framer fails.
bool ws_frame(const uint8_t* data, size_t length, const uint8_t*& frame, size_t& frame_length, size_t& overhead) {
  const void* out = nullptr;
  long out_len = 0;
  if (chan_detail::ws_ops().tx(data, static_cast<long>(length), &out, &out_len) != 1 || out == nullptr ||
      out_len < static_cast<long>(length)) {
    set_errno(CHAN_EIO);
    return false;
  }
  frame = static_cast<const uint8_t*>(out);
  frame_length = static_cast<size_t>(out_len);
  overhead = frame_length - length;
  return true;
}

long payload_of(size_t sent, size_t overhead) { return static_cast<long>(sent > overhead ? sent - overhead : 0); }

long write_telnet(Channel* ch, const uint8_t* data, size_t length) {
  chan_detail::aux_get(ch);  // made when missing; a failure leaves the socket path
  uint8_t buf[kTelnetBuffer];
  long result = 0;
  size_t pos = 0;
  while (pos < length) {
    size_t chunk = length - pos < kTelnetChunk ? length - pos : kTelnetChunk;
    size_t n = 0;
    if (ch->flags & CHAN_RAW_WRITE) {
      std::memcpy(buf, data + pos, chunk);
      n = chunk;
    } else {
      for (size_t i = 0; i < chunk; ++i) {
        buf[n++] = data[pos + i];
        if (data[pos + i] == 0xFF) buf[n++] = 0xFF;
      }
    }
    pos += chunk;
    const uint8_t* out = buf;
    size_t out_len = n;
    size_t overhead = 0;
    if ((ch->flags & CHAN_WEBSOCKET) && !ws_frame(buf, n, out, out_len, overhead)) return result;
    size_t sent = 0;
    bool all = send_all(ch, out, out_len, true, sent);
    result += payload_of(sent, overhead);
    if (!all) break;
  }
  return result;
}

long write_plain(Channel* ch, const uint8_t* data, size_t length) {
  const uint8_t* out = data;
  size_t out_len = length;
  size_t overhead = 0;
  if ((ch->flags & CHAN_WEBSOCKET) && !ws_frame(data, length, out, out_len, overhead)) return 0;
  size_t sent = 0;
  send_all(ch, out, out_len, false, sent);
  return payload_of(sent, overhead);
}

// Removes every CR that is directly followed by LF; returns the new length.
long text_read_convert(uint8_t* p, long n) {
  long out = 0;
  for (long i = 0; i < n; ++i) {
    if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
    p[out++] = p[i];
  }
  return out;
}

// One read from the transport: bytes, 0 at the end, -1 with errno.
long read_once(Channel* ch, void* buf, size_t size) {
  const uint32_t f = ch->flags;
  if (f & CHAN_QUEUE_READ) return chan_detail::queue_ops().queue_read(ch, buf, size);
  if (f & CHAN_TLS) return chan_detail::tls_ops().read(ch, buf, size);
  if (f & CHAN_SOCKET) {
    size_t got = 0;
    if (!plat::plat_sock_recv(ch->handle, buf, size, got)) {
      set_errno(plat::plat_last_error() == WSAEWOULDBLOCK ? CHAN_EAGAIN : CHAN_EIO);
      return -1;
    }
    if (got == 0 && (f & CHAN_STDIN)) {
      set_errno(CHAN_EPIPE);  // the peer of a program started on a socket went away
      return -1;
    }
    return static_cast<long>(got);
  }
  auto* p = static_cast<uint8_t*>(buf);
  size_t pre = 0;
  if ((f & (CHAN_PIPE_SERVER | CHAN_OVERLAPPED)) && ch->aux != nullptr && ch->aux->peeked_count > 0) {
    if (size < 1) return 0;
    p[0] = ch->aux->peeked_byte;
    ch->aux->peeked_count = 0;
    ch->aux->peek_pending = 0;
    pre = 1;
    if (size == 1) return 1;
  }
  if (is_std_record(ch) && !ch->handle.valid()) chan_detail::fetch_std_handles();
  size_t got = 0;
  if (!plat::plat_read(ch->handle, p + pre, size - pre, got)) {
    if (pre > 0) return static_cast<long>(pre);
    set_errno(plat::plat_last_error() == ERROR_NOT_READY ? CHAN_EACCES : CHAN_EIO);
    return -1;
  }
  return static_cast<long>(got + pre);
}

// Writes a frame the framer built as it stands (WEBSOCKET cleared and
// RAW_WRITE set for that one write).
void ws_write_frame(Channel* ch, const void* frame, long frame_length) {
  ch->flags &= ~CHAN_WEBSOCKET;
  ch->flags |= CHAN_RAW_WRITE;
  chan_write(ch, frame, static_cast<size_t>(frame_length));
  ch->flags &= ~CHAN_RAW_WRITE;
  ch->flags |= CHAN_WEBSOCKET;
}

// Sends a close frame with status, at most once per connection.
void ws_close_with(Channel* ch, int status) {
  ChannelAux* aux = chan_detail::aux_get(ch);
  if (aux != nullptr) aux->ws_close_due = 0;
  if (aux != nullptr && aux->ws_close_sent) return;
  const void* frame = nullptr;
  long frame_length = 0;
  if (chan_detail::ws_ops().close_frame(status, &frame, &frame_length) != 1 || frame == nullptr) return;
  if (aux != nullptr) aux->ws_close_sent = 1;
  ws_write_frame(ch, frame, frame_length);
}

// ChannelAux::ws_cut.
constexpr uint8_t kWsCutBetween = 1;  // between messages
constexpr uint8_t kWsCutInside = 2;   // inside a frame or a fragmented message

// The end of data on an ended connection: the close answer still owed goes
// out now, after the data that came before the end was handed on (and what
// the application wrote in answer to it). A connection cut inside a message
// fails instead (-1, errno 5).
long ws_end_of_data(Channel* ch) {
  chan_detail::ws_send_due_close(ch);
  if (ch->aux != nullptr && ch->aux->ws_cut == kWsCutInside) {
    set_errno(CHAN_EIO);
    return -1;
  }
  return 0;
}

// The transport of a WEBSOCKET channel ended (a read gave 0) while the
// connection had not: no close frame came. The framer tells whether the
// stream was cut inside a frame or a fragmented message, and starts over; the
// connection has ended (ws_end_unexpected). Returns what the read gives.
long ws_transport_ended(Channel* ch) {
  const ChanWsOps& ops = chan_detail::ws_ops();
  bool inside = false;
  if (ops.cut != nullptr) {
    inside = ops.cut() != 0;
  } else {
    ops.restart();
  }
  ChannelAux* aux = chan_detail::aux_get(ch);
  if (aux == nullptr) {
    if (!inside) return 0;
    set_errno(CHAN_EIO);
    return -1;
  }
  aux->ws_ended = 1;
  aux->ws_cut = inside ? kWsCutInside : kWsCutBetween;
  return ws_end_of_data(ch);
}

// Answers the ping the receive step took, unless the connection is closing.
void ws_answer_ping(Channel* ch) {
  const ChanWsOps& ops = chan_detail::ws_ops();
  const void* frame = nullptr;
  long frame_length = 0;
  if (ops.pong == nullptr || ops.pong(&frame, &frame_length) != 1 || frame == nullptr) return;
  if (ch->aux != nullptr && ch->aux->ws_close_sent) return;
  ws_write_frame(ch, frame, frame_length);
}

// Whether the WebSocket connection of the channel has ended.
bool ws_ended(const Channel* ch) { return (ch->flags & CHAN_WEBSOCKET) && ch->aux != nullptr && ch->aux->ws_ended; }

// The WebSocket receive step: the payload length to hand on, 0 for the
// connection's end, or -2 when the bytes held no payload (read again). A
// ping is answered with a pong. A connection that ends on a close frame or
// a refused frame is answered with a close frame of its own status (a close
// frame's status is echoed, as the protocol's closing handshake asks),
// unless one went out already. The data that came before its end is handed
// on first, and the answer waits for the next read (which gives 0), or for
// the channel's close: the application may still answer that data, and no
// data frame may follow our close frame.
long ws_receive(Channel* ch, void* buf, long n) {
  long payload = 0;
  const int st = chan_detail::ws_ops().rx(buf, n, &payload);
  const int errno_before = get_errno();
  ws_answer_ping(ch);
  if (st != 1 && st != 3) {
    const int status = chan_detail::ws_ops().close_status(st);
    ChannelAux* aux = chan_detail::aux_get(ch);
    if (aux != nullptr) aux->ws_ended = 1;
    if (status != 0 && payload > 0 && aux != nullptr)
      aux->ws_close_due = static_cast<uint16_t>(status);
    else if (status != 0)
      ws_close_with(ch, status);
  }
  set_errno(errno_before);
  if (payload > 0) return payload;
  // An empty data frame, or only control frames: read on.
  return st == 1 || st == 3 ? -2 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// The opening of every read: marks the channel read, starts its timing, clears
// both error numbers and checks that the channel may be read. False (errno
// set) when it may not.
bool read_begin(Channel* ch) {
  if (ch == nullptr) {
    set_errno(CHAN_EBADF);
    return false;
  }
  ch->flags |= CHAN_WAS_READ;
  timing_start(ch);
  set_errno(0);
  plat::plat_set_last_error(0);
  if (!chan_own_handle(ch)) return false;
  if (!(ch->flags & CHAN_READABLE)) {
    set_errno(CHAN_EBADF);
    return false;
  }
  return true;
}

}  // namespace

long chan_read(Channel* ch, void* buf, size_t size) {
  if (!read_begin(ch)) return -1;
  if (pipe_server_auto(ch) && !plat::plat_pipe_connect(ch->handle)) {
    set_errno(CHAN_EACCES);
    return -1;
  }
  if (ch->flags & CHAN_UDP) return udp_receive(ch, buf, size);
  if (ch->flags & CHAN_LITERAL) {
    ChannelAux* aux = ch->aux;
    if (aux == nullptr) return 0;
    size_t left = aux->literal_length - aux->literal_position;
    size_t n = size < left ? size : left;
    if (n > 0) std::memcpy(buf, aux->literal_text + aux->literal_position, n);
    aux->literal_position += n;
    return static_cast<long>(n);
  }
  if (ws_ended(ch)) return ws_end_of_data(ch);
  long r;
  for (;;) {
    r = read_once(ch, buf, size);
    if (r <= 0) {
      // A failed or finished read ends here: it is not counted and the read
      // hook does not see it. A server without KEEP still lets its client go:
      // a client that left would otherwise stay connected, and every later
      // read of this server would fail on it.
      if (pipe_server_auto(ch)) plat::plat_pipe_disconnect(ch->handle);
      if (r == 0 && (ch->flags & CHAN_WEBSOCKET)) return ws_transport_ended(ch);
      return r;
    }
    if (ch->flags & CHAN_WEBSOCKET) {
      r = ws_receive(ch, buf, r);
      if (r == -2) continue;
      if (r == 0) break;
    }
    if (ch->flags & CHAN_TELNET) {
      g_telnet_filter(ch, buf, &r);
      if (r == 0) continue;
    }
    break;
  }
  if (pipe_server_auto(ch)) plat::plat_pipe_disconnect(ch->handle);
  if (r >= 2 && (ch->flags & CHAN_TEXT)) r = text_read_convert(static_cast<uint8_t*>(buf), r);
  account(ch, false, r);
  if (ch->read_hook != nullptr) ch->read_hook(buf, r);
  return r;
}

long chan_write(Channel* ch, const void* data, size_t length) {
  if (ch == nullptr) {
    set_errno(CHAN_EBADF);
    return -1;
  }
  ch->flags |= CHAN_WAS_WRITTEN;
  if (ch->flags & CHAN_WRITE_FAILED) {
    set_errno(CHAN_EPIPE);
    return -1;
  }
  if (!chan_own_handle(ch)) return -1;
  if (!(ch->flags & (CHAN_WRITABLE | CHAN_APPEND))) {
    set_errno(CHAN_EBADF);
    return -1;
  }
  if ((ch->flags & CHAN_WEBSOCKET) && ch->aux != nullptr && ch->aux->ws_close_sent) {
    set_errno(CHAN_EPIPE);  // no data frame after our close frame
    return -1;
  }
  if (pipe_server_auto(ch)) plat::plat_pipe_connect(ch->handle);
  if (ch->write_hook != nullptr) ch->write_hook(data, length);
  if (ch->flags & CHAN_APPEND) {
    uint64_t pos;
    plat::plat_seek(ch->handle, 0, 2, pos);
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t* text = nullptr;
  if ((ch->flags & CHAN_TEXT) && length > 0) {
    text = static_cast<uint8_t*>(heap_alloc(2 * length));
    if (text == nullptr) {
      set_errno(CHAN_ENOMEM);
      return -1;
    }
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
      if (p[i] == '\n') text[n++] = '\r';
      text[n++] = p[i];
    }
    p = text;
    length = n;
  }
  long result = (ch->flags & CHAN_TELNET) ? write_telnet(ch, p, length) : write_plain(ch, p, length);
  if (pipe_server_auto(ch)) plat::plat_pipe_disconnect(ch->handle);
  heap_free(text);
  return result;
}

int64_t chan_seek(Channel* ch, uint32_t low, uint32_t high, int whence) {
  if (ch == nullptr) {
    set_errno(CHAN_EBADF);
    return -1;
  }
  auto distance = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
  uint64_t pos = 0;
  if (!plat::plat_seek(ch->handle, distance, whence, pos)) {
    set_errno(CHAN_EIO);
    return -1;
  }
  return static_cast<int64_t>(pos);
}

namespace {

// A channel on a disk file with nothing between the caller and the file (no
// standard record, transport of another kind, text mode, framing, telnet
// doubling, literal, writer function or appending): a transfer at an offset
// goes straight to the file in one positional call.
constexpr uint32_t kNotDirect = CHAN_NOT_PLAIN_FILE | CHAN_TELNET | CHAN_QUEUE_READ | CHAN_CUSTOM_WRITE |
                                CHAN_THREAD_SEND | CHAN_ANON | CHAN_APPEND | CHAN_TEXT | CHAN_LITERAL |
                                CHAN_WEBSOCKET;
bool direct_file(const Channel* ch) {
  return ch != nullptr && (ch->flags & kNotDirect) == 0 && ch->handle.kind == plat::PlatKind::kFile;
}

// The result of a direct positional read that read got bytes (ok false: it
// failed): -1 with errno set, else the bytes, counted when there were any.
long read_at_result(Channel* ch, bool ok, size_t got) {
  if (!ok) {
    set_errno(plat::plat_last_error() == ERROR_NOT_READY ? CHAN_EACCES : CHAN_EIO);
    return -1;
  }
  const long r = static_cast<long>(got);
  if (r != 0) account(ch, false, r);
  return r;
}

}  // namespace

long chan_pread(Channel* ch, uint64_t offset, void* buf, size_t size) {
  if (!direct_file(ch)) {
    if (chan_seek64(ch, static_cast<int64_t>(offset), 0) < 0) return -1;
    return chan_read(ch, buf, size);
  }
  if (!read_begin(ch)) return -1;
  size_t got = 0;
  // As with chan_read, a finished read (nothing left) is neither counted nor hooked.
  const bool ok = plat::plat_read_at(ch->handle, offset, buf, size, got);
  const long r = read_at_result(ch, ok, got);
  if (r > 0 && ch->read_hook != nullptr) ch->read_hook(buf, r);
  return r;
}

long chan_preadv(Channel* ch, uint64_t offset, const struct iovec* iov, int n) {
  if (!direct_file(ch) || ch->read_hook != nullptr) {
    long total = 0;
    for (int i = 0; i < n; ++i) {
      const long r = chan_pread(ch, offset + static_cast<uint64_t>(total), iov[i].iov_base, iov[i].iov_len);
      if (r < 0) return total > 0 ? total : -1;
      total += r;
      if (r != static_cast<long>(iov[i].iov_len)) break;
    }
    return total;
  }
  if (!read_begin(ch)) return -1;
  size_t got = 0;
  const bool ok = plat::plat_read_at_vec(ch->handle, offset, iov, n, got);
  return read_at_result(ch, ok, got);
}

long chan_pwrite(Channel* ch, uint64_t offset, const void* data, size_t length) {
  if (!direct_file(ch)) {
    if (chan_seek64(ch, static_cast<int64_t>(offset), 0) < 0) return -1;
    return chan_write(ch, data, length);
  }
  ch->flags |= CHAN_WAS_WRITTEN;
  if (!chan_own_handle(ch)) return -1;
  if (!(ch->flags & CHAN_WRITABLE)) {
    set_errno(CHAN_EBADF);
    return -1;
  }
  if (ch->write_hook != nullptr) ch->write_hook(data, length);
  timing_start(ch);
  size_t put = 0;
  long r = static_cast<long>(length);
  if (!plat::plat_write_at(ch->handle, offset, data, length, put)) {
    const uint32_t err = plat::plat_last_error();
    set_errno(err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? CHAN_ENOSPC : CHAN_EIO);
    // Bytes that went out before the failure still count.
    r = put > 0 ? static_cast<long>(put) : -1;
  }
  account(ch, true, r);
  return r;
}

int chan_truncate(Channel* ch, uint64_t offset) {
  if (chan_seek64(ch, static_cast<int64_t>(offset), 0) < 0) return 0;
  if (!plat::plat_set_end(ch->handle)) {
    set_errno(CHAN_EIO);
    return 0;
  }
  return 1;
}

int chan_allocate(Channel* ch, uint64_t offset, uint64_t length) {
  if (!direct_file(ch) || !chan_own_handle(ch) || !(ch->flags & CHAN_WRITABLE)) return -1;
  ch->flags |= CHAN_WAS_WRITTEN;
  if (plat::plat_file_allocate(ch->handle, offset, length)) return 1;
  const uint32_t err = plat::plat_last_error();
  if (err == ERROR_NOT_SUPPORTED) return -1;
  set_errno(err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? CHAN_ENOSPC : CHAN_EIO);
  return 0;
}

uint32_t chan_set_flags(Channel* ch, uint32_t oflags) {
  if (ch == nullptr) return 0;
  uint32_t previous = ch->flags & 0x60008;
  ch->flags &= ~(CHAN_APPEND | CHAN_NONBLOCKING);
  const bool nonblocking = (oflags & CHAN_O_NONBLOCK) != 0;
  if (oflags & CHAN_O_APPEND) ch->flags |= CHAN_APPEND;
  if (nonblocking) ch->flags |= CHAN_NONBLOCKING;
  if (ch->flags & CHAN_SOCKET) {
    plat::plat_sock_set_nonblocking(ch->handle, nonblocking);
  } else if (nonblocking && (ch->flags & CHAN_PIPE_SERVER)) {
    ch->handle.nowait = true;
  } else if (nonblocking && (ch->flags & CHAN_PIPE_CLIENT)) {
    plat::plat_sock_set_nonblocking(ch->handle, true);
  }
  return previous;
}

long chan_write_when_ready(Channel* ch, const void* data, size_t length) {
  if (ch == nullptr || !plat::plat_sock_wait_writable(ch->handle)) return 0;
  return chan_write(ch, data, length);
}

int chan_read_filter(Channel* ch, void* buf, long* length) {
  if (ch->flags & CHAN_WEBSOCKET) {
    long r = ws_ended(ch) ? ws_end_of_data(ch) : ws_receive(ch, buf, *length);
    *length = r < 0 ? 0 : r;
  }
  if ((ch->flags & CHAN_TELNET) && *length > 0) g_telnet_filter(ch, buf, length);
  return *length == 0 ? 1 : 0;
}

void ws_send_close(Channel* ch) {
  if (ch == nullptr || !(ch->flags & CHAN_WEBSOCKET)) return;
  ws_close_with(ch, kWsCloseNormal);
}

int ws_end_unexpected(const Channel* ch) {
  return ch != nullptr && (ch->flags & CHAN_WEBSOCKET) && ch->aux != nullptr && ch->aux->ws_cut != 0 ? 1 : 0;
}

namespace chan_detail {

void ws_send_due_close(Channel* ch) {
  if (ch != nullptr && (ch->flags & CHAN_WEBSOCKET) && ch->aux != nullptr && ch->aux->ws_close_due != 0)
    ws_close_with(ch, ch->aux->ws_close_due);
}

}  // namespace chan_detail

long stdin_read(void* buf, size_t size) { return chan_read(chan_stdin(), buf, size); }
long stdout_write(const void* data, size_t length) { return chan_write(chan_stdout(), data, length); }

void chan_set_telnet_filter(ChanTelnetFilter filter) {
  g_telnet_filter = filter != nullptr ? filter : telnet_filter_none;
}

// ---------------------------------------------------------------------------
// Statistics.

PerfLogHook set_perf_log_hook(PerfLogHook hook) {
  g_perf_log_hook = hook;
  return hook;
}

void perf_log_tick(uint64_t interval, uint64_t now) {
  if (interval == 0 || now - g_perf_log_last <= interval) return;
  if (g_perf_log_hook != nullptr) g_perf_log_hook();
  g_perf_log_last = now;
}

void chan_perf_pop(Channel* ch) {
  if (ch == nullptr || ch->perf == nullptr) return;
  ChannelPerf* p = ch->perf;
  ChannelPerf* parent = p->parent;
  if (parent != nullptr) {
    iostat_merge(&parent->read, &p->read);
    iostat_merge(&parent->write, &p->write);
    parent->copied[0] = p->copied[0];
    parent->copied[1] = p->copied[1];
  }
  if (p->name != nullptr && p->name != ch->name) heap_free(p->name);
  heap_free(p->name2);
  heap_free(p);
  ch->perf = parent;
}

ChannelPerf* chan_perf_push(Channel* ch) {
  if (ch == nullptr) return nullptr;
  auto* p = static_cast<ChannelPerf*>(heap_alloc(sizeof(ChannelPerf)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->parent = ch->perf;
  ch->perf = p;
  return p;
}

void iostat_add(IoStats* s, int64_t bytes, uint64_t time_us) {
  if (bytes > 0) s->bytes += static_cast<uint64_t>(bytes);
  s->time_us += time_us;
  s->count += 1;
}

void iostat_merge(IoStats* dest, const IoStats* src) {
  dest->bytes += src->bytes;
  dest->time_us += src->time_us;
  dest->count += src->count;
}

uint64_t chan_clock_now() { return plat::plat_perf_counter(); }

uint64_t chan_clock_elapsed_us(uint64_t start) { return chan_clock_now() - start; }

}  // namespace vorn
