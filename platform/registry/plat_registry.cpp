// The registry over hive files.
//
// The hive files hold the text form of plat_hive_codec.h.
//
// Invariants: every change runs under the process's registry mutex and the
// exclusive flock(2) on "<hive>.lock" (waited for at most kHiveLockWaitMs:
// any account of the object group can open a shared hive's lock file and
// hold its lock); it re-reads the hive, changes the tree, writes
// "<hive>.tmp.<pid>.<n>", forces it to the disk and renames it over the
// hive. Temporary files are made only under the hive's lock, so any that the
// lock holder finds were left by a writer that died mid-change: the holder
// removes them before it writes. Readers take no
// file lock: a rename replaces the whole file at once. A per-process copy of
// each hive is kept with the identity (device, inode), size, modification
// and change times and generation of the file it came from, and is re-read
// when any of them differs; the generation, which takes an open and a read,
// is checked only while the file is young (see kSettledSeconds), so the
// reads of a settled hive cost one lstat each. A handle names its key by
// path, so a key deleted behind a handle's back gives ERROR_KEY_DELETED. A key of HKEY_LOCAL_MACHINE is in
// the machine hive or, at or below an administrators' key, in the
// administrators' hive, which holds its keys by their whole path (the keys on
// the way as its frame, which nothing reads): its hive follows from its path
// alone, and no change locks both hives at once.

#include "platform/registry/plat_registry.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/registry/plat_hive_codec.h"

namespace vorn {
namespace {

constexpr size_t kMaxValueName = 16383;
constexpr uint32_t kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE |
                                   0x00040000u /* WRITE_DAC */ | 0x00080000u /* WRITE_OWNER */;

using plat::HiveNode;
using plat::HiveValue;
using plat::hive_fold;
using plat::hive_same_name;
using Node = HiveNode;
using Value = HiveValue;

Value* find_value(Node& n, std::string_view name) {
  for (auto& v : n.values)
    if (hive_same_name(v.name, name)) return &v;
  return nullptr;
}

// Where a hive lives: the machine-wide folder (shared through the object
// group), the administrators' folder or the account's own folder.
enum class Place { kMachine, kAdmin, kUser };

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  Stamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = st.st_ctim.tv_nsec;
  return s;
}

// How long ago a hive file must have last changed (its ctime: written,
// renamed, its owner or mode changed) for its stamp alone to vouch for it.
// A file that replaces it later is made or renamed after that, so its ctime
// differs even on a file system with timestamps of a second or two, and
// even where it reuses the inode number; a younger file is checked through
// its generation as well.
constexpr int64_t kSettledSeconds = 3;

// Whether a file of this status changed last kSettledSeconds ago or earlier.
bool settled(const struct stat& st) {
  struct timespec now {};
  if (plat::plat_calls().clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec - st.st_ctim.tv_sec > kSettledSeconds;
}

struct Hive {
  bool valid = false;
  bool settled = false;  // the file's stamp alone vouches for the copy (settled())
  Stamp stamp;
  uint64_t generation = 0;
  std::unique_ptr<Node> root;
};

// A key: its hive and its path below the hive root. soft: the key stands for
// a predefined key, which reads as empty when it does not exist yet and is
// created by the first change. local_machine: a key of HKEY_LOCAL_MACHINE,
// whose hive (the machine hive or the administrators') follows from its path
// (place_key); the administrators' hive holds its keys by the same paths.
struct Target {
  std::string file;
  Place place = Place::kMachine;
  std::vector<std::string> path;
  bool soft = false;
  bool local_machine = false;
};

}  // namespace

struct PlatRegKey {
  Target target;
  uint32_t access = 0;
};

namespace plat {
namespace {

struct State {
  std::mutex mu;
  std::map<std::string, Hive> hives;  // by native hive path
  std::set<PlatRegKey*> handles;
  std::optional<Target> overrides[6];
  std::string io_buf;  // a hive's text on its way from or to the disk
};

State& state() {
  // Outlives every static destructor: a library thread still starting up
  // when the process exits may be reading a hive.
  static State* s = new State;
  return *s;
}

std::atomic<uint32_t> g_temp_counter{0};

// --- who may change a key ---------------------------------------------------

// The administrators' keys: whole subtrees of HKEY_LOCAL_MACHINE that hold
// what a program running as root runs, loads, reads or writes, or the folders
// it reads or deletes in (the list and what each holds: plat_registry.h).
// They live in a hive of their own that only root and the administration
// group can write (plat_admin_access), and whoever created them and whatever
// security they were created with, only root and the administration group
// (plat_caller_is_admin) may change them; an administrator may also create
// the keys on the way to them, which stay in the machine hive.
// Never destroyed, as the state below: a library thread may still resolve a
// key while the process runs its static destructors.
const std::vector<std::vector<std::string>>& admin_keys() {
  static const auto* keys = new std::vector<std::vector<std::string>>{
      {"SYSTEM", "CurrentControlSet"},
      {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion"},
      {"SOFTWARE", "Wendmoor"},
      {"SOFTWARE", "WDM"},
      {"SOFTWARE", "WMR"},
  };
  return *keys;
}

// Where a key stands to the administrators' keys.
enum class Area { kNone, kOnTheWay, kInside };

// Whether two paths agree in the names the shorter one has, case-blind.
bool heads_agree(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (!hive_same_name(a[i], b[i])) return false;
  return true;
}

// Whether the key at path lies on the way to the key at top.
bool leads_to(const std::vector<std::string>& path, const std::vector<std::string>& top) {
  return path.size() < top.size() && heads_agree(path, top);
}

// Where the key at path of HKEY_LOCAL_MACHINE stands.
Area admin_area(const std::vector<std::string>& path) {
  Area area = Area::kNone;
  for (const auto& top : admin_keys()) {
    if (!heads_agree(path, top)) continue;
    if (path.size() >= top.size()) return Area::kInside;
    area = Area::kOnTheWay;
  }
  return area;
}

// Where the key at path, in the hive of t, stands.
Area area_of(const Target& t, const std::vector<std::string>& path) {
  return t.local_machine ? admin_area(path) : Area::kNone;
}
Area area_of(const Target& t) { return area_of(t, t.path); }

// Whether the caller may change the key: root; for an administrators' key an
// administrator only; otherwise its creator, or for an open key any member
// of the object group (anyone when no group is set).
bool may_change(const Node& n, Area area) {
  uid_t me = ::geteuid();
  if (me == 0) return true;
  if (area == Area::kInside) return plat_caller_is_admin();
  if (n.owner == me) return true;
  if (!n.open) return false;
  gid_t gid;
  return !plat_object_group(gid) || plat_caller_in_group(gid);
}

bool may_change(const Node& n, const Target& t) { return may_change(n, area_of(t)); }

// Whether the caller may create a key standing in area below the node
// parent, which stands in parent_area: an administrators' key only an
// administrator; a key on the way to one an administrator too; any other key
// whoever may change its parent.
bool may_create(const Node& parent, Area parent_area, Area area) {
  if (area == Area::kInside) return plat_caller_is_admin();
  return may_change(parent, parent_area) || (area == Area::kOnTheWay && plat_caller_is_admin());
}

// --- where the hives are ----------------------------------------------------

std::string machine_dir() {
  std::string native;
  plat_native_path("/var/lib/vorn/registry", native);
  return native;
}

std::string user_dir() {
  std::string native;
  plat_native_path("/home/" + plat_user_name() + "/.local/share/vorn/registry", native);
  return native;
}

std::string machine_hive_file() { return machine_dir() + "/machine.hive"; }

// The administrators' hive, in a folder of its own beside the shared one (a
// folder inside that one could be renamed away by any account of the group).
std::string admin_hive_file() {
  std::string native;
  plat_native_path("/var/lib/vorn/registry-admin", native);
  return native + "/admin.hive";
}

// Gives a key of HKEY_LOCAL_MACHINE its hive by its path.
void place_key(Target& t) {
  if (!t.local_machine) return;
  const bool inside = admin_area(t.path) == Area::kInside;
  t.file = inside ? admin_hive_file() : machine_hive_file();
  t.place = inside ? Place::kAdmin : Place::kMachine;
}

// The root of the administrators' hive.
Target admin_root_target() {
  Target t;
  t.file = admin_hive_file();
  t.place = Place::kAdmin;
  t.local_machine = true;
  return t;
}

int predefined_index(HKEY key) {
  auto v = reinterpret_cast<uintptr_t>(key);
  if (v >= 0x80000000u && v <= 0x80000005u) return static_cast<int>(v - 0x80000000u);
  return -1;
}

Target default_target(int index) {
  Target t;
  t.soft = true;
  switch (index) {
    case 0:  // HKEY_CLASSES_ROOT
      t.local_machine = true;
      t.path = {"SOFTWARE", "Classes"};
      break;
    case 1:  // HKEY_CURRENT_USER
      t.file = user_dir() + "/user.hive";
      t.place = Place::kUser;
      break;
    case 2:
      t.local_machine = true;
      break;
    case 3:
      t.file = machine_dir() + "/users.hive";
      break;
    case 4:
      t.file = machine_dir() + "/perfdata.hive";
      break;
    default:
      t.file = machine_dir() + "/config.hive";
      break;
  }
  place_key(t);
  return t;
}

// The key a handle stands for. Caller holds the mutex.
bool resolve(HKEY key, Target& out, uint32_t& access) {
  State& s = state();
  int index = predefined_index(key);
  if (index >= 0) {
    out = s.overrides[index] ? *s.overrides[index] : default_target(index);
    access = KEY_ALL_ACCESS;
    return true;
  }
  if (key == nullptr || s.handles.count(key) == 0) return false;
  out = key->target;
  access = key->access;
  return true;
}

// A handle's key, provided the handle carries every right in `need`.
// Returns ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED otherwise. Caller holds
// the mutex.
uint32_t resolve_for(HKEY key, uint32_t need, Target& out) {
  uint32_t access;
  if (!resolve(key, out, access)) return ERROR_INVALID_HANDLE;
  return (access & need) == need ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A handle and a subkey text together: `base` is the handle's own key,
// `parts` the subkey's names and `full` the key they name (a named subkey is
// never a soft target).
struct SubkeyRef {
  Target base;
  uint32_t access = 0;
  std::vector<std::string> parts;
  Target full;
};

// Fills `out` for `key` and `subkey`; ERROR_INVALID_HANDLE or split_subkey's
// status on failure. Caller holds the mutex.
uint32_t resolve_subkey(HKEY key, const char* subkey, SubkeyRef& out) {
  if (!resolve(key, out.base, out.access)) return ERROR_INVALID_HANDLE;
  uint32_t rc = hive_split_path(subkey, out.parts);
  if (rc != ERROR_SUCCESS) return rc;
  out.full = out.base;
  // A subkey of an open key may not pass the depth a hive can hold either.
  if (out.full.path.size() + out.parts.size() > plat::kHiveMaxDepth) return ERROR_INVALID_PARAMETER;
  out.full.path.insert(out.full.path.end(), out.parts.begin(), out.parts.end());
  if (!out.parts.empty()) out.full.soft = false;
  place_key(out.full);
  return ERROR_SUCCESS;
}

Node* find_node(Node* root, const std::vector<std::string>& path) {
  Node* n = root;
  for (const auto& part : path) {
    auto it = n->kids.find(hive_fold(part));
    if (it == n->kids.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

// The owner of a hive's root key: the account for its own hive, root for the
// machine's.
uint32_t root_owner(Place place) { return place == Place::kUser ? ::geteuid() : 0; }

std::unique_ptr<Node> empty_root(Place place) {
  auto root = std::make_unique<Node>();
  root->owner = root_owner(place);
  return root;
}

// --- files ------------------------------------------------------------------

// The infix between a hive file's name and the rest of its temporary files'
// names ("machine.hive.tmp.<pid>.<n>"), so the name says which hive one
// belongs to.
constexpr std::string_view kTempInfix = ".tmp.";

// The largest hive file: far more than the system keeps in one, and a bound
// on what a reader spends on a hive that others may have written. A larger
// file reads as a damaged hive; a change that would make one is refused.
constexpr size_t kHiveMaxBytes = size_t{16} << 20;

// How long a change waits for another writer's lock on its hive before it
// fails with ERROR_TIMEOUT: writers hold it for milliseconds, but any
// account that may open the lock file may hold it as long as it likes.
constexpr uint32_t kHiveLockWaitMs = 5000;

// The Windows error of a failed open of a hive's file or lock file: a
// symbolic link at the name, like anything but a regular file, is refused.
uint32_t open_error(int e) { return e == ELOOP ? ERROR_ACCESS_DENIED : plat_error_from_errno(e); }

// Reads the rest of fd into out, which keeps its capacity between calls, but
// never more than one byte past kHiveMaxBytes (the caller refuses such a
// hive). False with errno set when a read fails.
bool read_whole(int fd, size_t size_hint, std::string& out) {
  constexpr size_t kCap = kHiveMaxBytes + 1;
  size_t have = 0;
  out.resize(std::min(size_hint + 1, kCap));
  for (;;) {
    ssize_t n = plat_read_full(fd, out.data() + have, out.size() - have);
    if (n < 0) return false;
    have += static_cast<size_t>(n);
    if (have < out.size() || out.size() == kCap) break;  // end of file, or enough to refuse it
    out.resize(std::min(out.size() * 2, kCap));
  }
  out.resize(have);
  return true;
}

// The folder of a hive file.
std::string folder_of(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Whether the administrators' hive t lies in a folder that only root and the
// administration group can change, and so do the folders above it
// (plat_admin_guarded_path).
bool admin_place_guarded(const Target& t) { return plat_admin_guarded_path(folder_of(t.file)); }

// Brings the cached copy of a hive up to date with its file and returns it.
// A missing file is an empty hive. Caller holds the mutex.
uint32_t load(const Target& t, Hive*& out) {
  Hive& h = state().hives[t.file];
  out = &h;
  const PlatCalls& sys = plat_calls();
  struct stat st;
  // The copy of a settled file whose stamp has not changed is the file's:
  // one lstat, no open, for the many reads of a page or a listing. A link
  // or another kind of file at the name differs in its stamp and takes the
  // checks below.
  if (h.valid && h.settled && h.stamp.exists && sys.lstat(t.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      stamp_of(st) == h.stamp && (t.place != Place::kUser || st.st_uid == ::geteuid())) {
    return ERROR_SUCCESS;
  }
  int fd = plat_open_regular_fd(t.file.c_str(), O_RDONLY, 0, st);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return open_error(errno);
    if (!h.valid || h.stamp.exists) {
      h.stamp = Stamp{};
      h.generation = 0;
      h.root = empty_root(t.place);
      h.valid = true;
    }
    return ERROR_SUCCESS;
  }
  // An account's own hive is its own file; the machine's hives may have been
  // written last by any account of the object group, and the
  // administrators' by any administrator, whom their folder vouches for.
  if (t.place == Place::kUser && st.st_uid != ::geteuid()) {
    sys.close(fd);
    return ERROR_ACCESS_DENIED;
  }
  Stamp s = stamp_of(st);
  if (h.valid && h.stamp == s) {
    char head[96];
    ssize_t n = plat_pread_full(fd, head, sizeof head, 0);
    uint64_t gen = 0;
    if (n > 0) {
      std::string_view hv(head, static_cast<size_t>(n));
      size_t eol = hv.find('\n');
      if (eol != std::string_view::npos && hive_decode_header(hv.substr(0, eol), gen) && gen == h.generation) {
        h.settled = settled(st);
        sys.close(fd);
        return ERROR_SUCCESS;
      }
    }
  }
  h.valid = false;
  h.settled = false;
  // The administrators' hive is believed only from a place that no one else
  // can change: a hive in the wrong hands is refused, not read as empty.
  if (t.place == Place::kAdmin && !(plat_admin_guarded(st) && admin_place_guarded(t))) {
    sys.close(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (static_cast<uint64_t>(st.st_size) > kHiveMaxBytes) {
    sys.close(fd);
    return ERROR_REGISTRY_CORRUPT;
  }
  std::string& text = state().io_buf;
  bool ok = read_whole(fd, static_cast<size_t>(st.st_size), text);
  int e = errno;
  sys.close(fd);
  if (!ok) return plat_error_from_errno(e);
  if (text.size() > kHiveMaxBytes) return ERROR_REGISTRY_CORRUPT;  // it grew while read
  std::unique_ptr<Node> root;
  uint64_t generation = 0;
  if (!hive_decode(text, root_owner(t.place), root, generation)) return ERROR_REGISTRY_CORRUPT;
  h.root = std::move(root);
  h.generation = generation;
  h.stamp = s;
  h.settled = settled(st);
  h.valid = true;
  return ERROR_SUCCESS;
}

bool make_parents(const std::string& native_dir) { return plat_folders_make(native_dir, false); }

// What give_access is given.
enum class Made { kFile, kFolder, kLock };

// Gives a file or folder of a hive that the caller has just created its
// access: an account's own hive is its alone; the machine-wide hives are
// shared state (plat_shared_access); the administrators' hive is everyone's
// to read and the administrators' alone to change (plat_admin_access), its
// lock file theirs alone to open.
bool give_access(int fd, Place place, Made what) {
  switch (place) {
    case Place::kMachine:
      return plat_shared_apply(fd, what == Made::kFolder);
    case Place::kAdmin:
      return plat_admin_apply(fd, what == Made::kFolder ? PlatAdminObject::kFolder
                                  : what == Made::kLock ? PlatAdminObject::kPrivateFile
                                                        : PlatAdminObject::kFile);
    case Place::kUser:
      break;
  }
  return plat_calls().fchmod(fd, what == Made::kFolder ? 0700 : 0600) == 0;
}

// Makes sure the hive's folder exists, with the access of give_access.
uint32_t ensure_dir(const Target& t) {
  const PlatCalls& sys = plat_calls();
  std::string dir = folder_of(t.file);
  struct stat st;
  if (sys.stat(dir.c_str(), &st) != 0) {
    if (!make_parents(dir)) return plat_error_from_errno(errno);
    if (sys.mkdir(dir.c_str(), 0700) != 0) {
      if (errno != EEXIST) return plat_error_from_errno(errno);
    } else {
      int fd = plat_open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
      if (fd >= 0) {
        (void)give_access(fd, t.place, Made::kFolder);
        sys.close(fd);
      }
    }
    if (sys.stat(dir.c_str(), &st) != 0) return plat_error_from_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  uid_t me = ::geteuid();
  if (t.place == Place::kUser && me != 0 && st.st_uid != me) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Removes the temporary files of the hive at `file` that writers killed
// mid-change left behind. Caller holds the hive's lock, under which alone
// temporary files are made, so none of them is in use.
void remove_stale_temps(const std::string& file) {
  const size_t slash = file.rfind('/');
  plat_dir_remove_prefixed(file.substr(0, slash), file.substr(slash + 1) + std::string(kTempInfix));
}

// Writes the hive as a new file, forces it to the disk and renames it over
// the old one. On failure the old file stays as it was and no temporary file
// is left.
uint32_t store(const Target& t, Hive& h) {
  const PlatCalls& sys = plat_calls();
  std::string& text = state().io_buf;
  hive_encode(*h.root, h.generation, text);
  if (text.size() > kHiveMaxBytes) return ERROR_CANTWRITE;  // no reader would take it
  std::string tmp = t.file + std::string(kTempInfix) + std::to_string(::getpid()) + "." +
                    std::to_string(++g_temp_counter);
  int fd = plat_open_fd(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return plat_error_from_errno(errno);
  struct stat st;
  bool ok = give_access(fd, t.place, Made::kFile) && plat_write_full(fd, text.data(), text.size()) >= 0 &&
            plat_fsync_fd(fd) == 0 && sys.fstat(fd, &st) == 0;
  int e = errno;
  if (sys.close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && sys.rename(tmp.c_str(), t.file.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    (void)sys.unlink(tmp.c_str());
    return plat_error_from_errno(e);
  }
  h.stamp = stamp_of(st);  // the rename changes its ctime: the next read checks the file again
  h.settled = false;
  return ERROR_SUCCESS;
}

// Holds the exclusive lock of a hive for one change. The lock file is only
// locked, never written, so it is opened for reading; it lies in the hive's
// folder, which others may write (the machine hive's: every account of the
// object group), so a link or FIFO put at its name is refused, not followed
// or waited on, and so is a lock held past kHiveLockWaitMs (ERROR_TIMEOUT).
class HiveLock {
 public:
  uint32_t acquire(const Target& t) {
    std::string path = t.file + ".lock";
    struct stat st;
    fd_ = plat_open_regular_fd(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, st);
    if (fd_ >= 0)
      (void)give_access(fd_, t.place, Made::kLock);
    else if (errno == EEXIST)
      fd_ = plat_open_regular_fd(path.c_str(), O_RDONLY, 0, st);
    if (fd_ < 0) return open_error(errno);
    if (plat_flock_within(fd_, LOCK_EX, kHiveLockWaitMs) != 0) return plat_error_from_errno(errno);
    return ERROR_SUCCESS;
  }
  ~HiveLock() {
    if (fd_ >= 0) plat_calls().close(fd_);  // closing the last descriptor drops the lock
  }

 private:
  int fd_ = -1;
};

// Runs change(root, changed) on the current hive under its lock and writes the
// hive when changed was set. Caller holds the mutex.
template <class Change>
uint32_t modify(const Target& t, Change&& change) {
  // Every key of the administrators' hive is an administrators' key.
  if (t.place == Place::kAdmin && !plat_caller_is_admin()) return ERROR_ACCESS_DENIED;
  uint32_t rc = ensure_dir(t);
  if (rc != ERROR_SUCCESS) return rc;
  if (t.place == Place::kAdmin && !admin_place_guarded(t)) return ERROR_ACCESS_DENIED;
  HiveLock lock;
  if ((rc = lock.acquire(t)) != ERROR_SUCCESS) return rc;
  remove_stale_temps(t.file);
  Hive* h = nullptr;
  if ((rc = load(t, h)) != ERROR_SUCCESS) return rc;
  bool changed = false;
  rc = change(*h->root, changed);
  if (!changed) return rc;
  if (rc != ERROR_SUCCESS) {
    h->valid = false;  // a change that failed half-way is dropped, not written
    return rc;
  }
  ++h->generation;
  uint32_t wrc = store(t, *h);
  if (wrc != ERROR_SUCCESS) {
    h->valid = false;  // the copy no longer matches the file
    return wrc;
  }
  return rc;
}

// The node of a target in a root, creating its path when create is set and
// the key stands without a node: a soft target, or stands (see held_below;
// also the frame of the administrators' hive, the keys on the way that it
// holds only to reach its own). Null with rc set otherwise.
Node* target_node(Node& root, const Target& t, bool create, uint32_t& rc, bool* changed = nullptr,
                  bool stands = false) {
  Node* n = find_node(&root, t.path);
  if (n != nullptr) return n;
  if (!t.soft && !stands) {
    rc = ERROR_KEY_DELETED;
    return nullptr;
  }
  if (!create) {
    rc = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  n = &root;
  for (const auto& part : t.path) {
    auto& slot = n->kids[hive_fold(part)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = part;
      slot->owner = n->owner;
      if (changed != nullptr) *changed = true;
    }
    n = slot.get();
  }
  return n;
}

// What the administrators' hive adds to the subkeys of a key of the machine
// hive on the way to an administrators' key. The administrators' key itself
// is listed from that hive alone: a key of its name in the machine hive (left
// there by a layout that kept it in that hive) is not listed. A key on the
// way is listed also when only the administrators' hive holds keys below it.
struct Overlay {
  std::vector<std::string> hidden;           // case-folded names of the node's subkeys left out
  std::map<std::string, std::string> added;  // case-folded name -> name, listed beside the node's
};

// Fills o for the key t whose node in its hive is n (null: none). Caller
// holds the mutex; o is left empty for a key on the way to no
// administrators' key.
uint32_t overlay_of(const Target& t, const Node* n, Overlay& o) {
  if (area_of(t) != Area::kOnTheWay) return ERROR_SUCCESS;
  Hive* admin = nullptr;
  if (uint32_t rc = load(admin_root_target(), admin); rc != ERROR_SUCCESS) return rc;
  const size_t depth = t.path.size();
  for (const auto& top : admin_keys()) {
    if (!leads_to(t.path, top)) continue;
    std::string folded = hive_fold(top[depth]);
    const bool own = depth + 1 == top.size();  // the subkey is the administrators' key
    if (own) o.hidden.push_back(folded);
    if (find_node(admin->root.get(), top) == nullptr) continue;
    if (!own && n != nullptr && n->kids.count(folded) != 0) continue;
    const std::vector<std::string> step(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(depth + 1));
    o.added.emplace(std::move(folded), find_node(admin->root.get(), step)->name);
  }
  return ERROR_SUCCESS;
}

// Whether the key t, which the machine hive lacks, stands all the same: a key
// on the way to administrators' keys that the administrators' hive holds.
// Caller holds the mutex.
uint32_t held_below(const Target& t, bool& held) {
  Overlay o;
  uint32_t rc = overlay_of(t, nullptr, o);
  held = !o.added.empty();
  return rc;
}

// Calls f with the name of each subkey of the node n (null: none) as the
// overlay o lists them, in enumeration order, until f returns true.
template <class F>
void each_subkey(const Node* n, const Overlay& o, F&& f) {
  auto add = o.added.begin();
  if (n != nullptr) {
    for (const auto& [folded, kid] : n->kids) {
      if (std::find(o.hidden.begin(), o.hidden.end(), folded) != o.hidden.end()) continue;
      for (; add != o.added.end() && add->first < folded; ++add)
        if (f(add->second)) return;
      if (f(kid->name)) return;
    }
  }
  for (; add != o.added.end(); ++add)
    if (f(add->second)) return;
}

// Read access to a target's node; a soft target that does not exist yet, or
// a key that stands for the administrators' keys below it, reads as an empty
// key (the static placeholder).
const Node* read_node(const Target& t, uint32_t& rc) {
  static const Node& kEmpty = *new Node;  // never destroyed, as admin_keys()
  Hive* h = nullptr;
  rc = load(t, h);
  if (rc != ERROR_SUCCESS) return nullptr;
  const Node* n = find_node(h->root.get(), t.path);
  if (n != nullptr) return n;
  bool held = false;
  if (!t.soft && (rc = held_below(t, held)) != ERROR_SUCCESS) return nullptr;
  if (t.soft || held) return &kEmpty;
  rc = ERROR_KEY_DELETED;
  return nullptr;
}

// The node of a handle's key for a call that needs the rights in `need`,
// and when overlay is given what the administrators' hive adds to its
// subkeys; nullptr with rc set when the handle, its rights or the key fail.
// The node stays valid while the caller holds the mutex.
const Node* read_key(HKEY key, uint32_t need, uint32_t& rc, Overlay* overlay = nullptr) {
  Target t;
  if ((rc = resolve_for(key, need, t)) != ERROR_SUCCESS) return nullptr;
  const Node* n = read_node(t, rc);
  if (n != nullptr && overlay != nullptr && (rc = overlay_of(t, n, *overlay)) != ERROR_SUCCESS) return nullptr;
  return n;
}

// Makes the keys `parts` below the key `from` in the hive root, each as the
// caller may, the last one open when open is set; from's own path is made
// first when it stands without a node (stands, see target_node). *last
// receives the last key's node; disp becomes REG_CREATED_NEW_KEY when a key
// was made.
uint32_t add_keys(Node& root, const Target& from, bool stands, std::span<const std::string> parts, bool open,
                  bool& changed, uint32_t& disp, Node*& last) {
  uint32_t rc = ERROR_SUCCESS;
  Node* n = target_node(root, from, true, rc, &changed, stands);
  if (n == nullptr) return rc;
  std::vector<std::string> path = from.path;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Area parent_area = area_of(from, path);
    path.push_back(parts[i]);
    auto it = n->kids.find(hive_fold(parts[i]));
    if (it != n->kids.end()) {
      n = it->second.get();
      continue;
    }
    if (!may_create(*n, parent_area, area_of(from, path))) return ERROR_ACCESS_DENIED;
    auto kid = std::make_unique<Node>();
    kid->name = parts[i];
    kid->owner = ::geteuid();
    kid->open = open && i + 1 == parts.size();  // keys made on the way stay closed
    Node* next = kid.get();
    n->kids.emplace(hive_fold(parts[i]), std::move(kid));
    n = next;
    changed = true;
    disp = REG_CREATED_NEW_KEY;
  }
  last = n;
  return ERROR_SUCCESS;
}

uint32_t copy_out(const std::string& bytes, void* data, uint32_t* size) {
  uint32_t need = static_cast<uint32_t>(bytes.size());
  if (data == nullptr) {
    if (size != nullptr) *size = need;
    return ERROR_SUCCESS;
  }
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need > 0) std::memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

uint32_t copy_name(const std::string& name, char* out, uint32_t* size) {
  if (out == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *size = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

uint32_t grant(const Node& n, const Target& t, uint32_t sam, uint32_t& access) {
  if ((sam & KEY_MAXIMUM_ALLOWED) != 0) {
    access = may_change(n, t) ? KEY_ALL_ACCESS : KEY_READ;
    return ERROR_SUCCESS;
  }
  if ((sam & kChangeRights) != 0 && !may_change(n, t)) return ERROR_ACCESS_DENIED;
  access = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  return ERROR_SUCCESS;
}

HKEY new_handle(Target t, uint32_t access) {
  auto* k = new PlatRegKey{std::move(t), access};
  state().handles.insert(k);
  return k;
}

std::string_view value_name(const char* name) { return name == nullptr ? std::string_view() : name; }

}  // namespace

uint32_t plat_reg_open_key_ex(HKEY key, const char* subkey, uint32_t /*options*/, uint32_t sam, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> g(state().mu);
  SubkeyRef ref;
  uint32_t rc = resolve_subkey(key, subkey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  Hive* h = nullptr;
  if ((rc = load(ref.full, h)) != ERROR_SUCCESS) return rc;
  const Node* n = find_node(h->root.get(), ref.full.path);
  Node placeholder;
  if (n == nullptr) {
    bool held = false;
    if (!ref.full.soft && (rc = held_below(ref.full, held)) != ERROR_SUCCESS) return rc;
    if (!ref.full.soft && !held) return ref.parts.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    placeholder.owner = h->root->owner;
    n = &placeholder;
  }
  uint32_t granted;
  if ((rc = grant(*n, ref.full, sam, granted)) != ERROR_SUCCESS) return rc;
  *result = new_handle(std::move(ref.full), granted);
  return ERROR_SUCCESS;
}

uint32_t plat_reg_create_key_ex(HKEY key, const char* subkey, uint32_t /*options*/, uint32_t sam,
                                const PlatRegSecurity* sec, HKEY* result, uint32_t* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> g(state().mu);
  SubkeyRef ref;
  uint32_t rc = resolve_subkey(key, subkey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  const std::vector<std::string>& parts = ref.parts;

  // An existing key is only opened: no lock, no write.
  Hive* h = nullptr;
  if ((rc = load(ref.full, h)) != ERROR_SUCCESS) return rc;
  const Node* existing = find_node(h->root.get(), ref.full.path);
  Node placeholder;
  bool held = false;
  if (existing == nullptr && !ref.full.soft && (rc = held_below(ref.full, held)) != ERROR_SUCCESS) return rc;
  if (held) {
    placeholder.owner = h->root->owner;
    existing = &placeholder;
  }
  uint32_t disp = REG_OPENED_EXISTING_KEY;
  uint32_t granted = 0;
  if (existing != nullptr) {
    if ((rc = grant(*existing, ref.full, sam, granted)) != ERROR_SUCCESS) return rc;
  } else {
    if ((ref.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    // The new key itself is an administrators' key: nothing is made for
    // anyone else, not even the keys on the way.
    if (ref.full.place == Place::kAdmin && !plat_caller_is_admin()) return ERROR_ACCESS_DENIED;
    const bool open = sec != nullptr && sec->null_dacl;
    // The keys of the machine hive (`way`, below the handle's key) are made
    // before those of the administrators' hive (`rest`), each hive in a change
    // of its own: a creation stopped in between leaves keys on the way, which
    // the next one takes as they are.
    size_t split = parts.size();
    if (ref.full.place == Place::kAdmin && ref.base.place != Place::kAdmin) {
      std::vector<std::string> path = ref.base.path;
      for (split = 0; split < parts.size(); ++split) {
        path.push_back(parts[split]);
        if (admin_area(path) == Area::kInside) break;
      }
    }
    const std::span<const std::string> way(parts.data(), split);
    const std::span<const std::string> rest(parts.data() + split, parts.size() - split);
    Target mid = ref.base;  // the last key on the way
    mid.path.insert(mid.path.end(), way.begin(), way.end());
    mid.soft = mid.soft && way.empty();
    // Keys on the way that stand for administrators' keys below them need
    // nothing of the machine hive.
    bool mid_held = false;
    if (!rest.empty() && !way.empty() && (rc = held_below(mid, mid_held)) != ERROR_SUCCESS) return rc;
    if ((!way.empty() && !mid_held) || rest.empty()) {
      bool base_held = false;
      if (!ref.base.soft && (rc = held_below(ref.base, base_held)) != ERROR_SUCCESS) return rc;
      rc = modify(ref.base, [&](Node& root, bool& changed) -> uint32_t {
        Node* made = nullptr;
        uint32_t r = add_keys(root, ref.base, base_held, way, open && rest.empty(), changed, disp, made);
        return r == ERROR_SUCCESS && rest.empty() ? grant(*made, ref.full, sam, granted) : r;
      });
      // An administrator whom the machine hive does not admit (a member of
      // the administration group outside that hive's group) makes the
      // administrators' keys all the same: the keys on the way stand for
      // them once they are there.
      if (rc == ERROR_ACCESS_DENIED && !rest.empty() && plat_caller_is_admin()) rc = ERROR_SUCCESS;
      if (rc != ERROR_SUCCESS) return rc;
    }
    if (!rest.empty()) {
      // The administrators' hive holds the keys on the way as its frame.
      Target frame = mid;
      frame.file = ref.full.file;
      frame.place = Place::kAdmin;
      rc = modify(ref.full, [&](Node& root, bool& changed) -> uint32_t {
        Node* made = nullptr;
        uint32_t r = add_keys(root, frame, true, rest, open, changed, disp, made);
        return r == ERROR_SUCCESS ? grant(*made, ref.full, sam, granted) : r;
      });
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  if (disposition != nullptr) *disposition = disp;
  *result = new_handle(std::move(ref.full), granted);
  return ERROR_SUCCESS;
}

uint32_t plat_reg_close_key(HKEY key) {
  if (predefined_index(key) >= 0) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(state().mu);
  if (key == nullptr || state().handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

uint32_t plat_reg_query_value_ex(HKEY key, const char* name, uint32_t* /*reserved*/, uint32_t* type, void* data,
                                 uint32_t* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(state().mu);
  uint32_t rc;
  const Node* n = read_key(key, KEY_QUERY_VALUE, rc);
  if (n == nullptr) return rc;
  for (const auto& v : n->values) {
    if (!hive_same_name(v.name, value_name(name))) continue;
    if (type != nullptr) *type = v.type;
    return copy_out(v.data, data, size);
  }
  return ERROR_FILE_NOT_FOUND;
}

uint32_t plat_reg_set_value_ex(HKEY key, const char* name, uint32_t /*reserved*/, uint32_t type, const void* data,
                               uint32_t size) {
  if (data == nullptr && size != 0) return ERROR_NOACCESS;
  std::string_view vname = value_name(name);
  if (vname.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(state().mu);
  Target t;
  if (uint32_t rc = resolve_for(key, KEY_SET_VALUE, t); rc != ERROR_SUCCESS) return rc;
  bool held = false;
  if (uint32_t rc = held_below(t, held); rc != ERROR_SUCCESS) return rc;
  std::string bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
  return modify(t, [&](Node& root, bool& changed) -> uint32_t {
    uint32_t r = ERROR_SUCCESS;
    Node* n = target_node(root, t, true, r, &changed, held);
    if (n == nullptr) return r;
    if (!may_change(*n, t)) return ERROR_ACCESS_DENIED;
    if (Value* v = find_value(*n, vname)) {
      if (v->type == type && v->data == bytes) return ERROR_SUCCESS;
      v->type = type;
      v->data = std::move(bytes);
    } else {
      n->values.push_back(Value{std::string(vname), type, std::move(bytes)});
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t plat_reg_delete_value(HKEY key, const char* name) {
  std::string_view vname = value_name(name);
  std::lock_guard<std::mutex> g(state().mu);
  Target t;
  if (uint32_t rc = resolve_for(key, KEY_SET_VALUE, t); rc != ERROR_SUCCESS) return rc;
  // A value that is not there needs no lock.
  uint32_t rc;
  const Node* cur = read_node(t, rc);
  if (cur == nullptr) return rc;
  bool present = false;
  for (const auto& v : cur->values) present = present || hive_same_name(v.name, vname);
  if (!present) return ERROR_FILE_NOT_FOUND;
  return modify(t, [&](Node& root, bool& changed) -> uint32_t {
    uint32_t r = ERROR_SUCCESS;
    Node* n = target_node(root, t, false, r);
    if (n == nullptr) return r == ERROR_KEY_DELETED ? r : ERROR_FILE_NOT_FOUND;
    for (auto it = n->values.begin(); it != n->values.end(); ++it) {
      if (!hive_same_name(it->name, vname)) continue;
      if (!may_change(*n, t)) return ERROR_ACCESS_DENIED;
      n->values.erase(it);
      changed = true;
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

uint32_t plat_reg_delete_key(HKEY key, const char* subkey) {
  std::lock_guard<std::mutex> g(state().mu);
  SubkeyRef ref;
  uint32_t rc = resolve_subkey(key, subkey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (ref.parts.empty() && (ref.base.soft || ref.base.path.empty())) return ERROR_ACCESS_DENIED;  // a hive's root stays
  const Target& full = ref.full;
  const Node* cur = read_node(full, rc);
  if (cur == nullptr) return rc == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : rc;
  Overlay below;  // the administrators' keys below a key on the way to them
  if ((rc = overlay_of(full, cur, below)) != ERROR_SUCCESS) return rc;
  auto has_subkeys = [&below](const Node& n) {
    bool any = false;
    each_subkey(&n, below, [&](const std::string&) { return any = true; });
    return any;
  };
  if (has_subkeys(*cur)) return ERROR_ACCESS_DENIED;
  return modify(full, [&](Node& root, bool& changed) -> uint32_t {
    std::vector<std::string> parent_path(full.path.begin(), full.path.end() - 1);
    Node* parent = find_node(&root, parent_path);
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    auto it = parent->kids.find(hive_fold(full.path.back()));
    if (it == parent->kids.end()) return ERROR_FILE_NOT_FOUND;
    Node& victim = *it->second;
    if (has_subkeys(victim)) return ERROR_ACCESS_DENIED;
    // An administrators' key goes only by an administrator's hand; any other
    // by its own rule or its parent's.
    const Area area = area_of(full);
    if (area == Area::kInside ? !may_change(victim, area)
                              : !may_change(victim, area) && !may_change(*parent, area_of(full, parent_path)))
      return ERROR_ACCESS_DENIED;
    parent->kids.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t plat_reg_enum_key_ex(HKEY key, uint32_t index, char* name, uint32_t* name_size) {
  std::lock_guard<std::mutex> g(state().mu);
  uint32_t rc;
  Overlay o;
  const Node* n = read_key(key, KEY_ENUMERATE_SUB_KEYS, rc, &o);
  if (n == nullptr) return rc;
  const std::string* found = nullptr;
  uint32_t i = 0;
  each_subkey(n, o, [&](const std::string& kid) {
    if (i++ == index) found = &kid;
    return found != nullptr;
  });
  return found == nullptr ? ERROR_NO_MORE_ITEMS : copy_name(*found, name, name_size);
}

uint32_t plat_reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t* /*reserved*/,
                             uint32_t* type, void* data, uint32_t* data_size) {
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(state().mu);
  uint32_t rc;
  const Node* n = read_key(key, KEY_QUERY_VALUE, rc);
  if (n == nullptr) return rc;
  if (index >= n->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = n->values[index];
  if ((rc = copy_name(v.name, name, name_size)) != ERROR_SUCCESS) return rc;
  if (type != nullptr) *type = v.type;
  return copy_out(v.data, data, data_size);
}

uint32_t plat_reg_query_info_key(HKEY key, uint32_t* subkeys, uint32_t* max_subkey_len, uint32_t* values,
                                 uint32_t* max_value_name_len, uint32_t* max_value_len) {
  std::lock_guard<std::mutex> g(state().mu);
  uint32_t rc;
  Overlay o;
  const Node* n = read_key(key, KEY_QUERY_VALUE, rc, &o);
  if (n == nullptr) return rc;
  size_t kids = 0, max_kid = 0, max_name = 0, max_data = 0;
  each_subkey(n, o, [&](const std::string& kid) {
    ++kids;
    max_kid = std::max(max_kid, kid.size());
    return false;
  });
  for (const auto& v : n->values) {
    max_name = std::max(max_name, v.name.size());
    max_data = std::max(max_data, v.data.size());
  }
  if (subkeys != nullptr) *subkeys = static_cast<uint32_t>(kids);
  if (max_subkey_len != nullptr) *max_subkey_len = static_cast<uint32_t>(max_kid);
  if (values != nullptr) *values = static_cast<uint32_t>(n->values.size());
  if (max_value_name_len != nullptr) *max_value_name_len = static_cast<uint32_t>(max_name);
  if (max_value_len != nullptr) *max_value_len = static_cast<uint32_t>(max_data);
  return ERROR_SUCCESS;
}

uint32_t plat_reg_is_admin_key(HKEY key, bool* admin) {
  if (admin == nullptr) return ERROR_INVALID_PARAMETER;
  *admin = false;
  std::lock_guard<std::mutex> g(state().mu);
  Target t;
  uint32_t access;
  if (!resolve(key, t, access)) return ERROR_INVALID_HANDLE;
  *admin = t.place == Place::kAdmin;
  return ERROR_SUCCESS;
}

uint32_t plat_reg_flush_key(HKEY key) {
  std::lock_guard<std::mutex> g(state().mu);
  Target t;
  uint32_t access;
  if (!resolve(key, t, access)) return ERROR_INVALID_HANDLE;
  const PlatCalls& sys = plat_calls();
  struct stat st;
  int fd = plat_open_regular_fd(t.file.c_str(), O_RDONLY, 0, st);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : open_error(errno);
  int rc = plat_fsync_fd(fd);
  int e = errno;
  sys.close(fd);
  std::string dir = folder_of(t.file);
  int dfd = plat_open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dfd >= 0) {
    if (rc == 0 && plat_fsync_fd(dfd) != 0) {
      rc = -1;
      e = errno;
    }
    sys.close(dfd);
  }
  return rc == 0 ? ERROR_SUCCESS : plat_error_from_errno(e);
}

uint32_t plat_reg_connect_registry(const char* machine, HKEY predefined, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!plat_is_this_machine(machine)) return ERROR_BAD_NETPATH;
  if (predefined_index(predefined) < 0) return ERROR_INVALID_HANDLE;
  return plat_reg_open_key_ex(predefined, nullptr, 0, KEY_MAXIMUM_ALLOWED, result);
}

uint32_t plat_reg_override_predef_key(HKEY predefined, HKEY new_key) {
  int index = predefined_index(predefined);
  if (index < 0) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(state().mu);
  State& s = state();
  if (new_key == nullptr) {
    s.overrides[index].reset();
    return ERROR_SUCCESS;
  }
  Target t;
  uint32_t access;
  if (!resolve(new_key, t, access)) return ERROR_INVALID_HANDLE;
  s.overrides[index] = std::move(t);
  return ERROR_SUCCESS;
}

// --- several values of one key in one change ----------------------------------

namespace {

// Makes one value change in the node n; true when a value changed.
bool change_value(Node& n, const PlatRegValueChange& c) {
  const std::string_view vname = value_name(c.name);
  auto it = std::find_if(n.values.begin(), n.values.end(), [&](const Value& v) { return hive_same_name(v.name, vname); });
  if (c.remove) {
    if (it == n.values.end()) return false;
    n.values.erase(it);
    return true;
  }
  std::string bytes(static_cast<const char*>(c.data), c.data == nullptr ? 0 : c.size);
  if (it == n.values.end()) {
    n.values.push_back(Value{std::string(vname), c.type, std::move(bytes)});
    return true;
  }
  if (it->type == c.type && it->data == bytes) return false;
  it->type = c.type;
  it->data = std::move(bytes);
  return true;
}

}  // namespace

uint32_t plat_reg_change_values(HKEY key, std::span<const PlatRegValueChange> changes) {
  bool sets = false;
  for (const auto& c : changes) {
    if (!c.remove && c.data == nullptr && c.size != 0) return ERROR_NOACCESS;
    if (value_name(c.name).size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    sets = sets || !c.remove;
  }
  std::lock_guard<std::mutex> g(state().mu);
  Target t;
  if (uint32_t rc = resolve_for(key, KEY_SET_VALUE, t); rc != ERROR_SUCCESS) return rc;
  bool held = false;
  if (uint32_t rc = held_below(t, held); rc != ERROR_SUCCESS) return rc;
  return modify(t, [&](Node& root, bool& changed) -> uint32_t {
    uint32_t r = ERROR_SUCCESS;
    // Only a change that sets a value makes a key that stands without a node.
    Node* n = target_node(root, t, sets, r, &changed, held);
    if (n == nullptr) return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
    if (!may_change(*n, t)) return ERROR_ACCESS_DENIED;
    for (const auto& c : changes) changed = change_value(*n, c) || changed;
    return ERROR_SUCCESS;
  });
}

}  // namespace plat
}  // namespace vorn
