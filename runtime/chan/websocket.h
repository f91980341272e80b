// WebSocket framing (RFC 6455) for channels with the WEBSOCKET flag: the
// sending framer wraps each write in one final binary frame, the receiving
// framer strips frame headers and unmasks payloads in place, and a close frame
// can be built with a status. The channel layer is the server end: it expects
// masked binary frames (ws_rx_masked), sends unmasked ones (ws_tx_unmasked)
// and closes with ws_close_frame.
//
// What stays true:
// - The receiver never reads or writes outside [buffer, buffer + length); a
//   frame's payload may span any number of reads, its header too.
// - Only one data opcode is taken. A message may come in fragments (a data
//   frame without FIN, then continuation frames up to one with FIN); their
//   payloads are handed on as they come, like those of whole frames.
// - Ping and pong frames may come between any frames, fragments too: a pong
//   is ignored; a ping's payload is kept for the answer (ws_pong_frame), the
//   latest ping's when several came before it was sent.
// - A close frame's payload is read whole; the answer echoes the peer's
//   status when it is one an endpoint may send, 1000 when the peer gave
//   none, 1002 for any other (ws_rx_close_status).
// - Refused with their own status: a continuation frame outside a fragmented
//   message, a new data frame inside one, frames with reserved bits or
//   opcodes, frames whose MASK bit is not the expected one, control frames
//   longer than 125 bytes or fragmented, 64-bit lengths with the top bit set,
//   payloads above the receiver's limit. After a refusal or a close frame the
//   receiver starts over with a fresh header (the connection has ended).
// - The payload of data frames that came before a close, a ping or a refused
//   frame in the same bytes is handed on (*payload_length) with the status.
// - A stream that ends without a close frame was cut; ws_rx_unfinished tells
//   whether inside a frame or a fragmented message (the channel layer then
//   fails the read) or between messages.
// - A masking framer draws each frame's key from the system's random source,
//   so neither a peer nor an intermediary can foresee it (RFC 6455, 5.3).
// - The process-wide framers serve one WebSocket connection at a time and are
//   used by one thread at a time (no lock); each lives from its first use to
//   the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/chan/ws_layout.h"

namespace vorn {

// Receive and send statuses.
inline constexpr int kWsRxControl = 0;    // a continuation frame outside a fragmented message
inline constexpr int kWsRxData = 1;       // the bytes ended exactly at the end of a data frame's payload
inline constexpr int kWsRxClose = 2;      // a close frame arrived
inline constexpr int kWsRxMore = 3;       // more bytes are needed (inside a header or a payload)
inline constexpr int kWsRxWrongData = 4;  // a data frame with the other data opcode
inline constexpr int kWsRxBadMask = 5;    // the MASK bit is not the expected one
inline constexpr int kWsRxBadOpcode = 6;  // a reserved opcode, or reserved bits set
inline constexpr int kWsNoMemory = 7;     // the sending buffer could not grow
inline constexpr int kWsRxTooBig = 8;     // a payload length above the receiver's limit
// A control frame fragmented or over 125 bytes, a 64-bit length with its top
// bit set, or a new data frame while a fragmented message is unfinished.
inline constexpr int kWsRxMalformed = 9;
// ws_rx_header only: the header of a ping or a pong frame is complete.
inline constexpr int kWsRxPing = 10;
inline constexpr int kWsRxPong = 11;
// ws_frame and ws_build_header: no masking key could be drawn from the
// system's random source (the frame is not built).
inline constexpr int kWsNoKey = 12;

// The receiving framer's payload limit unless ws_set_rx_limit changes it.
inline constexpr uint64_t kWsDefaultRxLimit = 16u << 20;

class WebSocketFraming {
 public:
  // Clears lengths, header, key and key position. Masking keys are drawn
  // from the system's random source frame by frame (ws_build_header); no
  // generator is seeded.
  WebSocketFraming(uint8_t masked_flag, uint8_t fin_flag);
  virtual ~WebSocketFraming() = default;

  uint8_t masked;            // send: mask payloads; receive: MASK must equal this
  uint8_t fin;               // send: FIN on every frame; receive: FIN of the last header
  uint64_t remaining;        // receive: payload bytes not yet processed; send: the payload length built
  int32_t extension_length;  // receive: bytes of extended length (0, 2 or 8)
  int32_t key_position;      // index of the next payload byte to unmask
  uint8_t key[kWsKeyLength];
  uint8_t header[kWsMaxHeader];
};

class WebSocketTxFraming : public WebSocketFraming {
 public:
  explicit WebSocketTxFraming(uint8_t masked_flag);
  ~WebSocketTxFraming() override;
  WebSocketTxFraming(const WebSocketTxFraming&) = delete;
  WebSocketTxFraming& operator=(const WebSocketTxFraming&) = delete;

  uint8_t* buffer = nullptr;  // the last frame built (heap)
  size_t length = 0;          // its length in bytes
  size_t capacity = 0;        // the block's size
};

class WebSocketRxFraming : public WebSocketFraming {
 public:
  WebSocketRxFraming(uint8_t masked_flag, uint8_t data_opcode_value);

  int32_t collected = 0;               // header bytes collected so far
  int32_t header_length = 0;           // the header's full length once known
  uint8_t complete = 0;                // the header is complete; payload follows
  uint8_t data_opcode;                 // the one data opcode accepted
  uint8_t opcode = 0;                  // the opcode of the current frame
  uint64_t limit = kWsDefaultRxLimit;  // payload lengths above it are refused
  uint8_t in_message = 0;              // a fragmented message has begun and not ended
  uint8_t control[kWsMaxControlPayload] = {};  // the current control frame's payload so far
  int32_t control_length = 0;
  uint8_t pong_due = 0;                      // a ping waits for its answer
  uint8_t pong[kWsMaxControlPayload] = {};  // that ping's payload
  int32_t pong_length = 0;
  int32_t close_reply = kWsCloseNormal;  // the status that answers the last close frame
};

// Clears lengths, header and key position; masked = 0, fin = 1.
void ws_reset(WebSocketFraming* framer);

// Builds one frame of opcode around length bytes of data in the framer's
// buffer: 1, kWsNoMemory when the buffer cannot grow (also for a negative
// length), or kWsNoKey when a masking framer could not draw its key. The
// frame is ws_out_buffer / ws_out_length until the next successful call.
int ws_frame(WebSocketTxFraming* framer, int opcode, const void* data, long length);
const uint8_t* ws_out_buffer(const WebSocketTxFraming* framer);
size_t ws_out_length(const WebSocketTxFraming* framer);
void ws_tx_free_buffer(WebSocketTxFraming* framer);
// Grows the buffer to exactly size when it is smaller (contents not kept;
// never shrunk). False when it cannot.
bool ws_tx_reserve(WebSocketTxFraming* framer, size_t size);
// The header alone in framer->header; *header_length its length. 1, or
// kWsNoKey (nothing changed) when a masking framer could not draw the frame's
// key: four bytes of the system's random source (plat_random_bytes), a new
// key for every frame.
int ws_build_header(WebSocketTxFraming* framer, int opcode, uint64_t length, int* header_length);

// Collects header bytes from [bytes, bytes + length); *consumed counts the
// bytes taken. kWsRxData, kWsRxClose, kWsRxPing or kWsRxPong once the header
// is complete (the same again when it already was), kWsRxMore when more are
// needed, else the refusal's status.
int ws_rx_header(WebSocketRxFraming* framer, const uint8_t* bytes, long length, long* consumed);
// Strips headers and unmasks in place: the payloads of the data frames in the
// buffer end up contiguous at its start, *payload_length bytes of them. The
// status: kWsRxMore while a frame's payload or header is incomplete, else
// that of the last frame (kWsRxData, kWsRxClose or a refusal).
int ws_rx_process(WebSocketRxFraming* framer, void* buffer, long length, long* payload_length);

// The process-wide receiving framer: ws_rx_masked expects MASK set (the
// server end), ws_rx_unmasked clear; whichever is called first fixes it.
int ws_rx_masked(void* buffer, long length, long* payload_length);
int ws_rx_unmasked(void* buffer, long length, long* payload_length);
// Sets the process-wide receiving framer's payload limit (made when missing,
// as by ws_rx_masked).
void ws_set_rx_limit(uint64_t limit);
// Starts the process-wide receiving framer over with a fresh header (a new
// connection).
void ws_rx_restart();
// 1 when the framer holds part of a frame (header bytes, or payload still to
// come) or a fragmented message has begun and not ended: a stream that ends
// now was cut inside a message. 0 between messages, and for null.
int ws_rx_unfinished(const WebSocketRxFraming* framer);
// The stream of the process-wide receiving framer ended without a close
// frame: ws_rx_unfinished's answer for it, and the framer starts over (as
// ws_rx_restart).
int ws_rx_cut();
// The process-wide sending framer, unmasked (ws_tx_unmasked) or masked: the
// data as one binary frame in *frame, *frame_length bytes, valid until the
// next call. 1, kWsNoMemory, or kWsNoKey (masked: no key could be drawn).
int ws_tx_unmasked(const void* data, long length, const void** frame, long* frame_length);
int ws_tx_masked(const void* data, long length, const void** frame, long* frame_length);
// A close frame with the 2-byte big-endian status through the sending
// framer: 1, kWsNoMemory when the buffer cannot grow, or kWsNoKey when a
// masking framer could not draw its key. When no sending
// framer exists yet one is made for the end the receiving framer serves:
// masked for a client (it receives unmasked frames), else unmasked; so a
// connection that never sent data can still close.
int ws_close_frame(int status, const void** frame, long* frame_length);
// The same for the client end: through the masked sending framer (made
// masked when no sending framer exists yet, as by ws_tx_masked), so that a
// client that closes before it sent or received anything sends the masked
// close frame servers require.
int ws_close_frame_masked(int status, const void** frame, long* frame_length);
// The answer to the latest ping the process-wide receiving framer took, as a
// pong frame with the ping's payload through the sending framer (made as by
// ws_close_frame): 1 when one was due (it is then no longer due), 0 when none
// is due, kWsNoMemory or kWsNoKey as for ws_frame.
int ws_pong_frame(const void** frame, long* frame_length);
// The close status that answers a receive status: for a close frame the
// status its answer echoes (the process-wide receiving framer's
// close_reply), 1009 for a payload over the limit, 1003 for the other data
// opcode, 1002 for the other refusals; 0 for data and "more".
int ws_rx_close_status(int rx_status);
// The same for the given receiving framer.
int ws_rx_close_reply(const WebSocketRxFraming* framer, int rx_status);

}  // namespace vorn
