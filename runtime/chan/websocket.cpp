// WebSocket framers. The receiving framer is a small state machine kept
// across reads:
//   HEADER (collected < header_length) -> PAYLOAD [ws_rx_header completes it]
//   PAYLOAD (remaining > 0) -> HEADER [ws_rx_process, when remaining reaches 0]
//   any -> HEADER [a refusal or a close frame: the connection has ended]
// and, beside it, whether a fragmented message is open (in_message: from a
// data frame without FIN to the continuation frame with FIN).
// Data payload bytes are unmasked in place and moved down over the headers,
// so the caller's buffer never grows and nothing outside it is touched; a
// control frame's payload (125 bytes at most) is gathered in the framer.

#include "runtime/chan/websocket.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/plat_sys.h"
#include "runtime/base/bytes.h"

namespace vorn {
namespace {

// Starts the next header: nothing collected, no key position.
void rx_next_header(WebSocketRxFraming* f) {
  f->collected = 0;
  f->header_length = 0;
  f->complete = 0;
  f->key_position = 0;
  f->remaining = 0;
  f->extension_length = 0;
}

// Ends the connection's receiving: a fresh header, no message open, no
// control payload. A ping taken before the end may still be answered.
void rx_end_connection(WebSocketRxFraming* f) {
  rx_next_header(f);
  f->in_message = 0;
  f->control_length = 0;
}

// The status a header of opcode op completes with.
int rx_kind(uint8_t op) {
  switch (op) {
    case kWsOpClose:
      return kWsRxClose;
    case kWsOpPing:
      return kWsRxPing;
    case kWsOpPong:
      return kWsRxPong;
    default:
      return kWsRxData;
  }
}

// The refusal status for the header's first two bytes, or kGoOn when the
// frame may go on (its kind given back through *kind).
constexpr int kGoOn = -1;
int rx_check_start(WebSocketRxFraming* f, int* kind) {
  const uint8_t b0 = f->header[kWsByteFlags];
  const uint8_t b1 = f->header[kWsByteLength];
  f->fin = (b0 & kWsFin) ? 1 : 0;
  if (b0 & kWsReservedBits) return kWsRxBadOpcode;
  const uint8_t op = b0 & kWsOpcodeBits;
  f->opcode = op;
  switch (op) {
    case kWsOpContinuation:
      if (!f->in_message) return kWsRxControl;
      break;
    case kWsOpText:
    case kWsOpBinary:
      if (op != f->data_opcode) return kWsRxWrongData;
      if (f->in_message) return kWsRxMalformed;  // the open message must end first
      break;
    case kWsOpClose:
    case kWsOpPing:
    case kWsOpPong:
      // Control frames are never fragmented and carry at most 125 bytes.
      if (!f->fin || (b1 & kWsLengthBits) > kWsMaxControlPayload) return kWsRxMalformed;
      break;
    default:
      return kWsRxBadOpcode;
  }
  *kind = rx_kind(op);
  if (((b1 & kWsMaskBit) != 0) != (f->masked != 0)) return kWsRxBadMask;
  const uint8_t len7 = b1 & kWsLengthBits;
  f->extension_length = len7 == kWsLength16 ? kWsExt16 : len7 == kWsLength64 ? kWsExt64 : 0;
  f->header_length = kWsBaseHeader + f->extension_length + (f->masked ? kWsKeyLength : 0);
  return kGoOn;
}

// XORs n payload bytes in place with the key, from the framer's key position
// on (which advances by n): eight bytes at a time with the key turned to
// start at that position, then the rest one by one.
void unmask(WebSocketRxFraming* f, uint8_t* p, size_t n) {
  uint8_t k[2 * kWsKeyLength];
  for (int i = 0; i < 2 * kWsKeyLength; ++i) k[i] = f->key[(f->key_position + i) % kWsKeyLength];
  uint64_t k8;
  static_assert(sizeof k8 == sizeof k, "eight bytes hold the key twice");
  std::memcpy(&k8, k, sizeof k8);
  size_t i = 0;
  for (; i + sizeof k8 <= n; i += sizeof k8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    w ^= k8;
    std::memcpy(p + i, &w, sizeof w);
  }
  for (; i < n; ++i) p[i] ^= k[i % kWsKeyLength];
  f->key_position = static_cast<int32_t>((static_cast<size_t>(f->key_position) + n) % kWsKeyLength);
}

// Whether a close status may come from a peer (RFC 6455, 7.4): the defined
// statuses other than those reserved for the end's own use (1004-1006,
// 1015), and those of libraries and applications.
bool close_status_valid(uint32_t status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

// A complete control frame: a ping's payload becomes the pong due, a close
// frame's status decides the answer; a pong needs nothing.
void rx_control_done(WebSocketRxFraming* f) {
  const auto n = static_cast<size_t>(f->control_length);
  if (f->opcode == kWsOpPing) {
    std::memcpy(f->pong, f->control, n);
    f->pong_length = f->control_length;
    f->pong_due = 1;
  } else if (f->opcode == kWsOpClose) {
    if (n == 0) {
      f->close_reply = kWsCloseNormal;
    } else {
      const uint32_t status = n >= kWsCloseStatusLength ? get_be(f->control, kWsCloseStatusLength) : 0;
      f->close_reply = close_status_valid(status) ? static_cast<int32_t>(status) : kWsCloseProtocolError;
    }
  }
  f->control_length = 0;
}

WebSocketRxFraming* g_rx = nullptr;
WebSocketTxFraming* g_tx = nullptr;

WebSocketRxFraming* rx_framer(uint8_t masked) {
  if (g_rx == nullptr) g_rx = new (std::nothrow) WebSocketRxFraming(masked, kWsOpBinary);
  return g_rx;
}

WebSocketTxFraming* tx_framer(uint8_t masked) {
  if (g_tx == nullptr) g_tx = new (std::nothrow) WebSocketTxFraming(masked);
  return g_tx;
}

// The sending framer for a frame the connection answers with (a close, a
// pong): made, when none exists, for the end the receiving framer serves.
WebSocketTxFraming* answer_framer() { return tx_framer(g_rx != nullptr && !g_rx->masked ? 1 : 0); }

// A control frame of opcode op with payload through the sending framer f
// (null: none could be made).
int control_frame(WebSocketTxFraming* f, uint8_t op, const void* payload, long length, const void** frame,
                  long* frame_length) {
  *frame = nullptr;
  *frame_length = 0;
  if (f == nullptr) return kWsNoMemory;
  const int st = ws_frame(f, op, payload, length);
  if (st != 1) return st;
  *frame = f->buffer;
  *frame_length = static_cast<long>(f->length);
  return 1;
}

int rx_with(uint8_t masked, void* buffer, long length, long* payload_length) {
  *payload_length = 0;
  WebSocketRxFraming* f = rx_framer(masked);
  if (f == nullptr) return kWsRxBadOpcode;  // no framer: the connection cannot go on
  return ws_rx_process(f, buffer, length, payload_length);
}

int tx_with(uint8_t masked, const void* data, long length, const void** frame, long* frame_length) {
  *frame = nullptr;
  *frame_length = 0;
  WebSocketTxFraming* f = tx_framer(masked);
  if (f == nullptr) return kWsNoMemory;
  int st = ws_frame(f, kWsOpBinary, data, length);
  if (st != 1) return st;
  *frame = f->buffer;
  *frame_length = static_cast<long>(f->length);
  return 1;
}

}  // namespace

WebSocketFraming::WebSocketFraming(uint8_t masked_flag, uint8_t fin_flag)
    : masked(masked_flag), fin(fin_flag), remaining(0), extension_length(0), key_position(0), key{}, header{} {}

WebSocketTxFraming::WebSocketTxFraming(uint8_t masked_flag) : WebSocketFraming(masked_flag, 1) {}

WebSocketTxFraming::~WebSocketTxFraming() { std::free(buffer); }

WebSocketRxFraming::WebSocketRxFraming(uint8_t masked_flag, uint8_t data_opcode_value)
    : WebSocketFraming(masked_flag, 0), data_opcode(data_opcode_value) {}

void ws_reset(WebSocketFraming* framer) {
  framer->remaining = 0;
  framer->extension_length = 0;
  framer->key_position = 0;
  std::memset(framer->header, 0, sizeof framer->header);
  framer->masked = 0;
  framer->fin = 1;
}

bool ws_tx_reserve(WebSocketTxFraming* framer, size_t size) {
  if (framer->capacity >= size) return true;
  void* block = std::malloc(size);
  if (block == nullptr) return false;
  std::free(framer->buffer);
  framer->buffer = static_cast<uint8_t*>(block);
  framer->capacity = size;
  return true;
}

void ws_tx_free_buffer(WebSocketTxFraming* framer) {
  std::free(framer->buffer);
  framer->buffer = nullptr;
  framer->length = 0;
  framer->capacity = 0;
}

const uint8_t* ws_out_buffer(const WebSocketTxFraming* framer) { return framer->buffer; }
size_t ws_out_length(const WebSocketTxFraming* framer) { return framer->length; }

int ws_build_header(WebSocketTxFraming* framer, int opcode, uint64_t length, int* header_length) {
  // A key a peer or an intermediary cannot foresee (RFC 6455, 5.3): from the
  // system's random source, a new one for every frame.
  if (framer->masked && !plat::plat_random_bytes(framer->key, kWsKeyLength)) return kWsNoKey;
  uint8_t* h = framer->header;
  const auto op = static_cast<uint8_t>(opcode);
  h[kWsByteFlags] =
      framer->fin ? static_cast<uint8_t>(kWsFin | (op & 0x7F)) : static_cast<uint8_t>(h[kWsByteFlags] | op);
  int n = kWsBaseHeader;
  if (length <= kWsMaxLength7) {
    h[kWsByteLength] = static_cast<uint8_t>(length);
  } else if (length <= kWsMaxLength16) {
    h[kWsByteLength] = kWsLength16;
    put_be(h + kWsExtLength, static_cast<uint32_t>(length), kWsExt16);
    n += kWsExt16;
  } else {
    h[kWsByteLength] = kWsLength64;
    put_be64(h + kWsExtLength, length);
    n += kWsExt64;
  }
  if (framer->masked) {
    h[kWsByteLength] |= kWsMaskBit;
    std::memcpy(h + n, framer->key, kWsKeyLength);
    n += kWsKeyLength;
  }
  framer->remaining = length;
  *header_length = n;
  return 1;
}

int ws_frame(WebSocketTxFraming* framer, int opcode, const void* data, long length) {
  if (length < 0 || (length > 0 && data == nullptr)) return kWsNoMemory;
  const auto n = static_cast<size_t>(length);
  if (n > SIZE_MAX - kWsMaxHeader || !ws_tx_reserve(framer, n + kWsMaxHeader)) return kWsNoMemory;
  int header_length = 0;
  const int st = ws_build_header(framer, opcode, n, &header_length);
  if (st != 1) return st;
  std::memcpy(framer->buffer, framer->header, static_cast<size_t>(header_length));
  uint8_t* out = framer->buffer + header_length;
  if (n > 0) std::memcpy(out, data, n);
  if (framer->masked) {
    for (size_t i = 0; i < n; ++i) out[i] ^= framer->key[i % kWsKeyLength];
  }
  framer->length = static_cast<size_t>(header_length) + n;
  return 1;
}

int ws_rx_header(WebSocketRxFraming* framer, const uint8_t* bytes, long length, long* consumed) {
  *consumed = 0;
  if (framer->complete) return rx_kind(framer->opcode);
  WebSocketRxFraming* f = framer;
  long taken = 0;
  while (f->collected < kWsBaseHeader && taken < length) f->header[f->collected++] = bytes[taken++];
  *consumed = taken;
  if (f->collected < kWsBaseHeader) return kWsRxMore;
  int kind = kWsRxData;
  if (f->header_length == 0) {
    f->key_position = 0;
    int st = rx_check_start(f, &kind);
    if (st != kGoOn) return st;
  } else {
    kind = rx_kind(f->opcode);
  }
  while (f->collected < f->header_length && taken < length) f->header[f->collected++] = bytes[taken++];
  *consumed = taken;
  if (f->collected < f->header_length) return kWsRxMore;
  uint64_t len = f->header[kWsByteLength] & kWsLengthBits;
  if (f->extension_length == kWsExt16) {
    len = get_be(f->header + kWsExtLength, kWsExt16);
  } else if (f->extension_length == kWsExt64) {
    len = get_be64(f->header + kWsExtLength);
    if (len & kWsLength64TopBit) return kWsRxMalformed;
  }
  if (kind == kWsRxData && len > f->limit) return kWsRxTooBig;
  f->remaining = len;
  if (f->masked) std::memcpy(f->key, f->header + kWsBaseHeader + f->extension_length, kWsKeyLength);
  f->complete = 1;
  if (kind == kWsRxData) f->in_message = f->fin ? 0 : 1;
  return kind;
}

int ws_rx_process(WebSocketRxFraming* framer, void* buffer, long length, long* payload_length) {
  *payload_length = 0;
  if (buffer == nullptr || length < 0) length = 0;
  auto* base = static_cast<uint8_t*>(buffer);
  long out = 0;  // payload bytes kept at the buffer's start
  long pos = 0;  // next unprocessed byte
  int status = kWsRxMore;
  while (pos < length) {
    long consumed = 0;
    status = ws_rx_header(framer, base + pos, length - pos, &consumed);
    pos += consumed;
    if (status == kWsRxMore) break;  // the partial header stays in the framer
    const bool data = status == kWsRxData;
    if (!data && status != kWsRxClose && status != kWsRxPing && status != kWsRxPong) {
      // A refusal ends the connection; the data before it is handed on.
      rx_end_connection(framer);
      break;
    }
    const uint64_t left = static_cast<uint64_t>(length - pos);
    const long n = static_cast<long>(framer->remaining < left ? framer->remaining : left);
    uint8_t* p = base + pos;
    if (framer->masked) unmask(framer, p, static_cast<size_t>(n));
    if (data) {
      if (n > 0 && out != pos) std::memmove(base + out, p, static_cast<size_t>(n));
      out += n;
    } else {
      // At most 125 bytes in all (the header said so).
      std::memcpy(framer->control + framer->control_length, p, static_cast<size_t>(n));
      framer->control_length += static_cast<int32_t>(n);
    }
    pos += n;
    framer->remaining -= static_cast<uint64_t>(n);
    if (framer->remaining != 0) {
      status = kWsRxMore;
      continue;
    }
    rx_next_header(framer);
    if (data) continue;
    rx_control_done(framer);
    if (status == kWsRxClose) {
      // The connection ends: the close payload is not handed on and the
      // next connection starts with a fresh header.
      rx_end_connection(framer);
      break;
    }
    status = kWsRxMore;  // a ping or a pong was taken: read on
  }
  *payload_length = out;
  return status;
}

int ws_rx_masked(void* buffer, long length, long* payload_length) { return rx_with(1, buffer, length, payload_length); }

int ws_rx_unmasked(void* buffer, long length, long* payload_length) {
  return rx_with(0, buffer, length, payload_length);
}

void ws_set_rx_limit(uint64_t limit) {
  if (WebSocketRxFraming* f = rx_framer(1)) f->limit = limit;
}

void ws_rx_restart() {
  if (g_rx == nullptr) return;
  rx_end_connection(g_rx);
  g_rx->pong_due = 0;
}

int ws_rx_unfinished(const WebSocketRxFraming* framer) {
  if (framer == nullptr) return 0;
  return framer->collected > 0 || framer->complete || framer->in_message ? 1 : 0;
}

int ws_rx_cut() {
  const int inside = ws_rx_unfinished(g_rx);
  ws_rx_restart();
  return inside;
}

int ws_tx_unmasked(const void* data, long length, const void** frame, long* frame_length) {
  return tx_with(0, data, length, frame, frame_length);
}

int ws_tx_masked(const void* data, long length, const void** frame, long* frame_length) {
  return tx_with(1, data, length, frame, frame_length);
}

int ws_close_frame(int status, const void** frame, long* frame_length) {
  uint8_t payload[kWsCloseStatusLength];
  put_be(payload, static_cast<uint32_t>(status), kWsCloseStatusLength);
  return control_frame(answer_framer(), kWsOpClose, payload, kWsCloseStatusLength, frame, frame_length);
}

int ws_close_frame_masked(int status, const void** frame, long* frame_length) {
  uint8_t payload[kWsCloseStatusLength];
  put_be(payload, static_cast<uint32_t>(status), kWsCloseStatusLength);
  return control_frame(tx_framer(1), kWsOpClose, payload, kWsCloseStatusLength, frame, frame_length);
}

int ws_pong_frame(const void** frame, long* frame_length) {
  *frame = nullptr;
  *frame_length = 0;
  if (g_rx == nullptr || !g_rx->pong_due) return 0;
  const int st = control_frame(answer_framer(), kWsOpPong, g_rx->pong, g_rx->pong_length, frame, frame_length);
  if (st == 1) g_rx->pong_due = 0;
  return st;
}

int ws_rx_close_status(int rx_status) { return ws_rx_close_reply(g_rx, rx_status); }

int ws_rx_close_reply(const WebSocketRxFraming* framer, int rx_status) {
  switch (rx_status) {
    case kWsRxData:
    case kWsRxMore:
      return 0;
    case kWsRxClose:
      return framer != nullptr ? framer->close_reply : kWsCloseNormal;
    case kWsRxTooBig:
      return kWsCloseTooBig;
    case kWsRxWrongData:
      return kWsCloseUnsupportedData;
    default:
      return kWsCloseProtocolError;
  }
}

}  // namespace vorn
