// Winsock start-up counting and socket helpers (see netstart.h).

#include "runtime/base/netstart.h"

#include <atomic>

#include "platform/fs/plat_socket.h"

namespace vorn {
namespace {

std::atomic<int32_t> g_net_count{0};

}  // namespace

bool net_startup() {
  if (g_net_count.load() == 0 && plat::plat_wsa_startup(plat::kPlatWinsockVersion11) != 0) return false;
  return ++g_net_count > 0;
}

void net_cleanup() {
  int32_t n = g_net_count.load();
  // A clean-up without a start would drive the count below zero and make the
  // next start skip Winsock's own start-up.
  while (n > 0 && !g_net_count.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) plat::plat_wsa_cleanup();
}

bool net_started() { return g_net_count.load() > 0; }

int socket_get_tos(const plat::PlatHandle& socket, uint8_t* tos) {
  uint32_t value = 0;
  if (!plat::plat_sock_get_tos(socket, value)) return 0;
  *tos = static_cast<uint8_t>(value & 0xFF);
  return 1;
}

int socket_set_tos(const plat::PlatHandle& socket, uint8_t tos) { return plat::plat_sock_set_tos(socket, tos) ? 1 : 0; }

uint32_t socket_pair(int family, int type, int protocol, plat::PlatHandle pair[2]) {
  return plat::plat_sock_pair(family, type, protocol, pair);
}

}  // namespace vorn
