// The private heap over the C run time's allocator. A Windows private heap
// zero-fills and grows blocks knowing their sizes; the C run time does not
// tell a block's size, so each block carries it in a header of its own.

#include "tools/connhost/heap/svcheap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/base/heap_bind.h"
#include "runtime/crash/minidump.h"

namespace vorn {

struct SvcHeap {
  std::mutex lock;
  size_t blocks = 0;  // live blocks, for the minidump's notes and tests
};

namespace {

SvcHeapFatalFn g_fatal = nullptr;
uint32_t g_fatal_argument = 0;

uint8_t* header_of(void* block) { return static_cast<uint8_t*>(block) - kSvcHeapHeader; }
size_t size_of(const uint8_t* header) {
  size_t size;
  std::memcpy(&size, header, sizeof size);
  return size;
}
void set_size(uint8_t* header, size_t size) { std::memcpy(header, &size, sizeof size); }

// The heap's work, under its lock; null when the memory cannot be had.
void* locked_alloc(SvcHeap* heap, size_t size) {
  if (size > kSvcHeapMaxBlock) return nullptr;
  auto* header = static_cast<uint8_t*>(std::calloc(1, kSvcHeapHeader + size));
  if (header == nullptr) return nullptr;
  set_size(header, size);
  ++heap->blocks;
  return header + kSvcHeapHeader;
}

void* locked_realloc(void* block, size_t size) {
  if (size > kSvcHeapMaxBlock) return nullptr;
  uint8_t* header = header_of(block);
  const size_t old = size_of(header);
  auto* grown = static_cast<uint8_t*>(std::realloc(header, kSvcHeapHeader + size));
  if (grown == nullptr) return nullptr;
  if (size > old) std::memset(grown + kSvcHeapHeader + old, 0, size - old);
  set_size(grown, size);
  return grown + kSvcHeapHeader;
}

}  // namespace

SvcHeap* svc_heap() {
  // Made on first use (on the main thread, before any other thread) and
  // never destroyed: blocks are freed by static destructors after main.
  static SvcHeap* heap = [] {
    auto* h = new SvcHeap;
    minidump_add_heap(h);
    return h;
  }();
  return heap;
}

void* svc_heap_alloc(size_t size) {
  SvcHeap* heap = svc_heap();
  std::lock_guard<std::mutex> g(heap->lock);
  void* block = locked_alloc(heap, size);
  if (block == nullptr) svc_heap_fatal();
  return block;
}

void* svc_heap_realloc(void* block, size_t size) {
  if (block == nullptr) return svc_heap_alloc(size);
  SvcHeap* heap = svc_heap();
  std::lock_guard<std::mutex> g(heap->lock);
  void* grown = locked_realloc(block, size);
  if (grown == nullptr) svc_heap_fatal();
  return grown;
}

void svc_heap_free(void* block) {
  if (block == nullptr) return;
  SvcHeap* heap = svc_heap();
  std::lock_guard<std::mutex> g(heap->lock);
  std::free(header_of(block));
  --heap->blocks;
}

void* svc_alloc(size_t size) { return svc_heap_alloc(size); }
void svc_free(void* block) { svc_heap_free(block); }
void* svc_realloc(void* block, size_t size) { return svc_heap_realloc(block, size); }

char* svc_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(svc_alloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

void svc_heap_set_fatal_callback(SvcHeapFatalFn callback, uint32_t argument) {
  g_fatal = callback;
  g_fatal_argument = argument;
}

void svc_heap_fatal() {
  if (g_fatal != nullptr) g_fatal(g_fatal_argument);
  // The process ends here, inside the heap's lock: nothing runs after it
  // (no exit handlers, no static destructors) that could wait for the lock.
  std::_Exit(kSvcHeapExitCode);
}

bool svc_heap_bind() { return heap_bind_private(svc_alloc, svc_realloc, svc_free); }

}  // namespace vorn
