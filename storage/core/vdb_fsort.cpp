// The external sort of fixed-length records (see vdb_fsort.h).
//
// Work memory, one accounted block:
//   [sort buffer: run bytes][pad to 16][FsortRun x R][FsortRun* x R]
// During the merge the sort buffer is cut into R + 1 buffers of M records:
// one per run, in run order, and the output buffer last. The run table is
// widened to this build's pointer size; the budget still bounds the buffers.
//
// Merge invariant: runs[f..R-1] are the active runs, ordered by their head
// records; runs before f are exhausted.
//
// A run is put in order by fsort_in_memory: records of up to 64 bytes where
// they lie, longer ones through a table of 16 bytes a record and a copy of
// the run, work memory that lies outside the block above, as a library
// sort's would.
#include "storage/core/vdb_fsort.h"

#include <algorithm>
#include <cstring>

#include "platform/base/plat_memory.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"

namespace vorn {

namespace {

inline constexpr uint64_t kMaxRunBytes = 2147483647u;

int cmp(const uint8_t* a, const uint8_t* b, size_t length) { return std::memcmp(a, b, length); }

// True when exactly length bytes went to or came from the channel.
bool whole(long result, uint64_t length) { return result >= 0 && static_cast<uint64_t>(result) == length; }

// The merge output: a buffer of M records written sequentially to the work file.
struct MergeOut {
  Channel* work;
  uint8_t* buffer;
  size_t held;      // records in the buffer
  size_t capacity;  // M
  size_t length;    // L
};

StatusCode out_put(MergeOut* out, const uint8_t* records, size_t count) {
  while (count > 0) {
    size_t room = out->capacity - out->held;
    size_t n = count < room ? count : room;
    std::memcpy(out->buffer + out->held * out->length, records, n * out->length);
    out->held += n;
    records += n * out->length;
    count -= n;
    if (out->held == out->capacity) {
      uint64_t bytes = static_cast<uint64_t>(out->held) * out->length;
      if (!whole(chan_write(out->work, out->buffer, bytes), bytes)) return kFsortMergeWrite;
      out->held = 0;
    }
  }
  return kStatusOk;
}

// One record in the in-memory sort: its first bytes as a number (so most
// comparisons are one integer compare) and where it lies.
struct SortEntry {
  uint64_t prefix;  // bytes 0..7, big-endian; zero past the record's end
  uint64_t index;
};
constexpr uint32_t kPrefixBytes = 8;

uint64_t prefix_of(const uint8_t* record, uint32_t length) {
  if (length >= kPrefixBytes) return get_be64(record);
  uint64_t v = 0;
  for (uint32_t i = 0; i < kPrefixBytes; ++i) v = v << 8 | (i < length ? record[i] : 0u);
  return v;
}

// Records of a block are in order when no neighbour pair is reversed.
bool ascending(const uint8_t* records, uint64_t count, size_t length) {
  for (uint64_t i = 1; i < count; ++i)
    if (cmp(records + (i - 1) * length, records + i * length, length) > 0) return false;
  return true;
}

bool descending(const uint8_t* records, uint64_t count, size_t length) {
  for (uint64_t i = 1; i < count; ++i)
    if (cmp(records + (i - 1) * length, records + i * length, length) < 0) return false;
  return true;
}

void reverse_records(uint8_t* records, uint64_t count, size_t length) {
  for (uint64_t i = 0, j = count - 1; i < j; ++i, --j)
    std::swap_ranges(records + i * length, records + (i + 1) * length, records + j * length);
}

// How many leading bytes every one of count records shares.
size_t common_beginning(const uint8_t* records, uint64_t count, size_t L) {
  size_t common = L;
  for (uint64_t i = 1; i < count && common > 0; ++i) {
    const uint8_t* r = records + i * L;
    common = static_cast<size_t>(std::mismatch(records, records + common, r).first - records);
  }
  return common;
}

// The order of count records by the comparison of their whole bytes, through
// a table of 16 bytes a record and a second copy of the records: for records
// longer than a radix pass moves cheaply, and for stretches that the radix
// passes would walk byte by byte. kFsortNoMemory, the records untouched, when
// the memory cannot be had.
StatusCode sort_through_table(uint8_t* records, uint64_t count, size_t L) {
  auto* entries = static_cast<SortEntry*>(heap_alloc(count * sizeof(SortEntry)));
  auto* sorted = static_cast<uint8_t*>(heap_alloc(count * L));
  if (entries == nullptr || sorted == nullptr) {
    heap_free(entries);
    heap_free(sorted);
    return kFsortNoMemory;
  }
  // The bytes every record begins with decide no order: the prefix is
  // taken after them (keys such as "K000123456" share their first bytes,
  // and a prefix of those would leave most comparisons to the rest).
  const size_t common = common_beginning(records, count, L);
  const uint8_t* from = records + common;
  const auto left = static_cast<uint32_t>(L - common);
  for (uint64_t i = 0; i < count; ++i) entries[i] = SortEntry{prefix_of(from + i * L, left), i};
  // The order of the whole bytes: the prefix decides when it differs, the
  // bytes after it otherwise.
  const size_t rest = left > kPrefixBytes ? left - kPrefixBytes : 0;
  std::sort(entries, entries + count, [from, L, rest](const SortEntry& a, const SortEntry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return rest != 0 && cmp(from + a.index * L + kPrefixBytes, from + b.index * L + kPrefixBytes, rest) < 0;
  });
  for (uint64_t i = 0; i < count; ++i) std::memcpy(sorted + i * L, records + entries[i].index * L, L);
  std::memcpy(records, sorted, count * L);
  heap_free(entries);
  heap_free(sorted);
  return kStatusOk;
}

// Records of at most this many bytes are put in order where they lie, by
// their bytes one at a time: no work memory (the table and the copy take 36
// MB of fresh pages for a million key records of 20 bytes) and no call of
// a comparison per pair.
constexpr size_t kRadixLongest = 64;
// A stretch of at most this many records is finished by insertion.
constexpr uint64_t kRadixInsertion = 32;
// Bytes the passes may go past the records' common beginning before a
// stretch that is still large goes through the table instead (records that
// share long runs of bytes after their first would otherwise be walked byte
// by byte).
constexpr size_t kRadixDeepest = 16;

// Swaps two records of L bytes (at most kRadixLongest), eight bytes at a
// time: the library's copy, called for each, costs more than the swap.
inline void swap_records(uint8_t* a, uint8_t* b, size_t L) {
  size_t i = 0;
  for (; i + 8 <= L; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    std::memcpy(a + i, &y, 8);
    std::memcpy(b + i, &x, 8);
  }
  for (; i < L; ++i) std::swap(a[i], b[i]);
}

// Insertion of count records that agree before byte depth.
void insertion_sort(uint8_t* base, uint64_t count, size_t L, size_t depth) {
  uint8_t held[kRadixLongest];
  for (uint64_t i = 1; i < count; ++i) {
    uint8_t* r = base + i * L;
    uint64_t j = i;
    while (j > 0 && cmp(base + (j - 1) * L + depth, r + depth, L - depth) > 0) --j;
    if (j == i) continue;
    std::memcpy(held, r, L);
    std::memmove(base + (j + 1) * L, base + j * L, (i - j) * L);
    std::memcpy(base + j * L, held, L);
  }
}

// Puts count records that agree before byte depth into order, where they
// lie: the records are dealt into 256 stretches by their byte at depth (each
// misplaced record swapped to the next free place of its stretch), and each
// stretch is put in order by its next byte. A stretch whose records all hold
// one byte there goes on to the next byte without a move. start is the depth
// the first pass took; with table false (its memory could not be had) a deep
// stretch goes on byte by byte.
void radix_sort(uint8_t* base, uint64_t count, size_t L, size_t depth, size_t start, bool table) {
  for (;;) {
    if (count <= kRadixInsertion) {
      insertion_sort(base, count, L, depth);
      return;
    }
    if (depth >= L) return;  // equal records
    if (table && depth - start > kRadixDeepest) {
      if (sort_through_table(base, count, L) == kStatusOk) return;
      table = false;
    }
    uint64_t counts[256] = {};
    const uint8_t* const stop = base + count * L + depth;
    for (const uint8_t* at = base + depth; at != stop; at += L) ++counts[*at];
    if (counts[base[depth]] == count) {
      ++depth;
      continue;
    }
    uint64_t next[256], end[256];
    uint64_t at = 0;
    for (int b = 0; b < 256; ++b) {
      next[b] = at;
      at += counts[b];
      end[b] = at;
    }
    for (int b = 0; b < 256; ++b) {
      // Stretches before b are complete: a record out of place here
      // belongs to a later one.
      while (next[b] < end[b]) {
        uint8_t* r = base + next[b] * L;
        const uint8_t c = r[depth];
        if (c == b) {
          ++next[b];
          continue;
        }
        swap_records(r, base + next[c]++ * L, L);
      }
    }
    uint64_t first = 0;
    for (int b = 0; b < 256; ++b) {
      if (counts[b] > 1) radix_sort(base + first * L, counts[b], L, depth + 1, start, table);
      first += counts[b];
    }
    return;
  }
}

}  // namespace

StatusCode fsort_in_memory(uint8_t* records, uint64_t count, uint32_t length, bool* moved) {
  if (moved != nullptr) *moved = false;
  const size_t L = length;
  if (count < 2 || L == 0 || ascending(records, count, L)) return kStatusOk;
  if (moved != nullptr) *moved = true;
  // Equal records are identical bytes, so a block without an ascending pair
  // comes out in order reversed.
  if (descending(records, count, L)) {
    reverse_records(records, count, L);
    return kStatusOk;
  }
  if (L <= kRadixLongest) {
    const size_t common = common_beginning(records, count, L);
    radix_sort(records, count, L, common, common, true);
    return kStatusOk;
  }
  const StatusCode s = sort_through_table(records, count, L);
  if (s != kStatusOk && moved != nullptr) *moved = false;
  return s;
}

StatusCode fsort_refill_run(Channel* merge, FsortRun* run, int32_t record_length, int32_t merge_records,
                            bool* exhausted) {
  if (run->remaining <= 0) {
    *exhausted = true;
    return kStatusOk;
  }
  *exhausted = false;
  int32_t n = run->remaining < merge_records ? run->remaining : merge_records;
  run->buffered = n;
  run->remaining -= n;
  uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(record_length);
  if (!whole(chan_pread(merge, run->next_offset, run->buffer, bytes), bytes)) return kFsortRefillRead;
  run->next_offset += bytes;
  run->head = run->buffer;
  return kStatusOk;
}

StatusCode fsort_records(int32_t record_length, int32_t record_count, Channel* work, Channel** merge_out,
                         void** work_memory, int32_t budget) {
  *merge_out = nullptr;
  *work_memory = nullptr;
  if (record_length < 1) return kFsortRunTooLarge;
  const uint64_t L = static_cast<uint64_t>(record_length);

  if (chan_seek(work, 0, 0, 0) < 0) return kFsortSeekStart;
  int64_t size = chan_seek(work, 0, 0, 2);
  if (size < 0) return kFsortSeekEnd;
  uint64_t held = static_cast<uint64_t>(size) / L;
  if (record_count > 0 && static_cast<uint64_t>(record_count) > held) return kFsortTooMany;
  // A file of more than 2^31-1 records is sorted only up to a count the
  // signed record count can carry.
  uint64_t n_total = record_count > 0 ? static_cast<uint64_t>(record_count) : held;
  if (n_total > 2147483647u) return kFsortTooMany;
  if (chan_seek(work, 0, 0, 0) < 0) return kFsortSeekRewind;
  if (n_total == 0) return kStatusOk;

  uint64_t total_bytes = n_total * L;
  uint64_t per_run;
  Channel* out_file = work;
  if (budget >= 0 && total_bytes <= static_cast<uint64_t>(budget)) {
    per_run = n_total;
  } else {
    // A budget below one record would give runs of no records at all.
    if (budget < record_length) return kFsortBudgetTooSmall;
    per_run = static_cast<uint64_t>(budget) / L;
    Channel* second = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT, 0666, nullptr);
    if (second == nullptr) return kFsortNoMergeFile;
    *merge_out = second;
    out_file = second;
  }
  uint64_t run_bytes = per_run * L;
  if (run_bytes > kMaxRunBytes) return kFsortRunTooLarge;
  uint64_t runs = (n_total + per_run - 1) / per_run;

  size_t table_offset = (static_cast<size_t>(run_bytes) + 15) & ~static_cast<size_t>(15);
  size_t block_size = table_offset + static_cast<size_t>(runs) * (sizeof(FsortRun) + sizeof(FsortRun*));
  auto* memory = static_cast<uint8_t*>(vm_reserve_accounted(block_size));
  if (memory == nullptr) return kFsortNoMemory;
  *work_memory = memory;
  uint8_t* sort_buffer = memory;
  auto* run_table = reinterpret_cast<FsortRun*>(memory + table_offset);
  auto** order = reinterpret_cast<FsortRun**>(run_table + runs);

  // Run phase: each run is read, sorted and written at the offset it came from.
  size_t cmp_length = static_cast<size_t>(L);
  uint64_t offset = 0;
  for (uint64_t r = 0, done = 0; done < n_total; ++r) {
    uint64_t n = n_total - done < per_run ? n_total - done : per_run;
    uint64_t bytes = n * L;
    run_table[r].remaining = static_cast<int32_t>(n);
    run_table[r].buffered = 0;
    run_table[r].next_offset = offset;
    if (!whole(chan_pread(work, offset, sort_buffer, bytes), bytes)) return kFsortRunRead;
    bool moved = false;
    StatusCode st = fsort_in_memory(sort_buffer, n, static_cast<uint32_t>(L), &moved);
    if (st != kStatusOk) return st;
    // A single run already in order is in place as it is.
    if ((moved || out_file != work) && !whole(chan_pwrite(out_file, offset, sort_buffer, bytes), bytes))
      return kFsortRunWrite;
    offset += bytes;
    done += n;
  }
  if (runs == 1) return kStatusOk;

  // Merge phase: all runs at once from the second file back into the work file.
  if (chan_seek(work, 0, 0, 0) < 0) return kFsortMergeSeek;
  uint64_t merge_records = (run_bytes / (runs + 1)) / L;
  if (merge_records == 0) return kFsortBudgetTooSmall;
  const uint64_t merge_bytes = merge_records * L;
  for (uint64_t r = 0; r < runs; ++r) {
    run_table[r].buffer = sort_buffer + r * merge_bytes;
    run_table[r].head = run_table[r].buffer;
    bool exhausted = false;
    StatusCode st =
        fsort_refill_run(out_file, &run_table[r], record_length, static_cast<int32_t>(merge_records), &exhausted);
    if (st != kStatusOk) return st;
    order[r] = &run_table[r];
  }
  // Every run holds at least one record, so every head is valid here.
  for (uint64_t i = 1; i < runs; ++i) {
    FsortRun* moving = order[i];
    uint64_t j = i;
    while (j > 0 && cmp(order[j - 1]->head, moving->head, cmp_length) > 0) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = moving;
  }

  MergeOut out{work, sort_buffer + runs * merge_bytes, 0, static_cast<size_t>(merge_records), cmp_length};
  uint64_t put_out = 0;
  uint64_t f = 0;
  for (;;) {
    FsortRun* c = order[f];
    uint64_t last = static_cast<uint64_t>(c->buffered) - 1;
    uint64_t going = last + 1;
    if (f + 1 < runs) {
      const uint8_t* next_head = order[f + 1]->head;
      if (cmp(c->head + last * L, next_head, cmp_length) > 0) {
        // c->head <= next_head by the ordering, so record lo stays <= and hi stays >.
        uint64_t lo = 0;
        uint64_t hi = last;
        while (hi - lo > 1) {
          uint64_t mid = (lo + hi) / 2;
          if (cmp(c->head + mid * L, next_head, cmp_length) <= 0)
            lo = mid;
          else
            hi = mid;
        }
        going = lo + 1;
      }
    }
    StatusCode st = out_put(&out, c->head, static_cast<size_t>(going));
    if (st != kStatusOk) return st;
    put_out += going;
    c->head += going * L;
    c->buffered -= static_cast<int32_t>(going);
    bool exhausted = false;
    if (c->buffered == 0) {
      c->head = c->buffer;
      st = fsort_refill_run(out_file, c, record_length, static_cast<int32_t>(merge_records), &exhausted);
      if (st != kStatusOk) return st;
    }
    if (exhausted) {
      if (++f == runs) break;
      continue;
    }
    // Move c past every active run whose head is not greater than its own.
    for (uint64_t i = f; i + 1 < runs && cmp(order[i + 1]->head, c->head, cmp_length) <= 0; ++i) {
      order[i] = order[i + 1];
      order[i + 1] = c;
    }
  }

  if (put_out != n_total) return kFsortCountMismatch;
  if (out.held > 0) {
    uint64_t bytes = static_cast<uint64_t>(out.held) * L;
    if (!whole(chan_write(work, out.buffer, bytes), bytes)) return kFsortLastWrite;
  }
  return kStatusOk;
}

// ---- Gathering -------------------------------------------------------------------------

namespace {

// The first capacity of a gathering, grown by doubling up to the budget.
constexpr uint64_t kGatherFirstBytes = 65536;

// At most one ascending stretch per this many records is looked at for an
// order of stretches; more stretches than that are sorted record by record.
constexpr uint64_t kRecordsPerStretch = 8;

// When the records in memory are ascending stretches that can be put one
// after another without overlapping, records their order in g->stretches and
// returns true (also for records in order already: one stretch, none
// recorded). False when they are not, or no memory for the table was had.
bool order_stretches(FsortGather* g) {
  const size_t L = g->length;
  const uint64_t n = g->count;
  const uint8_t* r = g->memory;
  uint64_t count = 1;
  for (uint64_t i = 1; i < n; ++i)
    if (cmp(r + (i - 1) * L, r + i * L, L) > 0 && ++count > n / kRecordsPerStretch + 1) return false;
  if (count == 1) return true;
  auto* table = static_cast<FsortStretch*>(heap_alloc(count * sizeof(FsortStretch)));
  if (table == nullptr) return false;
  uint64_t k = 0, start = 0;
  for (uint64_t i = 1; i <= n; ++i) {
    if (i == n || cmp(r + (i - 1) * L, r + i * L, L) > 0) {
      table[k++] = FsortStretch{start * L, (i - start) * L};
      start = i;
    }
  }
  std::sort(table, table + count,
            [r, L](const FsortStretch& a, const FsortStretch& b) { return cmp(r + a.offset, r + b.offset, L) < 0; });
  // Each stretch's last record must not pass the next one's first.
  for (uint64_t i = 1; i < count; ++i) {
    if (cmp(r + table[i - 1].offset + table[i - 1].bytes - L, r + table[i].offset, L) > 0) {
      heap_free(table);
      return false;
    }
  }
  g->stretches = table;
  g->stretch_count = count;
  return true;
}

StatusCode gather_write(FsortGather* g) {
  const uint64_t bytes = g->held;
  g->held = 0;
  if (bytes == 0) return kStatusOk;
  g->on_file = true;
  return vdb_file_write_counted(g->work, g->memory, bytes) == static_cast<long>(bytes) ? kStatusOk : g->short_write;
}

bool streaming(const FsortGather* g) { return g->stream != 0 && !g->disordered; }

// Whether the records in memory are ascending and lie at or above the last
// one streamed to the work file.
bool held_in_order(const FsortGather* g) {
  const size_t L = g->length;
  const uint64_t n = g->held / L;
  if (n == 0) return true;
  if (g->on_file && g->last_written != nullptr && cmp(g->last_written, g->memory, L) > 0) return false;
  for (uint64_t i = 1; i < n; ++i)
    if (cmp(g->memory + (i - 1) * L, g->memory + i * L, L) > 0) return false;
  return true;
}

// Lets the gather's memory go.
void free_memory(FsortGather* g) {
  if (g->mapped != 0)
    plat::plat_vm_work_free(g->memory, static_cast<size_t>(g->mapped));
  else
    heap_free(g->memory);
  g->memory = nullptr;
  g->mapped = 0;
  g->capacity = 0;
}

// The gather's memory made size bytes, the records held kept: from the
// heap below a large page's size, a work area (plat_vm_work_alloc) from it
// up. The new room is filled record by record: its pages are taken in one
// call rather than a fault each. False, nothing changed, without memory.
bool grow_memory(FsortGather* g, uint64_t size) {
  if (size < plat::kPlatWorkUnit && g->mapped == 0) {
    auto* more = static_cast<uint8_t*>(heap_realloc(g->memory, static_cast<size_t>(size)));
    if (more == nullptr) return false;
    if (size > g->capacity) plat::plat_vm_prefault(more + g->capacity, static_cast<size_t>(size - g->capacity));
    g->memory = more;
    g->capacity = size;
    return true;
  }
  size_t mapped = 0;
  auto* more = static_cast<uint8_t*>(plat::plat_vm_work_alloc(static_cast<size_t>(size), &mapped));
  if (more == nullptr) return false;
  if (g->held > 0) std::memcpy(more, g->memory, static_cast<size_t>(g->held));
  free_memory(g);
  g->memory = more;
  g->mapped = mapped;
  g->capacity = size;
  return true;
}

// Streams the records in memory to the work file, keeping the last of them
// for the next comparison. kStatusOk, g->no_memory or g->short_write.
StatusCode stream_write(FsortGather* g) {
  if (g->held == 0) return kStatusOk;
  if (g->last_written == nullptr) {
    g->last_written = static_cast<uint8_t*>(heap_alloc(g->length));
    if (g->last_written == nullptr) return g->no_memory;
  }
  std::memcpy(g->last_written, g->memory + g->held - g->length, g->length);
  return gather_write(g);
}

}  // namespace

StatusCode fsort_gather_flush(FsortGather* g) {
  if (!g->on_file) return kStatusOk;
  if (streaming(g)) {
    if (held_in_order(g)) return stream_write(g);
    g->disordered = true;
  }
  return gather_write(g);
}

StatusCode fsort_gather_next(FsortGather* g, uint8_t** slot) {
  const uint64_t L = g->length;
  if (g->held + L > g->capacity && streaming(g)) {
    if (g->capacity == 0) {
      const uint64_t first = std::min(std::max<uint64_t>(g->budget, L), std::max<uint64_t>(g->stream, L));
      if (!grow_memory(g, first)) return g->no_memory;
    } else if (held_in_order(g)) {
      const StatusCode s = stream_write(g);
      if (s != kStatusOk) return s;
    } else {
      g->disordered = true;
    }
  }
  if (g->held + L > g->capacity) {
    // The records in memory fill the budget: they all go to the work file,
    // and the memory serves as its write buffer from now on.
    const uint64_t limit = std::max<uint64_t>(g->budget, L);
    if (g->capacity >= limit || g->on_file) {
      if (g->capacity < L) return g->no_memory;
      const StatusCode s = gather_write(g);
      if (s != kStatusOk) return s;
    } else {
      // The first size is what the caller expects, so that a build of a
      // known size takes its memory once.
      const uint64_t first = std::max(kGatherFirstBytes, g->expected);
      const uint64_t grown = std::min(limit, std::max({first, g->capacity * 2, g->held + L}));
      if (!grow_memory(g, grown)) return g->no_memory;
      if (g->held + L > g->capacity) {
        const StatusCode s = gather_write(g);
        if (s != kStatusOk) return s;
      }
    }
  }
  *slot = g->memory + g->held;
  g->held += L;
  g->count += 1;
  return kStatusOk;
}

StatusCode fsort_gather_sort(FsortGather* g, StatusCode last_write, StatusCode rewind_failed) {
  g->read_at = 0;
  g->stretch_at = 0;
  if (!g->on_file) {
    if (order_stretches(g)) return kStatusOk;
    return fsort_in_memory(g->memory, g->count, g->length, nullptr);
  }
  if (streaming(g) && held_in_order(g)) {
    // Every record went to the work file in order: nothing to sort.
    if (gather_write(g) != kStatusOk) return last_write;
    return chan_seek(g->work, 0, 0, 0) == 0 ? kStatusOk : rewind_failed;
  }
  if (gather_write(g) != kStatusOk) return last_write;
  if (g->count >= 2) {
    if (g->count > 2147483647u) return kFsortTooMany;
    Channel* merge = nullptr;
    void* memory = nullptr;
    const auto budget = static_cast<int32_t>(std::min<uint64_t>(g->budget, 2147483647u));
    const StatusCode s = fsort_records(static_cast<int32_t>(g->length), static_cast<int32_t>(g->count), g->work,
                                       &merge, &memory, budget);
    chan_close(merge);
    vm_free_accounted(memory);
    if (s != kStatusOk) return s;
  }
  return chan_seek(g->work, 0, 0, 0) == 0 ? kStatusOk : rewind_failed;
}

long fsort_gather_read(FsortGather* g, uint8_t* buffer, size_t room, const uint8_t** records) {
  if (g->stretches != nullptr) {
    while (g->stretch_at < g->stretch_count && g->read_at >= g->stretches[g->stretch_at].bytes) {
      ++g->stretch_at;
      g->read_at = 0;
    }
    if (g->stretch_at >= g->stretch_count) return 0;
    const FsortStretch& st = g->stretches[g->stretch_at];
    const uint64_t n = std::min<uint64_t>(st.bytes - g->read_at, room - room % g->length);
    *records = g->memory + st.offset + g->read_at;
    g->read_at += n;
    return static_cast<long>(n);
  }
  const uint64_t total = g->count * g->length;
  const uint64_t left = total - std::min(total, g->read_at);
  uint64_t n = std::min<uint64_t>(left, room - room % g->length);
  if (n == 0) return 0;
  if (!g->on_file) {
    *records = g->memory + g->read_at;
  } else {
    if (vdb_file_read_counted(g->work, buffer, n) != static_cast<long>(n)) return -1;
    *records = buffer;
  }
  g->read_at += n;
  return static_cast<long>(n);
}

StatusCode fsort_gather_reset(FsortGather* g) {
  heap_free(g->stretches);
  g->stretches = nullptr;
  g->stretch_count = 0;
  g->stretch_at = 0;
  g->read_at = 0;
  g->held = 0;
  g->count = 0;
  g->disordered = false;
  if (!g->on_file) return kStatusOk;
  g->on_file = false;
  return chan_truncate(g->work, 0) == 1 ? kStatusOk : g->short_write;
}

void fsort_gather_release(FsortGather* g) {
  heap_free(g->last_written);
  g->last_written = nullptr;
  heap_free(g->stretches);
  g->stretches = nullptr;
  g->stretch_count = 0;
  free_memory(g);
  g->held = 0;
}

}  // namespace vorn
