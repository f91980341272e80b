// File status, whole-file loading and mapping over channels.
//
// A text loaded by an absolute path while VORN_SOURCES is unset is offered to
// the service configuration (set_config_path_hook) only when the file is a
// configuration document ("vconf.xml"): any other file (a schema text, a
// word list) must not become the service configuration's location.

#include "runtime/files/fileutil.h"

#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/config/vconf.h"
#include "runtime/files/searchpath.h"

namespace vorn {
namespace {

// Turns platform file information into StatInfo records and simple file types, and builds
// whole-file loading and read-only mapping on channels. Status queries by path and by handle share
// one conversion, and failures become errno values or StatusCodes. Loading takes a name that is
// already a regular file first and turns to the search path only on request. The hook below is the
// state shared between calls: the setter swaps it and load_text_file calls it after a complete
// read.
ConfigPathHook g_config_path_hook = vconf_remember_path;

constexpr char kConfigDocument[] = "vconf.xml";

void fill_from_info(const plat::PlatFileInfo& fi, StatInfo* st) {
  st->device = fi.volume_serial;
  // Keeps the low 16 bits, so index 0x12345 becomes 0x2345 and different files can share a value;
  // inode alone does not identify a file.
  st->inode = static_cast<uint16_t>(fi.file_index & 0xFFFF);
  stat_mode_from_attributes(st, fi.attributes);
  st->links = static_cast<int16_t>(fi.links & 0xFFFF);
  st->rdev = fi.volume_serial;
  st->size = static_cast<int64_t>(fi.size);
  st->atime = fi.access_time;
  st->mtime = fi.write_time;
  st->ctime = fi.creation_time;
}

// Reads the last platform error, so call it straight after the failing call, before another
// platform call can replace that error.
void set_stat_errno() {
  uint32_t e = plat::plat_last_error();
  set_errno(e == ERROR_ACCESS_DENIED || e == ERROR_LOGON_FAILURE ? 13 : e == ERROR_INSUFFICIENT_BUFFER ? 27 : 2);
}

}  // namespace

void stat_mode_from_attributes(StatInfo* st, uint32_t attributes) {
  // The modes are octal and start without write bits: a writable folder ends as 040777, a
  // read-only file stays 0100555.
  uint16_t mode = (attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0 ? 040555 : 0100555;
  if ((attributes & plat::FILE_ATTRIBUTE_READONLY) == 0) mode |= 0222;
  st->mode = mode;
}

int stat_set_size(StatInfo* st, int64_t size) {
  st->size = size;
  return 1;
}

// Leaves errno alone on failure; stat_channel sets it afterwards.
int stat_fill(const plat::PlatHandle* handle, StatInfo* st) {
  if (handle == nullptr || st == nullptr) return 0;
  std::memset(st, 0, sizeof *st);
  plat::PlatFileInfo fi;
  if (!plat::plat_file_info_handle(*handle, fi)) return 0;
  fill_from_info(fi, st);
  return 1;
}

int stat_path(const char* path, StatInfo* st) {
  if (path == nullptr || st == nullptr) {
    set_errno(2);
    return 0;
  }
  std::memset(st, 0, sizeof *st);
  plat::PlatFileInfo fi;
  if (!plat::plat_file_info_path(path, fi)) {
    set_stat_errno();
    return 0;
  }
  fill_from_info(fi, st);
  return 1;
}

// True for any failed status query, a refused access included, and errno is then set.
bool path_missing(const char* path) {
  StatInfo st;
  return stat_path(path, &st) == 0;
}

int stat_channel(Channel* ch, StatInfo* st) {
  if (ch == nullptr) return 0;
  if (stat_fill(&ch->handle, st) != 0) return 1;
  set_stat_errno();
  return 0;
}

int type_from_attributes(uint32_t attributes, int* type) {
  if (attributes == plat::INVALID_FILE_ATTRIBUTES) return 0;
  if (type != nullptr) {
    // The folder test comes first, so a folder that also has the system attribute is reported as a
    // directory.
    if ((attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0)
      *type = kFileTypeDirectory;
    else if ((attributes & plat::FILE_ATTRIBUTE_SYSTEM) != 0)
      *type = kFileTypeSystem;
    else
      *type = kFileTypeRegular;
  }
  return 1;
}

int path_type(const char* path, int* type) {
  if (path == nullptr || *path == '\0') return 0;
  return type_from_attributes(plat::plat_file_attributes(path), type);
}

int is_regular_file(const char* path) {
  int type = -1;
  return path_type(path, &type) != 0 && type == kFileTypeRegular ? 1 : 0;
}

// The size comes from the open handle but the type from the channel's name, so asking for a type
// fails on a channel without one. By then *size has already been written.
int chan_size_type(Channel* ch, uint64_t* size, int* type) {
  uint64_t n = 0;
  if (ch == nullptr || !plat::plat_file_size(ch->handle, n)) {
    set_errno(5);
    return 0;
  }
  if (size != nullptr) *size = n;
  if (type != nullptr) {
    int t = kFileTypeRegular;
    if (ch->name == nullptr || path_type(ch->name, &t) == 0) {
      set_errno(5);
      return 0;
    }
    *type = t;
  }
  return 1;
}

int file_hide(const char* path) {
  if (path == nullptr) return 0;
  uint32_t a = plat::plat_file_attributes(path);
  if (a == plat::INVALID_FILE_ATTRIBUTES) return 0;
  return plat::plat_file_set_attributes(path, plat::FILE_ATTRIBUTE_HIDDEN) ? 1 : 0;
}

int fix_name_case(char* path) {
  if (path == nullptr) return 0;
  std::string entry;
  if (!plat::plat_entry_name(path, entry)) return 0;
  size_t len = std::strlen(path);
  while (len > 0 && (path[len - 1] == '/' || path[len - 1] == '\\')) --len;
  size_t start = len;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
  size_t n = len - start;
  // The stored name replaces the last component only when both have the same length and differ at
  // most in case. The copy therefore stays inside the caller's text and needs no new terminator.
  // When they differ otherwise, path is unchanged and the result is still 1.
  if (entry.size() == n && text_ncasecmp(entry.c_str(), path + start, n) == 0) std::memcpy(path + start, entry.data(), n);
  return 1;
}

// On success the caller owns the mapping in m and releases it with mapping_close; on failure m is
// left zeroed.
StatusCode map_file_readonly(const char* path, FileMapping* m) {
  if (m == nullptr) return kStatusOpenFailed;
  std::memset(m, 0, sizeof *m);
  Channel* ch = path != nullptr ? chan_open(path, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr) : nullptr;
  if (ch == nullptr) return path != nullptr && is_regular_file(path) ? kStatusOpenFailedFile : kStatusOpenFailed;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  int ok = chan_map_readonly(ch, m, &begin, &end);
  chan_close(ch);
  // An empty file has no bytes to map, so it ends as kStatusReadFailed too.
  if (ok == 0 || begin == nullptr || end == begin) {
    mapping_close(m);
    std::memset(m, 0, sizeof *m);
    return kStatusReadFailed;
  }
  return kStatusOk;
}

// On success *text is a heap block the caller frees with heap_free; after any failure it is null,
// provided text itself is not null.
StatusCode load_text_file(const char* name, char** text, int search) {
  if (text == nullptr) return kStatusNotFound;
  *text = nullptr;
  if (name == nullptr) return search != 0 ? kStatusSearchFailed : kStatusNotFound;
  char path[kPathMax];
  if (is_regular_file(name)) {
    if (strlcpy_len(path, sizeof path, name) != std::strlen(name)) return kStatusNotFound;
  } else if (search != 0) {
    if (find_on_search_path(name, path, sizeof path) != kStatusOk) return kStatusSearchFailed;
  } else {
    return kStatusNotFound;
  }
  Channel* ch = chan_open(path, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) return kStatusOpenFailed;
  uint64_t size = 0;
  // The limit keeps size + 1 within 0x7FFFFFFF, so neither the allocation size nor the long count
  // of bytes read can overflow where long has 32 bits.
  if (chan_size_type(ch, &size, nullptr) == 0 || size >= 0x7FFFFFFF) {
    chan_close(ch);
    return kStatusSizeFailed;
  }
  auto* buf = static_cast<char*>(heap_alloc(static_cast<size_t>(size) + 1));
  if (buf == nullptr) {
    chan_close(ch);
    return kStatusNoMemoryLoad;
  }
  long got = size > 0 ? chan_read(ch, buf, static_cast<size_t>(size)) : 0;
  chan_close(ch);
  // A short read counts as a failure, so a caller never gets a partly filled text.
  if (got < 0 || static_cast<uint64_t>(got) != size) {
    heap_free(buf);
    return kStatusReadFailed;
  }
  // This is the extra byte allocated above; an empty file yields an empty text, not null.
  buf[size] = '\0';
  *text = buf;
  if (g_config_path_hook != nullptr && path_is_absolute(path) && env_get("VORN_SOURCES") == nullptr) {
    const char* sep = path_last_sep(path);
    const char* base = sep != nullptr ? sep + 1 : path;
    if (text_casecmp(base, kConfigDocument) == 0) g_config_path_hook(path);
  }
  return kStatusOk;
}

StatusCode find_on_search_path(const char* name, char* buffer, size_t size) {
  char dir[kPathMax + 1];
  if (name == nullptr || buffer == nullptr || !search_path_find(name, dir, sizeof dir)) return kStatusSearchFailed;
  size_t dl = std::strlen(dir);
  const char* sep = (dl > 0 && (dir[dl - 1] == '/' || dir[dl - 1] == '\\')) ? "" : "\\";
  int n = snprintf_bounded(buffer, static_cast<long>(size), "%s%s%s", dir, sep, name);
  // The returned length must equal the sum of the parts: "C:\a", a separator and "b.xml" need 4 +
  // 1 + 5 = 10. Any other value is reported as a failed search.
  if (static_cast<size_t>(n) != dl + std::strlen(sep) + std::strlen(name)) return kStatusSearchFailed;
  return kStatusOk;
}

const char* text_end(const char* text) { return text == nullptr ? nullptr : text + std::strlen(text); }

// Null restores the default hook. The previous hook is returned so that a caller can put it back
// later.
ConfigPathHook set_config_path_hook(ConfigPathHook hook) {
  ConfigPathHook old = g_config_path_hook;
  g_config_path_hook = hook != nullptr ? hook : vconf_remember_path;
  return old;
}

}  // namespace vorn
