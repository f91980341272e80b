// BSD sockets standing in for Winsock. Winsock reports errors through
// WSAGetLastError with its own numbers; here they come from errno through
// plat_wsa_from_errno, in one place (fail_wsa).

#include "platform/fs/plat_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {
namespace {

// Reads errno, so it must run before any other call can overwrite the failed call's value.
bool fail_wsa() { return plat_fail(plat_wsa_from_errno(errno)); }

// Closes a socket that failed to become usable and reports the failure that
// errno held before the close.
bool close_fail_wsa(int fd) {
  int e = errno;
  plat_calls().close(fd);
  errno = e;
  return fail_wsa();
}

PlatHandle socket_handle(int fd) {
  PlatHandle h;
  h.fd = fd;
  h.kind = PlatKind::kSocket;
  // Winsock sockets are inheritable by default, and the handle says so. The descriptors passed in
  // here are all opened with SOCK_CLOEXEC, so the mark lives in the handle alone.
  h.inherit = true;
  return h;
}

// Parses a numeric address; "" is any IPv4 address.
bool parse_address(std::string_view text, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  // Clears the fields that are not set below, such as the IPv6 scope and flow label.
  std::memset(&ss, 0, sizeof ss);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.empty()) s = "0.0.0.0";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return plat_fail(WSAEINVAL);
}

// The common part of plat_sock_listen and plat_sock_udp. With port 0 the kernel picks a free port,
// which plat_sock_local_port then tells.
bool bound_socket(std::string_view address, uint16_t port, int type, PlatHandle& out) {
  out = PlatHandle{};
  sockaddr_storage ss;
  socklen_t len;
  if (!parse_address(address, port, ss, len)) return false;
  int fd = plat_calls().socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_wsa();
  int one = 1;
  // Keeps an IPv6 socket bound to "::" from also claiming the port for IPv4, so that a separate
  // IPv4 socket can use it.
  if (ss.ss_family == AF_INET6) plat_calls().setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Lets a server bind its port again while old connections linger in TIME_WAIT. It is left off
  // for UDP, where Linux would let two sockets that both set it share one port.
  if (type == SOCK_STREAM) plat_calls().setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (plat_calls().bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return close_fail_wsa(fd);
  out = socket_handle(fd);
  return true;
}

}  // namespace

bool plat_sock_listen(std::string_view address, uint16_t port, int backlog, PlatHandle& out) {
  if (!bound_socket(address, port, SOCK_STREAM, out)) return false;
  if (plat_calls().listen(out.fd, backlog) != 0) {
    int fd = out.fd;
    // The caller must not be left with a handle whose descriptor is closed on the next line.
    out = PlatHandle{};
    return close_fail_wsa(fd);
  }
  return true;
}

bool plat_sock_connect(std::string_view address, uint16_t port, PlatHandle& out) {
  return plat_sock_connect_from({}, address, port, out);
}

bool plat_sock_connect_from(std::string_view source, std::string_view address, uint16_t port, PlatHandle& out) {
  out = PlatHandle{};
  sockaddr_storage ss, from;
  socklen_t len, from_len = 0;
  if (!parse_address(address, port, ss, len)) return false;
  // Port 0 leaves the source port to the kernel. from_len stays 0 without a source, and the bind
  // below is then skipped.
  if (!source.empty() && !parse_address(source, 0, from, from_len)) return false;
  int fd = plat_calls().socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_wsa();
  // The socket has the target's family, so a source address of the other family fails in this
  // bind.
  if (from_len != 0 && plat_calls().bind(fd, reinterpret_cast<const sockaddr*>(&from), from_len) != 0)
    return close_fail_wsa(fd);
  int r = plat_calls().connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
  if (r != 0 && errno == EINTR) {
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    (void)plat_retry_eintr([&] { return plat_calls().poll(&p, 1, -1); });
    // SO_ERROR holds the outcome of the finished attempt: 0 means connected. Otherwise, say with
    // ECONNREFUSED, r becomes -1 and errno takes the value, so that the failure path below reports
    // it like a direct one.
    int err = 0;
    socklen_t el = sizeof err;
    plat_calls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    r = err == 0 ? 0 : -1;
    errno = err;
  }
  if (r != 0) return close_fail_wsa(fd);
  out = socket_handle(fd);
  return true;
}

bool plat_sock_accept(const PlatHandle& listener, PlatHandle& out) {
  out = PlatHandle{};
  for (;;) {
    int fd = plat_calls().accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      out = socket_handle(fd);
      return true;
    }
    // Only an interruption or a client that gave up is tried again. EAGAIN from a non-blocking
    // listener goes to the caller as an error.
    if (errno != EINTR && errno != ECONNABORTED) return fail_wsa();
  }
}

bool plat_sock_udp(std::string_view address, uint16_t port, PlatHandle& out) {
  return bound_socket(address, port, SOCK_DGRAM, out);
}

uint16_t plat_sock_local_port(const PlatHandle& h) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // 0 stands for failure, and also for a socket that is neither IPv4 nor IPv6, such as an end of
  // the AF_UNIX plat_sock_pair.
  if (plat_calls().getsockname(h.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool plat_sock_send(const PlatHandle& h, const void* data, size_t size, size_t& sent) {
  sent = 0;
  if (plat_send_full(h.fd, data, size, &sent) >= 0) return true;
  // If 600 of 1000 bytes went out before EAGAIN, the call succeeds with sent 600 and the caller
  // must send the other 400. With nothing sent, EAGAIN is reported as an error.
  if (sent > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // a non-blocking socket took part
  // Winsock has no broken-pipe error; a send on a connection that is gone is reported as a reset.
  if (errno == EPIPE) return plat_fail(WSAECONNRESET);
  return fail_wsa();
}

bool plat_sock_send_nowait(const PlatHandle& h, const void* data, size_t size, size_t& sent) {
  sent = 0;
  // MSG_DONTWAIT holds for this call alone and leaves the descriptor's blocking mode as it is. It
  // is a single send, so sent may be less than size.
  ssize_t n = plat_retry_eintr([&] { return plat_calls().send(h.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n < 0) return errno == EPIPE ? plat_fail(WSAECONNRESET) : fail_wsa();
  sent = static_cast<size_t>(n);
  return true;
}

bool plat_sock_recv_nowait(const PlatHandle& h, void* buf, size_t size, size_t& got) {
  got = 0;
  ssize_t n = plat_retry_eintr([&] { return plat_calls().recv(h.fd, buf, size, MSG_DONTWAIT); });
  // No data yet is a failure (EAGAIN translated), whereas true with got 0 for a non-zero size
  // means that the peer has ended its stream.
  if (n < 0) return fail_wsa();
  got = static_cast<size_t>(n);
  return true;
}

bool plat_sock_peek_nowait(const PlatHandle& h, void* buf, size_t size, size_t& got) {
  got = 0;
  // MSG_PEEK leaves the bytes queued, so the next receive returns them again.
  ssize_t n = plat_retry_eintr([&] { return plat_calls().recv(h.fd, buf, size, MSG_DONTWAIT | MSG_PEEK); });
  if (n < 0) return fail_wsa();
  got = static_cast<size_t>(n);
  return true;
}

bool plat_sock_pair(PlatHandle& a, PlatHandle& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail_wsa();
  a = socket_handle(fds[0]);
  b = socket_handle(fds[1]);
  return true;
}

bool plat_sock_recv(const PlatHandle& h, void* buf, size_t size, size_t& got) {
  got = 0;
  ssize_t n = plat_retry_eintr([&] { return plat_calls().recv(h.fd, buf, size, 0); });
  if (n < 0) return fail_wsa();
  // May be less than size; 0 for a non-zero size is the peer's orderly end, not an error.
  got = static_cast<size_t>(n);
  return true;
}

bool plat_sock_sendto(const PlatHandle& h, const void* data, size_t size, const uint8_t addr[4], uint16_t port,
                      size_t& sent) {
  sent = 0;
  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The four bytes are already in network order, {127, 0, 0, 1} for loopback, and are copied as
  // they stand; only the port is converted.
  std::memcpy(&to.sin_addr, addr, 4);
  ssize_t n = plat_retry_eintr([&] {
    return plat_calls().sendto(h.fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  if (n < 0) return fail_wsa();
  sent = static_cast<size_t>(n);
  return true;
}

bool plat_sock_recvfrom(const PlatHandle& h, void* buf, size_t size, size_t& got, uint8_t addr[4], uint16_t& port) {
  got = 0;
  // Cleared first, so a failed call or a sender that is not IPv4 leaves address and port at 0.
  std::memset(addr, 0, 4);
  port = 0;
  sockaddr_storage from;
  socklen_t len = sizeof from;
  // MSG_TRUNC answers the datagram's whole length, so a datagram cut to the
  // buffer is told apart (Winsock fails it with WSAEMSGSIZE).
  ssize_t n = plat_retry_eintr([&] {
    // recvfrom overwrites len, so each retry must start from the full size.
    len = sizeof from;
    return plat_calls().recvfrom(h.fd, buf, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
  });
  if (n < 0) return fail_wsa();
  // A 1500-byte datagram read into 512 bytes gives n 1500 and got 512. The sender is still filled
  // in before the call fails with WSAEMSGSIZE, so the caller has the cut data and its origin.
  got = static_cast<size_t>(n) > size ? size : static_cast<size_t>(n);
  if (from.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
    std::memcpy(addr, &v4->sin_addr, 4);
    port = ntohs(v4->sin_port);
  }
  if (static_cast<size_t>(n) > size) return plat_fail(WSAEMSGSIZE);
  return true;
}

bool plat_sock_shutdown_send(const PlatHandle& h) {
  // Ends the sending side only: the peer reads the end of the stream, and this socket can still
  // receive until it is closed.
  if (plat_calls().shutdown(h.fd, SHUT_WR) != 0) return fail_wsa();
  return true;
}

bool plat_sock_set_nonblocking(const PlatHandle& h, bool on) {
  // The flags are read first so that only O_NONBLOCK changes. They belong to the open socket, so
  // duplicates of the descriptor change with it.
  int fl = plat_calls().fcntl(h.fd, F_GETFL, 0);
  if (fl < 0) return fail_wsa();
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (plat_calls().fcntl(h.fd, F_SETFL, fl) != 0) return fail_wsa();
  return true;
}

bool plat_sock_wait_writable(const PlatHandle& h) {
  // poll ignores a negative descriptor and would wait for ever.
  if (!h.valid() || h.fd < 0) return plat_fail(WSAENOTSOCK);
  pollfd p{h.fd, POLLOUT, 0};
  // poll also wakes for an error or a hang-up, so true means that a send will not wait, not that
  // it will succeed.
  if (plat_retry_eintr([&] { return plat_calls().poll(&p, 1, -1); }) < 0) return fail_wsa();
  return true;
}

// Returns 1 when the peer is gone, 0 when the time ran out and -1 on failure. A peer that has only
// shut down its sending side counts as gone, since POLLRDHUP reports that too.
int plat_sock_wait_peer_gone(const PlatHandle& h, long timeout_ms) {
  pollfd p{h.fd, POLLRDHUP, 0};
  if (h.valid() && h.fd >= 0) {
    // poll takes an int: 3000000000 ms is cut to 2147483647, where a plain cast could turn
    // negative and wait for ever.
    const int wait = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long>(timeout_ms, INT32_MAX));
    const int n = plat_retry_eintr([&] { return plat_calls().poll(&p, 1, wait); });
    if (n < 0) {
      fail_wsa();
      return -1;
    }
    // POLLNVAL means that the descriptor is not open; that case falls through to WSAENOTSOCK. poll
    // reports POLLHUP and POLLERR without being asked for them.
    if ((p.revents & POLLNVAL) == 0) return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
  plat_fail(WSAENOTSOCK);
  return -1;
}

int plat_sock_select_read(const PlatHandle* handles, size_t count, long timeout_ms, bool* ready) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    ready[i] = false;
    // One bad handle fails the whole call before any wait, and the entries of ready after it are
    // not written.
    if (!handles[i].valid() || handles[i].fd < 0) {
      plat_fail(WSAENOTSOCK);
      return -1;
    }
    fds[i] = pollfd{handles[i].fd, POLLIN, 0};
  }
  const int wait = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long>(timeout_ms, INT32_MAX));
  // A retry after EINTR waits the whole time again; select on Windows is not
  // interrupted at all, so the caller sees no early return either way.
  const int n = plat_retry_eintr([&] { return plat_calls().poll(fds.data(), fds.size(), wait); });
  if (n < 0) {
    fail_wsa();
    return -1;
  }
  int readable = 0;
  for (size_t i = 0; i < count; ++i) {
    // A hang-up or an error counts as readable because a receive would return at once, with the
    // end of the stream or the error.
    ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (ready[i]) ++readable;
  }
  return readable;
}

}  // namespace vorn::plat

namespace vorn::plat {
namespace {

// Successful plat_wsa_startup calls not yet matched by a plat_wsa_cleanup.
std::atomic<int> g_wsa_starts{0};
constexpr uint32_t kWsaSysNotReady = 10091;  // WSASYSNOTREADY

// Linux's numbers for a Winsock family (AF_INET6 differs); -1 when unknown.
int native_family(int family) {
  if (family == kPlatAfInet) return AF_INET;
  if (family == kPlatAfInet6) return AF_INET6;
  return -1;
}

}  // namespace

uint32_t plat_wsa_startup(uint32_t /*version*/) {
  // Opened only to find out whether the system gives out sockets at all, and closed again at once.
  const int fd = plat_calls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    plat_set_last_error(kWsaSysNotReady);
    return kWsaSysNotReady;
  }
  plat_calls().close(fd);
  ++g_wsa_starts;
  return 0;
}

uint32_t plat_wsa_cleanup() {
  int n = g_wsa_starts.load();
  // A failed exchange reloads n, so the count never drops below 0. If two threads clean up a count
  // of 1, one swaps it to 0 and the other sees 0, leaves the loop and gets WSANOTINITIALISED.
  while (n > 0 && !g_wsa_starts.compare_exchange_weak(n, n - 1)) {
  }
  if (n > 0) return 0;
  plat_set_last_error(WSANOTINITIALISED);
  return WSANOTINITIALISED;
}

int plat_wsa_starts() { return g_wsa_starts.load(); }

// Winsock numbers the type-of-service option 3; Linux calls it IP_TOS (1).
bool plat_sock_get_tos(const PlatHandle& h, uint32_t& value) {
  if (h.fd < 0) return plat_fail(WSAENOTSOCK);
  int v = 0;
  socklen_t len = sizeof v;
  if (plat_calls().getsockopt(h.fd, IPPROTO_IP, IP_TOS, &v, &len) != 0) return fail_wsa();
  value = static_cast<uint32_t>(v);
  return true;
}

bool plat_sock_set_tos(const PlatHandle& h, uint32_t value) {
  if (h.fd < 0) return plat_fail(WSAENOTSOCK);
  const int v = static_cast<int>(value);
  if (plat_calls().setsockopt(h.fd, IPPROTO_IP, IP_TOS, &v, sizeof v) != 0) return fail_wsa();
  return true;
}

uint32_t plat_sock_pair(int family, int type, int protocol, PlatHandle pair[2]) {
  pair[0] = PlatHandle{};
  pair[1] = PlatHandle{};
  // The result is read back from the last error at the end, so an older error must not remain
  // there.
  plat_set_last_error(0);
  const int native = native_family(family);
  const int listener = native < 0 ? -1 : plat_calls().socket(native, type | SOCK_CLOEXEC, protocol);
  if (listener < 0) {
    // No system call was made for an unknown family, so errno has to be set by hand for fail_wsa.
    if (native < 0) errno = EAFNOSUPPORT;
    fail_wsa();
    return plat_last_error();
  }
  int client = -1;
  int accepted = -1;
  // Always an IPv4 address, whatever the family: an IPv6 listener fails here.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a port; getsockname writes it back into addr, which the client
  // then connects to.
  bool ok = plat_calls().bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            plat_calls().listen(listener, 1) == 0 &&
            plat_calls().getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (!ok) fail_wsa();
  if (ok) {
    client = plat_calls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // The kernel completes the connection from the listener's backlog, so this returns before
    // accept4 runs and one thread can play both sides.
    ok = client >= 0 && plat_calls().connect(client, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    if (!ok) fail_wsa();
  }
  if (ok) {
    accepted = plat_retry_eintr([&] { return plat_calls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    if (accepted < 0) fail_wsa();
  }
  // Taken before the closes, so that it tells of the steps above and of nothing later.
  const uint32_t result = plat_last_error();
  plat_calls().close(listener);
  // A failed connect leaves a client without an accepted end; it is closed here, and both handles
  // stay empty.
  if (client < 0 || accepted < 0) {
    if (client >= 0) plat_calls().close(client);
    return result;
  }
  pair[0] = socket_handle(client);
  pair[1] = socket_handle(accepted);
  return result;
}

}  // namespace vorn::plat
