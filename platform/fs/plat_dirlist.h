// A plain listing of the names in one folder (the names a FindFirstFile /
// FindNextFile pass over "folder\*" returns), for callers that only need the
// names. "." and ".." are left out. And the removal of the files whose names
// begin alike (what writers killed mid-change left).
//
// A folder that other accounts may write (the panic folder, where sessions
// leave files that a program running as root lists, reads and deletes) is
// held open once (PlatFolder) and everything in it is reached through that
// descriptor by a name of one component: a Linux name may hold "\", which
// the layer's paths take as a separator, so a name such as
// "a\..\..\etc\x" joined to the folder's path would leave the folder. The
// files it holds are opened and removed relative to it (plat_file.h), their
// status taken there (plat_fileinfo.h), never following a link at the name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::plat {

// Appends the name of every entry of the folder path (a library path,
// translated by plat_native_path) to names, in the order the file system
// gives them. False, with the last error set (ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ...), when the folder cannot be read; names then holds
// what was read before the failure.
bool plat_dir_names(std::string_view path, std::vector<std::string>& names);

// A folder held open by its descriptor; closed with the object.
struct PlatFolder {
  int fd = -1;

  PlatFolder() = default;
  ~PlatFolder();
  PlatFolder(PlatFolder&& other) noexcept;
  PlatFolder& operator=(PlatFolder&& other) noexcept;
  PlatFolder(const PlatFolder&) = delete;
  PlatFolder& operator=(const PlatFolder&) = delete;

  bool valid() const { return fd >= 0; }
};

// Opens the folder at a library path (translated by plat_native_path) into
// out. Symbolic links on the way, the last component's too, are followed:
// where the folder is, is its owner's choice (an administrator may point it
// through a link); what lies in it is what is not trusted. False, with the
// last error set (ERROR_PATH_NOT_FOUND for a missing folder or one that is
// not a folder, ERROR_ACCESS_DENIED, ...), when it cannot be opened.
bool plat_folder_open(std::string_view path, PlatFolder& out);

// Appends to names the name of every entry of the folder that can stand as
// one component of a path (plat_path_is_component): "." and "..", and names
// holding "/" or "\", are passed over. Each call reads the folder afresh
// from its start. False with the last error set when it cannot be read
// (names then holds what was read before the failure).
bool plat_folder_names(const PlatFolder& folder, std::vector<std::string>& names);

// Removes every entry of the native folder dir whose name begins with
// prefix. What cannot be removed stays; nothing is reported.
void plat_dir_remove_prefixed(const std::string& dir, std::string_view prefix);

}  // namespace vorn::plat
