// Sockets that never wait: a full socket refuses a send with "would block",
// an empty one a receive, and a closed peer reads as the end.

#include <gtest/gtest.h>

#include <string>

#include "platform/plat_error.h"
#include "platform/plat_socket.h"

namespace vorn::plat {
namespace {

TEST(SocketNoWait, FullAndEmptySocketsSayWouldBlockAndAClosedPeerIsTheEnd) {
  PlatHandle a, b;
  ASSERT_TRUE(plat_sock_pair(a, b));
  char c = 0;
  size_t got = 0;
  EXPECT_FALSE(plat_sock_recv_nowait(a, &c, 1, got));
  EXPECT_EQ(plat_last_error(), static_cast<uint32_t>(WSAEWOULDBLOCK));

  std::string block(1 << 16, 'q');
  size_t total = 0, sent = 0;
  while (plat_sock_send_nowait(a, block.data(), block.size(), sent)) total += sent;
  EXPECT_EQ(plat_last_error(), static_cast<uint32_t>(WSAEWOULDBLOCK));
  EXPECT_GT(total, 0u);

  ASSERT_TRUE(plat_sock_recv_nowait(b, &c, 1, got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, 'q');

  plat_handle_close(a);
  size_t drained = 1;
  std::string buf(1 << 16, '\0');
  while (plat_sock_recv_nowait(b, buf.data(), buf.size(), got) && got > 0) drained += got;
  EXPECT_EQ(got, 0u) << "the end after the queued bytes";
  EXPECT_EQ(drained, total);
  plat_handle_close(b);
}

}  // namespace
}  // namespace vorn::plat
