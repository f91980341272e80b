// Fuzz target: our TLS client reading what a server sends. The input's first
// byte chooses how the rest is handed in (bits 0-6: that many bytes per
// receive, 0: all at once) and whether the client has a verifier that
// accepts any server certificate (bit 7: the handshake then goes on past a
// certificate that does not verify, as a caller with a verifier lets it);
// the rest is the server's side of one connection. Each input gets a state of
// its own, as each connection of a program does (the credentials, and with
// them the trusted roots, are had per state), the client's hello and later
// records go nowhere, and the client runs the handshake (the server's
// certificate checked against the trusted roots and the name "localhost")
// and then reads until the input is used up. Whatever the input, the client
// ends with an error code or the end of the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "runtime/tls/tls.h"

namespace {

struct ServerBytes {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t step;
};

long from_server(void* user, void* buffer, long length) {
  auto* s = static_cast<ServerBytes*>(user);
  if (length <= 0) return -1;
  const size_t n = std::min({static_cast<size_t>(length), s->step, s->size - s->pos});
  std::copy(s->data + s->pos, s->data + s->pos + n, static_cast<uint8_t*>(buffer));
  s->pos += n;
  return static_cast<long>(n);
}

long to_server(void*, const void*, long length) { return length; }

int accept_any(vorn::VSSLSTATE*, void*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vorn::fuzz::fuzz_root();  // the user's certificate stores are the run's own (empty)
  const uint8_t control = data[0];
  ServerBytes server{data + 1, size - 1, 0, (control & 0x7F) == 0 ? size : (control & 0x7F)};
  vorn::VSSLSTATE* st = nullptr;
  if (vorn::tls_init(vorn::kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st) == 0) {
    if (control & 0x80) vorn::tls_set_verifier(st, accept_any, nullptr);
    const int r = vorn::tls_connect_custom(st, vorn::plat::PlatHandle{}, "localhost", to_server, from_server, &server);
    if (r == 0) {
      char buf[4096];
      for (size_t reads = 0;; ++reads) {
        const long n = vorn::tls_read(st, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (static_cast<size_t>(n) > sizeof buf || reads > size) std::abort();  // more than the input could hold
      }
    } else if (vorn::tls_error_code(st) != r) {
      std::abort();
    }
  }
  vorn::tls_free(&st);
  return 0;
}
