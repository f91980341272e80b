// Pages of a type-7 table file: the page kinds, the 22-byte header of a data
// page and the link of a free page. Every number is unsigned big-endian, read
// and written only with get_be / put_be at these constants.
//
// Page p of the file occupies bytes p * page size to (p + 1) * page size - 1.
// Byte 0 of every page but page 0 (the file header, whose byte 0 is 'V') is
// the page kind:
//
//   KIND  PAGE
//   0     free page: bytes 9-12 the next free page, 0 = end of chain
//   1     SCHEMA page
//   2     index-set node of a B+-tree
//   3     sequence-set leaf of a B+-tree
//   4     data page (header below)
//   5     word-index node
//   6     word-index leaf
//   7     word row-id run
//   8     chained BLOB page
//   9     default-record page
//   10    word-list chain page
//   11    BLOB slot page
//
// Data page header (slot i starts at 22 + i * record length; a page holds
// (page size - 22) / record length slots):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     page kind (4)
//   1       1     full flag: 0xFF while on the chain of full pages, else 0
//   2       8     (not used)
//   10      4     next data page of the page's chain, 0 = end
//   14      4     previous data page of the chain, 0 = first
//   18      2     first free slot (0xFFFF = none); a free slot holds 0xFF in
//                 its first byte and the next free slot in its next two
//   20      2     slots handed out so far (slots at and above it never used)
#pragma once

#include <cstdint>

#include "storage/t7/vdb7_layout.h"

namespace vorn {

// ---- Page kinds ------------------------------------------------------------------
inline constexpr uint8_t kV7KindFree = 0;
inline constexpr uint8_t kV7KindSchema = 1;
inline constexpr uint8_t kV7KindIndexNode = 2;
inline constexpr uint8_t kV7KindIndexLeaf = 3;
inline constexpr uint8_t kV7KindData = 4;
inline constexpr uint8_t kV7KindWordNode = 5;
inline constexpr uint8_t kV7KindWordLeaf = 6;
inline constexpr uint8_t kV7KindWordRun = 7;
inline constexpr uint8_t kV7KindBlobChain = 8;
inline constexpr uint8_t kV7KindDefault = 9;
inline constexpr uint8_t kV7KindWordList = 10;
inline constexpr uint8_t kV7KindBlobSlot = 11;
inline constexpr uint8_t kV7KindLast = kV7KindBlobSlot;

// ---- Data page header -------------------------------------------------------------
inline constexpr uint32_t kV7PageKind = 0;       // 1
inline constexpr uint32_t kV7PageFullFlag = 1;   // 1: 0xFF on the full chain
inline constexpr uint32_t kV7PageUnused2 = 2;    // 8: not used
inline constexpr uint32_t kV7PageNext = 10;      // 4: next page of the chain
inline constexpr uint32_t kV7PagePrev = 14;      // 4: previous page of the chain
inline constexpr uint32_t kV7PageFreeSlot = 18;  // 2: first free slot
inline constexpr uint32_t kV7PageSlotsUsed = 20; // 2: slots handed out
inline constexpr uint32_t kV7PageUnused2Width = 8;
inline constexpr uint32_t kV7PageHead20Size = 20;  // the header without the slot count
inline constexpr uint32_t kV7PageHeaderSize = 22;  // slots start here in a data page

inline constexpr uint8_t kV7PageFullMark = 0xFF;
inline constexpr uint16_t kV7SlotNone = 0xFFFF;
inline constexpr uint8_t kV7FreeSlotMark = 0xFF;  // first byte of a free slot
inline constexpr uint32_t kV7FreeSlotNext = 1;    // 2: in a free slot, the next free slot

// The two B+-tree page kinds (2 and 3) are laid out in storage/t7/vdb7_tree_layout.h.

// ---- Free page ------------------------------------------------------------------------
inline constexpr uint32_t kV7FreeNext = 9;       // 4: next free page
inline constexpr uint32_t kV7FreeLinkSize = 13;  // bytes read to follow the chain

// ---- Default-record page ------------------------------------------------------------------
// The page the header names at byte 62 (page 2 in every file the engine
// makes) holds the default record behind a 13-byte block header; only the
// first 13 + record length bytes of the page are read and written.
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     page kind (9, a tab character)
//   1       2     offset of the record in the block (13)
//   3       2     record length
//   5       8     zero
//   13      r     the default record
inline constexpr uint32_t kV7DefaultKind = 0;         // 1: 9
inline constexpr uint32_t kV7DefaultOffset = 1;       // 2: record offset
inline constexpr uint32_t kV7DefaultLength = 3;       // 2: record length
inline constexpr uint32_t kV7DefaultZero = 5;         // 8: zero
inline constexpr uint32_t kV7DefaultHeaderSize = 13;  // the record starts here
inline constexpr uint32_t kV7DefaultRecordPage = 2;   // the page a new file keeps it in

// ---- Proofs ------------------------------------------------------------------------------
static_assert(kV7PageKind + 1 == kV7PageFullFlag && kV7PageFullFlag + 1 == kV7PageUnused2);
static_assert(kV7PageUnused2 + kV7PageUnused2Width == kV7PageNext);
static_assert(kV7PageNext + 4 == kV7PagePrev && kV7PagePrev + 4 == kV7PageFreeSlot);
static_assert(kV7PageFreeSlot + 2 == kV7PageSlotsUsed && kV7PageSlotsUsed == kV7PageHead20Size);
static_assert(kV7PageSlotsUsed + 2 == kV7PageHeaderSize);
static_assert(kV7FreeNext + 4 == kV7FreeLinkSize);
static_assert(kV7DefaultKind + 1 == kV7DefaultOffset && kV7DefaultOffset + 2 == kV7DefaultLength);
static_assert(kV7DefaultLength + 2 == kV7DefaultZero && kV7DefaultZero + 8 == kV7DefaultHeaderSize);

}  // namespace vorn
