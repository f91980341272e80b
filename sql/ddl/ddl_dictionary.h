// The dictionary file of a table in short-name mode (ddl_short_names): a
// CREATE TABLE writes "<table>.dd", an old-format table of one 256-byte
// field record per column plus the "$" records of the table's NAME, IPREFIX,
// NOEDIT and SERIAL (layout in sql/dict/dict_layout.h), and each CREATE
// INDEX on the table adds its "$KEY" record to it. The dictionary readers
// (dict_load, dict_process_indices) and dictdump read it back.
//
// What stays true:
// - The dictionary is written while the statement is parsed, and belongs to
//   the statement until the statement has done its work: the definition
//   context records what it wrote (dictionary_written) and, when the context
//   is released before ddl_dictionary_keep (the statement failed anywhere,
//   in its parse, preparation or execution, or never ran),
//   ddl_dictionary_undo takes it back: the file it made is closed and
//   deleted, the "$KEY" record it added is deleted. A failed statement
//   leaves the dictionary files as they were.
// - An existing dictionary is never replaced: CREATE TABLE then fails with
//   408 and the file stays as it was.
// - The dictionary of table T is always "T.dd" in the current directory;
//   a table name that is not one path component is refused before any file
//   is made.
//
// Every failure raises its engine error number through the current statement.
#pragma once

namespace vorn {

struct ParseContext;
struct ParseNode;
struct DefinitionContext;

// DefinitionContext::dictionary_written.
inline constexpr int kDictionaryNothing = 0;
inline constexpr int kDictionaryMadeFile = 1;  // the file at dictionary_path is this statement's
inline constexpr int kDictionaryAddedKey = 2;  // the "$KEY" record at dictionary_key_row

// The end of a CREATE TABLE in short-name mode: makes the table's dictionary
// "<table_name>.dd" with a field record per column of the current context
// and its "$NAME", "$IPREFIX", "$NOEDIT" and "$SERIAL" records, then runs the
// table definition action (ddl_table_define with temporary) and returns its
// node. Raises 529 (a name that is not one path component), 408 (the
// dictionary exists), 409 (it cannot be made), 447 (two columns with one
// 8-character name), 413, 414, 416, 417, 418 (a record not written), 411 (the
// dictionary not closed).
ParseNode* ddl_dictionary_write(ParseContext* ctx, const char* table_name, int temporary);

// Converts the current column of the current context into its field record
// (names blank-padded), adds it to the dictionary open in the context's
// handle and steps current_column to the next record. Raises 447 when the
// dictionary holds the name already, 413 for any other failure.
void ddl_dictionary_column();

// CREATE INDEX in short-name mode (the current context is the index's, its
// count the index number, duplicates its kind, dictionary_path the table
// name): adds the index's "$KEY" record to the table's dictionary
// "<table>.dd". Raises 410 (no such dictionary, or a file that is not one)
// or 415 (the record not written, also when the dictionary defines the index
// already). The record is built in place, so no allocation can fail.
void ddl_dictionary_key();

// The statement of context has done its work: what it wrote into a
// dictionary stays when the context is released.
void ddl_dictionary_keep(DefinitionContext* context);
// Takes back what the statement of context wrote into a dictionary and has
// not kept (see above); nothing when it wrote nothing. Never raises: a
// dictionary that cannot be reached is left as it is.
void ddl_dictionary_undo(DefinitionContext* context);

}  // namespace vorn
