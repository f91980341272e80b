// Old-format record maintenance with its keys: record numbers, adding,
// deleting and updating records, batch reads and writes, the serial counter,
// reading with a lock, unlocking, and emptying (see vdb_old_index.h).
//
// Every slot that changes the file runs between slot 16 with the header lock
// and slot 21. A failed change takes back what it did: the keys it inserted
// or deleted, the record number it took, so the indexes never name a record
// that was not written. An addition takes its record number in the header
// on file before a key names it, so that a process stopped part-way never
// leaves a key on a number that the next addition hands out again. A live
// record always has its keys (vdb_old_entry_stale): an addition writes its
// record marked deleted and makes it live once its keys are in; a deletion
// marks the record deleted before its keys go; an update puts its new keys
// in before it writes the record and takes its old keys out after.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"
#include "storage/old/vdb_old_verify.h"

namespace vorn {
namespace {

uint32_t hget(const VdbTable* t, int entry, int width) {
  return get_be(t->old_header + (*t->old_layout)[entry], width);
}
void hput(VdbTable* t, int entry, int width, uint32_t value) {
  put_be(t->old_header + (*t->old_layout)[entry], value, width);
}
int rw(const VdbTable* t) { return t->file_rowid_width; }
uint32_t rec_len(const VdbTable* t) { return static_cast<uint16_t>(t->record_length); }
uint32_t desc_size(const VdbTable* t) { return static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]); }
uint8_t* desc_at(VdbTable* t, uint32_t i) { return t->old_header + kOldDescriptors + i * desc_size(t); }
uint32_t index_count(const VdbTable* t) { return t->old_header[kOldIndexCount]; }

// A record's bytes for the length of one change of a record: in place up
// to kInPlace bytes (most records), from the heap past that.
class RecordBytes {
 public:
  // n bytes, their values unset.
  explicit RecordBytes(size_t n) : size_(n) {
    if (n > kInPlace) heap_.resize(n);
  }
  // A copy of bytes [0, n).
  RecordBytes(const uint8_t* bytes, size_t n) : RecordBytes(n) { std::memcpy(data(), bytes, n); }
  RecordBytes(const RecordBytes&) = delete;
  RecordBytes& operator=(const RecordBytes&) = delete;
  uint8_t* data() { return size_ > kInPlace ? heap_.data() : in_place_; }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return data()[i]; }

 private:
  static constexpr size_t kInPlace = 2048;
  size_t size_;
  std::vector<uint8_t> heap_;
  uint8_t in_place_[kInPlace];
};

// Puts index_desc back as the slot found it.
struct DescGuard {
  VdbTable* t;
  uint8_t* saved;
  explicit DescGuard(VdbTable* table) : t(table), saved(table->index_desc) {}
  ~DescGuard() { t->index_desc = saved; }
};

// ---- Record numbers ----------------------------------------------------------------------

StatusCode take_record(VdbTable* t, uint32_t* record) {
  const uint32_t in_use = hget(t, kOldLayLiveRecords, rw(t));
  if (in_use >= hget(t, kOldLayRecordSlots, rw(t))) return kOldStatusTableFull;
  const uint32_t head = hget(t, kOldLayFreeRecordHead, rw(t));
  if (head != 0) {
    uint8_t deleted[8] = {};
    StatusCode s = vdb_old_read_at_rowid(t, RowId{0, head}, deleted, rw(t) + 1);
    if (s != kStatusOk) return s;
    if (deleted[0] != kOldFreeBlockMark) return kOldStatusFreeRecordMark;
    hput(t, kOldLayFreeRecordHead, rw(t), get_be(deleted + 1, rw(t)));
    *record = head;
  } else {
    *record = hget(t, kOldLayNextRecord, rw(t));
    hput(t, kOldLayNextRecord, rw(t), *record + 1);
  }
  hput(t, kOldLayLiveRecords, rw(t), in_use + 1);
  return kStatusOk;
}

// Gives record back: the last one in use lowers the next record number, any
// other joins the free-record chain (its link written, unless the file holds
// the link to the chain's head already: filed_link, that link, or -1).
StatusCode release_record(VdbTable* t, uint32_t record, int64_t filed_link = -1) {
  const uint32_t next = hget(t, kOldLayNextRecord, rw(t));
  StatusCode s = kStatusOk;
  if (next == record + 1) {
    hput(t, kOldLayNextRecord, rw(t), record);
  } else {
    const uint32_t head = hget(t, kOldLayFreeRecordHead, rw(t));
    uint8_t deleted[8] = {kOldFreeBlockMark};
    put_be(deleted + 1, head, rw(t));
    if (filed_link != head) s = vdb_old_write_record(t, RowId{0, record}, ByteSpan{deleted, rw(t) + 1});
    if (s != kStatusOk) return s;
    hput(t, kOldLayFreeRecordHead, rw(t), record);
  }
  const uint32_t in_use = hget(t, kOldLayLiveRecords, rw(t));
  hput(t, kOldLayLiveRecords, rw(t), in_use > 0 ? in_use - 1 : 0);
  return s;
}

// ---- Keys of every index --------------------------------------------------------------------

// Builds index i's key from a record image into key (t->index_desc set).
StatusCode build(VdbTable* t, uint32_t i, const uint8_t* record, int32_t length, uint32_t number, uint8_t* key) {
  t->index_desc = desc_at(t, i);
  const RowId id{0, number};
  return vdb_old_key_build(t, key, record, length, 0, &id);
}

enum class KeyChange { kInsert, kDelete, kTakeBack };

// Changes the key of index i with the metric check. kTakeBack removes an
// entry that a failed change may have left anywhere in the index.
StatusCode change_key(VdbTable* t, uint32_t i, const uint8_t* key, uint32_t number, KeyChange how) {
  t->index_desc = desc_at(t, i);
  const int on = vdb_metric_on(kMetricDupIndexIo);
  VdbOldDupSnapshot snap;
  if (on) vdb_old_dupidx_snapshot(t, &snap);
  StatusCode s = how == KeyChange::kInsert   ? vdb_old_key_insert(t, key, number)
                 : how == KeyChange::kDelete ? vdb_old_key_delete(t, key, number)
                                             : vdb_old_key_remove_anywhere(t, key, number);
  vdb_old_dupidx_check(on, t, snap, how == KeyChange::kInsert ? 1 : 0, key);
  return s;
}

bool has_key(VdbTable* t, uint32_t i) { return desc_at(t, i)[kOldDescKeyLength] != 0; }

constexpr size_t kKeyMax = 256;  // K is one byte

// Inserts (add) or deletes the keys of every index for record. On a
// failure at index k, what was done for the indexes before k is taken back,
// and an insertion that failed part-way is taken out of index k too; *clean
// tells whether that all worked (else the status is undo_failed).
StatusCode change_all(VdbTable* t, const uint8_t* record, int32_t length, uint32_t number, bool add,
                      StatusCode undo_failed, bool* clean) {
  uint8_t key[kKeyMax];
  const uint32_t n = index_count(t);
  *clean = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (!has_key(t, i)) continue;
    StatusCode s = build(t, i, record, length, number, key);
    const uint32_t writes = vdb_io_totals().writes;
    if (s == kStatusOk) s = change_key(t, i, key, number, add ? KeyChange::kInsert : KeyChange::kDelete);
    if (s == kStatusOk) continue;
    const KeyChange back = add ? KeyChange::kTakeBack : KeyChange::kInsert;
    // An insertion that wrote nothing left nothing to take back.
    const bool wrote = vdb_io_totals().writes != writes;
    if (add && wrote && build(t, i, record, length, number, key) == kStatusOk &&
        change_key(t, i, key, number, KeyChange::kTakeBack) != kStatusOk) {
      *clean = false;
    }
    for (uint32_t j = 0; j < i; ++j) {
      if (!has_key(t, j)) continue;
      if (build(t, j, record, length, number, key) != kStatusOk || change_key(t, j, key, number, back) != kStatusOk) {
        *clean = false;
      }
    }
    return *clean ? s : undo_failed;
  }
  return kStatusOk;
}

StatusCode finish(VdbTable* t, StatusCode s) {
  vdb_old_end_update(t, s);
  return s;
}

// Reads records [done, done + run) of a placed read from the file at
// position: one scattering read into the places of the records, a piece
// for each group's part.
StatusCode read_placed(VdbTable* t, uint64_t position, uint32_t done, uint32_t run, const VdbOldPlacement& placed) {
  const uint32_t rl = rec_len(t);
  std::vector<struct iovec> pieces;
  pieces.reserve(run / placed.per_group + 2);
  for (uint32_t k = done; k < done + run;) {
    const uint32_t in_group = k % placed.per_group;
    const uint32_t n = std::min(done + run - k, placed.per_group - in_group);
    pieces.push_back({placed.base + size_t{k / placed.per_group} * placed.stride + size_t{in_group} * rl,
                      size_t{n} * rl});
    k += n;
  }
  return vdb_file_preadv(t, position, pieces.data(), static_cast<int>(pieces.size()));
}

// Records first .. first + count - 1 read or written as stored, one transfer
// per extent they cross; read into `in` one after another, or where
// `placed` puts them.
StatusCode transfer(VdbTable* t, uint32_t first, uint32_t count, uint8_t* in, const uint8_t* out,
                    const VdbOldPlacement* placed = nullptr) {
  const uint32_t rl = rec_len(t);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t record = first + done;
    uint64_t at = 0;
    StatusCode s = vdb_old_record_position(t, RowId{0, record}, &at);
    if (s != kStatusOk) return s;
    // The records of this extent from `record` on.
    uint32_t run = 1;
    const VdbOldExtentSet& x = *t->extents;
    for (uint32_t k = 0; k < x.data_count; ++k) {
      const VdbOldExtent& e = x.data()[k];
      if (record >= e.first && record - e.first < e.count) run = e.first + e.count - record;
    }
    run = std::min(run, count - done);
    const uint64_t bytes = uint64_t{run} * rl;
    if (bytes > UINT32_MAX) run = static_cast<uint32_t>(UINT32_MAX / rl);
    s = placed != nullptr ? read_placed(t, at, done, run, *placed)
        : in != nullptr   ? vdb_file_pread(t, at, in + uint64_t{done} * rl, run * rl)
                          : vdb_file_pwrite(t, at, out + uint64_t{done} * rl, run * rl);
    if (s != kStatusOk) return s;
    done += run;
    vdb_old_set_current(t, first + done - 1);
  }
  return kStatusOk;
}

}  // namespace

StatusCode vdb_old_read_records(VdbTable* t, uint32_t first, uint32_t count, uint8_t* buffer) {
  return transfer(t, first, count, buffer, nullptr);
}

// ---- Slots ----------------------------------------------------------------------------------

StatusCode vdb_old_add_record(VdbTable* t, ByteSpan record, int32_t lock, RowId* out) {
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s == kStatusOk) s = vdb_old_finish_stopped_rebuild(t);
  if (s == kStatusOk) s = vdb_old_size_key_buffer(t);
  if (s != kStatusOk) return finish(t, s);
  if (record.bytes == nullptr || record.length < t->key_buffer_length) return finish(t, kOldStatusAddShort);
  DescGuard guard(t);
  uint32_t number = 0;
  s = take_record(t, &number);
  if (s != kStatusOk) return finish(t, s);
  RecordBytes image(record.bytes, static_cast<size_t>(record.length));
  const uint32_t serial_at = get_be(t->old_header + kOldSerialColumn, 2);
  const uint32_t serial = get_be(t->old_header + kOldSerialCounter, 4);
  if (serial_at != 0 && serial_at + 3 <= image.size()) put_be(image.data() + serial_at - 1, serial, 4);
  image[0] = 0;
  const RowId id{0, number};
  const auto fail = [&](StatusCode status, bool locked) {
    if (locked) vdb_old_unlock_range(t, id);
    release_record(t, number);
    vdb_old_write_header(t);
    return finish(t, status);
  };
  if (lock) {
    s = vdb_old_lock_record(t, id);
    if (s != kStatusOk) return fail(s, false);
  }
  // The record number is taken on file before a key names it: a process
  // stopped before the last header write leaves a record the header counts
  // and keys the index counts wrong (which verification reports and the
  // rebuild mends), never a key on a number the next addition takes again.
  // A number from the free chain leaves the chain in the header before the
  // record is written over its deleted form (stopped in between, the record
  // is a deleted one that no chain holds); a new number is written before
  // the header counts it (stopped in between, it lies past the records in
  // use).
  // The record goes down marked deleted and turns live (its first byte,
  // one write) only once every key is in: a process stopped on the way
  // leaves keys on a deleted record, which count as absent, never a live
  // record without its keys nor beside a record holding its unique key.
  // Held writes (a batch) reach the file together, between rows, whole or
  // not at all: the order above is the last header write's alone.
  const bool from_chain = hget(t, kOldLayNextRecord, rw(t)) != number + 1;
  const bool ordered = t->batch == nullptr;
  if (from_chain && ordered) s = vdb_old_write_header(t);
  image[0] = kOldFreeBlockMark;
  if (s == kStatusOk) s = vdb_old_write_record(t, id, ByteSpan{image.data(), static_cast<int32_t>(image.size())});
  image[0] = 0;
  if (s == kStatusOk && !from_chain && ordered) s = vdb_old_write_header(t);
  if (s != kStatusOk) return fail(s, lock != 0);
  bool clean = true;
  s = change_all(t, image.data(), static_cast<int32_t>(image.size()), number, true, kOldStatusUndoAdd, &clean);
  if (s != kStatusOk && !clean) {
    // A key may still name the record: it stays, deleted, in the table.
    if (lock) vdb_old_unlock_range(t, id);
    vdb_old_write_header(t);
    return finish(t, s);
  }
  if (s != kStatusOk) return fail(s, lock != 0);
  s = vdb_old_write_record(t, id, ByteSpan{image.data(), 1});
  if (s != kStatusOk) {
    // Every key is in: they go again before the record number does.
    if (change_all(t, image.data(), static_cast<int32_t>(image.size()), number, false, kOldStatusUndoAdd, &clean) ==
        kStatusOk)
      return fail(s, lock != 0);
    if (lock) vdb_old_unlock_range(t, id);
    vdb_old_write_header(t);
    return finish(t, s);
  }
  if (serial_at != 0) put_be(t->old_header + kOldSerialCounter, serial + 1, 4);
  s = vdb_old_write_header(t);
  if (s != kStatusOk) {
    // Taken back: the keys, then the record number (unless a key stays).
    put_be(t->old_header + kOldSerialCounter, serial, 4);
    const StatusCode u =
        change_all(t, image.data(), static_cast<int32_t>(image.size()), number, false, kOldStatusUndoAdd, &clean);
    if (u == kStatusOk) return fail(s, lock != 0);
    if (lock) vdb_old_unlock_range(t, id);
    vdb_old_write_header(t);
    return finish(t, s);
  }
  if (out != nullptr) *out = id;
  return finish(t, s);
}

StatusCode vdb_old_delete_record(VdbTable* t, RowId id, int32_t header_lock, int32_t) {
  StatusCode s = vdb_old_load_header(t, header_lock, 0);
  if (s == kStatusOk) s = vdb_old_finish_stopped_rebuild(t);
  if (s == kStatusOk) s = vdb_old_size_key_buffer(t);
  if (s != kStatusOk) return finish(t, s);
  DescGuard guard(t);
  RecordBytes stored(rec_len(t));
  s = vdb_old_read_record(t, id, stored.data(), static_cast<int32_t>(stored.size()), 1, 0, nullptr, 0);
  if (s == kStatusOk && stored[0] == kOldFreeBlockMark) s = kOldStatusReadDeleted;
  if (s != kStatusOk) return finish(t, s);
  // The record is marked deleted first: from here on its keys count as
  // absent, and they go next. Where the record's link on the free-record
  // chain lies in the mark's 4 KB block (a write there goes whole or not at
  // all), the mark's write carries it, naming the chain's head as the header
  // has it now: the link means nothing before the header names the record,
  // and the release then needs no write of its own while the head stays.
  uint8_t dead[8] = {kOldFreeBlockMark};
  const uint32_t head = hget(t, kOldLayFreeRecordHead, rw(t));
  put_be(dead + 1, head, rw(t));
  uint64_t at = 0;
  const bool linked = static_cast<uint32_t>(rw(t)) + 1 <= rec_len(t) &&
                      vdb_old_record_position(t, id, &at) == kStatusOk &&
                      vdb_undo_in_one_block(at, static_cast<uint32_t>(rw(t)) + 1);
  const int32_t marked = linked ? rw(t) + 1 : 1;
  s = vdb_old_write_record(t, id, ByteSpan{dead, marked});
  if (s != kStatusOk) return finish(t, s);
  bool clean = true;
  s = change_all(t, stored.data(), static_cast<int32_t>(stored.size()), id.slot, false, kOldStatusUndoDelete, &clean);
  if (s != kStatusOk) {
    if (clean) vdb_old_write_record(t, id, ByteSpan{stored.data(), marked});
    vdb_old_write_header(t);
    return finish(t, s);
  }
  // The record number goes back with the header as it was before the
  // release, and the record's bytes, when the release or the header write
  // fails; then the keys go back in.
  const uint32_t next = hget(t, kOldLayNextRecord, rw(t));
  const uint32_t free_head = hget(t, kOldLayFreeRecordHead, rw(t));
  const uint32_t live = hget(t, kOldLayLiveRecords, rw(t));
  s = release_record(t, id.slot, linked ? int64_t{head} : -1);
  if (s == kStatusOk) s = vdb_old_write_header(t);
  if (s != kStatusOk) {
    hput(t, kOldLayNextRecord, rw(t), next);
    hput(t, kOldLayFreeRecordHead, rw(t), free_head);
    hput(t, kOldLayLiveRecords, rw(t), live);
    StatusCode u = vdb_old_write_record(t, id, ByteSpan{stored.data(), static_cast<int32_t>(stored.size())});
    if (u == kStatusOk) {
      u = change_all(t, stored.data(), static_cast<int32_t>(stored.size()), id.slot, true, kOldStatusUndoDelete,
                     &clean);
    }
    vdb_old_write_header(t);
    return finish(t, u != kStatusOk ? kOldStatusUndoDelete : s);
  }
  vdb_old_unlock_if_held(t, id);
  return finish(t, kStatusOk);
}

StatusCode vdb_old_update_record(VdbTable* t, RowId id, ByteSpan record, int32_t keep_lock) {
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s == kStatusOk) s = vdb_old_finish_stopped_rebuild(t);
  if (s == kStatusOk) s = vdb_old_size_key_buffer(t);
  if (s != kStatusOk) return finish(t, s);
  if (record.bytes == nullptr || record.length < t->key_buffer_length) return finish(t, kOldStatusUpdateShort);
  DescGuard guard(t);
  RecordBytes stored(rec_len(t));
  s = vdb_old_read_record(t, id, stored.data(), static_cast<int32_t>(stored.size()), 1, 0, nullptr, 0);
  if (s == kStatusOk && stored[0] == kOldFreeBlockMark) s = kOldStatusReadDeleted;
  if (s != kStatusOk) return finish(t, s);
  RecordBytes image(record.bytes, static_cast<size_t>(record.length));
  image[0] = 0;
  const uint32_t n = index_count(t);
  const int32_t stored_length = static_cast<int32_t>(stored.size());
  const int32_t image_length = static_cast<int32_t>(image.size());
  uint8_t old_key[kKeyMax], new_key[kKeyMax];
  // Per index: whether its key changes, whether the new key went in, whether
  // the old one came out.
  // (The header counts the indexes in one byte.)
  std::bitset<256> changes, added, dropped;
  for (uint32_t i = 0; i < n && s == kStatusOk; ++i) {
    if (!has_key(t, i)) continue;
    s = build(t, i, stored.data(), stored_length, id.slot, old_key);
    if (s == kStatusOk) s = build(t, i, image.data(), image_length, id.slot, new_key);
    if (s == kStatusOk) changes[i] = std::memcmp(old_key, new_key, desc_at(t, i)[kOldDescKeyLength]) != 0;
  }
  if (s != kStatusOk) return finish(t, s);
  // Takes back the key changes made so far: the old keys in again, the new
  // ones out; the first failure's status (delete_failed, insert_failed).
  const auto undo = [&](StatusCode delete_failed, StatusCode insert_failed) {
    StatusCode u = kStatusOk;
    for (uint32_t j = 0; j < n; ++j) {
      build(t, j, stored.data(), stored_length, id.slot, old_key);
      build(t, j, image.data(), image_length, id.slot, new_key);
      if (dropped[j] && change_key(t, j, old_key, id.slot, KeyChange::kInsert) != kStatusOk)
        u = u != kStatusOk ? u : insert_failed;
      if (added[j] && change_key(t, j, new_key, id.slot, KeyChange::kTakeBack) != kStatusOk)
        u = u != kStatusOk ? u : delete_failed;
      dropped[j] = added[j] = false;
    }
    return u;
  };
  // 1. The new keys in (an entry of the new key on this record, left by a
  // stopped update of it, goes first: the index holds it once).
  for (uint32_t i = 0; i < n && s == kStatusOk; ++i) {
    if (!changes[i]) continue;
    build(t, i, image.data(), image_length, id.slot, new_key);
    t->index_desc = desc_at(t, i);
    if (desc_at(t, i)[kOldDescKind] != kOldUniqueKind) vdb_old_key_delete(t, new_key, id.slot);
    s = change_key(t, i, new_key, id.slot, KeyChange::kInsert);
    if (s == kStatusOk) {
      added[i] = true;
    } else if (change_key(t, i, new_key, id.slot, KeyChange::kTakeBack) != kStatusOk) {
      s = kOldStatusUndoUpdateInsert;  // the new key may have gone in part-way
    }
  }
  if (s != kStatusOk) {
    const StatusCode u = undo(kOldStatusUndoUpdateDelete, kOldStatusUndoUpdateInsert);
    vdb_old_write_header(t);
    return finish(t, u != kStatusOk ? u : s);
  }
  // 2. The record.
  s = vdb_old_write_record(t, id, ByteSpan{image.data(), image_length});
  if (s != kStatusOk) {
    if (undo(kOldStatusUndoAfterWrite, kOldStatusUndoAfterWrite) != kStatusOk) s = kOldStatusUndoAfterWrite;
    vdb_old_write_header(t);
    return finish(t, s);
  }
  // 3. The old keys out; one that is not there is nothing to take out.
  for (uint32_t i = 0; i < n && s == kStatusOk; ++i) {
    if (!changes[i]) continue;
    build(t, i, stored.data(), stored_length, id.slot, old_key);
    s = change_key(t, i, old_key, id.slot, KeyChange::kDelete);
    if (s == kOldStatusDeleteKeyMissing || s == kOldStatusDeleteOtherRecord || s == kOldStatusDeleteRunEnds) {
      s = kStatusOk;
    } else if (s == kStatusOk) {
      dropped[i] = true;
    }
  }
  // With no key changed, nothing has changed the header since it was read.
  const bool keys_changed = changes.any();
  if (s == kStatusOk) s = keys_changed ? vdb_old_write_header(t) : vdb_old_write_header_unchanged(t);
  if (s != kStatusOk) {
    // The update is taken back, the record first, and the header written
    // again; a record that cannot be written back leaves the update
    // standing, whole, and it is reported as done (the old keys put back
    // then name no record of theirs, and count as absent).
    if (vdb_old_write_record(t, id, ByteSpan{stored.data(), stored_length}) == kStatusOk) {
      if (undo(kOldStatusUndoAfterWrite, kOldStatusUndoAfterWrite) != kStatusOk) s = kOldStatusUndoAfterWrite;
      vdb_old_write_header(t);
      return finish(t, s);
    }
    vdb_old_write_header(t);
    s = kStatusOk;
  }
  if (!keep_lock) vdb_old_unlock_if_held(t, id);
  return finish(t, s);
}

StatusCode vdb_old_write_batch(VdbTable* t, RowId first, int32_t* count, const uint8_t* records, int32_t total_length) {
  if (first.slot == 0) return kOldStatusWriteBatchZero;
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s == kStatusOk) s = vdb_old_finish_stopped_rebuild(t);
  if (s != kStatusOk) return finish(t, s);
  const uint32_t capacity = hget(t, kOldLayRecordSlots, rw(t));
  if (first.slot > capacity) return finish(t, kOldStatusBatchCapacity);
  uint32_t n = *count > 0 ? static_cast<uint32_t>(*count) : 0;
  n = std::min(n, capacity - first.slot + 1);
  n = std::min(n, total_length > 0 ? static_cast<uint32_t>(total_length) / rec_len(t) : 0u);
  s = transfer(t, first.slot, n, nullptr, records);
  if (s == kStatusOk && hget(t, kOldLayNextRecord, rw(t)) < first.slot + n) {
    hput(t, kOldLayNextRecord, rw(t), first.slot + n);
    s = vdb_old_write_header(t);
  }
  if (s == kStatusOk) *count = static_cast<int32_t>(n);
  return finish(t, s);
}

namespace {

// Slot 6 for both forms: up to *count records from first.slot, capped at the
// next record number and at `room` records, read one after another into
// buffer or where placed puts them (then refused when its groups are
// narrower than their records).
StatusCode read_batch(VdbTable* t, RowId first, int32_t* count, uint64_t room, uint8_t* buffer,
                      const VdbOldPlacement* placed, RowId* last) {
  StatusCode s = vdb_old_load_header(t, 0, 0);
  if (s != kStatusOk) return s;
  if (first.slot == 0) return kOldStatusBatchZero;
  const uint32_t high = hget(t, kOldLayNextRecord, rw(t));
  if (first.slot >= high) return kOldStatusBatchBeyond;
  if (placed != nullptr && (placed->base == nullptr || placed->per_group == 0 ||
                            placed->stride < uint64_t{placed->per_group} * rec_len(t)))
    return kOldStatusNoBuffer;
  uint32_t n = *count > 0 ? static_cast<uint32_t>(*count) : 0;
  n = std::min({n, high - first.slot, static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX))});
  s = transfer(t, first.slot, n, buffer, nullptr, placed);
  if (s != kStatusOk) return s;
  *count = static_cast<int32_t>(n);
  if (last != nullptr) *last = RowId{0, static_cast<uint32_t>(n > 0 ? first.slot + n - 1 : 0)};
  return kStatusOk;
}

}  // namespace

StatusCode vdb_old_read_batch(VdbTable* t, RowId first, int32_t* count, uint8_t* buffer, int32_t length,
                              RowIdArray*, RowId* last) {
  const uint64_t room = length > 0 ? static_cast<uint32_t>(length) / rec_len(t) : 0u;
  return read_batch(t, first, count, room, buffer, nullptr, last);
}

StatusCode vdb_old_read_batch_placed(VdbTable* t, RowId first, int32_t* count, const VdbOldPlacement& placement,
                                     RowId* last) {
  return read_batch(t, first, count, uint64_t{placement.groups} * placement.per_group, nullptr, &placement, last);
}

StatusCode vdb_old_next_serial(VdbTable* t, uint32_t* counter) {
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s != kStatusOk) return finish(t, s);
  *counter = get_be(t->old_header + kOldSerialCounter, 4);
  if (get_be(t->old_header + kOldSerialColumn, 2) != 0) {
    vdb_old_unlock_header(t);
    return kOldStatusSerialColumnSet;
  }
  put_be(t->old_header + kOldSerialCounter, *counter + 1, 4);
  return finish(t, vdb_old_write_header(t));
}

StatusCode vdb_old_set_serial(VdbTable* t, uint32_t counter, uint32_t position) {
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s != kStatusOk) return finish(t, s);
  if (position != 0 && (position < 2 || position + 3 > rec_len(t))) {
    vdb_old_unlock_header(t);
    return kOldStatusSerialPosition;
  }
  put_be(t->old_header + kOldSerialCounter, counter, 4);
  put_be(t->old_header + kOldSerialColumn, position, 2);
  return finish(t, vdb_old_write_header(t));
}

StatusCode vdb_old_read_locked(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t) {
  StatusCode s = vdb_old_read_record(t, id, buffer, length, 1, 0, nullptr, 0);
  if (s != kStatusOk) return s;
  if (buffer[0] == kOldFreeBlockMark) return kOldStatusReadDeleted;
  s = vdb_old_lock_record(t, id);
  if (s != kStatusOk) vdb_old_lock_test(t, id);
  return s;
}

StatusCode vdb_old_unlock_record(VdbTable* t, RowId id) {
  StatusCode s = vdb_old_load_header(t, 0, 0);
  if (s != kStatusOk && t->state != kVdbStateFlatInMemory) return s;
  return vdb_old_unlock_range(t, id);
}

StatusCode vdb_old_empty_table(VdbTable* t, int32_t after_hook, int32_t before_hook, int32_t) {
  if (t->mode == 'R') return kOldStatusEmptyReadOnly;
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s != kStatusOk) return finish(t, s);
  vdb_notify_empty_before(t, true, before_hook != 0, after_hook != 0);
  DescGuard guard(t);
  const uint8_t version = t->old_header[kOldVersion];
  const int w = t->block_ref_width;
  const uint32_t unit = t->index_unit > 0 ? static_cast<uint32_t>(t->index_unit) : 1;
  if (version == '2') {
    s = kOldStatusEmptyVersion2;
  } else if (version == '3') {
    hput(t, kOldLayBlocksInUse, w, 0);
    if (t->old_header[kOldBlockSizeByte] == 0) {
      t->old_header[kOldBlockSizeByte] = kOld25DefaultBlockByte;
      t->block_size = static_cast<int16_t>(kOld25DefaultBlockByte * kOldBlockUnit);
    }
    hput(t, kOldLayNextBlock, w, 0);
    // Every block free, chained from the last down to the first.
    const uint32_t area = hget(t, kOldLayIndexBlocks, w);
    std::vector<uint8_t> block(static_cast<uint16_t>(t->block_size), 0);
    block[kOldBlockKind] = kOldFreeBlockMark;
    for (uint32_t b = 1; b <= area && s == kStatusOk; ++b) {
      put_be(block.data() + kOldFreeNext, (b - 1) * unit, w);
      if (vdb_old_write_block(t, b, block.data()) < 0) s = kVdbStatusWriteShort;
    }
    hput(t, kOldLayFreeBlockHead, w, area * unit);
  } else {
    hput(t, kOldLayBlocksInUse, w, 0);
    hput(t, kOldLayNextBlock, w, unit);
    hput(t, kOldLayFreeBlockHead, w, 0);
  }
  if (s == kStatusOk) {
    put_be(t->old_header + kOldSerialCounter, 1, 4);
    std::vector<uint8_t> leaf(static_cast<uint16_t>(t->block_size), 0);
    for (uint32_t i = 0; i < index_count(t) && s == kStatusOk; ++i) {
      if (!has_key(t, i)) continue;
      uint32_t b = 0;
      s = vdb_old_block_alloc(t, &b, leaf.data());
      if (s != kStatusOk) break;
      leaf[kOldBlockKind] = kOldLeafBit;
      if (vdb_old_write_block(t, b, leaf.data()) < 0) s = kVdbStatusWriteShort;
      uint8_t* d = desc_at(t, i);
      const VdbOldLayout& lay = *t->old_layout;
      d[kOldDescHeight] = 1;
      put_be(d + lay[kOldLayDescKeyCount], 0, rw(t));
      put_be(d + lay[kOldLayDescRoot], b * unit, w);
      put_be(d + lay[kOldLayDescFirstLeaf], b * unit, w);
      put_be(d + lay[kOldLayDescLastLeaf], b * unit, w);
    }
  }
  if (s == kStatusOk) {
    hput(t, kOldLayLiveRecords, rw(t), 0);
    hput(t, kOldLayFreeRecordHead, rw(t), 0);
    hput(t, kOldLayNextRecord, rw(t), 1);
    s = vdb_old_write_header(t);
  }
  vdb_old_end_update(t, s);
  return vdb_notify_empty_after(t, true, after_hook != 0, s);
}

}  // namespace vorn
