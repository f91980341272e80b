// Byte-order helpers of the platform layer: the little-endian numbers of the
// event-log file and any other layout the layer reads or writes. (The layer
// does not see the runtime's helpers; this is its one copy.)
#pragma once

#include <cstdint>

namespace vorn::plat {

// The n bytes (1 to 8) at p, least significant first.
inline uint64_t plat_get_le(const void* p, int n) {
  auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Stores the low n bytes (1 to 8) of value at p, least significant first.
inline void plat_put_le(void* p, uint64_t value, int n) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

inline uint32_t plat_get_le32(const void* p) { return static_cast<uint32_t>(plat_get_le(p, 4)); }
inline uint16_t plat_get_le16(const void* p) { return static_cast<uint16_t>(plat_get_le(p, 2)); }
inline void plat_put_le32(void* p, uint32_t v) { plat_put_le(p, v, 4); }
inline void plat_put_le16(void* p, uint16_t v) { plat_put_le(p, v, 2); }

}  // namespace vorn::plat
