// The two page kinds of a type-7 B+-tree: index-set nodes (kind 2) above
// sequence-set leaves (kind 3), the leaves chained both ways in key order.
// The index descriptor that anchors a tree lives in the file header
// (storage/t7/vdb7_layout.h, kV7Desc*). Every number is unsigned big-endian,
// read and written only with get_be / put_be at these constants.
//
// Index-set node, page kind 2 (K the index's key length, c the key count):
//
//   OFFSET  SIZE         DESCRIPTION
//   0       1            page kind 2
//   1       1            index number, 0-based
//   2       8            reserved, written as 0
//   10      2            number of keys c (at most the node capacity)
//   12      4            child 0: the subtree of the keys below key 1
//   16      c x (K + 4)  entry i = 1..c: key i (K bytes), then child i (4
//                        bytes), the subtree of the keys >= key i and below
//                        key i + 1
//
// Sequence-set leaf, page kind 3:
//
//   OFFSET  SIZE         DESCRIPTION
//   0       1            page kind 3
//   1       1            index number, 0-based
//   2       8            reserved, 0
//   10      2            number of entries c (at most the leaf capacity)
//   12      4            next leaf, 0 for the last
//   16      4            previous leaf, 0 for the first
//   20      c x (K + 7)  entries in ascending key order: key (K bytes), one
//                        reserved byte (0), the record's RowId: page (4
//                        bytes), slot (2 bytes)
//
// A child pointer is the page number times the child multiplier, 1 in type-7
// files. The capacities in the descriptor are (P - 16) / (K + 4) for nodes
// and (P - 20) / (K + 7) for leaves, P the page size, truncated. A new
// index's root is an empty leaf: zero but for its kind and index number.
//
// Key parts (descriptor bytes 26-89, 4 bytes each): position (2, 1-based in
// the record image; 0 ends the parts), length (1), flags (1):
//
//   BIT  MEANING
//   0    descending: every key byte is stored inverted (one's complement)
//   1    case-blind: every byte is first mapped a-z to A-Z
#pragma once

#include <cstdint>

#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page_layout.h"

namespace vorn {

// ---- Fields both kinds share --------------------------------------------------------
inline constexpr uint32_t kV7TreeKind = 0;      // 1: 2 node, 3 leaf
inline constexpr uint32_t kV7TreeIndex = 1;     // 1: index number, 0-based
inline constexpr uint32_t kV7TreeReserved = 2;  // 8: zero
inline constexpr uint32_t kV7TreeReservedWidth = 8;
inline constexpr uint32_t kV7TreeCount = 10;  // 2: keys or entries

// ---- Index-set node ------------------------------------------------------------------
inline constexpr uint32_t kV7NodeChild0 = 12;                // 4
inline constexpr uint32_t kV7NodeEntries = 16;               // c x (K + 4)
inline constexpr uint32_t kV7NodeChildWidth = 4;             // a child pointer
inline constexpr uint32_t kV7NodeOverhead = kV7NodeEntries;  // the 16 of the capacity

// ---- Sequence-set leaf ---------------------------------------------------------------------
inline constexpr uint32_t kV7LeafIndex = kV7TreeIndex;
inline constexpr uint32_t kV7LeafNext = 12;                  // 4
inline constexpr uint32_t kV7LeafPrev = 16;                  // 4
inline constexpr uint32_t kV7LeafEntries = 20;               // c x (K + 7)
inline constexpr uint32_t kV7LeafOverhead = kV7LeafEntries;  // the 20 of the capacity
// Inside a leaf entry, after the K key bytes.
inline constexpr uint32_t kV7LeafEntryReserved = 0;  // 1: zero
inline constexpr uint32_t kV7LeafEntryPage = 1;      // 4: RowId page
inline constexpr uint32_t kV7LeafEntrySlot = 5;      // 2: RowId slot
inline constexpr uint32_t kV7LeafEntryExtra = 7;     // bytes after the key

// ---- Key parts ----------------------------------------------------------------------------
inline constexpr uint32_t kV7KeyPartPosition = 0;  // 2: 1-based
inline constexpr uint32_t kV7KeyPartLen = 2;       // 1
inline constexpr uint32_t kV7KeyPartFlags = 3;     // 1
inline constexpr uint8_t kV7KeyPartDescending = 0x01;
inline constexpr uint8_t kV7KeyPartCaseBlind = 0x02;

// ---- Limits -------------------------------------------------------------------------------
inline constexpr uint32_t kV7TreeMaxDepth = 20;  // path entries: 19 node levels above the leaves
inline constexpr uint8_t kV7PadByte = 0x20;      // a short search key is padded with blanks

// ---- Proofs -------------------------------------------------------------------------------
static_assert(kV7TreeKind + 1 == kV7TreeIndex && kV7TreeIndex + 1 == kV7TreeReserved);
static_assert(kV7TreeReserved + kV7TreeReservedWidth == kV7TreeCount);
static_assert(kV7TreeCount + 2 == kV7NodeChild0 && kV7NodeChild0 + kV7NodeChildWidth == kV7NodeEntries);
static_assert(kV7TreeCount + 2 == kV7LeafNext && kV7LeafNext + 4 == kV7LeafPrev);
static_assert(kV7LeafPrev + 4 == kV7LeafEntries);
static_assert(kV7LeafEntryReserved + 1 == kV7LeafEntryPage && kV7LeafEntryPage + 4 == kV7LeafEntrySlot);
static_assert(kV7LeafEntrySlot + 2 == kV7LeafEntryExtra);
static_assert(kV7LeafEntryExtra == 1 + kV7RowIdWidth);
static_assert(kV7KeyPartPosition + 2 == kV7KeyPartLen && kV7KeyPartLen + 1 == kV7KeyPartFlags);
static_assert(kV7KeyPartFlags + 1 == kV7KeyPartSize);
// The largest key still gives room for two entries in the smallest page.
static_assert((kV7PageKbMin * kV7PageUnit - kV7LeafOverhead) / (kV7KeyLengthMax + kV7LeafEntryExtra) >= 2);
static_assert(kV7TreeKind == kV7PageKind);

}  // namespace vorn
