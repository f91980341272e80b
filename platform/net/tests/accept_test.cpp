// Accept loops out of descriptors: the reserve that lets one more accept
// through, the pauses and the throttled reports; and the address block a
// caller counts in.

#include "platform/net/plat_accept.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"
#include "platform/net/plat_listen.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(AcceptStarved, DescriptorsAndMemoryCountOtherFailuresDoNot) {
  struct Case {
    int error;
    bool starved;
  } cases[] = {{EMFILE, true},  {ENFILE, true},        {ENOBUFS, true}, {ENOMEM, true},
               {EAGAIN, false}, {ECONNABORTED, false}, {EINVAL, false}, {EBADF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    EXPECT_EQ(plat_accept_starved_errno(c.error), c.starved);
    EXPECT_EQ(plat_accept_starved(plat_wsa_from_errno(c.error)), c.starved);
  }
}

// In a child of its own (its limit of descriptors lowered): a connection
// waits, no descriptor is free, the accept fails; with the reserve given up
// it goes through, and the reserve is taken again less the descriptor the
// connection holds.
TEST(AcceptBackoff, TheReserveLetsOneMoreAcceptThroughWhenNoDescriptorIsFree) {
  test::Child kid = test::fork_child([] {
    PlatHandle listener, client, accepted;
    if (!plat_sock_listen("127.0.0.1", 0, 8, listener)) return 2;
    if (!plat_sock_connect("127.0.0.1", plat_sock_local_port(listener), client)) return 3;
    PlatAcceptBackoff backoff(listener.fd);
    if (backoff.reserve_held() != kPlatAcceptReserve) return 4;
    if (!test::limit_descriptors(test::lowest_free_descriptor(static_cast<uint32_t>(::getpid())))) return 5;
    if (plat_sock_accept(listener, accepted) || !plat_accept_starved(plat_last_error())) return 6;
    if (!backoff.reserve_release() || backoff.reserve_held() != 0) return 7;
    if (!plat_sock_accept(listener, accepted)) return 8;
    backoff.reserve_take();
    return backoff.reserve_held() == kPlatAcceptReserve - 1 ? 0 : 9;
  });
  EXPECT_EQ(kid.wait(), 0);
}

TEST(AcceptBackoff, PausesGrowWhileStarvedAndTheReportsAreThrottled) {
  PlatAcceptBackoff backoff(0);
  struct Step {
    uint64_t at_ms;
    bool accepted_before;  // an accept succeeded just before this failure
    uint32_t pause_ms;
    uint32_t report;  // the failures the report stands for, 0: none due
  } steps[] = {
      {1000, false, 10, 1}, {1010, false, 20, 0},  {1030, false, 40, 0},  {1070, true, 10, 0},
      {1080, false, 20, 0}, {11000, false, 40, 5}, {11040, false, 80, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    if (s.accepted_before) backoff.accepted();
    EXPECT_EQ(backoff.pausing(), !s.accepted_before && s.at_ms != 1000);
    uint32_t report = 99;
    EXPECT_EQ(backoff.starved(s.at_ms, &report), s.pause_ms);
    EXPECT_EQ(report, s.report);
    EXPECT_TRUE(backoff.pausing());
  }
}

// A PlatSockAddr of a numeric address of family (AF_INET or AF_INET6).
PlatSockAddr sock_addr(int family, const char* text) {
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  void* at = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                               : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
  EXPECT_EQ(::inet_pton(family, text, at), 1) << text;
  PlatSockAddr out;
  out.family = family == AF_INET ? kPlatAfInet : kPlatAfInet6;
  out.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(out.bytes, &ss, out.length);
  return out;
}
PlatSockAddr v4(const char* text) { return sock_addr(AF_INET, text); }
PlatSockAddr v6(const char* text) { return sock_addr(AF_INET6, text); }

TEST(AddressBlock, AnIpv4AddressItselfAnIpv6AddressItsSlash64) {
  struct Case {
    PlatSockAddr addr;
    const char* block;
  } cases[] = {
      {v4("127.0.0.2"), "127.0.0.2"},
      {v4("192.0.2.77"), "192.0.2.77"},
      {v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64"},
      {v6("2001:db8:1:2::1"), "2001:db8:1:2::/64"},
      {v6("::1"), "::/64"},
      {v6("::ffff:192.0.2.9"), "192.0.2.9"},  // an IPv4 caller on an IPv6 socket
  };
  for (const Case& c : cases) EXPECT_EQ(plat_addr_block(c.addr), c.block);
  PlatSockAddr cut = v6("2001:db8::1");
  cut.length = sizeof(sockaddr_in6) - 1;
  EXPECT_EQ(plat_addr_block(cut), "");
  PlatSockAddr none;
  EXPECT_EQ(plat_addr_block(none), "");
}

TEST(AddressBlock, OfTheCallerOfAnAcceptedConnection) {
  PlatHandle listener, client, accepted;
  ASSERT_TRUE(plat_sock_listen("127.0.0.1", 0, 8, listener));
  ASSERT_TRUE(plat_sock_connect_from("127.0.0.2", "127.0.0.1", plat_sock_local_port(listener), client));
  ASSERT_TRUE(plat_sock_accept(listener, accepted));
  EXPECT_EQ(plat_sock_peer_block(accepted), "127.0.0.2");
  EXPECT_EQ(plat_sock_peer_block(listener), "") << "a listener has no peer";
  for (PlatHandle* h : {&client, &accepted, &listener}) (void)plat_handle_close(*h);
}

}  // namespace
}  // namespace vorn::plat
