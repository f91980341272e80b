// The private heap: zero-filled blocks, growth, and the end of a process
// whose heap is exhausted, also through the library's entry points.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/heap.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/heap/svcheap.h"

namespace vorn {
namespace {

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST(SvcHeap, BlocksAndGrownPartsAreZeroFilled) {
  auto* fresh = static_cast<uint8_t*>(svc_realloc(nullptr, 16));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(all_zero(fresh, 16)) << "a null block allocates";
  std::memset(fresh, 0xA5, 16);
  auto* grown = static_cast<uint8_t*>(svc_realloc(fresh, 4096));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(grown[i], 0xA5) << "kept byte " << i;
  EXPECT_TRUE(all_zero(grown + 16, 4096 - 16)) << "the added part";
  // Shrinking and growing again zero-fills what comes back.
  grown = static_cast<uint8_t*>(svc_realloc(grown, 8));
  grown = static_cast<uint8_t*>(svc_realloc(grown, 64));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grown[i], 0xA5);
  EXPECT_TRUE(all_zero(grown + 8, 56));
  svc_free(grown);
  svc_free(nullptr);
  void* empty = svc_alloc(0);
  EXPECT_NE(empty, nullptr) << "a block for size 0 too";
  svc_free(empty);

  char* copy = svc_strdup("connhost");
  EXPECT_STREQ(copy, "connhost");
  svc_free(copy);
  EXPECT_EQ(svc_strdup(nullptr), nullptr);
}

// A process whose heap cannot give a block ends with the heap's exit code
// after its callback ran; through the heap itself, and through the library's
// entry points once bound (args: "direct" or "library", a report file).
VORN_TEST_CHILD(heap_exhausted) {
  static std::string report;
  report = args.at(1);
  svc_heap_set_fatal_callback([](uint32_t argument) { test::write_file(report, std::to_string(argument)); }, 77);
  if (args.at(0) == "library") {
    // The library's allocator is chosen by this first call, whatever
    // VORN_HEAP_PAGECHECK asks for.
    if (!svc_heap_bind()) return 20;
    if (heap_current_ops() != &kHeapRuntimeOps) return 21;
    auto* block = static_cast<uint8_t*>(heap_alloc2(32));
    if (block == nullptr || !all_zero(block, 32)) return 22;
    block = static_cast<uint8_t*>(heap_realloc2(block, 64));
    if (!all_zero(block, 64)) return 23;
    heap_free2(block);
    (void)heap_alloc2(kSvcHeapMaxBlock + 1);
  } else {
    (void)svc_alloc(kSvcHeapMaxBlock + 1);
  }
  return 0;  // not reached
}

TEST(SvcHeap, ExhaustionEndsTheProcessWithAnErrorCode) {
  test::TempDir dir;
  test::EnvVar pagecheck("VORN_HEAP_PAGECHECK", "1");
  for (const char* road : {"direct", "library"}) {
    SCOPED_TRACE(road);
    const std::string report = dir.file(std::string(road) + ".callback");
    EXPECT_EQ(test::spawn_child("heap_exhausted", {road, report}).wait(), kSvcHeapExitCode);
    EXPECT_NE(kSvcHeapExitCode, 0);
    EXPECT_EQ(test::read_file(report), "77") << "the out-of-memory callback ran with its argument";
  }
}

// Binding fails, changing nothing, once the library has chosen its allocator.
VORN_TEST_CHILD(heap_bind_late) {
  void* early = heap_alloc(8);
  const bool bound = svc_heap_bind();
  heap_free(early);
  return bound ? 1 : 0;
}

TEST(SvcHeap, BindingAfterTheFirstLibraryAllocationIsRefused) {
  EXPECT_EQ(test::spawn_child("heap_bind_late").wait(), 0);
}

}  // namespace
}  // namespace vorn
