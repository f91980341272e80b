// File-level services over channels: the status record of a path or channel,
// file type tests, mapping and loading whole files, and finding a file along
// the installation search path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/chan/channel.h"
#include "runtime/base/status.h"

namespace vorn {

// The status of a file (the C run time's 64-bit stat record).
struct StatInfo {
  uint32_t device;   // the volume serial number
  uint16_t inode;    // the low 16 bits of the file index
  uint16_t mode;     // 0o40555 directory, 0o100555 other; 0o222 added unless read-only
  int16_t links;     // number of links (low 16 bits)
  int16_t uid;       // 0
  int16_t gid;       // 0
  uint32_t rdev;     // the volume serial number again
  int64_t size;
  int64_t atime;     // seconds since 1970-01-01 00:00 UTC
  int64_t mtime;
  int64_t ctime;     // the creation time
};

// File type numbers (path_type).
inline constexpr int kFileTypeSystem = 0;   // neither a regular file nor a directory
inline constexpr int kFileTypeRegular = 1;
inline constexpr int kFileTypeDirectory = 2;

// Statuses of the whole-file operations.
inline constexpr StatusCode kStatusReadFailed = 0x0011005F;     // mapping or reading failed
inline constexpr StatusCode kStatusOpenFailedFile = 0x00110062; // a regular file that would not open
inline constexpr StatusCode kStatusSearchFailed = 0x00080024;   // not found along the search path
inline constexpr StatusCode kStatusOpenFailed = 0x00080025;
inline constexpr StatusCode kStatusSizeFailed = 0x00080026;
inline constexpr StatusCode kStatusNotFound = 0x00080029;       // no such file (no search asked)
inline constexpr StatusCode kStatusNoMemoryLoad = 0x400F00A6;

// Fills st from the path (directories too): 1, or 0 with errno 13 (access
// refused), 27 (buffer too small) or 2 (anything else).
int stat_path(const char* path, StatInfo* st);
// The same from a channel's handle; 0 for a null channel.
int stat_channel(Channel* ch, StatInfo* st);
// The common filling from a handle (st zeroed first); 0 for a null record or
// a failed query.
int stat_fill(const plat::PlatHandle* handle, StatInfo* st);
int stat_set_size(StatInfo* st, int64_t size);
void stat_mode_from_attributes(StatInfo* st, uint32_t attributes);

// Whether path cannot be examined (stat_path fails: missing, or refused).
bool path_missing(const char* path);

// 1 with *type set (may be null) when path exists, else 0.
int path_type(const char* path, int* type);
// The type for attributes already read: 0 for INVALID_FILE_ATTRIBUTES.
int type_from_attributes(uint32_t attributes, int* type);
int is_regular_file(const char* path);
// The channel's size and its name's type: 1, or 0 with errno 5.
int chan_size_type(Channel* ch, uint64_t* size, int* type);
// Marks the file hidden: 1 when it exists (Linux keeps no hidden attribute,
// so nothing else changes), 0 when it does not.
int file_hide(const char* path);
// When path exists and its directory spells the last component with other
// letters of the same length, copies that spelling over it: 1 (also when
// nothing changed), 0 when the path does not exist.
int fix_name_case(char* path);

// Maps the whole file read-only into m (release with mapping_close): 0;
// kStatusReadFailed (also for an empty file); kStatusOpenFailedFile when a
// regular file would not open; kStatusOpenFailed otherwise.
StatusCode map_file_readonly(const char* path, FileMapping* m);
// Reads a whole file into a new terminated library-heap text (heap_free):
// name as given when it is a regular file, else with search set the file
// along the search path. kStatusNotFound / kStatusSearchFailed,
// kStatusOpenFailed, kStatusSizeFailed, kStatusNoMemoryLoad or
// kStatusReadFailed (*text stays null) on failure.
StatusCode load_text_file(const char* name, char** text, int search);
// directory + "\" + name for the directory where name exists along the
// search path: 0, or kStatusSearchFailed.
StatusCode find_on_search_path(const char* name, char* buffer, size_t size);
// The terminator of text, or null for null.
const char* text_end(const char* text);

// The service configuration's hook for a configuration document loaded by an
// absolute path: it remembers the document's location. The default (and
// null) is vconf_remember_path. Returns the previous hook.
using ConfigPathHook = void (*)(const char* path);
ConfigPathHook set_config_path_hook(ConfigPathHook hook);

}  // namespace vorn
