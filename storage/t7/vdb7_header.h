// The type-7 file header as an in-memory record, the upgrade of headers
// written by earlier sub-versions, the partition bitmap and the other values
// derived from the header, as pure functions over byte buffers; and the
// counted header read and write of a table handle. Offsets come from
// storage/t7/vdb7_layout.h and storage/t7/vdb7_page_layout.h.
//
// What stays true:
// - Decoding reads only the fields of the layout; encoding writes every named
//   field and zero in every byte the layout leaves unused, so
//   encode(decode(header)) gives the header back with those bytes cleared.
// - Index descriptors and word-index entries are kept as their raw bytes:
//   the B+-tree and word-index code own their meaning.
// - Every count taken from the file is range-checked before it indexes
//   anything: a bad field gives its own status, never an assert.
// - A header of sub-version '0' to '3' is upgraded into the current layout
//   before any field is read from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

struct VdbTable;

// ---- Statuses -------------------------------------------------------------------
inline constexpr StatusCode kV7StatusNotTable = 0x00090009;    // byte 0 not 'V'
inline constexpr StatusCode kV7StatusNotType7 = 0x00090038;    // byte 1 not '7' or byte 2 above '5'
inline constexpr StatusCode kV7StatusSubVersion = 0x00090039;  // byte 2 not '0'..'5'
inline constexpr StatusCode kV7StatusBufferBad = 0x0009000B;   // buffer not 'V' '7' of the page size
inline constexpr StatusCode kV7StatusWriteShort = 0x00110082;  // header write fell short
inline constexpr StatusCode kV7StatusReadShort = 0x00110083;   // header read fell short
// Fields that would index or divide by a bad value (module 9, "Not a VDB
// table"): each its own code.
inline constexpr StatusCode kV7StatusPageSize = status_make(9, 0x50, 0);         // byte 3 not 8..64
inline constexpr StatusCode kV7StatusRecordLength = status_make(9, 0x51, 0);     // 4-5: no slot fits
inline constexpr StatusCode kV7StatusIndexCount = status_make(9, 0x52, 0);       // 70 above 18
inline constexpr StatusCode kV7StatusWordIndexCount = status_make(9, 0x53, 0);   // 1691 above 4
inline constexpr StatusCode kV7StatusExclusionCount = status_make(9, 0x54, 0);   // 2387 above 16
inline constexpr StatusCode kV7StatusBlobColumnCount = status_make(9, 0x55, 0);  // 2696 above 8
inline constexpr StatusCode kV7StatusWordIndexSlot = status_make(9, 0x56, 0);    // upgrade: entry byte 1
inline constexpr StatusCode kV7StatusPacking = status_make(9, 0x59, 0);          // 21 above 100

// ---- The header record -------------------------------------------------------
using Vdb7DescBytes = std::array<uint8_t, kV7IndexDescSize>;
using Vdb7WordEntryBytes = std::array<uint8_t, kV7WordEntrySize>;

struct Vdb7Header {
  uint8_t magic = kV7MagicLetter;
  uint8_t format = kV7FormatChar;
  uint8_t sub_version = kV7SubVersionNew;  // '4' or '5' after decoding
  uint8_t page_kb = 0;                     // page size / 1024
  uint16_t record_length = 0;
  uint32_t row_count = 0;
  uint32_t created_rows = 0;
  uint16_t owner = 0;  // exclusive owner partition, 0 = none
  uint8_t autoextend = 0;
  uint8_t packing = 0;
  uint32_t serial_counter = 0;
  uint16_t serial_column = 0;
  uint16_t stamp_tag = 0;
  uint32_t stamp_seconds = 0;
  uint16_t opener_count = 0;
  uint32_t free_page_head = 0;
  uint32_t room_chain_head = 0;
  uint32_t full_chain_head = 0;
  uint32_t high_water_page = 0;
  uint32_t data_pages = 0;
  uint32_t schema_page = 0;
  uint32_t default_page = 0;
  uint32_t file_pages = 0;
  uint8_t index_count = 0;  // at most 18
  std::array<Vdb7DescBytes, kV7MaxIndexes> indexes{};
  uint8_t word_index_count = 0;  // at most 4
  std::array<Vdb7WordEntryBytes, kV7MaxWordIndexes> word_entries{};
  uint16_t mod_time_column = 0;
  uint16_t list_column = 0;
  uint8_t list_count = 0;  // as stored; vdb7_special_columns clamps it
  std::array<uint8_t, kV7ListValuesMax> list_values{};
  uint16_t exclusion_column = 0;
  uint8_t exclusion_count = 0;  // at most 16
  std::array<uint8_t, kV7ExclusionValuesMax> exclusion_values{};
  std::array<uint32_t, kV7BlobClasses> blob_free_heads{};
  uint16_t millis_column = 0;
  uint8_t header_flags = 0;
  uint8_t blob_column_count = 0;  // at most 8
  std::array<uint16_t, kV7BlobColumnsMax> blob_columns{};
  // The partition bitmap; all zero when decoded from a short header.
  std::array<uint8_t, kV7BitmapSize> bitmap{};
};

// Checks the identity bytes of a header: kV7StatusNotTable when byte 0 is not
// 'V', kV7StatusNotType7 when byte 1 is not '7' or byte 2 is above '5',
// kV7StatusSubVersion when byte 2 is below '0'; kV7StatusReadShort when fewer
// than 3 bytes are given. 0 otherwise.
StatusCode vdb7_header_identify(const uint8_t* bytes, size_t length);

// Decodes a header of `length` bytes (2713 for a short header, 6809 or more
// for a full one). A header of sub-version '0' to '3' is upgraded on a copy
// first (it needs the full 6809 bytes); the record then holds its fields in
// the current layout with sub-version '4'. On success returns 0 with *out
// filled (the bitmap is read only from a full header). On failure *out is
// unspecified and the status names the first bad field, in this order:
// kV7StatusReadShort (too few bytes), the identity statuses, the upgrade's
// statuses, kV7StatusPageSize (byte 3 outside 8..64), kV7StatusRecordLength
// (below 5, or longer than a page holds after its 22-byte page header),
// kV7StatusIndexCount, kV7StatusWordIndexCount, kV7StatusExclusionCount,
// kV7StatusBlobColumnCount.
StatusCode vdb7_header_decode(const uint8_t* bytes, size_t length, Vdb7Header* out);

// Encodes the record into `out`: the short header (2713 bytes) or, with
// `full`, the full header (6809 bytes, the bitmap last). Every unused byte is
// written as zero; bytes of `out` beyond the written length are untouched.
// Returns 0, or kV7StatusWriteShort when `length` is below the size asked for
// (nothing written then).
StatusCode vdb7_header_encode(const Vdb7Header& header, uint8_t* out, size_t length, bool full);

// ---- Sub-version upgrade ------------------------------------------------------
// Brings a header of sub-version '0' to '3' into the current layout, in place:
// '0' and '1' first copy the 62 bytes at 5973 to 2096 and zero them; '2' (and
// after) widens the index descriptors from 58 to 90 bytes; '3' (and after)
// widens the word-index entries from 101 to 166 bytes, each taking the key
// parts of the descriptor its old byte 1 named and 0xFF in that byte; then
// byte 2 becomes '4' and byte 2418 0. '4' and '5' are left unchanged.
// `bytes` must hold at least 6809 bytes (kV7StatusReadShort otherwise); no
// byte at or beyond 6809 is read or written. *changed (may be null) tells
// whether anything was rewritten. Returns kV7StatusSubVersion outside
// '0'..'5'; kV7StatusIndexCount or kV7StatusWordIndexCount when byte 70 or
// byte 1691 of the old header is above its limit; kV7StatusWordIndexSlot when
// an old entry in use names a descriptor slot beyond 17. On failure the
// buffer may be partly rewritten.
StatusCode vdb7_header_upgrade(uint8_t* bytes, size_t length, bool* changed);

// The widening steps of the upgrade on their own, over a header buffer of at
// least 6809 bytes in the layout of sub-version '2' and '3' respectively.
// Descriptor slots from the index count n on are zeroed whole, so that every
// free slot keeps key length 0. After the m word entries written, the
// 404 - 101 m bytes of the old free entries are zeroed and the rest of the
// entry area, up to 2356, keeps what the move left there. Return 0 or the
// statuses named for the upgrade.
StatusCode vdb7_widen_index_descs(uint8_t* bytes, size_t length);
StatusCode vdb7_widen_word_entries(uint8_t* bytes, size_t length);

// ---- Derived values -----------------------------------------------------------
// Page size in bytes (byte 3 x 1024).
uint32_t vdb7_page_size(const Vdb7Header& header);
// Record slots in one data page: (page size - 22) / record length; 0 when the
// record length is 0 or longer than a page holds.
uint32_t vdb7_slots_per_page(uint32_t page_size, uint32_t record_length);
// The auto-extension percentage (0 to 155) and mode (0 to 7) of byte 20.
uint32_t vdb7_autoextend_percent(const Vdb7Header& header);
uint32_t vdb7_autoextend_mode(const Vdb7Header& header);

// The special columns a handle loads, with their flag bits: 1 modification
// time, 2 list column (count clamped to 20), 4 exclusion column, 8 millisecond
// timestamp. A position of 0 sets no flag.
inline constexpr uint8_t kV7SpecialModTime = 1;
inline constexpr uint8_t kV7SpecialList = 2;
inline constexpr uint8_t kV7SpecialExclusion = 4;
inline constexpr uint8_t kV7SpecialMillis = 8;
struct Vdb7SpecialColumns {
  uint16_t mod_time = 0;
  uint16_t list = 0;
  uint8_t list_count = 0;
  uint16_t exclusion = 0;
  uint16_t millis = 0;
  uint8_t flags = 0;
};
Vdb7SpecialColumns vdb7_special_columns(const Vdb7Header& header);

// ---- Partition bitmap (4096 bytes) ----------------------------------------------
// Whether partition p's bit is set; false for 0 and above 32768.
bool vdb7_bitmap_test(const uint8_t* bitmap, uint32_t partition);
// Sets or clears partition p's bit; nothing for 0 and above 32768.
void vdb7_bitmap_set(uint8_t* bitmap, uint32_t partition, bool on);
// The 1-based number of the first set bit (byte order, bit 0x80 first), 0
// when none is set.
uint32_t bitmap_first_set(const uint8_t* bitmap);
// Copies min(length, 4096) bitmap bytes to `buffer` and zeroes the rest of
// its `length` bytes.
void vdb7_bitmap_copy(const uint8_t* bitmap, uint8_t* buffer, size_t length);

// ---- Header I/O of a handle -------------------------------------------------------
// Reads the full (6809) or short (2713) header from offset 0 into t->header,
// counting one read of that length. Returns 0, or kV7StatusReadShort when
// fewer bytes came back. Read under the header lock, it is the header the
// row count's state is checked against (vdb_undo_count_check). REQUIRES:
// t->header holds a page buffer.
StatusCode vdb7_read_header(VdbTable* t, bool full);
// Writes the full or short header from t->header at offset 0, counting one
// write. kV7StatusBufferBad unless the buffer begins 'V', '7' and its byte 3
// equals t->page_size / 1024 (nothing written then); kV7StatusWriteShort when
// the write falls short; else 0. With t->header_in_memory set the buffer is
// the only copy that counts: only 'V' and '7' are checked, nothing written.
StatusCode vdb7_write_header(VdbTable* t, bool full);
// The fingerprint the row count's state keeps of a header (its short header,
// the first 2713 bytes of header; storage/core/vdb_undo.h).
uint64_t vdb7_header_fingerprint(const uint8_t* header);

// Upgrades the handle's header buffer (t->header, a page buffer of at least
// 6809 bytes) from an older sub-version, then writes it back (full or short
// as asked) when the header lock is held or the mode is 'X' or 'U', and the
// mode is not 'R'; a header already current is neither changed nor written.
// Returns the upgrade's statuses, the write's statuses, or 0.
StatusCode vdb7_upgrade_header(VdbTable* t, bool full);

// ---- Partition bookkeeping of a handle ----------------------------------------------
// These work on the handle's header buffer only; the caller reads and writes
// the header around them (under the header lock, or in mode 'X').
//
// The exclusive owner partition (header bytes 18-19); 0 without a header.
uint32_t vdb7_owner_partition(const VdbTable* t);
// The opener count (header bytes 36-37); -1 without a table or header.
int32_t vdb7_opener_count(const VdbTable* t);
// Owner = value and the whole partition bitmap zeroed.
void vdb7_clear_owner(VdbTable* t, uint32_t value);
// Registers (on) or deregisters this handle's partition. The handle is alone
// when no other handle of the same file is open in a writing mode in this
// process. on: when alone, set the partition's bit; unless
// partition_registered is already set, set it and, when alone, add 1 to the
// opener count (it stays at 65535 rather than wrap). off: when alone, clear
// the bit; when partition_registered is set, clear it and, when alone and the
// count is not 0, subtract 1. So each process counts once per file. Returns
// the opener count's high byte after the step.
uint32_t vdb7_set_partition(VdbTable* t, bool on);
// 1 when the opener count is 0: the owner becomes this handle's partition,
// the bitmap is zeroed and the partition registered (vdb7_set_partition on).
// Else 0, with blocking_pid = the process id of the first partition whose bit
// is set (0 when none, or when the process-status segment is not attached or
// does not hold that partition).
int vdb7_claim_exclusive(VdbTable* t);

}  // namespace vorn
