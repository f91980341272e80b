// Operation notification hooks and table-file helpers (see vdb_notify.h).

#include "storage/core/vdb_notify.h"

#include <cstdint>

#include "platform/fs/plat_file.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

// Sends the hook calls of whole-table operations to one process-wide observer, and gives table
// code small file helpers. Each hook goes through observe, which builds a NotifyCall for
// g_observer when one is set and returns kStatusOk either way. The before and after brackets turn
// format and flags into a fixed sequence of those hooks, so an operation must call its before
// bracket first. The helpers share nothing with the hooks: two end the table's update with their
// I/O status, and the others work on paths.
NotifyObserver g_observer = nullptr;

StatusCode observe(NotifyHook hook, VdbTable* t, int32_t op, int64_t v1, int32_t v2, int32_t v3) {
  // The NotifyCall is a temporary and the observer runs before the hook returns, so an observer
  // must copy what it wants to keep.
  if (g_observer != nullptr) g_observer(NotifyCall{hook, t, op, v1, v2, v3});
  return kStatusOk;
}

// old_done twice; the first non-zero result.
StatusCode old_done_twice(VdbTable* t) {
  // Both calls are made before either result is looked at, so a failing first one does not skip
  // the second.
  StatusCode a = vdb_notify_old_done(t);
  StatusCode b = vdb_notify_old_done(t);
  return a != kStatusOk ? a : b;
}

constexpr size_t kCopyPiece = 8192;

}  // namespace

StatusCode vdb_notify_start() { return observe(NotifyHook::kStart, nullptr, 0, 0, 0, 0); }
StatusCode vdb_notify_complete(VdbTable* t, int32_t op, int64_t v1, int32_t v2, int32_t v3) {
  return observe(NotifyHook::kComplete, t, op, v1, v2, v3);
}
StatusCode vdb_notify_old_start(VdbTable* t, int32_t op, int64_t v1, int32_t v2, int32_t v3) {
  return observe(NotifyHook::kOldStart, t, op, v1, v2, v3);
}
StatusCode vdb_notify_old_done(VdbTable* t) { return observe(NotifyHook::kOldDone, t, 0, 0, 0, 0); }

void vdb_notify_set_observer(NotifyObserver observer) { g_observer = observer; }

// ---- Brackets ---------------------------------------------------------------------------

void vdb_notify_create_before() { vdb_notify_start(); }

void vdb_notify_create_after(VdbTable* t, bool old_format, bool quiet, int64_t file_size, int32_t rows) {
  if (old_format && quiet) return;
  vdb_notify_complete(t, kNotifyCreate, file_size, rows, 0);
}

void vdb_notify_rebuild_before(VdbTable* t, bool old_format, bool notify, int64_t megabytes, int32_t kind) {
  if (!notify) return;
  if (old_format) vdb_notify_old_start(t, kNotifyRebuild, megabytes, kind, 0);
  vdb_notify_start();
}

StatusCode vdb_notify_rebuild_after(VdbTable* t, bool old_format, bool notify, int64_t megabytes, int32_t kind,
                                    StatusCode result) {
  // Only type 7 passes result on, as the last value of complete; it never becomes the return
  // value.
  if (!notify) return kStatusOk;
  if (old_format) return old_done_twice(t);
  vdb_notify_complete(t, kNotifyRebuild, megabytes, kind, static_cast<int32_t>(result));
  return kStatusOk;
}

void vdb_notify_verify_done(VdbTable* t, int32_t level, StatusCode status) {
  vdb_notify_complete(t, kNotifyVerify, level, static_cast<int32_t>(status), 0);
}

void vdb_notify_empty_before(VdbTable* t, bool old_format, bool before_hook, bool after_hook) {
  if (!before_hook) return;
  // Without after_hook, vdb_notify_empty_after returns before old_done, so an old_start sent here
  // would stay unmatched.
  if (old_format && after_hook) vdb_notify_old_start(t, kNotifyEmpty, 0, 0, 0);
  vdb_notify_start();
}

StatusCode vdb_notify_empty_after(VdbTable* t, bool old_format, bool after_hook, StatusCode status) {
  if (!after_hook) return status;
  if (old_format) {
    if (status != kStatusOk) return status;
    return old_done_twice(t);
  }
  // Going through uint64_t keeps the value non-negative: status 0x80000001 is reported as
  // 2147483649, where sign extension would give a negative number.
  vdb_notify_complete(t, kNotifyEmpty, static_cast<int64_t>(uint64_t{status}), 0, 0);
  return status;
}

void vdb_notify_grow_before(bool twin, int32_t twin_argument) {
  if (twin && twin_argument == 0) return;
  vdb_notify_start();
}

void vdb_notify_grow_after(VdbTable* t, int32_t mode, int32_t rows) {
  vdb_notify_complete(t, kNotifyGrow, mode, rows, 0);
}

StatusCode vdb_notify_grow(VdbTable* t, uint32_t rows, int32_t mode, VdbGrowFn grow) {
  vdb_notify_grow_before(false, 0);
  const StatusCode s = grow(t, rows, mode);
  // A failed growth has sent start but sends no complete.
  if (s == kStatusOk) vdb_notify_grow_after(t, mode, static_cast<int32_t>(rows));
  return s;
}

StatusCode vdb_notify_grow_twin(VdbTable* t, uint32_t rows, int32_t mode, int32_t twin_argument, VdbGrowFn grow) {
  vdb_notify_grow_before(true, twin_argument);
  return grow(t, rows, mode);
}

// ---- Table-file helpers -------------------------------------------------------------------

StatusCode vdb_file_read_end(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  StatusCode s = vdb_file_pread(t, position, buffer, length);
  // The update ends on a failed read too, so the caller must not end it again.
  t->ops->vdb_op_end_update(t, s);
  return s;
}

StatusCode vdb_file_write_end(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  StatusCode s;
  // UINT64_MAX stands for "append". A failed seek writes nothing and counts as a short write, yet
  // the update below still ends with that status.
  if (position == UINT64_MAX) {
    const int64_t end = chan_seek(t->channel, 0, 0, 2);
    s = end < 0 ? kVdbStatusWriteShort : vdb_file_pwrite(t, static_cast<uint64_t>(end), buffer, length);
  } else {
    s = vdb_file_pwrite(t, position, buffer, length);
  }
  t->ops->vdb_op_end_update(t, s);
  return s;
}

StatusCode vdb_file_copy(const char* source, const char* destination) {
  // The source is opened first, so a missing one is reported before the destination is created or
  // truncated.
  Channel* in = chan_open(source, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
  if (in == nullptr) return kVdbStatusCopySource;
  Channel* out = chan_open(destination, CHAN_O_WRONLY | CHAN_O_CREAT | CHAN_O_TRUNC | CHAN_O_BINARY, 0666, nullptr);
  if (out == nullptr) {
    chan_close(in);
    return kVdbStatusCopyDestination;
  }
  StatusCode s = kStatusOk;
  // One buffer per thread keeps 8 KB off the stack and stops concurrent copies from mixing their
  // bytes.
  static thread_local uint8_t piece[kCopyPiece];
  for (;;) {
    const long n = vdb_file_read_counted(in, piece, sizeof piece);
    if (n == 0) break;
    // The n < 0 test must come first, since the cast would turn a negative count into a huge
    // length. A 10000-byte file passes as 8192, then 1808, then 0, which ends the loop.
    if (n < 0 || vdb_file_write_counted(out, piece, static_cast<size_t>(n)) != n) {
      s = kVdbStatusCopyIo;
      break;
    }
  }
  chan_close(in);
  chan_close(out);
  return s;
}

StatusCode vdb_file_remove(const char* path) {
  return plat::plat_file_delete(path) ? kStatusOk : kVdbStatusRemoveFailed;
}

StatusCode vdb_file_move(const char* source, const char* destination) {
  if (plat::plat_file_rename(source, destination)) return kStatusOk;
  // A rename fails across file systems, for one, and copying still works there. The source is
  // deleted only after the whole copy succeeded, so a failed copy leaves it in place.
  StatusCode s = vdb_file_copy(source, destination);
  if (s != kStatusOk) return s;
  return plat::plat_file_delete(source) ? kStatusOk : kVdbStatusMoveSourceKept;
}

StatusCode vdb_file_noop() { return kStatusOk; }

}  // namespace vorn
