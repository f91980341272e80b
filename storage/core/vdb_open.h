// Making, opening, closing, releasing and freeing table handles of both
// formats, the path rules of an open, the finders of temporary tables and the
// file copy used for backups.
//
// Handle states:
//   (none) -> FRESH (1)            [vdb_table_new]
//   FRESH -> OPEN (2)              [vdb_table_open, or a creation]
//   FRESH -> FLAT (0x10)           [vdb_table_open in mode 'F' of a flat file]
//   OPEN/FLAT -> FRESH             [vdb_old_close / vdb7_close (slot 23), or a release]
//   FRESH -> (none)                [vdb_table_free]
// A failed open leaves the handle fresh and reusable; closing a handle that is
// not open fails without freeing anything.
//
// What stays true:
// - A path handed to the open is used only when it fits kVdbPathMax
//   characters, after the data directory is joined to a relative path (with a
//   separator) and after ".vdb" is added for the retry; a longer name is
//   refused (kOpenStatusPathLength), never cut into the name of another file.
// - A scratch table ("###" as its last component's start, scratch allowed)
//   takes no header lock, registers no partition, and its name is unlinked as
//   soon as its channel is open: the file lives on only through its open
//   descriptors, so the kernel removes it when the last one closes, also when
//   the process is killed. It cannot be opened by name a second time; a second
//   handle on it is made by vdb7_clone, which duplicates the descriptor.
// - Mode 'D' opens old-format files only: the type-7 open writes the header
//   back, which a read-only channel cannot take, so a type-7 file is refused
//   with kVdbStatusNotSupported before anything is written.
// - A writing open ('W', 'X', 'U') of an old-format file with indexes is
//   refused with kVdbStatusNotSupported while index maintenance is switched
//   off (vdb_old_set_index_upkeep), before anything is written.
//
// Not thread-safe: one thread uses a handle at a time.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// ---- Statuses ------------------------------------------------------------------------
inline constexpr StatusCode kOpenStatusNoMemory = 0x400F000F;      // vdb_table_new: no handle
inline constexpr StatusCode kOpenStatusMode = 0x00120019;          // a mode letter outside "RWXUDF"
inline constexpr StatusCode kOpenStatusPartition = 0x0012001A;     // partition above 32767
inline constexpr StatusCode kOpenStatusNotFound = 0x00080004;      // neither the path nor path + ".vdb" exists
inline constexpr StatusCode kOpenStatusDenied = 0x0019000C;        // access denied by the system
inline constexpr StatusCode kOpenStatusFailed = 0x0019000A;        // any other open failure
inline constexpr StatusCode kOpenStatusHeaderRead = 0x00090002;    // the header block cannot be read
inline constexpr StatusCode kOpenStatusNotTable = 0x00090006;      // byte 0 is not the magic letter
inline constexpr StatusCode kOpenStatusFlatTooLarge = 0x0009000A;  // 'F': a flat file above 32768 bytes
// A path that does not fit kVdbPathMax characters once joined (module 0x08,
// "file not found", as a name that cannot exist).
inline constexpr StatusCode kOpenStatusPathLength = 0x0008000C;
// A name meant as one path component holds "/" or "\" or is "..".
inline constexpr StatusCode kOpenStatusBadName = 0x0008000D;
inline constexpr StatusCode kCloseStatusNotOpenOld = 0x0012000A;  // old-format close of a handle not open
inline constexpr StatusCode kCloseStatusNotOpen7 = 0x00120044;    // type-7 close of a handle not open
inline constexpr StatusCode kSetPathStatusNoMemory = 0x400F00C5;
inline constexpr StatusCode kCloneStatusNoTable = 0x400A001C;
inline constexpr StatusCode kCopyStatusSource = 0x00080005;       // the source cannot be opened
inline constexpr StatusCode kCopyStatusDestination = 0x00080006;  // the destination cannot be made
inline constexpr StatusCode kCopyStatusIo = 0x0011000B;           // a failed read or a short write
inline constexpr StatusCode kCopyStatusExists = 0x000E0001;       // the destination exists already

// The longest path an open uses (characters, without the terminator).
inline constexpr uint32_t kVdbPathMax = 511;
// The largest flat file mode 'F' opens as one record.
inline constexpr uint64_t kVdbFlatMax = 32768;
inline constexpr uint32_t kVdbCopyPiece = 8192;

// ---- The database a handle belongs to --------------------------------------------
// What the engine learns of a database: its environment record, that record's
// alternative interface and its data directory. The database layer registers
// them; by default a database has no environment, no alternative interface and
// no data directory. Null restores the defaults.
struct VdbDatabaseLinks {
  void* (*environment)(void* database);
  const void* (*alt_interface)(const void* environment);
  const char* (*data_directory)(const void* environment);  // null or "" for none
};
void vdb_set_database_links(const VdbDatabaseLinks* links);

// Whether index maintenance exists for old-format files (on by default: the
// old-format index code is part of the engine). While it is off, writing
// opens of files with indexes are refused. Returns the previous setting.
bool vdb_old_set_index_upkeep(bool present);

// Counts a use of a modified table in the catalogue (registered by the
// catalogue; by default no catalogue exists and nothing is counted). Null
// restores the default.
void vdb_set_catalogue_use(void (*count_use)(VdbTable* t));

// Counts a use of t in the catalogue when it changed rows (as its close
// would) and clears the mark, so that a handle kept open after a statement
// counts each statement's changes once.
void vdb_table_count_use(VdbTable* t);

// ---- Handles ---------------------------------------------------------------------------
// Allocates a zero-filled handle, runs vdb_table_init, sets state fresh, the
// old-format operation table and row-id pair, puts it at the head of the
// process's handle list and, with a database, its environment and alternative
// interface. Returns 0 with *out set; kOpenStatusNoMemory (*out untouched) or
// vdb_table_init's status (*out null).
StatusCode vdb_table_new(void* database, VdbTable** out);

// Makes t, a fresh handle, one that lives for one operation: opened, used
// once and closed, never kept for later ones. Such a handle reads its file
// with pread and never maps it (a mapping costs more to make, fault in and
// undo than the few reads of one operation). Locking, what it sees of other
// processes' writes and every status are those of a mapped handle. The mode
// stays with the handle through closes and reopens until it is freed.
void vdb_table_read_once(VdbTable* t);

// Opens the file at path into a fresh handle in mode (one of "RWXUDF", either
// case) for partition (at most 32767; 32766 for utilities). The sixth
// argument allows a "###" name to open as a scratch table; the fifth is not
// looked at. Relative paths are joined to the database's data directory.
// When path does not exist, path + ".vdb" is tried and kept in `path`.
// Statuses: kOpenStatusMode, kOpenStatusPartition, kVdbStatusNotFresh,
// kOpenStatusPathLength, vdb_table_init's, kOpenStatusNotFound,
// kOpenStatusDenied, kOpenStatusFailed, the header lock's,
// kOpenStatusHeaderRead, kOpenStatusNotTable, kOpenStatusFlatTooLarge,
// kVdbStatusNotSupported (writing an old file with indexes, 'D' of a type-7
// file), and the format's
// open statuses (blocking_pid names the process in the way). On failure the
// handle is fresh, its channel closed.
StatusCode vdb_table_open(VdbTable* t, char mode, const char* path, int32_t partition, int32_t unused,
                          int32_t scratch_allowed);

// Slot 23 of the old formats: a writing handle ('W', 'X') takes its partition
// out of the file (and 'X' its ownership) under the header lock, results not
// examined; then vdb_table_release. 0, or kCloseStatusNotOpenOld for a handle
// neither open nor flat (nothing released).
StatusCode vdb_old_close(VdbTable* t);
// Slot 23 of type 7: counts a use when modified, frees the snapshot image, a
// writing handle takes its partition out of the file ('W': a failure is
// returned and the handle stays open), then vdb7_release. 0, the partition
// step's status, or kCloseStatusNotOpen7 (nothing released).
StatusCode vdb7_close(VdbTable* t);

// Closes t through its operation table's slot 23. Null gives
// kVdbStatusNoTable; a handle without an operation table (a foreign database
// kind, which this system does not have) kVdbStatusNotSupported.
StatusCode vdb_table_op_close(VdbTable* t);
// Frees t when it is not null (vdb_table_free); 0 for null.
StatusCode vdb_table_free_checked(VdbTable* t);
// Closes an old-format handle when it is open (or flat): slot 23's status;
// 0 for null or a handle not open.
StatusCode vdb_old_close_checked(VdbTable* t);

// Releases an old-format handle: a held header lock dropped (not for a
// scratch table), the I/O and close metrics, the channel closed, then the
// buffers. The handle is fresh afterwards.
void vdb_table_release(VdbTable* t);
// Releases a type-7 handle: counts a use when modified (unless `closing`:
// the close counted it), frees the snapshot image, drops the header lock,
// metrics, closes the channel, leaves the same-file group, then the buffers.
void vdb7_release(VdbTable* t, bool closing = false);
// vdb_table_free_buffers for a handle with ops (no handle without ops exists).
void vdb_table_release_buffers(VdbTable* t);
// Frees everything the handle owns but the channel, `rowid_bytes` and its
// place in the handle list, and leaves it fresh (state 1). Schema members of a
// handle with schema_borrowed are only cleared.
void vdb_table_free_buffers(VdbTable* t);
// Frees the row-id bytes, releases the handle (closing its channel when one
// is still open) and its buffers, frees its table and tablespace names,
// removes it from the handle list and frees it. Null gives 0.
StatusCode vdb_table_free(VdbTable* t);

// `path` = name ("###" when null) followed by suffix (none when null).
// kOpenStatusBadName when name holds "/" or "\" or is ".."; kSetPathStatusNoMemory.
StatusCode vdb_table_set_path(VdbTable* t, const char* name, const char* suffix);

// Whether name may be used as one path component: not null, not empty, no
// "/" or "\", not "." or "..".
bool vdb_name_component_ok(const char* name);

// The handle of an open temporary table: '#' and a positive number, or a name
// beginning with "###". No temporary tables are kept in this system: null.
VdbTable* temp_table_find_numbered(int32_t number);
VdbTable* temp_table_find_named(const char* name);

// Copies the file at source to a new file at destination in 8192-byte
// pieces, for folders other accounts may write too: neither name is
// followed when it is a symbolic link, the source is opened without waiting
// and must be a regular file (else kCopyStatusSource), and the destination
// is made new and exclusively: whatever bears its name already (a file, a
// link, dangling or not) is never opened, written or truncated
// (kCopyStatusExists). The copy is made private and then takes the source's
// owner (when the process may give files away), group and permission bits,
// so it opens the source's bytes to no one the source does not. 0,
// kCopyStatusSource, kCopyStatusExists, kCopyStatusDestination (it cannot
// be made or given the source's access), kCopyStatusIo. Both channels are
// closed in every case, and a copy that fails after its file was made
// removes it.
StatusCode vdb_copy_file(const char* source, const char* destination);
// The same copy into a new file: it is built under a temporary name beside
// destination and renamed into place only when complete, never over an
// existing file (kCopyStatusExists); a failed copy leaves nothing behind.
StatusCode vdb_copy_file_new(const char* source, const char* destination);
// The copy of a table file its copier holds open (for partition): made as
// vdb_copy_file_new does, then opened for utility work and closed, which
// clears the copier's ownership and opener marks, so that the copy is the
// table as it stands once closed. The copy's statuses, or the open's or
// close's (the copy is then deleted).
StatusCode vdb_copy_table(const char* source, const char* destination, int32_t partition);

}  // namespace vorn
