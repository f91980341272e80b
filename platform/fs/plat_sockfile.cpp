// Unix-domain socket files (see plat_sockfile.h).

#include "platform/fs/plat_sockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {
namespace {

// Turns names into socket file names, native paths into socket addresses, and a path into a
// listening socket. The address step is shared: both connecting and listening go through it, and
// both close the folder descriptor it may hand back once the kernel has used the address.
// Listening also uses connecting, as a probe that tells a served socket file from an abandoned
// one. Errno is copied before any cleanup call, because closing or unlinking can overwrite it.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::string plat_name_as_file(std::string_view name, size_t max_bytes) {
  std::string file;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // The folding comes before the size test and the hash, so "ABC" and "abc" also agree when they
    // end up hashed. Bytes from 0x80 up pass through as they are.
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u + 32);
    // Separators and '%' are kept inside the one file name, escaped.
    if (u == '/' || u == '\\' || u == '%' || u < 0x20) {
      // Room for '%', two digits and the terminator: "A/b" becomes "a%2Fb". As '%' is escaped too,
      // a name that already reads "a%2Fb" becomes "a%252fb" and stays distinct.
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", u);
      file += esc;
    } else {
      file += static_cast<char>(u);
    }
  }
  // Dots are not escaped above, so the two folder names have to be caught here. The length is
  // measured after escaping, which can triple a byte.
  if (file.size() > max_bytes || file == "." || file == "..") {
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "#%016llx", static_cast<unsigned long long>(fnv1a(file)));
    file = hashed;
  }
  return file;
}

bool plat_unix_address(const std::string& native, sockaddr_un& addr, int& dirfd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirfd = -1;
  // Strictly less, because the terminator copied with the path needs a byte of its own.
  if (native.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    return true;
  }
  size_t slash = native.find_last_of('/');
  std::string dir = native.substr(0, slash);
  // O_PATH is enough to resolve names below the folder and needs no read permission on it. The
  // descriptor must stay open until bind or connect has run, since the address names it by number.
  dirfd = plat_open_fd(dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (dirfd < 0) return plat_fail_errno();
  int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirfd, native.c_str() + slash + 1);
  // snprintf returns the length it wanted, so a cut name is noticed here instead of reaching
  // another file. With descriptor 7 the prefix takes 16 bytes, which leaves 91 for the file name.
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
    plat_calls().close(dirfd);
    dirfd = -1;
    return plat_fail(ERROR_FILENAME_EXCED_RANGE);
  }
  return true;
}

int plat_unix_socket() { return plat_calls().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int plat_unix_connect(int fd, const std::string& native) {
  sockaddr_un addr;
  int dirfd;
  if (!plat_unix_address(native, addr, dirfd)) return ENAMETOOLONG;
  int r =
      plat_retry_eintr([&] { return plat_calls().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
  int e = r == 0 ? 0 : errno;
  if (dirfd >= 0) plat_calls().close(dirfd);
  return e;
}

// Two rounds at most: the first may find an abandoned file and remove it, the second binds in its
// place with a fresh socket. A name still taken after that counts as busy.
bool plat_unix_listen(const std::string& native, uint32_t mode, int& out) {
  out = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = plat_unix_socket();
    if (fd < 0) return plat_fail_errno();
    // The socket inode's mode becomes the file's mode at bind (umask on top).
    plat_calls().fchmod(fd, static_cast<mode_t>(mode & 0777));
    sockaddr_un addr;
    int dirfd;
    if (!plat_unix_address(native, addr, dirfd)) {
      plat_calls().close(fd);
      return false;
    }
    int r = plat_calls().bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = errno;
    if (dirfd >= 0) plat_calls().close(dirfd);
    if (r == 0) {
      // The bind has already made the file, so a failure from here on must unlink it as well as
      // close the socket.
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
    // Just a taken address leads to the probe; other bind errors go to the caller.
    if (e != EADDRINUSE) {
      errno = e;
      return plat_fail_errno();
    }
    // Someone's socket file is there: a live listener keeps the name; a file
    // left by a process that died is removed and the bind tried again.
    int probe = plat_unix_socket();
    if (probe < 0) return plat_fail_errno();
    int ce = plat_unix_connect(probe, native);
    plat_calls().close(probe);
    // An accepted connection or a full queue both mean that someone is listening. The live
    // listener may see the probe as a connection that closes at once.
    if (ce == 0 || ce == EAGAIN) return plat_fail(ERROR_PIPE_BUSY);
    // A refused connection is the sign of a file without a listener. On any other error the file
    // is left in place, since nothing shows that it is abandoned.
    if (ce != ECONNREFUSED) {
      errno = ce;
      return plat_fail_errno();
    }
    plat_calls().unlink(native.c_str());
  }
  return plat_fail(ERROR_PIPE_BUSY);
}

}  // namespace vorn::plat
