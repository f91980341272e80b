// DROP TABLE, RENAME, ALTER TABLE ... MOVE TABLESPACE and the logging-pair
// changes of ALTER TABLE: their checks before execution and their execution
// against the statement's database.
//
// What stays true:
// - Each statement checks the user's rights on every table it changes, at
//   preparation and again at execution (the tables are not held open in
//   between).
// - A RENAME or MOVE TABLESPACE that fails part-way puts the file name and
//   the catalogue row back as they were before raising; one stopped
//   part-way (killed, the power lost) is finished by the next table
//   statement (ddl_rename_recover).
//
// Checks and executions raise their engine errors through the current
// statement; they return 0 when done, or kSqlFunctionNotSupported for a
// change this engine does not execute.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct SqlCursor;
struct VdbDatabase;

inline constexpr int kErrVirtualNoTables = 616;    // "virtual databases contain no tables"
inline constexpr int kErrRenameOldCatalogue = 88;  // "RENAME not supported on type6 catalogues"
inline constexpr int kErrTableExists = 472;        // "table already exists"
inline constexpr int kErrTableMissing = 473;       // "table missing - no entry found in catalogue"
inline constexpr int kErrNoTablespace = 514;       // "tablespace does not exist"
inline constexpr int kErrRenameNotFound = 484;
inline constexpr int kErrRenameBadName = 485;
inline constexpr int kErrRenameNoTablespace = 486;
inline constexpr int kErrRenameMove = 487;
inline constexpr int kErrRenameReopen = 488;
inline constexpr int kErrCatalogueInsert = 460;
inline constexpr int kErrCreateAsNotFound = 480;      // "CREATE AS table not found"
inline constexpr int kErrCreateAsBadName = 481;       // "CREATE AS bad tablename format"
inline constexpr int kErrCreateAsNoTablespace = 482;  // "CREATE AS tablespace not found"
inline constexpr int kErrCreateAsCopy = 483;          // "CREATE AS copy to new file failed"

// The ALTER TABLE values this engine executes: LOGGING TO and NOLOGGING.
inline constexpr int32_t kAlterLoggingTo = 13;
inline constexpr int32_t kAlterNoLogging = 14;
// RENAME and MOVE TABLESPACE (node values).
inline constexpr int32_t kRenameTable = 3;
inline constexpr int32_t kRenameMoveTablespace = 16;

// The prepare step of kinds 25 (DROP TABLE), 29 (ALTER TABLE) and 37
// (RENAME, MOVE TABLESPACE).
StatusCode ddl_table_change_check(SqlCursor* cursor, int32_t kind, ParseNode* tree);

// DROP TABLE (node 81: the name as its text, the flags as its value): the
// table removed (catalogue row, then file); a failure raises 352.
StatusCode ddl_drop_table(SqlCursor* cursor, ParseNode* tree);

// ALTER TABLE (kinds 29 and 39): LOGGING TO and NOLOGGING through
// logging_pair_update; any other change kSqlFunctionNotSupported.
StatusCode ddl_alter_table(SqlCursor* cursor, int32_t kind, ParseNode* tree);

// RENAME and MOVE TABLESPACE on a type-7 catalogue (node 86). The file
// takes its new name beside the old one, the row changes, the old name
// goes; an intent beside the catalogue ("<catalogue>.rename") records the
// rename while it works, so that one stopped part-way is finished by the
// next (see ddl_rename_recover). A table moved to the place it is in keeps
// its file and only its row changes.
StatusCode ddl_rename(SqlCursor* cursor, ParseNode* tree);

// Finishes a rename of db (a type-7 catalogue; else nothing) that stopped
// part-way, its renamer gone: with the catalogue holding its new row the
// file's old name goes, else its new name; a name goes only while it is a
// second name of the file the row names. A rename under way is left alone.
// Run first by CREATE TABLE, CREATE TABLE AS, DROP TABLE and RENAME, the
// statements that add or remove a table name.
void ddl_rename_recover(VdbDatabase* db);

// CREATE TABLE name [TABLESPACE ts] AS SELECT * FROM source on a type-7
// catalogue (node 78, value 1: the new name as its left text, the source
// table as its right node, the tablespace as its binding). The check refuses
// an old catalogue (89) and a source the user may not open exclusively; the
// execution copies the source's file, opened exclusively, to the new name's
// place in the row's tablespace and adds the source's row under the new name.
StatusCode ddl_create_table_as_check(SqlCursor* cursor, ParseNode* tree);
StatusCode ddl_create_table_as(SqlCursor* cursor, ParseNode* tree);

// Adds (kAlterLoggingTo: the node's table and the partner named by its left
// text) or removes (kAlterNoLogging: the node's table and the partner its
// stored schema names) the logging-pair records of two type-7 tables, both
// opened by name through the database's catalogue for writing with the
// user's rights checked. The stored schemas' status (logging_pair_apply);
// rights and open failures raise.
StatusCode logging_pair_update(VdbDatabase* db, ParseNode* node);

}  // namespace vorn
