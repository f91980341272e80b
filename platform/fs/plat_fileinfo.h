// File status and attributes (GetFileInformationByHandle, GetFileAttributes,
// SetFileAttributes), the access the process has to a file (_access), and
// directory creation (CreateDirectory).
//
// Linux has no attribute word; we derive one from the file's mode:
//   FILE_ATTRIBUTE_DIRECTORY  a directory
//   FILE_ATTRIBUTE_READONLY   no write bit set for anyone
//   FILE_ATTRIBUTE_SYSTEM     neither a regular file nor a directory (devices,
//                             sockets, FIFOs)
//   FILE_ATTRIBUTE_ARCHIVE    a regular file
// Hidden has no counterpart: it is never reported, and setting it changes
// nothing (the file stays visible); setting the read-only attribute clears or
// restores the write bits.
// Paths are library paths (plat_native_path). Failures set the last error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"

namespace vorn::plat {

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link (plat_file_info_entry)
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// What GetFileInformationByHandle reports, with times already in seconds
// since 1970-01-01 00:00 UTC.
struct PlatFileInfo {
  uint32_t attributes = 0;
  uint32_t volume_serial = 0;  // the file system's device number (low 32 bits)
  uint64_t file_index = 0;     // the inode number
  uint32_t links = 0;
  uint32_t owner = 0;          // the owning user's number
  uint64_t size = 0;
  int64_t access_time = 0;
  int64_t write_time = 0;
  int64_t creation_time = 0;   // the birth time where the file system keeps one, else the change time
};

// The status of the file or directory at path (symbolic links followed).
bool plat_file_info_path(std::string_view path, PlatFileInfo& out);
// The same for a native path (plat_native_path's translation), taken as it
// stands: one system call.
bool plat_file_info_native(const std::string& native, PlatFileInfo& out);

// The identity of the file at a native path, taken as it stands: its file
// system's device number (low 32 bits, as volume_serial) and its inode
// number. One system call that asks for nothing else: asking for a file's
// times makes the kernel give the file's next write a fresh fine-grained
// time and write its inode again, which a caller that only compares
// identities need not pay for.
bool plat_file_identity_native(const std::string& native, uint32_t& volume_serial, uint64_t& file_index);

// Whether the library paths a and b name one file as the file system
// resolves them, however they are spelled ("customers.vdb" from the
// current folder /s and "/s/customers.vdb"; links followed): when both name
// a file, whether it is one file (device and inode); when neither names
// anything, whether they name one entry (plat_file_one_entry). False when
// only one of them names a file, or when a file or folder cannot be asked
// (the last error says why).
bool plat_file_same(std::string_view a, std::string_view b);

// Whether the library paths a and b name one entry of one folder, present
// or not: their folders are one folder (device and inode, links followed)
// and their last names the same bytes. Two names of one file (hard links)
// are two entries. False when a folder cannot be asked.
bool plat_file_one_entry(std::string_view a, std::string_view b);

// The status of the entry at path itself, as a folder listing (FindFirstFile)
// reports it: a symbolic link is not followed and reports
// FILE_ATTRIBUTE_REPARSE_POINT with DIRECTORY when it leads to a folder, else
// ARCHIVE, its own times and size 0 (also when it dangles).
bool plat_file_info_entry(std::string_view path, PlatFileInfo& out);

// The status of the entry name of a folder held open, as a listing reports
// it: name is one component (plat_path_is_component; else
// ERROR_INVALID_NAME), looked up relative to the folder, and a symbolic link
// is not followed: it reports FILE_ATTRIBUTE_REPARSE_POINT | ARCHIVE, its
// own times and size 0, whatever it leads to.
bool plat_folder_entry_info(const PlatFolder& folder, std::string_view name, PlatFileInfo& out);

// Whether info (of an entry or a handle) is a regular file's: not a folder,
// a symbolic link, a device, a FIFO or a socket.
inline bool plat_file_info_is_file(const PlatFileInfo& info) {
  return (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The status of an open handle.
bool plat_file_info_handle(const PlatHandle& h, PlatFileInfo& out);

// The attribute word of path, or INVALID_FILE_ATTRIBUTES (last error set:
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
uint32_t plat_file_attributes(std::string_view path);

// Sets the attributes that exist here (read-only); the others are accepted.
bool plat_file_set_attributes(std::string_view path, uint32_t attributes);

// What plat_file_access asks; any of them together.
inline constexpr uint32_t kPlatAccessRead = 4;
inline constexpr uint32_t kPlatAccessWrite = 2;
inline constexpr uint32_t kPlatAccessSearch = 1;  // run a file, or reach the names in a folder

// True when the process may do all that `what` asks of the file or folder at
// path, judged as the kernel judges an open: with the effective user and
// groups. False with the last error set: ERROR_ACCESS_DENIED when refused,
// ERROR_WRITE_PROTECT for writing on a read-only file system,
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when path names nothing. A
// process that may override file permissions (root) is granted writing and
// a folder's search on any writable file system: only a file without an
// execute bit is refused to it.
bool plat_file_access(std::string_view path, uint32_t what);

// Creates one directory (mode 0777 less the process umask). An existing
// entry: ERROR_ALREADY_EXISTS; a missing parent: ERROR_PATH_NOT_FOUND.
bool plat_create_directory(std::string_view path);

// Walks down the folders named by components (each one component, in order)
// below the folder at the library path base, as folders that other accounts
// may change: each is looked up relative to the one before it and must be a
// folder itself, never a symbolic link; with make, a missing one is created
// there (mode 0777 less the umask, as plat_create_directory). base itself is
// reached as any path is. False with the last error set at the first
// component that fails: ERROR_INVALID_NAME for a symbolic link or a name
// that is not one component, ERROR_DIRECTORY for anything else that is no
// folder, ERROR_PATH_NOT_FOUND for a missing folder (without make), or the
// error of a failed creation.
bool plat_dir_walk_beneath(std::string_view base, std::span<const std::string> components, bool make);

// Removes one empty directory (RemoveDirectory). False with the last error
// set: ERROR_DIR_NOT_EMPTY, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ...
bool plat_remove_directory(std::string_view path);

// The last component of path as its directory spells it (the case-blind
// lookup of plat_native_path). False (ERROR_FILE_NOT_FOUND) when the path does
// not exist.
bool plat_entry_name(std::string_view path, std::string& name);

}  // namespace vorn::plat
