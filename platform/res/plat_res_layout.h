// Byte layout of a program's resources: the resource directory, the note that
// carries it in an ELF file, and the parts of the ELF file that lead to it.
// The writer is cmake/vorn_res_gen.py (made at build time from a resource
// description and linked into the program by vorn_add_resources); the reader
// is plat_resource.cpp. All numbers are little-endian.
//
// Where the bytes live. The directory is the descriptor of one ELF note of
// owner "Vorn" and type kResNoteType, alone in the allocated section
// ".note.vorn.res" (type SHT_NOTE). Being an allocated note, the linker puts
// it into a PT_NOTE segment: a running program finds its own resources
// through its program headers in memory, and a reader of another program's
// file finds the section through the section headers.
//
// Note (ELF note format):
//   offset size field
//   0      4    owner name size (5, "Vorn" and its NUL)
//   4      4    descriptor size: the directory's total size
//   8      4    note type (kResNoteType)
//   12     8    "Vorn", NUL, zero bytes up to a multiple of 4
//   20     ..   descriptor: the resource directory
//   ..     ..   zero bytes up to a multiple of 4
//
// Resource directory:
//   offset size field
//   0      4    magic "VRSC"
//   4      2    format version (1)
//   6      2    entry size (16)
//   8      4    total size: header, entry table and data
//   12     4    entry count
//   16     ..   entry table: entry count entries, sorted by (type, id,
//               language), no two alike
//   ..     ..   the entries' data, each at a multiple of 4 from the
//               directory's start, zero bytes between
//
// Entry:
//   offset size field
//   0      2    type (kResCursor, kResBitmap, ...)
//   2      2    language (a Windows language id; 0 neutral)
//   4      4    id (0 to 65535)
//   8      4    data offset from the directory's start
//   12     4    data size
// The data of two entries never overlap, and lie after the entry table and
// within the total size.
//
// Data of each type:
//   kResString        the text, UTF-8, without a terminator
//   kResMessageTable  a message table (below); resource id 1 is the table
//                     that messages are looked up in
//   kResRcdata        the bytes as described
//   kResVersion       a version block (plat_verinfo.h)
//   kResBitmap, kResIcon  the bytes of a PNG file
//   kResCursor        hot spot x (2), hot spot y (2), then the bytes of a PNG
//                     file
//   kResDialog        a dialog template as the window model reads it
//                     (platform/ui/ui_dlgtemplate.h); the bytes are not
//                     looked at here
//
// Message table:
//   offset size field
//   0      4    record count
//   4      ..   records of 12 bytes, sorted by message id, no two alike:
//     0    4    message id (bits 30-31 the severity: 0 success or category,
//               1 information, 2 warning, 3 error)
//     4    4    text offset from the table's start
//     8    4    text length in bytes
//   ..     ..   the texts, UTF-8, each followed by a NUL byte (not counted)
//
// ELF fields read (ELF64, little-endian; anything else is not ours):
//   file header: 0 magic 7F 'E' 'L' 'F' (4); 4 class (1, 2 = 64-bit);
//     5 data (1, 1 = little-endian); 6 version (1, 1); 0x28 section header
//     table offset (8); 0x3A section header size (2, 64); 0x3C section count
//     (2; 0: the count is the size field of section 0); 0x3E index of the
//     section-name table (2; 0xFFFF: the link field of section 0)
//   section header: 0 name offset in the section-name table (4); 4 type (4);
//     0x18 file offset (8); 0x20 size (8); 0x28 link (4)
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// Resource types: the numbers of the Windows resource types they stand for.
inline constexpr uint16_t kResCursor = 1;
inline constexpr uint16_t kResBitmap = 2;
inline constexpr uint16_t kResIcon = 3;
inline constexpr uint16_t kResDialog = 5;
inline constexpr uint16_t kResString = 6;
inline constexpr uint16_t kResRcdata = 10;
inline constexpr uint16_t kResMessageTable = 11;
inline constexpr uint16_t kResVersion = 16;

// The note.
inline constexpr char kResSectionName[] = ".note.vorn.res";
inline constexpr char kResNoteOwner[] = "Vorn";
inline constexpr uint32_t kResNoteType = 1;
inline constexpr size_t kNoteNameSize = 0;
inline constexpr size_t kNoteDescSize = 4;
inline constexpr size_t kNoteType = 8;
inline constexpr size_t kNoteName = 12;
inline constexpr size_t kNoteHeaderBytes = 12;
inline constexpr size_t kNoteAlign = 4;
inline constexpr size_t kResNoteDesc = kNoteName + 8;  // the owner "Vorn" padded
static_assert(kNoteType + 4 == kNoteHeaderBytes && kNoteHeaderBytes == kNoteName);
static_assert(kResNoteDesc == kNoteName + ((sizeof kResNoteOwner + kNoteAlign - 1) / kNoteAlign) * kNoteAlign);

// The directory header.
inline constexpr uint32_t kResMagic = 0x43535256;  // "VRSC"
inline constexpr uint16_t kResFormatVersion = 1;
inline constexpr size_t kResDirMagic = 0;
inline constexpr size_t kResDirVersion = 4;
inline constexpr size_t kResDirEntrySize = 6;
inline constexpr size_t kResDirTotalSize = 8;
inline constexpr size_t kResDirEntryCount = 12;
inline constexpr size_t kResDirHeaderBytes = 16;
static_assert(kResDirEntryCount + 4 == kResDirHeaderBytes);

// An entry.
inline constexpr size_t kResEntType = 0;
inline constexpr size_t kResEntLanguage = 2;
inline constexpr size_t kResEntId = 4;
inline constexpr size_t kResEntDataOffset = 8;
inline constexpr size_t kResEntDataSize = 12;
inline constexpr size_t kResEntryBytes = 16;
static_assert(kResEntDataSize + 4 == kResEntryBytes);
inline constexpr uint32_t kResMaxId = 0xFFFF;

// A message table.
inline constexpr size_t kMsgTabCount = 0;
inline constexpr size_t kMsgTabRecords = 4;
inline constexpr size_t kMsgRecId = 0;
inline constexpr size_t kMsgRecTextOffset = 4;
inline constexpr size_t kMsgRecTextLength = 8;
inline constexpr size_t kMsgRecordBytes = 12;
static_assert(kMsgRecTextLength + 4 == kMsgRecordBytes);
inline constexpr uint32_t kMessageTableId = 1;  // the table messages are looked up in

// A cursor's hot spot in front of its picture.
inline constexpr size_t kCursorHotX = 0;
inline constexpr size_t kCursorHotY = 2;
inline constexpr size_t kCursorPicture = 4;

// PNG: the signature, then the IHDR chunk (length 13) with width and height
// as 4-byte big-endian numbers.
inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr size_t kPngIhdrLength = 8;
inline constexpr size_t kPngIhdrType = 12;
inline constexpr size_t kPngWidth = 16;
inline constexpr size_t kPngHeight = 20;
inline constexpr size_t kPngMinBytes = 33;  // signature, IHDR chunk with its CRC

// ELF.
inline constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr size_t kElfClass = 4;
inline constexpr size_t kElfData = 5;
inline constexpr size_t kElfVersion = 6;
inline constexpr size_t kElfShOff = 0x28;
inline constexpr size_t kElfShEntSize = 0x3A;
inline constexpr size_t kElfShNum = 0x3C;
inline constexpr size_t kElfShStrNdx = 0x3E;
inline constexpr size_t kElfHeaderBytes = 64;
inline constexpr uint8_t kElfClass64 = 2;
inline constexpr uint8_t kElfDataLsb = 1;
inline constexpr uint8_t kElfCurrentVersion = 1;
inline constexpr uint16_t kElfShnXindex = 0xFFFF;

inline constexpr size_t kShName = 0;
inline constexpr size_t kShType = 4;
inline constexpr size_t kShOffset = 0x18;
inline constexpr size_t kShSize = 0x20;
inline constexpr size_t kShLink = 0x28;
inline constexpr size_t kShBytes = 64;
inline constexpr uint32_t kShtStrtab = 3;
inline constexpr uint32_t kShtNote = 7;
static_assert(kShLink + 4 + 4 + 8 + 8 == kShBytes);  // then info, alignment, entry size

}  // namespace vorn::plat
