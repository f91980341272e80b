// Base64 decoding over a bounded text into a bounded output.
#include "runtime/codec/base64.h"

#include <cstring>

namespace vorn {
namespace {

// A plain comparison with four characters, so the result doesn't depend on the locale as isspace
// would.
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

unsigned char_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

unsigned base64_next(const char** cursor, const char* end) {
  const char* p = *cursor;
  while (p < end && is_blank(*p)) ++p;
  if (p >= end) {
    *cursor = end;
    return 0;
  }
  *cursor = p + 1;
  return char_value(static_cast<unsigned char>(*p));
}

size_t base64_decode(const char* text, uint8_t* out, size_t out_size, long length, int terminate) {
  if (text == nullptr || out == nullptr) return 0;
  size_t room = out_size;
  // Taking the terminator's byte off first keeps n at most out_size - 1, so the closing out[n] = 0
  // always has a place.
  if (terminate) {
    if (room == 0) return 0;
    --room;  // kept for the terminator
  }
  const char* p = text;
  const char* end = text + (length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  size_t n = 0;
  auto put = [&](unsigned v) {
    if (n >= room) return false;
    out[n++] = static_cast<uint8_t>(v);
    return true;
  };
  for (;;) {
    while (p < end && is_blank(*p)) ++p;  // trailing blanks start no group
    if (p >= end) break;
    unsigned a = base64_next(&p, end);
    unsigned b = base64_next(&p, end);
    // Four 6-bit values fill 24 bits, the first one highest. "TWFu" gives 19, 22, 5 and 46, which
    // join to 0x4D616E and come out as the bytes "Man".
    unsigned bits = a << 18 | b << 12;
    if (p < end && *p == '=') {
      put(bits >> 16);
      break;
    }
    bits |= base64_next(&p, end) << 6;
    if (p < end && *p == '=') {
      // Three values carry 18 bits, enough for two bytes; the low two are dropped.
      if (put(bits >> 16)) put(bits >> 8 & 0xFF);
      break;
    }
    bits |= base64_next(&p, end);
    // The || stops at the first byte that finds no room, so the bytes already stored stay and are
    // counted in n.
    if (!put(bits >> 16) || !put(bits >> 8 & 0xFF) || !put(bits & 0xFF)) break;
  }
  if (terminate) out[n] = 0;
  return n;
}

// With 8 characters ending in "==" the size is 6 - 2 = 4. A null text skips the look at the
// padding and gives the full 6.
long base64_decoded_size(size_t length, const char* text) {
  if (length % 4 != 0) return -1;
  long size = static_cast<long>(length / 4 * 3);
  if (text != nullptr) {
    for (size_t i = length; i > 0 && text[i - 1] == '='; --i) --size;
  }
  return size;
}

}  // namespace vorn
