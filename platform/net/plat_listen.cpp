// Listeners on the resolver's addresses (see plat_listen.h).

#include "platform/net/plat_listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"

namespace vorn::plat {
namespace {

// Turns the resolver's answers into listening TCP sockets, sets options on connections and writes
// a peer's address as text. A listener takes plat_addr_passive, then plat_sock_stream_for,
// plat_sock_reuse_address, plat_sock_bind and plat_sock_listen_backlog, in that order. Failed
// socket calls are reported through fail_wsa, which reads errno and so must run before anything
// else can change it. The functions that return text answer a failure with an empty string
// instead.
bool fail_wsa() { return plat_fail(plat_wsa_from_errno(errno)); }

// Has to run right after getaddrinfo, since for EAI_SYSTEM the cause is in errno.
uint32_t wsa_from_gai(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM:
      return plat_wsa_from_errno(errno);
    default:
      return WSANO_DATA;
  }
}

// Fits options whose value is one int; SO_LINGER takes a struct and makes its own call.
bool set_int(const PlatHandle& h, int level, int name, int value) {
  if (plat_calls().setsockopt(h.fd, level, name, &value, sizeof value) != 0) return fail_wsa();
  return true;
}

}  // namespace

bool plat_addr_passive(bool local_only, uint16_t port, std::vector<PlatSockAddr>& out) {
  // Cleared first, so a failed lookup leaves no old addresses behind.
  out.clear();
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The longest port, "65535", needs six bytes with its terminator.
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  // With AI_PASSIVE, a null node yields the wildcard addresses; the flag has no effect when a node
  // is named.
  const int rc = ::getaddrinfo(local_only ? "localhost" : nullptr, service, &hints, &list);
  if (rc != 0) return plat_fail(wsa_from_gai(rc));
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // The length check keeps the copy below within bytes.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(PlatSockAddr::bytes))
      continue;
    PlatSockAddr addr;
    // Only this field uses Winsock's numbers; the copied bytes keep the system's own family, which
    // bind needs.
    addr.family = a->ai_family == AF_INET ? kPlatAfInet : kPlatAfInet6;
    addr.length = static_cast<uint32_t>(a->ai_addrlen);
    std::memcpy(addr.bytes, a->ai_addr, a->ai_addrlen);
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return true;
}

bool plat_sock_stream_for(const PlatSockAddr& addr, PlatHandle& out) {
  out = PlatHandle{};
  const int family = addr.family == kPlatAfInet6 ? AF_INET6 : AF_INET;
  const int fd = plat_calls().socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail_wsa();
  int one = 1;
  // Done before the bind because Linux refuses to change this option on a bound socket.
  if (family == AF_INET6 && plat_calls().setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    // close may overwrite errno, so the reason for the failure is kept across it.
    const int e = errno;
    plat_calls().close(fd);
    errno = e;
    return fail_wsa();
  }
  out.fd = fd;
  out.kind = PlatKind::kSocket;
  out.inherit = true;
  return true;
}

bool plat_sock_reuse_address(const PlatHandle& h) { return set_int(h, SOL_SOCKET, SO_REUSEADDR, 1); }

bool plat_sock_bind(const PlatHandle& h, const PlatSockAddr& addr) {
  if (plat_calls().bind(h.fd, reinterpret_cast<const sockaddr*>(addr.bytes), addr.length) != 0) return fail_wsa();
  return true;
}

bool plat_sock_listen_backlog(const PlatHandle& h, int backlog) {
  if (plat_calls().listen(h.fd, backlog) != 0) return fail_wsa();
  return true;
}

bool plat_sock_set_nodelay(const PlatHandle& h, bool on) { return set_int(h, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool plat_sock_set_keepalive(const PlatHandle& h, bool on) { return set_int(h, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

bool plat_sock_set_linger(const PlatHandle& h, int seconds) {
  // With seconds 0, a close drops unsent data and resets the connection.
  linger l{1, seconds};
  if (plat_calls().setsockopt(h.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return fail_wsa();
  return true;
}

std::string plat_addr_block(const PlatSockAddr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  sockaddr_storage ss{};
  // Needs enough bytes to read the family and no more than ss can hold.
  if (addr.length < sizeof(sa_family_t) || addr.length > sizeof ss) return {};
  std::memcpy(&ss, addr.bytes, addr.length);
  if (ss.ss_family == AF_INET && addr.length >= sizeof(sockaddr_in)) {
    const in_addr a = reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
    return ::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : std::string();
  }
  if (ss.ss_family != AF_INET6 || addr.length < sizeof(sockaddr_in6)) return {};
  in6_addr a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text) != nullptr ? text : "";
  // Clears the host half: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::memset(a.s6_addr + 8, 0, 8);
  return ::inet_ntop(AF_INET6, &a, text, sizeof text) != nullptr ? std::string(text) + "/64" : "";
}

std::string plat_sock_peer_block(const PlatHandle& h) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // getpeername may return a length larger than the buffer, so it is checked before the copy.
  if (::getpeername(h.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || len > sizeof(PlatSockAddr::bytes)) return {};
  PlatSockAddr addr;
  // The family field stays 0, as plat_addr_block reads the family from the bytes.
  addr.length = len;
  std::memcpy(addr.bytes, &ss, len);
  return plat_addr_block(addr);
}

std::string plat_sock_peer_text(const PlatHandle& h) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(h.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  // Other families also take the IPv4 branch, but inet_ntop then refuses them and the result is
  // empty. A mapped address keeps its IPv6 form here, unlike in plat_addr_block.
  const void* at = ss.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  if (::inet_ntop(ss.ss_family, at, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace vorn::plat
