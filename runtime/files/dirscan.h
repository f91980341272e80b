// A small opendir/readdir/closedir: the entries of one folder, or of the
// names in a folder that match a pattern, each with its size, times and a
// mode word, with optional timing of the scan.
//
// A scan reads the folder's names when it is opened (later changes to the
// folder are not seen) and hands them out one at a time. A folder scan gives
// "." and ".." first, as the file system holds them; a pattern scan gives
// only the names its last component matches ('*' any run, '?' one
// character, case-blind; other characters, '[' and ']' included, stand for
// themselves).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// One entry, filled by dir_read.
struct DirEntry {
  char name[260];
  char path[260];       // the scan's folder, '\' and the name; empty when that does not fit
  uint64_t size;
  int64_t ctime;        // creation, modification and access times, seconds since 1970 UTC
  int64_t mtime;
  int64_t atime;
  uint32_t reserved[3]; // 0
  uint32_t links;       // 1
  uint16_t mode;        // 0777, or 0555 read-only; + 0x4000 folder, + 0x8000 regular file
};

inline constexpr uint16_t kDirModeFolder = 0x4000;
inline constexpr uint16_t kDirModeFile = 0x8000;

// The time a scan has taken (microseconds, summed over dir_read calls and
// counted from the start given when it began) and how many regular files it
// has read.
struct DirTiming {
  uint64_t elapsed_us;
  char* path;  // the folder's absolute path (heap text, or null when it could not be had)
  uint32_t one;
  uint32_t files;
};

struct DirScan;

// Opens a scan of path: a folder, or a pattern when path holds any of "*?[]".
// With timed set, the scan is timed from now. Null with errno set when it
// cannot be opened: 2 (not found), 13 (access refused), 20 (not a folder),
// 12 (out of memory), 22 (a null path). Close it with dir_close.
DirScan* dir_open(const char* path, int timed);

// Fills entry with the next entry: 1, or 0 at the end (and for a null scan or
// entry). A symbolic link reports itself (size 0, its own times, the type of
// a folder when it leads to one, else of a file), or with follow set what it
// leads to; a link that dangles reports itself either way.
int dir_read(DirScan* scan, DirEntry* entry, int follow);

// Ends the scan and frees it with its timing record: 1, or 0 for null.
int dir_close(DirScan* scan);

// The scan's timing record, or null when the scan is not timed.
const DirTiming* dir_scan_timing(const DirScan* scan);

// A timing record for path counted from the performance-counter value start;
// null when out of memory. Free with dir_timing_free.
DirTiming* dir_timing_new(const char* path, uint64_t start);
void dir_timing_free(DirTiming* timing);

// Attaches a timing record counted from start to scan (replacing any it has);
// nothing when start is 0.
void dir_scan_timing_start(DirScan* scan, uint64_t start);

// Sets errno from the calling thread's last platform error as the scan does
// (13 for access refused or a failed logon, 20 for "not a folder", else 2).
void find_error_errno();

}  // namespace vorn
