// Channels: the library's handle for anything bytes are read from or written
// to — disk files, the NUL device, named pipes (either end), stream sockets
// (plain, TLS, telnet or WebSocket framed), UDP endpoints, in-memory literal
// texts, temporary files that vanish when closed, and the standard streams.
//
// What stays true:
// - Every record lives in one process-wide doubly linked list, newest first
//   (chan_first is the newest; `next` points to the next older record). At
//   start the list holds the three static standard records: stdin (the head)
//   -> stdout -> stderr. The static records are never freed.
// - Failures are reported errno-style: -1 or null with errno set to one of the
//   CHAN_E* numbers below (they equal the Linux errno values of the same
//   meaning). The system's last error (plat_error.h) is left beside it.
// - A record is used by one thread at a time. Opening and closing may happen
//   on any thread (the list is guarded).
// - The platform descriptor of a channel is chan_fd(ch) (-1 when it has none);
//   the whole platform handle is ch->handle.
//
// Lifecycle: chan_new / chan_open / chan_dup / chan_new_anon make a linked
// record; chan_close closes its OS object and frees it; chan_discard frees it
// and leaves the OS object alone.
//
// Later modules plug into the layer through registered operation tables
// (chan_set_*_ops below): TLS, WebSocket framing, the socket reader thread,
// the metric sink and file locks. Each table has a documented default that
// answers with the layer's own failure where an answer is needed.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "platform/fs/plat_file.h"
#include "runtime/base/text.h"  // the name helpers (is_pipe_name, path_absolute, ...)

namespace vorn {

// ---------------------------------------------------------------------------
// errno values reported by the channel layer.
inline constexpr int CHAN_EINTR = 4;     // interrupted wait
inline constexpr int CHAN_ENOENT = 2;    // file or path not found
inline constexpr int CHAN_EIO = 5;       // I/O error
inline constexpr int CHAN_EBADF = 9;     // no channel, or the wrong direction
inline constexpr int CHAN_EAGAIN = 11;   // would block
inline constexpr int CHAN_ENOMEM = 12;   // a record or buffer could not be allocated
inline constexpr int CHAN_EACCES = 13;   // access denied, pipe connect failed, device not ready
inline constexpr int CHAN_EEXIST = 17;   // the file exists
inline constexpr int CHAN_ENOSPC = 28;   // disk full
inline constexpr int CHAN_EPIPE = 32;    // broken pipe, finished reader, failed socket

// ---------------------------------------------------------------------------
// The channel flag word.
inline constexpr uint32_t CHAN_STDIN = 0x00000001;         // the standard-input record
inline constexpr uint32_t CHAN_STDOUT = 0x00000002;        // the standard-output record
inline constexpr uint32_t CHAN_STDERR = 0x00000004;        // the standard-error record
inline constexpr uint32_t CHAN_NAME_OWNED = 0x00000008;    // name is the record's own heap copy
inline constexpr uint32_t CHAN_SOCKET = 0x00000010;        // a stream socket
inline constexpr uint32_t CHAN_TELNET = 0x00000040;        // 0xFF doubled on write; reads pass the telnet filter
inline constexpr uint32_t CHAN_RAW_WRITE = 0x00000080;     // for one write: no 0xFF doubling
inline constexpr uint32_t CHAN_OWNS_HANDLE = 0x00000100;   // the handle is closed with the record
inline constexpr uint32_t CHAN_WRITE_FAILED = 0x00000200;  // a socket write failed for good
inline constexpr uint32_t CHAN_QUEUE_READ = 0x00000400;    // reads come from the socket reader's queue
inline constexpr uint32_t CHAN_CUSTOM_WRITE = 0x00000800;  // writes go to the aux block's writer function
inline constexpr uint32_t CHAN_OVERLAPPED = 0x00001000;    // overlapped pipe I/O
inline constexpr uint32_t CHAN_THREAD_SEND = 0x00002000;   // writes are handed to the socket reader thread
inline constexpr uint32_t CHAN_NONBLOCKING = 0x00004000;   // non-blocking mode (chan_set_flags)
inline constexpr uint32_t CHAN_KEEP = 0x00008000;          // pipe server: the client stays connected
inline constexpr uint32_t CHAN_MAPPED = 0x00010000;        // the record's own mapping is in use
inline constexpr uint32_t CHAN_ANON = 0x00020000;          // wraps no OS object
inline constexpr uint32_t CHAN_TLS = 0x00040000;           // TLS socket; object holds the TLS state
inline constexpr uint32_t CHAN_UDP = 0x00080000;           // UDP socket; object points to the peer address
inline constexpr uint32_t CHAN_WAS_READ = 0x00100000;      // set by every read
inline constexpr uint32_t CHAN_WAS_WRITTEN = 0x00200000;   // set by every write
inline constexpr uint32_t CHAN_READABLE = 0x00400000;      // reads are allowed
inline constexpr uint32_t CHAN_WRITABLE = 0x00800000;      // writes are allowed
inline constexpr uint32_t CHAN_APPEND = 0x01000000;        // every write goes to the end; writes allowed
inline constexpr uint32_t CHAN_TEXT = 0x02000000;          // LF written as CR LF, CR LF read as LF
inline constexpr uint32_t CHAN_LITERAL = 0x04000000;       // an in-memory literal text
inline constexpr uint32_t CHAN_PIPE_CLIENT = 0x08000000;   // client end of a named pipe
inline constexpr uint32_t CHAN_PIPE_SERVER = 0x10000000;   // server end of a named pipe
inline constexpr uint32_t CHAN_STATIC = 0x40000000;        // a static record: never freed
inline constexpr uint32_t CHAN_WEBSOCKET = 0x80000000;     // reads and writes pass WebSocket framing

// A channel is a plain file for the statistics when none of these is set.
inline constexpr uint32_t CHAN_NOT_PLAIN_FILE = 0x180C1217;

// ---------------------------------------------------------------------------
// Open flags of chan_open (the values of the Windows C run time's open flags).
inline constexpr uint32_t CHAN_O_RDONLY = 0x0;
inline constexpr uint32_t CHAN_O_WRONLY = 0x1;
inline constexpr uint32_t CHAN_O_RDWR = 0x2;
inline constexpr uint32_t CHAN_O_APPEND = 0x8;
inline constexpr uint32_t CHAN_O_CREAT = 0x100;
inline constexpr uint32_t CHAN_O_TRUNC = 0x200;
inline constexpr uint32_t CHAN_O_EXCL = 0x400;
inline constexpr uint32_t CHAN_O_TEXT = 0x4000;
inline constexpr uint32_t CHAN_O_BINARY = 0x8000;
inline constexpr uint32_t CHAN_O_NONBLOCK = 0x20000;
inline constexpr uint32_t CHAN_O_WRITE_THROUGH = 0x40000;
inline constexpr uint32_t CHAN_O_RDWR2 = 0x80000;  // READABLE and WRITABLE on the record; the OS handle reads only
inline constexpr uint32_t CHAN_O_DELETE_ON_CLOSE = 0x1000000;
inline constexpr uint32_t CHAN_O_HIDDEN = 0x2000000;  // accepted; Linux files have no hidden attribute
inline constexpr uint32_t CHAN_O_PIPE_SERVER = 0x8000000;
inline constexpr uint32_t CHAN_O_OVERLAPPED = 0x20000000;
inline constexpr uint32_t CHAN_O_TEMPORARY = 0x40000000;  // deleted when closed
inline constexpr uint32_t CHAN_O_SHARE_DELETE = 0x80000000;
// Not a C run-time flag: the file lies in a folder that other accounts may
// change. A symbolic link at its name is refused (errno 13, the last error
// ERROR_INVALID_NAME), the open never waits (a FIFO without a writer), and
// anything but a regular file is refused (errno 13, ERROR_ACCESS_DENIED).
inline constexpr uint32_t CHAN_O_REGULAR_NOFOLLOW = 0x100000;

// ---------------------------------------------------------------------------
// Records.

struct Channel;
struct ChannelAux;
struct ChannelPerf;

using ChanReadHook = void (*)(const void* buffer, long result);
using ChanWriteHook = void (*)(const void* data, size_t length);
using ChanWriterFn = long (*)(const void* data, size_t length);  // CUSTOM_WRITE: bytes written or <= 0

// Three counters: bytes (only positive results add), elapsed microseconds and
// the number of operations.
struct IoStats {
  uint64_t bytes;
  uint64_t time_us;
  uint64_t count;
};

// Per-channel statistics; records form a stack through parent (the storage
// engine pushes one on each table file). Memory comes from heap_alloc.
struct ChannelPerf {
  ChannelPerf* parent;    // folded into this record when the channel goes away
  uint32_t spare1;        // not used by the channel layer
  IoStats read;
  IoStats write;
  uint32_t copied[2];     // copied (not added) into the parent when folded
  uint64_t start;         // clock value at the start of the current operation (chan_clock_now)
  char* name;             // freed when folded unless it is the channel's own name
  char* name2;            // freed when folded
  int32_t handle_number;  // the "handle" attribute of metric events
  uint32_t spare2;        // not used by the channel layer
  uint32_t timing;        // non-zero: operations are timed
};

// Per-kind state: a zero-filled block owned by the record. The reader-thread
// fields belong to the socket reader module; the channel layer only frees the
// block (after that module's release operation, chan_set_queue_ops).
struct ChannelAux {
  void* queue_head;
  void* queue_tail;
  void* thread_handle;
  uint32_t thread_id;
  void* start_event;
  void* data_event;
  void* queue_mutex;
  ChanWriterFn writer;  // CUSTOM_WRITE
  void* spare_chunk;
  uint32_t spare_size;
  uint8_t running;
  char* literal_text;  // LITERAL: heap copy, not terminated
  size_t literal_length;
  size_t literal_position;
  uint8_t peeked_byte;  // OVERLAPPED: a byte read ahead by a readiness check
  uint8_t peeked_count;
  uint8_t peek_pending;
  void* send_request_event;  // THREAD_SEND hand-over
  const void* send_buffer;
  uint32_t send_length;
  void* send_done_event;
  uint8_t ws_close_sent;  // WEBSOCKET: a close frame went out on this connection; writes fail
  uint8_t ws_ended;       // WEBSOCKET: the connection ended (a close, a refused frame or a cut); reads give 0
  // WEBSOCKET: the stream ended without a close frame: 1 between messages
  // (reads give 0), 2 inside a frame or a fragmented message (reads give -1).
  uint8_t ws_cut;
  // WEBSOCKET: the close status that answers the end once the data that came
  // before it was read (0: none owed).
  uint16_t ws_close_due;
};

struct Channel {
  Channel* next;  // next older record (null for the oldest)
  Channel* prev;  // next newer record (null for the head)
  char* name;     // see CHAN_NAME_OWNED
  uint32_t flags;
  plat::PlatHandle handle;  // file, pipe or socket; invalid for literals and anonymous records
  ChanReadHook read_hook;    // after every read, with (buffer, result)
  ChanWriteHook write_hook;  // before every write, with the caller's bytes
  ChannelAux* aux;
  int32_t socket_error;  // the Winsock number that made a socket write fail for good
  void* object;          // TLS state; UDP: the 6-byte peer address; files: the record's own mapping object
  void* view;            // the record's own mapped view
  uint32_t view_length;
  ChannelPerf* perf;
};

// A mapping with its view; a caller's own, or the channel's own fields.
struct FileMapping {
  void* mapping;  // the mapping object (plat::PlatMapObject)
  void* view;
  uint32_t view_length;
};

// ---------------------------------------------------------------------------
// Records and the list.

// A new linked record for handle (flags OWNS_HANDLE, plus NAME_OWNED with a
// copy of name when one is given). Null when it cannot be allocated.
Channel* chan_new(plat::PlatHandle handle, const char* name);
// The same record, not linked into the list.
Channel* chan_new_unlinked(plat::PlatHandle handle, const char* name);
// A linked record named "<anon>" without an OS object (ANON set).
Channel* chan_new_anon();

// Opens by name (the forms, in the order they are tested):
//   null              a new temporary file (temp_file_name), deleted when closed;
//                     the record's name is the generated path
//   "////"+5+TEXT     an in-memory literal: reads return TEXT, then 0
//   "/dev/nul[l]"     the NUL device (case-blind), named "NUL"
//   "\\.\pipe\NAME"   a named pipe client (server with CHAN_O_PIPE_SERVER)
//   anything else     a file (with CHAN_O_PIPE_SERVER: a pipe server of that name)
// oflags: CHAN_O_*. mode: the creation mode (0 means 0666), masked by the
// creation mask (umask_set) with the process umask on top. security is
// accepted for its callers and not looked at (the mode always applies).
// Null on failure with errno 2 (not found), 17 (exists) or 13 (anything else).
Channel* chan_open(const char* name, uint32_t oflags, uint32_t mode, const void* security);

// Closes the OS object (when the record owns it), releases the record's own
// mapping, unlinks and frees the record. 0, or -1 when the handle could not be
// closed or the record is a literal (it holds nothing to close); the record is
// freed in every case. Null gives 0.
int chan_close(Channel* ch);
// Unlinks and frees the record without touching its OS object.
void chan_discard(Channel* ch);
// Frees the aux block, folds the statistics, frees an owned name, and frees
// the record unless STATIC. Does not unlink.
void chan_free_record(Channel* ch);

// A new linked record with a duplicate of the handle, the same name and the
// same flag word (less STATIC and MAPPED: the copy is freed and maps on its
// own). Null with errno 9 for a record without an OS handle, 5 when the handle
// cannot be duplicated.
Channel* chan_dup(Channel* ch);
// 1 when the record owns its handle (standard streams pass); otherwise the
// handle is duplicated into the record. 0 with errno 5 on failure.
int chan_own_handle(Channel* ch);
void chan_set_name(Channel* ch, const char* name);
void chan_drop_name(Channel* ch);
// Passes the record through fn (which may move it and returns its new
// address), mends the neighbours' links and the head, then passes an owned
// name through fn. Returns the new address.
Channel* chan_relocate(Channel* ch, void* arg, void* (*fn)(void* block, void* arg));

Channel* chan_first();
int chan_count();
// The static standard records.
Channel* chan_stdin();
Channel* chan_stdout();
Channel* chan_stderr();
// Fetches the three standard handles into the static records; returns 1.
int chan_init_std();

// The platform descriptor behind a channel (-1 when none).
inline int chan_fd(const Channel* ch) { return ch == nullptr ? -1 : ch->handle.fd; }

// Wraps a connected stream socket (SOCKET) or a UDP socket (UDP, with a
// zeroed 6-byte peer address owned by the record) in a linked record that
// owns it. extra_flags are or'ed in (READABLE | WRITABLE are always set).
Channel* chan_new_socket(plat::PlatHandle socket, const char* name, uint32_t extra_flags);
Channel* chan_new_udp(plat::PlatHandle socket, const char* name);
// The UDP peer address: 4 bytes IPv4 then 2 bytes port, both big-endian.
void chan_udp_set_peer(Channel* ch, const uint8_t addr[4], uint16_t port);

// ---------------------------------------------------------------------------
// Names, the temporary folder and the creation mask.

// The temporary folder (the set_temp_dir override, else WORKSPACE when at most
// 260 characters, else the system temporary folder when it is a folder, else
// the current folder) copied into buf (at most size - 1 characters, always
// terminated); unless dir_only, a new empty file "VCCxxxx.TMP" is made there
// and its path replaces the folder. Returns buf (empty when no file could be
// made, or when its path would not fit: then no file is left behind).
char* temp_file_name(char* buf, size_t size, int dir_only);
// Stores the pointer (the text is not copied); null removes the override.
void set_temp_dir(const char* dir);
// Sets the creation mask when value < 512; returns the previous mask.
uint32_t umask_set(uint32_t value);
// Reads UMASK (octal) and sets the mask when below 512; returns the
// variable's text or null.
const char* umask_from_env();
// The current creation mask (002 at start).
uint32_t umask_get();

// ---------------------------------------------------------------------------
// Mappings. A null mapping argument means the channel's own fields (object,
// view, view_length), which sets MAPPED; chan_close releases them.

inline constexpr uint32_t CHAN_MAP_WRITE = 0x2;        // FILE_MAP_WRITE
inline constexpr uint32_t CHAN_MAP_READ = 0x4;         // FILE_MAP_READ
inline constexpr uint32_t CHAN_PAGE_READONLY = 0x2;    // PAGE_READONLY
inline constexpr uint32_t CHAN_PAGE_READWRITE = 0x4;   // PAGE_READWRITE

// Maps the first size bytes of the file (0: all of it). The view or null; on
// failure any mapping object stays in the record for mapping_close.
void* chan_map(Channel* ch, FileMapping* m, uint32_t size, uint32_t view_access, uint32_t protection);
// Maps the whole file read-only; refused (0) unless READABLE. 1 with begin
// and end (begin + size) set.
int chan_map_readonly(Channel* ch, FileMapping* m, const uint8_t** begin, const uint8_t** end);
// Map size bytes read-only when the channel is exactly READABLE, read/write
// otherwise (chan_map_read applies to the first case, chan_map_write to the
// second; each refuses the other). 1 with *view set, else 0.
int chan_map_read(Channel* ch, FileMapping* m, void** view, uint32_t size);
int chan_map_write(Channel* ch, FileMapping* m, void** view, uint32_t size);
// Maps a read-only window of length bytes at offset, clamped to maximum (the
// mapping object is made once with that size and kept for later windows).
// Returns the bytes mapped, 0 when nothing could be (or nothing is left).
uint32_t chan_map_window(Channel* ch, FileMapping* m, void** view, uint32_t length, uint64_t offset,
                         uint64_t maximum);
// The same read/write, copying data into the window: bytes written, 0 when
// nothing is left to write, -1 when the window cannot be made or the file
// shrank under it.
long chan_map_write_window(Channel* ch, FileMapping* m, const void* data, uint32_t length, uint64_t offset,
                           uint64_t maximum);
// Unmaps the view and closes the mapping object (both cleared).
void mapping_close(FileMapping* m);
// 1 when a read through the view met a part of the file that another process
// cut off (those bytes read as 0); callers treat the read as failed.
int chan_map_damaged(const void* view);

// ---------------------------------------------------------------------------
// File helpers.

uint64_t chan_file_size(Channel* ch);                   // 0 when it cannot be had
int chan_set_end_relative(Channel* ch, int32_t distance);  // 1 or 0
int chan_delete_file(Channel* ch);                      // delete the file the channel opened by name: 1 or 0
int file_touch(const char* path);                       // set the last-write time to now: 1 or 0
int files_equal(const char* a, const char* b);          // 1 equal, 0 different, 2 cannot compare
uint32_t system_page_size();

// ---------------------------------------------------------------------------
// I/O.

// Reads up to size bytes: the count, 0 at the end, -1 on failure (errno 9
// null channel or not READABLE, 5 I/O error, 11 would block, 13 pipe connect
// or device, 4 interrupted, 32 finished reader). Text mode turns CR LF into LF
// (a CR at the very end of a read stays). Timed and counted in the statistics
// record; the read hook sees (buffer, result).
long chan_read(Channel* ch, void* buf, size_t size);
// Writes length bytes: the bytes that went out (after text conversion, 0xFF
// doubling and framing, less the framing overhead), -1 when the channel is
// null, cannot own its handle or may not be written (errno 9). A failing
// transport gives the bytes written before it with errno set (28 disk full,
// 32 broken pipe or reset socket, 5 other). After a socket write failed for
// good every later write gives -1 with errno 32 and sends nothing.
long chan_write(Channel* ch, const void* data, size_t length);
// SetFilePointer with a distance of (high << 32 | low), whence 0 begin,
// 1 current, 2 end: the new position, or -1 with errno 5.
int64_t chan_seek(Channel* ch, uint32_t low, uint32_t high, int whence);
inline int64_t chan_seek64(Channel* ch, int64_t distance, int whence) {
  auto d = static_cast<uint64_t>(distance);
  return chan_seek(ch, static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32), whence);
}
// Reads or writes at the offset, with chan_read's / chan_write's results,
// errno and statistics. A channel on a disk file with nothing between the
// caller and the file (no text mode, framing, telnet doubling or appending)
// does it in one positional transfer and keeps its position; any other seeks
// from the start first, and its position follows the transfer. -1 when the
// offset lies beyond the file's range (or that seek fails).
long chan_pread(Channel* ch, uint64_t offset, void* buf, size_t size);
long chan_pwrite(Channel* ch, uint64_t offset, const void* data, size_t length);
// chan_pread into the n pieces of iov, filled one after another from
// offset: one scattering transfer where chan_pread makes one positional
// transfer (and no read hook looks at the bytes), else chan_pread piece by
// piece. The bytes read (below the pieces' total only at the end of the
// file), or -1.
long chan_preadv(Channel* ch, uint64_t offset, const struct iovec* iov, int n);
// Seek from the start and end the file there: 1 or 0.
int chan_truncate(Channel* ch, uint64_t offset);
// Reserves the blocks of [offset, offset + length) of a writable disk file,
// growing it to cover them, without writing them; the new bytes read as zero
// and the position is left alone. 1 on success; -1 when the channel is no
// such file or its file system cannot reserve blocks (nothing changed: the
// caller writes the bytes instead); 0 when the reservation fails, errno 28
// for a full volume, else 5 (the file may hold part of the range).
int chan_allocate(Channel* ch, uint64_t offset, uint64_t length);
// Sets APPEND and NONBLOCKING from open flags 0x8 and 0x20000 (socket:
// FIONBIO; pipe server: no-wait connects). Returns the previous flag word
// masked with 0x60008.
uint32_t chan_set_flags(Channel* ch, uint32_t oflags);
// Waits until the socket is writable, then writes; 0 when the wait fails.
long chan_write_when_ready(Channel* ch, const void* data, size_t length);
// The post-read step on its own: WebSocket receive, then the telnet filter.
// 1 when everything was consumed (*length became 0), else 0.
int chan_read_filter(Channel* ch, void* buf, long* length);
// On a WEBSOCKET channel: a close frame with status 1000, written raw, unless
// one went out already. After it every write fails with errno 32: no data
// frame follows a close frame.
void ws_send_close(Channel* ch);
// On a WEBSOCKET channel whose data has ended: 1 when the stream ended
// without the peer's close frame (the connection was cut: the peer may not
// have sent all it meant to), 0 when a close frame (or a frame we refused)
// ended it, or the data has not ended. A cut between messages reads as the
// end of the data (0), as a close does; a cut inside a frame or a fragmented
// message is a read failure (-1, errno 5), so that what came of the message
// is not taken for the whole of it. Either stays the answer of every later
// read; no close frame answers a cut. 0 for any other channel.
int ws_end_unexpected(const Channel* ch);
long stdin_read(void* buf, size_t size);
long stdout_write(const void* data, size_t length);

// The telnet read filter: may rewrite the bytes in place and change *length.
using ChanTelnetFilter = void (*)(Channel* ch, void* buf, long* length);
// Replaces the filter (null restores the default, which changes nothing).
void chan_set_telnet_filter(ChanTelnetFilter filter);

using PerfLogHook = void (*)();
// Replaces the performance-log hook; returns the function given.
PerfLogHook set_perf_log_hook(PerfLogHook hook);
// When interval != 0 and now - last > interval: call the hook, last = now.
void perf_log_tick(uint64_t interval, uint64_t now);
// Folds the channel's top statistics record into its parent and frees it.
void chan_perf_pop(Channel* ch);
// Pushes a new zeroed statistics record (heap) on the channel; null when it
// cannot be allocated.
ChannelPerf* chan_perf_push(Channel* ch);
void iostat_add(IoStats* s, int64_t bytes, uint64_t time_us);
void iostat_merge(IoStats* dest, const IoStats* src);
// The clock behind the statistics: the platform's monotonic counter
// (plat_perf_counter), which ticks once a microsecond, and the microseconds
// since an earlier reading.
uint64_t chan_clock_now();
uint64_t chan_clock_elapsed_us(uint64_t start);

// ---------------------------------------------------------------------------
// Operation tables that later modules register. Each setter returns the table
// it replaces; null restores the default.

// TLS on a socket channel (the TLS module). Defaults: read and write fail with
// errno 5 (no TLS is present); release clears the object.
struct ChanTlsOps {
  long (*read)(Channel* ch, void* buf, size_t size);          // bytes, 0 at the end, -1 with errno
  long (*write)(Channel* ch, const void* data, size_t length);  // bytes sent, <= 0 ends the write
  void (*release)(Channel* ch);                                // free ch->object (chan_close)
};
const ChanTlsOps* chan_set_tls_ops(const ChanTlsOps* ops);

// WebSocket framing, by default the channel acting as the server. rx strips headers and
// unmasks in place: 1 data (payload_length bytes at the buffer's start), 3
// more bytes needed (payload_length may be 0), anything else the connection
// closed (payload_length bytes of data came before its end). tx frames the
// data as one binary frame: 1 with the frame (valid until the next call) or
// another status on failure. close_frame builds a close frame. close_status
// gives the close status that answers an rx status (0: none). restart
// forgets a partial frame when a connection ends. pong (may be null): 1 with
// the pong frame that answers a ping rx took, 0 when none is due. cut (may
// be null: taken as 0 after restart) tells where a stream that ended without
// a close frame was cut: 1 inside a frame or a fragmented message, 0 between
// messages; the framer then starts over. Default: the framers of
// runtime/chan/websocket.h.
struct ChanWsOps {
  int (*rx)(void* buf, long length, long* payload_length);
  int (*tx)(const void* data, long length, const void** frame, long* frame_length);
  int (*close_frame)(int status, const void** frame, long* frame_length);
  int (*close_status)(int rx_status);
  void (*restart)();
  int (*pong)(const void** frame, long* frame_length);
  int (*cut)();
};
const ChanWsOps* chan_set_ws_ops(const ChanWsOps* ops);
// The framing of a channel acting as the client end: it sends masked frames
// (its close frame too, also before anything was sent or received) and
// expects unmasked ones. For chan_set_ws_ops.
const ChanWsOps* chan_ws_client_ops();

// The socket reader thread (QUEUE_READ and THREAD_SEND channels). Defaults:
// queue_read gives errno 32 and -1 (no reader runs); thread_send gives -1 with
// errno 32 (nothing can be sent); before_send does nothing; release_aux does
// nothing.
struct ChanQueueOps {
  long (*queue_read)(Channel* ch, void* buf, size_t size);
  long (*thread_send)(Channel* ch, const void* data, size_t length);
  void (*before_send)(Channel* ch);   // a SOCKET send with a reader thread recorded in the aux block
  void (*release_aux)(ChannelAux* aux);  // close the block's events and chunks before it is freed
};
const ChanQueueOps* chan_set_queue_ops(const ChanQueueOps* ops);

// One attribute of a metric event: "key=value".
struct ChanMetricAttr {
  const ChanMetricAttr* next;
  const char* text;
};
// The metric sink (process-status metric mask and the message queue).
// Defaults: a metric is enabled by the process-status segment's masks
// (metric_enabled); log sends the event through msgq_log.
struct ChanMetricOps {
  int (*enabled)(int metric);
  void (*log)(const char* name, const ChanMetricAttr* attrs);
};
const ChanMetricOps* chan_set_metric_ops(const ChanMetricOps* ops);
inline constexpr int CHAN_METRIC_UDP = 51;

// File locks: closing is called by chan_close for every record before its
// handle is closed, so the lock module drops the locks that handle holds.
// Default: nothing is held, nothing to drop.
struct ChanLockOps {
  void (*closing)(Channel* ch);
};
const ChanLockOps* chan_set_lock_ops(const ChanLockOps* ops);

}  // namespace vorn
