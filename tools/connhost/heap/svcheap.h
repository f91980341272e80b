// The connection service's private heap: every allocation of the program and
// of the library code it links (through the library's entry points, bound
// here) comes from it.
//
// What stays true:
// - Every block and every grown part of a block is zero-filled.
// - No allocation returns null: running out of memory (or a request larger
//   than kSvcHeapMaxBlock) calls the registered out-of-memory callback, if
//   any, and ends the process at once with kSvcHeapExitCode, so the service
//   manager sees the service end with an error rather than a success.
// - Every call is serialised by the heap's one lock; the heap is made at its
//   first use, which happens on the main thread before any other thread.
//
// Block layout: a kSvcHeapHeader-byte header holding the block's size (for
// zero-filling what a reallocation adds), then the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// The exit code of a process whose heap ran out of memory
// (ERROR_NOT_ENOUGH_MEMORY).
inline constexpr int kSvcHeapExitCode = 8;
// The largest block the heap gives (1 TiB): a larger request fails as an
// exhausted heap does.
inline constexpr size_t kSvcHeapMaxBlock = size_t{1} << 40;
inline constexpr size_t kSvcHeapHeader = 16;

// The heap record (opaque); svc_heap makes it on first use and never fails.
struct SvcHeap;
SvcHeap* svc_heap();

// A zero-filled block of size bytes (a block for size 0 too); never null.
void* svc_alloc(size_t size);
// Frees a block of this heap; null is ignored.
void svc_free(void* block);
// Resizes a block, keeping its bytes and zero-filling what is added; a null
// block allocates. Never null.
void* svc_realloc(void* block, size_t size);
// The same three under the heap's own names.
void* svc_heap_alloc(size_t size);
void* svc_heap_realloc(void* block, size_t size);
void svc_heap_free(void* block);
// A heap copy of text with its terminator; null stays null.
char* svc_strdup(const char* text);

// The out-of-memory callback and its argument (null: none).
using SvcHeapFatalFn = void (*)(uint32_t argument);
void svc_heap_set_fatal_callback(SvcHeapFatalFn callback, uint32_t argument);
// Runs the callback and ends the process (the heap goes with it) with
// kSvcHeapExitCode.
[[noreturn]] void svc_heap_fatal();

// Binds the library's allocation entry points (heap_alloc2 and the others)
// to this heap. True when bound; false when the library had chosen its
// allocator already (it must be called before the first library allocation).
bool svc_heap_bind();

}  // namespace vorn
