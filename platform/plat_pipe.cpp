// Named pipes over AF_UNIX stream sockets.
//
// Windows keeps pipe instances in the kernel's pipe file system; several
// instances of one name each serve one client. A Unix socket path can have one
// listener only, so the instances of a name in this process share one
// listening socket and each instance accepts its own client from it.
// sun_path holds 107 bytes; a longer socket path is reached through
// /proc/self/fd/<folder descriptor>/<file>.

#include "platform/plat_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/plat_calls.h"
#include "platform/plat_error.h"
#include "platform/plat_path.h"

namespace vorn::plat {
namespace {

constexpr size_t kMaxNameBytes = 64;  // longer pipe names are hashed

struct Listener {
  int fd = -1;
  int refs = 0;
};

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
  if (name.size() >= 9 && is_sep(name[0]) && is_sep(name[1]) && name[2] == '.' && is_sep(name[3]) &&
      is_sep(name[8])) {
    std::string_view word = name.substr(4, 4);
    bool is_pipe = true;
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
      if (last && plat_calls().chmod(path.c_str(), 01777) != 0) return plat_fail_errno();
    } else if (errno != EEXIST) {
      return plat_fail_errno();
    }
  }
  return true;
}

// Fills addr for the socket file at native. A path too long for sun_path goes
// through a descriptor of its folder, which dirfd receives (to be closed by the
// caller); otherwise dirfd is -1.
bool socket_address(const std::string& native, sockaddr_un& addr, int& dirfd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirfd = -1;
  if (native.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    return true;
  }
  size_t slash = native.find_last_of('/');
  std::string dir = native.substr(0, slash);
  dirfd = plat_open_fd(dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (dirfd < 0) return plat_fail_errno();
  int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirfd,
                        native.c_str() + slash + 1);
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
    plat_calls().close(dirfd);
    dirfd = -1;
    return plat_fail(ERROR_FILENAME_EXCED_RANGE);
  }
  return true;
}

int new_socket() { return plat_calls().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Connects fd to the socket file; returns 0 or an errno value.
int connect_to(int fd, const std::string& native) {
  sockaddr_un addr;
  int dirfd;
  if (!socket_address(native, addr, dirfd)) return ENAMETOOLONG;
  int r = plat_retry_eintr(
      [&] { return plat_calls().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
  int e = r == 0 ? 0 : errno;
  if (dirfd >= 0) plat_calls().close(dirfd);
  return e;
}

// A new listening socket bound to native with the given file mode.
bool bind_listener(const std::string& native, uint32_t mode, int& out) {
  out = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = new_socket();
    if (fd < 0) return plat_fail_errno();
    // The socket inode's mode becomes the file's mode at bind (umask on top).
    plat_calls().fchmod(fd, static_cast<mode_t>(mode & 0777));
    sockaddr_un addr;
    int dirfd;
    if (!socket_address(native, addr, dirfd)) {
      plat_calls().close(fd);
      return false;
    }
    int r = plat_calls().bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = errno;
    if (dirfd >= 0) plat_calls().close(dirfd);
    if (r == 0) {
      if (plat_calls().listen(fd, SOMAXCONN) != 0 || plat_calls().fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        e = errno;
        plat_calls().close(fd);
        plat_calls().unlink(native.c_str());
        errno = e;
        return plat_fail_errno();
      }
      out = fd;
      return true;
    }
    plat_calls().close(fd);
    if (e != EADDRINUSE) {
      errno = e;
      return plat_fail_errno();
    }
    // Someone's socket file is there: a live listener keeps the name; a file
    // left by a process that died is removed and the bind tried again.
    int probe = new_socket();
    if (probe < 0) return plat_fail_errno();
    int ce = connect_to(probe, native);
    plat_calls().close(probe);
    if (ce == 0 || ce == EAGAIN) return plat_fail(ERROR_PIPE_BUSY);
    if (ce != ECONNREFUSED) {
      errno = ce;
      return plat_fail_errno();
    }
    plat_calls().unlink(native.c_str());
  }
  return plat_fail(ERROR_PIPE_BUSY);
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

bool plat_pipe_native_name(std::string_view name, std::string& native) {
  native.clear();
  std::string_view leaf = pipe_leaf(name);
  if (leaf.empty()) return plat_fail(ERROR_INVALID_NAME);
  std::string file;
  for (char c : leaf) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u + 32);
    // Separators and '%' are kept inside the one file name, escaped.
    if (u == '/' || u == '\\' || u == '%' || u < 0x20) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", u);
      file += esc;
    } else {
      file += static_cast<char>(u);
    }
  }
  if (file.size() > kMaxNameBytes || file == "." || file == "..") {
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "#%016llx", static_cast<unsigned long long>(fnv1a(file)));
    file = hashed;
  }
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
  Listener& l = t.by_path[native];
  if (l.refs == 0) {
    int fd;
    if (!bind_listener(native, mode, fd)) {
      t.by_path.erase(native);
      return false;
    }
    l.fd = fd;
  }
  ++l.refs;
  out.fd = -1;
  out.kind = PlatKind::kPipeServer;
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
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return plat_fail_errno();
    if (server.nowait) return plat_fail(ERROR_PIPE_LISTENING);
    pollfd p{server.listener, POLLIN, 0};
    if (plat_retry_eintr([&] { return plat_calls().poll(&p, 1, -1); }) < 0) return plat_fail_errno();
  }
}

bool plat_pipe_disconnect(PlatHandle& server) {
  if (server.kind != PlatKind::kPipeServer) return plat_fail(ERROR_INVALID_HANDLE);
  if (server.fd < 0) return plat_fail(ERROR_PIPE_NOT_CONNECTED);
  plat_calls().close(server.fd);
  server.fd = -1;
  return true;
}

bool plat_pipe_open_client(std::string_view name, PlatHandle& out) {
  out = PlatHandle{};
  std::string native;
  if (!plat_pipe_native_name(name, native)) return false;
  int fd = new_socket();
  if (fd < 0) return plat_fail_errno();
  int e = connect_to(fd, native);
  if (e != 0) {
    plat_calls().close(fd);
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
  for (auto it = t.by_path.begin(); it != t.by_path.end(); ++it) {
    if (it->second.fd != listener) continue;
    if (--it->second.refs <= 0) {
      plat_calls().close(it->second.fd);
      plat_calls().unlink(it->first.c_str());
      t.by_path.erase(it);
    }
    return;
  }
}

}  // namespace vorn::plat
