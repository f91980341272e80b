// Old-format header block, extents and positions over byte buffers. The
// version-dependent header positions are taken from the layout descriptor of
// the version, as the rest of the engine takes them.
#include "storage/old/vdb_old_header.h"

#include <cstring>
#include <limits>

#include "runtime/base/bytes.h"

namespace vorn {

namespace {

// Shared by versions '2' to '5'. The descriptor codec and both header codecs run the same code for
// each version and take widths, slot counts and positions from one of these two records, so a
// change here alters reading and writing together.
constexpr VdbOldGeometry kGeometry25 = {
    .header_length = kOld25HeaderLength,
    .rowid_width = kOld25RowIdWidth,
    .block_ref_width = kOld25BlockRefWidth,
    .desc_size = kOld25DescSize,
    .max_indexes = kOld25MaxIndexes,
    .max_key_parts = kOld25MaxKeyParts,
    .bitmap_offset = kOld25Bitmap,
    .bitmap_in_header = true,
    .layout = &kOldLayout25,
};

// Here bitmap_offset is a position in the file, beyond the 1024-byte header block, so it must not
// be applied to a header buffer; bitmap_in_header is what the encoder tests before it touches the
// bitmap.
constexpr VdbOldGeometry kGeometry6 = {
    .header_length = kOld6HeaderLength,
    .rowid_width = kOld6RowIdWidth,
    .block_ref_width = kOld6BlockRefWidth,
    .desc_size = kOld6DescSize,
    .max_indexes = kOld6MaxIndexes,
    .max_key_parts = kOld6MaxKeyParts,
    .bitmap_offset = kOld6Bitmap,
    .bitmap_in_header = false,
    .layout = &kOldLayout6,
};

// The largest block-size byte whose block size (x 256) fits the signed 16-bit
// block size the table handle keeps.
constexpr uint8_t kMaxBlockSizeByte = 127;

// Kept unsigned so that the extent checks can compare and subtract in uint64_t without mixing
// signs.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool is_version6(uint8_t version) { return version == kOldVersionLarge; }

// True when the n bytes at p are all zero.
bool all_zero(const uint8_t* p, uint32_t n) {
  // Only zero or non-zero matters, so the words can be OR-ed in whatever byte order the machine
  // has. memcpy allows d to be unaligned. A 32-byte descriptor takes four words; a 52-byte one
  // takes six and leaves four bytes to the tail loop.
  uint64_t any = 0;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

// Fills every field of *out on both paths, so a record that is reused keeps nothing from an
// earlier decode. It makes no judgement on the values; vdb_old_header_decode checks the key parts
// afterwards.
void decode_desc(const uint8_t* d, const VdbOldGeometry& g, VdbOldIndexDesc* out) {
  // An empty slot (most of them) decodes to every field zero.
  if (all_zero(d, g.desc_size)) {
    *out = VdbOldIndexDesc{};
    return;
  }
  const VdbOldLayout& lay = *g.layout;
  out->unused = static_cast<uint16_t>(get_be(d + kOldDescUnused, 2));
  out->key_length = d[kOldDescKeyLength];
  out->kind = d[kOldDescKind];
  out->height = d[kOldDescHeight];
  out->node_capacity = d[kOldDescNodeCapacity];
  out->leaf_capacity = d[kOldDescLeafCapacity];
  for (uint32_t i = 0; i < g.max_key_parts; ++i) {
    const uint8_t* p = d + kOldDescKeyParts + i * kOldKeyPartSize;
    out->parts[i].position = static_cast<uint16_t>(get_be(p + kOldPartPosition, 2));
    out->parts[i].length = p[kOldPartLength];
    out->parts[i].flags = p[kOldPartFlags];
  }
  // The array has room for the 8 parts of version 6. In versions 2-5 parts 4 to 7 do not exist on
  // disk and are cleared rather than left with old contents.
  for (uint32_t i = g.max_key_parts; i < out->parts.size(); ++i) out->parts[i] = VdbOldKeyPart{};
  out->key_count = get_be(d + lay[kOldLayDescKeyCount], g.rowid_width);
  out->root = get_be(d + lay[kOldLayDescRoot], g.block_ref_width);
  out->first_leaf = get_be(d + lay[kOldLayDescFirstLeaf], g.block_ref_width);
  out->last_leaf = get_be(d + lay[kOldLayDescLastLeaf], g.block_ref_width);
}

// The mirror of decode_desc: a field added to one must be added to the other at the same offset
// and width. Bytes that no field covers are not written here; they are zero because
// vdb_old_header_encode clears the block first.
void encode_desc(const VdbOldIndexDesc& in, const VdbOldGeometry& g, uint8_t* d) {
  const VdbOldLayout& lay = *g.layout;
  put_be(d + kOldDescUnused, in.unused, 2);
  d[kOldDescKeyLength] = in.key_length;
  d[kOldDescKind] = in.kind;
  d[kOldDescHeight] = in.height;
  d[kOldDescNodeCapacity] = in.node_capacity;
  d[kOldDescLeafCapacity] = in.leaf_capacity;
  for (uint32_t i = 0; i < g.max_key_parts; ++i) {
    uint8_t* p = d + kOldDescKeyParts + i * kOldKeyPartSize;
    put_be(p + kOldPartPosition, in.parts[i].position, 2);
    p[kOldPartLength] = in.parts[i].length;
    p[kOldPartFlags] = in.parts[i].flags;
  }
  put_be(d + lay[kOldLayDescKeyCount], in.key_count, g.rowid_width);
  put_be(d + lay[kOldLayDescRoot], in.root, g.block_ref_width);
  put_be(d + lay[kOldLayDescFirstLeaf], in.first_leaf, g.block_ref_width);
  put_be(d + lay[kOldLayDescLastLeaf], in.last_leaf, g.block_ref_width);
}

// 1 in big-endian order: 1; in little-endian order: 2; otherwise 0.
int compact_marker(const uint8_t* p) {
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 1;
  if (p[0] == 1 && p[1] == 0 && p[2] == 0 && p[3] == 0) return 2;
  return 0;
}

// Whether the key parts of an index in use fit its key length K: the keys of
// the index are built part after part into buffers of K bytes.
bool parts_fit_key(const VdbOldIndexDesc& d, uint32_t max_parts) {
  // Summed in 32 bits because the lengths are single bytes: parts of 200 and 100 make 300, which a
  // uint8_t would wrap to 44 and let pass for a key length of 50. The first part with position 0
  // ends the list, so lengths after it do not count.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < max_parts && d.parts[i].position != 0; ++i) sum += d.parts[i].length;
  return sum <= d.key_length;
}

bool extent_sound(const VdbOldExtent& e, uint32_t size) {
  // The last number is first - 1 + count, computed in 64 bits so that it cannot wrap: first
  // 0xFFFFFFFF with count 1 is accepted, with count 2 it gives 2^32 and is refused.
  if (e.first == 0 || uint64_t{e.first} - 1 + e.count > std::numeric_limits<uint32_t>::max()) return false;
  // count < 2^32 and size < 2^32: the product fits in 64 bits.
  return e.base <= kMaxFileOffset && uint64_t{e.count} * size <= kMaxFileOffset - e.base;
}

}  // namespace

// The one place where a version byte is validated. Decode, encode and vdb_old_extents_load call it
// first and turn null into kOldStatusVersion.
const VdbOldGeometry* vdb_old_geometry(uint8_t version) {
  if (version < kOldVersionFirst || version > kOldVersionLarge) return nullptr;
  return is_version6(version) ? &kGeometry6 : &kGeometry25;
}

// Makes no range check, unlike vdb_old_geometry: a byte such as '9' gets the layout of versions
// 2-5, so the version has to be validated beforehand.
const VdbOldLayout& vdb_old_layout(uint8_t version) { return is_version6(version) ? kOldLayout6 : kOldLayout25; }

StatusCode vdb_old_header_decode(const uint8_t* bytes, size_t length, VdbOldHeader* out) {
  // The length is tested twice because the header length depends on the version byte. This test
  // only makes the magic and version bytes readable; 600 bytes then suffice for version '4' but
  // are too short for '6'.
  if (bytes == nullptr || length <= kOldVersion) return kOldStatusShort;
  if (bytes[kOldMagic] != kOldMagicLetter) return kOldStatusMagic;
  const VdbOldGeometry* g = vdb_old_geometry(bytes[kOldVersion]);
  if (g == nullptr) return kOldStatusVersion;
  if (length < g->header_length) return kOldStatusShort;
  const bool v6 = is_version6(bytes[kOldVersion]);
  const VdbOldLayout& lay = *g->layout;

  // Decoded in place: on failure *out is left unspecified.
  VdbOldHeader& h = *out;
  h.magic = bytes[kOldMagic];
  h.version = bytes[kOldVersion];
  // The two bytes are not adjacent in the block, so get_be cannot read them as one number. High
  // byte 1 and low byte 4 give partition 260.
  h.owner_partition = static_cast<uint16_t>(bytes[kOldOwnerHigh] * 256u + bytes[kOldOwnerLow]);
  h.index_count = bytes[kOldIndexCount];
  h.record_length = static_cast<uint16_t>(get_be(bytes + kOldRecordLength, 2));
  h.autoextend = bytes[kOldAutoExtend];
  h.block_size_byte = bytes[kOldBlockSizeByte];
  h.fill_percent = bytes[kOldFillPercent];
  h.serial_counter = get_be(bytes + kOldSerialCounter, 4);
  h.serial_column = static_cast<uint16_t>(get_be(bytes + kOldSerialColumn, 2));
  h.index_extent_count = bytes[kOldIndexExtents];
  h.data_extent_count = bytes[kOldDataExtents];
  h.index_blocks = get_be(bytes + lay[kOldLayIndexBlocks], g->block_ref_width);
  h.blocks_in_use = get_be(bytes + lay[kOldLayBlocksInUse], g->block_ref_width);
  h.free_block_head = get_be(bytes + lay[kOldLayFreeBlockHead], g->block_ref_width);
  h.next_block = get_be(bytes + lay[kOldLayNextBlock], g->block_ref_width);
  h.record_slots = get_be(bytes + lay[kOldLayRecordSlots], g->rowid_width);
  h.live_records = get_be(bytes + lay[kOldLayLiveRecords], g->rowid_width);
  h.free_record_head = get_be(bytes + lay[kOldLayFreeRecordHead], g->rowid_width);
  h.next_record = get_be(bytes + lay[kOldLayNextRecord], g->rowid_width);
  h.stamp_tag = static_cast<uint16_t>(get_be(bytes + kOldStampTag, 2));
  h.stamp_seconds = get_be(bytes + kOldStampSeconds, 4);
  h.opener_count = static_cast<uint16_t>(get_be(bytes + kOldOpenerCount, 2));
  if (!v6) {
    h.index_unit_field = static_cast<uint16_t>(get_be(bytes + kOld25IndexUnit, 2));
    h.data_start = static_cast<uint16_t>(get_be(bytes + kOld25DataStart, 2));
    h.reset_mark = get_be(bytes + kOld25ResetMark, 3);
    std::memcpy(h.bitmap.data(), bytes + kOld25Bitmap, kOldBitmapSize);
  } else {
    // Version 6 has none of these fields. They are zeroed so that a reused record does not carry
    // values over from a version 2-5 header.
    h.index_unit_field = 0;
    h.data_start = 0;
    h.reset_mark = 0;
    h.bitmap.fill(0);
  }
  for (uint32_t i = 0; i < g->max_indexes; ++i) {
    decode_desc(bytes + kOldDescriptors + i * g->desc_size, *g, &h.indexes[i]);
  }
  for (uint32_t i = g->max_indexes; i < h.indexes.size(); ++i) h.indexes[i] = VdbOldIndexDesc{};

  // The checks start only after the whole record is filled. Their order decides which status a
  // block with several bad fields gets, so moving one changes what callers see.
  if (h.record_length < kOldMinRecordLength) return kOldStatusRecordLength;
  // 127 x 256 is 32512 and fits a signed 16-bit value; 128 x 256 is 32768 and does not. A 0 passes
  // in versions 2-5 because vdb_old_block_size replaces it with a default.
  if (h.block_size_byte > kMaxBlockSizeByte || (v6 && h.block_size_byte == 0)) {
    return kOldStatusBlockSize;
  }
  // Must come before the key-part loop below, which runs up to index_count: the stored byte can be
  // as high as 255 while h.indexes has 18 entries.
  if (h.index_count > g->max_indexes) return kOldStatusIndexCount;
  // In versions 2-5 these two bytes are kept without a check, since vdb_old_extents_load builds
  // exactly one extent of each kind there and does not read them.
  if (v6) {
    if (h.index_extent_count == 0 || h.index_extent_count > kOldMaxExtentsPerKind) {
      return kOldStatusIndexExtents;
    }
    if (h.data_extent_count == 0 || h.data_extent_count > kOldMaxExtentsPerKind) {
      return kOldStatusDataExtents;
    }
  }
  for (uint32_t i = 0; i < h.index_count; ++i) {
    if (h.indexes[i].key_length != 0 && !parts_fit_key(h.indexes[i], g->max_key_parts)) return kOldStatusKeyParts;
  }
  return kStatusOk;
}

// Validates only the version and the buffer. The field checks of vdb_old_header_decode are not
// repeated, so a record with, say, a record length of 3 is written as it stands and refused when
// it is decoded again.
StatusCode vdb_old_header_encode(const VdbOldHeader& h, uint8_t* out, size_t length) {
  const VdbOldGeometry* g = vdb_old_geometry(h.version);
  if (g == nullptr) return kOldStatusVersion;
  if (out == nullptr || length < g->header_length) return kOldStatusShort;
  const VdbOldLayout& lay = *g->layout;

  // Clears just the header length, not all of `length`; bytes of a larger buffer beyond the header
  // block are left alone.
  std::memset(out, 0, g->header_length);
  out[kOldMagic] = h.magic;
  out[kOldVersion] = h.version;
  out[kOldOwnerLow] = static_cast<uint8_t>(h.owner_partition & 0xFF);
  out[kOldOwnerHigh] = static_cast<uint8_t>(h.owner_partition >> 8);
  out[kOldIndexCount] = h.index_count;
  put_be(out + kOldRecordLength, h.record_length, 2);
  out[kOldAutoExtend] = h.autoextend;
  out[kOldBlockSizeByte] = h.block_size_byte;
  out[kOldFillPercent] = h.fill_percent;
  put_be(out + kOldSerialCounter, h.serial_counter, 4);
  put_be(out + kOldSerialColumn, h.serial_column, 2);
  out[kOldIndexExtents] = h.index_extent_count;
  out[kOldDataExtents] = h.data_extent_count;
  put_be(out + lay[kOldLayIndexBlocks], h.index_blocks, g->block_ref_width);
  put_be(out + lay[kOldLayBlocksInUse], h.blocks_in_use, g->block_ref_width);
  put_be(out + lay[kOldLayFreeBlockHead], h.free_block_head, g->block_ref_width);
  put_be(out + lay[kOldLayNextBlock], h.next_block, g->block_ref_width);
  put_be(out + lay[kOldLayRecordSlots], h.record_slots, g->rowid_width);
  put_be(out + lay[kOldLayLiveRecords], h.live_records, g->rowid_width);
  put_be(out + lay[kOldLayFreeRecordHead], h.free_record_head, g->rowid_width);
  put_be(out + lay[kOldLayNextRecord], h.next_record, g->rowid_width);
  put_be(out + kOldStampTag, h.stamp_tag, 2);
  put_be(out + kOldStampSeconds, h.stamp_seconds, 4);
  put_be(out + kOldOpenerCount, h.opener_count, 2);
  // Selects the same versions as the !v6 test in decode, because only the geometry of versions 2-5
  // sets the flag. For version 6 the bitmap and the three fields in the record are ignored.
  if (g->bitmap_in_header) {
    put_be(out + kOld25IndexUnit, h.index_unit_field, 2);
    put_be(out + kOld25DataStart, h.data_start, 2);
    put_be(out + kOld25ResetMark, h.reset_mark, 3);
    std::memcpy(out + kOld25Bitmap, h.bitmap.data(), kOldBitmapSize);
  }
  for (uint32_t i = 0; i < g->max_indexes; ++i) {
    encode_desc(h.indexes[i], *g, out + kOldDescriptors + i * g->desc_size);
  }
  return kStatusOk;
}

// The stored byte stays 0 in the record so that encoding gives it back unchanged; the default is
// applied only here. Code that needs the size should call this instead of multiplying
// block_size_byte.
uint32_t vdb_old_block_size(const VdbOldHeader& h) {
  uint32_t b = h.block_size_byte;
  if (b == 0 && !is_version6(h.version)) b = kOld25DefaultBlockByte;
  return b * kOldBlockUnit;
}

uint32_t vdb_old_index_unit(const VdbOldHeader& h) {
  return (!is_version6(h.version) && h.index_unit_field == kOldIndexUnitBytes) ? 2 : 1;
}

// A byte of 0x45 has 5 in its low five bits, giving 25 percent, and 2 in its upper three bits,
// giving mode 2.
uint32_t vdb_old_autoextend_percent(const VdbOldHeader& h) { return (h.autoextend & kOldAutoExtendPercentMask) * 5u; }

uint32_t vdb_old_autoextend_mode(const VdbOldHeader& h) {
  return static_cast<uint32_t>(h.autoextend) >> kOldAutoExtendModeShift;
}

StatusCode vdb_old_read_extent_table(const uint8_t* bytes, size_t length, uint32_t count, VdbOldExtent* out,
                                     size_t* advance, bool* compact) {
  if (count == 0 || count > kOldMaxExtentsPerKind) return kOldStatusExtentForm;
  // Since count is at least 1, passing this test guarantees 16 bytes. The compact branch relies on
  // that when it reads its words and looks for a second marker at bytes 12-15.
  if (bytes == nullptr || length < static_cast<size_t>(count) * kOldExtentEntrySize) {
    return kOldStatusExtentShort;
  }
  const int marker = compact_marker(bytes);
  if (marker != 0) {
    // One extent from number 1, whatever the header counts.
    uint8_t word[4];
    auto read_word = [&](uint32_t at) {
      std::memcpy(word, bytes + at, 4);
      return marker == 1 ? get_be(word, 4) : static_cast<uint32_t>(get_le(word, 4));
    };
    // The compact form stores no first number, so it is set here. Its base is a 32-bit word,
    // whereas a standard entry has a 64-bit base.
    out[0].first = 1;
    out[0].count = read_word(kOldCompactCount);
    out[0].base = read_word(kOldCompactBase);
    *advance = compact_marker(bytes + kOldCompactSize) != 0 ? kOldCompactSize : kOldExtentEntrySize;
    *compact = true;
    return kStatusOk;
  }
  // This word is also the stored first - 1 of entry 0, so requiring 0 means that the first extent
  // of a standard table begins at number 1.
  if (get_be(bytes, 4) != 0) return kOldStatusExtentForm;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes + i * kOldExtentEntrySize;
    // A stored 499 becomes first number 500. The addition may wrap to 0, which is left for
    // vdb_old_extents_check to refuse.
    out[i].first = get_be(e + kOldExtentFirstLess1, 4) + 1;
    out[i].count = get_be(e + kOldExtentCount, 4);
    out[i].base = get_be64(e + kOldExtentBase);
  }
  *advance = static_cast<size_t>(count) * kOldExtentEntrySize;
  *compact = false;
  return kStatusOk;
}

StatusCode vdb_old_extents_load(const VdbOldHeader& h, const uint8_t* tables, size_t length, VdbOldExtentSet* out,
                                bool* compact) {
  const VdbOldGeometry* g = vdb_old_geometry(h.version);
  if (g == nullptr) return kOldStatusVersion;
  // Built in a local set and copied to *out only after the check has passed, so on failure *out is
  // unchanged. *compact, however, is already reset by then.
  VdbOldExtentSet set;
  *compact = false;
  if (!is_version6(h.version)) {
    const uint32_t block = vdb_old_block_size(h);
    // data_start counts 256-byte units when the index unit is 2, and whole index blocks otherwise.
    // With 512-byte blocks, a data_start of 3 means offset 768 in the first case and 1536 in the
    // second. The 64-bit type keeps the product from overflowing.
    const uint64_t unit = vdb_old_index_unit(h) == 2 ? kOldBlockUnit : block;
    set.index_count = 1;
    set.data_count = 1;
    set.items[0] = {.first = 1, .count = h.index_blocks, .base = block};
    set.items[1] = {.first = 1, .count = h.record_slots, .base = h.data_start * unit};
    StatusCode s = vdb_old_extents_check(set, block, h.record_length);
    if (s != kStatusOk) return s;
    *out = set;
    return kStatusOk;
  }
  size_t advance = 0;
  bool index_compact = false;
  bool data_compact = false;
  StatusCode s =
      vdb_old_read_extent_table(tables, length, h.index_extent_count, set.items.data(), &advance, &index_compact);
  if (s != kStatusOk) return s;
  // The index table at its largest ends well inside `length` when the first
  // read passed, but a short buffer may still cut the data table.
  const uint32_t index_kept = index_compact ? 1u : h.index_extent_count;
  // The data extents go directly behind the index extents actually kept, because data() finds them
  // at items + index_count; using the header's count after a compact index table would leave a
  // gap. The old advance is used for the pointer and length before the call overwrites it, and
  // length - advance cannot go below zero since the first read required at least 16 bytes.
  s = vdb_old_read_extent_table(tables + advance, length - advance, h.data_extent_count, set.items.data() + index_kept,
                                &advance, &data_compact);
  if (s != kStatusOk) return s;
  set.index_count = index_kept;
  // A compact data table affects only this count; the caller's *compact reports the index table
  // alone.
  set.data_count = data_compact ? 1u : h.data_extent_count;
  s = vdb_old_extents_check(set, vdb_old_block_size(h), h.record_length);
  if (s != kStatusOk) return s;
  *out = set;
  *compact = index_compact;
  return kStatusOk;
}

// Each extent is judged by itself; overlaps and gaps between extents are not looked for. Where two
// extents hold the same number, vdb_old_extent_position uses the earlier one in the list.
StatusCode vdb_old_extents_check(const VdbOldExtentSet& extents, uint32_t block_size, uint32_t record_length) {
  for (uint32_t i = 0; i < extents.index_count; ++i) {
    if (!extent_sound(extents.index()[i], block_size)) return kOldStatusExtentForm;
  }
  for (uint32_t i = 0; i < extents.data_count; ++i) {
    if (!extent_sound(extents.data()[i], record_length)) return kOldStatusExtentForm;
  }
  return kStatusOk;
}

void vdb_old_extent_table_encode(const VdbOldExtent* extents, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = out + i * kOldExtentEntrySize;
    // Expects first to be 1 or more. A 0 would be stored as 0xFFFFFFFF, which reads back as 0 and
    // is then refused by vdb_old_extents_check.
    put_be(e + kOldExtentFirstLess1, extents[i].first - 1, 4);
    put_be(e + kOldExtentCount, extents[i].count, 4);
    put_be64(e + kOldExtentBase, extents[i].base);
  }
}

StatusCode vdb_old_extents_encode(const VdbOldExtentSet& extents, uint8_t* out, size_t length) {
  // Sized by the extents in the set, not by the bytes they were read from: two compact tables of
  // one extent each need 32 bytes here.
  const size_t need = static_cast<size_t>(extents.index_count + extents.data_count) * kOldExtentEntrySize;
  if (out == nullptr || length < need) return kOldStatusExtentShort;
  vdb_old_extent_table_encode(extents.index(), extents.index_count, out);
  vdb_old_extent_table_encode(extents.data(), extents.data_count, out + extents.index_count * kOldExtentEntrySize);
  return kStatusOk;
}

bool vdb_old_bitmap_test(const uint8_t* bitmap, uint32_t partition) {
  if (partition == 0 || partition > kOldBitmapPartitions) return false;
  const uint32_t bit = partition - 1;
  // Partitions run from the high bit of each byte downwards: partition 10 is bit 9, which is byte
  // 1 with mask 0x40. vdb_old_bitmap_set must keep the same order.
  return (bitmap[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

void vdb_old_bitmap_set(uint8_t* bitmap, uint32_t partition, bool on) {
  if (partition == 0 || partition > kOldBitmapPartitions) return;
  const uint32_t bit = partition - 1;
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
  if (on) {
    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | mask);
  } else {
    // ~mask is computed as an int with its upper bits set; the AND with a byte drops them, and the
    // cast makes the narrowing explicit.
    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] & ~mask);
  }
}

// Tests partitions in ascending order, so the result is the lowest one set. 0 can stand for none
// because partition numbers start at 1.
uint32_t bitmap160_first_set(const uint8_t* bitmap) {
  for (uint32_t p = 1; p <= kOldBitmapPartitions; ++p) {
    if (vdb_old_bitmap_test(bitmap, p)) return p;
  }
  return 0;
}

}  // namespace vorn
