// Creating table files: the one entry for both formats (table_file_create,
// which hands type 7 to the type-7 creation), and the creation of old-format
// files (versions '3' to '6'): the header made from the caller's arguments and
// index specifications, the size query, and the file made, zero-filled,
// given its header and emptied.
//
// What stays true:
// - A creation either leaves a complete file under its path, with the handle
//   open on it, or leaves no file of its making at all: a file is built under
//   a temporary name in the same folder ("<path>.~<process>.<n>") and renamed
//   into place only once its header, extent tables and empty indexes are
//   written. The rename never replaces a file (an existing path fails the
//   creation with kOldStatusCreateExists and stays as it was). A scratch table
//   ("###" name, scratch allowed) is made under its own name and deleted when
//   its channel closes, so it needs no rename.
// - A size query creates nothing and leaves the handle fresh.
// - Files are created with mode 0666 less the channel layer's creation mask
//   and the process umask.
// - Every failure leaves the handle fresh, its buffers released.
//
// Index specification (input, 33 bytes each):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     kind: 'N' or 'Y'; any other byte ends the list
//   1       32    8 key parts of 4 bytes: position (2, 1-based; 0 ends the
//                 parts), length (1), 1 byte not read
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct Channel;
struct VdbTable;

inline constexpr uint32_t kOldSpecSize = 33;
inline constexpr uint32_t kOldSpecKind = 0;
inline constexpr uint32_t kOldSpecParts = 1;
inline constexpr uint32_t kOldSpecPartCount = 8;
static_assert(kOldSpecParts + kOldSpecPartCount * 4 == kOldSpecSize);

// ---- Statuses ------------------------------------------------------------------
inline constexpr StatusCode kOldStatusCreatePartition = 0x001A0001;  // partition above 32767
inline constexpr StatusCode kOldStatusCreateArgs = 0x0012000E;       // rows, record length, block factor, fill
inline constexpr StatusCode kOldStatusKeyBeyondRecord = 0x0012000F;  // a key part ends beyond the record
inline constexpr StatusCode kOldStatusKeyLength = 0x00120010;        // a key of 0 or more than 200 bytes
inline constexpr StatusCode kOldStatusNoMemCreateExtents = 0x400F0004;
inline constexpr StatusCode kOldStatusNoMemCreateRowId = 0x400F0005;
inline constexpr StatusCode kOldStatusCreateDenied = 0x00190010;  // access denied by the system
inline constexpr StatusCode kOldStatusCreateExists = 0x000E0003;  // the file exists
inline constexpr StatusCode kOldStatusCreateFailed = 0x00080028;  // any other creation failure

inline constexpr int32_t kOldCreateVersionLarge = 6;  // `version` / format argument: version '6'
inline constexpr int32_t kCreateFormat7 = 7;          // format argument: a type-7 file

// ---- Entries ---------------------------------------------------------------------
// Creates a table file at path and leaves the handle open on it in mode 'X'.
// format 7 goes to the type-7 creation (vdb_set_create_t7) with every argument
// but quiet, its result returned. Otherwise: a partition above 32767 (or
// below 0) gives kOldStatusCreatePartition; the handle must be fresh
// (vdb_table_check_state); the creation hook runs before and, unless quiet,
// after a success (also of a size query) with the file size in bytes; then
// vdb_old_file_create with the registration flag set. size_out non-null is a
// size query: the size in 256-byte units (type 7: pages), nothing created.
// specs: count bytes of 33-byte index specifications, or null with count the
// size of the schema stream to be stored. scratch_allowed: a path whose last
// component begins with "###" makes a scratch table. t7_flag: type-7 header
// flag.
StatusCode table_file_create(VdbTable* t, const char* path, int32_t rows, int32_t record_length, const uint8_t* specs,
                             int32_t count, int32_t block_factor, int32_t fill, int32_t partition, int32_t format,
                             uint32_t* size_out, int32_t scratch_allowed, int32_t quiet, int32_t t7_flag);

// The old-format creation (format 6: version '6'; any other: '3', '4' or '5'
// by fill and block factor). Requires a fresh handle.
// Size query (size_out non-null): *size_out = the file size in 256-byte
// units, 0 returned, buffers released, nothing created.
// Otherwise the file is created and zero-filled, the handle takes it (path,
// partition, mode 'X', this partition's bit in a cleared bitmap, row-id
// buffer, metrics, state open; with register_file the same-file group is
// joined with the identity of a new file), header and extent tables are
// written, the table is emptied (slot 30, which writes its empty indexes and
// resets its counters), and only then is the file renamed into place. Until
// slot 30 exists for the old formats the emptying answers
// kVdbStatusNotSupported: the creation then fails with it and leaves no file.
// Statuses: those of table_header_init_old and vdb_table_init;
// kOldStatusCreateExists when path exists; kOldStatusCreateDenied;
// kOldStatusCreateFailed (also for a failed zero-fill or rename);
// kOldStatusNoMemCreateRowId; the header-write and emptying statuses. On
// failure the handle is fresh and no file of the creation remains.
StatusCode vdb_old_file_create(VdbTable* t, const char* path, int32_t rows, int32_t record_length, const uint8_t* specs,
                               int32_t count, int32_t block_factor, int32_t fill, int32_t partition, int32_t version,
                               uint32_t* size_out, int32_t scratch_allowed, int32_t register_file);

// Builds a new header in the handle's header buffer (which must exist, as
// vdb_table_init leaves it) and sets the handle's geometry and extents: one
// index extent of the estimated index blocks and one data extent of rows
// slots. Statuses: kOldStatusCreateArgs (rows or record length not positive,
// a record length above 65535, rows beyond the version's row numbers, block
// factor (0 read as 2) outside 2 to 32, fill outside 0 to 100);
// kOldStatusKeyBeyondRecord; kOldStatusKeyLength; kOldStatusIndexAreaTooLarge
// (more index blocks than the version can number); kOldStatusNoMemCreateExtents.
StatusCode table_header_init_old(VdbTable* t, int32_t rows, int32_t record_length, const uint8_t* specs, int32_t count,
                                 int32_t block_factor, int32_t fill, int32_t version);

// Creates the file at path (it must not exist; with scratch_allowed and a
// "###" name it is deleted when closed) with mode 0666 less the creation
// masks, and writes size zero bytes. Returns the open channel; null with the
// channel layer's errno (17 the file exists, 13 denied, 2 a missing folder,
// 5 or 28 a failed write) when either step fails, in which case no file is
// left behind.
Channel* file_create_zeroed(const char* path, int32_t scratch_allowed, uint64_t size);

// Creates the file a creation of either format builds in: for a scratch
// table (scratch_allowed and a "###" name) the path itself, deleted when its
// channel closes; else a new temporary name beside the path (tried again
// when a stale one is in the way), so that nothing appears under the path
// before building_file_publish. Zero-fills size bytes (file_create_zeroed).
// *staged receives the name used. Null with the channel layer's errno
// (CHAN_EEXIST when the path exists already) when no file was made.
Channel* create_building_file(const char* path, int32_t scratch_allowed, uint64_t size, std::string* staged);
// Renames the finished file from staged to path, never replacing a file,
// and gives the channel the final name: the file is flushed to the disk
// before the rename, its folder after it. 0, or CHAN_EEXIST (path exists),
// CHAN_EACCES or CHAN_EIO; the file then stays under staged (CHAN_EIO from
// the folder's flush: under path, which the channel then names).
int building_file_publish(Channel* ch, const std::string& staged, const char* path);

// ---- Seams -----------------------------------------------------------------------
// The type-7 creation, with table_file_create's arguments less quiet. The
// default is table_file_create_t7; null restores it.
using VdbCreate7Fn = StatusCode (*)(VdbTable* t, const char* path, int32_t rows, int32_t record_length,
                                    const uint8_t* specs, int32_t count, int32_t page_kb, int32_t packing,
                                    int32_t partition, int32_t format, uint32_t* pages_out, int32_t scratch_allowed,
                                    int32_t header_flag);
void vdb_set_create_t7(VdbCreate7Fn fn);

// The emptying that finishes a new old-format file before it is put in place:
// lays out its empty indexes and sets its counters (records, blocks in use,
// serial counter). The default runs slot 30 of the handle's operation table
// (before-hook flag set). Null restores it.
using VdbOldEmptyNewFn = StatusCode (*)(VdbTable* t);
void vdb_old_set_empty_new(VdbOldEmptyNewFn fn);

}  // namespace vorn
