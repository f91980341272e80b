// Rights and catalogue rows of the data-definition statements: who may change
// a table or the database's configuration, opening a named table for a change
// with those rights checked, and removing a table's catalogue row and file.
//
// What stays true:
// - Rights come from one place for every statement: the tool account
//   (vdb_is_tool_account, exact match) and the database's administrator have
//   every right; anyone else has, for a table, the level its catalogue row and
//   tablespace give (a tree tablespace: the permissions table), and no right
//   to change databases or tablespaces.
// - A table is removed in this order: its handle closed, its catalogue row
//   deleted, then its file deleted; a failure before the row is gone leaves
//   row and file as they were.
//
// Every check that fails raises its engine error through the current
// statement; the operations returning a status do not raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct SqlCursor;
struct TablespaceDef;
struct VdbDatabase;
struct VdbTable;

// Permission levels as the engine compares them: a level character's code.
inline constexpr int kDdlLevelFull = '9';   // 57: every right
inline constexpr int kDdlLevelWrite = '8';  // 56: the least that allows a change

// Engine errors of refused rights.
inline constexpr int kErrCreateNoRight = 340;  // "CREATE without modification permission"
inline constexpr int kErrDropNoRight = 341;    // "DROP without modification permission"
inline constexpr int kErrUpdateNoRight = 533;  // "Does not have update permission"
inline constexpr int kErrCatalogueNoUpdate = 84;
inline constexpr int kErrOpenNoRight = 85;
inline constexpr int kErrOpenNotFound = 86;
inline constexpr int kErrLoggingPair = 622;   // "Table is part of a logging pair"
inline constexpr int kErrRemoveFailed = 352;  // "table couldn't be removed from catalogue"

// DROP TABLE's IF EXISTS flag (the node's flags value).
inline constexpr int32_t kDropIfExists = 4;

// The database a statement runs against: the statement's, else the
// cursor's connection's; null when it has none.
VdbDatabase* ddl_cursor_database(const SqlCursor* cursor);

// Whether the database's user is the tool account or the database's
// administrator (its dbauser, compared case-blind as the table rights do).
bool ddl_user_is_administrator(const VdbDatabase* db);

// Raises error unless the database's user is the administrator.
void ddl_require_administrator(const VdbDatabase* db, int error);

// The text of a blank- or NUL-padded field of a catalogue row, without its padding.
std::string ddl_field_text(const uint8_t* field, size_t width);

// The database's tablespace of that name (case-blind), or null.
const TablespaceDef* ddl_tablespace_named(const VdbDatabase* db, const char* name);

// Whether a tablespace places its tables by the company and branch parts of
// their names (a tree tablespace, or a mapped one without its map): such a
// table's rights come from the permissions table.
bool ddl_tablespace_is_tree(const TablespaceDef& ts);

// The user's level for table name: 0 without a user or without a catalogue
// row, kDdlLevelFull for the administrator and for a table outside a tree
// tablespace, else the permissions table's level for the row's company,
// module and permission code.
int ddl_table_level(VdbDatabase* db, const char* name);

// Opens table name through the catalogue for a change (mode 'X' or 'W') after
// checking the user's level (below kDdlLevelWrite raises right_error). A name
// without a catalogue row gives null when missing_ok is set, else raises 86
// with the name. Open failures raise 84 (catalogue refuses the change), 85
// (rights) or 86 (not found) with the name, any other status 540. A type-7
// table of a logging pair raises 622 when refuse_pair is set. The handle is
// the caller's (close and free it, or hand it to ddl_table_remove).
VdbTable* ddl_table_bind(VdbDatabase* db, const char* name, char mode, int right_error, bool missing_ok,
                         bool refuse_pair);

// Raises 540 with "others have the table open (module.code): name" when
// status refuses an open because other processes have the table open (an
// exclusive open beside openers, an open for writing beside an exclusive
// owner); returns for any other status.
void ddl_raise_if_open_elsewhere(StatusCode status, const char* name);

// Closes (slot 23) and frees a handle; null is ignored.
void ddl_table_release(VdbTable* t);

// Deletes the catalogue row of name under the catalogue's header lock: 0, the
// read's status (kCat7StatusNotInCatalogue / kOldCatStatusNotInCatalogue
// when there is none), the lock's or the delete's status.
StatusCode ddl_catalogue_delete(VdbDatabase* db, const char* name);

// Replaces the catalogue row of name by row (the catalogue's record length)
// in one update under the catalogue's header lock, its name (the key) too:
// a process killed part-way leaves the old row or the new one, each found
// under its own name. Statuses as ddl_catalogue_delete's, or the update's.
StatusCode ddl_catalogue_rewrite(VdbDatabase* db, const char* name, const uint8_t* row);

// Removes table name: the handle t (may be null; taken over and freed) is
// closed, the catalogue row deleted and, when that succeeded and t had a
// path, the file deleted. The row's status, except that with
// kDropIfExists in flags a not-found status (module 8) becomes 0.
StatusCode ddl_table_remove(VdbDatabase* db, VdbTable* t, const char* name, int32_t flags);

}  // namespace vorn
