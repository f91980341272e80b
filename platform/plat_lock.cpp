// Byte-range locks in the shape of Windows handle locks.
//
// Linux differs in three ways, and this is what we do about each:
// - Classic fcntl() locks belong to the process and any close() of any
//   descriptor of the file drops them all. Open-file-description locks
//   (F_OFD_SETLK) belong to one open file description instead, so we keep ONE
//   shared description per file (per device and inode) and take every lock of
//   this process on it. The callers' own descriptors can be closed at will;
//   the shared one is closed when its file holds no more regions.
// - Locks of one description never conflict with each other, and the kernel
//   merges and splits them. Handles of one process must still conflict, so the
//   process keeps a region table per file; it decides conflicts inside the
//   process before the kernel is asked, and since its regions never overlap,
//   the kernel's merging of adjacent regions cannot change what an exact
//   unlock releases.
// - fcntl() write locks need a description open for writing, where Windows
//   locks through a read-only handle too, also when the account may not write
//   the file. So the shared description is not the file's own: it is a lock
//   file, <root>/run/vorn/locks/<device>.<inode> (hexadecimal), which every
//   process opens for writing whatever handle it locks through, and the locks
//   are taken on it at the same offsets; read-only and writing handles of all
//   processes thus see each other's locks. Lock files are shared state (mode
//   and group of plat_shared_access) in a folder anyone may add to (sticky,
//   like /tmp). They are empty and hold nothing once their holders are gone,
//   so one left behind is harmless, also when its inode number is used again
//   (no file can take the number while a holder keeps the old file open); they
//   are never removed while the system runs, since removing one while another
//   process opens it would split the file's locks over two lock files. The run
//   folder is emptied when the system starts.
//
// Invariants, all under g_mutex:
// - The regions of one file never overlap (zero-length regions excepted).
// - A file entry with a shared descriptor has at least one region with a
//   length, or a waiter (users > 0); otherwise the entry is erased and the
//   descriptor closed (drop_if_idle).
// - A region marked pending is being locked by a waiting call that released
//   the mutex around F_OFD_SETLKW; it conflicts like a held region but cannot
//   be unlocked or released.
// The shared descriptors are O_CLOEXEC, so a child started with exec never
// holds them.

#include "platform/plat_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/plat_access.h"
#include "platform/plat_calls.h"
#include "platform/plat_error.h"
#include "platform/plat_path.h"

namespace vorn::plat {
namespace {

struct Region {
  uint64_t start;
  uint64_t end;  // exclusive; == start for a zero-length region
  PlatLockOwner owner;
  bool pending;
};

struct FileLocks {
  int fd = -1;    // the shared description, or -1 before the first kernel lock
  int users = 0;  // calls waiting on this entry with the mutex released
  std::vector<Region> regions;
};

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode

struct LockTable {
  std::mutex mutex;
  std::condition_variable changed;  // a region was removed
  std::map<FileKey, FileLocks> files;
};

// Never destroyed: locks may be released from other static destructors.
LockTable& table() {
  static LockTable* t = new LockTable;
  return *t;
}

std::atomic<PlatLockOwner> g_next_owner{1};

bool file_key(int fd, FileKey& key) {
  struct stat st;
  if (plat_calls().fstat(fd, &st) != 0) return plat_fail_errno();
  key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

uint64_t clamp_end(uint64_t offset, uint64_t length) {
  return length > kPlatLockMaxEnd - offset ? kPlatLockMaxEnd : offset + length;
}

bool overlaps(const Region& r, uint64_t start, uint64_t end) {
  return r.start < r.end && start < end && r.start < end && start < r.end;
}

// One kernel lock operation on the shared description. type is F_WRLCK or
// F_UNLCK; with wait the call blocks (EINTR is retried).
int kernel_lock(int fd, short type, uint64_t start, uint64_t end, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // A region reaching the largest offset is "to the end of any file" (length
  // 0): its length alone would not fit in off_t when it starts at 0.
  fl.l_len = end == kPlatLockMaxEnd ? 0 : static_cast<off_t>(end - start);
  fl.l_pid = 0;  // required for OFD locks
  return plat_retry_eintr([&] { return plat_calls().fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
}

void set_lock_error(int err) {
  plat_set_last_error(err == EAGAIN || err == EACCES || err == EDEADLK ? ERROR_LOCK_VIOLATION
                                                                       : plat_error_from_errno(err));
}

// The folder of the lock files, made when missing: writable by every account
// with the sticky bit, owned by root or by us. Empty with the last error set
// on failure.
std::string lock_folder() {
  const PlatCalls& sys = plat_calls();
  const std::string run = plat_root() + "/run";
  const std::string dir = run + "/vorn/locks";
  (void)sys.mkdir(run.c_str(), 0755);
  (void)sys.mkdir((run + "/vorn").c_str(), 0755);
  if (sys.mkdir(dir.c_str(), 01777) == 0) (void)sys.chmod(dir.c_str(), 01777);
  struct stat st;
  if (sys.lstat(dir.c_str(), &st) != 0) {
    plat_set_last_error_from_errno();
    return "";
  }
  if (!S_ISDIR(st.st_mode) || ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) ||
      (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    plat_set_last_error(ERROR_ACCESS_DENIED);
    return "";
  }
  return dir;
}

// Opens the lock file of the file key as the file's shared description.
bool open_shared(FileLocks& f, const FileKey& key) {
  if (f.fd >= 0) return true;
  std::string dir = lock_folder();
  if (dir.empty()) return false;
  char name[48];
  std::snprintf(name, sizeof name, "/%llx.%llx", static_cast<unsigned long long>(key.first),
                static_cast<unsigned long long>(key.second));
  const std::string path = dir + name;
  int shared = plat_open_fd(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
  if (shared >= 0)
    (void)plat_shared_apply(shared, false);
  else if (errno == EEXIST)
    shared = plat_open_fd(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY, 0);
  if (shared < 0) return plat_fail_errno();
  f.fd = shared;
  return true;
}

void drop_if_idle(LockTable& t, std::map<FileKey, FileLocks>::iterator it) {
  FileLocks& f = it->second;
  if (f.users > 0) return;
  bool kernel_regions = false;
  for (const Region& r : f.regions) kernel_regions |= r.start < r.end;
  if (kernel_regions) return;
  if (f.fd >= 0) {
    plat_calls().close(f.fd);
    f.fd = -1;
  }
  if (f.regions.empty()) t.files.erase(it);
}

void erase_region(FileLocks& f, size_t i) { f.regions.erase(f.regions.begin() + static_cast<ptrdiff_t>(i)); }

}  // namespace

PlatLockOwner plat_lock_owner_new() { return g_next_owner.fetch_add(1, std::memory_order_relaxed); }

bool plat_lock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length, PlatLockWait wait) {
  if (owner == 0 || offset >= kPlatLockMaxEnd) return plat_fail(ERROR_INVALID_PARAMETER);
  FileKey key;
  if (!file_key(fd, key)) return false;
  const uint64_t end = clamp_end(offset, length);
  const bool waiting = wait == PlatLockWait::kWait;

  LockTable& t = table();
  std::unique_lock<std::mutex> lk(t.mutex);
  auto it = t.files.try_emplace(key).first;
  FileLocks& f = it->second;  // map nodes stay put while the entry lives

  for (;;) {
    bool conflict = false;
    for (const Region& r : f.regions) conflict |= overlaps(r, offset, end);
    if (!conflict) break;
    if (!waiting) {
      drop_if_idle(t, it);
      return plat_fail(ERROR_LOCK_VIOLATION);
    }
    ++f.users;
    t.changed.wait(lk);
    --f.users;
  }

  if (offset == end) {  // zero length: recorded, never in the kernel
    f.regions.push_back({offset, end, owner, false});
    return true;
  }
  if (!open_shared(f, key)) {
    drop_if_idle(t, it);
    return false;
  }
  f.regions.push_back({offset, end, owner, true});
  int rc;
  int err = 0;
  const int shared = f.fd;
  if (waiting) {
    ++f.users;
    lk.unlock();
    rc = kernel_lock(shared, F_WRLCK, offset, end, true);
    err = errno;
    lk.lock();
    --f.users;
  } else {
    rc = kernel_lock(shared, F_WRLCK, offset, end, false);
    err = errno;
  }
  for (size_t i = 0; i < f.regions.size(); ++i) {
    Region& r = f.regions[i];
    if (!r.pending || r.owner != owner || r.start != offset || r.end != end) continue;
    if (rc == 0) {
      r.pending = false;
    } else {
      erase_region(f, i);
      t.changed.notify_all();
    }
    break;
  }
  if (rc != 0) {
    drop_if_idle(t, it);
    set_lock_error(err);
    return false;
  }
  return true;
}

bool plat_unlock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length) {
  FileKey key;
  if (!file_key(fd, key)) return false;
  if (offset >= kPlatLockMaxEnd) return plat_fail(ERROR_NOT_LOCKED);
  const uint64_t end = clamp_end(offset, length);
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto it = t.files.find(key);
  if (it != t.files.end()) {
    FileLocks& f = it->second;
    for (size_t i = 0; i < f.regions.size(); ++i) {
      const Region& r = f.regions[i];
      if (r.pending || r.owner != owner || r.start != offset || r.end != end) continue;
      if (r.start < r.end && kernel_lock(f.fd, F_UNLCK, r.start, r.end, false) != 0) return plat_fail_errno();
      erase_region(f, i);
      t.changed.notify_all();
      drop_if_idle(t, it);
      return true;
    }
  }
  return plat_fail(ERROR_NOT_LOCKED);
}

void plat_lock_release_owner(PlatLockOwner owner) {
  if (owner == 0) return;
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  bool removed = false;
  for (auto it = t.files.begin(); it != t.files.end();) {
    FileLocks& f = it->second;
    for (size_t i = f.regions.size(); i-- > 0;) {
      const Region& r = f.regions[i];
      if (r.pending || r.owner != owner) continue;
      if (r.start < r.end) kernel_lock(f.fd, F_UNLCK, r.start, r.end, false);
      erase_region(f, i);
      removed = true;
    }
    auto next = std::next(it);
    drop_if_idle(t, it);
    it = next;
  }
  if (removed) t.changed.notify_all();
}

}  // namespace vorn::plat
