// Address-space reservations with no-access guard regions (the VirtualAlloc
// reserve/commit/release model) over mmap and mprotect.
//
// Windows reserves address space in units of the allocation granularity and
// releases a whole reservation from its base address alone; Linux maps pages
// and unmaps by address and length. We report a granularity of 64 KiB (the
// Windows value, a multiple of every Linux page size in use) and the caller
// hands the reservation size back when it releases.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// The allocation granularity: the unit in which reservations are made (65536).
uint32_t plat_alloc_granularity();

// The size of a memory page.
uint32_t plat_page_size();

// Reserves size bytes of address space with no access. Null on failure (last
// error set).
void* plat_vm_reserve(size_t size);

// Makes [addr, addr + size) readable and writable (inside a reservation).
// Returns false on failure (last error set).
bool plat_vm_commit(void* addr, size_t size);

// Releases a whole reservation of size bytes at base. Returns false on failure.
bool plat_vm_release(void* base, size_t size);

// Gives the whole pages inside [addr, addr + size) of writable memory their
// frames now, in one call, instead of one page fault at each first touch (a
// fault costs far more than the frame). Nothing happens where the kernel
// cannot; the memory reads as before either way.
void plat_vm_prefault(void* addr, size_t size);

}  // namespace vorn::plat
