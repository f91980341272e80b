// Files and handles over open(2), read(2), write(2) and friends.
//
// Windows file handles stop at nothing short of the count or the end of file
// and are never interrupted; Linux calls may return short or fail with EINTR.
// Both are absorbed here, once. Windows handles are not inherited unless asked;
// Linux descriptors are, so every descriptor gets O_CLOEXEC and the inherit
// flag lives in PlatHandle.

#include "platform/fs/plat_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_pipe.h"
#include "platform/fs/plat_socket.h"
#include "platform/logon/plat_access.h"

namespace vorn::plat {
namespace {

// Descriptors opened with delete-on-close, each with the native path to unlink
// when the last descriptor sharing the entry closes.
struct DeleteOnClose {
  // Held for every look at or change to paths, but released before any unlink, so no file system
  // call runs under it.
  std::mutex mu;
  // The key is a descriptor number, which the kernel hands out again after a close, so an entry
  // has to go before its descriptor does. Duplicates hold the same shared_ptr, which makes its use
  // count the number of descriptors still sharing that open.
  std::map<int, std::shared_ptr<const std::string>> paths;
};

DeleteOnClose& doc_table() {
  static DeleteOnClose* t = new DeleteOnClose;  // outlives every static destructor
  return *t;
}

// Directories, FIFOs and devices all come out as kStream. The two pipe kinds never come from here,
// because fstat cannot tell a named pipe's socket from any other.
PlatKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return PlatKind::kFile;
  if (S_ISSOCK(m)) return PlatKind::kSocket;
  return PlatKind::kStream;
}

// Opens with the disposition's flags. Reports whether an "always" disposition
// found the file already there.
int open_disposition(const std::string& native, int access, PlatDisposition d, mode_t mode, bool& existed) {
  existed = false;
  switch (d) {
    case PlatDisposition::kCreateNew:
      // O_EXCL alone already refuses a symbolic link in the last place (even
      // a dangling one); O_NOFOLLOW says so where a reader looks for it.
      return plat_open_fd(native.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    case PlatDisposition::kOpenExisting:
      return plat_open_fd(native.c_str(), access, mode);
    case PlatDisposition::kTruncateExisting:
      return plat_open_fd(native.c_str(), access | O_TRUNC, mode);
    case PlatDisposition::kCreateAlways:
    case PlatDisposition::kOpenAlways: {
      // Truncation belongs only to the second open below, the one that meets an existing file; a
      // file just created is empty anyway.
      int extra = d == PlatDisposition::kCreateAlways ? O_TRUNC : 0;
      // Try to create first so that an existing file can be told apart (the
      // last error ERROR_ALREADY_EXISTS); a file removed in between is retried.
      for (int tries = 0; tries < 8; ++tries) {
        int fd = plat_open_fd(native.c_str(), access | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        // Without O_CREAT, a file removed since the first attempt gives ENOENT and starts another
        // round. A dangling symbolic link does the same each time: EEXIST from the create, ENOENT
        // from this open, until the eight rounds are used up.
        fd = plat_open_fd(native.c_str(), access | extra, mode);
        if (fd >= 0) {
          existed = true;
          return fd;
        }
        if (errno != ENOENT) return fd;
      }
      // The rounds ran out on ENOENT, but the name kept refusing creation, so the caller is told
      // EEXIST, which plat_file_open turns into ERROR_FILE_EXISTS.
      errno = EEXIST;
      return -1;
    }
  }
  // Reached only by a value outside the enumerators.
  errno = EINVAL;
  return -1;
}

}  // namespace

bool plat_file_open(std::string_view path, const PlatOpenOptions& opts, PlatHandle& out) {
  out = PlatHandle{};
  std::string native;
  if (!plat_native_path(path, native)) return false;
  // Asking for neither read nor write gives a read-only descriptor.
  int access = opts.read && opts.write ? O_RDWR : opts.write ? O_WRONLY : O_RDONLY;
  if (opts.write_through) access |= O_DSYNC;
  if (opts.no_follow) access |= O_NOFOLLOW;
  if (opts.regular_only) access |= O_NOCTTY | O_NONBLOCK;
  bool existed = false;
  int fd = open_disposition(native, access, opts.disposition, static_cast<mode_t>(opts.mode & 07777), existed);
  if (fd < 0) {
    // Kept in a variable because the stat of the parent folder below may overwrite errno.
    int e = errno;
    if (e == EEXIST) return plat_fail(ERROR_FILE_EXISTS);
    if (e == ENOENT) {
      // A missing folder on the way is "path not found", as Windows tells them apart.
      std::string dir = native.substr(0, native.find_last_of('/') == std::string::npos ? 0 : native.find_last_of('/'));
      struct stat st;
      // For "/a/b/c.txt" dir is "/a/b", and a failing stat on it means the path is missing. For
      // "/c.txt" or a bare "c.txt" dir is empty, no stat is made and the answer is that the file
      // is missing.
      if (!dir.empty() && plat_calls().stat(dir.c_str(), &st) != 0) return plat_fail(ERROR_PATH_NOT_FOUND);
      return plat_fail(ERROR_FILE_NOT_FOUND);
    }
    // The kernel gives EISDIR when a folder is opened for writing. Opened for reading only, a
    // folder opens without error and is caught by the fstat below, so both ways end in the same
    // last error.
    if (e == EISDIR) return plat_fail(ERROR_ACCESS_DENIED);
    return plat_fail_errno();
  }
  struct stat st;
  // The type is taken from the open descriptor and not from the path, so it describes the object
  // that was really opened even if the name has been moved since.
  if (plat_calls().fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (opts.regular_only && !S_ISREG(st.st_mode))) {
    plat_calls().close(fd);
    return plat_fail(ERROR_ACCESS_DENIED);
  }
  out.fd = fd;
  out.kind = kind_of_mode(st.st_mode);
  if (opts.delete_on_close) {
    auto& t = doc_table();
    std::lock_guard lock(t.mu);
    // Recorded while the descriptor is open, so its number cannot belong to anyone else. From here
    // on plat_handle_close and plat_handle_dup must see every change to this descriptor, or the
    // entry goes stale.
    t.paths[fd] = std::make_shared<const std::string>(native);
  }
  // Success writes the last error too, so a caller may test for ERROR_ALREADY_EXISTS without
  // clearing it first. Nothing that could set it again may follow.
  plat_set_last_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return true;
}

bool plat_dir_create_group(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  // Made for the owner alone at first; the group gets in only once plat_group_folder_apply has run
  // on the open folder.
  if (plat_calls().mkdir(native.c_str(), 0700) != 0) {
    if (errno == EEXIST) return plat_fail(ERROR_ALREADY_EXISTS);
    return plat_fail_errno();
  }
  // O_DIRECTORY and O_NOFOLLOW make the open fail if the name no longer leads straight to a
  // folder, so the access is not applied to the target of a link put there after mkdir.
  const int fd = plat_open_fd(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  const bool ok = fd >= 0 && plat_group_folder_apply(fd);
  // close and rmdir can both change errno, and the caller should hear why the open or the access
  // change failed.
  const int e = errno;
  if (fd >= 0) plat_calls().close(fd);
  if (!ok) {
    (void)plat_calls().rmdir(native.c_str());
    errno = e;
    return plat_fail_errno();
  }
  return true;
}

bool plat_file_open_null(bool read, bool write, PlatHandle& out) {
  out = PlatHandle{};
  int fd = plat_open_fd("/dev/null", read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY, 0);
  if (fd < 0) return plat_fail_errno();
  out.fd = fd;
  out.kind = PlatKind::kStream;
  return true;
}

bool plat_handle_close(PlatHandle& h) {
  // The copy is worked on while the caller's handle is already reset, which is what makes h
  // invalid on every return path.
  PlatHandle old = h;
  h = PlatHandle{};
  if (!old.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  bool ok = true;
  if (old.fd >= 0) {
    std::shared_ptr<const std::string> unlink_path;
    {
      auto& t = doc_table();
      std::lock_guard lock(t.mu);
      auto it = t.paths.find(old.fd);
      if (it != t.paths.end()) {
        // A count of one means the table holds the last reference. With a handle and one
        // duplicate, the first close sees two and only erases its own entry; the second sees one
        // and takes the path. The copy keeps the string alive past the erase.
        if (it->second.use_count() == 1) unlink_path = it->second;
        // Erased before the close: afterwards another thread's open could receive the same number
        // and record its own path under it.
        t.paths.erase(it);
      }
    }
    // close(2) must not be retried on EINTR: the descriptor is gone either way.
    if (plat_calls().close(old.fd) != 0 && errno != EINTR) ok = plat_fail_errno();
    // Runs whether or not close reported an error, and its own result does not alter what the
    // caller gets.
    if (unlink_path) plat_calls().unlink(unlink_path->c_str());
  }
  // A server instance with no client has fd -1 and skips the block above, yet its share in the
  // listening socket still has to be given back.
  if (old.kind == PlatKind::kPipeServer) plat_pipe_listener_release(old.listener);
  return ok;
}

bool plat_handle_dup(const PlatHandle& h, PlatHandle& out) {
  out = PlatHandle{};
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  // An instance also holds a share in its listener, and a new descriptor alone would not account
  // for that.
  if (h.kind == PlatKind::kPipeServer) return plat_fail(ERROR_NOT_SUPPORTED);
  // F_DUPFD_CLOEXEC sets the flag in the same step as the duplication, so a process started by
  // another thread in between cannot receive the descriptor.
  int fd = plat_calls().fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return plat_fail_errno();
  // Kind and flags are carried over whole; only the descriptor number differs.
  out = h;
  out.fd = fd;
  auto& t = doc_table();
  std::lock_guard lock(t.mu);
  auto it = t.paths.find(h.fd);
  // Sharing the pointer raises the use count, so closing either handle first leaves the file's
  // name in place for the other.
  if (it != t.paths.end()) t.paths[fd] = it->second;
  return true;
}

bool plat_file_unlink_open(const PlatHandle& h) {
  std::shared_ptr<const std::string> path;
  {
    auto& t = doc_table();
    std::lock_guard lock(t.mu);
    auto it = t.paths.find(h.fd);
    if (it == t.paths.end()) return plat_fail(ERROR_INVALID_HANDLE);
    // The comparison below is between pointers, not strings, so a separate open of the same path
    // keeps its entry. This copy also keeps the string alive once the entries are gone.
    path = it->second;
    // Duplicates share the entry: none of them may unlink the name later.
    for (auto at = t.paths.begin(); at != t.paths.end();) at = at->second == path ? t.paths.erase(at) : std::next(at);
  }
  // The entries are already erased at this point, so if this fails no later close will try the
  // name again.
  if (plat_calls().unlink(path->c_str()) != 0) return plat_fail_errno();
  return true;
}

PlatHandle plat_handle_from_fd(int fd) {
  PlatHandle h;
  struct stat st;
  // A bad descriptor gives back an invalid handle, and the last error is not set; callers have to
  // test valid().
  if (fd < 0 || plat_calls().fstat(fd, &st) != 0) return h;
  h.fd = fd;
  h.kind = kind_of_mode(st.st_mode);
  h.inherit = h.kind == PlatKind::kSocket;
  return h;
}

PlatHandle plat_std_handle(int which) {
  if (which < 0 || which > 2) return PlatHandle{};
  PlatHandle h = plat_handle_from_fd(which);
  h.inherit = h.valid();  // the standard handles are what a child receives
  return h;
}

void plat_handle_set_inherit(PlatHandle& h, bool inherit) { h.inherit = inherit; }

bool plat_read(const PlatHandle& h, void* buf, size_t size, size_t& got) {
  got = 0;
  // valid() looks only at the kind, so the descriptor is tested as well: a pipe server that has no
  // client is valid but has nothing to read from.
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  switch (h.kind) {
    case PlatKind::kSocket:
      return plat_sock_recv(h, buf, size, got);
    case PlatKind::kPipe:
    case PlatKind::kPipeServer:
      return plat_pipe_read(h, buf, size, got);
    default:
      break;
  }
  if (h.kind == PlatKind::kFile) {
    // A file is read to the count or its end.
    if (plat_read_full(h.fd, buf, size, &got) < 0) return plat_fail_errno();
    return true;
  }
  // A device or FIFO gives what it has.
  ssize_t n = plat_retry_eintr([&] { return plat_calls().read(h.fd, buf, size); });
  if (n < 0) return plat_fail_errno();
  // Zero bytes is the end of the stream and counts as success; callers tell it from an error by
  // the return value.
  got = static_cast<size_t>(n);
  return true;
}

bool plat_write(const PlatHandle& h, const void* data, size_t size, size_t& put) {
  put = 0;
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  switch (h.kind) {
    case PlatKind::kSocket:
      return plat_sock_send(h, data, size, put);
    case PlatKind::kPipe:
    case PlatKind::kPipeServer:
      return plat_pipe_write(h, data, size, put);
    default:
      break;
  }
  if (plat_write_full(h.fd, data, size, &put) < 0) {
    if (errno == EPIPE) return plat_fail(ERROR_NO_DATA);
    // A non-blocking descriptor that fills up part way is a short write, not a failure: if 4096 of
    // 10000 bytes went out, the call succeeds with put at 4096. If nothing went out, EAGAIN is
    // reported as an error.
    if (put > 0 && errno == EAGAIN) return true;
    return plat_fail_errno();
  }
  return true;
}

bool plat_read_at(const PlatHandle& h, uint64_t offset, void* buf, size_t size, size_t& got) {
  got = 0;
  if (!h.valid() || h.fd < 0 || h.kind != PlatKind::kFile) return plat_fail(ERROR_INVALID_HANDLE);
  // The kernel's offset type is signed, so a larger value would turn negative in the conversion.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return plat_fail(ERROR_NEGATIVE_SEEK);
  if (plat_pread_full(h.fd, buf, size, offset, &got) < 0) return plat_fail_errno();
  return true;
}

bool plat_read_at_vec(const PlatHandle& h, uint64_t offset, const struct iovec* iov, int n, size_t& got) {
  got = 0;
  if (!h.valid() || h.fd < 0 || h.kind != PlatKind::kFile) return plat_fail(ERROR_INVALID_HANDLE);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return plat_fail(ERROR_NEGATIVE_SEEK);
  // A count of zero may come with a null iov; only a count above zero needs the array.
  if (n < 0 || (n > 0 && iov == nullptr)) return plat_fail(ERROR_INVALID_PARAMETER);
  if (plat_preadv_full(h.fd, iov, n, offset, &got) < 0) return plat_fail_errno();
  return true;
}

bool plat_write_at(const PlatHandle& h, uint64_t offset, const void* data, size_t size, size_t& put) {
  put = 0;
  if (!h.valid() || h.fd < 0 || h.kind != PlatKind::kFile) return plat_fail(ERROR_INVALID_HANDLE);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return plat_fail(ERROR_NEGATIVE_SEEK);
  if (plat_pwrite_full(h.fd, data, size, offset, &put) < 0) return plat_fail_errno();
  return true;
}

bool plat_seek(const PlatHandle& h, int64_t distance, int whence, uint64_t& position) {
  position = 0;
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  // Any other whence becomes -1 and is refused before lseek sees it, which leaves a bad position
  // as the meaning of EINVAL below.
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (w < 0) return plat_fail(ERROR_INVALID_PARAMETER);
  off_t r = plat_calls().lseek(h.fd, static_cast<off_t>(distance), w);
  if (r < 0) {
    // From position 10, a distance of -20 with whence 1 would land at -10; lseek refuses with
    // EINVAL and the position does not move.
    if (errno == EINVAL) return plat_fail(ERROR_NEGATIVE_SEEK);
    return plat_fail_errno();
  }
  position = static_cast<uint64_t>(r);
  return true;
}

bool plat_file_size(const PlatHandle& h, uint64_t& size) {
  size = 0;
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (plat_calls().fstat(h.fd, &st) != 0) return plat_fail_errno();
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool plat_file_data_at(const PlatHandle& h, uint64_t offset, uint64_t& data, uint64_t& hole) {
  data = hole = 0;
  uint64_t size = 0;
  if (!plat_file_size(h, size)) return false;
  // The answer when no data follows. It stands for an offset at or past the end, and also when
  // SEEK_DATA fails with ENXIO, which is why that error is passed over below.
  data = hole = size;
  if (offset >= size || offset > static_cast<uint64_t>(INT64_MAX)) return true;
  // SEEK_DATA and SEEK_HOLE move the file position, which duplicates share, so it is saved here
  // and put back at the end. No other thread should read, write or seek by position on the same
  // open file meanwhile.
  const off_t was = plat_calls().lseek(h.fd, 0, SEEK_CUR);
  if (was < 0) return plat_fail_errno();
  const off_t d = plat_calls().lseek(h.fd, static_cast<off_t>(offset), SEEK_DATA);
  if (d < 0 && errno != ENXIO) {
    data = offset;  // holes not told apart: all of it data
  } else if (d >= 0) {
    // The file may have grown since its size was taken, so both results are held to that size. For
    // a file of 12288 bytes with data only in 4096 to 8191, offset 0 gives data 4096 and hole
    // 8192.
    data = std::min<uint64_t>(static_cast<uint64_t>(d), size);
    // Searched from the start of the data, not from offset: if offset lies in a hole, the search
    // would stop there at once.
    const off_t e = plat_calls().lseek(h.fd, d, SEEK_HOLE);
    if (e >= 0) hole = std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(e), data), size);
  }
  if (plat_calls().lseek(h.fd, was, SEEK_SET) != was) return plat_fail_errno();
  return true;
}

bool plat_set_end(const PlatHandle& h) {
  uint64_t pos;
  // A move of zero from the current position only reads it back; nothing is moved.
  if (!plat_seek(h, 0, 1, pos)) return false;
  return plat_file_set_size(h, pos);
}

bool plat_file_set_size(const PlatHandle& h, uint64_t size) {
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  int r = plat_retry_eintr([&] { return plat_calls().ftruncate(h.fd, static_cast<off_t>(size)); });
  // ftruncate can answer EINVAL for a descriptor that is not open for writing, which a Windows
  // caller expects to see as access denied.
  if (r != 0) return errno == EINVAL ? plat_fail(ERROR_ACCESS_DENIED) : plat_fail_errno();
  return true;
}

bool plat_file_allocate(const PlatHandle& h, uint64_t offset, uint64_t size) {
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  // fallocate rejects a length of zero with EINVAL, so an empty range is answered as done before
  // the call.
  if (size == 0) return true;
  int r = plat_retry_eintr(
      [&] { return plat_calls().fallocate(h.fd, 0, static_cast<off_t>(offset), static_cast<off_t>(size)); });
  return r == 0 ? true : plat_fail_errno();
}

bool plat_file_touch_now(const PlatHandle& h) {
  if (!h.valid() || h.fd < 0) return plat_fail(ERROR_INVALID_HANDLE);
  struct timespec ts[2];
  // The first entry is the access time, left as it is, and the second the modification time. With
  // these special values the kernel ignores tv_sec; it is zeroed only so that no unset memory is
  // passed.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_nsec = UTIME_NOW;
  ts[0].tv_sec = ts[1].tv_sec = 0;
  if (plat_calls().futimens(h.fd, ts) != 0) return plat_fail_errno();
  return true;
}

bool plat_file_delete(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link to a folder is removed as a link while a
  // real folder is refused. If lstat fails, the unlink below reports the reason.
  if (plat_calls().lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return plat_fail(ERROR_ACCESS_DENIED);
  if (plat_calls().unlink(native.c_str()) != 0) return plat_fail_errno();
  return true;
}

bool plat_folder_file_open(const PlatFolder& folder, std::string_view name, PlatHandle& out) {
  return plat_folder_file_open_with(folder, name, PlatFolderOpen{}, out);
}

bool plat_folder_file_open_with(const PlatFolder& folder, std::string_view name, const PlatFolderOpen& how,
                                PlatHandle& out) {
  out = PlatHandle{};
  if (!folder.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  if (!plat_path_is_component(name)) return plat_fail(ERROR_INVALID_NAME);
  // openat needs a terminated string, which a string_view does not promise.
  const std::string entry(name);
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  int flags = (how.write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  if (how.write && how.append) flags |= O_APPEND;
  const mode_t mode = static_cast<mode_t>(how.mode & 07777);
  bool existed = false;
  int fd = -1;
  if (how.create) {
    // Made new first, so that a file found can be told apart; a name that
    // appears or goes in between is tried again, a few times.
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
      fd = plat_retry_eintr([&] { return plat_calls().openat(folder.fd, entry.c_str(), flags | O_CREAT | O_EXCL, mode); });
      // Ends the loop on a new file, on any error but EEXIST, and on EEXIST itself when only a new
      // file will do; that last case becomes ERROR_FILE_EXISTS below.
      if (fd >= 0 || errno != EEXIST || how.exclusive) break;
      // No O_CREAT and no O_TRUNC: this attempt can only find a file, and leaves its contents
      // alone.
      fd = plat_retry_eintr([&] { return plat_calls().openat(folder.fd, entry.c_str(), flags, 0); });
      existed = fd >= 0;
      // ENOENT means the entry went away after the first attempt, so another round is worth
      // making. A symbolic link fails here with ELOOP, because of O_NOFOLLOW, and ends the loop.
      if (fd < 0 && errno != ENOENT) break;
    }
  } else {
    fd = plat_retry_eintr([&] { return plat_calls().openat(folder.fd, entry.c_str(), flags, 0); });
  }
  if (fd < 0) {
    if (errno == EEXIST) return plat_fail(ERROR_FILE_EXISTS);
    // A FIFO without a reader, or a socket, opened for writing.
    if (errno == ENXIO) return plat_fail(ERROR_ACCESS_DENIED);
    return plat_fail_errno();
  }
  struct stat st;
  if (plat_calls().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)plat_calls().close(fd);
    return plat_fail(ERROR_ACCESS_DENIED);
  }
  // Reads and writes of a regular file never wait anyway; the handle works
  // as any other.
  const int now = plat_calls().fcntl(fd, F_GETFL, 0);
  // The flags are read first and only O_NONBLOCK is taken out, so O_APPEND stays in force.
  if (now < 0 || plat_calls().fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
    // The last error is set before close can change errno.
    const bool failed = plat_fail_errno();
    (void)plat_calls().close(fd);
    return failed;
  }
  out.fd = fd;
  out.kind = PlatKind::kFile;
  plat_set_last_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return true;
}

bool plat_folder_file_delete(const PlatFolder& folder, std::string_view name) {
  if (!folder.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  if (!plat_path_is_component(name)) return plat_fail(ERROR_INVALID_NAME);
  const std::string entry(name);
  struct statx sx;
  // AT_SYMLINK_NOFOLLOW gives the type of the entry itself, so a link to a regular file is seen as
  // a link and refused below.
  if (plat_calls().statx(folder.fd, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return plat_fail_errno();
  if (!S_ISREG(sx.stx_mode)) return plat_fail(ERROR_ACCESS_DENIED);
  if (plat_calls().unlinkat(folder.fd, entry.c_str(), 0) != 0) return plat_fail_errno();
  return true;
}

namespace {

bool link_at(int from_dir, const char* from, int to_dir, const char* to) {
  // With flags 0 linkat does not follow a symbolic link at from; the link itself gets the second
  // name.
  if (plat_calls().linkat(from_dir, from, to_dir, to, 0) == 0) return true;
  return errno == EEXIST ? plat_fail(ERROR_ALREADY_EXISTS) : plat_fail_errno();
}

bool link_native(const std::string& from, const std::string& to) {
  return link_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

// Renames from (relative to from_dir) to to (relative to to_dir), never
// replacing an entry at to: ERROR_ALREADY_EXISTS.
bool rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  // The kernel checks and renames in one step, so an entry that appears at the last moment is not
  // overwritten.
  if (plat_calls().renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return plat_fail(ERROR_ALREADY_EXISTS);
  // EINVAL and ENOSYS are taken to mean that the flag or the call is not supported; any other
  // error is a real failure and must not lead to the fallback.
  if (errno != EINVAL && errno != ENOSYS) return plat_fail_errno();
  // A file system without RENAME_NOREPLACE: link then unlink never replaces.
  if (!link_at(from_dir, from, to_dir, to)) return false;
  // Until this succeeds the file has both names. If the old one cannot be removed, the new one is
  // taken away again, so a failed rename leaves the names as they were.
  if (plat_calls().unlinkat(from_dir, from, 0) != 0) {
    const int e = errno;
    plat_calls().unlinkat(to_dir, to, 0);
    errno = e;
    return plat_fail_errno();
  }
  return true;
}

}  // namespace

bool plat_file_link(std::string_view from, std::string_view to) {
  std::string nfrom, nto;
  if (!plat_native_path(from, nfrom) || !plat_native_path(to, nto)) return false;
  return link_native(nfrom, nto);
}

bool plat_file_rename(std::string_view from, std::string_view to) {
  std::string nfrom, nto;
  if (!plat_native_path(from, nfrom) || !plat_native_path(to, nto)) return false;
  return rename_no_replace(AT_FDCWD, nfrom.c_str(), AT_FDCWD, nto.c_str());
}

bool plat_folder_file_rename(const PlatFolder& folder, std::string_view from, std::string_view to, bool replace) {
  if (!folder.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  if (!plat_path_is_component(from) || !plat_path_is_component(to)) return plat_fail(ERROR_INVALID_NAME);
  const std::string a(from);
  const std::string b(to);
  if (!replace) return rename_no_replace(folder.fd, a.c_str(), folder.fd, b.c_str());
  if (plat_calls().renameat2(folder.fd, a.c_str(), folder.fd, b.c_str(), 0) != 0) return plat_fail_errno();
  return true;
}

bool plat_folder_flush(const PlatFolder& folder) {
  if (!folder.valid()) return plat_fail(ERROR_INVALID_HANDLE);
  return plat_fsync_fd(folder.fd) == 0 ? true : plat_fail_errno();
}

namespace {

// The folder part of a native path ("." for a bare name).
std::string folder_of(const std::string& native) {
  // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : native.substr(0, slash);
}

// fsync(2) of the folder holding the native path: 0 or -1 with errno set.
int flush_folder_native(const std::string& native) {
  const int fd = plat_open_fd(folder_of(native).c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return -1;
  const int r = plat_fsync_fd(fd);
  // close may change errno, and callers read it to learn why the flush failed.
  const int e = errno;
  plat_calls().close(fd);
  errno = e;
  return r;
}

}  // namespace

bool plat_file_may_hold(const PlatHandle& h, const PlatHandle& model) {
  struct stat want, got;
  if (plat_calls().fstat(model.fd, &want) != 0 || plat_calls().fstat(h.fd, &got) != 0) return plat_fail_errno();
  if (!S_ISREG(got.st_mode)) return plat_fail(ERROR_ACCESS_DENIED);
  const uid_t self = plat_calls().geteuid();
  // The caller's own file can be adjusted, so it is brought into line with model; the rest of the
  // method only judges a file of another account, and changes nothing.
  if (got.st_uid == self) return plat_file_take_access(h, model);
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  const bool owner_may_read = got.st_uid == 0 || got.st_uid == want.st_uid ||
                              (got.st_gid == want.st_gid && (want.st_mode & kGroupReadWrite) == kGroupReadWrite);
  // The access it gives to others, and to its group, is model's at most (a
  // group that is not model's gets none).
  const mode_t others = got.st_mode & S_IRWXO & ~want.st_mode;
  // What remains are the group bits that model does not grant. With the same group, 0660 against a
  // model of 0640 leaves 020 and is refused; with a different group any group bit at all remains.
  const mode_t group = got.st_mode & S_IRWXG & ~(got.st_gid == want.st_gid ? want.st_mode : mode_t{0});
  if (!owner_may_read || others != 0 || group != 0) return plat_fail(ERROR_ACCESS_DENIED);
  return true;
}

bool plat_file_take_access(const PlatHandle& h, const PlatHandle& model) {
  struct stat want, got;
  if (plat_calls().fstat(model.fd, &want) != 0 || plat_calls().fstat(h.fd, &got) != 0) return plat_fail_errno();
  mode_t mode = want.st_mode & 0777;
  // Root makes it model's owner's too, so that a file root made beside
  // another account's file stays usable by that account.
  const uid_t owner = plat_calls().geteuid() == 0 ? want.st_uid : static_cast<uid_t>(-1);
  // An owner of -1 tells fchown to leave the owner alone. The group is changed before the mode is
  // set, so model's group bits are not given to the file's old group. If fchown fails, a model
  // mode of 0664 is cut to 0604.
  if ((got.st_gid != want.st_gid || owner != static_cast<uid_t>(-1)) &&
      plat_calls().fchown(h.fd, owner, want.st_gid) != 0)
    mode &= ~static_cast<mode_t>(0070);
  if (plat_calls().fchmod(h.fd, mode) != 0) return plat_fail_errno();
  return true;
}

bool plat_file_fits_model(const PlatHandle& h, const PlatHandle& model) {
  struct stat want, got;
  if (plat_calls().fstat(model.fd, &want) != 0 || plat_calls().fstat(h.fd, &got) != 0) return plat_fail_errno();
  // A second name would let the bytes written here be reached from some other place.
  if (!S_ISREG(got.st_mode) || got.st_nlink > 1) return plat_fail(ERROR_ACCESS_DENIED);
  const bool same_group = got.st_gid == want.st_gid;
  const bool maker_may = got.st_uid == 0 || got.st_uid == want.st_uid ||
                         (same_group && (want.st_mode & S_IWGRP) != 0) || (want.st_mode & S_IWOTH) != 0;
  // Mirrors what plat_file_take_access sets: for a model of 0664 the file must have 0664 when it
  // carries model's group, and 0604 when it does not. The two methods have to change together.
  const mode_t mode = want.st_mode & (same_group ? 0777 : 0707);
  // Compared over 07777 while mode holds at most 0777, so a set-id or sticky bit on the file is
  // enough to refuse it.
  if (!maker_may || (got.st_mode & 07777) != mode) return plat_fail(ERROR_ACCESS_DENIED);
  return true;
}

bool plat_file_replace(std::string_view from, std::string_view to) {
  std::string nfrom, nto;
  if (!plat_native_path(from, nfrom) || !plat_native_path(to, nto)) return false;
  int fd = plat_open_fd(nfrom.c_str(), O_RDONLY, 0);
  if (fd < 0) return plat_fail_errno();
  struct stat st;
  // The bytes go to the disk before the rename, otherwise a power loss could leave the new name on
  // a file whose contents never arrived.
  bool ok = plat_fsync_fd(fd) == 0;
  // When to cannot be examined, typically because it does not exist yet, from keeps its own
  // permission bits and the replacement goes on.
  if (ok && plat_calls().stat(nto.c_str(), &st) == 0) ok = plat_calls().fchmod(fd, st.st_mode & 07777) == 0;
  int e = errno;
  plat_calls().close(fd);
  errno = e;
  // If an earlier step failed the rename is not tried, and the errno put back above is the one
  // reported.
  if (!ok || plat_calls().rename(nfrom.c_str(), nto.c_str()) != 0) return plat_fail_errno();
  if (flush_folder_native(nto) != 0) return plat_fail_errno();
  // The folders are compared as text. Two spellings of one folder only cost a second flush.
  if (folder_of(nfrom) != folder_of(nto) && flush_folder_native(nfrom) != 0) return plat_fail_errno();
  return true;
}

bool plat_file_flush(const PlatHandle& h) {
  if (!h.valid() || h.fd < 0 || h.kind != PlatKind::kFile) return plat_fail(ERROR_INVALID_HANDLE);
  const int r = plat_retry_eintr([&] { return plat_calls().fdatasync(h.fd); });
  return r == 0 ? true : plat_fail_errno();
}

bool plat_file_write_out(const PlatHandle& h, uint64_t offset, uint64_t length) {
  if (!h.valid() || h.fd < 0 || h.kind != PlatKind::kFile) return plat_fail(ERROR_INVALID_HANDLE);
  const int r = plat_retry_eintr([&] {
    return plat_calls().sync_file_range(h.fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                                        SYNC_FILE_RANGE_WRITE);
  });
  return r == 0 ? true : plat_fail_errno();
}

bool plat_file_flush_path(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  // Read access is enough here, as fdatasync does not need a descriptor open for writing.
  const int fd = plat_open_fd(native.c_str(), O_RDONLY, 0);
  if (fd < 0) return plat_fail_errno();
  const int r = plat_retry_eintr([&] { return plat_calls().fdatasync(fd); });
  const int e = errno;
  plat_calls().close(fd);
  errno = e;
  return r == 0 ? true : plat_fail_errno();
}

bool plat_file_flush_folder(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return false;
  return flush_folder_native(native) == 0 ? true : plat_fail_errno();
}

int plat_file_is_directory(std::string_view path) {
  std::string native;
  if (!plat_native_path(path, native)) return -1;
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder. The -1 also covers
  // failures other than a missing name, such as a folder on the way that may not be searched; the
  // last error tells them apart.
  if (plat_calls().stat(native.c_str(), &st) != 0) {
    plat_set_last_error_from_errno();
    return -1;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

bool plat_file_current_dir_native(std::string& out) {
  out.clear();
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return plat_fail_errno();
  out = buf;
  return true;
}

bool plat_file_current_dir(std::string& out) {
  if (!plat_file_current_dir_native(out)) return false;
  out = plat_path_from_native(out);
  return true;
}

std::string plat_file_current_dir_in_root() {
  std::string native, here;
  if (plat_file_current_dir_native(native) && plat_path_from_native_in_root(native, here)) return here;
  return "/";
}

bool plat_file_temp_name(std::string_view dir, std::string_view prefix, uint32_t unique, std::string& name) {
  name.clear();
  std::string base(dir);
  // The added separator follows the style of dir: a backslash only when dir has backslashes and no
  // slash, as in "C:\tmp". "a/b" and a plain "tmp" get a slash, and an empty dir gets none.
  if (!base.empty() && base.back() != '/' && base.back() != '\\')
    base += base.find('\\') != std::string::npos && base.find('/') == std::string::npos ? '\\' : '/';
  base.append(prefix.substr(0, 3));
  // The number is cut to 16 bits and printed without leading zeros: dir "/tmp", prefix "work" and
  // 0x1002A give "/tmp/wor2A.TMP".
  auto make = [&](uint32_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X.TMP", n & 0xFFFF);
    return base + hex;
  };
  if (unique != 0) {
    name = make(unique);
    return true;
  }
  // As Windows does: start from the clock and count up until a name is free.
  uint32_t start = static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() / 1000);
  for (uint32_t i = 0; i < 0x10000; ++i) {
    // Wraps within 16 bits, so each number is tried once: from 0xFFFE the order is FFFE, FFFF, 0,
    // 1 and so on, with 0 passed over.
    uint32_t n = ((start + i) & 0xFFFF);
    if (n == 0) continue;
    std::string candidate = make(n);
    std::string native;
    if (!plat_native_path(candidate, native)) return false;
    // Creating with O_EXCL is itself the test for a free name, so two processes counting through
    // the same numbers cannot both get one file.
    int fd = plat_open_fd(native.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      plat_calls().close(fd);
      name = candidate;
      return true;
    }
    // Only a taken name is worth another number; a missing folder or a lack of permission would
    // fail the same way each time.
    if (errno != EEXIST) return plat_fail_errno();
  }
  return plat_fail(ERROR_FILE_EXISTS);
}

}  // namespace vorn::plat
