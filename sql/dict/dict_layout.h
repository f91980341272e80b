// The field record of a data dictionary (.dd) file: one 256-byte record per
// column or "$" attribute, in an old-format table whose records are read in
// the order of index 3. Texts are blank-padded, numbers big-endian. The
// fields the storage engine's schema load reads take their offsets from its
// layout (storage/catalog/vdb_dict_layout.h).
//
//   OFFSET  SIZE  FIELD
//   0       1     flag byte (carried, no meaning)
//   1       8     column name; "$..." names a "$" record ($KEYn, $NAME ...)
//   9       1     type letter; in a $SERIAL record the serial kind
//   10      3     position: the column's first byte in the record, from 1
//   13      3     length in bytes
//   16      16    picture
//   32      20    display format
//   52      2     PREVAL
//   54      2     POSTVAL
//   56      1     validation kind (C R T U V, either case, or blank)
//   57      20    validation text
//   77      8     range low limit, packed decimal
//   85      8     range high limit, packed decimal
//   93      2     SEQUENCE
//   95      3     PRIORITY characters
//   98      8     alias; in a $SERIAL record the serial column
//   106     20    description (NAME text)
//   126     1     key record: key kind ('P'/'U' unique)
//   127     32    key record: key columns 1-4 (8 each); $NAME, $NOEDIT,
//                 $IPREFIX: the attribute's text
//   159     32    SPECIAL text
//   191     1     TOTALLED flag
//   192     12    carried, no meaning
//   204     3     OCCURS, decimal digits
//   207     8     name of the overlapped column
//   215     2     OFFSET inside the overlapped column
//   217     1     numeric kind of a 'P' column
//   218     32    key record: key columns 5-8
//   250     6     unused
//
// Packed decimal limit (8 bytes): byte 0 bit 7 negative exponent, bit 4
// negative value, bits 0-3 the exponent's units digit; byte 1 bits 4-7 the
// exponent's tens digit, bits 0-3 mantissa digit 1; bytes 2-7 mantissa
// digits 2-13, two per byte, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/catalog/vdb_dict_layout.h"  // the offsets the storage engine's schema load reads

namespace vorn {

inline constexpr size_t kDdFlag = 0;
inline constexpr size_t kDdName = kDictRowName;
inline constexpr size_t kDdNameWidth = kDictRowNameWidth;
inline constexpr size_t kDdType = kDictRowType;
inline constexpr size_t kDdPosition = kDictRowPosition;
inline constexpr size_t kDdLength = kDictRowLength;
inline constexpr size_t kDdPicture = kDictRowPicture;
inline constexpr size_t kDdPictureWidth = kDictRowPictureWidth;
inline constexpr size_t kDdDisplay = 32;
inline constexpr size_t kDdDisplayWidth = 20;
inline constexpr size_t kDdPreval = 52;
inline constexpr size_t kDdPostval = 54;
inline constexpr size_t kDdValidateKind = kDictRowCheckKind;
inline constexpr size_t kDdValidateText = kDictRowCheckList;
inline constexpr size_t kDdValidateWidth = kDictRowCheckListWidth;
inline constexpr size_t kDdRangeLow = 77;
inline constexpr size_t kDdRangeHigh = 85;
inline constexpr size_t kDdLimitSize = 8;
inline constexpr size_t kDdSequence = 93;
inline constexpr size_t kDdPriority = 95;
inline constexpr size_t kDdAlias = 98;
inline constexpr size_t kDdDescription = kDictRowTitle;
inline constexpr size_t kDdDescriptionWidth = kDictRowTitleWidth;
inline constexpr size_t kDdKeyKind = 126;
inline constexpr size_t kDdKeyColumns1 = 127;
inline constexpr size_t kDdAttributeText = 127;
inline constexpr size_t kDdAttributeWidth = 32;
inline constexpr size_t kDdSpecial = 159;
inline constexpr size_t kDdSpecialWidth = 32;
inline constexpr size_t kDdTotalled = 191;
inline constexpr size_t kDdCarried = 192;
inline constexpr size_t kDdOccurs = kDictRowOccurs;
inline constexpr size_t kDdOverlaps = 207;
inline constexpr size_t kDdOverlapOffset = 215;
inline constexpr size_t kDdNumericKind = 217;
inline constexpr size_t kDdKeyColumns2 = 218;
inline constexpr size_t kDdKeyColumnsPerArea = 4;
inline constexpr size_t kDdRecordSize = kDictRowSize;

static_assert(kDdName + kDdNameWidth == kDdType);
static_assert(kDdPriority + 2 == kDictRowLevel);  // the access level is the last PRIORITY character
static_assert(kDdPicture + kDdPictureWidth == kDdDisplay);
static_assert(kDdValidateText + kDdValidateWidth == kDdRangeLow);
static_assert(kDdRangeHigh + kDdLimitSize == kDdSequence);
static_assert(kDdAlias + kDdNameWidth == kDdDescription);
static_assert(kDdDescription + kDdDescriptionWidth == kDdKeyKind);
static_assert(kDdKeyColumns1 + kDdKeyColumnsPerArea * kDdNameWidth == kDdSpecial);
static_assert(kDdSpecial + kDdSpecialWidth == kDdTotalled);
static_assert(kDdOverlaps + kDdNameWidth == kDdOverlapOffset);
static_assert(kDdKeyColumns2 + kDdKeyColumnsPerArea * kDdNameWidth + 6 == kDdRecordSize);

// The dictionary file's ordering index (1-based).
inline constexpr int32_t kDdOrderIndex = kDictRowIndex;

}  // namespace vorn
