// Host names and IPv4 addresses: the forward lookup of a name (getaddrinfo)
// and the reading of a dotted address (inet_addr).
//
// The lookup goes through one replaceable resolver so that tests can supply
// the answers of a name service; the default asks the system's resolver for
// IPv4 addresses only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::plat {

// The IPv4 addresses (network byte order, as in a socket address) of name.
// True with at least one address; false when the name does not resolve.
using HostResolver = bool (*)(const std::string& name, std::vector<uint32_t>& addresses);
bool plat_resolve_host(const std::string& name, std::vector<uint32_t>& addresses);
// Puts resolver in force (null: the system's) and returns the previous one.
HostResolver plat_set_host_resolver(HostResolver resolver);

// inet_addr: the address of a dotted text in network byte order, or
// 0xFFFFFFFF (INADDR_NONE) when the text is not an address.
uint32_t plat_inet_addr(const char* text);

}  // namespace vorn::plat
