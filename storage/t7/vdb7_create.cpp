// Creating type-7 table files (see vdb7_create.h).
//
// Order of a creation:
//   1. the header and geometry in memory (table_header_init_t7); a size
//      query stops here;
//   2. the file under its building name, preallocated with zero pages;
//   3. the handle takes the file and the full header is written;
//   4. the emptying lays out the empty index trees;
//   5. the rename puts the complete file in place (never over another file).
// A failure at 2 to 5 closes the channel and removes the building file, so
// no file under the table's name ever claims pages, indexes or a header
// that were not written. A process killed between 2 and 5 leaves only its
// building file.
#include "storage/t7/vdb7_create.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/pstat/pstat.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_openers.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_default.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_empty.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree_layout.h"

namespace vorn {
namespace {

constexpr int32_t kMaxPartition = 0x7FFF;
constexpr int32_t kDefaultPageKb = 8;
constexpr uint8_t kFirstHighWater = 2;   // a header just made: pages 0 to 2 taken
constexpr uint32_t kFixedPages = 4;      // header, SCHEMA, default record, one data page

uint8_t* desc_of(VdbTable* t, uint32_t i) { return t->header + kV7IndexDescs + i * kV7IndexDescSize; }

// The status of a failed file creation from the channel layer's errno.
StatusCode create_status(int error) {
  switch (error) {
    case CHAN_ENOENT: return kV7StatusCreateNoFolder;
    case CHAN_EACCES: return kV7StatusCreateDenied;
    case CHAN_EEXIST: return kV7StatusCreateExists;
    default: return kV7StatusCreateFailed;
  }
}

// Leaves the handle fresh: the building file closed and removed (a scratch
// file goes with its channel), the group left, every buffer released.
void abandon(VdbTable* t) {
  if (t->channel != nullptr) {
    if (!t->scratch) chan_delete_file(t->channel);
    vdb_map_drop(t);
    chan_close(t->channel);
    t->channel = nullptr;
  }
  same_file_leave(t);
  vdb7_release_buffers(t);
  heap_free(t->path);
  t->path = nullptr;
  t->mode = 0;
  t->scratch = 0;
  t->state = kVdbStateFresh;
}

StatusCode failed(VdbTable* t, StatusCode s) {
  abandon(t);
  return s;
}

// Index descriptors from the specifications (step 7 of the header).
StatusCode make_descriptors(VdbTable* t, const uint8_t* specs, int32_t count, uint32_t reclen) {
  t->header[kV7IndexCount] = 0;
  if (specs == nullptr || count <= 0) return kStatusOk;
  uint32_t wanted = static_cast<uint32_t>(count) / kV7SpecSize;
  if (wanted > kV7MaxIndexes) wanted = kV7MaxIndexes;
  for (uint32_t i = 0; i < wanted; ++i) {
    const uint8_t* spec = specs + i * kV7SpecSize;
    if (spec[kV7SpecKind] == kV7SpecDuplicates) return kV7StatusDuplicatesIndex;
    if (spec[kV7SpecKind] != kV7SpecUnique) break;
    uint8_t* d = desc_of(t, i);
    d[kV7DescIndexNumber] = static_cast<uint8_t>(i);
    uint32_t key = 0;
    uint32_t parts = 0;
    for (; parts < kV7KeyPartsMax; ++parts) {
      const uint8_t* part = spec + kV7SpecParts + parts * kV7KeyPartSize;
      const uint32_t position = get_be(part, 2);
      if (position == 0) break;
      const uint32_t length = part[kV7KeyPartLength];
      key += length;
      if (position + length - 1 > reclen) return kV7StatusKeyBeyondRecord;
      uint8_t* out = d + kV7DescKeyParts + parts * kV7KeyPartSize;
      put_be(out, position, 2);
      out[kV7KeyPartLength] = static_cast<uint8_t>(length);
    }
    if (key < 1 || key > kV7KeyLengthMax) return kV7StatusCreateKeyLength;
    d[kV7DescKeyLength] = static_cast<uint8_t>(key);
    d[kV7DescKeyPartCount] = static_cast<uint8_t>(parts);
    t->header[kV7IndexCount] = static_cast<uint8_t>(i + 1);
  }
  return kStatusOk;
}

// Steps 2 to 5 of the creation: the file under its building name,
// preallocated, taken by the handle, its full header written. On failure
// the handle is fresh and nothing of the file remains.
StatusCode make_file(VdbTable* t, const char* path, int32_t partition, int32_t scratch_allowed, int32_t header_flag,
                     std::string* staged) {
  if (path == nullptr) return failed(t, kV7StatusCreateFailed);
  t->channel = create_building_file(path, scratch_allowed, 0, staged);
  if (t->channel == nullptr) return failed(t, create_status(errno));
  t->scratch = scratch_allowed && is_scratch_name(path) ? 1 : 0;
  // The maker owns the file: it marks it as a live opener does.
  StatusCode s = t->scratch ? kStatusOk : vdb_opener_mark(t);
  if (s != kStatusOk) return failed(t, s);
  uint32_t pages = get_be(t->header + kV7FilePages, 4);
  s = vdb7_add_pages(t->channel, 0, &pages, t->page_size, false);
  if (s != kStatusOk) return failed(t, s);
  put_be(t->header + kV7FilePages, pages, 4);

  t->path = heap_strdup(path);  // a failed copy leaves the handle without a path
  t->partition = static_cast<int16_t>(partition);
  t->mode = 'X';
  put_be(t->header + kV7Owner, static_cast<uint32_t>(partition), 2);
  t->header[kV7HeaderFlags] = static_cast<uint8_t>(header_flag);
  t->header_flags = static_cast<uint8_t>(header_flag);
  t->rowid_width = kV7RowIdWidth;
  void* ids = heap_realloc(t->rowid_bytes, kV7RowIdWidth);
  if (ids == nullptr) return failed(t, kV7StatusCreateRowId);
  t->rowid_bytes = static_cast<uint8_t*>(ids);
  std::memset(t->rowid_bytes, 0, kV7RowIdWidth);
  same_file_join(t, 1);
  t->state = kVdbStateOpen;
  s = vdb7_write_header(t, true);
  return s == kStatusOk ? kStatusOk : failed(t, s);
}

// Step 5 of the creation: the finished file renamed into place.
StatusCode publish(VdbTable* t, const std::string& staged, const char* path) {
  if (t->scratch) return kStatusOk;
  const int error = building_file_publish(t->channel, staged, path);
  return error == 0 ? kStatusOk : failed(t, create_status(error));
}

// Table-wide make with an optional building name out: the size query and
// make_file behind the header.
StatusCode make(VdbTable* t, const char* path, int32_t rows, int32_t record_length, const uint8_t* specs,
                int32_t count, int32_t page_kb, int32_t packing, int32_t partition, uint32_t* pages_out,
                int32_t scratch_allowed, int32_t header_flag, uint32_t* size_out, std::string* staged) {
  if (size_out != nullptr) size_out[0] = size_out[1] = 0;
  StatusCode s = table_header_init_t7(t, rows, record_length, specs, count, page_kb, packing, 0);
  if (s != kStatusOk) return failed(t, s);
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  const uint64_t bytes = uint64_t{pages} * t->page_size;
  if (size_out != nullptr) {
    size_out[0] = static_cast<uint32_t>(bytes);
    size_out[1] = static_cast<uint32_t>(bytes >> 32);
  }
  if (pages_out != nullptr) {
    *pages_out = pages;
    abandon(t);  // no pool entry may keep pointing into a handle its owner frees
    return kStatusOk;
  }
  return make_file(t, path, partition, scratch_allowed, header_flag, staged);
}

}  // namespace

// ---- Header ---------------------------------------------------------------------------------

StatusCode table_header_init_t7(VdbTable* t, int32_t rows, int32_t record_length, const uint8_t* specs, int32_t count,
                                int32_t page_kb, int32_t packing, int32_t) {
  // 1. Arguments.
  const int32_t k = page_kb == 0 ? kDefaultPageKb : page_kb;
  if (rows <= 0 || record_length <= 0 || k < static_cast<int32_t>(kV7PageKbMin) ||
      k > static_cast<int32_t>(kV7PageKbMax) || packing < 0 || packing > static_cast<int32_t>(kV7PackingMax)) {
    return kV7StatusCreateArgs;
  }
  const uint32_t page_size = static_cast<uint32_t>(k) * kV7PageUnit;
  const uint32_t reclen = record_length < static_cast<int32_t>(kV7MinRecordLength)
                              ? kV7MinRecordLength
                              : static_cast<uint32_t>(record_length);
  const uint32_t slots = vdb7_slots_per_page(page_size, reclen);
  if (slots == 0) return kV7StatusCreateArgs;  // no slot of a data page would hold a record
  // 2, 3. Geometry and a cleared header buffer.
  t->page_size = page_size;
  t->header_full_size = kV7HeaderFullSize;
  t->header_short_size = kV7HeaderShortSize;
  t->page_header_size = kV7PageHeaderSize;
  heap_free(t->old_header);
  t->old_header = nullptr;
  StatusCode s = vdb7_header_buffer_init(t);
  if (s != kStatusOk) return s;
  t->channel = nullptr;
  // 4. Slots.
  t->record_length = static_cast<int16_t>(reclen);
  // Whole records for the reads of the creating handle, as an open sets it.
  t->read_length = t->record_length;
  t->slots_per_page = static_cast<uint16_t>(slots);
  blob_slots_init(t);
  s = vdb7_slot_table(t);
  // 5. Page buffers.
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2);
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  if (s != kStatusOk) return s;
  // 6. Identity and widths.
  vdb7_set_ops(t);
  uint8_t* h = t->header;
  std::memset(h, 0, page_size);
  h[kV7Magic] = kV7MagicLetter;
  h[kV7Format] = kV7FormatChar;
  h[kV7SubVersion] = kV7SubVersionNew;
  h[kV7PageKb] = static_cast<uint8_t>(k);
  h[kV7Packing] = static_cast<uint8_t>(packing);
  put_be(h + kV7RecordLength, reclen, 2);
  t->file_rowid_width = kV7RowIdWidth;
  t->block_ref_width = kV7BlockRefWidth;
  t->index_unit = 1;
  // 7. Indexes.
  s = make_descriptors(t, specs, count, reclen);
  if (s != kStatusOk) return s;
  // 8. Pages: the index estimate, the data pages, the fixed pages.
  uint64_t index_pages = 0;
  s = vdb7_index_estimate(t, static_cast<uint32_t>(rows), static_cast<uint32_t>(packing), &index_pages);
  if (s != kStatusOk) return s;
  const uint64_t pages = index_pages + static_cast<uint32_t>(rows) / slots + kFixedPages;
  if (pages > 0xFFFFFFFFu) return kV7StatusPageCount;
  put_be(h + kV7FilePages, static_cast<uint32_t>(pages), 4);
  // 9. Counters.
  put_be(h + kV7HighWaterPage, kFirstHighWater, 4);
  put_be(h + kV7CreatedRows, static_cast<uint32_t>(rows), 4);
  put_be(h + kV7SerialCounter, 1, 4);
  return kStatusOk;
}

// ---- Files ------------------------------------------------------------------------------------

StatusCode table_file_make_t7(VdbTable* t, const char* path, int32_t rows, int32_t record_length,
                              const uint8_t* specs, int32_t count, int32_t page_kb, int32_t packing, int32_t partition,
                              int32_t, uint32_t* pages_out, int32_t scratch_allowed, int32_t header_flag,
                              uint32_t* size_out) {
  std::string staged;
  const StatusCode s = make(t, path, rows, record_length, specs, count, page_kb, packing, partition, pages_out,
                            scratch_allowed, header_flag, size_out, &staged);
  if (s != kStatusOk || pages_out != nullptr) return s;
  return publish(t, staged, path);
}

StatusCode vdb7_empty_new(VdbTable* t) {
  vdb_notify_empty_before(t, false, true, false);
  uint8_t* h = t->header;
  if (get_be(h + kV7SchemaPage, 4) != 0 || h[kV7WordIndexCount] != 0) return kVdbStatusNotSupported;
  put_be(h + kV7OpenerCount, 0, 2);
  const StatusCode s = vdb7_empty_layout(t);
  if (s != kStatusOk) return s;
  return vdb7_write_header(t, true);
}

StatusCode table_file_create_t7(VdbTable* t, const char* path, int32_t rows, int32_t record_length,
                                const uint8_t* specs, int32_t count, int32_t page_kb, int32_t packing,
                                int32_t partition, int32_t, uint32_t* pages_out, int32_t scratch_allowed,
                                int32_t header_flag) {
  // 1, 2. Partition and a fresh handle.
  if (partition < 0 || partition > kMaxPartition) return kV7StatusCreatePartition;
  StatusCode s = vdb_table_check_state(t, 0);
  if (s != kStatusOk) return s;
  // 3, 4. The file, under its building name.
  vdb_notify_create_before();
  uint32_t size[2] = {};
  std::string staged;
  s = make(t, path, rows, record_length, specs, count, page_kb, packing, partition, pages_out, scratch_allowed,
           header_flag, size, &staged);
  if (s != kStatusOk) return s;
  // 5. The creation hook with the size in bytes.
  const int64_t bytes = static_cast<int64_t>(uint64_t{size[1]} << 32 | size[0]);
  vdb_notify_create_after(t, false, false, bytes, rows);
  if (pages_out != nullptr) return kStatusOk;
  // 6. The emptying, then the complete file takes its name.
  s = vdb7_empty_new(t);
  if (s != kStatusOk) return failed(t, s);
  return publish(t, staged, path);
}

// ---- Stored schema ------------------------------------------------------------------------------

StatusCode vdb7_schema_store(VdbTable* t, const TableDefinition* def) {
  if (t->format != kVdbFormat7) return kSchemaStatusWriteFormat;
  if (vdb7_load_header(t, 1, 1) != kStatusOk) return kSchemaStatusWriteLock;
  StatusCode s = vdb7_schema_check(t) == kStatusOk ? kSchemaStatusStored : kStatusOk;
  if (s == kStatusOk) {
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    s = schema_build(t, def, &stream, &length);
    if (s == kStatusOk) s = default_record_store(t);
    if (s == kStatusOk) s = vdb7_schema_pages_write(t, stream, length);
    heap_free(stream);
    if (s == kStatusOk) s = vdb7_write_header(t, true);
  }
  vdb7_end_update(t, s);
  return s;
}

namespace {

// The old-format half of the schema write: version '6' only, under the
// header lock, the stream behind the SCHEMA marker, then the header and its
// extent tables.
StatusCode old_schema_store(VdbTable* t, const TableDefinition* def) {
  if (t->ops->vdb_op_load_header(t, 1, 1) != kStatusOk) return kSchemaStatusWriteLock;
  StatusCode s = kStatusOk;
  if (t->header_length != static_cast<int16_t>(kOld6HeaderLength)) {
    s = kSchemaStatusWriteFormat;
  } else if (vdb_old_schema_check(t) == kStatusOk) {
    s = kSchemaStatusStored;
  } else {
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    s = schema_build(t, def, &stream, &length);
    // The default record lies behind the stream: the stream's marker places it.
    if (s == kStatusOk) s = vdb_old_schema_write(t, stream, length);
    if (s == kStatusOk) s = default_record_store(t);
    heap_free(stream);
    if (s == kStatusOk) s = vdb_old_write_header_extents(t);
  }
  t->ops->vdb_op_end_update(t, s);
  return s;
}

}  // namespace

StatusCode table_schema_write(const void*, const TableDefinition* def) {
  if (def == nullptr || def->td_path == nullptr) return kSchemaStatusWriteFormat;
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(nullptr, &t);
  if (s != kStatusOk) return s;
  s = vdb_table_open(t, 'W', def->td_path, pstat_partition_no(), 0, 0);
  if (s == kStatusOk) {
    s = t->format == kVdbFormat7 ? vdb7_schema_store(t, def) : old_schema_store(t, def);
    const StatusCode closed = t->ops->vdb_op_close(t);
    if (s == kStatusOk) s = closed;
  }
  vdb_table_free(t);
  return s;
}

}  // namespace vorn
