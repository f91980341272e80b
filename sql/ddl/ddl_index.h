// Index definitions against a table: the key parts of CREATE INDEX and
// CREATE WORD INDEX resolved against the table's columns, the checks before
// the index statements run, and their execution on both table formats.
//
// What stays true:
// - Every index statement works on the table bound to its index node
//   (node->table). The handle is opened through the database's catalogue
//   with the user's permission level; a statement that changes an index on
//   a table the user may only read raises 533 before anything is locked or
//   written, whatever the table's format.
// - A check that succeeds leaves the table's header locked for the change;
//   the execution writes the header once, at the end, and unlocks it. A
//   failure raises its engine error and leaves the header on disk as it was:
//   the change made in the header buffer is not written.
// - The header a statement decides from and writes back is the one read
//   under its header lock: the header read when the table was opened may
//   have been changed since by another handle or process (an index made or
//   dropped, rows added), so every check that depends on it is made again
//   once the lock is held, and a refusal then releases the lock.
// - The bound handle is closed and freed when the execution ends, and by the
//   release of the index node when the statement never executes.
//
// Every function that raises does so through the current statement
// (sql_raise, sql_throw) and never returns on that road.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct ColumnDesc;
struct DefinitionContext;
struct KeyChain;
struct KeyPart;
struct ParseNode;
struct SqlCursor;
struct VdbDatabase;
struct VdbTable;

// ---- Key parts ----------------------------------------------------------------------------
// The record bytes one resolved key part covers: its 1-based start in the
// record and its length. A subscripted part of an array column covers its
// element; a SUBSTRING part starts at the column's position plus its offset
// (plus the column's length for a negative offset) and, without a length,
// runs to the column's end.
struct KeySpan {
  int32_t start;
  int32_t length;
  bool operator==(const KeySpan&) const = default;
};
KeySpan key_part_span(const KeyPart* part);

// The name of occurrence `subscript` of an occurring column: the name
// followed by the subscript as three digits ("A" and 2 give "A002"); cut to
// size - 1 characters. Returns buffer.
char* occurrence_column_name(const VdbTable* table, char* buffer, size_t size, const char* name, int32_t subscript);

// Walks the list from first, calling callback(context, element, user) until
// it returns non-zero; *out receives the stopping element (null at the
// end). Returns the callback's last result (0 at the end).
using ListFindFn = int (*)(void* context, KeyPart* element, void* user);
int list_find(void* context, KeyPart* first, ListFindFn callback, void* user, KeyPart** out);

// The SUBSTRING checks of one part whose column is resolved: a start of 0
// becomes 1; 74 for a column that is neither character (0, 8, 20) nor HEX
// (7); 73 for a column shorter than the start's magnitude, a negative length
// or a length beyond the column's length - |start| + 1; else 0.
int key_part_substr_check(KeyPart* part);
// Replaces the part at *link by one copy per occurrence 1 to the column's
// occurrence count, each with its subscript set and unresolved: 330 for a
// column that is not of a character type, else 0.
int occurs_parts_expand(KeyPart** link);
// Resolves every part of the chain against the table's columns, expanding
// an occurring column without subscript into its occurrences when expand is
// set. Returns 0, or 72 (column not found), 73, 74 (SUBSTRING), 330
// (occurring column of another type than character) or 459 (more than 16
// parts); *failing then names the failing part's column.
int index_key_resolve(const VdbTable* table, KeyChain* parts, int expand, const char** failing);
// Per-part callback of a key walk: the part, its span, its 0-based number.
using KeyPartFn = int (*)(void* user, const KeyPart* part, KeySpan span, int32_t number);
// Resolves the chain, then calls each_part for every part in order (a
// non-zero result stops the walk and is returned). *total receives the sum
// of the parts' lengths. 0 or the first error; *failing as above.
int index_key_walk(const VdbTable* table, KeyChain* parts, KeyPartFn each_part, void* user, int expand,
                   int32_t* total, const char** failing);
// The resolver's result as a storage status: 0, 0x36003E (72), 0x36003F
// (73), 0x360041 (330), 0x360040 (459), else 0x36003D.
StatusCode index_key_status(const VdbTable* table, KeyChain* parts, int expand, const char** failing);
// 192 for a total key length above 200, else 0.
int key_length_check(int32_t total);
// 0 for a word column of type 0, 1, 2, 6, 8 or 20, else 541.
int word_column_type_check(const KeyPart* part);

// ---- Checks -------------------------------------------------------------------------------
// Opens the table `name` of the database through its catalogue for an index
// change: the catalogue entry's write flag and the database's update setting
// choose writing ('X' when exclusive), a permission level below '8' reads
// only. Raises 616 without a catalogue, 84, 85 or 86 (by the open's status
// module) or 82 when it cannot be opened. The handle belongs to the caller.
VdbTable* ddl_index_table_open(VdbDatabase* db, const char* name, int exclusive);
// Raises 533 when the bound table is open for reading only.
void ddl_index_rights_check(const VdbTable* table);
// Takes the header lock of the table (either format) for an index change
// and reads the header again under it, as the storage engine's own writers
// do. Raises error when the lock cannot be taken or the header cannot be
// read again (the lock is then released).
void ddl_index_header_lock(VdbTable* table, int error);
// Releases the header lock ddl_index_header_lock took and raises error: a
// check of the header read under the lock refuses the change.
[[noreturn]] void ddl_index_header_refuse(VdbTable* table, int error);

// CREATE INDEX (node 77 holding the definition): binds the node's table
// (or, with the file-mode flag or the utility argument, opens `path` for
// writing), checks the slot and the key, stores the total key length in the
// definition (its `reclen`, which an index definition does not otherwise
// use) and locks the header. Raises 50, 51, 189-192, 533, 671, 77 and
// the key errors; returns 23.
int32_t ddl_check_create_index(SqlCursor* cursor, ParseNode* node, const char* path, int utility);
// The table upgrade tool's form: the utility argument 0.
int32_t ddl_prepare_index(SqlCursor* cursor, ParseNode* node, const char* path);
// The type-7 branch of ddl_check_create_index on the node's table.
int32_t index_check_t7(ParseNode* node);
// CREATE WORD INDEX: binds the table (536 for an old-format one; 533
// without the right to change it), the word index number (189, 191), the
// ordering (537 and the key errors), the word columns (541), the NOISE file
// (534 when it cannot be read as a NoiseWords document) and the header lock
// (52). Returns 24. The noise-word lists are read again by the execution,
// which owns them while it writes them.
int32_t ddl_check_create_word_index(SqlCursor* cursor, ParseNode* node);

// ---- Execution ----------------------------------------------------------------------------
// CREATE INDEX on the current statement's index node: algorithm of either
// format; with close set (or the file-mode flag) the table is closed and
// freed and the node's table cleared.
void ddl_create_index(ParseNode* node, int close);
void ddl_create_index_type7(ParseNode* node, int close);
// CREATE WORD INDEX on the node's table (checked, its header locked): word
// index number `extent` gets its header entry, the NOISE file's lists as
// word-list pages and its words from every row. Raises 469, 508, 509, 534,
// 552 and the key errors; a failure leaves the file as it was.
void ddl_create_word_index(ParseNode* node);
// DROP WORD INDEX (number node->value): the word index's pages and list
// pages freed, its entry emptied (the break flags kept) and the count
// lowered past the highest unused entries. Raises 499, 510, 511, 553.
void ddl_drop_word_index_type7(ParseNode* node);
// DROP INDEX (number node->value) on the node's table, whose header the
// prepare step locked.
void ddl_drop_index(ParseNode* node);
void ddl_drop_index_type7(ParseNode* node);
// Clears descriptor n of the node's table without touching pages.
void ddl_index_slot_reset_type7(ParseNode* node);
void ddl_index_slot_reset(ParseNode* node);

// Closes (slot 23) and frees the node's table and clears it; nothing without one.
void ddl_index_table_release(ParseNode* node);

}  // namespace vorn
