// Table handles kept open from one statement of a database to the next.
//
// A statement that opens a table for reading or writing ('R' or 'W') through
// the catalogue lends its handle from here: at the statement's release the
// handle is kept (its use of the catalogue counted as a close counts it)
// instead of closed, and the next statement of the same database that opens
// the same table in the same mode takes it back without the catalogue's
// open, the header's read into fresh buffers, the partition's entry and
// leave and the file's mapping made again.
//
// What stays true:
// - A kept handle holds no header lock and no table lock: one that still
//   holds either at its release is closed.
// - A handle is taken back only after two checks: the file at its path is
//   still the file it has open (a table dropped, made again, rebuilt into a
//   new file or converted is opened afresh), and the header, read again,
//   defines the rows and keys as it did when the handle was first opened
//   (vdb_table_definition). A handle that fails either is closed.
// - Locking and what a handle sees of other processes' changes are those of
//   any open handle: every operation reads the header again under the same
//   protocol.
// - At most kTableCacheBudget handles are kept in the process; past it the
//   one kept longest unused is closed. A database's kept handles are closed
//   when it closes and before any of its data-definition statements is
//   prepared.
// - One thread uses the engine at a time (the engine's own rule): the lists
//   have no locks.
#pragma once

#include <cstddef>

namespace vorn {

struct VdbDatabase;
struct VdbTable;

inline constexpr size_t kTableCacheBudget = 32;

// A kept handle of db's table name opened in mode letter ('R' or 'W'),
// checked as above and lent to the caller, or null (none kept, or the one
// kept failed its checks and was closed). The caller gives it back through
// table_cache_give_back.
VdbTable* table_cache_take(VdbDatabase* db, const char* name, char letter);

// Lends t, a handle of db's table name freshly opened in mode letter, so that
// its release keeps it. Letters other than 'R' and 'W' lend nothing.
void table_cache_lend(VdbDatabase* db, const char* name, char letter, VdbTable* t);

// Takes back a lent handle at the release of its statement: true when t is
// kept (the caller neither closes nor frees it), false when t was not lent
// or may not be kept (the caller closes and frees it as before).
bool table_cache_give_back(VdbTable* t);

// Closes and frees every kept handle of db and forgets db's lent handles
// (their release then closes them).
void table_cache_close(VdbDatabase* db);

// The handles kept now (for tests).
size_t table_cache_kept();

}  // namespace vorn
