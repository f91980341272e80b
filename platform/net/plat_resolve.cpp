// Host-name lookups and dotted addresses (see plat_resolve.h).
//
// getaddrinfo may block on the network for as long as the name service takes;
// callers ask it only while a connection is being admitted.

#include "platform/net/plat_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace vorn::plat {
namespace {

bool system_resolver(const std::string& name, std::vector<uint32_t>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    addresses.push_back(sin.sin_addr.s_addr);
  }
  freeaddrinfo(list);
  return !addresses.empty();
}

std::atomic<HostResolver> g_resolver{nullptr};

}  // namespace

bool plat_resolve_host(const std::string& name, std::vector<uint32_t>& addresses) {
  addresses.clear();
  HostResolver r = g_resolver.load();
  return (r != nullptr ? r : system_resolver)(name, addresses);
}

HostResolver plat_set_host_resolver(HostResolver resolver) { return g_resolver.exchange(resolver); }

uint32_t plat_inet_addr(const char* text) { return inet_addr(text); }

}  // namespace vorn::plat
