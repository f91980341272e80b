// Named kernel objects over files in <root>/run/vorn/kobj.
//
// Each named object is one file: a 4 KiB state page (plat_kobj_int.h) and,
// for a section, the section's bytes after it. Every holder opens the file,
// maps the state page shared, and keeps the descriptor open while it holds
// the object. File names: "G.<name>" for the global namespace,
// "L<uid>.<name>" for a user's "Local\" namespace, with bytes other than
// letters, digits, "_" and "-" written as %XX (over-long names are hashed and
// the full name is checked against the state page).
//
// Holders are counted by the kernel: each open file description of a holder
// carries a read lock (F_OFD_SETLK) on byte 0 of the file. The kernel drops
// it when the holder closes the descriptor or dies, however it dies, so no
// table of holder process ids needs collecting and a reused process id can
// never pass for a holder. Byte 1 is the guard: creating, opening and closing
// take a write lock on it, so these steps never interleave for one name.
// Bytes 64 to 127 are the waiter slots' lock bytes, each write-locked by the
// waiter that has the slot (plat_handover.cpp).
//
// Invariants, all under the guard:
// - A file whose byte 0 nobody has locked is vacant: an open of the name
//   removes it (where it may) and fails; a create re-initialises it
//   (emptied, so a section comes back zero-filled), or, when the file is
//   another account's, removes it and makes its own where the folder lets
//   it (root), else takes it over as it is (shared state only).
// - The last holder to close (its write lock on byte 0 succeeds) removes the
//   file, when the path still names that file and the folder lets it (its
//   own file, or root); a file it may not remove stays vacant for the next.
// - An opener that finds the path now names another file (removed and made
//   anew between its open and its guard lock) starts again.
// A process that ends without closing (every holder of the process-status
// lock keeps it to its end) or is killed, also in the middle of initialising
// a state page, leaves a vacant file, which the next creator initialises
// again, whichever account it runs as: so a vacant object never blocks the
// next creator that may use the object at all.
//
// The object directory is mode 1777 (like /dev/shm); an object file is 0600,
// or for the null-DACL form the sessions' access (plat_session_access: 0660
// with the configured group, or 0666 for every account when no group is
// set), and has that access before it has its name (make_with_access).
// Whoever may open an object's file may take part in the holders' protocol
// (hold it, hold its guard for a while, write its state): the sessions'
// access decides who that is, and the limits on the guard's wait keep any
// one of them from holding the others up for long. Any account may put a
// file at an object's name before the object is made: what is found there
// is taken only as shared state this process may take
// (plat_shared_file_trusted: a regular file with one name, owned by root or
// the caller, or carrying the object group and no access for other
// accounts, or with no group set open to every account), and a "Local\"
// file only as its owner's; else it is refused, so an account cannot plant
// an object that accounts outside the group may write, nor one of its own
// that root would then take as the system's, nor a link to a file root
// would clear. The guard is waited for at most kGuardLimitMs: an account that may
// open an object's file may hold its guard for ever. Such an account may
// also write anything into the file: a held file whose state page is not
// the record of its name (state_check) is refused, never used.
//
// Unnamed objects use an anonymous memfd with the same state page.

#include "platform/kobj/plat_kobj.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_procid.h"
#include "platform/fs/plat_lock.h"
#include "platform/kobj/plat_handover.h"
#include "platform/kobj/plat_kobj_int.h"
#include "platform/logon/plat_access.h"

namespace vorn::plat {
namespace kobj {
namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kGuardByte = 1;
// The longest wait for the guard, which holders take for a few system calls.
constexpr uint32_t kGuardLimitMs = 5000;

// Tries the lock of type on byte once.
bool ofd_lock(int fd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return plat_retry_eintr([&] { return plat_calls().fcntl_lock(fd, F_OFD_SETLK, &fl); }) == 0;
}

// Takes the guard, waiting at most kGuardLimitMs.
bool guard_lock(int fd) { return plat_ofd_lock_within(fd, true, kGuardByte, 1, kGuardLimitMs) == 0; }

bool starts_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

uint64_t fnv64(std::string_view s, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// A parsed object name.
struct ObjName {
  std::string bare;  // the name after its namespace prefix
  int32_t uid = -1;  // "Local\": the owning user; -1 global
  std::string file;  // file name in the object directory
};

bool parse_name(const char* name, ObjName& out) {
  std::string_view n(name);
  if (n.size() > kNameMax) return plat_fail(ERROR_FILENAME_EXCED_RANGE);
  if (starts_nocase(n, "Global\\")) {
    n.remove_prefix(7);
  } else if (starts_nocase(n, "Local\\")) {
    n.remove_prefix(6);
    out.uid = static_cast<int32_t>(plat_calls().geteuid());
  }
  if (n.empty()) return plat_fail(ERROR_INVALID_NAME);
  if (n.find('\\') != std::string_view::npos) return plat_fail(ERROR_PATH_NOT_FOUND);
  out.bare.assign(n);
  std::string enc;
  for (unsigned char c : n) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      enc.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  std::string prefix = out.uid < 0 ? "G." : "L" + std::to_string(out.uid) + ".";
  if (enc.size() > 200) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "#%016llx%016llx", static_cast<unsigned long long>(fnv64(n, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(fnv64(n, 0x84222325cbf29ce4ULL)));
    enc = enc.substr(0, 100) + buf;
  }
  out.file = prefix + enc;
  return true;
}

// The object directory under the platform root, made when missing.
bool object_dir(std::string& dir) {
  std::string root = plat_root();
  std::string run = root + "/run";
  std::string vorn = run + "/vorn";
  dir = vorn + "/kobj";
  plat_calls().mkdir(run.c_str(), 0755);
  plat_calls().mkdir(vorn.c_str(), 0755);
  if (plat_calls().mkdir(dir.c_str(), 01777) == 0) plat_calls().chmod(dir.c_str(), 01777);
  struct stat st;
  if (plat_calls().lstat(dir.c_str(), &st) != 0) return plat_fail_errno();
  if (!S_ISDIR(st.st_mode)) return plat_fail(ERROR_PATH_NOT_FOUND);
  // Writable by others only with the sticky bit, and owned by us or root.
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) return plat_fail(ERROR_ACCESS_DENIED);
  if (st.st_uid != 0 && st.st_uid != plat_calls().geteuid()) return plat_fail(ERROR_ACCESS_DENIED);
  return true;
}

// Mode and group for a new object file: private, or the shared access of
// every other piece of shared state when the object is meant for every account.
void creation_access(bool null_dacl, mode_t* mode, gid_t* gid) {
  if (!null_dacl) {
    *mode = 0600;
    *gid = static_cast<gid_t>(-1);
    return;
  }
  const PlatSharedAccess a = plat_session_access();
  *mode = a.file_mode;
  *gid = a.gid;
}

void init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  ::pthread_mutexattr_init(&a);
  ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(m, &a);
  ::pthread_mutexattr_destroy(&a);
}

// What a new object starts with.
struct Params {
  ObjKind kind;
  bool manual = false;
  bool initial = false;  // event set / mutex owned by the creator
  int32_t count = 0;
  int32_t maximum = 0;
  uint64_t size = 0;
};

// The largest section.
constexpr uint64_t kSectionMax = uint64_t{1} << 40;

// The bytes of an object file: the state page, and a section's bytes in
// whole pages.
uint64_t file_bytes(ObjKind kind, uint64_t size) {
  uint64_t data = 0;
  if (kind == ObjKind::Section) data = (size + kStateBytes - 1) / kStateBytes * kStateBytes;
  return kStateBytes + data;
}
uint64_t file_bytes(const Params& p) { return file_bytes(p.kind, p.size); }

// What the state page st of an object file that a holder keeps (file_size
// bytes, at least the page) is, for an open of the object on as kind: 0 when
// it is that object's record; ERROR_INVALID_HANDLE when it is the record of
// that name for another kind of object (as Windows answers for a name that
// another kind of object holds); ERROR_FILE_CORRUPT when it is no record of
// that name at all: another process wrote into the file (its mark, version,
// kind or name are not what a creator writes, or a section's size does not
// fit the file), and no field of it is to be trusted. Every field read here
// is fixed from the record's initialisation on.
uint32_t state_check(const State* st, uint64_t file_size, const ObjName& on, ObjKind kind) {
  const bool record = st->magic == kStateMagic && st->version == kStateVersion &&
                      st->kind >= static_cast<uint32_t>(ObjKind::Event) &&
                      st->kind <= static_cast<uint32_t>(ObjKind::Section) && st->name_uid == on.uid &&
                      st->name_len == on.bare.size() && std::memcmp(st->name, on.bare.data(), on.bare.size()) == 0;
  if (!record) return ERROR_FILE_CORRUPT;
  if (st->kind == static_cast<uint32_t>(ObjKind::Section) &&
      (st->size == 0 || st->size > kSectionMax || file_bytes(ObjKind::Section, st->size) > file_size))
    return ERROR_FILE_CORRUPT;
  return st->kind == static_cast<uint32_t>(kind) ? 0 : ERROR_INVALID_HANDLE;
}

void init_state(State* st, const Params& p, const ObjName* name) {
  std::memset(static_cast<void*>(st), 0, sizeof(State));
  st->kind = static_cast<uint32_t>(p.kind);
  st->version = kStateVersion;
  st->name_uid = -1;
  if (name != nullptr) {
    st->name_len = static_cast<uint32_t>(name->bare.size());
    std::memcpy(st->name, name->bare.data(), name->bare.size());
    st->name_uid = name->uid;
  }
  init_mutex(&st->lock);
  st->manual = p.manual ? 1 : 0;
  st->signaled = (p.kind == ObjKind::Event && p.initial) ? 1 : 0;
  if (p.kind == ObjKind::Mutex && p.initial) {
    st->owner_pid = self_pid();
    st->owner_tid = self_tid();
    st->owner_start = self_start();
    st->recursion = 1;
  }
  st->count = p.count;
  st->maximum = p.maximum;
  st->size = p.size;
  std::atomic_thread_fence(std::memory_order_release);
  st->magic = kStateMagic;
}

State* map_state(int fd) {
  void* p = plat_calls().mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<State*>(p);
}

KFile* make_unnamed(const Params& p) {
  int fd = plat_calls().memfd_create("vorn-kobj", MFD_CLOEXEC);
  if (fd < 0) {
    plat_fail_errno();
    return nullptr;
  }
  if (plat_calls().ftruncate(fd, static_cast<off_t>(file_bytes(p))) != 0) {
    plat_fail_errno();
    plat_calls().close(fd);
    return nullptr;
  }
  State* st = map_state(fd);
  if (st == nullptr) {
    plat_fail_errno();
    plat_calls().close(fd);
    return nullptr;
  }
  init_state(st, p, nullptr);
  struct stat sb;
  plat_calls().fstat(fd, &sb);
  auto* f = new KFile;
  f->fd = fd;
  f->st = st;
  f->dev = sb.st_dev;
  f->ino = sb.st_ino;
  return f;
}

// Makes a vacant object file (have bytes, left by an earlier holder) want
// bytes that all read as zero. Small files are written over with zeros
// rather than cut: a cut frees the file's blocks (on a volume mounted with
// discard ext4 then waits for the device, 0.5-10 ms a file, paid by every
// process that starts first), and a cut to zero marks the file on ext4 for
// writing out its pages at the last close (the heuristic for files replaced
// by truncation), which made the close of a fresh section wait tens of
// milliseconds for a write-back of pages about to be removed with the file.
// A large file is cut and grown instead: writing zeros over it would cost
// more than the cut. False with errno set when a call fails.
bool empty_file(int fd, uint64_t have, uint64_t want) {
  constexpr uint64_t kWriteOver = uint64_t{1} << 20;
  if (have > kWriteOver)
    return plat_calls().ftruncate(fd, 0) == 0 && plat_calls().ftruncate(fd, static_cast<off_t>(want)) == 0;
  if (have > want && plat_calls().ftruncate(fd, static_cast<off_t>(want)) != 0) return false;
  static const uint8_t kZeros[16384] = {};
  for (uint64_t at = 0, end = std::min(have, want); at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, end - at));
    if (plat_pwrite_full(fd, kZeros, n, at) < 0) return false;
    at += n;
  }
  return have >= want || plat_calls().ftruncate(fd, static_cast<off_t>(want)) == 0;
}

// Gives the object file on fd its access: mode with group gid (unless gid
// is -1), or 0600 when the group cannot be given. False when the mode
// cannot be set.
bool give_object_access(int fd, mode_t mode, gid_t gid) {
  mode_t m = mode;
  if (gid != static_cast<gid_t>(-1) && plat_calls().fchown(fd, static_cast<uid_t>(-1), gid) != 0) m = 0600;
  return plat_calls().fchmod(fd, m) == 0;
}

// Makes the object file of path, in folder dir, with its access (mode, and
// group unless gid is -1) before the file has that name
// (plat_make_regular_fd_with): so no other account ever finds the name on a
// file it may not open yet, as a burst of processes of many accounts making
// one object at once would, and a kill leaves nothing behind.
int make_with_access(const std::string& dir, const std::string& path, mode_t mode, gid_t gid) {
  return plat_make_regular_fd_with(dir.c_str(), path.c_str(), [&](int fd) { return give_object_access(fd, mode, gid); });
}

// Opens (create: or creates) the object file of name. created tells which.
KFile* open_named(const char* name, const Params& p, bool create, bool null_dacl, bool* created) {
  ObjName on;
  if (!parse_name(name, on)) return nullptr;
  std::string dir;
  if (!object_dir(dir)) return nullptr;
  std::string path = dir + "/" + on.file;
  mode_t mode;
  gid_t gid;
  creation_access(null_dacl, &mode, &gid);
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat fs, ps;
    int fd = plat_open_regular_fd(path.c_str(), O_RDWR, 0, fs);
    if (fd < 0 && errno == ENOENT && create) {
      fd = make_with_access(dir, path, mode, gid);
      if (fd < 0 && errno == EEXIST) continue;  // another creator's: open it
      if (fd >= 0 && plat_calls().fstat(fd, &fs) != 0) {
        plat_calls().close(fd);
        fd = -1;
      }
    }
    if (fd < 0) {
      if (errno == ELOOP) {
        plat_fail(ERROR_ACCESS_DENIED);
      } else {
        plat_fail_errno();
      }
      return nullptr;
    }
    auto give_up = [&](uint32_t code) -> KFile* {
      plat_calls().close(fd);
      plat_set_last_error(code);
      return nullptr;
    };
    // Refused before the guard's wait too: whoever planted it may hold that.
    if (!plat_shared_file_trusted(fs)) return give_up(ERROR_ACCESS_DENIED);
    if (!guard_lock(fd)) return give_up(plat_error_from_errno(errno));
    if (plat_calls().fstat(fd, &fs) != 0) return give_up(plat_error_from_errno(errno));
    if (plat_calls().lstat(path.c_str(), &ps) != 0 || ps.st_ino != fs.st_ino || ps.st_dev != fs.st_dev) {
      plat_calls().close(fd);  // removed and perhaps made anew meanwhile: start again
      continue;
    }
    if (!plat_shared_file_trusted(fs)) return give_up(ERROR_ACCESS_DENIED);
    if (on.uid >= 0 && fs.st_uid != static_cast<uid_t>(on.uid)) return give_up(ERROR_ACCESS_DENIED);
    bool vacant = ofd_lock(fd, F_WRLCK, kPresenceByte);
    State* st = nullptr;
    if (vacant) {
      if (!create) {
        plat_calls().unlink(path.c_str());
        return give_up(ERROR_FILE_NOT_FOUND);
      }
      const bool own = fs.st_uid == plat_calls().geteuid();
      if (!own) {
        // Another account's vacant file: removed where the sticky folder
        // lets this account remove it (root), and made anew as its own.
        // Where it does not, the file is taken over as it is (its owner
        // alone could give it other access) when it is shared state; a
        // private object is never another account's file.
        if (plat_calls().unlink(path.c_str()) == 0) {
          plat_calls().close(fd);
          continue;
        }
        if (!null_dacl) return give_up(ERROR_ACCESS_DENIED);
      }
      if (!empty_file(fd, static_cast<uint64_t>(fs.st_size), file_bytes(p)))
        return give_up(plat_error_from_errno(errno));
      if (own) (void)give_object_access(fd, mode, gid);
      st = map_state(fd);
      if (st == nullptr) return give_up(plat_error_from_errno(errno));
      init_state(st, p, &on);
      *created = true;
    } else {
      // Held: refused while it holds no record of this name (a vacant file,
      // whatever its bytes, is made anew above once its last holder goes).
      if (fs.st_size < static_cast<off_t>(kStateBytes)) return give_up(ERROR_FILE_CORRUPT);
      st = map_state(fd);
      if (st == nullptr) return give_up(plat_error_from_errno(errno));
      const uint32_t refused = state_check(st, static_cast<uint64_t>(fs.st_size), on, p.kind);
      if (refused != 0) {
        plat_calls().munmap(st, kStateBytes);
        return give_up(refused);
      }
      *created = false;
    }
    ofd_lock(fd, F_RDLCK, kPresenceByte);  // now a holder (a vacant file: converts our write lock)
    ofd_lock(fd, F_UNLCK, kGuardByte);
    auto* f = new KFile;
    f->fd = fd;
    f->st = st;
    f->named = true;
    f->path = path;
    f->dev = fs.st_dev;
    f->ino = fs.st_ino;
    return f;
  }
  plat_set_last_error(ERROR_BUSY);
  return nullptr;
}

PlatObjectHandle make_handle(ObjKind kind, KFile* f) {
  auto* o = new PlatObject;
  o->kind = kind;
  o->file = f;
  return o;
}

// Create-or-open for every kind: sets the last error to ERROR_ALREADY_EXISTS
// or ERROR_SUCCESS as the object existed or not.
PlatObjectHandle create_object(const char* name, const Params& p, bool null_dacl) {
  KFile* f = nullptr;
  bool created = true;
  if (name == nullptr || *name == '\0') {
    f = make_unnamed(p);
  } else {
    f = open_named(name, p, true, null_dacl, &created);
  }
  if (f == nullptr) return nullptr;
  if (created && p.kind == ObjKind::Mutex && p.initial) owned_add(f);
  plat_set_last_error(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return make_handle(p.kind, f);
}

PlatObjectHandle open_object(const char* name, ObjKind kind) {
  if (name == nullptr || *name == '\0') {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Params p{kind};
  bool created = false;
  KFile* f = open_named(name, p, false, false, &created);
  if (f == nullptr) return nullptr;
  return make_handle(kind, f);
}

struct Views {
  std::mutex mu;
  std::map<void*, std::pair<KFile*, size_t>> map;
};
Views& views() {
  static Views* v = new Views;  // outlives every static destructor
  return *v;
}

}  // namespace

// --- shared helpers -------------------------------------------------------

void kfile_ref(KFile* f) { f->refs.fetch_add(1, std::memory_order_relaxed); }

void kfile_unref(KFile* f) {
  if (f->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Without the guard in time the file is left: vacant, it is removed by
  // the next opener or made anew by the next creator.
  if (f->named && guard_lock(f->fd)) {
    if (ofd_lock(f->fd, F_WRLCK, kPresenceByte)) {
      struct stat ps;
      if (plat_calls().lstat(f->path.c_str(), &ps) == 0 && ps.st_ino == f->ino && ps.st_dev == f->dev) plat_calls().unlink(f->path.c_str());
    }
  }
  plat_calls().munmap(f->st, kStateBytes);
  plat_calls().close(f->fd);  // drops our locks
  delete f;
}

}  // namespace kobj

using namespace kobj;

PlatObject* handle_get(PlatObjectHandle h) {
  if (h == nullptr || h->magic != PlatObject::kMagic) {
    plat_set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return h;
}

PlatObject* handle_get(PlatObjectHandle h, ObjKind k) {
  PlatObject* o = handle_get(h);
  if (o == nullptr || o->kind != k) {
    plat_set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}


bool plat_close_handle(PlatObjectHandle h) {
  PlatObject* o = handle_get(h);
  if (o == nullptr) return false;
  o->magic = 0;
  switch (o->kind) {
    case ObjKind::Process:
      process_handle_close(o);
      break;
    case ObjKind::Descriptor:
      break;
    default:
      kfile_unref(o->file);
      break;
  }
  delete o;
  return true;
}

// --- events ---------------------------------------------------------------

PlatObjectHandle plat_event_create(const char* name, bool manual_reset, bool initial_state, bool null_dacl) {
  Params p{ObjKind::Event};
  p.manual = manual_reset;
  p.initial = initial_state;
  return create_object(name, p, null_dacl);
}

PlatObjectHandle plat_event_open(const char* name) { return open_object(name, ObjKind::Event); }

namespace {

// The object file behind an event handle; nullptr, with ERROR_INVALID_HANDLE,
// for any other handle.
KFile* event_file(PlatObjectHandle h) {
  PlatObject* o = handle_get(h, ObjKind::Event);
  return o == nullptr ? nullptr : o->file;
}

}  // namespace

bool plat_event_set(PlatObjectHandle h) {
  KFile* f = event_file(h);
  if (f == nullptr) return false;
  State* st = f->st;
  StateChange c(st);
  st->signaled = 1;
  hand_over(f, ObjKind::Event, c.wakeups);
  return true;
}

bool plat_event_reset(PlatObjectHandle h) {
  KFile* f = event_file(h);
  if (f == nullptr) return false;
  State* st = f->st;
  StateChange c(st);
  st->signaled = 0;
  return true;
}

bool plat_event_pulse(PlatObjectHandle h) {
  KFile* f = event_file(h);
  if (f == nullptr) return false;
  State* st = f->st;
  StateChange c(st);
  Wakeups& w = c.wakeups;
  bool poke_waiters = false;
  for (int i = 0; i < kSlots; ++i)
    if (st->slots[i].state == kSlotWaiting && st->slots[i].mode == kModePoke) poke_waiters = true;
  st->signaled = 1;
  // GRANT waiters: all (manual) or the first (auto); several-object waiters
  // registered before now are released by the generation change (manual).
  hand_over(f, ObjKind::Event, w);
  if (poke_waiters && st->manual == 0 && st->signaled != 0) {
    // Auto reset and no GRANT waiter took it: a several-object waiter
    // registered before now may take the one pending pulse.
    ++st->pulse_gen;
    st->pulse_pending = 1;
  }
  st->signaled = 0;
  return true;
}

// --- mutexes --------------------------------------------------------------

PlatObjectHandle plat_mutex_create(const char* name, bool initial_owner, bool null_dacl) {
  Params p{ObjKind::Mutex};
  p.initial = initial_owner;
  return create_object(name, p, null_dacl);
}

PlatObjectHandle plat_mutex_open(const char* name) { return open_object(name, ObjKind::Mutex); }

bool plat_mutex_release(PlatObjectHandle h) {
  PlatObject* o = handle_get(h, ObjKind::Mutex);
  if (o == nullptr) return false;
  State* st = o->file->st;
  bool last;
  {
    StateChange c(st);
    if (st->owner_pid != self_pid() || st->owner_tid != self_tid()) return plat_fail(ERROR_NOT_OWNER);
    last = --st->recursion == 0;
    if (last) {
      st->owner_pid = 0;
      st->owner_tid = 0;
      st->owner_start = 0;
      hand_over(o->file, ObjKind::Mutex, c.wakeups);
    }
  }
  if (last) owned_release(o->file);
  return true;
}

uint64_t plat_mutex_holder(PlatObjectHandle h) {
  PlatObject* o = handle_get(h, ObjKind::Mutex);
  if (o == nullptr) return 0;
  const State* st = o->file->st;
  const int32_t pid = __atomic_load_n(&st->owner_pid, __ATOMIC_RELAXED);
  const int32_t tid = __atomic_load_n(&st->owner_tid, __ATOMIC_RELAXED);
  if (pid <= 0) return 0;
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(tid);
}

// --- semaphores -----------------------------------------------------------

PlatObjectHandle plat_semaphore_create(const char* name, int32_t initial, int32_t maximum, bool null_dacl) {
  if (maximum < 1 || initial < 0 || initial > maximum) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Params p{ObjKind::Semaphore};
  p.count = initial;
  p.maximum = maximum;
  return create_object(name, p, null_dacl);
}

PlatObjectHandle plat_semaphore_open(const char* name) { return open_object(name, ObjKind::Semaphore); }

bool plat_semaphore_release(PlatObjectHandle h, int32_t count, int32_t* previous) {
  PlatObject* o = handle_get(h, ObjKind::Semaphore);
  if (o == nullptr) return false;
  if (count < 1) return plat_fail(ERROR_INVALID_PARAMETER);
  State* st = o->file->st;
  StateChange c(st);
  if (count > st->maximum - st->count) return plat_fail(ERROR_TOO_MANY_POSTS);
  if (previous != nullptr) *previous = st->count;
  st->count += count;
  hand_over(o->file, ObjKind::Semaphore, c.wakeups);
  return true;
}

// --- sections -------------------------------------------------------------

PlatObjectHandle plat_section_create(const char* name, uint64_t size, bool null_dacl) {
  if (size == 0 || size > kSectionMax) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Params p{ObjKind::Section};
  p.size = size;
  return create_object(name, p, null_dacl);
}

PlatObjectHandle plat_section_open(const char* name) { return open_object(name, ObjKind::Section); }

uint64_t plat_section_size(PlatObjectHandle h) {
  PlatObject* o = handle_get(h, ObjKind::Section);
  return o == nullptr ? 0 : o->file->st->size;
}

void* plat_section_map(PlatObjectHandle h, void* preferred) {
  PlatObject* o = handle_get(h, ObjKind::Section);
  if (o == nullptr) return nullptr;
  size_t len = static_cast<size_t>(o->file->st->size);
  void* p = MAP_FAILED;
  if (preferred != nullptr)
    p = plat_calls().mmap(preferred, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, o->file->fd,
               static_cast<off_t>(kStateBytes));
  if (p == MAP_FAILED)
    p = plat_calls().mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, o->file->fd, static_cast<off_t>(kStateBytes));
  if (p == MAP_FAILED) {
    plat_set_last_error_from_errno();
    return nullptr;
  }
  kfile_ref(o->file);
  Views& v = views();
  std::lock_guard<std::mutex> g(v.mu);
  v.map[p] = {o->file, len};
  return p;
}

bool plat_section_unmap(void* view) {
  Views& v = views();
  KFile* f = nullptr;
  size_t len = 0;
  {
    std::lock_guard<std::mutex> g(v.mu);
    auto it = v.map.find(view);
    if (it == v.map.end()) return plat_fail(ERROR_INVALID_PARAMETER);
    f = it->second.first;
    len = it->second.second;
    v.map.erase(it);
  }
  plat_calls().munmap(view, len);
  kfile_unref(f);
  return true;
}

bool plat_object_access(PlatObjectHandle h, uint32_t* mode, uint32_t* group) {
  PlatObject* o = handle_get(h);
  if (o == nullptr || o->file == nullptr || !o->file->named) return plat_fail(ERROR_INVALID_HANDLE);
  struct stat sb;
  if (plat_calls().fstat(o->file->fd, &sb) != 0) return plat_fail_errno();
  if (mode != nullptr) *mode = sb.st_mode & 07777;
  if (group != nullptr) *group = sb.st_gid;
  return true;
}

bool plat_object_file_id(PlatObjectHandle h, PlatFileId* id) {
  PlatObject* o = handle_get(h);
  if (o == nullptr || o->file == nullptr || !o->file->named || id == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  struct stat sb;
  if (plat_calls().fstat(o->file->fd, &sb) != 0) return plat_fail_errno();
  id->dev_major = major(sb.st_dev);
  id->dev_minor = minor(sb.st_dev);
  id->inode = sb.st_ino;
  return true;
}

}  // namespace vorn::plat
