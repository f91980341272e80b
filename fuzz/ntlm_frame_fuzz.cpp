// Fuzz target: the NTLM token frame decoder. The input's first byte chooses
// the framing key (bit 0: the default key or another); the rest is a token
// line's text as a peer sent it, decoded in place in a buffer of exactly its
// size (the sanitizers catch any touch outside it). A decoded token never
// exceeds the text's frame, and framing it again gives a text that decodes
// to the same token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/connhost/ntlm/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint8_t kOtherKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  static vorn::NtlmCipher* ciphers = [] {
    auto* c = new vorn::NtlmCipher[2];
    vorn::ntlm_cipher_init(&c[0], vorn::kNtlmKeyDefault);
    vorn::ntlm_cipher_init(&c[1], kOtherKey);
    return c;
  }();
  const vorn::NtlmCipher& cipher = ciphers[data[0] & 1];
  std::vector<char> text(data + 1, data + size);
  const size_t n = vorn::ntlm_decode(cipher, text.data(), text.size());
  if (n == 0) return 0;
  if (text.size() < 16 || n > text.size() / 2 - 8) std::abort();
  std::vector<char> again(vorn::ntlm_wire_size(n));
  std::memcpy(again.data(), text.data(), n);
  const std::vector<char> token(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  if (vorn::ntlm_encode(cipher, again.data(), again.size(), n) != again.size()) std::abort();
  if (vorn::ntlm_decode(cipher, again.data(), again.size()) != n) std::abort();
  if (std::memcmp(again.data(), token.data(), n) != 0) std::abort();
  return 0;
}
