// The raw end of a test connection, read and written without a channel.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/plat_socket.h"

namespace vorn::test {

// Reads until n bytes have come, the peer has closed, or a receive failed;
// the bytes read.
inline std::string sock_read_exact(const plat::PlatHandle& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = 0;
    if (!plat::plat_sock_recv(s, out.data() + got, n - got, k) || k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

// Sends all of bytes (a failure fails the test).
inline void sock_send_all(const plat::PlatHandle& s, const std::string& bytes) {
  size_t sent = 0;
  ASSERT_TRUE(plat::plat_sock_send(s, bytes.data(), bytes.size(), sent));
}

}  // namespace vorn::test
