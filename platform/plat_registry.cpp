// The registry over hive files.
//
// Hive file format (text, one record a line, "\n" ends every line):
//
//   vorn-registry-hive 1 generation <n>
//   key "<path>" owner <uid>[ open]
//   value "<name>" <type> "<bytes>"
//
// - The first line names the format (version 1) and the hive's generation: a
//   number that grows by one with every change, so a reader can tell two
//   versions of the file apart even when size and times agree.
// - A key line starts a key; <path> is its name below the hive root with "\"
//   between the components ("" is the root). Keys are written parents first,
//   subkeys in case-blind name order. owner is the account that created the
//   key; "open" marks a key created with a null DACL.
// - Value lines belong to the key line before them, in the key's value order.
//   <type> is REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
//   REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD or REG_NONE, any
//   other type as a decimal number. The empty name is the default value.
// - Inside double quotes every byte stands for itself except '%', '"' and the
//   bytes outside 0x20..0x7E, which are written as '%' and two hexadecimal
//   digits: a REG_SZ "C:\dir" set with its terminator reads "C:\dir%00", the
//   REG_DWORD 1 reads "%01%00%00%00".
// - Empty lines and lines starting with '#' are ignored when read (and not
//   kept). Anything else that does not parse makes the whole hive unreadable
//   (ERROR_REGISTRY_CORRUPT): nothing is written over it.
//
// Invariants: every change runs under the process's registry mutex and the
// exclusive flock(2) on "<hive>.lock"; it re-reads the hive, changes the tree,
// writes "<hive>.tmp.<pid>.<n>" and renames it over the hive. Readers take no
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
#include "platform/plat_error.h"
#include "platform/plat_folders.h"
#include "platform/plat_path.h"

namespace vorn {
namespace {

constexpr std::string_view kMagic = "vorn-registry-hive 1";
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr uint32_t kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE |
                                   0x00040000u /* WRITE_DAC */ | 0x00080000u /* WRITE_OWNER */;

struct Value {
  std::string name;
  uint32_t type = REG_NONE;
  std::string data;
};

struct Node {
  std::string name;
  uint32_t owner = 0;
  bool open = false;
  std::vector<Value> values;
  std::map<std::string, std::unique_ptr<Node>> kids;  // by case-folded name
};

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Value* find_value(Node& n, std::string_view name) {
  for (auto& v : n.values)
    if (same_nocase(v.name, name)) return &v;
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
  static State s;
  return s;
}

std::atomic<uint32_t> g_temp_counter{0};

uint32_t err_from_errno(int e) {
  if (e == EACCES || e == EPERM || e == EROFS) return ERROR_ACCESS_DENIED;
  return plat_error_from_errno(e);
}

// --- the object group ------------------------------------------------------


bool in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  gid_t groups[256];
  int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// Whether the caller may change the key: root, its creator, or for an open
// key any member of the object group (anyone when no group is set).
bool may_change(const Node& n) {
  uid_t me = ::geteuid();
  if (me == 0 || n.owner == me) return true;
  if (!n.open) return false;
  gid_t gid;
  return !plat_object_group(gid) || in_group(gid);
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
      t.file = machine_dir() + "/machine.hive";
      t.path = {"SOFTWARE", "Classes"};
      break;
    case 1:  // HKEY_CURRENT_USER
      t.file = user_dir() + "/user.hive";
      t.place = Place::kUser;
      break;
    case 2:
      t.file = machine_dir() + "/machine.hive";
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

// Splits a subkey text at "\" (empty components skipped).
uint32_t split_subkey(const char* subkey, std::vector<std::string>& parts) {
  parts.clear();
  if (subkey == nullptr) return ERROR_SUCCESS;
  std::string_view s(subkey);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) {
      if (j - i > kMaxKeyName) return ERROR_INVALID_PARAMETER;
      parts.emplace_back(s.substr(i, j - i));
    }
    i = j + 1;
  }
  return ERROR_SUCCESS;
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
  uint32_t rc = split_subkey(subkey, out.parts);
  if (rc != ERROR_SUCCESS) return rc;
  out.full = out.base;
  out.full.path.insert(out.full.path.end(), out.parts.begin(), out.parts.end());
  if (!out.parts.empty()) out.full.soft = false;
  return ERROR_SUCCESS;
}

Node* find_node(Node* root, const std::vector<std::string>& path) {
  Node* n = root;
  for (const auto& part : path) {
    auto it = n->kids.find(fold(part));
    if (it == n->kids.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

std::unique_ptr<Node> empty_root(Place place) {
  auto root = std::make_unique<Node>();
  root->owner = place == Place::kUser ? ::geteuid() : 0;
  return root;
}

// --- the text form ----------------------------------------------------------

struct TypeName {
  uint32_t type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},       {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},         {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '%' && c != '"'; }

// Appends the quoted form of bytes (written through a raw pointer: hives are
// rewritten whole on every change, so this loop is the cost of a change).
void put_quoted(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = out.size();
  out.resize(at + bytes.size() * 3 + 2);
  char* w = out.data() + at;
  const auto* r = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = r + bytes.size();
  *w++ = '"';
  for (; r < end; ++r) {
    unsigned char c = *r;
    if (plain_byte(c)) {
      *w++ = static_cast<char>(c);
    } else {
      w[0] = '%';
      w[1] = kHex[c >> 4];
      w[2] = kHex[c & 15];
      w += 3;
    }
  }
  *w++ = '"';
  out.resize(static_cast<size_t>(w - out.data()));
}

void put_node(std::string& out, const Node& n, const std::string& path) {
  out += "key ";
  put_quoted(out, path);
  out += " owner ";
  out += std::to_string(n.owner);
  if (n.open) out += " open";
  out += '\n';
  for (const auto& v : n.values) {
    out += "value ";
    put_quoted(out, v.name);
    out += ' ';
    const char* tn = nullptr;
    for (const auto& row : kTypeNames)
      if (row.type == v.type) tn = row.name;
    if (tn != nullptr)
      out += tn;
    else
      out += std::to_string(v.type);
    out += ' ';
    put_quoted(out, v.data);
    out += '\n';
  }
  for (const auto& [folded, kid] : n.kids) put_node(out, *kid, path.empty() ? kid->name : path + "\\" + kid->name);
}

// The text of a hive, into out (a buffer kept between calls: a hive is
// rewritten whole on every change).
void serialize(const Hive& h, std::string& out) {
  out.clear();
  out += kMagic;
  out += " generation ";
  out += std::to_string(h.generation);
  out += '\n';
  put_node(out, *h.root, "");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text at s[pos] into out; pos moves past the closing quote.
bool get_quoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  const char* p = s.data() + pos + 1;
  const char* end = s.data() + s.size();
  // The decoded text is never longer than the quoted one.
  const char* close = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
  if (close == nullptr) return false;
  out.resize(static_cast<size_t>(close - p));
  char* w = out.data();
  char* w0 = w;
  for (; p < close; ++p) {
    if (*p != '%') {
      *w++ = *p;
      continue;
    }
    if (close - p < 3) return false;
    int hi = hex_digit(p[1]), lo = hex_digit(p[2]);
    if (hi < 0 || lo < 0) return false;
    *w++ = static_cast<char>(hi * 16 + lo);
    p += 2;
  }
  out.resize(static_cast<size_t>(w - w0));
  pos = static_cast<size_t>(close + 1 - s.data());
  return true;
}

// Reads a blank-separated word at s[pos] (after one blank).
bool get_word(std::string_view s, size_t& pos, std::string_view& word) {
  if (pos >= s.size() || s[pos] != ' ') return false;
  ++pos;
  size_t end = s.find(' ', pos);
  if (end == std::string_view::npos) end = s.size();
  word = s.substr(pos, end - pos);
  pos = end;
  return !word.empty();
}

bool parse_number(std::string_view w, uint64_t& n) {
  if (w.empty() || w.size() > 19) return false;
  n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The generation from the first line of a hive file.
bool parse_header(std::string_view line, uint64_t& generation) {
  if (line.substr(0, kMagic.size()) != kMagic) return false;
  size_t pos = kMagic.size();
  std::string_view w;
  generation = 0;
  if (pos == line.size()) return true;
  return get_word(line, pos, w) && w == "generation" && get_word(line, pos, w) && parse_number(w, generation) &&
         pos == line.size();
}

uint64_t name_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

// A hand-edited hive may name a value twice in one key: the last one wins, in
// the first one's place. Repeats are found through sorted name hashes, so the
// usual hive (no repeats) costs one sort per key.
void drop_repeated_values(Node& n) {
  if (n.values.size() > 1) {
    std::vector<uint64_t> hashes;
    hashes.reserve(n.values.size());
    for (const auto& v : n.values) hashes.push_back(name_hash(v.name));
    std::sort(hashes.begin(), hashes.end());
    if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) {
      std::vector<Value> kept;
      for (auto& v : n.values) {
        if (Value* first = [&]() -> Value* {
              for (auto& k : kept)
                if (same_nocase(k.name, v.name)) return &k;
              return nullptr;
            }()) {
          first->type = v.type;
          first->data = std::move(v.data);
        } else {
          kept.push_back(std::move(v));
        }
      }
      n.values = std::move(kept);
    }
  }
  for (auto& [folded, kid] : n.kids) drop_repeated_values(*kid);
}

bool parse_hive(std::string_view text, Place place, Hive& h) {
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos || !parse_header(text.substr(0, eol), h.generation)) return false;
  h.root = empty_root(place);
  Node* cur = nullptr;
  size_t pos = eol + 1;
  std::string a;
  while (pos < text.size()) {
    eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t p = 0;
    std::string_view w;
    if (line.substr(0, 4) == "key ") {
      p = 4;
      std::string_view owner_word;
      uint64_t owner = 0;
      if (!get_quoted(line, p, a) || !get_word(line, p, w) || w != "owner" || !get_word(line, p, owner_word) ||
          !parse_number(owner_word, owner) || owner > 0xFFFFFFFFu)
        return false;
      bool open = false;
      if (p < line.size()) {
        if (!get_word(line, p, w) || w != "open" || p != line.size()) return false;
        open = true;
      }
      std::vector<std::string> parts;
      if (split_subkey(a.c_str(), parts) != ERROR_SUCCESS) return false;
      Node* n = h.root.get();
      for (const auto& part : parts) {
        auto& slot = n->kids[fold(part)];
        if (!slot) {
          slot = std::make_unique<Node>();
          slot->name = part;
        }
        n = slot.get();
      }
      n->owner = static_cast<uint32_t>(owner);
      n->open = open;
      cur = n;
    } else if (line.substr(0, 6) == "value ") {
      p = 6;
      if (cur == nullptr) return false;
      cur->values.emplace_back();
      Value& v = cur->values.back();
      if (!get_quoted(line, p, v.name) || !get_word(line, p, w) || p >= line.size() || line[p] != ' ') return false;
      bool known = false;
      for (const auto& row : kTypeNames)
        if (w == row.name) {
          v.type = row.type;
          known = true;
        }
      uint64_t n = 0;
      if (!known) {
        if (!parse_number(w, n) || n > 0xFFFFFFFFu) return false;
        v.type = static_cast<uint32_t>(n);
      }
      ++p;
      if (!get_quoted(line, p, v.data) || p != line.size()) return false;
    } else {
      return false;
    }
  }
  drop_repeated_values(*h.root);
  return true;
}

// --- files ------------------------------------------------------------------

// Reads the rest of fd into out, which keeps its capacity between calls.
bool read_all(int fd, off_t size_hint, std::string& out) {
  size_t have = 0;
  out.resize(static_cast<size_t>(size_hint) + 1);
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Brings the cached copy of a hive up to date with its file and returns it.
// A missing file is an empty hive. Caller holds the mutex.
uint32_t load(const Target& t, Hive*& out) {
  Hive& h = state().hives[t.file];
  out = &h;
  int fd;
  do {
    fd = ::open(t.file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return err_from_errno(errno);
    if (!h.valid || h.stamp.exists) {
      h.stamp = Stamp{};
      h.generation = 0;
      h.root = empty_root(t.place);
      h.valid = true;
    }
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err_from_errno(e);
  }
  Stamp s = stamp_of(st);
  if (h.valid && h.stamp == s) {
    char head[96];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    uint64_t gen = 0;
    if (n > 0) {
      std::string_view hv(head, static_cast<size_t>(n));
      size_t eol = hv.find('\n');
      if (eol != std::string_view::npos && parse_header(hv.substr(0, eol), gen) && gen == h.generation) {
        ::close(fd);
        return ERROR_SUCCESS;
      }
    }
  }
  std::string& text = state().io_buf;
  bool ok = read_all(fd, st.st_size, text);
  int e = errno;
  ::close(fd);
  h.valid = false;
  if (!ok) return err_from_errno(e);
  Hive fresh;
  if (!parse_hive(text, t.place, fresh)) return ERROR_REGISTRY_CORRUPT;
  h.root = std::move(fresh.root);
  h.generation = fresh.generation;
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
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return true;
}

// Makes sure the hive's folder exists: the machine folder belongs to the
// object group (set-group-id, group-writable) when one is set; an account's
// folder is its own alone.
uint32_t ensure_dir(const Target& t) {
  std::string dir = t.file.substr(0, t.file.rfind('/'));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (!make_parents(dir)) return err_from_errno(errno);
    gid_t gid = 0;
    bool grouped = t.place == Place::kMachine && plat_object_group(gid);
    mode_t mode = t.place == Place::kUser ? 0700 : grouped ? 02775 : 0755;
    if (::mkdir(dir.c_str(), mode) != 0) {
      if (errno != EEXIST) return err_from_errno(errno);
    } else {
      if (grouped && ::chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        // Not a member of the group: the folder stays the creator's.
      }
      ::chmod(dir.c_str(), mode);
    }
    if (::stat(dir.c_str(), &st) != 0) return err_from_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  uid_t me = ::geteuid();
  if (t.place == Place::kUser && me != 0 && st.st_uid != me) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

mode_t file_mode(Place place) {
  gid_t gid;
  if (place == Place::kUser) return 0600;
  return plat_object_group(gid) ? 0664 : 0644;
}

// Writes the hive as a new file and renames it over the old one.
uint32_t store(const Target& t, Hive& h) {
  std::string& text = state().io_buf;
  serialize(h, text);
  std::string tmp = t.file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++g_temp_counter);
  mode_t mode = file_mode(t.place);
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err_from_errno(errno);
  ::fchmod(fd, mode);
  struct stat st;
  bool ok = write_all(fd, text) && ::fstat(fd, &st) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmp.c_str(), t.file.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  }
  h.stamp = stamp_of(st);
  return ERROR_SUCCESS;
}

// Holds the exclusive lock of a hive for one change.
class HiveLock {
 public:
  uint32_t acquire(const Target& t) {
    std::string path = t.file + ".lock";
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode(t.place));
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return err_from_errno(errno);
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return err_from_errno(errno);
    return ERROR_SUCCESS;
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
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
    auto& slot = n->kids[fold(part)];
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

uint32_t grant(const Node& n, uint32_t sam, uint32_t& access) {
  if ((sam & KEY_MAXIMUM_ALLOWED) != 0) {
    access = may_change(n) ? KEY_ALL_ACCESS : KEY_READ;
    return ERROR_SUCCESS;
  }
  if ((sam & kChangeRights) != 0 && !may_change(n)) return ERROR_ACCESS_DENIED;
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
  if (m.empty() || m == "." || same_nocase(m, "localhost")) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  std::string_view h(host);
  if (same_nocase(m, h)) return true;
  size_t dot = h.find('.');
  return dot != std::string_view::npos && same_nocase(m, h.substr(0, dot));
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
  if ((rc = grant(*n, sam, granted)) != ERROR_SUCCESS) return rc;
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
    if ((rc = grant(*existing, sam, granted)) != ERROR_SUCCESS) return rc;
  } else {
    if ((ref.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    bool open = sec != nullptr && sec->null_dacl;
    rc = modify(ref.full, [&](Node& root, bool& changed) -> uint32_t {
      uint32_t r = ERROR_SUCCESS;
      Node* n = target_node(root, ref.base, true, r, &changed);
      if (n == nullptr) return r;
      for (const auto& part : parts) {
        auto it = n->kids.find(fold(part));
        if (it != n->kids.end()) {
          n = it->second.get();
          continue;
        }
        if (!may_change(*n)) return ERROR_ACCESS_DENIED;
        auto kid = std::make_unique<Node>();
        kid->name = part;
        kid->owner = ::geteuid();
        kid->open = open && &part == &parts.back();  // keys made on the way stay closed
        Node* next = kid.get();
        n->kids.emplace(fold(part), std::move(kid));
        n = next;
        changed = true;
        disp = REG_CREATED_NEW_KEY;
      }
      return grant(*n, sam, granted);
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
    if (!same_nocase(v.name, value_name(name))) continue;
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
    if (!may_change(*n)) return ERROR_ACCESS_DENIED;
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
  for (const auto& v : cur->values) present = present || same_nocase(v.name, vname);
  if (!present) return ERROR_FILE_NOT_FOUND;
  return modify(t, [&](Node& root, bool& changed) -> uint32_t {
    uint32_t r = ERROR_SUCCESS;
    Node* n = target_node(root, t, false, r);
    if (n == nullptr) return r == ERROR_KEY_DELETED ? r : ERROR_FILE_NOT_FOUND;
    for (auto it = n->values.begin(); it != n->values.end(); ++it) {
      if (!same_nocase(it->name, vname)) continue;
      if (!may_change(*n)) return ERROR_ACCESS_DENIED;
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
    auto it = parent->kids.find(fold(full.path.back()));
    if (it == parent->kids.end()) return ERROR_FILE_NOT_FOUND;
    Node& victim = *it->second;
    if (!victim.kids.empty()) return ERROR_ACCESS_DENIED;
    if (!may_change(victim) && !may_change(*parent)) return ERROR_ACCESS_DENIED;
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
  int fd = ::open(t.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : err_from_errno(errno);
  int rc = ::fsync(fd);
  ::close(fd);
  std::string dir = t.file.substr(0, t.file.rfind('/'));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return rc == 0 ? ERROR_SUCCESS : ERROR_CANTWRITE;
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
