// Dictionary definition texts: the CREATE TABLE statements of a ".sq" schema
// file (or of a dictionary text that stands in for a ".dd" dictionary) read
// into definition contexts, one per table, each handed to a caller's
// callback as a TableDefinition.
//
// The reader does not use the grammar: it drives the lexer by hand through a
// fixed subset of CREATE TABLE and hands every clause to the definition
// action the grammar uses for it (sql/parse/definition.h), so a column of a
// text gets the same record, picture, position and stored-schema size as the
// same column of a CREATE TABLE statement.
//
// What stays true:
// - dd_parse_text is a protected section of its own: a syntax error or a
//   refused value gives up the whole text with its engine error number, and
//   the caller's current statement, root and scope nodes and current
//   definition context are what they were before the call, whichever way it
//   ends. Nothing the reader made outlives the call.
// - The text is untrusted: every token is checked for its kind before it is
//   used; a list of NAME texts holds at most kDictNameListMax texts.
// - The token helpers below are for the reader's own use inside the section
//   (they raise through the current statement).
#pragma once

#include <cstdint>

#include "storage/catalog/vdb_old_schema.h"
#include "storage/schema/vdb_dict.h"

namespace vorn {

struct DefinitionContext;
struct DictRecord;
struct ParseContext;
struct ParseNode;
struct SqlStatement;

// Engine error numbers of the reader.
inline constexpr int kDdErrSyntax = 445;   // "bad sanityCheck() parameters"
inline constexpr int kDdErrDefault = 446;  // "bad DEFAULT type"
inline constexpr int kDdErrRefused = 665;  // "Unable to parse schema"

// Reads every CREATE TABLE of text (other tokens are skipped). For each
// definition, callback (user, definition, 0) is called; it must return 0 to
// accept it and must not keep the definition, which is freed when it
// returns. With user null the reader reports its progress on the standard
// output. Returns 1 when every definition was accepted, kDdErrRefused when
// the callback refused one (the following ones are still read), or the
// engine error number raised while reading (the rest of the text is given up).
int dd_parse_text(const char* text, DictDefinitionCallback callback, void* user);

// Registers dd_parse_text as the storage engine's definition reader, so that
// an old-format table whose columns come from a dictionary text can be
// opened. Call once where the SQL engine is set up.
void dd_text_install();

// The definition context as the storage engine takes it (the context keeps
// every member). td_path is the context's name_text (the table's name, or a
// path that replaced it); td_columns leaves out a first column record that
// no column filled; td_schema_size is the context's running size plus each
// column's name sub-record, which the running sizes do not count, so that
// the stored schema fits what it reserves.
TableDefinition dd_table_definition(DefinitionContext* context);

// ---- the reader's steps (inside the protected section) ---------------------------
// Reads one definition after CREATE TABLE into a new current definition
// context: table name, column list and table options. Returns the token that
// ended it: 0 at the end of the text, or the CREATE of the next definition.
int dd_read_columns(ParseContext* ctx, int verbose);
// After "<<": string literals separated by ',' up to ">>" become the current
// column record's NAME texts. Returns their number.
int dd_read_name_list(ParseContext* ctx);

// ---- token helpers ------------------------------------------------------------------
using DdAction = void (*)(const char* text);
using DdUserAction = void (*)(const char* text, void* user);
using DdPairAction = void (*)(const char* first, const char* second);

// One token.
int dd_scan(ParseContext* ctx);
// One token whose text is kept until the parse ends (*text; "" at the end).
int dd_scan_keep(ParseContext* ctx, const char** text);
// One token, then action on its kept text; raises kDdErrSyntax at the end
// of the text.
int dd_scan_apply(ParseContext* ctx, DdAction action);
// "(" value ")": action gets the value's text; anything else raises
// kDdErrSyntax.
void dd_paren_apply(ParseContext* ctx, DdAction action);
void dd_paren_apply_user(ParseContext* ctx, DdUserAction action, void* user);
// "(" a ")" or "(" a "," b ")": action gets a and b (null when absent).
void dd_paren_pair_apply(ParseContext* ctx, DdPairAction action);
// A new column record named name, with stored-schema size 0, appended to
// the current context and made current; it is not counted as a column.
DictRecord* dd_new_named_record(const char* name);
// A new record named name; one token is kept and given to action; the
// record's size grows by the text's length + 3. Returns the token.
int dd_attribute_record(ParseContext* ctx, const char* name, DdAction action);

// The caller's current root and scope nodes and current statement.
struct DdProtectSlot {
  ParseNode* root;
  ParseNode* scope;
  SqlStatement* statement;
};
// Saves them into slot and clears the current statement.
void dd_protect_save(DdProtectSlot* slot);
// Puts them back.
void dd_protect_restore(const DdProtectSlot* slot);

}  // namespace vorn
