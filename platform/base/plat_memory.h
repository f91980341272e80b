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

// Makes the C library's heap keep what it frees (up to 64 MiB at its top)
// and serve blocks up to 32 MiB itself, rather than give them back to the
// system and take them again: memory taken again comes back without its
// frames, and each first touch of a page costs a fault (several
// microseconds on some machines). Called once when the heap's table is
// chosen; a library heap that has no such settings ignores them.
void plat_heap_keep_freed();

// The unit a work area is aligned to and sized in: the processor's large
// page (2 MiB).
inline constexpr size_t kPlatWorkUnit = size_t{2} << 20;

// Writable zeroed memory of at least size bytes for a large work area (held
// pages, sort records, write buffers), in a mapping of its own aligned to
// kPlatWorkUnit, given large pages where the system lends them and its frames
// at once (plat_vm_prefault). A first touch of each small page costs several
// microseconds on some machines, of a large page one such cost for 512 of
// them. *mapped is the size to hand back to plat_vm_work_free (size rounded
// up to the unit). Null on failure (last error set).
void* plat_vm_work_alloc(size_t size, size_t* mapped);

// Releases a work area of plat_vm_work_alloc.
void plat_vm_work_free(void* addr, size_t mapped);

}  // namespace vorn::plat
