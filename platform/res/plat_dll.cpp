// Run-time loading over dlopen(3).
//
// Windows searches a library name along the program's folder, the system
// folders, the current directory and PATH. We search the program's folder and
// the system loader's folders only: the current directory is never searched,
// and since the system loader would search it through an empty or relative
// LD_LIBRARY_PATH entry, a bare name is refused in such a process.
// dlopen runs a library's constructors as it loads, so every file is checked
// before it is handed to dlopen, never after.

#include "platform/res/plat_dll.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {
namespace {

// One string per thread, so a failed load on one thread never overwrites the description another
// thread is about to read.
thread_local std::string t_error_text;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Only s is folded to lower case, so the suffix must be passed in lower case. The cast to unsigned
// char keeps tolower defined for bytes above 127.
bool ends_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

bool begins_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Returns false on every path, so a bool function can write "return fail(...)"; functions
// returning a module add ", nullptr" through the comma operator.
bool fail(uint32_t code, std::string text) {
  plat_set_last_error(code);
  t_error_text = std::move(text);
  return false;
}

// One directory entry on the way: symbolic links are judged by what they
// lead to (the resolved path is checked too), folders with the sticky bit
// may be shared.
bool entry_trusted(const std::string& path, bool is_last) {
  struct stat st;
  if (plat_calls().lstat(path.c_str(), &st) != 0) {
    uint32_t code = plat_set_last_error_from_errno();
    return fail(code, path + ": " + std::strerror(errno));
  }
  // Linux reports mode 0777 for a symbolic link, so the write-bit test below would refuse every
  // link.
  if (S_ISLNK(st.st_mode)) return true;
  // The sticky bit excuses folders on the way only; the last component must pass the write-bit
  // test itself.
  if (!is_last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(ERROR_ACCESS_DENIED, path + " is writable by other accounts");
  return true;
}

// Checks each prefix that ends at a separator, then the whole path: "/usr/lib/a.so" gives "/usr",
// "/usr/lib" and "/usr/lib/a.so". The root is checked last, because the loop starts behind the
// leading slash.
bool chain_trusted(const std::string& abs) {
  if (abs.empty() || abs[0] != '/') return fail(ERROR_ACCESS_DENIED, abs + " is not an absolute path");
  for (size_t i = 1; i <= abs.size(); ++i) {
    if (i < abs.size() && abs[i] != '/') continue;
    // A doubled slash ends no new component: in "/a//b" the prefix "/a/" is skipped, as "/a" was
    // already checked.
    if (abs[i - 1] == '/') continue;
    if (!entry_trusted(abs.substr(0, i), i == abs.size())) return false;
  }
  return entry_trusted("/", false);
}

// The native folder holding the running program ("" when unknown).
std::string program_folder() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = plat_calls().readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.find_last_of('/');
  // A program directly under the root gives "/", since an empty result would mean unknown.
  return slash == std::string::npos || slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// True when every ':'-separated entry starts with '/'. "/a:/b" passes; "/a:" fails on its empty
// last entry, and an empty list fails as one empty entry.
bool search_list_safe(std::string_view list) {
  size_t i = 0;
  for (;;) {
    size_t j = list.find(':', i);
    std::string_view entry = list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (entry.empty() || entry[0] != '/') return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// LD_LIBRARY_PATH as the system loader read it at start-up and as it is now.
bool loader_path_safe() {
  if (const char* now = std::getenv("LD_LIBRARY_PATH"); now != nullptr && !search_list_safe(now)) return false;
  // This holds the environment the process was started with, which later setenv calls leave
  // unchanged; entries are separated by NUL bytes.
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = 0;
  while (i < env.size()) {
    size_t end = env.find('\0', i);
    if (end == std::string::npos) end = env.size();
    std::string_view var(env.data() + i, end - i);
    // 16 is the length of "LD_LIBRARY_PATH=", so substr(16) is the value alone. A shorter variable
    // simply compares unequal.
    if (var.substr(0, 16) == "LD_LIBRARY_PATH=" && !search_list_safe(var.substr(16))) return false;
    i = end + 1;
  }
  return true;
}

PlatModule open_checked(const std::string& native) {
  char real[PATH_MAX];
  if (::realpath(native.c_str(), real) == nullptr) {
    fail(plat_set_last_error_from_errno(), native + ": " + std::strerror(errno));
    return nullptr;
  }
  // Both spellings are needed: the written path covers the folders that hold the links, the
  // resolved one the folders that hold the real file.
  if (!chain_trusted(native) || !chain_trusted(real)) return nullptr;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the library's symbols from resolving references in libraries loaded later.
  void* h = ::dlopen(real, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    fail(ERROR_BAD_EXE_FORMAT, why != nullptr ? why : native);
  }
  return h;
}

bool is_regular_native(const std::string& native) {
  struct stat st;
  return plat_calls().stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Traced for "sub\Foo.DLL": cut is 4, the base "Foo.DLL" loses its ending, and the result is
// "sub\libFoo.so", with separator and letter case kept. "x.so.dll" contains ".so." and so stays
// unchanged.
std::string plat_dll_file_name(std::string_view name) {
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i)
    if (is_sep(name[i])) cut = i + 1;
  std::string folder(name.substr(0, cut));
  std::string_view base = name.substr(cut);
  if (ends_nocase(base, ".so") || base.find(".so.") != std::string_view::npos) return std::string(name);
  if (ends_nocase(base, ".dll")) base.remove_suffix(4);
  std::string file = begins_nocase(base, "lib") ? std::string(base) : "lib" + std::string(base);
  return folder + file + ".so";
}

bool plat_path_is_absolute(std::string_view path) {
  if (path.empty()) return false;
  if (is_sep(path[0])) return true;
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

bool plat_regular_file(std::string_view path) {
  std::string native;
  return plat_native_path(path, native) && is_regular_native(native);
}

bool plat_dll_path_trusted(const std::string& native) {
  char real[PATH_MAX];
  if (::realpath(native.c_str(), real) == nullptr) {
    return fail(plat_set_last_error_from_errno(), native + ": " + std::strerror(errno));
  }
  return chain_trusted(native) && chain_trusted(real);
}

PlatModule plat_dll_open(std::string_view name) {
  // Cleared first, so that after a successful load no older description remains.
  t_error_text.clear();
  if (name.empty()) return fail(ERROR_MOD_NOT_FOUND, "empty library name"), nullptr;
  const std::string names[2] = {plat_dll_file_name(name), std::string(name)};
  if (plat_path_is_absolute(name)) {
    for (const std::string& n : names) {
      std::string native;
      if (!plat_native_path(n, native)) return nullptr;
      // Only a candidate that is not an existing regular file lets the loop go on; once one is
      // found, its result is final, null included.
      if (is_regular_native(native)) return open_checked(native);
    }
    return fail(ERROR_MOD_NOT_FOUND, std::string(name) + ": no such library"), nullptr;
  }
  std::string folder = program_folder();
  if (!folder.empty()) {
    for (const std::string& n : names) {
      std::string native;
      if (!plat_native_path(n, native)) return nullptr;
      std::string candidate = folder + "/" + native;
      if (is_regular_native(candidate)) return open_checked(candidate);
    }
  }
  // dlopen takes a name containing a slash as a path relative to the current directory, so a name
  // with a folder part must stop before the system search.
  bool bare = true;
  for (char c : name) bare &= !is_sep(c);
  if (!bare) return fail(ERROR_MOD_NOT_FOUND, std::string(name) + ": no such library"), nullptr;
  if (!loader_path_safe())
    return fail(ERROR_ACCESS_DENIED,
                "LD_LIBRARY_PATH searches the current directory; not loading " + std::string(name)),
           nullptr;
  void* h = ::dlopen(names[0].c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return fail(ERROR_MOD_NOT_FOUND, why != nullptr ? why : names[0]), nullptr;
  }
  // The system loader chose the file; it must pass the same check.
  std::string loaded = plat_dll_module_path(h);
  if (loaded.empty() || !plat_dll_path_trusted(loaded)) {
    ::dlclose(h);
    // When the path is known, the failed check has already written its own description; only the
    // empty case needs one here.
    if (loaded.empty()) fail(ERROR_ACCESS_DENIED, names[0] + ": loaded from an unknown place");
    plat_set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return h;
}

bool plat_dll_close(PlatModule module) {
  // Reports through plat_fail, not fail, so the description of the last failed open stays as it
  // was.
  if (module == nullptr || ::dlclose(module) != 0) return plat_fail(ERROR_INVALID_HANDLE);
  return true;
}

void* plat_dll_symbol(PlatModule module, const char* name) {
  // The null test matters: glibc defines RTLD_DEFAULT as a null handle, so dlsym would search the
  // whole process instead of failing. A symbol whose address is null is reported as not found too.
  void* sym = module != nullptr && name != nullptr ? ::dlsym(module, name) : nullptr;
  if (sym == nullptr) plat_set_last_error(ERROR_PROC_NOT_FOUND);
  return sym;
}

// The link map belongs to the loader; the name is copied into the returned string, which therefore
// outlives a later close of the module.
std::string plat_dll_module_path(PlatModule module) {
  struct link_map* map = nullptr;
  if (module == nullptr || ::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
    return {};
  return map->l_name;
}

// The reference is to the thread's own string, which the next plat_dll_open on that thread clears;
// copy it to keep it longer.
const std::string& plat_dll_error_text() { return t_error_text; }

}  // namespace vorn::plat
