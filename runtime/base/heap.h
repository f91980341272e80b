// Memory allocation: the library's allocation entry points dispatch through
// one operation table (HeapOps) chosen once per process, at first use:
//   - the run-time table, which calls three replaceable hooks (by default the
//     C run time's malloc, realloc and free), or
//   - when VORN_HEAP_PAGECHECK begins with "1", the guard-page table, which
//     places every block directly against a no-access region so that a write
//     one byte past its end faults at once.
// The same guard-page machinery, with a wider guard and tags, serves large
// work areas whose reserved bytes are counted (vm_reserve_accounted).
//
// None of the entry points reports out of memory itself: they return null and
// the caller turns null into its own failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

using HeapAllocFn = void* (*)(size_t size);
using HeapReallocFn = void* (*)(void* ptr, size_t size);
using HeapFreeFn = void (*)(void* ptr);

// The heap's operation table: allocate, reallocate, free, in this order.
struct HeapOps {
  HeapAllocFn alloc;
  HeapReallocFn realloc;
  HeapFreeFn free;
};

// One block of the guard-page allocator. Records live in the C run time's
// heap (never behind the hooks) on one process-wide list, oldest to newest.
struct GuardBlock {
  GuardBlock* next;       // next newer record (null for the newest)
  GuardBlock* prev;       // next older record (null for the oldest)
  uint8_t* base;          // reservation base
  uint8_t* user;          // address handed to the caller
  uint32_t guard_size;    // bytes of each no-access region
  size_t reserve_size;    // committed size (a multiple of G) + 2 x guard size
  size_t requested_size;  // size asked for (1 for a request of 0 through guard_malloc)
  uint32_t lower_tag;     // guard_tag_at answer for the lower region
  uint32_t upper_tag;     // guard_tag_at answer for the upper region
};

extern const HeapOps kHeapRuntimeOps;  // {heap_hook_malloc, heap_hook_realloc, heap_hook_free}
extern const HeapOps kHeapGuardOps;    // {guard_malloc, guard_realloc, guard_free}

// Entry points; the "2" forms are the same functions under a second name.
void* heap_alloc(size_t size);
void* heap_realloc(void* ptr, size_t size);
void heap_free(void* ptr);
void* heap_alloc2(size_t size);
void* heap_realloc2(void* ptr, size_t size);
void heap_free2(void* ptr);

// Chooses the current table now when none is chosen.
void heap_select_ops();
// Makes the guard-page table current unless a table is chosen already;
// returns the table chosen before (null when none was).
const HeapOps* heap_force_pagecheck();
// The current table (null before the first choice).
const HeapOps* heap_current_ops();
// Replaces the three hooks behind the run-time table, unchecked. Call it first
// thing at start-up: a block must be freed by the allocator that made it.
void heap_set_hooks(HeapAllocFn alloc, HeapReallocFn realloc, HeapFreeFn free);

// The run-time table's functions; heap_hook_free never passes null on.
void* heap_hook_malloc(size_t size);
void* heap_hook_realloc(void* ptr, size_t size);
void heap_hook_free(void* ptr);

// The C run time's allocator, called directly; with zero set a new block is
// zero-filled.
void* heap_crt_alloc(size_t size, int zero);
void* heap_crt_realloc(void* ptr, size_t size);
void heap_crt_free(void* ptr);

// The guard-page table. guard_free returns the freed block's requested size,
// 0 when the pointer is null or no block holds it.
void* guard_malloc(size_t size);
void* guard_realloc(void* ptr, size_t size);
size_t guard_free(void* ptr);
void guard_free_void(void* ptr);

// One guard-page block with the given guard size (used as passed) and tags.
// The user pointer lies right after the lower region, or, when end_aligned is
// non-zero, so that the block ends against the upper region. Null when
// nothing can be committed (n = 0) or the reservation fails.
void* guard_alloc_tagged(size_t n, uint32_t guard, uint32_t lower_tag, uint32_t upper_tag, int end_aligned);
// The record whose user pointer is ptr, searched from the newest; or null.
GuardBlock* guard_find_block(const void* ptr);
// Unlinks the record, releases its reservation and frees it; returns its
// requested size (0 for null).
size_t guard_release_block(GuardBlock* block);
// The tag of the no-access region that holds addr (oldest block first), or 0.
uint32_t guard_tag_at(const void* addr);
int guard_in_lower(const void* addr, const GuardBlock* block);
int guard_in_upper(const void* addr, const GuardBlock* block);

// Reserves total bytes no-access and makes all but guard bytes at each end
// read/write; no record is made. Null on failure.
void* guard_region_reserve(size_t total, uint32_t guard);
// Releases a whole reservation made by guard_region_reserve or vm_commit.
// Returns 1 on success, 0 on failure.
int guard_region_release(void* base);
// Reserves and commits size bytes read/write anywhere; no record.
void* vm_commit(size_t size);

// A tagged guard-page block for a large work area (guard 64 KiB widened to G,
// tags 0x1003B26 and 0x1003B27, end-aligned); its size is added to the
// reserved-bytes counter.
void* vm_reserve_accounted(size_t size);
// Frees such a block and takes its size off the counter; returns the size
// freed (0 when no block holds the pointer).
size_t vm_free_accounted(void* ptr);
// The reserved-bytes counter.
int32_t vm_reserved_total();
// align_up(size, G).
size_t vm_align_granularity(size_t size);
// G, the system's allocation granularity.
uint32_t alloc_granularity();

// A heap copy of text (through heap_alloc2), or null for null text or when
// the allocation fails.
char* heap_strdup(const char* text);
// A copy of text through xmalloc (which never returns null); null for null.
char* xstrdup(const char* text);

}  // namespace vorn
