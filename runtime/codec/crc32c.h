// CRC-32C, the Castagnoli cyclic redundancy check (reflected polynomial
// 0x82F63B78, initial value and final complement 0xFFFFFFFF), as iSCSI,
// SCTP and ext4 compute it: the check value of the nine bytes "123456789"
// is 0xE3069283.
//
// What holds:
// - crc32c_extend(crc32c_extend(0, a), b) is the CRC of a followed by b: a
//   value made of several pieces is checked in pieces.
// - Both ways of computing give the same value: the processor's CRC32
//   instruction (SSE 4.2, chosen once, when the processor has it) and eight
//   table look-ups per 8 bytes (crc32c_portable, everywhere).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// The CRC-32C of the length bytes at bytes, continuing from crc, the CRC of
// what came before them (0 for none). bytes may be null when length is 0.
uint32_t crc32c_extend(uint32_t crc, const uint8_t* bytes, size_t length);

// The same, always by the tables (what crc32c_extend does without the
// instruction).
uint32_t crc32c_portable(uint32_t crc, const uint8_t* bytes, size_t length);

}  // namespace vorn
