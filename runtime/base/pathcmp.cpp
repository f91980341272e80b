// Path comparison (see pathcmp.h).

#include "runtime/base/pathcmp.h"

#include <cstring>
#include <string>

#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// The long form of path: each component replaced by the name its folder holds
// for it. False when some component does not exist.
bool long_form(const std::string& path, std::string& out) {
  out.clear();
  size_t start = 0;
  // The bound includes path.size(), so a path ending in a separator yields one last empty
  // component and then stops.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !path_is_sep(path[end])) ++end;
    const std::string component = path.substr(start, end - start);
    // Empty components (a leading or doubled separator), ".", ".." and a drive such as "C:" at the
    // very start have no folder entry to look up, so they are copied as they stand.
    const bool named = !component.empty() && component != "." && component != ".." &&
                       !(component.size() == 2 && component[1] == ':' && start == 0);
    if (named) {
      std::string name;
      // Looks up the path as given up to this component, not the text rebuilt so far.
      if (!plat::plat_entry_name(path.substr(0, end), name)) return false;
      out += name;
    } else {
      out += component;
    }
    if (end == path.size()) break;
    out += path[end];
    start = end + 1;
  }
  return true;
}

// A comparable copy of a path: at most kPathMax - 1 characters, "\" made "/",
// in its long form where it has one that fits.
std::string comparable(const char* path) {
  std::string copy(path, strnlen(path, kPathMax - 1));
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  std::string expanded;
  // Both sides fall back alike, so a path that does not exist is still compared, by its own
  // spelling.
  if (long_form(copy, expanded) && expanded.size() < kPathMax) return expanded;
  return copy;
}

}  // namespace

int path_char_compare(unsigned char a, unsigned char b) {
  // Needed because "/" and "\" are different characters to the fold table.
  if (path_is_sep(static_cast<char>(a)) && path_is_sep(static_cast<char>(b))) return 0;
  return text_fold_char(a) - text_fold_char(b);
}

int path_text_compare(const char* a, const char* b) {
  for (size_t i = 0;; ++i) {
    const int d = path_char_compare(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
    // With d = 0 and a at its end, b has ended too, so neither text is read past its terminator.
    if (d != 0 || a[i] == '\0') return d;
  }
}

int path_text_ncompare(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int d = path_char_compare(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
    if (d != 0 || a[i] == '\0') return d;
  }
  return 0;
}

char* path_to_forward(char* text) {
  char* p = text;
  for (; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  // One separator goes, not a run: "a\b\" becomes "a/b", "a\\" becomes "a/", and "/" alone becomes
  // empty.
  if (p > text && p[-1] == '/') *--p = '\0';
  return p;
}

size_t path_long_name(char* path, size_t size) {
  const size_t length = strnlen(path, size);
  // No terminator within size bytes: the buffer is left alone and size is returned.
  if (length == size) return length;
  std::string expanded;
  if (!long_form(std::string(path, length), expanded) || expanded.size() >= size) return length;
  std::memcpy(path, expanded.c_str(), expanded.size() + 1);
  return expanded.size();
}

const char* path_first_separator(const char* text) {
  if (text == nullptr) return nullptr;
  for (; *text != '\0'; ++text) {
    if (path_is_sep(*text)) return text;
  }
  return nullptr;
}

const char* path_second_separator(const char* text) {
  const char* first = path_first_separator(text);
  return first != nullptr ? path_first_separator(first + 1) : nullptr;
}

// Unlike path_text_compare, this consults the file system for both paths.
int path_compare(const char* a, const char* b) { return text_casecmp(comparable(a).c_str(), comparable(b).c_str()); }

int path_ncompare(const char* a, const char* b, size_t n) {
  // n counts characters of the expanded copies, not of the paths passed in.
  return text_ncasecmp(comparable(a).c_str(), comparable(b).c_str(), n);
}

}  // namespace vorn
