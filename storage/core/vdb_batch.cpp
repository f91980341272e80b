#include "storage/core/vdb_batch.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/plat_memory.h"
#include "runtime/base/bytes.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/old/vdb_old_verify.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

namespace {

// Work areas of one large page that batches have let go, kept for the next
// batch of the process, at most kPooledAreas of them: memory given back to
// the system and taken again comes back cold (each first touch costs
// again), memory kept is touched already. Never destroyed (a batch may end
// while the process exits).
constexpr size_t kPooledAreas = 16;

struct AreaPool {
  std::mutex mutex;
  std::vector<uint8_t*> areas;
};

AreaPool& area_pool() {
  static auto* pool = new AreaPool;
  return *pool;
}

}  // namespace

// A work area of the batch's memory, given back to the pool (or the system)
// with its owner. Its bytes are what the last holder left.
class WorkArea {
 public:
  explicit WorkArea(size_t size) {
    if (size <= plat::kPlatWorkUnit) {
      AreaPool& pool = area_pool();
      const std::lock_guard<std::mutex> lock(pool.mutex);
      if (!pool.areas.empty()) {
        bytes_ = pool.areas.back();
        pool.areas.pop_back();
        mapped_ = plat::kPlatWorkUnit;
        return;
      }
    }
    bytes_ = static_cast<uint8_t*>(plat::plat_vm_work_alloc(size, &mapped_));
  }
  WorkArea(WorkArea&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)), mapped_(other.mapped_) {}
  WorkArea& operator=(WorkArea&&) = delete;
  ~WorkArea() {
    if (bytes_ == nullptr) return;
    if (mapped_ == plat::kPlatWorkUnit) {
      AreaPool& pool = area_pool();
      const std::lock_guard<std::mutex> lock(pool.mutex);
      if (pool.areas.size() < kPooledAreas) {
        pool.areas.push_back(bytes_);
        return;
      }
    }
    plat::plat_vm_work_free(bytes_, mapped_);
  }
  uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t mapped_ = 0;
};

// One page as the batch holds it: its bytes now. What the file held when
// the batch took it, the file holds until the write-out (only the batch's
// holder of the header lock writes the file), which looks at it there.
struct VdbHeldPage {
  uint8_t* now;
};

struct VdbBatch {
  uint32_t unit = 0;        // the unit pages are held in: a type-7 table's page size, else 4 KB
  uint64_t fresh_from = 0;  // a type-7 table's high-water page when the batch began (else none)
  std::unordered_map<uint64_t, VdbHeldPage> pages;  // by page number
  // The page held() found last (most reads and writes of a row meet the
  // same page one after another); an element's place in the map stays.
  mutable uint64_t last_page = 0;
  mutable const VdbHeldPage* last_held = nullptr;
  uint64_t lowest = UINT64_MAX, highest = 0;        // the held pages' numbers' range
  bool header_last = false;  // the last write held was the table's header (with its row count)
  // A type-7 table's short header written from the handle's header buffer
  // is not copied into the held header page at each write: the page owes
  // the buffer's first header_owed bytes (the buffer as the last such write
  // left it: every change of it is written before anything else reads or
  // writes the page, or the batch is written out, which take them first).
  uint8_t* header_page = nullptr;             // the held page 0's bytes, once taken
  uint8_t* const* header_source = nullptr;    // the handle's header buffer
  mutable uint32_t header_owed = 0;
#ifndef NDEBUG
  mutable std::vector<uint8_t> header_written;  // the bytes the last owed write gave
#endif
  bool took_lock = false;    // the batch took the header lock (and lets it go)
  // The pages' memory, in work areas (plat_vm_work_alloc) of one large page
  // each where a page fits in one; `used` of the last chunk's pages handed
  // out. Kept from one write-out to the next.
  std::vector<WorkArea> chunks;
  size_t chunk = 0, used = 0;
};

namespace {

// The pages' bytes a batch holds before it writes them out.
constexpr size_t kHeldBytesMax = 32u << 20;
// The pages of one chunk of the batch's memory.
size_t pages_per_chunk(const VdbBatch* b) { return std::max<size_t>(1, plat::kPlatWorkUnit / size_t{b->unit}); }
// The unit an old-format table's pages are held in.
constexpr uint32_t kOldUnit = 4096;
// An old-format table has no page the file names nowhere: every page gets
// an image.
constexpr uint64_t kNoneFresh = UINT64_MAX;

bool is_t7(const VdbTable* t) { return t->format == kVdbFormat7; }

// The header lock let go in the table's format's way.
void unlock_header(VdbTable* t) {
  if (is_t7(t))
    vdb7_unlock_header(t);
  else
    vdb_old_unlock_header(t);
}

// The header bytes the held header page owes, copied into it.
void settle_header(const VdbBatch* b) {
  if (b->header_owed == 0) return;
  assert(std::memcmp(b->header_written.data(), *b->header_source, b->header_owed) == 0);
  std::memcpy(b->header_page, *b->header_source, b->header_owed);
  b->header_owed = 0;
}

const VdbHeldPage* held(const VdbBatch* b, uint64_t page) {
  if (page < b->lowest || page > b->highest) return nullptr;
  if (page == 0) settle_header(b);
  if (b->last_held != nullptr && b->last_page == page) return b->last_held;
  const auto it = b->pages.find(page);
  if (it == b->pages.end()) return nullptr;
  b->last_page = page;
  b->last_held = &it->second;
  return b->last_held;
}

// The file's bytes, past the batch: through the mapping where it serves
// them, else the channel.
long file_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  StatusCode s = kStatusOk;
  if (vdb_map_read(t, position, buffer, length, &s)) return s == kStatusOk ? static_cast<long>(length) : -1;
  return chan_pread(t->channel, position, buffer, length);
}

// The held page, taken from the file when the batch does not hold it yet
// (bytes the file does not have are zeros); null with errno set without
// memory or when the file could not be read.
VdbHeldPage* take(VdbTable* t, uint64_t page) {
  VdbBatch* b = t->batch;
  if (const VdbHeldPage* p = held(b, page)) return const_cast<VdbHeldPage*>(p);
  const size_t per_chunk = pages_per_chunk(b);
  if (b->chunk == b->chunks.size() || b->used == per_chunk) {
    if (b->chunk < b->chunks.size()) ++b->chunk;
    b->used = 0;
    if (b->chunk == b->chunks.size()) {
      WorkArea memory(per_chunk * size_t{b->unit});
      if (memory.get() == nullptr) {
        set_errno(ENOMEM);
        return nullptr;
      }
      b->chunks.push_back(std::move(memory));
    }
  }
  VdbHeldPage p{b->chunks[b->chunk].get() + b->used * size_t{b->unit}};
  const long got = file_pread(t, page * b->unit, p.now, b->unit);
  if (got < 0) {
    // (Taken as zeros, the page would show the holder bytes the file has not.)
    set_errno(EIO);
    return nullptr;
  }
  ++b->used;
  const size_t have = static_cast<size_t>(got);
  std::memset(p.now + have, 0, b->unit - have);
  b->lowest = std::min(b->lowest, page);
  b->highest = std::max(b->highest, page);
  return &b->pages.emplace(page, std::move(p)).first->second;
}

// The held pages, those named nowhere before the batch first, then the
// others, the header's page last.
std::vector<VdbHeldSpan> held_pages(const VdbBatch* b) {
  settle_header(b);
  std::vector<uint64_t> order;
  order.reserve(b->pages.size());
  for (const auto& [page, p] : b->pages) order.push_back(page);
  const auto rank = [b](uint64_t page) { return page == 0 ? 2 : page >= b->fresh_from ? 0 : 1; };
  std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
    return rank(x) != rank(y) ? rank(x) < rank(y) : x < y;
  });
  std::vector<VdbHeldSpan> pages;
  pages.reserve(order.size());
  for (const uint64_t page : order) {
    const VdbHeldPage& p = b->pages.at(page);
    pages.push_back(VdbHeldSpan{page * b->unit, b->unit, p.now, rank(page) == 0});
  }
  return pages;
}

void forget(VdbBatch* b) {
  b->pages.clear();
  b->header_page = nullptr;
  b->header_owed = 0;
  b->last_held = nullptr;
  b->chunk = 0;
  b->used = 0;
  b->lowest = UINT64_MAX;
  b->highest = 0;
}

// Makes t's batch, its pages taken from here on; false without memory.
// took_lock: the batch took the header lock (and lets it go as it ends).
bool start(VdbTable* t, bool took_lock) {
  auto* b = new (std::nothrow) VdbBatch;
  if (b == nullptr) return false;
  b->unit = is_t7(t) ? t->page_size : kOldUnit;
  b->fresh_from = is_t7(t) ? get_be(t->header + kV7HighWaterPage, 4) : kNoneFresh;
  b->took_lock = took_lock;
  t->batch = b;
  return true;
}

}  // namespace

bool vdb_batch_begin(VdbTable* t, StatusCode* status) {
  *status = kStatusOk;
  if (t->batch != nullptr || t->scratch || t->mode == 'R' || t->mode == 'D' || t->header_in_memory ||
      (is_t7(t) && t->page_size < 4096))
    return false;
  const bool had_lock = t->header_locked != 0;
  // The header as the file holds it now, under the lock the batch keeps,
  // and a side file to keep the images in.
  StatusCode s = is_t7(t) ? vdb7_load_header(t, 1, 0) : vdb_old_load_header(t, 1, 0);
  if (s != kStatusOk) {
    *status = s;
    return false;
  }
  // An old-format table whose index rebuild stopped part-way is rebuilt by
  // its next change, which moves and writes the file by the rebuild's own
  // ordered steps: that statement writes row by row.
  const bool rebuild_due =
      !is_t7(t) && get_be(t->old_header + kOldStampSeconds, 4) == kOldRebuildRunning;
  if ((is_t7(t) && t->header[kV7WordIndexCount] != 0) || rebuild_due || !vdb_undo_side_ready(t)) {
    if (!had_lock) unlock_header(t);
    return false;
  }
  if (!start(t, !had_lock)) {
    if (!had_lock) unlock_header(t);
    return false;
  }
  return true;
}

bool vdb_batch_hold(VdbTable* t) {
  if (t->batch != nullptr || !t->header_locked || t->scratch || t->mode == 'R' || t->mode == 'D' ||
      t->header_in_memory || (is_t7(t) && (t->header == nullptr || t->page_size < 4096)) || !vdb_undo_side_ready(t))
    return false;
  return start(t, false);
}

bool vdb_batch_full(const VdbTable* t) {
  return t->batch != nullptr && t->batch->pages.size() * size_t{t->batch->unit} > kHeldBytesMax;
}

StatusCode vdb_batch_write_out(VdbTable* t) {
  VdbBatch* b = t->batch;
  if (b == nullptr || b->pages.empty()) return kStatusOk;
  const std::vector<VdbHeldSpan> pages = held_pages(b);
  // The held pages go before the write: the reads of the write-out are the
  // file's own.
  VdbBatch* const kept = b;
  t->batch = nullptr;
  const StatusCode s = vdb_undo_write_held(t, pages);
  if (!is_t7(t)) {
    // The header went down last (the header's page is the last held): see
    // below.
    if (s == kStatusOk && b->header_last && !pages.empty() && pages.back().position == 0)
      vdb_old_count_written_header(t, pages.back().now);
    t->batch = kept;
    forget(b);
    // What the handle holds of the file is what the file holds again.
    if (s != kStatusOk && t->old_header != nullptr) vdb_old_read_header(t, false);
    return s;
  }
  // The header went down last: the row count's state may say it is exact
  // again (storage/core/vdb_undo.h).
  if (s == kStatusOk && b->header_last && t->header != nullptr)
    vdb_undo_count_header(t, get_be(t->header + kV7RowCount, 4), t->header, kV7HeaderShortSize);
  t->batch = kept;
  forget(b);
  b->fresh_from = t->header != nullptr ? get_be(t->header + kV7HighWaterPage, 4) : 0;
  if (s != kStatusOk && t->header != nullptr) {
    vdb7_read_header(t, false);
    b->fresh_from = get_be(t->header + kV7HighWaterPage, 4);
  }
  return s;
}

StatusCode vdb_batch_end(VdbTable* t) {
  if (t->batch == nullptr) return kStatusOk;
  const StatusCode s = vdb_batch_write_out(t);
  const bool took = t->batch->took_lock;
  vdb_batch_drop(t);
  if (took) unlock_header(t);
  return s;
}

StatusCode vdb_batch_settle_for_reader(VdbTable* t) {
  if (t->header_locked || t->table_locked || t->scratch || t->mode == 'R' || t->mode == 'D' ||
      !vdb_undo_image_seen(t))
    return kStatusOk;
  const StatusCode s = is_t7(t) ? vdb7_lock_header(t) : vdb_old_lock_header(t);
  if (s != kStatusOk) return s;
  unlock_header(t);
  return kStatusOk;
}

bool vdb_batch_covers(const VdbTable* t, uint64_t position, uint64_t length) {
  const VdbBatch* b = t->batch;
  if (b == nullptr || b->pages.empty() || length == 0) return false;
  const uint64_t first = position / b->unit, last = (position + length - 1) / b->unit;
  if (last < b->lowest || first > b->highest) return false;
  for (uint64_t page = std::max(first, b->lowest); page <= std::min(last, b->highest); ++page)
    if (held(b, page) != nullptr) return true;
  return false;
}

const uint8_t* vdb_batch_view(const VdbTable* t, uint64_t position, uint64_t length) {
  const VdbBatch* b = t->batch;
  if (b == nullptr || length == 0 || position / b->unit != (position + length - 1) / b->unit) return nullptr;
  const VdbHeldPage* p = held(b, position / b->unit);
  return p != nullptr ? p->now + position % b->unit : nullptr;
}

long vdb_batch_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** view) {
  const VdbBatch* b = t->batch;
  auto* out = static_cast<uint8_t*>(buffer);
  if (view != nullptr) *view = out;
  const uint64_t end = position + length;
  if (view != nullptr) {
    if (const uint8_t* at = vdb_batch_view(t, position, length)) {
      *view = at;
      return length;
    }
  }
  for (uint64_t at = position; at < end;) {
    const uint64_t page = at / b->unit;
    const uint64_t stop = std::min(end, (page + 1) * b->unit);
    if (const VdbHeldPage* p = held(b, page)) {
      std::memcpy(out + (at - position), p->now + at % b->unit, stop - at);
      at = stop;
      continue;
    }
    // A run of pages the batch does not hold, read from the file at once.
    uint64_t run_end = stop;
    while (run_end < end && held(b, run_end / b->unit) == nullptr) run_end = std::min(end, run_end + b->unit);
    const auto n = static_cast<uint32_t>(run_end - at);
    const long got = file_pread(t, at, out + (at - position), n);
    if (got != static_cast<long>(n)) return got < 0 ? -1 : static_cast<long>(at - position) + got;
    at = run_end;
  }
  return length;
}

long vdb_batch_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  VdbBatch* b = t->batch;
  b->header_last =
      position == 0 && length >= (is_t7(t) ? kV7HeaderShortSize : static_cast<uint32_t>(t->header_length));
  if (is_t7(t) && position == 0 && length == kV7HeaderShortSize && buffer == t->header && length <= b->unit) {
    // The short header from the handle's buffer: owed by the held page.
    if (b->header_page == nullptr) {
      VdbHeldPage* p = take(t, 0);
      if (p == nullptr) return -1;
      b->header_page = p->now;
      b->header_source = &t->header;
    }
    b->header_owed = length;
#ifndef NDEBUG
    b->header_written.assign(t->header, t->header + length);
#endif
    return length;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  const uint64_t end = position + length;
  for (uint64_t at = position; at < end;) {
    const uint64_t page = at / b->unit;
    const uint64_t stop = std::min(end, (page + 1) * b->unit);
    VdbHeldPage* p = take(t, page);
    if (p == nullptr) return -1;
    std::memcpy(p->now + at % b->unit, in + (at - position), stop - at);
    at = stop;
  }
  return length;
}

bool vdb_batch_header_rewritten(VdbTable* t) {
  VdbBatch* b = t->batch;
  if (b == nullptr || is_t7(t) || t->old_header == nullptr) return false;
  const VdbHeldPage* p = held(b, 0);
  if (p == nullptr) return false;
  assert(t->header_length > 0 && static_cast<uint32_t>(t->header_length) <= b->unit &&
         std::memcmp(p->now, t->old_header, static_cast<size_t>(t->header_length)) == 0);
  b->header_last = true;
  return true;
}

void vdb_batch_drop(VdbTable* t) {
  delete t->batch;
  t->batch = nullptr;
}

}  // namespace vorn
