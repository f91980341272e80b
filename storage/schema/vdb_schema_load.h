// Column loading: the stored schema stream of a table turned into the
// handle's ColumnDesc array, with the naming modes, array and element
// columns and their limits; the type-7 key lists; slot 27 of type-7 files;
// and the small name helpers the loaders use.
//
// What stays true:
// - Every record is read through schema_parse_record, which range-checks
//   the stream; a damaged stream gives a status and never a read past it.
// - The array is sized before the walk (schema_count_columns) and never
//   written past its size; what was built before a failure stays on the
//   handle and is released with it (columns_free).
// - Every column the loaders make carries kColumnFlagDescribed; none is the
//   ROWID or a placeholder column, so each enters the name hash.
//
// Naming modes (the database's short-name setting):
//   0  the entry's name as stored
//   1  the name, lower-cased
//   2  the name, lower-cased from its second character on
//   3  the title as an identifier (title_to_identifier) when that succeeds
//      and no column of that name exists yet; otherwise as 0
//   4  the title, upper-cased
//   5  the title, lower-cased
// The case mapping is the UTF-8 one of utf8_lower / utf8_upper.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;
struct IndexKeyList;
struct DictRecord;
struct ColumnDesc;

// ---- Statuses -----------------------------------------------------------------------
inline constexpr StatusCode kLoadStatusArrayFull = 0x0036000C;     // type 7: more columns than the array holds
inline constexpr StatusCode kLoadStatusPrefixMemory = 0x400F00C2;  // type 7: name prefix
inline constexpr StatusCode kLoadStatusArrayMemory7 = 0x400F0070;
inline constexpr StatusCode kLoadStatusNameMemory7 = 0x400F00D8;
inline constexpr StatusCode kLoadStatusTitleMemory7 = 0x400F00D9;
inline constexpr StatusCode kLoadStatusArrayMemoryOld = 0x400F003E;
inline constexpr StatusCode kLoadStatusNameMemoryOld = 0x400F00D4;
inline constexpr StatusCode kLoadStatusTitleMemoryOld = 0x400F00D5;
inline constexpr StatusCode kLoadStatusPrefixMemoryOld = 0x400F00D7;

inline constexpr int kNameModeStored = 0;
inline constexpr int kNameModeLower = 1;
inline constexpr int kNameModeLowerTail = 2;
inline constexpr int kNameModeIdentifier = 3;
inline constexpr int kNameModeTitleUpper = 4;
inline constexpr int kNameModeTitleLower = 5;

inline constexpr int kColumnNameWidth = 20;      // name_join's n for names and titles
inline constexpr int kElementSuffixWidth = 3;    // "001" .. "999"
inline constexpr int kMaxLoadedColumns = 1024;   // element columns stop the load above it
inline constexpr int kMaxElementCount = 1024;    // an element count is cut to it
inline constexpr int kLanguageElementCount = 9;  // a "$LANG" array of 9 is a language column

// ---- Settings seams -----------------------------------------------------------------------
// The SQL engine's array-expansion switch: off (the default) loads a
// qualifying repeated entry as one array column, on as element columns.
void schema_set_array_expansion(bool on);
bool schema_array_expansion();

// The naming mode for t: the database's setting when the handle carries one
// (VdbTable::short_name_setting), else 1 for a type-7 table with no owning
// database (opened by path), else 0.
int schema_name_mode(const VdbTable* t);

// ---- Name helpers -------------------------------------------------------------------------
// Reallocates old (a heap text or null) to prefix + text + suffix, text cut
// at its NUL or n characters, its trailing blanks removed and every
// apostrophe turned into a blank; an all-blank text gives the empty string.
// Null prefix and suffix count as empty. Returns the heap text, or null when
// out of memory (old is then freed).
char* name_join(char* old, const char* text, int n, const char* suffix, const char* prefix);
// An identifier from the first n characters of title into out (n + 1
// bytes): 0 when the title does not begin with an ASCII letter; else letters,
// digits and "_" are kept, every other character dropped, and the first kept
// character and the first kept after each dropped character other than an
// apostrophe are upper-cased (ASCII). Returns 1.
int title_to_identifier(char* out, const char* title, int n);
// 1 when column_find finds name with suffix (null: none) appended, else 0.
int column_name_exists(const VdbTable* t, const char* name, const char* suffix);
// n modulo 1000 as three decimal digits and a NUL (4 bytes).
void element_number_text(char* buffer, int n);

// ---- One dictionary entry -----------------------------------------------------------------
// How the columns of one entry are made: the type rules of type 7 or of the
// old formats, the naming mode, the prefix put in front of each name while
// loading (null: none), the characters of a name the hash skips, the
// descriptors the array holds, and the out-of-memory statuses of a name and
// a title.
struct SchemaEntryRules {
  bool type7;
  int mode;
  const char* prefix;
  int skip;
  uint32_t capacity;
  StatusCode name_memory;
  StatusCode title_memory;
};
// The type code, flags, precision and scale of entry d, length bytes long,
// into c (c->flags starts at kColumnFlagDescribed); false when the entry
// makes no column. "K", "P" (and for type 7 "N") take precision and scale
// from dict_numeric_size.
bool schema_column_kind(const DictRecord& d, bool type7, uint32_t length, ColumnDesc* c);
// The entry's element count: dr_occurs read as decimal, 1 read as 0, cut at
// kMaxElementCount.
uint32_t schema_element_count(const DictRecord& d);
// Appends the columns of entry d to t->columns: proto holds the kind (from
// schema_column_kind), the 0-based position and the element length. One
// column without an element count; with one, an array column when the
// expansion switch is off and the kind qualifies, else one element column
// per element (suffix "001" ...). *stop is set, and nothing appended, when
// the element columns would take the table above kMaxLoadedColumns. Names
// by r.mode; each column enters the name hash. kLoadStatusArrayFull when
// r.capacity is reached; r's out-of-memory statuses.
StatusCode schema_entry_columns(VdbTable* t, const SchemaEntryRules& r, const DictRecord& d, ColumnDesc proto,
                                bool* stop);

// ---- Loaders ---------------------------------------------------------------------------------
// Type 7: reads the stored stream (schema_text_read; kSchemaStatusUnreadable
// on failure), keeps its $IPREFIX value upper-cased in name_prefix, sets
// logging_pair when it holds a logging-pair record and builds the columns
// (room for schema_count_columns + 1 descriptors, one more with_rowid).
// Statuses: 0; kSchemaStatusUnreadable; the kLoadStatus*7 ones;
// kLoadStatusArrayFull; kSchemaStatusError for a damaged stream.
StatusCode schema_columns_load(VdbTable* t, int with_rowid);
// The old formats, from a stream the caller read (the SCHEMA marker or a
// dictionary text): the $IPREFIX record found on the walk gives the prefix,
// put in front of every name after the walk; entries above the handle's
// permission level character make no column. Statuses: 0; the
// kLoadStatus*Old ones; kSchemaStatusError.
StatusCode schema_columns_load_old(VdbTable* t, const uint8_t* stream, uint32_t length);

// Loads the columns when none are loaded; else, with_rowid and no ROWID
// column appended yet, grows the array by one.
StatusCode vdb7_columns_load(VdbTable* t, int with_rowid);
// The handle's key lists from the header's index descriptors, unless it
// holds as many lists as the header has indexes. A key part no column
// covers or longer than its column fails the whole build (the lists are
// freed). kV7StatusIndexCount for a count above 18.
StatusCode vdb7_index_keys_load(VdbTable* t);
// One list from one 90-byte index descriptor.
StatusCode index_key_list_build(VdbTable* t, const uint8_t* descriptor, IndexKeyList* list);
// Slot 27, type 7: the header (slot 17 when the handle has none), the
// columns, with_rowid the ROWID column (HEX, 6 bytes), then the key lists,
// whose row-id key parts name that column.
StatusCode vdb7_load_schema(VdbTable* t, int32_t with_rowid);

}  // namespace vorn
