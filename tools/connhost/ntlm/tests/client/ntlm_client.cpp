// The client side of the NTLM token exchange, for the tests: a GSSAPI
// initiator with gss-ntlmssp (its account from NTLM_USER_FILE) that connects
// to 127.0.0.1:<port> count times and runs the exchange on each connection.
// Its framing is written here from the layout alone (magic "NTLM", length,
// token, zero padding, DES-ECB with the key, upper-case hexadecimal), so the
// tests see the server agree with a second reading of the layout.
//
//   ntlm_client <port> <DOMAIN\user> <key as 16 hex digits> <count> [crlf] [login]
//
// crlf ends the token lines with CR LF instead of CR. login first answers the
// login dialogue's "Login:" with the name NTLM:LOGNAME and, after its last
// token, types ".exit 0" to the session and writes what the connection
// carried from then on to the standard output. Exit code 0 when every
// exchange was carried to its end (the client sent its last token and the
// server closed the connection), 1 on a failure of its own, 2 on bad
// arguments.
#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ntlmssp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/codec/des.h"

namespace {

gss_OID_desc g_mech = {GSS_NTLMSSP_OID_LENGTH, const_cast<char*>(GSS_NTLMSSP_OID_STRING)};
vorn::DesContext g_des;

std::string frame(const uint8_t* token, size_t n) {
  std::vector<uint8_t> f(8 + n);
  const uint32_t magic = 0x4D4C544E;
  for (int i = 0; i < 4; ++i) {
    f[i] = static_cast<uint8_t>(magic >> (8 * i));
    f[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  }
  std::memcpy(f.data() + 8, token, n);
  f.resize((f.size() + 7) / 8 * 8, 0);
  std::string hex;
  char two[3];
  for (size_t at = 0; at < f.size(); at += 8) {
    vorn::des_encrypt_block(&g_des, f.data() + at);
    for (size_t i = at; i < at + 8; ++i) {
      std::snprintf(two, sizeof two, "%02X", f[i]);
      hex += two;
    }
  }
  return hex;
}

bool unframe(const std::string& hex, std::vector<uint8_t>& token) {
  if (hex.size() % 16 != 0 || hex.empty()) return false;
  std::vector<uint8_t> f(hex.size() / 2);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  for (size_t at = 0; at < f.size(); at += 8) vorn::des_decrypt_block(&g_des, f.data() + at);
  const uint32_t magic = f[0] | f[1] << 8 | f[2] << 16 | static_cast<uint32_t>(f[3]) << 24;
  const uint32_t n = f[4] | f[5] << 8 | f[6] << 16 | static_cast<uint32_t>(f[7]) << 24;
  if (magic != 0x4D4C544E || n > f.size() - 8) return false;
  token.assign(f.begin() + 8, f.begin() + 8 + n);
  return true;
}

bool send_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t k = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

// Reads up to and without the next CR; false at the end of the input.
bool read_until_cr(int fd, std::string& out) {
  out.clear();
  char c;
  for (;;) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\r') return true;
    out += c;
  }
}

bool read_exact(int fd, size_t n, std::string& out) {
  out.assign(n, '\0');
  size_t at = 0;
  while (at < n) {
    const ssize_t k = ::recv(fd, out.data() + at, n - at, 0);
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

// Reads until the input so far ends with text; false at the end of the
// input or after a screenful without it.
bool read_until(int fd, const std::string& text) {
  std::string seen;
  char c;
  while (seen.size() < 4096) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    seen += c;
    if (seen.size() >= text.size() && seen.compare(seen.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

int one_exchange(uint16_t port, gss_cred_id_t cred, gss_name_t target, bool crlf, bool login) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "ntlm_client: cannot connect\n");
    return 1;
  }
  int rc = 1;
  std::string text;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  std::vector<uint8_t> in;
  const char* const line_end = crlf ? "\r\n" : "\r";
  const bool dialogue = !login || (read_until(fd, "Login:") && send_all(fd, std::string("NTLM:LOGNAME") + line_end));
  if (dialogue && (login ? read_until(fd, "NTLMOK") : read_exact(fd, 6, text) && text == "NTLMOK")) {
    for (;;) {
      OM_uint32 minor = 0;
      gss_buffer_desc input = {in.size(), in.data()};
      gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
      const OM_uint32 major = gss_init_sec_context(&minor, cred, &ctx, target, &g_mech, 0, 0,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr, &output, nullptr,
                                                   nullptr);
      if (GSS_ERROR(major)) {
        std::fprintf(stderr, "ntlm_client: initiating step failed (0x%x, %u)\n", major, minor);
        break;
      }
      const bool sent = send_all(fd, frame(static_cast<const uint8_t*>(output.value), output.length) + line_end);
      gss_release_buffer(&minor, &output);
      if (!sent) break;
      if (major == GSS_S_COMPLETE && login) {
        // The session (if one was started) ends on ".exit 0"; then the
        // connection closes.
        (void)send_all(fd, ".exit 0\n");
        char c;
        while (::recv(fd, &c, 1, 0) == 1) std::fputc(c, stdout);
        rc = 0;
        break;
      }
      if (major == GSS_S_COMPLETE) {
        // The server ends the exchange: the connection closes.
        char c;
        rc = ::recv(fd, &c, 1, 0) == 0 ? 0 : 1;
        break;
      }
      if (!read_until_cr(fd, text) || text.compare(0, 9, "NTLMSTART") != 0 || !unframe(text.substr(9), in)) {
        std::fprintf(stderr, "ntlm_client: no server token\n");
        break;
      }
    }
  } else {
    std::fprintf(stderr, "ntlm_client: no NTLMOK\n");
  }
  OM_uint32 minor = 0;
  if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  ::close(fd);
  return rc;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// gss-ntlmssp 1.2 loses an OpenSSL digest and library context with every NT
// hash it computes.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }
#endif

int main(int argc, char** argv) {
  if (argc < 5 || std::strlen(argv[3]) != 16) return 2;
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[4]);
  bool crlf = false, login = false;
  for (int i = 5; i < argc; ++i) {
    crlf = crlf || std::strcmp(argv[i], "crlf") == 0;
    login = login || std::strcmp(argv[i], "login") == 0;
  }
  uint8_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(std::stoul(std::string(argv[3] + 2 * i, 2), nullptr, 16));
  vorn::des_init(&g_des);
  vorn::des_set_key(&g_des, key);

  OM_uint32 minor = 0;
  gss_buffer_desc user = {std::strlen(argv[2]), argv[2]};
  gss_name_t name = GSS_C_NO_NAME, target = GSS_C_NO_NAME;
  char service[] = "host@localhost";
  gss_buffer_desc target_text = {std::strlen(service), service};
  gss_OID_set_desc mechs = {1, &g_mech};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  if (GSS_ERROR(gss_import_name(&minor, &user, GSS_C_NT_USER_NAME, &name)) ||
      GSS_ERROR(gss_import_name(&minor, &target_text, GSS_C_NT_HOSTBASED_SERVICE, &target)) ||
      GSS_ERROR(gss_acquire_cred(&minor, name, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred, nullptr, nullptr))) {
    std::fprintf(stderr, "ntlm_client: no credentials for %s\n", argv[2]);
    return 1;
  }
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) rc = one_exchange(port, cred, target, crlf, login);
  gss_release_cred(&minor, &cred);
  gss_release_name(&minor, &name);
  gss_release_name(&minor, &target);
  return rc;
}
