// Folder listings, and removals by name, over opendir/readdir.
#include "platform/plat_dirlist.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "platform/plat_calls.h"
#include "platform/plat_error.h"
#include "platform/plat_path.h"

namespace vorn::plat {

bool plat_dir_names(std::string_view path, std::vector<std::string>& names) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  DIR* dir = plat_calls().opendir(native.c_str());
  if (dir == nullptr) {
    plat_set_last_error_from_errno();
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before each call; a stale value would turn a normal end into an error.
    errno = 0;
    struct dirent* e = plat_calls().readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        plat_set_last_error_from_errno();
        ok = false;
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The name is copied at once, since the next readdir may overwrite the entry.
    names.emplace_back(e->d_name);
  }
  plat_calls().closedir(dir);
  return ok;
}

void plat_dir_remove_prefixed(const std::string& dir, std::string_view prefix) {
  const PlatCalls& sys = plat_calls();
  DIR* d = sys.opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = sys.readdir(d)) {
    // unlink does not remove directories, so a matching subfolder stays; with prefix "ab", a file
    // "ab1" goes and "b1" is kept.
    if (std::string_view(e->d_name).starts_with(prefix)) (void)sys.unlink((dir + "/" + e->d_name).c_str());
  }
  sys.closedir(d);
}

}  // namespace vorn::plat
