// A connected TCP pair over loopback for tests of code that reads and writes
// sockets: one end for the code under test, the other kept by the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs/plat_file.h"

namespace vorn::test {

// A loopback TCP port that no socket held when asked, for a peer program
// that must be told its port before it listens. It is drawn at random from
// below the range the kernel hands out for port 0 and for outgoing
// connections, so no socket the system makes in the meantime takes it,
// and tests running at once rarely draw the same one. 0 when none is free.
uint16_t free_port();

// The raw end of a test connection, read and written without a channel:
// reads until n bytes have come, the other end has closed, or a receive
// failed (the bytes read); sends all of bytes (a test failure when it
// cannot).
std::string sock_read_exact(const plat::PlatHandle& s, size_t n);
void sock_send_all(const plat::PlatHandle& s, const std::string& bytes);

// ours goes to the code under test (a channel takes it over and closes it);
// peer stays with the test and is closed with the pair unless the test takes
// it.
struct SocketPair {
  plat::PlatHandle ours, peer;
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  // Reads n bytes from peer (fewer when the other end closes first).
  std::string peer_read(size_t n);
  // Sends all of s from peer (a test failure when it cannot).
  void peer_send(const std::string& s);
  // Hands peer over to the caller, who closes it.
  plat::PlatHandle take_peer();
};

}  // namespace vorn::test
