// The FTP upload of a dump through libcurl.
#include "tools/diagsend/diagsend.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/net/plat_tls.h"

namespace vorn {
namespace {

// The limits, within the crash handler's wait for the sender
// (kDiagUploadLimitMs, 120 s): each connection is made within 30 s, the
// upload (the name probes and the transfer) ends within 100 s, and the
// removal of what a failed transfer left on the server gets 15 s more.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kUploadTimeMs = 100000;
constexpr long kCleanupTimeMs = 15000;
constexpr int kExitUsage = 2;
constexpr int kExitOpen = 3;
constexpr int kExitTransfer = 4;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

constexpr int kMaxSequence = 99;  // dumps of one name on the server

// The remote path with a sequence number before its suffix ("a/b.mdmp",
// 2: "a/b_2.mdmp"); the path itself for 1.
std::string sequenced(const std::string& remote, int seq) {
  if (seq <= 1) return remote;
  const size_t slash = remote.rfind('/');
  size_t dot = remote.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = remote.size();
  return remote.substr(0, dot) + "_" + std::to_string(seq) + remote.substr(dot);
}

// The URL of a remote path on the server; '/' stays between directories
// (each component is escaped, not the separators).
std::string remote_url(CURL* c, const std::string& server, const std::string& remote) {
  std::string path;
  size_t start = 0;
  while (start <= remote.size()) {
    const size_t slash = remote.find('/', start);
    const std::string part = remote.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    char* e = curl_easy_escape(c, part.c_str(), static_cast<int>(part.size()));
    path += e != nullptr ? e : "";
    curl_free(e);
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  return "ftp://" + server + "/" + path;
}

// The TLS context of the session: the user's trusted roots join the
// system's, as for every TLS client of the system.
CURLcode add_user_roots(CURL*, void* ssl_ctx, void*) {
  plat::plat_tls_trust_user_roots(ssl_ctx);
  return CURLE_OK;
}

// What the server sends besides files: the lines the library makes of a
// probe's answers ("Content-Length: ...", "Accept-ranges: bytes", which it
// would print on standard output) are dropped.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The server's replies, one line each: a preliminary reply (1xx) answers
// only a transfer command, so one during the upload means the server took
// the STOR and has made the file.
size_t watch_reply(char* line, size_t size, size_t count, void* accepted) {
  const size_t n = size * count;
  if (n >= 4 && line[0] == '1' && std::isdigit(static_cast<unsigned char>(line[1])) &&
      std::isdigit(static_cast<unsigned char>(line[2])) && (line[3] == ' ' || line[3] == '-'))
    *static_cast<bool*>(accepted) = true;
  return n;
}

// Milliseconds left until deadline (at least 1).
long left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 1 ? static_cast<long>(left) : 1L;
}

// One transfer of the session within deadline.
CURLcode perform(CURL* c, std::chrono::steady_clock::time_point deadline) {
  const long left = left_ms(deadline);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(left, kConnectTimeoutMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
  return curl_easy_perform(c);
}

// Removes remote (a path below the login directory) from the server: DELE
// on a connection of its own, so that it runs in the login directory (the
// transfer's connection has changed into the file's). False when the server
// did not remove it.
bool remove_remote(CURL* c, const std::string& server, const std::string& remote) {
  if (remote.find_first_of("\r\n") != std::string::npos) return false;  // never a second command
  struct curl_slist* commands = curl_slist_append(nullptr, ("DELE " + remote).c_str());
  if (commands == nullptr) return false;
  const std::string url = "ftp://" + server + "/";
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_QUOTE, commands);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  const CURLcode r = perform(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(kCleanupTimeMs));
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(c, CURLOPT_QUOTE, nullptr);
  curl_slist_free_all(commands);
  return r == CURLE_OK;
}

}  // namespace

int diag_upload(const std::string& local, const std::string& server, const std::string& remote,
                const std::string& user, const std::string& password, std::string* error) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(local.c_str(), "rb"));
  if (!file) {
    *error = "cannot open " + local;
    return kExitOpen;
  }
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    *error = "cannot start the transfer library";
    return kExitTransfer;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  // Explicit FTPS, control and data, or nothing: a server that refuses AUTH
  // TLS never sees the user name or the password.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_user_roots);
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  bool accepted = false;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, watch_reply);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &accepted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUploadTimeMs);
  // A file of that name on the server stays: the dump takes the next free
  // sequence number before its suffix (the session is kept for the tries).
  std::string url;
  std::string name;
  CURLcode r = CURLE_REMOTE_FILE_EXISTS;
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  for (int seq = 1; seq <= kMaxSequence && r == CURLE_REMOTE_FILE_EXISTS; ++seq) {
    name = sequenced(remote, seq);
    url = remote_url(c, server, name);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    r = perform(c, deadline);
    if (r == CURLE_OK) r = CURLE_REMOTE_FILE_EXISTS;
  }
  if (r != CURLE_REMOTE_FILE_NOT_FOUND) {
    *error = curl_easy_strerror(r);
    return kExitTransfer;
  }
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READDATA, file.get());
  accepted = false;
  r = perform(c, deadline);
  if (r != CURLE_OK) {
    *error = curl_easy_strerror(r);
    // The server took the STOR and made the file (the name was free before
    // it): what the failed transfer left there, empty or cut, is removed.
    if (accepted && !remove_remote(c, server, name)) *error += "; the partial file stays on the server";
    return kExitTransfer;
  }
  return 0;
}

int diagsend_main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vorn_diagsend LOCAL SERVER REMOTE (user and password on standard input)\n";
    return kExitUsage;
  }
  std::string user, password;
  std::getline(std::cin, user);
  std::getline(std::cin, password);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string error;
  const int r = diag_upload(argv[1], argv[2], argv[3], user, password, &error);
  curl_global_cleanup();
  if (r != 0) std::cerr << "vorn_diagsend: " << error << "\n";
  return r;
}

}  // namespace vorn
