// Row ids and their stored forms.
//
// A RowId names one record of a table: in a type-7 file the page number and
// the record's slot in that page; in an old-format file page 0 and the 1-based
// record number. A codec pair (RowIdCodec) turns a RowId into the bytes kept
// in keys and columns and back. Every stored form is big-endian:
//
//   form      length  bytes
//   plain     3       record number (24 bits)
//             4       record number (32 bits)
//   checked   3       record number (24 bits)
//             4       n * 2 + 0x80000001 for n != 0 (bits 0 and 31 set), 0 for n = 0
//   type 7    6       page (4 bytes), slot (2 bytes)
//
// Old-format handles use the plain or the checked pair, chosen once per
// process (vdb_rowid_codec); type-7 handles always use the type-7 pair.
// A codec writes nothing into the row id it decodes unless it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;  // the table handle

struct RowId {
  uint32_t page;
  uint32_t slot;
  friend bool operator==(const RowId&, const RowId&) = default;
};

// The whole-table entry of a file's lock list.
inline constexpr RowId kRowIdWholeTable{0xFFFFFFFFu, 0xFFFFFFFFu};

// Bytes handed to a decoder, a record or a key value.
struct ByteSpan {
  const uint8_t* bytes;
  int32_t length;
};

// Stored-form lengths.
inline constexpr int32_t kRowIdShortLength = 3;  // old formats, 24-bit record number
inline constexpr int32_t kRowIdLongLength = 4;   // old formats, 32-bit record number
inline constexpr int32_t kVdb7RowIdLength = 6;   // type 7: page (4) + slot (2)
inline constexpr int32_t kVdb7RowIdSlotOffset = 4;
static_assert(kVdb7RowIdSlotOffset + 2 == kVdb7RowIdLength);

// The largest record number of each form.
inline constexpr uint32_t kRowIdShortMax = 0x00FFFFFFu;
inline constexpr uint32_t kRowIdCheckedMax = 0x3FFFFFFFu;

// Statuses of the codecs.
inline constexpr StatusCode kStatusRowIdBufferShort = 0x00120002;    // put: buffer of 0 to 2 bytes
inline constexpr StatusCode kStatusRowIdTooBig = 0x00120003;         // put: number above 24 bits
inline constexpr StatusCode kStatusRowIdCheckedShort = 0x00120004;   // checked get: fewer than 3 bytes
inline constexpr StatusCode kStatusRowIdShort = 0x00120005;          // plain get: fewer than 3 bytes
inline constexpr StatusCode kStatusRowIdCheckedTooBig = 0x001200DA;  // checked put: number above 30 bits
inline constexpr StatusCode kStatusRowIdCheckedBad = 0x001200DB;     // checked get: marker bits missing
inline constexpr StatusCode kStatusRowIdBadPage = 0x00120096;        // type-7 page outside the file's records
inline constexpr StatusCode kStatusRowIdBadSlot = 0x00120097;        // type-7 slot beyond the page
inline constexpr StatusCode kStatusVdb7RowIdPutShort = 0x401C0044;   // type-7 put: buffer below 6 bytes
inline constexpr StatusCode kStatusVdb7RowIdGetShort = 0x401C0045;   // type-7 get: fewer than 6 bytes

// One codec pair. The table argument may be null for the old-format pairs,
// which do not read it.
struct RowIdCodec {
  // Writes the stored form of id into the length bytes at buffer. Returns 0
  // or one of the codec's statuses.
  StatusCode (*put)(const VdbTable* table, uint8_t* buffer, int32_t length, RowId id);
  // Reads a row id back from stored; on success sets *out (never null).
  StatusCode (*get)(const VdbTable* table, ByteSpan stored, RowId* out);
};

// Plain old-format pair. put: length 3 writes 3 bytes, 4 or more writes 4;
// 0 to 2 (or a null buffer) gives kStatusRowIdBufferShort. A record number
// above 0xFFFFFF in 3 bytes gives kStatusRowIdTooBig, and the 3 bytes written
// stay. get: fewer than 3 bytes (or null bytes) gives kStatusRowIdShort; 3
// bytes are read as a 24-bit number, more as a 32-bit one; page becomes 0.
StatusCode vdb_rowid_put(const VdbTable* table, uint8_t* buffer, int32_t length, RowId id);
StatusCode vdb_rowid_get(const VdbTable* table, ByteSpan stored, RowId* out);

// Checked old-format pair. put: 3 bytes as plain; 4 bytes hold n * 2 |
// 0x80000001 (0 stays 0), a number above 0x3FFFFFFF giving
// kStatusRowIdCheckedTooBig. get: fewer than 3 bytes gives
// kStatusRowIdCheckedShort; a non-zero 4-byte value without bits 0 and 31 both
// set gives kStatusRowIdCheckedBad.
StatusCode vdb_rowid_put_checked(const VdbTable* table, uint8_t* buffer, int32_t length, RowId id);
StatusCode vdb_rowid_get_checked(const VdbTable* table, ByteSpan stored, RowId* out);

// Type-7 pair. put: a buffer below 6 bytes gives kStatusVdb7RowIdPutShort; a
// null buffer of 6 or more is accepted and nothing is written; bytes beyond
// the sixth are zeroed; a slot that does not fit 2 bytes gives
// kStatusRowIdBadSlot (rather than storing another row's id). get: fewer than 6
// bytes gives kStatusVdb7RowIdGetShort; a page below 3 or not below the
// file's high-water page gives kStatusRowIdBadPage; a slot not below the slots
// per page gives kStatusRowIdBadSlot. The limits come from the table through
// the registered limits source (vdb7_rowid_set_limits_source).
StatusCode vdb7_rowid_put(const VdbTable* table, uint8_t* buffer, int32_t length, RowId id);
StatusCode vdb7_rowid_get(const VdbTable* table, ByteSpan stored, RowId* out);

// What a type-7 row id is checked against: the header's high-water page and
// the table's records per data page.
struct Vdb7RowIdLimits {
  uint32_t high_water_page;
  uint32_t slots_per_page;
};

// vdb7_rowid_get without a table: the same checks against the given limits.
StatusCode vdb7_rowid_decode(ByteSpan stored, const Vdb7RowIdLimits& limits, RowId* out);

// How vdb7_rowid_get learns a table's limits; the table module registers it at
// start-up. Until one is registered (or for a null table) the limits are {0,
// 0}, so every stored row id is refused with kStatusRowIdBadPage. Returns the
// source that was registered before.
using Vdb7RowIdLimitsFn = Vdb7RowIdLimits (*)(const VdbTable* table);
Vdb7RowIdLimitsFn vdb7_rowid_set_limits_source(Vdb7RowIdLimitsFn fn);

// The three pairs in their fixed order: plain, checked, type 7.
extern const RowIdCodec kRowIdCodecs[3];
inline constexpr int kRowIdCodecPlain = 0;
inline constexpr int kRowIdCodecChecked = 1;
inline constexpr int kRowIdCodecType7 = 2;

// The old-format pair of this process: decided on the first call, the checked
// pair when the environment variable VDBROWIDCHECK is set (to any value),
// else the plain pair; later changes to the variable do not change it.
const RowIdCodec* vdb_rowid_codec();

// The type-7 pair.
inline const RowIdCodec* vdb7_rowid_codec() { return &kRowIdCodecs[kRowIdCodecType7]; }

// Room for the longest printed row id with its terminator.
inline constexpr size_t kRowIdTextSize = 26;

// Prints id as "[%d.%d]" (page, slot, each as a signed 32-bit number) into buf
// (always terminated when size > 0). Returns the length of the text.
int vdb_rowid_text(char* buf, size_t size, RowId id);

}  // namespace vorn
