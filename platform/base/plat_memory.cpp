/*
 * Maps private anonymous memory in two ways. Reservations start with no access, are opened range
 * by range through mprotect and end in one munmap. Work areas are writable from the start, aligned
 * to kPlatWorkUnit and prefaulted; the length reported through *mapped must come back at the free,
 * because munmap needs it.
 */
#include "platform/base/plat_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {

uint32_t plat_alloc_granularity() { return 65536; }

uint32_t plat_page_size() {
  static const uint32_t size = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* plat_vm_reserve(size_t size) {
  if (size == 0) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = plat_calls().mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    plat_set_last_error_from_errno();
    return nullptr;
  }
  return p;
}

bool plat_vm_commit(void* addr, size_t size) {
  if (size == 0) return plat_fail(ERROR_INVALID_PARAMETER);
  if (plat_calls().mprotect(addr, size, PROT_READ | PROT_WRITE) != 0) return plat_fail_errno();
  return true;
}

bool plat_vm_release(void* base, size_t size) {
  if (base == nullptr || plat_calls().munmap(base, size) != 0)
    return plat_fail(base == nullptr ? ERROR_INVALID_PARAMETER : plat_error_from_errno(errno));
  return true;
}

void plat_vm_prefault(void* addr, size_t size) {
  const uintptr_t page = plat_page_size();
  // The start rounds up and the end down, so pages only partly covered are left out: with
  // 4096-byte pages, addr 5000 and size 10000 give 8192 to 12288, one page.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + size) & ~(page - 1);
  if (addr == nullptr || end <= begin) return;
  // The advice is optional: its result is dropped and errno put back, so a kernel that refuses it
  // leaves no trace for the caller.
  const int saved = errno;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  errno = saved;
}

void plat_heap_keep_freed() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void* plat_vm_work_alloc(size_t size, size_t* mapped) {
  *mapped = 0;
  // The bound leaves room for rounding up and for the extra unit mapped below, so neither sum can
  // wrap.
  if (size == 0 || size > SIZE_MAX - 2 * kPlatWorkUnit) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = (size + kPlatWorkUnit - 1) & ~(kPlatWorkUnit - 1);
  // Mapped a unit longer, then cut to the aligned part.
  void* raw = plat_calls().mmap(nullptr, length + kPlatWorkUnit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0);
  if (raw == MAP_FAILED) {
    plat_set_last_error_from_errno();
    return nullptr;
  }
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // The extra unit guarantees an aligned start within the mapping. If raw lies at 3 MiB, aligned
  // is 4 MiB: 1 MiB is unmapped in front and the remaining 1 MiB behind.
  const uintptr_t aligned = (start + kPlatWorkUnit - 1) & ~(uintptr_t{kPlatWorkUnit} - 1);
  if (aligned > start) plat_calls().munmap(raw, aligned - start);
  const uintptr_t tail = start + length + kPlatWorkUnit - (aligned + length);
  if (tail > 0) plat_calls().munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* p = reinterpret_cast<void*>(aligned);
  const int saved = errno;
  ::madvise(p, length, MADV_HUGEPAGE);
  errno = saved;
  plat_vm_prefault(p, length);
  *mapped = length;
  return p;
}

void plat_vm_work_free(void* addr, size_t mapped) {
  if (addr != nullptr && mapped != 0) plat_calls().munmap(addr, mapped);
}

}  // namespace vorn::plat
