// The data dictionaries of old-format tables: the columns of a table read
// from a dictionary table (an old-format table of one row per column, in
// one of two row layouts, vdb_dict_layout.h) or from a dictionary text, and
// the opens of a dictionary by its catalogue entry or by its file name.
//
// A dictionary handle holds the column array while its rows are read; on
// success the whole column set (array, count, name hash, flags) passes to
// the table handle (dict_columns_pass) and the dictionary handle keeps
// none. Dictionary handles exist only while the columns are loaded.
//
// What stays true:
// - Every row is read with its row id checked against the dictionary's
//   records and at most the layout's bytes of it; bytes the record does not
//   hold read as blanks.
// - The array is grown before a row's columns are added, never written
//   past; a row never adds more than kMaxLoadedColumns columns in all.
//
// Not thread-safe: one thread uses a handle at a time.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;
struct VdbDatabase;

// ---- Statuses ------------------------------------------------------------------
inline constexpr StatusCode kDictStatusOccursExceeded = 0x0036005A;    // "Occurs column count exceeded"
inline constexpr StatusCode kDictStatusColumnsExceeded = 0x0036005B;   // "Column count exceeded"
inline constexpr StatusCode kDictStatusNameMemory = 0x400F00CD;        // field rows: a name
inline constexpr StatusCode kDictStatusTitleMemory = 0x400F00CE;       // field rows: a title
inline constexpr StatusCode kDictStatusShortNameMemory = 0x400F00D0;   // short rows: a name
inline constexpr StatusCode kDictStatusShortTitleMemory = 0x400F00D1;  // short rows: a title
// A dictionary file name ending neither in ".dd" nor in ".sq".
inline constexpr StatusCode kDictStatusNotDictionary = 0x00010000;

// Descriptors the array grows by when a row reaches its capacity.
inline constexpr int32_t kDictRowGrowth = 100;
inline constexpr int32_t kDictShortGrowth = 200;
// The longest column the short layout describes (a longer "C" is cut).
inline constexpr int16_t kDictShortLongest = 1023;

// ---- Reading the rows --------------------------------------------------------------
// The column array of dictionary handle dict (open, its array allocated with
// *capacity descriptors, none used) from its field rows, index 3 in key
// order: rows naming "$..." or "@..." and rows whose access level is above
// dict->permission make no column; type letters and flags of the old
// formats, "K" and "P" with precision and scale from the numeric picture;
// names by the naming mode of the owning database (0 without one). The end
// of the index ends the rows with 0. *capacity grows by kDictRowGrowth
// whenever the array is full (a failed growth ends the rows with 0).
// Statuses: 0x00010015 for a row id beyond the records; kDictStatusOccursExceeded
// (the index stepped back one key) when a row's element columns would take
// the table above kMaxLoadedColumns; kDictStatusColumnsExceeded above it; the
// index's and the read's statuses; kDictStatusNameMemory, kDictStatusTitleMemory.
StatusCode dict_rows_read_256(VdbTable* dict, int32_t* capacity);
// The same from short rows, index 1, 50 bytes of each: no row is skipped;
// letters "B", "S", "C" (long CHAR cut to kDictShortLongest), "D", "I"
// (DECIMAL of 2 x length digits, one less when signed, else unsigned; no
// column without digits or with 8 or more decimals), "J", "T", "V"; with
// any naming mode the title is the name, without one the short name. Too
// many element columns end the rows with 0 (the index stepped back one
// key). Growth by kDictShortGrowth; kDictStatusShortNameMemory,
// kDictStatusShortTitleMemory.
StatusCode dict_rows_read_short(VdbTable* dict, int32_t* capacity);
// Allocates n + n / 8 descriptors for the n records of open dictionary
// handle dict (kOldLoadStatusDictMemory) and reads its rows in the layout
// its record length chooses (64 or 512: short rows).
StatusCode dict_columns_read(VdbTable* dict);
// Passes the column set of from (array, count, name hash, flags) to to,
// whose own columns are freed first; from keeps none.
void dict_columns_pass(VdbTable* from, VdbTable* to);

// ---- Opening a dictionary --------------------------------------------------------------
// Opens the dictionary named by the catalogue entry of table_name in db into
// the fresh handle dict (made for db): mode 'R', partition 32766. On success
// dict->permission is the user's level for the entry's company and module
// (company check on) and the database's naming mode is the entry's.
// Statuses: the entry read's; kOpenStatusNotFound for a blank dictionary
// path; the open's.
StatusCode vdb_old_dictionary_open(VdbTable* dict, VdbDatabase* db, const char* table_name);
// A dictionary table opened by its path without a database (every row
// visible, naming mode 0) and its columns read. *out: the open handle with
// the columns, to be closed (vdb_table_op_close) and freed by the caller;
// null after a failure.
StatusCode dict_table_columns(const char* path, int32_t unused, VdbTable** out);
// A dictionary text read into a new handle without a database or file
// (every column visible) through the definition reader, with titles of
// language. *out: the handle with the columns, freed by the caller; null
// after a failure. Statuses of vdb_old_columns_from_text.
StatusCode dict_text_columns(const char* path, int32_t language, VdbTable** out);
// A dictionary by its file name: ".dd" (any case) as a dictionary table,
// ".sq" as a dictionary text, any other name kDictStatusNotDictionary.
StatusCode dict_file_columns(const char* path, VdbTable** out, int32_t language);

}  // namespace vorn
