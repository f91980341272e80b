// The reference-counted Winsock start-up and a few socket helpers, over the
// platform's sockets (platform/fs/plat_socket.h).
//
// State: one process-wide count of successful starts, 0 at start. Winsock is
// started at the first net_startup and cleaned up at the last net_cleanup;
// callers pair them.
#pragma once

#include <cstdint>

#include "platform/fs/plat_file.h"

namespace vorn {

// When the count is 0, starts Winsock (version 1.1): a failure leaves the
// count at 0 and gives false, and a later call tries again. Otherwise, and
// after a successful start, the count grows by one; the result is count > 0.
bool net_startup();
// The count drops by one; at 0 Winsock is cleaned up. Without a start
// counted it does nothing.
void net_cleanup();
// count > 0.
bool net_started();

// The socket's IPv4 type-of-service byte into *tos: 1, or 0 when it cannot be
// read.
int socket_get_tos(const plat::PlatHandle& socket, uint8_t* tos);
// Sets the type-of-service byte: 1, or 0.
int socket_set_tos(const plat::PlatHandle& socket, uint8_t tos);
// Two connected sockets (a listener of family, type and protocol on
// 127.0.0.1, a TCP client, the accepted connection; the listener is closed):
// the pair (client, accepted), or two invalid handles when a step failed
// (every socket made then closed). Returns the thread's socket error after
// these steps; success is judged by the pair.
uint32_t socket_pair(int family, int type, int protocol, plat::PlatHandle pair[2]);

}  // namespace vorn
