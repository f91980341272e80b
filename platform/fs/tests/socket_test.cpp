// Sockets that never wait: a full socket refuses a send with "would block",
// an empty one a receive, and a closed peer reads as the end. Selecting for
// readability over several sockets.

#include <gtest/gtest.h>

#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"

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

TEST(SocketSelect, ReadableSocketsAreMarkedAndAnEmptyWaitTimesOut) {
  PlatHandle a, b, c, d;
  ASSERT_TRUE(plat_sock_pair(a, b));
  ASSERT_TRUE(plat_sock_pair(c, d));
  const PlatHandle both[] = {a, c};
  bool ready[2] = {true, true};
  EXPECT_EQ(plat_sock_select_read(both, 2, 20, ready), 0);
  EXPECT_FALSE(ready[0] || ready[1]);
  size_t sent = 0;
  ASSERT_TRUE(plat_sock_send(d, "x", 1, sent));
  EXPECT_EQ(plat_sock_select_read(both, 2, -1, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  plat_handle_close(b);
  EXPECT_EQ(plat_sock_select_read(both, 2, 0, ready), 2) << "a closed peer reads as the end: readable";

  const PlatHandle none[] = {PlatHandle{}};
  EXPECT_EQ(plat_sock_select_read(none, 1, 0, ready), -1);
  EXPECT_EQ(plat_last_error(), static_cast<uint32_t>(WSAENOTSOCK));
  plat_handle_close(a);
  plat_handle_close(c);
  plat_handle_close(d);
}

}  // namespace
}  // namespace vorn::plat
