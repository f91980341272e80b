// The two BLOB page kinds of a type-7 table file, the BLOB reference and the
// size classes. Every number is unsigned big-endian, read and written only
// with get_be / put_be at these constants.
//
// BLOB reference (6 bytes; the record field may be 8 bytes long, of which
// only the first 6 are read and written):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     page of the slot page, or the first page of a chain
//   4       2     slot index in the slot page (0 for a chain)
//   (all six bytes 0: no value)
//
// Size classes, searched in this order; a value goes to the first class
// whose upper length holds it, a longer one to a chain:
//
//   UPPER  CLASS  SLOT SIZE (10 + upper)
//   64     1      74
//   512    0      522
//   2048   2      2058
//
// BLOB slot page (kind 11); slots per page = (page size - 23) / slot size:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     page kind (11)
//   1       1     0xFF while full and off its class list, 0 on the list
//   2       1     class + 1 (1, 2 or 3)
//   3       8     zero
//   11      4     next page of the class list, 0 = last
//   15      4     previous page of the class list, 0 = first
//   19      2     first free slot, 0xFFFF = none
//   21      2     high-water mark: slots 0 .. mark - 1 have been handed out
//   23 + i x slot size    slot i
//
// Slot in use:             Free slot:
//   0   2  value length      0   1  0xFF (a length never begins with 0xFF)
//   2   4  owner page        1   2  next free slot, 0xFFFF = end
//   6   2  owner slot
//   8   2  column record offset
//   10  n  value bytes
//
// Chained BLOB page (kind 8); every page but the last is full:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     page kind (8)
//   1       4     total length of the value
//   5       4     owner page
//   9       2     owner slot
//   11      2     column record offset
//   13      1     check mark: 1 when bytes 17-20 hold the check value, 0 in
//                 a page written without one (bytes 13-20 then all zero)
//   14      3     zero
//   17      4     check value: CRC-32C of bytes 0-12, then of bytes 21 to
//                 33 + n - 1, n the value bytes the page holds (the page's
//                 whole payload, or the last page's rest)
//   21      4     sequence number of the page in its chain, from 1
//   25      4     next page of the chain, 0 = last
//   29      4     previous page of the chain, 0 = first
//   33      ...   value bytes
//
// The check value proves that every byte of the page the value uses is the
// one its writer wrote, so that a page written in part (a power loss that
// kept one of its 4 KB blocks new and the other old) is not taken for the
// value. Bytes 13-20 are zero in the layout other writers of the format
// follow, whose readers do not look at them: their pages carry no check
// value and are taken on their structure alone.
#pragma once

#include <cstdint>

#include "storage/t7/vdb7_page_layout.h"

namespace vorn {

// ---- Reference ------------------------------------------------------------------
inline constexpr uint32_t kBlobIdPage = 0;  // 4
inline constexpr uint32_t kBlobIdSlot = 4;  // 2
inline constexpr uint32_t kBlobIdSize = 6;
inline constexpr uint32_t kBlobIdSymbolSize = 8;  // the record field under VORN_BLOBSYM

// ---- Size classes -------------------------------------------------------------------
inline constexpr uint32_t kBlobClassCount = kV7BlobClasses;
inline constexpr uint32_t kBlobSlotHeaderSize = 10;
inline constexpr uint32_t kBlobSlotMaxLength = 2048;  // longer values are chained
struct BlobSizeClass {
  uint32_t upper;  // the longest value of the class
  uint32_t cls;    // the class number
};
inline constexpr BlobSizeClass kBlobSizeClasses[kBlobClassCount] = {{64, 1}, {512, 0}, {2048, 2}};
// Slot size by class number.
inline constexpr uint32_t kBlobClassUpper[kBlobClassCount] = {512, 64, 2048};
inline constexpr uint32_t blob_slot_size(uint32_t cls) { return kBlobSlotHeaderSize + kBlobClassUpper[cls]; }

// ---- Slot page ------------------------------------------------------------------------
inline constexpr uint32_t kBlobSlotKind = 0;        // 1: 11
inline constexpr uint32_t kBlobSlotFull = 1;        // 1: 0xFF off the class list
inline constexpr uint32_t kBlobSlotClass = 2;       // 1: class + 1
inline constexpr uint32_t kBlobSlotZero = 3;        // 8: zero
inline constexpr uint32_t kBlobSlotNext = 11;       // 4
inline constexpr uint32_t kBlobSlotPrev = 15;       // 4
inline constexpr uint32_t kBlobSlotFreeHead = 19;   // 2
inline constexpr uint32_t kBlobSlotHighWater = 21;  // 2
inline constexpr uint32_t kBlobSlotPageHeaderSize = 23;
inline constexpr uint32_t kBlobSlotZeroWidth = 8;
inline constexpr uint8_t kBlobSlotFullMark = 0xFF;
inline constexpr uint16_t kBlobSlotNone = 0xFFFF;

// Inside a slot.
inline constexpr uint32_t kBlobSlotLength = 0;     // 2
inline constexpr uint32_t kBlobSlotOwnerPage = 2;  // 4
inline constexpr uint32_t kBlobSlotOwnerSlot = 6;  // 2
inline constexpr uint32_t kBlobSlotColumn = 8;     // 2
inline constexpr uint32_t kBlobSlotValue = 10;     // length bytes
inline constexpr uint32_t kBlobSlotFreeMark = 0;   // 1: 0xFF
inline constexpr uint32_t kBlobSlotFreeNext = 1;   // 2
inline constexpr uint8_t kBlobFreeSlotMark = 0xFF;

// ---- Chained page -----------------------------------------------------------------------
inline constexpr uint32_t kBlobChainKind = 0;        // 1: 8
inline constexpr uint32_t kBlobChainTotal = 1;       // 4
inline constexpr uint32_t kBlobChainOwnerPage = 5;   // 4
inline constexpr uint32_t kBlobChainOwnerSlot = 9;   // 2
inline constexpr uint32_t kBlobChainColumn = 11;     // 2
inline constexpr uint32_t kBlobChainCheckMark = 13;  // 1: kBlobChainChecked or 0
inline constexpr uint32_t kBlobChainZero = 14;       // 3: zero
inline constexpr uint32_t kBlobChainCheck = 17;      // 4: CRC-32C
inline constexpr uint32_t kBlobChainSequence = 21;   // 4
inline constexpr uint32_t kBlobChainNext = 25;       // 4
inline constexpr uint32_t kBlobChainPrev = 29;       // 4
inline constexpr uint32_t kBlobChainHeaderSize = 33;
inline constexpr uint32_t kBlobChainZeroWidth = 3;
inline constexpr uint8_t kBlobChainChecked = 1;

// ---- Proofs ----------------------------------------------------------------------------------
static_assert(kBlobIdPage + 4 == kBlobIdSlot && kBlobIdSlot + 2 == kBlobIdSize);
static_assert(blob_slot_size(0) == 522 && blob_slot_size(1) == 74 && blob_slot_size(2) == 2058);
static_assert(kBlobSizeClasses[2].upper == kBlobSlotMaxLength);
static_assert(kBlobSlotKind + 1 == kBlobSlotFull && kBlobSlotFull + 1 == kBlobSlotClass);
static_assert(kBlobSlotClass + 1 == kBlobSlotZero && kBlobSlotZero + kBlobSlotZeroWidth == kBlobSlotNext);
static_assert(kBlobSlotNext + 4 == kBlobSlotPrev && kBlobSlotPrev + 4 == kBlobSlotFreeHead);
static_assert(kBlobSlotFreeHead + 2 == kBlobSlotHighWater && kBlobSlotHighWater + 2 == kBlobSlotPageHeaderSize);
static_assert(kBlobSlotLength + 2 == kBlobSlotOwnerPage && kBlobSlotOwnerPage + 4 == kBlobSlotOwnerSlot);
static_assert(kBlobSlotOwnerSlot + 2 == kBlobSlotColumn && kBlobSlotColumn + 2 == kBlobSlotValue);
static_assert(kBlobSlotValue == kBlobSlotHeaderSize);
static_assert(kBlobChainKind + 1 == kBlobChainTotal && kBlobChainTotal + 4 == kBlobChainOwnerPage);
static_assert(kBlobChainOwnerPage + 4 == kBlobChainOwnerSlot && kBlobChainOwnerSlot + 2 == kBlobChainColumn);
static_assert(kBlobChainColumn + 2 == kBlobChainCheckMark && kBlobChainCheckMark + 1 == kBlobChainZero);
static_assert(kBlobChainZero + kBlobChainZeroWidth == kBlobChainCheck && kBlobChainCheck + 4 == kBlobChainSequence);
static_assert(kBlobChainSequence + 4 == kBlobChainNext && kBlobChainNext + 4 == kBlobChainPrev);
static_assert(kBlobChainPrev + 4 == kBlobChainHeaderSize);
// The free page link the release writes lies inside the slot page's header.
static_assert(kV7FreeNext + 4 <= kBlobSlotPageHeaderSize);
// The smallest page holds a slot of the largest class.
static_assert(kV7PageKbMin * kV7PageUnit - kBlobSlotPageHeaderSize >= blob_slot_size(2));

}  // namespace vorn
