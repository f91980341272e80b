// The files of a PAM service's stack, and whether they changed (see
// plat_pam_stack.h).
//
// PAM has no call that says which files a transaction read, nor whether they
// changed since: the files are found here as PAM finds them, and their bytes
// compared, so that a change that keeps a file's size and lands within the
// file system's timestamp granularity is seen too.

#include "platform/logon/plat_pam_stack.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "platform/base/plat_calls.h"

namespace vorn::plat {
namespace {

constexpr char kDefaultService[] = "other";
constexpr const char* kConfigFolders[] = {"/etc/pam.d", "/usr/lib/pam.d"};

int64_t ns_of(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The file at path as it is now (its text, when it is a regular file read
// whole, into *text when given). False when it is present but could not be
// read within the limit.
bool look_at(const std::string& path, PlatPamStackFile& out, std::string* text) {
  out = PlatPamStackFile{};
  out.path = path;
  struct stat st {};
  if (plat_calls().stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  out.present = true;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_ns = ns_of(st.st_mtim);
  out.changed_ns = ns_of(st.st_ctim);
  // PAM cannot read anything else as a stack: what it is stays marked.
  if (!S_ISREG(st.st_mode)) return true;
  const int fd = plat_open_fd(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return false;
  struct stat opened {};
  // One byte more than the file had, to see it grown past the limit.
  std::string bytes(std::min<uint64_t>(out.size, kPamStackFileBytesMax) + 1, '\0');
  ssize_t got = -1;
  if (plat_calls().fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
      opened.st_ino == st.st_ino)
    got = plat_read_full(fd, bytes.data(), bytes.size());
  plat_calls().close(fd);
  if (got < 0 || static_cast<size_t>(got) > kPamStackFileBytesMax || static_cast<uint64_t>(got) != out.size)
    return false;
  bytes.resize(static_cast<size_t>(got));
  out.digest = std::hash<std::string_view>{}(bytes);
  if (text != nullptr) *text = std::move(bytes);
  return true;
}

// A walk over a stack's files.
struct Walk {
  const std::vector<std::string>& folders;
  PlatPamStackMark mark;

  // Records the file at path (once: false when it was recorded before); its
  // presence into *present, its text when it is present and new.
  bool record(const std::string& path, bool* present, std::string* text) {
    for (const PlatPamStackFile& f : mark.files)
      if (f.path == path) {
        *present = f.present;
        return false;
      }
    *present = false;
    if (mark.files.size() >= kPamStackFilesMax) {
      mark.complete = false;
      return false;
    }
    PlatPamStackFile f;
    if (!look_at(path, f, text)) mark.complete = false;
    *present = f.present;
    mark.files.push_back(std::move(f));
    return true;
  }
  // Looks name up as PAM does, recording each place looked at: *found when a
  // file has the name; its text, and true, when it is one not walked yet.
  bool find(const std::string& name, bool* found, std::string* text) {
    *found = false;
    if (!name.empty() && name[0] == '/') return record(name, found, text) && *found;
    for (const std::string& folder : folders) {
      const bool fresh = record(folder + "/" + name, found, text);
      if (*found) return fresh;
    }
    return false;
  }
  void walk(const std::string& text, size_t depth) {
    for (const std::string& name : plat_pam_stack_includes(text)) {
      if (depth + 1 >= kPamStackDepthMax) {
        mark.complete = false;
        return;
      }
      bool found = false;
      std::string included;
      if (find(name, &found, &included)) walk(included, depth + 1);
    }
  }
};

bool same_word(std::string_view word, const char* keyword) {
  return word.size() == std::char_traits<char>::length(keyword) &&
         ::strncasecmp(word.data(), keyword, word.size()) == 0;
}

}  // namespace

std::vector<std::string> plat_pam_config_folders() {
  const char* wrapped = std::getenv("PAM_WRAPPER");
  const char* folder = std::getenv("PAM_WRAPPER_SERVICE_DIR");
  if (wrapped != nullptr && wrapped[0] == '1' && folder != nullptr && folder[0] != '\0') return {folder};
  return {std::begin(kConfigFolders), std::end(kConfigFolders)};
}

PlatPamStackMark plat_pam_stack_mark(const char* service, const std::vector<std::string>& folders) {
  Walk w{folders, {}};
  w.mark.complete = true;
  std::string text;
  bool found = false;
  bool fresh = w.find(service != nullptr ? service : "", &found, &text);
  // No file of the service's own in any folder: PAM reads "other".
  if (!found) fresh = w.find(kDefaultService, &found, &text);
  if (fresh) w.walk(text, 0);
  return std::move(w.mark);
}

bool plat_pam_stack_unchanged(const PlatPamStackMark& mark) {
  if (!mark.complete) return false;
  for (const PlatPamStackFile& f : mark.files) {
    PlatPamStackFile now;
    if (!look_at(f.path, now, nullptr) || !(now == f)) return false;
  }
  return true;
}

std::vector<std::string> plat_pam_stack_includes(std::string_view text) {
  std::vector<std::string> names;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.size(), text.find('\n', at));
    std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    raw = raw.substr(0, raw.find('#'));
    // A line that ends in '\' goes on in the next one.
    if (!raw.empty() && raw.back() == '\\' && at < text.size()) {
      line.append(raw.substr(0, raw.size() - 1));
      line.push_back(' ');
      continue;
    }
    line.append(raw);
    std::vector<std::string_view> words;
    const std::string_view whole(line);
    for (size_t i = 0; i < whole.size();) {
      const size_t start = whole.find_first_not_of(" \t\n", i);
      if (start == std::string_view::npos) break;
      const size_t stop = std::min(whole.size(), whole.find_first_of(" \t\n", start));
      words.push_back(whole.substr(start, stop - start));
      i = stop;
    }
    if (words.size() >= 2 && same_word(words[0], "@include")) {
      names.emplace_back(words[1]);
    } else if (words.size() >= 3 && (same_word(words[1], "include") || same_word(words[1], "substack"))) {
      names.emplace_back(words[2]);
    }
    line.clear();
  }
  return names;
}

}  // namespace vorn::plat
