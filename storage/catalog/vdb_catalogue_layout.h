// The catalogue and permission records of both table formats. Texts are
// blank-padded without terminators; numbers are big-endian.
//
// Old catalogue entry (a record of the old catalogue table; 283 bytes, or
// the table's record length when shorter):
//   OFFSET  SIZE  FIELD
//   0       1     blank
//   1       35    table name through the upper-case table, apostrophes made
//                 blanks (index 1 key: vdb_old_catalogue_key)
//   36      96    path of the table file
//   132     96    path of the data dictionary; blank when the table stores
//                 its own schema
//   228     1     write flag: 'Y' allows opening for update
//   229     1     naming mode of the table's columns
//   230     2     company code
//   232     2     module code
//   234     6     blank
//   240     5     the first five characters of the name as given
//   245     3     blank
//   248     35    table name through the lower-case table (the name the
//                 catalogue walk hands out)
//
// Old permission record (read through index 1 of the permissions table):
//   0       1     lead byte
//   1       U     user key (U = 5, or 8 with long user keys)
//   1+U     2     company code
//   3+U     2     module code
//   5+U     1     permission level character ('9' full rights)
//
// Type-7 catalogue row (256 bytes; byte 0 the record status byte, 0 live):
//   1       35    table name, upper case
//   36      40    tablespace name
//   76      1     write flag: 'Y' the table may be opened for writing
//   77      2     company code
//   79      2     module code
//   81      64    path of the table file when it was created (LONGNAME)
//   145     1     naming mode of the table's columns
//   146     4     permission code (four blanks = none); a table created in
//                 a tree tablespace keeps its name's region code here
//   150     4     usage counter, unsigned; four blanks = never counted
// Index 1 is searched with a 36-byte key: the name through the ASCII
// upper-case map, blank-padded (a longer name cut at 36).
//
// Type-7 permission row (62 bytes):
//   1       16    user key
//   17      2     company code
//   19      2     module code
//   21      4     permission code (four blanks = none)
//   60      1     permission level character
// Index 1 is searched with the 24-byte key of bytes 1-24.
#pragma once

#include <cstdint>

namespace vorn {

// ---- Old catalogue entry -----------------------------------------------------------
inline constexpr uint32_t kOldCatName = 1;
inline constexpr uint32_t kOldCatNameWidth = 35;
inline constexpr uint32_t kOldCatPath = 36;
inline constexpr uint32_t kOldCatPathWidth = 96;
inline constexpr uint32_t kOldCatDictionary = 132;
inline constexpr uint32_t kOldCatDictionaryWidth = 96;
inline constexpr uint32_t kOldCatWriteFlag = 228;
inline constexpr uint32_t kOldCatNameMode = 229;
inline constexpr uint32_t kOldCatCompany = 230;
inline constexpr uint32_t kOldCatModule = 232;
inline constexpr uint32_t kOldCatGivenName = 240;
inline constexpr uint32_t kOldCatGivenNameWidth = 5;
inline constexpr uint32_t kOldCatLowerName = 248;
inline constexpr uint32_t kOldCatEntrySize = 283;
inline constexpr uint32_t kOldCatIndex = 1;
inline constexpr uint32_t kOldCatKeyLength = 35;
static_assert(kOldCatName + kOldCatNameWidth == kOldCatPath);
static_assert(kOldCatPath + kOldCatPathWidth == kOldCatDictionary);
static_assert(kOldCatDictionary + kOldCatDictionaryWidth == kOldCatWriteFlag);
static_assert(kOldCatWriteFlag + 1 == kOldCatNameMode && kOldCatNameMode + 1 == kOldCatCompany);
static_assert(kOldCatCompany + 2 == kOldCatModule && kOldCatModule + 2 + 6 == kOldCatGivenName);
static_assert(kOldCatGivenName + kOldCatGivenNameWidth + 3 == kOldCatLowerName);
static_assert(kOldCatLowerName + kOldCatNameWidth == kOldCatEntrySize);

// ---- Old permission record ---------------------------------------------------------
inline constexpr uint32_t kOldPermLead = 0;
inline constexpr uint32_t kOldPermUser = 1;
inline constexpr uint32_t kOldPermCodes = 4;    // company and module behind the user key
inline constexpr uint32_t kOldPermCached = 16;  // bytes of a record the cache keeps
inline constexpr uint32_t kOldPermIndex = 1;

// ---- Type-7 catalogue row ----------------------------------------------------------
inline constexpr uint32_t kCat7Status = 0;
inline constexpr uint32_t kCat7Name = 1;
inline constexpr uint32_t kCat7NameWidth = 35;
inline constexpr uint32_t kCat7Tablespace = 36;
inline constexpr uint32_t kCat7TablespaceWidth = 40;
inline constexpr uint32_t kCat7WriteFlag = 76;
inline constexpr uint32_t kCat7Company = 77;
inline constexpr uint32_t kCat7Module = 79;
inline constexpr uint32_t kCat7LongName = 81;
inline constexpr uint32_t kCat7LongNameWidth = 64;
inline constexpr uint32_t kCat7ColumnMode = 145;
inline constexpr uint32_t kCat7Branch = 146;
inline constexpr uint32_t kCat7PermissionCode = 146;
inline constexpr uint32_t kCat7Usage = 150;
inline constexpr uint32_t kCat7RowSize = 256;
inline constexpr uint32_t kCat7KeyLength = 36;
inline constexpr uint32_t kCat7Index = 1;
static_assert(kCat7Name + kCat7NameWidth == kCat7Tablespace);
static_assert(kCat7Tablespace + kCat7TablespaceWidth == kCat7WriteFlag);
static_assert(kCat7WriteFlag + 1 == kCat7Company && kCat7Company + 2 == kCat7Module);
static_assert(kCat7Module + 2 == kCat7LongName && kCat7LongName + kCat7LongNameWidth == kCat7ColumnMode);
static_assert(kCat7ColumnMode + 1 == kCat7PermissionCode && kCat7Branch == kCat7PermissionCode);
static_assert(kCat7PermissionCode + 4 == kCat7Usage && kCat7Usage + 4 <= kCat7RowSize);

// ---- Type-7 permission row ---------------------------------------------------------
inline constexpr uint32_t kPerm7User = 1;
inline constexpr uint32_t kPerm7Company = 17;
inline constexpr uint32_t kPerm7Module = 19;
inline constexpr uint32_t kPerm7Code = 21;
inline constexpr uint32_t kPerm7KeyLength = 24;
inline constexpr uint32_t kPerm7Level = 60;
inline constexpr uint32_t kPerm7RowSize = 62;
inline constexpr uint32_t kPerm7Index = 1;
static_assert(kPerm7User + 16 == kPerm7Company && kPerm7Company + 2 == kPerm7Module);
static_assert(kPerm7Module + 2 == kPerm7Code && kPerm7Code + 4 == kPerm7User + kPerm7KeyLength);
static_assert(kPerm7Level < kPerm7RowSize);

}  // namespace vorn
