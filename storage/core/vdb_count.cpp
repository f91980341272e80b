// The looks of a whole-table count (see vdb_count.h).
#include "storage/core/vdb_count.h"

#include <atomic>

#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

bool reads_only(const VdbTable* t) { return t->mode == 'R' || t->mode == 'D'; }

// The last round's hold (see vdb_count_look_begin): false when the header
// cannot be held.
bool hold_header(VdbCountLook* look) {
  VdbTable* t = look->t;
  // Held by this handle, or by another of this process (probed: held, but
  // by nobody elsewhere).
  if (t->header_locked || t->table_locked || (!vdb_header_lock_free(t) && vdb_header_lock_free_elsewhere(t)))
    return true;
  if (reads_only(t)) {
    look->read_held = file_lock_retry64(t->channel, kFileLockWait, 0, kHeaderLockLength) == kStatusOk;
    return look->read_held;
  }
  const bool t7 = t->format == kVdbFormat7;
  look->locked = (t7 ? vdb7_lock_header(t) : vdb_old_lock_header(t)) == kStatusOk;
  return look->locked;
}

void let_go(VdbCountLook* look) {
  VdbTable* t = look->t;
  if (look->read_held) file_unlock_range(t->channel, 0, kHeaderLockLength);
  if (look->locked) {
    if (t->format == kVdbFormat7)
      vdb7_unlock_header(t);
    else
      vdb_old_unlock_header(t);
  }
  look->read_held = look->locked = false;
}

}  // namespace

bool vdb_count_look_begin(VdbCountLook* look) {
  look->seen = VdbCountSeen{};
  look->mark = VdbHeaderMark{};
  look->held = false;
  const int round = look->round++;
  if (look->unshared || look->t->channel == nullptr) {
    look->held = true;
    return true;
  }
  if (round < kVdbCountQuietLooks) {
    look->mark = vdb_header_mark(look->t);
    return look->mark.quiet;
  }
  // Where not even the header can be held the look is made unchecked: it
  // stands all the same.
  look->held = true;
  hold_header(look);
  return true;
}

const VdbCountSeen& vdb_count_look_seen(VdbCountLook* look) {
  // The header before the state: a writer that is not the lock's holder
  // withdraws the state before its first write.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A table kept in memory has no state beside it.
  look->seen = look->unshared ? VdbCountSeen{} : vdb_undo_count_seen(look->t);
  return look->seen;
}

bool vdb_count_look_end(VdbCountLook* look, const VdbCountProof* proof) {
  VdbTable* t = look->t;
  if (look->held) {
    if (proof != nullptr && look->locked) vdb_undo_count_proved(t, look->seen, proof->rows, proof->fingerprint);
    let_go(look);
    return true;
  }
  // Writes without the header lock count themselves before they are made.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!vdb_header_untouched_since(look->mark)) return false;
  if (look->seen.state != VdbCountState::kNoSide &&
      vdb_undo_count_seen(t).unlocked_writes != look->seen.unlocked_writes)
    return false;
  if (proof != nullptr && look->seen.state != VdbCountState::kNoSide)
    vdb_header_prove_count(t, look->mark, look->seen, proof->rows, proof->fingerprint);
  return true;
}

}  // namespace vorn
