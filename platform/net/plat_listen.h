// TCP listeners on the addresses the name resolver gives for a port, and the
// options a server sets on an accepted connection.
//
// What holds: every socket is FD_CLOEXEC (a started program gets none of
// them); every AF_INET6 listener sets IPV6_V6ONLY, so an IPv4 listener binds
// the same port beside it; SO_REUSEADDR is set before the bind. Failures set
// the thread's last error to the Winsock number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"

namespace vorn::plat {

// One address the resolver gave (a sockaddr's bytes, family as Winsock
// numbers it: kPlatAfInet or kPlatAfInet6).
struct PlatSockAddr {
  int family = 0;
  uint32_t length = 0;
  uint8_t bytes[128] = {};
};

// getaddrinfo for a passive TCP socket on port: the node "localhost" when
// local_only, else every address of this machine (any family). Only IPv4 and
// IPv6 entries are kept, in the resolver's order. False with the resolver's
// error as a Winsock number (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY,
// WSAEAFNOSUPPORT ...).
bool plat_addr_passive(bool local_only, uint16_t port, std::vector<PlatSockAddr>& out);

// A stream socket of the address's family (IPV6_V6ONLY set for IPv6).
bool plat_sock_stream_for(const PlatSockAddr& addr, PlatHandle& out);
// SO_REUSEADDR on.
bool plat_sock_reuse_address(const PlatHandle& h);
// bind to addr.
bool plat_sock_bind(const PlatHandle& h, const PlatSockAddr& addr);
// listen with backlog.
bool plat_sock_listen_backlog(const PlatHandle& h, int backlog);

// TCP_NODELAY, SO_KEEPALIVE, and SO_LINGER {on, seconds}.
bool plat_sock_set_nodelay(const PlatHandle& h, bool on);
bool plat_sock_set_keepalive(const PlatHandle& h, bool on);
bool plat_sock_set_linger(const PlatHandle& h, int seconds);

// The peer's address as numeric text ("127.0.0.1", "::1"); "" when unknown.
std::string plat_sock_peer_text(const PlatHandle& h);

// The block of addresses a peer counts in where a server shares something
// out by source: an IPv4 peer's address itself (also one mapped into IPv6),
// an IPv6 peer's first 64 bits (a host may take any address of its /64), as
// numeric text ("127.0.0.2", "2001:db8:1:2::/64"); "" when unknown.
std::string plat_sock_peer_block(const PlatHandle& h);
// The same for an address (a sockaddr's bytes, as PlatSockAddr holds them).
std::string plat_addr_block(const PlatSockAddr& addr);

}  // namespace vorn::plat
