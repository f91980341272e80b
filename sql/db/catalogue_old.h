// The catalogue operations of an old-format catalogue: the walk over its
// entries in name order and the open of a table by its catalogue name.
//
// Entry fields used (vdb_catalogue_layout.h): the table file's path, the
// write flag, the naming mode, the company and module codes and the
// lower-case name (the name the walk hands out).
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/catalog/vdb_database.h"

namespace vorn {

inline constexpr StatusCode kOldCatOpenNotFound = 0x0008000F;   // the name has no entry
inline constexpr StatusCode kOldCatOpenModeD = 0x0026002B;      // mode 'D' through the catalogue
inline constexpr StatusCode kOldCatOpenReadOnly = 0x00190004;   // write flag not 'Y', mode not 'R'
inline constexpr StatusCode kOldCatOpenNoPartition = 0x00100003;  // a writing open without a partition

// Opens the fresh handle t (made for a database with vdb_table_new) by its
// catalogue name in mode: the entry's row id is kept in t->file_identity, the
// path is the entry's, blank-trimmed, opened for the database's partition.
// On success t->table_name is a copy of name. Whatever the open gave, the
// handle takes the entry's naming mode and the user's permission level for
// the entry's company and module. Statuses: kOldCatOpenNotFound (a name the
// catalogue does not hold), the read's others, kOldCatOpenModeD, kOldCatOpenReadOnly,
// kOldCatOpenNoPartition, kCatStatusNoDatabase, the open's.
StatusCode vdb_old_catalogue_open(VdbTable* t, const char* name, char mode, int32_t scratch_allowed);

// Steps index 1 of the catalogue to the next entry (filter set: the next one
// whose company and module codes pass the database's lists and whose level
// is not 0). name_out (36 bytes of room) receives the lower-case name cut at
// its trailing blanks, *length_out its length, *flag_out the write flag when
// flag_out is given, row the 283-byte entry when row is given. The end of the
// catalogue (module 2) and other failures pass through. The caller positions
// the walk first (slot 10 on index 1).
StatusCode vdb_old_catalogue_next(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out,
                                  int32_t filter, uint8_t* row);

// The old-format catalogue operations.
extern const CatalogueOps kOldCatalogueOps;

// Registers the catalogue operations of both formats with the database
// layer (db_set_catalogue_ops); later opens pick them by the format.
void db_register_catalogue_ops();

}  // namespace vorn
