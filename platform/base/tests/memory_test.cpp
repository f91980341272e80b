// Memory given its pages ahead of use: the whole pages inside the range are
// had at once (resident before their first touch), the pages the range only
// cuts into are left alone, and no byte changes.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_memory.h"

namespace vorn::plat {
namespace {

// Which of n pages from base the process has now.
std::string resident(uint8_t* base, size_t n) {
  std::vector<unsigned char> in(n);
  if (mincore(base, n * plat_page_size(), in.data()) != 0) return "mincore failed";
  std::string out;
  for (unsigned char c : in) out += (c & 1) != 0 ? 'x' : '.';
  return out;
}

TEST(VmPrefault, TheWholePagesOfTheRangeAreHadAtOnceAndNoByteChanges) {
  const size_t page = plat_page_size();
  constexpr size_t kPages = 8;
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool can = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
  munmap(probe, page);
  if (!can) GTEST_SKIP() << "this kernel cannot populate ahead";
  auto* base =
      static_cast<uint8_t*>(mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // Page 0 holds bytes already; the range starts inside it and ends inside
  // page 5, so pages 1 to 4 are its whole pages.
  std::memset(base, 0x5A, page);
  errno = 1234;
  plat_vm_prefault(base + 100, 5 * page + 7);
  EXPECT_EQ(errno, 1234);
  for (size_t i = 0; i < page; ++i) ASSERT_EQ(base[i], 0x5A) << i;

  EXPECT_EQ(resident(base, kPages), "xxxxx...");
  for (size_t p = 1; p <= 4; ++p)
    for (size_t i = 0; i < page; ++i) ASSERT_EQ(base[p * page + i], 0) << p << ' ' << i;

  // Nothing to do: no pointer, no length, a range inside one page.
  plat_vm_prefault(nullptr, page);
  plat_vm_prefault(base + 6 * page, 0);
  plat_vm_prefault(base + 6 * page + 1, page - 2);
  EXPECT_EQ(resident(base, kPages), "xxxxx...");
  munmap(base, kPages * page);
}

}  // namespace
}  // namespace vorn::plat
