// The catalogue of a database (one entry per table) and the permission
// levels of its user, for both catalogue formats: the old catalogue's entry
// lookup, walk, open and permission level, and the type-7 catalogue's
// lookup, walk, open, permission level and usage counter. Each format's walk
// and open form its CatalogueOps. Layouts in vdb_catalogue_layout.h.
//
// Permission levels are characters compared as characters; '9' is every
// right, 0 (the character code, not '0') no permission record.
//
// What stays true:
// - The tool account (vdb_tool_account, exact match) and, for type 7, the
//   database's administrator have level '9'; no other user name does
//   without a permission record.
// - Without a permissions table the level is what the database's restricted
//   flag says ('5' or '9'), and no more.
// - Each format keeps one process-wide copy of the last permission record
//   found. It answers a lookup of the same key only after that record has
//   been read again from its row and still holds the same bytes, so a change
//   of the permissions table (a level changed, the record deleted) is seen by
//   the next lookup; the index search is saved, not the record read.
// - A permission lookup never fails: every error means level 0.
//
// Not thread-safe: the engine runs one thread per process.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

// ---- Statuses ------------------------------------------------------------------
inline constexpr StatusCode kOldCatStatusNotInCatalogue = 0x00080008;  // "Table name not in catalog"
inline constexpr StatusCode kOldCatStatusNoEntry = 0x0008000F;          // the entry read failed in module 1
inline constexpr StatusCode kOldCatStatusModeD = 0x0026002B;
inline constexpr StatusCode kOldCatStatusWriteForbidden = 0x00190004;
inline constexpr StatusCode kOldCatStatusNoPartition = 0x00100003;
inline constexpr StatusCode kOldCatStatusNameMemory = 0x400F0026;
inline constexpr StatusCode kCat7StatusNotInCatalogue = 0x0008002A;
inline constexpr StatusCode kCat7StatusNoTablespace = 0x0008002B;
inline constexpr StatusCode kCat7StatusWriteForbidden = 0x00190012;
inline constexpr StatusCode kCat7StatusModeD = 0x0026002E;
inline constexpr StatusCode kCat7StatusNoPartition = 0x0010000A;
inline constexpr StatusCode kCat7StatusRowLocked = 0x000C0003;
inline constexpr StatusCode kCatStatusFieldMemory = 0x400F002A;
inline constexpr StatusCode kCatStatusFieldMemoryCopy = 0x400F002B;
// The catalogue routines reached a table without a database (no database
// layer registered, or a table opened by path).
inline constexpr StatusCode kCatStatusNoDatabase = 0x00260039;

// ---- Old catalogue ---------------------------------------------------------------------
// The entry of table name: index 1 of the database's catalogue searched with
// the name upper-cased (UTF-8), apostrophes made blanks, blank-padded to 35
// (a longer name cut); min(record length, 283) bytes into entry (283 bytes of
// room) and its row id into *id. kOldCatStatusNotInCatalogue for a name not
// found (any status of module 1), 0x00010015 for a row id beyond the records;
// other failures of the catalogue pass through; kCatStatusNoDatabase without
// a catalogue.
StatusCode vdb_old_catalogue_read(VdbDatabase* db, const char* name, uint8_t* entry, int32_t unused, RowId* id);
// The key of name in the old catalogue's index 1 (kOldCatKeyLength bytes
// into key): the name through the engine's upper-case table, apostrophes
// made blanks, blank-padded (a longer name cut). An entry is found by its
// name only when its bytes 1-35 hold this key.
void vdb_old_catalogue_key(const char* name, uint8_t* key);
// The name as an entry's folded-name field holds it (bytes 248-282, the name
// the catalogue walk hands out; kOldCatNameWidth bytes into field): the name
// through the engine's lower-case table, blank-padded (a longer name cut).
void vdb_old_catalogue_folded_name(const char* name, uint8_t* field);
// The catalogue's key: index 1, length 35.
void catalogue_key_shape(int32_t unused, int32_t* index, int32_t* key_length);
// The user's level for company and module (two characters each; the company
// check set for a table opened through the catalogue), or 0 without a
// permission record. With the company check set, company "GB" (the tables
// that belong to no company) has the level of a database without permissions
// table, whatever permission records the user has.
char vdb_old_permission_level(VdbDatabase* db, const char* company, const char* module, int32_t company_check);

// The column naming mode of an entry's byte 229: a digit or a small number
// (0 to 5); anything else 0.
uint8_t vdb_old_entry_name_mode(uint8_t byte);
// Steps index 1 of the catalogue to the next entry the user may see (filter
// 0: every entry; else company and module match the database's lists and
// the permission level, company check on, is not 0). The name (the
// lower-case name of bytes 248-282, or the key name of bytes 1-35 when the
// catalogue's records are too short to hold it; 36 bytes of room) cut at its
// trailing blanks, its length, the write flag when flag_out is given, the
// entry (283 bytes, blanks beyond the record) when entry is given. The end
// of the catalogue and other failures pass through. The caller positions
// the walk first (slot 10 on index 1).
StatusCode vdb_old_catalogue_next(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out,
                                  int32_t filter, uint8_t* entry);
// Opens the fresh handle t (made for the database) by its catalogue name:
// the entry's path in mode with the database's partition, the entry's row
// id kept in t->file_identity, the name copied into t->table_name. Whatever
// the open gave, the database's naming mode takes the entry's byte 229 and
// t->permission the user's level for the entry's company and module
// (company check on). Statuses: kOldCatStatusNoEntry for an entry read
// failing in module 1, the entry read's others; kOldCatStatusModeD;
// kOldCatStatusWriteForbidden (write flag not 'Y', mode not 'R');
// kOldCatStatusNoPartition (mode not 'R', partition not above 0); the open's;
// kOldCatStatusNameMemory.
StatusCode vdb_old_catalogue_open(VdbTable* t, const char* name, char mode, int32_t option);

// The old catalogue operations.
extern const CatalogueOps kVdbOldCatalogueOps;

// ---- Type-7 catalogue ------------------------------------------------------------------
// The 36-byte search key of name (ASCII upper-case map, blank-padded, cut at 36).
void catalogue_key7(const char* name, uint8_t* key);
// The row of table name: slot 0 on index 1 with the 36-byte key (no header
// lock), slot 1 for 256 bytes into row. kCat7StatusNotInCatalogue for a name
// not found; other failures pass through.
StatusCode vdb7_catalogue_read(VdbDatabase* db, const char* name, uint8_t* row, int32_t unused, RowId* id);
// Steps index 1 of the catalogue to the next row the user may see (filter 0:
// every row; else company and module match the database's lists and the
// permission level is not 0). Rows whose step reports damaged data are
// skipped. Name (35 bytes and a NUL: 36 bytes of room), its length without
// trailing blanks, the write flag when flag_out is given, the row when row
// is given. The end of the catalogue and other failures pass through. The
// caller positions the walk first (slot 10 on index 1).
StatusCode vdb7_catalogue_next(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out, int32_t filter,
                               uint8_t* row);
// Opens the fresh handle t (made for the database) by its catalogue name in
// its tablespace: kCat7StatusNotInCatalogue, kCat7StatusModeD,
// kCat7StatusWriteForbidden, kCat7StatusNoTablespace, kCat7StatusNoPartition,
// the tablespace path's statuses, the open's status. On success the table's
// name, tablespace name, usage counter, catalogue row id and permission
// level are set and the database is made current again.
StatusCode vdb7_catalogue_open(VdbTable* t, const char* name, char mode, int32_t scratch_allowed);
// The user's level for company, module and permission code (blank or empty:
// none), or 0 without a permission row.
char vdb7_permission_level(VdbDatabase* db, const char* company, const char* module, const char* code,
                           int32_t unused);
// Counts one use of a modified table in its catalogue row under a record
// lock of that row: blanks become 1, else the counter + 1, kept in
// usage_count too. Nothing for an unmodified or scratch table, one without a
// database or with usage_count 0. kCat7StatusRowLocked when the row is
// locked elsewhere; the read's and the write's statuses.
StatusCode vdb7_bump_usage(VdbTable* t);
// Copies length bytes, trailing blanks cut, into a new heap string that
// replaces *member. kCatStatusFieldMemory / kCatStatusFieldMemoryCopy.
StatusCode catalogue_field_copy(const uint8_t* bytes, uint32_t length, char** member);
// Upper-case (ASCII) copy of source, blank-padded to width.
void catalogue_key_copy(const char* source, uint8_t* destination, uint32_t width);

// The type-7 catalogue operations.
extern const CatalogueOps kVdb7CatalogueOps;

}  // namespace vorn
