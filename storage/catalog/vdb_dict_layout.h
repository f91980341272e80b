// The rows of a dictionary table as the old schema load reads them. A
// dictionary table is an old-format table read in key order; its record
// length chooses the layout. Texts are blank-padded, numbers big-endian.
//
// Field rows (any record length but 64 and 512; read through index 3, the
// first 256 bytes of each):
//   OFFSET  SIZE  FIELD
//   1       8     short name; "$" or "@" first: the row describes no column
//   9       1     type letter
//   10      3     position in the record, from 1
//   13      3     length
//   16      16    numeric picture
//   56      1     check kind
//   57      20    check list
//   97      1     access level character (the last PRIORITY character)
//   106     20    title
//   204     3     element count, decimal characters (the OCCURS field)
//
// Short rows (record length 64 or 512; read through index 1, the first 50
// bytes of each):
//   1       20    title
//   21      1     type letter
//   22      3     position in the record, from 1
//   25      3     length
//   28      1     decimals (type "I")
//   29      1     sign flag (type "I"): non-zero signed
//   31      16    short name
//   47      3     element count, decimal characters
#pragma once

#include <cstdint>

namespace vorn {

// ---- Field rows --------------------------------------------------------------------
inline constexpr uint32_t kDictRowSize = 256;
inline constexpr int32_t kDictRowIndex = 3;
inline constexpr uint32_t kDictRowName = 1;
inline constexpr uint32_t kDictRowNameWidth = 8;
inline constexpr uint32_t kDictRowType = 9;
inline constexpr uint32_t kDictRowPosition = 10;
inline constexpr uint32_t kDictRowLength = 13;
inline constexpr uint32_t kDictRowPicture = 16;
inline constexpr uint32_t kDictRowPictureWidth = 16;
inline constexpr uint32_t kDictRowCheckKind = 56;
inline constexpr uint32_t kDictRowCheckList = 57;
inline constexpr uint32_t kDictRowCheckListWidth = 20;
inline constexpr uint32_t kDictRowLevel = 97;
inline constexpr uint32_t kDictRowTitle = 106;
inline constexpr uint32_t kDictRowTitleWidth = 20;
inline constexpr uint32_t kDictRowOccurs = 204;
inline constexpr uint32_t kDictRowOccursWidth = 3;
static_assert(kDictRowName + kDictRowNameWidth == kDictRowType);
static_assert(kDictRowType + 1 == kDictRowPosition && kDictRowPosition + 3 == kDictRowLength);
static_assert(kDictRowLength + 3 == kDictRowPicture);
static_assert(kDictRowCheckKind + 1 == kDictRowCheckList);
static_assert(kDictRowCheckList + kDictRowCheckListWidth <= kDictRowLevel);
static_assert(kDictRowLevel < kDictRowTitle && kDictRowTitle + kDictRowTitleWidth <= kDictRowOccurs);
static_assert(kDictRowOccurs + kDictRowOccursWidth <= kDictRowSize);

// ---- Short rows --------------------------------------------------------------------
inline constexpr uint32_t kDictShortRead = 50;
inline constexpr int32_t kDictShortIndex = 1;
inline constexpr int16_t kDictShortLength = 64;
inline constexpr int16_t kDictShortLengthWide = 512;
inline constexpr uint32_t kDictShortTitle = 1;
inline constexpr uint32_t kDictShortTitleWidth = 20;
inline constexpr uint32_t kDictShortType = 21;
inline constexpr uint32_t kDictShortPosition = 22;
inline constexpr uint32_t kDictShortLengthField = 25;
inline constexpr uint32_t kDictShortDecimals = 28;
inline constexpr uint32_t kDictShortSign = 29;
inline constexpr uint32_t kDictShortName = 31;
inline constexpr uint32_t kDictShortNameWidth = 16;
inline constexpr uint32_t kDictShortOccurs = 47;
inline constexpr uint32_t kDictShortOccursWidth = 3;
static_assert(kDictShortTitle + kDictShortTitleWidth == kDictShortType);
static_assert(kDictShortType + 1 == kDictShortPosition && kDictShortPosition + 3 == kDictShortLengthField);
static_assert(kDictShortLengthField + 3 == kDictShortDecimals && kDictShortDecimals + 1 == kDictShortSign);
static_assert(kDictShortName + kDictShortNameWidth == kDictShortOccurs);
static_assert(kDictShortOccurs + kDictShortOccursWidth == kDictShortRead);

}  // namespace vorn
