// The header block of an old-format table file (versions '2' to '6') as an
// in-memory record, its extents and the positions of index blocks and records,
// as pure functions over byte buffers. Offsets and widths come from
// storage/vdb_old_layout.h; no function here touches a file.
//
// What stays true:
// - Decoding reads only the fields of the layout: bytes the layout leaves
//   unnamed are ignored. Encoding makes a new header block and writes them as
//   zero (encode(decode(block)) gives the block back with those bytes
//   cleared); a block read from a file is changed in place instead, so that
//   those bytes stay as they were read.
// - Every value taken from the file is range-checked before anything uses it:
//   a bad field gives its own status, never an assert; a block or record
//   number that no extent holds gives a corruption status.
// - Fields stored in the header are kept as stored (a block-size byte of 0,
//   extent-count bytes of a version 2-5 header); the rules that read them are
//   in the derived-value functions below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "storage/old/vdb_old_layout.h"

namespace vorn {

// ---- Statuses ----------------------------------------------------------------
// Module 9 ("Not a VDB table") for header fields, module 17 for the extent
// tables, module 11 ("Index damaged") and 46 ("Data damaged") for numbers that
// lie in no extent.
inline constexpr StatusCode kOldStatusVersion = status_make(9, 0x03, 0);       // not '2'..'6'
inline constexpr StatusCode kOldStatusMagic = status_make(9, 0x04, 0);         // byte 0 not 'V'
inline constexpr StatusCode kOldStatusShort = status_make(9, 0x37, 0);         // block too short
inline constexpr StatusCode kOldStatusRecordLength = status_make(9, 0x40, 0);  // below 5
inline constexpr StatusCode kOldStatusIndexCount = status_make(9, 0x41, 0);    // above 9 / 18
inline constexpr StatusCode kOldStatusBlockSize = status_make(9, 0x42, 0);     // byte 7
inline constexpr StatusCode kOldStatusIndexExtents = status_make(9, 0x43, 0);  // byte 16
inline constexpr StatusCode kOldStatusDataExtents = status_make(9, 0x44, 0);   // byte 17
inline constexpr StatusCode kOldStatusKeyParts = status_make(9, 0x45, 0);      // parts longer than K
inline constexpr StatusCode kOldStatusExtentShort = status_make(17, 0x6E, 0);  // table cut off
inline constexpr StatusCode kOldStatusExtentForm = status_make(17, 0x6F, 0);   // malformed
inline constexpr StatusCode kOldStatusBlockNoExtent = status_make(11, 0x70, 0);
inline constexpr StatusCode kOldStatusRecordNoExtent = status_make(46, 0x70, 0);

// ---- Per-version geometry ------------------------------------------------------
struct VdbOldGeometry {
  uint32_t header_length;  // 512 or 1024
  int rowid_width;         // R: 3 or 4
  int block_ref_width;     // B: 2 or 3
  uint32_t desc_size;      // S: 32 or 52
  uint32_t max_indexes;    // 9 or 18
  uint32_t max_key_parts;  // 4 or 8
  uint32_t bitmap_offset;  // 352 (inside the header) or 1888 (in the file)
  bool bitmap_in_header;
  const VdbOldLayout* layout;  // the layout descriptor of the version
};

// The geometry of a version character; null outside '2'..'6'. Static.
const VdbOldGeometry* vdb_old_geometry(uint8_t version);

// The layout descriptor of a version character ('6' the large layout, every
// other the layout of versions 2-5).
const VdbOldLayout& vdb_old_layout(uint8_t version);

// ---- The header record -------------------------------------------------------
struct VdbOldKeyPart {
  uint16_t position = 0;  // 1-based; 0 ends the list
  uint8_t length = 0;
  uint8_t flags = 0;
};

struct VdbOldIndexDesc {
  uint16_t unused = 0;     // bytes 0-1, kept as found
  uint8_t key_length = 0;  // K; 0 = empty slot
  uint8_t kind = 0;        // 'N' = unique
  uint8_t height = 0;
  uint8_t node_capacity = 0;
  uint8_t leaf_capacity = 0;
  std::array<VdbOldKeyPart, kOld6MaxKeyParts> parts{};  // 4 used in versions 2-5
  uint32_t key_count = 0;                               // R bytes
  uint32_t root = 0;                                    // block references, B bytes each (number x index
  uint32_t first_leaf = 0;                              // unit, as stored)
  uint32_t last_leaf = 0;
};

struct VdbOldHeader {
  uint8_t magic = 0;             // 'V'
  uint8_t version = 0;           // '2' .. '6'
  uint16_t owner_partition = 0;  // byte 13 x 256 + byte 2; 0 = none
  uint8_t index_count = 0;
  uint16_t record_length = 0;
  uint8_t autoextend = 0;       // percentage / 5 in bits 0-4, mode in 5-7
  uint8_t block_size_byte = 0;  // as stored; see vdb_old_block_size
  uint8_t fill_percent = 0;
  uint32_t serial_counter = 0;
  uint16_t serial_column = 0;
  uint8_t index_extent_count = 0;  // byte 16 as stored (versions 2-5: read as 1)
  uint8_t data_extent_count = 0;   // byte 17 as stored (versions 2-5: read as 1)
  uint16_t index_unit_field = 0;   // versions 2-5, bytes 19-20
  uint32_t index_blocks = 0;       // B bytes
  uint32_t blocks_in_use = 0;
  uint32_t free_block_head = 0;
  uint32_t next_block = 0;
  uint16_t data_start = 0;    // versions 2-5, bytes 39-40, in units
  uint32_t record_slots = 0;  // R bytes
  uint32_t live_records = 0;
  uint32_t free_record_head = 0;
  uint32_t reset_mark = 0;  // versions 2-5, 3 bytes at 50
  uint32_t next_record = 0;
  uint16_t stamp_tag = 0;
  uint32_t stamp_seconds = 0;
  uint16_t opener_count = 0;
  std::array<VdbOldIndexDesc, kOld6MaxIndexes> indexes{};  // 9 used in 2-5
  // Versions 2-5 only: the partition bitmap at the end of the header block.
  // A version-6 bitmap lies outside the block (kOld6Bitmap) and stays zero
  // here.
  std::array<uint8_t, kOldBitmapSize> bitmap{};
};

// Decodes a header block. `length` is the number of bytes available at
// `bytes` (at least the version's header length; more is ignored).
// On success returns kStatusOk with *out filled. On failure *out is
// unspecified and the status names the first bad field, checked in this order:
// kOldStatusShort (fewer than 2 bytes, or fewer than the header length),
// kOldStatusMagic, kOldStatusVersion, kOldStatusRecordLength (below 5),
// kOldStatusBlockSize (above 127, or 0 in version 6), kOldStatusIndexCount
// (above 9 / 18), for version 6 kOldStatusIndexExtents and
// kOldStatusDataExtents (each must be 1 to 20), and kOldStatusKeyParts for
// an index in use (one of the first "number of indexes" descriptors, with a
// key length) whose key parts add up to more than its key length: every key
// buffer of the index is K bytes long.
StatusCode vdb_old_header_decode(const uint8_t* bytes, size_t length, VdbOldHeader* out);

// Encodes the record into the version's header length of bytes at `out`:
// every field at its offset, every other byte zero. Fields that the version
// does not have are not written. Returns kStatusOk, kOldStatusVersion for a
// version outside '2'..'6', or kOldStatusShort when `length` is below the
// header length (nothing written then).
StatusCode vdb_old_header_encode(const VdbOldHeader& header, uint8_t* out, size_t length);

// ---- Derived values (of a decoded header) --------------------------------------
// Index block size in bytes: byte 7 x 256, a 0 in versions 2-5 read as 2.
uint32_t vdb_old_block_size(const VdbOldHeader& header);
// 2 when a version 2-5 header holds 2 in bytes 19-20, else 1. Block references
// are stored as block number x index unit.
uint32_t vdb_old_index_unit(const VdbOldHeader& header);
// The auto-extension percentage (0 to 155) and mode (0 to 7) of byte 6.
uint32_t vdb_old_autoextend_percent(const VdbOldHeader& header);
uint32_t vdb_old_autoextend_mode(const VdbOldHeader& header);

// ---- Extents -------------------------------------------------------------------
struct VdbOldExtent {
  uint32_t first = 0;  // number of its first block or record slot
  uint32_t count = 0;
  uint64_t base = 0;  // byte offset of its start in the file
};

// The extents of one file: the index extents, then the data extents.
struct VdbOldExtentSet {
  std::array<VdbOldExtent, 2 * kOldMaxExtentsPerKind> items{};
  uint32_t index_count = 0;
  uint32_t data_count = 0;

  const VdbOldExtent* index() const { return items.data(); }
  const VdbOldExtent* data() const { return items.data() + index_count; }
};

// Reads one version-6 extent table of `count` entries (1 to 20) from `bytes`,
// the file's bytes from the table's position on (`length` of them; count x 16
// are required whatever the form). Standard form (first 4 bytes 0): `count`
// entries, *advance = count x 16. Compact form (first 4 bytes 1 in either byte
// order): one extent {1, count, base} in the marker's order, *compact = true,
// *advance = 12 when bytes 12-15 hold a marker too, else 16; the compact form
// describes that one extent whatever `count` says. Returns
// kOldStatusExtentShort, or kOldStatusExtentForm for any other first word.
StatusCode vdb_old_read_extent_table(const uint8_t* bytes, size_t length, uint32_t count, VdbOldExtent* out,
                                     size_t* advance, bool* compact);

// The extents of a decoded header. Version 6 reads the index table and then the
// data table from `tables`, the file's bytes from offset 1024 on (`length` of
// them); *compact tells whether the index table was in the compact form (the
// engine then rewrites both in the 16-byte form). Versions 2-5 compute one
// extent of each kind from the header ({1, index blocks, block size} and
// {1, record slots, data start x unit}) and ignore `tables`.
// Returns the statuses of vdb_old_read_extent_table, kOldStatusExtentForm for
// extents that vdb_old_extents_check refuses, or kOldStatusVersion.
StatusCode vdb_old_extents_load(const VdbOldHeader& header, const uint8_t* tables, size_t length, VdbOldExtentSet* out,
                                bool* compact);

// Whether every extent of the set names numbers and bytes that can exist:
// its first number from 1 (a stored first - 1 of 0xFFFFFFFF wraps to 0), its
// last number (first + count - 1) within 32 bits and its end (base + count x
// size, the block size for index extents and the record length for data
// extents) within the signed 64-bit file range. kStatusOk, or
// kOldStatusExtentForm for the first extent that does not.
StatusCode vdb_old_extents_check(const VdbOldExtentSet& extents, uint32_t block_size, uint32_t record_length);

// Writes `count` extents in the 16-byte form (first - 1, count, base) at `out`,
// which must hold count x 16 bytes.
void vdb_old_extent_table_encode(const VdbOldExtent* extents, uint32_t count, uint8_t* out);

// Writes both tables of a version-6 file in the 16-byte form, the index table
// first and the data table right after it, into `out` (for the file at offset
// 1024). Returns kOldStatusExtentShort when `length` is below
// (index_count + data_count) x 16.
StatusCode vdb_old_extents_encode(const VdbOldExtentSet& extents, uint8_t* out, size_t length);

// ---- Positions -----------------------------------------------------------------
// The offset of number n (from 1) through the extents [list, list + count)
// of items of size bytes, or false when none holds it or the offset leaves
// the file's range. Inline: an index search asks it for every block.
inline bool vdb_old_extent_position(const VdbOldExtent* list, uint32_t count, uint32_t size, uint32_t n,
                                    uint64_t* offset) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  for (uint32_t i = 0; i < count; ++i) {
    const VdbOldExtent& e = list[i];
    // In 64 bits: a number below first wraps far above any count.
    const uint64_t index = uint64_t{n} - e.first;
    if (index >= e.count) continue;
    // index < 2^32 and size < 2^32: the product fits in 64 bits.
    const uint64_t within = index * size;
    if (e.base > kMaxOffset || within > kMaxOffset - e.base) return false;
    *offset = e.base + within;
    return true;
  }
  return false;
}

// The file offset of index block `block` (from 1) through the index extents:
// base + (block - first) x block_size of the extent holding it. A block that no
// extent holds, or an offset beyond 2^63 - 1, gives kOldStatusBlockNoExtent.
inline StatusCode vdb_old_block_position(const VdbOldExtentSet& extents, uint32_t block_size, uint32_t block,
                                         uint64_t* offset) {
  return vdb_old_extent_position(extents.index(), extents.index_count, block_size, block, offset)
             ? kStatusOk
             : kOldStatusBlockNoExtent;
}

// The file offset of record `record` (from 1) through the data extents, as for
// blocks with the record length; kOldStatusRecordNoExtent when no extent holds
// it.
inline StatusCode vdb_old_record_position(const VdbOldExtentSet& extents, uint32_t record_length,
                                          uint32_t record, uint64_t* offset) {
  return vdb_old_extent_position(extents.data(), extents.data_count, record_length, record, offset)
             ? kStatusOk
             : kOldStatusRecordNoExtent;
}

// ---- Partition bitmap (160 bytes) ----------------------------------------------
// Whether partition p's bit is set; false for 0 and above 1280.
bool vdb_old_bitmap_test(const uint8_t* bitmap, uint32_t partition);
// Sets or clears partition p's bit; nothing for 0 and above 1280.
void vdb_old_bitmap_set(uint8_t* bitmap, uint32_t partition, bool on);
// The 1-based number of the first set bit, 0 when none is set.
uint32_t bitmap160_first_set(const uint8_t* bitmap);

}  // namespace vorn
