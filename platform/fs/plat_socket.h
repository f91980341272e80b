// Sockets (the Winsock calls the library makes) over BSD sockets.
//
// What holds:
// - Failures set the thread's last error to the Winsock number
//   (plat_wsa_from_errno), which is what WSAGetLastError reads.
// - Every socket is FD_CLOEXEC and reports inheritable (PlatHandle::inherit),
//   as a Windows socket does.
// - Every AF_INET6 listener sets IPV6_V6ONLY, so an IPv4 listener can bind the
//   same port.
// - Sends never raise SIGPIPE; a send to a peer that has gone fails with
//   WSAECONNRESET or WSAESHUTDOWN.
// - EINTR is retried; a blocking send runs until everything is sent.
// Addresses are numeric texts ("127.0.0.1", "::1"); "" means any IPv4 address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fs/plat_file.h"

namespace vorn::plat {

// A TCP listener on address and port (0: any free port), backlog as given.
bool plat_sock_listen(std::string_view address, uint16_t port, int backlog, PlatHandle& out);

// A TCP connection to address and port.
bool plat_sock_connect(std::string_view address, uint16_t port, PlatHandle& out);
// The same from the local address source (any port; "": as the system
// chooses), as a client bound to one of several addresses connects.
bool plat_sock_connect_from(std::string_view source, std::string_view address, uint16_t port, PlatHandle& out);

// accept: waits for the next connection on listener.
bool plat_sock_accept(const PlatHandle& listener, PlatHandle& out);

// A UDP socket bound to address and port (0: any free port).
bool plat_sock_udp(std::string_view address, uint16_t port, PlatHandle& out);

// The local port of a bound socket (0 when it cannot be had).
uint16_t plat_sock_local_port(const PlatHandle& h);

// send: sent receives the bytes sent. A blocking socket sends everything or
// fails; a non-blocking one may send part (true) or nothing (false with
// WSAEWOULDBLOCK).
bool plat_sock_send(const PlatHandle& h, const void* data, size_t size, size_t& sent);

// recv: one receive; got is 0 when the peer has closed. A non-blocking socket
// without data fails with WSAEWOULDBLOCK.
bool plat_sock_recv(const PlatHandle& h, void* buf, size_t size, size_t& got);

// One send that never waits, whatever the socket's mode: sent receives what
// went out (possibly part); false with WSAEWOULDBLOCK when nothing could.
bool plat_sock_send_nowait(const PlatHandle& h, const void* data, size_t size, size_t& sent);

// One receive that never waits, whatever the socket's mode: got is 0 when the
// peer has closed; false with WSAEWOULDBLOCK when no data waits.
bool plat_sock_recv_nowait(const PlatHandle& h, void* buf, size_t size, size_t& got);

// Looks at the bytes waiting to be received without taking them and without
// waiting: got is what is there (0 when the peer has closed); false with
// WSAEWOULDBLOCK when nothing waits.
bool plat_sock_peek_nowait(const PlatHandle& h, void* buf, size_t size, size_t& got);

// Two connected stream sockets (a local socket pair).
bool plat_sock_pair(PlatHandle& a, PlatHandle& b);

// sendto an IPv4 address (4 bytes, network order) and port.
bool plat_sock_sendto(const PlatHandle& h, const void* data, size_t size, const uint8_t addr[4], uint16_t port,
                      size_t& sent);

// recvfrom: one datagram; the sender's IPv4 address (network order) and port.
// A sender that is not IPv4 gives address 0.0.0.0 and port 0. A datagram
// longer than size fails with WSAEMSGSIZE; its first size bytes are in buf
// (got) and the rest is lost, as with Winsock.
bool plat_sock_recvfrom(const PlatHandle& h, void* buf, size_t size, size_t& got, uint8_t addr[4], uint16_t& port);

// shutdown for sending.
bool plat_sock_shutdown_send(const PlatHandle& h);

// ioctlsocket FIONBIO.
bool plat_sock_set_nonblocking(const PlatHandle& h, bool on);

// select for writability without a time-out; a handle without a descriptor
// fails at once with WSAENOTSOCK.
bool plat_sock_wait_writable(const PlatHandle& h);

// select for readability over count handles (data, a connection to accept,
// the end of input or an error count as readable): waits at most timeout_ms
// milliseconds (negative: no limit; 0: only test) and sets ready[i] for each
// readable one. The number of readable handles (0 when the time ran out), or
// -1 with the Winsock error set (WSAENOTSOCK for a handle without a
// descriptor).
int plat_sock_select_read(const PlatHandle* handles, size_t count, long timeout_ms, bool* ready);

// Waits at most timeout_ms (negative: no limit) for the peer of a connected
// socket to leave: it has shut its sending side down or closed, or the
// connection failed. 1 when it has (bytes it sent before may still wait to
// be read), 0 when the time ran out, -1 with the Winsock error set
// (WSAENOTSOCK for a handle without a descriptor). Nothing is read.
int plat_sock_wait_peer_gone(const PlatHandle& h, long timeout_ms);

// Winsock start-up (WSAStartup, WSACleanup). Linux needs no start-up; it
// stands for a check that the kernel offers IPv4 sockets. plat_wsa_startup
// returns 0 and counts one start, or WSASYSNOTREADY (counting nothing) when
// no IPv4 socket can be made; plat_wsa_cleanup undoes one start (0), or
// returns WSANOTINITIALISED when none is counted. plat_wsa_starts is the
// count (for the callers' bookkeeping and tests).
inline constexpr uint32_t kPlatWinsockVersion11 = 0x0101;  // MAKEWORD(1, 1)
uint32_t plat_wsa_startup(uint32_t version);
uint32_t plat_wsa_cleanup();
int plat_wsa_starts();

// The Winsock numbers of the families, types and protocols callers pass
// (the same as Linux's).
inline constexpr int kPlatAfInet = 2;
inline constexpr int kPlatAfInet6 = 23;  // AF_INET6 as Winsock numbers it
inline constexpr int kPlatSockStream = 1;
inline constexpr int kPlatIpprotoTcp = 6;

// getsockopt and setsockopt of the IPv4 type-of-service byte (level
// IPPROTO_IP, option 3 in Winsock's numbering), as a 32-bit value.
bool plat_sock_get_tos(const PlatHandle& h, uint32_t& value);
bool plat_sock_set_tos(const PlatHandle& h, uint32_t value);

// Two connected sockets: a listener of (family, type, protocol) bound to
// 127.0.0.1 port 0, a TCP client connected to it and the connection accepted.
// The listener is closed. Returns the thread's Winsock error after these steps
// (0 when none failed); when the client or the accepted socket is missing,
// every socket made is closed and both members of pair are invalid.
uint32_t plat_sock_pair(int family, int type, int protocol, PlatHandle pair[2]);

}  // namespace vorn::plat
