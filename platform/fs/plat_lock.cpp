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
//   file, <root>/run/vorn/locks/<device>.<inode>.<owner>.<group>.<mode> (of
//   the locked file; hexadecimal, the mode octal), which every
//   process opens for writing whatever handle it locks through, and the locks
//   are taken on it at the same offsets; read-only and writing handles of all
//   processes thus see each other's locks. A lock file may be held only by
//   the accounts that may open the locked file: it gets that file's group
//   and read and write access for each class of accounts (owner, group,
//   others) that has any access to the file, and nothing for the rest
//   (lock_file_access). It lies in a folder anyone may add to (sticky, like
//   /tmp): what is found at a lock file's name is used only when any of the
//   file's lockers could have made it so (lock_file_fits): never a link, a
//   FIFO, a file with a second name, or a file an account that may not open
//   the locked file made or opened to others; such a name refuses the file's
//   locks (ERROR_ACCESS_DENIED) rather than split them over two lock files.
//   The rule depends on the two files alone, so every locker of a file
//   judges its lock file alike. A lock file holds the words that its callers share
//   (plat_lock_file_word) and nothing else; they take any value of them as a
//   start, so one left behind is harmless, also when its inode number is used
//   again (no file can take the number while a holder keeps the old file
//   open); lock files are never removed nor shortened while the system runs,
//   since removing one while another process opens it would split the file's
//   locks over two lock files (and shortening one would take the word from
//   under its mappings). The run folder is emptied when the system starts.
//
// A handle that locks often holds a reference to its file's entry
// (plat_lock_file_acquire): the entry, and the lock-file descriptor once the
// first kernel lock opened it, stay while a reference is held, so a lock or an
// unlock through it is one fcntl() and nothing else. The lock folder is
// checked and made once per process and root.
//
// Waiting: a conflict with another handle of this process waits on the
// table's condition variable, which every removal of a region signals. A
// conflict with another process blocks in the kernel (F_OFD_SETLKW) when the
// wait has no limit; a wait with a limit cannot be cut short in the kernel
// without a signal, so it tries F_OFD_SETLK again after a pause that starts
// at 1 ms and doubles up to 50 ms, never past the limit.
//
// Invariants, all under the table's mutex:
// - The regions of one file never overlap (zero-length regions excepted).
// - A file entry is kept while it has a reference (refs > 0), a waiter
//   (users > 0) or a region; its shared descriptor stays open while it has a
//   reference, a waiter or a region with a length, and the shared word's
//   mapping as long as the descriptor. drop_if_idle closes and erases what is
//   left over.
// - A region marked pending is being locked by a waiting call that released
//   the mutex around F_OFD_SETLKW; it conflicts like a held region but cannot
//   be unlocked or released.
// The shared descriptors are O_CLOEXEC, so a child started with exec never
// holds them.

#include "platform/fs/plat_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_sys.h"

namespace vorn::plat {
namespace {

struct Region {
  uint64_t start;
  uint64_t end;  // exclusive; == start for a zero-length region
  PlatLockOwner owner;
  bool pending;
};

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode

// Who may open a locked file: its owner, group and permission bits.
struct FileAccess {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

}  // namespace

struct PlatLockFile {
  FileKey key;
  FileAccess access;  // of the locked file, as last seen
  int fd = -1;    // the shared description, or -1 before the first kernel lock
  // The shared word mapped from the lock file while fd is open, or null;
  // read without the table's mutex by holders of a reference.
  std::atomic<uint64_t*> word{nullptr};
  int refs = 0;   // references handed out by plat_lock_file_acquire
  int users = 0;  // calls waiting on this entry with the mutex released
  std::vector<Region> regions;
};

namespace {

struct LockTable {
  std::mutex mutex;
  std::condition_variable changed;  // a region was removed
  std::map<FileKey, PlatLockFile> files;
  std::string folder_root;  // the root whose lock folder was checked, or empty
  std::string folder;       // that folder
};

// Never destroyed: locks may be released from other static destructors.
LockTable& table() {
  static LockTable* t = new LockTable;
  return *t;
}

std::atomic<PlatLockOwner> g_next_owner{1};

// The pauses of a timed wait for a region another process holds.
constexpr uint64_t kFirstPauseMs = 1;
constexpr uint64_t kLastPauseMs = 50;

bool file_key(int fd, FileKey& key, FileAccess* access = nullptr) {
  struct stat st;
  if (plat_calls().fstat(fd, &st) != 0) return plat_fail_errno();
  key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (access != nullptr) *access = FileAccess{st.st_uid, st.st_gid, st.st_mode};
  return true;
}

constexpr mode_t kClassReadWrite[3] = {S_IRUSR | S_IWUSR, S_IRGRP | S_IWGRP, S_IROTH | S_IWOTH};

// The permission bits of the lock file of a file with access f whose lock
// file carries group gid: read and write for its owner (an account that
// may open the file), for the file's group when that group may read or
// write the file (and only when the lock file carries it), and for others
// when others may.
mode_t lock_file_access(const FileAccess& f, gid_t gid) {
  mode_t mode = kClassReadWrite[0];
  if ((f.mode & S_IRWXG) != 0 && gid == f.gid) mode |= kClassReadWrite[1];
  if ((f.mode & S_IRWXO) != 0) mode |= kClassReadWrite[2];
  return mode;
}

// Whether the lock file lk may serve the file of access f: a regular file
// with one name, made by an account that may open the file (root, its
// owner, a member of its group when the group may open it (only a member
// can give a file the group), anyone when others may), with exactly the
// access lock_file_access gives, so that no one else may open it and every
// locker may. A group of the lock file's own is taken only where others
// may open the file anyway, or its group may not.
bool lock_file_fits(const struct stat& lk, const FileAccess& f) {
  if (!S_ISREG(lk.st_mode) || lk.st_nlink > 1) return false;
  const bool group_may = (f.mode & S_IRWXG) != 0;
  const bool others_may = (f.mode & S_IRWXO) != 0;
  const bool maker_may =
      lk.st_uid == 0 || lk.st_uid == f.uid || (group_may && lk.st_gid == f.gid) || others_may;
  if (!maker_may) return false;
  if (lk.st_gid != f.gid && group_may && !others_may) return false;
  return (lk.st_mode & 07777) == lock_file_access(f, lk.st_gid);
}

// Gives a lock file this process has just made (private) the access of the
// file it serves: root gives it the file's owner too; the file's group when
// the maker may give it. False with the last error set when the mode cannot
// be set.
bool lock_file_apply(int fd, const FileAccess& f) {
  const PlatCalls& sys = plat_calls();
  if (sys.geteuid() == 0)
    (void)sys.fchown(fd, f.uid, f.gid);
  else
    (void)sys.fchown(fd, static_cast<uid_t>(-1), f.gid);
  struct stat st;
  if (sys.fstat(fd, &st) != 0) return plat_fail_errno();
  if (sys.fchmod(fd, lock_file_access(f, st.st_gid)) != 0) return plat_fail_errno();
  return true;
}

uint64_t clamp_end(uint64_t offset, uint64_t length) {
  return length > kPlatLockMaxEnd - offset ? kPlatLockMaxEnd : offset + length;
}

bool overlaps(const Region& r, uint64_t start, uint64_t end) {
  return r.start < r.end && start < end && r.start < end && start < r.end;
}

// The kernel's description of the region [start, end) for a lock of type.
struct flock region_flock(short type, uint64_t start, uint64_t end) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // A region reaching the largest offset is "to the end of any file" (length
  // 0): its length alone would not fit in off_t when it starts at 0.
  fl.l_len = end == kPlatLockMaxEnd ? 0 : static_cast<off_t>(end - start);
  fl.l_pid = 0;  // required for OFD locks
  return fl;
}

// One kernel lock operation on the shared description. type is F_WRLCK or
// F_UNLCK; with wait the call blocks (EINTR is retried).
int kernel_lock(int fd, short type, uint64_t start, uint64_t end, bool wait) {
  struct flock fl = region_flock(type, start, end);
  return plat_retry_eintr([&] { return plat_calls().fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
}

void set_lock_error(int err) {
  plat_set_last_error(err == EAGAIN || err == EACCES || err == EDEADLK ? ERROR_LOCK_VIOLATION
                                                                       : plat_error_from_errno(err));
}

// The folder of the lock files under root, made when missing: writable by every account
// with the sticky bit, owned by root or by us. Empty with the last error set
// on failure.
std::string lock_folder(const std::string& root) {
  const PlatCalls& sys = plat_calls();
  const std::string run = root + "/run";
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

// Opens the lock file of the entry as the file's shared description, when it
// is not open yet. The folder is checked (and made) on the first open under a
// root, and again when the lock file cannot be found in it.
bool open_shared(LockTable& t, PlatLockFile& f) {
  if (f.fd >= 0) return true;
  const std::string root = plat_root();
  // The locked file's access is part of the name: every locker of the file
  // as it is now finds the same lock file, and one made for an earlier
  // owner, group or mode of the file (changed since) is left alone.
  char name[96];
  std::snprintf(name, sizeof name, "/%llx.%llx.%lx.%lx.%o", static_cast<unsigned long long>(f.key.first),
                static_cast<unsigned long long>(f.key.second), static_cast<unsigned long>(f.access.uid),
                static_cast<unsigned long>(f.access.gid), static_cast<unsigned>(f.access.mode & 07777));
  for (bool checked = false;; checked = true) {
    std::string dir;
    if (t.folder_root != root || checked) {
      t.folder_root.clear();
      dir = lock_folder(root);
      if (dir.empty()) return false;
      t.folder_root = root;
      t.folder = dir;
    } else {
      dir = t.folder;
    }
    const std::string path = dir + name;
    struct stat st;
    int shared = plat_open_regular_fd(path.c_str(), O_RDWR, 0, st);
    if (shared < 0 && errno == ENOENT) {
      // Made with its access before it has its name: a locker killed while
      // it makes the file leaves none at the name with other access, which
      // every later locker would refuse.
      shared = plat_make_regular_fd_with(dir.c_str(), path.c_str(), [&](int fd) { return lock_file_apply(fd, f.access); });
      if (shared >= 0 && plat_calls().fstat(shared, &st) != 0) {
        const uint32_t error = plat_last_error();
        plat_calls().close(shared);
        return plat_fail(error != 0 ? error : ERROR_ACCESS_DENIED);
      }
      if (shared < 0 && errno == EEXIST) shared = plat_open_regular_fd(path.c_str(), O_RDWR, 0, st);
    }
    if (shared >= 0) {
      // What another account put at the name before the file's first lock
      // (the folder is everyone's), or a lock file that is open to accounts
      // that may not open the file, is not taken: it would let that account
      // hold, or write the words of, every lock this process takes.
      if (!lock_file_fits(st, f.access)) {
        plat_calls().close(shared);
        return plat_fail(ERROR_ACCESS_DENIED);
      }
      f.fd = shared;
      return true;
    }
    // A link or a FIFO at the name, or a lock file this account may not
    // open (one of a file it may not open): refused.
    if (errno == ELOOP || errno == EACCES) return plat_fail(ERROR_ACCESS_DENIED);
    // The folder went away (the run folder is emptied when the system
    // starts): check it once more.
    if (errno != ENOENT || checked) return plat_fail_errno();
  }
}

// The bytes of the shared words at the start of a lock file.
constexpr size_t kWordBytes = kPlatLockFileWords * sizeof(uint64_t);

// Maps the shared word of the entry's open lock file, growing the file to
// hold it. The lock file is the lock layer's own bookkeeping, not a file of
// its callers: its size and mapping go to the system directly
// (plat_calls_real), so that failures a test injects into the calls of the
// files it watches never land on it.
bool map_word(PlatLockFile& f) {
  if (f.word.load(std::memory_order_relaxed) != nullptr) return true;
  const PlatCalls& sys = plat_calls_real();
  struct stat st;
  if (sys.fstat(f.fd, &st) != 0) return plat_fail_errno();
  // Never shortened: another process may have the word mapped.
  if (st.st_size < static_cast<off_t>(kWordBytes) && sys.ftruncate(f.fd, kWordBytes) != 0) return plat_fail_errno();
  void* p = sys.mmap(nullptr, kWordBytes, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (p == MAP_FAILED) return plat_fail_errno();
  f.word.store(static_cast<uint64_t*>(p), std::memory_order_release);
  return true;
}

using FileIter = std::map<FileKey, PlatLockFile>::iterator;

void drop_if_idle(LockTable& t, FileIter it) {
  PlatLockFile& f = it->second;
  if (f.users > 0 || f.refs > 0) return;
  bool kernel_regions = false;
  for (const Region& r : f.regions) kernel_regions |= r.start < r.end;
  if (kernel_regions) return;
  if (uint64_t* w = f.word.exchange(nullptr)) plat_calls_real().munmap(w, kWordBytes);
  if (f.fd >= 0) {
    plat_calls().close(f.fd);
    f.fd = -1;
  }
  if (f.regions.empty()) t.files.erase(it);
}

void erase_region(PlatLockFile& f, size_t i) { f.regions.erase(f.regions.begin() + static_cast<ptrdiff_t>(i)); }

bool kernel_conflict(int err) { return err == EAGAIN || err == EACCES; }

// Finds or makes the entry of key, with the locked file's access as seen now.
FileIter entry_of(LockTable& t, const FileKey& key, const FileAccess& access) {
  FileIter it = t.files.try_emplace(key).first;
  it->second.key = key;
  it->second.access = access;
  return it;
}

// Locks [offset, end) of the entry for owner, waiting up to wait_ms (see
// plat_lock_region); lk holds the table's mutex and holds it again on return.
// The caller drops the entry when it is left idle.
bool lock_entry(LockTable& t, std::unique_lock<std::mutex>& lk, FileIter it, PlatLockOwner owner, uint64_t offset,
                uint64_t end, uint32_t wait_ms) {
  using Clock = std::chrono::steady_clock;
  PlatLockFile& f = it->second;  // map nodes stay put while the entry lives
  const bool forever = wait_ms == kPlatLockWaitForever;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : wait_ms);
  uint64_t pause_ms = kFirstPauseMs;

  for (;;) {
    bool conflict = false;
    for (const Region& r : f.regions) conflict |= overlaps(r, offset, end);
    if (conflict) {
      if (wait_ms == 0 || (!forever && Clock::now() >= deadline)) return plat_fail(ERROR_LOCK_VIOLATION);
      ++f.users;
      if (forever)
        t.changed.wait(lk);
      else
        t.changed.wait_until(lk, deadline);
      --f.users;
      continue;
    }

    if (offset == end) {  // zero length: recorded, never in the kernel
      f.regions.push_back({offset, end, owner, false});
      return true;
    }
    if (!open_shared(t, f)) return false;

    if (forever) {
      f.regions.push_back({offset, end, owner, true});
      ++f.users;
      const int shared = f.fd;
      lk.unlock();
      const int rc = kernel_lock(shared, F_WRLCK, offset, end, true);
      const int err = errno;
      lk.lock();
      --f.users;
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
      if (rc == 0) return true;
      set_lock_error(err);
      return false;
    }

    if (kernel_lock(f.fd, F_WRLCK, offset, end, false) == 0) {
      f.regions.push_back({offset, end, owner, false});
      return true;
    }
    const int err = errno;
    const Clock::time_point now = Clock::now();
    if (wait_ms == 0 || !kernel_conflict(err) || now >= deadline) {
      set_lock_error(err);
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const uint64_t pause = std::min<uint64_t>(pause_ms, static_cast<uint64_t>(left));
    ++f.users;
    lk.unlock();
    plat_sleep_ms(pause);
    lk.lock();
    --f.users;
    pause_ms = std::min(pause_ms * 2, kLastPauseMs);
  }
}

// Unlocks owner's region [offset, end) of the entry; the caller holds the
// table's mutex and drops the entry when it is left idle.
bool unlock_entry(LockTable& t, PlatLockFile& f, PlatLockOwner owner, uint64_t offset, uint64_t end) {
  for (size_t i = 0; i < f.regions.size(); ++i) {
    const Region& r = f.regions[i];
    if (r.pending || r.owner != owner || r.start != offset || r.end != end) continue;
    if (r.start < r.end && kernel_lock(f.fd, F_UNLCK, r.start, r.end, false) != 0) return plat_fail_errno();
    erase_region(f, i);
    t.changed.notify_all();
    return true;
  }
  return plat_fail(ERROR_NOT_LOCKED);
}

}  // namespace

int plat_ofd_lock_within(int fd, bool exclusive, uint64_t start, uint64_t length, uint32_t limit_ms) {
  const PlatCalls& sys = plat_calls();
  struct flock fl = {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  struct timespec t0 = {};
  sys.clock_gettime(CLOCK_MONOTONIC, &t0);
  uint64_t pause_ms = kFirstPauseMs;
  for (;;) {
    if (plat_retry_eintr([&] { return sys.fcntl_lock(fd, F_OFD_SETLK, &fl); }) == 0) return 0;
    if (!kernel_conflict(errno)) return -1;
    struct timespec now = {};
    sys.clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waited_ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (waited_ms >= static_cast<int64_t>(limit_ms)) {
      errno = ETIMEDOUT;
      return -1;
    }
    const uint64_t pause = std::min<uint64_t>(pause_ms, limit_ms - static_cast<uint64_t>(waited_ms));
    struct timespec step = {static_cast<time_t>(pause / 1000), static_cast<long>(pause % 1000) * 1000000};
    while (sys.nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
    pause_ms = std::min(pause_ms * 2, kLastPauseMs);
  }
}

PlatLockOwner plat_lock_owner_new() { return g_next_owner.fetch_add(1, std::memory_order_relaxed); }

bool plat_lock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length, PlatLockWait wait) {
  if (owner == 0 || offset >= kPlatLockMaxEnd) return plat_fail(ERROR_INVALID_PARAMETER);
  FileKey key;
  FileAccess access;
  if (!file_key(fd, key, &access)) return false;
  LockTable& t = table();
  std::unique_lock<std::mutex> lk(t.mutex);
  FileIter it = entry_of(t, key, access);
  const bool ok = lock_entry(t, lk, it, owner, offset, clamp_end(offset, length),
                             wait == PlatLockWait::kWait ? kPlatLockWaitForever : 0);
  if (!ok) drop_if_idle(t, it);
  return ok;
}

PlatLockFile* plat_lock_file_acquire(int fd) {
  FileKey key;
  FileAccess access;
  if (!file_key(fd, key, &access)) return nullptr;
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  PlatLockFile& f = entry_of(t, key, access)->second;
  ++f.refs;
  return &f;
}

void plat_lock_file_release(PlatLockFile* file) {
  if (file == nullptr) return;
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  FileIter it = t.files.find(file->key);
  if (it == t.files.end() || &it->second != file || file->refs <= 0) return;
  --file->refs;
  drop_if_idle(t, it);
}

bool plat_lock_region(PlatLockFile* file, PlatLockOwner owner, uint64_t offset, uint64_t length, uint32_t wait_ms) {
  if (file == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  if (owner == 0 || offset >= kPlatLockMaxEnd) return plat_fail(ERROR_INVALID_PARAMETER);
  LockTable& t = table();
  std::unique_lock<std::mutex> lk(t.mutex);
  // A reference keeps its entry: this finds file itself.
  FileIter it = t.files.find(file->key);
  const bool ok = lock_entry(t, lk, it, owner, offset, clamp_end(offset, length), wait_ms);
  if (!ok) drop_if_idle(t, it);
  return ok;
}

bool plat_lock_region_held(PlatLockFile* file, uint64_t offset, uint64_t length, bool* held, bool elsewhere_only) {
  if (file == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  if (offset >= kPlatLockMaxEnd) return plat_fail(ERROR_INVALID_PARAMETER);
  const uint64_t end = clamp_end(offset, length);
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  PlatLockFile& f = t.files.find(file->key)->second;  // a reference keeps its entry
  *held = false;
  if (!elsewhere_only)
    for (const Region& r : f.regions) *held |= overlaps(r, offset, end);
  if (*held || offset == end) return true;
  if (!open_shared(t, f)) return false;
  // The shared description's own locks are this process's, all in the
  // table: the kernel reports only those of other descriptions.
  struct flock fl = region_flock(F_WRLCK, offset, end);
  if (plat_retry_eintr([&] { return plat_calls().fcntl_lock(f.fd, F_OFD_GETLK, &fl); }) != 0) return plat_fail_errno();
  *held = fl.l_type != F_UNLCK;
  return true;
}

uint64_t* plat_lock_file_word(PlatLockFile* file) {
  if (file == nullptr) {
    plat_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A reference keeps the entry, its descriptor and the word's mapping.
  if (uint64_t* w = file->word.load(std::memory_order_acquire)) return w;
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  if (!open_shared(t, *file) || !map_word(*file)) return nullptr;
  return file->word.load(std::memory_order_relaxed);
}

bool plat_unlock_region(int fd, PlatLockOwner owner, uint64_t offset, uint64_t length) {
  FileKey key;
  if (!file_key(fd, key)) return false;
  if (offset >= kPlatLockMaxEnd) return plat_fail(ERROR_NOT_LOCKED);
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  FileIter it = t.files.find(key);
  if (it == t.files.end()) return plat_fail(ERROR_NOT_LOCKED);
  const bool ok = unlock_entry(t, it->second, owner, offset, clamp_end(offset, length));
  drop_if_idle(t, it);
  return ok;
}

bool plat_unlock_region(PlatLockFile* file, PlatLockOwner owner, uint64_t offset, uint64_t length) {
  if (file == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  if (offset >= kPlatLockMaxEnd) return plat_fail(ERROR_NOT_LOCKED);
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  FileIter it = t.files.find(file->key);
  const bool ok = unlock_entry(t, it->second, owner, offset, clamp_end(offset, length));
  drop_if_idle(t, it);
  return ok;
}

void plat_lock_release_owner(PlatLockOwner owner) {
  if (owner == 0) return;
  LockTable& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  bool removed = false;
  for (auto it = t.files.begin(); it != t.files.end();) {
    PlatLockFile& f = it->second;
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
