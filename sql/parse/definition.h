// The definition context: the record into which the grammar's actions collect
// what a data-definition statement declares (the columns of a table as a
// chain of DictRecords, the table options, the keys of an index, the options
// of a word index, the schema attributes that ALTER TABLE changes).
//
// Contexts form a stack through parent; the engine keeps one current context,
// which every action works on. A context is current from the action that
// opens it until a definition action hands it to a node of the statement's
// tree (the node then owns it and frees it with
// sql_release_definition_context), or until the parse ends (the parse
// context releases a context no node took). Column records and key parts
// belong to their context; texts given to an action are copied.
//
// Every check raises its engine error number through the current statement
// (sql_raise) and never returns.
#pragma once

#include <cstdint>
#include <string>

#include "sql/dict/dict.h"
#include "storage/core/vdb_rowid.h"
#include "storage/schema/vdb_dict.h"

namespace vorn {

struct ParseContext;
struct ParseNode;
struct ColumnDesc;
struct VdbTable;

inline constexpr int kDefinitionNames = 12;   // NAME texts of a table or column
inline constexpr int kDefinitionListItem = 255;  // longest element of a '<<' list
inline constexpr uint32_t kPositionNotGiven = kDictPositionUnknown;
// The longest record a table file holds (both formats keep its length in 16
// bits): no column may be longer, and no column may end beyond it.
inline constexpr int64_t kDefinitionLongestRecord = 0xFFFF;
// The most digits a numeric column may have: a column descriptor and the
// stored schema keep precision and scale in one byte each.
inline constexpr int64_t kDefinitionMostDigits = 0xFF;

// Column roles (DictRecord::dr_extra_number, the column attribute).
inline constexpr uint32_t kRoleDateStamp = 1;
inline constexpr uint32_t kRoleUserStamp = 2;
inline constexpr uint32_t kRoleExclude = 4;
inline constexpr uint32_t kRoleTimeStamp = 8;
inline constexpr uint32_t kRoleSerial = 16;
inline constexpr uint32_t kRolePartition = 32;
inline constexpr uint32_t kRoleTypeStamp = 64;
inline constexpr uint32_t kRoleLanguage = 128;

// Which column clauses were given (DictRecord::dr_clause_flags).
inline constexpr uint32_t kClauseType = 0x1;
inline constexpr uint32_t kClauseOccurs = 0x2;
inline constexpr uint32_t kClauseName = 0x4;
inline constexpr uint32_t kClauseNull = 0x8;
inline constexpr uint32_t kClauseStartByte = 0x20;
inline constexpr uint32_t kClauseDefault = 0x40;
inline constexpr uint32_t kClauseTotalled = 0x80;
inline constexpr uint32_t kClauseRange = 0x100;
inline constexpr uint32_t kClauseValidate = 0x200;
inline constexpr uint32_t kClausePriority = 0x400;
inline constexpr uint32_t kClauseSpecial = 0x800;

// Schema attributes that an ALTER TABLE ... SCHEMA statement changes
// (DefinitionContext::alter_flags).
inline constexpr uint32_t kAlterSerial = 0x1;
inline constexpr uint32_t kAlterIprefix = 0x2;
inline constexpr uint32_t kAlterTimeStamp = 0x4;
inline constexpr uint32_t kAlterUserStamp = 0x8;
inline constexpr uint32_t kAlterTypeStamp = 0x10;
inline constexpr uint32_t kAlterExclude = 0x20;
inline constexpr uint32_t kAlterName = 0x40;
inline constexpr uint32_t kAlterRevoke = 0x80;
inline constexpr uint32_t kAlterCase = 0x100;
inline constexpr uint32_t kAlterUpdate = 0x200;
inline constexpr uint32_t kAlterNoedit = 0x400;
inline constexpr uint32_t kAlterUseVrcn = 0x800;

// One key of an index or word-index definition; zero-filled when made.
struct KeyPart {
  KeyPart* next;
  char* name;
  const ColumnDesc* column;  // filled by the key resolution
  int32_t column_number;     // 1-based, filled there
  int32_t subscript;         // occurrence of an OCCURS column; 0 when not given
  int32_t descending;
  int32_t resolved;
  int32_t substring;         // 1 for a SUBSTRING/SUBSTR key
  int32_t offset;            // the substring start
  int32_t substring_length;
};

struct KeyChain {
  KeyPart* first;
  KeyPart* last;
};

struct DefinitionWordList {
  void* first;
  int32_t count;
};

using DefinitionAllocFn = void* (*)(size_t size);
using DefinitionFreeFn = void (*)(void* block);

struct DefinitionContext {
  char* nonalpha;
  char* name_text;
  char* exclude_values;
  char* noedit_text;
  char* serial_column;
  char* tablespace;
  char* iprefix_text;
  char* names[kDefinitionNames];
  char* pending_names[kDefinitionNames];
  char* timestamp_column;
  char* userstamp_column;
  char* typestamp_column;
  char* exclude_column;
  int32_t name_count;
  int32_t pending_count;
  uint32_t alter_flags;
  int32_t serial_default;
  char serial_kind;  // 0 when none
  uint8_t row_dependencies;
  uint8_t use_vrcn;
  char* attribute_text;
  int32_t temporary_kind;  // 1 ON COMMIT DELETE ROWS or none, 2 PRESERVE ROWS
  DictRecord* first_column;
  DictRecord* current_column;
  KeyChain keys;
  KeyChain order_keys;
  int32_t count;       // columns of a table (from 1); an index's number
  int32_t duplicates;  // an index's kind value; a table's group_start
  int32_t group_occurs;
  int32_t group_length;
  char* dictionary_path;
  char* path;
  VdbTable* handle;
  int32_t icu_version;
  int32_t max_word;
  int32_t min_word;
  int32_t break_flags;
  int32_t normalize_flags;
  int32_t packing;
  int32_t rows;
  int32_t extent;
  int32_t type;
  int32_t reclen;
  int32_t blocklen;
  int32_t pctfree;  // -1 when not given
  int32_t schema_size;
  int32_t overlaps_used;
  int32_t alias_used;
  int32_t datestamp_pos;
  int32_t userstamp_pos;
  uint8_t userstamp_length;
  int32_t timestamp_pos;
  int32_t typestamp_pos;
  DictRecord* partition_column;
  int32_t partition_value;
  int32_t exclude_pos;
  char* noise_file;
  char* catalogue_name;
  const void* tablespace_def;
  uint16_t module_code;
  uint16_t company_code;
  uint32_t branch;
  uint8_t col_mode;
  uint8_t update_flag;
  uint8_t privileges;
  uint8_t schema_only;
  DefinitionWordList include_words;
  DefinitionWordList exclude_words;
  char* replace_pairs;
  int32_t replace_count;
  DefinitionContext* parent;
  DefinitionAllocFn alloc_hook;
  DefinitionFreeFn free_hook;
  // What the statement wrote into a dictionary file in short-name mode and
  // takes back unless it finishes (sql/ddl/ddl_dictionary.h): one of
  // kDictionaryNothing, kDictionaryMadeFile, kDictionaryAddedKey; the row of
  // the "$KEY" record it added.
  int32_t dictionary_written;
  RowId dictionary_key_row;
};

// The group start of a table's context shares the duplicates field.
inline int32_t& group_start(DefinitionContext* c) { return c->duplicates; }

// ---- contexts ---------------------------------------------------------------------------
// A new context with its first column record, pushed as current and recorded
// as the parse's definition context (when ctx is given). Raises 396 or 397.
DefinitionContext* ddl_context_open(ParseContext* ctx, int schema_only);
// A bare context (no column record) with one KeyPart in keys, pushed as
// current and recorded as the parse's. Raises 396 or 398.
DefinitionContext* ddl_keys_open(ParseContext* ctx);
void ddl_key_next();
void ddl_order_keys_open();
void ddl_order_key_next();
// Appends an initialised column record to the chain of context (the current
// one when null), makes it current and counts it. Raises 397.
DictRecord* ddl_column_new(DefinitionContext* context);
DefinitionContext* ddl_context_current();
// The parse's context is taken by a node: it stops being current.
void ddl_context_handed(ParseContext* ctx);
// Releases the current context (taking back what its statement wrote into
// a dictionary file, sql/ddl/ddl_dictionary.h), leaving no context current.
void ddl_context_release_current();
// Frees a context, its column records, key parts and texts; null is ignored.
// A context that is current stops being so. What its statement wrote into a
// dictionary file and did not keep is taken back first (ddl_dictionary_undo).
void sql_release_definition_context(DefinitionContext* context);
// The process-wide short-name switch (off): names may then have 8 characters.
extern int ddl_short_names;

// ---- column actions (on the current column) ----------------------------------------------
void ddl_column_name(const char* name);
// SET UNUSED / DROP column lists: the first name fills the current record,
// every further name a new one.
void ddl_column_listed(ParseContext* ctx, const char* name);
void ddl_type_char(char letter, const char* length);    // CHAR, VARCHAR
void ddl_type_hex(const char* length);
void ddl_type_integer(const char* length);
// NUMERIC with its close token kind 0 ')', 1 ")B", 2 ")F"; scale may be null.
void ddl_type_numeric(const char* precision, const char* scale, int close);
void ddl_type_packed(const char* precision, const char* scale, int ibm);  // IBMPACKED (ibm 1), DECIMAL
void ddl_type_internal(const char* precision, const char* scale);
// BLOB ... DATE: the type letter and length (-1: the in-row BLOB reference).
void ddl_type_fixed(char letter, int32_t length);
void ddl_signed(int is_signed);
void ddl_alias(const char* name);
void ddl_startbyte(const char* value);
void ddl_display(const char* text);
void ddl_occurs(const char* value);
void ddl_range(int low_sign, const char* low, int high_sign, const char* high);
void ddl_range_all();
void ddl_totalled(int on);
void ddl_priority(const char* a, const char* b, const char* c);
void ddl_column_title(const char* text);
void ddl_special(const char* text);
void ddl_preval(const char* value);
void ddl_postval(const char* value);
void ddl_validate(const char* kind, const char* text);
void ddl_no_validate();
void ddl_sequence(const char* value);
void ddl_overlaps(const char* name, const char* offset);
void ddl_nullability(int not_null);
// DEFAULT: kind 1 NULL, 2 USER, 3 string/date/time/timestamp, 4 number, 5 HEX.
void ddl_default(uint32_t kind, const char* text);
void ddl_language();
// Completes the current column: its picture and, with layout, its position.
void ddl_column_complete(int layout);

// Completes a column of a dictionary definition text: a "$" pseudo-column
// (name "$A", "$E", "$I", "$N", "$S", "$T", "$U", "$X") gives its
// description text to the context field its letter chooses; any other
// column is completed and placed. The column's schema size becomes 0; unless
// keep is set a new column record follows.
void ddl_pseudo_column(int keep);
// Sets the current column's description (at most 20 characters).
void ddl_description_set(const char* text);

// ---- table options (on the current context) ---------------------------------------------
void ddl_option_rows(const char* value);
void ddl_option_reclen(const char* value);
void ddl_option_extent(const char* value);
void ddl_option_type(const char* value);
void ddl_option_packing(const char* value);
void ddl_option_blocklen(const char* value);
void ddl_option_pctfree(const char* value);
void ddl_table_name_text(const char* text, int alter);
void ddl_noedit(const char* text, int alter);
void ddl_path(const char* directory);
void ddl_tablespace(const char* name);
void ddl_iprefix(const char* text, int alter);
void ddl_case(const char* text, int alter);
void ddl_update(const char* text, int alter);
void ddl_serial(const char* kind, const char* column);
// ALTER TABLE ... SCHEMA SERIAL kind [column [DEFAULT]].
void ddl_schema_serial(const char* kind, const char* column, int default_mark);
// DATESTAMP, USERSTAMP, TIMESTAMP, TYPESTAMP by role; column null for NULL.
void ddl_stamp(uint32_t role, const char* column);
// ALTER TABLE ... SCHEMA TIMESTAMP/USERSTAMP/TYPESTAMP.
void ddl_schema_stamp(uint32_t role, const char* column);
void ddl_exclude(const char* column, const char* values);
// ALTER TABLE ... SCHEMA EXCLUDE COLUMN; column and values null for NULL.
void ddl_schema_exclude(const char* column, const char* values);
void ddl_revoke(int32_t privileges, int alter);
void ddl_partition(const char* column, const char* value);
void ddl_row_dependencies(int on);
void ddl_use_vrcn(int on, int alter);

// ---- name lists ---------------------------------------------------------------------------
// The value of a name or text construct: a '<<' a, b '>>' list moves its
// texts into pending_names and gives its first element; a plain value clears
// the pending list. Texts in quotes lose them. Returns a kept copy.
const char* ddl_list_value(ParseContext* ctx, const char* text);

// ---- indexes and word indexes -------------------------------------------------------------
// Fills the last key of keys: name (535 when too long), subscript, DESC.
int ddl_key_add(const char* name, int32_t subscript, int descending);
// A SUBSTRING/SUBSTR key: 530 for an offset outside -127..127, 531 for a
// length of 256 or more.
void ddl_key_substring(const char* name, int32_t subscript, int32_t offset, int32_t length, int descending);
void ddl_order_key_set(const char* name, int32_t subscript, int check);
// CREATE INDEX: checks the index name against the table's, fills the index
// fields and makes the kind-77 node that takes the context.
ParseNode* ddl_index_define(ParseContext* ctx, int32_t uniqueness, const char* index_name, const char* table_name,
                            int32_t compression, const char* tablespace);
void ddl_word_max(const char* value);
void ddl_word_min(const char* value);
void ddl_word_icu(const char* value);
void ddl_word_nonalpha(const char* text);
void ddl_word_noise(const char* text);
void ddl_word_break();
void ddl_word_normalize();
// CREATE WORD INDEX: order -1 without ORDER BY, 0 one name, 1 a list.
ParseNode* ddl_word_index_define(ParseContext* ctx, const char* index_name, const char* table_name, int order,
                                 const char* order_name);
// 0, 493 or 494 for a suffix "_", letter, number (1 to highest).
int ddl_index_suffix_check(const char* suffix, char letter, int highest, int32_t* value);

// ---- table definition ---------------------------------------------------------------------
// At the end of CREATE TABLE and the column changes: the type-7 checks, the
// "$" attribute records, and (without node) the kind-78 node taking the
// context. Returns the node that holds the context.
ParseNode* ddl_table_define(ParseContext* ctx, const char* table_name, ParseNode* node, int temporary);

// ---- small helpers ------------------------------------------------------------------------
int ddl_name_fits(size_t length);
DictRecord* ddl_column_find(const char* name);
int text_is_number(const char* text);
int priority_char_ok(const char* text);
int number_text_ok(const char* text);
int32_t decimal_value(const char* text);
// The value of a text of blanks and digits (0 for one without digits, as
// decimal_value reads it), or -1 when it holds anything else; a value beyond
// 63 bits reads as INT64_MAX, never wrapped.
int64_t wide_decimal_value(const char* text);
void ddl_pending_clear();

// A compact text of a context for tests and traces: columns (name, type,
// position, length, picture and what else was given), "$" records, options,
// keys and word-index options.
std::string definition_dump(const DefinitionContext* context);

}  // namespace vorn
