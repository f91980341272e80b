// The binder: after a query has been parsed, every table reference is opened
// through the database's catalogue (with the user's rights) and given a row
// set, every column reference is resolved to the row set that holds it,
// dynamic parameters take the type of the column they stand against, the
// select list is classified (columns only, expressions, set functions,
// grouped) and date, time and timestamp literals are converted.
//
// What stays true:
// - Every failed check raises an engine error through the current statement
//   (sql_raise / sql_throw) and never returns; nothing is freed on the way
//   out: row sets and table handles made here sit on their scope's list and
//   go with the statement's tree.
// - Rights come from the same place as for the data-definition statements:
//   the tool account and the database's administrator have every right, any
//   other user the level the table's catalogue row gives. A level below the
//   write level turns every open into a read-only one; a user without any
//   level for a table (no permission record) may not read it either.
// - The binder registers (the bound column and the pending parameters) are
//   cleared at every clause and predicate boundary, so a parameter takes its
//   type only from a column of its own predicate.
//
// The engine runs one statement at a time: the registers are process-wide.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ParseNode;
struct RowSet;
struct RowSetColumn;
struct SqlCursor;
struct VdbDatabase;
struct VdbTable;

// ---- Scope flags (on the current scope's area) -------------------------------------------
inline constexpr uint32_t kScopeSelectList = 0x1;      // the select list is being bound
inline constexpr uint32_t kScopeValueItem = 0x2;       // an expression or literal among the items
inline constexpr uint32_t kScopeSetFunction = 0x4;     // a set function was bound
inline constexpr uint32_t kScopeColumnItem = 0x8;      // a plain column among the items
inline constexpr uint32_t kScopeGrouped = 0x10;        // GROUP BY or HAVING
inline constexpr uint32_t kScopeHavingSetFn = 0x20;    // a set function in HAVING

// ---- Select-list values the binder leaves on the select list ---------------------------
inline constexpr int32_t kSelectGrouped = 1;
inline constexpr int32_t kSelectColumns = 2;
inline constexpr int32_t kSelectExpressions = 3;
inline constexpr int32_t kSelectSetFunctions = 4;

// ---- table_bind modes ---------------------------------------------------------------------
inline constexpr int kBindCheck = 0;     // check that the name is in scope
inline constexpr int kBindResolve = 1;   // resolve to a row set already in scope
inline constexpr int kBindOpen = 2;      // open for reading or changing
inline constexpr int kBindTolerant = 3;  // open; a missing or unopenable table is not an error

// ---- Engine errors of the binder ----------------------------------------------------------
inline constexpr int kBindErrVerifyNode = 49;        // "internal: verify node"
inline constexpr int kBindErrQualifier = 60;         // "qualifiers not yet supported"
inline constexpr int kBindErrNullColumn = 66;        // "verify NULL column"
inline constexpr int kBindErrNullTable = 67;         // "verify NULL table"
inline constexpr int kBindErrNoTables = 68;          // "verify column no tables"
inline constexpr int kBindErrAmbiguous = 69;         // "verify column non unique column name"
inline constexpr int kBindErrColumnNotFound1 = 70;   // "verify column not found 1"
inline constexpr int kBindErrColumnNotFound2 = 71;   // "verify column not found 2"
inline constexpr int kBindErrColumnNoTable = 75;     // "verify column table not open"
inline constexpr int kBindErrAliasTwice = 76;        // "verify column with more than one alias"
inline constexpr int kBindErrLoadDictionary = 77;    // "verify table load dictionary"
inline constexpr int kBindErrOccursExceeded = 78;    // "Occurs column count exceeded"
inline constexpr int kBindErrColumnsExceeded = 79;   // "Column count exceeded"
inline constexpr int kBindErrTableNotFound = 80;     // "verify table not found"
inline constexpr int kBindErrNotReferenced = 81;     // "verify table not referenced"
inline constexpr int kBindErrTableOpen2 = 82;        // "verify table open 2"
inline constexpr int kBindErrTableOpen3 = 83;        // "verify table open 3"
inline constexpr int kBindErrTableStart = 87;        // "verify table start"
inline constexpr int kBindErrTableTwice = 90;        // "verify table used more than once"
inline constexpr int kBindErrCorrelationTwice = 94;  // "correlation used twice"
inline constexpr int kBindErrCorrelationInit = 96;   // "correlation table not init"
inline constexpr int kBindErrSetMixture = 97;        // "set_and_non-set_mixture"
inline constexpr int kBindErrDate = 110;             // "date conversion error"
inline constexpr int kBindErrTime = 111;             // "time conversion error"
inline constexpr int kBindErrTimestamp = 112;        // "timestamp conversion error"
inline constexpr int kBindErrSetFnNode = 113;        // "internal: set fn node"
inline constexpr int kBindErrParamInSelect = 114;    // "dynamic param in select"
inline constexpr int kBindErrOutputFormat = 211;     // "internal: output format"
inline constexpr int kBindErrOutputCount = 215;      // "internal: wrong number of output columns"
inline constexpr int kBindErrVirtualDatabase = 616;  // "virtual databases contain no tables"
// A user whose level for a table is no level at all (no permission record)
// asks to read it: "open failed, bad permissions", as a refused open says.
inline constexpr int kBindErrNoReadRight = 85;

// ---- The walk ------------------------------------------------------------------------------
// Binds the tree under node (null is ignored); raises the errors above.
void sql_bind_walk(ParseNode* node);

// Binds the table reference node (kind TABLE_NAME) in mode (kBind*); with
// exclusive the table is opened for exclusive use. Returns 0; raises 616,
// 67, 80, 81, 82, 84 to 86, 90, 94 and the row-set errors.
int table_bind(ParseNode* node, int mode, int exclusive);

// Opens table name of db with access letter ('R', 'W', 'X') after the
// user's rights are consulted: a level below the write level makes the open
// a read-only one; a failed 'W' open is retried as 'R'. On success *out is
// the open handle (the caller's) and 0 is returned. On failure with raise
// set raises 84, 85 or 86 by the status's module (others pass as a status);
// without raise the handle is released and the status returned, *out null.
// A user who may not read the table gets kOpenStatusDenied (or, with raise,
// error 85) and nothing is opened.
StatusCode table_open(VdbTable** out, VdbDatabase* db, const char* name, char letter, int raise);

// The user's level for table name on a type-7 and on an old catalogue:
// the tool account and the database's administrator 57, no user or no
// catalogue row 0, else the level the permissions give.
int permission_level_t7(VdbDatabase* db, const char* name);
int permission_level_old(VdbDatabase* db, const char* name);

// Resolves the column reference node; raises 66, 68 to 71, 75, 76.
void column_bind(ParseNode* node);
// 1 when row set rs has a column name (binding node to it), else 0.
int column_find_in_rowset(ParseNode* node, const char* name, RowSet* rs, int short_names);

// Fills rs from the open table handle t: columns, row buffer (record plus row
// identifier), index lists, row count, name. 0, or 77, 78 or 79 when the
// table's column dictionary cannot be loaded.
int rowset_from_table(RowSet* rs, const char* name, VdbTable* t);

// Set-function classification of a select item (sets the scope flags).
void select_item_classify(ParseNode* node);
void select_item_mark(ParseNode* node);

// The column compatibility of the two queries of a UNION: 0 (nothing to
// check), 2 (same layout) or 3 (a length differs); raises 215 and 211.
int union_columns_check(ParseNode* node);

// The binder's conversion of date (48), time (49) and timestamp (50)
// literals; any other kind raises 49. A time literal of midnight is valid.
void literal_check_date(ParseNode* node);
void literal_check_time(ParseNode* node);
void literal_check_timestamp(ParseNode* node);

// Current-scope flag helpers.
void scope_flags_set(uint32_t mask);
void scope_flags_clear(uint32_t mask);
int scope_flags_test(uint32_t mask);
// The current scope's row-set list.
RowSet* scope_rowsets();
// The row set of the current scope whose name or correlation name is name
// (case-blind), or null.
RowSet* rowset_find_by_name(const char* name);
// 1 when name equals the row set's name or correlation name (case-blind).
int rowset_name_match(const char* name, const RowSet* rs);

// Register updates: a column's entry types the pending parameters; reset
// clears both registers.
void parameters_resolve(RowSetColumn* column);
void binder_registers_reset();

// The SELECT branch of the prepare dispatch: binds the tree, runs the
// planner and builds the output column descriptors. Returns 5.
int query_prepare(ParseNode* tree, SqlCursor* cursor);

// The planner: orders the accesses, hangs index filters on the table
// references and sets the evaluation functions. The default is
// optimize_query (planner.h); a test may put another in its place, and
// null puts the default back. Returns the planner replaced. A planner
// returns 0 or raises.
using QueryPlannerFn = int (*)(ParseNode* root);
QueryPlannerFn sql_set_query_planner(QueryPlannerFn fn);
// Runs the registered planner on root.
int sql_plan(ParseNode* root);

// Registers the prepare dispatch's query step: query_prepare for kind 5,
// the data-manipulation preparations for kinds 6 to 8.
void sql_bind_install();

}  // namespace vorn
