// Version information: the version block a program carries as its version
// resource (type kResVersion, id 1), and the queries over it in the shape of
// VerQueryValue.
//
// The block is a tree in the version-resource layout that the Windows tools
// write (so a scan of its bytes as UTF-16 units finds what it would find
// there); all numbers little-endian, texts UTF-16LE. One node:
//   offset size field
//   0      2    node length: from its start to the end of its value or of
//               its last child
//   2      2    value length: in UTF-16 units with the terminator for a text
//               value, in bytes for a binary one
//   4      2    value type: 1 text, 0 binary
//   6      ..   key, UTF-16LE with its terminator
//   ..     ..   zero bytes to a multiple of 4 from the block's start
//   ..     ..   value
//   ..     ..   zero bytes to a multiple of 4, then the children, each at a
//               multiple of 4
// The tree:
//   "VS_VERSION_INFO"   binary value: the fixed information (below)
//     "StringFileInfo"
//       "040904b0"      one table per translation: language and code page
//                       as eight hexadecimal digits
//         "CompanyName" = text, "FileDescription" = text, ...
//     "VarFileInfo"
//       "Translation"   binary value: pairs of 16-bit language, code page
// Fixed information (52 bytes):
//   offset size field
//   0      4    signature 0xFEEF04BD
//   4      4    structure version (0x00010000)
//   8      4    file version, high: major << 16 | minor
//   12     4    file version, low: build << 16 | revision
//   16     4    product version, high
//   20     4    product version, low
//   24     4    flags mask
//   28     4    flags
//   32     4    operating system (0x00040004: 32-bit Windows NT)
//   36     4    file type (1 program, 2 library)
//   40     4    file subtype
//   44     4    date, high
//   48     4    date, low
//
// Every length and offset is checked against the node that holds it and the
// block; a query over damaged bytes answers "not found".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::plat {

inline constexpr size_t kVerNodeLength = 0;
inline constexpr size_t kVerNodeValueLength = 2;
inline constexpr size_t kVerNodeType = 4;
inline constexpr size_t kVerNodeKey = 6;
inline constexpr size_t kVerAlign = 4;
inline constexpr uint16_t kVerTypeBinary = 0;
inline constexpr uint16_t kVerTypeText = 1;

inline constexpr uint32_t kVerFixedSignature = 0xFEEF04BD;
inline constexpr size_t kVerFixedSignatureAt = 0;
inline constexpr size_t kVerFixedStrucVersion = 4;
inline constexpr size_t kVerFixedFileMs = 8;
inline constexpr size_t kVerFixedFileLs = 12;
inline constexpr size_t kVerFixedProductMs = 16;
inline constexpr size_t kVerFixedProductLs = 20;
inline constexpr size_t kVerFixedFlagsMask = 24;
inline constexpr size_t kVerFixedFlags = 28;
inline constexpr size_t kVerFixedOs = 32;
inline constexpr size_t kVerFixedType = 36;
inline constexpr size_t kVerFixedSubtype = 40;
inline constexpr size_t kVerFixedDateMs = 44;
inline constexpr size_t kVerFixedDateLs = 48;
inline constexpr size_t kVerFixedBytes = 52;
static_assert(kVerFixedDateLs + 4 == kVerFixedBytes);

// The fixed information, taken apart.
struct VerFixedInfo {
  uint32_t file_ms = 0;
  uint32_t file_ls = 0;
  uint32_t product_ms = 0;
  uint32_t product_ls = 0;
  uint32_t flags_mask = 0;
  uint32_t flags = 0;
  uint32_t os = 0;
  uint32_t type = 0;
  uint32_t subtype = 0;
  uint32_t date_ms = 0;
  uint32_t date_ls = 0;
};

// A value found by plat_ver_query: its bytes (inside the block) and type.
struct VerValue {
  std::span<const uint8_t> bytes;
  uint16_t type = kVerTypeBinary;
};

// VerQueryValue: the value of the node that path names, from the root:
// "\" (or "") the root's value, the fixed information; otherwise the keys
// of the nodes on the way, separated by "\" and compared case-blind, e.g.
// "\VarFileInfo\Translation" or "\StringFileInfo\040904b0\CompanyName". A
// text value's bytes run to its terminator (not counted). False, with
// ERROR_RESOURCE_TYPE_NOT_FOUND, when there is no such node or the bytes on
// the way are damaged.
bool plat_ver_query(std::span<const uint8_t> block, std::string_view path, VerValue& out);

// The fixed information; false when the root has none of 52 bytes with the
// signature.
bool plat_ver_fixed(std::span<const uint8_t> block, VerFixedInfo& out);

// The translations of "\VarFileInfo\Translation", each language in the low
// and code page in the high 16 bits. False when there is no list.
bool plat_ver_translations(std::span<const uint8_t> block, std::vector<uint32_t>& out);

// A text value as UTF-8 (path as for plat_ver_query). False when the node is
// missing, holds no text, or its text is not UTF-16.
bool plat_ver_text(std::span<const uint8_t> block, std::string_view path, std::string& out);

// The text value name of the string table of the first translation that has
// it, in the list's order ("\StringFileInfo\%04x%04x\name"). False when none
// has it.
bool plat_ver_string(std::span<const uint8_t> block, std::string_view name, std::string& out);

}  // namespace vorn::plat
