// Directory scan over the platform's folder listing and file status.
//
// A scan holds the folder, open, the names read at dir_open and a cursor;
// entries are filled from the file status of each name in that folder when
// they are read, so an entry removed in between still comes back, with its
// name only. A name that cannot stand as one component of a path (a Linux
// name may hold "\", which paths take as a separator) is not handed out:
// "<folder>\<name>" would name another file, perhaps outside the folder.
#include "runtime/files/dirscan.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/time/clock.h"

namespace vorn {

struct DirScan {
  std::vector<std::string> names;
  size_t next = 0;
  std::string folder;  // what entries' paths start with; empty for the current folder
  plat::PlatFolder held;  // the folder the names were read from
  DirTiming* timing = nullptr;
};

namespace {

// Case-blind match of name against a pattern of '*', '?' and literal characters.
bool wild_match(const char* pat, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat == '?' ||
               (*pat != '\0' && text_fold_char(static_cast<unsigned char>(*pat)) ==
                                    text_fold_char(static_cast<unsigned char>(*name)))) {
      ++pat;
      ++name;
    } else if (star != nullptr) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

int errno_of(uint32_t error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_LOGON_FAILURE:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return ENOENT;
  }
}

}  // namespace

void find_error_errno() { set_errno(errno_of(plat::plat_last_error())); }

DirTiming* dir_timing_new(const char* path, uint64_t start) {
  auto* t = new (std::nothrow) DirTiming{};
  if (t == nullptr) return nullptr;
  t->elapsed_us = start == 0 ? 0 : static_cast<uint64_t>(perf_elapsed_us(start));
  t->path = path == nullptr ? nullptr : path_absolute(path);
  t->one = 1;
  return t;
}

void dir_timing_free(DirTiming* timing) {
  if (timing == nullptr) return;
  heap_free(timing->path);
  delete timing;
}

void dir_scan_timing_start(DirScan* scan, uint64_t start) {
  if (scan == nullptr || start == 0) return;
  DirTiming* t = dir_timing_new(scan->folder.empty() ? "." : scan->folder.c_str(), start);
  if (t == nullptr) return;
  dir_timing_free(scan->timing);
  scan->timing = t;
}

const DirTiming* dir_scan_timing(const DirScan* scan) { return scan == nullptr ? nullptr : scan->timing; }

DirScan* dir_open(const char* path, int timed) {
  const uint64_t start = timed ? perf_counter_now() : 0;
  if (path == nullptr) {
    set_errno(EINVAL);
    return nullptr;
  }
  const std::string text = path;
  const bool pattern = text.find_first_of("*?[]") != std::string::npos;
  std::string folder, match;
  if (pattern) {
    size_t cut = text.size();
    while (cut > 0 && !path_is_sep(text[cut - 1])) --cut;
    match = text.substr(cut);
    folder = text.substr(0, cut);
    if (folder.find_first_of("*?") != std::string::npos) {  // wildcards only in the last component
      set_errno(ENOENT);
      return nullptr;
    }
  } else {
    const uint32_t attributes = plat::plat_file_attributes(text);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
      find_error_errno();
      return nullptr;
    }
    if ((attributes & plat::FILE_ATTRIBUTE_DIRECTORY) == 0) {
      set_errno(ENOTDIR);
      return nullptr;
    }
    folder = text;
  }
  while (folder.size() > 1 && path_is_sep(folder.back())) folder.pop_back();
  if (folder.size() + 2 > 259) {  // the pattern "<folder>\*" must fit 259 characters
    set_errno(ENOENT);
    return nullptr;
  }

  auto* scan = new (std::nothrow) DirScan;
  if (scan == nullptr) {
    set_errno(ENOMEM);
    return nullptr;
  }
  std::vector<std::string> names;
  if (!plat::plat_folder_open(folder.empty() ? std::string(".") : folder, scan->held) ||
      !plat::plat_folder_names(scan->held, names)) {
    find_error_errno();
    delete scan;
    return nullptr;
  }
  if (pattern) {
    if (wild_match(match.c_str(), ".")) scan->names.emplace_back(".");
    if (wild_match(match.c_str(), "..")) scan->names.emplace_back("..");
    for (auto& n : names)
      if (wild_match(match.c_str(), n.c_str())) scan->names.push_back(std::move(n));
    if (scan->names.empty()) {  // as a find of a pattern that matches nothing
      delete scan;
      set_errno(ENOENT);
      return nullptr;
    }
  } else {
    scan->names.reserve(names.size() + 2);
    scan->names.emplace_back(".");
    scan->names.emplace_back("..");
    for (auto& n : names) scan->names.push_back(std::move(n));
  }
  scan->folder = folder;
  if (start != 0) dir_scan_timing_start(scan, start);
  return scan;
}

int dir_read(DirScan* scan, DirEntry* entry, int follow) {
  if (scan == nullptr || entry == nullptr) return 0;
  const uint64_t start = scan->timing != nullptr ? perf_counter_now() : 0;
  if (scan->next >= scan->names.size()) return 0;
  const std::string& name = scan->names[scan->next++];
  std::memset(entry, 0, sizeof *entry);
  strlcpy_len(entry->name, sizeof entry->name, name.c_str());
  std::string full = scan->folder;
  if (!full.empty() && !path_is_sep(full.back())) full += '\\';
  full += name;
  if (full.size() < sizeof entry->path) std::memcpy(entry->path, full.c_str(), full.size() + 1);
  entry->links = 1;

  plat::PlatFileInfo info;
  bool regular = false;
  const std::string where = full.empty() ? std::string(".") : full;
  // "." and ".." are the folder's own; every other name is one component,
  // whose status is taken in the folder the scan holds.
  const bool found = plat::plat_path_is_component(name) ? plat::plat_folder_entry_info(scan->held, name, info)
                                                        : plat::plat_file_info_entry(where, info);
  if (found) {
    // A link: following it takes its target's status, else it keeps its own
    // with the type of what it leads to; a link that dangles keeps its own.
    plat::PlatFileInfo target;
    if ((info.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) != 0 && plat::plat_file_info_path(where, target)) {
      if (follow)
        info = target;
      else if ((target.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0)
        info.attributes = plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY;
    }
    entry->size = info.size;
    entry->ctime = info.creation_time;
    entry->mtime = info.write_time;
    entry->atime = info.access_time;
    uint16_t mode = (info.attributes & plat::FILE_ATTRIBUTE_READONLY) != 0 ? 0555 : 0777;
    if ((info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      mode |= kDirModeFolder;
    } else if ((info.attributes & plat::FILE_ATTRIBUTE_SYSTEM) == 0) {
      mode |= kDirModeFile;
      regular = true;
    }
    entry->mode = mode;
  }
  if (scan->timing != nullptr && start != 0) {
    scan->timing->elapsed_us += static_cast<uint64_t>(perf_elapsed_us(start));
    if (regular) ++scan->timing->files;
  }
  return 1;
}

int dir_close(DirScan* scan) {
  if (scan == nullptr) return 0;
  dir_timing_free(scan->timing);
  delete scan;
  return 1;
}

}  // namespace vorn
