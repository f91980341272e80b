// CRC-32C by the processor's CRC32 instruction where it has one, else by
// eight tables of 256 entries (slicing by 8), made at compile time.

#include "runtime/codec/crc32c.h"

#include <array>
#include <cstring>

namespace vorn {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected

// kTables[0] is the byte-at-a-time table; kTables[k][b] is the CRC of byte
// b followed by k zero bytes, so that eight bytes are taken in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}
constexpr Tables kTables = make_tables();
static_assert(kTables[0][1] == 0xF26B8303);  // the table's known second entry

// A little-endian 64-bit load (the CRC is reflected: the first byte is the lowest).
uint64_t load64(const uint8_t* p) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

// The instruction takes three cycles to give its result but can start one
// a cycle: the input is taken three strides at a time, each stride from its
// own register (the second and third from 0), and the three are joined by
// the shift: the state a stride of zero bytes leaves from a given state,
// which is linear in it (kShift, a table per state byte).
constexpr size_t kStride = 256;
using Shift = std::array<std::array<uint32_t, 256>, 4>;
// The state a stride of zero bytes leaves from v.
constexpr uint32_t zero_stride(uint32_t v) {
  for (size_t i = 0; i < kStride; ++i) v = (v >> 8) ^ kTables[0][v & 0xFF];
  return v;
}
// Each table entry is the sum of the images of its byte's bits, each bit's
// image taken once.
constexpr Shift make_shift() {
  std::array<uint32_t, 32> bit{};
  for (size_t j = 0; j < bit.size(); ++j) bit[j] = zero_stride(uint32_t{1} << j);
  Shift s{};
  for (size_t k = 0; k < s.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t v = 0;
      for (size_t j = 0; j < 8; ++j)
        if (((b >> j) & 1) != 0) v ^= bit[8 * k + j];
      s[k][b] = v;
    }
  }
  return s;
}
constexpr Shift kShift = make_shift();
static_assert(kShift[3][0xA5] == zero_stride(uint32_t{0xA5} << 24) && kShift[0][0x5A] == zero_stride(0x5A));
uint32_t shifted(uint64_t v) {
  return kShift[0][v & 0xFF] ^ kShift[1][(v >> 8) & 0xFF] ^ kShift[2][(v >> 16) & 0xFF] ^ kShift[3][(v >> 24) & 0xFF];
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  for (; n >= 3 * kStride; p += 3 * kStride, n -= 3 * kStride) {
    uint64_t b = 0, d = 0;
    for (size_t i = 0; i < kStride; i += 8) {
      uint64_t w[3];
      std::memcpy(&w[0], p + i, 8);
      std::memcpy(&w[1], p + kStride + i, 8);
      std::memcpy(&w[2], p + 2 * kStride + i, 8);
      c = __builtin_ia32_crc32di(c, w[0]);
      b = __builtin_ia32_crc32di(b, w[1]);
      d = __builtin_ia32_crc32di(d, w[2]);
    }
    c = shifted(shifted(c) ^ b) ^ d;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    c = __builtin_ia32_crc32di(c, w);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}

bool has_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t crc32c_portable(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t c = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    const uint64_t w = load64(p) ^ c;
    c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  for (; n > 0; ++p, --n) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return ~c;
}

uint32_t crc32c_extend(uint32_t crc, const uint8_t* bytes, size_t length) {
#if defined(__x86_64__)
  if (has_instruction()) return hardware(crc, bytes, length);
#endif
  return crc32c_portable(crc, bytes, length);
}

}  // namespace vorn
