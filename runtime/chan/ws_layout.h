// The WebSocket frame as it travels on the wire (RFC 6455, section 5.2).
//
//   offset  size  field
//   0       1     FIN (bit 7), three reserved bits (6-4, must be 0), opcode (3-0)
//   1       1     MASK (bit 7), payload length (bits 6-0): 0-125 the length,
//                 126: a 16-bit length follows, 127: a 64-bit length follows
//   2       0/2/8 extended payload length, big-endian
//   2+ext   0/4   masking key (present when MASK is set)
//   ...           payload; byte i XORed with key byte (i mod 4) when masked
//
// A header is 2, 4 or 10 bytes, plus 4 with a key: at most 14.
#pragma once

#include <cstdint>

namespace vorn {

inline constexpr int kWsByteFlags = 0;   // FIN, reserved bits, opcode
inline constexpr int kWsByteLength = 1;  // MASK and the 7-bit length
inline constexpr int kWsExtLength = 2;   // offset of the extended length
inline constexpr int kWsBaseHeader = 2;  // the two fixed bytes

inline constexpr uint8_t kWsFin = 0x80;
inline constexpr uint8_t kWsReservedBits = 0x70;
inline constexpr uint8_t kWsOpcodeBits = 0x0F;
inline constexpr uint8_t kWsMaskBit = 0x80;
inline constexpr uint8_t kWsLengthBits = 0x7F;

inline constexpr uint8_t kWsLength16 = 126;  // the 7-bit length saying "16-bit length follows"
inline constexpr uint8_t kWsLength64 = 127;  // the 7-bit length saying "64-bit length follows"
inline constexpr uint64_t kWsMaxLength7 = 125;
inline constexpr uint64_t kWsMaxLength16 = 0xFFFF;
inline constexpr int kWsExt16 = 2;                                    // bytes of a 16-bit extended length
inline constexpr int kWsExt64 = 8;                                    // bytes of a 64-bit extended length
inline constexpr uint64_t kWsLength64TopBit = 0x8000000000000000ull;  // must be clear

inline constexpr int kWsKeyLength = 4;
inline constexpr int kWsMaxHeader = kWsBaseHeader + kWsExt64 + kWsKeyLength;
static_assert(kWsMaxHeader == 14, "the longest header: 2 fixed, 8 length, 4 key bytes");

// Opcodes.
inline constexpr uint8_t kWsOpContinuation = 0;
inline constexpr uint8_t kWsOpText = 1;
inline constexpr uint8_t kWsOpBinary = 2;
inline constexpr uint8_t kWsOpClose = 8;
inline constexpr uint8_t kWsOpPing = 9;
inline constexpr uint8_t kWsOpPong = 10;
inline constexpr uint64_t kWsMaxControlPayload = 125;  // control frames carry at most this much

// A close frame's payload: a 2-byte big-endian status, then an optional reason.
inline constexpr int kWsCloseStatusLength = 2;

// Close statuses.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseProtocolError = 1002;
inline constexpr int kWsCloseUnsupportedData = 1003;
inline constexpr int kWsCloseTooBig = 1009;

}  // namespace vorn
