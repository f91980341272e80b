// Default records: the full record in which each column of a table holds its
// default value, built from the table definition when the table is created,
// kept in the table file and handed out and replaced through slot 28.
//
// Where the record is kept: a type-7 file in the default-record page the
// header names at byte 62 (storage/t7/vdb7_page_layout.h); an old-format file
// right behind the schema stream in the schema area
// (storage/old/vdb_old_layout.h).
//
// What stays true:
// - The handle's default_record is a heap buffer of the record length in the
//   file header (bytes 4-5 in both formats), zero-filled when allocated. A
//   failure leaves it as far as it was filled; the file changes only when
//   the final write runs.
// - A column default is encoded whole or not at all: a default that has no
//   stored form for its column gives kDefaultStatusBadValue and leaves the
//   column's bytes as they were.
// - Every position and length read from the file is checked against the
//   bytes it names before it is used.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/schema/vdb_dict.h"

namespace vorn {

struct VdbTable;

// ---- Statuses -----------------------------------------------------------------------
inline constexpr StatusCode kDefaultStatusNoMemory = 0x400F004D;  // no memory for the default record
inline constexpr StatusCode kDefaultStatusBadValue = 0x0012009E;  // a default with no stored form
inline constexpr StatusCode kDefaultStatusNoRecord = 0x00360018;  // no record length, nothing to store
// Type 7.
inline constexpr StatusCode kDefault7StatusShort = 0x401C000D;  // a record buffer shorter than r
inline constexpr StatusCode kDefault7StatusRead = 0x000B0016;   // the block cannot be read
inline constexpr StatusCode kDefault7StatusKind = 0x000B0017;   // not a default-record block
inline constexpr StatusCode kDefault7StatusWrite = 0x00340064;  // the block cannot be written
inline constexpr StatusCode kDefault7StatusIndex = 0x00030006;  // not the current index
// Old formats.
inline constexpr StatusCode kDefaultOldStatusShort = 0x401C000C;   // a record buffer shorter than r
inline constexpr StatusCode kDefaultOldStatusNoArea = 0x00120060;  // no schema area to read from
inline constexpr StatusCode kDefaultOldStatusNoRoom = 0x00120062;  // no schema area, and none can be made
inline constexpr StatusCode kDefaultOldStatusReadMarker = 0x00110013;
inline constexpr StatusCode kDefaultOldStatusReadSkip = 0x00110004;
inline constexpr StatusCode kDefaultOldStatusReadShort = 0x00110011;
inline constexpr StatusCode kDefaultOldStatusWriteMarker = 0x0011001D;
inline constexpr StatusCode kDefaultOldStatusWriteSkip = 0x0011001B;
inline constexpr StatusCode kDefaultOldStatusWriteShort = 0x00110052;

// ---- The record on the handle ----------------------------------------------------------
// The record length from the file header (bytes 4-5); 0 when the handle holds
// no header.
uint32_t record_length_of(const VdbTable* t);
// Allocates the zero-filled default_record of record_length_of bytes when
// the handle has none. 0; kDefaultStatusNoRecord without a record length;
// kDefaultStatusNoMemory.
StatusCode default_record_alloc(VdbTable* t);

// ---- Column defaults ------------------------------------------------------------------------
// 0 to 15 for "0"-"9", "A"-"F", "a"-"f"; -1 for any other character.
int hex_digit_value(char c);

// Writes the default value of one column entry into record, whose length is
// length bytes (-1: the caller vouches for the room): the field at
// dr_position - 1 of dr_length bytes per element, dr_occurs elements.
// Character columns ("C", "V") are blank without a default, BIT ("F") "N"
// and BOOL ("G") "0". A default text (kinds 3 to 5; kind 5 as hexadecimal
// digit pairs) is stored in the column's form: "B"/"S" a big-endian binary
// number, "C"/"H"/"V" the bytes (at most the field), "F"/"G" "0" or "1",
// "J"/"T" a big-endian day number or second count, "M" a 48-bit
// millisecond number, "P"/"K" packed decimal (field_encode_real). Each
// following element gets a copy of the first. A column some element of
// which would end beyond length is not written (result 0). Statuses: 0;
// kDefaultStatusBadValue for a default its column cannot store (a text
// that is not a number, date, time or timestamp of the column's kind, a
// number out of the field's range, a bad hexadecimal pair, a type letter
// without a stored default form); the column is then untouched.
StatusCode column_default_encode(const DictRecord* d, uint8_t* record, int32_t length);

// ---- Type 7 -----------------------------------------------------------------------------------
// Slot 28: with out (out_length >= r), the table's default record is copied
// out (read from the file when the handle holds none yet); with in
// (in_length >= r), it is replaced, in the handle and in the file. Both may
// be given: the old record goes out, then the new one is stored.
// kDefault7StatusShort, kDefaultStatusNoMemory, kDefault7StatusRead,
// kDefault7StatusKind (byte 0 not 9, or a record offset reaching past the
// block), kDefault7StatusWrite.
StatusCode vdb7_default_record(VdbTable* t, const uint8_t* in, int32_t in_length, uint8_t* out, int32_t out_length);
// The 13-byte block header for the handle's record length into buffer.
void vdb7_default_block_header(const VdbTable* t, uint8_t* buffer);
// The first length bytes of the default-record page, read or written.
// Returns the page I/O's statuses (a page number of 0 is refused).
StatusCode vdb7_default_block_read(VdbTable* t, uint8_t* buffer, uint32_t length);
StatusCode vdb7_default_block_put(VdbTable* t, const uint8_t* buffer, uint32_t length);
// Writes the block header and the handle's default_record. A header naming
// no default-record page yet gets page 2 in the handle's header buffer (the
// caller writes the header). kDefaultStatusNoRecord without a record;
// kDefault7StatusWrite.
StatusCode vdb7_default_block_write(VdbTable* t);
// 0 when |index| is 1 to the header's index count and equals the handle's
// current index + 1; else kDefault7StatusIndex.
StatusCode vdb7_index_number_check(const VdbTable* t, int32_t index);

// ---- Old formats ------------------------------------------------------------------------------
// Slot 28, as the type-7 slot, with kDefaultOldStatusShort. A file without a
// schema area: an out buffer gives kDefaultOldStatusNoArea; nothing to store
// gives 0; a file of a version other than 6 kDefaultOldStatusNoRoom;
// otherwise the room is made (the room maker below) and the record written
// behind an empty marker.
StatusCode vdb_old_default_record(VdbTable* t, const uint8_t* in, int32_t in_length, uint8_t* out, int32_t out_length);
// Reads / writes the handle's default_record behind the schema stream:
// kDefaultOldStatusReadMarker / kDefaultOldStatusWriteMarker when the marker
// cannot be had (or there is no schema area), kDefaultOldStatusReadSkip /
// kDefaultOldStatusWriteSkip when the stream length carries the record past
// the schema area, kDefaultOldStatusReadShort / kDefaultOldStatusWriteShort.
StatusCode vdb_old_default_read(VdbTable* t);
StatusCode vdb_old_default_write(VdbTable* t);

// How an old-format version-6 file without a schema area gets one: the room
// maker (handle, marker or null, stream length), which takes blocks from the
// first index extent for it; vdb_old_schema_make_room unless a test puts
// another in its place. Null restores vdb_old_schema_make_room.
using VdbOldSchemaRoomFn = StatusCode (*)(VdbTable* t, uint8_t* marker, uint32_t length);
void vdb_old_set_schema_room_maker(VdbOldSchemaRoomFn fn);

// ---- Both formats -----------------------------------------------------------------------------
// Writes the handle's default_record into the file: type 7 through
// vdb7_default_block_write, old formats through vdb_old_default_write.
StatusCode default_record_store(VdbTable* t);

}  // namespace vorn
