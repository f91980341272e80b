// TLS as a security package in the shape the library expects of one: the
// caller moves every byte between the socket and the package itself, passing
// the peer's bytes in and sending the tokens and records the package hands
// out. Realised with OpenSSL 3 over memory BIOs.
//
// What holds:
// - TLS 1.2 is the lowest protocol either side speaks; there is no switch for
//   anything older.
// - The trusted roots (the system's and the user's "Root" store) are loaded
//   once per process and shared by every client and every certificate
//   check; they are loaded again when their files change (a file or folder
//   is known by its device, inode, modification time and size).
// - A client verifies the server's certificate chain against the system's
//   trusted roots and the user's "Root" store, and the server's name against
//   the target it was given (a host name or an IP address). With strict
//   verification (the default) a certificate that does not verify fails the
//   handshake; otherwise the handshake completes and plat_tls_verify_result
//   tells the caller, who decides.
// - A server presents its certificate and chain. With strict verification it
//   asks for no client certificate; otherwise it asks for one (without
//   requiring it) and the caller judges what came (plat_tls_peer_cert).
// - Nothing here touches a socket; every call works on the bytes it is given.
//
// The user's certificate stores are folders under the platform root, one per
// store name:
//   home/<user>/.local/share/vorn/certs/<store>/
// holding certificates as PKCS#12 files (*.pfx, *.p12: no or an empty
// password) or PEM files (*.pem, *.crt: the certificate, optionally its
// private key and further certificates), taken in name order. "MY" holds the
// user's own certificates, "Root" the roots the user trusts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::plat {

struct PlatTlsCert;     // a certificate, with its private key and chain when it has them
struct PlatTlsCred;     // credentials: the role, the protocol floor, the certificate
struct PlatTlsContext;  // one connection's security context

enum PlatTlsStatus : int {
  kTlsOk = 0,          // done: the handshake completed, or bytes were produced
  kTlsContinue = 1,    // send what was handed out, then pass in more of the peer's bytes
  kTlsIncomplete = 2,  // the bytes so far hold no whole record: pass in more
  kTlsClosed = 3,      // the peer sent its close notification
  kTlsFailed = 4,      // the package failed (plat_tls_error_text says why)
};

// The stream sizes: record header, largest trailer, largest plaintext of one
// record.
struct PlatTlsSizes {
  size_t header;
  size_t trailer;
  size_t max_message;
};

// The root-relative folder of the user's certificate store (see above).
std::string plat_tls_store_folder(std::string_view store);
// Adds the user's "Root" store to the trusted certificates of an OpenSSL
// context (an SSL_CTX*) that another library made for a TLS client of its
// own (libcurl's), so that it trusts what this package trusts.
void plat_tls_trust_user_roots(void* ssl_ctx);

// A certificate from the bytes of a PKCS#12 file. password null: the file is
// tried without a password, then with the empty one. The certificate that has
// a private key is taken, else the first. Null when it cannot be imported.
PlatTlsCert* plat_tls_cert_from_pfx(const void* data, size_t size, const char* password);
// The first certificate of the user's store whose subject name (as "CN=...,
// O=...") contains text, case-blind. Null when there is none.
PlatTlsCert* plat_tls_cert_from_store(std::string_view store, std::string_view text);
bool plat_tls_cert_has_key(const PlatTlsCert* cert);
// The subject name as "CN=..., O=...".
std::string plat_tls_cert_subject(const PlatTlsCert* cert);
void plat_tls_cert_free(PlatTlsCert* cert);

// Credentials for a client or a server. A server needs a certificate with its
// private key. The certificate is copied (the caller still frees its own).
// Null on failure (plat_tls_error_text).
PlatTlsCred* plat_tls_cred_acquire(bool client, const PlatTlsCert* cert);
void plat_tls_cred_free(PlatTlsCred* cred);

// A security context for one connection. target: the server name a client
// checks (null or empty: the chain alone is checked). strict: see above.
PlatTlsContext* plat_tls_context_new(PlatTlsCred* cred, const char* target, bool strict);
void plat_tls_context_free(PlatTlsContext* ctx);
PlatTlsSizes plat_tls_sizes(const PlatTlsContext* ctx);

// One handshake step: the peer's bytes in (none for a client's first step),
// the bytes to send appended to out. kTlsOk when the handshake is complete
// (bytes of the first records may already be held: plat_tls_decrypt takes
// them), kTlsContinue, or kTlsFailed.
int plat_tls_handshake(PlatTlsContext* ctx, const void* in, size_t in_size, std::vector<uint8_t>& out);
// Passes the peer's bytes in (in_size may be 0) and takes up to size bytes of
// plaintext into buf (got). kTlsOk with got > 0, kTlsIncomplete, kTlsClosed,
// or kTlsFailed. Bytes to send (a reply the protocol asks for) are appended
// to out.
int plat_tls_decrypt(PlatTlsContext* ctx, const void* in, size_t in_size, void* buf, size_t size, size_t& got,
                     std::vector<uint8_t>& out);
// Plaintext that plat_tls_decrypt can hand out without more input.
size_t plat_tls_pending(const PlatTlsContext* ctx);
// Whether the peer's bytes passed in so far end inside a record: the package
// holds the start of one it has not been able to take whole. A stream that
// ends then was cut.
bool plat_tls_input_pending(const PlatTlsContext* ctx);
// Encrypts size bytes (at most max_message) and appends the records to out.
int plat_tls_encrypt(PlatTlsContext* ctx, const void* data, size_t size, std::vector<uint8_t>& out);
// The close notification, appended to out.
int plat_tls_shutdown(PlatTlsContext* ctx, std::vector<uint8_t>& out);

// The certificate the peer presented, with the chain it sent; null when it
// sent none or before the handshake. The caller frees it.
PlatTlsCert* plat_tls_peer_cert(const PlatTlsContext* ctx);
// Verifies cert and the chain it carries against the system's trusted roots
// and the user's "Root" store: for a server's certificate (server_cert) the
// purpose is server authentication (including server-gated cryptography) and
// the name target is checked when given (a host name or an IP address); for a
// client's certificate the purpose is client authentication and no name is
// checked. Revocation is not checked (no revocation source is configured).
// 0 when it verifies, else the verification error number (-1: no certificate).
long plat_tls_cert_verify(const PlatTlsCert* cert, bool server_cert, const char* target);

// 0 when the peer's certificate verified (chain and name), else the
// verification error number; -1 when the peer sent none.
long plat_tls_verify_result(const PlatTlsContext* ctx);
// The text of a verification error number.
std::string plat_tls_verify_text(long result);
// The protocol agreed, e.g. "TLSv1.3" ("" before the handshake).
std::string plat_tls_protocol(const PlatTlsContext* ctx);
// The package's last error on this thread as a text ("" when none).
std::string plat_tls_error_text();

}  // namespace vorn::plat
