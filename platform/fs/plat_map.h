// File mappings (CreateFileMapping, MapViewOfFile, UnmapViewOfFile) over mmap.
//
// What holds:
// - A mapping object keeps its own handle of the file, so a view stays valid
//   after the file's handle and the mapping object are closed. A
//   delete-on-close file is removed when the last of its handles and mapping
//   objects is closed.
// - A writable mapping object larger than the file grows the file to its size
//   (as CreateFileMapping does); a read-only one larger than the file is
//   refused. Size 0 means the file's size; an empty file cannot be mapped
//   (ERROR_FILE_INVALID, 1006).
// - A view may start at any offset: the page-aligned mapping below it is
//   hidden and undone by plat_map_unmap.
// - Linux raises SIGBUS when a view is read past the end of a file that
//   another process shortened. Views are registered in a table that a SIGBUS
//   handler consults: such a page is replaced by zeros, the view is marked
//   damaged, and the program goes on. Callers check plat_map_damaged after
//   reading a view and report a read error. A fault outside every view goes to
//   the handler installed before ours (or kills as usual).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs/plat_file.h"

namespace vorn::plat {

struct PlatMapObject;

// CreateFileMapping over h's file with the given maximum size (0: the file's
// size). Null on failure, last error set.
PlatMapObject* plat_map_create(const PlatHandle& h, uint64_t max_size, bool writable);

// CloseHandle of a mapping object (null is ignored). Views stay valid.
void plat_map_close(PlatMapObject* m);

// The object's maximum size.
uint64_t plat_map_size(const PlatMapObject* m);

// MapViewOfFile: length bytes from offset (length 0: to the object's end).
// The view must lie inside the object (ERROR_INVALID_PARAMETER otherwise).
// Writable views write through to the file. Null on failure.
void* plat_map_view(PlatMapObject* m, uint64_t offset, size_t length, bool writable);

// UnmapViewOfFile of a view of length bytes made by plat_map_view.
bool plat_map_unmap(void* view, size_t length);

// Tells the kernel that the view of length bytes is read at random places
// (madvise(2) MADV_RANDOM): a read of a page the cache does not hold brings
// in that page alone, in a unit of its own, and none around it. Reads
// through the file's handle keep their read-ahead. Only advice: false when
// the kernel does not take it, with nothing changed.
bool plat_map_random(void* view, size_t length);

// True when a read or write through the view hit a page past the end of its
// file (the page reads as zeros; a write to it is lost).
bool plat_map_damaged(const void* view);

// True when the view is in the table the fault handler consults. A view
// made while the table was full is not: reading it after its file was
// shortened ends the process, so a caller that must survive that does not
// read such a view.
bool plat_map_guarded(const void* view);

// How many faults inside registered views this process has repaired so far
// (it only grows). A reader that sees the same count before and after reading
// a view met no such fault in between, and need not ask plat_map_damaged,
// which searches the view table.
uint64_t plat_map_repairs();

// For a crash handler installed after ours: true when addr lies in a
// registered view and the fault was repaired as above (the handler then
// returns and the access is retried).
bool plat_map_repair_fault(void* addr);

}  // namespace vorn::plat
