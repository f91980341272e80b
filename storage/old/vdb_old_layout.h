// The old table-file formats, versions '2' to '6': byte offsets of the header
// block, the index descriptors inside it, the version-6 extent tables and the
// partition bitmap. Every number is unsigned big-endian, read and written only
// with get_be / put_be (get_be64 / put_be64 for 8-byte fields) at these
// constants; the one exception is the compact version-6 extent record, whose
// marker tells its byte order. Nothing here is ever laid over file bytes as a
// struct.
//
// Widths that depend on the version:
//   R  record number ("row id") width    3 bytes (versions 2-5), 4 (version 6)
//   B  block reference width             2 bytes (versions 2-5), 3 (version 6)
//   S  index descriptor size             32 bytes (versions 2-5), 52 (version 6)
//
// File map, versions 2 to 5 (block size = header byte 7 x 256):
//   0                     header block, 512 bytes (bitmap at its end)
//   n x block size        index block n (n from 1)
//   data start            record n at data start + (n - 1) x record length;
//                         data start = bytes 39-40 x 256 when bytes 19-20
//                         hold 2, else bytes 39-40 x block size
//
// File map, version 6:
//   0                     header block, 1024 bytes
//   1024                  index extent table, then data extent table
//   1888                  partition bitmap, 160 bytes
//   2048                  first index extent (in a file never extended)
//   extents               block n / record n of the extent {first, count,
//                         base} holding it: base + (n - first) x size
//
// Header block:
//
//   OFFSET 2-5  OFFSET 6  SIZE  DESCRIPTION
//   0           0         1     magic letter 'V'
//   1           1         1     version character '2' .. '6'
//   2           2         1     exclusive owner partition, low byte
//   3           3         1     number of indexes
//   4           4         2     record length in bytes (at least 5)
//   6           6         1     auto-extension: bits 0-4 percentage / 5,
//                               bits 5-7 the mode
//   7           7         1     block size / 256 (0 reads as 2 in 2-5)
//   8           8         1     fill percentage used when sized
//   9           9         4     serial counter
//   13          13        1     exclusive owner partition, high byte
//   14          14        2     serial column position (1-based), 0 = none
//   16          16        1     number of index extents (read as 1 in 2-5)
//   17          17        1     number of data extents (read as 1 in 2-5)
//   18          18        1 / 4 (not used: 18 / 18-21)
//   19          -         2     index unit: 2 = data start in 256-byte units
//   21          22        B     number of index blocks
//   23          25        B     index blocks in use
//   25          28        B     head of the free index-block chain
//   27          31        B     next index block position
//   29          34        -     (not used: 29-38 / 34-39)
//   39          -         2     start of the data area, in units
//   41          40        R     number of record slots (record capacity)
//   44          44        R     number of live records
//   47          48        R     head of the free-record chain, 0 = none
//   50          -         3     set to 1 when the extents are reset
//   53          52        R     next record number never used
//   56          56        2     index-change stamp: process tag
//   58          58        4     index-change stamp: seconds since 1970
//   62          62        2     opener count (processes open for writing)
//   64          64        9xS / 18xS  index descriptors
//   352         -         160   partition bitmap (versions 2-5)
//   -           1000      24    (not used)
//
// Index descriptor (S bytes at 64 + i x S, i from 0):
//
//   OFFSET 2-5  OFFSET 6  SIZE  DESCRIPTION
//   0           0         2     not used by the index code (kept)
//   2           2         1     key length K (sum of the parts), 0 = empty slot
//   3           3         1     kind: 'N' unique, other values allow equals
//   4           4         1     height of the tree
//   5           5         1     node capacity (keys of an index node)
//   6           6         1     leaf capacity (entries of a leaf)
//   7           7         4x4 / 8x4  key parts: position (2, 1-based; 0 ends
//                               the list), length (1), flags (1)
//   23          39        R     number of keys
//   26          43        B     root block
//   28          46        B     first leaf block
//   30          49        B     last leaf block
//
// Version-6 extent table entry (the index table at 1024, holding header byte
// 16 entries, the data table right after it, holding byte 17 entries):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     first - 1 (so the first entry of a table starts with 0)
//   4       4     count of blocks or record slots
//   8       8     base: byte offset of the extent in the file
//
// Compact extent record (a table whose first 4 bytes hold 1 in either byte
// order; it describes one extent starting at number 1, all three numbers in
// the order the marker shows; the next table follows 12 bytes further when
// its first 4 bytes are a marker too, else 16 bytes further):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     marker: 00 00 00 01 (big-endian) or 01 00 00 00 (little)
//   4       4     count
//   8       4     base
//
// Partition bitmap: 160 bytes, partition p (1 to 1280) is bit
// 0x80 >> ((p - 1) mod 8) of byte (p - 1) div 8.
#pragma once

#include <array>
#include <cstdint>

namespace vorn {

// ---- Version characters ----------------------------------------------------
inline constexpr uint8_t kOldMagicLetter = 'V';
inline constexpr uint8_t kOldVersionFirst = '2';
inline constexpr uint8_t kOldVersionLarge = '6';  // the extent-table layout

// ---- Widths and sizes ------------------------------------------------------
inline constexpr uint32_t kOld25HeaderLength = 512;
inline constexpr uint32_t kOld6HeaderLength = 1024;
inline constexpr uint32_t kOldHeaderReadExtra = 16;  // read beyond the header
inline constexpr int kOld25RowIdWidth = 3;           // R
inline constexpr int kOld6RowIdWidth = 4;
inline constexpr int kOld25BlockRefWidth = 2;  // B
inline constexpr int kOld6BlockRefWidth = 3;
inline constexpr uint32_t kOld25DescSize = 32;  // S
inline constexpr uint32_t kOld6DescSize = 52;
inline constexpr uint32_t kOld25MaxIndexes = 9;
inline constexpr uint32_t kOld6MaxIndexes = 18;
inline constexpr uint32_t kOld25MaxKeyParts = 4;
inline constexpr uint32_t kOld6MaxKeyParts = 8;
inline constexpr uint32_t kOldKeyPartSize = 4;
inline constexpr uint32_t kOldMinRecordLength = 5;
inline constexpr uint32_t kOldBlockUnit = 256;        // block size = byte 7 x 256
inline constexpr uint8_t kOld25DefaultBlockByte = 2;  // a 0 in versions 2-5
inline constexpr uint32_t kOldIndexUnitBytes = 2;     // bytes 19-20 value

// ---- Header fields common to every version ---------------------------------
inline constexpr uint32_t kOldMagic = 0;          // 1: 'V'
inline constexpr uint32_t kOldVersion = 1;        // 1: '2' .. '6'
inline constexpr uint32_t kOldOwnerLow = 2;       // 1: owner partition, low
inline constexpr uint32_t kOldIndexCount = 3;     // 1: number of indexes
inline constexpr uint32_t kOldRecordLength = 4;   // 2: record length
inline constexpr uint32_t kOldAutoExtend = 6;     // 1: percentage/5 | mode<<5
inline constexpr uint32_t kOldBlockSizeByte = 7;  // 1: block size / 256
inline constexpr uint32_t kOldFillPercent = 8;    // 1: fill percentage
inline constexpr uint32_t kOldSerialCounter = 9;  // 4: serial counter
inline constexpr uint32_t kOldOwnerHigh = 13;     // 1: owner partition, high
inline constexpr uint32_t kOldSerialColumn = 14;  // 2: serial column, 1-based
inline constexpr uint32_t kOldIndexExtents = 16;  // 1: index extents (v6)
inline constexpr uint32_t kOldDataExtents = 17;   // 1: data extents (v6)
inline constexpr uint32_t kOldStampTag = 56;      // 2: index-change process tag
inline constexpr uint32_t kOldStampSeconds = 58;  // 4: index-change seconds
inline constexpr uint32_t kOldOpenerCount = 62;   // 2: opener count
inline constexpr uint32_t kOldDescriptors = 64;   // S each

inline constexpr int kOldAutoExtendModeShift = 5;  // bits 5-7: the mode
inline constexpr uint8_t kOldAutoExtendPercentMask = 0x1F;

// ---- Header fields, versions 2 to 5 ----------------------------------------
inline constexpr uint32_t kOld25IndexUnit = 19;       // 2: 2 = 256-byte units
inline constexpr uint32_t kOld25IndexBlocks = 21;     // B: index blocks
inline constexpr uint32_t kOld25BlocksInUse = 23;     // B: blocks in use
inline constexpr uint32_t kOld25FreeBlockHead = 25;   // B: free-block chain head
inline constexpr uint32_t kOld25NextBlock = 27;       // B: next block position
inline constexpr uint32_t kOld25DataStart = 39;       // 2: data start, in units
inline constexpr uint32_t kOld25RecordSlots = 41;     // R: record capacity
inline constexpr uint32_t kOld25LiveRecords = 44;     // R: live records
inline constexpr uint32_t kOld25FreeRecordHead = 47;  // R: free-record chain head
inline constexpr uint32_t kOld25ResetMark = 50;       // 3: 1 after an extent reset
inline constexpr uint32_t kOld25NextRecord = 53;      // R: next record number
inline constexpr uint32_t kOld25Bitmap = 352;         // 160: partition bitmap

// ---- Header fields, version 6 ----------------------------------------------
inline constexpr uint32_t kOld6IndexBlocks = 22;     // B: index blocks
inline constexpr uint32_t kOld6BlocksInUse = 25;     // B: blocks in use
inline constexpr uint32_t kOld6FreeBlockHead = 28;   // B: free-block chain head
inline constexpr uint32_t kOld6NextBlock = 31;       // B: next block position
inline constexpr uint32_t kOld6RecordSlots = 40;     // R: record capacity
inline constexpr uint32_t kOld6LiveRecords = 44;     // R: live records
inline constexpr uint32_t kOld6FreeRecordHead = 48;  // R: free-record chain head
inline constexpr uint32_t kOld6NextRecord = 52;      // R: next record number
inline constexpr uint32_t kOld6Bitmap = 1888;        // 160: partition bitmap (file)

// ---- Index descriptor fields (offsets inside one descriptor) ---------------
inline constexpr uint32_t kOldDescUnused = 0;        // 2: kept, no meaning here
inline constexpr uint32_t kOldDescKeyLength = 2;     // 1: K, 0 = empty slot
inline constexpr uint32_t kOldDescKind = 3;          // 1: 'N' = unique
inline constexpr uint8_t kOldUniqueKind = 'N';       // the kind byte of a unique index
inline constexpr uint32_t kOldDescHeight = 4;        // 1: tree height
inline constexpr uint32_t kOldDescNodeCapacity = 5;  // 1: keys per node
inline constexpr uint32_t kOldDescLeafCapacity = 6;  // 1: entries per leaf
inline constexpr uint32_t kOldDescKeyParts = 7;      // 4 per part
inline constexpr uint32_t kOldPartPosition = 0;      // 2: 1-based, 0 ends
inline constexpr uint32_t kOldPartLength = 2;        // 1
inline constexpr uint32_t kOldPartFlags = 3;         // 1
inline constexpr uint32_t kOld25DescKeyCount = 23;   // R: number of keys
inline constexpr uint32_t kOld25DescRoot = 26;       // B: root block
inline constexpr uint32_t kOld25DescFirstLeaf = 28;  // B: first leaf
inline constexpr uint32_t kOld25DescLastLeaf = 30;   // B: last leaf
inline constexpr uint32_t kOld6DescKeyCount = 39;    // R
inline constexpr uint32_t kOld6DescRoot = 43;        // B
inline constexpr uint32_t kOld6DescFirstLeaf = 46;   // B
inline constexpr uint32_t kOld6DescLastLeaf = 49;    // B

// ---- Version-6 extent tables -----------------------------------------------
inline constexpr uint32_t kOld6ExtentTables = 1024;  // index table, then data
inline constexpr uint32_t kOldExtentEntrySize = 16;
inline constexpr uint32_t kOldExtentFirstLess1 = 0;  // 4: first - 1
inline constexpr uint32_t kOldExtentCount = 4;       // 4: count
inline constexpr uint32_t kOldExtentBase = 8;        // 8: base byte offset
inline constexpr uint32_t kOldCompactSize = 12;      // marker, count, base
inline constexpr uint32_t kOldCompactCount = 4;      // 4: count (marker order)
inline constexpr uint32_t kOldCompactBase = 8;       // 4: base (marker order)
// At most this many extents of each kind (index and data): growth refuses the
// 21st index extent and the 21st data extent separately.
inline constexpr uint32_t kOldMaxExtentsPerKind = 20;
inline constexpr uint32_t kOld6ControlSize = 2048;  // header + tables + bitmap

// ---- Partition bitmap ------------------------------------------------------
inline constexpr uint32_t kOldBitmapSize = 160;
inline constexpr uint32_t kOldBitmapPartitions = kOldBitmapSize * 8;  // 1280

// ---- Layout descriptors ----------------------------------------------------
// The engine finds every version-dependent position through one of two
// constant tables of 22 signed 32-bit numbers, chosen by the version.
using VdbOldLayout = std::array<int32_t, 22>;

// Entries 0 to 5 are positions inside index blocks; they match the block
// layouts of the index code (leaf: next 1, previous 3/4, continuation flag
// 5/7, entries 6/8; node: child 0 at 1, entries 3/4), which owns their use.
inline constexpr int kOldLayLeafNext = 0;         // leaf: next leaf
inline constexpr int kOldLayLeafPrev = 1;         // leaf: previous leaf
inline constexpr int kOldLayLeafContinue = 2;     // leaf: continuation flag
inline constexpr int kOldLayLeafEntries = 3;      // leaf: first entry (header size)
inline constexpr int kOldLayNodeChild0 = 4;       // node: child 0
inline constexpr int kOldLayNodeEntries = 5;      // node: first entry (header size)
inline constexpr int kOldLayMaxKeyParts = 6;      // key parts per index
inline constexpr int kOldLayDescSize = 7;         // S
inline constexpr int kOldLayDescKeyCount = 8;     // descriptor: number of keys
inline constexpr int kOldLayDescRoot = 9;         // descriptor: root
inline constexpr int kOldLayDescFirstLeaf = 10;   // descriptor: first leaf
inline constexpr int kOldLayDescLastLeaf = 11;    // descriptor: last leaf
inline constexpr int kOldLayIndexBlocks = 12;     // header: index-block count
inline constexpr int kOldLayBlocksInUse = 13;     // header: index-area field
inline constexpr int kOldLayFreeBlockHead = 14;   // header: index-area field
inline constexpr int kOldLayNextBlock = 15;       // header: index-area field
inline constexpr int kOldLayRecordSlots = 16;     // header: record-slot count
inline constexpr int kOldLayLiveRecords = 17;     // header: live-record count
inline constexpr int kOldLayFreeRecordHead = 18;  // header: free-record chain
inline constexpr int kOldLayNextRecord = 19;      // header: next record number
inline constexpr int kOldLayBitmap = 20;          // file: partition bitmap
inline constexpr int kOldLayEnd = 21;             // 0

inline constexpr VdbOldLayout kOldLayout25 = {1,  3,  5,  6,  1,  3,  4,  32, 23, 26,  28,
                                              30, 21, 23, 25, 27, 41, 44, 47, 53, 352, 0};
inline constexpr VdbOldLayout kOldLayout6 = {1,  4,  7,  8,  1,  4,  8,  52, 39, 43,   46,
                                             49, 22, 25, 28, 31, 40, 44, 48, 52, 1888, 0};

// ---- Proofs ------------------------------------------------------------------
// Versions 2-5: the header fields tile up to the descriptors, nine
// descriptors end where the bitmap begins and the bitmap ends the block.
static_assert(kOld25IndexBlocks + kOld25BlockRefWidth == kOld25BlocksInUse);
static_assert(kOld25BlocksInUse + kOld25BlockRefWidth == kOld25FreeBlockHead);
static_assert(kOld25FreeBlockHead + kOld25BlockRefWidth == kOld25NextBlock);
static_assert(kOld25DataStart + 2 == kOld25RecordSlots);
static_assert(kOld25RecordSlots + kOld25RowIdWidth == kOld25LiveRecords);
static_assert(kOld25LiveRecords + kOld25RowIdWidth == kOld25FreeRecordHead);
static_assert(kOld25FreeRecordHead + kOld25RowIdWidth == kOld25ResetMark);
static_assert(kOld25ResetMark + 3 == kOld25NextRecord);
static_assert(kOld25NextRecord + kOld25RowIdWidth == kOldStampTag);
static_assert(kOldStampTag + 2 == kOldStampSeconds);
static_assert(kOldStampSeconds + 4 == kOldOpenerCount);
static_assert(kOldOpenerCount + 2 == kOldDescriptors);
static_assert(kOldDescriptors + kOld25MaxIndexes * kOld25DescSize == kOld25Bitmap);
static_assert(kOld25Bitmap + kOldBitmapSize == kOld25HeaderLength);

// Version 6: the same chain with the wider fields; eighteen descriptors fit in
// the 1024-byte block; both extent tables at their largest end before the
// bitmap, and the bitmap ends where the first index extent of a new file
// begins.
static_assert(kOld6IndexBlocks + kOld6BlockRefWidth == kOld6BlocksInUse);
static_assert(kOld6BlocksInUse + kOld6BlockRefWidth == kOld6FreeBlockHead);
static_assert(kOld6FreeBlockHead + kOld6BlockRefWidth == kOld6NextBlock);
static_assert(kOld6RecordSlots + kOld6RowIdWidth == kOld6LiveRecords);
static_assert(kOld6LiveRecords + kOld6RowIdWidth == kOld6FreeRecordHead);
static_assert(kOld6FreeRecordHead + kOld6RowIdWidth == kOld6NextRecord);
static_assert(kOld6NextRecord + kOld6RowIdWidth == kOldStampTag);
static_assert(kOldDescriptors + kOld6MaxIndexes * kOld6DescSize <= kOld6HeaderLength);
static_assert(kOld6ExtentTables == kOld6HeaderLength);
static_assert(kOld6ExtentTables + 2 * kOldMaxExtentsPerKind * kOldExtentEntrySize <= kOld6Bitmap);
static_assert(kOld6Bitmap + kOldBitmapSize == kOld6ControlSize);

// Common fields end before the first version-dependent one.
static_assert(kOldSerialCounter + 4 == kOldOwnerHigh);
static_assert(kOldOwnerHigh + 1 == kOldSerialColumn);
static_assert(kOldSerialColumn + 2 == kOldIndexExtents);
static_assert(kOldDataExtents + 2 == kOld25IndexUnit);

// Descriptors: the key parts end where the counters begin, the counters fill
// the descriptor.
static_assert(kOldDescKeyParts + kOld25MaxKeyParts * kOldKeyPartSize == kOld25DescKeyCount);
static_assert(kOld25DescKeyCount + kOld25RowIdWidth == kOld25DescRoot);
static_assert(kOld25DescRoot + kOld25BlockRefWidth == kOld25DescFirstLeaf);
static_assert(kOld25DescFirstLeaf + kOld25BlockRefWidth == kOld25DescLastLeaf);
static_assert(kOld25DescLastLeaf + kOld25BlockRefWidth == kOld25DescSize);
static_assert(kOldDescKeyParts + kOld6MaxKeyParts * kOldKeyPartSize == kOld6DescKeyCount);
static_assert(kOld6DescKeyCount + kOld6RowIdWidth == kOld6DescRoot);
static_assert(kOld6DescRoot + kOld6BlockRefWidth == kOld6DescFirstLeaf);
static_assert(kOld6DescFirstLeaf + kOld6BlockRefWidth == kOld6DescLastLeaf);
static_assert(kOld6DescLastLeaf + kOld6BlockRefWidth == kOld6DescSize);

// Extent entries.
static_assert(kOldExtentFirstLess1 + 4 == kOldExtentCount);
static_assert(kOldExtentCount + 4 == kOldExtentBase);
static_assert(kOldExtentBase + 8 == kOldExtentEntrySize);
static_assert(kOldCompactBase + 4 == kOldCompactSize);

// The layout descriptors name the same places as the constants above.
static_assert(kOldLayout25[kOldLayMaxKeyParts] == kOld25MaxKeyParts);
static_assert(kOldLayout25[kOldLayDescSize] == kOld25DescSize);
static_assert(kOldLayout25[kOldLayDescKeyCount] == kOld25DescKeyCount);
static_assert(kOldLayout25[kOldLayDescRoot] == kOld25DescRoot);
static_assert(kOldLayout25[kOldLayDescFirstLeaf] == kOld25DescFirstLeaf);
static_assert(kOldLayout25[kOldLayDescLastLeaf] == kOld25DescLastLeaf);
static_assert(kOldLayout25[kOldLayIndexBlocks] == kOld25IndexBlocks);
static_assert(kOldLayout25[kOldLayBlocksInUse] == kOld25BlocksInUse);
static_assert(kOldLayout25[kOldLayFreeBlockHead] == kOld25FreeBlockHead);
static_assert(kOldLayout25[kOldLayNextBlock] == kOld25NextBlock);
static_assert(kOldLayout25[kOldLayRecordSlots] == kOld25RecordSlots);
static_assert(kOldLayout25[kOldLayLiveRecords] == kOld25LiveRecords);
static_assert(kOldLayout25[kOldLayFreeRecordHead] == kOld25FreeRecordHead);
static_assert(kOldLayout25[kOldLayNextRecord] == kOld25NextRecord);
static_assert(kOldLayout25[kOldLayBitmap] == kOld25Bitmap);
static_assert(kOldLayout6[kOldLayMaxKeyParts] == kOld6MaxKeyParts);
static_assert(kOldLayout6[kOldLayDescSize] == kOld6DescSize);
static_assert(kOldLayout6[kOldLayDescKeyCount] == kOld6DescKeyCount);
static_assert(kOldLayout6[kOldLayDescRoot] == kOld6DescRoot);
static_assert(kOldLayout6[kOldLayDescFirstLeaf] == kOld6DescFirstLeaf);
static_assert(kOldLayout6[kOldLayDescLastLeaf] == kOld6DescLastLeaf);
static_assert(kOldLayout6[kOldLayIndexBlocks] == kOld6IndexBlocks);
static_assert(kOldLayout6[kOldLayBlocksInUse] == kOld6BlocksInUse);
static_assert(kOldLayout6[kOldLayFreeBlockHead] == kOld6FreeBlockHead);
static_assert(kOldLayout6[kOldLayNextBlock] == kOld6NextBlock);
static_assert(kOldLayout6[kOldLayRecordSlots] == kOld6RecordSlots);
static_assert(kOldLayout6[kOldLayLiveRecords] == kOld6LiveRecords);
static_assert(kOldLayout6[kOldLayFreeRecordHead] == kOld6FreeRecordHead);
static_assert(kOldLayout6[kOldLayNextRecord] == kOld6NextRecord);
static_assert(kOldLayout6[kOldLayBitmap] == kOld6Bitmap);
static_assert(kOldLayout25[kOldLayEnd] == 0 && kOldLayout6[kOldLayEnd] == 0);

// ---- Index blocks ----------------------------------------------------------------
// Every index block is one block of the index area (block size bytes); byte 0
// tells its kind. Block references (B bytes) hold block number x index unit;
// 0 names no block. Record numbers are R bytes.
//
// Index node (byte 0 bit 7 clear):
//
//   OFFSET 2-5  OFFSET 6  SIZE       DESCRIPTION
//   0           0         1          bits 0-6 the number of keys c
//   1           1         B          child 0
//   3           4         c x (K+B)  key i (K bytes), child i (B bytes);
//                                    child i holds keys >= key i
//
// Leaf (byte 0 bit 7 set, not 0xFF):
//
//   OFFSET 2-5  OFFSET 6  SIZE       DESCRIPTION
//   0           0         1          0x80 | number of entries c
//   1           1         B          next leaf, 0 = none
//   3           4         B          previous leaf, 0 = none
//   5           7         1          0x80 when the next leaf continues a run
//                                    of keys equal to this leaf's last (it has
//                                    no separator of its own); else 0
//   6           8         c x (K+R)  key (K bytes), record number (R bytes),
//                                    in key order
//
// Free block: byte 0 0xFF, the next free block at offset 1 (B bytes), the
// rest zero in blocks the engine frees.
//
// Capacities: the count lives in 7 bits, so no block holds more than 127
// entries; stored descriptors naming a capacity above 127 (or one whose
// entries do not fit the block) are refused as damaged. Capacities the engine
// computes itself (creation, growth) are at most 126.
inline constexpr uint32_t kOldBlockKind = 0;        // 1: kind bit and count
inline constexpr uint8_t kOldLeafBit = 0x80;        // bit 7 set: a leaf
inline constexpr uint8_t kOldCountMask = 0x7F;      // bits 0-6: the count
inline constexpr uint8_t kOldFreeBlockMark = 0xFF;  // byte 0 of a free block
inline constexpr uint8_t kOldContinues = 0x80;      // the continuation flag
inline constexpr uint32_t kOldLeafNext = 1;         // B: next leaf
inline constexpr uint32_t kOld25LeafPrev = 3;       // B: previous leaf
inline constexpr uint32_t kOld6LeafPrev = 4;
inline constexpr uint32_t kOld25LeafContinue = 5;  // 1: continuation flag
inline constexpr uint32_t kOld6LeafContinue = 7;
inline constexpr uint32_t kOld25LeafEntries = 6;  // first leaf entry
inline constexpr uint32_t kOld6LeafEntries = 8;
inline constexpr uint32_t kOldNodeChild0 = 1;     // B: child 0
inline constexpr uint32_t kOld25NodeEntries = 3;  // first node entry
inline constexpr uint32_t kOld6NodeEntries = 4;
inline constexpr uint32_t kOldFreeNext = 1;           // B: next free block
inline constexpr uint32_t kOldMaxBlockEntries = 127;  // what the count holds
inline constexpr uint32_t kOldMadeCapacityMax = 126;  // capacities the engine computes
inline constexpr uint32_t kOldMaxDepth = 20;          // descent path entries

static_assert(kOldLeafNext + kOld25BlockRefWidth == kOld25LeafPrev);
static_assert(kOld25LeafPrev + kOld25BlockRefWidth == kOld25LeafContinue);
static_assert(kOld25LeafContinue + 1 == kOld25LeafEntries);
static_assert(kOldLeafNext + kOld6BlockRefWidth == kOld6LeafPrev);
static_assert(kOld6LeafPrev + kOld6BlockRefWidth == kOld6LeafContinue);
static_assert(kOld6LeafContinue + 1 == kOld6LeafEntries);
static_assert(kOldNodeChild0 + kOld25BlockRefWidth == kOld25NodeEntries);
static_assert(kOldNodeChild0 + kOld6BlockRefWidth == kOld6NodeEntries);
static_assert(kOldFreeNext == kOldLeafNext);
static_assert(kOldCountMask == kOldMaxBlockEntries);
static_assert(kOldLayout25[kOldLayLeafNext] == kOldLeafNext && kOldLayout6[kOldLayLeafNext] == kOldLeafNext);
static_assert(kOldLayout25[kOldLayLeafPrev] == kOld25LeafPrev && kOldLayout6[kOldLayLeafPrev] == kOld6LeafPrev);
static_assert(kOldLayout25[kOldLayLeafContinue] == kOld25LeafContinue &&
              kOldLayout6[kOldLayLeafContinue] == kOld6LeafContinue);
static_assert(kOldLayout25[kOldLayLeafEntries] == kOld25LeafEntries &&
              kOldLayout6[kOldLayLeafEntries] == kOld6LeafEntries);
static_assert(kOldLayout25[kOldLayNodeChild0] == kOldNodeChild0 && kOldLayout6[kOldLayNodeChild0] == kOldNodeChild0);
static_assert(kOldLayout25[kOldLayNodeEntries] == kOld25NodeEntries &&
              kOldLayout6[kOldLayNodeEntries] == kOld6NodeEntries);

// ---- Schema area ----------------------------------------------------------------------
// The spare index blocks behind the first index extent (from its base +
// (count + 1) x block size up to the next extent) hold the stored schema and
// the default record: the SCHEMA marker, the schema stream of the length it
// gives, then the default record of the header's record length.
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     1
//   1       6     "SCHEMA"
//   7       4     length of the schema stream that follows
//   11      2     the writer's process tag
//   13      4     time of writing, seconds since 1970-01-01 UTC
//   17      14    zero
inline constexpr uint32_t kOldSchemaMarkerKind = 0;    // 1: 1
inline constexpr uint32_t kOldSchemaMarkerText = 1;    // 6: "SCHEMA"
inline constexpr uint32_t kOldSchemaStreamLength = 7;  // 4: stream length
inline constexpr uint32_t kOldSchemaMarkerTag = 11;    // 2: process tag
inline constexpr uint32_t kOldSchemaMarkerTime = 13;   // 4: seconds
inline constexpr uint32_t kOldSchemaMarkerZero = 17;   // 14: zero
inline constexpr uint32_t kOldSchemaMarkerSize = 31;
static_assert(kOldSchemaMarkerText + 6 == kOldSchemaStreamLength);
static_assert(kOldSchemaStreamLength + 4 == kOldSchemaMarkerTag);
static_assert(kOldSchemaMarkerTag + 2 == kOldSchemaMarkerTime);
static_assert(kOldSchemaMarkerTime + 4 == kOldSchemaMarkerZero);
static_assert(kOldSchemaMarkerZero + 14 == kOldSchemaMarkerSize);

}  // namespace vorn
