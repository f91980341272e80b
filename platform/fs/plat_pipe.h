// Named pipes (CreateNamedPipe, ConnectNamedPipe, DisconnectNamedPipe and the
// client's CreateFile) as AF_UNIX stream sockets under <root>/run/vorn/pipes.
//
// What holds:
// - A pipe name is "\\.\pipe\NAME" or "//./pipe/NAME" (the prefix case-blind).
//   NAME is folded to lower case (pipe names are case-blind) and becomes one
//   socket file in the pipes folder; a long NAME is replaced by a hash of it.
// - Server instances of one name in one process share one listening socket;
//   each instance connects one client at a time (accept) and disconnects it
//   (close). The socket file goes with the last instance. A name served by a
//   live listener of another process cannot get a server here
//   (ERROR_PIPE_BUSY); a socket file left by a dead process is replaced.
// - A client connects at once when a server instance exists (the listener's
//   backlog stands in for WaitNamedPipe); no server gives ERROR_FILE_NOT_FOUND.
// - Reads and writes are byte-stream sends and receives. The peer's close
//   reads as ERROR_BROKEN_PIPE and writes fail with ERROR_NO_DATA (never
//   SIGPIPE), as a Windows pipe reports them.
// - The pipes folder is made with mode 01777 (anyone may create a pipe, only
//   its owner may remove it); each socket file gets the creation mode given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/plat_file.h"

namespace vorn::plat {

// The native path of the socket file behind a pipe name (the name with or
// without its "\\.\pipe\" prefix). False for an empty name.
bool plat_pipe_native_name(std::string_view name, std::string& native);

// CreateNamedPipe: a new server instance. mode is the socket file's creation
// mode (the process umask applies on top); nowait makes plat_pipe_connect
// return at once when no client waits (PIPE_NOWAIT).
bool plat_pipe_create_server(std::string_view name, bool nowait, uint32_t mode, PlatHandle& out);

// ConnectNamedPipe: waits for a client unless one is connected already
// (then true at once). With nowait and no client waiting: false with
// ERROR_PIPE_LISTENING (536).
bool plat_pipe_connect(PlatHandle& server);

// DisconnectNamedPipe: drops the connected client (unread bytes are lost).
bool plat_pipe_disconnect(PlatHandle& server);

// The client's CreateFile of a pipe name.
bool plat_pipe_open_client(std::string_view name, PlatHandle& out);

// Byte transfer on a connected pipe end (plat_read and plat_write come here).
bool plat_pipe_read(const PlatHandle& h, void* buf, size_t size, size_t& got);
bool plat_pipe_write(const PlatHandle& h, const void* data, size_t size, size_t& put);

// Drops one instance's share of a listening socket (plat_handle_close calls it).
void plat_pipe_listener_release(int listener);

}  // namespace vorn::plat
