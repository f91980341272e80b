// Emptying a type-7 table (slot 30) and describing it (slot 25, the
// TableInfo record).
//
// Emptying keeps the file's fixed pages and drops everything else: page 1
// (the first SCHEMA page) and page 2 (the default record) stay, the rest of
// the SCHEMA chain is packed into pages 3, 4, ..., every index gets a new
// empty root leaf behind it, and the counters and list heads start again.
// Pages beyond are no longer reachable. What stays true:
// - No page is written before every page that the emptying still has to
//   read has been read: the whole SCHEMA chain is read first, so a chain in
//   any order (1 -> 5 -> 3) keeps every page of its stream.
// - The opener count and the partition bitmap are left as they are: other
//   processes that have the file open stay counted.
// - A file without a stored schema (header bytes 58-61 still 0) has no
//   chain to pack.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// ---- Statuses -------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusEmptyReadOnly = 0x00120043;     // emptying in mode 'R'
inline constexpr StatusCode kV7StatusEmptySchemaPage = 0x00360066;   // first SCHEMA page neither 0 nor 1
inline constexpr StatusCode kV7StatusEmptyDefaultPage = 0x00360067;  // default-record page neither 0 nor 2
inline constexpr StatusCode kV7StatusEmptyFirstKind = 0x00360068;    // page 1 is not a SCHEMA page
inline constexpr StatusCode kV7StatusEmptyChainKind = 0x00360007;    // a chained page is not a SCHEMA page
inline constexpr StatusCode kV7StatusEmptyFirstRead = 0x00340080;    // page 1 not read
inline constexpr StatusCode kV7StatusEmptyChainRead = 0x00340081;    // a chained page not read
inline constexpr StatusCode kV7StatusEmptyMovedWrite = 0x00340082;   // a moved page not written
inline constexpr StatusCode kV7StatusEmptyLinkWrite = 0x00340083;    // page 1 with its new link not written
inline constexpr StatusCode kV7StatusDescribeIndex = 0x00030005;     // describe: index beyond the table's
inline constexpr StatusCode kV7StatusEmptyMemory = 0x400F00BA;       // no memory for the chain's pages

// The emptied layout in the handle's header buffer (which must be current,
// under the header lock or in mode 'X'): row count, free-page head, both
// data-page list heads, data-page count and BLOB list heads 0, high-water
// page 3, default-record page 2, serial counter 1; the SCHEMA chain packed
// behind page 2; one new empty root leaf per index (kind 3, its number in
// byte 1; descriptor height 1, no keys, first, last leaf and root the new
// page). The caller writes the header. Statuses: kV7StatusEmptySchemaPage,
// kV7StatusEmptyDefaultPage, kVdbStatusNotSupported (word indexes, which
// this layer does not keep), the chain's statuses above, the allocation's
// and page writes'. Nothing is written before the checks and the chain's
// reads have passed.
StatusCode vdb7_empty_layout(VdbTable* t);

// Slot 30: mode 'R' gives kV7StatusEmptyReadOnly. With table_lock the whole
// table is locked for the operation; the header is loaded under its lock;
// the hooks run as asked (before: vdb_notify_start; after: the completion
// hook with the status, whatever it is); the table's row locks are
// released; vdb7_empty_layout; the full header written; the update ended.
StatusCode vdb7_empty_table(VdbTable* t, int32_t after_hook, int32_t before_hook, int32_t table_lock);

// TableInfo, the table description of slot 25 (type 7; numbers big-endian;
// the caller's record holds at least 575 bytes, bytes not named are left as
// the caller had them):
//
//   OFFSET  SIZE  FIELD
//   0       4     header bytes 0-3: magic, format, sub-version, page size in KB
//   6       1     number of indexes
//   7       1     number of word indexes
//   9       4     serial counter
//   14      2     serial column position
//   18      2     exclusive owner partition
//   72      4     row count, as the option's low 3 bits ask
//   99      4     high-water page
//   103     4     pages the file holds
//   406     4     0
//   570     5     "00000"
inline constexpr uint32_t kTableInfoIdentity = 0;       // 4
inline constexpr uint32_t kTableInfoIndexes = 6;        // 1
inline constexpr uint32_t kTableInfoWordIndexes = 7;    // 1
inline constexpr uint32_t kTableInfoSerial = 9;         // 4
inline constexpr uint32_t kTableInfoSerialColumn = 14;  // 2
inline constexpr uint32_t kTableInfoOwner = 18;         // 2
inline constexpr uint32_t kTableInfoRows = 72;          // 4
inline constexpr uint32_t kTableInfoHighWater = 99;     // 4
inline constexpr uint32_t kTableInfoPages = 103;        // 4
inline constexpr uint32_t kTableInfoZero = 406;         // 4
inline constexpr uint32_t kTableInfoZeros = 570;        // 5: "00000"
inline constexpr uint32_t kTableInfoSize = 575;
static_assert(kTableInfoZeros + 5 == kTableInfoSize);
inline constexpr StatusCode kV7StatusDescribeRecord = 0x00120012;  // no record, or one below 575 bytes

// Slot 25: index 0 on an open handle fills the TableInfo record `out` of
// `length` bytes (kV7StatusDescribeRecord when it is missing or shorter than
// 575 bytes) from the handle's header buffer; an index above 0 is only
// checked (kV7StatusDescribeIndex beyond the table's indexes); a negative
// index or a handle not open returns 0 with nothing written. The option's
// low 3 bits choose the row field: 0, 1, 4 the row count; 3 1 when there
// are rows, else 0; 2, 5, 6, 7 0.
StatusCode vdb7_describe(VdbTable* t, int32_t index, uint8_t* out, int32_t length, int32_t options);

}  // namespace vorn
