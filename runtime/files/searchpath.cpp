// The search path and the installation directory (see searchpath.h).

#include "runtime/files/searchpath.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/plat_path.h"
#include "platform/fs/plat_file.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/text.h"
#include "runtime/files/fileutil.h"

namespace vorn {
namespace {

// Locates files along a search path and keeps the process's installation directory. g_install_dir
// and g_install_known are shared state: install_dir_from_program fills them from a program name,
// search_path_find fills them from the running program's path if nothing has yet, and
// install_dir_forget empties them. Once a directory is remembered, install_dir_init returns it
// without looking at its argument. Searches test one directory at a time through dir_file_exists
// and leave the hit in the caller's buffer.
std::string g_install_dir;
bool g_install_known = false;

// The result points into g_install_dir, so it stops being valid when that string changes, through
// install_dir_forget too.
const char* remember_install_dir(const std::string& dir) {
  g_install_dir = dir;
  g_install_known = true;
  return g_install_dir.c_str();
}

// Tries the directories of PATH, which are native paths.
bool try_native_list(const char* list, const char* name, char* dir, size_t size) {
  std::string_view rest(list);
  for (;;) {
    size_t cut = rest.find(':');
    std::string element(rest.substr(0, cut));
    std::string d = element.empty() ? element : plat::plat_path_from_native(element);
    // Empty elements are skipped unless they come last. dir is written only on a hit, unlike in
    // try_dir.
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
  // The candidate is copied before the test, so after a miss dir still holds the last directory
  // that fitted.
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
    // For "a;;b" the loop tries "a", skips the empty element and returns the result for "b" here.
    if (cut == std::string_view::npos) return try_dir(element, name, dir, size);
    if (!element.empty() && try_dir(element, name, dir, size)) return true;
    rest.remove_prefix(cut + 1);
  }
}

// Whether list, split at sep, holds dir as one of its elements (a trailing "/"
// on either side aside).
bool list_holds(const char* list, char sep, std::string_view dir) {
  if (list == nullptr) return false;
  auto trimmed = [](std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  // With both sides trimmed, "/opt/bin/" and "/opt/bin" compare equal; a lone "/" keeps its slash.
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

bool dir_file_exists(const char* name, const char* directory, size_t /*size*/) {
  if (name == nullptr || directory == nullptr) return false;
  size_t dl = std::strlen(directory);
  std::string path(directory);
  if (dl == 0 || !path_is_sep(directory[dl - 1])) path += '\\';
  path += name;
  if (path.size() >= kPathMax) return false;
  return path_type(path.c_str(), nullptr) != 0;
}

bool search_path_find(const char* name, char* dir, size_t size) {
  if (name == nullptr || dir == nullptr || size == 0) return false;
  // This has a lasting effect: once the program's directory is remembered, install_dir returns it
  // instead of asking for VORNDIR. The environment is not changed.
  if (!g_install_known) {
    std::string d = install_program_dir();
    if (!d.empty()) remember_install_dir(d);
  }
  if (g_install_known && try_dir(g_install_dir, name, dir, size)) return true;
  std::string cwd;
  if (plat::plat_file_current_dir(cwd) && try_dir(cwd, name, dir, size)) return true;
  // When VORNPATH is set its result is final; PATH is searched only without it.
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
  if (path_is_absolute(program)) {
    dir.assign(program, sep != nullptr ? static_cast<size_t>(sep - program) : 0);
  } else if (program[0] == '.' || sep != nullptr) {
    std::string cwd;
    if (!plat::plat_file_current_dir(cwd)) return nullptr;
    // With "/w" as the current directory, "./x" gives "/w\./x" and, once the slashes are turned,
    // the directory "/w/."; the dot is not resolved.
    std::string full = cwd + "\\" + program;
    dir = full.substr(0, full.find_last_of("/\\"));
  } else {
    char found[kPathMax + 1];
    // A bare name is searched as given first, then with ".exe" added; found receives the directory
    // alone.
    std::string exe = std::string(program) + ".exe";
    if (search_path_find(program, found, sizeof found) || search_path_find(exe.c_str(), found, sizeof found))
      dir = found;
    else
      return nullptr;
  }
  // VORNDIR and g_install_dir both get this one spelling, with "/" throughout and no trailing
  // slash, except that a lone "/" stays.
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // VORNDIR comes first: if it cannot be set, this directory is not remembered and PATH is not
  // extended.
  if (env_put("VORNDIR", 7, dir.data(), dir.size()) == nullptr) return nullptr;
  remember_install_dir(dir);
  // PATH is the system's own list: it gets the directory as the system names
  // it, unless the directory already is one of its elements. The test is by
  // whole element: a text search would take "/mnt/opt/bin:" for "/opt/bin:".
  std::string native;
  if (plat::plat_native_path(dir, native) && !list_holds(env_get("PATH"), ':', native)) {
    const char* cur = env_get("PATH");
    std::string value = native + ":" + (cur != nullptr ? cur : "");
    env_put("PATH", 4, value.data(), value.size());
  }
  return g_install_dir.c_str();
}

const char* install_dir_init(const char* program) {
  if (g_install_known) return g_install_dir.c_str();
  return install_dir_from_program(program);
}

void install_dir_forget() {
  // VORNDIR and PATH keep their values, so install_dir then answers from the environment until a
  // directory is remembered again.
  g_install_dir.clear();
  g_install_known = false;
}

std::string install_program_dir() {
  std::string p = plat::plat_process_program_path();
  size_t cut = p.find_last_of("/\\");
  // "/opt/x/prog" gives "/opt/x", without the final separator; callers skip an empty result.
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

}  // namespace vorn
