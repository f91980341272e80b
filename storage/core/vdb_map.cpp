// The read-only shared mapping of a table file (see vdb_map.h).
//
// One mapping a handle, of the file's size when it was made: a file that
// grows is mapped again when a read first reaches past the old end, which
// automatic extension makes rare (it adds a share of the file at a time).

#include "storage/core/vdb_map.h"

#include <algorithm>
#include <cstring>

#include "platform/fs/plat_file.h"
#include "platform/fs/plat_map.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

// A handle for more than one operation on a plain file whose reads have
// nothing to pass through on the way (no read hook, no text or append mode).
bool mappable(const VdbTable* t) {
  const Channel* ch = t->channel;
  return !t->map_refused && !t->read_once && ch != nullptr && ch->read_hook == nullptr &&
         ch->handle.kind == plat::PlatKind::kFile && (ch->flags & CHAN_READABLE) != 0 &&
         (ch->flags & (CHAN_NOT_PLAIN_FILE | CHAN_TEXT | CHAN_APPEND)) == 0;
}

void unmap(VdbTable* t) {
  if (t->map_view != nullptr) plat::plat_map_unmap(const_cast<uint8_t*>(t->map_view), t->map_length);
  t->map_view = nullptr;
  t->map_length = 0;
  t->map_channel = nullptr;
}

// Maps the whole file as it is now. False when the platform refuses, or
// would not turn a fault in the view into a read error: the handle then
// reads through its channel until it closes.
bool map_file(VdbTable* t) {
  unmap(t);
  plat::PlatMapObject* m = plat::plat_map_create(t->channel->handle, 0, false);
  const uint64_t length = plat::plat_map_size(m);
  void* view = m != nullptr ? plat::plat_map_view(m, 0, 0, false) : nullptr;
  plat::plat_map_close(m);  // the view keeps what it needs of the file
  if (view != nullptr && !plat::plat_map_guarded(view)) {
    plat::plat_map_unmap(view, length);
    view = nullptr;
  }
  if (view == nullptr) {
    t->map_refused = 1;
    return false;
  }
  // The view serves reads of a few bytes here and there (a page's header,
  // a row, the bytes a write would change): a fault reads in its page
  // alone. With read-ahead a fault would fill the kernel's cache with large
  // units around it, and each later small write into any page of such a
  // unit walks the records of all its 4 KB blocks (every deletion's mark
  // paid several microseconds for it). A scan of the data chain reads
  // through the handle, with read-ahead.
  plat::plat_map_random(view, static_cast<size_t>(length));
  t->map_view = static_cast<const uint8_t*>(view);
  t->map_length = length;
  t->map_channel = t->channel;
  return true;
}

}  // namespace

bool vdb_map_span(VdbTable* t, uint64_t position, uint32_t length, const uint8_t** at) {
  if (length == 0 || !mappable(t)) return false;
  // Pages a batch holds are the batch's to answer.
  if (t->batch != nullptr && vdb_batch_covers(t, position, length)) return false;
  if (t->map_view != nullptr && t->map_channel != t->channel) unmap(t);
  if (position > UINT64_MAX - length) return false;
  const uint64_t end = position + length;
  if (t->map_view == nullptr || end > t->map_length) {
    // Only a file that now holds the bytes is mapped again; a read past its
    // end is the channel's to answer.
    uint64_t size = 0;
    if (!plat::plat_file_size(t->channel->handle, size) || end > size) return false;
    if (!map_file(t) || end > t->map_length) return false;
  }
  *at = t->map_view + position;
  return true;
}

namespace {

// Whether t's mapping as it stands serves the handle's reads. A mapping is
// made only while the handle's reads may take it (mappable), and of what
// that asks only a read hook set on the channel since can change while the
// mapping stands: a refusal comes with no mapping, and a handle made for one
// operation drops the one it has.
bool stands(const VdbTable* t) {
  return t->map_view != nullptr && t->map_channel == t->channel && t->channel->read_hook == nullptr;
}

// Copies length bytes at `at` in t's mapping into buffer: kVdbStatusReadShort
// when the file was shortened under the copy (zeros where it had no bytes).
StatusCode copy_out(VdbTable* t, const uint8_t* at, void* buffer, uint32_t length) {
  const uint64_t mark = vdb_map_mark();
  std::memcpy(buffer, at, length);
  return vdb_map_intact(t, mark) ? kStatusOk : kVdbStatusReadShort;
}

}  // namespace

bool vdb_map_holds(const VdbTable* t, uint64_t position, uint32_t length) {
  if (!stands(t) || length > t->map_length || position > t->map_length - length) return false;
  return t->batch == nullptr || !vdb_batch_covers(t, position, length);
}

const uint8_t* vdb_map_run(const VdbTable* t, uint64_t position, uint32_t size, uint32_t count, uint32_t* held) {
  *held = 0;
  if (!stands(t) || t->channel->perf != nullptr || t->batch != nullptr || size == 0 || position > t->map_length)
    return nullptr;
  const uint64_t fit = (t->map_length - position) / size;
  *held = static_cast<uint32_t>(std::min<uint64_t>(count, fit));
  return *held != 0 ? t->map_view + position : nullptr;
}

uint64_t vdb_map_mark() { return plat::plat_map_repairs(); }

bool vdb_map_intact(VdbTable* t, uint64_t mark) {
  if (plat::plat_map_repairs() == mark || t->map_view == nullptr || !plat::plat_map_damaged(t->map_view)) return true;
  unmap(t);
  return false;
}

bool vdb_map_read(VdbTable* t, uint64_t position, void* buffer, uint32_t length, StatusCode* status) {
  const uint8_t* at = nullptr;
  if (!vdb_map_span(t, position, length, &at)) return false;
  *status = copy_out(t, at, buffer, length);
  return true;
}

bool vdb_map_read_held(VdbTable* t, uint64_t position, void* buffer, uint32_t length, StatusCode* status) {
  if (length == 0 || !vdb_map_holds(t, position, length)) return false;
  *status = copy_out(t, t->map_view + position, buffer, length);
  return true;
}

void vdb_map_drop(VdbTable* t) {
  unmap(t);
  t->map_refused = 0;
}

}  // namespace vorn
