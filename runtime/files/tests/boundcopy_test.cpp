/*
 * Pins the two bounded copies at their edges: the text copy keeps the last byte for a terminator
 * and NUL-fills what is left, the byte copy moves only what fits and returns that count.
 */
#include "runtime/files/boundcopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace {

TEST(BoundedCopy, TextIsCutAndTheRestNulFilledBytesStopAtTheDestination) {
  char filled[6];
  std::memset(filled, '#', sizeof filled);
  text_copy_bounded(filled, sizeof filled, "abcdefgh");
  EXPECT_EQ(std::string(filled, 6), std::string("abcde\0", 6));
  text_copy_bounded(filled, sizeof filled, "ab");
  EXPECT_EQ(std::string(filled, 6), std::string("ab\0\0\0\0", 6));
  char dst[3];
  EXPECT_EQ(mem_copy_bounded(dst, sizeof dst, "xyz123", 6), 3u);
}

}  // namespace
}  // namespace vorn
