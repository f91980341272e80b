// The defining bytes of a table header (see vdb_definition.h).
#include "storage/core/vdb_definition.h"

#include <algorithm>
#include <cstdint>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_header.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_tree_layout.h"

namespace vorn {
namespace {

// Copies raw header bytes without decoding them, so two definitions can be compared byte for byte.
// The caller must keep offset + length inside the header, as nothing is checked here.
void append(const uint8_t* header, uint32_t offset, uint32_t length, std::string* out) {
  out->append(reinterpret_cast<const char*>(header + offset), length);
}

void definition7(const uint8_t* h, std::string* out) {
  append(h, kV7Magic, kV7RecordLength + 2, out);  // magic, format, sub-version, page size, record length
  append(h, kV7SerialColumn, 2, out);
  append(h, kV7SchemaPage, 4, out);
  append(h, kV7IndexCount, 1, out);
  // Every descriptor slot is copied, used or not, so the fields after the table always land at the
  // same place in the result.
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    const uint32_t desc = kV7IndexDescs + i * kV7IndexDescSize;
    append(h, desc + kV7DescIndexNumber, 2, out);  // number and key length
    // Starts again at the part count: the descriptor bytes skipped between the two copies don't
    // define keys and may change as rows do.
    append(h, desc + kV7DescKeyPartCount, 1 + kV7KeyPartsSize, out);
  }
  append(h, kV7WordIndexCount, 1, out);
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    const uint32_t entry = kV7WordEntries + i * kV7WordEntrySize;
    append(h, entry + kV7WordWidthFlags, 1, out);
    append(h, entry + kV7WordColumnCount, kV7WordEntrySize - kV7WordColumnCount, out);
  }
  // Stops just before the BLOB free-list heads, which row changes move.
  append(h, kV7ModTimeColumn, kV7BlobFreeHeads - kV7ModTimeColumn, out);  // time, list and exclusion columns
  append(h, kV7MillisColumn, 2, out);
  // Ends before the partition bitmap for the same reason.
  append(h, kV7BlobColumnCount, kV7PartitionBitmap - kV7BlobColumnCount, out);
}

void definition_old(const uint8_t* h, uint32_t length, std::string* out) {
  // Table sizes and strides depend on the version byte. An unknown version, or a header shorter
  // than its geometry, adds nothing to out.
  const VdbOldGeometry* g = vdb_old_geometry(h[kOldVersion]);
  if (g == nullptr || length < g->header_length) return;
  append(h, kOldMagic, 2, out);
  append(h, kOldIndexCount, 3, out);  // index count, record length
  append(h, kOldBlockSizeByte, 1, out);
  append(h, kOldSerialColumn, 2, out);
  for (uint32_t i = 0; i < g->max_indexes; ++i) {
    const uint32_t desc = kOldDescriptors + i * g->desc_size;
    append(h, desc + kOldDescKeyLength, 2, out);  // key length and kind
    append(h, desc + kOldDescKeyParts, g->max_key_parts * kOldKeyPartSize, out);
  }
}

}  // namespace

// Works from the handle's buffered header and reads nothing from the file, so the caller must load
// the header first to see a redefinition.
void vdb_table_definition(const VdbTable* t, std::string* out) {
  out->clear();
  if (t->format == kVdbFormat7) {
    if (t->header != nullptr) definition7(t->header, out);
  } else if (t->old_header != nullptr && t->header_length > 0) {
    definition_old(t->old_header, static_cast<uint32_t>(t->header_length), out);
  }
}

// A flags byte comes back as 0 to 255, so -1 can't be mistaken for one.
int32_t vdb_index_part_flags(const VdbTable* t, int32_t index, int32_t part) {
  if (index < 0 || part < 0) return -1;
  if (t->format == kVdbFormat7) {
    const uint8_t* h = t->header;
    // The stored count is capped at the slots the header has, so a damaged count byte can't lead
    // past the descriptor table.
    if (h == nullptr || static_cast<uint32_t>(index) >= std::min<uint32_t>(h[kV7IndexCount], kV7MaxIndexes) ||
        static_cast<uint32_t>(part) >= kV7KeyPartsMax)
      return -1;
    // For index 1, part 2, this is the table start plus one descriptor, plus the key parts'
    // offset, plus two parts.
    const uint8_t* at = h + kV7IndexDescs + static_cast<uint32_t>(index) * kV7IndexDescSize + kV7DescKeyParts +
                        static_cast<uint32_t>(part) * kV7KeyPartSize;
    // A zero column position marks an unused part slot.
    return get_be(at + kV7KeyPartPosition, 2) == 0 ? -1 : at[kV7KeyPartFlags];
  }
  const uint8_t* h = t->old_header;
  const VdbOldGeometry* g = h != nullptr ? vdb_old_geometry(h[kOldVersion]) : nullptr;
  // Compared as signed, so a negative length fails here too.
  if (g == nullptr || t->header_length < static_cast<int32_t>(g->header_length) ||
      static_cast<uint32_t>(index) >= std::min<uint32_t>(h[kOldIndexCount], g->max_indexes) ||
      static_cast<uint32_t>(part) >= g->max_key_parts)
    return -1;
  const uint8_t* at = h + kOldDescriptors + static_cast<uint32_t>(index) * g->desc_size + kOldDescKeyParts +
                      static_cast<uint32_t>(part) * kOldKeyPartSize;
  return get_be(at + kOldPartPosition, 2) == 0 ? -1 : at[kOldPartFlags];
}

}  // namespace vorn
