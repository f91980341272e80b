/*
 * Builds loopback TCP connections for tests and moves bytes over them with the platform socket
 * calls. The pair's constructor listens on a port the kernel picks, connects, accepts and closes
 * the listener. Its read and send methods hand the peer end to the two free functions, which also
 * take other connected handles.
 */
#include "testsupport/socket_pair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/fs/plat_socket.h"

namespace vorn::test {

uint16_t free_port() {
  // The kernel's own range starts at the first number of this file.
  uint32_t kernel_first = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> kernel_first) || kernel_first > 65535) kernel_first = 32768;
  constexpr uint32_t kLowest = 10000;
  // With 32768 the draw covers 10000 to 32767; a kernel range starting at 11000 or below leaves
  // too narrow a band.
  if (kernel_first <= kLowest + 1000) return 0;
  std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<uint32_t> pick(kLowest, kernel_first - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<uint16_t>(pick(draw));
    plat::PlatHandle probe;
    if (!plat::plat_sock_listen("127.0.0.1", port, 1, probe)) continue;
    plat::plat_handle_close(probe);
    return port;
  }
  return 0;
}

SocketPair::SocketPair() {
  plat::PlatHandle listener;
  EXPECT_TRUE(plat::plat_sock_listen("127.0.0.1", 0, 4, listener));
  // The kernel completes the handshake into the listener's backlog, so one thread can connect
  // first and accept afterwards.
  EXPECT_TRUE(plat::plat_sock_connect("127.0.0.1", plat::plat_sock_local_port(listener), ours));
  EXPECT_TRUE(plat::plat_sock_accept(listener, peer));
  plat::plat_handle_close(listener);
}

SocketPair::~SocketPair() {
  if (peer.valid()) plat::plat_handle_close(peer);
}

std::string sock_read_exact(const plat::PlatHandle& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = 0;
    if (!plat::plat_sock_recv(s, out.data() + got, n - got, k) || k == 0) break;
    got += k;
  }
  // Drops the zero bytes a short read left unfilled.
  out.resize(got);
  return out;
}

void sock_send_all(const plat::PlatHandle& s, const std::string& bytes) {
  size_t sent = 0;
  EXPECT_TRUE(plat::plat_sock_send(s, bytes.data(), bytes.size(), sent));
}

std::string SocketPair::peer_read(size_t n) { return sock_read_exact(peer, n); }

void SocketPair::peer_send(const std::string& s) { sock_send_all(peer, s); }

plat::PlatHandle SocketPair::take_peer() {
  plat::PlatHandle h = peer;
  // The emptied handle keeps the destructor from closing what the caller now owns.
  peer = plat::PlatHandle{};
  return h;
}

}  // namespace vorn::test
