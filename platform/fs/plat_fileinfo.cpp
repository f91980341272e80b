// File status over stat(2)/statx(2); the attribute word is derived from the
// mode as the header describes.

#include "platform/fs/plat_fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {
namespace {

// Exactly one of DIRECTORY, ARCHIVE and SYSTEM is set: a regular file of mode 0644 gives 0x20, of
// mode 0444 gives 0x21. A symbolic link's own mode would come out as SYSTEM, so the callers that
// do not follow links replace the word afterwards.
uint32_t attributes_of(mode_t mode) {
  uint32_t a = 0;
  if (S_ISDIR(mode))
    a |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(mode))
    a |= FILE_ATTRIBUTE_ARCHIVE;
  else
    a |= FILE_ATTRIBUTE_SYSTEM;
  // One write bit, whoever it belongs to, is enough to keep READONLY off; whether this process may
  // write is a matter for plat_file_access.
  if ((mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

// The process umask, read without changing it (umask(2) can only set it, and
// setting it even for a moment would give a file another thread creates then
// the wrong mode). From /proc; 022 when that cannot be read.
mode_t process_umask() {
  mode_t mask = 022;
  char buf[4096];
  if (plat_read_text_file("/proc/self/status", buf, sizeof buf) <= 0) return mask;
  // The newline in the pattern ties the match to the start of a line, and its 7 characters are
  // what line + 7 skips. The value is octal: "0027" becomes 027. Without such a line the default
  // stands.
  const char* line = std::strstr(buf, "\nUmask:");
  if (line != nullptr) mask = static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  return mask;
}

// The status of path (relative to dirfd) into out; *mode, when given,
// receives the file's type and permission bits.
bool fill(int dirfd, const char* path, int flags, PlatFileInfo& out, mode_t* mode = nullptr) {
  struct statx sx;
  if (plat_calls().statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    plat_set_last_error_from_errno();
    return false;
  }
  // Reset only once statx has succeeded: a failure leaves the caller's struct as it was, a success
  // leaves nothing from an earlier use.
  out = PlatFileInfo{};
  out.attributes = attributes_of(sx.stx_mode);
  // Device 8:1 gives 0x801. plat_file_identity_native must use the same formula, or the two
  // serials could not be compared.
  out.volume_serial = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.file_index = sx.stx_ino;
  out.links = sx.stx_nlink;
  out.owner = sx.stx_uid;
  out.size = sx.stx_size;
  out.access_time = sx.stx_atime.tv_sec;
  out.write_time = sx.stx_mtime.tv_sec;
  // The call can succeed without a birth time; stx_mask tells whether the file system supplied
  // one.
  out.creation_time = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  // Callers need the raw mode to recognise a link, since the attribute word puts links and devices
  // alike under SYSTEM.
  if (mode != nullptr) *mode = sx.stx_mode;
  return true;
}

// The device and inode of the file at a native path (links followed): 1,
// 0 when nothing has that name (or a folder on the way is missing), -1 when
// it cannot be asked (the last error set).
int identity_of(const std::string& native, uint64_t* device, uint64_t* inode) {
  struct statx sx;
  if (plat_calls().statx(AT_FDCWD, native.c_str(), 0, STATX_INO, &sx) != 0 || (sx.stx_mask & STATX_INO) == 0) {
    // Copied first, so that the choice between 0 and -1 does not depend on what the error helper
    // does to errno.
    const int e = errno;
    plat_set_last_error_from_errno();
    // The last error is set for 0 as well, so callers must go by the return value. A dangling link
    // also counts as 0, because links are followed.
    return e == ENOENT || e == ENOTDIR ? 0 : -1;
  }
  *device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  *inode = sx.stx_ino;
  return 1;
}

// A native path's folder ("." for a bare name) and last name.
void split_native(const std::string& native, std::string* folder, std::string* name) {
  // Trailing slashes are left out of the name, but a lone "/" is kept. "/s/data/" has end 7 and
  // slash 2, giving "/s" and "data"; "/" gives "/" and an empty name.
  size_t end = native.size();
  while (end > 1 && native[end - 1] == '/') --end;
  const size_t slash = native.rfind('/', end - 1);
  // Built whole and moved in (an assignment of a literal draws a false
  // overlap warning from the optimiser).
  std::string f = slash == std::string::npos ? std::string(".")
                  : slash == 0               ? std::string("/")
                                             : native.substr(0, slash);
  folder->swap(f);
  *name = slash == std::string::npos ? native.substr(0, end) : native.substr(slash + 1, end - slash - 1);
}

// plat_file_one_entry on native paths.
bool one_entry_native(const std::string& na, const std::string& nb) {
  std::string folder_a, name_a, folder_b, name_b;
  split_native(na, &folder_a, &name_a);
  split_native(nb, &folder_b, &name_b);
  // Compared first because it needs no system call; the names are those of the translated paths,
  // byte for byte.
  if (name_a != name_b) return false;
  uint64_t da = 0, ia = 0, db = 0, ib = 0;
  // Both folders must exist: 0 (missing) fails here just as -1 does, as there is no inode to
  // compare.
  return identity_of(folder_a, &da, &ia) == 1 && identity_of(folder_b, &db, &ib) == 1 && da == db && ia == ib;
}

}  // namespace

bool plat_file_same(std::string_view a, std::string_view b) {
  std::string na, nb;
  if (!plat_native_path(a, na) || !plat_native_path(b, nb)) return false;
  uint64_t da = 0, ia = 0, db = 0, ib = 0;
  const int fa = identity_of(na, &da, &ia);
  const int fb = identity_of(nb, &db, &ib);
  // Past this line both results are equal, either 1 or 0; one present and one missing file can
  // never be the same.
  if (fa < 0 || fb < 0 || fa != fb) return false;
  if (fa == 1) return da == db && ia == ib;
  // Neither file exists, so there are no inodes to compare and the folder and last name decide
  // instead.
  return one_entry_native(na, nb);
}

bool plat_file_one_entry(std::string_view a, std::string_view b) {
  std::string na, nb;
  return plat_native_path(a, na) && plat_native_path(b, nb) && one_entry_native(na, nb);
}

bool plat_file_info_path(std::string_view path, PlatFileInfo& out) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  return plat_file_info_native(native, out);
}

bool plat_file_info_native(const std::string& native, PlatFileInfo& out) {
  return fill(AT_FDCWD, native.c_str(), 0, out);
}

bool plat_file_identity_native(const std::string& native, uint32_t& volume_serial, uint64_t& file_index) {
  struct statx sx;
  if (plat_calls().statx(AT_FDCWD, native.c_str(), 0, STATX_INO, &sx) != 0 || (sx.stx_mask & STATX_INO) == 0) {
    plat_set_last_error_from_errno();
    return false;
  }
  volume_serial = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  file_index = sx.stx_ino;
  return true;
}

bool plat_file_info_entry(std::string_view path, PlatFileInfo& out) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  mode_t mode = 0;
  if (!fill(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, out, &mode)) return false;
  if (!S_ISLNK(mode)) return true;
  // A link: what a folder listing shows of it (the link's own times, no size).
  struct stat st;
  // This second call follows the link. Its failure, as for a dangling link, is not an error here:
  // the link is then listed as ARCHIVE.
  const bool to_folder = plat_calls().stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  out.attributes = FILE_ATTRIBUTE_REPARSE_POINT | (to_folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
  // For a link the file system reports the length of the target's text, which is not a file size.
  out.size = 0;
  return true;
}

bool plat_folder_entry_info(const PlatFolder& folder, std::string_view name, PlatFileInfo& out) {
  if (!folder.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  // Checked before the lookup, since a name beginning with a slash would make the kernel ignore
  // folder.fd.
  if (!plat_path_is_component(name)) return plat_fail(ERROR_INVALID_NAME);
  mode_t mode = 0;
  if (!fill(folder.fd, std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, out, &mode)) return false;
  if (S_ISLNK(mode)) {
    // The target is never looked at, so a link to a folder is ARCHIVE here, where
    // plat_file_info_entry would add DIRECTORY.
    out.attributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    out.size = 0;
  }
  return true;
}

bool plat_file_info_handle(const PlatHandle& h, PlatFileInfo& out) {
  // A negative descriptor must not reach fill: with an empty path, the value AT_FDCWD would
  // describe the current folder instead of failing.
  if (!h.valid() || h.fd < 0) {
    plat_set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  // The empty path with AT_EMPTY_PATH means the descriptor itself, so the answer holds even after
  // the file was renamed or unlinked.
  return fill(h.fd, "", AT_EMPTY_PATH, out);
}

uint32_t plat_file_attributes(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (plat_calls().stat(native.c_str(), &st) != 0) {
    plat_set_last_error(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes_of(st.st_mode);
}

bool plat_file_access(std::string_view path, uint32_t what) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  const int mode = ((what & kPlatAccessRead) != 0 ? R_OK : 0) | ((what & kPlatAccessWrite) != 0 ? W_OK : 0) |
                   ((what & kPlatAccessSearch) != 0 ? X_OK : 0);
  // When none of the three bits is asked, F_OK only tests existence. AT_EACCESS selects the
  // effective ids; the call's default is the real ones.
  if (plat_calls().faccessat(AT_FDCWD, native.c_str(), mode != 0 ? mode : F_OK, AT_EACCESS) != 0) {
    plat_set_last_error(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno));
    return false;
  }
  return true;
}

bool plat_file_set_attributes(std::string_view path, uint32_t attributes) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  struct stat st;
  if (plat_calls().stat(native.c_str(), &st) != 0) {
    plat_set_last_error_from_errno();
    return false;
  }
  // The set-id and sticky bits are kept in the value, because chmod replaces all twelve bits and
  // would otherwise drop them.
  mode_t mode = st.st_mode & 07777;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    mode &= ~0222;
  } else if ((mode & 0222) == 0) {
    // Reached only when no write bit is set; a file that has one keeps its mode. Shifting the read
    // bits right by one lands them on the write bits: 0444 with umask 022 gives 0222 & 0755 & 0222
    // = 0200, so 0644; 0440 with umask 002 becomes 0660.
    mode |= 0222 & ~process_umask() & ((mode & 0444) >> 1);  // write where reading is allowed, less the umask
  }
  // An unchanged mode skips chmod, so a request with nothing to change succeeds even for a user
  // who does not own the file.
  if (mode != (st.st_mode & 07777) && plat_calls().chmod(native.c_str(), mode) != 0) {
    plat_set_last_error_from_errno();
    return false;
  }
  return true;
}

bool plat_create_directory(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  if (plat_calls().mkdir(native.c_str(), 0777) != 0) {
    // For mkdir, ENOENT means a missing parent, not a missing file, hence the separate mapping.
    plat_set_last_error(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno));
    return false;
  }
  return true;
}

bool plat_dir_walk_beneath(std::string_view base, std::span<const std::string> components, bool make) {
  std::string native;
  if (!plat_native_path(base, native)) return false;
  const PlatCalls& sys = plat_calls();
  // From here dir is the one folder held open, and each way out must close it. With no components
  // the walk only proves that base opens as a folder.
  int dir = plat_open_fd(native.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dir < 0) return plat_fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno));
  for (const std::string& name : components) {
    if (!plat_path_is_component(name)) {
      sys.close(dir);
      return plat_fail(ERROR_INVALID_NAME);
    }
    // EEXIST is no failure, whether the entry was there before or another process has just made
    // it; the openat below decides whether it is a real folder.
    if (make && sys.mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      // Worked out before close, which may overwrite errno.
      const uint32_t error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno);
      sys.close(dir);
      return plat_fail(error);
    }
    // O_NOFOLLOW: a link, even one to a folder, is refused (ELOOP);
    // O_DIRECTORY: anything else that is no folder (ENOTDIR).
    const int next = plat_retry_eintr(
        [&] { return sys.openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0); });
    int error = errno;
    // With O_DIRECTORY a link answers ENOTDIR: told apart from other things.
    struct statx stx {};
    if (next < 0 && error == ENOTDIR && sys.statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) == 0 &&
        S_ISLNK(stx.stx_mode))
      error = ELOOP;
    // The parent can go only now: both openat and the statx that tells a link apart look the name
    // up relative to it.
    sys.close(dir);
    if (next < 0) {
      return plat_fail(error == ELOOP     ? ERROR_INVALID_NAME
                       : error == ENOTDIR ? ERROR_DIRECTORY
                       : error == ENOENT  ? ERROR_PATH_NOT_FOUND
                                          : plat_error_from_errno(error));
    }
    dir = next;
  }
  sys.close(dir);
  return true;
}

bool plat_remove_directory(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  if (plat_calls().rmdir(native.c_str()) != 0) {
    // rmdir answers ENOTDIR both for a non-folder on the way and for a last entry that is itself
    // no folder; both are reported alike.
    plat_set_last_error(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno));
    return false;
  }
  return true;
}

bool plat_entry_name(std::string_view path, std::string& name) {
  std::string native;
  name.clear();
  if (!plat_native_path(path, native)) return false;
  struct stat st;
  // lstat lets a dangling link count as an existing entry, since only its name is wanted.
  if (plat_calls().lstat(native.c_str(), &st) != 0) {
    plat_set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  // The name is cut from the translated path, not from the caller's spelling. The root has nothing
  // after its slash and yields an empty name with true.
  size_t slash = native.rfind('/');
  name = slash == std::string::npos ? native : native.substr(slash + 1);
  return true;
}

}  // namespace vorn::plat
