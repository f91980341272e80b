// TLS channel throughput against OpenSSL used directly, and WebSocket framing
// against the plain channel, all over loopback TCP.
//
// TLS: 1 MB writes from a client channel to a server channel (the reader
// drains with 1 MB reads), against SSL_write / SSL_read on the same kind of
// socket pair with the same certificate, protocol and cipher (OpenSSL's
// defaults: TLS 1.3), the server's name verified on both sides.
// WebSocket: 64 KB writes framed by the channel (unmasked, as a server sends)
// against plain channel writes; reads of masked client frames unframed by
// the channel against plain reads of the same number of bytes.
// 64 MB a run by default; 2 MB when VORN_BENCH_SMOKE=1.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/fs/plat_socket.h"
#include "platform/net/plat_tls.h"
#include "runtime/chan/channel.h"
#include "runtime/tls/tls.h"

namespace {

using vorn::plat::PlatHandle;

constexpr size_t kTlsWrite = 1u << 20;
constexpr size_t kWsWrite = 64u << 10;

size_t total_bytes() { return vorn::bench::smoke_run() ? (2u << 20) : (64u << 20); }

std::vector<char>& payload() {
  static std::vector<char> b(kTlsWrite, 'v');
  return b;
}

struct Pair {
  PlatHandle a, b;
  Pair() {
    PlatHandle l;
    if (!vorn::plat::plat_sock_listen("127.0.0.1", 0, 1, l) ||
        !vorn::plat::plat_sock_connect("127.0.0.1", vorn::plat::plat_sock_local_port(l), a) ||
        !vorn::plat::plat_sock_accept(l, b))
      std::abort();
    vorn::plat::plat_handle_close(l);
  }
};

// The certificate both sides use: a self-signed P-256 certificate for
// localhost, made once; its PKCS#12 file in the run's root, the certificate
// itself in the user's Root store there.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pfx = "/bench.pfx";  // library path
  std::string pem;                 // native path
  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create("", "bench", key, cert, nullptr, 0, 0, 0, 0, 0);
    FILE* f = std::fopen(vorn::bench::native_path(pfx).c_str(), "wb");
    if (p12 == nullptr || f == nullptr) std::abort();
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
    const std::string folder = vorn::bench::native_path("/" + vorn::plat::plat_tls_store_folder("Root"));
    std::filesystem::create_directories(folder);
    pem = folder + "/bench.pem";
    f = std::fopen(pem.c_str(), "wb");
    if (f == nullptr) std::abort();
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

Certificate& certificate() {
  static Certificate c;
  return c;
}

// Moves total bytes from writer to reader: the writer writes kTlsWrite bytes
// a call, a thread reads with a buffer of the same size.
template <typename Write, typename Read>
void transfer(size_t total, size_t piece, Write write, Read read) {
  std::thread reader([&] {
    std::vector<char> buf(piece);
    size_t got = 0;
    while (got < total) {
      long n = read(buf.data(), buf.size());
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  });
  for (size_t done = 0; done < total; done += piece)
    if (write(payload().data(), piece) != static_cast<long>(piece)) std::abort();
  reader.join();
}

void BM_TlsChannel(benchmark::State& state) {
  certificate();
  Pair p;
  vorn::VSSLSTATE* server = nullptr;
  vorn::VSSLSTATE* client = nullptr;
  std::thread t([&] {
    if (vorn::tls_init(0, certificate().pfx.c_str(), nullptr, nullptr, nullptr, &server) != 0 ||
        vorn::tls_accept(server, p.b, vorn::tls_socket_send, vorn::tls_socket_recv) != 0)
      std::abort();
  });
  if (vorn::tls_init(vorn::kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client) != 0 ||
      vorn::tls_connect(client, p.a, "localhost", vorn::tls_socket_send, vorn::tls_socket_recv) != 0)
    std::abort();
  t.join();
  vorn::Channel* c = vorn::chan_new_socket(p.a, "client", vorn::CHAN_TLS);
  vorn::Channel* s = vorn::chan_new_socket(p.b, "server", vorn::CHAN_TLS);
  c->object = client;
  s->object = server;
  for (auto _ : state) {
    transfer(
        total_bytes(), kTlsWrite, [&](const void* d, size_t n) { return vorn::chan_write(c, d, n); },
        [&](void* b, size_t n) { return vorn::chan_read(s, b, n); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  vorn::chan_close(c);
  vorn::chan_close(s);
}

void BM_OpensslDirect(benchmark::State& state) {
  Certificate& cert = certificate();
  Pair p;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_min_proto_version(cctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(sctx, cert.cert);
  SSL_CTX_use_PrivateKey(sctx, cert.key);
  SSL_CTX_load_verify_locations(cctx, cert.pem.c_str(), nullptr);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  SSL* ss = SSL_new(sctx);
  SSL* cs = SSL_new(cctx);
  SSL_set_fd(ss, p.b.fd);
  SSL_set_fd(cs, p.a.fd);
  SSL_set1_host(cs, "localhost");
  SSL_set_tlsext_host_name(cs, "localhost");
  std::thread t([&] {
    if (SSL_accept(ss) != 1) std::abort();
  });
  if (SSL_connect(cs) != 1) std::abort();
  t.join();
  for (auto _ : state) {
    transfer(
        total_bytes(), kTlsWrite,
        [&](const void* d, size_t n) {
          size_t w = 0;
          return SSL_write_ex(cs, d, n, &w) == 1 ? static_cast<long>(w) : -1L;
        },
        [&](void* b, size_t n) {
          size_t r = 0;
          return SSL_read_ex(ss, b, n, &r) == 1 ? static_cast<long>(r) : -1L;
        });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  SSL_free(cs);
  SSL_free(ss);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  vorn::plat::plat_handle_close(p.a);
  vorn::plat::plat_handle_close(p.b);
}

long raw_recv(const PlatHandle& h, void* b, size_t n) {
  size_t got = 0;
  return vorn::plat::plat_sock_recv(h, b, n, got) ? static_cast<long>(got) : -1;
}

long raw_send(const PlatHandle& h, const void* d, size_t n) {
  size_t sent = 0;
  return vorn::plat::plat_sock_send(h, d, n, sent) ? static_cast<long>(sent) : -1;
}

// Writes: the channel (framed or not) sends, the raw peer drains the bytes
// on the wire (header bytes included).
void channel_write(benchmark::State& state, uint32_t flags) {
  Pair p;
  vorn::Channel* ch = vorn::chan_new_socket(p.a, "w", flags);
  // A 64 KB frame has a 10-byte header (64-bit length, no key).
  const size_t per_write = kWsWrite + ((flags & vorn::CHAN_WEBSOCKET) ? 10 : 0);
  const size_t writes = total_bytes() / kWsWrite;
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      while (got < writes * per_write) {
        long n = raw_recv(p.b, buf.data(), buf.size());
        if (n <= 0) std::abort();
        got += static_cast<size_t>(n);
      }
    });
    for (size_t i = 0; i < writes; ++i)
      if (vorn::chan_write(ch, payload().data(), kWsWrite) != static_cast<long>(kWsWrite)) std::abort();
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * writes * kWsWrite));
  vorn::chan_close(ch);
  vorn::plat::plat_handle_close(p.b);
}

void BM_WsWrite(benchmark::State& state) { channel_write(state, vorn::CHAN_WEBSOCKET); }
void BM_PlainWrite(benchmark::State& state) { channel_write(state, 0); }

// Reads: the raw peer sends total bytes of payload (as masked binary frames
// of 64 KB for the framed channel), the channel reads them.
void channel_read(benchmark::State& state, bool framed) {
  Pair p;
  vorn::Channel* ch = vorn::chan_new_socket(p.a, "r", framed ? vorn::CHAN_WEBSOCKET : 0);
  std::string frame;
  if (framed) {
    // 64 KB needs the 64-bit length form.
    static_assert(kWsWrite > 0xFFFF, "the frame below is built with a 64-bit length");
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    frame = std::string("\x82\xFF", 2);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t{kWsWrite} >> (8 * i)) & 0xFF));
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < kWsWrite; ++i) frame.push_back(static_cast<char>('v' ^ key[i % 4]));
  } else {
    frame.assign(kWsWrite, 'v');
  }
  const size_t frames = total_bytes() / kWsWrite;
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t i = 0; i < frames; ++i)
        if (raw_send(p.b, frame.data(), frame.size()) != static_cast<long>(frame.size())) std::abort();
    });
    std::vector<char> buf(kWsWrite);
    size_t got = 0;
    while (got < frames * kWsWrite) {
      long n = vorn::chan_read(ch, buf.data(), buf.size());
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * kWsWrite));
  vorn::chan_close(ch);
  vorn::plat::plat_handle_close(p.b);
}

void BM_WsRead(benchmark::State& state) { channel_read(state, true); }
void BM_PlainRead(benchmark::State& state) { channel_read(state, false); }

BENCHMARK(BM_TlsChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WsRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_TlsChannel", "BM_OpensslDirect",
                       "TLS 1.3 on loopback TCP, server name verified, 1 MB writes, 1 MB reads"},
                      {"BM_WsWrite", "BM_PlainWrite", "64 KB channel writes; framed: one unmasked binary frame each"},
                      {"BM_WsRead", "BM_PlainRead", "channel reads of 64 KB payloads; framed: masked client frames"})
