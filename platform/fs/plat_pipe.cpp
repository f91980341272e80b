// Named pipes over AF_UNIX stream sockets (socket files: plat_sockfile.h).
//
// Windows keeps pipe instances in the kernel's pipe file system; several
// instances of one name each serve one client. A Unix socket path can have one
// listener only, so the instances of a name in this process share one
// listening socket and each instance accepts its own client from it.

#include "platform/fs/plat_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_sockfile.h"

namespace vorn::plat {
namespace {

constexpr size_t kMaxNameBytes = 64;  // longer pipe names are hashed

// One listening socket and the number of server instances using it. An entry stays in the table
// only while refs is above 0: plat_pipe_create_server adds one and plat_pipe_listener_release
// takes one away.
struct Listener {
  int fd = -1;
  int refs = 0;
};

// mu guards the map and the counts. It is held across the listen as well as the final close and
// unlink, so an instance cannot be created on a socket that another thread is just taking down.
struct ListenerTable {
  std::mutex mu;
  std::map<std::string, Listener> by_path;
};

ListenerTable& listeners() {
  static ListenerTable* t = new ListenerTable;  // outlives every static destructor
  return *t;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The part of a pipe name after "\\.\pipe\" (the whole text when it has no
// such prefix).
std::string_view pipe_leaf(std::string_view name) {
  // The prefix is exactly 9 characters: two separators, a dot, a separator, the four letters at 4
  // to 7, and a separator at 8. The size test comes first so that index 8 exists. "//./PIPE/Foo"
  // gives "Foo"; "\\.\pipe" without its last separator is taken whole as a name.
  if (name.size() >= 9 && is_sep(name[0]) && is_sep(name[1]) && name[2] == '.' && is_sep(name[3]) &&
      is_sep(name[8])) {
    std::string_view word = name.substr(4, 4);
    bool is_pipe = true;
    // Setting bit 0x20 lowers an ASCII capital: 'P' (0x50) becomes 'p' (0x70).
    for (size_t i = 0; i < 4; ++i)
      if ((word[i] | 0x20) != "pipe"[i]) is_pipe = false;
    if (is_pipe) return name.substr(9);
  }
  return name;
}

std::string pipes_folder() { return plat_root() + "/run/vorn/pipes"; }

bool make_pipes_folder() {
  std::string path = plat_root();
  for (const char* part : {"/run", "/vorn", "/pipes"}) {
    path += part;
    bool last = std::strcmp(part, "/pipes") == 0;
    if (plat_calls().mkdir(path.c_str(), last ? 01777 : 0755) == 0) {
      // The umask cuts mkdir's mode (022 would leave 01755), so chmod sets the full 01777. Only
      // the call that made the folder does this; a folder that exists already keeps its mode.
      if (last && plat_calls().chmod(path.c_str(), 01777) != 0) return plat_fail_errno();
    } else if (errno != EEXIST) {
      return plat_fail_errno();
    }
  }
  return true;
}

}  // namespace

bool plat_pipe_native_name(std::string_view name, std::string& native) {
  native.clear();
  std::string_view leaf = pipe_leaf(name);
  // A bare prefix with nothing after it ends here too.
  if (leaf.empty()) return plat_fail(ERROR_INVALID_NAME);
  std::string file = plat_name_as_file(leaf, kMaxNameBytes);
  native = pipes_folder() + "/" + file;
  return true;
}

bool plat_pipe_create_server(std::string_view name, bool nowait, uint32_t mode, PlatHandle& out) {
  out = PlatHandle{};
  std::string native;
  if (!plat_pipe_native_name(name, native)) return false;
  if (!make_pipes_folder()) return false;
  auto& t = listeners();
  std::lock_guard lock(t.mu);
  // For a new path this inserts an entry with refs 0, which is what asks for the listen below. If
  // the listen fails the entry must go again, or the table would keep a path without a socket.
  Listener& l = t.by_path[native];
  // Only the first instance of a name makes the socket file, so the mode given by later instances
  // has no effect.
  if (l.refs == 0) {
    int fd;
    if (!plat_unix_listen(native, mode, fd)) {
      t.by_path.erase(native);
      return false;
    }
    l.fd = fd;
  }
  ++l.refs;
  out.fd = -1;
  out.kind = PlatKind::kPipeServer;
  // The same descriptor number in each instance, not a duplicate: it must be given back through
  // plat_pipe_listener_release, since a direct close would take it from the other instances.
  out.listener = l.fd;
  out.nowait = nowait;
  return true;
}

bool plat_pipe_connect(PlatHandle& server) {
  if (server.kind != PlatKind::kPipeServer || server.listener < 0) return plat_fail(ERROR_INVALID_HANDLE);
  if (server.fd >= 0) return true;  // ERROR_PIPE_CONNECTED counts as connected
  for (;;) {
    int fd = plat_calls().accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      server.fd = fd;
      return true;
    }
    // A client that gave up before it was accepted is no failure of the server; the next one is
    // tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return plat_fail_errno();
    if (server.nowait) return plat_fail(ERROR_PIPE_LISTENING);
    // Instances of one name wait on the same listener, so another may take the client that woke
    // this poll. accept4 then answers EAGAIN again and the loop goes back to waiting.
    pollfd p{server.listener, POLLIN, 0};
    if (plat_retry_eintr([&] { return plat_calls().poll(&p, 1, -1); }) < 0) return plat_fail_errno();
  }
}

bool plat_pipe_disconnect(PlatHandle& server) {
  if (server.kind != PlatKind::kPipeServer) return plat_fail(ERROR_INVALID_HANDLE);
  if (server.fd < 0) return plat_fail(ERROR_PIPE_NOT_CONNECTED);
  // Only the client's connection ends. The instance keeps its share of the listener and can take
  // another client with plat_pipe_connect.
  plat_calls().close(server.fd);
  server.fd = -1;
  return true;
}

bool plat_pipe_open_client(std::string_view name, PlatHandle& out) {
  out = PlatHandle{};
  std::string native;
  if (!plat_pipe_native_name(name, native)) return false;
  int fd = plat_unix_socket();
  if (fd < 0) return plat_fail_errno();
  int e = plat_unix_connect(fd, native);
  if (e != 0) {
    plat_calls().close(fd);
    // A missing file or folder, and a socket file that nobody listens on, all mean that there is
    // no server.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return plat_fail(ERROR_FILE_NOT_FOUND);
    if (e == EAGAIN) return plat_fail(ERROR_PIPE_BUSY);
    errno = e;
    return plat_fail_errno();
  }
  out.fd = fd;
  out.kind = PlatKind::kPipe;
  return true;
}

bool plat_pipe_read(const PlatHandle& h, void* buf, size_t size, size_t& got) {
  got = 0;
  if (h.fd < 0) return plat_fail(h.kind == PlatKind::kPipeServer ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_HANDLE);
  // Answered without a recv, whose result of 0 would be taken below for the peer's close.
  if (size == 0) return true;
  ssize_t n = plat_retry_eintr([&] { return plat_calls().recv(h.fd, buf, size, 0); });
  if (n > 0) {
    got = static_cast<size_t>(n);
    return true;
  }
  if (n == 0 || errno == ECONNRESET || errno == EPIPE) return plat_fail(ERROR_BROKEN_PIPE);
  return plat_fail_errno();
}

bool plat_pipe_write(const PlatHandle& h, const void* data, size_t size, size_t& put) {
  put = 0;
  if (h.fd < 0) return plat_fail(h.kind == PlatKind::kPipeServer ? ERROR_PIPE_NOT_CONNECTED : ERROR_INVALID_HANDLE);
  if (plat_send_full(h.fd, data, size, &put) >= 0) return true;
  if (errno == EPIPE || errno == ECONNRESET) return plat_fail(ERROR_NO_DATA);
  if (put > 0 && errno == EAGAIN) return true;  // a non-blocking pipe took part of it
  return plat_fail_errno();
}

void plat_pipe_listener_release(int listener) {
  if (listener < 0) return;
  auto& t = listeners();
  std::lock_guard lock(t.mu);
  // The handle carries only the descriptor, so the entry is searched by it. An unknown descriptor
  // changes nothing.
  for (auto it = t.by_path.begin(); it != t.by_path.end(); ++it) {
    if (it->second.fd != listener) continue;
    // With two instances the first release goes from 2 to 1 and leaves the socket listening; the
    // second reaches 0 and removes socket, file and entry. The unlink is done under the lock, so
    // it cannot hit a file that a new first instance in this process has just made.
    if (--it->second.refs <= 0) {
      plat_calls().close(it->second.fd);
      plat_calls().unlink(it->first.c_str());
      t.by_path.erase(it);
    }
    return;
  }
}

}  // namespace vorn::plat
