// Installation directory, search path, directories, user names and product
// libraries.

#include "runtime/files/install.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/plat_dll.h"
#include "platform/plat_error.h"
#include "platform/plat_file.h"
#include "platform/plat_fileinfo.h"
#include "platform/plat_folders.h"
#include "platform/plat_path.h"
#include "platform/plat_process.h"
#include "runtime/files/fileutil.h"
#include "runtime/base/heap.h"
#include "runtime/files/options.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Creates missing directories, finds files by probing a series of directories, remembers the
// installation directory and the user name, and loads libraries from folders recorded in the
// registry. Directory creation classifies each prefix of a path and passes the missing ones to a
// creator function. Lookups build directory-plus-name paths and leave the matching directory in
// the caller's buffer. The remembered strings live in globals without a lock, and callers receive
// pointers into them, so a reset or a new value ends the life of those pointers. The library
// loader walks registry keys through an iterator that holds one open key at a time.
DirCreator g_creator = create_directory;
std::string g_install_dir;
bool g_install_known = false;
std::string g_user_name;
bool g_user_known = false;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The test of p[0] keeps p[1] from being read past the end of an empty text. A drive prefix alone
// is enough here, with or without a separator after it. p must not be null.
bool is_absolute(const char* p) { return is_sep(p[0]) || (p[0] != '\0' && p[1] == ':'); }

// 1 directory, 0 something else, -1 nothing.
int kind_of(const std::string& path) {
  int type = -1;
  if (path.empty() || path_type(path.c_str(), &type) == 0) return -1;
  return type == kFileTypeDirectory ? 1 : 0;
}

// Creates the directories before each separator from position from on.
int create_forward(const std::string& path, size_t from, DirCreator creator) {
  // For "a/b/c" from 0 the prefixes are "a" and "a/b"; "c" has no separator after it and is never
  // created. With a trailing separator, "a/b/c/" creates "a/b/c" too.
  for (size_t i = from; i < path.size(); ++i) {
    if (!is_sep(path[i])) continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || (prefix.size() == 2 && prefix[1] == ':')) continue;  // the root, a drive
    int kind = kind_of(prefix);
    if (kind == 0) return 0;
    if (kind == 1) continue;
    if (creator == nullptr) return 0;
    // Errno 17 counts as success because the directory may have appeared between the kind_of test
    // and this call.
    if (creator(prefix.c_str()) != 0 && get_errno() != 17) return 0;
  }
  return 1;
}

// The returned pointer reads g_install_dir itself and holds only until that string is next
// assigned or cleared.
const char* remember_install_dir(const std::string& dir) {
  g_install_dir = dir;
  g_install_known = true;
  return g_install_dir.c_str();
}

// The directory of the running program, "/"-separated.
std::string program_dir() {
  std::string p = plat::plat_process_program_path();
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// Tries the directories of PATH, which are native paths.
bool try_native_list(const char* list, const char* name, char* dir, size_t size) {
  std::string_view rest(list);
  for (;;) {
    size_t cut = rest.find(':');
    std::string element(rest.substr(0, cut));
    std::string d = element.empty() ? element : plat::plat_path_from_native(element);
    // Empty elements between separators are skipped, but an empty last one is tried, as in
    // try_list. The size test comes before the lookup so the copy below must fit. Unlike try_dir,
    // dir is written only on a match.
    if ((!element.empty() || cut == std::string_view::npos) && d.size() + 1 <= size &&
        dir_file_exists(name, d.c_str(), size)) {
      std::memcpy(dir, d.c_str(), d.size() + 1);
      return true;
    }
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

bool try_dir(const std::string& d, const char* name, char* dir, size_t size) {
  if (d.size() + 1 > size) return false;
  // The candidate is copied before it is tested, so after a failed search dir may hold the last
  // directory tried. Callers must go by the result, not by the buffer.
  std::memcpy(dir, d.c_str(), d.size() + 1);
  return dir_file_exists(name, dir, size);
}

// Tries every element of list split at sep: the non-empty ones before a
// separator, and the text after the last one even when empty.
bool try_list(const char* list, char sep, const char* name, char* dir, size_t size) {
  std::string_view rest(list);
  for (;;) {
    size_t cut = rest.find(sep);
    std::string element(rest.substr(0, cut));
    if (cut == std::string_view::npos) return try_dir(element, name, dir, size);
    if (!element.empty() && try_dir(element, name, dir, size)) return true;
    rest.remove_prefix(cut + 1);
  }
}

// Whether list, split at sep, holds dir as one of its elements (a trailing "/"
// on either side aside).
bool list_holds(const char* list, char sep, std::string_view dir) {
  if (list == nullptr) return false;
  // Stops at one character so that "/" stays "/" and does not become an empty element. "/opt/bin/"
  // and "/opt/bin" compare equal.
  auto trimmed = [](std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  dir = trimmed(dir);
  std::string_view rest(list);
  for (;;) {
    size_t cut = rest.find(sep);
    if (trimmed(rest.substr(0, cut)) == dir) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

// --- directories -------------------------------------------------------------------

int create_directory(const char* path) {
  if (path != nullptr && plat::plat_create_directory(path)) return 0;
  // A null path never reaches the system, so its error is chosen here and becomes errno 2.
  // Otherwise the last error is read straight after the failed call, before another call can
  // replace it.
  uint32_t e = path == nullptr ? ERROR_PATH_NOT_FOUND : plat::plat_last_error();
  set_errno(e == ERROR_ACCESS_DENIED || e == ERROR_LOGON_FAILURE ? 13 : e == ERROR_ALREADY_EXISTS ? 17 : 2);
  return -1;
}

DirCreator dir_creator_get() { return g_creator; }
// Replacing null here keeps g_creator callable at all times. The _with functions do accept a null
// creator: they then only check, and a missing directory gives 0.
void dir_creator_set(DirCreator creator) { g_creator = creator != nullptr ? creator : create_directory; }

int make_dirs(const char* path) { return make_dirs_with(path, g_creator); }

int make_dirs_with(const char* path, DirCreator creator) {
  if (path == nullptr || std::strlen(path) >= kPathMax) return 0;
  std::string p(path);
  bool any_sep = false;
  // Searches backwards for the deepest prefix that is already a directory, then creates forwards
  // from there. For "a/b/c/d" with only "a" present, "a/b/c" and "a/b" are passed over, "a"
  // matches, and create_forward makes "a/b" and then "a/b/c". A prefix that is a file does not
  // stop this scan; create_forward meets it and returns 0.
  for (size_t i = p.size(); i-- > 0;) {
    if (!is_sep(p[i])) continue;
    any_sep = true;
    std::string prefix = p.substr(0, i);
    if (prefix.empty() || kind_of(prefix) == 1) return create_forward(p, i + 1, creator);
  }
  return any_sep ? create_forward(p, 0, creator) : 1;
}

int make_dirs_expand(const char* text) { return make_dirs_expand_with(text, g_creator); }

int make_dirs_expand_with(const char* text, DirCreator creator) {
  char path[kPathMax + 1];
  size_t size = sizeof path;
  expand_vars_env(text, path, &size);
  return make_dirs_with(path, creator);
}

int make_dirs_forward(const char* path) { return make_dirs_forward_with(path, g_creator); }

int make_dirs_forward_with(const char* path, DirCreator creator) {
  if (path == nullptr || *path == '\0') return 0;
  std::string p(path);
  for (size_t i = 0; i < p.size() && i < kPathMax; ++i) {
    if (!is_sep(p[i]) || i == 0) continue;
    std::string prefix = p.substr(0, i);
    // The creator's result is not looked at: a failure on the way shows in the final check of the
    // whole path. A leading separator is skipped, since the prefix before it is empty.
    if (kind_of(prefix) < 0 && creator != nullptr) creator(prefix.c_str());
  }
  int kind = kind_of(p);
  // The kinds 1 (directory) and 0 (something else) are also the results promised to the caller;
  // only -1 goes on to creation.
  if (kind >= 0) return kind;
  if (creator == nullptr) return 0;
  return creator(path) == 0 || get_errno() == 17 ? 1 : 0;
}

int ensure_dir(const char* path) { return ensure_dir_with(path, g_creator); }

int ensure_dir_with(const char* path, DirCreator creator) {
  if (path == nullptr) return 0;
  int kind = kind_of(path);
  if (kind >= 0) return kind;
  if (creator == nullptr) return 0;
  // Another process may create the directory after the kind_of test; errno 17 then still means
  // that the path exists.
  return creator(path) == 0 || get_errno() == 17 ? 1 : 0;
}

char* path_basename_copy(const char* path, const char* suffix) {
  if (path == nullptr) return nullptr;
  const char* sep = path_last_sep(path);
  std::string base(sep != nullptr ? sep + 1 : path);
  if (suffix != nullptr && *suffix != '\0') {
    // Finds the first occurrence, not only one at the end: "a.txt.bak" with the suffix ".txt"
    // gives "a".
    size_t at = base.find(suffix);
    if (at != std::string::npos) base.resize(at);
  }
  return heap_strdup(base.c_str());
}

char* path_dirname_copy(const char* path) {
  if (path == nullptr) return nullptr;
  const char* sep = path_last_sep(path);
  if (sep == nullptr) return nullptr;
  // The separator itself is dropped, so "/x" gives an empty text, not null.
  return heap_strdup(std::string(path, static_cast<size_t>(sep - path)).c_str());
}

size_t copy_range(char* buffer, size_t size, const char* start, const char* end) {
  if (buffer == nullptr || start == nullptr || end == nullptr || end < start) return 0;
  size_t n = static_cast<size_t>(end - start);
  // A text that does not fit is refused whole and the buffer stays untouched. An empty range with
  // room for the terminator writes an empty text and returns 0 as well, so 0 alone does not tell
  // the two apart.
  if (n + 1 > size) return 0;
  std::memcpy(buffer, start, n);
  buffer[n] = '\0';
  return n;
}

// --- search path ---------------------------------------------------------------------

bool dir_file_exists(const char* name, const char* directory, size_t /*size*/) {
  if (name == nullptr || directory == nullptr) return false;
  size_t dl = std::strlen(directory);
  std::string path(directory);
  if (dl == 0 || !is_sep(directory[dl - 1])) path += '\\';
  path += name;
  // The longest path tried has 259 characters, which with its terminator fills kPathMax.
  if (path.size() >= kPathMax) return false;
  // No type is asked for, so a directory called name counts as found too.
  return path_type(path.c_str(), nullptr) != 0;
}

bool search_path_find(const char* name, char* dir, size_t size) {
  if (name == nullptr || dir == nullptr || size == 0) return false;
  // The first lookup fixes the running program's directory as the installation directory when none
  // is known. install_dir and install_dir_init then return it, so an earlier lookup decides their
  // answer.
  if (!g_install_known) {
    std::string d = program_dir();
    if (!d.empty()) remember_install_dir(d);
  }
  if (g_install_known && try_dir(g_install_dir, name, dir, size)) return true;
  std::string cwd;
  if (plat::plat_file_current_dir(cwd) && try_dir(cwd, name, dir, size)) return true;
  // VORNPATH replaces PATH rather than preceding it: once it is set, a miss in its list ends the
  // search.
  if (const char* vp = env_get("VORNPATH")) return try_list(vp, ';', name, dir, size);
  if (const char* p = env_get("PATH")) return try_native_list(p, name, dir, size);
  return false;
}

bool search_dirlist_find(const char* list, const char* name, char* dir, size_t size) {
  if (list == nullptr || name == nullptr || dir == nullptr || size == 0) return false;
  return try_list(list, ';', name, dir, size);
}

const char* install_dir() { return g_install_known ? g_install_dir.c_str() : env_get("VORNDIR"); }

const char* install_dir_from_program(const char* program) {
  if (program == nullptr || *program == '\0') return nullptr;
  std::string dir;
  const char* sep = path_last_sep(program);
  if (is_absolute(program)) {
    dir.assign(program, sep != nullptr ? static_cast<size_t>(sep - program) : 0);
  } else if (program[0] == '.' || sep != nullptr) {
    std::string cwd;
    if (!plat::plat_file_current_dir(cwd)) return nullptr;
    // With the current directory "/w" and the program "bin/run", full is "/w\bin/run". Cutting at
    // the last separator of either kind leaves "/w\bin", which the loop below turns into "/w/bin".
    std::string full = cwd + "\\" + program;
    dir = full.substr(0, full.find_last_of("/\\"));
  } else {
    char found[kPathMax + 1];
    std::string exe = std::string(program) + ".exe";
    // The name is tried as given through every directory first, and only then with ".exe", so a
    // plain match late in the path wins over an ".exe" match early in it.
    if (search_path_find(program, found, sizeof found) || search_path_find(exe.c_str(), found, sizeof found))
      dir = found;
    else
      return nullptr;
  }
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The environment is set before the directory is remembered, so a failure here leaves the
  // remembered value as it was.
  if (env_put("VORNDIR", 7, dir.data(), dir.size()) == nullptr) return nullptr;
  remember_install_dir(dir);
  // PATH is the system's own list: it gets the directory as the system names
  // it, unless the directory already is one of its elements. The test is by
  // whole element: a text search would take "/mnt/opt/bin:" for "/opt/bin:".
  std::string native;
  if (plat::plat_native_path(dir, native) && !list_holds(env_get("PATH"), ':', native)) {
    const char* cur = env_get("PATH");
    // The old list is copied into value before env_put replaces the entry that cur points to.
    std::string value = native + ":" + (cur != nullptr ? cur : "");
    env_put("PATH", 4, value.data(), value.size());
  }
  return g_install_dir.c_str();
}

const char* install_dir_init(const char* program) {
  if (g_install_known) return g_install_dir.c_str();
  return install_dir_from_program(program);
}

// Clears only the remembered values. The directory creator and the variables already written
// (VORNDIR, PATH, LOGNAME) stay, so the next user_name call reads the environment as it now
// stands.
void install_state_reset() {
  g_install_dir.clear();
  g_install_known = false;
  g_user_name.clear();
  g_user_known = false;
}

// --- user names ------------------------------------------------------------------------

char* os_user_name(char* buffer, size_t* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return buffer;
  // A name that is too long is replaced, not cut, as a cut one could pass for another account.
  // "alice" needs a size of 6; with 5 the buffer gets the start of "unknown" instead.
  std::string name = plat::plat_user_name();
  // A name that does not fit, or none, gives "unknown" (as far as it fits).
  if (name.empty() || name.size() + 1 > *size) name = "unknown";
  *size = strlcpy_len(buffer, *size, name.c_str()) + 1;  // the terminator counts
  return buffer;
}

const char* user_name_set_default(const char* name) {
  // The first name wins: later calls change nothing and get the remembered one back. An empty name
  // is remembered like any other; null is not.
  if (!g_user_known && name != nullptr) {
    g_user_name = name;
    g_user_known = true;
  }
  return g_user_known ? g_user_name.c_str() : nullptr;
}

const char* logname_strip_domain() {
  const char* v = env_get("LOGNAME");
  if (v == nullptr) return nullptr;
  const char* slash = std::strrchr(v, '\\');
  if (slash == nullptr) return v;
  // The part after the backslash is copied first, because it lies inside the very entry that
  // env_put is about to replace. The value is then read again, since v may no longer be valid.
  std::string rest(slash + 1);
  env_put("LOGNAME", 7, rest.data(), rest.size());
  return env_get("LOGNAME");
}

const char* logname_from_system() {
  std::string name = plat::plat_user_name();
  if (name.empty()) return nullptr;
  if (name.size() > 255) name.resize(255);
  const char* entry = env_put("LOGNAME", 7, name.data(), name.size());
  if (entry == nullptr) return nullptr;
  // Remembered only after LOGNAME was set, and with the same cut to 255 characters, so the two
  // agree when nothing was remembered before.
  user_name_set_default(name.c_str());
  return entry;
}

const char* user_name() {
  if (g_user_known) return g_user_name.c_str();
  if (const char* u = env_get("USERNAME")) return user_name_set_default(u);
  if (env_get("LOGNAME") != nullptr) {
    const char* l = logname_strip_domain();
    if (l != nullptr) return user_name_set_default(l);
  }
  // On success logname_from_system has already remembered the name, so the line below needs only
  // to read it.
  if (logname_from_system() == nullptr) return nullptr;
  return g_user_known ? g_user_name.c_str() : nullptr;
}

// --- installed products -------------------------------------------------------------------

const char* maker_name(int index) {
  static const char* const kMakers[] = {"WDM", "WMR"};
  return index >= 0 && index < 2 ? kMakers[index] : nullptr;
}

namespace {

// Clearing the handle makes a second call harmless, so the destructor, settle and product_keys_end
// can all call this on the same iterator.
void close_key(ProductKeyIterator& it) {
  if (it.key != nullptr) plat::plat_reg_close_key(it.key);
  it.key = nullptr;
}

// Opens the key at the iterator's position, or moves on until one opens.
void settle(ProductKeyIterator& it) {
  // The order is user WDM, user WMR, machine WDM, machine WMR. It either returns with a key open
  // or ends at pass 2, maker 0 with no key, which equals a default-constructed iterator; the loops
  // use one of those as their end. maker_index stays 0 or 1 here, so maker_name never gives null
  // to the format.
  while (it.pass < 2) {
    close_key(it);
    if (it.product != nullptr)
      snprintf_bounded(it.key_path, sizeof it.key_path, "Software\\%s\\InstalledProducts\\%s",
                       maker_name(it.maker_index), it.product);
    else
      snprintf_bounded(it.key_path, sizeof it.key_path, "Software\\%s\\InstalledProducts", maker_name(it.maker_index));
    HKEY root = it.pass == 0 ? it.user_root : HKEY_LOCAL_MACHINE;
    if (plat::plat_reg_open_key_ex(root, it.key_path, 0, KEY_READ, &it.key) == ERROR_SUCCESS) return;
    // Drops whatever the failed open may have left in key, so that close_key does not close a
    // handle this iterator does not own.
    it.key = nullptr;
    if (++it.maker_index == 2) {
      it.maker_index = 0;
      ++it.pass;
    }
  }
}

}  // namespace

// The assignment closes the target's key first. That is sound on a new object because the member
// initializers have already set key to null.
ProductKeyIterator::ProductKeyIterator(ProductKeyIterator&& o) noexcept { *this = std::move(o); }

ProductKeyIterator& ProductKeyIterator::operator=(ProductKeyIterator&& o) noexcept {
  if (this == &o) return *this;
  close_key(*this);
  std::memcpy(key_path, o.key_path, sizeof key_path);
  pass = o.pass;
  maker_index = o.maker_index;
  user_root = o.user_root;
  key = o.key;
  product = o.product;
  // The open key now has one owner: without this both destructors would close it. Pass 2 makes
  // product_keys_next on the source return at once.
  o.key = nullptr;
  o.pass = 2;
  return *this;
}

ProductKeyIterator::~ProductKeyIterator() { close_key(*this); }

void product_keys_begin(ProductKeyIterator& it, const char* product) {
  close_key(it);
  it.pass = 0;
  it.maker_index = 0;
  // Only the pointer is kept, so the product text must outlive the walk. user_root is left alone,
  // so a root set before this call is the one used for pass 0.
  it.product = product;
  settle(it);
}

void product_keys_end(ProductKeyIterator& it) {
  close_key(it);
  it.pass = 2;
  it.maker_index = 0;
}

void product_keys_next(ProductKeyIterator& it) {
  if (it.pass >= 2) return;
  if (++it.maker_index == 2) {
    it.maker_index = 0;
    ++it.pass;
  }
  settle(it);
  // When the step above already reached pass 2, settle's loop does not run and the last key is
  // still open; this call closes it.
  if (it.pass >= 2) product_keys_end(it);
}

namespace {

// A REG_SZ value as text (the stored bytes up to a terminator).
bool read_sz(HKEY key, const char* name, std::string& out) {
  uint32_t type = 0, size = 0;
  // The first query passes no buffer and only learns the type and the size; the second one fetches
  // the bytes. out is not touched on failure.
  if (plat::plat_reg_query_value_ex(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::string bytes(size, '\0');
  if (plat::plat_reg_query_value_ex(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return false;
  bytes.resize(size);
  // Going through c_str cuts at the first NUL: four stored bytes "abc" plus NUL give a text of
  // length 3. A value stored without a NUL is still bounded by the string's own terminator.
  out.assign(bytes.c_str());
  return true;
}

}  // namespace

bool installed_product_value(const char* product, char* buffer, size_t size, const char* value_name) {
  ProductKeyIterator it, end;
  for (product_keys_begin(it, product); !(it == end); product_keys_next(it)) {
    std::string v;
    if (!read_sz(it.key, value_name, v)) continue;
    // A value that is found but does not fit ends the search; later keys are not tried. As the
    // user's keys come first, their value takes precedence over the machine's.
    if (buffer == nullptr || v.size() + 1 > size) return false;
    std::memcpy(buffer, v.c_str(), v.size() + 1);
    return true;
  }
  return false;
}

bool installed_product_exists(const char* product) {
  ProductKeyIterator it;
  product_keys_begin(it, product);
  // product_keys_begin stops at the first key that opens, so a pass below 2 means that one is
  // open. The destructor closes it.
  return it.pass < 2;
}

void* load_library_from_dir(const char* directory, const char* file) {
  if (directory == nullptr || file == nullptr || !is_absolute(directory)) return nullptr;
  std::string path(directory);
  if (!path.empty() && !is_sep(path.back())) path += '/';
  path += file;
  return plat::plat_dll_open(path);
}

int installed_product_try(HKEY key, unsigned index, const char* file, void** module) {
  char name[64];
  uint32_t n = sizeof name;
  uint32_t rc = plat::plat_reg_enum_key_ex(key, index, name, &n);
  // Result 1 also stands for the end of the enumeration, and *module is then left untouched. The
  // caller must set it to null beforehand to tell the end from a loaded library.
  if (rc == ERROR_NO_MORE_ITEMS) return 1;
  if (rc != ERROR_SUCCESS) return 0;
  HKEY sub = nullptr;
  if (plat::plat_reg_open_key_ex(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return 0;
  std::string dir;
  bool have = read_sz(sub, "InstallPath", dir);
  // Closed before the value is judged, so none of the returns below leaves the subkey open.
  plat::plat_reg_close_key(sub);
  if (!have) return 0;
  void* m = load_library_from_dir(dir.c_str(), file);
  if (m == nullptr) return 0;
  if (module != nullptr) *module = m;
  return 1;
}

void* load_product_library(const char* product, const char* file) {
  if (file == nullptr) return nullptr;
  std::string own = program_dir();
  if (!own.empty())
    if (void* m = load_library_from_dir(own.c_str(), file)) return m;
  char buf[kPathMax + 1];
  if (product != nullptr) {
    char def[kPathMax + 1];
    // If the default value of product "a" is "b", the InstallPath of "b" decides. Once a folder
    // has been chosen its result is final: a library that fails to load from it gives null, with
    // no further folder tried.
    if (installed_product_value(product, def, sizeof def, nullptr)) {
      // The default value names the product whose InstallPath counts; failing
      // that it is the directory itself.
      if (installed_product_value(def, buf, sizeof buf, "InstallPath")) return load_library_from_dir(buf, file);
      return load_library_from_dir(def, file);
    }
    if (installed_product_value(product, buf, sizeof buf, "InstallPath")) return load_library_from_dir(buf, file);
    return nullptr;
  }
  ProductKeyIterator it, end;
  for (product_keys_begin(it, nullptr); !(it == end); product_keys_next(it)) {
    // At most 100 subkeys of each key are tried. A subkey that has no path or whose library does
    // not load gives 0, and the walk goes on to the next index.
    for (unsigned i = 0; i < 100; ++i) {
      void* m = nullptr;
      if (installed_product_try(it.key, i, file, &m) == 1) {
        // Returning from inside the walk needs no product_keys_end, as the iterator's destructor
        // closes the key.
        if (m != nullptr) return m;
        break;  // this key's subkeys are done
      }
    }
  }
  return nullptr;
}


// --- bounded copies ---------------------------------------------------------------------

char* text_copy_bounded(char* buffer, size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return buffer;
  size_t n = 0;
  if (text != nullptr)
    while (n + 1 < size && text[n] != '\0') ++n;
  if (n > 0) std::memcpy(buffer, text, n);
  // Clears everything after the text, not just one byte. With size 4, "abcdef" becomes "abc" and a
  // NUL, and "a" is followed by three NULs. A null text gives a buffer of zeros.
  std::memset(buffer + n, 0, size - n);
  return buffer;
}

size_t mem_copy_bounded(void* dest, size_t dest_size, const void* src, size_t count) {
  if (dest == nullptr || src == nullptr) return 0;
  size_t n = count < dest_size ? count : dest_size;
  // memmove allows dest and src to overlap. No terminator is added.
  std::memmove(dest, src, n);
  return n;
}

}  // namespace vorn
