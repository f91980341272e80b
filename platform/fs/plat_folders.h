// Special folders (SHGetSpecialFolderPath and GetTempPath) as places under the
// platform root. The one table of them:
//
//   folder number                 root-relative folder
//   2   programs (per user)       home/<user>/.local/share/vorn/Programs
//   23  common programs           usr/share/vorn/Programs
//   35  common application data  var/lib/vorn
//   38  program files             opt
//   temporary folder              TMPDIR when set (root-relative form), else tmp/
#pragma once

#include <string>

namespace vorn::plat {

inline constexpr int kFolderPrograms = 2;
inline constexpr int kFolderCommonPrograms = 23;
inline constexpr int kFolderCommonAppData = 35;
inline constexpr int kFolderProgramFiles = 38;
inline constexpr int kFolderCreate = 0x8000;  // create the folder when missing

// The root-relative path of a special folder, without a trailing separator.
// With kFolderCreate or'ed into the number the folder and its parents are
// created. False (last error ERROR_FILE_NOT_FOUND) for an unknown number or a
// folder that could not be created.
bool plat_special_folder(int folder, std::string& path);

// The temporary folder, root-relative, ending with "/" (as GetTempPath ends
// with a separator): TMPDIR when it is an absolute path, else "/tmp". A
// folder that does not exist yet is made (the "/tmp" of a fresh root with
// mode 01777).
std::string plat_temp_dir();

// Makes the native folder (last: or only the folders on its way) and the
// folders on the way that are missing, each with mode 0755 whatever the
// process umask: everyone may enter and read them, and only their owner may
// change them (a folder that others may change would make the state kept
// below it, the administrators' registry hive among it, untrustworthy).
// Folders that exist are left as they are. False with errno set when one
// cannot be made.
bool plat_folders_make(const std::string& native, bool last);

// The name of the account the process runs as ("" when it has none).
std::string plat_user_name();

}  // namespace vorn::plat
