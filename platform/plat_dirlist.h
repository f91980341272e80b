// A plain listing of the names in one folder (the names a FindFirstFile /
// FindNextFile pass over "folder\*" returns), for callers that only need the
// names. "." and ".." are left out. And the removal of the files whose names
// begin alike (what writers killed mid-change left).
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

// Removes every entry of the native folder dir whose name begins with
// prefix. What cannot be removed stays; nothing is reported.
void plat_dir_remove_prefixed(const std::string& dir, std::string_view prefix);

}  // namespace vorn::plat
