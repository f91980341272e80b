// Free and total space of the file system that holds a path
// (GetDiskFreeSpaceEx and GetDriveType over statvfs and statfs).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::plat {

struct PlatDiskSpace {
  uint64_t available_bytes;  // bytes the caller may still write
  uint64_t total_bytes;      // size of the file system
  bool remote;               // the file system lives on another machine (NFS, SMB, ...)
};

// Fills out for the file system holding path (a library path, translated by
// plat_native_path; empty means the current directory). Returns false with the
// last error set when the path cannot be examined.
bool plat_disk_space(std::string_view path, PlatDiskSpace& out);

}  // namespace vorn::plat
