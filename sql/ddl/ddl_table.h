// CREATE TABLE: the steps that need the statement's database (the catalogue
// checks and the tablespace), and the execution that makes the table file,
// its header attributes, its stored schema and its catalogue row.
//
// What stays true:
// - Everything that can refuse the statement is checked before anything is
//   made: a table name that is no single path component (529), a duplicated
//   column (516), an existing file (471), a path longer than the old
//   catalogue's path field (479). A CREATE TABLE that fails leaves neither a
//   new file nor a catalogue row; a file that existed before is never touched.
// - The file is created with the engine's creation (mode 0666 less the
//   channel layer's creation mask and the process umask) and keeps that mode.
//
// Every step raises its engine error number through the current statement
// and never returns on failure.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct DefinitionContext;
struct ParseNode;
struct SqlCursor;
struct TableDefinition;
struct VdbDatabase;

// Engine error numbers of CREATE TABLE.
inline constexpr int kDdlErrCreateHandle = 409;      // "could not create dictionary"
inline constexpr int kDdlErrCatalogueInsert = 460;   // "catalogue insertion failure"
inline constexpr int kDdlErrInCatalogue = 470;       // "table already exists - entry found in catalogue"
inline constexpr int kDdlErrFileExists = 471;        // "table already exists - file exists in filesystem"
inline constexpr int kDdlErrCreateFailed = 479;      // "could not create table"
inline constexpr int kDdlErrCreateAsType6 = 89;      // "CREATE AS not supported on type6 catalogues"
inline constexpr int kDdlErrTablespaceExpand = 515;  // "internal : cannot expand tablespace name"
inline constexpr int kDdlErrNoTablespace = 514;      // "tablespace does not exist"
inline constexpr int kDdlErrDuplicateColumn = 516;   // "duplicate column name"
inline constexpr int kDdlErrTreeName = 517;          // "tablename not in correct format for TREE tablespace"
inline constexpr int kDdlErrMustTablespace = 527;    // "must supply a tablespace"
inline constexpr int kDdlErrHeaderWrite = 550;       // "internal : corrupted controls block 8"
inline constexpr int kDdlErrNoCatalogue = 616;       // "virtual databases contain no tables"

// Whether the database's catalogue holds a row for name (either format).
bool catalogue_has_table(VdbDatabase* db, const char* name);

// ddl_check_create_table with the utility argument 0: the preparation that
// the table upgrade tool runs before ddl_create_table. 0 when the statement
// is ready, or the status of a step that could not be taken.
StatusCode ddl_prepare_table(SqlCursor* cursor, ParseNode* node);

// Executes a prepared CREATE TABLE (node 78) for partition: the file at
// PATH (else the current directory) or in the tablespace, named after the
// table with ".vdb"; the type-7 header attributes; the stored schema; and,
// unless no_catalogue or the file-mode flag is set and when db has a
// catalogue, the catalogue row. Afterwards the context's name_text is the
// new file's path. Raises 529, 516, 515, 471, 479, 409, 550, 540 (the
// stored schema's status) or 460.
void ddl_create_table(ParseNode* node, int32_t partition, VdbDatabase* db, int no_catalogue);

// The stored-schema description of a prepared table definition (borrowing
// its texts and column records) for the file at path.
void ddl_table_definition(DefinitionContext* definition, char* path, TableDefinition* out);

}  // namespace vorn
