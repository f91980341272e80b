// Thread-fed socket channels: a reader thread that keeps receiving from a
// socket into a queue that a QUEUE_READ channel reads, and performs the sends
// that a THREAD_SEND channel hands to it, so that the program's own threads
// never block inside a socket call. Reads wait for queued data through
// wait_interruptible, so a signal can interrupt them.
//
// Reading a QUEUE_READ channel (chan_read): waits for data; an interrupt
// gives errno 4 and -1; queued bytes come first; once the thread has ended
// (the peer closed, a socket call failed, a close was asked, or the thread
// was stopped) and nothing is queued, errno 32 and -1.
//
// Sending through a THREAD_SEND channel: one send at a time; the writer waits
// until the thread has sent everything or the send failed. A send that
// failed, or one asked of a thread that has ended, gives errno 32 and -1
// (bytes that went out before a failure are still reported as sent).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kobj/plat_kobj.h"
#include "runtime/chan/channel.h"

namespace vorn {

// Sets QUEUE_READ on reading and THREAD_SEND on writing, gives each its
// state, and starts the reader thread on reading's socket (sends go to
// writing's socket; the two may be the same socket). Returns once the thread
// runs: 0, or -1 with errno 12 when the state cannot be made (nothing
// changed).
int chan_start_socket_reader(Channel* reading, Channel* writing);

// A queue fed by some other producer (chan_queue_append): the aux block with
// a data event and the queue mutex, marked running. Null when it cannot be
// made. The block belongs to the channel.
ChannelAux* chan_queue_init(Channel* ch);

// Appends a chunk with a copy of data (0 bytes: the end-of-stream mark) and
// sets the data event. Returns 0 (a chunk that cannot be allocated is not
// appended).
int chan_queue_append(ChannelAux* aux, const void* data, size_t length);

// Takes up to size bytes from the oldest chunk without waiting; 0 when the
// queue is empty.
size_t chan_queue_take(ChannelAux* aux, void* buf, size_t size);

// The data event of a queue channel (set while data or the end waits), for
// callers that wait on it themselves; null without a queue.
plat::PlatObjectHandle chan_queue_event(Channel* ch);

// Stops the reader thread of a reading channel and waits for it to end. The
// queued bytes stay readable; then reads give errno 32 and -1.
void chan_reader_kill(Channel* ch);

// Hands length bytes to the reader thread and waits until they are sent.
// Returns the bytes sent; 0 for length 0; -1 with errno 32 when the thread
// has ended or the send failed before anything went out.
long chan_thread_send(Channel* writing, const void* data, size_t length);

// Asks the reader thread to shut the socket down for sending, wait up to
// 2000 ms for the peer to close, and end. Returns once it has.
void chan_thread_close(Channel* writing);

// Stores writer as the channel's CUSTOM_WRITE function. Returns the aux block
// (null when it cannot be made).
ChannelAux* chan_set_writer(Channel* ch, ChanWriterFn writer);

// Calls the stored writer: its result, or -1 with errno 5 when none is stored.
long chan_call_writer(Channel* ch, const void* data, size_t length);

// Sends all of *length bytes on socket, waiting while the socket is full (the
// wait can be cut short by setting stop, when given). *length receives the
// bytes sent. Returns 1 when all went out, 0 on failure or stop.
int socket_send_wait(const plat::PlatHandle& socket, const void* buf, uint32_t* length, plat::PlatObjectHandle stop);

}  // namespace vorn
