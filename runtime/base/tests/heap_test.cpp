/*
 * Checks the heap entry points and the two tables of operations behind them: the runtime table,
 * which calls replaceable hooks, and the guard table, which places each block against a no-access
 * region. The environment decides which table is used, and that choice is tested in a child
 * process. The remaining tests call the guard, accounting and region functions directly and use
 * guard_find_block to look up the record of a block.
 */
#include "runtime/base/heap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include "runtime/base/sqlsvc.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// The hooks are plain function pointers without a context argument, so the counts are globals; the
// test resets them once the hooks are installed.
int g_allocs = 0;
int g_frees = 0;
void* counting_malloc(size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
void* counting_realloc(void* p, size_t n) { return std::realloc(p, n); }
void counting_free(void* p) {
  ++g_frees;
  std::free(p);
}

TEST(HeapRuntimeTable, HooksReceiveEveryCallAndFreeOfNullStopsShort) {
  heap_select_ops();
  // The guard table would not go through the hooks, and the counts below would mean nothing.
  ASSERT_EQ(heap_current_ops(), &kHeapRuntimeOps) << "VORN_HEAP_PAGECHECK must be unset for this test";
  heap_set_hooks(counting_malloc, counting_realloc, counting_free);
  g_allocs = g_frees = 0;
  void* p = heap_alloc(100);
  void* q = heap_alloc2(10);
  heap_free(nullptr);
  heap_free2(p);
  heap_free(q);
  // The counting hooks are taken out before the checks. Three frees were called but two are
  // counted, since the null one never reaches the hook.
  heap_set_hooks(std::malloc, std::realloc, std::free);
  EXPECT_EQ(g_allocs, 2);
  EXPECT_EQ(g_frees, 2);
}

TEST(HeapRuntimeTable, StrdupCopiesAndKeepsNull) {
  EXPECT_EQ(heap_strdup(nullptr), nullptr);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  for (const char* text : {"", "abc"}) {
    char* a = heap_strdup(text);
    char* b = xstrdup(text);
    EXPECT_STREQ(a, text);
    EXPECT_STREQ(b, text);
    // Both copies go back through heap_free, so xstrdup has to allocate from the same heap as
    // heap_strdup.
    heap_free(a);
    heap_free(b);
  }
}

// In a process started with VORN_HEAP_PAGECHECK=1x the entry points take the
// guard-page table; a block of 100 ends against the no-access region.
VORN_TEST_CHILD(pagecheck_selected) {
  // No table is chosen before the first allocation. Every failing check has its own exit code,
  // from 10 to 16, which tells the parent what went wrong.
  if (heap_current_ops() != nullptr) return 10;
  auto* p = static_cast<uint8_t*>(heap_alloc(100));
  if (heap_current_ops() != &kHeapGuardOps) return 11;
  GuardBlock* b = guard_find_block(p);
  if (b == nullptr) return 12;
  // The byte after the block already lies in the upper region, while the last byte of the block
  // does not.
  if (!guard_in_upper(p + 100, b) || guard_in_upper(p + 99, b)) return 13;
  // The block ends at a granularity boundary, so the usable part begins granularity - 100 bytes
  // before p. With a granularity of 65536 that is 65436 bytes, and the byte before it belongs to
  // the lower region.
  if (!guard_in_lower(p - (alloc_granularity() - 100) - 1, b)) return 14;
  if (guard_in_lower(p - (alloc_granularity() - 100), b)) return 15;
  heap_free(p);
  return guard_find_block(p) == nullptr ? 0 : 16;
}

TEST(HeapGuardTable, EnvironmentBeginningWithOneSelectsIt) {
  // Set before the spawn so that the child inherits it, and removed right after so that this
  // process is not affected.
  ASSERT_EQ(setenv("VORN_HEAP_PAGECHECK", "10", 1), 0);
  auto child = test::spawn_child("pagecheck_selected");
  unsetenv("VORN_HEAP_PAGECHECK");
  EXPECT_EQ(child.wait(), 0);
}

// The write must kill the process, hence a death test; volatile keeps the compiler from dropping
// the stores. The empty pattern accepts any output.
TEST(HeapGuardTableDeathTest, WriteOnePastTheEndFaults) {
  EXPECT_DEATH(
      {
        volatile char* p = static_cast<char*>(guard_malloc(100));
        p[99] = 1;  // the last byte is fine
        p[100] = 1;
      },
      "");
}

TEST(HeapGuardTable, ZeroByteRequestGivesOneByteAgainstTheUpperRegion) {
  auto* p = static_cast<uint8_t*>(guard_malloc(0));
  ASSERT_NE(p, nullptr);
  GuardBlock* b = guard_find_block(p);
  ASSERT_NE(b, nullptr);
  // The request is raised from 0 to 1 byte, and that size is also what the free reports.
  EXPECT_EQ(b->requested_size, 1u);
  EXPECT_TRUE(guard_in_upper(p + 1, b));
  EXPECT_EQ(guard_free(p), 1u);
}

TEST(HeapGuardTable, ReallocCopiesTheSmallerSizeAndFreesTheOldBlock) {
  struct Case {
    size_t to;
    size_t copied;
  };
  for (Case c : {Case{50, 50}, Case{200, 100}}) {
    auto* p = static_cast<uint8_t*>(guard_malloc(100));
    // The bytes run from 1 to 100, so none is zero and fresh zeroed memory cannot pass for copied
    // data.
    for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i + 1);
    auto* q = static_cast<uint8_t*>(guard_realloc(p, c.to));
    ASSERT_NE(q, nullptr);
    // The old address serves only as a lookup key here; its memory must not be touched any more.
    EXPECT_EQ(guard_find_block(p), nullptr);
    for (size_t i = 0; i < c.copied; ++i) ASSERT_EQ(q[i], i + 1) << "byte " << i;
    EXPECT_EQ(guard_free(q), c.to);
  }
  // A pointer no block holds: a fresh block, nothing copied.
  int outside = 0;
  void* fresh = guard_realloc(&outside, 8);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(guard_free(fresh), 8u);
}

TEST(HeapGuardTable, FreeReturnsRequestedSizeOnce) {
  void* p = guard_malloc(100);
  EXPECT_EQ(guard_free(p), 100u);
  // A second free finds no block and returns 0 instead of failing.
  EXPECT_EQ(guard_free(p), 0u);
  EXPECT_EQ(guard_free(nullptr), 0u);
}

TEST(HeapAccounted, CounterAndTagsFollowTheBlock) {
  // Other blocks may already be counted, so the total is compared with its earlier value. It grows
  // by the 1000 bytes asked for, without the guard regions.
  int32_t before = vm_reserved_total();
  auto* p = static_cast<uint8_t*>(vm_reserve_accounted(1000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vm_reserved_total(), before + 1000);
  GuardBlock* b = guard_find_block(p);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(guard_tag_at(p + 1000), 0x1003B27u);                    // first byte of the upper region
  EXPECT_EQ(guard_tag_at(b->base + b->reserve_size - 1), 0x1003B27u);  // its last byte
  EXPECT_EQ(guard_tag_at(b->base), 0x1003B26u);
  EXPECT_EQ(guard_tag_at(b->base + b->guard_size - 1), 0x1003B26u);
  EXPECT_EQ(guard_tag_at(p + 999), 0u);
  EXPECT_EQ(vm_free_accounted(p), 1000u);
  EXPECT_EQ(vm_reserved_total(), before);
  // Freeing again must not lower the total a second time.
  EXPECT_EQ(vm_free_accounted(p), 0u);
  EXPECT_EQ(vm_reserved_total(), before);
  // Zero bytes give null here, whereas guard_malloc turns them into one byte.
  EXPECT_EQ(vm_reserve_accounted(0), nullptr);
}

TEST(HeapRegions, ReserveCommitsTheMiddleAndReleases) {
  uint32_t g = alloc_granularity();
  // Of four granules the first and last are guards. Only the two between them are committed, and
  // the memset fills exactly those.
  auto* base = static_cast<uint8_t*>(guard_region_reserve(4 * static_cast<size_t>(g), g));
  ASSERT_NE(base, nullptr);
  std::memset(base + g, 0xAB, 2 * static_cast<size_t>(g));
  EXPECT_EQ(guard_region_release(base), 1);
  EXPECT_EQ(guard_region_release(base), 0);
  auto* any = static_cast<uint8_t*>(vm_commit(1000));
  ASSERT_NE(any, nullptr);
  any[999] = 1;
  EXPECT_EQ(guard_region_release(any), 1);
  EXPECT_EQ(vm_align_granularity(1), g);
  // One byte past a granule rounds up to two.
  EXPECT_EQ(vm_align_granularity(g + 1), 2u * g);
}

}  // namespace
}  // namespace vorn
