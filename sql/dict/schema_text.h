// The schema text writer: a dictionary (DictRecord list and DictContext) as
// data-definition text — one CREATE TABLE with its columns and table options,
// one CREATE [UNIQUE] INDEX per index definition and one CREATE WORD INDEX per
// word-index definition.
//
// What stays true:
// - The text lives in a SchemaText that grows as needed up to its limit; a
//   piece that does not fit is not written, the text is marked failed and
//   every later piece is ignored. Nothing is ever written past its end.
// - The writers return 1, or the engine error number of the first column
//   that cannot be written (after its message, see schema_write_column);
//   what was written before a failure stays in the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/dict/dict.h"

namespace vorn {

// Process-wide writer settings, all off unless a program sets them.
extern int schema_show_offsets;  // STARTBYTE for every column
extern int schema_show_lengths;  // LENGTH for every column
extern int schema_full;          // NAME lists; INDEX ... DELETE for empty declared slots

// A growing, NUL-terminated text on the library heap.
struct SchemaText {
  char* data = nullptr;  // null until the first piece; NUL-terminated after
  size_t length = 0;
  size_t capacity = 0;
  size_t limit = 0;  // the largest length the text may reach; 0: no limit but memory
  bool failed = false;
};
// Appends the formatted piece; marks the text failed when it cannot grow.
void schema_text_append(SchemaText* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Frees the text and empties it (the limit stays).
void schema_text_free(SchemaText* text);

// The engine error number a failed text gives.
inline constexpr int kSchemaTextNoRoom = 663;

struct SchemaWriteRequest {
  const char* path;  // the table's path; its last component names the table
  DictRecord* list;
  DictContext* context;
  SchemaText* text;
};

// Writes the whole text. Returns 1, the first failing column's result, or
// kSchemaTextNoRoom when the text could not grow.
int schema_write_create_table(const SchemaWriteRequest& request);
// One column line. Returns 1, 655 (bad numeric kind, no message), or the
// result of dict_message for 636 (bad type), 658 (bad default kind) and the
// placement's 638 and 639.
int schema_write_column(DictContext* context, DictRecord* list, DictRecord* record, SchemaText* text);
// STARTBYTE, LENGTH, OVERLAPS and OFFSET of a column whose used length is
// length; keeps the context's group. 1, 638 or 639 (no message).
int schema_write_placement(DictRecord* list, DictRecord* column, DictContext* context, uint32_t length,
                           SchemaText* text);
void schema_write_table_options(const char* table, DictContext* context, SchemaText* text);
void schema_write_indexes(const char* table, DictContext* context, SchemaText* text);
void schema_write_word_indexes(const char* table, DictContext* context, SchemaText* text);

// Writes name: quote '"' as a name, '\'' as a text, 0 unquoted. A name is
// enclosed in double quotes only when dict_quote_needed holds; a text is
// always enclosed in apostrophes, since the statements take a string literal
// wherever the writer puts a text (DISPLAY, NOEDIT, IPREFIX, a DEFAULT value).
// Apostrophes are always doubled; an empty name is written as quote, blank,
// quote.
void schema_quote_name(SchemaText* text, const char* name, char quote);
// 1 when a name must be quoted: it starts with a digit or one of
// "@*#?-$!;&()|^<>.", is a reserved keyword, or holds a blank, '.', '/' or '\'.
int dict_quote_needed(const char* name);

}  // namespace vorn
