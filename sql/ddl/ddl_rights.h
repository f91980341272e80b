// The rights of the database's user on one of its tables, as a statement that
// changes a table (DROP TABLE, CREATE INDEX and the others) asks them before
// it opens the table for writing.
//
// What stays true:
// - The one configured tool account (vdb_is_tool_account: VORN_TOOL_ACCOUNT,
//   exact match) has every right; no other name does by its spelling alone:
//   a name that merely begins with the tool account's name, or is
//   "administrator" in some case, has the rights its permission records give.
// - On a type-7 catalogue the database's administrator (its dba user, exact
//   match) has every right too; a table of a tree tablespace takes its level
//   from the permissions table by its company, module and permission code,
//   a table of any other tablespace has every right.
// - On an old catalogue the level is the permission record's for the
//   table's company and module.
// - A table the catalogue does not hold, or a database without a user, gives
//   level 0 (no right).
#pragma once

namespace vorn {

struct VdbDatabase;

// Levels are characters compared as characters; '9' every right, 0 none.
inline constexpr char kDdlLevelUpdate = '8';  // the least level that may change a table

// The user's level on table (its catalogue name).
char ddl_table_level(VdbDatabase* db, const char* table);

// The access letter a statement may open table with: letter itself ('R', or
// 'W' / 'X' when the level is at least kDdlLevelUpdate), else 'R'.
char ddl_access_letter(VdbDatabase* db, const char* table, char letter);

}  // namespace vorn
