// Old-format header I/O, the open-time parse with the partition bookkeeping,
// extents, positions and record access (see vdb_old.h).
//
// The header buffer is read and changed at the layout's offsets (get_be /
// put_be); `old_fields` follows every read and write of the block. The
// version-6 partition bitmap lies outside the header block, in the file at
// 1888; the bitmap of versions 2 to 5 is part of the block.
//
// Open (vdb_old_parse_header), under the header lock for writing modes:
//   geometry -> extents -> row-id buffer -> [flat header: counts, done]
//   -> 'U' or own stale ownership: owner and openers cleared
//   -> 'R': done -> another owner: refused -> bitmap copy without our bit
//   -> 'W': our bit | 'X' (and 'U'): refused while openers exist, else owner
//   -> compact extent tables rewritten, bitmap and header written -> open.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/pstat/pstat.h"
#include "runtime/pstat/pstat_layout.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_openers.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"

namespace vorn {
namespace {

constexpr uint32_t kHeaderBufferSize = kOld6HeaderLength + kOldHeaderReadExtra;  // 1040
// Old-format header reads and writes count this many bytes whatever their
// length.
constexpr uint32_t kHeaderCounted = 1024;
constexpr uint32_t kTableArea = kOld6Bitmap - kOld6ExtentTables;  // 864

constexpr VdbOldKeySearchFn key_search_default = vdb_old_index_find;
VdbOldKeySearchFn g_key_search = key_search_default;

uint32_t header_len(const VdbTable* t) {
  return t->header_length > 0 ? static_cast<uint32_t>(t->header_length) : kOld6HeaderLength;
}

// The stored record length (up to 65535; the handle keeps it as int16).
uint32_t rec_len(const VdbTable* t) { return static_cast<uint16_t>(t->record_length); }

const VdbOldLayout& layout(const VdbTable* t) { return t->old_layout != nullptr ? *t->old_layout : kOldLayout6; }

bool is_v6(const VdbTable* t) { return t->old_header[kOldVersion] == kOldVersionLarge; }

int rowid_w(const VdbTable* t) { return t->file_rowid_width > 0 ? t->file_rowid_width : kOld6RowIdWidth; }

uint32_t field(const VdbTable* t, int entry) { return get_be(t->old_header + layout(t)[entry], rowid_w(t)); }
void set_field(VdbTable* t, int entry, uint32_t value) { put_be(t->old_header + layout(t)[entry], value, rowid_w(t)); }

bool read_only(const VdbTable* t) { return t->mode == 'R' || t->mode == 'D'; }

// The handle holds a header it parsed, with its extents, from the file (not
// a table kept flat in memory).
bool parsed(const VdbTable* t) {
  return t->old_layout != nullptr && t->extents != nullptr && t->state != kVdbStateFlatInMemory;
}

void count_header_read() {
  TableIoTotals& totals = vdb_io_totals();
  ++totals.reads;
  totals.read_bytes += kHeaderCounted;
}
void count_header_write() {
  TableIoTotals& totals = vdb_io_totals();
  ++totals.writes;
  totals.write_bytes += kHeaderCounted;
}

// The buffer decoded; a flat header made in memory (state 0x10) has no magic
// letter and is decoded as if it had one.
StatusCode decode_buffer(const VdbTable* t, VdbOldHeader* out) {
  const uint32_t n = header_len(t);
  if (t->state != kVdbStateFlatInMemory) return vdb_old_header_decode(t->old_header, n, out);
  uint8_t block[kHeaderBufferSize];
  std::memcpy(block, t->old_header, n);
  block[kOldMagic] = kOldMagicLetter;
  return vdb_old_header_decode(block, n, out);
}

// The 4-byte count field of the first index extent entry in the bytes read
// with the header, in the byte order a compact marker shows.
uint32_t first_count_in(const uint8_t* table) {
  if (table[0] == 1 && table[1] == 0 && table[2] == 0 && table[3] == 0) {
    return static_cast<uint32_t>(get_le(table + kOldExtentCount, 4));
  }
  return get_be(table + kOldExtentCount, 4);
}

uint64_t sum_counts(const VdbOldExtent* e, uint32_t n) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += e[i].count;
  return sum;
}

// Whether the loaded version-6 extents still describe the file as the header
// just read describes it.
bool extents_current(const VdbTable* t, const VdbOldHeader& h, const uint8_t* block) {
  const VdbOldExtentSet& x = *t->extents;
  if (x.index_count == 0 || x.data_count == 0) return false;
  if (x.index_count + x.data_count != static_cast<uint32_t>(h.index_extent_count) + h.data_extent_count) return false;
  if (first_count_in(block + kOld6HeaderLength) != x.items[0].count) return false;
  return sum_counts(x.index(), x.index_count) == h.index_blocks && sum_counts(x.data(), x.data_count) == h.record_slots;
}

void drop_extents(VdbTable* t) {
  t->extents->index_count = 0;
  t->extents->data_count = 0;
  t->data_extents = t->extents->data();
}

// Header byte 16 (index extents) or 17 (data extents) in the buffer and the
// decoded record.
void set_extent_count(VdbTable* t, uint32_t at, uint8_t n) {
  t->old_header[at] = n;
  (at == kOldIndexExtents ? t->old_fields.index_extent_count : t->old_fields.data_extent_count) = n;
}

// Fills the extents; a compact version-6 table sets *compact.
StatusCode fill(VdbTable* t, bool* compact) {
  *compact = false;
  VdbOldExtentSet set{};
  const VdbOldHeader& h = t->old_fields;
  if (h.version != kOldVersionLarge) {
    StatusCode s = vdb_old_extents_load(h, nullptr, 0, &set, compact);
    if (s != kStatusOk) {
      drop_extents(t);
      return s;
    }
  } else {
    uint64_t position = kOld6ExtentTables;
    bool data_compact = false;
    StatusCode s = vdb_old_read_extent_table(t, &position, set.items.data(), h.index_extent_count, compact);
    const uint32_t index_kept = *compact ? 1u : h.index_extent_count;
    if (s == kStatusOk) {
      s = vdb_old_read_extent_table(t, &position, set.items.data() + index_kept, h.data_extent_count, &data_compact);
    }
    if (s != kStatusOk) {
      drop_extents(t);
      return s;
    }
    set.index_count = index_kept;
    set.data_count = data_compact ? 1u : h.data_extent_count;
    // A compact table holds one extent whatever the header counted: the
    // header counts it so, and the 16-byte rewrite lays the tables out so.
    if (*compact) set_extent_count(t, kOldIndexExtents, 1);
    if (data_compact) set_extent_count(t, kOldDataExtents, 1);
    s = vdb_old_extents_check(set, vdb_old_block_size(h), h.record_length);
    if (s != kStatusOk) {
      drop_extents(t);
      return s;
    }
  }
  *t->extents = set;
  t->data_extents = t->extents->data();
  return kStatusOk;
}

StatusCode ensure_extents(VdbTable* t) {
  if (t->extents != nullptr) return kStatusOk;
  void* p = heap_alloc(sizeof(VdbOldExtentSet));
  if (p == nullptr) return kOldStatusNoMemExtents;
  t->extents = new (p) VdbOldExtentSet{};
  t->data_extents = t->extents->data();
  return kStatusOk;
}

StatusCode ensure_header_buffer(VdbTable* t) {
  if (t->old_header != nullptr) return kStatusOk;
  t->old_header = static_cast<uint8_t*>(heap_alloc(kHeaderBufferSize));
  if (t->old_header == nullptr) return kOldStatusNoMemHeader;
  std::memset(t->old_header, 0, kHeaderBufferSize);
  return kStatusOk;
}

// Header read with slot 16's statuses.
StatusCode read_for_slot(VdbTable* t) {
  StatusCode s = vdb_old_read_header(t);
  if (s == kStatusOk || s == kOldStatusMagic) return s;
  // Bad field values keep their own status; a block that cannot be read or
  // whose extent tables cannot be had reads as "header unreadable".
  if (s == kOldStatusVersion || s == kOldStatusRecordLength || s == kOldStatusIndexCount || s == kOldStatusBlockSize ||
      s == kOldStatusIndexExtents || s == kOldStatusDataExtents || s == kOldStatusKeyParts) {
    return s;
  }
  return kOldStatusHeaderUnreadable;
}

// A read of the table file: vdb_file_pread, vdb_block_pread or their mapped
// forms.
using FileRead = StatusCode (*)(VdbTable*, uint64_t, void*, uint32_t);

uint8_t* read_block(VdbTable* t, uint32_t block, uint8_t* buffer, FileRead read) {
  uint64_t at = 0;
  if (vdb_old_block_position(t, block, &at) != kStatusOk) return nullptr;
  if (read(t, at, buffer, static_cast<uint32_t>(t->block_size)) != kStatusOk) return nullptr;
  return buffer;
}

// A record read by its number.
StatusCode read_at_rowid(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, FileRead read) {
  if (buffer == nullptr || length <= 0) return kOldStatusNoBuffer;
  vdb_old_set_current(t, id.slot);
  uint64_t at = 0;
  StatusCode s = vdb_old_record_position(t, id, &at);
  if (s != kStatusOk) return s;
  return read(t, at, buffer, static_cast<uint32_t>(length));
}

void set_opener_count(VdbTable* t, uint32_t n) {
  put_be(t->old_header + kOldOpenerCount, n, 2);
  t->old_fields.opener_count = static_cast<uint16_t>(n);
}

uint8_t* bitmap_in_header(VdbTable* t) { return is_v6(t) ? nullptr : t->old_header + kOld25Bitmap; }

}  // namespace

void vdb_old_set_key_search(VdbOldKeySearchFn fn) { g_key_search = fn != nullptr ? fn : key_search_default; }

// ---- Header block --------------------------------------------------------------------

namespace {

// The live-record count a header's bytes hold and the header's length,
// by its version (the handle may not have parsed it yet); false for a
// version no geometry has.
bool live_count_of(const uint8_t* header, uint32_t* rows, uint32_t* length) {
  const VdbOldGeometry* g = vdb_old_geometry(header[kOldVersion]);
  if (g == nullptr) return false;
  *rows = get_be(header + (*g->layout)[kOldLayLiveRecords], g->rowid_width);
  *length = g->header_length;
  return true;
}

// A header just read that the row count's state does not speak of makes
// the state unknown (vdb_undo_count_check: for a holder of the header lock).
void count_check(VdbTable* t, const uint8_t* block) {
  uint32_t rows = 0, length = 0;
  if (live_count_of(block, &rows, &length)) vdb_undo_count_check(t, rows, block, length);
}

}  // namespace

StatusCode vdb_old_read_header(VdbTable* t, bool header_only) {
  const VdbHeaderMark before = header_only ? VdbHeaderMark{} : vdb_header_mark(t);
  vdb_header_unsettle(t);
  const uint32_t want = header_len(t) + kOldHeaderReadExtra;
  uint8_t block[kHeaderBufferSize];
  count_header_read();
  const long r = vdb_table_pread_counted(t, 0, block, want);
  if (r < 0) return kOldStatusHeaderIo;
  if (static_cast<uint32_t>(r) < want) return kOldStatusShort;
  if (header_only) {
    std::memcpy(t->old_header, block, want);
    count_check(t, block);
    return kStatusOk;
  }
  // Bytes equal to those the handle decoded (or wrote) last decode to the
  // fields it holds: the extents are still checked against them below.
  const bool same = parsed(t) && std::memcmp(block, t->old_header, want) == 0;
  if (!same) {
    VdbOldHeader h;
    StatusCode s = vdb_old_header_decode(block, want, &h);
    if (s != kStatusOk) return s;
    // A handle parsed as one version never reads another's layout.
    if (t->old_layout != nullptr && h.version != t->old_fields.version) return kOldStatusVersion;
    std::memcpy(t->old_header, block, want);
    t->old_fields = h;
  }
  count_check(t, block);
  const VdbOldHeader& h = t->old_fields;
  StatusCode s = kStatusOk;
  if (t->extents == nullptr) {
    s = vdb_old_load_extents(t);
  } else if (h.version != kOldVersionLarge || !extents_current(t, h, block)) {
    s = vdb_old_fill_extents(t);
  }
  if (s == kStatusOk && parsed(t)) vdb_header_settle(t, before);
  return s;
}

bool vdb_old_header_settled(VdbTable* t) { return parsed(t) && vdb_header_copy_settled(t, vdb_header_mark(t)); }

namespace {

// The header's bytes at the file's start: held with the batch's other
// writes while one is on (the write-out notes the count), else written as
// the table's other writes are, the count noted for the row count's state
// once they are down.
StatusCode header_pwrite(VdbTable* t, const uint8_t* bytes, uint32_t n) {
  vdb_header_unsettle(t);
  if (t->batch != nullptr) {
    count_header_write();
    return vdb_batch_pwrite(t, 0, bytes, n) == static_cast<long>(n) ? kStatusOk : kOldStatusHeaderWrite;
  }
  if (vdb_header_pwrite(t, 0, bytes, n, kHeaderCounted) != kStatusOk) return kOldStatusHeaderWrite;
  vdb_old_count_written_header(t, bytes);
  return kStatusOk;
}

}  // namespace

StatusCode vdb_old_write_header(VdbTable* t) {
  VdbOldHeader h;
  StatusCode s = decode_buffer(t, &h);
  if (s != kStatusOk) return s;
  s = header_pwrite(t, t->old_header, header_len(t));
  if (s != kStatusOk) return s;
  t->old_fields = h;
  return kStatusOk;
}

StatusCode vdb_old_write_header_unchanged(VdbTable* t) {
  // A batch's held first unit holds the buffer's bytes already.
  if (t->batch != nullptr && vdb_batch_header_rewritten(t)) {
    vdb_header_unsettle(t);
    count_header_write();
    return kStatusOk;
  }
  return header_pwrite(t, t->old_header, header_len(t));
}

void vdb_old_count_written_header(VdbTable* t, const uint8_t* header) {
  uint32_t rows = 0, length = 0;
  if (live_count_of(header, &rows, &length)) vdb_undo_count_header(t, rows, header, length);
}

StatusCode vdb_old_write_header_extents(VdbTable* t) {
  if (!is_v6(t)) return vdb_old_write_header(t);
  VdbOldHeader h;
  StatusCode s = decode_buffer(t, &h);
  if (s != kStatusOk) return s;
  // The header block as the buffer holds it, the tables right behind it;
  // the rest of the table area is not written.
  uint8_t out[kOld6Bitmap];
  std::memcpy(out, t->old_header, kOld6HeaderLength);
  const uint32_t tables = (t->extents->index_count + t->extents->data_count) * kOldExtentEntrySize;
  s = vdb_old_extents_encode(*t->extents, out + kOld6ExtentTables, kTableArea);
  if (s != kStatusOk) return s;
  s = header_pwrite(t, out, kOld6HeaderLength + tables);
  if (s != kStatusOk) return s;
  t->old_fields = h;
  return kStatusOk;
}

StatusCode vdb_old_parse_header(VdbTable* t) {
  // 1. Geometry of the version.
  const VdbOldGeometry* g = vdb_old_geometry(t->old_header[kOldVersion]);
  if (g == nullptr) return kOldStatusVersion;
  t->block_ref_width = g->block_ref_width;
  t->header_length = static_cast<int16_t>(g->header_length);
  t->file_rowid_width = g->rowid_width;
  t->old_layout = g->layout;
  t->header_flags = 0;
  VdbOldHeader h;
  StatusCode s = decode_buffer(t, &h);
  if (s != kStatusOk) return s;
  // Versions 2-5 read a block-size byte of 0 as 2 and keep it so.
  if (h.version != kOldVersionLarge && h.block_size_byte == 0) {
    h.block_size_byte = kOld25DefaultBlockByte;
    t->old_header[kOldBlockSizeByte] = kOld25DefaultBlockByte;
  }
  t->old_fields = h;
  t->block_size = static_cast<int16_t>(vdb_old_block_size(h));
  t->index_unit = static_cast<int16_t>(vdb_old_index_unit(h));

  // 2. Extents (a compact table is rewritten below, once the open is sure).
  if (h.version != kOldVersionLarge) {
    set_extent_count(t, kOldIndexExtents, 1);
    set_extent_count(t, kOldDataExtents, 1);
  }
  s = ensure_extents(t);
  if (s != kStatusOk) return s;
  bool compact = false;
  s = fill(t, &compact);
  if (s != kStatusOk) return s;

  // 3. Row ids and record length.
  t->rowid_width = t->environment != nullptr ? kRowIdLongLength : kRowIdShortLength;
  void* ids = heap_realloc(t->rowid_bytes, t->rowid_width);
  if (ids == nullptr) return kOldStatusNoMemRowId;
  t->rowid_bytes = static_cast<uint8_t*>(ids);
  std::memset(t->rowid_bytes, 0, t->rowid_width);
  t->record_length = static_cast<int16_t>(h.record_length);
  t->read_length = t->record_length;

  // 4. A flat file seen as one record.
  if (t->state == kVdbStateFlatInMemory) {
    set_field(t, kOldLayRecordSlots, 1);
    set_field(t, kOldLayLiveRecords, 1);
    set_field(t, kOldLayNextRecord, 2);
    t->old_fields.record_slots = 1;
    t->old_fields.live_records = 1;
    t->old_fields.next_record = 2;
    fill(t, &compact);
    vdb_old_unlock_header(t);
    return kStatusOk;
  }
  // A scratch table keeps no partition bookkeeping.
  if (t->scratch) {
    t->state = kVdbStateOpen;
    return kStatusOk;
  }

  // 5. Stale or overridden ownership.
  const uint32_t me = static_cast<uint32_t>(t->partition);
  if (t->mode == 'U' || (vdb_old_owner_partition(t) == me && !read_only(t))) {
    s = vdb_old_set_owner(t, 0);
    if (s != kStatusOk) return s;
    set_opener_count(t, 0);
  }
  // 6. Readers keep no bookkeeping.
  if (t->mode == 'R') {
    t->state = kVdbStateOpen;
    return kStatusOk;
  }
  // 7. Another exclusive owner.
  const uint32_t owner = vdb_old_owner_partition(t);
  int32_t pid = 0;
  if (owner != 0 && vdb_old_partition_pid(owner, &pid)) {
    // An owner that no live handle marks the file for was killed before
    // its close: what it and the openers left is nobody's.
    if (!vdb_openers_gone(t)) {
      t->blocking_pid = pid;
      return kOldStatusOwnerPresent;
    }
    if (!read_only(t)) {
      s = vdb_old_set_owner(t, 0);
      if (s != kStatusOk) return s;
      set_opener_count(t, 0);
    }
  }
  // 8. The bitmap without our own (possibly stale) bit.
  uint8_t bitmap[kOldBitmapSize];
  if (vdb_old_read_partitions(t, bitmap) != 0) return kOldStatusHeaderUnreadable;
  vdb_old_set_partition(t, false, bitmap);
  // 9, 10.
  bool exclusive = t->mode == 'X';
  if (t->mode == 'U') {
    std::memset(bitmap, 0, sizeof bitmap);
    t->mode = 'X';
    exclusive = true;
  } else if (t->mode == 'W') {
    vdb_old_set_partition(t, true, bitmap);
  }
  if (exclusive) {
    // Openers counted that no live handle marks the file for were killed
    // before their close: an exclusive open counts again from none.
    if (vdb_old_opener_count(t) != 0 && vdb_openers_gone(t)) {
      std::memset(bitmap, 0, sizeof bitmap);
      set_opener_count(t, 0);
    }
    if (vdb_old_opener_count(t) != 0) {
      vdb_old_partition_pid(bitmap160_first_set(bitmap), &pid);
      t->blocking_pid = pid;
      return kOldStatusOthersOpen;
    }
    s = vdb_old_set_owner(t, me);
    if (s != kStatusOk) return s;
    vdb_old_set_partition(t, true, bitmap);
  }
  // 11. Write back. A read-only channel ('D') cannot take the write; its
  // failure is not reported.
  s = kStatusOk;
  if (t->partition_registered) s = vdb_opener_mark(t);
  if (s == kStatusOk && compact && !read_only(t)) s = vdb_old_rewrite_extents(t);
  if (s == kStatusOk) s = vdb_old_write_partitions(t, bitmap);
  if (s == kStatusOk) s = vdb_old_write_header(t);
  if (s != kStatusOk && t->mode != 'D') {
    vdb_opener_unmark(t);
    t->partition_registered = 0;
    return s;
  }
  t->state = kVdbStateOpen;
  vdb_old_unlock_header(t);
  return kStatusOk;
}

StatusCode vdb_old_partition_leave(VdbTable* t) {
  if ((t->mode != 'W' && t->mode != 'X') || t->scratch || t->state != kVdbStateOpen) return kStatusOk;
  StatusCode s = vdb_old_load_header(t, 1, 0);
  uint8_t bitmap[kOldBitmapSize];
  if (s == kStatusOk && vdb_old_read_partitions(t, bitmap) != 0) s = kOldStatusHeaderUnreadable;
  if (s == kStatusOk) {
    vdb_old_set_partition(t, false, bitmap);
    if (t->mode == 'X') s = vdb_old_set_owner(t, 0);
  }
  if (s == kStatusOk) s = vdb_old_write_partitions(t, bitmap);
  if (s == kStatusOk) s = vdb_old_write_header(t);
  if (s == kStatusOk) vdb_opener_unmark(t);
  vdb_old_end_update(t, s);
  return s;
}

// ---- Extents ---------------------------------------------------------------------------

StatusCode vdb_old_load_extents(VdbTable* t) {
  if (!is_v6(t)) {
    set_extent_count(t, kOldIndexExtents, 1);
    set_extent_count(t, kOldDataExtents, 1);
  }
  StatusCode s = ensure_extents(t);
  if (s != kStatusOk) return s;
  return vdb_old_fill_extents(t);
}

StatusCode vdb_old_fill_extents(VdbTable* t) {
  bool compact = false;
  StatusCode s = fill(t, &compact);
  if (s != kStatusOk) return s;
  if (compact && !read_only(t)) return vdb_old_rewrite_extents(t);
  return kStatusOk;
}

StatusCode vdb_old_read_extent_table(VdbTable* t, uint64_t* position, VdbOldExtent* out, uint32_t count,
                                     bool* compact) {
  if (count == 0 || count > kOldMaxExtentsPerKind) return kOldStatusExtentForm;
  uint8_t table[kOldMaxExtentsPerKind * kOldExtentEntrySize];
  const uint32_t n = count * kOldExtentEntrySize;
  if (vdb_file_pread(t, *position, table, n) != kStatusOk) return kOldStatusExtentShort;
  size_t advance = 0;
  StatusCode s = vdb_old_read_extent_table(table, n, count, out, &advance, compact);
  if (s != kStatusOk) return s;
  *position += advance;
  return kStatusOk;
}

StatusCode vdb_old_write_extent_table(VdbTable* t, uint64_t position, const VdbOldExtent* extents, uint32_t count) {
  uint8_t table[kOldMaxExtentsPerKind * kOldExtentEntrySize];
  if (count > kOldMaxExtentsPerKind) return kOldStatusExtentForm;
  vdb_old_extent_table_encode(extents, count, table);
  return vdb_file_pwrite(t, position, table, count * kOldExtentEntrySize);
}

StatusCode vdb_old_rewrite_extents(VdbTable* t) {
  if (!is_v6(t) || t->extents == nullptr) return kStatusOk;
  uint8_t area[kTableArea];
  StatusCode s = vdb_old_extents_encode(*t->extents, area, sizeof area);
  if (s != kStatusOk) return s;
  const uint32_t n = (t->extents->index_count + t->extents->data_count) * kOldExtentEntrySize;
  return vdb_file_pwrite(t, kOld6ExtentTables, area, n);
}

// ---- Positions, blocks and records ----------------------------------------------------

StatusCode vdb_old_block_position(const VdbTable* t, uint32_t block, uint64_t* offset) {
  if (t->extents == nullptr) return kOldStatusBlockNoExtent;
  return vdb_old_block_position(*t->extents, static_cast<uint32_t>(t->block_size), block, offset);
}

StatusCode vdb_old_record_position(const VdbTable* t, RowId id, uint64_t* offset) {
  if (t->extents == nullptr) return kOldStatusRecordNoExtent;
  return vdb_old_record_position(*t->extents, rec_len(t), id.slot, offset);
}

uint8_t* vdb_old_read_block(VdbTable* t, uint32_t block, uint8_t* buffer) {
  return read_block(t, block, buffer, vdb_block_pread);
}

uint8_t* vdb_old_read_block_mapped(VdbTable* t, uint32_t block, uint8_t* buffer) {
  return read_block(t, block, buffer, vdb_block_pread_mapped);
}

int64_t vdb_old_write_block(VdbTable* t, uint32_t block, const uint8_t* buffer) {
  uint64_t at = 0;
  if (vdb_old_block_position(t, block, &at) != kStatusOk) return -1;
  if (vdb_block_pwrite(t, at, buffer, static_cast<uint32_t>(t->block_size)) != kStatusOk) return -1;
  return t->block_size;
}

StatusCode vdb_old_read_at_rowid(VdbTable* t, RowId id, uint8_t* buffer, int32_t length) {
  return read_at_rowid(t, id, buffer, length, vdb_file_pread);
}

void vdb_old_set_current(VdbTable* t, uint32_t record) {
  t->current_record = record;
  if (t->rowid_bytes != nullptr && t->rowid_width > 0) put_be(t->rowid_bytes, record, t->rowid_width);
}

StatusCode vdb_old_read_at_rowid_mapped(VdbTable* t, RowId id, uint8_t* buffer, int32_t length) {
  return read_at_rowid(t, id, buffer, length, vdb_file_pread_mapped);
}

StatusCode vdb_old_size_key_buffer(VdbTable* t) {
  if (t->key_buffer != nullptr) {
    if (t->key_buffer_length == 0) t->key_buffer_length = t->record_length;
    return kStatusOk;
  }
  uint32_t longest = static_cast<uint32_t>(t->file_rowid_width) + 1;
  const VdbOldGeometry* g = vdb_old_geometry(t->old_fields.version);
  const uint32_t parts = g != nullptr ? g->max_key_parts : 0;
  for (uint32_t i = 0; i < t->old_fields.index_count && i < kOld6MaxIndexes; ++i) {
    for (uint32_t j = 0; j < parts; ++j) {
      const VdbOldKeyPart& p = t->old_fields.indexes[i].parts[j];
      if (p.position == 0) break;
      longest = std::max(longest, uint32_t{p.position} + p.length - 1);
    }
  }
  const uint32_t size = std::min(rec_len(t), longest);
  t->key_buffer = static_cast<uint8_t*>(heap_alloc(size > 0 ? size : 1));
  if (t->key_buffer == nullptr) return kOldStatusNoMemKeyBuffer;
  t->key_buffer_length = static_cast<int16_t>(size);
  return kStatusOk;
}

// ---- Partition bookkeeping ------------------------------------------------------------

int vdb_old_read_partitions(VdbTable* t, uint8_t* bitmap) {
  if (const uint8_t* in = bitmap_in_header(t)) {
    std::memcpy(bitmap, in, kOldBitmapSize);
    return 0;
  }
  const long r = vdb_table_pread_counted(t, kOld6Bitmap, bitmap, kOldBitmapSize);
  return r == static_cast<long>(kOldBitmapSize) ? 0 : -1;
}

StatusCode vdb_old_write_partitions(VdbTable* t, const uint8_t* bitmap) {
  if (uint8_t* in = bitmap_in_header(t)) {
    std::memcpy(in, bitmap, kOldBitmapSize);
    std::memcpy(t->old_fields.bitmap.data(), bitmap, kOldBitmapSize);
    return kStatusOk;
  }
  return vdb_file_pwrite(t, kOld6Bitmap, bitmap, kOldBitmapSize);
}

void vdb_old_set_partition(VdbTable* t, bool on, uint8_t* bitmap) {
  const uint32_t p = static_cast<uint32_t>(t->partition);
  vdb_old_bitmap_set(bitmap, p, on);  // nothing above 1280
  const uint32_t count = get_be(t->old_header + kOldOpenerCount, 2);
  if (on) {
    if (!t->partition_registered) {
      t->partition_registered = 1;
      // Held at its largest rather than wrapped to 0, which would let an
      // exclusive open in beside live openers.
      if (count < 0xFFFF) set_opener_count(t, count + 1);
    }
  } else if (t->partition_registered) {
    t->partition_registered = 0;
    if (count != 0) set_opener_count(t, count - 1);
  }
}

StatusCode vdb_old_set_owner(VdbTable* t, uint32_t partition) {
  t->old_header[kOldOwnerLow] = static_cast<uint8_t>(partition & 0xFF);
  t->old_header[kOldOwnerHigh] = static_cast<uint8_t>((partition >> 8) & 0xFF);
  t->old_fields.owner_partition = static_cast<uint16_t>(partition);
  return vdb_old_clear_partitions(t);
}

StatusCode vdb_old_clear_partitions(VdbTable* t) {
  const uint8_t zeros[kOldBitmapSize] = {};
  return vdb_old_write_partitions(t, zeros);
}

uint32_t vdb_old_owner_partition(const VdbTable* t) {
  return t->old_header[kOldOwnerHigh] * 256u + t->old_header[kOldOwnerLow];
}

int32_t vdb_old_opener_count(const VdbTable* t) {
  if (t->old_header == nullptr) return -1;
  return static_cast<int32_t>(get_be(t->old_header + kOldOpenerCount, 2));
}

int vdb_old_claim_exclusive(VdbTable* t, uint8_t* bitmap) {
  if (vdb_old_opener_count(t) != 0) {
    int32_t pid = 0;
    vdb_old_partition_pid(bitmap160_first_set(bitmap), &pid);
    t->blocking_pid = pid;
    return 0;
  }
  t->old_header[kOldOwnerLow] = static_cast<uint8_t>(t->partition & 0xFF);
  t->old_header[kOldOwnerHigh] = static_cast<uint8_t>((t->partition >> 8) & 0xFF);
  t->old_fields.owner_partition = static_cast<uint16_t>(t->partition);
  vdb_old_set_partition(t, true, bitmap);
  return 1;
}

bool vdb_old_partition_pid(uint32_t partition, int32_t* pid) {
  *pid = 0;
  if (pstat_header() == nullptr || partition == 0 || partition > pstat_layout().partitions) return false;
  const uint8_t* entry = pstat_entry(static_cast<int>(partition));
  if (entry != nullptr) *pid = static_cast<int32_t>(get_le(entry + kPePid, 4));
  return true;
}

// ---- Slots -------------------------------------------------------------------------------

StatusCode vdb_old_find_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, int32_t header_lock,
                            RowId* out) {
  StatusCode s = vdb_old_load_header(t, header_lock, 0);
  if (s == kStatusOk) s = old_indexes_ready(t);
  if (s == kStatusOk) s = g_key_search(t, index, key, key_length, out);
  if (s != kStatusOk) vdb_old_end_update(t, s);
  return s;
}

StatusCode vdb_old_read_record(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t check, int32_t,
                               const uint8_t*, int32_t) {
  if (t->old_header == nullptr) {
    StatusCode s = vdb_old_need_header(t, 0, 0);
    if (s != kStatusOk) return s;
  }
  const uint32_t limit = check ? field(t, kOldLayNextRecord) - 1 : field(t, kOldLayRecordSlots);
  if (id.slot == 0 || id.slot > limit) return kOldStatusReadRange;
  const int32_t n = std::min(static_cast<int32_t>(rec_len(t)), length);
  return vdb_old_read_at_rowid_mapped(t, id, buffer, n);
}

StatusCode vdb_old_write_record(VdbTable* t, RowId id, ByteSpan record) {
  if (record.bytes == nullptr || record.length <= 0) return kOldStatusNoRecord;
  if (t->old_header == nullptr) {
    StatusCode s = vdb_old_need_header(t, 0, 0);
    if (s != kStatusOk) return s;
  }
  if (id.slot == 0 || id.slot > field(t, kOldLayRecordSlots)) return kOldStatusWriteRange;
  vdb_old_set_current(t, id.slot);
  uint64_t at = 0;
  StatusCode s = vdb_old_record_position(t, id, &at);
  if (s != kStatusOk) return s;
  const uint32_t n = std::min(rec_len(t), static_cast<uint32_t>(record.length));
  return vdb_file_pwrite(t, at, record.bytes, n);
}

namespace {

#ifndef NDEBUG
// The buffer holds what a read of the header would give now.
bool buffer_as_written(VdbTable* t) {
  const uint32_t want = header_len(t) + kOldHeaderReadExtra;
  uint8_t block[kHeaderBufferSize];
  return vdb_batch_pread(t, 0, block, want, nullptr) == static_cast<long>(want) &&
         std::memcmp(block, t->old_header, want) == 0;
}
#endif

// Slot 16; with settled_does, a copy still the file's own header
// (vdb_old_header_settled) is not read again.
StatusCode load_header(VdbTable* t, int32_t header_lock, bool settled_does) {
  StatusCode s = ensure_header_buffer(t);
  if (s != kStatusOk) return s;
  if (t->channel == nullptr) return kOldStatusNotOpen;
  if (header_lock) {
    // A batch holds the header lock from its start to its end: the file's
    // header is what the batch's writes leave, and every change of the
    // buffer is written before the next change of a row reads it.
    if (t->batch != nullptr && parsed(t)) {
      assert(buffer_as_written(t));
      return kStatusOk;
    }
    s = vdb_old_lock_header(t);
  } else {
    // A write-out on its way, or one a killed writer left, settled first
    // (which takes the header lock, and so unsettles the copy).
    s = vdb_batch_settle_for_reader(t);
    if (s == kStatusOk && settled_does && vdb_old_header_settled(t)) return kStatusOk;
  }
  if (s != kStatusOk) return s;
  return read_for_slot(t);
}

}  // namespace

StatusCode vdb_old_load_header(VdbTable* t, int32_t header_lock, int32_t) { return load_header(t, header_lock, false); }

StatusCode vdb_old_reload_header(VdbTable* t) { return load_header(t, 0, true); }

StatusCode vdb_old_need_header(VdbTable* t, int32_t header_lock, int32_t full) {
  if (t->old_header != nullptr) return kStatusOk;
  return vdb_old_load_header(t, header_lock, full);
}

StatusCode vdb_old_open_count(VdbTable* t, int32_t* count, int32_t new_count) {
  if (new_count < 0) {
    StatusCode s = ensure_header_buffer(t);
    if (s != kStatusOk) return s;
    if (t->channel == nullptr) return kOldStatusNotOpen;
    s = read_for_slot(t);
    if (s != kStatusOk) return s;
    *count = vdb_old_opener_count(t);
    vdb_old_end_update(t, kStatusOk);
    return kStatusOk;
  }
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s == kStatusOk) {
    *count = vdb_old_opener_count(t);
    uint32_t n = static_cast<uint32_t>(new_count) & 0xFFFF;
    if (n == 0 && t->partition_registered) n = 1;
    set_opener_count(t, n);
    if (n == 0) s = vdb_old_set_owner(t, 0);
    if (s == kStatusOk) s = vdb_old_write_header(t);
  }
  vdb_old_end_update(t, s);
  return s;
}

StatusCode vdb_old_partition_map(VdbTable* t, uint8_t* buffer, int32_t length) {
  StatusCode s = vdb_old_load_header(t, 0, 0);
  if (s != kStatusOk) return s;
  uint8_t bitmap[kOldBitmapSize];
  if (vdb_old_read_partitions(t, bitmap) != 0) return kVdbStatusReadShort;
  const size_t total = length > 0 ? static_cast<size_t>(length) : 0;
  const size_t n = std::min<size_t>(total, kOldBitmapSize);
  std::memcpy(buffer, bitmap, n);
  std::memset(buffer + n, 0, total - n);
  return kStatusOk;
}

}  // namespace vorn
