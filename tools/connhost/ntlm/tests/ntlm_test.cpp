// The NTLM token exchange: the token framing, its key setting, the
// pass-through account, and whole exchanges with a real GSSAPI initiator
// (gss-ntlmssp, tests/client) over loopback, the accounts of both ends coming
// from NTLM_USER_FILE and the acceptor's local accounts from nss_wrapper.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/fs/plat_socket.h"
#include "platform/gss/plat_gss.h"
#include "platform/logon/plat_account.h"
#include "platform/registry/plat_registry.h"
#include "runtime/chan/channel.h"
#include "runtime/report/message.h"
#include "testsupport/testsupport.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/connhost/login/telnet.h"
#include "tools/connhost/ntlm/ntlm.h"
#include "tools/connhost/service/svcevent.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vorn {
namespace {

constexpr char kService[] = "NtlmTest";
constexpr char kDefaultKeyHex[] = "566F726E4E746C6D";

NtlmCipher cipher_of(const uint8_t key[8]) {
  NtlmCipher c;
  ntlm_cipher_init(&c, key);
  return c;
}

std::string wire_of(const NtlmCipher& c, const std::string& token) {
  std::string buf(ntlm_wire_size(token.size()), '\0');
  std::memcpy(buf.data(), token.data(), token.size());
  const size_t n = ntlm_encode(c, buf.data(), buf.size(), token.size());
  EXPECT_EQ(n, buf.size());
  return buf;
}

// Decodes text in a heap buffer of exactly its size; the token, or "<refused>".
std::string decode_exact(const NtlmCipher& c, const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  const size_t n = ntlm_decode(c, buf.data(), buf.size());
  if (n == 0) return "<refused>";
  return std::string(buf.data(), n);
}

TEST(NtlmFrame, SizesAndRoundTrip) {
  EXPECT_EQ(ntlm_wire_size(0), 16u);
  EXPECT_EQ(ntlm_wire_size(1), 32u);
  EXPECT_EQ(ntlm_wire_size(8), 32u);
  EXPECT_EQ(ntlm_wire_size(9), 48u);
  const NtlmCipher c = cipher_of(kNtlmKeyDefault);
  EXPECT_EQ(wire_of(c, "").size(), 16u);
  EXPECT_EQ(wire_of(c, "12345678").size(), 32u);
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 40, 263, static_cast<int>(kNtlmMaxToken)}) {
    std::string token(n, '\0');
    for (size_t i = 0; i < n; ++i) token[i] = static_cast<char>(i * 37 + 11);
    const std::string wire = wire_of(c, token);
    EXPECT_EQ(wire.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(decode_exact(c, wire), token) << n;
    // Text after the frame is ignored.
    EXPECT_EQ(decode_exact(c, wire + "00112233"), token) << n;
  }
  // Too small a buffer: nothing is written.
  std::string small = "abc";
  small.resize(31);
  EXPECT_EQ(ntlm_encode(c, small.data(), small.size(), 3), 0u);
  EXPECT_EQ(small.substr(0, 3), "abc");
}

// Frames made by a second writer (Python with OpenSSL's DES, from the layout
// alone: fuzz/make_seeds.py's ntlm_frame).
TEST(NtlmFrame, IndependentlyWrittenFrames) {
  const uint8_t other_key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const NtlmCipher c = cipher_of(kNtlmKeyDefault), other = cipher_of(other_key);
  const std::string negotiate("NTLMSSP\0", 8);
  EXPECT_EQ(wire_of(c, negotiate), "A9A35D2150C8661B430FB527FD543B2B");
  EXPECT_EQ(wire_of(c, ""), "3B1428F54683BE4D");
  EXPECT_EQ(wire_of(other, "abc"), "9E2C841A8E5FE6D8A8B7A6D12D8C4624");
  EXPECT_EQ(decode_exact(c, "A9A35D2150C8661B430FB527FD543B2B"), negotiate);
  EXPECT_EQ(decode_exact(other, "9E2C841A8E5FE6D8A8B7A6D12D8C4624"), "abc");
}

TEST(NtlmFrame, DamagedFramesAreRefused) {
  const NtlmCipher c = cipher_of(kNtlmKeyDefault);
  const std::string good = wire_of(c, "a token of twenty bytes");  // 24 + 8 = 32 bytes, 64 characters
  ASSERT_EQ(good.size(), 64u);
  std::string lower = good;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(lower, good);
  std::string bad_digit = good;
  bad_digit[20] = 'G';
  const uint8_t other_key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string other = wire_of(cipher_of(other_key), "a token of twenty bytes");
  // A frame whose declared length is larger than the text holds.
  std::string longer(ntlm_wire_size(100), '\0');
  const size_t longer_n = ntlm_encode(c, longer.data(), longer.size(), 100);
  ASSERT_EQ(longer_n, longer.size());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"shorter than a block", good.substr(0, 14)},
      {"odd length", good.substr(0, 63)},
      {"odd length, one more", good + "0"},
      {"lower-case hexadecimal", lower},
      {"not hexadecimal", bad_digit},
      {"a blank inside", good.substr(0, 30) + " " + good.substr(31)},
      {"another key (bad magic)", other},
      {"truncated by a block", good.substr(0, 48)},
      {"truncated to the header", good.substr(0, 16)},
      {"declared length past the text", longer.substr(0, 64)},
  };
  for (const auto& k : cases) EXPECT_EQ(decode_exact(c, k.text), "<refused>") << k.what;
}

// A registry of its own with this service's Parameters key.
struct ServiceRoot {
  test::TempDir root{true};
  ServiceRoot() { service_name_set(kService); }
  void set(const char* name, uint32_t type, const void* data, uint32_t size) const {
    char path[256];
    std::snprintf(path, sizeof path, kParametersKeyFormat, kService);
    HKEY key = nullptr;
    ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, path, &key), 1);
    EXPECT_EQ(plat::plat_reg_set_value_ex(key, name, 0, type, data, size), ERROR_SUCCESS);
    registry_close_key(key);
  }
};

TEST(NtlmSettings, FramingKey) {
  ServiceRoot r;
  uint8_t key[8];
  ASSERT_TRUE(ntlm_key_read(key));
  EXPECT_EQ(std::memcmp(key, kNtlmKeyDefault, 8), 0);
  const uint8_t mine[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  r.set(kNtlmKeyValue, REG_BINARY, mine, 8);
  ASSERT_TRUE(ntlm_key_read(key));
  EXPECT_EQ(std::memcmp(key, mine, 8), 0);
  char why[256] = "";
  r.set(kNtlmKeyValue, REG_BINARY, mine, 7);
  EXPECT_FALSE(ntlm_key_read(key, why, sizeof why));
  EXPECT_NE(std::strstr(why, kNtlmKeyValue), nullptr);
  r.set(kNtlmKeyValue, REG_SZ, "12345678", 9);
  EXPECT_FALSE(ntlm_key_read(key));
}

TEST(NtlmSettings, PassThroughAccount) {
  ServiceRoot r;
  NtlmAccount a{};
  ASSERT_TRUE(ntlm_passthrough_account(&a));
  EXPECT_EQ(a.uid, plat::plat_current_user_id());
  EXPECT_EQ(a.gid, plat::plat_current_group_id());
  std::string own;
  if (plat::plat_account_user_name(a.uid, own)) {
    EXPECT_EQ(own, a.name);
    r.set(kNtlmAccountValue, REG_SZ, own.c_str(), static_cast<uint32_t>(own.size() + 1));
    NtlmAccount named{};
    ASSERT_TRUE(ntlm_passthrough_account(&named));
    EXPECT_EQ(named.uid, a.uid);
  }
  r.set(kNtlmAccountValue, REG_SZ, "no_such_vorn_account", 21);
  EXPECT_FALSE(ntlm_passthrough_account(&a));
}

// --- whole exchanges --------------------------------------------------------

// The connection as the login dialogue gives it: its reader, for which CR,
// LF, CR LF and CR NUL each end one line.
struct SocketIo {
  plat::PlatHandle sock;
  Channel* ch = nullptr;
  TelnetState ts;
  static int read_line(void* state, char* buffer, uint32_t size) {
    auto* io = static_cast<SocketIo*>(state);
    return telnet_read_line(&io->ts, buffer, size, false);
  }
  static bool write(void* state, const char* bytes, size_t n) {
    auto* io = static_cast<SocketIo*>(state);
    size_t at = 0;
    while (at < n) {
      size_t sent = 0;
      if (!plat::plat_sock_send(io->sock, bytes + at, n - at, sent) || sent == 0) return false;
      at += sent;
    }
    return true;
  }
};

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The acceptor, run in a process of its own whose accounts come from
// nss_wrapper: args result file, client user, client's NTLM_USER_FILE,
// count, client's key in hexadecimal, client mode ("" or "crlf"). It starts
// the client, accepts count connections, runs the exchange on each and writes
// "ok <n> fail <n> name <name> uid <uid> gid <gid> contexts <n> gss <n>
// growth <bytes>" to the result file (growth: the heap's growth from the
// tenth exchange to the last).
VORN_TEST_CHILD(ntlm_acceptor) {
  const std::string result_file = args[0], user = args[1], client_file = args[2], key_hex = args[4];
  const int count = std::atoi(args[3].c_str());
  service_name_set(kService);
  // The failure lines go to the standard error too, for a failing test's log.
  set_message_output_hook([](uint32_t, const char* text, int length) { std::fprintf(stderr, "%.*s\n", length, text); });
  plat::PlatHandle listener;
  if (!plat::plat_sock_listen("127.0.0.1", 0, 4, listener)) return 10;
  const std::string port = std::to_string(plat::plat_sock_local_port(listener));
  test::TempDir out;
  test::ProgramRun run;
  std::vector<std::string> client_args = {port, user, key_hex, std::to_string(count)};
  if (args.size() > 5 && !args[5].empty()) client_args.push_back(args[5]);
  std::thread client([&] {
    run = test::run_program(VORN_NTLM_CLIENT, client_args, {"NTLM_USER_FILE=" + client_file}, out.path(), 300000);
  });
  int ok = 0, fail = 0;
  NtlmAccount last{};
  size_t heap_start = 0;
  for (int i = 0; i < count; ++i) {
    bool ready = false;
    if (plat::plat_sock_select_read(&listener, 1, 60000, &ready) <= 0 || !ready) break;
    SocketIo io;
    if (!plat::plat_sock_accept(listener, io.sock)) break;
    io.ch = chan_new_socket(io.sock, "ntlm", 0);
    if (io.ch == nullptr) break;
    io.ts.in = io.ts.out = io.ch;
    if (i == 10) heap_start = heap_in_use();
    NtlmAccount account{};
    const NtlmIo link{&io, &SocketIo::read_line, &SocketIo::write};
    if (ntlm_exchange(link, static_cast<uint32_t>(io.sock.fd), &account) == 1) {
      ++ok;
      last = account;
    } else {
      ++fail;
    }
    (void)chan_close(io.ch);
  }
  const long growth = count > 10 ? static_cast<long>(heap_in_use()) - static_cast<long>(heap_start) : 0;
  client.join();
  if (run.exit_code != 0) std::fprintf(stderr, "client: %s%s", run.out.c_str(), run.err.c_str());
  plat::plat_handle_close(listener);
  const plat::PlatGssLive live = plat::plat_gss_live();
#if defined(__SANITIZE_ADDRESS__)
  // Memory of ours that nothing reaches any more (the mechanism's own losses
  // are not reported).
  if (__lsan_do_recoverable_leak_check() != 0) return 11;
#endif
  std::ofstream f(result_file);
  f << "ok " << ok << " fail " << fail << " name " << (last.name[0] ? last.name : "-") << " uid " << last.uid
    << " gid " << last.gid << " contexts " << sspi_context_count() << " gss " << live.contexts + live.creds
    << " growth " << growth << " client " << run.exit_code << "\n";
  return 0;
}

struct ExchangeResult {
  int ok = -1, fail = -1;
  std::string name;
  uint32_t uid = 0, gid = 0;
  long contexts = -1, gss = -1, growth = 0;
  int client = -1;
};

class NtlmPeers {
 public:
  NtlmPeers()
      : preload_("LD_PRELOAD", "libnss_wrapper.so"),
        passwd_("NSS_WRAPPER_PASSWD", nullptr),
        group_("NSS_WRAPPER_GROUP", nullptr),
        deepbind_("NSS_WRAPPER_DISABLE_DEEPBIND", "1"),
        users_("NTLM_USER_FILE", nullptr),
        asan_("ASAN_OPTIONS", asan_options().c_str()) {
    test::write_file(dir_.file("passwd"),
                     "vornuser:x:4242:4343:NTLM test user:/nonexistent:/bin/false\n"
                     "vornother:x:4244:4343:NTLM other user:/nonexistent:/bin/false\n");
    test::write_file(dir_.file("group"), "vorngroup:x:4343:\n");
    test::write_file(dir_.file("server-users"),
                     "TESTDOM:vornuser:Secret-1\nTESTDOM:vornghost:Secret-3\n");
    test::write_file(dir_.file("client-users"),
                     "TESTDOM:vornuser:Secret-1\nTESTDOM:vornghost:Secret-3\nTESTDOM:vornother:Wrong-2\n");
    passwd_.set(dir_.file("passwd").c_str());
    group_.set(dir_.file("group").c_str());
    users_.set(dir_.file("server-users").c_str());
  }

  ExchangeResult run(const std::string& user, int count, const std::string& key_hex = kDefaultKeyHex,
                     const std::string& mode = "") {
    const std::string result = dir_.file("result");
    std::remove(result.c_str());
    test::Child c = test::spawn_child(
        "ntlm_acceptor", {result, user, dir_.file("client-users"), std::to_string(count), key_hex, mode});
    EXPECT_EQ(c.wait(), 0);
    ExchangeResult r;
    std::istringstream in(test::read_file(result));
    std::string word;
    while (in >> word) {
      if (word == "ok") in >> r.ok;
      if (word == "fail") in >> r.fail;
      if (word == "name") in >> r.name;
      if (word == "uid") in >> r.uid;
      if (word == "gid") in >> r.gid;
      if (word == "contexts") in >> r.contexts;
      if (word == "gss") in >> r.gss;
      if (word == "growth") in >> r.growth;
      if (word == "client") in >> r.client;
    }
    return r;
  }

 private:
  static std::string asan_options() {
    const char* old = std::getenv("ASAN_OPTIONS");
    return std::string(old != nullptr && *old != '\0' ? std::string(old) + ":" : "") + "verify_asan_link_order=0";
  }
  test::TempDir root_{true};
  test::TempDir dir_;
  test::EnvVar preload_, passwd_, group_, deepbind_, users_, asan_;
};

class NtlmLineEnds : public ::testing::TestWithParam<const char*> {};

// Token lines ended by CR or by CR LF (one line end either way).
TEST_P(NtlmLineEnds, RealInitiatorIsMappedToItsLocalAccount) {
  NtlmPeers peers;
  const ExchangeResult r = peers.run("TESTDOM\\vornuser", 1, kDefaultKeyHex, GetParam());
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.fail, 0);
  EXPECT_EQ(r.name, "vornuser");
  EXPECT_EQ(r.uid, 4242u);
  EXPECT_EQ(r.gid, 4343u);
  EXPECT_EQ(r.contexts, 0);
  EXPECT_EQ(r.gss, 0);
  EXPECT_EQ(r.client, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtlmLineEnds, ::testing::Values("", "crlf"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(*p.param != '\0' ? "CrLf" : "Cr");
                         });

struct FailureCase {
  const char* what;
  const char* user;
  const char* key;
  const char* mode;
};

class NtlmExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NtlmExchangeFailure, StartsNothingAndReleasesItsContext) {
  NtlmPeers peers;
  const FailureCase& k = GetParam();
  const ExchangeResult r = peers.run(k.user, 1, k.key, k.mode);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.fail, 1);
  EXPECT_EQ(r.name, "-");
  EXPECT_EQ(r.contexts, 0);
  EXPECT_EQ(r.gss, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NtlmExchangeFailure,
    ::testing::Values(FailureCase{"WrongPassword", "TESTDOM\\vornother", kDefaultKeyHex, ""},
                      FailureCase{"NoLocalAccount", "TESTDOM\\vornghost", kDefaultKeyHex, ""},
                      FailureCase{"AnotherFramingKey", "TESTDOM\\vornuser", "0102030405060708", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.what); });

// The framing key is a setting: both ends agree on another key.
TEST(NtlmExchange, FramingKeySetting) {
  NtlmPeers peers;
  ServiceRoot r;
  const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  r.set(kNtlmKeyValue, REG_BINARY, key, 8);
  const ExchangeResult other = peers.run("TESTDOM\\vornuser", 1, "0123456789ABCDEF");
  EXPECT_EQ(other.ok, 1);
  const ExchangeResult old = peers.run("TESTDOM\\vornuser", 1, kDefaultKeyHex);
  EXPECT_EQ(old.ok, 0);
}

// A thousand exchanges in one process: every context and credential is
// released, nothing of ours is lost (the leak check), and the heap grows by
// little more than the mechanism itself loses: gss-ntlmssp 1.2 leaves some
// 6.3 KB behind with each password it checks (an OpenSSL digest and library
// context per NT hash).
TEST(LongNtlmExchange, ThousandExchangesLeaveNothingBehind) {
  NtlmPeers peers;
  const ExchangeResult r = peers.run("TESTDOM\\vornuser", 1000);
  EXPECT_EQ(r.ok, 1000);
  EXPECT_EQ(r.fail, 0);
  EXPECT_EQ(r.contexts, 0);
  EXPECT_EQ(r.gss, 0);
  RecordProperty("heap_growth_bytes", std::to_string(r.growth));
  std::printf("heap growth over 990 exchanges: %ld bytes\n", r.growth);
  EXPECT_LT(r.growth, 990L * 8 * 1024) << "heap growth over 990 exchanges";
  EXPECT_EQ(r.client, 0);
}

}  // namespace
}  // namespace vorn
