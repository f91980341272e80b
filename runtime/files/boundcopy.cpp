// Bounded copies (see boundcopy.h).

#include "runtime/files/boundcopy.h"

#include <cstring>

namespace vorn {

// Both copies clamp the count to the destination, and the text copy also clears the tail, so size
// 4 with "abcdef" gives "abc" and one NUL.
char* text_copy_bounded(char* buffer, size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return buffer;
  size_t n = 0;
  if (text != nullptr)
    while (n + 1 < size && text[n] != '\0') ++n;
  if (n > 0) std::memcpy(buffer, text, n);
  std::memset(buffer + n, 0, size - n);
  return buffer;
}

size_t mem_copy_bounded(void* dest, size_t dest_size, const void* src, size_t count) {
  if (dest == nullptr || src == nullptr) return 0;
  size_t n = count < dest_size ? count : dest_size;
  // memmove lets the two ranges overlap.
  std::memmove(dest, src, n);
  return n;
}

}  // namespace vorn
