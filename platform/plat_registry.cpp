// The registry over hive files.
//
// The hive files hold the text form of plat_hive_codec.h.
//
// Invariants: every change runs under the process's registry mutex and the
// exclusive flock(2) on "<hive>.lock"; it re-reads the hive, changes the tree,
// writes "<hive>.tmp.<pid>.<n>", forces it to the disk and renames it over the
// hive. Temporary files are made only under the hive's lock, so any that the
// lock holder finds were left by a writer that died mid-change: the holder
// removes them before it writes. Readers take no
// file lock: a rename replaces the whole file at once. A per-process copy of
// each hive is kept with the identity (device, inode), size, modification
// time and generation of the file it came from, and is re-read when any of
// them differs. A handle names its key by path, so a key deleted behind a
// handle's back gives ERROR_KEY_DELETED.

#include "platform/plat_registry.h"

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
#include <string>
#include <string_view>
#include <vector>

#include "platform/plat_access.h"
#include "platform/plat_calls.h"
#include "platform/plat_dirlist.h"
#include "platform/plat_error.h"
#include "platform/plat_folders.h"
#include "platform/plat_hive_codec.h"
#include "platform/plat_path.h"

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
// group) or the account's own folder.
enum class Place { kMachine, kUser };

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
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
  return s;
}

struct Hive {
  bool valid = false;
  Stamp stamp;
  uint64_t generation = 0;
  std::unique_ptr<Node> root;
};

// A key: its hive and its path below the hive root. soft: the key stands for
// a predefined key, which reads as empty when it does not exist yet and is
// created by the first change.
struct Target {
  std::string file;
  Place place = Place::kMachine;
  std::vector<std::string> path;
  bool soft = false;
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

// Keys that name a program or command line that another account will run are
// administrators' keys: the service database (every service's key with its
// Parameters) and the RunServices key of the machine hive. Whoever created
// them and whatever security they were created with, only root and the
// administration group (plat_caller_is_admin) may change them; an
// administrator may also create the keys on the way to them.
const std::vector<std::string> kAdminKeys[] = {
    {"SYSTEM", "CurrentControlSet", "Services"},
    {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "RunServices"},
};

// Where a key stands to the administrators' keys.
enum class Area { kNone, kOnTheWay, kInside };

std::string machine_hive_file();

Area admin_area(const std::string& file, const std::vector<std::string>& path) {
  Area area = Area::kNone;
  bool machine = false, asked = false;
  for (const auto& top : kAdminKeys) {
    const size_t n = std::min(top.size(), path.size());
    size_t i = 0;
    while (i < n && hive_same_name(top[i], path[i])) ++i;
    if (i < n) continue;
    if (!asked) {
      machine = file == machine_hive_file();
      asked = true;
    }
    if (!machine) return Area::kNone;
    if (path.size() >= top.size()) return Area::kInside;
    area = Area::kOnTheWay;
  }
  return area;
}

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

bool may_change(const Node& n, const Target& t) { return may_change(n, admin_area(t.file, t.path)); }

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
      t.file = machine_hive_file();
      t.path = {"SOFTWARE", "Classes"};
      break;
    case 1:  // HKEY_CURRENT_USER
      t.file = user_dir() + "/user.hive";
      t.place = Place::kUser;
      break;
    case 2:
      t.file = machine_hive_file();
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

// Reads the rest of fd into out, which keeps its capacity between calls.
bool read_whole(int fd, size_t size_hint, std::string& out) {
  size_t have = 0;
  out.resize(size_hint + 1);
  for (;;) {
    ssize_t n = plat_read_full(fd, out.data() + have, out.size() - have);
    if (n < 0) return false;
    have += static_cast<size_t>(n);
    if (have < out.size()) break;  // end of file
    out.resize(out.size() * 2);
  }
  out.resize(have);
  return true;
}

// Brings the cached copy of a hive up to date with its file and returns it.
// A missing file is an empty hive. Caller holds the mutex.
uint32_t load(const Target& t, Hive*& out) {
  Hive& h = state().hives[t.file];
  out = &h;
  const PlatCalls& sys = plat_calls();
  int fd = plat_open_fd(t.file.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return plat_error_from_errno(errno);
    if (!h.valid || h.stamp.exists) {
      h.stamp = Stamp{};
      h.generation = 0;
      h.root = empty_root(t.place);
      h.valid = true;
    }
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (sys.fstat(fd, &st) != 0) {
    int e = errno;
    sys.close(fd);
    return plat_error_from_errno(e);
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
        sys.close(fd);
        return ERROR_SUCCESS;
      }
    }
  }
  std::string& text = state().io_buf;
  bool ok = read_whole(fd, static_cast<size_t>(st.st_size), text);
  int e = errno;
  sys.close(fd);
  h.valid = false;
  if (!ok) return plat_error_from_errno(e);
  std::unique_ptr<Node> root;
  uint64_t generation = 0;
  if (!hive_decode(text, root_owner(t.place), root, generation)) return ERROR_REGISTRY_CORRUPT;
  h.root = std::move(root);
  h.generation = generation;
  h.stamp = s;
  h.valid = true;
  return ERROR_SUCCESS;
}

bool make_parents(const std::string& native_dir) {
  size_t i = 1;
  while (i < native_dir.size()) {
    size_t j = native_dir.find('/', i);
    if (j == std::string::npos) break;
    std::string cur = native_dir.substr(0, j);
    if (plat_calls().mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return true;
}

// Gives a file or folder of a hive that the caller has just created its
// access: an account's own hive is its alone; the machine-wide hives are
// shared state (plat_shared_access).
bool give_access(int fd, Place place, bool folder) {
  if (place == Place::kMachine) return plat_shared_apply(fd, folder);
  return plat_calls().fchmod(fd, folder ? 0700 : 0600) == 0;
}

// Makes sure the hive's folder exists, with the access of give_access.
uint32_t ensure_dir(const Target& t) {
  const PlatCalls& sys = plat_calls();
  std::string dir = t.file.substr(0, t.file.rfind('/'));
  struct stat st;
  if (sys.stat(dir.c_str(), &st) != 0) {
    if (!make_parents(dir)) return plat_error_from_errno(errno);
    if (sys.mkdir(dir.c_str(), 0700) != 0) {
      if (errno != EEXIST) return plat_error_from_errno(errno);
    } else {
      int fd = plat_open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
      if (fd >= 0) {
        (void)give_access(fd, t.place, true);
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
  std::string tmp = t.file + std::string(kTempInfix) + std::to_string(::getpid()) + "." +
                    std::to_string(++g_temp_counter);
  int fd = plat_open_fd(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return plat_error_from_errno(errno);
  struct stat st;
  bool ok = give_access(fd, t.place, false) && plat_write_full(fd, text.data(), text.size()) >= 0 &&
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
  h.stamp = stamp_of(st);
  return ERROR_SUCCESS;
}

// Holds the exclusive lock of a hive for one change.
class HiveLock {
 public:
  uint32_t acquire(const Target& t) {
    const PlatCalls& sys = plat_calls();
    std::string path = t.file + ".lock";
    fd_ = plat_open_fd(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0)
      (void)give_access(fd_, t.place, false);
    else if (errno == EEXIST)
      fd_ = plat_open_fd(path.c_str(), O_RDWR, 0);
    if (fd_ < 0) return plat_error_from_errno(errno);
    if (plat_retry_eintr([&] { return sys.flock(fd_, LOCK_EX); }) != 0) return plat_error_from_errno(errno);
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
  uint32_t rc = ensure_dir(t);
  if (rc != ERROR_SUCCESS) return rc;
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

// The node of a target in a root, creating a soft target's path when create
// is set; null with *rc set otherwise.
Node* target_node(Node& root, const Target& t, bool create, uint32_t& rc, bool* changed = nullptr) {
  Node* n = find_node(&root, t.path);
  if (n != nullptr) return n;
  if (!t.soft) {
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

// Read access to a target's node; a soft target that does not exist yet reads
// as an empty key (the static placeholder).
const Node* read_node(const Target& t, uint32_t& rc) {
  static const Node kEmpty;
  Hive* h = nullptr;
  rc = load(t, h);
  if (rc != ERROR_SUCCESS) return nullptr;
  const Node* n = find_node(h->root.get(), t.path);
  if (n != nullptr) return n;
  if (t.soft) return &kEmpty;
  rc = ERROR_KEY_DELETED;
  return nullptr;
}

// The node of a handle's key for a call that needs the rights in `need`;
// nullptr with rc set when the handle, its rights or the key fail. The node
// stays valid while the caller holds the mutex.
const Node* read_key(HKEY key, uint32_t need, uint32_t& rc) {
  Target t;
  if ((rc = resolve_for(key, need, t)) != ERROR_SUCCESS) return nullptr;
  return read_node(t, rc);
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

bool is_local_machine(const char* machine) {
  if (machine == nullptr) return true;
  std::string_view m(machine);
  while (!m.empty() && (m[0] == '\\' || m[0] == '/')) m.remove_prefix(1);
  if (m.empty() || m == "." || hive_same_name(m, "localhost")) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  std::string_view h(host);
  if (hive_same_name(m, h)) return true;
  size_t dot = h.find('.');
  return dot != std::string_view::npos && hive_same_name(m, h.substr(0, dot));
}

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
    if (!ref.full.soft) return ref.parts.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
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
  uint32_t disp = REG_OPENED_EXISTING_KEY;
  uint32_t granted = 0;
  if (existing != nullptr) {
    if ((rc = grant(*existing, ref.full, sam, granted)) != ERROR_SUCCESS) return rc;
  } else {
    if ((ref.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    bool open = sec != nullptr && sec->null_dacl;
    rc = modify(ref.full, [&](Node& root, bool& changed) -> uint32_t {
      uint32_t r = ERROR_SUCCESS;
      Node* n = target_node(root, ref.base, true, r, &changed);
      if (n == nullptr) return r;
      std::vector<std::string> path = ref.base.path;
      for (const auto& part : parts) {
        const Area parent_area = admin_area(ref.full.file, path);
        path.push_back(part);
        auto it = n->kids.find(hive_fold(part));
        if (it != n->kids.end()) {
          n = it->second.get();
          continue;
        }
        if (!may_change(*n, parent_area) &&
            !(admin_area(ref.full.file, path) != Area::kNone && plat_caller_is_admin()))
          return ERROR_ACCESS_DENIED;
        auto kid = std::make_unique<Node>();
        kid->name = part;
        kid->owner = ::geteuid();
        kid->open = open && &part == &parts.back();  // keys made on the way stay closed
        Node* next = kid.get();
        n->kids.emplace(hive_fold(part), std::move(kid));
        n = next;
        changed = true;
        disp = REG_CREATED_NEW_KEY;
      }
      return grant(*n, ref.full, sam, granted);
    });
    if (rc != ERROR_SUCCESS) return rc;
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
  std::string bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
  return modify(t, [&](Node& root, bool& changed) -> uint32_t {
    uint32_t r = ERROR_SUCCESS;
    Node* n = target_node(root, t, true, r, &changed);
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
  return modify(full, [&](Node& root, bool& changed) -> uint32_t {
    std::vector<std::string> parent_path(full.path.begin(), full.path.end() - 1);
    Node* parent = find_node(&root, parent_path);
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    auto it = parent->kids.find(hive_fold(full.path.back()));
    if (it == parent->kids.end()) return ERROR_FILE_NOT_FOUND;
    Node& victim = *it->second;
    if (!victim.kids.empty()) return ERROR_ACCESS_DENIED;
    // An administrators' key goes only by an administrator's hand; any other
    // by its own rule or its parent's.
    const Area area = admin_area(full.file, full.path);
    if (area == Area::kInside ? !may_change(victim, area)
                              : !may_change(victim, area) && !may_change(*parent, admin_area(full.file, parent_path)))
      return ERROR_ACCESS_DENIED;
    parent->kids.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t plat_reg_enum_key_ex(HKEY key, uint32_t index, char* name, uint32_t* name_size) {
  std::lock_guard<std::mutex> g(state().mu);
  uint32_t rc;
  const Node* n = read_key(key, KEY_ENUMERATE_SUB_KEYS, rc);
  if (n == nullptr) return rc;
  if (index >= n->kids.size()) return ERROR_NO_MORE_ITEMS;
  auto it = n->kids.begin();
  std::advance(it, index);
  return copy_name(it->second->name, name, name_size);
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
  const Node* n = read_key(key, KEY_QUERY_VALUE, rc);
  if (n == nullptr) return rc;
  size_t max_kid = 0, max_name = 0, max_data = 0;
  for (const auto& [folded, kid] : n->kids) max_kid = std::max(max_kid, kid->name.size());
  for (const auto& v : n->values) {
    max_name = std::max(max_name, v.name.size());
    max_data = std::max(max_data, v.data.size());
  }
  if (subkeys != nullptr) *subkeys = static_cast<uint32_t>(n->kids.size());
  if (max_subkey_len != nullptr) *max_subkey_len = static_cast<uint32_t>(max_kid);
  if (values != nullptr) *values = static_cast<uint32_t>(n->values.size());
  if (max_value_name_len != nullptr) *max_value_name_len = static_cast<uint32_t>(max_name);
  if (max_value_len != nullptr) *max_value_len = static_cast<uint32_t>(max_data);
  return ERROR_SUCCESS;
}

uint32_t plat_reg_flush_key(HKEY key) {
  std::lock_guard<std::mutex> g(state().mu);
  Target t;
  uint32_t access;
  if (!resolve(key, t, access)) return ERROR_INVALID_HANDLE;
  const PlatCalls& sys = plat_calls();
  int fd = plat_open_fd(t.file.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : plat_error_from_errno(errno);
  int rc = plat_fsync_fd(fd);
  int e = errno;
  sys.close(fd);
  std::string dir = t.file.substr(0, t.file.rfind('/'));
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
  if (!is_local_machine(machine)) return ERROR_BAD_NETPATH;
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

}  // namespace plat
}  // namespace vorn
