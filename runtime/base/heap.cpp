// The heap's operation tables and the guard-page allocator.
//
// Guard-page block layout (addresses rising):
//
//   base                base+guard              base+guard+size        base+reserve
//   | no access (guard) | slack | user block ... | no access (guard)     |
//
// The current table is chosen once: by whichever thread allocates first (a
// racing thread reads the same variable and chooses the same table). The
// block list, the region sizes and the reserved-bytes counter are guarded by
// one mutex, so programs that allocate from several threads with the guard
// pages on stay consistent.

#include "runtime/base/heap.h"
#include "runtime/base/heap_bind.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/plat_memory.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Hands out memory through one table of three functions that is fixed at the first allocation.
// choose_ops settles that table, and the entry points fetch it on each call, so a block is freed
// by the same table that made it. The run-time table forwards to the three hooks below; the guard
// table gives each block its own reservation and a GuardBlock record. Those records form a doubly
// linked list, which freeing, reallocating and tag lookup search by address. Reservations made
// without a record keep their length in region_sizes instead, and one mutex covers list, map and
// counter.
HeapAllocFn g_hook_alloc = &std::malloc;
HeapReallocFn g_hook_realloc = &std::realloc;
HeapFreeFn g_hook_free = &std::free;

// Null means that no table is chosen yet. It leaves null once, by compare-exchange, and is not
// changed after that: a block made by one table would mean nothing to the other table's free.
std::atomic<const HeapOps*> g_current{nullptr};

// Not recursive: the helpers ending in _locked expect the caller to hold it, and link_block takes
// it itself, so nothing that allocates a guard block may run with it held.
std::mutex g_guard_mutex;
GuardBlock* g_oldest = nullptr;
GuardBlock* g_newest = nullptr;
int32_t g_reserved_total = 0;
// Sizes of the reservations made without a record (guard_region_reserve,
// vm_commit): Linux releases by address and length.
std::map<void*, size_t>& region_sizes() {
  // Built at its first use, so a reservation made while other globals are still being initialised
  // finds a working map.
  static std::map<void*, size_t> sizes;
  return sizes;
}

// Rounds x up to a multiple of g, which need not be a power of two but must not be 0. With g =
// 4096, 5000 gives 8192, 4096 stays, and 0 stays 0.
size_t align_up(size_t x, size_t g) { return (x + g - 1) / g * g; }

const HeapOps* choose_ops() {
  const HeapOps* cur = g_current.load(std::memory_order_acquire);
  if (cur != nullptr) return cur;
  const char* v = env_get("VORN_HEAP_PAGECHECK");
  // Just the first character counts, so "1" and "10" both turn the guard pages on, while an unset
  // or empty variable does not.
  const HeapOps* want = (v != nullptr && v[0] == '1') ? &kHeapGuardOps : &kHeapRuntimeOps;
  const HeapOps* expected = nullptr;
  if (g_current.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) {
    // Reached by the thread whose exchange won, so this path runs it once per process.
    plat::plat_heap_keep_freed();
    return want;
  }
  // The lost exchange has loaded the winner's table into expected. It can differ from want when
  // the winner was heap_bind_private or heap_force_pagecheck, so the winner's is the one to use.
  return expected;
}

// Reserves size + 2 x guard bytes and commits the middle. Null on failure.
uint8_t* reserve_guarded(size_t size, size_t guard) {
  // The two guards stay reserved but uncommitted, and that is what makes an access to them fault.
  auto* base = static_cast<uint8_t*>(plat::plat_vm_reserve(size + 2 * guard));
  if (base == nullptr) return nullptr;
  if (!plat::plat_vm_commit(base + guard, size)) {
    plat::plat_vm_release(base, size + 2 * guard);
    return nullptr;
  }
  return base;
}

// Makes and links a record; on failure releases the reservation. Caller holds
// no lock.
void* link_block(uint8_t* base, size_t size, uint32_t guard, size_t requested, uint32_t lower, uint32_t upper,
                 size_t user_offset) {
  auto* b = static_cast<GuardBlock*>(std::malloc(sizeof(GuardBlock)));
  if (b == nullptr) {
    plat::plat_vm_release(base, size + 2 * static_cast<size_t>(guard));
    return nullptr;
  }
  b->base = base;
  b->reserve_size = size + 2 * static_cast<size_t>(guard);
  b->guard_size = guard;
  b->requested_size = requested;
  b->lower_tag = lower;
  b->upper_tag = upper;
  b->user = base + guard + user_offset;
  // The lock starts here because no other thread can see the record before it is linked.
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  b->next = nullptr;
  b->prev = g_newest;
  if (g_newest != nullptr) g_newest->next = b;
  g_newest = b;
  if (g_oldest == nullptr) g_oldest = b;
  return b->user;
}

// Matches the exact address handed out; a pointer into the middle of a block finds nothing. Newest
// first suits blocks that are freed soon after they are made.
GuardBlock* find_locked(const void* ptr) {
  for (GuardBlock* b = g_newest; b != nullptr; b = b->prev)
    if (b->user == ptr) return b;
  return nullptr;
}

size_t release_locked(GuardBlock* b) {
  if (b == nullptr) return 0;
  // A record without an older neighbour is the oldest, so the list head moves; the next line does
  // the same for the tail.
  if (b->prev != nullptr) b->prev->next = b->next; else g_oldest = b->next;
  if (b->next != nullptr) b->next->prev = b->prev; else g_newest = b->prev;
  // Read now, because the record is gone by the time the size is returned.
  size_t requested = b->requested_size;
  plat::plat_vm_release(b->base, b->reserve_size);
  std::free(b);
  return requested;
}

}  // namespace

const HeapOps kHeapRuntimeOps = {heap_hook_malloc, heap_hook_realloc, heap_hook_free};
// guard_free returns a size and so does not fit HeapFreeFn; guard_free_void drops the result.
const HeapOps kHeapGuardOps = {guard_malloc, guard_realloc, guard_free_void};

void* heap_alloc(size_t size) { return choose_ops()->alloc(size); }
void* heap_realloc(void* ptr, size_t size) { return choose_ops()->realloc(ptr, size); }
void heap_free(void* ptr) { choose_ops()->free(ptr); }
void* heap_alloc2(size_t size) { return heap_alloc(size); }
void* heap_realloc2(void* ptr, size_t size) { return heap_realloc(ptr, size); }
void heap_free2(void* ptr) { heap_free(ptr); }

void heap_select_ops() { choose_ops(); }

const HeapOps* heap_force_pagecheck() {
  const HeapOps* expected = nullptr;
  g_current.compare_exchange_strong(expected, &kHeapGuardOps, std::memory_order_acq_rel);
  // A successful exchange leaves expected null, a failed one loads the earlier table into it, so
  // this one value tells the caller which happened.
  return expected;
}

const HeapOps* heap_current_ops() { return g_current.load(std::memory_order_acquire); }

void heap_set_hooks(HeapAllocFn alloc, HeapReallocFn realloc, HeapFreeFn free) {
  // Plain pointers without a lock: they must be set before a second thread allocates.
  g_hook_alloc = alloc;
  g_hook_realloc = realloc;
  g_hook_free = free;
}

bool heap_bind_private(HeapAllocFn alloc, HeapReallocFn realloc, HeapFreeFn free) {
  const HeapOps* expected = nullptr;
  // Hooks first: no block can come from the library before the table is
  // chosen, so every block the entry points see is the program heap's.
  if (g_current.load(std::memory_order_acquire) != nullptr) return false;
  heap_set_hooks(alloc, realloc, free);
  // A table may have been chosen since the check above; the exchange notices, and the hooks go
  // back to the C run time's.
  if (!g_current.compare_exchange_strong(expected, &kHeapRuntimeOps, std::memory_order_acq_rel)) {
    heap_set_hooks(&std::malloc, &std::realloc, &std::free);
    return false;
  }
  return true;
}

void* heap_hook_malloc(size_t size) { return g_hook_alloc(size); }
void* heap_hook_realloc(void* ptr, size_t size) { return g_hook_realloc(ptr, size); }
void heap_hook_free(void* ptr) {
  if (ptr != nullptr) g_hook_free(ptr);
}

void* heap_crt_alloc(size_t size, int zero) {
  // Bypasses the hooks, so the block has to go back through heap_crt_free and not heap_free, whose
  // hook may belong to another heap.
  void* p = std::malloc(size);
  if (p != nullptr && zero != 0) std::memset(p, 0, size);
  return p;
}
void* heap_crt_realloc(void* ptr, size_t size) { return std::realloc(ptr, size); }
void heap_crt_free(void* ptr) { std::free(ptr); }

uint32_t alloc_granularity() { return plat::plat_alloc_granularity(); }

size_t vm_align_granularity(size_t size) { return align_up(size, alloc_granularity()); }

void* guard_malloc(size_t n) {
  size_t wanted = n == 0 ? 1 : n;
  size_t g = alloc_granularity();
  size_t size = align_up(wanted, g);
  auto guard = static_cast<uint32_t>(align_up(4096, g));
  uint8_t* base = reserve_guarded(size, guard);
  if (base == nullptr) return nullptr;
  // The slack goes in front so that the block ends at the upper guard. With a granularity of 4096
  // and n = 100, the slack is 3996 and the user pointer is base + 8092, ending at base + 8192. The
  // address is therefore only as aligned as the length.
  return link_block(base, size, guard, wanted, 0, 0, size - wanted);
}

size_t guard_free(void* ptr) {
  if (ptr == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  // Lookup and release share one lock, so two threads freeing the same pointer cannot both find
  // the record.
  return release_locked(find_locked(ptr));
}

void guard_free_void(void* ptr) { guard_free(ptr); }

void* guard_realloc(void* ptr, size_t n) {
  // Allocated before the lock, which link_block needs, and before the old block is touched, so a
  // failure leaves the old block valid.
  void* fresh = guard_malloc(n);
  if (fresh == nullptr || ptr == nullptr) return fresh;
  size_t wanted = n == 0 ? 1 : n;
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (GuardBlock* old = find_locked(ptr)) {
    // Copies the smaller of both lengths: growing from 100 to 300 bytes copies 100, shrinking to
    // 40 copies 40.
    std::memcpy(fresh, ptr, wanted < old->requested_size ? wanted : old->requested_size);
    release_locked(old);
  }
  return fresh;
}

void* guard_alloc_tagged(size_t n, uint32_t guard, uint32_t lower_tag, uint32_t upper_tag, int end_aligned) {
  size_t size = align_up(n, alloc_granularity());
  if (size == 0) return nullptr;
  uint8_t* base = reserve_guarded(size, guard);
  if (base == nullptr) return nullptr;
  return link_block(base, size, guard, n, lower_tag, upper_tag, end_aligned != 0 ? size - n : 0);
}

GuardBlock* guard_find_block(const void* ptr) {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  // The lock ends on return, so the record stays valid only until some thread releases its block.
  return find_locked(ptr);
}

size_t guard_release_block(GuardBlock* block) {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  return release_locked(block);
}

int guard_in_lower(const void* addr, const GuardBlock* b) {
  auto* a = static_cast<const uint8_t*>(addr);
  return a >= b->base && a < b->base + b->guard_size ? 1 : 0;
}

int guard_in_upper(const void* addr, const GuardBlock* b) {
  auto* a = static_cast<const uint8_t*>(addr);
  const uint8_t* end = b->base + b->reserve_size;
  return a >= end - b->guard_size && a < end ? 1 : 0;
}

uint32_t guard_tag_at(const void* addr) {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  // Blocks from guard_malloc carry tags of 0, so a hit in their guards gives the same answer as no
  // hit.
  for (GuardBlock* b = g_oldest; b != nullptr; b = b->next) {
    if (guard_in_lower(addr, b)) return b->lower_tag;
    if (guard_in_upper(addr, b)) return b->upper_tag;
  }
  return 0;
}

void* guard_region_reserve(size_t total, uint32_t guard) {
  // Here total includes both guards, unlike the size given to guard_alloc_tagged, and at least one
  // byte must remain between them.
  if (total <= 2 * static_cast<size_t>(guard)) return nullptr;
  uint8_t* base = reserve_guarded(total - 2 * static_cast<size_t>(guard), guard);
  if (base == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  region_sizes()[base] = total;
  // This is the reservation's base, inside the lower guard; the first usable byte is at base +
  // guard. guard_region_release expects this same base.
  return base;
}

int guard_region_release(void* base) {
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    auto it = region_sizes().find(base);
    if (it == region_sizes().end()) return 0;
    size = it->second;
    // Erased before the release: once the range is free, another thread may reserve the same
    // address and record its own length under it.
    region_sizes().erase(it);
  }
  return plat::plat_vm_release(base, size) ? 1 : 0;
}

void* vm_commit(size_t size) {
  uint8_t* base = reserve_guarded(size, 0);
  if (base == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  region_sizes()[base] = size;
  return base;
}

void* vm_reserve_accounted(size_t size) {
  auto guard = static_cast<uint32_t>(align_up(65536, alloc_granularity()));
  void* p = guard_alloc_tagged(size, guard, 0x1003B26, 0x1003B27, 1);
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    // Counts the size asked for, not the rounded one. The record keeps the same figure as
    // requested_size, so freeing subtracts exactly what was added.
    g_reserved_total += static_cast<int32_t>(size);
  }
  return p;
}

size_t vm_free_accounted(void* ptr) {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  // Finds any guard block, so pass only pointers from vm_reserve_accounted; another block's size
  // was never added to the counter.
  size_t freed = release_locked(find_locked(ptr));
  g_reserved_total -= static_cast<int32_t>(freed);
  return freed;
}

int32_t vm_reserved_total() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  return g_reserved_total;
}

char* heap_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(heap_alloc2(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

char* xstrdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(xmalloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

}  // namespace vorn
