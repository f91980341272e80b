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
//
// Invariants, all under the guard:
// - A file whose byte 0 nobody has locked is vacant: an open of the name
//   removes it and fails; a create re-initialises it (truncated to zero and
//   grown again, so a section comes back zero-filled).
// - The last holder to close (its write lock on byte 0 succeeds) removes the
//   file, when the path still names that file.
// - An opener that finds the path now names another file (removed and made
//   anew between its open and its guard lock) starts again.
// A process killed in the middle of initialising a state page leaves a
// vacant file, which the next creator initialises again.
//
// The object directory is mode 1777 (like /dev/shm); an object file is 0600,
// or 0660 with the configured group for the null-DACL form. A file with any
// access for other accounts, or a "Local\" file of another account, is
// refused, so an account cannot plant an object that everybody may write.
//
// Unnamed objects use an anonymous memfd with the same state page.

#include "platform/plat_kobj.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/plat_access.h"
#include "platform/plat_error.h"
#include "platform/plat_kobj_int.h"
#include "platform/plat_path.h"
#include "platform/plat_wait.h"

namespace vorn::plat {
namespace kobj {
namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kGuardByte = 1;

bool ofd_lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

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
    out.uid = static_cast<int32_t>(::geteuid());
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
  ::mkdir(run.c_str(), 0755);
  ::mkdir(vorn.c_str(), 0755);
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return plat_fail_errno();
  if (!S_ISDIR(st.st_mode)) return plat_fail(ERROR_PATH_NOT_FOUND);
  // Writable by others only with the sticky bit, and owned by us or root.
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) return plat_fail(ERROR_ACCESS_DENIED);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return plat_fail(ERROR_ACCESS_DENIED);
  return true;
}

// Mode and group for a new object file.
void creation_access(bool null_dacl, mode_t* mode, gid_t* gid) {
  *gid = static_cast<gid_t>(-1);
  if (!null_dacl) {
    *mode = 0600;
    return;
  }
  *mode = 0660;
  switch (plat_object_group_setting(gid)) {
    case PlatGroupSetting::kUnset:
      *gid = ::getegid();
      break;
    case PlatGroupSetting::kGroup:
      break;
    case PlatGroupSetting::kUnknown:
      *mode = 0600;  // an unknown group: private rather than open to a wrong one
      break;
  }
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

uint64_t file_bytes(const Params& p) {
  uint64_t data = 0;
  if (p.kind == ObjKind::Section) data = (p.size + kStateBytes - 1) / kStateBytes * kStateBytes;
  return kStateBytes + data;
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
  void* p = ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<State*>(p);
}

KFile* make_unnamed(const Params& p) {
  int fd = ::memfd_create("vorn-kobj", MFD_CLOEXEC);
  if (fd < 0) {
    plat_fail_errno();
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(file_bytes(p))) != 0) {
    plat_fail_errno();
    ::close(fd);
    return nullptr;
  }
  State* st = map_state(fd);
  if (st == nullptr) {
    plat_fail_errno();
    ::close(fd);
    return nullptr;
  }
  init_state(st, p, nullptr);
  struct stat sb;
  ::fstat(fd, &sb);
  auto* f = new KFile;
  f->fd = fd;
  f->st = st;
  f->dev = sb.st_dev;
  f->ino = sb.st_ino;
  return f;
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
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
      if (errno == ELOOP) {
        plat_fail(ERROR_ACCESS_DENIED);
      } else {
        plat_fail_errno();
      }
      return nullptr;
    }
    auto give_up = [&](uint32_t code) -> KFile* {
      ::close(fd);
      plat_set_last_error(code);
      return nullptr;
    };
    if (!ofd_lock(fd, F_WRLCK, kGuardByte, true)) return give_up(plat_error_from_errno(errno));
    struct stat fs, ps;
    if (::fstat(fd, &fs) != 0) return give_up(plat_error_from_errno(errno));
    if (::lstat(path.c_str(), &ps) != 0 || ps.st_ino != fs.st_ino || ps.st_dev != fs.st_dev) {
      ::close(fd);  // removed and perhaps made anew meanwhile: start again
      continue;
    }
    if (!S_ISREG(fs.st_mode) || (fs.st_mode & 0007) != 0) return give_up(ERROR_ACCESS_DENIED);
    if (on.uid >= 0 && fs.st_uid != static_cast<uid_t>(on.uid)) return give_up(ERROR_ACCESS_DENIED);
    bool vacant = ofd_lock(fd, F_WRLCK, kPresenceByte, false);
    State* st = nullptr;
    if (vacant) {
      if (!create) {
        ::unlink(path.c_str());
        return give_up(ERROR_FILE_NOT_FOUND);
      }
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(file_bytes(p))) != 0)
        return give_up(plat_error_from_errno(errno));
      if (fs.st_uid == ::geteuid()) {
        mode_t m = mode;
        if (gid != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) m = 0600;
        ::fchmod(fd, m);
      }
      st = map_state(fd);
      if (st == nullptr) return give_up(plat_error_from_errno(errno));
      init_state(st, p, &on);
      *created = true;
    } else {
      if (fs.st_size < static_cast<off_t>(kStateBytes)) return give_up(ERROR_INVALID_HANDLE);
      st = map_state(fd);
      if (st == nullptr) return give_up(plat_error_from_errno(errno));
      bool same = st->magic == kStateMagic && st->version == kStateVersion && st->name_uid == on.uid &&
                  st->name_len == on.bare.size() && std::memcmp(st->name, on.bare.data(), on.bare.size()) == 0;
      if (!same || st->kind != static_cast<uint32_t>(p.kind)) {
        ::munmap(st, kStateBytes);
        return give_up(same ? ERROR_INVALID_HANDLE : ERROR_INVALID_NAME);
      }
      *created = false;
    }
    ofd_lock(fd, F_RDLCK, kPresenceByte, false);  // now a holder (a vacant file: converts our write lock)
    ofd_lock(fd, F_UNLCK, kGuardByte, false);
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

bool waiter_alive(const Slot& s) {
  if (s.pid == self_pid()) return ::syscall(SYS_tgkill, s.pid, s.tid, 0) == 0;
  return ::kill(s.pid, 0) == 0 || errno == EPERM;
}

// Waiting slots in arrival order.
int waiting_order(State* st, int* order) {
  if (st->waiting == 0) return 0;
  int n = 0;
  for (int i = 0; i < kSlots; ++i)
    if (st->slots[i].state == kSlotWaiting) order[n++] = i;
  std::sort(order, order + n, [st](int a, int b) { return st->slots[a].ticket < st->slots[b].ticket; });
  return n;
}

void grant_slot(State* st, Slot& s, uint32_t value, Wakeups& w) {
  s.state = kSlotGranted;
  --st->waiting;
  s.grant.store(value, std::memory_order_release);
  w.word(&s.grant);
  w.ring(s.token);
}

void ring_pokes(State* st, Wakeups& w) {
  if (st->waiting == 0) return;
  for (int i = 0; i < kSlots; ++i)
    if (st->slots[i].state == kSlotWaiting && st->slots[i].mode == kModePoke) w.ring(st->slots[i].token);
}

// Wakes the earliest GRANT waiter to look at the mutex again (its owner
// changed, or it is free). Waiters that are gone lose their slots.
void recheck_head(State* st, Wakeups& w) {
  int order[kSlots];
  int n = waiting_order(st, order);
  for (int k = 0; k < n; ++k) {
    Slot& s = st->slots[order[k]];
    if (s.mode != kModeGrant) continue;
    if (!waiter_alive(s)) {
      s.state = kSlotFree;
      --st->waiting;
      continue;
    }
    uint32_t none = kGrantNone;
    s.grant.compare_exchange_strong(none, kRecheck);
    w.word(&s.grant);
    w.ring(s.token);
    return;
  }
}

// Hands the object over to waiters now that it may be available (under the
// state lock). For a mutex: called when it is free (owner 0) or abandoned (-1).
void hand_over(State* st, ObjKind kind, Wakeups& w) {
  int order[kSlots];
  int n = waiting_order(st, order);
  switch (kind) {
    case ObjKind::Event:
      if (st->signaled == 0) return;
      for (int k = 0; k < n; ++k) {
        Slot& s = st->slots[order[k]];
        if (s.mode != kModeGrant) continue;
        if (!waiter_alive(s)) {
          s.state = kSlotFree;
          --st->waiting;
          continue;
        }
        grant_slot(st, s, kGranted, w);
        if (st->manual == 0) {
          st->signaled = 0;
          return;
        }
      }
      ring_pokes(st, w);
      return;
    case ObjKind::Semaphore:
      for (int k = 0; k < n && st->count > 0; ++k) {
        Slot& s = st->slots[order[k]];
        if (s.mode != kModeGrant) continue;
        if (!waiter_alive(s)) {
          s.state = kSlotFree;
          --st->waiting;
          continue;
        }
        grant_slot(st, s, kGranted, w);
        --st->count;
      }
      if (st->count > 0) ring_pokes(st, w);
      return;
    case ObjKind::Mutex:
      // A free mutex is not handed over: the first waiter is woken to take
      // it, and a running thread may take it first (a hand-over to a sleeping
      // thread would cost a switch for every change of owner).
      if (st->owner_pid > 0) return;
      recheck_head(st, w);
      ring_pokes(st, w);
      return;
    default:
      return;
  }
}

// Holds an object's state lock for one change. Leaving the scope drops the
// lock first and then delivers the wake-ups queued under it.
class StateChange {
 public:
  explicit StateChange(State* st) : st_(st) { state_lock(st_); }
  ~StateChange() {
    state_unlock(st_);
    wakeups.deliver();
  }
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  Wakeups wakeups;

 private:
  State* st_;
};

// Mutexes owned by the calling thread; abandoned when the thread ends.
struct OwnedList {
  std::vector<KFile*> files;
  ~OwnedList();
};
thread_local OwnedList t_owned;

OwnedList::~OwnedList() {
  for (KFile* f : files) {
    State* st = f->st;
    {
      StateChange c(st);
      if (st->owner_pid == self_pid() && st->owner_tid == self_tid()) {
        st->owner_pid = -1;
        st->owner_tid = 0;
        st->owner_start = 0;
        st->recursion = 0;
        hand_over(st, ObjKind::Mutex, c.wakeups);
      }
    }
    kfile_unref(f);
  }
  files.clear();
}

void owned_remove(KFile* f) {
  auto& v = t_owned.files;
  auto it = std::find(v.begin(), v.end(), f);
  if (it == v.end()) return;
  v.erase(it);
  kfile_unref(f);
}

thread_local Bell t_bell;

int poke_socket() {
  static int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd;
}

socklen_t bell_address(uint64_t token, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "vorn-bell-%016llx",
                        static_cast<unsigned long long>(token));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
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
  if (f->named) {
    ofd_lock(f->fd, F_WRLCK, kGuardByte, true);
    if (ofd_lock(f->fd, F_WRLCK, kPresenceByte, false)) {
      struct stat ps;
      if (::lstat(f->path.c_str(), &ps) == 0 && ps.st_ino == f->ino && ps.st_dev == f->dev) ::unlink(f->path.c_str());
    }
  }
  ::munmap(f->st, kStateBytes);
  ::close(f->fd);  // drops our locks
  delete f;
}

void state_lock(State* st) {
  int r = ::pthread_mutex_lock(&st->lock);
  if (r == EOWNERDEAD) ::pthread_mutex_consistent(&st->lock);
}

void state_unlock(State* st) { ::pthread_mutex_unlock(&st->lock); }

namespace {

// The process id and the calling thread's id, cached (a system call each is
// a large part of an uncontended wait); a forked child starts afresh.
std::atomic<int32_t> g_pid{0};
std::atomic<uint32_t> g_fork_gen{0};
thread_local int32_t t_tid = 0;
thread_local uint32_t t_tid_gen = 0;

void after_fork_in_child() {
  g_pid.store(0);
  g_fork_gen.fetch_add(1);
}

}  // namespace

int32_t self_pid() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    pid = static_cast<int32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int32_t self_tid() {
  uint32_t gen = g_fork_gen.load(std::memory_order_relaxed) + 1;
  if (t_tid == 0 || t_tid_gen != gen) {
    t_tid = static_cast<int32_t>(::gettid());
    t_tid_gen = gen;
  }
  return t_tid;
}

uint64_t self_start() {
  static std::atomic<int32_t> cached_pid{0};
  static std::atomic<uint64_t> cached{0};
  int32_t pid = self_pid();
  if (cached_pid.load() != pid) {
    uint64_t s = 0;
    char state;
    proc_stat(pid, &s, &state);
    cached.store(s);
    cached_pid.store(pid);
  }
  return cached.load();
}

bool proc_stat(int32_t pid, uint64_t* start, char* state) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) may hold blanks and parentheses: fields go on
  // after the last ')'. Field 3 is the state, field 22 the start time.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  int field = 3;
  while (*p != '\0' && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (field != 22) return false;
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

int pidfd_open_fd(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ms) {
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000;
    tsp = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, tsp, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

Bell::~Bell() {
  if (fd >= 0) ::close(fd);
}

Bell* thread_bell() {
  if (t_bell.fd >= 0) return &t_bell;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    plat_fail_errno();
    return nullptr;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t token = 0;
    if (::getrandom(&token, sizeof token, 0) != sizeof token || token == 0) continue;
    sockaddr_un a;
    socklen_t len = bell_address(token, &a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      t_bell.fd = fd;
      t_bell.token = token;
      return &t_bell;
    }
  }
  plat_fail_errno();
  ::close(fd);
  return nullptr;
}

void bell_ring(uint64_t token) {
  int s = poke_socket();
  if (s < 0 || token == 0) return;
  sockaddr_un a;
  socklen_t len = bell_address(token, &a);
  char b = 1;
  // A full doorbell has been rung already; a missing one belongs to a thread
  // that is gone. Either way there is nothing more to do.
  ::sendto(s, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
}

void bell_drain(int fd) {
  char buf[64];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void Wakeups::deliver() {
  for (int i = 0; i < nwords; ++i) futex_wake(words[i], 1);
  for (int i = 0; i < ntokens; ++i) bell_ring(tokens[i]);
  nwords = ntokens = 0;
}

int slot_alloc(State* st, uint32_t mode, uint64_t token) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = st->slots[i];
      if (s.state != kSlotFree) continue;
      s.state = kSlotWaiting;
      ++st->waiting;
      s.grant.store(kGrantNone);
      s.pid = self_pid();
      s.tid = self_tid();
      s.mode = mode;
      s.reg_gen = st->pulse_gen;
      s.token = token;
      s.ticket = ++st->next_ticket;
      s.start = self_start();
      return i;
    }
    // Full: reclaim the slots of waiters that are gone.
    for (int i = 0; i < kSlots; ++i)
      if (st->slots[i].state == kSlotWaiting && !waiter_alive(st->slots[i])) {
        st->slots[i].state = kSlotFree;
        --st->waiting;
      }
  }
  return -1;
}

void slot_free(State* st, int i) {
  if (st->slots[i].state == kSlotWaiting) --st->waiting;
  st->slots[i].state = kSlotFree;
  st->slots[i].grant.store(kGrantNone);
  st->slots[i].token = 0;
}

bool slot_is_head(State* st, int i) {
  const Slot& me = st->slots[i];
  for (int k = 0; k < kSlots; ++k) {
    const Slot& s = st->slots[k];
    if (k != i && s.state == kSlotWaiting && s.mode == kModeGrant && s.ticket < me.ticket) return false;
  }
  return true;
}

Take try_take(State* st, ObjKind kind, int slot, int32_t dead_pid, uint64_t dead_start, bool commit) {
  switch (kind) {
    case ObjKind::Event:
      if (st->signaled != 0) {
        if (commit && st->manual == 0) st->signaled = 0;
        return Take::Yes;
      }
      if (slot >= 0 && st->slots[slot].reg_gen != st->pulse_gen) {
        if (st->manual != 0) return Take::Yes;
        if (st->pulse_pending != 0) {
          if (commit) st->pulse_pending = 0;
          return Take::Yes;
        }
      }
      return Take::No;
    case ObjKind::Semaphore:
      if (st->count > 0) {
        if (commit) --st->count;
        return Take::Yes;
      }
      return Take::No;
    case ObjKind::Mutex: {
      int32_t pid = self_pid();
      int32_t tid = self_tid();
      if (st->owner_pid == pid && st->owner_tid == tid) {
        if (st->recursion == UINT32_MAX) return Take::No;
        if (commit) ++st->recursion;
        return Take::Yes;
      }
      bool abandoned = false;
      if (st->owner_pid == 0) {
      } else if (st->owner_pid == -1) {
        abandoned = true;
      } else if (dead_pid != 0 && st->owner_pid == dead_pid && st->owner_start == dead_start) {
        abandoned = true;
      } else if (st->owner_pid == pid && ::syscall(SYS_tgkill, pid, st->owner_tid, 0) != 0 && errno == ESRCH) {
        abandoned = true;  // a thread of ours that ended without its exit hook
      } else {
        return Take::No;
      }
      if (commit) {
        st->owner_pid = pid;
        st->owner_tid = tid;
        st->owner_start = self_start();
        st->recursion = 1;
      }
      return abandoned ? Take::Abandoned : Take::Yes;
    }
    default:
      return Take::No;
  }
}

void owner_changed(State* st, Wakeups& w) {
  recheck_head(st, w);
  ring_pokes(st, w);
}

void owned_add(KFile* f) {
  kfile_ref(f);
  t_owned.files.push_back(f);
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

// The shared state behind an event handle; nullptr, with ERROR_INVALID_HANDLE,
// for any other handle.
State* event_state(PlatObjectHandle h) {
  PlatObject* o = handle_get(h, ObjKind::Event);
  return o == nullptr ? nullptr : o->file->st;
}

}  // namespace

bool plat_event_set(PlatObjectHandle h) {
  State* st = event_state(h);
  if (st == nullptr) return false;
  StateChange c(st);
  st->signaled = 1;
  hand_over(st, ObjKind::Event, c.wakeups);
  return true;
}

bool plat_event_reset(PlatObjectHandle h) {
  State* st = event_state(h);
  if (st == nullptr) return false;
  StateChange c(st);
  st->signaled = 0;
  return true;
}

bool plat_event_pulse(PlatObjectHandle h) {
  State* st = event_state(h);
  if (st == nullptr) return false;
  StateChange c(st);
  Wakeups& w = c.wakeups;
  bool poke_waiters = false;
  for (int i = 0; i < kSlots; ++i)
    if (st->slots[i].state == kSlotWaiting && st->slots[i].mode == kModePoke) poke_waiters = true;
  st->signaled = 1;
  hand_over(st, ObjKind::Event, w);  // GRANT waiters: all (manual) or the first (auto)
  if (poke_waiters && (st->manual != 0 || st->signaled != 0)) {
    // Several-object waiters registered before now are released by the
    // generation change (manual) or may take the one pending pulse (auto).
    ++st->pulse_gen;
    if (st->manual == 0) st->pulse_pending = 1;
    ring_pokes(st, w);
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
      hand_over(st, ObjKind::Mutex, c.wakeups);
    }
  }
  if (last) {
    // Find the owned-list entry by object identity: the handle released may
    // not be the one the mutex was taken through.
    auto& v = t_owned.files;
    for (KFile* f : v) {
      if (f->dev == o->file->dev && f->ino == o->file->ino) {
        owned_remove(f);
        break;
      }
    }
  }
  return true;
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
  hand_over(st, ObjKind::Semaphore, c.wakeups);
  return true;
}

// --- sections -------------------------------------------------------------

PlatObjectHandle plat_section_create(const char* name, uint64_t size, bool null_dacl) {
  if (size == 0 || size > (uint64_t{1} << 40)) {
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
    p = ::mmap(preferred, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, o->file->fd,
               static_cast<off_t>(kStateBytes));
  if (p == MAP_FAILED)
    p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, o->file->fd, static_cast<off_t>(kStateBytes));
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
  ::munmap(view, len);
  kfile_unref(f);
  return true;
}

bool plat_object_access(PlatObjectHandle h, uint32_t* mode, uint32_t* group) {
  PlatObject* o = handle_get(h);
  if (o == nullptr || o->file == nullptr || !o->file->named) return plat_fail(ERROR_INVALID_HANDLE);
  struct stat sb;
  if (::fstat(o->file->fd, &sb) != 0) return plat_fail_errno();
  if (mode != nullptr) *mode = sb.st_mode & 07777;
  if (group != nullptr) *group = sb.st_gid;
  return true;
}

}  // namespace vorn::plat
