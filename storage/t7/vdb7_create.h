// Creating type-7 table files: the header of a new file built in the
// handle's header buffer from the caller's arguments and index
// specifications, the size query, and the file made, preallocated, given its
// header and emptied (one empty root leaf per index).
//
// What stays true:
// - A creation either leaves a complete file under its path, with the handle
//   open on it in mode 'X', or no file of its making at all: the file is
//   built under a temporary name beside the path and renamed into place (never
//   over another file) only once its header and empty indexes are written. A
//   scratch table ("###" name, scratch allowed) is made under its own name and
//   deleted when its channel closes.
// - An existing file is never overwritten (kV7StatusCreateExists).
// - Files are created with mode 0666 less the channel layer's creation mask
//   and the process umask.
// - A size query creates nothing; every failure before the emptying leaves
//   the handle fresh with its buffers released.
//
// Index specification (input, 65 bytes each; count bytes give count / 65
// specifications, at most 18, the rest ignored):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     kind: 'N'; 'Y' refused; any other byte ends the list
//   1       64    16 key parts of 4 bytes: position (2, 1-based; 0 ends the
//                 parts), length (1), 1 byte not read
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct TableDefinition;
struct VdbTable;

inline constexpr uint32_t kV7SpecSize = 65;
inline constexpr uint32_t kV7SpecKind = 0;
inline constexpr uint32_t kV7SpecParts = 1;
inline constexpr uint8_t kV7SpecUnique = 'N';
inline constexpr uint8_t kV7SpecDuplicates = 'Y';

// ---- Statuses ----------------------------------------------------------------------
inline constexpr StatusCode kV7StatusCreatePartition = 0x001A0007;  // partition above 32767 (or below 0)
inline constexpr StatusCode kV7StatusCreateArgs = 0x0012003C;       // rows, record length, page size, packing
inline constexpr StatusCode kV7StatusKeyBeyondRecord = 0x0012003D;  // a key part ends beyond the record
inline constexpr StatusCode kV7StatusCreateKeyLength = 0x0012003E;  // a key of 0 or more than 200 bytes
inline constexpr StatusCode kV7StatusDuplicatesIndex = 0x000B001D;  // an index specification of kind 'Y'
inline constexpr StatusCode kV7StatusCreateNoFolder = 0x0008002D;   // a folder of the path is missing
inline constexpr StatusCode kV7StatusCreateDenied = 0x00190011;     // access denied by the system
inline constexpr StatusCode kV7StatusCreateExists = 0x000E0009;     // the file exists
inline constexpr StatusCode kV7StatusCreateFailed = 0x00340090;     // any other creation failure
inline constexpr StatusCode kV7StatusCreateRowId = 0x400F0053;      // no memory for the row-id bytes
inline constexpr StatusCode kSchemaStatusWriteLock = 0x00360014;    // schema write: no header lock
inline constexpr StatusCode kSchemaStatusWriteFormat = 0x00360015;  // schema write: not a type-7 file
inline constexpr StatusCode kSchemaStatusStored = 0x00360016;       // schema write: a schema is stored already

// ---- Entries ----------------------------------------------------------------------------
// Creates a type-7 file at path and leaves the handle open on it in mode 'X'
// with partition as its exclusive owner (header bytes 18-19 only: no bitmap
// bit, opener count 0). page_kb 0 means 8. pages_out non-null is a size
// query: *pages_out = the page count, nothing created, buffers released.
// format is not looked
// at. header_flag goes to header byte 2418. Order: partition check, fresh
// handle (vdb_table_check_state), creation hook, table_file_make_t7 (its
// failure returned, the handle fresh), the creation-done hook with the file
// size in bytes and rows, then (not for a size query) the emptying, which
// lays out the empty index trees, and the rename into place. Statuses:
// kV7StatusCreatePartition, the state check's, table_file_make_t7's, the
// emptying's and the rename's (kV7StatusCreateExists, kV7StatusCreateDenied,
// kV7StatusCreateFailed); a failure after the file was made closes the
// channel, removes the file and leaves the handle fresh.
StatusCode table_file_create_t7(VdbTable* t, const char* path, int32_t rows, int32_t record_length,
                                const uint8_t* specs, int32_t count, int32_t page_kb, int32_t packing,
                                int32_t partition, int32_t format, uint32_t* pages_out, int32_t scratch_allowed,
                                int32_t header_flag);

// Everything of the creation but the state check, the hooks and the
// emptying: the header in memory (table_header_init_t7); a size query stops
// there (*pages_out; 0 returned; the handle fresh, its buffers released);
// else the file is made under a building name, preallocated with zero pages
// (vdb7_add_pages; a volume short of space may give fewer pages, which
// header bytes 66-69 then count), the handle takes it (path, partition, mode
// 'X', owner, header flag, 6-byte row ids, same-file group joined with a
// reset identity, state 2), its full header is written and it is renamed
// into place. size_out (may be null) receives the file size in bytes as
// {low 32 bits, high 32 bits} ({0, 0} when the header fails). Statuses: the
// header's; kV7StatusCreateExists, kV7StatusCreateDenied,
// kV7StatusCreateNoFolder, kV7StatusCreateFailed for the file and the
// rename; the preallocation's; kV7StatusCreateRowId; the header write's. On
// failure the file made is closed and removed and the handle is fresh, its
// buffers released.
StatusCode table_file_make_t7(VdbTable* t, const char* path, int32_t rows, int32_t record_length,
                              const uint8_t* specs, int32_t count, int32_t page_kb, int32_t packing, int32_t partition,
                              int32_t format, uint32_t* pages_out, int32_t scratch_allowed, int32_t header_flag,
                              uint32_t* size_out);

// Builds a new file's header in the handle's header buffer and its geometry
// (page size, header sizes, slots and slot table, page buffers, operation
// table, record length and widths). Statuses: kV7StatusCreateArgs (rows or
// record length not positive, page size (0 = 8) outside 8 to 64 KB, packing
// outside 0 to 100, a record longer than a data page holds),
// kV7StatusDuplicatesIndex, kV7StatusKeyBeyondRecord,
// kV7StatusCreateKeyLength, kV7StatusPageCount (more pages than the header
// counts), the buffer and slot-table memory statuses. `unused` is not
// looked at.
StatusCode table_header_init_t7(VdbTable* t, int32_t rows, int32_t record_length, const uint8_t* specs, int32_t count,
                                int32_t page_kb, int32_t packing, int32_t unused);

// The emptying of a file just made (mode 'X', header current in t->header,
// no stored schema and no word index yet): counters reset, high-water page
// 3, default-record page 2, serial counter 1, one empty root leaf per index
// (kind 3, its number in byte 1) taken from the page allocator in descriptor
// order, each descriptor height 1, 0 keys, first, last leaf and root = that
// page; the full header written. The before-hook runs first. Statuses:
// kVdbStatusNotSupported for a file with a stored schema or word indexes,
// the allocation's, the page write's, the header write's.
StatusCode vdb7_empty_new(VdbTable* t);

// The stored schema of a new table, written through a handle open on its
// file for writing (the creating handle in mode 'X', or one open in 'W'):
// under the header lock (kSchemaStatusWriteLock when it cannot be had), a
// type-7 file (else kSchemaStatusWriteFormat; old-format files are not
// served here) without a stored schema (slot 20 must fail, else
// kSchemaStatusStored) gets the stream, default record and BLOB column list
// schema_build makes of def: the default record in its page
// (default_record_store), the stream as the SCHEMA chain
// (vdb7_schema_pages_write), then the full header. The header lock is
// released in every case; the handle stays open. Statuses: those named, and
// the failures of the build and of each write.
StatusCode vdb7_schema_store(VdbTable* t, const TableDefinition* def);

// Writes the stored schema of a newly created table file: opens def's file
// in mode 'W' for this process's partition, and under the header lock stores
// what schema_build makes of def — a type-7 file as vdb7_schema_store does,
// an old-format file of version '6' through its SCHEMA marker
// (vdb_old_schema_write) and the header with its extent tables — then closes
// the table through its close slot and frees the handle, whatever happened.
// The first argument is not looked at. Statuses: the open's,
// kSchemaStatusWriteLock, kSchemaStatusWriteFormat (neither type 7 nor
// version '6'), kSchemaStatusStored, the build's and each write's; when all
// of those succeed, the close's.
StatusCode table_schema_write(const void* unused, const TableDefinition* def);

}  // namespace vorn
