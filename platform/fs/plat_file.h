// Platform handles and files: the stand-in for CreateFile, ReadFile,
// WriteFile, SetFilePointer, SetEndOfFile, CloseHandle, DuplicateHandle,
// GetStdHandle and GetTempFileName.
//
// What holds:
// - A PlatHandle is a descriptor with its kind and the Windows "inherit" flag.
//   Every descriptor made here carries FD_CLOEXEC; the inherit flag is a
//   separate bit that only the process starter looks at (it decides which
//   descriptors a child receives). Sockets report inheritable, as Windows
//   sockets do.
// - Every call retries EINTR, and plat_read/plat_write loop over short
//   transfers where the Windows call they stand for would not stop short (a
//   file read runs until the count or the end of the file; a blocking write
//   until everything is written).
// - Failures set the thread's last error (plat_error.h) and leave errno as the
//   C library left it.
// - Paths are library paths: they pass through plat_native_path, the one
//   translation point, before they reach the file system.
// - Delete-on-close: the file's path is remembered with the descriptor and
//   unlinked when the last descriptor duplicated from that open is closed.
//   Linux lets a file be unlinked while open, so a reader keeps its bytes.
// - Windows sharing modes have no counterpart: opens never fail for sharing.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/plat_dirlist.h"

namespace vorn::plat {

// What a descriptor is; decides how plat_read and plat_write move bytes.
enum class PlatKind : uint8_t {
  kNone = 0,     // no object (INVALID_HANDLE_VALUE)
  kFile,         // a regular file: reads run to the count or the end of file
  kStream,       // a character device, FIFO or anything else: one read at a time
  kPipe,         // a connected named pipe (either end): the peer's close reads as ERROR_BROKEN_PIPE
  kPipeServer,   // the server end of a named pipe (plat_pipe.h); fd is the connected client or -1
  kSocket,       // a socket (plat_socket.h)
};

struct PlatHandle {
  int fd = -1;
  PlatKind kind = PlatKind::kNone;
  bool inherit = false;  // the Windows "inherit" flag (FD_CLOEXEC is always set)
  bool nowait = false;   // pipe server made with PIPE_NOWAIT: connecting does not wait
  int listener = -1;     // pipe server: the listening socket shared by the name's instances

  bool valid() const { return kind != PlatKind::kNone; }
};

// CreateFile's creation dispositions.
enum class PlatDisposition : uint8_t {
  kCreateNew = 1,         // create; fail with ERROR_FILE_EXISTS when anything has the name
                          // (a symbolic link too, dangling or not: it is never followed)
  kCreateAlways = 2,      // create or truncate (last error ERROR_ALREADY_EXISTS when it existed)
  kOpenExisting = 3,      // fail with ERROR_FILE_NOT_FOUND when missing
  kOpenAlways = 4,        // open or create (last error ERROR_ALREADY_EXISTS when it existed)
  kTruncateExisting = 5,  // truncate; fail when missing
};

struct PlatOpenOptions {
  bool read = true;
  bool write = false;
  PlatDisposition disposition = PlatDisposition::kOpenExisting;
  bool delete_on_close = false;  // unlink when the last descriptor of this open closes
  bool write_through = false;    // O_DSYNC
  bool no_follow = false;        // a symbolic link as the last component is refused (ERROR_INVALID_NAME)
  // Only a regular file is opened: the open never waits (a FIFO's open does
  // not wait for a peer; O_NONBLOCK, which a regular file's reads and writes
  // ignore) nor takes a terminal as the controlling one (O_NOCTTY), and
  // anything but a regular file is closed again and refused
  // (ERROR_ACCESS_DENIED). For files in a folder other accounts may write.
  bool regular_only = false;
  uint32_t mode = 0666;          // creation mode; the process umask applies on top
};

// Opens or creates the file at a library path. Directories are refused with
// ERROR_ACCESS_DENIED, as CreateFile refuses them without backup semantics.
// On success the last error is ERROR_ALREADY_EXISTS when an "always"
// disposition found the file, else 0.
bool plat_file_open(std::string_view path, const PlatOpenOptions& opts, PlatHandle& out);

// Opens the NUL device (/dev/null, outside the platform root).
bool plat_file_open_null(bool read, bool write, PlatHandle& out);

// Closes any kind of handle (files, pipes of either end, sockets) and marks h
// invalid. A delete-on-close file is unlinked with its last descriptor. False
// with the last error set when the descriptor could not be closed; h is
// invalid afterwards in every case. Closing an invalid handle fails with
// ERROR_INVALID_HANDLE.
bool plat_handle_close(PlatHandle& h);

// DuplicateHandle: a new descriptor for the same open file (FD_CLOEXEC, same
// kind and inherit flag). A pipe server instance cannot be duplicated
// (ERROR_NOT_SUPPORTED).
bool plat_handle_dup(const PlatHandle& h, PlatHandle& out);

// Wraps a descriptor made elsewhere; its kind comes from fstat (sockets are
// marked inheritable). The descriptor is not changed.
PlatHandle plat_handle_from_fd(int fd);

// GetStdHandle: descriptor 0, 1 or 2 (which = 0, 1, 2) wrapped as it is.
PlatHandle plat_std_handle(int which);

// Sets the Windows inherit flag (SetHandleInformation); the descriptor keeps
// FD_CLOEXEC.
void plat_handle_set_inherit(PlatHandle& h, bool inherit);

// ReadFile. got receives the bytes read; 0 at the end of a file. A named pipe
// whose peer has gone fails with ERROR_BROKEN_PIPE. A socket read returns what
// one receive gives (0 when the peer closed).
bool plat_read(const PlatHandle& h, void* buf, size_t size, size_t& got);

// WriteFile. put receives the bytes written before any failure. A full disk
// fails with ERROR_DISK_FULL; a pipe or socket whose reader has gone with
// ERROR_NO_DATA (never SIGPIPE).
bool plat_write(const PlatHandle& h, const void* data, size_t size, size_t& put);

// ReadFile and WriteFile at an offset (the OVERLAPPED offset form) on a file
// handle, leaving the file position alone: one pread(2) or pwrite(2) for the
// whole transfer unless the kernel returns short. got/put receive the bytes
// moved (got below size only at the end of the file). Handles of other kinds
// fail with ERROR_INVALID_HANDLE.
bool plat_read_at(const PlatHandle& h, uint64_t offset, void* buf, size_t size, size_t& got);
bool plat_write_at(const PlatHandle& h, uint64_t offset, const void* data, size_t size, size_t& put);
// ReadFileScatter's part that is kept: the n pieces of iov filled one after
// another from offset, in one preadv(2) unless the kernel returns short;
// otherwise as plat_read_at.
bool plat_read_at_vec(const PlatHandle& h, uint64_t offset, const struct iovec* iov, int n, size_t& got);

// SetFilePointerEx: whence 0 begin, 1 current, 2 end. A position before the
// start fails with ERROR_NEGATIVE_SEEK.
bool plat_seek(const PlatHandle& h, int64_t distance, int whence, uint64_t& position);

// GetFileSizeEx.
bool plat_file_size(const PlatHandle& h, uint64_t& size);

// Where the file's next stretch of data begins at or after offset (data),
// and where that stretch ends (hole): the bytes before data read as zero
// without the file system holding them (a hole, or blocks reserved and
// never written). Both are the file's size when no data follows; a file
// system that does not tell holes apart answers offset and the file's
// size. The file position is left alone. Fails with ERROR_INVALID_HANDLE
// on a handle that is not a file's.
bool plat_file_data_at(const PlatHandle& h, uint64_t offset, uint64_t& data, uint64_t& hole);

// SetEndOfFile: the file ends at the current position (shortened or extended).
bool plat_set_end(const PlatHandle& h);

// Sets the file's size without moving the position.
bool plat_file_set_size(const PlatHandle& h, uint64_t size);

// Reserves the file's blocks for [offset, offset + size), growing the file to
// cover them, without writing them (fallocate(2), mode 0): the new bytes read
// as zero and writing them later cannot fail for want of space. The position
// is left alone. A file system that cannot reserve blocks fails with
// ERROR_NOT_SUPPORTED and changes nothing; a full volume fails with
// ERROR_DISK_FULL (the file may then hold part of the range).
bool plat_file_allocate(const PlatHandle& h, uint64_t offset, uint64_t size);

// Sets the last-write time to now (SetFileTime with the system time).
bool plat_file_touch_now(const PlatHandle& h);

// DeleteFile. Missing: ERROR_FILE_NOT_FOUND.
bool plat_file_delete(std::string_view path);

// Opens the regular file name of a folder held open, for reading, where
// other accounts may write the folder: name is one component
// (plat_path_is_component; else ERROR_INVALID_NAME) looked up relative to
// the folder; a symbolic link at the name is refused (ERROR_INVALID_NAME);
// the open never waits (a FIFO with no writer would block it for ever) and
// never makes a terminal the process's own; anything but a regular file (a
// FIFO, a device, a socket, a folder) is closed again and refused with
// ERROR_ACCESS_DENIED. Missing: ERROR_FILE_NOT_FOUND.
bool plat_folder_file_open(const PlatFolder& folder, std::string_view name, PlatHandle& out);

// How plat_folder_file_open_with opens or makes the file name of a folder
// held open, where other accounts may add, remove and rename entries. What
// holds whatever is asked: name is one component (plat_path_is_component;
// else ERROR_INVALID_NAME), looked up relative to the folder; a symbolic
// link at the name is never followed (ERROR_INVALID_NAME), dangling or not;
// the open never waits (a FIFO with no peer) and never makes a terminal the
// process's own; only a regular file is kept (anything else is closed again:
// ERROR_ACCESS_DENIED); an existing file is never truncated.
struct PlatFolderOpen {
  bool write = false;      // read and write (else read only)
  bool append = false;     // with write: every write goes to the file's end (O_APPEND)
  bool create = false;     // a missing file is made with mode (the process umask on top)
  bool exclusive = false;  // with create: only a new file; anything at the name
                           // fails with ERROR_FILE_EXISTS
  uint32_t mode = 0600;
};

// Opens or makes the regular file name of a folder held open as how says;
// the rules above. On success the last error is ERROR_ALREADY_EXISTS when a
// create without exclusive found the file, else 0. Missing (without create):
// ERROR_FILE_NOT_FOUND. plat_folder_file_open is this call with the
// defaults (reading).
bool plat_folder_file_open_with(const PlatFolder& folder, std::string_view name, const PlatFolderOpen& how,
                                PlatHandle& out);

// Renames the entry from of a folder held open to to, in that folder: both
// one component (else ERROR_INVALID_NAME); neither name is followed (a link
// is renamed as a link, and a link at to is what is replaced, never what it
// leads to). Without replace, an entry at to fails the call with
// ERROR_ALREADY_EXISTS and changes nothing; with it, a file at to is
// replaced in one step (rename(2) is atomic: to names the old or the new
// file, never neither). The folder is not flushed (plat_folder_flush).
bool plat_folder_file_rename(const PlatFolder& folder, std::string_view from, std::string_view to, bool replace);

// Flushes the names of a folder held open to the disk (fsync(2) of the
// folder): what was made, renamed or removed in it survives a power loss.
bool plat_folder_flush(const PlatFolder& folder);

// Removes the regular file name of a folder held open: name is one component
// (else ERROR_INVALID_NAME), taken relative to the folder; an entry that is
// not a regular file (a symbolic link, a FIFO, a folder...) is left alone
// with ERROR_ACCESS_DENIED. The entry may change between the look and the
// removal; the removal then takes whatever bears the name, but only that
// name in this folder: unlinkat(2) never follows a link (the link itself
// would go) and never removes a folder, and whoever could swap the entry
// may remove the name already. Missing: ERROR_FILE_NOT_FOUND.
bool plat_folder_file_delete(const PlatFolder& folder, std::string_view name);

// Takes away now the name of a file opened with delete_on_close, while every
// descriptor open on it stays usable: the file's space goes when the last
// one closes, or when the process ends however it ends. Closing those
// descriptors later unlinks nothing (so never a newer file of that name).
// False (last error set) when the handle was not opened delete-on-close or
// the name cannot be removed.
bool plat_file_unlink_open(const PlatHandle& h);

// MoveFile: renames from to to; fails with ERROR_ALREADY_EXISTS when to exists
// (never replaces it).
bool plat_file_rename(std::string_view from, std::string_view to);

// CreateHardLink: gives the file at from a second name, to, on the same file
// system; fails with ERROR_ALREADY_EXISTS when to exists (never replaces it).
bool plat_file_link(std::string_view from, std::string_view to);

// MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: the
// file from is flushed to the disk and renamed over to in one step (rename(2)
// is atomic, so to names either the old or the new file, never a part); then
// the folders of both names are flushed, so that the new name and its bytes
// survive a power loss once the call returns. When to exists, from first
// takes its permission bits, so a replaced file keeps who may read and write
// it. False with the last error set when a step fails (a failed folder flush
// comes after the rename: to then names the new file, flushed or not).
bool plat_file_replace(std::string_view from, std::string_view to);

// Whether the file open on h, which the caller found (did not make) beside
// the file open on model, may be given model's bytes: a regular file whose
// owner is the caller's effective user, root or model's owner, or whose
// group is model's while model lets its group read and write it (its owner,
// who gave it that group, is a member who may read model anyway); and
// which gives no access that model does not give (a file of the caller's
// own is given model's access first, as plat_file_take_access does). False
// with ERROR_ACCESS_DENIED when it may not (another account's file, planted
// to be written into), or with the last error when a file cannot be asked.
bool plat_file_may_hold(const PlatHandle& h, const PlatHandle& model);

// Gives the file open on h, which the caller has just made (with no access
// for others), the access of the file open on model, for a file that holds
// model's bytes: model's owner when the caller is root, model's group, then
// model's permission bits without the set-id and sticky bits (the umask does
// not reduce them). When the caller may not give the file model's group,
// the group keeps no access rather than pass model's to another group.
// False with the last error set when model cannot be asked or the mode
// cannot be set (the file keeps the access it was made with).
bool plat_file_take_access(const PlatHandle& h, const PlatHandle& model);

// Whether the file open on h, found beside the file open on model to hold
// model's bytes, is one an account that may write model made as
// plat_file_take_access leaves it: a regular file with one name, owned by
// root, model's owner, a member of model's group (it carries that group)
// while the group may write model, or anyone while all may; with exactly
// model's permission bits (the group's only while it carries model's group).
// The answer depends on the two files alone, so every account that writes
// model judges the file alike. False with ERROR_ACCESS_DENIED when it is
// not such a file, or with the last error when a file cannot be asked.
bool plat_file_fits_model(const PlatHandle& h, const PlatHandle& model);

// FlushFileBuffers: the file's bytes and size reach the disk before the call
// returns (fdatasync(2)). Only plain files: other kinds fail with
// ERROR_INVALID_HANDLE.
bool plat_file_flush(const PlatHandle& h);

// The same for the file at a path, opened for the flush and closed again.
bool plat_file_flush_path(std::string_view path);

// Starts writing the file's changed bytes in [offset, offset + length) to the
// disk without waiting for them (sync_file_range(2), SYNC_FILE_RANGE_WRITE;
// length 0: to the end of the file). A hint that lets a later flush find the
// work done: it promises nothing about what survives a power loss.
bool plat_file_write_out(const PlatHandle& h, uint64_t offset, uint64_t length);

// Flushes the folder that holds path (fsync(2) of the folder): the names
// made, renamed or removed in it so far survive a power loss. path itself
// need not exist (a name just removed).
bool plat_file_flush_folder(std::string_view path);

// 1 when the path names a directory, 0 when it names something else, -1 when
// it names nothing (GetFileAttributes' directory bit).
int plat_file_is_directory(std::string_view path);

// Creates the folder at a library path (its parent must exist) for the
// caller's account and the object group alone (plat_group_folder_apply:
// 02770). False with ERROR_ALREADY_EXISTS when the name exists, else with
// the last error of the failure; a folder whose access cannot be set is
// removed again.
bool plat_dir_create_group(std::string_view path);

// GetCurrentDirectory in the layer's root-relative form ("/"-separated).
bool plat_file_current_dir(std::string& out);
// The current directory as the system names it (not root-relative), for text
// that leaves the layer: a command line a shell will run. False (last error
// set) when the directory cannot be named (removed, or longer than 4095
// characters).
bool plat_file_current_dir_native(std::string& out);
// The folder a chooser of files under the root opens in: the current
// directory, root-relative, when the root holds it; otherwise (outside the
// root, or unnamed) the root itself, "/".
std::string plat_file_current_dir_in_root();

// GetTempFileName: a new empty file named dir + prefix (at most its first three
// characters) + up to four upper-case hexadecimal digits + ".TMP", created with
// mode 0600 and left closed; name receives the path in the library's form (dir
// as given, a separator added when it has none at its end). unique 0 picks an
// unused number; any other value names the file without creating it.
bool plat_file_temp_name(std::string_view dir, std::string_view prefix, uint32_t unique, std::string& name);

}  // namespace vorn::plat
