// The external sort against std::sort of the same records, its limits and its
// failing writes.
#include "storage/core/vdb_fsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// A temporary work file in a private root, and the sort's hand-backs, all
// released at the end as a caller would.
class SortFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_temp_dir("/");
    work_ = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT, 0666, nullptr);
    ASSERT_NE(work_, nullptr);
    reserved_before_ = vm_reserved_total();
  }
  void TearDown() override {
    release();
    // Everything reserved was handed back and so could be released.
    EXPECT_EQ(vm_reserved_total(), reserved_before_);
    chan_close(work_);
    set_temp_dir(nullptr);
  }

  void write_file(const std::string& bytes) {
    ASSERT_EQ(chan_pwrite(work_, 0, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  }
  std::string read_file() {
    int64_t size = chan_seek(work_, 0, 0, 2);
    std::string bytes(static_cast<size_t>(size), '\0');
    EXPECT_EQ(chan_pread(work_, 0, bytes.data(), bytes.size()), static_cast<long>(size));
    return bytes;
  }
  // Releases what the last sort handed back, then sorts.
  StatusCode sort(int32_t length, int32_t count, int32_t budget) {
    release();
    return fsort_records(length, count, work_, &merge_, &memory_, budget);
  }
  void release() {
    chan_close(merge_);
    vm_free_accounted(memory_);
    merge_ = nullptr;
    memory_ = nullptr;
  }

  test::TempDir root_{true};
  Channel* work_ = nullptr;
  Channel* merge_ = nullptr;
  void* memory_ = nullptr;
  int32_t reserved_before_ = 0;
};

// count records of length bytes; alphabet bounds the byte values so that a
// small one gives many equal records.
std::vector<std::string> make_records(int count, int length, int alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) {
    std::string r(static_cast<size_t>(length), '\0');
    for (char& ch : r) ch = static_cast<char>(static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet) * 7));
    records.push_back(r);
  }
  return records;
}

std::string joined(const std::vector<std::string>& records) {
  std::string all;
  for (const auto& r : records) all += r;
  return all;
}

// std::string compares its chars as unsigned bytes, as the sort must.
std::string sorted_joined(std::vector<std::string> records) {
  std::sort(records.begin(), records.end());
  return joined(records);
}

struct SizeCase {
  const char* name;
  int length;
  int count;
  int32_t budget;
  int alphabet;
  bool merges;
};

const SizeCase kSizes[] = {
    {"one record", 6, 1, 1024, 256, false},
    {"exactly one run", 4, 16, 64, 256, false},
    {"one record past the budget", 4, 17, 64, 256, true},
    {"many runs, one-record merge buffers", 4, 200, 64, 256, true},
    {"odd length, many runs", 7, 1000, 7 * 60, 256, true},
    {"duplicate keys", 5, 600, 5 * 40, 3, true},
    {"all records equal", 3, 300, 3 * 30, 1, true},
};

TEST_F(SortFixture, OutputEqualsStdSortForEachSize) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chan_truncate(work_, 0), 1);
    auto records = make_records(c.count, c.length, c.alphabet, static_cast<unsigned>(c.count));
    write_file(joined(records));
    ASSERT_EQ(sort(c.length, 0, c.budget), kStatusOk);
    EXPECT_EQ(read_file(), sorted_joined(records));
    EXPECT_EQ(merge_ != nullptr, c.merges);
  }
}

TEST_F(SortFixture, EmptyFileSucceedsWithoutWork) {
  EXPECT_EQ(sort(4, 0, 8), kStatusOk);
  EXPECT_EQ(read_file(), "");
  EXPECT_EQ(merge_, nullptr);
  EXPECT_EQ(memory_, nullptr);
}

TEST_F(SortFixture, PresortedAndReversedInputComeOutAscending) {
  auto records = make_records(300, 4, 256, 11);
  std::sort(records.begin(), records.end());
  std::string expect = joined(records);
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "presorted");
    auto input = records;
    if (reversed) std::reverse(input.begin(), input.end());
    write_file(joined(input));
    ASSERT_EQ(sort(4, 300, 4 * 25), kStatusOk);
    EXPECT_EQ(read_file(), expect);
  }
}

TEST_F(SortFixture, BytesCompareUnsignedToTheLastByte) {
  write_file(std::string("AB\x80" "AB\x7F" "AB\x00" "AB\xFF", 12));
  ASSERT_EQ(sort(3, 0, 1024), kStatusOk);
  EXPECT_EQ(read_file(), std::string("AB\x00" "AB\x7F" "AB\x80" "AB\xFF", 12));
}

TEST_F(SortFixture, CountSortsOnlyTheLeadingRecordsAndIgnoresATrailingRemainder) {
  // Five records of 2 bytes, then one stray byte; only the first three sort.
  write_file("ee" "dd" "cc" "bb" "aa" "z");
  ASSERT_EQ(sort(2, 3, 1024), kStatusOk);
  EXPECT_EQ(read_file(), "ccddee" "bbaa" "z");
  // Count 0: every whole record, here through a merge; the stray byte stays.
  ASSERT_EQ(sort(2, 0, 6), kStatusOk);
  EXPECT_EQ(read_file(), "aabbccddee" "z");
  // A merge of the leading six records of eight leaves the last two alone.
  ASSERT_EQ(chan_truncate(work_, 0), 1);
  write_file("fedcba" "10");
  ASSERT_EQ(sort(1, 6, 3), kStatusOk);
  EXPECT_NE(merge_, nullptr);
  EXPECT_EQ(read_file(), "abcdef" "10");
}

TEST_F(SortFixture, MoreRecordsThanHeldFailsBeforeWriting) {
  write_file("dcba");
  EXPECT_EQ(sort(1, 5, 1024), kFsortTooMany);
  EXPECT_EQ(read_file(), "dcba");
  EXPECT_EQ(merge_, nullptr);
}

struct LimitCase {
  const char* name;
  int32_t length;
  int32_t budget;
  StatusCode expect;
  bool sorted;
};

// Ten records of 4 bytes against budgets and record lengths at the limits.
const LimitCase kLimits[] = {
    {"five runs, merge buffer of no record", 4, 8, kFsortBudgetTooSmall, false},
    {"four runs, merge buffer of no record", 4, 12, kFsortBudgetTooSmall, false},
    {"budget of exactly the file: in place", 4, 40, kStatusOk, true},
    {"budget below one record", 4, 3, kFsortBudgetTooSmall, false},
    {"negative budget", 4, -1, kFsortBudgetTooSmall, false},
    {"zero record length", 0, 1024, kFsortRunTooLarge, false},
};

TEST_F(SortFixture, BudgetAndLengthLimits) {
  auto records = make_records(10, 4, 256, 5);
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(c.name);
    write_file(joined(records));
    EXPECT_EQ(sort(c.length, 0, c.budget), c.expect);
    if (c.sorted) {
      EXPECT_EQ(read_file(), sorted_joined(records));
    }
  }
}

TEST_F(SortFixture, FailingWorkFileWritesReportTheirStatus) {
  struct Case {
    const char* name;
    int32_t budget;
    StatusCode expect;
  } cases[] = {
      {"sorted run written back in place", 1024, kFsortRunWrite},
      {"full merge buffer written out", 4 * 20, kFsortMergeWrite},
  };
  auto records = make_records(100, 4, 256, 9);
  write_file(joined(records));
  // The work channel may be read but no longer written.
  work_->flags &= ~CHAN_WRITABLE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sort(4, 0, c.budget), c.expect);
    // The work memory is handed back on failure too.
    EXPECT_NE(memory_, nullptr);
  }
  work_->flags |= CHAN_WRITABLE;
}

// The in-memory sort against std::sort, and whether it moved anything, for
// inputs that take each of its roads: in order already, in reverse, mixed,
// all equal, records shorter and longer than its numeric prefix; records
// short enough to be sorted where they lie, dealt by their bytes through
// stretches large and small, and longer ones; records that share a long run
// of bytes after their first, which the passes hand to the table.
TEST(FsortInMemory, GivesTheStdSortOrderAndLeavesAnOrderedInputUntouched) {
  struct Case {
    const char* name;
    int length;
    int count;
    int alphabet;
    int arrangement;  // 0 ascending, 1 descending, 2 as made
    bool tails;       // records equal but for a byte after their first 8
    bool moves;
    int common = 0;   // leading bytes every record shares
    int shared = 0;   // bytes after the first that every record shares
  } cases[] = {
      {"already in order", 13, 500, 256, 0, false, false},
      {"reverse order", 13, 500, 256, 1, false, true},
      {"reverse order with equal neighbours", 3, 400, 2, 1, false, true},
      {"mixed, short records", 3, 1000, 256, 2, false, true},
      {"mixed, records equal in their first 8 bytes", 20, 700, 1, 2, true, true},
      {"mixed, many equal", 14, 2000, 3, 2, false, true},
      {"one record", 9, 1, 256, 2, false, false},
      {"mixed, a common beginning of 10 bytes", 24, 800, 256, 2, false, true, 10},
      {"mixed, a common beginning that leaves 3 bytes", 11, 600, 256, 2, false, true, 8},
      {"mixed, few values after a common beginning", 16, 900, 2, 2, false, true, 9},
      {"many records of every byte value", 12, 20000, 256, 2, false, true},
      {"many records of few values, with equal ones", 9, 20000, 3, 2, false, true},
      {"many records of one byte", 1, 5000, 256, 2, false, true},
      {"many records as long as are sorted where they lie", 64, 5000, 256, 2, false, true},
      {"many records longer than that", 65, 5000, 256, 2, false, true},
      {"many records sharing 30 bytes after their first", 40, 6000, 4, 2, false, true, 0, 30},
      {"many records sharing 30 bytes after a common beginning", 48, 6000, 2, 2, false, true, 5, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = make_records(c.count, c.length, c.alphabet, static_cast<unsigned>(c.count));
    // Alphabet 1 made them all zero; a byte near the end tells them apart.
    if (c.tails)
      for (size_t i = 0; i < records.size(); ++i) records[i][static_cast<size_t>(c.length) - 1 - i % 3] = static_cast<char>(i * 37);
    for (std::string& r : records) r.replace(0, static_cast<size_t>(c.common), static_cast<size_t>(c.common), 'K');
    for (std::string& r : records)
      r.replace(static_cast<size_t>(c.common) + 1, static_cast<size_t>(c.shared), static_cast<size_t>(c.shared), 'S');
    if (c.arrangement == 0) std::sort(records.begin(), records.end());
    if (c.arrangement == 1) std::sort(records.rbegin(), records.rend());
    std::string bytes = joined(records);
    bool moved = !c.moves;
    ASSERT_EQ(fsort_in_memory(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint64_t>(c.count),
                              static_cast<uint32_t>(c.length), &moved),
              kStatusOk);
    EXPECT_EQ(bytes, sorted_joined(records));
    EXPECT_EQ(moved, c.moves);
  }
}

// Every record of a sorted gathering read back, through a buffer of room
// bytes; a failed read ends the text with "<read failed>".
std::string read_back(FsortGather* g, size_t room) {
  std::string back;
  std::vector<uint8_t> buffer(room);
  for (;;) {
    const uint8_t* got = nullptr;
    const long n = fsort_gather_read(g, buffer.data(), buffer.size(), &got);
    if (n < 0) return back + "<read failed>";
    if (n == 0) return back;
    back.append(reinterpret_cast<const char*>(got), static_cast<size_t>(n));
  }
}

// Key records gathered, sorted and read back: the same records in the same
// order whether they stayed in memory or the budget sent them through the
// work file (and there through a merge of several runs).
TEST_F(SortFixture, GatheredRecordsComeBackInOrderInMemoryAndThroughTheWorkFile) {
  const int kLength = 10, kCount = 3000;
  const auto records = make_records(kCount, kLength, 5, 77);
  struct Case {
    const char* name;
    uint64_t budget;
    bool on_file;
  } cases[] = {
      {"all fit the budget", uint64_t{kLength} * kCount, false},
      {"one record past the budget", uint64_t{kLength} * (kCount - 1), true},
      {"a budget of a few hundred records", 4000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chan_truncate(work_, 0), 1);
    ASSERT_EQ(chan_seek(work_, 0, 0, 0), 0);
    FsortGather g{};
    g.work = work_;
    g.length = kLength;
    g.budget = c.budget;
    g.short_write = kFsortRunWrite;
    g.no_memory = kFsortNoMemory;
    for (const auto& r : records) {
      uint8_t* slot = nullptr;
      ASSERT_EQ(fsort_gather_next(&g, &slot), kStatusOk);
      std::memcpy(slot, r.data(), kLength);
    }
    EXPECT_EQ(g.on_file, c.on_file);
    EXPECT_LE(g.capacity, std::max<uint64_t>(c.budget, kLength));
    ASSERT_EQ(fsort_gather_sort(&g, kFsortLastWrite, kFsortSeekRewind), kStatusOk);
    EXPECT_EQ(read_back(&g, kLength * 64), sorted_joined(records));
    fsort_gather_release(&g);
  }
}

// Records gathered with a stream: while they come in order they pass
// through the stream's memory to the work file and come back unsorted as
// they went; the first record out of order, early or late, sends them the
// usual way, and they come back sorted all the same. A reset forgets what
// was gathered, on file too.
TEST_F(SortFixture, RecordsInOrderStreamThroughTheWorkFileAndAnyOutOfOrderRecordIsSorted) {
  const int kLength = 10, kCount = 3000;
  const uint64_t kStream = 1000;  // a hundred records
  const auto shuffled = make_records(kCount, kLength, 5, 78);
  std::vector<std::string> ascending = shuffled;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::string> last_out = ascending;
  std::swap(last_out[kCount - 1], last_out[kCount - 2]);
  std::vector<std::string> half_ordered = ascending;
  std::shuffle(half_ordered.begin() + kCount / 2, half_ordered.end(), std::mt19937(79));
  struct Case {
    const char* name;
    const std::vector<std::string>* records;
    bool reset_first;  // the records gathered once in another order, then forgotten
    bool held_small;   // the memory never held more than the stream
  } cases[] = {
      {"in order", &ascending, false, true},
      {"in order, gathered again after a reset", &ascending, true, true},
      {"the last two swapped", &last_out, false, true},
      {"the second half out of order", &half_ordered, false, false},
      {"out of order from the start", &shuffled, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chan_truncate(work_, 0), 1);
    FsortGather g{};
    g.work = work_;
    g.length = kLength;
    g.budget = uint64_t{kLength} * kCount;
    g.short_write = kFsortRunWrite;
    g.no_memory = kFsortNoMemory;
    g.stream = kStream;
    for (int round = c.reset_first ? 0 : 1; round < 2; ++round) {
      if (round == 1 && c.reset_first) {
        ASSERT_EQ(fsort_gather_reset(&g), kStatusOk);
      }
      const auto& gathered = round == 0 ? last_out : *c.records;
      for (const auto& r : gathered) {
        uint8_t* slot = nullptr;
        ASSERT_EQ(fsort_gather_next(&g, &slot), kStatusOk);
        std::memcpy(slot, r.data(), kLength);
      }
    }
    EXPECT_EQ(g.count, static_cast<uint64_t>(kCount));
    if (c.held_small) {
      EXPECT_LE(g.capacity, kStream);
    }
    ASSERT_EQ(fsort_gather_flush(&g), kStatusOk);
    ASSERT_EQ(fsort_gather_sort(&g, kFsortLastWrite, kFsortSeekRewind), kStatusOk);
    EXPECT_EQ(read_back(&g, kLength * 64), sorted_joined(*c.records));
    fsort_gather_release(&g);
  }
}

// Records gathered in memory as ascending blocks: blocks that do not overlap
// come back in order whatever order the blocks came in (read block by block,
// nothing sorted); blocks that overlap are sorted record by record.
TEST_F(SortFixture, AscendingBlocksComeBackInOrderWhetherTheyOverlapOrNot) {
  const int kLength = 12, kCount = 2000, kBlock = 40;
  auto records = make_records(kCount, kLength, 256, 91);
  std::sort(records.begin(), records.end());
  struct Case {
    const char* name;
    int arrangement;  // 0 blocks reversed, 1 the same with the highest block moved last, 2 interleaved
    bool stretches;   // read back by stretches, unsorted
  } cases[] = {
      {"ascending blocks in descending order", 0, true},
      {"the highest block after the lowest: one stretch spanning the rest", 1, false},
      {"overlapping ascending blocks", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> blocks;
    if (c.arrangement == 2) {
      // Blocks of every other record: each block spans the range of its
      // neighbours.
      for (int b = 0; b < kCount / kBlock; ++b) {
        std::vector<std::string> block;
        for (int i = 0; i < kBlock; ++i) block.push_back(records[static_cast<size_t>((i * (kCount / kBlock) + b))]);
        blocks.push_back(block);
      }
    } else {
      for (int b = 0; b < kCount / kBlock; ++b)
        blocks.emplace_back(records.begin() + b * kBlock, records.begin() + (b + 1) * kBlock);
      std::reverse(blocks.begin(), blocks.end());
      if (c.arrangement == 1) std::rotate(blocks.begin(), blocks.begin() + 1, blocks.end());
    }
    FsortGather g{};
    g.work = work_;
    g.length = kLength;
    g.budget = uint64_t{kLength} * kCount;
    g.short_write = kFsortRunWrite;
    g.no_memory = kFsortNoMemory;
    for (const auto& block : blocks) {
      for (const auto& r : block) {
        uint8_t* slot = nullptr;
        ASSERT_EQ(fsort_gather_next(&g, &slot), kStatusOk);
        std::memcpy(slot, r.data(), kLength);
      }
    }
    ASSERT_EQ(fsort_gather_sort(&g, kFsortLastWrite, kFsortSeekRewind), kStatusOk);
    EXPECT_EQ(g.stretches != nullptr, c.stretches);
    EXPECT_EQ(read_back(&g, kLength * 100), joined(records));
    fsort_gather_release(&g);
  }
}

// A work file that can no longer be written: the gathering reports its
// caller's status for the write that sent the records out.
TEST_F(SortFixture, AGatheringWhoseWorkFileWriteFailsReportsTheCallersStatus) {
  FsortGather g{};
  g.work = work_;
  g.length = 4;
  g.budget = 40;
  g.short_write = kFsortRunWrite;
  g.no_memory = kFsortNoMemory;
  work_->flags &= ~CHAN_WRITABLE;
  StatusCode s = kStatusOk;
  for (int i = 0; i < 11 && s == kStatusOk; ++i) {
    uint8_t* slot = nullptr;
    s = fsort_gather_next(&g, &slot);
    if (s == kStatusOk) std::memset(slot, i, 4);
  }
  work_->flags |= CHAN_WRITABLE;
  EXPECT_EQ(s, kFsortRunWrite);
  fsort_gather_release(&g);
}

TEST(FsortStatuses, ReadAsTheirModules) {
  EXPECT_EQ(kFsortBudgetTooSmall, 0x00130004u);
  EXPECT_EQ(kFsortNoMemory, 0x400F0016u);
  EXPECT_EQ(kFsortTooMany, 0x00010009u);
  EXPECT_EQ(kFsortMergeWrite, 0x0011000Cu);
  EXPECT_EQ(kFsortLastWrite, 0x00110016u);
}

}  // namespace
}  // namespace vorn
