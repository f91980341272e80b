// The type-7 table file header (page 0 of the file): byte offsets of every
// field, of the index-descriptor slots and of the word-index entries, and the
// positions the sub-version upgrade moves. Every number is unsigned
// big-endian, read and written only with get_be / put_be at these constants;
// nothing here is ever laid over file bytes as a struct.
//
// The header is read and written whole: "full" is bytes 0-6808, "short"
// bytes 0-2712 (everything but the partition bitmap).
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     magic letter 'V'
//   1       1     format character '7'
//   2       1     sub-version: '4' in new files, '5' accepted as current,
//                 '0'..'3' upgraded when read
//   3       1     page size in KB (8 to 64)
//   4       2     record length in bytes (at least 5)
//   6       2     (not used)
//   8       4     number of rows
//   12      2     (not used)
//   14      4     number of rows the file was created for
//   18      2     exclusive owner partition, 0 = none
//   20      1     auto-extension: bits 0-4 percentage / 5, bits 5-7 the mode
//   21      1     packing percentage (0 to 100)
//   22      2     (not used)
//   24      4     serial counter
//   28      2     serial column position (1-based), 0 = none
//   30      2     index-change stamp: process tag
//   32      4     index-change stamp: seconds since 1970 (0xFFFFFFFF while a
//                 rebuild runs)
//   36      2     opener count (processes open for writing)
//   38      4     head of the free-page chain, 0 = empty
//   42      4     first data page of the chain of pages with free slots
//   46      4     first data page of the chain of full pages
//   50      4     high-water page: the next page never yet used
//   54      4     number of data pages
//   58      4     first SCHEMA page, 0 = none yet
//   62      4     default-record page, 0 = none yet
//   66      4     number of pages the file holds
//   70      1     index descriptor slots in use (at most 18)
//   71      1620  18 index descriptors of 90 bytes, slot i at 71 + 90 i
//   1691    1     number of word indexes (at most 4)
//   1692    664   4 word-index entries of 166 bytes, entry i at 1692 + 166 i
//   2356    4     (not used)
//   2360    2     modification-time column position, 0 = none
//   2362    2     list column position, 0 = none
//   2364    1     number of list values (the handle keeps at most 20)
//   2365    20    list values
//   2385    2     exclusion column position, 0 = none
//   2387    1     number of exclusion values (at most 16)
//   2388    16    exclusion values
//   2404    12    BLOB free-list heads, 4 bytes per size class (3 classes)
//   2416    2     millisecond-timestamp column position, 0 = none
//   2418    1     header flag byte
//   2419    277   (not used)
//   2696    1     number of BLOB columns (at most 8)
//   2697    16    BLOB column positions, 2 bytes each, strictly increasing
//   2713    4096  partition bitmap: partition p (1 to 32768) is bit
//                 0x80 >> ((p - 1) mod 8) of byte 2713 + (p - 1) div 8
//
// Index descriptor slot (90 bytes; its tree fields belong to the B+-tree
// code). The header code uses the key length and the two capacities, which
// sizing a file sets, and the key-part fields, which a word-index entry copies
// during the upgrade; a new file's empty trees set the tree fields:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     index number, 0-based
//   1       1     key length (1 to 200), 0 = free slot
//   2       1     tree height (1 while the root is a leaf)
//   3       2     (reserved, 0)
//   5       4     number of keys
//   9       2     index-set node capacity in entries
//   11      2     sequence-set leaf capacity in entries
//   13      4     first leaf page
//   17      4     last leaf page
//   21      4     root page
//   25      1     number of key parts
//   26      64    16 key parts of 4 bytes: position (2, 1-based; 0 ends the
//                 parts), length (1), flags (1)
//
// Word-index entry (166 bytes; the word-index code owns its meaning):
//
//   OFFSET  SIZE  DESCRIPTION
//   1       1     B+-tree slot whose key parts the entry used before
//                 sub-version '4'; 0xFF once upgraded
//   26      1     word width (bits 3-7) and flags (bits 0-2); in use when
//                 above 7
//   28      4     first page of the first word-list chain
//   32      4     first page of the second word-list chain
//   60      1     number of columns
//   61      40    8 column references of 5 bytes: position (2), length (2),
//                 flags (1)
//   101     1     number of key parts
//   102     64    key parts, as descriptor bytes 26-89
//
// Older sub-versions. '2': descriptors of 58 bytes, so everything from the
// word-index count on lies 576 bytes lower (full header 5973 bytes). '3':
// word-index entries of 101 bytes, so everything from 2356 on lies 260 bytes
// lower (full header 6549 bytes). '0' and '1': the '2' layout, with 62 bytes
// at 5973 that the upgrade first copies to 2096.
#pragma once

#include <cstdint>

namespace vorn {

// ---- Identity ------------------------------------------------------------------
inline constexpr uint8_t kV7MagicLetter = 'V';
inline constexpr uint8_t kV7FormatChar = '7';
inline constexpr uint8_t kV7SubVersionFirst = '0';
inline constexpr uint8_t kV7SubVersionNew = '4';   // written into new files
inline constexpr uint8_t kV7SubVersionLast = '5';  // accepted as current

// ---- Sizes -----------------------------------------------------------------------
inline constexpr uint32_t kV7HeaderFullSize = 6809;
inline constexpr uint32_t kV7HeaderShortSize = 2713;
inline constexpr uint32_t kV7PageKbMin = 8;
inline constexpr uint32_t kV7PageKbMax = 64;
inline constexpr uint32_t kV7PageUnit = 1024;      // page size = byte 3 x 1024
inline constexpr uint32_t kV7MinRecordLength = 5;
inline constexpr uint32_t kV7PackingMax = 100;   // byte 21: a percentage
inline constexpr uint32_t kV7RowIdWidth = 6;     // a stored row id: page (4), slot (2)
inline constexpr uint32_t kV7BlockRefWidth = 4;  // a stored page number
inline constexpr uint32_t kV7FirstDataPage = 3;  // pages 1 and 2: schema, default record

// ---- Header fields -------------------------------------------------------------
inline constexpr uint32_t kV7Magic = 0;               // 1: 'V'
inline constexpr uint32_t kV7Format = 1;              // 1: '7'
inline constexpr uint32_t kV7SubVersion = 2;          // 1: '0'..'5'
inline constexpr uint32_t kV7PageKb = 3;              // 1: page size / 1024
inline constexpr uint32_t kV7RecordLength = 4;        // 2: record length
inline constexpr uint32_t kV7Unused6 = 6;             // 2: not used
inline constexpr uint32_t kV7RowCount = 8;            // 4: rows in the file
inline constexpr uint32_t kV7Unused12 = 12;           // 2: not used
inline constexpr uint32_t kV7CreatedRows = 14;        // 4: rows sized for
inline constexpr uint32_t kV7Owner = 18;              // 2: exclusive owner partition
inline constexpr uint32_t kV7AutoExtend = 20;         // 1: percentage/5 | mode<<5
inline constexpr uint32_t kV7Packing = 21;            // 1: packing percentage
inline constexpr uint32_t kV7Unused22 = 22;           // 2: not used
inline constexpr uint32_t kV7SerialCounter = 24;      // 4: serial counter
inline constexpr uint32_t kV7SerialColumn = 28;       // 2: serial column, 1-based
inline constexpr uint32_t kV7StampTag = 30;           // 2: index-change process tag
inline constexpr uint32_t kV7StampSeconds = 32;       // 4: index-change seconds
inline constexpr uint32_t kV7OpenerCount = 36;        // 2: opener count
inline constexpr uint32_t kV7FreePageHead = 38;       // 4: free-page chain
inline constexpr uint32_t kV7RoomChainHead = 42;      // 4: data pages with room
inline constexpr uint32_t kV7FullChainHead = 46;      // 4: full data pages
inline constexpr uint32_t kV7HighWaterPage = 50;      // 4: next page never used
inline constexpr uint32_t kV7DataPages = 54;          // 4: number of data pages
inline constexpr uint32_t kV7SchemaPage = 58;         // 4: first SCHEMA page
inline constexpr uint32_t kV7DefaultPage = 62;        // 4: default-record page
inline constexpr uint32_t kV7FilePages = 66;          // 4: pages the file holds
inline constexpr uint32_t kV7IndexCount = 70;         // 1: descriptor slots in use
inline constexpr uint32_t kV7IndexDescs = 71;         // 18 x 90
inline constexpr uint32_t kV7WordIndexCount = 1691;   // 1: word indexes
inline constexpr uint32_t kV7WordEntries = 1692;      // 4 x 166
inline constexpr uint32_t kV7Unused2356 = 2356;       // 4: not used
inline constexpr uint32_t kV7ModTimeColumn = 2360;    // 2: modification-time column
inline constexpr uint32_t kV7ListColumn = 2362;       // 2: list column
inline constexpr uint32_t kV7ListCount = 2364;        // 1: list values
inline constexpr uint32_t kV7ListValues = 2365;       // 20
inline constexpr uint32_t kV7ExclusionColumn = 2385;  // 2: exclusion column
inline constexpr uint32_t kV7ExclusionCount = 2387;   // 1: exclusion values
inline constexpr uint32_t kV7ExclusionValues = 2388;  // 16
inline constexpr uint32_t kV7BlobFreeHeads = 2404;    // 3 x 4
inline constexpr uint32_t kV7MillisColumn = 2416;     // 2: millisecond stamp column
inline constexpr uint32_t kV7HeaderFlags = 2418;      // 1: header flag byte
inline constexpr uint32_t kV7Unused2419 = 2419;       // 277: not used
inline constexpr uint32_t kV7BlobColumnCount = 2696;  // 1: BLOB columns
inline constexpr uint32_t kV7BlobColumns = 2697;      // 8 x 2
inline constexpr uint32_t kV7PartitionBitmap = 2713;  // 4096

// ---- Field widths and counts ---------------------------------------------------
inline constexpr uint32_t kV7UnusedWidth = 2;  // bytes 6, 12, 22
inline constexpr uint32_t kV7Unused2356Width = 4;
inline constexpr uint32_t kV7Unused2419Width = 277;
inline constexpr uint32_t kV7IndexDescSize = 90;
inline constexpr uint32_t kV7MaxIndexes = 18;
inline constexpr uint32_t kV7WordEntrySize = 166;
inline constexpr uint32_t kV7MaxWordIndexes = 4;
inline constexpr uint32_t kV7ListValuesMax = 20;
inline constexpr uint32_t kV7ExclusionValuesMax = 16;
inline constexpr uint32_t kV7BlobClasses = 3;
inline constexpr uint32_t kV7BlobColumnsMax = 8;
inline constexpr uint32_t kV7BitmapSize = 4096;
inline constexpr uint32_t kV7BitmapPartitions = kV7BitmapSize * 8;  // 32768
// The fields the special columns name (their positions 1-based, behind the
// row's marker byte): the serial number and the modification time of 4
// bytes, the exclusion byte, the millisecond timestamp of 6 bytes; the list
// column's field takes at least a byte.
inline constexpr uint32_t kV7SerialWidth = 4;
inline constexpr uint32_t kV7ModTimeWidth = 4;
inline constexpr uint32_t kV7ListWidthMin = 1;
inline constexpr uint32_t kV7ExclusionWidth = 1;
inline constexpr uint32_t kV7MillisWidth = 6;

inline constexpr int kV7AutoExtendModeShift = 5;  // bits 5-7: the mode
inline constexpr uint8_t kV7AutoExtendPercentMask = 0x1F;
inline constexpr uint8_t kV7AutoExtendOn = 0x40;  // bit 6 (modes 2, 3, 6, 7): the file extends itself
inline constexpr uint32_t kV7AutoExtendPercentMax = 155;  // 31 fifths
inline constexpr int32_t kV7AutoExtendModeMax = 7;
static_assert(kV7AutoExtendPercentMax / 5 == kV7AutoExtendPercentMask);
static_assert(kV7AutoExtendModeMax << kV7AutoExtendModeShift == 0xE0);

// ---- Inside an index descriptor slot --------------------------------------------
inline constexpr uint32_t kV7DescIndexNumber = 0;    // 1: 0-based
inline constexpr uint32_t kV7DescKeyLength = 1;      // 1: 0 marks a free slot
inline constexpr uint32_t kV7DescHeight = 2;         // 1: tree levels
inline constexpr uint32_t kV7DescKeyCount = 5;       // 4: keys in the index
inline constexpr uint32_t kV7DescNodeCapacity = 9;   // 2: (page size - 16) / (key length + 4)
inline constexpr uint32_t kV7DescLeafCapacity = 11;  // 2: (page size - 20) / (key length + 7)
inline constexpr uint32_t kV7DescFirstLeaf = 13;     // 4
inline constexpr uint32_t kV7DescLastLeaf = 17;      // 4
inline constexpr uint32_t kV7DescRoot = 21;          // 4
inline constexpr uint32_t kV7KeyLengthMax = 200;
inline constexpr uint32_t kV7KeyPartSize = 4;        // position (2), length (1), flags (1)
inline constexpr uint32_t kV7KeyPartLength = 2;
inline constexpr uint32_t kV7KeyPartsMax = 16;
inline constexpr uint32_t kV7DescKeyPartCount = 25;  // 1
inline constexpr uint32_t kV7DescKeyParts = 26;      // 16 x 4
inline constexpr uint32_t kV7KeyPartsSize = 64;

// ---- Inside a word-index entry -------------------------------------------------
inline constexpr uint32_t kV7WordSortIndex = 1;     // 1: B+-tree slot, 0xFF upgraded
inline constexpr uint32_t kV7WordWidthFlags = 26;   // 1: in use when above 7
inline constexpr uint32_t kV7WordChainA = 28;       // 4
inline constexpr uint32_t kV7WordChainB = 32;       // 4
inline constexpr uint32_t kV7WordColumnCount = 60;  // 1
inline constexpr uint32_t kV7WordColumns = 61;      // 8 x 5
inline constexpr uint32_t kV7WordColumnSize = 5;
inline constexpr uint32_t kV7WordColumnsMax = 8;
inline constexpr uint32_t kV7WordKeyPartCount = 101;  // 1
inline constexpr uint32_t kV7WordKeyParts = 102;      // 64
inline constexpr uint8_t kV7WordSortUpgraded = 0xFF;
inline constexpr uint8_t kV7WordInUseAbove = 7;

// ---- Older sub-versions (upgrade) ----------------------------------------------
inline constexpr uint8_t kV7SubVersionNarrowDescs = '2';  // 58-byte descriptors
inline constexpr uint8_t kV7SubVersionNarrowWords = '3';  // 101-byte word entries
inline constexpr uint32_t kV7OldDescSize = 58;
inline constexpr uint32_t kV7OldWordEntrySize = 101;
inline constexpr uint32_t kV7OldDescsEnd = kV7IndexDescs + kV7MaxIndexes * kV7OldDescSize;                 // 1115
inline constexpr uint32_t kV7DescWidening = kV7MaxIndexes * (kV7IndexDescSize - kV7OldDescSize);           // 576
inline constexpr uint32_t kV7OldWordsEnd = kV7WordEntries + kV7MaxWordIndexes * kV7OldWordEntrySize;       // 2096
inline constexpr uint32_t kV7WordWidening = kV7MaxWordIndexes * (kV7WordEntrySize - kV7OldWordEntrySize);  // 260
inline constexpr uint32_t kV7Sub3FullSize = kV7HeaderFullSize - kV7WordWidening;                           // 6549
inline constexpr uint32_t kV7Sub2FullSize = kV7Sub3FullSize - kV7DescWidening;                             // 5973
// Sub-versions '0' and '1': 62 bytes past the '2' header move to 2096.
inline constexpr uint32_t kV7Sub01Block = 5973;
inline constexpr uint32_t kV7Sub01BlockSize = 62;
inline constexpr uint32_t kV7Sub01Target = 2096;

// ---- Proofs ------------------------------------------------------------------------
// The fields follow one another without gaps or overlaps.
static_assert(kV7Magic + 1 == kV7Format && kV7Format + 1 == kV7SubVersion);
static_assert(kV7SubVersion + 1 == kV7PageKb && kV7PageKb + 1 == kV7RecordLength);
static_assert(kV7RecordLength + 2 == kV7Unused6 && kV7Unused6 + kV7UnusedWidth == kV7RowCount);
static_assert(kV7RowCount + 4 == kV7Unused12 && kV7Unused12 + kV7UnusedWidth == kV7CreatedRows);
static_assert(kV7CreatedRows + 4 == kV7Owner && kV7Owner + 2 == kV7AutoExtend);
static_assert(kV7AutoExtend + 1 == kV7Packing && kV7Packing + 1 == kV7Unused22);
static_assert(kV7Unused22 + kV7UnusedWidth == kV7SerialCounter);
static_assert(kV7SerialCounter + 4 == kV7SerialColumn && kV7SerialColumn + 2 == kV7StampTag);
static_assert(kV7StampTag + 2 == kV7StampSeconds && kV7StampSeconds + 4 == kV7OpenerCount);
static_assert(kV7OpenerCount + 2 == kV7FreePageHead && kV7FreePageHead + 4 == kV7RoomChainHead);
static_assert(kV7RoomChainHead + 4 == kV7FullChainHead && kV7FullChainHead + 4 == kV7HighWaterPage);
static_assert(kV7HighWaterPage + 4 == kV7DataPages && kV7DataPages + 4 == kV7SchemaPage);
static_assert(kV7SchemaPage + 4 == kV7DefaultPage && kV7DefaultPage + 4 == kV7FilePages);
static_assert(kV7FilePages + 4 == kV7IndexCount && kV7IndexCount + 1 == kV7IndexDescs);
static_assert(kV7IndexDescs + kV7MaxIndexes * kV7IndexDescSize == kV7WordIndexCount);
static_assert(kV7WordIndexCount + 1 == kV7WordEntries);
static_assert(kV7WordEntries + kV7MaxWordIndexes * kV7WordEntrySize == kV7Unused2356);
static_assert(kV7Unused2356 + kV7Unused2356Width == kV7ModTimeColumn);
static_assert(kV7ModTimeColumn + 2 == kV7ListColumn && kV7ListColumn + 2 == kV7ListCount);
static_assert(kV7ListCount + 1 == kV7ListValues && kV7ListValues + kV7ListValuesMax == kV7ExclusionColumn);
static_assert(kV7ExclusionColumn + 2 == kV7ExclusionCount && kV7ExclusionCount + 1 == kV7ExclusionValues);
static_assert(kV7ExclusionValues + kV7ExclusionValuesMax == kV7BlobFreeHeads);
static_assert(kV7BlobFreeHeads + kV7BlobClasses * 4 == kV7MillisColumn);
static_assert(kV7MillisColumn + 2 == kV7HeaderFlags && kV7HeaderFlags + 1 == kV7Unused2419);
static_assert(kV7Unused2419 + kV7Unused2419Width == kV7BlobColumnCount);
static_assert(kV7BlobColumnCount + 1 == kV7BlobColumns);
static_assert(kV7BlobColumns + kV7BlobColumnsMax * 2 == kV7HeaderShortSize);
static_assert(kV7PartitionBitmap == kV7HeaderShortSize);
static_assert(kV7PartitionBitmap + kV7BitmapSize == kV7HeaderFullSize);
static_assert(kV7HeaderFullSize <= kV7PageKbMin * kV7PageUnit);  // page 0 holds it whole

// Descriptor and word-entry interiors.
static_assert(kV7DescIndexNumber + 1 == kV7DescKeyLength && kV7DescKeyLength + 1 == kV7DescHeight);
static_assert(kV7DescHeight + 3 == kV7DescKeyCount && kV7DescKeyCount + 4 == kV7DescNodeCapacity);
static_assert(kV7DescNodeCapacity + 2 == kV7DescLeafCapacity && kV7DescLeafCapacity + 2 == kV7DescFirstLeaf);
static_assert(kV7DescFirstLeaf + 4 == kV7DescLastLeaf && kV7DescLastLeaf + 4 == kV7DescRoot);
static_assert(kV7DescRoot + 4 == kV7DescKeyPartCount && kV7KeyPartsMax * kV7KeyPartSize == kV7KeyPartsSize);
static_assert(kV7DescKeyPartCount + 1 == kV7DescKeyParts);
static_assert(kV7DescKeyParts + kV7KeyPartsSize == kV7IndexDescSize);
static_assert(kV7WordChainA + 4 == kV7WordChainB);
static_assert(kV7WordColumnCount + 1 == kV7WordColumns);
static_assert(kV7WordColumns + kV7WordColumnsMax * kV7WordColumnSize == kV7WordKeyPartCount);
static_assert(kV7WordKeyPartCount + 1 == kV7WordKeyParts);
static_assert(kV7WordKeyParts + kV7KeyPartsSize == kV7WordEntrySize);
static_assert(kV7OldWordEntrySize == kV7WordKeyPartCount);  // the upgrade appends 101-165

// The upgrade's moves: the old areas end where the widened ones shift them.
static_assert(kV7OldDescsEnd == 1115 && kV7OldDescsEnd + kV7DescWidening == kV7WordIndexCount);
static_assert(kV7OldWordsEnd == 2096 && kV7OldWordsEnd + kV7WordWidening == kV7Unused2356);
static_assert(kV7Sub3FullSize == 6549 && kV7Sub2FullSize == 5973);
static_assert(kV7Sub01Block == kV7Sub2FullSize);
static_assert(kV7Sub01Block + kV7Sub01BlockSize <= kV7HeaderFullSize);
static_assert(kV7Sub01Target + kV7Sub01BlockSize <= kV7Sub2FullSize);

}  // namespace vorn
