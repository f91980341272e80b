// Preparation checks of the data-definition statements: the defaults and
// limits of a CREATE TABLE definition, the order of its columns, and the
// table name. The steps that need the statement's database (catalogue,
// tablespaces, the table an index is built on) go through the prepare seams
// of the dispatcher (sql/ddl/prepare.h).
//
// Every check raises its engine error number through the current statement
// and never returns.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct DefinitionContext;
struct ParseNode;
struct SqlCursor;

// Engine-wide switches set only by the table upgrade tool: the upgrade
// switch (CREATE TABLE skips its catalogue checks; a non-unique type-7
// index becomes unique with a row-id key part) and the file-mode flag.
extern int ddl_upgrade_switch;
extern int ddl_file_mode;

// A table name becomes one component of a file path: a name holding '.'
// (and so ".."), '/' or '\', and an empty or all-blank name, raise 529 with
// the name.
void ddl_table_name_check(const char* name);

// The defaults and limits of a table definition: RECLEN from the largest
// column end (456 below it), ROWS 100, TYPE 7, PACKING 75 or 50, BLOCKLEN 8
// or 4, the row against the type-7 page (458), PACKING (449) and PCTFREE
// (450, 451) in range, DATESTAMP (424) and USERSTAMP or IPREFIX (425) only
// for type 7.
void ddl_table_defaults(DefinitionContext* definition);

// Orders the column records (up to the first "$" record) by position, ties
// by length, when they are not strictly ascending; the "$" records follow.
void columns_sort_by_position(DefinitionContext* definition);
// The comparator of that order: position difference, then length difference.
int column_order_compare(const void* a, const void* b);

// CREATE TABLE (node 78): the name, the catalogue step (unless the upgrade
// switch or utility is set), the defaults and limits, the tablespace step
// and the column order. Returns 0 when the statement is ready (kind 22), or
// the status of a database step that could not be taken.
StatusCode ddl_check_create_table(SqlCursor* cursor, ParseNode* node, int utility);

}  // namespace vorn
