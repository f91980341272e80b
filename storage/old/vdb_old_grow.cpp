// Growth and trimming of old-format files (see vdb_old.h).
//
// A one-extent file grows in place: its data area moves behind an index area
// sized for the new row count. A version-6 file may instead widen its last
// extent or add one. Between the index blocks and the data area a file may
// hold its stored schema (the room creation reserves and the schema code
// takes from the end of the first index extent); growing in place moves that
// room along with the data, so the schema stays where the schema code looks
// for it: right after the first index extent.
//
// Order of every growth:
//   0. the file must hold what its extents describe (counts and ends), else
//      nothing is written;
//   1. the file is made long enough (zeros); a failure cuts it back and
//      nothing else has changed;
//   2. data (and schema room) are moved, stale bytes between the areas
//      zeroed (growth in place and trim only);
//   3. the header and, for version 6, both extent tables are written in one
//      write; only now do they claim the new space;
//   4. a trim cuts the file last, behind the new header.
// A growth by extents moves nothing: any failure cuts the file back to its
// old length, so the file is as it was. A growth in place that fails after
// its moves began leaves the records where the moves put them.
// The handle's header buffer and extents are staged and restored whenever a
// step fails before the header is written, so that they match the header in
// the file.
#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/base/bytes.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"

namespace vorn {
namespace {

constexpr uint32_t kPiece = 2048;
constexpr uint32_t kHeaderBufferSize = kOld6HeaderLength + kOldHeaderReadExtra;
constexpr uint32_t kMaxKeysPerBlock = kOldMadeCapacityMax;
constexpr uint32_t kLargeRowCount = 99999;
constexpr uint32_t kDefaultFill = 50;
// Index blocks a version-6 header can count (3-byte block numbers).
constexpr uint64_t kOld6MaxIndexBlocks = 0xFFFFFF;
// Versions 2-5 keep block references of 2 bytes as number x index unit.
constexpr uint32_t kOld25BlockLimit = 0xFFFC;

uint32_t rec_len(const VdbTable* t) { return static_cast<uint16_t>(t->record_length); }
uint32_t bsize(const VdbTable* t) { return static_cast<uint32_t>(t->block_size); }
bool large(const VdbTable* t) { return t->old_header[kOldVersion] == kOldVersionLarge; }
uint32_t unit(const VdbTable* t) { return t->index_unit > 0 ? static_cast<uint32_t>(t->index_unit) : 1u; }

uint32_t get_field(const VdbTable* t, int entry, int width) {
  return get_be(t->old_header + (*t->old_layout)[entry], width);
}
void put_field(VdbTable* t, int entry, uint32_t value, int width) {
  put_be(t->old_header + (*t->old_layout)[entry], value, width);
}
uint32_t index_blocks(const VdbTable* t) { return get_field(t, kOldLayIndexBlocks, t->block_ref_width); }
uint32_t capacity(const VdbTable* t) { return get_field(t, kOldLayRecordSlots, t->file_rowid_width); }
void set_index_blocks(VdbTable* t, uint32_t n) { put_field(t, kOldLayIndexBlocks, n, t->block_ref_width); }
void set_capacity(VdbTable* t, uint32_t n) { put_field(t, kOldLayRecordSlots, n, t->file_rowid_width); }

// The end of an extent that vdb_old_extents_check accepts (no wrap).
uint64_t end_of(const VdbOldExtent& e, uint32_t size) { return e.base + uint64_t{e.count} * size; }

// Index blocks a new layout must keep: those below the next index block
// position (in use or on the free chain), or every block when the file hands
// its blocks out through the free chain alone (next position 0).
uint64_t blocks_kept(const VdbTable* t, uint32_t blocks) {
  const uint32_t next = get_field(t, kOldLayNextBlock, t->block_ref_width);
  if (next == 0) return blocks;
  return next / unit(t) - (next >= unit(t) ? 1 : 0);
}

// A growth starts only from a file that holds what its extents describe:
// their counts add up to the header's index-block count and record capacity,
// and the file reaches the end of every extent. Anything else would have the
// growth place new space by numbers the file does not bear out (zero-filling
// up to an extent far beyond the end, numbering new slots over old ones).
StatusCode extents_held(VdbTable* t) {
  const VdbOldExtentSet& x = *t->extents;
  uint64_t blocks = 0;
  uint64_t slots = 0;
  uint64_t end = 0;
  for (uint32_t i = 0; i < x.index_count; ++i) {
    blocks += x.index()[i].count;
    end = std::max(end, end_of(x.index()[i], bsize(t)));
  }
  for (uint32_t i = 0; i < x.data_count; ++i) {
    slots += x.data()[i].count;
    end = std::max(end, end_of(x.data()[i], rec_len(t)));
  }
  if (blocks != index_blocks(t) || slots != capacity(t)) return kOldStatusExtentForm;
  if (chan_file_size(t->channel) < end) return kOldStatusExtentForm;
  return kStatusOk;
}

// Adds n to the extent's count: false (nothing changed) when the count would
// leave 32 bits.
bool widen(VdbOldExtent* e, uint64_t n) {
  if (e->count + n > std::numeric_limits<uint32_t>::max()) return false;
  e->count = static_cast<uint32_t>(e->count + n);
  return true;
}

// The largest index-area size the header can describe.
uint64_t index_limit(const VdbTable* t) { return large(t) ? kOld6MaxIndexBlocks : kOld25BlockLimit / unit(t); }

// The handle's header buffer, decoded fields and extents, put back when a
// growth fails before its header is written.
class Staged {
 public:
  explicit Staged(VdbTable* t) : t_(t), fields_(t->old_fields), extents_(*t->extents) {
    std::memcpy(header_, t->old_header, kHeaderBufferSize);
  }
  ~Staged() {
    if (committed_) return;
    std::memcpy(t_->old_header, header_, kHeaderBufferSize);
    t_->old_fields = fields_;
    *t_->extents = extents_;
    t_->data_extents = t_->extents->data();
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  void commit() { committed_ = true; }

 private:
  VdbTable* t_;
  uint8_t header_[kHeaderBufferSize];
  VdbOldHeader fields_;
  VdbOldExtentSet extents_;
  bool committed_ = false;
};

// The regions of a growing file are written through its channel: each
// such write is announced to the row count's state first.

// Makes the file at least new_end bytes long with zeros. On failure the file
// is cut back to its old length.
StatusCode make_room(VdbTable* t, uint64_t new_end) {
  const uint64_t size = chan_file_size(t->channel);
  if (new_end <= size) return kStatusOk;
  vdb_undo_count_withdraw(t);
  if (!file_zero_fill(t->channel, size, new_end - size)) {
    chan_truncate(t->channel, size);
    return kOldStatusFileWrite;
  }
  return kStatusOk;
}

StatusCode zero(VdbTable* t, uint64_t from, uint64_t to) {
  if (to <= from) return kStatusOk;
  vdb_undo_count_withdraw(t);
  return file_zero_fill(t->channel, from, to - from) ? kStatusOk : kOldStatusFileWrite;
}

StatusCode move_region(VdbTable* t, uint64_t from, uint64_t to, uint64_t length) {
  vdb_undo_count_withdraw(t);
  return file_move_region(t->channel, from, to, length);
}

// Grow in place and trim share this: new index area of at least `keep`
// blocks sized for rows, the schema room and the first `moved` records carried
// along, capacity rows; a trim cuts the file behind one spare record.
StatusCode relayout(VdbTable* t, uint32_t rows, bool trim) {
  const uint32_t bs = bsize(t);
  const uint32_t rl = rec_len(t);
  const uint8_t version = t->old_header[kOldVersion];
  const VdbOldExtent ix = t->extents->index()[0];
  const VdbOldExtent dx = t->extents->data()[0];
  const uint32_t c = index_blocks(t);
  const uint32_t b = capacity(t);
  Staged staged(t);

  // The index area is sized for rows, but never below the blocks in use or
  // on the free chain, which the data must not overwrite.
  const uint64_t f = vdb_old_index_estimate(t, rows, t->old_header[kOldFillPercent]);
  const uint64_t limit = index_limit(t);
  const uint64_t new_blocks = std::max(std::min(f, limit), blocks_kept(t, c));

  // The room between the first index extent's end and the data area.
  const uint64_t ibase = large(t) ? kOld6ControlSize : bs;
  const uint64_t schema_from = ix.base + (uint64_t{ix.count} + 1) * bs;
  const uint64_t room = dx.base > schema_from ? dx.base - schema_from : 0;
  const uint64_t room_blocks = (room + bs - 1) / bs;
  const uint64_t schema_to = ibase + (new_blocks + 1) * bs;
  // Data base: right after the index area, or after the room when there is
  // one; the reset below computes it from the whole area in blocks.
  // (reset puts the data base at origin + (total + 1) x block size).
  const uint64_t origin = large(t) ? kOld6ControlSize : 0;
  const uint64_t total_blocks = room == 0 ? new_blocks : (schema_to + room_blocks * bs - origin) / bs - 1;
  if (total_blocks > limit) return kOldStatusIndexAreaTooLarge;

  StatusCode s = vdb_old_extents_reset(t, static_cast<uint32_t>(total_blocks), rows, version);
  if (s != kStatusOk) return s;
  const uint64_t d1 = t->extents->data()[0].base;
  const uint64_t moved = uint64_t{trim ? std::min(rows, b) : b} * rl;
  const uint64_t new_end = d1 + (uint64_t{rows} + (trim ? 1 : 0)) * rl;

  // 1. Room for the new layout.
  s = make_room(t, new_end);
  if (s != kStatusOk) return s;
  // 2. Moves, each before its destination could overwrite the other's
  // source: growing, the data moves first; shrinking, the schema room.
  const auto move_data = [&] { return move_region(t, dx.base, d1, moved); };
  const auto move_room = [&] { return move_region(t, schema_from, schema_to, room); };
  if (d1 >= dx.base) {
    s = move_data();
    if (s == kStatusOk) s = move_room();
  } else {
    s = move_room();
    if (s == kStatusOk) s = move_data();
  }
  // Stale bytes: new (or dropped) index blocks up to the room or data, the
  // gap behind the room, the new record slots.
  const uint64_t first_stale = ibase + std::min<uint64_t>(c, new_blocks) * bs;
  if (s == kStatusOk) s = zero(t, first_stale, std::min(schema_to, d1));
  if (s == kStatusOk && room != 0) s = zero(t, schema_to + room, d1);
  if (s == kStatusOk) s = zero(t, d1 + moved, new_end);
  if (s != kStatusOk) return s;

  // 3. Header: one index extent of new_blocks (the room behind it), one data
  // extent of rows.
  t->extents->items[0].count = static_cast<uint32_t>(new_blocks);
  set_index_blocks(t, static_cast<uint32_t>(new_blocks));
  set_capacity(t, rows);
  if (new_blocks > c) {
    s = vdb_old_index_area_grow(t, c, static_cast<uint32_t>(new_blocks - c));
    if (s != kStatusOk) return s;
  }
  s = vdb_old_write_header_extents(t);
  if (s != kStatusOk) return s;
  staged.commit();

  // 4. A trim cuts the file behind the header that no longer claims it.
  if (trim && chan_file_size(t->channel) > new_end && !chan_truncate(t->channel, new_end)) {
    return kOldStatusFileWrite;
  }
  return kStatusOk;
}

// The gathering of kind 3 (vdb_old_gather_data): the new layout lies
// wholly behind everything the extents and the schema room now claim, so
// that no byte the file's header still names is written before the header
// is: the index extent from the control area grows over the old areas to
// reach that end, the schema room and then every record follow it.
StatusCode gather(VdbTable* t) {
  const uint32_t bs = bsize(t);
  const uint32_t rl = rec_len(t);
  const VdbOldExtentSet old = *t->extents;
  if (old.index_count + old.data_count <= 2) return kStatusOk;
  StatusCode s = extents_held(t);
  if (s != kStatusOk) return s;
  const VdbOldExtent ix = old.index()[0];
  const VdbOldExtent dx = old.data()[0];
  const uint32_t c = index_blocks(t);
  const uint32_t b = capacity(t);
  Staged staged(t);

  const uint64_t schema_from = ix.base + (uint64_t{ix.count} + 1) * bs;
  const uint64_t room = dx.base > schema_from ? dx.base - schema_from : 0;
  const uint64_t room_blocks = (room + bs - 1) / bs;
  uint64_t claimed = schema_from + room;
  for (uint32_t i = 0; i < old.index_count; ++i) claimed = std::max(claimed, end_of(old.index()[i], bs));
  for (uint32_t i = 0; i < old.data_count; ++i) claimed = std::max(claimed, end_of(old.data()[i], rl));
  // Index blocks from the control area up to the claimed end: the schema
  // room begins one block behind them (as the schema code looks for it).
  const uint64_t reach = (claimed - kOld6ControlSize + bs - 1) / bs;
  const uint64_t new_blocks = std::max<uint64_t>(c, reach > 0 ? reach - 1 : 0);
  const uint64_t schema_to = kOld6ControlSize + (new_blocks + 1) * bs;
  const uint64_t total_blocks = room == 0 ? new_blocks : (schema_to + room_blocks * bs - kOld6ControlSize) / bs - 1;
  if (total_blocks > index_limit(t)) return kOldStatusIndexAreaTooLarge;
  s = vdb_old_extents_reset(t, static_cast<uint32_t>(total_blocks), b, kOldVersionLarge);
  if (s != kStatusOk) return s;
  const uint64_t d1 = t->extents->data()[0].base;
  const uint64_t new_end = d1 + uint64_t{b} * rl;

  // 1. Room for the new layout; 2. the schema room and the records copied
  // there, each data extent's slots to their places in the one extent.
  s = make_room(t, new_end);
  if (s == kStatusOk && room != 0) s = move_region(t, schema_from, schema_to, room);
  if (s == kStatusOk) s = zero(t, schema_to + room, d1);
  for (uint32_t i = 0; i < old.data_count && s == kStatusOk; ++i) {
    const VdbOldExtent& e = old.data()[i];
    s = move_region(t, e.base, d1 + uint64_t{e.first - 1} * rl, uint64_t{e.count} * rl);
  }
  if (s != kStatusOk) return s;

  // 3. The header and both tables in one write: one index extent of
  // new_blocks, one data extent. Only now does the file name the new places.
  t->extents->items[0].count = static_cast<uint32_t>(new_blocks);
  set_index_blocks(t, static_cast<uint32_t>(new_blocks));
  s = vdb_old_write_header_extents(t);
  if (s != kStatusOk) return s;
  staged.commit();
  return kStatusOk;
}

}  // namespace

// ---- File regions ----------------------------------------------------------------------

int file_zero_fill(Channel* ch, uint64_t position, uint64_t length) {
  static const uint8_t kZeros[kPiece] = {};
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, kPiece));
    if (vdb_chan_pwrite_counted(ch, position, kZeros, n) != static_cast<long>(n)) return 0;
    position += n;
    length -= n;
  }
  return 1;
}

StatusCode file_move_region(Channel* ch, uint64_t from, uint64_t to, uint64_t length) {
  if (length == 0 || from == to) return kStatusOk;
  uint8_t piece[kPiece];
  if (to < from) {
    for (uint64_t done = 0; done < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kPiece));
      if (vdb_chan_pread_counted(ch, from + done, piece, n) != static_cast<long>(n)) return kOldStatusMoveReadForward;
      if (vdb_chan_pwrite_counted(ch, to + done, piece, n) != static_cast<long>(n)) return kOldStatusMoveWriteForward;
      done += n;
    }
    return kStatusOk;
  }
  for (uint64_t left = length; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    left -= n;
    if (vdb_chan_pread_counted(ch, from + left, piece, n) != static_cast<long>(n)) return kOldStatusMoveReadBackward;
    if (vdb_chan_pwrite_counted(ch, to + left, piece, n) != static_cast<long>(n)) return kOldStatusMoveWriteBackward;
  }
  return kStatusOk;
}

// ---- Estimates and extents --------------------------------------------------------------

uint64_t vdb_old_index_estimate(VdbTable* t, uint32_t rows, uint32_t fill) {
  const uint64_t b = fill == 0 ? kDefaultFill : std::min<uint32_t>(fill, 100);
  const VdbOldLayout& lay = *t->old_layout;
  const uint32_t bs = bsize(t);
  const uint32_t desc_size = static_cast<uint32_t>(lay[kOldLayDescSize]);
  const uint32_t count =
      std::min<uint32_t>(t->old_header[kOldIndexCount], large(t) ? kOld6MaxIndexes : kOld25MaxIndexes);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* d = t->old_header + kOldDescriptors + i * desc_size;
    const uint32_t key = d[kOldDescKeyLength];
    const uint32_t leaf_room = bs - static_cast<uint32_t>(lay[kOldLayLeafEntries]);
    const uint32_t node_room = bs - static_cast<uint32_t>(lay[kOldLayNodeEntries]);
    uint64_t c = std::min<uint32_t>(kMaxKeysPerBlock, leaf_room / (static_cast<uint32_t>(t->file_rowid_width) + key));
    uint64_t n = std::min<uint32_t>(kMaxKeysPerBlock, node_room / (key + static_cast<uint32_t>(t->block_ref_width)));
    c = std::max<uint64_t>(c, 1);
    d[kOldDescLeafCapacity] = static_cast<uint8_t>(c);
    d[kOldDescNodeCapacity] = static_cast<uint8_t>(n);
    t->old_fields.indexes[i].leaf_capacity = static_cast<uint8_t>(c);
    t->old_fields.indexes[i].node_capacity = static_cast<uint8_t>(n);
    // A node of fewer than two keys would never narrow the tree.
    n = std::max<uint64_t>(n, 2);
    const uint64_t leaves = (rows + c - 1) / c;
    uint64_t e = rows > kLargeRowCount ? ((leaves + b - 1) / b) * 100 : leaves * 100 / b;
    total += e;
    while (e > 1) {
      e = (e + n - 1) / n;
      total += e * 100 / b;
    }
  }
  return total;
}

StatusCode vdb_old_extents_reset(VdbTable* t, uint32_t index_blocks_count, uint32_t rows, uint8_t version) {
  const uint32_t bs = bsize(t);
  uint64_t f = index_blocks_count;
  VdbOldExtent index{1, 0, 0};
  VdbOldExtent data{1, rows, 0};
  if (version == kOldVersionLarge) {
    index.base = kOld6ControlSize;
    data.base = (f + 1) * bs + kOld6ControlSize;
  } else {
    f = std::min<uint64_t>(f, kOld25BlockLimit / unit(t));
    index.base = bs;
    data.base = (f + 1) * bs;
    // The data start is kept in units of 256 bytes (index unit 2) or of
    // blocks; it must name the data base exactly and fit its 2 bytes.
    const uint64_t unit_bytes = unit(t) == 2 ? kOldBlockUnit : bs;
    if (data.base % unit_bytes != 0 || data.base / unit_bytes > 0xFFFF) return kOldStatusIndexAreaTooLarge;
    put_be(t->old_header + kOld25ResetMark, 1, 3);
    put_be(t->old_header + kOld25DataStart, static_cast<uint32_t>(data.base / unit_bytes), 2);
  }
  index.count = static_cast<uint32_t>(f);
  VdbOldExtentSet set{};
  set.items[0] = index;
  set.items[1] = data;
  set.index_count = 1;
  set.data_count = 1;
  *t->extents = set;
  t->data_extents = t->extents->data();
  t->old_header[kOldIndexExtents] = 1;
  t->old_header[kOldDataExtents] = 1;
  set_index_blocks(t, static_cast<uint32_t>(f));
  return kStatusOk;
}

StatusCode vdb_old_index_area_grow(VdbTable* t, uint32_t capacity_now, uint32_t n) {
  const int w = t->block_ref_width;
  // Only a file that hands out its blocks through the free chain alone (next
  // index block position 0) counts its whole area as in use or free; any
  // other keeps blocks beyond its next position out of the chain.
  if (n == 0 || get_field(t, kOldLayNextBlock, w) != 0) return kStatusOk;
  const uint32_t u = unit(t);
  const uint32_t head = get_field(t, kOldLayFreeBlockHead, w) / u * u;
  uint8_t block[kOldBlockUnit * 127];
  std::memset(block, 0, bsize(t));
  block[0] = 0xFF;
  for (uint32_t k = 1; k <= n; ++k) {
    const uint32_t number = capacity_now + k;
    put_be(block + (*t->old_layout)[kOldLayLeafNext], k == 1 ? head : (number - 1) * u, w);
    if (vdb_old_write_block(t, number, block) < 0) return kVdbStatusWriteShort;
  }
  put_field(t, kOldLayFreeBlockHead, (capacity_now + n) * u, w);
  return kStatusOk;
}

int vdb_old_position_data_end(VdbTable* t, uint64_t* position) {
  if (t->extents == nullptr || t->extents->index_count == 0 || t->extents->data_count == 0) return 0;
  const VdbOldExtent& e = t->extents->index()[0];
  const uint64_t at = e.base + (uint64_t{e.count} + 1) * bsize(t);
  if (at >= t->extents->data()[0].base) return 0;
  if (chan_seek64(t->channel, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at)) return 0;
  *position = at;
  return 1;
}

uint32_t vdb_old_extent_last_slot(const VdbTable* t, uint32_t slot) {
  if (t->extents == nullptr || t->extents->data_count == 0) return 0;
  const VdbOldExtent* d = t->extents->data();
  if (t->extents->data_count < 2) return d[0].first + d[0].count - 1;
  for (uint32_t i = 0; i < t->extents->data_count; ++i) {
    if (slot >= d[i].first && uint64_t{slot} < uint64_t{d[i].first} + d[i].count) return d[i].first + d[i].count - 1;
  }
  return 0;
}

uint32_t vdb_old_index_descs_copy(const VdbTable* t, uint8_t* out, uint32_t size) {
  const VdbOldGeometry* g = vdb_old_geometry(t->old_header[kOldVersion]);
  if (g == nullptr) return 0;
  const uint32_t each = 1 + g->max_key_parts * kOldKeyPartSize;
  uint32_t done = 0;
  for (uint32_t i = 0; i < t->old_header[kOldIndexCount] && i < g->max_indexes && done + each <= size; ++i) {
    const uint8_t* d = t->old_header + kOldDescriptors + i * g->desc_size;
    out[done] = d[kOldDescKind];
    std::memcpy(out + done + 1, d + kOldDescKeyParts, each - 1);
    done += each;
  }
  return done;
}

// ---- Growth -------------------------------------------------------------------------------

StatusCode vdb_old_extend_extents(VdbTable* t, uint32_t rows) {
  if (!large(t)) return kOldStatusNotLarge;
  const uint32_t bs = bsize(t);
  const uint32_t rl = rec_len(t);
  const uint32_t b = capacity(t);
  const uint32_t m = index_blocks(t);
  Staged staged(t);
  const uint64_t l = vdb_old_index_estimate(t, rows, t->old_header[kOldFillPercent]);
  if (l > kOld6MaxIndexBlocks) return kOldStatusIndexAreaTooLarge;
  const bool more_index = l > m;
  const bool more_rows = rows > b;
  const uint64_t size = chan_file_size(t->channel);

  VdbOldExtentSet x = *t->extents;
  VdbOldExtent* items = x.items.data();
  uint32_t ni = x.index_count;
  uint32_t nd = x.data_count;
  const uint64_t old_end = std::max(end_of(items[ni - 1], bs), end_of(items[ni + nd - 1], rl));
  if (items[ni + nd - 1].base > items[ni - 1].base) {
    // The data area ends the file.
    if (more_index && ni >= kOldMaxExtentsPerKind) return kOldStatusIndexExtentsFull;
    VdbOldExtent& last = items[ni + nd - 1];
    if (more_rows && !widen(&last, rows - b)) return kOldStatusBadRows;
    if (more_index) {
      const VdbOldExtent added{m + 1, static_cast<uint32_t>(l - m), end_of(last, rl)};
      std::memmove(items + ni + 1, items + ni, nd * sizeof(VdbOldExtent));
      items[ni] = added;
      ++ni;
    }
  } else {
    // An index extent ends the file.
    if (more_rows && nd >= kOldMaxExtentsPerKind) return kOldStatusDataExtentsFull;
    VdbOldExtent& last = items[ni - 1];
    if (more_index && !widen(&last, l - m)) return kOldStatusIndexAreaTooLarge;
    if (more_rows) {
      items[ni + nd] = VdbOldExtent{b + 1, rows - b, end_of(last, bs)};
      ++nd;
    }
  }
  x.index_count = ni;
  x.data_count = nd;
  // The grown extents must still name numbers and bytes that can exist.
  if (vdb_old_extents_check(x, bs, rl) != kStatusOk) return more_rows ? kOldStatusBadRows : kOldStatusIndexAreaTooLarge;
  uint64_t new_end = old_end;
  for (uint32_t i = 0; i < ni + nd; ++i) new_end = std::max(new_end, end_of(items[i], i < ni ? bs : rl));

  // The new space exists, zeroed, before any header claims it; any failure
  // cuts the file back to its old length.
  const auto fail = [&](StatusCode status) {
    if (chan_file_size(t->channel) > size) chan_truncate(t->channel, size);
    return status;
  };
  if (zero(t, old_end, new_end) != kStatusOk) return fail(kOldStatusFileWrite);
  *t->extents = x;
  t->data_extents = t->extents->data();
  t->old_header[kOldIndexExtents] = static_cast<uint8_t>(ni);
  t->old_header[kOldDataExtents] = static_cast<uint8_t>(nd);
  if (more_rows) set_capacity(t, rows);
  StatusCode s = kStatusOk;
  if (more_index) {
    set_index_blocks(t, static_cast<uint32_t>(l));
    s = vdb_old_index_area_grow(t, m, static_cast<uint32_t>(l - m));
  }
  if (s == kStatusOk) s = vdb_old_write_header_extents(t);
  if (s != kStatusOk) return fail(s);
  staged.commit();
  return kStatusOk;
}

StatusCode vdb_old_gather_data(VdbTable* t) {
  if (t->old_header == nullptr || t->extents == nullptr || !large(t)) return kStatusOk;
  return gather(t);
}

StatusCode vdb_old_grow_in_place(VdbTable* t, uint32_t rows) { return relayout(t, rows, false); }

StatusCode vdb_old_trim(VdbTable* t, uint32_t rows) {
  const uint32_t in_use = get_field(t, kOldLayNextRecord, t->file_rowid_width);
  if (uint64_t{rows} + 1 < in_use) return kOldStatusTrimInUse;
  StatusCode s = relayout(t, rows, true);
  if (s != kStatusOk || t->old_header[kOldIndexCount] == 0) return s;
  // The full rebuild, without megabytes or notification; its status is the
  // trim's.
  return t->ops->vdb_op_rebuild_indexes(t, 1, 0, 0, 0);
}

namespace {

// Slot 12 between its hooks.
StatusCode grow_rows(VdbTable* t, uint32_t rows, int32_t mode) {
  if (mode < kOldGrowInPlace || mode > kOldGrowTrim) return kOldStatusBadGrowMode;
  if (t->channel == nullptr) return kOldStatusNotOpen;
  // Growth moves and extends the file by its own ordered steps: held writes
  // go down first, and its own go to the file.
  StatusCode s = vdb_batch_end(t);
  if (s != kStatusOk) return s;
  bool took_table = false;
  s = vdb_file_lock_take(t, &took_table);
  if (s != kStatusOk) return s;
  s = vdb_old_load_header(t, 1, 0);
  if (s == kStatusOk) {
    const bool v6 = large(t);
    const bool one_each = t->extents->index_count == 1 && t->extents->data_count == 1;
    const bool trim = mode == kOldGrowTrim && v6 && one_each;
    if (!trim && rows < capacity(t)) {
      s = kOldStatusBelowCapacity;
    } else if (!v6 && rows > kRowIdShortMax) {
      s = kOldStatusBadRows;
    } else if ((s = extents_held(t)) != kStatusOk) {
      // refused as it is
    } else if (!one_each) {
      s = vdb_old_extend_extents(t, rows);
    } else if (!v6 || mode == kOldGrowInPlace) {
      s = vdb_old_grow_in_place(t, rows);
    } else if (mode == kOldGrowExtents) {
      s = vdb_old_extend_extents(t, rows);
    } else {
      s = vdb_old_trim(t, rows);
    }
  }
  vdb_old_end_update(t, s);
  vdb_file_lock_drop(t, took_table);
  return s;
}

}  // namespace

StatusCode vdb_old_grow_rows(VdbTable* t, uint32_t rows, int32_t mode) {
  return vdb_notify_grow(t, rows, mode, grow_rows);
}

StatusCode vdb_old_grow_rows_ex(VdbTable* t, uint32_t rows, int32_t mode, int32_t notify_start) {
  return vdb_notify_grow_twin(t, rows, mode, notify_start, grow_rows);
}

StatusCode vdb_old_set_autoextend(VdbTable* t, int32_t percentage, int32_t mode) {
  if (percentage < 0 || percentage > 155) return kOldStatusAutoPercent;
  if (mode < 0 || mode > 7) return kOldStatusAutoMode;
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s == kStatusOk) {
    t->old_header[kOldAutoExtend] = static_cast<uint8_t>(percentage / 5 | mode << kOldAutoExtendModeShift);
    s = vdb_old_write_header(t);
  }
  vdb_old_end_update(t, s);
  return s;
}

}  // namespace vorn
