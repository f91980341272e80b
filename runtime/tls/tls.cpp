// TLS states over the platform's security package.
//
// A handshake is a loop of package steps: the peer's bytes go in, the tokens
// the package hands out are sent, until the package reports the handshake
// complete. Bytes of the first records that arrive with the last handshake
// flight stay inside the package and are decrypted by the first read.
// Decrypted bytes the caller had no room for stay inside the package too
// (tls_pending_bytes), so a short read never receives while any are waiting.
//
// States of a state: NEW [tls_init] -> HANDSHAKE [tls_accept / tls_connect]
// -> OPEN (context set) -> CLOSED [tls_shutdown, or the peer's close
// notification] -> freed [tls_free]. A client may go from OPEN or CLOSED to
// HANDSHAKE again on the same socket [tls_reconnect, and tls_read at the
// peer's close once tls_enable_reconnect set the flag]; a reconnect that fails
// leaves no context.

#include "runtime/tls/tls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/base/tls_text.h"
#include "runtime/chan/channel.h"
#include "runtime/files/fileutil.h"
#include "runtime/report/message.h"

namespace vorn {
namespace {

constexpr size_t kMaxErrorText = 511;
constexpr size_t kMaxSubject = 256;  // a subject text must be shorter
constexpr size_t kMaxPassword = 1023;  // the longest PFX password taken
constexpr const char kSubjectPrefix[] = "*SubjectString";
constexpr const char kPasswordVariable[] = "VSSL_PASSWD";
constexpr const char kOldProtocolsVariable[] = "VORN_ALLOW_SSL_V3";
constexpr size_t kHandshakeChunk = 17 * 1024;  // one receive during a handshake

void* default_alloc(size_t size) { return heap_alloc(size); }
void* default_realloc(void* block, size_t size) { return heap_realloc(block, size); }
void default_release(void* block) { heap_free(block); }

int fail(VSSLSTATE* st, int code) {
  st->error = code;
  return code;
}

char* copy_text(VSSLSTATE* st, const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  auto* p = static_cast<char*>(st->allocate(n + 1));
  if (p != nullptr) std::memcpy(p, text, n + 1);
  return p;
}

// The channel layer's TLS operations: the channel's object is the state.
long chan_tls_read(Channel* ch, void* buf, size_t size) {
  auto* st = static_cast<VSSLSTATE*>(ch->object);
  if (st == nullptr) {
    set_errno(CHAN_EIO);
    return -1;
  }
  long r = tls_read(st, buf, size, 0);
  if (r < 0) set_errno(CHAN_EIO);
  return r;
}

long chan_tls_write(Channel* ch, const void* data, size_t length) {
  auto* st = static_cast<VSSLSTATE*>(ch->object);
  if (st == nullptr) {
    set_errno(CHAN_EIO);
    return -1;
  }
  long r = tls_write(st, data, length, 0);
  if (r <= 0) set_errno(CHAN_EPIPE);
  return r;
}

void chan_tls_release(Channel* ch) {
  auto* st = static_cast<VSSLSTATE*>(ch->object);
  // The standard streams share one state (tls_server_on_std): only the last
  // of them to close frees it.
  for (Channel* other : {chan_stdin(), chan_stdout(), chan_stderr()}) {
    if (st != nullptr && other != ch && (other->flags & CHAN_TLS) && other->object == st) {
      ch->object = nullptr;
      return;
    }
  }
  tls_free(&st);
  ch->object = nullptr;
}

constexpr ChanTlsOps kChanTls = {.read = chan_tls_read, .write = chan_tls_write, .release = chan_tls_release};
std::once_flag g_register_once;

// Sends all of out with the state's send function: 0 on success, else the
// handshake error (13 nothing sent, 15 failure).
int send_all(VSSLSTATE* st, const std::vector<uint8_t>& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    const long n = tls_send(st, out.data() + pos, static_cast<long>(out.size() - pos), 0);
    if (n == 0) return kTlsErrSentNothing;
    if (n < 0) return kTlsErrSend;
    pos += static_cast<size_t>(n);
  }
  return 0;
}

// The handshake loop: steps the package until it completes. receive_first:
// receive before the first step (a server waits for the client's hello).
int handshake(VSSLSTATE* st, bool client, bool receive_first) {
  std::vector<uint8_t> in(kHandshakeChunk);
  std::vector<uint8_t> out;
  size_t have = 0;
  bool first = true;
  for (;;) {
    if (!first || receive_first) {
      const long n = tls_recv(st, in.data(), static_cast<long>(in.size()), 0);
      if (n == 0) return fail(st, kTlsErrPeerClosed);
      if (n < 0) return fail(st, kTlsErrReceive);
      have = static_cast<size_t>(n);
    }
    out.clear();
    const int r = plat::plat_tls_handshake(st->context, in.data(), have, out);
    have = 0;
    const int sent = send_all(st, out);  // an alert that explains a failure goes out too
    if (r == plat::kTlsFailed) {
      const long verdict = client ? plat::plat_tls_verify_result(st->context) : 0;
      if (client && verdict > 0) {
        st->verify_error = verdict;
        tls_set_error(st, "server certificate: %s", plat::plat_tls_verify_text(verdict).c_str());
        return fail(st, kTlsErrServerCert);
      }
      tls_set_error(st, "%s", plat::plat_tls_error_text().c_str());
      return fail(st, first && client ? kTlsErrFirstStep : kTlsErrPackage);
    }
    if (sent != 0) return fail(st, sent);
    first = false;
    if (r == plat::kTlsOk) break;
  }
  if (!tls_verify_peer(st, client ? 1 : 0)) {
    tls_set_error(st, "%s certificate: %s", client ? "server" : "client",
                  plat::plat_tls_verify_text(st->verify_error).c_str());
    return fail(st, client ? kTlsErrServerCert : kTlsErrClientCert);
  }
  st->sizes = plat::plat_tls_sizes(st->context);
  st->output.reserve(st->sizes.header + st->sizes.max_message + st->sizes.trailer);
  st->input.resize(st->sizes.header + st->sizes.max_message + st->sizes.trailer);
  st->error = 0;
  return 0;
}

// Makes the context for a handshake; false (error set) when it cannot.
bool new_context(VSSLSTATE* st, const char* target) {
  plat::plat_tls_context_free(st->context);
  st->context = nullptr;
  st->peer_closed = 0;
  st->cut = 0;
  if (st->credentials == nullptr) {
    fail(st, kTlsErrCredentials);
    return false;
  }
  // Without a verifier the package refuses a bad certificate itself.
  st->context = plat::plat_tls_context_new(st->credentials, target, st->verifier == nullptr);
  if (st->context == nullptr) {
    tls_set_error(st, "%s", plat::plat_tls_error_text().c_str());
    fail(st, kTlsErrPackage);
    return false;
  }
  return true;
}

int connect_with(VSSLSTATE* st, plat::PlatHandle socket, const char* target) {
  st->socket = socket;
  if (target != nullptr && target != st->target_copy) tls_set_name(st, target);
  const char* name = st->target != nullptr ? st->target : st->target_copy;
  if (!new_context(st, name)) return st->error;
  return handshake(st, true, false);
}

// The certificates imported from PKCS#12 files for the life of the process:
// the password is read once and leaves the environment, so a later state
// with the same file takes the import made for the first. A file is known by
// where it lies and by its size and modification time (a file replaced in
// place is imported anew).
struct PfxImports {
  std::mutex mu;
  std::map<std::string, plat::PlatTlsCert*> by_file;
};

PfxImports& pfx_imports() {
  static PfxImports* imports = new PfxImports;  // never freed: states may use it until the end
  return *imports;
}

// Wipes a password copy when it goes out of scope.
struct Password {
  char text[kMaxPassword + 1] = {};
  bool set = false;
  ~Password() { secret_wipe(text, sizeof text); }
};

// The certificate of the PKCS#12 file (kept in the imports, not owned by
// the caller), importing it on first use; null with the message set (error
// 9) when it cannot be had. The password is taken out of the environment
// first, whatever happens next: neither the process nor its children keep
// it.
const plat::PlatTlsCert* load_pfx(VSSLSTATE* st, const char* file) {
  Password password;
  password.set = env_take_secret(kPasswordVariable, password.text, sizeof password.text);
  std::string key;
  StatInfo info{};
  if (plat::plat_native_path(file, key) && stat_path(file, &info) != 0)
    key += "\n" + std::to_string(info.size) + ":" + std::to_string(info.mtime);
  else
    key.clear();
  PfxImports& imports = pfx_imports();
  std::lock_guard<std::mutex> lock(imports.mu);
  if (auto it = imports.by_file.find(key); !key.empty() && it != imports.by_file.end()) return it->second;
  Channel* ch = chan_open(file, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) {
    tls_set_error(st, "not found '%s'", file);
    fail(st, kTlsErrCertificate);
    return nullptr;
  }
  FileMapping m{};
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  if (!chan_map_readonly(ch, &m, &begin, &end)) {
    mapping_close(&m);
    chan_close(ch);
    tls_set_error(st, "not mapped in '%s'", file);
    fail(st, kTlsErrCertificate);
    return nullptr;
  }
  plat::PlatTlsCert* cert =
      plat::plat_tls_cert_from_pfx(begin, static_cast<size_t>(end - begin), password.set ? password.text : nullptr);
  mapping_close(&m);
  chan_close(ch);
  if (cert == nullptr) {
    tls_set_error(st, "certificate import '%s' %d", file, static_cast<int>(plat::plat_last_error()));
    fail(st, kTlsErrCertificate);
    return nullptr;
  }
  if (key.empty()) {
    // Not to be found again: kept as long as the process.
    key = "\n" + std::to_string(imports.by_file.size());
  }
  imports.by_file.emplace(key, cert);
  return cert;
}

}  // namespace

// ---------------------------------------------------------------------------

int tls_init(uint32_t mode, const char* certificate, TlsAllocFn allocate, TlsReallocFn reallocate, TlsReleaseFn release,
             VSSLSTATE** out) {
  *out = nullptr;
  if (allocate == nullptr) allocate = default_alloc;
  if (reallocate == nullptr) reallocate = default_realloc;
  if (release == nullptr) release = default_release;
  void* block = allocate(sizeof(VSSLSTATE));
  if (block == nullptr) return kTlsErrMemory;
  std::memset(block, 0, sizeof(VSSLSTATE));
  auto* st = new (block) VSSLSTATE;
  st->allocate = allocate;
  st->reallocate = reallocate;
  st->release = release;
  st->mode = mode;
  std::call_once(g_register_once, [] { chan_set_tls_ops(&kChanTls); });
  *out = st;
  const char* old = env_get(kOldProtocolsVariable);
  if (old != nullptr && *old != '\0') {
    // Older protocols are not offered whatever the setting says.
    tls_set_error(st, "%s is set: SSL 3.0, TLS 1.0 and TLS 1.1 are refused, TLS 1.2 is the lowest protocol",
                  kOldProtocolsVariable);
    return fail(st, kTlsErrProtocol);
  }
  st->error = tls_load_certificate(st, certificate);
  return st->error;
}

int tls_load_certificate(VSSLSTATE* st, const char* certificate) {
  if (st == nullptr) return kTlsErrNoState;
  const plat::PlatTlsCert* cert = nullptr;
  if (certificate != nullptr && *certificate != '\0') {
    if (certificate[0] == '*') {
      char subject[kMaxSubject];
      if (!tls_parse_quoted(certificate + 1, kSubjectPrefix + 1, sizeof kSubjectPrefix - 2, subject, sizeof subject)) {
        tls_set_error(st, "bad certificate subject '%s'", certificate);
        return fail(st, kTlsErrCertificate);
      }
      plat::plat_tls_cert_free(st->certificate);
      st->certificate = plat::plat_tls_cert_from_store("MY", subject);
      if (st->certificate == nullptr) {
        tls_set_error(st, "no certificate with subject '%s'", subject);
        return fail(st, kTlsErrCertificate);
      }
      cert = st->certificate;
    } else if ((cert = load_pfx(st, certificate)) == nullptr) {
      return st->error;
    }
    st->has_certificate = 1;
  }
  plat::plat_tls_cred_free(st->credentials);
  st->credentials = plat::plat_tls_cred_acquire((st->mode & kTlsModeClient) != 0, cert);
  plat::plat_tls_cert_free(st->certificate);  // the credentials hold their own copy
  st->certificate = nullptr;
  if (st->credentials == nullptr) {
    tls_set_error(st, "%s", plat::plat_tls_error_text().c_str());
    return fail(st, kTlsErrCredentials);
  }
  return 0;
}

void tls_free(VSSLSTATE** state) {
  if (state == nullptr || *state == nullptr) return;
  VSSLSTATE* st = *state;
  plat::plat_tls_context_free(st->context);
  plat::plat_tls_cred_free(st->credentials);
  plat::plat_tls_cert_free(st->certificate);
  if (st->reconnect_event != nullptr) plat::plat_close_handle(st->reconnect_event);
  TlsReleaseFn release = st->release;
  release(st->target_copy);
  release(st->error_text);
  st->~VSSLSTATE();
  release(st);
  *state = nullptr;
}

int tls_accept(VSSLSTATE* st, plat::PlatHandle socket, TlsSendFn send, TlsRecvFn receive) {
  if (st == nullptr) return kTlsErrNoState;
  st->socket = socket;
  st->send = send;
  st->receive = receive;
  st->custom_send = nullptr;
  st->custom_receive = nullptr;
  if (!new_context(st, nullptr)) return st->error;
  return handshake(st, false, true);
}

int tls_connect(VSSLSTATE* st, plat::PlatHandle socket, const char* target, TlsSendFn send, TlsRecvFn receive) {
  if (st == nullptr) return kTlsErrNoState;
  st->send = send;
  st->receive = receive;
  st->custom_send = nullptr;
  st->custom_receive = nullptr;
  return connect_with(st, socket, target);
}

int tls_connect_custom(VSSLSTATE* st, plat::PlatHandle socket, const char* target, TlsCustomSendFn send,
                       TlsCustomRecvFn receive, void* user) {
  if (st == nullptr) return kTlsErrNoState;
  st->send = nullptr;
  st->receive = nullptr;
  st->custom_send = send;
  st->custom_receive = receive;
  st->custom_user = user;
  return connect_with(st, socket, target);
}

int tls_shutdown(VSSLSTATE* st) {
  if (st == nullptr) return kTlsErrNoState;
  if (st->context == nullptr) return 0;
  std::vector<uint8_t> out;
  int r = 0;
  if (plat::plat_tls_shutdown(st->context, out) == plat::kTlsOk) r = send_all(st, out);
  plat::plat_tls_context_free(st->context);
  st->context = nullptr;
  plat::plat_tls_cred_free(st->credentials);
  st->credentials = nullptr;
  return r;
}

void tls_set_verifier(VSSLSTATE* st, TlsVerifierFn verifier, void* user) {
  if (st == nullptr) return;
  st->verifier = verifier;
  st->verifier_user = user;
}

int tls_verify_peer(VSSLSTATE* st, int client) {
  if (st == nullptr) return 0;
  if (st->verifier == nullptr) {
    if (!client) return 1;  // no client certificate was asked for
    // The handshake itself refused a certificate that does not verify; one
    // that arrives here unverified (none sent) is refused.
    st->verify_error = plat::plat_tls_verify_result(st->context);
    return st->verify_error == 0 ? 1 : 0;
  }
  plat::PlatTlsCert* peer = plat::plat_tls_peer_cert(st->context);
  if (peer == nullptr) {
    st->verify_error = -1;
    return 0;
  }
  const int valid = tls_verify_chain(st, peer, client);
  plat::plat_tls_cert_free(peer);
  if (valid) return 1;
  return st->verifier(st, st->verifier_user) != 0 ? 1 : 0;
}

int tls_verify_chain(VSSLSTATE* st, const plat::PlatTlsCert* certificate, int client) {
  if (st == nullptr) return 0;
  const char* target = client ? (st->target != nullptr ? st->target : st->target_copy) : nullptr;
  return tls_verify_server(st, certificate, target, client, &st->verify_error);
}

int tls_verify_server(VSSLSTATE*, const plat::PlatTlsCert* certificate, const char* target, int server,
                      long* policy_error) {
  const long result = plat::plat_tls_cert_verify(certificate, server != 0, target);
  if (policy_error != nullptr) *policy_error = result;
  return result == 0 ? 1 : 0;
}

int tls_reconnect(VSSLSTATE* st) {
  if (st == nullptr) return kTlsErrNoState;
  plat::plat_tls_context_free(st->context);
  st->context = nullptr;
  st->has_certificate = 0;
  if (const int r = tls_load_certificate(st, nullptr); r != 0) return r;
  if (st->custom_send == nullptr || st->custom_receive == nullptr) {
    st->custom_send = nullptr;
    st->custom_receive = nullptr;
  }
  const int r = connect_with(st, st->socket, st->target_copy);
  if (r != 0) {
    // A half-done context would read as an open connection.
    plat::plat_tls_context_free(st->context);
    st->context = nullptr;
  }
  return r;
}

int tls_redo_handshake(VSSLSTATE* st) { return tls_reconnect(st); }

long tls_recv(VSSLSTATE* st, void* buffer, long length, int flags) {
  if (st == nullptr) return -1;
  if (st->custom_receive != nullptr) return st->custom_receive(st->custom_user, buffer, length);
  if (st->receive != nullptr) return st->receive(st->socket, buffer, length, flags);
  return -1;
}

long tls_send(VSSLSTATE* st, const void* data, long length, int flags) {
  if (st == nullptr) return -1;
  if (st->custom_send != nullptr) return st->custom_send(st->custom_user, data, length);
  if (st->send != nullptr) return st->send(st->socket, data, length, flags);
  return -1;
}

long tls_socket_recv(plat::PlatHandle socket, void* buffer, long length, int) {
  size_t got = 0;
  if (length < 0 || !plat::plat_sock_recv(socket, buffer, static_cast<size_t>(length), got)) return -1;
  return static_cast<long>(got);
}

long tls_socket_send(plat::PlatHandle socket, const void* data, long length, int) {
  size_t sent = 0;
  if (length < 0 || !plat::plat_sock_send(socket, data, static_cast<size_t>(length), sent)) return -1;
  return static_cast<long>(sent);
}

long tls_read(VSSLSTATE* st, void* buffer, size_t size, int) {
  if (st == nullptr || st->context == nullptr) {
    if (st != nullptr) fail(st, kTlsErrNoState);
    return -1;
  }
  if (size == 0) return 0;
  if (st->peer_closed) return 0;
  std::vector<uint8_t> reply;
  size_t have = 0;
  for (;;) {
    size_t got = 0;
    reply.clear();
    const int r = plat::plat_tls_decrypt(st->context, st->input.data(), have, buffer, size, got, reply);
    if (!reply.empty()) send_all(st, reply);
    if (r == plat::kTlsOk) {
      plat::plat_set_last_error(0);
      return static_cast<long>(got);
    }
    if (r == plat::kTlsClosed) {
      // The peer is closing: answer with our close notification. Every
      // later read reports the end again, unless a reconnect opens a new
      // connection on the socket.
      st->peer_closed = 1;
      if (st->reconnect) {
        tls_shutdown(st);
        tls_reconnect(st);
        if (st->reconnect_event != nullptr) plat::plat_event_set(st->reconnect_event);
        return 0;
      }
      reply.clear();
      if (plat::plat_tls_shutdown(st->context, reply) == plat::kTlsOk) send_all(st, reply);
      return 0;
    }
    if (r != plat::kTlsIncomplete) {
      tls_set_error(st, "%s", plat::plat_tls_error_text().c_str());
      fail(st, kTlsErrDecrypt);
      return -1;
    }
    const long n = tls_recv(st, st->input.data(), static_cast<long>(st->input.size()), 0);
    if (n < 0) return -1;
    if (n == 0) {
      // The stream ended without the peer's close notification. Between
      // records that reads as the end of the data, as it always has, and
      // tls_end_unexpected tells it from a closed one. Inside a record it is
      // a cut connection, not the end of the data: what came of the record
      // cannot be trusted.
      st->cut = 1;
      if (!plat::plat_tls_input_pending(st->context)) return 0;
      tls_set_error(st, "the stream ended inside a record (unexpected end of file)");
      fail(st, kTlsErrPeerClosed);
      return -1;
    }
    have = static_cast<size_t>(n);
  }
}

long tls_write(VSSLSTATE* st, const void* data, size_t length, int) {
  if (st == nullptr || st->context == nullptr) {
    if (st != nullptr) fail(st, kTlsErrNoState);
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t piece_max = st->sizes.max_message;
  size_t done = 0;
  while (done < length) {
    const size_t piece = length - done < piece_max ? length - done : piece_max;
    st->output.clear();
    if (plat::plat_tls_encrypt(st->context, p + done, piece, st->output) != plat::kTlsOk) return -1;
    size_t pos = 0;
    while (pos < st->output.size()) {
      const long n = tls_send(st, st->output.data() + pos, static_cast<long>(st->output.size() - pos), 0);
      if (n <= 0) return n;
      pos += static_cast<size_t>(n);
    }
    done += piece;
  }
  if (done > 0) plat::plat_set_last_error(0);
  return static_cast<long>(done);
}

int tls_select(int count, Channel* const* channels, TlsReadSet* set, long timeout_ms) {
  set->count = 0;
  const size_t n = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), kTlsSelectMax);
  auto add = [set](const plat::PlatHandle& h) {
    for (uint32_t i = 0; i < set->count; ++i) {
      if (set->handles[i].fd == h.fd) return;
    }
    if (set->count < kTlsSelectMax) set->handles[set->count++] = h;
  };
  for (size_t i = 0; i < n; ++i) {
    const Channel* ch = channels[i];
    if ((ch->flags & CHAN_TLS) && tls_pending_bytes(static_cast<const VSSLSTATE*>(ch->object)) > 0) add(ch->handle);
  }
  // The socket to ask: a TLS channel's state's, else the channel's own.
  plat::PlatHandle sockets[kTlsSelectMax];
  for (size_t i = 0; i < n; ++i) {
    const auto* st = (channels[i]->flags & CHAN_TLS) ? static_cast<const VSSLSTATE*>(channels[i]->object) : nullptr;
    sockets[i] = st != nullptr && st->socket.valid() ? st->socket : channels[i]->handle;
  }
  const bool some_decrypted = set->count > 0;
  if (some_decrypted && set->count == n) return static_cast<int>(set->count);
  bool ready[kTlsSelectMax];
  const int r = plat::plat_sock_select_read(sockets, n, some_decrypted ? 0 : timeout_ms, ready);
  if (r < 0) return some_decrypted ? static_cast<int>(set->count) : -1;
  for (size_t i = 0; i < n; ++i) {
    if (ready[i]) add(channels[i]->handle);
  }
  return static_cast<int>(set->count);
}

int tls_server_on_std() {
  const char* spec = env_get("VSSL_SERVER_CERT");
  if (spec == nullptr || *spec == '\0') return 0;
  VSSLSTATE* st = nullptr;
  char text[1024];
  int r = tls_init(4, spec, nullptr, nullptr, nullptr, &st);
  if (r != 0) {
    tls_error_text(st, text, sizeof text);
    print_message(3, "Failed to initialise for certicate = '%s', SSL error = '%s' (%d)", spec, text, r);
    tls_free(&st);
    return r;
  }
  Channel* in = chan_stdin();
  if (!in->handle.valid()) chan_init_std();
  r = tls_accept(st, in->handle, tls_socket_send, tls_socket_recv);
  if (r != 0) {
    tls_error_text(st, text, sizeof text);
    print_message(3, "Failed to create SSL socket, SSL error = '%s' (%d)", text, r);
    tls_free(&st);
    return r;
  }
  in->flags |= CHAN_TLS | CHAN_WRITABLE;
  chan_stdout()->flags |= CHAN_TLS | CHAN_READABLE;
  chan_stderr()->flags |= CHAN_TLS | CHAN_READABLE;
  in->object = st;
  chan_stdout()->object = st;
  chan_stderr()->object = st;
  return 0;
}

// ---------------------------------------------------------------------------

int tls_error_code(const VSSLSTATE* st) { return st == nullptr ? kTlsErrNoState : st->error; }

int tls_error_text_short(const VSSLSTATE* st, char* buffer, size_t size) {
  if (buffer == nullptr) return -1;
  const int code = tls_error_code(st);
  if (code == 0) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  return snprintf_bounded(buffer, static_cast<long>(size), "SSL err %u (%s)", static_cast<unsigned>(code),
                          tls_code_text(code));
}

int tls_error_text(const VSSLSTATE* st, char* buffer, size_t size) {
  int n = tls_error_text_short(st, buffer, size);
  if (n <= 0) return n;
  if (st != nullptr && st->error_text != nullptr)
    n += snprintf_bounded(buffer + n, static_cast<long>(size) - n, " E:%s", st->error_text);
  const int err = get_errno();
  const uint32_t system_error = plat::plat_last_error();
  if (err != 0 || system_error != 0) {
    char sys[256];
    error_text(err, system_error, sys, sizeof sys);
    n += snprintf_bounded(buffer + n, static_cast<long>(size) - n, " S:%s", sys);
  }
  return n;
}

void tls_set_error(VSSLSTATE* st, const char* format, ...) {
  if (st == nullptr) return;
  char text[kMaxErrorText + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf_bounded(text, sizeof text, format, ap);
  va_end(ap);
  st->release(st->error_text);
  st->error_text = copy_text(st, text);
}

plat::PlatHandle tls_set_socket(VSSLSTATE* st, plat::PlatHandle socket) {
  if (st == nullptr) return plat::PlatHandle{};
  plat::PlatHandle previous = st->socket;
  st->socket = socket;
  return previous;
}

void tls_set_target(VSSLSTATE* st, const char* target) {
  if (st != nullptr) st->target = target;
}

const char* tls_target(const VSSLSTATE* st, const char* fallback) {
  return st != nullptr && st->target != nullptr ? st->target : fallback;
}

void tls_set_name(VSSLSTATE* st, const char* name) {
  if (st == nullptr) return;
  st->release(st->target_copy);
  st->target_copy = copy_text(st, name);
}

void tls_set_user(VSSLSTATE* st, void* user) {
  if (st != nullptr) st->custom_user = user;
}

long tls_verify_error(const VSSLSTATE* st) { return st == nullptr ? 0 : st->verify_error; }
plat::PlatTlsContext* tls_context(const VSSLSTATE* st) { return st == nullptr ? nullptr : st->context; }
int tls_is_open(const VSSLSTATE* st) { return st != nullptr && st->context != nullptr ? 1 : 0; }
int tls_end_unexpected(const VSSLSTATE* st) { return st != nullptr && st->cut != 0 ? 1 : 0; }
size_t tls_pending_bytes(const VSSLSTATE* st) { return st == nullptr ? 0 : plat::plat_tls_pending(st->context); }

int tls_enable_reconnect(VSSLSTATE* st) {
  if (st == nullptr || st->reconnect_event != nullptr) return 0;
  st->reconnect_event = plat::plat_event_create(nullptr, false, false, false);
  if (st->reconnect_event == nullptr) return 0;
  st->reconnect = 1;
  return 1;
}

void tls_set_reconnect(VSSLSTATE* st, int flag) {
  if (st != nullptr) st->reconnect = flag != 0 ? 1 : 0;
}

int tls_reconnected(VSSLSTATE* st) {
  if (st == nullptr || st->reconnect_event == nullptr) return 0;
  return plat::plat_wait(st->reconnect_event, 0) == WAIT_OBJECT_0 ? 1 : 0;
}

int tls_wait_reconnect(VSSLSTATE* st) {
  if (st == nullptr || st->reconnect_event == nullptr) return 0;
  if (plat::plat_wait(st->reconnect_event, INFINITE) != WAIT_OBJECT_0) return 0;
  return st->context != nullptr ? 1 : 0;
}

void* tls_alloc_zeroed(size_t size, TlsAllocFn allocate) {
  void* p = (allocate != nullptr ? allocate : default_alloc)(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

int tls_find_quoted(const char* text, const char* name, size_t name_length, const char** start, const char** end) {
  if (text == nullptr || name == nullptr) return 0;
  if (std::strncmp(text, name, name_length) != 0 || text[name_length] != '=' || text[name_length + 1] != '\'') return 0;
  const char* value = text + name_length + 2;
  const char* close = std::strchr(value, '\'');
  if (close == nullptr) return 0;
  *start = value;
  *end = close;
  return 1;
}

int tls_parse_quoted(const char* text, const char* name, size_t name_length, char* out, size_t size) {
  const char* start = nullptr;
  const char* end = nullptr;
  if (!tls_find_quoted(text, name, name_length, &start, &end)) return 0;
  const auto n = static_cast<size_t>(end - start);
  if (n >= size) return 0;
  std::memcpy(out, start, n);
  out[n] = '\0';
  return 1;
}

}  // namespace vorn
