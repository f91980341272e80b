// Character classes and case mapping for word breaking and name handling, and
// four small helpers over a table's stored schema stream and definitions: the
// logging-pair record, the $IPREFIX reader, the numeric picture reader and the
// duplicate-name check.
//
// What stays true:
// - The case tables cover U+0000-U+0586 and no entry changes a character's
//   UTF-8 length, so texts are case-mapped in place and keep their length.
//   Bytes that do not decode as UTF-8 are left as they are and never read past
//   the terminating zero byte.
// - The letter table is the Alphabetic property up to U+FFFF as of Unicode
//   6.1, one range per line of the Unicode data file (a line split where the
//   code points of later versions are left out), ranges ascending and not
//   overlapping (storage/tools/gen_chars_tables.py). Stored word lists depend
//   on it.
// - The stream helpers never read outside the stream's length: a record whose
//   stated length runs past the end ends the walk as "not found".
//
// Logging-pair record (an attribute record of the stored schema stream):
//   offset size field
//   0      1    record type 1
//   1      4    L = n + 4, big-endian
//   5      1    subtype 26
//   6      2    N = n + 1, big-endian
//   8      1    role: 'M' on the table that logs to its partner, 'L' on the partner
//   9      n    the partner table's name, no terminator
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"

namespace vorn {

inline constexpr uint32_t kCaseTableSize = 1415;  // U+0000-U+0586

inline constexpr size_t kLogPairRole = 8;  // 1 byte
inline constexpr size_t kLogPairName = 9;  // n bytes
inline constexpr uint8_t kLogPairRoleMaster = 'M';
inline constexpr uint8_t kLogPairRolePartner = 'L';
inline constexpr uint32_t kLogPairNameMax = 0xFFFE;  // N = n + 1 fits 16 bits

struct CodeRange {
  uint16_t first;
  uint16_t last;
  friend bool operator==(const CodeRange&, const CodeRange&) = default;
};

// The upper-case (lower-case) table's entry for cp below 1415, else cp.
uint32_t unicode_upper_char(uint32_t cp);
uint32_t unicode_lower_char(uint32_t cp);
// 1 when cp is a letter (Alphabetic, up to U+FFFF), else 0.
int unicode_is_alphabetic(uint32_t cp);
// The letter table: *count ranges in ascending order, static for the life of
// the process.
const CodeRange* unicode_letter_ranges(size_t* count);
// -1 when key is below range's first code point, 1 when range's last code
// point is below key, else 0.
int compare_code_range(const void* key, const void* range);

// Map a NUL-terminated UTF-8 text in place through the lower-case or
// upper-case table and return it. A byte that starts no valid sequence is
// left unchanged and stepped over alone. A null text is returned as is.
char* utf8_lower(char* text);
char* utf8_upper(char* text);

// The first logging-pair record of the length-byte stream, or null.
const uint8_t* schema_find_logging_pair(const uint8_t* stream, size_t length);

// Reads the first logging-pair record at or after start. Returns its name
// length n (0 when there is none, or the record is damaged). *role (when not
// null) receives 1 for role 'M', else 0. name (when not null) receives up to
// name_size - 1 name bytes through the ASCII upper-case map and a terminator;
// it is emptied first when name_size > 0.
uint32_t schema_read_logging_pair(const uint8_t* stream, size_t length, size_t start, int* role, char* name,
                                  size_t name_size);

// Reallocation routine: the buffer grown to length bytes (contents kept), or
// null when it cannot be.
using SchemaReallocFn = uint8_t* (*)(uint8_t* buffer, size_t length);

// Appends a logging-pair record (role 'M' when role is non-zero, else 'L')
// naming partner to *stream, grown through reallocate. Returns the new stream
// length, or 0 when a logging-pair record already lies at or after start, the
// name is empty or longer than kLogPairNameMax, or reallocation failed (then
// *stream is what the routine left: null on failure).
size_t schema_append_logging_pair(uint8_t** stream, size_t length, size_t start, int role, const char* partner,
                                  SchemaReallocFn reallocate);

// Removes the first logging-pair record at or after start by moving the rest
// of the stream down. Returns the new length, or 0 when there is none.
size_t schema_remove_logging_pair(uint8_t* stream, size_t length, size_t start);

// Copies the $IPREFIX value (at most size - 1 bytes, ASCII upper-cased, then a
// terminator) into buffer. Returns its length, 0 when there is none (buffer
// emptied) or size is 0.
size_t schema_read_iprefix(const uint8_t* stream, size_t length, char* buffer, size_t size);

// Reads a numeric picture ([blanks] ['-'] digits ['.' digits], digits being
// '#' or '0') of length characters into column's precision and scale; without
// '-' the column is marked unsigned. Returns the characters left unread.
// Precision and scale stop at 255.
int numeric_picture_parse(const char* text, int length, ColumnDesc* column);

// Orders two names by bytes over at most 20 characters; a name that ends
// first sorts first.
int compare_name20(const char* a, const char* b);

// 1 when two entries of def's chain have the same name over their first 20
// characters, with the later name of the first such pair in out (at least 21
// bytes); else 0. Every entry is checked, however long the chain.
int schema_duplicate_name(const TableDefinition* def, char* out);

}  // namespace vorn
