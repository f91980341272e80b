// Creating table files (see vdb_old_create.h).
//
// Order of an old-format creation:
//   1. handle buffers (vdb_table_init) and the header in memory
//      (table_header_init_old); a size query stops here;
//   2. the file under its temporary name, zero-filled to its full size;
//   3. the handle takes the file; header, extent tables and bitmap written;
//   4. the emptying (slot 30) writes the empty indexes and the counters;
//   5. the rename puts the complete file in place (never over another file);
//      the channel takes the final name and the metrics are attached.
// A failure at 2 to 5 closes the channel and deletes the temporary file, so
// nothing of a half-made table is ever seen under its name. A process killed
// between 2 and 5 leaves only its temporary file.
#include "storage/old/vdb_old_create.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_openers.h"
#include "storage/old/vdb_old.h"
#include "storage/t7/vdb7_create.h"

namespace vorn {
namespace {

constexpr int32_t kDefaultBlockFactor = 2;
constexpr int32_t kMaxBlockFactor = 32;
constexpr uint8_t kDefaultFill = 50;
constexpr uint32_t kMaxKeyLength = 200;
constexpr uint32_t kKeysPerBlock = 126;
constexpr uint32_t kSizeUnit = 256;  // file sizes are kept in 256-byte units
constexpr int32_t kMaxPartition = 0x7FFF;
constexpr int kStagingAttempts = 8;

VdbCreate7Fn g_create7 = table_file_create_t7;

StatusCode empty_new_default(VdbTable* t) { return t->ops->vdb_op_empty_table(t, 0, 1, 0); }
VdbOldEmptyNewFn g_empty_new = empty_new_default;

bool scratch_path(const char* path, int32_t scratch_allowed) { return scratch_allowed && is_scratch_name(path); }

// The status of a failed creation step from the channel layer's errno.
StatusCode create_status(int error) {
  if (error == CHAN_EACCES) return kOldStatusCreateDenied;
  if (error == CHAN_EEXIST) return kOldStatusCreateExists;
  return kOldStatusCreateFailed;
}

// Closes the channel of a creation that failed after its file was made and
// deletes that file (a scratch file goes with its channel), then releases.
void abandon(VdbTable* t) {
  if (t->channel != nullptr) {
    if (t->header_locked) vdb_old_unlock_header(t);
    if (!t->scratch) chan_delete_file(t->channel);
    chan_close(t->channel);
    t->channel = nullptr;
  }
  same_file_leave(t);
  vdb_table_release_buffers(t);
}

// A name beside path that no other creation uses: path + ".~<pid>.<n>".
std::string staging_name(const char* path) {
  static uint32_t counter = 0;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".~%x.%x", plat::plat_process_current_id(), ++counter);
  return std::string(path) + suffix;
}

// Puts the finished file in place: rename without replacing, then the
// channel takes the final name.
StatusCode publish(VdbTable* t, const std::string& staged, const char* path) {
  if (t->scratch) return kStatusOk;
  const int error = building_file_publish(t->channel, staged, path);
  return error == 0 ? kStatusOk : create_status(error);
}

// The handle takes the new file (channel open on it) and the file gets its
// header, extent tables and bitmap.
StatusCode take_file(VdbTable* t, const char* path, int32_t partition, int32_t register_file) {
  t->path = heap_strdup(path);  // a failed copy leaves no path, as for type 7
  t->partition = static_cast<int16_t>(partition);
  t->mode = 'X';
  t->rowid_width = t->environment != nullptr ? kRowIdLongLength : kRowIdShortLength;
  void* ids = heap_realloc(t->rowid_bytes, static_cast<size_t>(t->rowid_width));
  if (ids == nullptr) return kOldStatusNoMemCreateRowId;
  t->rowid_bytes = static_cast<uint8_t*>(ids);
  std::memset(t->rowid_bytes, 0, static_cast<size_t>(t->rowid_width));
  t->read_length = t->record_length;
  same_file_join(t, register_file);
  t->state = kVdbStateOpen;
  // The maker owns the file: it marks it as a live opener does.
  StatusCode s = t->scratch ? kStatusOk : vdb_opener_mark(t);
  if (s != kStatusOk) return s;
  uint8_t bitmap[kOldBitmapSize] = {};
  vdb_old_bitmap_set(bitmap, static_cast<uint32_t>(partition), true);
  s = vdb_old_write_partitions(t, bitmap);
  if (s == kStatusOk) s = vdb_old_write_header_extents(t);
  return s;
}

}  // namespace

void vdb_set_create_t7(VdbCreate7Fn fn) { g_create7 = fn != nullptr ? fn : table_file_create_t7; }
void vdb_old_set_empty_new(VdbOldEmptyNewFn fn) { g_empty_new = fn != nullptr ? fn : empty_new_default; }

// ---- Header ------------------------------------------------------------------------

StatusCode table_header_init_old(VdbTable* t, int32_t rows, int32_t record_length, const uint8_t* specs, int32_t count,
                                 int32_t block_factor, int32_t fill, int32_t version) {
  // 1. Arguments.
  int32_t d = block_factor == 0 ? kDefaultBlockFactor : block_factor;
  if (rows <= 0 || record_length <= 0 || record_length > 0xFFFF || d < kDefaultBlockFactor || d > kMaxBlockFactor ||
      fill < 0 || fill > 100) {
    return kOldStatusCreateArgs;
  }
  // 2. A cleared header.
  uint8_t* h = t->old_header;
  std::memset(h, 0, kOld6HeaderLength + kOldHeaderReadExtra);
  h[kOldMagic] = kOldMagicLetter;
  h[kOldIndexExtents] = 1;
  h[kOldDataExtents] = 1;
  const uint32_t reclen = std::max<uint32_t>(static_cast<uint32_t>(record_length), kOldMinRecordLength);
  put_be(h + kOldRecordLength, reclen, 2);
  t->record_length = static_cast<int16_t>(reclen);

  // 3. Version and geometry.
  uint8_t v;
  if (version == kOldCreateVersionLarge) {
    v = kOldVersionLarge;
  } else if (fill == 0) {
    v = '3';
    d = kDefaultBlockFactor;
  } else {
    v = d != kDefaultBlockFactor ? '5' : '4';
  }
  const VdbOldGeometry* g = vdb_old_geometry(v);
  h[kOldVersion] = v;
  t->header_length = static_cast<int16_t>(g->header_length);
  t->block_ref_width = g->block_ref_width;
  t->file_rowid_width = g->rowid_width;
  t->old_layout = g->layout;
  t->index_unit = v == '3' ? static_cast<int16_t>(kOldIndexUnitBytes) : 1;
  if (v != kOldVersionLarge) put_be(h + kOld25IndexUnit, static_cast<uint32_t>(t->index_unit), 2);
  // Row numbers must fit the version's row-id width.
  if (g->rowid_width < 4 && static_cast<uint32_t>(rows) >> (8 * g->rowid_width) != 0) return kOldStatusCreateArgs;

  // 4. Fill percentage and capacity.
  h[kOldFillPercent] = fill == 0 ? kDefaultFill : static_cast<uint8_t>(fill);
  put_be(h + (*g->layout)[kOldLayRecordSlots], static_cast<uint32_t>(rows), g->rowid_width);

  // 5. Index descriptors from the specifications.
  uint32_t longest = 0;
  uint32_t made = 0;
  if (specs != nullptr && count > 0) {
    const uint32_t wanted = std::min(static_cast<uint32_t>(count) / kOldSpecSize, g->max_indexes);
    for (; made < wanted; ++made) {
      const uint8_t* spec = specs + made * kOldSpecSize;
      const uint8_t kind = spec[kOldSpecKind];
      if (kind != 'N' && kind != 'Y') break;
      uint8_t* desc = h + kOldDescriptors + made * g->desc_size;
      desc[kOldDescKind] = kind;
      uint32_t key = 0;
      for (uint32_t j = 0; j < g->max_key_parts; ++j) {
        const uint8_t* part = spec + kOldSpecParts + j * kOldKeyPartSize;
        const uint32_t position = get_be(part + kOldPartPosition, 2);
        if (position == 0) break;
        const uint32_t length = part[kOldPartLength];
        if (position + length - 1 > reclen) return kOldStatusKeyBeyondRecord;
        uint8_t* out = desc + kOldDescKeyParts + j * kOldKeyPartSize;
        put_be(out + kOldPartPosition, position, 2);
        out[kOldPartLength] = static_cast<uint8_t>(length);
        key += length;
      }
      if (key < 1 || key > kMaxKeyLength) return kOldStatusKeyLength;
      desc[kOldDescKeyLength] = static_cast<uint8_t>(key);
      longest = std::max(longest, key);
    }
  }
  // Only the descriptors made are counted: a list cut short by an unknown
  // kind leaves no empty descriptor behind the count.
  h[kOldIndexCount] = static_cast<uint8_t>(made);

  // 6. Index block size: a block holds 126 keys of the longest index.
  uint32_t o = ((longest + static_cast<uint32_t>(g->rowid_width)) * kKeysPerBlock + 255) / 256 + 1;
  o = std::min<uint32_t>(o & ~1u, static_cast<uint32_t>(d));
  h[kOldBlockSizeByte] = static_cast<uint8_t>(o);
  t->block_size = static_cast<int16_t>(o * kOldBlockUnit);

  // The decoded record follows the buffer; the estimate reads both.
  StatusCode s = vdb_old_header_decode(h, g->header_length, &t->old_fields);
  if (s != kStatusOk) return s;

  // 7. Index blocks, and the room the stored schema will take.
  uint64_t blocks = vdb_old_index_estimate(t, static_cast<uint32_t>(rows), h[kOldFillPercent]);
  if (specs == nullptr && count > 0) blocks += uint64_t{static_cast<uint32_t>(count)} * 2 / t->block_size + 2;

  // 8. The block numbers must fit.
  if (blocks >> (8 * g->block_ref_width) != 0) return kOldStatusIndexAreaTooLarge;

  // 9. One extent of each kind.
  if (t->extents == nullptr) {
    void* p = heap_alloc(sizeof(VdbOldExtentSet));
    if (p == nullptr) return kOldStatusNoMemCreateExtents;
    t->extents = new (p) VdbOldExtentSet{};
  }
  s = vdb_old_extents_reset(t, static_cast<uint32_t>(blocks), static_cast<uint32_t>(rows), v);
  if (s != kStatusOk) return s;
  // Versions 2-5 reference blocks as number x unit in 2 bytes: an area the
  // reset had to cut cannot be numbered.
  if (t->extents->index()[0].count != blocks) return kOldStatusIndexAreaTooLarge;
  return vdb_old_header_decode(h, g->header_length, &t->old_fields);
}

// ---- Files -----------------------------------------------------------------------------

Channel* file_create_zeroed(const char* path, int32_t scratch_allowed, uint64_t size) {
  uint32_t flags = CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_EXCL | CHAN_O_BINARY;
  const bool scratch = scratch_path(path, scratch_allowed);
  if (scratch) flags |= CHAN_O_TEMPORARY;
  Channel* ch = chan_open(path, flags, 0666, nullptr);
  if (ch == nullptr) return nullptr;
  if (!file_zero_fill(ch, 0, size)) {
    const int error = errno != 0 ? errno : CHAN_EIO;
    if (!scratch) chan_delete_file(ch);
    chan_close(ch);
    errno = error;
    return nullptr;
  }
  return ch;
}

Channel* create_building_file(const char* path, int32_t scratch_allowed, uint64_t size, std::string* staged) {
  if (plat::plat_file_is_directory(path) != -1) {
    errno = CHAN_EEXIST;
    return nullptr;
  }
  if (scratch_path(path, scratch_allowed)) {
    *staged = path;
    return file_create_zeroed(path, scratch_allowed, size);
  }
  for (int i = 0; i < kStagingAttempts; ++i) {
    *staged = staging_name(path);
    Channel* ch = file_create_zeroed(staged->c_str(), 0, size);
    if (ch != nullptr || errno != CHAN_EEXIST) return ch;
  }
  return nullptr;
}

int building_file_publish(Channel* ch, const std::string& staged, const char* path) {
  // The file is on the disk whole before its name appears, and the name
  // before the caller goes on (to a catalogue row that names it): a power
  // loss never leaves the name on a file whose bytes did not reach the disk.
  if (!plat::plat_file_flush(ch->handle)) return CHAN_EIO;
  if (!plat::plat_file_rename(staged, path)) {
    const uint32_t error = plat::plat_last_error();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return CHAN_EEXIST;
    if (error == ERROR_ACCESS_DENIED) return CHAN_EACCES;
    return CHAN_EIO;
  }
  chan_set_name(ch, path);
  return plat::plat_file_flush_folder(path) ? 0 : CHAN_EIO;
}

StatusCode vdb_old_file_create(VdbTable* t, const char* path, int32_t rows, int32_t record_length, const uint8_t* specs,
                               int32_t count, int32_t block_factor, int32_t fill, int32_t partition, int32_t version,
                               uint32_t* size_out, int32_t scratch_allowed, int32_t register_file) {
  // 1, 2. Buffers and header.
  vdb_old_set_ops(t);
  StatusCode s = vdb_table_init(t);
  if (s == kStatusOk) s = table_header_init_old(t, rows, record_length, specs, count, block_factor, fill, version);
  if (s != kStatusOk) {
    vdb_table_release_buffers(t);
    return s;
  }
  // 3. Data area end, rounded to 256-byte units with up to 256 bytes to spare.
  const uint64_t end =
      t->extents->data()[0].base + uint64_t{static_cast<uint32_t>(rows)} * static_cast<uint16_t>(t->record_length);
  const uint64_t size = (end + 511) / kSizeUnit * kSizeUnit;
  // 4. Size query.
  if (size_out != nullptr) {
    *size_out = static_cast<uint32_t>(size / kSizeUnit);
    vdb_table_release_buffers(t);
    return kStatusOk;
  }
  // 5. The file, under a name of its own until it is complete.
  if (path == nullptr) {
    vdb_table_release_buffers(t);
    return kOldStatusCreateFailed;
  }
  std::string staged;
  t->channel = create_building_file(path, scratch_allowed, size, &staged);
  if (t->channel == nullptr) {
    const StatusCode failed = create_status(errno);
    vdb_table_release_buffers(t);
    return failed;
  }
  t->scratch = scratch_path(path, scratch_allowed) ? 1 : 0;
  // 6. The handle takes it; header and tables; the emptying; the rename.
  s = take_file(t, path, partition, register_file);
  if (s == kStatusOk) s = g_empty_new(t);
  if (s == kStatusOk) s = publish(t, staged, path);
  if (s != kStatusOk) {
    abandon(t);
    return s;
  }
  vdb_metrics_attach(t, vdb_metric_on(kMetricTableOpenClose) ? chan_clock_now() : 0);
  return kStatusOk;
}

StatusCode table_file_create(VdbTable* t, const char* path, int32_t rows, int32_t record_length, const uint8_t* specs,
                             int32_t count, int32_t block_factor, int32_t fill, int32_t partition, int32_t format,
                             uint32_t* size_out, int32_t scratch_allowed, int32_t quiet, int32_t t7_flag) {
  if (format == kCreateFormat7) {
    return g_create7(t, path, rows, record_length, specs, count, block_factor, fill, partition, format, size_out,
                     scratch_allowed, t7_flag);
  }
  if (partition < 0 || partition > kMaxPartition) return kOldStatusCreatePartition;
  StatusCode s = vdb_table_check_state(t, 0);
  if (s != kStatusOk) return s;
  vdb_notify_create_before();
  uint32_t units = 0;
  s = vdb_old_file_create(t, path, rows, record_length, specs, count, block_factor, fill, partition, format,
                          size_out != nullptr ? &units : nullptr, scratch_allowed, 1);
  if (s != kStatusOk) return s;
  uint64_t bytes = uint64_t{units} * kSizeUnit;
  if (size_out != nullptr) {
    *size_out = units;
  } else if (t->channel != nullptr) {
    bytes = chan_file_size(t->channel);
  }
  vdb_notify_create_after(t, true, quiet != 0, static_cast<int64_t>(bytes), rows);
  return kStatusOk;
}

}  // namespace vorn
