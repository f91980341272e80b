// Byte-order helpers. Every number inside a table file is unsigned big-endian
// (get_be / put_be, 1 to 4 bytes; the 64-bit forms for 8-byte fields); the
// process-status segment is little-endian (get_le / put_le).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vorn {

// The 4 bytes at p, most significant first: one load (and a byte swap on a
// little-endian machine).
inline uint32_t read_be32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// The n bytes (1 to 4) at p, most significant first.
inline uint32_t get_be(const void* p, int n) {
  if (n == 4) return read_be32(p);
  auto* b = static_cast<const uint8_t*>(p);
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// Stores the low n bytes of value at p, most significant first (the last
// byte is the lowest). Bytes beyond the fourth from the end become 0; n = 0
// writes nothing.
inline void put_be(void* p, uint32_t value, int n) {
  if (n == 4) {
    // One store (after a byte swap on a little-endian machine).
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
    std::memcpy(p, &value, sizeof value);
    return;
  }
  auto* b = static_cast<uint8_t*>(p);
  for (int i = n - 1; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// The 8 bytes at p, most significant first: one load, as read_be32.
inline uint64_t get_be64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Orders n bytes as memcmp does (by the sign of the result). Keys are short:
// they are compared eight and four bytes at a time, most significant first,
// without a call.
[[gnu::always_inline]] inline int bytes_order(const uint8_t* a, const uint8_t* b, uint32_t n) {
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    const uint64_t x = get_be64(a), y = get_be64(b);
    if (x != y) return x < y ? -1 : 1;
  }
  if (n >= 4) {
    const uint32_t x = read_be32(a), y = read_be32(b);
    if (x != y) return x < y ? -1 : 1;
    n -= 4;
    a += 4;
    b += 4;
  }
  for (; n > 0; --n, ++a, ++b)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// Bytes of entries still to search above which a bisection step asks for
// the entries the next step may read: a span of a few cache lines is left
// to the steps that read it.
inline constexpr uint32_t kBisectPrefetchSpan = 256;

// The number of the first of count entries of size bytes from entries (in
// key order) for which before(entry) does not hold, where it holds for a
// first run of them: count when it holds for all. A bisection that halves
// without a branch on the entries' bytes; while many entries are left, each
// step asks for both entries the next one may read, so that their reads
// overlap its own. count x size fits in 32 bits (the entries of a block).
template <typename Before>
[[gnu::always_inline]] inline uint32_t bisect_entries(const uint8_t* entries, uint32_t size, uint32_t count,
                                                      Before before) {
  if (count == 0 || size == 0) return 0;
  // Every entry before base lies before the place, which is at most len
  // entries after it.
  const uint8_t* base = entries;
  uint32_t len = count;
  for (const uint32_t far = kBisectPrefetchSpan / size; len > far && len > 1;) {
    const uint32_t half = len / 2;
    const uint8_t* middle = base + half * size;
    const uint32_t next = (len - half) / 2 * size;
    __builtin_prefetch(base + next);
    __builtin_prefetch(middle + next);
    base = before(middle) ? middle : base;
    len -= half;
  }
  for (; len > 1;) {
    const uint32_t half = len / 2;
    const uint8_t* middle = base + half * size;
    base = before(middle) ? middle : base;
    len -= half;
  }
  return static_cast<uint32_t>(base - entries) / size + static_cast<uint32_t>(before(base));
}

inline void put_be64(void* p, uint64_t value) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Little-endian reads and writes of n bytes (1 to 8).
inline uint64_t get_le(const void* p, int n) {
  auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

inline void put_le(void* p, uint64_t value, int n) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Reverse 2, 4 or 8 bytes in place.
inline void swap_bytes(void* p, int n) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    uint8_t t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}
inline void swap2(void* p) { swap_bytes(p, 2); }
inline void swap4(void* p) { swap_bytes(p, 4); }
inline void swap8(void* p) { swap_bytes(p, 8); }

// The 8 bytes of *d in reverse order at dest.
inline void double_to_be(void* dest, const double* d) {
  uint8_t tmp[8];
  std::memcpy(tmp, d, 8);
  swap8(tmp);
  std::memcpy(dest, tmp, 8);
}

// Bit (n - 1) mod 32 of word (n - 1) / 32 of words (1-based n); 0 for a null
// array or a word index at or beyond count (n = 0 included).
inline int bitset_test(uint32_t n, const uint32_t* words, uint32_t count) {
  if (words == nullptr || n == 0) return 0;
  uint32_t word = (n - 1) / 32;
  if (word >= count) return 0;
  return (words[word] >> ((n - 1) % 32)) & 1u;
}

}  // namespace vorn
