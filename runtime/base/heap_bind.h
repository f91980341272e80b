// Binding the library's allocation entry points to a program's own heap: the
// program's three functions become the run-time table's hooks and that table
// becomes current, whatever VORN_HEAP_PAGECHECK says (see heap.h).
#pragma once

#include "runtime/base/heap.h"

namespace vorn {

// True when bound; false (nothing changed) when a table was chosen already (a
// block was taken before, and it must not reach the program's free). Call it
// first thing at start-up, before other threads.
bool heap_bind_private(HeapAllocFn alloc, HeapReallocFn realloc, HeapFreeFn free);

}  // namespace vorn
