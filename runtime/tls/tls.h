// TLS over channels: the state a TLS socket channel holds in its object
// field, the server and client handshakes, and the reads and writes that
// chan_read, chan_write and chan_close reach through the channel layer's TLS
// operations (registered by tls_init).
//
// The security package is the platform's (platform/net/plat_tls.h): the state
// moves every byte between its socket and the package. What stays true:
// - TLS 1.2 is the lowest protocol; VORN_ALLOW_SSL_V3, which once let older
//   protocols in, is refused by tls_init with error 23.
// - A client verifies the server's chain and name (the target) unless the
//   caller set a verifier: then a chain that does not verify is accepted only
//   when the verifier answers non-zero.
// - A server with a verifier asks the client for a certificate and verifies
//   it the same way (error 25 when it is refused, or when none came); a
//   server without one asks for none.
// - The PFX password (VSSL_PASSWD) is taken out of the environment (its bytes
//   overwritten, the variable removed) before the file is opened, whatever
//   happens next. A PKCS#12 file imported once is kept for the life of the
//   process: later states with the same file name use that import.
// - A state serves one connection and is used by one thread at a time.
//
// Lifecycle: tls_init -> (tls_accept | tls_connect | tls_connect_custom) ->
// tls_read / tls_write ... -> tls_shutdown (optional) -> tls_free, normally
// from chan_close of the channel that holds the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/net/plat_tls.h"

namespace vorn {

struct Channel;
struct VSSLSTATE;

// The state's error codes.
inline constexpr int kTlsErrNoPackage = 1;     // no security package
inline constexpr int kTlsErrMemory = 2;        // memory ran out
inline constexpr int kTlsErrCertificate = 9;   // certificate not found, not mapped or not imported
inline constexpr int kTlsErrStreamSizes = 11;  // the stream sizes could not be had
inline constexpr int kTlsErrPeerClosed = 12;   // the peer closed the connection during the handshake
inline constexpr int kTlsErrSentNothing = 13;  // a handshake send sent nothing
inline constexpr int kTlsErrReceive = 14;      // a handshake receive failed, or no receive function
inline constexpr int kTlsErrSend = 15;         // a handshake send failed
inline constexpr int kTlsErrFirstStep = 16;    // the first handshake step failed
inline constexpr int kTlsErrNoState = 17;      // no state
inline constexpr int kTlsErrPackage = 19;      // the security package failed
inline constexpr int kTlsErrCredentials = 20;  // acquiring credentials failed
inline constexpr int kTlsErrDecrypt = 22;      // decryption failed
inline constexpr int kTlsErrProtocol = 23;     // a protocol below TLS 1.2 was asked for
inline constexpr int kTlsErrServerCert = 24;   // the server's certificate was refused (client)
inline constexpr int kTlsErrClientCert = 25;   // the client's certificate was refused (server)

inline constexpr uint32_t kTlsModeClient = 1;  // mode bit 0: client; otherwise server

using TlsAllocFn = void* (*)(size_t size);
using TlsReallocFn = void* (*)(void* block, size_t size);
using TlsReleaseFn = void (*)(void* block);
// recv / send on the socket or a replacement: bytes, 0 (closed / nothing
// sent), or -1.
using TlsRecvFn = long (*)(plat::PlatHandle socket, void* buffer, long length, int flags);
using TlsSendFn = long (*)(plat::PlatHandle socket, const void* data, long length, int flags);
using TlsCustomRecvFn = long (*)(void* user, void* buffer, long length);
using TlsCustomSendFn = long (*)(void* user, const void* data, long length);
// Asked about a peer certificate that does not verify: non-zero accepts it.
using TlsVerifierFn = int (*)(VSSLSTATE* state, void* user);

class VSSLBaseType {
 public:
  VSSLBaseType() = default;
  virtual ~VSSLBaseType() = default;
  VSSLBaseType(const VSSLBaseType&) = delete;
  VSSLBaseType& operator=(const VSSLBaseType&) = delete;

  TlsAllocFn allocate = nullptr;
  TlsReallocFn reallocate = nullptr;
  TlsReleaseFn release = nullptr;
  TlsRecvFn receive = nullptr;  // null until a handshake sets it
  TlsSendFn send = nullptr;
  plat::PlatHandle socket;  // none until set
  uint32_t mode = 0;
  int32_t error = 0;             // the last error code, 0 when none
  char* error_text = nullptr;    // detail message (from allocate)
  const char* target = nullptr;  // the server name a client checks (not owned)
};

struct VSSLSTATE : VSSLBaseType {
  uint32_t object_size = sizeof(VSSLSTATE);
  plat::PlatTlsCred* credentials = nullptr;
  plat::PlatTlsCert* certificate = nullptr;
  plat::PlatTlsContext* context = nullptr;  // non-null once a handshake started
  plat::PlatTlsSizes sizes{};
  std::vector<uint8_t> output;  // records to send
  std::vector<uint8_t> input;   // the peer's bytes as received
  TlsCustomSendFn custom_send = nullptr;
  TlsCustomRecvFn custom_receive = nullptr;
  char* target_copy = nullptr;  // owned copy of the target name
  uint8_t peer_closed = 0;      // the peer's close notification arrived
  uint8_t cut = 0;              // the data ended without the peer's close notification
  uint8_t has_certificate = 0;
  long verify_error = 0;  // the last verification error (0: none)
  TlsVerifierFn verifier = nullptr;
  void* verifier_user = nullptr;
  void* custom_user = nullptr;  // the user value of the custom functions
  uint8_t reconnect = 0;        // a peer's close is answered by a new client handshake
  plat::PlatObjectHandle reconnect_event = nullptr;  // auto-reset; set after each such handshake
};

// What tls_select fills: the handles of the channels ready for reading.
inline constexpr uint32_t kTlsSelectMax = 64;
struct TlsReadSet {
  uint32_t count;
  plat::PlatHandle handles[kTlsSelectMax];
};

// Builds a state: mode (kTlsModeClient or not), a certificate specification
// or null, the allocator functions (null: the heap's). *out receives the
// state whenever it could be allocated, with its error set to the result;
// null (with 2) otherwise. Registers the channel layer's TLS operations.
// Certificate specification: "*SubjectString='text'" (the first certificate
// of the user's MY store whose subject contains text, fewer than 256
// characters) or the name of a PKCS#12 file (password from VSSL_PASSWD).
int tls_init(uint32_t mode, const char* certificate, TlsAllocFn allocate, TlsReallocFn reallocate, TlsReleaseFn release,
             VSSLSTATE** out);
// Finds the certificate and acquires the credentials: 0 or an error code.
int tls_load_certificate(VSSLSTATE* state, const char* certificate);
// Releases everything the state holds and the state itself; clears *state.
void tls_free(VSSLSTATE** state);

// Handshakes: 0 or an error code (17 without a state).
int tls_accept(VSSLSTATE* state, plat::PlatHandle socket, TlsSendFn send, TlsRecvFn receive);
int tls_connect(VSSLSTATE* state, plat::PlatHandle socket, const char* target, TlsSendFn send, TlsRecvFn receive);
int tls_connect_custom(VSSLSTATE* state, plat::PlatHandle socket, const char* target, TlsCustomSendFn send,
                       TlsCustomRecvFn receive, void* user);
// Sends the close notification and releases the context. 0 or an error code.
int tls_shutdown(VSSLSTATE* state);
// A client's new handshake on the same socket and target: the credentials
// are acquired again without a certificate, and the custom functions are used
// when both are set, else the plain ones. 0 or an error code (17 without a
// state); on failure no context is left (tls_is_open answers 0).
int tls_reconnect(VSSLSTATE* state);
int tls_redo_handshake(VSSLSTATE* state);

void tls_set_verifier(VSSLSTATE* state, TlsVerifierFn verifier, void* user);
// The peer of the handshake that just completed: 1 accepted, 0 refused.
// Without a verifier a client accepts a server whose certificate verified
// (the handshake refused any other) and a server accepts (it asked for no
// certificate). With one, the peer's certificate is verified
// (tls_verify_chain) and accepted when it verifies, else only when the
// verifier answers non-zero; a peer that sent no certificate is refused.
int tls_verify_peer(VSSLSTATE* state, int client);
// 1 when certificate (with the chain it carries) is valid: for a client
// (client non-zero) as a server's certificate for the state's target, for a
// server as a client's certificate. The verification error (0 when valid)
// stays in the state (tls_verify_error).
int tls_verify_chain(VSSLSTATE* state, const plat::PlatTlsCert* certificate, int client);
// The same check with a given target (null: no name is checked); server
// non-zero: certificate is a server's. *policy_error (when given) receives
// the verification error, 0 when valid. state may be null.
int tls_verify_server(VSSLSTATE* state, const plat::PlatTlsCert* certificate, const char* target, int server,
                      long* policy_error);

// Data: bytes, 0 at the end, -1 on failure (tls_read); bytes sent, or 0 / -1
// from the send that ended the write (tls_write). The end is 0 whether the
// peer sent its close notification or the stream just ended between records
// (a stream that ends inside a record is a failure, -1, error 12);
// tls_end_unexpected tells the two apart.
long tls_read(VSSLSTATE* state, void* buffer, size_t size, int flags);
long tls_write(VSSLSTATE* state, const void* data, size_t length, int flags);
// 1 when the connection's data ended without the peer's close notification
// (the stream was cut: the peer may not have sent all it meant to, and an
// attacker can end a stream so), 0 when the notification came or the data
// has not ended. Reset by each handshake. 0 for a null state.
int tls_end_unexpected(const VSSLSTATE* state);
// The custom function (with the user value) when set, else the plain one,
// else -1.
long tls_recv(VSSLSTATE* state, void* buffer, long length, int flags);
long tls_send(VSSLSTATE* state, const void* data, long length, int flags);
// The plain functions over the platform's sockets.
long tls_socket_recv(plat::PlatHandle socket, void* buffer, long length, int flags);
long tls_socket_send(plat::PlatHandle socket, const void* data, long length, int flags);

// select for reading over count channels: set receives the handles of the
// ready ones (it is emptied first; at most kTlsSelectMax channels are
// looked at). A TLS channel whose state holds decrypted bytes is ready
// without asking the socket; when there are such channels the sockets are
// only tested, else the call waits at most timeout_ms milliseconds (negative:
// no limit). The number of ready channels, 0 when the time ran out, -1 on
// failure (the socket error set).
int tls_select(int count, Channel* const* channels, TlsReadSet* set, long timeout_ms);

// When VSSL_SERVER_CERT is set: a TLS server on the standard streams of a
// program started on a socket. 0 or the error code.
int tls_server_on_std();

// Accessors; each accepts a null state.
int tls_error_code(const VSSLSTATE* state);
// "SSL err %u (%s)", then " E:%s" with the error text, then " S:%s" with the
// text of errno and the last system error when either is set. The length
// written; -1 without a buffer; 0 when there is no error.
int tls_error_text(const VSSLSTATE* state, char* buffer, size_t size);
int tls_error_text_short(const VSSLSTATE* state, char* buffer, size_t size);
// Replaces the error text (at most 511 characters).
void tls_set_error(VSSLSTATE* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
plat::PlatHandle tls_set_socket(VSSLSTATE* state, plat::PlatHandle socket);  // the previous socket
void tls_set_target(VSSLSTATE* state, const char* target);
const char* tls_target(const VSSLSTATE* state, const char* fallback);
void tls_set_name(VSSLSTATE* state, const char* name);  // replaces the owned target copy
void tls_set_user(VSSLSTATE* state, void* user);
long tls_verify_error(const VSSLSTATE* state);
plat::PlatTlsContext* tls_context(const VSSLSTATE* state);
int tls_is_open(const VSSLSTATE* state);
size_t tls_pending_bytes(const VSSLSTATE* state);
// 1 when it created the reconnect event and set the reconnect flag, 0 when
// the event exists already (or cannot be made).
int tls_enable_reconnect(VSSLSTATE* state);
void tls_set_reconnect(VSSLSTATE* state, int flag);
// 1 when a reconnect happened since the last look (the event was set; the
// look resets it), without waiting.
int tls_reconnected(VSSLSTATE* state);
// Waits without limit for a reconnect, then 1 when a context exists. 0 at
// once without a state or without the event. May be called from another
// thread than the one reading.
int tls_wait_reconnect(VSSLSTATE* state);

// Helpers.
void* tls_alloc_zeroed(size_t size, TlsAllocFn allocate);
// 1 when text is name='value' with a value shorter than size (copied, terminated).
int tls_parse_quoted(const char* text, const char* name, size_t name_length, char* out, size_t size);
// 1 when text is name=' followed by a closing quote: *start and *end bound the value.
int tls_find_quoted(const char* text, const char* name, size_t name_length, const char** start, const char** end);

}  // namespace vorn
