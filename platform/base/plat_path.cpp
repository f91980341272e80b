// Path translation. Windows paths are case-blind and take either separator;
// Linux paths are case-exact with "/" only. Texts that the library stores or
// compares keep the form the library gave them: only here, at the file-system
// boundary, do they become native paths.

#include "platform/base/plat_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool exists(const std::string& p) {
  struct stat st;
  return plat_calls().lstat(p.c_str(), &st) == 0;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The unique entry of folder dir whose name equals name case-blind, or name
// itself when there is none or more than one.
std::string match_nocase(const std::string& dir, const std::string& name) {
  DIR* d = plat_calls().opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return name;
  std::string found;
  int matches = 0;
  while (struct dirent* e = plat_calls().readdir(d)) {
    if (equal_nocase(e->d_name, name)) {
      found = e->d_name;
      ++matches;
    }
  }
  plat_calls().closedir(d);
  return matches == 1 ? found : name;
}

// Appends the "/"-separated components of rel to base, resolving each missing
// component case-blind; *replaced is set when one was replaced so.
void append_components(std::string& out, std::string_view rel, bool* replaced) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && is_sep(rel[i])) ++i;
    size_t j = i;
    while (j < rel.size() && !is_sep(rel[j])) ++j;
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j;
  }
  bool resolving = true;
  for (const auto& part : parts) {
    std::string next = out + "/" + part;
    if (resolving && part != "." && part != ".." && !exists(next)) {
      std::string m = match_nocase(out, part);
      if (m != part) {
        next = out + "/" + m;
        *replaced = true;
      } else {
        resolving = false;  // nothing below a missing folder exists either
      }
    }
    out = std::move(next);
  }
}

// Translates path as plat_native_path says; *replaced is set when a
// component was replaced by its case-blind match.
bool translate(std::string_view path, std::string& native, bool* replaced) {
  native.clear();
  if (path.empty()) return plat_fail(ERROR_PATH_NOT_FOUND);
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) return plat_fail(ERROR_BAD_NETPATH);
  std::string base;
  std::string_view rest = path;
  bool absolute = false;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    char var[] = "VORN_DRIVE_X";
    var[11] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    base = plat_root();
    if (const char* mapped = std::getenv(var); mapped != nullptr && *mapped != '\0')
      append_components(base, mapped, replaced);
    rest = path.substr(2);
    absolute = true;
  } else if (is_sep(path[0])) {
    base = plat_root();
    absolute = true;
  }
  if (!absolute) {
    // A relative path stays relative to the current directory; only its
    // separators and case are resolved.
    std::string out = ".";
    append_components(out, rest, replaced);
    native = out.substr(2);
    if (native.empty()) native = ".";
    return true;
  }
  append_components(base, rest, replaced);
  native = base.empty() ? "/" : base;
  return true;
}

}  // namespace

std::string plat_root() {
  const char* r = std::getenv("VORN_PLATFORM_ROOT");
  std::string root = (r != nullptr && *r != '\0') ? r : "/";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

bool plat_native_path(std::string_view path, std::string& native) {
  bool exact = true;
  return plat_native_path(path, native, &exact);
}

bool plat_native_path(std::string_view path, std::string& native, bool* exact) {
  bool replaced = false;
  const bool ok = translate(path, native, &replaced);
  *exact = ok && !replaced;
  return ok;
}

bool plat_path_from_native_in_root(std::string_view native, std::string& out) {
  const std::string root = plat_root();
  if (root.empty()) {
    out = native;
    return true;
  }
  if (native.size() >= root.size() && native.substr(0, root.size()) == root &&
      (native.size() == root.size() || native[root.size()] == '/')) {
    std::string rel(native.substr(root.size()));
    out = rel.empty() ? "/" : rel;
    return true;
  }
  return false;
}

std::string plat_path_from_native(std::string_view native) {
  std::string out;
  return plat_path_from_native_in_root(native, out) ? out : std::string(native);
}

bool plat_path_is_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace vorn::plat
