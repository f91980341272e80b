// Winsock start-up counting and the socket helpers.

#include "runtime/base/netstart.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"

namespace vorn {
namespace {

// The starts are counted: two starts raise the Winsock count by one, the first cleanup leaves it,
// and the second takes it back. The comparison is with the count found at the beginning, not with
// zero.
TEST(NetStartup, OnlyTheFirstStartAndTheLastCleanupReachWinsock) {
  ASSERT_FALSE(net_started());
  const int before = plat::plat_wsa_starts();
  EXPECT_TRUE(net_startup());
  EXPECT_TRUE(net_startup());
  EXPECT_EQ(plat::plat_wsa_starts(), before + 1);
  net_cleanup();
  EXPECT_TRUE(net_started());
  EXPECT_EQ(plat::plat_wsa_starts(), before + 1);
  net_cleanup();
  EXPECT_FALSE(net_started());
  EXPECT_EQ(plat::plat_wsa_starts(), before);
  net_cleanup();  // one too many: nothing happens
  EXPECT_FALSE(net_started());
  EXPECT_EQ(plat::plat_wsa_starts(), before);
}

TEST(NetStartup, AFailedStartCountsNothingAndIsTriedAgain) {
  plat::PlatCalls no_sockets = plat::plat_calls_real();
  // Only the socket call is replaced; the other entries of the copied table stay real.
  no_sockets.socket = [](int, int, int) -> int {
    errno = EAFNOSUPPORT;
    return -1;
  };
  const plat::PlatCalls* before = plat::plat_calls_replace(&no_sockets);
  EXPECT_FALSE(net_startup());
  // The earlier table must be back before the retry, which needs real sockets, and before
  // no_sockets goes out of scope.
  plat::plat_calls_replace(before);
  EXPECT_FALSE(net_started());
  EXPECT_TRUE(net_startup());
  EXPECT_TRUE(net_started());
  net_cleanup();
}

TEST(SocketPair, TwoConnectedSocketsOrNone) {
  plat::PlatHandle pair[2];
  // The result is an error code, so 0 means success.
  EXPECT_EQ(socket_pair(plat::kPlatAfInet, plat::kPlatSockStream, plat::kPlatIpprotoTcp, pair), 0u);
  ASSERT_TRUE(pair[0].valid());
  ASSERT_TRUE(pair[1].valid());
  size_t sent = 0;
  size_t got = 0;
  char buf[8] = {};
  // Sending into one end and reading at the other proves that the two are joined to each other.
  ASSERT_TRUE(plat::plat_sock_send(pair[0], "ping", 4, sent));
  ASSERT_TRUE(plat::plat_sock_recv(pair[1], buf, sizeof buf, got));
  EXPECT_EQ(std::string(buf, got), "ping");

  // Starting from 0xFF shows that the 0x10 checked below was really read from the socket.
  uint8_t tos = 0xFF;
  EXPECT_EQ(socket_set_tos(pair[0], 0x10), 1);
  EXPECT_EQ(socket_get_tos(pair[0], &tos), 1);
  EXPECT_EQ(tos, 0x10);
  plat::plat_handle_close(pair[0]);
  plat::plat_handle_close(pair[1]);
  // A default handle is not valid, and the helper reports that with 0.
  EXPECT_EQ(socket_get_tos(plat::PlatHandle{}, &tos), 0);

  // The listener is always bound to an IPv4 address, so an IPv6 listener
  // fails; an unknown family fails at once. Either way: no pair.
  const struct {
    int family;
    uint32_t error;
  } failing[] = {{plat::kPlatAfInet6, WSAEINVAL}, {99, WSAEAFNOSUPPORT}};
  for (const auto& f : failing) {
    SCOPED_TRACE(f.family);
    plat::PlatHandle none[2];
    // The result is the Winsock error itself, and neither handle may be left set after a failure.
    EXPECT_EQ(socket_pair(f.family, plat::kPlatSockStream, 0, none), f.error);
    EXPECT_FALSE(none[0].valid());
    EXPECT_FALSE(none[1].valid());
  }
}

}  // namespace
}  // namespace vorn
