// Fuzz target: UTF-8 and base64 texts. The input is one text handed to every
// UTF-8 reader (validation, counting, decoding by sequence, by cursor and byte
// by byte, the width narrowing with and without kana) and to the base64
// decoder (its size rule, then decoding into exactly that room, terminated and
// not).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/codec/base64.h"
#include "runtime/codec/utf8.h"

namespace vorn {
namespace {

void utf8_readers(const char* text, size_t size) {
  const auto length = static_cast<ptrdiff_t>(size);
  (void)utf8_valid(text, length);
  (void)utf8_count(text, length);
  for (ptrdiff_t at = 0; at < length;) {
    uint32_t cp = 0;
    const int n = utf8_decode(&cp, text + at, length - at);
    if (n > 0) {
      char back[4];
      (void)utf8_encode(back, sizeof back, cp);
      (void)is_wide_char(cp);
      const char* cursor = text + at + n;
      (void)kana_at_cursor(cp, &cursor, text + length);
    }
    at += n > 0 ? n : 1;
  }
  for (const char* cursor = text; cursor < text + length;) {
    if (utf8_next(&cursor, text + length - cursor) == 0) ++cursor;
  }
  Utf8Span span{};
  for (size_t i = 0; i < size; ++i) {
    uint32_t word = static_cast<unsigned char>(text[i]);
    (void)utf8_feed(&span, &word);
  }
  Utf8State state{};
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (utf8_state_add(&state, byte) == 0) (void)utf8_state_start(&state, byte);
  }
  for (int kana = 0; kana <= 1; ++kana) {
    std::vector<char> copy(text, text + size);
    size_t len = copy.size();
    (void)width_normalise(copy.data(), &len, kana);
  }
}

void base64_readers(const char* text, size_t size) {
  const long want = base64_decoded_size(size, text);
  for (int terminate = 0; terminate <= 1; ++terminate) {
    const size_t room = (want > 0 ? static_cast<size_t>(want) : size) + static_cast<size_t>(terminate);
    std::vector<uint8_t> out(room == 0 ? 1 : room);
    (void)base64_decode(text, out.data(), room, static_cast<long>(size), terminate);
  }
  // A negative length reads to the terminator.
  std::vector<char> terminated(text, text + size);
  terminated.push_back('\0');
  std::vector<uint8_t> out(size + 1);
  (void)base64_decode(terminated.data(), out.data(), out.size(), -1, 1);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  vorn::utf8_readers(text, size);
  vorn::base64_readers(text, size);
  return 0;
}
