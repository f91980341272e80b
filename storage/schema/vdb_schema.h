// Stored schema records: the byte stream in which a table file keeps its own
// schema (one column record per dictionary column, one attribute record per
// table attribute), the writers that build it from a TableDefinition and the
// reader that turns one stored record back into a DictRecord.
//
// What stays true:
// - Numbers in the stream are unsigned big-endian, read and written only with
//   get_be / put_be at the offsets below.
// - Writers never write past the end of their output: a SchemaOut that would
//   overflow stops writing and records the failure; the builders turn it into
//   kSchemaStatusError.
// - Readers range-check every length and count against the bytes they were
//   given; damaged bytes give kSchemaStatusError, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "storage/schema/vdb_dict.h"

namespace vorn {

struct ColumnDesc;
struct VdbTable;

// ---- Layout ---------------------------------------------------------------------
// Outer record (repeated until the stream's length is used up):
//   offset size field
//   0      1    record type: 0 column record, 1 attribute record (others stepped over)
//   1      4    length L of the data behind these 5 bytes
//   5      L    data: a column record's is a sequence of sub-records, an
//               attribute record's exactly one
// Sub-record:
//   0      1    subtype
//   1      2    length N of the value
//   3      N    value
// Subtype 18 (default value) has one more byte, the default kind, between the
// header and the value, not counted in N: the next sub-record starts at 4 + N.
inline constexpr size_t kSchemaRecordType = 0;    // 1 byte
inline constexpr size_t kSchemaRecordLength = 1;  // 4 bytes
inline constexpr size_t kSchemaRecordData = 5;
inline constexpr size_t kSchemaItemSubtype = 0;  // 1 byte
inline constexpr size_t kSchemaItemLength = 1;   // 2 bytes
inline constexpr size_t kSchemaItemValue = 3;
inline constexpr size_t kSchemaDefaultKind = 3;   // subtype 18 only: 1 byte
inline constexpr size_t kSchemaDefaultValue = 4;  // subtype 18 only
static_assert(kSchemaRecordLength + 4 == kSchemaRecordData);
static_assert(kSchemaItemLength + 2 == kSchemaItemValue);
static_assert(kSchemaDefaultKind + 1 == kSchemaDefaultValue);
inline constexpr uint32_t kSchemaItemMax = 0xFFFF;  // largest N

inline constexpr uint8_t kSchemaColumnRecord = 0;
inline constexpr uint8_t kSchemaAttributeRecord = 1;

// Sub-record subtypes: column record value -> DictRecord member.
inline constexpr uint8_t kSchemaName = 0;          // name, <= 20, trailing blanks removed
inline constexpr uint8_t kSchemaType = 1;          // type letter [, variant when not 128]
inline constexpr uint8_t kSchemaPosition = 2;      // 3 bytes, 1-based
inline constexpr uint8_t kSchemaLength = 3;        // 3 bytes
inline constexpr uint8_t kSchemaPicture = 4;       // 18 characters (read only)
inline constexpr uint8_t kSchemaDisplay = 5;       // 20 characters (read only)
inline constexpr uint8_t kSchemaPreval = 6;        // 2 bytes
inline constexpr uint8_t kSchemaPostval = 7;       // 2 bytes
inline constexpr uint8_t kSchemaValidate = 8;      // kind letter, list <= 20
inline constexpr uint8_t kSchemaExtra16 = 9;       // 16 bytes
inline constexpr uint8_t kSchemaSequence = 10;     // 2 bytes
inline constexpr uint8_t kSchemaPriority = 11;     // 3 characters
inline constexpr uint8_t kSchemaAlias = 12;        // 8 characters
inline constexpr uint8_t kSchemaTitles = 13;       // counted strings, one per language
inline constexpr uint8_t kSchemaSpecial = 14;      // <= 32, trailing blanks removed
inline constexpr uint8_t kSchemaTotalled = 15;     // 1 byte
inline constexpr uint8_t kSchemaOccurs = 16;       // 1 to 3 decimal characters
inline constexpr uint8_t kSchemaExtra22 = 17;      // 22 bytes
inline constexpr uint8_t kSchemaDefault = 18;      // kind byte (uncounted), text
inline constexpr uint8_t kSchemaNumericForm = 19;  // 1 byte
inline constexpr uint8_t kSchemaExtraNumber = 23;  // 2-byte number
inline constexpr uint8_t kSchemaDigits = 25;       // digits, decimals, signed
// Attribute record subtypes.
inline constexpr uint8_t kSchemaAttrName = 13;       // $NAME: title list
inline constexpr uint8_t kSchemaAttrEdit = 20;       // $EDIT
inline constexpr uint8_t kSchemaAttrSerial = 21;     // $SERIAL: mode byte, text
inline constexpr uint8_t kSchemaAttrIprefix = 22;    // $IPREFIX
inline constexpr uint8_t kSchemaAttrExclude = 24;    // $XCLUDE
inline constexpr uint8_t kSchemaAttrLogging = 26;    // role 'M' $LOGGING_TO / 'L' $LOGGING_FROM, name
inline constexpr uint8_t kSchemaAttrAttribute = 27;  // $ATTRIBUTE
inline constexpr uint8_t kSchemaAttrTemp = 28;       // $TEMP: 1 byte
inline constexpr uint8_t kSchemaAttrUseVrcn = 29;    // $USE_VRCN: 1 byte

inline constexpr int kSchemaAllTitles = 255;  // language: keep every title

// Statuses.
inline constexpr StatusCode kSchemaStatusNoMemory = 0x400F002D;  // "Out of memory"
inline constexpr StatusCode kSchemaStatusError = 0x00360018;     // "Schema error": damaged records, no room
inline constexpr StatusCode kSchemaStatusScale = 0x001200F4;     // "Scale value to big"

// ---- Writers ----------------------------------------------------------------------
// An output position with its end. Every writer advances pos by what it wrote;
// a write that does not fit (or a value longer than a field can count) writes
// nothing, sets failed, and every later write on it is ignored.
struct SchemaOut {
  uint8_t* pos;
  uint8_t* end;
  bool failed;
};

// The 5-byte outer header.
void schema_put_record_header(SchemaOut& out, uint8_t type, uint32_t length);
// A sub-record of n bytes; n = -1: the length of the NUL-terminated text.
void schema_put_item(SchemaOut& out, uint8_t subtype, const void* bytes, int n);
// As schema_put_item, but nothing when the text begins with a blank (the
// character ' '; a NUL is no blank).
void schema_put_text(SchemaOut& out, uint8_t subtype, const char* text, int n);
// As schema_put_text over the n characters of a fixed-width member, with its
// trailing blanks removed (at least one character is kept).
void schema_put_trimmed(SchemaOut& out, uint8_t subtype, const char* text, int n);
// value as an n-byte (0 to 4) big-endian number; nothing when n is 0.
void schema_put_number(SchemaOut& out, uint8_t subtype, uint32_t value, int n);
// The count strings as counted strings (absent string: length 0; a string is
// cut to 255 bytes, what its length byte can count).
void schema_put_strings(SchemaOut& out, uint8_t subtype, const char* const* strings, int count);
// The 3-byte header only; returns where the value goes (null when it failed).
uint8_t* schema_put_item_header(SchemaOut& out, uint8_t subtype, uint32_t n);
// An attribute record (outer length 0) followed by one sub-record of text (n as
// in schema_put_item); nothing when text is null. The caller fixes the outer
// length. Returns the start of the record, or null when nothing was written.
uint8_t* schema_put_attribute(SchemaOut& out, uint8_t subtype, const char* text, int n);

// One column record for d. An optional sub-record is left out when its member
// is blank (all blanks; the character ' ' only) or its number is 0; the title
// list when d has no title array and dr_title holds no list. PREVAL, POSTVAL
// and SEQUENCE (subtypes 6, 7, 10) are written when not 0, so that a column
// read back keeps them. A default kind above 5 fails the output.
void schema_build_column(SchemaOut& out, const DictRecord* d);
// One attribute record for a "$" entry, taking the texts from def; nothing for
// a name that is none of the stored attributes, or an attribute with nothing
// to store.
void schema_build_attribute(SchemaOut& out, const DictRecord* d, const TableDefinition* def);

// The column part of schema_build for one entry: the column record at out,
// then the column's default value into the handle's default record
// (column_default_encode into the record default_record_alloc makes), then
// the BLOB column list (blob_column_list_add). Statuses: 0;
// kSchemaStatusError when the record does not fit (out is left where it was)
// or the default record cannot be had (no header, record length 0, no
// memory); the default value's failure (the record stays written, the BLOB
// list untouched).
StatusCode schema_build_one(VdbTable* t, const DictRecord* d, SchemaOut& out);

// The whole stream for def, in an output of def->td_schema_size bytes (heap),
// with the table's default record and BLOB column list: for each entry in
// order, a "$" entry gives its attribute record and any other
// schema_build_one; after each entry its work texts are released
// (ddl_column_release_texts). On return *stream / *length hold the stream
// built so far, also on failure; the caller frees *stream with heap_free.
// Statuses: 0; kSchemaStatusNoMemory (no stream); kSchemaStatusError (the
// handle's default record cannot be had, the records do not fit in
// td_schema_size, or a default kind above 5); kSchemaStatusScale (an entry
// with digits and more than 7 decimals; building stops there); a
// schema_build_one failure.
StatusCode schema_build(VdbTable* t, const TableDefinition* def, uint8_t** stream, uint32_t* length);

// Type-7 table whose header buffer is held: appends the column's 0-based
// position to the header's BLOB column list (count byte and 2-byte entries)
// when d's type is 'O', 'Q' or 'Z', and keeps the handle's blob_column_count
// with it; a ninth BLOB column is not recorded. Nothing for other tables.
void blob_column_list_add(VdbTable* t, const DictRecord* d);

// ---- Readers ----------------------------------------------------------------------
// The sub-record behind item (4 + N for subtype 18, 3 + N otherwise), or null
// when item's header or value does not lie wholly before end.
const uint8_t* schema_next_item(const uint8_t* item, const uint8_t* end);
// The record behind record (5 + L), or null when it does not lie wholly before end.
const uint8_t* schema_next_record(const uint8_t* record, const uint8_t* end);

using SchemaItemFn = uint32_t (*)(const uint8_t* value, uint32_t n, void* argument);
// The first value byte (0 for an empty value).
uint32_t schema_item_byte(const uint8_t* value, uint32_t n, void* argument);
// The value read by parse_decimal_n (runtime/base/text.h).
uint32_t schema_item_decimal(const uint8_t* value, uint32_t n, void* argument);
// The callback's result for the first sub-record of subtype in the record of
// size bytes at record (a column record's data is walked; for an attribute
// record its one sub-record), or 0 when there is none or the record is damaged.
uint32_t schema_find_item(const uint8_t* record, size_t size, uint8_t subtype, void* argument, SchemaItemFn fn);

// Allocator for the heap members a read DictRecord receives.
struct DictAllocator {
  void* (*alloc)(size_t size);
  DictReleaseFn release;
};

// Fills d (cleared by the caller with dict_record_clear) from the record at record, of which avail
// bytes are readable; *size gets 5 + L. language picks the title (1-based; 0
// the first; a missing one the first); kSchemaAllTitles with an allocator
// copies every title into dr_titles. Default texts are kept only with an
// allocator. Statuses: 0; kSchemaStatusError for a damaged record (lengths past
// the record or avail, a default kind outside 1 to 5); kSchemaStatusNoMemory.
// On failure d may hold some members and heap blocks: dict_record_free_texts.
StatusCode schema_parse_record(DictRecord* d, const uint8_t* record, size_t avail, int language,
                               const DictAllocator* allocator, uint32_t* size);

inline constexpr uint32_t kSchemaColumnsMax = 0xFFFF;

// The number of ColumnDesc entries loading the stream may need: per column
// record 1, or for an element count n >= 2 (subtype 16) n, plus 1 when the
// type letter is 'C', 'F', 'H', 'M' or 'V'. kSchemaStatusError when the stream
// is damaged or needs more than kSchemaColumnsMax columns (a column count is
// 16 bits).
StatusCode schema_count_columns(const uint8_t* stream, size_t length, uint32_t* count);

// ---- Small helpers ------------------------------------------------------------------
// dr_name = name; dr_title = the first n characters of text (at most 20),
// NUL-terminated.
void dict_set_attribute_name(DictRecord* d, const char* name, const char* text, int n);
// Sets c's precision and scale from dr_digits and dr_decimals (their low
// bytes), adding the unsigned flag when dr_signed is 0; when dr_digits is 0,
// from the numeric picture in dr_picture read from its third character to the
// member's end (numeric_picture_parse).
void dict_numeric_size(const DictRecord* d, ColumnDesc* c);
// The title choice of schema_parse_record over a title list of length bytes.
// kSchemaStatusError when a counted string runs past the list.
StatusCode dict_title_select(DictRecord* d, const uint8_t* list, size_t length, int language,
                             const DictAllocator* allocator);
// Length of text (at most 20 characters, to its NUL) without trailing blanks.
int text_trimmed_length(const char* text);

}  // namespace vorn
