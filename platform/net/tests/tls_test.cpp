// The TLS package alone: a client and a server context exchange nothing but
// the bytes the package hands out (no socket), certificates come from a
// PKCS#12 block and from the user's store folders, and verification is strict
// or left to the caller.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/plat_tls.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// A self-signed P-256 certificate for localhost with its key, as a PKCS#12
// block (password given) and as PEM text.
struct SelfSigned {
  std::vector<uint8_t> pfx;
  std::string pem;
  explicit SelfSigned(const char* password, const char* cn = "localhost") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create(password, "test", key, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    pfx.assign(der, der + n);
    OPENSSL_free(der);
    PKCS12_free(p12);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio, &text);
    pem.assign(text, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// One handshake step of ctx over the bytes in (taken), its output appended to out.
int handshake_step(PlatTlsContext* ctx, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  std::vector<uint8_t> taken;
  taken.swap(in);
  return plat_tls_handshake(ctx, taken.data(), taken.size(), out);
}

// Steps both contexts, handing each one's output to the other, until both
// report the handshake complete (or one fails). The last statuses.
std::pair<int, int> handshake(PlatTlsContext* client, PlatTlsContext* server) {
  std::vector<uint8_t> to_server, to_client;
  int c = handshake_step(client, to_client, to_server);
  int s = kTlsContinue;
  for (int round = 0; round < 10 && (c != kTlsOk || s != kTlsOk) && c != kTlsFailed && s != kTlsFailed; ++round) {
    s = handshake_step(server, to_server, to_client);
    if (c != kTlsOk || !to_client.empty()) c = handshake_step(client, to_client, to_server);
  }
  return {c, s};
}

TEST(PlatTls, PeersTalkThroughTheBytesThePackageHandsOut) {
  test::TempDir root(true);
  SelfSigned cert("pw");
  const std::string trusted = root.path() + "/" + plat_tls_store_folder("Root");
  std::filesystem::create_directories(trusted);
  test::write_file(trusted + "/self.pem", cert.pem);

  PlatTlsCert* c = plat_tls_cert_from_pfx(cert.pfx.data(), cert.pfx.size(), "pw");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(plat_tls_cert_has_key(c));
  EXPECT_EQ(plat_tls_cert_subject(c), "CN=localhost");
  EXPECT_EQ(plat_tls_cert_from_pfx(cert.pfx.data(), cert.pfx.size(), "wrong"), nullptr);
  PlatTlsCred* server_cred = plat_tls_cred_acquire(false, c);
  PlatTlsCred* client_cred = plat_tls_cred_acquire(true, nullptr);
  plat_tls_cert_free(c);
  ASSERT_NE(server_cred, nullptr);
  ASSERT_NE(client_cred, nullptr);
  EXPECT_EQ(plat_tls_cred_acquire(false, nullptr), nullptr) << "a server needs a certificate";

  PlatTlsContext* client = plat_tls_context_new(client_cred, "localhost", true);
  PlatTlsContext* server = plat_tls_context_new(server_cred, nullptr, true);
  auto [cs, ss] = handshake(client, server);
  EXPECT_EQ(cs, kTlsOk);
  EXPECT_EQ(ss, kTlsOk);
  EXPECT_EQ(plat_tls_verify_result(client), 0);

  std::vector<uint8_t> wire, reply;
  ASSERT_EQ(plat_tls_encrypt(client, "hello", 5, wire), kTlsOk);
  EXPECT_GT(wire.size(), 5u);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(plat_tls_decrypt(server, wire.data(), wire.size(), buf, sizeof buf, got, reply), kTlsOk);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(plat_tls_decrypt(server, nullptr, 0, buf, sizeof buf, got, reply), kTlsIncomplete);
  wire.clear();
  ASSERT_EQ(plat_tls_shutdown(client, wire), kTlsOk);
  EXPECT_EQ(plat_tls_decrypt(server, wire.data(), wire.size(), buf, sizeof buf, got, reply), kTlsClosed);

  plat_tls_context_free(client);
  plat_tls_context_free(server);
  plat_tls_cred_free(client_cred);
  plat_tls_cred_free(server_cred);
}

TEST(PlatTls, AnUntrustedServerFailsAStrictHandshakeAndIsReportedOtherwise) {
  test::TempDir root(true);  // an empty store: nothing of ours is trusted
  SelfSigned cert("");
  PlatTlsCert* c = plat_tls_cert_from_pfx(cert.pfx.data(), cert.pfx.size(), nullptr);
  ASSERT_NE(c, nullptr) << "no password, then the empty one";
  PlatTlsCred* server_cred = plat_tls_cred_acquire(false, c);
  PlatTlsCred* client_cred = plat_tls_cred_acquire(true, nullptr);
  plat_tls_cert_free(c);
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    PlatTlsContext* client = plat_tls_context_new(client_cred, "localhost", strict);
    PlatTlsContext* server = plat_tls_context_new(server_cred, nullptr, true);
    auto [cs, ss] = handshake(client, server);
    EXPECT_EQ(cs, strict ? kTlsFailed : kTlsOk);
    EXPECT_EQ(plat_tls_verify_result(client), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    plat_tls_context_free(client);
    plat_tls_context_free(server);
  }
  plat_tls_cred_free(client_cred);
  plat_tls_cred_free(server_cred);
}

// The trusted roots are read once and kept while their files stay as they
// are: a root file rewritten in place with its size and modification time
// kept is not read again; one whose time changed is, and so is the folder
// when a file comes.
TEST(PlatTls, TrustedRootsAreReadOnceAndAgainWhenTheirFilesChange) {
  test::TempDir root(true);
  const std::string trusted = root.path() + "/" + plat_tls_store_folder("Root");
  std::filesystem::create_directories(trusted);
  SelfSigned a("", "Root A"), b("", "Root B");
  // Both PEM texts padded to one size (text after the certificate is not read).
  constexpr size_t kPadded = 2048;
  const auto padded = [](const std::string& pem) { return pem + std::string(kPadded - pem.size(), '\n'); };
  PlatTlsCert* cert_a = plat_tls_cert_from_pfx(a.pfx.data(), a.pfx.size(), nullptr);
  PlatTlsCert* cert_b = plat_tls_cert_from_pfx(b.pfx.data(), b.pfx.size(), nullptr);
  ASSERT_NE(cert_a, nullptr);
  ASSERT_NE(cert_b, nullptr);
  const auto trusts = [&](const PlatTlsCert* c) { return plat_tls_cert_verify(c, true, "localhost") == 0; };
  const std::string file = trusted + "/root.pem";
  test::write_file(file, padded(a.pem));
  EXPECT_TRUE(trusts(cert_a));
  EXPECT_FALSE(trusts(cert_b));

  const auto written = std::filesystem::last_write_time(file);
  test::write_file(file, padded(b.pem));  // in place: the same file, the same size
  std::filesystem::last_write_time(file, written);
  EXPECT_TRUE(trusts(cert_a)) << "the unchanged file was read again";
  EXPECT_FALSE(trusts(cert_b));
  PlatTlsCred* client = plat_tls_cred_acquire(true, nullptr);
  ASSERT_NE(client, nullptr);
  plat_tls_cred_free(client);
  EXPECT_TRUE(trusts(cert_a)) << "a client's credentials read the files again";

  std::filesystem::last_write_time(file, written + std::chrono::seconds(1));
  EXPECT_FALSE(trusts(cert_a)) << "the changed file was not read again";
  EXPECT_TRUE(trusts(cert_b));

  test::write_file(trusted + "/second.pem", a.pem);
  EXPECT_TRUE(trusts(cert_a)) << "a new file in the folder was not read";
  EXPECT_TRUE(trusts(cert_b));
  plat_tls_cert_free(cert_a);
  plat_tls_cert_free(cert_b);
}

TEST(PlatTls, TheUserStoreIsSearchedBySubjectInNameOrder) {
  test::TempDir root(true);
  const std::string my = root.path() + "/" + plat_tls_store_folder("MY");
  std::filesystem::create_directories(my);
  SelfSigned first("", "First Server"), second("", "Second Server");
  test::write_file(my + "/a.pfx", std::string(first.pfx.begin(), first.pfx.end()));
  test::write_file(my + "/b.pfx", std::string(second.pfx.begin(), second.pfx.end()));
  test::write_file(my + "/c.txt", "not a certificate");
  PlatTlsCert* c = plat_tls_cert_from_store("MY", "second");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(plat_tls_cert_subject(c), "CN=Second Server");
  plat_tls_cert_free(c);
  c = plat_tls_cert_from_store("MY", "SERVER");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(plat_tls_cert_subject(c), "CN=First Server");
  plat_tls_cert_free(c);
  EXPECT_EQ(plat_tls_cert_from_store("MY", "third"), nullptr);
  EXPECT_EQ(plat_tls_cert_from_store("Nothing", "first"), nullptr);
}

}  // namespace
}  // namespace vorn::plat
