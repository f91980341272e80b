// Data-manipulation statements: INSERT, UPDATE and DELETE.
//
// They are prepared like queries: the preparation binds the statement tree,
// hangs a DmlTarget on the root (its binding) and binds the evaluation
// functions, so that the rows to change are produced by an ordinary
// evaluation of the root's clause chain; it leaves the next step (10 to 17)
// as the statement's kind. Execution pulls those rows, finds each row's row
// identifier in the target row set's ROWID column (the last bytes of the
// row: 6 for a type-7 table, page then slot; 4 for an old-format table, the
// record number; all big-endian), and changes the stored records through
// the table's record operations, which keep the indexes with the records.
//
// What stays true:
// - Every failure is raised through the statement's error trap; the rows
//   changed before it stay changed (an UPDATE with WHERE puts them back), and
//   the statement's rows_changed and error text state how many rows the
//   statement changed.
// - A value that does not fit its column (text too long, a number out of the
//   column's range, a date or time that is no date or time) is refused with
//   an engine error; nothing is stored cut or in place of it.
// - Row identifiers and new record images are gathered before the first
//   record changes, so a change never moves the scan that finds the rows.
// - The memory one statement allocates does not grow with the rows it
//   changes: at most kDmlGatherMemory bytes of gathered rows (the rest in a
//   work file) and the held writes' limit of changed pages
//   (storage/core/vdb_batch.h), which are written out, in the order the
//   statement's end writes them, whenever they reach it.
// - The table is locked as a whole by UPDATE and DELETE from before the rows
//   to change are found until the last is changed (no other writer can put a
//   row into a slot whose identifier was gathered), and the lock is released
//   before the statement returns or raises. A record operation that fails
//   has left its row as it was (the storage engine takes a failed change
//   back, header included), so it is not counted.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "sql/exec/rowset.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct ParseNode;
struct ColumnDesc;

// The target of a data-manipulation statement, made with xmalloc and kept in
// the root's binding (freed with the tree).
struct DmlTarget {
  ParseNode* columns;  // INSERT's column list, or UPDATE's assignment list; null otherwise
  ParseNode* values;   // INSERT's value list; null otherwise
  RowSet* table;       // the target table's row set (it holds the handle)
};

// Statement kinds after preparation.
inline constexpr int32_t kDmlStepInsertColumns = 10;
inline constexpr int32_t kDmlStepInsertValues = 11;
inline constexpr int32_t kDmlStepInsertQueryColumns = 12;
inline constexpr int32_t kDmlStepInsertQuery = 13;
inline constexpr int32_t kDmlStepUpdateAll = 14;
inline constexpr int32_t kDmlStepUpdateWhere = 15;
inline constexpr int32_t kDmlStepDeleteAll = 16;
inline constexpr int32_t kDmlStepDeleteWhere = 17;

// The gathering buffer: starts at kDmlGatherFirst and doubles up to
// kDmlGatherStep (a change of one row asks for no more than it needs), then
// takes the whole of kDmlGatherMemory at once, so that a larger one is never
// copied into another beside it; the rows stop at kDmlGatherLimit.
inline constexpr int64_t kDmlGatherFirst = 4096;
inline constexpr int64_t kDmlGatherStep = 1048576;
inline constexpr int64_t kDmlGatherLimit = 335544320;
// The gathered bytes a statement keeps in memory; the rest wait in a work
// file in chunks of this size, brought back one at a time.
inline constexpr int64_t kDmlGatherMemory = 16777216;
// Sets the gathered bytes a statement keeps in memory (0: kDmlGatherMemory)
// and returns the setting it replaces: for tests, whose few rows then reach
// the work file too.
int64_t dml_set_gather_memory(int64_t bytes);

// Engine errors of data manipulation.
inline constexpr int kDmlErrDeleteRights = 339;        // "DELETE without modification permission"
inline constexpr int kDmlErrDeleteAll = 344;           // "DELETE ALL failed to initialise table"
inline constexpr int kDmlErrDelete1 = 345;             // "DELETE FAILED 1"
inline constexpr int kDmlErrDelete2 = 346;             // "DELETE FAILED 2"
inline constexpr int kDmlErrDeleteRowId = 347;         // "internal: DELETE ROWID not found"
inline constexpr int kDmlErrDeleteTooMany = 348;       // "DELETE too many rows"
inline constexpr int kDmlErrDeleteLockTable = 349;     // "DELETE unable to lock table"
inline constexpr int kDmlErrDeleteLockRows = 350;      // "DELETE unable to lock rows"
inline constexpr int kDmlErrDeleteSome = 351;          // "DELETE some rows not deleted"
inline constexpr int kDmlErrInsertRights = 353;        // "INSERT without modification permission"
inline constexpr int kDmlErrInsertCount = 355;         // "INSERT different number of columns and values"
inline constexpr int kDmlErrInsertValues1 = 356;       // "internal: INSERT bad value list 1"
inline constexpr int kDmlErrInsertValues2 = 357;       // "internal: INSERT bad value list 2"
inline constexpr int kDmlErrInsertType1 = 358;         // "internal: INSERT bad value for column 1"
inline constexpr int kDmlErrInsertType2 = 359;         // "internal: INSERT bad value for column 2"
inline constexpr int kDmlErrInsertAssign1 = 360;       // "internal: INSERT assign column failed 1"
inline constexpr int kDmlErrInsertAssign2 = 361;       // "internal: INSERT assign column failed 2"
inline constexpr int kDmlErrInsertValueCount = 362;    // "internal: INSERT bad value count"
inline constexpr int kDmlErrInsertNull1 = 363;         // "internal: INSERT NULL column failed 1"
inline constexpr int kDmlErrInsertNull2 = 364;         // "internal: INSERT NULL column failed 2"
inline constexpr int kDmlErrInsertRow1 = 365;          // "INSERT row failed 1"
inline constexpr int kDmlErrInsertRow2 = 366;          // "INSERT row failed 2"
inline constexpr int kDmlErrInsertColumn = 367;        // "INSERT column not found"
inline constexpr int kDmlErrInsertQuery = 368;         // "INSERT QUERY not implemented"
inline constexpr int kDmlErrInsertParameters = 369;    // "INSERT parameters without column list not supported"
inline constexpr int kDmlErrUpdateRights = 370;        // "UPDATE without modification permission"
inline constexpr int kDmlErrUpdateColumn = 372;        // "internal: UPDATE column not found"
inline constexpr int kDmlErrUpdateLock1 = 373;         // "UPDATE unable to lock table 1"
inline constexpr int kDmlErrUpdateLock2 = 374;         // "UPDATE unable to lock table 2"
inline constexpr int kDmlErrUpdate1 = 375;             // "UPDATE failed 1"
inline constexpr int kDmlErrUpdate2 = 376;             // "UPDATE failed 2"
inline constexpr int kDmlErrUpdate3 = 377;             // "UPDATE failed 3"
inline constexpr int kDmlErrUpdate4 = 378;             // "UPDATE failed 4"
inline constexpr int kDmlErrUpdateUndone = 379;        // "UPDATE failed undo performed successfully"
inline constexpr int kDmlErrUpdateUndoFailed = 380;    // "UPDATE failed undo failed: UPDATE part done!"
inline constexpr int kDmlErrUpdateSome = 381;          // "UPDATE some rows were not updated"
inline constexpr int kDmlErrUpdateRowId1 = 382;        // "internal: UPDATE ROWID not found 1"
inline constexpr int kDmlErrUpdateRowId2 = 383;        // "internal: UPDATE ROWID not found 2"
inline constexpr int kDmlErrUpdateNoColumn = 384;      // "internal: UPDATE no column number 1"
inline constexpr int kDmlErrUpdateAssign1 = 385;       // "internal: UPDATE assign column failed 1"
inline constexpr int kDmlErrUpdateAssign2 = 386;       // "internal: UPDATE assign column failed 2"
inline constexpr int kDmlErrUpdateTooMany = 387;       // "UPDATE too many rows"
inline constexpr int kDmlErrUpdateVerifyRead = 389;    // "UPDATE (verify) read failed"
inline constexpr int kDmlErrUpdateSchema = 390;        // "UPDATE schema does not exactly match data"
inline constexpr int kDmlErrDate = 110;                // "date conversion error"
inline constexpr int kDmlErrTime = 111;                // "time conversion error"

// ---- Preparation (each takes the statement root and returns the step) -------------------
int32_t dml_prepare_delete(ParseNode* p);
int32_t dml_prepare_insert(ParseNode* p);
int32_t dml_prepare_update(ParseNode* p);

// ---- Execution: the rows changed; every failure raised -------------------------------------
// Runs the prepared step of the root p (kDmlStep*).
int64_t dml_execute(ParseNode* p, int32_t step);
int64_t dml_delete_all(ParseNode* p);
int64_t dml_delete_rows(ParseNode* p);
int64_t dml_insert_columns(ParseNode* p);
int64_t dml_insert_values(ParseNode* p);
// INSERT ... SELECT: every row of the query made into a record first, then
// each added; the query's columns go to the column list's columns, or to the
// table's in order (355 when a column list's length differs, 362 for more
// columns than the table has).
int64_t dml_insert_query(ParseNode* p);
int64_t dml_update_scan(ParseNode* p);
int64_t dml_update_gather(ParseNode* p);

// ---- Helpers ---------------------------------------------------------------------------------
// The column of rs named name (case-blind) with its position in *index, or
// null.
ColumnDesc* column_find_by_name(RowSet* rs, const char* name, int32_t* index);
// The column named ROWID of the node's row set (searched from the last), or
// null.
ColumnDesc* rowid_column_find(ParseNode* node);
// The same in a row set.
ColumnDesc* rowid_column_in(RowSet* rs);
// The 4-byte page and 2-byte slot at bytes, both big-endian.
void rowid6_read(const uint8_t* bytes, RowId* out);

// Outcomes of dml_assign.
inline constexpr int kDmlAssigned = 1;
inline constexpr int kDmlNoValue = 0;        // the column's type takes no value
inline constexpr int kDmlTooLong = -1;       // the value is longer than the column
inline constexpr int kDmlOutOfRange = -2;    // the number does not fit the column's form
inline constexpr int kDmlBadDate = -3;       // no date
inline constexpr int kDmlBadTime = -4;       // no time of day
inline constexpr int kDmlNotAValue = -5;     // the value cannot be read as the column's kind
inline constexpr int kDmlNoNull = -6;        // a NULL, and the column has no stored NULL form

// Stores the value (the first column of value's result) into column `column`
// of rs in record (a record image laid out as rs's row). Returns kDmlAssigned,
// kDmlNoValue, or a refusal (nothing written).
int dml_assign(RowSet* rs, uint8_t* record, ParseNode* value, int32_t column);
// The same with column value_column of value's result as the value.
int dml_assign_from(RowSet* rs, uint8_t* record, ParseNode* value, int32_t value_column, int32_t column);
// Writes the column's NULL pattern into record and sets its NULL flag: 1, or
// 0 (flag cleared, nothing written) for a type whose stored form has no NULL:
// INTEGER, HEX and 12 (every bit pattern is a value), 11, 13 and above 20.
int dml_null_field(uint8_t* record, RowSet* rs, int32_t column);
// The BCD byte of a two-digit number.
uint8_t bcd_byte(int32_t n);

// ---- Evaluation functions --------------------------------------------------------------------
StatusCode dml_columns_eval(ParseNode* node);     // INSERT_COLUMNS
StatusCode dml_set_list_eval(ParseNode* node);    // UPDATE_SET and its list cells
StatusCode dml_assign_eval(ParseNode* node);      // column = value
StatusCode dml_value_list_eval(ParseNode* node);  // INSERT_VALUES and VALUE_LIST
StatusCode dml_null_eval(ParseNode* node);        // the NULL literal

}  // namespace vorn
