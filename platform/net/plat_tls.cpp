// TLS over OpenSSL 3 with memory BIOs.
//
// OpenSSL normally reads and writes the socket itself; the library's TLS layer
// expects a package that only transforms bytes, so each context owns two
// memory BIOs: the peer's bytes are written into the read BIO and whatever
// OpenSSL wants sent is drained from the write BIO into the caller's vector.
// Peer verification is OpenSSL's: the verify callback either lets a failure
// end the handshake (strict) or only records it for the caller to judge.

#include "platform/net/plat_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/base/plat_path.h"
#include "platform/fs/plat_folders.h"

namespace vorn::plat {

struct PlatTlsCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;
};

struct PlatTlsCred {
  SSL_CTX* ctx = nullptr;
  bool client = false;
};

struct PlatTlsContext {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // the peer's bytes, read by OpenSSL (owned by ssl)
  BIO* out = nullptr;  // what OpenSSL sends, drained by us (owned by ssl)
  bool strict = true;
};

namespace {

// The SSL ex-data slot that leads from an SSL object to its context.
int context_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Strict contexts let OpenSSL's verdict stand; others record it (in the
// verify result) and go on, for the caller to judge.
int verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ctx = ssl != nullptr ? static_cast<PlatTlsContext*>(SSL_get_ex_data(ssl, context_index())) : nullptr;
  if (ctx == nullptr || ctx->strict) return preverify_ok;
  return 1;
}

void drain(BIO* bio, std::vector<uint8_t>& out) {
  const size_t pending = BIO_ctrl_pending(bio);
  if (pending == 0) return;
  const size_t at = out.size();
  out.resize(at + pending);
  const int n = BIO_read(bio, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
}

bool feed(PlatTlsContext* ctx, const void* in, size_t size) {
  const auto* p = static_cast<const uint8_t*>(in);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int n = BIO_write(ctx->in, p, chunk);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string native_store(std::string_view store) {
  std::string native;
  if (!plat_native_path("/" + plat_tls_store_folder(store), native)) return {};
  return native;
}

// The regular files of a folder in name order.
std::vector<std::filesystem::path> files_of(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (folder.empty()) return files;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

PlatTlsCert* cert_from_pem(const std::string& bytes) {
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) return nullptr;
  auto* c = new PlatTlsCert;
  c->cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (c->cert != nullptr) {
    c->chain = sk_X509_new_null();
    while (X509* more = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (c->chain == nullptr || !sk_X509_push(c->chain, more)) X509_free(more);
    }
    ERR_clear_error();  // the end of the certificates
    BIO_free(bio);
    bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio != nullptr) c->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    ERR_clear_error();
  }
  BIO_free(bio);
  if (c->cert == nullptr) {
    plat_tls_cert_free(c);
    return nullptr;
  }
  return c;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Adds the certificates of every PEM file of the user's Root store.
void add_user_roots(X509_STORE* store) {
  for (const auto& path : files_of(native_store("Root"))) {
    const std::string name = lower(path.filename().string());
    if (!ends_with(name, ".pem") && !ends_with(name, ".crt")) continue;
    X509_STORE_load_file(store, path.c_str());
  }
  ERR_clear_error();
}

// The trusted roots: the system's (OpenSSL's default file and folder, or
// those SSL_CERT_FILE and SSL_CERT_DIR name) and the user's Root store,
// loaded once into one store that every client context and every
// certificate check of the process shares (OpenSSL locks it inside). It is
// loaded again only when a source changed: each is known by its path and the
// device, inode, modification time and size of the file or folder, and so
// is each certificate file of the user's folder (a folder's own time
// changes when a file comes or goes).
struct TrustCache {
  std::mutex mu;
  X509_STORE* store = nullptr;
  std::string stamp;  // the sources the store was loaded from
};

TrustCache& trust_cache() {
  static TrustCache* cache = new TrustCache;  // lives as long as the process: contexts share its store
  return *cache;
}

void stamp_path(std::string& stamp, const std::string& path) {
  stamp += path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    stamp += '|' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
             std::to_string(st.st_size);
  }
  stamp += '\n';
}

std::string trust_stamp() {
  std::string stamp;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  stamp_path(stamp, file != nullptr && *file != '\0' ? file : X509_get_default_cert_file());
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  std::string list = dirs != nullptr && *dirs != '\0' ? dirs : X509_get_default_cert_dir();
  for (size_t at = 0; at <= list.size();) {
    const size_t colon = std::min(list.find(':', at), list.size());
    if (colon > at) stamp_path(stamp, list.substr(at, colon - at));
    at = colon + 1;
  }
  const std::string user = native_store("Root");
  stamp_path(stamp, user);
  for (const auto& path : files_of(user)) {
    const std::string name = lower(path.filename().string());
    if (ends_with(name, ".pem") || ends_with(name, ".crt")) stamp_path(stamp, path.string());
  }
  return stamp;
}

// The process's trusted store, loaded again when its sources changed; a
// reference the caller frees (X509_STORE_free). Null when none can be made.
X509_STORE* trusted_store() {
  TrustCache& cache = trust_cache();
  const std::string stamp = trust_stamp();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.store == nullptr || cache.stamp != stamp) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    add_user_roots(store);
    X509_STORE_free(cache.store);  // contexts that hold it keep their own reference
    cache.store = store;
    cache.stamp = stamp;
  }
  return X509_STORE_up_ref(cache.store) == 1 ? cache.store : nullptr;
}

}  // namespace

std::string plat_tls_store_folder(std::string_view store) {
  return "home/" + plat_user_name() + "/.local/share/vorn/certs/" + std::string(store);
}

void plat_tls_trust_user_roots(void* ssl_ctx) {
  if (ssl_ctx != nullptr) add_user_roots(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
}

PlatTlsCert* plat_tls_cert_from_pfx(const void* data, size_t size, const char* password) {
  if (data == nullptr || size == 0 || size > INT32_MAX) return nullptr;
  const auto* p = static_cast<const unsigned char*>(data);
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(size));
  if (p12 == nullptr) return nullptr;
  auto* c = new PlatTlsCert;
  bool ok = false;
  if (password != nullptr) {
    ok = PKCS12_parse(p12, password, &c->key, &c->cert, &c->chain) == 1;
  } else {
    ok = PKCS12_parse(p12, nullptr, &c->key, &c->cert, &c->chain) == 1 ||
         PKCS12_parse(p12, "", &c->key, &c->cert, &c->chain) == 1;
  }
  PKCS12_free(p12);
  if (ok && c->cert == nullptr && c->chain != nullptr && sk_X509_num(c->chain) > 0) {
    c->cert = sk_X509_shift(c->chain);  // no certificate with a key: the first one
  }
  if (!ok || c->cert == nullptr) {
    plat_tls_cert_free(c);
    return nullptr;
  }
  return c;
}

PlatTlsCert* plat_tls_cert_from_store(std::string_view store, std::string_view text) {
  const std::string wanted = lower(std::string(text));
  for (const auto& path : files_of(native_store(store))) {
    const std::string name = lower(path.filename().string());
    PlatTlsCert* c = nullptr;
    const std::string bytes = read_all(path);
    if (ends_with(name, ".pfx") || ends_with(name, ".p12")) {
      c = plat_tls_cert_from_pfx(bytes.data(), bytes.size(), nullptr);
    } else if (ends_with(name, ".pem") || ends_with(name, ".crt")) {
      c = cert_from_pem(bytes);
    }
    ERR_clear_error();
    if (c == nullptr) continue;
    if (lower(plat_tls_cert_subject(c)).find(wanted) != std::string::npos) return c;
    plat_tls_cert_free(c);
  }
  return nullptr;
}

bool plat_tls_cert_has_key(const PlatTlsCert* cert) { return cert != nullptr && cert->key != nullptr; }

std::string plat_tls_cert_subject(const PlatTlsCert* cert) {
  if (cert == nullptr || cert->cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, X509_get_subject_name(cert->cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  std::vector<uint8_t> text;
  drain(bio, text);
  BIO_free(bio);
  return std::string(text.begin(), text.end());
}

void plat_tls_cert_free(PlatTlsCert* cert) {
  if (cert == nullptr) return;
  X509_free(cert->cert);
  EVP_PKEY_free(cert->key);
  sk_X509_pop_free(cert->chain, X509_free);
  delete cert;
}

PlatTlsCred* plat_tls_cred_acquire(bool client, const PlatTlsCert* cert) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return nullptr;
  auto* cred = new PlatTlsCred{ctx, client};
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (ok && cert != nullptr) {
    ok = SSL_CTX_use_certificate(ctx, cert->cert) == 1 &&
         (cert->key == nullptr || SSL_CTX_use_PrivateKey(ctx, cert->key) == 1);
    for (int i = 0; ok && cert->chain != nullptr && i < sk_X509_num(cert->chain); ++i) {
      ok = SSL_CTX_add1_chain_cert(ctx, sk_X509_value(cert->chain, i)) == 1;
    }
  }
  if (ok && !client && (cert == nullptr || cert->key == nullptr)) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_PRIVATE_KEY_ASSIGNED, "a server needs a certificate with its private key");
    ok = false;
  }
  if (ok && client) {
    X509_STORE* trusted = trusted_store();
    ok = trusted != nullptr;
    if (ok) {
      SSL_CTX_set1_cert_store(ctx, trusted);
      X509_STORE_free(trusted);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
  }
  if (!ok) {
    plat_tls_cred_free(cred);
    return nullptr;
  }
  return cred;
}

void plat_tls_cred_free(PlatTlsCred* cred) {
  if (cred == nullptr) return;
  SSL_CTX_free(cred->ctx);
  delete cred;
}

PlatTlsContext* plat_tls_context_new(PlatTlsCred* cred, const char* target, bool strict) {
  if (cred == nullptr) return nullptr;
  ERR_clear_error();
  auto* c = new PlatTlsContext;
  c->strict = strict;
  c->ssl = SSL_new(cred->ctx);
  c->in = BIO_new(BIO_s_mem());
  c->out = BIO_new(BIO_s_mem());
  if (c->ssl == nullptr || c->in == nullptr || c->out == nullptr) {
    BIO_free(c->in);
    BIO_free(c->out);
    SSL_free(c->ssl);
    delete c;
    return nullptr;
  }
  BIO_set_mem_eof_return(c->in, -1);  // an empty read BIO means "more to come"
  SSL_set_bio(c->ssl, c->in, c->out);
  SSL_set_ex_data(c->ssl, context_index(), c);
  if (cred->client) {
    SSL_set_connect_state(c->ssl);
    if (target != nullptr && *target != '\0') {
      X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(target);
      bool ok;
      if (ip != nullptr) {
        ASN1_OCTET_STRING_free(ip);
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, target) == 1;
      } else {
        ok = SSL_set_tlsext_host_name(c->ssl, target) == 1 && SSL_set1_host(c->ssl, target) == 1;
      }
      ERR_clear_error();
      if (!ok) {
        plat_tls_context_free(c);
        return nullptr;
      }
    }
  } else {
    SSL_set_accept_state(c->ssl);
    // Asked for, never required: the caller judges what the client sent.
    if (!strict) SSL_set_verify(c->ssl, SSL_VERIFY_PEER, verify_callback);
  }
  return c;
}

void plat_tls_context_free(PlatTlsContext* ctx) {
  if (ctx == nullptr) return;
  SSL_free(ctx->ssl);  // frees both BIOs
  delete ctx;
}

PlatTlsSizes plat_tls_sizes(const PlatTlsContext*) {
  return PlatTlsSizes{SSL3_RT_HEADER_LENGTH, SSL3_RT_MAX_ENCRYPTED_OVERHEAD, SSL3_RT_MAX_PLAIN_LENGTH};
}

int plat_tls_handshake(PlatTlsContext* ctx, const void* in, size_t in_size, std::vector<uint8_t>& out) {
  ERR_clear_error();
  if (in_size > 0 && !feed(ctx, in, in_size)) return kTlsFailed;
  const int r = SSL_do_handshake(ctx->ssl);
  drain(ctx->out, out);
  if (r == 1) return kTlsOk;
  const int e = SSL_get_error(ctx->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kTlsContinue;
  return kTlsFailed;
}

int plat_tls_decrypt(PlatTlsContext* ctx, const void* in, size_t in_size, void* buf, size_t size, size_t& got,
                     std::vector<uint8_t>& out) {
  got = 0;
  ERR_clear_error();
  if (in_size > 0 && !feed(ctx, in, in_size)) return kTlsFailed;
  size_t n = 0;
  const int r = SSL_read_ex(ctx->ssl, buf, size, &n);
  drain(ctx->out, out);
  if (r == 1) {
    got = n;
    return kTlsOk;
  }
  switch (SSL_get_error(ctx->ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return kTlsIncomplete;
    case SSL_ERROR_ZERO_RETURN:
      return kTlsClosed;
    default:
      return kTlsFailed;
  }
}

size_t plat_tls_pending(const PlatTlsContext* ctx) {
  return ctx == nullptr ? 0 : static_cast<size_t>(SSL_pending(ctx->ssl));
}

bool plat_tls_input_pending(const PlatTlsContext* ctx) {
  // Bytes still in the read BIO, or a part of a record OpenSSL has read
  // (SSL_has_pending also counts decrypted plaintext, which a read takes
  // before it asks for more input).
  return ctx != nullptr && (BIO_ctrl_pending(ctx->in) > 0 || SSL_has_pending(ctx->ssl) == 1);
}

int plat_tls_encrypt(PlatTlsContext* ctx, const void* data, size_t size, std::vector<uint8_t>& out) {
  ERR_clear_error();
  size_t n = 0;
  const int r = size == 0 ? 1 : SSL_write_ex(ctx->ssl, data, size, &n);
  drain(ctx->out, out);
  return r == 1 && n == size ? kTlsOk : kTlsFailed;
}

int plat_tls_shutdown(PlatTlsContext* ctx, std::vector<uint8_t>& out) {
  ERR_clear_error();
  const int r = SSL_shutdown(ctx->ssl);
  drain(ctx->out, out);
  ERR_clear_error();
  return r >= 0 ? kTlsOk : kTlsFailed;
}

PlatTlsCert* plat_tls_peer_cert(const PlatTlsContext* ctx) {
  if (ctx == nullptr) return nullptr;
  X509* peer = SSL_get1_peer_certificate(ctx->ssl);
  if (peer == nullptr) return nullptr;
  auto* c = new PlatTlsCert;
  c->cert = peer;
  // A client's chain from OpenSSL holds its own certificate first; a
  // server's does not. The chain keeps the other certificates.
  c->chain = sk_X509_new_null();
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ctx->ssl)) {
    for (int i = 0; c->chain != nullptr && i < sk_X509_num(sent); ++i) {
      X509* x = sk_X509_value(sent, i);
      if (X509_cmp(x, peer) == 0) continue;
      if (X509_up_ref(x) == 1 && !sk_X509_push(c->chain, x)) X509_free(x);
    }
  }
  return c;
}

long plat_tls_cert_verify(const PlatTlsCert* cert, bool server_cert, const char* target) {
  if (cert == nullptr || cert->cert == nullptr) return -1;
  ERR_clear_error();
  X509_STORE* store = trusted_store();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  long result = X509_V_ERR_UNSPECIFIED;
  if (store != nullptr && check != nullptr) {
    if (X509_STORE_CTX_init(check, store, cert->cert, cert->chain) == 1) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
      X509_STORE_CTX_set_purpose(check, server_cert ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
      bool named = true;
      if (server_cert && target != nullptr && *target != '\0') {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(target);
        if (ip != nullptr) {
          ASN1_OCTET_STRING_free(ip);
          named = X509_VERIFY_PARAM_set1_ip_asc(param, target) == 1;
        } else {
          named = X509_VERIFY_PARAM_set1_host(param, target, 0) == 1;
        }
      }
      if (named) {
        result = X509_verify_cert(check) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check);
      }
    }
  }
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

long plat_tls_verify_result(const PlatTlsContext* ctx) {
  if (ctx == nullptr) return -1;
  const long result = SSL_get_verify_result(ctx->ssl);
  if (result != X509_V_OK) return result;
  return SSL_get0_peer_certificate(ctx->ssl) == nullptr ? -1 : 0;
}

std::string plat_tls_verify_text(long result) {
  if (result < 0) return "no certificate from the peer";
  return X509_verify_cert_error_string(result);
}

std::string plat_tls_protocol(const PlatTlsContext* ctx) {
  if (ctx == nullptr || !SSL_is_init_finished(ctx->ssl)) return {};
  return SSL_get_version(ctx->ssl);
}

std::string plat_tls_error_text() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return {};
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace vorn::plat
