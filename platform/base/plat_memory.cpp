#include "platform/base/plat_memory.h"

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
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + size) & ~(page - 1);
  if (addr == nullptr || end <= begin) return;
  const int saved = errno;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  errno = saved;
}

}  // namespace vorn::plat
