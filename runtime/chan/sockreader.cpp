// Thread-fed socket channels (see sockreader.h).
//
// One ReaderLink holds what the reading channel, the writing channel and the
// reader thread share: the queue mutex, the data, send-request, send-done and
// stop events, and the thread. Both channels' aux blocks point to it
// (thread_handle); whichever channel is released first stops and joins the
// thread, the last one frees the link, so the thread never outlives an aux
// block it writes to. The thread works on its own duplicates of the sockets,
// so closing a channel's handle never hands it a reused descriptor.
//
// Windows keeps a receive outstanding and lets TerminateThread kill the
// thread anywhere. Here the thread waits for the socket to become readable,
// for a send request or for its stop event, and is stopped only at that wait
// (or while a send waits for room), so it never dies holding the queue mutex.
// While a send waits for room the thread goes on receiving, so two peers that
// both send much never block each other.
//
// Thread states: RUNNING (running 1) -> ENDED [the peer closed, a socket call
// failed, a close request, or chan_reader_kill]; on ENDED the thread sets
// running to 0, releases a waiting writer and sets the data event.
#include "runtime/chan/sockreader.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel_internal.h"
#include "runtime/report/crashframe.h"
#include "runtime/signal/events.h"

namespace vorn {
namespace {

// The reader thread's frame title and program name in the event log.
constexpr const char* kReaderTitle = "VORN_RT 07.12.03.14250";
constexpr const char* kReaderProgram = "VORN";
// At most this much is received per call; a used chunk smaller than this is
// kept as the spare.
constexpr size_t kReceiveSize = 1024;
// How long a close request waits for the peer to close.
constexpr uint32_t kCloseWaitMs = 2000;

// A queued block of received bytes. next is the newer chunk, prev the older.
struct QueueChunk {
  QueueChunk* next;
  QueueChunk* prev;
  uint32_t size;      // the data length the chunk was last filled with
  uint32_t length;    // bytes of data (0: the end of the stream)
  uint32_t position;  // bytes already taken by readers
  uint8_t* data;      // the bytes that follow the header
};

struct ReaderLink {
  std::atomic<int> refs{1};
  std::mutex queue_mu;
  plat::PlatObjectHandle data_event = nullptr;    // manual reset
  plat::PlatObjectHandle stop_event = nullptr;    // manual reset
  plat::PlatObjectHandle send_request = nullptr;  // auto reset
  plat::PlatObjectHandle send_done = nullptr;     // auto reset
  std::mutex send_mu;                             // one send in flight
  std::mutex thread_mu;                           // joining
  std::thread thread;
  bool has_thread = false;
  std::atomic<bool> ended{false};
  plat::PlatHandle rsock;  // the thread's own duplicates
  plat::PlatHandle wsock;
  long send_result = -1;  // written by the thread for the request it serves
  ChannelAux* reading = nullptr;
  ChannelAux* writing = nullptr;
};

ReaderLink* link_of(const ChannelAux* aux) {
  return aux != nullptr ? static_cast<ReaderLink*>(aux->thread_handle) : nullptr;
}

ReaderLink* link_of(const Channel* ch) { return ch != nullptr ? link_of(ch->aux) : nullptr; }

uint8_t running_of(ChannelAux* aux) { return std::atomic_ref<uint8_t>(aux->running).load(); }
void set_running(ChannelAux* aux, uint8_t v) { std::atomic_ref<uint8_t>(aux->running).store(v); }

void free_chunks(ChannelAux* aux) {
  auto* c = static_cast<QueueChunk*>(aux->queue_head);
  while (c != nullptr) {
    QueueChunk* next = c->next;
    heap_free2(c);
    c = next;
  }
  aux->queue_head = aux->queue_tail = nullptr;
  heap_free2(aux->spare_chunk);
  aux->spare_chunk = nullptr;
  aux->spare_size = 0;
}

void close_event(plat::PlatObjectHandle& h) {
  if (h != nullptr) plat::plat_close_handle(h);
  h = nullptr;
}

void link_free(ReaderLink* link) {
  close_event(link->data_event);
  close_event(link->stop_event);
  close_event(link->send_request);
  close_event(link->send_done);
  delete link;
}

// Stops the thread (when there is one) and waits for it to end.
void stop_and_join(ReaderLink* link) {
  std::lock_guard<std::mutex> g(link->thread_mu);
  if (!link->thread.joinable()) return;
  plat::plat_event_set(link->stop_event);
  link->thread.join();
}

void unref(ReaderLink* link) {
  if (link->refs.fetch_sub(1) == 1) link_free(link);
}

// A link with its events; null when something cannot be made.
ReaderLink* link_new(bool with_thread) {
  auto* link = new (std::nothrow) ReaderLink;
  if (link == nullptr) return nullptr;
  link->data_event = plat::plat_event_create(nullptr, true, false, false);
  bool ok = link->data_event != nullptr;
  if (with_thread) {
    link->stop_event = plat::plat_event_create(nullptr, true, false, false);
    link->send_request = plat::plat_event_create(nullptr, false, false, false);
    link->send_done = plat::plat_event_create(nullptr, false, false, false);
    ok = ok && link->stop_event != nullptr && link->send_request != nullptr && link->send_done != nullptr;
  }
  if (!ok) {
    link_free(link);
    return nullptr;
  }
  return link;
}

void attach_reading(ReaderLink* link, ChannelAux* aux) {
  aux->thread_handle = link;
  aux->data_event = link->data_event;
  aux->queue_mutex = &link->queue_mu;
  link->reading = aux;
  set_running(aux, 1);
}

// --- The queue ------------------------------------------------------------

// Appends under the queue mutex (held by the caller).
void append_locked(ReaderLink* link, ChannelAux* aux, const void* data, size_t length) {
  if (length > UINT32_MAX) return;
  QueueChunk* c = nullptr;
  auto* spare = static_cast<QueueChunk*>(aux->spare_chunk);
  if (spare != nullptr && aux->spare_size >= length) {
    c = spare;
    aux->spare_chunk = nullptr;
    aux->spare_size = 0;
  } else {
    void* mem = heap_alloc2(sizeof(QueueChunk) + length);
    if (mem == nullptr) return;
    std::memset(mem, 0, sizeof(QueueChunk) + length);
    c = static_cast<QueueChunk*>(mem);
    c->data = reinterpret_cast<uint8_t*>(c + 1);
  }
  if (length > 0) std::memcpy(c->data, data, length);
  c->size = c->length = static_cast<uint32_t>(length);
  c->position = 0;
  c->next = nullptr;
  c->prev = static_cast<QueueChunk*>(aux->queue_tail);
  if (c->prev != nullptr)
    c->prev->next = c;
  else
    aux->queue_head = c;
  aux->queue_tail = c;
  plat::plat_event_set(link->data_event);
}

// Takes bytes from the oldest chunk under the queue mutex (held by caller).
size_t take_locked(ReaderLink* link, ChannelAux* aux, void* buf, size_t size) {
  auto* c = static_cast<QueueChunk*>(aux->queue_head);
  if (c == nullptr) return 0;
  size_t n = c->length - c->position;
  if (n > size) n = size;
  if (n > 0) std::memcpy(buf, c->data + c->position, n);
  c->position += static_cast<uint32_t>(n);
  if (c->position >= c->length) {
    aux->queue_head = c->next;
    if (c->next != nullptr)
      c->next->prev = nullptr;
    else
      aux->queue_tail = nullptr;
    if (aux->queue_head == nullptr && running_of(aux) != 0) plat::plat_event_reset(link->data_event);
    if (aux->spare_chunk == nullptr && c->size < kReceiveSize) {
      aux->spare_chunk = c;
      aux->spare_size = c->size;
    } else {
      heap_free2(c);
    }
  }
  return n;
}

// --- Sending ----------------------------------------------------------------

// Called while a send waits for room and the socket has something to read:
// false once the receiving side has ended.
using ReceiveHook = bool (*)(ReaderLink* link);

// Sends all of [p, p + n) on sock, waiting for room; stop ends the wait. The
// hook, when given, is called whenever the reading socket has data.
bool send_until(const plat::PlatHandle& sock, const uint8_t* p, size_t n, size_t& sent, plat::PlatObjectHandle stop,
                ReaderLink* link, ReceiveHook hook) {
  sent = 0;
  plat::PlatObjectHandle room = plat::plat_descriptor_handle(sock.fd, plat::PLAT_WAIT_WRITE);
  plat::PlatObjectHandle input =
      hook != nullptr ? plat::plat_descriptor_handle(link->rsock.fd, plat::PLAT_WAIT_READ) : nullptr;
  bool ok = room != nullptr;
  bool receiving = input != nullptr;
  while (ok && sent < n) {
    size_t put = 0;
    if (plat::plat_sock_send_nowait(sock, p + sent, n - sent, put)) {
      sent += put;
      continue;
    }
    if (plat::plat_last_error() != WSAEWOULDBLOCK) {
      ok = false;
      break;
    }
    plat::PlatObjectHandle set[3] = {room, stop, input};
    uint32_t count = stop != nullptr ? (receiving ? 3 : 2) : 1;
    uint32_t w = plat::plat_wait_multiple(count, set, false, INFINITE);
    if (w == WAIT_OBJECT_0) continue;
    if (w == WAIT_OBJECT_0 + 2) {
      receiving = hook(link);
      continue;
    }
    ok = false;  // stopped, or the wait failed
  }
  if (input != nullptr) plat::plat_close_handle(input);
  if (room != nullptr) plat::plat_close_handle(room);
  return ok;
}

// --- The reader thread --------------------------------------------------

// One receive into the queue. False when the receiving side has ended (the
// peer closed: the end mark is queued; or the receive failed).
bool receive_once(ReaderLink* link) {
  uint8_t buf[kReceiveSize];
  size_t got = 0;
  if (!plat::plat_sock_recv_nowait(link->rsock, buf, sizeof buf, got)) return plat::plat_last_error() == WSAEWOULDBLOCK;
  std::lock_guard<std::mutex> g(link->queue_mu);
  if (got == 0) {
    // The thread is about to end: readers that see the end mark see it
    // ended, so they report the end instead of taking the mark as data.
    set_running(link->reading, 0);
  }
  append_locked(link, link->reading, buf, got);
  return got > 0;
}

// A close request: shut the socket down for sending, then give the peer up to
// kCloseWaitMs to close, queueing what it still sends.
void close_gracefully(ReaderLink* link) {
  plat::plat_sock_shutdown_send(link->wsock);
  plat::PlatObjectHandle input = plat::plat_descriptor_handle(link->rsock.fd, plat::PLAT_WAIT_READ);
  if (input == nullptr) return;
  uint64_t start = chan_clock_now();
  for (;;) {
    uint64_t spent_ms = chan_clock_elapsed_us(start) / 1000;
    if (spent_ms >= kCloseWaitMs) break;
    plat::PlatObjectHandle set[2] = {input, link->stop_event};
    uint32_t w = plat::plat_wait_multiple(2, set, false, static_cast<uint32_t>(kCloseWaitMs - spent_ms));
    if (w != WAIT_OBJECT_0 || !receive_once(link)) break;
  }
  plat::plat_close_handle(input);
}

void serve_send(ReaderLink* link) {
  ChannelAux* w = link->writing;
  size_t sent = 0;
  bool ok = send_until(link->wsock, static_cast<const uint8_t*>(w->send_buffer), w->send_length, sent, link->stop_event,
                       link, receive_once);
  w->send_length = static_cast<uint32_t>(sent);
  link->send_result = sent > 0 ? static_cast<long>(sent) : -1;
  if (!ok) link->ended.store(true);  // a failed send ends the thread
}

void reader_main(ReaderLink* link) {
  CrashFrame frame{};
  crash_frame_enter(&frame, kReaderTitle, kReaderProgram, nullptr, 0);
  plat::PlatObjectHandle input = plat::plat_descriptor_handle(link->rsock.fd, plat::PLAT_WAIT_READ);
  bool close_request = false;
  while (input != nullptr && !link->ended.load()) {
    plat::PlatObjectHandle set[3] = {input, link->send_request, link->stop_event};
    uint32_t w = plat::plat_wait_multiple(3, set, false, INFINITE);
    if (w == WAIT_OBJECT_0) {
      if (!receive_once(link)) break;
    } else if (w == WAIT_OBJECT_0 + 1) {
      if (link->writing->send_buffer == nullptr) {
        close_request = true;
        break;
      }
      serve_send(link);
      plat::plat_event_set(link->send_done);
    } else {
      break;  // stopped, or the wait failed: the thread ends
    }
  }
  if (input != nullptr) plat::plat_close_handle(input);
  if (close_request) close_gracefully(link);
  {
    std::lock_guard<std::mutex> g(link->queue_mu);
    set_running(link->reading, 0);
  }
  link->ended.store(true);
  plat::plat_handle_close(link->rsock);
  plat::plat_handle_close(link->wsock);
  plat::plat_event_set(link->send_done);   // a waiting writer is released
  plat::plat_event_set(link->data_event);  // readers wake up and see the end
  event_raise(kSignalReaderEnd);
  crash_frame_pop(&frame);
}

// --- The channel layer's operations ------------------------------------

long queue_read(Channel* ch, void* buf, size_t size) {
  ReaderLink* link = link_of(ch);
  if (link == nullptr) {
    set_errno(CHAN_EPIPE);
    return -1;
  }
  plat::PlatObjectHandle ev = link->data_event;
  uint32_t w = wait_interruptible(&ev, 1, INFINITE);
  if (w == kWaitInterrupted) {
    set_errno(CHAN_EINTR);
    return -1;
  }
  if (w != WAIT_OBJECT_0) {
    set_errno(CHAN_EIO);
    return -1;
  }
  ChannelAux* aux = ch->aux;
  std::lock_guard<std::mutex> g(link->queue_mu);
  auto* head = static_cast<QueueChunk*>(aux->queue_head);
  if (running_of(aux) == 0 && (head == nullptr || head->length == 0)) {
    set_errno(CHAN_EPIPE);
    return -1;
  }
  return static_cast<long>(take_locked(link, aux, buf, size));
}

long thread_send_op(Channel* ch, const void* data, size_t length) { return chan_thread_send(ch, data, length); }

void before_send_none(Channel*) {}

void release_aux(ChannelAux* aux) {
  ReaderLink* link = link_of(aux);
  if (link == nullptr) return;
  stop_and_join(link);
  {
    std::lock_guard<std::mutex> g(link->queue_mu);
    free_chunks(aux);
    if (link->reading == aux) link->reading = nullptr;
    if (link->writing == aux) link->writing = nullptr;
  }
  aux->thread_handle = nullptr;
  aux->data_event = aux->queue_mutex = aux->send_request_event = aux->send_done_event = nullptr;
  unref(link);
}

constexpr ChanQueueOps kReaderOps = {.queue_read = queue_read,
                                     .thread_send = thread_send_op,
                                     .before_send = before_send_none,
                                     .release_aux = release_aux};

void install_ops() {
  static std::once_flag once;
  std::call_once(once, [] { chan_set_queue_ops(&kReaderOps); });
}

}  // namespace

int chan_start_socket_reader(Channel* reading, Channel* writing) {
  if (reading == nullptr || writing == nullptr || link_of(reading) != nullptr || link_of(writing) != nullptr) {
    set_errno(CHAN_EBADF);
    return -1;
  }
  install_ops();
  ReaderLink* link = link_new(true);
  ChannelAux* ra = link != nullptr ? chan_detail::aux_get(reading) : nullptr;
  ChannelAux* wa = ra != nullptr ? chan_detail::aux_get(writing) : nullptr;
  bool ok = wa != nullptr && plat::plat_handle_dup(reading->handle, link->rsock);
  if (ok && !plat::plat_handle_dup(writing->handle, link->wsock)) {
    plat::plat_handle_close(link->rsock);
    ok = false;
  }
  if (!ok) {
    if (link != nullptr) link_free(link);
    set_errno(CHAN_ENOMEM);
    return -1;
  }
  attach_reading(link, ra);
  wa->thread_handle = link;
  wa->send_request_event = link->send_request;
  wa->send_done_event = link->send_done;
  wa->send_buffer = nullptr;
  wa->send_length = 0;
  link->writing = wa;
  link->refs.store(ra == wa ? 1 : 2);  // one channel may both read and write
  link->has_thread = true;
  try {
    // The thread runs on the link alone, made whole above.
    link->thread = std::thread(reader_main, link);
  } catch (const std::system_error&) {
    ra->thread_handle = wa->thread_handle = nullptr;
    ra->data_event = ra->queue_mutex = wa->send_request_event = wa->send_done_event = nullptr;
    ra->running = 0;
    plat::plat_handle_close(link->rsock);
    plat::plat_handle_close(link->wsock);
    link_free(link);
    set_errno(CHAN_ENOMEM);
    return -1;
  }
  reading->flags |= CHAN_QUEUE_READ;
  writing->flags |= CHAN_THREAD_SEND;
  static std::atomic<uint32_t> next_id{1};
  ra->thread_id = next_id.fetch_add(1);
  return 0;
}

ChannelAux* chan_queue_init(Channel* ch) {
  if (ch == nullptr) return nullptr;
  if (ReaderLink* existing = link_of(ch)) return existing->reading == ch->aux ? ch->aux : nullptr;
  install_ops();
  ChannelAux* aux = chan_detail::aux_get(ch);
  if (aux == nullptr) return nullptr;
  ReaderLink* link = link_new(false);
  if (link == nullptr) return nullptr;
  attach_reading(link, aux);
  return aux;
}

int chan_queue_append(ChannelAux* aux, const void* data, size_t length) {
  ReaderLink* link = link_of(aux);
  if (link == nullptr || (length > 0 && data == nullptr)) return 0;
  std::lock_guard<std::mutex> g(link->queue_mu);
  append_locked(link, aux, data, length);
  return 0;
}

size_t chan_queue_take(ChannelAux* aux, void* buf, size_t size) {
  ReaderLink* link = link_of(aux);
  if (link == nullptr || buf == nullptr) return 0;
  std::lock_guard<std::mutex> g(link->queue_mu);
  return take_locked(link, aux, buf, size);
}

plat::PlatObjectHandle chan_queue_event(Channel* ch) {
  ReaderLink* link = link_of(ch);
  return link != nullptr ? link->data_event : nullptr;
}

void chan_reader_kill(Channel* ch) {
  ReaderLink* link = link_of(ch);
  if (link == nullptr) return;
  // The data event and the queue mutex stay until the channel is closed:
  // readers may be waiting on them, and see the end through them.
  stop_and_join(link);
  std::lock_guard<std::mutex> g(link->queue_mu);
  if (link->reading != nullptr) set_running(link->reading, 0);
  plat::plat_event_set(link->data_event);
}

long chan_thread_send(Channel* writing, const void* data, size_t length) {
  if (length == 0) return 0;
  ReaderLink* link = link_of(writing);
  // Without a thread to send them the bytes go nowhere: that is a failure,
  // never a full count.
  if (link == nullptr || !link->has_thread || link->writing != writing->aux || data == nullptr) {
    set_errno(CHAN_EPIPE);
    return -1;
  }
  std::lock_guard<std::mutex> g(link->send_mu);
  if (link->ended.load()) {
    set_errno(CHAN_EPIPE);
    return -1;
  }
  ChannelAux* w = writing->aux;
  w->send_buffer = data;
  w->send_length = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  link->send_result = -1;
  plat::plat_event_set(link->send_request);
  plat::plat_wait(link->send_done, INFINITE);
  long r = link->send_result;
  w->send_buffer = nullptr;
  if (r <= 0) {
    set_errno(CHAN_EPIPE);
    return -1;
  }
  return r;
}

void chan_thread_close(Channel* writing) {
  ReaderLink* link = link_of(writing);
  if (link == nullptr || !link->has_thread) return;
  {
    std::lock_guard<std::mutex> g(link->send_mu);
    if (!link->ended.load()) {
      writing->aux->send_buffer = nullptr;
      plat::plat_event_set(link->send_request);
      plat::plat_wait(link->send_done, INFINITE);
    }
  }
  std::lock_guard<std::mutex> g(link->thread_mu);
  if (link->thread.joinable()) link->thread.join();
}

ChannelAux* chan_set_writer(Channel* ch, ChanWriterFn writer) {
  if (ch == nullptr) return nullptr;
  ChannelAux* aux = chan_detail::aux_get(ch);
  if (aux != nullptr) aux->writer = writer;
  return aux;
}

long chan_call_writer(Channel* ch, const void* data, size_t length) {
  if (ch == nullptr || ch->aux == nullptr || ch->aux->writer == nullptr) {
    set_errno(CHAN_EIO);
    return -1;
  }
  return ch->aux->writer(data, length);
}

int socket_send_wait(const plat::PlatHandle& socket, const void* buf, uint32_t* length, plat::PlatObjectHandle stop) {
  if (length == nullptr) return 0;
  size_t sent = 0;
  bool ok =
      buf != nullptr && send_until(socket, static_cast<const uint8_t*>(buf), *length, sent, stop, nullptr, nullptr);
  *length = static_cast<uint32_t>(sent);
  return ok ? 1 : 0;
}

}  // namespace vorn
