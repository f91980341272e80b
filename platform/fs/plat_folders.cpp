/*
 * Turns folder numbers and the TMPDIR setting into root-relative paths and makes the folders
 * behind them on request. Paths stay root-relative for callers; plat_native_path converts them
 * just before the file system is touched, and plat_folders_make then works on the native form.
 */
#include "platform/fs/plat_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {

bool plat_folders_make(const std::string& native, bool last) {
  constexpr mode_t kFolderMode = 0755;
  std::string cur;
  size_t i = 0;
  // Each pass takes a longer prefix, parents first. For "/a/b" the prefixes are "" (skipped), "/a"
  // and "/a/b"; with last false the loop stops before "/a/b".
  while (i <= native.size()) {
    size_t j = native.find('/', i);
    if (j == std::string::npos) j = native.size();
    if (j == native.size() && !last) break;
    cur = native.substr(0, j);
    if (!cur.empty()) {
      if (plat_calls().mkdir(cur.c_str(), kFolderMode) == 0) {
        // mkdir's mode is cut by the umask (077 would leave 0700), so the mode is set again, on
        // new folders only.
        if (plat_calls().chmod(cur.c_str(), kFolderMode) != 0) return false;
      } else if (errno != EEXIST) {
        return false;
      }
    }
    i = j + 1;
  }
  return true;
}

std::string plat_user_name() {
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null res when the account has no entry, so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return pw.pw_name;
  return "";
}

bool plat_special_folder(int folder, std::string& path) {
  path.clear();
  switch (folder & ~kFolderCreate) {
    case kFolderPrograms:
      path = "/home/" + plat_user_name() + "/.local/share/vorn/Programs";
      break;
    case kFolderCommonPrograms:
      path = "/usr/share/vorn/Programs";
      break;
    case kFolderCommonAppData:
      path = "/var/lib/vorn";
      break;
    case kFolderProgramFiles:
      path = "/opt";
      break;
    default:
      return plat_fail(ERROR_FILE_NOT_FOUND);
  }
  if ((folder & kFolderCreate) != 0) {
    std::string native;
    if (!plat_native_path(path, native) || !plat_folders_make(native, true)) {
      plat_set_last_error(ERROR_FILE_NOT_FOUND);
      path.clear();
      return false;
    }
  }
  return true;
}

std::string plat_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  const bool shared = !(t != nullptr && *t == '/');
  std::string dir = shared ? "/tmp" : plat_path_from_native(t);
  // A fresh root has no temporary folder yet: it is made on demand, the
  // shared one sticky and open to all, as the system's own.
  std::string native;
  struct stat st;
  // A folder that stat finds keeps its mode; only after a successful make is 0755 widened.
  if (plat_native_path(dir, native) && ::stat(native.c_str(), &st) != 0 && errno == ENOENT && plat_folders_make(native, true) &&
      shared)
    ::chmod(native.c_str(), 01777);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace vorn::plat
