// The conversion of one table from an old format to type 7.
//
// The table's schema (a ".sq" text, a ".dd" dictionary, or a dictionary
// table) becomes data-definition text; each statement of it is parsed and
// executed by the SQL engine, CREATE TABLE with the new file's format forced
// to 7 and its page size to 8 KB; then the records move from the old file to
// the new one in batches of 100 pages' worth: each batch is read by the old
// handle's batch read straight into the slots of the new file's data pages
// in one buffer (vdb_old_read_batch_placed), closed up over its deleted
// records and written from there as whole pages (vdb7_write_page_images),
// so a record is copied only by the system on its way. In catalogue mode
// the table's entry is replaced by the one CREATE TABLE adds, patched with
// the old entry's naming mode, company and module.
// The old file is opened for reading only and afterwards renamed to its
// path followed by ".bak".
//
// The new file lies beside the old one. Its name is the old file's last path
// component with every '.' made '_' (a table name holding '.' cannot name a
// file), followed by ".vdb"; an old file "ledger5" becomes "ledger5.vdb",
// "CUST2.VDB" becomes "CUST2_VDB.vdb".
//
// A conversion moves through (journal phases, conversion_journal.h):
//   old entry, old file       -- journal written (phase 1) -->
//   entry deleted; CREATE TABLE (new file, new entry); records copied;
//   new entry patched         -- journal phase 2 -->
//   old file renamed to ".bak" -- journal removed.
// A failure during the rebuild puts the old entry back and removes the new
// file; an interruption is finished (phase 2) or undone (phase 1) by
// conversion_recover at the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct VdbDatabase;
struct VdbTable;

inline constexpr int kErrOpenNewTable = 666;   // "Could not open new table"
inline constexpr int kErrBatchMemory = 667;    // "Could not malloc memory 1"
inline constexpr int kErrReadOldTable = 668;   // "Could not read old table"
inline constexpr int kErrWriteNewTable = 669;  // "Could not write new table"
inline constexpr int kErrParseSchema = 670;    // "Unexpected error parsing sql"
inline constexpr int kErrSchemaMemory = 663;   // " Could not allocate memory for schema"
// The rebuild's failure result.
inline constexpr StatusCode kConvertRebuildFailed = 0x280000;
// The new file's path is taken by a file that no conversion made.
inline constexpr StatusCode kConvertNewFileExists = 0x00080010;
// The journal of a conversion could not be written.
inline constexpr StatusCode kConvertJournalWrite = 0x00110010;
// A conversion journal that cannot be read.
inline constexpr StatusCode kConvertJournalDamaged = 0x00090010;

// Converts the catalogue entry name of db. 0 (also for a table already in
// type 7 and for the catalogue's own entry, both logged), or the failing
// status (logged). An abort of the catalogue rewrite ends the process (99).
StatusCode convert_table(VdbDatabase* db, const char* name, int build_indexes);

// Converts the table file at path with the schema file at schema_path (file
// mode: db has no catalogue). 0 or the failing status (logged).
StatusCode convert_file(VdbDatabase* db, const char* path, const char* schema_path, int build_indexes);

// The data-definition text of a table into *text_out (heap, the caller
// frees it with heap_free). path (length bytes): a file whose name ends in
// "sq" (either case) is read as the text (relative to the database's data
// directory when db has one); any other names a dictionary. An empty path
// (a blank dictionary field) takes the schema text or dictionary beside the
// table file at table_path (its path less a ".vdb", followed by ".sq" or
// ".dd"), else the schema stored in that file. Returns 0, or a status or
// engine error number (logged).
int load_table_schema(VdbDatabase* db, const char* path, size_t length, const char* table_name,
                      const char* table_path, char** text_out);

// Splits a schema text into its statements: each statement begins with the
// word CREATE at the start of a line outside quotes. Returns the offsets of
// the statements' starts.
size_t schema_statement_starts(const char* text, size_t* starts, size_t max);

// The new file's table name for an old file path: its last component, each
// '.' made '_', into out (size bytes).
void convert_new_name(const char* old_path, char* out, size_t size);

// The new file's path for an old file path: beside the old file, named by
// convert_new_name, followed by ".vdb".
std::string convert_new_path(const char* old_path);

// Copies every live record of old_table into the open type-7 table
// new_table in batches, in their order, then carries the serial counter and
// its column over. Raises 667 (memory), 668 (read) or 669 (write) through
// the current statement.
void copy_records(VdbTable* old_table, VdbTable* new_table, const char* table_name);

}  // namespace vorn
