// Directory creation and path pieces (see makedirs.h).

#include "runtime/files/makedirs.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/options.h"

namespace vorn {
namespace {

// Creates directories and cuts paths into pieces. The entry points without a creator argument pass
// g_creator to their _with twins, so a creator set once serves them all. kind_of decides what
// happens at a prefix: go on, create it or give up. make_dirs looks backward for the deepest
// directory that already exists and leaves the rest to create_forward.
DirCreator g_creator = create_directory;

// 1 directory, 0 something else, -1 nothing.
int kind_of(const std::string& path) {
  int type = -1;
  if (path.empty() || path_type(path.c_str(), &type) == 0) return -1;
  return type == kFileTypeDirectory ? 1 : 0;
}

// Creates the directories before each separator from position from on.
int create_forward(const std::string& path, size_t from, DirCreator creator) {
  // A prefix is cut only at a separator, so the last component is never created: "a/b/c" from 0
  // handles "a" and "a/b", and "c" stays out.
  for (size_t i = from; i < path.size(); ++i) {
    if (!path_is_sep(path[i])) continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || (prefix.size() == 2 && prefix[1] == ':')) continue;  // the root, a drive
    int kind = kind_of(prefix);
    if (kind == 0) return 0;
    if (kind == 1) continue;
    if (creator == nullptr) return 0;
    // Errno 17 counts as success because the directory can appear between kind_of and this call.
    if (creator(prefix.c_str()) != 0 && get_errno() != 17) return 0;
  }
  return 1;
}

}  // namespace

int create_directory(const char* path) {
  if (path != nullptr && plat::plat_create_directory(path)) return 0;
  uint32_t e = path == nullptr ? ERROR_PATH_NOT_FOUND : plat::plat_last_error();
  set_errno(e == ERROR_ACCESS_DENIED || e == ERROR_LOGON_FAILURE ? 13 : e == ERROR_ALREADY_EXISTS ? 17 : 2);
  return -1;
}

DirCreator dir_creator_get() { return g_creator; }
void dir_creator_set(DirCreator creator) { g_creator = creator != nullptr ? creator : create_directory; }

int make_dirs(const char* path) { return make_dirs_with(path, g_creator); }

int make_dirs_with(const char* path, DirCreator creator) {
  if (path == nullptr || std::strlen(path) >= kPathMax) return 0;
  std::string p(path);
  bool any_sep = false;
  for (size_t i = p.size(); i-- > 0;) {
    if (!path_is_sep(p[i])) continue;
    any_sep = true;
    std::string prefix = p.substr(0, i);
    // With "a/b/c" where only "a" exists, i is 3, then 1, and create_forward starts at 2 and makes
    // "a/b". A prefix that is a file does not end this scan; create_forward meets it again and
    // returns 0.
    if (prefix.empty() || kind_of(prefix) == 1) return create_forward(p, i + 1, creator);
  }
  return any_sep ? create_forward(p, 0, creator) : 1;
}

int make_dirs_expand(const char* text) { return make_dirs_expand_with(text, g_creator); }

int make_dirs_expand_with(const char* text, DirCreator creator) {
  char path[kPathMax + 1];
  size_t size = sizeof path;
  expand_vars_env(text, path, &size);
  // An expansion cut off to fit holds kPathMax characters, and make_dirs_with refuses that length,
  // so no shortened path is created.
  return make_dirs_with(path, creator);
}

int make_dirs_forward(const char* path) { return make_dirs_forward_with(path, g_creator); }

int make_dirs_forward_with(const char* path, DirCreator creator) {
  if (path == nullptr || *path == '\0') return 0;
  std::string p(path);
  for (size_t i = 0; i < p.size() && i < kPathMax; ++i) {
    if (!path_is_sep(p[i]) || i == 0) continue;
    std::string prefix = p.substr(0, i);
    // The creator's result is ignored here; the check of the whole path below decides.
    if (kind_of(prefix) < 0 && creator != nullptr) creator(prefix.c_str());
  }
  int kind = kind_of(p);
  if (kind >= 0) return kind;
  if (creator == nullptr) return 0;
  return creator(path) == 0 || get_errno() == 17 ? 1 : 0;
}

int ensure_dir(const char* path) { return ensure_dir_with(path, g_creator); }

int ensure_dir_with(const char* path, DirCreator creator) {
  if (path == nullptr) return 0;
  int kind = kind_of(path);
  // The kind is already the answer: 1 for a directory, 0 for anything else in its place.
  if (kind >= 0) return kind;
  if (creator == nullptr) return 0;
  return creator(path) == 0 || get_errno() == 17 ? 1 : 0;
}

char* path_basename_copy(const char* path, const char* suffix) {
  if (path == nullptr) return nullptr;
  const char* sep = path_last_sep(path);
  std::string base(sep != nullptr ? sep + 1 : path);
  if (suffix != nullptr && *suffix != '\0') {
    // The match may lie anywhere in the name: "lib.so.1" with ".so" gives "lib".
    size_t at = base.find(suffix);
    if (at != std::string::npos) base.resize(at);
  }
  return heap_strdup(base.c_str());
}

char* path_dirname_copy(const char* path) {
  if (path == nullptr) return nullptr;
  const char* sep = path_last_sep(path);
  if (sep == nullptr) return nullptr;
  return heap_strdup(std::string(path, static_cast<size_t>(sep - path)).c_str());
}

size_t copy_range(char* buffer, size_t size, const char* start, const char* end) {
  if (buffer == nullptr || start == nullptr || end == nullptr || end < start) return 0;
  size_t n = static_cast<size_t>(end - start);
  // The terminator counts: four characters need a size of 5. An empty range also returns 0, but it
  // does write the terminator.
  if (n + 1 > size) return 0;
  std::memcpy(buffer, start, n);
  buffer[n] = '\0';
  return n;
}

}  // namespace vorn
