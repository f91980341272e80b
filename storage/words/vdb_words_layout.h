// Word (full-text) indexes of a type-7 table file: the 166-byte word-index
// entry of the file header and the four page kinds that hold a word index
// (WS node 5, WS leaf 6, run page 7, word-list chain page 10). Every number is
// unsigned big-endian, read and written only with get_be / put_be at these
// constants. The entries sit in the header at kV7WordEntries + 166 i
// (storage/t7/vdb7_layout.h, which names the few entry fields the header code
// itself moves; those names are reused here, not repeated).
//
// Word-index entry (166 bytes):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     word-index number, 0-based
//   1       1     B+-tree slot whose key parts make the sort key; 255 when the
//                 sort parts are stored in this entry
//   2       1     sort-key length S in bytes (at most 255)
//   3       1     WS tree height (1 while the root is a leaf)
//   4       2     0
//   6       4     number of distinct words
//   10      2     node capacity (P - 16) / (W + 4)
//   12      2     leaf capacity (P - 20) / (W + 12)
//   14      4     first leaf page
//   18      4     last leaf page
//   22      4     root page (0 before the first build)
//   26      1     bits 3-7 word width W (1 to 16), bits 0-2 flags; in use when
//                 above 7
//   27      1     minimum word length in bytes
//   28      4     first page of word-list chain 1 (include or combined list)
//   32      4     first page of word-list chain 2 (exclude list)
//   36      16    extra word characters, UTF-8, NUL-terminated when shorter
//   52      2     run capacity (P - 20) / (S + 6)
//   54      4     first run page
//   58      2     0
//   60      1     number of word columns (1 to 8)
//   61      40    8 column references: position (2, 1-based), length (2),
//                 flags (1)
//   101     1     number of sort parts (0 to 16)
//   102     64    16 sort parts: position (2, 1-based), length (1), flags (1)
//
// WS node (kind 5): 0 kind, 1 word-index number, 2-9 zero, 10-11 key count c,
// 12-15 child 0, from 16 c entries {key (W bytes), child page (4)}.
//
// WS leaf (kind 6):
//   0 kind, 1 word-index number, 2-9 zero, 10-11 entry count c, 12-15 next
//   leaf, 16-19 previous leaf, from 20 c entries of W + 12 bytes:
//   key (W), 2 zero bytes, row-id count (4), first run page (4), index of the
//   first item in that page (2).
//
// Run page (kind 7):
//   0 kind, 1 word-index number, 2-3 item count, 4-11 zero, 12-15 next run
//   page, 16-19 previous run page, from 20 items of S + 6 bytes: sort key (S),
//   row page (4), row slot (2).
//
// Word-list chain page (kind 10):
//   0 kind, 1-4 total length of the list data, 5 word-index number, 6 list
//   kind 'I', 'E' or 'M', 7-14 zero, 15-18 next page (0 = last), from 19 the
//   list data, continued page after page.
#pragma once

#include <cstdint>

#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page_layout.h"

namespace vorn {

// ---- Word-index entry ------------------------------------------------------------------
inline constexpr uint32_t kWsEntryNumber = 0;  // 1
// kV7WordSortIndex = 1                                  1: B+-tree slot / 255
inline constexpr uint32_t kWsEntrySortLength = 2;     // 1: S
inline constexpr uint32_t kWsEntryHeight = 3;         // 1
inline constexpr uint32_t kWsEntryZero4 = 4;          // 2
inline constexpr uint32_t kWsEntryWordCount = 6;      // 4
inline constexpr uint32_t kWsEntryNodeCapacity = 10;  // 2
inline constexpr uint32_t kWsEntryLeafCapacity = 12;  // 2
inline constexpr uint32_t kWsEntryFirstLeaf = 14;     // 4
inline constexpr uint32_t kWsEntryLastLeaf = 18;      // 4
inline constexpr uint32_t kWsEntryRoot = 22;          // 4
// kV7WordWidthFlags = 26                                1: W << 3 | flags
inline constexpr uint32_t kWsEntryMinLength = 27;  // 1
// kV7WordChainA = 28, kV7WordChainB = 32                4 each
inline constexpr uint32_t kWsEntryExtraChars = 36;   // 16
inline constexpr uint32_t kWsEntryRunCapacity = 52;  // 2
inline constexpr uint32_t kWsEntryFirstRun = 54;     // 4
inline constexpr uint32_t kWsEntryZero58 = 58;       // 2
// kV7WordColumnCount = 60, kV7WordColumns = 61 (8 x 5)
// kV7WordKeyPartCount = 101, kV7WordKeyParts = 102 (16 x 4)
inline constexpr uint32_t kWsEntryExtraSize = 16;
inline constexpr uint32_t kWsColumnRefLength = 2;  // within a column reference
inline constexpr uint32_t kWsColumnRefFlags = 4;
inline constexpr uint32_t kWsSortPartLength = 2;  // within a sort part
inline constexpr uint32_t kWsWidthShift = 3;
inline constexpr uint8_t kWsFlagsMask = 0x07;
inline constexpr uint8_t kWsFlagWideAlone = 0x01;  // a wide character is a word by itself
inline constexpr uint32_t kWsWidthMax = 16;

static_assert(kWsEntryNumber + 1 == kV7WordSortIndex && kV7WordSortIndex + 1 == kWsEntrySortLength);
static_assert(kWsEntrySortLength + 1 == kWsEntryHeight && kWsEntryHeight + 1 == kWsEntryZero4);
static_assert(kWsEntryZero4 + 2 == kWsEntryWordCount && kWsEntryWordCount + 4 == kWsEntryNodeCapacity);
static_assert(kWsEntryNodeCapacity + 2 == kWsEntryLeafCapacity && kWsEntryLeafCapacity + 2 == kWsEntryFirstLeaf);
static_assert(kWsEntryFirstLeaf + 4 == kWsEntryLastLeaf && kWsEntryLastLeaf + 4 == kWsEntryRoot);
static_assert(kWsEntryRoot + 4 == kV7WordWidthFlags && kV7WordWidthFlags + 1 == kWsEntryMinLength);
static_assert(kWsEntryMinLength + 1 == kV7WordChainA && kV7WordChainB + 4 == kWsEntryExtraChars);
static_assert(kWsEntryExtraChars + kWsEntryExtraSize == kWsEntryRunCapacity);
static_assert(kWsEntryRunCapacity + 2 == kWsEntryFirstRun && kWsEntryFirstRun + 4 == kWsEntryZero58);
static_assert(kWsEntryZero58 + 2 == kV7WordColumnCount);
static_assert(kV7WordKeyParts + kV7KeyPartsSize == kV7WordEntrySize && kV7WordEntrySize == 166);

// ---- Pages ------------------------------------------------------------------------------
inline constexpr uint32_t kWsPageKind = 0;    // 1
inline constexpr uint32_t kWsPageIndex = 1;   // 1: word-index number
inline constexpr uint32_t kWsPageCount = 10;  // 2: node keys / leaf entries
// WS node
inline constexpr uint32_t kWsNodeChild0 = 12;  // 4
inline constexpr uint32_t kWsNodeEntries = 16;
inline constexpr uint32_t kWsNodeChildSize = 4;
// WS leaf
inline constexpr uint32_t kWsLeafNext = 12;  // 4
inline constexpr uint32_t kWsLeafPrev = 16;  // 4
inline constexpr uint32_t kWsLeafEntries = 20;
inline constexpr uint32_t kWsLeafTail = 12;      // bytes after the key of a leaf entry
inline constexpr uint32_t kWsTailCount = 2;      // 4: within the tail
inline constexpr uint32_t kWsTailRunPage = 6;    // 4
inline constexpr uint32_t kWsTailRunIndex = 10;  // 2
// Run page
inline constexpr uint32_t kWsRunCount = 2;  // 2
inline constexpr uint32_t kWsRunNext = 12;  // 4
inline constexpr uint32_t kWsRunPrev = 16;  // 4
inline constexpr uint32_t kWsRunItems = 20;
inline constexpr uint32_t kWsRowIdSize = 6;  // row page (4), row slot (2)
// Word-list chain page
inline constexpr uint32_t kWsListTotal = 1;  // 4
inline constexpr uint32_t kWsListIndex = 5;  // 1
inline constexpr uint32_t kWsListKind = 6;   // 1
inline constexpr uint32_t kWsListZero = 7;   // 8
inline constexpr uint32_t kWsListNext = 15;  // 4
inline constexpr uint32_t kWsListData = 19;
inline constexpr uint32_t kWsListWordSize = 16;  // a word of an 'I' or 'E' list
inline constexpr uint8_t kWsListInclude = 'I';
inline constexpr uint8_t kWsListExclude = 'E';
inline constexpr uint8_t kWsListCombined = 'M';
inline constexpr uint8_t kWsListReplace = 'R';

static_assert(kWsPageKind + 1 == kWsPageIndex && kWsPageCount + 2 == kWsNodeChild0);
static_assert(kWsNodeChild0 + 4 == kWsNodeEntries);
static_assert(kWsPageCount + 2 == kWsLeafNext && kWsLeafNext + 4 == kWsLeafPrev && kWsLeafPrev + 4 == kWsLeafEntries);
static_assert(kWsTailCount + 4 == kWsTailRunPage && kWsTailRunPage + 4 == kWsTailRunIndex);
static_assert(kWsTailRunIndex + 2 == kWsLeafTail);
static_assert(kWsRunCount + 2 + 8 == kWsRunNext && kWsRunNext + 4 == kWsRunPrev && kWsRunPrev + 4 == kWsRunItems);
static_assert(kWsListTotal + 4 == kWsListIndex && kWsListIndex + 1 == kWsListKind && kWsListKind + 1 == kWsListZero);
static_assert(kWsListZero + 8 == kWsListNext && kWsListNext + 4 == kWsListData);

// Capacities of a page of size p for word width w and sort-key length s.
constexpr uint32_t ws_node_capacity(uint32_t p, uint32_t w) { return (p - kWsNodeEntries) / (w + kWsNodeChildSize); }
constexpr uint32_t ws_leaf_capacity(uint32_t p, uint32_t w) { return (p - kWsLeafEntries) / (w + kWsLeafTail); }
constexpr uint32_t ws_run_capacity(uint32_t p, uint32_t s) { return (p - kWsRunItems) / (s + kWsRowIdSize); }
// The capacity an entry field gives: its stored value, never more than a
// page holds; 0 (not set) means what a page holds.
constexpr uint32_t ws_capacity(uint32_t stored, uint32_t page_limit) {
  return stored == 0 || stored > page_limit ? page_limit : stored;
}

}  // namespace vorn
