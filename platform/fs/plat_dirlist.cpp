// Folder listings, and removals by name, over opendir/readdir.
#include "platform/fs/plat_dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {
namespace {

// Appends the name of every entry of dir to names but "." and ".." (with
// components_only, every name that cannot stand as one path component),
// and closes dir. False with the last error set when a read fails.
bool read_names(DIR* dir, bool components_only, std::vector<std::string>& names) {
  bool ok = true;
  for (;;) {
    errno = 0;
    const struct dirent* e = plat_calls().readdir(dir);
    if (e == nullptr) {
      if (errno != 0) ok = plat_fail_errno();
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || (components_only && !plat_path_is_component(name))) continue;
    names.emplace_back(name);
  }
  plat_calls().closedir(dir);
  return ok;
}

}  // namespace

PlatFolder::~PlatFolder() {
  if (fd >= 0) (void)plat_calls().close(fd);
}

PlatFolder::PlatFolder(PlatFolder&& other) noexcept : fd(other.fd) { other.fd = -1; }

PlatFolder& PlatFolder::operator=(PlatFolder&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) (void)plat_calls().close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

bool plat_folder_open(std::string_view path, PlatFolder& out) {
  out = PlatFolder{};
  std::string native;
  if (!plat_native_path(path, native)) return false;
  const int fd = plat_open_fd(native.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno == ENOENT ? plat_fail(ERROR_PATH_NOT_FOUND) : plat_fail_errno();
  out.fd = fd;
  return true;
}

bool plat_folder_names(const PlatFolder& folder, std::vector<std::string>& names) {
  if (!folder.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  // A new open of the folder: a description of its own, read from the start
  // (a duplicate would share the position an earlier listing left at the end).
  const int fd =
      plat_retry_eintr([&] { return plat_calls().openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return plat_fail_errno();
  DIR* dir = plat_calls().fdopendir(fd);
  if (dir == nullptr) {
    const bool failed = plat_fail_errno();
    (void)plat_calls().close(fd);
    return failed;
  }
  return read_names(dir, true, names);
}

bool plat_dir_names(std::string_view path, std::vector<std::string>& names) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  DIR* dir = plat_calls().opendir(native.c_str());
  if (dir == nullptr) {
    plat_set_last_error_from_errno();
    return false;
  }
  return read_names(dir, false, names);
}

void plat_dir_remove_prefixed(const std::string& dir, std::string_view prefix) {
  const PlatCalls& sys = plat_calls();
  DIR* d = sys.opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = sys.readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) (void)sys.unlink((dir + "/" + e->d_name).c_str());
  }
  sys.closedir(d);
}

}  // namespace vorn::plat
