// Bounded copies of texts and bytes into fixed buffers.
#pragma once

#include <cstddef>

namespace vorn {

// Copies at most size - 1 characters of text; the rest of the buffer is
// NUL-filled (the last byte always). Returns buffer.
char* text_copy_bounded(char* buffer, size_t size, const char* text);
// Copies the smaller of count and dest_size bytes; returns the count copied.
size_t mem_copy_bounded(void* dest, size_t dest_size, const void* src, size_t count);

}  // namespace vorn
