// TLS over channels: certificates made here with the openssl program, our
// server against our client in one process, certificates that do not verify,
// the certificate sources and the protocol floor, and 10 MB each way against
// openssl s_server and s_client started on loopback.

#include "runtime/tls/tls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/plat_folders.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/net/plat_tls.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using plat::PlatHandle;

// Runs a program to its end with its output in log; its exit code.
int run(const std::vector<std::string>& argv, const std::string& log) {
  PlatHandle out;
  plat::PlatOpenOptions opts;
  opts.write = true;
  // Each run starts the log anew, so after a failed step it holds the output of that step alone.
  opts.disposition = plat::PlatDisposition::kCreateAlways;
  if (!plat::plat_file_open(log, opts, out)) return -1;
  plat::PlatSpawnOptions spawn;
  spawn.std_fds[1] = out.fd;
  spawn.std_fds[2] = out.fd;
  plat::PlatObjectHandle h = plat::plat_process_spawn(argv[0], argv, &spawn, nullptr);
  // The child has its own copy of the descriptor. Closing ours before the check covers the failed
  // start as well.
  plat::plat_handle_close(out);
  if (h == nullptr) return -1;
  plat::plat_wait(h, INFINITE);
  uint32_t code = 0;
  plat::plat_process_exit_code(h, &code);
  plat::plat_close_handle(h);
  return static_cast<int>(code);
}

// A private platform root for one test, with its certificates made by the
// openssl program in root/certs: a CA, a server certificate it signed for
// localhost and 127.0.0.1 (PEM, and PKCS#12 with password "secret" and with
// none), and a self-signed certificate nobody trusts. The user of the root
// trusts the CA (its Root store). Paths are native; lib() gives the library
// path of one.
struct Certs {
  test::TempDir root{true};
  std::string ca, server, server_key, server_pfx, server_pfx_open, rogue, rogue_key, log;
  std::string file(const std::string& name) const { return root.path() + "/certs/" + name; }
  // Cuts the root off the front: with the root /tmp/r, /tmp/r/certs/ca.pem becomes /certs/ca.pem.
  // The argument has to begin with the root path, which is not checked.
  std::string lib(const std::string& native) const { return native.substr(root.path().size()); }
  Certs() {
    fs::create_directories(root.path() + "/certs");
    ca = file("ca.pem");
    server = file("server.pem");
    server_key = file("server.key");
    server_pfx = file("server.pfx");
    server_pfx_open = file("server-open.pfx");
    rogue = file("rogue.pem");
    rogue_key = file("rogue.key");
    log = file("openssl.log");
    const std::string ca_key = file("ca.key"), csr = file("server.csr"), ext = file("ext.cnf");
    // The two alternative names let the tests connect to localhost as well as to 127.0.0.1. The
    // single purpose serverAuth is what later makes this certificate fail when it is used as a
    // client's.
    test::write_file(ext,
                     "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                     "extendedKeyUsage=serverAuth\n");
    // The order matters, since later steps read what earlier ones wrote: the CA first, then the
    // server's key and request, the signing, and the two PKCS#12 files made from the result. The
    // rogue certificate carries the same names as the real one, so it can only be refused for its
    // missing trust, not for its name.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         ca_key,
         "-out",
         ca,
         "-days",
         "2",
         "-subj",
         "/CN=Vorn Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", server_key,
         "-out", csr, "-subj", "/O=Vorn Tests/CN=My Server"},
        {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", server, "-days",
         "2", "-extfile", ext},
        {"openssl", "pkcs12", "-export", "-in", server, "-inkey", server_key, "-certfile", ca, "-out", server_pfx,
         "-passout", "pass:secret"},
        {"openssl", "pkcs12", "-export", "-in", server, "-inkey", server_key, "-out", server_pfx_open, "-passout",
         "pass:"},
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         rogue_key, "-out", rogue, "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"},
    };
    // A failed step is reported with openssl's output, but the constructor goes on, so the steps
    // after it may fail too. The first failure is the one to read.
    for (const auto& s : steps) EXPECT_EQ(run(s, lib(log)), 0) << s[1] << ": " << test::read_file(log);
    // No test passes the CA to our side explicitly; our client and server find it through this
    // folder. Without the copy even the properly signed certificates would fail to verify.
    const std::string trusted = root.path() + "/" + plat::plat_tls_store_folder("Root");
    fs::create_directories(trusted);
    fs::copy_file(ca, trusted + "/ca.pem");
  }
  // A client certificate the CA signed (client authentication only), in
  // client.pem and client.key.
  void make_client() const {
    // Needs ca.pem and ca.key from the constructor. It is kept apart because only some tests use a
    // client certificate.
    const std::string ext = file("client.cnf"), csr = file("client.csr");
    // With clientAuth as its only purpose, the certificate passes as a client's and fails as a
    // server's, the reverse of server.pem.
    test::write_file(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         file("client.key"), "-out", csr, "-subj", "/O=Vorn Tests/CN=Vorn Client"},
        {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", file("ca.key"), "-CAcreateserial", "-out",
         file("client.pem"), "-days", "2", "-extfile", ext},
    };
    for (const auto& s : steps) EXPECT_EQ(run(s, lib(log)), 0) << s[1] << ": " << test::read_file(log);
  }
  // The certificate becomes one that a "*SubjectString='...'" specification can find. A server or
  // client that uses it needs its private key as well, so the tests store a PEM with both parts or
  // a PFX.
  void put_in_my_store(const std::string& native, const std::string& name) const {
    const std::string folder = root.path() + "/" + plat::plat_tls_store_folder("MY");
    fs::create_directories(folder);
    fs::copy_file(native, folder + "/" + name, fs::copy_options::overwrite_existing);
  }
};

using test::SocketPair;

// Makes n bytes that depend only on the seed, so a test can compare what arrived with what it
// sent, and lost, repeated or swapped blocks show up. Different seeds keep the two directions of
// one connection apart.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    // The arithmetic wraps at 32 bits, and the top byte is used because the low bits of such a
    // generator repeat after a short period. With seed 0 the state starts at 1, becomes
    // 0x41C67EA6, and the first byte is 0x41.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A PEM server certificate and key in one file (what the user store holds).
std::string pem_with_key(const Certs& c, const std::string& cert, const std::string& key) {
  // The name is taken from the certificate's file: server.pem gives combined-server.pem, so the
  // combined files of different certificates do not overwrite each other.
  const std::string path = c.file("combined-" + fs::path(cert).filename().string());
  test::write_file(path, test::read_file(cert) + test::read_file(key));
  return path;
}

// Runs our server on one end of a pair with the certificate specification;
// the handshake's result in *result, the state in *out (freed by the caller).
// With a verifier the server asks for a client certificate.
std::thread serve(PlatHandle sock, const std::string& spec, int* result, VSSLSTATE** out,
                  TlsVerifierFn verifier = nullptr) {
  // The handshake needs both sides at once, so the server runs in its own thread while the caller
  // plays the client. The specification is copied into the thread, but result and out are plain
  // pointers: the variables behind them must live until the join and must not be read before it.
  return std::thread([sock, spec, result, out, verifier] {
    *result = tls_init(0, spec.c_str(), nullptr, nullptr, nullptr, out);
    // Has to come before tls_accept, because the verifier decides whether the handshake asks for a
    // client certificate at all.
    tls_set_verifier(*out, verifier, nullptr);
    if (*result == 0) *result = tls_accept(*out, sock, tls_socket_send, tls_socket_recv);
    if (*result != 0) {
      // Let the client see the end rather than wait.
      PlatHandle h = sock;
      plat::plat_sock_shutdown_send(h);
    }
  });
}

TEST(TlsHandshake, OurClientAndServerCarryBytesBothWaysOverChannels) {
  Certs certs;
  // server.pfx is protected with this password, and the server thread's tls_init takes it from the
  // environment.
  test::EnvVar password("VSSL_PASSWD", "secret");
  SocketPair sp;
  // Starts as a failure, so a server that never got to its handshake cannot pass for a successful
  // one.
  int server_result = -1;
  VSSLSTATE* server = nullptr;
  // The server's end leaves the pair here because it is handed to a channel of its own below.
  const PlatHandle b = sp.take_peer();
  std::thread t = serve(b, certs.lib(certs.server_pfx), &server_result, &server);
  VSSLSTATE* client = nullptr;
  ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client), 0);
  // The text after << is only built when the comparison fails, so the error is fetched from the
  // state just then.
  EXPECT_EQ(tls_connect(client, sp.ours, "localhost", tls_socket_send, tls_socket_recv), 0) << [&] {
    char text[600];
    tls_error_text(client, text, sizeof text);
    return std::string(text);
  }();
  // The join comes before the check: it makes the server's result readable, and leaving the test
  // with a thread still joinable would end the whole process.
  t.join();
  ASSERT_EQ(server_result, 0);
  EXPECT_TRUE(tls_is_open(client));
  // The minor version is left open, so TLSv1.2 and TLSv1.3 both pass.
  EXPECT_EQ(plat::plat_tls_protocol(tls_context(client)).substr(0, 6), "TLSv1.");

  Channel* c = chan_new_socket(sp.ours, "client", CHAN_TLS);
  Channel* s = chan_new_socket(b, "server", CHAN_TLS);
  // A channel with CHAN_TLS reads and writes through the state in its object, so both are set
  // before the first transfer.
  c->object = client;
  s->object = server;
  // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven. Nothing reads
  // until chan_write has returned, so the amount also has to fit into the buffers of the socket
  // pair.
  const std::string hello = pattern(100000, 1);
  EXPECT_EQ(chan_write(c, hello.data(), hello.size()), static_cast<long>(hello.size()));
  std::string got;
  char buf[4096];
  // One read gives at most 4096 bytes and may give fewer, so the pieces are collected until the
  // full length is there.
  while (got.size() < hello.size()) {
    long n = chan_read(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, hello);
  EXPECT_EQ(chan_write(s, "back", 4), 4);
  ASSERT_EQ(chan_read(c, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "back");
  // The close notification ends the data for the other side.
  EXPECT_EQ(tls_shutdown(client), 0);
  EXPECT_EQ(chan_read(s, buf, sizeof buf), 0);
  chan_close(c);
  chan_close(s);
}

// Counts the receives a client makes.
struct Counting {
  PlatHandle sock;
  int receives = 0;
};
// The user pointer given to tls_connect_custom comes back as the first argument of both callbacks.
// They add the count and pass the work on to the ordinary socket functions.
long counting_recv(void* user, void* buf, long n) {
  auto* c = static_cast<Counting*>(user);
  ++c->receives;
  return tls_socket_recv(c->sock, buf, n, 0);
}
long counting_send(void* user, const void* data, long n) {
  return tls_socket_send(static_cast<Counting*>(user)->sock, data, n, 0);
}

TEST(TlsRead, ShortReadsOfOneRecordAreServedWithoutReceiving) {
  Certs certs;
  SocketPair sp;
  int server_result = -1;
  VSSLSTATE* server = nullptr;
  std::thread t = serve(sp.peer, certs.lib(certs.server_pfx_open), &server_result, &server);
  VSSLSTATE* client = nullptr;
  ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client), 0);
  Counting counting{sp.ours};
  // The target is an address here; it matches the IP entry among the certificate's alternative
  // names.
  ASSERT_EQ(tls_connect_custom(client, sp.ours, "127.0.0.1", counting_send, counting_recv, &counting), 0);
  t.join();
  ASSERT_EQ(server_result, 0);
  const std::string record = pattern(100, 2);
  // 100 bytes go out in one write and are read as ten times ten. The first read decrypts the
  // record and leaves 90 bytes in the state for the other nine.
  ASSERT_EQ(tls_write(server, record.data(), record.size(), 0), 100);
  char buf[10];
  std::string got;
  ASSERT_EQ(tls_read(client, buf, 10, 0), 10);
  got.append(buf, 10);
  // Noted only after the first read, since the handshake and the fetching of the record have added
  // to the counter by then.
  const int receives = counting.receives;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(tls_read(client, buf, 10, 0), 10);
    got.append(buf, 10);
  }
  EXPECT_EQ(counting.receives, receives) << "the other nine reads are served from what was decrypted";
  EXPECT_EQ(got, record);
  // Freeing goes through the address of the pointer and clears it, which the check below relies
  // on.
  tls_free(&client);
  tls_free(&server);
  EXPECT_EQ(client, nullptr);
  plat::plat_handle_close(sp.ours);
}

// A verifier answers 1 to accept and 0 to refuse. It has a say only over a certificate that failed
// the normal check: in the tests below a properly signed one passes even with refuse_anything.
int accept_anything(VSSLSTATE*, void*) { return 1; }
int refuse_anything(VSSLSTATE*, void*) { return 0; }

TEST(TlsVerify, AServerCertificateThatDoesNotVerifyIsRefusedByOurClient) {
  Certs certs;
  // Both certificates sit in the same store, and each row picks one by its subject: "My Server" is
  // the signed one, "CN=localhost" the self-signed one.
  const std::string trusted = pem_with_key(certs, certs.server, certs.server_key);
  const std::string rogue = pem_with_key(certs, certs.rogue, certs.rogue_key);
  certs.put_in_my_store(trusted, "a-trusted.pem");
  certs.put_in_my_store(rogue, "b-rogue.pem");
  // The first four rows have no verifier, so the normal check alone decides. The last two use the
  // same self-signed certificate and differ only in the verifier's answer, which then settles the
  // result.
  struct Row {
    const char* label;
    const char* server_spec;  // from the user's MY store
    const char* target;
    TlsVerifierFn verifier;
    int result;
  } rows[] = {
      {"trusted, right name", "*SubjectString='My Server'", "localhost", nullptr, 0},
      {"trusted, right address", "*SubjectString='My Server'", "127.0.0.1", nullptr, 0},
      {"trusted, wrong name", "*SubjectString='My Server'", "elsewhere.example", nullptr, kTlsErrServerCert},
      {"self-signed", "*SubjectString='CN=localhost'", "localhost", nullptr, kTlsErrServerCert},
      {"self-signed, verifier refuses", "*SubjectString='CN=localhost'", "localhost", refuse_anything,
       kTlsErrServerCert},
      {"self-signed, verifier accepts", "*SubjectString='CN=localhost'", "localhost", accept_anything, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Every row gets a new pair and new states, so a refused handshake leaves nothing behind for
    // the next row.
    SocketPair sp;
    int server_result = -1;
    VSSLSTATE* server = nullptr;
    std::thread t = serve(sp.peer, r.server_spec, &server_result, &server);
    VSSLSTATE* client = nullptr;
    ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client), 0);
    // Set between tls_init and tls_connect, as the server's certificate is judged during the
    // handshake.
    tls_set_verifier(client, r.verifier, nullptr);
    EXPECT_EQ(tls_connect(client, sp.ours, r.target, tls_socket_send, tls_socket_recv), r.result);
    plat::plat_handle_close(sp.ours);  // a server still waiting sees the end
    t.join();
    if (r.result == kTlsErrServerCert) {
      // After a refusal the state still holds the reason, so it can be asked for before tls_free.
      // The rfind with position 0 tests that the text begins with the given words.
      EXPECT_NE(tls_verify_error(client), 0);
      char text[600];
      EXPECT_GT(tls_error_text(client, text, sizeof text), 0);
      EXPECT_EQ(std::string(text).rfind("SSL err 24 (Invalid server certificate) E:server certificate: ", 0), 0u)
          << text;
    }
    tls_free(&client);
    tls_free(&server);
  }
}

TEST(TlsVerify, AClientCertificateThatDoesNotVerifyIsRefusedByOurServerWithAVerifier) {
  Certs certs;
  certs.make_client();
  // The file holds the key as well, since a client has to prove that it owns the certificate it
  // sends.
  certs.put_in_my_store(pem_with_key(certs, certs.file("client.pem"), certs.file("client.key")), "a-client.pem");
  certs.put_in_my_store(pem_with_key(certs, certs.server, certs.server_key), "b-server.pem");
  certs.put_in_my_store(pem_with_key(certs, certs.rogue, certs.rogue_key), "c-rogue.pem");
  // The first row shows that a refusing verifier is not heard when the chain is good. The row
  // without a certificate shows the opposite limit: an accepting verifier cannot stand in for a
  // certificate that was never sent. In the last row the server has no verifier, so it asks for
  // nothing and the client's self-signed certificate is never judged.
  struct Row {
    const char* label;
    const char* client_spec;  // from the user's MY store; null: no certificate
    TlsVerifierFn verifier;   // the server's
    int result;               // the server's handshake
  } rows[] = {
      {"signed by the trusted CA", "*SubjectString='Vorn Client'", refuse_anything, 0},
      {"self-signed, verifier refuses", "*SubjectString='CN=localhost'", refuse_anything, kTlsErrClientCert},
      {"self-signed, verifier accepts", "*SubjectString='CN=localhost'", accept_anything, 0},
      {"a server-only certificate", "*SubjectString='My Server'", refuse_anything, kTlsErrClientCert},
      {"none sent, verifier accepts", nullptr, accept_anything, kTlsErrClientCert},
      {"self-signed, server without a verifier asks for none", "*SubjectString='CN=localhost'", nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SocketPair sp;
    int server_result = -1;
    VSSLSTATE* server = nullptr;
    // This server has its certificate from the PFX without a password, so the MY store is used
    // only for the client's side.
    std::thread t = serve(sp.peer, certs.lib(certs.server_pfx_open), &server_result, &server, r.verifier);
    VSSLSTATE* client = nullptr;
    ASSERT_EQ(tls_init(kTlsModeClient, r.client_spec, nullptr, nullptr, nullptr, &client), 0);
    // The client's part of the handshake may end before the server judged it.
    tls_connect(client, sp.ours, "localhost", tls_socket_send, tls_socket_recv);
    // The verdict exists only once the server thread has ended; the client's own result is ignored
    // for the reason given above.
    t.join();
    EXPECT_EQ(server_result, r.result);
    if (r.result == kTlsErrClientCert) {
      char text[600];
      EXPECT_GT(tls_error_text(server, text, sizeof text), 0);
      EXPECT_EQ(std::string(text).rfind("SSL err 25 (", 0), 0u) << text;
      // Holds for a missing certificate too: the state has a verify error although there was no
      // chain to check.
      EXPECT_NE(tls_verify_error(server), 0);
    }
    plat::plat_handle_close(sp.ours);
    tls_free(&client);
    tls_free(&server);
  }
}

TEST(TlsVerify, ChainsAreCheckedForTheirPurposeAndTarget) {
  Certs certs;
  certs.make_client();
  // Gets a certificate object by way of a store that holds one file. The empty subject is meant to
  // match whatever is there, so the file is removed after each load; otherwise a later load could
  // find the certificate of an earlier one. The caller frees the result.
  auto load = [&](const std::string& cert, const std::string& key) {
    const std::string pem = test::read_file(cert) + test::read_file(key);
    const std::string folder = certs.root.path() + "/" + plat::plat_tls_store_folder("Check");
    fs::create_directories(folder);
    test::write_file(folder + "/only.pem", pem);
    plat::PlatTlsCert* c = plat::plat_tls_cert_from_store("Check", "");
    fs::remove(folder + "/only.pem");
    return c;
  };
  plat::PlatTlsCert* server = load(certs.server, certs.server_key);
  plat::PlatTlsCert* client = load(certs.file("client.pem"), certs.file("client.key"));
  plat::PlatTlsCert* rogue = load(certs.rogue, certs.rogue_key);
  ASSERT_TRUE(server != nullptr && client != nullptr && rogue != nullptr);
  // The server column says which purpose is checked: 1 for a server's certificate, 0 for a
  // client's. A null target leaves the name out of the check, so the same certificate passes
  // without a name and fails with a foreign one.
  struct Row {
    const char* label;
    const plat::PlatTlsCert* cert;
    const char* target;
    int server;
    int valid;
  } rows[] = {
      {"server, its name", server, "localhost", 1, 1},
      {"server, its address", server, "127.0.0.1", 1, 1},
      {"server, no name asked", server, nullptr, 1, 1},
      {"server, another name", server, "elsewhere.example", 1, 0},
      {"server certificate as a client's", server, nullptr, 0, 0},
      {"client", client, nullptr, 0, 1},
      {"client certificate as a server's", client, nullptr, 1, 0},
      {"self-signed", rogue, "localhost", 1, 0},
      {"none", nullptr, "localhost", 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The odd start value shows that the error is written in both cases: it has to become 0 for a
    // valid chain and something else for an invalid one.
    long error = 12345;
    EXPECT_EQ(tls_verify_server(nullptr, r.cert, r.target, r.server, &error), r.valid);
    EXPECT_EQ(error == 0, r.valid == 1) << error;
  }
  // The chain check takes the state's target, for a client.
  VSSLSTATE* st = nullptr;
  ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st), 0);
  // The chain check compares against the name while no other target is set; once tls_set_target
  // has named localhost, that one counts. The good result also clears the verify error of the
  // failed check before it.
  tls_set_name(st, "elsewhere.example");
  EXPECT_EQ(tls_verify_chain(st, server, 1), 0);
  EXPECT_NE(tls_verify_error(st), 0);
  tls_set_target(st, "localhost");
  EXPECT_EQ(tls_verify_chain(st, server, 1), 1);
  EXPECT_EQ(tls_verify_error(st), 0);
  EXPECT_EQ(tls_verify_chain(st, client, 0), 1) << "a server checks no name";
  tls_free(&st);
  plat::plat_tls_cert_free(server);
  plat::plat_tls_cert_free(client);
  plat::plat_tls_cert_free(rogue);
}

// A connected pair of our states: server (with the open PFX) and client.
struct Connected {
  // Has to stay above server_sock, because members are initialised in the order of their
  // declaration and server_sock is taken out of this pair.
  SocketPair sp;
  PlatHandle server_sock;
  VSSLSTATE* server = nullptr;
  VSSLSTATE* client = nullptr;
  // Goes through a complete handshake. Google Test's ASSERT macros cannot be used in a
  // constructor, so failures are only recorded here and each test begins with
  // ASSERT_FALSE(HasFailure()).
  explicit Connected(const Certs& certs)
      : server_sock(sp.take_peer()), certs_pfx(certs.lib(certs.server_pfx_open)) {
    int server_result = -1;
    std::thread t = serve(server_sock, certs.lib(certs.server_pfx_open), &server_result, &server);
    EXPECT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client), 0);
    EXPECT_EQ(tls_connect(client, sp.ours, "localhost", tls_socket_send, tls_socket_recv), 0);
    t.join();
    EXPECT_EQ(server_result, 0);
  }
  // A new server state accepts a new handshake on the same socket; with
  // take_close it first takes the record of the client's close notification
  // off the socket (what the old connection would have read).
  std::thread accept_again(int* result, bool take_close) {
    // Only the old state goes; the socket stays open and carries the next handshake. The returned
    // thread writes the new state into this object, so the caller must join it before using the
    // server again and before the object ends.
    tls_free(&server);
    const PlatHandle sock = server_sock;
    VSSLSTATE** out = &server;
    const std::string spec = certs_pfx;
    return std::thread([sock, out, spec, result, take_close] {
      if (take_close) {
        // A TLS record starts with five bytes, the last two being the length of what follows, high
        // byte first. With 0x00 0x13 there, 19 more bytes are read. Left on the socket, this
        // record would be the first thing the new handshake sees.
        const std::string header = test::sock_read_exact(sock, 5);
        if (header.size() == 5) test::sock_read_exact(sock, (uint8_t(header[3]) << 8) | uint8_t(header[4]));
      }
      // serve starts a thread of its own; joining it here lets the caller's single join cover the
      // whole handshake.
      serve(sock, spec, result, out).join();
    });
  }
  // Kept as a string because the constructor's Certs reference is not stored and accept_again
  // needs the path later.
  std::string certs_pfx;
  ~Connected() {
    tls_free(&client);
    tls_free(&server);
    plat::plat_handle_close(server_sock);
    // A test may have handed this end to a channel that closes it; it then leaves an invalid
    // handle here so that the socket is not closed twice.
    if (sp.ours.valid()) plat::plat_handle_close(sp.ours);
  }
};

TEST(TlsReconnect, APeersCloseIsAnsweredByANewHandshakeAndSignalled) {
  Certs certs;
  Connected c(certs);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(tls_reconnected(c.client), 0) << "no event yet";
  // The first call creates the event and answers 1, a second one finds it and answers 0. The
  // waiting thread below needs the event, so it starts after this.
  EXPECT_EQ(tls_enable_reconnect(c.client), 1);
  EXPECT_EQ(tls_enable_reconnect(c.client), 0) << "the event exists already";
  int waited = -1;
  std::thread waiter([&] { waited = tls_wait_reconnect(c.client); });

  ASSERT_EQ(tls_write(c.server, "one", 3, 0), 3);
  ASSERT_EQ(tls_shutdown(c.server), 0);  // the close notification
  int accepted = -1;
  // The new server has to be waiting before the client reads on, because the client starts its new
  // handshake from inside tls_read.
  std::thread t = c.accept_again(&accepted, true);
  char buf[16];
  // Data sent before the close is delivered first. Only the next read meets the notification,
  // redoes the handshake and answers 0.
  ASSERT_EQ(tls_read(c.client, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(tls_read(c.client, buf, sizeof buf, 0), 0) << "the close is reported as the end of data";
  t.join();
  // The waiter returns once the reconnect is signalled; if that never happened, the test would
  // hang here.
  waiter.join();
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(waited, 1) << "the waiting thread saw the reconnect";
  EXPECT_EQ(tls_is_open(c.client), 1);
  // Both directions are tried again to show that the 0 above ended only the old connection and
  // that the new keys work on both sides.
  ASSERT_EQ(tls_write(c.server, "two", 3, 0), 3);
  ASSERT_EQ(tls_read(c.client, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  ASSERT_EQ(tls_write(c.client, "back", 4, 0), 4);
  ASSERT_EQ(tls_read(c.server, buf, sizeof buf, 0), 4);

  // Without the flag a close stays the end.
  tls_set_reconnect(c.client, 0);
  ASSERT_EQ(tls_shutdown(c.server), 0);
  EXPECT_EQ(tls_read(c.client, buf, sizeof buf, 0), 0);
  EXPECT_EQ(tls_reconnected(c.client), 0);
  EXPECT_EQ(tls_read(c.client, buf, sizeof buf, 0), 0);
}

TEST(TlsReconnect, ARedoneHandshakeCarriesDataAndAFailedOneLeavesNoContext) {
  Certs certs;
  Connected c(certs);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(tls_redo_handshake(nullptr), kTlsErrNoState);
  EXPECT_EQ(tls_reconnect(nullptr), kTlsErrNoState);
  char buf[16];
  // With TLS 1.3 a server may send records after the handshake. Reading this data takes them off
  // the socket; left there, they would meet the new handshake under keys that no longer apply.
  ASSERT_EQ(tls_write(c.server, "hi", 2, 0), 2);
  ASSERT_EQ(tls_read(c.client, buf, sizeof buf, 0), 2) << "the first connection's records are all read";
  int accepted = -1;
  // No close notification precedes a handshake the client redoes by itself, so the server has no
  // record to take off first.
  std::thread t = c.accept_again(&accepted, false);
  EXPECT_EQ(tls_redo_handshake(c.client), 0);
  t.join();
  ASSERT_EQ(accepted, 0);
  ASSERT_EQ(tls_write(c.client, "again", 5, 0), 5);
  ASSERT_EQ(tls_read(c.server, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "again");
  // Clears the socket once more, so that the failing reconnect below meets only the end of the
  // stream.
  ASSERT_EQ(tls_write(c.server, "ok", 2, 0), 2);
  ASSERT_EQ(tls_read(c.client, buf, sizeof buf, 0), 2) << "the second connection's records are all read";
  EXPECT_EQ(tls_reconnected(c.client), 0) << "no event without tls_enable_reconnect";

  // The peer is gone: the new handshake fails and the state is not open.
  plat::plat_sock_shutdown_send(c.server_sock);
  // A failed new handshake does not bring the old connection back: the state counts as closed, and
  // a read is an error (-1), not the end of data (0).
  EXPECT_EQ(tls_reconnect(c.client), kTlsErrPeerClosed);
  EXPECT_EQ(tls_is_open(c.client), 0);
  EXPECT_EQ(tls_read(c.client, buf, sizeof buf, 0), -1);
}

TEST(TlsSelect, ChannelsHoldingDecryptedBytesAreReadyWithoutTheSocket) {
  Certs certs;
  Connected c(certs);
  ASSERT_FALSE(HasFailure());
  // A second, plain connection shows that tls_select handles TLS and ordinary channels in one
  // call.
  SocketPair plain;
  Channel* tls = chan_new_socket(c.sp.ours, "tls", CHAN_TLS);
  tls->object = c.client;
  Channel* raw = chan_new_socket(plain.ours, "plain", 0);
  Channel* both[] = {tls, raw};
  TlsReadSet set;
  char buf[10];
  // Takes any late handshake records off the socket first; they would make it look readable
  // although there is no data for the caller.
  ASSERT_EQ(tls_write(c.server, "hi", 2, 0), 2);
  ASSERT_EQ(tls_read(c.client, buf, sizeof buf, 0), 2) << "the handshake's last records are read";

  // The pair of results to tell apart: 0 when the 50 ms pass without anything to read, otherwise
  // the number of ready channels.
  EXPECT_EQ(tls_select(2, both, &set, 50), 0) << "nothing to read";
  EXPECT_EQ(set.count, 0u);
  plain.peer_send("x");
  ASSERT_EQ(tls_select(2, both, &set, 5000), 1);
  // The set lists ready channels only, from the front. The plain channel is second in the input
  // but first here.
  EXPECT_EQ(set.handles[0].fd, raw->handle.fd);

  // The state decrypts all 100 bytes and hands out ten, so 90 stay in it while the socket itself
  // is empty. A plain wait on the socket would not notice them.
  const std::string record = pattern(100, 7);
  ASSERT_EQ(tls_write(c.server, record.data(), record.size(), 0), 100);
  ASSERT_EQ(tls_read(c.client, buf, sizeof buf, 0), 10);
  ASSERT_EQ(tls_pending_bytes(c.client), 90u);
  // No time limit is meant by -1, so a version that ignored the decrypted bytes would be caught
  // here or block in the next two calls. The plain channel counts because its "x" was never read.
  ASSERT_EQ(tls_select(2, both, &set, -1), 2) << "decrypted bytes, and the plain socket's byte";
  EXPECT_EQ(set.handles[0].fd, tls->handle.fd);
  EXPECT_EQ(set.handles[1].fd, raw->handle.fd);
  ASSERT_EQ(chan_read(raw, buf, 1), 1);
  ASSERT_EQ(tls_select(2, both, &set, -1), 1) << "the TLS socket holds nothing, the state does";
  EXPECT_EQ(set.handles[0].fd, tls->handle.fd);
  ASSERT_EQ(tls_select(1, both, &set, -1), 1) << "every channel holds decrypted bytes";

  // Takes the state out of the channel before closing it, flag included, because the destructor of
  // Connected still frees it.
  tls->object = nullptr;  // the state stays with the pair
  tls->flags &= ~CHAN_TLS;
  chan_close(tls);
  chan_close(raw);
  // The channels have closed these sockets, so the pairs must forget them or they would be closed
  // a second time.
  c.sp.ours = PlatHandle{};
  plain.ours = PlatHandle{};
}

TEST(TlsCertificate, SourcesAndTheirFailures) {
  Certs certs;
  // Gives the store rows something to find. The subject is searched for without regard to case:
  // 'vorn tests' finds "O=Vorn Tests".
  certs.put_in_my_store(certs.server_pfx_open, "server.pfx");
  struct Row {
    const char* label;
    std::string spec;
    const char* password;  // VSSL_PASSWD, null: unset
    int result;
    const char* message;  // the start of the error text
  } rows[] = {
      // (A wrong password first: once imported, the file's import is kept.)
      {"PFX with a wrong password", certs.lib(certs.server_pfx), "wrong", kTlsErrCertificate, "certificate import '"},
      {"PFX with its password", certs.lib(certs.server_pfx), "secret", 0, nullptr},
      {"PFX without a password", certs.lib(certs.server_pfx_open), nullptr, 0, nullptr},
      {"missing file", certs.lib(certs.file("none.pfx")), nullptr, kTlsErrCertificate, "not found '"},
      {"not a PFX file", certs.lib(certs.server), nullptr, kTlsErrCertificate, "certificate import '"},
      {"store, by subject", "*SubjectString='vorn tests'", nullptr, 0, nullptr},
      {"store, no such subject", "*SubjectString='Nobody'", nullptr, kTlsErrCertificate, "no certificate with"},
      {"store, subject of 256 characters", "*SubjectString='" + std::string(256, 'a') + "'", nullptr,
       kTlsErrCertificate, "bad certificate subject"},
      {"store, unquoted", "*SubjectString=My Server", nullptr, kTlsErrCertificate, "bad certificate subject"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Covers one row only. A null value leaves the variable unset, so no row sees the password of
    // the one before.
    test::EnvVar password("VSSL_PASSWD", r.password);
    VSSLSTATE* st = nullptr;
    EXPECT_EQ(tls_init(0, r.spec.c_str(), nullptr, nullptr, nullptr, &st), r.result);
    // A state is handed out even when tls_init fails, as it carries the error code and text; it
    // has to be freed in that case as well.
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(tls_error_code(st), r.result);
    if (r.message != nullptr) {
      ASSERT_NE(st->error_text, nullptr);
      EXPECT_EQ(std::string(st->error_text).rfind(r.message, 0), 0u) << st->error_text;
    }
    EXPECT_EQ(env_get("VSSL_PASSWD"), nullptr) << "the password leaves the environment once read";
    tls_free(&st);
  }
}

// The password leaves the environment before the file is opened, also when
// the file cannot be had: a child started afterwards does not inherit it,
// and the process's own environment block (/proc/self/environ) no longer
// holds it.
VORN_TEST_CHILD(tls_password_gone) {
  // args: the certificate specification.
  VSSLSTATE* st = nullptr;
  // Codes 10 to 12 name the check that failed; otherwise the result of tls_init becomes the exit
  // code, and the parent compares it with the one expected.
  const int r = tls_init(0, args.at(0).c_str(), nullptr, nullptr, nullptr, &st);
  tls_free(&st);
  if (env_get("VSSL_PASSWD") != nullptr) return 10;
  // This file shows the block the process was started with. Removing the variable from the table
  // that env_get reads would not be enough to make the password vanish here.
  std::FILE* f = std::fopen("/proc/self/environ", "rb");
  if (f == nullptr) return 11;
  // Read piece by piece to the end, because files under /proc do not report their size in advance.
  std::string block;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) block.append(buf, n);
  std::fclose(f);
  if (block.find("s3cr3t-pw") != std::string::npos) return 12;
  return r;
}

TEST(TlsCertificate, ThePasswordLeavesTheEnvironmentBlockBeforeTheFileIsOpened) {
  Certs certs;
  // The parent never calls tls_init here, so the variable stays set and both children inherit it.
  test::EnvVar password("VSSL_PASSWD", "s3cr3t-pw");
  // The first row fails before there is a file to read. The second finds the file but fails to
  // import it, as its password is "secret". The password must be gone either way.
  const struct {
    const char* label;
    std::string spec;
    int result;
  } rows[] = {
      {"a file that cannot be opened", certs.lib(certs.file("none.pfx")), kTlsErrCertificate},
      {"a file imported with another password", certs.lib(certs.server_pfx), kTlsErrCertificate},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The child inherits the variable in its initial environment block.
    test::Child child = test::spawn_child("tls_password_gone", {r.spec});
    EXPECT_EQ(child.wait(), r.result);
  }
}

// A PKCS#12 file imported once serves every later state of the process,
// though its password has left the environment: a server takes one TLS
// connection after another.
TEST(TlsCertificate, AnImportedFileServesLaterStatesWithoutItsPassword) {
  Certs certs;
  const std::string spec = certs.lib(certs.server_pfx);
  {
    // The password exists only inside this block; after it, neither the variable nor the first
    // state is left, and the connections below depend on the import that was kept.
    test::EnvVar password("VSSL_PASSWD", "secret");
    VSSLSTATE* first = nullptr;
    ASSERT_EQ(tls_init(0, spec.c_str(), nullptr, nullptr, nullptr, &first), 0);
    tls_free(&first);
    EXPECT_EQ(env_get("VSSL_PASSWD"), nullptr);
  }
  // Every round makes new states on a new pair, so only what the process itself kept can make the
  // import succeed. The full handshake shows that the private key was kept too.
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    SocketPair sp;
    int served = -1;
    VSSLSTATE* server = nullptr;
    std::thread t = serve(sp.ours, spec, &served, &server);
    VSSLSTATE* client = nullptr;
    ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client), 0);
    EXPECT_EQ(tls_connect(client, sp.peer, "localhost", tls_socket_send, tls_socket_recv), 0);
    t.join();
    EXPECT_EQ(served, 0);
    tls_free(&client);
    tls_free(&server);
  }
}

TEST(TlsProtocol, TheOldProtocolSwitchIsRefusedWithItsOwnStatus) {
  // The variable alone makes tls_init fail, even for a client that asks for no certificate.
  test::EnvVar old("VORN_ALLOW_SSL_V3", "1");
  VSSLSTATE* st = nullptr;
  EXPECT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st), kTlsErrProtocol);
  ASSERT_NE(st, nullptr);
  char text[600];
  tls_error_text_short(st, text, sizeof text);
  EXPECT_STREQ(text, "SSL err 23 (Bad protocol specified)");
  // The state was never completed, so connecting is refused with an error of its own; the invalid
  // socket handle does not matter.
  EXPECT_EQ(tls_connect(st, PlatHandle{}, "localhost", tls_socket_send, tls_socket_recv), kTlsErrCredentials);
  tls_free(&st);
}

TEST(TlsAccessors, ANullStateAnswersEverywhere) {
  EXPECT_EQ(tls_error_code(nullptr), kTlsErrNoState);
  EXPECT_EQ(tls_end_unexpected(nullptr), 0);
  char text[100];
  // Without a state and without a buffer the answer is -1; with a buffer the short form still
  // produces a text, the one for a bad handle.
  EXPECT_EQ(tls_error_text(nullptr, nullptr, 0), -1);
  EXPECT_GT(tls_error_text_short(nullptr, text, sizeof text), 0);
  EXPECT_STREQ(text, "SSL err 17 (Bad handle)");
  EXPECT_EQ(tls_read(nullptr, text, sizeof text, 0), -1);
  EXPECT_EQ(tls_write(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(tls_accept(nullptr, PlatHandle{}, nullptr, nullptr), kTlsErrNoState);
  EXPECT_EQ(tls_connect(nullptr, PlatHandle{}, "x", nullptr, nullptr), kTlsErrNoState);
  EXPECT_EQ(tls_is_open(nullptr), 0);
  EXPECT_EQ(tls_pending_bytes(nullptr), 0u);
  EXPECT_STREQ(tls_target(nullptr, "fallback"), "fallback");
  EXPECT_FALSE(tls_set_socket(nullptr, PlatHandle{}).valid());
  // Room for seven characters and the terminator.
  char value[8];
  // The 4 is the length of the key "Name". The calls below fail in turn on a value that is too
  // long, a missing closing quote and another key.
  EXPECT_EQ(tls_parse_quoted("Name='abc'", "Name", 4, value, sizeof value), 1);
  EXPECT_STREQ(value, "abc");
  EXPECT_EQ(tls_parse_quoted("Name='abcdefgh'", "Name", 4, value, sizeof value), 0) << "8 characters need 9 bytes";
  EXPECT_EQ(tls_parse_quoted("Name='abc", "Name", 4, value, sizeof value), 0);
  EXPECT_EQ(tls_parse_quoted("Other='abc'", "Name", 4, value, sizeof value), 0);
}

// A program started on a socket: its standard input is the socket (here the
// child connects to the test's port and makes that its standard input). With
// VSSL_SERVER_CERT set it serves TLS there: it answers one line with "echo:"
// and the line, through its standard output.
VORN_TEST_CHILD(tls_on_std) {
  // Each step that can fail returns a number of its own (2 to 6), so the parent's check of the
  // exit code tells where the child stopped.
  PlatHandle sock;
  if (!plat::plat_sock_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(args.at(0))), sock)) return 2;
  // Only the standard input is turned into a socket. The check after tls_server_on_std shows that
  // it sets up the standard output for TLS as well, which the reply depends on.
  chan_stdin()->handle = sock;
  chan_stdin()->flags |= CHAN_SOCKET;
  if (tls_server_on_std() != 0) return 3;
  if (!(chan_stdin()->flags & CHAN_TLS) || !(chan_stdout()->flags & CHAN_TLS)) return 4;
  char line[64];
  const long n = chan_read(chan_stdin(), line, sizeof line);
  if (n <= 0) return 5;
  const std::string reply = "echo:" + std::string(line, static_cast<size_t>(n));
  if (chan_write(chan_stdout(), reply.data(), reply.size()) != static_cast<long>(reply.size())) return 6;
  // Ends the TLS stream properly before the process exits. Input and output serve the same
  // connection, so the state is taken from the input channel.
  tls_shutdown(static_cast<VSSLSTATE*>(chan_stdin()->object));
  return 0;
}

TEST(TlsServerOnStd, AProgramStartedOnASocketServesTlsOnItsStandardStreams) {
  Certs certs;
  // Set before the child is started, since the child inherits it and takes its certificate from
  // there.
  test::EnvVar spec("VSSL_SERVER_CERT", certs.lib(certs.server_pfx_open).c_str());
  PlatHandle listener;
  // Port 0 lets the system choose a free one. The listener exists before the child starts, so the
  // child's single attempt to connect cannot come too early.
  ASSERT_TRUE(plat::plat_sock_listen("127.0.0.1", 0, 1, listener));
  test::Child child = test::spawn_child("tls_on_std", {std::to_string(plat::plat_sock_local_port(listener))});
  PlatHandle sock;
  ASSERT_TRUE(plat::plat_sock_accept(listener, sock));
  plat::plat_handle_close(listener);
  VSSLSTATE* st = nullptr;
  ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st), 0);
  ASSERT_EQ(tls_connect(st, sock, "localhost", tls_socket_send, tls_socket_recv), 0);
  EXPECT_EQ(tls_write(st, "ping", 4, 0), 4);
  char buf[64];
  // The answer may arrive in several reads, so they are collected until the nine bytes of
  // "echo:ping" are there or the stream ends.
  std::string got;
  long n;
  while (got.size() < 9 && (n = tls_read(st, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "echo:ping");
  EXPECT_EQ(child.wait(), 0);
  tls_free(&st);
  plat::plat_handle_close(sock);
}

TEST(TlsServerOnStd, WithoutTheVariableNothingHappens) {
  test::EnvVar spec("VSSL_SERVER_CERT", nullptr);
  EXPECT_EQ(tls_server_on_std(), 0);
  // Without a certificate named, the call reports success and leaves the standard input as it was.
  EXPECT_FALSE(chan_stdin()->flags & CHAN_TLS);
}

// ---------------------------------------------------------------------------
// Against the openssl program.

constexpr size_t kTenMegabytes = 10u << 20;

// An openssl peer: its standard input is a socket this side feeds (and keeps
// open, so the peer never sees the end of its input), its output a file
// (a native path in certs' root).
struct OpensslPeer {
  PlatHandle feed, out;
  plat::PlatObjectHandle process = nullptr;
  std::string out_path;
  // The feeder thread sends from this string, so it belongs to the object and stays unchanged
  // until the thread is joined.
  std::string input;
  std::thread feeder;

  // errors_too: the peer's error output goes to the same file.
  OpensslPeer(const Certs& certs, const std::vector<std::string>& argv, const std::string& name,
              bool errors_too = false)
      : out_path(certs.file(name)) {
    SocketPair sp;
    feed = sp.ours;
    const PlatHandle theirs = sp.take_peer();
    plat::PlatOpenOptions opts;
    opts.write = true;
    opts.disposition = plat::PlatDisposition::kCreateAlways;
    EXPECT_TRUE(plat::plat_file_open(certs.lib(out_path), opts, out));
    plat::PlatSpawnOptions spawn;
    spawn.std_fds[0] = theirs.fd;
    spawn.std_fds[1] = out.fd;
    if (errors_too) spawn.std_fds[2] = out.fd;
    process = plat::plat_process_spawn(argv[0], argv, &spawn, nullptr);
    EXPECT_NE(process, nullptr);
    // Our copy has to go: as long as it is open, the socket outlives the peer, and a feeder
    // blocked in its send would not be released when the peer ends.
    PlatHandle given = theirs;
    plat::plat_handle_close(given);  // the peer holds its own copy
    plat::plat_handle_close(out);
  }
  // Sends bytes to the peer's standard input from a thread of its own; then
  // ends the input when end is set.
  void send_input(const std::string& bytes, bool end = false) {
    // A socket takes only part of 10 MB before it blocks, and the peer reads on only while the
    // test drains the other side; sending from the test's own thread would lock up. Call this once
    // per peer, because assigning to a thread that is still joinable ends the process.
    input = bytes;
    feeder = std::thread([this, end] {
      size_t sent = 0;
      plat::plat_sock_send(feed, input.data(), input.size(), sent);
      if (end) plat::plat_sock_shutdown_send(feed);
    });
  }
  // Waits for the peer to end (ending it after timeout_ms); its exit code.
  uint32_t finish(uint32_t timeout_ms) {
    uint32_t code = STILL_ACTIVE;
    // A peer that does not end in time is ended with code 99, and the second wait makes sure that
    // its exit code is final before it is read.
    if (plat::plat_wait(process, timeout_ms) != WAIT_OBJECT_0) {
      plat::plat_process_terminate(process, 99);
      plat::plat_wait(process, INFINITE);
    }
    plat::plat_process_exit_code(process, &code);
    return code;
  }
  // The order matters: end the process first, so that the feeder's send returns, then join the
  // feeder, and close the socket it uses only after that.
  ~OpensslPeer() {
    if (process != nullptr) {
      finish(0);  // a peer still running is ended, so a feeder blocked in its send returns
      plat::plat_close_handle(process);
    }
    if (feeder.joinable()) feeder.join();
    plat::plat_handle_close(feed);
  }
};

// Reads exactly n bytes from the channel (fewer at the end or a failure).
std::string read_exactly(Channel* ch, size_t n) {
  std::string got;
  got.reserve(n);
  std::vector<char> buf(1 << 16);
  while (got.size() < n) {
    // Never asks for more than is still missing, so bytes beyond n stay in the channel for the
    // next read.
    long r = chan_read(ch, buf.data(), std::min(buf.size(), n - got.size()));
    if (r <= 0) break;
    got.append(buf.data(), static_cast<size_t>(r));
  }
  return got;
}

// Starts openssl s_client with args after its -connect (its output in
// s_client.out) against a listener of ours and accepts its connection into
// *sock; null when it did not connect.
std::unique_ptr<OpensslPeer> connected_openssl_client(const Certs& certs, const std::vector<std::string>& args,
                                                      PlatHandle* sock) {
  PlatHandle listener;
  // Listens before openssl is started, as s_client tries to connect only once.
  if (!plat::plat_sock_listen("127.0.0.1", 0, 1, listener)) return nullptr;
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(plat::plat_sock_local_port(listener))};
  argv.insert(argv.end(), args.begin(), args.end());
  auto peer = std::make_unique<OpensslPeer>(certs, argv, "s_client.out");
  // The accept is skipped when the program did not start, since it would wait for a connection
  // that never comes.
  const bool accepted = peer->process != nullptr && plat::plat_sock_accept(listener, *sock);
  plat::plat_handle_close(listener);
  // Leaving here destroys the peer, which ends the process if it is still running.
  if (!accepted) return nullptr;
  return peer;
}

TEST(LongTlsPeer, OurClientMovesTenMegabytesEachWayWithOpensslServer) {
  Certs certs;
  // s_server is told its port on the command line, so a free one has to be known beforehand.
  const uint16_t port = test::free_port();
  // With -quiet the output file holds nothing but the received data, and the random bytes we feed
  // in are not taken for s_server's one-letter commands. With -naccept 1 the server ends by itself
  // after this connection, which finish counts on.
  OpensslPeer peer(certs,
                   {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs.server,
                    "-key", certs.server_key, "-quiet", "-naccept", "1"},
                   "s_server.out");
  PlatHandle sock;
  // The server needs a moment before it listens, so the connection is tried again every 50 ms for
  // up to 30 seconds.
  ASSERT_TRUE(test::wait_until([&] { return plat::plat_sock_connect("127.0.0.1", port, sock); },
                               std::chrono::seconds(30), std::chrono::milliseconds(50)));
  VSSLSTATE* st = nullptr;
  ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st), 0);
  ASSERT_EQ(tls_connect(st, sock, "localhost", tls_socket_send, tls_socket_recv), 0);
  Channel* ch = chan_new_socket(sock, "s_server", CHAN_TLS);
  ch->object = st;

  const std::string down = pattern(kTenMegabytes, 3);
  peer.send_input(down);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two texts of 10 MB.
  EXPECT_TRUE(read_exactly(ch, down.size()) == down) << "the server's 10 MB arrive intact";
  const std::string up = pattern(kTenMegabytes, 4);
  EXPECT_EQ(chan_write(ch, up.data(), up.size()), static_cast<long>(up.size()));
  // The peer writes the file at its own pace. The connection is closed only when the file has
  // reached its full length, so that the close cannot cut the transfer short.
  EXPECT_TRUE(test::wait_until([&] { return fs::file_size(peer.out_path) >= up.size(); }, std::chrono::seconds(120),
                               std::chrono::milliseconds(20)));
  EXPECT_EQ(tls_shutdown(st), 0);
  chan_close(ch);
  EXPECT_EQ(peer.finish(30000), 0u);
  EXPECT_TRUE(test::read_file(peer.out_path) == up) << "our 10 MB arrive intact";
}

TEST(LongTlsPeer, OurServerMovesTenMegabytesEachWayWithOpensslClient) {
  Certs certs;
  test::EnvVar password("VSSL_PASSWD", "secret");
  PlatHandle sock;
  // These options make s_client check our certificate against the CA and the name localhost and
  // break off if it does not verify. Only the TCP connection exists when this returns; the
  // handshake waits for the tls_accept below.
  const auto client = connected_openssl_client(certs,
                                               {"-quiet", "-CAfile", certs.ca, "-verify_return_error",
                                                "-verify_hostname", "localhost", "-servername", "localhost"},
                                               &sock);
  ASSERT_NE(client, nullptr);
  OpensslPeer& peer = *client;
  VSSLSTATE* st = nullptr;
  ASSERT_EQ(tls_init(0, certs.lib(certs.server_pfx).c_str(), nullptr, nullptr, nullptr, &st), 0);
  ASSERT_EQ(tls_accept(st, sock, tls_socket_send, tls_socket_recv), 0);
  Channel* ch = chan_new_socket(sock, "s_client", CHAN_TLS);
  ch->object = st;

  const std::string up = pattern(kTenMegabytes, 5);
  peer.send_input(up);
  EXPECT_TRUE(read_exactly(ch, up.size()) == up) << "the client's 10 MB arrive intact";
  const std::string down = pattern(kTenMegabytes, 6);
  EXPECT_EQ(chan_write(ch, down.data(), down.size()), static_cast<long>(down.size()));
  EXPECT_TRUE(test::wait_until([&] { return fs::file_size(peer.out_path) >= down.size(); }, std::chrono::seconds(120),
                               std::chrono::milliseconds(20)));
  EXPECT_EQ(tls_shutdown(st), 0);
  chan_close(ch);
  // Just waits for the client to end, so that the file is complete before it is compared; the exit
  // code is not judged.
  peer.finish(30000);
  EXPECT_TRUE(test::read_file(peer.out_path) == down) << "our 10 MB arrive intact";
}

TEST(LongTlsPeer, OpensslClientOfferingOnlyTls11IsRefused) {
  Certs certs;
  PlatHandle sock;
  // Current OpenSSL releases do not offer TLS 1.1 at their default security level. Level 0 makes
  // the client really send its offer, so that the refusal comes from our server.
  const auto peer = connected_openssl_client(certs, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &sock);
  ASSERT_NE(peer, nullptr);
  VSSLSTATE* st = nullptr;
  ASSERT_EQ(tls_init(0, certs.lib(certs.server_pfx_open).c_str(), nullptr, nullptr, nullptr, &st), 0);
  EXPECT_EQ(tls_accept(st, sock, tls_socket_send, tls_socket_recv), kTlsErrPackage);
  tls_free(&st);
  plat::plat_handle_close(sock);
  // The client reports the failed handshake through its exit code.
  EXPECT_NE(peer->finish(30000), 0u);
}

// Relays one connection: our client's side is accepted on listener, the
// server's is a connection to port (tried until the server listens). The
// client's bytes pass as they come; the server's pass record by record up to
// its first application-data record, of which keep bytes pass (all of it
// when keep is larger); then both connections are closed. With keep
// kPassAll everything passes until one side ends.
constexpr size_t kPassAll = SIZE_MAX;
void relay_cutting(PlatHandle listener, uint16_t port, size_t keep) {
  PlatHandle client, server;
  if (!plat::plat_sock_accept(listener, client)) return;
  // The server program may not be listening yet. If it never does, our client's connection is
  // closed, so the client sees an end and does not wait forever.
  if (!test::wait_until([&] { return plat::plat_sock_connect("127.0.0.1", port, server); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(50))) {
    plat::plat_handle_close(client);
    return;
  }
  const PlatHandle both[2] = {client, server};
  // One receive may bring part of a record or several at once. What does not yet make a whole
  // record waits here for more.
  std::string from_server;
  char buf[16384];
  for (bool open = true; open;) {
    bool ready[2] = {};
    // Silence for 30 seconds ends the relay just like an error, so that a stuck test can still
    // join it.
    if (plat::plat_sock_select_read(both, 2, 30000, ready) <= 0) break;
    size_t got = 0, sent = 0;
    if (ready[0]) {
      if (!plat::plat_sock_recv(client, buf, sizeof buf, got) || got == 0) break;
      plat::plat_sock_send(server, buf, got, sent);
    }
    if (ready[1]) {
      if (!plat::plat_sock_recv(server, buf, sizeof buf, got) || got == 0) break;
      from_server.append(buf, got);
      // Whole records on; the first application-data record (type 23) cut.
      while (open && from_server.size() >= 5) {
        // The length covers the five bytes of the header too: with 0x00 0x2C in the last two, 44 +
        // 5 = 49 bytes have to be there before the record goes on.
        const size_t length = 5 + (static_cast<uint8_t>(from_server[3]) << 8 | static_cast<uint8_t>(from_server[4]));
        if (from_server.size() < length) break;
        const bool data = from_server[0] == 23;
        // Handshake records pass whole. Of a data record keep bytes pass: 3 stay inside the
        // header, 20 are the header and 15 bytes of the body, and 1 << 20 is more than any record
        // holds, so it passes complete.
        plat::plat_sock_send(client, from_server.data(), data ? std::min(keep, length) : length, sent);
        from_server.erase(0, length);
        open = !data || keep == kPassAll;
      }
    }
  }
  plat::plat_handle_close(client);
  plat::plat_handle_close(server);
}

// openssl s_server (TLS 1.2, so that its application data travels in
// records of their own type) sends a line through a relay that cuts its
// stream: inside the record the read fails, as openssl's own client reports
// an unexpected end of file; after the whole record the data arrives and
// the next read is the end.
TEST(TlsPeer, AStreamCutInsideARecordIsAnErrorAndBetweenRecordsTheEnd) {
  Certs certs;
  const std::string line = "a line from openssl\n";
  // The last column is the result of the final read: -1 for a stream broken inside a record, 0 for
  // one that stops between two. No part of an incomplete record is handed out, hence the empty
  // data.
  const struct {
    const char* label;
    size_t keep;
    std::string data;
    long last;
  } rows[] = {
      {"cut in the record header", 3, "", -1},
      {"cut in the record's body", 20, "", -1},
      {"cut after the whole record", 1 << 20, line, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const uint16_t port = test::free_port();
    OpensslPeer peer(certs,
                     {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs.server,
                      "-key", certs.server_key, "-quiet", "-naccept", "1", "-tls1_2"},
                     "s_server.out");
    PlatHandle listener;
    ASSERT_TRUE(plat::plat_sock_listen("127.0.0.1", 0, 1, listener));
    PlatHandle sock;
    // Succeeds before the relay thread runs, because the system completes connections for a
    // listening socket on its own.
    ASSERT_TRUE(plat::plat_sock_connect("127.0.0.1", plat::plat_sock_local_port(listener), sock));
    std::thread relay(relay_cutting, listener, port, r.keep);
    VSSLSTATE* st = nullptr;
    ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st), 0);
    EXPECT_EQ(tls_connect(st, sock, "localhost", tls_socket_send, tls_socket_recv), 0);
    // Sent only after the handshake, so this line is the application data that the relay waits
    // for.
    peer.send_input(line);
    std::string got;
    char buf[256];
    long n;
    while ((n = tls_read(st, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    // The loop leaves its last result in n, which tells an error from the end.
    EXPECT_EQ(n, r.last);
    EXPECT_EQ(got, r.data);
    if (r.last < 0) {
      EXPECT_EQ(tls_error_code(st), kTlsErrPeerClosed);
      char text[600];
      tls_error_text(st, text, sizeof text);
      EXPECT_NE(std::string(text).find("inside a record"), std::string::npos) << text;
    }
    // The relay uses the listener, so it has to be finished before the listener is closed.
    relay.join();
    tls_free(&st);
    plat::plat_handle_close(sock);
    plat::plat_handle_close(listener);
  }
}

// A stream that ends between records without the close notification reads
// as the end of the data, as before, and tls_end_unexpected tells it from a
// closed one, where openssl s_client, through the same relay, reports an
// unexpected end of file: openssl s_server -www closes its answer with the
// notification; the relay cuts after the answer's first record.
TEST(LongTlsPeer, AnEndWithoutTheCloseNotificationIsToldFromAClosedOneAsOpensslTellsIt) {
  Certs certs;
  // With -www, s_server answers a request with a status page and then closes the connection, which
  // gives a stream with a regular end.
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  // In the second row the cut falls exactly behind a complete record, so nothing in the data
  // itself looks wrong. Only the missing notification tells the two rows apart.
  const struct {
    const char* label;
    size_t keep;
    int unexpected;
    const char* openssl_says;
  } rows[] = {
      {"closed with the notification", kPassAll, 0, "closed"},
      {"cut between records", 1 << 20, 1, "unexpected eof while reading"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Ours, then openssl's client, each through a relay of its own.
    for (const bool ours : {true, false}) {
      const uint16_t port = test::free_port();
      OpensslPeer server(certs,
                         {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          certs.server, "-key", certs.server_key, "-quiet", "-naccept", "1", "-tls1_2", "-www"},
                         "s_server.out");
      PlatHandle listener;
      ASSERT_TRUE(plat::plat_sock_listen("127.0.0.1", 0, 1, listener));
      const uint16_t relay_port = plat::plat_sock_local_port(listener);
      std::thread relay(relay_cutting, listener, port, r.keep);
      if (ours) {
        PlatHandle sock;
        ASSERT_TRUE(plat::plat_sock_connect("127.0.0.1", relay_port, sock));
        VSSLSTATE* st = nullptr;
        ASSERT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &st), 0);
        EXPECT_EQ(tls_connect(st, sock, "localhost", tls_socket_send, tls_socket_recv), 0);
        EXPECT_EQ(tls_write(st, request.data(), request.size(), 0), static_cast<long>(request.size()));
        // Asked before the first read, it has to be 0, as no end has been seen yet.
        EXPECT_EQ(tls_end_unexpected(st), 0) << "the data has not ended";
        std::string got;
        char buf[4096];
        long n;
        while ((n = tls_read(st, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << "the end of the data, either way";
        EXPECT_EQ(got.rfind("HTTP/1.0 200 ok", 0), 0u) << got;
        EXPECT_EQ(tls_end_unexpected(st), r.unexpected);
        // Reading on after the end gives 0 again and must not change the answer about how the
        // stream ended.
        EXPECT_EQ(tls_read(st, buf, sizeof buf, 0), 0);
        EXPECT_EQ(tls_end_unexpected(st), r.unexpected) << "the answer stays";
        tls_free(&st);
        plat::plat_handle_close(sock);
      } else {
        // With -ign_eof the client goes on until the connection ends and not its input. Its error
        // output goes into the same file, because the message about the unexpected end appears
        // there.
        OpensslPeer client(certs,
                           {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay_port), "-ign_eof",
                            "-CAfile", certs.ca},
                           "s_client.out", true);
        client.send_input(request);
        client.finish(30000);
        const std::string said = test::read_file(client.out_path);
        EXPECT_NE(said.find(r.openssl_says), std::string::npos) << said;
      }
      relay.join();
      plat::plat_handle_close(listener);
    }
  }
}

// Our server tells openssl s_client's close notification (its input ended,
// -no_ign_eof) from its end without one (killed).
TEST(TlsPeer, OurServerTellsAClientsCloseFromItsDisappearance) {
  Certs certs;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    PlatHandle sock;
    // The order of the options counts: -quiet also makes s_client ignore the end of its input, and
    // -no_ign_eof after it takes that back. The end of the input then makes the client close with
    // a notification.
    const auto client = connected_openssl_client(certs, {"-quiet", "-CAfile", certs.ca, "-no_ign_eof"}, &sock);
    ASSERT_NE(client, nullptr);
    OpensslPeer& peer = *client;
    VSSLSTATE* st = nullptr;
    ASSERT_EQ(tls_init(0, certs.lib(certs.server_pfx_open).c_str(), nullptr, nullptr, nullptr, &st), 0);
    ASSERT_EQ(tls_accept(st, sock, tls_socket_send, tls_socket_recv), 0);
    // In the round without the kill the input ends right after the line, which starts the regular
    // close. In the other round it stays open, so the client cannot close by itself before it is
    // ended.
    peer.send_input("last words\n", !killed);
    char buf[64];
    // The line is read before the kill, so that the data has certainly arrived and only the kind
    // of end is left to differ.
    long n = tls_read(st, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "last words\n");
    if (killed) plat::plat_process_terminate(peer.process, 9);
    // Both ends read as 0; a caller who needs to know the difference has to ask
    // tls_end_unexpected.
    EXPECT_EQ(tls_read(st, buf, sizeof buf, 0), 0);
    EXPECT_EQ(tls_end_unexpected(st), killed ? 1 : 0);
    tls_free(&st);
    plat::plat_handle_close(sock);
    peer.finish(30000);
  }
}

TEST(TlsPeer, OurServerWithAVerifierJudgesOpensslClientsCertificate) {
  Certs certs;
  certs.make_client();
  struct Row {
    const char* label;
    std::string cert, key;
    int result;
  } rows[] = {
      {"signed by the trusted CA", certs.file("client.pem"), certs.file("client.key"), 0},
      {"self-signed", certs.rogue, certs.rogue_key, kTlsErrClientCert},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    PlatHandle sock;
    const auto client =
        connected_openssl_client(certs, {"-quiet", "-CAfile", certs.ca, "-cert", r.cert, "-key", r.key}, &sock);
    ASSERT_NE(client, nullptr);
    OpensslPeer& peer = *client;
    VSSLSTATE* st = nullptr;
    ASSERT_EQ(tls_init(0, certs.lib(certs.server_pfx_open).c_str(), nullptr, nullptr, nullptr, &st), 0);
    // Makes the server ask for a certificate. As this verifier refuses everything, the first row
    // can pass only because the chain itself is good.
    tls_set_verifier(st, refuse_anything, nullptr);
    EXPECT_EQ(tls_accept(st, sock, tls_socket_send, tls_socket_recv), r.result);
    if (r.result == 0) {
      // Data is sent only where the handshake succeeded; it shows that the connection works after
      // the client was accepted.
      peer.send_input("from openssl");
      char buf[64];
      const long n = tls_read(st, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "from openssl");
    }
    tls_free(&st);
    // Closed before the wait, so that a client still connected sees the end and stops by itself
    // within the 30 seconds.
    plat::plat_handle_close(sock);
    peer.finish(30000);
  }
}

}  // namespace
}  // namespace vorn
