// Record, header and table locks; the lock list and the handle list (see
// vdb_lock.h for what stays true).
//
// Chain walk order is newest entry first: lock_list_add inserts at the head.
// The pool's free list is a stack; new entries are chained in ascending
// index order, so the first entry ever handed out is index 1.

#include "storage/core/vdb_lock.h"

#include <atomic>
#include <cstring>

#include "platform/base/plat_error.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/filelock.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_page_layout.h"

namespace vorn {
namespace {

struct LockPool {
  LockEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t free_head = 0;
};
LockPool g_pool;

VdbTable* g_list_head = nullptr;
VdbTable* g_list_tail = nullptr;

bool catalogue_closed(const VdbTable*) { return false; }
VdbCatalogueOpenFn g_participation = catalogue_closed;

uint32_t g_retry_waits = 0;

bool groups_by_mode(const VdbTable* t) { return t->mode == 'U' || t->mode == 'W' || t->mode == 'X'; }

bool is_sentinel(RowId id) { return id == kRowIdWholeTable; }

// The record length as stored (two unsigned bytes); the handle keeps it as
// int16, so lengths above 32767 must not be sign-extended.
uint64_t rec_len(const VdbTable* t) { return static_cast<uint16_t>(t->record_length); }

// The handle whose lock_chain serves t: the newest member of its group.
VdbTable* chain_holder(VdbTable* t) {
  while (t->newer_same_file != nullptr) t = t->newer_same_file;
  return t;
}

void push_free(uint32_t index) {
  LockEntry& e = g_pool.entries[index];
  e.owner = nullptr;
  e.next = g_pool.free_head;
  g_pool.free_head = index;
}

StatusCode grow_pool() {
  const uint32_t old_cap = g_pool.capacity;
  const uint32_t new_cap = old_cap + kLockPoolStep;
  if (new_cap >= kLockPoolLimit) return kLockStatusPoolFull;
  void* block = old_cap == 0 ? heap_alloc(sizeof(LockEntry) * new_cap)
                             : heap_realloc(g_pool.entries, sizeof(LockEntry) * new_cap);
  if (block == nullptr) return old_cap == 0 ? kLockStatusNoMemory : kLockStatusNoMemoryGrow;
  g_pool.entries = static_cast<LockEntry*>(block);
  g_pool.capacity = new_cap;
  const uint32_t first = old_cap == 0 ? 1 : old_cap;
  if (old_cap == 0) g_pool.entries[0] = LockEntry{{0, 0}, nullptr, 0, LockKind::kRow};
  // Chain first .. new_cap - 1 ascending in front of the current free list.
  for (uint32_t i = new_cap - 1; i >= first; --i) {
    g_pool.entries[i] = LockEntry{{0, 0}, nullptr, 0, LockKind::kRow};
    push_free(i);
  }
  return kStatusOk;
}

// Unlinks the entry at index (whose predecessor is prev, 0 for the head) from
// holder's chain and frees it; returns the index that followed it.
uint32_t unlink_entry(VdbTable* holder, uint32_t prev, uint32_t index) {
  const uint32_t next = g_pool.entries[index].next;
  if (prev == 0)
    holder->lock_chain = next;
  else
    g_pool.entries[prev].next = next;
  push_free(index);
  return next;
}

StatusCode add_entry(VdbTable* t, RowId id, LockKind kind) {
  if (!lock_list_participates(t)) return kStatusOk;
  VdbTable* holder = chain_holder(t);
  for (uint32_t i = holder->lock_chain; i != 0; i = g_pool.entries[i].next) {
    const LockEntry& e = g_pool.entries[i];
    const bool other = e.owner != t;
    if (is_sentinel(id)) {
      if (t->mode == 'X') {
        if (other) return kLockStatusExclusive;
      } else if (other && is_sentinel(e.rowid)) {
        return kLockStatusTableHeld;
      }
    } else {
      if (e.rowid == id) return kLockStatusRowHere;
      if (other && is_sentinel(e.rowid)) return kLockStatusTableHeldRow;
    }
  }
  if (g_pool.free_head == 0) {
    StatusCode s = grow_pool();
    if (s != kStatusOk) return s;
  }
  const uint32_t index = g_pool.free_head;
  LockEntry& e = g_pool.entries[index];
  g_pool.free_head = e.next;
  e.rowid = id;
  e.owner = t;
  e.kind = kind;
  e.next = holder->lock_chain;
  holder->lock_chain = index;
  return kStatusOk;
}

// Removes the first entry of id (of the given kind, or of any whole-table
// kind when any_sentinel_kind).
StatusCode remove_entry(VdbTable* t, RowId id, LockKind kind, bool any_sentinel_kind) {
  if (!lock_list_participates(t)) return kStatusOk;
  VdbTable* holder = chain_holder(t);
  uint32_t prev = 0;
  for (uint32_t i = holder->lock_chain; i != 0; prev = i, i = g_pool.entries[i].next) {
    const LockEntry& e = g_pool.entries[i];
    if (e.rowid != id) continue;
    if (!any_sentinel_kind && e.kind != kind) continue;
    if (e.owner != t) return kLockStatusRemoveOther;
    unlink_entry(holder, prev, i);
    return kStatusOk;
  }
  return kLockStatusNoEntry;
}

bool same_identity(const VdbTable* a, const VdbTable* b) {
  if (a->file_identity != b->file_identity) return false;
  const RowId none{0, 0};
  if (a->file_identity == none || is_sentinel(a->file_identity)) {
    return a->path != nullptr && b->path != nullptr && std::strcmp(a->path, b->path) == 0;
  }
  return true;
}

StatusCode unlock_header_bytes(VdbTable* t);

StatusCode lock_header(VdbTable* t, StatusCode failure) {
  if (t->scratch || t->header_locked) return kStatusOk;
  vdb_header_unsettle(t);  // the holder changes the copy
  StatusCode s = add_entry(t, kRowIdWholeTable, LockKind::kHeader);
  if (s != kStatusOk) return s;
  if (t->table_locked) {
    t->header_lock_covered = 1;
  } else if (file_lock_retry64(t->channel, kFileLockWait, 0, kHeaderLockLength) != kStatusOk) {
    // Held elsewhere past the wait's limit: the header lock's failure; the
    // file's lock file refused (what bears its name is not the lock file of
    // this table: see plat_lock.h): not lockable.
    const bool refused = plat::plat_last_error() == ERROR_ACCESS_DENIED;
    remove_entry(t, kRowIdWholeTable, LockKind::kHeader, false);
    return refused ? kLockStatusNotLockable : failure;
  }
  t->header_locked = 1;
  // A write a killed writer left cut goes back before anything is read.
  s = vdb_undo_recover(t);
  if (s != kStatusOk) {
    unlock_header_bytes(t);
    remove_entry(t, kRowIdWholeTable, LockKind::kHeader, false);
    t->header_locked = 0;
    return s;
  }
  return kStatusOk;
}

// Releases the header's byte range unless the header lock rides on the table
// lock; the handle's undo image goes first.
StatusCode unlock_header_bytes(VdbTable* t) {
  vdb_undo_settle(t);
  if (t->header_lock_covered) {
    t->header_lock_covered = 0;
    return kStatusOk;
  }
  return file_unlock_range(t->channel, 0, kHeaderLockLength);
}

}  // namespace

// ---- Pool inspection and participation ----------------------------------------

const LockEntry* lock_pool_entry(uint32_t index) {
  if (index == 0 || index >= g_pool.capacity) return nullptr;
  return &g_pool.entries[index];
}
uint32_t lock_pool_capacity() { return g_pool.capacity; }

void vdb_lock_set_participation(VdbCatalogueOpenFn fn) { g_participation = fn != nullptr ? fn : catalogue_closed; }

bool lock_list_participates(const VdbTable* t) { return !t->scratch && g_participation(t); }

// ---- File-lock wrappers ------------------------------------------------------------

namespace {
std::atomic<uint32_t> g_wait_limit_ms{0};  // 0: not read yet

uint32_t wait_limit_setting_ms() {
  const char* text = env_get("VORN_LOCK_WAIT");
  int64_t seconds = 0;
  if (text == nullptr ||
      text_decimal_number(text, text + std::strlen(text), 1, kLockWaitMaxSeconds, &seconds, nullptr) !=
          DecimalRange::kInside)
    seconds = kLockWaitDefaultSeconds;
  return static_cast<uint32_t>(seconds) * 1000;
}
}  // namespace

uint32_t vdb_lock_wait_limit_ms() {
  uint32_t ms = g_wait_limit_ms.load(std::memory_order_relaxed);
  if (ms == 0) {
    ms = wait_limit_setting_ms();
    g_wait_limit_ms.store(ms, std::memory_order_relaxed);
  }
  return ms;
}

uint32_t vdb_lock_set_wait_limit_ms(uint32_t ms) {
  const uint32_t before = vdb_lock_wait_limit_ms();
  g_wait_limit_ms.store(ms != 0 ? ms : wait_limit_setting_ms(), std::memory_order_relaxed);
  return before;
}

// The waiting is file_lock's: a sleep here would only hold the waiter back
// after the holder let go.
int lock_retry_wait(int reason) {
  if (reason != kFileLockReasonBusy) return 0;
  ++g_retry_waits;
  return 1;
}

uint32_t lock_retry_waits() { return g_retry_waits; }

StatusCode file_lock_retry(Channel* ch, int action, uint32_t offset_low, uint32_t offset_high, uint32_t length_low,
                           uint32_t length_high) {
  int r;
  if (action == kFileLockWait) {
    // lock_retry_wait never gives up: the wait takes the range as soon as
    // it is free, rather than in rounds of a second, and ends at the limit,
    // so that no holder, whoever it is, stops the waiter for good.
    r = file_lock_waiting(ch, (uint64_t{offset_high} << 32) | offset_low, (uint64_t{length_high} << 32) | length_low,
                          lock_retry_wait, kFileLockWaitForever, vdb_lock_wait_limit_ms());
  } else {
    r = file_lock(ch, action, 0, offset_low, offset_high, length_low, length_high, lock_retry_wait);
  }
  // The test action answers 1 (free) or 0 (held); only -1 is a failure.
  if (action == kFileLockTest) return r < 0 ? kLockStatusRangeFailed : kStatusOk;
  return r == 0 ? kStatusOk : kLockStatusRangeFailed;
}

StatusCode file_lock_retry64(Channel* ch, int action, uint64_t offset, uint64_t length) {
  return file_lock_retry(ch, action, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                         static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32));
}

int file_lock_with(Channel* ch, int action, uint64_t offset, uint64_t length, int (*callback)(int)) {
  return file_lock64(ch, action, offset, length, callback);
}

StatusCode file_unlock_range(Channel* ch, uint64_t offset, uint64_t length) {
  return file_lock_retry64(ch, kFileUnlock, offset, length);
}

int lock_probe(Channel*, int32_t*, uint64_t) { return 0; }

// ---- Handle list and groups ------------------------------------------------------------

void vdb_table_list_add(VdbTable* t) {
  t->prev_handle = nullptr;
  t->next_handle = g_list_head;
  if (g_list_head != nullptr) g_list_head->prev_handle = t;
  g_list_head = t;
  if (g_list_tail == nullptr) g_list_tail = t;
}

void vdb_table_list_remove(VdbTable* t) {
  if (t->prev_handle != nullptr)
    t->prev_handle->next_handle = t->next_handle;
  else if (g_list_head == t)
    g_list_head = t->next_handle;
  if (t->next_handle != nullptr)
    t->next_handle->prev_handle = t->prev_handle;
  else if (g_list_tail == t)
    g_list_tail = t->prev_handle;
  t->next_handle = t->prev_handle = nullptr;
}

VdbTable* vdb_table_list_first() { return g_list_head; }

VdbTable* same_file_find(const VdbTable* t) {
  for (VdbTable* h = g_list_head; h != nullptr; h = h->next_handle) {
    if (h == t || !groups_by_mode(h) || !same_identity(t, h)) continue;
    VdbTable* newest = chain_holder(h);
    // t already is the newest member: the next older member answers.
    if (newest == t) return t->older_same_file != nullptr ? t->older_same_file : h;
    return newest;
  }
  return nullptr;
}

int same_file_alone(const VdbTable* t) { return same_file_find(t) == nullptr ? 1 : 0; }

void same_file_join(VdbTable* t, int reset_identity) {
  if (reset_identity) t->file_identity = kRowIdWholeTable;
  if (!groups_by_mode(t)) return;
  if (t->older_same_file != nullptr || t->newer_same_file != nullptr) return;  // already a member
  VdbTable* n = same_file_find(t);
  if (n == nullptr) return;
  t->older_same_file = n;
  t->newer_same_file = nullptr;
  n->newer_same_file = t;
  // The chain moves to the new newest member; t's own entries (if any) join it.
  uint32_t own = t->lock_chain;
  t->lock_chain = n->lock_chain;
  n->lock_chain = 0;
  while (own != 0) {
    const uint32_t next = g_pool.entries[own].next;
    g_pool.entries[own].next = t->lock_chain;
    t->lock_chain = own;
    own = next;
  }
}

void same_file_leave(VdbTable* t) {
  VdbTable* holder = chain_holder(t);
  uint32_t prev = 0;
  for (uint32_t i = holder->lock_chain; i != 0;) {
    if (g_pool.entries[i].owner == t) {
      i = unlink_entry(holder, prev, i);
    } else {
      prev = i;
      i = g_pool.entries[i].next;
    }
  }
  VdbTable* older = t->older_same_file;
  VdbTable* newer = t->newer_same_file;
  if (older != nullptr) older->newer_same_file = newer;
  if (newer != nullptr) newer->older_same_file = older;
  if (newer == nullptr && older != nullptr) {
    older->lock_chain = t->lock_chain;
    t->lock_chain = 0;
  }
  t->file_identity = RowId{0, 0};
  t->older_same_file = t->newer_same_file = nullptr;
}

// ---- Lock-list operations ------------------------------------------------------------

StatusCode lock_list_add(VdbTable* t, RowId id) {
  return add_entry(t, id, is_sentinel(id) ? LockKind::kTable : LockKind::kRow);
}

StatusCode lock_list_remove(VdbTable* t, RowId id) { return remove_entry(t, id, LockKind::kRow, true); }

StatusCode lock_list_test(VdbTable* t, RowId id) {
  if (!lock_list_participates(t)) return kStatusOk;
  VdbTable* holder = chain_holder(t);
  if (holder->lock_chain == 0) return kLockStatusNotHeld;
  for (uint32_t i = holder->lock_chain; i != 0; i = g_pool.entries[i].next) {
    const LockEntry& e = g_pool.entries[i];
    if (e.kind == LockKind::kHeader) continue;
    if (e.rowid == id) return e.owner == t ? kStatusOk : kLockStatusOtherOwner;
    if (e.kind == LockKind::kTable && e.owner == t) return kStatusOk;
  }
  return kLockStatusNotHeld;
}

StatusCode lock_list_release_rows(VdbTable* t) {
  if (!lock_list_participates(t)) return kStatusOk;
  VdbTable* holder = chain_holder(t);
  uint32_t prev = 0;
  for (uint32_t i = holder->lock_chain; i != 0;) {
    const LockEntry& e = g_pool.entries[i];
    if (e.kind != LockKind::kRow) {
      prev = i;
      i = e.next;
      continue;
    }
    if (e.owner != t) return kLockStatusReleaseOther;
    uint64_t pos = 0;
    if (vdb7_row_position(t, e.rowid, &pos) != kStatusOk ||
        file_unlock_range(t->channel, pos, rec_len(t)) != kStatusOk) {
      return kLockStatusReleaseRows;
    }
    i = unlink_entry(holder, prev, i);
  }
  return kStatusOk;
}

void lock_list_clear(VdbTable* t) {
  VdbTable* holder = chain_holder(t);
  uint32_t prev = 0;
  for (uint32_t i = holder->lock_chain; i != 0;) {
    if (g_pool.entries[i].kind == LockKind::kHeader) {
      prev = i;
      i = g_pool.entries[i].next;
    } else {
      i = unlink_entry(holder, prev, i);
    }
  }
}

// ---- Positions -----------------------------------------------------------------------

StatusCode vdb7_row_position(const VdbTable* t, RowId id, uint64_t* position) {
  uint64_t offset = kV7PageHeaderSize + uint64_t{id.slot} * rec_len(t);
  if (t->slot_offsets != nullptr && id.slot < t->slots_per_page) offset = t->slot_offsets[id.slot];
  *position = uint64_t{id.page} * t->page_size + offset;
  return kStatusOk;
}

StatusCode vdb_old_row_position(const VdbTable* t, RowId id, uint64_t* position) {
  if (t->extents == nullptr) return kOldStatusRecordNoExtent;
  return vdb_old_record_position(*t->extents, static_cast<uint32_t>(rec_len(t)), id.slot, position);
}

// ---- Header locks ---------------------------------------------------------------------

StatusCode vdb_old_lock_header(VdbTable* t) {
  if (t->mode == 'R') return kLockStatusReadOnly;
  return lock_header(t, kLockStatusHeaderOld);
}

StatusCode vdb7_lock_header(VdbTable* t) { return lock_header(t, kLockStatusHeader7); }

StatusCode vdb_old_unlock_header(VdbTable* t) {
  // A batch holds the header lock until it ends (vdb_batch_end).
  if (t->scratch || !t->header_locked || t->batch != nullptr) return kStatusOk;
  remove_entry(t, kRowIdWholeTable, LockKind::kHeader, false);
  StatusCode s = unlock_header_bytes(t);
  t->header_locked = 0;
  return s;
}

StatusCode vdb7_unlock_header(VdbTable* t) {
  // A batch holds the header lock until it ends (vdb_batch_end).
  if (t->scratch || !t->header_locked || t->batch != nullptr) return kStatusOk;
  StatusCode s = remove_entry(t, kRowIdWholeTable, LockKind::kHeader, false);
  if (s != kStatusOk) return s;
  unlock_header_bytes(t);
  t->header_locked = 0;
  return kStatusOk;
}

bool vdb_header_lock_free(VdbTable* t) {
  // Probed, not taken: a reader asking often never holds up a writer.
  return t->channel != nullptr && file_lock_probe(t->channel, 0, kHeaderLockLength) == 1;
}

bool vdb_header_lock_free_elsewhere(VdbTable* t) {
  // A handle holding the header or the whole file keeps every other process
  // from both: no kernel call is needed to know it.
  if (t->header_locked || t->table_locked) return t->channel != nullptr;
  return t->channel != nullptr && file_lock_probe(t->channel, 0, kHeaderLockLength, true) == 1;
}

VdbHeaderMark vdb_header_mark(VdbTable* t) {
  VdbHeaderMark m;
  m.quiet = t->channel != nullptr && file_lock_head_mark(t->channel, &m.head) == 1;
  return m;
}

bool vdb_header_untouched_since(const VdbHeaderMark& m) { return m.quiet && file_lock_head_unchanged(m.head); }

void vdb_header_settle(VdbTable* t, const VdbHeaderMark& m) {
  if (t->scratch || !vdb_header_untouched_since(m)) return;
  t->header_settled = 1;
  t->header_settled_word = m.head.seen;
}

void vdb_header_unsettle(VdbTable* t) {
  t->header_settled = 0;
  t->lookup_index = 0;
}

bool vdb_header_copy_settled(const VdbTable* t, const VdbHeaderMark& m) {
  return t->header_settled != 0 && m.quiet && m.head.seen == t->header_settled_word && !t->scratch;
}

bool vdb_header_taken_first_since(const VdbTable* t, const VdbHeaderMark& m) {
  return m.quiet && t->header_locked && !t->header_lock_covered && file_lock_head_taken_once(m.head);
}

void vdb_header_prove_count(VdbTable* t, const VdbHeaderMark& m, const VdbCountSeen& seen, uint32_t rows,
                            uint64_t fingerprint) {
  if (t->header_locked || t->table_locked || !vdb_header_untouched_since(m)) return;
  const bool t7 = t->format == kVdbFormat7;
  if ((t7 ? vdb7_lock_header(t) : vdb_old_lock_header(t)) != kStatusOk) return;
  if (vdb_header_taken_first_since(t, m)) vdb_undo_count_proved(t, seen, rows, fingerprint);
  if (t7)
    vdb7_unlock_header(t);
  else
    vdb_old_unlock_header(t);
}

bool vdb_header_free_since(VdbTable* t, const VdbHeaderMark& m) {
  return vdb_header_untouched_since(m) || vdb_header_lock_free_elsewhere(t);
}

void vdb_old_end_update(VdbTable* t, StatusCode) {
  if (!t->scratch && t->header_locked) vdb_old_unlock_header(t);
}

void vdb7_end_update(VdbTable* t, StatusCode) { vdb7_unlock_header(t); }

// ---- Record locks ----------------------------------------------------------------------

StatusCode vdb_old_lock_record(VdbTable* t, RowId id) {
  if (t->scratch) return kStatusOk;
  uint64_t pos = 0;
  StatusCode s = vdb_old_row_position(t, id, &pos);
  if (s != kStatusOk) return s;
  if (file_lock_retry64(t->channel, kFileLockOnce, pos, rec_len(t)) != kStatusOk) {
    return kLockStatusOldRecord;
  }
  return kStatusOk;
}

StatusCode vdb7_lock_record(VdbTable* t, RowId id) {
  if (t->scratch) return kStatusOk;
  StatusCode s = lock_list_add(t, id);
  if (s != kStatusOk) return s;
  uint64_t pos = 0;
  vdb7_row_position(t, id, &pos);
  if (file_lock_retry64(t->channel, kFileLockOnce, pos, rec_len(t)) != kStatusOk) {
    remove_entry(t, id, LockKind::kRow, false);
    return kLockStatusRecord7;
  }
  return kStatusOk;
}

StatusCode vdb_old_unlock_range(VdbTable* t, RowId id) {
  if (t->scratch) return kStatusOk;
  uint64_t pos = 0;
  if (vdb_old_row_position(t, id, &pos) != kStatusOk ||
      file_unlock_range(t->channel, pos, rec_len(t)) != kStatusOk) {
    return kLockStatusUnlockOld;
  }
  return kStatusOk;
}

StatusCode vdb7_unlock_range(VdbTable* t, RowId id) {
  if (t->scratch) return kStatusOk;
  StatusCode s = remove_entry(t, id, LockKind::kRow, false);
  if (s != kStatusOk) return s;
  uint64_t pos = 0;
  vdb7_row_position(t, id, &pos);
  if (file_unlock_range(t->channel, pos, rec_len(t)) != kStatusOk) {
    return kLockStatusUnlock7;
  }
  return kStatusOk;
}

void vdb_old_unlock_if_held(VdbTable* t, RowId id) {
  if (!t->table_locked) vdb_old_unlock_range(t, id);
}

void vdb7_unlock_if_held(VdbTable* t, RowId id) {
  if (!t->table_locked) vdb7_unlock_range(t, id);
}

// ---- Table locks ------------------------------------------------------------------------

namespace {
// The whole file's byte range taken: at once, or (on = kVdbLockTableWait)
// waiting while another process holds any of it, as the header lock waits.
// A range this process holds through another handle is refused at once:
// the engine runs one thread at a time, so that holder would never let go
// while this one waits. (A refusal with nobody holding any of it elsewhere
// may also be another process that let go just then: it is tried again, a
// few times.)
StatusCode lock_table_range(VdbTable* t, int32_t on) {
  constexpr int kTries = 4;
  StatusCode s = kStatusOk;
  for (int tried = 0; tried < kTries; ++tried) {
    s = file_lock_retry64(t->channel, kFileLockOnce, 0, 0);
    if (s == kStatusOk || on != kVdbLockTableWait) return s;
    const int free_elsewhere = file_lock_probe(t->channel, 0, 0, true);
    if (free_elsewhere == 0) return file_lock_retry64(t->channel, kFileLockWait, 0, 0);
    if (free_elsewhere < 0) return s;
  }
  return s;
}
}  // namespace

StatusCode vdb_old_lock_table(VdbTable* t, int32_t on) {
  StatusCode s = on ? lock_table_range(t, on) : file_lock_retry64(t->channel, kFileUnlock, 0, 0);
  if (s == kStatusOk) t->table_locked = on ? 1 : 0;
  return s;
}

StatusCode vdb7_lock_table(VdbTable* t, int32_t on) {
  if (on) {
    StatusCode s = lock_list_add(t, kRowIdWholeTable);
    if (s != kStatusOk) return s;
    s = lock_table_range(t, on);
    if (s != kStatusOk) {
      if (!t->scratch) remove_entry(t, kRowIdWholeTable, LockKind::kTable, false);
      return s;
    }
    t->table_locked = 1;
    return kStatusOk;
  }
  if (!t->scratch && lock_list_participates(t)) lock_list_clear(t);
  StatusCode s = file_lock_retry64(t->channel, kFileUnlock, 0, 0);
  if (s == kStatusOk) t->table_locked = 0;
  return s;
}

StatusCode vdb_file_lock_take(VdbTable* t, bool* took) {
  *took = false;
  if (t->table_locked) return kStatusOk;
  const StatusCode s = file_lock_retry64(t->channel, kFileLockWait, 0, 0);
  if (s != kStatusOk) return s;
  t->table_locked = 1;
  *took = true;
  return kStatusOk;
}

void vdb_file_lock_drop(VdbTable* t, bool took) {
  if (!took) return;
  file_lock_retry64(t->channel, kFileUnlock, 0, 0);
  t->table_locked = 0;
}

// ---- Lock tests -------------------------------------------------------------------------

namespace {
StatusCode lock_test(VdbTable* t, uint64_t pos, StatusCode locked, StatusCode no_answer) {
  int32_t pid = 0;
  switch (lock_probe(t->channel, &pid, pos)) {
    case 1:
      return kStatusOk;
    case 2:
      t->blocking_pid = pid;
      return locked;
    default:
      return no_answer;
  }
}
}  // namespace

StatusCode vdb_old_lock_test(VdbTable* t, RowId id) {
  uint64_t pos = 0;
  vdb_old_row_position(t, id, &pos);
  return lock_test(t, pos, kLockStatusLockedOld, kLockStatusTestFailedOld);
}

StatusCode vdb7_lock_test(VdbTable* t, RowId id) {
  uint64_t pos = 0;
  vdb7_row_position(t, id, &pos);
  return lock_test(t, pos, kLockStatusLocked7, kLockStatusTestFailed7);
}

}  // namespace vorn
