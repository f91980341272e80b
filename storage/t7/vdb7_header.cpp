// Type-7 header record, upgrade, bitmap and header I/O over byte buffers.
// The widening steps move the tail of the header upwards with memmove over
// half-open ranges that end at the old layout's full size, so that no byte at
// or beyond 6809 is ever touched.
#include "storage/t7/vdb7_header.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/old/vdb_old.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_page_layout.h"

namespace vorn {

namespace {

uint16_t get16(const uint8_t* b, uint32_t at) { return static_cast<uint16_t>(get_be(b + at, 2)); }
uint32_t get32(const uint8_t* b, uint32_t at) { return get_be(b + at, 4); }

// Copies fields without judging them; validate runs afterwards. The loops therefore run over the
// fixed slot maxima and not over the counts in the header, which may still be out of range here.
void decode_fields(const uint8_t* b, bool full, Vdb7Header* h) {
  h->magic = b[kV7Magic];
  h->format = b[kV7Format];
  h->sub_version = b[kV7SubVersion];
  h->page_kb = b[kV7PageKb];
  h->record_length = get16(b, kV7RecordLength);
  h->row_count = get32(b, kV7RowCount);
  h->created_rows = get32(b, kV7CreatedRows);
  h->owner = get16(b, kV7Owner);
  h->autoextend = b[kV7AutoExtend];
  h->packing = b[kV7Packing];
  h->serial_counter = get32(b, kV7SerialCounter);
  h->serial_column = get16(b, kV7SerialColumn);
  h->stamp_tag = get16(b, kV7StampTag);
  h->stamp_seconds = get32(b, kV7StampSeconds);
  h->opener_count = get16(b, kV7OpenerCount);
  h->free_page_head = get32(b, kV7FreePageHead);
  h->room_chain_head = get32(b, kV7RoomChainHead);
  h->full_chain_head = get32(b, kV7FullChainHead);
  h->high_water_page = get32(b, kV7HighWaterPage);
  h->data_pages = get32(b, kV7DataPages);
  h->schema_page = get32(b, kV7SchemaPage);
  h->default_page = get32(b, kV7DefaultPage);
  h->file_pages = get32(b, kV7FilePages);
  h->index_count = b[kV7IndexCount];
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    // Descriptors stay raw bytes, free slots included, so that vdb7_header_encode can put them
    // back unchanged.
    std::memcpy(h->indexes[i].data(), b + kV7IndexDescs + i * kV7IndexDescSize, kV7IndexDescSize);
  }
  h->word_index_count = b[kV7WordIndexCount];
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    std::memcpy(h->word_entries[i].data(), b + kV7WordEntries + i * kV7WordEntrySize, kV7WordEntrySize);
  }
  h->mod_time_column = get16(b, kV7ModTimeColumn);
  h->list_column = get16(b, kV7ListColumn);
  h->list_count = b[kV7ListCount];
  std::memcpy(h->list_values.data(), b + kV7ListValues, kV7ListValuesMax);
  h->exclusion_column = get16(b, kV7ExclusionColumn);
  h->exclusion_count = b[kV7ExclusionCount];
  std::memcpy(h->exclusion_values.data(), b + kV7ExclusionValues, kV7ExclusionValuesMax);
  for (uint32_t i = 0; i < kV7BlobClasses; ++i) h->blob_free_heads[i] = get32(b, kV7BlobFreeHeads + 4 * i);
  h->millis_column = get16(b, kV7MillisColumn);
  h->header_flags = b[kV7HeaderFlags];
  h->blob_column_count = b[kV7BlobColumnCount];
  for (uint32_t i = 0; i < kV7BlobColumnsMax; ++i) h->blob_columns[i] = get16(b, kV7BlobColumns + 2 * i);
  if (full) {
    std::memcpy(h->bitmap.data(), b + kV7PartitionBitmap, kV7BitmapSize);
  } else {
    // A short header does not reach the partition bitmap. Clearing it keeps bits of an earlier
    // decode into the same record from surviving.
    h->bitmap.fill(0);
  }
}

// The checks of the fields that size or index something.
StatusCode validate(const Vdb7Header& h) {
  // The page size is checked first because the record-length check below computes with it.
  if (h.page_kb < kV7PageKbMin || h.page_kb > kV7PageKbMax) return kV7StatusPageSize;
  // A record length that leaves no slot on a data page is refused, so accepted headers have at
  // least one slot per page.
  if (h.record_length < kV7MinRecordLength || vdb7_slots_per_page(vdb7_page_size(h), h.record_length) == 0) {
    return kV7StatusRecordLength;
  }
  if (h.packing > kV7PackingMax) return kV7StatusPacking;
  if (h.index_count > kV7MaxIndexes) return kV7StatusIndexCount;
  if (h.word_index_count > kV7MaxWordIndexes) return kV7StatusWordIndexCount;
  // The list count is not refused here; vdb7_special_columns limits it to kV7ListValuesMax when it
  // is used.
  if (h.exclusion_count > kV7ExclusionValuesMax) return kV7StatusExclusionCount;
  if (h.blob_column_count > kV7BlobColumnsMax) return kV7StatusBlobColumnCount;
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_header_identify(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length <= kV7SubVersion) return kV7StatusReadShort;
  if (bytes[kV7Magic] != kV7MagicLetter) return kV7StatusNotTable;
  // A sub-version above the last known one counts as another file type, while one below the first
  // gets its own status in the next check.
  if (bytes[kV7Format] != kV7FormatChar || bytes[kV7SubVersion] > kV7SubVersionLast) return kV7StatusNotType7;
  if (bytes[kV7SubVersion] < kV7SubVersionFirst) return kV7StatusSubVersion;
  return kStatusOk;
}

StatusCode vdb7_header_decode(const uint8_t* bytes, size_t length, Vdb7Header* out) {
  StatusCode s = vdb7_header_identify(bytes, length);
  if (s != kStatusOk) return s;
  // The short size is enough for the current layout. Older layouts need the full size, checked
  // below, because the upgrade shifts bytes up to the end of the full header.
  if (length < kV7HeaderShortSize) return kV7StatusReadShort;
  // Every field is written straight into *out (unspecified on failure): a
  // header is decoded on each reload, and the record is some 7 KB.
  if (bytes[kV7SubVersion] < kV7SubVersionNew) {
    // An older layout: upgrade a copy of the full header, then read that.
    if (length < kV7HeaderFullSize) return kV7StatusReadShort;
    // The upgrade works in place, so it gets a copy and the caller's bytes keep their old layout.
    std::array<uint8_t, kV7HeaderFullSize> copy;
    std::memcpy(copy.data(), bytes, kV7HeaderFullSize);
    s = vdb7_header_upgrade(copy.data(), copy.size(), nullptr);
    if (s != kStatusOk) return s;
    decode_fields(copy.data(), true, out);
  } else {
    decode_fields(bytes, length >= kV7HeaderFullSize, out);
  }
  return validate(*out);
}

// The counterpart of decode_fields: a field added to one has to be added to the other at the same
// offset. Values are written unchecked and always in the current layout, which fits decoded older
// headers because their upgrade also sets the sub-version.
StatusCode vdb7_header_encode(const Vdb7Header& h, uint8_t* out, size_t length, bool full) {
  const uint32_t size = full ? kV7HeaderFullSize : kV7HeaderShortSize;
  if (out == nullptr || length < size) return kV7StatusWriteShort;
  // Bytes that belong to no field come out as 0, so a decode followed by an encode does not
  // preserve them.
  std::memset(out, 0, size);
  out[kV7Magic] = h.magic;
  out[kV7Format] = h.format;
  out[kV7SubVersion] = h.sub_version;
  out[kV7PageKb] = h.page_kb;
  put_be(out + kV7RecordLength, h.record_length, 2);
  put_be(out + kV7RowCount, h.row_count, 4);
  put_be(out + kV7CreatedRows, h.created_rows, 4);
  put_be(out + kV7Owner, h.owner, 2);
  out[kV7AutoExtend] = h.autoextend;
  out[kV7Packing] = h.packing;
  put_be(out + kV7SerialCounter, h.serial_counter, 4);
  put_be(out + kV7SerialColumn, h.serial_column, 2);
  put_be(out + kV7StampTag, h.stamp_tag, 2);
  put_be(out + kV7StampSeconds, h.stamp_seconds, 4);
  put_be(out + kV7OpenerCount, h.opener_count, 2);
  put_be(out + kV7FreePageHead, h.free_page_head, 4);
  put_be(out + kV7RoomChainHead, h.room_chain_head, 4);
  put_be(out + kV7FullChainHead, h.full_chain_head, 4);
  put_be(out + kV7HighWaterPage, h.high_water_page, 4);
  put_be(out + kV7DataPages, h.data_pages, 4);
  put_be(out + kV7SchemaPage, h.schema_page, 4);
  put_be(out + kV7DefaultPage, h.default_page, 4);
  put_be(out + kV7FilePages, h.file_pages, 4);
  out[kV7IndexCount] = h.index_count;
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    std::memcpy(out + kV7IndexDescs + i * kV7IndexDescSize, h.indexes[i].data(), kV7IndexDescSize);
  }
  out[kV7WordIndexCount] = h.word_index_count;
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    std::memcpy(out + kV7WordEntries + i * kV7WordEntrySize, h.word_entries[i].data(), kV7WordEntrySize);
  }
  put_be(out + kV7ModTimeColumn, h.mod_time_column, 2);
  put_be(out + kV7ListColumn, h.list_column, 2);
  out[kV7ListCount] = h.list_count;
  std::memcpy(out + kV7ListValues, h.list_values.data(), kV7ListValuesMax);
  put_be(out + kV7ExclusionColumn, h.exclusion_column, 2);
  out[kV7ExclusionCount] = h.exclusion_count;
  std::memcpy(out + kV7ExclusionValues, h.exclusion_values.data(), kV7ExclusionValuesMax);
  for (uint32_t i = 0; i < kV7BlobClasses; ++i) put_be(out + kV7BlobFreeHeads + 4 * i, h.blob_free_heads[i], 4);
  put_be(out + kV7MillisColumn, h.millis_column, 2);
  out[kV7HeaderFlags] = h.header_flags;
  out[kV7BlobColumnCount] = h.blob_column_count;
  for (uint32_t i = 0; i < kV7BlobColumnsMax; ++i) put_be(out + kV7BlobColumns + 2 * i, h.blob_columns[i], 2);
  // A short encode leaves the caller's bytes from the short size on untouched, the bitmap among
  // them.
  if (full) std::memcpy(out + kV7PartitionBitmap, h.bitmap.data(), kV7BitmapSize);
  return kStatusOk;
}

// ---- Upgrade --------------------------------------------------------------------

StatusCode vdb7_widen_index_descs(uint8_t* b, size_t length) {
  if (b == nullptr || length < kV7HeaderFullSize) return kV7StatusReadShort;
  const uint32_t n = b[kV7IndexCount];
  if (n > kV7MaxIndexes) return kV7StatusIndexCount;
  // The old descriptors are saved because the wider slots overrun them: new slot 1 covers bytes
  // 161 to 250, while old descriptor 2 starts at 187.
  std::array<uint8_t, kV7MaxIndexes * kV7OldDescSize> old;
  std::memcpy(old.data(), b + kV7IndexDescs, old.size());
  // [1115, 5973) -> [1691, 6549).
  std::memmove(b + kV7OldDescsEnd + kV7DescWidening, b + kV7OldDescsEnd, kV7Sub2FullSize - kV7OldDescsEnd);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* d = b + kV7IndexDescs + i * kV7IndexDescSize;
    std::memcpy(d, old.data() + i * kV7OldDescSize, kV7OldDescSize);
    // Each descriptor grows from 58 to 90 bytes, and the 32 added bytes start at 0. Over 18 slots
    // that makes the 576 bytes by which the tail moves.
    std::memset(d + kV7OldDescSize, 0, kV7IndexDescSize - kV7OldDescSize);
  }
  // Free slots are zeroed whole. Zeroing only the old free slots' 1044 - 58 n
  // bytes would leave the rest of the area, up to 1691, holding what the move
  // left there: a copy of the old word-index entries (extra characters, root
  // page, tree height ...) and special-column fields, some of it on the key
  // length of a free slot, which would then read as an index.
  const uint32_t free_from = kV7IndexDescs + n * kV7IndexDescSize;
  // With two indexes this clears 251 up to 1691, which is exactly the 16 free slots of 90 bytes.
  std::memset(b + free_from, 0, kV7WordIndexCount - free_from);
  return kStatusOk;
}

StatusCode vdb7_widen_word_entries(uint8_t* b, size_t length) {
  if (b == nullptr || length < kV7HeaderFullSize) return kV7StatusReadShort;
  const uint32_t m = b[kV7WordIndexCount];
  if (m > kV7MaxWordIndexes) return kV7StatusWordIndexCount;
  // Saved for the same reason as the descriptors: an entry grows from 101 to 166 bytes, so new
  // entry 0 reaches past 1793, where old entry 1 begins.
  std::array<uint8_t, kV7MaxWordIndexes * kV7OldWordEntrySize> old;
  std::memcpy(old.data(), b + kV7WordEntries, old.size());
  // The descriptor slot each entry names must exist before anything moves.
  for (uint32_t i = 0; i < m; ++i) {
    // The slot number is used below to address a descriptor; 18 or more would point behind the
    // descriptor area.
    if (old[i * kV7OldWordEntrySize + kV7WordSortIndex] >= kV7MaxIndexes) return kV7StatusWordIndexSlot;
  }
  // [2096, 6549) -> [2356, 6809).
  std::memmove(b + kV7OldWordsEnd + kV7WordWidening, b + kV7OldWordsEnd, kV7Sub3FullSize - kV7OldWordsEnd);
  for (uint32_t i = 0; i < m; ++i) {
    const uint8_t* o = old.data() + i * kV7OldWordEntrySize;
    // Addressed with the wide slot size, so the descriptors must have been widened before this
    // function runs.
    const uint8_t* desc = b + kV7IndexDescs + o[kV7WordSortIndex] * kV7IndexDescSize;
    uint8_t* e = b + kV7WordEntries + i * kV7WordEntrySize;
    std::memcpy(e, o, kV7OldWordEntrySize);
    // The entry stops referring to a descriptor and carries its own copy of the key parts. The old
    // slot number is still read from the saved copy, so replacing the byte here is harmless to the
    // lookup above.
    e[kV7WordSortIndex] = kV7WordSortUpgraded;
    e[kV7WordKeyPartCount] = desc[kV7DescKeyPartCount];
    std::memcpy(e + kV7WordKeyParts, desc + kV7DescKeyParts, kV7KeyPartsSize);
  }
  // The old free entries' 404 - 101 m bytes are zeroed; the rest of the entry
  // area, up to 2356, keeps what the move left there. Of a free entry's
  // in-use byte 26 that rest holds only an old byte the old layout leaves
  // unused (entry 3's, for m up to 1, from old byte 2216).
  const uint32_t free_from = kV7WordEntries + m * kV7WordEntrySize;
  std::memset(b + free_from, 0, (kV7MaxWordIndexes - m) * kV7OldWordEntrySize);
  return kStatusOk;
}

// Brings any older layout to the current one in place, by running just the steps its sub-version
// needs. The buffer must hold the full current size even when the old header is shorter, since the
// tail grows into it.
StatusCode vdb7_header_upgrade(uint8_t* b, size_t length, bool* changed) {
  if (changed != nullptr) *changed = false;
  if (b == nullptr || length < kV7HeaderFullSize) return kV7StatusReadShort;
  const uint8_t s = b[kV7SubVersion];
  if (s < kV7SubVersionFirst || s > kV7SubVersionLast) return kV7StatusSubVersion;
  // A current header passes through untouched with changed left false, so calling this again does
  // nothing.
  if (s >= kV7SubVersionNew) return kStatusOk;
  // Both counts are checked before the first byte changes.
  if (s <= kV7SubVersionNarrowDescs && b[kV7IndexCount] > kV7MaxIndexes) return kV7StatusIndexCount;
  // Done first, so that the widening meets one common layout for all sub-versions up to
  // kV7SubVersionNarrowDescs. The source block is cleared to leave no second copy of its fields.
  if (s < kV7SubVersionNarrowDescs) {
    std::memcpy(b + kV7Sub01Target, b + kV7Sub01Block, kV7Sub01BlockSize);
    std::memset(b + kV7Sub01Block, 0, kV7Sub01BlockSize);
  }
  StatusCode st = kStatusOk;
  // The narrowest layout takes both steps, its end moving from 5973 to 6549 and then to 6809; the
  // one after it takes only the second. The order matters because the word entries copy key parts
  // out of the wide descriptors.
  if (s <= kV7SubVersionNarrowDescs) st = vdb7_widen_index_descs(b, length);
  if (st == kStatusOk) st = vdb7_widen_word_entries(b, length);
  if (st != kStatusOk) return st;
  // Set only after every step has succeeded, so a header whose upgrade failed is not marked as
  // current.
  b[kV7SubVersion] = kV7SubVersionNew;
  b[kV7HeaderFlags] = 0;
  if (changed != nullptr) *changed = true;
  return kStatusOk;
}

// ---- Derived values ---------------------------------------------------------------

uint32_t vdb7_page_size(const Vdb7Header& h) { return uint32_t{h.page_kb} * kV7PageUnit; }

uint32_t vdb7_slots_per_page(uint32_t page_size, uint32_t record_length) {
  // The result 0 covers both a record length of 0, which would otherwise divide by zero, and a
  // page with no space behind its header, where the subtraction would wrap around. validate treats
  // 0 as a bad record length.
  if (record_length == 0 || page_size <= kV7PageHeaderSize) return 0;
  return (page_size - kV7PageHeaderSize) / record_length;
}

// The low bits count steps of five percent, so a stored 3 means 15.
uint32_t vdb7_autoextend_percent(const Vdb7Header& h) { return (h.autoextend & kV7AutoExtendPercentMask) * 5u; }

uint32_t vdb7_autoextend_mode(const Vdb7Header& h) {
  return static_cast<uint32_t>(h.autoextend) >> kV7AutoExtendModeShift;
}

// A column position of 0 means that the table has no such column; its flag and fields then keep
// their defaults.
Vdb7SpecialColumns vdb7_special_columns(const Vdb7Header& h) {
  Vdb7SpecialColumns c;
  if (h.list_column != 0) {
    c.list = h.list_column;
    // Limited to the size of the value array, so that a reader going by this count stays within
    // list_values.
    c.list_count = static_cast<uint8_t>(std::min<uint32_t>(h.list_count, kV7ListValuesMax));
    c.flags |= kV7SpecialList;
  }
  if (h.millis_column != 0) {
    c.millis = h.millis_column;
    c.flags |= kV7SpecialMillis;
  }
  if (h.mod_time_column != 0) {
    c.mod_time = h.mod_time_column;
    c.flags |= kV7SpecialModTime;
  }
  if (h.exclusion_column != 0) {
    c.exclusion = h.exclusion_column;
    c.flags |= kV7SpecialExclusion;
  }
  return c;
}

// ---- Partition bitmap -------------------------------------------------------------

bool vdb7_bitmap_test(const uint8_t* bitmap, uint32_t partition) {
  // Partitions are numbered from 1, so 0 is never registered and would wrap to a huge bit number
  // below.
  if (partition == 0 || partition > kV7BitmapPartitions) return false;
  const uint32_t bit = partition - 1;
  return (bitmap[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

void vdb7_bitmap_set(uint8_t* bitmap, uint32_t partition, bool on) {
  if (partition == 0 || partition > kV7BitmapPartitions) return;
  // The highest bit of a byte stands for its lowest partition: partition 10 is bit 9, held in byte
  // 1 under mask 0x40.
  const uint32_t bit = partition - 1;
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
  bitmap[bit / 8] = static_cast<uint8_t>(on ? (bitmap[bit / 8] | mask) : (bitmap[bit / 8] & ~mask));
}

// Returns the lowest registered partition, or 0 for an empty bitmap, which no partition number can
// equal. Bytes 00 20 give 1 * 8 + 2 + 1 = 11.
uint32_t bitmap_first_set(const uint8_t* bitmap) {
  for (uint32_t i = 0; i < kV7BitmapSize; ++i) {
    if (bitmap[i] == 0) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if ((bitmap[i] & (0x80u >> bit)) != 0) return i * 8 + bit + 1;
    }
  }
  return 0;
}

void vdb7_bitmap_copy(const uint8_t* bitmap, uint8_t* buffer, size_t length) {
  // A buffer shorter than the bitmap gets only the lowest partitions; a longer one is filled up
  // with zeros.
  const size_t n = std::min<size_t>(length, kV7BitmapSize);
  std::memcpy(buffer, bitmap, n);
  if (length > n) std::memset(buffer + n, 0, length - n);
}

// ---- Header I/O ------------------------------------------------------------------

StatusCode vdb7_read_header(VdbTable* t, bool full) {
  vdb_header_unsettle(t);
  const uint32_t size = full ? kV7HeaderFullSize : kV7HeaderShortSize;
  if (vdb_header_pread(t, 0, t->header, size, size) != kStatusOk) return kV7StatusReadShort;
  // The row count is compared only under the header lock. The check covers the short size, which
  // both kinds of read have just filled.
  if (t->header_locked) vdb_undo_count_check(t, get_be(t->header + kV7RowCount, 4), t->header, kV7HeaderShortSize);
  return kStatusOk;
}

StatusCode vdb7_write_header(VdbTable* t, bool full) {
  vdb_header_unsettle(t);
  const uint8_t* b = t->header;
  // Tested before the in-memory return, so a damaged buffer is reported even when nothing would go
  // to the file.
  if (b == nullptr || b[kV7Magic] != kV7MagicLetter || b[kV7Format] != kV7FormatChar) return kV7StatusBufferBad;
  if (t->header_in_memory) return kStatusOk;
  // The page size in the buffer has to match the one the handle works with, since page positions
  // in the file depend on it.
  if (uint32_t{b[kV7PageKb]} != t->page_size / kV7PageUnit) return kV7StatusBufferBad;
  const uint32_t size = full ? kV7HeaderFullSize : kV7HeaderShortSize;
  // A short write stops before the partition bitmap, so changes to the bitmap reach the file only
  // with full set.
  if (vdb_header_pwrite(t, 0, b, size, size) != kStatusOk) return kV7StatusWriteShort;
  // Recorded only once the write has succeeded, over the same short range that vdb7_read_header
  // checks.
  vdb_undo_count_header(t, get_be(b + kV7RowCount, 4), b, kV7HeaderShortSize);
  return kStatusOk;
}

uint64_t vdb7_header_fingerprint(const uint8_t* header) { return vdb_undo_fingerprint(header, kV7HeaderShortSize); }

StatusCode vdb7_upgrade_header(VdbTable* t, bool full) {
  bool changed = false;
  // The upgrade refuses anything below the full header size, so the header buffer must be at least
  // that long whatever the page size.
  const size_t length = std::max<size_t>(t->page_size, kV7HeaderFullSize);
  StatusCode s = vdb7_header_upgrade(t->header, length, &changed);
  if (s != kStatusOk || !changed) return s;
  // Other handles keep the upgraded header in memory only, and the file stays in its old layout.
  // Mode 'R' does not write even while it holds the header lock.
  const bool writer = t->header_locked != 0 || t->mode == 'X' || t->mode == 'U';
  if (writer && t->mode != 'R') return vdb7_write_header(t, full);
  return kStatusOk;
}

// ---- Partition bookkeeping ---------------------------------------------------------

uint32_t vdb7_owner_partition(const VdbTable* t) { return t->header == nullptr ? 0 : get_be(t->header + kV7Owner, 2); }

int32_t vdb7_opener_count(const VdbTable* t) {
  // The value -1 tells a handle without a header from a table that has no openers.
  if (t == nullptr || t->header == nullptr) return -1;
  return static_cast<int32_t>(get_be(t->header + kV7OpenerCount, 2));
}

// Sets the owner and drops every partition bit, but leaves the opener count alone. Changes only
// the buffer; the caller has to write the full header.
void vdb7_clear_owner(VdbTable* t, uint32_t value) {
  put_be(t->header + kV7Owner, value, 2);
  std::memset(t->header + kV7PartitionBitmap, 0, kV7BitmapSize);
}

uint32_t vdb7_set_partition(VdbTable* t, bool on) {
  uint8_t* bitmap = t->header + kV7PartitionBitmap;
  // The bitmap bit and the opener count change only when same_file_alone reports non-zero. The
  // handle's own registered flag changes either way.
  const bool alone = same_file_alone(t) != 0;
  const uint32_t me = static_cast<uint32_t>(t->partition);
  uint32_t count = get_be(t->header + kV7OpenerCount, 2);
  if (on) {
    if (alone) vdb7_bitmap_set(bitmap, me, true);
    // The flag makes a repeated call harmless: a handle is counted once however often it
    // registers, and is taken off only if it had registered.
    if (!t->partition_registered) {
      t->partition_registered = 1;
      // The count stops at 65535, because one more would be stored in its two bytes as 0, which
      // vdb7_claim_exclusive reads as no openers.
      if (alone && count < 0xFFFF) ++count;
    }
  } else {
    if (alone) vdb7_bitmap_set(bitmap, me, false);
    if (t->partition_registered) {
      t->partition_registered = 0;
      if (alone && count != 0) --count;
    }
  }
  put_be(t->header + kV7OpenerCount, count, 2);
  // Returns the count's high byte, so 255 openers give 0 and 256 give 1.
  return count >> 8;
}

int vdb7_claim_exclusive(VdbTable* t) {
  // Any counted opener refuses the claim. The pid reported belongs to the lowest registered
  // partition and stays 0 when the bitmap names none, so the bitmap must be loaded for it to mean
  // anything.
  if (get_be(t->header + kV7OpenerCount, 2) != 0) {
    int32_t pid = 0;
    const uint32_t first = bitmap_first_set(t->header + kV7PartitionBitmap);
    if (first != 0) vdb_old_partition_pid(first, &pid);
    t->blocking_pid = pid;
    return 0;
  }
  // The owner is set first because that step wipes the bitmap; in the other order the partition's
  // own new bit would be lost.
  vdb7_clear_owner(t, static_cast<uint32_t>(t->partition));
  vdb7_set_partition(t, true);
  return 1;
}

}  // namespace vorn
