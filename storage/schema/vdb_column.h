// Column descriptors: the column dictionary of an open table.
//
// Every open table carries an array of ColumnDesc records (VdbTable::columns,
// VdbTable::column_count), one per column: where the column lies in the
// fixed-length record, how long it is, its type and the name under which the
// SQL engine finds it. The array is built by the schema loaders, looked up by
// name (through 61 case-blind hash chains) and by byte range, copied into row
// sets by the SQL engine and freed with the handle.
//
// What stays true:
// - A descriptor's name and title are heap strings addressed relative to the
//   descriptor itself (offset from the descriptor's address; 0 = none), so
//   the strings belong to the array that holds the descriptor and move with
//   it: colmeta_grow re-bases every offset when the array moves. The offsets
//   are kept 64 bits wide in memory: two heap blocks of a 64-bit process may
//   lie further apart than a 32-bit offset reaches, so the width is widened
//   rather than serving every string from one arena. The array never reaches
//   a file.
// - A descriptor copied elsewhere gets its own copies of both strings
//   (column_copy); a plain struct copy would share them.
// - A descriptor zero in every field is an empty slot.
// - The name hash (column flag 0x04) is built while the schema loads and not
//   updated afterwards; the ROWID and placeholder columns are never chained,
//   so a hashed lookup does not find them.
// - All name comparisons use the ASCII case maps: names differing only in the
//   case of ASCII letters are the same name.
//
// One thread uses a handle's columns at a time; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// ---- The descriptor ----------------------------------------------------------
struct ColumnDesc {
  int64_t name;          // self-relative offset to the NUL-terminated name; 0 none
  int64_t title;         // self-relative offset to the title (at most 20 characters); 0 none
  int16_t occurs;        // elements: 1 plain column, 2 to 1024 array column
  uint16_t position;     // byte offset in the record, 0-based
  int16_t length;        // bytes; an array column: element length x occurs
  int16_t alt_position;  // copy of position, placeholder columns only
  int16_t alt_length;    // copy of length, placeholder columns only
  int16_t chain_next;    // name-hash chain: 1-based index of the next column; 0 end
  uint8_t type;          // kColumn* type code
  uint8_t precision;     // decimal digits of NUMBER and DECIMAL; 0 none
  uint8_t scale;         // digits after the point; element count of char/hex arrays
  uint16_t flags;        // kColumnFlag*
};

// Type codes.
inline constexpr uint8_t kColumnChar = 0;
inline constexpr uint8_t kColumnNumber = 1;
inline constexpr uint8_t kColumnInteger = 2;
inline constexpr uint8_t kColumnDate = 3;
inline constexpr uint8_t kColumnBit = 4;
inline constexpr uint8_t kColumnBcdDate = 5;
inline constexpr uint8_t kColumnDecimal = 6;
inline constexpr uint8_t kColumnHex = 7;
inline constexpr uint8_t kColumnLongChar = 8;
inline constexpr uint8_t kColumnTime = 9;
inline constexpr uint8_t kColumnReal = 10;  // NUMBER held as a double
inline constexpr uint8_t kColumnComputed1 = 11;
inline constexpr uint8_t kColumnComputed2 = 12;
inline constexpr uint8_t kColumnComputed3 = 13;
inline constexpr uint8_t kColumnClob = 14;
inline constexpr uint8_t kColumnCblob = 15;
inline constexpr uint8_t kColumnBcdDate3 = 16;
inline constexpr uint8_t kColumnBool = 17;
inline constexpr uint8_t kColumnTimestamp = 18;
inline constexpr uint8_t kColumnBlob = 19;
inline constexpr uint8_t kColumnVarchar = 20;

// Descriptor flags.
inline constexpr uint16_t kColumnFlagBinary = 0x0001;     // binary integers and hexadecimal columns
inline constexpr uint16_t kColumnFlagDescribed = 0x0002;  // built from the stored schema or dictionary
inline constexpr uint16_t kColumnFlagUnsigned = 0x0004;   // number without sign
inline constexpr uint16_t kColumnFlagArray = 0x0008;      // occurs elements in one column
inline constexpr uint16_t kColumnFlagLanguage = 0x0010;   // language column

// Handle column flags (VdbTable::column_flags).
inline constexpr uint8_t kColumnsBorrowed = 0x01;    // the array belongs to another handle
inline constexpr uint8_t kColumnsRowidAdded = 0x02;  // a ROWID column was appended
inline constexpr uint8_t kColumnsHashActive = 0x04;  // the name hash is built

inline constexpr uint8_t kColumnHashChains = 61;
static_assert(kColumnHashChains == kVdbColumnHashChains);

// Statuses.
inline constexpr StatusCode kColumnStatusNoMemory = 0x400F0024;      // "Out of memory"
inline constexpr StatusCode kColumnStatusKeyUncovered = 0x0036000E;  // "Schema error": no column covers a key part
inline constexpr StatusCode kColumnStatusKeyTooLong = 0x00360038;    // "Schema error": key part longer than its column

// ---- Key parts of an index -----------------------------------------------------
// One key part as a column reference.
struct KeyPartRef {
  uint16_t column;  // 1-based index into columns
  uint8_t offset;   // 1-based first byte within the column; 0 from its start;
                    // top bit set: a signed count from the column's end
  uint8_t length;   // bytes; 0 the whole column
};

inline constexpr int kIndexKeyParts = 17;
inline constexpr int kIndexKeyPartsType7 = 16;
inline constexpr int kIndexKeyPartsOld = 8;

// The key parts of one index, in index order.
struct IndexKeyList {
  KeyPartRef parts[kIndexKeyParts];
  uint8_t part_count;
  uint8_t flag;        // 1 every type-7 index; old formats: 1 when the kind byte is 'N'
  uint8_t key_length;  // sum of the parts' lengths as the index descriptor gives them
  uint8_t reserved;    // kept 0
};

// A byte range of the record found by column (column_find_range) or resolved
// from a key part (key_part_resolve).
struct ColumnRange {
  ColumnDesc* column;
  int32_t offset;  // column_find_range: 1-based within the column, 0 the whole; key_part_resolve: 0-based start in the
                   // record
  int32_t length;  // bytes; 0 the whole column (column_find_range)
};

// ---- Strings of a descriptor -------------------------------------------------------
// The name or title, or null when the offset is 0.
const char* column_name(const ColumnDesc* c);
const char* column_title(const ColumnDesc* c);
// Frees the current string and stores a heap copy of text (null text or a
// failed copy leaves the offset 0).
void column_set_name(ColumnDesc* c, const char* text);
void column_set_title(ColumnDesc* c, const char* text);

// ---- The array ------------------------------------------------------------------------
// Reallocates columns to column_count + n descriptors, zero-fills the n new
// ones and, when the array moved, re-bases the name and title offsets of the
// first column_count descriptors. column_count is unchanged. Out of memory, a
// negative n or a count beyond 65535: kColumnStatusNoMemory, nothing changed.
StatusCode colmeta_grow(VdbTable* t, int n);
// Appends the ROWID column: column flag 0x02, the given type and length,
// position = record_length, name and title "ROWID". REQUIRES: the caller made
// room for one more descriptor (colmeta_grow).
void colmeta_add_rowid(VdbTable* t, uint8_t type, int16_t length);
// Appends a placeholder column "_UNKNOWN<index>" for record bytes no
// dictionary entry describes (position 1-based). Grows the array by one when
// the new count reaches capacity; null when that growth fails (nothing
// appended).
ColumnDesc* colmeta_add_unknown(VdbTable* t, int position, int length, int capacity);
// Frees every name and title and the array, unless the array is borrowed;
// then empties the handle's column members (columns, column_count,
// column_flags). Returns 0.
StatusCode columns_free(VdbTable* t);
// Frees destination's strings, copies every field of source and gives
// destination fresh copies of source's strings. Copying a descriptor onto
// itself changes nothing.
void column_copy(ColumnDesc* destination, const ColumnDesc* source);

// ---- Name hash and lookups -----------------------------------------------------------
// Sets column flag 0x04, 61 chains, every head empty.
void column_hash_init(VdbTable* t);
// Chains descriptor c (an element of t->columns) by its name from character
// skip on (the prefix length; clamped to the name's length). Nothing while
// the hash has no chains.
void column_hash_add(VdbTable* t, ColumnDesc* c, int skip);
// The chain number of text among chains (chains > 0).
uint16_t column_name_hash(const char* text, unsigned chains);
// The column of that name, case-blind, with or without the table's name
// prefix; null when none.
ColumnDesc* column_find(const VdbTable* t, const char* name);
// The plain column holding the record bytes position (1-based) to
// position + length - 1; *out gets the column, the 1-based offset in it and
// the length (both 0 for the whole column). Null (out untouched) when no
// column covers the range.
ColumnDesc* column_find_range(const VdbTable* t, int position, int length, ColumnRange* out);
// Turns key part `part` of list back into a byte range: *out gets the column,
// the 0-based start in the record and the length. Null when the part or its
// column number is out of range.
ColumnDesc* key_part_resolve(const VdbTable* t, const IndexKeyList* list, int part, ColumnRange* out);
// Fills list from an index descriptor's key parts (parts points at the
// first; 4 bytes each: 2-byte big-endian 1-based position, 1-byte length,
// 1-byte part flags; position 0 ends), at most max_parts of them. With strict (type 7): a part no column covers gives
// kColumnStatusKeyUncovered, a part longer than its column
// kColumnStatusKeyTooLong. Otherwise (old formats) a placeholder column is
// appended for an uncovered part (kColumnStatusNoMemory when it cannot be).
StatusCode index_key_list_fill(VdbTable* t, IndexKeyList* list, int8_t flag, const uint8_t* parts, int max_parts,
                               bool strict);
// Frees index_keys and sets index_key_count to 0.
void index_keys_free(VdbTable* t);

// ---- Texts and blanks -------------------------------------------------------------------
// Writes the SQL type text and the field-format text of c, each cut to its
// buffer and terminated (either buffer may be null or of size 0). Returns
// sql (or a non-null marker when sql is null) on success; null for a type
// without texts (11, 12, 13, 16, above 20), buffers untouched.
const char* column_type_text(const ColumnDesc* c, char* sql, size_t sql_size, char* format, size_t format_size);
// "name$\tSQL" for the character types, else "name\tSQL"; null for a type
// without texts.
char* column_decl_text(const ColumnDesc* c, char* buffer, size_t size);
// The fill byte of an empty field of the type.
uint8_t column_blank_byte(uint8_t type);
// 1 when every one of the column's length bytes is its blank byte, else 0.
int column_is_blank(const uint8_t* field, const ColumnDesc* c);
// Sets the column's length bytes to its blank byte.
void column_fill_blank(uint8_t* field, const ColumnDesc* c);
// Zero-fills the buffer, then blanks every column whose position lies inside
// it, as far as the buffer reaches. Returns count.
int record_fill_blank(uint8_t* record, const ColumnDesc* columns, int count, int length);
// Map n bytes through the ASCII upper-case (lower-case) map. 0, or -1 when a
// pointer is null or n is not positive.
int bytes_to_upper(const uint8_t* source, uint8_t* destination, int n);
int bytes_to_lower(const uint8_t* source, uint8_t* destination, int n);

}  // namespace vorn
