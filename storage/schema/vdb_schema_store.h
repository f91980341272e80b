// Where a table file keeps its stored schema stream, and its reading,
// writing and checking: a chain of SCHEMA pages in a type-7 file, a 31-byte
// SCHEMA marker followed by the stream in the schema area of an old-format
// file (the spare index blocks behind the first index extent).
//
// What stays true:
// - Every page number and length read from the file is checked against the
//   file before it positions or sizes anything: a chain link outside the
//   file, below the first allocatable page, or back to a page already in the
//   chain, and a total length more pages than the file holds would carry,
//   are damage and give a status, never a loop or a huge allocation.
// - Damage found while reading an existing chain is reported before anything
//   is written: the file stays byte-for-byte as it was.
// - A type-7 chain is written following pages first and its first page last,
//   and the header names a first page only once that page is written; the
//   pages of a replaced chain are freed only after the new chain is in
//   place. A failure part-way therefore never leaves a header naming a
//   SCHEMA page that does not hold one, nor a first page linking to pages
//   that do not hold the rest of its stream.
// - An old-format stream is written before its marker, so a marker never
//   announces a stream that is not there.
//
// Type-7 SCHEMA page (numbers big-endian; page size the file's):
//   OFFSET  SIZE            FIELD
//   0       1               page kind, 1
//   1       6               "SCHEMA"
//   7       4               total length of the stream (the same on every page)
//   11      2               the writer's process tag
//   13      4               time of writing, seconds since 1970-01-01 UTC
//   17      1               sequence number in the chain, 1 for the first
//   18      1               page count: total length / (page size - 31) + 1, 8 bits
//   19      8               zero
//   27      4               next page of the chain, 0 on the last
//   31      page size - 31  the next piece of the stream; zero behind its end
//
// Old-format SCHEMA marker (at the start of the schema area; the stream
// follows at once):
//   OFFSET  SIZE  FIELD
//   0       1     1
//   1       6     "SCHEMA"
//   7       4     length of the stream that follows
//   11      2     the writer's process tag
//   13      4     time of writing, seconds since 1970-01-01 UTC
//   17      14    zero
//
// One thread uses a handle at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// ---- Layout -------------------------------------------------------------------------
inline constexpr uint32_t kSchemaPageKind = 0;       // 1
inline constexpr uint32_t kSchemaPageText = 1;       // 6: "SCHEMA"
inline constexpr uint32_t kSchemaPageTotal = 7;      // 4
inline constexpr uint32_t kSchemaPageTag = 11;       // 2
inline constexpr uint32_t kSchemaPageTime = 13;      // 4
inline constexpr uint32_t kSchemaPageSequence = 17;  // 1
inline constexpr uint32_t kSchemaPageCount = 18;     // 1
inline constexpr uint32_t kSchemaPageZero = 19;      // 8
inline constexpr uint32_t kSchemaPageNext = 27;      // 4
inline constexpr uint32_t kSchemaPageHeaderSize = 31;
inline constexpr uint32_t kSchemaPageZeroWidth = 8;
static_assert(kSchemaPageText + 6 == kSchemaPageTotal && kSchemaPageTotal + 4 == kSchemaPageTag);
static_assert(kSchemaPageTag + 2 == kSchemaPageTime && kSchemaPageTime + 4 == kSchemaPageSequence);
static_assert(kSchemaPageSequence + 1 == kSchemaPageCount && kSchemaPageCount + 1 == kSchemaPageZero);
static_assert(kSchemaPageZero + kSchemaPageZeroWidth == kSchemaPageNext);
static_assert(kSchemaPageNext + 4 == kSchemaPageHeaderSize);

inline constexpr uint32_t kSchemaMarkerKind = 0;    // 1: 1
inline constexpr uint32_t kSchemaMarkerText = 1;    // 6: "SCHEMA"
inline constexpr uint32_t kSchemaMarkerLength = 7;  // 4
inline constexpr uint32_t kSchemaMarkerTag = 11;    // 2
inline constexpr uint32_t kSchemaMarkerTime = 13;   // 4
inline constexpr uint32_t kSchemaMarkerZero = 17;   // 14
inline constexpr uint32_t kSchemaMarkerSize = 31;
static_assert(kSchemaMarkerText + 6 == kSchemaMarkerLength && kSchemaMarkerLength + 4 == kSchemaMarkerTag);
static_assert(kSchemaMarkerTag + 2 == kSchemaMarkerTime && kSchemaMarkerTime + 4 == kSchemaMarkerZero);
static_assert(kSchemaMarkerZero + 14 == kSchemaMarkerSize);

inline constexpr char kSchemaText[] = "SCHEMA";  // 6 characters, no terminator stored
inline constexpr uint8_t kSchemaMarkerKindValue = 1;

// ---- Statuses -----------------------------------------------------------------------
inline constexpr StatusCode kSchemaStatusNoSchema7 = 0x00360001;    // type 7: no "SCHEMA" on the first page
inline constexpr StatusCode kSchemaStatusCheckRead = 0x00360002;    // old: the marker cannot be read
inline constexpr StatusCode kSchemaStatusCheckRead7 = 0x00360003;   // type 7: the first page cannot be read
inline constexpr StatusCode kSchemaStatusNoneStored = 0x00360004;   // old: marker length 0
inline constexpr StatusCode kSchemaStatusNoArea = 0x00360005;       // old: no room before the data
inline constexpr StatusCode kSchemaStatusSeek = 0x00360006;         // old: schema area not reachable
inline constexpr StatusCode kSchemaStatusUnreadable = 0x0036000D;   // the stored stream cannot be read
inline constexpr StatusCode kSchemaStatusBlocksInUse = 0x00360012;  // old: more blocks in use than the extent has
inline constexpr StatusCode kSchemaStatusNoRoom = 0x00360013;       // old: spare blocks too few
inline constexpr StatusCode kSchemaStatusPageWrite = 0x0011004D;    // type 7: a SCHEMA page write failed
inline constexpr StatusCode kSchemaStatusMarkerWrite = 0x0011004E;  // old: short marker write
inline constexpr StatusCode kSchemaStatusStreamWrite = 0x0011004F;  // old: short stream write
inline constexpr StatusCode kSchemaStatusHeaderWrite = 0x001100AF;  // type 7: header write of a rewrite

// Engine error numbers of schema_text_read.
inline constexpr int kSchemaErrorNoText = 629;     // the first page lacks "SCHEMA"
inline constexpr int kSchemaErrorNextText = 630;   // a following page lacks "SCHEMA"
inline constexpr int kSchemaErrorFirstRead = 661;  // the first page cannot be read (or is damaged)
inline constexpr int kSchemaErrorNextRead = 662;   // a following page cannot be read (or a bad link)
inline constexpr int kSchemaErrorMemory = 663;     // no memory for the stream

// The low 16 bits of the process id, taken once per process.
uint16_t vdb_process_tag();

// ---- Type 7 -----------------------------------------------------------------------------
// Writes length bytes of stream as a chain of SCHEMA pages starting at the
// header's first SCHEMA page (page 1 when it is 0; the header then names
// page 1 once it is written, and is written with it). Pages after the first
// are allocated (each allocation writes the header). Nothing is written for
// length 0. Statuses: 0; kSchemaStatusPageWrite for a failed page write or
// a first page outside the file; the allocation's, header write's and
// buffer statuses. On failure the pages allocated here are freed again (as
// far as that succeeds) and the header names no new first page.
// REQUIRES: the header in t->header, the header lock or mode 'X'.
StatusCode vdb7_schema_pages_write(VdbTable* t, const uint8_t* stream, uint32_t length);

// Replaces the stored stream: the old chain is read and checked whole
// (damage: kSchemaStatusUnreadable, nothing written), the new chain written
// from the same first page, then the old chain's following pages are freed
// and the header written (kSchemaStatusHeaderWrite). A failure before the
// first page is written leaves the old stream in place; after it, the new
// stream stands whatever a later step returns (a page whose freeing failed
// is lost to the file, never named twice).
StatusCode vdb7_schema_rewrite(VdbTable* t, const uint8_t* stream, uint32_t length);

// Reads the stored stream into a new heap block of extra + length bytes,
// zero-filled, the stream starting extra bytes in; *out / *length receive
// it (the caller frees it with heap_free). Returns 1, or an engine error
// number (kSchemaError*; nothing allocated then).
int schema_text_read(VdbTable* t, uint8_t** out, uint32_t* length, uint32_t extra);

// Slot 20, type 7: 0 when the first SCHEMA page begins with its "SCHEMA"
// text; kSchemaStatusNoSchema7 when it does not or the header names none;
// kSchemaStatusCheckRead7 when it cannot be read.
StatusCode vdb7_schema_check(VdbTable* t);

// ---- Logging pairs ------------------------------------------------------------------------
inline constexpr StatusCode kLogPairStatusFirstNot7 = 0x001200EA;
inline constexpr StatusCode kLogPairStatusSecondNot7 = 0x001200EB;
inline constexpr StatusCode kLogPairStatusFirstRead = 0x0036001A;
inline constexpr StatusCode kLogPairStatusSecondRead = 0x0036001B;
inline constexpr int kLogPairAdd = 13;     // definition kind: add the pair
inline constexpr int kLogPairRemove = 14;  // definition kind: remove it

// The stored-schema part of adding (kind 13) or removing (14) a logging
// pair, on two type-7 handles the caller opened for writing: adding appends
// {'M', second_name} to the first stream and {'L', first_name} to the
// second, and does nothing when either already holds a logging-pair record;
// removing deletes the record from each stream that has one. Each changed
// stream is stored with vdb7_schema_rewrite; when a store fails, every
// stream stored so far (the failed one included) is stored back as it was,
// so the pair is recorded in both files or in neither as far as those
// stores succeed. Statuses: 0; kLogPairStatusFirstNot7 /
// kLogPairStatusSecondNot7; kLogPairStatusFirstRead /
// kLogPairStatusSecondRead; kSchemaStatusNoMemory; the rewrite's.
StatusCode logging_pair_apply(VdbTable* first, const char* first_name, VdbTable* second, const char* second_name,
                              int kind);

// ---- Old formats ------------------------------------------------------------------------
// Takes the schema area from the spare blocks of the first index extent for
// a stream of length bytes (header and, for version 6, the extent tables
// written back), positions the channel at it and fills marker (31 bytes;
// may be null). Statuses: kSchemaStatusBlocksInUse, kSchemaStatusNoRoom
// (also when the area would not hold the marker, the stream and a default
// record before the first data extent; nothing changed), the header write's (the header buffer and extents
// restored), kSchemaStatusSeek.
StatusCode vdb_old_schema_make_room(VdbTable* t, uint8_t* marker, uint32_t length);

// make_room, then the stream and then the marker at the schema area.
// kSchemaStatusStreamWrite / kSchemaStatusMarkerWrite for failed writes; a
// failed stream write leaves no marker.
StatusCode vdb_old_schema_write(VdbTable* t, const uint8_t* stream, uint32_t length);

// Slot 20, old formats: 0 when a stream is stored; kSchemaStatusNoArea,
// kSchemaStatusCheckRead, kSchemaStatusNoneStored.
StatusCode vdb_old_schema_check(VdbTable* t);

// Reads the marker and the stream behind it into a new heap block (as
// schema_text_read, extra bytes in front). 0; kSchemaStatusNoArea,
// kSchemaStatusCheckRead, kSchemaStatusNoneStored, kSchemaStatusUnreadable
// (no "SCHEMA" text, a length reaching the first data extent, a short read),
// kSchemaStatusNoMemory.
StatusCode vdb_old_schema_read(VdbTable* t, uint8_t** out, uint32_t* length, uint32_t extra);

}  // namespace vorn
