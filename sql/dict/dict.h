// Data dictionaries: the columns, keys and table attributes of a table read
// into a list of DictRecords and a DictContext, either from a dictionary file
// (a .dd table of 256-byte field records, sql/dict/dict_layout.h) or from the
// schema a table file stores itself (storage/schema/vdb_schema.h).
//
// What stays true:
// - Every function returns 1 for success or an engine error number (the
//   engine's error table, storage/core/vdb_errors.h), whose text begins with
//   a severity letter; dict_message prints such a number.
// - A dictionary file and a stored schema are untrusted: every length, count
//   and position read from them is checked against the bytes read before it
//   is used. Damage gives an error number, never a read past a buffer.
// - A failed load frees what it built and closes the table it opened.
// - Records and texts live on the library heap (heap_alloc); a record's heap
//   members are released with dict_free / dict_record_free_texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/schema/vdb_dict.h"

namespace vorn {

struct VdbTable;

inline constexpr int kDictIndexSlots = 18;
inline constexpr int kDictWordIndexSlots = 4;
inline constexpr int kDictNameListMax = 12;
inline constexpr int kDictGroupNameSize = 21;
inline constexpr int kDictExcludeMax = 16;

// Index definition (heap, kDictIndexDefSize bytes): byte 0 the kind ('P'/'U'
// unique, anything else duplicates allowed), then key-column names of 20
// characters, blank-padded (8 from a dictionary, up to 16 from a type-7
// header); an empty name is blank or zero.
inline constexpr int kDictIndexKind = 0;
inline constexpr int kDictIndexColumns = 1;
inline constexpr int kDictIndexColumnCount = 16;
inline constexpr int kDictIndexColumnsWritten = 8;  // the schema text names the first eight
inline constexpr int kDictIndexDefSize = kDictIndexColumns + kDictIndexColumnCount * kDictNameWidth;
// Word-index definition (heap, 341 bytes).
inline constexpr int kDictWordOrder = 0;      // ordering index, from 0
inline constexpr int kDictWordMin = 1;        // minimum word length
inline constexpr int kDictWordMax = 2;        // maximum word length
inline constexpr int kDictWordDbcsStart = 3;  // double-byte lead range, 0 none
inline constexpr int kDictWordDbcsEnd = 4;
inline constexpr int kDictWordNonAlpha = 5;  // 16 characters
inline constexpr int kDictWordNonAlphaWidth = 16;
inline constexpr int kDictWordColumns = 21;  // 16 names of 20 characters
inline constexpr int kDictWordColumnCount = 16;
inline constexpr int kDictWordDefSize = kDictWordColumns + kDictWordColumnCount * kDictNameWidth;
static_assert(kDictWordNonAlpha + kDictWordNonAlphaWidth == kDictWordColumns);
static_assert(kDictWordDefSize == 341);

// The table-level part of a dictionary.
struct DictContext {
  char* group_name;  // kDictGroupNameSize bytes: the current outer column (schema writer)
  int32_t group_start;
  int32_t group_length;
  int32_t group_occurs;
  int32_t group_end;
  char* name_text;  // NAME
  char* noedit_text;
  char serial_kind;  // 0 none
  char* serial_column;
  uint8_t* indexes[kDictIndexSlots];  // null or an index definition
  char* table_path;
  int32_t name_count;
  char* name_list[kDictNameListMax];
  int32_t index_count;
  int32_t word_index_count;
  uint8_t* word_indexes[kDictWordIndexSlots];
  int32_t type;  // the table's format digit, 7 for type 7; 0 unknown
  char* datestamp_column;
  char* userstamp_column;
  char* iprefix_text;
  char* exclude_column;
  uint8_t exclude_bytes[kDictExcludeMax];
  int32_t exclude_count;
};

// Clears the context, allocates its group-name buffer and keeps a copy of
// path. 1, 652 (group name) or 653 (path); on failure nothing is held.
int dict_init(DictContext* context, const char* path);
// Frees everything the context holds and clears it; null is ignored.
void dict_context_free(DictContext* context);

// A cleared record (dict_record_clear) whose heap members are released with
// heap_free, or null when memory runs out.
DictRecord* dict_record_new();

// The position of a column whose start is not known yet.
inline constexpr uint32_t kDictPositionUnknown = 0xFFFFFF;
// The stored-schema size of a column that no clause has added to.
inline constexpr int32_t kDictEmptyColumnSize = 17;
// Makes d a record that a definition starts to fill: cleared
// (dict_record_clear: texts blank, numbers 0), position kDictPositionUnknown,
// signed, with the stored-schema size of an empty column (17). Holds nothing
// to free; the caller sets dr_release.
void dict_record_init(DictRecord* d);
// The same start for a bare field record of size bytes (at most
// kDdRecordSize are looked at): every byte blank, then the numeric fields
// that lie inside size (position kDictPositionUnknown; length, PREVAL,
// POSTVAL, both range limits, SEQUENCE and overlap offset 0).
void dict_field_init(uint8_t* field, size_t size);
// Frees every record of the list with its heap members.
void dict_free(DictRecord* list);
// The first record whose name equals the first n characters of name (at
// most 20), n its length without trailing blanks; an all-blank name gives
// the first record. Null when none.
DictRecord* dict_find(DictRecord* list, const char* name);

// Converts one field record (256 bytes) into the cleared record d. A "$"
// record keeps a heap copy of its field record in dr_field_raw (0 when out
// of memory, else 1).
int dict_record_from_raw(const uint8_t* raw, DictRecord* d);

// The error number of a dictionary or table file that cannot be opened
// ("could not open dictionary").
inline constexpr int kDictErrOpen = 626;

// Reads the dictionary file at path into *list_out in the order of its
// index 3, "$" records first. The record length must be 256 unless force is
// set (a forced record is read whole and converted with the 256-byte layout;
// bytes beyond 256 are not looked at). db: the database of the table handle,
// or null. Returns 1, or 651, 626, 664, 627, 631, 632, 633, 634, 635.
int dict_load(const char* path, DictRecord** list_out, int force, void* db);

// Reads the schema stored in the table file at path (either format) into
// *list_out and the context; the context's type becomes the file's format
// digit (7, or the old format's version). Returns 1, or 651, 626, 628, 656, 657, 658, 659,
// 660, 663, 633, or schema_text_read's numbers.
int dict_load_from_table(const char* path, DictRecord** list_out, DictContext* context);
// The type-7 half of dict_load_from_table for an open table.
int dict_load_from_type7(VdbTable* table, const char* path, DictRecord** list_out, DictContext* context);

// Decodes size bytes of a stored schema, appending a record per column entry
// to *list_out and applying attribute entries to the context. table (may be
// null) gives a type-7 header's stamp and exclude column positions.
// Returns 1, 633, 656 (an entry of another type or one that runs past the
// text), 657 (an unknown tag), 658 (a default kind outside 1 to 5).
int dict_schema_decode(VdbTable* table, const uint8_t* text, uint32_t size, DictRecord** list_out,
                       DictContext* context);
// Index and word-index definitions from a type-7 or old-format header.
int dict_index_defs_v7(VdbTable* table, DictRecord* list, DictContext* context);
int dict_index_defs_old(VdbTable* table, DictRecord* list, DictContext* context);

// Applies every "$" record of the list to the context, printing the first
// failure with dict_message. Returns 1, or that message's result (-1 or 2).
int dict_process_indices(DictContext* context, DictRecord* list);

// Prints the error table's message of number, formatted with the arguments
// (at most 255 characters), as "FATAL : %s\n" (severity 'F') or
// "WARNING : %s\n" on the standard error. Returns -1 for fatal, else 2.
int dict_message(int number, ...);
// The same for a literal message whose first character is the severity.
int dict_message_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The packed decimal limit (8 bytes) as a double.
double dict_bcd_to_real(const uint8_t* limit);
// The '#' characters of the picture (digits) and those after its '.'
// (decimals), skipping blanks, '+' and '-' and stopping at anything else.
void dict_picture_digits(const DictRecord* d, int32_t* digits, int32_t* decimals);
// 1 when every one of the length characters is a blank or NUL.
int dict_is_blank(const char* text, int length);
// The record's column start (1-based), length and overlap offset.
uint32_t dict_position(const DictRecord* d);
uint32_t dict_length(const DictRecord* d);
uint32_t dict_overlap_offset(const DictRecord* d);

}  // namespace vorn
