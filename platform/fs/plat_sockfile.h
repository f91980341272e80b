// Unix-domain socket files: the one place where a name is made into a file
// name of a platform folder, where a socket file's path becomes an address,
// and where a listener takes over a socket file that a dead process left.
// Named pipes (plat_pipe) and the service manager's control channels
// (plat_svc) are built on it. Nothing outside platform/ includes this file.
//
// sun_path holds 107 bytes; a longer socket path is reached through
// /proc/self/fd/<folder descriptor>/<file>.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::plat {

// A case-blind name as one file name: A-Z folded to a-z; '/', '\', '%' and
// bytes below 0x20 written as '%' and two hexadecimal digits; a result longer
// than max_bytes, or "." or "..", replaced by "#" and a 64-bit hash of it. So
// two names that differ only in case give one file, and no name leaves the
// folder.
std::string plat_name_as_file(std::string_view name, size_t max_bytes);

// The longest socket file name whose address fits in every folder: a path too
// long for sun_path is reached as "/proc/self/fd/<descriptor>/<file>", which
// leaves 107 - 14 - 10 - 1 bytes for the file's name (a descriptor has at
// most 10 digits).
inline constexpr size_t kPlatSocketFileMax = 82;
static_assert(kPlatSocketFileMax == sizeof(sockaddr_un{}.sun_path) - 1 - sizeof("/proc/self/fd/") + 1 - 10 - 1);

// Fills addr for the socket file at the native path. A path too long for
// sun_path goes through a descriptor of its folder, which dirfd receives (to
// be closed by the caller once the address was used); otherwise dirfd is -1.
// False with the last error set when the folder cannot be opened or the name
// is too long even so.
bool plat_unix_address(const std::string& native, sockaddr_un& addr, int& dirfd);

// A new stream socket (close-on-exec), or -1 with errno set.
int plat_unix_socket();

// Connects fd to the socket file at native; 0 or an errno value.
int plat_unix_connect(int fd, const std::string& native);

// A new non-blocking listening socket bound to the socket file at native,
// made with the file mode given (the process umask on top). A socket file
// that a live listener serves keeps its name: false with ERROR_PIPE_BUSY; one
// left by a process that ended is removed and bound again. Other failures:
// false with the last error set.
bool plat_unix_listen(const std::string& native, uint32_t mode, int& out);

}  // namespace vorn::plat
