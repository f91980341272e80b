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
#include "storage/core/vdb_fsort.h"

#include <cstdlib>
#include <cstring>

#include "runtime/base/heap.h"

namespace vorn {

namespace {

inline constexpr uint64_t kMaxRunBytes = 2147483647u;

int record_compare(const void* a, const void* b, void* length) {
  return std::memcmp(a, b, *static_cast<const size_t*>(length));
}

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

}  // namespace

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
    qsort_r(sort_buffer, static_cast<size_t>(n), cmp_length, record_compare, &cmp_length);
    if (!whole(chan_pwrite(out_file, offset, sort_buffer, bytes), bytes)) return kFsortRunWrite;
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

}  // namespace vorn
