// Memory given its pages ahead of use: the whole pages inside the range are
// had at once (resident before their first touch), the pages the range only
// cuts into are left alone, and no byte changes. Work areas: aligned to the
// large page, sized in large pages, zeroed, resident, writable, and released
// whole.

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

TEST(VmWorkArea, IsAlignedSizedInLargePagesZeroedResidentAndReleasedWhole) {
  const size_t page = plat_page_size();
  struct Case {
    size_t size, mapped;
  };
  for (const Case c : {Case{1, kPlatWorkUnit}, Case{kPlatWorkUnit, kPlatWorkUnit},
                       Case{kPlatWorkUnit + 1, 2 * kPlatWorkUnit}, Case{5 * kPlatWorkUnit - page, 5 * kPlatWorkUnit}}) {
    size_t mapped = 1;
    auto* area = static_cast<uint8_t*>(plat_vm_work_alloc(c.size, &mapped));
    ASSERT_NE(area, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % kPlatWorkUnit, 0u) << c.size;
    EXPECT_EQ(mapped, c.mapped) << c.size;
    const size_t pages = mapped / page;
    EXPECT_EQ(resident(area, pages), std::string(pages, 'x')) << c.size;
    for (size_t i = 0; i < mapped; i += 997) ASSERT_EQ(area[i], 0) << c.size << ' ' << i;
    std::memset(area, 0xA5, mapped);
    EXPECT_EQ(area[mapped - 1], 0xA5);
    plat_vm_work_free(area, mapped);
    // Nothing of it is mapped any more.
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(area, mapped, in.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
  size_t mapped = 1;
  EXPECT_EQ(plat_vm_work_alloc(0, &mapped), nullptr);
  EXPECT_EQ(mapped, 0u);
  EXPECT_EQ(plat_vm_work_alloc(SIZE_MAX, &mapped), nullptr);
  plat_vm_work_free(nullptr, 0);
}

}  // namespace
}  // namespace vorn::plat
